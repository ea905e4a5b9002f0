// The challenge authorizer without a network: configuration and argument checks, the
// password hashes and their stored form, and the unsupported hooks.
#include <gtest/gtest.h>

#include <string>

#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "interfaces/session_girt.h"
#include "interfaces/signon_vonk.h"
#include "runtime/base64.h"
#include "tests/core/signon/signon_doubles.h"
#include "tests/support/core_fixture.h"
#include "tests/support/pelan_login_service.h"

namespace {

using KVET::CComPtr;
using PelanTest::Bytes;
using SignonTest::TFakeSession;
using SignonTest::TRecordingRequestor;

// Checks the challenge authorizer as far as it can be used before a login connection exists. A
// password is accepted only after SetConfiguration; its hashes are then read back through
// GetStoredPassword as base64 text. StoredBytes decodes that text to 32 bytes, and the tests
// compare them with two MD5 digests joined by Concat, first that of the long password form, then
// that of the short one. The other tests look at return codes and at out values that must be
// written or cleared.
class VonkAuthorizerTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_VonkAuthorizer, IID_IVonkAuthorizer,
                                       reinterpret_cast<void**>(&m_auth)),
              S_OK);
  }
  void TearDown() override {
    // Released here because the fixture's members are destroyed only after TearDown, which would
    // leave the authorizer alive past the base fixture's own teardown.
    m_auth.Release();
    TCoreFixture::TearDown();
  }

  // The 32 bytes behind the stored form.
  Bytes StoredBytes() {
    QUIB::TBstr text;
    EXPECT_EQ(m_auth->GetStoredPassword(text.GetBstrPtr()), S_OK);
    EXPECT_EQ(text.GetLength(), 44);
    // 44 base64 characters with one padding sign hold 11 * 3 - 1 = 32 bytes. The 40 bytes leave
    // some room, and the resize cuts the buffer to the count that was decoded.
    Bytes bytes(40);
    bytes.resize(static_cast<size_t>(QuibBase64ToBin(text.GetString(), bytes.data(), 40)));
    return bytes;
  }
  static Bytes Concat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
  }
  static Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

  CComPtr<IVonkAuthorizer> m_auth;
};

TEST_F(VonkAuthorizerTest, ConfigurationIsCheckedAndHandedBack) {
  EXPECT_EQ(m_auth->SetConfiguration(nullptr, 5190, nullptr, 0), E_INVALIDARG);
  EXPECT_EQ(m_auth->SetConfiguration(u"login.test", 0, nullptr, 0), E_INVALIDARG);
  ASSERT_EQ(m_auth->SetConfiguration(u"login.test", 5190, nullptr, 0x404), S_OK);
  QUIB::TBstr host;
  int32_t port = 0;
  IProxyDescriptor* proxy = nullptr;
  uint32_t flags = 0;
  ASSERT_EQ(m_auth->GetConfiguration(host.GetBstrPtr(), &port, &proxy, &flags), S_OK);
  EXPECT_EQ(host.Compare(u"login.test"), 0);
  EXPECT_EQ(port, 5190);
  EXPECT_EQ(proxy, nullptr);
  EXPECT_EQ(flags, 0x404u);
  // Starts with a value other than the expected one, so the check proves that GetState wrote it.
  TicketProgress state = TicketProgress_Exchanging;
  EXPECT_EQ(m_auth->GetState(&state), S_OK);
  EXPECT_EQ(state, TicketProgress_Idle);
}

TEST_F(VonkAuthorizerTest, PasswordNeedsAConfigurationFirst) {
  EXPECT_EQ(m_auth->SetPassword(u"secret"), E_UNEXPECTED);
}

