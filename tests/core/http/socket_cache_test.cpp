// The socket cache against loopback peers, under the manual timer: reuse, the queue at
// the maximum, Clear, eviction, idle close, cancel, proxies and the SSL path (through
// the pass-through SSL socket).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/core/http/http_test_util.h"
#include "tests/support/fake_object.h"
#include "tests/support/stub_hops.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/plain_ssl_socket.h"

namespace {

using NetTest::TLoopbackPeer;

// Where a peer thread wakes the test's message loop: the test thread's queue and a
// message id without callback (the message only ends the loop's wait).
struct SWaker {
  // Atomic because peer threads read it while the test thread sets and clears it. Null means that
  // nobody is to be woken.
  std::atomic<void*> queue{nullptr};
  uint32_t id = 0;
  void Wake() {
    // The pointer is loaded once, so the value tested is the value used even if the test thread
    // clears it in between.
    if (void* q = queue.load()) QuibPostMessage(q, id, nullptr, nullptr);
  }
};

// Reads until the client ends the stream; counts the connections that ended.
TLoopbackPeer::THandler HoldUntilClosed(std::atomic<int>* ended, SWaker* waker) {
  // The handler keeps bare pointers, so the counter and the waker must outlive the peer that runs
  // it.
  return [ended, waker](TLoopbackPeer& peer, int descriptor) {
    char block[256];
    while (peer.ReadSome(descriptor, block, sizeof block) > 0) {
    }
    // Counted before the wake-up, so the loop finds the new number when it tests its condition
    // again.
    ++*ended;
    waker->Wake();
  };
}

// One entry for each callback. A non-null socket carries a reference that the list owns until
// ReleaseAll.
struct SReply {
  int context;
  ISocket* socket;  // null for an error
  SocketStatus status;
};

// A context object that carries a number.
class TContext : public IUnknown {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IUnknown, static_cast<IUnknown*>(this)})
 public:
  int number = 0;
};

class TSocketCacheRequestor : public ISocketRequestor {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_ISocketRequestor, static_cast<ISocketRequestor*>(this)})
 public:
  HRESULT OnSocketReply(IUnknown* context, ISocket* socket) override {
    // The reference keeps the object alive after the cache has closed it. It also keeps its
    // address from being reused, so the tests can tell sockets apart by comparing pointers.
    socket->AddRef();
    // The cast holds only because the tests pass TContext objects as contexts.
    replies.push_back({static_cast<TContext*>(context)->number, socket, SocketStatus_OK});
    return S_OK;
  }
  HRESULT OnSocketError(IUnknown* context, SocketStatus status) override {
    replies.push_back({static_cast<TContext*>(context)->number, nullptr, status});
    return S_OK;
  }
  // Skips error entries, which have no socket. Clearing the list makes a second call harmless,
  // which the SSL fixture relies on.
  void ReleaseAll() {
    for (SReply& r : replies) {
      if (r.socket) r.socket->Release();
    }
    replies.clear();
  }
  std::vector<SReply> replies;
};

using TDirectProxy = ZoltTest::TPlainSocketHop;

class TControl : public ISslControl {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_ISslControl, static_cast<ISslControl*>(this)})
 public:
  HRESULT OnCertificateVerify(ISslBox*, IX509Certificate*, int32_t) override { return S_OK; }
};

class SocketCacheTest : public ZoltTest::TTimedFixture {
 protected:
  void SetUp() override {
    TTimedFixture::SetUp();
    // The plain id is written before the queue is published. Wake reads it only after loading a
    // non-null queue, so a peer thread cannot see the queue with an id not yet set.
    m_waker.id = QuibRequestMessageId();
    m_waker.queue = QuibGetMessageQueue();
    m_cache.Attach(ZoltTest::CreateCore<ISocketCache>(CLSID_SocketCache, IID_ISocketCache));
    ASSERT_TRUE(m_cache);
    for (int i = 0; i < 8; ++i) m_contexts[i].number = i;
  }
  void TearDown() override {
    // The order matters: sockets and cache go first, then the peers, whose threads post with the
    // waker's queue and id. The id is given back only after the remaining messages have been
    // dispatched, and the reference counts are checked last.
    m_requestor.ReleaseAll();
    m_cache.Release();
    m_peer.Stop();
    m_other.Stop();
    m_waker.queue = nullptr;
    QuibDispatchMessages(-1);
    QuibReleaseMessageId(m_waker.id);
    EXPECT_EQ(m_requestor.refs, 0);
    for (TContext& c : m_contexts) EXPECT_EQ(c.refs, 0);
    TTimedFixture::TearDown();
  }

