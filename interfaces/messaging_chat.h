/* Chat rooms and chat navigation: the room identity record, the exchange descriptor
 * (IChatExchange, IChatExchange_Manager), the navigation manager's internal face
 * (IChatManagerInternal), the room (IChatRoom, IChatRoom_Manager) and the room's
 * listener (IChatRoomListener, registered through the room's IListenable). Usable
 * from C.
 *
 * Threads: the session's thread only; listeners and requestors are called there, in
 * registration order.
 * Ownership: strings handed out are allocated strings the caller frees with
 * QuibFreeString; interfaces handed out carry one reference for the caller; arguments
 * are borrowed for the call; listeners are held raw until they unregister. The
 * navigation manager lists its rooms without holding them; a room holds its manager.
 * Results: E_POINTER for a null out-pointer, E_FAIL for data that does not read
 * or a step that fails, E_UNEXPECTED when the object lacks what the call needs. */
#ifndef INTERFACES_MESSAGING_CHAT_H
#define INTERFACES_MESSAGING_CHAT_H

#include "interfaces/messaging_im_channel.h"
#include "interfaces/messaging_participant.h"
#include "interfaces/messaging_services.h"
#include "interfaces/session_rate.h"

ZOLT_DEFINE_GUID(IID_IChatManagerInternal, 0x7877CEDF, 0x6DFD, 0x45F2, 0xA8, 0xCA, 0x53, 0x48,
                 0x05, 0xA5, 0xC7, 0x44)
ZOLT_DEFINE_GUID(IID_IChatExchange, 0x15321629, 0xEF48, 0x4297, 0xBF, 0xED, 0x78, 0xE5, 0xBA, 0x4F,
                 0xE1, 0x6E)
ZOLT_DEFINE_GUID(IID_IChatExchange_Manager, 0x3EFFE976, 0xF9E6, 0x4C8D, 0x9D, 0xD2, 0x62, 0x57,
                 0x0B, 0xE2, 0x0B, 0xC4)
ZOLT_DEFINE_GUID(IID_IChatRoom, 0x6A8DEA23, 0x0DB8, 0x4DB7, 0xB4, 0xD7, 0xD8, 0x54, 0xA3, 0x9B,
                 0xD8, 0x4D)
ZOLT_DEFINE_GUID(IID_IChatRoom_Manager, 0x5D128CB4, 0xE222, 0x4968, 0xA5, 0x70, 0xEA, 0x6A, 0x87,
                 0x45, 0x4F, 0xB8)
ZOLT_DEFINE_GUID(IID_IChatRoomListener, 0x2A57548C, 0xCC0D, 0x4C2A, 0x9B, 0x9B, 0x6D, 0xCE, 0x44,
                 0x05, 0x5D, 0x56)

/* A room's identity; wire form U16 exchange, U8 cookie length, the cookie, U16
 * instance (cookie length + 5 bytes). */
typedef struct SChatRoomId {
  uint16_t exchange;
  uint8_t cookieLength;
  uint8_t cookie[255];
  uint16_t instance;
} SChatRoomId;

/* Flags of the invitation that brought the user into a room. */
typedef uint32_t ChatInviteFlags;
#define ChatInviteFlags_Rollover 0x1u
#define ChatInviteFlags_HiddenName 0x2u

#ifdef __cplusplus
struct IChatExchange_Manager;
struct IChatRoom_Manager;
struct IChatManagerInternal;
#else
typedef struct IChatExchange_Manager IChatExchange_Manager;
typedef struct IChatRoom_Manager IChatRoom_Manager;
typedef struct IChatManagerInternal IChatManagerInternal;
#endif

/* IChatManagerInternal = IChatManager plus, in slot order:
 * RequestExchangeChildren(requestor, exchange, context), RequestRoomChildren(requestor,
 * room, context), OnRoomDestroyed(room) (leaves the list; always 0), GetState(out) (the
 * navigation service's state; E_UNEXPECTED without a service). */
