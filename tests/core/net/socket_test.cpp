// TSocket over loopback: connects by dotted address and by name, refused connects,
// partial reads and writes, orderly close against reset, listening and accepting,
// datagrams, and the socket thread's lifetime with sockets on two threads.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/net/dns_resolver.h"
#include "core/net/socket.h"
#include "runtime/alloc_string.h"
#include "tests/core/net/socket_test_util.h"
#include "tests/support/loopback_peer.h"

namespace NetTest {
namespace {

using QuibTest::RunUntil;

// Zeroed in SetUp, so a test can show that a dotted address needed no lookup and that a name
// needed exactly one. Being atomic, the count holds whichever thread the resolver calls from.
std::atomic<int> g_lookups{0};

// Answers "peer.test" with 127.0.0.1 and fails every other name.
int LoopbackLookup(const char* name, uint32_t* addresses, int capacity, int* count) {
  // Counted before the name is checked, so a failed lookup counts too.
  ++g_lookups;
  *count = 0;
  // A nonzero return means failure, with the count already set to 0. The socket's owner then hears
  // "closed:3".
  if (std::string(name) != "peer.test") return 1;
  // Addresses are handed over in network byte order. With a capacity of 0 nothing is stored, yet
  // the count still reports the one address found.
  if (capacity > 0) addresses[0] = htonl(INADDR_LOOPBACK);
  *count = 1;
  return 0;
}

class SocketTest : public TSocketFixture {
 protected:
  // The lookup function is set by a static call rather than on one object, so the former one is
  // kept and put back in TearDown. Otherwise later tests would resolve names through
  // LoopbackLookup.
  void SetUp() override {
    TSocketFixture::SetUp();
    g_lookups = 0;
    m_formerLookup = ZOLT::TDnsResolver::SetLookupFunction(&LoopbackLookup);
  }
  void TearDown() override {
    ZOLT::TDnsResolver::SetLookupFunction(m_formerLookup);
    TSocketFixture::TearDown();
  }

  // Connects socket (owned by recorder) to 127.0.0.1:port and waits for the outcome.
  SocketPtr ConnectTo(const char16_t* host, int port, TSocketRecorder* recorder) {
    SocketPtr socket = NewSocket();
    // Attached before Connect, so even the first notice is recorded.
    recorder->Attach(socket);
    // Connect only starts the attempt. A refused port and an unknown name also return S_OK here
    // and are reported later through the recorder.
    EXPECT_EQ(socket->Connect(host, port, nullptr, 0), S_OK);
    // Success and failure both end the wait. closedStatus starts at -1, so a value of 0 or more
    // means that the close notice has come.
    EXPECT_TRUE(RunUntil([&] { return recorder->Saw("established") || recorder->closedStatus >= 0; }));
    return socket;
  }

  // Makes a single Write and returns the part of the text that was taken. Callers compare it with
  // what they passed to see whether the write was complete.
  static std::string Send(ISocket* socket, const std::string& text) {
    OutputPtr output(socket);
    int32_t sent = 0;
    EXPECT_EQ(output->Write(static_cast<int32_t>(text.size()),
                            reinterpret_cast<const uint8_t*>(text.data()), &sent),
              S_OK);
    return text.substr(0, static_cast<size_t>(sent));
  }

