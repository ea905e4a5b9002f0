/*
 * Runs a mail call as a chain of callbacks. Init creates the engine call and requests a ticket,
 * the ticket reply prepares the call, and the call's ready report connects it with the address
 * read from the stored ticket. State reports are passed on to the listeners, and state 0 means the
 * end. Failures in the callbacks don't show in their return values, which stay S_OK; they reach
 * the listeners as an error with state 0.
 */
#include "core/media/rtav_vm_session.h"

#include "core/net/error.h"
#include "core/peer/rendezvous_helpers.h"
#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "interfaces/peer_session.h"

namespace ZOLT {

namespace {
// The TLV of the ticket request that names the mailbox's user.
constexpr int32_t kMailboxTlv = 4;
}  // namespace

// Listeners are removed first, so the state change that Close makes reaches nobody while the
// object is being destroyed.
void TRtavVmSession::FinalRelease() {
  m_listeners.RemoveAll();
  if (m_call) {
    Close();
    m_call.Release();
  }
  m_agent.Release();
}

HRESULT TRtavVmSession::Init(IRtavAgentInternal* agent, const char16_t* name, bool video) {
  if (!agent) return E_POINTER;
  m_agent = agent;
  m_name = name;
  m_video = video;
  HRESULT hr = agent->CreateSessionImpl(nullptr, video, GUID_NULL, reinterpret_cast<void**>(&m_call));
  if (SUCCEEDED(hr) && m_call) {
    // The owner is set before the ticket request, so the call can report here from the start of
    // the chain.
    m_call->SetOwner(this);
    hr = RequestTicket();
  } else if (SUCCEEDED(hr)) {
    // Success without a call object would leave nothing to connect, so it is turned into a
    // failure.
    hr = E_FAIL;
  }
  if (FAILED(hr) && m_call) {
    // The owner is cleared before Terminate, so this end is not reported back; the caller learns
    // of it from Init's result alone.
    m_call->SetOwner(nullptr);
    m_call->Terminate();
    m_call.Release();
  }
  return hr;
}

HRESULT TRtavVmSession::RequestTicket() {
  KVET::CComPtr<ITlvBlock> block;
  HRESULT hr = DwemCreateSimpleInstance(CLSID_TlvBlock, IID_ITlvBlock, reinterpret_cast<void**>(&block));
  if (SUCCEEDED(hr)) hr = block->SetValueAsString(kMailboxTlv, m_name.GetString());
  if (SUCCEEDED(hr))
    hr = m_agent->RequestNamedService(m_video ? u"videomail" : u"voicemail", block,
                                      static_cast<ITicketRequestor*>(this), nullptr);
  if (FAILED(hr)) return hr;
  // Connecting is announced only after the request was accepted, so a refused request leaves the
  // state unchanged.
  ChangeState(RendezvousState_Connecting, nullptr);
  return S_OK;
}

HRESULT TRtavVmSession::Close() {
  ResetAndNotify(nullptr);
  return S_OK;
}

HRESULT TRtavVmSession::GetVideoWindow(const IID& iid, void** out) {
  return m_call ? m_call->GetVideoWindow(iid, out) : E_UNEXPECTED;
}

HRESULT TRtavVmSession::OnTicketReply(IUnknown*, ITicket* ticket) {
  // A listener told of the end may drop the last outside reference; this one keeps the object
  // alive until the method returns.
  KVET::CComPtr<IRtavVmSessionInternal> keep(this);
  m_ticket = ticket;
  QUIB::TBstr host;
  // Only the host is checked at this point; OnReady parses the same ticket again for the port and
  // cookie. The test of m_call comes first, because the later terms use it.
  if (!m_call || FAILED(ParseTicket(ticket, host.GetBstrPtr(), nullptr, nullptr, nullptr)) ||
      host.IsEmpty() || FAILED(m_call->Prepare(false, true)))
    EndWithError();
  return S_OK;
}

HRESULT TRtavVmSession::OnTicketError(IUnknown*, IError*) {
  KVET::CComPtr<IRtavVmSessionInternal> keep(this);
  EndWithError();
  return S_OK;
}

HRESULT TRtavVmSession::OnReady(TRtavSessionImpl*, bool) {
  KVET::CComPtr<IRtavVmSessionInternal> keep(this);
  QUIB::TBstr host, cookie;
  int32_t port = 0;
  if (!m_call || FAILED(ParseTicket(m_ticket, host.GetBstrPtr(), &port, cookie.GetBstrPtr(), nullptr)) ||
      FAILED(m_call->Connect(cookie.GetString(), host.GetString(), port, false)))
    EndWithError();
  return S_OK;
}

HRESULT TRtavVmSession::OnStateChange(TRtavSessionImpl*, RendezvousState state, IError* error) {
  KVET::CComPtr<IRtavVmSessionInternal> keep(this);
  if (state != 0) {
    ChangeState(state, error);
  } else {
    // The call has ended by itself, yet it takes the same way out as Close, with the call's own
    // error passed along.
    ResetAndNotify(error);
  }
  return S_OK;
}

HRESULT TRtavVmSession::OnStreamStateChange(TRtavSessionImpl*, RtavStreamKind stream,
                                            RendezvousState state, RtavStreamReason reason) {
  KVET::CComPtr<IRtavVmSessionInternal> keep(this);
  m_listeners.ForEach([&](IRtavVmSessionListener* l) { l->OnStreamStateChange(this, stream, state, reason); });
  return S_OK;
}

void TRtavVmSession::EndWithError() {
  KVET::CComPtr<IError> error;
  KemoMakeError(ErrorCategory_Rendezvous, RendezvousError_Error, 0, nullptr, &error);
  ResetAndNotify(error);
}

void TRtavVmSession::ResetAndNotify(IError* error) {
  KVET::CComPtr<IRtavVmSessionInternal> keep(this);
  // The call is terminated and cut off but not released; m_call keeps its reference until
  // FinalRelease.
  if (m_call) {
    m_call->Terminate();
    // What the call reports after this belongs to an end already told.
    m_call->SetOwner(nullptr);
  }
  ChangeState(0, error);
}

void TRtavVmSession::ChangeState(RendezvousState state, IError* error) {
  // The new state is stored before the listeners run, so it is already in place if one of them
  // calls back in.
  m_state = state;
  m_listeners.ForEach([&](IRtavVmSessionListener* l) { l->OnStateChange(this, state, error); });
}

}  // namespace ZOLT
