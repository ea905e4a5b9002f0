// Connection points of an object's outgoing event interfaces:
// KVET::CComDynamicUnkArray (the sinks of one point), KVET::IConnectionPointImpl<T, piid>
// (one point, a part of the owning object T) and KVET::IConnectionPointContainerImpl<T>.
//
// The owning class derives from IConnectionPointContainerImpl<T> and from one
// IConnectionPointImpl<T, &DIID_x> per event interface, answers
// IID_IConnectionPointContainer in its COM map, and lists its points:
//
//   KVET_BEGIN_CONNECTION_POINT_MAP(TFoo)
//   KVET_CONNECTION_POINT_ENTRY(DIID_DFooEvents)
//   KVET_END_CONNECTION_POINT_MAP()
//
// Whoever fires an event walks IConnectionPointImpl<T, &DIID_x>::m_vec in slot order and
// skips the empty slots. Everything runs on the owning object's thread.
#ifndef CORE_COMPONENT_CONNECTION_POINT_H
#define CORE_COMPONENT_CONNECTION_POINT_H

#include "core/component/com_enum.h"
#include "core/component/com_object.h"
#include "interfaces/connection_point.h"

extern "C" {
// Connects sink to the container's connection point for iid; the cookie is stored
// through cookie. Returns the first failure on the way or Advise's result.
ZOLT_API HRESULT KvetAdvise(IUnknown* container, IUnknown* sink, const GUID& iid,
                            uint32_t* cookie);
// Disconnects the cookie from the container's connection point for iid.
ZOLT_API HRESULT KvetUnadvise(IUnknown* container, const GUID& iid, uint32_t cookie);
}

namespace KVET {

// Sink pointers of one connection point. A cookie is the slot number + 1, so it is never
// 0 and always fits 32 bits. One sink is kept in place; the second makes an array of 4
// slots, which doubles whenever it is full and never shrinks (a removal clears a slot).
class CComDynamicUnkArray {
 public:
  CComDynamicUnkArray() = default;
  CComDynamicUnkArray(const CComDynamicUnkArray&) = delete;
  CComDynamicUnkArray& operator=(const CComDynamicUnkArray&) = delete;
  ~CComDynamicUnkArray() {
    if (m_nSize > 1) QuibMemFree(m_ppUnk);
  }

  // Stores p (the array takes over the caller's reference) and returns its cookie;
  // 0, with the array unchanged, when memory runs out.
  uint32_t Add(IUnknown* p) {
    if (m_nSize == 0) {
      m_pUnk = p;
      m_nSize = 1;
      return 1;
    }
    if (m_nSize == 1 && !Grow(4)) return 0;
    for (int32_t i = 0; i < m_nSize; ++i) {
      if (!m_ppUnk[i]) return Put(i, p);
    }
    int32_t slot = m_nSize;
    if (!Grow(m_nSize * 2)) return 0;
    return Put(slot, p);
  }

  // Clears the cookie's slot; false when it holds nothing. The caller releases the sink.
  bool Remove(uint32_t cookie) {
    IUnknown** slot = Slot(cookie);
    if (!slot || !*slot) return false;
    *slot = nullptr;
    if (m_nSize == 1) m_nSize = 0;
    return true;
  }

  // The sink of a cookie, or null (no reference added).
  IUnknown* GetUnknown(uint32_t cookie) const {
    IUnknown* const* slot = const_cast<CComDynamicUnkArray*>(this)->Slot(cookie);
    return slot ? *slot : nullptr;
  }

  IUnknown** begin() { return m_nSize > 1 ? m_ppUnk : &m_pUnk; }
  IUnknown** end() { return begin() + m_nSize; }
  int32_t GetSize() const { return m_nSize; }

 private:
  IUnknown** Slot(uint32_t cookie) {
    if (cookie == 0 || cookie > static_cast<uint32_t>(m_nSize)) return nullptr;
    return begin() + (cookie - 1);
  }

  uint32_t Put(int32_t slot, IUnknown* p) {
    m_ppUnk[slot] = p;
    return static_cast<uint32_t>(slot) + 1;
  }

