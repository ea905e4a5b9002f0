/* The message service of protocol group 4: its manager (ITolvManager,
 * ITolvManagerInternal; class CLSID_TolvManager), the channel handlers it routes to
 * (IChannel, IChannel_Manager) and the requestors of warnings, reports and stored
 * messages. Every message travels on a numbered channel: 1 IMs, 2 rendezvous proposals,
 * 4 VYX messages, 6 audio and video signalling. Usable from C.
 *
 * Threads: the session's thread only; every callback is made there, synchronously
 * inside the delivery of the server's command.
 * Ownership: the manager holds its channel handlers and agents weakly (whoever asked
 * for one holds it; the handler or agent tells the manager when it goes). Interfaces
 * handed out carry one reference for the caller; arguments are borrowed for the call.
 * Results: E_UNEXPECTED when the manager has no service yet; E_POINTER for a null
 * required argument; E_FAIL when a payload cannot be built; send results of the
 * service (1 queued, ZOLT_E_RATE_LIMITED, ZOLT_E_SERVICE_NO_CONNECTION) pass through. */
#ifndef INTERFACES_MESSAGING_TOLV_H
#define INTERFACES_MESSAGING_TOLV_H

#include "interfaces/messaging_im.h"
#include "interfaces/session_service.h"

ZOLT_DEFINE_GUID(IID_ITolvManager, 0xA99122B4, 0x72C9, 0x468B, 0x81, 0x0F, 0xC7, 0xED, 0x32,
                 0xA9, 0xBA, 0xD5)
ZOLT_DEFINE_GUID(IID_ITolvManagerInternal, 0xCBF91A1E, 0xFCF7, 0x466C, 0x85, 0xFE, 0x38, 0x39,
                 0x3C, 0x1B, 0x34, 0xEE)
ZOLT_DEFINE_GUID(IID_ITolvWarningRequestor, 0x33397B13, 0x7D51, 0x4554, 0x9B, 0xA7, 0x6D, 0x43,
                 0x1F, 0x88, 0xBE, 0xBA)
ZOLT_DEFINE_GUID(IID_ITolvReportRequestor, 0xFD0A4363, 0xDA65, 0x481E, 0x8D, 0x90, 0xAE, 0x2E,
                 0x82, 0x96, 0x45, 0xB8)
ZOLT_DEFINE_GUID(IID_ITolvDeliverStoredImRequestor, 0x523B05C9, 0x3DB1, 0x42B3, 0x8A, 0xD3, 0x89,
                 0x79, 0x53, 0xF3, 0xD8, 0xFE)
ZOLT_DEFINE_GUID(IID_ITolvSummaryRequestor, 0x77B5B261, 0x0C14, 0x41E8, 0x9B, 0xD2, 0x05, 0x61,
                 0x05, 0x84, 0x87, 0xAF)
ZOLT_DEFINE_GUID(IID_ITolvDeleteStoredImRequestor, 0xA99F47CF, 0x545C, 0x40D5, 0xA3, 0x89, 0x6A,
                 0x0B, 0xAA, 0xC3, 0x64, 0x83)
ZOLT_DEFINE_GUID(IID_IChannel, 0xA921DB80, 0x8A1A, 0x11D2, 0xA0, 0x03, 0x00, 0x60, 0xB0, 0x88,
                 0x3B, 0x25)
ZOLT_DEFINE_GUID(IID_IChannel_Manager, 0x3244FAA3, 0xED7A, 0x45A8, 0xB9, 0xD7, 0x4A, 0x9F, 0xA2,
                 0x4B, 0xD9, 0x26)

/* The parameters of one channel (slot 0: the defaults of every channel). */
typedef struct TolvChannelParams {
  uint32_t flags;
  int32_t maxMessageLength;
  uint32_t minMessageInterval;
} TolvChannelParams;

/* Codes of a client error (command 11) about a message; 1: no handler for the
 * channel. */
typedef int32_t ClientErrorCode;
#define ClientErrorCode_NoHandler 1