  ZOLT::ZoltHostLookup m_formerLookup = nullptr;
};

TEST_F(SocketTest, ConnectsToADottedAddressWithoutALookupAndEchoes) {
  TLoopbackPeer peer(TLoopbackPeer::Echo());
  TSocketRecorder recorder;
  std::string echoed;
  SocketPtr socket = ConnectTo(u"127.0.0.1", peer.Port(), &recorder);
  // The hook can be set after connecting because the echo peer has nothing to send back until the
  // test writes.
  recorder.onData = [&] { Drain(socket, &echoed); };
  ASSERT_EQ(recorder.events.front(), "established");
  EXPECT_EQ(Send(socket, "hello, loopback"), "hello, loopback");
  EXPECT_TRUE(RunUntil([&] { return echoed == "hello, loopback"; }));
  EXPECT_EQ(g_lookups, 0);

  char16_t* local = nullptr;
  int32_t localPort = 0, remotePort = 0;
  EXPECT_EQ(socket->GetLocalAddress(&local, &localPort), S_OK);
  EXPECT_EQ(std::u16string(local), u"127.0.0.1");
  // The address string belongs to the caller, who must release it with QuibFreeString.
  QuibFreeString(local);
  EXPECT_NE(localPort, 0);
  // A null host pointer is accepted when only the port is wanted.
  EXPECT_EQ(socket->GetRemoteAddress(nullptr, &remotePort), S_OK);
  EXPECT_EQ(remotePort, peer.Port());
  EXPECT_EQ(socket->SetNoDelay(true), S_OK);

  recorder.Detach(socket);
  EXPECT_EQ(socket->Close(), S_OK);
  // Only the first Close of an open socket returns S_OK. A further one returns S_FALSE, and the
  // calls below then fail with their own codes.
  EXPECT_EQ(socket->Close(), S_FALSE);
  EXPECT_EQ(socket->GetLocalAddress(nullptr, nullptr), E_UNEXPECTED);
  EXPECT_EQ(socket->SetNoDelay(true), E_FAIL);
}

TEST_F(SocketTest, ConnectsToANameThroughTheResolverOrReportsHostNotFound) {
  TLoopbackPeer peer(TLoopbackPeer::Echo());
  TSocketRecorder found;
  SocketPtr socket = ConnectTo(u"peer.test", peer.Port(), &found);
  EXPECT_EQ(found.events.front(), "established");
  EXPECT_EQ(g_lookups, 1);
  found.Detach(socket);
  socket->Close();

  TSocketRecorder missing;
  SocketPtr lost = ConnectTo(u"nowhere.test", peer.Port(), &missing);
  // Both stream owners hear of the end before the socket owner does, and no "established" comes
  // first.
  EXPECT_EQ(missing.events, (std::vector<std::string>{"in-closed", "out-closed", "closed:3"}));
  EXPECT_EQ(lost->Close(), S_FALSE) << "a failed lookup closes the socket";
}

TEST_F(SocketTest, ARefusedConnectTellsBothStreamOwnersThenTheSocketOwner) {
  TSocketRecorder recorder;
  SocketPtr socket = ConnectTo(u"127.0.0.1", RefusedPort(), &recorder);
  EXPECT_EQ(recorder.events,
            (std::vector<std::string>{"in-closed", "out-closed", "closed:4"}));
  // Unlike a failed lookup, a refused connect leaves the socket open, so connecting again is an
  // error until Close has run. That is also why the first Close below returns S_OK.
  EXPECT_EQ(socket->Connect(u"127.0.0.1", 1, nullptr, 0), E_UNEXPECTED)
      << "the socket stays open until Close";
  EXPECT_EQ(socket->Close(), S_OK);
  EXPECT_EQ(socket->Close(), S_FALSE);
}

TEST_F(SocketTest, ConnectRefusesBadArguments) {
  SocketPtr socket = NewSocket();
  EXPECT_EQ(socket->Connect(nullptr, 80, nullptr, 0), E_INVALIDARG);
  EXPECT_EQ(socket->Connect(u"", 80, nullptr, 0), E_INVALIDARG);
  // The highest port number is 65535, so 70000 is turned down at once as an argument.
  EXPECT_EQ(socket->Connect(u"127.0.0.1", 70000, nullptr, 0), E_INVALIDARG);
  // A local address that cannot be used gives E_FAIL, not E_INVALIDARG.
  EXPECT_EQ(socket->Connect(u"127.0.0.1", 80, u"not-an-address", 0), E_FAIL);
  // S_FALSE shows that none of the failed calls left the socket open.
  EXPECT_EQ(socket->Close(), S_FALSE);
}

// The peer sends 100 bytes, then 5 more once the gate opens.
TEST_F(SocketTest, APartialReadAnnouncesTheRestAndADrainingReadWaitsForNewData) {
  // Declared before the peer, whose handler refers to it, so it is destroyed after the peer.
  TGate more;
  TLoopbackPeer peer([&](TLoopbackPeer& p, int descriptor) {
    std::string hundred(100, 'a');
    p.WriteAll(descriptor, hundred.data(), hundred.size());
    if (more.Wait(p.Stopping())) p.WriteAll(descriptor, "bbbbb", 5);
    char byte;
    // Waits for the client to close, so the end of the connection does not mix with the data
    // notices being counted.
    p.ReadSome(descriptor, &byte, 1);
  });
  TSocketRecorder recorder;
  SocketPtr socket = ConnectTo(u"127.0.0.1", peer.Port(), &recorder);
  InputPtr input(socket);
  ASSERT_TRUE(RunUntil([&] { return recorder.dataEvents == 1; }));

  uint8_t block[200];
  int32_t got = 0;
  // Takes 10 of the 100 bytes and leaves 90. The gate is still shut, so the second notice can only
  // be about those 90 and not about new data.
  EXPECT_EQ(input->Read(10, block, &got), S_OK);
  EXPECT_EQ(got, 10);
  EXPECT_TRUE(RunUntil([&] { return recorder.dataEvents == 2; })) << "the rest is announced";
  // The block has room for 200 bytes, so this read empties the stream. The third notice then
  // depends on the 5 bytes behind the gate.
  EXPECT_EQ(input->Read(sizeof block, block, &got), S_OK);
  EXPECT_EQ(got, 90);

  more.Open();
  EXPECT_TRUE(RunUntil([&] { return recorder.dataEvents == 3; }));
  EXPECT_EQ(input->Read(sizeof block, block, &got), S_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block), static_cast<size_t>(got)), "bbbbb");
  recorder.Detach(socket);
  socket->Close();
}

