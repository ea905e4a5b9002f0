// The login-host session against the scripted login host on loopback: the challenge
// login (digest checked by the host), login results, SecurID exchanges, host logoff,
// sign-off, the screen-name switch, heartbeats, the reconnect-ticket request and the
// routing of KEMO commands to streams and listeners with request ids and time-outs,
// external and tunnelled services, and the login over the connection's TLS.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "interfaces/class_ids.h"
#include "interfaces/session_listenable.h"
#include "interfaces/signon_wox_session.h"
#include "runtime/alloc_string.h"
#include "runtime/library.h"
#include "tests/core/signon/signon_doubles.h"
#include "tests/core/signon/ticket_hook_double.h"
#include "tests/support/component_doubles.h"
#include "tests/support/core_fixture.h"
#include "tests/support/manual_timer.h"
#include "tests/support/message_fixture.h"
#include "tests/support/nss_fixture.h"
#include "tests/support/pelan_wox_host.h"
#include "tests/support/pelan_wox_gateway.h"
#include "tests/support/pelan_wox_session.h"
#include "tests/support/test_pki.h"
#include "tests/support/tls_relay.h"

namespace {

using KVET::CComPtr;
using PelanTest::Bytes;
using PelanTest::SWoxKemo;
using PelanTest::SWoxLogin;
using PelanTest::SWoxPacket;
using PelanTest::SYirCommand;
using PelanTest::TPelanConnection;
using PelanTest::TWoxLoginHost;
using PelanTest::TWoxSessionHost;
using PelanTest::WoxToken;

const Bytes kWoxSessionChallenge = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8};
constexpr uint8_t kWoxSessionIdentifier = 0x5A;
constexpr uint16_t kMarker = WoxToken('M', 'K');

Bytes WoxSessionText(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct SState {
  WoxState state;
  int category;  // -1: no error
  int code;
  int subcode;
  std::u16string message;
};

struct SKemoEvent {
  KemoHeaderInfo info;
  Bytes data;
  uint16_t low;
  CComPtr<IUnknown> context;
};

struct STimeoutEvent {
  uint16_t group;
  uint16_t type;
  IUnknown* context;
};

Bytes Remaining(IBuffer* buffer) {
  Bytes bytes;
  int32_t remaining = 0;
  if (!buffer || buffer->GetRemainingBytes(&remaining) != S_OK || remaining <= 0) return bytes;
  bytes.resize(static_cast<size_t>(remaining));
  int32_t position = 0;
  buffer->GetPosition(&position);
  buffer->GetBlock(remaining, bytes.data());
  buffer->SetPosition(position);
  return bytes;
}

// Records everything the session reports.
class TListener : public ZoltTest::TStackUnknown<IWoxSessionListener, &IID_IWoxSessionListener> {
 public:
  HRESULT OnStateChange(IWoxSession*, WoxState state, IError* error) override {
    SState s{state, -1, 0, 0, {}};
    if (error) {
      ErrorCategory category = ErrorCategory_None;
      int32_t code = 0;
      int32_t subcode = 0;
      char16_t* message = nullptr;
      error->GetCategory(&category);
      error->GetCode(&code);
      error->GetSubcode(&subcode);
      error->GetMessage(&message);
      s.category = category;
      s.code = code;
      s.subcode = subcode;
      if (message) s.message = message;
      QuibFreeString(message);
    }
    states.push_back(s);
    return S_OK;
  }
  HRESULT OnSecurIdKeyRequired(IWoxSession*, bool nextCode) override {
    securId.push_back(nextCode);
    return S_OK;
  }
  HRESULT OnPasswordRequired(IWoxSession*) override {
    ++passwordRequired;
    return S_OK;
  }
  HRESULT OnPacketReceived(IWoxSession*, unsigned short token, IBuffer* payload) override {
    packets.push_back({token, Remaining(payload)});
    return S_OK;
  }
  HRESULT OnKemoReceived(IWoxSession*, const KemoHeaderInfo& info, IBuffer* data, uint16_t low,
                         IUnknown* context) override {
    kemos.push_back({info, Remaining(data), low, CComPtr<IUnknown>(context)});
    return S_OK;
  }
  HRESULT OnKemoTimeout(IWoxSession*, uint16_t group, uint16_t type, IUnknown* context) override {
    timeouts.push_back({group, type, context});
    return S_OK;
  }
  WoxState State() const { return states.empty() ? WoxState_Offline : states.back().state; }
  bool Ended() const { return !states.empty() && states.back().state == WoxState_Offline; }
  std::vector<WoxState> Sequence() const {
    std::vector<WoxState> out;
    for (const SState& s : states) out.push_back(s.state);
    return out;
  }

  std::vector<SState> states;
  std::vector<bool> securId;
  int passwordRequired = 0;
  std::vector<std::pair<uint16_t, Bytes>> packets;
  std::vector<SKemoEvent> kemos;
  std::vector<STimeoutEvent> timeouts;
};

// A stream owner that records commands and time-outs.
class TStreamOwner : public ZoltTest::TStackUnknown<IKemoStreamOwner, &IID_IKemoStreamOwner> {
 public:
  HRESULT OnKemoReceived(IKemoStream*, const KemoHeaderInfo& info, IBuffer* data, uint16_t low,
                         IUnknown* context) override {
    kemos.push_back({info, Remaining(data), low, CComPtr<IUnknown>(context)});
    return S_OK;
  }
  HRESULT OnKemoTimeout(IKemoStream*, uint16_t group, uint16_t type, IUnknown* context) override {
    timeouts.push_back({group, type, context});
    return S_OK;
  }
  std::vector<SKemoEvent> kemos;
  std::vector<STimeoutEvent> timeouts;
};

// A context the tests recognise by address.
class TContext : public IUnknown {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown)) return E_NOINTERFACE;
    *out = this;
    return S_OK;
  }
  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override { return --refs; }
  uint32_t refs = 1;
};

