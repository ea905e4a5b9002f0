// Calls between client sessions (tests/client/media/av_signon_fixture.h) over the SIP
// library stand-in, which the test loads too to look into its instances, with a
// scripted "mpaudio" conference server reached through its named-service ticket.
//
// Test's thread only.
#ifndef TESTS_CLIENT_MEDIA_AV_END_TO_END_FIXTURE_H
#define TESTS_CLIENT_MEDIA_AV_END_TO_END_FIXTURE_H

#include <dlfcn.h>

#include <memory>
#include <string>

#include "tests/client/media/av_signon_fixture.h"
#include "tests/support/mpaudio_server.h"
#include "tests/support/sipx_standin/sipx_standin_controls.h"

#ifndef ZOLT_TEST_SIPX_DIR
#error "ZOLT_TEST_SIPX_DIR names the folder of the SIP library stand-in"
#endif

namespace AvE2eTest {

// The conference server's address, apart from the parties'.
inline constexpr char kAvE2eServerAddress[] = "127.76.0.4";

class AvEndToEndFixture : public AvSignOnFixture {
 protected:
  AvEndToEndFixture() : AvSignOnFixture(ZOLT_TEST_SIPX_DIR) {}

  void SetUp() override {
    AvSignOnFixture::SetUp();
    if (HasFatalFailure()) return;
    m_standin = dlopen((std::string(ZOLT_TEST_SIPX_DIR) + "/libsipXcall.so").c_str(), RTLD_NOW);
    ASSERT_NE(m_standin, nullptr) << dlerror();
    m_instanceCount = reinterpret_cast<ZoltSipxStandinInstanceCount_Proc>(
        dlsym(m_standin, "ZoltSipxStandinInstanceCount"));
    m_setMediaPace = reinterpret_cast<ZoltSipxStandinSetMediaPace_Proc>(
        dlsym(m_standin, "ZoltSipxStandinSetMediaPace"));
    m_recorded = reinterpret_cast<ZoltSipxStandinRecorded_Proc>(
        dlsym(m_standin, "ZoltSipxStandinRecorded"));
    m_callCount = reinterpret_cast<ZoltSipxStandinCallCount_Proc>(
        dlsym(m_standin, "ZoltSipxStandinCallCount"));
    ASSERT_NE(m_instanceCount, nullptr);
    ASSERT_NE(m_setMediaPace, nullptr);
    ASSERT_NE(m_recorded, nullptr);
    ASSERT_NE(m_callCount, nullptr);

    m_mpaudio = std::make_unique<ZoltTest::TMpaudioServer>(m_servers.m_host, kAvE2eServerAddress);
    ASSERT_TRUE(m_mpaudio->Start(m_standin));
  }
  void StopServers() override {
    if (m_mpaudio) m_mpaudio->Stop();
  }
  void TearDown() override {
    AvSignOnFixture::TearDown();
    if (m_instanceCount) {
      EXPECT_EQ(m_instanceCount(), 0) << "a stand-in instance was left running";
    }
    if (m_standin) dlclose(m_standin);
  }

  // What AvSignOnFixture::Trace gives, and the tickets asked for.
  std::string Trace() {
    std::string out = AvSignOnFixture::Trace();
    for (const auto& request : m_mpaudio->Requests())
      out += "\nticket " + std::to_string(request.connection) + " " + request.service +
             " id '" + request.id + "'";
    return out;
  }

  // The SIP calls the party's media engine has now (-1 while it has no engine): the
  // engine is the latest stand-in instance initialised on the party's address.
  int32_t SipCalls(size_t index) const {
    const std::u16string wide = kAvE2eAddresses[index];
    const std::string address = "|" + std::string(wide.begin(), wide.end()) + "|";
    uintptr_t latest = 0;
    for (uintptr_t handle = 1; handle < 4096; ++handle) {
      char text[512] = {};
      m_recorded(handle, "sipxInitialize", text, sizeof text);
      if (std::string(text).find(address) != std::string::npos) latest = handle;
    }
    return latest ? m_callCount(static_cast<SIPX_INST>(latest)) : -1;
  }

  void* m_standin = nullptr;
  ZoltSipxStandinInstanceCount_Proc m_instanceCount = nullptr;
  ZoltSipxStandinSetMediaPace_Proc m_setMediaPace = nullptr;
  ZoltSipxStandinRecorded_Proc m_recorded = nullptr;
  ZoltSipxStandinCallCount_Proc m_callCount = nullptr;
  std::unique_ptr<ZoltTest::TMpaudioServer> m_mpaudio;
};

}  // namespace AvE2eTest

#endif  // TESTS_CLIENT_MEDIA_AV_END_TO_END_FIXTURE_H
