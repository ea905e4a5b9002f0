// The direct-IM session against a scripted peer that speaks frames with its own codec:
// what goes on the wire, what comes off it, and what a lying peer gets.
#include "tests/core/peer/directim/direct_im_fixture.h"
#include "tests/support/counting_allocator.h"

namespace {

using namespace DimTest;
using Pdc2Test::SFrame;
using Pdc2Test::Text;
using Pdc2Test::Tlv;
using Pdc2Test::Wide;

// Drives Alice's direct-IM session against a scripted peer and checks both ends of the connection.
// Frames that the peer decodes gather in m_peer->frames, while messages, typing states, flag
// changes and session states that Alice's side reports gather in m_aliceRecorder. ConnectScripted
// comes first, and the keep-alive sent on connecting is then frames[0], so the first frame a test
// causes is frames[1]. Delivery is asynchronous, so tests wait for a count with RunUntil before
// they index into either record. Binary parts go out through m_writer and come in through a
// TPartReader, which must be set on the recorder before the peer sends.
class DirectImWire : public DirectImFixture {
 protected:
  // Until the peer has proven the rendezvous cookie, this side's frames carry zeros.
  void ExpectKeepalive(const SFrame& f, uint16_t flags, bool proven = true) {
    // A header is 76 bytes plus its TLVs, so exactly 76 also shows that a keep-alive carries none.
    EXPECT_EQ(*f.headerLength, 76);
    EXPECT_EQ(f.type, 6);
    EXPECT_EQ(*f.payloadLength, 0u);
    EXPECT_EQ(f.messageCookie, Pdc2Test::Cookie{});
    EXPECT_EQ(f.flags, flags);
    EXPECT_EQ(f.rendezvousCookie, proven ? m_peer->RendezvousCookie() : Pdc2Test::Cookie{});
    EXPECT_EQ(f.sender, "Alice");
  }
  // The count is of all frames gathered so far, the connect keep-alive included, and extra frames
  // pass too. A test that must rule out extras compares the size itself.
  bool PeerGets(size_t frames) {
    return QuibTest::RunUntil([&] { return m_peer->frames.size() >= frames; });
  }
  bool AliceGets(size_t messages) {
    return QuibTest::RunUntil([&] { return m_aliceRecorder.messages.size() >= messages; });
  }
};

TEST_F(DirectImWire, KeepalivesOnConnectOnIdleAndWithTheLocalFlag) {
  ConnectScripted();
  ASSERT_EQ(m_peer->frames.size(), 1u);
  ExpectKeepalive(m_peer->frames[0], 0x00E0, false);
  EXPECT_EQ(m_peer->bytesReceived, 76u);
  m_peer->Send(PeerMessage({}, 0x00E2));  // proves the cookie
  // The typing report shows that Alice has handled the frame, and with it the cookie, before the
  // clock moves. Without this wait the next keep-alive could still carry zeros.
  ASSERT_TRUE(QuibTest::RunUntil([&] { return !m_aliceRecorder.typing.empty(); }));

  // The idle keep-alive is due at 58000 on the timer and not one tick sooner. Dispatching before
  // the check gives a frame sent too early its chance to show up.
  m_timers->Advance(57999);
  QuibDispatchMessages(-1);
  EXPECT_EQ(m_peer->frames.size(), 1u);
  m_timers->Advance(1);
  ASSERT_TRUE(PeerGets(2));
  ExpectKeepalive(m_peer->frames[1], 0x00E0);

  ASSERT_EQ(m_aliceDim->SetSessionFlags(DirectImSessionFlags_Local), S_OK);
  EXPECT_EQ(m_aliceDim->SetSessionFlags(DirectImSessionFlags_Local), S_FALSE);
  EXPECT_EQ(m_aliceDim->SetSessionFlags(2), E_INVALIDARG);
  ASSERT_TRUE(PeerGets(3));
  // Setting the flag sends a keep-alive without the clock moving, and the flag adds 0x0200 to the
  // usual bits: 0x00E0 | 0x0200 = 0x02E0.
  ExpectKeepalive(m_peer->frames[2], 0x02E0);
  uint32_t flags = 0;
  ASSERT_EQ(m_aliceDim->GetSessionFlags(&flags), S_OK);
  EXPECT_EQ(flags, DirectImSessionFlags_Local);
}

TEST_F(DirectImWire, AReceivedMessageCarriesTextLanguageFlagsAndCookie) {
  ConnectScripted();
  SFrame f = PeerMessage(Text("<HTML>hello</HTML>"), 0x00E1);
  f.language = 1;
  f.tlvs = Tlv(0x0101, Text("ignored"));  // the content type is given by code 0
  m_peer->Send(f);
  SFrame unnamed = PeerMessage(Text("second"));
  unnamed.messageCookie = {};
  m_peer->Send(unnamed);
  ASSERT_TRUE(AliceGets(2));
  const SMessage& m = m_aliceRecorder.messages[0];
  EXPECT_EQ(m.text, u"<HTML>hello</HTML>");
  EXPECT_FALSE(m.language.empty());
  EXPECT_EQ(m.type, u"text/x-zukrtf");
  // The lowest bit of the frame's flags, 0x00E1 against the plain 0x00E0, is what becomes
  // ImFlags_AutoResponse.
  EXPECT_EQ(m.flags & ImFlags_AutoResponse, ImFlags_AutoResponse);
  EXPECT_EQ(m.binary, 0);
  EXPECT_FALSE(m.stream);
  const tagKemoCookie sent = ZoltTest::ToKemoCookie({1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(memcmp(m.cookie.bytes, sent.bytes, 8), 0);
  // A null cookie is replaced by a fresh one marked in its first four bytes.
  const tagKemoCookie& fresh = m_aliceRecorder.messages[1].cookie;
  // The AND of the four bytes is 0xFF only when each of them is 0xFF, so one comparison checks the
  // whole mark.
  EXPECT_EQ(fresh.bytes[0] & fresh.bytes[1] & fresh.bytes[2] & fresh.bytes[3], 0xFF);
}

TEST_F(DirectImWire, ASentMessageHasItsTextCookieAndTlvs) {
  ConnectScripted();
  KVET::CComPtr<IIm> im;
  ASSERT_EQ(m_aliceDim->CreateMessage(u"hi there", u"en", ImFlags_AutoResponse | ImFlags_RequestIcon,
                                      &im),
            S_OK);
  // The cookie is read from the message before it is sent, so that the frame can be compared with
  // it below.
  tagKemoCookie cookie{};
  im->GetTolvCookie(&cookie);
  KVET::CComPtr<IOutputStream> none;
  ASSERT_EQ(m_aliceDim->SendMessageEx(im, 0, &none), S_OK);
  // A declared binary length of 0 leaves nothing to stream, so the call succeeds and hands out no
  // stream.
  EXPECT_EQ(none, nullptr);
  ASSERT_TRUE(PeerGets(2));
  const SFrame& f = m_peer->frames[1];
  EXPECT_EQ(f.payload, Text("hi there"));
  // Only the auto-response shows in the flags, as 0x00E0 | 0x0001. The icon request travels as TLV
  // 9 instead.
  EXPECT_EQ(f.flags, 0x00E1);
  EXPECT_EQ(f.contentType, 0);
  EXPECT_EQ(memcmp(f.messageCookie.data(), cookie.bytes, 8), 0);
  EXPECT_TRUE(Pdc2Test::TReader::Find(f.tlvs, 9).has_value());
  EXPECT_EQ(*f.headerLength, 76 + f.tlvs.size());
}

// Puts the same fixture on a counting allocator, which lets a test count allocations and refuse a
// chosen one.
class DirectImWireRefusal : public ZoltTest::TOnCountingAllocator<DirectImWire> {};

// Whichever allocation of Alice's taking of a message is refused (its header names and
// TLVs, the message object, its text), the message reaches her listener whole, or her
// session ends with an error: it is never dropped unseen while the session lives on.
TEST_F(DirectImWireRefusal, AMessageThatCannotBeTakenEndsTheSession) {
  using Counter = QuibTest::TAllocationCounter;
  long total = 0;
  // The pass with refused at -1 refuses nothing and measures total; the passes after it refuse
  // allocation 0, 1 and so on up to total - 1. With a total of 8 that makes nine passes.
  for (long refused = -1; refused < total; ++refused) {
    if (refused >= 0) {
      // A refusal may have ended the session, so each later pass rebuilds the fixture by hand. The
      // first pass uses the set-up that the test framework has already done.
      TearDown();
      SetUp();
    }
    ConnectScripted();
    long reached = 0;
    m_aliceRecorder.onMessage = [&] {  // what the recorder copies is its own
      // Refusals are switched off and the count is taken as soon as the message arrives, so the
      // recorder's own copies are neither refused nor added to total.
      Counter::FailAfter(-1);
      reached = Counter::Allocations();
    };
    SFrame f = PeerMessage(Text("hello"));
    f.tlvs = Tlv(0x0101, Text("other"));
    m_peer->Send(f);
    // The peer must be done sending before the count starts, or its allocations would mix with
    // Alice's and the refused index would hit the wrong side.
    ASSERT_TRUE(m_peer->AllSent());
    const long before = Counter::Allocations();
    if (refused >= 0) Counter::FailOnceAfter(refused);
    ASSERT_TRUE(QuibTest::RunUntil(
        [&] { return !m_aliceRecorder.messages.empty() || m_aliceRecorder.Ended(); }))
        << "allocation " << refused << ": neither taken nor ended";
    // If the session ended without a message, onMessage never ran, so refusals are switched off
    // here as well, before the checks and the next set-up allocate.
    Counter::FailAfter(-1);
    if (refused < 0) total = reached - before;
    if (m_aliceRecorder.messages.empty()) {
      EXPECT_GE(m_aliceRecorder.states.back().category, 0) << "allocation " << refused;
    } else {
      EXPECT_EQ(m_aliceRecorder.messages[0].text, u"hello") << "allocation " << refused;
    }
  }
  // Guards the loop itself: had total come out as 0, the measuring pass would have been the only
  // one and no refusal would have been tried.
  EXPECT_GT(total, 5);
}

TEST_F(DirectImWire, BuddyIconDescriptionsTravelBothWays) {
  // The description is in place before the connection is made. On the wire its numbers are
  // big-endian: the size 1234 is 0x04D2 in the first four bytes, and 0x01020304 fills the last
  // four.
  m_alice.endpoint->buddyIcon = BuddyIconDescription{1234, 0xBEEF, 0x01020304};
  ConnectScripted();
  KVET::CComPtr<IOutputStream> none;
  ASSERT_EQ(m_aliceDim->SendMessage(u"one", u"en", 0, 0, &none), S_OK);
  ASSERT_EQ(m_aliceDim->SendMessage(u"two", u"en", 0, 0, &none), S_OK);
  ASSERT_TRUE(PeerGets(3));
  // The description goes with the first message only: the peer has it then.
  EXPECT_EQ(Pdc2Test::TReader::Find(m_peer->frames[1].tlvs, 8),
            (Bytes{0, 0, 0x04, 0xD2, 0, 1, 0xBE, 0xEF, 1, 2, 3, 4}));
  EXPECT_FALSE(Pdc2Test::TReader::Find(m_peer->frames[2].tlvs, 8).has_value());

  SFrame f = PeerMessage(Text("icon"));
  f.tlvs = Tlv(8, {0, 0, 0, 99, 0, 0, 0x12, 0x34, 0, 0, 0, 7});
  for (uint8_t b : Tlv(9, {})) f.tlvs.push_back(b);  // and asks for ours
  m_peer->Send(f);
  ASSERT_TRUE(AliceGets(1));
  EXPECT_EQ(m_aliceRecorder.messages[0].flags & ImFlags_BuddyIcon, ImFlags_BuddyIcon);
  EXPECT_EQ(m_aliceRecorder.messages[0].icon.size, 99);
  EXPECT_EQ(m_aliceRecorder.messages[0].icon.timestamp, 7u);
  // An empty TLV 9 asks for the icon, and the request is met through the endpoint, which records
  // Bob as the receiver, not by a frame on this connection.
  EXPECT_EQ(m_alice.endpoint->buddyIconsSent, std::vector<std::u16string>{kBob});
}

TEST_F(DirectImWire, TheTwelveByteExampleBothWays) {
  ConnectScripted();
  KVET::CComPtr<IOutputStream> out;
  // The 10 declared bytes are the 8 of the marker plus "zz". The host writes the marker itself,
  // and the frame announces text and part together: 2 + 10 = 12.
  ASSERT_EQ(m_aliceDim->SendMessage(u"hi", u"en", 0, 10, &out), S_OK);
  ASSERT_NE(out, nullptr);
  m_writer.Start(out, Text("<binary>zz"));
  ASSERT_TRUE(PeerGets(2));
  EXPECT_EQ(*m_peer->frames[1].payloadLength, 12u);
  EXPECT_EQ(m_peer->frames[1].payload, Text("hi<binary>zz"));
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_writer.closed == 1; }));
  EXPECT_EQ(m_writer.written, 10u);

