#include "core/session/girt_stream.h"

#include "core/component/dwem_api.h"
#include "core/component/event_message.h"
#include "core/component/object_map.h"
#include "core/net/error.h"
#include "core/net/timer.h"
#include "core/net/wipe.h"
#include "interfaces/net_proxy.h"
#include "runtime/alloc_string.h"
#include "runtime/crt_table.h"
#include "runtime/inet.h"
#include "runtime/message_queue.h"
#include "runtime/thread.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TGirtStream)

namespace {

constexpr uint16_t kTlvMaxPayload = 0x8001;
constexpr uint16_t kTlvLargeDataLimit = 0x8003;

HRESULT NewBuffer(IBuffer** out) {
  *out = nullptr;
  HRESULT hr = DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(out));
  if (FAILED(hr) || !*out) return E_FAIL;
  return S_OK;
}

int32_t TotalBytes(IBuffer* buffer) {
  int32_t total = 0;
  if (!buffer || FAILED(buffer->GetTotalBytes(&total)) || total < 0) return 0;
  return total;
}

// Sequence numbers compare as 16-bit serial numbers: a before b when b - a, taken as a
// signed 16-bit value, is positive.
int16_t SerialDistance(uint16_t from, uint16_t to) { return static_cast<int16_t>(to - from); }

}  // namespace

// The frames a stream writes in one dispatch go out together: the first write of a
// dispatch turns the socket's TCP_NODELAY off and posts this message, whose dispatch
// turns it on again, which sends what the kernel held. A lone frame leaves at once
// (nothing is unacknowledged ahead of it), back-to-back frames share segments, and
// none waits for the peer's delayed acknowledgement. The message holds the socket, not
// the stream, so a stream can go while it is queued; the shared mark tells the stream
// that its batch has ended.
class TGirtStream::TWriteBatch : public QUIB::TQuibAllocated {
 public:
  void AddRef() { ++m_refs; }
  void Release() {
    if (--m_refs == 0) delete this;
  }
  bool open = false;

 private:
  int m_refs = 1;
};

class TGirtStream::TEndBatchMessage : public KVET::TEventMessage<ISocket> {
 public:
  TEndBatchMessage(ISocket* socket, TWriteBatch* batch)
      : KVET::TEventMessage<ISocket>(socket), m_batch(batch) {
    m_batch->AddRef();
  }
  ~TEndBatchMessage() override { m_batch->Release(); }
  HRESULT Dispatch() override {
    m_batch->open = false;
    m_target->SetNoDelay(true);  // fails harmlessly on a socket closed meanwhile
    return S_OK;
  }

 private:
  TWriteBatch* m_batch;
};

void TGirtStream::CloseWriteBatch(ISocket* socket) {
  if (!m_batch || !m_batch->open) return;
  m_batch->open = false;
  socket->SetNoDelay(true);
}

void TGirtStream::OpenWriteBatch() {
  if (!m_socket || (m_batch && m_batch->open)) return;
  if (!m_batch) m_batch = new TWriteBatch;
  if (!m_batch || FAILED(m_socket->SetNoDelay(false))) return;  // e.g. an SSL socket
  auto* message = new TEndBatchMessage(m_socket, m_batch);
  HRESULT hr = message ? S_OK : E_OUTOFMEMORY;
  if (message) {
    message->AddRef();
    hr = DwemPostMessage2(QuibGetMessageQueue(), message);
    message->Release();
  }
  if (SUCCEEDED(hr)) {
    m_batch->open = true;
  } else {
    m_socket->SetNoDelay(true);
  }
}

// ---------------------------------------------------------------------------------------
// Construction and ownership

TGirtStream::TGirtStream() : m_receiver(this) {}

HRESULT TGirtStream::FinalConstruct() {
  return ZoltCreateTimer(this, &m_timer) == S_OK ? S_OK : E_FAIL;
}

void TGirtStream::FinalRelease() {
  if (m_timer) {
    m_timer->Stop();
    m_timer->SetOwner(nullptr);
    m_timer.Release();
  }
  if (Active()) Cleanup();
  m_sent.RemoveAll();
  m_bufferFactory.Release();
  if (m_batch) m_batch->Release();
  m_batch = nullptr;
}

