/* The preference tree of a session (IQelPreferences) and the host's preference store
 * (IQelPreferencesHook, optionally IQelPreferencesHook2). Usable from C and C++.
 *
 * Keys ("specifiers") are dotted UTF-16 texts beginning "qelos.", compared without
 * regard to case. Threads: the session's thread only; the tree calls the hook there.
 * Ownership: VARIANT outputs are the caller's to clear (QelVarClear); inputs stay the
 * caller's. A hook keeps its own copies of what it stores. */
#ifndef INTERFACES_QEL_PREFS_H
#define INTERFACES_QEL_PREFS_H

#include "interfaces/dispatch.h"
#include "interfaces/qel_types.h"
#include "interfaces/variant.h"

QEL_DEFINE_GUID(IID_IQelPreferences, 0x95A8A3DD, 0x1D9A, 0x48B0, 0xB2, 0x16, 0x69, 0xB2, 0x2B,
                0x37, 0xCC, 0x47)
QEL_DEFINE_GUID(IID_IQelPreferencesHook, 0x8D4BD5F1, 0x2E39, 0x4C75, 0xB8, 0x9D, 0x4E, 0x63,
                0x0A, 0xC4, 0xF5, 0xDE)
QEL_DEFINE_GUID(IID_IQelPreferencesHook2, 0x2534E178, 0xE5BA, 0x45FF, 0x84, 0xCA, 0xA9, 0xA9,
                0x6E, 0x7D, 0xB4, 0x87)

/* IQelPreferences: dual; the four IDispatch operations answer E_NOTIMPL.
 * - GetValue(key, out): the value from a handler, the host hook or the built-in
 *   defaults. The password keys "qelos.connect.host.password" and
 *   "qelos.connect.proxy.password" read back as "xxxxxxxx". QEL_E_NOT_FOUND when nothing
 *   holds a value; E_POINTER for a null argument.
 * - RequestValue(key, out id): the value comes later with event 301 and that id.
 * - GetDefaultValue(key, out): the host hook's default, else the built-in one.
 * - SetValue(key, value): 0x00040201 when the value is the current one (no event);
 *   otherwise event 300 follows a change.
 * - Reset(key): a key ending in "." resets the whole subtree.
 * - GetChildSpecifiers(key, out): a VT_ARRAY|VT_VARIANT array of BSTR keys. */
#define ZOLT_SELF IQelPreferences
ZOLT_INTERFACE_(IQelPreferences, IDispatch) {
  ZOLT_INHERIT(ZOLT_IDISPATCH_METHODS)
  ZOLT_METHOD(GetValue)(ZOLT_THIS_ const char16_t* key, VARIANT* out) ZOLT_PURE;
  ZOLT_METHOD(RequestValue)(ZOLT_THIS_ const char16_t* key, int32_t* transactionId) ZOLT_PURE;
  ZOLT_METHOD(GetDefaultValue)(ZOLT_THIS_ const char16_t* key, VARIANT* out) ZOLT_PURE;
  ZOLT_METHOD(SetValue)(ZOLT_THIS_ const char16_t* key, VARIANT value) ZOLT_PURE;
  ZOLT_METHOD(Reset)(ZOLT_THIS_ const char16_t* key) ZOLT_PURE;
  ZOLT_METHOD(GetChildSpecifiers)(ZOLT_THIS_ const char16_t* key, VARIANT* out) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IQelPreferencesHook: implemented by the host. QEL_E_NOT_FOUND from a read means "no value
 * here" (the tree then asks the defaults). GetChildSpecifiers answers a VT_ARRAY|
 * VT_VARIANT array of BSTR keys. */
#define ZOLT_IQELPREFERENCESHOOK_METHODS                                                   \
  ZOLT_METHOD(GetValue)(ZOLT_THIS_ const char16_t* key, VARIANT* out) ZOLT_PURE;           \
  ZOLT_METHOD(GetDefaultValue)(ZOLT_THIS_ const char16_t* key, VARIANT* out) ZOLT_PURE;    \
  ZOLT_METHOD(SetValue)(ZOLT_THIS_ const char16_t* key, VARIANT value) ZOLT_PURE;          \
  ZOLT_METHOD(Reset)(ZOLT_THIS_ const char16_t* key) ZOLT_PURE;                            \
  ZOLT_METHOD(GetChildSpecifiers)(ZOLT_THIS_ const char16_t* key, VARIANT* out) ZOLT_PURE;
#define ZOLT_SELF IQelPreferencesHook
ZOLT_INTERFACE_(IQelPreferencesHook, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_IQELPREFERENCESHOOK_METHODS
};
#undef ZOLT_SELF

/* IQelPreferencesHook2: the host's secure store for the two password keys. With it
 * the passwords are handed over unchanged (preferred: the host can keep them
 * protected); without it the login password is stored as its hash under
 * "qelos.connect.host.passwordHash" and the proxy password through SetValue. */
#define ZOLT_SELF IQelPreferencesHook2
ZOLT_INTERFACE_(IQelPreferencesHook2, IQelPreferencesHook) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IQELPREFERENCESHOOK_METHODS)
  ZOLT_METHOD(GetSecureValue)(ZOLT_THIS_ const char16_t* key, VARIANT* out) ZOLT_PURE;
  ZOLT_METHOD(SetSecureValue)(ZOLT_THIS_ const char16_t* key, VARIANT value) ZOLT_PURE;
  ZOLT_METHOD(ResetSecureValue)(ZOLT_THIS_ const char16_t* key) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_QEL_PREFS_H */
