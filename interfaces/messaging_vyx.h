/* The VYX service: its message channel (channel 4 of the message service, class
 * CLSID_VyxChannel), its directory queries (group 0x15, CLSID_VyxManager) and its
 * account registrar (a connection of its own, CLSID_VyxRegistrar). Message bodies,
 * queries, replies, account data and results are opaque bytes. Usable from C.
 *
 * Threads: the session's thread (the registrar: the thread that made it) only;
 * listeners and requestors are called there.
 * Ownership: buffers, users and errors handed to listeners and requestors are lent for
 * the call; arguments are borrowed for the call (bodies and queries are copied);
 * listeners are held raw and unregister before they go; requestors and contexts are
 * held until the outcome. */
#ifndef INTERFACES_MESSAGING_VYX_H
#define INTERFACES_MESSAGING_VYX_H

#include "interfaces/messaging_tolv.h"
#include "interfaces/net_proxy.h"
#include "interfaces/session_service.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

ZOLT_DEFINE_GUID(IID_IVyxChannel, 0x2C4E8D30, 0x6B1A, 0x4F52, 0xA7, 0x3E, 0x91, 0x0C, 0x5D, 0x28,
                 0xE6, 0x4B)
ZOLT_DEFINE_GUID(IID_IVyxChannelListener, 0x2C4E8D31, 0x6B1A, 0x4F52, 0xA7, 0x3E, 0x91, 0x0C,
                 0x5D, 0x28, 0xE6, 0x4B)
ZOLT_DEFINE_GUID(IID_IVyxManager, 0x2C4E8D32, 0x6B1A, 0x4F52, 0xA7, 0x3E, 0x91, 0x0C, 0x5D, 0x28,
                 0xE6, 0x4B)
ZOLT_DEFINE_GUID(IID_IVyxManagerListener, 0x2C4E8D33, 0x6B1A, 0x4F52, 0xA7, 0x3E, 0x91, 0x0C,
                 0x5D, 0x28, 0xE6, 0x4B)
ZOLT_DEFINE_GUID(IID_IVyxRegistrar, 0x2C4E8D34, 0x6B1A, 0x4F52, 0xA7, 0x3E, 0x91, 0x0C, 0x5D,
                 0x28, 0xE6, 0x4B)
ZOLT_DEFINE_GUID(IID_IVyxCreateAccountRequestor, 0x2C4E8D35, 0x6B1A, 0x4F52, 0xA7, 0x3E, 0x91,
                 0x0C, 0x5D, 0x28, 0xE6, 0x4B)

/* Send flags of a VYX message, and the flags reported with a received one. */
enum {
  VyxMessageFlags_HostAck = 0x01, /* the server acknowledges the message (TLV 3) */
  VyxMessageFlags_Flag2 = 0x02,   /* TLV 4 */
  VyxMessageFlags_Flag4 = 0x04    /* TLV 6 */
};

#ifdef __cplusplus
struct IVyxChannel;
struct IVyxCreateAccountRequestor;
struct IVyxRegistrar;
#else
typedef struct IVyxChannel IVyxChannel;
typedef struct IVyxCreateAccountRequestor IVyxCreateAccountRequestor;
typedef struct IVyxRegistrar IVyxRegistrar;
#endif

/* IVyxChannel, after IChannel's three (channel 4's parameters and rate monitor):
 * - SendMessage(name, body, flags, context): a copy of the body goes to the named user
 *   with an empty TLV 3, 4 and 6 for flags 0x01, 0x02 and 0x04; E_POINTER for a null
 *   body or name; E_UNEXPECTED before Init; else the manager's result.
 * - SendClientError(name, cookie, code, data): the manager's client error on channel 4;
 *   E_POINTER for a null name.
 * Listeners (IVyxChannelListener) register through IListenable. */
