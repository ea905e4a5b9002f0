// ZOLT::TStowbinChanges (IStowbinChanges): the change records the client copy or the
// stored-list manager collects for listeners, class changes and item changes apart,
// each kept in the order added. Created directly (KVET::CComObject), not by class id.
// Threads: the session's message-queue thread.
#ifndef CORE_CONTACTS_STOWBIN_CHANGES_H
#define CORE_CONTACTS_STOWBIN_CHANGES_H

#include "core/component/com_object.h"
#include "core/component/com_ptr.h"
#include "interfaces/contacts_stowbin.h"
#include "runtime/array2.h"

namespace ZOLT {

class TStowbinChanges : public IStowbinChanges,
                        public KVET::CComObjectRootEx<KVET::CComSingleThreadModel> {
 public:
  KVET_BEGIN_COM_MAP(TStowbinChanges)
  KVET_COM_INTERFACE_ENTRY(IStowbinChanges)
  KVET_END_COM_MAP()

  template <class R>
  struct TChange {
    StowbinChangeKind kind = StowbinChangeKind_Insert;
    KVET::CComPtr<R> before;
    KVET::CComPtr<R> after;
    KVET::CComPtr<IError> error;
  };
  using TClassChange = TChange<IStowerClass>;
  using TItemChange = TChange<IStowerItem>;

  HRESULT AddClassChange(StowbinChangeKind kind, IStowerClass* before, IStowerClass* after,
                         IError* error) override;
  HRESULT GetNumClassChanges(int32_t* out) override;
  HRESULT GetClassChange(int32_t index, StowbinChangeKind* kind, IStowerClass** before,
                         IStowerClass** after, IError** error) override;
  HRESULT AddItemChange(StowbinChangeKind kind, IStowerItem* before, IStowerItem* after,
                        IError* error) override;
  HRESULT GetNumItemChanges(int32_t* out) override;
  HRESULT GetItemChange(int32_t index, StowbinChangeKind* kind, IStowerItem** before,
                        IStowerItem** after, IError** error) override;

 private:
  QUIB::TArray2<TClassChange> m_classes;
  QUIB::TArray2<TItemChange> m_items;
};

// A new, empty collection (one reference for the caller).
HRESULT CreateStowbinChanges(IStowbinChanges** out);

}  // namespace ZOLT

#endif  // CORE_CONTACTS_STOWBIN_CHANGES_H
