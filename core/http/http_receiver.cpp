/*
 * Cuts a byte stream into HTTP messages with a state machine. OnDataAvailable reads one block and
 * hands it to Consume until nothing is left; each step uses some bytes, may change m_state and
 * leaves the rest to the next step, so one block can hold several messages and one message can
 * span many blocks. Heads, chunk-size lines and trailers gather in m_line, while body bytes go
 * straight to m_body. Init has to attach a stream before data can arrive.
 */
#include "core/http/http_receiver.h"

#include "core/component/object_map.h"
#include "core/net/kemo.h"
#include "runtime/bstr.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(THttpReceiver)

namespace {

constexpr int32_t kReadBytes = 4096;

// The chunk size at the front of a chunk-size line: hexadecimal after leading white
// space, up to the first other character (no digits give 0). False for a negative size
// or one above 2^31 - 1.
bool ParseChunkSize(const uint8_t* line, int32_t n, int32_t* size) {
  int32_t pos = 0;
  while (pos < n && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  // A minus sign is refused explicitly because the digit loop would stop at it and yield 0, which
  // means the last chunk.
  if (pos < n && line[pos] == '-') return false;
  int64_t value = 0;
  for (; pos < n; ++pos) {
    uint8_t c = line[pos];
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) break;
    value = value * 16 + digit;
    // Tested after each digit, so the 64-bit value cannot overflow however many digits follow:
    // 7fffffff passes, 80000000 is refused.
    if (value > 0x7FFFFFFF) return false;
  }
  *size = static_cast<int32_t>(value);
  return true;
}

}  // namespace

void THttpReceiver::FinalRelease() {
  // The stream may outlive the receiver, so its owner pointer is cleared before the reference
  // goes; otherwise it could call back into a destroyed object.
  if (m_input) m_input->SetOwner(static_cast<IInputStreamOwner*>(nullptr), nullptr);
  m_input.Release();
  DropBodyOutput();
  m_line.Release();
}

// Also the way out of kFailed. Owner and body limit stay as set, and m_bodyBytes needs no reset
// because StartBody zeroes it for each message. A null input just detaches the current stream.
HRESULT THttpReceiver::Init(IInputStream* input) {
  if (m_input) m_input->SetOwner(static_cast<IInputStreamOwner*>(nullptr), nullptr);
  DropBodyOutput();
  m_input = input;
  m_line.Release();
  m_state = kIdle;
  m_lineCounter = 0;
  m_contentLength = 0;
  m_chunkRemaining = 0;
  m_activity = false;
  m_chunked = false;
  if (m_input) m_input->SetOwner(static_cast<IInputStreamOwner*>(this), nullptr);
  return S_OK;
}

HRESULT THttpReceiver::SetOwner(IHttpReceiverOwner* owner) {
  // Held without a reference, so the owner must clear it here before it goes away.
  m_owner = owner;
  return S_OK;
}

HRESULT THttpReceiver::SetMaxBodyBytes(int32_t bytes) {
  if (bytes < 1) return E_INVALIDARG;
  m_maxBody = bytes;
  return S_OK;
}

HRESULT THttpReceiver::WasActivity() {
  bool was = m_activity;
  m_activity = false;
  return was ? S_OK : S_FALSE;
}

// ---------------------------------------------------------------------------------------
// Input

HRESULT THttpReceiver::OnDataAvailable(IInputStream* stream, IUnknown* /*cookie*/) {
  KVET::CComPtr<IHttpReceiver> self(this);  // an owner callback may release us
  m_activity = true;
  uint8_t block[kReadBytes];
  int32_t got = 0;
  if (!stream || FAILED(stream->Read(kReadBytes, block, &got))) {
    if (m_state == kBody) {
      if (m_owner) m_owner->OnError(this, HttpError_Read);
    } else if (m_state != kFailed) {
      m_state = kIdle;
      CompleteMessage();
    }
    return S_OK;
  }
  const uint8_t* data = block;
  int left = got;
  while (left > 0) {
    // Zero is a valid result: ConsumeIdle returns it when the first byte starts a head, and the
    // loop still advances because the state is now kHead.
    int used = Consume(data, left);
    data += used;
    left -= used;
  }
  return S_OK;
}

