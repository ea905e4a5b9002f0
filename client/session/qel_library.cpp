#include "client/session/qel_library.h"

#include <atomic>

#include "client/io/qel_device_manager.h"
#include "client/session/qel_session_list.h"
#include "interfaces/dwem_api.h"
#include "runtime/message_queue.h"
#include "runtime/random.h"
#include "runtime/thread.h"

namespace QELOS {

uint32_t g_loadMarker = 0;

namespace {

// Zero-filled statics: no constructor needs to run before the first start.
QUIB::TSpinLockRE g_startLock;
int g_startCount = 0;
std::atomic<void*> g_queue{nullptr};
IUnknown* g_piConfidante = nullptr;

// Set by the library's static initialisation, which also runs SharedLibInit's work.
struct TLoadMarker {
  TLoadMarker() { g_loadMarker = kQelLoadMarker; }
};
TLoadMarker g_marker;

// The clock's microseconds stirred into the runtime's random generator.
void SeedFromClock() {
  int64_t now = QuibGetMicroseconds64();
  unsigned char bytes[sizeof now];
  for (size_t i = 0; i < sizeof now; ++i) bytes[i] = static_cast<unsigned char>(now >> (8 * i));
  QuibSeedRandom(bytes, static_cast<int>(sizeof bytes));
}

// Caller holds the start lock.
void StopLocked() {
  // The error information hosts read is the library's: the last stop releases it.
  if (g_startCount == 1) DwemSetErrorInfo(nullptr);
  DwemUninitialize();
  if (QuibAtomicDecrement(&g_startCount) < 1) {
    ClearConfidante();
    TQelSessionList::Destroy();
    g_queue.store(nullptr);
  }
}

}  // namespace

QelResult LibraryStart() {
  if (g_loadMarker != kQelLoadMarker) return E_UNEXPECTED;
  g_startLock.Lock();
  HRESULT hr = DwemInitialize(nullptr);
  if (FAILED(hr)) {
    g_startLock.Unlock();
    return hr;
  }
  if (QuibAtomicIncrement(&g_startCount) > 1) {
    g_startLock.Unlock();
    return S_FALSE;
  }
  g_queue.store(QuibGetMessageQueue());
  hr = TQelSessionList::Create();
  SeedFromClock();
  if (FAILED(hr)) StopLocked();
  g_startLock.Unlock();
  return hr;
}

void LibraryStop() {
  // A device scan still running would outlive the runtime: the last stop lets it end
  // (outside the start lock: its completion is dispatched here).
  if (LibraryStartCount() == 1) TQelDeviceManager::FinishScans();
  g_startLock.Lock();
  if (g_startCount > 0) StopLocked();
  g_startLock.Unlock();
}

IUnknown*& Confidante() { return g_piConfidante; }
void ClearConfidante() { g_piConfidante = nullptr; }

void* LibraryQueue() { return g_queue.load(); }

int32_t LibraryStartCount() { return __atomic_load_n(&g_startCount, __ATOMIC_SEQ_CST); }

}  // namespace QELOS

// Load hook of the library, run when the runtime loads it by name: marks the library's
// initialisation as done and accepts the load (1 in the low byte).
extern "C" QEL_API int SharedLibInit(const char* path) {
  (void)path;
  QELOS::g_loadMarker = QELOS::kQelLoadMarker;
  return 1;
}