#ifdef __cplusplus
struct ITolvManagerInternal;
struct IChannel_Manager;
struct IAgent_Manager;
struct ITolvWarningRequestor;
struct ITolvReportRequestor;
struct ITolvSummaryRequestor;
struct ITolvDeliverStoredImRequestor;
struct ITolvDeleteStoredImRequestor;
#else
typedef struct ITolvManagerInternal ITolvManagerInternal;
typedef struct IChannel_Manager IChannel_Manager;
typedef struct IAgent_Manager IAgent_Manager;
typedef struct ITolvWarningRequestor ITolvWarningRequestor;
typedef struct ITolvReportRequestor ITolvReportRequestor;
typedef struct ITolvSummaryRequestor ITolvSummaryRequestor;
typedef struct ITolvDeliverStoredImRequestor ITolvDeliverStoredImRequestor;
typedef struct ITolvDeleteStoredImRequestor ITolvDeleteStoredImRequestor;
#endif

/* IChannel, shared by every channel handler: its channel's parameters and the rate
 * class of channel messages, through the manager; E_UNEXPECTED before Init. */
#define ZOLT_ICHANNEL_METHODS                                                           \
  ZOLT_METHOD(GetParams)(ZOLT_THIS_ TolvChannelParams* out) ZOLT_PURE;                  \
  ZOLT_METHOD(SetParams)(ZOLT_THIS_ const TolvChannelParams* params) ZOLT_PURE;         \
  ZOLT_METHOD(GetRateMonitor)(ZOLT_THIS_ IRateMonitor** out) ZOLT_PURE;

#define ZOLT_SELF IChannel
ZOLT_INTERFACE_(IChannel, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_ICHANNEL_METHODS
};
#undef ZOLT_SELF

/* IChannel_Manager: what the manager calls on the handler of a channel.
 * - Init(session, manager): once, when the manager creates the handler; must give 0.
 * - HandleTolv(sender, cookie, channel data, TLVs): a channel message arrived; the
 *   block holds every TLV of the message, the channel-data TLV included.
 * - HandleClientEvent(name, cookie, event), HandleClientError(name, cookie, code,
 *   rest): a peer's event or error (the buffer's cursor stands after the code).
 * - HandleHostError(name, cookie, context, error): a sent message failed or its
 *   acknowledgement timed out. HandleHostAck(name, cookie, context): the server
 *   acknowledged it (name and channel as the server wrote them).
 * - OnManagerStateChange(manager, state, error), OnManagerShutdown(manager). */
#define ZOLT_SELF IChannel_Manager
ZOLT_INTERFACE_(IChannel_Manager, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ ISession* session, ITolvManagerInternal* manager) ZOLT_PURE;
  ZOLT_METHOD(HandleTolv)(ZOLT_THIS_ IUser* sender, ZOLT_REF(tagKemoCookie) cookie,
                          IBuffer* channelData, ITlvBlock* tlvs) ZOLT_PURE;
  ZOLT_METHOD(HandleClientEvent)(ZOLT_THIS_ const char16_t* name, ZOLT_REF(tagKemoCookie) cookie,
                                 uint16_t event) ZOLT_PURE;
  ZOLT_METHOD(HandleClientError)(ZOLT_THIS_ const char16_t* name, ZOLT_REF(tagKemoCookie) cookie,
                                 uint16_t code, IBuffer* rest) ZOLT_PURE;
  ZOLT_METHOD(HandleHostError)(ZOLT_THIS_ const char16_t* name, ZOLT_REF(tagKemoCookie) cookie,
                               IUnknown* context, IError* error) ZOLT_PURE;
  ZOLT_METHOD(HandleHostAck)(ZOLT_THIS_ const char16_t* name, ZOLT_REF(tagKemoCookie) cookie,
                             IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(OnManagerStateChange)(ZOLT_THIS_ ITolvManagerInternal* manager,
                                    ConnectionState state, IError* error) ZOLT_PURE;
  ZOLT_METHOD(OnManagerShutdown)(ZOLT_THIS_ ITolvManagerInternal* manager) ZOLT_PURE;
};
#undef ZOLT_SELF

