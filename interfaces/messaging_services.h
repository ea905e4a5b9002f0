/* The smaller service managers: administration (group 7), alerts (0x18), gateway
 * (0x16), plug-in verification (0x22), statistics (0x0B) and chat navigation (0x0D),
 * with their requestors and listeners.
 *
 * Threads: the session's thread only; requestors and listeners are called there.
 * Ownership: interfaces and strings handed out belong to the caller (strings are
 * allocated strings freed with QuibFreeString); arguments are borrowed for the call;
 * requestors are held until their answer. Usable from C. */
#ifndef INTERFACES_MESSAGING_SERVICES_H
#define INTERFACES_MESSAGING_SERVICES_H

#include "interfaces/messaging_im.h"
#include "interfaces/net_lists.h"
#include "interfaces/peer_proposal.h"
#include "interfaces/security_x509.h"
#include "interfaces/session_service.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

ZOLT_DEFINE_GUID(IID_IAdminManager, 0x9D516AF6, 0xC1A1, 0x45C8, 0xA9, 0xC8, 0xC9, 0x2C, 0x2D, 0xB8,
                 0xF9, 0xC5)
ZOLT_DEFINE_GUID(IID_IAdminInfoRequestor, 0x5B0A32A8, 0x5503, 0x4FE4, 0xA0, 0x03, 0xC4, 0xA7, 0x0A,
                 0xF0, 0xD8, 0xC2)
ZOLT_DEFINE_GUID(IID_IAdminConfirmAccountRequestor, 0x153606F6, 0x7D53, 0x4F71, 0xB4, 0x3B, 0xA3,
                 0x34, 0x67, 0x15, 0x59, 0xB1)
ZOLT_DEFINE_GUID(IID_IAdminDeleteAccountRequestor, 0x53A50AB4, 0x1FFF, 0x4D5D, 0x9F, 0xCB, 0xC4,
                 0xC3, 0x93, 0x78, 0x4B, 0x51)
ZOLT_DEFINE_GUID(IID_IAlertManager, 0xA5714CC2, 0xA3CE, 0x4EF6, 0x84, 0x11, 0xCF, 0x9F, 0xA5, 0x27,
                 0xDC, 0xBA)
ZOLT_DEFINE_GUID(IID_IAlertManagerListener, 0x83993CEE, 0x0BA8, 0x4EE0, 0x87, 0x44, 0xCA, 0x90,
                 0x09, 0xF8, 0xFC, 0x56)
ZOLT_DEFINE_GUID(IID_IGatewayManager, 0xE94FD769, 0x32E8, 0x4FCC, 0xB5, 0xA0, 0x2E, 0x0E, 0xE5,
                 0x7A, 0x1D, 0x31)
ZOLT_DEFINE_GUID(IID_IPluginManager, 0xA558F26C, 0x6715, 0x422B, 0xA2, 0x27, 0xE8, 0x0A, 0x30, 0x35,
                 0xBE, 0xDD)
ZOLT_DEFINE_GUID(IID_IPluginManagerListener, 0x1A29A549, 0xC091, 0x473B, 0xB0, 0xE5, 0x97, 0xF2,
                 0x68, 0x40, 0x54, 0x19)
/* Marks an SPluginInfo whose result field holds the byte size of the caller's record. */
ZOLT_DEFINE_GUID(CLSID_PluginManagerMagic, 0x19D25700, 0xE426, 0x4794, 0xA2, 0x0D, 0xF0, 0x5E, 0x79,
                 0x6E, 0xF5, 0x87)
ZOLT_DEFINE_GUID(IID_IStatsManager, 0x48BD679B, 0x03F6, 0x4A0E, 0x90, 0xFC, 0x0D, 0x9B, 0x50, 0x76,
                 0x5F, 0x4A)
ZOLT_DEFINE_GUID(IID_IChatManager, 0x6F88DBFB, 0x9842, 0x4407, 0xBE, 0x93, 0x33, 0x96, 0x03, 0x1E,
                 0xF8, 0x2E)
ZOLT_DEFINE_GUID(IID_IChatRoomRequestor, 0xD1EB66B9, 0xC870, 0x4B24, 0xA0, 0x95, 0xB5, 0x0E, 0xCC,
                 0xC1, 0xC4, 0xA6)
