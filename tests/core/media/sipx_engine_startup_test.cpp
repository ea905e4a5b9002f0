// The SIP engine's start-up over the library stand-in: the identity, user agent and
// codecs it gives the library, the SIPX_CONFIG_* overrides, start-up failures that leave
// the engine shut and able to start again, the device and audio settings, the extra SIP
// identity (whose password never reaches the library's log), and the settings tables.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "interfaces/net_proxy.h"
#include "interfaces/peer_rendezvous.h"
#include "interfaces/session_capabilities.h"
#include "runtime/alloc_string.h"
#include "tests/support/sipx_engine_fixture.h"

namespace {

using ZoltTest::TRtavAgentDouble;
using ZoltTest::TSipxEnv;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class SipxEngineStartupTest : public ZoltTest::TSipxEngineFixture {
 protected:
  std::string Recorded(uintptr_t handle, const char* entry) {
    return m_controls.Recorded(handle, entry);
  }
  std::string Home() const { return m_home.Path(); }
};

TEST_F(SipxEngineStartupTest, StartupGivesTheLibraryItsIdentityUserAgentAndCodecs) {
  TRtavAgentDouble agent;
  agent.location = u"Lab 4";
  ZOLT::TRtavAgentImplSipX* engine = MakeEngine(agent);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->IsSipTunnelSupported(), S_OK) << "before start-up the tunnel is assumed";
  ASSERT_EQ(engine->Startup(), S_OK);

  // The SIP port is the process's own (the SipPort setting), not the default 5061.
  const std::string port = std::to_string(QuibTest::SipTestPort());
  EXPECT_EQ(Recorded(engine->Instance(), "sipxInitialize"),
            port + "|" + port + "|-1|16384|32|alice!example.com|127.0.0.1|1");
  EXPECT_EQ(Recorded(engine->StartupLine(), "sipxLineAdd"),
            std::to_string(engine->Instance()) + "|<sip:alice!example.com@sip.zolt.net:" + port +
                ">|0");
  EXPECT_EQ(Recorded(0, "sipxConfigSetUserAgentName"),
            "ZOLT/5.2.5.5982 ZoltSipStandin/1.4.2.71|1");
  EXPECT_EQ(Recorded(0, "sipxConfigSetLocationHeader"), "Lab 4");
  // The machine score is 0 here: 5 frames a second, no CIF, QVGA or VGA codec.
  EXPECT_EQ(Recorded(0, "sipxConfigSetVideoFramerate"), "5");
  EXPECT_EQ(Recorded(0, "sipxConfigSetVideoCodecByName"), "H263-QCIF ");
  EXPECT_EQ(Recorded(0, "sipxConfigSetVoiceQualityServer"), "sip:vqmon.zolt.net");
  EXPECT_EQ(Recorded(0, "sipxConfigEnableStun"), "127.0.0.1|3479|28");
  EXPECT_EQ(Recorded(0, "sipxConfigEnableTurn"), "127.0.0.1|3479|alice@example.com||28");
  EXPECT_EQ(Recorded(engine->Instance(), "sipxConfigEnableKuv"),
            "127.0.0.1|5190|alice@example.com||0||");
  EXPECT_EQ(Recorded(0, "sipxConfigIce"), "1");
  EXPECT_EQ(Recorded(0, "sipxAudioSetAECMode"), "3");
  EXPECT_EQ(Recorded(0, "sipxConfigSetAudioCodecPreferences"), "2");
  EXPECT_EQ(engine->IsSipTunnelSupported(), S_OK);

  EXPECT_EQ(engine->Startup(), S_FALSE);
  EXPECT_EQ(m_controls.instanceCount(), 1);

  char16_t* name = nullptr;
  int32_t numbers[4] = {};
  ASSERT_EQ(engine->GetLibraryVersion(&name, &numbers[0], &numbers[1], &numbers[2], nullptr),
            S_OK);
  EXPECT_EQ(std::u16string(name), u"ZoltSipStandin");
  QuibFreeString(name);
  EXPECT_EQ(numbers[0], 1);
  EXPECT_EQ(numbers[1], 4);
  EXPECT_EQ(numbers[2], 2);
  EXPECT_EQ(numbers[3], 0) << "a null output is skipped";

  EXPECT_EQ(engine->Shutdown(), S_OK);
  EXPECT_EQ(m_controls.instanceCount(), 0);
}

// One start-up per row, under the row's environment.
struct SConfigRow {
  const char* name;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::pair<const char*, const char*>> recorded;  // "" for never called
  bool tunnel;
  int turnAsked;
};

