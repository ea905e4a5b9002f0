// TQelAvSession: the host's object for one call or server conference (IQelAvSession, a
// secondary session of service 2). It knows no transport: it drives one current
// adapter (talk, SIP call or conference) and, while a call rolls over into a
// conference, a second one. It keeps the participants and the pending invitations and
// turns what the adapters report into host events (501, 503-507, 900-902).
//
// Rollover: inviting a third user into a two-party call (rollover enabled, property
// 1004) holds the call, starts a conference and invites the call's other party into it
// with the rollover mark; when that succeeds the conference becomes the current adapter
// and the pending invitations go into it; when it fails the call resumes and they fail
// (506). The other party's client moves its own session over when its old call ends.
//
// Life: made by the A/V manager; listed raw by the client session. EndSession ends the
// transports and detaches them; the last release detaches the adapters and
// unregisters (the core sessions go with the adapters).
//
// Threads: the session's thread only. Ownership: interface and VARIANT outputs are the
// caller's.
#ifndef CLIENT_MEDIA_QEL_AV_SESSION_H
#define CLIENT_MEDIA_QEL_AV_SESSION_H

#include <vector>

#include "client/conversations/qel_participant_list.h"
#include "client/media/qel_av_adapter.h"
#include "client/session/qel_context.h"
#include "client/session/qel_object.h"
#include "client/session/qel_session_subscriber.h"
#include "interfaces/qel_av.h"
#include "interfaces/session_user.h"
#include "runtime/bstr.h"

namespace QELOS {

class TQelSession;
class TQelSessionHandle;
class TQelUser;

class TQelAvSession final : public TQelNoDispatch<IQelAvSession>,
                            public TQelSessionSubscriber,
                            public TQelRefCounted {
 public:
  // The request context of an invitation: the invitee and the invitation text.
  class TInviteContext final : public TQelContext {
   public:
    // A context with the next transaction id (E_OUTOFMEMORY).
    static HRESULT Create(const char16_t* name, const char16_t* invitation,
                          TInviteContext** out);
    const QUIB::TBstr& Invitee() const { return m_invitee; }
    const QUIB::TBstr& Invitation() const { return m_invitation; }

   private:
    explicit TInviteContext(int32_t id) : TQelContext(id) {}
    QUIB::TBstr m_invitee;
    QUIB::TBstr m_invitation;
  };

  // A session over adapter (proposer: the caller of an incoming one, else null). An
  // outgoing talk or SIP call reports state 75 before this returns.
  static HRESULT Create(TQelSession* session, TQelAvAdapter* adapter, IUser* proposer,
                        TQelAvSession** out);

  // IUnknown
  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }
  // IQelSecondarySession
  HRESULT get_ServiceId(QelSecondarySessionServiceId* out) override;
  HRESULT get_Property(int32_t id, VARIANT* out) override;
  HRESULT put_Property(int32_t id, VARIANT value) override;
  HRESULT Accept() override;
  HRESULT Reject(int32_t reason) override;
  HRESULT Invite(const char16_t* name, const char16_t* invitation,
                 int32_t* transactionId) override;
  HRESULT CancelProposal(const char16_t* name) override;
  HRESULT Eject(const char16_t* name, const char16_t* reason, int32_t* transactionId) override;
  HRESULT EndSession() override;
  // IQelAvSession
  HRESULT get_Property_(QelAvSessionProp id, VARIANT* out) override;
  HRESULT put_Property_(QelAvSessionProp id, VARIANT value) override;
  HRESULT GetVideoWindow(const char16_t* name, IDispatch** out) override;
  HRESULT SendDtmf(const char16_t* digits) override;
  HRESULT SendSoundEffect(const char16_t* effect) override;
  HRESULT Hold(VARIANT_BOOL on) override;
  HRESULT StartRecording(const char16_t* file) override;
  HRESULT StopRecording() override;