/* ITolvManager, after IManager's Init (which makes the manager its service's owner):
 *  2 GetChannel(channel, iid, out): the channel's handler, made by class id
 *    {2E8E00nn-8C53-11D2-A007-0060B0883B25} on first use; E_FAIL when it cannot be
 *    made or initialised.
 *  3 GetChannelParams(channel, out), 4 SetChannelParams(channel, params): E_UNEXPECTED
 *    until the server's defaults arrived; E_INVALIDARG for a channel (not 0) without a
 *    handler or a maximum length outside 80..8000.
 *  5 GetTolvRateMonitor(out): the rate class of channel messages.
 *  6 GenerateCookie(out): a fresh message cookie; E_FAIL without a screen name.
 *  7 SendTolv(channel, name, cookie, channel data, extra TLVs, context): a channel
 *    message; the context comes back with the acknowledgement or the error.
 *  8 SendClientEvent(channel, name, cookie, event), 9 SendClientError(channel, name,
 *    cookie, code, data).
 * 10 WarnUser(requestor, name, flags, context), 11 ReportUser(requestor, name, text,
 *    context): the answer reaches the requestor.
 * 12 RequestStoredSummaries, 14 DeleteStoredIms: E_NOTIMPL.
 * 13 DeliverStoredIms(requestor, ids, context): every stored message; a list with
 *    entries gives E_UNEXPECTED.
 * 15 GetAgent(service, iid, out): the rendezvous agent of a capability id, made on
 *    first use (GUID_NULL: the generic agent); E_FAIL when it cannot be made.
 * 16 SetBuddyIcon(icon): the user's own icon (kept); ZOLT_E_TOO_LARGE above 7168 bytes. */
#define ZOLT_ITOLVMANAGER_METHODS                                                             \
  ZOLT_METHOD(GetChannel)(ZOLT_THIS_ int32_t channel, ZOLT_REF(GUID) iid, void** out)         \
      ZOLT_PURE;                                                                              \
  ZOLT_METHOD(GetChannelParams)(ZOLT_THIS_ int32_t channel, TolvChannelParams* out) ZOLT_PURE; \
  ZOLT_METHOD(SetChannelParams)(ZOLT_THIS_ int32_t channel, const TolvChannelParams* params)  \
      ZOLT_PURE;                                                                              \
  ZOLT_METHOD(GetTolvRateMonitor)(ZOLT_THIS_ IRateMonitor** out) ZOLT_PURE;                   \
  ZOLT_METHOD(GenerateCookie)(ZOLT_THIS_ tagKemoCookie* out) ZOLT_PURE;                       \
  ZOLT_METHOD(SendTolv)(ZOLT_THIS_ int32_t channel, const char16_t* name,                     \
                        ZOLT_REF(tagKemoCookie) cookie, IBuffer* channelData,                 \
                        IBuffer* extraTlvs, IUnknown* context) ZOLT_PURE;                     \
  ZOLT_METHOD(SendClientEvent)(ZOLT_THIS_ int32_t channel, const char16_t* name,              \
                               ZOLT_REF(tagKemoCookie) cookie, uint16_t event) ZOLT_PURE;     \
  ZOLT_METHOD(SendClientError)(ZOLT_THIS_ int32_t channel, const char16_t* name,              \
                               ZOLT_REF(tagKemoCookie) cookie, ClientErrorCode code,          \
                               IBuffer* data) ZOLT_PURE;                                      \
  ZOLT_METHOD(WarnUser)(ZOLT_THIS_ ITolvWarningRequestor* requestor, const char16_t* name,    \
                        uint32_t flags, IUnknown* context) ZOLT_PURE;                         \
  ZOLT_METHOD(ReportUser)(ZOLT_THIS_ ITolvReportRequestor* requestor, const char16_t* name,   \
                          const char16_t* text, IUnknown* context) ZOLT_PURE;                 \
  ZOLT_METHOD(RequestStoredSummaries)(ZOLT_THIS_ ITolvSummaryRequestor* requestor,            \
                                      IUnknown* context) ZOLT_PURE;                           \
  ZOLT_METHOD(DeliverStoredIms)(ZOLT_THIS_ ITolvDeliverStoredImRequestor* requestor,          \
                                IStringList* ids, IUnknown* context) ZOLT_PURE;               \
  ZOLT_METHOD(DeleteStoredIms)(ZOLT_THIS_ ITolvDeleteStoredImRequestor* requestor,            \
                               IStringList* ids, IUnknown* context) ZOLT_PURE;                \
  ZOLT_METHOD(GetAgent)(ZOLT_THIS_ ZOLT_REF(GUID) service, ZOLT_REF(GUID) iid, void** out)    \
      ZOLT_PURE;                                                                              \
  ZOLT_METHOD(SetBuddyIcon)(ZOLT_THIS_ IBuddyIcon* icon) ZOLT_PURE;

#define ZOLT_IMANAGER_INIT_METHOD \
  ZOLT_METHOD(Init)(ZOLT_THIS_ ISession* session, IService* service) ZOLT_PURE;

