// libFuzzer target: the invitation manager's answers (group 6: error or acknowledgement)
// delivered to two invitations a manager has sent and once unsolicited. The first byte
// picks the subtype; the rest is the payload. Any read outside a buffer, leak or crash
// is a finding, and so is an invitation told more than one outcome.
#include "interfaces/class_ids.h"
#include "interfaces/contacts_user_lookup.h"
#include "runtime/alloc_string.h"
#include "tests/fuzz/manager_fuzz_driver.h"
#include "tests/support/fake_object.h"

namespace {

class TRequestor : public IInviteRequestor {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IInviteRequestor, static_cast<IInviteRequestor*>(this)})
 public:
  HRESULT OnSendInviteComplete(const char16_t* address, IUnknown* context) override {
    return Told(address, context);
  }
  HRESULT OnSendInviteError(const char16_t* address, IUnknown* context, IError*) override {
    return Told(address, context);
  }

 private:
  HRESULT Told(const char16_t* address, IUnknown* context) {
    if (QuibStringLen(address) == 0) abort();
    return m_outcomes.Told(context);
  }
  ZoltFuzz::TOutcomes m_outcomes;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return ZoltFuzz::StartRuntime(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ZoltFuzz::SReply reply = ZoltFuzz::ReadReply(data, size, {0x01, 0x03});
  TRequestor requestor;
  ZoltFuzz::TContext first, second;
  ZoltTest::TFakeStowbinService service;
  KVET::CComPtr<IInviteManager> manager = ZoltFuzz::MakeManager<IInviteManager>(
      CLSID_InviteManager, IID_IInviteManager, nullptr, service);
  manager->SendInvite(&requestor, u"friend@example.com", u"Join me", &first);
  manager->SendInvite(&requestor, u"other@example.com", nullptr, &second);
  ZoltFuzz::AnswerAll(service, reply);
  return 0;
}
