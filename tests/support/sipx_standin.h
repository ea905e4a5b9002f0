// Tests with the SIP library stand-in (standins/sipx/): a fixture that points the
// delay-load root at the stand-in's folder, loads the library through the core's
// binding and finds the stand-in's test controls on it; it frees the library again in
// TearDown, after checking that no stand-in instance is left.
#ifndef TESTS_SUPPORT_SIPX_STANDIN_H
#define TESTS_SUPPORT_SIPX_STANDIN_H

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/media/sipx_binding.h"
#include "runtime/library.h"
#include "standins/sipx/sipx_standin_controls.h"
#include "tests/support/core_fixture.h"
#include "tests/support/sip_test_port.h"

#ifndef ZOLT_TEST_SIPX_DIR
#error "ZOLT_TEST_SIPX_DIR names the folder of the SIP library stand-in"
#endif

namespace ZoltTest {

inline std::u16string SipxUtf16(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

// The test controls of the loaded stand-in.
struct TSipxControls {
  ZoltSipxStandinPostEvent_Proc postEvent = nullptr;
  ZoltSipxStandinRecorded_Proc recorded = nullptr;
  ZoltSipxStandinAddContact_Proc addContact = nullptr;
  ZoltSipxStandinTransportWrite_Proc transportWrite = nullptr;
  ZoltSipxStandinTransportInput_Proc transportInput = nullptr;
  ZoltSipxStandinInstanceCount_Proc instanceCount = nullptr;
  ZoltSipxStandinFailNext_Proc failNext = nullptr;
  ZoltSipxStandinRefuseCalls_Proc refuseCalls = nullptr;
  ZoltSipxStandinSetSpeaker_Proc setSpeaker = nullptr;
  ZoltSipxStandinSetMediaPace_Proc setMediaPace = nullptr;
  ZoltSipxStandinCallCount_Proc callCount = nullptr;
  ZoltSipxStandinPublication_Proc publication = nullptr;

  // Every document published so far, in order.
  std::vector<std::string> Publications() const {
    std::vector<std::string> out;
    char text[4096] = {};
    while (publication(out.size(), text, sizeof text) != SIPX_RESULT_FAILURE) out.push_back(text);
    return out;
  }
  // The recorded text of entry under handle; "" when never recorded.
  std::string Recorded(uintptr_t handle, const char* entry) const {
    char text[1024] = {};
    recorded(handle, entry, text, sizeof text);
    return text;
  }
};

class TSipxStandinFixture : public TCoreFixture {
 protected:
  // Sets the delay-load root for the test's life (restored in TearDown).
  void UseRoot(const std::string& folder) {
    m_root = SipxUtf16(folder);
    ASSERT_EQ(QuibSetDelayLoadRoot(m_root.c_str()), static_cast<int32_t>(m_root.size()));
  }

  // Loads the stand-in once and finds its controls.
  void LoadStandin() {
    UseRoot(ZOLT_TEST_SIPX_DIR);
    ASSERT_TRUE(ZOLT::sipXDLLoadAll());
    m_loaded = true;
    const std::string path = std::string(ZOLT_TEST_SIPX_DIR) + "/libsipXcall.so";
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    Find(handle, "ZoltSipxStandinPostEvent", &m_controls.postEvent);
    Find(handle, "ZoltSipxStandinRecorded", &m_controls.recorded);
    Find(handle, "ZoltSipxStandinAddContact", &m_controls.addContact);
    Find(handle, "ZoltSipxStandinTransportWrite", &m_controls.transportWrite);
    Find(handle, "ZoltSipxStandinTransportInput", &m_controls.transportInput);
    Find(handle, "ZoltSipxStandinInstanceCount", &m_controls.instanceCount);
    Find(handle, "ZoltSipxStandinFailNext", &m_controls.failNext);
    Find(handle, "ZoltSipxStandinRefuseCalls", &m_controls.refuseCalls);
    Find(handle, "ZoltSipxStandinSetSpeaker", &m_controls.setSpeaker);
    Find(handle, "ZoltSipxStandinSetMediaPace", &m_controls.setMediaPace);
    Find(handle, "ZoltSipxStandinCallCount", &m_controls.callCount);
    Find(handle, "ZoltSipxStandinPublication", &m_controls.publication);
    dlclose(handle);  // the binding's load keeps it
  }

  void TearDown() override {
    if (m_loaded) {
      EXPECT_EQ(m_controls.instanceCount(), 0) << "a stand-in instance was left running";
      ZOLT::sipXDLFreeAll();
    }
    TCoreFixture::TearDown();
    QuibSetDelayLoadRoot(nullptr);
  }

  TSipxControls m_controls;

 private:
  template <class T>
  static void Find(void* handle, const char* name, T* out) {
    *out = reinterpret_cast<T>(dlsym(handle, name));
    ASSERT_NE(*out, nullptr) << name;
  }

  std::u16string m_root;
  bool m_loaded = false;
};

}  // namespace ZoltTest

#endif  // TESTS_SUPPORT_SIPX_STANDIN_H
