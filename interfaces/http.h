/* The HTTP stack's building blocks: IHttpHeader, the head of one HTTP/1.x message
 * (CLSID_HttpHeader); IHttpReceiver with its owner IHttpReceiverOwner, which turns the
 * bytes of an input stream into messages (CLSID_HttpReceiver); ISocketCache with its
 * requestor ISocketRequestor, the pool of connected sockets behind the HTTP client
 * (CLSID_SocketCache); IHttpRequest with its owner IHttpRequestOwner, one HTTP exchange
 * over a socket of the cache (CLSID_HttpRequest); IHttpClient with its requestor
 * IHttpRequestor, the asynchronous HTTP and HTTPS client the core uses
 * (CLSID_HttpClient). Class ids are in interfaces/class_ids.h. Usable from C.
 *
 * Threads: a header has no thread of its own (use it on one thread at a time); a
 * receiver runs on the thread that owns its input stream, a socket cache on the thread
 * of its message queue (the thread that created it); every callback arrives there.
 * Ownership: texts returned through char16_t** are allocated strings that the caller
 * frees with QuibFreeString; interfaces returned through ** carry one reference that
 * the caller releases; owners and requestors are held raw and must clear themselves
 * before they go. Results: 0 success, 1 "no", E_OUTOFMEMORY, E_INVALIDARG,
 * E_POINTER, E_FAIL failure of the operation. */
#ifndef INTERFACES_HTTP_H
#define INTERFACES_HTTP_H

#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "interfaces/net_buffer.h"
#include "interfaces/net_error.h"
#include "interfaces/net_proxy.h"
#include "interfaces/net_socket.h"
#include "interfaces/net_stream.h"
#include "interfaces/security_ssl.h"

ZOLT_DEFINE_GUID(IID_IHttpHeader, 0x74DE321B, 0xA3D3, 0x4D9B, 0xB3, 0xDB, 0x29, 0x9E, 0x2A, 0x6E,
                 0xA9, 0xF4)
ZOLT_DEFINE_GUID(IID_IHttpReceiver, 0xDC1BE9FC, 0x05E2, 0x4891, 0x97, 0x00, 0xD5, 0xF7, 0xB4,
                 0x48, 0xDB, 0x30)
ZOLT_DEFINE_GUID(IID_IHttpReceiverOwner, 0xB99C15B6, 0x27B7, 0x480F, 0xA9, 0xC5, 0xD8, 0x68,
                 0x04, 0x83, 0xB5, 0xE7)
ZOLT_DEFINE_GUID(IID_ISocketCache, 0xABDC3AA7, 0xCF3D, 0x4AAD, 0x9F, 0x32, 0xDA, 0xA6, 0x94,
                 0x4D, 0xC5, 0xC1)
ZOLT_DEFINE_GUID(IID_ISocketRequestor, 0x1BEAB3FB, 0xA8F6, 0x443C, 0x82, 0x6A, 0x79, 0xD0, 0xFB,
                 0x37, 0xE4, 0xA7)
ZOLT_DEFINE_GUID(IID_IHttpRequest, 0x56B944AF, 0x382C, 0x4974, 0xBF, 0x02, 0xD7, 0xE5, 0x2D, 0xEA,
                 0x57, 0x3F)
ZOLT_DEFINE_GUID(IID_IHttpRequestOwner, 0x3F89747D, 0x3EE1, 0x4C9F, 0x8C, 0xE9, 0x6E, 0xEF, 0xF5,
                 0x3D, 0x5D, 0x6A)
ZOLT_DEFINE_GUID(IID_IHttpClient, 0xFE2B80C5, 0xA92C, 0x4939, 0xBB, 0x40, 0x33, 0xDD, 0x46, 0x96,
                 0xE7, 0x93)
ZOLT_DEFINE_GUID(IID_IHttpRequestor, 0xE719FFDC, 0xB26D, 0x4DDD, 0x9D, 0xB2, 0xF0, 0x2B, 0x90,
                 0xEC, 0x99, 0xD6)

