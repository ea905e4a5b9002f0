// The VYX message channel (channel 4) and directory queries (group 0x15) through a
// signed-on session and the PELAN server: the flag TLVs a message carries, its time as
// the sender gave it, client events ignored, queries with replies in several parts,
// errors and time-outs.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "interfaces/messaging_vyx.h"
#include "interfaces/session_listenable.h"
#include "tests/core/messaging/service_session_fixture.h"
#include "tests/support/fake_object.h"

namespace {

using MessagingTest::BufferBytes;
using MessagingTest::Bytes;
using MessagingTest::Narrow;
using MessagingTest::Text;
using PelanTest::SFamilyReply;
using PelanTest::TPelanVyxService;

// Checks that messages, client errors and queries leave the client in the right form and that what
// comes back reaches the listeners. Messages sent to the session's own name return to it, so one
// session plays both sender and receiver. The fixture signs on, fetches the channel and the query
// manager, and registers a recording listener on each; the tests then pump until enough lines were
// heard. Traffic that the client did not ask for is pushed from the server side. The listeners
// must be unregistered before the two interfaces are released.
constexpr char16_t kSelf[] = u"Test User";  // the session's own account on the server

// What the channel's listener heard.
class TChannelHeard : public IVyxChannelListener {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IVyxChannelListener, static_cast<IVyxChannelListener*>(this)})
 public:
  std::vector<std::string> heard;
  std::vector<int32_t> times;
  std::vector<Bytes> bodies;
  // The line holds only sender and flags; time and body go to lists of their own, because the time
  // varies between runs. A missing sender leaves the name null. The name returned by GetScreenName
  // belongs to the caller and is freed here.
  HRESULT OnMessageReceived(IVyxChannel*, IUser* sender, const tagKemoCookie&, IBuffer* body,
                            int32_t flags, int32_t time) override {
    char16_t* name = nullptr;
    if (sender) sender->GetScreenName(&name);
    heard.push_back("message from " + Narrow(name) + " flags " + std::to_string(flags));
    QuibFreeString(name);
    times.push_back(time);
    bodies.push_back(BufferBytes(body));
    return S_OK;
  }
  HRESULT OnClientError(IVyxChannel*, const char16_t* name, const tagKemoCookie&, uint16_t code,
                        IBuffer* data) override {
    heard.push_back("client error " + Narrow(name) + " " + std::to_string(code) + " " +
                    PelanTest::Hex(BufferBytes(data)));
    return S_OK;
  }
  HRESULT OnHostError(IVyxChannel*, const char16_t* name, IUnknown*, IError*) override {
    heard.push_back("host error " + Narrow(name));
    return S_OK;
  }
  // The line tells whether a context came back, not which one, so a test using it proves presence
  // and not identity.
  HRESULT OnHostAck(IVyxChannel*, const char16_t* name, IUnknown* context) override {
    heard.push_back("ack " + Narrow(name) + (context ? " with context" : ""));
    return S_OK;
  }
};

// What the query listener heard.
class TQueryHeard : public IVyxManagerListener {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IVyxManagerListener, static_cast<IVyxManagerListener*>(this)})
 public:
  std::vector<std::string> heard;
  std::vector<IUnknown*> contexts;
  // The suffix " more" marks a part that others will follow, which lets a test check order and end
  // of a series in one comparison.
  HRESULT OnQueryReply(IBuffer* reply, IUnknown* context, bool more) override {
    const Bytes bytes = BufferBytes(reply);
    heard.push_back("reply " + std::string(bytes.begin(), bytes.end()) + (more ? " more" : ""));
    contexts.push_back(context);
    return S_OK;
  }
  HRESULT OnQueryError(IError* error, IUnknown* context) override {
    const MessagingTest::SErrorSeen seen = MessagingTest::Seen(error);
    heard.push_back("error " + std::to_string(seen.category) + " " + std::to_string(seen.code));
    contexts.push_back(context);
    return S_OK;
  }
};

// Passes the length explicitly, so the text may contain zero bytes and no terminator ends up in
// the buffer.
KVET::CComPtr<IBuffer> BufferOf(const std::string& text) {
  KVET::CComPtr<IBuffer> buffer;
  CreateBuffer(static_cast<int32_t>(text.size()), reinterpret_cast<const uint8_t*>(text.data()),
               &buffer);
  return buffer;
}

