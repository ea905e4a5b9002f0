/*
 * Reads, writes and resets preferences by dotted key, passing each request along a chain: the
 * map's handler for the key, then the host's hook, then, for reads, the defaults. E_NOINTERFACE
 * from a handler means "not mine" and passes the request on to the hook; QEL_E_NOT_FOUND on a read
 * leads to the defaults. Writes and resets that change something end in FirePreferenceChange,
 * which commits the session if asked and then tells listeners and event sinks. The operations
 * depend on the session being alive, since both hook and handlers are reached through it. Password
 * keys take a separate path to the hook and read back masked.
 */
#include "client/session/qel_preferences.h"

#include "client/session/qel_error_map.h"
#include "client/session/qel_event_args.h"
#include "client/session/qel_helpers.h"
#include "client/session/qel_pref_map.h"
#include "client/session/qel_session.h"
#include "interfaces/dwem_api.h"
#include "runtime/alloc_string.h"

namespace QELOS {
namespace {

constexpr char16_t kHostPassword[] = u"qelos.connect.host.password";
constexpr char16_t kProxyPassword[] = u"qelos.connect.proxy.password";
constexpr char16_t kPasswordHash[] = u"qelos.connect.host.passwordHash";
constexpr char16_t kPasswordMask[] = u"xxxxxxxx";
constexpr char16_t kRoot[] = u"qelos.";

bool IsPasswordKey(const char16_t* key) {
  return QuibCompareNoCase(key, kHostPassword) == 0 || QuibCompareNoCase(key, kProxyPassword) == 0;
}

bool IsHostPassword(const char16_t* key) { return QuibCompareNoCase(key, kHostPassword) == 0; }

// Keys outside "qelos." get no handler, so PrepareHandler leaves them to the hook and the
// defaults.
bool InTree(const char16_t* key) {
  QUIB::TBstr text(key);
  return TQelPrefHandler::TrimLeft(text, kRoot, false);
}

// Moves source into destination (which is cleared first).
void MoveVariant(VARIANT* destination, VARIANT* source) {
  // Ownership of any string or array moves with the bitwise copy. Source is re-initialised rather
  // than cleared, so a later DwemVarClear on it can't free what destination now holds. The two
  // must be different variants.
  DwemVarClear(destination);
  *destination = *source;
  DwemVarInit(source);
}

// The hook's IQelPreferencesHook2 into secure (empty when it has none).
void SecureHook(IQelPreferencesHook* hook, TQelPtr<IQelPreferencesHook2>& secure) {
  if (FAILED(hook->QueryInterface(IID_IQelPreferencesHook2, secure.OutVoid()))) secure.Reset();
}

// Prefers the hook's IQelPreferencesHook2. Without it, the host password is stored as a hash under
// kPasswordHash instead of under its own key; ResetSecure has to make the same choice of key.
HRESULT SetSecureValue(IQelPreferencesHook* hook, const char16_t* key, const VARIANT& value) {
  if (!hook) return E_POINTER;
  TQelPtr<IQelPreferencesHook2> secure;
  SecureHook(hook, secure);
  if (secure) return secure->SetSecureValue(key, value);
  if (!IsHostPassword(key)) return hook->SetValue(key, value);
  VARIANT text;
  DwemVarInit(&text);
  HRESULT hr = DwemVarChangeType(&text, &value, VT_BSTR);
  VARIANT hash;
  DwemVarInit(&hash);
  // A null BSTR counts as the empty string, so it is hashed like empty text.
  if (SUCCEEDED(hr)) hr = HashPassword(text.bstrVal ? text.bstrVal : u"", &hash.bstrVal);
  DwemVarClear(&text);
  if (FAILED(hr)) return hr;
  // The type is set only once the hash exists; from here on DwemVarClear frees the string.
  hash.vt = VT_BSTR;
  hr = hook->SetValue(kPasswordHash, hash);
  DwemVarClear(&hash);
  return hr;
}

HRESULT ResetSecure(IQelPreferencesHook* hook, const char16_t* key) {
  if (!hook) return E_POINTER;
  TQelPtr<IQelPreferencesHook2> secure;
  SecureHook(hook, secure);
  if (secure) return secure->ResetSecureValue(key);
  // Addresses the key that SetSecureValue writes for a hook without IQelPreferencesHook2:
  // resetting the host password means resetting its hash.
  return hook->Reset(IsHostPassword(key) ? kPasswordHash : key);
}

// A handler's Pre/Postprocess failure that ends the operation (E_NOINTERFACE does not).
bool Stops(HRESULT hr) { return FAILED(hr) && hr != E_NOINTERFACE; }

}  // namespace

HRESULT TQelPreferences::Create(TQelSession* session, TQelPreferences** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TQelPreferences* tree = new TQelPreferences();
  if (!tree) return E_OUTOFMEMORY;
  HRESULT hr = tree->Init(session);
  if (FAILED(hr)) {
    // A tree whose Init fails is given up here, and *out stays null.
    tree->Release();
    return hr;
  }
  *out = tree;
  return S_OK;
}

HRESULT TQelPreferences::Init(TQelSession* session) { return TQelSessionSubscriber::Init(session); }

HRESULT TQelPreferences::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IQelPreferences)
    return E_NOINTERFACE;
  // All three accepted ids yield the same IQelPreferences pointer, so a caller comparing IUnknown
  // pointers sees one identity.
  AddRef();
  *out = static_cast<IQelPreferences*>(this);
  return S_OK;
}

