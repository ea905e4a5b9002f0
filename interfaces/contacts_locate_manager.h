/* The user-information manager of protocol group 2 (ILocateManager; class
 * CLSID_LocateManager), its requestors, its internal side for item objects
 * (ILocateManagerInternal) and the interface of items that need work around loading and
 * dumping (ILocateInfo).
 *
 * Threads: the session's thread only; requestors and listeners are called there.
 * Ownership: interfaces and strings handed out belong to the caller (strings are
 * allocated strings freed with QuibFreeString); arguments are borrowed for the call;
 * requestors are held until their answer, which always comes later than the call that
 * started the request (a failure to start is the call's result and nothing is
 * reported). Errors: server errors are category 3, time-outs category 7 code 3.
 * Usable from C. */
#ifndef INTERFACES_CONTACTS_LOCATE_MANAGER_H
#define INTERFACES_CONTACTS_LOCATE_MANAGER_H

#include "interfaces/net_lists.h"
#include "interfaces/session_service.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

ZOLT_DEFINE_GUID(IID_ILocateManager, 0x6798CBB0, 0x7CCD, 0x11D2, 0xA0, 0x00, 0x00, 0x60, 0xB0, 0x88,
                 0x3B, 0x25)
ZOLT_DEFINE_GUID(IID_ILocateInfoRequestor, 0x072A8F87, 0xC0E2, 0x4497, 0xA5, 0x67, 0x52, 0x28, 0x28,
                 0x62, 0xC1, 0x22)
ZOLT_DEFINE_GUID(IID_ILocateGroupInfoRequestor, 0xABC516A1, 0x8C5D, 0x40F3, 0xB2, 0xCD, 0x37, 0x50,
                 0x50, 0xCE, 0xE0, 0xE7)
ZOLT_DEFINE_GUID(IID_ILocateDirectoryRequestor, 0xA36AA230, 0x3ABD, 0x4608, 0xAF, 0x46, 0x78, 0x21,
                 0xEE, 0x59, 0x00, 0xE3)
/* Generated for this system. */
ZOLT_DEFINE_GUID(IID_ILocateManagerInternal, 0x3E5D2A71, 0x94C2, 0x4B8E, 0xA1, 0x7F, 0x2C, 0x60,
                 0xD9, 0x84, 0x1B, 0x53)
ZOLT_DEFINE_GUID(IID_ILocateInfo, 0x4301647E, 0x19CF, 0x4C10, 0xA8, 0x26, 0xA5, 0x0E, 0x9E, 0x88,
                 0x66, 0xF9)
ZOLT_DEFINE_GUID(IID_ILocateLocationRequestor, 0x06F91F8E, 0x866A, 0x4907, 0xBA, 0x6B, 0xDC, 0xF4,
                 0xF0, 0xF9, 0x51, 0x29)

typedef uint32_t LocateInfoFlags;
typedef int32_t DirectoryInfoType;

#ifdef __cplusplus
struct ILocateInfo;
struct ILocateInfoRequestor;
struct ILocateGroupInfoRequestor;
struct ILocateDirectoryRequestor;
struct ILocateLocationRequestor;
#else
typedef struct ILocateInfo ILocateInfo;
typedef struct ILocateInfoRequestor ILocateInfoRequestor;
typedef struct ILocateGroupInfoRequestor ILocateGroupInfoRequestor;
typedef struct ILocateDirectoryRequestor ILocateDirectoryRequestor;
typedef struct ILocateLocationRequestor ILocateLocationRequestor;
#endif

/* The flag of SetUserInfo: the profile is host-based. */
#define LocateInfoFlag_HostBased 0x1u

/* ILocateManager, after IManager's Init (E_FAIL when it cannot own the service):
 * - InitCache(unused, folder): a new item cache rooted at the folder; 0.
 * - GetUserInfo(type, out): the own item of that type (AddRef'd) or null; 0.
 * - SetUserInfo(type, item, flags): publishes (or, with null, clears) an own item;
 *   kept and sent at the final start-up when set before it. E_UNEXPECTED before the
 *   rights are known; E_INVALIDARG for an item of the wrong kind; ZOLT_E_TOO_LARGE for one
 *   over the rights' limit; E_FAIL when it cannot be written.
 * - RequestUserInfo(requestor, name, types, context): answered from the item cache
 *   where the user's presence data names a cached item, else from the server.
 * - RequestGroupInfo(requestor, names, context): 1 to GetMaxGroupInfos names
 *   (else E_INVALIDARG); the answer holds one record per name, in request order.
 * - SetDirectoryInfo(requestor, kind, item, context): kind 1 an IRilkEntry, 2 an
 *   IRilkKeywords (else E_INVALIDARG; null E_POINTER).
 * - RequestDirectoryInfo(requestor, name, kind, context): kind 1 or 2 (else E_INVALIDARG).
 * - Reset(): clears every own item; 1 when the rights are not known.
 * - GetMaxInfoSize(type, out), GetMaxGroupInfos(out): the rights' limits (0 none);
 *   E_UNEXPECTED before the rights are known or for a null out.
 * - RequestLocationInfo(requestor, query, flags, context): the query's IBufferable
 *   dump is sent; null requestor or query E_POINTER; flags unused.
 * Request calls other than RequestLocationInfo give E_UNEXPECTED before the rights are
 * known. */
