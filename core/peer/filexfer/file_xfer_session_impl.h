// The wire engine of a connected file transfer: it writes the version body of headers,
// reads announcements and resume requests, and moves the data of the current file
// between its file and the session's streams. TFileXferSessionImpl holds what both
// versions share; TPft2Engine (PFT2, 16-bit checksums) and
// TPft3Engine (PFT3, CRC-32 computed on a worker) supply the checks. The
// session (TFileXferSession) decides which header is valid when and drives it.
//
// Engines are reference counted (the session and its read pump hold them); the engine
// keeps its session raw: the session drops its engine before it goes.
//
// Threads: the session's thread only (the PFT3 digest job reads its own copy).
#ifndef CORE_PEER_FILEXFER_FILE_XFER_SESSION_IMPL_H
#define CORE_PEER_FILEXFER_FILE_XFER_SESSION_IMPL_H

#include <stdint.h>

#include <atomic>

#include "core/peer/filexfer/file_xfer_wire.h"
#include "runtime/bstr.h"
#include "runtime/buffered_file.h"
#include "runtime/memory.h"

namespace ZOLT {

class TFileXferSession;

class TFileXferSessionImpl : public QUIB::TQuibAllocated {
 public:
  static constexpr int32_t kSendChunk = 32768;
  static constexpr int32_t kFileBuffer = 32768;
  static constexpr int32_t kDigestPiece = 2048;

  explicit TFileXferSessionImpl(TFileXferSession* session);
  TFileXferSessionImpl(const TFileXferSessionImpl&) = delete;
  TFileXferSessionImpl& operator=(const TFileXferSessionImpl&) = delete;

  uint32_t AddRef() { return ++m_refs; }
  uint32_t Release();

  virtual EXferWire Wire() const = 0;
  // True while a resume check runs: the peer waits for its answer and may say nothing.
  virtual bool Checking() const { return false; }
  // The session goes: nothing more may call it.
  virtual void Detach() { m_session = nullptr; }

  // Fills the version body of an outgoing header from the current file.
  virtual void FillHeader(SFileXferHeader& header, uint64_t bytesReceived) const;
  virtual void ClearCurr();

  // Sender.
  virtual HRESULT StartCurrSend();
  HRESULT StartCurrSend2();
  HRESULT SendData();
  HRESULT HandleFileOkToSend(const SFileXferHeader& header);
  virtual HRESULT HandleFileWantToResume(const SFileXferHeader& header) = 0;
  HRESULT HandleFileOkToResume(const SFileXferHeader& header);
  virtual bool FileFooterCheck(const SFileXferHeader& footer) const = 0;
  void FinishCurrSend2();

  // Receiver.
  virtual void SetCurrRecv(const SFileXferHeader& header);
  virtual HRESULT HandleFileToSend() = 0;
  virtual HRESULT HandleFileToResume(const SFileXferHeader& header) = 0;
  HRESULT StartCurrRecv2File(bool resume);
  // Opens the listing's temporary file (the local path) and asks for the data.
  HRESULT StartCurrRecv2List();
  // Takes up to n bytes of file data; *consumed says how many.
  HRESULT HandleData(const uint8_t* data, int32_t n, int32_t* consumed);
  void FinishCurrRecv2();
  // A stop offset from the sender's proposal (the session checks the state).
  HRESULT HandleStopOffset(uint64_t offset);
  void StopRecv() { m_stopPending = true; }

  // File size plus resource size when the file has two parts.
  uint64_t GetCurrWantedSize() const;
  // What the local file at the current path looks like against the announced one.
  struct SSimilarity {
    bool readable = false;
    bool writable = false;
    bool shorter = false;
    bool same = false;
  };
  SSimilarity CheckForSimilarities(uint64_t localSize) const;

  const QUIB::TBstr& LogicalName() const { return m_logicalName; }
  const QUIB::TBstr& LocalPath() const { return m_localPath; }
  void SetCurrSend(const QUIB::TBstr& logical, const QUIB::TBstr& local) {
    m_logicalName = logical;
    m_localPath = local;
  }
  void SetLocalPath(const QUIB::TBstr& local) { m_localPath = local; }
  uint64_t CurrentBytes() const { return m_current; }
  void SetCurrentBytes(uint64_t bytes) { m_current = bytes; }
  uint64_t FileSize() const { return m_fileSize; }
  uint64_t ResourceSize() const { return m_resourceSize; }

 protected:
  virtual ~TFileXferSessionImpl();
  virtual HRESULT HandleData3() = 0;
  virtual void UpdateChecker(const uint8_t*, int32_t) {}
  HRESULT WriteData(const uint8_t* data, int32_t n);
  // Sends a header from this engine's side through the session.
  HRESULT Send(uint16_t type, uint8_t flags, uint64_t bytesReceived);
  // Opens the current local path for reading, positioned at offset.
  static bool OpenForReading(QUIB::TBufferedFile& file, const QUIB::TBstr& path, uint64_t offset);
  // Hands the first n bytes of the file at path to feed(piece, count), piece by piece,
  // until a read comes up short or cancel (when given) is set. False only when the file
  // cannot be opened; n == 0 opens nothing.
  template <typename TFeed>
  static bool ReadPrefix(const QUIB::TBstr& path, uint64_t n, const std::atomic<bool>* cancel,
                         TFeed feed) {
    if (n == 0) return true;
    QUIB::TBufferedFile file(kFileBuffer);
    if (!file.Open(path.GetString(), QUIB::TFile::kAccessRead, false)) return false;
    uint8_t piece[kDigestPiece];
    while (n > 0 && !(cancel && cancel->load())) {
      const int32_t want = n < kDigestPiece ? static_cast<int32_t>(n) : kDigestPiece;
      const int got = file.Read(piece, want);
      if (got <= 0) break;
      feed(piece, got);
      n -= static_cast<uint64_t>(got);
    }
    return true;
  }

  TFileXferSession* m_session;
  bool m_stopPending = false;
  QUIB::TBufferedFile m_file{kFileBuffer};
  QUIB::TBstr m_logicalName;
  QUIB::TBstr m_localPath;
  int32_t m_parts = 0;
  int32_t m_partsLeft = 0;
  uint64_t m_current = 0;
  uint64_t m_fileSize = 0;
  uint64_t m_resourceSize = 0;
  uint32_t m_modTime = 0;
  uint32_t m_createTime = 0;
  uint8_t m_fileInfo[kFileInfoBlockBytes] = {};
  uint64_t m_stopOffset = 0;
  uint64_t m_resumeAsked = 0;  // the local length a 0x0205 of ours named

 private:
  uint32_t m_refs = 0;
};

}  // namespace ZOLT

#endif  // CORE_PEER_FILEXFER_FILE_XFER_SESSION_IMPL_H