// The session against the scripted login host; Base is the core fixture, or the NSS
// fixture for the tests over TLS.
template <class Base>
class TWoxSessionFixture : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    m_timers = std::make_unique<ZoltTest::TManualTimers>();
    ASSERT_EQ(m_timers->Registered(), S_OK);
    ASSERT_TRUE(m_server.Start());
    m_host = std::make_unique<TWoxLoginHost>(m_server);
    m_sessionHost = std::make_unique<TWoxSessionHost>(*m_host);
    m_host->SetCommandHandler([](TPelanConnection& c, const SYirCommand& command) {
      if (command.type != PelanTest::kYirIdentify) return;
      Bytes tlvs;
      PelanTest::PutTlv(tlvs, 5, {0x70, 0x71});
      TWoxLoginHost::SendCommand(c, PelanTest::kYirSession, tlvs);
    });
    m_sessionHost->SetLogin("secret", kWoxSessionChallenge, kWoxSessionIdentifier, 1);
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_WoxSession, IID_IWoxSession,
                                       reinterpret_cast<void**>(&m_session)),
              S_OK);
    CComPtr<IListenable> listenable;
    ASSERT_EQ(m_session->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable)),
              S_OK);
    ASSERT_EQ(listenable->RegisterListener(IID_IWoxSessionListener, &m_listener), S_OK);
    CComPtr<IZukClientInfo> info;
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_ZukClientInfo, IID_IZukClientInfo,
                                       reinterpret_cast<void**>(&info)),
              S_OK);
    CComPtr<ITlvBlock> block;
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_TlvBlock, IID_ITlvBlock,
                                       reinterpret_cast<void**>(&block)),
              S_OK);
    ASSERT_EQ(block->SetValueAsUnsignedInteger(0x21, 0x0102, 2), S_OK);
    ASSERT_EQ(info->Set01InitPacket(block), S_OK);
    ASSERT_EQ(m_session->SetClientInfo(info), S_OK);
    ASSERT_EQ(Configure(0), S_OK);
  }
  void TearDown() override {
    if (m_session) {
      CComPtr<IListenable> listenable;
      m_session->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable));
      if (listenable) listenable->UnregisterListener(IID_IWoxSessionListener, &m_listener);
      m_session->SignOff(WoxSignOffFlags_NoLogoffPacket);
    }
    m_streams.clear();
    m_session.Release();
    m_server.Stop();
    m_sessionHost.reset();
    m_host.reset();
    ZoltTest::TManualTimers::DispatchAll();
    m_timers.reset();
    EXPECT_EQ(m_server.FailureText(), "");
    Base::TearDown();
  }

  HRESULT Configure(uint32_t flags) {
    return m_session->SetConfiguration(u"127.0.0.1", m_server.Port(), nullptr, flags);
  }
  bool WaitFor(const std::function<bool()>& done) {
    return QuibTest::RunUntil(
        [&] {
          m_timers->Advance(0);
          return done();
        },
        m_waitMs);
  }
  // Signs on with the scripted YIR host and waits for online (or the end).
  void SignOn(const char16_t* password = u"secret") {
    m_server.AddScript(TWoxLoginHost::HostScript());
    ASSERT_EQ(m_session->SignOn(u"alice", password, false, nullptr), S_OK);
    ASSERT_TRUE(WaitFor([&] { return m_listener.State() == WoxState_Online || m_listener.Ended(); }));
  }
  void Online() {
    SignOn();
    ASSERT_EQ(m_listener.State(), WoxState_Online);
  }
  void PostPacket(uint16_t token, const Bytes& payload, size_t connection = 0) {
    ASSERT_TRUE(m_server.Post(connection, [token, payload](TPelanConnection& c) {
      TWoxLoginHost::SendPacket(c, token, payload);
    }));
  }
  void PostKemo(uint16_t group, uint16_t type, uint32_t id, const Bytes& data, uint16_t flags = 0,
                uint16_t token = WoxToken('S', 'X')) {
    ASSERT_TRUE(m_server.Post(m_conn, [=](TPelanConnection& c) {
      TWoxSessionHost::SendKemo(c, group, type, id, data, flags, token);
    }));
  }
  // A marker packet after what was posted shows that all before it was handled.
  void Settle(size_t connection = 0) {
    size_t before = Markers();
    PostPacket(kMarker, {}, connection);
    ASSERT_TRUE(WaitFor([&] { return Markers() > before; }));
  }
  size_t Markers() const {
    size_t n = 0;
    for (const auto& p : m_listener.packets) n += p.first == kMarker;
    return n;
  }
  std::vector<SWoxPacket> Sent(uint16_t token, size_t connection = 0) {
    return m_host->PacketsWithToken(connection, token);
  }
  std::vector<SWoxKemo> KemosOf(uint16_t group, uint16_t type) {
    std::vector<SWoxKemo> out;
    for (const SWoxKemo& k : m_sessionHost->Kemos())
      if (k.group == group && k.type == type) out.push_back(k);
    return out;
  }
  IKemoStream* Stream(uint16_t group, TStreamOwner* owner) {
    CComPtr<IKemoStream> stream;
    EXPECT_EQ(m_session->GetKemoStream(group, &stream), S_OK);
    if (!stream) return nullptr;
    stream->SetOwner(owner);
    m_streams.push_back(stream);
    return stream;
  }

  int32_t m_waitMs = 5000;  // the TLS fixtures' handshakes get longer under load
  std::unique_ptr<ZoltTest::TManualTimers> m_timers;
  PelanTest::TPelanServer m_server;
  std::unique_ptr<TWoxLoginHost> m_host;
  std::unique_ptr<TWoxSessionHost> m_sessionHost;
  TListener m_listener;
  CComPtr<IWoxSession> m_session;
  std::vector<CComPtr<IKemoStream>> m_streams;
  size_t m_conn = 0;  // the host connection PostKemo sends on
};

class WoxSessionTest : public TWoxSessionFixture<ZoltTest::TCoreFixture> {};

TEST(WoxHostDigest, MatchesTheMd5OfRfc1994) {
  // MD5 of the bytes 01 'a' 'b' 'c' (identifier 1, "abc", no challenge), computed elsewhere.
  EXPECT_EQ(PelanTest::WoxChallengeDigest(1, "abc", {}),
            (Bytes{0x10, 0x83, 0x24, 0x19, 0x50, 0xb0, 0xae, 0x7a, 0x1b, 0xbc, 0x0b, 0xac, 0x31,
                   0x9d, 0xac, 0xca}));
}

TEST_F(WoxSessionTest, ChallengeLoginDigests) {
  Bytes challenge40(33);
  for (size_t i = 0; i < challenge40.size(); ++i) challenge40[i] = static_cast<uint8_t>(0x40 + i);
  struct SCase {
    const char* name;
    const char16_t* password;
    std::string normalised;  // what the digest must cover
    Bytes rawResponse;       // empty: kChallenge and kIdentifier
    Bytes challenge;
    uint8_t identifier;
  } cases[] = {
      {"plain password", u"secret", "secret", {}, kWoxSessionChallenge, kWoxSessionIdentifier},
      {"cut to 8 before filtering, lowered", u"Ab.Cd-Ef12345", "abcdef", {}, kWoxSessionChallenge,
       kWoxSessionIdentifier},
      {"punctuation only gives an empty secret", u"!!..??", "", {}, kWoxSessionChallenge, kWoxSessionIdentifier},
      {"challenge length 40 reads 32 bytes, the next is the identifier", u"secret", "secret",
       [&] {
         Bytes raw{40};
         raw.insert(raw.end(), challenge40.begin(), challenge40.end());
         return raw;
       }(),
       Bytes(challenge40.begin(), challenge40.begin() + 32), challenge40[32]},
  };
  size_t connection = 0;
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    m_listener.states.clear();
    m_sessionHost->SetLogin(c.normalised, c.challenge, c.identifier, 1);
    m_sessionHost->SetRawChallengeResponse(c.rawResponse);
    SignOn(c.password);
    ASSERT_EQ(m_listener.State(), WoxState_Online);
    EXPECT_EQ(m_listener.Sequence(),
              (std::vector<WoxState>{WoxState_Connecting, WoxState_Identifying,
                                     WoxState_SendingClientInfo, WoxState_ClientInfoSent,
                                     WoxState_LoggingIn, WoxState_Online}));
    std::vector<SWoxLogin> logins = m_sessionHost->Logins();
    ASSERT_EQ(logins.size(), connection + 1);
    const SWoxLogin& login = logins.back();
    EXPECT_EQ(login.screenName, "alice");
    EXPECT_EQ(login.secret,
              PelanTest::WoxChallengeDigest(c.identifier, c.normalised, c.challenge));
    EXPECT_TRUE(login.secretMatched);
    EXPECT_EQ(login.signOnFlag, 1);
    // Init packets, the authenticate request, sign-on complete and the ticket request.
    ASSERT_EQ(Sent(WoxToken('0', '0'), connection).size(), 1u);
    EXPECT_FALSE(Sent(WoxToken('0', '0'), connection)[0].payload.empty());
    ASSERT_EQ(Sent(WoxToken('0', '1'), connection).size(), 1u);
    const Bytes second = Sent(WoxToken('0', '1'), connection)[0].payload;
    ASSERT_GE(second.size(), 2u);
    EXPECT_EQ(second, (Bytes{0, 1, 0, 0x21, 0, 2, 1, 2}));
    std::vector<SWoxKemo> auth = KemosOf(0x0403, 4);
    ASSERT_EQ(auth.size(), connection + 1);
    EXPECT_EQ(auth.back().data, (Bytes{1, 1}));
    EXPECT_EQ(auth.back().requestId, 4u);
    m_timers->Advance(1);  // the ticket retry's first attempt
    ASSERT_TRUE(WaitFor([&] { return Sent(WoxToken('t', 'm'), connection).size() == 1; }));
    EXPECT_EQ(Sent(WoxToken('S', 'C'), connection).size(), 1u);
    EXPECT_EQ(Sent(WoxToken('t', 'm'), connection)[0].payload,
              (Bytes{3, 3, 'Y', 'I', 'R', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    ASSERT_EQ(m_session->SignOff(WoxSignOffFlags_NoWait), S_OK);
    ASSERT_TRUE(m_listener.Ended());
    EXPECT_EQ(m_listener.states.back().category, -1);
    ++connection;
  }
}

TEST_F(WoxSessionTest, RecordWithoutBlockSendsOnlyItsFirstPacket) {
  CComPtr<IZukClientInfo> info;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_ZukClientInfo, IID_IZukClientInfo,
                                     reinterpret_cast<void**>(&info)),
            S_OK);
  ASSERT_EQ(m_session->SetClientInfo(info), S_OK);
  Online();
  ASSERT_EQ(Sent(WoxToken('0', '0')).size(), 1u);
  const Bytes record = Sent(WoxToken('0', '0'))[0].payload;
  ASSERT_EQ(record.size(), 116u);
  EXPECT_EQ(record[2] << 8 | record[3], 0);  // block-present field
  EXPECT_TRUE(Sent(WoxToken('0', '1')).empty());
}

