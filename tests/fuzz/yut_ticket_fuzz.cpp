// libFuzzer target: loads arbitrary bytes as a YUT ticket record (then reads its parts,
// dumps it and makes both web addresses from it) and hands them to the ticket authorizer
// as a serialized ticket. Any read outside a buffer, leak or crash is a finding.
#include <stdlib.h>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/signon/yut_ticket.h"
#include "interfaces/class_ids.h"
#include "interfaces/signon_authorizers.h"
#include "runtime/alloc_string.h"
#include "runtime/message_queue.h"

namespace {

using KVET::CComPtr;

CComPtr<IBuffer> BufferOf(const uint8_t* data, size_t size) {
  CComPtr<IBuffer> buffer;
  DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(&buffer));
  if (!buffer) abort();
  buffer->PutBlock(static_cast<int32_t>(size), data);
  buffer->SetPosition(0);
  return buffer;
}

void ExerciseRecord(const uint8_t* data, size_t size) {
  CComPtr<ZOLT::TYutTicketObject> ticket;
  if (FAILED(ZOLT::TYutTicket::Create(&ticket))) abort();
  auto* service = static_cast<IServiceTicket*>(ticket.Get());
  static_cast<IBufferable*>(ticket.Get())->Load(BufferOf(data, size), 0);
  CComPtr<IBuffer> element;
  service->GetTicket(&element);
  ServiceTicketTimes times = {};
  times.size = sizeof times;
  service->GetTimes(&times);
  char16_t* text = nullptr;
  if (SUCCEEDED(service->GetServiceName(&text))) QuibFreeString(text);
  CComPtr<IBuffer> authenticator;
  service->GetClientAuthenticator(&authenticator);
  CComPtr<IBuffer> out = BufferOf(nullptr, 0);
  static_cast<IBufferable*>(ticket.Get())->Dump(out, 0);
  ticket->SetRequestedUrl(u"http://a.b.example/x", u"us", u"en");
}

void ExerciseAuthorizer(const uint8_t* data, size_t size) {
  CComPtr<ITicketAuthorizer> authorizer;
  DwemCreateSimpleInstance(CLSID_TicketAuthorizer, IID_ITicketAuthorizer,
                           reinterpret_cast<void**>(&authorizer));
  if (!authorizer) abort();
  authorizer->Init(BufferOf(data, size));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!getenv("HOME")) setenv("HOME", "/tmp", 1);  // the runtime's external pipe lives there
  return DwemInitialize(nullptr) == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x10000) return 0;
  ExerciseRecord(data, size);
  ExerciseAuthorizer(data, size);
  QuibDispatchMessages(-1);
  return 0;
}
