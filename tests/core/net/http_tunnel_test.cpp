// The HTTP tunnel and its sockets against a fake HTTP client: the requests each step
// sends (hello, monitor, one POST per frame with its sequence number), how answers and
// failures of each kind of request end or continue the session, how response bodies
// reach the streams, and the tunneled socket's states.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "core/net/http_tunnel.h"
#include "core/net/tunneled_socket.h"
#include "interfaces/net_tunnel.h"
#include "tests/core/net/socket_test_util.h"
#include "tests/core/net/tunnel_doubles.h"
#include "tests/support/component_doubles.h"
#include "tests/support/core_fixture.h"

namespace TunnelTest {
namespace {

using NetTest::TSocketRecorder;
using SocketPtr = KVET::CComPtr<ISocket>;

// The session id of the scripted hello as it appears in the URLs, two lowercase hex digits for
// each byte.
const std::string kSid = "000102030405060708090a0b0c0d0e0f";
// The requests after Up().
constexpr size_t kConnect = 1;
// The monitor comes after the connect frame. Both indexes hold only for the first session of a
// test, before the list of requests is reset.
constexpr size_t kMonitor = 2;

// Each test drives the tunnel from two sides: sockets made by the tunnel make the calls, and
// m_client records the requests and gives the answers. No network is involved, so a test decides
// the order in which answers and failures arrive.
class HttpTunnelTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    // Registered before the tunnel is created, so the tunnel gets m_client whenever it asks for an
    // HTTP client.
    ASSERT_EQ(DwemRegisterClassObject(CLSID_HttpClient, &m_factory), S_OK);
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_HttpTunnel, IID_IHttpTunnelInternal,
                                       reinterpret_cast<void**>(&m_tunnel)),
              S_OK);
    // The first two values form the address of the hello, "Agent/1" is sent as the User-Agent, and
    // 45 becomes the client's timeout.
    ASSERT_EQ(m_tunnel->Init(u"tunnel.example", 8080, u"u", u"p", u"Agent/1", 45), S_OK);
  }
  void TearDown() override {
    for (size_t i = 0; i < m_sockets.size(); ++i) {
      // Sockets that a test has already released are null here. The others lose their recorder
      // first, so that nothing is reported to it while the tunnel is being taken apart.
      if (m_sockets[i].socket) m_recorders[i].Detach(m_sockets[i].socket);
      m_sockets[i].socket.Release();
    }
    m_tunnel.Release();
    QuibDispatchMessages(-1);
    m_client.Reset();
    m_client.proxy.Release();
    // By now the tunnel has been released and the queued messages have been dispatched, so no
    // reference to the fake client may be left.
    EXPECT_EQ(m_client.refs, 0) << "the tunnel kept the HTTP client";
    DwemUnregisterClassObject(CLSID_HttpClient);
    TCoreFixture::TearDown();
  }

  struct SStream {
    SocketPtr socket;
  };
  // A new socket of the tunnel with its recorder (index i).
  ISocket* NewSocket() {
    SStream s;
    EXPECT_EQ(m_tunnel->CreateSocket(&s.socket), S_OK);
    m_sockets.push_back(s);
    // A recorder is added even when no socket was made, so index i stands for the same stream in
    // both containers.
    m_recorders.emplace_back();
    if (s.socket) m_recorders.back().Attach(s.socket);
    // The raw pointer stays valid while the entry in m_sockets holds its reference; callers do not
    // release it.
    return s.socket;
  }
  TSocketRecorder& Recorder(size_t i) { return m_recorders[i]; }
  // The state is not read through ISocket, so this relies on CreateSocket making TTunneledSocket
  // objects.
  int State(ISocket* socket) { return static_cast<ZOLT::TTunneledSocket*>(socket)->State(); }
  HttpTunnelState TunnelState() {
    HttpTunnelState state = HttpTunnelState_Down;
    m_tunnel->GetState(&state);
    return state;
  }
  // Socket 0 connects, the hello is answered: the tunnel is up, the connect frame and
  // then the monitor have gone out (requests 0 hello, 1 connect, 2 monitor).
  void Up(const std::string& host = "127.0.0.1", uint16_t port = 80) {
    ISocket* socket = NewSocket();
    ASSERT_EQ(socket->Connect(u"dest.example", 5190, nullptr, 0), S_OK);
    // Connect sends only the hello; the connect frame has to wait for the session id in its
    // answer.
    ASSERT_EQ(m_client.requests.size(), 1u);
    m_client.Respond(0, 200, Hello(Sid0To15(), host, port));
    ASSERT_EQ(TunnelState(), HttpTunnelState_Up);
    ASSERT_EQ(m_client.requests.size(), 3u);
  }

  TFakeHttpClient m_client;
  ZoltTest::TObjectFactory m_factory{static_cast<IHttpClient*>(&m_client)};
  KVET::CComPtr<IHttpTunnelInternal> m_tunnel;
  std::vector<SStream> m_sockets;
  std::deque<TSocketRecorder> m_recorders;  // stable addresses: they own the sockets
};

