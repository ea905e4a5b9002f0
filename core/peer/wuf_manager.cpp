/*
 * Turns proposal events into small records and delivers them over a stream that is opened on
 * demand. SendRecord filters and builds a record, then sends it directly or queues it and asks for
 * a ticket. The ticket reply opens the stream, and OnConnect empties the queue. m_ticketRequested
 * stays set from the request until the stream connects or fails, which keeps a second request from
 * starting meanwhile. Init must supply the session first.
 */
#include "core/peer/wuf_manager.h"

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/net/kemo.h"
#include "core/net/kemo_header.h"
#include "core/net/wipe.h"
#include "interfaces/net_proxy.h"
#include "interfaces/peer_rendezvous.h"
#include "interfaces/session_capabilities.h"
#include "interfaces/session_values.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TWufManager)

namespace {

constexpr char16_t kServiceName[] = u"wuf";
constexpr uint16_t kWufFamily = 0x0595;
constexpr uint16_t kRecordType = 2;
constexpr uint16_t kServerErrorType = 3;

// Record TLVs.
constexpr uint16_t kTlvPeer = 1;
constexpr uint16_t kTlvLocalProposer = 2;
constexpr uint16_t kTlvService = 3;
constexpr uint16_t kTlvCookie = 4;
constexpr uint16_t kTlvEvent = 5;

// Sign-on TLVs of the logging server.
constexpr uint16_t kTlvSignOnCookie = 8;
// The same number as kTlvCookie, but without conflict: this one is written only to the sign-on
// data, the other only to records.
constexpr uint16_t kTlvSignOnName = 4;

// A proposal for a service outside this list makes SendRecord return S_FALSE, with nothing queued
// or sent.
bool IsRecorded(const GUID& service) {
  const GUID* const recorded[] = {&RVID_Talk, &RVID_RtcAudio, &RVID_RtcVideo, &RVID_MultiAudio,
                                  &RVID_MultiVideo};
  for (const GUID* id : recorded) {
    if (IsEqualGUID(service, *id)) return true;
  }
  return false;
}

// Attach takes over the string without copying it, so the result frees it and the caller must not.
QUIB::TBstr Take(char16_t* text) {
  QUIB::TBstr out;
  out.Attach(text);
  return out;
}

}  // namespace

// The stream loses its owner first, so it cannot call back during teardown. Records still queued
// are discarded.
void TWufManager::FinalRelease() {
  DropStream();
  m_queue.clear();
  m_session.Release();
}

HRESULT TWufManager::Init(ISession* session) {
  m_session = session;
  return S_OK;
}

HRESULT TWufManager::SendRecord(IProposal* proposal, int32_t event) {
  if (!m_session) return E_UNEXPECTED;
  GUID service = GUID_NULL;
  if (!proposal || FAILED(proposal->GetServiceUuid(&service))) return E_FAIL;
  if (!IsRecorded(service)) return S_FALSE;
  KVET::CComPtr<IBuffer> record;
  if (FAILED(BuildRecord(proposal, event, &record))) return E_FAIL;
  if (m_stream && m_stream->IsConnected() == S_OK) return SendOne(record);
  // Queued before the ticket is requested. If the request fails, the record stays and the next
  // SendRecord asks again.
  m_queue.push_back(record);
  // A ticket or a connection is already on its way, and OnConnect will send this record with the
  // rest.
  if (m_ticketRequested) return S_OK;
  return RequestTicket();
}

// A record is eight zero bytes followed by the TLVs in a fixed order: peer, the local-proposer
// mark, service, cookie, event. The mark has no value; its presence alone says that the local user
// proposed. *out is written only when every step succeeded.
HRESULT TWufManager::BuildRecord(IProposal* proposal, int32_t event, IBuffer** out) {
  bool local = false;
  QUIB::TBstr peer;
  GUID service = GUID_NULL;
  tagKemoCookie cookie{};
  KVET::CComPtr<IBuffer> record;
  KVET::CComPtr<IBuffer> eventValue;
  if (FAILED(PeerOf(proposal, &local, &peer)) || FAILED(proposal->GetServiceUuid(&service)) ||
      FAILED(proposal->GetRendezvousCookie(&cookie)) || FAILED(CreateBuffer(&record)) ||
      FAILED(CreateBuffer(&eventValue)) || FAILED(eventValue->PutInteger(-1, event)) ||
      FAILED(record->PutU32(0)) || FAILED(record->PutU32(0)) ||
      FAILED(KemoPutStringTlv(record, kTlvPeer, peer.GetString())) ||
      (local && FAILED(KemoPutEmptyTlv(record, kTlvLocalProposer))) ||
      FAILED(KemoPutUuidTlv(record, kTlvService, service)) ||
      FAILED(KemoPutTlv(record, kTlvCookie, sizeof(cookie.bytes), cookie.bytes)) ||
      FAILED(KemoPutBufferTlv(record, kTlvEvent, eventValue))) {
    return E_FAIL;
  }
  *out = record.Detach();
  return S_OK;
}