  // Moves to (or enlarges) the slot array; the new slots are empty.
  bool Grow(int32_t size) {
    IUnknown** old = m_nSize > 1 ? m_ppUnk : nullptr;
    auto* slots = static_cast<IUnknown**>(QuibMemRealloc(old, sizeof(IUnknown*) * size));
    if (!slots) return false;
    int32_t from = old ? m_nSize : 0;
    for (int32_t i = from; i < size; ++i) slots[i] = nullptr;
    if (!old) slots[0] = m_pUnk;
    m_ppUnk = slots;
    m_nSize = size;
    return true;
  }

  union {
    IUnknown* m_pUnk = nullptr;
    IUnknown** m_ppUnk;
  };
  int32_t m_nSize = 0;
};

typedef CComEnum<IEnumConnections, &IID_IEnumConnections, CONNECTDATA, _Copy<CONNECTDATA>>
    CComEnumConnections;
typedef CComEnum<IEnumConnectionPoints, &IID_IEnumConnectionPoints, IConnectionPoint*,
                 _CopyInterface<IConnectionPoint>>
    CComEnumConnectionPoints;

// Makes an enumerator over a copy of begin..end that holds owner, asked for its own
// interface.
template <class E, class T, class I>
HRESULT MakeEnumerator(T* begin, T* end, IUnknown* owner, I** out) {
  CComObject<E>* enumerator = nullptr;
  HRESULT hr = CComObject<E>::CreateInstance(&enumerator);
  if (FAILED(hr)) return hr;
  hr = enumerator->Init(begin, end, owner, KvetFlagCopy);
  if (FAILED(hr)) {
    delete enumerator;
    return hr;
  }
  return enumerator->QueryInterface(*E::kInterfaceId, reinterpret_cast<void**>(out));
}

// One outgoing event interface (*piid) of T. The IConnectionPoint part is a member that
// answers IID_IConnectionPoint and IID_IUnknown itself and counts with its owner.
template <class T, const GUID* piid, class CDV = CComDynamicUnkArray>
class IConnectionPointImpl {
 public:
  IConnectionPointImpl() : m_point(this) {}
  IConnectionPointImpl(const IConnectionPointImpl&) = delete;
  IConnectionPointImpl& operator=(const IConnectionPointImpl&) = delete;
  ~IConnectionPointImpl() {
    for (IUnknown* sink : m_vec) {
      if (sink) sink->Release();
    }
  }

  IConnectionPoint* GetConnectionPoint() { return &m_point; }

  CDV m_vec;  // the connected sinks, each queried for *piid and holding that reference

 private:
  class TPoint : public IConnectionPoint {
   public:
    explicit TPoint(IConnectionPointImpl* impl) : m_impl(impl) {}

    HRESULT QueryInterface(const GUID& iid, void** out) override {
      if (!out) return E_POINTER;
      *out = nullptr;
      if (!IsEqualGUID(iid, IID_IConnectionPoint) && !IsEqualGUID(iid, IID_IUnknown)) {
        return E_NOINTERFACE;
      }
      *out = static_cast<IConnectionPoint*>(this);
      AddRef();
      return S_OK;
    }
    uint32_t AddRef() override { return UnknownOf(Owner())->AddRef(); }
    uint32_t Release() override { return UnknownOf(Owner())->Release(); }