TEST_F(HttpTunnelTest, TheHelloThenTheMonitorAndTheConnectFrame) {
  KVET::CComPtr<IProxyDescriptor> proxy;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_GenericProxy, IID_IProxyDescriptor,
                                     reinterpret_cast<void**>(&proxy)),
            S_OK);
  ASSERT_EQ(m_tunnel->SetProxy(proxy), S_OK);
  // The monitor is a long poll that keeps one connection occupied, so the POSTs need a second one.
  EXPECT_EQ(m_client.maxConnections, 2);
  EXPECT_EQ(m_client.timeout, 45);
  Up();
  EXPECT_EQ(m_client.proxy.Get(), proxy.Get()) << "the next hop is the client's HTTP proxy";
  const SRequestSeen& hello = m_client.requests[0];
  EXPECT_EQ(hello.method, "GET");
  EXPECT_EQ(hello.url, "http://tunnel.example:8080/hello");
  EXPECT_EQ(hello.flags, 0u);
  EXPECT_EQ(hello.Field(u"Cache-Control"), "no-store no-cache");
  EXPECT_EQ(hello.Field(u"Pragma"), "no-cache");
  EXPECT_EQ(hello.Field(u"User-Agent"), "Agent/1");
  EXPECT_EQ(hello.Field(u"connection"), "keep-alive");
  EXPECT_TRUE(hello.body.empty());

  // The hello named 127.0.0.1:80: every later request of the session goes there.
  const SRequestSeen& monitor = m_client.requests[kMonitor];
  EXPECT_EQ(monitor.method, "GET");
  // Port 80 is the default for http and is left out of the URL, while the hello's 8080 is spelled
  // out.
  EXPECT_EQ(monitor.url, "http://127.0.0.1/monitor?sid=" + kSid);
  // The server answers the monitor only when it has something to send, so the client's timeout of
  // 45 must not apply to it.
  EXPECT_EQ(monitor.flags, static_cast<uint32_t>(HttpRequestFlags_NoTimeout));
  const SRequestSeen& connect = m_client.requests[kConnect];
  EXPECT_EQ(connect.method, "POST");
  // Sequence numbers belong to the POSTs and start at 1 with the connect frame; the monitor
  // carries none.
  EXPECT_EQ(connect.url, "http://127.0.0.1/data?sid=" + kSid + "&seq=1");
  EXPECT_EQ(connect.flags, 0u);
  SSentFrame frame = ParseSent(connect.body);
  EXPECT_EQ(frame.group, 0x443);
  EXPECT_EQ(frame.type, 3);
  // The length field counts what follows it, so it is the size of the body less its own two bytes.
  EXPECT_EQ(frame.length, static_cast<int>(connect.body.size()) - 2);
  EXPECT_EQ(frame.id, 1);
  // A connect frame carries the length of the host name, 12 for "dest.example", then its
  // characters and the port, with both numbers in 16 bits.
  EXPECT_EQ(frame.rest, U16(12) + "dest.example" + U16(5190));
  // Sending the frame does not connect the stream; the socket remains in this state until a
  // connect status arrives.
  EXPECT_EQ(State(m_sockets[0].socket), ZOLT::TTunneledSocket::kStreamRequested);
}

