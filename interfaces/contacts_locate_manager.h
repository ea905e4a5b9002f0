/* The user-information manager of protocol group 2 (ILocateManager; class
 * CLSID_LocateManager) and its requestors.
 *
 * Threads: the session's thread only; requestors and listeners are called there.
 * Ownership: interfaces and strings handed out belong to the caller (strings are
 * allocated strings freed with QuibFreeString); arguments are borrowed for the call;
 * requestors are held until their answer. A manager not built yet is a shell
 * (core/messaging/core_shells.h): its set-up calls succeed and do nothing, its other
 * operations answer 0x80000001. Usable from C. */
#ifndef INTERFACES_CONTACTS_LOCATE_MANAGER_H
#define INTERFACES_CONTACTS_LOCATE_MANAGER_H

#include "interfaces/net_lists.h"
#include "interfaces/session_service.h"

ZOLT_DEFINE_GUID(IID_ILocateManager, 0x6798CBB0, 0x7CCD, 0x11D2, 0xA0, 0x00, 0x00, 0x60, 0xB0, 0x88,
                 0x3B, 0x25)
ZOLT_DEFINE_GUID(IID_ILocateInfoRequestor, 0x072A8F87, 0xC0E2, 0x4497, 0xA5, 0x67, 0x52, 0x28, 0x28,
                 0x62, 0xC1, 0x22)
ZOLT_DEFINE_GUID(IID_ILocateGroupInfoRequestor, 0xABC516A1, 0x8C5D, 0x40F3, 0xB2, 0xCD, 0x37, 0x50,
                 0x50, 0xCE, 0xE0, 0xE7)
ZOLT_DEFINE_GUID(IID_ILocateDirectoryRequestor, 0xA36AA230, 0x3ABD, 0x4608, 0xAF, 0x46, 0x78, 0x21,
                 0xEE, 0x59, 0x00, 0xE3)
ZOLT_DEFINE_GUID(IID_ILocateLocationRequestor, 0x06F91F8E, 0x866A, 0x4907, 0xBA, 0x6B, 0xDC, 0xF4,
                 0xF0, 0xF9, 0x51, 0x29)

typedef uint32_t LocateInfoFlags;
typedef int32_t DirectoryInfoType;

#ifdef __cplusplus
struct ILocateInfoRequestor;
struct ILocateGroupInfoRequestor;
struct ILocateDirectoryRequestor;
struct ILocateLocationRequestor;
#else
typedef struct ILocateInfoRequestor ILocateInfoRequestor;
typedef struct ILocateGroupInfoRequestor ILocateGroupInfoRequestor;
typedef struct ILocateDirectoryRequestor ILocateDirectoryRequestor;
typedef struct ILocateLocationRequestor ILocateLocationRequestor;
#endif

/* ILocateManager, after IManager's Init: InitCache(unused, folder), GetUserInfo(type,
 * out own item), SetUserInfo(type, item, flags), RequestUserInfo(requestor, name, types,
 * context), RequestGroupInfo(requestor, names, context), SetDirectoryInfo(requestor,
 * kind, item, context), RequestDirectoryInfo(requestor, name, kind, context), Reset(),
 * GetMaxInfoSize(type, out), GetMaxGroupInfos(out), RequestLocationInfo(requestor,
 * query, flags, context). */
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