#ifdef __cplusplus
struct IHttpHeader;
struct IHttpReceiver;
struct IHttpRequest;
struct IHttpClient;
#else
typedef struct IHttpHeader IHttpHeader;
typedef struct IHttpReceiver IHttpReceiver;
typedef struct IHttpRequest IHttpRequest;
typedef struct IHttpClient IHttpClient;
#endif

/* Kinds of IBufferable::Load and Dump on a header. */
typedef enum HttpHeaderKind {
  HttpHeaderKind_Auto = 0,
  HttpHeaderKind_Request = 1,      /* target: path and query */
  HttpHeaderKind_ProxyRequest = 2, /* target: the whole URL */
  HttpHeaderKind_Response = 3
} HttpHeaderKind;

/* Errors a receiver reports to its owner. */
typedef enum HttpError {
  HttpError_None = 0,
  HttpError_Read = 1, /* reading failed inside a body, or the message is malformed */
  HttpError_TooLarge = 2 /* the body goes beyond the receiver's limit */
} HttpError;

/* IHttpHeader. Getters with an out-pointer give E_POINTER for a null pointer and
 * E_OUTOFMEMORY when the copy cannot be made; texts are copies for the caller to free.
 * Field names match with case folded and spaces ignored; a field keeps the spelling of
 * its first setter and may hold several values, written one line each.
 * - Clear: removes every field (method, URL, version and status stay).
 * - SetUrl: parses scheme://userinfo@host:port/path?query#fragment; E_FAIL when a
 *   scheme is not followed by "//" (only the scheme has changed then). GetUrl composes
 *   scheme://host[:port]path+query (the port only when not the scheme's default; user
 *   info and fragment never appear).
 * - AddUrlQueryParam: appends name=value with the value URL-encoded; GetUrlQueryParam:
 *   the decoded value of the first parameter of that name, E_FAIL when absent.
 * - SetStatusCode: E_INVALIDARG for a negative code; GetStatusCode: E_FAIL while no
 *   status is set (negative).
 * - ContainsField: 0 (count of values in *count, which may be null) or 1 when absent.
 * - GetFieldName: E_INVALIDARG outside 0..count-1.
 * - SetField(append): replaces every value unless append; GetField: absent field gives
 *   a null out and E_FAIL, an index outside the values E_INVALIDARG.
 * - FieldContainsToken: 0 when the token (case and spaces ignored) occurs in that value;
 *   AddTokenToField: 1 when already there, else appends ", token" to the first value.
 * - RemoveField(index): one value, or -1 for the whole field; 1 when absent or invalid.
 * - KeepAliveRequested: 0 when the message asks to keep the connection.
 * - Load(buffer): IBufferable::Load kind 0; Dump(buffer, absolute): kind 2 or 0. Dump
 *   refuses with E_FAIL, writing nothing, a request without method or path, and any
 *   text holding CR, LF or a character at or above 0x100. */
