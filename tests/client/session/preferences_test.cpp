// The preference tree over an in-memory host store (with and without the secure
// store), its listeners and events, subtree resets, the preference map's matching and
// children, the online specifiers and the built-in defaults.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/session/qel_pref_hosts.h"
#include "client/session/qel_pref_map.h"
#include "client/session/qel_preferences.h"
#include "tests/support/qel_fixture.h"
#include "tests/support/qel_prefs_hook.h"

namespace {

using QELOS::TQelPreferences;
using QELOS::TQelSession;
using QelTest::TMemoryPrefsHook;
using QelTest::TQelFixture;

// The result owns its string and the caller clears it, as Write does.
VARIANT PreferencesText(const char16_t* text) {
  VARIANT value;
  value.vt = VT_BSTR;
  value.bstrVal = QuibAllocString(text);
  return value;
}

// Gives an empty list for anything but an array of VARIANTs, so callers that must tell an empty
// array from a failure check the HRESULT first.
std::vector<std::u16string> PreferencesStrings(const VARIANT& array) {
  std::vector<std::u16string> out;
  if (array.vt != (VT_ARRAY | VT_VARIANT)) return out;
  int32_t lower = 0, upper = -1;
  DwemSafeArrayGetLBound(array.parray, 1, &lower);
  DwemSafeArrayGetUBound(array.parray, 1, &upper);
  for (int32_t i = lower; i <= upper; ++i) {
    VARIANT element;
    DwemVarInit(&element);
    DwemSafeArrayGetElement(array.parray, &i, &element);
    out.push_back(QelTest::VariantText(element));
    DwemVarClear(&element);
  }
  return out;
}

// Holds one session that is not signed on, its preference tree and a sink recording its events.
// The members are public from TearDown on because RunSteps, a free function, drives the tests
// through them.
class QelPreferencesTest : public TQelFixture {
 protected:
  void SetUp() override {
    TQelFixture::SetUp();
    session = NewSession();
    ASSERT_NE(session, nullptr);
    IQelPreferences* face = nullptr;
    ASSERT_EQ(session->get_Prefs(&face), S_OK);
    // The tests need the concrete class for calls such as FirePreferenceChange and the listener
    // functions. The reference from get_Prefs is kept in this pointer and given back in TearDown.
    prefs = static_cast<TQelPreferences*>(face);
    cookie = QelTest::Connect(session, &sink);
  }

 public:
  // The order matters: the sink is disconnected while the session still exists, and the session
  // lets go of the store before its own release. The store itself is destroyed later, with the
  // fixture.
  void TearDown() override {
    QelTest::Disconnect(session, cookie);
    prefs->Release();
    session->put_PrefsHook(nullptr);
    session->Release();
    TQelFixture::TearDown();
  }
  // A store installed on the session for the rest of the test.
  TMemoryPrefsHook& UseHook(bool secure) {
    // The fixture owns the store and the session is given a plain pointer to it. Call this at most
    // once in a test, since a second call destroys the first store before the session is handed
    // the new one.
    hook = std::make_unique<TMemoryPrefsHook>(secure);
    EXPECT_EQ(session->put_PrefsHook(hook.get()), S_OK);
    return *hook;
  }
  // The value of key as text, or the failure.
  HRESULT Read(const char16_t* key, std::u16string& text) {
    VARIANT value;
    DwemVarInit(&value);
    HRESULT hr = prefs->GetValue(key, &value);
    text = QelTest::VariantText(value);
    DwemVarClear(&value);
    return hr;
  }
  HRESULT Write(const char16_t* key, const char16_t* text) {
    VARIANT value = PreferencesText(text);
    HRESULT hr = prefs->SetValue(key, value);
    DwemVarClear(&value);
    return hr;
  }
  // Counts from the start of the recording, so callers that want the events of one step take the
  // difference of two calls.
  int ChangeEvents() {
    int n = 0;
    for (const QelTest::SEvent& event : sink.events) n += event.id == QelEvent_OnPreferenceChange;
    return n;
  }

