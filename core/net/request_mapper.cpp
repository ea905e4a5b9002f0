#include "core/net/request_mapper.h"

#include "core/component/object_map.h"
#include "core/net/timer.h"
#include "runtime/crt_table.h"
#include "runtime/thread.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TRequestMapper)

namespace {
// Random draws before the generator falls back to a scan for a free id.
constexpr int kRandomTries = 32;
}  // namespace

void TRequestMapper::FinalRelease() {
  if (m_purgeTimer) {
    m_purgeTimer->Stop();
    m_purgeTimer->SetOwner(nullptr);
    m_purgeTimer.Release();
  }
  m_requests.RemoveAll();
}

HRESULT TRequestMapper::SetOwner(IRequestMapperOwner* owner) {
  if (!owner) return E_POINTER;
  m_owner = owner;
  return S_OK;
}

HRESULT TRequestMapper::SetConfiguration(int32_t timeoutSeconds, int32_t purgeSeconds) {
  if (!m_requests.IsEmpty()) return E_FAIL;
  m_timeoutSeconds = timeoutSeconds;
  m_purgeSeconds = purgeSeconds;
  return S_OK;
}

HRESULT TRequestMapper::SetMinMaxRequestId(uint32_t upper, uint32_t lower) {
  if (!m_requests.IsEmpty()) return E_FAIL;
  // Ids fit in 31 bits, and the range must hold at least one id.
  if (lower == 0 || upper >= 0x80000000u || lower >= upper) return E_FAIL;
  m_upperId = upper;
  m_lowerId = lower;
  return S_OK;
}

HRESULT TRequestMapper::GetConfiguration(int32_t* timeoutSeconds, int32_t* purgeSeconds) {
  if (timeoutSeconds) *timeoutSeconds = m_timeoutSeconds;
  if (purgeSeconds) *purgeSeconds = m_purgeSeconds;
  return S_OK;
}

HRESULT TRequestMapper::GetMinMaxRequestId(uint32_t* lower, uint32_t* upper) {
  if (lower) *lower = m_lowerId;
  if (upper) *upper = m_upperId;
  return S_OK;
}

HRESULT TRequestMapper::AddRequest(uint32_t id, IUnknown* context) {
  KVET::CComPtr<TContext> entry = new TContext(QuibGetMilliseconds(), context);
  if (!entry) return E_OUTOFMEMORY;
  if (m_requests.IsEmpty() && FAILED(StartPurgeTimer())) return E_FAIL;
  if (!m_requests.SetAt(id, entry)) {
    if (m_requests.IsEmpty() && m_purgeTimer) m_purgeTimer->Stop();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT TRequestMapper::RemoveRequest(uint32_t id) {
  if (!m_requests.RemoveKey(id)) return S_FALSE;
  if (m_requests.IsEmpty() && m_purgeTimer) m_purgeTimer->Stop();
  return S_OK;
}

HRESULT TRequestMapper::LookupRequest(uint32_t id, IUnknown** context) {
  if (!context) return E_POINTER;
  *context = nullptr;
  QUIB::POSITION pos = m_requests.Lookup(id);
  if (!pos) return E_FAIL;
  return TContextMap::GetValueAt(pos)->m_context.CopyTo(context);
}

HRESULT TRequestMapper::KeepRequestPending(uint32_t id) {
  QUIB::POSITION pos = m_requests.Lookup(id);
  if (!pos) return E_FAIL;
  TContextMap::GetValueAt(pos)->m_time = QuibGetMilliseconds();
  return S_OK;
}

HRESULT TRequestMapper::PurgeRequests(bool notify) {
  PurgeContexts(true, notify);
  return S_OK;
}

HRESULT TRequestMapper::GenerateId(uint32_t* id) { return CreateId(0, false, id); }

HRESULT TRequestMapper::GenerateIdWithData(uint16_t data, uint32_t* id) {
  return CreateId(data, true, id);
}

HRESULT TRequestMapper::OnTimer(ITimer* /*timer*/) {
  PurgeContexts(false, true);
  return S_OK;
}

HRESULT TRequestMapper::StartPurgeTimer() {
  if (m_purgeSeconds < 0) return S_OK;
  if (!m_purgeTimer && FAILED(ZoltCreateTimer(this, &m_purgeTimer))) return E_FAIL;
  int64_t ms = static_cast<int64_t>(m_purgeSeconds) * 1000;
  if (ms > 0x7FFFFFFF) ms = 0x7FFFFFFF;
  HRESULT hr = m_purgeTimer->Start(static_cast<int32_t>(ms), true);
  return FAILED(hr) ? E_FAIL : S_OK;
}

// The elapsed time is taken modulo 2^32, so expiry holds across the clock's wrap.
bool TRequestMapper::IsExpired(const TContext* entry, uint32_t now) const {
  uint32_t elapsed = now - entry->m_time;
  return static_cast<int64_t>(elapsed) > static_cast<int64_t>(m_timeoutSeconds) * 1000;
}

void TRequestMapper::PurgeContexts(bool all, bool notify) {
  // The ids are taken first, a batch at a time on the stack (nothing to allocate, so none
  // is missed): the owner may add or remove entries from OnTimeout. At most as many
  // entries as there were at the start are looked at.
  KVET::CComPtr<IRequestMapper> self(this);  // the owner may release the mapper
  const uint32_t now = QuibGetMilliseconds();
  for (int left = m_requests.GetCount(); left > 0;) {
    uint32_t ids[kPurgeBatch];
    const int taken = TakeIds(all, now, ids, left < kPurgeBatch ? left : kPurgeBatch);
    for (int i = 0; i < taken; ++i) {
      QUIB::POSITION pos = m_requests.Lookup(ids[i]);
      if (!pos) continue;
      KVET::CComPtr<TContext> entry = TContextMap::GetValueAt(pos);
      if (!all && !IsExpired(entry, now)) continue;  // kept pending meanwhile
      RemoveRequest(ids[i]);
      if (notify && m_owner) m_owner->OnTimeout(this, ids[i], entry->m_context);
    }
    if (taken < kPurgeBatch) break;
    left -= taken;
  }
}

int TRequestMapper::TakeIds(bool all, uint32_t now, uint32_t* ids, int most) {
  int taken = 0;
  for (QUIB::POSITION pos = m_requests.GetStartPosition(); pos && taken < most;) {
    QUIB::POSITION entry = pos;
    m_requests.GetNext(pos);
    if (all || IsExpired(TContextMap::GetValueAt(entry), now))
      ids[taken++] = TContextMap::GetKeyAt(entry);
  }
  return taken;
}

HRESULT TRequestMapper::CreateId(uint16_t data, bool withData, uint32_t* out) {
  if (!out) return E_POINTER;
  *out = 0;
  const uint32_t upper = withData ? (m_upperId >> 16) : m_upperId;
  if (m_lowerId >= upper) return E_FAIL;  // no id in the range
  const uint32_t span = upper - m_lowerId;
  auto candidate = [&](uint32_t v) { return withData ? ((v << 16) | data) : v; };
  uint32_t v = 0;
  for (int i = 0; i < kRandomTries; ++i) {
    v = m_lowerId + static_cast<uint32_t>(quib_rand()) % span;
    if (!IsPending(candidate(v))) {
      *out = candidate(v);
      return S_OK;
    }
  }
  // A crowded range: walk it once from the last draw.
  for (uint32_t step = 1; step < span; ++step) {
    uint32_t w = m_lowerId + (v - m_lowerId + step) % span;
    if (!IsPending(candidate(w))) {
      *out = candidate(w);
      return S_OK;
    }
  }
  return E_FAIL;
}

}  // namespace ZOLT