  // Adapter reports; each is ignored unless adapter is the current one (state changes,
  // invitation results and nameless levels are also taken from the rollover adapter).
  void OnStateChange(TQelAvAdapter* adapter, int32_t state, HRESULT result);
  void OnStreamStateChange(TQelAvAdapter* adapter, const char16_t* name, int32_t streamType,
                           int32_t state, HRESULT result);
  void OnAudioLevelChange(TQelAvAdapter* adapter, const char16_t* name, int32_t level);
  void OnUserJoined(TQelAvAdapter* adapter, IParticipant* participant);
  void OnUserLeft(TQelAvAdapter* adapter, IParticipant* participant);
  void OnInviteResult(TQelAvAdapter* adapter, const char16_t* name, IUnknown* context,
                      HRESULT result);
  void OnEjectResult(TQelAvAdapter* adapter, const char16_t* name, IUnknown* context,
                     HRESULT result);
  void OnSoundEffectReceived(TQelAvAdapter* adapter, const char16_t* name,
                             const char16_t* effect);

  // Rollover. Start: this client holds its call and starts a conference (E_UNEXPECTED
  // while one runs). Receive: the other party's conference invitation with the
  // rollover mark, accepted through adapter. Finish: the conference replaces the call
  // (result not negative) or the call resumes; the pending invitations follow.
  HRESULT StartRollover();
  HRESULT ReceiveRollover(TQelAvAdapter* adapter);
  HRESULT FinishRollover(HRESULT result);
  // QEL_E_NOT_SUPPORTED_BY_PEER when the remote user is known to lack conferences.
  HRESULT CanPromote();

  // 0 and the pending invitation of name (normal form), else 1.
  HRESULT FindInvite(const char16_t* name, TInviteContext** out) const;
  HRESULT SetLocalVideoMode(QelAvLocalVideoMode mode);

 private:
  TQelAvSession() = default;
  ~TQelAvSession() override = default;
  void FinalRelease() override;

  HRESULT Init(TQelSession* session, TQelAvAdapter* adapter, IUser* proposer);
  void ReadLocalVideoMode(TQelSessionHandle* session);
  bool IsCurrent(const TQelAvAdapter* adapter) const {
    return adapter && adapter == m_adapter.Get();
  }
  void OnCurrentStateChange(int32_t state, HRESULT result);
  void OnRolloverStateChange(int32_t state, HRESULT result);
  // The SIP audio call the peer refused becomes a talk call; false when it cannot.
  bool FallBackToTalk();
  // Replaces the current adapter (the old one is detached and released).
  void ReplaceAdapter(TQelPtr<TQelAvAdapter> adapter);
  void DropRolloverAdapter();
  void SendPendingInvites(HRESULT result);
  void FinishInvite(IUnknown* context, const char16_t* name, HRESULT result);
  void FireStateChange(int32_t state, HRESULT result);
  void FireLeft(TQelParticipant* participant);
  void ResetIdleTime();
  HRESULT GetInvitees(VARIANT* out) const;
  HRESULT GetAdapterText(HRESULT (TQelAvAdapter::*get)(char16_t**), VARIANT* out);
  HRESULT GetAdapterI4(HRESULT (TQelAvAdapter::*get)(int32_t*), VARIANT* out);
  HRESULT GetOwnProperty(int32_t id, VARIANT* out);

  bool m_rolloverEnabled = true;
  QelAvLocalVideoMode m_localVideoMode = QelAvLocalVideoMode_Default;
  TQelPtr<TQelAvAdapter> m_adapter;
  TQelPtr<TQelAvAdapter> m_rolloverAdapter;
  // The call ended normally while the conference it is rolled over to was still on
  // its way up: its end is told only if the conference fails.
  bool m_callEndedInRollover = false;
  TQelPtr<TQelUser> m_user;
  TQelParticipantList m_participants;
  std::vector<TQelPtr<TInviteContext>> m_invites;
  bool m_registered = false;
};

}  // namespace QELOS

#endif  // CLIENT_MEDIA_QEL_AV_SESSION_H
