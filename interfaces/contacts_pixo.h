/* The buddy-art manager (CLSID_PixoManager, the manager of protocol group 0x10): uploads
 * the own account's items, downloads other users' items by their item record
 * (IPixoItem, interfaces/session_values.h) and keeps what it downloads in a file cache
 * (IPixoCache), so that an item is fetched from the server once. Answers always come
 * through the requestor interfaces, never from inside the call that asked. Usable
 * from C.
 *
 * Threads: the session's message-queue thread only.
 * Ownership: buffers handed out carry one reference for the caller; requestors and
 * contexts are kept (a reference) until their answer; everything else is borrowed for
 * the call. A null out-parameter gives E_POINTER. */
#ifndef INTERFACES_CONTACTS_PIXO_H
#define INTERFACES_CONTACTS_PIXO_H

#include "interfaces/net_error.h"
#include "interfaces/session_service.h"
#include "interfaces/session_values.h"

/* Generated for this system. */
ZOLT_DEFINE_GUID(IID_IPixoManager, 0xFBCF3F18, 0x34C5, 0x43E3, 0xAF, 0x6E, 0xAC, 0x52, 0x9F, 0xC9,
                 0x33, 0x28)
ZOLT_DEFINE_GUID(IID_IPixoCache, 0x75069511, 0x6EC9, 0x41ED, 0xBB, 0xF7, 0xC4, 0xF1, 0x52, 0x06,
                 0x8A, 0x55)
ZOLT_DEFINE_GUID(IID_IPixoDownloadRequestor, 0xA44C3EE9, 0xB55F, 0x4BED, 0x8E, 0x4C, 0xBB, 0x93,
                 0xAA, 0xFD, 0x16, 0x24)
ZOLT_DEFINE_GUID(IID_IPixoUploadRequestor, 0xEB6BEC8D, 0xE058, 0x4EFA, 0xB9, 0xC6, 0xF3, 0x6C,
                 0x65, 0x95, 0x7D, 0xCE)

/* The item id that asks for a user's current item of a type. */
#define PIXO_CURRENT_ITEM_ID u"Av///w=="

/* IPixoDownloadRequestor: the answer to one download, once, a dispatch or more after
 * the call. Arguments are lent for the call.
 * 1 OnDownloadComplete(user, requested, context, data, actual): actual is the item the
 *   data belongs to (another than requested when the server pointed elsewhere).
 * 2 OnDownloadError(user, requested, context, error). */
#define ZOLT_SELF IPixoDownloadRequestor
ZOLT_INTERFACE_(IPixoDownloadRequestor, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnDownloadComplete)(ZOLT_THIS_ const char16_t* user, IPixoItem* requested,
                                  IUnknown* context, IBuffer* data, IPixoItem* actual) ZOLT_PURE;
  ZOLT_METHOD(OnDownloadError)(ZOLT_THIS_ const char16_t* user, IPixoItem* requested,
                               IUnknown* context, IError* error) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IPixoUploadRequestor: the answer to one upload, once, later than the call.
 * 1 OnUploadComplete(type, item, context): item as the server registered it.
 * 2 OnUploadError(type, context, error). */
#define ZOLT_SELF IPixoUploadRequestor
ZOLT_INTERFACE_(IPixoUploadRequestor, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnUploadComplete)(ZOLT_THIS_ PixoItemType type, IPixoItem* item, IUnknown* context)
      ZOLT_PURE;
  ZOLT_METHOD(OnUploadError)(ZOLT_THIS_ PixoItemType type, IUnknown* context, IError* error)
      ZOLT_PURE;
};
#undef ZOLT_SELF

