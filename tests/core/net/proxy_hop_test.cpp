// The hop classes through real sockets and the proxied socket, against the scripted
// proxy of tests/support/scripted_proxy.h: how each refusal reaches the socket's owner
// (one table for SOCKS4, SOCKS5 and HTTPS), the destination's first bytes sent with the
// reply, SOCKS4A, the generic hop, the descriptors' accessors and KemoGetProxyDescriptor.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "core/net/proxy_settings.h"
#include "tests/core/net/net_test_util.h"
#include "tests/core/net/socket_test_util.h"
#include "tests/support/scripted_proxy.h"

namespace NetTest {
namespace {

using QuibTest::RunUntil;
using DescriptorPtr = KVET::CComPtr<IProxyDescriptor>;

// The string is built from a range because the replies contain zero bytes. Built from a char
// pointer, "05 00 00 01" would end after its first byte.
std::string Raw(const char* hex) {
  std::vector<uint8_t> bytes = Bytes(hex);
  return std::string(bytes.begin(), bytes.end());
}

// The second byte carries the verdict: 5A here, against 5B and 5C in the refused cases of the
// table below.
const std::string kSocks4Granted = Raw("00 5A 00 00 00 00 00 00");
const std::string kSocks5Granted = Raw("05 00 00 01 7F 00 00 01 04 38");
const std::string kHttpGranted = "HTTP/1.0 200 Connection established\r\n\r\n";

// Makes a descriptor for a proxy on loopback at the given port. The password is dropped for
// SOCKS4, whose Init takes a user id only, and any kind other than the two SOCKS ones becomes an
// HTTPS hop. A failure is recorded by the EXPECT but does not stop the caller, which still gets
// the pointer back.
DescriptorPtr Descriptor(EProxyKind kind, int port, const char16_t* user = u"",
                         const char16_t* password = u"") {
  DescriptorPtr out;
  HRESULT hr = E_FAIL;
  if (kind == EProxyKind::Socks4) {
    KVET::CComPtr<ISocks4Descriptor> d;
    hr = DwemCreateSimpleInstance(CLSID_Socks4Descriptor, IID_ISocks4Descriptor,
                                  reinterpret_cast<void**>(&d));
    if (SUCCEEDED(hr)) hr = d->Init(u"127.0.0.1", port, user);
    // The typed pointer d ends with its block, so out has to hold the object from here on.
    out = d.Get();
  } else if (kind == EProxyKind::Socks5) {
    KVET::CComPtr<ISocks5Descriptor> d;
    hr = DwemCreateSimpleInstance(CLSID_Socks5Descriptor, IID_ISocks5Descriptor,
                                  reinterpret_cast<void**>(&d));
    if (SUCCEEDED(hr)) hr = d->Init(u"127.0.0.1", port, user, password);
    out = d.Get();
  } else {
    KVET::CComPtr<IHttpsDescriptor> d;
    hr = DwemCreateSimpleInstance(CLSID_HttpsDescriptor, IID_IHttpsDescriptor,
                                  reinterpret_cast<void**>(&d));
    if (SUCCEEDED(hr)) hr = d->Init(u"127.0.0.1", port, user, password, u"Tester/1.0");
    // The agent name is fixed here, and the test of the HTTPS header expects it back word for
    // word.
    out = d.Get();
  }
  EXPECT_EQ(hr, S_OK);
  return out;
}

// A test calls Through, looks at m_recorder, perhaps exchanges data with ExpectEcho, and finishes
// with Done. The recorder belongs to the fixture and serves one socket at a time.
class ProxyHopTest : public TSocketFixture {
 protected:
  // A socket through hop to destination:5190, run until connected or closed.
  SocketPtr Through(IProxyDescriptor* hop, const char16_t* destination) {
    // The socket comes back with the recorder still attached, whether it connected or was closed,
    // so the caller has to end with Done.
    SocketPtr socket;
    EXPECT_EQ(hop->CreateSocket(&socket), S_OK);
    m_recorder.Attach(socket);
    EXPECT_EQ(socket->Connect(destination, 5190, nullptr, 0), S_OK);
    // A refusal ends the wait as well as a success does. Which of the two happened is left for the
    // test to read from the recorder.
    EXPECT_TRUE(
        RunUntil([&] { return m_recorder.Saw("established") || m_recorder.closedStatus >= 0; }));
    return socket;
  }
  // Sends text and waits for its echo (behind what was already read).
  void ExpectEcho(ISocket* socket, const std::string& text, std::string* got) {
    m_recorder.onData = [&] { Drain(socket, got); };
    // got may already hold data, and the echo is added behind it. With "first" in got and "then
    // echoed" as text, the wait ends when got reads "firstthen echoed".
    std::string expected = *got + text;
    OutputPtr output(socket);
    int32_t sent = 0;
    ASSERT_EQ(output->Write(static_cast<int32_t>(text.size()),
                            reinterpret_cast<const uint8_t*>(text.data()), &sent),
              S_OK);
    EXPECT_EQ(sent, static_cast<int32_t>(text.size()));
    EXPECT_TRUE(RunUntil([&] { return *got == expected; })) << *got;
  }
  // The data callback is dropped first because it points to the caller's string and socket.
  // Detaching before Close keeps the closing events out of the recorder.
  void Done(ISocket* socket) {
    m_recorder.onData = nullptr;
    m_recorder.Detach(socket);
    socket->Close();
  }

