// ZOLT::TActivityMonitor (CLSID_ActivityMonitor): keeps a set of tasks, each with an
// idle time-out, and calls its owner's IActivityMonitorOwner::OnIdle once when a task
// has seen no reported activity for its time-out. One timer serves all tasks, planned
// for the task that comes due first. Idle times use the runtime's millisecond clock.
//
// Threads: the owner's thread only; the timer fires there.
#ifndef CORE_NET_ACTIVITY_MONITOR_H
#define CORE_NET_ACTIVITY_MONITOR_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_retry.h"
#include "interfaces/net_timer.h"
#include "runtime/typed_containers.h"

namespace ZOLT {

class TActivityMonitor : public IActivityMonitor,
                         public ITimerOwner,
                         public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                         public KVET::CComCoClass<TActivityMonitor, &CLSID_ActivityMonitor> {
 public:
  KVET_BEGIN_COM_MAP(TActivityMonitor)
  KVET_COM_INTERFACE_ENTRY(IActivityMonitor)
  KVET_COM_INTERFACE_ENTRY(ITimerOwner)
  KVET_END_COM_MAP()

  // One task: its time-out, its last activity and whether OnIdle has been told.
  class TTaskInfo : public KVET::TUnknown {
   public:
    TTaskInfo(IUnknown* task, int32_t timeout, uint32_t now)
        : m_task(task), m_timeout(timeout), m_lastActivity(now) {}
    uint32_t IdleTime(uint32_t now) const { return now - m_lastActivity; }

    KVET::CComPtr<IUnknown> m_task;
    int32_t m_timeout;
    uint32_t m_lastActivity;
    bool m_idle = false;
  };

  HRESULT FinalConstruct();
  void FinalRelease();

  HRESULT SetOwner(IActivityMonitorOwner* owner) override;
  HRESULT SetConfiguration(int32_t defaultTimeout) override;
  HRESULT GetConfiguration(int32_t* defaultTimeout) override;
  HRESULT AddTask(IUnknown* task, int32_t timeout) override;
  HRESULT RemoveTask(IUnknown* task) override;
  HRESULT RemoveAllTasks() override;
  HRESULT GetIdleTimeout(IUnknown* task, int32_t* timeout) override;
  HRESULT ReportActivity(IUnknown* task) override;
  HRESULT GetIdleTime(IUnknown* task, int32_t* idle) override;

  HRESULT OnTimer(ITimer* timer) override;

 private:
  using TTaskMap =
      QUIB::TTypedComPtrMap<QUIB::TPtrFromTypedPtrMap<IUnknown*>, IUnknown*, TTaskInfo*>;

  TTaskInfo* Find(IUnknown* task);
  void StopTimer();
  // Plans the timer for the first task to come due: 0, or 1 when none needs it.
  HRESULT RestartTimer();
  // Reports every task that has become idle, then plans the timer again.
  void CheckActivity();

  KVET::CComPtr<ITimer> m_timer;
  IActivityMonitorOwner* m_owner = nullptr;
  int32_t m_defaultTimeout = -1;
  TTaskMap m_tasks;
  int32_t m_plannedInterval = 0x7FFFFFFF;  // none
};

}  // namespace ZOLT

#endif  // CORE_NET_ACTIVITY_MONITOR_H
