// libFuzzer target: a server's ticket reply as the peer services read it. The input is
// loaded into a ticket (default port 443), then read as the conference reads its ticket
// (the TLV block's conference id and name, then host, port and cookie text), as the
// voice-mail session does (host, then host, port and cookie text) and as the rendezvous
// server's stream does (host, port, and sign-on data made of the cookie and a name).
// Any read outside a buffer, leak or crash is a finding.
#include <stdlib.h>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "core/peer/rendezvous_helpers.h"
#include "interfaces/class_ids.h"
#include "interfaces/signon_ticket.h"
#include "runtime/alloc_string.h"
#include "runtime/bstr.h"

namespace {

using KVET::CComPtr;

constexpr int32_t kConferenceIdTlv = 11;
constexpr int32_t kConferenceNameTlv = 12;
constexpr int32_t kSignOnCookieTlv = 8;
constexpr int32_t kSignOnNameTlv = 4;

void ReadAddress(ITicket* ticket) {
  QUIB::TBstr host, cookie;
  int32_t port = 0;
  ZOLT::ParseTicket(ticket, host.GetBstrPtr(), &port, cookie.GetBstrPtr(), nullptr);
}

void ReadAsConference(ITicket* ticket) {
  CComPtr<ITlvBlock> block;
  if (SUCCEEDED(ZOLT::ParseTicket(ticket, nullptr, nullptr, nullptr, &block)) && block) {
    QUIB::TBstr id, name;
    block->GetValueAsString(kConferenceIdTlv, id.GetBstrPtr());
    block->GetValueAsString(kConferenceNameTlv, name.GetBstrPtr());
  }
  ReadAddress(ticket);
}

void ReadAsVoiceMail(ITicket* ticket) {
  QUIB::TBstr host;
  ZOLT::ParseTicket(ticket, host.GetBstrPtr(), nullptr, nullptr, nullptr);
  ReadAddress(ticket);
}

void ReadAsRendezvous(ITicket* ticket) {
  char16_t* host = nullptr;
  ticket->GetHost(&host);
  QuibFreeString(host);
  int32_t port = 0;
  ticket->GetPort(&port);
  CComPtr<IBuffer> cookie, signOn;
  if (FAILED(ticket->GetCookie(&cookie)) || !cookie || FAILED(CreateBuffer(&signOn))) return;
  KemoPutBufferTlv(signOn, kSignOnCookieTlv, cookie);
  KemoPutStringTlv(signOn, kSignOnNameTlv, u"alice");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!getenv("HOME")) setenv("HOME", "/tmp", 1);  // the runtime's external pipe lives there
  return DwemInitialize(nullptr) == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x20000) return 0;
  CComPtr<IBuffer> reply;
  CComPtr<ITicket> ticket;
  if (FAILED(CreateBuffer(static_cast<int32_t>(size), data, &reply)) ||
      FAILED(DwemCreateSimpleInstance(CLSID_Ticket, IID_ITicket, reinterpret_cast<void**>(&ticket))))
    abort();
  CComPtr<IError> error;
  if (ticket->Load(reply, 443, &error) != S_OK) return 0;
  ReadAsConference(ticket);
  ReadAsVoiceMail(ticket);
  ReadAsRendezvous(ticket);
  return 0;
}
