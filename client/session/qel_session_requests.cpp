// TQelSession's asynchronous host requests and alerts: each request is started with a
// context carrying a new transaction id (handed to the host at once) and a requestor
// (TQelRequestor) that turns the answer into one event with that id; alert
// notifications reach the host as event 110.
#include "client/session/qel_context.h"
#include "client/session/qel_event_args.h"
#include "client/session/qel_helpers.h"
#include "client/session/qel_instance.h"
#include "client/session/qel_location.h"
#include "client/session/qel_requestor.h"
#include "client/session/qel_session.h"
#include "client/session/qel_string_lists.h"
#include "interfaces/class_ids.h"
#include "interfaces/contacts_locate_manager.h"
#include "interfaces/contacts_user_lookup.h"
#include "interfaces/dwem_api.h"
#include "interfaces/messaging_services.h"
#include "interfaces/net_buffer.h"
#include "interfaces/qel_contacts.h"
#include "interfaces/session_service.h"
#include "interfaces/signon_authorizers.h"
#include "runtime/bstr.h"

namespace QELOS {

namespace {

constexpr uint16_t kAlertCommand = 7;
// The own record's user-class flag of the main online service's accounts.
constexpr uint32_t kMainServiceFlag = 0x4;
// Passed unchanged with each warning; a report carries the caller's text in its place.
constexpr int32_t kWarnFlags = 1;

// The context and requestor of one request; the id goes to *id.
HRESULT StartRequest(TQelSession* session, int32_t* id, TQelPtr<TQelContext>& context,
                     TQelPtr<TQelRequestor>& requestor) {
  // The context comes first because it takes the id. If the requestor then fails, the caller's id
  // has already been handed to Create, so callers go by the result and not by the id.
  HRESULT hr = TQelContext::Create(id, context.Out());
  if (SUCCEEDED(hr)) hr = TQelRequestor::Create(session, requestor.Out());
  return hr;
}

// Folds an empty manager slot, a refused interface and a null result into one E_UNEXPECTED. After
// S_OK, out is non-null and callers use it unchecked.
template <class I>
HRESULT ManagerOf(IManager* manager, const GUID& iid, TQelPtr<I>& out) {
  if (!manager || FAILED(manager->QueryInterface(iid, out.OutVoid())) || !out) return E_UNEXPECTED;
  return S_OK;
}

}  // namespace

// Passes the alert to the alert manager's IServiceOwner side and returns its answer. No context or
// requestor is made, since the host did not ask for anything and awaits no id.
HRESULT TQelSession::HandleAlert(const VARIANT& value) {
  TQelPtr<IServiceOwner> owner;
  HRESULT hr = ManagerOf(m_coreManagers[kAlertManager], IID_IServiceOwner, owner);
  if (FAILED(hr)) return hr;
  TQelPtr<IBuffer> buffer;
  // The query's result is deliberately not tested. A value of another type, or an object without
  // IBuffer, leaves the buffer null and the alert is still delivered.
  if (value.vt == VT_UNKNOWN && value.punkVal)
    value.punkVal->QueryInterface(IID_IBuffer, buffer.OutVoid());
  return owner->OnKemoArrival(nullptr, kAlertCommand, buffer.Get(), 0, nullptr, false);
}

// Accepts one name or an array of names and sends both as a list. The conversion and the manager
// lookup come before StartRequest, so bad input or a missing manager returns an error without
// touching *id.
HRESULT TQelSession::LookupUsers(VARIANT names, int32_t* id) {
  TQelPtr<IStringList> list;
  HRESULT hr = S_OK;
  // A string must match the type exactly, while an array is recognised by its flag bit alone. For
  // example 0x2008 (array of BSTR) and 0x200C (array of VARIANT) both go to SafeArrayToStringList,
  // whose result decides. A null BSTR counts as an empty string.
  if (names.vt == VT_BSTR)
    hr = AddToStringList(names.bstrVal ? names.bstrVal : u"", list.Out());
  else if (names.vt & VT_ARRAY)
    hr = SafeArrayToStringList(names.parray, list.Out());
  else
    return E_INVALIDARG;
  if (FAILED(hr)) return hr;
  TQelPtr<ILocateManager> locate;
  hr = ManagerOf(m_coreManagers[kLocateManager], IID_ILocateManager, locate);
  TQelPtr<TQelContext> context;
  TQelPtr<TQelRequestor> requestor;
  if (SUCCEEDED(hr)) hr = StartRequest(this, id, context, requestor);
  if (FAILED(hr)) return hr;
  return locate->RequestGroupInfo(requestor.Get(), list.Get(), context.Get());
}

// The query's type picks the search: an object goes to SearchLocations, a string is told apart by
// its prefix. The request is started before the query is examined, so *id may be filled even when
// an error comes back.
HRESULT TQelSession::SearchDirectory(VARIANT query, int32_t* id) {
  TQelPtr<TQelContext> context;
  TQelPtr<TQelRequestor> requestor;
  HRESULT hr = StartRequest(this, id, context, requestor);
  if (FAILED(hr)) return hr;
  if (query.vt == VT_UNKNOWN || query.vt == VT_DISPATCH)
    return SearchLocations(query.vt == VT_UNKNOWN ? query.punkVal : query.pdispVal,
                           requestor.Get(), context.Get());
  if (query.vt != VT_BSTR) return E_INVALIDARG;
  QUIB::TBstr text(query.bstrVal ? query.bstrVal : u"");
  static constexpr char16_t kRilk[] = u"rilk:";
  static constexpr char16_t kUserLookup[] = u"userlookup:";
  // The lengths 5 and 11 are those of the two prefixes and must change with them. "UserLookup:abc"
  // matches on its first 11 characters regardless of case, and Mid(11) leaves "abc". A shorter
  // string such as "user" matches neither and is refused.
  if (text.Left(5).CompareNoCase(kRilk) == 0) return E_NOTIMPL;
  if (text.Left(11).CompareNoCase(kUserLookup) != 0) return E_INVALIDARG;
  TQelPtr<IUserLookupManager> lookup;
  hr = ManagerOf(m_coreManagers[kUserLookupManager], IID_IUserLookupManager, lookup);
  if (FAILED(hr)) return hr;
  QUIB::TBstr address = text.Mid(11);
  return lookup->RequestScreenNames(requestor.Get(), address.GetString(), context.Get());
}

// Uses the context and requestor already started by SearchDirectory. A null object inside the
// variant gives E_NOTIMPL, a non-null object of the wrong kind E_INVALIDARG.
HRESULT TQelSession::SearchLocations(IUnknown* object, TQelRequestor* requestor,
                                     TQelContext* context) {
  if (!object) return E_NOTIMPL;
  TQelPtr<TQelLocation> location;
  // The query yields the class itself and not a public interface, because GetBlock is called on it
  // directly. An object that does not answer to this id is refused.
  if (FAILED(object->QueryInterface(IID_TQelLocation, location.OutVoid())) || !location)
    return E_INVALIDARG;
  TQelPtr<ITlvBlock> block;
  HRESULT hr = location->GetBlock(block.Out());
  if (FAILED(hr)) return hr;
  TQelPtr<ILocateManager> locate;
  hr = ManagerOf(m_coreManagers[kLocateManager], IID_ILocateManager, locate);
  if (FAILED(hr)) return hr;
  return locate->RequestLocationInfo(requestor, block.Get(), 0, context);
}

// A null address or text is sent as an empty string; neither is checked here.
HRESULT TQelSession::SendInviteMail(const char16_t* address, const char16_t* text, int32_t* id) {
  TQelPtr<IInviteManager> invite;
  HRESULT hr = ManagerOf(m_coreManagers[kInviteManager], IID_IInviteManager, invite);
  TQelPtr<TQelContext> context;
  TQelPtr<TQelRequestor> requestor;
  if (SUCCEEDED(hr)) hr = StartRequest(this, id, context, requestor);
  if (FAILED(hr)) return hr;
  return invite->SendInvite(requestor.Get(), address ? address : u"", text ? text : u"",
                            context.Get());
}

HRESULT TQelSession::ConfirmAccount(int32_t* id) {
  TQelPtr<IAdminManager> admin;
  // A missing manager is reported as E_FAIL here, unlike the E_UNEXPECTED of the other requests.
  if (FAILED(ManagerOf(m_coreManagers[kAdminManager], IID_IAdminManager, admin))) return E_FAIL;
  TQelPtr<TQelContext> context;
  TQelPtr<TQelRequestor> requestor;
  HRESULT hr = StartRequest(this, id, context, requestor);
  if (FAILED(hr)) return hr;
  return admin->ConfirmAccount(requestor.Get(), context.Get());
}

namespace {

// The data of an external service request as a buffer (null for VT_EMPTY).
HRESULT ServiceData(const VARIANT& data, TQelPtr<IBuffer>& out) {
  // Leaves out untouched, so the caller must pass in an empty pointer.
  if (data.vt == VT_EMPTY) return S_OK;
  // The type must be exactly 0x2011, an array of bytes; arrays of other elements are refused.
  if (data.vt == (VT_ARRAY | VT_UI1)) return SafeArrayToBuffer(data.parray, out.Out());
  if (data.vt != VT_BSTR) return E_INVALIDARG;
  HRESULT hr = DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, out.OutVoid());
  if (SUCCEEDED(hr) && !out) hr = E_OUTOFMEMORY;
  if (SUCCEEDED(hr)) hr = out->PutUtf8String(data.bstrVal ? data.bstrVal : u"");
  // Writing moves the position past the text, so it is set back for the reader to start at the
  // first byte.
  if (SUCCEEDED(hr)) hr = out->SetPosition(0);
  return hr;
}

}  // namespace

