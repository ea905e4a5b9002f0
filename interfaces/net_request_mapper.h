/* The request mapper: hands out request ids that are not in use, keeps the caller's
 * context for each pending id until the answer comes or the request expires, and
 * tells its owner about every expired request. Made by class id (CLSID_RequestMapper
 * in interfaces/class_ids.h). Usable from C.
 *
 * Threads: a mapper and its owner belong to one thread; its purge timer fires there.
 * The owner is held raw; contexts are held with a reference while pending. */
#ifndef INTERFACES_NET_REQUEST_MAPPER_H
#define INTERFACES_NET_REQUEST_MAPPER_H

#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "interfaces/unknown.h"

ZOLT_DEFINE_GUID(IID_IRequestMapper, 0xE9DBB389, 0xC374, 0x4873, 0x99, 0x71, 0xE0, 0x25, 0x71,
                 0xB5, 0x1A, 0x82)
ZOLT_DEFINE_GUID(IID_IRequestMapperOwner, 0x2DDA89B0, 0xE82A, 0x4381, 0xBC, 0x47, 0x99, 0xB2,
                 0x93, 0xF7, 0xEA, 0x18)

#ifdef __cplusplus
struct IRequestMapper;
#else
typedef struct IRequestMapper IRequestMapper;
#endif

/* IRequestMapperOwner: OnTimeout(mapper, id, context) once per request removed by a
 * purge that tells; the entry is already gone, the context (may be null) is lent for
 * the call. The owner may add and remove requests here. */
#define ZOLT_SELF IRequestMapperOwner
ZOLT_INTERFACE_(IRequestMapperOwner, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnTimeout)(ZOLT_THIS_ IRequestMapper* mapper, uint32_t id, IUnknown* context)
      ZOLT_PURE;
};
#undef ZOLT_SELF

/* IRequestMapper.
 * - SetOwner(owner): stores raw; 0; E_POINTER for null.
 * - SetConfiguration(timeoutSeconds, purgeSeconds): request time-out (default 30) and
 *   purge period (default 10; negative: no purge timer). 0; E_FAIL while requests
 *   are pending.
 * - SetMinMaxRequestId(upper, lower): note the order. Ids are drawn from
 *   [lower, upper); ids with data take their upper half from [lower, upper >> 16).
 *   0; E_FAIL while requests are pending, for lower 0, upper 0x80000000 or more, or
 *   bounds that leave no id (lower >= upper >> 16 then only refuses ids with data, see
 *   GenerateIdWithData).
 * - GetConfiguration(timeout, purge), GetMinMaxRequestId(lower, upper): each
 *   out-parameter optional; 0.
 * - AddRequest(id, context): keeps the context (with a reference, null allowed) under
 *   id, replacing an entry with that id; starts the purge timer when it is the first.
 *   0; E_OUTOFMEMORY; E_FAIL when the timer cannot be started.
 * - RemoveRequest(id): 0 when removed, 1 when unknown.
 * - LookupRequest(id, out): the context with a reference for the caller (null when
 *   added without one); the entry stays. 0; E_FAIL when unknown (*out null).
 * - KeepRequestPending(id): restarts the entry's expiry; 0; E_FAIL when unknown.
 * - PurgeRequests(notify): removes every entry, telling the owner of each when notify.
 *   0.
 * - GenerateId(out), GenerateIdWithData(data, out): an id no pending entry has (not
 *   reserved: add it before generating the next). 0; E_POINTER for null;
 *   E_FAIL when every id of the range is pending, or for ids with data when the
 *   bounds leave no upper half. */
#define ZOLT_SELF IRequestMapper
ZOLT_INTERFACE_(IRequestMapper, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(SetOwner)(ZOLT_THIS_ IRequestMapperOwner* owner) ZOLT_PURE;
  ZOLT_METHOD(SetConfiguration)(ZOLT_THIS_ int32_t timeoutSeconds, int32_t purgeSeconds)
      ZOLT_PURE;
  ZOLT_METHOD(SetMinMaxRequestId)(ZOLT_THIS_ uint32_t upper, uint32_t lower) ZOLT_PURE;
  ZOLT_METHOD(GetConfiguration)(ZOLT_THIS_ int32_t* timeoutSeconds, int32_t* purgeSeconds)
      ZOLT_PURE;
  ZOLT_METHOD(GetMinMaxRequestId)(ZOLT_THIS_ uint32_t* lower, uint32_t* upper) ZOLT_PURE;
  ZOLT_METHOD(AddRequest)(ZOLT_THIS_ uint32_t id, IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(RemoveRequest)(ZOLT_THIS_ uint32_t id) ZOLT_PURE;
  ZOLT_METHOD(LookupRequest)(ZOLT_THIS_ uint32_t id, IUnknown** context) ZOLT_PURE;
  ZOLT_METHOD(KeepRequestPending)(ZOLT_THIS_ uint32_t id) ZOLT_PURE;
  ZOLT_METHOD(PurgeRequests)(ZOLT_THIS_ bool notify) ZOLT_PURE;
  ZOLT_METHOD(GenerateId)(ZOLT_THIS_ uint32_t* id) ZOLT_PURE;
  ZOLT_METHOD(GenerateIdWithData)(ZOLT_THIS_ uint16_t data, uint32_t* id) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_NET_REQUEST_MAPPER_H */
