/* The buddy-art manager of protocol group 0x10 (IPixoManager; class CLSID_PixoManager)
 * and its requestors.
 *
 * Threads: the session's thread only; requestors and listeners are called there.
 * Ownership: interfaces and strings handed out belong to the caller (strings are
 * allocated strings freed with QuibFreeString); arguments are borrowed for the call;
 * requestors are held until their answer. A manager not built yet is a shell
 * (core/messaging/core_shells.h): its set-up calls succeed and do nothing, its other
 * operations answer 0x80000001. Usable from C. */
#ifndef INTERFACES_CONTACTS_PIXO_MANAGER_H
#define INTERFACES_CONTACTS_PIXO_MANAGER_H

#include "interfaces/session_service.h"

ZOLT_DEFINE_GUID(IID_IPixoManager, 0x4B60451C, 0x5743, 0x40AE, 0x82, 0xA6, 0xB7, 0x0B, 0x77, 0x94,
                 0xC7, 0x61)
ZOLT_DEFINE_GUID(IID_IPixoCache, 0x238B60E5, 0x0539, 0x4635, 0xB1, 0xFD, 0x6A, 0x3C, 0x94, 0x08,
                 0x2B, 0xB8)
ZOLT_DEFINE_GUID(IID_IPixoDownloadRequestor, 0x70C5897E, 0x03D8, 0x42F5, 0x90, 0xBD, 0xA0, 0xCC,
                 0xED, 0x2F, 0xEA, 0x3C)
ZOLT_DEFINE_GUID(IID_IPixoUploadRequestor, 0x3F8F13BA, 0xF96B, 0x455B, 0x93, 0xFB, 0xF5, 0xC3, 0x61,
                 0x61, 0xE1, 0x7C)

#ifdef __cplusplus
struct IPixoCache;
struct IPixoDownloadRequestor;
struct IPixoUploadRequestor;
#else
typedef struct IPixoCache IPixoCache;
typedef struct IPixoDownloadRequestor IPixoDownloadRequestor;
typedef struct IPixoUploadRequestor IPixoUploadRequestor;
#endif

/* IPixoManager, after IManager's Init: InitCache(cache or null, folder) (before the
 * service connects), AddCachedItem(item, data), GetCachedItem(item, out),
 * PurgeCache(limit in bytes), DownloadItem(requestor, user, item, context),
 * DownloadUserItem(requestor, user, type, context), UploadItem(requestor, type, data,
 * context), UploadCachedItem(requestor, item, context), SetTimeoutPeriod(seconds). */
#define ZOLT_SELF IPixoManager
ZOLT_INTERFACE_(IPixoManager, IManager) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ ISession* session, IService* service) ZOLT_PURE;
  ZOLT_METHOD(InitCache)(ZOLT_THIS_ IPixoCache* cache, const char16_t* path) ZOLT_PURE;
  ZOLT_METHOD(AddCachedItem)(ZOLT_THIS_ IPixoItem* item, IBuffer* data) ZOLT_PURE;
  ZOLT_METHOD(GetCachedItem)(ZOLT_THIS_ IPixoItem* item, IBuffer** out) ZOLT_PURE;
  ZOLT_METHOD(PurgeCache)(ZOLT_THIS_ int64_t limit) ZOLT_PURE;
  ZOLT_METHOD(DownloadItem)
  (ZOLT_THIS_ IPixoDownloadRequestor* requestor, const char16_t* user, IPixoItem* item,
   IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(DownloadUserItem)
  (ZOLT_THIS_ IPixoDownloadRequestor* requestor, const char16_t* user, PixoItemType type,
   IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(UploadItem)
  (ZOLT_THIS_ IPixoUploadRequestor* requestor, PixoItemType type, IBuffer* data,
   IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(UploadCachedItem)
  (ZOLT_THIS_ IPixoUploadRequestor* requestor, IPixoItem* item, IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(SetTimeoutPeriod)(ZOLT_THIS_ int32_t seconds) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IPixoDownloadRequestor: OnDownloadComplete(user, requested, context, data, actual),
 * OnDownloadError(user, requested, context, error). */
#define ZOLT_SELF IPixoDownloadRequestor
ZOLT_INTERFACE_(IPixoDownloadRequestor, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnDownloadComplete)
  (ZOLT_THIS_ const char16_t* user, IPixoItem* requested, IUnknown* context, IBuffer* data,
   IPixoItem* actual) ZOLT_PURE;
  ZOLT_METHOD(OnDownloadError)
  (ZOLT_THIS_ const char16_t* user, IPixoItem* requested, IUnknown* context, IError* error)
      ZOLT_PURE;
};
#undef ZOLT_SELF

/* IPixoUploadRequestor: OnUploadComplete(type, item, context), OnUploadError(type,
 * context, error). */
#define ZOLT_SELF IPixoUploadRequestor
ZOLT_INTERFACE_(IPixoUploadRequestor, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnUploadComplete)
  (ZOLT_THIS_ PixoItemType type, IPixoItem* item, IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(OnUploadError)
  (ZOLT_THIS_ PixoItemType type, IUnknown* context, IError* error) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_CONTACTS_PIXO_MANAGER_H */
