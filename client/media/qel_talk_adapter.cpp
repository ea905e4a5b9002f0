/*
 * Joins an A/V session to a talk call: the operations a call supports go to m_core, and the others
 * answer with fixed error codes. A hold, whether asked for through Hold or reported by the call,
 * becomes one session state change plus one change for each of the two audio streams. Since the
 * owner may react to the first of several reports, the methods that make them hold a reference to
 * the adapter until they return. Create registers the listener and FinalRelease removes it.
 */
#include "client/media/qel_talk_adapter.h"

#include "client/session/qel_error_map.h"
#include "client/session/qel_helpers.h"

namespace QELOS {

namespace {
// The fixed answer of GetNetworkQuality; the call itself isn't asked.
constexpr int32_t kBestQuality = 100;
}  // namespace

HRESULT TQelTalkAdapter::Create(ITalkSession* core, bool originator, const char16_t* name,
                                TQelTalkAdapter** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!core) return E_POINTER;
  auto made = TQelPtr<TQelTalkAdapter>::Adopt(new TQelTalkAdapter());
  if (!made) return E_OUTOFMEMORY;
  // The false is the video flag: a talk call carries audio only.
  HRESULT hr = made->Init(originator, false, name);
  if (FAILED(hr)) return hr;
  made->m_core.Assign(core);
  hr = QelListen(core, static_cast<ITalkSessionListener*>(made.Get()), true);
  if (FAILED(hr)) return hr;
  // From here on FinalRelease has a registration to remove; the failure returns above leave the
  // flag false.
  made->m_listening = true;
  *out = made.Detach();
  return S_OK;
}

void TQelTalkAdapter::FinalRelease() {
  if (m_listening) QelListen(m_core.Get(), static_cast<ITalkSessionListener*>(this), false);
  m_listening = false;
  m_core.Reset();
}

HRESULT TQelTalkAdapter::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_ITalkSessionListener) return E_NOINTERFACE;
  *out = static_cast<ITalkSessionListener*>(this);
  AddRef();
  return S_OK;
}

HRESULT TQelTalkAdapter::GetNetworkQuality(int32_t* out) {
  if (!out) return E_POINTER;
  *out = kBestQuality;
  return S_OK;
}

HRESULT TQelTalkAdapter::GetVideoWindow(const char16_t*, IDispatch**) { return E_UNEXPECTED; }
HRESULT TQelTalkAdapter::Accept() { return m_core->Accept(); }
HRESULT TQelTalkAdapter::Reject(int32_t reason) {
  return m_core->Reject(QelToZoltRejectReason(reason));
}
HRESULT TQelTalkAdapter::Invite(const char16_t*, const char16_t*, bool, TQelContext*) {
  return E_UNEXPECTED;
}
// A call has no separate cancel, so an unanswered one is closed like a running one. The name is
// ignored.
HRESULT TQelTalkAdapter::CancelProposal(const char16_t*) { return EndSession(); }
HRESULT TQelTalkAdapter::Eject(const char16_t*, TQelContext*) { return E_NOTIMPL; }

HRESULT TQelTalkAdapter::Hold(bool on) {
  TQelPtr<TQelTalkAdapter> alive;
  alive.Assign(this);
  // The flag is inverted: Hold(true) calls SetActive(false).
  const HRESULT hr = m_core->SetActive(!on);
  // The new state is reported at once, without waiting for a message from the call. If SetActive
  // fails, nothing is reported and the session keeps its state.
  if (SUCCEEDED(hr)) TransitionToHoldState(on, hr);
  return hr;
}

HRESULT TQelTalkAdapter::SendDtmf(const char16_t*) { return E_UNEXPECTED; }
HRESULT TQelTalkAdapter::SendSoundEffect(const char16_t*) { return E_UNEXPECTED; }
HRESULT TQelTalkAdapter::StartRecording(const char16_t*) { return E_UNEXPECTED; }
HRESULT TQelTalkAdapter::StopRecording() { return E_UNEXPECTED; }

// The call may report its end from inside Close.
HRESULT TQelTalkAdapter::EndSession() {
  TQelPtr<TQelTalkAdapter> alive;
  // Without this reference, an owner that drops the adapter on that report could destroy it while
  // Close is still running.
  alive.Assign(this);
  m_core->Close();
  return S_OK;
}

void TQelTalkAdapter::ChangeAudioStreams(int32_t state, HRESULT result) {
  // Both reports have a null name; the stream type tells them apart.
  ChangeStreamState(nullptr, QelAvStreamType_LocalAudio, state, result);
  ChangeStreamState(nullptr, QelAvStreamType_RemoteAudio, state, result);
}

void TQelTalkAdapter::TransitionToHoldState(bool hold, HRESULT result) {
  // Pausing the session takes its streams offline, as streams have no paused state here.
  // Hold(true) gives Paused, then Offline for local and remote audio; Hold(false) gives Online
  // three times.
  ChangeState(hold ? QelSecondarySessionState_Paused : QelSecondarySessionState_Online, result);
  ChangeAudioStreams(hold ? QelSecondarySessionState_Offline : QelSecondarySessionState_Online,
                     result);
}

// Each report may make several: the owner may drop this adapter from inside one.
HRESULT TQelTalkAdapter::OnStateChange(ITalkSession*, RendezvousState state, IError* error) {
  TQelPtr<TQelTalkAdapter> alive;
  alive.Assign(this);
  const HRESULT result = ZoltToQelError(error, 0, 0);
  // Other states, such as a proposal being sent, say nothing about audio and skip the streams. For
  // these two the streams are reported first, so they are up to date when the owner hears of the
  // session's state.
  if (state == QelSecondarySessionState_Online || state == QelSecondarySessionState_Offline)
    ChangeAudioStreams(state, result);
  ChangeState(state, result);
  return S_OK;
}

HRESULT TQelTalkAdapter::OnTalkMessage(ITalkSession*, TalkMessageType type, uint32_t value,
                                       uint32_t) {
  TQelPtr<TQelTalkAdapter> alive;
  alive.Assign(this);
  switch (type) {
    case TalkMessageType_LocalLevel:
      // A null name marks the own user's level; the remote level below carries the peer's name.
      ChangeLevel(nullptr, static_cast<int32_t>(value));
      break;
    case TalkMessageType_RemoteLevel:
      ChangeLevel(RemoteName().GetString(), static_cast<int32_t>(value));
      break;
    case TalkMessageType_Hold:
      // This message means hold whatever its value is, while HoldState carries a flag: 0 resumes
      // and any other value holds.
      TransitionToHoldState(true, S_OK);
      break;
    case TalkMessageType_HoldState:
      TransitionToHoldState(value != 0, S_OK);
      break;
    default:
      // Unknown message types are accepted and ignored, so the call still gets S_OK.
      break;
  }
  return S_OK;
}

}  // namespace QELOS