// One way for a connection to end, with the data the client should have read by then and the last
// event it should record.
struct SEndCase {
  const char* name;
  bool reset;
  std::string expectedData;
  std::string expectedClose;
};

// GoogleTest finds this by its name and signature and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const SEndCase& c, std::ostream* os) { *os << c.name; }

class SocketEndTest : public SocketTest, public ::testing::WithParamInterface<SEndCase> {};

TEST_P(SocketEndTest, TheEndOfTheConnectionIsReportedWithItsCause) {
  const SEndCase& c = GetParam();
  TLoopbackPeer peer(c.reset ? TLoopbackPeer::ResetAfterByte() : TLoopbackPeer::SendAndClose("bye"));
  TSocketRecorder recorder;
  std::string data;
  // Set before connecting, because the closing peer sends without waiting. The socket variable
  // does not exist yet, so the hook reads from lastInput, which the recorder stores before it runs
  // the hook.
  recorder.onData = [&] { Drain(recorder.lastInput, &data); };
  SocketPtr socket = ConnectTo(u"127.0.0.1", peer.Port(), &recorder);
  // The resetting peer acts after it has received a byte, so the test has to send one.
  if (c.reset) Send(socket, "x");
  ASSERT_TRUE(RunUntil([&] { return recorder.closedStatus >= 0; }));
  EXPECT_EQ(data, c.expectedData);
  ASSERT_GE(recorder.events.size(), 3u);
  // The number of ready and data notices before the end may vary, so just the last three events
  // are compared: input stream, output stream, then socket.
  std::vector<std::string> tail(recorder.events.end() - 3, recorder.events.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"in-closed", "out-closed", c.expectedClose}));
  if (c.reset) {
    OutputPtr output(socket);
    // Starts at -1 so that the 0 checked below proves that the failed Write set the count.
    int32_t sent = -1;
    EXPECT_EQ(output->Write(1, reinterpret_cast<const uint8_t*>("x"), &sent), E_FAIL)
        << "a write to a reset connection fails (and raises no signal)";
    EXPECT_EQ(sent, 0);
  }
  recorder.Detach(socket);
  // The end of the connection does not close the socket itself, so this first Close still returns
  // S_OK.
  EXPECT_EQ(socket->Close(), S_OK);
}

// An orderly close is reported as status 0 and a reset as 6. The case name becomes part of the
// test name, so it may hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Ends, SocketEndTest,
    ::testing::Values(SEndCase{"OrderlyClose", false, "bye", "closed:0"},
                      SEndCase{"Reset", true, "", "closed:6"}),
    [](const ::testing::TestParamInfo<SEndCase>& info) { return std::string(info.param.name); });

