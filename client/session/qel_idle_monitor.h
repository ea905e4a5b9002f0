// The idle monitor: whether the user counts as idle, for the sessions of one thread.
//
// TQelIdleMonitorImpl is shared by every session of a thread (one per message queue,
// found through a process-wide registry under a spin lock). It keeps the last activity,
// the threshold (600 s) and a time before which the user does not count as idle,
// decides when the state changes, runs the sessions' before-change callbacks (event
// 102; property changes made there wait and take effect when they return) and then
// their after-change callbacks (property changes are refused there).
// TQelIdleMonitorImplPS is the platform part: this platform reports no inactivity of
// its own and needs no polling, so the monitor acts only when a property is set.
// TQelIdleMonitor is each session's handle on its thread's implementation.
//
// Properties (QelIdleMonitorProp): 0 threshold (VT_UI4 seconds), 1 seconds of
// inactivity (put only 0: activity now), 2 user activity (put only 0; read E_NOTIMPL),
// 3 seconds until idle (put: not idle before that many seconds from now), 4 idle
// (VT_BOOL, read only).
//
// Threads: the implementation, its clients and callbacks belong to one thread; only
// the registry is shared between threads.
#ifndef CLIENT_SESSION_QEL_IDLE_MONITOR_H
#define CLIENT_SESSION_QEL_IDLE_MONITOR_H

#include "client/session/qel_object.h"
#include "interfaces/net_timer.h"
#include "interfaces/variant.h"

namespace QELOS {

class TQelSession;

class TQelIdleMonitorImpl : public ITimerOwner, public TQelRefCounted {
 public:
  static constexpr uint32_t kDefaultThreshold = 600;

  // The calling thread's implementation with session added as client (a new one made,
  // initialised and entered in the registry when there is none); one reference for
  // the caller. E_POINTER for null arguments.
  static HRESULT Create(TQelSession* session, TQelIdleMonitorImpl** out);
  // Enters this object as the calling thread's implementation (E_FAIL when the thread
  // has one already, E_UNEXPECTED without a queue). Create runs it for the objects it
  // makes; a test installs a platform part of its own the same way.
  HRESULT Install();

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }
  // ITimerOwner: re-checks the state (E_POINTER for null).
  HRESULT OnTimer(ITimer* timer) override;

  virtual HRESULT Init();
  virtual HRESULT get_Property(int32_t id, VARIANT* out);
  virtual HRESULT put_Property(int32_t id, const VARIANT& value);
  virtual HRESULT AddClient(TQelSession* session);
  // E_INVALIDARG when session is not a client.
  virtual HRESULT RemoveClient(TQelSession* session);

 protected:
  TQelIdleMonitorImpl();
  ~TQelIdleMonitorImpl() override;

  virtual bool IsPollingRequired() = 0;
  // Seconds without input that the system reports.
  virtual uint32_t GetSecondsOfInactivityPS() = 0;
  virtual void CheckMode();
  virtual void FireCallbacks(int32_t seconds, bool after);
  virtual HRESULT SetupTimer();
  virtual HRESULT RestartTimer();
  virtual void CheckModeImpl(uint32_t inactive, uint32_t untilIdle);
  virtual HRESULT CalculateIdleTimerValues(uint32_t* inactive, uint32_t* untilIdle);
  virtual uint32_t CalculateSecondsOfInactivity();
  virtual uint32_t CalculateSecondsUntilIdleState();
  virtual void ApplyModeChange(int32_t seconds);
  virtual void ApplyPutProperties();

 private:
  // The millisecond clock extended to 64 bits (valid while read at least every 49 days).
  int64_t Now();
  void Unregister();

  TQelSession** m_clients = nullptr;
  int32_t m_clientCount = 0;
  TQelPtr<ITimer> m_timer;
  uint32_t m_threshold = kDefaultThreshold;
  int64_t m_lastActivity = 0;
  int64_t m_idleAt = 0;
  bool m_idle = false;
  uint32_t m_pendingThreshold = 0;
  int64_t m_pendingActivity = 0;
  int64_t m_pendingIdleAt = 0;
  bool m_hasPendingThreshold = false;
  bool m_hasPendingActivity = false;
  bool m_hasPendingIdleAt = false;
  bool m_inBefore = false;
  bool m_inAfter = false;
  uint32_t m_clock32 = 0;
  int64_t m_clock64 = 0;
  void* m_queue = nullptr;
};

// The platform part made by Create.
class TQelIdleMonitorImplPS : public TQelIdleMonitorImpl {
 public:
  static TQelIdleMonitorImplPS* New() { return new TQelIdleMonitorImplPS(); }

 protected:
  bool IsPollingRequired() override { return false; }
  uint32_t GetSecondsOfInactivityPS() override { return 0; }
};

class TQelIdleMonitor : public IUnknown, public TQelRefCounted {
 public:
  // A monitor for session on its thread's implementation (E_POINTER for null).
  static HRESULT Create(TQelSession* session, TQelIdleMonitor** out);

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }

  // Clears out first (E_POINTER for null); E_UNEXPECTED without an implementation.
  HRESULT get_Property(int32_t id, VARIANT* out);
  HRESULT put_Property(int32_t id, const VARIANT& value);
  // The shared implementation (borrowed).
  TQelIdleMonitorImpl* Impl() const { return m_impl.Get(); }

 private:
  TQelIdleMonitor() = default;
  ~TQelIdleMonitor() override;

  TQelSession* m_session = nullptr;
  TQelPtr<TQelIdleMonitorImpl> m_impl;
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_IDLE_MONITOR_H
