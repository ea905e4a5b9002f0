/*
 * Gives each context object a transaction id, taken from the caller or from a process-wide
 * counter, and lets other code read it back from a plain IUnknown.
 */
#include "client/session/qel_context.h"

#include <atomic>

#include "interfaces/qel_session.h"

namespace QELOS {
namespace {
// Starts at 1 because 0 means "assign one" in Create and "no id" in TransIdOf.
std::atomic<int32_t> g_nextTransId{1};
}  // namespace

int32_t TQelContext::GetNextTransId() { return g_nextTransId.fetch_add(1); }

HRESULT TQelContext::Create(int32_t id, TQelContext** out) {
  if (!out) return E_POINTER;
  *out = new TQelContext(id != 0 ? id : GetNextTransId());
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT TQelContext::Create(int32_t* id, TQelContext** out) {
  // Literal 0 selects the int32_t overload, which draws a new id.
  HRESULT hr = Create(0, out);
  if (SUCCEEDED(hr) && id) *id = (*out)->GetTransId();
  return hr;
}

int32_t TQelContext::TransIdOf(IUnknown* context) {
  TQelContext* own = nullptr;
  if (!context || FAILED(context->QueryInterface(IID_TQelContext, reinterpret_cast<void**>(&own))) ||
      !own)
    return 0;
  const int32_t id = own->GetTransId();
  // Balances the reference QueryInterface added.
  own->Release();
  return id;
}

HRESULT TQelContext::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_TQelContext) return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IUnknown*>(this);
  return S_OK;
}

}  // namespace QELOS