TEST_F(SocketTest, AWriteToASlowReaderIsPartialAndResumesOnReadyForData) {
  // While this gate is shut the peer reads nothing, so the buffers between the two ends fill up
  // and writes start to fall short.
  TGate reading;
  TWatch watch;
  size_t received = 0;
  // Multiplying by 31 before adding each byte makes the sum depend on order, so swapped blocks
  // show up as well as lost ones. Unsigned overflow wraps the same way on both sides.
  uint32_t checksum = 0;
  // Set when the peer reports a read of 0 bytes, which is the end of the stream. The callback
  // changes this and the totals inside the watch, under its lock.
  bool ended = false;
  TLoopbackPeer peer(TLoopbackPeer::SlowReader(&reading, [&](const uint8_t* data, size_t n) {
    watch.Change([&] {
      for (size_t i = 0; i < n; ++i) checksum = checksum * 31 + data[i];
      received += n;
      if (n == 0) ended = true;
    });
  }));
  TSocketRecorder recorder;
  SocketPtr socket = ConnectTo(u"127.0.0.1", peer.Port(), &recorder);
  ASSERT_TRUE(RunUntil([&] { return recorder.readyEvents == 1; }));
  OutputPtr output(socket);

  const int32_t total = 16 * 1024 * 1024;
  std::string bytes(static_cast<size_t>(total), '\0');
  uint32_t expected = 0;
  for (int32_t i = 0; i < total; ++i) {
    // The i / 251 term keeps the pattern from repeating every 256 bytes. Byte 0 is 0, while byte
    // 256 is (1792 + 1) & 0xFF = 1.
    bytes[static_cast<size_t>(i)] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    expected = expected * 31 + static_cast<uint8_t>(bytes[static_cast<size_t>(i)]);
  }
  auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  int32_t sent = 0, taken = 0;
  ASSERT_EQ(output->Write(total, data, &taken), S_OK);
  EXPECT_GT(taken, 0);
  EXPECT_LT(taken, total) << "a reader that reads nothing cannot take 16 MB";
  sent += taken;
  // Writes until one takes nothing. A full buffer is no error: Write returns S_OK with a count of
  // 0, and that empty write is what makes a later ready event due.
  while (taken > 0) {
    ASSERT_EQ(output->Write(total - sent, data + sent, &taken), S_OK);
    sent += taken;
  }
  EXPECT_EQ(recorder.readyEvents, 1) << "no ready event before a write that would block";

  reading.Open();
  while (sent < total) {
    // Remembered before waiting, so the loop resumes on a new ready event and not on one it has
    // already used.
    int readyBefore = recorder.readyEvents;
    ASSERT_TRUE(RunUntil([&] { return recorder.readyEvents > readyBefore; }));
    // Keeps writing until a write takes nothing or the data runs out. Stopping after a merely
    // partial write could leave the next wait without a ready event to end it.
    do {
      ASSERT_EQ(output->Write(total - sent, data + sent, &taken), S_OK);
      sent += taken;
    } while (taken > 0 && sent < total);
  }
  recorder.Detach(socket);
  socket->Close();
  // Waiting under the watch's lock makes the peer thread's last changes visible here. The end of
  // the stream comes after the last data, so the totals can then be read without the lock.
  ASSERT_TRUE(watch.WaitFor([&] { return ended; }));
  EXPECT_EQ(received, static_cast<size_t>(total));
  EXPECT_EQ(checksum, expected);
}

