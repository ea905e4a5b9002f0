// The login-host connection against the scripted login host on loopback: plain and YIR
// sign-on, identify, configuration items, session tokens, pause and resume with queued
// packets, reconnect with retransmission, redirect, and the failures of category 13.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_socket.h"
#include "interfaces/signon_wox.h"
#include "tests/support/component_doubles.h"
#include "tests/support/core_fixture.h"
#include "tests/support/nss_fixture.h"
#include "tests/support/manual_timer.h"
#include "tests/support/message_fixture.h"
#include "tests/support/pelan_wox_host.h"
#include "tests/support/test_pki.h"
#include "tests/support/tls_relay.h"

namespace {

using KVET::CComPtr;
using PelanTest::Bytes;
using PelanTest::FindTlv;
using PelanTest::STlv;
using PelanTest::SWoxPacket;
using PelanTest::SYirCommand;
using PelanTest::TPelanConnection;
using PelanTest::TWoxLoginHost;
using PelanTest::WoxToken;

// Checks the state machine of a login-host connection by scripting the host's side on loopback and
// recording what the connection tells its owner. A test queues a host script, connects, pumps
// messages and virtual timers through WaitFor, and then compares the owner's recorded states and
// packets with the frames the host received. Connections are numbered in the order the server
// accepts them, so tests that loop over cases carry that index forward and add exactly as many
// scripts as will be used. A connection can be used again after it has ended, which is why one
// object serves all cases of a table.
constexpr uint16_t kData = WoxToken('D', 'A');
const Bytes kToken = {0x70, 0x71, 0x72};
const Bytes kTicket = {0x11, 0x22, 0x33, 0x44};

// Turns text into bytes without a terminator or a length, the form in which packets and TLV values
// are compared here.
Bytes WoxConnectionText(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The value of a configuration item's TLV 3.
Bytes ItemValue(const std::string& name, const std::string& value) {
  // YirConfigItem returns a whole TLV. The first four bytes are its two-byte tag and two-byte
  // length, so dropping them leaves the value as FindTlv and the recorded TLVs show it.
  Bytes tlv = PelanTest::YirConfigItem(name, value);
  return Bytes(tlv.begin() + 4, tlv.end());
}

// One call of OnStateChange with its error reduced to plain numbers, so tests can compare it after
// the error object is gone.
struct SStateEvent {
  WoxState state;
  int category;  // -1: no error
  int code;
};

// Records every state change and packet.
class TRecordingOwner
    : public ZoltTest::TStackUnknown<IWoxConnectionOwner, &IID_IWoxConnectionOwner> {
 public:
  // The event is stored before onState runs, because the hook may call Disconnect and so re-enter
  // this method. The nested Offline is then recorded after the state that caused it.
  HRESULT OnStateChange(IWoxConnection*, WoxState state, IError* error) override {
    SStateEvent event{state, -1, 0};
    if (error) {
      ErrorCategory category = ErrorCategory_None;
      int32_t code = 0;
      error->GetCategory(&category);
      error->GetCode(&code);
      event.category = category;
      event.code = code;
    }
    states.push_back(event);
    if (onState) onState(state);
    return S_OK;
  }
  // Copies the unread bytes out, as the test looks at them after this call. An empty payload skips
  // GetBlock, since an empty vector has no storage to pass, and is still recorded as a packet.
  HRESULT ProcessPacket(unsigned short token, IBuffer* payload) override {
    int32_t remaining = 0;
    payload->GetRemainingBytes(&remaining);
    Bytes bytes(static_cast<size_t>(remaining));
    if (remaining > 0) payload->GetBlock(remaining, bytes.data());
    packets.push_back({token, bytes});
    return S_OK;
  }
  // Gives Offline before anything is recorded too, so it cannot tell "not started" from "ended";
  // Ended makes that distinction.
  WoxState State() const { return states.empty() ? WoxState_Offline : states.back().state; }
  // True only once an Offline has actually been reported. After states.clear() it is false again,
  // so a wait in the next case is not satisfied by the previous end.
  bool Ended() const { return !states.empty() && states.back().state == WoxState_Offline; }

  std::vector<SStateEvent> states;
  std::vector<std::pair<uint16_t, Bytes>> packets;
  // Optional hook that runs inside the state callback, for tests that act on the connection at
  // that very moment.
  std::function<void(WoxState)> onState;
};

// The connection, its scripted host and virtual time, over a fixture base that starts
// the component runtime (and, for TLS, the NSS engine).
template <class Base>
class TWoxFixture : public Base {
 protected:
  // Creates the connection last, with the timers already registered and the server listening. A
  // test therefore needs only a script and a Connect call.
  void SetUp() override {
    Base::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    m_timers = std::make_unique<ZoltTest::TManualTimers>();
    ASSERT_EQ(m_timers->Registered(), S_OK);
    ASSERT_TRUE(m_server.Start());
    m_host = std::make_unique<TWoxLoginHost>(m_server);
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_WoxConnection, IID_IWoxConnection,
                                       reinterpret_cast<void**>(&m_connection)),
              S_OK);
    m_connection->SetOwner(&m_owner);
  }
  // Removes the owner before disconnecting, so the recorder is not called during cleanup. The
  // check for null covers a SetUp that stopped before the connection was created.
  void TearDown() override {
    if (m_connection) {
      m_connection->SetOwner(nullptr);
      m_connection->Disconnect();
    }
    m_connection.Release();
    m_server.Stop();
    m_host.reset();
    // Lets messages still in the queue run while the virtual timers exist; they are removed right
    // after.
    ZoltTest::TManualTimers::DispatchAll();
    m_timers.reset();
    EXPECT_EQ(m_server.FailureText(), "");
    Base::TearDown();
  }