HRESULT TGirtStream::SetOwner(IGirtStreamOwner* owner) {
  m_owner = owner;
  return S_OK;
}

HRESULT TGirtStream::SetSslControl(ISslControl* control) {
  m_sslControl = control;
  return S_OK;
}

HRESULT TGirtStream::SetSslRemoteId(const char16_t* name, const char16_t* otherName) {
  m_sslName = name;
  m_sslOtherName = otherName;
  return S_OK;
}

// ---------------------------------------------------------------------------------------
// Connecting

HRESULT TGirtStream::Attach(IInputStream* input, IOutputStream* output, uint32_t flags,
                            IBuffer* signOnData) {
  if (Active()) return E_UNEXPECTED;
  if (!input || !output) return E_POINTER;
  HRESULT hr = Init(nullptr, input, output);
  if (FAILED(hr)) return hr;
  m_flags |= flags & GirtConnectFlags_WaitForPeer;
  m_signOnData = signOnData;
  OnConnectionEstablished(nullptr);
  return hr;
}

HRESULT TGirtStream::Connect(const char16_t* host, int32_t port, IProxyDescriptor* proxy,
                             const char16_t* localInterface, uint32_t flags,
                             IBuffer* signOnData) {
  if (Active()) return E_UNEXPECTED;
  KVET::CComPtr<ISocket> socket;
  KVET::CComPtr<IInputStream> input;
  KVET::CComPtr<IOutputStream> output;
  if (FAILED(MakeSocket(flags, proxy, &socket)) ||
      FAILED(socket->QueryInterface(IID_IInputStream, reinterpret_cast<void**>(&input))) ||
      FAILED(socket->QueryInterface(IID_IOutputStream, reinterpret_cast<void**>(&output))))
    return E_FAIL;
  HRESULT hr = Init(socket, input, output);
  if (FAILED(hr)) return hr;
  m_flags = flags;
  m_signOnData = signOnData;
  hr = socket->Connect(host, port, localInterface,
                       (flags & GirtConnectFlags_SocketFlag) ? 1u : 0u);
  if (FAILED(hr)) {
    // A stream whose socket never started stays free for the next Connect.
    Cleanup();
    return hr;
  }
  // Every write is a whole frame: between write batches (OpenWriteBatch) nothing waits
  // to coalesce, so two frames never meet the peer's delayed acknowledgement.
  socket->SetNoDelay(true);
  return hr;
}

HRESULT TGirtStream::MakeSocket(uint32_t flags, IProxyDescriptor* proxy, ISocket** out) {
  *out = nullptr;
  if (flags & GirtConnectFlags_Ssl) {
    KVET::CComPtr<ISslSocket> ssl;
    if (FAILED(DwemCreateSimpleInstance(CLSID_SslSocket, IID_ISslSocket,
                                        reinterpret_cast<void**>(&ssl))) ||
        !ssl)
      return E_FAIL;
    ssl->Init(m_sslControl, proxy);
    ssl->SetRemoteId(m_sslName.GetString(), m_sslOtherName.GetString());
    *out = ssl.Detach();
    return S_OK;
  }
  if (proxy) return SUCCEEDED(proxy->CreateSocket(out)) && *out ? S_OK : E_FAIL;
  HRESULT hr = DwemCreateSimpleInstance(CLSID_Socket, IID_ISocket, reinterpret_cast<void**>(out));
  return SUCCEEDED(hr) && *out ? S_OK : E_FAIL;
}

HRESULT TGirtStream::Init(ISocket* socket, IInputStream* input, IOutputStream* output) {
  ++m_generation;
  m_receiver.Reset();
  m_nextSequence = FirstSequence();
  m_signedOn = false;
  m_sentAny = false;
  m_remoteAddress = 0;
  m_socket = socket;
  if (socket) socket->SetOwner(this);
  m_input = input;
  input->SetOwner(this, nullptr);
  KVET::CComPtr<IBufferSpool> spool;
  HRESULT hr = DwemCreateSimpleInstance(CLSID_BufferSpool, IID_IBufferSpool,
                                        reinterpret_cast<void**>(&spool));
  if (FAILED(hr) || !spool || FAILED(spool->Init(output))) {
    Cleanup();
    return E_FAIL;
  }
  m_spool = spool;
  return S_OK;
}

