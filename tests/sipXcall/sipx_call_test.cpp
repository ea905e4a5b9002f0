// The SIP media library on libre: two instances of it call each other over UDP on
// loopback and through a tunnel the test relays, and strangers send it bad messages.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/media_sipx.h"
#include "tests/sipXcall/media/alsa_tone_devices.h"
#include "tests/support/goertzel_meter.h"
#include "tests/support/sipp_runner.h"

// Loads the SIP library at run time and calls it through its C entries, with real calls between
// instances in this process or against SIPp and baresip as separate processes. The library reports
// through two callbacks, Listen for events and Write for tunnel messages, which only queue under
// m_mutex and wake the test. The test thread waits in AwaitEvent, which matches and consumes
// events and also carries tunnel messages to the other instance. Dial, AwaitIncoming and Connect
// build calls from these, and must record who owns a call so that later events can be matched. The
// derived fixtures add ALSA devices and WAV files, SIPp scenarios, or a configured baresip.
extern char** environ;

namespace {

// One function pointer for each entry in ZOLT_SIPX_ENTRIES, named like the entry itself, so that a
// call through m_sipx reads like a call of the library.
struct TSipXEntries {
#define SIPX_TEST_FIELD(name, parameters, arguments, boundOnly) name##_Proc name = nullptr;
  ZOLT_SIPX_ENTRIES(SIPX_TEST_FIELD)
#undef SIPX_TEST_FIELD
};

// A call event as Listen stored it. The instance is 0 while the owner of the call is unknown;
// AwaitEvent fills it in later.
struct TCallEvent {
  SIPX_INST instance;
  SIPX_CALL call;
  SIPX_CALLSTATE_EVENT event;
  SIPX_CALLSTATE_CAUSE cause;
};

// A message on its way through the tunnel. The bytes are a copy, because the library's buffer is
// lent only to the Write callback while the message waits here.
struct TTunnelMessage {
  SIPX_INST to;
  std::string source;
  std::string bytes;
};

class TSipXCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_LOCAL keeps the library's symbols out of the lookup of objects loaded later, so the
    // test reaches it through dlsym alone.
    m_library = dlopen(ZOLT_TEST_SIPXCALL, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(m_library, nullptr) << dlerror();
// Expands the same list as TSipXEntries, so an entry added to the list is both declared and bound
// without a change here.
#define SIPX_TEST_BIND(name, parameters, arguments, boundOnly) \
  m_sipx.name = reinterpret_cast<name##_Proc>(dlsym(m_library, #name));
    ZOLT_SIPX_ENTRIES(SIPX_TEST_BIND)
#undef SIPX_TEST_BIND
  }

  // Runs even when SetUp failed or skipped, so it must cope with no instances and no library. The
  // listener goes before its instance, and the library is unloaded last, once no instance needs
  // its code.
  void TearDown() override {
    for (SIPX_INST instance : m_instances) {
      m_sipx.sipxEventListenerRemove(instance, Listen, this);
      m_sipx.sipxUnInitialize(instance, true);
    }
    if (m_library) dlclose(m_library);
  }

  // An instance on 127.0.0.1, its SIP port from port up, listening; its line in *line.
  SIPX_INST Start(const char* user, int32_t port, SIPX_LINE* line) {
    SIPX_INST instance = 0;
    const std::string identity = std::string("<sip:") + user + "@127.0.0.1>";
    // The true after the address lets the library move up to the next free port when this one is
    // taken; with false, a taken port is an error. The port actually used may therefore differ,
    // and callers ask PortOf for it.
    EXPECT_EQ(m_sipx.sipxInitialize(&instance, port, port, -1, 20000, 8, user, "127.0.0.1",
                                    true, nullptr, nullptr, nullptr),
              SIPX_RESULT_SUCCESS);
    // A failed start gives 0 and is not stored, so TearDown leaves it alone. Tests assert on the
    // returned handle before they use it.
    if (!instance) return 0;
    m_instances.push_back(instance);
    // The listener is in place before the line is added, and so before any call can reach the
    // instance.
    EXPECT_EQ(m_sipx.sipxEventListenerAdd(instance, Listen, this), SIPX_RESULT_SUCCESS);
    EXPECT_EQ(m_sipx.sipxLineAdd(instance, identity.c_str(), line, 0), SIPX_RESULT_SUCCESS);
    return instance;
  }

  int32_t PortOf(SIPX_INST instance) {
    int32_t port = 0;
    EXPECT_EQ(m_sipx.sipxConfigGetLocalSipUdpPort(instance, &port), SIPX_RESULT_SUCCESS);
    return port;
  }

  SIPX_TRANSPORT AddTunnel(SIPX_INST instance, const char* user) {
    SIPX_TRANSPORT transport = 0;
    // The user doubles as this end's route name, which Write compares with a message's
    // destination, and the fixture itself is the context handed back to Write.
    EXPECT_EQ(m_sipx.sipxConfigExternalTransportAdd(instance, &transport, true, "tunnel",
                                                    "127.0.0.1", 0, Write, user, this),
              SIPX_RESULT_SUCCESS);
    // Changed without m_mutex, although Write reads the list under it. Tunnels therefore have to
    // be added before any message can flow through them.
    m_transports.push_back({instance, transport, user});
    return transport;
  }

  static bool Listen(SIPX_EVENT_CATEGORY category, void* info_, void* self) {
    auto* test = static_cast<TSipXCallTest*>(self);
    if (category == EVENT_CATEGORY_INFO) {
      const auto& info = *static_cast<SIPX_INFO_INFO*>(info_);
      std::lock_guard<std::mutex> lock(test->m_mutex);
      // Joined as "type|content", the form AwaitInfo looks for. The explicit length keeps zero
      // bytes inside the content.
      test->m_infos.push_back(std::string(info.contentType) + "|" +
                              std::string(info.content, info.contentLength));
      test->m_wake.notify_all();
      return true;
    }
    if (category != EVENT_CATEGORY_CALLSTATE) return true;
    const auto& state = *static_cast<SIPX_CALLSTATE_INFO*>(info_);
    std::lock_guard<std::mutex> lock(test->m_mutex);
    // Stays 0 when the handle is not in m_owners yet, as with an incoming call the test has not
    // learnt of. AwaitEvent then looks for the owner again.
    SIPX_INST instance = 0;
    for (const auto& [owner, call] : test->m_owners) {
      if (call == state.call) instance = owner;
    }
    test->m_events.push_back({instance, state.call, state.event, state.cause});
    test->m_wake.notify_all();
    return true;
  }

  // The tunnel's writes, relayed by the test to the instance the destination names.
  static bool Write(SIPX_TRANSPORT from, const char* destination, int32_t, const char*, int32_t,
                    const void* data, size_t length, void* self) {
    // One pass over the tunnel ends finds both names: the sender's user from the transport handle,
    // and the receiving instance from the destination.
    auto* test = static_cast<TSipXCallTest*>(self);
    std::lock_guard<std::mutex> lock(test->m_mutex);
    std::string source;
    SIPX_INST to = 0;
    for (const auto& tunnel : test->m_transports) {
      if (tunnel.transport == from) source = tunnel.user;
      if (tunnel.user == destination) to = tunnel.instance;
    }
    // Logged whether or not anyone can receive it, so a test can read an answer addressed to a
    // user who has no tunnel end.
    test->m_log.push_back(std::string(static_cast<const char*>(data), length));
    // Queued and not delivered on the spot: delivery enters the library again, and this code is
    // inside one of its callbacks with m_mutex held.
    if (to) test->m_tunnel.push_back({to, source, std::string(static_cast<const char*>(data), length)});
    test->m_wake.notify_all();
    return true;
  }

