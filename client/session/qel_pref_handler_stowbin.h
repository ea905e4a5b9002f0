// TQelPrefHandlerStowbin: base of the handler kinds whose values live in the session's
// local copy of the stored buddy list. A write changes the copy and answers
// QEL_S_NEEDS_COMMIT (the tree then commits); the kinds turn the server's change
// records into preference-change events.
//
// Threads: the session's thread only.
#ifndef CLIENT_SESSION_QEL_PREF_HANDLER_STOWBIN_H
#define CLIENT_SESSION_QEL_PREF_HANDLER_STOWBIN_H

#include "client/session/qel_pref_handler.h"
#include "interfaces/contacts_stowbin.h"

namespace QELOS {

class TQelPrefHandlerStowbin : public TQelPrefHandler {
 public:
  // 0 while the session's stored list is in use (EStowbinMode::InUse), else QEL_E_NOT_ONLINE;
  // E_UNEXPECTED without a session. The connection state is not looked at.
  HRESULT Ready() override;

 protected:
  // The session's stored list with a reference (the caller's): E_POINTER for a null
  // out, QEL_E_NOT_ONLINE while the stored list is not in use, E_FAIL when there is none.
  HRESULT GetStowbin(IStowbin** out);
  // Fires key when the attribute's masked bits (or its presence) differ between the
  // two items (either may be null): 0 fired, 1 no change. The event's result is error
  // mapped as a stored-list service error (0 without error).
  HRESULT CheckStowerAttrUintChange(IStowerItem* before, IStowerItem* after, int32_t attribute,
                                    uint32_t mask, const char16_t* key, IError* error);
  // The same for one bit of an attribute kept as bytes (bit n in byte n / 8, least
  // significant bit first), as the stored list keeps preferences 32 and up.
  HRESULT CheckStowerAttrBitChange(IStowerItem* before, IStowerItem* after, int32_t attribute,
                                   int32_t bit, const char16_t* key, IError* error);
  // Appends prefix + "." + name for every root item of the class, in stored order.
  HRESULT GetChildSpecifiersInternal(const char16_t* prefix, const GUID& classId,
                                     SAFEARRAY*& array);
  // The stored-list service error as a client result (0 for none).
  static HRESULT MapStowbinError(IError* error);
};

// Walks the item changes of an IStowbinChanges: visit(kind, before, after, error) for
// each, in order, until one fails (its failure is returned). E_POINTER for null.
template <class Visit>
HRESULT QelForEachItemChange(IUnknown* changes, Visit visit) {
  if (!changes) return E_POINTER;
  TQelPtr<IStowbinChanges> list;
  HRESULT hr = changes->QueryInterface(IID_IStowbinChanges, list.OutVoid());
  if (FAILED(hr)) return hr;
  int32_t count = 0;
  hr = list->GetNumItemChanges(&count);
  for (int32_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
    StowbinChangeKind kind = StowbinChangeKind_Insert;
    TQelPtr<IStowerItem> before;
    TQelPtr<IStowerItem> after;
    TQelPtr<IError> error;
    hr = list->GetItemChange(i, &kind, before.Out(), after.Out(), error.Out());
    if (SUCCEEDED(hr)) hr = visit(kind, before.Get(), after.Get(), error.Get());
  }
  return FAILED(hr) ? hr : S_OK;
}

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_PREF_HANDLER_STOWBIN_H