// A random 16-bit number whose low three bits are a check value of the other bits,
// moved by a fixed offset.
uint16_t TGirtStream::FirstSequence() {
  const uint16_t random = static_cast<uint16_t>(quib_rand() & 0xFFFF);
  const uint16_t high = static_cast<uint16_t>(random & 0xFFF8);
  const uint16_t check = static_cast<uint16_t>(((high >> 3) ^ (high >> 6) ^ (high >> 9) ^
                                                (high >> 12) ^ (high >> 15)) & 0x7);
  return static_cast<uint16_t>((high | check) + 0x25);
}

HRESULT TGirtStream::OnConnectionEstablished(ISocket* /*socket*/) {
  m_remoteAddress = RemoteAddress();
  // A link whose sign-on cannot be sent would wait for ever: it ends instead.
  if (!(m_flags & GirtConnectFlags_WaitForPeer) && FAILED(SendSignOn())) {
    Abort(GirtAbortReason_OutOfMemory);
  }
  return S_OK;
}

// The socket's peer as a 32-bit IPv4 number; 0 when unknown.
uint32_t TGirtStream::RemoteAddress() {
  uint32_t address = 0;
  char16_t* host = nullptr;
  if (!m_socket || FAILED(m_socket->GetRemoteAddress(&host, nullptr)) || !host ||
      !QuibInetAtoN(host, &address, nullptr))
    address = 0;
  QuibFreeString(host);
  return address;
}

HRESULT TGirtStream::OnConnectionClosed(ISocket* /*socket*/, SocketStatus status) {
  if (!Active()) return S_OK;
  KVET::CComPtr<IGirtStream> self(this);
  KVET::CComPtr<IError> error;
  if (status != SocketStatus_OK) {
    // A reset socket may no longer know its peer: then the address seen at connect.
    uint32_t address = RemoteAddress();
    if (!address) address = m_remoteAddress;
    KemoMakeError(ErrorCategory_Socket, static_cast<int32_t>(status),
                  static_cast<int32_t>(address), nullptr, &error);
  }
  EndStream(nullptr, error);
  return S_OK;
}

// ---------------------------------------------------------------------------------------
// Simple operations

HRESULT TGirtStream::Disconnect(IBuffer* reason) {
  if (m_signedOn) SendGirt(GirtChannel_SignOff, reason);
  EndStream(nullptr, nullptr);
  return S_OK;
}

HRESULT TGirtStream::IsConnected() { return m_signedOn ? S_OK : S_FALSE; }

HRESULT TGirtStream::SetKeepaliveInterval(int32_t seconds) {
  if (seconds < 0 || (seconds >= 1 && seconds <= kHeartbeatFudgeFactor)) return E_INVALIDARG;
  m_keepAlive = seconds;
  if (m_signedOn) ArmKeepAlive();
  return S_OK;
}

HRESULT TGirtStream::GetMaxSendSize(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_maxPayload;
  return S_OK;
}

HRESULT TGirtStream::SendData(IBuffer* payload) { return SendGirt(GirtChannel_Data, payload); }

HRESULT TGirtStream::GetLocalAddress(char16_t** address, int32_t* port) {
  if (!m_socket) return E_UNEXPECTED;
  return m_socket->GetLocalAddress(address, port);
}

HRESULT TGirtStream::GetRemoteAddress(char16_t** address, int32_t* port) {
  if (!m_socket) return E_UNEXPECTED;
  return m_socket->GetRemoteAddress(address, port);
}

HRESULT TGirtStream::GetLastReceivedSeqNum(uint16_t* out) {
  if (!out) return E_POINTER;
  *out = m_receiver.m_lastDataSequence;
  return S_OK;
}

HRESULT TGirtStream::GetFirstBufferedSeqNum(uint16_t* out) {
  if (!out) return E_POINTER;
  *out = m_sent.IsEmpty() ? m_nextSequence : m_sent.OldestSequence();
  return S_OK;
}

HRESULT TGirtStream::GetDataBufferCapacity(uint32_t* out) {
  if (!out) return E_POINTER;
  *out = m_sent.m_capacity;
  return S_OK;
}

HRESULT TGirtStream::SetDataBufferCapacity(uint32_t bytes) {
  if (bytes > kMaxDataCapacity) return E_FAIL;
  m_sent.m_capacity = bytes;
  return S_OK;
}

