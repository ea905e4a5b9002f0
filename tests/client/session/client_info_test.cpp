// The client identification: defaults, CheckValid, conversions, and the saves into the
// core session (refused while it is not signed off).
#include "client/session/qel_client_info.h"
#include "client/session/qel_session.h"
#include "interfaces/class_ids.h"
#include "tests/support/qel_fixture.h"

namespace {

using QELOS::TQelClientInfo;
using QELOS::TQelSession;
using QelTest::TQelFixture;

// The variant owns no memory, so a caller may drop it without clearing it.
VARIANT Int(int32_t n) {
  VARIANT value;
  value.vt = VT_I4;
  value.lVal = n;
  return value;
}

// Allocates a string that the returned variant owns. Whoever receives it must clear it; Put does
// so, which is why the tests can pass the result straight in.
VARIANT ClientInfoText(const char16_t* text) {
  VARIANT value;
  value.vt = VT_BSTR;
  value.bstrVal = QuibAllocString(text);
  return value;
}

class QelClientInfoTest : public TQelFixture {
 protected:
  // The fixture base comes first, then the session, then its client information. Both `session`
  // and `info` are owned references from here on. The fatal assertions stop the set-up before the
  // cast would work on a pointer that was never filled in.
  void SetUp() override {
    TQelFixture::SetUp();
    session = NewSession();
    ASSERT_NE(session, nullptr);
    IQelClientInfo* face = nullptr;
    ASSERT_EQ(session->get_ClientInfo(&face), S_OK);
    info = static_cast<TQelClientInfo*>(face);
  }
  // Gives back the two references taken in SetUp in the reverse order, before the base tears down.
  // A test that swaps `session` must therefore leave a live one in its place.
  void TearDown() override {
    info->Release();
    session->Release();
    TQelFixture::TearDown();
  }
  // Takes over the variant and clears it after the call, whatever the result, so a string made by
  // ClientInfoText is freed here. The caller must not use a string variant again after passing it
  // in.
  HRESULT Put(QelClientInfoProp id, VARIANT value) {
    HRESULT hr = info->put_Property(id, value);
    DwemVarClear(&value);
    return hr;
  }
  // A value of another type comes back as a marker text, so the comparison in the test fails
  // readably instead of reading the wrong member of the union.
  std::u16string TextOf(QelClientInfoProp id) {
    VARIANT value;
    DwemVarInit(&value);
    EXPECT_EQ(info->get_Property(id, &value), S_OK);
    std::u16string text = value.vt == VT_BSTR ? value.bstrVal : u"<not a string>";
    DwemVarClear(&value);
    return text;
  }
  // The type check does not stop the test, so after a mismatch the number returned means nothing.
  int32_t NumberOf(QelClientInfoProp id) {
    VARIANT value;
    DwemVarInit(&value);
    EXPECT_EQ(info->get_Property(id, &value), S_OK);
    EXPECT_EQ(value.vt, VT_I4);
    return value.lVal;
  }

