/*
 * Simulates a message service inside one process, so that real channel handlers and agents can
 * talk to each other in tests. A handler sends through its endpoint, which passes the call to the
 * switch; the switch logs the message, packs what the delivery needs into a closure, queues it and
 * posts one thread message. When that message is dispatched, the oldest closure runs, looks the
 * recipient up by normal-form name and calls its handler. Nothing arrives during the send itself,
 * so a test has to dispatch messages, usually with Flush, before it looks at results. Endpoints
 * keep handlers and agents as plain pointers, which stay valid only because these objects report
 * their own end.
 */
#include "tests/support/tolv_switch.h"

#include "core/net/error.h"
#include "core/net/kemo.h"
#include "interfaces/class_ids.h"
#include "interfaces/messaging_services.h"
#include "interfaces/dwem_api.h"
#include "runtime/alloc_string.h"
#include "runtime/bstr.h"
#include "runtime/message_queue.h"

namespace ZoltTest {
namespace {

using RendezvousTest::Bytes;

constexpr uint16_t kTlvHostAck = 3;
constexpr uint16_t kTlvAddress = 2;
constexpr uint16_t kTlvVerifiedAddress = 4;
constexpr uint16_t kTlvPort = 5;
// Tags 22 and 23 carry the bitwise complement of tags 2 and 5, so whoever changes one of a pair
// must change the other.
constexpr uint16_t kTlvAddressCheck = 22;
constexpr uint16_t kTlvPortCheck = 23;
constexpr int32_t kRendezvousChannel = 2;
constexpr int32_t kKemoNotLoggedOn = 4;

// A null from the allocator becomes E_OUTOFMEMORY, so S_OK means that the caller has received a
// string.
HRESULT CopyOut(const std::u16string& text, char16_t** out) {
  if (!out) return E_POINTER;
  *out = QuibAllocString(text.c_str());
  return *out ? S_OK : E_OUTOFMEMORY;
}

uint32_t DottedQuad(const std::string& text) {
  uint32_t address = 0;
  size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    const size_t dot = text.find('.', start);
    address = (address << 8) | static_cast<uint32_t>(std::stoul(text.substr(start, dot - start)));
    // At the last part dot is npos: substr has taken the rest of the text, and start wraps to 0
    // without being used again.
    start = dot + 1;
  }
  return address;
}

// Null when the buffer cannot be created, so callers check the result. The position is set to 0 to
// let the reader begin at the first byte.
KVET::CComPtr<IBuffer> NewBuffer(const Bytes& bytes) {
  KVET::CComPtr<IBuffer> buffer;
  CreateBuffer(static_cast<int32_t>(bytes.size()), bytes.data(), &buffer);
  if (buffer) buffer->SetPosition(0);
  return buffer;
}

// Puts the channel number into the low half of Data1 and keeps the rest of the rendezvous id:
// channel 2 gives 0x2E8E0002.
GUID ChannelClassId(int32_t channel) {
  GUID id = CLSID_RendezvousChannel;
  id.Data1 = 0x2E8E0000u | static_cast<uint32_t>(channel);
  return id;
}

}  // namespace

std::u16string SwitchNormal(const std::u16string& name) {
  QUIB::TBstr normal(name.c_str());
  normal.Normalize();
  return normal.GetString();
}

// Null when the record cannot be created; DeliverData then loses the message, and a session
// answers GetUserInfo with E_FAIL.
KVET::CComPtr<IUser> SwitchUser(const std::u16string& name) {
  KVET::CComPtr<IUser> user;
  if (SUCCEEDED(DwemCreateSimpleInstance(CLSID_User, IID_IUser, reinterpret_cast<void**>(&user)))) {
    user->SetScreenName(name.c_str());
  }
  return user;
}

tagKemoCookie ToKemoCookie(const RendezvousTest::Cookie& cookie) {
  tagKemoCookie out{};
  for (size_t i = 0; i < 8; ++i) out.bytes[i] = cookie[i];
  return out;
}

