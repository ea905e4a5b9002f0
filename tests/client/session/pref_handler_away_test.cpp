// The stored away messages through the preference tree over an in-memory host store: the
// store receives IMs' serialised texts (one message or an array of them), reads give IM
// objects back, a bad value is refused with nothing stored, and a stored message named
// by number becomes the session's away message.
#include <map>
#include <string>
#include <vector>

#include "client/session/qel_preferences.h"
#include "tests/support/qel_fixture.h"
#include "tests/support/qel_prefs_hook.h"

namespace {

using QELOS::TQelSession;
using QelTest::LowerKey;

// The memory store, keeping arrays of texts (with their lower bounds) beside the single
// values.
class TArrayPrefsHook : public QelTest::TMemoryPrefsHook {
 public:
  TArrayPrefsHook() : TMemoryPrefsHook(false) {}
  // Arrays are looked up first and anything else goes to the base store. A fresh array is built
  // for the caller on every read, with the lower bound that was written.
  HRESULT GetValue(const char16_t* key, VARIANT* out) override {
    auto found = arrays.find(LowerKey(key));
    if (found == arrays.end()) return TMemoryPrefsHook::GetValue(key, out);
    const int32_t lower = lowers[LowerKey(key)];
    SAFEARRAYBOUND bound = {static_cast<uint32_t>(found->second.size()), lower};
    out->vt = VT_ARRAY | VT_VARIANT;
    out->parray = DwemSafeArrayCreate(VT_VARIANT, 1, &bound);
    for (size_t i = 0; i < found->second.size(); ++i) {
      // Array indexes start at the stored lower bound: with a bound of 1, the texts at positions 0
      // and 1 go to indexes 1 and 2.
      int32_t index = lower + static_cast<int32_t>(i);
      VARIANT text;
      text.vt = VT_BSTR;
      text.bstrVal = QuibAllocString(found->second[i].c_str());
      DwemSafeArrayPutElement(out->parray, &index, &text);
      // The local string is released right after the put, which relies on the array holding its
      // own copy.
      DwemVarClear(&text);
    }
    return S_OK;
  }
  // Single values go to the base store. An array has to be one of VARIANTs; any other element type
  // is turned away before the maps are touched.
  HRESULT SetValue(const char16_t* key, VARIANT value) override {
    if (!(value.vt & VT_ARRAY)) return TMemoryPrefsHook::SetValue(key, value);
    if (value.vt != (VT_ARRAY | VT_VARIANT)) return E_INVALIDARG;
    // Indexing creates the entry even when the array has no elements, so an empty list still
    // counts as held. Clearing it makes a second write replace the first instead of adding to it.
    std::vector<std::u16string>& texts = arrays[LowerKey(key)];
    texts.clear();
    // These starting bounds describe an empty array, for which the loop below does not run.
    int32_t lower = 0, upper = -1;
    DwemSafeArrayGetLBound(value.parray, 1, &lower);
    DwemSafeArrayGetUBound(value.parray, 1, &upper);
    lowers[LowerKey(key)] = lower;
    for (int32_t i = lower; i <= upper; ++i) {
      VARIANT element;
      DwemVarInit(&element);
      DwemSafeArrayGetElement(value.parray, &i, &element);
      // An element that is not text is recorded under a marker instead of being dropped, so the
      // number of entries still matches the array written.
      texts.push_back(element.vt == VT_BSTR ? QelTest::VariantText(element) : u"<not text>");
      DwemVarClear(&element);
    }
    return S_OK;
  }
  // Looks in both places a value can land, which lets a test show that a refused write left
  // neither a single text nor a list.
  bool Holds(const char16_t* key) const {
    return values.count(LowerKey(key)) || arrays.count(LowerKey(key));
  }