ZOLT_DEFINE_GUID(IID_IChatInfoRequestor, 0xB3192079, 0x16BE, 0x417E, 0xAD, 0x1D, 0xF0, 0xD5, 0xAC,
                 0x21, 0xF8, 0xAA)

/* Records and objects these managers hand over, declared by their own parts. */
typedef struct SAlertNotification SAlertNotification;
typedef struct SPluginInfo SPluginInfo;

/* The plug-in verification service's record of one plug-in (8744 bytes; the first 552,
 * up to flags, are the short form). Texts are zero-terminated UTF-16. result is the
 * service's verdict (-1 until an answer), flags its flags (0 until then). */
#define ZOLT_PLUGIN_NAME_UNITS 248
#define ZOLT_PLUGIN_DIGEST_BYTES 32
#define ZOLT_PLUGIN_TEXT_UNITS 2048
#define ZOLT_PLUGIN_INFO_SHORT_SIZE 552
#define ZOLT_PLUGIN_INFO_FULL_SIZE 8744
struct SPluginInfo {
  GUID id;
  char16_t name[ZOLT_PLUGIN_NAME_UNITS];
  uint8_t digest[ZOLT_PLUGIN_DIGEST_BYTES];
  int32_t result;
  uint32_t flags;
  char16_t text1[ZOLT_PLUGIN_TEXT_UNITS];
  char16_t text2[ZOLT_PLUGIN_TEXT_UNITS];
};
#ifdef __cplusplus
struct IAdminInfoRequestor;
struct IAdminConfirmAccountRequestor;
struct IAdminDeleteAccountRequestor;
struct IPluginManager;
struct IChatRoom;
struct IChatRoomRequestor;
struct IChatInfoRequestor;
#else
typedef struct IAdminInfoRequestor IAdminInfoRequestor;
typedef struct IAdminConfirmAccountRequestor IAdminConfirmAccountRequestor;
typedef struct IAdminDeleteAccountRequestor IAdminDeleteAccountRequestor;
typedef struct IPluginManager IPluginManager;
typedef struct IChatRoom IChatRoom;
typedef struct IChatRoomRequestor IChatRoomRequestor;
typedef struct IChatInfoRequestor IChatInfoRequestor;
#endif

/* Administrative items (AdminInfoType). */
typedef enum AdminInfoType {
  AdminInfoType_ScreenNameFormat = 1,
  AdminInfoType_Password = 2,
  AdminInfoType_EmailAddress = 3,
  AdminInfoType_RegistrationStatus = 4
} AdminInfoType;

/* IAdminManager (group 7), after IManager's Init: RequestInfo(requestor, type,
 * context), ChangeScreenNameFormat(requestor, name, context), ChangePassword(requestor,
 * password, second password, context), ChangeEmailAddress(requestor, address, context),
 * ChangeRegistrationStatusPreference(requestor, text, context), ConfirmAccount(requestor,
 * context), DeleteAccount(requestor, password, context). */