  // S_OK means only that the request was accepted; the socket or the error comes later through the
  // requestor. Both peers share one address, so the port alone separates destinations.
  HRESULT Request(int context, TLoopbackPeer& peer, bool ssl = false) {
    return m_cache->RequestSocket(&m_requestor, u"127.0.0.1", peer.Port(), ssl,
                                  &m_contexts[context]);
  }
  // Counts all replies since the start of the test, not just new ones: after two replies, the next
  // wait is for three.
  bool WaitReplies(size_t n) {
    return QuibTest::RunUntil([&] { return m_requestor.replies.size() >= n; });
  }
  // Returns a borrowed pointer, null for an error reply; the reference stays with the list.
  ISocket* SocketOf(size_t reply) { return m_requestor.replies.at(reply).socket; }
  std::vector<int> Order() {
    std::vector<int> order;
    for (const SReply& r : m_requestor.replies) order.push_back(r.context);
    return order;
  }

  // The waker and the counters are declared ahead of the peers because the handlers point to them:
  // members are destroyed in reverse order, so the peers go first.
  SWaker m_waker;
  std::atomic<int> m_ended{0};
  std::atomic<int> m_otherEnded{0};
  TLoopbackPeer m_peer{HoldUntilClosed(&m_ended, &m_waker)};
  TLoopbackPeer m_other{HoldUntilClosed(&m_otherEnded, &m_waker)};
  TSocketCacheRequestor m_requestor;
  TContext m_contexts[8];
  KVET::CComPtr<ISocketCache> m_cache;
};

TEST_F(SocketCacheTest, ReleasedSocketIsHandedOutAgainThroughAPostedReply) {
  ASSERT_EQ(Request(0, m_peer), S_OK);
  ASSERT_TRUE(WaitReplies(1));
  ISocket* first = SocketOf(0);
  ASSERT_NE(first, nullptr);
  // The second argument chooses the socket's fate: false keeps it for reuse, true closes it.
  EXPECT_EQ(m_cache->ReleaseSocket(first, false), S_OK);

  ASSERT_EQ(Request(1, m_peer), S_OK);
  EXPECT_EQ(m_requestor.replies.size(), 1u) << "a pooled reply came from inside RequestSocket";
  ASSERT_TRUE(WaitReplies(2));
  EXPECT_EQ(SocketOf(1), first);

  // Another port is another connection.
  ASSERT_EQ(m_cache->ReleaseSocket(first, false), S_OK);
  ASSERT_EQ(Request(2, m_other), S_OK);
  ASSERT_TRUE(WaitReplies(3));
  EXPECT_NE(SocketOf(2), first);
  EXPECT_EQ(m_cache->ReleaseSocket(SocketOf(2), true), S_OK);
  EXPECT_EQ(m_cache->Clear(), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_ended == 1 && m_otherEnded == 1; }));
  // Two requests went to this peer, but the second was served with the kept socket.
  EXPECT_EQ(m_peer.Accepted(), 1);
}

TEST_F(SocketCacheTest, RequestsBeyondTheMaximumWaitAndAreServedInOrder) {
  // Four is the default maximum, so these requests use up every place and the next two have to
  // wait.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Request(i, m_peer), S_OK);
  ASSERT_TRUE(WaitReplies(4));
  ASSERT_EQ(Request(4, m_peer), S_OK);
  ASSERT_EQ(Request(5, m_peer), S_OK);
  // Gives a reply that was wrongly posted the chance to arrive before the count is checked.
  QuibDispatchMessages(-1);
  EXPECT_EQ(m_requestor.replies.size(), 4u);

  // A closed socket makes room for a new connection, a pooled one is reused.
  ISocket* kept = SocketOf(1);
  EXPECT_EQ(m_cache->ReleaseSocket(SocketOf(0), true), S_OK);
  ASSERT_TRUE(WaitReplies(5));
  EXPECT_EQ(m_cache->ReleaseSocket(kept, false), S_OK);
  ASSERT_TRUE(WaitReplies(6));
  EXPECT_EQ(Order(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(SocketOf(5), kept);
  for (size_t i = 1; i < 6; ++i) {
    // Replies 1 and 5 hold the same socket, so it is released only under index 5. Socket 0 was
    // closed above; with 2, 3, 4 and 5 that makes five ended connections.
    if (i != 1) m_cache->ReleaseSocket(SocketOf(i), true);
  }
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_ended == 5; }));
  EXPECT_EQ(m_peer.Accepted(), 5);
}

