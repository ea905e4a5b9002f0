// The session's configuration, client identification and extra sign-on data. The
// sign-on TLVs are checked with the test server's own codec.
#include "core/session/session.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "runtime/alloc_string.h"
#include "tests/support/core_fixture.h"
#include "tests/support/pelan_codec.h"

namespace {

using PelanTest::Bytes;

// These tests drive a session that never signs on, through its internal interface, so they cover
// what it stores, reports and refuses while offline. Each test starts with a new session from
// SetUp. The identification tests pass a buffer to DumpClientInfo, copy it out with Contents,
// parse the bytes into a TLV list and compare tags and values. Settings stay in the session
// between calls, so the order of calls within a test matters, and a table whose rows must not
// affect each other makes a new session for each row.
class SessionTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Session, IID_ISessionInternal,
                                       reinterpret_cast<void**>(&m_session)),
              S_OK);
  }
  // The session is a member and would otherwise live until the fixture's destructor, after the
  // base TearDown. Releasing it here ends its use before the base takes its environment down.
  void TearDown() override {
    m_session.Release();
    TCoreFixture::TearDown();
  }

  // Writing leaves the position behind the data, so it goes back to 0 before the read. An empty
  // buffer skips GetBlock, because data() of an empty vector may be null, and yields empty bytes.
  Bytes Contents(IBuffer* buffer) {
    int32_t total = 0;
    buffer->GetTotalBytes(&total);
    Bytes bytes(static_cast<size_t>(total));
    buffer->SetPosition(0);
    if (total > 0) buffer->GetBlock(total, bytes.data());
    return bytes;
  }

  // The checks are EXPECT rather than ASSERT because a function that returns a value cannot use
  // ASSERT. After a failure it therefore runs on and returns whatever was parsed.
  PelanTest::TTlvList DumpTlvs(int32_t form = 0) {
    KVET::CComPtr<IBuffer> buffer;
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer,
                                       reinterpret_cast<void**>(&buffer)),
              S_OK);
    EXPECT_EQ(m_session->DumpClientInfo(buffer, form), S_OK);
    Bytes bytes = Contents(buffer);
    PelanTest::TTlvList tlvs;
    EXPECT_TRUE(PelanTest::ParseTlvs(bytes.data(), bytes.size(), &tlvs));
    return tlvs;
  }

  // Order and repeats are kept, so comparing the result with an expected vector also checks the
  // sequence in which the TLVs were written.
  static std::vector<uint16_t> Tags(const PelanTest::TTlvList& tlvs) {
    std::vector<uint16_t> tags;
    for (const auto& tlv : tlvs) tags.push_back(tlv.tag);
    return tags;
  }

  KVET::CComPtr<ISessionInternal> m_session;
};

TEST_F(SessionTest, AnswersItsInterfaces) {
  for (const GUID* iid : {&IID_ISession, &IID_ISessionInternal, &IID_ITicketRequestor,
                          &IID_IAutoRetryOwner, &IID_IMessageQueueOwner}) {
    // Declared inside the loop, so the reference from one query is dropped before the next
    // interface is asked for.
    KVET::CComPtr<IUnknown> part;
    EXPECT_EQ(m_session->QueryInterface(*iid, reinterpret_cast<void**>(&part)), S_OK);
  }
}

TEST_F(SessionTest, ClientIdentityNeedsFourCharacters) {
  ASSERT_EQ(m_session->SetClientIdentity(u"Host", 3, 1, 2, 3, 4, 5), S_OK);
  // Three characters are refused where the four of "Host" were accepted. The nines differ from the
  // stored numbers, so the reads below also show that a refused call leaves the earlier identity
  // whole.
  EXPECT_EQ(m_session->SetClientIdentity(u"abc", 9, 9, 9, 9, 9, 9), E_INVALIDARG);
  char16_t* name = nullptr;
  int32_t id = 0, major = 0, minor = 0, point = 0, build = 0;
  uint32_t distribution = 0;
  ASSERT_EQ(m_session->GetClientIdentity(&name, &id, &major, &minor, &point, &build,
                                         &distribution),
            S_OK);
  EXPECT_EQ(QuibCompareString(name, u"Host"), 0);
  EXPECT_EQ(id, 3);
  EXPECT_EQ(build, 4);
  EXPECT_EQ(distribution, 5u);
  // The returned name belongs to the caller and is freed with QuibFreeString.
  QuibFreeString(name);
  // A single null out parameter, here major, is enough to have the call refused.
  EXPECT_EQ(m_session->GetClientIdentity(&name, &id, nullptr, &minor, &point, &build,
                                         &distribution),
            E_POINTER);
}