#define ZOLT_SELF IChatManagerInternal
ZOLT_INTERFACE_(IChatManagerInternal, IChatManager) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_ICHATMANAGER_METHODS)
  ZOLT_METHOD(RequestExchangeChildren)
  (ZOLT_THIS_ IChatInfoRequestor* requestor, IChatExchange_Manager* exchange, IUnknown* context)
      ZOLT_PURE;
  ZOLT_METHOD(RequestRoomChildren)
  (ZOLT_THIS_ IChatInfoRequestor* requestor, IChatRoom_Manager* room, IUnknown* context)
      ZOLT_PURE;
  ZOLT_METHOD(OnRoomDestroyed)(ZOLT_THIS_ IChatRoom_Manager* room) ZOLT_PURE;
  ZOLT_METHOD(GetState)(ZOLT_THIS_ ConnectionState* out) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IChatExchange (CLSID_ChatExchange): GetExchangeId, GetName, GetDescription,
 * GetDescriptionUrl, GetLanguage, GetMaxRoomNameLength (0 until described),
 * RequestChildRooms(requestor, context) (E_UNEXPECTED without a manager), DumpId(buffer)
 * (U16 2, U16 exchange id). */
#define ZOLT_SELF IChatExchange
ZOLT_INTERFACE_(IChatExchange, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(GetExchangeId)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetName)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(GetDescription)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(GetDescriptionUrl)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(GetLanguage)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(GetMaxRoomNameLength)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(RequestChildRooms)(ZOLT_THIS_ IChatInfoRequestor* requestor, IUnknown* context)
      ZOLT_PURE;
  ZOLT_METHOD(DumpId)(ZOLT_THIS_ IBuffer* buffer) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IChatExchange_Manager: Init(manager) (held raw), GetId, SetId, LoadDescription(buffer)
 * (U16 id, then a U16-count TLV block), Redirect(buffer, context) (not offered). */
