// TProxiedSocket with a scripted hop: a loopback peer that reads one request line
// "CONNECT host:port\n" and answers with a scripted reply (then echoes), a descriptor
// and an initiator written here. Also the proxy status mapping, the multi-connection
// level and KemoGetProxyDescriptor's answers that need no hop class.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "core/net/dns_resolver.h"
#include "core/net/proxied_socket.h"
#include "core/net/proxy_settings.h"
#include "runtime/alloc_string.h"
#include "tests/core/net/net_test_util.h"
#include "tests/core/net/socket_test_util.h"
#include "tests/support/loopback_peer.h"

namespace NetTest {
namespace {

using QuibTest::RunUntil;

// The hop's handshake: sends "CONNECT host:port\n"; a reply line "OK" finishes it,
// "DENIED" means refused credentials, any other line fails.
class TLineInitiator : public IProxyInitiator {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IProxyInitiator, static_cast<IProxyInitiator*>(this)})
 public:
  // Keeps a plain pointer without a reference. It must be called before EstablishConnection, which
  // sends through this owner.
  HRESULT SetOwner(IProxyInitiatorOwner* owner) override {
    m_owner = owner;
    return S_OK;
  }
  // Builds the request line, such as "CONNECT dest.example:5190\n", narrowing each UTF-16 unit to
  // one byte, which suits the ASCII names used here. The result of SendRequest is returned as is,
  // so a request the owner refuses counts as a handshake that could not start.
  HRESULT EstablishConnection(const char16_t* host, int32_t port) override {
    if (failStart) return E_FAIL;
    std::string line = "CONNECT ";
    for (const char16_t* p = host; *p; ++p) line += static_cast<char>(*p);
    line += ":" + std::to_string(port) + "\n";
    BufferPtr request = NewBuffer();
    request->PutBlock(static_cast<int32_t>(line.size()), reinterpret_cast<const uint8_t*>(line.data()));
    return m_owner->SendRequest(request);
  }
  // Scans from the cursor for a newline. The cursor is set only when the line is complete, so an
  // unfinished line is scanned again from its start on the next call. For "OK\nearly" it is set to
  // 3, which leaves "early" to the socket. The status output is not written; the result code alone
  // carries the verdict.
  HRESULT ProcessResponse(IBuffer* reply, SocketStatus*) override {
    // Counts the calls, so a test can prove that no reply was ever processed.
    ++rounds;
    int32_t start = 0, total = 0;
    reply->GetPosition(&start);
    reply->GetTotalBytes(&total);
    std::string line;
    for (int32_t i = start; i < total; ++i) {
      uint8_t byte = 0;
      reply->GetU08AtPosition(i, &byte);
      if (byte == '\n') {
        reply->SetPosition(i + 1);
        if (line == "OK") return S_OK;
        return line == "DENIED" ? E_ACCESSDENIED : E_FAIL;
      }
      line += static_cast<char>(byte);
    }
    // No newline yet: asks for more bytes instead of failing.
    return S_FALSE;
  }
  bool failStart = false;
  int rounds = 0;

 private:
  IProxyInitiatorOwner* m_owner = nullptr;
};

