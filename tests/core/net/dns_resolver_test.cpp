// TDnsResolver through its lookup seam: answers with one or all addresses, failures,
// a busy resolver, cancelling and releasing a resolver whose lookup is under way or
// whose answer is queued, and the local addresses.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/dns_resolver.h"
#include "interfaces/class_ids.h"
#include "runtime/alloc_string.h"
#include "tests/core/net/socket_test_util.h"
#include "tests/support/fake_object.h"
#include "tests/support/loopback_peer.h"

namespace NetTest {
namespace {

using QuibTest::RunUntil;
using ResolverPtr = KVET::CComPtr<IDnsResolver>;

uint32_t Ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return htonl(static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 |
               static_cast<uint32_t>(c) << 8 | d);
}

// The seam's script: names and their addresses; "slow.test" waits for g_slowGate.
std::map<std::string, std::vector<uint32_t>> g_answers;
// Points at the running test's m_gate and owns nothing. SetUp has to set it before "slow.test" is
// looked up, because ScriptedLookup uses it without a null check.
TGate* g_slowGate = nullptr;
// The lookup may run on another thread than the test, so the two counters below are changed
// through Change and awaited through WaitFor.
TWatch g_watch;
int g_slowEntered = 0;
int g_slowLeft = 0;
// The gate's Wait takes a stop flag. This one stays false, so a slow lookup goes on only when the
// gate is opened.
std::atomic<bool> g_neverStop{false};

// Returns 0 for a known name and 2 for an unknown one. The count is the full number of addresses
// even when they exceed the capacity, so with room for 125 a name with 126 stores 125 and reports
// 126, which lets the caller notice the overflow.
int ScriptedLookup(const char* name, uint32_t* addresses, int capacity, int* count) {
  *count = 0;
  if (std::string(name) == "slow.test") {
    // Counted before the wait, so that a helper thread can tell that the lookup has begun and open
    // the gate only then.
    g_watch.Change([] { ++g_slowEntered; });
    g_slowGate->Wait(g_neverStop);
    // Counted once the gate has let the lookup through but before the answer is returned, so a
    // value of 1 means that the answer is about to be handed over, not that it has been.
    g_watch.Change([] { ++g_slowLeft; });
    if (capacity > 0) addresses[0] = Ip(10, 9, 9, 9);
    *count = 1;
    return 0;
  }
  // The map is read here without a lock, so tests change g_answers only while no lookup is
  // running.
  auto found = g_answers.find(name);
  if (found == g_answers.end()) return 2;
  for (uint32_t address : found->second) {
    if (*count < capacity) addresses[*count] = address;
    ++*count;
  }
  return 0;
}

// Keeps each reply for the test to compare. It usually lives on the test's stack, so a request
// made with it has to be answered, cancelled or released before it goes out of scope.
class TRequestor : public IAddressRequestor {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IAddressRequestor, static_cast<IAddressRequestor*>(this)})
 public:
  HRESULT OnRequestAddressReply(IDnsResolver* resolver, const char16_t* address,
                                SocketStatus status) override {
    // Stored before onReply runs, so a callback that looks at the number of replies already counts
    // this one.
    replies.push_back({std::u16string(address), status});
    if (onReply) onReply(resolver);
    return S_OK;
  }
  struct SReply {
    std::u16string address;
    SocketStatus status;
  };
  std::vector<SReply> replies;
  std::function<void(IDnsResolver*)> onReply;
};

class DnsResolverTest : public TSocketFixture {
 protected:
  void SetUp() override {
    TSocketFixture::SetUp();
    g_answers = {{"three.test", {Ip(10, 0, 0, 1), Ip(10, 0, 0, 2), Ip(10, 0, 0, 3)}},
                 {"empty.test", {}}};
    std::vector<uint32_t> many;
    for (int i = 0; i < 126; ++i) many.push_back(Ip(10, 1, 0, static_cast<uint8_t>(i)));
    g_answers["many.test"] = many;
    g_answers["most.test"] = std::vector<uint32_t>(many.begin(), many.begin() + 125);
    g_slowGate = &m_gate;
    g_slowEntered = g_slowLeft = 0;
    // The lookup function is shared by all resolvers, so the former one is kept and put back in
    // TearDown.
    m_former = ZOLT::TDnsResolver::SetLookupFunction(&ScriptedLookup);
  }
  void TearDown() override {
    // Opened first, so that a slow lookup left over by a test that stopped early does not wait for
    // ever.
    m_gate.Open();
    ZOLT::TDnsResolver::SetLookupFunction(m_former);
    TSocketFixture::TearDown();
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; if creation
  // fails the caller gets whatever pointer was left, normally null.
  static ResolverPtr NewResolver() {
    ResolverPtr resolver;
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_DnsResolver, IID_IDnsResolver,
                                       reinterpret_cast<void**>(&resolver)),
              S_OK);
    return resolver;
  }

  // Opens the gate once the slow lookup has begun, from a helper thread.
  std::thread OpenGateWhenEntered() {
    // A helper is needed where the test's own thread is blocked, as in CancelRequestAddress, which
    // returns only after the lookup has ended. The caller has to join the thread, since destroying
    // a joinable std::thread ends the program.
    return std::thread([this] {
      g_watch.WaitFor([] { return g_slowEntered > 0; });
      m_gate.Open();
    });
  }

  TGate m_gate;
  ZOLT::ZoltHostLookup m_former = nullptr;
};

