// TQelEnum: an enumerator over a snapshot taken when it is made, for the connection
// points of a session (IEnumConnectionPoints) and the connections of a point
// (IEnumConnections). Each element holds one reference while in the snapshot; Next
// hands out copies with a reference of their own.
//
// Threads: the owning session's thread.
#ifndef CLIENT_SESSION_QEL_ENUM_H
#define CLIENT_SESSION_QEL_ENUM_H

#include "client/session/qel_object.h"
#include "interfaces/connection_point.h"

namespace QELOS {

// Element traits: how one element is referenced and released.
struct TConnectionTraits {
  typedef CONNECTDATA Item;
  static void AddRef(const Item& item) { item.pUnk->AddRef(); }
  static void Release(const Item& item) { item.pUnk->Release(); }
};
struct TPointTraits {
  typedef IConnectionPoint* Item;
  static void AddRef(Item item) { item->AddRef(); }
  static void Release(Item item) { item->Release(); }
};

template <class IEnum, class Traits, const GUID& kIid>
class TQelEnum : public IEnum, public TQelRefCounted {
 public:
  typedef typename Traits::Item Item;

  // A new enumerator over count items (each referenced now), or null without memory.
  static TQelEnum* Create(const Item* items, uint32_t count) {
    auto* made = new TQelEnum();
    if (!made) return nullptr;
    if (count && !made->Fill(items, count)) {
      made->Release();
      return nullptr;
    }
    return made;
  }

  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != kIid) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IEnum*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }

  HRESULT Next(uint32_t count, Item* out, uint32_t* fetched) override {
    if (!out || (!fetched && count != 1)) return E_POINTER;
    uint32_t given = 0;
    for (; given < count && m_position < m_count; ++given, ++m_position) {
      out[given] = m_items[m_position];
      Traits::AddRef(out[given]);
    }
    if (fetched) *fetched = given;
    return given == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(uint32_t count) override {
    uint32_t left = m_count - m_position;
    m_position += count < left ? count : left;
    return count <= left ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    m_position = 0;
    return S_OK;
  }
  HRESULT Clone(IEnum** out) override {
    if (!out) return E_POINTER;
    TQelEnum* copy = Create(m_items, m_count);
    *out = copy;
    if (!copy) return E_OUTOFMEMORY;
    copy->m_position = m_position;
    return S_OK;
  }

 private:
  TQelEnum() = default;
  ~TQelEnum() override {
    for (uint32_t i = 0; i < m_count; ++i) Traits::Release(m_items[i]);
    QuibMemFree(m_items);
  }
  bool Fill(const Item* items, uint32_t count) {
    m_items = static_cast<Item*>(QuibMemAlloc(sizeof(Item) * count));
    if (!m_items) return false;
    for (uint32_t i = 0; i < count; ++i) {
      m_items[i] = items[i];
      Traits::AddRef(m_items[i]);
    }
    m_count = count;
    return true;
  }

  Item* m_items = nullptr;
  uint32_t m_count = 0;
  uint32_t m_position = 0;
};

typedef TQelEnum<IEnumConnections, TConnectionTraits, IID_IEnumConnections> TQelConnectionEnum;
typedef TQelEnum<IEnumConnectionPoints, TPointTraits, IID_IEnumConnectionPoints> TQelPointEnum;

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_ENUM_H