class VyxTest : public MessagingTest::ServiceSessionTest {
 protected:
  void SetUp() override {
    ServiceSessionTest::SetUp();
    // A failed ASSERT in a called function returns only from that function. Without this check
    // SetUp would go on to sign on with a session that was never built.
    if (HasFatalFailure()) return;
    SignOn();
    if (HasFatalFailure()) return;
    // The channel is reached through the manager of another group, by its number 4, while queries
    // have a manager of their own. This manager pointer is local and is dropped when SetUp ends;
    // the channel is held separately.
    KVET::CComPtr<ITolvManager> tolv = Manager<ITolvManager>(PelanTest::kTolvGroup, IID_ITolvManager);
    ASSERT_TRUE(tolv);
    ASSERT_EQ(tolv->GetChannel(4, IID_IVyxChannel, reinterpret_cast<void**>(&m_channel)), S_OK);
    Listen(m_channel, &m_channelHeard);
    m_queries = Manager<IVyxManager>(PelanTest::kVyxGroup, IID_IVyxManager);
    ASSERT_TRUE(m_queries);
    Listen(m_queries, &m_queryHeard);
  }
  // The listeners are fixture members and not heap objects, so they are taken off before the
  // interfaces go. SetUp may have stopped early, in which case the pointers are still null and
  // Unlisten does nothing for them.
  void ReleaseManagers() override {
    Unlisten(m_channel, &m_channelHeard);
    Unlisten(m_queries, &m_queryHeard);
    m_channel.Release();
    m_queries.Release();
  }
  // Returns void because gtest's ASSERT macros need it; a failure here marks the test as failed
  // but does not stop the caller.
  static void Listen(IUnknown* object, IUnknown* listener) {
    KVET::CComQIPtr<IListenable, &IID_IListenable> listenable(object);
    ASSERT_TRUE(listenable);
    ASSERT_EQ(listenable->RegisterListener(GUID_NULL, listener), S_OK);
  }
  static void Unlisten(IUnknown* object, IUnknown* listener) {
    KVET::CComQIPtr<IListenable, &IID_IListenable> listenable(object);
    if (listenable) listenable->UnregisterListener(GUID_NULL, listener);
  }
  // Pumps until the channel listener holds at least n lines, counted since the last clear. Use it
  // before reading the list, as callbacks arrive only during the pump.
  bool WaitChannel(size_t n) {
    return QuibTest::RunUntil([&] { return m_channelHeard.heard.size() >= n; });
  }
  bool WaitQueries(size_t n) {
    return QuibTest::RunUntil([&] { return m_queryHeard.heard.size() >= n; });
  }
  // Sends a frame from the server that answers no request. The lambda takes the frame by value, so
  // it does not depend on this function's locals whenever the connection runs it.
  bool PushTolv(uint16_t type, const Bytes& body) {
    PelanTest::SKemo kemo;
    kemo.group = PelanTest::kTolvGroup;
    kemo.type = type;
    kemo.body = body;
    return m_server.Post(Connection(), [kemo](PelanTest::TPelanConnection& c) { c.SendKemo(kemo); });
  }

  KVET::CComPtr<IVyxChannel> m_channel;
  KVET::CComPtr<IVyxManager> m_queries;
  TChannelHeard m_channelHeard;
  TQueryHeard m_queryHeard;
};