  TQelSession* session = nullptr;
  TQelClientInfo* info = nullptr;
};

TEST_F(QelClientInfoTest, DefaultsAndOneObjectPerSession) {
  EXPECT_EQ(TextOf(QelClientInfoProp_Description), u"");
  EXPECT_EQ(NumberOf(QelClientInfoProp_ClientId), 37);
  EXPECT_EQ(TextOf(QelClientInfoProp_Language), u"en");
  EXPECT_EQ(TextOf(QelClientInfoProp_Country), u"us");
  for (QelClientInfoProp id : {QelClientInfoProp_Distribution, QelClientInfoProp_MajorVersion,
                               QelClientInfoProp_MinorVersion, QelClientInfoProp_PointVersion,
                               QelClientInfoProp_BuildNumber})
    EXPECT_EQ(NumberOf(id), 0);
  // The default client id 37 is one that CheckValid accepts, as the table in the next test shows;
  // it is the empty description that makes a fresh object invalid.
  EXPECT_EQ(info->CheckValid(), QEL_E_BAD_CLIENT_INFO);
  IQelClientInfo* again = nullptr;
  ASSERT_EQ(session->get_ClientInfo(&again), S_OK);
  // Asking twice gives the same object with one more reference, which has to be released
  // separately from the one TearDown gives back.
  EXPECT_EQ(again, static_cast<IQelClientInfo*>(info));
  again->Release();
  VARIANT value;
  DwemVarInit(&value);
  // 3 is not the id of a property: reading and writing it are both refused as a bad argument,
  // while a missing out pointer has its own result.
  EXPECT_EQ(info->get_Property(static_cast<QelClientInfoProp>(3), &value), E_INVALIDARG);
  EXPECT_EQ(info->get_Property(QelClientInfoProp_ClientId, nullptr), E_POINTER);
  EXPECT_EQ(info->put_Property(static_cast<QelClientInfoProp>(3), Int(1)), E_INVALIDARG);
  EXPECT_EQ(session->get_ClientInfo(nullptr), E_POINTER);
}

TEST_F(QelClientInfoTest, CheckValidAcceptsTheKnownClientIds) {
  ASSERT_EQ(Put(QelClientInfoProp_Description, ClientInfoText(u"Test client")), S_OK);
  const struct {
    int32_t id;
    HRESULT result;
  } table[] = {{14, S_OK}, {35, S_OK}, {37, S_OK}, {38, S_OK},
               {36, QEL_E_BAD_CLIENT_INFO}, {0, QEL_E_BAD_CLIENT_INFO}, {-14, QEL_E_BAD_CLIENT_INFO}};
  // Storing and judging are separate steps: putting 36 answers S_OK, and only CheckValid then
  // reports it. The description was set beforehand so that the id alone decides each row.
  for (const auto& row : table) {
    ASSERT_EQ(Put(QelClientInfoProp_ClientId, Int(row.id)), S_OK);
    EXPECT_EQ(info->CheckValid(), row.result) << row.id;
  }
  // A text that converts is taken as a number; one that cannot be converted leaves it.
  ASSERT_EQ(Put(QelClientInfoProp_ClientId, ClientInfoText(u"38")), S_OK);
  // The last row of the table left -14 behind, so 38 can only come from the converted text.
  EXPECT_EQ(NumberOf(QelClientInfoProp_ClientId), 38);
  VARIANT object;
  object.vt = VT_UNKNOWN;
  object.punkVal = nullptr;
  EXPECT_TRUE(FAILED(info->put_Property(QelClientInfoProp_ClientId, object)));
  EXPECT_EQ(NumberOf(QelClientInfoProp_ClientId), 38);
  // VT_EMPTY empties the description (which the core then refuses).
  VARIANT empty;
  DwemVarInit(&empty);
  // The result is that of the save into the core session, not of the store: the call fails, yet
  // the description has changed. The client id is still the accepted 38, so the CheckValid failure
  // below comes from the empty description.
  EXPECT_EQ(Put(QelClientInfoProp_Description, empty), E_INVALIDARG);
  EXPECT_EQ(TextOf(QelClientInfoProp_Description), u"");
  EXPECT_EQ(info->CheckValid(), QEL_E_BAD_CLIENT_INFO);
}

TEST_F(QelClientInfoTest, SavesReachTheCoreSession) {
  ASSERT_EQ(Put(QelClientInfoProp_Description, ClientInfoText(u"Test client")), S_OK);
  ASSERT_EQ(Put(QelClientInfoProp_MajorVersion, Int(4)), S_OK);
  ASSERT_EQ(Put(QelClientInfoProp_Language, ClientInfoText(u"de")), S_OK);
  ISession* core = session->CoreSession();
  ASSERT_NE(core, nullptr);
  char16_t* name = nullptr;
  int32_t id = 0, major = 0, minor = 0, point = 0, build = 0;
  // Starts at a value other than the expected 0, so the check below proves that the call wrote it.
  uint32_t distribution = 9;
  ASSERT_EQ(core->GetClientIdentity(&name, &id, &major, &minor, &point, &build, &distribution), S_OK);
  EXPECT_EQ(std::u16string(name), u"Test client");
  EXPECT_EQ(id, 37);
  EXPECT_EQ(major, 4);
  EXPECT_EQ(distribution, 0u);
  // The strings handed out by the core session belong to the caller, here as with the language and
  // country below.
  QuibFreeString(name);
  char16_t* language = nullptr;
  char16_t* country = nullptr;
  ASSERT_EQ(core->GetLocale(&language, &country, nullptr), S_OK);
  EXPECT_EQ(std::u16string(language), u"de");
  // This test never puts a country; the default reaches the core along with the language that was
  // set.
  EXPECT_EQ(std::u16string(country), u"us");
  QuibFreeString(language);
  QuibFreeString(country);
  // The core refuses a description of 3 characters; the object keeps it all the same.
  EXPECT_EQ(Put(QelClientInfoProp_Description, ClientInfoText(u"abc")), E_INVALIDARG);
  EXPECT_EQ(TextOf(QelClientInfoProp_Description), u"abc");
  // CheckValid does not apply the core's length rule, so a description the core has refused can
  // still pass it. Only the result of the put shows the refusal.
  EXPECT_EQ(info->CheckValid(), S_OK);
  EXPECT_EQ(info->SaveInSession(nullptr), E_POINTER);
}

TEST_F(QelClientInfoTest, PutWhileSigningOnIsStoredAndRefused) {
  ASSERT_EQ(Put(QelClientInfoProp_Description, ClientInfoText(u"Test client")), S_OK);
  ISession* core = session->CoreSession();
  // The sign-on only has to begin, not succeed; the test needs a core session that has left the
  // signed-off state.
  ASSERT_EQ(core->SetConfiguration(u"127.0.0.1", 1, nullptr, 0), S_OK);
  ASSERT_EQ(core->SignOn(u"someone", u"pw"), S_OK);
  QelSessionState state = 0;
  ASSERT_EQ(session->get_State(&state), S_OK);
  // Without this guard, a session still signed off would make the put below test the wrong case.
  ASSERT_NE(state, 0);
  EXPECT_EQ(Put(QelClientInfoProp_Description, ClientInfoText(u"Later client")), E_FAIL);
  EXPECT_EQ(TextOf(QelClientInfoProp_Description), u"Later client");
  // Ends the attempt and dispatches what is queued while the session still exists, before TearDown
  // releases it.
  core->SignOff(SignOffFlags_None);
  QuibDispatchMessages(-1);
}

TEST_F(QelClientInfoTest, ObjectWithoutSessionCannotSave) {
  // A reference of the test's own, released at its end; the one from SetUp stays in `info` for
  // TearDown.
  info->AddRef();
  TQelClientInfo* orphan = info;
  session->Release();
  // TearDown releases `session`, so a new one takes the place of the one just given up. The orphan
  // has no link to it.
  session = NewSession();
  // With its session gone the object stays usable but has nowhere to save to. CheckValid needs no
  // session and still fails on the empty description.
  EXPECT_EQ(orphan->put_Property(QelClientInfoProp_ClientId, Int(14)), E_UNEXPECTED);
  EXPECT_EQ(orphan->CheckValid(), QEL_E_BAD_CLIENT_INFO);
  orphan->Release();
}

}  // namespace