HRESULT TQelPreferences::GetHook(IQelPreferencesHook** out) {
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  return session->GetPrefsHook(out);
}

// S_FALSE with an empty out means that no handler serves the key, which is no error: callers go on
// to the hook. A failure means that a handler lookup or its Ready went wrong and ends the
// operation. Only a handler whose Ready succeeded is handed out.
HRESULT TQelPreferences::PrepareHandler(const char16_t* key, TQelPtr<TQelPrefHandler>& out) {
  out.Reset();
  if (!InTree(key)) return S_FALSE;
  HRESULT hr = QelGetPrefAccessorHandler(GetSession(), key, out.Out());
  if (hr == E_NOINTERFACE) return S_FALSE;
  if (FAILED(hr)) return hr;
  hr = out->Ready();
  if (FAILED(hr)) out.Reset();
  return hr;
}

HRESULT TQelPreferences::GetValue(const char16_t* key, VARIANT* out) {
  if (!GetSession()) return E_UNEXPECTED;
  if (!key || !out) return E_POINTER;
  // Clearing frees what out held, so callers must pass an initialised variant.
  DwemVarClear(out);
  TQelPtr<TQelPrefHandler> handler;
  HRESULT hr = PrepareHandler(key, handler);
  if (FAILED(hr)) return hr;
  hr = handler ? handler->GetValue(key, out) : E_NOINTERFACE;
  // Only E_NOINTERFACE leads to the hook. A handler that answers QEL_E_NOT_FOUND skips the hook
  // and goes straight to the defaults below; any other result is final.
  if (hr == E_NOINTERFACE) hr = GetHookValue(key, handler.Get(), out);
  if (hr != QEL_E_NOT_FOUND) return hr;
  return GetDefaultValue(key, out);
}

// The hook's value (masked for the password keys), post-processed by the handler.
// QEL_E_NOT_FOUND without a hook or value: the defaults answer then.
HRESULT TQelPreferences::GetHookValue(const char16_t* key, TQelPrefHandler* handler, VARIANT* out) {
  TQelPtr<IQelPreferencesHook> hook;
  if (FAILED(GetHook(hook.Out()))) return QEL_E_NOT_FOUND;
  VARIANT value;
  DwemVarInit(&value);
  HRESULT hr = S_OK;
  if (IsPasswordKey(key)) {
    // The real value is fetched only to learn whether there is one, and is dropped at once. A
    // stored password of any length reads as the same eight characters, while a failed fetch keeps
    // its error code.
    hr = GetSecureValue(key, &value);
    DwemVarClear(&value);
    if (SUCCEEDED(hr)) {
      value.bstrVal = QuibAllocString(kPasswordMask);
      value.vt = value.bstrVal ? VT_BSTR : VT_ERROR;
      if (!value.bstrVal) value.scode = E_OUTOFMEMORY;
    }
  } else {
    hr = hook->GetValue(key, &value);
  }
  if (SUCCEEDED(hr) && handler) {
    hr = handler->Postprocess(key, QelPrefOp_Get, value, out);
    // The handler has no conversion for this key, so the hook's value goes out as it is.
    if (hr == E_NOINTERFACE) {
      MoveVariant(out, &value);
      hr = S_OK;
    }
  } else if (SUCCEEDED(hr)) {
    MoveVariant(out, &value);
  }
  DwemVarClear(&value);
  return hr;
}