TEST_F(SipxEngineStartupTest, EnvironmentOverridesShapeStartup) {
  const std::vector<SConfigRow> rows = {
      {"LogLevel 8 ignores the log file",
       {{"LogLevel", "8"}, {"LogFile", "/nonexistent/sipx.log"}},
       {{"sipxConfigSetLogLevel", "8"}, {"sipxConfigSetLogFile", ""}},
       true,
       1},
      {"no tunnel: no transport, TURN off, ICE disabled",
       {{"Tunnel", "0"}, {"TURN", "1"}, {"ICE", "1"}},
       {{"sipxConfigEnableTurn", ""}, {"sipxConfigIce", "0"}},
       false,
       1},
      {"a TURN host of its own: the agent is not asked, port 3478",
       {{"TURNHost", "127.0.0.5"}},
       {{"sipxConfigEnableStun", "127.0.0.5|3478|28"},
        {"sipxConfigEnableTurn", "127.0.0.5|3478|alice@example.com||28"}},
       true,
       0},
      {"CIF and VGA allowed",
       {{"CIF", "1"}, {"VGA", "1"}, {"Framerate", "12"}, {"CPU", "40"}},
       {{"sipxConfigSetVideoCodecByName", "H263-QCIF H263-CIF H264-QVGA H264-VGA "},
        {"sipxConfigSetVideoFramerate", "12"},
        {"sipxConfigSetVideoCpuUsage", "40"}},
       true,
       1},
      {"a forced codec, no voice-quality server, a low bit rate",
       {{"AudioCodec", "PCMU"}, {"VQMon", "0"}, {"MaxBitrate", "64000"}, {"GIPSLogEnable", "1"}},
       {{"sipxConfigSetAudioCodecByName", "PCMU"},
        {"sipxConfigSetVoiceQualityServer", ""},
        {"sipxConfigSetAudioCodecPreferences", "1"},
        {"sipxConfigEnableGIPSTracing", "1"}},
       true,
       1},
  };
  for (const SConfigRow& row : rows) {
    SCOPED_TRACE(row.name);
    TSipxEnv env;
    for (const auto& [key, value] : row.env) env.Set(key, value);
    TRtavAgentDouble agent;
    ZOLT::TRtavAgentImplSipX* engine = MakeEngine(agent);
    ASSERT_NE(engine, nullptr);
    ASSERT_EQ(engine->Startup(), S_OK);
    for (const auto& [entry, text] : row.recorded) EXPECT_EQ(Recorded(0, entry), text) << entry;
    EXPECT_EQ(engine->IsSipTunnelSupported(), row.tunnel ? S_OK : S_FALSE);
    EXPECT_EQ(agent.turnAsked, row.turnAsked);
    // Unloading between rows forgets what the library recorded. Events still queued
    // hold the engine: they go first.
    m_engines.clear();
    engine->Shutdown();
    engine->Release();
    ZoltTest::TManualTimers::DispatchAll();
    ZOLT::sipXDLFreeAll();
    LoadStandin();  // its controls may lie elsewhere now
  }
}

TEST_F(SipxEngineStartupTest, TheRelayTunnelGoesThroughAnHttpsProxyOnPort443) {
  KVET::CComPtr<IHttpsDescriptor> proxy;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_HttpsDescriptor, IID_IHttpsDescriptor,
                                     reinterpret_cast<void**>(&proxy)),
            S_OK);
  ASSERT_EQ(proxy->Init(u"127.0.0.7", 8443, u"pat", u"proxy-secret", u"agent"), S_OK);
  const std::string log = Home() + "/sipx.log";
  TSipxEnv env;
  env.Set("LogLevel", "3");
  env.Set("LogFile", log);
  TRtavAgentDouble agent;
  agent.proxy = proxy;
  ZOLT::TRtavAgentImplSipX* engine = MakeEngine(agent);
  ASSERT_NE(engine, nullptr);
  ASSERT_EQ(engine->Startup(), S_OK);
  EXPECT_EQ(Recorded(engine->Instance(), "sipxConfigEnableKuv"),
            "127.0.0.1|443|alice@example.com|127.0.0.7|8443|pat|proxy-secret");
  EXPECT_EQ(Recorded(0, "sipxConfigSetLogFile"), log);

  ASSERT_EQ(engine->SetSipIdentity(u"sip:alice@pbx.example", u"alice", u"line-secret",
                                   u"pbx", u"sip:proxy.example", 3600),
            S_OK);
  EXPECT_EQ(Recorded(engine->IdentityLine(), "sipxLineAddCredential"),
            "alice|line-secret|pbx");
  EXPECT_EQ(Recorded(engine->IdentityLine(), "sipxLineRegister"), "1");
  EXPECT_EQ(Recorded(0, "sipxConfigSetRegisterExpiration"), "3600");
  EXPECT_EQ(Recorded(0, "sipxConfigSetOutboundProxy"), "sip:proxy.example");
  EXPECT_EQ(engine->SetSipIdentity(u"sip:alice@pbx.example", u"", u"", u"", u"", 0), E_FAIL)
      << "one identity line";
  ASSERT_EQ(engine->Shutdown(), S_OK);
  const std::string written = ReadFile(log);
  EXPECT_NE(written.find("sipxLineAddCredential"), std::string::npos);
  EXPECT_EQ(written.find("line-secret"), std::string::npos);
  EXPECT_EQ(written.find("proxy-secret"), std::string::npos);
}

