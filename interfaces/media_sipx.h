/* The SIP media library "libsipXcall.so" as the media engine sees it: the types, the
 * event records and the 99 entries, with their arguments, that the core binds by name
 * at run time (core/media/sipx_binding.h). The library is not linked: the stand-in of
 * tests/support/sipx_standin/ implements these entries, and both sides compile against this header,
 * which is the binary interface between them. Usable from C.
 *
 * Results: every entry returns SIPX_RESULT, SIPX_RESULT_SUCCESS (0) on success.
 * Handles (instance, line, call, conference, publisher, subscription, transport, INFO)
 * are pointer-wide integers; 0 is none.
 *
 * Threads: entries are called on the engine's owner thread. The library calls the
 * event procedure and the transport's write procedure on threads of its own; the
 * records and texts it hands them are valid only during that call. Once
 * sipxEventListenerRemove or sipxUnInitialize(force) has returned, neither procedure
 * of that listener or instance runs again.
 * Ownership: texts and records passed in are borrowed for the call; buffers passed for
 * output are the caller's, filled up to the length given. */
#ifndef INTERFACES_MEDIA_SIPX_H
#define INTERFACES_MEDIA_SIPX_H

#include <stddef.h>
#include <stdint.h>

#ifndef __cplusplus
#include <stdbool.h>
/* C11 spells this keyword with an underscore, and the plain name would need assert.h there, so the
   C branch uses the keyword directly. The macro requires the message because neither C11 nor C++11
   has a form without one. */
#define ZOLT_SIPX_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#else
/* The same check for C++, where static_assert is a keyword. With both branches in place, each
   layout check below runs in whichever language includes the header. */
#define ZOLT_SIPX_STATIC_ASSERT(condition, text) static_assert(condition, text)
#endif

/* A fixed-width integer rather than an enum, because the compiler may choose an enum's size and
   this value crosses a binary interface. Success is 0, so a bare truth test is inverted: "if
   (sipxCallHold(call, true))" enters its body on failure. Compare with SIPX_RESULT_SUCCESS
   instead. */
typedef int32_t SIPX_RESULT;
#define SIPX_RESULT_SUCCESS 0
#define SIPX_RESULT_FAILURE 1
#define SIPX_RESULT_NOT_IMPLEMENTED 2
#define SIPX_RESULT_OUT_OF_MEMORY 3
#define SIPX_RESULT_INVALID_ARGS 4
#define SIPX_RESULT_BAD_ADDRESS 5
#define SIPX_RESULT_OUT_OF_RESOURCES 6
#define SIPX_RESULT_INSUFFICIENT_BUFFER 7
/* What the core's entry point returns, without calling, for an entry the loaded library
 * does not export (or when no library is loaded). */
#define SIPX_RESULT_MISSING_ENTRY 99

/* The handle names are aliases of one integer type, so the compiler accepts a SIPX_LINE where a
   SIPX_CALL is expected. Argument order has to be checked by eye, for example in
   sipxConferenceAdd, which takes a conference and then a line. Their width follows the pointer
   size, which moves the fields of the event records that contain them. */
typedef uintptr_t SIPX_INST;
typedef uintptr_t SIPX_LINE;
typedef uintptr_t SIPX_CALL;
typedef uintptr_t SIPX_CONF;
typedef uintptr_t SIPX_PUB;
typedef uintptr_t SIPX_SUB;
typedef uintptr_t SIPX_TRANSPORT;
typedef uintptr_t SIPX_INFO;
/* Signed and always 32 bits, unlike the handles, so that -1 can mean none. The rule that 0 is none
   does not carry over to this type. The same id appears in the contact record, in the call options
   and as an argument of entries such as sipxLineAdd and sipxCallConnect. */
typedef int32_t SIPX_CONTACT_ID; /* -1: none, the library chooses */

/* Event categories. */
typedef int32_t SIPX_EVENT_CATEGORY;
/* The category is the only thing that tells an event procedure what its untyped info pointer
   refers to, so it must be tested before the cast: 0 means SIPX_CALLSTATE_INFO, 1
   SIPX_LINESTATE_INFO, 3 SIPX_INFO_INFO, 4 SIPX_SUBSTATUS_INFO, 5 SIPX_NOTIFY_INFO, 6
   SIPX_CONFIG_INFO and 8 SIPX_MEDIA_INFO. This header declares no record for 2 and 7, so info
   cannot be cast to one of its types for them. */
#define EVENT_CATEGORY_CALLSTATE 0
#define EVENT_CATEGORY_LINESTATE 1
#define EVENT_CATEGORY_INFO_STATUS 2
#define EVENT_CATEGORY_INFO 3
#define EVENT_CATEGORY_SUB_STATUS 4
#define EVENT_CATEGORY_NOTIFY 5
#define EVENT_CATEGORY_CONFIG 6
#define EVENT_CATEGORY_SECURITY 7
#define EVENT_CATEGORY_MEDIA 8

