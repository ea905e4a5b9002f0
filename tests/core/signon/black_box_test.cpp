// The login-host secure channel against the libcrypto server half: the handshake with
// each offered suite, packets both ways in fragments, the handshake's failures (alert
// and error code), the certificate checks, and wrapped packets that must fail (bad MAC,
// replayed record, cut or oversized input) without spoiling the next good one; the
// login-host session's password login and ticket login inside the channel.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "core/signon/black_box_der.h"
#include "core/signon/black_box_settings.h"
#include "interfaces/class_ids.h"
#include "interfaces/signon_black_box.h"
#include "interfaces/session_listenable.h"
#include "interfaces/signon_wox.h"
#include "interfaces/signon_wox_session.h"
#include "tests/core/signon/ticket_hook_double.h"
#include "tests/support/black_box_server.h"
#include "tests/support/component_doubles.h"
#include "tests/support/counting_allocator.h"
#include "tests/support/manual_timer.h"
#include "tests/support/message_fixture.h"
#include "tests/support/nss_fixture.h"
#include "tests/support/pelan_wox_host.h"
#include "tests/support/test_pki.h"

namespace {

using KVET::CComPtr;
using SecTest::SBoxPacket;
using SecTest::SBoxServerScript;
using SecTest::TBlackBoxServer;
using SecTest::TBoxBytes;

constexpr uint16_t kHandshakeIn = 0x576B;   // "Wk"
constexpr uint16_t kFragment = 0x5763;      // "Wc"
// Same value as kFragment: the first fragment of a client packet travels under the token the
// server uses for its fragments, and further client fragments use kNext.
constexpr uint16_t kFirst = 0x5763;
constexpr uint16_t kNext = 0x576E;
// The token of the packet carried inside the channel. It is not one of the box's own outer tokens,
// so as an outer token it is turned away with S_FALSE in StatesAndTokens.
constexpr uint16_t kInner = 0x4142;

TBoxBytes Text(const std::string& s) { return TBoxBytes(s.begin(), s.end()); }

CComPtr<IBuffer> Buffer(const TBoxBytes& bytes) {
  CComPtr<IBuffer> buffer;
  // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
  EXPECT_EQ(CreateBuffer(static_cast<int32_t>(bytes.size()), bytes.data(), &buffer), S_OK);
  buffer->SetPosition(0);
  return buffer;
}

TBoxBytes Remaining(IBuffer* buffer) {
  // Reads from the current position to the end, not the whole buffer; an empty remainder gives an
  // empty vector without a read.
  int32_t n = 0;
  buffer->GetRemainingBytes(&n);
  TBoxBytes out(static_cast<size_t>(n));
  if (n > 0) buffer->GetBlock(n, out.data());
  return out;
}

// Carries the box's packets to the server and records what the box reports.
class TBoxOwner : public ZoltTest::TStackUnknown<IBlackBoxOwner, &IID_IBlackBoxOwner> {
 public:
  HRESULT OnHandshakeComplete(IBlackBox*) override {
    ++completed;
    return S_OK;
  }
  HRESULT OnHandshakeError(IBlackBox*, IError* error) override {
    ErrorCategory category = ErrorCategory_None;
    int32_t code = 0;
    error->GetCategory(&category);
    error->GetCode(&code);
    // Recorded before onEvent runs, because that callback may release the box and the test still
    // needs the entry afterwards.
    errors.push_back({category, code});
    if (onEvent) onEvent();
    return S_OK;
  }
  HRESULT OnSecurePacketReceived(IBlackBox*, unsigned short token, IBuffer* data) override {
    received.push_back({token, Remaining(data)});
    if (onEvent) onEvent();
    return S_OK;
  }
  // The packet is recorded even when failSends makes the send fail, so sent lists attempts rather
  // than deliveries. Otherwise the server handles it within this call, and its answers wait inside
  // the server until Pump or TakeOutput fetches them; nothing re-enters the box from here.
  HRESULT SendPacket(IBlackBox*, unsigned short token, IBuffer* payload) override {
    sent.push_back({token, Remaining(payload)});
    if (failSends) return E_FAIL;
    if (server) server->Receive(token, sent.back().payload);
    return S_OK;
  }

  // Not owned. While it is null, packets are recorded and go no further.
  TBlackBoxServer* server = nullptr;
  std::function<void()> onEvent;  // run after an error or a packet is recorded
  bool failSends = false;
  // A count rather than a flag, so a second handshake on the same owner shows as 2.
  int completed = 0;
  std::vector<std::pair<int, int>> errors;
  std::vector<SBoxPacket> received;
  std::vector<SBoxPacket> sent;
};

// The certificates of every test: a root and what it issues, and a second root.
struct SPki {
  SecTest::TTestPki pki;
  // underOtherRoot is issued last, so SetUp and Pki treat an empty one as a sign that the set was
  // not finished.
  TBoxBytes root, server, wrongName, expired, notYetValid, otherRoot, underOtherRoot;
};

class BlackBoxTest : public SecTest::TNssFixture {
 protected:
  // Runs for each suite built on this fixture and again through Pki, so it returns at once when
  // the certificates exist. Without the tools s_pki stays null; if a root cannot be made the set
  // stays incomplete.
  static void SetUpTestSuite() {
    if (s_pki || !SecTest::TOpensslTool::Available() || !TBlackBoxServer::Available()) return;
    s_pki = new SPki();
    SecTest::TTestPki& pki = s_pki->pki;
    if (!pki.Start("Box Root") || !pki.MakeRoot("other", "Other Root")) return;
    s_pki->root = pki.Root();
    s_pki->server = pki.Issue("/CN=handshake");
    // Each of the bad certificates differs from the good one in a single respect, so a refusal
    // points to one check: here the subject name, in the next two the validity dates, and in the
    // last the issuing root.
    s_pki->wrongName = pki.Issue("/CN=elsewhere");
    s_pki->expired = pki.Issue("/CN=handshake", "20200101000000Z", "20210101000000Z");
    s_pki->notYetValid = pki.Issue("/CN=handshake", "20450101000000Z", "20460101000000Z");
    s_pki->otherRoot = pki.Root("other");
    s_pki->underOtherRoot = pki.Issue("/CN=handshake", "", "", "other");
  }
  static void TearDownTestSuite() {
    // Deleting null does nothing, so this also serves when no certificates were made. Clearing the
    // pointer lets a later suite make a fresh set.
    delete s_pki;
    s_pki = nullptr;
  }

  void SetUp() override {
    TNssFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(s_pki && !s_pki->underOtherRoot.empty()) << "the test certificates could not be made";
    ASSERT_EQ(StartEngine(), S_OK);
    ASSERT_EQ(ZOLT::BlackBoxSetRootCertificate(s_pki->root.data(), static_cast<int32_t>(s_pki->root.size())), S_OK);
    // The script describes a server that passes every check. Tests change m_script before Start,
    // since the server is built from it there.
    m_script.chain = {s_pki->server, s_pki->root};
    m_script.keyPath = s_pki->pki.KeyPath();
    m_script.enterpriseNumber = ZOLT::kBlackBoxEnterpriseNumber;
  }
  void TearDown() override {
    // The box goes first, while the server its owner points to and the engine still exist. The
    // root certificate and the strict setting outlive a test, so both are put back here or the
    // next test would inherit them.
    m_box.Release();
    m_server.reset();
    ZOLT::BlackBoxSetRootCertificate(nullptr, 0);
    ZOLT::BlackBoxSetStrictChecks(true);
    TNssFixture::TearDown();
  }

