// TQelDeviceManager: the process-wide list of media devices (audio input, audio
// output, video capture). A scan probes the device files and lists alsa-lib's sound
// devices on a short-lived worker thread, which fills only its own context and posts it
// to the owner thread; there the result is compared with the last one and the listeners
// are told which kind of list changed. Scans run when the manager is made, on
// RescanDevices, and when the hot-plug script it writes sends "message=0x01020001
// <action>" through the external message pipe.
//
// Ownership: one object per process, shared by every session that asks (Create hands
// out a reference each time); the count is atomic because a running scan's context
// holds a reference. Listeners are held raw and remove themselves before they go.
//
// Threads: made on the owner thread; AddListener, RemoveListener and the listeners'
// calls belong there (other threads are refused with 1). Lists and the device checks
// are read there too. A scan completes on the owner thread, also when another thread
// (the process's first queue, for a hot-plug notice) started it.
#ifndef CLIENT_SECONDARY_QEL_DEVICE_MANAGER_H
#define CLIENT_SECONDARY_QEL_DEVICE_MANAGER_H

#include <stdint.h>

#include <atomic>

#include "client/session/qel_object.h"
#include "interfaces/qel_session.h"
#include "interfaces/variant.h"
#include "runtime/thread.h"
#include "runtime/typed_containers.h"

namespace QELOS {

class TQelSession;

enum QelMediaDevice : int32_t {
  QelMediaDevice_AudioOutput = 0,
  QelMediaDevice_AudioInput = 1,
  QelMediaDevice_Video = 2,
};

// Told on the owner thread that a kind of device list changed (session is null).
class IQelDeviceManagerListener {
 public:
  virtual HRESULT OnDeviceChange(IQelSession* session, QelMediaDevice kind) = 0;

 protected:
  ~IQelDeviceManagerListener() = default;
};

class TQelDeviceManager final : public IUnknown, public QUIB::TQuibAllocated {
 public:
  // The message id of a device-change notice from the hot-plug script.
  static constexpr uint32_t kMsgDeviceChange = 0x01020001;
  static constexpr char kOSS_Dev[] = "/dev/dsp";
  static constexpr char kVideo_Dev[] = "/dev/video";
  static constexpr char16_t kScriptName[] = u"yodnotify.sh";

  // What a scan probes: the video path, and beside it every entry of its folder named
  // as its last part followed by digits ("/dev/video0", ...); the audio path; the probe
  // (true when the device is present), called on the scan thread; and whether alsa-lib's
  // sound devices are listed too (from the configuration it reads: ALSA_CONFIG_PATH, else
  // the system's).
  struct SProbeTable {
    const char* videoPath;
    const char* audioPath;
    bool (*probe)(const char* path);
    bool alsa = false;
  };
  // Test seam: replaces the probe table (null restores the device files and the
  // opening probe). The table must outlive every scan that uses it.
  static void SetProbeTable(const SProbeTable* table);
  // The default probe: the path opens for reading and writing without blocking.
  static bool OpenProbe(const char* path);

  // The process's manager with a reference in *out, made on first use (it reads
  // "qelos.av.enumDevices" through session, writes the hot-plug script and starts the
  // first scan). E_POINTER for a null session or out; the failure of the first set-up.
  static HRESULT Create(TQelSession* session, TQelDeviceManager** out);
  // Waits for running scan threads to end and delivers a completion queued for the
  // calling thread: the library's last stop calls it so that no scan outlives the
  // runtime.
  static void FinishScans();

  // Starts a scan when enumeration is enabled: 0; 1 when disabled or a scan runs
  // already; E_FAIL when the thread cannot be made.
  HRESULT RescanDevices();
  HRESULT StartScan();
  // Owner thread only (else 1 and nothing changes); E_POINTER for null. Remove answers
  // 0 also for a listener that was not listed.
  HRESULT AddListener(IQelDeviceManagerListener* listener);
  HRESULT RemoveListener(IQelDeviceManagerListener* listener);
  // 0 yes, 1 no.
  HRESULT IsCameraPresent();
  HRESULT IsMicrophonePresent();
  // The devices as a VT_ARRAY | VT_VARIANT array of BSTRs, lower bound 0, in scan order;
  // the caller clears out. kind: 1 audio input, 0 audio output, else E_INVALIDARG;
  // E_POINTER; E_OUTOFMEMORY. A device file is named by its path; an ALSA device by
  // "<description> [<PCM name>]" (the description's lines joined by " - "), or by its
  // PCM name alone when alsa-lib gives no description. The name in the last brackets
  // (or the whole name, without them) is what ALSA opens, e.g. "default", "pulse" or
  // "plughw:CARD=PCH,DEV=0".
  HRESULT GetAudioDevices(QelMediaDevice kind, VARIANT* out);
  HRESULT GetVideoDevices(VARIANT* out);

  // IUnknown (the count is atomic).
  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

 private:
  class TContext;
  struct SDeviceLists {
    bool microphone = false;
    QUIB::TBstrArray audioInput;
    QUIB::TBstrArray audioOutput;
    QUIB::TBstrArray video;
  };

  TQelDeviceManager();
  ~TQelDeviceManager();
  void FinalConstruct();
  void FinalRelease();
  bool TryAddRef();
  HRESULT Init(TQelSession* session);
  HRESULT CompleteScan(TContext* context);
  void FireDeviceChange(QelMediaDevice kind);
  static bool SameLists(const SDeviceLists& a, const SDeviceLists& b);
  static bool SameList(const QUIB::TBstrArray& a, const QUIB::TBstrArray& b);
  static HRESULT ListToVariant(const QUIB::TBstrArray& list, VARIANT* out);

  // Platform part.
  HRESULT RegisterPS();
  void UnregisterPS();
  static void EnumDevicesPS(SDeviceLists& lists);
  static void EnumVideoPS(const SProbeTable& table, QUIB::TBstrArray& list);
  static void EnumAlsaPS(SDeviceLists& lists);
  static void WriteNotifyScript(const char* pipePath);
  static void DeviceDetectProc(uint32_t id, void* p1, void* p2);
  static int ThreadProc(void* context);
  static HRESULT CheckDevice(const SProbeTable& table, const char* path, QUIB::TBstrArray& list);

  std::atomic<uint32_t> m_refs{1};
  QUIB::TCritSec m_lock;  // guards the scan thread's handle
  QUIB::TThread* m_scanThread = nullptr;
  bool m_enumerationEnabled = true;
  bool m_callbackBound = false;
  SDeviceLists m_lists;
  QUIB::TTypedPtrList<IQelDeviceManagerListener*> m_listeners;
};

}  // namespace QELOS

#endif  // CLIENT_SECONDARY_QEL_DEVICE_MANAGER_H
