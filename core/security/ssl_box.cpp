/*
 * Runs the client side of an SSL 3.0 session as a pair of streams over a lower input and output
 * stream. AttachStreams must come before StartHandshake; after that, OnDataAvailable drives
 * ReceiveRecords, which cuts the bytes into records for HandleRecord to check and dispatch.
 * Application data waits in m_pending for InternalRead, while InternalWrite cuts user data into
 * records that SendRecord protects and gives to the spool. New MACs and ciphers wait in pending
 * members until a ChangeCipherSpec record switches that direction. Reset clears a session and
 * bumps m_generation, which tells a running receive loop to stop.
 */
#include "core/security/ssl_box.h"

#include <string.h>

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/security/ssl_session_cache.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TSslBox)

namespace {

constexpr uint8_t kWarning = 1;
constexpr uint8_t kFatal = 2;
constexpr uint8_t kCloseNotify = 0;
constexpr int kHeaderSize = 5;

template <class T>
void DeleteAndClear(T*& object) {
  delete object;
  object = nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Byte arrays

bool TSslBox::TBytes::Reserve(int32_t n) {
  if (n <= capacity) return true;
  // Capacity starts at 1024 and doubles: a first request for 3000 bytes gives 4096.
  int32_t grown = capacity ? capacity : 1024;
  while (grown < n) grown *= 2;
  auto* bigger = static_cast<uint8_t*>(QuibMemAlloc(static_cast<size_t>(grown)));
  if (!bigger) return false;
  if (size) memcpy(bigger, data, static_cast<size_t>(size));
  if (data) {
    explicit_bzero(data, static_cast<size_t>(capacity));
    QuibMemFree(data);
  }
  data = bigger;
  capacity = grown;
  return true;
}

bool TSslBox::TBytes::Append(const uint8_t* bytes, int32_t n) {
  if (n <= 0) return true;
  if (!Reserve(size + n)) return false;
  memcpy(data + size, bytes, static_cast<size_t>(n));
  size += n;
  return true;
}

// Drops the first n bytes and moves the rest to the front; the cursor returns to 0 because it
// counted from the old front.
void TSslBox::TBytes::Consume(int32_t n) {
  if (n >= size) {
    size = 0;
  } else {
    memmove(data, data + n, static_cast<size_t>(size - n));
    size -= n;
  }
  cursor = 0;
}

void TSslBox::TBytes::Free() {
  if (data) {
    explicit_bzero(data, static_cast<size_t>(capacity));
    QuibMemFree(data);
  }
  data = nullptr;
  size = capacity = cursor = 0;
}

// ---------------------------------------------------------------------------------------
// Lifecycle

TSslBox::~TSslBox() { Reset(); }

void TSslBox::FinalRelease() {
  // Both callbacks are cut off first, so that neither the stream nor the queue calls into a box
  // that is going away.
  if (m_input) m_input->SetOwner(static_cast<IInputStreamOwner*>(nullptr), nullptr);
  if (m_queue) m_queue->SetOwner(nullptr);
  if (m_state != kIdle) Close();
  Reset();
  m_input.Release();
  m_spool.Release();
  m_queue.Release();
}

void TSslBox::ObjectMain(bool starting) {
  if (!starting) TSslSessionCache::Clear();
}

// With the MACs and ciphers null, SendRecord and HandleRecord treat records as plain, which is the
// state a new handshake starts in.
void TSslBox::DropKeys() {
  DeleteAndClear(m_serverKey);
  DeleteAndClear(m_pendingWriteMac);
  DeleteAndClear(m_pendingReadMac);
  DeleteAndClear(m_pendingWriteCipher);
  DeleteAndClear(m_pendingReadCipher);
  DeleteAndClear(m_writeMac);
  DeleteAndClear(m_readMac);
  DeleteAndClear(m_writeCipher);
  DeleteAndClear(m_readCipher);
}

void TSslBox::Reset() {
  // ReceiveRecords compares this count to notice that a handler has ended the session and freed
  // m_received.
  ++m_generation;
  IInputStreamImpl::MarkReady(false);
  IOutputStreamImpl::MarkReady(false);
  m_received.Free();
  m_pending.Free();
  m_scratch.Free();
  m_handshakeMd5.Reset();
  m_handshakeSha.Reset();
  m_closeNotifyReceived = false;
  m_writeSequence = m_readSequence = 0;
  DropKeys();
  m_suite = nullptr;
  m_sessionIdLength = 0;
  explicit_bzero(m_sessionId, sizeof(m_sessionId));
  explicit_bzero(m_clientRandom, sizeof(m_clientRandom));
  explicit_bzero(m_serverRandom, sizeof(m_serverRandom));
  explicit_bzero(m_masterSecret, sizeof(m_masterSecret));
  m_resumed = false;
  m_state = kIdle;
  m_peerName.Empty();
  m_sessionKey.Empty();
  m_closePending = false;
}

void TSslBox::ResetAndNotify(SessionCloseReason reason) {
  // The callbacks below may drop the last outside reference, so the box holds itself until they
  // return. Reset comes before them, so that they find the box idle.
  KVET::CComPtr<ISslBox> keep(this);
  Reset();
  IInputStreamImpl::HandleMessage(IInputStreamImpl::kInputClosed);
  IOutputStreamImpl::HandleMessage(IOutputStreamImpl::kOutputClosed);
  if (m_owner) m_owner->OnSessionClosed(this, reason);
}

// ---------------------------------------------------------------------------------------
// ISslBox

HRESULT TSslBox::Init(SslBoxMode mode, IX509Certificate* /*certificate*/, uint32_t /*options*/,
                      ISslControl* control) {
  if (mode != SslBoxMode_Client) return E_NOTIMPL;
  m_control = control;
  return S_OK;
}

HRESULT TSslBox::SetOwner(ISslBoxOwner* owner) {
  m_owner = owner;
  return S_OK;
}

HRESULT TSslBox::GetMode(SslBoxMode* mode) {
  if (!mode) return E_POINTER;
  *mode = SslBoxMode_Client;
  return S_OK;
}

HRESULT TSslBox::AttachStreams(IInputStream* input, IOutputStream* output) {
  if (m_state != kIdle) return E_UNEXPECTED;
  if (!input || !output) return E_POINTER;
  // The spool is made once and kept from session to session; Init below ties it to the new output.
  if (!m_spool && (FAILED(DwemCreateSimpleInstance(CLSID_BufferSpool, IID_IBufferSpool,
                                                   reinterpret_cast<void**>(&m_spool))) ||
                   !m_spool))
    return E_FAIL;
  if (m_input && m_input != input) m_input->SetOwner(static_cast<IInputStreamOwner*>(nullptr), nullptr);
  m_input = input;
  input->SetOwner(static_cast<IInputStreamOwner*>(this), nullptr);
  return m_spool->Init(output);
}

HRESULT TSslBox::StartHandshake(const char16_t* peerName, const char16_t* sessionKey,
                                const char16_t* /*alternativeName*/) {
  if (m_state != kIdle) return E_UNEXPECTED;
  if (!m_spool) return E_UNEXPECTED;
  m_peerName = peerName ? peerName : u"";
  // Without a session key the peer name serves as the cache key; if both are empty, the cache is
  // not searched.
  m_sessionKey = sessionKey && *sessionKey ? sessionKey : m_peerName.GetString();
  SSslSessionInfo cached;
  if (!m_sessionKey.IsEmpty() && TSslSessionCache::Lookup(m_sessionKey.GetString(), &cached)) {
    m_sessionIdLength = cached.idLength;
    memcpy(m_sessionId, cached.id, sizeof(m_sessionId));
    memcpy(m_masterSecret, cached.masterSecret, sizeof(m_masterSecret));
    // The local copy holds a master secret, so it is wiped as soon as the members have it.
    explicit_bzero(&cached, sizeof(cached));
  }
  const HRESULT hr = SendClientHello();
  if (FAILED(hr)) {
    Reset();
    return hr;
  }
  m_state = kHelloSent;
  return hr;
}

HRESULT TSslBox::Close() {
  // The alert has to go out before Reset, which deletes the write keys. Its result is ignored, as
  // the session ends either way. The owner hears nothing, since OnSessionClosed comes only from
  // ResetAndNotify.
  if (m_state == kEstablished) SendAlert(kWarning, kCloseNotify);
  Reset();
  return S_OK;
}

// ---------------------------------------------------------------------------------------
// The user side

HRESULT TSslBox::InternalRead(int32_t size, uint8_t* data, int32_t* read) {
  if (!data || !read) return E_POINTER;
  *read = 0;
  const int32_t left = m_pending.size - m_pending.cursor;
  if (left <= 0 || size <= 0) return S_OK;
  const int32_t n = size < left ? size : left;
  memcpy(data, m_pending.data + m_pending.cursor, static_cast<size_t>(n));
  m_pending.cursor += n;
  *read = n;
  if (m_pending.cursor == m_pending.size) {
    m_pending.Free();
    // OnClosed left the close waiting until the last byte was read. It is posted with the box
    // itself as the item, so that it runs from the queue and not inside this call.
    if (m_closePending) {
      m_closePending = false;
      PostMessage(static_cast<ISslBox*>(this));
    }
  } else if (!m_dataPosted) {
    // Bytes remain, so a null message will announce them again. The flag keeps short reads from
    // piling up messages: with 1000 bytes waiting, two reads of 300 before the queue runs post
    // only one.
    m_dataPosted = true;
    PostMessage(nullptr);
  }
  return S_OK;
}

HRESULT TSslBox::InternalWrite(int32_t size, const uint8_t* data, int32_t* written) {
  if (!data || !written) return E_POINTER;
  *written = 0;
  // Outside an established session the caller gets success with 0 bytes written, not an error.
  if (m_state != kEstablished) return S_OK;
  const HRESULT hr = SendApplicationData(data, size);
  if (SUCCEEDED(hr)) *written = size;
  return hr;
}

void TSslBox::PostMessage(IUnknown* item) {
  if (!m_queue) {
    if (FAILED(DwemCreateSimpleInstance(CLSID_MessageQueue, IID_IMessageQueue,
                                        reinterpret_cast<void**>(&m_queue))) ||
        !m_queue)
      return;
    m_queue->SetOwner(this);
  }
  m_queue->Post(item);
}

HRESULT TSslBox::OnMessage(IMessageQueue* /*queue*/, IUnknown* item) {
  if (item) {
    // A close the user has not ended by Close meanwhile.
    if (m_state != kIdle) ResetAndNotify(SessionCloseReason_OK);
  } else {
    // Cleared before the callback, so that a partial read inside it can post the next message.
    m_dataPosted = false;
    if (m_pending.size > m_pending.cursor) FireDataAvailable();
  }
  return S_OK;
}

void TSslBox::FireDataAvailable() { IInputStreamImpl::HandleMessage(IInputStreamImpl::kDataAvailable); }

// ---------------------------------------------------------------------------------------
// Sending

HRESULT TSslBox::SendRecord(EContent type, const uint8_t* fragment, int32_t size) {
  if (!m_spool) return E_UNEXPECTED;
  const int blockSize = m_writeCipher && m_writeCipher->GetType() == 1
                            ? static_cast<QUIB::TBlockCipher*>(m_writeCipher)->GetBlockSize()
                            : 0;
  if (!m_scratch.Reserve(kHeaderSize + size + TSslMac::kMaxSize + blockSize)) return E_FAIL;
  uint8_t* record = m_scratch.data;
  uint8_t* body = record + kHeaderSize;
  if (size) memcpy(body, fragment, static_cast<size_t>(size));
  int32_t length = size;
  if (m_writeMac) {
    length += m_writeMac->Compute(m_writeSequence, type, body, size, body + length);
    if (blockSize) {
      // Padding plus its length byte fill up the last block. A 2-byte alert with a 20-byte MAC has
      // length 22; with 8-byte blocks padding is 1, and the length byte brings the total to 24.
      const int padding = blockSize - ((length + 1) % blockSize);
      memset(body + length, 0, static_cast<size_t>(padding));
      length += padding;
      body[length++] = static_cast<uint8_t>(padding);
    }
  }
  // The final flag stays false, so the cipher's state runs on from one record to the next, as it
  // does at the peer.
  if (m_writeCipher && m_writeCipher->ProcessData(body, length, false) != length) return E_FAIL;
  record[0] = type;
  record[1] = 3;
  record[2] = 0;
  record[3] = static_cast<uint8_t>(length >> 8);
  record[4] = static_cast<uint8_t>(length);
  const HRESULT hr = m_spool->SendBlock(kHeaderSize + length, record);
  explicit_bzero(record, static_cast<size_t>(kHeaderSize + length));
  // The number goes into the MAC, so it has to match the peer's count of records and moves on only
  // after one was sent.
  if (SUCCEEDED(hr)) ++m_writeSequence;
  return hr;
}

HRESULT TSslBox::SendAlert(uint8_t level, uint8_t description) {
  const uint8_t alert[2] = {level, description};
  return SendRecord(kAlert, alert, 2);
}

HRESULT TSslBox::SendApplicationData(const uint8_t* data, int32_t size) {
  for (int32_t done = 0; done < size;) {
    const int32_t n = size - done < kMaxPlainRecord ? size - done : kMaxPlainRecord;
    const HRESULT hr = SendRecord(kApplicationData, data + done, n);
    if (FAILED(hr)) return hr;
    done += n;
  }
  return S_OK;
}

HRESULT TSslBox::SendChangeCipherSpec() {
  static const uint8_t kOne = 1;
  const HRESULT hr = SendRecord(kChangeCipherSpec, &kOne, 1);
  if (FAILED(hr)) return hr;
  // The record above still went out under the old keys; the new ones apply from the next record
  // on. Clearing the pending pointers leaves one owner for each object, so DropKeys deletes it
  // once.
  delete m_writeMac;
  delete m_writeCipher;
  m_writeMac = m_pendingWriteMac;
  m_writeCipher = m_pendingWriteCipher;
  m_pendingWriteMac = nullptr;
  m_pendingWriteCipher = nullptr;
  m_writeSequence = 0;
  return hr;
}

// ---------------------------------------------------------------------------------------
// Receiving

HRESULT TSslBox::OnDataAvailable(IInputStream* /*stream*/, IUnknown* /*cookie*/) {
  KVET::CComPtr<ISslBox> keep(this);
  if (m_state == kIdle) {
    DropIdleInput();
  } else if (!ReceiveRecords()) {
    ResetAndNotify(SessionCloseReason_Error);
  }
  return S_OK;
}

// Without a session (never started, or ended) bytes from the peer belong to nothing.
void TSslBox::DropIdleInput() {
  uint8_t piece[kReadPiece];
  int32_t got = 0;
  while (m_input && SUCCEEDED(m_input->Read(kReadPiece, piece, &got)) && got > 0) {
  }
}

// Reads the lower stream in pieces and handles every complete record; false when a
// record fails (the caller ends the session). Stops when a handler reset the box.
bool TSslBox::ReceiveRecords() {
  const uint32_t generation = m_generation;
  uint8_t piece[kReadPiece];
  for (;;) {
    while (m_received.size - m_received.cursor >= kHeaderSize) {
      const uint8_t* head = m_received.data + m_received.cursor;
      // The length is big-endian: bytes 01 20 mean 288, so 293 bytes with the header must have
      // arrived before the record is handled.
      const int32_t length = (head[3] << 8) | head[4];
      if (length > kMaxFragment) return false;
      if (m_received.size - m_received.cursor < kHeaderSize + length) break;
      const HRESULT hr = HandleRecord(head[0], m_received.data + m_received.cursor + kHeaderSize, length);
      // After a reset, head and the cursor belong to a buffer that has been freed, so the loop
      // must leave without touching them, whatever hr says.
      if (generation != m_generation) return true;
      if (FAILED(hr)) return false;
      m_received.cursor += kHeaderSize + length;
    }
    // Moves an incomplete last record to the front, once for the whole batch of handled records.
    if (m_received.cursor) m_received.Consume(m_received.cursor);
    if (!m_input) return true;
    int32_t got = 0;
    if (FAILED(m_input->Read(kReadPiece, piece, &got)) || got <= 0) return true;
    if (!m_received.Append(piece, got)) return false;
  }
}

// Decrypts in place, then takes off padding and MAC; *size changes only on success. It needs
// m_readMac, which HandleRecord checks before the call.
HRESULT TSslBox::Unprotect(uint8_t type, uint8_t* fragment, int32_t* size) {
  int32_t length = *size;
  const int macSize = m_readMac->GetSize();
  if (m_readCipher) {
    if (m_readCipher->ProcessData(fragment, length, false) != length) return E_FAIL;
    if (m_readCipher->GetType() == 1) {
      if (length < 1) return E_FAIL;
      const int padding = fragment[length - 1] + 1;
      length -= padding < length ? padding : length;
    }
  }
  // Too short for the MAC (a padding length beyond the fragment included): no match.
  if (length < macSize) return E_FAIL;
  length -= macSize;
  uint8_t expected[TSslMac::kMaxSize];
  m_readMac->Compute(m_readSequence, type, fragment, length, expected);
  if (memcmp(expected, fragment + length, static_cast<size_t>(macSize)) != 0) return E_FAIL;
  *size = length;
  return S_OK;
}

HRESULT TSslBox::HandleRecord(uint8_t type, uint8_t* fragment, int32_t size) {
  if (m_readMac) {
    const HRESULT hr = Unprotect(type, fragment, &size);
    if (FAILED(hr)) return hr;
  }
  // Counted before the dispatch, because the ChangeCipherSpec handler sets the number to 0: a
  // later increment would check the first record under the new keys as number 1.
  ++m_readSequence;
  switch (type) {
    case kChangeCipherSpec: return HandleChangeCipherSpecRecord(fragment, size);
    case kAlert: return HandleAlertRecord(fragment, size);
    case kHandshake: return HandleHandshakeRecord(fragment, size);
    case kApplicationData: return HandleApplicationDataRecord(fragment, size);
    default: return E_FAIL;
  }
}

HRESULT TSslBox::HandleChangeCipherSpecRecord(const uint8_t* /*fragment*/, int32_t size) {
  // Keys exist only once the handshake has derived them.
  if (size < 1 || !m_pendingReadMac) return E_FAIL;
  delete m_readMac;
  delete m_readCipher;
  m_readMac = m_pendingReadMac;
  m_readCipher = m_pendingReadCipher;
  // With the pending MAC null, a second ChangeCipherSpec without newly derived keys is refused by
  // the check above.
  m_pendingReadMac = nullptr;
  m_pendingReadCipher = nullptr;
  m_readSequence = 0;
  return S_OK;
}

HRESULT TSslBox::HandleAlertRecord(const uint8_t* fragment, int32_t size) {
  if (size < 2) return E_FAIL;
  if (fragment[0] == kFatal) {
    // The session has ended once this returns. ReceiveRecords sees the new generation and stops,
    // so the owner is not told a second time.
    ResetAndNotify(SessionCloseReason_Error);
  } else if (fragment[0] == kWarning && fragment[1] == kCloseNotify) {
    // Only noted here; the session ends when the lower stream closes and OnClosed reads the flag.
    m_closeNotifyReceived = true;
  }
  return S_OK;
}

HRESULT TSslBox::HandleApplicationDataRecord(const uint8_t* fragment, int32_t size) {
  if (m_state != kEstablished) return E_FAIL;
  const bool wasDrained = m_pending.cursor >= m_pending.size;
  if (wasDrained) m_pending.Free();
  if (!m_pending.Append(fragment, size)) return E_FAIL;
  // Announced only when nothing was waiting before; while unread bytes remain, InternalRead posts
  // the reminder itself.
  if (wasDrained && size > 0) FireDataAvailable();
  return S_OK;
}

HRESULT TSslBox::OnClosed(IInputStream* /*stream*/, IUnknown* /*cookie*/) {
  if (m_state == kIdle) return S_OK;  // the session has already ended
  // Without a close_notify the peer's data may have been cut short, so the owner is told of an
  // unexpected close.
  if (!m_closeNotifyReceived) {
    ResetAndNotify(SessionCloseReason_UnexpectedClose);
  } else if (m_pending.cursor >= m_pending.size) {
    ResetAndNotify(SessionCloseReason_OK);
  } else {
    // The user still has bytes to read, so the session stays up until InternalRead hands out the
    // last one and posts the close.
    m_closePending = true;
  }
  return S_OK;
}

HRESULT TSslBox::OnReadyForData(IOutputStream* /*stream*/, IUnknown* /*cookie*/) {
  if (m_state == kEstablished) IOutputStreamImpl::HandleMessage(IOutputStreamImpl::kReadyForData);
  return S_OK;
}

HRESULT TSslBox::OnClosed(IOutputStream* /*stream*/, IUnknown* /*cookie*/) { return S_OK; }

}  // namespace ZOLT
