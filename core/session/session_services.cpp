// TSession: services and managers by group, the connections services move to, ticket
// requests for further services (reservations through the primary connection), buddy
// art and buddy-feed requests, and linked sessions.
#include "core/component/dwem_api.h"
#include "core/net/error.h"
#include "core/net/kemo.h"
#include "core/session/session.h"
#include "interfaces/class_ids.h"
#include "interfaces/signon_authorizers.h"

namespace ZOLT {

namespace {

// Manager class ids: {5BE6gggg-43F9-11D2-9FE0-0060B0883B25}.
constexpr GUID kManagerClassBase = {
    0x5BE60000, 0x43F9, 0x11D2, {0x9F, 0xE0, 0x00, 0x60, 0xB0, 0x88, 0x3B, 0x25}};
// GetManager rejects a group above this. The group is merged into the low 16 bits of Data1, which
// are zero in kManagerClassBase, so a wider number would change the fixed 0x5BE6 part.
constexpr int32_t kMaxGroup = 0xFFFF;
constexpr int32_t kGroupGeneric = 1;
constexpr int32_t kGroupChatNavigation = 0x0D;
constexpr int32_t kGroupChatRoom = 0x0E;
constexpr uint16_t kTlvSslChat = 0x008C;
constexpr uint16_t kTlvExternalService = 0x0028;
constexpr uint16_t kTlvNamedService = 0x0085;
constexpr int32_t kTlvBlockCounted = 1;

// Folds each failure into E_FAIL, including a creation that reports success but yields no object,
// so callers can use the buffer after a plain FAILED test.
HRESULT NewBuffer(KVET::CComPtr<IBuffer>& out) {
  HRESULT hr = DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(&out));
  return SUCCEEDED(hr) && out ? S_OK : E_FAIL;
}

// Holds the caller's requestor and context of one buddy-feed push and hands the answer
// back with the caller's context.
class TBuddyFeedPushContext : public IBuddyFeedPushRequestor,
                              public KVET::CComObjectRootEx<KVET::CComSingleThreadModel> {
 public:
  KVET_BEGIN_COM_MAP(TBuddyFeedPushContext)
  KVET_COM_INTERFACE_ENTRY(IBuddyFeedPushRequestor)
  KVET_END_COM_MAP()

  void Init(IBuddyFeedPushRequestor* requestor, IUnknown* context) {
    m_requestor = requestor;
    m_context = context;
  }
  HRESULT OnBuddyFeedPushComplete(const char16_t* name, IUnknown*) override {
    if (!m_requestor) return S_OK;
    return m_requestor->OnBuddyFeedPushComplete(name, m_context);
  }
  HRESULT OnBuddyFeedPushError(const char16_t* name, IError* error, IUnknown*) override {
    if (!m_requestor) return S_OK;
    return m_requestor->OnBuddyFeedPushError(name, error, m_context);
  }

 private:
  KVET::CComPtr<IBuddyFeedPushRequestor> m_requestor;
  KVET::CComPtr<IUnknown> m_context;
};

}  // namespace

void TSession::ManagerClassId(int32_t group, GUID* out) {
  *out = kManagerClassBase;
  // The group fills the four low hex digits: group 0x0E turns 0x5BE60000 into 0x5BE6000E.
  // ManagerClassId does no range check of its own; GetManager does that for its callers.
  out->Data1 |= static_cast<uint32_t>(group);
  // A failing mapper leaves the formula's class id (its result is otherwise ignored).
  if (m_groupMapper) {
    GUID mapped = *out;
    if (SUCCEEDED(m_groupMapper->GetManagerClassId(group, &mapped))) *out = mapped;
  }
}

// Builds a manager and the service that carries it, and links the two. With keep set, the service
// is also entered in m_services, where GetServiceAndManager finds it for later requests. Both out
// pointers may be null; given ones receive a reference.
HRESULT TSession::CreateServiceAndManager(int32_t group, bool keep, IServiceInternal** service,
                                          IManager** manager) {
  if (service) *service = nullptr;
  if (manager) *manager = nullptr;
  GUID classId;
  ManagerClassId(group, &classId);
  KVET::CComPtr<IManager> made;
  HRESULT hr = DwemCreateSimpleInstance(classId, IID_IManager, reinterpret_cast<void**>(&made));
  if (FAILED(hr)) return hr;
  if (!made) return E_FAIL;
  KVET::CComPtr<IServiceInternal> carrier;
  hr = DwemCreateSimpleInstance(CLSID_Service, IID_IServiceInternal,
                                reinterpret_cast<void**>(&carrier));
  // The service learns its manager before the manager is initialised with the service, so the
  // manager's Init receives a service that already knows its session, manager and group.
  if (FAILED(hr) || !carrier || FAILED(carrier->Init(this, made, group))) return E_FAIL;
  hr = made->Init(Self(), carrier);
  if (FAILED(hr)) return hr;
  // Storing comes after both Init calls, so a half-initialised pair does not enter the map and
  // cannot be found by a later lookup.
  if (keep && !m_services.SetAt(group, carrier.Get())) return E_OUTOFMEMORY;
  // The results are handed over once nothing further can fail. On each error path the out pointers
  // stay null and the local smart pointers release what was made.
  if (service) *service = carrier.Detach();
  if (manager) *manager = made.Detach();
  return S_OK;
}