#define ZOLT_SELF ILocateManager
ZOLT_INTERFACE_(ILocateManager, IManager) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ ISession* session, IService* service) ZOLT_PURE;
  ZOLT_METHOD(InitCache)(ZOLT_THIS_ IUnknown* unused, const char16_t* folder) ZOLT_PURE;
  ZOLT_METHOD(GetUserInfo)(ZOLT_THIS_ LocateInfoType type, IUnknown** item) ZOLT_PURE;
  ZOLT_METHOD(SetUserInfo)
  (ZOLT_THIS_ LocateInfoType type, IUnknown* item, LocateInfoFlags flags) ZOLT_PURE;
  ZOLT_METHOD(RequestUserInfo)
  (ZOLT_THIS_ ILocateInfoRequestor* requestor, const char16_t* name, uint32_t types,
   IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(RequestGroupInfo)
  (ZOLT_THIS_ ILocateGroupInfoRequestor* requestor, IStringList* names, IUnknown* context)
      ZOLT_PURE;
  ZOLT_METHOD(SetDirectoryInfo)
  (ZOLT_THIS_ ILocateDirectoryRequestor* requestor, DirectoryInfoType kind, IUnknown* item,
   IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(RequestDirectoryInfo)
  (ZOLT_THIS_ ILocateDirectoryRequestor* requestor, const char16_t* name, DirectoryInfoType kind,
   IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(Reset)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(GetMaxInfoSize)(ZOLT_THIS_ LocateInfoType type, int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetMaxGroupInfos)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(RequestLocationInfo)
  (ZOLT_THIS_ ILocateLocationRequestor* requestor, IUnknown* query, uint32_t flags,
   IUnknown* context) ZOLT_PURE;
};
#undef ZOLT_SELF

/* ILocateManagerInternal: ILocateManager plus, for item objects:
 * - GetSession(out): the session (AddRef'd); E_UNEXPECTED before Init.
 * - NotifyComplete(item, context, succeeded): an item whose PostLoad answered 1 calls
 *   this later with the context PostLoad was given; it counts one completion. */
#define ZOLT_SELF ILocateManagerInternal
ZOLT_INTERFACE_(ILocateManagerInternal, ILocateManager) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ ISession* session, IService* service) ZOLT_PURE;
  ZOLT_METHOD(InitCache)(ZOLT_THIS_ IUnknown* unused, const char16_t* folder) ZOLT_PURE;
  ZOLT_METHOD(GetUserInfo)(ZOLT_THIS_ LocateInfoType type, IUnknown** item) ZOLT_PURE;
  ZOLT_METHOD(SetUserInfo)
  (ZOLT_THIS_ LocateInfoType type, IUnknown* item, LocateInfoFlags flags) ZOLT_PURE;
  ZOLT_METHOD(RequestUserInfo)
  (ZOLT_THIS_ ILocateInfoRequestor* requestor, const char16_t* name, uint32_t types,
   IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(RequestGroupInfo)
  (ZOLT_THIS_ ILocateGroupInfoRequestor* requestor, IStringList* names, IUnknown* context)
      ZOLT_PURE;
  ZOLT_METHOD(SetDirectoryInfo)
  (ZOLT_THIS_ ILocateDirectoryRequestor* requestor, DirectoryInfoType kind, IUnknown* item,
   IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(RequestDirectoryInfo)
  (ZOLT_THIS_ ILocateDirectoryRequestor* requestor, const char16_t* name, DirectoryInfoType kind,
   IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(Reset)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(GetMaxInfoSize)(ZOLT_THIS_ LocateInfoType type, int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetMaxGroupInfos)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(RequestLocationInfo)
  (ZOLT_THIS_ ILocateLocationRequestor* requestor, IUnknown* query, uint32_t flags,
   IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(GetSession)(ZOLT_THIS_ ISession** out) ZOLT_PURE;
  ZOLT_METHOD(NotifyComplete)
  (ZOLT_THIS_ ILocateInfo* item, IUnknown* context, bool succeeded) ZOLT_PURE;
};
#undef ZOLT_SELF

/* ILocateInfo, answered by items that need work around loading and dumping:
 * - PostLoad(manager, name, context): called for each item of a user-information
 *   answer; 1 means the item completes later through NotifyComplete(context); a
 *   failure fails the request.
 * - PreDump(manager, null): called before the item is written into a set request; a
 *   failure fails the set with E_FAIL. */
#define ZOLT_SELF ILocateInfo
ZOLT_INTERFACE_(ILocateInfo, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(PostLoad)
  (ZOLT_THIS_ ILocateManagerInternal* manager, const char16_t* name, IUnknown* context)
      ZOLT_PURE;
  ZOLT_METHOD(PreDump)(ZOLT_THIS_ ILocateManagerInternal* manager, IUnknown* context) ZOLT_PURE;
};
#undef ZOLT_SELF

/* ILocateInfoRequestor: OnRequestUserInfoComplete(name, types, context, record, null),
 * OnRequestUserInfoError(name, types, context, error). */
#define ZOLT_SELF ILocateInfoRequestor
ZOLT_INTERFACE_(ILocateInfoRequestor, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnRequestUserInfoComplete)
  (ZOLT_THIS_ const char16_t* name, uint32_t types, IUnknown* context, IUser* record,
   IUnknown* unused) ZOLT_PURE;
  ZOLT_METHOD(OnRequestUserInfoError)
  (ZOLT_THIS_ const char16_t* name, uint32_t types, IUnknown* context, IError* error) ZOLT_PURE;
};
#undef ZOLT_SELF

/* ILocateGroupInfoRequestor: OnRequestGroupInfoComplete(names, context, users),
 * OnRequestGroupInfoError(names, context, error). */
#define ZOLT_SELF ILocateGroupInfoRequestor
ZOLT_INTERFACE_(ILocateGroupInfoRequestor, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnRequestGroupInfoComplete)
  (ZOLT_THIS_ IStringList* names, IUnknown* context, IObjectList* users) ZOLT_PURE;
  ZOLT_METHOD(OnRequestGroupInfoError)
  (ZOLT_THIS_ IStringList* names, IUnknown* context, IError* error) ZOLT_PURE;
};
#undef ZOLT_SELF

/* ILocateDirectoryRequestor: OnSetDirectoryInfoComplete(kind, context, item),
 * OnSetDirectoryInfoError(kind, item, context, error), OnRequestDirectoryInfoComplete(name,
 * kind, context, item), OnRequestDirectoryInfoError(name, kind, context, error). */
#define ZOLT_SELF ILocateDirectoryRequestor
ZOLT_INTERFACE_(ILocateDirectoryRequestor, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnSetDirectoryInfoComplete)
  (ZOLT_THIS_ DirectoryInfoType kind, IUnknown* context, IUnknown* item) ZOLT_PURE;
  ZOLT_METHOD(OnSetDirectoryInfoError)
  (ZOLT_THIS_ DirectoryInfoType kind, IUnknown* item, IUnknown* context, IError* error)
      ZOLT_PURE;
  ZOLT_METHOD(OnRequestDirectoryInfoComplete)
  (ZOLT_THIS_ const char16_t* name, DirectoryInfoType kind, IUnknown* context, IUnknown* item)
      ZOLT_PURE;
  ZOLT_METHOD(OnRequestDirectoryInfoError)
  (ZOLT_THIS_ const char16_t* name, DirectoryInfoType kind, IUnknown* context, IError* error)
      ZOLT_PURE;
};
#undef ZOLT_SELF

/* ILocateLocationRequestor: OnRequestLocationInfoComplete(context, blocks),
 * OnRequestLocationInfoError(context, error). */
#define ZOLT_SELF ILocateLocationRequestor
ZOLT_INTERFACE_(ILocateLocationRequestor, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnRequestLocationInfoComplete)
  (ZOLT_THIS_ IUnknown* context, IObjectList* blocks) ZOLT_PURE;
  ZOLT_METHOD(OnRequestLocationInfoError)(ZOLT_THIS_ IUnknown* context, IError* error) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_CONTACTS_LOCATE_MANAGER_H */
