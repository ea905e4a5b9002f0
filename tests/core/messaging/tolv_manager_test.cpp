// The message service manager and the IM channel over a scripted service: cookies,
// parameter negotiation, routing of channel messages, client errors and events, host
// acknowledgements and errors, stored-message delivery, the own icon, agents, the
// channel's TLVs, typing under the manual timer, and encryption over scripted CMS
// services.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/messaging/tolv_manager.h"
#include "core/net/error.h"
#include "interfaces/messaging_im_channel.h"
#include "interfaces/peer_agents.h"
#include "interfaces/security_cms.h"
#include "tests/core/net/net_test_util.h"
#include "tests/support/fake_stowbin_service.h"
#include "tests/support/manual_timer.h"
#include "tests/core/messaging/im_channel_recorder.h"

namespace {

using namespace NetTest;
using KVET::CComPtr;
using ZoltTest::SSentKemo;
using Octets = std::vector<uint8_t>;

// A channel message as sent: address and TLVs by tag.
struct SChannelMessage {
  tagKemoCookie cookie{};
  uint16_t channel = 0;
  std::string name;
  // Tags in the order they were sent, so a test can check order as well as presence; a repeated
  // tag would appear here twice.
  std::vector<uint16_t> tags;
  // Keyed by tag, so a repeated tag keeps its last value. Reading a missing tag with [] yields an
  // empty value, which is why presence is checked with count() or through the tag list.
  std::map<uint16_t, Octets> values;
};

// Reads the form the manager sends: 8 cookie bytes, a big-endian channel, a name behind a length
// byte, then TLVs to the end. The payload must hold the header and each value in full, because the
// lengths are taken as given. Incoming messages from ChannelMsg do not fit, since their user block
// has four more bytes after the name.
SChannelMessage Parse(const Octets& p) {
  SChannelMessage m;
  size_t at = 0;
  for (int i = 0; i < 8; ++i) m.cookie.bytes[i] = p[at++];
  m.channel = static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
  at += 2;
  const size_t n = p[at++];
  m.name.assign(p.begin() + at, p.begin() + at + n);
  at += n;
  // A TLV header takes four bytes, two for the tag and two for the length, so a shorter tail ends
  // the loop.
  while (at + 4 <= p.size()) {
    const uint16_t tag = static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
    const size_t length = static_cast<size_t>(p[at + 2] << 8 | p[at + 3]);
    at += 4;
    m.tags.push_back(tag);
    m.values[tag] = Octets(p.begin() + at, p.begin() + at + length);
    at += length;
  }
  return m;
}

// Joins the parts in the given order without separators or lengths; calls can be nested to build a
// TLV inside a TLV.
Octets TolvManagerCat(std::initializer_list<Octets> parts) {
  Octets out;
  for (const Octets& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// Big-endian, as on the wire: 512 becomes 02 00.
Octets U16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
Octets U32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}
// One length byte and then the characters, so "peer" takes five bytes, the first being 4. A single
// byte holds the length, which limits a name to 255 characters.
Octets Name(const std::string& name) {
  Octets out(name.size() + 1);
  out[0] = static_cast<uint8_t>(name.size());
  std::copy(name.begin(), name.end(), out.begin() + 1);
  return out;
}
// The length counts the value alone, not the four header bytes: Tlv(11, {}) is 00 0B 00 00, a TLV
// whose mere presence is the message.
Octets Tlv(uint16_t tag, const Octets& value) {
  return TolvManagerCat({U16(tag), U16(static_cast<uint16_t>(value.size())), value});
}
// Eight equal bytes, so a cookie that comes back in an answer is easy to recognise by its seed.
Octets CookieOf(uint8_t seed) { return Octets(8, seed); }
// A user block: name, warning level, no TLVs.
Octets User(const std::string& name) { return TolvManagerCat({Name(name), U16(0), U16(0)}); }
// An incoming channel message (command 7).
Octets ChannelMsg(uint8_t seed, uint16_t channel, const std::string& from, const Octets& tlvs) {
  // The sender is a whole user block rather than a bare name; the channel's own TLVs start after
  // the block's zero TLV count.
  return TolvManagerCat({CookieOf(seed), U16(channel), User(from), tlvs});
}
// The fragment form of a text IM.
Octets ImData(const std::string& text) {
  Octets body(text.begin(), text.end());
  // The length covers the four zero bytes before the text as well as the text, hence the + 4:
  // "hello" gives 9.
  return TolvManagerCat({{5, 1, 0, 1, 1, 1, 1}, U16(static_cast<uint16_t>(body.size() + 4)), U32(0), body});
}

using TListener = MessagingTest::TImChannelRecorder;

class TolvTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    // Installed before the manager exists and reset after it is released, so the manager's whole
    // life runs on the manual clock.
    m_timers = std::make_unique<ZoltTest::TManualTimers>();
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_TolvManager, IID_ITolvManagerInternal,
                                       reinterpret_cast<void**>(&m_manager)),
              S_OK);
    ASSERT_EQ(m_manager->Init(&m_session, &m_service), S_OK);
  }
  void TearDown() override {
    // The channel is set only by tests that called OpenChannel. The listener is a member of the
    // fixture, so it is unregistered while the channel is still held.
    if (m_channel) {
      CComPtr<IListenable> listenable;
      m_channel->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable));
      listenable->UnregisterListener(GUID_NULL, &m_listener);
    }
    m_channel.Release();
    m_manager.Release();
    // The recorded requests carry the contexts of their sends, so they are dropped before the core
    // fixture goes down.
    m_service.sent.clear();
    m_timers.reset();
    TCoreFixture::TearDown();
  }
  // Start-up: the query, the server's defaults, final start-up.
  void StartUp() {
    // S_FALSE means start-up is still pending: the manager has asked for the defaults, and the
    // reply of type 5 delivered next completes it.
    ASSERT_EQ(m_service.owner->OnStartup(&m_service, false), S_FALSE);
    ASSERT_EQ(m_service.Deliver(5, TolvManagerCat({U16(0), U32(3), U16(512), U32(0), U32(1000)}), nullptr), S_OK);
    ASSERT_EQ(m_service.owner->OnFinalStartup(&m_service, false), S_OK);
  }
  // Leaves the channel in m_channel, which is also what tells TearDown that there is a listener to
  // unregister.
  void OpenChannel() {
    ASSERT_EQ(m_manager->GetChannel(1, IID_IImChannelInternal, reinterpret_cast<void**>(&m_channel)),
              S_OK);
    CComPtr<IListenable> listenable;
    ASSERT_EQ(m_channel->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable)), S_OK);
    ASSERT_EQ(listenable->RegisterListener(GUID_NULL, &m_listener), S_OK);
  }
  // Returns copies in sending order, so back() is the latest request and an earlier result does
  // not change when more is sent.
  std::vector<SSentKemo> SentOf(uint16_t subtype) {
    std::vector<SSentKemo> out;
    for (const SSentKemo& kemo : m_service.sent) {
      if (kemo.subtype == subtype) out.push_back(kemo);
    }
    return out;
  }
  // Type 6 is the outgoing channel message. With none sent, the check fails and an empty message
  // comes back, so the test goes on without parsing a missing payload.
  SChannelMessage LastIm() {
    std::vector<SSentKemo> ims = SentOf(6);
    EXPECT_FALSE(ims.empty());
    return ims.empty() ? SChannelMessage{} : Parse(ims.back().payload);
  }
  // Each icon of a given size has the same bytes and timestamp, so a second call with that size
  // can supply the checksum to compare with.
  CComPtr<IBuddyIcon> Icon(int32_t bytes) {
    CComPtr<IBuddyIcon> icon;
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_BuddyIcon, IID_IBuddyIcon,
                                       reinterpret_cast<void**>(&icon)),
              S_OK);
    Octets data(static_cast<size_t>(bytes), 7);
    BufferPtr buffer;
    CreateBuffer(bytes, data.data(), &buffer);
    icon->Init(buffer, 1234, u"me.gif");
    return icon;
  }

  std::unique_ptr<ZoltTest::TManualTimers> m_timers;
  ZoltTest::TFakeStowbinService m_service;
  ZoltTest::TFakeStowbinSession m_session{u"Me Myself"};
  CComPtr<ITolvManagerInternal> m_manager;
  CComPtr<IImChannelInternal> m_channel;
  TListener m_listener;
};