  // A block of 3 forces the 10-byte part through several reads, at best 3 + 3 + 3 + 1. The marker
  // counts as part of the binary data on this side too.
  TPartReader reader(3);
  m_aliceRecorder.reader = &reader;
  m_peer->Send(PeerMessage(Text("hi<binary>zz")));
  ASSERT_TRUE(AliceGets(1));
  EXPECT_EQ(m_aliceRecorder.messages[0].text, u"hi");
  EXPECT_EQ(m_aliceRecorder.messages[0].binary, 10);
  EXPECT_TRUE(m_aliceRecorder.messages[0].stream);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return reader.closed == 1; }));
  EXPECT_EQ(reader.data, Text("<binary>zz"));
}

TEST_F(DirectImWire, TheHostCannotWriteMoreThanItDeclared) {
  ConnectScripted();
  KVET::CComPtr<IOutputStream> out;
  ASSERT_EQ(m_aliceDim->SendMessage(u"x", u"en", 0, 4, &out), S_OK);
  const Bytes bytes = Text("abcdefgh");
  int32_t written = 0;
  // A write may take nothing at first, so it is repeated until one takes something. That one is
  // offered 8 bytes and must stop at the declared 4, leaving "x" plus "abcd" in the frame.
  ASSERT_TRUE(QuibTest::RunUntil([&] {
    int32_t n = 0;
    out->Write(static_cast<int32_t>(bytes.size()) - written, bytes.data() + written, &n);
    written += n;
    return written > 0;
  }));
  EXPECT_EQ(written, 4);
  ASSERT_TRUE(PeerGets(2));
  EXPECT_EQ(m_peer->frames[1].payload, Text("xabcd"));
}

