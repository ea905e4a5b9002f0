/* The user-lookup manager of protocol group 0x0A (IUserLookupManager) and the
 * invitation manager of group 6 (IInviteManager), with their requestors.
 *
 * Threads: the session's thread only; requestors and listeners are called there.
 * Ownership: interfaces and strings handed out belong to the caller (strings are
 * allocated strings freed with QuibFreeString); arguments are borrowed for the call;
 * requestors are held until their answer. Every answer, server error (category 3) or
 * time-out (category 7 code 3) reaches the requestor later than the call that sent the
 * request. Usable from C. */
#ifndef INTERFACES_CONTACTS_USER_LOOKUP_H
#define INTERFACES_CONTACTS_USER_LOOKUP_H

#include "interfaces/net_lists.h"
#include "interfaces/session_service.h"

ZOLT_DEFINE_GUID(IID_IUserLookupManager, 0x842EE010, 0x178C, 0x11D3, 0x90, 0xCB, 0x00, 0x60, 0xB0,
                 0x88, 0xCB, 0x02)
ZOLT_DEFINE_GUID(IID_IInviteManager, 0xB1861044, 0xF431, 0x11D2, 0xB1, 0x25, 0x00, 0x60, 0xB0, 0xFB,
                 0x1E, 0xCB)
ZOLT_DEFINE_GUID(IID_IUserLookupRequestor, 0x0F8C1559, 0x61B6, 0x411C, 0xA4, 0xC8, 0xCD, 0xDD, 0x1F,
                 0x27, 0x96, 0xC7)
ZOLT_DEFINE_GUID(IID_IInviteRequestor, 0x20228F41, 0x3801, 0x4B2D, 0xA4, 0x69, 0xFE, 0x29, 0xF7,
                 0x61, 0xD6, 0xF8)

#ifdef __cplusplus
struct IUserLookupRequestor;
struct IInviteRequestor;
#else
typedef struct IUserLookupRequestor IUserLookupRequestor;
typedef struct IInviteRequestor IInviteRequestor;
#endif

/* IUserLookupManager (group 0x0A), after IManager's Init:
 * RequestScreenNames(requestor, address, context): sends the address (one byte a
 * character); E_UNEXPECTED before Init, E_POINTER without a requestor. The names of the
 * reply come in reply order, an empty list when the address has none. */
#define ZOLT_SELF IUserLookupManager
ZOLT_INTERFACE_(IUserLookupManager, IManager) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ ISession* session, IService* service) ZOLT_PURE;
  ZOLT_METHOD(RequestScreenNames)
  (ZOLT_THIS_ IUserLookupRequestor* requestor, const char16_t* address, IUnknown* context)
      ZOLT_PURE;
};
#undef ZOLT_SELF

/* IUserLookupRequestor: OnRequestScreenNamesComplete(address, context, names),
 * OnRequestScreenNamesError(address, context, error). */
#define ZOLT_SELF IUserLookupRequestor
ZOLT_INTERFACE_(IUserLookupRequestor, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnRequestScreenNamesComplete)
  (ZOLT_THIS_ const char16_t* address, IUnknown* context, IStringList* names) ZOLT_PURE;
  ZOLT_METHOD(OnRequestScreenNamesError)
  (ZOLT_THIS_ const char16_t* address, IUnknown* context, IError* error) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IInviteManager (group 6), after IManager's Init: SendInvite(requestor, address,
 * message, context): E_UNEXPECTED before Init, E_POINTER without a requestor, E_INVALIDARG
 * for a message of more than 256 characters. */
#define ZOLT_SELF IInviteManager
ZOLT_INTERFACE_(IInviteManager, IManager) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ ISession* session, IService* service) ZOLT_PURE;
  ZOLT_METHOD(SendInvite)
  (ZOLT_THIS_ IInviteRequestor* requestor, const char16_t* address, const char16_t* message,
   IUnknown* context) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IInviteRequestor: OnSendInviteComplete(address, context), OnSendInviteError(address,
 * context, error). */
#define ZOLT_SELF IInviteRequestor
ZOLT_INTERFACE_(IInviteRequestor, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnSendInviteComplete)
  (ZOLT_THIS_ const char16_t* address, IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(OnSendInviteError)
  (ZOLT_THIS_ const char16_t* address, IUnknown* context, IError* error) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_CONTACTS_USER_LOOKUP_H */