HRESULT TQelPreferences::RequestValue(const char16_t* key, int32_t* transactionId) {
  if (!key || !transactionId) return E_POINTER;
  TQelPtr<TQelPrefHandler> handler;
  // Only handlers can answer asynchronously; a key without one, or whose handler isn't ready, is
  // reported as not found, and neither hook nor defaults are tried.
  if (PrepareHandler(key, handler) != S_OK || !handler) return QEL_E_NOT_FOUND;
  return handler->RequestValue(key, transactionId);
}

HRESULT TQelPreferences::GetDefaultValue(const char16_t* key, VARIANT* out) {
  if (!key || !out) return E_POINTER;
  TQelSession* session = GetSession();
  // The built-in default goes into out first and its result is kept. A default from the hook then
  // replaces both, so the hook can override a built-in default or supply one for a key the table
  // doesn't know.
  HRESULT builtIn = QelGetDefaultPref(session ? static_cast<IQelSession*>(session) : nullptr, key, out);
  TQelPtr<IQelPreferencesHook> hook;
  if (FAILED(GetHook(hook.Out()))) return builtIn;
  VARIANT value;
  DwemVarInit(&value);
  if (FAILED(hook->GetDefaultValue(key, &value))) {
    DwemVarClear(&value);
    return builtIn;
  }
  MoveVariant(out, &value);
  return S_OK;
}

// QEL_S_UNCHANGED when the current value, in the new value's type, equals it.
HRESULT TQelPreferences::IsUnchanged(const char16_t* key, const VARIANT& value) {
  // GetValue also answers from the defaults, so setting a key to its default while nothing is
  // stored counts as unchanged, and SetValue then writes nothing. A failed read or conversion
  // counts as changed. Example: a current text "5" against a new VT_I4 5 is converted to the
  // number 5 first and compares equal.
  VARIANT current;
  DwemVarInit(&current);
  bool same = SUCCEEDED(GetValue(key, &current)) &&
              SUCCEEDED(DwemVarChangeType(&current, &current, value.vt)) &&
              QelVarCompare(current, value) == 0;
  DwemVarClear(&current);
  return same ? QEL_S_UNCHANGED : S_OK;
}

HRESULT TQelPreferences::SetValue(const char16_t* key, VARIANT value) {
  if (!GetSession()) return E_UNEXPECTED;
  if (!key) return E_POINTER;
  // The password keys read back masked: comparing with the mask would lose a new
  // password that happens to equal it.
  if (!IsPasswordKey(key) && IsUnchanged(key, value) == QEL_S_UNCHANGED) return QEL_S_UNCHANGED;
  TQelPtr<TQelPrefHandler> handler;
  HRESULT hr = PrepareHandler(key, handler);
  if (FAILED(hr)) return hr;
  hr = handler ? handler->SetValue(key, value) : E_NOINTERFACE;
  if (hr == E_NOINTERFACE) hr = SetHookValue(key, handler.Get(), value);
  // QEL_S_UNCHANGED from handler or hook is a success without a change, so nobody is notified.
  // Other success codes go along because FirePreferenceChange acts on them.
  if (SUCCEEDED(hr) && hr != QEL_S_UNCHANGED) return FirePreferenceChange(key, hr);
  return hr;
}

HRESULT TQelPreferences::SetHookValue(const char16_t* key, TQelPrefHandler* handler,
                                      const VARIANT& value) {
  TQelPtr<IQelPreferencesHook> hook;
  HRESULT hr = GetHook(hook.Out());
  if (FAILED(hr)) return hr;
  VARIANT stored;
  DwemVarInit(&stored);
  if (handler) {
    // Preprocess may replace the value to be stored. E_NOINTERFACE means it has nothing to add,
    // and the caller's value is used; other failures stop before the hook is touched.
    hr = handler->Preprocess(key, QelPrefOp_Set, value, &stored);
    if (Stops(hr)) {
      DwemVarClear(&stored);
      return hr;
    }
  }
  // This is a reference, not a copy, so stored may be cleared only after the hook has taken the
  // value.
  const VARIANT& given = handler && SUCCEEDED(hr) ? stored : value;
  hr = IsPasswordKey(key) ? SetSecureValue(hook.Get(), key, given) : hook->SetValue(key, given);
  DwemVarClear(&stored);
  if (SUCCEEDED(hr) && handler) {
    VARIANT empty;
    DwemVarInit(&empty);
    // Runs only after the hook accepted the value. Its success code is dropped: SetValue sees the
    // hook's own result.
    HRESULT post = handler->Postprocess(key, QelPrefOp_Set, empty, nullptr);
    if (Stops(post)) return post;
  }
  return hr;
}

