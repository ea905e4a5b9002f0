/*
 * Bridges the session's generic adapter calls to one IRtavSession and turns that call's reports
 * into adapter reports. Commands go straight down to m_core, with the reject reason translated on
 * the way. Reports come back through the listener methods, which convert state errors and stream
 * reasons before passing them to the adapter base. Create must succeed before anything else is
 * used, because it sets m_core, which the commands use without a null check. The listener
 * registration lasts from Create to the final release; EndSession does not end it.
 */
#include "client/media/qel_rtav_adapter.h"

#include "client/session/qel_error_map.h"
#include "client/session/qel_helpers.h"

namespace QELOS {

HRESULT TQelRtavAdapter::Create(IRtavSession* core, bool originator, const char16_t* name,
                                bool video, TQelRtavAdapter** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!core) return E_POINTER;
  auto made = TQelPtr<TQelRtavAdapter>::Adopt(new TQelRtavAdapter());
  if (!made) return E_OUTOFMEMORY;
  // Runs before the core is stored, so a failure here releases an adapter that has neither a core
  // nor a registration to undo.
  HRESULT hr = made->Init(originator, video, name);
  if (FAILED(hr)) return hr;
  made->m_core.Assign(core);
  hr = QelListen(core, static_cast<IRtavSessionListener*>(made.Get()), true);
  if (FAILED(hr)) return hr;
  // Set only after registration succeeded, so when QelListen fails, FinalRelease does not
  // unregister a listener that was never added.
  made->m_listening = true;
  *out = made.Detach();
  return S_OK;
}

void TQelRtavAdapter::FinalRelease() {
  // Must come before m_core.Reset, since unregistering needs the core. The cast yields the same
  // interface pointer that Create registered.
  if (m_listening) QelListen(m_core.Get(), static_cast<IRtavSessionListener*>(this), false);
  m_listening = false;
  m_core.Reset();
}

HRESULT TQelRtavAdapter::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_IRtavSessionListener) return E_NOINTERFACE;
  *out = static_cast<IRtavSessionListener*>(this);
  AddRef();
  return S_OK;
}

HRESULT TQelRtavAdapter::GetNetworkQuality(int32_t* out) {
  return m_core->GetNetworkQuality(out);
}

HRESULT TQelRtavAdapter::GetInviteFlags(uint32_t* out) {
  if (!out) return E_POINTER;
  *out = 0;
  TQelPtr<IRtavSessionInternal> internal;
  HRESULT hr = m_core->QueryInterface(IID_IRtavSessionInternal, internal.OutVoid());
  // A query that reports success but yields no pointer becomes E_NOINTERFACE, so internal is not
  // null below; on either failure the output stays 0.
  if (FAILED(hr) || !internal) return FAILED(hr) ? hr : E_NOINTERFACE;
  return internal->GetInviteFlags(out);
}

// The call has one remote window: the name does not choose.
HRESULT TQelRtavAdapter::GetVideoWindow(const char16_t*, IDispatch** out) {
  return m_core->GetVideoWindow(IID_IDispatch, reinterpret_cast<void**>(out));
}

HRESULT TQelRtavAdapter::Accept() { return m_core->Accept(); }
HRESULT TQelRtavAdapter::Reject(int32_t reason) {
  return m_core->Reject(QelToZoltRejectReason(reason));
}

// A call carries no rollover mark.
HRESULT TQelRtavAdapter::Invite(const char16_t* name, const char16_t* invitation, bool,
                                TQelContext* context) {
  // The context goes along with the request; OnInviteReply hands the context it receives to
  // ReportInvite, which lets a reply be matched to its invitation.
  return m_core->Invite(name, invitation, nullptr, context, 0);
}

HRESULT TQelRtavAdapter::CancelProposal(const char16_t* name) {
  return m_core->CancelProposal(name);
}
HRESULT TQelRtavAdapter::Eject(const char16_t* name, TQelContext* context) {
  return m_core->Eject(name, nullptr, context);
}
HRESULT TQelRtavAdapter::Hold(bool on) { return m_core->Hold(on); }

// The first digit only; no digit sends nothing.
HRESULT TQelRtavAdapter::SendDtmf(const char16_t* digits) {
  // S_FALSE is a success code, so a FAILED test does not catch the empty case. With "42" only '4'
  // goes out and the result is that of the one tone.
  if (!digits || !*digits) return S_FALSE;
  return m_core->SendDtmfTone(digits[0]);
}

HRESULT TQelRtavAdapter::SendSoundEffect(const char16_t* effect) {
  return m_core->SendSoundEffect(effect);
}
HRESULT TQelRtavAdapter::StartRecording(const char16_t* file) {
  return m_core->StartRecording(file);
}
HRESULT TQelRtavAdapter::StopRecording() { return m_core->StopRecording(); }

HRESULT TQelRtavAdapter::EndSession() {
  // The result of Close is dropped, so the caller gets S_OK even if closing failed. The core stays
  // held until FinalRelease.
  m_core->Close();
  return S_OK;
}

HRESULT TQelRtavAdapter::OnStateChange(IRtavSession*, RendezvousState state, IError* error) {
  ChangeState(state, ZoltToQelError(error, 0, 0));
  return S_OK;
}

HRESULT TQelRtavAdapter::OnStreamStateChange(IRtavSession*, RtavStreamKindValue stream,
                                             RendezvousState state,
                                             RtavStreamReasonValue reason) {
  // The call's report names no user, so null is passed as the name.
  ChangeStreamState(nullptr, stream, state, ZoltToQelRtavReason(reason));
  return S_OK;
}

HRESULT TQelRtavAdapter::OnAudioLevelChange(IRtavSession*, const char16_t* name, int32_t level) {
  ChangeLevel(name, level);
  return S_OK;
}

HRESULT TQelRtavAdapter::OnPropertyChange(IRtavSession*, int32_t) { return S_OK; }

HRESULT TQelRtavAdapter::OnUserJoined(IRtavSession*, IParticipant* participant) {
  ReportJoined(participant);
  return S_OK;
}

HRESULT TQelRtavAdapter::OnUserLeft(IRtavSession*, IParticipant* participant) {
  ReportLeft(participant);
  return S_OK;
}

HRESULT TQelRtavAdapter::OnInviteReply(IRtavSession*, const char16_t* name, IUnknown* context,
                                       IError* error) {
  // The error goes on unconverted, unlike in OnStateChange, which turns it into a result code
  // first.
  ReportInvite(name, context, error);
  return S_OK;
}

HRESULT TQelRtavAdapter::OnEjectReply(IRtavSession*, const char16_t* name, IUnknown* context,
                                      IError* error) {
  ReportEject(name, context, error);
  return S_OK;
}

HRESULT TQelRtavAdapter::OnSoundEffectReceived(IRtavSession*, const char16_t* name,
                                               const char16_t* url) {
  ReportSoundEffect(name, url);
  return S_OK;
}

}  // namespace QELOS
