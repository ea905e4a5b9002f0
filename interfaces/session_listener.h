/* ISessionListener: what a session tells the parties registered with its IListenable
 * (interfaces/session_listenable.h), and IPixoQueryRequestor, the party that asked a
 * session for buddy-art items. C++ also gets ISessionListenerImpl, a base with empty
 * handlers for listeners that want only some events. Usable from C.
 *
 * Threads: every event comes on the session's thread. OnStateChange, OnUserInfoChange,
 * OnInstanceInfoChange, OnWarningPercentChange and OnTokenKeyRequired are posted: they
 * arrive one dispatch after the call that caused them, in the order of their causes.
 * The others come at once, inside the call that causes them.
 * Ownership: every argument is lent for the call (take a reference to keep one); the
 * session keeps its listeners raw, so a listener unregisters before it goes. A listener
 * may unregister itself or another listener from inside an event. Results are ignored. */
#ifndef INTERFACES_SESSION_LISTENER_H
#define INTERFACES_SESSION_LISTENER_H

#include "interfaces/session_listenable.h"
#include "interfaces/session_session.h"

/* Generated for this system. */
ZOLT_DEFINE_GUID(IID_ISessionListener, 0x3C9E57A1, 0x6B0D, 0x4F2E, 0x9A, 0x41, 0x5D, 0x7C, 0x20,
                 0x8E, 0x13, 0xB6)
ZOLT_DEFINE_GUID(IID_IPixoQueryRequestor, 0x71D4A0C8, 0x2E95, 0x4B63, 0x8F, 0x1A, 0xC4, 0x06,
                 0x3B, 0x9D, 0x52, 0xE7)

/* ISessionListener, in slot order:
 *  1 OnStateChange(session, state, error or null) - posted.
 *  2 OnSessionConnecting(session) - a sign-on started.
 *  3 OnSessionOnline(session) - online, unless reached by an automatic reconnect.
 *  4 OnSessionOffline(session, error or null) - the session went offline.
 *  5 OnConnectionStartup, 6 OnConnectionOnline, 7 OnConnectionShutdown,
 *  8 OnConnectionOffline(session, connection) - steps of a connection that is not
 *    migrating.
 *  9 OnUserInfoChange(session, old, new, mask) - posted: the account's own record.
 * 10 OnInstanceInfoChange(session, old, new, mask) - posted: an instance's record.
 * 11 OnWarningPercentChange(session, old, new, warner or null) - posted.
 * 12 OnPixoUpdate(session, count, records) - buddy-art news of the own account.
 * 13 OnTokenKeyRequired(session, prompt or null, flags) - posted; answer with
 *    ISession::SetTokenKey. */
#define ZOLT_SELF ISessionListener
ZOLT_INTERFACE_(ISessionListener, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnStateChange)(ZOLT_THIS_ ISession* session, ConnectionState state, IError* error)
      ZOLT_PURE;
  ZOLT_METHOD(OnSessionConnecting)(ZOLT_THIS_ ISession* session) ZOLT_PURE;
  ZOLT_METHOD(OnSessionOnline)(ZOLT_THIS_ ISession* session) ZOLT_PURE;
  ZOLT_METHOD(OnSessionOffline)(ZOLT_THIS_ ISession* session, IError* error) ZOLT_PURE;
  ZOLT_METHOD(OnConnectionStartup)(ZOLT_THIS_ ISession* session, IConnection* connection)
      ZOLT_PURE;
  ZOLT_METHOD(OnConnectionOnline)(ZOLT_THIS_ ISession* session, IConnection* connection)
      ZOLT_PURE;
  ZOLT_METHOD(OnConnectionShutdown)(ZOLT_THIS_ ISession* session, IConnection* connection)
      ZOLT_PURE;
  ZOLT_METHOD(OnConnectionOffline)(ZOLT_THIS_ ISession* session, IConnection* connection)
      ZOLT_PURE;
  ZOLT_METHOD(OnUserInfoChange)(ZOLT_THIS_ ISession* session, IUser* oldInfo, IUser* newInfo,
                                const UserChangeMask* mask) ZOLT_PURE;
  ZOLT_METHOD(OnInstanceInfoChange)(ZOLT_THIS_ ISession* session, IUser* oldInfo,
                                    IUser* newInfo, const UserChangeMask* mask) ZOLT_PURE;
  ZOLT_METHOD(OnWarningPercentChange)(ZOLT_THIS_ ISession* session, int32_t oldPercent,
                                      int32_t newPercent, IUser* warner) ZOLT_PURE;
  ZOLT_METHOD(OnPixoUpdate)(ZOLT_THIS_ ISession* session, int32_t count,
                            const SPixoUpdate* records) ZOLT_PURE;
  ZOLT_METHOD(OnTokenKeyRequired)(ZOLT_THIS_ ISession* session, const char16_t* prompt,
                                  uint32_t flags) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IPixoQueryRequestor: the answer to ISession::QueryPixoItems, once; the session passes
 * a null context.
 * - OnQueryComplete(context, count, records): the server's answer, records lent.
 * - OnQueryError(context, error or null): the query failed. */
#define ZOLT_SELF IPixoQueryRequestor
ZOLT_INTERFACE_(IPixoQueryRequestor, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnQueryComplete)(ZOLT_THIS_ IUnknown* context, int32_t count,
                               const SPixoUpdate* records) ZOLT_PURE;
  ZOLT_METHOD(OnQueryError)(ZOLT_THIS_ IUnknown* context, IError* error) ZOLT_PURE;
};
#undef ZOLT_SELF

#ifdef __cplusplus
/* Empty handlers (0) for all thirteen events; a listener overrides what it needs. */
struct ISessionListenerImpl : public ISessionListener {
  HRESULT OnStateChange(ISession*, ConnectionState, IError*) override { return S_OK; }
  HRESULT OnSessionConnecting(ISession*) override { return S_OK; }
  HRESULT OnSessionOnline(ISession*) override { return S_OK; }
  HRESULT OnSessionOffline(ISession*, IError*) override { return S_OK; }
  HRESULT OnConnectionStartup(ISession*, IConnection*) override { return S_OK; }
  HRESULT OnConnectionOnline(ISession*, IConnection*) override { return S_OK; }
  HRESULT OnConnectionShutdown(ISession*, IConnection*) override { return S_OK; }
  HRESULT OnConnectionOffline(ISession*, IConnection*) override { return S_OK; }
  HRESULT OnUserInfoChange(ISession*, IUser*, IUser*, const UserChangeMask*) override {
    return S_OK;
  }
  HRESULT OnInstanceInfoChange(ISession*, IUser*, IUser*, const UserChangeMask*) override {
    return S_OK;
  }
  HRESULT OnWarningPercentChange(ISession*, int32_t, int32_t, IUser*) override { return S_OK; }
  HRESULT OnPixoUpdate(ISession*, int32_t, const SPixoUpdate*) override { return S_OK; }
  HRESULT OnTokenKeyRequired(ISession*, const char16_t*, uint32_t) override { return S_OK; }
};
#endif

#endif /* INTERFACES_SESSION_LISTENER_H */
