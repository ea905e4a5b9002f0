// ZOLT::TStowerRoot: the single group-order item of a stored list (class SBID_Group,
// group id 0, item id 0, empty name), whose order list (attribute 200) orders the
// groups. Answers IStowerObject and IStowerItem; created directly by the client copy,
// not by class id. Threads: the session's message-queue thread.
#ifndef CORE_CONTACTS_STOWER_ROOT_H
#define CORE_CONTACTS_STOWER_ROOT_H

#include "core/component/com_ptr.h"
#include "core/contacts/stower_object_impl.h"

namespace ZOLT {

class TStowerRoot : public TStowerObjectImpl<IStowerItem>,
                    public KVET::CComObjectRootEx<KVET::CComSingleThreadModel> {
 public:
  KVET_BEGIN_COM_MAP(TStowerRoot)
  KVET_COM_INTERFACE_ENTRY(IStowerObject)
  KVET_COM_INTERFACE_ENTRY(IStowerItem)
  KVET_END_COM_MAP()

  // A new, empty group-order item (one reference for the caller), or null.
  static TStowerRoot* Create();
  // The record behind an IStowerItem known to be a group-order item.
  static TStowerRoot* From(IStowerItem* item) { return static_cast<TStowerRoot*>(item); }

  HRESULT SetName(const char16_t* name) override;
  HRESULT Dump(IBuffer* buffer) override;
  using TStowerObjectImpl<IStowerItem>::Dump;

  HRESULT GetClass(IStowerClass** out) override;
  HRESULT GetClassUuid(GUID* out) override;
  HRESULT IsOfClass(const GUID& uuid) override;
  HRESULT GetGroup(IStowerGroup** out) override;
  HRESULT GetGroupId(uint16_t* out) override;
  HRESULT GetFrequencyScore(double* out) override;

  HRESULT Init(IBuffer* attributes);
  HRESULT SetStowbin(IStowbinInternal* owner);
  HRESULT Clone(IStowerItem** out);

  HRESULT GetMaxAttributesLen(int32_t* out) override;
  HRESULT OnModify() override;
};

}  // namespace ZOLT

#endif  // CORE_CONTACTS_STOWER_ROOT_H