  TSocketRecorder m_recorder;
};

// ---- Refusals and their statuses ----

struct SOutcomeCase {
  const char* name;
  EProxyKind kind;
  SProxyScript script;
  int status;  // -1: connected
};

// GoogleTest finds this by the argument's type and prints the case name in its messages; otherwise
// it would dump the bytes of the struct.
void PrintTo(const SOutcomeCase& c, std::ostream* os) { *os << c.name; }

// Sets only the last reply and the echo. The SOCKS5 method and credential replies keep the
// defaults of SProxyScript, so a SOCKS5 case built with this is about the answer to the connection
// request.
SProxyScript Final(const std::string& reply, bool echo = false) {
  SProxyScript script;
  script.reply = reply;
  script.echo = echo;
  return script;
}

// For cases about the SOCKS5 steps before the request. The final reply is a granted one, so a
// refusal can come only from the method or from the credentials. Unless told otherwise, the
// credentials are accepted.
SProxyScript Methods(const std::string& method, const std::string& auth = Raw("01 00")) {
  SProxyScript script = Final(kSocks5Granted);
  script.methodReply = method;
  script.authReply = auth;
  return script;
}

class ProxyOutcomeTest : public ProxyHopTest, public ::testing::WithParamInterface<SOutcomeCase> {};

TEST_P(ProxyOutcomeTest, EachAnswerReachesTheOwnerAsItsStatus) {
  const SOutcomeCase& c = GetParam();
  TScriptedProxy proxy(c.kind, c.script);
  // Credentials are given in every case, so a proxy that picks the password method can be
  // answered, and one that does not simply leaves them unused.
  DescriptorPtr hop = Descriptor(c.kind, proxy.Port(), u"user", u"secret");
  SocketPtr socket = Through(hop, u"127.0.0.1");
  if (c.status < 0) {
    // Only the first event is compared, because others may follow once the connection stands.
    EXPECT_EQ(m_recorder.events.front(), "established");
  } else {
    // The whole list is compared: both streams close first, then the socket with its status, and
    // "established" must not appear at all. The order is part of what the owner relies on.
    EXPECT_EQ(m_recorder.events, (std::vector<std::string>{"in-closed", "out-closed",
                                                           "closed:" + std::to_string(c.status)}));
  }
  Done(socket);
}

// The same kind of trouble gets different statuses by protocol: refused credentials are a connect
// error for SOCKS5 but an authentication error for HTTPS 401 and 407. An address type the hop does
// not know gives the general error, since the rest of that reply cannot be measured. The
// bound-name and IPv6 cases check replies of other lengths: 0A announces the ten characters of
// "bound.test", and the IPv6 address takes sixteen bytes. In HttpsStatusNotDigits the middle
// character is the letter O, not a zero.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ProxyOutcomeTest,
    ::testing::Values(
        SOutcomeCase{"Socks4Granted", EProxyKind::Socks4, Final(kSocks4Granted, true), -1},
        SOutcomeCase{"Socks4Refused", EProxyKind::Socks4, Final(Raw("00 5B 00 00 00 00 00 00")),
                     SocketStatus_ProxyConnectError},
        SOutcomeCase{"Socks4NoUserId", EProxyKind::Socks4, Final(Raw("00 5C 00 00 00 00 00 00")),
                     SocketStatus_ProxyConnectError},
        SOutcomeCase{"Socks5NoAuthentication", EProxyKind::Socks5, Methods(Raw("05 00")), -1},
        SOutcomeCase{"Socks5Password", EProxyKind::Socks5, Methods(Raw("05 02")), -1},
        SOutcomeCase{"Socks5NoAcceptableMethod", EProxyKind::Socks5, Methods(Raw("05 FF")),
                     SocketStatus_ProxyConnectError},
        SOutcomeCase{"Socks5CredentialsRefused", EProxyKind::Socks5,
                     Methods(Raw("05 02"), Raw("01 01")), SocketStatus_ProxyConnectError},
        SOutcomeCase{"Socks5ConnectionRefused", EProxyKind::Socks5,
                     Final(Raw("05 05 00 01 00 00 00 00 00 00")), SocketStatus_ProxyConnectError},
        SOutcomeCase{"Socks5BoundName", EProxyKind::Socks5,
                     Final(Raw("05 00 00 03 0A") + "bound.test" + Raw("04 38"), true), -1},
        SOutcomeCase{"Socks5BoundIpv6", EProxyKind::Socks5,
                     Final(Raw("05 00 00 04") + std::string(16, '\1') + Raw("04 38"), true), -1},
        SOutcomeCase{"Socks5UnknownAddressType", EProxyKind::Socks5,
                     Final(Raw("05 00 00 09 00 00 00 00 00 00")), SocketStatus_Error},
        SOutcomeCase{"Https200", EProxyKind::Https, Final(kHttpGranted, true), -1},
        SOutcomeCase{"Https401", EProxyKind::Https, Final("HTTP/1.0 401 Unauthorized\r\n\r\n"),
                     SocketStatus_ProxyAuthError},
        SOutcomeCase{"Https407", EProxyKind::Https,
                     Final("HTTP/1.0 407 Proxy Authentication Required\r\n\r\n"),
                     SocketStatus_ProxyAuthError},
        SOutcomeCase{"Https500", EProxyKind::Https, Final("HTTP/1.0 500 Unable to connect\r\n\r\n"),
                     SocketStatus_ProxyConnectError},
        SOutcomeCase{"Https503", EProxyKind::Https, Final("HTTP/1.0 503 Unavailable\r\n\r\n"),
                     SocketStatus_ProxyConnectError},
        SOutcomeCase{"HttpsStatusNotDigits", EProxyKind::Https, Final("HTTP/1.0 2O0 OK\r\n\r\n"),
                     SocketStatus_ProxyConnectError}),
    [](const ::testing::TestParamInfo<SOutcomeCase>& info) {
      // GoogleTest builds the test's name from this, so the case names must be unique and hold no
      // spaces or punctuation.
      return std::string(info.param.name);
    });

// ---- The destination's first bytes with the reply ----

TEST_F(ProxyHopTest, BytesBehindTheReplyReachTheOwnerAsTheDestinationsFirstData) {
  // Each reply has its end marked in another way: SOCKS4 by a fixed size, SOCKS5 here by the
  // length in front of the name, HTTPS by the empty line. A hop that read too far would swallow
  // the start of the trailer, and one that stopped early would pass on a piece of the reply.
  struct SCase {
    EProxyKind kind;
    std::string reply;
    std::string host;
    int port;
  } cases[] = {
      {EProxyKind::Socks4, kSocks4Granted, "127.0.0.1", 5190},
      {EProxyKind::Socks5, Raw("05 00 00 03 0A") + "bound.test" + Raw("04 38"), "127.0.0.1", 5190},
      {EProxyKind::Https, kHttpGranted, "127.0.0.1", 5190},
  };
  for (const SCase& c : cases) {
    SProxyScript script = Final(c.reply, true);
    // The proxy sends this directly behind its reply, so both may arrive in a single read.
    script.trailer = "first";
    TScriptedProxy proxy(c.kind, script);
    DescriptorPtr hop = Descriptor(c.kind, proxy.Port());
    // The recorder is shared by the rounds. With old events left in it, the checks for
    // "established" and for data below would pass on the round before.
    m_recorder = TSocketRecorder();
    SocketPtr socket = Through(hop, u"127.0.0.1");
    ASSERT_EQ(m_recorder.events.front(), "established");
    // Nothing has been sent to the destination yet, so this event can only come from the bytes
    // behind the reply. The owner must be told of them although no further data arrives.
    ASSERT_TRUE(RunUntil([&] { return m_recorder.dataEvents > 0; }));
    SProxyRequest request;
    ASSERT_TRUE(proxy.Wait(&request));
    // The proxy was asked for the real destination; the bound name in the SOCKS5 reply has no part
    // in it.
    EXPECT_EQ(request.host, c.host);
    EXPECT_EQ(request.port, c.port);
    std::string got;
    Drain(socket, &got);
    EXPECT_EQ(got, "first");
    // got still holds "first", so this also shows that later data follows in order and that the
    // first bytes are not delivered twice.
    ExpectEcho(socket, "then echoed", &got);
    Done(socket);
  }
}

// ---- SOCKS4A, user id and the HTTPS header on the wire ----

TEST_F(ProxyHopTest, Socks4WithoutLocalResolutionSendsTheNameAsSocks4a) {
  TScriptedProxy proxy(EProxyKind::Socks4, Final(kSocks4Granted, true));
  DescriptorPtr hop = Descriptor(EProxyKind::Socks4, proxy.Port(), u"uid");
  // SOCKS4 descriptors start with the flag for resolving locally, as the accessor test below
  // shows. Clearing it leaves the name to the proxy, so "dest.example" need not resolve on this
  // machine.
  ASSERT_EQ(hop->SetFlags(0), S_OK);
  SocketPtr socket = Through(hop, u"dest.example");
  EXPECT_EQ(m_recorder.events.front(), "established");
  SProxyRequest request;
  ASSERT_TRUE(proxy.Wait(&request));
  EXPECT_EQ(request.host, "dest.example");
  EXPECT_EQ(request.user, "uid");
  // The address field starts at offset 4, behind version, command and a two-byte port (1 + 1 + 2).
  // SOCKS4A puts 0.0.0.x with a nonzero x there to say that a host name follows the user id.
  EXPECT_EQ(request.bytes.substr(4, 4), Raw("00 00 00 01"));
  Done(socket);
}

TEST_F(ProxyHopTest, TheHttpsHeaderCarriesAgentAndCredentials) {
  TScriptedProxy proxy(EProxyKind::Https, Final(kHttpGranted, true));
  DescriptorPtr hop = Descriptor(EProxyKind::Https, proxy.Port(), u"user", u"secret");
  SocketPtr socket = Through(hop, u"dest.example");
  SProxyRequest request;
  ASSERT_TRUE(proxy.Wait(&request));
  // Compared as one text, so the order of the lines and the closing empty line count too. The host
  // goes out by name, the port is the one Through asks for, and the same credentials are sent
  // under both header names.
  EXPECT_EQ(request.header,
            "CONNECT dest.example:5190 HTTP/1.0\r\nUser-agent: Tester/1.0\r\n"
            "Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"
            "Proxy-authorization: Basic dXNlcjpzZWNyZXQ=\r\n\r\n");
  Done(socket);
}

// ---- The generic hop ----

TEST_F(ProxyHopTest, AGenericHopConnectsToItselfWithoutHandshake) {
  TLoopbackPeer echo(TLoopbackPeer::Echo());
  KVET::CComPtr<IGenericProxy> generic;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_GenericProxy, IID_IGenericProxy,
                                     reinterpret_cast<void**>(&generic)),
            S_OK);
  ASSERT_EQ(generic->Init(u"127.0.0.1", echo.Port()), S_OK);
  KVET::CComPtr<IProxyInitiator> none;
  // S_FALSE with a null pointer is the answer of a hop without a handshake. It is a success code,
  // so a caller has to look at the pointer and not only for failure.
  EXPECT_EQ(generic->CreateInitiator(&none), S_FALSE);
  EXPECT_EQ(none.Get(), nullptr);
  // The destination is a name that nothing here serves. The echo answers all the same because the
  // socket goes to the hop's own host and port and the destination is not used for connecting.
  SocketPtr socket = Through(generic, u"elsewhere.example");
  ASSERT_EQ(m_recorder.events.front(), "established");
  std::string got;
  ExpectEcho(socket, "straight", &got);
  Done(socket);

  // The empty address passes Init and CreateSocket and shows only at Connect, which fails at once.
  // SetHostAndPort, in contrast, checks its values when they are set.
  ASSERT_EQ(generic->Init(u"", 0), S_OK) << "Init stores unchecked";
  SocketPtr unusable;
  ASSERT_EQ(generic->CreateSocket(&unusable), S_OK);
  EXPECT_EQ(unusable->Connect(u"dest", 5190, nullptr, 0), E_UNEXPECTED);
  EXPECT_EQ(generic->SetHostAndPort(u"", 80), E_INVALIDARG);
}

