#include "core/peer/filexfer/pft3_engine.h"

#include "core/component/dwem_api.h"
#include "core/component/event_message.h"
#include "core/peer/filexfer/file_xfer_session.h"
#include "core/peer/filexfer/partial_files.h"
#include "runtime/digest.h"
#include "runtime/file_info.h"
#include "runtime/message_queue.h"

namespace ZOLT {

namespace {

// The worker's report: holds the job until the owner thread has dispatched it.
class TDigestDone : public KVET::CComObject<KVET::TEventMessageBase> {
 public:
  explicit TDigestDone(TPft3Engine::TDigestContext* job) : m_job(job) {
    m_job->AddRef();
  }
  ~TDigestDone() override { m_job->Release(); }
  HRESULT Dispatch() override {
    m_job->Deliver();
    return S_OK;
  }

 private:
  TPft3Engine::TDigestContext* m_job;
};

}  // namespace

// The digest job.

TPft3Engine::TDigestContext::TDigestContext(TPft3Engine* engine,
                                                      const SFileXferHeader& h,
                                                      const QUIB::TBstr& p, EDigestState s,
                                                      uint64_t n)
    : header(h), path(p), state(s), count(n), m_engine(engine), m_queue(QuibGetMessageQueue()) {}

TPft3Engine::TDigestContext::~TDigestContext() {
  // Only when the report never ran (the queue went first): the worker has ended or
  // holds no reference any more, so the handle may go without a wait.
  if (m_thread) QuibDestroyThread(m_thread, 0);
}

uint32_t TPft3Engine::TDigestContext::Release() {
  const uint32_t left = --m_refs;
  if (left == 0) delete this;
  return left;
}

bool TPft3Engine::TDigestContext::Start() {
  if (!m_queue) return false;
  AddRef();  // the worker's
  m_thread = QuibCreateThread(&TDigestContext::ThreadProc, this);
  if (m_thread) return true;
  Release();
  return false;
}

int TPft3Engine::TDigestContext::ThreadProc(void* arg) {
  auto* job = static_cast<TDigestContext*>(arg);
  job->Compute();
  auto* done = new TDigestDone(job);
  if (done) {
    done->AddRef();
    DwemPostMessage2(job->m_queue, done);
    done->Release();
  }
  job->Release();
  return 0;
}

void TPft3Engine::TDigestContext::Compute() {
  if (count != 0) readFailed = !CrcOf(path, count, &dataCrc, &m_cancel);
}

void TPft3Engine::TDigestContext::Deliver() {
  QuibDestroyThread(m_thread, 1);  // the worker has posted: it is ending
  m_thread = nullptr;
  if (m_engine) m_engine->HandleDigestComputed(this);
}

// The engine.

TPft3Engine::~TPft3Engine() { Detach(); }

void TPft3Engine::Detach() {
  if (m_job) {
    m_job->Abandon();
    m_job->Release();
    m_job = nullptr;
  }
  TFileXferSessionImpl::Detach();
}

bool TPft3Engine::CrcOf(const QUIB::TBstr& path, uint64_t n, uint32_t* out,
                                  const std::atomic<bool>* cancel) {
  QUIB::TCrc32Digest crc;
  unsigned value = 0;
  const bool opened =
      ReadPrefix(path, n, cancel, [&](const uint8_t* p, int got) { value = crc.Crc(p, got); });
  *out = value;
  return opened;
}

void TPft3Engine::FillHeader(SFileXferHeader& h, uint64_t bytesReceived) const {
  TFileXferSessionImpl::FillHeader(h, bytesReceived);
  h.fileCrc = m_fileCrc;
  h.resourceCrc = m_resourceCrc;
}

HRESULT TPft3Engine::ComputeDigests(const SFileXferHeader& header, uint64_t count,
                                              EDigestState state) {
  if (m_job) return E_UNEXPECTED;
  auto* job = new TDigestContext(this, header, m_localPath, state, count);
  if (!job) return E_OUTOFMEMORY;
  job->AddRef();
  if (!job->Start()) {
    job->Release();
    return E_OUTOFMEMORY;
  }
  m_job = job;
  return S_OK;
}

void TPft3Engine::HandleDigestComputed(TDigestContext* job) {
  if (job != m_job || !m_session) return;
  m_job = nullptr;  // the reference moves to this frame
  m_fileCrc = job->dataCrc;
  HRESULT hr = S_OK;
  if (job->readFailed) {
    hr = E_ACCESSDENIED;
  } else if (job->state == EDigestState_WantToResume) {
    m_resumeAsked = job->count;
    hr = Send(XferHeader_FileWantToResume, 0, job->count);
  } else {
    hr = HandleFileWantToResumeMid(*job);
  }
  job->Release();
  if (FAILED(hr) && m_session) m_session->FailWith(hr);
}

HRESULT TPft3Engine::HandleFileWantToResume(const SFileXferHeader& h) {
  if (h.parts < m_parts) m_parts = h.parts;
  if (h.bytesReceived > GetCurrWantedSize()) return Send(XferHeader_FileToResume, 0, m_current);
  return ComputeDigests(h, h.bytesReceived, EDigestState_ResumeCheck);
}

HRESULT TPft3Engine::HandleFileWantToResumeMid(const TDigestContext& job) {
  const SSimilarity sim = CheckForSimilarities(job.count);
  // Equal lengths confirm only with equal CRCs: another file of the same length is a
  // collision, not a copy.
  if (sim.readable && (sim.same || sim.shorter) && job.dataCrc == job.header.fileCrc)
    m_current = job.count;
  return Send(XferHeader_FileToResume, 0, m_current);
}

HRESULT TPft3Engine::HandleFileToSend() {
  QUIB::TFileInfo info;
  if (!QUIB::TFile::GetInfo(m_localPath.GetString(), info)) return StartCurrRecv2File(false);
  // Only a partial file of this client's own is compared with the peer's: the host
  // answers for any other file before anything of it goes out.
  if (!TPartialFiles::IsRecorded(m_localPath)) return m_session->ReportCollision(false);
  const uint64_t local = static_cast<uint64_t>(info.size);
  const SSimilarity sim = CheckForSimilarities(local);
  if ((sim.writable && sim.shorter) || sim.same) {
    SFileXferHeader none;
    return ComputeDigests(none, local, EDigestState_WantToResume);
  }
  return m_session->ReportCollision(false);
}

HRESULT TPft3Engine::HandleFileToResume(const SFileXferHeader& h) {
  const uint64_t n = h.bytesReceived;
  if (n != 0 && n != m_resumeAsked) return E_FAIL;
  // The size test comes first: an empty file of the announced size is complete.
  if (n == GetCurrWantedSize()) {
    FinishCurrRecv2();
    return m_session->FinishCurrRecv(FileXferResult_AlreadyPresent, 0);
  }
  if (n == 0) return m_session->ReportCollision(true);
  m_current = n;
  return StartCurrRecv2File(true);
}

HRESULT TPft3Engine::HandleData3() {
  return m_session->FinishCurrRecv(FileXferResult_Done, m_current);
}

}  // namespace ZOLT
