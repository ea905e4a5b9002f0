/*
 * Adds the 16-bit checksum rules to the shared transfer session. A sender sums the whole file
 * first, and accepts a resume offset only if its own prefix of that length gives the peer's
 * checksum. A receiver sums its recorded partial file, asks to resume after it, and lets the
 * running checksum continue from that value until the last byte, when it is compared with the
 * announced one.
 */
#include "core/peer/filexfer/pft2_engine.h"

#include "core/peer/filexfer/file_xfer_session.h"
#include "core/peer/filexfer/partial_files.h"
#include "runtime/file_info.h"

namespace ZOLT {

namespace {
constexpr uint16_t kEmptyChecksum = 0xFFFF;
}

bool TPft2Engine::ChecksumOf(const QUIB::TBstr& path, uint64_t n, uint16_t* out) {
  *out = kEmptyChecksum;
  // Zero bytes succeed without opening the file, so an unreadable path is not noticed here.
  if (n == 0) return true;
  QUIB::TInetChecksum sum;
  if (!ReadPrefix(path, n, nullptr, [&sum](const uint8_t* p, int got) { sum.Update(p, got); }))
    return false;
  *out = sum.GetCurrent();
  return true;
}

void TPft2Engine::FillHeader(SFileXferHeader& h, uint64_t bytesReceived) const {
  TFileXferSessionImpl::FillHeader(h, bytesReceived);
  h.fileCrc = m_fileChecksum;
  h.receivedResCrc = m_receivedResChecksum;
  h.resourceCrc = m_resourceChecksum;
  h.receivedCrc = m_receivedChecksum;
}

void TPft2Engine::ClearCurr() {
  TFileXferSessionImpl::ClearCurr();
  m_fileChecksum = m_resourceChecksum = m_receivedChecksum = m_receivedResChecksum = 0;
  m_modTime = m_createTime = 0;
  m_running.Reset();
}

HRESULT TPft2Engine::StartCurrSend() {
  HRESULT hr = TFileXferSessionImpl::StartCurrSend();
  if (FAILED(hr)) return hr;
  // 4294967295 bytes still pass, 4294967296 do not; testing first spares reading a file that
  // cannot be announced.
  if (m_fileSize >= kSizeLimit) return ZOLT_E_TOO_LARGE;
  if (!ChecksumOf(m_localPath, m_fileSize, &m_fileChecksum)) return E_ACCESSDENIED;
  m_resourceChecksum = kEmptyChecksum;
  return S_OK;
}

HRESULT TPft2Engine::HandleFileWantToResume(const SFileXferHeader& h) {
  if (h.parts < m_parts) m_parts = h.parts;
  const uint64_t n = h.bytesReceived;
  uint16_t prefix = 0;
  // The range test comes first, so an offset beyond the wanted size causes no read. If any test
  // fails, m_current stays as it was and the reply below carries that value.
  if (n <= GetCurrWantedSize() && ChecksumOf(m_localPath, n, &prefix) && prefix == h.receivedCrc) {
    m_current = n;
    m_receivedChecksum = prefix;
    // The sum works on byte pairs, so the parity of the offset goes with it: after 1001 bytes the
    // flag is 1, and the next byte completes a pair.
    m_running.SetCurrent(prefix, static_cast<int>(n % 2));
  }
  return Send(XferHeader_FileToResume, 0, m_current);
}

bool TPft2Engine::FileFooterCheck(const SFileXferHeader& footer) const {
  return m_fileSize == 0 || footer.receivedCrc == m_fileChecksum;
}

void TPft2Engine::SetCurrRecv(const SFileXferHeader& h) {
  TFileXferSessionImpl::SetCurrRecv(h);
  // The header field is 32 bits wide because both wire versions share it; this one uses the low
  // 16.
  m_fileChecksum = static_cast<uint16_t>(h.fileCrc);
  m_resourceChecksum = static_cast<uint16_t>(h.resourceCrc);
  m_receivedChecksum = kEmptyChecksum;
  m_running.Reset();
}

HRESULT TPft2Engine::HandleFileToSend() {
  QUIB::TFileInfo info;
  if (!QUIB::TFile::GetInfo(m_localPath.GetString(), info)) return StartCurrRecv2File(false);
  // Only a partial file of this client's own is compared with the peer's: the host
  // answers for any other file before anything of it goes out.
  if (!TPartialFiles::IsRecorded(m_localPath)) return m_session->ReportCollision(false);
  const uint64_t local = static_cast<uint64_t>(info.size);
  const SSimilarity sim = CheckForSimilarities(local);
  uint16_t localChecksum = 0;
  if (!ChecksumOf(m_localPath, local, &localChecksum)) return m_session->ReportCollision(false);
  if (sim.writable && sim.shorter) {
    // Kept for two uses: FillHeader copies it into outgoing headers, and HandleFileToResume seeds
    // the running checksum with it.
    m_receivedChecksum = localChecksum;
    m_resumeAsked = local;
    return Send(XferHeader_FileWantToResume, 0, local);
  }
  if (sim.same && localChecksum == m_fileChecksum) {
    m_current = local;
    return m_session->FinishCurrRecv(FileXferResult_AlreadyPresent, local);
  }
  return m_session->ReportCollision(false);
}

HRESULT TPft2Engine::HandleFileToResume(const SFileXferHeader& h) {
  const uint64_t n = h.bytesReceived;
  // The peer may accept the offset asked for or decline with 0. After asking for 5000, 5000
  // resumes, 0 is reported as a collision and 3000 fails.
  if (n != 0 && n != m_resumeAsked) return E_FAIL;
  if (n == 0) return m_session->ReportCollision(true);
  m_current = n;
  // Seeded before receiving starts, so that the first new byte extends the prefix's sum.
  m_running.SetCurrent(m_receivedChecksum, static_cast<int>(n % 2));
  return StartCurrRecv2File(true);
}

HRESULT TPft2Engine::HandleData3() {
  m_receivedChecksum = m_running.GetCurrent();
  // An empty file is done without a comparison.
  const FileXferResult result = m_fileSize != 0 && m_receivedChecksum != m_fileChecksum
                                    ? FileXferResult_ChecksumMismatch
                                    : FileXferResult_Done;
  return m_session->FinishCurrRecv(result, m_current);
}

}  // namespace ZOLT