RendezvousTest::Cookie FromKemoCookie(const tagKemoCookie& cookie) {
  RendezvousTest::Cookie out{};
  for (size_t i = 0; i < 8; ++i) out[i] = cookie.bytes[i];
  return out;
}

// Null, failing and empty buffers all give an empty result, so optional buffers can be passed in
// unchecked.
Bytes BufferBytes(IBuffer* buffer) {
  int32_t size = 0;
  if (!buffer || FAILED(buffer->GetTotalBytes(&size)) || size <= 0) return {};
  Bytes out(static_cast<size_t>(size));
  int32_t position = 0;
  // The reader's position is saved here and put back after the copy, so logging a message does not
  // disturb whoever reads the buffer next.
  buffer->GetPosition(&position);
  buffer->SetPosition(0);
  buffer->GetBlock(size, out.data());
  buffer->SetPosition(position);
  return out;
}

// --- Rate monitor --------------------------------------------------------------------

class TSwitchRateMonitor : public IRateMonitor {
 public:
  virtual ~TSwitchRateMonitor() = default;
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IRateMonitor)) return E_NOINTERFACE;
    *out = static_cast<IRateMonitor*>(this);
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return static_cast<uint32_t>(++m_refs); }
  uint32_t Release() override {
    // The count is kept in a local because the object, m_refs included, is gone after the delete.
    const int32_t left = --m_refs;
    if (left == 0) delete this;
    return static_cast<uint32_t>(left);
  }
  // Last and new state are the same value here: nothing that is sent changes it.
  HRESULT GetLastState(RateState* out) override {
    *out = state;
    return S_OK;
  }
  HRESULT GetNewState(RateState* out) override {
    *out = state;
    return S_OK;
  }
  HRESULT GetLastAverage(int32_t*, int32_t*) override { return E_NOTIMPL; }
  HRESULT GetNewAverage(int32_t*) override { return E_NOTIMPL; }
  HRESULT GetThresholds(int32_t*, int32_t*, int32_t*, int32_t*) override { return E_NOTIMPL; }
  // Answers a delay of 0 for every size, whatever the state says, so the monitor itself never
  // holds a sender back.
  HRESULT IsPossibleToSend(int32_t, int32_t* delay) override {
    *delay = 0;
    return S_OK;
  }
  // The alarm is accepted but not stored, so the requestor is never called back.
  HRESULT SetAlarm(IRateAlarmRequestor*, int32_t, int32_t, IUnknown*) override { return S_OK; }
  HRESULT CancelAlarms(IRateAlarmRequestor*, IUnknown*) override { return S_OK; }

  RateState state = RateStateClear;

 private:
  // A new object counts no references; it lives from its first AddRef until the Release that
  // brings the count back to 0.
  int32_t m_refs = 0;
};

// --- Session -------------------------------------------------------------------------

TSwitchSession::TSwitchSession(const std::u16string& name)
    : m_name(name), m_user(SwitchUser(name)) {}

HRESULT TSwitchSession::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_ISession)) return E_NOINTERFACE;
  *out = static_cast<ISession*>(this);
  AddRef();
  return S_OK;
}

uint32_t TSwitchSession::Release() {
  const int32_t left = --m_refs;
  if (left == 0) delete this;
  return static_cast<uint32_t>(left);
}

HRESULT TSwitchSession::GetState(ConnectionState* out) {
  *out = ConnectionState_Online;
  return S_OK;
}
namespace {

// The statistics manager of a switch session: records into the session's list.
class TSwitchStatsSink : public IStatsManager {
 public:
  explicit TSwitchStatsSink(TSwitchSession* session) : m_session(session) {}
  virtual ~TSwitchStatsSink() = default;
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    *out = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IStatsManager))
      return E_NOINTERFACE;
    *out = static_cast<IStatsManager*>(this);
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return static_cast<uint32_t>(++m_refs); }
  uint32_t Release() override {
    const int32_t left = --m_refs;
    if (left == 0) delete this;
    return static_cast<uint32_t>(left);
  }
  HRESULT Init(ISession*, IService*) override { return S_OK; }
  // The record's bytes are copied at once, so later changes to the buffer do not reach the list.
  // The report is recorded even when statsResult is a failure.
  HRESULT SendStatsBuffer(int32_t reportType, IBuffer* record, bool sampled) override {
    m_session->statsReports.push_back({reportType, BufferBytes(record), sampled});
    return m_session->statsResult;
  }

 private:
  // The reference lets a sink outlive the endpoint and still record. It makes no cycle, since the
  // session does not keep its sinks.
  KVET::CComPtr<TSwitchSession> m_session;
  int32_t m_refs = 0;
};

}  // namespace