TEST_F(WoxSessionTest, LoginResults) {
  // Full rights with another spelling of the name: online, "SC" sent.
  Bytes tlvs;
  PelanTest::PutTlv(tlvs, 4, WoxSessionText("Al Ice"));
  m_sessionHost->SetLogin("secret", kWoxSessionChallenge, kWoxSessionIdentifier, 12, tlvs);
  Online();
  ASSERT_TRUE(WaitFor([&] { return Sent(WoxToken('S', 'C')).size() == 1; }));
  m_session->SignOff(WoxSignOffFlags_NoWait);

  // Limited rights: online without "SC" or a ticket request.
  m_listener.states.clear();
  m_sessionHost->SetLogin("secret", kWoxSessionChallenge, kWoxSessionIdentifier, 3);
  Online();
  m_timers->Advance(1);
  Settle(1);
  EXPECT_TRUE(Sent(WoxToken('S', 'C'), 1).empty());
  EXPECT_TRUE(Sent(WoxToken('t', 'm'), 1).empty());
  m_session->SignOff(WoxSignOffFlags_NoWait);
}

TEST_F(WoxSessionTest, PasswordRequiredThenSetPassword) {
  m_sessionHost->SetLogin("secret", kWoxSessionChallenge, kWoxSessionIdentifier, 10, {}, 1);
  m_server.AddScript(TWoxLoginHost::HostScript());
  ASSERT_EQ(m_session->SignOn(u"alice", u"wrong", false, nullptr), S_OK);
  ASSERT_TRUE(WaitFor([&] { return m_listener.passwordRequired == 1; }));
  EXPECT_EQ(m_listener.State(), WoxState_LoggingIn);
  ASSERT_EQ(m_session->SetPassword(u"secret"), S_OK);
  ASSERT_TRUE(WaitFor([&] { return m_listener.State() == WoxState_Online; }));
  std::vector<SWoxLogin> logins = m_sessionHost->Logins();
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_FALSE(logins[0].secretMatched);
  EXPECT_EQ(logins[1].type, 7);
  EXPECT_TRUE(logins[1].secretMatched);  // a new digest over the same challenge
  EXPECT_EQ(KemosOf(0x0403, 4).size(), 1u);
}

TEST_F(WoxSessionTest, RefusedLoginKeepsTheConnectionForTheNextSignOn) {
  m_sessionHost->SetLogin("secret", kWoxSessionChallenge, kWoxSessionIdentifier, 5);
  SignOn();
  ASSERT_TRUE(m_listener.Ended());
  EXPECT_EQ(m_listener.states.back().category, ErrorCategory_Session);
  EXPECT_EQ(m_listener.states.back().code, 2);
  EXPECT_EQ(m_listener.states.back().subcode, 5);
  EXPECT_FALSE(m_server.PeerClosed(0));

  m_listener.states.clear();
  m_sessionHost->SetLogin("secret", kWoxSessionChallenge, kWoxSessionIdentifier, 1);
  ASSERT_EQ(m_session->SignOn(u"alice", u"secret", false, nullptr), S_OK);
  EXPECT_EQ(m_listener.Sequence(), (std::vector<WoxState>{WoxState_LoggingIn}));
  ASSERT_TRUE(WaitFor([&] { return m_listener.State() == WoxState_Online; }));
  EXPECT_EQ(Sent(WoxToken('0', '0')).size(), 1u);  // no second init packets
  EXPECT_EQ(KemosOf(0x0403, 4).size(), 2u);
  EXPECT_EQ(m_server.ConnectionCount(), 1u);
}

TEST_F(WoxSessionTest, SecurIdExchanges) {
  const Bytes a = {1, 2, 3};
  const Bytes b = {9, 9};
  Bytes ab = {3, 1, 2, 3, 2, 9, 9};
  Bytes code = {6, '1', '2', '3', '4', '5', '6'};
  struct SCase {
    const char* name;
    uint16_t type;
    Bytes extra;  // after A and B
    bool nextCode;
    uint16_t answer;
    Bytes answerTail;  // after A, B and the code
    bool version2;
  } cases[] = {
      {"authenticate", 0xD3, {7, 8}, false, 0xD4, {0, 0}, true},
      {"next code", 0x11, {}, true, 0x12, {}, false},
      {"retry", 0x13, {0, 5}, false, 0x14, {0, 0, 0}, true},
  };
  m_sessionHost->SetLogin("secret", kWoxSessionChallenge, kWoxSessionIdentifier, 0);  // the host waits
  m_server.AddScript(TWoxLoginHost::HostScript());
  ASSERT_EQ(m_session->SignOn(u"alice", u"secret", false, nullptr), S_OK);
  ASSERT_TRUE(WaitFor([&] { return m_sessionHost->Logins().size() == 1; }));
  EXPECT_EQ(m_session->SetSecurIdKey(u"000000"), E_UNEXPECTED);  // nothing asked yet
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    m_listener.securId.clear();
    Bytes request = ab;
    request.insert(request.end(), c.extra.begin(), c.extra.end());
    PostKemo(0x0421, c.type, 0, request);
    ASSERT_TRUE(WaitFor([&] { return !m_listener.securId.empty(); }));
    EXPECT_EQ(m_listener.securId[0], c.nextCode);
    ASSERT_EQ(m_session->SetSecurIdKey(u"123456"), S_OK);
    ASSERT_TRUE(WaitFor([&] { return KemosOf(0x0421, c.answer).size() == 1; }));
    SWoxKemo answer = KemosOf(0x0421, c.answer)[0];
    Bytes expected = ab;
    expected.insert(expected.end(), code.begin(), code.end());
    expected.insert(expected.end(), c.answerTail.begin(), c.answerTail.end());
    EXPECT_EQ(answer.data, expected);
    EXPECT_EQ(answer.extension, c.version2 ? (Bytes{0, 1, 0, 2, 0, 2}) : Bytes{});
  }
  EXPECT_EQ(m_listener.State(), WoxState_LoggingIn);
}

