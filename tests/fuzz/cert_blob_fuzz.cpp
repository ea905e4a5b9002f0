// libFuzzer target: a certificate blob read from arbitrary bytes (another user's
// published form), then asked for its certificates, written back, and fed the same
// bytes as each kind of downloaded buddy-art item. The built-in certificate class reads
// the certificates, so no NSS store is needed. Any read outside a buffer, leak or crash
// is a finding.
#include <stdlib.h>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "interfaces/class_ids.h"
#include "interfaces/contacts_pixo.h"
#include "interfaces/net_lists.h"
#include "interfaces/security_services.h"
#include "interfaces/session_values.h"

namespace {

KVET::CComPtr<IBuffer> BufferOf(const uint8_t* data, size_t size) {
  KVET::CComPtr<IBuffer> buffer;
  if (FAILED(CreateBuffer(static_cast<int32_t>(size), data, &buffer)) || !buffer) abort();
  buffer->SetPosition(0);
  return buffer;
}

void AskEverything(ICertificateBlob* blob) {
  KVET::CComPtr<IX509Certificate> encryption, signing, gateway;
  KVET::CComPtr<IObjectList> encryptionChain, signingChain;
  blob->GetEncryptionCertificate(&encryption, &encryptionChain);
  blob->GetSigningCertificate(&signing, &signingChain);
  blob->GetGatewayCertificate(&gateway);
  KVET::CComPtr<IBuffer> written;
  KemoDumpObject(blob, 0, &written);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (DwemInitialize(nullptr) != S_OK) return 1;
  return DwemRegisterServer(u"ZoltSec") == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KVET::CComPtr<ICertificateBlob> blob;
  if (FAILED(DwemCreateSimpleInstance(CLSID_CertificateBlob, IID_ICertificateBlob, reinterpret_cast<void**>(&blob))))
    abort();
  KemoLoadObject(blob, BufferOf(data, size), 0);
  AskEverything(blob);
  KVET::CComPtr<IPixoDownloadRequestor> requestor;
  blob->QueryInterface(IID_IPixoDownloadRequestor, reinterpret_cast<void**>(&requestor));
  for (PixoItemType type : {1026, 1027, 1028}) {
    KVET::CComPtr<IPixoItem> item;
    if (FAILED(DwemCreateSimpleInstance(CLSID_PixoItem, IID_IPixoItem, reinterpret_cast<void**>(&item)))) abort();
    item->SetType(type);
    requestor->OnDownloadComplete(u"fuzz", item, nullptr, BufferOf(data, size), item);
  }
  AskEverything(blob);
  return 0;
}