/* Call-state events. */
typedef int32_t SIPX_CALLSTATE_EVENT;
/* The numbers do not rank the progress of a call. CALLSTATE_ALERTING is 10000 and
   CALLSTATE_DISCONNECTED 8000, so a test such as "event >= CALLSTATE_DISCONNECTED" would count a
   ringing call as ended. Compare for equality. sipxCallGetState writes a value of this same type. */
#define CALLSTATE_UNKNOWN 0
#define CALLSTATE_NEWCALL 1000
#define CALLSTATE_DIALTONE 2000
#define CALLSTATE_REMOTE_OFFERING 2500
#define CALLSTATE_REMOTE_ALERTING 3000
#define CALLSTATE_CONNECTED 4000
#define CALLSTATE_HELD 5000
#define CALLSTATE_REMOTE_HELD 6000
#define CALLSTATE_BRIDGED 7000
#define CALLSTATE_DISCONNECTED 8000
#define CALLSTATE_OFFERING 9000
#define CALLSTATE_ALERTING 10000
#define CALLSTATE_DESTROYED 11000

/* Call-state causes the engine reads. */
typedef int32_t SIPX_CALLSTATE_CAUSE;
/* Only part of the range is named, with gaps such as 2 to 7 and 9 to 11, and the field is a plain
   integer. Code that branches on the cause needs a default case. */
#define CALLSTATE_CAUSE_NORMAL 1
#define CALLSTATE_CAUSE_BUSY 8
#define CALLSTATE_CAUSE_TIMEOUT 12
#define CALLSTATE_CAUSE_SHUTDOWN 22
#define CALLSTATE_CAUSE_CANCELLED 29
#define CALLSTATE_CAUSE_UNREACHABLE 30

/* Configuration events: the result of address discovery. */
typedef int32_t SIPX_CONFIG_EVENT;
/* Delivered in SIPX_CONFIG_INFO under EVENT_CATEGORY_CONFIG, so the outcome reaches the event
   procedure on a library thread and is not the return value of an entry. The record has no call or
   line handle, so it cannot be matched to one call. */
#define CONFIG_STUN_SUCCESS 40000
#define CONFIG_STUN_FAILURE 41000

/* Media events and types. */
typedef int32_t SIPX_MEDIA_EVENT;
/* The code carries the direction, local or remote, while the mediaType field of the record says
   which medium it concerns. Both are needed to name a stream: MEDIA_REMOTE_STOP with
   MEDIA_TYPE_VIDEO is the remote video stopping. The named codes are not contiguous, so a switch
   over them needs a default case. */
#define MEDIA_LOCAL_STOP 50001
#define MEDIA_REMOTE_STOP 50003
#define MEDIA_REMOTE_SILENT 50004
#define MEDIA_DEVICE_FAILURE 50010
#define MEDIA_REMOTE_ACTIVE 50011
typedef int32_t SIPX_MEDIA_TYPE;
/* Audio is 0, so a zero-filled media record reads as an audio event. The field alone cannot show
   whether it was ever set. */
#define MEDIA_TYPE_AUDIO 0
#define MEDIA_TYPE_VIDEO 1

/* Contact types and transports of the local contact records. */
typedef int32_t SIPX_CONTACT_TYPE;
/* Local is 0, so a zero-filled contact record looks like a local contact. The transport kinds
   start at 1, which makes a transport of 0 the sign of a record that was not filled in. */
#define CONTACT_LOCAL 0
#define CONTACT_NAT_MAPPED 1
#define CONTACT_RELAY 2
typedef int32_t SIPX_TRANSPORT_TYPE;
#define TRANSPORT_UDP 1
#define TRANSPORT_TCP 2
#define TRANSPORT_TLS 3
/* The kind that goes with customTransportName and customRouteId in the contact record. Such a
   transport is added with sipxConfigExternalTransportAdd: outgoing messages leave through its
   write procedure, and received ones are handed in with sipxConfigExternalTransportHandleMessage. */
#define TRANSPORT_CUSTOM 4

/* Keep-alive kinds. */
#define KEEPALIVE_CRLF 1
/* The kind is part of what identifies a keep-alive. sipxConfigKeepAliveRemove takes the instance,
   contact id, kind, remote address and port but no period, so a caller must keep those five values
   from the add call to take the same one away again. sipxConfigEnableStun has a keep-alive period
   of its own, separate from this kind. */
#define KEEPALIVE_STUN 2
#define KEEPALIVE_SIP_PING 3