// The peer writes as soon as it accepts, so its bytes may reach the socket thread
// together with the connection: the owner still hears of writability before the data,
// and a reply written on the data notice goes out at once.
TEST_F(SocketTest, ReadyForDataComesBeforeDataThatArrivesWithTheConnection) {
  TLoopbackPeer peer([](TLoopbackPeer& p, int descriptor) {
    p.WriteAll(descriptor, "hi", 2);
    char byte;
    p.ReadSome(descriptor, &byte, 1);
  });
  // Whether the data arrives together with the connection is a matter of timing, so one round
  // would prove little.
  for (int round = 0; round < 20; ++round) {
    TSocketRecorder recorder;
    SocketPtr socket = ConnectTo(u"127.0.0.1", peer.Port(), &recorder);
    ASSERT_TRUE(RunUntil([&] { return recorder.dataEvents > 0; }));
    ASSERT_GE(recorder.events.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(recorder.events.begin(), recorder.events.begin() + 3),
              (std::vector<std::string>{"established", "ready", "data"}))
        << "round " << round;
    // The byte also ends the peer's one-byte read, so its handler can return and the next round
    // can be served.
    EXPECT_EQ(Send(socket, "x"), "x");
    recorder.Detach(socket);
    socket->Close();
  }
}

// Accepts every connection (with room for many waiting), writes two bytes on each at
// once and keeps it open until the greeter stops.
class TGreeter {
 public:
  // The socket listens and its port is known before the thread starts. Connects can therefore
  // complete in the backlog even while the greeter is not running.
  explicit TGreeter(int backlog) {
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = LoopbackAddress(0);
    bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(m_listen, backlog);
    m_port = BoundPort(m_listen);
    m_thread = std::thread([this] { Run(); });
  }
  // The order matters: shutdown makes accept fail, so Run returns and the join can finish. Only
  // then may this thread touch m_accepted, and closing m_listen last keeps its number from being
  // reused while accept still uses it.
  ~TGreeter() {
    shutdown(m_listen, SHUT_RDWR);  // ends the accept under way
    m_thread.join();
    for (int descriptor : m_accepted) close(descriptor);
    close(m_listen);
  }
  int Port() const { return m_port; }

 private:
  void Run() {
    for (;;) {
      const int descriptor = accept(m_listen, nullptr, nullptr);
      if (descriptor < 0) return;
      m_accepted.push_back(descriptor);
      // MSG_NOSIGNAL turns a send to a closed connection into an error return instead of a SIGPIPE
      // that would end the test program.
      send(descriptor, "hi", 2, MSG_NOSIGNAL);
    }
  }

  int m_listen = -1;
  int m_port = 0;
  std::vector<int> m_accepted;  // the greeter's thread only, until joined
  std::thread m_thread;
};

// Keeps the calling thread, and the threads it starts meanwhile, on the processor it
// runs on, as batch threads (a woken one does not preempt the running one).
class TOneBatchProcessor {
 public:
  // Each former setting is read before it is changed, and its flag records whether the change
  // worked. Threads started later inherit the processor set and policy of the thread that creates
  // them. Failure to set either fails the test, since the crowding it relies on might not happen.
  TOneBatchProcessor() {
    m_pinned = pthread_getaffinity_np(pthread_self(), sizeof m_formerSet, &m_formerSet) == 0;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    m_pinned = m_pinned && pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
    m_batched = pthread_getschedparam(pthread_self(), &m_formerPolicy, &m_formerParam) == 0;
    // SCHED_BATCH accepts only priority 0, which the empty braces give.
    const sched_param batch{};
    m_batched = m_batched && pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch) == 0;
    EXPECT_TRUE(m_pinned && m_batched);
  }
  // Puts back only what the constructor managed to change.
  ~TOneBatchProcessor() {
    if (m_batched) pthread_setschedparam(pthread_self(), m_formerPolicy, &m_formerParam);
    if (m_pinned) pthread_setaffinity_np(pthread_self(), sizeof m_formerSet, &m_formerSet);
  }
  // A copy would restore the former settings a second time.
  TOneBatchProcessor(const TOneBatchProcessor&) = delete;
  TOneBatchProcessor& operator=(const TOneBatchProcessor&) = delete;

 private:
  cpu_set_t m_formerSet;
  int m_formerPolicy = SCHED_OTHER;
  sched_param m_formerParam{};
  bool m_pinned = false;
  bool m_batched = false;
};

