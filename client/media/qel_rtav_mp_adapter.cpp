/*
 * Joins an A/V session to a server conference: operations go out to m_core, and the conference's
 * callbacks come back in and are passed to the inherited report calls such as ChangeState and
 * ReportJoined. Create has to run first, because it sets m_core, which the forwarding methods use
 * without a null check. It also registers the adapter as listener, which FinalRelease undoes when
 * m_listening says there is a registration. States pass through unconverted, while reject reasons,
 * stream reasons and state errors are mapped between the two sets of codes.
 */
#include "client/media/qel_rtav_mp_adapter.h"

#include "client/conversations/qel_participant_list.h"
#include "client/session/qel_error_map.h"
#include "client/session/qel_helpers.h"
#include "interfaces/net_lists.h"

namespace QELOS {

namespace {
constexpr uint32_t kRolloverInviteFlag = RtavMpInviteFlag_One;
}  // namespace

// Init runs before the registration, so the name and the originator and video flags are in place
// when the first callback can arrive. Once out is known to be valid, a failure leaves *out null.
HRESULT TQelRtavMpAdapter::Create(IRtavMpSession* core, bool originator, const char16_t* name,
                                  bool video, TQelRtavMpAdapter** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!core) return E_POINTER;
  // The smart pointer owns the new object, so the early returns below need no Release of their
  // own.
  auto made = TQelPtr<TQelRtavMpAdapter>::Adopt(new TQelRtavMpAdapter());
  if (!made) return E_OUTOFMEMORY;
  HRESULT hr = made->Init(originator, video, name);
  if (FAILED(hr)) return hr;
  made->m_core.Assign(core);
  hr = QelListen(core, static_cast<IRtavMpSessionListener*>(made.Get()), true);
  if (FAILED(hr)) return hr;
  // Set after the registration has succeeded; a failed one leaves it false, and FinalRelease then
  // removes nothing.
  made->m_listening = true;
  *out = made.Detach();
  return S_OK;
}

void TQelRtavMpAdapter::FinalRelease() {
  // The cast gives the same listener pointer that Create registered. The class has several bases,
  // so the address matters. m_core is still needed here and is reset last.
  if (m_listening) QelListen(m_core.Get(), static_cast<IRtavMpSessionListener*>(this), false);
  m_listening = false;
  m_core.Reset();
}

HRESULT TQelRtavMpAdapter::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_IRtavMpSessionListener) return E_NOINTERFACE;
  *out = static_cast<IRtavMpSessionListener*>(this);
  AddRef();
  return S_OK;
}