TEST_F(TolvTest, CookiesDifferInOneMicrosecondAndCarryTheNameBits) {
  tagKemoCookie a{}, b{};
  ZOLT::TTolvManager::MakeCookie(u"Me", 100, 5, 1, &a);
  ZOLT::TTolvManager::MakeCookie(u"Me", 100, 5, 2, &b);
  // The two calls differ only in the last argument, 1 against 2, which must be enough to change
  // the cookie.
  EXPECT_NE(memcmp(a.bytes, b.bytes, 8), 0);
  for (const tagKemoCookie& c : {a, b}) {
    // Undoes the mixing of the name's first letter: x is 'M' (0x4D) xor the low seven bits of byte
    // 0. If those bits were 0x05, x would be 0x48, with bits 6 and 3 set; then byte 1 must have
    // bit 6 set and byte 4 bit 3, while the other five bytes have their own bit clear.
    const uint8_t x = static_cast<uint8_t>('M' ^ (c.bytes[0] & 0x7F));
    for (unsigned at = 1; at < 8; ++at) {
      const unsigned bit = 7 - at;  // byte 7 carries bit 0 of x, byte 1 bit 6
      EXPECT_EQ((c.bytes[at] >> bit) & 1u, (x >> bit) & 1u) << at;
    }
  }
  tagKemoCookie first{}, second{};
  // Two cookies asked for back to back must differ too, since there is no time between the calls
  // to rely on.
  ASSERT_EQ(m_manager->GenerateCookie(&first), S_OK);
  ASSERT_EQ(m_manager->GenerateCookie(&second), S_OK);
  EXPECT_NE(memcmp(first.bytes, second.bytes, 8), 0);
}

