/*
 * Turns the answers of asynchronous core requests into host events. The On... methods, for success
 * or error, boil an answer down to a result code and a payload; a Fire... helper adds the
 * transaction id from the context and fires the event through the session. The helpers ask
 * GetSession first and fire nothing once it gives null. Payloads that own memory are cleared by
 * the method that made them, after the event has been fired. E-mail and location searches share
 * FireLookup, and warnings and reports share FireReport, so the host gets the same event for both
 * of a pair.
 */
#include "client/session/qel_requestor.h"

#include <vector>

#include "client/conversations/qel_contact_arrays.h"
#include "client/conversations/qel_user.h"
#include "client/session/qel_context.h"
#include "client/session/qel_error_map.h"
#include "client/session/qel_event_args.h"
#include "client/session/qel_location.h"
#include "client/session/qel_service_ticket.h"
#include "client/session/qel_session.h"
#include "client/session/qel_string_lists.h"
#include "interfaces/dwem_api.h"
#include "interfaces/net_buffer.h"
#include "interfaces/session_user.h"
#include "interfaces/signon_service_ticket.h"
#include "runtime/alloc_string.h"
#include "runtime/bstr.h"

namespace QELOS {

namespace {

// Groups whose errors the answers map.
constexpr int32_t kTolvGroup = 4;
constexpr int32_t kUserLookupGroup = 10;
constexpr int32_t kReportSubtype = 9;

// The mapped error of a failed answer; never a success.
HRESULT Mapped(IError* error, int32_t group, int32_t subtype) {
  HRESULT result = ZoltToQelError(error, group, subtype);
  return SUCCEEDED(result) ? E_FAIL : result;
}

// A VT_VARIANT array of the strings of list (VT_ERROR with the failure when it cannot be
// made).
VARIANT NamesVariant(IStringList* list) {
  VARIANT value;
  DwemVarInit(&value);
  SAFEARRAY* array = nullptr;
  HRESULT hr = list ? StringListToSafeArray(*list, &array) : E_POINTER;
  if (SUCCEEDED(hr)) {
    // The variant owns the array from here, so whoever receives it must clear it with
    // DwemVarClear.
    value.vt = VT_ARRAY | VT_VARIANT;
    value.parray = array;
  } else {
    value.vt = VT_ERROR;
    value.scode = hr;
  }
  return value;
}

// The ticket as the host sees it: a service-ticket object, else its cookie as UTF-8
// text, else nothing.
VARIANT TicketValue(ITicket* ticket) {
  VARIANT value;
  DwemVarInit(&value);
  TQelPtr<IServiceTicket> service;
  // A ticket that is an IServiceTicket stays with this branch: if the wrapper object cannot be
  // made, the value stays empty and the cookie is not tried.
  if (SUCCEEDED(ticket->QueryInterface(IID_IServiceTicket, service.OutVoid())) && service) {
    TQelServiceTicket* object = nullptr;
    if (SUCCEEDED(TQelServiceTicket::Create(service.Get(), &object))) {
      // The reference from Create passes to the variant and goes when the variant is cleared.
      value.vt = VT_DISPATCH;
      value.pdispVal = object;
    }
    return value;
  }
  int32_t size = 0;
  if (FAILED(ticket->GetCookieSize(&size)) || size < 0) return value;
  // One byte more than the cookie, so that a cookie of 0 bytes still asks for a block of 1 byte.
  // The text is made from size bytes and needs no terminator.
  char* bytes = static_cast<char*>(QuibMemAlloc(static_cast<size_t>(size) + 1));
  if (!bytes) return value;
  if (SUCCEEDED(ticket->GetCookieData(reinterpret_cast<uint8_t*>(bytes)))) {
    QUIB::TBstr text;
    if (text.TryAssign(bytes, size, u"utf-8")) value.bstrVal = text.Copy();
    if (value.bstrVal) value.vt = VT_BSTR;
  }
  QuibMemFree(bytes);
  return value;
}

}  // namespace

HRESULT TQelRequestor::Create(TQelSession* session, TQelRequestor** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!session) return E_POINTER;
  TQelRequestor* requestor = new TQelRequestor();
  if (!requestor) return E_OUTOFMEMORY;
  // Init ties the requestor to the session; when it fails, Release gives up the one reference and
  // with it the object.
  HRESULT hr = requestor->Init(session);
  if (FAILED(hr)) {
    requestor->Release();
    return hr;
  }
  *out = requestor;
  return S_OK;
}