#define ZOLT_SELF IAdminManager
ZOLT_INTERFACE_(IAdminManager, IManager) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ ISession* session, IService* service) ZOLT_PURE;
  ZOLT_METHOD(RequestInfo)
  (ZOLT_THIS_ IAdminInfoRequestor* requestor, int32_t type, IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(ChangeScreenNameFormat)
  (ZOLT_THIS_ IAdminInfoRequestor* requestor, const char16_t* name, IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(ChangePassword)
  (ZOLT_THIS_ IAdminInfoRequestor* requestor, const char16_t* password,
   const char16_t* secondPassword, IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(ChangeEmailAddress)
  (ZOLT_THIS_ IAdminInfoRequestor* requestor, const char16_t* address, IUnknown* context)
      ZOLT_PURE;
  ZOLT_METHOD(ChangeRegistrationStatusPreference)
  (ZOLT_THIS_ IAdminInfoRequestor* requestor, const char16_t* text, IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(ConfirmAccount)
  (ZOLT_THIS_ IAdminConfirmAccountRequestor* requestor, IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(DeleteAccount)
  (ZOLT_THIS_ IAdminDeleteAccountRequestor* requestor, const char16_t* password, IUnknown* context)
      ZOLT_PURE;
};
#undef ZOLT_SELF

/* IAdminInfoRequestor: OnRequestInfoComplete(type, context, value), OnRequestInfoError(type,
 * context, error), OnChangeInfoComplete(type, context), OnChangeInfoError(type, context, error). */
#define ZOLT_SELF IAdminInfoRequestor
ZOLT_INTERFACE_(IAdminInfoRequestor, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnRequestInfoComplete)
  (ZOLT_THIS_ int32_t type, IUnknown* context, const char16_t* value) ZOLT_PURE;
  ZOLT_METHOD(OnRequestInfoError)
  (ZOLT_THIS_ int32_t type, IUnknown* context, IError* error) ZOLT_PURE;
  ZOLT_METHOD(OnChangeInfoComplete)(ZOLT_THIS_ int32_t type, IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(OnChangeInfoError)
  (ZOLT_THIS_ int32_t type, IUnknown* context, IError* error) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IAdminConfirmAccountRequestor: OnConfirmAccountComplete(context),
 * OnConfirmAccountError(context, error). */
#define ZOLT_SELF IAdminConfirmAccountRequestor
ZOLT_INTERFACE_(IAdminConfirmAccountRequestor, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnConfirmAccountComplete)(ZOLT_THIS_ IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(OnConfirmAccountError)(ZOLT_THIS_ IUnknown* context, IError* error) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IAdminDeleteAccountRequestor: OnDeleteAccountReply(context, error or null). */
#define ZOLT_SELF IAdminDeleteAccountRequestor
ZOLT_INTERFACE_(IAdminDeleteAccountRequestor, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnDeleteAccountReply)(ZOLT_THIS_ IUnknown* context, IError* error) ZOLT_PURE;
};
#undef ZOLT_SELF

/* Alert ids: the kinds of notification of the alert service. */
ZOLT_DEFINE_GUID(ALID_Mail, 0x4E1B7A20, 0x5C3D, 0x4A8E, 0x9F, 0x61, 0x2B, 0x7C, 0x0D, 0x3E, 0x58,
                 0xA1)
ZOLT_DEFINE_GUID(ALID_News, 0x4E1B7A21, 0x5C3D, 0x4A8E, 0x9F, 0x61, 0x2B, 0x7C, 0x0D, 0x3E, 0x58,
                 0xA1)
ZOLT_DEFINE_GUID(ALID_Stock, 0x4E1B7A22, 0x5C3D, 0x4A8E, 0x9F, 0x61, 0x2B, 0x7C, 0x0D, 0x3E, 0x58,
                 0xA1)
ZOLT_DEFINE_GUID(ALID_Weather, 0x4E1B7A23, 0x5C3D, 0x4A8E, 0x9F, 0x61, 0x2B, 0x7C, 0x0D, 0x3E,
                 0x58, 0xA1)
ZOLT_DEFINE_GUID(ALID_Pictures, 0x4E1B7A24, 0x5C3D, 0x4A8E, 0x9F, 0x61, 0x2B, 0x7C, 0x0D, 0x3E,
                 0x58, 0xA1)
ZOLT_DEFINE_GUID(ALID_Morvane, 0x4E1B7A25, 0x5C3D, 0x4A8E, 0x9F, 0x61, 0x2B, 0x7C, 0x0D, 0x3E,
                 0x58, 0xA1)
ZOLT_DEFINE_GUID(ALID_ThirdParty, 0x4E1B7A26, 0x5C3D, 0x4A8E, 0x9F, 0x61, 0x2B, 0x7C, 0x0D, 0x3E,
                 0x58, 0xA1)
ZOLT_DEFINE_GUID(ALID_Net2Phone, 0x4E1B7A27, 0x5C3D, 0x4A8E, 0x9F, 0x61, 0x2B, 0x7C, 0x0D, 0x3E,
                 0x58, 0xA1)
ZOLT_DEFINE_GUID(ALID_Rendered, 0x4E1B7A28, 0x5C3D, 0x4A8E, 0x9F, 0x61, 0x2B, 0x7C, 0x0D, 0x3E,
                 0x58, 0xA1)

/* Display capabilities of the client (sent as 8 bits). */
typedef int32_t AlertDisplayCapabilities;

/* A notification as the alert manager hands it to its listeners: the header of every
 * kind, then the fields of the kind its alert id names (mail, pictures, telephony,
 * ALID_Morvane, pre-rendered; other ids carry the header alone). Strings, the block and
 * the record are lent for the listener call; absent strings are null unless noted. */
struct SAlertNotification {
  tagKemoCookie cookie;
  uint32_t time;           /* TLV 18, seconds since 1970; 0 when absent */
  ITlvBlock* attributes;   /* the notification's whole TLV block */
  union {
    struct {
      bool flag;                 /* TLV 0x81 not 0 */
      int32_t number1;           /* TLV 0x80, -1 when absent */
      int32_t number2;           /* TLV 0x84, -1 when absent */
      int32_t number3;           /* TLV 0x83, -1 when absent */
      const char16_t* text1;     /* TLV 0x09 */
      const char16_t* text2;     /* TLV 0x82 */
      const char16_t* texts[4];  /* texts 3 to 6: the NUL-ended strings of TLV 0x07 */
    } mail;
    struct {
      bool flag; /* TLV 0x80 not 0 */
    } pictures;
    struct {
      const char16_t* text; /* TLV 0x80 */
    } telephony;
    struct {
      int32_t number1;      /* TLV 0x80 */
      int32_t number2;      /* TLV 0x81, 0 when absent */
      const char16_t* text; /* text of TLV 0x0D, empty when absent */
    } morvane;
    struct {
      uint32_t value;            /* TLV 0x16, 0x300 when absent */
      const char16_t* text1;     /* TLV 0x07 */
      const char16_t* text2;     /* TLV 0x0C */
      const char16_t* text3;     /* text of TLV 0x0D */
      const char16_t* text4;     /* text of TLV 0x29, else TLV 0x05 */
      const char16_t* language4; /* language of TLV 0x29 (empty with TLV 0x05) */
      int32_t number1;           /* TLV 0x01, 0 when absent */
      int32_t number2;           /* TLV 0x02, 0 when absent */
      int32_t number3;           /* TLV 0x0B, 0 when absent */
      bool flag;                 /* TLV 0x0E equals 2 */
    } rendered;
  } kind;
};

/* IAlertManager (group 0x18), after IManager's Init, in slot order:
 * - Connect(): the service's Connect.
 * - SetNotificationCapabilities(set): keeps it; sent at once when started (0 otherwise).
 * - SetDisplayCapabilities(kind, value16, a, b, c): the same for the display values.
 * - SubscribeAlert(alert id, text): 1 when the text was subscribed already (nothing
 *   sent); sent at once when started. Subscriptions are kept across sign-offs and sent
 *   again at every final start-up.
 * - AckNotification(alert id, cookie, value): sends the acknowledgement.
 * - GetNotificationCapabilities(out): a copy of the set (an empty set when none is
 *   kept); E_POINTER for a null out.
 * - GetAlertSubscriptions(alert id, out): the texts of the alert id (the caller's
 *   list); 1 and null when the id was never subscribed.
 * - SendInteractiveAlertNotification(data, value16 a, value32 b, value16 c, attributes,
 *   tail): sends an interactive alert; the caller's block is not changed.
 * Operations that send give E_UNEXPECTED without a service, E_FAIL when the command
 * cannot be built, else the send's result. Listeners (IAlertManagerListener) register
 * through IListenable. */
#define ZOLT_SELF IAlertManager
ZOLT_INTERFACE_(IAlertManager, IManager) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ ISession* session, IService* service) ZOLT_PURE;
  ZOLT_METHOD(Connect)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(SetNotificationCapabilities)(ZOLT_THIS_ IUuidSet* capabilities) ZOLT_PURE;
  ZOLT_METHOD(SetDisplayCapabilities)
  (ZOLT_THIS_ AlertDisplayCapabilities kind, uint16_t value16, uint32_t value32a,
   uint32_t value32b, uint32_t value32c) ZOLT_PURE;
  ZOLT_METHOD(SubscribeAlert)(ZOLT_THIS_ ZOLT_REF(GUID) alertId, const char16_t* text) ZOLT_PURE;
  ZOLT_METHOD(AckNotification)
  (ZOLT_THIS_ ZOLT_REF(GUID) alertId, ZOLT_REF(tagKemoCookie) cookie, uint32_t value) ZOLT_PURE;
  ZOLT_METHOD(GetNotificationCapabilities)(ZOLT_THIS_ IUuidSet** out) ZOLT_PURE;
  ZOLT_METHOD(GetAlertSubscriptions)(ZOLT_THIS_ ZOLT_REF(GUID) alertId, IStringList** out)
      ZOLT_PURE;
  ZOLT_METHOD(SendInteractiveAlertNotification)
  (ZOLT_THIS_ IBuffer* data, uint16_t a, uint32_t b, uint16_t c, ITlvBlock* attributes,
   IBuffer* tail) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IAlertManagerListener: OnStateChange(state, error), OnNotificationReceived(alert id,
 * record), OnInteractiveAlertNotificationReceived(data, value16, value32, attributes,
 * tail). Records, buffers and blocks are lent for the call. */
#define ZOLT_SELF IAlertManagerListener
ZOLT_INTERFACE_(IAlertManagerListener, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnStateChange)(ZOLT_THIS_ ConnectionState state, IError* error) ZOLT_PURE;
  ZOLT_METHOD(OnNotificationReceived)
  (ZOLT_THIS_ ZOLT_REF(GUID) alertId, const SAlertNotification* notification) ZOLT_PURE;
  ZOLT_METHOD(OnInteractiveAlertNotificationReceived)
  (ZOLT_THIS_ IBuffer* data, uint16_t value16, uint32_t value32, ITlvBlock* attributes,
   IBuffer* tail) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IGatewayManager (group 0x16), after IManager's Init: GetCertificate(out),
 * GetDisclaimerMessage(out message, out kind, out value), SendChatKey(room, signer). */
#define ZOLT_SELF IGatewayManager
ZOLT_INTERFACE_(IGatewayManager, IManager) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ ISession* session, IService* service) ZOLT_PURE;
  ZOLT_METHOD(GetCertificate)(ZOLT_THIS_ IX509Certificate** out) ZOLT_PURE;
  ZOLT_METHOD(GetDisclaimerMessage)
  (ZOLT_THIS_ IIm** out, int32_t* kind, int32_t* value) ZOLT_PURE;
  ZOLT_METHOD(SendChatKey)(ZOLT_THIS_ IChatRoom* room, IX509Certificate* signer) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IPluginManager (group 0x22), after IManager's Init:
 * - AddPlugin(id, name, digest length, digest): E_POINTER for a null digest,
 *   E_INVALIDARG for a length other than 32, E_UNEXPECTED when id is registered; once the
 *   service has started, the record is kept only when its verification request is sent.
 * - RemovePlugin(id): 0, or 1 when id is not registered.
 * - GetPluginInfo(id, record): copies the short form into the caller's record, or, when
 *   its id field holds CLSID_PluginManagerMagic, as many bytes as its result field says
 *   (0 to 8744, else E_INVALIDARG and nothing copied); E_INVALIDARG for an unknown id. */
#define ZOLT_SELF IPluginManager
ZOLT_INTERFACE_(IPluginManager, IManager) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ ISession* session, IService* service) ZOLT_PURE;
  ZOLT_METHOD(AddPlugin)
  (ZOLT_THIS_ ZOLT_REF(GUID) id, const char16_t* name, int32_t digestLength, const uint8_t* digest)
      ZOLT_PURE;
  ZOLT_METHOD(RemovePlugin)(ZOLT_THIS_ ZOLT_REF(GUID) id) ZOLT_PURE;
  ZOLT_METHOD(GetPluginInfo)(ZOLT_THIS_ ZOLT_REF(GUID) id, SPluginInfo* record) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IPluginManagerListener: OnPluginInfoUpdate(manager, record lent for the call), after
 * each verdict that arrives once the service has started. */
#define ZOLT_SELF IPluginManagerListener
ZOLT_INTERFACE_(IPluginManagerListener, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnPluginInfoUpdate)
  (ZOLT_THIS_ IPluginManager* manager, const SPluginInfo* info) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IStatsManager (group 0x0B), after IManager's Init: SendStatsBuffer(report type,
 * record, sampled): 0 sent or queued, 1 dropped by sampling. */
#define ZOLT_SELF IStatsManager
ZOLT_INTERFACE_(IStatsManager, IManager) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ ISession* session, IService* service) ZOLT_PURE;
  ZOLT_METHOD(SendStatsBuffer)
  (ZOLT_THIS_ int32_t reportType, IBuffer* record, bool sampled) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IChatManager (group 0x0D), after IManager's Init: RequestAvailableExchanges(requestor,
 * context), RequestRoom(requestor, exchange, name, language, instance, context),
 * RequestPrivateRoom(requestor, name, language, context), RequestSecureRoom(requestor,
 * name, language, context), RequestProposedRoom(requestor, proposal, context),
 * GenerateRoomName(prefix, out), GetMaxConcurrentRooms(out), GetNumConcurrentRooms(out). */