TEST_F(SessionTest, SettersRefuseBadValues) {
  // The calls run while the array is being initialised, from top to bottom, all on the same
  // session. A new row thus sees the settings that the rows above it have left behind.
  struct SCase {
    const char* what;
    HRESULT got;
    HRESULT want;
  } cases[] = {
      {"exclusive enterprise flags", m_session->SetFlags(0x14000), E_UNEXPECTED},
      {"keep-alive at the fudge factor", m_session->SetKeepAliveInterval(5), E_FAIL},
      {"keep-alive above it", m_session->SetKeepAliveInterval(6), S_OK},
      {"upgrade recommended offline", m_session->IsUpgradeRecommended(), E_UNEXPECTED},
      {"config server without url or host", m_session->SetDomainConfigServerConfig(
                                                 nullptr, 0, nullptr, nullptr),
       E_INVALIDARG},
      {"config server by url", m_session->SetDomainConfigServerConfig(nullptr, 0, u"u", nullptr),
       S_OK},
      {"client-API major 0", m_session->SetQelVersion(0, 1, 1, 1), E_UNEXPECTED},
      {"client-API build 0", m_session->SetQelVersion(1, 1, 1, 0), E_UNEXPECTED},
      {"configuration without host", m_session->SetConfiguration(nullptr, 5190, nullptr, 0),
       E_INVALIDARG},
      {"configuration without port", m_session->SetConfiguration(u"h", 0, nullptr, 0),
       E_INVALIDARG},
      {"null override address", m_session->SetOverrideIpAddress(nullptr), E_POINTER},
      {"client info without buffer", m_session->DumpClientInfo(nullptr, 0), E_UNEXPECTED},
  };
  // By now every call has been made, so this loop only compares results. Keep-alive shows a strict
  // limit: 5 is refused and 6 is accepted.
  for (const SCase& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST_F(SessionTest, UpgradeInfoByType) {
  // The pointer starts as a non-null dummy, so finding null afterwards proves that the call
  // cleared it even though it had no upgrade to give.
  IUpgradeInfo* info = reinterpret_cast<IUpgradeInfo*>(1);
  EXPECT_EQ(m_session->GetUpgradeInfo(static_cast<UpgradeType>(1), &info), S_FALSE);
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(m_session->GetUpgradeInfo(static_cast<UpgradeType>(2), &info), S_FALSE);
  EXPECT_EQ(m_session->GetUpgradeInfo(static_cast<UpgradeType>(4), &info), E_INVALIDARG);
  EXPECT_EQ(m_session->GetUpgradeInfo(static_cast<UpgradeType>(2), nullptr), E_POINTER);
}

TEST_F(SessionTest, FlagsDecideRateLimiting) {
  EXPECT_EQ(m_session->IsRateLimitingEnabled(), S_OK);
  ASSERT_EQ(m_session->SetFlags(SessionFlags_NoRateLimiting), S_OK);
  // S_FALSE is a success code too, so the answer must be compared exactly; SUCCEEDED would accept
  // both.
  EXPECT_EQ(m_session->IsRateLimitingEnabled(), S_FALSE);
}

TEST_F(SessionTest, InstancesBeforeSignOn) {
  int32_t count = 0;
  ASSERT_EQ(m_session->GetNumInstances(&count), S_OK);
  // The session counts itself as one instance before sign-on, so index 0 is valid and index 1 is
  // the first one out of range.
  EXPECT_EQ(count, 1);
  KVET::CComPtr<IUser> own;
  EXPECT_EQ(m_session->GetInstanceInfo(0, &own), S_OK);
  EXPECT_NE(own.Get(), nullptr);
  KVET::CComPtr<IUser> other;
  EXPECT_EQ(m_session->GetInstanceInfo(1, &other), E_INVALIDARG);
  // The user passed is the session's own, so the refusal is not about a null or foreign argument.
  EXPECT_EQ(m_session->UpdateInstanceInfo(own), E_UNEXPECTED);
  int32_t hostTime = -1;
  EXPECT_EQ(m_session->GetHostTime(&hostTime), S_OK);
}

TEST_F(SessionTest, ConfigurationRoundTrip) {
  ASSERT_EQ(m_session->SetConfiguration(u"login.example", 5190, nullptr, 0x402), S_OK);
  char16_t* host = nullptr;
  int32_t port = 0;
  uint32_t flags = 0;
  // The third out parameter may be null here, unlike the ones of GetClientIdentity.
  ASSERT_EQ(m_session->GetConfiguration(&host, &port, nullptr, &flags), S_OK);
  EXPECT_EQ(QuibCompareString(host, u"login.example"), 0);
  EXPECT_EQ(port, 5190);
  EXPECT_EQ(flags, 0x402u);
  QuibFreeString(host);
  // As the pointer starts non-null, this shows that success with no interface set writes null,
  // which leaves nothing to free.
  char16_t* name = reinterpret_cast<char16_t*>(1);
  ASSERT_EQ(m_session->GetNetworkInterface(&name), S_OK);
  EXPECT_EQ(name, nullptr);
}

// Which TLVs a client identification holds, by what is set.
TEST_F(SessionTest, ClientInfoTlvsFollowTheIdentity) {
  // The tags are listed in the order they are written. Major 1 alone brings 0x17, 0x18 and 0x19,
  // although minor and point are 0, while 0x1A appears only in the row with a build number.
  struct SCase {
    const char* what;
    int32_t id, major, minor, point, build;
    uint32_t distribution;
    const char16_t* language;
    bool qel;
    std::vector<uint16_t> tags;
  } cases[] = {
      {"name only", 0, 0, 0, 0, 0, 0, u"", false, {0xA2, 0xA3, 0xA4, 0xA5, 0x03}},
      {"version without build", 0, 1, 0, 0, 0, 0, u"", false,
       {0xA2, 0xA3, 0xA4, 0xA5, 0x03, 0x17, 0x18, 0x19}},
      {"everything", 0x10, 1, 2, 3, 4, 7, u"en", true,
       {0xA2, 0xA3, 0xA4, 0xA5, 0x9E, 0x9F, 0xA0, 0xA1, 0x03, 0x17, 0x18, 0x19, 0x1A, 0x16, 0x14,
        0x0F, 0x0E}},
  };
  for (const SCase& c : cases) {
    // A new session for each row keeps the identity and versions of one row out of the next. The
    // old reference is released first because the creation call overwrites the pointer.
    m_session.Release();
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Session, IID_ISessionInternal,
                                       reinterpret_cast<void**>(&m_session)),
              S_OK);
    ASSERT_EQ(m_session->SetClientIdentity(u"Client", c.id, c.major, c.minor, c.point, c.build,
                                           c.distribution),
              S_OK);
    ASSERT_EQ(m_session->SetLocale(c.language, c.qel ? u"us" : u"", nullptr), S_OK);
    if (c.qel) {
      ASSERT_EQ(m_session->SetQelVersion(6, 1, 0, 77), S_OK);
    }
    PelanTest::TTlvList tlvs = DumpTlvs();
    EXPECT_EQ(Tags(tlvs), c.tags) << c.what;
  }
  // Values of the last case.
  PelanTest::TTlvList tlvs = DumpTlvs();
  // The session of the last row is still in place, since the loop replaces it only at the start of
  // a pass. Numbers are written high byte first: 0x17 * 256 + 0x5E = 5888 + 94 = 5982.
  EXPECT_EQ(PelanTest::FindTlv(tlvs, 0xA5)->value, (Bytes{0x17, 0x5E}));     // 5982
  EXPECT_EQ(PelanTest::FindTlv(tlvs, 0xA1)->value, (Bytes{0x00, 77}));
  EXPECT_EQ(PelanTest::FindTlv(tlvs, 0x03)->value, (Bytes{'C', 'l', 'i', 'e', 'n', 't'}));
  // The second byte is the id 0x10 given to SetClientIdentity.
  EXPECT_EQ(PelanTest::FindTlv(tlvs, 0x16)->value, (Bytes{29, 0x10}));       // platform 29
  EXPECT_EQ(PelanTest::FindTlv(tlvs, 0x14)->value, (Bytes{0, 0, 0, 7}));
  EXPECT_EQ(PelanTest::FindTlv(tlvs, 0x0E)->value, (Bytes{'u', 's'}));
}