// Follows the same route as SetValue, handler first and hook on E_NOINTERFACE, but without an
// unchanged check beforehand.
HRESULT TQelPreferences::InternalReset(const char16_t* key) {
  TQelPtr<TQelPrefHandler> handler;
  HRESULT hr = PrepareHandler(key, handler);
  if (FAILED(hr)) return hr;
  hr = handler ? handler->Reset(key) : E_NOINTERFACE;
  if (hr == E_NOINTERFACE) hr = ResetHookValue(key, handler.Get());
  if (SUCCEEDED(hr) && hr != QEL_S_UNCHANGED) return FirePreferenceChange(key, hr);
  return hr;
}

HRESULT TQelPreferences::ResetHookValue(const char16_t* key, TQelPrefHandler* handler) {
  TQelPtr<IQelPreferencesHook> hook;
  HRESULT hr = GetHook(hook.Out());
  if (FAILED(hr)) return hr;
  VARIANT empty;
  DwemVarInit(&empty);
  // Preprocess acts here only as a veto, since a reset has no value to convert; hr is overwritten
  // by the hook's result next.
  if (handler && Stops(hr = handler->Preprocess(key, QelPrefOp_Reset, empty, nullptr))) return hr;
  hr = IsPasswordKey(key) ? ResetSecure(hook.Get(), key) : hook->Reset(key);
  if (SUCCEEDED(hr) && handler) {
    HRESULT post = handler->Postprocess(key, QelPrefOp_Reset, empty, nullptr);
    if (Stops(post)) return post;
  }
  return hr;
}

HRESULT TQelPreferences::Reset(const char16_t* key) {
  if (!key) return E_POINTER;
  QUIB::TBstr name(key);
  // A trailing dot asks for the whole subtree: "qelos.a." resets "qelos.a" and everything below
  // it, "qelos.a" that key alone. One dot is cut off, as the handlers and the map are asked for
  // the key without it.
  const bool subtree = name.GetLength() > 0 && name.GetAt(name.GetLength() - 1) == u'.';
  if (subtree) name = name.Left(name.GetLength() - 1);
  return ResetTree(name.GetString(), subtree);
}

// Resets the key itself, then its children depth first. QEL_E_REQUEST_DENIED on the key doesn't
// end the walk, so a key that may not be reset can't shield its children. Other failures stop it,
// and resets already done stay done. For a subtree, S_OK means at least one key was reset and
// QEL_S_UNCHANGED that none was.
HRESULT TQelPreferences::ResetTree(const char16_t* key, bool subtree) {
  HRESULT hr = InternalReset(key);
  if (FAILED(hr) && hr != QEL_E_REQUEST_DENIED) return hr;
  if (!subtree) return SUCCEEDED(hr) ? S_OK : QEL_S_UNCHANGED;
  bool anyReset = hr == S_OK;
  VARIANT children;
  DwemVarInit(&children);
  hr = GetChildSpecifiers(key, &children);
  if (FAILED(hr)) return hr;
  if (children.vt != (VT_ARRAY | VT_VARIANT)) {
    DwemVarClear(&children);
    return E_UNEXPECTED;
  }
  int32_t lower = 0;
  // With these start values the loop has no rounds if a bound can't be read. An empty array gives
  // the same pair, 0 and -1.
  int32_t upper = -1;
  hr = DwemSafeArrayGetLBound(children.parray, 1, &lower);
  if (SUCCEEDED(hr)) hr = DwemSafeArrayGetUBound(children.parray, 1, &upper);
  for (int32_t i = lower; SUCCEEDED(hr) && i <= upper; ++i) {
    VARIANT child;
    DwemVarInit(&child);
    hr = DwemSafeArrayGetElement(children.parray, &i, &child);
    if (SUCCEEDED(hr)) hr = DwemVarChangeType(&child, &child, VT_BSTR);
    if (SUCCEEDED(hr)) {
      // Children are always reset as subtrees, whatever their own depth. QEL_S_UNCHANGED from one
      // is a success and lets the loop continue.
      hr = ResetTree(child.bstrVal ? child.bstrVal : u"", true);
      if (hr == S_OK) anyReset = true;
      if (hr == QEL_E_REQUEST_DENIED) hr = S_OK;
    }
    DwemVarClear(&child);
  }
  DwemVarClear(&children);
  if (FAILED(hr)) return hr;
  return anyReset ? S_OK : QEL_S_UNCHANGED;
}

