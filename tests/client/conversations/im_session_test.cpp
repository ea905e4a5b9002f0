// IM objects of a signed-on session: CreateIm over the core IM channel.
#include "client/conversations/qel_im.h"
#include "interfaces/class_ids.h"
#include "interfaces/session_user.h"
#include "tests/client/conversations/buddy_list_fixture.h"

namespace BuddyListTest {
namespace {

using QELOS::TQelIm;

// Copies the text and frees the BSTR, so each string may be passed in just once; null gives an
// empty string.
std::u16string ImSessionTake(BSTR text) {
  std::u16string value = text ? std::u16string(text) : std::u16string();
  QuibFreeString(text);
  return value;
}

TEST_F(BuddyListSessionTest, CreateImMakesAnImOfTheSession) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  IQelIm* im = nullptr;
  ASSERT_EQ(m_session->CreateIm(u"hi <there>", u"text/plain", &im), S_OK);
  BSTR text = nullptr;
  ASSERT_EQ(im->get_Text(&text), S_OK);
  // The plain text comes back as it was given, with its angle brackets. They are escaped only in
  // the XHTML form read further down.
  EXPECT_EQ(ImSessionTake(text), u"hi <there>");
  VARIANT type;
  DwemVarInit(&type);
  ASSERT_EQ(im->get_Property(QelImProp_MimeType, &type), S_OK);
  EXPECT_EQ(std::u16string(type.bstrVal), u"text/plain");
  DwemVarClear(&type);
  BSTR xhtml = nullptr;
  ASSERT_EQ(im->GetConvertedText(u"application/xhtml+xml", &xhtml), S_OK);
  EXPECT_NE(ImSessionTake(xhtml).find(u"hi &lt;there&gt;"), std::u16string::npos);
  im->Release();
  // Without a type the message keeps the channel's; a null text is an empty one.
  ASSERT_EQ(m_session->CreateIm(nullptr, nullptr, &im), S_OK);
  TQelIm* own = nullptr;
  // FromUnknown returns a second reference to the same IM, hence the two releases at the end.
  // IsEmpty answers with an HRESULT, where S_OK means yes.
  ASSERT_EQ(TQelIm::FromUnknown(im, &own), S_OK);
  EXPECT_EQ(own->IsEmpty(), S_OK);
  EXPECT_EQ(own->GetSession(), m_session);
  own->Release();
  im->Release();
}

TEST_F(BuddyListSessionTest, TrustedAsBuddyByTheListOrByTheUserFlag) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  // Names match without regard to spaces, so "a n n" finds Ann. An empty or null name is simply
  // not trusted: S_FALSE, not an error.
  const std::pair<const char16_t*, HRESULT> cases[] = {
      {u"Ann", S_OK}, {u"a n n", S_OK}, {u"Bob", S_OK}, {u"stranger", S_FALSE}, {u"", S_FALSE},
      {nullptr, S_FALSE}};
  for (auto [name, hr] : cases) EXPECT_EQ(m_session->IsUserTrustedAsBuddy(name), hr);
  QELOS::TQelUser* user = nullptr;
  ASSERT_EQ(m_session->CreateUser(u"Zed", false, &user), S_OK);
  IUser* record = nullptr;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_User, IID_IUser, reinterpret_cast<void**>(&record)), S_OK);
  record->SetScreenName(u"Zed");
  record->SetFlags(QELOS::TQelSession::kTrustedUserFlag);
  ASSERT_EQ(user->Update(record), S_OK);
  // Zed is trusted through the flag on his user record, and the lower-case name still finds him.
  EXPECT_EQ(m_session->IsUserTrustedAsBuddy(u"zed"), S_OK);
  // The record is changed without a second Update and the answer follows at once, so the user
  // keeps this record rather than a copy of its flags.
  record->SetFlags(0);
  EXPECT_EQ(m_session->IsUserTrustedAsBuddy(u"zed"), S_FALSE);
  record->Release();
  user->Release();
}

}  // namespace
}  // namespace BuddyListTest