// The conference's occupants, in its order; the first failure stops.
HRESULT TQelRtavMpAdapter::InitParticipants(TQelParticipantList& list) {
  TQelPtr<IObjectList> occupants;
  HRESULT hr = m_core->GetOccupantList(occupants.Out());
  // Success without a list is turned into E_FAIL, so the loop below has a list to read.
  if (FAILED(hr) || !occupants) return FAILED(hr) ? hr : E_FAIL;
  int32_t count = 0;
  hr = occupants->GetCount(&count);
  if (FAILED(hr)) return hr;
  for (int32_t i = 0; i < count; ++i) {
    TQelPtr<IParticipant> occupant;
    hr = occupants->GetObjectWithInterface(i, IID_IParticipant, occupant.OutVoid());
    if (FAILED(hr) || !occupant) return FAILED(hr) ? hr : E_FAIL;
    TQelPtr<TQelParticipant> listed;
    // Entries added before a failure stay in the list: with three occupants and a failure at index
    // 1, occupant 0 remains. The returned entry isn't needed and is dropped at the end of the
    // pass.
    hr = list.Add(occupant.Get(), listed.Out());
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT TQelRtavMpAdapter::GetSessionName(char16_t** out) { return m_core->GetName(out); }
HRESULT TQelRtavMpAdapter::GetMaxAttendees(int32_t* out) { return m_core->GetMaxOccupants(out); }
HRESULT TQelRtavMpAdapter::GetNetworkQuality(int32_t* out) {
  return m_core->GetNetworkQuality(out);
}
HRESULT TQelRtavMpAdapter::GetTimeRemaining(int32_t* out) {
  return m_core->GetTimeRemaining(out);
}

// Writes nothing to its out parameter, so a caller has to go by the result code.
HRESULT TQelRtavMpAdapter::GetVideoWindow(const char16_t*, IDispatch**) { return E_NOTIMPL; }
HRESULT TQelRtavMpAdapter::Accept() { return m_core->Accept(); }
HRESULT TQelRtavMpAdapter::Reject(int32_t reason) {
  return m_core->Reject(QelToZoltRejectReason(reason));
}

HRESULT TQelRtavMpAdapter::Invite(const char16_t* name, const char16_t* invitation,
                                  bool rollover, TQelContext* context) {
  // The conference takes a flag word where the session has a bool: rollover true gives
  // kRolloverInviteFlag, false gives 0.
  return m_core->Invite(name, invitation, nullptr, rollover ? kRolloverInviteFlag : 0u, context,
                        0);
}

HRESULT TQelRtavMpAdapter::CancelProposal(const char16_t* name) {
  return m_core->CancelProposal(name);
}
HRESULT TQelRtavMpAdapter::Eject(const char16_t* name, TQelContext* context) {
  return m_core->Eject(name, context);
}
HRESULT TQelRtavMpAdapter::Hold(bool on) { return m_core->Hold(on); }

// The first digit only; no digit sends nothing.
HRESULT TQelRtavMpAdapter::SendDtmf(const char16_t* digits) {
  // S_FALSE is a success code, so a caller testing with FAILED sees no error here.
  if (!digits || !*digits) return S_FALSE;
  // For "42#" the tone for 4 goes out and the rest is ignored, so several digits take several
  // calls.
  return m_core->SendDtmfTone(digits[0]);
}

HRESULT TQelRtavMpAdapter::SendSoundEffect(const char16_t* effect) {
  return m_core->SendSoundEffect(effect);
}
HRESULT TQelRtavMpAdapter::StartRecording(const char16_t* file) {
  return m_core->StartRecording(file);
}
HRESULT TQelRtavMpAdapter::StopRecording() { return m_core->StopRecording(); }

HRESULT TQelRtavMpAdapter::EndSession() {
  // The caller gets S_OK whatever comes of the close. The listener stays registered, so later
  // state reports can still arrive.
  m_core->Close();
  return S_OK;
}

HRESULT TQelRtavMpAdapter::OnStateChange(IRtavMpSession*, RendezvousState state, IError* error) {
  ChangeState(state, ZoltToQelError(error, 0, 0));
  return S_OK;
}

HRESULT TQelRtavMpAdapter::OnStreamStateChange(IRtavMpSession*, RtavStreamKindValue stream,
                                               RendezvousState state,
                                               RtavStreamReasonValue reason) {
  // The conference names no user with a stream change, hence the null name.
  ChangeStreamState(nullptr, stream, state, ZoltToQelRtavReason(reason));
  return S_OK;
}

HRESULT TQelRtavMpAdapter::OnAudioLevelChange(IRtavMpSession*, const char16_t* name,
                                              int32_t level) {
  ChangeLevel(name, level);
  return S_OK;
}

HRESULT TQelRtavMpAdapter::OnPropertyChange(IRtavMpSession*, int32_t) { return S_OK; }
// Nothing in this adapter sets a property, so there is no request that a reply could belong to.
HRESULT TQelRtavMpAdapter::OnSetPropertyReply(IRtavMpSession*, int32_t, IUnknown*, IError*) {
  return E_NOTIMPL;
}

HRESULT TQelRtavMpAdapter::OnUserJoined(IRtavMpSession*, IParticipant* participant) {
  ReportJoined(participant);
  return S_OK;
}

HRESULT TQelRtavMpAdapter::OnUserLeft(IRtavMpSession*, IParticipant* participant) {
  ReportLeft(participant);
  return S_OK;
}

HRESULT TQelRtavMpAdapter::OnInviteReply(IRtavMpSession*, const char16_t* name,
                                         IUnknown* context, IError* error) {
  // The error object goes on as it is, unlike in OnStateChange, where it is first turned into an
  // HRESULT.
  ReportInvite(name, context, error);
  return S_OK;
}

HRESULT TQelRtavMpAdapter::OnEjectReply(IRtavMpSession*, const char16_t* name, IUnknown* context,
                                        IError* error) {
  ReportEject(name, context, error);
  return S_OK;
}

HRESULT TQelRtavMpAdapter::OnSoundEffectReceived(IRtavMpSession*, const char16_t* name,
                                                 const char16_t* url) {
  ReportSoundEffect(name, url);
  return S_OK;
}

}  // namespace QELOS
