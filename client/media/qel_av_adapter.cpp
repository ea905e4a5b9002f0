/*
 * Holds what the concrete adapters share: the call's state and direction, the remote user's name,
 * default answers for a two-party call, and the reports to the owning session. Init has to run
 * before the remote name is asked for or the participants are listed. The reports go through Tell,
 * which does nothing without an owner and keeps the adapter alive while the owner's callback runs.
 */
#include "client/media/qel_av_adapter.h"

#include "client/conversations/qel_participant_list.h"
#include "client/media/qel_av_session.h"
#include "client/session/qel_error_map.h"
#include "interfaces/qel_types.h"
#include "runtime/alloc_string.h"

namespace QELOS {

namespace {
// The service family of invitation replies in the error map.
constexpr int32_t kInviteErrorGroup = 4;
constexpr int32_t kNoTimeLimit = 0x7FFFFFFF;
}  // namespace

HRESULT TQelAvAdapter::Init(bool originator, bool video, const char16_t* remoteName) {
  m_originator = originator;
  m_video = video;
  // Set directly and not through ChangeState, so no owner is told. An outgoing adapter keeps the
  // initial Offline state.
  if (!originator) m_state = QelSecondarySessionState_ReceivedProposal;
  return m_remoteName.TryAssign(remoteName ? remoteName : u"") ? S_OK : E_OUTOFMEMORY;
}

HRESULT TQelAvAdapter::GetRemoteUserName(char16_t** out) {
  if (!out) return E_POINTER;
  *out = QuibAllocString(m_remoteName.GetString());
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT TQelAvAdapter::InitParticipants(TQelParticipantList& list) {
  TQelPtr<TQelParticipant> self;
  // The own user goes in first, and a failure here leaves the remote user out. Both participant
  // pointers are needed only for the calls and are let go on return.
  HRESULT hr = list.AddSelf(self.Out());
  if (FAILED(hr)) return hr;
  TQelPtr<TQelParticipant> other;
  return list.Add(m_remoteName.GetString(), other.Out());
}

HRESULT TQelAvAdapter::GetSessionName(char16_t**) { return E_UNEXPECTED; }
HRESULT TQelAvAdapter::GetMaxAttendees(int32_t*) { return QEL_E_NOT_FOUND; }

HRESULT TQelAvAdapter::GetTimeRemaining(int32_t* out) {
  if (!out) return E_POINTER;
  *out = kNoTimeLimit;
  return S_FALSE;
}

HRESULT TQelAvAdapter::GetInviteFlags(uint32_t* out) {
  if (!out) return E_POINTER;
  *out = 0;
  return S_OK;
}

template <class Report>
void TQelAvAdapter::Tell(Report report) {
  if (!m_owner) return;
  // The callback may make the owner drop its reference to this adapter. The local one keeps the
  // object valid until the report has returned.
  TQelPtr<TQelAvAdapter> alive;
  alive.Assign(this);
  report(*m_owner);
}

void TQelAvAdapter::ChangeState(int32_t state, HRESULT result) {
  // Stored before the owner is told, so State() called from inside OnStateChange already gives the
  // new value. It is stored without an owner too.
  m_state = state;
  Tell([&](TQelAvSession& owner) { owner.OnStateChange(this, state, result); });
}

void TQelAvAdapter::ChangeStreamState(const char16_t* name, int32_t streamType, int32_t state,
                                      HRESULT result) {
  Tell([&](TQelAvSession& owner) {
    owner.OnStreamStateChange(this, name, streamType, state, result);
  });
}

void TQelAvAdapter::ChangeLevel(const char16_t* name, int32_t level) {
  Tell([&](TQelAvSession& owner) { owner.OnAudioLevelChange(this, name, level); });
}

void TQelAvAdapter::ReportJoined(IParticipant* participant) {
  Tell([&](TQelAvSession& owner) { owner.OnUserJoined(this, participant); });
}

void TQelAvAdapter::ReportLeft(IParticipant* participant) {
  Tell([&](TQelAvSession& owner) { owner.OnUserLeft(this, participant); });
}

void TQelAvAdapter::ReportInvite(const char16_t* name, IUnknown* context, IError* error) {
  Tell([&](TQelAvSession& owner) {
    // The error is translated inside the report, hence only when there is an owner. Invitations
    // use their own error group, while ejections below pass 0.
    owner.OnInviteResult(this, name, context, ZoltToQelError(error, kInviteErrorGroup, 0));
  });
}

void TQelAvAdapter::ReportEject(const char16_t* name, IUnknown* context, IError* error) {
  Tell([&](TQelAvSession& owner) {
    owner.OnEjectResult(this, name, context, ZoltToQelError(error, 0, 0));
  });
}

void TQelAvAdapter::ReportSoundEffect(const char16_t* name, const char16_t* effect) {
  Tell([&](TQelAvSession& owner) { owner.OnSoundEffectReceived(this, name, effect); });
}

}  // namespace QELOS
