/*
 * Keeps a component's raw session pointer in step with its registration: Init registers, the
 * destructor withdraws, and a cleared link makes both skip the session.
 */
#include "client/session/qel_session_subscriber.h"

#include "client/session/qel_session.h"

namespace QELOS {

TQelSessionSubscriber::~TQelSessionSubscriber() {
  if (m_session) m_session->RemoveSubscriber(this);
}

HRESULT TQelSessionSubscriber::Init(TQelSession* session) {
  if (!session) return E_POINTER;
  // Leaving the old session first keeps it from holding a pointer to a subscriber that has moved.
  if (m_session) m_session->RemoveSubscriber(this);
  m_session = session;
  return session->AddSubscriber(this);
}

TQelSessionHandle* TQelSessionSubscriber::Handle() const {
  return m_session ? m_session->Handle() : nullptr;
}

HRESULT TQelSessionSubscriber::GetSessionDispatch(VARIANT* out) const {
  if (!m_session) return E_UNEXPECTED;
  out->vt = VT_DISPATCH;
  out->pdispVal = m_session->AsDispatch();
  out->pdispVal->AddRef();
  return S_OK;
}

}  // namespace QELOS