  // Relays tunnel messages until the instance's call shows the event or the deadline
  // passes; the call handle in *call.
  bool AwaitEvent(SIPX_INST instance, SIPX_CALLSTATE_EVENT event, SIPX_CALL* call = nullptr,
                  SIPX_CALLSTATE_CAUSE* cause = nullptr, int seconds = 15) {
    // Each round first searches the stored events, then relays waiting tunnel messages, and sleeps
    // only when there was nothing to relay. Events that do not match stay in the list for a later
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      for (size_t i = 0; i < m_events.size(); ++i) {
        TCallEvent& one = m_events[i];
        if (!one.instance) one.instance = OwnerLocked(one.call);
        // A null call, or a handle of 0, accepts any call of the instance; a handle already set
        // accepts that call alone. Passing the same variable again therefore follows one call
        // through its states.
        if (one.instance == instance && one.event == event && (!call || !*call || *call == one.call)) {
          if (call) *call = one.call;
          if (cause) *cause = one.cause;
          // A matched event is used up. A second wait for CONNECTED, as after a hold is lifted,
          // thus needs a new event and cannot succeed on the old one.
          m_events.erase(m_events.begin() + static_cast<long>(i));
          return true;
        }
      }
      const bool relaying = !m_tunnel.empty();
      while (!m_tunnel.empty()) {
        // Copied out of the queue, because the lock is dropped during delivery and Write may add
        // to the queue meanwhile.
        TTunnelMessage message = m_tunnel.front();
        m_tunnel.pop_front();
        SIPX_TRANSPORT transport = 0;
        for (const auto& tunnel : m_transports) {
          if (tunnel.instance == message.to) transport = tunnel.transport;
        }
        // Handling a message can make the library call Listen or Write, which take m_mutex.
        // Holding it here would deadlock.
        lock.unlock();
        m_sipx.sipxConfigExternalTransportHandleMessage(transport, message.source.c_str(), 0,
                                                        "127.0.0.1", 0, message.bytes.data(),
                                                        message.bytes.size());
        lock.lock();
      }
      if (relaying) continue;  // what the relayed messages caused is looked at first
      // A wake-up may be for something else or for nothing at all, so a round ends in failure only
      // when the deadline has really passed.
      if (m_wake.wait_until(lock, deadline) == std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= deadline)
        return false;
    }
  }

  // Waits until an INFO of "type|content" has arrived.
  bool AwaitInfo(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    std::unique_lock<std::mutex> lock(m_mutex);
    // Only waits and relays no tunnel messages, so it suits calls over UDP, where the library's
    // own sockets carry the INFO.
    return m_wake.wait_until(lock, deadline, [&] {
      return std::find(m_infos.begin(), m_infos.end(), text) != m_infos.end();
    });
  }

  // Incoming calls are learnt by asking each instance's calls; the library numbers
  // handles across instances, so the instance of a handle is the one that knows it.
  SIPX_INST OwnerLocked(SIPX_CALL call) {
    // The caller must hold m_mutex. A handle that no one has claimed is taken to belong to the
    // callee now being waited for, so incoming calls are awaited one callee at a time.
    for (const auto& [owner, known] : m_owners) {
      if (known == call) return owner;
    }
    return m_pendingIncoming;
  }

  void Own(SIPX_INST instance, SIPX_CALL call) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_owners.push_back({instance, call});
  }

  SIPX_CALL Dial(SIPX_INST instance, SIPX_LINE line, const std::string& address) {
    SIPX_CALL call = 0;
    EXPECT_EQ(m_sipx.sipxCallCreate(instance, line, &call), SIPX_RESULT_SUCCESS);
    // Claimed before connecting, so that the events of the dialling count for the caller.
    // Otherwise OwnerLocked could credit them to the last awaited callee.
    Own(instance, call);
    SIPX_CALL_OPTIONS options = {};
    // The structure carries its own size, which has to be set before the library is given it.
    options.size = sizeof options;
    EXPECT_EQ(m_sipx.sipxCallConnect(call, address.c_str(), -1, nullptr, nullptr, true, &options,
                                     nullptr),
              SIPX_RESULT_SUCCESS);
    return call;
  }

  // The callee's new incoming call, accepted unless told otherwise.
  SIPX_CALL AwaitIncoming(SIPX_INST callee, bool accept = true) {
    {
      // Set before the wait, since AwaitEvent uses it to place the offering of a still unknown
      // handle. The inner block releases the lock, which AwaitEvent takes itself.
      std::lock_guard<std::mutex> lock(m_mutex);
      m_pendingIncoming = callee;
    }
    SIPX_CALL call = 0;
    EXPECT_TRUE(AwaitEvent(callee, CALLSTATE_OFFERING, &call));
    // From here on the handle has a fixed owner, even after m_pendingIncoming moves on to another
    // callee.
    Own(callee, call);
    if (accept) {
      // Accepting makes the phone ring at the caller, who sees it as REMOTE_ALERTING. A call left
      // unaccepted is ended by the library after a while.
      EXPECT_EQ(m_sipx.sipxCallAccept(call, nullptr, nullptr, nullptr), SIPX_RESULT_SUCCESS);
    }
    return call;
  }

  // A connected call from caller to callee at address; both handles out.
  void Connect(SIPX_INST caller, SIPX_LINE line, SIPX_INST callee, const std::string& address,
               SIPX_CALL* outgoing, SIPX_CALL* incoming) {
    *outgoing = Dial(caller, line, address);
    *incoming = AwaitIncoming(callee);
    // Waiting for the ringing before answering fixes the order of events, so a caller that never
    // heard it fails here and not in a later step.
    EXPECT_TRUE(AwaitEvent(caller, CALLSTATE_REMOTE_ALERTING, outgoing));
    EXPECT_EQ(m_sipx.sipxCallAnswer(*incoming, true), SIPX_RESULT_SUCCESS);
    // Both CONNECTED events are consumed here, so a later wait for one can only be met by a
    // resumed call.
    EXPECT_TRUE(AwaitEvent(callee, CALLSTATE_CONNECTED, incoming));
    EXPECT_TRUE(AwaitEvent(caller, CALLSTATE_CONNECTED, outgoing));
  }

  // Sends one datagram to the port and returns the answer (empty after 5 s).
  static std::string Exchange(int32_t port, const std::string& bytes) {
    // The socket is not bound by hand; sending gives it a port, and the answer is expected back at
    // that port even though the Via in the test messages names port 9.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Without this limit a request the library ignores would block the test for good.
    timeval wait = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    char answer[4096];
    const ssize_t got = recv(fd, answer, sizeof answer, 0);
    close(fd);
    return got > 0 ? std::string(answer, static_cast<size_t>(got)) : std::string();
  }

  struct TTunnelEnd {
    SIPX_INST instance;
    SIPX_TRANSPORT transport;
    std::string user;
  };

  void* m_library = nullptr;
  TSipXEntries m_sipx;
  std::vector<SIPX_INST> m_instances;
  // Guards what the callbacks and the test thread share: events, infos, owners, the pending
  // callee, the tunnel queue and the log.
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::vector<TCallEvent> m_events;
  std::vector<std::string> m_infos;
  std::vector<std::pair<SIPX_INST, SIPX_CALL>> m_owners;
  // The callee that AwaitIncoming last waited for; 0 before the first, so that unknown handles
  // then match no instance.
  SIPX_INST m_pendingIncoming = 0;
  std::vector<TTunnelEnd> m_transports;
  std::deque<TTunnelMessage> m_tunnel;
  // Every message written to the tunnel, in order and never removed, unlike m_tunnel, which
  // empties as messages are relayed.
  std::vector<std::string> m_log;
};

