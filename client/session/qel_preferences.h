// TQelPreferences: a session's preference tree (IQelPreferences). For each key it
// chooses who answers: a handler from the preference map, the host's preference hook
// (IQelPreferencesHook), or the built-in defaults. It lists children, resets subtrees
// and tells its listeners (last registered first) and then the host (event 300) of
// every change.
//
// The two password keys read back masked ("xxxxxxxx"); without IQelPreferencesHook2
// the login password is stored as its hash under "qelos.connect.host.passwordHash".
// Password values are never logged.
//
// Threads: the session's thread only; listeners and sinks are called synchronously.
#ifndef CLIENT_SESSION_QEL_PREFERENCES_H
#define CLIENT_SESSION_QEL_PREFERENCES_H

#include "client/session/qel_object.h"
#include "client/session/qel_pref_handler.h"
#include "client/session/qel_session_subscriber.h"
#include "interfaces/qel_prefs.h"
#include "interfaces/qel_session.h"
#include "runtime/array2.h"

namespace QELOS {

class TQelSession;

// Told of every preference change (internal).
class IQelPreferencesListener {
 public:
  virtual HRESULT OnPreferenceChange(IQelSession* session, const char16_t* key, int32_t result) = 0;

 protected:
  ~IQelPreferencesListener() = default;
};

class TQelPreferences : public TQelNoDispatch<IQelPreferences>,
                        public TQelSessionSubscriber,
                        public TQelRefCounted {
 public:
  // A new tree bound to session, with one reference.
  static HRESULT Create(TQelSession* session, TQelPreferences** out);

  // IUnknown
  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }
  // IDispatch: E_NOTIMPL.
  // IQelPreferences
  HRESULT GetValue(const char16_t* key, VARIANT* out) override;
  HRESULT RequestValue(const char16_t* key, int32_t* transactionId) override;
  HRESULT GetDefaultValue(const char16_t* key, VARIANT* out) override;
  HRESULT SetValue(const char16_t* key, VARIANT value) override;
  HRESULT Reset(const char16_t* key) override;
  HRESULT GetChildSpecifiers(const char16_t* key, VARIANT* out) override;

  // A password key unmasked (sign-on).
  HRESULT GetSecureValue(const char16_t* key, VARIANT* out);
  // List-valued keys (privacy lists): E_NOINTERFACE without a ready handler.
  HRESULT AddIndexedString(const char16_t* key, const char16_t* text);
  HRESULT ResetIndexedString(const char16_t* key, const char16_t* text);
  // Changes of the stored buddy list, handed to each stored-list handler kind.
  HRESULT HandleStowbinChanges(IUnknown* changes);
  // Tells the listeners and the host; QEL_S_NEEDS_COMMIT commits the stored list first.
  HRESULT FirePreferenceChange(const char16_t* key, HRESULT result);
  // Listeners are borrowed: a listener must be removed before it goes.
  HRESULT AddListener(IQelPreferencesListener* listener);
  HRESULT RemoveListener(IQelPreferencesListener* listener);

 private:
  TQelPreferences() = default;
  HRESULT Init(TQelSession* session);
  // 0 with a ready handler in *out; 1 without handler; a failure of Ready.
  HRESULT PrepareHandler(const char16_t* key, TQelPtr<TQelPrefHandler>& out);
  HRESULT GetHookValue(const char16_t* key, TQelPrefHandler* handler, VARIANT* out);
  HRESULT SetHookValue(const char16_t* key, TQelPrefHandler* handler, const VARIANT& value);
  HRESULT ResetHookValue(const char16_t* key, TQelPrefHandler* handler);
  HRESULT IsUnchanged(const char16_t* key, const VARIANT& value);
  HRESULT InternalReset(const char16_t* key);
  HRESULT ResetTree(const char16_t* key, bool subtree);
  HRESULT GetHook(IQelPreferencesHook** out);

  QUIB::TArray2<IQelPreferencesListener*> m_listeners;
};

// Mix-in for client components that want change notices. Holds the session's tree.
class TQelPreferencesListener : public IQelPreferencesListener {
 public:
  // Keeps the session's tree and starts listening; E_POINTER for a null session.
  HRESULT Init(TQelSession* session);
  // E_UNEXPECTED without a tree.
  HRESULT StartListening();
  // 0 without a tree.
  HRESULT StopListening();

 protected:
  TQelPreferencesListener() = default;
  ~TQelPreferencesListener();

 private:
  TQelPtr<TQelPreferences> m_prefs;
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_PREFERENCES_H