TEST_F(SessionTest, ClientInfoForms) {
  ASSERT_EQ(m_session->SetClientIdentity(u"Client", 1, 1, 0, 0, 1, 0), S_OK);
  KVET::CComPtr<IBuffer> buffer;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(&buffer)),
            S_OK);
  // DumpTlvs does not fit here, as it expects success and parses the bytes as TLVs. For form 1 the
  // test asks only that something was written.
  EXPECT_EQ(m_session->DumpClientInfo(buffer, 2), E_NOTIMPL);
  EXPECT_EQ(m_session->DumpClientInfo(buffer, 1), S_OK);
  int32_t total = 0;
  buffer->GetTotalBytes(&total);
  EXPECT_GT(total, 0);
}

// Adding 0x08 to 0x800 turns the value of 0x4A from 2 into 1, not 3, so the two flags do not
// simply combine. With no flags set, 0x4A is left out altogether, while 0x94 is present in each
// row.
TEST_F(SessionTest, ExtraSignOnDataByFlags) {
  struct SCase {
    uint32_t flags;
    std::map<uint16_t, uint8_t> tlvs;
  } cases[] = {
      {0, {{0x94, 0}}},
      {0x28, {{0x94, 0}, {0x4A, 0x81}}},
      {0x800, {{0x94, 0}, {0x4A, 2}}},
      {0x808, {{0x94, 0}, {0x4A, 1}}},
  };
  for (const SCase& c : cases) {
    ASSERT_EQ(m_session->SetFlags(c.flags), S_OK);
    // CreateAdditionalSignonData is called on the concrete class. The static cast checks nothing
    // at run time and relies on CLSID_Session having produced a ZOLT::TSession.
    auto* session = static_cast<ZOLT::TSession*>(m_session.Get());
    KVET::CComPtr<ITlvBlock> block;
    ASSERT_EQ(session->CreateAdditionalSignonData(&block), S_OK);
    KVET::CComPtr<IBuffer> buffer;
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer,
                                       reinterpret_cast<void**>(&buffer)),
              S_OK);
    // The pointer stays empty if the block lacks the interface, hence the check before Dump.
    KVET::CComQIPtr<IBufferable, &IID_IBufferable> bufferable(static_cast<IUnknown*>(block));
    ASSERT_TRUE(bufferable);
    ASSERT_EQ(bufferable->Dump(buffer, 0), S_OK);
    Bytes bytes = Contents(buffer);
    PelanTest::TTlvList tlvs;
    ASSERT_TRUE(PelanTest::ParseTlvs(bytes.data(), bytes.size(), &tlvs));
    // A map ignores the order of the TLVs, and a repeated tag would keep only its last value.
    std::map<uint16_t, uint8_t> got;
    for (const auto& tlv : tlvs) {
      // This has to stop the test, because the next line reads the first byte and an empty value
      // has none.
      ASSERT_EQ(tlv.value.size(), 1u) << c.flags;
      got[tlv.tag] = tlv.value[0];
    }
    EXPECT_EQ(got, c.tlvs) << c.flags;
  }
}

}  // namespace
