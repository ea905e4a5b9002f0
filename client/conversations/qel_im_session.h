// TQelImSession: the host's object for one IM conversation with one peer
// (IQelImSession, a secondary session of service 1), relayed by the server through the
// core IM channel. It keeps an internal state of 26 values mapped onto the external
// secondary-session states, the peer and the participant list, the IMs received while
// it waits for the host, and the typing and away-response state of the conversation.
// Everything it reports leaves as host events of its session.
//
// Direct-IM conversations run over a peer session of the core direct-IM agent
// (qel_im_session_dim.cpp); chat conversations are not available yet: the operations
// that would start or take one answer 0x80000001.
//
// Life: made by the session (outgoing with IQelSession::CreateImSession, incoming for
// the first IM of a peer) and registered with it under the peer's name; the session
// holds it raw. It unregisters when it ends or goes. The re-entrance guards of
// EndSession and Reject, and the certificate requests in flight, are the object's own.
//
// Secure conversations (security enabled for an outgoing one, a signed and encrypted
// first IM for an incoming one) wait for the peer's certificates through the session's
// locate manager, then sign and encrypt what they send and open and verify what they
// receive; an IM that cannot be opened is dropped without an event.
//
// Threads: the session's thread only. Ownership: interface outputs carry a reference;
// VARIANT outputs are the caller's; IMs passed in stay the caller's.
#ifndef CLIENT_CONVERSATIONS_QEL_IM_SESSION_H
#define CLIENT_CONVERSATIONS_QEL_IM_SESSION_H

#include <set>
#include <utility>
#include <vector>

#include "client/conversations/qel_dim_embeds_info.h"
#include "client/conversations/qel_dim_streams.h"
#include "client/conversations/qel_im.h"
#include "client/conversations/qel_locate_manager.h"
#include "client/conversations/qel_participant_list.h"
#include "client/session/qel_object.h"
#include "client/session/qel_session_subscriber.h"
#include "interfaces/messaging_im_channel.h"
#include "interfaces/peer_direct_im.h"
#include "interfaces/qel_conversation.h"
#include "interfaces/session_rate.h"
#include "runtime/bstr.h"

