/*
 * Connects one protocol service to per-channel handlers and to agents, carrying channel messages,
 * client events and errors, warnings, reports and stored-message delivery. Init must come first,
 * since sending needs the service it stores. A request that expects an answer travels with a
 * context object; the reply enters through OnKemoArrival, and DispatchArrival finds the waiting
 * caller through that context, while traffic from other users is routed by its channel number.
 * Start-up is a handshake: OnStartup queries the parameters, HandleParameterReply stores the
 * defaults and completes the start-up, and OnFinalStartup sends the client's own settings. Going
 * offline drops parameters and icon.
 */
#include "core/messaging/tolv_manager.h"

#include "core/component/com_object.h"
#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/component/request_context.h"
#include "core/messaging/buddy_icon.h"
#include "core/messaging/im.h"
#include "core/net/error.h"
#include "core/net/kemo.h"
#include "interfaces/messaging_im_channel.h"
#include "interfaces/peer_agents.h"
#include "interfaces/session_session.h"
#include "runtime/alloc_string.h"
#include "runtime/bstr.h"
#include "runtime/digest.h"
#include "runtime/thread.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TTolvManager)

namespace {

// Command numbers of this service. Types 11 and 20 travel both ways: SendClientError and
// SendClientEvent send them, and DispatchArrival also accepts them from the server.
enum : uint16_t {
  kCmdError = 1,
  kCmdSetParams = 2,
  kCmdQueryParams = 4,
  kCmdParams = 5,
  kCmdChannelMsgToHost = 6,
  kCmdChannelMsgToClient = 7,
  kCmdWarn = 8,
  kCmdWarnReply = 9,
  kCmdClientError = 11,
  kCmdHostAck = 12,
  kCmdDeliverStored = 16,
  kCmdReport = 18,
  kCmdReportReply = 19,
  kCmdClientEvent = 20,
  kCmdStoredDelivered = 23,
};

constexpr uint16_t kTlvImData = 2;
constexpr uint16_t kTlvChannelData = 5;
constexpr uint16_t kTlvHostAck = 3;
constexpr uint16_t kTlvBuddyIcon = 8;
// Length of the descriptor's value: U32 size, U16 flag, U16 checksum and U32 timestamp, 4 + 2 + 2
// + 4 = 12. DumpBuddyIconDesc and ParseBuddyIconDesc must keep to the same layout.
constexpr int32_t kIconDescBytes = 12;
constexpr uint32_t kParamFlagsBase = 3;
// Replaces the base flags for slot 0 when channel 6 has a handler; it is the base value 3 with bit
// 0x200 added.
constexpr uint32_t kParamFlagsAv = 0x203;
constexpr int32_t kAvChannel = 6;
constexpr int32_t kRendezvousChannel = 2;
// SetBuddyIcon: the icon is larger than the descriptor may announce.
constexpr HRESULT kIconTooLarge = ZOLT_E_TOO_LARGE;

// Channel 1 carries its data under tag 2, every other channel under tag 5. Sending and receiving
// both ask here, so the two directions cannot disagree.
uint16_t DataTagOf(int32_t channel) { return channel == 1 ? kTlvImData : kTlvChannelData; }

// {6C1E04A0-2F5B-4D7A-9E31-7B4C0D2A9E10} and the three following.
constexpr GUID IID_TTolvMessageContext = {0x6C1E04A0, 0x2F5B, 0x4D7A, {0x9E, 0x31, 0x7B, 0x4C, 0x0D, 0x2A, 0x9E, 0x10}};
constexpr GUID IID_TTolvWarningContext = {0x6C1E04A1, 0x2F5B, 0x4D7A, {0x9E, 0x31, 0x7B, 0x4C, 0x0D, 0x2A, 0x9E, 0x10}};
constexpr GUID IID_TTolvReportContext = {0x6C1E04A2, 0x2F5B, 0x4D7A, {0x9E, 0x31, 0x7B, 0x4C, 0x0D, 0x2A, 0x9E, 0x10}};
constexpr GUID IID_TTolvDeliverStoredImContext = {0x6C1E04A3, 0x2F5B, 0x4D7A, {0x9E, 0x31, 0x7B, 0x4C, 0x0D, 0x2A, 0x9E, 0x10}};

// Remembers a sent channel message until its ack, error or timeout arrives. The cookie and the
// caller's context are handed back to the channel handler from here, and hostAckRequested tells
// HandleError whether a timeout matters.
struct TTolvMessageContext : TRequestContext<TTolvMessageContext, &IID_TTolvMessageContext> {
  int32_t channel = 0;
  QUIB::TBstr name;
  tagKemoCookie cookie{};
  KVET::CComPtr<IUnknown> context;
  bool hostAckRequested = false;
};
// Keeps the requestor and the name for the answer, because the warning reply itself is read only
// for its two numbers.
struct TTolvWarningContext : TRequestContext<TTolvWarningContext, &IID_TTolvWarningContext> {
  KVET::CComPtr<ITolvWarningRequestor> requestor;
  QUIB::TBstr name;
  KVET::CComPtr<IUnknown> context;
};
struct TTolvReportContext : TRequestContext<TTolvReportContext, &IID_TTolvReportContext> {
  KVET::CComPtr<ITolvReportRequestor> requestor;
  QUIB::TBstr name;
  KVET::CComPtr<IUnknown> context;
};
// Holds no name, since the request covers all stored messages and not those of one user.
struct TTolvDeliverStoredImContext
    : TRequestContext<TTolvDeliverStoredImContext, &IID_TTolvDeliverStoredImContext> {
  KVET::CComPtr<ITolvDeliverStoredImRequestor> requestor;
  KVET::CComPtr<IUnknown> context;
};

// Cookie, U16 channel and the name, read from a payload.
HRESULT ReadAddress(IBuffer* payload, tagKemoCookie* cookie, uint16_t* channel,
                    QUIB::TBstr* name) {
  // The reads must follow the order in which NewAddressed writes. On success the cursor stands
  // just after the name, where the callers go on to read an error or event code.
  if (FAILED(payload->GetBlock(8, cookie->bytes)) || FAILED(payload->GetU16(channel)) ||
      FAILED(payload->GetUtf8Name(name->GetBstrPtr()))) {
    return E_FAIL;
  }
  return S_OK;
}

// A payload starting with cookie, U16 channel and the name.
HRESULT NewAddressed(const tagKemoCookie& cookie, int32_t channel, const char16_t* name,
                     IBuffer** out) {
  // Builds into a local pointer and detaches only at the end, so a failed write releases the
  // buffer and leaves *out untouched. A null name is written as an empty one.
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(CreateKemoPayload(&payload)) || FAILED(payload->PutBlock(8, cookie.bytes)) ||
      FAILED(payload->PutU16(static_cast<uint16_t>(channel))) ||
      FAILED(payload->PutUtf8Name(name ? name : u""))) {
    return E_FAIL;
  }
  *out = payload.Detach();
  return S_OK;
}