// Each successful call makes a new sink, but all of them write to this session's one list. Another
// group or interface gets E_FAIL and a null result.
HRESULT TSwitchSession::GetManager(int32_t group, IBuffer*, const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (group != 0x0B || !IsEqualGUID(iid, IID_IStatsManager)) return E_FAIL;
  // The smart pointer holds the sink's first reference, and Detach passes that reference on to the
  // caller.
  KVET::CComPtr<IStatsManager> sink(new TSwitchStatsSink(this));
  *out = sink.Detach();
  return S_OK;
}
HRESULT TSwitchSession::GetHostTime(int32_t* out) {
  *out = hostTime;
  return S_OK;
}
HRESULT TSwitchSession::GetScreenName(char16_t** out) { return CopyOut(m_name, out); }
HRESULT TSwitchSession::GetNumInstances(int32_t* out) {
  *out = 1;
  return S_OK;
}
// Index 0 is the one valid index, in step with the single instance that GetNumInstances reports.
HRESULT TSwitchSession::GetInstanceInfo(int32_t index, IUser** out) {
  if (index != 0) return E_INVALIDARG;
  return GetUserInfo(out);
}
HRESULT TSwitchSession::GetUserInfo(IUser** out) {
  if (!out) return E_POINTER;
  *out = m_user;
  // The user record may have failed to be created in the constructor; the caller then gets null
  // together with E_FAIL.
  if (!m_user) return E_FAIL;
  m_user->AddRef();
  return S_OK;
}
// Succeeds with a null result while no proxy is set, so the caller has to look at the pointer and
// not just at the code.
HRESULT TSwitchSession::GetProxy(IProxyDescriptor** out) {
  *out = proxy;
  if (proxy) proxy->AddRef();
  return S_OK;
}
HRESULT TSwitchSession::SetFlags(uint32_t flags) {
  m_flags = flags;
  return S_OK;
}
HRESULT TSwitchSession::GetFlags(uint32_t* out) {
  *out = m_flags;
  return S_OK;
}
HRESULT TSwitchSession::GetNetworkInterface(char16_t** out) { return CopyOut(u"", out); }
HRESULT TSwitchSession::RequestNamedService(const char16_t* name, ITlvBlock* tlvs,
                                            ITicketRequestor* requestor, IUnknown* context) {
  if (!name || !requestor) return E_POINTER;
  // A refused request is not recorded, so ticketRequests holds just the accepted ones.
  if (FAILED(ticketRequestResult)) return ticketRequestResult;
  ticketRequests.push_back({name, tlvs, requestor, context});
  return S_OK;
}

HRESULT TSwitchSession::GetActualNetworkInterface(char16_t** out) {
  return CopyOut(localAddress, out);
}

// --- Endpoint ------------------------------------------------------------------------

TTolvEndpoint::TTolvEndpoint(TTolvSwitch* owner, const std::u16string& name)
    : m_switch(owner), m_name(name), m_session(new TSwitchSession(name)) {
  // Needed from the start, because GetTolvRateMonitor uses m_rate without a null check.
  SetRateState(RateStateClear);
}

TTolvEndpoint::~TTolvEndpoint() = default;

HRESULT TTolvEndpoint::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IManager) &&
      !IsEqualGUID(iid, IID_ITolvManager) && !IsEqualGUID(iid, IID_ITolvManagerInternal)) {
    return E_NOINTERFACE;
  }
  *out = static_cast<ITolvManagerInternal*>(this);
  AddRef();
  return S_OK;
}