// ---------------------------------------------------------------------------------------
// Sending

HRESULT TGirtStream::SendGirt(uint8_t channel, IBuffer* payload) {
  const int32_t length = TotalBytes(payload);
  if (length > m_maxPayload) return GIRT_E_PAYLOAD_TOO_LARGE;
  if (!m_spool) return E_UNEXPECTED;
  // The number is taken only by a frame that was built, so the peer sees no gap.
  const uint16_t sequence = m_nextSequence;
  KVET::CComPtr<IBuffer> frame;
  if (FAILED(BuildFrame(channel, sequence, length, payload, &frame))) return E_OUTOFMEMORY;
  KVET::CComPtr<IBufferSpool> spool = m_spool;
  OpenWriteBatch();
  HRESULT hr = spool->Send(frame);
  if (FAILED(hr)) return hr;
  ++m_nextSequence;
  if (channel == GirtChannel_Data && (m_flags & GirtConnectFlags_KeepSentData))
    m_sent.AddData(sequence, length, frame);
  m_lastSend = QuibGetMilliseconds();
  m_sentAny = true;
  return hr;
}

// The frame's storage is sized once to the whole frame (the grow step is the frame's
// length) and filled by two writes: the header, then the payload.
HRESULT TGirtStream::BuildFrame(uint8_t channel, uint16_t sequence, int32_t length,
                                IBuffer* payload, IBuffer** out) {
  const uint8_t header[kHeaderSize] = {kStartByte,
                                       channel,
                                       static_cast<uint8_t>(sequence >> 8),
                                       static_cast<uint8_t>(sequence),
                                       static_cast<uint8_t>(length >> 8),
                                       static_cast<uint8_t>(length)};
  KVET::CComPtr<IBuffer> frame;
  if (FAILED(NewFrameBuffer(&frame)) ||
      FAILED(frame->SetTotalBytes(kHeaderSize, kHeaderSize + length)) ||
      FAILED(frame->SetPosition(0)) || FAILED(frame->PutBlock(kHeaderSize, header)))
    return E_FAIL;
  if (length > 0 && FAILED(frame->PutBuffer(payload))) return E_FAIL;
  *out = frame.Detach();
  return S_OK;
}

// Frame buffers come from the buffer class's factory, looked up by class id once per
// stream; without it, from the class id each time.
HRESULT TGirtStream::NewFrameBuffer(IBuffer** out) {
  *out = nullptr;
  if (!m_bufferFactory) {
    DwemGetSimpleClassFactory(CLSID_Buffer, reinterpret_cast<void**>(&m_bufferFactory));
    if (!m_bufferFactory) return NewBuffer(out);
  }
  const HRESULT hr =
      m_bufferFactory->CreateInstance(nullptr, IID_IBuffer, reinterpret_cast<void**>(out));
  return SUCCEEDED(hr) && *out ? S_OK : E_FAIL;
}

HRESULT TGirtStream::SendSignOn() {
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(NewBuffer(&payload)) || FAILED(payload->PutU32(1)) ||
      (m_signOnData && TotalBytes(m_signOnData) > 0 && FAILED(payload->PutBuffer(m_signOnData))) ||
      FAILED(payload->PutU16(kTlvLargeDataLimit)) || FAILED(payload->PutU16(4)) ||
      FAILED(payload->PutU32(kLargeDataLimit)))
    return E_FAIL;
  const HRESULT hr = SendGirt(GirtChannel_SignOn, payload);
  // The sign-on block carries the cookie or the credentials: wiped once framed.
  ZoltWipeBuffer(payload);
  ZoltWipeBuffer(m_signOnData);
  m_signOnData.Release();
  return FAILED(hr) ? E_FAIL : S_OK;
}

// ---------------------------------------------------------------------------------------
// The peer's sign-on

HRESULT TGirtStream::ProcessSignOn(IBuffer* payload) {
  if (m_signedOn) return S_FALSE;
  uint32_t version = 0;
  payload->SetPosition(0);
  if (FAILED(payload->GetU32(&version)) || version != 1) {
    KVET::CComPtr<IError> error;
    KemoMakeError(ErrorCategory_GirtStream, GirtAbortReason_Error, &error);
    EndStream(nullptr, error);
    return E_FAIL;
  }
  TakeMaxPayload(payload);
  if ((m_flags & GirtConnectFlags_WaitForPeer) && FAILED(SendSignOn())) {
    Abort(GirtAbortReason_OutOfMemory);
    return E_FAIL;
  }
  m_signedOn = true;
  ArmKeepAlive();
  return S_OK;
}