/* The event records, one per category, fields in order; pointers at native width. */
typedef struct SIPX_CALLSTATE_INFO {
  /* Each event record starts with this 32-bit size. With 8-byte handles the compiler leaves four
     bytes after it, so call is at 8, line at 16, event at 24, cause at 28 and associatedCall at
     32, 40 bytes in all. With 4-byte handles there is no gap and the record is 24 bytes. No
     assertion fixes the layout of the event records, so a reordered field compiles silently and
     both sides must be rebuilt together. */
  int32_t size;
  SIPX_CALL call;
  SIPX_LINE line;
  /* Holds a CALLSTATE_ value, and cause qualifies it. The two are separate number ranges and must
     not be compared with each other. */
  SIPX_CALLSTATE_EVENT event;
  SIPX_CALLSTATE_CAUSE cause;
  /* A second call handle next to the one the event is about; as with other handles, 0 means there
     is none. Test it before passing it to a call entry. */
  SIPX_CALL associatedCall;
} SIPX_CALLSTATE_INFO;

typedef struct SIPX_LINESTATE_INFO {
  /* The handle after it is aligned as in the call-state record: with 8-byte handles line is at 8,
     event at 16 and cause at 20, 24 bytes in all. */
  int32_t size;
  SIPX_LINE line;
  /* This header names no codes for line events or their causes, so both fields are plain integers
     and must not be read with the CALLSTATE_ constants. */
  int32_t event;
  int32_t cause;
} SIPX_LINESTATE_INFO;

typedef struct SIPX_INFO_INFO {
  int32_t size;
  SIPX_CALL call;
  SIPX_LINE line;
  /* The texts are pointers into memory that is valid only during the callback, and copying the
     structure copies just the pointers. The procedure runs on a library thread while entries are
     called on the owner thread, so an event passed between them needs its own copy of each text
     and of the content bytes. */
  const char* fromUrl;
  const char* userAgent;
  const char* contentType;
  /* Copy by contentLength, never with string functions. For the three bytes 'a', 0, 'b', strlen
     would give 1 and lose the last two. */
  const char* content; /* contentLength bytes; may hold zero bytes */
  size_t contentLength;
} SIPX_INFO_INFO;

typedef struct SIPX_SUBSTATUS_INFO {
  int32_t size;
  /* The handle that sipxCallSubscribe wrote through its subscription argument. Neither this record
     nor SIPX_NOTIFY_INFO has a call handle, so the engine must keep its own link from subscription
     to call to know which call an event concerns. */
  SIPX_SUB subscription;
  /* Zero is the good value here, so a zero-filled record reads as an active subscription. */
  int32_t state; /* 0: active */
  int32_t cause;
  const char* subscriptionServerUserAgent;
} SIPX_SUBSTATUS_INFO;

typedef struct SIPX_NOTIFY_INFO {
  int32_t size;
  SIPX_SUB subscription;
  const char* notifierUserAgent;
  const char* contentType;
  /* The length is the only stated bound, so reading until a zero byte could run past the end. As
     with the other texts in these records, the bytes must be copied before the event procedure
     returns. */
  const char* content; /* contentLength bytes */
  size_t contentLength;
} SIPX_NOTIFY_INFO;

typedef struct SIPX_CONFIG_INFO {
  /* Three 32-bit fields with no handle or pointer, so this record is 12 bytes and has the same
     layout whether pointers are 4 or 8 bytes wide. */
  int32_t size;
  SIPX_CONFIG_EVENT event;
  int32_t detail;
} SIPX_CONFIG_INFO;

typedef struct SIPX_MEDIA_INFO {
  /* Four 32-bit fields come before the handle, which puts call at 16 without padding for either
     pointer width. Everything after it shifts: with 8-byte handles audioCodec is at 24 and the
     record is 112 bytes, with 4-byte handles it is at 20 and the record is 108. */
  int32_t size;
  SIPX_MEDIA_EVENT event;
  int32_t cause;
  /* Says which medium the event is about. The record has room for both an audio and a video codec
     whatever this value is, so read it before choosing between the two sets of codec fields. */
  SIPX_MEDIA_TYPE mediaType;
  SIPX_CALL call;
  /* The codec names are stored inside the record, unlike the texts of the other event records, so
     a plain structure copy keeps them after the callback. An array of 32 holds at most 31
     characters and a terminator. */
  char audioCodec[32];
  int32_t audioPayloadType;
  char videoCodec[32];
  int32_t videoPayloadType;
  int32_t idleSeconds;
  int32_t toneId;
  /* These eight bytes count towards the record's size: without them it would shrink from 112 to
     104 bytes with 8-byte handles. Keep them even though they carry no named value. */
  int32_t reserved[2];
} SIPX_MEDIA_INFO;