  // Dispatches (and fires due timers) until done holds.
  bool WaitFor(const std::function<bool()>& done) {
    // Advance(0) fires what is already due but leaves virtual time where it is. Tests on retry
    // delays rely on this: only their own Advance calls count towards the delay.
    return QuibTest::RunUntil([&] {
      m_timers->Advance(0);
      return done();
    });
  }
  // Returns as soon as the attempt has begun; the outcome arrives later through the owner's state
  // changes.
  HRESULT Connect(uint32_t flags) {
    return m_connection->Connect(u"127.0.0.1", m_server.Port(), nullptr, flags);
  }
  // Connect and sign on in YIR mode, answering the identify with a session token.
  void Online(uint32_t flags = 0) {
    m_host->SetCommandHandler(TokenReply(kToken));
    m_server.AddScript(TWoxLoginHost::HostScript());
    ASSERT_EQ(Connect(flags), S_OK);
    // Also stops on an early end, so a failed sign-on shows at the next line instead of after the
    // full wait.
    ASSERT_TRUE(WaitFor([&] { return m_owner.State() == WoxState_Online || m_owner.Ended(); }));
    ASSERT_EQ(m_owner.State(), WoxState_Online);
  }
  // Builds a handler that answers an identify with TLV 5, the session token. The token is captured
  // by value because the handler is kept and called after this function has returned.
  static TWoxLoginHost::TCommandHandler TokenReply(Bytes token) {
    return [token](TPelanConnection& c, const SYirCommand& command) {
      if (command.type != PelanTest::kYirIdentify) return;
      Bytes tlvs;
      PelanTest::PutTlv(tlvs, 5, token);
      TWoxLoginHost::SendCommand(c, PelanTest::kYirSession, tlvs);
    };
  }
  // Sends a command from the host on the given connection. Type and data are copied into the
  // closure, so it does not refer to the caller's temporaries.
  void Post(size_t connection, uint16_t type, const Bytes& data = {}) {
    ASSERT_TRUE(m_server.Post(connection, [type, data](TPelanConnection& c) {
      TWoxLoginHost::SendCommand(c, type, data);
    }));
  }
  // Sends the payload as it stands on the data channel, without the framing SendCommand adds. This
  // is how malformed packets are made.
  void PostRaw(size_t connection, const Bytes& payload) {
    ASSERT_TRUE(m_server.Post(connection, [payload](TPelanConnection& c) {
      c.Send(PelanTest::kChannelData, payload);
    }));
  }
  HRESULT Send(const Bytes& payload) {
    CComPtr<IBuffer> buffer;
    // EXPECT is used because an ASSERT cannot stand in a function that returns a value.
    EXPECT_EQ(CreateBuffer(static_cast<int32_t>(payload.size()), payload.data(), &buffer), S_OK);
    return m_connection->SendPacket(kData, buffer);
  }
  // Payloads of the data packets the host got on a connection.
  std::vector<Bytes> DataAt(size_t connection) {
    std::vector<Bytes> out;
    for (const SWoxPacket& p : m_host->PacketsWithToken(connection, kData)) out.push_back(p.payload);
    return out;
  }
  // Category and code are compared on the last recorded event, which must be the Offline one.
  bool EndedWith(int category, int code) {
    return m_owner.Ended() && m_owner.states.back().category == category &&
           m_owner.states.back().code == code;
  }
  // Picks the identify commands of one connection. There is one per sign-on, and a second when the
  // host asks for a ticket first.
  std::vector<SYirCommand> Identifies(size_t connection) {
    std::vector<SYirCommand> out;
    for (const SYirCommand& c : m_host->Commands(connection))
      if (c.type == PelanTest::kYirIdentify) out.push_back(c);
    return out;
  }

  std::unique_ptr<ZoltTest::TManualTimers> m_timers;
  PelanTest::TPelanServer m_server;
  std::unique_ptr<TWoxLoginHost> m_host;
  // Declared before m_connection, so it is destroyed after it.
  TRecordingOwner m_owner;
  CComPtr<IWoxConnection> m_connection;
};

using WoxConnectionTest = TWoxFixture<ZoltTest::TCoreFixture>;