// Rounds tenths of a percent to the nearest whole percent, halves upwards: 14 gives 19 / 10 = 1,
// and 15 gives 20 / 10 = 2.
int32_t Percent(uint16_t tenths) { return (tenths + 5) / 10; }

}  // namespace

// Channel class ids differ only in Data1, whose low bits hold the channel number: channel 2 gives
// 0x2E8E0002. The rest comes from CLSID_RendezvousChannel. GetChannel limits the number to 0xFF
// before calling, so the number cannot disturb the upper half.
GUID TTolvManager::ChannelClassId(int32_t channel) {
  GUID id = CLSID_RendezvousChannel;
  id.Data1 = 0x2E8E0000u | static_cast<uint32_t>(channel);
  return id;
}

void TTolvManager::FinalRelease() {
  m_params.RemoveAll();
  m_buddyIcon.Release();
  m_session.Release();
  m_service.Release();
}

HRESULT TTolvManager::Init(ISession* session, IService* service) {
  if (!service) return E_POINTER;
  m_session = session;
  m_service = service;
  return service->SetOwner(static_cast<IServiceOwner*>(this));
}

// Returns null for a number outside the table as well as for an empty slot. Channel 0 is never a
// handler; in the parameter table that index holds the defaults.
IChannel_Manager* TTolvManager::HandlerOf(int32_t channel) const {
  if (channel < 1 || channel >= m_channels.GetCount()) return nullptr;
  return m_channels[channel];
}

// The bypass form is used by the start-up commands, the parameter query and the settings sent from
// OnFinalStartup; ordinary traffic goes through SendKemo.
HRESULT TTolvManager::SendCommand(uint16_t type, IBuffer* payload, IUnknown* context,
                                  bool bypass) {
  if (!m_service) return E_UNEXPECTED;
  return bypass ? m_service->SendKemoEx(type, payload, context, false, true)
                : m_service->SendKemo(type, payload, context);
}

// --- Channels ----------------------------------------------------------------------

HRESULT TTolvManager::GetChannel(int32_t channel, const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_service) return E_UNEXPECTED;
  KVET::CComPtr<IChannel_Manager> handler = HandlerOf(channel);
  if (!handler) {
    // The limit concerns creation only: a handler registered under a higher number has already
    // been found above.
    if (channel < 1 || channel > 0xFF) return E_FAIL;
    // Init runs before RegisterChannel, so a handler that does not initialise is not entered in
    // the table here. Init must return exactly S_OK; a success code such as S_FALSE also counts as
    // failure.
    if (FAILED(DwemCreateSimpleInstance(ChannelClassId(channel), IID_IChannel_Manager,
                                        reinterpret_cast<void**>(&handler))) ||
        !handler || handler->Init(m_session, this) != S_OK ||
        FAILED(RegisterChannel(channel, handler))) {
      return E_FAIL;
    }
  }
  return handler->QueryInterface(iid, out);
}