  // Both maps are keyed by the lower-cased key and filled together in SetValue; GetValue reads the
  // bound for a list it has found.
  std::map<std::u16string, std::vector<std::u16string>> arrays;
  std::map<std::u16string, int32_t> lowers;
};

// The caller owns the string and releases it with DwemVarClear, or hands the value to Array(),
// which does so.
VARIANT PrefHandlerAwayText(const char16_t* text) {
  VARIANT value;
  DwemVarInit(&value);
  value.vt = VT_BSTR;
  value.bstrVal = QuibAllocString(text);
  return value;
}

// The text of an IM handed out as VT_DISPATCH, "<not an IM>" for anything else.
std::u16string ImText(const VARIANT& value) {
  if (value.vt != VT_DISPATCH || !value.pdispVal) return u"<not an IM>";
  IQelIm* im = nullptr;
  if (value.pdispVal->QueryInterface(IID_IQelIm, reinterpret_cast<void**>(&im)) != S_OK)
    return u"<not an IM>";
  // The text handed out belongs to this function, so it is copied and then freed. A null string is
  // treated as empty.
  BSTR text = nullptr;
  im->get_Text(&text);
  im->Release();
  std::u16string out = text ? text : u"";
  QuibFreeString(text);
  return out;
}

// The texts of a value: one IM, or an array of IMs (with its lower bound first).
std::vector<std::u16string> ImTexts(const VARIANT& value) {
  // A value that is not an array of VARIANTs is read as one IM, so a wrong type shows up as "<not
  // an IM>" in the comparison.
  if (value.vt != (VT_ARRAY | VT_VARIANT)) return {ImText(value)};
  int32_t lower = 0, upper = -1;
  DwemSafeArrayGetLBound(value.parray, 1, &lower);
  DwemSafeArrayGetUBound(value.parray, 1, &upper);
  // The bound is written as one digit, so this works for lower bounds 0 to 9: a bound of 1 gives
  // "from 1". The entry also keeps the result from being empty for an empty list.
  std::vector<std::u16string> out = {u"from " + std::u16string(1, static_cast<char16_t>(u'0' + lower))};
  for (int32_t i = lower; i <= upper; ++i) {
    VARIANT element;
    DwemVarInit(&element);
    DwemSafeArrayGetElement(value.parray, &i, &element);
    out.push_back(ImText(element));
    DwemVarClear(&element);
  }
  return out;
}

// One session with the array store as its preferences hook and a recording sink connected. The
// helpers below are public because the value makers reach them through a reference to the fixture.
class AwayPrefTest : public QelTest::TQelFixture {
 protected:
  void SetUp() override {
    TQelFixture::SetUp();
    session = NewSession();
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(session->put_PrefsHook(&hook), S_OK);
    // IMs are made by the core's managers, which exist once the identity is set.
    ASSERT_EQ(session->put_Identity(u"Away User"), S_OK);
    cookie = QelTest::Connect(session, &sink);
  }
  // The session was given the addresses of the sink and the hook, which are members of this
  // fixture. Both are taken off before the session's reference is released.
  void TearDown() override {
    QelTest::Disconnect(session, cookie);
    session->put_PrefsHook(nullptr);
    session->Release();
    TQelFixture::TearDown();
  }

 public:
  // An IM made by the session, as VT_DISPATCH.
  VARIANT Im(const char16_t* text) {
    VARIANT value;
    DwemVarInit(&value);
    IQelIm* im = nullptr;
    EXPECT_EQ(session->CreateIm(text, nullptr, &im), S_OK);
    value.vt = VT_DISPATCH;
    // The reference from CreateIm moves into the value without another AddRef, so clearing the
    // value is what releases the IM.
    value.pdispVal = im;
    return value;
  }
  // An array of the values given (taken over), from lower bound `lower`.
  static VARIANT Array(std::vector<VARIANT> elements, int32_t lower = 0) {
    // The vector holds plain copies of the callers' VARIANTs. Since they are cleared here after
    // being put in the array, a caller must not clear its originals as well. An empty vector gives
    // an array with no elements.
    SAFEARRAYBOUND bound = {static_cast<uint32_t>(elements.size()), lower};
    VARIANT value;
    DwemVarInit(&value);
    value.vt = VT_ARRAY | VT_VARIANT;
    value.parray = DwemSafeArrayCreate(VT_VARIANT, 1, &bound);
    for (size_t i = 0; i < elements.size(); ++i) {
      int32_t index = lower + static_cast<int32_t>(i);
      DwemSafeArrayPutElement(value.parray, &index, &elements[i]);
      DwemVarClear(&elements[i]);
    }
    return value;
  }
  int ChangeEvents() const {
    int n = 0;
    // The comparison yields 0 or 1 and is summed. The sink keeps its events, so callers compare
    // counts from before and after a step.
    for (const QelTest::SEvent& event : sink.events) n += event.id == QelEvent_OnPreferenceChange;
    return n;
  }