#define ZOLT_SELF IHttpHeader
ZOLT_INTERFACE_(IHttpHeader, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Clear)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(SetMethod)(ZOLT_THIS_ const char16_t* method) ZOLT_PURE;
  ZOLT_METHOD(GetMethod)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(SetUrl)(ZOLT_THIS_ const char16_t* url) ZOLT_PURE;
  ZOLT_METHOD(GetUrl)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(SetHttpVersion)(ZOLT_THIS_ int32_t major, int32_t minor) ZOLT_PURE;
  ZOLT_METHOD(GetHttpVersion)(ZOLT_THIS_ int32_t* major, int32_t* minor) ZOLT_PURE;
  ZOLT_METHOD(SetUrlScheme)(ZOLT_THIS_ const char16_t* scheme) ZOLT_PURE;
  ZOLT_METHOD(GetUrlScheme)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(SetUrlUserInfo)(ZOLT_THIS_ const char16_t* userInfo) ZOLT_PURE;
  ZOLT_METHOD(GetUrlUserInfo)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(SetUrlHost)(ZOLT_THIS_ const char16_t* host) ZOLT_PURE;
  ZOLT_METHOD(GetUrlHost)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(SetUrlPort)(ZOLT_THIS_ int32_t port) ZOLT_PURE;
  ZOLT_METHOD(GetUrlPort)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(SetUrlPath)(ZOLT_THIS_ const char16_t* path) ZOLT_PURE;
  ZOLT_METHOD(GetUrlPath)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(AddUrlQueryParam)(ZOLT_THIS_ const char16_t* name, const char16_t* value) ZOLT_PURE;
  ZOLT_METHOD(AddUrlIntegerQueryParam)(ZOLT_THIS_ const char16_t* name, int32_t value) ZOLT_PURE;
  ZOLT_METHOD(GetUrlQueryParam)(ZOLT_THIS_ const char16_t* name, char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(GetUrlIntegerQueryParam)(ZOLT_THIS_ const char16_t* name, int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(SetUrlFragment)(ZOLT_THIS_ const char16_t* fragment) ZOLT_PURE;
  ZOLT_METHOD(GetUrlFragment)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(SetStatusCode)(ZOLT_THIS_ int32_t code) ZOLT_PURE;
  ZOLT_METHOD(GetStatusCode)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(SetStatusText)(ZOLT_THIS_ const char16_t* text) ZOLT_PURE;
  ZOLT_METHOD(GetStatusText)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(ContainsField)(ZOLT_THIS_ const char16_t* name, int32_t* count) ZOLT_PURE;
  ZOLT_METHOD(GetNumFields)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetFieldName)(ZOLT_THIS_ int32_t index, char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(SetField)(ZOLT_THIS_ const char16_t* name, const char16_t* value, bool append)
      ZOLT_PURE;
  ZOLT_METHOD(GetField)(ZOLT_THIS_ const char16_t* name, char16_t** out, int32_t index) ZOLT_PURE;
  ZOLT_METHOD(SetIntegerField)(ZOLT_THIS_ const char16_t* name, int32_t value) ZOLT_PURE;
  ZOLT_METHOD(GetIntegerField)(ZOLT_THIS_ const char16_t* name, int32_t* out, int32_t index)
      ZOLT_PURE;
  ZOLT_METHOD(FieldContainsToken)(ZOLT_THIS_ const char16_t* name, const char16_t* token,
                                  int32_t index) ZOLT_PURE;
  ZOLT_METHOD(AddTokenToField)(ZOLT_THIS_ const char16_t* name, const char16_t* token) ZOLT_PURE;
  ZOLT_METHOD(RemoveField)(ZOLT_THIS_ const char16_t* name, int32_t index) ZOLT_PURE;
  ZOLT_METHOD(SetContentLength)(ZOLT_THIS_ int32_t length) ZOLT_PURE;
  ZOLT_METHOD(GetContentLength)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(SetContentType)(ZOLT_THIS_ const char16_t* type) ZOLT_PURE;
  ZOLT_METHOD(GetContentType)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(SetUserAgent)(ZOLT_THIS_ const char16_t* agent) ZOLT_PURE;
  ZOLT_METHOD(GetUserAgent)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(KeepAliveRequested)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(Load)(ZOLT_THIS_ IBuffer* buffer) ZOLT_PURE;
  ZOLT_METHOD(Dump)(ZOLT_THIS_ IBuffer* buffer, bool absolute) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IHttpReceiverOwner.
 * - OnHeaderReceived(receiver, header, body): a head has arrived (the header is lent;
 *   take a reference to keep it). Store an output stream with one reference in *body to
 *   receive the body, or leave it null to have the body read and dropped.
 * - OnPayloadReceived(receiver): the current message's body is complete (also for a
 *   message without body, and when the stream ends a close-delimited body).
 * - OnError(receiver, error): the message cannot go on (HttpError_Read, or
 *   HttpError_TooLarge for a body beyond the limit). */
#define ZOLT_SELF IHttpReceiverOwner
ZOLT_INTERFACE_(IHttpReceiverOwner, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnHeaderReceived)(ZOLT_THIS_ IHttpReceiver* receiver, IHttpHeader* header,
                                IOutputStream** body) ZOLT_PURE;
  ZOLT_METHOD(OnPayloadReceived)(ZOLT_THIS_ IHttpReceiver* receiver) ZOLT_PURE;
  ZOLT_METHOD(OnError)(ZOLT_THIS_ IHttpReceiver* receiver, HttpError error) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IHttpReceiver.
 * - Init(input): keeps the stream (one reference), becomes its owner and starts idle; 0.
 * - SetOwner(owner): stores the owner raw (null: nobody); 0.
 * - WasActivity(): 0 when data arrived since the previous call, else 1; clears it.
 * - SetMaxBodyBytes(bytes): most body bytes of one message (16 MiB by default); a
 *   Content-Length, chunk or close-delimited body beyond it ends the message with
 *   HttpError_TooLarge before the bytes are passed on; E_INVALIDARG for bytes < 1. */
#define ZOLT_SELF IHttpReceiver
ZOLT_INTERFACE_(IHttpReceiver, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ IInputStream* input) ZOLT_PURE;
  ZOLT_METHOD(SetOwner)(ZOLT_THIS_ IHttpReceiverOwner* owner) ZOLT_PURE;
  ZOLT_METHOD(WasActivity)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(SetMaxBodyBytes)(ZOLT_THIS_ int32_t bytes) ZOLT_PURE;
};
#undef ZOLT_SELF