HRESULT TTolvManager::RegisterChannel(int32_t channel, IChannel_Manager* handler) {
  if (channel < 1) return E_INVALIDARG;
  if (!handler) return E_POINTER;
  // Grows the table to reach the channel and nulls the new slots, because HandlerOf treats a
  // non-null entry as a handler. With 2 slots, registering channel 4 makes 5 and clears 2, 3 and
  // 4. An existing entry for the channel is replaced.
  if (channel >= m_channels.GetCount()) {
    const int32_t old = m_channels.GetCount();
    if (!m_channels.SetCount(channel + 1)) return E_OUTOFMEMORY;
    for (int32_t i = old; i <= channel; ++i) m_channels[i] = nullptr;
  }
  m_channels[channel] = handler;
  return S_OK;
}

HRESULT TTolvManager::OnChannelDestroyed(IChannel_Manager* handler) {
  // Starts at 1, so the default parameters in slot 0 survive. The channel's own parameters are
  // reset with its handler, and the table keeps its length, which lets the loops in OnShutdown and
  // OnStateChange continue while handlers leave.
  for (int32_t i = 1; i < m_channels.GetCount(); ++i) {
    if (m_channels[i] != handler) continue;
    if (i < m_params.GetCount()) m_params[i] = SChannelParams{};
    m_channels[i] = nullptr;
    return S_OK;
  }
  return S_FALSE;
}

// --- Parameters ---------------------------------------------------------------------

HRESULT TTolvManager::GetChannelParams(int32_t channel, TolvChannelParams* out) {
  if (m_params.IsEmpty()) return E_UNEXPECTED;
  if (!out) return E_POINTER;
  if (channel != 0 && !HandlerOf(channel)) return E_INVALIDARG;
  if (channel >= 0 && channel < m_params.GetCount() && m_params[channel].present) {
    *out = m_params[channel].params;
    return S_OK;
  }
  if (!m_params[0].present) return E_FAIL;
  *out = m_params[0].params;
  return S_OK;
}

// Needs the server's reply first, as an empty table is refused. Before OnFinalStartup has run, the
// values are only stored and go out from there; afterwards they are sent at once and the result is
// that of the send.
HRESULT TTolvManager::SetChannelParams(int32_t channel, const TolvChannelParams* params) {
  if (m_params.IsEmpty()) return E_UNEXPECTED;
  if (!params) return E_POINTER;
  if (channel < 0 || (channel != 0 && !HandlerOf(channel))) return E_INVALIDARG;
  if (params->maxMessageLength < kMinMessageLength || params->maxMessageLength > kMaxMessageLength) {
    return E_INVALIDARG;
  }
  if (channel >= m_params.GetCount() && !m_params.SetCount(channel + 1)) return E_OUTOFMEMORY;
  m_params[channel].present = true;
  m_params[channel].setByClient = true;
  m_params[channel].params = *params;
  return m_started ? SendChannelParameters(channel, false) : S_OK;
}

HRESULT TTolvManager::SendChannelParameters(int32_t channel, bool bypass) {
  // Slots filled from the server's reply are not echoed back; only those the client set are sent.
  // S_FALSE means there was nothing to send.
  if (channel >= m_params.GetCount() || !m_params[channel].present ||
      !m_params[channel].setByClient) {
    return S_FALSE;
  }
  const TolvChannelParams& record = m_params[channel].params;
  // The required flags are added to the client's, never taken away. For slot 0 the larger set
  // applies once channel 6 has a handler, so the value depends on what is registered at the moment
  // of sending.
  uint32_t flags = record.flags | kParamFlagsBase;
  if (channel == 0 && HandlerOf(kAvChannel)) flags = record.flags | kParamFlagsAv;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(CreateKemoPayload(&payload)) || FAILED(payload->PutU16(static_cast<uint16_t>(channel))) ||
      FAILED(payload->PutU32(flags)) ||
      FAILED(payload->PutU16(static_cast<uint16_t>(record.maxMessageLength))) ||
      FAILED(payload->PutU16(999)) || FAILED(payload->PutU16(999)) ||
      FAILED(payload->PutU32(record.minMessageInterval))) {
    return E_FAIL;
  }
  return SendCommand(kCmdSetParams, payload, nullptr, bypass);
}

// Reads the same field order that SendChannelParameters writes; the 4 skipped bytes are the two
// U16 fields after the message length. The channel number is read only to move the cursor, since
// the values always go to slot 0.
void TTolvManager::HandleParameterReply(IBuffer* payload) {
  uint16_t channel = 0, length = 0;
  uint32_t flags = 0, interval = 0;
  if (FAILED(payload->GetU16(&channel)) || FAILED(payload->GetU32(&flags)) ||
      FAILED(payload->GetU16(&length)) || FAILED(payload->SkipBytes(4)) ||
      FAILED(payload->GetU32(&interval))) {
    return;  // start-up stays open; the service's start-up timer decides
  }
  if (m_params.IsEmpty() && !m_params.SetCount(1)) return;
  // Defaults the client has set itself win over a later reply; otherwise the reply overwrites the
  // slot and leaves it marked as not the client's, which keeps it from being sent back.
  if (!(m_params[0].present && m_params[0].setByClient)) {
    m_params[0].present = true;
    m_params[0].setByClient = false;
    m_params[0].params = {flags, length, interval};
  }
  // Ends the wait that OnStartup began by returning S_FALSE. It comes after slot 0 is filled, so
  // the parameters are usable once start-up goes on.
  if (m_service) m_service->StartupComplete();
}