    HRESULT GetConnectionInterface(GUID* out) override {
      if (!out) return E_POINTER;
      *out = *piid;
      return S_OK;
    }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** out) override {
      if (!out) return E_POINTER;
      return UnknownOf(Owner())->QueryInterface(IID_IConnectionPointContainer,
                                                reinterpret_cast<void**>(out));
    }
    HRESULT Advise(IUnknown* sink, uint32_t* cookie) override {
      if (!cookie) return E_POINTER;
      *cookie = 0;
      if (!sink) return E_POINTER;
      IUnknown* events = nullptr;
      HRESULT hr = sink->QueryInterface(*piid, reinterpret_cast<void**>(&events));
      if (hr == E_NOINTERFACE) return CONNECT_E_CANNOTCONNECT;
      if (FAILED(hr)) return hr;
      if (!events) return CONNECT_E_CANNOTCONNECT;
      uint32_t added = m_impl->m_vec.Add(events);
      if (!added) {
        events->Release();
        return CONNECT_E_ADVISELIMIT;
      }
      *cookie = added;
      return S_OK;
    }
    HRESULT Unadvise(uint32_t cookie) override {
      IUnknown* sink = m_impl->m_vec.GetUnknown(cookie);
      if (!sink || !m_impl->m_vec.Remove(cookie)) return CONNECT_E_NOCONNECTION;
      sink->Release();
      return S_OK;
    }
    HRESULT EnumConnections(IEnumConnections** out) override {
      if (!out) return E_POINTER;
      *out = nullptr;
      CDV& sinks = m_impl->m_vec;
      size_t count = static_cast<size_t>(sinks.end() - sinks.begin());
      auto* snapshot = static_cast<CONNECTDATA*>(QuibMemAlloc(sizeof(CONNECTDATA) * (count + 1)));
      if (!snapshot) return E_OUTOFMEMORY;
      size_t used = 0;
      for (uint32_t cookie = 1; cookie <= count; ++cookie) {
        if (IUnknown* sink = sinks.GetUnknown(cookie)) snapshot[used++] = {sink, cookie};
      }
      HRESULT hr = MakeEnumerator<CComEnumConnections>(snapshot, snapshot + used,
                                                       UnknownOf(Owner()), out);
      QuibMemFree(snapshot);
      return hr;
    }

   private:
    T* Owner() { return static_cast<T*>(m_impl); }
    IConnectionPointImpl* m_impl;
  };

  TPoint m_point;
};

template <class T>
using TConnectionPointGetter = IConnectionPoint* (*)(T* self);

#define KVET_BEGIN_CONNECTION_POINT_MAP(x)                                 \
  typedef x _CpMapClass;                                                   \
  static const KVET::TConnectionPointGetter<x>* GetConnMap() {             \
    static const KVET::TConnectionPointGetter<x> points[] = {
#define KVET_CONNECTION_POINT_ENTRY(iid)                                        \
  [](_CpMapClass* self) -> IConnectionPoint* {                                  \
    return static_cast<KVET::IConnectionPointImpl<_CpMapClass, &(iid)>*>(self)  \
        ->GetConnectionPoint();                                                 \
  },
#define KVET_END_CONNECTION_POINT_MAP() \
  nullptr                               \
  }                                     \
  ;                                     \
  return points;                        \
  }

// IConnectionPointContainer over T's connection-point map.
template <class T>
class IConnectionPointContainerImpl : public IConnectionPointContainer {
 public:
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    T* self = static_cast<T*>(this);
    const TConnectionPointGetter<T>* map = T::GetConnMap();
    size_t count = 0;
    while (map[count]) ++count;
    auto* points = static_cast<IConnectionPoint**>(QuibMemAlloc(sizeof(IConnectionPoint*) * (count + 1)));
    if (!points) return E_OUTOFMEMORY;
    for (size_t i = 0; i < count; ++i) points[i] = map[i](self);
    HRESULT hr = MakeEnumerator<CComEnumConnectionPoints>(points, points + count,
                                                          UnknownOf(self), out);
    QuibMemFree(points);
    return hr;
  }

  HRESULT FindConnectionPoint(const GUID& iid, IConnectionPoint** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    T* self = static_cast<T*>(this);
    for (const TConnectionPointGetter<T>* entry = T::GetConnMap(); *entry; ++entry) {
      IConnectionPoint* point = (*entry)(self);
      GUID id;
      if (SUCCEEDED(point->GetConnectionInterface(&id)) && IsEqualGUID(id, iid)) {
        point->AddRef();
        *out = point;
        return S_OK;
      }
    }
    return CONNECT_E_NOCONNECTION;
  }
};

}  // namespace KVET

#endif  // CORE_COMPONENT_CONNECTION_POINT_H