TEST_F(DirectImWire, TheMarkerIsFoundAcrossChunksAndOnlyInTheTextsEncoding) {
  ConnectScripted();
  TPartReader reader;
  m_aliceRecorder.reader = &reader;
  // After 508 bytes of text the marker fills bytes 508 to 515 and so lies across the 512-byte
  // mark. Its mixed case must match as well, and the part is 8 + 4 = 12 bytes.
  Bytes straddling = Repeat(508);
  for (uint8_t b : Text("<BiNaRy>abcd")) straddling.push_back(b);
  m_peer->Send(PeerMessage(straddling));
  ASSERT_TRUE(AliceGets(1));
  EXPECT_EQ(m_aliceRecorder.messages[0].text.size(), 508u);
  EXPECT_EQ(m_aliceRecorder.messages[0].binary, 12);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return reader.closed == 1; }));

  // In a UCS-2 text only the UTF-16 form splits; its ASCII form is text.
  Bytes wide = Wide("ab");
  for (uint8_t b : Text("<BINARY>")) wide.push_back(b);
  for (uint8_t b : Wide("cd<BINARY>")) wide.push_back(b);
  wide.push_back('Z');
  wide.push_back('Z');
  SFrame f = PeerMessage(wide);
  f.encoding = 2;
  m_peer->Send(f);
  ASSERT_TRUE(AliceGets(2));
  EXPECT_EQ(m_aliceRecorder.messages[1].text.size(), 8u);
  EXPECT_EQ(m_aliceRecorder.messages[1].binary, 18);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return reader.closed == 2; }));
  // The same reader took the first part too and keeps its bytes, so only the last 18 belong to
  // this message.
  EXPECT_EQ(Bytes(reader.data.end() - 18, reader.data.end()), [] {
    Bytes tail = Wide("<BINARY>");
    tail.push_back('Z');
    tail.push_back('Z');
    return tail;
  }());
}