TEST_F(WoxSessionTest, HostLogoff) {
  struct SCase {
    const char* name;
    uint16_t token;
    Bytes payload;
    bool ends;
    std::u16string message;
  } cases[] = {
      {"plain text", WoxToken('X', 'S'), WoxSessionText("bye now"), true, u"bye now"},
      {"UTF-8", WoxToken('X', 's'), {5, 0x40, 0x00, 'h', 0xC3, 0xA9}, true, u"h\u00E9"},
      {"UTF-16", WoxToken('X', 's'), {6, 0x10, 0x00, 0x00, 'h', 0x00, 0xE9}, true, u"h\u00E9"},
      {"cut text is refused, the session stays", WoxToken('X', 's'), {10, 0x40, 0x00, 'h'}, false,
       u""},
      {"length below the charset word", WoxToken('X', 's'), {1, 0x40}, false, u""},
  };
  size_t connection = 0;
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    m_listener.states.clear();
    Online();
    PostPacket(c.token, c.payload, connection);
    if (c.ends) {
      ASSERT_TRUE(WaitFor([&] { return m_listener.Ended(); }));
      EXPECT_EQ(m_listener.states.back().category, ErrorCategory_Session);
      EXPECT_EQ(m_listener.states.back().code, 1);
      EXPECT_EQ(m_listener.states.back().message, c.message);
    } else {
      Settle(connection);
      EXPECT_EQ(m_listener.State(), WoxState_Online);
      m_session->SignOff(WoxSignOffFlags_NoWait);
    }
    ++connection;
  }
}

TEST_F(WoxSessionTest, SignOffWaitsForTheHost) {
  struct SCase {
    const char* name;
    std::function<void()> end;
  } cases[] = {
      {"no answer: ends after 5 s",
       [this] {
         m_timers->Advance(4999);
         EXPECT_EQ(m_listener.State(), WoxState_SigningOff);
         m_timers->Advance(1);
       }},
      {"host event 1", [this] { PostKemo(0x0484, 9, 0, {0, 1}); }},
      {"host logoff", [this] { PostPacket(WoxToken('X', 'S'), {}, 2); }},
  };
  size_t connection = 0;
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    m_listener.states.clear();
    m_conn = connection;
    Online();
    ASSERT_EQ(m_session->SignOff(0), S_OK);
    EXPECT_EQ(m_listener.State(), WoxState_SigningOff);
    EXPECT_EQ(m_listener.states.back().category, -1);
    ASSERT_TRUE(WaitFor([&] { return Sent(WoxToken('L', 'O'), connection).size() == 1; }));
    if (connection == 1) {
      // Other host events and "DV" commands while signing off change nothing.
      PostKemo(0x0484, 9, 0, {0, 2});
      PostKemo(0x23, 3, 0, {}, 0, WoxToken('D', 'V'));
    }
    c.end();
    ASSERT_TRUE(WaitFor([&] { return m_listener.Ended(); }));
    if (connection == 0) {
      EXPECT_EQ(m_listener.states.back().category, -1);
    }
    if (connection == 1) {
      ASSERT_EQ(m_listener.kemos.size(), 1u);  // the host event 2 only
      EXPECT_EQ(m_listener.kemos[0].info.group, 0x0484);
      EXPECT_EQ(m_listener.states.back().category, -1);
    }
    ++connection;
  }
  EXPECT_EQ(m_session->SignOff(0), S_FALSE);  // no connection
}

TEST_F(WoxSessionTest, ScreenNameSwitch) {
  EXPECT_EQ(m_session->PrepareSwitchScreenName(), E_UNEXPECTED);
  Online();
  ASSERT_EQ(m_session->PrepareSwitchScreenName(), S_OK);
  EXPECT_EQ(m_listener.State(), WoxState_SigningOff);
  ASSERT_TRUE(WaitFor([&] { return Sent(WoxToken('U', 'S')).size() == 1; }));
  PostPacket(WoxToken('U', 'S'), {7});
  ASSERT_TRUE(WaitFor([&] { return m_listener.State() == WoxState_ClientInfoSent; }));
  ASSERT_EQ(m_listener.packets.size(), 1u);
  EXPECT_EQ(m_listener.packets[0], (std::pair<uint16_t, Bytes>{WoxToken('U', 'S'), {7}}));
  m_timers->Advance(10000);
  EXPECT_EQ(m_listener.State(), WoxState_ClientInfoSent);  // the timer was stopped
  // The owner logs in again under the new name on the kept connection.
  m_listener.states.clear();
  ASSERT_EQ(m_session->SignOn(u"bob", u"secret", false, nullptr), S_OK);
  ASSERT_TRUE(WaitFor([&] { return m_listener.State() == WoxState_Online || m_listener.Ended(); }));
  EXPECT_EQ(m_listener.Sequence(), (std::vector<WoxState>{WoxState_LoggingIn, WoxState_Online}));
  ASSERT_EQ(m_sessionHost->Logins().size(), 2u);
  EXPECT_EQ(m_sessionHost->Logins()[1].screenName, "bob");
  EXPECT_TRUE(m_sessionHost->Logins()[1].secretMatched);
  EXPECT_EQ(Sent(WoxToken('0', '0')).size(), 1u);  // no second client information
  EXPECT_EQ(m_server.ConnectionCount(), 1u);
  m_session->SignOff(WoxSignOffFlags_NoWait);

  // Unanswered: the session ends after 10 s with category 17 code 3.
  m_listener.states.clear();
  Online();
  ASSERT_EQ(m_session->PrepareSwitchScreenName(), S_OK);
  m_timers->Advance(9999);
  EXPECT_EQ(m_listener.State(), WoxState_SigningOff);
  m_timers->Advance(1);
  ASSERT_TRUE(WaitFor([&] { return m_listener.Ended(); }));
  EXPECT_EQ(m_listener.states.back().category, ErrorCategory_WoxSession);
  EXPECT_EQ(m_listener.states.back().code, 3);
}

TEST_F(WoxSessionTest, RefusedCalls) {
  EXPECT_EQ(m_session->SetConfiguration(nullptr, 1, nullptr, 0), E_INVALIDARG);
  EXPECT_EQ(m_session->SetConfiguration(u"h", 0, nullptr, 0), E_INVALIDARG);
  for (uint32_t other : {0x40u, 0x100u, 0x800u}) {
    ASSERT_EQ(Configure(WoxSessionFlags_NoYir | other), S_OK);
    EXPECT_EQ(m_session->SignOn(u"alice", u"secret", false, nullptr), E_UNEXPECTED);
  }
  ASSERT_EQ(Configure(0), S_OK);
  CComPtr<IWoxSession> bare;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_WoxSession, IID_IWoxSession,
                                     reinterpret_cast<void**>(&bare)),
            S_OK);
  ASSERT_EQ(bare->SetConfiguration(u"127.0.0.1", m_server.Port(), nullptr, 0), S_OK);
  EXPECT_EQ(bare->SignOn(u"alice", u"secret", false, nullptr), QUIB_HR(0x80040212u));
  EXPECT_EQ(bare->SetTunnelConfiguration(0, 0, 0, 0, 0), E_INVALIDARG);
  ASSERT_EQ(bare->SetTunnelConfiguration(0x7F000001u, 0, 0, 0, 0), S_OK);
  uint32_t address = 0, netmask = 0, flags = 0;
  int32_t loginPort = 0, gatewayPort = 0;
  ASSERT_EQ(bare->GetTunnelConfiguration(&address, &netmask, &flags, &loginPort, &gatewayPort),
            S_OK);
  EXPECT_EQ(netmask, 0xFFFFFF00u);
  EXPECT_EQ(gatewayPort, 7425);
  char16_t* host = nullptr;
  int32_t port = 0;
  IProxyDescriptor* proxy = nullptr;
  EXPECT_EQ(bare->GetConfiguration(&host, &port, &proxy, &flags), E_UNEXPECTED);
  bare.Release();

  Online();
  EXPECT_EQ(m_session->SignOn(u"alice", u"secret", false, nullptr), E_UNEXPECTED);
  EXPECT_EQ(Configure(0), E_UNEXPECTED);
}