HRESULT THttpReceiver::OnClosed(IInputStream* /*stream*/, IUnknown* /*cookie*/) {
  if (m_state == kBody && m_contentLength < 0) {
    KVET::CComPtr<IHttpReceiver> self(this);
    m_state = kIdle;
    CompleteMessage();
  }
  return S_OK;
}

HRESULT THttpReceiver::OnReadyForData(IOutputStream* /*stream*/, IUnknown* /*cookie*/) {
  return S_OK;
}

HRESULT THttpReceiver::OnClosed(IOutputStream* /*stream*/, IUnknown* /*cookie*/) { return S_OK; }

int THttpReceiver::Consume(const uint8_t* data, int size) {
  bool done = false;
  int used = 0;
  switch (m_state) {
    case kIdle: return ConsumeIdle(data, size);
    case kBody:
      // For the chunk 5 CR LF hello CR LF, the five letters go to ConsumeBody; m_chunkRemaining is
      // then 0 while the state is still kBody, which sends the closing CR LF to CollectLine.
      if (!m_chunked || m_chunkRemaining > 0) return ConsumeBody(data, size);
      used = CollectLine(data, size, &done);  // the CR LF after the chunk data
      if (done) {
        EmptyLine();
        m_state = kChunkSize;
      }
      return used;
    case kHead:
      used = CollectLine(data, size, &done);
      if (done) OnHeadCollected();
      return used;
    case kChunkSize:
      used = CollectLine(data, size, &done);
      if (done) OnChunkSizeCollected();
      return used;
    case kTrailer:
      used = CollectLine(data, size, &done);
      if (done) {
        EmptyLine();
        m_state = kIdle;
        CompleteMessage();
      }
      return used;
    case kFailed: return size;
  }
  return size;
}

int THttpReceiver::ConsumeIdle(const uint8_t* data, int size) {
  int skipped = 0;
  while (skipped < size && (data[skipped] == '\r' || data[skipped] == '\n')) ++skipped;
  if (skipped == size) return size;
  m_line.Release();
  if (FAILED(CreateBuffer(&m_line)) || !m_line) {
    // Without a line buffer no message can be read from this stream.
    m_line.Release();
    Fail();
    return size;
  }
  m_lineCounter = 0;
  m_state = kHead;
  return skipped;
}

int THttpReceiver::ConsumeBody(const uint8_t* data, int size) {
  int n = size;
  if (m_chunked) {
    if (n > m_chunkRemaining) n = m_chunkRemaining;
  } else if (m_contentLength >= 0) {
    // Takes no more than the message still owes: with 10 bytes left and 25 at hand, n is 10 and
    // the other 15 go back to Consume as the next message.
    if (n > m_contentLength) n = m_contentLength;
  } else if (BeyondLimit(n)) {  // a close-delimited body is counted as it arrives
    return size;
  }
  if (m_body) {
    int32_t written = 0;
    m_body->Write(n, data, &written);
  }
  if (m_chunked) {
    m_chunkRemaining -= n;
  } else if (m_contentLength >= 0) {
    m_contentLength -= n;
    if (m_contentLength == 0) {
      // Set before the owner is told, so that a state the owner sets through Init is not
      // overwritten afterwards.
      m_state = kIdle;
      CompleteMessage();
    }
  }
  return n;
}

int THttpReceiver::CollectLine(const uint8_t* data, int size, bool* done) {
  *done = false;
  const int32_t before = LineBytes();
  int used = 0;
  while (used < size && !*done) {
    uint8_t byte = data[used++];
    // An even count awaits CR, an odd one LF, so CR LF CR LF counts to 4 and an unexpected byte
    // starts over at 0. The count is a member because a terminator may be split between two reads.
    uint8_t expected = (m_lineCounter % 2 == 0) ? '\r' : '\n';
    m_lineCounter = byte == expected ? m_lineCounter + 1 : 0;
    switch (m_state) {
      case kHead: *done = m_lineCounter == 4; break;
      // A trailer ends at an empty line: at once when it has no fields.
      case kTrailer:
        *done = m_lineCounter == 4 || (m_lineCounter == 2 && before + used == 2);
        break;
      default: *done = m_lineCounter == 2; break;
    }
  }
  // Checked before the append, so m_line never grows past the limit.
  if (before + used > kHttpMaxLineBytes) {
    Fail();
    return size;
  }
  // The run is appended at once; a run that cannot be appended is lost.
  m_line->PutBlock(used, data);
  if (*done) {
    m_lineCounter = 0;
    m_line->SetPosition(0);
  }
  return used;
}

