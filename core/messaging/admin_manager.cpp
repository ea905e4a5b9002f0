/*
 * Builds the account administration commands, sends them through the service and turns what comes
 * back into requestor callbacks. Each public operation writes its items into a payload, fills a
 * TAdminContext and passes both to Send, which gives the context to the service along with the
 * command. OnKemoArrival and OnTimeout get that context back and find the requestor in it, so the
 * manager keeps no list of open requests. Answers are handled by their own subtype, errors and
 * time-outs by the subtype of the request. Init has to come first, because the operations refuse
 * to run without a service.
 */
#include "core/messaging/admin_manager.h"

#include "core/component/object_map.h"
#include "core/component/request_context.h"
#include "core/net/error.h"
#include "core/net/kemo.h"
#include "core/net/wipe.h"
#include "runtime/bstr.h"
#include "runtime/ucs.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TAdminManager)

namespace {

// Apart from 0x01, each request is followed by its answer: 0x04 is answered by 0x05, 0x08 by 0x09.
// An error arrives as 0x01 whatever was asked, so the command alone doesn't tell which operation
// failed.
constexpr uint16_t kError = 0x01;
constexpr uint16_t kInfoRequest = 0x02;
constexpr uint16_t kInfoAnswer = 0x03;
constexpr uint16_t kChange = 0x04;
constexpr uint16_t kChangeAnswer = 0x05;
constexpr uint16_t kConfirm = 0x06;
constexpr uint16_t kConfirmAnswer = 0x07;
constexpr uint16_t kDelete = 0x08;
constexpr uint16_t kDeleteAnswer = 0x09;

// The screen name, e-mail and registration tags work in both directions: sent empty they ask for
// the value, sent filled they change it, and an info answer carries the value under the same tag.
constexpr uint16_t kTagScreenName = 0x0001;
constexpr uint16_t kTagPassword = 0x0002;
constexpr uint16_t kTagUrl = 0x0004;
constexpr uint16_t kTagSubcode = 0x0008;
constexpr uint16_t kTagEmail = 0x0011;
constexpr uint16_t kTagSecondPassword = 0x0012;
constexpr uint16_t kTagRegistration = 0x0013;

constexpr int32_t kRequestTimeout = 60;

// {8E3D2A61-47C0-4B1F-9A52-0D6E4C3B7F19}
constexpr GUID IID_TAdminContext = {
    0x8E3D2A61, 0x47C0, 0x4B1F, {0x9A, 0x52, 0x0D, 0x6E, 0x4C, 0x3B, 0x7F, 0x19}};

// The item tag of an information type, 0 for a type that cannot be asked for.
uint16_t InfoTag(int32_t type) {
  // The password type falls to the default, so it can be changed but not read back. RequestInfo
  // refuses a type that gives 0, and HandleInfoAnswer uses the same mapping to find a text value,
  // so a new readable type needs a case here.
  switch (type) {
    case AdminInfoType_ScreenNameFormat: return kTagScreenName;
    case AdminInfoType_EmailAddress: return kTagEmail;
    case AdminInfoType_RegistrationStatus: return kTagRegistration;
    default: return 0;
  }
}

HRESULT NewPayload(KVET::CComPtr<IBuffer>& payload) {
  return FAILED(CreateKemoPayload(&payload)) ? E_FAIL : S_OK;
}

}  // namespace

// One request: the subtype it was sent with (errors and time-outs are routed by it),
// the information type, the requestor of its kind and the caller's context.
struct TAdminContext : public TRequestContext<TAdminContext, &IID_TAdminContext> {
  // Filled in by Send. The initial 0 matches no case in HandleFailure.
  uint16_t subtype = 0;
  // Set for info and change requests only, and repeated to the requestor in each of its callbacks.
  int32_t type = 0;
  // An operation sets only the pointer of its own kind, and that one is null too when the caller
  // gave no requestor, so each is tested before a callback.
  KVET::CComPtr<IAdminInfoRequestor> info;
  KVET::CComPtr<IAdminConfirmAccountRequestor> confirm;
  KVET::CComPtr<IAdminDeleteAccountRequestor> remove;
  // Handed back to the caller's requestor as it came; nothing here looks into it.
  KVET::CComPtr<IUnknown> context;
};

