/* Connection points: how an object's outgoing events reach the sinks that hosts
 * connect. Usable from C. All operations run on the owning object's thread. */
#ifndef INTERFACES_CONNECTION_POINT_H
#define INTERFACES_CONNECTION_POINT_H

#include "interfaces/unknown.h"

ZOLT_DEFINE_GUID(IID_IConnectionPointContainer, 0xB196B284, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00,
                 0xAA, 0x00, 0x34, 0x1D, 0x07)
ZOLT_DEFINE_GUID(IID_IEnumConnectionPoints, 0xB196B285, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA,
                 0x00, 0x34, 0x1D, 0x07)
ZOLT_DEFINE_GUID(IID_IConnectionPoint, 0xB196B286, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00,
                 0x34, 0x1D, 0x07)
ZOLT_DEFINE_GUID(IID_IEnumConnections, 0xB196B287, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00,
                 0x34, 0x1D, 0x07)

/* Connection-point results. */
#define CONNECT_E_NOCONNECTION QUIB_HR(0x80040200u)
#define CONNECT_E_ADVISELIMIT QUIB_HR(0x80040201u)
#define CONNECT_E_CANNOTCONNECT QUIB_HR(0x80040202u)

#ifdef __cplusplus
struct IConnectionPoint;
struct IConnectionPointContainer;
struct IEnumConnections;
struct IEnumConnectionPoints;
#else
typedef struct IConnectionPoint IConnectionPoint;
typedef struct IConnectionPointContainer IConnectionPointContainer;
typedef struct IEnumConnections IEnumConnections;
typedef struct IEnumConnectionPoints IEnumConnectionPoints;
#endif

/* One connection: the sink (as queried for the event interface) and its cookie. */
typedef struct tagCONNECTDATA {
  IUnknown* pUnk;
  uint32_t dwCookie;
} CONNECTDATA;

/* IEnumConnections and IEnumConnectionPoints walk a snapshot taken when the
 * enumerator was made.
 * - Next(count, out, fetched): copies up to count elements, each with a reference that
 *   the caller releases; 1 when fewer than count were left, else 0. fetched may be null
 *   only when count is 1 (E_POINTER otherwise).
 * - Skip(count): 1 when the end was reached first. Reset(): back to the start.
 * - Clone(out): a new enumerator at the same position (one reference, the caller's). */
#define ZOLT_SELF IEnumConnections
ZOLT_INTERFACE_(IEnumConnections, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Next)(ZOLT_THIS_ uint32_t count, CONNECTDATA* out, uint32_t* fetched) ZOLT_PURE;
  ZOLT_METHOD(Skip)(ZOLT_THIS_ uint32_t count) ZOLT_PURE;
  ZOLT_METHOD(Reset)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(Clone)(ZOLT_THIS_ IEnumConnections** out) ZOLT_PURE;
};
#undef ZOLT_SELF

#define ZOLT_SELF IEnumConnectionPoints
ZOLT_INTERFACE_(IEnumConnectionPoints, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Next)(ZOLT_THIS_ uint32_t count, IConnectionPoint** out, uint32_t* fetched)
      ZOLT_PURE;
  ZOLT_METHOD(Skip)(ZOLT_THIS_ uint32_t count) ZOLT_PURE;
  ZOLT_METHOD(Reset)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(Clone)(ZOLT_THIS_ IEnumConnectionPoints** out) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IConnectionPoint: one outgoing event interface of an object.
 * - GetConnectionInterface(out): the event interface's id.
 * - GetConnectionPointContainer(out): the owning object (one reference, the caller's).
 * - Advise(sink, cookie): connects sink, which must answer the event interface
 *   (CONNECT_E_CANNOTCONNECT otherwise); the cookie is never 0 and stays valid until Unadvise.
 *   CONNECT_E_ADVISELIMIT when no more sinks fit. The point keeps its own reference to the sink.
 * - Unadvise(cookie): disconnects and releases the sink; CONNECT_E_NOCONNECTION for an unknown
 *   cookie.
 * - EnumConnections(out): an enumerator over the current connections. */
#define ZOLT_SELF IConnectionPoint
ZOLT_INTERFACE_(IConnectionPoint, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(GetConnectionInterface)(ZOLT_THIS_ GUID* out) ZOLT_PURE;
  ZOLT_METHOD(GetConnectionPointContainer)(ZOLT_THIS_ IConnectionPointContainer** out)
      ZOLT_PURE;
  ZOLT_METHOD(Advise)(ZOLT_THIS_ IUnknown* sink, uint32_t* cookie) ZOLT_PURE;
  ZOLT_METHOD(Unadvise)(ZOLT_THIS_ uint32_t cookie) ZOLT_PURE;
  ZOLT_METHOD(EnumConnections)(ZOLT_THIS_ IEnumConnections** out) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IConnectionPointContainer: the object's connection points.
 * - EnumConnectionPoints(out): an enumerator over all of them, in the class's order.
 * - FindConnectionPoint(iid, out): the point for event interface iid (one reference,
 *   the caller's); CONNECT_E_NOCONNECTION when the object has none for it. */
#define ZOLT_SELF IConnectionPointContainer
ZOLT_INTERFACE_(IConnectionPointContainer, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(EnumConnectionPoints)(ZOLT_THIS_ IEnumConnectionPoints** out) ZOLT_PURE;
  ZOLT_METHOD(FindConnectionPoint)(ZOLT_THIS_ ZOLT_REF(GUID) iid, IConnectionPoint** out)
      ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_CONNECTION_POINT_H */