/* A local contact: 176 bytes, byte for byte. */
typedef struct SIPX_CONTACT_ADDRESS {
  /* The record holds no pointers or handles, and each field starts on a multiple of four, so the
     compiler adds no padding and the offsets are the same for 4-byte and 8-byte pointers. They can
     be checked by adding up: 12 + 32 = 44, 44 + 28 = 72, 80 + 32 = 112 and 112 + 64 = 176. */
  SIPX_CONTACT_ID id;             /* 0 */
  SIPX_CONTACT_TYPE type;         /* 4 */
  SIPX_TRANSPORT_TYPE transport;  /* 8 */
  char interfaceName[32];         /* 12 */
  /* Room for 27 characters and a terminator. A dotted IPv4 address needs at most 15, but a copy
     into this field must still be bounded, because the next bytes are recordSize. */
  char address[28];               /* 44 */
  /* Unlike the size of the other records, this one is in the middle, so code that sets the first
     field to the size would overwrite id. It is the size of one record, 176, and not of an array:
     a caller of sipxConfigGetLocalContacts with room for eight contacts sets 176 in each of the
     eight. */
  int32_t recordSize;             /* 72: sizeof the record, set by the caller */
  int32_t port;                   /* 76 */
  /* No assertion names the offset of this array or the next. Swapping the two would leave port at
     76 and the total at 176, so the checks below would still pass while both sides disagreed on
     the bytes. Their order has to be kept by hand. */
  char customTransportName[32];   /* 80 */
  char customRouteId[64];         /* 112 */
} SIPX_CONTACT_ADDRESS;
/* sipxConfigGetLocalContacts fills an array of these records, so the size is also the step from
   one element to the next: the second starts at byte 176 and the third at 352. If the two sides
   disagreed, the first contact could look right while the later ones were read from the wrong
   place. */
ZOLT_SIPX_STATIC_ASSERT(sizeof(SIPX_CONTACT_ADDRESS) == 176, "the contact record is 176 bytes");
/* The total alone cannot catch a change of order. Swapping type and transport, two integers of
   equal size, would keep 176 bytes, and only these offset checks would stop the build. */
ZOLT_SIPX_STATIC_ASSERT(offsetof(SIPX_CONTACT_ADDRESS, type) == 4, "contact type at 4");
ZOLT_SIPX_STATIC_ASSERT(offsetof(SIPX_CONTACT_ADDRESS, transport) == 8, "transport at 8");
ZOLT_SIPX_STATIC_ASSERT(offsetof(SIPX_CONTACT_ADDRESS, interfaceName) == 12, "interface at 12");
ZOLT_SIPX_STATIC_ASSERT(offsetof(SIPX_CONTACT_ADDRESS, address) == 44, "address at 44");
/* Ties down the end of the address array. If address grew by four bytes and a later array shrank
   by four, the total would still be 176, but recordSize would move to 76 and fail here. */
ZOLT_SIPX_STATIC_ASSERT(offsetof(SIPX_CONTACT_ADDRESS, recordSize) == 72, "size at 72");
ZOLT_SIPX_STATIC_ASSERT(offsetof(SIPX_CONTACT_ADDRESS, port) == 76, "port at 76");

/* The options of a new or accepted call: 28 bytes, byte for byte. */
typedef struct SIPX_CALL_OPTIONS {
  /* The options have a size of their own at the start, always 28, as the record has no field that
     depends on the pointer width. */
  int32_t size;             /* 0: 28 */
  int32_t bandwidthId;      /* 4: 5 */
  bool dialsNumber;         /* 8: the destination begins with "+" */
  /* Written out so that the gap is visible and can be cleared with the rest. The flag takes one
     byte at 8, and contactId needs a multiple of four, so 8 + 1 + 3 gives 12; the compiler would
     leave the same three bytes unnamed. */
  uint8_t padding9[3];
  /* Zero is not the value for none here. A record that is merely zero-filled names contact 0, so a
     caller that wants the library to choose must store -1. */
  SIPX_CONTACT_ID contactId;  /* 12 */
  int32_t rtpTransport;     /* 16: 1 */
  /* Five one-byte flags run from 20 to 24 without gaps. Most of them are negative, so false leaves
     the feature permitted and true turns it off. */
  bool noRelayOnTunnel;     /* 20 */
  bool noIceOnTunnel;       /* 21 */
  bool noNatMapping;        /* 22 */
  /* Holds the place of byte 23. Without it noMediaOnTunnel would move to 23 and the padding to 24
     to 26, and the compiler would round the 27 bytes back up to 28. The size check would still
     pass; only the check of noMediaOnTunnel at 24 would fail. */
  bool reserved23;          /* 23 */
  bool noMediaOnTunnel;     /* 24 */
  uint8_t padding25[3];
} SIPX_CALL_OPTIONS;
/* The total relies on bool taking one byte in both C and C++. A compiler with a wider bool would
   push contactId beyond 12 and stop here instead of exchanging misplaced flags. */