TEST_F(DirectImWire, ALongTextInOneBurstArrives) {
  ConnectScripted();
  // 65536 bytes stay below the text cap of 1 << 20, and with no marker among them the whole
  // payload must come out as text.
  m_peer->Send(PeerMessage(Repeat(65536)));
  ASSERT_TRUE(AliceGets(1));
  EXPECT_EQ(m_aliceRecorder.messages[0].text.size(), 65536u);
  EXPECT_EQ(m_aliceRecorder.messages[0].binary, 0);
}

// A part written in odd-sized pieces, with the next message right behind it, reaches a
// reader whose block is smaller than the part and one whose block is larger: whole, and
// without a byte of the next message.
TEST_F(DirectImWire, APartInOddPiecesArrivesWholeForAnyReadSize) {
  for (const int32_t readSize : {777, 1 << 20}) {
    SCOPED_TRACE(readSize);
    ConnectScripted();
    TPartReader reader(readSize);
    m_aliceRecorder.reader = &reader;
    Bytes payload = Text("pic");
    const Bytes part = Part(300001);
    payload.insert(payload.end(), part.begin(), part.end());
    // Both frames are joined into one run of bytes, so the cuts below pay no heed to where a frame
    // begins or ends.
    Bytes wire = Pdc2Test::Encode(PeerMessage(payload));
    const Bytes next = Pdc2Test::Encode(PeerMessage(Text("after")));
    wire.insert(wire.end(), next.begin(), next.end());
    // The first three pieces end at bytes 1, 8 and 83, so the 76-byte header arrives in three
    // parts and the third piece already holds the start of the binary part. The last piece holds
    // the end of the part together with the whole next frame.
    const size_t pieces[] = {1, 7, 75, 4093, 65537, 13};
    for (size_t at = 0, i = 0; at < wire.size(); ++i) {
      const size_t n = std::min(pieces[i % std::size(pieces)], wire.size() - at);
      m_peer->Send(Bytes(wire.begin() + static_cast<std::ptrdiff_t>(at),
                         wire.begin() + static_cast<std::ptrdiff_t>(at + n)));
      at += n;
      // Each piece leaves and Alice gets to run before the next is sent; sent back to back, the
      // pieces could merge and the odd sizes would test little.
      ASSERT_TRUE(QuibTest::RunUntil([&] { return m_peer->AllSent(); }));
      QuibDispatchMessages(-1);
    }
    ASSERT_TRUE(AliceGets(2));
    ASSERT_TRUE(QuibTest::RunUntil([&] { return reader.closed == 1; }));
    EXPECT_EQ(m_aliceRecorder.messages[0].binary, static_cast<int64_t>(part.size()));
    EXPECT_TRUE(reader.data == part);
    EXPECT_EQ(m_aliceRecorder.messages[1].text, u"after");
    EndAll();
  }
}