// Looks a group up without creating anything. S_FALSE means that no service is kept for the group;
// since S_FALSE passes SUCCEEDED, callers have to compare with it explicitly, as ManagerOf does.
HRESULT TSession::GetServiceAndManager(int32_t group, IServiceInternal** service,
                                       IManager** manager) {
  if (service) *service = nullptr;
  if (manager) *manager = nullptr;
  IServiceInternal* kept = nullptr;
  if (!m_services.Lookup(group, kept) || !kept) return S_FALSE;
  KVET::CComPtr<IManager> owner;
  if (FAILED(kept->GetManager(&owner)) || !owner) return E_FAIL;
  if (service) {
    // The caller's out pointer needs a reference of its own, because kept is a plain pointer
    // borrowed from the map.
    kept->AddRef();
    *service = kept;
  }
  if (manager) *manager = owner.Detach();
  return S_OK;
}

// Qualified requests get a fresh pair that is not kept, so their qualifiers cannot affect the
// shared manager of the group. Unqualified requests share one kept pair, made on the first
// request.
HRESULT TSession::ManagerOf(int32_t group, IBuffer* qualifiers, KVET::CComPtr<IManager>& manager) {
  KVET::CComPtr<IServiceInternal> service;
  if (qualifiers) {
    HRESULT hr = CreateServiceAndManager(group, false, &service, &manager);
    if (FAILED(hr)) return hr;
    return service->SetQualifiers(qualifiers);
  }
  HRESULT hr = GetServiceAndManager(group, &service, &manager);
  if (hr == S_FALSE) return CreateServiceAndManager(group, true, &service, &manager);
  return FAILED(hr) ? E_FAIL : S_OK;
}

HRESULT TSession::GetManager(int32_t group, IBuffer* qualifiers, const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // The unsigned comparison covers both ends of the range with one test: -1 becomes 0xFFFFFFFF and
  // is refused just as 0x10000 is.
  if (static_cast<uint32_t>(group) > static_cast<uint32_t>(kMaxGroup)) return E_INVALIDARG;
  KVET::CComPtr<IManager> manager;
  HRESULT hr = ManagerOf(group, qualifiers, manager);
  if (FAILED(hr)) return hr;
  return manager->QueryInterface(iid, out);
}

// Takes an ending service out of the map. E_FAIL means that its group could not be read or has no
// entry.
HRESULT TSession::OnDestroy(IServiceInternal* service) {
  if (!service) return E_INVALIDARG;
  int32_t group = 0;
  IServiceInternal* kept = nullptr;
  if (FAILED(service->GetGroup(&group)) || !m_services.Lookup(group, kept)) return E_FAIL;
  // The identity check matters because a service made for qualifiers has the same group number as
  // the kept one but is not in the map. Its end must not remove the kept service.
  if (kept == service) m_services.RemoveKey(group);
  return S_OK;
}

