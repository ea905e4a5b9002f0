// The preference map (148 key patterns, each naming the handler kind that serves the
// keys it matches) and the built-in defaults (72 keys with default texts, computed
// folder defaults, plug-in keys). The preference tree chooses handlers, lists
// children and answers the server-backed keys from the map.
//
// Patterns: '?' matches one character, '*' inside a pattern one dotted level and at
// its end all the rest (dots included); each '*' captures its text, lower-cased, as a
// token. Matching ignores case; the first matching row wins.
//
// Threads: any (the tables are constant); handlers belong to the session's thread.
#ifndef CLIENT_SESSION_QEL_PREF_MAP_H
#define CLIENT_SESSION_QEL_PREF_MAP_H

#include "client/session/qel_pref_handler.h"

struct IQelSession;

namespace QELOS {

// Handler kinds of the map rows.
enum EQelPrefKind : int32_t {
  kPrefKindNone,
  kPrefKindAdmin,
  kPrefKindAway,
  kPrefKindIdle,
  kPrefKindPrefs,
  kPrefKindProfile,
  kPrefKindSession,
  kPrefKindUser,
  kPrefKindStowerItem,
  kPrefKindStowbinPref,
  kPrefKindStowbinCavPref,
  kPrefKindStowbinMisc,
  kPrefKindStowbinPermitDeny,
  kPrefKindStowbinLocation,
  kPrefKindStowbinPixo,
  kPrefKindStowbinPixoPd,
};

// The factory of a kind; null for rows without handler and for kinds not built yet
// (their keys go to the host hook and the defaults).
QelPrefHandlerCreateFunc QelPrefKindFactory(EQelPrefKind kind);

// Sets 148; 0.
HRESULT QelGetPrefMapCount(int32_t& count);
// A row's fields; *specifier (when asked for) a new string. E_INVALIDARG out of range.
HRESULT QelGetPrefMapInfo(int32_t index, QelPrefHandlerCreateFunc& factory, int32_t& param1,
                          int32_t& param2, BSTR* specifier);
// The row's kind (kPrefKindNone out of range).
EQelPrefKind QelGetPrefMapKind(int32_t index);
// 0 when key matches specifier (tokens then hold the captures); 1 otherwise.
HRESULT QelPrefCompareSpecifiersAndExtractTokens(const char16_t* key, const char16_t* specifier,
                                                 TQelPrefTokens& tokens);
// The handler of the first matching row that has a factory; E_NOINTERFACE for none.
HRESULT QelGetPrefAccessorHandler(TQelSession* session, const char16_t* key, TQelPrefHandler** out);
// Appends the map's children of key, and those its matching handlers list, skipping
// names already present (array created when null).
HRESULT QelGetPrefChildSpecifiers(TQelSession* session, const char16_t* key, SAFEARRAY*& array);
// Appends the server-backed specifiers (rows of stored or server kinds without '*').
HRESULT QelGetPrefOnlineSpecifiers(SAFEARRAY*& array);
// The built-in default of key as a BSTR: QEL_E_NOT_FOUND for an unknown key, E_FAIL
// for an unknown folder key. session may be null (no plug-in defaults then).
HRESULT QelGetDefaultPref(IQelSession* session, const char16_t* key, VARIANT* out);

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_PREF_MAP_H
