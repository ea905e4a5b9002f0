// The login-host connection against the scripted login host on loopback: plain and YIR
// sign-on, identify, configuration items, session tokens, pause and resume with queued
// packets, reconnect with retransmission, redirect, and the failures of category 13.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "interfaces/class_ids.h"
#include "interfaces/signon_wox.h"
#include "tests/support/core_fixture.h"
#include "tests/support/manual_timer.h"
#include "tests/support/message_fixture.h"
#include "tests/support/pelan_wox_host.h"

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

constexpr uint16_t kData = WoxToken('D', 'A');
const Bytes kToken = {0x70, 0x71, 0x72};
const Bytes kTicket = {0x11, 0x22, 0x33, 0x44};

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The value of a configuration item's TLV 3.
Bytes ItemValue(const std::string& name, const std::string& value) {
  Bytes tlv = PelanTest::YirConfigItem(name, value);
  return Bytes(tlv.begin() + 4, tlv.end());
}

struct SStateEvent {
  WoxState state;
  int category;  // -1: no error
  int code;
};

// Records every state change and packet.
class TRecordingOwner : public IWoxConnectionOwner {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IWoxConnectionOwner)) {
      return E_NOINTERFACE;
    }
    *out = this;
    return S_OK;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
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
    return S_OK;
  }
  HRESULT ProcessPacket(unsigned short token, IBuffer* payload) override {
    int32_t remaining = 0;
    payload->GetRemainingBytes(&remaining);
    Bytes bytes(static_cast<size_t>(remaining));
    if (remaining > 0) payload->GetBlock(remaining, bytes.data());
    packets.push_back({token, bytes});
    return S_OK;
  }
  WoxState State() const { return states.empty() ? WoxState_Offline : states.back().state; }
  bool Ended() const { return !states.empty() && states.back().state == WoxState_Offline; }

  std::vector<SStateEvent> states;
  std::vector<std::pair<uint16_t, Bytes>> packets;
};

class WoxConnectionTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    m_timers = std::make_unique<ZoltTest::TManualTimers>();
    ASSERT_EQ(m_timers->Registered(), S_OK);
    ASSERT_TRUE(m_server.Start());
    m_host = std::make_unique<TWoxLoginHost>(m_server);
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_WoxConnection, IID_IWoxConnection,
                                       reinterpret_cast<void**>(&m_connection)),
              S_OK);
    m_connection->SetOwner(&m_owner);
  }
  void TearDown() override {
    if (m_connection) {
      m_connection->SetOwner(nullptr);
      m_connection->Disconnect();
    }
    m_connection.Release();
    m_server.Stop();
    m_host.reset();
    ZoltTest::TManualTimers::DispatchAll();
    m_timers.reset();
    EXPECT_EQ(m_server.FailureText(), "");
    TCoreFixture::TearDown();
  }

  // Dispatches (and fires due timers) until done holds.
  bool WaitFor(const std::function<bool()>& done) {
    return QuibTest::RunUntil([&] {
      m_timers->Advance(0);
      return done();
    });
  }
  HRESULT Connect(uint32_t flags) {
    return m_connection->Connect(u"127.0.0.1", m_server.Port(), nullptr, flags);
  }
  // Connect and sign on in YIR mode, answering the identify with a session token.
  void Online(uint32_t flags = 0) {
    m_host->SetCommandHandler(TokenReply(kToken));
    m_server.AddScript(TWoxLoginHost::HostScript());
    ASSERT_EQ(Connect(flags), S_OK);
    ASSERT_TRUE(WaitFor([&] { return m_owner.State() == WoxState_Online || m_owner.Ended(); }));
    ASSERT_EQ(m_owner.State(), WoxState_Online);
  }
  static TWoxLoginHost::TCommandHandler TokenReply(Bytes token) {
    return [token](TPelanConnection& c, const SYirCommand& command) {
      if (command.type != PelanTest::kYirIdentify) return;
      Bytes tlvs;
      PelanTest::PutTlv(tlvs, 5, token);
      TWoxLoginHost::SendCommand(c, PelanTest::kYirSession, tlvs);
    };
  }
  void Post(size_t connection, uint16_t type, const Bytes& data = {}) {
    ASSERT_TRUE(m_server.Post(connection, [type, data](TPelanConnection& c) {
      TWoxLoginHost::SendCommand(c, type, data);
    }));
  }
  void PostRaw(size_t connection, const Bytes& payload) {
    ASSERT_TRUE(m_server.Post(connection, [payload](TPelanConnection& c) {
      c.Send(PelanTest::kChannelData, payload);
    }));
  }
  HRESULT Send(const Bytes& payload) {
    CComPtr<IBuffer> buffer;
    EXPECT_EQ(CreateBuffer(static_cast<int32_t>(payload.size()), payload.data(), &buffer), S_OK);
    return m_connection->SendPacket(kData, buffer);
  }
  // Payloads of the data packets the host got on a connection.
  std::vector<Bytes> DataAt(size_t connection) {
    std::vector<Bytes> out;
    for (const SWoxPacket& p : m_host->PacketsWithToken(connection, kData)) out.push_back(p.payload);
    return out;
  }
  bool EndedWith(int category, int code) {
    return m_owner.Ended() && m_owner.states.back().category == category &&
           m_owner.states.back().code == code;
  }
  std::vector<SYirCommand> Identifies(size_t connection) {
    std::vector<SYirCommand> out;
    for (const SYirCommand& c : m_host->Commands(connection))
      if (c.type == PelanTest::kYirIdentify) out.push_back(c);
    return out;
  }

  std::unique_ptr<ZoltTest::TManualTimers> m_timers;
  PelanTest::TPelanServer m_server;
  std::unique_ptr<TWoxLoginHost> m_host;
  TRecordingOwner m_owner;
  CComPtr<IWoxConnection> m_connection;
};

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
    EXPECT_EQ(m_connection->Connect(u"127.0.0.1", m_server.Port(), nullptr, 0), S_FALSE);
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
      EXPECT_EQ(tags, c.bufferItem ? std::vector<uint16_t>({1, 2, 3}) : std::vector<uint16_t>({1, 2}));
      EXPECT_EQ(id.tlvs[1].value, Text("ZOLT WoxConnection"));
      EXPECT_EQ(id.flags, 0x0002);
      if (c.bufferItem) {
        EXPECT_EQ(id.tlvs[2].value, ItemValue("TCP_BUFFER_SIZE", "0"));
      }
    }
    // Packets both ways.
    ASSERT_EQ(Send(Text("hello")), S_OK);
    ASSERT_TRUE(m_server.Post(connection, [](TPelanConnection& pc) {
      TWoxLoginHost::SendPacket(pc, WoxToken('H', 'I'), Text("there"));
    }));
    ASSERT_TRUE(WaitFor([&] { return !m_owner.packets.empty() && DataAt(connection).size() == 1; }));
    EXPECT_EQ(DataAt(connection)[0], Text("hello"));
    EXPECT_EQ(m_owner.packets[0].first, WoxToken('H', 'I'));
    EXPECT_EQ(m_owner.packets[0].second, Text("there"));
    m_owner.packets.clear();

    ASSERT_EQ(m_connection->Disconnect(), S_OK);
    ASSERT_EQ(m_owner.states.back().state, WoxState_Offline);
    EXPECT_EQ(m_owner.states.back().category, -1);
    EXPECT_EQ(Send(Text("x")), E_FAIL);
    ++connection;
  }
}

}  // namespace
