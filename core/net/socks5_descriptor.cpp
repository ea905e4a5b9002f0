/*
 * Keeps the settings of a SOCKS5 hop and makes a new handshake object from them on request. Init
 * checks and stores the values, and CreateInitiator passes the stored user name and password to
 * each initiator it makes.
 */
#include "core/net/socks5_descriptor.h"

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/net/proxy_text.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TSocks5Descriptor)

HRESULT TSocks5Descriptor::Init(const char16_t* host, int32_t port, const char16_t* user,
                                const char16_t* password) {
  if (!host || !*host || port == 0 || !FitsSocksField(user) || !FitsSocksField(password))
    return E_INVALIDARG;
  Store(host, port, 0);
  m_user = user;
  m_password = password;
  return S_OK;
}

HRESULT TSocks5Descriptor::CreateInitiator(IProxyInitiator** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // The smart pointer releases a half-made initiator on failure; *out gets the reference only
  // after Init has succeeded.
  KVET::CComPtr<ISocks5Initiator> initiator;
  if (FAILED(DwemCreateSimpleInstance(CLSID_Socks5Initiator, IID_ISocks5Initiator,
                                      reinterpret_cast<void**>(&initiator))) ||
      FAILED(initiator->Init(m_user.GetString(), m_password.GetString())))
    return E_FAIL;
  *out = initiator.Detach();
  return S_OK;
}

}  // namespace ZOLT
