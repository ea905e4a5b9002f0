// The media device manager: one object per process, scans off the owner thread over a
// probe table pointed at a temporary folder, change notices in their order, the device
// lists (numbered video devices, alsa-lib's sound devices of a configuration of the
// test's own), the hot-plug notice through the process's own pipe, and the hot-plug
// script (its text, how it is written, and a run under a hostile HOME).
#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/io/qel_device_manager.h"
#include "runtime/file.h"
#include "runtime/message_pipe.h"
#include "tests/support/alsa_config.h"
#include "tests/support/qel_fixture.h"
#include "tests/support/qel_prefs_hook.h"

namespace {

using QELOS::QelMediaDevice;
using QELOS::TQelDeviceManager;

// Keeps the kinds in the order the notices come, so a test can compare order as well as content.
// The manager serves the whole process, and its notices are expected to name no session.
class TRecordingDeviceListener : public QELOS::IQelDeviceManagerListener {
 public:
  HRESULT OnDeviceChange(IQelSession* session, QelMediaDevice kind) override {
    EXPECT_EQ(session, nullptr);
    kinds.push_back(kind);
    return S_OK;
  }
  std::vector<QelMediaDevice> kinds;
};

// Atomic because the probes run on a scan's thread while the tests read the count on their own.
// One scan makes three probes, so the tests read 3 as one scan and 6 as two.
std::atomic<int> g_probes{0};

// Counts before it opens, so a path that is missing or does not open counts as well; the total
// depends on the scans made, not on the devices found.
bool CountingProbe(const char* path) {
  ++g_probes;
  return TQelDeviceManager::OpenProbe(path);
}

// A probe held until the test lets it go; it records the thread it ran on.
struct SLatch {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  std::thread::id thread;
} g_latch;

// Only the first caller waits: it sets entered, and the later probes of the same scan find that
// set and pass straight through. One held probe is enough to keep the whole scan unfinished.
bool LatchedProbe(const char* path) {
  std::unique_lock<std::mutex> lock(g_latch.mutex);
  if (!g_latch.entered) {
    g_latch.entered = true;
    g_latch.thread = std::this_thread::get_id();
    g_latch.changed.notify_all();
    // The wait gives up the mutex while it sleeps, which lets the test lock it to read entered and
    // set released. The predicate guards against wake-ups without a release.
    g_latch.changed.wait(lock, [] { return g_latch.released; });
  }
  lock.unlock();
  return CountingProbe(path);
}

// The id a test binds to learn that the pipe's earlier lines were dispatched.
constexpr uint32_t kMarkerId = 0x01020002;
// Has to be cleared before each use, or a marker from an earlier call would end the next wait too
// soon.
bool g_markerSeen = false;
void MarkerProc(uint32_t, void*, void*) { g_markerSeen = true; }

// Narrows one unit at a time, so it is right only for ASCII text, which the names compared here
// are.
std::string Narrow(const QUIB::TBstr& text) {
  return std::string(text.GetString(), text.GetString() + text.GetLength());
}

// The ALSA PCM a listed name opens: the name in its last brackets, or the whole name.
std::string PcmOf(const std::string& device) {
  // Searches from the end because a description may itself hold a bracket. Names without the
  // suffix, such as the device file's path, come back whole.
  const size_t open = device.rfind(" [");
  if (open == std::string::npos || device.back() != ']') return device;
  // The 3 stands for the blank and the two brackets. For "Line In [capture]", 17 characters with
  // open at 7, this takes 17 - 7 - 3 = 7 characters from position 9: "capture".
  return device.substr(open + 2, device.size() - open - 3);
}

// Opens without blocking, so a PCM in use gives an error instead of holding up the test.
bool AlsaOpens(const std::string& pcm, snd_pcm_stream_t stream) {
  snd_pcm_t* handle = nullptr;
  if (snd_pcm_open(&handle, pcm.c_str(), stream, SND_PCM_NONBLOCK) < 0) return false;
  snd_pcm_close(handle);
  return true;
}

// A file that cannot be opened reads as an empty string, so a missing script shows up as a failed
// comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test a session and a probe table that points into the test's own home folder, so the
// machine's real device files play no part. The manager itself is made by each test, after it has
// planted the devices the first scan should find.
class DeviceManagerTest : public QelTest::TQelFixture {
 protected:
  void SetUp() override {
    QelTest::TQelFixture::SetUp();
    m_devices = m_home.Path() + "/dev";
    std::filesystem::create_directories(m_devices);
    m_video = m_devices + "/video";
    m_audio = m_devices + "/dsp";
    // The table keeps bare pointers into m_video and m_audio, so neither string may change while
    // the table is in use. ALSA listing is not asked for here; the test that wants it sets that
    // member itself.
    m_table = {m_video.c_str(), m_audio.c_str(), CountingProbe};
    TQelDeviceManager::SetProbeTable(&m_table);
    g_probes = 0;
    m_session = NewSession();
    ASSERT_NE(m_session, nullptr);
  }
  // The order matters: scans still running probe through m_table, so they are finished before the
  // table is taken away and the fixture goes. The session can be null, since TearDown also runs
  // after a failed assertion in SetUp.
  void TearDown() override {
    if (m_session) m_session->Release();
    TQelDeviceManager::FinishScans();
    TQelDeviceManager::SetProbeTable(nullptr);
    QelTest::TQelFixture::TearDown();
  }
  // A present device: a file that opens for reading and writing.
  static void Plant(const std::string& path) { std::ofstream(path) << "RIFF"; }
  // Hands out a reference that the test must release. The call also starts the first scan, unless
  // enumeration is switched off, so files and table settings have to be in place before it.
  TQelDeviceManager* Create() {
    TQelDeviceManager* manager = nullptr;
    EXPECT_EQ(TQelDeviceManager::Create(m_session, &manager), S_OK);
    return manager;
  }
  // Unpacks a device list in its own order, checking on the way that it is a zero-based array of
  // strings. The caller still owns the list and clears it.
  static std::vector<std::string> Paths(const VARIANT& list) {
    std::vector<std::string> paths;
    EXPECT_EQ(list.vt, VT_ARRAY | VT_VARIANT);
    // The start value of -1 makes a failed bounds call fail the check for 0 below. An empty list
    // has bounds 0 and -1, so the loop does not run.
    int32_t lower = -1, upper = -1;
    DwemSafeArrayGetLBound(list.parray, 1, &lower);
    DwemSafeArrayGetUBound(list.parray, 1, &upper);
    EXPECT_EQ(lower, 0);
    for (int32_t i = lower; i <= upper; ++i) {
      VARIANT item;
      DwemVarInit(&item);
      DwemSafeArrayGetElement(list.parray, &i, &item);
      EXPECT_EQ(item.vt, VT_BSTR);
      paths.push_back(Narrow(QUIB::TBstr(item.bstrVal)));
      DwemVarClear(&item);
    }
    return paths;
  }
  std::vector<std::string> Video(TQelDeviceManager* manager) {
    VARIANT list;
    DwemVarInit(&list);
    EXPECT_EQ(manager->GetVideoDevices(&list), S_OK);
    std::vector<std::string> paths = Paths(list);
    DwemVarClear(&list);
    return paths;
  }
  std::vector<std::string> Audio(TQelDeviceManager* manager, QelMediaDevice kind) {
    VARIANT list;
    DwemVarInit(&list);
    EXPECT_EQ(manager->GetAudioDevices(kind, &list), S_OK);
    std::vector<std::string> paths = Paths(list);
    DwemVarClear(&list);
    return paths;
  }
  // The hot-plug script writes to each entry of this folder, so its text depends on this path.
  static std::string PipeFolder() {
    const std::string pipe = QuibGetExternalMessageSourceName();
    return pipe.substr(0, pipe.rfind('/'));
  }
  static bool WriteToPipe(const std::string& text) {
    // Without O_NONBLOCK, opening a pipe that nobody reads would hang; with it, the open fails at
    // once and the helper returns false.
    const int fd = open(QuibGetExternalMessageSourceName(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return false;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
  }
  // Writes lines into the pipe, then a marker, and dispatches until the marker came.
  static bool PipeLinesDispatched(const std::string& lines) {
    g_markerSeen = false;
    // A pipe keeps its order, so once the marker has been dispatched the lines before it have been
    // too. The test must have registered MarkerProc for kMarkerId first, or the marker never
    // counts as seen and the result is false.
    return WriteToPipe(lines + "message=0x01020002\n") && QuibTest::RunUntil([] {
             return g_markerSeen;
           });
  }
  std::string ScriptPath() const { return m_home.Path() + "/.quibprivate/yodnotify.sh"; }

  std::string m_devices, m_video, m_audio;
  // A member and not a local of SetUp, because the manager is given only its address and scans
  // read it later.
  TQelDeviceManager::SProbeTable m_table{};
  QELOS::TQelSession* m_session = nullptr;
};

TEST_F(DeviceManagerTest, OneObjectPerProcess) {
  TQelDeviceManager* first = Create();
  TQelDeviceManager* second = Create();
  EXPECT_EQ(first, second);
  TQelDeviceManager* none = nullptr;
  // A null session is refused even though the object already exists and could have been handed
  // out.
  EXPECT_EQ(TQelDeviceManager::Create(nullptr, &none), E_POINTER);
  second->Release();
  first->Release();
  // A running scan holds the manager too, so both releases and the end of the scans are needed
  // before Create has to make a new object.
  TQelDeviceManager::FinishScans();
  TQelDeviceManager* fresh = Create();  // the last release ended the old one
  ASSERT_NE(fresh, nullptr);
  fresh->Release();
}

TEST_F(DeviceManagerTest, FirstScanTellsInputVideoOutputAndRescansTellChangesOnly) {
  Plant(m_video);
  Plant(m_audio);
  TQelDeviceManager* manager = Create();
  TRecordingDeviceListener listener;
  // Create has already started the first scan, but its outcome is delivered on this thread, so a
  // listener added before FinishScans still hears all of it.
  ASSERT_EQ(manager->AddListener(&listener), S_OK);
  TQelDeviceManager::FinishScans();
  EXPECT_EQ(listener.kinds, (std::vector<QelMediaDevice>{QELOS::QelMediaDevice_AudioInput,
                                                         QELOS::QelMediaDevice_Video,
                                                         QELOS::QelMediaDevice_AudioOutput}));
  EXPECT_EQ(Audio(manager, QELOS::QelMediaDevice_AudioInput), std::vector<std::string>{m_audio});
  EXPECT_EQ(Audio(manager, QELOS::QelMediaDevice_AudioOutput), std::vector<std::string>{m_audio});
  VARIANT list;
  DwemVarInit(&list);
  ASSERT_EQ(manager->GetVideoDevices(&list), S_OK);
  EXPECT_EQ(Paths(list), std::vector<std::string>{m_video});
  DwemVarClear(&list);
  // Video is a valid kind elsewhere but not a direction of sound, so the audio list refuses it.
  EXPECT_EQ(manager->GetAudioDevices(QELOS::QelMediaDevice_Video, &list), E_INVALIDARG);
  EXPECT_EQ(manager->GetVideoDevices(nullptr), E_POINTER);
  EXPECT_EQ(manager->IsCameraPresent(), S_OK);
  EXPECT_EQ(manager->IsMicrophonePresent(), S_FALSE);  // the probe never finds one

  listener.kinds.clear();
  ASSERT_EQ(manager->RescanDevices(), S_OK);
  TQelDeviceManager::FinishScans();
  EXPECT_TRUE(listener.kinds.empty());  // nothing changed

  // The camera goes; a folder at the audio path does not open: both audio lists go.
  std::filesystem::remove(m_video);
  std::filesystem::remove(m_audio);
  // Opening a folder for writing fails for every user, root included, which taking away file
  // permissions would not ensure.
  std::filesystem::create_directory(m_audio);
  ASSERT_EQ(manager->RescanDevices(), S_OK);
  TQelDeviceManager::FinishScans();
  // A device that goes is told like one that comes, in the same fixed order: input, video, output.
  EXPECT_EQ(listener.kinds, (std::vector<QelMediaDevice>{QELOS::QelMediaDevice_AudioInput,
                                                         QELOS::QelMediaDevice_Video,
                                                         QELOS::QelMediaDevice_AudioOutput}));
  EXPECT_EQ(manager->IsCameraPresent(), S_FALSE);
  EXPECT_TRUE(Audio(manager, QELOS::QelMediaDevice_AudioInput).empty());
  EXPECT_EQ(manager->RemoveListener(&listener), S_OK);
  EXPECT_EQ(manager->RemoveListener(&listener), S_OK);  // not listed: still 0
  manager->Release();
}

TEST_F(DeviceManagerTest, NumberedVideoDevicesFollowThePathInNumberOrder) {
  // Planted out of order on purpose: sorted as text, "video10" would come before "video2". The
  // names "videox" and "video1a" have more than digits after the path and must be left out.
  for (const char* name : {"video10", "video2", "video", "video0", "videox", "video1a"})
    Plant(m_devices + "/" + name);
  std::filesystem::create_directory(m_devices + "/video3");  // does not open
  TQelDeviceManager* manager = Create();
  TQelDeviceManager::FinishScans();
  EXPECT_EQ(Video(manager), (std::vector<std::string>{m_video, m_video + "0", m_video + "2",
                                                      m_video + "10"}));
  manager->Release();
}

// alsa-lib's devices beside the device file: named by their descriptions, listed by
// direction, and followed by rescans, also when one device takes another's place; each
// listed name opens through ALSA in its direction after the scan that listed it.
TEST_F(DeviceManagerTest, AlsaDevicesAreListedByDescriptionAndRescansFollowThem) {
  ZoltTest::TAlsaConfig alsa(m_home.Path());
  // The fields are the PCM's name, its description and its direction; an empty direction lists the
  // device both as input and as output.
  const ZoltTest::TAlsaConfig::SPcm mic{"testmic", "Test Microphone", ""};
  // Tests the tidying of a description: the line break and the blanks around it turn into " - ",
  // the blank at the end goes, and the comma stays, which gives "Card X, Analog - Front speakers".
  const ZoltTest::TAlsaConfig::SPcm card{"card", "Card X, Analog\n  Front speakers ", ""};
  const ZoltTest::TAlsaConfig::SPcm capture{"capture", "Line In", "Input"};
  const ZoltTest::TAlsaConfig::SPcm speaker{"speaker", "Speaker", "Output"};
  // Has no description and so must not be listed. The null PCM below has one and must be missing
  // from the lists all the same.
  const ZoltTest::TAlsaConfig::SPcm hidden{"bare", "", ""};
  const ZoltTest::TAlsaConfig::SPcm silence{"null", "Discard all samples", ""};
  alsa.Write({mic, card, hidden, silence, capture, speaker});
  Plant(m_audio);
  // Has to be set before Create, which starts the first scan. The manager's pointer leads to this
  // same table, so no second SetProbeTable is needed.
  m_table.alsa = true;
  TQelDeviceManager* manager = Create();
  TRecordingDeviceListener listener;
  ASSERT_EQ(manager->AddListener(&listener), S_OK);
  TQelDeviceManager::FinishScans();
  using Kinds = std::vector<QelMediaDevice>;
  // No video notice is expected, as no file was planted at the video path.
  const Kinds both{QELOS::QelMediaDevice_AudioInput, QELOS::QelMediaDevice_AudioOutput};
  EXPECT_EQ(listener.kinds, both);
  using Names = std::vector<std::string>;
  const std::string micName = "Test Microphone [testmic]";
  const std::string cardName = "Card X, Analog - Front speakers [card]";
  EXPECT_EQ(Audio(manager, QELOS::QelMediaDevice_AudioInput),
            (Names{m_audio, micName, cardName, "Line In [capture]"}));
  EXPECT_EQ(Audio(manager, QELOS::QelMediaDevice_AudioOutput),
            (Names{m_audio, micName, cardName, "Speaker [speaker]"}));

  // Each step starts from the lists the step before it left, so their order matters. The told
  // field holds just the directions whose list differs: the speaker is output only and brings one
  // notice, the card is in both lists and brings two. The last step keeps the description and the
  // list lengths and changes only the PCM name, which a comparison of counts or descriptions would
  // miss.
  struct SStep {
    const char* what;
    std::vector<ZoltTest::TAlsaConfig::SPcm> pcms;
    Kinds told;
    Names inputs, outputs;
  } steps[] = {
      {"unchanged", {mic, card, capture, speaker}, {},
       {m_audio, micName, cardName, "Line In [capture]"},
       {m_audio, micName, cardName, "Speaker [speaker]"}},
      {"the speaker goes", {mic, card, capture}, {QELOS::QelMediaDevice_AudioOutput},
       {m_audio, micName, cardName, "Line In [capture]"}, {m_audio, micName, cardName}},
      {"the card goes", {mic, capture}, both, {m_audio, micName, "Line In [capture]"},
       {m_audio, micName}},
      {"another microphone in its place", {{"testmid", "Test Microphone", ""}, capture}, both,
       {m_audio, "Test Microphone [testmid]", "Line In [capture]"},
       {m_audio, "Test Microphone [testmid]"}},
  };
  for (const SStep& step : steps) {
    SCOPED_TRACE(step.what);
    listener.kinds.clear();
    alsa.Write(step.pcms);
    ASSERT_EQ(manager->RescanDevices(), S_OK);
    TQelDeviceManager::FinishScans();
    EXPECT_EQ(listener.kinds, step.told);
    EXPECT_EQ(Audio(manager, QELOS::QelMediaDevice_AudioInput), step.inputs);
    EXPECT_EQ(Audio(manager, QELOS::QelMediaDevice_AudioOutput), step.outputs);
    // Starts at 1 because entry 0 is the planted device file, which is a plain file and no ALSA
    // PCM.
    for (size_t i = 1; i < step.inputs.size(); ++i)
      EXPECT_TRUE(AlsaOpens(PcmOf(step.inputs[i]), SND_PCM_STREAM_CAPTURE)) << step.inputs[i];
    for (size_t i = 1; i < step.outputs.size(); ++i)
      EXPECT_TRUE(AlsaOpens(PcmOf(step.outputs[i]), SND_PCM_STREAM_PLAYBACK)) << step.outputs[i];
  }
  manager->RemoveListener(&listener);
  manager->Release();
}

TEST_F(DeviceManagerTest, ScanRunsOffTheOwnerThreadAndNoticesMeanwhileStartNothing) {
  Plant(m_audio);
  // The latch is global, so it is reset before Create can start a scan that reaches it.
  g_latch.entered = g_latch.released = false;
  // A local table is enough here, because FinishScans below ends the scan that reads it before it
  // goes out of scope.
  TQelDeviceManager::SProbeTable latched = {m_video.c_str(), m_audio.c_str(), LatchedProbe};
  TQelDeviceManager::SetProbeTable(&latched);
  ASSERT_TRUE(QuibRegisterMessageCallback(kMarkerId, MarkerProc));
  TQelDeviceManager* manager = Create();
  TRecordingDeviceListener listener;
  manager->AddListener(&listener);
  {
    std::unique_lock<std::mutex> lock(g_latch.mutex);
    // The time limit turns a probe that never comes into a failure instead of a hang.
    ASSERT_TRUE(g_latch.changed.wait_for(lock, std::chrono::seconds(10),
                                         [] { return g_latch.entered; }));
    EXPECT_NE(g_latch.thread, std::this_thread::get_id());
  }
  // While a scan is under way both calls answer S_FALSE and start nothing. The pipe notice below
  // has no result to look at, so the probe count at the end has to show that it started nothing
  // either.
  EXPECT_EQ(manager->StartScan(), S_FALSE);
  EXPECT_EQ(manager->RescanDevices(), S_FALSE);
  EXPECT_TRUE(PipeLinesDispatched("message=0x01020001 add\n"));
  manager->Release();  // the scan's context keeps the manager until it completes
  {
    // Set under the mutex, so the held probe cannot check the flag and fall asleep between the
    // change and the notification.
    std::lock_guard<std::mutex> lock(g_latch.mutex);
    g_latch.released = true;
    g_latch.changed.notify_all();
  }
  TQelDeviceManager::FinishScans();
  EXPECT_EQ(g_probes.load(), 3);  // one scan: video, audio input, audio output
  // Audio input and audio output; the video path was never planted, so its list stays as it was.
  EXPECT_EQ(listener.kinds.size(), 2u);
  QuibUnregisterMessageCallback(kMarkerId);
}

TEST_F(DeviceManagerTest, PipeNoticeWithTheDeviceIdStartsOneScan) {
  ASSERT_TRUE(QuibRegisterMessageCallback(kMarkerId, MarkerProc));
  TQelDeviceManager* manager = Create();
  TQelDeviceManager::FinishScans();
  ASSERT_EQ(g_probes.load(), 3);
  EXPECT_TRUE(PipeLinesDispatched("message=0x01020003 add\n"));  // another id
  TQelDeviceManager::FinishScans();
  EXPECT_EQ(g_probes.load(), 3);
  // Planted, like the listener, only after the first scan has ended, so the single video notice
  // can come only from the scan the pipe started.
  Plant(m_video);
  TRecordingDeviceListener listener;
  manager->AddListener(&listener);
  EXPECT_TRUE(PipeLinesDispatched("message=0x01020001 add\n"));
  TQelDeviceManager::FinishScans();
  EXPECT_EQ(g_probes.load(), 6);
  EXPECT_EQ(listener.kinds, std::vector<QelMediaDevice>{QELOS::QelMediaDevice_Video});
  QuibUnregisterMessageCallback(kMarkerId);
  manager->Release();
}

TEST_F(DeviceManagerTest, EnumerationOffWritesNoScriptAndScansNothing) {
  Plant(m_video);
  QelTest::TMemoryPrefsHook hook(false);
  // The preference has to be in place before Create, which decides there whether to write the
  // script and scan. The value is the text "0", not a number.
  hook.values[u"qelos.av.enumdevices"] = std::u16string(1, u'0');
  ASSERT_EQ(m_session->put_PrefsHook(&hook), S_OK);
  TQelDeviceManager* manager = Create();
  ASSERT_NE(manager, nullptr);
  TQelDeviceManager::FinishScans();
  EXPECT_EQ(g_probes.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(ScriptPath()));
  // The camera file does exist; it is not reported because no scan has looked for it.
  EXPECT_EQ(manager->IsCameraPresent(), S_FALSE);
  EXPECT_EQ(manager->RescanDevices(), S_FALSE);
  EXPECT_TRUE(Audio(manager, QELOS::QelMediaDevice_AudioOutput).empty());
  manager->Release();
  // The hook is a local of this test while the session lives until TearDown, so the session must
  // let go of it here.
  m_session->put_PrefsHook(nullptr);
}

TEST_F(DeviceManagerTest, ListenersChangeOnlyOnTheOwnerThread) {
  TQelDeviceManager* manager = Create();
  TRecordingDeviceListener listener;
  // Both start as S_OK, so the S_FALSE expected below can come only from the calls themselves.
  HRESULT added = S_OK, removed = S_OK;
  std::thread other([&] {
    added = manager->AddListener(&listener);
    removed = manager->RemoveListener(&listener);
  });
  other.join();
  EXPECT_EQ(added, S_FALSE);
  EXPECT_EQ(removed, S_FALSE);
  Plant(m_video);
  TQelDeviceManager::FinishScans();
  // Whichever of the two scans finds the camera, the list changes while the listener would have
  // been registered; its silence shows that the other thread's AddListener had no effect.
  manager->RescanDevices();
  TQelDeviceManager::FinishScans();
  EXPECT_TRUE(listener.kinds.empty());  // never registered
  EXPECT_EQ(manager->AddListener(nullptr), E_POINTER);
  manager->Release();
}

// A scan asked for on another thread (with a queue of its own) completes on the owner
// thread, where the listeners were added.
TEST_F(DeviceManagerTest, ScanAskedElsewhereCompletesOnTheOwnerThread) {
  TQelDeviceManager* manager = Create();
  TQelDeviceManager::FinishScans();
  // Unlike the recording listener above, it notes the thread of each call, which is what this test
  // is about.
  class TThreadListener : public QELOS::IQelDeviceManagerListener {
   public:
    HRESULT OnDeviceChange(IQelSession*, QelMediaDevice kind) override {
      calls.push_back({kind, std::this_thread::get_id()});
      return S_OK;
    }
    std::vector<std::pair<QelMediaDevice, std::thread::id>> calls;
  } listener;
  ASSERT_EQ(manager->AddListener(&listener), S_OK);
  Plant(m_video);
  HRESULT started = E_FAIL;
  std::thread other([&] {
    EXPECT_EQ(QelInitialize(), S_FALSE);  // a queue of this thread's own
    started = manager->RescanDevices();
    TQelDeviceManager::FinishScans();  // would deliver a completion queued here
    QelUninitialize();
  });
  other.join();
  EXPECT_EQ(started, S_OK);
  // Dispatches this thread's queue, where the completion waits. One queued on the other thread
  // would have been delivered there by its FinishScans, and the thread check below would fail.
  EXPECT_TRUE(QuibTest::RunUntil([&] { return !listener.calls.empty(); }));
  ASSERT_EQ(listener.calls.size(), 1u);
  EXPECT_EQ(listener.calls[0].first, QELOS::QelMediaDevice_Video);
  EXPECT_EQ(listener.calls[0].second, std::this_thread::get_id());
  EXPECT_EQ(manager->IsCameraPresent(), S_OK);
  manager->RemoveListener(&listener);
  manager->Release();
}

// The folder must come in already escaped for single quotes. The star stands outside them, so the
// shell expands it while the folder's own characters stay literal.
std::string ExpectedScript(const std::string& quotedFolder) {
  // The script goes on only when pgrep exits with 1, that is when no sleep runs, so a burst of
  // events leads to one round of messages. Each write runs in the background because opening a
  // pipe without a reader blocks; if the writer is still there after two seconds, cat reads the
  // entry to let it end.
  return "#!/bin/sh\n"
         "pgrep -x sleep\n"
         "if [ \"$?\" -eq \"1\" ]; then\n"
         "(\n"
         "sleep 15\n"
         "for i in '" + quotedFolder + "'/*; do\n"
         "echo \"message=0x01020001 $ACTION\" > \"$i\" &\n"
         "pid=$!\n"
         "sleep 2\n"
         "ps $pid > /dev/null\n"
         "if [ \"$?\" -eq \"0\" ]; then\n"
         "cat \"$i\" > /dev/null\n"
         "fi\n"
         "done\n"
         ") & \n"
         "fi\n";
}

TEST_F(DeviceManagerTest, ScriptIsPrivateExactAndNeverWrittenThroughALink) {
  const std::string target = m_home.Path() + "/target";
  std::ofstream(target) << "keep";
  ASSERT_FALSE(QUIB::TFile::GetPrivateDirectory().IsEmpty());
  // Puts a link where the script belongs. Writing through it would overwrite the target's "keep",
  // which is checked below.
  ASSERT_EQ(symlink(target.c_str(), ScriptPath().c_str()), 0);
  // The mask belongs to the whole process, so it is put back right after Create. It clears the
  // group and other bits, and the check for 0700 also needs the owner's execute bit to be there.
  const mode_t oldMask = umask(0077);
  TQelDeviceManager* manager = Create();
  umask(oldMask);
  struct stat status;
  // lstat looks at the entry itself; stat would follow a link left in place and report its target
  // as a regular file.
  ASSERT_EQ(lstat(ScriptPath().c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  EXPECT_EQ(ReadFile(ScriptPath()), ExpectedScript(PipeFolder()));
  EXPECT_EQ(ReadFile(target), "keep");
  // The script writes to each entry of the pipe's folder, so it must not lie there itself.
  EXPECT_NE(PipeFolder() + "/yodnotify.sh", ScriptPath());
  manager->Release();
}

// HOME (and so the pipe's folder) holds a blank, a quote and a command substitution.
class HostileHomeTest : public DeviceManagerTest {
 protected:
  void SetUp() override {
    // Each character breaks a different mistake in quoting: the blank splits an unquoted path, the
    // quote ends a single-quoted one, and the substitution would create a file named x if a shell
    // ever expanded it.
    m_hostile = m_home.Path() + "/a b'c$(touch x)";
    std::filesystem::create_directories(m_hostile);
    // Comes before the base SetUp, so that the session and the paths derived from HOME already see
    // the hostile folder.
    setenv("HOME", m_hostile.c_str(), 1);
    DeviceManagerTest::SetUp();
  }
  static void Stub(const std::string& dir, const char* name, int status) {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << "#!/bin/sh\nexit " << status << "\n";
    chmod(path.c_str(), 0755);
  }
  std::string m_hostile;
};

TEST_F(HostileHomeTest, ScriptRunBySh) {
  TQelDeviceManager* manager = Create();
  TQelDeviceManager::FinishScans();
  ASSERT_EQ(g_probes.load(), 3);
  const std::string script = m_hostile + "/.quibprivate/yodnotify.sh";
  ASSERT_TRUE(std::filesystem::exists(script));
  // Inside single quotes a quote is written by closing them, adding an escaped quote and opening
  // them again, so b'c becomes b'\''c in the script.
  EXPECT_EQ(ReadFile(script), ExpectedScript(std::string(m_hostile).replace(
                                  m_hostile.find('\''), 1, "'\\''") + "/.quib"));
  // No sleep runs (pgrep), waits end at once (sleep), the writer has ended (ps).
  const std::string stubs = m_home.Path() + "/stubs";
  const std::string work = m_home.Path() + "/work";
  std::filesystem::create_directories(stubs);
  std::filesystem::create_directories(work);
  Stub(stubs, "pgrep", 1);
  Stub(stubs, "sleep", 0);
  Stub(stubs, "ps", 1);
  // The stubs come first and hide the real tools; the rest of PATH stays because the script still
  // needs sh's other commands.
  const std::string path = stubs + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A file made by an expanded substitution would land in the current folder, so the child moves
    // to one that the search at the end covers.
    if (chdir(work.c_str()) != 0) _exit(126);
    setenv("PATH", path.c_str(), 1);
    setenv("ACTION", "add", 1);
    execlp("sh", "sh", script.c_str(), static_cast<char*>(nullptr));
    // Reached only when sh could not be started. _exit ends the child without running the test
    // program's exit handlers or flushing its copied output buffers a second time.
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The shell exits without waiting for its background part, so the message may arrive after
  // waitpid. Three probes came from the first scan and three more show that the message started
  // another; the exact count after FinishScans rules out a third.
  EXPECT_TRUE(QuibTest::RunUntil([] { return g_probes.load() >= 6; }, 10000));
  TQelDeviceManager::FinishScans();
  EXPECT_EQ(g_probes.load(), 6);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(m_home.Path())) {
    EXPECT_NE(entry.path().filename(), "x") << entry.path();
  }
  manager->Release();
}

}  // namespace