int32_t THttpReceiver::LineBytes() {
  int32_t total = 0;
  if (m_line) m_line->GetTotalBytes(&total);
  return total;
}

void THttpReceiver::EmptyLine() {
  m_line->SetTotalBytes(0, 0);
  m_line->SetPosition(0);
}

void THttpReceiver::OnHeadCollected() {
  KVET::CComPtr<IHttpHeader> header;
  if (FAILED(KemoMakeObject(CLSID_HttpHeader, m_line, HttpHeaderKind_Auto, IID_IHttpHeader,
                            reinterpret_cast<void**>(&header))) ||
      !header) {
    // An unreadable head is kept: what follows is appended to it.
    int32_t total = LineBytes();
    m_line->SetPosition(total);
    return;
  }
  // Emptied before the status is judged: after a 100 the state stays kHead and the next head
  // gathers in the same buffer.
  EmptyLine();
  int32_t status = 0;
  if (FAILED(header->GetStatusCode(&status))) status = 0;
  if (status == 100) return;  // the final response follows
  StartBody(header, status);
}

void THttpReceiver::StartBody(IHttpHeader* header, int32_t status) {
  int32_t length = 0;
  if (header->ContainsField(u"Content-Length", nullptr) == S_OK) {
    header->GetContentLength(&length);
    if (length < 0) length = -1;
  } else {
    length = status != 0 ? -1 : 0;
  }
  m_contentLength = length;
  m_bodyBytes = 0;
  DropBodyOutput();
  // An announced length is charged before OnHeaderReceived, so for a body that is too large the
  // owner gets OnError and no header.
  if (m_contentLength > 0 && BeyondLimit(m_contentLength)) return;
  IOutputStream* body = nullptr;
  if (m_owner) m_owner->OnHeaderReceived(this, header, &body);
  m_body.Attach(body);
  if (m_body) m_body->SetOwner(static_cast<IOutputStreamOwner*>(this), nullptr);
  if (m_contentLength == 0) {
    m_state = kIdle;
    CompleteMessage();
    return;
  }
  QUIB::TBstr coding;
  m_chunked = SUCCEEDED(header->GetField(u"Transfer-Encoding", coding.GetBstrPtr(), 0)) &&
              coding.CompareNoCase(u"chunked") == 0;
  m_chunkRemaining = 0;
  m_state = m_chunked ? kChunkSize : kBody;
}

void THttpReceiver::OnChunkSizeCollected() {
  uint8_t* line = nullptr;
  int32_t n = LineBytes();
  m_line->SetPosition(0);
  int32_t size = 0;
  if (FAILED(m_line->GetPointer(n, &line)) || !ParseChunkSize(line, n, &size)) {
    Fail();
    return;
  }
  EmptyLine();
  // Chunk sizes add up: with a limit of 100, a chunk of 60 passes and a following one of 50 is
  // refused at its size line.
  if (BeyondLimit(size)) return;
  m_chunkRemaining = size;
  m_state = size == 0 ? kTrailer : kBody;
}

void THttpReceiver::CompleteMessage() {
  DropBodyOutput();
  if (m_owner) m_owner->OnPayloadReceived(this);
}

bool THttpReceiver::BeyondLimit(int64_t n) {
  // The sum is formed in 64 bits, so a size near 2^31 cannot wrap; once within m_maxBody it fits
  // the cast.
  if (m_bodyBytes + n <= m_maxBody) {
    m_bodyBytes += static_cast<int32_t>(n);
    return false;
  }
  Fail(HttpError_TooLarge);
  return true;
}

void THttpReceiver::Fail(HttpError error) {
  m_state = kFailed;
  if (m_line) EmptyLine();
  DropBodyOutput();
  if (m_owner) m_owner->OnError(this, error);
}

void THttpReceiver::DropBodyOutput() {
  if (!m_body) return;
  // Detached first, so later events of an output that the owner keeps no longer reach this
  // receiver.
  m_body->SetOwner(static_cast<IOutputStreamOwner*>(nullptr), nullptr);
  m_body.Release();
}

}  // namespace ZOLT