// ---- Descriptors as value holders ----

TEST_F(ProxyHopTest, DescriptorsKeepTheirSettingsAndMakeTheirHandshakes) {
  // Only SOCKS4 starts with a flag set. The last column is the interface that tells the handshake
  // objects apart.
  struct SCase {
    EProxyKind kind;
    uint32_t flags;
    const GUID* initiator;
  } cases[] = {{EProxyKind::Socks4, ProxyDescriptorFlags_ResolveLocally, &IID_ISocks4Initiator},
               {EProxyKind::Socks5, 0, &IID_ISocks5Initiator},
               {EProxyKind::Https, 0, &IID_IHttpsInitiator}};
  for (const SCase& c : cases) {
    DescriptorPtr hop = Descriptor(c.kind, 1080, u"user", u"secret");
    char16_t* host = nullptr;
    int32_t port = 0;
    ASSERT_EQ(hop->GetHostAndPort(&host, &port), S_OK);
    EXPECT_EQ(Take(host), u"127.0.0.1");
    EXPECT_EQ(port, 1080);
    // 99 is not among the expected values, so a GetFlags that succeeds without writing anything is
    // noticed.
    uint32_t flags = 99;
    EXPECT_EQ(hop->GetFlags(&flags), S_OK);
    EXPECT_EQ(flags, c.flags);
    char16_t* user = nullptr;
    EXPECT_EQ(hop->GetUsername(&user), S_OK);
    EXPECT_EQ(Take(user), u"user");
    char16_t* password = nullptr;
    // SOCKS4 has no password, so both accessors answer that they are not implemented; the "secret"
    // given above never reached this descriptor.
    if (c.kind == EProxyKind::Socks4) {
      EXPECT_EQ(hop->SetPassword(u"x"), E_NOTIMPL);
      EXPECT_EQ(hop->GetPassword(&password), E_NOTIMPL);
    } else {
      EXPECT_EQ(hop->GetPassword(&password), S_OK);
      EXPECT_EQ(Take(password), u"secret");
    }
    EXPECT_EQ(hop->GetHostAndPort(nullptr, &port), E_POINTER);
    EXPECT_EQ(hop->GetFlags(nullptr), E_POINTER);
    // The host is acceptable here, so it is port 0 alone that is refused.
    EXPECT_EQ(hop->SetHostAndPort(u"other", 0), E_INVALIDARG);

    DescriptorPtr next = Descriptor(EProxyKind::Socks5, 1081);
    EXPECT_EQ(hop->SetProxy(next), S_OK);
    DescriptorPtr got;
    EXPECT_EQ(hop->GetProxy(&got), S_OK);
    // The same object must come back, not a copy with equal settings.
    EXPECT_EQ(got.Get(), next.Get());
    EXPECT_EQ(hop->SetProxy(nullptr), S_OK);

    KVET::CComPtr<IProxyInitiator> initiator;
    ASSERT_EQ(hop->CreateInitiator(&initiator), S_OK);
    KVET::CComPtr<IUnknown> kind;
    // All handshakes share IProxyInitiator, so asking for the kind's own interface is what shows
    // that the right one was made. The pointer kind merely holds the reference until the round
    // ends.
    EXPECT_EQ(initiator->QueryInterface(*c.initiator, reinterpret_cast<void**>(&kind)), S_OK);
  }
}