#define ZOLT_SELF ITolvManager
ZOLT_INTERFACE_(ITolvManager, IManager) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IMANAGER_INIT_METHOD)
  ZOLT_ITOLVMANAGER_METHODS
};
#undef ZOLT_SELF

/* ITolvManagerInternal = ITolvManager plus, for channel handlers and agents:
 * 17 RegisterChannel(channel, handler): kept weakly, replacing an earlier one;
 *    E_INVALIDARG for a channel below 1.
 * 18 DumpBuddyIconDesc(buffer, return flag): TLV 8 of the own icon; 1 and nothing
 *    written without one.
 * 19 ParseBuddyIconDesc(block, out, out flag): E_FAIL when TLV 8 is absent or short.
 * 20 SendBuddyIcon(name): the own icon in a rendezvous proposal; 1 without one.
 * 21 OnChannelDestroyed(handler): 0, or 1 when it was not registered.
 * 22 OnAgentDestroyed(agent): 0. */
#define ZOLT_SELF ITolvManagerInternal
ZOLT_INTERFACE_(ITolvManagerInternal, ITolvManager) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IMANAGER_INIT_METHOD ZOLT_ITOLVMANAGER_METHODS)
  ZOLT_METHOD(RegisterChannel)(ZOLT_THIS_ int32_t channel, IChannel_Manager* handler) ZOLT_PURE;
  ZOLT_METHOD(DumpBuddyIconDesc)(ZOLT_THIS_ IBuffer* buffer, uint16_t returnIconFlag) ZOLT_PURE;
  ZOLT_METHOD(ParseBuddyIconDesc)(ZOLT_THIS_ ITlvBlock* block, BuddyIconDescription* out,
                                  uint16_t* returnIconFlag) ZOLT_PURE;
  ZOLT_METHOD(SendBuddyIcon)(ZOLT_THIS_ const char16_t* name) ZOLT_PURE;
  ZOLT_METHOD(OnChannelDestroyed)(ZOLT_THIS_ IChannel_Manager* handler) ZOLT_PURE;
  ZOLT_METHOD(OnAgentDestroyed)(ZOLT_THIS_ IAgent_Manager* agent) ZOLT_PURE;
};
#undef ZOLT_SELF

/* ITolvWarningRequestor: OnWarnUserComplete(name, context, increase, new level) in
 * whole percents; OnWarnUserError(name, context, error). */
#define ZOLT_SELF ITolvWarningRequestor
ZOLT_INTERFACE_(ITolvWarningRequestor, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnWarnUserComplete)(ZOLT_THIS_ const char16_t* name, IUnknown* context,
                                  int32_t increase, int32_t newLevel) ZOLT_PURE;
  ZOLT_METHOD(OnWarnUserError)(ZOLT_THIS_ const char16_t* name, IUnknown* context, IError* error)
      ZOLT_PURE;
};
#undef ZOLT_SELF

/* ITolvReportRequestor: OnReportUserComplete(name, context); OnReportUserError(name,
 * context, error). */
#define ZOLT_SELF ITolvReportRequestor
ZOLT_INTERFACE_(ITolvReportRequestor, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnReportUserComplete)(ZOLT_THIS_ const char16_t* name, IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(OnReportUserError)(ZOLT_THIS_ const char16_t* name, IUnknown* context,
                                 IError* error) ZOLT_PURE;
};
#undef ZOLT_SELF

/* ITolvDeliverStoredImRequestor: OnDeliveryComplete(context); OnDeliveryError(context,
 * error). */
#define ZOLT_SELF ITolvDeliverStoredImRequestor
ZOLT_INTERFACE_(ITolvDeliverStoredImRequestor, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnDeliveryComplete)(ZOLT_THIS_ IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(OnDeliveryError)(ZOLT_THIS_ IUnknown* context, IError* error) ZOLT_PURE;
};
#undef ZOLT_SELF

/* The requestors of the two operations that are not offered; nothing calls them. */
#define ZOLT_SELF ITolvSummaryRequestor
ZOLT_INTERFACE_(ITolvSummaryRequestor, IUnknown) { ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS) };
#undef ZOLT_SELF
#define ZOLT_SELF ITolvDeleteStoredImRequestor
ZOLT_INTERFACE_(ITolvDeleteStoredImRequestor, IUnknown) { ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS) };
#undef ZOLT_SELF

#endif /* INTERFACES_MESSAGING_TOLV_H */