void TTolvManager::ForgetParameters() { m_params.RemoveAll(); }

HRESULT TTolvManager::GetTolvRateMonitor(IRateMonitor** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_service) return E_UNEXPECTED;
  // The monitor is the one for outgoing channel messages, the command SendTolv uses.
  return m_service->GetRateMonitor(kCmdChannelMsgToHost, out);
}

// --- Cookies -------------------------------------------------------------------------

void TTolvManager::MakeCookie(const char16_t* screenName, uint32_t seconds, uint32_t microseconds,
                              uint32_t counter, tagKemoCookie* out) {
  // Hashes the name's UTF-16 units, then the three numbers, all low byte first, so the result does
  // not depend on the machine's byte order. The cookie is the first 8 of the 16 digest bytes,
  // adjusted below.
  QUIB::TMd5Digest md5;
  const char16_t* name = screenName ? screenName : u"";
  for (const char16_t* unit = name; *unit; ++unit) {
    const unsigned char bytes[2] = {static_cast<unsigned char>(*unit & 0xFF),
                                    static_cast<unsigned char>(*unit >> 8)};
    md5.Update(bytes, 2);
  }
  for (uint32_t value : {seconds, microseconds, counter}) {
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
        static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    md5.Update(bytes, 4);
  }
  unsigned char digest[16] = {};
  md5.Finish(digest, 16);
  for (int i = 0; i < 8; ++i) out->bytes[i] = digest[i];
  const uint8_t c = static_cast<uint8_t>(name[0] & 0xFF);
  // Ties the cookie to the low 7 bits of the name's first unit. With 'a' (0x61) and a first byte
  // of 0x95, x is 0x61 ^ 0x15 = 0x74. An empty name contributes 0 through its terminator.
  const uint8_t x = static_cast<uint8_t>(c ^ (out->bytes[0] & 0x7F));
  // Spreads x over the last seven bytes: bit i of x replaces bit i of byte 7 - i. For 0x74, bits
  // 2, 4, 5 and 6 are set in bytes 5, 3, 2 and 1, while bits 0, 1 and 3 are cleared in bytes 7, 6
  // and 4. Byte 0 must stay unchanged, because x was derived from it.
  for (int i = 0; i <= 6; ++i) {
    uint8_t& byte = out->bytes[7 - i];
    const uint8_t bit = static_cast<uint8_t>(1u << i);
    byte = static_cast<uint8_t>((byte & ~bit) | (x & bit));
  }
}

HRESULT TTolvManager::GenerateCookie(tagKemoCookie* out) {
  if (!out) return E_POINTER;
  QUIB::TBstr name;
  if (!m_session || FAILED(m_session->GetScreenName(name.GetBstrPtr()))) return E_FAIL;
  // The counter goes up on every call, so two cookies made within the same microsecond still hash
  // different input.
  MakeCookie(name.GetString(), static_cast<uint32_t>(ImNowSeconds()), QuibGetMicroseconds(),
             ++m_cookieCounter, out);
  return S_OK;
}

// --- Sending --------------------------------------------------------------------------

HRESULT TTolvManager::SendTolv(int32_t channel, const char16_t* name, const tagKemoCookie& cookie,
                               IBuffer* channelData, IBuffer* extraTlvs, IUnknown* context) {
  if (!m_service) return E_UNEXPECTED;
  if (!channelData) return E_POINTER;
  KVET::CComPtr<IBuffer> payload;
  // Payload order is cookie, channel, name, the data TLV, then the extra TLVs copied as they are;
  // extraTlvs must therefore already be in TLV form.
  if (FAILED(NewAddressed(cookie, channel, name, &payload)) ||
      FAILED(KemoPutBufferTlv(payload, DataTagOf(channel), channelData)) ||
      (extraTlvs && FAILED(payload->PutBuffer(extraTlvs)))) {
    return E_FAIL;
  }
  uint16_t firstTag = 0;
  int32_t extraBytes = 0;
  if (extraTlvs) extraTlvs->GetTotalBytes(&extraBytes);
  // A host ack counts as requested only when its tag, 3, is the first in extraTlvs, so a caller
  // that wants timeouts reported must put it there. The size test keeps the peek away from a
  // buffer too short to hold a tag.
  const bool ack = extraBytes >= 2 && extraTlvs->GetU16AtPosition(0, &firstTag) == S_OK &&
                   firstTag == kTlvHostAck;
  TTolvMessageContext* record = new TTolvMessageContext();
  if (!record) return E_OUTOFMEMORY;
  // Holds a reference while the fields are filled and the command is sent, so the record cannot go
  // away under the send.
  KVET::CComPtr<IUnknown> hold(record);
  record->channel = channel;
  record->name = name;
  record->cookie = cookie;
  record->context = context;
  record->hostAckRequested = ack;
  return m_service->SendKemo(kCmdChannelMsgToHost, payload, record);
}