TEST_F(WoxSessionTest, HeartbeatAndReconnectTicketRetry) {
  Online();
  PostPacket(WoxToken('f', 'P'), {1, 2, 3});
  ASSERT_TRUE(WaitFor([&] { return Sent(WoxToken('f', 'P')).size() == 1; }));
  EXPECT_EQ(Sent(WoxToken('f', 'P'))[0].payload, (Bytes{1, 2, 3}));
  // Unanswered ticket requests: three attempts, 15 s apart, then the retry gives up.
  m_timers->Advance(1);
  ASSERT_TRUE(WaitFor([&] { return Sent(WoxToken('t', 'm')).size() == 1; }));
  m_timers->Advance(14999);
  Settle();
  EXPECT_EQ(Sent(WoxToken('t', 'm')).size(), 1u);
  m_timers->Advance(1);
  ASSERT_TRUE(WaitFor([&] { return Sent(WoxToken('t', 'm')).size() == 2; }));
  m_timers->Advance(15000);
  ASSERT_TRUE(WaitFor([&] { return Sent(WoxToken('t', 'm')).size() == 3; }));
  m_timers->Advance(60000);
  Settle();
  EXPECT_EQ(Sent(WoxToken('t', 'm')).size(), 3u);
  // A ticket for another name goes to the listeners; one for "YIR" is taken.
  PostPacket(WoxToken('t', 'm'), {4, 3, 'A', 'B', 'C', 1, 0x55});
  PostPacket(WoxToken('t', 'm'), {4, 3, 'Y', 'I', 'R', 2, 0x55, 0x66});
  PostPacket(WoxToken('t', 'm'), {4, 3, 'Y', 'I', 'R', 9, 0x55});  // cut: refused
  Settle();
  std::vector<Bytes> heard;
  for (const auto& packet : m_listener.packets)
    if (packet.first == WoxToken('t', 'm')) heard.push_back(packet.second);
  EXPECT_EQ(heard, (std::vector<Bytes>{{4, 3, 'A', 'B', 'C', 1, 0x55}}));
  EXPECT_EQ(m_listener.State(), WoxState_Online);
}

TEST_F(WoxSessionTest, TicketAnswerStopsTheRetry) {
  m_sessionHost->SetReconnectTicket({0xAB, 0xCD});
  Online();
  m_timers->Advance(1);
  ASSERT_TRUE(WaitFor([&] { return Sent(WoxToken('t', 'm')).size() == 1; }));
  Settle();
  m_timers->Advance(45000);
  Settle();
  EXPECT_EQ(Sent(WoxToken('t', 'm')).size(), 1u);
  for (const auto& packet : m_listener.packets) EXPECT_EQ(packet.first, kMarker);  // ticket taken
}

Bytes WoxSessionTlv(uint16_t tag, const std::string& text) {
  Bytes out;
  PelanTest::PutTlv(out, tag, WoxSessionText(text));
  return out;
}

TEST_F(WoxSessionTest, ExternalServices) {
  using SignonTest::SEvent;
  using SignonTest::TRecordingRequestor;
  auto* early = new TRecordingRequestor();
  // Not connected: the send fails and leaves nothing pending.
  EXPECT_EQ(m_session->RequestExternalService(ESID_Imap, nullptr, early, nullptr), E_UNEXPECTED);
  early->Release();
  Online();
  auto* webmail = new TRecordingRequestor();
  EXPECT_EQ(m_session->RequestExternalService(ESID_Webmail, nullptr, webmail, nullptr),
            E_INVALIDARG);
  webmail->Release();
  Bytes ok7;
  PelanTest::PutTlvU16(ok7, 7, 0);
  Bytes status1;
  PelanTest::PutTlvU16(status1, 7, 1);
  struct SCase {
    const char* name;
    Bytes reply;
    bool granted;
    std::string host;
    int32_t port;
  } cases[] = {
      {"scheme, host and port", [&] {
         Bytes r = ok7;
         for (const Bytes& t : {WoxSessionTlv(5, "imap://mail.example.org:143"), WoxSessionTlv(6, "ck")})
           r.insert(r.end(), t.begin(), t.end());
         return r;
       }(), true, "mail.example.org", 143},
      {"host only", [&] {
         Bytes r = ok7;
         for (const Bytes& t : {WoxSessionTlv(5, "mail"), WoxSessionTlv(6, "ck")}) r.insert(r.end(), t.begin(), t.end());
         return r;
       }(), true, "mail", 0},
      {"status not 0", [&] {
         Bytes r = status1;
         for (const Bytes& t : {WoxSessionTlv(5, "mail"), WoxSessionTlv(6, "ck")}) r.insert(r.end(), t.begin(), t.end());
         return r;
       }(), false, "", 0},
      {"no cookie", [&] {
         Bytes r = ok7;
         Bytes t = WoxSessionTlv(5, "mail");
         r.insert(r.end(), t.begin(), t.end());
         return r;
       }(), false, "", 0},
      {"TLV cut short", {0x00, 0x07, 0x00, 0x09, 0x00}, false, "", 0},
  };
  size_t sent = 0;
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto* requestor = new TRecordingRequestor();
    TContext context;
    ASSERT_EQ(m_session->RequestExternalService(ESID_Imap, nullptr, requestor, &context), S_OK);
    auto* second = new TRecordingRequestor();
    EXPECT_EQ(m_session->RequestExternalService(ESID_Smtp, nullptr, second, nullptr), E_UNEXPECTED);
    second->Release();
    ASSERT_TRUE(WaitFor([&] { return Sent(WoxToken('y', 'O')).size() == sent + 1; }));
    EXPECT_EQ(Sent(WoxToken('y', 'O'))[sent].payload,
              (Bytes{0, 1, 0, 2, 0, 3, 0, 2, 0, 4, 0, 0, 0, 0, 0, 3, 0, 2, 0, 32, 0, 4, 0, 1, 0}));
    ++sent;
    PostPacket(WoxToken('y', 'O'), c.reply);
    ASSERT_TRUE(WaitFor([&] { return requestor->Done(); }));
    const SEvent* outcome = requestor->Outcome();
    EXPECT_EQ(outcome->context, &context);
    if (c.granted) {
      ASSERT_EQ(outcome->kind, SEvent::kReply);
      EXPECT_EQ(outcome->host, c.host);
      EXPECT_EQ(outcome->port, c.port);
      EXPECT_EQ(outcome->cookie, "ck");
    } else {
      ASSERT_EQ(outcome->kind, SEvent::kError);
      EXPECT_EQ(outcome->category, 0);  // no error object
    }
    requestor->Release();
    EXPECT_EQ(context.refs, 1u);
  }
  // A reply with nothing pending goes to the listeners.
  PostPacket(WoxToken('y', 'O'), ok7);
  Settle();
  bool heard = false;
  for (const auto& p : m_listener.packets) heard |= p.first == WoxToken('y', 'O');
  EXPECT_TRUE(heard);
}

