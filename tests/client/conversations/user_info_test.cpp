// A user's announced information through a signed-on session: capabilities,
// certificate, buddy-feed time and page (properties 102, 103, 16, 18), pushed by the test
// server in the user's block, the events their changes fire, the certificate item kept
// across records announcing the same digest, and Report.
#include "client/session/qel_certificate.h"
#include "interfaces/class_ids.h"
#include "interfaces/security_services.h"
#include "tests/client/conversations/buddy_list_fixture.h"
#include "tests/support/pelan_user_info.h"

namespace BuddyListTest {
namespace {

using PelanTest::Bytes;
using QELOS::TQelUser;

const Bytes kCapA = {0x09, 0x46, 0x13, 0x4D, 0x4C, 0x7F, 0x11, 0xD1,
                     0x82, 0x22, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00};
const Bytes kCapB = {0x74, 0x8F, 0x24, 0x20, 0x63, 0x87, 0x11, 0xD1,
                     0x82, 0x22, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00};
const char kCapAText[] = "{0946134D-4C7F-11D1-8222-444553540000}";
const char kCapBText[] = "{748F2420-6387-11D1-8222-444553540000}";
const Bytes kDigest1 = {0x10, 0x11, 0x12, 0x13};
const Bytes kDigest2 = {0x20, 0x21, 0x22, 0x23};
constexpr uint32_t kFeedTime = 1700000000u;

class UserInfoTest : public BuddyListSessionTest {
 protected:
  void TearDown() override {
    m_held.clear();
    BuddyListSessionTest::TearDown();
  }
  TQelUser* User(const char16_t* name) {
    TQelUser* user = nullptr;
    EXPECT_EQ(m_session->GetUser(name, &user), S_OK);
    m_held.emplace_back(static_cast<IQelUser*>(user));
    return user;
  }
  static PelanTest::SUserInfo Bob() {
    PelanTest::SUserInfo bob;
    bob.name = "Bob";
    bob.capabilities = {kCapA, kCapB};
    bob.certificateDigest = kDigest1;
    bob.buddyFeedTime = kFeedTime;
    return bob;
  }
  // Sends Bob's block and runs until his record has taken it.
  bool Push(const PelanTest::SUserInfo& info, size_t changes) {
    const size_t before = Count(QelEvent_OnUserChange);
    if (!PelanTest::SendUserInfo(m_servers.m_main, 0, info)) return false;
    return RunUntil([&] { return Count(QelEvent_OnUserChange) >= before + changes; });
  }
  // A signing certificate item on the user's current record, as a fetch leaves it.
  void GiveCertificate(TQelUser* user) {
    ICertificateBlob* blob = nullptr;
    ASSERT_EQ(DwemCreateInstance(CLSID_CertificateBlob, nullptr, 1, IID_ICertificateBlob,
                                 reinterpret_cast<void**>(&blob)),
              S_OK);
    m_held.emplace_back(blob);
    ASSERT_EQ(blob->Init(nullptr, &m_signing, nullptr), S_OK);
    ASSERT_EQ(user->Record()->SetLocateInfo(LocateInfoType_Certificate, blob), S_OK);
  }
  // A record read from a user block the way the core reads the server's.
  IUser* LoadRecord(const PelanTest::SUserInfo& info) {
    IUser* record = nullptr;
    IBuffer* buffer = nullptr;
    IBufferable* loader = nullptr;
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_User, IID_IUser, reinterpret_cast<void**>(&record)), S_OK);
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(&buffer)),
              S_OK);
    m_held.emplace_back(record);
    m_held.emplace_back(buffer);
    const Bytes block = PelanTest::UserInfoBlock(info);
    buffer->PutBlock(static_cast<int32_t>(block.size()), block.data());
    buffer->SetPosition(0);
    EXPECT_EQ(record->QueryInterface(IID_IBufferable, reinterpret_cast<void**>(&loader)), S_OK);
    EXPECT_TRUE(SUCCEEDED(loader->Load(buffer, 0)));
    loader->Release();
    return record;
  }
  // The name of the signing certificate of the user's property 103, or the failure.
  std::string CertificateName(TQelUser* user, HRESULT* hr) {
    VARIANT value;
    DwemVarInit(&value);
    *hr = user->get_Property(QelUserProp_Certificate, &value);
    if (FAILED(*hr)) return value.vt == VT_EMPTY ? "" : "not empty";
    std::string name;
    void* self = nullptr;  // the class identity hands out no reference
    if (value.vt == VT_DISPATCH &&
        value.pdispVal->QueryInterface(QELOS::IID_TQelCertificate, &self) == S_OK) {
      auto* certificate = static_cast<QELOS::TQelCertificate*>(self);
      if (certificate->Certificate() == &m_signing) {
        VARIANT text;
        DwemVarInit(&text);
        certificate->get_Property(static_cast<QelCertificateProp>(0), &text);
        name = Narrow(text.bstrVal);
        DwemVarClear(&text);
      }
    }
    DwemVarClear(&value);
    return name;
  }
  static std::vector<std::string> Capabilities(const VARIANT& value) {
    std::vector<std::string> texts;
    if (value.vt != (VT_ARRAY | VT_VARIANT)) return texts;
    int32_t count = 0;
    QelArrayGetCount(value.parray, &count);
    for (int32_t i = 0; i < count; ++i) {
      VARIANT item;
      QelVarInit(&item);
      if (QelArrayGetElement(value.parray, i, &item) == S_OK && item.vt == VT_BSTR)
        texts.push_back(Narrow(item.bstrVal));
      QelVarClear(&item);
    }
    std::sort(texts.begin(), texts.end());
    return texts;
  }
  std::vector<int32_t> UserChanges() const {
    std::vector<int32_t> properties;
    for (const QelTest::SEvent& event : m_sink.events)
      if (event.id == QelEvent_OnUserChange) properties.push_back(event.args[2].lVal);
    return properties;
  }

  QelTest::TCertificateDouble m_signing{u"Bob Signing", 16};
};

