// libFuzzer target: the built-in SSL 3.0 engine after its ClientHello, fed arbitrary
// bytes as the server's side of the connection through an in-memory pipe: records,
// alerts and handshake messages (ServerHello, certificates and the rest) are parsed and
// handled as they come. Any read outside a buffer, leak or crash is a finding.
#include <stdlib.h>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_stream.h"
#include "interfaces/security_ssl.h"
#include "runtime/message_queue.h"

namespace {

template <class T>
KVET::CComPtr<T> Make(const CLSID& clsid, const IID& iid) {
  KVET::CComPtr<T> object;
  DwemCreateSimpleInstance(clsid, iid, reinterpret_cast<void**>(&object));
  if (!object) abort();
  return object;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (DwemInitialize(nullptr) != S_OK) return 1;
  return DwemRegisterServer(u"ZoltSec") == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto toBox = Make<IInputStream>(CLSID_FifoQueue, IID_IInputStream);
  auto fromBox = Make<IOutputStream>(CLSID_FifoQueue, IID_IOutputStream);
  KVET::CComPtr<IOutputStream> peer;
  toBox->QueryInterface(IID_IOutputStream, reinterpret_cast<void**>(&peer));
  auto box = Make<ISslBox>(CLSID_SslBox, IID_ISslBox);
  box->Init(SslBoxMode_Client, nullptr, 0, nullptr);
  if (SUCCEEDED(box->AttachStreams(toBox, fromBox)) &&
      SUCCEEDED(box->StartHandshake(u"fuzz.test", u"", nullptr))) {
    peer->Write(static_cast<int32_t>(size), data, nullptr);
    QuibDispatchMessages(-1);
    QuibDispatchMessages(-1);
  }
  box->Close();
  toBox->SetOwner(nullptr, nullptr);
  QuibDispatchMessages(-1);
  return 0;
}
