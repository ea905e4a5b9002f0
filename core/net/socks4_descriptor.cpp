/*
 * Keeps the settings of one SOCKS4 hop and turns them into a fresh handshake object for each
 * caller that asks.
 */
#include "core/net/socks4_descriptor.h"

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/net/proxy_text.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TSocks4Descriptor)

HRESULT TSocks4Descriptor::SetPassword(const char16_t* /*password*/) { return E_NOTIMPL; }

HRESULT TSocks4Descriptor::GetPassword(char16_t** /*password*/) { return E_NOTIMPL; }

HRESULT TSocks4Descriptor::Init(const char16_t* host, int32_t port, const char16_t* user) {
  // All arguments are checked before anything is stored, so a refused call leaves the earlier
  // settings as they were.
  if (!host || !*host || port == 0 || !FitsSocksField(user)) return E_INVALIDARG;
  Store(host, port, ProxyDescriptorFlags_ResolveLocally);
  m_user = user;
  return S_OK;
}

HRESULT TSocks4Descriptor::CreateInitiator(IProxyInitiator** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Holds the only reference until Detach passes it to the caller; if Init fails, it releases the
  // object, and the caller gets E_FAIL with a null result.
  KVET::CComPtr<ISocks4Initiator> initiator;
  if (FAILED(DwemCreateSimpleInstance(CLSID_Socks4Initiator, IID_ISocks4Initiator,
                                      reinterpret_cast<void**>(&initiator))) ||
      FAILED(initiator->Init(m_user.GetString())))
    return E_FAIL;
  *out = initiator.Detach();
  return S_OK;
}

}  // namespace ZOLT
