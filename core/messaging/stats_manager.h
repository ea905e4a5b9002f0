// ZOLT::TStatsManager (CLSID_StatsManager): the manager of protocol group 0x0B, the
// usage-statistics service. Other components hand it records (an opaque buffer of a
// numbered report type); it batches them into report commands (type 3, one TLV per
// record), keeps the server's minimum interval between reports (type 2) with a one-shot
// timer made by class id, drops sampled records by the server's per-type ratio, and
// sends what is left as the final report when the service shuts down, holding the
// shut-down open until the server acknowledges it (type 4) or refuses it (type 1), at
// most 30 seconds.
//
// Threads: the session's thread only; the timer fires on the thread that started it.
#ifndef CORE_MESSAGING_STATS_MANAGER_H
#define CORE_MESSAGING_STATS_MANAGER_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/session/service_owner_impl.h"
#include "interfaces/class_ids.h"
#include "interfaces/messaging_services.h"
#include "interfaces/net_buffer.h"
#include "interfaces/net_timer.h"

namespace ZOLT {

class TStatsManager : public IStatsManager,
                      public IServiceOwnerImpl,
                      public ITimerOwner,
                      public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                      public KVET::CComCoClass<TStatsManager, &CLSID_StatsManager> {
 public:
  KVET_BEGIN_COM_MAP(TStatsManager)
  KVET_COM_INTERFACE_ENTRY2(IManager, IStatsManager)
  KVET_COM_INTERFACE_ENTRY(IServiceOwner)
  KVET_COM_INTERFACE_ENTRY(IStatsManager)
  KVET_COM_INTERFACE_ENTRY(ITimerOwner)
  KVET_END_COM_MAP()

  // The draw that sampling uses (quib_rand unless a test sets another; null restores
  // it). Process-wide; set it only while no manager runs on another thread.
  using TRandomSource = int (*)();
  static void SetRandomSource(TRandomSource draw);

  TStatsManager() = default;
  TStatsManager(const TStatsManager&) = delete;
  TStatsManager& operator=(const TStatsManager&) = delete;
  // Makes the interval timer (its failure fails the creation).
  HRESULT FinalConstruct();
  void FinalRelease();

  // IManager: keeps both and becomes the service's owner (that call's result).
  HRESULT Init(ISession* session, IService* service) override;
  // IStatsManager: 0 sent or queued (the service's 1 when it queued the command), 1
  // dropped by sampling, E_UNEXPECTED before Init, E_INVALIDARG for a null record or a type
  // that is no 16-bit tag, E_FAIL when the record cannot be queued, else the
  // service's send failure (the report then stays queued for the next attempt).
  HRESULT SendStatsBuffer(int32_t reportType, IBuffer* record, bool sampled) override;

  // IServiceOwner
  HRESULT OnKemoArrival(IService* service, uint16_t subtype, IBuffer* command, uint16_t requestId,
                        IUnknown* context, bool more) override;
  HRESULT OnShutdown(IService* service) override;
  HRESULT OnStateChange(IService* service, ConnectionState state, IError* error) override;

  // ITimerOwner: the minimum interval has passed, or a shut-down waited long enough.
  HRESULT OnTimer(ITimer* timer) override;

 private:
  bool KeepsRecord(int32_t reportType, bool sampled);
  HRESULT SendQueuedStats(bool final);
  void ReadInterval(IBuffer* command);
  void CompleteShutdown();

  KVET::CComPtr<IService> m_service;
  KVET::CComPtr<ISession> m_session;
  int32_t m_minimumInterval = 0;  // seconds; 0 when the server gave none
  KVET::CComPtr<ITlvBlock> m_sampling;
  KVET::CComPtr<IBuffer> m_queued;
  bool m_intervalRunning = false;
  KVET::CComPtr<ITimer> m_timer;
  bool m_shutdownPending = false;
};

}  // namespace ZOLT

#endif  // CORE_MESSAGING_STATS_MANAGER_H