uint32_t TTolvEndpoint::Release() {
  const int32_t left = --m_refs;
  if (left == 0) delete this;
  return static_cast<uint32_t>(left);
}

// The pointer is borrowed. Callers that go on to call the handler wrap it in a smart pointer
// first, so that it survives a callback in which its other holders let go.
IChannel_Manager* TTolvEndpoint::Handler(int32_t channel) const {
  auto found = m_channels.find(channel);
  return found == m_channels.end() ? nullptr : found->second;
}

// Returns the registered handler or makes one on first use. A new handler is registered only after
// Init has returned exactly S_OK. The map takes no reference, so a handler lives as long as others
// hold it and has to call OnChannelDestroyed when it ends; otherwise the map would keep a dangling
// pointer.
HRESULT TTolvEndpoint::GetChannel(int32_t channel, const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComPtr<IChannel_Manager> handler(Handler(channel));
  if (!handler) {
    if (FAILED(DwemCreateSimpleInstance(ChannelClassId(channel), IID_IChannel_Manager,
                                        reinterpret_cast<void**>(&handler))) ||
        !handler || handler->Init(m_session, this) != S_OK ||
        FAILED(RegisterChannel(channel, handler))) {
      return E_FAIL;
    }
  }
  // This gives the caller its own reference; the local one ends on return.
  return handler->QueryInterface(iid, out);
}

// A second registration for the same channel silently replaces the first.
HRESULT TTolvEndpoint::RegisterChannel(int32_t channel, IChannel_Manager* handler) {
  if (channel < 1) return E_INVALIDARG;
  m_channels[channel] = handler;
  return S_OK;
}

// Compares addresses only and makes no call on the handler, which may be halfway through its
// destructor. S_FALSE means that it was not in the map, for instance because another one had
// replaced it.
HRESULT TTolvEndpoint::OnChannelDestroyed(IChannel_Manager* handler) {
  for (auto it = m_channels.begin(); it != m_channels.end(); ++it) {
    if (it->second == handler) {
      m_channels.erase(it);
      return S_OK;
    }
  }
  return S_FALSE;
}

// Keeps one agent per service id. As with channels, the list holds no reference, and an agent
// leaves it through OnAgentDestroyed.
HRESULT TTolvEndpoint::GetAgent(const GUID& service, const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  for (const auto& [id, agent] : m_agents) {
    if (IsEqualGUID(id, service)) return agent->QueryInterface(iid, out);
  }
  // The service id normally doubles as the class id. The exceptions are audio, which is made from
  // the video class, and the null id, which gets the generic agent.
  const GUID& classId = IsEqualGUID(service, RVID_RtcAudio) ? RVID_RtcVideo
                        : IsEqualGUID(service, GUID_NULL)   ? CLSID_GenericAgent
                                                            : service;
  KVET::CComPtr<IAgent_Manager> agent;
  KVET::CComPtr<IRendezvousChannel> channel;
  // Init needs the rendezvous channel, so GetChannel fetches it first and creates it if necessary;
  // a failure there fails the agent too.
  if (FAILED(DwemCreateSimpleInstance(classId, IID_IAgent_Manager, reinterpret_cast<void**>(&agent))) ||
      !agent ||
      FAILED(GetChannel(kRendezvousChannel, IID_IRendezvousChannel, reinterpret_cast<void**>(&channel))) ||
      FAILED(agent->Init(m_session, this, channel))) {
    return E_FAIL;
  }
  // Filed under the requested service and not the class, so audio and video get separate agents
  // although they share a class.
  m_agents.emplace_back(service, agent.Get());
  return agent->QueryInterface(iid, out);
}

HRESULT TTolvEndpoint::OnAgentDestroyed(IAgent_Manager* agent) {
  std::erase_if(m_agents, [agent](const auto& entry) { return entry.second == agent; });
  return S_OK;
}

// The channel number is ignored here and in SetChannelParams: one set of values serves every
// channel, and the defaults hold until the first set.
HRESULT TTolvEndpoint::GetChannelParams(int32_t, TolvChannelParams* out) {
  if (!out) return E_POINTER;
  *out = m_params.value_or(TolvChannelParams{0, 8000, 0});
  return S_OK;
}