HRESULT TTolvManager::SendClientEvent(int32_t channel, const char16_t* name,
                                      const tagKemoCookie& cookie, uint16_t event) {
  if (!m_service) return E_UNEXPECTED;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(NewAddressed(cookie, channel, name, &payload)) || FAILED(payload->PutU16(event))) {
    return E_FAIL;
  }
  return SendCommand(kCmdClientEvent, payload, nullptr);
}

HRESULT TTolvManager::SendClientError(int32_t channel, const char16_t* name,
                                      const tagKemoCookie& cookie, ClientErrorCode code,
                                      IBuffer* data) {
  if (!m_service) return E_UNEXPECTED;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(NewAddressed(cookie, channel, name, &payload)) ||
      FAILED(payload->PutU16(static_cast<uint16_t>(code))) ||
      (data && FAILED(payload->PutBuffer(data)))) {
    // Optional data follows the code directly, without a length; on the receiving side
    // HandleClientError leaves the cursor there for the handler.
    return E_FAIL;
  }
  return SendCommand(kCmdClientError, payload, nullptr);
}

HRESULT TTolvManager::WarnUser(ITolvWarningRequestor* requestor, const char16_t* name,
                               uint32_t flags, IUnknown* context) {
  if (!m_service) return E_UNEXPECTED;
  KVET::CComPtr<IBuffer> payload;
  // The flags go out as 16 bits; higher bits of the argument are dropped. The name follows the
  // flags here, unlike in the addressed payloads.
  if (FAILED(CreateKemoPayload(&payload)) || FAILED(payload->PutU16(static_cast<uint16_t>(flags))) ||
      FAILED(payload->PutUtf8Name(name ? name : u""))) {
    return E_FAIL;
  }
  TTolvWarningContext* record = new TTolvWarningContext();
  if (!record) return E_OUTOFMEMORY;
  KVET::CComPtr<IUnknown> hold(record);
  record->requestor = requestor;
  record->name = name;
  record->context = context;
  return SendCommand(kCmdWarn, payload, record);
}

HRESULT TTolvManager::ReportUser(ITolvReportRequestor* requestor, const char16_t* name,
                                 const char16_t* text, IUnknown* context) {
  if (!m_service) return E_UNEXPECTED;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(CreateKemoPayload(&payload)) || FAILED(payload->PutUtf8Name(name ? name : u"")) ||
      FAILED(payload->PutString(text ? text : u""))) {
    return E_FAIL;
  }
  TTolvReportContext* record = new TTolvReportContext();
  if (!record) return E_OUTOFMEMORY;
  KVET::CComPtr<IUnknown> hold(record);
  record->requestor = requestor;
  record->name = name;
  record->context = context;
  return SendCommand(kCmdReport, payload, record);
}

HRESULT TTolvManager::RequestStoredSummaries(ITolvSummaryRequestor*, IUnknown*) {
  return E_NOTIMPL;
}

HRESULT TTolvManager::DeliverStoredIms(ITolvDeliverStoredImRequestor* requestor, IStringList* ids,
                                       IUnknown* context) {
  if (!m_service) return E_UNEXPECTED;
  // A null list and an empty one both mean every stored message, and the command is then sent with
  // an empty payload.
  if (ids) {
    int32_t count = 0;
    HRESULT hr = ids->GetCount(&count);
    if (FAILED(hr)) return hr;
    if (count > 0) return E_UNEXPECTED;  // only delivery of every message exists
  }
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(CreateKemoPayload(&payload))) return E_FAIL;
  TTolvDeliverStoredImContext* record = new TTolvDeliverStoredImContext();
  if (!record) return E_OUTOFMEMORY;
  KVET::CComPtr<IUnknown> hold(record);
  record->requestor = requestor;
  record->context = context;
  return SendCommand(kCmdDeliverStored, payload, record);
}

HRESULT TTolvManager::DeleteStoredIms(ITolvDeleteStoredImRequestor*, IStringList*, IUnknown*) {
  return E_NOTIMPL;
}

// --- Agents ----------------------------------------------------------------------------

HRESULT TTolvManager::GetAgent(const GUID& service, const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  for (int32_t i = 0; i < m_agents.GetCount(); ++i) {
    if (IsEqualGUID(m_agents[i].service, service)) return m_agents[i].agent->QueryInterface(iid, out);
  }
  // Audio is created from the video id and the null id from the generic agent class; any other
  // service id serves as the class id itself.
  const GUID& classId = IsEqualGUID(service, RVID_RtcAudio) ? RVID_RtcVideo
                        : IsEqualGUID(service, GUID_NULL)   ? CLSID_GenericAgent
                                                            : service;
  KVET::CComPtr<IAgent_Manager> agent;
  KVET::CComPtr<IRendezvousChannel> channel;
  if (FAILED(DwemCreateSimpleInstance(classId, IID_IAgent_Manager,
                                      reinterpret_cast<void**>(&agent))) ||
      !agent ||
      FAILED(GetChannel(kRendezvousChannel, IID_IRendezvousChannel,
                        reinterpret_cast<void**>(&channel))) ||
      FAILED(agent->Init(m_session, this, channel))) {
    return E_FAIL;
  }
  // Stored under the requested id and not the class id, so asking for audio and then for video
  // makes two entries, each found again by its own id.
  if (m_agents.Add(SAgentEntry{service, agent.Get()}) < 0) return E_OUTOFMEMORY;
  return agent->QueryInterface(iid, out);
}

