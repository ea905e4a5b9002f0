/* The stored-list manager as the client copy of the list and the client API see it:
 * IStowbinManager (the manager of protocol group 0x13) and IStowbinManagerInternal,
 * which the copy calls for its limits, the frequency-score decay and sending changes.
 * Usable from C.
 *
 * Threads: the session's message-queue thread.
 * Ownership: interfaces handed out carry one reference for the caller; arrays handed
 * to Transact are borrowed for the call. */
#ifndef INTERFACES_CONTACTS_STOWBIN_MANAGER_H
#define INTERFACES_CONTACTS_STOWBIN_MANAGER_H

#include "interfaces/contacts_stowbin.h"
#include "interfaces/session_service.h"

ZOLT_DEFINE_GUID(IID_IStowbinManager, 0xB6EDA8FF, 0xA0C8, 0x45AF, 0xBF, 0x74, 0xE0, 0xF1, 0x90,
                 0xC4, 0xD2, 0x75)
ZOLT_DEFINE_GUID(IID_IStowbinManagerInternal, 0xE3D10602, 0x4EE3, 0x41A0, 0x9D, 0x81, 0x32,
                 0x88, 0x3D, 0x12, 0x6D, 0xB8)

#ifdef __cplusplus
struct IStowbinCache;
#else
typedef struct IStowbinCache IStowbinCache;
#endif

/* The kind of an interaction report. */
typedef int32_t InteractionType;

/* IStowbinManager, after IManager's Init: 2 SetCapsFlags, 3 EnableAuthorization,
 * 4 EnableInteropNames, 5 InitStowbin(cache or null, path), 6 GetStowbin(out),
 * 7 UseStowbin(), 8-12 the authorization commands, 13 GetMaxItemsOfClass(class, out):
 * the server's limit for the class (1 and 0 for a GUID outside the stored-list
 * family), 14-17 the limits of the last rights reply, 18 ReportInteraction. */
#define ZOLT_ISTOWBINMANAGER_METHODS                                                         \
  ZOLT_METHOD(SetCapsFlags)(ZOLT_THIS_ uint32_t flags) ZOLT_PURE;                            \
  ZOLT_METHOD(EnableAuthorization)(ZOLT_THIS) ZOLT_PURE;                                     \
  ZOLT_METHOD(EnableInteropNames)(ZOLT_THIS) ZOLT_PURE;                                      \
  ZOLT_METHOD(InitStowbin)(ZOLT_THIS_ IStowbinCache* cache, const char16_t* path) ZOLT_PURE; \
  ZOLT_METHOD(GetStowbin)(ZOLT_THIS_ IStowbin** out) ZOLT_PURE;                              \
  ZOLT_METHOD(UseStowbin)(ZOLT_THIS) ZOLT_PURE;                                              \
  ZOLT_METHOD(SendAuthorizationRequest)(ZOLT_THIS_ const char16_t* name, const char16_t* reason, \
                                        const char16_t* language) ZOLT_PURE;                 \
  ZOLT_METHOD(AcceptAuthorizationRequest)(ZOLT_THIS_ const char16_t* name) ZOLT_PURE;        \
  ZOLT_METHOD(RejectAuthorizationRequest)(ZOLT_THIS_ const char16_t* name,                   \
                                          const char16_t* reason, const char16_t* language)  \
      ZOLT_PURE;                                                                             \
  ZOLT_METHOD(PreauthorizeUser)(ZOLT_THIS_ const char16_t* name, const char16_t* reason,     \
                                const char16_t* language) ZOLT_PURE;                         \
  ZOLT_METHOD(RemoveSelfFromStowbin)(ZOLT_THIS_ const char16_t* name) ZOLT_PURE;             \
  ZOLT_METHOD(GetMaxItemsOfClass)(ZOLT_THIS_ ZOLT_REF(GUID) uuid, int32_t* out) ZOLT_PURE;   \
  ZOLT_METHOD(GetMaxItemNameLen)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                         \
  ZOLT_METHOD(GetMaxClassAttributesLen)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                  \
  ZOLT_METHOD(GetMaxItemAttributesLen)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                   \
  ZOLT_METHOD(GetMaxItemsPerGroup)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                       \
  ZOLT_METHOD(ReportInteraction)(ZOLT_THIS_ InteractionType kind, IStringList* names) ZOLT_PURE;

#define ZOLT_SELF IStowbinManager
ZOLT_INTERFACE_(IStowbinManager, IManager) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_METHOD(Init)(ZOLT_THIS_ ISession* session,
                                                       IService* service) ZOLT_PURE;)
  ZOLT_ISTOWBINMANAGER_METHODS
};
#undef ZOLT_SELF

/* IStowbinManagerInternal: Transact sends one batch of changes (index k of each array
 * is change kind k: insert, update, delete; more: further batches follow; import: the
 * import mode of the copy): 0 sent, 1 nothing sent, 0x8000FFFF busy, 0x80040210 not
 * allowed by the rate class now. ComputeFrequencyScore decays a score by the time
 * elapsed since time (host seconds). */
#define ZOLT_SELF IStowbinManagerInternal
ZOLT_INTERFACE_(IStowbinManagerInternal, IStowbinManager) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_METHOD(Init)(ZOLT_THIS_ ISession* session,
                                                       IService* service) ZOLT_PURE;
               ZOLT_ISTOWBINMANAGER_METHODS)
  ZOLT_METHOD(Transact)(ZOLT_THIS_ int32_t classCounts[3], IStowerClass** classes[3],
                        int32_t itemCounts[3], IStowerItem** items[3], bool more, bool import)
      ZOLT_PURE;
  ZOLT_METHOD(ComputeFrequencyScore)(ZOLT_THIS_ double score, int32_t time, double* out)
      ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_CONTACTS_STOWBIN_MANAGER_H */
