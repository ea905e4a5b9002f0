// A session listener for the session tests: records every event in order as text
// ("state 100", "connecting", "conn-online", ...), the states heard with their errors,
// and the last token-key prompt. Plain counting; not a core object.
#ifndef TESTS_CORE_SESSION_SESSION_RECORDER_H
#define TESTS_CORE_SESSION_SESSION_RECORDER_H

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "interfaces/session_connection.h"
#include "interfaces/session_listener.h"

namespace SessionTest {

// Keeps a transcript of what a session tells its listener, so that a test can check order, states
// and error codes afterwards. The callbacks append a text to events, mostly through Note; a state
// change also adds a record to states, and some callbacks store their arguments in public fields.
// State changes and token-key requests then run an optional hook, which lets a test call the
// session from inside the notification.
struct SHeardState {
  ConnectionState state;
  int32_t category;  // 0 without an error
  int32_t code;
};

class TSessionRecorder : public ISessionListenerImpl {
 public:
  virtual ~TSessionRecorder() = default;
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_ISessionListener)) {
      return E_NOINTERFACE;
    }
    AddRef();
    *out = static_cast<ISessionListener*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override { return --m_refs; }  // lives on the test's stack

  HRESULT OnStateChange(ISession*, ConnectionState state, IError* error) override {
    ErrorCategory category = ErrorCategory_None;
    int32_t code = 0;
    if (error) {
      error->GetCategory(&category);
      error->GetCode(&code);
    }
    states.push_back({state, category, code});
    events.push_back("state " + std::to_string(state));
    // The hook runs after both records are stored, so it already finds the new state in states and
    // events.
    if (onState) onState(state);
    return S_OK;
  }
  HRESULT OnSessionConnecting(ISession*) override { return Note("connecting"); }
  HRESULT OnSessionOnline(ISession*) override { return Note("online"); }
  HRESULT OnSessionOffline(ISession*, IError* error) override {
    // Reset first, so that going offline without an error reads 0. The initial -1 thus still means
    // that no offline event was heard.
    offlineCode = 0;
    if (error) error->GetCode(&offlineCode);
    return Note("offline");
  }
  HRESULT OnConnectionStartup(ISession*, IConnection*) override { return Note("conn-startup"); }
  HRESULT OnConnectionOnline(ISession*, IConnection*) override { return Note("conn-online"); }
  HRESULT OnConnectionShutdown(ISession*, IConnection*) override { return Note("conn-shutdown"); }
  HRESULT OnConnectionOffline(ISession*, IConnection*) override { return Note("conn-offline"); }
  HRESULT OnUserInfoChange(ISession*, IUser*, IUser*, const UserChangeMask* mask) override {
    lastMask = *mask;
    return Note("user-info");
  }
  HRESULT OnInstanceInfoChange(ISession*, IUser*, IUser*, const UserChangeMask*) override {
    return Note("instance-info");
  }
  HRESULT OnWarningPercentChange(ISession*, int32_t oldPercent, int32_t newPercent,
                                 IUser*) override {
    warning = {oldPercent, newPercent};
    return Note("warning");
  }
  HRESULT OnTokenKeyRequired(ISession*, const char16_t* prompt, uint32_t) override {
    // Keeps whether the prompt was null, not its text, so a test can tell null from an empty
    // string.
    promptWasNull = prompt == nullptr;
    Note("token-key");
    if (onTokenKey) onTokenKey();
    return S_OK;
  }

  std::vector<ConnectionState> States() const {
    std::vector<ConnectionState> out;
    for (const auto& s : states) out.push_back(s.state);
    return out;
  }
  bool Heard(ConnectionState state) const {
    return std::any_of(states.begin(), states.end(),
                       [&](const SHeardState& s) { return s.state == state; });
  }
  // False when no state has been heard yet, so it can be asked right after a test clears states.
  bool Last(ConnectionState state) const { return !states.empty() && states.back().state == state; }
  // Compares whole texts: asking for "online" does not count "conn-online".
  size_t Count(const std::string& event) const {
    return static_cast<size_t>(std::count(events.begin(), events.end(), event));
  }
  // The events from the n-th one on.
  std::vector<std::string> From(size_t n) const {
    // The start is clamped to the size, so an n past the end gives an empty vector: with 3 events,
    // From(5) starts at 3.
    return std::vector<std::string>(events.begin() + static_cast<long>(std::min(n, events.size())),
                                    events.end());
  }

  std::vector<SHeardState> states;
  std::vector<std::string> events;
  int32_t offlineCode = -1;
  bool promptWasNull = false;
  UserChangeMask lastMask = {};
  // Percentages of -1 mean that no warning change was heard.
  std::pair<int32_t, int32_t> warning = {-1, -1};
  std::function<void(ConnectionState)> onState;
  std::function<void()> onTokenKey;

 private:
  HRESULT Note(const char* what) {
    events.push_back(what);
    return S_OK;
  }
  uint32_t m_refs = 0;
};

}  // namespace SessionTest

#endif  // TESTS_CORE_SESSION_SESSION_RECORDER_H