HRESULT TTolvEndpoint::SetChannelParams(int32_t, const TolvChannelParams* params) {
  if (!params) return E_POINTER;
  m_params = *params;
  return S_OK;
}

// Installs a fresh monitor instead of changing the old one, so a monitor fetched earlier keeps
// reporting its old state.
void TTolvEndpoint::SetRateState(RateState state) {
  TSwitchRateMonitor* monitor = new TSwitchRateMonitor();
  monitor->state = state;
  m_rate = monitor;
}

HRESULT TTolvEndpoint::GetTolvRateMonitor(IRateMonitor** out) {
  if (!out) return E_POINTER;
  *out = m_rate;
  m_rate->AddRef();
  return S_OK;
}

// Without an icon nothing is written and the answer is S_FALSE. Any non-zero returnFlag is written
// as 1.
HRESULT TTolvEndpoint::DumpBuddyIconDesc(IBuffer* buffer, uint16_t returnFlag) {
  if (!buffer) return E_POINTER;
  if (!buddyIcon) return S_FALSE;
  RendezvousTest::Bytes value;
  RendezvousTest::Put32(value, static_cast<uint32_t>(buddyIcon->size));
  RendezvousTest::Put16(value, static_cast<uint16_t>(returnFlag ? 1 : 0));
  RendezvousTest::Put16(value, buddyIcon->checksum);
  RendezvousTest::Put32(value, buddyIcon->timestamp);
  return KemoPutTlv(buffer, 8, static_cast<int32_t>(value.size()), value.data());
}

HRESULT TTolvEndpoint::ParseBuddyIconDesc(ITlvBlock* block, BuddyIconDescription* out,
                                          uint16_t* returnFlag) {
  KVET::CComPtr<IBuffer> value;
  if (!block || !out || FAILED(block->GetValueAsBuffer(8, &value))) return E_FAIL;
  const RendezvousTest::Bytes bytes = BufferBytes(value);
  // The four fields take 4 + 2 + 2 + 4 = 12 bytes. A shorter value would be read past its end;
  // bytes after the twelfth are ignored.
  if (bytes.size() < 12) return E_FAIL;
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(bytes[at]) << 24 | static_cast<uint32_t>(bytes[at + 1]) << 16 |
           static_cast<uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
  };
  out->size = static_cast<int32_t>(u32(0));
  if (returnFlag) *returnFlag = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  out->checksum = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  out->timestamp = u32(8);
  return S_OK;
}

// Only records the name: nothing passes through the switch, and the call is noted even when
// S_FALSE reports that there is no icon.
HRESULT TTolvEndpoint::SendBuddyIcon(const char16_t* name) {
  buddyIconsSent.emplace_back(name ? name : u"");
  return buddyIcon ? S_OK : S_FALSE;
}

// The first four bytes are the hash of the user's name and the last four a counter shared by the
// whole switch, both big-endian. The first cookie therefore ends in 00 00 00 01, and cookies of
// one switch differ until the 32-bit counter wraps.
HRESULT TTolvEndpoint::GenerateCookie(tagKemoCookie* out) {
  if (!out) return E_POINTER;
  const uint32_t number = m_switch->NextCookieNumber();
  const uint32_t hash = QuibHashNormal(m_name.c_str());
  for (int i = 0; i < 4; ++i) {
    out->bytes[i] = static_cast<uint8_t>(hash >> (24 - 8 * i));
    out->bytes[4 + i] = static_cast<uint8_t>(number >> (24 - 8 * i));
  }
  return S_OK;
}

// S_OK means just that the switch took the message. The outcome comes later, through the sender's
// HandleHostAck or HandleHostError.
HRESULT TTolvEndpoint::SendTolv(int32_t channel, const char16_t* name, const tagKemoCookie& cookie,
                                IBuffer* channelData, IBuffer* extraTlvs, IUnknown* context) {
  if (!channelData) return E_POINTER;
  return m_switch->Route(this, channel, name ? name : u"", cookie, channelData, extraTlvs, context);
}