TEST_F(DirectImWire, FramesThatCannotBeTrustedEndTheSessionWithError1) {
  struct SCase {
    const char* name;
    Bytes payload;
    std::function<void(SFrame&)> change;
  };
  // Each case spoils one thing in an otherwise good frame, just past the limit where there is one:
  // 75 is one byte short of a header, and the long text is one byte over the cap. XOR with 0xFF
  // changes the cookie byte whatever its value.
  const std::vector<SCase> cases = {
      {"wrong magic", Text("x"), [](SFrame& f) { f.magic = {'P', 'D', 'C', '3'}; }},
      {"wrong rendezvous cookie", Text("x"), [](SFrame& f) { f.rendezvousCookie[0] ^= 0xFF; }},
      {"header length 75", Text("x"), [](SFrame& f) { f.headerLength = 75; }},
      {"text over the cap", Repeat((1u << 20) + 1), [](SFrame&) {}},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectScripted();
    SFrame f = PeerMessage(c.payload);
    c.change(f);
    m_peer->Send(f);
    ASSERT_TRUE(AliceEnds());
    EXPECT_EQ(m_aliceRecorder.states.back(), PeerTest::Closed(ErrorCategory_Rendezvous, 1));
    EXPECT_TRUE(m_aliceRecorder.messages.empty());
    EndAll();
  }
}