// Runs the same exchange in four modes. YIR mode is entered only if the host announces it and flag
// NoYir is absent; it adds the Identifying state and one identify command to the sign-on.
TEST_F(WoxConnectionTest, SignOnModes) {
  struct SCase {
    const char* name;
    bool announceYir;
    uint32_t flags;
    bool yir;
    bool bufferItem;  // identify carries TLV 3 "TCP_BUFFER_SIZE" = "0"
  } cases[] = {
      {"plain host", false, 0, false, false},
      {"YIR host ignored with flag 0x2", true, WoxConnectionFlags_NoYir, false, false},
      {"YIR host", true, 0, true, true},
      {"YIR host without retransmission", true, WoxConnectionFlags_NoRetransmit, true, false},
  };
  // Each case opens one connection, so this index moves on by one per case.
  size_t connection = 0;
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    m_owner.states.clear();
    m_host->SetCommandHandler(TokenReply(kToken));
    m_server.AddScript(TWoxLoginHost::HostScript(c.announceYir));
    ASSERT_EQ(Connect(c.flags), S_OK);
    EXPECT_EQ(m_owner.State(), WoxState_Connecting);
    ASSERT_TRUE(WaitFor([&] { return m_owner.State() == WoxState_Online || m_owner.Ended(); }));
    ASSERT_EQ(m_owner.State(), WoxState_Online);
    EXPECT_EQ(m_connection->IsYIR(), c.yir ? S_OK : S_FALSE);
    // A second Connect while online is answered with S_FALSE and must not disturb the running
    // session.
    EXPECT_EQ(m_connection->Connect(u"127.0.0.1", m_server.Port(), nullptr, 0), S_FALSE);
    // Compares the full sequence of states, so a repeated or additional state change fails as
    // well.
    std::vector<WoxState> seen;
    for (const SStateEvent& e : m_owner.states) seen.push_back(e.state);
    std::vector<WoxState> expected = {WoxState_Connecting};
    if (c.yir) expected.push_back(WoxState_Identifying);
    expected.push_back(WoxState_Online);
    EXPECT_EQ(seen, expected);

    std::vector<SYirCommand> identifies = Identifies(connection);
    ASSERT_EQ(identifies.size(), c.yir ? 1u : 0u);
    if (c.yir) {
      const SYirCommand& id = identifies[0];
      ASSERT_TRUE(id.tlvsValid);
      std::vector<uint16_t> tags;
      for (const STlv& t : id.tlvs) tags.push_back(t.tag);
      // TLV 3, which sets the buffer size to "0", goes with retransmission: the case with
      // NoRetransmit has tags 1 and 2 only.
      EXPECT_EQ(tags, c.bufferItem ? std::vector<uint16_t>({1, 2, 3}) : std::vector<uint16_t>({1, 2}));
      EXPECT_EQ(id.tlvs[1].value, WoxConnectionText("ZOLT WoxConnection"));
      EXPECT_EQ(id.flags, 0x0002);
      if (c.bufferItem) {
        EXPECT_EQ(id.tlvs[2].value, ItemValue("TCP_BUFFER_SIZE", "0"));
      }
    }
    // Packets both ways.
    ASSERT_EQ(Send(WoxConnectionText("hello")), S_OK);
    ASSERT_TRUE(m_server.Post(connection, [](TPelanConnection& pc) {
      TWoxLoginHost::SendPacket(pc, WoxToken('H', 'I'), WoxConnectionText("there"));
    }));
    // Waits for both directions, as the two packets travel independently and either may arrive
    // first.
    ASSERT_TRUE(WaitFor([&] { return !m_owner.packets.empty() && DataAt(connection).size() == 1; }));
    EXPECT_EQ(DataAt(connection)[0], WoxConnectionText("hello"));
    EXPECT_EQ(m_owner.packets[0].first, WoxToken('H', 'I'));
    EXPECT_EQ(m_owner.packets[0].second, WoxConnectionText("there"));
    // Cleared so that the next case waits for its own packet and not for this one.
    m_owner.packets.clear();

    ASSERT_EQ(m_connection->Disconnect(), S_OK);
    // Checked without waiting: Disconnect reports Offline before it returns, and without an error
    // because the client asked for it.
    ASSERT_EQ(m_owner.states.back().state, WoxState_Offline);
    EXPECT_EQ(m_owner.states.back().category, -1);
    EXPECT_EQ(Send(WoxConnectionText("x")), E_FAIL);
    ++connection;
  }
}