// The user part is bob whoever is called. On loopback the port alone decides who gets the call.
std::string AddressOf(int32_t port) { return "<sip:bob@127.0.0.1:" + std::to_string(port) + ">"; }

TEST_F(TSipXCallTest, UdpCallConnectsHoldsAndEndsByEitherSide) {
  SIPX_LINE aliceLine = 0, bobLine = 0;
  const SIPX_INST alice = Start("alice", 0, &aliceLine);
  const SIPX_INST bob = Start("bob", 0, &bobLine);
  ASSERT_TRUE(alice && bob);
  // The same two instances go through both rounds, so the second one also shows that a finished
  // call leaves them fit for another.
  for (const bool callerHangsUp : {false, true}) {
    SIPX_CALL outgoing = 0, incoming = 0;
    Connect(alice, aliceLine, bob, AddressOf(PortOf(bob)), &outgoing, &incoming);
    char remote[128] = {};
    EXPECT_EQ(m_sipx.sipxCallGetRemoteID(incoming, remote, sizeof remote), SIPX_RESULT_SUCCESS);
    EXPECT_NE(std::string(remote).find("sip:alice@127.0.0.1"), std::string::npos) << remote;
    SIPX_INFO info = 0;
    // The length is given because a string built from the literal alone would end at the zero, as
    // "a".
    const std::string content("a\0b", 3);  // bytes, a zero among them
    EXPECT_EQ(m_sipx.sipxCallSendInfo(&info, outgoing, "application/x-test", content.data(),
                                      content.size()),
              SIPX_RESULT_SUCCESS);
    EXPECT_NE(info, 0u);
    EXPECT_TRUE(AwaitInfo("application/x-test|" + content));
    EXPECT_EQ(m_sipx.sipxCallHold(outgoing, true), SIPX_RESULT_SUCCESS);
    EXPECT_TRUE(AwaitEvent(bob, CALLSTATE_REMOTE_HELD, &incoming));
    EXPECT_EQ(m_sipx.sipxCallUnhold(outgoing), SIPX_RESULT_SUCCESS);
    EXPECT_TRUE(AwaitEvent(bob, CALLSTATE_CONNECTED, &incoming));
    SIPX_CALLSTATE_CAUSE cause = 0;
    if (callerHangsUp) {
      EXPECT_EQ(m_sipx.sipxCallDestroy(outgoing), SIPX_RESULT_SUCCESS);
      EXPECT_TRUE(AwaitEvent(bob, CALLSTATE_DISCONNECTED, &incoming, &cause));
      // The side that was hung up on still holds its handle after DISCONNECTED and has to give it
      // back itself.
      m_sipx.sipxCallDestroy(incoming);
    } else {
      EXPECT_EQ(m_sipx.sipxCallDestroy(incoming), SIPX_RESULT_SUCCESS);
      EXPECT_TRUE(AwaitEvent(alice, CALLSTATE_DISCONNECTED, &outgoing, &cause));
      m_sipx.sipxCallDestroy(outgoing);
    }
    EXPECT_EQ(cause, CALLSTATE_CAUSE_NORMAL);
  }
}

TEST_F(TSipXCallTest, RefusedAndCancelledCallsEndWithTheirCause) {
  SIPX_LINE aliceLine = 0, bobLine = 0;
  const SIPX_INST alice = Start("alice", 0, &aliceLine);
  const SIPX_INST bob = Start("bob", 0, &bobLine);
  ASSERT_TRUE(alice && bob);
  SIPX_CALL outgoing = Dial(alice, aliceLine, AddressOf(PortOf(bob)));
  SIPX_CALL incoming = AwaitIncoming(bob);
  EXPECT_EQ(m_sipx.sipxCallDestroy(incoming), SIPX_RESULT_SUCCESS);  // refused: 486
  SIPX_CALLSTATE_CAUSE cause = 0;
  EXPECT_TRUE(AwaitEvent(alice, CALLSTATE_DISCONNECTED, &outgoing, &cause));
  EXPECT_EQ(cause, CALLSTATE_CAUSE_BUSY);
  m_sipx.sipxCallDestroy(outgoing);

  outgoing = Dial(alice, aliceLine, AddressOf(PortOf(bob)));
  incoming = AwaitIncoming(bob);
  // SIP allows a CANCEL only after a provisional response, so the caller waits for the ringing
  // before it gives up.
  EXPECT_TRUE(AwaitEvent(alice, CALLSTATE_REMOTE_ALERTING, &outgoing));
  EXPECT_EQ(m_sipx.sipxCallDestroy(outgoing), SIPX_RESULT_SUCCESS);  // cancelled
  EXPECT_TRUE(AwaitEvent(bob, CALLSTATE_DISCONNECTED, &incoming));
  m_sipx.sipxCallDestroy(incoming);
}

TEST_F(TSipXCallTest, UnclaimedIncomingCallIsAnsweredAndDropped) {
  SIPX_LINE aliceLine = 0, bobLine = 0;
  const SIPX_INST alice = Start("alice", 0, &aliceLine);
  const SIPX_INST bob = Start("bob", 0, &bobLine);
  ASSERT_TRUE(alice && bob);
  SIPX_CALL outgoing = Dial(alice, aliceLine, AddressOf(PortOf(bob)));
  // Offered but neither accepted, answered nor destroyed, as if no one handled the event. Ending
  // the call is then left to the library.
  AwaitIncoming(bob, false);
  SIPX_CALLSTATE_CAUSE cause = 0;
  EXPECT_TRUE(AwaitEvent(alice, CALLSTATE_DISCONNECTED, &outgoing, &cause, 20));
  EXPECT_EQ(cause, CALLSTATE_CAUSE_UNREACHABLE);  // 480
}

TEST_F(TSipXCallTest, TakenPortGivesTheNextFreeOne) {
  SIPX_LINE line = 0;
  const SIPX_INST first = Start("alice", 0, &line);
  ASSERT_TRUE(first);
  const int32_t taken = PortOf(first);
  // Asks for the very port the first instance holds; success with a higher port shows that the
  // library moved on.
  const SIPX_INST second = Start("bob", taken, &line);
  ASSERT_TRUE(second);
  EXPECT_GT(PortOf(second), taken);
  SIPX_INST refused = 0;
  // The same request with false in place of true must fail and leave the handle at 0.
  EXPECT_NE(m_sipx.sipxInitialize(&refused, taken, taken, -1, 20000, 8, "carol", "127.0.0.1",
                                  false, nullptr, nullptr, nullptr),
            SIPX_RESULT_SUCCESS);
  EXPECT_EQ(refused, 0u);
}

