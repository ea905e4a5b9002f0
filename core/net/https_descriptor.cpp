/*
 * Keeps the settings of a CONNECT proxy and turns them into handshake objects. Init checks and
 * stores them; CreateInitiator passes the stored credentials and user agent to a new initiator on
 * each call, so Init has to come first for them to reach the handshake.
 */
#include "core/net/https_descriptor.h"

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/net/proxy_text.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(THttpsDescriptor)

HRESULT THttpsDescriptor::Init(const char16_t* host, int32_t port, const char16_t* user,
                               const char16_t* password, const char16_t* userAgent) {
  // Checked before anything is stored, so refused arguments leave the earlier settings as they
  // were.
  if (!host || !*host || port == 0 || !IsHeaderText(user, false) ||
      !IsHeaderText(password, false) || !IsHeaderText(userAgent, true))
    return E_INVALIDARG;
  Store(host, port, 0);
  m_user = user;
  m_password = password;
  m_userAgent = userAgent;
  return S_OK;
}

HRESULT THttpsDescriptor::CreateInitiator(IProxyInitiator** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComPtr<IHttpsInitiator> initiator;
  // A failed creation and a refused Init both come back as E_FAIL, with the caller's pointer still
  // null.
  if (FAILED(DwemCreateSimpleInstance(CLSID_HttpsInitiator, IID_IHttpsInitiator,
                                      reinterpret_cast<void**>(&initiator))) ||
      FAILED(initiator->Init(m_user.GetString(), m_password.GetString(), m_userAgent.GetString())))
    return E_FAIL;
  *out = initiator.Detach();
  return S_OK;
}

}  // namespace ZOLT
