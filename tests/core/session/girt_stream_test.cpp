// The GIRT framing stream against the scripted PELAN server (real loopback sockets),
// and over an in-memory byte stream where timing or read sizes must be exact.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_buffer.h"
#include "interfaces/net_proxy.h"
#include "interfaces/session_girt.h"
#include "core/security/trusted_roots.h"
#include "runtime/inet.h"
#include "tests/support/fake_object.h"
#include "tests/support/stub_hops.h"
#include "tests/support/memory_byte_stream.h"
#include "tests/support/pelan_server.h"
#include "tests/support/ssl3_server.h"
#include "tests/support/test_pki.h"
#include "tests/support/timed_fixture.h"

namespace {

using PelanTest::Bytes;
using PelanTest::TScript;

// Upper limit for Run, so a condition that never comes true ends as a failed check and not as a
// hang.
constexpr int32_t kWait = 5000;

// Copies the bytes from the given offset to the end and puts the read position back, so looking at
// a buffer does not disturb its user. A null buffer, or an offset at or past the end, gives an
// empty result.
Bytes Contents(IBuffer* buffer, int32_t from = 0) {
  int32_t total = 0;
  int32_t position = 0;
  if (!buffer || FAILED(buffer->GetTotalBytes(&total))) return {};
  buffer->GetPosition(&position);
  Bytes bytes(static_cast<size_t>(total > from ? total - from : 0));
  buffer->SetPosition(from);
  if (!bytes.empty()) buffer->GetBlock(static_cast<int32_t>(bytes.size()), bytes.data());
  buffer->SetPosition(position);
  return bytes;
}

// The result is rewound to 0, so whoever receives it reads from the first byte. Empty input gives
// a valid buffer with nothing in it.
KVET::CComPtr<IBuffer> MakeBuffer(const Bytes& bytes) {
  KVET::CComPtr<IBuffer> buffer;
  // Attach takes over the reference that CreateCore returned; a plain assignment would add another
  // and leak the object.
  buffer.Attach(ZoltTest::CreateCore<IBuffer>(CLSID_Buffer, IID_IBuffer));
  if (buffer && !bytes.empty()) buffer->PutBlock(static_cast<int32_t>(bytes.size()), bytes.data());
  if (buffer) buffer->SetPosition(0);
  return buffer;
}

// Byte i is seed + 7 * i modulo 256, so Pattern(3, 250) is 250, 1, 8. The sequence repeats only
// after 256 bytes, so lost or shifted bytes show up in a comparison.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

// Records what the stream tells its owner.
class TOwner : public IGirtStreamOwner {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IGirtStreamOwner, this})

 public:
  // The arguments of one OnDisconnect call. The two flags are kept apart from the values, so a
  // null reason differs from an empty one and a null error from a zeroed one.
  struct SEnd {
    bool hasReason = false;
    Bytes reason;
    bool hasError = false;
    ErrorCategory category = ErrorCategory_None;
    int32_t code = 0;
    int32_t subcode = 0;
  };

  // Keeps the position at which the stream handed the sign-on over and the bytes from there on,
  // which shows how much the stream had already read.
  HRESULT OnConnect(IGirtStream* /*stream*/, IBuffer* signOn) override {
    int32_t position = 0;
    signOn->GetPosition(&position);
    signOnPosition = position;
    signOnRest = Contents(signOn, position);
    ++connects;
    return S_OK;
  }
  HRESULT OnDisconnect(IGirtStream* /*stream*/, IBuffer* reason, IError* error) override {
    SEnd end;
    end.hasReason = reason != nullptr;
    end.reason = Contents(reason);
    end.hasError = error != nullptr;
    if (error) {
      error->GetCategory(&end.category);
      error->GetCode(&end.code);
      error->GetSubcode(&end.subcode);
    }
    // Ends are collected in a list, not overwritten, so a test can see that the owner was told
    // more than once.
    ends.push_back(end);
    return S_OK;
  }
  HRESULT ProcessData(IGirtStream* /*stream*/, IBuffer* payload) override {
    // Starts at -1 so that a GetPosition that sets nothing also fails the check that payloads
    // arrive rewound.
    int32_t position = -1;
    payload->GetPosition(&position);
    EXPECT_EQ(position, 0);
    data.push_back(Contents(payload));
    return S_OK;
  }

  int connects = 0;
  int32_t signOnPosition = -1;
  Bytes signOnRest;
  std::vector<Bytes> data;
  std::vector<SEnd> ends;
};

class GirtStreamTest : public ZoltTest::TTimedFixture {
 protected:
  // m_stream is a raw pointer holding the reference from CreateCore, which TearDown releases.
  void SetUp() override {
    TTimedFixture::SetUp();
    m_stream = ZoltTest::CreateCore<IGirtStream>(CLSID_GirtStream, IID_IGirtStream);
    ASSERT_NE(m_stream, nullptr);
    m_stream->SetOwner(&m_owner);
  }
  void TearDown() override {
    // A test may release the stream itself and must then set m_stream to null. Otherwise the owner
    // is taken off before the last reference goes, so no late notice reaches m_owner.
    if (m_stream) {
      m_stream->SetOwner(nullptr);
      m_stream->Release();
    }
    m_server.Stop();
    TTimedFixture::TearDown();
    // The owner and the memory stream are fixture members that are destroyed regardless of their
    // counts, so a reference still held here would soon dangle.
    EXPECT_EQ(m_owner.refs, 0);
    EXPECT_EQ(m_memory.refs, 0);
  }

  // The port is asked for in ConnectToServer, so a test calls this first. The ASSERT leaves only
  // this helper, not the calling test.
  void Serve(TScript script) {
    m_server.AddScript(std::move(script));
    ASSERT_TRUE(m_server.Start());
  }
  HRESULT ConnectToServer(uint32_t flags = GirtConnectFlags_WaitForPeer, IBuffer* signOn = nullptr) {
    return m_stream->Connect(u"127.0.0.1", m_server.Port(), nullptr, nullptr, flags, signOn);
  }
  static bool Run(const std::function<bool()>& done) { return QuibTest::RunUntil(done, kWait); }
  // Also stops waiting when the link ends, so a refused sign-on fails at once and not after the
  // full limit. IsConnected then tells the two outcomes apart.
  bool RunUntilSignedOn() {
    return Run([&] { return m_owner.connects > 0 || !m_owner.ends.empty(); }) &&
           m_stream->IsConnected() == S_OK;
  }

  // The usual opening: the server signs on first, the client answers.
  static TScript SignedOn(uint32_t maxPayload = 8192) {
    TScript script;
    script.SendSignOn(maxPayload).ExpectSignOn();
    return script;
  }