class TTestDescriptor : public IProxyDescriptor {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IProxyDescriptor, static_cast<IProxyDescriptor*>(this)})
 public:
  // The tests set the public fields directly, so the setters that the socket has no need for just
  // refuse.
  HRESULT SetHostAndPort(const char16_t*, int32_t) override { return E_NOTIMPL; }
  HRESULT GetHostAndPort(char16_t** h, int32_t* p) override {
    *h = QuibAllocString(host.c_str());
    *p = port;
    return S_OK;
  }
  HRESULT SetFlags(uint32_t f) override {
    flags = f;
    return S_OK;
  }
  HRESULT GetFlags(uint32_t* f) override {
    *f = flags;
    return S_OK;
  }
  HRESULT SetUsername(const char16_t*) override { return E_NOTIMPL; }
  HRESULT GetUsername(char16_t**) override { return E_NOTIMPL; }
  HRESULT SetPassword(const char16_t*) override { return E_NOTIMPL; }
  HRESULT GetPassword(char16_t**) override { return E_NOTIMPL; }
  HRESULT SetProxy(IProxyDescriptor*) override { return E_NOTIMPL; }
  // Success with a null pointer ends the chain: there is no further hop behind this one.
  HRESULT GetProxy(IProxyDescriptor** next) override {
    *next = nullptr;
    return S_OK;
  }
  HRESULT CreateSocket(ISocket**) override { return E_NOTIMPL; }
  // Gives three answers: S_OK with a reference added for the caller, S_FALSE when the hop needs no
  // handshake, and E_FAIL when there is no initiator though one is needed. The output is set in
  // each case, to null in the last two.
  HRESULT CreateInitiator(IProxyInitiator** out) override {
    *out = initiator;
    if (!initiator) return noHandshake ? S_FALSE : E_FAIL;
    initiator->AddRef();
    return S_OK;
  }
  std::u16string host = u"127.0.0.1";
  int32_t port = 0;
  uint32_t flags = 0;
  // Not owned: it points at the fixture's initiator, or is null.
  IProxyInitiator* initiator = nullptr;
  bool noHandshake = false;
};

// The hop: reads the request line, sends reply, then echoes.
TLoopbackPeer::THandler Hop(std::string reply, TWatch* watch, std::string* request) {
  // The returned handler keeps the two raw pointers, so watch and request must outlive the peer.
  // The fixture's members do, since each hop is local to a test body.
  return [reply, watch, request](TLoopbackPeer& peer, int descriptor) {
    std::string line;
    char byte = 0;
    while (peer.ReadSome(descriptor, &byte, 1) == 1 && byte != '\n') line += byte;
    // The line is stored without its newline, and through the watch, because the tests wait for it
    // on the same watch.
    watch->Change([&] { *request = line; });
    peer.WriteAll(descriptor, reply.data(), reply.size());
    // The same connection now echoes, so after the handshake a test gets back what it writes.
    TLoopbackPeer::Echo()(peer, descriptor);
  };
}

int LookupDest(const char* name, uint32_t* addresses, int capacity, int* count) {
  *count = 0;
  if (std::string(name) != "dest.test") return 1;
  if (capacity > 0) addresses[0] = htonl(0x0A010203);
  *count = 1;
  return 0;
}

class ProxiedSocketTest : public TSocketFixture {
 protected:
  void SetUp() override {
    TSocketFixture::SetUp();
    // The replaced lookup is kept so that TearDown can put it back; the setting would otherwise
    // leak into later tests.
    m_former = ZOLT::TDnsResolver::SetLookupFunction(&LookupDest);
    descriptor.initiator = &initiator;
  }
  void TearDown() override {
    ZOLT::TDnsResolver::SetLookupFunction(m_former);
    TSocketFixture::TearDown();
    // The test body's sockets are gone by now, so a count above 0 means that a proxied socket
    // failed to release the fake.
    EXPECT_EQ(initiator.refs, 0);
    EXPECT_EQ(descriptor.refs, 0);
  }

  // Makes the socket by class id and gives it its hop through Init before it is handed out. A null
  // hop is allowed and means a direct connection.
  SocketPtr NewProxied(IProxyDescriptor* hop) {
    KVET::CComPtr<IProxiedSocket> proxied;
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_ProxiedSocket, IID_IProxiedSocket,
                                       reinterpret_cast<void**>(&proxied)),
              S_OK);
    EXPECT_EQ(proxied->Init(hop), S_OK);
    return SocketPtr(proxied.Get());
  }

  // Connects through the hop to dest:5190 and runs until the outcome.
  SocketPtr ConnectThroughHop(int hopPort, const char16_t* dest, TSocketRecorder* recorder) {
    // The peer's port is known only at run time, so it is filled in before Connect reads the
    // descriptor.
    descriptor.port = hopPort;
    SocketPtr socket = NewProxied(&descriptor);
    // Attached before Connect so that no event can be missed.
    recorder->Attach(socket);
    EXPECT_EQ(socket->Connect(dest, 5190, nullptr, 0), S_OK);
    // Stops on success or failure alike, since closedStatus stays negative until a close is
    // reported. The caller must check which of the two happened.
    EXPECT_TRUE(RunUntil([&] { return recorder->Saw("established") || recorder->closedStatus >= 0; }));
    return socket;
  }

  TLineInitiator initiator;
  TTestDescriptor descriptor;
  TWatch watch;
  std::string request;
  ZOLT::ZoltHostLookup m_former = nullptr;
};

