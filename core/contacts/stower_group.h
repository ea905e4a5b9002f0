// ZOLT::TStowerGroup (CLSID_StowerGroup): a stored-list group. Holds its items
// strongly, by item id and by the screen-name normal form of their names; its order
// list (attribute 200) gives their display order. Answers IStowerObject, IStowerItem,
// IStowerGroup and IStowerGroupInternal. A group carrying attribute 335, 100 or 106 is
// read-only: it refuses gated changes but can still be collapsed (308) and lose items.
// Item ids are drawn from 1..32767, unique within the group.
// Threads: the session's message-queue thread.
#ifndef CORE_CONTACTS_STOWER_GROUP_H
#define CORE_CONTACTS_STOWER_GROUP_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/contacts/stowbin_ref.h"
#include "core/contacts/stower_object_impl.h"
#include "interfaces/class_ids.h"

namespace ZOLT {

class TStowerGroup : public TStowerObjectImpl<IStowerGroupInternal>,
                     public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                     public KVET::CComCoClass<TStowerGroup, &CLSID_StowerGroup> {
 public:
  KVET_BEGIN_COM_MAP(TStowerGroup)
  KVET_COM_INTERFACE_ENTRY(IStowerObject)
  KVET_COM_INTERFACE_ENTRY(IStowerItem)
  KVET_COM_INTERFACE_ENTRY(IStowerGroup)
  KVET_COM_INTERFACE_ENTRY(IStowerGroupInternal)
  KVET_END_COM_MAP()

  static constexpr int32_t kMaxItemId = 0x7FFF;

  HRESULT SetName(const char16_t* name) override;
  HRESULT Dump(IBuffer* buffer) override;
  using TStowerObjectImpl<IStowerGroupInternal>::Dump;
  HRESULT IsReadOnly() override;

  HRESULT GetClass(IStowerClass** out) override;
  HRESULT GetClassUuid(GUID* out) override;
  HRESULT IsOfClass(const GUID& uuid) override;
  HRESULT GetGroup(IStowerGroup** out) override;
  HRESULT GetGroupId(uint16_t* out) override;
  HRESULT GetFrequencyScore(double* out) override;

  HRESULT GetNumItems(int32_t* out) override;
  HRESULT GetItem(int32_t index, IStowerItem** out) override;
  HRESULT GetItemByName(const char16_t* name, IStowerItem** out) override;
  HRESULT GetItemIndex(IStowerItem* item, int32_t* index) override;
  HRESULT AddItem(const char16_t* name, const GUID& uuid, IStowerItem** out,
                  bool takeExisting) override;
  HRESULT InsertItem(int32_t index, const char16_t* name, const GUID& uuid, IStowerItem** out,
                     bool takeExisting) override;
  HRESULT MoveItem(int32_t from, int32_t to) override;
  HRESULT RemoveItem(int32_t index) override;
  HRESULT RemoveAllItems() override;
  HRESULT SortItems() override;

  HRESULT Init(const char16_t* name, IBuffer* attributes) override;
  HRESULT SetStowbin(IStowbinInternal* owner) override;
  HRESULT SetId(uint16_t id) override;
  HRESULT VerifyIntegrity() override;
  HRESULT InternalGetItemById(uint16_t id, IStowerItemInternal** out) override;
  HRESULT InternalInsertItem(IStowerItemInternal* item, uint16_t id) override;
  HRESULT InternalModifyItem(IStowerItemInternal* item, const char16_t* name, const GUID& uuid,
                             IBuffer* attributes, IStowerItem** before) override;
  HRESULT InternalRemoveItem(IStowerItemInternal* item) override;
  HRESULT Clone(IStowerGroupInternal** out) override;

  HRESULT GetMaxAttributesLen(int32_t* out) override;
  HRESULT OnModify() override;

  // Gives every item taken in before the group had an owner this owner.
  void AdoptItems(IStowbinInternal* owner);

 private:
  using TItemsById = QUIB::TMap2<uint16_t, TStowbinRef<IStowerItemInternal>>;
  using TItemsByName = QUIB::TMap2<QUIB::TBstr, TStowbinRef<IStowerItem>>;

  // A free item id, or 0 when all 32,767 are taken.
  uint16_t DrawItemId() const;
  // The item whose id stands at index of the order list.
  HRESULT ItemAt(int32_t index, IStowerItemInternal** out);
  static int CompareByName(uint16_t a, uint16_t b, void* context);

  TItemsById m_byId;
  TItemsByName m_byName;
};

// The screen-name normal form of a text.
QUIB::TBstr StowbinNormalName(const char16_t* name);
// The name of a record (empty for null).
QUIB::TBstr StowbinNameOf(IStowerObject* record);

}  // namespace ZOLT

#endif  // CORE_CONTACTS_STOWER_GROUP_H
