// TQelPeerManager: the part the file-transfer, file-sharing and buddy-sharing managers
// share: their making and linking to the session, and the core agent of their service,
// fetched from the secondary sessions on first use (a session may be made before it
// has a message service) and held from then on.
//
// Threads: the session's thread only. Ownership: the agent is held with one reference.
#ifndef CLIENT_PEER_QEL_PEER_MANAGER_H
#define CLIENT_PEER_QEL_PEER_MANAGER_H

#include "client/session/qel_object.h"
#include "client/session/qel_secondary_sessions.h"
#include "client/session/qel_session_handle.h"
#include "client/session/qel_session_subscriber.h"

namespace QELOS {

class TQelSession;

template <class TAgent, HRESULT (TQelSecondarySessions::*GetAgent)(TAgent**)>
class TQelPeerManager : public TQelSessionSubscriber {
 public:
  // The session link alone; a manager with more to link hides this (Adopt calls the
  // manager's own).
  HRESULT InitManager(TQelSession* session) { return TQelSessionSubscriber::Init(session); }

 protected:
  // Links made (a new manager with one reference, null when memory ran out) to session
  // through its InitManager and hands it to out: E_POINTER for a null out,
  // E_OUTOFMEMORY, or the linking's error (made is then released).
  template <class TManager>
  static HRESULT Adopt(TManager* made, TQelSession* session, TManager** out) {
    auto held = TQelPtr<TManager>::Adopt(made);
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!held) return E_OUTOFMEMORY;
    HRESULT hr = held->InitManager(session);
    if (FAILED(hr)) return hr;
    *out = held.Detach();
    return S_OK;
  }
  // The agent, fetched once; E_UNEXPECTED while the session is gone, else the agent
  // getter's failure.
  HRESULT EnsureAgent() {
    TQelSessionHandle* session = Handle();
    if (!session) return E_UNEXPECTED;
    if (m_agent) return S_OK;
    const HRESULT hr = (session->Secondary().*GetAgent)(m_agent.Out());
    return FAILED(hr) ? hr : S_OK;
  }

  TQelPtr<TAgent> m_agent;
};

}  // namespace QELOS

#endif  // CLIENT_PEER_QEL_PEER_MANAGER_H
