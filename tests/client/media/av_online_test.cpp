// The A/V manager of a signed-on session: a device change is announced (event 903) with
// the property of the device kind that changed.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "client/media/qel_av_manager.h"
#include "client/io/qel_device_manager.h"
#include "tests/client/conversations/buddy_list_fixture.h"
#include "tests/support/av_core_doubles.h"

namespace AvTest {
namespace {

// A device counts as present while its file exists, so a test can unplug one by deleting the file.
bool AvOnlineProbe(const char* path) { return std::filesystem::exists(path); }

class AvOnlineTest : public BuddyListTest::BuddyListSessionTest {
 protected:
  // The table keeps raw pointers from c_str(), so both paths have to be complete before it is
  // filled and must not change while the device manager uses it.
  void BeforeStart() override {
    const std::string folder = m_home.Path() + "/devices";
    std::filesystem::create_directories(folder);
    m_videoPath = folder + "/video0";
    m_audioPath = folder + "/dsp";
    std::ofstream(m_videoPath).put('v');
    std::ofstream(m_audioPath).put('a');
    m_table = {m_videoPath.c_str(), m_audioPath.c_str(), AvOnlineProbe};
    QELOS::TQelDeviceManager::SetProbeTable(&m_table);
    m_rtav.capabilities = {RVID_RtcAudio, RVID_RtcVideo};
    m_rtavClass = std::make_unique<ZoltTest::TClassOverride>(
        RVID_RtcVideo, static_cast<IRtavAgent*>(&m_rtav));
  }
  // The order matters: the base class ends its session first, then running scans are finished, and
  // only after that is the probe table taken away, since a scan could still be reading it.
  void TearDown() override {
    BuddyListSessionTest::TearDown();
    m_rtav.ReleaseContexts();
    QELOS::TQelDeviceManager::FinishScans();
    QELOS::TQelDeviceManager::SetProbeTable(nullptr);
    m_rtavClass.reset();
  }
  // FinishScans comes before the message dispatch, so that whatever the scan posted is delivered
  // before the caller counts events.
  void Rescan() {
    QELOS::TQelPtr<QELOS::TQelDeviceManager> devices;
    ASSERT_EQ(m_session->GetDeviceManager(devices.Out()), S_OK);
    devices->RescanDevices();
    QELOS::TQelDeviceManager::FinishScans();
    QuibDispatchMessages(-1);
  }

  TFakeRtavAgent m_rtav;
  std::string m_videoPath, m_audioPath;

 private:
  QELOS::TQelDeviceManager::SProbeTable m_table{};
  std::unique_ptr<ZoltTest::TClassOverride> m_rtavClass;
};

TEST_F(AvOnlineTest, DeviceChangesAreAnnouncedWithTheirProperty) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  // The scan begun at sign-on is drained here and the sink cleared below, otherwise its
  // announcements could be counted with those of the removal.
  QELOS::TQelDeviceManager::FinishScans();
  QuibDispatchMessages(-1);
  QELOS::TQelAvManager* manager = m_session->SecondarySessions().AvManager();
  ASSERT_NE(manager, nullptr);
  m_sink.Clear();
  std::filesystem::remove(m_videoPath);
  ASSERT_NO_FATAL_FAILURE(Rescan());
  // Only the video file is gone, so exactly one event is due, and it has to name the video
  // property.
  ASSERT_EQ(Count(QelEvent_OnAvManagerChange), 1u);
  for (const QelTest::SEvent& event : m_sink.events) {
    if (event.id != QelEvent_OnAvManagerChange) continue;
    EXPECT_EQ(event.args[0].pdispVal, static_cast<IDispatch*>(manager));
    EXPECT_EQ(event.args[1].lVal, QelAvManagerProp_VideoDevice);
    EXPECT_EQ(event.args[2].lVal, 0);
  }
}

}  // namespace
}  // namespace AvTest