TEST_F(DirectImWire, UndeliverableMessagesAreSkippedAndTheNextArrives) {
  ConnectScripted();
  // A skipped message must have its binary part consumed too. If any of those bytes stayed behind,
  // they would be read as the next header and end the session.
  SFrame unknownType = PeerMessage(Text("a<BINARY>123456"));
  unknownType.contentType = 7;
  // Content type 255 means that TLV 0x0101 names the type. This frame has no such TLV, unlike the
  // one further down that is delivered.
  SFrame unnamed = PeerMessage(Text("b"));
  unnamed.contentType = 255;
  // The 0x0400 bit marks a real-time message, which is not delivered here because Alice has not
  // set her local flag.
  SFrame realTime = PeerMessage(Text("c<BINARY>xy"), 0x04E0);
  SFrame clientError = PeerMessage(Text("d<BINARY>zz"));
  clientError.type = 11;
  SFrame badTlvs = PeerMessage(Text("e"));
  badTlvs.tlvs = {0x00, 0x05, 0x00, 0x09, 0x01};  // names 9 bytes, carries 1
  for (const SFrame& f : {unknownType, unnamed, realTime, clientError, badTlvs}) m_peer->Send(f);
  SFrame named = PeerMessage(Text("next"));
  named.contentType = 255;
  named.tlvs = Tlv(0x0101, Text("text/plain"));
  m_peer->Send(named);
  ASSERT_TRUE(AliceGets(1));
  m_peer->Send(PeerMessage(Text("last")));
  ASSERT_TRUE(AliceGets(2));
  EXPECT_EQ(m_aliceRecorder.messages[0].text, u"next");
  EXPECT_EQ(m_aliceRecorder.messages[0].type, u"text/plain");
  EXPECT_EQ(m_aliceRecorder.messages[1].text, u"last");
  EXPECT_EQ(m_aliceRecorder.states.back().state, 500);
}

TEST_F(DirectImWire, TypingStatesBothWays) {
  ConnectScripted();
  // The 0x0002 bit makes a frame a typing report, and the bits above it give the state: 0x0004 is
  // 1, 0x0008 is 2 and 0x0010 is 3. With several set the highest wins, so 0x00FE gives 3.
  const std::vector<std::pair<uint16_t, InputState>> received = {
      {0x00E2, 0}, {0x00E6, 1}, {0x00EA, 2}, {0x00F2, 3}, {0x00FE, 3}};
  for (const auto& [flags, state] : received) m_peer->Send(PeerMessage({}, flags));
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_aliceRecorder.typing.size() == received.size(); }));
  for (size_t i = 0; i < received.size(); ++i) EXPECT_EQ(m_aliceRecorder.typing[i], received[i].second);
  EXPECT_TRUE(m_aliceRecorder.messages.empty());

  EXPECT_EQ(m_aliceDim->SetInputState(2), S_OK);
  EXPECT_EQ(m_aliceDim->SetInputState(2), S_FALSE);
  EXPECT_EQ(m_aliceDim->SetInputState(1), S_OK);
  ASSERT_TRUE(PeerGets(3));
  // The repeated state put nothing on the wire: frame 2 already holds the change to state 1.
  EXPECT_EQ(m_peer->frames[1].flags, 0x00EA);
  EXPECT_EQ(m_peer->frames[2].flags, 0x00E6);
  KVET::CComPtr<IOutputStream> none;
  ASSERT_EQ(m_aliceDim->SendMessage(u"m", u"en", 0, 0, &none), S_OK);
  // Sending a message makes the session forget the state it last reported, so the same state
  // returns S_OK and goes out again, as frame 4 behind the message in frame 3.
  EXPECT_EQ(m_aliceDim->SetInputState(1), S_OK);  // sent again after a message
  ASSERT_TRUE(PeerGets(5));
  EXPECT_EQ(m_peer->frames[4].flags, 0x00E6);
}