TEST_F(ProxiedSocketTest, TheHandshakeRunsFirstAndLeftoverBytesReachTheOwnerFirst) {
  // "early" follows the reply line directly, so these bytes can reach the socket while it is still
  // in the handshake.
  TLoopbackPeer hop(Hop("OK\nearly", &watch, &request));
  TSocketRecorder recorder;
  SocketPtr socket = ConnectThroughHop(hop.Port(), u"dest.example", &recorder);
  ASSERT_EQ(recorder.events.front(), "established");
  EXPECT_TRUE(watch.WaitFor([&] { return request == "CONNECT dest.example:5190"; }));
  ASSERT_TRUE(RunUntil([&] { return recorder.dataEvents == 1; }));

  InputPtr input(socket);
  uint8_t block[64];
  int32_t got = 0;
  // Takes only two of the five leftover bytes, "ea", so that "rly" must be announced again.
  ASSERT_EQ(input->Read(2, block, &got), S_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block), static_cast<size_t>(got)), "ea");
  EXPECT_EQ(recorder.dataEvents, 1) << "the next notice comes one dispatch later";
  ASSERT_TRUE(RunUntil([&] { return recorder.dataEvents == 2; }));
  ASSERT_EQ(input->Read(sizeof block, block, &got), S_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block), static_cast<size_t>(got)), "rly");

  std::string echoed;
  // Set only now, so that the notices above were counted without anything draining the data.
  recorder.onData = [&] { Drain(socket, &echoed); };
  OutputPtr output(socket);
  int32_t sent = 0;
  ASSERT_EQ(output->Write(4, reinterpret_cast<const uint8_t*>("ping"), &sent), S_OK);
  EXPECT_EQ(sent, 4);
  EXPECT_TRUE(RunUntil([&] { return echoed == "ping"; })) << "bytes pass straight through";

  hop.Stop();
  EXPECT_TRUE(RunUntil([&] { return recorder.closedStatus >= 0; }));
  EXPECT_EQ(recorder.closedStatus, SocketStatus_OK) << "a close after the hand-off is not mapped";
  // Detached first, so that the Close below is not reported to the recorder.
  recorder.Detach(socket);
  EXPECT_EQ(socket->Close(), S_OK);
}

TEST_F(ProxiedSocketTest, DataThatArrivesWhileLeftoverBytesWaitIsAnnouncedAfterThem) {
  // Holds back the second write until the leftover has been announced. It is declared before the
  // hop because the handler refers to it.
  TGate more;
  TLoopbackPeer hop([&](TLoopbackPeer& peer, int descriptor) {
    char byte = 0;
    while (peer.ReadSome(descriptor, &byte, 1) == 1 && byte != '\n') {
    }
    // Seven bytes: the three of "OK\n" and the four of "left".
    peer.WriteAll(descriptor, "OK\nleft", 7);
    if (more.Wait(peer.Stopping())) peer.WriteAll(descriptor, "more", 4);
    // Here request serves only as a flag that the second write is over; this handler does not
    // record the request line.
    watch.Change([&] { request = "sent"; });
    // Waits for the client, so that the connection stays open and no close gets mixed into the
    // events.
    peer.ReadSome(descriptor, &byte, 1);
  });
  TSocketRecorder recorder;
  SocketPtr socket = ConnectThroughHop(hop.Port(), u"dest.example", &recorder);
  ASSERT_TRUE(RunUntil([&] { return recorder.dataEvents == 1; }));
  more.Open();
  ASSERT_TRUE(watch.WaitFor([&] { return request == "sent"; }));
  // Runs for the full limit, because the expected outcome is that nothing happens.
  EXPECT_FALSE(RunUntil([&] { return recorder.dataEvents > 1; }, 300))
      << "nothing is announced while the leftover is unread";

  InputPtr input(socket);
  uint8_t block[64];
  int32_t got = 0;
  // The block has room for both parts, yet only "left" comes back: one Read does not join leftover
  // bytes with newer data.
  ASSERT_EQ(input->Read(sizeof block, block, &got), S_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block), static_cast<size_t>(got)), "left");
  ASSERT_TRUE(RunUntil([&] { return recorder.dataEvents == 2; }));
  ASSERT_EQ(input->Read(sizeof block, block, &got), S_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block), static_cast<size_t>(got)), "more");
  recorder.Detach(socket);
  socket->Close();
}

