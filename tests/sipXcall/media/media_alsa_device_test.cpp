// Sound devices through alsa-lib, with a configuration of the test's own
// (ALSA_CONFIG_PATH): device names as the device list gives them, devices that cannot be
// opened, and a tone captured from one alsa-lib device crossing a call on the media clock
// to another alsa-lib device.
#include "sipXcall/media/media_alsa_device.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "sipXcall/media/media_engine.h"
#include "tests/sipXcall/media/alsa_tone_devices.h"
#include "tests/sipXcall/media/media_test_support.h"
#include "tests/support/goertzel_meter.h"

namespace {

using namespace MediaTest;
using SipX::Media::TAlsaDevice;
using SipX::Media::TAudioStream;
using SipX::Media::TMediaEngine;

TEST(MediaAlsaDeviceName, OpensTheTextInTheLastBracketsOrTheNameItself) {
  const struct {
    const char* listed;
    const char* opened;
  } cases[] = {
      {"Built-in Audio Analog Stereo [pulse]", "pulse"},
      {"USB [Headset] [hw:CARD=Headset,DEV=0]", "hw:CARD=Headset,DEV=0"},
      {"default", "default"},
      {"hw:0,0", "hw:0,0"},
      {"/dev/dsp", "/dev/dsp"},
      {"Brackets [inside] not at the end", "Brackets [inside] not at the end"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SipX::Media::DeviceOpenName(c.listed), c.opened) << c.listed;
}

class MediaAlsaDevice : public ::testing::Test {
 protected:
  MediaAlsaDevice()
      : m_folder(std::filesystem::temp_directory_path() /
                 ("media_alsa_" + std::to_string(getpid()))) {
    std::filesystem::create_directories(m_folder);
    // Ten seconds of a 1 kHz tone as the microphone; the speaker is a raw file.
    std::ofstream tone(Path("tone.raw"), std::ios::binary);
    for (size_t frame = 0; frame < 500; ++frame) {
      const TFrame samples = ToneFrame(1000, frame);
      tone.write(reinterpret_cast<const char*>(samples.data()), sizeof samples);
    }
    WriteToneDevices(Path("alsa.conf"), Path("tone.raw"), Path("speaker.raw"));
    if (const char* old = getenv("ALSA_CONFIG_PATH")) m_old = old;
    setenv("ALSA_CONFIG_PATH", Path("alsa.conf").c_str(), 1);
  }
  ~MediaAlsaDevice() override {
    if (m_old.empty()) {
      unsetenv("ALSA_CONFIG_PATH");
    } else {
      setenv("ALSA_CONFIG_PATH", m_old.c_str(), 1);
    }
    std::filesystem::remove_all(m_folder);
  }
  std::string Path(const char* name) const { return (m_folder / name).string(); }

  std::filesystem::path m_folder;
  std::string m_old;
};

TEST_F(MediaAlsaDevice, OpensConfiguredDevicesAndRefusesOthers) {
  EXPECT_NE(TAlsaDevice::Open("Tone [tonein]", true), nullptr);
  EXPECT_NE(TAlsaDevice::Open("speaker", false), nullptr);
  EXPECT_EQ(TAlsaDevice::Open("Gone [nosuchdevice]", true), nullptr);
  EXPECT_EQ(TAlsaDevice::Open("", false), nullptr);
}

TEST_F(MediaAlsaDevice, CapturedToneReachesTheFarPlaybackDevice) {
  TReLoop loop;
  TMediaEngine near(TAlsaDevice::Open), far(TAlsaDevice::Open);
  near.SetInputDevice("Tone [tonein]");
  near.SetOutputDevice("null");
  far.SetInputDevice("null");
  far.SetOutputDevice("Speaker [speaker]");
  auto* nearStream = new TAudioStream;
  auto* farStream = new TAudioStream;
  bool ok = false;
  loop.Run([&] {
    ok = nearStream->Listen(Loopback(), 20000, 60000) && farStream->Listen(Loopback(), 20000, 60000);
    const struct sa toFar = Loopback(farStream->LocalPort());
    const struct sa toNear = Loopback(nearStream->LocalPort());
    ok = ok && nearStream->Start(toFar, toFar, 8, -1) && farStream->Start(toNear, toNear, 8, -1);
  });
  ASSERT_TRUE(ok);
  near.Add(nearStream);
  far.Add(farStream);
  // A second of sound reaches the far side on the media clocks.
  EXPECT_TRUE(WaitFor([&] { return farStream->Received() >= 50; }));
  near.Remove(nearStream);
  far.Remove(farStream);
  loop.Run([&] {
    delete nearStream;
    delete farStream;
  });
  // With the call gone the far clock closes its devices at its next frame time, which
  // writes the rest of the file.
  far.Tick();
  std::vector<int16_t> pcm(std::filesystem::file_size(Path("speaker.raw")) / 2);
  std::ifstream(Path("speaker.raw"), std::ios::binary)
      .read(reinterpret_cast<char*>(pcm.data()), std::streamsize(pcm.size() * 2));
  ASSERT_GE(pcm.size(), 25 * kFrameSamples);
  const std::vector<int16_t> tail(pcm.end() - 20 * kFrameSamples, pcm.end());
  EXPECT_GT(ZoltTest::GoertzelAmplitude(tail, 1000, kSampleRate), 4000);
}

}  // namespace