TEST_F(DirectImWire, ThePeersFlagsGateWhatMaySend) {
  ConnectScripted(DirectImSessionFlags_Local);
  KVET::CComPtr<IIm> im;
  ASSERT_EQ(m_aliceDim->CreateMessage(u"rt", u"en", 0x80, &im), S_OK);
  KVET::CComPtr<IOutputStream> none;
  EXPECT_EQ(m_aliceDim->SendMessageEx(im, 0, &none), E_ACCESSDENIED);
  KVET::CComPtr<IIm> plain;
  ASSERT_EQ(m_aliceDim->CreateMessage(u"p", u"en", 0, &plain), S_OK);
  KVET::CComQIPtr<IImInternal, &IID_IImInternal>(plain)->SetType(u"text/plain");
  EXPECT_EQ(m_aliceDim->SendMessageEx(plain, 0, &none), E_INVALIDARG);
  EXPECT_EQ(m_aliceDim->SendMessageEx(nullptr, 0, &none), E_POINTER);
  // This message is already refused for its type with E_INVALIDARG, so E_POINTER here shows that
  // the missing stream pointer is checked before the type.
  EXPECT_EQ(m_aliceDim->SendMessageEx(plain, 5, nullptr), E_POINTER);
  EXPECT_EQ(m_aliceDim->SendMessageEx(plain, -1, &none), E_INVALIDARG);
  EXPECT_EQ(m_aliceDim->CanStop(), S_FALSE);
  // None of the refused calls reached the wire; the one frame is the keep-alive from connecting.
  EXPECT_EQ(m_peer->frames.size(), 1u);

  m_peer->Send(PeerMessage({}, 0x02E0));  // announces 0x0200, 0x0080 and 0x0020
  ASSERT_TRUE(QuibTest::RunUntil([&] { return !m_aliceRecorder.flagChanges.empty(); }));
  EXPECT_EQ(m_aliceRecorder.flagChanges[0],
            std::make_pair(DirectImSessionFlags_Local,
                           DirectImSessionFlags_Local | DirectImSessionFlags_Peer));
  EXPECT_EQ(m_aliceDim->CanStop(), S_OK);
  EXPECT_EQ(m_aliceDim->SendMessageEx(im, 0, &none), S_OK);
  EXPECT_EQ(m_aliceDim->SendMessageEx(plain, 0, &none), S_OK);
  ASSERT_TRUE(PeerGets(3));
  // Three things add up here: the usual 0x00E0, 0x0200 for Alice's local flag and 0x0400 for the
  // real-time message.
  EXPECT_EQ(m_peer->frames[1].flags, 0x06E0);
  EXPECT_EQ(m_peer->frames[2].contentType, 255);
  EXPECT_EQ(Pdc2Test::TReader::Find(m_peer->frames[2].tlvs, 0x0101), Text("text/plain"));

  // With the local flag set, a real-time message of the peer is delivered, even empty.
  m_peer->Send(PeerMessage({}, 0x06E0));
  ASSERT_TRUE(AliceGets(1));
  EXPECT_EQ(m_aliceRecorder.messages[0].text, u"");
  EXPECT_EQ(m_aliceRecorder.messages[0].flags & 0x80, 0x80u);
}

TEST_F(DirectImWire, StopRecvNeedsAPeerThatTakesStops) {
  ConnectScripted();
  TPartReader reader(4);
  // The reader is held back so that the part is still being received when StopRecv is called.
  reader.paused = true;
  m_aliceRecorder.reader = &reader;
  EXPECT_EQ(m_aliceDim->StopRecv(), E_UNEXPECTED);
  // 0x00C0 is the usual 0x00E0 without 0x0020, the bit by which a peer says that it takes stop
  // requests. StopRecv then fails, and no proposal reaches Bob's owner.
  SFrame f = PeerMessage(Text("t<BINARY>0123456789"), 0x00C0);
  f.payloadLength = 1000;
  m_peer->Send(f);
  ASSERT_TRUE(AliceGets(1));
  EXPECT_EQ(m_aliceDim->StopRecv(), E_FAIL);
  EXPECT_TRUE(m_bob.owner.dataProposals.empty());
}

