// libFuzzer target: loads arbitrary bytes as an address-discovery or relay message,
// reads every attribute in every form, checks the integrity with the empty key, and
// requires the cursor to stay inside the input. Any read outside a buffer, leak or
// crash is a finding.
#include <stdlib.h>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "interfaces/peer_stun.h"
#include "runtime/alloc_string.h"

namespace {

const StunAttribute kAttributes[] = {
    StunAttribute_MappedAddress, StunAttribute_ChangeRequest, StunAttribute_ChangedAddress,
    StunAttribute_Username,      StunAttribute_MessageIntegrity, StunAttribute_ErrorCode,
    StunAttribute_Lifetime,      StunAttribute_MagicCookie,      StunAttribute_Bandwidth,
    StunAttribute_DestinationAddress, StunAttribute_RemoteAddress, StunAttribute_Data};

void ReadAll(IStunMessage* message) {
  for (StunAttribute attribute : kAttributes) {
    int32_t value = 0;
    message->GetIntegerAttribute(attribute, &value);
    char16_t* text = nullptr;
    message->GetStringAttribute(attribute, &text);
    QuibFreeString(text);
    text = nullptr;
    uint16_t port = 0;
    message->GetAddressAttribute(attribute, &text, &port);
    QuibFreeString(text);
    KVET::CComPtr<IBuffer> bytes;
    message->GetBufferAttribute(attribute, &bytes);
  }
  message->VerifyIntegrity(0, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!getenv("HOME")) setenv("HOME", "/tmp", 1);  // the runtime's external pipe lives there
  return DwemInitialize(nullptr) == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x20000) return 0;
  KVET::CComPtr<IStunMessage> message;
  KVET::CComPtr<IBuffer> input;
  if (FAILED(DwemCreateSimpleInstance(CLSID_StunMessage, IID_IStunMessage,
                                      reinterpret_cast<void**>(&message))) ||
      FAILED(DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(&input))))
    abort();
  if (size > 0) input->PutBlock(static_cast<int32_t>(size), data);
  input->SetPosition(0);
  KVET::CComQIPtr<IBufferable, &IID_IBufferable> loader(message.Get());
  if (loader->Load(input, 0) != S_OK) return 0;
  int32_t position = 0;
  input->GetPosition(&position);
  if (position < 20 || static_cast<size_t>(position) > size) abort();
  ReadAll(message);
  return 0;
}