HRESULT TQelRequestor::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  IUnknown* face = nullptr;
  // IUnknown is answered through IUserLookupRequestor, one fixed base of the eight, so that two
  // queries for IUnknown give the same pointer, as COM identity requires.
  if (iid == IID_IUnknown || iid == IID_IUserLookupRequestor)
    face = static_cast<IUserLookupRequestor*>(this);
  else if (iid == IID_IInviteRequestor)
    face = static_cast<IInviteRequestor*>(this);
  else if (iid == IID_ITicketRequestor)
    face = static_cast<ITicketRequestor*>(this);
  else if (iid == IID_IAdminConfirmAccountRequestor)
    face = static_cast<IAdminConfirmAccountRequestor*>(this);
  else if (iid == IID_ITolvWarningRequestor)
    face = static_cast<ITolvWarningRequestor*>(this);
  else if (iid == IID_ITolvReportRequestor)
    face = static_cast<ITolvReportRequestor*>(this);
  else if (iid == IID_ILocateGroupInfoRequestor)
    face = static_cast<ILocateGroupInfoRequestor*>(this);
  else if (iid == IID_ILocateLocationRequestor)
    face = static_cast<ILocateLocationRequestor*>(this);
  if (!face) return E_NOINTERFACE;
  face->AddRef();
  *out = face;
  return S_OK;
}

// Serves the invitation and account answers, whose events differ in the event number alone. The &&
// chain stops at the first argument that cannot be added, and then no event is fired, rather than
// one with missing arguments.
void TQelRequestor::FireResult(int32_t event, IUnknown* context, HRESULT result) {
  TQelSession* session = GetSession();
  TQelEventArgs args;
  if (session && args.AddI4(TQelContext::TransIdOf(context)) && args.AddI4(result))
    session->Events().FireEvent(event, args);
}

// E-mail searches.

void TQelRequestor::FireLookup(IUnknown* context, HRESULT result, const VARIANT& names) {
  // The variant stays with the caller, which clears it once this returns.
  TQelSession* session = GetSession();
  TQelEventArgs args;
  if (session && args.AddI4(TQelContext::TransIdOf(context)) && args.AddI4(result) &&
      args.AddVariant(names))
    session->Events().FireEvent(QelEvent_OnLookupUsersResult, args);
}

HRESULT TQelRequestor::OnRequestScreenNamesComplete(const char16_t*, IUnknown* context,
                                                    IStringList* names) {
  // The count stays 0 for a null list, so no list and an empty list both report QEL_E_NOT_FOUND.
  // They differ in the payload: a null list gives VT_ERROR with E_POINTER, an empty one whatever
  // StringListToSafeArray makes of it.
  int32_t count = 0;
  if (names) names->GetCount(&count);
  VARIANT value = NamesVariant(names);
  FireLookup(context, count > 0 ? S_OK : QEL_E_NOT_FOUND, value);
  DwemVarClear(&value);
  return S_OK;
}

HRESULT TQelRequestor::OnRequestScreenNamesError(const char16_t*, IUnknown* context, IError* error) {
  // An error answer has no names, so the event carries an empty variant in their place.
  VARIANT none;
  DwemVarInit(&none);
  FireLookup(context, Mapped(error, kUserLookupGroup, 0), none);
  return S_OK;
}

// Location searches.

namespace {

// The blocks as VT_ARRAY|VT_VARIANT of new location objects (VT_DISPATCH).
HRESULT LocationsVariant(TQelSession* session, IObjectList* blocks, int32_t count, VARIANT* out) {
  // This vector owns the new objects, and the one below only borrows them, so both must live until
  // QelDispatchArray has run.
  std::vector<TQelPtr<TQelLocation>> locations;
  std::vector<IDispatch*> objects;
  for (int32_t i = 0; i < count; ++i) {
    TQelPtr<ITlvBlock> block;
    TQelLocation* made = nullptr;
    HRESULT hr = blocks->GetObjectWithInterface(i, IID_ITlvBlock, block.OutVoid());
    if (SUCCEEDED(hr)) hr = TQelLocation::Create(session, block.Get(), &made);
    // One bad block fails the whole answer; the locations made so far are released as the vector
    // goes.
    if (FAILED(hr)) return hr;
    locations.push_back(TQelPtr<TQelLocation>::Adopt(made));
    objects.push_back(static_cast<IQelLocation*>(made));
  }
  return QelDispatchArray(objects, out);
}

}  // namespace