// Unlike in SendTolv, data may be null here; it is then logged and delivered as empty.
HRESULT TTolvEndpoint::SendClientError(int32_t channel, const char16_t* name,
                                       const tagKemoCookie& cookie, ClientErrorCode code,
                                       IBuffer* data) {
  return m_switch->RouteClientError(this, channel, name ? name : u"", cookie,
                                    static_cast<uint16_t>(code), data);
}

void TTolvEndpoint::ChangeState(ConnectionState state) {
  // Keeps the endpoint alive if a callback drops the last outside reference to it.
  KVET::CComPtr<ITolvManagerInternal> self(this);
  std::vector<KVET::CComPtr<IChannel_Manager>> handlers;
  // Copied with references before any call, because a handler that ends during a callback erases
  // itself from m_channels and would break a running iteration.
  for (const auto& [number, handler] : m_channels) handlers.emplace_back(handler);
  for (IChannel_Manager* handler : handlers) handler->OnManagerStateChange(this, state, nullptr);
  // Collected only after the handlers have run, so agents that they ended or created are already
  // accounted for.
  std::vector<KVET::CComPtr<IAgent_Manager>> agents;
  for (const auto& entry : m_agents) agents.emplace_back(entry.second);
  for (IAgent_Manager* agent : agents) agent->OnManagerStateChange(this, state, nullptr);
}

// --- Switch --------------------------------------------------------------------------

namespace {
TTolvSwitch* g_switch = nullptr;  // the one switch of the test
}  // namespace

// The callback is static and finds its object through g_switch, so only one switch may exist at a
// time; a second would take the pointer over.
TTolvSwitch::TTolvSwitch() {
  m_messageId = QuibRequestMessageId();
  QuibRegisterMessageCallback(m_messageId, &TTolvSwitch::OnMessage);
  g_switch = this;
}

// Unregistering comes first, so no delivery can start during the teardown. The queued closures
// hold references to senders and contexts and go before the endpoints. An endpoint still held
// elsewhere keeps a plain pointer to the switch and must not send any more.
TTolvSwitch::~TTolvSwitch() {
  QuibUnregisterMessageCallback(m_messageId);
  m_pending.clear();
  m_endpoints.clear();
  g_switch = nullptr;
}

// The address in p1 tells whose message it is; one left over from an earlier switch is ignored.
void TTolvSwitch::OnMessage(uint32_t, void* p1, void*) {
  if (g_switch && p1 == g_switch) g_switch->RunOne();
}

// A delivery whose message cannot be posted (the runtime refused the allocation) is
// lost, as on a real network.
void TTolvSwitch::Post(std::function<void()> delivery) {
  // Queue and posted messages must stay one to one. An entry left without its message would keep
  // Flush waiting for a queue that never empties.
  m_pending.push_back(std::move(delivery));
  if (!QuibPostMessage(nullptr, m_messageId, this, nullptr)) m_pending.pop_back();
}

// The delivery is taken off the queue before it runs, since it may send again or dispatch messages
// itself; otherwise a nested call would run the same one twice.
void TTolvSwitch::RunOne() {
  if (m_pending.empty()) return;
  std::function<void()> delivery = std::move(m_pending.front());
  m_pending.pop_front();
  delivery();
}

// Also runs the deliveries that other deliveries cause, so two handlers that answer each other
// without end would keep it from returning.
void TTolvSwitch::Flush() {
  while (!m_pending.empty()) QuibDispatchMessages(-1);
}

// The returned pointer is borrowed from the switch. Names are not checked for duplicates, and Find
// returns the earliest match.
TTolvEndpoint* TTolvSwitch::SignOn(const std::u16string& name) {
  m_endpoints.emplace_back(new TTolvEndpoint(this, name));
  return m_endpoints.back();
}

// Both sides are normalised because an endpoint keeps its name as it was given.
TTolvEndpoint* TTolvSwitch::Find(const std::u16string& name) const {
  const std::u16string key = SwitchNormal(name);
  for (const auto& endpoint : m_endpoints) {
    if (SwitchNormal(endpoint->Name()) == key) return endpoint;
  }
  return nullptr;
}