/* ISocketRequestor: the answer to ISocketCache::RequestSocket, never from inside it.
 * - OnSocketReply(context, socket): a connected socket (lent; the requestor takes a
 *   reference and owns its events until it calls ReleaseSocket).
 * - OnSocketError(context, status): the socket made for the request closed before it
 *   connected, with that status. */
#define ZOLT_SELF ISocketRequestor
ZOLT_INTERFACE_(ISocketRequestor, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnSocketReply)(ZOLT_THIS_ IUnknown* context, ISocket* socket) ZOLT_PURE;
  ZOLT_METHOD(OnSocketError)(ZOLT_THIS_ IUnknown* context, SocketStatus status) ZOLT_PURE;
};
#undef ZOLT_SELF

/* ISocketCache.
 * - Set/GetProxy, Set/GetSslProxy: the proxy descriptors for plain and SSL sockets
 *   (held with a reference; null = direct); getters add a reference (null when none).
 * - Set/GetSslControl: the control given to SSL sockets (held raw); getter adds one.
 * - Set/GetNetworkInterface: the local address new sockets bind to; the getter falls
 *   back to the local address of a known socket, E_UNEXPECTED when there is none.
 * - Set/GetMaxSockets: most sockets at a time (4 by default).
 * - Clear(): closes pooled sockets; sockets in use are closed when released; 0.
 * - RequestSocket(requestor, host, port, ssl, context): 0 when accepted (the answer
 *   comes later), E_OUTOFMEMORY, E_FAIL when no socket can be made.
 * - ReleaseSocket(socket, close): gives a socket back, pooled for 75 s unless close;
 *   E_FAIL for a socket the cache does not know.
 * - CancelRequests(requestor): drops its queued requests and closes the sockets still
 *   connecting for it (replies already posted are still delivered); 0. */
