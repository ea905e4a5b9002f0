// The codec and the mapper against a real address-discovery server, stund (package
// stun-server), on 127.0.0.1 with its alternate 127.0.0.2; skipped with a message when
// it is not installed.
#include <gtest/gtest.h>

#include <memory>

#include "core/peer/nat_mapper.h"
#include "tests/core/peer/mapping_requestor.h"
#include "tests/core/peer/peer_test_util.h"
#include "tests/support/manual_timer.h"
#include "tests/support/message_fixture.h"
#include "tests/support/stun_daemons.h"

namespace PeerTest {
namespace {

// The server is real, so its answers take real time, while the mapper's own waits run on the
// manual clock that MakeMapper installs. Tests that use only the codec leave the mapper and the
// timers null.
class StundTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    ZoltTest::TCoreFixture::SetUp();
    std::string why;
    if (!m_stund.StartStund(&why)) {
      // Only a missing server skips the test; one that is installed but does not start fails it.
      // TearDown runs in both cases, so it has to cope with members that were not set.
      if (m_stund.Missing()) GTEST_SKIP() << why;
      FAIL() << why;
    }
  }
  void TearDown() override {
    // The mapper goes while its timers still exist, and DispatchAll runs what is left in the queue
    // before they go too.
    m_mapper.Release();
    if (m_timers) m_timers->DispatchAll();
    m_timers.reset();
    m_stund.Stop();
    ZoltTest::TCoreFixture::TearDown();
  }
  // A mapper on stund with its requests on 127.0.0.3, under the manual clock.
  void MakeMapper() {
    m_timers = std::make_unique<ZoltTest::TManualTimers>();
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_DatagramNatMapper, IID_IDatagramNatMapper,
                                       reinterpret_cast<void**>(&m_mapper)),
              S_OK);
    m_mapper->Init(u"127.0.0.1", static_cast<uint16_t>(m_stund.Port()), u"127.0.0.3");
  }
  // One request with flags; its answer.
  std::string Map(NatMappingFlags flags) {
    // The count is taken first, so that an earlier answer is not mistaken for this one.
    const size_t before = m_requestor.answers.size();
    EXPECT_EQ(m_mapper->RequestMapping(&m_requestor, 0, nullptr, 0, flags, nullptr), S_OK);
    // The first attempt waits for the clock, so nothing is sent before this step.
    m_timers->Advance(1);
    if (!QuibTest::RunUntil([&] { return m_requestor.answers.size() > before; }, 5000))
      return "none";
    m_mapper->ReleaseMapping(m_requestor.ports.back());
    return m_requestor.answers.back();
  }

  PeerTest::TStunDaemon m_stund;
  std::unique_ptr<ZoltTest::TManualTimers> m_timers;
  KVET::CComPtr<IDatagramNatMapper> m_mapper;
  TMappingRequestor m_requestor;
};

TEST_F(StundTest, ItsBindingResponseLoads) {
  TBytes answer = m_stund.Bind("127.0.0.3", 0, 5000);
  // The header is 20 bytes and each of the three addresses 4 + 8, which makes 56; the other two
  // attributes fill the remaining 32.
  ASSERT_EQ(answer.size(), 88u) << "MAPPED-, SOURCE-, CHANGED-ADDRESS, 0x0020 and 0x8022";
  HRESULT hr = E_FAIL;
  StunPtr message = Loaded(answer, &hr);
  ASSERT_EQ(hr, S_OK);
  StunMessageType type{};
  message->GetType(&type);
  EXPECT_EQ(type, StunMessageType_BindingResponse);
  uint32_t id = 0;
  message->GetRequestId(&id);
  EXPECT_EQ(id, 0x5EEDu);
  char16_t* host = nullptr;
  uint16_t port = 0;
  ASSERT_EQ(message->GetAddressAttribute(StunAttribute_MappedAddress, &host, &port), S_OK);
  EXPECT_EQ(TakeString(host), u"127.0.0.3");
  ASSERT_EQ(message->GetAddressAttribute(StunAttribute_ChangedAddress, &host, &port), S_OK);
  EXPECT_EQ(TakeString(host), u"127.0.0.2");
  EXPECT_EQ(port, m_stund.AlternatePort());
  // The load keeps the server's further attributes, and their raw bytes can be read by number
  // through a cast.
  for (uint32_t attribute : {0x0004u, 0x0020u, 0x8022u}) {
    BufferPtr value;
    EXPECT_EQ(message->GetBufferAttribute(static_cast<StunAttribute>(attribute), &value), S_OK)
        << attribute;
  }
}

