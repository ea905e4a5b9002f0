// An in-process message service for core tests of the peer subsystems: every
// simulated user is a TTolvEndpoint, a message service manager (ITolvManagerInternal,
// GetAgent included) over a fake sign-on session (TSwitchSession) and user records of
// the core's own class. Channel handlers and agents are the core's real classes, made
// by class id as the real manager makes them.
//
// Routing, always through the test thread's message queue (one delivery per posted
// message, in sending order): SendTolv reaches the recipient's handler of that channel
// as HandleTolv with the sender's user record; a message whose extra TLVs begin with
// TLV 3 is acknowledged to the sender's handler (HandleHostAck, with the name spelled
// as SetServerSpelling says); SendClientError reaches the recipient as
// HandleClientError under the sender's name. A recipient that is not signed on gets
// nothing and the sender hears HandleHostError (KEMO error 4).
//
// Knobs, for lies and faults: drop every message (recorded, never delivered or
// acknowledged), answer the next message with a host error, add TLV 4 (a verified
// proposer address) to every propose message, rewrite TLVs 2/22 and 5/23 of propose
// messages, set the rate state that channel messages report, and inject raw channel
// data or client errors from any sender, signed on or not.
//
// Threads: the test's thread only. The switch lives on the test's stack, after the
// component runtime has started; it must outlive the handlers and proposals the test
// holds, and be destroyed before the runtime stops.
#ifndef TESTS_SUPPORT_TOLV_SWITCH_H
#define TESTS_SUPPORT_TOLV_SWITCH_H

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "interfaces/messaging_tolv.h"
#include "interfaces/net_proxy.h"
#include "interfaces/peer_agents.h"
#include "interfaces/session_rate.h"
#include "interfaces/session_session.h"
#include "interfaces/session_user.h"
#include "tests/core/signon/signon_doubles.h"
#include "tests/support/rendezvous_codec.h"

namespace ZoltTest {

class TTolvSwitch;
class TTolvEndpoint;

// One message as it passed the switch.
struct SSwitchMessage {
  std::u16string from;
  std::u16string to;
  int32_t channel = 0;
  RendezvousTest::Cookie cookie{};
  RendezvousTest::Bytes data;   // channel data (client errors: the error's data)
  RendezvousTest::Bytes extra;  // extra TLVs
  int32_t errorCode = -1;       // a client error's code; -1 for a channel message
};

// One statistics report as it reached an endpoint's statistics manager.
struct SSwitchStatsReport {
  int32_t reportType = 0;
  RendezvousTest::Bytes data;
  bool sampled = false;
};

// The fake sign-on session of one endpoint: its screen name, flags, host time, the
// local address of its server connection, its own user record (also instance 0), a
// settable proxy and, as the manager of group 0x0B, a statistics sink that records
// every SendStatsBuffer (answering statsResult); every other operation answers
// E_NOTIMPL.
class TSwitchSession : public SignonTest::TSessionInternalStub {
 public:
  explicit TSwitchSession(const std::u16string& name);
  virtual ~TSwitchSession() = default;
  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return static_cast<uint32_t>(++m_refs); }
  uint32_t Release() override;

  HRESULT GetState(ConnectionState* out) override;
  HRESULT GetManager(int32_t, IBuffer*, const GUID&, void** out) override;
  HRESULT GetHostTime(int32_t* out) override;
  HRESULT GetScreenName(char16_t** out) override;
  HRESULT GetNumInstances(int32_t* out) override;
  HRESULT GetInstanceInfo(int32_t index, IUser** out) override;
  HRESULT GetUserInfo(IUser** out) override;
  HRESULT GetProxy(IProxyDescriptor** out) override;
  HRESULT SetFlags(uint32_t flags) override;
  HRESULT GetFlags(uint32_t* out) override;
  HRESULT GetNetworkInterface(char16_t** out) override;
  HRESULT GetActualNetworkInterface(char16_t** out) override;
  // Kept in ticketRequests (the requestor and context with a reference each); the test
  // answers them. ticketRequestResult, when set to a failure, refuses the request.
  HRESULT RequestNamedService(const char16_t* name, ITlvBlock* tlvs, ITicketRequestor* requestor,
                              IUnknown* context) override;