HRESULT TTolvManager::OnAgentDestroyed(IAgent_Manager* agent) {
  // An agent that is not in the list is no error, so the result is S_OK either way;
  // OnChannelDestroyed, by contrast, answers S_FALSE for an unknown handler.
  for (int32_t i = 0; i < m_agents.GetCount(); ++i) {
    if (m_agents[i].agent == agent) {
      m_agents.RemoveAt(i);
      break;
    }
  }
  return S_OK;
}

// --- Buddy icon ------------------------------------------------------------------------

HRESULT TTolvManager::SetBuddyIcon(IBuddyIcon* icon) {
  if (!icon) return E_POINTER;
  int32_t size = 0;
  icon->GetSize(&size);
  if (size > kMaxBuddyIconBytes) return kIconTooLarge;
  // Stored before the channel is told, so a handler that dumps the descriptor during the call gets
  // the new icon. Channel 1 is told only if it already has a handler; none is created for this.
  m_buddyIcon = icon;
  KVET::CComPtr<IImChannelInternal> channel;
  if (IChannel_Manager* handler = HandlerOf(1)) {
    if (SUCCEEDED(handler->QueryInterface(IID_IImChannelInternal, reinterpret_cast<void**>(&channel)))) {
      channel->OnBuddyIconChange();
    }
  }
  return S_OK;
}

// Appends the complete TLV: tag, length 12, then the value. Without an icon nothing is written and
// the result is S_FALSE. Any non-zero flag goes out as 1.
HRESULT TTolvManager::DumpBuddyIconDesc(IBuffer* buffer, uint16_t returnIconFlag) {
  if (!buffer) return E_POINTER;
  if (!m_buddyIcon) return S_FALSE;
  int32_t size = 0, timestamp = 0;
  uint16_t checksum = 0;
  m_buddyIcon->GetSize(&size);
  m_buddyIcon->GetChecksum(&checksum);
  m_buddyIcon->GetTimestamp(&timestamp);
  if (FAILED(buffer->PutU16(kTlvBuddyIcon)) || FAILED(buffer->PutU16(kIconDescBytes)) ||
      FAILED(buffer->PutU32(static_cast<uint32_t>(size))) ||
      FAILED(buffer->PutU16(returnIconFlag ? 1 : 0)) ||
      FAILED(buffer->PutU16(TBuddyIcon::WireChecksum(checksum))) ||
      FAILED(buffer->PutU32(static_cast<uint32_t>(timestamp)))) {
    return E_FAIL;
  }
  return S_OK;
}

HRESULT TTolvManager::ParseBuddyIconDesc(ITlvBlock* block, BuddyIconDescription* out,
                                         uint16_t* returnIconFlag) {
  if (!block || !out) return E_FAIL;
  KVET::CComPtr<IBuffer> value;
  int32_t size = 0;
  // With at least 12 bytes present, the four reads below cannot run short, which is why their
  // results are not tested. Bytes beyond the twelfth are ignored.
  if (FAILED(block->GetValueAsBuffer(kTlvBuddyIcon, &value)) || FAILED(value->GetTotalBytes(&size)) ||
      size < kIconDescBytes) {
    return E_FAIL;
  }
  uint32_t iconSize = 0, timestamp = 0;
  uint16_t flag = 0, wire = 0;
  value->GetU32(&iconSize);
  value->GetU16(&flag);
  value->GetU16(&wire);
  value->GetU32(&timestamp);
  out->size = static_cast<int32_t>(iconSize);
  out->checksum = TBuddyIcon::WireChecksum(wire);
  out->timestamp = timestamp;
  if (returnIconFlag) *returnIconFlag = flag;
  return S_OK;
}

HRESULT TTolvManager::SendBuddyIcon(const char16_t* name) {
  // S_FALSE means there is no icon to send. Otherwise the icon goes as a proposal over channel 2,
  // whose handler is created on demand.
  if (!m_buddyIcon) return S_FALSE;
  KVET::CComPtr<IRendezvousChannel> channel;
  KVET::CComPtr<IProposal> proposal;
  if (FAILED(GetChannel(kRendezvousChannel, IID_IRendezvousChannel,
                        reinterpret_cast<void**>(&channel))) ||
      FAILED(channel->CreateProposal(RVID_BuddyIcon, &proposal)) || !proposal ||
      FAILED(proposal->SetServiceObject(m_buddyIcon))) {
    return E_FAIL;
  }
  return proposal->Send(name, -1);
}

