// TQelPrefHandlerStowbinLocation: the favourite locations kept in the stored buddy list
// ("qelos.location.favorites", param2 2, and "qelos.location.favorites.<nickname>"),
// each a root item of class SBID_Location named by the location's name, whose
// attribute 343 holds the location's stored form.
//
// Threads: the session's thread only.
#ifndef CLIENT_SESSION_QEL_PREF_HANDLER_STOWBIN_LOCATION_H
#define CLIENT_SESSION_QEL_PREF_HANDLER_STOWBIN_LOCATION_H

#include "client/session/qel_pref_handler_stowbin.h"
#include "runtime/bstr.h"

namespace QELOS {

class TQelLocation;

class TQelPrefHandlerStowbinLocation : public TQelPrefHandlerStowbin {
 public:
  // The list: VT_ARRAY|VT_VARIANT of location objects (VT_DISPATCH) in stored order, a
  // favourite whose stored form is damaged left out; a favourite: its location object,
  // found by the nickname compared in normal form (QEL_E_NOT_FOUND when none, the read
  // error when its stored form is damaged). *out is the caller's.
  HRESULT GetValue(const char16_t* key, VARIANT* out) override;
  // The list: every location object of the array stored (favourites not in it stay); a
  // favourite: the location object stored under its name, or under the nickname when
  // it has none (the object then carries it). QEL_S_NEEDS_COMMIT when a stored form
  // changed, QEL_S_UNCHANGED otherwise; E_INVALIDARG for a value that is not one of the
  // library's location objects.
  HRESULT SetValue(const char16_t* key, const VARIANT& value) override;
  // The list: removes every favourite; a favourite: removes it (QEL_S_UNCHANGED when
  // there is none).
  HRESULT Reset(const char16_t* key) override;
  HRESULT GetChildSpecifiers(const char16_t* key, SAFEARRAY*& array) override;
  // Fires "qelos.location.favorites.<name>" for every changed favourite.
  HRESULT HandleStowbinChanges(IUnknown* changes) override;

 private:
  bool IsListKey() const { return Param2() == 2; }
  // The key's text after its last "." (exactly one token, else E_INVALIDARG).
  static HRESULT Nickname(const char16_t* key, size_t tokens, QUIB::TBstr& out);
  HRESULT ReadFavourite(IStowerItem* item, TQelLocation** out);
  // The favourite whose name equals nickname in normal form: 0, or 1 when none.
  static HRESULT FindFavourite(IStowbin* stowbin, const QUIB::TBstr& nickname, IStowerItem** out);
  // 0 stored, 1 the same form was stored already.
  HRESULT SetLocation(IStowbin* stowbin, const char16_t* nickname, const VARIANT& value);
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_PREF_HANDLER_STOWBIN_LOCATION_H