HRESULT TQelPreferences::GetChildSpecifiers(const char16_t* key, VARIANT* out) {
  if (!key || !out) return E_POINTER;
  SAFEARRAY* array = nullptr;
  TQelPtr<IQelPreferencesHook> hook;
  if (SUCCEEDED(GetHook(hook.Out()))) {
    VARIANT given;
    DwemVarInit(&given);
    if (SUCCEEDED(hook->GetChildSpecifiers(key, &given))) {
      if (given.vt != (VT_ARRAY | VT_VARIANT)) {
        DwemVarClear(&given);
        return E_UNEXPECTED;
      }
      // The array now belongs to this method, so given must not be cleared; the map's children are
      // appended to it below.
      array = given.parray;
    } else {
      DwemVarClear(&given);
    }
  }
  HRESULT hr = QelGetPrefChildSpecifiers(GetSession(), key, array);
  // Callers always get an array, even for a key without children. Zero elements from lower bound 0
  // give upper bound -1, so ResetTree's loop runs no rounds.
  if (SUCCEEDED(hr) && !array) {
    SAFEARRAYBOUND bound = {0, 0};
    array = DwemSafeArrayCreate(VT_VARIANT, 1, &bound);
    if (!array) hr = E_OUTOFMEMORY;
  }
  if (FAILED(hr)) {
    if (array) DwemSafeArrayDestroy(array);
    return hr;
  }
  // Out is touched only after everything succeeded; on failure the caller's variant keeps its old
  // content.
  DwemVarClear(out);
  out->vt = VT_ARRAY | VT_VARIANT;
  out->parray = array;
  return S_OK;
}

// Returns the value unmasked and straight from the hook, without handlers, post-processing or
// defaults. GetValue is the masked way to read the password keys.
HRESULT TQelPreferences::GetSecureValue(const char16_t* key, VARIANT* out) {
  if (!GetSession()) return E_UNEXPECTED;
  if (!key || !out) return E_POINTER;
  TQelPtr<IQelPreferencesHook> hook;
  HRESULT hr = GetHook(hook.Out());
  if (FAILED(hr)) return hr;
  TQelPtr<IQelPreferencesHook2> secure;
  SecureHook(hook.Get(), secure);
  return secure ? secure->GetSecureValue(key, out) : hook->GetValue(key, out);
}

HRESULT TQelPreferences::AddIndexedString(const char16_t* key, const char16_t* text) {
  if (!key) return E_POINTER;
  TQelPtr<TQelPrefHandler> handler;
  // Indexed strings exist only in handlers: without a ready one the call fails, and the hook isn't
  // tried.
  if (PrepareHandler(key, handler) != S_OK || !handler) return E_NOINTERFACE;
  return handler->AddIndexedString(key, text);
}

HRESULT TQelPreferences::ResetIndexedString(const char16_t* key, const char16_t* text) {
  if (!key) return E_POINTER;
  TQelPtr<TQelPrefHandler> handler;
  if (PrepareHandler(key, handler) != S_OK || !handler) return E_NOINTERFACE;
  return handler->ResetIndexedString(key, text);
}

