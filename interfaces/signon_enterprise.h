/* The enterprise connection-settings agent (CLSID_EnterpriseConfigAgent,
 * interfaces/class_ids.h): IEnterpriseConfigAgent as the host sees it and
 * IEnterpriseConfigAgentInternal as the core session drives it. The agent asks a
 * configuration service over HTTPS for connection routes and signs the session on
 * through the first usable one. It needs two platform libraries by name ("Iphlpapi.dll"
 * and "Dnsapi.dll"); without them SignOn fails with E_FAIL before any request.
 * Usable from C.
 *
 * Threads: the session's thread; every answer arrives there.
 * Ownership: texts returned through char16_t** are allocated strings the caller frees
 * with QuibFreeString; interfaces returned through ** carry one reference; the session,
 * the proxy and the context given are kept with a reference while needed. */
#ifndef INTERFACES_SIGNON_ENTERPRISE_H
#define INTERFACES_SIGNON_ENTERPRISE_H

#include "interfaces/net_proxy.h"
#include "interfaces/session_session.h"

ZOLT_DEFINE_GUID(IID_IEnterpriseConfigAgent, 0x22173F73, 0x4D8A, 0x41A7, 0x82, 0x0D, 0x3F, 0x0A,
                 0xAB, 0x86, 0x8D, 0x2E)
ZOLT_DEFINE_GUID(IID_IEnterpriseConfigAgentInternal, 0xFC8C5282, 0x405C, 0x4AAC, 0x93, 0xC6, 0x95,
                 0x23, 0x4D, 0x9B, 0x10, 0xB8)

#ifdef __cplusplus
struct IEnterpriseConfigAgentInternal;
#else
typedef struct IEnterpriseConfigAgentInternal IEnterpriseConfigAgentInternal;
#endif

/* Flags of IEnterpriseConfigAgentInternal::SignOn. */
typedef enum EnterpriseSignOnFlags {
  EnterpriseSignOnFlags_StoredPassword = 0x1, /* the password is a stored password */
  EnterpriseSignOnFlags_BuildOnly = 0x2       /* build the request, send nothing */
} EnterpriseSignOnFlags;

/* Codes of error category 19, the agent's own. */
typedef enum EnterpriseAgentError {
  EnterpriseAgentError_Unreadable = 2, /* the reply is not the configuration XML */
  EnterpriseAgentError_Http = 3,       /* the request failed or the status was not 200 */
  EnterpriseAgentError_Refused = 4     /* the service's statusCode was not 200 */
} EnterpriseAgentError;

/* IEnterpriseConfigAgent.
 * - GetDomainConfiguration(out): 0 with a null text. */
#define ZOLT_IENTERPRISECONFIGAGENT_METHODS \
  ZOLT_METHOD(GetDomainConfiguration)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;

#define ZOLT_SELF IEnterpriseConfigAgent
ZOLT_INTERFACE_(IEnterpriseConfigAgent, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_IENTERPRISECONFIGAGENT_METHODS
};
#undef ZOLT_SELF

/* IEnterpriseConfigAgentInternal, after IEnterpriseConfigAgent:
 * - SetConfiguration(host, port, url, proxy, flags): where the configuration service is
 *   (a URL, when given, replaces host and port; the proxy reaches it); both host and
 *   URL null E_INVALIDARG; flags unused; 0.
 * - GetConfiguration(host, port, url, proxy, flags): fills the non-null outs (flags is
 *   not filled); 0.
 * - SignOn(session, name, password, agent flags, session flags, context): asks the
 *   service for routes; 0 when the request went out (the outcome reaches the session's
 *   ITicketRequestor later); E_FAIL without the platform libraries; E_UNEXPECTED
 *   without a session; else the failure of the request. */
#define ZOLT_SELF IEnterpriseConfigAgentInternal
ZOLT_INTERFACE_(IEnterpriseConfigAgentInternal, IEnterpriseConfigAgent) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IENTERPRISECONFIGAGENT_METHODS)
  ZOLT_METHOD(SetConfiguration)(ZOLT_THIS_ const char16_t* host, int32_t port,
                                const char16_t* url, IProxyDescriptor* proxy, uint32_t flags)
      ZOLT_PURE;
  ZOLT_METHOD(GetConfiguration)(ZOLT_THIS_ char16_t** host, int32_t* port, char16_t** url,
                                IProxyDescriptor** proxy, uint32_t* flags) ZOLT_PURE;
  ZOLT_METHOD(SignOn)(ZOLT_THIS_ ISession* session, const char16_t* screenName,
                      const char16_t* password, uint32_t agentFlags, uint32_t sessionFlags,
                      IUnknown* context) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_SIGNON_ENTERPRISE_H */
