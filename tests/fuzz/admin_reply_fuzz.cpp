// libFuzzer target: the administration manager's answers (group 7: error, information,
// change, confirmation, deletion), each input delivered to every kind of request a
// started manager has sent and once unsolicited. The first byte picks the subtype; the
// rest is the payload. Any read outside a buffer, leak or crash is a finding, and so is
// a request told more than one outcome.
#include "interfaces/class_ids.h"
#include "interfaces/messaging_services.h"
#include "runtime/alloc_string.h"
#include "tests/fuzz/manager_fuzz_driver.h"
#include "tests/support/fake_object.h"

namespace {

// Counts the outcomes told for each context and reads every text handed over.
class TRequestor : public IAdminInfoRequestor,
                   public IAdminConfirmAccountRequestor,
                   public IAdminDeleteAccountRequestor {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IAdminInfoRequestor, static_cast<IAdminInfoRequestor*>(this)},
                         {&IID_IAdminConfirmAccountRequestor,
                          static_cast<IAdminConfirmAccountRequestor*>(this)},
                         {&IID_IAdminDeleteAccountRequestor,
                          static_cast<IAdminDeleteAccountRequestor*>(this)})
 public:
  HRESULT OnRequestInfoComplete(int32_t, IUnknown* context, const char16_t* value) override {
    units += QuibStringLen(value);
    return Told(context);
  }
  HRESULT OnRequestInfoError(int32_t, IUnknown* context, IError*) override { return Told(context); }
  HRESULT OnChangeInfoComplete(int32_t, IUnknown* context) override { return Told(context); }
  HRESULT OnChangeInfoError(int32_t, IUnknown* context, IError*) override { return Told(context); }
  HRESULT OnConfirmAccountComplete(IUnknown* context) override { return Told(context); }
  HRESULT OnConfirmAccountError(IUnknown* context, IError*) override { return Told(context); }
  HRESULT OnDeleteAccountReply(IUnknown* context, IError*) override { return Told(context); }

  int32_t units = 0;

 private:
  HRESULT Told(IUnknown* context) { return m_outcomes.Told(context); }
  ZoltFuzz::TOutcomes m_outcomes;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return ZoltFuzz::StartRuntime(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ZoltFuzz::SReply reply = ZoltFuzz::ReadReply(data, size, {0x01, 0x03, 0x05, 0x07, 0x09});
  TRequestor requestor;
  ZoltFuzz::TContext contexts[7];
  {
    ZoltTest::TFakeStowbinService service;
    KVET::CComPtr<IAdminManager> manager =
        ZoltFuzz::MakeManager<IAdminManager>(CLSID_AdminManager, IID_IAdminManager, nullptr, service);
    service.owner->OnStartup(&service, false);
    service.owner->OnFinalStartup(&service, false);
    manager->RequestInfo(&requestor, AdminInfoType_EmailAddress, &contexts[0]);
    manager->RequestInfo(&requestor, AdminInfoType_RegistrationStatus, &contexts[1]);
    manager->ChangeScreenNameFormat(&requestor, u"Fuzz User", &contexts[2]);
    manager->ChangePassword(&requestor, u"new-password", u"old-password", &contexts[3]);
    manager->ChangeEmailAddress(&requestor, u"fuzz@example.com", &contexts[4]);
    manager->ConfirmAccount(&requestor, &contexts[5]);
    manager->DeleteAccount(&requestor, u"password", &contexts[6]);
    ZoltFuzz::AnswerAll(service, reply);
    service.owner->OnShutdown(&service);
  }
  return 0;
}
