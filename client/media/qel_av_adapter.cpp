#include "client/media/qel_av_adapter.h"

#include "client/conversations/qel_participant_list.h"
#include "client/media/qel_av_session.h"
#include "client/session/qel_error_map.h"
#include "interfaces/session_listenable.h"
#include "runtime/alloc_string.h"

namespace QELOS {

namespace {
// The service family of invitation replies in the error map.
constexpr int32_t kInviteErrorGroup = 4;
}  // namespace

void TQelAvAdapter::Init(bool originator, bool video, const char16_t* remoteName) {
  m_originator = originator;
  m_video = video;
  m_remoteName.Assign(remoteName ? remoteName : u"");
  if (!originator) m_state = QelSecondarySessionState_ReceivedProposal;
}

HRESULT TQelAvAdapter::GetRemoteUserName(char16_t** out) {
  if (!out) return E_POINTER;
  *out = QuibAllocString(m_remoteName.GetString());
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT TQelAvAdapter::AddSelfAndRemote(TQelParticipantList& list) const {
  TQelPtr<TQelParticipant> self;
  HRESULT hr = list.AddSelf(self.Out());
  if (FAILED(hr)) return hr;
  TQelPtr<TQelParticipant> other;
  return list.Add(m_remoteName.GetString(), other.Out());
}

HRESULT TQelAvAdapter::Listen(IUnknown* core, IUnknown* listener, bool on) {
  TQelPtr<IListenable> listenable;
  HRESULT hr = core->QueryInterface(IID_IListenable, listenable.OutVoid());
  if (FAILED(hr) || !listenable) return FAILED(hr) ? hr : E_NOINTERFACE;
  return on ? listenable->RegisterListener(GUID_NULL, listener)
            : listenable->UnregisterListener(GUID_NULL, listener);
}

void TQelAvAdapter::ChangeState(int32_t state, HRESULT result) {
  m_state = state;
  if (m_owner) m_owner->OnStateChange(this, state, result);
}

void TQelAvAdapter::ChangeStreamState(const char16_t* name, int32_t streamType, int32_t state,
                                      HRESULT result) {
  if (m_owner) m_owner->OnStreamStateChange(this, name, streamType, state, result);
}

void TQelAvAdapter::ChangeLevel(const char16_t* name, int32_t level) {
  if (m_owner) m_owner->OnAudioLevelChange(this, name, level);
}

void TQelAvAdapter::ReportJoined(IParticipant* participant) {
  if (m_owner) m_owner->OnUserJoined(this, participant);
}

void TQelAvAdapter::ReportLeft(IParticipant* participant) {
  if (m_owner) m_owner->OnUserLeft(this, participant);
}

void TQelAvAdapter::ReportInvite(const char16_t* name, IUnknown* context, IError* error) {
  if (m_owner)
    m_owner->OnInviteResult(this, name, context, ZoltToQelError(error, kInviteErrorGroup, 0));
}

void TQelAvAdapter::ReportEject(const char16_t* name, IUnknown* context, IError* error) {
  if (m_owner) m_owner->OnEjectResult(this, name, context, ZoltToQelError(error, 0, 0));
}

void TQelAvAdapter::ReportSoundEffect(const char16_t* name, const char16_t* effect) {
  if (m_owner) m_owner->OnSoundEffectReceived(this, name, effect);
}

}  // namespace QELOS