TEST_F(TolvTest, ChannelParametersBoundsAndTiming) {
  TolvChannelParams params{0, 512, 0};
  EXPECT_EQ(m_manager->SetChannelParams(0, &params), E_UNEXPECTED) << "before the defaults";
  ASSERT_EQ(m_service.owner->OnStartup(&m_service, false), S_FALSE);
  ASSERT_EQ(SentOf(4).size(), 1u);
  // The query goes out while start-up is still pending, so it is marked to bypass the service's
  // normal sending.
  EXPECT_TRUE(SentOf(4)[0].bypass);
  ASSERT_EQ(m_service.Deliver(5, TolvManagerCat({U16(0), U32(3), U16(512), U32(0), U32(1000)}), nullptr), S_OK);
  // The reply, not OnStartup, completes the start-up that was left pending with S_FALSE.
  EXPECT_EQ(m_service.startupCompletes, 1);
  struct Case {
    int32_t length;
    HRESULT expected;
  } cases[] = {{79, E_INVALIDARG}, {80, S_OK}, {8000, S_OK}, {8001, E_INVALIDARG}};
  // Both ends of the range 80 to 8000 are accepted and their outer neighbours refused. The order
  // matters: 8000 is the last accepted value, and the refused 8001 after it must leave that record
  // alone.
  for (const Case& c : cases) {
    params.maxMessageLength = c.length;
    EXPECT_EQ(m_manager->SetChannelParams(0, &params), c.expected) << c.length;
  }
  EXPECT_EQ(m_manager->SetChannelParams(3, &params), E_INVALIDARG) << "no handler";
  EXPECT_TRUE(SentOf(2).empty()) << "stored until final start-up";
  // A second default reply keeps the client's record.
  m_service.Deliver(5, TolvManagerCat({U16(0), U32(0), U16(300), U32(0), U32(7)}), nullptr);
  TolvChannelParams read{};
  ASSERT_EQ(m_manager->GetChannelParams(0, &read), S_OK);
  // Neither the refused 8001 nor the 300 of the second reply has replaced the stored value.
  EXPECT_EQ(read.maxMessageLength, 8000);
  ASSERT_EQ(m_service.owner->OnFinalStartup(&m_service, false), S_OK);
  ASSERT_EQ(SentOf(2).size(), 1u);
  EXPECT_TRUE(SentOf(2)[0].bypass);
  // Carries the stored 8000. The two 999s occur neither in the client's record nor in the server's
  // replies, so the manager supplies them.
  EXPECT_EQ(SentOf(2)[0].payload, TolvManagerCat({U16(0), U32(3), U16(8000), U16(999), U16(999), U32(0)}));
  params.maxMessageLength = 100;
  ASSERT_EQ(m_manager->SetChannelParams(0, &params), S_OK);
  EXPECT_EQ(SentOf(2).size(), 2u) << "after final start-up: sent at once";
  // Offline forgets every record.
  m_service.owner->OnStateChange(&m_service, ConnectionState_Offline, nullptr);
  // The same answer as before the first reply: after going offline, a new start-up has to fetch
  // the defaults again.
  EXPECT_EQ(m_manager->GetChannelParams(0, &read), E_UNEXPECTED);
}

