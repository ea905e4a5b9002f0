// TQelImSession: the host's object for one IM conversation with one peer
// (IQelImSession, a secondary session of service 1), relayed by the server through the
// core IM channel. It keeps an internal state of 26 values mapped onto the external
// secondary-session states, the peer and the participant list, the IMs received while
// it waits for the host, and the typing and away-response state of the conversation.
// Everything it reports leaves as host events of its session.
//
// A chat conversation (session type 2) is bound to one core chat room; a standard
// conversation that asks for a room invites its peer there and goes on as the chat once
// the peer joins (qel_im_session_chat.cpp). Direct-IM conversations run over a peer
// session of the core direct-IM agent (qel_im_session_dim.cpp).
//
// Life: made by the session (outgoing with IQelSession::CreateImSession, incoming for
// the first IM of a peer) and registered with it under the peer's name; the session
// holds it raw. It unregisters when it ends or goes. The re-entrance guards of
// EndSession and Reject, and the certificate requests in flight, are the object's own.
//
// Secure conversations (security enabled for an outgoing one, a signed and encrypted
// first IM for an incoming one) wait for the peer's certificates through the session's
// locate manager, then sign and encrypt what they send and open and verify what they
// receive; an IM that cannot be opened is dropped without an event. A secure room does
// the same through the room's key, with the certificates of its participants.
//
// Threads: the session's thread only. Ownership: interface outputs carry a reference;
// VARIANT outputs are the caller's; IMs passed in stay the caller's.
#ifndef CLIENT_CONVERSATIONS_QEL_IM_SESSION_H
#define CLIENT_CONVERSATIONS_QEL_IM_SESSION_H

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "client/conversations/qel_dim_embeds_info.h"
#include "client/conversations/qel_dim_streams.h"
#include "client/conversations/qel_im.h"
#include "client/conversations/qel_locate_manager.h"
#include "client/conversations/qel_participant_list.h"
#include "client/session/qel_context.h"
#include "client/session/qel_object.h"
#include "client/session/qel_session_subscriber.h"
#include "interfaces/messaging_chat.h"
#include "interfaces/messaging_im_channel.h"
#include "interfaces/peer_direct_im.h"
#include "interfaces/messaging_services.h"
#include "interfaces/peer_proposal.h"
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
  // unless the permissions say otherwise. E_FAIL when the permissions deny it.
  static HRESULT Create(TQelSession* session, IUser* user, const char16_t* name, bool incoming,
                        bool secure, TQelImSession** out);
  // A direct-IM conversation with name: outgoing (no proposal) it proposes a peer
  // session, QEL_E_NOT_SUPPORTED_BY_PEER when the peer's capabilities lack direct IM;
  // with the peer's proposal it is announced and waits for Accept unless the
  // permissions say otherwise.
  static HRESULT CreateDirect(TQelSession* session, IUser* user, const char16_t* name,
                              IProposal* proposal, TQelImSession** out);
  // A chat conversation for the room (a generated "Chat" name when room is empty) on the
  // exchange (0: 2 when secure, else 4) and instance; it asks for the room at once and
  // is listed in the session's chat list. Its events come one dispatch later.
  static HRESULT CreateChat(TQelSession* session, const char16_t* room, int32_t exchange,
                            int32_t instance, TQelImSession** out);
  // A chat conversation for a received invitation: it asks for the proposed room and is
  // announced (500) once the room is known, then waits for Accept unless the chat
  // permissions say otherwise. E_FAIL when the permissions refuse it.
  static HRESULT CreateIncomingChat(TQelSession* session, IProposal* proposal,
                                    TQelImSession** out);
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
  // (E_UNEXPECTED when none is held, E_INVALIDARG for another server than those held).
  IDispatch* DimEventSource() override;
  HRESULT UnregisterDimServer(IUnknown* server) override;
  // The IM whose objects are arriving (E_FAIL when none).
  HRESULT GetStreamingIm(TQelIm** out);
  // Sends an IM (the host's, or the away message in answer to the peer).
  HRESULT SendIm(TQelIm* im, bool autoResponse);
  // Forgets the last away message sent, so the next IM of the peer is answered again.
  void ClearAutoResponse() { m_lastAutoResponse.Empty(); }
  int32_t State() const { return m_state; }
  int32_t ExternalState() const { return m_externalState; }
  int32_t SessionType() const { return m_type; }
  const QUIB::TBstr& PeerName() const { return m_peerName; }
  const QUIB::TBstr& RoomName() const { return m_roomName; }
  int32_t Exchange() const { return m_exchange; }
  IChatRoom* Room() const { return m_room.Get(); }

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

  // The room's requestor and listener calls (through the conversation's chat link).
  HRESULT OnRequestRoomComplete(IChatRoom* room);
  HRESULT OnRequestRoomError(IError* error);
  HRESULT OnRoomStateChange(IChatRoom* room, ConnectionState state, IError* error);
  HRESULT OnRoomInfoUpdate();
  HRESULT OnRoomUserJoined(IParticipant* participant);
  HRESULT OnRoomUserLeft(IParticipant* participant);
  HRESULT OnRoomInviteReply(const char16_t* name, IUnknown* context, IError* error);
  HRESULT OnRoomEjectReply(const char16_t* name, IUnknown* context, IError* error);
  HRESULT OnRoomMessage(IParticipant* sender, IIm* im);
  HRESULT OnRoomHostError(IUnknown* context, IError* error);
  HRESULT OnRoomPaused() { return SetState(kChatPaused, S_OK); }
  HRESULT OnRoomResumed() { return SetState(kChatOnline, S_OK); }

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

  // The conversation's requestor of rooms and listener of its room; counted with it.
  class TChatLink : public IChatRoomRequestor, public IChatRoomListener, public IProposalOwner {
   public:
    explicit TChatLink(TQelImSession* owner) : m_owner(owner) {}
    HRESULT QueryInterface(const GUID& iid, void** out) override;
    uint32_t AddRef() override { return m_owner->AddRef(); }
    uint32_t Release() override { return m_owner->Release(); }
    HRESULT OnRequestRoomComplete(const char16_t* name, IUnknown* context,
                                  IChatRoom* room) override;
    HRESULT OnRequestRoomError(const char16_t* name, IUnknown* context, IError* error) override;
    HRESULT OnStateChange(IChatRoom* room, ConnectionState state, IError* error) override;
    HRESULT OnInfoUpdate(IChatRoom* room) override;
    HRESULT OnUserJoined(IChatRoom* room, IParticipant* participant) override;
    HRESULT OnUserLeft(IChatRoom* room, IParticipant* participant) override;
    HRESULT OnInviteReply(IChatRoom* room, const char16_t* name, IUnknown* context,
                          IError* error) override;
    HRESULT OnEjectReply(IChatRoom* room, const char16_t* name, IUnknown* context,
                         IError* error) override;
    HRESULT OnMessageReceived(IChatRoom* room, IParticipant* sender, IIm* im,
                              int32_t whisper) override;
    HRESULT OnClientError(IChatRoom* room, const char16_t* name, const tagKemoCookie& cookie,
                          uint16_t code, IBuffer* data) override;
    HRESULT OnInputStateChange(IChatRoom* room, const char16_t* name, InputState state) override;
    HRESULT OnHostError(IChatRoom* room, IUnknown* context, IError* error) override;
    HRESULT OnPaused(IChatRoom* room) override;
    HRESULT OnResumed(IChatRoom* room) override;
    // IProposalOwner: only the sender's withdrawal of a received invitation matters.
    HRESULT OnProposalAcked(IProposal*) override { return S_OK; }
    HRESULT OnProposalError(IProposal*, IError*) override { return S_OK; }
    HRESULT OnProposalAccepted(IProposal*) override { return S_OK; }
    HRESULT OnProposalRejected(IProposal*, RejectReason, IBuffer*) override { return S_OK; }
    HRESULT OnProposalCountered(IProposal*, IProposal*) override { return S_OK; }
    HRESULT OnProposalTimeout(IProposal*) override { return S_OK; }
    HRESULT OnProposalCancelled(IProposal* proposal, CancelReason reason) override;

   private:
    TQelImSession* m_owner;
  };
  struct SChatInvitation {
    QUIB::TBstr name;
    QUIB::TBstr message;
    int32_t id = 0;
  };
  // An invitation of a secure room waiting for its peer's certificates: a received one
  // (its proposal) or one to send (invitee, message, invite flags, transaction id).
  struct SProposalCertContext {
    bool incoming = false;
    QUIB::TBstr name;
    QUIB::TBstr message;
    ChatInviteFlags flags = 0;
    int32_t id = 0;
    TQelPtr<IProposal> proposal;
    TQelPtr<TQelUser> user;
  };
  // The waiting invitations by the transaction id of their certificate request.
  using TransIdMap = std::map<int32_t, SProposalCertContext>;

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
  HRESULT RequestUserCerts(TQelUser* user, int32_t* transactionId);
  static bool CertsUsable(TQelUser* user);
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
  void ReleaseDimServers(bool report);
  // Chat (qel_im_session_chat.cpp).
  HRESULT InitChat(TQelSession* session, const char16_t* room, int32_t exchange,
                   int32_t instance);
  HRESULT GetChatManager(IChatManager** out);
  HRESULT NewIncomingChatSession(IProposal* proposal);
  HRESULT IncomingRoom();
  HRESULT HostTime(int32_t& seconds);
  HRESULT GetRolloverImSession(TQelImSession** out);
  TQelImSession* GetDuplicateChatImSession();
  HRESULT TransitionToChat(TQelImSession* from, QelPermissions permission);
  HRESULT AcceptChat();
  HRESULT RejectChat(HRESULT reason);
  void DropProposal();
  HRESULT NewOutgoingChatSession(bool generateName);
  HRESULT RequestChatRoom();
  HRESULT JoinChatRoom();
  HRESULT ChatOnline();
  HRESULT TransitionToChatComplete();
  HRESULT CleanUpUponEnteringChatRoom();
  HRESULT WatchRoomRateMonitor();
  HRESULT InviteChat(const char16_t* name, const char16_t* message, int32_t id);
  HRESULT SendProposalChat(const char16_t* name, const char16_t* message, int32_t id,
                           bool rollover);
  HRESULT SendInvitation(const QUIB::TBstr& name, const char16_t* message, ChatInviteFlags flags,
                         int32_t id, TQelUser* invitee);
  HRESULT ContinueInvitation(SProposalCertContext& context);
  HRESULT SendSecureInvitation(SProposalCertContext& context);
  HRESULT RequestProposedRoom(IProposal* proposal);
  HRESULT RequestSecureProposal(IProposal* proposal);
  HRESULT RequestParticipantCerts(TQelParticipant* participant);
  HRESULT RequestRoomCerts();
  HRESULT RoomCertsComplete();
  void SendRoomKeyToGateway();
  void FailWaitingInvitations(HRESULT result);
  HRESULT ChatRoomNameNotForDisplay();
  HRESULT FlushChatInvitations();
  bool InvitationComplete(const char16_t* name);
  HRESULT InvitationFailed(const char16_t* name, HRESULT result, bool ended, IUnknown* context);
  HRESULT CancelProposalChat(const char16_t* name);
  bool RemoveInvitation(const char16_t* name);
  bool DropWaitingInvitations(const char16_t* name);
  HRESULT EjectChat(const char16_t* name, int32_t* transactionId);
  HRESULT GetInvitees(VARIANT* out) const;
  HRESULT GetChatProperty(int32_t id, VARIANT* out);
  HRESULT CleanUpChat(HRESULT result);
  HRESULT SendImChat(TQelIm* im);
  int32_t TakeContextId(IUnknown* context);
  void ReleaseContexts();
  void FireChangeDeferred(int32_t property);
  void FireInviteResult(DISPID id, const char16_t* name, int32_t transactionId, HRESULT result);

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
  HRESULT ApplyPersonalityToIm(IIm* im);
  HRESULT PersonalityItem(PixoItemType type, VARIANT* out);
  HRESULT ApplyBuddyIconStateToIm(IIm* im);
  HRESULT EncryptIm(IIm* im);

  // Receiving (qel_im_session_receive.cpp).
  HRESULT QueueIm(const char16_t* sender, IIm* im);
  HRESULT DispatchQueue();
  void ClearQueue();
  HRESULT DispatchIm(const char16_t* sender, IIm* im);
  HRESULT DeliverIm(const char16_t* sender, TQelParticipant* participant, TQelIm* im);
  HRESULT DecryptIm(IIm* im, bool* verified);
  HRESULT DecryptRoomIm(const char16_t* sender, IIm* im, bool* verified);
  HRESULT SendAutoResponse();
  bool IsSelf(const char16_t* name);

  bool m_fireAtOnce = false;
  bool m_secure = false;
  bool m_personalitySet = false;
  bool m_sent = false;  // an IM was sent (read when a chat continues the conversation)
  bool m_channelActive = false;
  bool m_iconRequest = false;
  bool m_realTime = false;
  bool m_ending = false;
  bool m_rejecting = false;
  bool m_registered = false;
  bool m_inputPending = false;  // the input server waits for its IM
  bool m_outgoingChat = false;
  bool m_generatedName = false;
  bool m_chatListed = false;
  int32_t m_exchange = 0;
  int32_t m_instance = 0;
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
  // Transaction ids of the certificate requests in flight for the peer or a secure
  // room's participants.
  std::set<int32_t> m_certRequests;
  // The users of a secure room's participants, kept so that their certificates stay
  // known while the conversation is in the room.
  std::vector<TQelPtr<TQelUser>> m_roomUsers;
  // Secure-room invitations waiting for their peer's certificates.
  TransIdMap m_certContexts;
  TQelPtr<IDirectImSession> m_dimSession;
  TQelPtr<IQelDimInputServer> m_inputServer;
  TQelPtr<IQelDimOutputServer> m_outputServer;
  TChatLink m_chatLink{this};
  TQelPtr<IChatRoom> m_room;
  TQelPtr<IProposal> m_proposal;
  QUIB::TBstr m_roomName;
  std::vector<QUIB::TBstr> m_inviteesSent;
  std::vector<SChatInvitation> m_invitations;
  // Contexts of invitations and ejections awaiting the room's answer (one reference each).
  std::vector<TQelContext*> m_contexts;
  // The receive queue: sender names and core IMs (one reference each), in arrival order.
  std::vector<std::pair<QUIB::TBstr, IIm*>> m_queue;
};

}  // namespace QELOS

#endif  // CLIENT_CONVERSATIONS_QEL_IM_SESSION_H