// Builds the bytes of a single TLV: two bytes of tag, two bytes of length, then the value. Tag 9
// with {1, 2} becomes 00 09 00 02 01 02.
Bytes WoxConnectionTlv(uint16_t tag, const Bytes& value) {
  Bytes out;
  PelanTest::PutTlv(out, tag, value);
  return out;
}
// Joins TLVs into the data of one command; their order is kept, and the connection may act on it.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Sends one host command or raw packet per case to a connection that is online. Unknown items and
// an incomplete last TLV are tolerated, whereas a bad value or a command that does not fit the
// state ends the connection with code 1.
TEST_F(WoxConnectionTest, HostCommandsWhileOnline) {
  // The item claims a name of 5 characters but holds only two. The TLV around it is well formed,
  // so the item's own parsing has to notice the shortage.
  const Bytes cutItem = WoxConnectionTlv(3, {5, 'T', 'C'});
  struct SCase {
    const char* name;
    uint16_t type;    // 0: send raw as the whole packet
    Bytes data;
    int code;         // 0: stays online
  } cases[] = {
      {"items accepted, case-insensitive, others ignored", PelanTest::kYirConfigure,
       Concat({PelanTest::YirConfigItem("tcp_buffer_size", "4096"), WoxConnectionTlv(9, {1, 2}),
               PelanTest::YirConfigItem("OTHER", "x"),
               PelanTest::YirConfigItem("GIRT_KEEPALIVE_INTERVAL", "0")}),
       0},
      {"truncated TLV ends the scan", PelanTest::kYirConfigure, {0x00, 0x03, 0x00, 0x09, 0x01}, 0},
      {"keep-alive of 3 s refused", PelanTest::kYirConfigure,
       PelanTest::YirConfigItem("GIRT_KEEPALIVE_INTERVAL", "3"), 1},
      {"buffer above 64 KiB refused", PelanTest::kYirConfigure,
       PelanTest::YirConfigItem("TCP_BUFFER_SIZE", "70000"), 1},
      {"value not decimal", PelanTest::kYirConfigure,
       PelanTest::YirConfigItem("TCP_BUFFER_SIZE", "12a"), 1},
      {"item cut short", PelanTest::kYirConfigure, cutItem, 1},
      {"same token while online", PelanTest::kYirSession, WoxConnectionTlv(5, kToken), 1},
      {"session command without data", PelanTest::kYirSession, {}, 1},
      {"redirect while online", PelanTest::kYirSession, WoxConnectionTlv(4, WoxConnectionText("127.0.0.1")), 1},
      {"ticket request while online", PelanTest::kYirSession, WoxConnectionTlv(7, {}), 1},
      {"resume while online", PelanTest::kYirResume, {}, 1},
      {"unknown command", 9, {}, 1},
      {"KEMO header cut short", 0, {'S', 'X', 0x04, 0xF4, 0x00, 0x04}, 1},
      {"packet shorter than a token", 0, {'S'}, 1},
  };
  size_t connection = 0;
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    m_owner.states.clear();
    m_owner.packets.clear();
    Online();
    // Type 0 marks the cases whose bytes are the packet itself, without command framing.
    if (c.type) {
      Post(connection, c.type, c.data);
    } else {
      PostRaw(connection, c.data);
    }
    // A marker packet after the command shows it was handled.
    ASSERT_TRUE(m_server.Post(connection, [](TPelanConnection& pc) {
      TWoxLoginHost::SendPacket(pc, WoxToken('M', 'K'), {});
    }));
    ASSERT_TRUE(WaitFor([&] { return !m_owner.packets.empty() || m_owner.Ended(); }));
    if (c.code) {
      EXPECT_TRUE(EndedWith(ErrorCategory_WoxConnection, c.code));
      EXPECT_TRUE(m_owner.packets.empty());
      // The client has to close the socket too, not just report the end.
      EXPECT_TRUE(WaitFor([&] { return m_server.PeerClosed(connection); }));
    } else {
      EXPECT_EQ(m_owner.State(), WoxState_Online);
      // The marker is the first packet the owner sees, so the control command before it was
      // handled inside the connection and not passed on.
      EXPECT_EQ(m_owner.packets[0].first, WoxToken('M', 'K'));
      m_connection->Disconnect();
    }
    ++connection;
  }
}

// A host that did not announce YIR has no right to send its commands. The same pause that a YIR
// session accepts ends this one with code 1.
TEST_F(WoxConnectionTest, ControlCommandOutsideYirModeEnds) {
  m_server.AddScript(TWoxLoginHost::HostScript(false));
  ASSERT_EQ(Connect(0), S_OK);
  ASSERT_TRUE(WaitFor([&] { return m_owner.State() == WoxState_Online; }));
  Post(0, PelanTest::kYirPause);
  ASSERT_TRUE(WaitFor([&] { return m_owner.Ended(); }));
  EXPECT_TRUE(EndedWith(ErrorCategory_WoxConnection, 1));
}

// Walks one session through three pauses: ended by a resume command, ended by the known token, and
// broken by an unknown token.
TEST_F(WoxConnectionTest, PauseQueuesUntilResume) {
  Online();
  // Clearing a ticket that was never set is allowed.
  ASSERT_EQ(m_connection->SetTicket(nullptr), S_OK);
  CComPtr<IBuffer> ticket;
  ASSERT_EQ(CreateBuffer(static_cast<int32_t>(kTicket.size()), kTicket.data(), &ticket), S_OK);
  ASSERT_EQ(m_connection->SetTicket(ticket), S_OK);

  // With a ticket the pause is answered with ready; resume sends the queue in order.
  Post(0, PelanTest::kYirPause);
  ASSERT_TRUE(WaitFor([&] { return m_owner.State() == WoxState_Paused; }));
  // Command 0 is the identify from the sign-on, so the ready is the second one.
  ASSERT_TRUE(WaitFor([&] { return m_host->Commands(0).size() == 2; }));
  EXPECT_EQ(m_host->Commands(0)[1].type, PelanTest::kYirReady);
  ASSERT_EQ(Send(WoxConnectionText("one")), S_OK);
  ASSERT_EQ(Send(WoxConnectionText("two")), S_OK);
  // An empty payload takes a place in the queue like the others and must come out as an empty
  // packet in third position.
  ASSERT_EQ(Send({}), S_OK);
  Post(0, PelanTest::kYirResume);
  ASSERT_TRUE(WaitFor([&] { return DataAt(0).size() == 3; }));
  EXPECT_EQ(DataAt(0), (std::vector<Bytes>{WoxConnectionText("one"), WoxConnectionText("two"), Bytes()}));
  EXPECT_EQ(m_owner.State(), WoxState_Online);

  // Without a ticket no ready; the same token resumes too.
  ASSERT_EQ(m_connection->SetTicket(nullptr), S_OK);
  Post(0, PelanTest::kYirPause);
  ASSERT_TRUE(WaitFor([&] { return m_owner.State() == WoxState_Paused; }));
  ASSERT_EQ(Send(WoxConnectionText("three")), S_OK);
  // The known token is an error while online but resumes the session while it is paused.
  Post(0, PelanTest::kYirSession, WoxConnectionTlv(5, kToken));
  ASSERT_TRUE(WaitFor([&] { return DataAt(0).size() == 4; }));
  EXPECT_EQ(DataAt(0)[3], WoxConnectionText("three"));
  EXPECT_EQ(m_owner.State(), WoxState_Online);
  // Still the identify and the one ready from before: the second pause was not answered, as the
  // ticket had been removed.
  EXPECT_EQ(m_host->Commands(0).size(), 2u);

  // A new token while paused: the host lost the session.
  Post(0, PelanTest::kYirPause);
  ASSERT_TRUE(WaitFor([&] { return m_owner.State() == WoxState_Paused; }));
  Post(0, PelanTest::kYirSession, WoxConnectionTlv(5, {0x01}));
  ASSERT_TRUE(WaitFor([&] { return m_owner.Ended(); }));
  EXPECT_TRUE(EndedWith(ErrorCategory_WoxConnection, 3));
}