#define ZOLT_ICHATMANAGER_METHODS                                                          \
  ZOLT_METHOD(Init)(ZOLT_THIS_ ISession* session, IService* service) ZOLT_PURE;            \
  ZOLT_METHOD(RequestAvailableExchanges)                                                   \
  (ZOLT_THIS_ IChatInfoRequestor* requestor, IUnknown* context) ZOLT_PURE;                 \
  ZOLT_METHOD(RequestRoom)                                                                 \
  (ZOLT_THIS_ IChatRoomRequestor* requestor, int32_t exchange, const char16_t* name,       \
   const char16_t* language, int32_t instance, IUnknown* context) ZOLT_PURE;               \
  ZOLT_METHOD(RequestPrivateRoom)                                                          \
  (ZOLT_THIS_ IChatRoomRequestor* requestor, const char16_t* name, const char16_t* language, \
   IUnknown* context) ZOLT_PURE;                                                           \
  ZOLT_METHOD(RequestSecureRoom)                                                           \
  (ZOLT_THIS_ IChatRoomRequestor* requestor, const char16_t* name, const char16_t* language, \
   IUnknown* context) ZOLT_PURE;                                                           \
  ZOLT_METHOD(RequestProposedRoom)                                                         \
  (ZOLT_THIS_ IChatRoomRequestor* requestor, IProposal* proposal, IUnknown* context) ZOLT_PURE; \
  ZOLT_METHOD(GenerateRoomName)(ZOLT_THIS_ const char16_t* prefix, char16_t** out) ZOLT_PURE; \
  ZOLT_METHOD(GetMaxConcurrentRooms)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                   \
  ZOLT_METHOD(GetNumConcurrentRooms)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;