  void MakeBox() {
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_BlackBox, IID_IBlackBox, reinterpret_cast<void**>(&m_box)), S_OK);
    // The box keeps calling this owner, which is why m_owner is declared before m_box and
    // destroyed after it.
    m_box->SetOwner(&m_owner);
  }
  // A box and a server with the script; the client hello is sent.
  void Start() {
    m_server = std::make_unique<TBlackBoxServer>(m_script);
    // The owner must know the server before StartHandshake, because the client hello is sent
    // through the owner during that call.
    m_owner.server = m_server.get();
    MakeBox();
    ASSERT_EQ(m_box->StartHandshake(), S_OK);
  }
  // Hands the server's packets to the box until it has none; the last result.
  HRESULT Pump() {
    HRESULT result = S_OK;
    // Each packet given to the box may make it send, and the server then has new output, so rounds
    // repeat until one comes back empty. Only the last packet's result is returned, S_OK if there
    // was none; tests that expect a failure therefore look at m_owner.errors.
    for (std::vector<SBoxPacket> out = m_server->TakeOutput(); !out.empty(); out = m_server->TakeOutput())
      for (const SBoxPacket& p : out) result = m_box->ProcessPacket(p.token, Buffer(p.payload));
    return result;
  }
  // Runs a whole handshake in the calling thread. It expects exactly one completion, so a test
  // that calls it again must reset m_owner first. Its assertions end this function alone, hence
  // the ASSERT_NO_FATAL_FAILURE around each call.
  void Established() {
    Start();
    ASSERT_EQ(Pump(), S_OK);
    ASSERT_EQ(m_owner.completed, 1) << m_server->Error() << " errors " << m_owner.errors.size() << " alerts "
                                    << m_server->Alerts().size() << " sent " << m_owner.sent.size();
    ASSERT_TRUE(m_server->Established()) << m_server->Error();
  }
  // Hands each fragment to the box; the last result.
  HRESULT Deliver(const std::vector<TBoxBytes>& fragments) {
    HRESULT result = S_OK;
    // A packet is judged once its last fragment is in, so the last result is the one that tells
    // whether the packet was accepted.
    for (const TBoxBytes& f : fragments) result = m_box->ProcessPacket(kFragment, Buffer(f));
    return result;
  }
  // Every caller here leaves the fragment counter at 0, even for later packets; what has to
  // advance from one packet to the next is the record's sequence number.
  HRESULT ServerSends(const TBoxBytes& data, uint32_t sequence, uint16_t counter = 0) {
    return Deliver(TBlackBoxServer::Fragments(m_server->Wrap(kInner, data, sequence), counter));
  }
  HRESULT ClientSends(const TBoxBytes& data) {
    return m_box->SendSecurePacket(kFirst, kNext, kInner, Buffer(data));
  }

  static SPki* s_pki;

 public:
  // The suite's certificates, made on first use (null when they cannot be made).
  static SPki* Pki() {
    // Does nothing when the set exists already. BlackBoxAllocationTest is not derived from this
    // fixture, so it borrows the certificates here and gives them up through DropPki.
    SetUpTestSuite();
    return s_pki && !s_pki->underOtherRoot.empty() ? s_pki : nullptr;
  }
  static void DropPki() { TearDownTestSuite(); }

 protected:
  SBoxServerScript m_script;
  std::unique_ptr<TBlackBoxServer> m_server;
  TBoxOwner m_owner;
  CComPtr<IBlackBox> m_box;
};

SPki* BlackBoxTest::s_pki = nullptr;

TEST_F(BlackBoxTest, EachOfferedSuiteCarriesPacketsBothWays) {
  // The server picks one suite per round from the list the client offers.
  for (uint16_t suite : {7, 2, 8, 4}) {
    SCOPED_TRACE(suite);
    // Without a fresh owner the completion count would reach 2 in the second round and Established
    // would fail.
    m_owner = TBoxOwner();
    m_script.suite = suite;
    ASSERT_NO_FATAL_FAILURE(Established());
    // The 40- and 56-bit suites are not offered.
    EXPECT_EQ(m_server->OfferedSuites(), (std::vector<uint16_t>{7, 2, 8, 4}));
    ASSERT_EQ(ClientSends(Text("first")), S_OK);
    // An empty packet is a record like any other: it uses up sequence number 2 and arrives with no
    // data.
    ASSERT_EQ(ClientSends({}), S_OK);
    ASSERT_EQ(m_server->Records().size(), 2u) << m_server->Error();
    EXPECT_EQ(m_server->Records()[0].sequence, 1u);
    EXPECT_EQ(m_server->Records()[0].token, kInner);
    EXPECT_EQ(m_server->Records()[0].data, Text("first"));
    EXPECT_EQ(m_server->Records()[1].sequence, 2u);
    EXPECT_TRUE(m_server->Records()[1].data.empty());

    ASSERT_EQ(ServerSends(Text("answer"), 1), S_OK);
    // The owner must get the 3000 bytes as one packet, however many fragments carried them.
    ASSERT_EQ(ServerSends(TBoxBytes(3000, 0x5A), 2), S_OK);
    ASSERT_EQ(m_owner.received.size(), 2u);
    EXPECT_EQ(m_owner.received[0].token, kInner);
    EXPECT_EQ(m_owner.received[0].payload, Text("answer"));
    EXPECT_EQ(m_owner.received[1].payload, TBoxBytes(3000, 0x5A));
    EXPECT_EQ(m_server->Error(), "");
    // Released before the next round replaces the owner's state and the server.
    m_box.Release();
  }
}

TEST_F(BlackBoxTest, LargePacketLeavesInFragmentsAndTheCounterAdvances) {
  ASSERT_NO_FATAL_FAILURE(Established());
  // Skips the handshake's own packets, which are in the same list.
  const size_t before = m_owner.sent.size();
  ASSERT_EQ(ClientSends(TBoxBytes(2300, 0x11)), S_OK);
  ASSERT_EQ(ClientSends(Text("next")), S_OK);
  // 2300 bytes fill two fragments of 1019 (2038 in all); the remaining 262 and the wrapping fit in
  // a third. With the single fragment of "next" that makes 4.
  ASSERT_EQ(m_owner.sent.size(), before + 4);
  const std::vector<SBoxPacket> fragments(m_owner.sent.begin() + static_cast<long>(before), m_owner.sent.end());
  // The two header bytes are read high byte first. The top bit marks a packet's last fragment and
  // the low bits number the packet: 0, 0, 0x8000 for the first packet, then 0x8001 for the second,
  // which is both first and last.
  const auto header = [](const SBoxPacket& p) { return static_cast<uint16_t>(p.payload[0] << 8 | p.payload[1]); };
  EXPECT_EQ(fragments[0].token, kFirst);
  EXPECT_EQ(fragments[1].token, kNext);
  EXPECT_EQ(fragments[2].token, kNext);
  EXPECT_EQ(fragments[0].payload.size(), 2u + 1019);
  EXPECT_EQ(fragments[1].payload.size(), 2u + 1019);
  EXPECT_LT(fragments[2].payload.size(), 2u + 1019);
  EXPECT_EQ(header(fragments[0]), 0);
  EXPECT_EQ(header(fragments[1]), 0);
  EXPECT_EQ(header(fragments[2]), 0x8000);
  EXPECT_EQ(fragments[3].token, kFirst);
  EXPECT_EQ(header(fragments[3]), 0x8001);
  ASSERT_EQ(m_server->Records().size(), 2u) << m_server->Error();
  EXPECT_EQ(m_server->Records()[0].data, TBoxBytes(2300, 0x11));
  EXPECT_EQ(m_server->Records()[1].sequence, 2u);
}