// The redirect target is the same server, so the new stream simply shows up as its next
// connection. The old stream must be closed once the new one is in use.
TEST_F(WoxConnectionTest, RedirectOpensANewStream) {
  const std::string target = "127.0.0.1:" + std::to_string(m_server.Port());
  struct SCase {
    const char* name;
    bool whilePaused;
    bool ticket;
    int code;  // 0: online on the new stream
  } cases[] = {
      {"while identifying", false, false, 0},
      {"while paused with a ticket", true, true, 0},
      {"while paused without a ticket", true, false, 4},  // keep last
  };
  size_t connection = 0;
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    m_owner.states.clear();
    const size_t first = connection;
    // With a redirect during identify, the first connection answers TLV 4 and the second gets the
    // token. For the paused cases both would get the token, because the test posts the redirect
    // itself later.
    m_host->SetCommandHandler([&, first, target](TPelanConnection& pc, const SYirCommand& cmd) {
      if (cmd.type != PelanTest::kYirIdentify) return;
      Bytes tlvs = pc.Index() == first && !c.whilePaused ? WoxConnectionTlv(4, WoxConnectionText(target)) : WoxConnectionTlv(5, kToken);
      TWoxLoginHost::SendCommand(pc, PelanTest::kYirSession, tlvs);
    });
    // One script for the original stream and one for the redirected one.
    m_server.AddScript(TWoxLoginHost::HostScript());
    m_server.AddScript(TWoxLoginHost::HostScript());
    ASSERT_EQ(Connect(0), S_OK);
    if (c.whilePaused) {
      ASSERT_TRUE(WaitFor([&] { return m_owner.State() == WoxState_Online; }));
      CComPtr<IBuffer> ticket;
      if (c.ticket) CreateBuffer(static_cast<int32_t>(kTicket.size()), kTicket.data(), &ticket);
      // Without a ticket this passes null, which also removes the one set by the case before.
      m_connection->SetTicket(ticket);
      Post(first, PelanTest::kYirPause);
      ASSERT_TRUE(WaitFor([&] { return m_owner.State() == WoxState_Paused; }));
      Post(first, PelanTest::kYirSession, WoxConnectionTlv(4, WoxConnectionText(target)));
    }
    ASSERT_TRUE(WaitFor([&] {
      // The connection count is part of the condition so that being online on the first stream is
      // not taken for success. In the second case first is 2, so four connections are needed.
      return m_owner.Ended() ||
             (m_server.ConnectionCount() == first + 2 && m_owner.State() == WoxState_Online);
    }));
    if (c.code) {  // the last case: its second script stays unused
      EXPECT_TRUE(EndedWith(ErrorCategory_WoxConnection, c.code));
      continue;
    }
    EXPECT_EQ(m_owner.State(), WoxState_Online);
    EXPECT_EQ(Identifies(first + 1).size(), 1u);
    EXPECT_TRUE(WaitFor([&] { return m_server.PeerClosed(first); }));
    m_connection->Disconnect();
    // A redirected case uses two connections, so the first streams of the cases are 0, 2 and 4.
    connection += 2;
  }
}

