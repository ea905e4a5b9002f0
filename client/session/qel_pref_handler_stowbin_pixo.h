// TQelPrefHandlerStowbinPixo: personalities, named sets of buddy-art items kept in the
// stored buddy list. "qelos.personalityDefault.<type>" (param2 32) is the user's own
// item of that type (type 2 is the session's property 10002); "qelos.personalities.
// <name>.<type>" an item of personality <name>; param2 16 marks a key naming the item's
// data. The bare keys "qelos.personalities" and "qelos.personalityDefault" are the host
// store's (E_NOINTERFACE).
//
// Item values are read as the client library's buddy-art item objects (VT_DISPATCH, the
// caller's) and written from any value the buddy-art items take (text, bytes, a stream,
// an item object); data keys are not read (E_NOTIMPL).
//
// Threads: the session's thread only.
#ifndef CLIENT_SESSION_QEL_PREF_HANDLER_STOWBIN_PIXO_H
#define CLIENT_SESSION_QEL_PREF_HANDLER_STOWBIN_PIXO_H

#include "client/session/qel_pref_handler_stowbin.h"
#include "interfaces/session_values.h"

namespace QELOS {

class TQelPrefHandlerStowbinPixo : public TQelPrefHandlerStowbin {
 public:
  // Type 2 of the default personality: the session's property 10002 into *out (the
  // caller's). Otherwise a new item object over the stored item, QEL_E_NOT_FOUND
  // without one; E_INVALIDARG for a type that is not a decimal number.
  HRESULT GetValue(const char16_t* key, VARIANT* out) override;
  // Type 2 of the default personality: the session's property 10002. An empty value
  // (VT_EMPTY, or an empty string for a personality) where there is no item gives
  // QEL_S_UNCHANGED; an empty value removes a personality's item (QEL_S_NEEDS_COMMIT).
  // Other values make an item of the type (E_FAIL when they cannot): one equal to the
  // stored item gives QEL_S_UNCHANGED, else it replaces it or is appended.
  HRESULT SetValue(const char16_t* key, const VARIANT& value) override;
  // A default-personality key: SetValue with VT_EMPTY.
  HRESULT Reset(const char16_t* key) override;
  // The default personality's types, the personalities' names, a personality's types.
  HRESULT GetChildSpecifiers(const char16_t* key, SAFEARRAY*& array) override;
  // Fires "qelos.personalityDefault.<type>" and "qelos.personalities.<name>" for every
  // changed item of those classes.
  HRESULT HandleStowbinChanges(IUnknown* changes) override;

 private:
  bool IsDefault() const { return (Param2() & 32) != 0; }
  bool IsData() const { return (Param2() & 16) != 0; }
  // The item type of token index (E_INVALIDARG unless a decimal number).
  HRESULT TypeAt(int32_t index, PixoItemType* out) const;
  HRESULT SetDefaultItem(IStowbin* stowbin, PixoItemType type, const VARIANT& value);
  HRESULT SetPersonalityItem(IStowbin* stowbin, PixoItemType type, const VARIANT& value);
  HRESULT HandOut(IPixoItem* item, VARIANT* out);
  HRESULT MakeItem(PixoItemType type, const VARIANT& value, IPixoItem** out);
  // The personality's list; a personality never stored is an empty list.
  HRESULT ReadList(IStowbin* stowbin, const char16_t* name, IObjectList** out);
  // The index of the list's first item of the type, or -1.
  static int32_t IndexOfType(IObjectList* list, PixoItemType type);
  HRESULT AddPersonalityTypes(IStowbin* stowbin, const QUIB::TBstr& key, const QUIB::TBstr& name,
                              SAFEARRAY*& array);
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_PREF_HANDLER_STOWBIN_PIXO_H