// The settings' type alone chooses the descriptor. The tunnel's host and port are left empty here
// because these three kinds do without them.
TEST_F(ProxyHopTest, SettingsOfEachKindGiveTheirDescriptor) {
  struct SCase {
    int32_t type;
    const GUID* iid;
    uint32_t flags;
  } cases[] = {{ProxyType_Socks4, &IID_ISocks4Descriptor, ProxyDescriptorFlags_ResolveLocally},
               {ProxyType_Socks5, &IID_ISocks5Descriptor, 0},
               {ProxyType_HttpsConnect, &IID_IHttpsDescriptor, 0}};
  for (const SCase& c : cases) {
    SProxySettings settings;
    settings.type = c.type;
    settings.SetConfiguration(u"proxy.example", 1080, u"user", u"secret");
    DescriptorPtr descriptor;
    ASSERT_EQ(KemoGetProxyDescriptor(settings, u"", 0, 0, &descriptor), S_OK) << c.type;
    KVET::CComPtr<IUnknown> kind;
    EXPECT_EQ(descriptor->QueryInterface(*c.iid, reinterpret_cast<void**>(&kind)), S_OK);
    uint32_t flags = 99;
    descriptor->GetFlags(&flags);
    // The descriptor must come with the default flags of its kind, so SOCKS4 made from settings
    // still resolves names locally.
    EXPECT_EQ(flags, c.flags);
    char16_t* user = nullptr;
    descriptor->GetUsername(&user);
    EXPECT_EQ(Take(user), u"user");

    // Without a proxy host these kinds have nowhere to connect to: the call fails and the output
    // pointer stays null.
    settings.host.Empty();
    DescriptorPtr none;
    EXPECT_EQ(KemoGetProxyDescriptor(settings, u"", 0, 0, &none), E_INVALIDARG) << c.type;
    EXPECT_EQ(none.Get(), nullptr);
  }
}