// Reads two bytes with the high one first: {0x12, 0x34} gives 0x1234. The caller makes sure that
// at + 1 lies inside the data.
uint16_t U16At(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// Breaks an online session that has a ticket and checks how the reconnect resumes it. The client
// names its session and its position, the host answers with the position it reached, and the
// client sends again what came after that, followed by what was queued meanwhile.
TEST_F(WoxConnectionTest, ReconnectAfterAReset) {
  enum EReply { kResume, kTicketFirst, kNewToken, kTooOld };
  struct SCase {
    const char* name;
    uint32_t flags;
    EReply reply;
    bool failFirstAttempt;
    int code;  // 0: online again
  } cases[] = {
      {"resume from the host's position", 0, kResume, false, 0},
      {"ticket asked for first", 0, kTicketFirst, false, 0},
      {"first attempt fails, the next runs after 4 s", 0, kResume, true, 0},
      {"new token", 0, kNewToken, false, 3},
      {"host's position no longer kept", 0, kTooOld, false, 5},
      {"nothing kept without retransmission", WoxConnectionFlags_NoRetransmit, kResume, false, 5},
  };
  // A case uses two connections, or three if the first attempt fails. The fourth case therefore
  // starts at 7: two cases with two connections and one with three.
  size_t base = 0;  // the case's first connection
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    m_owner.states.clear();
    Online(c.flags);
    CComPtr<IBuffer> ticket;
    ASSERT_EQ(CreateBuffer(static_cast<int32_t>(kTicket.size()), kTicket.data(), &ticket), S_OK);
    ASSERT_EQ(m_connection->SetTicket(ticket), S_OK);
    for (const char* text : {"A", "B", "C"}) ASSERT_EQ(Send(WoxConnectionText(text)), S_OK);
    // The host must have received all three packets before the reset, since their sequence numbers
    // are read next.
    ASSERT_TRUE(WaitFor([&] { return DataAt(base).size() == 3; }));
    const std::vector<SWoxPacket> sent = m_host->PacketsWithToken(base, kData);
    // The first frame received is the sign-on frame. The identify follows it directly, so a
    // sign-on sequence of 100 makes the identify 101.
    const uint16_t signOnSequence = m_server.Received(base)[0].sequence;

    // The reconnect's host: it saw only "A" of the broken stream.
    const size_t next = base + (c.failFirstAttempt ? 2 : 1);
    const uint16_t position =
        c.reply == kTooOld ? static_cast<uint16_t>(signOnSequence - 3) : sent[0].sequence;
    m_host->SetCommandHandler([&c, next, position](TPelanConnection& pc, const SYirCommand& cmd) {
      // Reacts on the final connection of the case only; the session on base was already answered
      // by the handler that Online installed.
      if (pc.Index() != next || cmd.type != PelanTest::kYirIdentify) return;
      Bytes positionTlv;
      PelanTest::PutTlvU32(positionTlv, 8, position);
      // An identify that carries the ticket (TLV 6) is always accepted. In the kTicketFirst case
      // one without it is answered by TLV 7, the request for a ticket, and the client must
      // identify again on the same connection.
      if (FindTlv(cmd.tlvs, 6) || c.reply != kTicketFirst) {
        const Bytes token = c.reply == kNewToken ? Bytes{0x01} : kToken;
        TWoxLoginHost::SendCommand(pc, PelanTest::kYirSession, Concat({positionTlv, WoxConnectionTlv(5, token)}));
      } else {
        TWoxLoginHost::SendCommand(pc, PelanTest::kYirSession, WoxConnectionTlv(7, {}));
      }
    });
    // The failed attempt: the host closes at once, and sees the client close after it.
    if (c.failFirstAttempt) m_server.AddScript(PelanTest::TScript().Close());
    m_server.AddScript(TWoxLoginHost::HostScript());
    // A reset instead of an orderly close: the client sees a socket error, which with a ticket set
    // leads to reconnecting.
    ASSERT_TRUE(m_server.Post(base, [](TPelanConnection& pc) { pc.Reset(); }));
    ASSERT_TRUE(WaitFor([&] { return m_owner.State() != WoxState_Online; }));
    ASSERT_EQ(m_owner.State(), WoxState_Reconnecting);
    EXPECT_EQ(m_owner.states.back().category, ErrorCategory_Socket);
    // Sending succeeds although no link exists; the packet waits and must arrive after the
    // retransmitted ones.
    ASSERT_EQ(Send(WoxConnectionText("D")), S_OK);  // queued
    // Virtual time has not moved since the break, so no attempt may have been made yet.
    EXPECT_EQ(m_server.ConnectionCount(), base + 1);
    m_timers->Advance(1);  // the first attempt runs on the next tick

    if (c.failFirstAttempt) {
      ASSERT_TRUE(WaitFor([&] { return m_server.ConnectionCount() == base + 2 && m_server.PeerClosed(base + 1); }));
      // One millisecond short of the 4 s delay. Dispatching afterwards gives an attempt that came
      // too early the chance to show in the count.
      m_timers->Advance(3999);
      ZoltTest::TManualTimers::DispatchAll();
      EXPECT_EQ(m_server.ConnectionCount(), base + 2);
      m_timers->Advance(1);
    }
    ASSERT_TRUE(WaitFor([&] { return m_owner.State() == WoxState_Online || m_owner.Ended(); }))
;
    // The identify of the reconnect names the session and, with retransmission, where
    // the client stands.
    std::vector<SYirCommand> identifies = Identifies(next);
    ASSERT_FALSE(identifies.empty());
    const SYirCommand& id = identifies[0];
    const STlv* token = FindTlv(id.tlvs, 5);
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(token->value, kToken);
    const STlv* where = FindTlv(id.tlvs, 8);
    const bool retransmit = !(c.flags & WoxConnectionFlags_NoRetransmit);
    // Without retransmission the client keeps nothing, so it has no position to report and also
    // leaves out the buffer item (TLV 3).
    ASSERT_EQ(where != nullptr, retransmit);
    EXPECT_EQ(FindTlv(id.tlvs, 3) != nullptr, retransmit);
    if (where) {
      ASSERT_EQ(where->value.size(), 4u);
      // The position is a 32-bit value, and the 16-bit sequence number stands in its lower half,
      // at offset 2.
      EXPECT_EQ(U16At(where->value, 2), signOnSequence);  // oldest kept (the identify) - 1
    }
    if (c.reply == kTicketFirst) {
      // The first identify went without a ticket; only the second, after the host's request,
      // carries it.
      ASSERT_EQ(identifies.size(), 2u);
      const STlv* ticketTlv = FindTlv(identifies[1].tlvs, 6);
      ASSERT_NE(ticketTlv, nullptr);
      EXPECT_EQ(ticketTlv->value, kTicket);
    }
    if (c.code) {
      EXPECT_TRUE(EndedWith(ErrorCategory_WoxConnection, c.code));
      // The queued packet is lost with the connection.
      for (const Bytes& data : DataAt(next)) EXPECT_NE(data, WoxConnectionText("D"));
      // The connection has already ended itself, so there is nothing to disconnect before the next
      // case.
      base = next + 1;
      continue;
    }
    EXPECT_EQ(m_owner.State(), WoxState_Online);
    ASSERT_TRUE(WaitFor([&] { return DataAt(next).size() == 3; }));
    // "A" must not appear again, as the host's position covered it. The retransmitted packets come
    // first and the queued "D" last.
    EXPECT_EQ(DataAt(next), (std::vector<Bytes>{WoxConnectionText("B"), WoxConnectionText("C"), WoxConnectionText("D")}));
    std::vector<WoxState> seen;
    for (const SStateEvent& e : m_owner.states) seen.push_back(e.state);
    // The reconnect goes from Reconnecting straight to Online. Its identify is not reported as a
    // state, and a failed attempt adds no further event.
    EXPECT_EQ(seen, (std::vector<WoxState>{WoxState_Connecting, WoxState_Identifying,
                                           WoxState_Online, WoxState_Reconnecting,
                                           WoxState_Online}));
    m_connection->Disconnect();
    base = next + 1;
  }
}