struct SFailCase {
  const char* name;
  std::string reply;
  int status;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SFailCase. It prints the name instead of the raw members, one of which holds a 20000-character
// reply.
void PrintTo(const SFailCase& c, std::ostream* os) { *os << c.name; }

class ProxiedSocketFailTest : public ProxiedSocketTest,
                              public ::testing::WithParamInterface<SFailCase> {};

TEST_P(ProxiedSocketFailTest, ARejectedHandshakeEndsWithAProxyStatus) {
  TLoopbackPeer hop(Hop(GetParam().reply, &watch, &request));
  TSocketRecorder recorder;
  SocketPtr socket = ConnectThroughHop(hop.Port(), u"10.0.0.9", &recorder);
  // Compares the whole event list, which also proves that "established" was never reported and
  // that both directions close before the socket does.
  EXPECT_EQ(recorder.events, (std::vector<std::string>{
                                 "in-closed", "out-closed",
                                 "closed:" + std::to_string(GetParam().status)}));
  recorder.Detach(socket);
}

// "DENIED" makes the initiator return E_ACCESSDENIED, which ends as the authentication status,
// while "NOPE" gives E_FAIL and the general one. The 20000 characters contain no newline, so the
// initiator keeps asking for more and the socket itself must give up. The case names become test
// names and may hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Replies, ProxiedSocketFailTest,
    ::testing::Values(SFailCase{"RefusedCredentials", "DENIED\n", SocketStatus_ProxyAuthError},
                      SFailCase{"Refused", "NOPE\n", SocketStatus_ProxyConnectError},
                      SFailCase{"ReplyTooLong", std::string(20000, 'x'),
                                SocketStatus_ProxyConnectError}),
    [](const ::testing::TestParamInfo<SFailCase>& info) { return std::string(info.param.name); });

TEST_F(ProxiedSocketTest, AHopThatRefusesTheConnectionIsReportedAsProxyRefused) {
  TSocketRecorder recorder;
  SocketPtr socket = ConnectThroughHop(RefusedPort(), u"dest.example", &recorder);
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"in-closed", "out-closed", "closed:9"}));
  // The connection never stood, so the initiator saw no reply.
  EXPECT_EQ(initiator.rounds, 0);
  recorder.Detach(socket);
}

TEST_F(ProxiedSocketTest, AHandshakeThatCannotStartIsReportedNotLeftHanging) {
  TLoopbackPeer hop(Hop("OK\n", &watch, &request));
  // With "CONNECT " and ":5190\n" around the name, the line is 8 + 1100 + 6 = 1114 bytes.
  const std::u16string longName(1100, u'a');  // its request exceeds 1024 bytes
  struct SCase {
    const char* name;
    bool failStart;
    bool noInitiator;
    std::u16string destination;
  } cases[] = {{"StartFails", true, false, u"dest.example"},
               {"NoInitiator", false, true, u"dest.example"},
               {"RequestTooLong", false, false, longName}};
  // In these cases the hop accepts the connection and Connect itself returns S_OK, as
  // ConnectThroughHop expects. The failure comes later, as a close event.
  for (const SCase& c : cases) {
    // Both settings are assigned in every round, so no case inherits the one before.
    initiator.failStart = c.failStart;
    // noHandshake stays false, so a null initiator gives E_FAIL here and not the S_FALSE of a hop
    // without handshake.
    descriptor.initiator = c.noInitiator ? nullptr : &initiator;
    TSocketRecorder recorder;
    SocketPtr socket = ConnectThroughHop(hop.Port(), c.destination.c_str(), &recorder);
    EXPECT_EQ(recorder.closedStatus, SocketStatus_ProxyConnectError) << c.name;
    recorder.Detach(socket);
  }
}