TEST_F(TolvTest, ChannelMessagesWithoutAHandlerOrDataTlv) {
  StartUp();
  const size_t before = m_service.sent.size();
  // Channel 3 has no handler: client error 1 on channel 3 with the same cookie.
  m_service.Deliver(7, ChannelMsg(0x33, 3, "peer", Tlv(5, {1, 2})), nullptr);
  ASSERT_EQ(m_service.sent.size(), before + 1);
  EXPECT_EQ(m_service.sent.back().subtype, 11);
  // The error repeats the cookie, channel and bare name of the message, followed by the code; the
  // rest of the user block is not sent back.
  EXPECT_EQ(m_service.sent.back().payload, TolvManagerCat({CookieOf(0x33), U16(3), Name("peer"), U16(1)}));
  // Channel 1 without TLV 2 is dropped.
  OpenChannel();
  // TLV 5 holds a well-formed text, so the message is dropped for the missing tag 2 and not for
  // its content. The count of sent requests stays the same: unlike a channel without a handler,
  // this gets no client error.
  m_service.Deliver(7, ChannelMsg(0x34, 1, "peer", Tlv(5, ImData("x"))), nullptr);
  EXPECT_TRUE(m_listener.texts.empty());
  EXPECT_EQ(m_service.sent.size(), before + 1);
  m_service.Deliver(7, ChannelMsg(0x35, 1, "peer", Tlv(2, ImData("hello"))), nullptr);
  ASSERT_EQ(m_listener.texts.size(), 1u);
  EXPECT_EQ(m_listener.texts[0], u"hello");
  // A damaged IM is dropped without an answer.
  m_service.Deliver(7, ChannelMsg(0x36, 1, "peer", Tlv(2, {1, 1, 0, 2, 0, 0})), nullptr);
  EXPECT_EQ(m_listener.texts.size(), 1u);
  EXPECT_EQ(m_service.sent.size(), before + 1);
}