HRESULT TAdminManager::Init(ISession* session, IService* service) {
  // Only the service is required. With a null session the other operations still work, but
  // ChangeScreenNameFormat has no own name to compare with and refuses every name.
  if (!service) return E_POINTER;
  m_session = session;
  m_service = service;
  service->SetRequestTimeoutPeriod(kRequestTimeout);
  return service->SetOwner(static_cast<IServiceOwner*>(this));
}

// Last step of every operation. The result is the service's own, so S_FALSE (queued) reaches the
// caller as well; in that case a secret payload is left whole, since a wipe would destroy what is
// still to be sent.
HRESULT TAdminManager::Send(uint16_t subtype, IBuffer* payload, TAdminContext* request,
                            bool secret) {
  // Holds a reference for the length of the call; afterwards the context lives on only through
  // references held elsewhere.
  KVET::CComPtr<TAdminContext> hold(request);
  // The operations pass a null request on instead of returning early, so that a payload with a
  // password is wiped here on this path too.
  if (!request) {
    if (secret) ZoltWipeBuffer(payload);
    return E_OUTOFMEMORY;
  }
  // Has to be set before the send: an error or time-out for a request still marked 0 would reach
  // no requestor.
  request->subtype = subtype;
  const HRESULT hr = m_service->SendKemo(subtype, payload, static_cast<IUnknown*>(request));
  // A queued command (1) is sent later from this buffer; otherwise the password is done.
  if (secret && hr != S_FALSE) ZoltWipeBuffer(payload);
  return hr;
}

// Asks for a value by sending its tag with no content; for the e-mail address that is one empty
// item 0x0011. The type goes into the context because HandleInfoAnswer takes from it which tag to
// read.
HRESULT TAdminManager::RequestInfo(IAdminInfoRequestor* requestor, int32_t type,
                                   IUnknown* context) {
  if (!m_service) return E_UNEXPECTED;
  const uint16_t tag = InfoTag(type);
  if (!tag) return E_INVALIDARG;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(NewPayload(payload)) || FAILED(KemoPutEmptyTlv(payload, tag))) return E_FAIL;
  TAdminContext* request = new TAdminContext;
  if (request) {
    request->type = type;
    request->info = requestor;
    request->context = context;
  }
  return Send(kInfoRequest, payload, request);
}

// Shared end of the four Change operations. The type isn't sent: the item in the payload tells the
// server what changes, and the type only tells the requestor which change was answered.
HRESULT TAdminManager::SendChange(IAdminInfoRequestor* requestor, int32_t type, IBuffer* payload,
                                  IUnknown* context, bool secret) {
  TAdminContext* request = new TAdminContext;
  if (request) {
    request->type = type;
    request->info = requestor;
    request->context = context;
  }
  return Send(kChange, payload, request, secret);
}

HRESULT TAdminManager::ChangeScreenNameFormat(IAdminInfoRequestor* requestor,
                                              const char16_t* name, IUnknown* context) {
  if (!m_service) return E_UNEXPECTED;
  QUIB::TBstr own;
  // Without a session, or before a name is known, own stays empty and the test below refuses the
  // call.
  if (m_session) m_session->GetScreenName(own.GetBstrPtr());
  if (!name || own.IsEmpty() || own.CompareNormal(name) != 0) return E_INVALIDARG;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(NewPayload(payload)) || FAILED(KemoPutStringTlv(payload, kTagScreenName, name)))
    return E_FAIL;
  return SendChange(requestor, AdminInfoType_ScreenNameFormat, payload, context);
}

HRESULT TAdminManager::ChangePassword(IAdminInfoRequestor* requestor, const char16_t* password,
                                      const char16_t* secondPassword, IUnknown* context) {
  if (!m_service) return E_UNEXPECTED;
  KVET::CComPtr<IBuffer> payload;
  // Both items are always written, a null password as an empty string, so the command has the same
  // shape whichever of the two the caller gives.
  if (FAILED(NewPayload(payload)) ||
      FAILED(KemoPutStringTlv(payload, kTagPassword, password ? password : u"")) ||
      FAILED(KemoPutStringTlv(payload, kTagSecondPassword, secondPassword ? secondPassword : u"")))
    return E_FAIL;
  return SendChange(requestor, AdminInfoType_Password, payload, context, true);
}