TEST_F(DnsResolverTest, AllAddressesAreJoinedByCommasInAnswerOrder) {
  ResolverPtr resolver = NewResolver();
  TRequestor requestor;
  ASSERT_EQ(resolver->RequestAddress(&requestor, u"three.test", DnsResolverFlags_AllAddresses),
            S_OK);
  ASSERT_TRUE(RunUntil([&] { return requestor.replies.size() == 1; }));
  EXPECT_EQ(requestor.replies[0].address, u"10.0.0.1,10.0.0.2,10.0.0.3");
  EXPECT_EQ(requestor.replies[0].status, SocketStatus_OK);
}

TEST_F(DnsResolverTest, OneAddressIsPickedUniformlyAndTheResolverIsReusedFromTheReply) {
  ResolverPtr resolver = NewResolver();
  TRequestor requestor;
  const size_t rounds = 300;
  // The first request is made below and the other 299 from inside the replies; the 300th reply
  // finds the count reached and asks no more. Accepting a request here requires the resolver to be
  // idle again before it calls the requestor.
  requestor.onReply = [&](IDnsResolver* r) {
    if (requestor.replies.size() < rounds) {
      EXPECT_EQ(r->RequestAddress(&requestor, u"three.test", 0), S_OK);
    }
  };
  ASSERT_EQ(resolver->RequestAddress(&requestor, u"three.test", 0), S_OK);
  ASSERT_TRUE(RunUntil([&] { return requestor.replies.size() == rounds; }, 20000));
  std::map<std::u16string, int> seen;
  for (const auto& reply : requestor.replies) ++seen[reply.address];
  ASSERT_EQ(seen.size(), 3u);
  // With 300 picks among three addresses each is expected about 100 times, with a standard
  // deviation of about 8. The bound of 50 is some six deviations away, so a uniform pick
  // practically never fails it.
  for (const auto& [address, times] : seen) EXPECT_GT(times, 50) << "uneven pick";
}

TEST_F(DnsResolverTest, FailuresReachTheRequestorAsHostNotFoundWithEmptyText) {
  struct SCase {
    const char16_t* host;
    SocketStatus status;
    std::u16string address;
  } cases[] = {
      {u"unknown.test", SocketStatus_HostNotFound, u""},
      {u"many.test", SocketStatus_HostNotFound, u""},  // 126 addresses do not fit
      {u"most.test", SocketStatus_OK, u"10.1.0.0"},    // 125 do
      {u"empty.test", SocketStatus_OK, u""},
  };
  for (const SCase& c : cases) {
    ResolverPtr resolver = NewResolver();
    TRequestor requestor;
    ASSERT_EQ(resolver->RequestAddress(&requestor, c.host, DnsResolverFlags_AllAddresses), S_OK);
    ASSERT_TRUE(RunUntil([&] { return requestor.replies.size() == 1; }));
    EXPECT_EQ(requestor.replies[0].status, c.status);
    // Compares only the start of the text, so that "most.test" can be checked by its first address
    // instead of by all 125.
    EXPECT_EQ(requestor.replies[0].address.substr(0, c.address.size()), c.address);
  }
  ResolverPtr resolver = NewResolver();
  EXPECT_EQ(resolver->RequestAddress(nullptr, nullptr, 0), E_INVALIDARG);
  EXPECT_EQ(resolver->RequestAddress(nullptr, u"", 0), E_INVALIDARG);
}

TEST_F(DnsResolverTest, ABusyResolverRefusesASecondRequestAndKeepsTheFirst) {
  ResolverPtr resolver = NewResolver();
  TRequestor requestor;
  std::thread opener = OpenGateWhenEntered();
  ASSERT_EQ(resolver->RequestAddress(&requestor, u"slow.test", 0), S_OK);
  // The helper may already have let the first lookup finish. The refusal must come even so,
  // because the resolver stays busy until its answer has been delivered, and that happens in
  // RunUntil below.
  EXPECT_EQ(resolver->RequestAddress(&requestor, u"three.test", 0), E_UNEXPECTED);
  ASSERT_TRUE(RunUntil([&] { return requestor.replies.size() == 1; }));
  opener.join();
  EXPECT_EQ(requestor.replies[0].address, u"10.9.9.9");
}