// TLV 0x8001 of the peer's sign-on: its largest payload. Values a frame cannot carry
// are clamped to the 16-bit length; values below 1 are ignored.
void TGirtStream::TakeMaxPayload(IBuffer* payload) {
  KVET::CComPtr<ITlvBlock> block;
  int32_t value = 0;
  if (FAILED(payload->GetTlvBlock(&block)) || !block ||
      FAILED(block->GetValueAsInteger(kTlvMaxPayload, &value)) || value < 1)
    return;
  m_maxPayload = value > kFrameMaxPayload ? kFrameMaxPayload : value;
}

// ---------------------------------------------------------------------------------------
// Receiving

HRESULT TGirtStream::OnDataAvailable(IInputStream* /*stream*/, IUnknown* /*cookie*/) {
  KVET::CComPtr<IGirtStream> self(this);  // the owner may release us while we parse
  m_receiver.m_moreData = true;
  if (m_receiver.m_inTransfer) return S_OK;  // the running loop reads again
  m_receiver.m_inTransfer = true;
  do {
    m_receiver.m_moreData = false;
    ReadAvailable();
  } while (m_receiver.m_moreData && m_input);
  m_receiver.m_inTransfer = false;
  return S_OK;
}

// Reads 512-byte blocks while the source fills them (a short read has drained it and
// re-armed its notice), and feeds each to the parser.
void TGirtStream::ReadAvailable() {
  uint8_t block[kReadBlock];
  const uint32_t generation = m_generation;
  for (int32_t rounds = 0; rounds < 64 && m_input && generation == m_generation; ++rounds) {
    int32_t got = 0;
    KVET::CComPtr<IInputStream> input = m_input;
    if (FAILED(input->Read(kReadBlock, block, &got)) || got <= 0) return;
    if (got > kReadBlock) got = kReadBlock;
    m_receiver.ProcessBlock(block, got);
    if (got < kReadBlock) return;
  }
}

HRESULT TGirtStream::OnClosed(IInputStream* /*stream*/, IUnknown* /*cookie*/) { return S_OK; }

void TGirtStream::TReceiver::Reset() {
  m_state = kStart;
  m_expected = 0;
  m_havePrevious = false;
  m_sequence = m_previous = 0;
  m_length = 0;
  m_frame.Release();
  m_moreData = false;
  m_lastDataSequence = 0;
  m_large = kLargeNone;
  m_largeFrame = false;
  m_largeBuffer.Release();
  m_accumulated = m_total = 0;
}

void TGirtStream::TReceiver::ProcessBlock(const uint8_t* data, int32_t size) {
  const uint32_t generation = m_stream->m_generation;
  int32_t at = 0;
  while (at < size && m_stream->m_input && generation == m_stream->m_generation) {
    if (m_state == kPayload) {
      const int32_t n = size - at < m_expected ? size - at : m_expected;
      if (!WritePayload(data + at, n)) return;
      at += n;
      m_expected -= n;
      if (m_expected == 0 && !DispatchFrame()) return;
      continue;
    }
    if (!TakeByte(data[at++])) return;
  }
}

bool TGirtStream::TReceiver::TakeByte(uint8_t byte) {
  switch (m_state) {
    case kStart:
      return StartFrame(byte);
    case kChannel:
      return TakeChannel(byte);
    case kSequenceHigh:
    case kLengthHigh:
      m_byte = byte;
      m_state = m_state == kSequenceHigh ? kSequenceLow : kLengthLow;
      return true;
    case kSequenceLow:
      return TakeSequence(byte);
    case kLengthLow:
      return TakeLength(byte);
    case kPayload:
      break;
  }
  return true;
}

bool TGirtStream::TReceiver::StartFrame(uint8_t byte) {
  if (byte != kStartByte) {
    m_stream->Abort(GirtAbortReason_BadFraming);
    return false;
  }
  m_frame.Release();
  if (FAILED(m_stream->NewFrameBuffer(&m_frame)) || FAILED(m_frame->PutU08(byte))) {
    m_stream->Abort(GirtAbortReason_CannotCreateComponent);
    return false;
  }
  m_state = kChannel;
  return true;
}