// Both password forms and their hashes, as the stored form shows them.
TEST_F(VonkAuthorizerTest, StoredFormHoldsBothHashes) {
  // The long form is the first 32 characters as typed. The short form takes the first 8
  // characters, then drops dash and space and turns to lower case: "Ab-1 cD9xyz" is cut to "Ab-1
  // cD9" and becomes "ab1cd9". Dropping first would give "ab1cd9xy" instead. An empty password
  // still gives two hashes, both of empty input.
  struct SCase {
    std::string password, longForm, shortForm;
  } cases[] = {
      {"Ab-1 cD9xyz", "Ab-1 cD9xyz", "ab1cd9"},
      {std::string(40, 'p'), std::string(32, 'p'), "pppppppp"},
      {"", "", ""},
  };
  ASSERT_EQ(m_auth->SetConfiguration(u"login.test", 1, nullptr, 0), S_OK);
  for (const SCase& c : cases) {
    // Widens character by character, which is right only because the passwords are plain ASCII.
    const std::u16string password(c.password.begin(), c.password.end());
    ASSERT_EQ(m_auth->SetPassword(password.c_str()), S_OK);
    EXPECT_EQ(StoredBytes(), Concat(PelanTest::Md5(ToBytes(c.longForm)),
                                    PelanTest::Md5(ToBytes(c.shortForm))))
        << c.password;
  }
}

TEST_F(VonkAuthorizerTest, MachineInformationIsMixedIntoBothHashes) {
  CComPtr<IBuffer> info;
  const uint8_t bytes[] = {0xDE, 0xAD, 0xBE, 0xEF};
  ASSERT_EQ(CreateBuffer(sizeof bytes, bytes, &info), S_OK);
  ASSERT_EQ(m_auth->SetMachineInfo(info), S_OK);
  CComPtr<IBuffer> kept;
  ASSERT_EQ(m_auth->GetMachineInfo(&kept), S_OK);
  // The authorizer hands back the same buffer object, not a copy.
  EXPECT_EQ(kept.Get(), info.Get());
  ASSERT_EQ(m_auth->SetConfiguration(u"login.test", 1, nullptr, 0), S_OK);
  ASSERT_EQ(m_auth->SetPassword(u"Secret99"), S_OK);
  const Bytes machine(bytes, bytes + sizeof bytes);
  // The machine bytes follow the password form in each hash. "Secret99" has exactly 8 characters,
  // so here the two forms differ only in case.
  EXPECT_EQ(StoredBytes(), Concat(PelanTest::Md5(Concat(ToBytes("Secret99"), machine)),
                                  PelanTest::Md5(Concat(ToBytes("secret99"), machine))));
}

TEST_F(VonkAuthorizerTest, StoredFormRoundTripsAndBadTextIsRefused) {
  ASSERT_EQ(m_auth->SetConfiguration(u"login.test", 1, nullptr, 0), S_OK);
  ASSERT_EQ(m_auth->SetPassword(u"first password"), S_OK);
  QUIB::TBstr stored;
  ASSERT_EQ(m_auth->GetStoredPassword(stored.GetBstrPtr()), S_OK);

  // 44 characters with one padding sign, the only shape that decodes to the 32 bytes of two
  // hashes.
  const std::u16string good = u"QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWY=";
  ASSERT_EQ(good.size(), 44u);
  // One character short, one too long, the right length outside the base64 alphabet, and the right
  // length with nothing but padding.
  const std::u16string refused[] = {good.substr(0, 43), good + u"=",
                                    std::u16string(44, u'!'), std::u16string(44, u'=')};
  for (const std::u16string& text : refused)
    EXPECT_EQ(m_auth->SetStoredPassword(text.c_str()), E_INVALIDARG);
  EXPECT_EQ(m_auth->SetStoredPassword(nullptr), E_INVALIDARG);
  QUIB::TBstr unchanged;
  ASSERT_EQ(m_auth->GetStoredPassword(unchanged.GetBstrPtr()), S_OK);
  EXPECT_EQ(unchanged.Compare(stored.GetString()), 0) << "a refused text changed the hashes";

  ASSERT_EQ(m_auth->SetStoredPassword(good.c_str()), S_OK);
  QUIB::TBstr back;
  ASSERT_EQ(m_auth->GetStoredPassword(back.GetBstrPtr()), S_OK);
  EXPECT_EQ(back.Compare(good.c_str()), 0);
}