TEST_F(DnsResolverTest, CancelWaitsForTheLookupAndNothingIsDeliveredAfterIt) {
  ResolverPtr resolver = NewResolver();
  TRequestor requestor;
  std::thread opener = OpenGateWhenEntered();
  ASSERT_EQ(resolver->RequestAddress(&requestor, u"slow.test", 0), S_OK);
  EXPECT_EQ(resolver->CancelRequestAddress(), S_OK);
  opener.join();
  EXPECT_EQ(g_slowLeft, 1) << "cancel returned before the lookup thread ended";

  // A later answer through another resolver comes after anything the first one posted.
  ResolverPtr later = NewResolver();
  TRequestor laterRequestor;
  ASSERT_EQ(later->RequestAddress(&laterRequestor, u"three.test", 0), S_OK);
  ASSERT_TRUE(RunUntil([&] { return laterRequestor.replies.size() == 1; }));
  EXPECT_TRUE(requestor.replies.empty());
  EXPECT_EQ(resolver->RequestAddress(&requestor, u"three.test", 1), S_OK) << "idle again";
  ASSERT_TRUE(RunUntil([&] { return requestor.replies.size() == 1; }));
}

TEST_F(DnsResolverTest, ReleasingAResolverWhoseAnswerIsQueuedDeliversNothing) {
  TRequestor requestor;
  {
    ResolverPtr resolver = NewResolver();
    // The gate is open beforehand, so the lookup does not block. "slow.test" is used because its
    // end can be observed through g_slowLeft.
    m_gate.Open();
    ASSERT_EQ(resolver->RequestAddress(&requestor, u"slow.test", 0), S_OK);
    ASSERT_TRUE(g_watch.WaitFor([] { return g_slowLeft == 1; }));
    EXPECT_EQ(resolver->CancelRequestAddress(), S_OK);
  }
  {
    ResolverPtr busy = NewResolver();
    ASSERT_EQ(busy->RequestAddress(&requestor, u"three.test", 0), S_OK);
  }  // released while its lookup may still run: the release waits for it
  // Delivers whatever is still queued. The requestor outlives both resolvers, so a stray answer
  // would be recorded and fail the check below.
  QuibDispatchMessages(-1);
  EXPECT_TRUE(requestor.replies.empty());
}

TEST_F(DnsResolverTest, LocalAddressesComeAsAStringList) {
  ResolverPtr resolver = NewResolver();
  EXPECT_EQ(resolver->GetLocalAddresses(nullptr), E_UNEXPECTED);
  char host[256] = {};
  // One byte less than the buffer is offered, so the last byte stays zero and ends the text even
  // if the name is cut.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  // GetLocalAddresses looks up the machine's own name through the same seam, so the script needs
  // an entry under that name.
  g_answers[host] = {Ip(192, 168, 7, 1), Ip(10, 7, 0, 2)};
  KVET::CComPtr<IStringList> list;
  ASSERT_EQ(resolver->GetLocalAddresses(&list), S_OK);
  int32_t count = 0;
  list->GetCount(&count);
  ASSERT_EQ(count, 2);
  char16_t* second = nullptr;
  // The string belongs to the caller, who frees it with QuibFreeString.
  list->GetString(1, &second);
  EXPECT_EQ(std::u16string(second), u"10.7.0.2");
  QuibFreeString(second);

  // Without the entry the scripted lookup returns 2, which comes out as E_FAIL and no list.
  g_answers.erase(host);
  KVET::CComPtr<IStringList> none;
  EXPECT_EQ(resolver->GetLocalAddresses(&none), E_FAIL);
}

TEST_F(DnsResolverTest, TheSystemLookupFindsLocalhost) {
  // Null selects the system's own lookup; TearDown puts the former function back. The result
  // depends on the machine resolving "localhost" to 127.0.0.1.
  ZOLT::TDnsResolver::SetLookupFunction(nullptr);
  ResolverPtr resolver = NewResolver();
  TRequestor requestor;
  ASSERT_EQ(resolver->RequestAddress(&requestor, u"localhost", 0), S_OK);
  ASSERT_TRUE(RunUntil([&] { return requestor.replies.size() == 1; }));
  EXPECT_EQ(requestor.replies[0].status, SocketStatus_OK);
  EXPECT_EQ(requestor.replies[0].address, u"127.0.0.1");
}

}  // namespace
}  // namespace NetTest