#define ZOLT_SELF IChatManager
ZOLT_INTERFACE_(IChatManager, IManager) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_ICHATMANAGER_METHODS
};
#undef ZOLT_SELF

/* IChatRoomRequestor: OnRequestRoomComplete(name, context, room), OnRequestRoomError(name,
 * context, error). */
#define ZOLT_SELF IChatRoomRequestor
ZOLT_INTERFACE_(IChatRoomRequestor, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnRequestRoomComplete)
  (ZOLT_THIS_ const char16_t* name, IUnknown* context, IChatRoom* room) ZOLT_PURE;
  ZOLT_METHOD(OnRequestRoomError)
  (ZOLT_THIS_ const char16_t* name, IUnknown* context, IError* error) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IChatInfoRequestor: OnChatInfoComplete(object, context, list), OnChatInfoError(object,
 * context, error). */
#define ZOLT_SELF IChatInfoRequestor
ZOLT_INTERFACE_(IChatInfoRequestor, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnChatInfoComplete)
  (ZOLT_THIS_ IUnknown* object, IUnknown* context, IObjectList* list) ZOLT_PURE;
  ZOLT_METHOD(OnChatInfoError)
  (ZOLT_THIS_ IUnknown* object, IUnknown* context, IError* error) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_MESSAGING_SERVICES_H */
