// ZOLT::TStowerItem (CLSID_StowerItem): a stored-list item of some class, in a group
// (buddies, watched users) or at the top level (a root item: privacy entries,
// preferences, buddy art). Answers IStowerObject, IStowerItem and IStowerItemInternal.
// Owner, id, group id and class are set once; the name may change only within its
// screen-name normal form. Threads: the session's message-queue thread.
#ifndef CORE_CONTACTS_STOWER_ITEM_H
#define CORE_CONTACTS_STOWER_ITEM_H

#include "core/component/class_factory.h"
#include "core/contacts/stower_object_impl.h"
#include "interfaces/class_ids.h"

namespace ZOLT {

class TStowerItem : public TStowerObjectImpl<IStowerItemInternal>,
                    public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                    public KVET::CComCoClass<TStowerItem, &CLSID_StowerItem> {
 public:
  KVET_BEGIN_COM_MAP(TStowerItem)
  KVET_COM_INTERFACE_ENTRY(IStowerObject)
  KVET_COM_INTERFACE_ENTRY(IStowerItem)
  KVET_COM_INTERFACE_ENTRY(IStowerItemInternal)
  KVET_END_COM_MAP()

  HRESULT SetName(const char16_t* name) override;
  HRESULT Dump(IBuffer* buffer) override;
  using TStowerObjectImpl<IStowerItemInternal>::Dump;

  HRESULT GetClass(IStowerClass** out) override;
  HRESULT GetClassUuid(GUID* out) override;
  HRESULT IsOfClass(const GUID& uuid) override;
  HRESULT GetGroup(IStowerGroup** out) override;
  HRESULT GetGroupId(uint16_t* out) override;
  HRESULT GetFrequencyScore(double* out) override;

  HRESULT Init(const char16_t* name, const GUID& uuid, IBuffer* attributes) override;
  HRESULT SetStowbin(IStowbinInternal* owner) override;
  HRESULT SetId(uint16_t id) override;
  HRESULT SetGroupId(uint16_t id) override;
  HRESULT Clone(IStowerItemInternal** out) override;

  HRESULT GetMaxAttributesLen(int32_t* out) override;
  HRESULT OnModify() override;

 private:
  GUID m_uuid = {};
  uint16_t m_groupId = 0;
};

// Set-once rule of owners and ids: unset → set and 0; the same → 1; another →
// E_UNEXPECTED.
template <class T>
HRESULT StowbinSetOnce(T& field, T value) {
  if (field) return field == value ? S_FALSE : E_UNEXPECTED;
  field = value;
  return S_OK;
}

}  // namespace ZOLT

#endif  // CORE_CONTACTS_STOWER_ITEM_H