bool TGirtStream::TReceiver::TakeChannel(uint8_t channel) {
  m_frame->PutU08(channel);
  if (!CheckLargeOrder(channel)) return false;
  m_state = kSequenceHigh;
  return true;
}

bool TGirtStream::TReceiver::TakeSequence(uint8_t low) {
  const uint16_t sequence = static_cast<uint16_t>((m_byte << 8) | low);
  if (m_havePrevious && sequence != static_cast<uint16_t>(m_previous + 1)) {
    m_frame.Release();
    m_state = kStart;
    m_stream->Abort(GirtAbortReason_BadSequence);
    return false;
  }
  m_havePrevious = true;
  m_previous = m_sequence = sequence;
  m_frame->PutU16(sequence);
  m_state = kLengthHigh;
  return true;
}

bool TGirtStream::TReceiver::TakeLength(uint8_t low) {
  m_length = (m_byte << 8) | low;
  m_frame->PutU16(static_cast<uint16_t>(m_length));
  if (m_length == 0) return DispatchFrame();
  m_expected = m_length;
  m_state = kPayload;
  return true;
}

// Large-data bodies and tails go into the large-data buffer, which was sized once to
// the announced total: bytes beyond it end the stream at once.
bool TGirtStream::TReceiver::WritePayload(const uint8_t* data, int32_t size) {
  const bool large = m_largeFrame && (m_large == kLargeBody || m_large == kLargeTail);
  if (large && m_total - m_accumulated < static_cast<uint32_t>(size)) {
    m_stream->Abort(GirtAbortReason_BigGirtBadTotalBytes);
    return false;
  }
  IBuffer* target = large ? m_largeBuffer.Get() : m_frame.Get();
  if (!target || FAILED(target->PutBlock(size, data))) {
    m_stream->Abort(GirtAbortReason_Error);
    return false;
  }
  if (large) m_accumulated += static_cast<uint32_t>(size);
  return true;
}

bool TGirtStream::TReceiver::CheckLargeOrder(uint8_t channel) {
  m_largeFrame = channel >= GirtChannel_LargeDataHead && channel <= GirtChannel_LargeDataTail;
  if (!m_largeFrame) return true;
  bool allowed = false;
  if (channel == GirtChannel_LargeDataHead) {
    allowed = m_large == kLargeNone;
    m_accumulated = 0;
    m_large = kLargeHead;
  } else if (channel == GirtChannel_LargeDataBody) {
    allowed = m_large == kLargeHead || m_large == kLargeBody;
    m_large = kLargeBody;
  } else {
    allowed = m_large == kLargeBody;
    m_large = kLargeTail;
  }
  if (!allowed) m_stream->Abort(GirtAbortReason_BigGirtUnexpectedFrame);
  return allowed;
}

bool TGirtStream::TReceiver::DispatchFrame() {
  m_state = kStart;
  KVET::CComPtr<IBuffer> frame;
  frame.Attach(m_frame.Detach());  // the frame buffer goes with every dispatch
  if (m_largeFrame) return DispatchLarge(frame);
  uint8_t channel = 0;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(frame->GetU08AtPosition(1, &channel)) || FAILED(frame->SetPosition(kHeaderSize)) ||
      FAILED(frame->GetBuffer(m_length, &payload)) || !payload) {
    m_stream->Abort(GirtAbortReason_CannotCreateComponent);
    return false;
  }
  return DispatchPayload(channel, payload);
}

bool TGirtStream::TReceiver::DispatchLarge(IBuffer* frame) {
  if (m_large == kLargeHead) return HandleLargeHead(frame);
  if (m_large != kLargeTail) return true;
  if (m_accumulated != m_total) {
    m_stream->Abort(GirtAbortReason_BigGirtBadTotalBytes);
    return false;
  }
  KVET::CComPtr<IBuffer> payload;
  payload.Attach(m_largeBuffer.Detach());
  m_large = kLargeNone;
  payload->SetPosition(0);
  return DispatchPayload(GirtChannel_Data, payload);
}

