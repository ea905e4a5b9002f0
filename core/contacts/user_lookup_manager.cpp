/*
 * Sends lookup commands for an address and hands each outcome to the object that asked.
 * RequestScreenNames packs the requestor, the address and the caller's context into a
 * TLookupContext that travels with the command. The service brings it back through OnKemoArrival
 * or OnTimeout, so the manager keeps no table of running lookups. Init must come first, as it
 * supplies the service that sends.
 */
#include "core/contacts/user_lookup_manager.h"

#include "core/component/object_map.h"
#include "core/contacts/stowbin_manager_contexts.h"
#include "core/net/error.h"
#include "core/net/kemo.h"
#include "runtime/alloc_string.h"
#include "runtime/bstr.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TUserLookupManager)

namespace {

constexpr uint16_t kError = 0x0001;
// The one subtype that is sent; kError and kReply are the ones accepted on arrival.
constexpr uint16_t kLookup = 0x0002;
constexpr uint16_t kReply = 0x0003;
// A TLV tag inside the reply payload, unrelated to kError although the values are equal.
constexpr uint16_t kTagScreenName = 0x0001;

// {6C1F0A3E-2B74-4D59-8E16-93A0C4D27B81}
constexpr GUID IID_TLookupContext = {
    0x6C1F0A3E, 0x2B74, 0x4D59, {0x8E, 0x16, 0x93, 0xA0, 0xC4, 0xD2, 0x7B, 0x81}};

// Reads the screen names of a reply. Other TLVs are stepped over by their length; a
// cut TLV ends the reading, keeping the names read before it.
void ReadNames(IBuffer* payload, IStringList* names) {
  uint16_t tag = 0;
  uint16_t length = 0;
  int32_t remaining = 0;
  while (payload->GetRemainingBytes(&remaining) == S_OK && remaining > 0) {
    if (FAILED(payload->GetU16(&tag)) || FAILED(payload->GetU16(&length))) return;
    // The count is read again after the four bytes of tag and length. With 6 bytes left, a TLV
    // that claims 10 ends the reading here.
    if (FAILED(payload->GetRemainingBytes(&remaining)) || remaining < length) return;
    if (tag != kTagScreenName) {
      payload->SkipBytes(length);
      continue;
    }
    char16_t* name = nullptr;
    if (FAILED(payload->GetStringData(length, &name))) return;
    names->AddString(name);
    // The loop owns the string it was given and frees it once the list has taken the name.
    QuibFreeString(name);
  }
}

}  // namespace

// One lookup: who asked, for which address, with which context.
struct TLookupContext : public TRequestContext<TLookupContext, &IID_TLookupContext> {
  // A counted reference keeps the requestor alive for as long as the lookup context exists.
  KVET::CComPtr<IUserLookupRequestor> requestor;
  QUIB::TBstr address;
  KVET::CComPtr<IUnknown> context;
};

HRESULT TUserLookupManager::Init(ISession* session, IService* service) {
  if (!service) return E_POINTER;
  m_session = session;
  m_service = service;
  return service->SetOwner(static_cast<IServiceOwner*>(this));
}

HRESULT TUserLookupManager::RequestScreenNames(IUserLookupRequestor* requestor,
                                               const char16_t* address, IUnknown* context) {
  if (!m_service) return E_UNEXPECTED;
  if (!requestor) return E_POINTER;
  KVET::CComPtr<IBuffer> payload;
  int32_t written = 0;
  // A null address goes out as an empty string.
  if (FAILED(CreateKemoPayload(&payload)) ||
      FAILED(payload->PutStringData(address ? address : u"", &written))) {
    return E_FAIL;
  }
  KVET::CComPtr<TLookupContext> lookup(new TLookupContext);
  lookup->requestor = requestor;
  lookup->address = address;
  lookup->context = context;
  return m_service->SendKemo(kLookup, payload, static_cast<IUnknown*>(lookup.Get()));
}

HRESULT TUserLookupManager::OnKemoArrival(IService*, uint16_t subtype, IBuffer* command, uint16_t,
                                          IUnknown* context, bool) {
  if (!command) return E_POINTER;
  switch (subtype) {
    case kError: {
      KVET::CComPtr<IError> error;
      if (FAILED(KemoMakeError(command, &error))) return E_FAIL;
      return HandleFailure(context, error);
    }
    case kReply:
      return HandleReply(command, context);
    default:
      return E_NOTIMPL;
  }
}

HRESULT TUserLookupManager::HandleReply(IBuffer* payload, IUnknown* context) {
  // With no lookup there is nobody to tell, so the reply ends in E_POINTER; HandleFailure answers
  // S_OK in the same case.
  TLookupContext* lookup = TLookupContext::From(context);
  if (!lookup) return E_POINTER;
  KVET::CComPtr<IStringList> names;
  if (FAILED(CreateStringList(&names))) return E_FAIL;
  // ReadNames reports no failure, so an empty or cut reply still completes the lookup, with the
  // names read so far or none.
  ReadNames(payload, names);
  lookup->requestor->OnRequestScreenNamesComplete(lookup->address.GetString(), lookup->context,
                                                  names);
  return S_OK;
}

HRESULT TUserLookupManager::OnTimeout(IService*, uint16_t, IUnknown* context) {
  KVET::CComPtr<IError> error;
  // A time-out carries no command to read an error from, so one is made here and then takes the
  // same path as an error reply.
  if (FAILED(KemoMakeError(ErrorCategory_Service, kServiceRequestTimeout, &error))) return E_FAIL;
  return HandleFailure(context, error);
}

HRESULT TUserLookupManager::HandleFailure(IUnknown* context, IError* error) {
  TLookupContext* lookup = TLookupContext::From(context);
  if (!lookup) return S_OK;
  lookup->requestor->OnRequestScreenNamesError(lookup->address.GetString(), lookup->context, error);
  return S_OK;
}

}  // namespace ZOLT
