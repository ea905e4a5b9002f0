/* A host written in C against the public headers: starts the library twice, creates a
 * session, connects an event sink to its connection point and disconnects it, makes a
 * user object, and checks that releasing the last session stops the library. Returns 0,
 * or the number of the first step that did not give what it should. */
#include <stddef.h>

#include "interfaces/qel_api.h"
#include "interfaces/qel_contacts.h"

typedef struct Sink {
  IDispatch face;
  int refs;
} Sink;

static HRESULT SinkQueryInterface(IDispatch* self, const GUID* iid, void** out) {
  if (!out) return E_POINTER;
  *out = NULL;
  if (!ZoltIsEqualGUID(iid, &IID_IUnknown) && !ZoltIsEqualGUID(iid, &IID_IDispatch) &&
      !ZoltIsEqualGUID(iid, &DIID_DQelEvents))
    return E_NOINTERFACE;
  ((Sink*)self)->refs++;
  *out = self;
  return S_OK;
}
static uint32_t SinkAddRef(IDispatch* self) { return (uint32_t)++((Sink*)self)->refs; }
static uint32_t SinkRelease(IDispatch* self) { return (uint32_t)--((Sink*)self)->refs; }
static HRESULT SinkGetTypeInfoCount(IDispatch* self, uint32_t* count) {
  (void)self;
  (void)count;
  return E_NOTIMPL;
}
static HRESULT SinkGetTypeInfo(IDispatch* self, uint32_t index, uint32_t locale, ITypeInfo** out) {
  (void)self;
  (void)index;
  (void)locale;
  (void)out;
  return E_NOTIMPL;
}
static HRESULT SinkGetIDsOfNames(IDispatch* self, const GUID* iid, char16_t** names,
                                 uint32_t count, uint32_t locale, DISPID* ids) {
  (void)self;
  (void)iid;
  (void)names;
  (void)count;
  (void)locale;
  (void)ids;
  return E_NOTIMPL;
}
static HRESULT SinkInvoke(IDispatch* self, DISPID id, const GUID* iid, uint32_t locale,
                          uint16_t flags, DISPPARAMS* params, VARIANT* result,
                          EXCEPINFO* exception, uint32_t* argumentError) {
  (void)self;
  (void)id;
  (void)iid;
  (void)locale;
  (void)flags;
  (void)params;
  (void)result;
  (void)exception;
  (void)argumentError;
  return S_OK;
}

static const IDispatchVtbl kSinkVtbl = {SinkQueryInterface, SinkAddRef,        SinkRelease,
                                        SinkGetTypeInfoCount, SinkGetTypeInfo,
                                        SinkGetIDsOfNames,    SinkInvoke};

/* Connects and disconnects a sink; 0 or the failing step. */
static int AdviseAndUnadvise(IQelSession* session) {
  IConnectionPointContainer* container = NULL;
  IConnectionPoint* point = NULL;
  Sink sink = {{&kSinkVtbl}, 0};
  uint32_t cookie = 0;
  int failed = 0;
  if (session->lpVtbl->QueryInterface(session, &IID_IConnectionPointContainer,
                                      (void**)&container) != S_OK)
    return 10;
  if (container->lpVtbl->FindConnectionPoint(container, &DIID_DQelEvents, &point) != S_OK)
    failed = 11;
  else if (point->lpVtbl->Advise(point, (IUnknown*)&sink, &cookie) != S_OK || cookie == 0)
    failed = 12;
  else if (point->lpVtbl->Unadvise(point, cookie) != S_OK || sink.refs != 0)
    failed = 13;
  if (point) point->lpVtbl->Release(point);
  container->lpVtbl->Release(container);
  return failed;
}

/* CreateUser(name, out) as a host calls it: a new user, then the same one again; 0 or
 * the failing step. */
static int CreateUserTwice(IQelSession* session) {
  IQelUser* made = NULL;
  IQelUser* again = NULL;
  int failed = 0;
  if (session->lpVtbl->put_Identity(session, u"C Host") != S_OK) return 20;
  if (session->lpVtbl->CreateUser(session, u"Some Buddy", &made) != S_OK || !made) return 21;
  if (session->lpVtbl->CreateUser(session, u"somebuddy", &again) != S_FALSE || again != made)
    failed = 22;
  if (session->lpVtbl->CreateUser(session, u"Some Buddy", NULL) != E_POINTER) failed = 23;
  if (again) again->lpVtbl->Release(again);
  made->lpVtbl->Release(made);
  return failed;
}

int QelHostFromC(void) {
  IQelSession* session = NULL;
  SAFEARRAY* sessions = NULL;
  int failed;
  if (QelInitialize() != 0) return 1;
  if (QelInitialize() != 1) return 2;
  QelUninitialize();
  if (QelCreateSession(&IID_IQelSession, (void**)&session) != S_OK || !session) return 3;
  QelUninitialize();
  failed = AdviseAndUnadvise(session);
  if (!failed) failed = CreateUserTwice(session);
  if (failed) return failed;
  if (QelGetSessions(&sessions) != S_OK) return 4;
  QelArrayDestroy(sessions);
  session->lpVtbl->Release(session);
  /* The last release stopped the library: there is no session list any more. */
  if (QelGetSessions(&sessions) != QEL_E_NOT_FOUND) return 5;
  return 0;
}
