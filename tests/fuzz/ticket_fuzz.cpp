// libFuzzer target: loads arbitrary bytes as login or redirect replies into a ticket
// (a fresh one and one reused across inputs), then reads every part and dumps the
// cookie. Any read outside a buffer, leak or crash is a finding.
#include <stdlib.h>

#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "interfaces/signon_ticket.h"
#include "runtime/alloc_string.h"

namespace {

using KVET::CComPtr;

template <class T>
CComPtr<T> Make(const CLSID& clsid, const IID& iid) {
  CComPtr<T> object;
  DwemCreateSimpleInstance(clsid, iid, reinterpret_cast<void**>(&object));
  if (!object) abort();
  return object;
}

void Exercise(ITicket* ticket, const uint8_t* data, size_t size) {
  auto reply = Make<IBuffer>(CLSID_Buffer, IID_IBuffer);
  reply->PutBlock(static_cast<int32_t>(size), data);
  reply->SetPosition(0);
  CComPtr<IError> error;
  ticket->Load(reply, 5190, &error);
  char16_t* text = nullptr;
  if (SUCCEEDED(ticket->GetHost(&text))) QuibFreeString(text);
  text = nullptr;
  if (SUCCEEDED(ticket->GetCertName(&text))) QuibFreeString(text);
  int32_t value = 0;
  ticket->GetPort(&value);
  ticket->GetConnectionMethod(&value);
  if (SUCCEEDED(ticket->GetCookieSize(&value))) {
    std::vector<uint8_t> cookie(static_cast<size_t>(value) + 1);
    ticket->GetCookieData(cookie.data());
  }
  CComPtr<IBuffer> cookie;
  ticket->GetCookie(&cookie);
  CComPtr<IError> kept;
  ticket->GetError(&kept);
  auto out = Make<IBuffer>(CLSID_Buffer, IID_IBuffer);
  ticket->Dump(out);
}

CComPtr<ITicket> g_reused;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!getenv("HOME")) setenv("HOME", "/tmp", 1);  // the runtime's external pipe lives there
  return DwemInitialize(nullptr) == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x10000) return 0;
  Exercise(Make<ITicket>(CLSID_Ticket, IID_ITicket), data, size);
  if (!g_reused) g_reused.Attach(Make<ITicket>(CLSID_Ticket, IID_ITicket).Detach());
  Exercise(g_reused, data, size);
  return 0;
}