TEST_F(VonkAuthorizerTest, CleartextVariantsLeaveTheHashesAlone) {
  const char16_t* stored = u"QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWY=";
  for (uint32_t flags : {0x200u, 0x1000u, 0x2000u}) {
    // In the first pass this runs before any SetConfiguration: unlike SetPassword, the stored form
    // needs none.
    ASSERT_EQ(m_auth->SetStoredPassword(stored), S_OK);
    ASSERT_EQ(m_auth->SetConfiguration(u"login.test", 5190, nullptr, flags), S_OK);
    ASSERT_EQ(m_auth->SetPassword(u"cleartext"), S_OK);
    QUIB::TBstr back;
    ASSERT_EQ(m_auth->GetStoredPassword(back.GetBstrPtr()), S_OK);
    EXPECT_EQ(back.Compare(stored), 0) << std::hex << flags;
  }
}

TEST_F(VonkAuthorizerTest, RequestArgumentsAreCheckedAndNothingIsReported) {
  ASSERT_EQ(m_auth->SetConfiguration(u"127.0.0.1", 5190, nullptr, 0), S_OK);
  EXPECT_EQ(m_auth->RequestTicket(nullptr, nullptr), E_INVALIDARG);

  // Both are reference counted and let go with Release at the end, not with delete.
  auto* requestor = new TRecordingRequestor;
  auto* notASession = new TRecordingRequestor;
  // A missing context gives E_NOINTERFACE, the same as an object that is not a session; only a
  // missing requestor counts as a bad argument.
  EXPECT_EQ(m_auth->RequestTicket(requestor, nullptr), E_NOINTERFACE);
  EXPECT_EQ(m_auth->RequestTicket(requestor, notASession), E_NOINTERFACE);
  // Gives a report that was merely queued the chance to arrive before the event list is checked.
  QuibDispatchMessages(-1);
  EXPECT_TRUE(requestor->events.empty());
  TicketProgress state = TicketProgress_Exchanging;
  EXPECT_EQ(m_auth->GetState(&state), S_OK);
  EXPECT_EQ(state, TicketProgress_Idle);
  requestor->Release();
  notASession->Release();
}

TEST_F(VonkAuthorizerTest, ConnectionOperationsNeedAConnection) {
  QUIB::TBstr host;
  int32_t port = 0;
  EXPECT_EQ(m_auth->SetTokenKey(u"123456"), E_UNEXPECTED);
  EXPECT_EQ(m_auth->GetLocalAddress(host.GetBstrPtr(), &port), E_UNEXPECTED);
  EXPECT_EQ(m_auth->GetRemoteAddress(host.GetBstrPtr(), &port), E_UNEXPECTED);
}

TEST_F(VonkAuthorizerTest, UnsupportedHooks) {
  // Any address that is not null will do: it is never used as an object, and the check below
  // proves that the call cleared it.
  IServiceTicketHook* hook = reinterpret_cast<IServiceTicketHook*>(this);
  EXPECT_EQ(m_auth->GetServiceTicketHook(&hook), E_NOTIMPL);
  EXPECT_EQ(hook, nullptr);
  EXPECT_EQ(m_auth->SetServiceTicketHook(nullptr), E_NOTIMPL);
  // S_FALSE is a success code, so a caller that tests only for failure goes on, unlike with the
  // two setters around it.
  EXPECT_EQ(m_auth->SetWembrookRegistrationHook(nullptr), S_FALSE);
  EXPECT_EQ(m_auth->SetWembrookRegistrationInfo(nullptr), E_NOTIMPL);
}

TEST_F(VonkAuthorizerTest, AnswersTheAuthorizerInterfaces) {
  for (const GUID* iid : {&IID_IAuthorizer, &IID_IStandardAuthorizer, &IID_IGirtStreamOwner}) {
    // Declared inside the loop, so each interface is released before the next one is asked for.
    CComPtr<IUnknown> other;
    EXPECT_EQ(m_auth->QueryInterface(*iid, reinterpret_cast<void**>(&other)), S_OK);
  }
}

}  // namespace