// Many connects of one thread complete while the socket thread waits for a processor
// (it shares the test thread's and, as a batch thread, does not preempt it), each with
// its greeting already there, so the socket thread finds whole rounds of sockets that
// are connected, writable and readable at once: every socket still hears of all three.
TEST_F(SocketTest, ManyConnectsCompletingTogetherWithDataLoseNoNotice) {
  constexpr int kSockets = 300;
  // Started before the pinning below, so the greeter's thread keeps the normal processor set and
  // policy.
  TGreeter greeter(kSockets);
  // Sockets keep a pointer to their recorder, so each is allocated on its own and stays in place
  // when the vector grows.
  std::vector<std::unique_ptr<TSocketRecorder>> recorders;
  std::vector<SocketPtr> sockets;
  {
    // Leaving this block restores the test thread before it waits for the notices. The socket
    // thread started inside keeps the settings it inherited.
    TOneBatchProcessor oneProcessor;  // the socket thread starts with the first connect
    for (int i = 0; i < kSockets; ++i) {
      recorders.push_back(std::make_unique<TSocketRecorder>());
      sockets.push_back(NewSocket());
      recorders.back()->Attach(sockets.back());
      ASSERT_EQ(sockets.back()->Connect(u"127.0.0.1", greeter.Port(), nullptr, 0), S_OK);
    }
  }
  const auto allHeard = [&] {
    for (const auto& recorder : recorders)
      if (recorder->dataEvents == 0) return false;
    return true;
  };
  // A check that does not stop the test, so after a timeout the loop below still detaches and
  // closes the sockets.
  EXPECT_TRUE(RunUntil(allHeard));
  for (int i = 0; i < kSockets; ++i) {
    const std::vector<std::string>& events = recorders[i]->events;
    // With fewer than three events the range ends at the last one, so the comparison fails cleanly
    // instead of reading past the end.
    const auto firstThree = events.begin() + static_cast<long>(std::min<size_t>(3, events.size()));
    EXPECT_EQ(std::vector<std::string>(events.begin(), firstThree),
              (std::vector<std::string>{"established", "ready", "data"}))
        << "socket " << i;
    recorders[i]->Detach(sockets[i]);
    sockets[i]->Close();
  }
}

class TServerRecorder : public IServerSocketOwner {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IServerSocketOwner, static_cast<IServerSocketOwner*>(this)})
 public:
  // Only counts the notice. The connection stays waiting until the test calls Accept.
  HRESULT OnConnectionReceived(IServerSocket*) override {
    ++incoming;
    return S_OK;
  }
  int incoming = 0;
};

TEST_F(SocketTest, AListeningSocketAcceptsAConnectedStreamSocket) {
  KVET::CComPtr<IServerSocket> server;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Socket, IID_IServerSocket,
                                     reinterpret_cast<void**>(&server)),
            S_OK);
  TServerRecorder serverOwner;
  server->SetOwner(&serverOwner);
  // Port 0 lets the system pick a free port, which GetLocalAddress reports below.
  ASSERT_EQ(server->Listen(0 | SocketFlags_NoReuseAddress, u"127.0.0.1"), S_OK);
  EXPECT_EQ(server->Listen(0, nullptr), E_UNEXPECTED);
  int32_t port = 0;
  ASSERT_EQ(server->GetLocalAddress(nullptr, &port), S_OK);

  TSocketRecorder client;
  // The client hears "established" before Accept is called, because the system completes the
  // connection while it waits in the queue.
  SocketPtr outgoing = ConnectTo(u"127.0.0.1", port, &client);
  ASSERT_TRUE(RunUntil([&] { return serverOwner.incoming == 1; }));
  SocketPtr accepted;
  char16_t* peerHost = nullptr;
  int32_t peerPort = 0;
  // The refused call does not use up the waiting connection: the next Accept still gets it.
  EXPECT_EQ(server->Accept(nullptr, nullptr, nullptr), E_POINTER);
  ASSERT_EQ(server->Accept(&accepted, &peerHost, &peerPort), S_OK);
  EXPECT_EQ(std::u16string(peerHost), u"127.0.0.1");
  QuibFreeString(peerHost);

  TSocketRecorder inside;
  std::string got;
  inside.Attach(accepted);
  inside.onData = [&] { Drain(accepted, &got); };
  Send(outgoing, "ping");
  EXPECT_TRUE(RunUntil([&] { return got == "ping"; }));
  EXPECT_TRUE(inside.Saw("ready")) << "an accepted socket is connected already";
  EXPECT_FALSE(inside.Saw("established"));

  client.Detach(outgoing);
  outgoing->Close();
  EXPECT_TRUE(RunUntil([&] { return inside.closedStatus >= 0; }));
  EXPECT_EQ(inside.closedStatus, 0);
  inside.Detach(accepted);
  accepted->Close();
  // serverOwner is declared after server and so is destroyed first. Clearing the owner keeps the
  // server from holding a dangling pointer.
  server->SetOwner(nullptr);
  EXPECT_EQ(server->Close(), S_OK);
}