// The proposal counts as local when its proposee is someone other than the signed-on user. Signed
// on as userA, a proposal to userB gives local and peer userB; one to userA gives not local, and
// the peer is the proposer. An empty proposee also counts as not local.
HRESULT TWufManager::PeerOf(IProposal* proposal, bool* local, QUIB::TBstr* peer) {
  char16_t* raw = nullptr;
  proposal->GetProposeeName(&raw);  // E_FAIL for an empty name, which is asked for below
  QUIB::TBstr proposee = Take(raw);
  raw = nullptr;
  m_session->GetScreenName(&raw);
  const QUIB::TBstr self = Take(raw);
  *local = !proposee.IsEmpty() && proposee.CompareNormal(self.GetString()) != 0;
  if (*local) {
    *peer = proposee;
    return S_OK;
  }
  raw = nullptr;
  if (FAILED(proposal->GetProposerName(&raw))) {
    QuibFreeString(raw);
    return E_FAIL;
  }
  *peer = Take(raw);
  return S_OK;
}

HRESULT TWufManager::RequestTicket() {
  const HRESULT hr = m_session->RequestNamedService(kServiceName, nullptr, this, nullptr);
  // Raised only once the session has accepted the request, so a refused one leaves the way open
  // for another. OnTicketReply turns away a reply that arrives while the flag is down.
  if (SUCCEEDED(hr)) m_ticketRequested = true;
  return hr;
}

HRESULT TWufManager::OnTicketReply(IUnknown* /*context*/, ITicket* ticket) {
  if (!m_ticketRequested) return E_UNEXPECTED;  // only the reply to our own request
  // An earlier stream may still be held here, because SendRecord also asks for a ticket when it
  // finds the stream not connected.
  DropStream();
  if (!ticket || FAILED(OpenStream(ticket))) {
    // Lowered on failure so that the next record can ask again. On success it stays up until
    // OnConnect or OnDisconnect.
    m_ticketRequested = false;
    return E_FAIL;
  }
  return S_OK;
}

HRESULT TWufManager::OpenStream(ITicket* ticket) {
  char16_t* raw = nullptr;
  int32_t port = 0;
  if (FAILED(ticket->GetHost(&raw))) {
    QuibFreeString(raw);
    return E_FAIL;
  }
  const QUIB::TBstr host = Take(raw);
  KVET::CComPtr<IProxyDescriptor> proxy;
  uint32_t sessionFlags = 0;
  raw = nullptr;
  if (FAILED(ticket->GetPort(&port)) || FAILED(m_session->GetProxy(&proxy)) ||
      FAILED(m_session->GetFlags(&sessionFlags)) ||
      FAILED(m_session->GetNetworkInterface(&raw))) {
    QuibFreeString(raw);
    return E_FAIL;
  }
  const QUIB::TBstr localInterface = Take(raw);
  raw = nullptr;
  m_session->GetScreenName(&raw);
  const QUIB::TBstr name = Take(raw);
  KVET::CComPtr<IBuffer> signOn;
  if (FAILED(SignOnData(ticket, name, &signOn))) return E_FAIL;
  KVET::CComPtr<IGirtStream> stream;
  if (FAILED(DwemCreateSimpleInstance(CLSID_GirtStream, IID_IGirtStream,
                                      reinterpret_cast<void**>(&stream))) ||
      !stream) {
    // The sign-on data holds the ticket's cookie, so it is wiped on each failure path from here
    // on.
    ZoltWipeBuffer(signOn);
    return E_FAIL;
  }
  // Set before Connect so that the stream has its owner when events begin, and taken back if
  // Connect fails.
  stream->SetOwner(this);
  const uint32_t flags =
      (sessionFlags & SessionFlags_ConnectionExtra) ? GirtConnectFlags_Session : 0;
  if (FAILED(stream->Connect(host.GetString(), port, proxy,
                             localInterface.IsEmpty() ? nullptr : localInterface.GetString(),
                             flags, signOn))) {
    stream->SetOwner(nullptr);
    ZoltWipeBuffer(signOn);
    return E_FAIL;
  }
  // Kept only after Connect succeeded. OnConnect and OnDisconnect compare against this pointer and
  // pass over any other stream.
  m_stream = stream;
  return S_OK;
}