TEST_F(HttpTunnelTest, DataIsCutInto512BytePiecesWithConsecutiveSequenceNumbers) {
  Up();
  std::string data(1300, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  ISocket* socket = m_sockets[0].socket;
  KVET::CComQIPtr<IOutputStream, &IID_IOutputStream> output(socket);
  int32_t written = 0;
  ASSERT_EQ(output->Write(1300, reinterpret_cast<const uint8_t*>(data.data()), &written), S_OK);
  EXPECT_EQ(written, 1300);
  // Three requests from Up() and one for each piece: 1300 = 512 + 512 + 276. Write accepts all the
  // bytes at once, without waiting for any answer.
  ASSERT_EQ(m_client.requests.size(), 6u);
  const size_t sizes[] = {512, 512, 276};
  std::string joined;
  for (size_t i = 0; i < 3; ++i) {
    const SRequestSeen& post = m_client.requests[3 + i];
    // The connect frame used number 1, so the pieces carry 2, 3 and 4. The numbers keep the
    // stream's order recognisable while several POSTs are under way.
    EXPECT_EQ(post.Target(), "/data?sid=" + kSid + "&seq=" + std::to_string(2 + i));
    SSentFrame frame = ParseSent(post.body);
    EXPECT_EQ(frame.type, 5);
    EXPECT_EQ(frame.id, 1);
    EXPECT_EQ(frame.rest.size(), sizes[i]);
    joined += frame.rest;
  }
  EXPECT_EQ(joined, data);
  EXPECT_EQ(m_tunnel->SendData(1, 0, nullptr), S_OK);
  EXPECT_EQ(m_client.requests.size(), 6u) << "no data, no request";
}

TEST_F(HttpTunnelTest, OneBodyDeliversItsFramesInOrder) {
  Up();
  ISocket* second = NewSocket();
  ASSERT_EQ(second->Connect(u"other.example", 443, nullptr, 0), S_OK);
  // A monitor answer: stream 1 connected with two data frames, stream 2 refused, and
  // frames of another group and type in between.
  std::string body = ConnectStatus(1, 0) + Data(1, "hello ") + Frame(9, "xx") +
                     Frame(5, U16(1) + "zz", 0x444) + Data(1, "world") + ConnectStatus(2, 3);
  m_client.Respond(kMonitor, 200, body);
  // Two data frames but one "data" event, because the second frame arrives while the first is
  // still unread. Drain below then collects both.
  EXPECT_EQ(Recorder(0).events,
            (std::vector<std::string>{"established", "ready", "data"}));
  std::string got;
  NetTest::Drain(m_sockets[0].socket, &got);
  EXPECT_EQ(got, "hello world");
  // The refusal of stream 2 closes only that socket, with status 3 from its frame; stream 1 and
  // the tunnel go on.
  EXPECT_EQ(Recorder(1).events,
            (std::vector<std::string>{"in-closed", "out-closed", "closed:3"}));
  EXPECT_EQ(m_client.Open("/monitor").size(), 1u) << "the next long poll is out";
}

TEST_F(HttpTunnelTest, ADisconnectStatusClosesTheStreamOnce) {
  Up();
  ISocket* socket = m_sockets[0].socket;
  // Stream 1 is connected and ended within one body. A disconnect status of 0 is an orderly end
  // and is reported as HostClosed.
  m_client.Respond(kMonitor, 200, ConnectStatus(1, 0) + DisconnectStatus(1, 0));
  EXPECT_EQ(Recorder(0).closedStatus, SocketStatus_HostClosed);
  // The socket falls back to having a running tunnel but no stream, which is why Close below has
  // nothing to send.
  EXPECT_EQ(State(socket), ZOLT::TTunneledSocket::kTunnelUp);
  const size_t before = m_client.requests.size();
  EXPECT_EQ(socket->Close(), S_OK);
  EXPECT_EQ(m_client.requests.size(), before) << "no disconnect frame for an ended stream";
  // Cleared so that the check after the failure sees only what the end of the tunnel adds.
  Recorder(0).events.clear();
  m_client.Fail(m_client.Open("/monitor")[0], ErrorCategory_Socket, SocketStatus_Error);
  EXPECT_EQ(TunnelState(), HttpTunnelState_Down);
  EXPECT_TRUE(Recorder(0).events.empty()) << "the closing was reported already";
}

TEST_F(HttpTunnelTest, DisconnectStatusesOtherThanZeroAreErrors) {
  Up();
  m_client.Respond(kMonitor, 200, ConnectStatus(1, 0) + DisconnectStatus(1, 4));
  // The 4 in the frame is not handed on as a number: any value that is not 0 is meant to come out
  // as Error, here shown for 4.
  EXPECT_EQ(Recorder(0).closedStatus, SocketStatus_Error);
}

// How the answer to each kind of request goes on: a new monitor request, or the
// tunnel down with a status.
struct SStatusCase {
  // Also the last part of the test's name, so it may hold only letters, digits and underscores and
  // must differ from the other cases.
  const char* name;
  int request;  // 0 hello, 1 monitor, 2 data
  int32_t status;
  int32_t closed;  // the status the stream hears; -1: none, the tunnel stays up
};

class HttpTunnelStatusTest : public HttpTunnelTest,
                             public ::testing::WithParamInterface<SStatusCase> {};

TEST_P(HttpTunnelStatusTest, MapsTheStatus) {
  const SStatusCase& c = GetParam();
  // Up() answers the hello with success, so a case about the hello connects a socket by hand and
  // gives its own answer.
  if (c.request == 0) {
    ISocket* socket = NewSocket();
    ASSERT_EQ(socket->Connect(u"dest.example", 5190, nullptr, 0), S_OK);
    m_client.Respond(0, c.status, "");
  } else {
    Up();
    m_client.Respond(c.request == 1 ? kMonitor : kConnect, c.status, "");
  }
  if (c.closed < 0) {
    EXPECT_EQ(TunnelState(), HttpTunnelState_Up);
    EXPECT_EQ(m_client.Open("/monitor").size(), 1u) << "a new long poll";
    // -1 is the recorder's value while no closing has been reported.
    EXPECT_EQ(Recorder(0).closedStatus, -1);
  } else {
    EXPECT_EQ(TunnelState(), HttpTunnelState_Down);
    EXPECT_EQ(Recorder(0).closedStatus, c.closed);
  }
}

// Only the monitor outlives an error status: 500, 502, 504 and an empty 200 just lead to the next
// poll, while a 504 to a data request ends the session. A 407 is reported as ProxyAuthError for
// all three kinds of request, but a 401 to the hello counts as a closed tunnel.
INSTANTIATE_TEST_SUITE_P(
    Statuses, HttpTunnelStatusTest,
    ::testing::Values(SStatusCase{"Monitor500", 1, 500, -1}, SStatusCase{"Monitor502", 1, 502, -1},
                      SStatusCase{"Monitor504", 1, 504, -1}, SStatusCase{"MonitorEmpty200", 1, 200, -1},
                      SStatusCase{"Monitor404", 1, 404, SocketStatus_TunnelClosed},
                      SStatusCase{"Monitor407", 1, 407, SocketStatus_ProxyAuthError},
                      SStatusCase{"Data504", 2, 504, SocketStatus_TunnelClosed},
                      SStatusCase{"Data407", 2, 407, SocketStatus_ProxyAuthError},
                      SStatusCase{"Hello500", 0, 500, SocketStatus_TunnelClosed},
                      SStatusCase{"Hello407", 0, 407, SocketStatus_ProxyAuthError},
                      SStatusCase{"Hello401", 0, 401, SocketStatus_TunnelClosed}),
    [](const ::testing::TestParamInfo<SStatusCase>& info) { return std::string(info.param.name); });

// Failures of each kind of request.
struct SErrorCase {
  const char* name;
  int request;  // 0 hello, 1 monitor, 2 the first data request
  ErrorCategory category;
  int32_t code;
  int32_t closed;  // -1: the tunnel goes on (a new monitor or the data request again)
};

class HttpTunnelErrorTest : public HttpTunnelTest,
                            public ::testing::WithParamInterface<SErrorCase> {};

TEST_P(HttpTunnelErrorTest, MapsTheFailure) {
  const SErrorCase& c = GetParam();
  if (c.request == 0) {
    ISocket* socket = NewSocket();
    ASSERT_EQ(socket->Connect(u"dest.example", 5190, nullptr, 0), S_OK);
    m_client.Fail(0, c.category, c.code);
  } else {
    Up();
    m_client.Fail(c.request == 1 ? kMonitor : kConnect, c.category, c.code);
  }
  EXPECT_EQ(TunnelState(), c.closed < 0 ? HttpTunnelState_Up : HttpTunnelState_Down);
  // One comparison serves both outcomes, because a case that goes on has -1 in closed, which is
  // also the recorder's value when it has heard nothing.
  EXPECT_EQ(Recorder(0).closedStatus, c.closed);
}

// For a hello the host errors turn into tunnel errors, since the host that failed is the tunnel
// server: Socket 4 becomes TunnelRefused. For the monitor and the first data request, Socket 6 and
// 12 are tolerated, while an HTTP timeout or, on the monitor, a refused connection ends the
// session with TunnelClosed.
INSTANTIATE_TEST_SUITE_P(
    Errors, HttpTunnelErrorTest,
    ::testing::Values(
        SErrorCase{"HelloUnreachable", 0, ErrorCategory_Socket, 2, SocketStatus_TunnelUnreachable},
        SErrorCase{"HelloNotFound", 0, ErrorCategory_Socket, 3, SocketStatus_TunnelNotFound},
        SErrorCase{"HelloRefused", 0, ErrorCategory_Socket, 4, SocketStatus_TunnelRefused},
        SErrorCase{"HelloTimeout", 0, ErrorCategory_Socket, 5, SocketStatus_TunnelTimeout},
        SErrorCase{"HelloClosed", 0, ErrorCategory_Socket, 6, SocketStatus_TunnelClosed},
        SErrorCase{"HelloProxyAuth", 0, ErrorCategory_Socket, 11, SocketStatus_ProxyAuthError},
        SErrorCase{"HelloHttpTimeout", 0, ErrorCategory_Http, 2, SocketStatus_TunnelTimeout},
        SErrorCase{"HelloHttpOther", 0, ErrorCategory_Http, 1, SocketStatus_Error},
        SErrorCase{"MonitorClosed", 1, ErrorCategory_Socket, 6, -1},
        SErrorCase{"MonitorProxyConnect", 1, ErrorCategory_Socket, 12, -1},
        SErrorCase{"MonitorTimeout", 1, ErrorCategory_Http, 2, SocketStatus_TunnelClosed},
        SErrorCase{"MonitorRefused", 1, ErrorCategory_Socket, 4, SocketStatus_TunnelClosed},
        SErrorCase{"FirstDataClosed", 2, ErrorCategory_Socket, 6, -1},
        SErrorCase{"FirstDataProxyConnect", 2, ErrorCategory_Socket, 12, -1},
        SErrorCase{"FirstDataTimeout", 2, ErrorCategory_Http, 2, SocketStatus_TunnelClosed}),
    [](const ::testing::TestParamInfo<SErrorCase>& info) { return std::string(info.param.name); });

TEST_F(HttpTunnelTest, TheFirstDataRequestIsRetriedOnceWithConnectionClose) {
  Up();
  // Copied, because the list of requests grows before the comparison.
  const std::string frame = m_client.requests[kConnect].body;
  m_client.Fail(kConnect, ErrorCategory_Socket, SocketStatus_HostClosed);
  // The three requests of Up() and the retry.
  ASSERT_EQ(m_client.requests.size(), 4u);
  const SRequestSeen& again = m_client.requests[3];
  // The retry repeats the sequence number and the body, so it stands for the same frame and not
  // for a new one; only the connection field differs.
  EXPECT_EQ(again.Target(), "/data?sid=" + kSid + "&seq=1");
  EXPECT_EQ(again.Field(u"connection"), "close");
  EXPECT_EQ(again.body, frame);
  // The same failure a second time is final, so a server that keeps closing the connection cannot
  // cause endless retries.
  m_client.Fail(3, ErrorCategory_Socket, SocketStatus_HostClosed);
  EXPECT_EQ(TunnelState(), HttpTunnelState_Down);
  EXPECT_EQ(Recorder(0).closedStatus, SocketStatus_TunnelClosed);
  // Keep-alive stays off for the object's life.
  ISocket* socket = NewSocket();
  ASSERT_EQ(socket->Connect(u"dest.example", 5190, nullptr, 0), S_OK);
  // This is the hello of a new session, which shows that the setting is not reset along with the
  // session.
  EXPECT_EQ(m_client.requests.back().Field(u"connection"), "close");
}

TEST_F(HttpTunnelTest, ALaterDataFailureIsNotRetried) {
  Up();
  // Answering the connect frame uses up the first data request, so the next failure falls on a
  // later one. It is the same failure that the first request survives.
  m_client.Respond(kConnect, 200, "");
  uint8_t byte = 1;
  ASSERT_EQ(m_tunnel->SendData(1, 1, &byte), S_OK);
  m_client.Fail(m_client.Last(), ErrorCategory_Socket, SocketStatus_HostClosed);
  EXPECT_EQ(TunnelState(), HttpTunnelState_Down);
  EXPECT_EQ(Recorder(0).closedStatus, SocketStatus_TunnelClosed);
}

// A body the tunnel cannot parse ends the session with TunnelClosed; the next session's
// bodies are parsed again.
TEST_F(HttpTunnelTest, AMalformedBodyEndsTheSessionAndParsingGoesOn) {
  // The length counts the bytes after it, and the header takes 10 of them: group, type and six
  // more. So 4 is too small, 40 promises more than the 10 that are there, and 11 leaves a single
  // byte where the stream id needs two.
  const std::string bad[] = {
      U16(4) + U16(0x443) + U16(5),                          // length below the header
      U16(40) + U16(0x443) + U16(5) + std::string(6, '\0'),  // frame longer than the body
      U16(11) + U16(0x443) + U16(5) + std::string(6, '\0') + std::string(1, '\1'),  // no stream id
      std::string(1, '\0'),                                   // no length
      U16(10) + U16(0x443),                                   // header cut short
  };
  for (size_t i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
    SCOPED_TRACE(i);
    // Starts the list of requests afresh, so that request 0 is this round's hello.
    m_client.Reset();
    ISocket* socket = NewSocket();
    // The index of the new socket. Its stream id is n + 1, because ids go on rising from round to
    // round although the earlier sockets are gone.
    const size_t n = m_sockets.size() - 1;
    ASSERT_EQ(socket->Connect(u"dest.example", 5190, nullptr, 0), S_OK);
    m_client.Respond(0, 200, Hello(Sid0To15(), "127.0.0.1", 80));
    ASSERT_EQ(TunnelState(), HttpTunnelState_Up);
    const size_t monitor = m_client.Open("/monitor")[0];
    // The good frame comes first in the same body, so it has to be delivered before the parser
    // reaches the bad one.
    m_client.Respond(monitor, 200, ConnectStatus(static_cast<uint16_t>(n + 1), 0) + bad[i]);
    EXPECT_EQ(TunnelState(), HttpTunnelState_Down);
    EXPECT_EQ(Recorder(n).closedStatus, SocketStatus_TunnelClosed);
    EXPECT_TRUE(Recorder(n).Saw("established")) << "the good frame before it was delivered";
    // Each round gives up its own socket, so the next one starts a session with no stream left
    // over.
    m_recorders[n].Detach(socket);
    m_sockets[n].socket.Release();
  }
}

TEST_F(HttpTunnelTest, AHelloThatCannotBeReadIsIgnored) {
  ISocket* socket = NewSocket();
  ASSERT_EQ(socket->Connect(u"dest.example", 5190, nullptr, 0), S_OK);
  // The host's length says 50 but only five characters follow. The tunnel stays in its starting
  // state and sends neither a monitor nor another hello.
  m_client.Respond(0, 200, Frame(2, std::string(16, '\1') + U16(50) + "short"));
  EXPECT_EQ(TunnelState(), HttpTunnelState_Starting);
  EXPECT_EQ(m_client.requests.size(), 1u);
}

TEST_F(HttpTunnelTest, RequestsTheClientRefusesTakeTheTunnelDown) {
  m_client.refuse = E_FAIL;
  ISocket* socket = NewSocket();
  // The client refuses during the call itself, so Connect returns that error and the caller learns
  // of it from the result alone.
  EXPECT_EQ(socket->Connect(u"dest.example", 5190, nullptr, 0), E_FAIL);
  EXPECT_EQ(TunnelState(), HttpTunnelState_Down);
  EXPECT_EQ(State(socket), ZOLT::TTunneledSocket::kTunnelDown);
  EXPECT_TRUE(Recorder(0).events.empty()) << "a failed Connect tells its owner nothing";

  m_client.refuse = S_OK;
  // The failed attempt leaves the socket usable, and the same object can start the tunnel again.
  ASSERT_EQ(socket->Connect(u"dest.example", 5190, nullptr, 0), S_OK);
  ISocket* waiting = NewSocket();
  ASSERT_EQ(waiting->Connect(u"dest.example", 5191, nullptr, 0), S_OK);
  m_client.refuse = E_FAIL;  // the monitor and the connect frames are refused
  m_client.Respond(0, 200, Hello(Sid0To15(), "127.0.0.1", 80));
  EXPECT_EQ(TunnelState(), HttpTunnelState_Down);
  // These Connect calls had already returned S_OK, so both owners must now be told through the
  // closing status.
  EXPECT_EQ(Recorder(0).closedStatus, SocketStatus_TunnelClosed);
  EXPECT_EQ(Recorder(1).closedStatus, SocketStatus_TunnelClosed);
}

TEST_F(HttpTunnelTest, StreamIdsSkipTheIdsInUse) {
  NewSocket();
  NewSocket();
  // Init is called again while two sockets hold ids 1 and 2. Numbering must not hand those out a
  // second time, or frames for one stream would reach another.
  ASSERT_EQ(m_tunnel->Init(u"tunnel.example", 8080, nullptr, nullptr, nullptr, 0), S_OK);
  ISocket* third = NewSocket();
  ASSERT_EQ(third->Connect(u"dest.example", 5190, nullptr, 0), S_OK);
  m_client.Respond(0, 200, Hello(Sid0To15(), "127.0.0.1", 80));
  // The first two sockets never connected, so the only data request is the connect frame of the
  // third.
  EXPECT_EQ(ParseSent(m_client.requests[m_client.Open("/data")[0]].body).id, 3)
      << "ids 1 and 2 are in use";
  EXPECT_EQ(m_tunnel->CreateInitiator(nullptr), E_NOTIMPL);
}

TEST_F(HttpTunnelTest, TheLastStreamDetachingTakesTheTunnelDown) {
  Up();
  // The socket was the tunnel's only stream, and a tunnel without streams ends its session.
  m_recorders[0].Detach(m_sockets[0].socket);
  m_sockets[0].socket.Release();
  EXPECT_EQ(TunnelState(), HttpTunnelState_Down);
  // Calls made directly on the tunnel are refused while it is down; they do not start a session as
  // a socket's Connect does.
  EXPECT_EQ(m_tunnel->ConnectStream(1, u"x", 1), E_UNEXPECTED);
  EXPECT_EQ(m_tunnel->SendData(1, 1, reinterpret_cast<const uint8_t*>("x")), E_UNEXPECTED);
  EXPECT_EQ(m_tunnel->DisconnectStream(1), E_UNEXPECTED);
}

TEST_F(HttpTunnelTest, AHostTheFrameCannotCarryIsRefused) {
  Up();
  const size_t before = m_client.requests.size();
  // U+0100 is the first character beyond one byte, and the frame carries the host with one byte
  // per character. The refusal comes before anything is sent and leaves the session running.
  EXPECT_EQ(m_tunnel->ConnectStream(1, u"h\u0100st", 80), E_INVALIDARG);
  EXPECT_EQ(m_client.requests.size(), before);
  EXPECT_EQ(TunnelState(), HttpTunnelState_Up);
}

// Requests of an ended session that come back during the next session neither end nor
// feed the new one.
TEST_F(HttpTunnelTest, AnswersOfAnEarlierSessionAreIgnored) {
  Up();
  uint8_t byte = 1;
  ASSERT_EQ(m_tunnel->SendData(1, 1, &byte), S_OK);
  // The index is remembered because this request is to fail only after a new session has begun.
  const size_t staleData = m_client.Last();
  m_client.Respond(kConnect, 504, "");  // the session ends; its monitor and data stay out
  ASSERT_EQ(TunnelState(), HttpTunnelState_Down);
  ISocket* socket = NewSocket();
  ASSERT_EQ(socket->Connect(u"dest.example", 5190, nullptr, 0), S_OK);
  m_client.Respond(m_client.Open("/hello")[0], 200, Hello(Sid0To15(), "127.0.0.1", 80));
  ASSERT_EQ(TunnelState(), HttpTunnelState_Up);
  const size_t before = m_client.requests.size();
  // The frame names stream 2, which is the new socket's id. It would connect that socket if the
  // body of the old monitor were still read.
  m_client.Respond(kMonitor, 200, ConnectStatus(2, 0));
  EXPECT_FALSE(Recorder(1).Saw("established")) << "a frame of the old session";
  EXPECT_EQ(m_client.requests.size(), before) << "no second long poll";
  // In a running session this failure would take the tunnel down; here it belongs to the session
  // that has already ended.
  m_client.Fail(staleData, ErrorCategory_Socket, SocketStatus_Error);
  EXPECT_EQ(TunnelState(), HttpTunnelState_Up);
  EXPECT_EQ(Recorder(1).closedStatus, -1);
}

// ---- The tunneled socket ----

TEST_F(HttpTunnelTest, TwoSocketsStartOneSession) {
  ISocket* first = NewSocket();
  ISocket* second = NewSocket();
  ASSERT_EQ(first->Connect(u"a.example", 1, nullptr, 0), S_OK);
  // The second socket has not been asked to connect yet. It changes state because the tunnel tells
  // the sockets attached to it that it is starting.
  EXPECT_EQ(State(second), ZOLT::TTunneledSocket::kTunnelStarting);
  ASSERT_EQ(second->Connect(u"b.example", 2, nullptr, 0), S_OK);
  EXPECT_EQ(m_client.Open("/hello").size(), 1u) << "one hello for both";
  ISocket* third = NewSocket();
  EXPECT_EQ(State(third), ZOLT::TTunneledSocket::kTunnelStarting) << "made while starting";
  m_client.Respond(0, 200, Hello(Sid0To15(), "127.0.0.1", 80));
  std::vector<std::string> connects;
  for (const auto& r : m_client.requests) {
    SSentFrame f = ParseSent(r.body);
    // The rest of a connect frame begins with the two-byte host length; the nine characters after
    // it are the whole name, as in "a.example". Type 3 picks out the connect frames.
    if (f.type == 3) connects.push_back(std::to_string(f.id) + f.rest.substr(2, 9));
  }
  EXPECT_EQ(connects, (std::vector<std::string>{"1a.example", "2b.example"}));
  // The third socket made no request while the tunnel was starting, so it only learns that the
  // tunnel is up and no frame is sent for it.
  EXPECT_EQ(State(third), ZOLT::TTunneledSocket::kTunnelUp);
  ASSERT_EQ(third->Connect(u"c.example", 3, nullptr, 0), S_OK);
  EXPECT_EQ(ParseSent(m_client.requests.back().body).type, 3) << "sent at once";
  EXPECT_EQ(State(third), ZOLT::TTunneledSocket::kStreamRequested);
}

TEST_F(HttpTunnelTest, ReadingPartOfTheDataPostsANewNotice) {
  Up();
  ISocket* socket = m_sockets[0].socket;
  KVET::CComPtr<ITunneledSocket> tunneled;
  ASSERT_EQ(socket->QueryInterface(IID_ITunneledSocket, reinterpret_cast<void**>(&tunneled)), S_OK);
  std::string bytes(300, 'x');
  // The frames are handed straight to the socket as the tunnel would do it, so no server answer is
  // needed.
  ASSERT_EQ(tunneled->OnDataAvailable(100, reinterpret_cast<const uint8_t*>(bytes.data())), S_OK);
  ASSERT_EQ(tunneled->OnDataAvailable(200, reinterpret_cast<const uint8_t*>(bytes.data())), S_OK);
  EXPECT_EQ(Recorder(0).dataEvents, 1) << "only the first frame raises a notice";
  KVET::CComQIPtr<IInputStream, &IID_IInputStream> input(socket);
  uint8_t block[300];
  int32_t got = 0;
  ASSERT_EQ(input->Read(100, block, &got), S_OK);
  EXPECT_EQ(got, 100);
  // The notice for the 200 bytes left over is posted and not raised inside Read, so it appears
  // only after the dispatch.
  QuibDispatchMessages(-1);
  EXPECT_EQ(Recorder(0).dataEvents, 2);
  ASSERT_EQ(input->Read(300, block, &got), S_OK);
  // A read that gets less than it asked for still returns S_OK here, so the caller has to go by
  // the count.
  EXPECT_EQ(got, 200);
  QuibDispatchMessages(-1);
  EXPECT_EQ(Recorder(0).dataEvents, 2) << "nothing left, no notice";
  // The buffer was emptied, so this frame counts as a first one again and raises its notice at
  // once.
  ASSERT_EQ(tunneled->OnDataAvailable(3, reinterpret_cast<const uint8_t*>("abc")), S_OK);
  EXPECT_EQ(Recorder(0).dataEvents, 3);
  ASSERT_EQ(input->Read(300, block, &got), S_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block), 3), "abc");
}

