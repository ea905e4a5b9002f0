// libFuzzer target: the HTTP header's Load and the HTTP receiver. The first byte picks
// the Load kind (0-3) and the receiver's read size (1-64 bytes, or whole); the rest is
// loaded as a head, dumped again when it loaded, and fed to a receiver whose owner takes
// every other body. Any read outside a buffer, leak or crash is a finding.
#include <stdlib.h>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "interfaces/class_ids.h"
#include "interfaces/http.h"
#include "runtime/message_queue.h"
#include "tests/support/memory_byte_stream.h"

namespace {

class TOwner : public IHttpReceiverOwner {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IHttpReceiverOwner, static_cast<IHttpReceiverOwner*>(this)})
 public:
  HRESULT OnHeaderReceived(IHttpReceiver*, IHttpHeader* header, IOutputStream** body) override {
    KVET::CComPtr<IBuffer> out;
    if (SUCCEEDED(CreateBuffer(&out))) header->Dump(out, false);
    if (++heads % 2 == 0) {
      sink.AddRef();
      *body = &sink;
    }
    return S_OK;
  }
  HRESULT OnPayloadReceived(IHttpReceiver*) override { return S_OK; }
  HRESULT OnError(IHttpReceiver*, HttpError) override { return S_OK; }
  int heads = 0;
  ZoltTest::TMemoryByteStream sink;
};

void LoadHead(const uint8_t* data, size_t size, int32_t kind) {
  KVET::CComPtr<IBuffer> buffer;
  if (FAILED(CreateBuffer(static_cast<int32_t>(size), data, &buffer))) abort();
  buffer->SetPosition(0);
  KVET::CComPtr<IBufferable> header;
  DwemCreateSimpleInstance(CLSID_HttpHeader, IID_IBufferable, reinterpret_cast<void**>(&header));
  if (!header) abort();
  if (header->Load(buffer, kind) == S_OK) {
    KVET::CComPtr<IBuffer> out;
    if (SUCCEEDED(CreateBuffer(&out))) header->Dump(out, 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return DwemInitialize(nullptr) == S_OK ? 0 : 1; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int32_t kind = data[0] & 3;
  const int32_t chunk = (data[0] >> 2) == 0 ? (1 << 30) : (data[0] >> 2);
  ++data;
  --size;
  LoadHead(data, size, kind);

  ZoltTest::TMemoryByteStream input(chunk);
  TOwner owner;
  {
    KVET::CComPtr<IHttpReceiver> receiver;
    DwemCreateSimpleInstance(CLSID_HttpReceiver, IID_IHttpReceiver,
                             reinterpret_cast<void**>(&receiver));
    if (!receiver) abort();
    receiver->Init(&input);
    receiver->SetOwner(&owner);
    input.Feed(data, size);
    input.Deliver();
    if (input.m_reader) input.m_reader->OnClosed(&input, nullptr);
    receiver->Init(nullptr);
  }
  QuibDispatchMessages(-1);
  if (input.refs != 0 || owner.sink.refs != 0) abort();  // a reference was kept
  return 0;
}