HRESULT TQelRequestor::OnRequestLocationInfoComplete(IUnknown* context, IObjectList* blocks) {
  TQelSession* session = GetSession();
  if (!session) return S_OK;
  int32_t count = 0;
  if (blocks) blocks->GetCount(&count);
  VARIANT locations;
  DwemVarInit(&locations);
  // LocationsVariant runs when count is above 0, which also means that blocks is not null. If the
  // second of 3 blocks fails, locations is still empty and the event carries that failure instead
  // of a list of one.
  HRESULT hr = count > 0 ? LocationsVariant(session, blocks, count, &locations) : QEL_E_NOT_FOUND;
  FireLookup(context, hr, locations);
  DwemVarClear(&locations);
  return S_OK;
}

HRESULT TQelRequestor::OnRequestLocationInfoError(IUnknown* context, IError* error) {
  VARIANT none;
  DwemVarInit(&none);
  FireLookup(context, Mapped(error, 0, 0), none);
  return S_OK;
}

// Invitation mails and account confirmation.

HRESULT TQelRequestor::OnSendInviteComplete(const char16_t*, IUnknown* context) {
  FireResult(QelEvent_OnSendInviteResult, context, S_OK);
  return S_OK;
}

HRESULT TQelRequestor::OnSendInviteError(const char16_t*, IUnknown* context, IError* error) {
  FireResult(QelEvent_OnSendInviteResult, context, Mapped(error, 0, 0));
  return S_OK;
}

HRESULT TQelRequestor::OnConfirmAccountComplete(IUnknown* context) {
  FireResult(QelEvent_OnConfirmAccountResult, context, S_OK);
  return S_OK;
}

HRESULT TQelRequestor::OnConfirmAccountError(IUnknown* context, IError* error) {
  FireResult(QelEvent_OnConfirmAccountResult, context, Mapped(error, 0, 0));
  return S_OK;
}

// Service tickets.

void TQelRequestor::FireService(IUnknown* context, HRESULT result, const char16_t* host,
                                int32_t port, const VARIANT& ticket) {
  // The event has a fixed row of arguments: id, result, host, port, ticket. Errors fill the last
  // three with an empty string, 0 and an empty variant, so the host can read them by position
  // either way.
  TQelSession* session = GetSession();
  TQelEventArgs args;
  if (session && args.AddI4(TQelContext::TransIdOf(context)) && args.AddI4(result) &&
      args.AddBstr(host ? host : u"") && args.AddI4(port) && args.AddVariant(ticket))
    session->Events().FireEvent(QelEvent_OnRequestServiceResult, args);
}

HRESULT TQelRequestor::OnTicketReply(IUnknown* context, ITicket* ticket) {
  if (!ticket) return E_POINTER;
  char16_t* host = nullptr;
  int32_t port = 0;
  // The results are not checked: the presets above cover a ticket that gives no host or port, and
  // FireService turns a null host into an empty string.
  ticket->GetHost(&host);
  ticket->GetPort(&port);
  VARIANT value = TicketValue(ticket);
  FireService(context, S_OK, host, port, value);
  DwemVarClear(&value);
  // FireService only borrows the host string, so it is freed after the event and not before.
  QuibFreeString(host);
  return S_OK;
}

HRESULT TQelRequestor::OnTicketError(IUnknown* context, IError* error) {
  VARIANT none;
  DwemVarInit(&none);
  FireService(context, Mapped(error, 0, 0), u"", 0, none);
  return S_OK;
}

// Reports and warnings.

void TQelRequestor::FireReport(const char16_t* name, IUnknown* context, HRESULT result,
                               int32_t first, int32_t second) {
  // The event is about a user object, so one is made from the name first; without a session or a
  // user no event is fired. A null name is passed on as an empty one.
  TQelSession* session = GetSession();
  TQelUser* made = nullptr;
  if (!session || FAILED(session->CreateUser(name ? name : u"", false, &made)) || !made) return;
  auto user = TQelPtr<TQelUser>::Adopt(made);
  TQelEventArgs args;
  if (args.AddDispatch(static_cast<IQelUser*>(user.Get())) &&
      args.AddI4(TQelContext::TransIdOf(context)) && args.AddI4(result) && args.AddI4(first) &&
      args.AddI4(second))
    session->Events().FireEvent(QelEvent_OnReportUserResult, args);
}

HRESULT TQelRequestor::OnWarnUserComplete(const char16_t* name, IUnknown* context, int32_t increase,
                                          int32_t newLevel) {
  // Only a completed warning has an increase. With an increase of 10 and a new level of 30 the
  // event ends in S_OK, 10, 30; the other three answers send 0 and the percentage the session
  // gives for the name.
  FireReport(name, context, S_OK, increase, newLevel);
  return S_OK;
}