TEST_F(WoxSessionTest, KemoRouting) {
  TStreamOwner owner20;
  TStreamOwner owner62;
  IKemoStream* stream20 = Stream(0x20, &owner20);
  IKemoStream* stream62 = Stream(0x62, &owner62);
  ASSERT_TRUE(stream20 && stream62);
  CComPtr<IKemoStream> second;
  EXPECT_EQ(m_session->GetKemoStream(0x20, &second), QUIB_HR(0x80040202u));
  Online();

  TContext context;
  KemoHeaderInfo info{0x20, 0x0007, 0, false, nullptr};
  KemoHeaderInfo wrong{0x21, 0x0007, 0, false, nullptr};
  EXPECT_EQ(stream20->SendKemo(wrong, nullptr, &context), E_INVALIDARG);
  CComPtr<IBuffer> data;
  ASSERT_EQ(CreateBuffer(2, reinterpret_cast<const uint8_t*>("hi"), &data), S_OK);
  ASSERT_EQ(stream20->SendKemo(info, data, &context), S_OK);
  ASSERT_TRUE(WaitFor([&] { return KemosOf(0x20, 7).size() == 1; }));
  const SWoxKemo sent = KemosOf(0x20, 7)[0];
  EXPECT_EQ(sent.data, WoxSessionText("hi"));
  EXPECT_EQ(sent.requestId & 0xFFFF, 7u);
  EXPECT_NE(sent.requestId >> 16, 0u);
  EXPECT_EQ(sent.requestId & 0x80000000u, 0u);
  const uint32_t id = sent.requestId;

  // Answers: two with "more to follow", the last without; a fourth is dropped, as is an
  // unknown id; group 0x62 ignores the id; a host-initiated id gets an internal context;
  // a group without a stream goes to the listeners.
  PostKemo(0x20, 8, id, {1}, 0x0001);
  PostKemo(0x20, 8, id, {2}, 0x0001);
  PostKemo(0x20, 8, id, {3});
  PostKemo(0x20, 8, id, {4});
  PostKemo(0x20, 8, 0x12340007u, {5});
  PostKemo(0x62, 10, 0x43210009u, {6});
  PostKemo(0x20, 9, 0x80000123u, {7});
  PostKemo(0x30, 1, 0x00000001u, {8});
  Settle();
  ASSERT_EQ(owner20.kemos.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(owner20.kemos[i].data, Bytes{static_cast<uint8_t>(i + 1)});
    EXPECT_EQ(owner20.kemos[i].context.Get(), &context);
    EXPECT_EQ(owner20.kemos[i].low, 7);
  }
  EXPECT_EQ(owner20.kemos[3].data, Bytes{7});
  EXPECT_EQ(owner20.kemos[3].low, 0);
  CComPtr<IWoxInternalContext> internal;
  ASSERT_TRUE(owner20.kemos[3].context);
  ASSERT_EQ(owner20.kemos[3].context->QueryInterface(IID_IWoxInternalContext,
                                                      reinterpret_cast<void**>(&internal)),
            S_OK);
  uint32_t hostId = 0;
  ASSERT_EQ(internal->GetRequestId(&hostId), S_OK);
  EXPECT_EQ(hostId, 0x80000123u);
  ASSERT_EQ(owner62.kemos.size(), 1u);
  EXPECT_EQ(owner62.kemos[0].data, Bytes{6});
  EXPECT_FALSE(owner62.kemos[0].context);
  EXPECT_EQ(owner62.kemos[0].low, 9);
  ASSERT_EQ(m_listener.kemos.size(), 1u);
  EXPECT_EQ(m_listener.kemos[0].info.group, 0x30);
  EXPECT_EQ(m_listener.kemos[0].low, 1);
  EXPECT_EQ(m_listener.kemos[0].data, Bytes{8});

  // A reply to the host's command carries the host's id.
  KemoHeaderInfo reply{0x20, 0x000A, 0, false, nullptr};
  ASSERT_EQ(stream20->SendKemo(reply, nullptr, owner20.kemos[3].context), S_OK);
  ASSERT_TRUE(WaitFor([&] { return KemosOf(0x20, 0x0A).size() == 1; }));
  EXPECT_EQ(KemosOf(0x20, 0x0A)[0].requestId, 0x80000123u);
  // Without a context the id is the type.
  ASSERT_EQ(m_session->SendKemo(0x20, 0x0B, 1, nullptr, nullptr), S_OK);
  ASSERT_TRUE(WaitFor([&] { return KemosOf(0x20, 0x0B).size() == 1; }));
  EXPECT_EQ(KemosOf(0x20, 0x0B)[0].requestId, 0x0Bu);
  EXPECT_TRUE(KemosOf(0x20, 0x0B)[0].extension.empty());
  // Version 3 travels as TLV 1 in the header's block.
  ASSERT_EQ(m_session->SendKemo(0x30, 0x0C, 3, nullptr, nullptr), S_OK);
  ASSERT_TRUE(WaitFor([&] { return KemosOf(0x30, 0x0C).size() == 1; }));
  EXPECT_EQ(KemosOf(0x30, 0x0C)[0].extension, (Bytes{0, 1, 0, 2, 0, 3}));
  EXPECT_EQ(KemosOf(0x30, 0x0C)[0].flags, 0x8000);

  // An unanswered request times out to its stream and to the listeners without one.
  ASSERT_EQ(stream20->SendKemo(info, nullptr, &context), S_OK);
  ASSERT_EQ(m_session->SendKemo(0x31, 0x0D, 1, nullptr, &context), S_OK);
  m_timers->Advance(45000);
  ASSERT_EQ(owner20.timeouts.size(), 1u);
  EXPECT_EQ(owner20.timeouts[0].group, 0x20);
  EXPECT_EQ(owner20.timeouts[0].type, 7);
  EXPECT_EQ(owner20.timeouts[0].context, &context);
  ASSERT_EQ(m_listener.timeouts.size(), 1u);
  EXPECT_EQ(m_listener.timeouts[0].group, 0x31);
  EXPECT_EQ(m_listener.timeouts[0].type, 0x0D);

  // "DV" outside sign-off is handled like "SX".
  PostKemo(0x23, 3, 0, {9}, 0, WoxToken('D', 'V'));
  Settle();
  ASSERT_EQ(m_listener.kemos.size(), 2u);
  EXPECT_EQ(m_listener.kemos[1].info.group, 0x23);

  // A released stream leaves the map: the group can be taken again.
  stream20->SetOwner(nullptr);
  m_streams.erase(m_streams.begin());
  CComPtr<IKemoStream> again;
  EXPECT_EQ(m_session->GetKemoStream(0x20, &again), S_OK);
  m_streams.clear();
  again.Release();
  m_session->SignOff(WoxSignOffFlags_NoWait);
  owner20.kemos.clear();
  m_listener.kemos.clear();
  EXPECT_EQ(context.refs, 1u);  // no context kept
}

TEST_F(WoxSessionTest, FailedSendLeavesNoPendingRequest) {
  TContext context;
  // No connection: the send fails and nothing is left to time out.
  EXPECT_EQ(m_session->SendKemo(0x20, 5, 1, nullptr, &context), E_UNEXPECTED);
  EXPECT_EQ(context.refs, 1u);
  m_timers->Advance(45000);
  EXPECT_TRUE(m_listener.timeouts.empty());
}

TEST_F(WoxSessionTest, EndingAbortsPendingRequests) {
  Online();
  TContext context;
  ASSERT_EQ(m_session->SendKemo(0x20, 5, 1, nullptr, &context), S_OK);
  ASSERT_TRUE(m_server.Post(0, [](TPelanConnection& c) { c.Close(); }));
  ASSERT_TRUE(WaitFor([&] { return m_listener.Ended(); }));
  ASSERT_EQ(m_listener.timeouts.size(), 1u);
  EXPECT_EQ(m_listener.timeouts[0].type, 5);
  EXPECT_EQ(context.refs, 1u);
  EXPECT_NE(m_listener.states.back().category, -1);  // an unexpected end carries an error
}

}  // namespace