TEST_F(TSipXCallTest, LocalContactsNameTheUdpPortThenTheTunnel) {
  SIPX_LINE line = 0;
  const SIPX_INST bob = Start("bob", 0, &line);
  ASSERT_TRUE(bob);
  AddTunnel(bob, "bob");
  SIPX_CONTACT_ADDRESS contacts[4] = {};
  // Only the first record's size is set, and the call takes it as the size for the array. The last
  // step sets it to 100 and expects a refusal.
  contacts[0].recordSize = sizeof contacts[0];
  size_t count = 0;
  ASSERT_EQ(m_sipx.sipxConfigGetLocalContacts(bob, contacts, 4, &count), SIPX_RESULT_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(contacts[0].transport, TRANSPORT_UDP);
  EXPECT_STREQ(contacts[0].address, "127.0.0.1");
  EXPECT_EQ(contacts[0].port, PortOf(bob));
  EXPECT_EQ(contacts[0].recordSize, static_cast<int32_t>(sizeof contacts[0]));
  EXPECT_EQ(contacts[1].transport, TRANSPORT_CUSTOM);
  EXPECT_STREQ(contacts[1].customTransportName, "tunnel");
  EXPECT_STREQ(contacts[1].customRouteId, "bob");
  contacts[0].recordSize = 100;  // a caller of another record size is refused
  EXPECT_EQ(m_sipx.sipxConfigGetLocalContacts(bob, contacts, 4, &count), SIPX_RESULT_INVALID_ARGS);
}

TEST_F(TSipXCallTest, MalformedRequestsGet400AndNoCall) {
  SIPX_LINE line = 0;
  const SIPX_INST bob = Start("bob", 0, &line);
  ASSERT_TRUE(bob);
  const std::string head =
      "INVITE sip:bob@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bKx1\r\n"
      "From: <sip:eve@127.0.0.1>;tag=1\r\nTo: <sip:bob@127.0.0.1>\r\nCall-ID: bad1\r\n";
  const std::string past = head + "CSeq: 1 INVITE\r\nContent-Length: 500\r\n\r\nv=0\r\n";
  // A search at position 0 alone returns 0 exactly when the text starts with the prefix, so this
  // tests for the status line. The body here has 5 bytes where the header promises 500.
  EXPECT_EQ(Exchange(PortOf(bob), past).rfind("SIP/2.0 400", 0), 0u);
  // The second fault is in CSeq, which names BYE while the request line says INVITE.
  const std::string wrong = head + "CSeq: 1 BYE\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(Exchange(PortOf(bob), wrong).rfind("SIP/2.0 400", 0), 0u);
  std::lock_guard<std::mutex> lock(m_mutex);
  // An answer of 400 is not enough: the listener must not have been told of a new call either.
  for (const TCallEvent& one : m_events) EXPECT_NE(one.event, CALLSTATE_NEWCALL);
}

TEST_F(TSipXCallTest, TunnelCallIsSipEndToEndAndNamesTheTunnelSender) {
  SIPX_LINE aliceLine = 0, bobLine = 0;
  const SIPX_INST alice = Start("alice", 0, &aliceLine);
  const SIPX_INST bob = Start("bob", 0, &bobLine);
  ASSERT_TRUE(alice && bob);
  AddTunnel(alice, "alice");
  AddTunnel(bob, "bob");
  SIPX_CALL outgoing = 0, incoming = 0;
  // The address has no host, so the call goes to the tunnel end named bob and not to a UDP
  // address. Each step from here needs AwaitEvent to relay its messages.
  Connect(alice, aliceLine, bob, "<sip:bob>", &outgoing, &incoming);
  char remote[128] = {};
  EXPECT_EQ(m_sipx.sipxCallGetRemoteID(incoming, remote, sizeof remote), SIPX_RESULT_SUCCESS);
  // The caller is shown with the tunnel's name as host, while the line's own identity ends in
  // 127.0.0.1.
  EXPECT_STREQ(remote, "<sip:alice@tunnel>");
  EXPECT_EQ(m_sipx.sipxCallHold(incoming, true), SIPX_RESULT_SUCCESS);
  EXPECT_TRUE(AwaitEvent(alice, CALLSTATE_REMOTE_HELD, &outgoing));
  EXPECT_EQ(m_sipx.sipxCallDestroy(outgoing), SIPX_RESULT_SUCCESS);
  EXPECT_TRUE(AwaitEvent(bob, CALLSTATE_DISCONNECTED, &incoming));
  std::lock_guard<std::mutex> lock(m_mutex);
  bool invite = false, ringing = false, bye = false;
  // Looks at what really crossed the tunnel: an INVITE, a 180 and a BYE must each have passed as
  // plain SIP text.
  for (const std::string& message : m_log) {
    invite = invite || message.rfind("INVITE sip:bob@", 0) == 0;
    ringing = ringing || message.rfind("SIP/2.0 180 ", 0) == 0;
    bye = bye || message.rfind("BYE ", 0) == 0;
  }
  EXPECT_TRUE(invite && ringing && bye);
}

TEST_F(TSipXCallTest, TunnelInputIsCheckedAndBoundToItsSender) {
  SIPX_LINE line = 0;
  const SIPX_INST bob = Start("bob", 0, &line);
  ASSERT_TRUE(bob);
  const SIPX_TRANSPORT transport = AddTunnel(bob, "bob");
  const std::string bad =
      "INVITE sip:bob@tunnel SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bKt1\r\n"
      "From: <sip:eve@x>;tag=1\r\nTo: <sip:bob@tunnel>\r\nCall-ID: t1\r\nCSeq: 1 INVITE\r\n"
      "Content-Length: 99\r\n\r\n";
  // The call reports success although the message is bad: it was taken in, and the complaint goes
  // back through the tunnel as a SIP response.
  EXPECT_EQ(m_sipx.sipxConfigExternalTransportHandleMessage(transport, "eve", 0, "127.0.0.1", 0,
                                                            bad.data(), bad.size()),
            SIPX_RESULT_SUCCESS);
  std::lock_guard<std::mutex> lock(m_mutex);
  // There is no wait before this check, so the answer has to be written before the handling call
  // returns. No tunnel end is named eve, which leaves the log as the one place to find it.
  ASSERT_FALSE(m_log.empty());
  EXPECT_EQ(m_log.back().rfind("SIP/2.0 400", 0), 0u);
}

// Sound for a call between two instances of one process, which share the media clock and
// its devices: alsa-lib devices of the test's own configuration, a 1 kHz microphone and a
// speaker written to a file, and a WAV file of a tone of its own.
class TSipXMediaCallTest : public TSipXCallTest {
 protected:
  // The device files and ALSA_CONFIG_PATH must be ready before the library is loaded and opens a
  // device, so the base SetUp comes last.
  void SetUp() override {
    m_folder = std::filesystem::temp_directory_path() / ("sipx_media_" + std::to_string(getpid()));
    std::filesystem::create_directories(m_folder);
    std::ofstream microphone(Path("tone.raw"), std::ios::binary);
    // 8000 samples a second for 30 seconds, which makes 240000 samples of microphone.
    WriteTone(microphone, 1000, 8000 * 30);
    MediaTest::WriteToneDevices(Path("alsa.conf"), Path("tone.raw"), Path("speaker.raw"));
    setenv("ALSA_CONFIG_PATH", Path("alsa.conf").c_str(), 1);
    TSipXCallTest::SetUp();
  }
  // The reverse of SetUp: instances and library go first, so no device is still using the files
  // when the folder is removed.
  void TearDown() override {
    TSipXCallTest::TearDown();
    unsetenv("ALSA_CONFIG_PATH");
    std::filesystem::remove_all(m_folder);
  }
  std::string Path(const char* name) const { return (m_folder / name).string(); }

  static void WriteTone(std::ostream& out, double frequency, size_t samples) {
    for (size_t i = 0; i < samples; ++i) {
      const auto sample = static_cast<int16_t>(8000 * std::sin(2 * M_PI * frequency * double(i) / 8000));
      out.write(reinterpret_cast<const char*>(&sample), sizeof sample);
    }
  }
  // An 8 kHz mono 16-bit WAV file of seconds of a tone.
  std::string WriteWav(const char* name, double frequency, uint32_t seconds) {
    std::ofstream out(Path(name), std::ios::binary);
    // 8000 samples of 2 bytes make 16000 bytes a second. For 5 seconds that is 80000, and the RIFF
    // size, which leaves out its own first 8 bytes, becomes 80036.
    const uint32_t bytes = seconds * 16000;
    // Written in the machine's own byte order, which matches WAV on a little-endian host.
    auto put32 = [&](uint32_t value) { out.write(reinterpret_cast<const char*>(&value), 4); };
    auto put16 = [&](uint16_t value) { out.write(reinterpret_cast<const char*>(&value), 2); };
    out << "RIFF";
    put32(36 + bytes);
    out << "WAVEfmt ";
    // The format chunk: 16 bytes long, PCM, one channel, 8000 samples and 16000 bytes a second, 2
    // bytes per sample frame, 16 bits per sample.
    put32(16);
    put16(1);
    put16(1);
    put32(8000);
    put32(16000);
    put16(2);
    put16(16);
    out << "data";
    put32(bytes);
    WriteTone(out, frequency, seconds * 8000);
    return Path(name);
  }
  // The samples of a WAV file this library wrote (its 44-byte header skipped).
  std::vector<int16_t> ReadWav(const std::string& path) {
    const size_t size = std::filesystem::file_size(path);
    // A file with no more than a header gives no samples. One of 8044 bytes gives 4000.
    std::vector<int16_t> samples(size > 44 ? (size - 44) / 2 : 0);
    std::ifstream in(path, std::ios::binary);
    in.seekg(44);
    in.read(reinterpret_cast<char*>(samples.data()), std::streamsize(samples.size() * 2));
    return samples;
  }
  // Waits for the call's level of what the peer sends to satisfy wanted.
  bool AwaitOutputLevel(SIPX_CALL call, const std::function<bool(int32_t)>& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      // Starts at -1, and a failed query never satisfies the condition, so a wait for level 0
      // cannot succeed by accident.
      int32_t input = -1, output = -1;
      if (m_sipx.sipxCallGetEnergyLevels(call, &input, &output, 0, nullptr, nullptr, nullptr) ==
              SIPX_RESULT_SUCCESS &&
          wanted(output))
        return true;
      std::this_thread::yield();
    }
    return false;
  }

  std::filesystem::path m_folder;
};