// Moves count services to a connection opened with the ticket. If from is waiting to reconnect, it
// is connected again itself; otherwise a new connection is made. On failure with a new connection
// the services go through ReturnServices.
HRESULT TSession::MigrateServices(IConnectionInternal* from, int32_t count,
                                  IServiceInternal** services, ITicket* ticket) {
  KVET::CComPtr<IConnectionInternal> target;
  ConnectionState fromState = ConnectionState_Offline;
  // GetState has to succeed before fromState is trusted for the choice. A null from, or one whose
  // state cannot be read, leads to a new connection.
  const bool reuse = from && SUCCEEDED(from->GetState(&fromState)) &&
                     fromState == ConnectionState_ReconnectPending;
  if (reuse) {
    target = from;
  } else {
    HRESULT hr = DwemCreateSimpleInstance(CLSID_Connection, IID_IConnectionInternal,
                                          reinterpret_cast<void**>(&target));
    if (FAILED(hr) || !target ||
        FAILED(
            target->Init(this, from != nullptr, (m_flags & SessionFlags_ConnectionExtra) != 0))) {
      ReturnServices(from, count, services);
      return E_FAIL;
    }
  }
  // Services are attached before Connect, so the connection already has them when it starts. With
  // reuse there is nothing to give back on failure, since the target is the source itself.
  if (FAILED(target->AttachServices(count, services))) {
    if (!reuse) ReturnServices(from, count, services);
    return E_FAIL;
  }
  IProxyDescriptor* proxy = reinterpret_cast<IProxyDescriptor*>(m_proxy.Get());
  HRESULT hr = target->Connect(ticket, proxy, nullptr);
  if (FAILED(hr)) {
    // A reused connection goes on with its retry; a new one has let the services go.
    if (!reuse) ReturnServices(from, count, services);
    return hr;
  }
  // The primary role follows the services: if they came from the primary connection, the target
  // takes its place. With reuse this assigns the same pointer and the list stays untouched.
  if (from && from == m_primaryConnection.Get()) {
    m_primaryConnection = target;
    // The old primary keeps its remaining groups: it stays a connection of the session
    // (shut down at sign-off, dropped when it reports 0) instead of running unowned.
    if (target.Get() != from && !m_secondaryConnections.Find(from) &&
        !m_secondaryConnections.AddTail(from)) {
      return E_OUTOFMEMORY;
    }
  } else if (!m_secondaryConnections.Find(target.Get())) {
    // Find comes first so that a reused secondary connection is not listed twice. OnStateChange
    // removes one entry per offline report, so a duplicate would remain behind.
    if (!m_secondaryConnections.AddTail(target.Get())) return E_OUTOFMEMORY;
  }
  return S_OK;
}

// Services that could not move: back to the live connection they came from, or ended.
void TSession::ReturnServices(IConnectionInternal* from, int32_t count,
                              IServiceInternal** services) {
  ConnectionState state = ConnectionState_Offline;
  // The services return to from if it exists, is not offline and accepts them. If one of these
  // conditions fails, the loop below sends each service to offline with a session error.
  if (from && SUCCEEDED(from->GetState(&state)) && state != ConnectionState_Offline &&
      SUCCEEDED(from->AttachServices(count, services))) {
    return;
  }
  KVET::CComPtr<IError> error;
  KemoMakeError(ErrorCategory_Session, kSessionReasonError, &error);
  for (int32_t i = 0; i < count; ++i) {
    if (services[i]) services[i]->ChangeState(ConnectionState_Offline, error);
  }
}

// Common end of the three service requests: it passes the reservation to the primary connection,
// and so needs one to exist. The answer goes to the caller's requestor with the caller's context.
HRESULT TSession::RequestInternalService(int32_t group, IBuffer* data, ITicketRequestor* requestor,
                                         IUnknown* context) {
  if (!m_primaryConnection) return E_UNEXPECTED;
  KVET::CComPtr<IBuffer> request(data);
  // Under the Ssl flag the two chat groups, 0x0D and 0x0E, get an extra empty TLV. For other
  // groups, or without the flag, data is passed on unchanged and may be null.
  if ((m_flags & SessionFlags_Ssl) && (group == kGroupChatNavigation || group == kGroupChatRoom)) {
    // A copy with the TLV at its end: the caller's buffer stays as it was.
    request.Release();
    if (FAILED(NewBuffer(request)) || (data && FAILED(request->PutBuffer(data)))) return E_FAIL;
    HRESULT hr = KemoPutEmptyTlv(request, kTlvSslChat);
    if (FAILED(hr)) return hr;
  }
  return m_primaryConnection->MakeReservation(group, request, requestor, context);
}

// The service id goes first as a TLV and the caller's data follows it unchanged. The request is
// then made under the generic group, so the chat groups' extra TLV is not added.
HRESULT TSession::RequestExternalService(const GUID& serviceId, IBuffer* data,
                                         ITicketRequestor* requestor, IUnknown* context) {
  KVET::CComPtr<IBuffer> request;
  if (FAILED(NewBuffer(request)) ||
      FAILED(KemoPutUuidTlv(request, kTlvExternalService, serviceId))) {
    return E_FAIL;
  }
  if (data && FAILED(request->PutBuffer(data))) return E_FAIL;
  return RequestInternalService(kGroupGeneric, request, requestor, context);
}

// Nests the request: the name and a TLV block are written to inner, and inner becomes the value of
// a single TLV in request. A null name is written as an empty string.
HRESULT TSession::RequestNamedService(const char16_t* name, ITlvBlock* tlvs,
                                      ITicketRequestor* requestor, IUnknown* context) {
  if (!requestor) return E_POINTER;
  KVET::CComPtr<IBuffer> inner;
  KVET::CComPtr<IBuffer> request;
  if (FAILED(NewBuffer(inner)) || FAILED(NewBuffer(request)) ||
      FAILED(inner->PutString(name ? name : u""))) {
    return E_FAIL;
  }
  if (tlvs) {
    // Dump belongs to IBufferable, so the block has to support that interface too; a block without
    // it fails the request.
    KVET::CComQIPtr<IBufferable, &IID_IBufferable> dumper(tlvs);
    // Without a block a 16-bit zero is written below, so that the field after the name is present
    // in both cases.
    if (!dumper || FAILED(dumper->Dump(inner, kTlvBlockCounted))) return E_FAIL;
  } else if (FAILED(inner->PutU16(0))) {
    return E_FAIL;
  }
  if (FAILED(KemoPutBufferTlv(request, kTlvNamedService, inner))) return E_FAIL;
  return RequestInternalService(kGroupGeneric, request, requestor, context);
}