namespace {

using PelanTest::TWoxGateway;

constexpr uint32_t kTunnelAddress = 0x7F000005;  // 127.0.0.5; the gateway is 127.0.0.1

class WoxDiscoveryTest : public WoxSessionTest {
 protected:
  void SetUp() override {
    WoxSessionTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(m_gateway.Start());
    ASSERT_EQ(m_session->SetTunnelConfiguration(kTunnelAddress, 0, 0, 0, m_gateway.Port()), S_OK);
  }
  bool Serve(const std::function<bool()>& done) {
    return WaitFor([&] {
      m_gateway.Poll();
      return done();
    });
  }
  TWoxGateway m_gateway;
};

TEST_F(WoxDiscoveryTest, GatewayReplyLeadsToTheLoginHost) {
  // A reply from another port names a dead port; only the gateway's own counts.
  m_gateway.SetStrayReply(PelanTest::WoxGatewayReply(0x7F000001, 1));
  m_gateway.SetReply(PelanTest::WoxGatewayReply(0x7F000001, m_server.Port()));
  m_server.AddScript(TWoxLoginHost::HostScript());
  ASSERT_EQ(m_session->SignOn(u"alice", u"secret", false, nullptr), S_OK);
  EXPECT_EQ(m_listener.State(), WoxState_TunnelDiscovery);
  m_timers->Advance(1);  // the retry's first attempt
  ASSERT_TRUE(Serve([&] { return m_listener.State() == WoxState_Online || m_listener.Ended(); }));
  ASSERT_EQ(m_listener.State(), WoxState_Online);
  EXPECT_EQ(m_listener.states[0].state, WoxState_TunnelDiscovery);
  ASSERT_EQ(m_gateway.Requests().size(), 1u);
  EXPECT_EQ(m_gateway.Requests()[0],
            (Bytes{0x04, 0x0B, 0x00, 0x0E, 0, 0, 0, 0, 0, 0, 0x00, 0x05, 0x00, 0x04, 0x7F, 0,
                   0, 5, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x12, 0x00, 0x00}));
  EXPECT_EQ(m_gateway.LastSender(), kTunnelAddress);
}

TEST_F(WoxDiscoveryTest, FailedDiscoveryEndsWithSessionCodeOne) {
  struct SCase {
    const char* name;
    Bytes reply;
  } cases[] = {
      {"no reply: the retry gives up", {}},
      {"reply of another type", PelanTest::WoxGatewayReply(0x7F000001, 5190, 0x0010)},
      {"reply cut short", {0x04, 0x0B, 0x00, 0x0F, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    m_listener.states.clear();
    m_gateway.SetReply(c.reply);
    ASSERT_EQ(m_session->SignOn(u"alice", u"secret", false, nullptr), S_OK);
    m_timers->Advance(1);
    if (c.reply.empty()) {
      // Three requests, 15 s apart; the discovery ends 15 s after the last.
      for (size_t sent = 1; sent <= 3; ++sent) {
        ASSERT_TRUE(Serve([&] { return m_gateway.Requests().size() >= sent; }));
        EXPECT_EQ(m_listener.State(), WoxState_TunnelDiscovery);
        m_timers->Advance(15000);
      }
    }
    ASSERT_TRUE(Serve([&] { return m_listener.Ended(); }));
    EXPECT_EQ(m_listener.states.back().category, ErrorCategory_Session);
    EXPECT_EQ(m_listener.states.back().code, 1);
  }
}

}  // namespace

namespace {

using ZoltTest::TAccessRequestor;
using ZoltTest::TScriptedTicketHook;

constexpr uint32_t kTicketLogin = WoxSessionFlags_TicketLogin;

// Tunnelled services without a secure channel: the hook is asked, nothing is presented.
class WoxTunnelTest : public WoxSessionTest {
 protected:
  void SetUp() override {
    WoxSessionTest::SetUp();
    if (HasFatalFailure()) return;
    m_server.SetDefaultScript(TWoxLoginHost::HostScript());
    ASSERT_EQ(Configure(kTicketLogin), S_OK);
    ASSERT_EQ(m_session->SetServiceTicketHook(&m_hook), S_OK);
  }
  void TearDown() override {
    m_hook.calls.clear();  // they hold the requests
    WoxSessionTest::TearDown();
  }
  TScriptedTicketHook m_hook;
  TAccessRequestor m_requestor;
  TContext m_context;
};

TEST_F(WoxTunnelTest, RequestsRefusedBeforeAnythingStarts) {
  struct SCase {
    const char* name;
    uint32_t flags;
    bool hook;
    const char16_t* service;
    bool requestor;
    HRESULT result;
  } cases[] = {
      {"no ticket-login flag", 0, true, u"mail", true, E_UNEXPECTED},
      {"with flag 0x400", kTicketLogin | WoxSessionFlags_NoYir, true, u"mail", true, E_UNEXPECTED},
      {"empty name", kTicketLogin, true, u"", true, E_INVALIDARG},
      {"no name", kTicketLogin, true, nullptr, true, E_INVALIDARG},
      {"no requestor", kTicketLogin, true, u"mail", false, E_POINTER},
      {"no hook", kTicketLogin, false, u"mail", true, E_UNEXPECTED},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Configure(c.flags), S_OK);
    ASSERT_EQ(m_session->SetServiceTicketHook(c.hook ? &m_hook : nullptr), S_OK);
    EXPECT_EQ(m_session->RequestTunneledService(c.service, c.requestor ? &m_requestor : nullptr,
                                                &m_context),
              c.result);
  }
  // The ticket login needs the hook as well.
  ASSERT_EQ(Configure(kTicketLogin), S_OK);
  EXPECT_EQ(m_session->SignOn(u"alice", u"secret", false, nullptr), E_UNEXPECTED);
  EXPECT_TRUE(m_listener.states.empty());
  EXPECT_TRUE(m_hook.calls.empty());
  EXPECT_EQ(m_context.refs, 1u);
  EXPECT_EQ(m_server.ConnectionCount(), 0u);
}

TEST_F(WoxTunnelTest, TicketLoginAsksTheHookWhileConnecting) {
  ASSERT_EQ(m_session->SignOn(u"alice", u"pw", false, nullptr), S_OK);
  EXPECT_EQ(m_listener.State(), WoxState_Connecting);
  ASSERT_EQ(m_hook.calls.size(), 1u);
  EXPECT_EQ(m_hook.calls[0].service, u"login/wox");
  EXPECT_EQ(m_hook.calls[0].password, u"pw");
  char16_t* name = nullptr;
  ASSERT_EQ(m_hook.calls[0].ticket->GetScreenName(&name), S_OK);
  EXPECT_EQ(std::u16string(name ? name : u""), u"alice");
  QuibFreeString(name);
  IUnknown* origin = &m_context;
  EXPECT_EQ(m_hook.calls[0].context->GetOriginatingContext(&origin), E_UNEXPECTED);
  EXPECT_EQ(origin, nullptr);
  EXPECT_EQ(m_hook.calls[0].context->GetOriginatingContext(nullptr), E_POINTER);

  // A second request waits until the first is granted by the host.
  ASSERT_EQ(m_session->RequestTunneledService(u"mail", &m_requestor, &m_context), S_OK);
  EXPECT_EQ(m_hook.calls.size(), 1u);
  EXPECT_GT(m_context.refs, 1u);
  // The granted ticket waits for the secure channel; later answers are ignored.
  m_hook.Grant(0);
  m_hook.Grant(0);
  m_hook.Deny(0);
  EXPECT_NE(m_listener.State(), WoxState_Offline);
  EXPECT_EQ(m_hook.calls.size(), 1u);

  // The end denies what waits with 14/9; the session's own request is not reported.
  ASSERT_EQ(m_session->SignOff(WoxSignOffFlags_NoWait), S_OK);
  ASSERT_TRUE(WaitFor([&] { return m_listener.Ended(); }));
  EXPECT_EQ(m_listener.states.back().category, -1);
  ASSERT_EQ(m_requestor.outcomes.size(), 1u);
  EXPECT_FALSE(m_requestor.outcomes[0].granted);
  EXPECT_EQ(m_requestor.outcomes[0].category, ErrorCategory_ServiceTicket);
  EXPECT_EQ(m_requestor.outcomes[0].code, ServiceTicketError_RequestTimeout);
  EXPECT_EQ(m_requestor.outcomes[0].context, &m_context);
  EXPECT_TRUE(KemosOf(0x23, 2).empty());
  m_hook.calls.clear();
  EXPECT_EQ(m_context.refs, 1u);
}

TEST_F(WoxTunnelTest, HookRefusalEndsTheSignOn) {
  struct SCase {
    const char* name;
    TScriptedTicketHook::EAnswer answer;
    bool second;  // another request waits behind the ticket login
  } cases[] = {
      {"denied from inside the call", TScriptedTicketHook::kDenyAtOnce, false},
      {"the call fails", TScriptedTicketHook::kFail, false},
      {"denied later", TScriptedTicketHook::kLater, true},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    m_listener.states.clear();
    m_requestor.outcomes.clear();
    m_hook.calls.clear();
    m_hook.answer = c.answer;
    ASSERT_EQ(m_session->SignOn(u"alice", u"pw", false, nullptr), S_OK);
    if (c.second) {
      ASSERT_EQ(m_session->RequestTunneledService(u"mail", &m_requestor, &m_context), S_OK);
      m_hook.Deny(0);
    }
    ASSERT_TRUE(WaitFor([&] { return m_listener.Ended(); }));
    EXPECT_EQ(m_listener.states.back().category, ErrorCategory_ServiceTicket);
    EXPECT_EQ(m_listener.states.back().code, ServiceTicketError_TicketRequestFailed);
    EXPECT_EQ(m_hook.calls.size(), 1u);
    ASSERT_EQ(m_requestor.outcomes.size(), c.second ? 1u : 0u);
    if (c.second) {
      EXPECT_EQ(m_requestor.outcomes[0].category, ErrorCategory_ServiceTicket);
      EXPECT_EQ(m_requestor.outcomes[0].code, ServiceTicketError_TicketRequestFailed);
    }
  }
}

#ifdef ZOLT_TEST_HOOK_DIR
// The stand-in hook library answers E_NOTIMPL to everything: a request is denied.
TEST_F(WoxTunnelTest, StandInHookDeniesTheRequest) {
  const std::string folder = ZOLT_TEST_HOOK_DIR;
  const std::u16string root(folder.begin(), folder.end());
  ASSERT_GT(QuibSetDelayLoadRoot(root.c_str()), 0);
  CComPtr<IServiceTicketHook> hook;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_ServiceTicketHook, IID_IServiceTicketHook,
                                     reinterpret_cast<void**>(&hook)),
            S_OK);
  ASSERT_EQ(m_session->SetServiceTicketHook(hook), S_OK);
  EXPECT_EQ(m_session->RequestTunneledService(u"mail", &m_requestor, &m_context), S_OK);
  ASSERT_TRUE(WaitFor([&] { return m_listener.Ended(); }));
  EXPECT_EQ(m_listener.states.back().category, ErrorCategory_ServiceTicket);
  EXPECT_EQ(m_listener.states.back().code, ServiceTicketError_TicketRequestFailed);
  ASSERT_EQ(m_requestor.outcomes.size(), 1u);
  EXPECT_FALSE(m_requestor.outcomes[0].granted);
  EXPECT_EQ(m_requestor.outcomes[0].code, ServiceTicketError_TicketRequestFailed);
  EXPECT_EQ(m_requestor.outcomes[0].context, &m_context);
  ASSERT_EQ(m_session->SetServiceTicketHook(nullptr), S_OK);
  hook.Release();
  DwemFreeUnusedLibraries();
  QuibSetDelayLoadRoot(nullptr);
}
#endif

}  // namespace