// Handshake failures: the alert the box sends and the error its owner hears.
TEST_F(BlackBoxTest, HandshakeFailures) {
  const TBoxBytes random(28, 0x33);
  // Builds a server hello of 2 + 28 + 2 = 32 bytes: version bytes 1 and 0, the random part, then
  // the suite low byte first, so suite 5 becomes 05 00.
  const auto hello = [&](uint16_t suite) {
    TBoxBytes body{1, 0};
    body.insert(body.end(), random.begin(), random.end());
    body.insert(body.end(), {static_cast<uint8_t>(suite), static_cast<uint8_t>(suite >> 8)});
    return TBlackBoxServer::HandshakeMessage(3, body);
  };
  struct SCase {
    const char* name;
    // A case sets this or packet, or neither; null leaves the good script in place.
    std::function<void(SBoxServerScript&)> script;  // changes to the server's script
    TBoxBytes packet;                               // else: this packet instead of the server's answer
    uint8_t alert;                                  // description sent (0: none)
    int code;                                       // Security error code
  };
  // Announces 40 bytes of body but brings two.
  const TBoxBytes cutMessage = {3, 40, 0, 1, 0};
  // The table follows a pattern: a message that comes too early draws alert 1 and error 1, while
  // malformed or unacceptable input draws alert 2 and error 4. A fatal alert from the server is
  // not answered, and its description picks the error: 1 gives 1, 2 gives 4.
  const SCase cases[] = {
      {"unknown suite 5", nullptr, hello(5), 2, 4},
      {"unoffered 40-bit suite", [](SBoxServerScript& s) { s.suite = 1; }, {}, 2, 4},
      {"unoffered 56-bit suite", [](SBoxServerScript& s) { s.suite = 3; }, {}, 2, 4},
      {"certificate before the hello", nullptr, TBlackBoxServer::HandshakeMessage(4, {2, 0}), 1, 1},
      {"hello done before the hello", nullptr, TBlackBoxServer::HandshakeMessage(6, {}), 1, 1},
      {"finished before the hello", nullptr, TBlackBoxServer::HandshakeMessage(8, TBoxBytes(20)), 1, 1},
      {"unused message type", nullptr, TBlackBoxServer::HandshakeMessage(5, {}), 2, 4},
      {"message longer than its packet", nullptr, cutMessage, 2, 4},
      {"header cut short", nullptr, {3, 1}, 2, 4},
      {"hello with another version", nullptr, TBlackBoxServer::HandshakeMessage(3, TBoxBytes(32, 2)), 2, 4},
      {"short alert", nullptr, TBlackBoxServer::HandshakeMessage(1, {2}), 2, 4},
      {"server's fatal alert", nullptr, TBlackBoxServer::HandshakeMessage(1, {2, 1}), 0, 1},
      {"server's fatal handshake failure", nullptr, TBlackBoxServer::HandshakeMessage(1, {2, 2}), 0, 4},
      {"wrong subject name", [](SBoxServerScript& s) { s.chain = {s_pki->wrongName}; }, {}, 2, 4},
      {"unknown root", [](SBoxServerScript& s) { s.chain = {s_pki->underOtherRoot}; }, {}, 2, 4},
      {"expired", [](SBoxServerScript& s) { s.chain = {s_pki->expired}; }, {}, 2, 4},
      {"not yet valid", [](SBoxServerScript& s) { s.chain = {s_pki->notYetValid}; }, {}, 2, 4},
      {"not a certificate", [](SBoxServerScript& s) { s.chain = {Text("garbage")}; }, {}, 2, 4},
      {"no certificate", [](SBoxServerScript& s) { s.chain = {}; }, {}, 2, 4},
      {"bad server finished", [](SBoxServerScript& s) { s.badFinished = true; }, {}, 2, 4},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    m_owner = TBoxOwner();
    // Keeps the good script so that a case's change is undone at the end of the loop and does not
    // reach the next case.
    SBoxServerScript script = m_script;
    if (c.script) c.script(m_script);
    ASSERT_NO_FATAL_FAILURE(Start());
    if (c.packet.empty()) {
      Pump();
    } else {
      // The server has already answered the client hello; that answer is thrown away so that the
      // crafted packet is the first thing the box sees.
      m_server->TakeOutput();
      m_box->ProcessPacket(kHandshakeIn, Buffer(c.packet));
    }
    EXPECT_EQ(m_owner.completed, 0);
    // Exactly one error: the owner must not hear of the same failure twice.
    ASSERT_EQ(m_owner.errors.size(), 1u);
    EXPECT_EQ(m_owner.errors[0], std::make_pair(static_cast<int>(ErrorCategory_Security), c.code));
    if (c.alert) {
      ASSERT_EQ(m_server->Alerts().size(), 1u);
      // Level 2, fatal, with the description from the table.
      EXPECT_EQ(m_server->Alerts()[0], std::make_pair(uint8_t{2}, c.alert));
    } else {
      EXPECT_TRUE(m_server->Alerts().empty());
    }
    // Nothing can be sent on a failed channel.
    EXPECT_EQ(ClientSends(Text("x")), E_UNEXPECTED);
    m_script = script;
    m_box.Release();
  }
}

// An alert of level 1 is accepted without an error or a change of state, so the handshake that was
// under way still completes. The same message with level 2 ends the handshake in the table of
// failures.
TEST_F(BlackBoxTest, WarningAlertIsIgnored) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(m_box->ProcessPacket(kHandshakeIn, Buffer(TBlackBoxServer::HandshakeMessage(1, {1, 0}))), S_OK);
  EXPECT_TRUE(m_owner.errors.empty());
  EXPECT_EQ(Pump(), S_OK);
  EXPECT_EQ(m_owner.completed, 1);
}

TEST_F(BlackBoxTest, ValidityAndSequenceChecksCanBeTurnedOff) {
  // Set before the handshake, because the certificate's dates are looked at there.
  ZOLT::BlackBoxSetStrictChecks(false);
  m_script.chain = {s_pki->expired};
  ASSERT_NO_FATAL_FAILURE(Established());
  // The first record is numbered 5 and the second repeats 5; with strict checks on, a repeated
  // number fails as in the replay case below.
  ASSERT_EQ(ServerSends(Text("a"), 5), S_OK);
  ASSERT_EQ(ServerSends(Text("b"), 5), S_OK);
  EXPECT_EQ(m_owner.received.size(), 2u);
}

// With no root installed the client hello still goes out, and the refusal comes when the server's
// certificate arrives, as alert 2. SetUp installs a root for every test, so it has to be taken
// away first.
TEST_F(BlackBoxTest, UnconfiguredChannelFailsAtTheCertificate) {
  ZOLT::BlackBoxSetRootCertificate(nullptr, 0);
  ASSERT_NO_FATAL_FAILURE(Start());
  Pump();
  EXPECT_EQ(m_owner.completed, 0);
  ASSERT_EQ(m_server->Alerts().size(), 1u);
  EXPECT_EQ(m_server->Alerts()[0].second, 2);
}

// Wrapped packets that fail, each followed by a good one that must still arrive.
TEST_F(BlackBoxTest, BadWrappedPacketsFailAndTheNextGoodOneArrives) {
  ASSERT_NO_FATAL_FAILURE(Established());
  // Number of the last good record. A bad packet is built with sequence + 1 and the good one after
  // it takes the same number: after record 1, the corrupted packet is 2 and so is its successor.
  // This shows that a rejected packet does not use up its number.
  uint32_t sequence = 1;
  ASSERT_EQ(ServerSends(Text("first"), sequence), S_OK);
  struct SCase {
    const char* name;
    std::function<std::vector<TBoxBytes>(TBlackBoxServer&, uint32_t)> fragments;
  };
  const auto corrupt = [](size_t fromEnd) {
    return [fromEnd](TBlackBoxServer& server, uint32_t seq) {
      TBoxBytes wrapped = server.Wrap(kInner, Text("corrupt"), seq);
      // Flips one bit of a single byte, counted back from the end: 8 means the eighth byte from
      // the last.
      wrapped[wrapped.size() - fromEnd] ^= 0x01;
      return TBlackBoxServer::Fragments(wrapped, 0);
    };
  };
  const SCase cases[] = {
      {"MAC byte changed", corrupt(8)},             // inside the MAC, before the closing markers
      {"ciphertext changed", corrupt(60)},
      {"replayed record", [](TBlackBoxServer& server, uint32_t seq) {
         // seq is one past the last good record, so seq - 1 is a number already used: in that
         // round the same as the previous good packet's.
         return TBlackBoxServer::Fragments(server.Wrap(kInner, Text("again"), seq - 1), 0);
       }},
      {"record numbered 0", [](TBlackBoxServer& server, uint32_t) {
         // Records count from 1, so 0 is never new.
         return TBlackBoxServer::Fragments(server.Wrap(kInner, Text("zero"), 0), 0);
       }},
      {"not BER", [](TBlackBoxServer&, uint32_t) { return std::vector<TBoxBytes>{{0x80, 0x00, 0x30, 0x05, 1}}; }},
      {"header only", [](TBlackBoxServer&, uint32_t) { return std::vector<TBoxBytes>{{0x80, 0x00}}; }},
      {"fragment without its header", [](TBlackBoxServer& server, uint32_t seq) {
         std::vector<TBoxBytes> f = TBlackBoxServer::Fragments(server.Wrap(kInner, TBoxBytes(1500, 7), seq), 0);
         // The first fragment is sound and waits for more; the second is one byte, too short for
         // the two-byte header. The gathered first part must be dropped as well, or the next good
         // packet would be appended to it.
         return std::vector<TBoxBytes>{f[0], {0x80}};
       }},
      {"bad first fragment", [](TBlackBoxServer& server, uint32_t seq) {
         std::vector<TBoxBytes> f = TBlackBoxServer::Fragments(server.Wrap(kInner, TBoxBytes(1500, 7), seq), 0);
         // The damage is in the first fragment but shows once the record is complete, so the
         // remaining fragments are still delivered and the last one fails.
         f[0][500] ^= 0xFF;  // inside the ciphertext
         return f;
       }},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t received = m_owner.received.size();
    // The failure has to stay with this packet: nothing reaches the owner, and the next packet,
    // with the number the bad one claimed, arrives whole.
    EXPECT_EQ(Deliver(c.fragments(*m_server, sequence + 1)), E_FAIL);
    EXPECT_EQ(m_owner.received.size(), received);
    ASSERT_EQ(ServerSends(Text("good"), ++sequence), S_OK);
    ASSERT_EQ(m_owner.received.size(), received + 1);
    EXPECT_EQ(m_owner.received.back().payload, Text("good"));
  }
}

