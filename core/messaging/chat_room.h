// ZOLT::TChatRoom (CLSID_ChatRoom): one chat room, the manager of its own group-0x0E
// service and server connection. It keeps the room's description and occupants, sends
// the user's messages, whispers, typing events, ejections and invitations (rendezvous
// proposals on message channel 2), follows the server's pause and resume, and tells
// its IChatRoomListener listeners. A secure room (exchange 2) also holds the room key
// and signs and encrypts its messages (chat_room_secure.cpp).
//
// The room holds its navigation manager, which lists it raw; it leaves that list on
// its final release. Occupants and ignored users are hash maps keyed by the normal
// form of the screen name.
//
// Threads: the session's thread only; no locks.
#ifndef CORE_MESSAGING_CHAT_ROOM_H
#define CORE_MESSAGING_CHAT_ROOM_H

#include <string>
#include <unordered_map>
#include <vector>

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/component/listenable.h"
#include "core/messaging/chat_room_id.h"
#include "core/session/service_owner_impl.h"
#include "interfaces/class_ids.h"
#include "interfaces/messaging_chat.h"
#include "interfaces/peer_rendezvous.h"
#include "interfaces/security_cms.h"
#include "interfaces/session_session.h"
#include "runtime/bstr.h"

namespace ZOLT {

// Joins four roles in one object: IChatRoom for users of the room, IChatRoom_Manager for setting
// its identity, key and description, IServiceOwner for what comes back from the server, and
// IProposalOwner for the outcome of invitations. Requests go out with a context, and that context
// comes back with the answer or the timeout, so the room can tell which request ended. The
// identity in m_id must be in place before SecureInit is given a key blob, because the blob's
// identity is compared with it. The secure operations in turn depend on SecureInit having
// succeeded.
class TChatRoom : public IChatRoom,
                  public IChatRoom_Manager,
                  public IServiceOwnerImpl,
                  public IProposalOwner,
                  public IListenableImpl<IChatRoomListener, &IID_IChatRoomListener>,
                  public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                  public KVET::CComCoClass<TChatRoom, &CLSID_ChatRoom> {
 public:
  // Lists what QueryInterface answers, so a newly added interface needs an entry here as well as a
  // base class. The IManager entry names IChatRoom as the branch to cast through.
  KVET_BEGIN_COM_MAP(TChatRoom)
  KVET_COM_INTERFACE_ENTRY2(IManager, IChatRoom)
  KVET_COM_INTERFACE_ENTRY(IChatRoom)
  KVET_COM_INTERFACE_ENTRY(IChatRoom_Manager)
  KVET_COM_INTERFACE_ENTRY(IServiceOwner)
  KVET_COM_INTERFACE_ENTRY(IProposalOwner)
  KVET_COM_INTERFACE_ENTRY(IListenable)
  KVET_END_COM_MAP()

  static constexpr HRESULT kRoomLimitReached = ZOLT_E_LIMIT_REACHED;
  static constexpr HRESULT kMessageTooLong = ZOLT_E_TOO_LARGE;
  static constexpr HRESULT kAlreadyInvited = ZOLT_E_ALREADY_EXISTS;

  // Declared here only so that the answer handlers can take pointers; code that reads the fields
  // needs the full definitions first. An eject answer is handled with SMessageContext, an uneject
  // answer with SUnejectContext.
  struct SMessageContext;
  struct SUnejectContext;

  TChatRoom() = default;
  // Not copyable: the reference count and the manager's raw list entry belong to one object, and a
  // copy would not be in that list.
  TChatRoom(const TChatRoom&) = delete;
  TChatRoom& operator=(const TChatRoom&) = delete;
  // Leaving the manager's list has to happen while m_manager is still held; an entry left behind
  // would be a dangling raw pointer.
  void FinalRelease();

  // IChatRoom.
  HRESULT Init(ISession* session, IService* service) override;
  HRESULT GetName(char16_t** out) override;
  HRESULT GetFullyQualifiedName(char16_t** out) override;
  HRESULT GetDescription(char16_t** out) override;
  HRESULT GetDescriptionUrl(char16_t** out) override;
  HRESULT GetLanguage(char16_t** out) override;
  HRESULT GetExchangeId(int32_t* out) override;
  HRESULT GetInstanceNumber(int32_t* out) override;
  HRESULT GetCreationTime(int32_t* out) override;
  HRESULT GetMaxMessageLength(int32_t* max, int32_t* second) override;
  HRESULT GetMaxOccupants(int32_t* out) override;
  HRESULT GetNumOccupants(int32_t* out) override;
  HRESULT GetOccupantList(IStringList** out) override;
  HRESULT GetInviteFlags(ChatInviteFlags* out) override;
  HRESULT GetRateMonitor(IRateMonitor** out) override;
  HRESULT IsSecure() override;
  HRESULT Join() override;
  HRESULT Leave() override;
  HRESULT IsInRoom() override;
  HRESULT CreateMessage(const char16_t* text, const char16_t* language, IIm** out) override;
  // Rewrites im in place and answers E_UNEXPECTED until SecureInit has succeeded.
  HRESULT EncryptMessage(IIm* im, IX509Certificate* signer) override;
  // S_FALSE means that the text was loaded but its signature did not verify. SUCCEEDED is true for
  // S_FALSE too, so a caller that cares about the signature must compare with S_OK or read
  // verification.
  HRESULT DecryptMessage(IIm* im, IX509Certificate** signer, HRESULT* verification) override;
  HRESULT SendMessage(IIm* im, IUnknown* context) override;
  HRESULT SendWhisper(const char16_t* name, IIm* im, IUnknown* context) override;
  HRESULT SetInputState(InputState state) override;
  HRESULT SendClientError(const char16_t* name, IIm* im, ClientErrorCode code) override;
  HRESULT Ignore(const char16_t* name) override;
  HRESULT Unignore(const char16_t* name) override;
  // Hands the proposal back through out, where Invite2 takes a request context instead.
  HRESULT Invite(const char16_t* name, const char16_t* text, const char16_t* language,
                 ChatInviteFlags flags, IProposal** out, int32_t timeoutSeconds) override;
  HRESULT Invite2(const char16_t* name, const char16_t* text, const char16_t* language,
                  ChatInviteFlags flags, IUnknown* context, int32_t timeoutSeconds) override;
  HRESULT SecureInvite(const char16_t* name, const char16_t* text, const char16_t* language,
                       IX509Certificate* signer, IX509Certificate* recipient,
                       ChatInviteFlags flags, IProposal** out, int32_t timeoutSeconds) override;
  HRESULT SecureInvite2(const char16_t* name, const char16_t* text, const char16_t* language,
                        IX509Certificate* signer, IX509Certificate* recipient,
                        ChatInviteFlags flags, IUnknown* context,
                        int32_t timeoutSeconds) override;
  HRESULT Eject(const char16_t* name, IUnknown* context) override;
  HRESULT RequestChildRooms(IChatInfoRequestor* requestor, IUnknown* context) override;
  HRESULT DumpPrefixedId(IBuffer* buffer) override;
  // Fails in a room without a key. The output suits one recipient only, since the key inside is
  // wrapped for that certificate.
  HRESULT DumpPrefixedIdAndKey(IBuffer* buffer, IX509Certificate* signer,
                               IX509Certificate* recipient) override;
  HRESULT CancelProposal(const char16_t* name) override;

  // IChatRoom_Manager.
  HRESULT Init(IChatManagerInternal* manager) override;
  // Succeeds once per room; a later call answers E_UNEXPECTED. Null keyData creates a new key,
  // while a blob must carry the identity already in m_id, so LoadRoomId or SetRoomId has to come
  // first.
  HRESULT SecureInit(IBuffer* keyData) override;
  HRESULT LoadRoomId(IBuffer* buffer) override;
  HRESULT LoadDescription(IBuffer* buffer) override;
  HRESULT DumpRoomId(IBuffer* buffer) override;
  HRESULT SetRoomId(const SChatRoomId& id) override;
  HRESULT IsSameRoom(const SChatRoomId& id) override;
  HRESULT SetInviteFlags(ChatInviteFlags flags) override;

  // IServiceOwner.
  HRESULT OnKemoArrival(IService* service, uint16_t subtype, IBuffer* payload,
                        uint16_t requestSubtype, IUnknown* context, bool more) override;
  // A timeout brings no payload: the request subtype and the context are all that identify the
  // request, so whatever is needed to report it must be put in the context when sending.
  HRESULT OnTimeout(IService* service, uint16_t requestSubtype, IUnknown* context) override;
  HRESULT OnStateChange(IService* service, ConnectionState state, IError* error) override;
  HRESULT OnConnect() override;

  // IProposalOwner (invitations the room tracks).
  HRESULT OnProposalAcked(IProposal*) override { return S_OK; }
  HRESULT OnProposalError(IProposal* proposal, IError* error) override;
  // Does nothing, so this callback does not take an accepted invitation out of m_pending.
  HRESULT OnProposalAccepted(IProposal*) override { return S_OK; }
  HRESULT OnProposalRejected(IProposal* proposal, RejectReason reason, IBuffer* data) override;
  HRESULT OnProposalCountered(IProposal*, IProposal*) override { return E_NOTIMPL; }
  HRESULT OnProposalTimeout(IProposal* proposal) override;
  // Leaves m_pending alone too, so code that cancels a tracked proposal cannot count on this
  // callback to remove it.
  HRESULT OnProposalCancelled(IProposal*, CancelReason) override { return S_OK; }

 private:
  HRESULT SendChatMessage(const char16_t* recipient, IIm* im, IUnknown* context);
  // The parameters cover all four public invite calls: secure and the certificates for the secure
  // pair, out for the calls that return the proposal, context for those that take one.
  HRESULT SendInvitation(const char16_t* name, const char16_t* text, const char16_t* language,
                         IX509Certificate* signer, IX509Certificate* recipient, bool secure,
                         ChatInviteFlags flags, IProposal** out, IUnknown* context,
                         int32_t timeoutSeconds);
  HRESULT BuildServiceData(IX509Certificate* signer, IX509Certificate* recipient, bool secure,
                           ChatInviteFlags flags, IBuffer** out);
  HRESULT SendUneject(const char16_t* name, IProposal* proposal, int32_t timeoutSeconds);
  HRESULT FinishProposal(IProposal* proposal, IError* error);
  HRESULT SendNamed(uint16_t subtype, const char16_t* name, IUnknown* context);

  // Arrivals.
  HRESULT HandleDescriptionUpdate(IBuffer* payload);
  HRESULT HandleJoined(IBuffer* payload);
  HRESULT HandleLeft(IBuffer* payload);
  HRESULT HandleMessage(IBuffer* payload);
  HRESULT HandleClientError(IBuffer* payload);
  HRESULT HandlePause();
  HRESULT HandleResume();
  HRESULT HandleTyping(IBuffer* payload);
  HRESULT HandleOwner(IBuffer* payload);
  void OccupantJoined(IParticipant* participant);
  HRESULT HandleFailure(uint16_t requestSubtype, IUnknown* context, IError* error);
  HRESULT HandleEjectAnswer(SMessageContext* request, IError* error);
  HRESULT HandleUnejectAnswer(SUnejectContext* request, IError* error);

  // The name must already be in normal form, here and in the four helpers below. ChatNormalName
  // gives "A B" and "AB" the same form, whereas a name passed as typed could miss its match.
  static bool IsProposedTo(IProposal* proposal, const QUIB::TBstr& normal);
  // The room's reference lies in m_pending, so take a CComPtr to the result before doing anything
  // that may erase the entry.
  IProposal* FindPending(const QUIB::TBstr& normal);
  bool IsOccupant(const QUIB::TBstr& normal) const;
  bool IsEjected(const QUIB::TBstr& normal) const;
  void ForgetEjected(const QUIB::TBstr& normal);

  // Secure rooms.
  HRESULT MakeKeyBlob(IX509Certificate* signer, IX509Certificate* recipient, IBuffer** out);

  KVET::CComPtr<IService> m_service;
  KVET::CComPtr<ISession> m_session;
  // A counted reference, so the manager is still there when the room leaves its list. The
  // manager's pointer back is raw, which avoids a reference cycle.
  KVET::CComPtr<IChatManagerInternal> m_manager;
  KVET::CComPtr<IImChannel> m_imChannel;
  KVET::CComPtr<IRendezvousChannel> m_rendezvousChannel;
  // Starts all zero. Both the making and the checking of key blobs use it, so it must not change
  // between them.
  TChatRoomId m_id;
  ChatInviteFlags m_inviteFlags = 0;
  // SecureInit sets this and m_key together, after its last step that can fail, so either both are
  // null or both are set.
  KVET::CComPtr<ICmsServices> m_cms;
  KVET::CComPtr<ISymmetricKey> m_key;
  QUIB::TBstr m_name;
  QUIB::TBstr m_fullyQualifiedName;
  QUIB::TBstr m_description;
  QUIB::TBstr m_descriptionUrl;
  QUIB::TBstr m_language;
  uint32_t m_roomFlags = 0;
  int32_t m_creationTime = 0;
  int32_t m_maxMessageLength = 0;
  int32_t m_secondMaxMessageLength = 0;
  int32_t m_maxOccupants = 0;
  InputState m_lastInputState = InputState_None;
  // Keyed by std::u16string, which has a standard hash. Iteration order is unspecified and may
  // change on insertion, so nothing should rely on the order of a list built from it.
  std::unordered_map<std::u16string, KVET::CComPtr<IParticipant>> m_occupants;
  std::unordered_map<std::u16string, QUIB::TBstr> m_ignored;
  // Erasing an entry drops the room's reference and invalidates iterators into the vector.
  std::vector<KVET::CComPtr<IProposal>> m_pending;  // tracked invitations, each owned by the room
  bool m_paused = false;
  // Unlike the maps above, a vector does not keep out duplicates by itself, so code that adds a
  // name has to check for it.
  std::vector<QUIB::TBstr> m_ejected;  // normal forms
};

}  // namespace ZOLT

#endif  // CORE_MESSAGING_CHAT_ROOM_H
