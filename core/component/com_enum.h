// Enumerators over an array of elements (KVET::CComEnum over KVET::CComEnumImpl) with
// their copy policies: KVET::_Copy<CONNECTDATA> (the sink gains a reference) and
// KVET::_CopyInterface<I> (the pointer gains a reference). Single owner thread.
#ifndef CORE_COMPONENT_COM_ENUM_H
#define CORE_COMPONENT_COM_ENUM_H

#include "core/component/com_object.h"
#include "interfaces/connection_point.h"

namespace KVET {

template <class T>
struct _Copy;

template <>
struct _Copy<CONNECTDATA> {
  static HRESULT copy(CONNECTDATA* to, const CONNECTDATA* from) {
    *to = *from;
    if (to->pUnk) to->pUnk->AddRef();
    return S_OK;
  }
  static void destroy(CONNECTDATA* p) {
    if (p->pUnk) p->pUnk->Release();
  }
};

template <class I>
struct _CopyInterface {
  static HRESULT copy(I** to, I* const* from) {
    *to = *from;
    if (*to) (*to)->AddRef();
    return S_OK;
  }
  static void destroy(I** p) {
    if (*p) (*p)->Release();
  }
};

// How Init treats the array it is given.
enum CComEnumFlags {
  KvetFlagNoCopy = 0,         // use it as it is; it must outlive the enumerator
  KvetFlagTakeOwnership = 2,  // release its elements and free it at the end
  KvetFlagCopy = 3            // copy it (with the copy policy) and own the copy
};

template <class Base, const GUID* piid, class T, class Copy, class ThreadModel>
class CComEnum;

template <class Base, const GUID* piid, class T, class Copy>
class CComEnumImpl : public Base {
 public:
  static constexpr uint32_t kBitCopy = 1;  // the array is a copy made for this enumerator
  static constexpr uint32_t kBitOwn = 2;   // the enumerator frees the array at the end

  virtual ~CComEnumImpl() {
    if (m_dwFlags & kBitOwn) {
      for (T* p = m_begin; p != m_end; ++p) Copy::destroy(p);
      QuibMemFree(m_begin);
    }
    if (m_spUnk) m_spUnk->Release();
  }

  // begin..end is the array; owner (may be null) is held with a reference while the
  // enumerator lives. E_OUTOFMEMORY when the copy cannot be made.
  HRESULT Init(T* begin, T* end, IUnknown* owner, CComEnumFlags flags) {
    if (flags == KvetFlagCopy) {
      size_t count = static_cast<size_t>(end - begin);
      // At least one element's room, so that an empty snapshot still has an array.
      T* copy = static_cast<T*>(QuibMemAlloc(sizeof(T) * (count ? count : 1)));
      if (!copy) return E_OUTOFMEMORY;
      for (size_t i = 0; i < count; ++i) Copy::copy(&copy[i], &begin[i]);
      begin = copy;
      end = copy + count;
    }
    m_begin = m_iter = begin;
    m_end = end;
    m_dwFlags = static_cast<uint32_t>(flags);
    m_spUnk = owner;
    if (m_spUnk) m_spUnk->AddRef();
    return S_OK;
  }

  HRESULT Next(uint32_t count, T* out, uint32_t* fetched) override {
    if (!out || (!fetched && count != 1)) return E_POINTER;
    if (!m_begin) return E_FAIL;
    uint32_t copied = 0;
    while (copied < count && m_iter != m_end) Copy::copy(&out[copied++], m_iter++);
    if (fetched) *fetched = copied;
    return copied < count ? S_FALSE : S_OK;
  }

  HRESULT Skip(uint32_t count) override {
    uint32_t left = static_cast<uint32_t>(m_end - m_iter);
    if (count > left) {
      m_iter = m_end;
      return S_FALSE;
    }
    m_iter += count;
    return S_OK;
  }

  HRESULT Reset() override {
    m_iter = m_begin;
    return S_OK;
  }

  // A new enumerator over the same array at the same position; it keeps alive whoever
  // owns the array (this enumerator for a copy, else this enumerator's owner).
  HRESULT Clone(Base** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    typedef CComObject<CComEnum<Base, piid, T, Copy, CComSingleThreadModel>> TClone;
    TClone* clone = nullptr;
    HRESULT hr = TClone::CreateInstance(&clone);
    if (FAILED(hr)) return hr;
    IUnknown* keeper = (m_dwFlags & kBitCopy) ? static_cast<IUnknown*>(this) : m_spUnk;
    clone->Init(m_begin, m_end, keeper, KvetFlagNoCopy);
    clone->m_iter = m_iter;
    return clone->QueryInterface(*piid, reinterpret_cast<void**>(out));
  }

  IUnknown* m_spUnk = nullptr;
  T* m_begin = nullptr;
  T* m_end = nullptr;
  T* m_iter = nullptr;
  uint32_t m_dwFlags = 0;
};

template <class Base, const GUID* piid, class T, class Copy,
          class ThreadModel = CComSingleThreadModel>
class CComEnum : public CComEnumImpl<Base, piid, T, Copy>, public CComObjectRootEx<ThreadModel> {
 public:
  static constexpr const GUID* kInterfaceId = piid;

  KVET_BEGIN_COM_MAP(CComEnum)
  KVET_COM_INTERFACE_ENTRY_IID(*piid, Base)
  KVET_END_COM_MAP()
};

}  // namespace KVET

#endif  // CORE_COMPONENT_COM_ENUM_H