// Head payload: U16 version (1), U32 total (at most 0x100000). The large-data buffer is
// sized to the total once.
bool TGirtStream::TReceiver::HandleLargeHead(IBuffer* frame) {
  uint16_t version = 0;
  uint32_t total = 0;
  GirtAbortReason fault = GirtAbortReason_Error;
  if (m_length != 6)
    fault = GirtAbortReason_BigGirtBadHeadFrame;
  else if (FAILED(frame->GetU16AtPosition(kHeaderSize, &version)) || version != 1)
    fault = GirtAbortReason_BigGirtBadVersion;
  else if (FAILED(frame->GetU32AtPosition(kHeaderSize + 2, &total)) || total > kLargeDataLimit)
    fault = GirtAbortReason_BigGirtTooMuchData;
  else if (FAILED(NewBuffer(&m_largeBuffer)))
    fault = GirtAbortReason_CannotCreateComponent;
  else if (FAILED(m_largeBuffer->SetTotalBytes(static_cast<int32_t>(total), 0)) ||
           FAILED(m_largeBuffer->SetPosition(0)))
    fault = GirtAbortReason_OutOfMemory;
  else {
    m_total = total;
    m_accumulated = 0;
    return true;
  }
  m_stream->Abort(fault);
  return false;
}

bool TGirtStream::TReceiver::DispatchPayload(uint8_t channel, IBuffer* payload) {
  TGirtStream* stream = m_stream;
  switch (channel) {
    case GirtChannel_SignOn:
      stream->ProcessSignOn(payload);
      if (!stream->Active()) return false;  // a refused sign-on ended the stream
      payload->SetPosition(4);              // after the version, also for a repeated one
      if (stream->m_owner) stream->m_owner->OnConnect(stream, payload);
      return true;
    case GirtChannel_Data:
      if (stream->m_flags & GirtConnectFlags_KeepSentData) m_lastDataSequence = m_sequence;
      if (stream->m_owner) stream->m_owner->ProcessData(stream, payload);
      return true;
    case GirtChannel_Error: {
      KVET::CComPtr<IError> error;
      KemoMakeError(ErrorCategory_GirtStream, GirtAbortReason_Error, &error);
      stream->EndStream(nullptr, error);
      return false;
    }
    case GirtChannel_SignOff:
      if (stream->m_signedOn) stream->SendGirt(GirtChannel_SignOff, nullptr);
      stream->EndStream(payload, nullptr);
      return false;
    default:
      return true;  // keep-alives and unknown channels
  }
}

// ---------------------------------------------------------------------------------------
// Ending

void TGirtStream::Cleanup() {
  if (m_timer) m_timer->Stop();
  m_signedOn = false;
  m_spool.Release();
  if (m_input) {
    m_input->SetOwner(nullptr, nullptr);
    m_input.Release();
  }
  if (m_socket) {
    KVET::CComPtr<ISocket> socket;
    socket.Attach(m_socket.Detach());
    CloseWriteBatch(socket);  // what the batch holds goes out before the close
    socket->Close();
    socket->SetOwner(nullptr);
  }
  // The last data number stays readable after the end (a reconnect asks for it).
  const uint16_t lastReceived = m_receiver.m_lastDataSequence;
  m_receiver.Reset();
  m_receiver.m_lastDataSequence = lastReceived;
  ++m_generation;
}

// The owner hears of the end once: a stream that has ended already is left alone.
void TGirtStream::EndStream(IBuffer* reason, IError* error) {
  if (!Active()) return;
  KVET::CComPtr<IGirtStream> self(this);
  KVET::CComPtr<IBuffer> keptReason(reason);  // it may be the receiver's frame
  Cleanup();
  if (m_owner) m_owner->OnDisconnect(this, keptReason, error);
}

void TGirtStream::Abort(GirtAbortReason reason) {
  KVET::CComPtr<IError> error;
  KemoMakeError(ErrorCategory_GirtStream, reason, &error);
  EndStream(nullptr, error);
}

// ---------------------------------------------------------------------------------------
// Keep-alive

