// Signs a session on to the scripted test servers, started in this process on
// loopback: a login server that checks the test account and hands out a ticket, and a
// main server that runs the connection's start-up. Prints each state as the session
// reports it ("state 100" ... "state 500"), signs off and exits 0 (1 on failure).
//
// The program waits in the runtime's message loop for each state, with a deadline.
#include <stdio.h>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/signon/vonk_settings.h"
#include "interfaces/class_ids.h"
#include "interfaces/session_connection.h"
#include "interfaces/session_listener.h"
#include "runtime/message_queue.h"
#include "runtime/timer.h"
#include "tests/support/pelan_generic_service.h"
#include "tests/support/pelan_login_service.h"

namespace {

const char kAccount[] = "Demo User";
const char16_t kAccount16[] = u"Demo User";
const char kPassword[] = "demo-password-1";
const char16_t kPassword16[] = u"demo-password-1";
const PelanTest::Bytes kCookie = {0x10, 0x20, 0x30, 0x40};
constexpr int kDeadlineMs = 5000;

// Prints every state the session reports and remembers the last one. While main waits
// in the message loop for a state, hearing it, or the deadline, ends the loop.
class TStatePrinter : public ISessionListenerImpl, public QUIB::TTimerCallback {
 public:
  virtual ~TStatePrinter() = default;
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_ISessionListener)) {
      return E_NOINTERFACE;
    }
    *out = static_cast<ISessionListener*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return 2; }  // lives on main's stack
  uint32_t Release() override { return 1; }
  HRESULT OnStateChange(ISession*, ConnectionState state, IError* error) override {
    int32_t code = 0;
    if (error) error->GetCode(&code);
    if (error)
      printf("state %d (error code %d)\n", static_cast<int>(state), static_cast<int>(code));
    else
      printf("state %d\n", static_cast<int>(state));
    fflush(stdout);
    last = state;
    if (state == m_awaited) EndWait();
    return S_OK;
  }
  void OnTimer(QUIB::TTimer*) override { EndWait(); }

  // Runs the message loop until the state is heard or the deadline passes.
  bool RunUntilState(ConnectionState state) {
    if (last == state) return true;
    QUIB::TTimer deadline;
    deadline.SetCallback(this);
    if (!deadline.Start(kDeadlineMs, false)) return false;
    m_awaited = state;
    m_waiting = true;
    QuibMessageLoop();
    deadline.Stop();
    return last == state;
  }

  ConnectionState last = ConnectionState_Offline;

 private:
  // Ends the loop once per wait (a quit left over would end the next one).
  void EndWait() {
    if (!m_waiting) return;
    m_waiting = false;
    QuibPostQuitMessage(nullptr, 0);
  }

  ConnectionState m_awaited = ConnectionState_Offline;
  bool m_waiting = false;
};

int SignOnAndOff(PelanTest::TPelanServer& loginServer) {
  KVET::CComPtr<ISession> session;
  if (FAILED(DwemCreateSimpleInstance(CLSID_Session, IID_ISession,
                                      reinterpret_cast<void**>(&session)))) {
    fprintf(stderr, "no session\n");
    return 1;
  }
  TStatePrinter printer;
  KVET::CComQIPtr<IListenable, &IID_IListenable> listenable(session);
  if (!listenable || FAILED(listenable->RegisterListener(GUID_NULL, &printer)) ||
      FAILED(session->SetClientIdentity(u"Signon Demo", 0, 1, 0, 0, 0, 0)) ||
      FAILED(session->SetConfiguration(u"127.0.0.1", loginServer.Port(), nullptr, 0x4))) {
    fprintf(stderr, "the session could not be set up\n");
    return 1;
  }
  int result = 0;
  if (FAILED(session->SignOn(kAccount16, kPassword16)) ||
      !printer.RunUntilState(ConnectionState_Online)) {
    fprintf(stderr, "the sign-on did not reach state 500\n");
    result = 1;
  }
  if (session->SignOff(SignOffFlags_None) == S_OK &&
      !printer.RunUntilState(ConnectionState_Offline)) {
    fprintf(stderr, "the sign-off did not reach state 0\n");
    result = 1;
  }
  QuibDispatchMessages(-1);
  listenable->UnregisterListener(GUID_NULL, &printer);
  return result;
}

int RunDemo() {
  PelanTest::TPelanServer loginServer;
  PelanTest::TPelanServer mainServer;
  if (!loginServer.Start() || !mainServer.Start()) {
    fprintf(stderr, "the test servers could not start\n");
    return 1;
  }
  PelanTest::TPelanLoginService login(loginServer);
  login.SetAccount(kAccount, kPassword);
  login.SetProductText(ZOLT::kVonkProductText);
  login.SetTicket("127.0.0.1", mainServer.Port(), kCookie);
  loginServer.SetDefaultScript(PelanTest::TPelanLoginService::LoginScript());
  PelanTest::TPelanGenericService host(mainServer);
  host.SetCookie(kCookie);
  mainServer.SetDefaultScript(host.SignOnScript());
  const int result = SignOnAndOff(loginServer);
  QuibDispatchMessages(-1);
  loginServer.Stop();
  mainServer.Stop();
  return result;
}

}  // namespace

int main() {
  if (FAILED(DwemInitialize(nullptr))) {
    fprintf(stderr, "the component runtime did not start\n");
    return 1;
  }
  const int result = RunDemo();
  DwemUninitialize();
  return result;
}