TEST_F(ProxiedSocketTest, AHopWithoutHandshakeIsConnectedAsSoonAsItsConnectionStands) {
  // A plain echo from the first byte: a request line sent by mistake would come back as data.
  TLoopbackPeer hop(TLoopbackPeer::Echo());
  descriptor.initiator = nullptr;
  // Turns the missing initiator from an error into S_FALSE, which lets the socket report success
  // without a handshake.
  descriptor.noHandshake = true;
  TSocketRecorder recorder;
  std::string echoed;
  SocketPtr socket = ConnectThroughHop(hop.Port(), u"dest.example", &recorder);
  ASSERT_EQ(recorder.events.front(), "established");
  recorder.onData = [&] { Drain(socket, &echoed); };
  OutputPtr output(socket);
  int32_t sent = 0;
  output->Write(3, reinterpret_cast<const uint8_t*>("abc"), &sent);
  EXPECT_TRUE(RunUntil([&] { return echoed == "abc"; }));
  recorder.Detach(socket);
  socket->Close();
}

TEST_F(ProxiedSocketTest, ALocallyResolvedDestinationIsSentAsADottedAddress) {
  TLoopbackPeer hop(Hop("OK\n", &watch, &request));
  // With this flag the name is resolved on this side, through LookupDest, and the hop sees only an
  // address.
  descriptor.flags = ProxyDescriptorFlags_ResolveLocally;
  struct SCase {
    const char16_t* destination;
    // The second destination is already an address and must not depend on the lookup, because
    // LookupDest fails for anything but "dest.test".
    std::string request;
  } cases[] = {{u"dest.test", "CONNECT 10.1.2.3:5190"}, {u"192.0.2.7", "CONNECT 192.0.2.7:5190"}};
  for (const SCase& c : cases) {
    TSocketRecorder recorder;
    SocketPtr socket = ConnectThroughHop(hop.Port(), c.destination, &recorder);
    EXPECT_TRUE(recorder.Saw("established"));
    // request still holds the previous case's line until the hop stores the new one, so the wait
    // is for the exact text.
    EXPECT_TRUE(watch.WaitFor([&] { return request == c.request; })) << request;
    recorder.Detach(socket);
    socket->Close();
  }
  // A name that cannot be resolved is not an error of Connect either; it arrives as a close event,
  // without "established".
  TSocketRecorder lost;
  SocketPtr socket = ConnectThroughHop(hop.Port(), u"nowhere.test", &lost);
  EXPECT_EQ(lost.events, (std::vector<std::string>{"in-closed", "out-closed", "closed:3"}));
  lost.Detach(socket);
}

TEST_F(ProxiedSocketTest, ConnectChecksItsArgumentsAndTheHop) {
  SocketPtr socket = NewProxied(&descriptor);
  // A null or empty host and port 0 are refused at once, before any connection is started.
  EXPECT_EQ(socket->Connect(nullptr, 5190, nullptr, 0), E_INVALIDARG);
  EXPECT_EQ(socket->Connect(u"", 5190, nullptr, 0), E_INVALIDARG);
  EXPECT_EQ(socket->Connect(u"dest", 0, nullptr, 0), E_INVALIDARG);
  // The hop is altered after Init has accepted it, and Connect still notices: the descriptor is
  // consulted when connecting.
  descriptor.host = u"";
  descriptor.port = 1080;
  EXPECT_EQ(socket->Connect(u"dest", 5190, nullptr, 0), E_UNEXPECTED);
  EXPECT_EQ(socket->GetRemoteAddress(nullptr, nullptr), E_NOTIMPL);
  // No connection was ever started on this socket, so there is nothing to set the option on or to
  // ask for an address.
  EXPECT_EQ(socket->SetNoDelay(true), E_UNEXPECTED);
  EXPECT_EQ(socket->GetLocalAddress(nullptr, nullptr), E_UNEXPECTED);
}