#define ZOLT_SELF IVyxChannel
ZOLT_INTERFACE_(IVyxChannel, IChannel) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_ICHANNEL_METHODS)
  ZOLT_METHOD(SendMessage)
  (ZOLT_THIS_ const char16_t* name, IBuffer* body, uint32_t flags, IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(SendClientError)
  (ZOLT_THIS_ const char16_t* name, ZOLT_REF(tagKemoCookie) cookie, ClientErrorCode code,
   IBuffer* data) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IVyxChannelListener, called on every listener in registration order:
 * - OnMessageReceived(channel, sender, cookie, body, flags 0x02/0x04, time): time is
 *   the message's own (TLV 22, seconds since 1970, unchanged) or the time of arrival.
 * - OnClientError(channel, name, cookie, code, data after the code).
 * - OnHostError(channel, name, context, error): a sent message failed.
 * - OnHostAck(channel, name, context): the server acknowledged a message. */
#define ZOLT_SELF IVyxChannelListener
ZOLT_INTERFACE_(IVyxChannelListener, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnMessageReceived)
  (ZOLT_THIS_ IVyxChannel* channel, IUser* sender, ZOLT_REF(tagKemoCookie) cookie, IBuffer* body,
   int32_t flags, int32_t time) ZOLT_PURE;
  ZOLT_METHOD(OnClientError)
  (ZOLT_THIS_ IVyxChannel* channel, const char16_t* name, ZOLT_REF(tagKemoCookie) cookie,
   uint16_t code, IBuffer* data) ZOLT_PURE;
  ZOLT_METHOD(OnHostError)
  (ZOLT_THIS_ IVyxChannel* channel, const char16_t* name, IUnknown* context, IError* error)
      ZOLT_PURE;
  ZOLT_METHOD(OnHostAck)
  (ZOLT_THIS_ IVyxChannel* channel, const char16_t* name, IUnknown* context) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IVyxManager (group 0x15), after IManager's Init:
 * - QueryDatabase(query, context): sends the query's bytes; E_POINTER for a null
 *   query.
 * - SetQueryTimeoutPeriod(seconds): the service's request time-out.
 * Both give E_UNEXPECTED before Init; QueryDatabase E_FAIL when the command cannot be
 * built, E_OUTOFMEMORY when its context cannot be made, else the send's result.
 * Listeners (IVyxManagerListener) register through IListenable. */
#define ZOLT_SELF IVyxManager
ZOLT_INTERFACE_(IVyxManager, IManager) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ ISession* session, IService* service) ZOLT_PURE;
  ZOLT_METHOD(QueryDatabase)(ZOLT_THIS_ IBuffer* query, IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(SetQueryTimeoutPeriod)(ZOLT_THIS_ int32_t seconds) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IVyxManagerListener, called on every listener in registration order:
 * - OnQueryReply(reply, context, more): a reply's bytes; the query's context (null when
 *   no query is pending for it); more: further replies to the same query follow.
 * - OnQueryError(error, context): a query failed or timed out. */
#define ZOLT_SELF IVyxManagerListener
ZOLT_INTERFACE_(IVyxManagerListener, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnQueryReply)(ZOLT_THIS_ IBuffer* reply, IUnknown* context, bool more) ZOLT_PURE;
  ZOLT_METHOD(OnQueryError)(ZOLT_THIS_ IError* error, IUnknown* context) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IVyxRegistrar:
 * - Init(host, port, proxy or null): the registration host; 0.
 * - CreateAccount(requestor, account data, challenge required, context): opens a
 *   connection of its own to the host; 0 when it is being opened, E_INVALIDARG for a
 *   null requestor or data, E_FAIL when it cannot be started. The outcome comes to
 *   the requestor.
 * - SendChallengeResponse(answer): sends the account data with the answer to the
 *   challenge, one byte per character; 0 when sent, E_UNEXPECTED without an open
 *   connection, E_INVALIDARG for a character above 255 (nothing is sent then). */
#define ZOLT_SELF IVyxRegistrar
ZOLT_INTERFACE_(IVyxRegistrar, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ const char16_t* host, int32_t port, IProxyDescriptor* proxy)
      ZOLT_PURE;
  ZOLT_METHOD(CreateAccount)
  (ZOLT_THIS_ IVyxCreateAccountRequestor* requestor, IBuffer* accountData, bool challengeRequired,
   IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(SendChallengeResponse)(ZOLT_THIS_ const char16_t* answer) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IVyxCreateAccountRequestor:
 * - OnChallenge(text, context, image): answer with SendChallengeResponse; the
 *   connection stays open.
 * - OnAccountCreated(registrar, context, result).
 * - OnAccountError(registrar, context, error): refused, unreadable, or the connection
 *   failed; the connection is closed. */
#define ZOLT_SELF IVyxCreateAccountRequestor
ZOLT_INTERFACE_(IVyxCreateAccountRequestor, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnChallenge)
  (ZOLT_THIS_ const char16_t* text, IUnknown* context, IBuffer* image) ZOLT_PURE;
  ZOLT_METHOD(OnAccountCreated)
  (ZOLT_THIS_ IVyxRegistrar* registrar, IUnknown* context, IBuffer* result) ZOLT_PURE;
  ZOLT_METHOD(OnAccountError)
  (ZOLT_THIS_ IVyxRegistrar* registrar, IUnknown* context, IError* error) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_MESSAGING_VYX_H */