// TLV 8 the ticket's cookie, TLV 4 the screen name.
HRESULT TWufManager::SignOnData(ITicket* ticket, const QUIB::TBstr& name, IBuffer** out) {
  KVET::CComPtr<IBuffer> cookie;
  KVET::CComPtr<IBuffer> signOn;
  if (FAILED(ticket->GetCookie(&cookie)) || !cookie || FAILED(CreateBuffer(&signOn)) ||
      FAILED(KemoPutBufferTlv(signOn, kTlvSignOnCookie, cookie)) ||
      FAILED(KemoPutStringTlv(signOn, kTlvSignOnName, name.GetString()))) {
    // The cookie may already have been copied in when writing the name fails.
    ZoltWipeBuffer(signOn);
    return E_FAIL;
  }
  *out = signOn.Detach();
  return S_OK;
}

HRESULT TWufManager::OnTicketError(IUnknown* /*context*/, IError* /*error*/) {
  m_ticketRequested = false;  // the queue waits for the next record
  return S_OK;
}

HRESULT TWufManager::OnTicketProgress(IUnknown* /*context*/, TicketProgress /*progress*/) {
  return S_OK;
}

HRESULT TWufManager::OnTokenKeyRequired(IUnknown* /*context*/, const char16_t* /*prompt*/,
                                        uint32_t /*retry*/) {
  return E_NOTIMPL;
}

HRESULT TWufManager::OnPasswordRequired(IUnknown* /*context*/) { return E_NOTIMPL; }

HRESULT TWufManager::OnConnect(IGirtStream* stream, IBuffer* /*signOn*/) {
  if (!stream || stream != m_stream) return S_OK;
  // From here a connected stream takes new records directly, without the queue.
  m_ticketRequested = false;
  SendQueue();
  return S_OK;
}

HRESULT TWufManager::OnDisconnect(IGirtStream* stream, IBuffer* /*reason*/, IError* /*error*/) {
  if (!stream || stream != m_stream) return S_OK;
  // Also covers a stream that never came up: with the flag down, the next record requests a new
  // ticket. Queued records are kept until then.
  m_ticketRequested = false;
  DropStream();
  return S_OK;
}

HRESULT TWufManager::ProcessData(IGirtStream* /*stream*/, IBuffer* payload) {
  int32_t total = 0;
  uint16_t family = 0;
  uint16_t type = 0;
  // The length is checked before the family at offset 0 and the type at offset 2 are read.
  if (!payload || FAILED(payload->GetTotalBytes(&total)) || total < kKemoHeaderSize ||
      FAILED(payload->GetU16AtPosition(0, &family)) ||
      FAILED(payload->GetU16AtPosition(2, &type))) {
    return S_FALSE;
  }
  return family == kWufFamily || type == kServerErrorType ? S_OK : S_FALSE;
}

HRESULT TWufManager::SendQueue() {
  if (m_queue.empty()) return S_FALSE;
  while (!m_queue.empty()) {
    // This reference keeps the record alive after it leaves the queue. Records behind a failed one
    // stay queued in their order.
    KVET::CComPtr<IBuffer> record = m_queue.front();
    m_queue.pop_front();
    const HRESULT hr = SendOne(record);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT TWufManager::SendOne(IBuffer* record) {
  if (!m_stream) return E_UNEXPECTED;
  // Each record gets a new frame with the header first; the record itself is not changed.
  KVET::CComPtr<IBuffer> frame;
  const TKemoHeader header(kWufFamily, kRecordType);
  if (FAILED(CreateBuffer(&frame)) || FAILED(header.Dump(frame)) ||
      FAILED(frame->PutBuffer(record))) {
    return E_FAIL;
  }
  return m_stream->SendData(frame);
}

void TWufManager::DropStream() {
  if (!m_stream) return;
  // Others may still hold the stream after the release, so it must first forget this object.
  m_stream->SetOwner(nullptr);
  m_stream.Release();
}

}  // namespace ZOLT
