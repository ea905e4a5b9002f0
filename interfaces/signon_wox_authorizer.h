/* The login-host authorizer: IWoxAuthorizer (CLSID_WoxAuthorizer) signs on to the login
 * host with its own login-host session (interfaces/signon_wox_session.h) and, once that
 * session is online, obtains the connection ticket through its tunnel-reservation
 * authorizer, which answers the requestor directly. Later requests go straight to the
 * reservation while the login-host session stays signed on. C++ only (it extends
 * IStandardAuthorizer, whose C view is not declared).
 *
 * Threads: the owner's thread only, like every authorizer.
 * Ownership: texts handed in are copied (the password is wiped when replaced and at
 * destruction); texts handed out are allocated strings the caller frees with
 * QuibFreeString; interfaces handed out carry one reference for the caller. */
#ifndef INTERFACES_SIGNON_WOX_AUTHORIZER_H
#define INTERFACES_SIGNON_WOX_AUTHORIZER_H

#include "interfaces/signon_authorizers.h"
#include "interfaces/signon_wox_session.h"

/* IWoxAuthorizer, after IStandardAuthorizer (GetStoredPassword answers E_NOTIMPL: the
 * password is never handed back):
 * - SetZukClientInfo(info or null), GetZukClientInfo(out, null when none).
 * - SetTunnelConfiguration(address, netmask, flags, loginPort, gatewayPort): address 0
 *   refused (E_INVALIDARG); enters tunnel mode. GetTunnelConfiguration: E_UNEXPECTED outside
 *   tunnel mode.
 * - GetServiceTicketHook, SetServiceTicketHook: the login-host session's.
 * - SetServiceName(name): empty or null signs on by password; a name signs on through
 *   that tunnelled service. */
#define ZOLT_SELF IWoxAuthorizer
ZOLT_INTERFACE_(IWoxAuthorizer, IStandardAuthorizer) {
  ZOLT_METHOD(SetZukClientInfo)(ZOLT_THIS_ IZukClientInfo* info) ZOLT_PURE;
  ZOLT_METHOD(GetZukClientInfo)(ZOLT_THIS_ IZukClientInfo** info) ZOLT_PURE;
  ZOLT_METHOD(SetTunnelConfiguration)(ZOLT_THIS_ uint32_t address, uint32_t netmask,
                                      uint32_t flags, int32_t loginPort, int32_t gatewayPort)
      ZOLT_PURE;
  ZOLT_METHOD(GetTunnelConfiguration)(ZOLT_THIS_ uint32_t* address, uint32_t* netmask,
                                      uint32_t* flags, int32_t* loginPort,
                                      int32_t* gatewayPort) ZOLT_PURE;
  ZOLT_METHOD(GetServiceTicketHook)(ZOLT_THIS_ IServiceTicketHook** hook) ZOLT_PURE;
  ZOLT_METHOD(SetServiceTicketHook)(ZOLT_THIS_ IServiceTicketHook* hook) ZOLT_PURE;
  ZOLT_METHOD(SetServiceName)(ZOLT_THIS_ const char16_t* name) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_SIGNON_WOX_AUTHORIZER_H */