TEST_F(BlackBoxTest, OversizedOrDeepPacketsFail) {
  ASSERT_NO_FATAL_FAILURE(Established());
  // More than 1 MiB gathered: the fragment that crosses the limit fails.
  const TBoxBytes part(1000, 0);
  HRESULT last = S_OK;
  // The header 0, 0 lacks the last-fragment bit, so the box keeps gathering. 1049 parts of 1000
  // bytes are more than 1,048,576, so 1100 rounds are enough to meet the limit and the loop still
  // ends if there were none.
  for (int i = 0; i < 1100 && last == S_OK; ++i) {
    TBoxBytes fragment{0, 0};
    fragment.insert(fragment.end(), part.begin(), part.end());
    last = m_box->ProcessPacket(kFragment, Buffer(fragment));
  }
  EXPECT_EQ(last, E_FAIL);
  // Indefinite SEQUENCEs nested 40 deep.
  TBoxBytes deep{0x80, 0x00};
  for (int i = 0; i < 40; ++i) deep.insert(deep.end(), {0x30, 0x80});
  // Every level is closed properly, so depth is the one thing wrong; ElementReader below shows the
  // limit lies at 32.
  for (int i = 0; i < 40; ++i) deep.insert(deep.end(), {0x00, 0x00});
  EXPECT_EQ(m_box->ProcessPacket(kFragment, Buffer(deep)), E_FAIL);
  // Neither failure may leave gathered data behind or use a sequence number: record 1 is still the
  // first.
  ASSERT_EQ(ServerSends(Text("still"), 1), S_OK);
  EXPECT_EQ(m_owner.received.size(), 1u);
}

TEST_F(BlackBoxTest, StatesAndTokens) {
  MakeBox();
  // Not the box's token: 1 and nothing changes.
  EXPECT_EQ(m_box->ProcessPacket(0x4142, Buffer({1, 2, 3})), S_FALSE);
  // A fragment before the handshake completed.
  EXPECT_EQ(m_box->ProcessPacket(kFragment, Buffer({0x80, 0x00, 0x30, 0x80, 0, 0})), E_UNEXPECTED);
  EXPECT_EQ(ClientSends(Text("early")), E_UNEXPECTED);
  m_box.Release();

  ASSERT_NO_FATAL_FAILURE(Start());
  // A second start is refused while a handshake is running, and the running one is not disturbed,
  // since Pump completes it below.
  EXPECT_EQ(m_box->StartHandshake(), E_UNEXPECTED);
  // A packet with the server's wrapped data before established: E_UNEXPECTED.
  EXPECT_EQ(m_box->ProcessPacket(kFragment, Buffer({0x80, 0x00})), E_UNEXPECTED);
  ASSERT_EQ(Pump(), S_OK);
  ASSERT_EQ(m_owner.completed, 1);

  // Restart: idle again, with nothing of the old session usable.
  CComPtr<IBlackBoxInternal> internal;
  ASSERT_EQ(m_box->QueryInterface(IID_IBlackBoxInternal, reinterpret_cast<void**>(&internal)), S_OK);
  // Takes the box back to idle with the same owner, so sending is refused again until a new
  // handshake is done.
  ASSERT_EQ(internal->Restart(&m_owner), S_OK);
  EXPECT_EQ(ClientSends(Text("after")), E_UNEXPECTED);
  // The old server half has finished its handshake, so the restarted box needs a new one to talk
  // to.
  m_server = std::make_unique<TBlackBoxServer>(m_script);
  m_owner.server = m_server.get();
  ASSERT_EQ(m_box->StartHandshake(), S_OK);
  ASSERT_EQ(Pump(), S_OK);
  // The owner was not reset, so this is its second completion.
  EXPECT_EQ(m_owner.completed, 2);
  ASSERT_EQ(ClientSends(Text("again")), S_OK);
  ASSERT_EQ(m_server->Records().size(), 1u);
  // Numbering starts over with the new session.
  EXPECT_EQ(m_server->Records()[0].sequence, 1u);
}

TEST_F(BlackBoxTest, FailedSendsAreReported) {
  ASSERT_NO_FATAL_FAILURE(Established());
  // The box wraps the packet and hands it over, but the owner refuses it, and that refusal comes
  // back to the sender as E_FAIL.
  m_owner.failSends = true;
  EXPECT_EQ(ClientSends(Text("lost")), E_FAIL);
  m_owner.failSends = false;
  ASSERT_EQ(ClientSends(Text("kept")), S_OK);
  // The counter did not move for the packet that was not sent.
  const TBoxBytes& header = m_owner.sent.back().payload;
  // 0x8000 is last fragment, counter 0; had the lost packet counted, it would be 0x8001.
  EXPECT_EQ(header[0], 0x80);
  EXPECT_EQ(header[1], 0x00);

  CComPtr<IBlackBox> box;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_BlackBox, IID_IBlackBox, reinterpret_cast<void**>(&box)), S_OK);
  EXPECT_EQ(box->StartHandshake(), E_UNEXPECTED);  // no owner to send through
}

// The channel inside a login-host connection, as the login-host session runs it: the
// box's packets go out as the connection's packets, and the connection's packets are
// offered to the box first. The scripted login host runs the server half.
class TChannelSession : public IWoxConnectionOwner, public IBlackBoxOwner {
 public:
  // The class has two interface bases, each with its own IUnknown, so the casts choose the right
  // subobject, and IID_IUnknown gets the same base each time, as object identity in this component
  // model requires.
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (IsEqualGUID(iid, IID_IBlackBoxOwner)) {
      *out = static_cast<IBlackBoxOwner*>(this);
    } else if (IsEqualGUID(iid, IID_IWoxConnectionOwner) || IsEqualGUID(iid, IID_IUnknown)) {
      *out = static_cast<IWoxConnectionOwner*>(this);
    }
    return *out ? S_OK : E_NOINTERFACE;
  }
  // References are not counted: the object is a member of the fixture and lives as long as that
  // does, so neither call may ever delete it.
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT OnStateChange(IWoxConnection*, WoxState state, IError*) override {
    this->state = state;
    return S_OK;
  }
  HRESULT ProcessPacket(unsigned short token, IBuffer* payload) override {
    // S_FALSE means the token is not one of the box's, and the payload is then still unread, so it
    // can be recorded as a plain packet. Any other result, failures included, means the box took
    // the packet.
    if (box->ProcessPacket(token, payload) == S_FALSE) plain.push_back({token, Remaining(payload)});
    return S_OK;
  }
  HRESULT OnHandshakeComplete(IBlackBox*) override {
    ++completed;
    return S_OK;
  }
  HRESULT OnHandshakeError(IBlackBox*, IError*) override {
    ++failed;
    return S_OK;
  }
  HRESULT OnSecurePacketReceived(IBlackBox*, unsigned short token, IBuffer* data) override {
    secure.push_back({token, Remaining(data)});
    return S_OK;
  }
  HRESULT SendPacket(IBlackBox*, unsigned short token, IBuffer* payload) override {
    return connection->SendPacket(token, payload);
  }

  // Neither pointer is owned; the fixture sets both before it registers this object as an owner.
  IWoxConnection* connection = nullptr;
  IBlackBox* box = nullptr;
  WoxState state = WoxState_Offline;
  int completed = 0;
  int failed = 0;
  std::vector<SBoxPacket> secure;
  std::vector<SBoxPacket> plain;
};

// A scripted login host whose channel packets go to the server half of the box.
class BlackBoxHostTest : public BlackBoxTest {
 protected:
  // The host answers the identify command with a session TLV of `sessionTlv`; with
  // `initOutside` the init packets "00" and "01" stay outside the channel.
  void StartHost(PelanTest::Bytes sessionTlv, bool initOutside) {
    m_timers = std::make_unique<ZoltTest::TManualTimers>();
    ASSERT_EQ(m_timers->Registered(), S_OK);
    ASSERT_TRUE(m_pelan.Start());
    m_host = std::make_unique<PelanTest::TWoxLoginHost>(m_pelan);
    // Built from m_script as it stands, so changes to the script must come before StartHost.
    m_boxServer = std::make_unique<TBlackBoxServer>(m_script);
    m_host->SetCommandHandler([sessionTlv](PelanTest::TPelanConnection& c, const PelanTest::SYirCommand& command) {
      if (command.type != PelanTest::kYirIdentify) return;
      PelanTest::Bytes tlvs;
      PelanTest::PutTlv(tlvs, 5, sessionTlv);
      PelanTest::TWoxLoginHost::SendCommand(c, PelanTest::kYirSession, tlvs);
    });
    m_host->SetPacketHandler([this, initOutside](PelanTest::TPelanConnection& c, const PelanTest::SWoxPacket& packet) {
      if (initOutside && (packet.token == PelanTest::WoxToken('0', '0') ||
                          packet.token == PelanTest::WoxToken('0', '1'))) {
        return;
      }
      // m_boxServer is shared between this handler and the test, which reads it through
      // WithServer, so each access while the host runs takes m_boxLock. Received data and the
      // answers to it stay under one lock, which keeps the answers in order.
      std::lock_guard<std::mutex> hold(m_boxLock);
      m_boxServer->Receive(packet.token, packet.payload);
      for (const SBoxPacket& out : m_boxServer->TakeOutput())
        PelanTest::TWoxLoginHost::SendPacket(c, out.token, out.payload);
    });
  }
  void StopHost() {
    // Stopping the server first ends the handlers, so the objects they use can be destroyed and
    // m_boxServer read without the lock.
    m_pelan.Stop();
    m_host.reset();
    ZoltTest::TManualTimers::DispatchAll();
    m_timers.reset();
    // Null when the test was skipped or StartHost failed before making it.
    if (m_boxServer) {
      EXPECT_EQ(m_boxServer->Error(), "");
    }
    m_boxServer.reset();
  }
  // The channel's handshake runs in every test here: slow under load.
  bool WaitFor(const std::function<bool()>& done) {
    return QuibTest::RunUntil(
        [&] {
          // The manual timers are given a turn on every poll without moving their clock on, so
          // waiting does not by itself make anything time out.
          m_timers->Advance(0);
          return done();
        },
        20000);
  }
  // Runs f under the lock and returns its result by value, so what the test then examines no
  // longer depends on the server. f must not take m_boxLock or call WithServer itself: the mutex
  // is not recursive and would block.
  template <class F>
  auto WithServer(F f) {
    std::lock_guard<std::mutex> hold(m_boxLock);
    return f(*m_boxServer);
  }