TEST_F(ProxiedSocketTest, WithoutAHopItConnectsStraightToTheDestination) {
  TLoopbackPeer peer(TLoopbackPeer::Echo());
  SocketPtr socket = NewProxied(nullptr);
  TSocketRecorder recorder;
  recorder.Attach(socket);
  ASSERT_EQ(socket->Connect(u"127.0.0.1", peer.Port(), nullptr, 0), S_OK);
  std::string echoed;
  // The callbacks can be set after Connect because events are delivered while RunUntil runs.
  recorder.onData = [&] { Drain(socket, &echoed); };
  // Writes from within the ready notice, which shows that the socket can already be used there.
  recorder.onReady = [&] {
    OutputPtr output(socket);
    int32_t sent = 0;
    output->Write(2, reinterpret_cast<const uint8_t*>("hi"), &sent);
  };
  EXPECT_TRUE(RunUntil([&] { return echoed == "hi"; }));
  EXPECT_EQ(recorder.events.front(), "established");
  recorder.Detach(socket);
  socket->Close();
}

TEST(ProxyHelpersTest, HostStatusesBecomeProxyStatuses) {
  // Only statuses about the host change. HostClosed becomes the general connect error, while OK,
  // Error and a status that already names the proxy pass through unchanged.
  const std::pair<SocketStatus, SocketStatus> table[] = {
      {SocketStatus_HostUnreachable, SocketStatus_ProxyUnreachable},
      {SocketStatus_HostNotFound, SocketStatus_ProxyNotFound},
      {SocketStatus_HostRefused, SocketStatus_ProxyRefused},
      {SocketStatus_HostTimeout, SocketStatus_ProxyTimeout},
      {SocketStatus_HostClosed, SocketStatus_ProxyConnectError},
      {SocketStatus_OK, SocketStatus_OK},
      {SocketStatus_Error, SocketStatus_Error},
      {SocketStatus_ProxyAuthError, SocketStatus_ProxyAuthError}};
  for (const auto& [host, proxy] : table) EXPECT_EQ(ZOLT::TProxiedSocket::HostToProxy(host), proxy);
}

TEST(ProxyHelpersTest, TheMultiConnectionLevelCombinesItsFlags) {
  // 0x8 gives 1 and 0x800 gives 2, and with both set 0x8 wins, so 0x808 is 1. 0x20 adds 0x80 on
  // top: 0x820 gives 2 + 0x80 = 0x82.
  const std::pair<uint32_t, uint8_t> table[] = {
      {0, 0}, {0x8, 1}, {0x800, 2}, {0x808, 1}, {0x20, 0x80}, {0x28, 0x81}, {0x820, 0x82}};
  for (const auto& [flags, level] : table) EXPECT_EQ(ComputeMultiConnLevel(flags), level) << flags;
}

class ProxySettingsTest : public ZoltTest::TCoreFixture {};

// S_FALSE is a success code, so a caller that checks only for failure must also expect a null
// descriptor.
TEST_F(ProxySettingsTest, NoDescriptorForNoProxyAndFailuresAsTheyCame) {
  SProxySettings settings;
  // Stores the host, port and credentials but leaves the type at none, and the type alone decides
  // that no descriptor is made.
  settings.SetConfiguration(u"proxy.example", 8080, u"user", u"secret");
  EXPECT_EQ(settings.type, ProxyType_None);
  EXPECT_EQ(settings.port, 8080);
  KVET::CComPtr<IProxyDescriptor> descriptor;
  EXPECT_EQ(KemoGetProxyDescriptor(settings, u"tunnel.example", 443, 0, &descriptor), S_FALSE);
  EXPECT_EQ(descriptor.Get(), nullptr);
  // A type outside the known values is treated like no proxy, not as an error.
  settings.type = 7;
  EXPECT_EQ(KemoGetProxyDescriptor(settings, u"tunnel.example", 443, 0, &descriptor), S_FALSE);

  settings.type = ProxyType_HttpTunnel;
  settings.host.Empty();
  EXPECT_EQ(KemoGetProxyDescriptor(settings, u"tunnel.example", 443, kProxyDescriptorHttpProxyOnly,
                                   &descriptor),
            S_FALSE)
      << "an HTTP proxy only, and the setting names none";
  // The missing output is reported even though the settings still name no host.
  EXPECT_EQ(KemoGetProxyDescriptor(settings, u"t", 443, 0, nullptr), E_POINTER);
}

}  // namespace
}  // namespace NetTest
