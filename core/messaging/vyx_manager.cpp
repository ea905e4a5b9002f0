/*
 * Sends opaque queries through the service and brings each answer back to the listeners with the
 * context its caller gave. That context is wrapped in a request object which travels with the
 * command and is unwrapped when a reply, an error or a time-out returns it. Init must come first:
 * it stores the service and makes this object its owner, the role in which it receives arrivals
 * and time-outs.
 */
#include "core/messaging/vyx_manager.h"

#include "core/component/object_map.h"
#include "core/component/request_context.h"
#include "core/net/error.h"
#include "core/net/kemo.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TVyxManager)

namespace {

constexpr uint16_t kError = 1;
constexpr uint16_t kQuery = 2;
constexpr uint16_t kReply = 3;
constexpr uint16_t kTagData = 1;

// {5D2C7A40-1E93-4F68-B0A5-6C3E2D19F874}
constexpr GUID IID_TVyxContext = {
    0x5D2C7A40, 0x1E93, 0x4F68, {0xB0, 0xA5, 0x6C, 0x3E, 0x2D, 0x19, 0xF8, 0x74}};

}  // namespace

// One query: the caller's context.
struct TVyxContext : public TRequestContext<TVyxContext, &IID_TVyxContext> {
  // May be null. The wrapper is created even then, so a query without a context can still be
  // recognised as a query when it fails.
  KVET::CComPtr<IUnknown> context;
};

HRESULT TVyxManager::Init(ISession* session, IService* service) {
  if (!service) return E_POINTER;
  m_session = session;
  m_service = service;
  return service->SetOwner(static_cast<IServiceOwner*>(this));
}

HRESULT TVyxManager::QueryDatabase(IBuffer* query, IUnknown* context) {
  if (!m_service) return E_UNEXPECTED;
  if (!query) return E_POINTER;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(CreateKemoPayload(&payload))) return E_FAIL;
  // The query is wrapped in TLV 1 as it stands; its content is not examined.
  if (FAILED(KemoPutBufferTlv(payload, kTagData, query))) return E_FAIL;
  KVET::CComPtr<TVyxContext> request(new TVyxContext);
  if (!request) return E_OUTOFMEMORY;
  request->context = context;
  return m_service->SendKemo(kQuery, payload, static_cast<IUnknown*>(request.Get()));
}

HRESULT TVyxManager::SetQueryTimeoutPeriod(int32_t seconds) {
  if (!m_service) return E_UNEXPECTED;
  return m_service->SetRequestTimeoutPeriod(seconds);
}

HRESULT TVyxManager::OnKemoArrival(IService*, uint16_t subtype, IBuffer* command, uint16_t,
                                   IUnknown* context, bool more) {
  if (!command) return E_POINTER;
  if (subtype == kError) {
    KVET::CComPtr<IError> error;
    if (FAILED(KemoMakeError(command, &error))) return E_FAIL;
    HandleFailure(context, error);
    return S_OK;
  }
  // Other command types are accepted and dropped, without an error to the service.
  if (subtype != kReply) return S_OK;
  KVET::CComPtr<ITlvBlock> block;
  KVET::CComPtr<IBuffer> reply;
  if (FAILED(command->GetTlvBlock(&block)) || FAILED(block->GetValueAsBuffer(kTagData, &reply)))
    return E_FAIL;
  // A reply that comes without a query's wrapper still reaches the listeners, with a null context,
  // whereas HandleFailure drops such a failure.
  TVyxContext* request = TVyxContext::From(context);
  IUnknown* callerContext = request ? request->context.Get() : nullptr;
  KVET::CComPtr<IVyxManager> alive(this);
  m_listeners.ForEach([&](IVyxManagerListener* listener) {
    listener->OnQueryReply(reply, callerContext, more);
  });
  return S_OK;
}

HRESULT TVyxManager::OnTimeout(IService*, uint16_t, IUnknown* context) {
  KVET::CComPtr<IError> error;
  // The time-out is made into an IError so that listeners get it through OnQueryError, just like
  // an error sent by the server.
  if (FAILED(KemoMakeError(ErrorCategory_Service, kServiceRequestTimeout, &error))) return E_FAIL;
  HandleFailure(context, error);
  return S_OK;
}

void TVyxManager::HandleFailure(IUnknown* context, IError* error) {
  TVyxContext* request = TVyxContext::From(context);
  if (!request) return;  // only queries fail to the listeners
  KVET::CComPtr<IVyxManager> alive(this);
  m_listeners.ForEach(
      [&](IVyxManagerListener* listener) { listener->OnQueryError(error, request->context); });
}

}  // namespace ZOLT