TEST_F(SipxEngineStartupTest, AFailedStartupLeavesTheEngineShutAndAbleToStartLater) {
  for (const char* entry : {"sipxInitialize", "sipxConfigGetLocalSipUdpPort",
                            "sipxEventListenerAdd", "sipxLineAdd"}) {
    SCOPED_TRACE(entry);
    TRtavAgentDouble agent;
    ZOLT::TRtavAgentImplSipX* engine = MakeEngine(agent);
    ASSERT_NE(engine, nullptr);
    m_controls.failNext(entry);
    EXPECT_EQ(engine->Startup(), E_FAIL);
    EXPECT_EQ(m_controls.instanceCount(), 0);
    EXPECT_EQ(engine->Instance(), 0u);
    EXPECT_EQ(engine->Startup(), S_OK);
    EXPECT_EQ(m_controls.instanceCount(), 1);
    EXPECT_EQ(engine->Shutdown(), S_OK);
  }
}

TEST_F(SipxEngineStartupTest, AgentFailuresStopStartupBeforeTheLibraryStarts) {
  struct SRow {
    const char* name;
    HRESULT TRtavAgentDouble::*result;
  } rows[] = {{"screen name", &TRtavAgentDouble::screenNameResult},
              {"local address", &TRtavAgentDouble::localAddressResult},
              {"TURN server", &TRtavAgentDouble::turnResult},
              {"relay server", &TRtavAgentDouble::kuvResult}};
  for (const SRow& row : rows) {
    SCOPED_TRACE(row.name);
    TRtavAgentDouble agent;
    agent.*row.result = E_OUTOFMEMORY;
    ZOLT::TRtavAgentImplSipX* engine = MakeEngine(agent);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->Startup(), E_OUTOFMEMORY);
    EXPECT_EQ(m_controls.instanceCount(), 0);
  }
}

TEST_F(SipxEngineStartupTest, DeviceAndAudioSettings) {
  TRtavAgentDouble agent;
  ZOLT::TRtavAgentImplSipX* engine = MakeEngine(agent);
  ASSERT_NE(engine, nullptr);
  ASSERT_EQ(engine->SetAudioDevice(RtavAudioDevice_Input, false, u"mic.wav"), S_OK);
  EXPECT_EQ(Recorded(0, "sipxAudioSetCallInputDevice"), "") << "only remembered";
  EXPECT_EQ(engine->SetAudioDevice(2, false, u"x"), E_INVALIDARG);
  ASSERT_EQ(engine->Startup(), S_OK);
  EXPECT_EQ(Recorded(0, "sipxAudioSetCallInputDevice"), "mic.wav");
  char16_t* name = nullptr;
  ASSERT_EQ(engine->GetAudioDevice(RtavAudioDevice_Input, true, &name), S_OK);
  EXPECT_EQ(std::u16string(name), u"mic.wav");
  QuibFreeString(name);
  EXPECT_EQ(engine->GetAudioDevice(RtavAudioDevice_Input, true, nullptr), E_POINTER);

  const struct {
    int32_t bitsPerSecond;
    const char* level;
  } levels[] = {{100000, "2"}, {99999, "1"}, {100000000, "3"}, {99999999, "2"}};
  for (const auto& row : levels) {
    ASSERT_EQ(engine->SetMaxBitrate(row.bitsPerSecond), S_OK);
    EXPECT_EQ(Recorded(0, "sipxConfigSetAudioCodecPreferences"), row.level) << row.bitsPerSecond;
    EXPECT_EQ(Recorded(0, "sipxConfigSetVideoBandwidth"), row.level) << row.bitsPerSecond;
  }

  int32_t level = 0;
  ASSERT_EQ(engine->SetVolume(RtavAudioDevice_Input, false, -1), S_OK);
  ASSERT_EQ(engine->GetVolume(RtavAudioDevice_Input, false, &level), S_OK);
  EXPECT_EQ(level, -1) << "automatic gain";
  ASSERT_EQ(engine->SetVolume(RtavAudioDevice_Input, false, 0), S_OK);
  ASSERT_EQ(engine->GetVolume(RtavAudioDevice_Input, false, &level), S_OK);
  EXPECT_EQ(level, 1) << "AGC off, the gain at least 1";
  ASSERT_EQ(engine->SetVolume(RtavAudioDevice_Output, false, 70), S_OK);
  ASSERT_EQ(engine->GetVolume(RtavAudioDevice_Output, false, &level), S_OK);
  EXPECT_EQ(level, 70);
  EXPECT_EQ(engine->SetVolume(5, false, 1), E_FAIL);

  ASSERT_EQ(engine->Mute(true), S_OK);
  EXPECT_EQ(engine->IsMuted(), S_OK);
  ASSERT_EQ(engine->Mute(false), S_OK);
  EXPECT_EQ(engine->IsMuted(), S_FALSE);
  ASSERT_EQ(engine->SetEchoCancellation(false), S_OK);
  EXPECT_EQ(Recorded(0, "sipxAudioSetAECMode"), "0");
  EXPECT_EQ(engine->GetTemporalSpatialTradeOff(&level), E_NOTIMPL);
  void* window = nullptr;
  EXPECT_EQ(engine->GetPreviewWindow(IID_IUnknown, &window), E_FAIL);
}