// Needs a primary connection, but unlike PushBuddyFeed does not test its state. The context
// argument is not used.
HRESULT TSession::QueryPixoItems(IPixoQueryRequestor* requestor, int32_t count, IPixoItem** items,
                                 IUnknown*) {
  if (!m_primaryConnection) return E_UNEXPECTED;
  return m_primaryConnection->QueryPixoItems(count, items, requestor);
}

HRESULT TSession::PushBuddyFeed(IBuddyFeedPushRequestor* requestor, IBuddyFeed* feed,
                                IUnknown* context) {
  if (!requestor || !feed) return E_UNEXPECTED;
  KVET::CComObject<TBuddyFeedPushContext>* made = nullptr;
  HRESULT hr = KVET::CComObject<TBuddyFeedPushContext>::CreateInstance(&made);
  if (FAILED(hr)) return hr;
  // Owns the new object from here on, so the early exit below releases it.
  KVET::CComPtr<IBuddyFeedPushRequestor> push(made);
  made->Init(requestor, context);
  ConnectionState state = ConnectionState_Offline;
  // A primary connection that is missing, cannot tell its state, or is not yet online refuses the
  // push with E_FAIL.
  if (!m_primaryConnection || FAILED(m_primaryConnection->GetState(&state)) ||
      state != ConnectionState_Online) {
    return E_FAIL;
  }
  return m_primaryConnection->PushBuddyFeed(requestor, feed, push);
}

// Makes one session per name, in the order of the names. It is all or nothing: one failing name
// fails the call and leaves *out null. An empty name list gives an empty list and S_OK.
HRESULT TSession::CreateLinkedSessions(IStringList* names, IObjectList** out) {
  if (out) *out = nullptr;
  if (!names || !out) return E_POINTER;
  int32_t count = 0;
  if (FAILED(names->GetCount(&count))) return E_FAIL;
  KVET::CComPtr<IObjectList> list;
  HRESULT hr =
      DwemCreateSimpleInstance(CLSID_ObjectList, IID_IObjectList, reinterpret_cast<void**>(&list));
  if (FAILED(hr) || !list) return E_FAIL;
  for (int32_t i = 0; i < count; ++i) {
    QUIB::TBstr name;
    KVET::CComPtr<ISession> linked;
    if (FAILED(names->GetString(i, name.GetBstrPtr())) || FAILED(MakeLinkedSession(name, &linked)) ||
        FAILED(list->AddObject(linked))) {
      return E_FAIL;  // the sessions made so far go with the list
    }
  }
  *out = list.Detach();
  return S_OK;
}

// A session configured as this one is, signing on as name through this session.
HRESULT TSession::MakeLinkedSession(const QUIB::TBstr& name, ISession** out) {
  KVET::CComPtr<ISession> linked;
  if (FAILED(DwemCreateSimpleInstance(CLSID_Session, IID_ISession, reinterpret_cast<void**>(&linked))) ||
      FAILED(linked->SetClientIdentity(m_clientName.GetString(), m_clientId, m_major, m_minor, m_point,
                                       m_build, m_distribution)) ||
      FAILED(linked->SetLocale(m_language.GetString(), m_country.GetString(),
                               m_thirdLocale.GetString())) ||
      FAILED(linked->SetConfiguration(m_serviceHost.GetString(), m_servicePort,
                                      reinterpret_cast<IProxyDescriptor*>(m_proxy.Get()), m_flags))) {
    return E_FAIL;
  }
  // The linked session signs on through this one: its authorizer is initialised with Self() and
  // given the linked name, and no password is passed. The new session is only configured here; no
  // sign-on is started.
  KVET::CComPtr<IQovAuthorizer> authorizer;
  if (FAILED(DwemCreateSimpleInstance(CLSID_QovAuthorizer, IID_IQovAuthorizer,
                                      reinterpret_cast<void**>(&authorizer))) ||
      FAILED(authorizer->Init(Self())) || FAILED(authorizer->SetUsername(name.GetString())) ||
      FAILED(linked->SetAuthorizer(authorizer))) {
    return E_FAIL;
  }
  *out = linked.Detach();
  return S_OK;
}

}  // namespace ZOLT