  // Over the memory double: attach, then the peer's sign-on (version 1, TLVs given).
  void AttachSignedOn(const Bytes& tlvs = {}) {
    // One memory object is both the reading and the writing side: Feed supplies the peer's bytes,
    // and m_written collects ours.
    ASSERT_EQ(m_stream->Attach(&m_memory, &m_memory, GirtConnectFlags_WaitForPeer, nullptr), S_OK);
    // The peer's numbering may begin anywhere; it is 7 here and 0xFFFE or 0xFFFF in other tests.
    m_memory.Feed(PelanTest::EncodeFrame(PelanTest::kChannelSignOn, 7, PelanTest::EncodeSignOn(1, tlvs)));
    m_memory.Deliver();
    ASSERT_EQ(m_stream->IsConnected(), S_OK);
    // Drops our own sign-on, so later checks see just the frames a test causes.
    m_memory.m_written.clear();
  }
  // Decodes everything written since m_written was last cleared and leaves the bytes in place, so
  // a test clears them itself between steps. A damaged or half-written frame fails the checks
  // here.
  std::vector<PelanTest::SFrame> Written() {
    PelanTest::TFrameDecoder decoder;
    decoder.Feed(m_memory.m_written.data(), m_memory.m_written.size());
    std::vector<PelanTest::SFrame> frames;
    PelanTest::SFrame frame;
    while (decoder.Next(&frame)) frames.push_back(frame);
    EXPECT_FALSE(decoder.Broken());
    EXPECT_EQ(decoder.Pending(), 0u);
    return frames;
  }

  IGirtStream* m_stream = nullptr;
  TOwner m_owner;
  ZoltTest::TMemoryByteStream m_memory;
  PelanTest::TPelanServer m_server;
};

// ---------------------------------------------------------------------------------------
// Sign-on

struct SSignOnCase {
  const char* name;
  bool cookie;
  bool waitForPeer;
};

// How a case shows in GoogleTest's output (its default prints the bytes, padding too).
void PrintTo(const SSignOnCase& c, std::ostream* os) { *os << c.name; }

class GirtSignOnTest : public GirtStreamTest, public ::testing::WithParamInterface<SSignOnCase> {};