HRESULT TQelPreferences::HandleStowbinChanges(IUnknown* changes) {
  // The handler kinds that follow the stored buddy list, in the order they hear of it.
  static constexpr EQelPrefKind kStowbinKinds[] = {
      kPrefKindAdmin,          kPrefKindAway,           kPrefKindStowbinPixo,
      kPrefKindStowbinPixoPd,  kPrefKindStowbinCavPref, kPrefKindStowbinLocation,
      kPrefKindStowbinMisc,    kPrefKindStowbinPermitDeny, kPrefKindStowbinPref,
      kPrefKindStowerItem,     kPrefKindIdle,           kPrefKindPrefs,
      kPrefKindProfile,        kPrefKindSession,        kPrefKindUser};
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  for (EQelPrefKind kind : kStowbinKinds) {
    QelPrefHandlerCreateFunc factory = QelPrefKindFactory(kind);
    // Kinds without a factory have no handler to tell.
    if (!factory) continue;
    TQelPtr<TQelPrefHandler> handler;
    // The handler is made for its kind, not for a map row: parameters are 0, the specifier is null
    // and Ready isn't called. A handler's HandleStowbinChanges must therefore work without any of
    // these.
    HRESULT hr = factory(session, 0, 0, nullptr, handler.Out());
    if (SUCCEEDED(hr)) hr = handler->HandleStowbinChanges(changes);
    // The first failure ends the round, so kinds later in the list don't hear of this change.
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT TQelPreferences::FirePreferenceChange(const char16_t* key, HRESULT result) {
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  if (!key) return E_POINTER;
  HRESULT reported = result;
  if (result == QEL_S_NEEDS_COMMIT) {
    // The commit comes before any notification: if it fails, listeners hear nothing and the caller
    // gets the error. After it, QEL_S_NEEDS_COMMIT is reported as plain S_OK, as is
    // QEL_S_CHANGE_ACCEPTED.
    HRESULT hr = session->Commit();
    if (FAILED(hr)) return hr;
    reported = S_OK;
  }
  if (result == QEL_S_CHANGE_ACCEPTED) reported = S_OK;
  TQelPtr<TQelPreferences> hold;
  hold.Assign(this);  // a listener may drop the last other reference
  // Walks from the end, so a listener that removes itself doesn't shift those still to be called.
  // If one removes several, the index can pass the end: with three entries, a call at 2 that
  // leaves one makes index 1 skip, and 0 is still called.
  for (int32_t i = m_listeners.GetCount(); i-- > 0;) {
    if (i >= m_listeners.GetCount()) continue;  // listeners removed on the way
    m_listeners[i]->OnPreferenceChange(session, key, reported);
  }
  // Event sinks hear after the listeners. If the arguments can't be built the event is dropped,
  // but the change stands and the result is still S_OK.
  TQelEventArgs args;
  if (args.AddBstr(key) && args.AddI4(reported))
    session->Events().FireEvent(QelEvent_OnPreferenceChange, args);
  return S_OK;
}

HRESULT TQelPreferences::AddListener(IQelPreferencesListener* listener) {
  if (!listener) return E_POINTER;
  return m_listeners.Add(listener) < 0 ? E_OUTOFMEMORY : S_OK;
}

HRESULT TQelPreferences::RemoveListener(IQelPreferencesListener* listener) {
  if (!listener) return E_POINTER;
  // Removes one entry, the last that matches, and returns at once because the indexes have
  // shifted. E_FAIL tells that the listener wasn't registered.
  for (int32_t i = m_listeners.GetCount(); i-- > 0;) {
    if (m_listeners[i] != listener) continue;
    m_listeners.RemoveAt(i);
    return S_OK;
  }
  return E_FAIL;
}

HRESULT TQelPreferencesListener::Init(TQelSession* session) {
  if (!session) return E_POINTER;
  // The listener keeps its own reference to the tree, which StopListening needs later. If the
  // session has no tree, StartListening returns E_UNEXPECTED.
  m_prefs.Assign(session->Prefs());
  return StartListening();
}

HRESULT TQelPreferencesListener::StartListening() {
  return m_prefs ? m_prefs->AddListener(this) : E_UNEXPECTED;
}

HRESULT TQelPreferencesListener::StopListening() {
  // Without a tree there is nothing to leave, so this also succeeds for a listener whose Init
  // never ran or failed early.
  return m_prefs ? m_prefs->RemoveListener(this) : S_OK;
}

TQelPreferencesListener::~TQelPreferencesListener() {
  // Must come before the Reset, as it reaches the tree through m_prefs. A listener already removed
  // only gets E_FAIL here, which is ignored.
  StopListening();
  m_prefs.Reset();
}

}  // namespace QELOS
