/* Address mapping through a NAT-mapping server: INatMapper asks the server how a local
 * UDP port is seen from outside; IDatagramNatMapper (CLSID_DatagramNatMapper) adds its
 * configuration; the requestor (INatMappingRequestor) hears the answer.
 *
 * Threads: a mapper and its requests belong to the thread that made them; answers
 * arrive on that thread. Ownership: texts are the caller's (lent for the call). */
#ifndef INTERFACES_PEER_NAT_H
#define INTERFACES_PEER_NAT_H

#include "interfaces/unknown.h"

ZOLT_DEFINE_GUID(IID_INatMapper, 0x4D1FFC32, 0x4656, 0x4688, 0xA9, 0x97, 0xFE, 0xE9, 0x9D, 0x28,
                 0xA6, 0x36)
ZOLT_DEFINE_GUID(IID_IDatagramNatMapper, 0xE72D21EB, 0xB112, 0x45D3, 0xA4, 0x34, 0xA5, 0x25, 0xFC,
                 0xEC, 0xD9, 0x3D)
ZOLT_DEFINE_GUID(IID_INatMappingRequestor, 0x364E23C2, 0xC517, 0x416A, 0xB3, 0xF4, 0x96, 0x32,
                 0x9C, 0x2C, 0xCA, 0x60)

/* Request flags: the server answers from another port (2) or address (4) of its own;
 * AlternateServer sends the request to the server's alternate address and port. */
typedef uint32_t NatMappingFlags;
enum {
  NatMappingFlags_None = 0,
  NatMappingFlags_ChangePort = 2,
  NatMappingFlags_ChangeAddress = 4,
  NatMappingFlags_AlternateServer = 0x80000000u
};

#ifdef __cplusplus
struct INatMappingRequestor;
#else
typedef struct INatMappingRequestor INatMappingRequestor;
#endif

/* INatMappingRequestor: OnMappingComplete(local port, context, public host, public
 * port), OnMappingError(local port, context); each request answers once. */
#define ZOLT_SELF INatMappingRequestor
ZOLT_INTERFACE_(INatMappingRequestor, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnMappingComplete)
  (ZOLT_THIS_ uint16_t localPort, IUnknown* context, const char16_t* publicHost,
   uint16_t publicPort) ZOLT_PURE;
  ZOLT_METHOD(OnMappingError)(ZOLT_THIS_ uint16_t localPort, IUnknown* context) ZOLT_PURE;
};
#undef ZOLT_SELF

/* INatMapper:
 * - RequestMapping(requestor, local port (0: a new one), remote host, remote port, flags,
 *   context): 0 when the request started; a failure when it cannot start.
 * - UpdateRemoteAddress(local port, host, port): the peer the binding is kept open to.
 * - ReleaseMapping(local port): ends the request of that port; 1 when there is none. */
#define ZOLT_INATMAPPER_METHODS                                                            \
  ZOLT_IUNKNOWN_METHODS                                                                    \
  ZOLT_METHOD(RequestMapping)                                                              \
  (ZOLT_THIS_ INatMappingRequestor * requestor, uint16_t localPort, const char16_t* remoteHost, \
   uint16_t remotePort, NatMappingFlags flags, IUnknown* context) ZOLT_PURE;               \
  ZOLT_METHOD(UpdateRemoteAddress)                                                         \
  (ZOLT_THIS_ uint16_t localPort, const char16_t* host, uint16_t port) ZOLT_PURE;          \
  ZOLT_METHOD(ReleaseMapping)(ZOLT_THIS_ uint16_t localPort) ZOLT_PURE;
#define ZOLT_SELF INatMapper
ZOLT_INTERFACE_(INatMapper, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(RequestMapping)
  (ZOLT_THIS_ INatMappingRequestor * requestor, uint16_t localPort, const char16_t* remoteHost,
   uint16_t remotePort, NatMappingFlags flags, IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(UpdateRemoteAddress)
  (ZOLT_THIS_ uint16_t localPort, const char16_t* host, uint16_t port) ZOLT_PURE;
  ZOLT_METHOD(ReleaseMapping)(ZOLT_THIS_ uint16_t localPort) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IDatagramNatMapper: INatMapper, then Init(server text, server port, local interface):
 * a server text beginning with a request form's name and ':' selects that form (the
 * prefix is removed); port 0 takes the form's default port. */
#define ZOLT_SELF IDatagramNatMapper
ZOLT_INTERFACE_(IDatagramNatMapper, INatMapper) {
  ZOLT_INHERIT(ZOLT_INATMAPPER_METHODS)
  ZOLT_METHOD(Init)
  (ZOLT_THIS_ const char16_t* server, uint16_t port, const char16_t* localInterface) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_PEER_NAT_H */