#define ZOLT_SELF ISocketCache
ZOLT_INTERFACE_(ISocketCache, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(SetProxy)(ZOLT_THIS_ IProxyDescriptor* proxy) ZOLT_PURE;
  ZOLT_METHOD(GetProxy)(ZOLT_THIS_ IProxyDescriptor** out) ZOLT_PURE;
  ZOLT_METHOD(SetSslProxy)(ZOLT_THIS_ IProxyDescriptor* proxy) ZOLT_PURE;
  ZOLT_METHOD(GetSslProxy)(ZOLT_THIS_ IProxyDescriptor** out) ZOLT_PURE;
  ZOLT_METHOD(SetSslControl)(ZOLT_THIS_ ISslControl* control) ZOLT_PURE;
  ZOLT_METHOD(GetSslControl)(ZOLT_THIS_ ISslControl** out) ZOLT_PURE;
  ZOLT_METHOD(SetNetworkInterface)(ZOLT_THIS_ const char16_t* address) ZOLT_PURE;
  ZOLT_METHOD(GetNetworkInterface)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(SetMaxSockets)(ZOLT_THIS_ int32_t count) ZOLT_PURE;
  ZOLT_METHOD(GetMaxSockets)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(Clear)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(RequestSocket)(ZOLT_THIS_ ISocketRequestor* requestor, const char16_t* host,
                             int32_t port, bool ssl, IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(ReleaseSocket)(ZOLT_THIS_ ISocket* socket, bool close) ZOLT_PURE;
  ZOLT_METHOD(CancelRequests)(ZOLT_THIS_ ISocketRequestor* requestor) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IHttpRequestOwner: the events of one exchange, on the request's thread, never from
 * inside Send. The request and context are lent for the call.
 * - OnHeaderReceived(request, context): the final response head is there.
 * - OnPayloadReceived(request, context): the response body is complete.
 * - OnError(request, error, context): the exchange failed (category 4 Socket with the
 *   socket status or 11 ProxyAuthError; category 9 Http with 1 for a redirect that
 *   cannot be followed, 2 for a time-out or 3 for a body beyond the limit); nothing
 *   follows. */
#define ZOLT_SELF IHttpRequestOwner
ZOLT_INTERFACE_(IHttpRequestOwner, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnHeaderReceived)(ZOLT_THIS_ IHttpRequest* request, IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(OnPayloadReceived)(ZOLT_THIS_ IHttpRequest* request, IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(OnError)(ZOLT_THIS_ IHttpRequest* request, IError* error, IUnknown* context)
      ZOLT_PURE;
};
#undef ZOLT_SELF

/* IHttpRequest: one exchange, on the thread that made it.
 * - Send(owner, cache, header, body, context, timeout): the owner is held raw; cache,
 *   header and context with a reference; the body (may be null) is copied, and the
 *   copy and the written request are wiped when the exchange ends; the header is
 *   changed in place (Host, Content-Length, proxy fields, the URL on redirects). timeout is the
 *   seconds of response inactivity allowed (0: none). 0 when under way; E_FAIL for
 *   a scheme other than http or https, a URL without host, a refused socket request or
 *   a timer that cannot be started.
 * - Cancel(): no further event reaches the owner; 0.
 * - GetReplyHeader(out): the last final response head with a reference (null before).
 * - GetReplyPayloadStream(out): from inside OnHeaderReceived only: the body then goes
 *   into a new in-memory pipe whose reading side is returned with a reference.
 * - GetReplyPayloadBuffer(out): the collected body with its cursor at 0, with a
 *   reference; E_FAIL when none was collected.
 * - SetMaxBodyBytes(bytes): most bytes of a response body (16 MiB by default), before
 *   Send; a longer one fails the exchange (category 9 code 3); E_INVALIDARG for
 *   bytes < 1.
 * Out-pointer getters give E_POINTER for a null pointer. */
#define ZOLT_SELF IHttpRequest
ZOLT_INTERFACE_(IHttpRequest, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Send)(ZOLT_THIS_ IHttpRequestOwner* owner, ISocketCache* cache,
                    IHttpHeader* header, IBuffer* body, IUnknown* context, int32_t timeout)
      ZOLT_PURE;
  ZOLT_METHOD(Cancel)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(GetReplyHeader)(ZOLT_THIS_ IHttpHeader** out) ZOLT_PURE;
  ZOLT_METHOD(GetReplyPayloadStream)(ZOLT_THIS_ IInputStream** out) ZOLT_PURE;
  ZOLT_METHOD(GetReplyPayloadBuffer)(ZOLT_THIS_ IBuffer** out) ZOLT_PURE;
  ZOLT_METHOD(SetMaxBodyBytes)(ZOLT_THIS_ int32_t bytes) ZOLT_PURE;
};
#undef ZOLT_SELF

/* Flags of IHttpClient::SendRequest, SendGetRequest and SendPostRequest. */
typedef enum HttpRequestFlags {
  HttpRequestFlags_Stream = 0x1,    /* OnResponse at the head, with the body as a stream */
  HttpRequestFlags_NoCache = 0x2,   /* cache-control and pragma set to no-cache */
  HttpRequestFlags_NoTimeout = 0x4  /* no inactivity time-out for this request */
} HttpRequestFlags;

/* IHttpRequestor: the answers of an IHttpClient, on the client's thread, never from
 * inside the sending call. All arguments are lent for the call.
 * - OnResponse(client, header, payload, context): the final response; payload is the
 *   body's IInputStream in stream mode (at the head), else the IBuffer of the whole
 *   body with its cursor at 0 (null when there is none).
 * - OnError(client, error, context): the request failed (codes as IHttpRequestOwner).
 *   In stream mode it may follow OnResponse when the body fails. */
#define ZOLT_SELF IHttpRequestor
ZOLT_INTERFACE_(IHttpRequestor, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnResponse)(ZOLT_THIS_ IHttpClient* client, IHttpHeader* header, IUnknown* payload,
                          IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(OnError)(ZOLT_THIS_ IHttpClient* client, IError* error, IUnknown* context)
      ZOLT_PURE;
};
#undef ZOLT_SELF

/* IHttpClient: on the thread that created it.
 * - Set/Get Proxy, SslProxy, SslControl, NetworkInterface: pass to the socket cache.
 * - Set/GetUserAgent: the User-Agent of SendGetRequest and SendPostRequest (empty:
 *   none); the getter returns a copy.
 * - Set/GetRequestTimeoutPeriod: seconds of response inactivity (30; 0: none).
 * - Set/GetMaxConnections: the cache's most sockets (4).
 * - SendRequest(requestor, header, body, context, flags): the requestor is held raw
 *   until its answer or CancelRequests; 0 when under way (exactly one answer follows),
 *   else the failure and no answer.
 * - CancelRequests(requestor): drops its requests (all for null); no answer follows; 0.
 * - SendGetRequest, SendPostRequest: a new header for the URL, then SendRequest.
 * - Set/GetMaxBodyBytes: most bytes of a response body (16 MiB); a longer one (as
 *   announced, or as it arrives) fails its request with category 9 code 3 before the
 *   memory is taken; the setter gives E_INVALIDARG for bytes < 1. */
#define ZOLT_SELF IHttpClient
ZOLT_INTERFACE_(IHttpClient, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(SetProxy)(ZOLT_THIS_ IProxyDescriptor* proxy) ZOLT_PURE;
  ZOLT_METHOD(GetProxy)(ZOLT_THIS_ IProxyDescriptor** out) ZOLT_PURE;
  ZOLT_METHOD(SetSslProxy)(ZOLT_THIS_ IProxyDescriptor* proxy) ZOLT_PURE;
  ZOLT_METHOD(GetSslProxy)(ZOLT_THIS_ IProxyDescriptor** out) ZOLT_PURE;
  ZOLT_METHOD(SetSslControl)(ZOLT_THIS_ ISslControl* control) ZOLT_PURE;
  ZOLT_METHOD(GetSslControl)(ZOLT_THIS_ ISslControl** out) ZOLT_PURE;
  ZOLT_METHOD(SetNetworkInterface)(ZOLT_THIS_ const char16_t* address) ZOLT_PURE;
  ZOLT_METHOD(GetNetworkInterface)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(SetUserAgent)(ZOLT_THIS_ const char16_t* agent) ZOLT_PURE;
  ZOLT_METHOD(GetUserAgent)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(SetRequestTimeoutPeriod)(ZOLT_THIS_ int32_t seconds) ZOLT_PURE;
  ZOLT_METHOD(GetRequestTimeoutPeriod)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(SetMaxConnections)(ZOLT_THIS_ int32_t count) ZOLT_PURE;
  ZOLT_METHOD(GetMaxConnections)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(SendRequest)(ZOLT_THIS_ IHttpRequestor* requestor, IHttpHeader* header,
                           IBuffer* body, IUnknown* context, uint32_t flags) ZOLT_PURE;
  ZOLT_METHOD(CancelRequests)(ZOLT_THIS_ IHttpRequestor* requestor) ZOLT_PURE;
  ZOLT_METHOD(SendGetRequest)(ZOLT_THIS_ IHttpRequestor* requestor, const char16_t* url,
                              IUnknown* context, uint32_t flags) ZOLT_PURE;
  ZOLT_METHOD(SendPostRequest)(ZOLT_THIS_ IHttpRequestor* requestor, const char16_t* url,
                               IBuffer* body, IUnknown* context, uint32_t flags) ZOLT_PURE;
  ZOLT_METHOD(SetMaxBodyBytes)(ZOLT_THIS_ int32_t bytes) ZOLT_PURE;
  ZOLT_METHOD(GetMaxBodyBytes)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_HTTP_H */