// --- Service owner ---------------------------------------------------------------------

HRESULT TTolvManager::OnStartup(IService*, bool) {
  // Cleared so that SetChannelParams only stores until OnFinalStartup has run. Returning S_FALSE
  // keeps the start-up open until HandleParameterReply completes it; a query that cannot be sent
  // fails it.
  m_started = false;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(CreateKemoPayload(&payload))) return E_FAIL;
  return SUCCEEDED(SendCommand(kCmdQueryParams, payload, nullptr, true)) ? S_FALSE : E_FAIL;
}

HRESULT TTolvManager::OnFinalStartup(IService*, bool) {
  // Slots the client did not set are skipped inside the call, and a failed send does not stop the
  // rest. m_started is set after the loop, from which point SetChannelParams sends directly.
  for (int32_t slot = 0; slot < m_params.GetCount(); ++slot) SendChannelParameters(slot, true);
  m_started = true;
  return S_OK;
}

HRESULT TTolvManager::OnShutdown(IService*) {
  for (int32_t channel = HighestChannel(); channel >= 1; --channel) {
    // The local reference keeps the handler alive through its own callback, even if it unregisters
    // itself there.
    KVET::CComPtr<IChannel_Manager> handler = HandlerOf(channel);
    if (handler) handler->OnManagerShutdown(this);
  }
  return S_OK;
}

HRESULT TTolvManager::OnStateChange(IService*, ConnectionState state, IError* error) {
  KVET::CComPtr<ITolvManagerInternal> self(this);  // a callback may release the last holder
  for (int32_t channel = HighestChannel(); channel >= 1; --channel) {
    KVET::CComPtr<IChannel_Manager> handler = HandlerOf(channel);
    if (handler) handler->OnManagerStateChange(this, state, error);
  }
  // Walks backwards because an agent may remove itself in the callback, which shifts later entries
  // down. The check covers several leaving at once: of 3 agents, if the call at index 2 leaves
  // one, index 1 is skipped and index 0 is still told.
  for (int32_t i = m_agents.GetCount() - 1; i >= 0; --i) {
    if (i >= m_agents.GetCount()) continue;
    KVET::CComPtr<IAgent_Manager> agent = m_agents[i].agent;
    agent->OnManagerStateChange(this, state, error);
  }
  // The clearing comes after the callbacks, so handlers and agents can still read the parameters
  // and the icon while they react. The next start-up fills the table again.
  if (state == ConnectionState_Offline) {
    m_started = false;
    m_buddyIcon.Release();
    ForgetParameters();
  }
  return S_OK;
}

HRESULT TTolvManager::OnKemoArrival(IService*, uint16_t type, IBuffer* payload, uint16_t,
                                    IUnknown* context, bool) {
  if (!payload) return E_POINTER;
  // Keeps the manager alive while handlers and requestors run, since one of them may drop the last
  // outside reference.
  KVET::CComPtr<ITolvManagerInternal> self(this);
  DispatchArrival(type, payload, context);
  return S_OK;
}

// Replies to a request are matched by the context sent with it, and one whose context is of
// another kind is ignored. Messages, client errors and client events from other users have no such
// context and go by their channel number.
void TTolvManager::DispatchArrival(uint16_t type, IBuffer* payload, IUnknown* context) {
  switch (type) {
    case kCmdError: {
      KVET::CComPtr<IError> error;
      if (SUCCEEDED(KemoMakeError(payload, &error))) HandleError(context, error, false);
      return;
    }
    case kCmdParams:
      return HandleParameterReply(payload);
    case kCmdChannelMsgToClient:
      return HandleChannelMsgToClient(payload);
    case kCmdWarnReply:
      return HandleWarningReply(payload, context);
    case kCmdClientError:
      return HandleClientError(payload);
    case kCmdHostAck:
      return HandleHostAck(payload, context);
    case kCmdReportReply:
      if (TTolvReportContext* record = TTolvReportContext::From(context)) {
        if (record->requestor) record->requestor->OnReportUserComplete(record->name.GetString(), record->context);
      }
      return;
    case kCmdClientEvent:
      return HandleClientEvent(payload);
    case kCmdStoredDelivered:
      if (TTolvDeliverStoredImContext* record = TTolvDeliverStoredImContext::From(context)) {
        if (record->requestor) record->requestor->OnDeliveryComplete(record->context);
      }
      return;
    default:
      return;  // missed messages, summaries and the rest are read and dropped
  }
}

HRESULT TTolvManager::OnTimeout(IService*, uint16_t, IUnknown* context) {
  KVET::CComPtr<IError> error;
  if (FAILED(KemoMakeError(ErrorCategory_Service, kServiceRequestTimeout, &error))) return E_FAIL;
  KVET::CComPtr<ITolvManagerInternal> self(this);
  // A timeout takes the same path as an error from the server; the last argument lets HandleError
  // tell them apart.
  HandleError(context, error, true);
  return S_OK;
}