TEST_F(DirectImWire, StopRequestsEndAReceivedPart) {
  ConnectScripted();
  TPartReader reader(4);
  m_aliceRecorder.reader = &reader;
  SFrame f = PeerMessage(Text("t<BINARY>0123456789"));
  // The header promises 1000 bytes but only 19 follow, which keeps the part open until a stop
  // settles its real length.
  f.payloadLength = 1000;
  m_peer->Send(f);
  ASSERT_TRUE(AliceGets(1));
  ASSERT_TRUE(QuibTest::RunUntil([&] { return reader.data.size() == 18; }));
  ASSERT_EQ(m_aliceDim->StopRecv(), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return !m_bob.owner.dataProposals.empty(); }));
  EXPECT_EQ(m_bob.owner.dataProposals[0],
            (Bytes{0x27, 0x11, 0, 8, 0, 0, 0, 1, 0, 0, 0, 0}));
  // The peer stopped after the bytes it sent: the part ends there.
  PeerStops(2, static_cast<uint32_t>(76 + f.payload.size()));
  ASSERT_TRUE(QuibTest::RunUntil([&] { return reader.closed == 1; }));
  EXPECT_EQ(reader.data, Text("<BINARY>0123456789"));
  m_peer->Send(PeerMessage(Text("after")));
  ASSERT_TRUE(AliceGets(2));
  EXPECT_EQ(m_aliceRecorder.messages[1].text, u"after");
}

TEST_F(DirectImWire, AStopBelowWhatWasReadFinishesAtOnce) {
  ConnectScripted();
  TPartReader reader(4);
  m_aliceRecorder.reader = &reader;
  SFrame f = PeerMessage(Text("t<BINARY>0123"));
  f.payloadLength = 500;
  m_peer->Send(f);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return reader.data.size() == 12; }));
  // Position 79 lies before the 89 bytes already read, 76 of header and 13 of payload. The part
  // closes without waiting for more, and the bytes past the stop do not upset the next frame.
  PeerStops(2, 76 + 3);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return reader.closed == 1; }));
  m_peer->Send(PeerMessage(Text("after")));
  ASSERT_TRUE(AliceGets(2));
  EXPECT_EQ(m_aliceRecorder.messages[1].text, u"after");
}

TEST_F(DirectImWire, ThePeerClosingMidMessageIsAnUnexpectedClose) {
  ConnectScripted();
  TPartReader reader;
  m_aliceRecorder.reader = &reader;
  SFrame f = PeerMessage(Text("t<BINARY>01"));
  f.payloadLength = 100;
  m_peer->Send(f);
  ASSERT_TRUE(AliceGets(1));
  // Only 11 of the 100 promised bytes have arrived, so the cut falls inside a message and gives
  // code 20. The next test cuts between messages and gets an orderly close.
  m_peer->Cut();
  ASSERT_TRUE(AliceEnds());
  EXPECT_EQ(m_aliceRecorder.states.back(), PeerTest::Closed(ErrorCategory_Rendezvous, 20));
}

TEST_F(DirectImWire, AnIdleCloseIsOrderlyAndTheReportCarriesTheCounters) {
  ConnectScripted();
  KVET::CComPtr<IOutputStream> out;
  ASSERT_EQ(m_aliceDim->SendMessage(u"one", u"en", 0, 0, &out), S_OK);
  ASSERT_EQ(m_aliceDim->SendMessage(u"two", u"en", 0, 3, &out), S_OK);
  m_writer.Start(out, Text("<b>"));
  // The part must be written and closed before the connection is cut, or it might be missing from
  // the counters.
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_writer.closed == 1; }));
  m_peer->Send(PeerMessage(Text("back")));
  ASSERT_TRUE(AliceGets(1));
  KVET::CComPtr<IBuffer> extra;
  CreateBuffer(2, reinterpret_cast<const uint8_t*>("XY"), &extra);
  m_aliceDim->SetStats(extra);
  m_peer->Cut();
  ASSERT_TRUE(AliceEnds());
  EXPECT_EQ(m_aliceRecorder.states.back(), PeerTest::Closed());
  const auto& reports = m_alice.endpoint->Session()->statsReports;
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].reportType, 13);
  const Bytes& r = reports[0].data;
  ASSERT_GE(r.size(), 16u);
  // The leading 16-bit length does not count its own two bytes. The counters and the host's extra
  // bytes are checked from the end, as what comes before them may vary.
  EXPECT_EQ(Pdc2Test::Get16(r.data()), r.size() - 2);
  // Sent 3 (the keep-alive counts), received 1, with text 2 and 1, binary 1 and 0.
  EXPECT_EQ(Bytes(r.end() - 14, r.end()), (Bytes{0, 3, 0, 1, 0, 2, 0, 1, 0, 1, 0, 0, 'X', 'Y'}));
}

}  // namespace