TEST_F(SocketCacheTest, LoweredMaximumNeverEvictsASocketInUse) {
  ASSERT_EQ(Request(0, m_peer), S_OK);
  ASSERT_EQ(Request(1, m_peer), S_OK);
  ASSERT_TRUE(WaitReplies(2));
  EXPECT_EQ(m_cache->SetMaxSockets(1), S_OK);
  ASSERT_EQ(Request(2, m_other), S_OK);
  // Leaves one socket pooled and one in use. The one in use already fills the lowered maximum, so
  // request 2 keeps waiting.
  EXPECT_EQ(m_cache->ReleaseSocket(SocketOf(0), false), S_OK);
  QuibDispatchMessages(-1);
  EXPECT_EQ(m_requestor.replies.size(), 2u) << "one socket is still in use, the maximum is 1";
  // Now nothing is in use. Both pooled sockets lead to the wrong port, so the waiting request
  // needs a new connection.
  EXPECT_EQ(m_cache->ReleaseSocket(SocketOf(1), false), S_OK);
  ASSERT_TRUE(WaitReplies(3));
  int32_t port = 0;
  char16_t* host = nullptr;
  ASSERT_EQ(SocketOf(2)->GetRemoteAddress(&host, &port), S_OK);
  // The address string belongs to the caller and has to be freed.
  QuibFreeString(host);
  EXPECT_EQ(port, m_other.Port());
  // Making room closed the oldest pooled socket; the other pooled one stays.
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_ended == 1; }));
  m_cache->ReleaseSocket(SocketOf(2), true);
  m_cache->Clear();
  // The peer's two ends are the socket closed to make room and the pooled one closed by Clear.
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_ended == 2 && m_otherEnded == 1; }));
}

TEST_F(SocketCacheTest, ClearClosesPooledSocketsAndThoseInUseWhenReleased) {
  ASSERT_EQ(Request(0, m_peer), S_OK);
  ASSERT_EQ(Request(1, m_peer), S_OK);
  ASSERT_TRUE(WaitReplies(2));
  m_cache->ReleaseSocket(SocketOf(0), false);
  EXPECT_EQ(m_cache->Clear(), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_ended == 1; }));
  // The socket is closed although false asks to keep it, because Clear also applies to sockets
  // that were in use at the time.
  EXPECT_EQ(m_cache->ReleaseSocket(SocketOf(1), false), S_OK);  // made before Clear
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_ended == 2; }));
  // The pointer is still valid through the reference in the reply list, though the cache has
  // forgotten the socket.
  EXPECT_EQ(m_cache->ReleaseSocket(SocketOf(1), false), E_FAIL);  // no longer known
  ASSERT_EQ(Request(2, m_peer), S_OK);
  ASSERT_TRUE(WaitReplies(3));
  m_cache->ReleaseSocket(SocketOf(2), true);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_ended == 3; }));
  EXPECT_EQ(m_peer.Accepted(), 3);
}

TEST_F(SocketCacheTest, PooledSocketIsClosedAfterSeventyFiveIdleSeconds) {
  ASSERT_EQ(Request(0, m_peer), S_OK);
  ASSERT_TRUE(WaitReplies(1));
  m_cache->ReleaseSocket(SocketOf(0), false);
  m_timers->Advance(74000);
  QuibDispatchMessages(-1);
  EXPECT_EQ(m_ended, 0);
  // The manual clock now stands at 75.5 seconds after the 74 above, just past the limit.
  m_timers->Advance(1500);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_ended == 1; }));
  ASSERT_EQ(Request(1, m_peer), S_OK);
  ASSERT_TRUE(WaitReplies(2));
  m_cache->ReleaseSocket(SocketOf(1), true);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_ended == 2; }));
  EXPECT_EQ(m_peer.Accepted(), 2);
}