TEST_F(TSipXMediaCallTest, CallCarriesTheFarFileIntoARecordingUntilHeld) {
  SIPX_LINE aliceLine = 0, bobLine = 0;
  const SIPX_INST alice = Start("alice", 0, &aliceLine);
  const SIPX_INST bob = Start("bob", 0, &bobLine);
  ASSERT_TRUE(alice && bob);
  ASSERT_EQ(m_sipx.sipxAudioSetCallInputDevice("Tone [tonein]"), SIPX_RESULT_SUCCESS);
  ASSERT_EQ(m_sipx.sipxAudioSetCallOutputDevice("speaker"), SIPX_RESULT_SUCCESS);
  SIPX_CALL outgoing = 0, incoming = 0;
  Connect(alice, aliceLine, bob, AddressOf(PortOf(bob)), &outgoing, &incoming);
  // Alice plays a 1.5 kHz file in place of the shared microphone; Bob records.
  ASSERT_EQ(m_sipx.sipxCallAudioPlayFileStart(outgoing, WriteWav("far.wav", 1500, 5).c_str(),
                                              true, false, true, false, 1.0f),
            SIPX_RESULT_SUCCESS);
  ASSERT_EQ(m_sipx.sipxCallAudioRecordFileStart(incoming, Path("call.wav").c_str()),
            SIPX_RESULT_SUCCESS);
  // The playing starts with some delay, so the recording is measured only after the far sound is
  // known to arrive.
  ASSERT_TRUE(AwaitOutputLevel(incoming, [](int32_t level) { return level >= 5; }));
  // Half a second of the call in the recording.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The file is watched while it grows: past the 44-byte header, 8000 bytes are 4000 samples. The
  // deadline keeps a stuck recording from hanging the test; the size check below then reports it.
  while (std::filesystem::file_size(Path("call.wav")) < 44 + 8000 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_EQ(m_sipx.sipxCallAudioRecordFileStop(incoming), SIPX_RESULT_SUCCESS);
  const std::vector<int16_t> recorded = ReadWav(Path("call.wav"));
  ASSERT_GE(recorded.size(), 4000u);
  // The last quarter of a second, when both sounds have long been running. The size check above
  // keeps this from reaching before the start.
  const std::vector<int16_t> tail(recorded.end() - 2000, recorded.end());
  EXPECT_GT(ZoltTest::GoertzelAmplitude(tail, 1500, 8000), 3000) << "the far end's file";
  EXPECT_GT(ZoltTest::GoertzelAmplitude(tail, 1000, 8000), 3000) << "this side's microphone";
  // Holding silences the call.
  EXPECT_EQ(m_sipx.sipxCallHold(outgoing, true), SIPX_RESULT_SUCCESS);
  EXPECT_TRUE(AwaitEvent(bob, CALLSTATE_REMOTE_HELD, &incoming));
  // The HELD event shows only the signalling. A level of 0 shows that the sound itself has
  // stopped.
  EXPECT_TRUE(AwaitOutputLevel(incoming, [](int32_t level) { return level == 0; }));
  EXPECT_EQ(m_sipx.sipxCallAudioRecordFileStart(0, Path("none.wav").c_str()),
            SIPX_RESULT_INVALID_ARGS);
  m_sipx.sipxCallDestroy(outgoing);
  m_sipx.sipxCallDestroy(incoming);
}

// Alice holds a local conference with Bob and Carol, who each play a tone file in place
// of their microphones: what Bob hears through Alice holds Carol's tone, and the other
// way round; the call removed from it ends.
TEST_F(TSipXMediaCallTest, LocalConferencePartyHearsTheOtherParty) {
  SIPX_LINE aliceLine = 0, bobLine = 0, carolLine = 0;
  const SIPX_INST alice = Start("alice", 0, &aliceLine);
  const SIPX_INST bob = Start("bob", 0, &bobLine);
  const SIPX_INST carol = Start("carol", 0, &carolLine);
  ASSERT_TRUE(alice && bob && carol);
  // With null devices the microphone adds no tone, so what the parties hear comes from the files.
  ASSERT_EQ(m_sipx.sipxAudioSetCallInputDevice("null"), SIPX_RESULT_SUCCESS);
  ASSERT_EQ(m_sipx.sipxAudioSetCallOutputDevice("null"), SIPX_RESULT_SUCCESS);
  SIPX_CONF conference = 0;
  ASSERT_EQ(m_sipx.sipxConferenceCreate(alice, &conference), SIPX_RESULT_SUCCESS);
  SIPX_CALL toBob = 0, atBob = 0, toCarol = 0, atCarol = 0;
  Connect(alice, aliceLine, bob, AddressOf(PortOf(bob)), &toBob, &atBob);
  Connect(alice, aliceLine, carol, AddressOf(PortOf(carol)), &toCarol, &atCarol);
  // Both calls are connected on their own first and join the conference afterwards.
  ASSERT_EQ(m_sipx.sipxConferenceJoin(conference, toBob), SIPX_RESULT_SUCCESS);
  ASSERT_EQ(m_sipx.sipxConferenceJoin(conference, toCarol), SIPX_RESULT_SUCCESS);
  SIPX_CALL calls[4] = {};
  size_t count = 0;
  ASSERT_EQ(m_sipx.sipxConferenceGetCalls(conference, calls, 4, &count), SIPX_RESULT_SUCCESS);
  EXPECT_EQ(count, 2u);
  const struct {
    SIPX_CALL call;
    double tone;
    const char* file;
    const char* recording;
  } parties[] = {{atBob, 600, "bob_tone.wav", "bob.wav"}, {atCarol, 1100, "carol_tone.wav", "carol.wav"}};
  for (const auto& party : parties) {
    ASSERT_EQ(m_sipx.sipxCallAudioPlayFileStart(
                  party.call, WriteWav(party.file, party.tone, 5).c_str(), true, false, true,
                  false, 1.0f),
              SIPX_RESULT_SUCCESS);
  }
  for (const auto& party : parties)
    ASSERT_EQ(m_sipx.sipxCallAudioRecordFileStart(party.call, Path(party.recording).c_str()),
              SIPX_RESULT_SUCCESS);
  for (const auto& party : parties)
    ASSERT_TRUE(AwaitOutputLevel(party.call, [](int32_t level) { return level >= 5; }));
  // One deadline covers both recordings, so the second gets the time the first left over.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (const auto& party : parties)
    while (std::filesystem::file_size(Path(party.recording)) < 44 + 8000 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
  for (const auto& party : parties)
    ASSERT_EQ(m_sipx.sipxCallAudioRecordFileStop(party.call), SIPX_RESULT_SUCCESS);
  for (size_t i = 0; i < 2; ++i) {
    const std::vector<int16_t> recorded = ReadWav(Path(parties[i].recording));
    ASSERT_GE(recorded.size(), 4000u);
    const std::vector<int16_t> tail(recorded.end() - 2000, recorded.end());
    // Index 1 - i picks the other party: bob.wav is searched for Carol's 1100 Hz and carol.wav for
    // Bob's 600 Hz.
    EXPECT_GT(ZoltTest::GoertzelAmplitude(tail, parties[1 - i].tone, 8000), 2000)
        << parties[i].recording << " holds the other party";
  }
  // Removing a call ends it: Carol hears the BYE.
  EXPECT_EQ(m_sipx.sipxConferenceRemove(conference, toCarol), SIPX_RESULT_SUCCESS);
  EXPECT_TRUE(AwaitEvent(carol, CALLSTATE_DISCONNECTED, &atCarol));
  // The call left the conference the first time, so removing it again is an error, as is joining a
  // conference that was destroyed.
  EXPECT_EQ(m_sipx.sipxConferenceRemove(conference, toCarol), SIPX_RESULT_INVALID_ARGS);
  EXPECT_EQ(m_sipx.sipxConferenceDestroy(conference), SIPX_RESULT_SUCCESS);
  EXPECT_EQ(m_sipx.sipxConferenceJoin(conference, toBob), SIPX_RESULT_INVALID_ARGS);
  for (SIPX_CALL call : {toBob, atBob, toCarol, atCarol}) m_sipx.sipxCallDestroy(call);
}

// baresip (Debian's, with its aufile source and its sndfile dump of what it decodes)
// calls an instance of the library: its 1.5 kHz file reaches the call's recording, and
// the library's 1 kHz microphone reaches the file baresip writes.
TEST_F(TSipXMediaCallTest, ExchangesTonesWithBaresip) {
  if (access("/usr/bin/baresip", X_OK) != 0 ||
      access("/usr/lib/baresip/modules/aufile.so", R_OK) != 0)
    GTEST_SKIP() << "baresip with its aufile module is not installed";
  SIPX_LINE aliceLine = 0;
  const SIPX_INST alice = Start("alice", 0, &aliceLine);
  ASSERT_TRUE(alice);
  ASSERT_EQ(m_sipx.sipxAudioSetCallInputDevice("Tone [tonein]"), SIPX_RESULT_SUCCESS);
  ASSERT_EQ(m_sipx.sipxAudioSetCallOutputDevice("null"), SIPX_RESULT_SUCCESS);
  const std::string folder = Path("baresip");
  std::filesystem::create_directories(folder);
  WriteWav("baresip/tone.wav", 1500, 20);
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // baresip starts.
  std::ofstream(folder + "/config")
      << "sip_listen 127.0.0.1:0\nnet_interface 127.0.0.1\nsnd_path " << folder << "\n"
      << "audio_source aufile," << folder << "/tone.wav\n"
      << "module_path /usr/lib/baresip/modules\nmodule stdio.so\nmodule g711.so\n"
      << "module aufile.so\nmodule sndfile.so\nmodule_app account.so\nmodule_app menu.so\n";
  std::ofstream(folder + "/accounts") << "<sip:bob@127.0.0.1>;regint=0;audio_codecs=PCMU\n";
  // Becomes baresip's standard input, through which the test types commands to it.
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  const pid_t baresip = fork();
  ASSERT_GE(baresip, 0);
  if (baresip == 0) {
    dup2(input[0], 0);
    const int log = open((folder + "/log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(log, 1);
    dup2(log, 2);
    execl("/usr/bin/baresip", "baresip", "-f", folder.c_str(), static_cast<char*>(nullptr));
    // Reached only if exec failed. _exit ends the child without running the exit handlers it
    // inherited from the test process.
    _exit(127);
  }
  close(input[0]);
  const auto command = [&](const std::string& text) {
    EXPECT_EQ(write(input[1], text.data(), text.size()), ssize_t(text.size()));
  };
  // baresip reads its commands once it is ready; the dial waits in the pipe till then.
  command("/dial sip:alice@127.0.0.1:" + std::to_string(PortOf(alice)) + "\n");
  const SIPX_CALL call = AwaitIncoming(alice);
  ASSERT_NE(call, 0u);
  ASSERT_EQ(m_sipx.sipxCallAnswer(call, true), SIPX_RESULT_SUCCESS);
  ASSERT_TRUE(AwaitEvent(alice, CALLSTATE_CONNECTED, const_cast<SIPX_CALL*>(&call)));
  ASSERT_EQ(m_sipx.sipxCallAudioRecordFileStart(call, Path("call.wav").c_str()), SIPX_RESULT_SUCCESS);
  EXPECT_TRUE(AwaitOutputLevel(call, [](int32_t level) { return level >= 5; }));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // 16000 bytes past the header are one second of sound, which also gives baresip time to write
  // down what it hears.
  while (std::filesystem::file_size(Path("call.wav")) < 44 + 16000 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  m_sipx.sipxCallAudioRecordFileStop(call);
  m_sipx.sipxCallDestroy(call);
  // baresip ends the call on the BYE and closes its file; then it is told to quit.
  command("/quit\n");
  close(input[1]);
  int status = 0;
  const auto quitBy = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls, because waitpid has no time limit of its own. After ten seconds baresip is killed, and
  // the second waitpid collects it so that no zombie stays behind.
  while (waitpid(baresip, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > quitBy) {
      kill(baresip, SIGKILL);
      waitpid(baresip, &status, 0);
      break;
    }
    std::this_thread::yield();
  }
  std::ifstream logFile(folder + "/log");
  // Kept for the failure messages below, where baresip's own words tell most about what went
  // wrong.
  const std::string log((std::istreambuf_iterator<char>(logFile)), {});
  const std::vector<int16_t> recorded = ReadWav(Path("call.wav"));
  ASSERT_GE(recorded.size(), 4000u);
  EXPECT_GT(ZoltTest::GoertzelAmplitude(
                std::vector<int16_t>(recorded.end() - 2000, recorded.end()), 1500, 8000),
            2000)
      << "baresip's file reached the call\n" << log;
  // sndfile names its dump of the decoded stream "...-dec.wav".
  std::string decoded;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // The length test comes first, since size() - 8 would wrap around for a shorter name.
    if (name.size() > 8 && name.compare(name.size() - 8, 8, "-dec.wav") == 0)
      decoded = entry.path().string();
  }
  ASSERT_FALSE(decoded.empty()) << log;
  const std::vector<int16_t> heard = ReadWav(decoded);
  ASSERT_GE(heard.size(), 4000u);
  EXPECT_GT(ZoltTest::GoertzelAmplitude(std::vector<int16_t>(heard.end() - 2000, heard.end()),
                                        1000, 8000),
            2000)
      << "our microphone reached baresip";
}

// SIPp, a SIP peer of its own, runs one scenario (tests/sipXcall/sipp/) on loopback.
class TSipXSippTest : public TSipXCallTest {
 protected:
  void SetUp() override {
    // Skips before anything is loaded; TearDown still runs and finds nothing to undo.
    if (!SippTest::SippInstalled()) GTEST_SKIP() << "sipp (sip-tester) is not installed";
    TSipXCallTest::SetUp();
    m_alice = Start("alice", 0, &m_line);
    ASSERT_TRUE(m_alice);
  }

  // SIPp answering the scenario on a free port, and alice's call to it in *call.
  pid_t CallSipp(const char* scenario, SIPX_CALL* call) {
    // SIPp is started before the call is dialled, and its pid goes back to the test, which has to
    // pass it to Finish.
    const int32_t port = FreeUdpPort();
    const pid_t sipp = Sipp(scenario, port);
    *call = Dial(m_alice, m_line, AddressOf(port));
    return sipp;
  }

  static int32_t FreeUdpPort() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to port 0 lets the system choose. The socket is closed again because the program
    // under test has to bind the port itself, so the number is a free one but not a reserved one.
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    close(fd);
    return ntohs(local.sin_port);
  }

  // Starts SIPp on the scenario of tests/sipXcall/sipp/ (see tests/support/sipp_runner.h).
  static pid_t Sipp(const std::string& scenario, int32_t port, const std::string& target = {}) {
    // With no target SIPp waits for a call, as the uas scenarios need; with one it places the call
    // itself.
    const pid_t pid =
        SippTest::StartSipp(std::string(ZOLT_TEST_SIPP_DIR) + "/" + scenario, port, target);
    EXPECT_GT(pid, 0) << "sipp did not start";
    return pid;
  }
  static int Finish(pid_t pid) { return SippTest::FinishSipp(pid); }

  SIPX_INST m_alice = 0;
  SIPX_LINE m_line = 0;
};

TEST_F(TSipXSippTest, CalleeRingsAnswersTakesHoldAndTheBye) {
  const SIPX_INST alice = m_alice;
  SIPX_CALL call = 0;
  const pid_t sipp = CallSipp("uas_answer_hold_bye.xml", &call);
  EXPECT_TRUE(AwaitEvent(alice, CALLSTATE_REMOTE_ALERTING, &call));
  EXPECT_TRUE(AwaitEvent(alice, CALLSTATE_CONNECTED, &call));
  EXPECT_EQ(m_sipx.sipxCallHold(call, true), SIPX_RESULT_SUCCESS);
  EXPECT_TRUE(AwaitEvent(alice, CALLSTATE_HELD, &call));  // once the re-INVITE is answered
  SIPX_CALLSTATE_EVENT state = 0;
  EXPECT_EQ(m_sipx.sipxCallGetState(call, &state), SIPX_RESULT_SUCCESS);
  EXPECT_EQ(state, CALLSTATE_HELD);
  EXPECT_EQ(m_sipx.sipxCallDestroy(call), SIPX_RESULT_SUCCESS);
  // SIPp's own verdict on the dialogue: 0 means that its scenario ran to the end as written.
  EXPECT_EQ(Finish(sipp), 0);
}

TEST_F(TSipXSippTest, BusyCalleeAndCalleeHangingUpEndTheCall) {
  const SIPX_INST alice = m_alice;
  struct TScenario {
    const char* file;
    // An event that must come before the disconnect, so that a call that failed for some other
    // reason does not pass as busy or hung up.
    SIPX_CALLSTATE_EVENT before;
    SIPX_CALLSTATE_CAUSE cause;
  };
  for (const TScenario& one : {TScenario{"uas_busy.xml", CALLSTATE_REMOTE_OFFERING, CALLSTATE_CAUSE_BUSY},
                               TScenario{"uas_remote_bye.xml", CALLSTATE_CONNECTED,
                                         CALLSTATE_CAUSE_NORMAL}}) {
    SIPX_CALL call = 0;
    const pid_t sipp = CallSipp(one.file, &call);
    EXPECT_TRUE(AwaitEvent(alice, one.before, &call)) << one.file;
    SIPX_CALLSTATE_CAUSE cause = 0;
    EXPECT_TRUE(AwaitEvent(alice, CALLSTATE_DISCONNECTED, &call, &cause)) << one.file;
    EXPECT_EQ(cause, one.cause) << one.file;
    m_sipx.sipxCallDestroy(call);
    EXPECT_EQ(Finish(sipp), 0) << one.file;
  }
}

TEST_F(TSipXSippTest, CalleeThatNeverAnswersEndsTheCallInBoundedTime) {
  SIPX_CALL call = 0;
  const pid_t sipp = CallSipp("uas_silent.xml", &call);
  SIPX_CALLSTATE_CAUSE cause = 0;
  // The INVITE is sent again and again, then given up (64 times T1).
  EXPECT_TRUE(AwaitEvent(m_alice, CALLSTATE_DISCONNECTED, &call, &cause, 45));
  // With the usual T1 of half a second, 64 times T1 is 32 seconds, so the 45 seconds above leave
  // room while still putting a bound on the wait.
  EXPECT_EQ(cause, CALLSTATE_CAUSE_TIMEOUT);
  m_sipx.sipxCallDestroy(call);
  kill(sipp, SIGTERM);  // its scenario waits on; ours is done
  Finish(sipp);
}

TEST_F(TSipXSippTest, MalformedThenUnsolicitedInviteGetAnswersAndNoCall) {
  // The roles are turned round here: SIPp calls alice, and no one on her side accepts, so the
  // library must give both answers by itself.
  const pid_t sipp = Sipp("uac_unsolicited.xml", FreeUdpPort(),
                          "127.0.0.1:" + std::to_string(PortOf(m_alice)));
  EXPECT_EQ(Finish(sipp), 0);  // 400, then 480 once nobody took the call
}

// baresip, auto-answering, in a config folder of its own on free ports. Its audio is a
// generated tone and a bridge that plays nowhere.
class TSipXBaresipTest : public TSipXSippTest {
 protected:
  void SetUp() override {
    if (access("/usr/bin/baresip", X_OK) != 0) GTEST_SKIP() << "baresip is not installed";
    TSipXSippTest::SetUp();
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char folder[] = "/tmp/sipxcall-baresip-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    m_folder = folder;
    m_port = FreeSipPort();
    // The ten RTP ports must end below 65536 and miss the SIP port and the one above it. With SIP
    // at 40000, a start of 39991 is drawn again because its range ends at 40000, while 39990 and
    // 40002 will do.
    int32_t rtp = FreeUdpPort();
    while (rtp + 10 > 65535 || (rtp <= m_port + 1 && m_port <= rtp + 9)) rtp = FreeUdpPort();
    WriteFile("config",
              "sip_listen 127.0.0.1:" + std::to_string(m_port) + "\n" +
                  "rtp_ports " + std::to_string(rtp) + "-" + std::to_string(rtp + 9) + "\n" +
                  "audio_source ausine,440\nausrc_srate 48000\nausrc_channels 2\n"
                  "audio_player aubridge,none\naudio_alert aubridge,none\n"
                  "module_path /usr/lib/baresip/modules\nmodule g711.so\nmodule ausine.so\n"
                  "module aubridge.so\nmodule account.so\nmodule menu.so\n");
    WriteFile("accounts", "<sip:bob@127.0.0.1>;answermode=auto;regint=0\n");
  }

  void TearDown() override {
    // baresip is stopped before its log is read and before its files are deleted. After an early
    // skip there is neither process nor folder, which the checks here allow for.
    if (m_baresip > 0) {
      kill(m_baresip, SIGTERM);
      Finish(m_baresip);
    }
    if (HasFailure() && !m_folder.empty()) {  // what baresip said, to tell why
      std::ifstream log(m_folder + "/log");
      std::cerr << log.rdbuf();
    }
    if (!m_folder.empty()) {
      // The files are deleted by name, those baresip makes for itself included, because rmdir
      // removes only an empty folder. A new kind of file has to be added to this list.
      for (const char* name : {"config", "accounts", "contacts", "current_contact", "uuid", "log"})
        unlink((m_folder + "/" + name).c_str());
      rmdir(m_folder.c_str());
    }
    TSipXSippTest::TearDown();
  }

  static bool TcpPortFree(int32_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is tested by binding it for a moment; closing the socket frees it again for
    // baresip.
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    close(fd);
    return free;
  }

  // baresip listens on TCP at its SIP port too, and for TLS on the port above it.
  static int32_t FreeSipPort() {
    for (;;) {
      const int32_t port = FreeUdpPort();
      // Port 65535 is turned down because the port above it is needed as well.
      if (port < 65535 && TcpPortFree(port) && TcpPortFree(port + 1)) return port;
    }
  }

  void WriteFile(const char* name, const std::string& text) {
    FILE* file = fopen((m_folder + "/" + name).c_str(), "w");
    ASSERT_NE(file, nullptr);
    fputs(text.c_str(), file);
    fclose(file);
  }

  // baresip, quitting (and so hanging up) after the seconds given.
  void StartBaresip(int seconds) {
    std::vector<std::string> args = {"baresip", "-f", m_folder, "-t", std::to_string(seconds)};
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must not change or go away before the
    // spawn. The list has to end with a null pointer.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (m_folder + "/log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must follow the opening of the log on 1, since the actions run in order and this one copies
    // 1 onto 2.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    EXPECT_EQ(posix_spawnp(&m_baresip, "baresip", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  std::string m_folder;
  int32_t m_port = 0;
  // Stays -1 until a process runs. TearDown must check this before it signals, as kill with -1
  // would reach every process the user may signal.
  pid_t m_baresip = -1;
};

TEST_F(TSipXBaresipTest, CallConnectsAndOurByeEndsIt) {
  // Long enough to outlast the 30 seconds allowed for connecting, so here the hang-up comes from
  // our side.
  StartBaresip(60);
  SIPX_CALL call = Dial(m_alice, m_line, AddressOf(m_port));
  // More than the usual 15 seconds, because baresip is only just starting when the call goes out.
  EXPECT_TRUE(AwaitEvent(m_alice, CALLSTATE_CONNECTED, &call, nullptr, 30));
  char agent[128] = {};
  EXPECT_EQ(m_sipx.sipxCallGetRemoteUserAgent(call, agent, sizeof agent), SIPX_RESULT_SUCCESS);
  EXPECT_NE(std::string(agent).find("baresip"), std::string::npos) << agent;
  EXPECT_EQ(m_sipx.sipxCallDestroy(call), SIPX_RESULT_SUCCESS);
}

TEST_F(TSipXBaresipTest, ByeOfBaresipEndsTheCall) {
  StartBaresip(3);  // it hangs up as it quits
  SIPX_CALL call = Dial(m_alice, m_line, AddressOf(m_port));
  EXPECT_TRUE(AwaitEvent(m_alice, CALLSTATE_CONNECTED, &call, nullptr, 30));
  SIPX_CALLSTATE_CAUSE cause = 0;
  EXPECT_TRUE(AwaitEvent(m_alice, CALLSTATE_DISCONNECTED, &call, &cause, 30));
  EXPECT_EQ(cause, CALLSTATE_CAUSE_NORMAL);
  m_sipx.sipxCallDestroy(call);
}

}  // namespace
