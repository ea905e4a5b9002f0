// The PFT3 engine: 64-bit sizes; a resume is checked with the CRC-32 of the common
// prefix, computed by a digest job on a worker thread. The job works on its own copy
// of the path and header and posts a message object (holding a reference to the job)
// back to the engine's thread; an engine that went away first is simply not told.
#ifndef CORE_PEER_FILEXFER_PFT3_ENGINE_H
#define CORE_PEER_FILEXFER_PFT3_ENGINE_H

#include <atomic>

#include "core/peer/filexfer/file_xfer_session_impl.h"
#include "runtime/thread.h"

namespace ZOLT {

class TPft3Engine final : public TFileXferSessionImpl {
 public:
  enum EDigestState { EDigestState_WantToResume = 1, EDigestState_ResumeCheck = 2 };

  // One CRC job: counted atomically, since the worker and the owner both hold it.
  class TDigestContext : public QUIB::TQuibAllocated {
   public:
    TDigestContext(TPft3Engine* engine, const SFileXferHeader& header,
                   const QUIB::TBstr& path, EDigestState state, uint64_t count);
    uint32_t AddRef() { return ++m_refs; }
    uint32_t Release();
    // Starts the worker; false when it cannot be started.
    bool Start();
    // On the owner thread, once the worker has posted.
    void Deliver();
    void Abandon() {
      m_engine = nullptr;
      m_cancel = true;
    }

    SFileXferHeader header;
    QUIB::TBstr path;
    EDigestState state;
    uint64_t count;
    uint32_t dataCrc = 0;
    bool readFailed = false;

   private:
    ~TDigestContext();
    static int ThreadProc(void* arg);
    void Compute();

    std::atomic<uint32_t> m_refs{0};
    std::atomic<bool> m_cancel{false};
    TPft3Engine* m_engine;
    void* m_queue;
    QUIB::TThread* m_thread = nullptr;
  };

  explicit TPft3Engine(TFileXferSession* session) : TFileXferSessionImpl(session) {}
  EXferWire Wire() const override { return EXferWire::kPft3; }
  void Detach() override;

  void FillHeader(SFileXferHeader& header, uint64_t bytesReceived) const override;
  HRESULT HandleFileWantToResume(const SFileXferHeader& header) override;
  bool FileFooterCheck(const SFileXferHeader&) const override { return true; }
  HRESULT HandleFileToSend() override;
  HRESULT HandleFileToResume(const SFileXferHeader& header) override;

  // The CRC-32 of the first n bytes of a file (0 for none); false when it cannot be read.
  static bool CrcOf(const QUIB::TBstr& path, uint64_t n, uint32_t* out,
                    const std::atomic<bool>* cancel = nullptr);

  void HandleDigestComputed(TDigestContext* job);
  bool Checking() const override { return m_job != nullptr; }

 private:
  ~TPft3Engine() override;
  HRESULT HandleData3() override;
  HRESULT ComputeDigests(const SFileXferHeader& header, uint64_t count, EDigestState state);
  HRESULT HandleFileWantToResumeMid(const TDigestContext& job);

  uint32_t m_fileCrc = 0;
  uint32_t m_resourceCrc = 0;
  TDigestContext* m_job = nullptr;  // one reference while running
};

}  // namespace ZOLT

#endif  // CORE_PEER_FILEXFER_PFT3_ENGINE_H
