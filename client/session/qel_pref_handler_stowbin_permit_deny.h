// TQelPrefHandlerStowbinPermitDeny: the three privacy lists of the stored list as
// preferences, whole ("qelos.privacy.deniedUsers", "...ignoredUsers",
// "...permittedUsers") or entry by entry (".<index>", in the normalised sort order).
// param1 selects the list (0 deny, 1 ignore, 2 permit, 3 temporary permits: not
// offered); param2 value 2 marks the list key. Ignored names the server refuses (its
// list is full) are kept in the host's store as "qelos.privacy.ignoredUsers.<n>", and the
// ignore list read is the union of both. Changes tell the host which users became
// blocked or ignored (210, 209 per user, 211).
//
// Threads: the session's thread only.
#ifndef CLIENT_SESSION_QEL_PREF_HANDLER_STOWBIN_PERMIT_DENY_H
#define CLIENT_SESSION_QEL_PREF_HANDLER_STOWBIN_PERMIT_DENY_H

#include "client/session/qel_pref_handler_stowbin.h"

struct IQelPreferencesHook;

namespace QELOS {

class TQelPrefHandlerStowbinPermitDeny : public TQelPrefHandlerStowbin {
 public:
  // The sorted list (VT_ARRAY|VT_VARIANT of BSTR) or one entry (BSTR), the caller's.
  HRESULT GetValue(const char16_t* key, VARIANT* out) override;
  // List key: an array of names. Entry key: an index past the end appends; an index
  // inside the list accepts only the name already there (else E_FAIL).
  HRESULT SetValue(const char16_t* key, const VARIANT& value) override;
  HRESULT Reset(const char16_t* key) override;
  HRESULT GetChildSpecifiers(const char16_t* key, SAFEARRAY*& array) override;
  HRESULT HandleStowbinChanges(IUnknown* changes) override;
  HRESULT AddIndexedString(const char16_t* key, const char16_t* text) override;
  HRESULT ResetIndexedString(const char16_t* key, const char16_t* text) override;

 private:
  bool IsListKey() const { return Param2() == 2; }
  // The entry index of the one token; E_INVALIDARG for another token count or form.
  HRESULT EntryIndex(int32_t* index);
  // The list of param1, sorted (the caller's).
  HRESULT GetList(IStringList** out);
  // Replaces the list of param1: 0 changed, 1 unchanged (QEL_S_UNCHANGED),
  // QEL_E_LIMIT_REACHED when the server's limit cut a deny or permit list short.
  HRESULT SetList(IStringList* list);
  HRESULT GetLocalIgnoreList(IQelPreferencesHook* hook, IStringList** out);
  HRESULT SetLocalIgnoreList(IQelPreferencesHook* hook, IStringList* excluded, IStringList* names);
  HRESULT ResetLocalIgnoreList(IQelPreferencesHook* hook);
  HRESULT SetIgnoreList(IStowbin* stowbin, IStringList* list);
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_PREF_HANDLER_STOWBIN_PERMIT_DENY_H
