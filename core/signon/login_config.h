// What a login authorizer is configured with through IStandardAuthorizer: the login host
// and port, the proxy chain to it, the session flags and the screen name; and the
// upgrade notices a login reply offers the session.
//
// Threads: the authorizer's (the session's) thread.
#ifndef CORE_SIGNON_LOGIN_CONFIG_H
#define CORE_SIGNON_LOGIN_CONFIG_H

#include <stdint.h>

#include "core/component/com_ptr.h"
#include "interfaces/net_buffer.h"
#include "interfaces/net_proxy.h"
#include "interfaces/session_session.h"
#include "runtime/bstr.h"

namespace ZOLT {

struct TLoginConfig {
  // IStandardAuthorizer::GetConfiguration: the host is a new string the caller frees,
  // the proxy a new reference (null for none). 0; E_POINTER for a null out.
  HRESULT Get(char16_t** outHost, int32_t* outPort, IProxyDescriptor** outProxy,
              uint32_t* outFlags) const;
  // IStandardAuthorizer::SetConfiguration: E_INVALIDARG for no host or port 0.
  HRESULT Set(const char16_t* newHost, int32_t newPort, IProxyDescriptor* newProxy,
              uint32_t newFlags);
  // The screen name as a new string the caller frees.
  HRESULT GetUsername(char16_t** out) const;
  [[nodiscard]] bool SetUsername(const char16_t* name) {
    return screenName.TryAssign(name ? name : u"");
  }
  IProxyDescriptor* Proxy() const { return reinterpret_cast<IProxyDescriptor*>(proxy.Get()); }

  QUIB::TBstr host;
  int32_t port = 0;
  // The proxy chain, kept through IUnknown (its first base) while its own interface is
  // only declared.
  KVET::CComPtr<IUnknown> proxy;
  uint32_t flags = 0;
  QUIB::TBstr screenName;
};

// A new string copy of text for an out-parameter: 0, E_POINTER for a null out,
// E_OUTOFMEMORY when it cannot be allocated.
HRESULT CopyLoginText(const QUIB::TBstr& text, char16_t** out);

// Hands the session each upgrade notice (none, recommended, required) the reply's TLV
// block carries; the payload's position is kept.
void OfferUpgradeNotices(ISessionInternal* session, IBuffer* payload);

}  // namespace ZOLT

#endif  // CORE_SIGNON_LOGIN_CONFIG_H
