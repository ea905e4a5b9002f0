/* A host program in plain C over the installed SDK's public headers:
 *
 *   qel_host ADDRESS PORT
 *
 * starts the client library, creates a session, answers the connection preferences
 * (the login server's ADDRESS and PORT) from its own preference hook, sets the client
 * information, the identity and the challenge authorizer, connects an event sink,
 * signs on with the demo account, prints each state the session reports up to online
 * ("state 100 authorizing" ... "state 500 online"), signs off, prints the states down
 * to 0 and stops the library. Exit code 0 when every step worked.
 *
 * The login server is the build tree's scripted test server, which knows the demo
 * account: `qel_test_servers qel_host` starts it and runs the host against it.
 *
 * The program waits for states in the library's message loop, with a deadline. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <uchar.h>

#include "interfaces/qel_api.h"
#include "interfaces/qel_client_info.h"
#include "interfaces/qel_prefs.h"
#include "interfaces/qel_session.h"

#define ACCOUNT "Demo User"
#define PASSWORD "demo-password-1"
#define DEADLINE_SECONDS 10

/* The name of a session state, as the host shows it. */
static const char* StateName(int32_t state) {
  switch (state) {
    case QelSessionState_Offline: return "offline";
    case QelSessionState_ReconnectPending: return "reconnect pending";
    case QelSessionState_FetchingConfiguration: return "fetching configuration";
    case QelSessionState_Authorizing: return "authorizing";
    case QelSessionState_Connected: return "connected";
    case QelSessionState_SecurIdCodeRequired: return "SecurID code required";
    case QelSessionState_SecurIdNextCodeRequired: return "SecurID next code required";
    case QelSessionState_TicketReceived: return "ticket received";
    case QelSessionState_HostOnline: return "host online";
    case QelSessionState_Starting: return "starting";
    case QelSessionState_Online: return "online";
    case QelSessionState_SignOffRequested: return "sign-off requested";
    case QelSessionState_SigningOff: return "signing off";
    case QelSessionState_Paused: return "paused";
    default: return "unknown";
  }
}