void TTolvSwitch::SetServerSpelling(const std::u16string& name, const std::u16string& spelling) {
  m_spellings[SwitchNormal(name)] = spelling;
}

std::u16string TTolvSwitch::Spelling(const std::u16string& name) const {
  auto found = m_spellings.find(SwitchNormal(name));
  return found == m_spellings.end() ? name : found->second;
}

// Data that is on another channel, cannot be parsed or is not of kind 0 passes through byte for
// byte, so deliberately malformed data reaches the recipient as sent.
Bytes TTolvSwitch::Rewrite(int32_t channel, const Bytes& data) const {
  if (channel != kRendezvousChannel || (!verifiedAddress && !rewriteAddress)) return data;
  std::optional<RendezvousTest::SChannelData> parsed = RendezvousTest::ParseChannelData(data);
  if (!parsed || parsed->kind != 0) return data;
  if (rewriteAddress) {
    const uint32_t address = DottedQuad(rewriteAddress->first);
    if (parsed->Find(kTlvAddress)) {
      parsed->Set(kTlvAddress, RendezvousTest::U32(address));
      // The complement has to follow the new address: 0x7F000001 needs 0x80FFFFFE.
      parsed->Set(kTlvAddressCheck, RendezvousTest::U32(~address));
    }
    if (parsed->Find(kTlvPort)) {
      parsed->Set(kTlvPort, RendezvousTest::U16(rewriteAddress->second));
      // The complement is computed as an int, so the cast cuts it back to 16 bits: port 4000
      // (0x0FA0) gives 0xF05F.
      parsed->Set(kTlvPortCheck, RendezvousTest::U16(static_cast<uint16_t>(~rewriteAddress->second)));
    }
  }
  // Set whether or not the message carried this tag, unlike the address and port above, which are
  // only replaced.
  if (verifiedAddress) parsed->Set(kTlvVerifiedAddress, RendezvousTest::U32(DottedQuad(*verifiedAddress)));
  return RendezvousTest::EncodeChannelData(*parsed);
}

HRESULT TTolvSwitch::Route(TTolvEndpoint* from, int32_t channel, const std::u16string& to,
                           const tagKemoCookie& cookie, IBuffer* data, IBuffer* extra,
                           IUnknown* context) {
  const Bytes extraBytes = BufferBytes(extra);
  // Logged before any knob takes effect, so Messages shows dropped and failed messages too, with
  // the data as sent and not as rewritten.
  m_messages.push_back({from->Name(), to, channel, FromKemoCookie(cookie), BufferBytes(data),
                        extraBytes, -1});
  // The sender sees success and then silence. A pending nextHostError is not used up by a dropped
  // message.
  if (dropMessages) return S_OK;
  // Only the first tag counts: extra bytes that begin 00 03 ask for an acknowledgement, while tag
  // 3 further back does not.
  const bool ack = extraBytes.size() >= 2 && (extraBytes[0] << 8 | extraBytes[1]) == kTlvHostAck;
  // The closures share these references, so sender and context stay alive until the answer has
  // been delivered.
  KVET::CComPtr<TTolvEndpoint> sender(from);
  KVET::CComPtr<IUnknown> held(context);
  const std::optional<int32_t> hostError = nextHostError;
  nextHostError.reset();
  // Presence is decided at sending time, while DeliverData looks the recipient up again when the
  // message arrives.
  const bool present = Find(to) != nullptr;
  if (hostError || !present) {
    // A requested error takes precedence over the one for an absent recipient.
    const int32_t code = hostError.value_or(kKemoNotLoggedOn);
    Post([sender, channel, to, cookie, held, code] {
      KVET::CComPtr<IError> error;
      KemoMakeError(ErrorCategory_Kemo, code, &error);
      KVET::CComPtr<IChannel_Manager> handler(sender->Handler(channel));
      if (handler) handler->HandleHostError(to.c_str(), cookie, held, error);
    });
    return S_OK;
  }
  // Rewritten now, so changing the knobs later does not affect messages already queued.
  const Bytes payload = Rewrite(channel, m_messages.back().data);
  const std::u16string name = from->Name();
  Post([this, name, to, channel, cookie, payload, extraBytes] {
    DeliverData(name, to, channel, cookie, payload, extraBytes);
  });
  // Posted after the data, so the recipient handles the message before the sender hears of it. The
  // acknowledgement comes even if the recipient has no handler for the channel.
  if (ack) {
    const std::u16string spelled = Spelling(to);
    Post([sender, channel, spelled, cookie, held] {
      KVET::CComPtr<IChannel_Manager> handler(sender->Handler(channel));
      if (handler) handler->HandleHostAck(spelled.c_str(), cookie, held);
    });
  }
  return S_OK;
}

