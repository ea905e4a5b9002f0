/*
 * Runs one direct IM connection: frames with text and an optional binary part go out and come in
 * over the rendezvous session's streams. A send goes from SendMessageEx through SendFrame to the
 * spool, and the host then writes the binary part through InternalWrite. Received bytes go from
 * Pump through Parse to the listener, and the host reads the binary part through InternalRead.
 * Both directions share m_transfer: 0 while unconnected, kIdle once connected, with kSending and
 * kReceiving added for a transfer under way. InitSend or InitRecv must come first, and the streams
 * exist only after the Connected state.
 */
#include "core/peer/directim/direct_im_session.h"

#include <string.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "core/component/dwem_api.h"
#include "core/component/request_context.h"
#include "core/net/error.h"
#include "core/net/kemo.h"
#include "interfaces/class_ids.h"
#include "runtime/alloc_string.h"
#include "runtime/encoding.h"

namespace ZOLT {

namespace {

// The item posted to the session's own queue.
inline constexpr GUID IID_TDirectImMessage = {
    0x5B0C2E71, 0x9D3A, 0x4F6E, {0xA1, 0x48, 0x2C, 0x7E, 0x90, 0x3B, 0xD5, 0x16}};
// Carries one of the codes that OnMessage acts on. The idle task given to the activity monitor is
// of this type too, with the code left at 0.
struct TDirectImMessage : public TRequestContext<TDirectImMessage, &IID_TDirectImMessage> {
  uint32_t code = 0;
};

// The network is read in blocks of this size, and a binary part is buffered at most
// about one block ahead of the host.
constexpr size_t kReadBlock = 64 << 10;
// ReadBlocks goes on while fewer bytes than this are buffered, so one byte short of the limit
// still brings in a whole block: 65535 + 65536 = 131071 bytes.
constexpr size_t kBufferLimit = kReadBlock;
constexpr int32_t kTlvLimit = std::numeric_limits<int32_t>::max();
// The local flag as it stands in the service data of a proposal or an acceptance. Frame headers
// carry the same fact in a different bit, Pdc2::kFlagLocal.
constexpr uint32_t kServiceLocalFlag = 0x200;
// SearchText compares the message's encoding with this name to choose between the wide and the
// narrow form of the binary marker.
constexpr char16_t kWideEncoding[] = u"unicode-2-0";
// On a direct session, IM flag 0x80 marks a real-time message (header flag 0x0400).
constexpr ImFlags kImFlagRealTime = ImFlags_NotSendable;

bool IsNullCookie(const tagKemoCookie& cookie) {
  for (uint8_t byte : cookie.bytes)
    if (byte != 0) return false;
  return true;
}

// On failure *out is left untouched, so callers pass an empty pointer and test the result.
HRESULT MakeTlvBlock(IBuffer* source, ITlvBlock** out) {
  KVET::CComPtr<ITlvBlock> block;
  HRESULT hr = DwemCreateSimpleInstance(CLSID_TlvBlock, IID_ITlvBlock,
                                        reinterpret_cast<void**>(&block));
  if (FAILED(hr)) return hr;
  hr = block->Init(source, kTlvLimit, kTlvLimit);
  if (FAILED(hr)) return hr;
  *out = block.Detach();
  return S_OK;
}

// The reverse of NotifyTyping. kFlagTyping is set for each state, since without it the receiver
// ignores the other typing bits; state 0 and unknown values send it alone, which the receiver
// reads as 0.
uint32_t TypingFlags(InputState state) {
  switch (state) {
    case 1:
      return Pdc2::kFlagTyping | Pdc2::kFlagTyped;
    case 2:
      return Pdc2::kFlagTyping | Pdc2::kFlagTyping2;
    case 3:
      return Pdc2::kFlagTyping | Pdc2::kFlagTyping3;
    default:
      return Pdc2::kFlagTyping;
  }
}

}  // namespace

// ---- statistics

void TDirectImSession::TStats::AddSend(bool text, bool binary) {
  // A message with text and a binary part raises all three counters, while a keep-alive raises
  // this one alone, so the text and binary counts need not add up to the total.
  ++sent;
  if (text) ++sentText;
  if (binary) ++sentBinary;
}

// Reached through FinishReceived, so frames that were skipped are not counted.
void TDirectImSession::TStats::AddRecv(bool text, bool binary) {
  ++received;
  if (text) ++receivedText;
  if (binary) ++receivedBinary;
}

// Writes twelve bytes: both totals, then the text pair, then the binary pair. A count keeps its
// low 16 bits, so 65537 goes out as 1.
HRESULT TDirectImSession::TStats::Dump(IBuffer* buffer) const {
  for (uint32_t value : {sent, received, sentText, receivedText, sentBinary, receivedBinary}) {
    HRESULT hr = buffer->PutU16(static_cast<uint16_t>(value));
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// ---- set-up

void TDirectImSession::FinalRelease() {
  if (m_session) Close();
  Reset(true);
  // Reset leaves these three alone, because closing still needs the agent to send the report. They
  // go last.
  m_imChannel.Release();
  m_manager.Release();
  m_agent.Release();
}

HRESULT TDirectImSession::InitCommon(IDirectImAgentInternal* agent, IRendezvousSession* session,
                                     uint32_t flags) {
  if (!agent || !session) return E_POINTER;
  // Reset does not clear m_agent, so an object that has been set up once cannot be set up again,
  // even after it was closed.
  if (m_agent || m_session) return E_UNEXPECTED;
  m_agent = agent;
  HRESULT hr = agent->GetTolvManager(&m_manager);
  if (FAILED(hr)) return hr;
  hr = m_manager->GetChannel(1, IID_IImChannelInternal, reinterpret_cast<void**>(&m_imChannel));
  if (FAILED(hr)) return hr;
  // Stored before SetOwner so that, if that call fails, the caller's Reset finds the session and
  // closes it. A failure further up leaves the rendezvous session untouched.
  m_session = session;
  hr = session->SetOwner(this);
  if (FAILED(hr)) return hr;
  // A missing name does not stop the set-up; m_remoteName then stays as it was.
  char16_t* name = nullptr;
  if (SUCCEEDED(session->GetScreenName(&name))) m_remoteName.Attach(name);
  m_localFlag = (flags & DirectImSessionFlags_Local) != 0;
  return S_OK;
}

// Proposes the session to the peer, with the local flag in the service data: 0x200 when on, 0 when
// off. A failure is told by the result alone; the listener hears nothing.
HRESULT TDirectImSession::InitSend(IDirectImAgentInternal* agent, IRendezvousSession* session,
                                   int32_t proposalTimeout, uint32_t flags) {
  HRESULT hr = InitCommon(agent, session, flags);
  KVET::CComPtr<IBuffer> data;
  if (SUCCEEDED(hr)) hr = CreateBuffer(&data);
  if (SUCCEEDED(hr))
    hr = KemoPutU32Tlv(data, kTagSessionFlags, m_localFlag ? kServiceLocalFlag : 0);
  if (SUCCEEDED(hr)) hr = m_session->Start(data, proposalTimeout);
  if (FAILED(hr)) Reset(true);
  return hr;
}

// Prepares a session for a proposal that came in, without answering it: the host still has to call
// Accept or Reject.
HRESULT TDirectImSession::InitRecv(IDirectImAgentInternal* agent, IRendezvousSession* session,
                                   IBuffer* serviceData) {
  HRESULT hr = InitCommon(agent, session, 0);
  if (FAILED(hr)) {
    Reset(true);
    return hr;
  }
  KVET::CComPtr<ITlvBlock> block;
  uint32_t value = 0;
  // Missing or unreadable service data is no error. The flag is then settled by the first frame,
  // because HandleHeader compares it with each header.
  if (serviceData && SUCCEEDED(serviceData->SetPosition(0)) &&
      SUCCEEDED(MakeTlvBlock(serviceData, &block)) &&
      SUCCEEDED(block->GetValueAsUnsignedInteger(kTagSessionFlags, &value))) {
    m_peerFlag = (value & kServiceLocalFlag) != 0;
  }
  return S_OK;
}

// Runs once connected, when the rendezvous session has streams to give. It stops at the first
// failure and leaves what was made so far to the Reset that OnConnected sets off.
HRESULT TDirectImSession::InitObjects() {
  HRESULT hr = m_session->GetPrimaryStreams(&m_input, &m_output);
  if (SUCCEEDED(hr)) hr = m_input->SetOwner(static_cast<IInputStreamOwner*>(this), nullptr);
  if (SUCCEEDED(hr))
    hr = DwemCreateSimpleInstance(CLSID_BufferSpool, IID_IBufferSpool,
                                  reinterpret_cast<void**>(&m_spool));
  // The output stream starts out with the spool; this object becomes its owner only while a binary
  // part is written (see TakeOutputStream).
  if (SUCCEEDED(hr)) hr = m_spool->Init(m_output);
  if (SUCCEEDED(hr)) hr = m_spool->SetOwner(this);
  if (SUCCEEDED(hr))
    hr = DwemCreateSimpleInstance(CLSID_MessageQueue, IID_IMessageQueue,
                                  reinterpret_cast<void**>(&m_queue));
  if (SUCCEEDED(hr)) hr = m_queue->SetOwner(this);
  if (SUCCEEDED(hr))
    hr = DwemCreateSimpleInstance(CLSID_ActivityMonitor, IID_IActivityMonitor,
                                  reinterpret_cast<void**>(&m_monitor));
  if (SUCCEEDED(hr)) hr = m_monitor->SetOwner(this);
  if (SUCCEEDED(hr)) {
    // Kept in a member because ReportActivity must name the same task to the monitor later.
    m_idleTask = new TDirectImMessage;
    hr = m_idleTask ? m_monitor->AddTask(m_idleTask, kIdleTimeout) : E_OUTOFMEMORY;
  }
  return FAILED(hr) ? hr : S_OK;
}

// ---- IDirectImSession

HRESULT TDirectImSession::IsSecure() { return m_session ? m_session->IsSecure() : E_UNEXPECTED; }

// Possible only before the connection stands, while m_transfer is 0. The answer carries this end's
// local flag, as InitSend's proposal does for the other side.
HRESULT TDirectImSession::Accept() {
  if (m_transfer != 0 || !m_session) return E_UNEXPECTED;
  KVET::CComPtr<IBuffer> data;
  HRESULT hr = CreateBuffer(&data);
  if (SUCCEEDED(hr))
    hr = KemoPutU32Tlv(data, kTagSessionFlags, m_localFlag ? kServiceLocalFlag : 0);
  return FAILED(hr) ? hr : m_session->Accept(data);
}

HRESULT TDirectImSession::Reject(RejectReason reason) {
  if (m_transfer != 0 || !m_session) return E_UNEXPECTED;
  return m_session->Reject(reason);
}

HRESULT TDirectImSession::GetRendezvousMode(RendezvousMode* out) {
  if (!m_session) return E_UNEXPECTED;
  return m_session->GetRendezvousMode(out);
}

HRESULT TDirectImSession::CreateMessage(const char16_t* text, const char16_t* language,
                                        ImFlags flags, IIm** out) {
  // The channel comes with InitCommon and survives Reset, so messages can be made, encrypted and
  // decrypted before the connection and after its end.
  if (!m_imChannel) return E_UNEXPECTED;
  return m_imChannel->CreateMessage(text, language, flags, out);
}

HRESULT TDirectImSession::EncryptMessage(IIm* im, IX509Certificate* signer,
                                         IX509Certificate* recipient) {
  if (!m_imChannel) return E_UNEXPECTED;
  return m_imChannel->EncryptMessage(im, signer, recipient, nullptr, nullptr);
}

HRESULT TDirectImSession::DecryptMessage(IIm* im, IX509Certificate** signer, int32_t* status) {
  if (!m_imChannel) return E_UNEXPECTED;
  return m_imChannel->DecryptMessage(im, signer, status);
}

HRESULT TDirectImSession::SendMessage(const char16_t* text, const char16_t* language,
                                      ImFlags flags, int64_t binaryLength, IOutputStream** out) {
  KVET::CComPtr<IIm> im;
  if (!m_imChannel || FAILED(m_imChannel->CreateMessage(text, language, flags, &im)))
    return E_FAIL;
  return SendMessageEx(im, binaryLength, out);
}

// Sends the text at once and announces binaryLength bytes in the header. The caller must then
// write that many bytes to *out or call StopSend, because no other frame can go out until the part
// is finished. With a length of 0, out may be null and no stream is given.
HRESULT TDirectImSession::SendMessageEx(IIm* im, int64_t binaryLength, IOutputStream** out) {
  if (out) *out = nullptr;
  if (!CanSendFrames()) return E_UNEXPECTED;
  if (!im || (binaryLength > 0 && !out)) return E_POINTER;
  if (binaryLength < 0) return E_INVALIDARG;
  KVET::CComQIPtr<IImInternal, &IID_IImInternal> internal(im);
  if (!internal) return E_INVALIDARG;
  QUIB::TBstr text, language, typeText;
  ImFlags imFlags = 0;
  tagKemoCookie cookie{};
  int32_t typeCode = 0;
  // A text or language that cannot be copied must not go out as an empty frame.
  HRESULT hr = im->GetText(text.GetBstrPtr());
  if (SUCCEEDED(hr)) hr = im->GetLanguage(language.GetBstrPtr());
  if (FAILED(hr)) return hr;
  im->GetFlags(&imFlags);
  im->GetTolvCookie(&cookie);
  // A type without a numeric code travels by name: the header then says kTypeByName and
  // BuildMessageTlvs adds the name as a TLV.
  if (FAILED(internal->GetTypeCode(&typeCode))) {
    typeCode = Pdc2::kTypeByName;
    hr = im->GetType(typeText.GetBstrPtr());
    if (FAILED(hr)) return hr;
  }
  // m_peerTypesByName is learned from the headers the peer sends, so a message typed by name is
  // refused until such a header has arrived.
  if (typeCode > Pdc2::kTypeSecure && !m_peerTypesByName) return E_INVALIDARG;
  // The peer drops a real-time message unless its own local flag is on, as BuildReceived does
  // here, so it is refused before it is sent.
  if ((imFlags & kImFlagRealTime) && !m_peerFlag) return E_ACCESSDENIED;
  bool iconSent = false;
  KVET::CComPtr<IBuffer> tlvs;
  hr = BuildMessageTlvs(im, imFlags, typeText, typeCode, &iconSent, &tlvs);
  if (FAILED(hr)) return hr;
  SSendFrame frame;
  frame.cookie = cookie;
  frame.text = text.GetString();
  frame.language = language.GetString();
  frame.contentType = static_cast<uint16_t>(typeCode);
  frame.flags = CapsFlags() | ((imFlags & ImFlags_AutoResponse) ? Pdc2::kFlagAutoResponse : 0) |
                ((imFlags & kImFlagRealTime) ? Pdc2::kFlagRealTime : 0);
  frame.tlvs = tlvs;
  frame.binaryLength = binaryLength;
  hr = SendFrame(frame, out);
  // Done after the frame was accepted, so a failed send does not mark the icon as delivered.
  if (SUCCEEDED(hr) && iconSent) m_imChannel->SetBuddyIconFlags(m_remoteName.GetString(), false, false);
  return hr;
}

HRESULT TDirectImSession::BuildMessageTlvs(IIm* im, ImFlags imFlags, const QUIB::TBstr& typeText,
                                           int32_t typeCode, bool* iconSent, IBuffer** out) {
  KVET::CComQIPtr<IImInternal, &IID_IImInternal> internal(im);
  KVET::CComPtr<IBuffer> tlvs;
  HRESULT hr = CreateBuffer(&tlvs);
  if (SUCCEEDED(hr)) hr = internal->DumpTolvTlvs(tlvs);
  if (FAILED(hr)) return hr;
  uint16_t returnFlag = 0;
  const bool iconNeeded = m_imChannel->IsBuddyIconNeeded(m_remoteName.GetString(), &returnFlag) == S_OK;
  if (imFlags & ImFlags_RequestIcon) hr = KemoPutEmptyTlv(tlvs, Pdc2::kTagSendIcon);
  if (SUCCEEDED(hr) && iconNeeded) {
    // Another success code than S_OK lets the message go on but does not count as an icon sent,
    // and SendMessageEx then leaves the icon flags alone.
    hr = m_manager->DumpBuddyIconDesc(tlvs, returnFlag);
    *iconSent = hr == S_OK;
  }
  if (SUCCEEDED(hr) && typeCode == Pdc2::kTypeByName) {
    // The receiver finds the type through this TLV alone, so a message without a name could not be
    // understood.
    if (typeText.IsEmpty()) return E_FAIL;
    hr = KemoPutStringTlv(tlvs, Pdc2::kTagContentType, typeText.GetString());
  }
  if (FAILED(hr)) return hr;
  *out = tlvs.Detach();
  return S_OK;
}

// Tells the peer of a typing state with a frame that has flags but no text. An unchanged state
// sends nothing and gives S_FALSE.
HRESULT TDirectImSession::SetInputState(InputState state) {
  if (!CanSendFrames()) return E_UNEXPECTED;
  if (state == m_lastInputState) return S_FALSE;
  SSendFrame frame;
  frame.flags = CapsFlags() | TypingFlags(state);
  HRESULT hr = SendFrame(frame, nullptr);
  // Must follow SendFrame, because FinishSent sets the state back to 0 after each frame. So after
  // state 1 and then a message, a new call with 1 is sent again.
  if (SUCCEEDED(hr)) m_lastInputState = state;
  return hr;
}

// S_FALSE until a header from the peer has carried kFlagStoppable; from then on the answer stays
// S_OK.
HRESULT TDirectImSession::CanStop() { return m_peerStoppable ? S_OK : S_FALSE; }

// Asks and changes nothing here. The part goes on until the peer answers with kStopDone, which
// OnDataProposal passes to ApplyStop. The 0 is a filler: the value is not read for kStopAsked.
HRESULT TDirectImSession::StopRecv() {
  if (!IsReceiving() || !m_in.dispatched) return E_UNEXPECTED;
  if (!m_peerStoppable) return E_FAIL;
  return SendStop(kStopAsked, 0);
}

HRESULT TDirectImSession::StopSend() {
  if (!IsSending()) return E_UNEXPECTED;
  if (!m_peerStoppable) return E_FAIL;
  // Counts from the start of the frame, as ApplyStop expects. With a header of 130 bytes, 20 bytes
  // of text and 500 written bytes, sent is 520 and the value 650; the peer takes off 130 and ends
  // the payload at 520.
  const uint32_t value = static_cast<uint32_t>(m_out.headerLength + m_out.sent);
  if (FAILED(SendStop(kStopDone, value))) return E_FAIL;
  // Ends the part short of its announced length, which is correct only because the peer has just
  // been told the new end.
  FinishSent();
  return S_OK;
}

HRESULT TDirectImSession::SetStats(IBuffer* stats) {
  // Kept until the session ends, when SendReport appends it to the report.
  m_extraStats = stats;
  return S_OK;
}

HRESULT TDirectImSession::Close() {
  // A null error tells the listener of a wanted close. The session pointer is gone afterwards, so
  // a second Close does nothing.
  if (m_session) ResetAndNotify(nullptr);
  return S_OK;
}

HRESULT TDirectImSession::GetRemoteName(char16_t** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_session) return E_FAIL;
  return m_session->GetScreenName(out);
}

HRESULT TDirectImSession::GetSessionFlags(uint32_t* out) {
  if (!out) return E_POINTER;
  *out = SessionFlags();
  return S_OK;
}

// Before the connection the flag is just stored, since OnConnected's first keep-alive will carry
// it. Once connected the peer is told at once, which needs a free sending side.
HRESULT TDirectImSession::SetSessionFlags(uint32_t flags) {
  if (flags > DirectImSessionFlags_Local) return E_INVALIDARG;
  if (m_transfer != 0 && m_transfer != kIdle && m_transfer != kIdle + kReceiving)
    return E_UNEXPECTED;
  const bool local = flags != 0;
  if (local == m_localFlag) return S_FALSE;
  if (m_transfer != 0) {
    // Built by hand because CapsFlags would still give the old value: m_localFlag changes only
    // after the keep-alive went out, so a failure leaves the old setting in force.
    const uint32_t caps = Pdc2::kCapsFlags | (local ? Pdc2::kFlagLocal : 0);
    HRESULT hr = SendKeepalive(caps);
    if (FAILED(hr)) return hr;
  }
  m_localFlag = local;
  return S_OK;
}

// The frame bears the cookie of the message that failed, so that the peer can tell which one is
// meant.
HRESULT TDirectImSession::SendClientError(IIm* im, ClientErrorCode code) {
  if (!im) return E_POINTER;
  SSendFrame frame;
  frame.type = Pdc2::kTypeClientError;
  frame.errorCode = static_cast<uint16_t>(code);
  im->GetTolvCookie(&frame.cookie);
  frame.flags = CapsFlags();
  return SendFrame(frame, nullptr);
}

// ---- sending

uint32_t TDirectImSession::CapsFlags() const {
  // Belongs in the flags of each frame: the receiver compares the local bit of every header with
  // what it knows, so a frame without it would read as the flag being turned off.
  return Pdc2::kCapsFlags | (m_localFlag ? Pdc2::kFlagLocal : 0);
}

uint32_t TDirectImSession::SessionFlags() const {
  return (m_localFlag ? DirectImSessionFlags_Local : 0) | (m_peerFlag ? DirectImSessionFlags_Peer : 0);
}

bool TDirectImSession::CanSendFrames() const {
  // One frame goes out at a time, but a message coming in does not stand in the way. Before the
  // connection and after Reset m_transfer is 0 and nothing can be sent.
  return m_transfer == kIdle || m_transfer == kIdle + kReceiving;
}

// Lays out header, TLVs and text in one buffer; a binary part follows later on the stream. The
// header length at byte 4 and the payload length at byte 28 are filled in last, as they are known
// only then.
HRESULT TDirectImSession::BuildFrame(const SSendFrame& frame, IBuffer** out, uint32_t* textBytes) {
  QUIB::TBstr text(frame.text);
  const QUIB::TBstr encoding = text.GetBestEncoding();
  uint32_t encodingCode = 0;
  int32_t languageCode = 0;
  QuibIsoToZukEncoding(encoding.GetString(), &encodingCode);
  // An unknown language is no error and goes out as 0.
  if (!QuibIsoToZukLang(frame.language, &languageCode)) languageCode = 0;
  uint8_t header[Pdc2::kHeaderSize] = {};
  memcpy(header, Pdc2::kMagic, sizeof Pdc2::kMagic);
  Pdc2::PutU16(header + 6, Pdc2::kVersion);
  Pdc2::PutU16(header + 8, frame.type);
  Pdc2::PutU16(header + 10, frame.errorCode);
  memcpy(header + 20, frame.cookie.bytes, 8);
  Pdc2::PutU16(header + 32, static_cast<uint16_t>(encodingCode));
  Pdc2::PutU16(header + 34, static_cast<uint16_t>(languageCode));
  Pdc2::PutU16(header + 36, frame.type == Pdc2::kTypeMessage ? frame.contentType : 0);
  Pdc2::PutU16(header + 38, static_cast<uint16_t>(frame.flags));
  QUIB::TBstr sender;
  m_agent->GetScreenName(sender.GetBstrPtr());
  const char* senderBytes = sender.GetEncodedString(QUIB::kSystemEncoding);
  if (senderBytes) {
    // A longer name is cut to the field's size; after a shorter one the zeros of the cleared
    // header remain.
    memcpy(header + 44, senderBytes, std::min<size_t>(strlen(senderBytes), Pdc2::kMaxSenderBytes));
  }
  KVET::CComPtr<IBuffer> buffer;
  HRESULT hr = CreateBuffer(&buffer);
  // The header goes in three pieces: 12 bytes, the rendezvous cookie from the session, then the
  // rest from byte 20. The cookie has to fill exactly the 8 bytes between, or all later fields
  // would shift.
  if (SUCCEEDED(hr)) hr = buffer->PutBlock(12, header);
  if (SUCCEEDED(hr)) hr = m_session->DumpCookie(0, buffer);
  if (SUCCEEDED(hr)) hr = buffer->PutBlock(Pdc2::kHeaderSize - 20, header + 20);
  int32_t tlvBytes = 0;
  if (SUCCEEDED(hr) && frame.tlvs) {
    frame.tlvs->GetTotalBytes(&tlvBytes);
    frame.tlvs->SetPosition(0);
    hr = buffer->PutBuffer(frame.tlvs);
  }
  // The header length, TLVs included, is a 16-bit field, so a larger sum cannot be expressed.
  if (SUCCEEDED(hr) && Pdc2::kHeaderSize + tlvBytes > 0xFFFF) hr = E_INVALIDARG;
  int32_t written = 0;
  if (SUCCEEDED(hr) && *frame.text)
    hr = buffer->PutEncodedStringData(encoding.GetString(), frame.text, &written);
  if (SUCCEEDED(hr))
    hr = buffer->PutU16AtPosition(4, static_cast<uint16_t>(Pdc2::kHeaderSize + tlvBytes));
  // The payload is text and binary part together: 20 bytes of encoded text before a part of 1000
  // bytes give 1020.
  if (SUCCEEDED(hr))
    hr = buffer->PutU32AtPosition(28, static_cast<uint32_t>(written + frame.binaryLength));
  if (FAILED(hr)) return hr;
  *textBytes = static_cast<uint32_t>(written);
  *out = buffer.Detach();
  return S_OK;
}

// The way out for messages, typing notices, keep-alives and client errors alike. State changes
// only after the spool has accepted the frame, so an earlier failure leaves the session ready for
// another send.
HRESULT TDirectImSession::SendFrame(const SSendFrame& frame, IOutputStream** out) {
  if (!CanSendFrames()) return E_UNEXPECTED;
  if (frame.type == Pdc2::kTypeMessage && frame.contentType > Pdc2::kTypeSecure &&
      !m_peerTypesByName) {
    return E_INVALIDARG;
  }
  KVET::CComPtr<IBuffer> buffer;
  uint32_t textBytes = 0;
  HRESULT hr = BuildFrame(frame, &buffer, &textBytes);
  if (FAILED(hr)) return hr;
  int32_t total = 0;
  buffer->GetTotalBytes(&total);
  const HRESULT sent = m_spool->Send(buffer);
  if (FAILED(sent)) return sent;
  ReportActivity();
  m_transfer += kSending;
  // What is left without the text is the header with its TLVs: a buffer of 150 bytes with 20 bytes
  // of text gives 130. StopSend needs this figure.
  m_out.headerLength = static_cast<uint32_t>(total) - textBytes;
  m_out.textLength = textBytes;
  m_out.payloadLength = textBytes + frame.binaryLength;
  // The text is already on its way, so the count starts behind it and InternalWrite adds just the
  // binary bytes.
  m_out.sent = textBytes;
  // Without a binary part the frame is finished here, even if the spool still holds some of it.
  if (frame.binaryLength <= 0) {
    FinishSent();
    return S_OK;
  }
  *out = static_cast<IOutputStream*>(this);
  (*out)->AddRef();
  // On another success code the stream stays with the spool until OnEmpty, so that binary bytes
  // cannot overtake the frame's header and text.
  if (sent == S_OK) TakeOutputStream();
  return S_OK;
}

HRESULT TDirectImSession::SendKeepalive(uint32_t flags) {
  SSendFrame frame;
  frame.flags = flags;
  return SendFrame(frame, nullptr);
}

// Twelve bytes: tag, length 8, code and value, in the places where OnDataProposal reads them. The
// request travels through the rendezvous session, not the stream, so it may arrive before bytes
// that were sent earlier.
HRESULT TDirectImSession::SendStop(uint32_t code, uint32_t value) {
  KVET::CComPtr<IBuffer> data;
  HRESULT hr = CreateBuffer(&data);
  if (SUCCEEDED(hr)) hr = data->PutU16(kTagStop);
  if (SUCCEEDED(hr)) hr = data->PutU16(8);
  if (SUCCEEDED(hr)) hr = data->PutU32(code);
  if (SUCCEEDED(hr)) hr = data->PutU32(value);
  if (SUCCEEDED(hr)) hr = m_session->SendDataProposal(data, -1);
  return hr;
}

void TDirectImSession::TakeOutputStream() {
  if (m_ownsOutput || !m_output) return;
  // Set before SetOwner, so that a ready event raised from within that call would already be
  // passed on to the host.
  m_ownsOutput = true;
  m_output->SetOwner(static_cast<IOutputStreamOwner*>(this), nullptr);
}

HRESULT TDirectImSession::OnEmpty(IBufferSpool*) {
  // Plain frames have left the sending state by now, so the stream is taken over only for a binary
  // part that still has bytes to come.
  if (IsSending() && m_out.sent < m_out.payloadLength) TakeOutputStream();
  return S_OK;
}

HRESULT TDirectImSession::OnReadyForData(IOutputStream*, IUnknown*) {
  if (IsSending() && m_ownsOutput) IOutputStreamImpl::HandleMessage(IOutputStreamImpl::kReadyForData);
  return S_OK;
}

HRESULT TDirectImSession::InternalWrite(int32_t size, const uint8_t* data, int32_t* written) {
  *written = 0;
  // While the spool still has the stream, a write takes nothing and succeeds; the host tries again
  // on the ready event.
  if (!IsSending() || !m_ownsOutput) return IsSending() ? S_OK : E_UNEXPECTED;
  if (size <= 0 || !data) return S_OK;
  const int64_t missing = m_out.payloadLength - m_out.sent;
  // Bytes beyond the announced length would be read as the next frame, so they are not taken. With
  // a payload of 1020 and 1000 sent, a write of 64 takes 20.
  const int32_t wanted = static_cast<int32_t>(std::min<int64_t>(size, missing));
  if (wanted <= 0) return S_OK;
  int32_t taken = 0;
  HRESULT hr = m_output->Write(wanted, data, &taken);
  if (FAILED(hr)) return hr;
  *written = taken;
  m_out.sent += taken;
  if (taken > 0) ReportActivity();
  // Posted because finishing raises the stream's closed event, which should not reach the host
  // inside its own Write.
  if (m_out.sent >= m_out.payloadLength) Post(kFinishSent);
  return S_OK;
}

void TDirectImSession::FinishSent() {
  if (!IsSending()) return;
  const bool binary = m_out.payloadLength > m_out.textLength;
  m_stats.AddSend(m_out.textLength > 0, binary);
  if (binary) {
    IOutputStreamImpl::HandleMessage(IOutputStreamImpl::kOutputClosed);
    m_ownsOutput = false;
    // Gives the output stream back to the spool, through which the next frame will go.
    if (m_spool && m_output) m_spool->Init(m_output);
  }
  m_transfer -= kSending;
  m_lastInputState = 0;
  m_out = SSent{};
}

void TDirectImSession::ReportActivity() {
  // Called when bytes are sent, not when they arrive, so a session that merely receives still
  // sends keep-alives.
  if (m_monitor) m_monitor->ReportActivity(m_idleTask);
}

// A keep-alive that succeeds restarts the timer inside SendFrame, so the direct call covers the
// other cases: a binary part being sent, or a failed keep-alive.
HRESULT TDirectImSession::OnIdle(IActivityMonitor*, IUnknown*) {
  // A failed keep-alive is not an error of the session; the timer runs again either way.
  if (!CanSendFrames() || FAILED(SendKeepalive(CapsFlags()))) ReportActivity();
  return S_OK;
}

// ---- connection

HRESULT TDirectImSession::OnStateChange(IRendezvousSession*, RendezvousState state,
                                        IError* error) {
  // A listener may drop its last reference during the callback; this one keeps the object alive
  // until the method returns.
  KVET::CComPtr<IDirectImSession> hold(static_cast<IDirectImSessionInternal*>(this));
  if (state == RendezvousState_Connected) {
    if (m_transfer == 0) OnConnected();
    return S_OK;
  }
  if (state != RendezvousState_Closed) {
    Notify([&](IDirectImSessionListener* l) { l->OnStateChange(this, state, nullptr); });
    return S_OK;
  }
  // A close without an error counts as normal only between messages. If it comes before the
  // connection, or with a part half received, the listener gets UnexpectedClose.
  if (error || m_transfer == kIdle) {
    ResetAndNotify(error);
  } else {
    ResetAndNotify(RendezvousError_UnexpectedClose);
  }
  return S_OK;
}

void TDirectImSession::OnConnected() {
  if (FAILED(InitObjects())) {
    ResetAndNotify(RendezvousError_Error);
    return;
  }
  // Must come before the keep-alive, which SendFrame refuses while m_transfer is 0.
  m_transfer = kIdle;
  m_imChannel->CreateSession(m_remoteName.GetString());
  // Shows the peer this end's flags before any message. Its result is ignored, so a failure here
  // does not end the session.
  SendKeepalive(CapsFlags());
  Notify([&](IDirectImSessionListener* l) {
    l->OnStateChange(this, RendezvousState_Connected, nullptr);
  });
  if (m_transfer == kIdle) Pump();  // bytes that came with the connection
}

// Takes stop requests and answers. Other or malformed data is passed over with S_OK and does not
// disturb the session.
HRESULT TDirectImSession::OnDataProposal(IRendezvousSession*, IBuffer* data) {
  if (!data) return S_OK;
  int32_t total = 0;
  uint16_t tag = 0, length = 0;
  uint32_t code = 0, value = 0;
  if (FAILED(data->GetTotalBytes(&total)) || total < 12 || FAILED(data->GetU16AtPosition(0, &tag)) ||
      tag != kTagStop || FAILED(data->GetU16AtPosition(2, &length)) || length < 8 ||
      FAILED(data->GetU32AtPosition(4, &code)) || FAILED(data->GetU32AtPosition(8, &value))) {
    return S_OK;
  }
  KVET::CComPtr<IDirectImSession> hold(static_cast<IDirectImSessionInternal*>(this));
  // A request that arrives after the part was finished finds nothing being sent and is dropped.
  if (code == kStopAsked && IsSending()) {
    StopSend();
  } else if (code == kStopDone && m_inProgress && !m_in.skipping) {
    ApplyStop(value);
  }
  return S_OK;
}

void TDirectImSession::ApplyStop(uint32_t value) {
  // The value counts the header too: 650 with a header of 130 gives a payload of 520. A value
  // inside the header gives 0.
  const int64_t length = value >= m_in.headerLength ? value - m_in.headerLength : 0;
  if (!m_in.dispatched) {
    m_in.pendingStop = length;  // the request overtook the text: applied when it is read
    return;
  }
  // Bytes already consumed cannot be taken back: for a new end of 520 with 600 consumed, the
  // payload ends at 600 and the message is finished at once.
  m_in.payloadLength = std::max<int64_t>(length, m_in.consumed);
  if (m_in.consumed >= m_in.payloadLength) {
    FinishReceived();
    Pump();
  }
}

// ---- receiving

HRESULT TDirectImSession::OnDataAvailable(IInputStream*, IUnknown*) {
  KVET::CComPtr<IDirectImSession> hold(static_cast<IDirectImSessionInternal*>(this));
  Pump();
  return S_OK;
}

// Drives all receiving: it fills the buffer, parses what is there and settles who starts the next
// round. It runs on socket events, on kPump items and after a message was finished, when the next
// frame may already be buffered.
void TDirectImSession::Pump() {
  if (!m_input || m_transfer == 0) return;
  // The buffer must be empty for this, or the host would get later bytes before earlier ones.
  if (Buffered() == 0 && StreamingPart()) {
    // The host reads the part's bytes straight from the network.
    IInputStreamImpl::HandleMessage(IInputStreamImpl::kDataAvailable);
    return;
  }
  const bool more = ReadBlocks();
  if (Parse() == EStep::kFail) {
    ResetAndNotify(RendezvousError_Error);
    return;
  }
  Compact();
  if (!more) {
    // The socket has been drained, so its next event will call again and nothing needs to be
    // posted.
    m_networkHeld = false;
    return;
  }
  // Data is waiting. A binary part the host reads resumes reading once the host has
  // taken the buffer; anything else goes on one dispatch later, so a peer that sends
  // without pause cannot hold the thread.
  m_networkHeld = StreamingPart();
  if (!m_networkHeld) Post(kPump);
}

// The bytes that parsing must see together before it can move on. ReadBlocks reads past its usual
// limit for them; stopping short would leave a long text waiting forever.
size_t TDirectImSession::Needed() const {
  if (!m_inProgress) {
    if (Buffered() < 6) return Pdc2::kPrefixSize;
    // Bytes 4 and 5 hold the header length, high byte first: 01 2C gives 300.
    const uint8_t* length = Unparsed() + 4;
    return std::max<size_t>(Pdc2::kPrefixSize, static_cast<size_t>(length[0] << 8 | length[1]));
  }
  // The host or SkipPayload takes these bytes piece by piece, so no amount has to be there at
  // once.
  if (m_in.dispatched || m_in.skipping) return 0;
  return static_cast<size_t>(
      std::min<int64_t>(m_in.payloadLength, Pdc2::kMaxTextBytes + Pdc2::kWideMarkerBytes));
}

// True means that the buffer is full and the network may hold more; false that a read came back
// short, empty or failed.
bool TDirectImSession::ReadBlocks() {
  while (Buffered() < kBufferLimit || Buffered() < Needed()) {
    ReserveTail(kReadBlock);
    int32_t got = 0;
    if (FAILED(m_input->Read(static_cast<int32_t>(kReadBlock), m_recv.get() + m_recvEnd, &got)) ||
        got <= 0)
      return false;
    m_recvEnd += static_cast<size_t>(got);
    if (static_cast<size_t>(got) < kReadBlock) return false;
  }
  return true;
}

TDirectImSession::EStep TDirectImSession::Parse() {
  EStep step = EStep::kGoOn;
  // Listeners are called from inside the loop and may close the session; m_transfer is then 0 and
  // parsing stops.
  while (step == EStep::kGoOn && Buffered() > 0 && m_transfer != 0) {
    step = m_inProgress ? HandleData() : HandleHeader();
  }
  return step;
}

void TDirectImSession::Compact() {
  if (Buffered() == 0 && !m_inProgress) {
    DropReceiveBuffer();  // between messages an idle session holds no block
    return;
  }
  ShiftToFront();
}

// Unread bytes lie between m_recvPos and m_recvEnd: 100 and 130 become 0 and 30. The ranges may
// overlap, hence memmove. Pointers taken from Unparsed() before the call no longer fit.
void TDirectImSession::ShiftToFront() {
  if (m_recvPos == 0) return;
  memmove(m_recv.get(), Unparsed(), Buffered());
  m_recvEnd -= m_recvPos;
  m_recvPos = 0;
}

// Room for n more bytes after the buffered ones; the block is not cleared first.
void TDirectImSession::ReserveTail(size_t n) {
  if (m_recvCapacity - m_recvEnd >= n) return;
  ShiftToFront();
  if (m_recvCapacity - m_recvEnd >= n) return;
  // At least doubles, so that a long text is not copied again for each block. With 40 KB held in
  // 64 KB and 64 KB wanted, the choice is between 104 and 128 KB, and 128 is taken.
  const size_t capacity = std::max(m_recvEnd + n, 2 * m_recvCapacity);
  auto block = std::make_unique_for_overwrite<uint8_t[]>(capacity);
  if (m_recvEnd > 0) memcpy(block.get(), m_recv.get(), m_recvEnd);
  m_recv = std::move(block);
  m_recvCapacity = capacity;
}

void TDirectImSession::DropReceiveBuffer() {
  m_recv.reset();
  m_recvCapacity = m_recvPos = m_recvEnd = 0;
}

// Takes nothing from the buffer until the header is complete, so that a wait can start over from
// the same byte.
TDirectImSession::EStep TDirectImSession::HandleHeader() {
  Pdc2::SHeader header;
  switch (Pdc2::ParseHeader(Unparsed(), Buffered(), header)) {
    case Pdc2::EParse::kNeedMore:
      return EStep::kWait;
    case Pdc2::EParse::kBad:
      return EStep::kFail;
    case Pdc2::EParse::kDone:
      break;
  }
  tagKemoCookie rendezvousCookie{};
  memcpy(rendezvousCookie.bytes, header.rendezvousCookie, 8);
  // The frame must bear this connection's cookie; another one ends the session with an error.
  if (m_session->VerifyCookie(0, rendezvousCookie) != S_OK) return EStep::kFail;
  ClearReceived();
  m_in.headerLength = header.headerLength;
  m_in.payloadLength = header.payloadLength;
  // A provisional value: SearchText sets the true end of the text once it finds the marker or the
  // payload's end.
  m_in.textLength = header.payloadLength;
  memcpy(m_in.cookie.bytes, header.messageCookie, 8);
  if (IsNullCookie(m_in.cookie)) {
    // A frame without a cookie gets one made here, so that the message given to the host still has
    // one; its first four bytes are then set to FF.
    if (FAILED(m_manager->GenerateCookie(&m_in.cookie))) return EStep::kFail;
    memset(m_in.cookie.bytes, 0xFF, 4);
  }
  // An unknown code gives "?"; a name left empty could not be stored.
  if ((!QuibZukToIsoEncoding(header.encoding, &m_in.encoding) && m_in.encoding.IsEmpty()) ||
      (!QuibZukToIsoLang(header.language, &m_in.language) && m_in.language.IsEmpty()))
    return EStep::kFail;
  m_in.contentType = header.contentType;
  m_in.flags = header.flags;
  m_in.type = header.type;
  const int32_t tlvBytes = header.headerLength - Pdc2::kHeaderSize;
  if (tlvBytes > 0) {
    KVET::CComPtr<IBuffer> raw;
    HRESULT hr = CreateBuffer(tlvBytes, Unparsed() + Pdc2::kHeaderSize, &raw);
    if (SUCCEEDED(hr)) hr = raw->SetPosition(0);
    if (SUCCEEDED(hr)) hr = MakeTlvBlock(raw, &m_in.tlvs);
    if (hr == E_OUTOFMEMORY) return EStep::kFail;  // a message lost unseen ends the session
    if (FAILED(hr)) {
      m_in.tlvs.Release();  // malformed TLVs: the message is not delivered
      m_in.skipping = true;
    }
  }
  // From here on Unparsed() points at the payload, as SearchText, SkipPayload and InternalRead
  // expect.
  m_recvPos += header.headerLength;
  m_inProgress = true;
  // These two abilities, once seen, stay on for the whole session. The local flag below follows
  // each header and can go off again.
  if (header.flags & Pdc2::kFlagStoppable) m_peerStoppable = true;
  if (header.flags & Pdc2::kFlagTypesByName) m_peerTypesByName = true;
  const bool peer = (header.flags & Pdc2::kFlagLocal) != 0;
  if (peer != m_peerFlag) {
    const uint32_t before = SessionFlags();
    m_peerFlag = peer;
    const uint32_t after = SessionFlags();
    Notify([&](IDirectImSessionListener* l) { l->OnSessionFlagsChange(this, before, after); });
  }
  if (header.type != Pdc2::kTypeMessage) m_in.skipping = true;
  if (m_in.skipping) return SkipPayload();
  // Called directly because Parse stops at an empty buffer: a frame without payload at the end of
  // the received bytes would otherwise stay unfinished.
  return HandleData();
}

// Drops the payload but keeps count of it, so that the next header is looked for at the right
// byte. With 1000 bytes to skip and 300 buffered, it takes 300 and waits for the other 700.
TDirectImSession::EStep TDirectImSession::SkipPayload() {
  const int64_t take = std::min<int64_t>(m_in.payloadLength - m_in.consumed,
                                         static_cast<int64_t>(Buffered()));
  m_recvPos += static_cast<size_t>(take);
  m_in.consumed += take;
  if (m_in.consumed < m_in.payloadLength) return EStep::kWait;
  ClearReceived();
  return EStep::kGoOn;
}

TDirectImSession::EStep TDirectImSession::SearchText() {
  const bool wide = m_in.encoding.CompareNoCase(kWideEncoding) == 0;
  const int64_t markerBytes = wide ? Pdc2::kWideMarkerBytes : Pdc2::kMarkerBytes;
  // Room for the marker is added so that a text of exactly the greatest length, with its marker
  // right behind it, is still recognised.
  const int64_t window = std::min<int64_t>(m_in.payloadLength, Pdc2::kMaxTextBytes + markerBytes);
  const int64_t available = std::min<int64_t>(window, static_cast<int64_t>(Buffered()));
  if (available > m_in.scanned) {
    // Steps back by one byte less than the marker, in case it was split between two reads: for a
    // marker of 8 bytes and 100 scanned bytes, the search resumes at 93.
    const int64_t from = std::max<int64_t>(0, m_in.scanned - (markerBytes - 1));
    const int64_t found = Pdc2::FindMarker(Unparsed() + from, static_cast<size_t>(available - from), wide);
    if (found >= 0) {
      // The text ends where the marker begins. The marker itself belongs to the binary part, and
      // the host reads it as the first bytes of the stream.
      m_in.textLength = from + found;
      m_in.textKnown = true;
      return m_in.textLength > Pdc2::kMaxTextBytes ? EStep::kFail : EStep::kGoOn;
    }
    m_in.scanned = available;
  }
  if (m_in.scanned < window) return EStep::kWait;
  // The window holds no marker, so the payload is plain text, and one above the limit is an error.
  if (m_in.payloadLength > Pdc2::kMaxTextBytes) return EStep::kFail;
  m_in.textLength = m_in.payloadLength;
  m_in.textKnown = true;
  return EStep::kGoOn;
}

// Works in two phases: the text is gathered whole and given to the listener, then the rest is left
// for the host to read. Being called again in between is normal, as each wait returns here with
// more bytes.
TDirectImSession::EStep TDirectImSession::HandleData() {
  if (m_in.skipping) return SkipPayload();
  if (!m_in.dispatched) {
    if (!m_in.textKnown) {
      const EStep found = SearchText();
      if (found != EStep::kGoOn) return found;
    }
    if (static_cast<int64_t>(Buffered()) < m_in.textLength) return EStep::kWait;
    const HRESULT dispatched = DispatchMessage();
    // A message that could not be built for want of memory is not dropped unseen: the
    // session ends with an error. One the peer got wrong is dropped unread.
    if (dispatched == E_OUTOFMEMORY) return EStep::kFail;
    if (FAILED(dispatched)) {
      m_in.skipping = true;
      return SkipPayload();
    }
    // A stop that came before the text takes effect now. With 20 bytes of text, a stop at 520
    // leaves 500 for the host, while a stop at 0 is raised to the 20 already consumed.
    if (m_in.pendingStop >= 0) m_in.payloadLength = std::max(m_in.pendingStop, m_in.consumed);
  }
  if (m_in.consumed >= m_in.payloadLength) {
    FinishReceived();
    return EStep::kGoOn;
  }
  if (Buffered() > 0) IInputStreamImpl::HandleMessage(IInputStreamImpl::kDataAvailable);
  // The bytes left in the buffer are the host's to read, so parsing has to pause even though they
  // are there.
  return EStep::kWait;
}

HRESULT TDirectImSession::DispatchMessage() {
  const bool empty = m_in.payloadLength == 0;
  // A frame without payload is a keep-alive or typing notice and makes no message. It still enters
  // the receiving state, so that FinishReceived can count it and leave that state again.
  if (empty && !(m_in.flags & Pdc2::kFlagRealTime)) {
    m_in.dispatched = true;
    m_transfer += kReceiving;
    NotifyTyping();
    return S_OK;
  }
  KVET::CComPtr<IImInternal> im;
  // Nothing is consumed before the message is built, so on failure HandleData can skip the whole
  // payload from its start.
  const HRESULT built = BuildReceived(&im);
  if (FAILED(built)) return built;
  m_recvPos += static_cast<size_t>(m_in.textLength);
  m_in.consumed = m_in.textLength;
  // Set before the listener is called, because it may read from the stream inside the callback and
  // InternalRead refuses until both are in place.
  m_in.dispatched = true;
  m_transfer += kReceiving;
  const int64_t binary = m_in.payloadLength - m_in.textLength;
  IInputStream* stream = binary > 0 ? static_cast<IInputStream*>(this) : nullptr;
  KVET::CComPtr<IIm> face(static_cast<IIm*>(im.Get()));
  Notify([&](IDirectImSessionListener* l) { l->OnMessageReceived(this, face, binary, stream); });
  NotifyTyping();
  return S_OK;
}

// The kind of failure matters to HandleData: E_OUTOFMEMORY ends the session, any other error drops
// this one message.
HRESULT TDirectImSession::BuildReceived(IImInternal** out) {
  KVET::CComPtr<IImInternal> im;
  HRESULT hr = DwemCreateSimpleInstance(CLSID_Im, IID_IImInternal, reinterpret_cast<void**>(&im));
  if (FAILED(hr)) return hr;
  QUIB::TBstr text;
  if (m_in.textLength > 0) {
    KVET::CComPtr<IBuffer> raw;
    hr = CreateBuffer(static_cast<int32_t>(m_in.textLength), Unparsed(), &raw);
    if (SUCCEEDED(hr)) hr = raw->SetPosition(0);
    if (SUCCEEDED(hr))
      hr = raw->GetEncodedStringData(static_cast<int32_t>(m_in.textLength),
                                     m_in.encoding.GetString(), text.GetBstrPtr());
    if (FAILED(hr)) return hr;
  }
  hr = im->SetTolvCookie(m_in.cookie);
  if (SUCCEEDED(hr)) hr = im->Init(text.GetString(), m_in.language.GetString(), 0);
  if (SUCCEEDED(hr)) hr = SetReceivedType(im);
  if (SUCCEEDED(hr) && m_in.tlvs) hr = im->LoadTolvTlvs(m_in.tlvs);
  if (FAILED(hr)) return hr;
  ImFlags flags = 0;
  if (m_in.flags & Pdc2::kFlagAutoResponse) flags |= ImFlags_AutoResponse;
  if (m_in.flags & Pdc2::kFlagRealTime) {
    // The receiving side of the check in SendMessageEx: real-time messages are taken only while
    // this end's local flag is on.
    if (!m_localFlag) return E_ACCESSDENIED;
    flags |= kImFlagRealTime;
  }
  ApplyBuddyIcon(im, &flags);
  hr = im->SetFlags(flags);
  if (FAILED(hr)) return hr;
  // Comes after the last step that can fail, so a dropped message does not set off an icon.
  if (m_in.tlvs && m_in.tlvs->IsTagPresent(Pdc2::kTagSendIcon) == S_OK)
    m_manager->SendBuddyIcon(m_remoteName.GetString());
  *out = im.Detach();
  return S_OK;
}

// Codes up to kTypeSecure are taken as they are, and kTypeByName needs its name TLV. Anything else
// fails, and the message is dropped.
HRESULT TDirectImSession::SetReceivedType(IImInternal* im) {
  if (m_in.contentType != Pdc2::kTypeByName) {
    if (m_in.contentType > Pdc2::kTypeSecure) return E_FAIL;
    return im->SetTypeCode(static_cast<int32_t>(m_in.contentType));
  }
  QUIB::TBstr type;
  if (!m_in.tlvs || FAILED(m_in.tlvs->GetValueAsString(Pdc2::kTagContentType, type.GetBstrPtr())))
    return E_FAIL;
  return im->SetType(type.GetString());
}

void TDirectImSession::ApplyBuddyIcon(IImInternal* im, ImFlags* flags) {
  if (!m_in.tlvs) return;
  BuddyIconDescription description{};
  uint16_t returnFlag = 0;
  // A message without a readable icon description is still delivered, just without the icon flag.
  if (FAILED(m_manager->ParseBuddyIconDesc(m_in.tlvs, &description, &returnFlag))) return;
  *flags |= ImFlags_BuddyIcon;
  im->SetBuddyIconDescription(&description);
  m_imChannel->SetBuddyIconFlags(m_remoteName.GetString(), returnFlag != 0, false);
}

// The reverse of TypingFlags. Should several state bits be set, the first match wins, 3 before 2
// before 1; kFlagTyping alone means 0.
void TDirectImSession::NotifyTyping() {
  if (!(m_in.flags & Pdc2::kFlagTyping)) return;
  InputState state = 0;
  if (m_in.flags & Pdc2::kFlagTyping3) {
    state = 3;
  } else if (m_in.flags & Pdc2::kFlagTyping2) {
    state = 2;
  } else if (m_in.flags & Pdc2::kFlagTyped) {
    state = 1;
  }
  Notify([&](IDirectImSessionListener* l) { l->OnInputStateChange(this, state); });
}

// Serves the binary part from the buffer first and from the network when that is empty. Zero bytes
// with S_OK mean that none are there yet, and an event follows when the host should try again.
HRESULT TDirectImSession::InternalRead(int32_t size, uint8_t* data, int32_t* read) {
  *read = 0;
  if (!IsReceiving() || !m_in.dispatched || m_in.skipping) return E_UNEXPECTED;
  const int64_t left = m_in.payloadLength - m_in.consumed;
  if (Buffered() == 0 && left > 0 && size > 0 && data) {
    // The buffer is empty: a read of a block or more goes straight to the network,
    // never past the part's end; a smaller one refills the buffer with one block.
    if (static_cast<size_t>(size) >= kReadBlock)
      return ReadPartDirect(static_cast<int32_t>(std::min<int64_t>(size, left)), data, read);
    m_networkHeld = false;
    ReadBlocks();
  }
  // The buffer may already hold the next frame: with 300 bytes buffered and 120 left in the part,
  // the host can get 120 and the other 180 stay for Parse.
  const int64_t available = std::min<int64_t>(static_cast<int64_t>(Buffered()), left);
  const int32_t n = static_cast<int32_t>(std::min<int64_t>(std::max(size, 0), available));
  if (n <= 0 || !data) {
    if (available == 0 && left > 0 && m_networkHeld && !m_announcePending) {
      m_announcePending = true;
      Post(kAnnounce);
    }
    return S_OK;
  }
  memcpy(data, Unparsed(), static_cast<size_t>(n));
  m_recvPos += static_cast<size_t>(n);
  m_in.consumed += n;
  *read = n;
  if (m_in.consumed >= m_in.payloadLength) {
    // Finishing is posted so that the closed event does not arrive inside the host's Read; the
    // flag keeps a further read from posting it twice.
    if (!m_finishPosted) {
      m_finishPosted = true;
      Post(kFinishReceived);
    }
  } else if (!m_announcePending && (n < available || m_networkHeld)) {
    // Bytes remain that no socket event will announce, so the host is told by a posted item, with
    // one such item under way at a time.
    m_announcePending = true;
    Post(kAnnounce);
  }
  return S_OK;
}

// The socket tells of bytes that come after.
HRESULT TDirectImSession::ReadPartDirect(int32_t size, uint8_t* data, int32_t* read) {
  m_networkHeld = false;
  int32_t got = 0;
  // A failed read looks like an empty one to the host; the end of the connection is not reported
  // from here.
  if (!m_input || FAILED(m_input->Read(size, data, &got)) || got <= 0) return S_OK;
  m_in.consumed += got;
  *read = got;
  if (m_in.consumed >= m_in.payloadLength && !m_finishPosted) {
    m_finishPosted = true;
    Post(kFinishReceived);
  }
  return S_OK;
}

// Puts work off to a later dispatch, outside the current call. After Reset the queue is gone and
// the call does nothing.
void TDirectImSession::Post(uint32_t code) {
  if (!m_queue) return;
  KVET::CComPtr<TDirectImMessage> message(new TDirectImMessage);
  if (!message) return;
  message->code = code;
  m_queue->Post(static_cast<IUnknown*>(message.Get()));
}

// By the time an item arrives, its message may have been finished or stopped, so the cases that
// act on a transfer check its state again.
HRESULT TDirectImSession::OnMessage(IMessageQueue*, IUnknown* item) {
  TDirectImMessage* message = TDirectImMessage::From(item);
  if (!message) return S_OK;
  KVET::CComPtr<IDirectImSession> hold(static_cast<IDirectImSessionInternal*>(this));
  switch (message->code) {
    case kAnnounce:
      // Cleared before the host is told, because its read inside that event may need to post the
      // next announcement.
      m_announcePending = false;
      if (!IsReceiving() || !m_in.dispatched) break;
      if (Buffered() > 0 && m_in.consumed < m_in.payloadLength) {
        IInputStreamImpl::HandleMessage(IInputStreamImpl::kDataAvailable);
      } else if (m_networkHeld) {
        // The buffer is used up while the network still holds bytes, so reading resumes here.
        Pump();
      }
      break;
    case kFinishReceived:
      m_finishPosted = false;
      if (IsReceiving() && m_in.dispatched && m_in.consumed >= m_in.payloadLength) {
        FinishReceived();
        // The next frame may already be in the buffer, and no socket event would come for it.
        Pump();
      }
      break;
    case kFinishSent:
      if (IsSending() && m_out.sent >= m_out.payloadLength) FinishSent();
      break;
    case kPump:
      Pump();
      break;
  }
  return S_OK;
}

// Does not look at the bytes that follow: Parse goes on by its loop, while ApplyStop and OnMessage
// call Pump themselves.
void TDirectImSession::FinishReceived() {
  if (!IsReceiving()) return;
  const bool binary = m_in.payloadLength > m_in.textLength;
  m_stats.AddRecv(m_in.textLength > 0, binary);
  if (binary) IInputStreamImpl::HandleMessage(IInputStreamImpl::kInputClosed);
  m_transfer -= kReceiving;
  ClearReceived();
}

void TDirectImSession::ClearReceived() {
  // Forgets the message but not the buffered bytes, which may already belong to the next frame.
  m_in = SReceived{};
  m_inProgress = false;
  m_networkHeld = false;
}

// ---- ending

void TDirectImSession::ResetAndNotify(int32_t code) {
  KVET::CComPtr<IError> error;
  // Code 0 means an end without an error, and the listener then gets a null reason.
  if (code != 0) KemoMakeError(ErrorCategory_Rendezvous, code, 0, nullptr, &error);
  ResetAndNotify(error);
}

void TDirectImSession::ResetAndNotify(IError* error) {
  KVET::CComPtr<IDirectImSession> hold(static_cast<IDirectImSessionInternal*>(this));
  // Holds the error across Reset, which closes the session it may have come from.
  KVET::CComPtr<IError> reason(error);
  // Ends the traffic but keeps m_session, whose statistics SendReport still needs; the second
  // Reset lets it go.
  Reset(false);
  Notify([&](IDirectImSessionListener* l) { l->OnStateChange(this, RendezvousState_Closed, reason); });
  SendReport();
  Reset(true);
}

void TDirectImSession::SendReport() {
  if (!m_session || !m_agent) return;
  KVET::CComPtr<IBuffer> report;
  // Reserves two bytes for the length that is filled in below.
  if (FAILED(CreateBuffer(&report)) || FAILED(report->PutU16(0))) return;
  bool sampled = false;
  if (FAILED(m_session->DumpStats(report, &sampled)) || FAILED(m_stats.Dump(report))) return;
  // Taken before the extra statistics are added, so the length covers itself, the session's part
  // and the twelve bytes of counters: 2 + 40 + 12 gives 54 for a session part of 40.
  int32_t counted = 0;
  report->GetTotalBytes(&counted);
  report->PutU16AtPosition(0, static_cast<uint16_t>(counted));
  if (m_extraStats) {
    m_extraStats->SetPosition(0);
    report->PutBuffer(m_extraStats);
  }
  m_agent->SendStats(kStatsReportType, report, sampled);
}

// Runs twice on the way out and also after a set-up that failed halfway, so each part is tested
// before use.
void TDirectImSession::Reset(bool dropSession) {
  if (m_monitor) {
    m_monitor->RemoveAllTasks();
    // Here and below the owner is cleared before the release, so that a part which others still
    // hold cannot call back into a finished session.
    m_monitor->SetOwner(nullptr);
    m_monitor.Release();
  }
  m_idleTask.Release();
  if (m_queue) {
    m_queue->SetOwner(nullptr);
    m_queue.Release();
  }
  if (m_spool) {
    m_spool->SetOwner(nullptr);
    m_spool.Release();
  }
  if (m_output) {
    m_output->SetOwner(nullptr, nullptr);
    m_output.Release();
  }
  if (m_input) {
    m_input->SetOwner(nullptr, nullptr);
    m_input.Release();
  }
  m_ownsOutput = false;
  m_announcePending = false;
  m_finishPosted = false;
  if (m_session) {
    // Cleared before Close, so that closing does not come back as a state change.
    m_session->SetOwner(nullptr);
    m_session->Close();
  }
  if (dropSession) m_session.Release();
  // Makes CanSendFrames refuse, and stops a Parse loop or Pump that is still on the stack.
  m_transfer = 0;
  DropReceiveBuffer();
  ClearReceived();
  m_out = SSent{};
}

}  // namespace ZOLT
