/*
 * Keeps the login settings and gives out copies and references that the caller owns, and passes
 * the upgrade notices found in a login reply on to the session.
 */
#include "core/signon/login_config.h"

#include "core/component/dwem_api.h"
#include "core/net/saved_position.h"
#include "interfaces/class_ids.h"
#include "runtime/alloc_string.h"

namespace ZOLT {

HRESULT TLoginConfig::Get(char16_t** outHost, int32_t* outPort, IProxyDescriptor** outProxy,
                          uint32_t* outFlags) const {
  if (!outHost || !outPort || !outProxy || !outFlags) return E_POINTER;
  // The only step that can fail comes first, so a failure takes no proxy reference and leaves the
  // port, proxy and flags unwritten.
  const HRESULT hr = CopyLoginText(host, outHost);
  if (hr != S_OK) return hr;
  *outPort = port;
  if (proxy) proxy->AddRef();
  *outProxy = Proxy();
  *outFlags = flags;
  return S_OK;
}

HRESULT TLoginConfig::Set(const char16_t* newHost, int32_t newPort, IProxyDescriptor* newProxy,
                          uint32_t newFlags) {
  if (!newHost || newPort == 0) return E_INVALIDARG;
  // Assigned before the other fields, so that running out of memory leaves the old port, proxy and
  // flags in place.
  if (!host.TryAssign(newHost)) return E_OUTOFMEMORY;
  port = newPort;
  proxy = reinterpret_cast<IUnknown*>(newProxy);
  flags = newFlags;
  return S_OK;
}

HRESULT TLoginConfig::GetUsername(char16_t** out) const { return CopyLoginText(screenName, out); }

HRESULT CopyLoginText(const QUIB::TBstr& text, char16_t** out) {
  // A null text is given out as an allocated empty string, so a null result can only mean that
  // memory ran out.
  if (!out) return E_POINTER;
  *out = QuibAllocString(text.GetString() ? text.GetString() : u"");
  return *out ? S_OK : E_OUTOFMEMORY;
}

void OfferUpgradeNotices(ISessionInternal* session, IBuffer* payload) {
  TSavedPosition keep(payload);
  KVET::CComPtr<ITlvBlock> block;
  if (payload->GetTlvBlock(&block) != S_OK || !session) return;
  const UpgradeType kinds[] = {UpgradeType_None, UpgradeType_Recommended, UpgradeType_Required};
  // Each kind is tried by itself: one that cannot be created or loaded is passed over and the rest
  // are still offered.
  for (UpgradeType kind : kinds) {
    KVET::CComPtr<IUpgradeInfo> notice;
    if (DwemCreateSimpleInstance(CLSID_UpgradeInfo, IID_IUpgradeInfo,
                                 reinterpret_cast<void**>(&notice)) != S_OK)
      continue;
    if (notice->Init(block, kind) == S_OK) session->SetUpgradeInfo(kind, notice);
  }
}

}  // namespace ZOLT