TEST_F(SocketCacheTest, CancelDropsQueuedRequestsAndConnectingSockets) {
  TSocketCacheRequestor other;
  ASSERT_EQ(Request(0, m_peer), S_OK);
  // No messages were dispatched since the request, so its reply cannot have been delivered yet.
  ASSERT_EQ(m_cache->CancelRequests(&m_requestor), S_OK);  // still connecting
  ASSERT_EQ(m_cache->RequestSocket(&other, u"127.0.0.1", m_peer.Port(), false, &m_contexts[1]),
            S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return other.replies.size() == 1; }));
  // The other requestor still holds its socket, so the connection that ended is the cancelled one.
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_ended == 1; }));
  EXPECT_TRUE(m_requestor.replies.empty());

  // The other requestor's socket fills the single place, which forces the next request into the
  // queue.
  m_cache->SetMaxSockets(1);
  ASSERT_EQ(Request(2, m_peer), S_OK);  // queued
  ASSERT_EQ(m_cache->CancelRequests(&m_requestor), S_OK);
  // Frees a socket that fits the cancelled request exactly; a request left in the queue would be
  // answered with it.
  m_cache->ReleaseSocket(other.replies[0].socket, false);
  QuibDispatchMessages(-1);
  EXPECT_TRUE(m_requestor.replies.empty());
  // This requestor is local and TearDown releases only the fixture's own, so its sockets must be
  // let go here. The zero count shows that the cache holds no reference to it either.
  other.ReleaseAll();
  EXPECT_EQ(other.refs, 0);
}

TEST_F(SocketCacheTest, FailedConnectionIsReportedWithItsStatus) {
  const int closedPort = NetTest::RefusedPort();
  // Even with a refused port the call succeeds, and the failure arrives through OnSocketError.
  // Context 3 differs from the default number 0, so the check shows that the right context came
  // back.
  ASSERT_EQ(m_cache->RequestSocket(&m_requestor, u"127.0.0.1", closedPort, false, &m_contexts[3]),
            S_OK);
  ASSERT_TRUE(WaitReplies(1));
  EXPECT_EQ(m_requestor.replies[0].context, 3);
  EXPECT_EQ(m_requestor.replies[0].socket, nullptr);
  EXPECT_NE(m_requestor.replies[0].status, SocketStatus_OK);
}

// Every tunnel of a tunnelling proxy leads to the host it was opened for, so a kept
// socket serves only its own destination.
TEST_F(SocketCacheTest, BehindAProxyAPooledSocketServesOnlyItsOwnDestination) {
  TDirectProxy proxy;
  m_cache->SetProxy(&proxy);
  ASSERT_EQ(Request(0, m_peer), S_OK);
  ASSERT_TRUE(WaitReplies(1));
  m_cache->ReleaseSocket(SocketOf(0), false);
  ASSERT_EQ(Request(1, m_other), S_OK);
  ASSERT_TRUE(WaitReplies(2));
  EXPECT_NE(SocketOf(1), SocketOf(0));
  EXPECT_EQ(proxy.made, 2);
  m_cache->ReleaseSocket(SocketOf(1), false);
  // Two sockets are pooled at this point. The one for m_peer must be picked although the other was
  // released later.
  ASSERT_EQ(Request(2, m_peer), S_OK);
  ASSERT_TRUE(WaitReplies(3));
  EXPECT_EQ(SocketOf(2), SocketOf(0));
  EXPECT_EQ(proxy.made, 2);
  IProxyDescriptor* got = nullptr;
  EXPECT_EQ(m_cache->GetProxy(&got), S_OK);
  EXPECT_EQ(got, &proxy);
  // GetProxy hands out a counted reference; keeping it would spoil the zero count below.
  got->Release();
  m_cache->ReleaseSocket(SocketOf(2), true);
  m_cache->ReleaseSocket(SocketOf(1), true);
  // The proxy lives on the stack, so the cache has to drop it before the test returns.
  m_cache->SetProxy(nullptr);
  EXPECT_EQ(proxy.refs, 0);
}

class SocketCacheSslTest : public SocketCacheTest {
 protected:
  void SetUp() override {
    SocketCacheTest::SetUp();
    m_factory = new ZoltTest::TPlainSslSocketFactory;
    ASSERT_EQ(DwemRegisterClassObject(CLSID_SslSocket, m_factory), S_OK);
  }
  void TearDown() override {
    // Sockets and cache go before the factory that made the sockets. The base TearDown then
    // repeats both steps on an empty list and an empty pointer.
    m_requestor.ReleaseAll();
    m_cache.Release();
    DwemUnregisterClassObject(CLSID_SslSocket);
    m_factory->Release();
    SocketCacheTest::TearDown();
  }
  ZoltTest::TPlainSslSocketFactory* m_factory = nullptr;
};