class TDatagramRecorder : public IDatagramSocketOwner {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IDatagramSocketOwner, static_cast<IDatagramSocketOwner*>(this)})
 public:
  // Reads nothing itself, so the test decides when RecvFrom runs and can see what effect it has on
  // the next notice.
  HRESULT OnDataAvailable(IDatagramSocket*) override {
    ++data;
    return S_OK;
  }
  HRESULT OnReadyForData(IDatagramSocket*) override {
    ++ready;
    return S_OK;
  }
  int data = 0;
  int ready = 0;
};

TEST_F(SocketTest, DatagramsGoOutAndComeBackOnLoopback) {
  TUdpEchoPeer peer;
  KVET::CComPtr<IDatagramSocket> udp;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Socket, IID_IDatagramSocket,
                                     reinterpret_cast<void**>(&udp)),
            S_OK);
  TDatagramRecorder owner;
  udp->SetOwner(&owner);
  uint8_t block[64];
  int32_t count = 0;
  EXPECT_EQ(udp->RecvFrom(sizeof block, block, nullptr, nullptr, &count), E_UNEXPECTED);
  ASSERT_EQ(udp->Create(0, u"127.0.0.1", true), S_OK);
  EXPECT_EQ(udp->Create(0, nullptr, false), E_UNEXPECTED);
  ASSERT_TRUE(RunUntil([&] { return owner.ready == 1; }));

  char16_t* from = nullptr;
  int32_t fromPort = -1;
  EXPECT_EQ(udp->RecvFrom(sizeof block, block, &from, &fromPort, &count), S_OK);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(std::u16string(from), u"0.0.0.0");
  EXPECT_EQ(fromPort, 0);
  // Released before the next RecvFrom stores a new string in the same pointer.
  QuibFreeString(from);

  EXPECT_EQ(udp->SendTo(5, reinterpret_cast<const uint8_t*>("hello"), u"127.0.0.1",
                        peer.Port(), &count),
            S_OK);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(udp->SendTo(5, nullptr, u"127.0.0.1", peer.Port(), &count), E_POINTER);
  ASSERT_TRUE(RunUntil([&] { return owner.data == 1; }));
  EXPECT_EQ(udp->RecvFrom(sizeof block, block, &from, &fromPort, &count), S_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block), static_cast<size_t>(count)), "hello");
  EXPECT_EQ(std::u16string(from), u"127.0.0.1");
  EXPECT_EQ(fromPort, peer.Port());
  QuibFreeString(from);

  EXPECT_EQ(udp->SendTo(3, reinterpret_cast<const uint8_t*>("two"), u"127.0.0.1", peer.Port(),
                        &count),
            S_OK);
  // The test has read since the first data notice, at the RecvFrom that returned "hello", and that
  // read allows this second one.
  EXPECT_TRUE(RunUntil([&] { return owner.data == 2; })) << "RecvFrom re-arms the data event";
  EXPECT_EQ(udp->JoinMulticastGroup(u"239.1.1.1", 5000), E_NOTIMPL);
  udp->SetOwner(nullptr);
  EXPECT_EQ(udp->Close(), S_OK);
}