  TQelSession* session = nullptr;
  TQelPreferences* prefs = nullptr;
  QelTest::TRecordingSink sink;
  uint32_t cookie = 0;
  std::unique_ptr<TMemoryPrefsHook> hook;
};

enum EStep { kGet, kSet, kReset };
struct SPrefStep {
  EStep op;
  const char16_t* key;
  // May be null for a reset and for a read that is expected to fail, as neither looks at it.
  const char16_t* text;      // the value written, or the value read back
  HRESULT result;
  int events;                // change events the step fires
  // Checked for presence only, not for its value, and lowered before the look-up.
  const char16_t* storeKey;  // a key the plain store must hold afterwards (or null)
};

// One walk over a store with (secure) or without the secure store.
void RunSteps(QelPreferencesTest& test, TMemoryPrefsHook& hook, const std::vector<SPrefStep>& steps) {
  // The steps run on the same store and none is undone, so each expected result depends on the
  // steps before it.
  for (const SPrefStep& step : steps) {
    SCOPED_TRACE(std::string(step.key, step.key + std::char_traits<char16_t>::length(step.key)));
    const int before = test.ChangeEvents();
    std::u16string read;
    // Only a read fills the string; a write and a reset are judged by their result, their events
    // and the store.
    HRESULT hr = step.op == kGet   ? test.Read(step.key, read)
                 : step.op == kSet ? test.Write(step.key, step.text)
                                   : test.prefs->Reset(step.key);
    EXPECT_EQ(hr, step.result);
    // A failed read is not compared, which also keeps the null text of such steps out of the
    // comparison.
    if (step.op == kGet && SUCCEEDED(hr)) {
      EXPECT_EQ(read, step.text);
    }
    EXPECT_EQ(test.ChangeEvents() - before, step.events);
    if (step.storeKey) {
      // The store's map uses lower-case keys, so a step may name the key in its documented
      // spelling.
      EXPECT_EQ(hook.values.count(QelTest::LowerKey(step.storeKey)), 1u);
    }
  }
}

// The port goes through a full cycle: the default 443, a write of 5190 under another spelling of
// the key, a write of the same value that fires nothing, and a reset back to 443. A second reset
// still answers S_OK but fires no event, since nothing was held. Both kinds of store must give
// these results.
const std::vector<SPrefStep> kCommonSteps = {
    {kGet, u"qelos.connect.host.port", u"443", S_OK, 0, nullptr},
    // The value the defaults give is unchanged, though the store does not hold it.
    {kSet, u"qelos.connect.host.port", u"443", QEL_S_UNCHANGED, 0, nullptr},
    {kSet, u"QELOS.Connect.Host.Port", u"5190", S_OK, 1, u"qelos.connect.host.port"},
    {kGet, u"qelos.connect.host.PORT", u"5190", S_OK, 0, nullptr},
    {kSet, u"qelos.connect.host.port", u"5190", QEL_S_UNCHANGED, 0, nullptr},
    {kReset, u"qelos.connect.host.port", nullptr, S_OK, 1, nullptr},
    {kGet, u"qelos.connect.host.port", u"443", S_OK, 0, nullptr},
    {kReset, u"qelos.connect.host.port", nullptr, S_OK, 0, nullptr},  // nothing was held
    // Keys outside "qelos." have no handler but the store still answers them.
    {kGet, u"other.setting", nullptr, QEL_E_NOT_FOUND, 0, nullptr},
    {kSet, u"other.setting", u"v", S_OK, 1, u"other.setting"},
    {kGet, u"Other.Setting", u"v", S_OK, 0, nullptr},
    // No password is held: the login password has no default, the proxy one is "".
    {kGet, u"qelos.connect.host.password", nullptr, QEL_E_NOT_FOUND, 0, nullptr},
    {kGet, u"qelos.connect.proxy.password", u"", S_OK, 0, nullptr},
};

// Without a secure store, the login password is written under the passwordHash key and cannot be
// read back. The proxy password stays under its own key and reads as eight x's. Resetting the
// login password must therefore remove the hash, a key the caller did not name.
TEST_F(QelPreferencesTest, PlainStoreHashesTheLoginPasswordAndMasksReads) {
  TMemoryPrefsHook& hook = UseHook(false);
  RunSteps(*this, hook, kCommonSteps);
  RunSteps(*this, hook,
           {
               {kSet, u"qelos.connect.host.password", u"secret", S_OK, 1,
                u"qelos.connect.host.passwordHash"},
               // Only the hash is kept: nothing answers the password key itself.
               {kGet, u"qelos.connect.host.password", nullptr, QEL_E_NOT_FOUND, 0, nullptr},
               {kSet, u"qelos.connect.proxy.password", u"proxy", S_OK, 1,
                u"qelos.connect.proxy.password"},
               {kGet, u"qelos.connect.proxy.password", u"xxxxxxxx", S_OK, 0, nullptr},
               // The mask itself is a password like any other, never "unchanged".
               {kSet, u"qelos.connect.proxy.password", u"xxxxxxxx", S_OK, 1, nullptr},
               {kReset, u"qelos.connect.host.password", nullptr, S_OK, 1, nullptr},
           });
  EXPECT_EQ(hook.values.count(u"qelos.connect.host.password"), 0u);
  EXPECT_EQ(hook.values.count(u"qelos.connect.host.passwordhash"), 0u);  // reset the hash
  // The last write to the proxy password was the mask text, and it must have replaced "proxy" in
  // the store. Had it been compared with the masked read, it would have passed for unchanged and
  // been dropped.
  EXPECT_EQ(hook.values[u"qelos.connect.proxy.password"], u"xxxxxxxx");
  EXPECT_TRUE(hook.secureValues.empty());
}

// Writes "secret", "other" and "secret" again. The first and third stored forms must be equal and
// the second different, so the hash depends on the password and not on something that varies from
// one write to the next.
TEST_F(QelPreferencesTest, PasswordHashIsStableAndNotTheClearText) {
  TMemoryPrefsHook& hook = UseHook(false);
  ASSERT_EQ(Write(u"qelos.connect.host.password", u"secret"), S_OK);
  // Taken by value, because the later writes replace the map entry it comes from.
  const std::u16string first = hook.values[u"qelos.connect.host.passwordhash"];
  EXPECT_EQ(first.size(), 44u);
  EXPECT_EQ(first.find(u"secret"), std::u16string::npos);
  ASSERT_EQ(Write(u"qelos.connect.host.password", u"other"), S_OK);
  EXPECT_NE(hook.values[u"qelos.connect.host.passwordhash"], first);
  ASSERT_EQ(Write(u"qelos.connect.host.password", u"secret"), S_OK);
  EXPECT_EQ(hook.values[u"qelos.connect.host.passwordhash"], first);
}

TEST_F(QelPreferencesTest, SecureStoreKeepsPasswordsAndReadsAreMasked) {
  TMemoryPrefsHook& hook = UseHook(true);
  RunSteps(*this, hook, kCommonSteps);
  RunSteps(*this, hook,
           {
               {kSet, u"qelos.connect.host.password", u"secret", S_OK, 1, nullptr},
               {kGet, u"qelos.connect.host.password", u"xxxxxxxx", S_OK, 0, nullptr},
               {kSet, u"qelos.connect.host.password", u"xxxxxxxx", S_OK, 1, nullptr},
           });
  // With a secure store the password is held there under its own key, and no key is expected in
  // the plain store for that step.
  EXPECT_EQ(hook.secureValues[u"qelos.connect.host.password"], u"xxxxxxxx");
  VARIANT clear;
  DwemVarInit(&clear);
  // Reads the held password through the separate call that the secure store serves; GetValue gives
  // the mask for the same key.
  ASSERT_EQ(prefs->GetSecureValue(u"qelos.connect.host.password", &clear), S_OK);
  EXPECT_EQ(QelTest::VariantText(clear), u"xxxxxxxx");
  DwemVarClear(&clear);
  EXPECT_EQ(prefs->Reset(u"qelos.connect.host.password"), S_OK);
  // The reset has to reach the secure store, and no hash may have been left in the plain one along
  // the way.
  EXPECT_TRUE(hook.secureValues.empty());
  EXPECT_EQ(hook.values.count(u"qelos.connect.host.passwordhash"), 0u);
}

TEST_F(QelPreferencesTest, WithoutStoreReadsFallToDefaultsAndWritesFail) {
  std::u16string text;
  // Reading needs no store, since the built-in defaults answer, and they match the key in any
  // case. Writing and resetting have nowhere to act and fail.
  EXPECT_EQ(Read(u"QELOS.CONNECT.HOST.PORT", text), S_OK);
  EXPECT_EQ(text, u"443");
  EXPECT_EQ(Read(u"qelos.no.such.key", text), QEL_E_NOT_FOUND);
  EXPECT_EQ(Write(u"qelos.connect.host.port", u"1"), E_FAIL);
  EXPECT_EQ(prefs->Reset(u"qelos.connect.host.port"), E_FAIL);
  // A null argument is reported as E_POINTER even here, where there is no store to ask, so the
  // pointer check comes ahead of that failure. The calls below hold the other functions to the
  // same rule for the key and the result.
  EXPECT_EQ(prefs->GetSecureValue(u"qelos.connect.host.password", nullptr), E_POINTER);
  VARIANT value;
  DwemVarInit(&value);
  EXPECT_EQ(prefs->GetValue(nullptr, &value), E_POINTER);
  EXPECT_EQ(prefs->GetValue(u"qelos.connect.host.port", nullptr), E_POINTER);
  EXPECT_EQ(prefs->SetValue(nullptr, value), E_POINTER);
  EXPECT_EQ(prefs->Reset(nullptr), E_POINTER);
  EXPECT_EQ(prefs->GetChildSpecifiers(nullptr, &value), E_POINTER);
  EXPECT_EQ(prefs->GetDefaultValue(u"qelos.connect.host.port", nullptr), E_POINTER);
  // None of the failed writes and resets may announce a change.
  EXPECT_EQ(ChangeEvents(), 0);
}

TEST_F(QelPreferencesTest, StoreDefaultsOverrideBuiltInOnes) {
  TMemoryPrefsHook& hook = UseHook(false);
  // The store's own default wins over the built-in 443. The STUN port, for which the store gives
  // no default, still falls through to the built-in 3478.
  hook.defaults[u"qelos.connect.host.port"] = u"8443";
  std::u16string text;
  EXPECT_EQ(Read(u"qelos.connect.host.port", text), S_OK);
  EXPECT_EQ(text, u"8443");
  EXPECT_EQ(Read(u"qelos.connect.stun.port", text), S_OK);
  EXPECT_EQ(text, u"3478");
}

TEST_F(QelPreferencesTest, TreeWithoutSessionAnswersUnexpected) {
  // A second reference keeps the tree alive past its session; together with the one taken in SetUp
  // it is given back by the two releases below.
  prefs->AddRef();
  TQelPreferences* orphan = prefs;
  QelTest::Disconnect(session, cookie);
  // The sink's connection ended with the old session, so the cookie is cleared before TearDown
  // uses it on the new one.
  cookie = 0;
  session->Release();
  session = NewSession();  // for TearDown
  VARIANT value = PreferencesText(u"1");
  // With its session gone, the tree must answer E_UNEXPECTED and not fall back on the defaults,
  // which a live session without a store would do.
  EXPECT_EQ(orphan->GetValue(u"qelos.connect.host.port", &value), E_UNEXPECTED);
  EXPECT_EQ(orphan->SetValue(u"qelos.connect.host.port", value), E_UNEXPECTED);
  EXPECT_EQ(orphan->FirePreferenceChange(u"k", S_OK), E_UNEXPECTED);
  EXPECT_EQ(orphan->HandleStowbinChanges(nullptr), E_UNEXPECTED);
  DwemVarClear(&value);
  orphan->Release();
  orphan->Release();
  // Fetches the new session's tree, because TearDown releases whatever this member points to and
  // the old pointer has been given up.
  IQelPreferences* face = nullptr;
  ASSERT_EQ(session->get_Prefs(&face), S_OK);
  prefs = static_cast<TQelPreferences*>(face);
}

// Writes its name to a shared log at each change, with "?" added if the key is not the expected
// one and "!" if the result is not 0. A plain "first" thus confirms the caller, the key and the
// result at once.
class TOrderListener : public QELOS::IQelPreferencesListener {
 public:
  TOrderListener(std::vector<std::string>& log, std::string name) : m_log(log), m_name(name) {}
  HRESULT OnPreferenceChange(IQelSession*, const char16_t* key, int32_t result) override {
    m_log.push_back(m_name + (QelTest::LowerKey(key) == u"qelos.idle.enteraway" ? "" : "?") +
                    (result == 0 ? "" : "!"));
    return S_OK;
  }

