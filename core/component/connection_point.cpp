/*
 * Connects and disconnects event sinks through a container's connection point. Both exported
 * functions look the point up, make one call on it and release it, so they keep no reference
 * between calls.
 */
#include "core/component/connection_point.h"

namespace {

// The container's connection point for iid (one reference, the caller's).
HRESULT FindPoint(IUnknown* container, const GUID& iid, IConnectionPoint** point) {
  *point = nullptr;
  if (!container) return E_POINTER;
  IConnectionPointContainer* cpc = nullptr;
  HRESULT hr = container->QueryInterface(IID_IConnectionPointContainer,
                                         reinterpret_cast<void**>(&cpc));
  if (FAILED(hr)) return hr;
  hr = cpc->FindConnectionPoint(iid, point);
  // The point found has its own reference, so the container interface can be dropped first.
  cpc->Release();
  return hr;
}

}  // namespace

extern "C" {

HRESULT KvetAdvise(IUnknown* container, IUnknown* sink, const GUID& iid, uint32_t* cookie) {
  IConnectionPoint* point = nullptr;
  HRESULT hr = FindPoint(container, iid, &point);
  if (FAILED(hr)) return hr;
  hr = point->Advise(sink, cookie);
  point->Release();
  return hr;
}

HRESULT KvetUnadvise(IUnknown* container, const GUID& iid, uint32_t cookie) {
  IConnectionPoint* point = nullptr;
  HRESULT hr = FindPoint(container, iid, &point);
  if (FAILED(hr)) return hr;
  // IConnectionPointImpl numbers cookies per point, so two points can both have cookie 1 and iid
  // must match the one given to KvetAdvise.
  hr = point->Unadvise(cookie);
  point->Release();
  return hr;
}

}  // extern "C"