#define ZOLT_SELF IChatExchange_Manager
ZOLT_INTERFACE_(IChatExchange_Manager, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ IChatManagerInternal* manager) ZOLT_PURE;
  ZOLT_METHOD(GetId)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(SetId)(ZOLT_THIS_ int32_t id) ZOLT_PURE;
  ZOLT_METHOD(LoadDescription)(ZOLT_THIS_ IBuffer* buffer) ZOLT_PURE;
  ZOLT_METHOD(Redirect)(ZOLT_THIS_ IBuffer* buffer, IUnknown* context) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IChatRoom (CLSID_ChatRoom, the manager of one group-0x0E service), in slot order
 * after IManager's Init. Getters of the description (0 or empty until described);
 * Join (1 when already in, ZOLT_E_LIMIT_REACHED at the room limit), Leave, IsInRoom (0 yes);
 * CreateMessage(text, language, out); EncryptMessage(im, signer) and
 * DecryptMessage(im, out signer, out verification) for secure rooms (1 when the
 * content decrypted but its signature did not verify); SendMessage(im, context) and
 * SendWhisper(name, im, context) (1 and nothing sent for an empty text, ZOLT_E_TOO_LARGE
 * above the room's message length); SetInputState(state) (1 when nothing is sent);
 * SendClientError(name, im, code); Ignore and Unignore(name); Invite(name, text,
 * language, flags, out proposal, time-out) hands the proposal to the caller, Invite2
 * tracks it (ZOLT_E_ALREADY_EXISTS for an occupant or a pending invitation); SecureInvite and
 * SecureInvite2 add the room key wrapped for the recipient and signed by the signer;
 * Eject(name, context); RequestChildRooms(requestor, context); DumpPrefixedId(buffer)
 * (U16 length, identity); DumpPrefixedIdAndKey(buffer, signer, recipient) (U16 length,
 * signed key blob); CancelProposal(name or null for all) (1 when none). */
#define ZOLT_SELF IChatRoom
ZOLT_INTERFACE_(IChatRoom, IManager) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ ISession* session, IService* service) ZOLT_PURE;
  ZOLT_METHOD(GetName)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(GetFullyQualifiedName)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(GetDescription)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(GetDescriptionUrl)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(GetLanguage)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(GetExchangeId)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetInstanceNumber)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetCreationTime)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetMaxMessageLength)(ZOLT_THIS_ int32_t* max, int32_t* second) ZOLT_PURE;
  ZOLT_METHOD(GetMaxOccupants)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetNumOccupants)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetOccupantList)(ZOLT_THIS_ IStringList** out) ZOLT_PURE;
  ZOLT_METHOD(GetInviteFlags)(ZOLT_THIS_ ChatInviteFlags* out) ZOLT_PURE;
  ZOLT_METHOD(GetRateMonitor)(ZOLT_THIS_ IRateMonitor** out) ZOLT_PURE;
  ZOLT_METHOD(IsSecure)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(Join)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(Leave)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(IsInRoom)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(CreateMessage)(ZOLT_THIS_ const char16_t* text, const char16_t* language, IIm** out)
      ZOLT_PURE;
  ZOLT_METHOD(EncryptMessage)(ZOLT_THIS_ IIm* im, IX509Certificate* signer) ZOLT_PURE;
  ZOLT_METHOD(DecryptMessage)
  (ZOLT_THIS_ IIm* im, IX509Certificate** signer, HRESULT* verification) ZOLT_PURE;
  ZOLT_METHOD(SendMessage)(ZOLT_THIS_ IIm* im, IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(SendWhisper)(ZOLT_THIS_ const char16_t* name, IIm* im, IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(SetInputState)(ZOLT_THIS_ InputState state) ZOLT_PURE;
  ZOLT_METHOD(SendClientError)(ZOLT_THIS_ const char16_t* name, IIm* im, ClientErrorCode code)
      ZOLT_PURE;
  ZOLT_METHOD(Ignore)(ZOLT_THIS_ const char16_t* name) ZOLT_PURE;
  ZOLT_METHOD(Unignore)(ZOLT_THIS_ const char16_t* name) ZOLT_PURE;
  ZOLT_METHOD(Invite)
  (ZOLT_THIS_ const char16_t* name, const char16_t* text, const char16_t* language,
   ChatInviteFlags flags, IProposal** out, int32_t timeoutSeconds) ZOLT_PURE;
  ZOLT_METHOD(Invite2)
  (ZOLT_THIS_ const char16_t* name, const char16_t* text, const char16_t* language,
   ChatInviteFlags flags, IUnknown* context, int32_t timeoutSeconds) ZOLT_PURE;
  ZOLT_METHOD(SecureInvite)
  (ZOLT_THIS_ const char16_t* name, const char16_t* text, const char16_t* language,
   IX509Certificate* signer, IX509Certificate* recipient, ChatInviteFlags flags, IProposal** out,
   int32_t timeoutSeconds) ZOLT_PURE;
  ZOLT_METHOD(SecureInvite2)
  (ZOLT_THIS_ const char16_t* name, const char16_t* text, const char16_t* language,
   IX509Certificate* signer, IX509Certificate* recipient, ChatInviteFlags flags,
   IUnknown* context, int32_t timeoutSeconds) ZOLT_PURE;
  ZOLT_METHOD(Eject)(ZOLT_THIS_ const char16_t* name, IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(RequestChildRooms)(ZOLT_THIS_ IChatInfoRequestor* requestor, IUnknown* context)
      ZOLT_PURE;
  ZOLT_METHOD(DumpPrefixedId)(ZOLT_THIS_ IBuffer* buffer) ZOLT_PURE;
  ZOLT_METHOD(DumpPrefixedIdAndKey)
  (ZOLT_THIS_ IBuffer* buffer, IX509Certificate* signer, IX509Certificate* recipient) ZOLT_PURE;
  ZOLT_METHOD(CancelProposal)(ZOLT_THIS_ const char16_t* name) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IChatRoom_Manager: what the navigation manager asks of a room. Init(manager) (held),
 * SecureInit(key data or null) (E_UNEXPECTED the second time), LoadRoomId(buffer),
 * LoadDescription(buffer) (U8 detail, U16-count TLV block), DumpRoomId(buffer),
 * SetRoomId(record), IsSameRoom(record) (0 when equal), SetInviteFlags(flags). */
#define ZOLT_SELF IChatRoom_Manager
ZOLT_INTERFACE_(IChatRoom_Manager, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ IChatManagerInternal* manager) ZOLT_PURE;
  ZOLT_METHOD(SecureInit)(ZOLT_THIS_ IBuffer* keyData) ZOLT_PURE;
  ZOLT_METHOD(LoadRoomId)(ZOLT_THIS_ IBuffer* buffer) ZOLT_PURE;
  ZOLT_METHOD(LoadDescription)(ZOLT_THIS_ IBuffer* buffer) ZOLT_PURE;
  ZOLT_METHOD(DumpRoomId)(ZOLT_THIS_ IBuffer* buffer) ZOLT_PURE;
  ZOLT_METHOD(SetRoomId)(ZOLT_THIS_ ZOLT_REF(SChatRoomId) id) ZOLT_PURE;
  ZOLT_METHOD(IsSameRoom)(ZOLT_THIS_ ZOLT_REF(SChatRoomId) id) ZOLT_PURE;
  ZOLT_METHOD(SetInviteFlags)(ZOLT_THIS_ ChatInviteFlags flags) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IChatRoomListener: every call gets the room first; arguments are lent for the call.
 * OnStateChange(state, error), OnInfoUpdate, OnUserJoined(participant),
 * OnUserLeft(participant), OnInviteReply(name, context, error or null),
 * OnEjectReply(name, context, error or null), OnMessageReceived(sender, im, whisper 1
 * or 0), OnClientError(name, cookie, code, rest of the payload),
 * OnInputStateChange(name, state), OnHostError(context, error), OnPaused, OnResumed. */
#define ZOLT_SELF IChatRoomListener
ZOLT_INTERFACE_(IChatRoomListener, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnStateChange)(ZOLT_THIS_ IChatRoom* room, ConnectionState state, IError* error)
      ZOLT_PURE;
  ZOLT_METHOD(OnInfoUpdate)(ZOLT_THIS_ IChatRoom* room) ZOLT_PURE;
  ZOLT_METHOD(OnUserJoined)(ZOLT_THIS_ IChatRoom* room, IParticipant* participant) ZOLT_PURE;
  ZOLT_METHOD(OnUserLeft)(ZOLT_THIS_ IChatRoom* room, IParticipant* participant) ZOLT_PURE;
  ZOLT_METHOD(OnInviteReply)
  (ZOLT_THIS_ IChatRoom* room, const char16_t* name, IUnknown* context, IError* error) ZOLT_PURE;
  ZOLT_METHOD(OnEjectReply)
  (ZOLT_THIS_ IChatRoom* room, const char16_t* name, IUnknown* context, IError* error) ZOLT_PURE;
  ZOLT_METHOD(OnMessageReceived)
  (ZOLT_THIS_ IChatRoom* room, IParticipant* sender, IIm* im, int32_t whisper) ZOLT_PURE;
  ZOLT_METHOD(OnClientError)
  (ZOLT_THIS_ IChatRoom* room, const char16_t* name, ZOLT_REF(tagKemoCookie) cookie,
   uint16_t code, IBuffer* data) ZOLT_PURE;
  ZOLT_METHOD(OnInputStateChange)
  (ZOLT_THIS_ IChatRoom* room, const char16_t* name, InputState state) ZOLT_PURE;
  ZOLT_METHOD(OnHostError)(ZOLT_THIS_ IChatRoom* room, IUnknown* context, IError* error)
      ZOLT_PURE;
  ZOLT_METHOD(OnPaused)(ZOLT_THIS_ IChatRoom* room) ZOLT_PURE;
  ZOLT_METHOD(OnResumed)(ZOLT_THIS_ IChatRoom* room) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_MESSAGING_CHAT_H */