TEST_F(UserInfoTest, InformationPropertiesOnlineOfflineAndUnknown) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  TQelUser* bob = User(u"Bob");
  IQelUser* stranger = nullptr;
  ASSERT_EQ(m_session->CreateUser(u"St.Ranger & Co", &stranger), S_OK);
  m_held.emplace_back(stranger);
  ASSERT_TRUE(Push(Bob(), 1));
  DATE feedDate = 0;
  ASSERT_EQ(DwemUnixTimeToVarTime(static_cast<int32_t>(kFeedTime), &feedDate), S_OK);

  struct SCase {
    const char* when;
    IQelUser* user;
    int32_t id;
    HRESULT hr;
    VARTYPE vt;
  };
  auto check = [&](const SCase& c) {
    VARIANT value;
    DwemVarInit(&value);
    EXPECT_EQ(c.user->get_Property(static_cast<QelUserProp>(c.id), &value), c.hr) << c.when << " " << c.id;
    EXPECT_EQ(value.vt, c.vt) << c.when << " " << c.id;
    if (c.id == QelUserProp_Capabilities && c.hr == S_OK) {
      EXPECT_EQ(Capabilities(value), (std::vector<std::string>{kCapAText, kCapBText})) << c.when;
    }
    if (c.id == QelUserProp_BuddyFeedUpdateTime && c.hr == S_OK) {
      EXPECT_EQ(value.date, feedDate) << c.when;
    }
    if (c.id == QelUserProp_BuddyFeedUrl && c.user == bob) {
      EXPECT_EQ(Narrow(value.bstrVal), "https://feeds.qelos.example/buddyfeed/latest?buddy=bob");
    }
    if (c.id == QelUserProp_BuddyFeedUrl && c.user == stranger) {
      EXPECT_EQ(Narrow(value.bstrVal),
                "https://feeds.qelos.example/buddyfeed/latest?buddy=st.ranger%26co");
    }
    DwemVarClear(&value);
  };
  const SCase online[] = {
      {"online", bob, QelUserProp_Capabilities, S_OK, VT_ARRAY | VT_VARIANT},
      // Announced but not fetched yet: the host requests it.
      {"online", bob, QelUserProp_Certificate, E_UNEXPECTED, VT_EMPTY},
      {"online", bob, QelUserProp_BuddyFeedUpdateTime, S_OK, VT_DATE},
      {"online", bob, QelUserProp_BuddyFeedUrl, S_OK, VT_BSTR},
      {"unknown", stranger, QelUserProp_Capabilities, E_POINTER, VT_EMPTY},
      {"unknown", stranger, QelUserProp_Certificate, QEL_E_NOT_FOUND, VT_EMPTY},
      {"unknown", stranger, QelUserProp_BuddyFeedUpdateTime, QEL_E_NOT_FOUND, VT_EMPTY},
      {"unknown", stranger, QelUserProp_BuddyFeedUrl, S_OK, VT_BSTR}};
  for (const SCase& c : online) check(c);

  // Requests: a readable set is answered one dispatch later with a copy; a certificate
  // not fetched yet goes to the locate manager, which gives it a transaction id.
  int32_t id = 0;
  m_sink.Clear();
  ASSERT_EQ(bob->RequestProperty(QelUserProp_Capabilities, &id), S_OK);
  ASSERT_TRUE(RunUntil([&] { return Count(QelEvent_OnUserRequestPropertyResult) == 1; }));
  EXPECT_EQ(m_sink.events.back().args[2].lVal, id);
  EXPECT_EQ(Capabilities(m_sink.events.back().args[4]),
            (std::vector<std::string>{kCapAText, kCapBText}));
  const int32_t capabilitiesId = id;
  EXPECT_EQ(bob->RequestProperty(QelUserProp_Certificate, &id), S_OK);
  EXPECT_NE(id, capabilitiesId);

  ASSERT_NO_FATAL_FAILURE(GiveCertificate(bob));
  HRESULT hr = S_OK;
  EXPECT_EQ(CertificateName(bob, &hr), "Bob Signing");
  EXPECT_EQ(hr, S_OK);

  Notices(0x0C, {"Bob"});
  ASSERT_TRUE(RunUntil([&] { return TQelUser::GetUserState(bob->Record()) == 0; }));
  const SCase offline[] = {
      {"offline", bob, QelUserProp_Capabilities, E_POINTER, VT_EMPTY},
      {"offline", bob, QelUserProp_Certificate, QEL_E_NOT_FOUND, VT_EMPTY},
      {"offline", bob, QelUserProp_BuddyFeedUpdateTime, QEL_E_NOT_FOUND, VT_EMPTY},
      {"offline", bob, QelUserProp_BuddyFeedUrl, S_OK, VT_BSTR}};
  for (const SCase& c : offline) check(c);
}

