/*
 * Keeps the connected event sinks in a slot array and delivers events to them. FireEvent builds
 * the argument array on the stack and calls Deliver at once, while FireEventDeferred copies
 * everything into a TDeferredEvent whose Dispatch later calls the same Deliver. Sinks are foreign
 * code that may call back into the point during Invoke or Release, so the array is put into a
 * consistent state before such calls and read afresh after them.
 */
#include "client/session/qel_events_proxy.h"

#include "client/session/qel_enum.h"
#include "client/session/qel_posted_message.h"
#include "interfaces/dwem_api.h"
#include "runtime/memory.h"
#include "runtime/message_queue.h"

namespace QELOS {
namespace {

constexpr uint32_t kFirstSlots = 4;

// A deferred event: holds the session (through its point) and copies of the arguments
// until it is dispatched or its queue is destroyed.
class TDeferredEvent final : public TQelPostedMessage {
 public:
  // The reference on the point counts for the session, so both outlive the queued event. All slots
  // are initialised because the destructor clears all of them, even when Fill stopped halfway.
  TDeferredEvent(TQelEventsProxy* proxy, DISPID id) : m_proxy(proxy), m_id(id) {
    m_proxy->AddRef();
    for (VARIANT& arg : m_args) DwemVarInit(&arg);
  }
  // The session first (highest index), then args, last argument at index 0.
  bool Fill(IDispatch* session, const TQelEventArgs& args) {
    // With two arguments the count is 3: the session goes to index 2, the first argument to 1 and
    // the last to 0.
    m_count = static_cast<uint32_t>(args.Count()) + 1;
    VARIANT& first = m_args[m_count - 1];
    session->AddRef();
    first.vt = VT_DISPATCH;
    first.pdispVal = session;
    for (int32_t i = 0; i < args.Count(); ++i) {
      if (FAILED(DwemVarCopy(&m_args[m_count - 2 - static_cast<uint32_t>(i)], &args.At(i))))
        return false;
    }
    return true;
  }

  HRESULT Dispatch() override {
    m_proxy->Deliver(m_id, m_args, m_count);
    return S_OK;
  }

 private:
  ~TDeferredEvent() {
    for (VARIANT& arg : m_args) DwemVarClear(&arg);
    m_proxy->Release();
  }

  TQelEventsProxy* m_proxy;
  DISPID m_id;
  VARIANT m_args[QEL_EVENT_MAX_ARGS];
  uint32_t m_count = 0;
};

}  // namespace

TQelEventsProxy::~TQelEventsProxy() { ReleaseSinks(); }

void TQelEventsProxy::ReleaseSinks() {
  // The array is detached first, so a sink that calls back from its Release finds a point without
  // slots and not one half released.
  IUnknown** sinks = m_sinks;
  uint32_t slots = m_slots;
  m_sinks = nullptr;
  m_slots = 0;
  for (uint32_t i = 0; i < slots; ++i) {
    if (sinks[i]) sinks[i]->Release();
  }
  QuibMemFree(sinks);
}

HRESULT TQelEventsProxy::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_IConnectionPoint) return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IConnectionPoint*>(this);
  return S_OK;
}

HRESULT TQelEventsProxy::GetConnectionInterface(GUID* out) {
  if (!out) return E_POINTER;
  *out = DIID_DQelEvents;
  return S_OK;
}

HRESULT TQelEventsProxy::GetConnectionPointContainer(IConnectionPointContainer** out) {
  return QelAssignPtr(EventContainer(), out);
}

uint32_t TQelEventsProxy::FirstEmptySlot() {
  for (uint32_t i = 0; i < m_slots; ++i) {
    if (!m_sinks[i]) return i;
  }
  return m_slots;
}

bool TQelEventsProxy::Grow() {
  uint32_t slots = m_slots ? m_slots * 2 : kFirstSlots;
  // Slots go 0, 4, 8, 16; the check catches the doubling wrapping round, as 0x80000000 * 2 gives
  // 0. On failure the old array and count stay valid.
  if (slots <= m_slots) return false;
  void* grown = QuibMemRealloc(m_sinks, sizeof(IUnknown*) * slots);
  if (!grown) return false;
  m_sinks = static_cast<IUnknown**>(grown);
  for (uint32_t i = m_slots; i < slots; ++i) m_sinks[i] = nullptr;
  m_slots = slots;
  return true;
}