  std::unique_ptr<ZoltTest::TManualTimers> m_timers;
  PelanTest::TPelanServer m_pelan;
  std::unique_ptr<PelanTest::TWoxLoginHost> m_host;
  std::mutex m_boxLock;
  std::unique_ptr<TBlackBoxServer> m_boxServer;
};

class BlackBoxOverWoxTest : public BlackBoxHostTest {
 protected:
  void SetUp() override {
    BlackBoxTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // With false, the handler passes every packet to the server half, none being set aside.
    StartHost({0x70, 0x71}, false);
    if (HasFatalFailure()) return;
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_WoxConnection, IID_IWoxConnection,
                                       reinterpret_cast<void**>(&m_connection)),
              S_OK);
    MakeBox();
    m_session.connection = m_connection;
    m_session.box = m_box;
    // Replaces m_owner, which MakeBox had set: here the box must send through the connection
    // rather than straight to a server object.
    m_box->SetOwner(&m_session);
    m_connection->SetOwner(&m_session);
  }
  void TearDown() override {
    if (m_connection) {
      // The owner is cleared before Disconnect so that closing the connection is not reported to
      // m_session. The connection is null when SetUp was skipped.
      m_connection->SetOwner(nullptr);
      m_connection->Disconnect();
    }
    m_connection.Release();
    StopHost();
    BlackBoxTest::TearDown();
  }

  TChannelSession m_session;
  CComPtr<IWoxConnection> m_connection;
};

TEST_F(BlackBoxOverWoxTest, HandshakeAndPacketsThroughTheConnection) {
  m_pelan.AddScript(PelanTest::TWoxLoginHost::HostScript());
  ASSERT_EQ(m_connection->Connect(u"127.0.0.1", m_pelan.Port(), nullptr, 0), S_OK);
  ASSERT_TRUE(WaitFor([&] { return m_session.state == WoxState_Online; }));

  ASSERT_EQ(m_box->StartHandshake(), S_OK);
  // Waits for either outcome, so a failed handshake is reported at once instead of running into
  // the time limit.
  ASSERT_TRUE(WaitFor([&] { return m_session.completed + m_session.failed > 0; }));
  ASSERT_EQ(m_session.completed, 1) << WithServer([](TBlackBoxServer& s) { return s.Error(); });

  const TBoxBytes big(2500, 0x42);
  ASSERT_EQ(m_box->SendSecurePacket(kFirst, kNext, kInner, Buffer(big)), S_OK);
  ASSERT_EQ(m_box->SendSecurePacket(kFirst, kNext, kInner, Buffer(Text("small"))), S_OK);
  // The lock is taken for each poll and let go between polls, so the host's handler can get in and
  // add records.
  ASSERT_TRUE(WaitFor([&] { return WithServer([](TBlackBoxServer& s) { return s.Records().size() == 2; }); }));
  WithServer([&](TBlackBoxServer& s) {
    EXPECT_EQ(s.Records()[0].data, big);
    EXPECT_EQ(s.Records()[1].data, Text("small"));
    EXPECT_EQ(s.Records()[1].sequence, 2u);
    return 0;
  });

  // Runs on the host's side for connection 0. It uses m_boxServer, so it takes the lock like the
  // packet handler does.
  ASSERT_TRUE(m_pelan.Post(0, [this](PelanTest::TPelanConnection& c) {
    std::lock_guard<std::mutex> hold(m_boxLock);
    const TBoxBytes wrapped = m_boxServer->Wrap(kInner, TBoxBytes(2000, 0x24), 1);
    for (const TBoxBytes& f : TBlackBoxServer::Fragments(wrapped, 0))
      PelanTest::TWoxLoginHost::SendPacket(c, kFragment, f);
    PelanTest::TWoxLoginHost::SendPacket(c, 0x4441, {1, 2});  // a plain packet after it
  }));
  // The plain packet was sent last on the same connection, so once it is here the wrapped packet
  // before it has been dealt with, and the secure list can be checked without another wait.
  ASSERT_TRUE(WaitFor([&] { return !m_session.plain.empty(); }));
  ASSERT_EQ(m_session.secure.size(), 1u);
  EXPECT_EQ(m_session.secure[0].token, kInner);
  EXPECT_EQ(m_session.secure[0].payload, TBoxBytes(2000, 0x24));
  EXPECT_EQ(m_session.plain[0].token, 0x4441);
}

// The established channel's packet path with each of its allocations refused in turn:
// every refusal fails that one packet (nothing half-delivered), the next packets pass,
// and nothing is left once the box is gone.
class BlackBoxAllocationTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { BlackBoxTest::DropPki(); }
  void SetUp() override {
    if (!SecTest::TNssStore::Available() || !BlackBoxTestPki())
      GTEST_SKIP() << "openssl, certutil or the legacy provider is missing";
    QuibTest::TAllocationCounter::Reset();
    // The component library is started on the counting allocator, so that its allocations can be
    // counted, refused and checked for leftovers.
    ASSERT_EQ(DwemInitialize(&QuibTest::TAllocationCounter::Host()), S_OK);
    // Set after a successful start, so TearDown does not shut down what never started.
    m_started = true;
    ASSERT_TRUE(m_store.Create()) << m_store.Log();
    m_engine = ZOLT::TNssImpl::GetInstance();
    m_engine->AddRef();
    ASSERT_EQ(m_engine->Init(m_store.Folder().c_str()), S_OK);
    const TBoxBytes& root = BlackBoxTestPki()->root;
    ASSERT_EQ(ZOLT::BlackBoxSetRootCertificate(root.data(), static_cast<int32_t>(root.size())), S_OK);
    SBoxServerScript script;
    script.chain = {BlackBoxTestPki()->server};
    script.keyPath = BlackBoxTestPki()->pki.KeyPath();
    script.enterpriseNumber = ZOLT::kBlackBoxEnterpriseNumber;
    m_server = std::make_unique<TBlackBoxServer>(script);
    m_owner.server = m_server.get();
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_BlackBox, IID_IBlackBox, reinterpret_cast<void**>(&m_box)), S_OK);
    m_box->SetOwner(&m_owner);
    ASSERT_EQ(m_box->StartHandshake(), S_OK);
    // The same exchange of rounds as BlackBoxTest::Pump, written out because this fixture does not
    // derive from that one.
    for (std::vector<SBoxPacket> out = m_server->TakeOutput(); !out.empty(); out = m_server->TakeOutput())
      for (const SBoxPacket& p : out) m_box->ProcessPacket(p.token, Buffer(p.payload));
    ASSERT_EQ(m_owner.completed, 1) << m_server->Error();
  }
  void TearDown() override {
    // Box, root certificate and engine are given up in turn, with queued messages dispatched
    // before each later step so that references they hold are gone. The live count is read last,
    // when the library has shut down and anything remaining is a leak.
    m_box.Release();
    ZOLT::BlackBoxSetRootCertificate(nullptr, 0);
    if (m_engine) {
      QuibDispatchMessages(-1);
      m_engine->Release();
    }
    if (m_started) {
      QuibDispatchMessages(-1);
      EXPECT_EQ(DllCanUnloadNow(), S_OK);
      DwemUninitialize();
      EXPECT_EQ(QuibTest::TAllocationCounter::Live(), 0);
    }
  }
  static SPki* BlackBoxTestPki();

  // One packet each way, the server's prepared before any refusal: the two results.
  std::pair<HRESULT, HRESULT> Exchange(uint32_t sequence, long failAfter) {
    // Both buffers and the server's wrapped packet are ready before a refusal is armed, so the
    // refusal can strike nothing but the box's two calls. failAfter of -1 arms none.
    CComPtr<IBuffer> out = Buffer(Text("ping"));
    const std::vector<TBoxBytes> fragments = TBlackBoxServer::Fragments(m_server->Wrap(kInner, Text("pong"), sequence), 0);
    CComPtr<IBuffer> in = Buffer(fragments.at(0));
    if (failAfter >= 0) QuibTest::TAllocationCounter::FailOnceAfter(failAfter);
    const HRESULT sent = m_box->SendSecurePacket(kFirst, kNext, kInner, out);
    const HRESULT received = m_box->ProcessPacket(kFragment, in);
    // Disarms a refusal that neither call reached; otherwise it would hit whatever allocates next.
    QuibTest::TAllocationCounter::FailAfter(-1);
    return {sent, received};
  }

  bool m_started = false;
  QuibTest::TTempHome m_home;
  SecTest::TNssStore m_store;
  ZOLT::TNssImpl* m_engine = nullptr;
  std::unique_ptr<TBlackBoxServer> m_server;
  TBoxOwner m_owner;
  CComPtr<IBlackBox> m_box;
};