namespace QELOS {

class TQelUser;

class TQelImSession : public TQelNoDispatch<IQelImSession>,
                      public IRateMonitorListener,
                      public IQelLocateRequestor,
                      public IDirectImSessionListener,
                      public IQelDimConversation,
                      public TQelSessionSubscriber,
                      public TQelRefCounted {
 public:
  // Internal states (the external state of each in InternalToExternalSessionState).
  enum EState : int32_t {
    kOffline = 0,
    kDimProposalSent = 1,
    kImIncoming = 2,
    kDimProposalReceived = 3,
    kChatInviteReceived = 4,
    kDimConnecting = 5,
    kChatRoomRequested = 6,
    kChatJoining = 7,
    kImAwaitingCerts = 8,
    kImOnline = 9,
    kImDimProposalSent = 10,
    kImChatInviteSent = 11,
    kImChatRoomRequested = 12,
    kImDimProposalReceived = 13,
    kImChatInviteReceived = 14,
    kImChatJoining = 15,
    kImDimConnecting = 16,
    kDimAwaitingCerts = 17,
    kDimOnline = 18,
    kDimChatInviteSent = 19,
    kDimChatRoomRequested = 20,
    kDimChatInviteReceived = 21,
    kDimChatJoining = 22,
    kChatAwaitingCerts = 23,
    kChatOnline = 24,
    kChatPaused = 25
  };
  static int32_t InternalToExternalSessionState(int32_t state);

  // A standard conversation with name (the peer's record user when given): registered
  // with the session; outgoing ones go online (or wait for certificates) with their
  // events one dispatch later, incoming ones are announced (500) and wait for Accept
  // unless the permissions say otherwise. 0x80000008 when the permissions deny it.
  static HRESULT Create(TQelSession* session, IUser* user, const char16_t* name, bool incoming,
                        bool secure, TQelImSession** out);
  // A direct-IM conversation with name: outgoing (no proposal) it proposes a peer
  // session, 0x80040261 when the peer's capabilities lack direct IM; with the peer's
  // proposal it is announced and waits for Accept unless the permissions say otherwise.
  static HRESULT CreateDirect(TQelSession* session, IUser* user, const char16_t* name,
                              IProposal* proposal, TQelImSession** out);
  // The permissions of the preference "qelos.im.<type>.permissions.<buddies|nonBuddies>".
  static HRESULT GetPermissions(TQelSession* session, int32_t type, bool buddy,
                                QelPermissions* out);

  // Entries of the session's IM-channel routes (qel_im_session_receive.cpp).
  HRESULT ImReceived(const char16_t* sender, IIm* im);
  HRESULT ImAck(const char16_t* sender, IUnknown* context);
  HRESULT ImError(const char16_t* sender, IUnknown* context, IError* error, int32_t category);
  HRESULT InputStateChange(const char16_t* name, int32_t state);
  HRESULT SessionEnded(const char16_t* name);
  HRESULT ImClientError(const char16_t*) { return S_OK; }
  // From an external state of 0: the conversation becomes an incoming standard one.
  HRESULT TransitionOfflineToIm();
  // A direct-IM proposal of the peer of this conversation: taken in states 0 and 9,
  // else rejected with reason 6.
  HRESULT TransitionToDirectIm(IProposal* proposal);
  // IQelDimConversation: this conversation; a stream server that is done is dropped
  // (0x8000FFFF when none is held, 0x80000003 for another server than those held).
  IDispatch* DimEventSource() override;
  HRESULT UnregisterDimServer(IUnknown* server) override;
  // The IM whose objects are arriving (0x80000008 when none).
  HRESULT GetStreamingIm(TQelIm** out);
  // Sends an IM (the host's, or the away message in answer to the peer).
  HRESULT SendIm(TQelIm* im, bool autoResponse);
  // Forgets the last away message sent, so the next IM of the peer is answered again.
  void ClearAutoResponse() { m_lastAutoResponse.Empty(); }
  int32_t State() const { return m_state; }
  int32_t ExternalState() const { return m_externalState; }
  const QUIB::TBstr& PeerName() const { return m_peerName; }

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
  HRESULT Invite(const char16_t* name, const char16_t* message, int32_t* transactionId) override;
  HRESULT CancelProposal(const char16_t* name) override;
  HRESULT Eject(const char16_t* name, const char16_t* message, int32_t* transactionId) override;
  HRESULT EndSession() override;
  // IQelImSession
  HRESULT get_Property_(QelImSessionProp id, VARIANT* out) override;
  HRESULT put_Property_(QelImSessionProp id, VARIANT value) override;
  HRESULT put_InputState(QelImInputState state) override;
  HRESULT SendIm(IQelIm* im) override;
  HRESULT SegmentIm(IQelIm* im) override;
  HRESULT ProposeChange(QelImSessionType type) override;
  HRESULT StopRecv() override;
  HRESULT StopSend() override;
  // IRateMonitorListener: event 611.
  HRESULT OnStateChange(IRateMonitor* monitor, RateState state) override;
  // IQelLocateRequestor: the peer's certificates were fetched (or failed); the last
  // answer of a conversation waiting for them takes it online.
  HRESULT OnRequestLocateResult(IQelUser* user, int32_t types, int32_t transactionId,
                                HRESULT result) override;
  // IDirectImSessionListener (qel_im_session_dim.cpp).
  HRESULT OnStateChange(IDirectImSession* session, RendezvousState state, IError* error) override;
  HRESULT OnMessageReceived(IDirectImSession* session, IIm* im, int64_t binaryLength,
                            IInputStream* stream) override;
  HRESULT OnInputStateChange(IDirectImSession* session, InputState state) override;
  HRESULT OnSessionFlagsChange(IDirectImSession* session, uint32_t oldFlags,
                               uint32_t newFlags) override;

 private:
  // A reference held for a scope.
  class TKeepAlive {
   public:
    explicit TKeepAlive(TQelImSession* self) : m_self(self) { m_self->AddRef(); }
    ~TKeepAlive() { m_self->Release(); }
    TKeepAlive(const TKeepAlive&) = delete;
    TKeepAlive& operator=(const TKeepAlive&) = delete;

   private:
    TQelImSession* m_self;
  };

  TQelImSession() = default;
  ~TQelImSession() override;
  void FinalRelease() override;

  HRESULT Init(TQelSession* session, IUser* user, const char16_t* name, bool incoming, bool secure);
  HRESULT InitDirect(TQelSession* session, IUser* user, const char16_t* name, IProposal* proposal);
  HRESULT CommonInit(TQelSession* session, IUser* user, const char16_t* name, int32_t type);
  HRESULT NewIncomingImSession();
  HRESULT NewOutgoingImSession();
  HRESULT AcceptIm();
  HRESULT ImOnline();
  HRESULT SetState(int32_t state, HRESULT result);
  HRESULT GetProposedSessionType(int32_t* out) const;
  HRESULT GetUserPermissions(int32_t type, const char16_t* name, QelPermissions* out);
  HRESULT RequestPeerCerts();
  bool PeerCertsUsable();
  HRESULT CleanUpIm();
  void DropRateMonitor();
  HRESULT WatchRateMonitor();
  HRESULT GetParticipant(const char16_t* name, TQelParticipant** out);
  HRESULT GetPropertyValue(int32_t id, VARIANT* out);
  HRESULT GetMaxImLength(VARIANT* out) const;
  HRESULT PutPersonality(const VARIANT& value);
  HRESULT PutRealTime(const VARIANT& value);

  // Direct IM (qel_im_session_dim.cpp).
  HRESULT SendProposalDim();
  HRESULT NewIncomingDirectImSession(IProposal* proposal);
  HRESULT AttachDimSession(IDirectImSession* session);
  HRESULT AcceptDirectIm();
  HRESULT RejectDirectIm(int32_t reason);
  HRESULT CleanUpDirectIm(bool keepRegistration);
  HRESULT CancelDirectIm(bool keepRegistration, int32_t next);
  HRESULT TransitionDirectImToIm(HRESULT result);
  HRESULT SetSessionType(int32_t type);
  HRESULT DimConnected();
  HRESULT DimOnline();
  HRESULT SendImDirectIm(TQelIm* im);
  HRESULT ReadDirectPref(const char16_t* key, bool& out);
  HRESULT GetDimSessionFlag(uint32_t bit, VARIANT* out);
  HRESULT GetCanStop(VARIANT* out);
  HRESULT PutDimSessionFlags();
  HRESULT StartInputServer(TQelIm* im);
  void AbandonDimServers();

  // Events of the conversation (the session's host events).
  void FireStateChange(int32_t state, HRESULT result);
  void FireChange(int32_t property);
  void FireParticipant(DISPID id, TQelParticipant* participant, bool now);
  void FireIm(DISPID id, TQelParticipant* participant, TQelIm* im);
  void FireSendResult(TQelParticipant* participant, TQelIm* im, HRESULT result);
  void FireInputState(const char16_t* name, int32_t state);
  void FireNotSent(TQelIm* im);

  // Sending (qel_im_session_send.cpp).
  HRESULT PrepareToSend(TQelIm* clone, bool autoResponse, bool& handled);
  HRESULT SendOnTransport(TQelIm* im);
  HRESULT SendImStandard(TQelIm* im);
  HRESULT ApplyBuddyIconStateToIm(IIm* im);
  HRESULT EncryptIm(IIm* im);

  // Receiving (qel_im_session_receive.cpp).
  HRESULT QueueIm(const char16_t* sender, IIm* im);
  HRESULT DispatchQueue();
  void ClearQueue();
  HRESULT DispatchIm(const char16_t* sender, IIm* im);
  HRESULT DeliverIm(const char16_t* sender, TQelParticipant* participant, TQelIm* im);
  HRESULT DecryptIm(IIm* im, bool* verified);
  HRESULT SendAutoResponse();
  bool IsSelf(const char16_t* name);

  bool m_fireAtOnce = false;
  bool m_secure = false;
  bool m_personalitySet = false;  // read by the personality items, not built yet
  bool m_sent = false;  // read by chat rollovers, not built yet
  bool m_channelActive = false;
  bool m_iconRequest = false;
  bool m_realTime = false;
  bool m_ending = false;
  bool m_rejecting = false;
  bool m_registered = false;
  bool m_inputPending = false;  // the input server waits for its IM
  int32_t m_type = QelImSessionType_Standard;
  int32_t m_externalState = QelSecondarySessionState_Offline;
  int32_t m_state = kOffline;
  int32_t m_peerInputState = QelImInputState_None;
  RateState m_rateState = RateStateNone;
  QUIB::TBstr m_lastAutoResponse;
  QUIB::TBstr m_peerName;
  QUIB::TBstr m_personality;
  TQelPtr<TQelParticipant> m_peer;
  TQelPtr<TQelUser> m_peerUser;
  TQelParticipantList m_participants;
  TQelPtr<IRateMonitor> m_rateMonitor;
  TQelPtr<IImChannel> m_channel;
  // Transaction ids of the conversation's certificate requests in flight.
  std::set<int32_t> m_certRequests;
  TQelPtr<IDirectImSession> m_dimSession;
  TQelPtr<IQelDimInputServer> m_inputServer;
  TQelPtr<IQelDimOutputServer> m_outputServer;
  // The receive queue: sender names and core IMs (one reference each), in arrival order.
  std::vector<std::pair<QUIB::TBstr, IIm*>> m_queue;
};

}  // namespace QELOS

#endif  // CLIENT_CONVERSATIONS_QEL_IM_SESSION_H