// One UDP socket opened, armed and closed on a thread of its own, which starts the
// runtime for itself (its queue receives its socket's events).
void OpenAndCloseOnOwnThread(int rounds, std::atomic<int>* failures) {
  if (DwemInitialize(nullptr) < 0) {
    ++*failures;
    return;
  }
  for (int i = 0; i < rounds; ++i) {
    KVET::CComPtr<IDatagramSocket> udp;
    TDatagramRecorder owner;
    if (FAILED(DwemCreateSimpleInstance(CLSID_Socket, IID_IDatagramSocket,
                                        reinterpret_cast<void**>(&udp))) ||
        FAILED(udp->Create(0, u"127.0.0.1", false))) {
      ++*failures;
      // Leaves the loop instead of returning, so the runtime started on this thread is still shut
      // down below.
      break;
    }
    udp->SetOwner(&owner);
    // The ready event shows that the socket thread is running and reaches this thread's queue.
    if (!QuibTest::RunUntil([&] { return owner.ready == 1; })) ++*failures;
    // owner is destroyed before udp at the end of each round, so the socket must let go of it
    // first.
    udp->SetOwner(nullptr);
    udp->Close();
  }
  // Handles messages still queued for this thread before its runtime ends.
  QuibDispatchMessages(-1);
  DwemUninitialize();
}

TEST_F(SocketTest, TheSocketThreadRunsFromTheFirstOpenSocketToTheLastOnAnyThread) {
  EXPECT_FALSE(ZOLT::TSocket::SocketThreadRunning());
  KVET::CComPtr<IServerSocket> server;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Socket, IID_IServerSocket,
                                     reinterpret_cast<void**>(&server)),
            S_OK);
  ASSERT_EQ(server->Listen(0, u"127.0.0.1"), S_OK);
  EXPECT_TRUE(ZOLT::TSocket::SocketThreadRunning());

  std::atomic<int> failures{0};
  std::thread other(OpenAndCloseOnOwnThread, 20, &failures);
  other.join();
  EXPECT_EQ(failures, 0);
  // The other thread closed its last socket, but the listening one here keeps the shared socket
  // thread alive.
  EXPECT_TRUE(ZOLT::TSocket::SocketThreadRunning()) << "this thread's socket is still open";
  server->Close();
  // Checked without waiting, so closing the last socket must have ended the thread by the time
  // Close returns.
  EXPECT_FALSE(ZOLT::TSocket::SocketThreadRunning());

  // Two threads now open and close sockets at once, each start possibly racing the
  // other's end of the socket thread.
  std::thread first(OpenAndCloseOnOwnThread, 30, &failures);
  std::thread second(OpenAndCloseOnOwnThread, 30, &failures);
  first.join();
  second.join();
  EXPECT_EQ(failures, 0);
  EXPECT_FALSE(ZOLT::TSocket::SocketThreadRunning());

  ASSERT_EQ(server->Listen(0, u"127.0.0.1"), S_OK) << "a closed socket can be opened again";
  EXPECT_TRUE(ZOLT::TSocket::SocketThreadRunning());
  server->Close();
}

TEST_F(SocketTest, ClosingDropsEventsAlreadyOnTheirWay) {
  TLoopbackPeer peer(TLoopbackPeer::Echo());
  TSocketRecorder recorder;
  SocketPtr socket = ConnectTo(u"127.0.0.1", peer.Port(), &recorder);
  ASSERT_TRUE(RunUntil([&] { return recorder.readyEvents == 1; }));
  Send(socket, "echo me");
  // The recorder stays attached, so a notice let through after Close would be recorded and noticed
  // below.
  socket->Close();
  size_t seen = recorder.events.size();
  // The peer serves one connection after the other: once a second socket has its echo,
  // the first one's echo was sent before.
  TSocketRecorder second;
  std::string echoed;
  SocketPtr probe = ConnectTo(u"127.0.0.1", peer.Port(), &second);
  second.onData = [&] { Drain(probe, &echoed); };
  Send(probe, "probe");
  // RunUntil handles this thread's messages while it waits, which gives a leftover event of the
  // first socket the chance to show itself before the counts are compared.
  ASSERT_TRUE(RunUntil([&] { return echoed == "probe"; }));
  EXPECT_EQ(recorder.dataEvents, 0);
  EXPECT_EQ(recorder.events.size(), seen);
  second.Detach(probe);
  probe->Close();
}

}  // namespace
}  // namespace NetTest