TEST_F(HttpTunnelTest, CloseWhileWaitingSendsNothing) {
  ISocket* socket = NewSocket();
  ASSERT_EQ(socket->Connect(u"dest.example", 5190, nullptr, 0), S_OK);
  EXPECT_EQ(socket->Close(), S_OK);
  // Close withdraws the waiting connect but leaves the socket attached, so it still follows the
  // tunnel's states.
  EXPECT_EQ(State(socket), ZOLT::TTunneledSocket::kTunnelStarting);
  m_client.Respond(0, 200, Hello(Sid0To15(), "127.0.0.1", 80));
  EXPECT_EQ(State(socket), ZOLT::TTunneledSocket::kTunnelUp);
  EXPECT_EQ(m_client.requests.size(), 2u) << "the monitor only";
  // A tunnel going down tells a socket without a stream nothing.
  m_client.Respond(m_client.Open("/monitor")[0], 404, "");
  EXPECT_EQ(State(socket), ZOLT::TTunneledSocket::kTunnelDown);
  EXPECT_TRUE(Recorder(0).events.empty());
  EXPECT_EQ(socket->SetNoDelay(true), E_NOTIMPL);
  EXPECT_EQ(socket->GetRemoteAddress(nullptr, nullptr), E_NOTIMPL);
  // Starts at 7 so that the 0 below is known to have been written by the call.
  int32_t port = 7;
  QUIB::TBstr local;
  EXPECT_EQ(socket->GetLocalAddress(local.GetBstrPtr(), &port), S_OK);
  EXPECT_EQ(port, 0);
  EXPECT_EQ(Narrow(local.GetString()), "127.0.0.1");
}