ZOLT_SIPX_STATIC_ASSERT(sizeof(SIPX_CALL_OPTIONS) == 28, "the options record is 28 bytes");
ZOLT_SIPX_STATIC_ASSERT(offsetof(SIPX_CALL_OPTIONS, dialsNumber) == 8, "flag at 8");
ZOLT_SIPX_STATIC_ASSERT(offsetof(SIPX_CALL_OPTIONS, contactId) == 12, "contact id at 12");
ZOLT_SIPX_STATIC_ASSERT(offsetof(SIPX_CALL_OPTIONS, rtpTransport) == 16, "int at 16");
/* Checks the first flag, and the next line the last one. The flags between them are fixed only by
   their order, so exchanging noIceOnTunnel and noNatMapping would compile and swap their meanings
   for the library. */
ZOLT_SIPX_STATIC_ASSERT(offsetof(SIPX_CALL_OPTIONS, noRelayOnTunnel) == 20, "bytes from 20");
ZOLT_SIPX_STATIC_ASSERT(offsetof(SIPX_CALL_OPTIONS, noMediaOnTunnel) == 24, "byte at 24");

/* Where video is drawn: {12, 0, null} on this platform. */
typedef struct SIPX_VIDEO_DISPLAY {
  /* The documented value 12 is the sum of three 4-byte fields. With 8-byte pointers handle is at 8
     and sizeof gives 16, so sizeof and the documented constant are not interchangeable there. */
  int32_t size;
  int32_t type;
  /* Null on this platform, so nothing is owned or released through this record. The entries take a
     pointer to the record itself, which as an argument is only borrowed for the call. */
  void* handle;
} SIPX_VIDEO_DISPLAY;

/* Call security: none on this platform (callers pass null). */
typedef struct SIPX_SECURITY_ATTRIBUTES SIPX_SECURITY_ATTRIBUTES;

/* The event procedure: category and record (valid during the call); true when taken. */
typedef bool (*SIPX_EVENT_CALLBACK_PROC)(SIPX_EVENT_CATEGORY category, void* info,
                                         void* userData);
/* The write procedure of an external transport: one SIP message for the peer named by
 * destination (the routing id); true when the message was taken. */
typedef bool (*SIPX_TRANSPORT_WRITE_PROC)(SIPX_TRANSPORT transport, const char* destination,
                                          int32_t destinationPort, const char* localAddress,
                                          int32_t localPort, const void* data, size_t length,
                                          void* userData);
/* A log line of the given level. */
typedef void (*SIPX_LOG_CALLBACK)(int32_t level, const char* text);

/* The 99 entries, by role: X(name, (parameters), (arguments), bound-only). Entries
 * with bound-only 1 are bound by the core but never called; the stand-in does not
 * export them. */