/* IPixoCache: item data in files <folder>/<type>/<name>, name the first 16 bytes of the
 * item id in upper-case hexadecimal. Folders are private (0700), files private (0600)
 * and written to a temporary file and renamed.
 * 1 Init(folder): 0.
 * 2 AddData(item, data): the data's whole content becomes the item's file; E_UNEXPECTED
 *   without a folder, E_POINTER for a null item, E_FAIL when it cannot be written.
 * 3 GetData(item, out): the file in a new buffer; E_FAIL when there is none.
 * 4 Purge(limit): deletes the least recently accessed files until the rest fit in
 *   limit bytes; 1 when nothing was deleted, 0 otherwise. */
#define ZOLT_SELF IPixoCache
ZOLT_INTERFACE_(IPixoCache, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ const char16_t* path) ZOLT_PURE;
  ZOLT_METHOD(AddData)(ZOLT_THIS_ IPixoItem* item, IBuffer* data) ZOLT_PURE;
  ZOLT_METHOD(GetData)(ZOLT_THIS_ IPixoItem* item, IBuffer** out) ZOLT_PURE;
  ZOLT_METHOD(Purge)(ZOLT_THIS_ int64_t limit) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IPixoManager, after IManager's Init (E_POINTER for a null service). Without a
 * cache or a service the marked operations give E_UNEXPECTED.
 *  2 InitCache(cache or null, folder): only while the service is offline; null makes
 *    the default cache; the cache's Init result.
 *  3 AddCachedItem(item, data), 4 GetCachedItem(item, out), 5 PurgeCache(limit): the
 *    cache's operations (marked).
 *  6 DownloadItem(requestor, user, item, context) (marked): answered from the item's
 *    own data or the cache one dispatch later, else asked of the server; requests for
 *    the same item share one entry on the wire and all get the answer.
 *  7 DownloadUserItem(requestor, user, type, context): the user's current item.
 *  8 UploadItem(requestor, type, data, context) (marked).
 *  9 UploadCachedItem(requestor, item, context): uploads the item's cached data;
 *    E_FAIL when it is not cached.
 * 10 SetTimeoutPeriod(seconds): the service's request time-out. */
#define ZOLT_IPIXOMANAGER_METHODS                                                            \
  ZOLT_METHOD(InitCache)(ZOLT_THIS_ IPixoCache* cache, const char16_t* path) ZOLT_PURE;      \
  ZOLT_METHOD(AddCachedItem)(ZOLT_THIS_ IPixoItem* item, IBuffer* data) ZOLT_PURE;           \
  ZOLT_METHOD(GetCachedItem)(ZOLT_THIS_ IPixoItem* item, IBuffer** out) ZOLT_PURE;           \
  ZOLT_METHOD(PurgeCache)(ZOLT_THIS_ int64_t limit) ZOLT_PURE;                               \
  ZOLT_METHOD(DownloadItem)(ZOLT_THIS_ IPixoDownloadRequestor* requestor, const char16_t* user, \
                            IPixoItem* item, IUnknown* context) ZOLT_PURE;                   \
  ZOLT_METHOD(DownloadUserItem)(ZOLT_THIS_ IPixoDownloadRequestor* requestor,                \
                                const char16_t* user, PixoItemType type, IUnknown* context)  \
      ZOLT_PURE;                                                                             \
  ZOLT_METHOD(UploadItem)(ZOLT_THIS_ IPixoUploadRequestor* requestor, PixoItemType type,     \
                          IBuffer* data, IUnknown* context) ZOLT_PURE;                       \
  ZOLT_METHOD(UploadCachedItem)(ZOLT_THIS_ IPixoUploadRequestor* requestor, IPixoItem* item, \
                                IUnknown* context) ZOLT_PURE;                                \
  ZOLT_METHOD(SetTimeoutPeriod)(ZOLT_THIS_ int32_t seconds) ZOLT_PURE;

#define ZOLT_SELF IPixoManager
ZOLT_INTERFACE_(IPixoManager, IManager) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_METHOD(Init)(ZOLT_THIS_ ISession* session,
                                                       IService* service) ZOLT_PURE;)
  ZOLT_IPIXOMANAGER_METHODS
};
#undef ZOLT_SELF

#endif /* INTERFACES_CONTACTS_PIXO_H */
