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

ZOLT_DEFINE_GUID(IID_IStowbinCache, 0x67A8F386, 0x9506, 0x4EC7, 0xA2, 0xDE, 0x25, 0x86, 0xE6, 0x44,
                 0x85, 0x7E)
ZOLT_DEFINE_GUID(IID_IStowbinManagerListener, 0x07174C8C, 0x611C, 0x4F69, 0xBF, 0xD0, 0xEC, 0x18,
                 0xE8, 0x42, 0xBC, 0xCF)

/* IStowbinCache: where the manager keeps the last full list between sign-ons.
 * 1 Init(path): keeps the path; 0.
 * 2 GetData(out): the whole file in a new buffer, cursor at 0 (the caller owns it);
 *   E_FAIL without a path, E_ACCESSDENIED when the file cannot be read.
 * 3 SetData(buffer): the buffer's whole content replaces the file (private, written to
 *   a temporary file and renamed); 1 and nothing written without a path. */
#define ZOLT_SELF IStowbinCache
ZOLT_INTERFACE_(IStowbinCache, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ const char16_t* path) ZOLT_PURE;
  ZOLT_METHOD(GetData)(ZOLT_THIS_ IBuffer** out) ZOLT_PURE;
  ZOLT_METHOD(SetData)(ZOLT_THIS_ IBuffer* data) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IStowbinManagerListener: what the manager tells the parties registered with its
 * IListenable, in registration order, at once on the session's thread. Every argument
 * is lent for the call; results are ignored.
 * 1 OnStowbinCommitComplete(copy): a commit ended and every change was accepted.
 * 2 OnStowbinCommitError(copy, changes): a commit ended; changes lists the changes the
 *   server refused, already rolled back in the copy.
 * 3 OnStowbinChange(copy, changes): changes made by another session were applied.
 * 4 OnPreauthorizationReceived(name, reason, language).
 * 5 OnAuthorizationRequestReceived(name, reason, language).
 * 6 OnAuthorizationRequestAccepted(name).
 * 7 OnAuthorizationRequestRejected(name, reason, language).
 * 8 OnSelfAddedToStowbin(name, message): that user added the own account to their
 *   list; message is empty when the command carries none. */
#define ZOLT_SELF IStowbinManagerListener
ZOLT_INTERFACE_(IStowbinManagerListener, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnStowbinCommitComplete)(ZOLT_THIS_ IStowbin* stowbin) ZOLT_PURE;
  ZOLT_METHOD(OnStowbinCommitError)(ZOLT_THIS_ IStowbin* stowbin, IStowbinChanges* changes)
      ZOLT_PURE;
  ZOLT_METHOD(OnStowbinChange)(ZOLT_THIS_ IStowbin* stowbin, IStowbinChanges* changes) ZOLT_PURE;
  ZOLT_METHOD(OnPreauthorizationReceived)(ZOLT_THIS_ const char16_t* name, const char16_t* reason,
                                          const char16_t* language) ZOLT_PURE;
  ZOLT_METHOD(OnAuthorizationRequestReceived)(ZOLT_THIS_ const char16_t* name,
                                              const char16_t* reason, const char16_t* language)
      ZOLT_PURE;
  ZOLT_METHOD(OnAuthorizationRequestAccepted)(ZOLT_THIS_ const char16_t* name) ZOLT_PURE;
  ZOLT_METHOD(OnAuthorizationRequestRejected)(ZOLT_THIS_ const char16_t* name,
                                              const char16_t* reason, const char16_t* language)
      ZOLT_PURE;
  ZOLT_METHOD(OnSelfAddedToStowbin)(ZOLT_THIS_ const char16_t* name, const char16_t* message)
      ZOLT_PURE;
};
#undef ZOLT_SELF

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
 * import mode of the copy): 0 sent, 1 nothing sent, E_UNEXPECTED busy, ZOLT_E_RATE_LIMITED not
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
