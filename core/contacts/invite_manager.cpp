/*
 * Sends invitations as requests on a service and passes each outcome to whoever asked. SendInvite
 * packs the requestor and its data into a context object that travels with the request, so no list
 * of open invitations is kept here. The service hands that object back with the reply or time-out,
 * and it is unpacked to call the requestor. Init must come first, as it supplies the service and
 * registers this object for the replies.
 */
#include "core/contacts/invite_manager.h"

#include "core/component/object_map.h"
#include "core/contacts/stowbin_manager_contexts.h"
#include "core/net/error.h"
#include "core/net/kemo.h"
#include "runtime/bstr.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TInviteManager)

namespace {

constexpr uint16_t kError = 0x0001;
constexpr uint16_t kInvite = 0x0002;
constexpr uint16_t kAcknowledged = 0x0003;
constexpr uint16_t kTagAddress = 0x0011;
constexpr uint16_t kTagMessage = 0x0015;

// {6C1F0A3F-2B74-4D59-8E16-93A0C4D27B81}
constexpr GUID IID_TInviteContext = {
    0x6C1F0A3F, 0x2B74, 0x4D59, {0x8E, 0x16, 0x93, 0xA0, 0xC4, 0xD2, 0x7B, 0x81}};

}  // namespace

// One invitation: who asked, to which address, with which message and context.
struct TInviteContext : public TRequestContext<TInviteContext, &IID_TInviteContext> {
  KVET::CComPtr<IInviteRequestor> requestor;
  // Kept because the requestor's callbacks name the address and the replies are not read for it.
  QUIB::TBstr address;
  QUIB::TBstr message;
  KVET::CComPtr<IUnknown> context;
};

HRESULT TInviteManager::Init(ISession* session, IService* service) {
  if (!service) return E_POINTER;
  m_session = session;
  m_service = service;
  return service->SetOwner(static_cast<IServiceOwner*>(this));
}

HRESULT TInviteManager::SendInvite(IInviteRequestor* requestor, const char16_t* address,
                                   const char16_t* message, IUnknown* context) {
  if (!m_service) return E_UNEXPECTED;
  if (!requestor) return E_POINTER;
  const QUIB::TBstr text(message);
  // Checked before anything is built or sent: 256 characters pass, 257 do not.
  if (text.GetLength() > kMaxMessageLength) return E_INVALIDARG;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(CreateKemoPayload(&payload)) ||
      FAILED(KemoPutStringTlv(payload, kTagAddress, address ? address : u"")) ||
      FAILED(KemoPutStringTlv(payload, kTagMessage, text.GetString()))) {
    return E_FAIL;
  }
  KVET::CComPtr<TInviteContext> invite(new TInviteContext);
  invite->requestor = requestor;
  invite->address = address;
  invite->message = text;
  invite->context = context;
  return m_service->SendKemo(kInvite, payload, static_cast<IUnknown*>(invite.Get()));
}

HRESULT TInviteManager::OnKemoArrival(IService*, uint16_t subtype, IBuffer* command, uint16_t,
                                      IUnknown* context, bool) {
  if (!command) return E_POINTER;
  if (subtype == kError) {
    KVET::CComPtr<IError> error;
    if (FAILED(KemoMakeError(command, &error))) return E_FAIL;
    return HandleFailure(context, error);
  }
  // Other subtypes are ignored and reported as handled.
  if (subtype != kAcknowledged) return S_OK;
  TInviteContext* invite = TInviteContext::From(context);
  if (!invite) return E_POINTER;
  invite->requestor->OnSendInviteComplete(invite->address.GetString(), invite->context);
  return S_OK;
}

HRESULT TInviteManager::OnTimeout(IService*, uint16_t, IUnknown* context) {
  KVET::CComPtr<IError> error;
  // A time-out brings no payload to read an error from, so one is made from a category and code.
  if (FAILED(KemoMakeError(ErrorCategory_Service, kServiceRequestTimeout, &error))) return E_FAIL;
  return HandleFailure(context, error);
}

HRESULT TInviteManager::HandleFailure(IUnknown* context, IError* error) {
  TInviteContext* invite = TInviteContext::From(context);
  // Without an invitation there is nobody to tell, which is not treated as an error here, unlike
  // for an acknowledgement.
  if (!invite) return S_OK;
  invite->requestor->OnSendInviteError(invite->address.GetString(), invite->context, error);
  return S_OK;
}

}  // namespace ZOLT
