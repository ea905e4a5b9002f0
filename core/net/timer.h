// ZOLT::TTimer (CLSID_Timer): the component form of the runtime's timers. It calls its
// owner's ITimerOwner::OnTimer on the thread that started it, and ZoltCreateTimer, the
// way every core component makes its timers (by class id, so tests can put a manual
// timer class in its place).
//
// Threads: a timer is set up, started, stopped and released on one thread, which
// needs a message queue; expiries are delivered there.
#ifndef CORE_NET_TIMER_H
#define CORE_NET_TIMER_H

#include "core/component/class_factory.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_timer.h"
#include "runtime/timer.h"

namespace ZOLT {

class TTimer : public ITimer,
               public QUIB::TTimerCallback,
               public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
               public KVET::CComCoClass<TTimer, &CLSID_Timer> {
 public:
  KVET_BEGIN_COM_MAP(TTimer)
  KVET_COM_INTERFACE_ENTRY(ITimer)
  KVET_END_COM_MAP()

  TTimer() { m_timer.SetCallback(this); }

  HRESULT SetOwner(ITimerOwner* owner) override;
  HRESULT Start(int32_t milliseconds, bool repeat) override;
  HRESULT Stop() override;

  // From the runtime timer, on the starting thread.
  void OnTimer(QUIB::TTimer* timer) override;

 private:
  QUIB::TTimer m_timer;  // stopped by its own destructor
  ITimerOwner* m_owner = nullptr;
};

// A new timer made by class id with owner set: 0 and *out with one reference for the
// caller; E_FAIL when it cannot be made or takes no owner (*out null).
HRESULT ZoltCreateTimer(ITimerOwner* owner, ITimer** out);

}  // namespace ZOLT

#endif  // CORE_NET_TIMER_H