void TTolvSwitch::DeliverData(const std::u16string& from, const std::u16string& to,
                              int32_t channel, const tagKemoCookie& cookie, const Bytes& data,
                              const Bytes& extra) {
  TTolvEndpoint* target = Find(to);
  KVET::CComPtr<IChannel_Manager> handler(target ? target->Handler(channel) : nullptr);
  // A missing handler is not created for an incoming message; the message is lost without a word
  // to the sender.
  if (!handler) return;
  KVET::CComPtr<IUser> sender = SwitchUser(from);
  Bytes all;
  // The handler gets the data twice: bare, and inside a TLV block under tag 2 for channel 1 or tag
  // 5 for the others, followed by the sender's extra TLVs.
  RendezvousTest::PutTlv(all, {static_cast<uint16_t>(channel == 1 ? 2 : 5), data});
  all.insert(all.end(), extra.begin(), extra.end());
  KVET::CComPtr<IBuffer> tlvBytes = NewBuffer(all);
  KVET::CComPtr<IBuffer> payload = NewBuffer(data);
  KVET::CComPtr<ITlvBlock> tlvs;
  // Buffers the runtime could not make lose the message.
  if (!sender || !tlvBytes || !payload || FAILED(tlvBytes->GetTlvBlock(&tlvs))) return;
  handler->HandleTolv(sender, cookie, payload, tlvs);
}

// The log entry holds the code, which as a 16-bit value cannot collide with the -1 of channel
// messages. Unlike Route, this ignores nextHostError, and the sender is not told when the
// recipient is absent.
HRESULT TTolvSwitch::RouteClientError(TTolvEndpoint* from, int32_t channel,
                                      const std::u16string& to, const tagKemoCookie& cookie,
                                      uint16_t code, IBuffer* data) {
  const Bytes bytes = BufferBytes(data);
  m_messages.push_back({from->Name(), to, channel, FromKemoCookie(cookie), bytes, {}, code});
  if (dropMessages) return S_OK;
  InjectClientError(from->Name(), to, channel, FromKemoCookie(cookie), code, bytes);
  return S_OK;
}

// Goes straight to the queue: the message is not logged, dropped, rewritten or acknowledged.
void TTolvSwitch::InjectChannelData(const std::u16string& from, const std::u16string& to,
                                    int32_t channel, const RendezvousTest::Cookie& cookie,
                                    const Bytes& data) {
  const tagKemoCookie kemo = ToKemoCookie(cookie);
  Post([this, from, to, channel, kemo, data] { DeliverData(from, to, channel, kemo, data, {}); });
}

void TTolvSwitch::InjectClientError(const std::u16string& from, const std::u16string& to,
                                    int32_t channel, const RendezvousTest::Cookie& cookie,
                                    uint16_t code, const Bytes& data) {
  const tagKemoCookie kemo = ToKemoCookie(cookie);
  Post([this, from, to, channel, kemo, code, data] {
    // Looked up when the delivery runs, so the recipient may sign on after the injection. The
    // sender is passed on as plain text and needs no endpoint.
    TTolvEndpoint* target = Find(to);
    KVET::CComPtr<IChannel_Manager> handler(target ? target->Handler(channel) : nullptr);
    KVET::CComPtr<IBuffer> payload = NewBuffer(data);
    if (handler && payload) handler->HandleClientError(from.c_str(), kemo, code, payload);
  });
}

}  // namespace ZoltTest
