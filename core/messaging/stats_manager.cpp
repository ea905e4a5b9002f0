#include "core/messaging/stats_manager.h"

#include "core/component/object_map.h"
#include "core/net/kemo.h"
#include "core/net/timer.h"
#include "runtime/crt_table.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TStatsManager)

namespace {

constexpr uint16_t kError = 1;
constexpr uint16_t kMinimumInterval = 2;
constexpr uint16_t kReport = 3;
constexpr uint16_t kReportAck = 4;
constexpr uint16_t kFinalTag = 3;
// How long a shut-down waits for the server to answer the final report.
constexpr int32_t kShutdownWaitMs = 30000;

TStatsManager::TRandomSource g_draw = nullptr;

int Draw() { return g_draw ? g_draw() : quib_rand(); }

}  // namespace

void TStatsManager::SetRandomSource(TRandomSource draw) { g_draw = draw; }

HRESULT TStatsManager::FinalConstruct() { return ZoltCreateTimer(this, &m_timer); }

void TStatsManager::FinalRelease() {
  if (m_timer) {
    m_timer->Stop();
    m_timer->SetOwner(nullptr);
  }
}

HRESULT TStatsManager::Init(ISession* session, IService* service) {
  m_session = session;
  m_service = service;
  if (!service) return S_OK;
  return service->SetOwner(static_cast<IServiceOwner*>(this));
}

HRESULT TStatsManager::SendStatsBuffer(int32_t reportType, IBuffer* record, bool sampled) {
  if (!m_service) return E_UNEXPECTED;
  if (!record || reportType < 0 || reportType > 0xFFFF) return E_INVALIDARG;
  if (!KeepsRecord(reportType, sampled)) return S_FALSE;
  if (!m_queued && FAILED(CreateKemoPayload(&m_queued))) return E_FAIL;
  // A record that cannot be appended whole leaves the queued report as it was.
  int32_t before = 0;
  m_queued->GetTotalBytes(&before);
  if (FAILED(KemoPutBufferTlv(m_queued, static_cast<uint16_t>(reportType), record))) {
    m_queued->SetTotalBytes(before, 0);
    m_queued->SetPosition(before);
    return E_FAIL;
  }
  if (m_intervalRunning) return S_OK;
  return SendQueuedStats(false);
}

// A sampled record of a type whose ratio n is above 1 is kept when the draw is a
// multiple of n.
bool TStatsManager::KeepsRecord(int32_t reportType, bool sampled) {
  if (!sampled || !m_sampling) return true;
  uint32_t ratio = 0;
  if (FAILED(m_sampling->GetValueAsUnsignedInteger(reportType, &ratio)) || ratio <= 1) return true;
  const unsigned draw = static_cast<unsigned>(Draw());
  return draw % ratio == 0;
}

HRESULT TStatsManager::SendQueuedStats(bool final) {
  if (!m_queued) return S_FALSE;
  if (!m_service) return E_UNEXPECTED;
  if (final) {
    int32_t before = 0;
    m_queued->GetTotalBytes(&before);
    if (FAILED(KemoPutEmptyTlv(m_queued, kFinalTag))) {
      m_queued->SetTotalBytes(before, 0);
      m_queued->SetPosition(before);
      return E_FAIL;
    }
  }
  const HRESULT hr = m_service->SendKemo(kReport, m_queued, nullptr);
  if (FAILED(hr)) return hr;
  m_queued.Release();
  m_intervalRunning = true;
  if (m_minimumInterval > 0 && !final && m_timer) m_timer->Start(m_minimumInterval * 1000, false);
  return hr;
}

HRESULT TStatsManager::OnTimer(ITimer*) {
  if (m_shutdownPending) {
    CompleteShutdown();
    return S_OK;
  }
  m_intervalRunning = false;
  SendQueuedStats(false);
  return S_OK;
}

void TStatsManager::CompleteShutdown() {
  m_shutdownPending = false;
  if (m_timer) m_timer->Stop();
  if (m_service) m_service->ShutdownComplete();
}

HRESULT TStatsManager::OnKemoArrival(IService*, uint16_t subtype, IBuffer* command,
                                     uint16_t requestId, IUnknown*, bool) {
  if (subtype == kMinimumInterval) {
    if (command) ReadInterval(command);
    return S_OK;
  }
  const bool ends = subtype == kReportAck || (subtype == kError && requestId == kReport);
  if (ends && m_shutdownPending) CompleteShutdown();
  return S_OK;
}

// U16 seconds, then the sampling table as a count-prefixed TLV block. The old table
// goes even when the new one cannot be read.
void TStatsManager::ReadInterval(IBuffer* command) {
  uint16_t seconds = 0;
  if (command->GetU16(&seconds) != S_OK) return;
  m_minimumInterval = seconds;
  m_sampling.Release();
  KVET::CComPtr<ITlvBlock> table;
  if (SUCCEEDED(command->GetCountPrefixedTlvBlock(&table))) m_sampling = table;
}

HRESULT TStatsManager::OnShutdown(IService*) {
  if (SendQueuedStats(true) != S_OK) return S_OK;
  m_shutdownPending = true;
  // A server that never answers must not hold the sign-off open.
  if (m_timer) m_timer->Start(kShutdownWaitMs, false);
  return S_FALSE;
}

HRESULT TStatsManager::OnStateChange(IService*, ConnectionState state, IError*) {
  if (state != ConnectionState_Offline) return S_OK;
  m_shutdownPending = false;
  if (m_timer) m_timer->Stop();
  m_intervalRunning = false;
  m_queued.Release();
  m_sampling.Release();
  m_minimumInterval = 0;
  return S_OK;
}

}  // namespace ZOLT