// A tunnel setting: the tunnel at the tunnel server, behind a generic hop with the
// setting's proxy and credentials when it names one; with flag 4 that hop alone.
TEST_F(ProxyHopTest, TunnelSettingsGiveTheTunnelBehindTheirProxy) {
  SProxySettings settings;
  settings.type = ProxyType_HttpTunnel;
  settings.SetConfiguration(u"proxy.example", 3128, u"user", u"secret");
  DescriptorPtr descriptor;
  // The two addresses differ in host and port (443 for the tunnel server, 3128 for the proxy), so
  // the checks below would notice if they were swapped.
  ASSERT_EQ(KemoGetProxyDescriptor(settings, u"tunnel.example", 443, 0, &descriptor), S_OK);
  KVET::CComPtr<IHttpTunnel> tunnel;
  ASSERT_EQ(descriptor->QueryInterface(IID_IHttpTunnel, reinterpret_cast<void**>(&tunnel)), S_OK);
  char16_t* host = nullptr;
  int32_t port = 0;
  ASSERT_EQ(tunnel->GetHostAndPort(&host, &port), S_OK);
  EXPECT_EQ(Take(host), u"tunnel.example");
  EXPECT_EQ(port, 443);
  DescriptorPtr front;
  // GetProxy gives the hop in front of the tunnel. It has to be there, because the settings name a
  // proxy host, and it carries that host, port and password.
  ASSERT_EQ(tunnel->GetProxy(&front), S_OK);
  ASSERT_TRUE(front);
  KVET::CComPtr<IGenericProxy> generic;
  EXPECT_EQ(front->QueryInterface(IID_IGenericProxy, reinterpret_cast<void**>(&generic)), S_OK);
  ASSERT_EQ(front->GetHostAndPort(&host, &port), S_OK);
  EXPECT_EQ(Take(host), u"proxy.example");
  EXPECT_EQ(port, 3128);
  char16_t* password = nullptr;
  front->GetPassword(&password);
  EXPECT_EQ(Take(password), u"secret");

  DescriptorPtr alone;
  // The settings and tunnel server are the same as before; only the flag changes, and the result
  // is the generic hop itself.
  ASSERT_EQ(KemoGetProxyDescriptor(settings, u"tunnel.example", 443, kProxyDescriptorHttpProxyOnly,
                                   &alone),
            S_OK);
  KVET::CComPtr<IGenericProxy> aloneGeneric;
  EXPECT_EQ(alone->QueryInterface(IID_IGenericProxy, reinterpret_cast<void**>(&aloneGeneric)),
            S_OK);

  // For a tunnel an empty proxy host is no error, unlike for the other kinds: the tunnel is made
  // with nothing in front of it.
  settings.host.Empty();
  DescriptorPtr direct;
  ASSERT_EQ(KemoGetProxyDescriptor(settings, u"tunnel.example", 443, 0, &direct), S_OK);
  DescriptorPtr none;
  ASSERT_EQ(direct->GetProxy(&none), S_OK);
  EXPECT_EQ(none.Get(), nullptr) << "no proxy in front";
  // What a tunnel cannot do without is its own server, so an empty tunnel host is refused even
  // with a port given.
  EXPECT_EQ(KemoGetProxyDescriptor(settings, u"", 443, 0, &none), E_INVALIDARG)
      << "a tunnel needs its server";
}

}  // namespace
}  // namespace NetTest
