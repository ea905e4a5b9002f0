// TQelPrefHandler: base of the short-lived objects that know where the values of one
// family of preference keys live. The preference tree makes one per operation from
// the row of the preference map that matches the key, uses it and releases it.
// A handler borrows its session and keeps no state between calls.
//
// E_NOINTERFACE from GetValue, SetValue, Reset, Preprocess and Postprocess means
// "not my key or operation": the tree then asks the host's preference hook.
//
// Threads: the session's thread only.
#ifndef CLIENT_SESSION_QEL_PREF_HANDLER_H
#define CLIENT_SESSION_QEL_PREF_HANDLER_H

#include "client/session/qel_object.h"
#include "interfaces/variant.h"
#include "runtime/array2.h"
#include "runtime/bstr.h"

namespace QELOS {

class TQelSession;
class TQelUser;
}  // namespace QELOS
struct IStringList;
namespace QELOS {

// The operation Preprocess/Postprocess run for.
enum QelPrefOp : int32_t { QelPrefOp_Get = 0, QelPrefOp_Set = 1, QelPrefOp_Reset = 2 };

// The strings a map row's wildcards captured, in order.
typedef QUIB::TArray2<QUIB::TBstr> TQelPrefTokens;

class TQelPrefHandler : public IUnknown, public TQelRefCounted {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }

  // Keeps the session (borrowed), both parameters and a copy of tokens (may be null).
  HRESULT Init(TQelSession* session, int32_t param1, int32_t param2, const TQelPrefTokens* tokens);

  virtual HRESULT GetValue(const char16_t* key, VARIANT* out);
  // Reads the value through the tree, takes the next transaction id into *id and posts
  // event 301 with the value; the read's result (no event when it fails).
  virtual HRESULT RequestValue(const char16_t* key, int32_t* id);
  virtual HRESULT SetValue(const char16_t* key, const VARIANT& value);
  virtual HRESULT Reset(const char16_t* key);
  // Appends this handler's own children of key to array (created when null).
  virtual HRESULT GetChildSpecifiers(const char16_t* key, SAFEARRAY*& array);
  // Changes of the stored buddy list (an IStowbinChanges): 1, nothing to do.
  virtual HRESULT HandleStowbinChanges(IUnknown* changes);
  virtual HRESULT Preprocess(const char16_t* key, QelPrefOp op, const VARIANT& in, VARIANT* out);
  virtual HRESULT Postprocess(const char16_t* key, QelPrefOp op, const VARIANT& in, VARIANT* out);
  virtual HRESULT AddIndexedString(const char16_t* key, const char16_t* text);
  virtual HRESULT ResetIndexedString(const char16_t* key, const char16_t* text);
  // 0 while the session is online (500); QEL_E_NOT_ONLINE otherwise; E_UNEXPECTED without one.
  virtual HRESULT Ready();

  // Shared helpers of the kinds.
  // QEL_E_SESSION_RESTRICTED when the account flags (session property 22) share a bit with mask.
  HRESULT TestSessionFlag(uint32_t mask);
  HRESULT FirePreferenceChange(const char16_t* key, HRESULT result);
  // The registered user named by the first token ("%2E"/"%2e" decoded to ".", then
  // "%25" to "%"), with a reference (the caller's): QEL_E_NOT_FOUND without a token or
  // user, E_UNEXPECTED without a session.
  HRESULT GetUser(TQelUser** out);
  // OnUserChange (209) with the user of name as both users, when one is registered; 0.
  HRESULT FireUserChangeForUserName(const char16_t* name, int32_t property, HRESULT result);
  // The same for every name of list (may be null), in order.
  HRESULT FireUserChangeForList(IStringList* list, int32_t property);
  // OnChangeBatchBegin (210) / OnChangeBatchEnd (211) with the session, at once.
  HRESULT FireChangeBatch(bool begin);
  // 0 when an element of array, as a string, equals text ignoring case; 1 when none.
  static HRESULT FindInArray(const char16_t* text, SAFEARRAY* array);
  // Appends text as a BSTR VARIANT unless present (then 1); creates the array.
  static HRESULT AddToArray(const char16_t* text, SAFEARRAY*& array);
  // Removes prefix (and a following "." when dotted) from text, ignoring case.
  static bool TrimLeft(QUIB::TBstr& text, const char16_t* prefix, bool dotted);
  // A stored-list setter's 0 -> QEL_S_NEEDS_COMMIT, 1 -> QEL_S_UNCHANGED.
  static HRESULT ZoltToQelPutValueResult(HRESULT result);

 protected:
  TQelPrefHandler() = default;
  TQelSession* Session() const { return m_session; }
  int32_t Param1() const { return m_param1; }
  int32_t Param2() const { return m_param2; }
  const TQelPrefTokens& Tokens() const { return m_tokens; }

 private:
  TQelSession* m_session = nullptr;
  int32_t m_param1 = 0;
  int32_t m_param2 = 0;
  TQelPrefTokens m_tokens;
};

// The factory signature of a map row's kind.
typedef HRESULT (*QelPrefHandlerCreateFunc)(TQelSession* session, int32_t param1, int32_t param2,
                                           const TQelPrefTokens* tokens, TQelPrefHandler** out);

// Makes a T: E_POINTER for a null out, E_FAIL when it cannot be made.
template <class T>
HRESULT QelPrefHandlerCreate(TQelSession* session, int32_t param1, int32_t param2,
                             const TQelPrefTokens* tokens, TQelPrefHandler** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  T* handler = new T();
  if (!handler) return E_FAIL;
  if (FAILED(handler->Init(session, param1, param2, tokens))) {
    handler->Release();
    return E_FAIL;
  }
  *out = handler;
  return S_OK;
}

// "qelos.prefs.onlineSpecifiers": the server-backed keys of the map; always ready.
class TQelPrefHandlerPrefs : public TQelPrefHandler {
 public:
  HRESULT GetValue(const char16_t* key, VARIANT* out) override;
  HRESULT Ready() override { return S_OK; }
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_PREF_HANDLER_H
