/* The directory search manager (group 0x0F, class CLSID_RilkManager): searches the
 * member directory by the fields of a directory entry or by keywords, and fetches the
 * keywords the directory offers. The records are those of interfaces/contacts_rilk.h.
 * Usable from C.
 *
 * Threads: the session's thread only; requestors are called there, later than the call
 * that sent their request.
 * Ownership: lists handed to requestors are lent for the call (a requestor keeps a
 * reference to keep one); arguments are borrowed for the call; requestors and contexts
 * are held until their answer, error or time-out. */
#ifndef INTERFACES_MESSAGING_RILK_H
#define INTERFACES_MESSAGING_RILK_H

#include "interfaces/contacts_locate_manager.h"
#include "interfaces/contacts_rilk.h"
#include "interfaces/session_service.h"

ZOLT_DEFINE_GUID(IID_IRilkManager, 0x6A0F3C52, 0x1D8E, 0x4B27, 0x93, 0x4A, 0x5E, 0x21, 0xC7, 0x08,
                 0xB9, 0x3D)
ZOLT_DEFINE_GUID(IID_IRilkSearchRequestor, 0x6A0F3C53, 0x1D8E, 0x4B27, 0x93, 0x4A, 0x5E, 0x21,
                 0xC7, 0x08, 0xB9, 0x3D)
ZOLT_DEFINE_GUID(IID_IRilkKeywordsRequestor, 0x6A0F3C54, 0x1D8E, 0x4B27, 0x93, 0x4A, 0x5E, 0x21,
                 0xC7, 0x08, 0xB9, 0x3D)

/* What a search goes by (a DirectoryInfoType). */
enum {
  DirectoryInfoType_Entry = 1,   /* the fields of an IRilkEntry */
  DirectoryInfoType_Keywords = 2 /* the keywords of an IRilkKeywords */
};

#ifdef __cplusplus
struct IRilkSearchRequestor;
struct IRilkKeywordsRequestor;
#else
typedef struct IRilkSearchRequestor IRilkSearchRequestor;
typedef struct IRilkKeywordsRequestor IRilkKeywordsRequestor;
#endif

/* IRilkManager, after IManager's Init, in slot order:
 * - RequestAvailableKeywords(requestor, context): asks for the keyword list.
 * - SearchDirectory(requestor, type, object, context): the object's search form in
 *   "us-ascii" when the session's locale country is "us" (any case), else in
 *   "unicode-2-0"; an entry or keyword list with nothing set sends an empty search.
 *   A type other than 1 and 2, or an object without the type's interface, gives
 *   E_INVALIDARG and sends nothing.
 * Both give E_UNEXPECTED before Init, E_FAIL when the command cannot be built,
 * E_OUTOFMEMORY when the context cannot be made, else the send's result. */
#define ZOLT_SELF IRilkManager
ZOLT_INTERFACE_(IRilkManager, IManager) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ ISession* session, IService* service) ZOLT_PURE;
  ZOLT_METHOD(RequestAvailableKeywords)
  (ZOLT_THIS_ IRilkKeywordsRequestor* requestor, IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(SearchDirectory)
  (ZOLT_THIS_ IRilkSearchRequestor* requestor, DirectoryInfoType type, IUnknown* object,
   IUnknown* context) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IRilkSearchRequestor: OnSearchComplete(context, entries: IRilkEntry objects, once for
 * all the answer's parts), OnSearchError(context, error). */
#define ZOLT_SELF IRilkSearchRequestor
ZOLT_INTERFACE_(IRilkSearchRequestor, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnSearchComplete)(ZOLT_THIS_ IUnknown* context, IObjectList* entries) ZOLT_PURE;
  ZOLT_METHOD(OnSearchError)(ZOLT_THIS_ IUnknown* context, IError* error) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IRilkKeywordsRequestor: OnKeywordsComplete(context, keywords: "category:keyword" for a
 * keyword under a category, else the keyword), OnKeywordsError(context, error). */
#define ZOLT_SELF IRilkKeywordsRequestor
ZOLT_INTERFACE_(IRilkKeywordsRequestor, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnKeywordsComplete)(ZOLT_THIS_ IUnknown* context, IStringList* keywords) ZOLT_PURE;
  ZOLT_METHOD(OnKeywordsError)(ZOLT_THIS_ IUnknown* context, IError* error) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_MESSAGING_RILK_H */
