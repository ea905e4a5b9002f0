// libFuzzer target: the certificate chain a secure IM or the gateway carries (U16
// length before each certificate, to the end), read into a list of certificates; each
// one read is asked for its subject. The built-in certificate class reads them, so no
// NSS store is needed. Any read outside a buffer, leak or crash is a finding, and so is
// an accepted chain holding anything but certificates.
#include <stdlib.h>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "core/security/cert_chain.h"
#include "interfaces/net_lists.h"
#include "interfaces/security_x509.h"
#include "runtime/alloc_string.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!getenv("HOME")) setenv("HOME", "/tmp", 1);  // the runtime's external pipe lives there
  if (DwemInitialize(nullptr) != S_OK) return 1;
  return DwemRegisterServer(u"ZoltSec") == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x10000) return 0;
  KVET::CComPtr<IBuffer> buffer;
  if (FAILED(CreateBuffer(static_cast<int32_t>(size), data, &buffer)) || !buffer) abort();
  buffer->SetPosition(0);
  KVET::CComPtr<IObjectList> chain;
  if (FAILED(ZOLT::MakeCertChain(buffer, &chain))) return 0;
  int32_t count = 0;
  if (!chain || FAILED(chain->GetCount(&count))) abort();
  for (int32_t i = 0; i < count; ++i) {
    KVET::CComPtr<IX509Certificate> certificate;
    if (FAILED(chain->GetObjectWithInterface(i, IID_IX509Certificate,
                                             reinterpret_cast<void**>(&certificate))) ||
        !certificate)
      abort();
    char16_t* subject = nullptr;
    if (SUCCEEDED(certificate->GetSubjectName(&subject))) QuibFreeString(subject);
  }
  return 0;
}