HRESULT TAdminManager::ChangeEmailAddress(IAdminInfoRequestor* requestor, const char16_t* address,
                                          IUnknown* context) {
  if (!m_service) return E_UNEXPECTED;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(NewPayload(payload)) ||
      FAILED(KemoPutStringTlv(payload, kTagEmail, address ? address : u"")))
    return E_FAIL;
  return SendChange(requestor, AdminInfoType_EmailAddress, payload, context);
}

HRESULT TAdminManager::ChangeRegistrationStatusPreference(IAdminInfoRequestor* requestor,
                                                          const char16_t* text,
                                                          IUnknown* context) {
  if (!m_service) return E_UNEXPECTED;
  // Null text counts as 0. The item holds 16 bits, so only the low half of the number is sent:
  // 65537 goes out as 1.
  const int32_t value = text ? QUIB::ucstol(text, nullptr, 10) : 0;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(NewPayload(payload)) ||
      FAILED(KemoPutU16Tlv(payload, kTagRegistration, static_cast<uint16_t>(value))))
    return E_FAIL;
  return SendChange(requestor, AdminInfoType_RegistrationStatus, payload, context);
}

HRESULT TAdminManager::ConfirmAccount(IAdminConfirmAccountRequestor* requestor,
                                      IUnknown* context) {
  if (!m_service) return E_UNEXPECTED;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(NewPayload(payload))) return E_FAIL;
  // The command has no items, and the type stays 0 because the confirm callbacks don't take one.
  TAdminContext* request = new TAdminContext;
  if (request) {
    request->confirm = requestor;
    request->context = context;
  }
  return Send(kConfirm, payload, request);
}

HRESULT TAdminManager::DeleteAccount(IAdminDeleteAccountRequestor* requestor,
                                     const char16_t* password, IUnknown* context) {
  if (!m_service) return E_UNEXPECTED;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(NewPayload(payload)) ||
      FAILED(KemoPutStringTlv(payload, kTagPassword, password ? password : u"")))
    return E_FAIL;
  TAdminContext* request = new TAdminContext;
  if (request) {
    request->remove = requestor;
    request->context = context;
  }
  return Send(kDelete, payload, request, true);
}

HRESULT TAdminManager::OnKemoArrival(IService*, uint16_t subtype, IBuffer* command, uint16_t,
                                     IUnknown* context, bool) {
  TAdminContext* request = TAdminContext::From(context);
  // Errors are handled before the context is required: one that belongs to no known request is
  // dropped with S_OK, whereas an answer without a context is E_POINTER.
  if (subtype == kError) {
    KVET::CComPtr<IError> error;
    if (!command || FAILED(KemoMakeError(command, &error))) return E_POINTER;
    if (request) HandleFailure(*request, error);
    return S_OK;
  }
  // Other subtypes are let through before the null checks, so an unrelated command without a
  // payload isn't reported as a failure. This filter also means the default case below can only be
  // the delete answer.
  if (subtype != kInfoAnswer && subtype != kChangeAnswer && subtype != kConfirmAnswer &&
      subtype != kDeleteAnswer)
    return S_OK;
  if (!command || !request) return E_POINTER;
  switch (subtype) {
    case kInfoAnswer: return HandleInfoAnswer(command, *request, false);
    case kChangeAnswer: return HandleInfoAnswer(command, *request, true);
    case kConfirmAnswer: return HandleConfirmAnswer(command, *request);
    default: return HandleDeleteAnswer(command, *request);
  }
}

// Makes an error locally and sends it down the same path as a server error, so a requestor needs
// no separate handling for time-outs.
HRESULT TAdminManager::OnTimeout(IService*, uint16_t, IUnknown* context) {
  TAdminContext* request = TAdminContext::From(context);
  if (!request) return S_OK;
  KVET::CComPtr<IError> error;
  if (FAILED(KemoMakeError(ErrorCategory_Service, kServiceRequestTimeout, &error))) return E_FAIL;
  HandleFailure(*request, error);
  return S_OK;
}

