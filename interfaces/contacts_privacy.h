/* The privacy manager (CLSID_CavManager, the manager of protocol group 9): who may see
 * the own account's presence. It keeps the mode (CavMode, interfaces/contacts_stowbin.h),
 * the permit mask and three name lists (deny, permit, temporary permit) and tells the
 * server of changes; once the stored list is in use it takes the mode, the mask and the
 * deny and permit lists from there and sends only the temporary permit list.
 * ICavManagerInternal is the stored-list manager's side. Usable from C.
 *
 * Threads: the session's message-queue thread only.
 * Ownership: lists handed out carry one reference for the caller; arguments are
 * borrowed for the call. A null out-parameter gives E_POINTER.
 * Results of the writing operations: E_UNEXPECTED before the rights reply or while the
 * stored list is in charge (unless noted); list operations give 0 when some name
 * changed and all went well, 1 when nothing changed or a later name failed, and
 * ZOLT_E_LIMIT_REACHED when the list's limit stopped the first name. A change goes to the
 * server at once only after the service's final start-up; before it, the state is
 * sent at the final start-up. */
#ifndef INTERFACES_CONTACTS_PRIVACY_H
#define INTERFACES_CONTACTS_PRIVACY_H

#include "interfaces/contacts_stowbin.h"
#include "interfaces/session_service.h"

/* Generated for this system. */
ZOLT_DEFINE_GUID(IID_ICavManager, 0x4CD81CB2, 0x111B, 0x40F5, 0x8E, 0xB1, 0xB0, 0xA4, 0x5B, 0x33,
                 0xBF, 0x74)
ZOLT_DEFINE_GUID(IID_ICavManagerInternal, 0x1A57B627, 0x3B4A, 0x455F, 0x9B, 0x72, 0x9F, 0x1A,
                 0x1A, 0x56, 0x2C, 0x9A)

/* ICavManager, after IManager's Init:
 *  2 GetCavMode(out), 3 SetCavMode(mode): 1 when unchanged; E_FAIL for mode 5
 *    (only the stored list sets it); E_INVALIDARG outside 1 to 5.
 *  4 GetPermitMask(out), 5 SetPermitMask(mask): 1 when unchanged.
 *  6 BlockUser(name), 7 UnblockUser(name), 8 BlockUsers(names), 9 UnblockUsers(names):
 *    by mode: 1 blocking switches to mode 4, 2 unblocking switches to mode 3; in mode 3
 *    the permit list, in mode 4 the deny list changes; 1 where nothing can change
 *    (blocking in mode 2, unblocking in mode 1); E_UNEXPECTED in mode 5.
 * 10 GetNumDenies, 11 GetNumPermits: list sizes. 12 GetMaxDenies, 13 GetMaxPermits:
 *    the rights reply's limits (E_UNEXPECTED before it).
 * 14-16 GetDenyList, GetPermitList, GetTempPermitList(out): new lists of the names as
 *    first given.
 * 17 SetDenyList, 18 SetPermitList(names): replace the list (sent when the mode uses
 *    it). 19 SetTempPermitList(names): only while the stored list is in charge.
 * 20 IsUserBlocked(name): 0 when the mode keeps the name from seeing the account (a
 *    temporary permit counts as permitted), else 1.
 * 21 Reset(): mask 0xFFFFFFFF, mode 1, all lists emptied; E_UNEXPECTED with a stored
 *    list, 1 before the rights reply. */
#define ZOLT_ICAVMANAGER_METHODS                                                   \
  ZOLT_METHOD(GetCavMode)(ZOLT_THIS_ CavMode* out) ZOLT_PURE;                      \
  ZOLT_METHOD(SetCavMode)(ZOLT_THIS_ CavMode mode) ZOLT_PURE;                      \
  ZOLT_METHOD(GetPermitMask)(ZOLT_THIS_ uint32_t* out) ZOLT_PURE;                  \
  ZOLT_METHOD(SetPermitMask)(ZOLT_THIS_ uint32_t mask) ZOLT_PURE;                  \
  ZOLT_METHOD(BlockUser)(ZOLT_THIS_ const char16_t* name) ZOLT_PURE;               \
  ZOLT_METHOD(UnblockUser)(ZOLT_THIS_ const char16_t* name) ZOLT_PURE;             \
  ZOLT_METHOD(BlockUsers)(ZOLT_THIS_ IStringList* names) ZOLT_PURE;                \
  ZOLT_METHOD(UnblockUsers)(ZOLT_THIS_ IStringList* names) ZOLT_PURE;              \
  ZOLT_METHOD(GetNumDenies)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                    \
  ZOLT_METHOD(GetNumPermits)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                   \
  ZOLT_METHOD(GetMaxDenies)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                    \
  ZOLT_METHOD(GetMaxPermits)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                   \
  ZOLT_METHOD(GetDenyList)(ZOLT_THIS_ IStringList** out) ZOLT_PURE;                \
  ZOLT_METHOD(GetPermitList)(ZOLT_THIS_ IStringList** out) ZOLT_PURE;              \
  ZOLT_METHOD(GetTempPermitList)(ZOLT_THIS_ IStringList** out) ZOLT_PURE;          \
  ZOLT_METHOD(SetDenyList)(ZOLT_THIS_ IStringList* names) ZOLT_PURE;               \
  ZOLT_METHOD(SetPermitList)(ZOLT_THIS_ IStringList* names) ZOLT_PURE;             \
  ZOLT_METHOD(SetTempPermitList)(ZOLT_THIS_ IStringList* names) ZOLT_PURE;         \
  ZOLT_METHOD(IsUserBlocked)(ZOLT_THIS_ const char16_t* name) ZOLT_PURE;           \
  ZOLT_METHOD(Reset)(ZOLT_THIS) ZOLT_PURE;

#define ZOLT_SELF ICavManager
ZOLT_INTERFACE_(ICavManager, IManager) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_METHOD(Init)(ZOLT_THIS_ ISession* session,
                                                       IService* service) ZOLT_PURE;)
  ZOLT_ICAVMANAGER_METHODS
};
#undef ZOLT_SELF

/* ICavManagerInternal: what the stored-list manager calls.
 * StowbinInit(copy): mode, mask, permit and deny lists are read from the copy; from
 *   then on the list is in charge (until the service goes offline).
 * StowbinChange(copy, kind, class, name, item): one item change the server accepted.
 * Both answer 0; the copy and the item are lent for the call. */
#define ZOLT_SELF ICavManagerInternal
ZOLT_INTERFACE_(ICavManagerInternal, ICavManager) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_METHOD(Init)(ZOLT_THIS_ ISession* session,
                                                       IService* service) ZOLT_PURE;
               ZOLT_ICAVMANAGER_METHODS)
  ZOLT_METHOD(StowbinInit)(ZOLT_THIS_ IStowbin* stowbin) ZOLT_PURE;
  ZOLT_METHOD(StowbinChange)(ZOLT_THIS_ IStowbin* stowbin, StowbinChangeKind kind,
                             ZOLT_REF(GUID) classId, const char16_t* name, IStowerItem* item)
      ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_CONTACTS_PRIVACY_H */