HRESULT TQelRequestor::OnWarnUserError(const char16_t* name, IUnknown* context, IError* error) {
  TQelSession* session = GetSession();
  const int32_t percent = session ? session->GetNamedUserWarningPercent(name ? name : u"") : 0;
  FireReport(name, context, Mapped(error, kTolvGroup, kReportSubtype), 0, percent);
  return S_OK;
}

HRESULT TQelRequestor::OnReportUserComplete(const char16_t* name, IUnknown* context) {
  TQelSession* session = GetSession();
  const int32_t percent = session ? session->GetNamedUserWarningPercent(name ? name : u"") : 0;
  FireReport(name, context, S_OK, 0, percent);
  return S_OK;
}

HRESULT TQelRequestor::OnReportUserError(const char16_t* name, IUnknown* context, IError* error) {
  TQelSession* session = GetSession();
  const int32_t percent = session ? session->GetNamedUserWarningPercent(name ? name : u"") : 0;
  FireReport(name, context, Mapped(error, kTolvGroup, kReportSubtype), 0, percent);
  return S_OK;
}

// Group information.

void TQelRequestor::FireGroupInfo(IStringList* names, IUnknown* context, HRESULT result,
                                  const VARIANT& users) {
  TQelSession* session = GetSession();
  // Built before the session is checked, and so cleared below whether or not the event is fired.
  // This event puts the requested names first, ahead of the transaction id.
  VARIANT requested = NamesVariant(names);
  TQelEventArgs args;
  if (session && args.AddVariant(requested) && args.AddI4(TQelContext::TransIdOf(context)) &&
      args.AddI4(result) && args.AddVariant(users))
    session->Events().FireEvent(QelEvent_OnRequestGroupInfoResult, args);
  DwemVarClear(&requested);
}

HRESULT TQelRequestor::OnRequestGroupInfoComplete(IStringList* names, IUnknown* context,
                                                  IObjectList* records) {
  TQelSession* session = GetSession();
  if (!session) return S_OK;
  int32_t count = 0;
  if (records) records->GetCount(&count);
  // No records, or a null list, gives a bound of 0 elements: the host then gets an empty array
  // with S_OK, where the searches above report QEL_E_NOT_FOUND.
  SAFEARRAYBOUND bound = {static_cast<uint32_t>(count), 0};
  SAFEARRAY* array = DwemSafeArrayCreate(VT_DISPATCH, 1, &bound);
  if (!array) return E_OUTOFMEMORY;
  HRESULT hr = S_OK;
  for (int32_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
    TQelPtr<IUser> record;
    TQelUser* made = nullptr;
    hr = records->GetObjectWithInterface(i, IID_IUser, record.OutVoid());
    if (SUCCEEDED(hr)) hr = session->CreateUser(record.Get(), false, &made);
    // Takes over the reference from CreateUser; after a failure made is still null and there is
    // nothing to release.
    auto user = TQelPtr<TQelUser>::Adopt(made);
    if (SUCCEEDED(hr)) {
      int32_t index = i;
      IDispatch* object = static_cast<IQelUser*>(user.Get());
      // A VT_DISPATCH array takes its own reference to an element, so user may let go at the end
      // of this turn. A failure here ends the loop through its condition.
      hr = DwemSafeArrayPutElement(array, &index, object);
    }
  }
  VARIANT users;
  DwemVarInit(&users);
  if (SUCCEEDED(hr)) {
    users.vt = VT_ARRAY | VT_DISPATCH;
    users.parray = array;
  } else {
    // Destroying the array releases the users put in so far. The host gets the failure both as the
    // result and inside the variant, not a partly filled array.
    DwemSafeArrayDestroy(array);
    users.vt = VT_ERROR;
    users.scode = hr;
  }
  FireGroupInfo(names, context, hr, users);
  DwemVarClear(&users);
  return S_OK;
}

HRESULT TQelRequestor::OnRequestGroupInfoError(IStringList* names, IUnknown* context, IError* error) {
  VARIANT none;
  DwemVarInit(&none);
  none.vt = VT_ERROR;
  const HRESULT result = Mapped(error, 0, 0);
  // The same shape as a failed completion: VT_ERROR in the place of the users, with the code that
  // is also the result.
  none.scode = result;
  FireGroupInfo(names, context, result, none);
  return S_OK;
}

}  // namespace QELOS
