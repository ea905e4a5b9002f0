// libFuzzer target: arbitrary bytes into the GIRT stream's receive side through an
// in-memory byte stream (the first input byte chooses the read size and whether the
// stream waits for the peer's sign-on). Frames, sign-ons and large data are parsed and
// dispatched to an owner that reads every payload. Any read outside a buffer, leak,
// crash or an owner call after the end of the stream is a finding.
#include <stdlib.h>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "interfaces/session_girt.h"
#include "runtime/message_queue.h"
#include "tests/support/fake_object.h"
#include "tests/support/memory_byte_stream.h"

namespace {

class TFuzzOwner : public IGirtStreamOwner {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IGirtStreamOwner, this})

 public:
  HRESULT OnConnect(IGirtStream* /*stream*/, IBuffer* signOn) override {
    Touch(signOn);
    return S_OK;
  }
  HRESULT OnDisconnect(IGirtStream* /*stream*/, IBuffer* reason, IError* /*error*/) override {
    if (ended) abort();  // told twice
    ended = true;
    if (reason) Touch(reason);
    return S_OK;
  }
  HRESULT ProcessData(IGirtStream* /*stream*/, IBuffer* payload) override {
    if (ended) abort();  // data after the end
    Touch(payload);
    return S_OK;
  }

  bool ended = false;

 private:
  static void Touch(IBuffer* buffer) {
    int32_t remaining = 0;
    uint8_t* bytes = nullptr;
    if (SUCCEEDED(buffer->GetRemainingBytes(&remaining)) && remaining > 0 &&
        SUCCEEDED(buffer->GetPointer(remaining, &bytes))) {
      volatile uint8_t sum = 0;
      for (int32_t i = 0; i < remaining; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return DwemInitialize(nullptr) == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int32_t chunk = (data[0] & 0x7F) ? (data[0] & 0x7F) * 8 : 1;
  const uint32_t flags = (data[0] & 0x80) ? GirtConnectFlags_WaitForPeer : 0;
  TFuzzOwner owner;
  ZoltTest::TMemoryByteStream memory(chunk);
  {
    KVET::CComPtr<IGirtStream> stream;
    if (FAILED(DwemCreateSimpleInstance(CLSID_GirtStream, IID_IGirtStream,
                                        reinterpret_cast<void**>(&stream))))
      abort();
    stream->SetOwner(&owner);
    if (stream->Attach(&memory, &memory, flags, nullptr) != S_OK) abort();
    memory.Feed(data + 1, size - 1);
    memory.Deliver();
    stream->Disconnect(nullptr);
    stream->SetOwner(nullptr);
  }
  QuibDispatchMessages(-1);
  if (owner.refs != 0 || memory.refs != 0) abort();  // references kept past the end
  return 0;
}