  // The user's own record (a core user record; tests may set its fields).
  IUser* User() const { return m_user; }
  std::u16string localAddress = u"127.0.0.1";
  int32_t hostTime = 1000000;
  KVET::CComPtr<IProxyDescriptor> proxy;
  std::vector<SSwitchStatsReport> statsReports;
  HRESULT statsResult = S_OK;
  struct STicketRequest {
    std::u16string name;
    KVET::CComPtr<ITlvBlock> tlvs;
    KVET::CComPtr<ITicketRequestor> requestor;
    KVET::CComPtr<IUnknown> context;
  };
  std::vector<STicketRequest> ticketRequests;
  HRESULT ticketRequestResult = S_OK;

 private:
  std::u16string m_name;
  uint32_t m_flags = 0;
  KVET::CComPtr<IUser> m_user;
  int32_t m_refs = 0;
};

// A rate monitor that reports a settable last state.
class TSwitchRateMonitor;

class TTolvEndpoint : public ITolvManagerInternal {
 public:
  TTolvEndpoint(TTolvSwitch* owner, const std::u16string& name);
  virtual ~TTolvEndpoint();
  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return static_cast<uint32_t>(++m_refs); }
  uint32_t Release() override;

  HRESULT Init(ISession*, IService*) override { return S_OK; }
  HRESULT GetChannel(int32_t channel, const GUID& iid, void** out) override;
  HRESULT GetChannelParams(int32_t channel, TolvChannelParams* out) override;
  HRESULT SetChannelParams(int32_t channel, const TolvChannelParams* params) override;
  HRESULT GetTolvRateMonitor(IRateMonitor** out) override;
  HRESULT GenerateCookie(tagKemoCookie* out) override;
  HRESULT SendTolv(int32_t channel, const char16_t* name, const tagKemoCookie& cookie,
                   IBuffer* channelData, IBuffer* extraTlvs, IUnknown* context) override;
  HRESULT SendClientEvent(int32_t, const char16_t*, const tagKemoCookie&, uint16_t) override {
    return S_OK;
  }
  HRESULT SendClientError(int32_t channel, const char16_t* name, const tagKemoCookie& cookie,
                          ClientErrorCode code, IBuffer* data) override;
  HRESULT WarnUser(ITolvWarningRequestor*, const char16_t*, uint32_t, IUnknown*) override {
    return E_NOTIMPL;
  }
  HRESULT ReportUser(ITolvReportRequestor*, const char16_t*, const char16_t*, IUnknown*) override {
    return E_NOTIMPL;
  }
  HRESULT RequestStoredSummaries(ITolvSummaryRequestor*, IUnknown*) override { return E_NOTIMPL; }
  HRESULT DeliverStoredIms(ITolvDeliverStoredImRequestor*, IStringList*, IUnknown*) override {
    return E_NOTIMPL;
  }
  HRESULT DeleteStoredIms(ITolvDeleteStoredImRequestor*, IStringList*, IUnknown*) override {
    return E_NOTIMPL;
  }
  HRESULT GetAgent(const GUID& service, const GUID& iid, void** out) override;
  HRESULT SetBuddyIcon(IBuddyIcon*) override { return E_NOTIMPL; }
  HRESULT RegisterChannel(int32_t channel, IChannel_Manager* handler) override;
  HRESULT DumpBuddyIconDesc(IBuffer* buffer, uint16_t returnFlag) override;
  HRESULT ParseBuddyIconDesc(ITlvBlock* block, BuddyIconDescription* out,
                             uint16_t* returnFlag) override;
  HRESULT SendBuddyIcon(const char16_t* name) override;
  HRESULT OnChannelDestroyed(IChannel_Manager* handler) override;
  HRESULT OnAgentDestroyed(IAgent_Manager* agent) override;

  // The own buddy icon's descriptor (none: no icon), written as TLV 8 (U32 size, U16
  // return flag, U16 checksum, U32 timestamp) and read back from received TLVs; every
  // SendBuddyIcon is recorded by the name it names.
  std::optional<BuddyIconDescription> buddyIcon;
  std::vector<std::u16string> buddyIconsSent;

  // The endpoint's session and its normal-form name.
  TSwitchSession* Session() const { return m_session; }
  const std::u16string& Name() const { return m_name; }
  // The handler registered for a channel (no reference), or null.
  IChannel_Manager* Handler(int32_t channel) const;
  // What channel messages report as the rate class's last state.
  void SetRateState(RateState state);
  // Tells every handler and agent of a state change of the message service.
  void ChangeState(ConnectionState state);

 private:
  TTolvSwitch* m_switch;
  std::u16string m_name;
  KVET::CComPtr<TSwitchSession> m_session;
  std::map<int32_t, IChannel_Manager*> m_channels;       // weak
  std::vector<std::pair<GUID, IAgent_Manager*>> m_agents;  // weak
  KVET::CComPtr<IRateMonitor> m_rate;
  std::optional<TolvChannelParams> m_params;
  int32_t m_refs = 0;
};

