// TQelPrefHandlerStowbinPref: the boolean client preferences kept in the stored list's
// buddy-list preferences item (preferences 0 to 31 in attribute 201, from 32 on in
// 215). param1 is the preference number; param2 bit 0 marks the opposite sense (the
// key reads true while the stored bit is clear).
//
// Threads: the session's thread only.
#ifndef CLIENT_SESSION_QEL_PREF_HANDLER_STOWBIN_PREF_H
#define CLIENT_SESSION_QEL_PREF_HANDLER_STOWBIN_PREF_H

#include "client/session/qel_pref_handler_stowbin.h"

namespace QELOS {

class TQelPrefHandlerStowbinPref : public TQelPrefHandlerStowbin {
 public:
  // VT_BOOL into *out (the caller's); the stored list's failure otherwise
  // (QEL_E_NOT_FOUND for a preference never stored, so the default answers).
  HRESULT GetValue(const char16_t* key, VARIANT* out) override;
  // QEL_S_NEEDS_COMMIT when the copy changed, QEL_S_UNCHANGED when it already held
  // the value, E_INVALIDARG for a value that is no boolean.
  HRESULT SetValue(const char16_t* key, const VARIANT& value) override;
  // Fires the key of every preference whose bit a change of the preferences item
  // moved, in map order.
  HRESULT HandleStowbinChanges(IUnknown* changes) override;

 private:
  // Checks the preference of one map row of this kind against a change of the item.
  HRESULT CheckRow(int32_t row, IStowerItem* before, IStowerItem* after, IError* error);
  bool Opposite() const { return (Param2() & 1) != 0; }
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_PREF_HANDLER_STOWBIN_PREF_H