// The first character selects the route: "{" means a class id for an external service, anything
// else a name for which the authorizer is asked for a ticket. Only the first route looks at data.
HRESULT TQelSession::RequestService(const char16_t* service, VARIANT data, int32_t* id) {
  if (!service || !*service) return E_INVALIDARG;
  TQelPtr<TQelContext> context;
  TQelPtr<TQelRequestor> requestor;
  HRESULT hr = StartRequest(this, id, context, requestor);
  if (FAILED(hr)) return hr;
  if (service[0] == u'{') {
    TQelPtr<IBuffer> buffer;
    hr = ServiceData(data, buffer);
    if (FAILED(hr)) return hr;
    GUID guid;
    // A malformed id such as "{abc" ends here and is not retried as a service name.
    if (FAILED(DwemCLSIDFromString(service, &guid))) return E_INVALIDARG;
    if (!m_coreSession) return E_UNEXPECTED;
    return m_coreSession->RequestExternalService(guid, buffer.Get(), requestor.Get(), context.Get());
  }
  TQelPtr<IAuthorizer> authorizer;
  if (!m_coreSession || FAILED(m_coreSession->GetAuthorizer(authorizer.Out())) || !authorizer)
    return E_UNEXPECTED;
  TQelPtr<IOpenAuthorizer> open;
  TQelPtr<IYutAuthorizer> yut;
  // The order matters for an authorizer offering both interfaces: the open one wins. With neither,
  // the request ends in QEL_E_CODE_0217.
  if (SUCCEEDED(authorizer->QueryInterface(IID_IOpenAuthorizer, open.OutVoid())) && open)
    return open->RequestTicket2(requestor.Get(), service, context.Get());
  if (SUCCEEDED(authorizer->QueryInterface(IID_IYutAuthorizer, yut.OutVoid())) && yut)
    return yut->RequestTicket2(requestor.Get(), service, context.Get());
  return QEL_E_CODE_0217;
}