// Tries the context types in turn; each recognises only its own id, so at most one branch runs and
// an unknown or null context reports nothing.
void TTolvManager::HandleError(IUnknown* context, IError* error, bool timedOut) {
  if (TTolvMessageContext* record = TTolvMessageContext::From(context)) {
    // A message sent without asking for a host ack gets no answer when all goes well, so its
    // timeout says nothing about failure and is not reported.
    if (timedOut && !record->hostAckRequested) return;
    KVET::CComPtr<IChannel_Manager> handler = HandlerOf(record->channel);
    if (handler) {
      handler->HandleHostError(record->name.GetString(), record->cookie, record->context, error);
    }
  } else if (TTolvWarningContext* warning = TTolvWarningContext::From(context)) {
    if (warning->requestor) warning->requestor->OnWarnUserError(warning->name.GetString(), warning->context, error);
  } else if (TTolvReportContext* report = TTolvReportContext::From(context)) {
    if (report->requestor) report->requestor->OnReportUserError(report->name.GetString(), report->context, error);
  } else if (TTolvDeliverStoredImContext* delivery = TTolvDeliverStoredImContext::From(context)) {
    if (delivery->requestor) delivery->requestor->OnDeliveryError(delivery->context, error);
  }
}

void TTolvManager::HandleWarningReply(IBuffer* payload, IUnknown* context) {
  TTolvWarningContext* record = TTolvWarningContext::From(context);
  uint16_t increase = 0, level = 0;
  if (!record || FAILED(payload->GetU16(&increase)) || FAILED(payload->GetU16(&level))) return;
  if (record->requestor) {
    // Both numbers arrive in tenths of a percent, the increase first and then the new level: 25
    // and 104 are reported as 3 and 10.
    record->requestor->OnWarnUserComplete(record->name.GetString(), record->context,
                                          Percent(increase), Percent(level));
  }
}

void TTolvManager::HandleChannelMsgToClient(IBuffer* payload) {
  tagKemoCookie cookie{};
  uint16_t channel = 0;
  KVET::CComPtr<IUser> sender;
  KVET::CComPtr<ITlvBlock> tlvs;
  if (FAILED(payload->GetBlock(8, cookie.bytes)) || FAILED(payload->GetU16(&channel)) ||
      FAILED(KemoMakeUser(payload, &sender)) || !sender || FAILED(payload->GetTlvBlock(&tlvs))) {
    return;
  }
  KVET::CComPtr<IBuffer> data;
  // The data must stand under the tag that fits the channel, 2 for channel 1 and 5 otherwise. A
  // message without it is dropped and the sender gets no error.
  if (FAILED(tlvs->GetValueAsBuffer(DataTagOf(channel), &data))) return;
  KVET::CComPtr<IChannel_Manager> handler = HandlerOf(channel);
  if (handler) {
    handler->HandleTolv(sender, cookie, data, tlvs);
    return;
  }
  QUIB::TBstr name;
  if (SUCCEEDED(sender->GetScreenName(name.GetBstrPtr()))) {
    // Reached when the channel has no handler; the sender is told with the same cookie so that it
    // can match the error to its message. An arriving message never creates a handler, unlike
    // GetChannel.
    SendClientError(channel, name.GetString(), cookie, ClientErrorCode_NoHandler, nullptr);
  }
}

void TTolvManager::HandleClientError(IBuffer* payload) {
  tagKemoCookie cookie{};
  uint16_t channel = 0, code = 0;
  QUIB::TBstr name;
  if (FAILED(ReadAddress(payload, &cookie, &channel, &name)) || FAILED(payload->GetU16(&code))) {
    return;
  }
  KVET::CComPtr<IChannel_Manager> handler = HandlerOf(channel);
  // The payload is passed on with its cursor just after the code, so the handler can read any data
  // that follows.
  if (handler) handler->HandleClientError(name.GetString(), cookie, code, payload);
}

void TTolvManager::HandleClientEvent(IBuffer* payload) {
  tagKemoCookie cookie{};
  uint16_t channel = 0, event = 0;
  QUIB::TBstr name;
  if (FAILED(ReadAddress(payload, &cookie, &channel, &name)) || FAILED(payload->GetU16(&event))) {
    return;
  }
  KVET::CComPtr<IChannel_Manager> handler = HandlerOf(channel);
  if (handler) handler->HandleClientEvent(name.GetString(), cookie, event);
}

void TTolvManager::HandleHostAck(IBuffer* payload, IUnknown* context) {
  TTolvMessageContext* record = TTolvMessageContext::From(context);
  tagKemoCookie cookie{};
  uint16_t channel = 0;
  QUIB::TBstr name;
  if (!record || FAILED(ReadAddress(payload, &cookie, &channel, &name))) return;
  KVET::CComPtr<IChannel_Manager> handler = HandlerOf(channel);
  // Channel and name come from the payload, but the cookie and the caller's context come from the
  // record made in SendTolv. The payload's cookie is read only to reach the fields behind it.
  if (handler) handler->HandleHostAck(name.GetString(), record->cookie, record->context);
}

}  // namespace ZOLT