  TQelSession* session = nullptr;
  TArrayPrefsHook hook;
  QelTest::TRecordingSink sink;
  uint32_t cookie = 0;
};

VARIANT Number(int32_t n) {
  VARIANT value;
  DwemVarInit(&value);
  value.vt = VT_I4;
  value.lVal = n;
  return value;
}

VARIANT Empty() {
  VARIANT value;
  DwemVarInit(&value);
  return value;
}

// One row of the write test. The maker is a plain function pointer, so both static members and
// lambdas without captures fit, and the value is not created until its row runs.
struct SAwayCase {
  const char* name;
  const char16_t* key;
  VARIANT (*make)(AwayPrefTest&);
  HRESULT result;
  std::vector<std::u16string> readBack;  // empty: nothing stored, no event
};

// The table's value makers.
struct AwayPrefCases : AwayPrefTest {
  static VARIANT Lunch(AwayPrefTest& t) { return t.Im(u"Out to lunch"); }
  static VARIANT Three(AwayPrefTest& t) {
    // Plain texts and an IM object are mixed on purpose, as both are accepted as elements and come
    // back as IMs.
    return Array({PrefHandlerAwayText(u"In a meeting"), t.Im(u"Out to lunch"), PrefHandlerAwayText(u"Gone home")});
  }
  // The lower bound of 1 must survive the trip to the store and back.
  static VARIANT FromOne(AwayPrefTest&) { return Array({PrefHandlerAwayText(u"Back soon"), PrefHandlerAwayText(u"Away")}, 1); }
  // The bad element comes after a good one, so storing elements as they are checked would leave a
  // partial list behind and fail the test.
  static VARIANT BadElement(AwayPrefTest&) { return Array({PrefHandlerAwayText(u"In a meeting"), Number(4)}); }
  static VARIANT EmptyElement(AwayPrefTest&) { return Array({PrefHandlerAwayText(u"In a meeting"), PrefHandlerAwayText(u"")}); }
  static VARIANT TextArray(AwayPrefTest&) {
    SAFEARRAYBOUND bound = {1, 0};
    VARIANT value;
    DwemVarInit(&value);
    // The refusal is about the element type: the array holds BSTRs directly, not VARIANTs that
    // contain them.
    value.vt = VT_ARRAY | VT_BSTR;
    value.parray = DwemSafeArrayCreate(VT_BSTR, 1, &bound);
    return value;
  }
};

TEST_F(AwayPrefCases, WritesSerialisedTextsAndReadsBackIms) {
  const SAwayCase cases[] = {
      {"one text", u"qelos.away.messages.1", [](AwayPrefTest&) { return PrefHandlerAwayText(u"Gone fishing"); },
       S_OK, {u"Gone fishing"}},
      {"one IM", u"qelos.away.messages.Work", &Lunch, S_OK, {u"Out to lunch"}},
      {"the list of three", u"qelos.away.messages", &Three, S_OK,
       {u"from 0", u"In a meeting", u"Out to lunch", u"Gone home"}},
      {"the list keeps its bounds", u"qelos.away.messages.2", &FromOne, S_OK,
       {u"from 1", u"Back soon", u"Away"}},
      {"an empty list", u"qelos.away.messages.9", [](AwayPrefTest&) { return Array({}); }, S_OK,
       {u"from 0"}},
      {"a number", u"qelos.away.messages.3", [](AwayPrefTest&) { return Number(7); },
       E_INVALIDARG, {}},
      {"an empty text", u"qelos.away.messages.4", [](AwayPrefTest&) { return PrefHandlerAwayText(u""); },
       E_INVALIDARG, {}},
      {"nothing", u"qelos.away.messages.5", [](AwayPrefTest&) { return Empty(); }, E_INVALIDARG, {}},
      {"a list with a number", u"qelos.away.messages.6", &BadElement, E_INVALIDARG, {}},
      {"a list with an empty text", u"qelos.away.messages.7", &EmptyElement, E_INVALIDARG, {}},
      {"an array of BSTRs", u"qelos.away.messages.8", &TextArray, E_INVALIDARG, {}},
  };
  for (const SAwayCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Events add up over the rows, so only the difference made by this row is checked: one event
    // for a stored value, none for a refused one.
    const int before = ChangeEvents();
    VARIANT value = c.make(*this);
    EXPECT_EQ(session->Prefs()->SetValue(c.key, value), c.result);
    DwemVarClear(&value);
    EXPECT_EQ(ChangeEvents() - before, c.readBack.empty() ? 0 : 1);
    if (c.readBack.empty()) {
      EXPECT_FALSE(hook.Holds(c.key)) << "a refused value stores nothing";
      continue;
    }
    // The store holds serialised IMs, not the plain texts.
    auto single = hook.values.find(LowerKey(c.key));
    // Rows with one message land in the base store's values, rows with a list in arrays. The else
    // branch below covers the lists.
    if (single != hook.values.end()) {
      EXPECT_NE(single->second, c.readBack[0]);
      // The serialised form differs from the text but still contains it, which shows that the
      // message was wrapped and not replaced.
      EXPECT_NE(single->second.find(c.readBack[0]), std::u16string::npos);
    } else {
      ASSERT_EQ(hook.arrays.count(LowerKey(c.key)), 1u);
      // readBack starts with the "from" entry, which is not an element. For the list of three that
      // is 4 - 1 = 3 stored texts, and for the empty list 1 - 1 = 0.
      EXPECT_EQ(hook.arrays[LowerKey(c.key)].size(), c.readBack.size() - 1);
    }
    VARIANT read;
    DwemVarInit(&read);
    EXPECT_EQ(session->Prefs()->GetValue(c.key, &read), S_OK);
    // Reading through the preference tree turns the stored forms into IM objects again, and
    // ImTexts flattens them for the comparison.
    EXPECT_EQ(ImTexts(read), c.readBack);
    DwemVarClear(&read);
  }
}

// A stored message named by its number becomes the session's away message.
TEST_F(AwayPrefCases, NumberedMessageBecomesTheAwayMessage) {
  VARIANT text = PrefHandlerAwayText(u"Back at three");
  // The result is kept so that the text can be released before the assertion, which would leave
  // the test on failure.
  const HRESULT stored = session->Prefs()->SetValue(u"qelos.away.messages.3", text);
  DwemVarClear(&text);
  ASSERT_EQ(stored, S_OK);
  VARIANT number = Number(3);
  // The property takes a number here, and 3 picks the message stored above under the key ending in
  // ".3".
  ASSERT_EQ(session->put_Property(QelSessionProp_AwayMessage, number), S_OK);
  VARIANT away;
  DwemVarInit(&away);
  ASSERT_EQ(session->get_Property(QelSessionProp_AwayMessage, &away), S_OK);
  // Reading the property gives the IM itself, not the number that was set.
  EXPECT_EQ(ImText(away), u"Back at three");
  DwemVarClear(&away);
  // A number naming no stored message keeps the one set.
  number.lVal = 9;
  // Nothing was stored under 9, so the call has to fail and leave the earlier message in place, as
  // the next read checks.
  EXPECT_TRUE(FAILED(session->put_Property(QelSessionProp_AwayMessage, number)));
  ASSERT_EQ(session->get_Property(QelSessionProp_AwayMessage, &away), S_OK);
  EXPECT_EQ(ImText(away), u"Back at three");
  DwemVarClear(&away);
}

}  // namespace