HRESULT TQelEventsProxy::Advise(IUnknown* sink, uint32_t* cookie) {
  if (!sink || !cookie) return E_POINTER;
  *cookie = 0;
  IUnknown* events = nullptr;
  HRESULT hr = sink->QueryInterface(DIID_DQelEvents, reinterpret_cast<void**>(&events));
  if (hr == E_NOINTERFACE) return CONNECT_E_CANNOTCONNECT;
  if (FAILED(hr)) return hr;
  if (!events) return CONNECT_E_CANNOTCONNECT;
  uint32_t slot = FirstEmptySlot();
  // An index equal to m_slots means no slot is free; after Grow the same index is the first new
  // slot. The reference from QueryInterface stays with the slot until Unadvise or ReleaseSinks.
  if (slot == m_slots && !Grow()) {
    events->Release();
    return CONNECT_E_ADVISELIMIT;
  }
  m_sinks[slot] = events;
  *cookie = slot + 1;
  return S_OK;
}

HRESULT TQelEventsProxy::Unadvise(uint32_t cookie) {
  if (cookie == 0 || cookie > m_slots || !m_sinks[cookie - 1]) return CONNECT_E_NOCONNECTION;
  IUnknown* sink = m_sinks[cookie - 1];
  // Emptied before the release, so a nested call cannot find or release this sink again.
  m_sinks[cookie - 1] = nullptr;
  sink->Release();
  return S_OK;
}

uint32_t TQelEventsProxy::ConnectionCount() const {
  uint32_t count = 0;
  for (uint32_t i = 0; i < m_slots; ++i) count += m_sinks[i] ? 1 : 0;
  return count;
}

HRESULT TQelEventsProxy::EnumConnections(IEnumConnections** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  uint32_t count = ConnectionCount();
  CONNECTDATA* items = nullptr;
  if (count) {
    items = static_cast<CONNECTDATA*>(QuibMemAlloc(sizeof(CONNECTDATA) * count));
    if (!items) return E_OUTOFMEMORY;
  }
  uint32_t n = 0;
  for (uint32_t i = 0; i < m_slots; ++i) {
    // The temporary array only borrows the sinks; the enumerator takes its own references in
    // Create, before the array is freed.
    if (m_sinks[i]) items[n++] = CONNECTDATA{m_sinks[i], i + 1};
  }
  TQelConnectionEnum* made = TQelConnectionEnum::Create(items, count);
  QuibMemFree(items);
  if (!made) return E_OUTOFMEMORY;
  *out = made;
  return S_OK;
}

void TQelEventsProxy::Deliver(DISPID id, VARIANT* params, uint32_t count) {
  m_cancel = false;
  DISPPARAMS dispParams = {params, nullptr, count, 0};
  // The limit is fixed at the start, so sinks in slots added by Grow during this event wait for
  // the next one. m_slots and m_sinks are still read on each pass, since a sink may cause the
  // array to move or be released.
  const uint32_t slots = m_slots;
  for (uint32_t i = 0; i < slots && !m_cancel; ++i) {
    if (i >= m_slots || !m_sinks[i]) continue;
    IDispatch* sink = nullptr;
    // This reference also keeps the sink alive through Invoke if it disconnects itself there.
    if (FAILED(m_sinks[i]->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&sink))) ||
        !sink)
      continue;
    sink->Invoke(id, GUID_NULL, 0, DISPATCH_METHOD, &dispParams, nullptr, nullptr, nullptr);
    sink->Release();
  }
}

void TQelEventsProxy::FireEvent(DISPID id, const TQelEventArgs& args) {
  // The arguments stay owned by args; only the session is referenced here.
  VARIANT params[QEL_EVENT_MAX_ARGS];
  const uint32_t count = static_cast<uint32_t>(args.Count()) + 1;
  IDispatch* session = EventSession();
  // A sink may drop the last outside reference to the session; this one keeps the session alive
  // until Deliver has returned.
  session->AddRef();
  params[count - 1].vt = VT_DISPATCH;
  params[count - 1].pdispVal = session;
  for (int32_t i = 0; i < args.Count(); ++i) params[count - 2 - static_cast<uint32_t>(i)] = args.At(i);
  Deliver(id, params, count);
  session->Release();
}

HRESULT TQelEventsProxy::FireEventDeferred(DISPID id, const TQelEventArgs& args) {
  auto* event = new TDeferredEvent(this, id);
  if (!event) return E_OUTOFMEMORY;
  if (!event->Fill(EventSession(), args)) {
    event->Release();
    return E_OUTOFMEMORY;
  }
  HRESULT hr = DwemPostMessage2(QuibGetMessageQueue(), event);
  // Drops the creator's reference whether or not posting worked. A posted event lives on through
  // the queue's reference; one that was not posted is destroyed here with its copies.
  event->Release();
  return hr;
}

}  // namespace QELOS