TEST_F(VyxTest, MessagesCarryTheirFlagTlvsAndArriveWithTheirFlags) {
  struct Case {
    uint32_t flags;
    std::vector<uint16_t> tags;
    std::vector<std::string> heard;
  };
  // TLV 5 is the body, and each flag bit adds an empty TLV: 1 gives 3, 2 gives 4 and 4 gives 6.
  // Flags 0x07 therefore send 5, 3, 4, 6. The receiver sees only 6, that is 2 + 4, because bit 1
  // asks for the acknowledgement and is not passed on to the recipient.
  const Case cases[] = {
      {0, {5}, {"message from Test User flags 0"}},
      {0x02, {5, 4}, {"message from Test User flags 2"}},
      {0x07, {5, 3, 4, 6}, {"message from Test User flags 6", "ack Test User with context"}},
  };
  KVET::CComPtr<IStringList> context;
  ASSERT_EQ(CreateStringList(&context), S_OK);
  // The server's list of messages is not cleared between cases, so this index picks the one
  // belonging to the current case.
  size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    m_channelHeard.heard.clear();
    m_channelHeard.times.clear();
    // Taken before sending, in whole seconds, as the lower bound for the arrival time checked
    // below.
    const int32_t before = static_cast<int32_t>(std::time(nullptr));
    ASSERT_EQ(m_channel->SendMessage(kSelf, BufferOf("opaque"), c.flags, context), S_OK);
    ASSERT_TRUE(WaitChannel(c.heard.size())) << m_server.FailureText();
    // The callbacks and the server's record are separate, so the record is waited for as well
    // before it is indexed.
    ASSERT_TRUE(QuibTest::RunUntil([&] { return m_tolv->MessageTlvs(0).size() > sent; }));
    const PelanTest::TTlvList tlvs = m_tolv->MessageTlvs(0)[sent++];
    std::vector<uint16_t> tags;
    for (const PelanTest::STlv& tlv : tlvs) tags.push_back(tlv.tag);
    EXPECT_EQ(tags, c.tags);
    for (const PelanTest::STlv& tlv : tlvs) {
      // Flag TLVs have meaning by their presence alone; a value in one of them would be an error.
      if (tlv.tag != 5) {
        EXPECT_TRUE(tlv.value.empty()) << tlv.tag;
      }
    }
    EXPECT_EQ(PelanTest::FindTlv(tlvs, 5)->value, Text("opaque"));
    std::vector<std::string> heard = m_channelHeard.heard;  // the ack may come first
    std::sort(heard.begin(), heard.end());
    std::vector<std::string> expected = c.heard;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(heard, expected);
    // The bodies are kept across cases, hence the last entry and not the first.
    EXPECT_EQ(m_channelHeard.bodies.back(), Text("opaque"));
    ASSERT_FALSE(m_channelHeard.times.empty());
    EXPECT_GE(m_channelHeard.times[0], before) << "without TLV 22: the time of arrival";
    EXPECT_LE(m_channelHeard.times[0], static_cast<int32_t>(std::time(nullptr)));
  }
  EXPECT_EQ(m_channel->SendMessage(kSelf, nullptr, 0, nullptr), E_POINTER);
  EXPECT_EQ(m_channel->SendMessage(nullptr, BufferOf("x"), 0, nullptr), E_POINTER);
}

TEST_F(VyxTest, TheSendersTimeIsPassedOnUnchanged) {
  const Bytes cookie(8, 0x11);
  const Bytes time = {0x00, 0x00, 0x03, 0xE8};  // 1000 s after 1970, far from the local clock
  // TLV 22 holds the time as a big-endian number, 0x3E8 = 1000, and the empty TLV 6 comes out as
  // flag 4.
  ASSERT_TRUE(PushTolv(7, TPelanVyxService::ChannelMessage(
                              cookie, "Peer", {{5, Text("body")}, {22, time}, {6, {}}})));
  ASSERT_TRUE(WaitChannel(1));
  EXPECT_EQ(m_channelHeard.heard[0], "message from Peer flags 4");
  EXPECT_EQ(m_channelHeard.times[0], 1000);
  EXPECT_EQ(m_channelHeard.bodies[0], Text("body"));
}

TEST_F(VyxTest, ClientEventsAreIgnoredAndClientErrorsReported) {
  Bytes event = TPelanVyxService::ChannelAddress(Bytes(8, 0), "Peer");
  PelanTest::PutU16(event, 2);
  // Pushed before the client error is sent, so that the error coming back serves as a marker: once
  // it is heard, the event has had its turn. Without the marker, silence would prove nothing.
  ASSERT_TRUE(PushTolv(20, event));
  tagKemoCookie cookie{};
  ASSERT_EQ(m_channel->SendClientError(kSelf, cookie, 3, BufferOf("why")), S_OK);
  ASSERT_TRUE(WaitChannel(1));
  QuibDispatchMessages(-1);
  ASSERT_EQ(m_channelHeard.heard.size(), 1u) << "the event came first and gave nothing";
  // The data is shown in hex: 77 68 79 is "why". The 3 before it is the error code given to
  // SendClientError.
  EXPECT_EQ(m_channelHeard.heard[0], "client error Test User 3 77 68 79");
  EXPECT_EQ(m_channel->SendClientError(nullptr, cookie, 3, nullptr), E_POINTER);
}