// Through a proxy (or over an attached byte stream) at most 58 seconds; directly the
// configured interval, 238 seconds by default.
int32_t TGirtStream::KeepAliveInterval() {
  bool proxied = !m_socket;
  if (m_socket) {
    KVET::CComPtr<IProxiedSocket> probe;
    proxied = SUCCEEDED(m_socket->QueryInterface(IID_IProxiedSocket,
                                                 reinterpret_cast<void**>(&probe)));
  }
  if (proxied)
    return m_keepAlive >= 1 && m_keepAlive <= kProxiedKeepAlive ? m_keepAlive : kProxiedKeepAlive;
  return m_keepAlive ? m_keepAlive : kDirectKeepAlive;
}

uint32_t TGirtStream::ElapsedSinceSend() const {
  return m_sentAny ? QuibGetMilliseconds() - m_lastSend : 0;
}

void TGirtStream::ArmKeepAlive() {
  if (!m_timer) return;
  m_timer->Stop();
  const int32_t interval = KeepAliveInterval();
  const int32_t elapsed = static_cast<int32_t>(ElapsedSinceSend() / 1000);
  m_timer->Start((interval - elapsed) * 1000, false);
}

HRESULT TGirtStream::OnTimer(ITimer* /*timer*/) {
  if (!m_signedOn) return S_OK;
  KVET::CComPtr<IGirtStream> self(this);
  const int32_t interval = KeepAliveInterval();
  if (static_cast<int32_t>(ElapsedSinceSend() / 1000) >= interval) {
    KVET::CComPtr<IBuffer> payload;
    if (SUCCEEDED(NewBuffer(&payload)) && SUCCEEDED(payload->PutU32(static_cast<uint32_t>(interval))))
      SendGirt(GirtChannel_KeepAlive, payload);
  }
  if (m_signedOn) ArmKeepAlive();
  return S_OK;
}

// ---------------------------------------------------------------------------------------
// Sent-data buffer and retransmission

HRESULT TGirtStream::Retransmit(IGirtStream* other, uint16_t from) {
  if (!other) return E_POINTER;
  KVET::CComPtr<IGirtStream> hold(other);
  uint16_t first = 0;
  GetFirstBufferedSeqNum(&first);
  if (SerialDistance(first, from) < 0) return E_FAIL;  // older than anything kept
  m_sent.FlushStaleData(static_cast<uint16_t>(from - 1));
  for (int32_t n = m_sent.Count(); n > 0 && !m_sent.IsEmpty(); --n) {
    IBuffer* frame = m_sent.Oldest();
    KVET::CComPtr<IBuffer> view;
    KVET::CComPtr<IBuffer> payload;
    const int32_t length = TotalBytes(frame) - kHeaderSize;
    if (FAILED(frame->Clone(&view)) || FAILED(view->SetPosition(kHeaderSize)) ||
        FAILED(view->GetBuffer(length, &payload)) || FAILED(other->SendData(payload)))
      return E_FAIL;
    m_sent.DropOldest();
  }
  return S_OK;
}

HRESULT TGirtStream::TGirtDataBuffer::AddData(uint16_t sequence, int32_t length, IBuffer* frame) {
  if (!frame) return E_POINTER;
  const uint32_t size = static_cast<uint32_t>(length) + kHeaderSize;
  if (size > m_capacity) return E_FAIL;
  while (!IsEmpty() && SerialDistance(OldestSequence(), sequence) < 0) DropOldest();
  while (!IsEmpty() && m_bytes + size > m_capacity) DropOldest();
  if (!m_frames.AddTail(frame)) return E_OUTOFMEMORY;
  m_bytes += size;
  return S_OK;
}

void TGirtStream::TGirtDataBuffer::FlushStaleData(uint16_t upTo) {
  while (!IsEmpty() && SerialDistance(upTo, OldestSequence()) <= 0) DropOldest();
}

uint16_t TGirtStream::TGirtDataBuffer::OldestSequence() const {
  uint16_t sequence = 0;
  m_frames.GetHead()->GetU16AtPosition(2, &sequence);
  return sequence;
}

void TGirtStream::TGirtDataBuffer::DropOldest() {
  const uint32_t size = static_cast<uint32_t>(TotalBytes(m_frames.GetHead()));
  m_bytes = size > m_bytes ? 0 : m_bytes - size;
  m_frames.RemoveHeadNoReturn();
}

void TGirtStream::TGirtDataBuffer::RemoveAll() {
  m_frames.RemoveAll();
  m_bytes = 0;
}

}  // namespace ZOLT
