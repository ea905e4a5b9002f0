/*
 * Carries a custom session over one rendezvous session, turning the host's calls into calls on it
 * and its callbacks into reports to the owning custom session. Create ties the two together by
 * making the adapter the session's owner, and FinalRelease unties them. An outgoing session goes
 * through Invite, which runs Init and then Start; later state changes bring the outcome. Data does
 * not pass through SendData, which fails here: both directions use the stream that GetStream makes
 * once and keeps.
 */
#include "client/peer/qel_cs_stream_adapter.h"

#include "client/conversations/qel_participant_list.h"
#include "client/peer/qel_custom_session.h"
#include "client/io/qel_stream_on_in_out_streams.h"
#include "client/session/qel_error_map.h"
#include "interfaces/peer_direct_im.h"
#include "interfaces/qel_types.h"
#include "runtime/alloc_string.h"
#include "runtime/bstr.h"

namespace QELOS {

namespace {
constexpr int32_t kDataStream = 0;
// Given as the stream's length, because the number of bytes to come is not known when the stream
// is made.
constexpr int64_t kUnknownLength = -1;
}  // namespace

HRESULT TQelCsStreamAdapter::Create(IRendezvousSession* session, TQelCsStreamAdapter** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!session) return E_POINTER;
  auto* made = new TQelCsStreamAdapter();
  if (!made) return E_OUTOFMEMORY;
  // The session is stored before SetOwner, so a callback arriving during that call finds m_session
  // set.
  made->m_session.Assign(session);
  HRESULT hr = session->SetOwner(made);
  if (FAILED(hr)) {
    made->Release();
    return hr;
  }
  *out = made;
  return S_OK;
}

void TQelCsStreamAdapter::FinalRelease() {
  // The session must drop its owner pointer before this object goes, or a later callback would
  // reach freed memory.
  if (m_session) m_session->SetOwner(nullptr);
  m_session.Reset();
}

HRESULT TQelCsStreamAdapter::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_IRendezvousSessionOwner) return E_NOINTERFACE;
  *out = static_cast<IRendezvousSessionOwner*>(this);
  AddRef();
  return S_OK;
}

HRESULT TQelCsStreamAdapter::InitParticipants(TQelParticipantList& list) {
  QUIB::TBstr remote;
  char16_t* raw = nullptr;
  if (SUCCEEDED(GetRemoteUserName(&raw)) && raw) remote.Attach(raw);
  return AddSelfAndPeer(list, remote.GetString());
}

HRESULT TQelCsStreamAdapter::GetRemoteUserName(char16_t** out) {
  return m_session->GetScreenName(out);
}
HRESULT TQelCsStreamAdapter::GetInvitation(char16_t**) { return QEL_E_NOT_FOUND; }
HRESULT TQelCsStreamAdapter::GetSessionName(char16_t**) { return QEL_E_NOT_FOUND; }
HRESULT TQelCsStreamAdapter::GetMaxAttendees(int32_t* out) {
  if (!out) return E_POINTER;
  *out = 2;
  return S_OK;
}

HRESULT TQelCsStreamAdapter::GetStream(const char16_t* name, int32_t index, IQelStream** out) {
  // Stream 0 has no name: a null or empty name with index 0 passes, while index 1 or a real name
  // gives E_FAIL.
  if ((name && *name) || index != 0) return E_FAIL;
  if (!m_stream) {
    TQelPtr<IInputStream> input;
    TQelPtr<IOutputStream> output;
    HRESULT hr = m_session->GetStream(kDataStream, input.Out(), output.Out());
    if (FAILED(hr)) return E_FAIL;
    TQelStream* made = nullptr;
    hr = TQelStreamOnInOutStreams::Create(input.Get(), output.Get(), kUnknownLength, nullptr,
                                          &made);
    if (FAILED(hr) || !made) return E_FAIL;
    // Adopt takes over the reference Create returned. Keeping the object gives later callers the
    // same stream, not a second one over the same input and output.
    m_stream = TQelPtr<TQelStream>::Adopt(made);
  }
  return QelAssignPtr<IQelStream>(m_stream.Get(), out);
}

HRESULT TQelCsStreamAdapter::SendData(const char16_t*, int32_t, IIm*, IUnknown*) {
  return E_FAIL;
}
HRESULT TQelCsStreamAdapter::Accept() { return m_session->Accept(nullptr); }
HRESULT TQelCsStreamAdapter::Reject(int32_t reason) {
  return m_session->Reject(QelToZoltRejectReason(reason));
}

HRESULT TQelCsStreamAdapter::Invite(const char16_t* name, const char16_t*, IBuffer* serviceData,
                                    TQelContext* context) {
  RendezvousState state = RendezvousState_Closed;
  HRESULT hr = m_session->GetState(&state);
  // Inviting needs a closed session; one that is already proposed or connected, or whose state
  // cannot be read, is refused before Init touches it.
  if (FAILED(hr) || state != RendezvousState_Closed) return QEL_E_NOT_SUPPORTED;
  if (FAILED(hr = m_session->Init(nullptr, name)) || FAILED(hr = m_session->Start(serviceData, 0)))
    return hr;
  m_invite.Assign(context);
  return S_OK;
}

HRESULT TQelCsStreamAdapter::CancelProposal(const char16_t*) { return m_session->Close(); }
HRESULT TQelCsStreamAdapter::Eject(const char16_t*, TQelContext*) { return E_NOTIMPL; }
HRESULT TQelCsStreamAdapter::EndSession() { return m_session->Close(); }

HRESULT TQelCsStreamAdapter::OnStateChange(IRendezvousSession*, RendezvousState state,
                                           IError* error) {
  if (state == RendezvousState_Proposed) return S_OK;
  TQelPtr<TQelCsStreamAdapter> alive;
  // The reports below can run host handlers that release the last outside reference, so this one
  // keeps the object alive until ChangeState returns.
  alive.Assign(this);
  const HRESULT mapped = ZoltToQelError(error, 0, 0);
  TQelCustomSession* owner = Owner();
  if (owner && m_invite && state == RendezvousState_Connected)
    owner->OnInviteResult(this, nullptr, m_invite.Get(), S_OK);
  else if (owner && m_invite && state == RendezvousState_Closed)
    owner->OnInviteResult(this, nullptr, m_invite.Get(), mapped);
  ChangeState(state, mapped);
  return S_OK;
}

HRESULT TQelCsStreamAdapter::OnStreamStateChange(IRendezvousSession*, int32_t, RendezvousState state,
                                                 IError* error) {
  ChangeStreamState(nullptr, m_stream.Get(), state, ZoltToQelError(error, 0, 0));
  return S_OK;
}

HRESULT TQelCsStreamAdapter::OnDataProposal(IRendezvousSession*, IBuffer*) { return S_OK; }

}  // namespace QELOS
