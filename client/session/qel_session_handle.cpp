/*
 * Passes each call straight on to the session and returns its result, adding no checks, locks or
 * references. The bodies are here because the header only declares TQelSession, while calling into
 * it needs the full class. The one piece of state is the raw session pointer, used without a null
 * test, so a handle must not be used once its session is gone.
 */
#include "client/session/qel_session_handle.h"

#include "client/session/qel_session.h"

namespace QELOS {

TQelSecondarySessions& TQelSessionHandle::Secondary() const {
  return m_session->SecondarySessions();
}
// Counts the session, not the handle. The method can be const because only the session behind the
// pointer changes.
uint32_t TQelSessionHandle::AddRef() const { return m_session->AddRef(); }
uint32_t TQelSessionHandle::Release() const { return m_session->Release(); }

TQelEventsProxy& TQelSessionHandle::Events() const { return m_session->Events(); }
IDispatch* TQelSessionHandle::AsDispatch() const { return m_session->AsDispatch(); }
// The conversion to the interface needs the class definition, so this can't move into the header.
IQelSession* TQelSessionHandle::AsQelSession() const { return m_session; }
HRESULT TQelSessionHandle::GetState(QelSessionState* out) const {
  return m_session->get_State(out);
}

HRESULT TQelSessionHandle::GetPref(const char16_t* key, VARIANT* out) const {
  return m_session->GetPref(key, out);
}
QUIB::TBstr TQelSessionHandle::Language() const { return m_session->Language(); }
HRESULT TQelSessionHandle::ReadInt(const char16_t* key, int32_t& out) const {
  return m_session->ReadInt(key, out);
}
HRESULT TQelSessionHandle::ReadText(const char16_t* key, QUIB::TBstr& out) const {
  return m_session->ReadText(key, out);
}

HRESULT TQelSessionHandle::GetUser(const char16_t* name, TQelUser** out) const {
  return m_session->GetUser(name, out);
}
HRESULT TQelSessionHandle::CreateUser(const char16_t* name, bool watch, TQelUser** out) const {
  return m_session->CreateUser(name, watch, out);
}
// This overload takes a user record instead of a name; a bare nullptr as first argument would be
// ambiguous between the two.
HRESULT TQelSessionHandle::CreateUser(IUser* record, bool watch, TQelUser** out) const {
  return m_session->CreateUser(record, watch, out);
}
HRESULT TQelSessionHandle::IsUserIgnored(const char16_t* name) const {
  return m_session->IsUserIgnored(name);
}
HRESULT TQelSessionHandle::IsUserTrustedAsBuddy(const char16_t* name) const {
  return m_session->IsUserTrustedAsBuddy(name);
}
HRESULT TQelSessionHandle::CreateGroup(const char16_t* name, IQelGroup** out) const {
  return m_session->CreateGroup(name, out);
}
TQelImSession* TQelSessionHandle::FindImSession(const char16_t* peer) const {
  // Comes from a list of raw pointers, so take a reference before calling anything that could end
  // the conversation.
  return m_session->FindImSession(peer);
}

// Worked out anew on each call from the away message and the preference, so don't keep the answer
// across events.
bool TQelSessionHandle::AutoRejectsWhileAway() const { return m_session->AutoRejectsWhileAway(); }
HRESULT TQelSessionHandle::VariantToIm(const VARIANT& value, TQelIm** out,
                                       const char16_t* keyFormat) const {
  // Pass a null keyFormat to refuse numbers; with a format, a number is looked up as a stored
  // message.
  return m_session->VariantToIm(value, out, keyFormat);
}

TQelSecurityManager* TQelSessionHandle::SecurityManager() const {
  return m_session->SecurityManager();
}
TQelIdleMonitor* TQelSessionHandle::IdleMonitor() const { return m_session->IdleMonitor(); }
HRESULT TQelSessionHandle::IsSecurityEnabled(bool needOwnCerts) const {
  return m_session->IsSecurityEnabled(needOwnCerts);
}
HRESULT TQelSessionHandle::GetDeviceManager(TQelDeviceManager** out) const {
  return m_session->GetDeviceManager(out);
}

HRESULT TQelSessionHandle::GetTolvManager(ITolvManager** out) const {
  return m_session->GetTolvManager(out);
}

}  // namespace QELOS
