// Doubles for the login-host session's tunnelled services: a scripted service-ticket
// hook (answers later on the test's word, at once from inside its call, or fails) and
// an access requestor that records each outcome.
#ifndef TESTS_CORE_SIGNON_TICKET_HOOK_DOUBLE_H
#define TESTS_CORE_SIGNON_TICKET_HOOK_DOUBLE_H

#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/net/kemo.h"
#include "runtime/alloc_string.h"
#include "interfaces/service_ticket_hook.h"
#include "interfaces/signon_service_ticket.h"
#include "tests/support/component_doubles.h"

namespace ZoltTest {

// Lets a test decide when and how a service-ticket request ends, and records what each side was
// told. RequestTicket stores the request first; then, by the answer field, it calls the requestor
// back before returning, fails, or leaves the stored call for Grant or Deny to finish later. The
// access requestor sits at the other end and turns each outcome into a plain record to compare.
// The answer is read during the request, so it must be set before the request is made.
class TScriptedTicketHook : public TStackUnknown<IServiceTicketHook, &IID_IServiceTicketHook> {
 public:
  enum EAnswer { kLater, kGrantAtOnce, kDenyAtOnce, kFail };
  struct SCall {
    KVET::CComPtr<IServiceTicketRequestor> requestor;
    KVET::CComPtr<IServiceTicket> ticket;
    KVET::CComPtr<IServiceTicketHookCtx> context;
    std::u16string service;
    std::u16string password;
  };

  HRESULT Reserved() override { return E_NOTIMPL; }
  // Fills the ticket's bytes, so that the agent can present it, then answers.
  HRESULT RequestTicket(IServiceTicketRequestor* requestor, IServiceTicket* ticket,
                        const char16_t* password, IServiceTicketHookCtx* context) override {
    SCall call{requestor, ticket, context, {}, password ? password : u""};
    char16_t* service = nullptr;
    if (ticket && ticket->GetServiceName(&service) == S_OK && service) call.service = service;
    // call.service already has its own copy of the characters, so the returned string can be freed
    // here.
    QuibFreeString(service);
    KVET::CComPtr<IBuffer> bytes;
    const uint8_t ticketBytes[] = {0x71, 0x72, 0x73};
    // The position goes back to 0 so that reading the ticket starts at 0x71.
    if (CreateBuffer(sizeof ticketBytes, ticketBytes, &bytes) == S_OK && bytes->SetPosition(0) == S_OK) {
      ticket->SetTicket(bytes);
    }
    // Stored before the answer: a callback that runs inside this function already finds the call
    // in the list.
    calls.push_back(call);
    switch (answer) {
      case kGrantAtOnce:
        requestor->OnTicketGranted(ticket, context);
        return S_OK;
      case kDenyAtOnce:
        requestor->OnTicketDenied(ticket, context);
        return S_OK;
      case kFail:
        // The request stays recorded, but its requestor is not called.
        return E_NOTIMPL;
      default:
        return S_OK;
    }
  }
  HRESULT ProcessServerData(IServiceTicketInternal*, IBuffer** out) override {
    if (out) *out = nullptr;
    return S_OK;
  }
  HRESULT CheckServerAuthenticator(IServiceTicketInternal*) override { return S_OK; }
  HRESULT OnTicketPushed(const char16_t*, IBuffer*) override { return S_OK; }

  // i counts the requests from 0 in order of arrival and must be below calls.size(), as the index
  // is not checked.
  void Grant(size_t i) { calls[i].requestor->OnTicketGranted(calls[i].ticket, calls[i].context); }
  void Deny(size_t i) { calls[i].requestor->OnTicketDenied(calls[i].ticket, calls[i].context); }

  EAnswer answer = kLater;
  std::vector<SCall> calls;
};

class TAccessRequestor
    : public TStackUnknown<IServiceTicketAgentRequestor, &IID_IServiceTicketAgentRequestor> {
 public:
  struct SOutcome {
    bool granted;
    int category;
    int code;
    // A plain pointer without a reference, meant for comparing identity.
    IUnknown* context;
  };
  HRESULT OnAccessGranted(IServiceTicketAgent*, IServiceTicket*, IUnknown* context) override {
    outcomes.push_back({true, -1, 0, context});
    return S_OK;
  }
  HRESULT OnAccessDenied(IServiceTicketAgent*, IServiceTicket*, IUnknown* context,
                         IError* error) override {
    ErrorCategory category = ErrorCategory_None;
    int32_t code = 0;
    if (error) {
      error->GetCategory(&category);
      error->GetCode(&code);
    }
    // A denial without an error object is stored as -1 and 0, the same numbers as a grant; only
    // the granted field tells them apart.
    outcomes.push_back({false, error ? static_cast<int>(category) : -1, code, context});
    return S_OK;
  }
  std::vector<SOutcome> outcomes;
};

}  // namespace ZoltTest

#endif  // TESTS_CORE_SIGNON_TICKET_HOOK_DOUBLE_H