SPki* BlackBoxAllocationTest::BlackBoxTestPki() {
  return BlackBoxTest::Pki();
}

TEST_F(BlackBoxAllocationTest, EachRefusedAllocationFailsOnePacket) {
  const long before = QuibTest::TAllocationCounter::Allocations();
  uint32_t sequence = 1;
  ASSERT_EQ(Exchange(sequence++, -1), std::make_pair(S_OK, S_OK));
  // The count covers the whole exchange, including the making of its buffers, so it is no smaller
  // than what the box's two calls need. The loop goes two beyond it, so its last rounds run with a
  // refusal that is never reached.
  const long needed = QuibTest::TAllocationCounter::Allocations() - before;
  ASSERT_GT(needed, 0);
  for (long n = 0; n < needed + 2; ++n) {
    SCOPED_TRACE(n);
    const size_t records = m_server->Records().size();
    const size_t received = m_owner.received.size();
    // One refusal is armed for both directions, so at most one allocation fails, and n decides
    // where. The server's number moves on even if the box refused the packet: if record 2 is lost,
    // record 3 follows record 1 and must be accepted despite the gap.
    const auto [sent, got] = Exchange(sequence++, n);
    EXPECT_TRUE(sent == S_OK || sent == E_FAIL) << sent;
    EXPECT_TRUE(got == S_OK || got == E_FAIL) << got;
    // A failed send must leave nothing complete at the server, and a successful one exactly one
    // record; the next line asks the same of the receiving side.
    EXPECT_EQ(m_server->Records().size(), records + (sent == S_OK ? 1 : 0));
    EXPECT_EQ(m_owner.received.size(), received + (got == S_OK ? 1 : 0));
    ASSERT_EQ(Exchange(sequence++, -1), std::make_pair(S_OK, S_OK));
  }
  EXPECT_EQ(m_server->Error(), "");
}

// An owner may let the box go from inside its callbacks.
TEST_F(BlackBoxTest, OwnerReleasesTheBoxFromACallback) {
  ASSERT_NO_FATAL_FAILURE(Established());
  // The callback drops the fixture's reference while the box is still inside ProcessPacket, so the
  // box has to stay alive by itself until that call returns.
  m_owner.onEvent = [this] { m_box.Release(); };
  // m_box becomes null during the call, so the call goes through a plain copy of the pointer.
  IBlackBox* box = m_box;
  const std::vector<TBoxBytes> fragments = TBlackBoxServer::Fragments(m_server->Wrap(kInner, Text("last"), 1), 0);
  ASSERT_EQ(fragments.size(), 1u);
  EXPECT_EQ(box->ProcessPacket(kFragment, Buffer(fragments[0])), S_OK);
  EXPECT_FALSE(m_box);
  ASSERT_EQ(m_owner.received.size(), 1u);

  // A new owner has no onEvent, so the box is not released while the second handshake is being
  // started. The callback is set again afterwards, this time to be run by the error from a fatal
  // alert.
  m_owner = TBoxOwner();
  ASSERT_NO_FATAL_FAILURE(Start());
  m_owner.onEvent = [this] { m_box.Release(); };
  box = m_box;
  EXPECT_EQ(box->ProcessPacket(kHandshakeIn, Buffer(TBlackBoxServer::HandshakeMessage(1, {2, 2}))), S_OK);
  EXPECT_FALSE(m_box);
  EXPECT_EQ(m_owner.errors.size(), 1u);
}

// The tag-length writers and the element reader.
TEST(BlackBoxDer, LengthForms) {
  struct SCase {
    int32_t length;
    TBoxBytes header;
  };
  // Up to 127 the length is a single byte. From 128 to 0x7FFF it is 0x82 and two bytes, with no
  // one-byte long form: 200 becomes 82 00 C8. At 0x8000 the top bit would be set, so a third byte
  // with a leading zero is used: 83 00 80 00.
  const SCase cases[] = {
      {0, {0x04, 0x00}},
      {127, {0x04, 0x7F}},
      {128, {0x04, 0x82, 0x00, 0x80}},
      {200, {0x04, 0x82, 0x00, 0xC8}},
      {0x7FFF, {0x04, 0x82, 0x7F, 0xFF}},
      {0x8000, {0x04, 0x83, 0x00, 0x80, 0x00}},
      {ZOLT::kDerIndefinite, {0x04, 0x80}},
  };
  for (const SCase& c : cases) {
    ZOLT::TByteSink sink;
    // With null contents the header alone is written, though it announces c.length bytes.
    ASSERT_TRUE(ZOLT::PutDerBlockTlv(sink, 0x04, c.length, nullptr));
    EXPECT_EQ(TBoxBytes(sink.Data(), sink.Data() + sink.Size()), c.header) << c.length;
  }
  // An integer whose top bit is set gets a leading zero so that it is not read as negative: 128 is
  // 00 80 with length 2.
  const std::pair<uint32_t, TBoxBytes> integers[] = {
      {0, {2, 1, 0}}, {127, {2, 1, 0x7F}}, {128, {2, 2, 0, 0x80}}, {0x8000, {2, 3, 0, 0x80, 0}}};
  for (const auto& [value, bytes] : integers) {
    ZOLT::TByteSink sink;
    ASSERT_TRUE(ZOLT::PutDerIntegerTlv(sink, value));
    EXPECT_EQ(TBoxBytes(sink.Data(), sink.Data() + sink.Size()), bytes) << value;
  }
}

// Load reports how many bytes the element took, so a caller can go on after it. The cases fix that
// count for elements that are read, and the refusal of lengths that run past the data or past the
// enclosing element.
TEST(BlackBoxDer, ElementReader) {
  struct SCase {
    const char* name;
    TBoxBytes bytes;
    HRESULT result;
    int32_t used;
  };
  // In the indefinite case, 2 header bytes, a 3-byte child and the 2-byte marker make 7, and the
  // trailing FF is left alone. "child past its parent" has enough bytes in the buffer for the
  // child's 5, but the parent ends after 2, so the parent's end is the bound that counts.
  const SCase cases[] = {
      {"definite", {0x30, 0x03, 0x02, 0x01, 0x05}, S_OK, 5},
      {"indefinite", {0x30, 0x80, 0x04, 0x01, 0x09, 0x00, 0x00, 0xFF}, S_OK, 7},
      {"long form", {0x04, 0x81, 0x01, 0x07}, S_OK, 4},
      {"end marker", {0x00, 0x00}, S_FALSE, 2},
      {"length past the data", {0x04, 0x05, 0x01}, E_FAIL, 0},
      {"long length past the data", {0x04, 0x84, 0x7F, 0xFF, 0xFF, 0xFF, 0x00}, E_FAIL, 0},
      {"too many length bytes", {0x04, 0x85, 0, 0, 0, 0, 1}, E_FAIL, 0},
      {"indefinite primitive", {0x04, 0x80, 0x00, 0x00}, E_FAIL, 0},
      {"indefinite without marker", {0x30, 0x80, 0x04, 0x00}, E_FAIL, 0},
      {"marker inside definite", {0x30, 0x02, 0x00, 0x00}, E_FAIL, 0},
      {"child past its parent", {0x30, 0x02, 0x04, 0x05, 0, 0, 0, 0, 0}, E_FAIL, 0},
      {"one byte", {0x30}, E_FAIL, 0},
  };
  for (const SCase& c : cases) {
    ZOLT::TDerElement element;
    int32_t used = 0;
    EXPECT_EQ(element.Load(c.bytes.data(), static_cast<int32_t>(c.bytes.size()), 0, &used), c.result) << c.name;
    // After a failure the used count carries no promise, so it is not compared.
    if (c.result != E_FAIL) {
      EXPECT_EQ(used, c.used) << c.name;
    }
  }
  // Nesting: 32 levels are read, 33 are not.
  for (int levels : {32, 33}) {
    TBoxBytes nested;
    // Every level opens with 30 80 and is closed by 00 00 below, so the two inputs differ in depth
    // alone.
    for (int i = 0; i < levels; ++i) nested.insert(nested.end(), {0x30, 0x80});
    for (int i = 0; i < levels; ++i) nested.insert(nested.end(), {0x00, 0x00});
    ZOLT::TDerElement element;
    int32_t used = 0;
    EXPECT_EQ(element.Load(nested.data(), static_cast<int32_t>(nested.size()), 0, &used), levels == 32 ? S_OK : E_FAIL)
        << levels;
  }
  // The indefinite element's length is the bytes between header and marker; its
  // children are typed by the low five bits of their tags.
  const TBoxBytes bytes = {0x30, 0x80, 0x04, 0x01, 0x09, 0xA0, 0x00, 0x00, 0x00};
  ZOLT::TDerElement element;
  int32_t used = 0;
  ASSERT_EQ(element.Load(bytes.data(), static_cast<int32_t>(bytes.size()), 0, &used), S_OK);
  // The children are 04 01 09 and A0 00, 3 + 2 = 5 bytes; the header and the closing marker are
  // not counted.
  EXPECT_EQ(element.Length(), 5);
  EXPECT_EQ(element.Contents(), nullptr);
  const ZOLT::TDerElement* child = nullptr;
  // 0x24 and the tag 0x04 share the low five bits, 4, so the type matches. The next child's tag A0
  // has low bits 0, which is not 0x10, and index 2 is past the last child, which gives a different
  // error.
  EXPECT_EQ(element.GetChild(0, 0x24, &child), S_OK);
  EXPECT_EQ(element.GetChild(1, 0x10, &child), E_FAIL);
  EXPECT_EQ(element.GetChild(2, 0x04, &child), E_INVALIDARG);
}

}  // namespace

