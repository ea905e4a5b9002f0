// ZOLT::TRequestMapper (CLSID_RequestMapper): request ids handed out from a range and
// mapped to the caller's pending contexts, which expire after a time-out and are
// reported to the owner (IRequestMapperOwner::OnTimeout) by a repeating purge timer.
//
// Threads: the owner's thread only; the purge timer fires there.
#ifndef CORE_NET_REQUEST_MAPPER_H
#define CORE_NET_REQUEST_MAPPER_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_request_mapper.h"
#include "interfaces/net_timer.h"
#include "runtime/typed_containers.h"

namespace ZOLT {

class TRequestMapper : public IRequestMapper,
                       public ITimerOwner,
                       public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                       public KVET::CComCoClass<TRequestMapper, &CLSID_RequestMapper> {
 public:
  KVET_BEGIN_COM_MAP(TRequestMapper)
  KVET_COM_INTERFACE_ENTRY(IRequestMapper)
  KVET_COM_INTERFACE_ENTRY(ITimerOwner)
  KVET_END_COM_MAP()

  // One pending request: when it was added or last kept pending, and its context.
  class TContext : public KVET::TUnknown {
   public:
    TContext(uint32_t time, IUnknown* context) : m_time(time), m_context(context) {}
    uint32_t m_time;
    KVET::CComPtr<IUnknown> m_context;
  };

  void FinalRelease();

  HRESULT SetOwner(IRequestMapperOwner* owner) override;
  HRESULT SetConfiguration(int32_t timeoutSeconds, int32_t purgeSeconds) override;
  HRESULT SetMinMaxRequestId(uint32_t upper, uint32_t lower) override;
  HRESULT GetConfiguration(int32_t* timeoutSeconds, int32_t* purgeSeconds) override;
  HRESULT GetMinMaxRequestId(uint32_t* lower, uint32_t* upper) override;
  HRESULT AddRequest(uint32_t id, IUnknown* context) override;
  HRESULT RemoveRequest(uint32_t id) override;
  HRESULT LookupRequest(uint32_t id, IUnknown** context) override;
  HRESULT KeepRequestPending(uint32_t id) override;
  HRESULT PurgeRequests(bool notify) override;
  HRESULT GenerateId(uint32_t* id) override;
  HRESULT GenerateIdWithData(uint16_t data, uint32_t* id) override;

  HRESULT OnTimer(ITimer* timer) override;

 private:
  using TContextMap = QUIB::TTypedComPtrMap<QUIB::TPtrFromIntMap<uint32_t>, uint32_t, TContext*>;

  HRESULT StartPurgeTimer();
  bool IsExpired(const TContext* entry, uint32_t now) const;
  // Removes the entries that are expired (or all) and tells the owner when notify.
  void PurgeContexts(bool all, bool notify);
  // Up to most ids of entries that are expired (or all) into ids; how many.
  int TakeIds(bool all, uint32_t now, uint32_t* ids, int most);
  // A candidate id, with the data in its lower half when withData.
  HRESULT CreateId(uint16_t data, bool withData, uint32_t* out);
  bool IsPending(uint32_t id) { return m_requests.Lookup(id) != nullptr; }

  static constexpr int kPurgeBatch = 32;

  int32_t m_timeoutSeconds = 30;
  int32_t m_purgeSeconds = 10;
  uint32_t m_lowerId = 1;
  uint32_t m_upperId = 0x7FFFFFFF;
  TContextMap m_requests{10};
  KVET::CComPtr<ITimer> m_purgeTimer;
  IRequestMapperOwner* m_owner = nullptr;
};

}  // namespace ZOLT

#endif  // CORE_NET_REQUEST_MAPPER_H
