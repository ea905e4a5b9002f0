// TQelPrefHandlerStowbinMisc: the other values of the stored list's privacy item and
// the custom client data (param1: 0 "qelos.privacy.mode", 1 "qelos.privacy.permitMask",
// 2 "qelos.customData.<GUID>", 3 "qelos.privacy.webPresenceMode"). A change of the mode
// or the permit mask tells the host which users it blocked or unblocked, in one burst
// (210, 209 per user with property 5, 211).
//
// Threads: the session's thread only.
#ifndef CLIENT_SESSION_QEL_PREF_HANDLER_STOWBIN_MISC_H
#define CLIENT_SESSION_QEL_PREF_HANDLER_STOWBIN_MISC_H

#include "client/session/qel_pref_handler_stowbin.h"

namespace QELOS {

class TQelPrefHandlerStowbinMisc : public TQelPrefHandlerStowbin {
 public:
  // Mode and mask VT_I4, custom data BSTR, web presence VT_UI4 (0 when absent) into
  // *out (the caller's); QEL_E_NOT_FOUND for custom data that is not stored.
  HRESULT GetValue(const char16_t* key, VARIANT* out) override;
  // QEL_S_NEEDS_COMMIT or QEL_S_UNCHANGED; E_INVALIDARG for a value of the wrong type
  // or a custom-data name that is not a GUID string.
  HRESULT SetValue(const char16_t* key, const VARIANT& value) override;
  // Custom data: removes the item (its own result, committed with the session's next
  // commit); web presence: back to 0.
  HRESULT Reset(const char16_t* key) override;
  HRESULT GetChildSpecifiers(const char16_t* key, SAFEARRAY*& array) override;
  HRESULT HandleStowbinChanges(IUnknown* changes) override;

 private:
  HRESULT SetBlockingValue(IStowbin* stowbin, const VARIANT& value);
  HRESULT SetCustomData(IStowbin* stowbin, const VARIANT& value);
  HRESULT SetWebPresence(IStowbin* stowbin, const VARIANT& value);
  // The custom-data name of the one token; E_INVALIDARG unless it is a GUID string.
  HRESULT CustomDataName(const char16_t** out);
  HRESULT CheckCustomDataChange(IStowerItem* before, IStowerItem* after, IError* error);
  // Mode, permit mask and web presence of a changed privacy item; blocking set when the
  // mode or the mask moved.
  HRESULT CheckPrivacyItem(IStowerItem* before, IStowerItem* after, IError* error, bool& blocking);
  // 210, 209 (blocked) for every registered user but the own one, 211.
  HRESULT FireBlockedForAllUsers();
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_PREF_HANDLER_STOWBIN_MISC_H
