// TQelSessionHandle: the narrow view the peer half of the client (the secondary
// sessions, their managers and TQelSecondarySessions itself) has of its session: its
// events, preferences, users, away state, security and the message service, and the
// secondary-session component. Code that holds a handle needs no qel_session.h.
//
// Life: a member of the session, made with it; TQelSessionSubscriber::Handle gives null
// once the session has gone. Every operation forwards to the session and keeps its
// results and ownership (references are the caller's where the session's are).
// Threads: the session's thread only.
#ifndef CLIENT_SESSION_QEL_SESSION_HANDLE_H
#define CLIENT_SESSION_QEL_SESSION_HANDLE_H

#include "client/session/qel_events_proxy.h"
#include "interfaces/messaging_tolv.h"
#include "interfaces/qel_conversation.h"
#include "interfaces/qel_session.h"
#include "interfaces/session_user.h"
#include "runtime/bstr.h"

namespace QELOS {

class TQelDeviceManager;
class TQelEventsProxy;
class TQelIdleMonitor;
class TQelIm;
class TQelImSession;
class TQelSecondarySessions;
class TQelSecurityManager;
class TQelSession;
class TQelUser;

class TQelSessionHandle {
 public:
  explicit TQelSessionHandle(TQelSession* session) : m_session(session) {}
  TQelSessionHandle(const TQelSessionHandle&) = delete;
  TQelSessionHandle& operator=(const TQelSessionHandle&) = delete;

  // The session itself, raw, for handing on to components that take it.
  TQelSession* Session() const { return m_session; }
  // The secondary sessions: managers, agents, proposals, permissions, registry.
  TQelSecondarySessions& Secondary() const;
  // The session's count (objects counted with the session forward here).
  uint32_t AddRef() const;
  uint32_t Release() const;

  // Events and dispatch: the connection point every host event leaves through, and the
  // session as the host sees it (borrowed).
  TQelEventsProxy& Events() const;
  IDispatch* AsDispatch() const;
  IQelSession* AsQelSession() const;
  HRESULT GetState(QelSessionState* out) const;

  // Preferences: a value read through the tree; the session's language code.
  HRESULT GetPref(const char16_t* key, VARIANT* out) const;
  QUIB::TBstr Language() const;
  // A preference as a number or a text (the conversion's failure, or the read's).
  HRESULT ReadInt(const char16_t* key, int32_t& out) const;
  HRESULT ReadText(const char16_t* key, QUIB::TBstr& out) const;

  // Users (TQelSession::GetUser, CreateUser, IsUserIgnored, IsUserTrustedAsBuddy,
  // CreateGroup).
  HRESULT GetUser(const char16_t* name, TQelUser** out) const;
  HRESULT CreateUser(const char16_t* name, bool watch, TQelUser** out) const;
  HRESULT CreateUser(IUser* record, bool watch, TQelUser** out) const;
  HRESULT IsUserIgnored(const char16_t* name) const;
  HRESULT IsUserTrustedAsBuddy(const char16_t* name) const;
  HRESULT CreateGroup(const char16_t* name, IQelGroup** out) const;
  // The IM conversation registered for the peer (borrowed), or null.
  TQelImSession* FindImSession(const char16_t* peer) const;

  // Away state: whether incoming sessions are refused while an away message is set;
  // a host value as an IM (TQelSession::VariantToIm).
  bool AutoRejectsWhileAway() const;
  HRESULT VariantToIm(const VARIANT& value, TQelIm** out, const char16_t* keyFormat) const;

  // Security and devices (borrowed; null once torn down); IsSecurityEnabled as the
  // session's; the device manager with a reference.
  TQelSecurityManager* SecurityManager() const;
  TQelIdleMonitor* IdleMonitor() const;
  HRESULT IsSecurityEnabled(bool needOwnCerts) const;
  HRESULT GetDeviceManager(TQelDeviceManager** out) const;

  // The core message service manager with a reference; E_UNEXPECTED without one.
  HRESULT GetTolvManager(ITolvManager** out) const;

 private:
  TQelSession* m_session;
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_SESSION_HANDLE_H