class TTolvSwitch {
 public:
  TTolvSwitch();
  ~TTolvSwitch();
  TTolvSwitch(const TTolvSwitch&) = delete;
  TTolvSwitch& operator=(const TTolvSwitch&) = delete;

  // Signs a user on: its endpoint, kept until the switch goes.
  TTolvEndpoint* SignOn(const std::u16string& name);
  // The signed-on endpoint of a name (normal form), or null.
  TTolvEndpoint* Find(const std::u16string& name) const;

  // Knobs.
  bool dropMessages = false;
  // When set, the next channel message gets this KEMO error code back as a host error
  // instead of being delivered.
  std::optional<int32_t> nextHostError;
  // A dotted-quad text added as TLV 4 to every propose message.
  std::optional<std::string> verifiedAddress;
  // A dotted-quad address and a port written over TLVs 2/22 and 5/23 of every propose
  // message that carries them.
  std::optional<std::pair<std::string, uint16_t>> rewriteAddress;
  // How the server spells a user's name in acknowledgements (by normal form).
  void SetServerSpelling(const std::u16string& name, const std::u16string& spelling);

  // Raw channel data or a client error from any sender to a signed-on user.
  void InjectChannelData(const std::u16string& from, const std::u16string& to, int32_t channel,
                         const RendezvousTest::Cookie& cookie, const RendezvousTest::Bytes& data);
  void InjectClientError(const std::u16string& from, const std::u16string& to, int32_t channel,
                         const RendezvousTest::Cookie& cookie, uint16_t code,
                         const RendezvousTest::Bytes& data);

  // Every message that reached the switch, in order.
  const std::vector<SSwitchMessage>& Messages() const { return m_messages; }
  // Deliveries posted and not yet run.
  size_t Pending() const { return m_pending.size(); }
  // Dispatches the thread's messages until no delivery is pending.
  void Flush();

  // Used by the endpoints.
  HRESULT Route(TTolvEndpoint* from, int32_t channel, const std::u16string& to,
                const tagKemoCookie& cookie, IBuffer* data, IBuffer* extra, IUnknown* context);
  HRESULT RouteClientError(TTolvEndpoint* from, int32_t channel, const std::u16string& to,
                           const tagKemoCookie& cookie, uint16_t code, IBuffer* data);
  uint32_t NextCookieNumber() { return ++m_cookies; }

 private:
  static void OnMessage(uint32_t id, void* p1, void* p2);
  void Post(std::function<void()> delivery);
  void RunOne();
  RendezvousTest::Bytes Rewrite(int32_t channel, const RendezvousTest::Bytes& data) const;
  std::u16string Spelling(const std::u16string& name) const;
  void DeliverData(const std::u16string& from, const std::u16string& to, int32_t channel,
                   const tagKemoCookie& cookie, const RendezvousTest::Bytes& data,
                   const RendezvousTest::Bytes& extra);

  std::vector<KVET::CComPtr<TTolvEndpoint>> m_endpoints;
  std::map<std::u16string, std::u16string> m_spellings;
  std::vector<SSwitchMessage> m_messages;
  std::deque<std::function<void()>> m_pending;
  uint32_t m_messageId = 0;
  uint32_t m_cookies = 0;
};

// The screen name in normal form (spaces removed, letters folded).
std::u16string SwitchNormal(const std::u16string& name);
// A core user record with that screen name.
KVET::CComPtr<IUser> SwitchUser(const std::u16string& name);
// A cookie from 8 bytes and back.
tagKemoCookie ToKemoCookie(const RendezvousTest::Cookie& cookie);
RendezvousTest::Cookie FromKemoCookie(const tagKemoCookie& cookie);
// A core buffer's whole content.
RendezvousTest::Bytes BufferBytes(IBuffer* buffer);

}  // namespace ZoltTest

#endif  // TESTS_SUPPORT_TOLV_SWITCH_H