TEST_F(TolvTest, StoredMessagesIconAndAgents) {
  StartUp();
  CComPtr<IStringList> one;
  CreateStringList(&one);
  one->AddString(u"7");
  const size_t before = m_service.sent.size();
  // With an id in the list the call fails and sends nothing, whereas a null list asks for delivery
  // with an empty request.
  EXPECT_EQ(m_manager->DeliverStoredIms(nullptr, one, nullptr), E_UNEXPECTED);
  EXPECT_EQ(m_service.sent.size(), before);
  EXPECT_EQ(m_manager->DeliverStoredIms(nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(m_service.sent.back().subtype, 16);
  EXPECT_TRUE(m_service.sent.back().payload.empty());

  // The limit is 7168 bytes (7 x 1024), so 7169 is the smallest size refused and 7168, used below,
  // the largest accepted.
  EXPECT_EQ(m_manager->SetBuddyIcon(Icon(7169)), static_cast<HRESULT>(0x80040201u));
  BufferPtr none = NewBuffer();
  EXPECT_EQ(m_manager->DumpBuddyIconDesc(none, 1), S_FALSE) << "the larger icon was not kept";
  ASSERT_EQ(m_manager->SetBuddyIcon(Icon(7168)), S_OK);
  BufferPtr desc = NewBuffer();
  ASSERT_EQ(m_manager->DumpBuddyIconDesc(desc, 5), S_OK);
  // Writing moved the cursor to the end, so it goes back to the start before the block is read.
  desc->SetPosition(0);
  TlvPtr block;
  ASSERT_EQ(desc->GetTlvBlock(&block), S_OK);
  BuddyIconDescription parsed{};
  uint16_t flag = 0;
  ASSERT_EQ(m_manager->ParseBuddyIconDesc(block, &parsed, &flag), S_OK);
  uint16_t checksum = 0;
  // A new icon of the same size has the same bytes, so its checksum must equal the one read from
  // the descriptor.
  Icon(7168)->GetChecksum(&checksum);
  EXPECT_EQ(parsed.size, 7168);
  EXPECT_EQ(parsed.checksum, checksum);
  EXPECT_EQ(parsed.timestamp, 1234u);
  EXPECT_EQ(flag, 1) << "any non-zero flag is written as 1";

  CComPtr<IGenericAgent> generic, again;
  ASSERT_EQ(m_manager->GetAgent(GUID_NULL, IID_IGenericAgent, reinterpret_cast<void**>(&generic)),
            S_OK);
  ASSERT_EQ(m_manager->GetAgent(GUID_NULL, IID_IGenericAgent, reinterpret_cast<void**>(&again)),
            S_OK);
  // While a reference is held, a second request for the same id returns the same object.
  EXPECT_EQ(generic.Get(), again.Get());
  // Both references have to go before the next request, or the registry would still find the first
  // agent.
  again.Release();
  generic.Release();
  CComPtr<IGenericAgent> fresh;
  ASSERT_EQ(m_manager->GetAgent(GUID_NULL, IID_IGenericAgent, reinterpret_cast<void**>(&fresh)),
            S_OK) << "a released agent left the registry";
  // The audio/video agent's class is not built: the client session goes on without it.
  CComPtr<IUnknown> av;
  EXPECT_EQ(m_manager->GetAgent(RVID_RtcVideo, IID_IRtavAgent, reinterpret_cast<void**>(&av)),
            E_FAIL);
  EXPECT_FALSE(av);
  EXPECT_EQ(m_manager->GetAgent(GUID_NULL, IID_IGenericAgent, nullptr), E_POINTER);
}

TEST_F(TolvTest, FirstImAsksForAcknowledgementAndCarriesTheIcon) {
  StartUp();
  OpenChannel();
  ASSERT_EQ(m_manager->SetBuddyIcon(Icon(100)), S_OK);
  ASSERT_EQ(m_channel->SendMessage(u"Peer One", u"hi", u"en", 0, nullptr), S_OK);
  SChannelMessage first = LastIm();
  EXPECT_EQ(first.channel, 1);
  EXPECT_EQ(first.name, "Peer One");
  // TLV 3 asks the host for an acknowledgement, and TLV 8 carries the icon descriptor behind the
  // text in TLV 2.
  EXPECT_EQ(first.tags, (std::vector<uint16_t>{2, 3, 8}));
  // The descriptor is 4 + 2 + 2 + 4 = 12 bytes. The return flag is the first 16-bit field, so byte
  // 5 is its low byte.
  ASSERT_EQ(first.values[8].size(), 12u);
  EXPECT_EQ(first.values[8][5], 1) << "return flag 1";
  // The acknowledgement comes with the request's context.
  SSentKemo sent = SentOf(6).back();
  // The request is found by its context, since the cookie delivered here is a made-up one. The
  // name comes back as "peerone" and the next send uses "peer one"; both count as "Peer One",
  // because case and spaces do not matter when peers are compared.
  m_service.Deliver(12, TolvManagerCat({CookieOf(1), U16(1), Name("peerone")}), sent.context);
  ASSERT_EQ(m_listener.acks.size(), 1u);
  ASSERT_EQ(m_channel->SendMessage(u"peer one", u"again", u"en", 0, nullptr), S_OK);
  EXPECT_EQ(LastIm().tags, (std::vector<uint16_t>{2})) << "neither TLV 3 nor 8";
  // A peer's descriptor with return flag 1 makes ours due again, with flag 0.
  m_service.Deliver(
      7,
      ChannelMsg(9, 1, "Peer One",
                 TolvManagerCat({Tlv(2, ImData("yo")),
                                 Tlv(8, TolvManagerCat({U32(5), U16(1), U16(0), U32(1)}))})),
      nullptr);
  ASSERT_EQ(m_listener.flags.size(), 1u);
  EXPECT_EQ(m_listener.flags[0], ImFlags_BuddyIcon);
  ASSERT_EQ(m_channel->SendMessage(u"Peer One", u"icon", u"en", 0, nullptr), S_OK);
  SChannelMessage third = LastIm();
  EXPECT_EQ(third.tags, (std::vector<uint16_t>{2, 8}));
  // Flag 0 answers without asking for the peer's descriptor in turn, so the exchange ends here.
  EXPECT_EQ(third.values[8][5], 0);
  // An icon change makes the descriptor due for every known peer.
  m_manager->SetBuddyIcon(Icon(200));
  m_channel->SendMessage(u"Peer One", u"new icon", u"en", 0, nullptr);
  EXPECT_EQ(LastIm().tags, (std::vector<uint16_t>{2, 8}));
}

TEST_F(TolvTest, ImFlagsBecomeTlvsAndTheOtherWayRound) {
  StartUp();
  OpenChannel();
  // Makes the peer known beforehand, so the messages below are not a first IM that would ask for
  // an acknowledgement by itself.
  m_channel->CreateSession(u"peer");
  CComPtr<IIm> im;
  ASSERT_EQ(m_channel->CreateMessage(u"x", u"en", ImFlags_NotSendable, &im), S_OK);
  const size_t before = m_service.sent.size();
  // A message that is not sendable is refused before anything reaches the service.
  EXPECT_EQ(m_channel->SendMessageEx(u"peer", im, nullptr), E_INVALIDARG);
  EXPECT_EQ(m_service.sent.size(), before);
  im->SetFlags(ImFlags_AutoResponse | ImFlags_Offline | ImFlags_RequestIcon | ImFlags_Extra);
  ASSERT_EQ(m_channel->SendMessageEx(u"peer", im, nullptr), S_OK);
  // The four flags give TLVs 4, 6, 9 and 10. The incoming message below maps 4, 6 and 10 back to
  // auto-response, offline and extra, which leaves 9 for the icon request.
  EXPECT_EQ(LastIm().tags, (std::vector<uint16_t>{2, 3, 4, 6, 9, 10})) << "0x04 forces TLV 3";
  // With the target-instance preference and a known instance 3: TLVs 18 and 21.
  m_service.Deliver(7,
                    ChannelMsg(2, 1, "peer",
                               TolvManagerCat({Tlv(2, ImData("a")), Tlv(19, U32(3)), Tlv(4, {}),
                                               Tlv(6, {}), Tlv(10, {})})),
                    nullptr);
  ASSERT_EQ(m_listener.flags.size(), 1u);
  EXPECT_EQ(m_listener.flags[0], ImFlags_AutoResponse | ImFlags_Offline | ImFlags_Extra);
  ASSERT_EQ(m_channel->SetPreference(ImChannelPreference_TargetInstance, 1), S_OK);
  im->SetFlags(0);
  ASSERT_EQ(m_channel->SendMessageEx(u"peer", im, nullptr), S_OK);
  SChannelMessage addressed = LastIm();
  // The peer announced instance 3 in four bytes, but it is sent back in a single one.
  EXPECT_EQ(addressed.values[18], Octets{3});
  EXPECT_TRUE(addressed.values.count(21));
  EXPECT_EQ(m_channel->SetPreference(2, 1), E_INVALIDARG);
}

TEST_F(TolvTest, TypingEventsExpireAndSessionsEnd) {
  StartUp();
  OpenChannel();
  EXPECT_EQ(m_channel->SetInputState(u"peer", InputState_Typing), E_FAIL) << "no IM session";
  m_service.Deliver(7, ChannelMsg(2, 1, "peer", Tlv(2, ImData("a"))), nullptr);
  // A session alone is not enough: typing is sent only after the peer has shown, with TLV 11, that
  // it wants such events. Until then the call returns S_FALSE and sends nothing.
  EXPECT_EQ(m_channel->SetInputState(u"peer", InputState_Typing), S_FALSE) << "no TLV 11 yet";
  m_service.Deliver(7, ChannelMsg(3, 1, "peer", TolvManagerCat({Tlv(2, ImData("b")), Tlv(11, {})})), nullptr);
  const size_t before = SentOf(20).size();
  EXPECT_EQ(m_channel->SetInputState(u"peer", InputState_Typing), S_OK);
  EXPECT_EQ(m_channel->SetInputState(u"peer", InputState_Typing), S_FALSE) << "sent once";
  EXPECT_EQ(SentOf(20).size(), before + 1);

  m_service.Deliver(20, TolvManagerCat({CookieOf(0), U16(1), Name("peer"), U16(1)}), nullptr);
  EXPECT_EQ(m_listener.states, (std::vector<InputState>{1}));
  // Stops one second short of the limit: 119000 + 1000 ms makes 120 s, and the listener gets state
  // 0 only with the second step.
  m_timers->Advance(119000);
  EXPECT_EQ(m_listener.states.size(), 1u);
  m_timers->Advance(1000);
  EXPECT_EQ(m_listener.states, (std::vector<InputState>{1, 0})) << "typing expires after 120 s";

  // Event 15 reaches the listeners even for a peer without a record.
  m_service.Deliver(20, TolvManagerCat({CookieOf(0), U16(1), Name("stranger"), U16(15)}), nullptr);
  EXPECT_EQ(m_listener.ended, (std::vector<std::u16string>{u"stranger"}));

  // Ending every session sends state 0 (last sent was 1) and, after a message, event 15.
  ASSERT_EQ(m_channel->SendMessage(u"peer", u"c", u"en", 0, nullptr), S_OK);
  m_service.Deliver(12, TolvManagerCat({CookieOf(0), U16(1), Name("peer")}), SentOf(6).back().context);
  // Makes 1 the last state sent to the peer, so that ending the session has something to take
  // back. The events are counted after this call, which leaves just those of EndSession to
  // compare.
  m_channel->SetInputState(u"peer", InputState_Typing);
  const size_t events = SentOf(20).size();
  ASSERT_EQ(m_channel->EndSession(u""), S_OK);
  std::vector<SSentKemo> sent = SentOf(20);
  ASSERT_EQ(sent.size(), events + 2);
  // The state is cleared before the end event, so the peer does not keep showing someone typing in
  // a closed session.
  EXPECT_EQ(sent[events].payload, TolvManagerCat({CookieOf(0), U16(1), Name("peer"), U16(0)}));
  EXPECT_EQ(sent[events + 1].payload, TolvManagerCat({CookieOf(0), U16(1), Name("peer"), U16(15)}));
  EXPECT_EQ(m_channel->SetInputState(u"peer", InputState_Typing), E_FAIL) << "forgotten";
}

TEST_F(TolvTest, HostErrorsTimeOutsAndWarnings) {
  StartUp();
  OpenChannel();
  // Without TLV 3 a time-out is ignored; with it, it reaches OnHostError.
  m_channel->CreateSession(u"peer");
  // The session created above makes this an ordinary message without TLV 3, so no one is waiting
  // for its acknowledgement.
  ASSERT_EQ(m_channel->SendMessage(u"peer", u"quiet", u"en", 0, nullptr), S_OK);
  m_service.owner->OnTimeout(&m_service, 6, SentOf(6).back().context);
  EXPECT_TRUE(m_listener.errors.empty());
  ASSERT_EQ(m_channel->SendMessage(u"peer", u"loud", u"en", ImFlags_HostAck, nullptr), S_OK);
  m_service.owner->OnTimeout(&m_service, 6, SentOf(6).back().context);
  EXPECT_EQ(m_listener.errors.size(), 1u);
  // An error reply reaches it too.
  ASSERT_EQ(m_channel->SendMessage(u"peer", u"refused", u"en", ImFlags_HostAck, nullptr), S_OK);
  // The error reply carries only a code; the context ties it to the message it refuses.
  m_service.Deliver(1, U16(4), SentOf(6).back().context);
  EXPECT_EQ(m_listener.errors.size(), 2u);
  // A client error about one of our IMs.
  m_service.Deliver(11, TolvManagerCat({CookieOf(4), U16(1), Name("peer"), U16(2), {9}}), nullptr);
  // The trailing byte 9 after the code does not disturb the reading: the listener gets code 2.
  EXPECT_EQ(m_listener.clientErrors, (std::vector<ClientErrorCode>{2}));
}

// CMS services that sign as "S(" + bytes + ")" and envelope as "E(" + bytes + ")".
class TScriptedCms : public ICmsServices, public IClassFactory {
 public:
  // Each interface gets the pointer of its own base, as the two bases have separate IUnknown
  // parts. IUnknown is answered from the class factory side each time, so the object has one
  // identity.
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    *out = nullptr;
    if (IsEqualGUID(iid, IID_ICmsServices)) *out = static_cast<ICmsServices*>(this);
    if (IsEqualGUID(iid, IID_IClassFactory) || IsEqualGUID(iid, IID_IUnknown)) {
      *out = static_cast<IClassFactory*>(this);
    }
    return *out ? S_OK : E_NOINTERFACE;
  }
  // The object lives on the test's stack, so the counts are constants and Release does not destroy
  // it.
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  // Hands out this same object instead of a new one, so the test can set verifyResult and read
  // recipients on the instance the channel uses.
  HRESULT CreateInstance(IUnknown*, const GUID& iid, void** out) override {
    return QueryInterface(iid, out);
  }
  HRESULT LockServer(int) override { return S_OK; }
  // Content "abc" becomes "E(abc)". The content is rewound first so that all of it is copied, and
  // the result so that its reader starts at the head.
  static HRESULT Wrap(const char* head, IBuffer* content, IBuffer** out) {
    BufferPtr made = NewBuffer();
    made->PutBlock(2, reinterpret_cast<const uint8_t*>(head));
    content->SetPosition(0);
    made->PutBuffer(content);
    made->PutU08(')');
    made->SetPosition(0);
    *out = made.Detach();
    return S_OK;
  }
  static HRESULT Unwrap(const char* head, IBuffer* message, IBuffer** out) {
    int32_t total = 0;
    message->GetTotalBytes(&total);
    uint8_t first[2] = {};
    message->SetPosition(0);
    // Three bytes are the head and the closing bracket, the least a wrapped message can have. Only
    // the first head byte is compared, which is enough to tell "E(" from "S(". Reading the head
    // leaves the cursor on the content, so for "E(abc)" the next 6 - 3 = 3 bytes are "abc".
    if (total < 3 || message->GetBlock(2, first) != S_OK || first[0] != head[0]) return E_FAIL;
    return message->GetBuffer(total - 3, out);
  }
  HRESULT EncryptMessage(IBuffer* content, int32_t count, IX509Certificate**, IBuffer** out) override {
    recipients = count;
    return Wrap("E(", content, out);
  }
  HRESULT DecryptMessage(IBuffer* message, IBuffer** out) override { return Unwrap("E(", message, out); }
  HRESULT SymEncryptMessage(IBuffer*, ISymmetricKey*, IBuffer**) override { return E_NOTIMPL; }
  HRESULT SymDecryptMessage(IBuffer*, ISymmetricKey*, IBuffer**) override { return E_NOTIMPL; }
  HRESULT SignMessage(IBuffer* content, IX509Certificate*, IBuffer** out) override {
    return Wrap("S(", content, out);
  }
  HRESULT VerifyMessage(IBuffer* message, IBuffer** content, IX509Certificate**) override {
    HRESULT hr = Unwrap("S(", message, content);
    // A message that is not signed fails here before the scripted result counts. Otherwise the
    // content has already been handed out, even when verifyResult is an error.
    return FAILED(hr) ? hr : verifyResult;
  }
  HRESULT CreateSignature(IBuffer*, IX509Certificate*, IBuffer**) override { return E_NOTIMPL; }
  HRESULT VerifySignature(IBuffer*, IBuffer*, IX509Certificate**) override { return E_NOTIMPL; }
  HRESULT CreateSymmetricKey(ISymmetricKey**) override { return E_NOTIMPL; }
  int32_t recipients = 0;
  HRESULT verifyResult = S_OK;
};

TEST_F(TolvTest, EncryptionGoesThroughTheSecurityServices) {
  StartUp();
  OpenChannel();
  TScriptedCms cms;
  ASSERT_EQ(DwemRegisterClassObject(CLSID_SecurityServices, static_cast<IClassFactory*>(&cms)), S_OK);
  // The scripted services ignore the certificates they are given, so a pointer that is not null is
  // all the channel needs.
  IX509Certificate* fake = reinterpret_cast<IX509Certificate*>(&cms);
  struct Case {
    // A failed verification does not hide the text: DecryptMessage returns S_FALSE, puts the
    // verification code in the status and still restores the message.
    HRESULT verify;
    HRESULT expected;
  } cases[] = {{S_OK, S_OK}, {static_cast<HRESULT>(0x80040300u), S_FALSE}};
  for (const Case& c : cases) {
    cms.verifyResult = c.verify;
    CComPtr<IIm> im;
    ASSERT_EQ(m_channel->CreateMessage(u"secret words", u"en", 0, &im), S_OK);
    im->SetType(u"text/plain");
    ASSERT_EQ(m_channel->EncryptMessage(im, fake, fake, fake, nullptr), S_OK);
    // Of the three certificates passed in, two count as recipients of the envelope.
    EXPECT_EQ(cms.recipients, 2);
    char16_t* type = nullptr;
    im->GetType(&type);
    EXPECT_EQ(Take(type), kAppPkcs7MimeType);
    // Starts at 1, a value neither case expects, so the check below shows that the status was
    // written.
    int32_t status = 1;
    EXPECT_EQ(m_channel->DecryptMessage(im, nullptr, &status), c.expected);
    EXPECT_EQ(status, c.verify);
    char16_t* text = nullptr;
    im->GetText(&text);
    EXPECT_EQ(Take(text), u"secret words");
  }
  CComPtr<IIm> plain;
  ASSERT_EQ(m_channel->CreateMessage(u"plain", u"en", 0, &plain), S_OK);
  int32_t status = 7;
  EXPECT_EQ(m_channel->DecryptMessage(plain, nullptr, &status), E_FAIL);
  EXPECT_EQ(status, 7) << "a failure before verification leaves the status";
  // The registration points to an object on this test's stack, so it must be gone before the test
  // returns.
  DwemUnregisterClassObject(CLSID_SecurityServices);
}

}  // namespace