// Runs the opening in both orders, with and without a cookie, and checks what each side received.
TEST_P(GirtSignOnTest, BothSidesSignOnAndThePeerMaximumIsTaken) {
  const SSignOnCase& c = GetParam();
  const Bytes cookie = {0xC0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  Bytes signOnData;
  if (c.cookie) PelanTest::PutTlv(signOnData, PelanTest::kTlvCookie, cookie);
  TScript script;
  // The script order mirrors the connect flag: a waiting client needs the server to speak first,
  // and the other way round both sides would wait forever.
  if (c.waitForPeer)
    script.SendSignOn(4000).ExpectSignOn(c.cookie ? cookie : Bytes());
  else
    script.ExpectSignOn(c.cookie ? cookie : Bytes()).SendSignOn(4000);
  Serve(script);

  KVET::CComPtr<IBuffer> data = MakeBuffer(signOnData);
  // Without the WaitForPeer flag the stream sends its sign-on unprompted, which is what the second
  // script order relies on.
  ASSERT_EQ(ConnectToServer(c.waitForPeer ? uint32_t{GirtConnectFlags_WaitForPeer} : 0u,
                            c.cookie ? data.Get() : nullptr),
            S_OK);
  // A successful Connect means the attempt has begun; the stream does not count as connected until
  // the sign-ons are through.
  EXPECT_EQ(m_stream->IsConnected(), S_FALSE);
  ASSERT_TRUE(RunUntilSignedOn());
  ASSERT_TRUE(Run([&] { return m_server.ScriptDone(0); })) << m_server.FailureText();

  int32_t max = 0;
  EXPECT_EQ(m_stream->GetMaxSendSize(&max), S_OK);
  EXPECT_EQ(max, 4000);
  // The four version bytes are already consumed, so the owner finds the TLVs at the current
  // position.
  EXPECT_EQ(m_owner.signOnPosition, 4);
  Bytes rest;
  PelanTest::PutTlvU32(rest, PelanTest::kTlvMaxPayload, 4000);
  EXPECT_EQ(m_owner.signOnRest, rest);

  // Our sign-on is exactly: version, the sign-on data as given, TLV 0x8003.
  Bytes expected = PelanTest::U32Bytes(1);
  PelanTest::PutBytes(expected, signOnData);
  // 0x100000 is the largest total we accept for large data; the abort case LargeTotalAboveLimit
  // sends one byte more.
  PelanTest::PutTlvU32(expected, PelanTest::kTlvLargeDataLimit, 0x100000);
  const auto received = m_server.Received(0);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].payload, expected);
  EXPECT_TRUE(m_server.Failures().empty()) << m_server.FailureText();
  EXPECT_TRUE(m_owner.ends.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, GirtSignOnTest,
                         ::testing::Values(SSignOnCase{"CookieServerFirst", true, true},
                                           SSignOnCase{"NoCookieServerFirst", false, true},
                                           SSignOnCase{"CookieClientFirst", true, false},
                                           SSignOnCase{"NoCookieClientFirst", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The announced maximum and what GetMaxSendSize then gives. Values from 100 to 65535 are taken as
// they are, 0x20000 is cut to 65535, and 0 or 0x80000000, which is negative as a signed number,
// leaves the default of 8192.
struct SMaxCase {
  uint32_t announced;
  int32_t taken;
};

class GirtMaxPayloadTest : public GirtStreamTest, public ::testing::WithParamInterface<SMaxCase> {};

// What a frame cannot carry is clamped; nonsense keeps the default.
TEST_P(GirtMaxPayloadTest, PeerMaximumIsBoundedByTheFrame) {
  Serve(SignedOn(GetParam().announced));
  ASSERT_EQ(ConnectToServer(), S_OK);
  ASSERT_TRUE(RunUntilSignedOn());
  int32_t max = 0;
  EXPECT_EQ(m_stream->GetMaxSendSize(&max), S_OK);
  EXPECT_EQ(max, GetParam().taken);
}

INSTANTIATE_TEST_SUITE_P(Cases, GirtMaxPayloadTest,
                         ::testing::Values(SMaxCase{100, 100}, SMaxCase{65535, 65535},
                                           SMaxCase{0x20000, 65535}, SMaxCase{0, 8192},
                                           SMaxCase{0x80000000u, 8192}));

// A repeated sign-on changes nothing but is reported again.
TEST_F(GirtStreamTest, SecondPeerSignOnIsOnlyReported) {
  TScript script = SignedOn(4000);
  // The data frame comes last on purpose: once it arrives, the second sign-on has been handled
  // too.
  script.SendSignOn(100).Send(PelanTest::kChannelData, {0x01});
  Serve(script);
  ASSERT_EQ(ConnectToServer(), S_OK);
  ASSERT_TRUE(Run([&] { return !m_owner.data.empty() || !m_owner.ends.empty(); }));
  EXPECT_EQ(m_owner.connects, 2);
  EXPECT_EQ(m_owner.signOnPosition, 4);
  int32_t max = 0;
  m_stream->GetMaxSendSize(&max);
  // The 100 from the second sign-on is not taken, and the count below shows that we do not answer
  // it with another sign-on.
  EXPECT_EQ(max, 4000);
  EXPECT_EQ(m_server.ReceivedCount(0, PelanTest::kChannelSignOn), 1u);
  EXPECT_TRUE(m_owner.ends.empty());
}

// ---------------------------------------------------------------------------------------
// Data

TEST_F(GirtStreamTest, DataFlowsBothWaysAcrossTheSequenceWrap) {
  PelanTest::SKemo kemo;
  kemo.group = 1;
  kemo.type = 0x13;
  kemo.requestId = 0x80000001u;
  // The payload is a complete command, but the stream hands it on as plain bytes without looking
  // inside.
  kemo.body = Pattern(40, 3);
  const Bytes first = PelanTest::EncodeKemo(kemo);
  const Bytes last = Pattern(700, 9);
  const Bytes outgoing = Pattern(300, 1);
  TScript script;
  script.SetNextSequence(0xFFFE)  // sign-on 0xFFFE, then 0xFFFF, 0x0000, 0x0001
      .SendSignOn()
      .ExpectSignOn()
      .Send(PelanTest::kChannelData, first)
      .Send(PelanTest::kChannelData, {})
      .Send(PelanTest::kChannelKeepAlive, PelanTest::U32Bytes(30))
      .Send(PelanTest::kChannelData, last)
      .Send(0x4F, Pattern(5, 0))  // unknown channels are ignored
      .Expect(PelanTest::kChannelData, [&](const PelanTest::SFrame& f) {
        // An Expect callback returns an empty text to accept the frame; other text is the failure
        // message.
        return f.payload == outgoing ? "" : "payload " + PelanTest::Hex(f.payload);
      });
  Serve(script);
  ASSERT_EQ(ConnectToServer(), S_OK);
  // Six frames follow the sign-on, yet three reach the owner. The keep-alive and the unknown
  // channel are swallowed but still use up sequence numbers, and the empty data frame is delivered
  // as an empty payload.
  ASSERT_TRUE(Run([&] { return m_owner.data.size() == 3 || !m_owner.ends.empty(); }));
  EXPECT_EQ(m_owner.data[0], first);
  EXPECT_TRUE(m_owner.data[1].empty());
  EXPECT_EQ(m_owner.data[2], last);

  KVET::CComPtr<IBuffer> payload = MakeBuffer(outgoing);
  EXPECT_EQ(m_stream->SendData(payload), S_OK);
  ASSERT_TRUE(Run([&] { return m_server.ScriptDone(0); })) << m_server.FailureText();
  EXPECT_TRUE(m_server.Failures().empty()) << m_server.FailureText();
  EXPECT_TRUE(m_owner.ends.empty());
}

// Once its script is done the server answers commands through its group handlers.
TEST_F(GirtStreamTest, ServerGroupHandlerAnswersCommands) {
  // The reply is the command with its type raised by one. The request id is copied along, and the
  // checks below use it to match the answer.
  m_server.SetGroupHandler(1, [](PelanTest::TPelanConnection& c, const PelanTest::SKemo& in) {
    PelanTest::SKemo out = in;
    out.type = static_cast<uint16_t>(in.type + 1);
    c.SendKemo(out);
  });
  Serve(SignedOn());
  ASSERT_EQ(ConnectToServer(), S_OK);
  ASSERT_TRUE(RunUntilSignedOn());
  PelanTest::SKemo request;
  request.group = 1;
  request.type = 0x17;
  request.requestId = 42;
  request.body = {0, 1, 0, 3};
  KVET::CComPtr<IBuffer> payload = MakeBuffer(PelanTest::EncodeKemo(request));
  ASSERT_EQ(m_stream->SendData(payload), S_OK);
  ASSERT_TRUE(Run([&] { return !m_owner.data.empty(); }));
  PelanTest::SKemo reply;
  ASSERT_TRUE(PelanTest::DecodeKemo(m_owner.data[0], &reply));
  EXPECT_EQ(reply.type, 0x18);
  EXPECT_EQ(reply.requestId, 42u);
  EXPECT_EQ(reply.body, request.body);
}

TEST_F(GirtStreamTest, PayloadAbovePeerMaximumIsRefusedWithoutUsingASequenceNumber) {
  // One byte more than the default maximum of 8192 that holds until the peer announces its own.
  KVET::CComPtr<IBuffer> big = MakeBuffer(Pattern(8193, 0));
  KVET::CComPtr<IBuffer> one = MakeBuffer({1});
  EXPECT_EQ(m_stream->SendData(one), E_UNEXPECTED);  // not connected

  TScript script;
  // The gate holds back the server's sign-on, so the stream can be tested while connected at
  // socket level but not signed on.
  script.WaitGate(1).SendSignOn(100).ExpectSignOn();
  // The server expects the 100-byte frame and then the 1-byte frame. Had the refused 101-byte
  // payload been sent or numbered, the check would fail.
  for (size_t size : {size_t{100}, size_t{1}}) {
    script.Expect(PelanTest::kChannelData, [size](const PelanTest::SFrame& f) {
      return f.payload.size() == size ? "" : "size " + std::to_string(f.payload.size());
    });
  }
  Serve(script);
  ASSERT_EQ(ConnectToServer(), S_OK);
  EXPECT_EQ(m_stream->SendData(big), GIRT_E_PAYLOAD_TOO_LARGE);  // 8192 before sign-on
  m_server.OpenGate(1);
  ASSERT_TRUE(RunUntilSignedOn());

  KVET::CComPtr<IBuffer> over = MakeBuffer(Pattern(101, 0));
  KVET::CComPtr<IBuffer> exact = MakeBuffer(Pattern(100, 0));
  KVET::CComPtr<IBuffer> small = MakeBuffer(Pattern(1, 0));
  EXPECT_EQ(m_stream->SendData(over), GIRT_E_PAYLOAD_TOO_LARGE);
  EXPECT_EQ(m_stream->SendData(exact), S_OK);
  EXPECT_EQ(m_stream->SendData(small), S_OK);
  // The server checks that the client's numbers run on without a gap.
  ASSERT_TRUE(Run([&] { return m_server.ScriptDone(0); })) << m_server.FailureText();
  EXPECT_TRUE(m_server.Failures().empty()) << m_server.FailureText();
}

TEST_F(GirtStreamTest, LargeDataIsReassembledIntoOnePayload) {
  const Bytes big = Pattern(3000, 5);
  const Bytes ten = Pattern(10, 1);
  TScript script = SignedOn();
  // The second transfer shows that the first left no state behind, and its 10 bytes do not divide
  // evenly by 4. The single data frame shows that normal delivery goes on afterwards.
  script.SendLargeData(big, 1000).SendLargeData(ten, 4).Send(PelanTest::kChannelData, {0x01});
  Serve(script);
  ASSERT_EQ(ConnectToServer(), S_OK);
  ASSERT_TRUE(Run([&] { return m_owner.data.size() == 3 || !m_owner.ends.empty(); }));
  EXPECT_EQ(m_owner.data[0], big);
  EXPECT_EQ(m_owner.data[1], ten);
  EXPECT_EQ(m_owner.data[2], Bytes{0x01});
  EXPECT_TRUE(m_owner.ends.empty());
}

// ---------------------------------------------------------------------------------------
// Ending: every malformed frame kind, the peer's error, sign-off, close and reset

struct SAbortCase {
  const char* name;
  std::function<void(TScript&)> misbehave;
  bool hasError;
  ErrorCategory category;
  int32_t code;
  // False when the bad frame takes the place of the sign-on; the owner must then never hear of a
  // connection.
  bool signedOnFirst = true;
  Bytes reason = {};
  bool serverSeesClose = true;  // false when the server itself dropped the line
};

class GirtAbortTest : public GirtStreamTest, public ::testing::WithParamInterface<SAbortCase> {};

// After any ending the owner has one notice, the late data frame is not delivered, and the stream
// refuses work like one that was never connected.
TEST_P(GirtAbortTest, OwnerHearsTheEndOnceAndNothingMoreIsRead) {
  const SAbortCase& c = GetParam();
  TScript script;
  if (c.signedOnFirst) script = SignedOn();
  c.misbehave(script);
  script.Send(PelanTest::kChannelData, {0x4C, 0x41, 0x54, 0x45});  // must never arrive
  Serve(script);
  ASSERT_EQ(ConnectToServer(), S_OK);
  // Waits for both ends: the owner's notice and the server seeing us close. After a reset the
  // server has dropped the line itself and cannot see the second.
  ASSERT_TRUE(Run([&] {
    return !m_owner.ends.empty() && (m_server.PeerClosed(0) || !c.serverSeesClose);
  }));
  // One more round of dispatching, so that a second notice or late data would show before the
  // counts are checked.
  QuibDispatchMessages(-1);

  ASSERT_EQ(m_owner.ends.size(), 1u);
  const TOwner::SEnd& end = m_owner.ends[0];
  EXPECT_EQ(end.hasError, c.hasError);
  if (c.hasError) {
    EXPECT_EQ(end.category, c.category);
    EXPECT_EQ(end.code, c.code);
  }
  // The cases use an empty reason to mean none, so the owner must get a null buffer there and not
  // an empty one.
  EXPECT_EQ(end.hasReason, !c.reason.empty());
  EXPECT_EQ(end.reason, c.reason);
  EXPECT_TRUE(m_owner.data.empty());
  EXPECT_EQ(m_owner.connects, c.signedOnFirst ? 1 : 0);
  EXPECT_EQ(m_stream->IsConnected(), S_FALSE);
  KVET::CComPtr<IBuffer> payload = MakeBuffer({1});
  EXPECT_EQ(m_stream->SendData(payload), E_UNEXPECTED);
  EXPECT_EQ(m_stream->GetRemoteAddress(nullptr, nullptr), E_UNEXPECTED);
}

// A large-data head is six bytes: a two-byte version and a four-byte total of the bytes to come.
Bytes Head(uint16_t version, uint32_t total) { return PelanTest::EncodeLargeHead(version, total); }

void SendOn(TScript& s, uint8_t channel, const Bytes& payload) { s.Send(channel, payload); }

// Each entry gives the name, the misbehaviour, whether an error is reported, and its category and
// code; the last three fields fall back to their defaults. Faults in the framing end with an error
// of the stream's own category, while a sign-off or an orderly close ends without one.
const SAbortCase kAbortCases[] = {
    {"BadStartByte", [](TScript& s) { s.SendBadStartByte(); }, true, ErrorCategory_GirtStream,
     GirtAbortReason_BadFraming},
    {"SequenceGap", [](TScript& s) { s.SkipSequence(1).Send(PelanTest::kChannelData, {1}); },
     true, ErrorCategory_GirtStream, GirtAbortReason_BadSequence},
    {"ErrorFrame", [](TScript& s) { s.Send(PelanTest::kChannelError, {}); }, true,
     ErrorCategory_GirtStream, GirtAbortReason_Error},
    {"SignOnVersion2",
     [](TScript& s) {
       // Only the version is wrong here, and that alone ends the link before the owner is told of
       // a connection.
       s.SendSignOnPayload(PelanTest::EncodeSignOn(2, {}));
     },
     true, ErrorCategory_GirtStream, GirtAbortReason_Error, false},
    {"LargeTailAfterHead",
     [](TScript& s) {
       // The ten bytes match the announced total, so the refusal is about order: a tail directly
       // after the head is not accepted.
       SendOn(s, PelanTest::kChannelLargeHead, Head(1, 10));
       SendOn(s, PelanTest::kChannelLargeTail, Pattern(10, 0));
     },
     true, ErrorCategory_GirtStream, GirtAbortReason_BigGirtUnexpectedFrame},
    {"LargeBodyBeforeHead", [](TScript& s) { SendOn(s, PelanTest::kChannelLargeBody, Pattern(4, 0)); },
     true, ErrorCategory_GirtStream, GirtAbortReason_BigGirtUnexpectedFrame},
    {"LargeHeadOfSevenBytes",
     [](TScript& s) {
       // Version and total are valid; the extra seventh byte is what makes the head bad.
       Bytes head = Head(1, 10);
       head.push_back(0);
       SendOn(s, PelanTest::kChannelLargeHead, head);
     },
     true, ErrorCategory_GirtStream, GirtAbortReason_BigGirtBadHeadFrame},
    {"LargeHeadVersion2", [](TScript& s) { SendOn(s, PelanTest::kChannelLargeHead, Head(2, 10)); },
     true, ErrorCategory_GirtStream, GirtAbortReason_BigGirtBadVersion},
    {"LargeTotalAboveLimit",
     [](TScript& s) { SendOn(s, PelanTest::kChannelLargeHead, Head(1, 0x100001)); }, true,
     ErrorCategory_GirtStream, GirtAbortReason_BigGirtTooMuchData},
    {"LargeTotalMismatch",
     [](TScript& s) {
       // 4 + 5 makes 9 of the announced 10 bytes, which can be noticed only when the tail closes
       // the transfer.
       SendOn(s, PelanTest::kChannelLargeHead, Head(1, 10));
       SendOn(s, PelanTest::kChannelLargeBody, Pattern(4, 0));
       SendOn(s, PelanTest::kChannelLargeTail, Pattern(5, 0));
     },
     true, ErrorCategory_GirtStream, GirtAbortReason_BigGirtBadTotalBytes},
    {"LargeBodyBeyondTotal",  // ends at once, not when a tail comes
     [](TScript& s) {
       // 11 bytes already exceed the announced 10, so waiting for a tail could not mend it.
       SendOn(s, PelanTest::kChannelLargeHead, Head(1, 10));
       SendOn(s, PelanTest::kChannelLargeBody, Pattern(11, 0));
     },
     true, ErrorCategory_GirtStream, GirtAbortReason_BigGirtBadTotalBytes},
    {"SignOff", [](TScript& s) { s.Send(PelanTest::kChannelSignOff, {0x62, 0x79, 0x65}); }, false,
     ErrorCategory_None, 0, true, {0x62, 0x79, 0x65}},
    {"OrderlyClose", [](TScript& s) { s.Close(); }, false, ErrorCategory_None, 0},
    {"Reset", [](TScript& s) { s.Reset(); }, true, ErrorCategory_Socket, SocketStatus_HostClosed,
     true, {}, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, GirtAbortTest, ::testing::ValuesIn(kAbortCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GirtStreamTest, PeerSignOffIsAnsweredWithAnEmptySignOff) {
  TScript script = SignedOn();
  // The peer's reason is not echoed: our sign-off must have an empty payload.
  script.Send(PelanTest::kChannelSignOff, {0x01}).Expect(PelanTest::kChannelSignOff,
                                                          [](const PelanTest::SFrame& f) {
                                                            return f.payload.empty() ? "" : "not empty";
                                                          });
  Serve(script);
  ASSERT_EQ(ConnectToServer(), S_OK);
  ASSERT_TRUE(Run([&] { return m_server.ScriptDone(0); })) << m_server.FailureText();
}

TEST_F(GirtStreamTest, ResetCarriesThePeerAddress) {
  TScript script = SignedOn();
  script.Reset();
  Serve(script);
  ASSERT_EQ(ConnectToServer(), S_OK);
  ASSERT_TRUE(Run([&] { return !m_owner.ends.empty(); }));
  uint32_t loopback = 0;
  ASSERT_TRUE(QuibInetAtoN(u"127.0.0.1", &loopback, nullptr));
  // For a socket error the subcode carries the peer's IPv4 address. It is a signed field, so it is
  // cast before being compared with the unsigned address.
  EXPECT_EQ(static_cast<uint32_t>(m_owner.ends[0].subcode), loopback);
}

TEST_F(GirtStreamTest, DisconnectBeforeSignOnSendsNoSignOff) {
  TScript script;
  // The gate is never opened, so the server stays silent and the stream remains between connecting
  // and signing on.
  script.WaitGate(1);
  Serve(script);
  ASSERT_EQ(ConnectToServer(), S_OK);
  // Waits until the server has accepted the line; otherwise there would be no connection 0 to
  // examine below.
  ASSERT_TRUE(Run([&] { return m_server.ConnectionCount() == 1; }));
  EXPECT_EQ(m_stream->Disconnect(nullptr), S_OK);
  // No dispatch lies between the call and this check: the owner is told from inside Disconnect.
  ASSERT_EQ(m_owner.ends.size(), 1u);
  EXPECT_FALSE(m_owner.ends[0].hasError);
  EXPECT_FALSE(m_owner.ends[0].hasReason);
  ASSERT_TRUE(Run([&] { return m_server.PeerClosed(0); }));
  // Neither a sign-on, as we were waiting for the peer's, nor a sign-off has been sent.
  EXPECT_TRUE(m_server.Received(0).empty());
  EXPECT_EQ(m_stream->Disconnect(nullptr), S_OK);
  EXPECT_EQ(m_owner.ends.size(), 1u);  // told once
}

TEST_F(GirtStreamTest, DisconnectAfterSignOnSendsTheReasonAndCanConnectAgain) {
  TScript script = SignedOn();
  script.Expect(PelanTest::kChannelSignOff, [](const PelanTest::SFrame& f) {
    return f.payload == Bytes{0x0B, 0x0E} ? "" : "reason " + PelanTest::Hex(f.payload);
  });
  m_server.AddScript(SignedOn());
  Serve(script);
  ASSERT_EQ(ConnectToServer(), S_OK);
  ASSERT_TRUE(RunUntilSignedOn());
  KVET::CComPtr<IBuffer> reason = MakeBuffer({0x0B, 0x0E});
  // The bytes of the reason buffer become the payload of the sign-off frame.
  EXPECT_EQ(m_stream->Disconnect(reason), S_OK);
  ASSERT_EQ(m_owner.ends.size(), 1u);
  ASSERT_TRUE(Run([&] { return m_server.ScriptDone(0); })) << m_server.FailureText();

  // Clears the records of the first link; with the old count or the old end still there,
  // RunUntilSignedOn would stop waiting at once.
  m_owner.connects = 0;
  m_owner.ends.clear();
  ASSERT_EQ(ConnectToServer(), S_OK);
  ASSERT_TRUE(RunUntilSignedOn());
  EXPECT_EQ(m_server.ConnectionCount(), 2u);
}

// Frames written in one dispatch share segments; the stream may end, and go, before
// that dispatch is over: every frame and the sign-off still reach the peer in order.
TEST_F(GirtStreamTest, FramesOfOneDispatchAndTheSignOffAfterThemAllArrive) {
  const std::vector<Bytes> payloads = {Pattern(20, 1), Pattern(900, 2), Pattern(3, 3)};
  TScript script = SignedOn();
  for (const Bytes& payload : payloads) {
    // Captures a copy of the payload, so the check does not depend on the loop variable.
    script.Expect(PelanTest::kChannelData, [payload](const PelanTest::SFrame& f) {
      return f.payload == payload ? "" : "payload " + PelanTest::Hex(f.payload);
    });
  }
  script.Expect(PelanTest::kChannelSignOff, [](const PelanTest::SFrame& f) {
    return f.payload == Bytes{0x0B} ? "" : "reason " + PelanTest::Hex(f.payload);
  });
  Serve(script);
  ASSERT_EQ(ConnectToServer(), S_OK);
  ASSERT_TRUE(RunUntilSignedOn());
  for (const Bytes& payload : payloads) {
    // The buffer goes out of scope in each round, before the frames are dispatched, so the test
    // keeps no reference to it for the stream to lean on.
    KVET::CComPtr<IBuffer> buffer = MakeBuffer(payload);
    EXPECT_EQ(m_stream->SendData(buffer), S_OK);
  }
  KVET::CComPtr<IBuffer> reason = MakeBuffer({0x0B});
  EXPECT_EQ(m_stream->Disconnect(reason), S_OK);
  m_stream->SetOwner(nullptr);
  m_stream->Release();  // before the dispatch that ends the write batch
  // Tells TearDown that there is no stream left to release.
  m_stream = nullptr;
  ASSERT_TRUE(Run([&] { return m_server.ScriptDone(0); })) << m_server.FailureText();
  EXPECT_TRUE(m_server.Failures().empty()) << m_server.FailureText();
}

TEST_F(GirtStreamTest, SecondConnectIsRefusedWhileConnected) {
  Serve(SignedOn());
  ASSERT_EQ(ConnectToServer(), S_OK);
  // The refusal holds from the first Connect on, even before the sign-on, and for Attach as well.
  // The first link must still come up afterwards.
  EXPECT_EQ(ConnectToServer(), E_UNEXPECTED);
  EXPECT_EQ(m_stream->Attach(&m_memory, &m_memory, 0, nullptr), E_UNEXPECTED);
  ASSERT_TRUE(RunUntilSignedOn());
}

TEST_F(GirtStreamTest, SslWithoutAnSslSocketClassFailsCleanly) {
  // The case makes sense only where no SSL socket class can be created, so it is skipped when the
  // probe finds one.
  IUnknown* probe = ZoltTest::CreateCore<IUnknown>(CLSID_SslSocket, IID_IUnknown);
  if (probe) {
    probe->Release();
    GTEST_SKIP() << "an SSL socket class is available";
  }
  Serve(SignedOn());
  // The failure comes back from Connect itself, and the owner gets no OnDisconnect for it.
  EXPECT_EQ(ConnectToServer(GirtConnectFlags_Ssl | GirtConnectFlags_WaitForPeer), E_FAIL);
  EXPECT_TRUE(m_owner.ends.empty());
  ASSERT_EQ(ConnectToServer(), S_OK);  // nothing was left half set up
  ASSERT_TRUE(RunUntilSignedOn());
}

// The built-in SSL 3.0 engine (the "ZoltSec" switch) in front of the PELAN server: the
// scripted SSL 3.0 server relays the plaintext to it.
TEST_F(GirtStreamTest, SignsOnOverTheBuiltInSslEngine) {
  if (!SecTest::TOpensslTool::Available()) GTEST_SKIP() << "the openssl command is missing";
  SecTest::TTestPki pki;
  ASSERT_TRUE(pki.Start()) << pki.Tool().Log();
  const SecTest::TBytes certificate = pki.Issue("/CN=login.test"), root = pki.Root();
  ASSERT_FALSE(certificate.empty());
  // The root must be known and the engine registered before Connect, which creates the SSL socket
  // and begins the handshake.
  ASSERT_EQ(ZOLT::BuiltinTrustAddRoot(root.data(), static_cast<int32_t>(root.size())), S_OK);
  ASSERT_EQ(DwemRegisterServer(u"ZoltSec"), S_OK);
  TScript script = SignedOn();
  script.Expect(PelanTest::kChannelData, [](const PelanTest::SFrame& f) {
    return f.payload == Bytes{1, 2, 3} ? "" : "payload " + PelanTest::Hex(f.payload);
  });
  Serve(script);
  SecTest::TSsl3Server ssl(pki.KeyPath());
  SecTest::SSsl3Script relay;
  relay.chain = {certificate};
  // The stream connects to the SSL server, which passes the plaintext on to the PELAN server's
  // port.
  relay.relayPort = m_server.Port();
  ssl.SetScript(relay);
  // The link goes to a numeric address, so the name to compare with the certificate's "login.test"
  // is given separately.
  m_stream->SetSslRemoteId(u"login.test", nullptr);
  ASSERT_EQ(m_stream->Connect(u"127.0.0.1", ssl.Port(), nullptr, nullptr,
                              GirtConnectFlags_Ssl | GirtConnectFlags_WaitForPeer, nullptr),
            S_OK);
  ASSERT_TRUE(RunUntilSignedOn());
  ASSERT_EQ(m_stream->SendData(MakeBuffer({1, 2, 3})), S_OK);
  ASSERT_TRUE(Run([&] { return m_server.ScriptDone(0); })) << m_server.FailureText();
  m_stream->Disconnect(nullptr);
  // The server is stopped before its outcome is read, so the entry for this connection is
  // complete.
  ssl.Stop();
  EXPECT_EQ(ssl.Outcomes().at(0).error, "");
  // Takes the test root out again, so later tests in the same process do not trust it.
  ZOLT::BuiltinTrustClear();
}

// ---------------------------------------------------------------------------------------
// Keep-alive on virtual time

TEST_F(GirtStreamTest, KeepAliveThroughAPlainSocketAfter238QuietSeconds) {
  TScript script = SignedOn();
  for (int i = 0; i < 2; ++i) {
    script.Expect(PelanTest::kChannelKeepAlive, [](const PelanTest::SFrame& f) {
      // The payload of a keep-alive states the interval in seconds.
      return f.payload == PelanTest::U32Bytes(238) ? "" : "payload " + PelanTest::Hex(f.payload);
    });
  }
  Serve(script);
  ASSERT_EQ(ConnectToServer(), S_OK);
  ASSERT_TRUE(RunUntilSignedOn());
  // Two full quiet periods pass. The second frame shows that the timer runs on after the first
  // without other traffic.
  m_timers->Advance(238000);
  m_timers->Advance(238000);
  ASSERT_TRUE(Run([&] { return m_server.ScriptDone(0); })) << m_server.FailureText();
  EXPECT_EQ(m_server.ReceivedCount(0, PelanTest::kChannelKeepAlive), 2u);
}

// A hop whose sockets are proxied sockets going straight to the destination.
class TDirectHop : public ZoltTest::TStubHop {
 public:
  // Counts the requests and hands the new socket, with its reference, to the caller.
  HRESULT CreateSocket(ISocket** out) override {
    ++sockets;
    IProxiedSocket* socket =
        ZoltTest::CreateCore<IProxiedSocket>(CLSID_ProxiedSocket, IID_IProxiedSocket);
    if (!socket) return E_FAIL;
    socket->Init(nullptr);
    *out = socket;
    return S_OK;
  }

  int sockets = 0;
};

// Through a proxy chain the stream asks the hop for its socket, and keeps the line
// alive at least every 58 seconds whatever was configured.
TEST_F(GirtStreamTest, ThroughAProxyTheKeepAliveIsAtMost58Seconds) {
  TScript script = SignedOn();
  script.Expect(PelanTest::kChannelKeepAlive, [](const PelanTest::SFrame& f) {
    return f.payload == PelanTest::U32Bytes(58) ? "" : "payload " + PelanTest::Hex(f.payload);
  });
  Serve(script);
  TDirectHop hop;
  // 60 is above the limit for proxied links, so the expected frame says 58.
  ASSERT_EQ(m_stream->SetKeepaliveInterval(60), S_OK);
  ASSERT_EQ(m_stream->Connect(u"127.0.0.1", m_server.Port(), &hop, nullptr,
                              GirtConnectFlags_WaitForPeer, nullptr),
            S_OK);
  // Connect asks the hop for one socket, before any dispatching.
  EXPECT_EQ(hop.sockets, 1);
  ASSERT_TRUE(RunUntilSignedOn());
  m_timers->Advance(58000);
  ASSERT_TRUE(Run([&] { return m_server.ScriptDone(0); })) << m_server.FailureText();
  m_stream->Disconnect(nullptr);
  // The hop is a local object that dies before the fixture's stream, so Disconnect must have
  // dropped all references to it.
  EXPECT_EQ(hop.refs, 0);
}

// The configured interval and the one in force, in seconds. 0 selects the default, which ends at
// 58 here, 60 is lowered to 58, and 30 and 6 are kept.
struct SKeepAliveCase {
  int32_t configured;
  int32_t interval;
};

class GirtKeepAliveTest : public GirtStreamTest,
                          public ::testing::WithParamInterface<SKeepAliveCase> {};

// Without a socket (and through proxies) the interval is at most 58 seconds; a frame
// written restarts the quiet period.
TEST_P(GirtKeepAliveTest, KeepAliveOnlyAfterAFullQuietInterval) {
  const int32_t interval = GetParam().interval;
  AttachSignedOn();
  // The interval is changed on a link that is already up and must take effect without a new
  // connection.
  ASSERT_EQ(m_stream->SetKeepaliveInterval(GetParam().configured), S_OK);
  // Stops one millisecond short of the interval; for 30 seconds that is 29999, and the next single
  // millisecond must produce the frame.
  m_timers->Advance(static_cast<uint32_t>(interval) * 1000 - 1);
  EXPECT_TRUE(m_memory.m_written.empty());
  m_timers->Advance(1);
  auto frames = Written();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].channel, PelanTest::kChannelKeepAlive);
  EXPECT_EQ(frames[0].payload, PelanTest::U32Bytes(static_cast<uint32_t>(interval)));
  const uint16_t first = frames[0].sequence;

  // Sending 4 seconds into the quiet period must restart it. With an interval of 6 the old period
  // would end 2 seconds later, but nothing may be written until 6 seconds after the data frame.
  m_timers->Advance(4000);
  KVET::CComPtr<IBuffer> payload = MakeBuffer({7});
  ASSERT_EQ(m_stream->SendData(payload), S_OK);
  m_memory.m_written.clear();
  m_timers->Advance(static_cast<uint32_t>(interval) * 1000 - 1);
  EXPECT_TRUE(m_memory.m_written.empty());
  m_timers->Advance(1);
  frames = Written();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].channel, PelanTest::kChannelKeepAlive);
  // The data frame took the number between the two keep-alives, hence plus 2; the cast lets the
  // sum wrap at 16 bits.
  EXPECT_EQ(frames[0].sequence, static_cast<uint16_t>(first + 2));
}

INSTANTIATE_TEST_SUITE_P(Cases, GirtKeepAliveTest,
                         ::testing::Values(SKeepAliveCase{0, 58}, SKeepAliveCase{60, 58},
                                           SKeepAliveCase{30, 30}, SKeepAliveCase{6, 6}));

TEST_F(GirtStreamTest, KeepAliveIntervalsBelowTheFudgeFactorAreRefused) {
  // 0 is accepted because it selects the default; 6 is the smallest real interval tried that is
  // taken.
  for (int32_t refused : {-1, 1, 5}) EXPECT_EQ(m_stream->SetKeepaliveInterval(refused), E_INVALIDARG);
  for (int32_t taken : {0, 6, 600}) EXPECT_EQ(m_stream->SetKeepaliveInterval(taken), S_OK);
}

// ---------------------------------------------------------------------------------------
// Reads of any size

class GirtReadSizeTest : public GirtStreamTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(GirtReadSizeTest, FramesSplitAcrossReadsAreReassembled) {
  // The parameter limits how much one read returns, so frame headers and payloads are cut at
  // different places in each run.
  ZoltTest::TMemoryByteStream source(GetParam());
  ASSERT_EQ(m_stream->Attach(&source, &m_memory, GirtConnectFlags_WaitForPeer, nullptr), S_OK);
  const Bytes small = Pattern(300, 2);
  const Bytes large = Pattern(1500, 4);
  // The sign-on has number 0xFFFF, so the frames added below go on from 0 after the wrap.
  Bytes wire = PelanTest::EncodeFrame(1, 0xFFFF, PelanTest::EncodeSignOn(1, {}));
  uint16_t sequence = 0;
  auto add = [&](uint8_t channel, const Bytes& payload) {
    PelanTest::PutBytes(wire, PelanTest::EncodeFrame(channel, sequence++, payload));
  };
  add(PelanTest::kChannelData, small);
  add(PelanTest::kChannelLargeHead, Head(1, 1500));
  // The 1500 bytes are cut into 700, 700 and 100, and must come out as one payload equal to the
  // original.
  add(PelanTest::kChannelLargeBody, Bytes(large.begin(), large.begin() + 700));
  add(PelanTest::kChannelLargeBody, Bytes(large.begin() + 700, large.begin() + 1400));
  add(PelanTest::kChannelLargeTail, Bytes(large.begin() + 1400, large.end()));
  add(PelanTest::kChannelData, {});
  source.Feed(wire);
  // A single Deliver has to drain the source, however many small reads that takes.
  source.Deliver();
  EXPECT_EQ(source.Unread(), 0u);
  EXPECT_EQ(m_owner.connects, 1);
  ASSERT_EQ(m_owner.data.size(), 3u);
  EXPECT_EQ(m_owner.data[0], small);
  EXPECT_EQ(m_owner.data[1], large);
  EXPECT_TRUE(m_owner.data[2].empty());
  EXPECT_TRUE(m_owner.ends.empty());
  m_stream->Disconnect(nullptr);
  // The source is local to the test, so Disconnect must have made the stream let go of it.
  EXPECT_EQ(source.refs, 0);
}

// With 1 every byte is a read of its own, 5 ends one byte short of a six-byte frame header, and 1
// << 20 takes the whole input at once.
INSTANTIATE_TEST_SUITE_P(Sizes, GirtReadSizeTest, ::testing::Values(1, 5, 511, 512, 1 << 20));

// ---------------------------------------------------------------------------------------
// Kept frames and retransmission

// A reconnect reads the last number from the ended stream.
TEST_F(GirtStreamTest, LastReceivedNumberOutlivesTheLink) {
  // Shared and atomic because the script step that fills it runs on the server's side, and its
  // callback may outlive this scope.
  auto sent = std::make_shared<std::atomic<int>>(-1);
  TScript script = SignedOn();
  // The number is read before the command is sent, so it is the one that frame will carry.
  script.Do([sent](PelanTest::TPelanConnection& c) {
    *sent = c.NextSequence();
    c.SendKemo(PelanTest::SKemo{1, 2, 0, 0, {}, {}});
    c.Close();
  });
  Serve(script);
  ASSERT_EQ(ConnectToServer(GirtConnectFlags_WaitForPeer | GirtConnectFlags_KeepSentData), S_OK);
  ASSERT_TRUE(Run([&] { return !m_owner.ends.empty(); }));
  ASSERT_EQ(m_owner.data.size(), 1u);
  uint16_t last = 0;
  // Asked after the owner has heard the end, yet it must still give the number of the last data
  // frame.
  EXPECT_EQ(m_stream->GetLastReceivedSeqNum(&last), S_OK);
  EXPECT_EQ(last, static_cast<uint16_t>(sent->load()));
}

TEST_F(GirtStreamTest, KeptFramesAreRetransmittedThroughAnotherStream) {
  // 0x10000 bytes is the largest capacity accepted. The last successful call counts, so the test
  // runs with 0x4000, which is 16384 bytes.
  EXPECT_EQ(m_stream->SetDataBufferCapacity(0x10001), E_FAIL);
  EXPECT_EQ(m_stream->SetDataBufferCapacity(0x10000), S_OK);
  EXPECT_EQ(m_stream->SetDataBufferCapacity(0x4000), S_OK);
  Serve(SignedOn());
  ASSERT_EQ(ConnectToServer(GirtConnectFlags_WaitForPeer | GirtConnectFlags_KeepSentData), S_OK);
  ASSERT_TRUE(RunUntilSignedOn());
  ASSERT_TRUE(Run([&] { return m_server.Received(0).size() == 1; }));
  // Our sign-on number is the base for all that follows: data frame i has the number signOn + 1 +
  // i.
  const uint16_t signOn = m_server.Received(0)[0].sequence;

  for (uint16_t i = 0; i < 3000; ++i) {
    Bytes payload = Pattern(10, static_cast<uint8_t>(i));
    // The first two bytes hold the index, high byte first, so a retransmitted frame can be
    // recognised; 2990 is 0x0B, 0xAE.
    payload[0] = static_cast<uint8_t>(i >> 8);
    payload[1] = static_cast<uint8_t>(i);
    KVET::CComPtr<IBuffer> buffer = MakeBuffer(payload);
    ASSERT_GE(m_stream->SendData(buffer), S_OK);
  }
  // 16-byte frames in 16384 bytes: the newest 1024 are kept.
  uint16_t oldest = 0;
  EXPECT_EQ(m_stream->GetFirstBufferedSeqNum(&oldest), S_OK);
  // The frames use the numbers signOn + 1 to signOn + 3000, so with 1024 kept the oldest is signOn
  // + 1977.
  EXPECT_EQ(oldest, static_cast<uint16_t>(signOn + 1 + 3000 - 1024));

  IGirtStream* other = ZoltTest::CreateCore<IGirtStream>(CLSID_GirtStream, IID_IGirtStream);
  ASSERT_NE(other, nullptr);
  // The second stream gets no peer sign-on and, as it waits for one, writes none itself, so
  // m_written will hold just the retransmitted frames.
  ASSERT_EQ(other->Attach(&m_memory, &m_memory, GirtConnectFlags_WaitForPeer, nullptr), S_OK);
  // One number older than the oldest kept frame is refused, and the count of ten below shows that
  // nothing was written for it.
  EXPECT_EQ(m_stream->Retransmit(other, static_cast<uint16_t>(oldest - 1)), E_FAIL);
  // Starting at index 2990 leaves the frames 2990 to 2999, ten in all.
  EXPECT_EQ(m_stream->Retransmit(other, static_cast<uint16_t>(signOn + 1 + 2990)), S_OK);
  const auto frames = Written();
  ASSERT_EQ(frames.size(), 10u);
  for (size_t k = 0; k < frames.size(); ++k) {
    EXPECT_EQ(frames[k].channel, PelanTest::kChannelData);
    EXPECT_EQ((frames[k].payload[0] << 8) | frames[k].payload[1], static_cast<int>(2990 + k));
  }
  uint16_t next = 0;
  EXPECT_EQ(m_stream->GetFirstBufferedSeqNum(&next), S_OK);
  // Retransmitting empties the store, older frames included: the first buffered number is now the
  // one the next frame would get.
  EXPECT_EQ(next, static_cast<uint16_t>(signOn + 1 + 3000));
  other->Disconnect(nullptr);
  other->Release();
  // The sign-on and 3000 data frames. Dropping old frames from the store did not keep them from
  // reaching the first server.
  ASSERT_TRUE(Run([&] { return m_server.Received(0).size() == 3001; }));
  EXPECT_TRUE(m_server.Failures().empty()) << m_server.FailureText();
}

}  // namespace