 private:
  // A reference, so the log must outlive the listener; the test declares it first for that reason.
  std::vector<std::string>& m_log;
  std::string m_name;
};

TEST_F(QelPreferencesTest, ListenersHearLastRegisteredFirstThenTheHost) {
  UseHook(false);
  std::vector<std::string> log;
  // The listeners live on the stack, so both have to be removed from the tree before the test
  // returns.
  TOrderListener first(log, "first");
  TOrderListener second(log, "second");
  ASSERT_EQ(prefs->AddListener(&first), S_OK);
  ASSERT_EQ(prefs->AddListener(&second), S_OK);
  // The host's events go to the same log as the listeners' calls, which makes the order between
  // the two visible.
  sink.action = [&](DISPID id) { log.push_back(id == QelEvent_OnPreferenceChange ? "event" : "?"); };
  // The built-in default is "-1", so writing "0" is a real change and fires once.
  ASSERT_EQ(Write(u"qelos.idle.enterAway", u"0"), S_OK);
  EXPECT_EQ(log, (std::vector<std::string>{"second", "first", "event"}));
  ASSERT_EQ(sink.events.size(), 1u);
  ASSERT_EQ(sink.events[0].args.size(), 2u);
  // The event carries the key as the caller spelled it, not in lower case.
  EXPECT_EQ(QelTest::VariantText(sink.events[0].args[0]), u"qelos.idle.enterAway");
  EXPECT_EQ(sink.events[0].args[1].lVal, 0);
  EXPECT_EQ(prefs->RemoveListener(&second), S_OK);
  // Removing a listener that is no longer registered fails, as opposed to a null one, which is a
  // pointer error.
  EXPECT_EQ(prefs->RemoveListener(&second), E_FAIL);
  EXPECT_EQ(prefs->RemoveListener(nullptr), E_POINTER);
  EXPECT_EQ(prefs->AddListener(nullptr), E_POINTER);
  // A change accepted by a service is reported as 0; errors as they are.
  log.clear();
  // The accepted code reaches the listener as 0, so its entry has no "!", while E_FAIL is passed
  // on and gives "first!". The call itself succeeds in both cases, as the code is only what it
  // reports.
  EXPECT_EQ(prefs->FirePreferenceChange(u"qelos.idle.enterAway", QEL_S_CHANGE_ACCEPTED), S_OK);
  EXPECT_EQ(prefs->FirePreferenceChange(u"qelos.idle.enterAway", E_FAIL), S_OK);
  EXPECT_EQ(log, (std::vector<std::string>{"first", "event", "first!", "event"}));
  EXPECT_EQ(prefs->RemoveListener(&first), S_OK);
}

TEST_F(QelPreferencesTest, SubtreeResetWalksPastARefusal) {
  TMemoryPrefsHook& hook = UseHook(false);
  hook.values[u"qelos.connect.autodetect"] = u"-1";
  hook.values[u"qelos.connect.allowmultipleinstances"] = u"0";
  hook.refuseReset.insert(u"qelos.connect.autodetect");
  // The dot at the end asks for the whole subtree. One key refuses to be reset, and the call must
  // still go on to the others and report success, because one of them did change.
  EXPECT_EQ(prefs->Reset(u"qelos.connect."), S_OK);
  EXPECT_EQ(hook.values.count(u"qelos.connect.allowmultipleinstances"), 0u);
  EXPECT_EQ(hook.values.count(u"qelos.connect.autodetect"), 1u);  // refused, kept
  // One event, for the key that was removed; the refused key and those not held stay silent.
  EXPECT_EQ(ChangeEvents(), 1);
  ASSERT_GE(hook.resets.size(), 3u);
  // The store is first asked about the subtree's own name without the dot, and then about the keys
  // below it.
  EXPECT_EQ(hook.resets[0], u"qelos.connect");
  EXPECT_NE(std::find(hook.resets.begin(), hook.resets.end(), u"qelos.connect.wireless"),
            hook.resets.end());  // the walk reached the last row
  // Nothing left to reset; a refused single key answers "unchanged".
  EXPECT_EQ(prefs->Reset(u"qelos.connect."), QEL_S_UNCHANGED);
  EXPECT_EQ(prefs->Reset(u"qelos.connect.autoDetect"), QEL_S_UNCHANGED);
  EXPECT_EQ(ChangeEvents(), 1);
  // A subtree holding stored-list keys cannot be reset without the stored list.
  EXPECT_EQ(prefs->Reset(u"qelos.privacy."), QEL_E_NOT_ONLINE);
}

TEST_F(QelPreferencesTest, ChildrenOfTheRootAndOfTheBuddyList) {
  VARIANT children;
  DwemVarInit(&children);
  ASSERT_EQ(prefs->GetChildSpecifiers(u"qelos", &children), S_OK);
  // Each child is a full key one level down, listed once however many keys lie beneath it. The
  // comparison is unsorted, so the order is checked as well.
  EXPECT_EQ(PreferencesStrings(children),
            (std::vector<std::u16string>{
                u"qelos.alerts", u"qelos.av", u"qelos.away", u"qelos.buddies", u"qelos.buddyIcons",
                u"qelos.buddyList", u"qelos.connect", u"qelos.customData", u"qelos.fileSharing",
                u"qelos.fileXfer", u"qelos.folders", u"qelos.general", u"qelos.idle", u"qelos.im",
                u"qelos.location", u"qelos.mail", u"qelos.personalities",
                u"qelos.personalityDefault", u"qelos.prefs", u"qelos.privacy"}));
  DwemVarClear(&children);
  // The parent is given in another case, yet the children come back in the map's own spelling.
  ASSERT_EQ(prefs->GetChildSpecifiers(u"QELOS.buddyList", &children), S_OK);
  std::vector<std::u16string> names = PreferencesStrings(children);
  DwemVarClear(&children);
  EXPECT_EQ(names.size(), 15u);
  EXPECT_EQ(names.front(), u"qelos.buddyList.flat");
  EXPECT_EQ(std::count(names.begin(), names.end(), u"qelos.buddyList.permissions"), 1);
  ASSERT_EQ(prefs->GetChildSpecifiers(u"qelos.connect.host.port", &children), S_OK);
  // A key with nothing below it is no error: the call succeeds with an empty list.
  EXPECT_TRUE(PreferencesStrings(children).empty());
  DwemVarClear(&children);
}

TEST_F(QelPreferencesTest, OnlineSpecifiersAreTheServerBackedKeys) {
  std::u16string ignored;
  VARIANT value;
  DwemVarInit(&value);
  ASSERT_EQ(prefs->GetValue(u"qelos.prefs.onlineSpecifiers", &value), S_OK);
  std::vector<std::u16string> keys = PreferencesStrings(value);
  DwemVarClear(&value);
  // Adding or removing a server-backed preference in the map changes this number, and the request
  // test further down expects the same 58.
  ASSERT_EQ(keys.size(), 58u);
  EXPECT_EQ(keys.front(), u"qelos.away.askBeforeSendIm");
  EXPECT_EQ(keys.back(), u"qelos.privacy.webPresenceMode");
  // Demands exactly one occurrence, so a key listed twice fails as well as a missing one.
  auto holds = [&](const char16_t* key) { return std::count(keys.begin(), keys.end(), key) == 1; };
  EXPECT_TRUE(holds(u"qelos.general.profile"));
  EXPECT_TRUE(holds(u"qelos.mail.address"));
  EXPECT_TRUE(holds(u"qelos.privacy.deniedUsers"));
  EXPECT_FALSE(holds(u"qelos.away.messages"));           // Away: the host keeps it
  EXPECT_FALSE(holds(u"qelos.prefs.onlineSpecifiers"));  // computed
  EXPECT_FALSE(holds(u"qelos.connect.host.port"));       // no handler
  EXPECT_FALSE(holds(u"qelos.customData.*"));
}

TEST_F(QelPreferencesTest, RequestNeedsAReadyHandlerAndAnswersByEvent) {
  int32_t id = 0;
  // The port has a default that GetValue would return, but a request needs a handler and this key
  // has none.
  EXPECT_EQ(prefs->RequestValue(u"qelos.connect.host.port", &id), QEL_E_NOT_FOUND);
  EXPECT_EQ(prefs->RequestValue(u"qelos.prefs.onlineSpecifiers", nullptr), E_POINTER);
  ASSERT_EQ(prefs->RequestValue(u"qelos.prefs.onlineSpecifiers", &id), S_OK);
  EXPECT_GT(id, 0);
  EXPECT_TRUE(sink.events.empty());  // posted, seen one dispatch later
  // The answer is posted, so it reaches the sink only once messages are dispatched.
  QuibDispatchMessages(-1);
  ASSERT_EQ(sink.events.size(), 1u);
  const QelTest::SEvent& event = sink.events[0];
  EXPECT_EQ(event.id, QelEvent_OnPreferenceRequestResult);
  // The arguments are the key, the id handed out by RequestValue, the value and the result. The id
  // is what ties an answer to its request.
  ASSERT_EQ(event.args.size(), 4u);
  EXPECT_EQ(QelTest::VariantText(event.args[0]), u"qelos.prefs.onlineSpecifiers");
  EXPECT_EQ(event.args[1].lVal, id);
  EXPECT_EQ(PreferencesStrings(event.args[2]).size(), 58u);
  EXPECT_EQ(event.args[3].lVal, 0);
}

// Matching and look-up over the map.

struct SMatchCase {
  const char16_t* key;
  const char16_t* specifier;
  bool matches;
  // What the stars captured, from left to right and in lower case; not looked at when the row does
  // not match.
  std::vector<std::u16string> tokens;
};

TEST(QelPrefMap, MatchingCapturesTokens) {
  // The rows fix the rules of matching. Case is ignored, and the whole key must match, so
  // flags.withSound does not fit a pattern ending in flags. A star at the end takes the rest, dots
  // included ("work.late"), or nothing at all, but the dot before it must be there. A question
  // mark needs one character. The text %2E is captured as it stands and not turned into a dot.
  const SMatchCase cases[] = {
      {u"qelos.buddies.Ann%2ESmith.note", u"qelos.buddies.*.note", true, {u"ann%2esmith"}},
      {u"qelos.away.messages.Work.Late", u"qelos.away.messages.*", true, {u"work.late"}},
      {u"qelos.customData.", u"qelos.customData.*", true, {u""}},
      {u"QELOS.BUDDIES.BOB.NOTE", u"qelos.buddies.*.note", true, {u"bob"}},
      {u"qelos.personalities.a.b.data", u"qelos.personalities.*.*.data", true, {u"a", u"b"}},
      {u"qelos.away.messages", u"qelos.away.messages.*", false, {}},
      {u"qelos.buddies.bob.alerts.flags.withSound", u"qelos.buddies.*.alerts.flags", false, {}},
      {u"qelos.ab", u"qelos.a?", true, {}},
      {u"qelos.a", u"qelos.a?", false, {}},
      {u"qelos.note", u"qelos.notes", false, {}},
  };
  for (const SMatchCase& c : cases) {
    QELOS::TQelPrefTokens tokens;
    HRESULT hr = QELOS::QelPrefCompareSpecifiersAndExtractTokens(c.key, c.specifier, tokens);
    // A mismatch may be any result other than S_OK; its exact code is left open.
    EXPECT_EQ(hr == S_OK, c.matches) << c.matches;
    if (!c.matches) continue;
    std::vector<std::u16string> got;
    for (int i = 0; i < tokens.GetCount(); ++i) got.emplace_back(tokens[i].GetString());
    EXPECT_EQ(got, c.tokens);
  }
}

// The index of the first row matching key, or -1.
int FirstRow(const char16_t* key) {
  // Goes through the rows in index order and stops at the first match, so the result shows which
  // row wins when several patterns fit a key.
  int32_t count = 0;
  QELOS::QelGetPrefMapCount(count);
  QELOS::TQelPrefTokens tokens;
  for (int32_t i = 0; i < count; ++i) {
    QELOS::QelPrefHandlerCreateFunc factory = nullptr;
    int32_t p1 = 0, p2 = 0;
    BSTR specifier = nullptr;
    QELOS::QelGetPrefMapInfo(i, factory, p1, p2, &specifier);
    HRESULT hr = QELOS::QelPrefCompareSpecifiersAndExtractTokens(key, specifier, tokens);
    // The specifier is a new string for each row and has to be freed before the return below, or
    // the matching row's string would leak.
    QuibFreeString(specifier);
    if (hr == S_OK) return i;
  }
  return -1;
}

TEST(QelPrefMap, RowsAndFirstMatch) {
  int32_t count = 0;
  EXPECT_EQ(QELOS::QelGetPrefMapCount(count), S_OK);
  EXPECT_EQ(count, 148);
  QELOS::QelPrefHandlerCreateFunc factory = nullptr;
  int32_t p1 = -1, p2 = -1;
  BSTR specifier = nullptr;
  // Valid indexes run from 0 to 147, so the count itself is the first one out of range.
  EXPECT_EQ(QELOS::QelGetPrefMapInfo(148, factory, p1, p2, &specifier), E_INVALIDARG);
  EXPECT_EQ(QELOS::QelGetPrefMapInfo(-1, factory, p1, p2, nullptr), E_INVALIDARG);
  ASSERT_EQ(QELOS::QelGetPrefMapInfo(22, factory, p1, p2, &specifier), S_OK);
  EXPECT_EQ(std::u16string(specifier), u"qelos.buddies.*.note");
  EXPECT_EQ(p1, 12);
  EXPECT_EQ(QELOS::QelGetPrefMapKind(22), QELOS::kPrefKindUser);
  QuibFreeString(specifier);
  // The specifier is optional: with a null pointer the call still succeeds and fills in the rest.
  ASSERT_EQ(QELOS::QelGetPrefMapInfo(126, factory, p1, p2, nullptr), S_OK);
  EXPECT_NE(factory, nullptr);  // the online specifiers have their handler
  EXPECT_EQ(FirstRow(u"qelos.buddies.ann%2Esmith.note"), 22);
  EXPECT_EQ(FirstRow(u"qelos.away.messages.work.late"), 12);
  EXPECT_EQ(FirstRow(u"qelos.customData."), 73);
  // The key of a single flag and the key of the whole word have rows of their own, 16 and 18.
  // Other code may rely on these positions through the index, so moving a row means updating the
  // numbers here.
  EXPECT_EQ(FirstRow(u"qelos.buddies.bob.alerts.flags.withSound"), 16);
  EXPECT_EQ(FirstRow(u"qelos.buddies.bob.alerts.flags"), 18);
  // The longer key ending in data has row 119, just ahead of row 120 for the two names alone. As
  // the first match wins, changing the order of rows can change which handler a key gets.
  EXPECT_EQ(FirstRow(u"qelos.personalities.a.b.data"), 119);
  EXPECT_EQ(FirstRow(u"qelos.personalities.a.b"), 120);
  EXPECT_EQ(FirstRow(u"qelos.privacy.webPresenceMode"), 147);
  EXPECT_EQ(FirstRow(u"qelos.unknown"), -1);
  QELOS::TQelPrefHandler* handler = nullptr;
  // A key without a handler gives E_NOINTERFACE, even with no session; a missing place for the
  // result is a pointer error.
  EXPECT_EQ(QELOS::QelGetPrefAccessorHandler(nullptr, u"qelos.connect.host.port", &handler),
            E_NOINTERFACE);
  EXPECT_EQ(QELOS::QelGetPrefAccessorHandler(nullptr, u"qelos.prefs.onlineSpecifiers", nullptr),
            E_POINTER);
}

// Defaults.

struct SDefault {
  const char16_t* key;
  // The default in text form, whatever type the value itself has.
  const char16_t* text;
};

TEST(QelPrefDefaults, EveryBuiltInDefault) {
  const SDefault table[] = {
      {u"qelos.alerts.callAlertCapable", u"0"},
      {u"qelos.av.audio.permissions.buddies", u"0"},
      {u"qelos.av.audio.permissions.nonBuddies", u"0"},
      {u"qelos.av.video.permissions.buddies", u"0"},
      {u"qelos.av.video.permissions.nonBuddies", u"0"},
      {u"qelos.av.video.localVideoMode", u"1"},
      {u"qelos.av.enumDevices", u"-1"},
      {u"qelos.away.autoReject", u"-1"},
      {u"qelos.away.autoRespond", u"-1"},
      {u"qelos.away.forwardIms", u"0"},
      {u"qelos.buddyList.hideOfflineGroup", u"-1"},
      {u"qelos.connect.allowMultipleInstances", u"-1"},
      {u"qelos.connect.kuv.address", QELOS::kQelRelayHost},
      {u"qelos.connect.kuv.port", u"5190"},
      {u"qelos.connect.autoDetect", u"0"},
      {u"qelos.connect.autoReconnect", u"-1"},
      {u"qelos.connect.autoReconnectTimeout", u"2147483647"},
      {u"qelos.connect.zeqHost.address", QELOS::kQelEnterpriseHost},
      {u"qelos.connect.zeqHost.port", u"443"},
      {u"qelos.connect.zeqHost.url", QELOS::kQelEnterpriseUrl},
      {u"qelos.connect.disableLocalRateLimits", u"-1"},
      {u"qelos.connect.discloseNatInfo", u"-1"},
      {u"qelos.connect.emailAccountType", u"0"},
      {u"qelos.connect.enterprise", u"0"},
      {u"qelos.connect.enterpriseOnFailure", u"0"},
      {u"qelos.connect.host.address", QELOS::kQelLoginHost},
      {u"qelos.connect.host.port", u"443"},
      {u"qelos.connect.localAuthentication", u"0"},
      {u"qelos.connect.openAuthentication", u"0"},
      {u"qelos.connect.proxy.enabled", u"0"},
      {u"qelos.connect.proxy.protocol", u"0"},
      {u"qelos.connect.proxy.userName", u""},
      {u"qelos.connect.proxy.password", u""},
      {u"qelos.connect.quickDetect", u"0"},
      {u"qelos.connect.rendezvousMode", u"0"},
      {u"qelos.connect.requireBuddyList", u"0"},
      {u"qelos.connect.secure", u"0"},
      {u"qelos.connect.vupAuthentication", u"0"},
      {u"qelos.connect.stun.address", QELOS::kQelStunHost},
      {u"qelos.connect.stun.port", u"3478"},
      {u"qelos.connect.cavoxRedirect.address", QELOS::kQelRedirectHost},
      {u"qelos.connect.cavoxRedirect.port", u"80"},
      {u"qelos.connect.tunnel.address", QELOS::kQelTunnelHost},
      {u"qelos.connect.tunnel.port", u"80"},
      {u"qelos.connect.useStowbin", u"0"},
      {u"qelos.connect.userAgent", u"Mozilla/4.08 [en] (WinNT; U ;Duv)"},
      {u"qelos.connect.wireless", u"0"},
      {u"qelos.fileSharing.permissions.acceptFromGroup", u"0"},
      {u"qelos.fileSharing.permissions.acceptFromUser", u"0"},
      {u"qelos.fileSharing.permissions.buddies", u"0"},
      {u"qelos.fileSharing.permissions.nonBuddies", u"0"},
      {u"qelos.fileXfer.permissions.buddies", u"0"},
      {u"qelos.fileXfer.permissions.nonBuddies", u"0"},
      {u"qelos.general.localProfileStorage", u"0"},
      {u"qelos.idle.autoExitAway", u"-1"},
      {u"qelos.idle.enterAway", u"-1"},
      {u"qelos.idle.hideAwayStatus", u"0"},
      {u"qelos.im.chat.permissions.buddies", u"0"},
      {u"qelos.im.chat.permissions.nonBuddies", u"0"},
      {u"qelos.im.direct.permissions.buddies", u"0"},
      {u"qelos.im.direct.permissions.nonBuddies", u"0"},
      {u"qelos.im.direct.receiveRtim", u"0"},
      {u"qelos.im.rollover.permissions.buddies", u"2"},
      {u"qelos.im.rollover.permissions.nonBuddies", u"2"},
      {u"qelos.im.standard.permissions.buddies", u"2"},
      {u"qelos.im.standard.permissions.nonBuddies", u"0"},
      {u"qelos.im.standard.storedImAware", u"0"},
      {u"qelos.privacy.disclosePluginsToBuddyFeed", u"-1"},
      {u"qelos.privacy.ignoredUsersPersist", u"0"},
      {u"qelos.privacy.discloseTypingStatus", u"-1"},
      {u"qelos.shareBuddies.permissions.buddies", u"0"},
      {u"qelos.shareBuddies.permissions.nonBuddies", u"0"},
  };
  // Catches a row lost from or added to this table by mistake; change the number together with the
  // table.
  ASSERT_EQ(sizeof(table) / sizeof(table[0]), 72u);
  for (const SDefault& row : table) {
    // Each default is asked for twice, as spelled and in capitals, because the look-up must ignore
    // case. Subtracting 32 turns a to z into A to Z; dots and digits are left alone.
    std::u16string upper(row.key);
    for (char16_t& ch : upper)
      if (ch >= u'a' && ch <= u'z') ch = static_cast<char16_t>(ch - 32);
    for (const char16_t* key : {row.key, upper.c_str()}) {
      VARIANT value;
      DwemVarInit(&value);
      // The built-in defaults do not depend on a session, so a null one is enough.
      EXPECT_EQ(QELOS::QelGetDefaultPref(nullptr, key, &value), S_OK);
      EXPECT_EQ(QelTest::VariantText(value), row.text);
      DwemVarClear(&value);
    }
  }
  VARIANT value;
  DwemVarInit(&value);
  // The login password has no default at all, unlike the proxy password in the table, whose
  // default is an empty text that is found.
  EXPECT_EQ(QELOS::QelGetDefaultPref(nullptr, u"qelos.connect.host.password", &value),
            QEL_E_NOT_FOUND);
  EXPECT_EQ(QELOS::QelGetDefaultPref(
                nullptr, u"qelos.plugin.{00000000-0000-0000-0000-000000000000}.x", &value),
            QEL_E_NOT_FOUND);
  EXPECT_EQ(QELOS::QelGetDefaultPref(nullptr, nullptr, &value), E_POINTER);
}

// Sets HOME for one test and puts the old value back.
class TScopedHome {
 public:
  explicit TScopedHome(const char* home) {
    const char* old = getenv("HOME");
    m_had = old != nullptr;
    // Copied into a string because the pointer from getenv may no longer be valid after the setenv
    // or unsetenv below.
    if (old) m_old = old;
    if (home) setenv("HOME", home, 1);
    else unsetenv("HOME");
  }
  // An unset variable is put back as unset, not as an empty one, which is why m_had is kept beside
  // the text. The change affects the whole process, so no other thread should read the environment
  // meanwhile.
  ~TScopedHome() {
    if (m_had) setenv("HOME", m_old.c_str(), 1);
    else unsetenv("HOME");
  }