TEST_F(SocketCacheSslTest, SslSocketsGetControlAndProxyAndReuseOnlyTheirDestination) {
  TControl control;
  TDirectProxy plainProxy;
  TDirectProxy sslProxy;
  m_cache->SetSslControl(&control);
  m_cache->SetSslProxy(&sslProxy);
  m_cache->SetProxy(&plainProxy);
  ASSERT_EQ(Request(0, m_peer, true), S_OK);
  ASSERT_TRUE(WaitReplies(1));
  ASSERT_EQ(m_factory->records.size(), 1u);
  EXPECT_TRUE(m_factory->records[0].initialised);
  EXPECT_EQ(m_factory->records[0].control, &control);
  EXPECT_EQ(m_factory->records[0].proxy, &sslProxy);
  // The SSL connection went through the SSL proxy alone, although a plain proxy is set as well.
  EXPECT_EQ(plainProxy.made, 0);

  m_cache->ReleaseSocket(SocketOf(0), false);
  ASSERT_EQ(Request(1, m_other, true), S_OK);  // another port: not the pooled socket
  ASSERT_TRUE(WaitReplies(2));
  EXPECT_NE(SocketOf(1), SocketOf(0));
  EXPECT_EQ(m_factory->records.size(), 2u);
  // An SSL socket for this very host and port is in the pool, so a new plain connection shows that
  // the kind of socket is part of the match.
  ASSERT_EQ(Request(2, m_peer, false), S_OK);  // plain never takes an SSL socket
  ASSERT_TRUE(WaitReplies(3));
  EXPECT_EQ(plainProxy.made, 1);
  ASSERT_EQ(Request(3, m_peer, true), S_OK);
  ASSERT_TRUE(WaitReplies(4));
  EXPECT_EQ(SocketOf(3), SocketOf(0));

  ISslControl* gotControl = nullptr;
  EXPECT_EQ(m_cache->GetSslControl(&gotControl), S_OK);
  EXPECT_EQ(gotControl, &control);
  gotControl->Release();
  // Starts at 1 because replies 0 and 3 hold the same socket.
  for (size_t i = 1; i < 4; ++i) m_cache->ReleaseSocket(SocketOf(i), true);
  m_cache->SetProxy(nullptr);
  m_cache->SetSslProxy(nullptr);
}

TEST_F(SocketCacheTest, SettingsAndUnknownSockets) {
  int32_t max = 0;
  EXPECT_EQ(m_cache->GetMaxSockets(&max), S_OK);
  // The queue test depends on this default when it fills the cache with four requests.
  EXPECT_EQ(max, 4);
  char16_t* address = nullptr;
  EXPECT_EQ(m_cache->GetNetworkInterface(&address), E_UNEXPECTED);
  EXPECT_EQ(m_cache->GetNetworkInterface(nullptr), E_POINTER);
  m_cache->SetNetworkInterface(u"127.0.0.1");
  ASSERT_EQ(m_cache->GetNetworkInterface(&address), S_OK);
  EXPECT_EQ(HttpTest::Take(address), u"127.0.0.1");
  // Starts from a non-null value so that the check below proves the getter writes null when no
  // proxy is set.
  IProxyDescriptor* proxy = reinterpret_cast<IProxyDescriptor*>(1);
  EXPECT_EQ(m_cache->GetProxy(&proxy), S_OK);
  EXPECT_EQ(proxy, nullptr);
  EXPECT_EQ(m_cache->GetSslProxy(nullptr), E_POINTER);
  KVET::CComPtr<ISocket> stranger;
  stranger.Attach(ZoltTest::CreateCore<ISocket>(CLSID_Socket, IID_ISocket));
  // The cache did not create this socket, so it refuses to take it back.
  EXPECT_EQ(m_cache->ReleaseSocket(stranger, false), E_FAIL);
  // The bound interface is used for connections.
  ASSERT_EQ(Request(0, m_peer), S_OK);
  ASSERT_TRUE(WaitReplies(1));
  m_cache->ReleaseSocket(SocketOf(0), true);
}

}  // namespace