TEST_F(VyxTest, RepliesWithMoreToComeCarryTheirQuerysContext) {
  // The flag on the first reply keeps the query pending, so the second part still finds its
  // context. The reply without the flag ends it.
  m_vyx->SetReplies(2, {{3, TPelanVyxService::Reply(Text("one")), PelanTest::kKemoMoreFlag},
                        {3, TPelanVyxService::Reply(Text("two"))}});
  KVET::CComPtr<IStringList> context;
  ASSERT_EQ(CreateStringList(&context), S_OK);
  ASSERT_EQ(m_queries->QueryDatabase(BufferOf("select"), context), S_OK);
  ASSERT_TRUE(WaitQueries(2));
  EXPECT_EQ(m_queryHeard.heard, (std::vector<std::string>{"reply one more", "reply two"}));
  EXPECT_EQ(m_queryHeard.contexts,
            (std::vector<IUnknown*>{context.Get(), context.Get()}));
  // Two replies came from a single command; the client does not ask again for the next part.
  ASSERT_EQ(m_vyx->Commands(2).size(), 1u);
  Bytes query;
  PelanTest::PutTlv(query, 1, Text("select"));
  EXPECT_EQ(m_vyx->Commands(2)[0].body, query);
  EXPECT_EQ(m_queries->QueryDatabase(nullptr, nullptr), E_POINTER);
}

TEST_F(VyxTest, RepliesWithoutDataOrRequestAndFailures) {
  KVET::CComPtr<IStringList> context;
  ASSERT_EQ(CreateStringList(&context), S_OK);
  struct Case {
    const char* what;
    std::vector<SFamilyReply> replies;
    const char* heard;
    bool withContext;
  };
  // A reply body with TLV 2 but no TLV 1, which is where the listener's data would be.
  Bytes noData;
  PelanTest::PutTlv(noData, 2, Text("other"));
  // In the first case the part without data is skipped silently, yet its more flag keeps the query
  // open, so "x" still arrives with the context. In the second, the code 00 05 reaches the
  // listener as 5 in category 3.
  const Case cases[] = {
      {"no TLV 1, then a reply",
       {{3, noData, PelanTest::kKemoMoreFlag}, {3, TPelanVyxService::Reply(Text("x"))}},
       "reply x", true},
      {"server error", {{1, {0x00, 0x05}}}, "error 3 5", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_queryHeard.heard.clear();
    m_queryHeard.contexts.clear();
    m_vyx->SetReplies(2, c.replies);
    ASSERT_EQ(m_queries->QueryDatabase(BufferOf("q"), context), S_OK);
    ASSERT_TRUE(WaitQueries(1));
    // One line is already there; pumping again would bring out a second callback, which the size
    // check then rejects.
    QuibDispatchMessages(-1);
    ASSERT_EQ(m_queryHeard.heard.size(), 1u);
    EXPECT_EQ(m_queryHeard.heard[0], c.heard);
    EXPECT_EQ(m_queryHeard.contexts[0], static_cast<IUnknown*>(context.Get()));
  }
  // Without a pending query: a reply has no context, an error reaches nobody.
  m_queryHeard.heard.clear();
  m_queryHeard.contexts.clear();
  // The error is pushed ahead of the reply, so hearing the reply shows that the error was passed
  // over and not merely late.
  ASSERT_TRUE(m_vyx->Push(Connection(), 1, {0x00, 0x05}));
  ASSERT_TRUE(m_vyx->Push(Connection(), 3, TPelanVyxService::Reply(Text("pushed"))));
  ASSERT_TRUE(WaitQueries(1));
  QuibDispatchMessages(-1);
  EXPECT_EQ(m_queryHeard.heard, (std::vector<std::string>{"reply pushed"}));
  EXPECT_EQ(m_queryHeard.contexts[0], nullptr);
}

TEST_F(VyxTest, UnansweredQueryTimesOut) {
  // The period is set before the query is sent, so that it applies to this one.
  ASSERT_EQ(m_queries->SetQueryTimeoutPeriod(5), S_OK);
  m_vyx->SetReplies(2, {});
  ASSERT_EQ(m_queries->QueryDatabase(BufferOf("q"), nullptr), S_OK);
  // The clock may move only after the query has reached the server. Advancing earlier could let
  // the virtual time pass before the query was waiting for its reply, and then nothing would
  // expire.
  ASSERT_TRUE(WaitCommands(*m_vyx, 2));
  m_timers->Advance(120000);
  ASSERT_TRUE(WaitQueries(1));
  EXPECT_EQ(m_queryHeard.heard[0], "error 7 3");
}

}  // namespace
