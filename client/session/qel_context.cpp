#include "client/session/qel_context.h"

#include <atomic>

namespace QELOS {
namespace {
std::atomic<int32_t> g_nextTransId{1};
}  // namespace

int32_t TQelContext::GetNextTransId() { return g_nextTransId.fetch_add(1); }

HRESULT TQelContext::Create(int32_t id, TQelContext** out) {
  if (!out) return E_POINTER;
  *out = new TQelContext(id != 0 ? id : GetNextTransId());
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT TQelContext::Create(int32_t* id, TQelContext** out) {
  HRESULT hr = Create(0, out);
  if (SUCCEEDED(hr) && id) *id = (*out)->GetTransId();
  return hr;
}

HRESULT TQelContext::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown) return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IUnknown*>(this);
  return S_OK;
}

}  // namespace QELOS
