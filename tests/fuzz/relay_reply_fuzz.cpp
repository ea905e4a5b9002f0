// libFuzzer target: feeds arbitrary bytes to the relay server's reply parser the way
// the proxied socket does (again while bytes remain and the cursor moves), in pieces
// cut at the first input byte, so that every reply is also seen split. The cursor must
// never pass the bytes received; any read outside a buffer, leak or crash is a finding.
#include <stdlib.h>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/peer/kuv_initiator.h"
#include "interfaces/class_ids.h"

namespace {

// Runs the parser over what the buffer holds; false once it failed.
bool Drain(IBuffer* reply, bool* expectBody, uint16_t* length) {
  for (;;) {
    int32_t before = 0, after = 0, remaining = 0;
    reply->GetPosition(&before);
    ZOLT::SKuvReply parsed;
    SocketStatus status = SocketStatus_OK;
    HRESULT hr = ZOLT::TKuvInitiator::ParseReply(reply, expectBody, length, &parsed, &status);
    int32_t total = 0;
    reply->GetPosition(&after);
    reply->GetTotalBytes(&total);
    if (after < before || after > total) abort();
    if (FAILED(hr)) return false;
    reply->GetRemainingBytes(&remaining);
    if (remaining == 0 || after == before) return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!getenv("HOME")) setenv("HOME", "/tmp", 1);  // the runtime's external pipe lives there
  return DwemInitialize(nullptr) == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 0x20000) return 0;
  const size_t cut = 1 + data[0] % (size);
  KVET::CComPtr<IBuffer> reply;
  if (FAILED(DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(&reply))))
    abort();
  bool expectBody = false;
  uint16_t length = 0;
  if (cut > 1) reply->AppendBlock(static_cast<int32_t>(cut - 1), data + 1);
  if (!Drain(reply, &expectBody, &length)) return 0;
  if (size > cut) reply->AppendBlock(static_cast<int32_t>(size - cut), data + cut);
  Drain(reply, &expectBody, &length);
  return 0;
}