TEST_F(UserInfoTest, ChangesWhileOnlineFireTheirProperties) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  TQelUser* bob = User(u"Bob");
  PelanTest::SUserInfo info = Bob();
  info.capabilities = {kCapA};
  // Coming online fires the state (and the flags the block brings), none of what else
  // the block announces.
  m_sink.Clear();
  ASSERT_TRUE(Push(info, 1));
  QuibDispatchMessages(-1);
  EXPECT_EQ(UserChanges(), (std::vector<int32_t>{QelUserProp_State, QelUserProp_Flags}));

  struct SCase {
    const char* what;
    void (*change)(PelanTest::SUserInfo&);
    int32_t property;
  };
  const SCase cases[] = {
      {"capability added", [](PelanTest::SUserInfo& u) { u.capabilities = {kCapA, kCapB}; },
       QelUserProp_Capabilities},
      {"new certificate", [](PelanTest::SUserInfo& u) { u.certificateDigest = kDigest2; },
       QelUserProp_Certificate},
      {"feed updated", [](PelanTest::SUserInfo& u) { u.buddyFeedTime = kFeedTime + 60; },
       QelUserProp_BuddyFeedUpdateTime}};
  for (const SCase& c : cases) {
    m_sink.Clear();
    c.change(info);
    ASSERT_TRUE(Push(info, 1)) << c.what;
    QuibDispatchMessages(-1);
    EXPECT_EQ(UserChanges(), (std::vector<int32_t>{c.property})) << c.what;
  }
  // The event's user before the change still reads the old set.
  m_sink.Clear();
  info.capabilities = {kCapB};
  ASSERT_TRUE(Push(info, 1));
  ASSERT_EQ(m_sink.events.size(), 1u);
  IQelUser* before = nullptr;
  ASSERT_EQ(m_sink.events[0].args[0].pdispVal->QueryInterface(IID_IQelUser, reinterpret_cast<void**>(&before)), S_OK);
  m_held.emplace_back(before);
  VARIANT value;
  DwemVarInit(&value);
  ASSERT_EQ(before->get_Property(QelUserProp_Capabilities, &value), S_OK);
  EXPECT_EQ(Capabilities(value), (std::vector<std::string>{kCapAText, kCapBText}));
  DwemVarClear(&value);
  ASSERT_EQ(bob->get_Property(QelUserProp_Capabilities, &value), S_OK);
  EXPECT_EQ(Capabilities(value), (std::vector<std::string>{kCapBText}));
  DwemVarClear(&value);
}

TEST_F(UserInfoTest, CertificateStaysWhileTheDigestStays) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  TQelUser* bob = User(u"Bob");
  ASSERT_TRUE(Push(Bob(), 1));
  ASSERT_NO_FATAL_FAILURE(GiveCertificate(bob));
  // A new record announcing the same certificate keeps the fetched one.
  HRESULT hr = S_OK;
  ASSERT_EQ(bob->Update(LoadRecord(Bob())), S_OK);
  EXPECT_EQ(CertificateName(bob, &hr), "Bob Signing");
  EXPECT_EQ(hr, S_OK);
  // One announcing another certificate drops it: it has to be fetched again.
  PelanTest::SUserInfo renewed = Bob();
  renewed.certificateDigest = kDigest2;
  ASSERT_EQ(bob->Update(LoadRecord(renewed)), S_OK);
  EXPECT_EQ(CertificateName(bob, &hr), "");
  EXPECT_EQ(hr, E_UNEXPECTED);
}

// Report goes to the session's report and warning requests: a warning gets a
// transaction id; a report needs an account of the main online service.
TEST_F(UserInfoTest, ReportWarnsOrReportsThroughTheSession) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  TQelUser* bob = User(u"Bob");
  int32_t id = 0;
  EXPECT_EQ(bob->Report(VARIANT_FALSE, u"", &id), S_OK);
  EXPECT_NE(id, 0);
  EXPECT_EQ(bob->Report(VARIANT_TRUE, u"spam", &id), E_UNEXPECTED);
}

}  // namespace
}  // namespace BuddyListTest