// Without a ticket a broken link is final: the socket error is reported with Offline, and no
// second connection is tried.
TEST_F(WoxConnectionTest, BrokenLinkWithoutATicketEnds) {
  Online();
  ASSERT_TRUE(m_server.Post(0, [](TPelanConnection& pc) { pc.Reset(); }));
  ASSERT_TRUE(WaitFor([&] { return m_owner.Ended(); }));
  EXPECT_EQ(m_owner.states.back().category, ErrorCategory_Socket);
  EXPECT_EQ(m_server.ConnectionCount(), 1u);
}

// The same closing frame means two things. After an XS packet the end was announced and carries no
// error; alone it counts as the host closing on the client.
TEST_F(WoxConnectionTest, HostEndings) {
  struct SCase {
    const char* name;
    bool logoff;
    int category;  // -1: no error
    int code;
  } cases[] = {
      {"sign-off frame after a logoff packet", true, -1, 0},
      {"sign-off frame alone", false, ErrorCategory_Socket, SocketStatus_HostClosed},
  };
  size_t connection = 0;
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    m_owner.states.clear();
    m_owner.packets.clear();
    Online();
    ASSERT_TRUE(m_server.Post(connection, [&c](TPelanConnection& pc) {
      if (c.logoff) TWoxLoginHost::SendPacket(pc, WoxToken('X', 'S'), {0x00, 0x01});
      pc.Send(PelanTest::kChannelSignOff, {});
      pc.Close();
    }));
    ASSERT_TRUE(WaitFor([&] { return m_owner.Ended(); }));
    EXPECT_EQ(m_owner.states.back().category, c.category);
    if (c.category >= 0) {
      EXPECT_EQ(m_owner.states.back().code, c.code);
    }
    // The logoff packet is also passed to the owner, so announcing the end does not hide it.
    EXPECT_EQ(m_owner.packets.size(), c.logoff ? 1u : 0u);
    ++connection;
  }
}

// Guards against re-entry: the connection is ended from inside its own Online callback while it is
// still working through the TLVs of one command.
TEST_F(WoxConnectionTest, OwnerDisconnectingOnlineHearsOneEnd) {
  // The session command's token brings the connection online, and the owner ends it
  // there; the command's ticket request must not end it a second time.
  m_host->SetCommandHandler([](TPelanConnection& c, const SYirCommand& command) {
    if (command.type != PelanTest::kYirIdentify) return;
    // The order matters: TLV 5 brings the connection online first, and TLV 7 would be an error for
    // a connection that is online.
    TWoxLoginHost::SendCommand(c, PelanTest::kYirSession, Concat({WoxConnectionTlv(5, kToken), WoxConnectionTlv(7, {})}));
  });
  m_server.AddScript(TWoxLoginHost::HostScript());
  m_owner.onState = [this](WoxState state) {
    if (state == WoxState_Online) m_connection->Disconnect();
  };
  ASSERT_EQ(Connect(0), S_OK);
  ASSERT_TRUE(WaitFor([&] { return m_owner.Ended(); }));
  // Runs what is still queued, so a second end that arrives late would be counted too.
  ZoltTest::TManualTimers::DispatchAll();
  m_owner.onState = nullptr;
  int ends = 0;
  for (const SStateEvent& e : m_owner.states) ends += e.state == WoxState_Offline;
  EXPECT_EQ(ends, 1);
  // The owner asked for the end, so the one Offline must carry no error.
  EXPECT_EQ(m_owner.states.back().category, -1);
}