 private:
  bool m_had = false;
  std::string m_old;
};

TEST(QelPrefDefaults, FoldersUnderTheHomeFolder) {
  // The folder need not exist; the test compares path texts and does not open anything under it.
  const std::string home = (std::filesystem::temp_directory_path() / "qel_pref_home").string();
  TScopedHome scoped(home.c_str());
  const struct {
    const char16_t* key;
    const char* path;
  } table[] = {
      {u"qelos.folders.cache", "/.qelcore/caches"},
      {u"qelos.folders.cache.buddyIcons", "/.qelcore/caches"},
      {u"qelos.folders.cache.pixo", "/.qelcore/caches/pixo"},
      {u"QELOS.FOLDERS.CACHE.LOCATE", "/.qelcore/caches/locate"},
      {u"qelos.folders.nss", "/.qelcore/nss"},
      {u"qelos.folders.downloads", "/Desktop/"},
  };
  for (const auto& row : table) {
    VARIANT value;
    DwemVarInit(&value);
    ASSERT_EQ(QELOS::QelGetDefaultPref(nullptr, row.key, &value), S_OK);
    const std::string expected = home + row.path;
    // Widens the path byte by byte, which is right as long as the temporary folder's path is plain
    // ASCII.
    EXPECT_EQ(QelTest::VariantText(value), std::u16string(expected.begin(), expected.end()));
    DwemVarClear(&value);
  }
  VARIANT value;
  DwemVarInit(&value);
  // An unknown key under qelos.folders fails with E_FAIL, where unknown keys elsewhere give
  // QEL_E_NOT_FOUND.
  EXPECT_EQ(QELOS::QelGetDefaultPref(nullptr, u"qelos.folders.other", &value), E_FAIL);
  // Saves the test's HOME and unsets it. The two objects are destroyed in reverse order, so this
  // one brings back the test's folder first and the outer one then restores the original value.
  TScopedHome none(nullptr);
  EXPECT_TRUE(FAILED(QELOS::QelGetDefaultPref(nullptr, u"qelos.folders.cache", &value)));
}

}  // namespace