// Serves both info and change answers, which share one layout; change only selects the callback.
HRESULT TAdminManager::HandleInfoAnswer(IBuffer* command, TAdminContext& request, bool change) {
  // The value isn't used, but it has to be read to bring the position to the block behind it.
  uint16_t unused = 0;
  KVET::CComPtr<ITlvBlock> block;
  if (FAILED(command->GetU16(&unused)) || FAILED(command->GetCountPrefixedTlvBlock(&block)))
    return E_FAIL;
  if (!request.info) return S_OK;
  // The presence of the subcode item marks a failure, whatever its value.
  if (block->IsTagPresent(kTagSubcode) == S_OK) {
    KVET::CComPtr<IError> error;
    if (FAILED(KemoMakeError(0, block, &error))) return E_FAIL;
    if (change) return request.info->OnChangeInfoError(request.type, request.context, error);
    return request.info->OnRequestInfoError(request.type, request.context, error);
  }
  if (change) return request.info->OnChangeInfoComplete(request.type, request.context);
  QUIB::TBstr value;
  // The registration status arrives as a number and is turned into decimal text, 3 into "3",
  // because the requestor takes a string for every type. If the item is missing, the request still
  // completes, with the value left empty.
  if (request.type == AdminInfoType_RegistrationStatus) {
    int32_t number = 0;
    if (SUCCEEDED(block->GetValueAsInteger(kTagRegistration, &number)) &&
        !value.Format(u"%d", number))
      return E_OUTOFMEMORY;
  } else {
    block->GetValueAsString(InfoTag(request.type), value.GetBstrPtr());
  }
  return request.info->OnRequestInfoComplete(request.type, request.context, value.GetString());
}

HRESULT TAdminManager::HandleConfirmAnswer(IBuffer* command, TAdminContext& request) {
  uint16_t status = 0;
  if (FAILED(command->GetU16(&status))) return E_FAIL;
  if (!request.confirm) return S_OK;
  // Status 0 is success; any other value becomes the code of the error built below.
  if (status == 0) return request.confirm->OnConfirmAccountComplete(request.context);
  KVET::CComPtr<ITlvBlock> block;
  command->GetTlvBlock(&block);  // the URL is optional: a cut block leaves it out
  KVET::CComPtr<IError> error;
  if (FAILED(KemoMakeError(0, status, block, &error))) return E_FAIL;
  return request.confirm->OnConfirmAccountError(request.context, error);
}

// Success and failure share one callback, so an error object is made in both cases. Its code is
// the subcode, which stays 0 when the block or the item is missing.
HRESULT TAdminManager::HandleDeleteAnswer(IBuffer* command, TAdminContext& request) {
  KVET::CComPtr<ITlvBlock> block;
  command->GetTlvBlock(&block);
  uint32_t subcode = 0;
  if (block) block->GetValueAsUnsignedInteger(kTagSubcode, &subcode);
  KVET::CComPtr<IError> error;
  if (FAILED(KemoMakeError(0, static_cast<int32_t>(subcode), block, &error)) || !error)
    return E_FAIL;
  if (!request.remove) return S_OK;
  return request.remove->OnDeleteAccountReply(request.context, error);
}

// Uses the stored subtype to pick the callback: a change (0x04) that times out ends in
// OnChangeInfoError with its type. A new request subtype needs a case here, or its failures are
// lost.
void TAdminManager::HandleFailure(TAdminContext& request, IError* error) {
  switch (request.subtype) {
    case kInfoRequest:
      if (request.info) request.info->OnRequestInfoError(request.type, request.context, error);
      break;
    case kChange:
      if (request.info) request.info->OnChangeInfoError(request.type, request.context, error);
      break;
    case kConfirm:
      if (request.confirm) request.confirm->OnConfirmAccountError(request.context, error);
      break;
    case kDelete:
      if (request.remove) request.remove->OnDeleteAccountReply(request.context, error);
      break;
    default: break;
  }
}

}  // namespace ZOLT