TEST_F(HttpTunnelTest, CloseOfAStreamSendsTheDisconnectFrame) {
  Up();
  ISocket* socket = m_sockets[0].socket;
  ASSERT_EQ(socket->Close(), S_OK);
  SSentFrame frame = ParseSent(m_client.requests.back().body);
  EXPECT_EQ(frame.type, 6);
  EXPECT_EQ(frame.id, 1);
  // The stream id is all that a disconnect frame carries after its header.
  EXPECT_TRUE(frame.rest.empty());
  EXPECT_EQ(State(socket), ZOLT::TTunneledSocket::kTunnelUp);
  uint8_t byte = 0;
  // Starts at 5, so the check below shows that a refused Write resets the count to 0.
  int32_t written = 5;
  KVET::CComQIPtr<IOutputStream, &IID_IOutputStream> output(socket);
  EXPECT_EQ(output->Write(1, &byte, &written), E_FAIL) << "no stream, no writing";
  EXPECT_EQ(written, 0);
  // The owner closed the stream itself, so it gets no closing event for it.
  EXPECT_TRUE(Recorder(0).events.empty());
}

TEST_F(HttpTunnelTest, ReleaseCancelsTheRequests) {
  Up();
  m_recorders[0].Detach(m_sockets[0].socket);
  m_sockets[0].socket.Release();
  m_tunnel.Release();
  // The monitor and the connect frame are both unanswered, yet a single cancel call covers them,
  // and releasing the tunnel after its last socket adds no second one.
  EXPECT_EQ(m_client.cancels, 1);
}

}  // namespace
}  // namespace TunnelTest