#define ZOLT_SIPX_ENTRIES(X)                                                                \
  /* Instance, events and lines */                                                          \
  X(sipxInitialize,                                                                          \
    (SIPX_INST * instance, int32_t udpPort, int32_t tcpPort, int32_t tlsPort,                \
     int32_t rtpPortStart, int32_t maxCalls, const char* identity, const char* bindAddress,  \
     bool sequentialPorts, const char* tlsCertificate, const char* tlsPassword,             \
     const char* dbLocation),                                                                \
    (instance, udpPort, tcpPort, tlsPort, rtpPortStart, maxCalls, identity, bindAddress,     \
     sequentialPorts, tlsCertificate, tlsPassword, dbLocation), 0)                           \
  X(sipxUnInitialize, (SIPX_INST instance, bool force), (instance, force), 0)                \
  X(sipxEventListenerAdd,                                                                    \
    (SIPX_INST instance, SIPX_EVENT_CALLBACK_PROC procedure, void* userData),                \
    (instance, procedure, userData), 0)                                                      \
  X(sipxEventListenerRemove,                                                                 \
    (SIPX_INST instance, SIPX_EVENT_CALLBACK_PROC procedure, void* userData),                \
    (instance, procedure, userData), 0)                                                      \
  X(sipxEventToString,                                                                       \
    (SIPX_EVENT_CATEGORY category, void* info, char* text, size_t length),                   \
    (category, info, text, length), 1)                                                       \
  X(sipxLineAdd,                                                                             \
    (SIPX_INST instance, const char* lineUrl, SIPX_LINE* line, SIPX_CONTACT_ID contactId),   \
    (instance, lineUrl, line, contactId), 0)                                                 \
  X(sipxLineRemove, (SIPX_LINE line), (line), 0)                                             \
  X(sipxLineRegister, (SIPX_LINE line, bool registerLine), (line, registerLine), 0)          \
  X(sipxLineAddCredential,                                                                   \
    (SIPX_LINE line, const char* user, const char* password, const char* realm),             \
    (line, user, password, realm), 0)                                                        \
  /* SIP settings */                                                                        \
  X(sipxConfigSetRegisterExpiration, (int32_t seconds), (seconds), 0)                        \
  X(sipxConfigSetOutboundProxy, (const char* proxy), (proxy), 0)                             \
  X(sipxConfigEnableDnsSrv, (bool enable), (enable), 0)                                      \
  X(sipxConfigEnableRport, (bool enable), (enable), 0)                                       \
  X(sipxConfigEnableSipAllowHeader, (bool enable), (enable), 0)                              \
  X(sipxConfigEnableSipDateHeader, (bool enable), (enable), 0)                               \
  X(sipxConfigEnableSipShortNames, (bool enable), (enable), 1)                               \
  X(sipxConfigSetUserAgentName, (const char* name, bool includePlatform),                    \
    (name, includePlatform), 0)                                                              \
  X(sipxConfigSetLocationHeader, (const char* location), (location), 0)                      \
  X(sipxConfigSetVoiceQualityServer, (const char* uri), (uri), 0)                            \
  X(sipxConfigSetLogLevel, (int32_t level), (level), 0)                                      \
  X(sipxConfigSetLogFile, (const char* file), (file), 0)                                     \
  X(sipxConfigSetLogCallback, (SIPX_LOG_CALLBACK callback), (callback), 1)                   \
  X(sipxConfigEnableGIPSTracing, (bool enable), (enable), 0)                                 \
  X(sipxConfigGetVersion, (char* text, size_t length), (text, length), 0)                    \
  X(sipxConfigGetLocalSipUdpPort, (SIPX_INST instance, int32_t* port), (instance, port), 0)  \
  /* Transport and NAT */                                                                   \
  X(sipxConfigExternalTransportAdd,                                                          \
    (SIPX_INST instance, SIPX_TRANSPORT* transport, bool reliable, const char* name,         \
     const char* localAddress, int32_t localPort, SIPX_TRANSPORT_WRITE_PROC write,           \
     const char* routingId, void* userData),                                                 \
    (instance, transport, reliable, name, localAddress, localPort, write, routingId,         \
     userData), 0)                                                                           \
  X(sipxConfigExternalTransportRemove, (SIPX_TRANSPORT transport), (transport), 1)           \
  X(sipxConfigExternalTransportHandleMessage,                                                \
    (SIPX_TRANSPORT transport, const char* source, int32_t sourcePort,                       \
     const char* localAddress, int32_t localPort, const void* data, size_t length),          \
    (transport, source, sourcePort, localAddress, localPort, data, length), 0)               \
  X(sipxConfigEnableStun, (const char* server, int32_t port, int32_t keepAliveSeconds),      \
    (server, port, keepAliveSeconds), 0)                                                     \
  X(sipxConfigEnableTurn,                                                                    \
    (const char* server, int32_t port, const char* user, const char* password,               \
     int32_t keepAliveSeconds),                                                              \
    (server, port, user, password, keepAliveSeconds), 0)                                     \
  X(sipxConfigEnableIce, (void), (), 0)                                                      \
  X(sipxConfigDisableIce, (void), (), 0)                                                     \
  X(sipxConfigEnableKuv,                                                                     \
    (SIPX_INST instance, const char* relayHost, int32_t relayPort, const char* screenName,   \
     const char* proxyHost, int32_t proxyPort, const char* proxyUser,                        \
     const char* proxyPassword),                                                             \
    (instance, relayHost, relayPort, screenName, proxyHost, proxyPort, proxyUser,            \
     proxyPassword), 0)                                                                      \
  X(sipxConfigGetLocalContacts,                                                              \
    (SIPX_INST instance, SIPX_CONTACT_ADDRESS* contacts, size_t maxContacts,                 \
     size_t* actualContacts),                                                                \
    (instance, contacts, maxContacts, actualContacts), 0)                                    \
  X(sipxConfigGetLocalFeedbackAddress,                                                       \
    (SIPX_INST instance, const char* remoteAddress, int32_t remotePort, char* address,      \
     size_t addressLength, int32_t* port, int32_t timeoutMs),                                \
    (instance, remoteAddress, remotePort, address, addressLength, port, timeoutMs), 0)       \
  X(sipxConfigKeepAliveAdd,                                                                  \
    (SIPX_INST instance, SIPX_CONTACT_ID contactId, int32_t type, const char* remoteAddress, \
     int32_t remotePort, int32_t periodSeconds),                                             \
    (instance, contactId, type, remoteAddress, remotePort, periodSeconds), 0)                \
  X(sipxConfigKeepAliveRemove,                                                               \
    (SIPX_INST instance, SIPX_CONTACT_ID contactId, int32_t type, const char* remoteAddress, \
     int32_t remotePort),                                                                    \
    (instance, contactId, type, remoteAddress, remotePort), 0)                               \
  /* Audio */                                                                               \
  X(sipxAudioSetAGCMode, (bool enable), (enable), 0)                                         \
  X(sipxAudioGetAGCMode, (bool* enabled), (enabled), 0)                                      \
  X(sipxAudioSetNoiseReductionMode, (int32_t mode), (mode), 0)                               \
  X(sipxAudioSetAECMode, (int32_t mode), (mode), 0)                                          \
  X(sipxAudioIsAECEnabled, (bool* enabled), (enabled), 1)                                    \
  X(sipxAudioSetCallInputDevice, (const char* device), (device), 0)                          \
  X(sipxAudioSetCallOutputDevice, (const char* device), (device), 0)                         \
  X(sipxAudioSetGain, (int32_t level), (level), 0)                                           \
  X(sipxAudioGetGain, (int32_t * level), (level), 0)                                         \
  X(sipxAudioSetVolume, (int32_t speaker, int32_t level), (speaker, level), 0)               \
  X(sipxAudioGetVolume, (int32_t speaker, int32_t* level), (speaker, level), 0)              \
  X(sipxAudioIsMuted, (bool* muted), (muted), 0)                                             \
  X(sipxAudioMute, (bool mute), (mute), 0)                                                   \
  X(sipxConfigSetAudioCodecByName, (const char* name), (name), 0)                            \
  X(sipxConfigSetAudioCodecPreferences, (int32_t level), (level), 0)                         \
  X(sipxConfigGetAudioCodec, (int32_t index, char* name, size_t length),                     \
    (index, name, length), 1)                                                                \
  X(sipxConfigGetNumAudioCodecs, (int32_t * count), (count), 1)                              \
  /* Video */                                                                               \
  X(sipxConfigSetVideoCaptureDevice, (const char* device), (device), 0)                      \
  X(sipxConfigSetVideoPreviewDisplay, (SIPX_VIDEO_DISPLAY * display), (display), 0)          \
  X(sipxConfigUpdatePreviewWindow, (void* window), (window), 1)                              \
  X(sipxConfigSetVideoParameters, (int32_t bitRate, int32_t frameRate),                      \
    (bitRate, frameRate), 1)                                                                 \
  X(sipxConfigSetVideoFramerate, (int32_t rate), (rate), 0)                                  \
  X(sipxConfigSetVideoCpuUsage, (int32_t percent), (percent), 0)                             \
  X(sipxConfigSetVideoBandwidth, (int32_t level), (level), 0)                                \
  X(sipxConfigSetVideoCodecByName, (const char* names), (names), 0)                          \
  X(sipxConfigGetVideoCodec, (int32_t index, char* name, size_t length),                     \
    (index, name, length), 0)                                                                \
  X(sipxConfigGetNumVideoCodecs, (int32_t * count), (count), 0)                              \
  X(sipxCallUpdateVideoWindow, (SIPX_CALL call, void* window), (call, window), 1)            \
  /* Conferences and publishing */                                                          \
  X(sipxConferenceCreate, (SIPX_INST instance, SIPX_CONF* conference),                       \
    (instance, conference), 0)                                                               \
  X(sipxConferenceDestroy, (SIPX_CONF conference), (conference), 0)                          \
  X(sipxConferenceAdd,                                                                       \
    (SIPX_CONF conference, SIPX_LINE line, const char* url, SIPX_CALL* call,                 \
     SIPX_CONTACT_ID contactId, SIPX_VIDEO_DISPLAY* display,                                 \
     SIPX_SECURITY_ATTRIBUTES* security, bool takeFocus, SIPX_CALL_OPTIONS* options),        \
    (conference, line, url, call, contactId, display, security, takeFocus, options), 0)      \
  X(sipxConferenceJoin, (SIPX_CONF conference, SIPX_CALL call), (conference, call), 0)       \
  X(sipxConferenceRemove, (SIPX_CONF conference, SIPX_CALL call), (conference, call), 0)     \
  X(sipxConferenceGetCalls,                                                                  \
    (SIPX_CONF conference, SIPX_CALL* calls, size_t maxCalls, size_t* actualCalls),          \
    (conference, calls, maxCalls, actualCalls), 0)                                           \
  X(sipxConferenceHold, (SIPX_CONF conference, bool bridging), (conference, bridging), 0)    \
  X(sipxConferenceUnhold, (SIPX_CONF conference), (conference), 0)                           \
  X(sipxConferencePlayAudioFileStart,                                                        \
    (SIPX_CONF conference, const char* file, bool repeat, bool local, bool remote,           \
     bool mixWithMicrophone, float volume),                                                  \
    (conference, file, repeat, local, remote, mixWithMicrophone, volume), 0)                 \
  X(sipxConferencePlayAudioFileStop, (SIPX_CONF conference), (conference), 0)                \
  X(sipxPublisherCreate,                                                                     \
    (SIPX_INST instance, SIPX_PUB* publisher, const char* resourceId,                        \
     const char* eventType, const char* contentType, const char* content, size_t length),    \
    (instance, publisher, resourceId, eventType, contentType, content, length), 0)           \
  X(sipxPublisherUpdate,                                                                     \
    (SIPX_PUB publisher, const char* contentType, const char* content, size_t length),       \
    (publisher, contentType, content, length), 0)                                            \
  X(sipxPublisherDestroy,                                                                    \
    (SIPX_PUB publisher, const char* contentType, const char* finalContent, size_t length),  \
    (publisher, contentType, finalContent, length), 0)                                       \
  /* Calls */                                                                               \
  X(sipxCallCreate, (SIPX_INST instance, SIPX_LINE line, SIPX_CALL* call),                   \
    (instance, line, call), 0)                                                               \
  X(sipxCallConnect,                                                                         \
    (SIPX_CALL call, const char* address, SIPX_CONTACT_ID contactId,                         \
     SIPX_VIDEO_DISPLAY* display, SIPX_SECURITY_ATTRIBUTES* security, bool takeFocus,        \
     SIPX_CALL_OPTIONS* options, const char* callId),                                        \
    (call, address, contactId, display, security, takeFocus, options, callId), 0)            \
  X(sipxCallAccept,                                                                          \
    (SIPX_CALL call, SIPX_VIDEO_DISPLAY* display, SIPX_SECURITY_ATTRIBUTES* security,        \
     SIPX_CALL_OPTIONS* options),                                                            \
    (call, display, security, options), 0)                                                   \
  X(sipxCallAnswer, (SIPX_CALL call, bool takeFocus), (call, takeFocus), 0)                  \
  X(sipxCallDestroy, (SIPX_CALL call), (call), 0)                                            \
  X(sipxCallGetState, (SIPX_CALL call, SIPX_CALLSTATE_EVENT* state), (call, state), 0)       \
  X(sipxCallHold, (SIPX_CALL call, bool stopRemoteAudio), (call, stopRemoteAudio), 0)        \
  X(sipxCallUnhold, (SIPX_CALL call), (call), 0)                                             \
  X(sipxCallSubscribe,                                                                       \
    (SIPX_CALL call, const char* event, const char* acceptType, SIPX_SUB* subscription,      \
     bool remoteContactIsGruu),                                                              \
    (call, event, acceptType, subscription, remoteContactIsGruu), 0)                         \
  X(sipxCallUnsubscribe, (SIPX_SUB subscription), (subscription), 0)                         \
  X(sipxCallSendInfo,                                                                        \
    (SIPX_INFO * info, SIPX_CALL call, const char* contentType, const char* content,         \
     size_t length),                                                                         \
    (info, call, contentType, content, length), 0)                                           \
  X(sipxCallStartTone, (SIPX_CALL call, int32_t tone, bool local, bool remote),              \
    (call, tone, local, remote), 0)                                                          \
  X(sipxCallStopTone, (SIPX_CALL call), (call), 0)                                           \
  X(sipxCallAudioPlayFileStart,                                                              \
    (SIPX_CALL call, const char* file, bool repeat, bool local, bool remote,                 \
     bool mixWithMicrophone, float volume),                                                  \
    (call, file, repeat, local, remote, mixWithMicrophone, volume), 0)                       \
  X(sipxCallAudioPlayFileStop, (SIPX_CALL call), (call), 0)                                  \
  X(sipxCallAudioRecordFileStart, (SIPX_CALL call, const char* file), (call, file), 0)       \
  X(sipxCallAudioRecordFileStop, (SIPX_CALL call), (call), 0)                                \
  X(sipxCallGetEnergyLevels,                                                                 \
    (SIPX_CALL call, int32_t* inputLevel, int32_t* outputLevel, size_t maxContributors,      \
     uint32_t* contributorIds, int32_t* contributorLevels, size_t* actualContributors),      \
    (call, inputLevel, outputLevel, maxContributors, contributorIds, contributorLevels,      \
     actualContributors), 0)                                                                 \
  X(sipxCallGetRemoteUserAgent, (SIPX_CALL call, char* text, size_t length),                 \
    (call, text, length), 0)                                                                 \
  X(sipxCallGetRemoteID, (SIPX_CALL call, char* id, size_t length), (call, id, length), 0)   \
  X(sipxCallGetLocalID, (SIPX_CALL call, char* id, size_t length), (call, id, length), 0)

/* The pointer type of each entry: sipxInitialize_Proc, ... */
#define ZOLT_SIPX_PROC_TYPE(name, parameters, arguments, boundOnly) \
  typedef SIPX_RESULT(*name##_Proc) parameters;
/* Expands the table into one function pointer type for each entry, so sipxLineRemove becomes
   "typedef SIPX_RESULT(*sipxLineRemove_Proc)(SIPX_LINE line);". The parameter list brings its own
   parentheses, which also keep its commas from splitting the macro's arguments; the call arguments
   and the bound-only mark are ignored here. Binding is by name and cannot see a differing
   signature, so a change to a table row must be built into both sides. */
ZOLT_SIPX_ENTRIES(ZOLT_SIPX_PROC_TYPE)
#undef ZOLT_SIPX_PROC_TYPE

#endif /* INTERFACES_MEDIA_SIPX_H */