TEST_F(SipxEngineStartupTest, SettingsTablesAndCapabilities) {
  TRtavAgentDouble agent;
  ZOLT::TRtavAgentImplSipX* engine = MakeEngine(agent);
  ASSERT_NE(engine, nullptr);
  const struct {
    int32_t id;
    int32_t value;  // the default, -1 for an unknown id
  } ints[] = {{0, -1}, {1, 1}, {2, -1}, {3, 1}, {7, 1}, {9, 1}, {10, 1},
              {11, 1}, {12, -1}, {13, 1}, {14, 0}, {15, -1}};
  for (const auto& row : ints) {
    int32_t value = 99;
    const HRESULT hr = engine->GetIntConfigParam(row.id, &value);
    EXPECT_EQ(hr, row.value < 0 ? E_INVALIDARG : S_OK) << row.id;
    if (row.value >= 0) {
      EXPECT_EQ(value, row.value) << row.id;
    }
    EXPECT_EQ(engine->SetIntConfigParam(row.id, 5), row.value < 0 ? E_INVALIDARG : S_OK);
  }
  char16_t* text = nullptr;
  ASSERT_EQ(engine->GetStringConfigParam(5, &text), S_OK);
  EXPECT_EQ(std::u16string(text), u"sip:vqmon.zolt.net");
  QuibFreeString(text);
  EXPECT_EQ(engine->SetStringConfigParam(4, u"x"), E_INVALIDARG);
  ASSERT_EQ(engine->SetStringConfigParam(5, u""), S_OK);
  EXPECT_EQ(engine->GetStringConfigParam(5, &text), S_FALSE);

  EXPECT_EQ(engine->IsCapabilitySupported(RVID_RtcAudio), S_OK);
  EXPECT_EQ(engine->IsCapabilitySupported(RVID_MultiAudio), S_OK);
  EXPECT_EQ(engine->IsCapabilitySupported(RVID_RtcVideo), S_FALSE);
  EXPECT_EQ(engine->IsCapabilitySupported(GUID_NULL), S_FALSE);
  ASSERT_EQ(engine->SetIntConfigParam(10, 0), S_OK);
  EXPECT_EQ(engine->IsSipTunnelSupported(), S_FALSE);
}

TEST_F(SipxEngineStartupTest, DeploymentSettingsComeFromTheEnvironment) {
  TSipxEnv env;
  env.Set("SipDomain", "sip.test.invalid");
  env.Set("VQMonHost", "vq.test.invalid");
  TRtavAgentDouble agent;
  ZOLT::TRtavAgentImplSipX* engine = MakeEngine(agent);
  ASSERT_NE(engine, nullptr);
  ASSERT_EQ(engine->Startup(), S_OK);
  EXPECT_EQ(Recorded(engine->StartupLine(), "sipxLineAdd"),
            std::to_string(engine->Instance()) +
                "|<sip:alice!example.com@sip.test.invalid" + QuibTest::SipPortSuffix() + ">|0");
  EXPECT_EQ(Recorded(0, "sipxConfigSetVoiceQualityServer"), "sip:vq.test.invalid");
}

}  // namespace