// S_OK means yes; S_FALSE means no, or that the flags could not be read; E_UNEXPECTED means there
// is no own record. S_FALSE passes SUCCEEDED, so callers must compare with S_OK. Flags of 0x5 give
// S_OK, 0x3 gives S_FALSE.
HRESULT TQelSession::IsMainServiceAccount() {
  IUser* own = m_ownInstance ? m_ownInstance->Record() : nullptr;
  uint32_t flags = 0;
  if (!own) return E_UNEXPECTED;
  if (FAILED(own->GetFlags(&flags))) return S_FALSE;
  return (flags & kMainServiceFlag) ? S_OK : S_FALSE;
}

// With report set, files a report with the text; otherwise sends a warning and ignores the text.
// The account check applies to reports only and precedes the null check, so its error wins when
// both fail.
HRESULT TQelSession::ReportUser(IQelUser* user, bool report, const char16_t* text, int32_t* id) {
  if (report && IsMainServiceAccount() != S_OK) return E_UNEXPECTED;
  if (!user) return E_POINTER;
  TQelPtr<ITolvManager> tolv;
  HRESULT hr = GetTolvManager(tolv.Out());
  if (FAILED(hr)) return hr;
  BSTR name = nullptr;
  hr = user->get_Name(&name);
  if (FAILED(hr)) return hr;
  // The name returned by get_Name belongs to this method. It is copied and freed at once, so the
  // later returns have nothing to release and the copy lives through the call.
  QUIB::TBstr held(name ? name : u"");
  QuibFreeString(name);
  TQelPtr<TQelContext> context;
  TQelPtr<TQelRequestor> requestor;
  hr = StartRequest(this, id, context, requestor);
  if (FAILED(hr)) return hr;
  if (report)
    return tolv->ReportUser(requestor.Get(), held.GetString(), text ? text : u"", context.Get());
  return tolv->WarnUser(requestor.Get(), held.GetString(), kWarnFlags, context.Get());
}

}  // namespace QELOS