// Follows the retry clock in virtual time. Attempts start at 1 ms and 4001 ms, and the limit of 6
// s ends the retry before a third one.
TEST_F(WoxConnectionTest, ReconnectGivesUpAtTheRetryTimeout) {
  Online();
  ASSERT_EQ(m_connection->SetRetryTimeout(6), S_OK);
  CComPtr<IBuffer> ticket;
  ASSERT_EQ(CreateBuffer(static_cast<int32_t>(kTicket.size()), kTicket.data(), &ticket), S_OK);
  ASSERT_EQ(m_connection->SetTicket(ticket), S_OK);
  // Every attempt reaches a host that closes at once.
  m_server.SetDefaultScript(PelanTest::TScript().Close());
  ASSERT_TRUE(m_server.Post(0, [](TPelanConnection& pc) { pc.Reset(); }));
  ASSERT_TRUE(WaitFor([&] { return m_owner.State() == WoxState_Reconnecting; }));
  m_timers->Advance(1);
  // Waits until the client has closed its side too, so that its next delay is already running
  // before time is moved on.
  ASSERT_TRUE(WaitFor([&] { return m_server.ConnectionCount() == 2 && m_server.PeerClosed(1); }));
  m_timers->Advance(4000);
  ASSERT_TRUE(WaitFor([&] { return m_server.ConnectionCount() == 3 && m_server.PeerClosed(2); }));
  EXPECT_EQ(m_owner.State(), WoxState_Reconnecting);
  // 1 + 4000 + 1998 makes 5999 ms, one short of the limit, so the connection must still be trying.
  m_timers->Advance(1998);
  EXPECT_EQ(m_owner.State(), WoxState_Reconnecting);
  m_timers->Advance(1);  // six seconds since the retry started
  ASSERT_TRUE(WaitFor([&] { return m_owner.Ended(); }));
  // The original connection and two attempts; giving up must not open another.
  EXPECT_EQ(m_server.ConnectionCount(), 3u);
}

// Over TLS: a relay with the certificate "localhost" of a test root fronts the host.
class WoxTlsTest : public TWoxFixture<SecTest::TNssFixture> {
 protected:
  // The base must have started the server, as the relay forwards to its port. The root goes into
  // the certificate store before the engine starts, so the relay's certificate can be verified
  // against it.
  void SetUp() override {
    TWoxFixture::SetUp();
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
  }
  // Stops the relay first, so it no longer forwards while the connection and the server behind it
  // are taken down.
  void TearDown() override {
    m_relay.Stop();
    TWoxFixture::TearDown();
  }

  SecTest::TTestPki m_pki;
  PelanTest::TTlsRelay m_relay;
};

// Uses the name check twice: it refuses an address the certificate does not carry, and on a
// reconnect it must still use the name from the original Connect.
TEST_F(WoxTlsTest, ReconnectChecksTheCertificateNameAgain) {
  // The numeric address is not on the certificate.
  ASSERT_EQ(m_connection->Connect(u"127.0.0.1", m_relay.Port(), nullptr, WoxConnectionFlags_Ssl),
            S_OK);
  ASSERT_TRUE(WaitFor([&] { return m_owner.Ended(); }));
  EXPECT_NE(m_owner.states.back().category, -1);
  // The refused attempt never reached the host behind the relay, so the next session is the host's
  // connection 0.
  EXPECT_EQ(m_server.ConnectionCount(), 0u);

  m_owner.states.clear();
  m_host->SetCommandHandler(TokenReply(kToken));
  m_server.AddScript(TWoxLoginHost::HostScript());
  // The second script is for the reconnect after the reset.
  m_server.AddScript(TWoxLoginHost::HostScript());
  ASSERT_EQ(m_connection->Connect(u"localhost", m_relay.Port(), nullptr, WoxConnectionFlags_Ssl),
            S_OK);
  ASSERT_TRUE(WaitFor([&] { return m_owner.State() == WoxState_Online || m_owner.Ended(); }));
  ASSERT_EQ(m_owner.State(), WoxState_Online);
  CComPtr<IBuffer> ticket;
  ASSERT_EQ(CreateBuffer(static_cast<int32_t>(kTicket.size()), kTicket.data(), &ticket), S_OK);
  ASSERT_EQ(m_connection->SetTicket(ticket), S_OK);

  // The reconnect goes to the numeric address and still checks "localhost".
  ASSERT_TRUE(m_server.Post(0, [](TPelanConnection& pc) { pc.Reset(); }));
  ASSERT_TRUE(WaitFor([&] { return m_owner.State() == WoxState_Reconnecting || m_owner.Ended(); }));
  ASSERT_EQ(m_owner.State(), WoxState_Reconnecting);
  ASSERT_EQ(Send(WoxConnectionText("after")), S_OK);
  m_timers->Advance(1);
  ASSERT_TRUE(WaitFor([&] { return m_owner.State() == WoxState_Online || m_owner.Ended(); }));
  ASSERT_EQ(m_owner.State(), WoxState_Online);
  // One handshake for the first sign-on and one for the reconnect. The attempt with the refused
  // name is not among them.
  EXPECT_EQ(m_relay.Handshakes(), 2);
  ASSERT_TRUE(WaitFor([&] { return DataAt(1).size() == 1; }));
  // The packet was queued while the link was down, so its arrival on connection 1 shows that the
  // queue is sent over the new TLS stream.
  EXPECT_EQ(DataAt(1)[0], WoxConnectionText("after"));
}

}  // namespace
