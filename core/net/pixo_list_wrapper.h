// ZOLT::TPixoListWrapper: a list of buddy-art items (IPixoItem in an IObjectList) that
// keeps at most one item per item type. The list is held with a reference and created
// on the first SetItem. Used on its owner's thread.
#ifndef CORE_NET_PIXO_LIST_WRAPPER_H
#define CORE_NET_PIXO_LIST_WRAPPER_H

#include "interfaces/net_lists.h"
#include "interfaces/session_values.h"
#include "runtime/memory.h"

namespace ZOLT {

class ZOLT_API TPixoListWrapper : public QUIB::TQuibAllocated {
 public:
  TPixoListWrapper() = default;
  ~TPixoListWrapper();
  TPixoListWrapper(const TPixoListWrapper&) = delete;
  TPixoListWrapper& operator=(const TPixoListWrapper&) = delete;

  // Items held (0 without a list).
  int32_t GetCount() const;
  // The list with a reference (may be null); E_POINTER for a null out.
  HRESULT GetList(IObjectList** out) const;
  // Wraps the given list (reference taken; null drops the list).
  void SetList(IObjectList* list);
  // 1 when other is this wrapper; else a clone of other's list (same items).
  HRESULT Copy(const TPixoListWrapper& other);
  // 0 when other (null: no items) has the same count and pairwise equal items.
  HRESULT IsEqual(IObjectList* other) const;
  // The last index holding an item of type, or -1; the item with a reference when out
  // is given.
  int32_t Find(PixoItemType type, IPixoItem** out) const;
  // 0 and the item, or E_FAIL when none has the type.
  HRESULT GetItem(PixoItemType type, IPixoItem** out) const;
  // Replaces the item of that type or appends item; E_FAIL when the list cannot be
  // made. The item's own type is not checked.
  HRESULT SetItem(PixoItemType type, IPixoItem* item);
  // Each item in the full wire form, back to back; E_FAIL on failure.
  HRESULT Dump(IBuffer* buffer) const;
  // Items read back to back while bytes remain, each replacing the item of its type;
  // stops at the first failure and returns it.
  HRESULT Load(IBuffer* buffer);

 private:
  IObjectList* m_list = nullptr;
};

}  // namespace ZOLT

#endif  // CORE_NET_PIXO_LIST_WRAPPER_H