namespace {

// The login-host session with flag 0x40: the channel's handshake runs before the login,
// and the login request carries the password itself inside the channel.
class TStateListener
    : public ZoltTest::TStackUnknown<IWoxSessionListener, &IID_IWoxSessionListener> {
 public:
  HRESULT OnStateChange(IWoxSession*, WoxState state, IError* error) override {
    states.push_back(state);
    // Cleared on every state, so category and code describe the latest state and not an earlier
    // error.
    category = -1;
    code = 0;
    if (error) {
      ErrorCategory c = ErrorCategory_None;
      error->GetCategory(&c);
      error->GetCode(&code);
      category = c;
    }
    return S_OK;
  }
  HRESULT OnSecurIdKeyRequired(IWoxSession*, bool) override { return S_OK; }
  HRESULT OnPasswordRequired(IWoxSession*) override { return S_OK; }
  HRESULT OnPacketReceived(IWoxSession*, unsigned short, IBuffer*) override { return S_OK; }
  HRESULT OnKemoReceived(IWoxSession*, const KemoHeaderInfo& info, IBuffer*, uint16_t,
                         IUnknown*) override {
    secure.push_back(info.secure);
    return S_OK;
  }
  HRESULT OnKemoTimeout(IWoxSession*, uint16_t, uint16_t, IUnknown*) override { return S_OK; }
  std::vector<WoxState> states;
  std::vector<bool> secure;
  int category = -1;  // of the last state's error; -1: none
  int32_t code = 0;
};

class BlackBoxSessionTest : public BlackBoxHostTest {
 protected:
  void SetUp() override {
    BlackBoxTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // With true, the packets "00" and "01" are kept from the server half, because the session
    // sends them outside the channel.
    StartHost({0x70}, true);
    if (HasFatalFailure()) return;
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_WoxSession, IID_IWoxSession,
                                       reinterpret_cast<void**>(&m_session)),
              S_OK);
    KVET::CComPtr<IListenable> listenable;
    ASSERT_EQ(m_session->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable)), S_OK);
    ASSERT_EQ(listenable->RegisterListener(GUID_NULL, &m_listener), S_OK);
    KVET::CComPtr<IZukClientInfo> info;
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_ZukClientInfo, IID_IZukClientInfo,
                                       reinterpret_cast<void**>(&info)),
              S_OK);
    ASSERT_EQ(m_session->SetClientInfo(info), S_OK);
    ASSERT_EQ(m_session->SetConfiguration(u"127.0.0.1", m_pelan.Port(), nullptr,
                                          WoxSessionFlags_SecureChannel),
              S_OK);
  }
  void TearDown() override {
    if (m_session) {
      KVET::CComPtr<IListenable> listenable;
      m_session->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable));
      // The listener is taken off before SignOff, so signing off is not recorded, and the session
      // keeps no pointer to a member of the fixture that is about to go.
      if (listenable) listenable->UnregisterListener(GUID_NULL, &m_listener);
      m_session->SignOff(WoxSignOffFlags_NoLogoffPacket);
    }
    m_session.Release();
    StopHost();
    BlackBoxTest::TearDown();
  }

  TStateListener m_listener;
  KVET::CComPtr<IWoxSession> m_session;
};

TEST_F(BlackBoxSessionTest, LoginRunsInsideTheChannel) {
  m_pelan.AddScript(PelanTest::TWoxLoginHost::HostScript());
  ASSERT_EQ(m_session->SignOn(u"alice", u"Pass.Word-123", false, nullptr), S_OK);
  // Once the first record has arrived, the client has finished its handshake and sent the login,
  // so the list of states can be compared as a whole.
  ASSERT_TRUE(WaitFor([&] { return WithServer([](TBlackBoxServer& s) { return !s.Records().empty(); }); }))
      << WithServer([](TBlackBoxServer& s) { return s.Error(); });
  const SecTest::SBoxRecord login = WithServer([](TBlackBoxServer& s) { return s.Records()[0]; });
  EXPECT_EQ(login.token, PelanTest::WoxToken('S', 'X'));
  // KEMO header 0x0403/6, then the name and the whole password in the clear inside.
  TBoxBytes expected = {0x04, 0x03, 0x00, 0x06, 0, 0, 0, 0, 0, 6, 5, 'a', 'l', 'i', 'c', 'e', 13};
  const std::string password = "Pass.Word-123";
  expected.insert(expected.end(), password.begin(), password.end());
  expected.push_back(1);
  EXPECT_EQ(login.data, expected);
  EXPECT_EQ(m_listener.states,
            (std::vector<WoxState>{WoxState_Connecting, WoxState_Identifying,
                                   WoxState_SendingClientInfo, WoxState_ClientInfoSent,
                                   WoxState_SecureHandshake, WoxState_LoggingIn}));
  // The login response through the channel brings the session online; a command through
  // the channel is marked secure.
  ASSERT_TRUE(m_pelan.Post(0, [this](PelanTest::TPelanConnection& c) {
    // Both packets are wrapped under one lock with sequence numbers 1 and 2 and fragment counters
    // 0 and 1, in the order in which they are sent.
    std::lock_guard<std::mutex> hold(m_boxLock);
    const TBoxBytes response = {0x04, 0x03, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0};
    for (const TBoxBytes& f : TBlackBoxServer::Fragments(m_boxServer->Wrap(0x5358, response, 1), 0))
      PelanTest::TWoxLoginHost::SendPacket(c, kFragment, f);
    const TBoxBytes command = {0x00, 0x30, 0x00, 0x01, 0, 0, 0, 0, 0, 1};
    for (const TBoxBytes& f : TBlackBoxServer::Fragments(m_boxServer->Wrap(0x5358, command, 2), 1))
      PelanTest::TWoxLoginHost::SendPacket(c, kFragment, f);
  }));
  // The command was sent after the login response, so its arrival means the response has been
  // handled and the session must be online.
  ASSERT_TRUE(WaitFor([&] { return !m_listener.secure.empty(); }));
  EXPECT_EQ(m_listener.states.back(), WoxState_Online);
  EXPECT_TRUE(m_listener.secure[0]);
}

}  // namespace

