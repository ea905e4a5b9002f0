/*
 * Moves the bytes of one file or listing at a time for a session, which owns the state machine and
 * calls in here as headers and data arrive. A sender first fills in size and time from disk, then,
 * once the peer agrees, reads chunks into the session's spool until the announced size is reached.
 * A receiver takes the peer's header, opens the local file, answers that data may come and writes
 * until the size or an agreed stop offset. Both sides share m_current, the position in the current
 * file. Progress calls reach listeners that may end the session, so m_session is tested again
 * before it is used after them.
 */
#include "core/peer/filexfer/file_xfer_session_impl.h"

#include <string.h>

#include "core/component/com_ptr.h"
#include "core/net/kemo.h"
#include "core/peer/filexfer/file_xfer_session.h"
#include "core/peer/filexfer/partial_files.h"
#include "runtime/file_info.h"
#include "runtime/time_value.h"

namespace ZOLT {

TFileXferSessionImpl::TFileXferSessionImpl(TFileXferSession* session) : m_session(session) {}

TFileXferSessionImpl::~TFileXferSessionImpl() = default;

uint32_t TFileXferSessionImpl::Release() {
  const uint32_t left = --m_refs;
  if (left == 0) delete this;
  return left;
}

void TFileXferSessionImpl::FillHeader(SFileXferHeader& h, uint64_t bytesReceived) const {
  h.parts = static_cast<uint16_t>(m_parts);
  h.partsLeft = static_cast<uint16_t>(m_parts);
  h.fileSize = m_fileSize;
  h.modTime = m_modTime;
  h.resourceSize = m_resourceSize;
  h.createTime = m_createTime;
  h.bytesReceived = bytesReceived;
  memcpy(h.fileInfo, m_fileInfo, sizeof m_fileInfo);
  h.name = m_logicalName;
}

void TFileXferSessionImpl::ClearCurr() {
  m_file.Close();
  m_logicalName.Empty();
  m_localPath.Empty();
  m_parts = m_partsLeft = 0;
  m_current = m_fileSize = m_resourceSize = m_stopOffset = m_resumeAsked = 0;
}

// Resource bytes count only from two parts up. Both start paths here set one part and a zero
// resource size, so the result is then the plain file size.
uint64_t TFileXferSessionImpl::GetCurrWantedSize() const {
  return m_parts >= 2 ? m_fileSize + m_resourceSize : m_fileSize;
}

// Compares the local file with the announced size. With 1000 bytes announced, a local 400 is
// shorter, 1000 is the same, and 1200 sets neither flag.
TFileXferSessionImpl::SSimilarity TFileXferSessionImpl::CheckForSimilarities(
    uint64_t localSize) const {
  SSimilarity s;
  s.readable = QUIB::TFile::TestAccess(m_localPath.GetString(), QUIB::TFile::kAccessRead);
  s.writable = QUIB::TFile::TestAccess(
      m_localPath.GetString(), QUIB::TFile::kAccessWrite | QUIB::TFile::kAccessNoFollow);
  s.shorter = localSize < m_fileSize;
  s.same = localSize == m_fileSize;
  return s;
}

HRESULT TFileXferSessionImpl::Send(uint16_t type, uint8_t flags, uint64_t bytesReceived) {
  if (!m_session) return E_UNEXPECTED;
  return m_session->SendHeader(type, flags, bytesReceived);
}

bool TFileXferSessionImpl::OpenForReading(QUIB::TBufferedFile& file, const QUIB::TBstr& path,
                                          uint64_t offset) {
  file.Close();
  return file.Open(path.GetString(), QUIB::TFile::kAccessRead, false) &&
         file.SetPosition(static_cast<long long>(offset), QUIB::TStream::kSeekBegin);
}

// Sender.

HRESULT TFileXferSessionImpl::StartCurrSend() {
  if (!m_session) return E_UNEXPECTED;
  // A local path that is already set is kept; only an empty one is derived from the logical name.
  if (m_localPath.IsEmpty() && FAILED(m_session->MapLogicalSpec(m_logicalName, &m_localPath)))
    return E_FAIL;
  QUIB::TFileInfo info;
  if (!QUIB::TFile::GetInfo(m_localPath.GetString(), info)) return E_ACCESSDENIED;
  m_fileSize = static_cast<uint64_t>(info.size);
  m_resourceSize = 0;
  m_parts = 1;
  m_partsLeft = 1;
  m_modTime = static_cast<uint32_t>(info.modified.GetTime64());
  m_createTime = 0;
  m_current = 0;
  return S_OK;
}

HRESULT TFileXferSessionImpl::StartCurrSend2() {
  QUIB::TFileInfo info;
  // Looked up again before opening so that a source that has vanished gets a different error from
  // one that exists but can't be opened. The announced size is not refreshed.
  if (!QUIB::TFile::GetInfo(m_localPath.GetString(), info)) return ZOLT_E_XFER_SOURCE_NOT_FOUND;
  if (!OpenForReading(m_file, m_localPath, m_current)) return ZOLT_E_XFER_SOURCE_UNREADABLE;
  if (m_session) m_session->FireProgress();
  return S_OK;
}

// Returns S_FALSE when the spool stops the loop before the end; a later call carries on from
// m_current. With nothing left to send, as for an empty file, the loop is skipped and the file
// finishes at once.
HRESULT TFileXferSessionImpl::SendData() {
  if (!m_session) return E_UNEXPECTED;
  const uint64_t target = GetCurrWantedSize();
  bool whole = true;
  while (m_current < target && whole) {
    const uint64_t left = target - m_current;
    const int32_t chunk = left < kSendChunk ? static_cast<int32_t>(left) : kSendChunk;
    KVET::CComPtr<IBuffer> buffer;
    uint8_t* block = nullptr;
    if (FAILED(CreateBuffer(&buffer)) || FAILED(buffer->SetTotalBytes(chunk, 0)) ||
        FAILED(buffer->GetPointer(chunk, &block)) || !block)
      return E_FAIL;
    // The target is the announced size, so a file that has shrunk since then fails here on a short
    // read, and bytes added to it are not sent.
    if (m_file.Read(block, chunk) != chunk) return E_FAIL;
    IBufferSpool* spool = m_session->Spool();
    if (!spool) return E_UNEXPECTED;
    const HRESULT sent = spool->Send(buffer);
    if (FAILED(sent)) return E_FAIL;
    // Any success code other than S_OK means pause, not refusal: the chunk is still counted below,
    // and only then does the loop end.
    whole = sent == S_OK;
    m_current += static_cast<uint64_t>(chunk);
    m_session->AddTransferred(static_cast<uint64_t>(chunk));
    m_session->FireProgress();
    if (!m_session) return E_UNEXPECTED;
  }
  if (m_current >= target) return m_session->FinishCurrSend2();
  return S_FALSE;
}

HRESULT TFileXferSessionImpl::HandleFileOkToSend(const SFileXferHeader& header) {
  // The receiver can lower the number of parts but not raise it.
  if (header.parts < m_parts) m_parts = header.parts;
  m_current = 0;
  const HRESULT hr = StartCurrSend2();
  return FAILED(hr) ? hr : SendData();
}

HRESULT TFileXferSessionImpl::HandleFileOkToResume(const SFileXferHeader&) {
  // Unlike a fresh start, m_current is left alone, so reading begins at the offset it already
  // holds.
  const HRESULT hr = StartCurrSend2();
  return FAILED(hr) ? hr : SendData();
}

void TFileXferSessionImpl::FinishCurrSend2() { m_file.Close(); }

// Receiver.

void TFileXferSessionImpl::SetCurrRecv(const SFileXferHeader& h) {
  m_logicalName = h.name;
  m_parts = 1;  // resource parts are never produced: any count means the data alone
  m_partsLeft = m_parts;
  m_fileSize = h.fileSize;
  m_resourceSize = 0;
  m_modTime = h.modTime;
  m_createTime = h.createTime;
  memcpy(m_fileInfo, h.fileInfo, sizeof m_fileInfo);
  m_current = 0;
  m_stopOffset = 0;
}

HRESULT TFileXferSessionImpl::StartCurrRecv2File(bool resume) {
  if (!m_session) return E_UNEXPECTED;
  QUIB::TBstr folder;
  if (FAILED(QUIB::TFile::DirSpecFromFullSpec(m_localPath.GetString(), folder)))
    return E_OUTOFMEMORY;
  if (!folder.IsEmpty() && !QUIB::TFile::CreatePath(folder.GetString()))
    return ZOLT_E_XFER_TARGET_UNWRITABLE;
  m_file.Close();
  const unsigned int flags = QUIB::TFile::kAccessWrite | QUIB::TFile::kAccessNoFollow;
  // A zero position starts the file afresh; any other opens the existing file and seeks, keeping
  // the bytes before it.
  const bool fresh = m_current == 0;
  if (!m_file.Open(m_localPath.GetString(), flags, fresh) ||
      (!fresh && !m_file.SetPosition(static_cast<long long>(m_current), QUIB::TStream::kSeekBegin)))
    return ZOLT_E_XFER_TARGET_UNWRITABLE;
  TPartialFiles::Record(m_localPath);
  m_session->FireProgress();
  if (!m_session) return E_UNEXPECTED;  // a listener ended the session
  // An empty file has no data to wait for, so it completes here and no go-ahead header is sent.
  if (m_fileSize == 0) {
    FinishCurrRecv2();
    return m_session->FinishCurrRecv(FileXferResult_Done, 0);
  }
  HRESULT hr = Send(resume ? XferHeader_FileOkToResume : XferHeader_FileOkToSend, 0, m_current);
  // A stop asked for earlier is held until the go-ahead is out, then sent once.
  if (SUCCEEDED(hr) && m_stopPending) {
    m_stopPending = false;
    hr = Send(XferHeader_StopGet, 0, m_current);
  }
  return FAILED(hr) ? hr : S_OK;
}

// A listing has no resume: it is written from the start, and its folder is neither created nor its
// path recorded as partial.
HRESULT TFileXferSessionImpl::StartCurrRecv2List() {
  if (!m_session) return E_UNEXPECTED;
  m_file.Close();
  if (!m_file.Open(m_localPath.GetString(),
                   QUIB::TFile::kAccessWrite | QUIB::TFile::kAccessNoFollow, true))
    return E_ACCESSDENIED;
  m_session->FireProgress();
  if (!m_session) return E_UNEXPECTED;  // a listener ended the session
  if (m_fileSize == 0) {
    FinishCurrRecv2();
    return m_session->FinishCurrRecv(FileXferResult_Done, 0);
  }
  return Send(XferHeader_ListOkToSend, 0, 0);
}

HRESULT TFileXferSessionImpl::WriteData(const uint8_t* data, int32_t n) {
  if (m_file.Write(data, n) != n) return E_ACCESSDENIED;
  // The position moves before progress is fired, so listeners see the new count.
  m_current += static_cast<uint64_t>(n);
  m_session->AddTransferred(static_cast<uint64_t>(n));
  UpdateChecker(data, n);
  m_session->FireProgress();
  return S_OK;
}

HRESULT TFileXferSessionImpl::HandleData(const uint8_t* data, int32_t n, int32_t* consumed) {
  *consumed = 0;
  if (!m_session || !m_file.IsOpen()) return E_FAIL;
  // With 1000 bytes expected, 900 written and 150 arriving, 100 are taken and the surplus 50 fail
  // the transfer below. A stop offset of 950 would leave room for only 50.
  const uint64_t end = m_stopOffset != 0 ? m_stopOffset : GetCurrWantedSize();
  const uint64_t left = end > m_current ? end - m_current : 0;
  const int32_t take = static_cast<uint64_t>(n) < left ? n : static_cast<int32_t>(left);
  if (take > 0) {
    HRESULT hr = WriteData(data, take);
    if (FAILED(hr)) return hr;
    *consumed = take;
    if (!m_session) return E_UNEXPECTED;  // a listener ended the session
  }
  if (m_current < end) return S_OK;
  FinishCurrRecv2();
  // A peer sends nothing after a file's data until it has the footer.
  if (take < n) return E_FAIL;
  if (m_stopOffset != 0) return m_session->FinishCurrRecv(FileXferResult_Stopped, m_current);
  return HandleData3();
}

HRESULT TFileXferSessionImpl::HandleStopOffset(uint64_t offset) {
  if (offset > GetCurrWantedSize()) return S_FALSE;  // never reached: ignored
  // Only offsets beyond the current position are stored, so zero in m_stopOffset can mean that no
  // stop is set. One already reached or passed ends the file at once, reporting the bytes really
  // written.
  if (offset > m_current) {
    m_stopOffset = offset;
    return S_OK;
  }
  FinishCurrRecv2();
  return m_session->FinishCurrRecv(FileXferResult_Stopped, m_current);
}

void TFileXferSessionImpl::FinishCurrRecv2() {
  // Makes a second call harmless.
  if (!m_file.IsOpen()) return;
  const QUIB::TBstr path = m_file.GetFileSpec();
  // Closed before the time is set, so that no later write to the file can replace the sender's
  // modification time. The path is fetched while the file is still open.
  m_file.Close();
  if (m_modTime != 0) {
    QUIB::TTime time;
    time.SetTime64(m_modTime);
    QUIB::TFile::SetLastWriteTime(path.GetString(), time);
  }
}

}  // namespace ZOLT
