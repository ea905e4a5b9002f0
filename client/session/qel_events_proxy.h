// TQelEventsProxy: the session's connection point for DQelEvents, and the two ways
// client objects fire host events through it: at once (inside the call that causes
// the event) and deferred (posted to the firing thread's queue and fired when the loop
// dispatches it, in posting order).
//
// Sinks sit in slots in connection order; a disconnected slot stays empty and the next
// Advise reuses the first empty slot. A cookie is the slot index + 1 (never 0). The
// slot array starts with 4 slots and doubles when full.
//
// Firing: the cancel flag is cleared; each non-empty slot among those present when the
// firing starts is asked for IDispatch and Invoke'd with DISPATCH_METHOD, the session
// first as VT_DISPATCH (the highest index), while no sink has called CancelEvent;
// Invoke results are ignored. Sinks may connect, disconnect or cancel from inside an
// event.
//
// Threads: the session's thread only; deferred events are posted to the calling
// thread's queue. The point's reference count is the session's.
#ifndef CLIENT_SESSION_QEL_EVENTS_PROXY_H
#define CLIENT_SESSION_QEL_EVENTS_PROXY_H

#include "client/session/qel_event_args.h"
#include "interfaces/connection_point.h"
#include "interfaces/dispatch.h"

namespace QELOS {

class TQelEventsProxy : public IConnectionPoint {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return EventOwner()->AddRef(); }
  uint32_t Release() override { return EventOwner()->Release(); }

  HRESULT GetConnectionInterface(GUID* out) override;
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** out) override;
  HRESULT Advise(IUnknown* sink, uint32_t* cookie) override;
  HRESULT Unadvise(uint32_t cookie) override;
  HRESULT EnumConnections(IEnumConnections** out) override;

  // Stops delivery of the event being fired to the sinks after the caller.
  void CancelFiring() { m_cancel = true; }
  // Fires id with the session and args now.
  void FireEvent(DISPID id, const TQelEventArgs& args);
  // Copies the session and args into a message posted to the calling thread's queue;
  // the event is lost (E_OUTOFMEMORY or the posting failure) when it cannot be posted.
  HRESULT FireEventDeferred(DISPID id, const TQelEventArgs& args);
  // Delivers prepared arguments (automation order, count at most QEL_EVENT_MAX_ARGS).
  void Deliver(DISPID id, VARIANT* params, uint32_t count);

 protected:
  TQelEventsProxy() = default;
  ~TQelEventsProxy();
  TQelEventsProxy(const TQelEventsProxy&) = delete;
  TQelEventsProxy& operator=(const TQelEventsProxy&) = delete;

  // The session: its identity (for the point's count), its IDispatch face (the first
  // argument of every event) and its container.
  virtual IUnknown* EventOwner() = 0;
  virtual IDispatch* EventSession() = 0;
  virtual IConnectionPointContainer* EventContainer() = 0;
  // Disconnects every sink.
  void ReleaseSinks();

 private:
  uint32_t FirstEmptySlot();
  bool Grow();
  uint32_t ConnectionCount() const;

  IUnknown** m_sinks = nullptr;
  uint32_t m_slots = 0;
  bool m_cancel = false;
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_EVENTS_PROXY_H