namespace {

using ZoltTest::TAccessRequestor;
using ZoltTest::TScriptedTicketHook;

constexpr uint16_t kTicketToken = PelanTest::WoxToken('D', 'V');

// The ticket login (flags 0x40 | 0x100): after the handshake the hook's ticket goes to
// the host inside the channel, and the host's answer decides the sign-on.
class BlackBoxTicketLoginTest : public BlackBoxSessionTest {
 protected:
  void SetUp() override {
    BlackBoxSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Only the channel's packets go to its server half ("SC" and "tm" stay outside).
    m_host->SetPacketHandler([this](PelanTest::TPelanConnection& c, const PelanTest::SWoxPacket& packet) {
      // The high byte is the token's first letter, and the channel's tokens begin with 'W'. This
      // handler takes the place of the one StartHost installed.
      if ((packet.token >> 8) != 'W') return;
      std::lock_guard<std::mutex> hold(m_boxLock);
      m_boxServer->Receive(packet.token, packet.payload);
      for (const SBoxPacket& out : m_boxServer->TakeOutput())
        PelanTest::TWoxLoginHost::SendPacket(c, out.token, out.payload);
    });
    // Replaces the configuration made by the base SetUp, adding the ticket flag before a test
    // signs on.
    ASSERT_EQ(m_session->SetConfiguration(u"127.0.0.1", m_pelan.Port(), nullptr,
                                          WoxSessionFlags_SecureChannel | WoxSessionFlags_TicketLogin),
              S_OK);
    ASSERT_EQ(m_session->SetServiceTicketHook(&m_hook), S_OK);
    m_pelan.AddScript(PelanTest::TWoxLoginHost::HostScript());
  }
  void TearDown() override {
    // The recorded calls are dropped first, so that whatever they hold is let go before the
    // session is taken down.
    m_hook.calls.clear();
    BlackBoxSessionTest::TearDown();
  }
  // The n-th command the host received inside the channel, once it is there.
  SecTest::SBoxRecord Record(size_t n) {
    EXPECT_TRUE(WaitFor([&] { return WithServer([&](TBlackBoxServer& s) { return s.Records().size() > n; }); }))
        << WithServer([](TBlackBoxServer& s) { return s.Error(); });
    return WithServer([&](TBlackBoxServer& s) {
      // The size is looked at again because the wait may have run out; an empty record then comes
      // back, which IsAccessRequest turns down.
      return s.Records().size() > n ? s.Records()[n] : SecTest::SBoxRecord{};
    });
  }
  // The host's access reply (0x23/3) with the status, to the command's request id.
  void AnswerAccess(const SecTest::SBoxRecord& request, uint16_t status) {
    ASSERT_GE(request.data.size(), 10u);
    TBoxBytes reply = {0x00, 0x23, 0x00, 0x03, 0x00, 0x00};
    // Bytes 6 to 9 of the request are its id and must come back unchanged. The status follows high
    // byte first, so 5 gives 00 05, then two zero bytes.
    reply.insert(reply.end(), request.data.begin() + 6, request.data.begin() + 10);
    reply.insert(reply.end(), {static_cast<uint8_t>(status >> 8), static_cast<uint8_t>(status), 0, 0});
    // Taken before Post and captured by value, because the posted function runs later. The first
    // reply gets sequence 1 and fragment counter 0, the second 2 and 1.
    const uint32_t sequence = ++m_sent;
    ASSERT_TRUE(m_pelan.Post(0, [this, reply, sequence](PelanTest::TPelanConnection& c) {
      std::lock_guard<std::mutex> hold(m_boxLock);
      const TBoxBytes wrapped = m_boxServer->Wrap(kTicketToken, reply, sequence);
      for (const TBoxBytes& f : TBlackBoxServer::Fragments(wrapped, static_cast<uint16_t>(sequence - 1)))
        PelanTest::TWoxLoginHost::SendPacket(c, kFragment, f);
    }));
  }
  static bool IsAccessRequest(const SecTest::SBoxRecord& record) {
    const TBoxBytes head = {0x00, 0x23, 0x00, 0x02};
    // More than 10 bytes means that something follows the header, which is where the ticket would
    // be.
    return record.token == kTicketToken && record.data.size() > 10 &&
           std::equal(head.begin(), head.end(), record.data.begin());
  }
  uint16_t FirstFragmentToken(size_t n) {
    return WithServer([&](TBlackBoxServer& s) {
      // 0 stands for a packet that is not there, and it equals none of the tokens the tests
      // expect.
      return s.FragmentHeaders().size() > n ? s.FragmentHeaders()[n].first : uint16_t{0};
    });
  }

  TScriptedTicketHook m_hook;
  TAccessRequestor m_requestor;
  uint32_t m_sent = 0;
};

TEST_F(BlackBoxTicketLoginTest, GrantedTicketPutsTheSessionOnline) {
  ASSERT_EQ(m_session->SignOn(u"alice", u"Pass.Word-123", false, nullptr), S_OK);
  ASSERT_EQ(m_hook.calls.size(), 1u);
  EXPECT_EQ(m_hook.calls[0].service, u"login/wox");
  // The sign-on has only begun, so the session must keep the ticket until the handshake is over;
  // Record then waits for it to come through the channel.
  m_hook.Grant(0);  // before the channel is up: the ticket waits for it
  const SecTest::SBoxRecord login = Record(0);
  EXPECT_TRUE(IsAccessRequest(login));  // the ticket, not a password login
  EXPECT_EQ(FirstFragmentToken(0), PelanTest::WoxToken('W', 'd'));
  AnswerAccess(login, 0);
  // Offline ends the wait too, so a refused sign-on shows up in the comparison of states instead
  // of as a time-out.
  ASSERT_TRUE(WaitFor([&] { return m_listener.states.back() == WoxState_Online || m_listener.states.back() == WoxState_Offline; }));
  EXPECT_EQ(m_listener.states,
            (std::vector<WoxState>{WoxState_Connecting, WoxState_Identifying,
                                   WoxState_SendingClientInfo, WoxState_ClientInfoSent,
                                   WoxState_SecureHandshake, WoxState_LoggingIn, WoxState_Online}));
  ASSERT_TRUE(WaitFor([&] { return !m_host->PacketsWithToken(0, PelanTest::WoxToken('S', 'C')).empty(); }));

  // Online, a hook answering from inside its call has the ticket presented at once.
  m_hook.answer = TScriptedTicketHook::kGrantAtOnce;
  ASSERT_EQ(m_session->RequestTunneledService(u"mail", &m_requestor, nullptr), S_OK);
  const SecTest::SBoxRecord mail = Record(1);
  EXPECT_TRUE(IsAccessRequest(mail));
  // A ticket presented once online leaves under 'Wu', whereas the login's ticket left under 'Wd'.
  EXPECT_EQ(FirstFragmentToken(1), PelanTest::WoxToken('W', 'u'));
  AnswerAccess(mail, 0);
  ASSERT_TRUE(WaitFor([&] { return !m_requestor.outcomes.empty(); }));
  ASSERT_EQ(m_requestor.outcomes.size(), 1u);
  EXPECT_TRUE(m_requestor.outcomes[0].granted);
  EXPECT_EQ(m_requestor.outcomes[0].context, nullptr);

  // A screen-name switch denies what is still waiting with 14/9.
  m_hook.answer = TScriptedTicketHook::kLater;
  ASSERT_EQ(m_session->RequestTunneledService(u"news", &m_requestor, nullptr), S_OK);
  ASSERT_EQ(m_hook.calls.size(), 3u);
  // The waiting request is denied inside this call, so the outcome is checked without waiting.
  ASSERT_EQ(m_session->PrepareSwitchScreenName(), S_OK);
  ASSERT_EQ(m_requestor.outcomes.size(), 2u);
  EXPECT_FALSE(m_requestor.outcomes[1].granted);
  EXPECT_EQ(m_requestor.outcomes[1].category, ErrorCategory_ServiceTicket);
  EXPECT_EQ(m_requestor.outcomes[1].code, ServiceTicketError_RequestTimeout);
  // Call 2 is the "news" request, after the login (0) and "mail" (1). Its requestor has already
  // been told of the denial and must not get a second outcome.
  m_hook.Grant(2);  // too late: nothing more is reported
  EXPECT_EQ(m_requestor.outcomes.size(), 2u);
}

TEST_F(BlackBoxTicketLoginTest, HostRefusingTheTicketEndsTheSignOn) {
  m_hook.answer = TScriptedTicketHook::kGrantAtOnce;
  ASSERT_EQ(m_session->SignOn(u"alice", u"Pass.Word-123", false, nullptr), S_OK);
  const SecTest::SBoxRecord login = Record(0);
  ASSERT_TRUE(IsAccessRequest(login));
  // Any status other than the 0 used for a grant would do; the error is then reported with the
  // offline state.
  AnswerAccess(login, 5);
  ASSERT_TRUE(WaitFor([&] { return m_listener.states.back() == WoxState_Offline; }));
  EXPECT_EQ(m_listener.category, ErrorCategory_ServiceTicket);
  EXPECT_EQ(m_listener.code, ServiceTicketError_HostRejectedTicket);
  // The "SC" packet that follows a granted login must not be sent after a refusal.
  EXPECT_TRUE(m_host->PacketsWithToken(0, PelanTest::WoxToken('S', 'C')).empty());
}

}  // namespace
