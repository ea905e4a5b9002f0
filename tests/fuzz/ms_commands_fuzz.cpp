// libFuzzer target: hands arbitrary bytes as the payload of one message-session
// command to the participant side (with a request context for replies) or to the host
// (as a request from a participant), then runs the in-process deliveries they cause.
// Every command is read by its lengths; any read outside a buffer, leak or crash is a
// finding.
//
// Input: byte 0 bit 0 the side (1: the host), bits 1-4 the command (index into the
// table below); the rest the payload after the header.
#include <stdlib.h>

#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "core/peer/generic/message_session.h"
#include "core/peer/generic/ms_server.h"
#include "runtime/message_queue.h"

namespace {

using ZOLT::TMessageSession;
using ZOLT::TMSConnection;
using ZOLT::TMSServer;

const uint16_t kTypes[] = {0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006,
                           0x0009, 0x0024, 0x0030, 0xF001, 0x0007};

KVET::CComPtr<IBuffer> Payload(const uint8_t* data, size_t size) {
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(CreateKemoPayload(&payload))) abort();
  if (size > 0) payload->PutBlock(static_cast<int32_t>(size), data);
  payload->SetPosition(ZOLT::kKemoHeaderSize);
  return payload;
}

void AsParticipant(uint16_t type, IBuffer* payload) {
  KVET::CComPtr<TMessageSession> session;
  if (FAILED(TMessageSession::Create(&session))) abort();
  KVET::CComPtr<IUnknown> context;
  context.Attach(TMessageSession::TContext::Make(u"Carol", nullptr));
  const ZOLT::TKemoHeader header(TMSConnection::kSessionFamily, type, 0x00010005u);
  for (uint16_t answered : {uint16_t{0x0005}, uint16_t{0xF001}, uint16_t{0x0024}}) {
    payload->SetPosition(ZOLT::kKemoHeaderSize);
    session->OnKemoArrival(nullptr, header, payload, answered, context);
  }
}

void AsHost(uint16_t type, IBuffer* payload) {
  KVET::CComPtr<TMSConnection> own;
  KVET::CComPtr<TMSServer> host;
  if (FAILED(TMSConnection::Create(false, nullptr, nullptr, nullptr, &own))) abort();
  own->SetScreenName(u"Host");
  if (FAILED(TMSServer::Create(own, &host))) abort();
  QuibDispatchMessages(-1);
  const ZOLT::TKemoHeader header(TMSConnection::kSessionFamily, type, 42);
  KVET::CComPtr<IUnknown> context;
  context.Attach(TMSConnection::TContext::Make(QUIB::TBstr(u"Host"), 42));
  host->OnKemoArrival(own, header, payload, 0, context);
  QuibDispatchMessages(-1);
  host->Shutdown();
  QuibDispatchMessages(-1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!getenv("HOME")) setenv("HOME", "/tmp", 1);  // the runtime's external pipe lives there
  return DwemInitialize(nullptr) == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 0x10000) return 0;
  const uint16_t type = kTypes[((data[0] >> 1) & 0x0F) % (sizeof kTypes / sizeof kTypes[0])];
  KVET::CComPtr<IBuffer> payload = Payload(data + 1, size - 1);
  if (data[0] & 1) {
    AsHost(type, payload);
  } else {
    AsParticipant(type, payload);
  }
  return 0;
}