TEST_F(StundTest, ChangeFlagsAnswerFromTheOtherAddressAndPort) {
  // Flag 4 asks for an answer from the other address, 2 for one from the other port, and 6 for
  // both. The sender of the answer shows what the server did.
  struct SCase {
    uint32_t flags;
    const char* host;
    bool alternatePort;
  } cases[] = {{4, "127.0.0.2", false}, {2, "127.0.0.1", true}, {6, "127.0.0.2", true}};
  for (const SCase& c : cases) {
    sockaddr_in from{};
    ASSERT_FALSE(m_stund.Bind("127.0.0.3", c.flags, 5000, &from).empty()) << c.flags;
    EXPECT_EQ(HostOf(from), c.host) << c.flags;
    EXPECT_EQ(ntohs(from.sin_port), c.alternatePort ? m_stund.AlternatePort() : m_stund.Port());
  }
}

TEST_F(StundTest, MapperLearnsItsAddressAndTheAlternate) {
  MakeMapper();
  // The plain request comes first because its answer brings the alternate address and port, which
  // decide whether a changed-address answer is accepted.
  const std::string first = Map(NatMappingFlags_None);
  ASSERT_EQ(first.rfind("complete 127.0.0.3:", 0), 0u) << first;
  ZOLT::TNatMapper* inside = static_cast<ZOLT::TNatMapper*>(m_mapper.Get());
  EXPECT_EQ(std::u16string(inside->Alternate().GetString()), u"127.0.0.2");
  EXPECT_EQ(inside->AlternatePort(), m_stund.AlternatePort());
  for (NatMappingFlags flags : {4u, 2u, 6u, static_cast<NatMappingFlags>(NatMappingFlags_AlternateServer)})
    EXPECT_EQ(Map(flags).rfind("complete 127.0.0.3:", 0), 0u) << "flags " << flags;
}

TEST_F(StundTest, AChangedAddressReplyFromAnUnknownHostIsIgnored) {
  MakeMapper();
  ASSERT_EQ(Map(NatMappingFlags_None).rfind("complete", 0), 0u);
  // The mapper now expects a changed-address answer from 127.0.0.5; stund answers from
  // 127.0.0.2.
  static_cast<ZOLT::TNatMapper*>(m_mapper.Get())->SetAlternate(u"127.0.0.5", 1);
  // This does not go through Map, which would wait 5000 ms for an answer that is not to come. The
  // first mapping left one answer, so a second would raise the count above 1.
  ASSERT_EQ(m_mapper->RequestMapping(&m_requestor, 0, nullptr, 0, NatMappingFlags_ChangeAddress,
                                     nullptr),
            S_OK);
  m_timers->Advance(1);
  // stund's answer comes within milliseconds; it must not complete the request.
  EXPECT_FALSE(QuibTest::RunUntil([&] { return m_requestor.answers.size() > 1; }, 300));
  // With no reply accepted, 1500 ms in doubling steps bring the request to its end, which the
  // requestor sees as an error.
  for (uint32_t step : {100u, 200u, 400u, 800u}) m_timers->Advance(step);
  EXPECT_EQ(m_requestor.answers.back(), "error");
}

}  // namespace
}  // namespace PeerTest