/* The event sink: records the last state reported. */
typedef struct Sink {
  IDispatch face;
  int refs;
  int32_t lastState;
  int32_t lastResult;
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
/* Event 100 carries (session, state, result); arguments come last first. */
static HRESULT SinkInvoke(IDispatch* self, DISPID id, const GUID* iid, uint32_t locale,
                          uint16_t flags, DISPPARAMS* params, VARIANT* result,
                          EXCEPINFO* exception, uint32_t* argumentError) {
  Sink* sink = (Sink*)self;
  (void)iid;
  (void)locale;
  (void)flags;
  (void)result;
  (void)exception;
  (void)argumentError;
  if (id != QelEvent_OnStateChange || !params || params->cArgs != 3) return S_OK;
  sink->lastState = params->rgvarg[1].lVal;
  sink->lastResult = params->rgvarg[0].lVal;
  if (sink->lastResult != 0)
    printf("state %d %s (result 0x%08X)\n", (int)sink->lastState, StateName(sink->lastState),
           (unsigned)sink->lastResult);
  else
    printf("state %d %s\n", (int)sink->lastState, StateName(sink->lastState));
  fflush(stdout);
  return S_OK;
}
static const IDispatchVtbl kSinkVtbl = {SinkQueryInterface, SinkAddRef,        SinkRelease,
                                        SinkGetTypeInfoCount, SinkGetTypeInfo,
                                        SinkGetIDsOfNames,    SinkInvoke};

/* The host's preference store: the login server's address and port; every other key
 * has no value here, so the library's defaults apply. */
typedef struct Prefs {
  IQelPreferencesHook face;
  int refs;
  const char* address;
  const char* port;
} Prefs;

static int KeyIs(const char16_t* key, const char* name) {
  while (*name && *key == (char16_t)(unsigned char)*name) {
    ++key;
    ++name;
  }
  return *name == 0 && *key == 0;
}
static HRESULT PrefsQueryInterface(IQelPreferencesHook* self, const GUID* iid, void** out) {
  if (!out) return E_POINTER;
  *out = NULL;
  if (!ZoltIsEqualGUID(iid, &IID_IUnknown) && !ZoltIsEqualGUID(iid, &IID_IQelPreferencesHook))
    return E_NOINTERFACE;
  ((Prefs*)self)->refs++;
  *out = self;
  return S_OK;
}
static uint32_t PrefsAddRef(IQelPreferencesHook* self) { return (uint32_t)++((Prefs*)self)->refs; }
static uint32_t PrefsRelease(IQelPreferencesHook* self) { return (uint32_t)--((Prefs*)self)->refs; }
static HRESULT PrefsGetValue(IQelPreferencesHook* self, const char16_t* key, VARIANT* out) {
  const char* text = NULL;
  if (KeyIs(key, "qelos.connect.host.address")) text = ((Prefs*)self)->address;
  if (KeyIs(key, "qelos.connect.host.port")) text = ((Prefs*)self)->port;
  if (!text) return QEL_E_NOT_FOUND;
  out->vt = VT_BSTR;
  return QelStringAllocUtf8(text, &out->bstrVal);
}
static HRESULT PrefsGetDefaultValue(IQelPreferencesHook* self, const char16_t* key, VARIANT* out) {
  (void)self;
  (void)key;
  (void)out;
  return QEL_E_NOT_FOUND;
}
static HRESULT PrefsSetValue(IQelPreferencesHook* self, const char16_t* key, VARIANT value) {
  (void)self;
  (void)key;
  (void)value;
  return E_NOTIMPL;
}
static HRESULT PrefsReset(IQelPreferencesHook* self, const char16_t* key) {
  (void)self;
  (void)key;
  return S_OK;
}
static HRESULT PrefsGetChildSpecifiers(IQelPreferencesHook* self, const char16_t* key,
                                       VARIANT* out) {
  (void)self;
  (void)key;
  (void)out;
  return E_NOTIMPL;
}
static const IQelPreferencesHookVtbl kPrefsVtbl = {
    PrefsQueryInterface, PrefsAddRef, PrefsRelease,           PrefsGetValue,
    PrefsGetDefaultValue, PrefsSetValue, PrefsReset, PrefsGetChildSpecifiers};

/* Runs the message loop until the sink has seen state, the session went offline (a
 * failed sign-on ends there), or the deadline passes. */
static int WaitForState(Sink* sink, int32_t state) {
  time_t deadline = time(NULL) + DEADLINE_SECONDS;
  while (sink->lastState != state && sink->lastState != QelSessionState_Offline &&
         time(NULL) < deadline)
    QelDispatchMessages(100);
  return sink->lastState == state;
}

static HRESULT SetVariantText(VARIANT* value, const char* text) {
  QelVarInit(value);
  value->vt = VT_BSTR;
  return QelStringAllocUtf8(text, &value->bstrVal);
}

/* Sets the client information and the identity, and picks the challenge authorizer. */
static int SetUp(IQelSession* session) {
  IQelClientInfo* info = NULL;
  VARIANT value;
  char16_t identity[] = u"" ACCOUNT;
  int failed = 0;
  if (session->lpVtbl->get_ClientInfo(session, &info) != S_OK) return 1;
  if (SetVariantText(&value, "Plain C Host") != S_OK) failed = 1;
  if (!failed && FAILED(info->lpVtbl->put_Property(info, QelClientInfoProp_Description, value)))
    failed = 1;
  QelVarClear(&value);
  info->lpVtbl->Release(info);
  if (failed || session->lpVtbl->put_Identity(session, identity) != S_OK) return 1;
  if (SetVariantText(&value, "VonkAuthorizer") != S_OK) return 1;
  failed = session->lpVtbl->put_Property(session, QelSessionProp_PrivateAuthorizer, value) != S_OK;
  QelVarClear(&value);
  return failed;
}

static int SignOnAndOff(IQelSession* session, Sink* sink) {
  char16_t password[] = u"" PASSWORD;
  if (session->lpVtbl->SignOn(session, password) != S_OK || !WaitForState(sink, 500)) {
    fprintf(stderr, "the sign-on did not reach state 500\n");
    return 1;
  }
  if (session->lpVtbl->SignOff(session) != S_OK || !WaitForState(sink, 0)) {
    fprintf(stderr, "the sign-off did not reach state 0\n");
    return 1;
  }
  return 0;
}

static int RunSession(const char* address, const char* port) {
  IQelSession* session = NULL;
  IConnectionPointContainer* container = NULL;
  IConnectionPoint* point = NULL;
  Sink sink = {{&kSinkVtbl}, 0, -1, 0};
  Prefs prefs = {{&kPrefsVtbl}, 0, address, port};
  uint32_t cookie = 0;
  int result = 1;
  if (QelCreateSession(&IID_IQelSession, (void**)&session) != S_OK) return 1;
  if (session->lpVtbl->put_PrefsHook(session, &prefs.face) == S_OK && SetUp(session) == 0 &&
      session->lpVtbl->QueryInterface(session, &IID_IConnectionPointContainer,
                                      (void**)&container) == S_OK &&
      container->lpVtbl->FindConnectionPoint(container, &DIID_DQelEvents, &point) == S_OK &&
      point->lpVtbl->Advise(point, (IUnknown*)&sink.face, &cookie) == S_OK) {
    result = SignOnAndOff(session, &sink);
    point->lpVtbl->Unadvise(point, cookie);
  } else {
    fprintf(stderr, "the session could not be set up\n");
  }
  if (point) point->lpVtbl->Release(point);
  if (container) container->lpVtbl->Release(container);
  session->lpVtbl->put_PrefsHook(session, NULL);
  session->lpVtbl->Release(session);
  QelDispatchMessages(0);
  return result;
}

/* A port is 1 to 65535 in decimal digits. */
static int IsPort(const char* text) {
  char* end = NULL;
  long value = strtol(text, &end, 10);
  return *text >= '0' && *text <= '9' && *end == 0 && value >= 1 && value <= 65535;
}

int main(int argc, char** argv) {
  int result;
  if (argc != 3 || !IsPort(argv[2])) {
    fprintf(stderr, "usage: qel_host ADDRESS PORT (the login server's)\n");
    return 2;
  }
  if (QelInitialize() < 0) {
    fprintf(stderr, "the library did not start\n");
    return 1;
  }
  result = RunSession(argv[1], argv[2]);
  QelUninitialize();
  return result;
}
