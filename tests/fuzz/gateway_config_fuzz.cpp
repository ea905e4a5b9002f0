// libFuzzer target: the gateway manager's configuration answer (group 0x25, subtype 3:
// the gateway's certificate, its chain and the disclaimer IM) as a started manager
// reads it, then the certificate and the disclaimer asked for, and the link ended. The
// first byte picks the subtype (error or configuration); the rest is the payload. The
// built-in certificate class reads the certificates, so no NSS store is needed. Any
// read outside a buffer, leak or crash is a finding.
#include "interfaces/class_ids.h"
#include "interfaces/messaging_im.h"
#include "interfaces/messaging_services.h"
#include "interfaces/security_x509.h"
#include "tests/fuzz/manager_fuzz_driver.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (ZoltFuzz::StartRuntime() != 0) return 1;
  return DwemRegisterServer(u"ZoltSec") == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ZoltFuzz::SReply reply = ZoltFuzz::ReadReply(data, size, {0x01, 0x03});
  ZoltTest::TFakeStowbinService service;
  KVET::CComPtr<IGatewayManager> manager = ZoltFuzz::MakeManager<IGatewayManager>(
      CLSID_GatewayManager, IID_IGatewayManager, nullptr, service);
  service.owner->OnStartup(&service, false);
  ZoltFuzz::AnswerAll(service, reply);
  service.owner->OnFinalStartup(&service, false);
  KVET::CComPtr<IX509Certificate> certificate;
  if (manager->GetCertificate(&certificate) == S_OK && !certificate) abort();
  KVET::CComPtr<IIm> disclaimer;
  int32_t kind = 0, value = 0;
  if (manager->GetDisclaimerMessage(&disclaimer, &kind, &value) == S_OK && !disclaimer) abort();
  service.owner->OnStateChange(&service, ConnectionState_Offline, nullptr);
  return 0;
}