namespace {

// Flag 0x800: the connection's TLS (a relay with the certificate "localhost" of a test
// root fronts the host) takes the place of the secure channel.
class WoxSessionTlsTest : public TWoxSessionFixture<SecTest::TNssFixture> {
 protected:
  void SetUp() override {
    TWoxSessionFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    m_pki.SetStrength(2048, "sha256");
    ASSERT_TRUE(m_pki.Start("Wox Root")) << m_pki.Tool().Log();
    ASSERT_FALSE(m_pki.IssueV3("/CN=localhost", "0A",
                               "keyUsage=digitalSignature,keyEncipherment\n"
                               "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost")
                     .empty())
        << m_pki.Tool().Log();
    ASSERT_TRUE(m_store.AddCertificate("Wox Root", m_pki.Tool().Path("ca.pem"), "CT,C,C"))
        << m_store.Log();
    ASSERT_EQ(StartEngine(), S_OK);
    ASSERT_TRUE(m_relay.Start(m_pki.LastPem(), m_pki.KeyPath(), m_server.Port()));
    m_waitMs = 20000;
    ASSERT_EQ(m_session->SetConfiguration(u"localhost", m_relay.Port(), nullptr, WoxSessionFlags_Ssl),
              S_OK);
  }
  void TearDown() override {
    TWoxSessionFixture::TearDown();  // the session goes before the engine stops
    m_relay.Stop();
  }

  SecTest::TTestPki m_pki;
  PelanTest::TTlsRelay m_relay;
};

TEST_F(WoxSessionTlsTest, PasswordGoesOverTheConnectionsTls) {
  SignOn(u"Pass.Word-123");
  ASSERT_EQ(m_listener.State(), WoxState_Online);
  EXPECT_EQ(m_relay.Handshakes(), 1);
  // No challenge and no handshake of the channel: the login carries the password itself.
  EXPECT_EQ(m_listener.Sequence(),
            (std::vector<WoxState>{WoxState_Connecting, WoxState_Identifying,
                                   WoxState_SendingClientInfo, WoxState_ClientInfoSent,
                                   WoxState_LoggingIn, WoxState_Online}));
  EXPECT_TRUE(KemosOf(0x0403, 4).empty());
  const std::vector<SWoxLogin> logins = m_sessionHost->Logins();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].screenName, "alice");
  EXPECT_EQ(logins[0].secret, WoxSessionText("Pass.Word-123"));
  EXPECT_TRUE(Sent(WoxToken('W', 'h')).empty());
  // Commands over the TLS connection are marked secure.
  PostKemo(0x30, 1, 0, {1});
  ASSERT_TRUE(WaitFor([&] { return !m_listener.kemos.empty(); }));
  EXPECT_TRUE(m_listener.kemos[0].info.secure);
}

// Tickets are presented inside the secure channel, which never comes up under the
// connection's TLS: a tunnelled-service request is denied at once with 14/9, and the
// hook is not asked for a ticket that could not be presented.
class WoxSessionTlsTunnelTest : public WoxSessionTlsTest {
 protected:
  void TearDown() override {
    m_hook.calls.clear();  // they hold the requests
    WoxSessionTlsTest::TearDown();
  }
  ZoltTest::TScriptedTicketHook m_hook;
  ZoltTest::TAccessRequestor m_requestor;
  TContext m_context;
};

TEST_F(WoxSessionTlsTunnelTest, ATunnelledServiceIsDeniedAtOnce) {
  ASSERT_EQ(m_session->SetConfiguration(u"localhost", m_relay.Port(), nullptr,
                                        WoxSessionFlags_Ssl | WoxSessionFlags_TicketLogin),
            S_OK);
  ASSERT_EQ(m_session->SetServiceTicketHook(&m_hook), S_OK);
  SignOn();
  ASSERT_EQ(m_listener.State(), WoxState_Online);
  const size_t asked = m_hook.calls.size();  // the session's own ticket login
  ASSERT_EQ(m_session->RequestTunneledService(u"mail", &m_requestor, &m_context), S_OK);
  ASSERT_EQ(m_requestor.outcomes.size(), 1u);
  EXPECT_FALSE(m_requestor.outcomes[0].granted);
  EXPECT_EQ(m_requestor.outcomes[0].category, ErrorCategory_ServiceTicket);
  EXPECT_EQ(m_requestor.outcomes[0].code, ServiceTicketError_RequestTimeout);
  EXPECT_EQ(m_requestor.outcomes[0].context, &m_context);
  EXPECT_EQ(m_hook.calls.size(), asked);
  EXPECT_EQ(m_context.refs, 1u) << "the request is let go";
  EXPECT_EQ(m_listener.State(), WoxState_Online);
}

}  // namespace
