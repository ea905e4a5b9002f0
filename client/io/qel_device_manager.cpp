#include "client/io/qel_device_manager.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "client/session/qel_posted_message.h"
#include "client/session/qel_session.h"
#include "interfaces/dwem_api.h"
#include "runtime/encoding.h"
#include "runtime/file.h"
#include "runtime/message_pipe.h"
#include "runtime/message_queue.h"

namespace QELOS {
namespace {

constexpr int kScriptBufferSize = 1024;

// The hot-plug script: unless its own waits run, it waits, then writes the notice into
// every pipe of the pipe folder (%s: the folder, single-quoted) and drains a pipe that
// nobody reads (%08x: the message id).
constexpr char kScriptFormat[] =
    "#!/bin/sh\n"
    "pgrep -x sleep\n"
    "if [ \"$?\" -eq \"1\" ]; then\n"
    "(\n"
    "sleep 15\n"
    "for i in '%s'/*; do\n"
    "echo \"message=0x%08x $ACTION\" > \"$i\" &\n"
    "pid=$!\n"
    "sleep 2\n"
    "ps $pid > /dev/null\n"
    "if [ \"$?\" -eq \"0\" ]; then\n"
    "cat \"$i\" > /dev/null\n"
    "fi\n"
    "done\n"
    ") & \n"
    "fi\n";

const TQelDeviceManager::SProbeTable kDeviceFiles = {
    TQelDeviceManager::kVideo_Dev, TQelDeviceManager::kOSS_Dev, TQelDeviceManager::OpenProbe};

// Zero-filled statics: usable before any constructor has run.
QUIB::TSpinLockRE s_lock;  // guards s_pSingleton and the creation of the manager
TQelDeviceManager* s_pSingleton = nullptr;
std::atomic<void*> s_ownerQueue{nullptr};
std::atomic<const TQelDeviceManager::SProbeTable*> s_probe{nullptr};

// Scans whose thread runs, and completions not yet delivered, for FinishScans.
std::mutex s_scanMutex;
std::condition_variable s_scanEnded;
int s_threadsRunning = 0;
std::atomic<int> s_contextsAlive{0};

const TQelDeviceManager::SProbeTable& ProbeTable() {
  const TQelDeviceManager::SProbeTable* table = s_probe.load();
  return table ? *table : kDeviceFiles;
}

// text inside single quotes for the shell: each ' becomes '\''.
std::string ShellQuoted(const char* text) {
  std::string quoted;
  for (const char* c = text; *c; ++c) {
    if (*c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += *c;
    }
  }
  return quoted;
}

bool WriteAll(int fd, const char* text, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, text, size);
    if (n <= 0) return false;
    text += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// A scan's context: the manager (a reference), the owner thread's queue and the lists
// the scan thread fills. Posted to that queue, where Dispatch completes the scan.
class TQelDeviceManager::TContext final : public TQelPostedMessage {
 public:
  TContext(TQelDeviceManager* manager, void* queue) : m_manager(manager), m_queue(queue) {
    m_manager->AddRef();
    ++s_contextsAlive;
  }
  HRESULT Dispatch() override { return m_manager->CompleteScan(this); }

  void* Queue() const { return m_queue; }
  SDeviceLists& Lists() { return m_lists; }

 private:
  ~TContext() {
    m_manager->Release();
    --s_contextsAlive;
  }

  TQelDeviceManager* m_manager;
  void* m_queue;
  SDeviceLists m_lists;
};

void TQelDeviceManager::SetProbeTable(const SProbeTable* table) { s_probe = table; }

bool TQelDeviceManager::OpenProbe(const char* path) {
  // Non-blocking: a device that another program holds must not hang the scan.
  const int fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  close(fd);
  return true;
}

TQelDeviceManager::TQelDeviceManager() { m_lock.Init(); }

TQelDeviceManager::~TQelDeviceManager() { m_lock.Term(); }

HRESULT TQelDeviceManager::Create(TQelSession* session, TQelDeviceManager** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!session) return E_POINTER;
  s_lock.Lock();
  if (s_pSingleton && s_pSingleton->TryAddRef()) {
    *out = s_pSingleton;
    s_lock.Unlock();
    return S_OK;
  }
  auto* manager = new TQelDeviceManager();
  HRESULT hr = manager ? S_OK : E_OUTOFMEMORY;
  if (manager) {
    manager->FinalConstruct();
    hr = manager->Init(session);
    if (FAILED(hr)) {
      manager->Release();
    } else {
      *out = manager;
      hr = S_OK;
    }
  }
  s_lock.Unlock();
  return hr;
}

void TQelDeviceManager::FinalConstruct() {
  s_pSingleton = this;
  s_ownerQueue = QuibGetMessageQueue();
}

HRESULT TQelDeviceManager::Init(TQelSession* session) {
  VARIANT value;
  DwemVarInit(&value);
  HRESULT hr = session->GetPref(u"qelos.av.enumDevices", &value);
  if (SUCCEEDED(hr)) hr = DwemVarChangeType(&value, &value, VT_BOOL);
  if (FAILED(hr)) {
    DwemVarClear(&value);
    return hr;
  }
  m_enumerationEnabled = value.boolVal != 0;
  if (!m_enumerationEnabled) return S_FALSE;
  hr = RegisterPS();
  if (FAILED(hr)) return hr;
  return StartScan();
}

bool TQelDeviceManager::TryAddRef() {
  uint32_t count = m_refs.load();
  do {
    if (count == 0) return false;  // going away: never revived
  } while (!m_refs.compare_exchange_weak(count, count + 1));
  return true;
}

HRESULT TQelDeviceManager::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown) return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IUnknown*>(this);
  return S_OK;
}

uint32_t TQelDeviceManager::AddRef() { return ++m_refs; }

uint32_t TQelDeviceManager::Release() {
  const uint32_t left = --m_refs;
  if (left != 0) return left;
  FinalRelease();
  delete this;
  return 0;
}

void TQelDeviceManager::FinalRelease() {
  m_lock.Lock();
  QuibDestroyThread(m_scanThread, false);
  m_scanThread = nullptr;
  m_lock.Unlock();
  UnregisterPS();
  s_lock.Lock();
  if (s_pSingleton == this) {
    s_pSingleton = nullptr;
    s_ownerQueue = nullptr;
  }
  s_lock.Unlock();
}

HRESULT TQelDeviceManager::RescanDevices() {
  return m_enumerationEnabled ? StartScan() : S_FALSE;
}

HRESULT TQelDeviceManager::StartScan() {
  m_lock.Lock();
  HRESULT hr = S_FALSE;
  if (!m_scanThread) {
    // The result goes to the owner thread, where the lists are read and the listeners
    // were added, whichever thread asked for the scan.
    auto* context = new TContext(this, s_ownerQueue.load());
    hr = context ? S_OK : E_OUTOFMEMORY;
    if (context) {
      std::lock_guard<std::mutex> running(s_scanMutex);
      m_scanThread = QuibCreateThread(ThreadProc, context);
      if (m_scanThread) {
        ++s_threadsRunning;
      } else {
        context->Release();
        hr = E_FAIL;
      }
    }
  }
  m_lock.Unlock();
  return hr;
}

// The scan thread touches nothing but its context.
int TQelDeviceManager::ThreadProc(void* argument) {
  auto* context = static_cast<TContext*>(argument);
  EnumDevicesPS(context->Lists());
  DwemPostMessage2(context->Queue(), context);
  context->Release();  // the post holds its own reference
  std::lock_guard<std::mutex> running(s_scanMutex);
  --s_threadsRunning;
  s_scanEnded.notify_all();
  return 0;
}

void TQelDeviceManager::FinishScans() {
  {
    std::unique_lock<std::mutex> running(s_scanMutex);
    s_scanEnded.wait(running, [] { return s_threadsRunning == 0; });
  }
  if (s_contextsAlive.load() > 0) QuibDispatchMessages(-1);
}

void TQelDeviceManager::EnumDevicesPS(SDeviceLists& lists) {
  const SProbeTable& table = ProbeTable();
  CheckDevice(table, table.videoPath, lists.video);
  CheckDevice(table, table.audioPath, lists.audioInput);
  CheckDevice(table, table.audioPath, lists.audioOutput);
  lists.microphone = false;
}

HRESULT TQelDeviceManager::CheckDevice(const SProbeTable& table, const char* path,
                                       QUIB::TBstrArray& list) {
  if (!path || !table.probe(path)) return E_FAIL;
  const QUIB::TBstr device(path, QUIB::kSystemEncoding);
  return list.Add(device.GetString()) < 0 ? E_OUTOFMEMORY : S_OK;
}

HRESULT TQelDeviceManager::CompleteScan(TContext* context) {
  m_lock.Lock();
  QuibDestroyThread(m_scanThread, false);
  m_scanThread = nullptr;
  m_lock.Unlock();
  const SDeviceLists& found = context->Lists();
  if (SameLists(found, m_lists)) return S_FALSE;
  const bool input = found.audioInput.GetCount() != m_lists.audioInput.GetCount();
  const bool video = found.video.GetCount() != m_lists.video.GetCount();
  const bool output = found.audioOutput.GetCount() != m_lists.audioOutput.GetCount();
  if (input) FireDeviceChange(QelMediaDevice_AudioInput);
  if (video) FireDeviceChange(QelMediaDevice_Video);
  if (output) FireDeviceChange(QelMediaDevice_AudioOutput);
  m_lists.microphone = found.microphone;
  if (!m_lists.audioInput.Copy(found.audioInput) || !m_lists.audioOutput.Copy(found.audioOutput) ||
      !m_lists.video.Copy(found.video))
    return E_OUTOFMEMORY;
  return S_OK;
}

bool TQelDeviceManager::SameLists(const SDeviceLists& a, const SDeviceLists& b) {
  const QUIB::TBstrArray* pairs[3][2] = {{&a.audioInput, &b.audioInput},
                                         {&a.audioOutput, &b.audioOutput},
                                         {&a.video, &b.video}};
  if (a.microphone != b.microphone) return false;
  for (const auto& pair : pairs) {
    if (pair[0]->GetCount() != pair[1]->GetCount()) return false;
    for (int i = 0; i < pair[0]->GetCount(); ++i) {
      if (QUIB::TBstr(pair[0]->GetAt(i)).Compare(pair[1]->GetAt(i)) != 0) return false;
    }
  }
  return true;
}

void TQelDeviceManager::FireDeviceChange(QelMediaDevice kind) {
  QUIB::POSITION position = m_listeners.GetHeadPosition();
  while (position) {
    IQelDeviceManagerListener* listener = m_listeners.GetNext(position);  // may remove itself
    listener->OnDeviceChange(nullptr, kind);
  }
}

HRESULT TQelDeviceManager::AddListener(IQelDeviceManagerListener* listener) {
  if (!listener) return E_POINTER;
  if (QuibGetMessageQueue() != s_ownerQueue.load()) return S_FALSE;
  return m_listeners.AddTail(listener) ? S_OK : E_OUTOFMEMORY;
}

HRESULT TQelDeviceManager::RemoveListener(IQelDeviceManagerListener* listener) {
  if (!listener) return E_POINTER;
  if (QuibGetMessageQueue() != s_ownerQueue.load()) return S_FALSE;
  QUIB::POSITION position = m_listeners.Find(listener);
  if (position) m_listeners.RemoveAt(position);
  return S_OK;
}

HRESULT TQelDeviceManager::IsCameraPresent() {
  return m_lists.video.GetCount() > 0 ? S_OK : S_FALSE;
}

HRESULT TQelDeviceManager::IsMicrophonePresent() {
  return m_lists.microphone ? S_OK : S_FALSE;
}

HRESULT TQelDeviceManager::GetAudioDevices(QelMediaDevice kind, VARIANT* out) {
  if (kind == QelMediaDevice_AudioInput) return ListToVariant(m_lists.audioInput, out);
  if (kind == QelMediaDevice_AudioOutput) return ListToVariant(m_lists.audioOutput, out);
  return E_INVALIDARG;
}

HRESULT TQelDeviceManager::GetVideoDevices(VARIANT* out) {
  return ListToVariant(m_lists.video, out);
}

HRESULT TQelDeviceManager::ListToVariant(const QUIB::TBstrArray& list, VARIANT* out) {
  if (!out) return E_POINTER;
  SAFEARRAYBOUND bound = {static_cast<uint32_t>(list.GetCount()), 0};
  SAFEARRAY* array = DwemSafeArrayCreate(VT_VARIANT, 1, &bound);
  if (!array) return E_OUTOFMEMORY;
  for (int32_t i = 0; i < list.GetCount(); ++i) {
    VARIANT path;
    path.vt = VT_BSTR;
    path.bstrVal = const_cast<char16_t*>(list.GetAt(i));  // copied by the put
    HRESULT hr = DwemSafeArrayPutElement(array, &i, &path);
    if (FAILED(hr)) {
      DwemSafeArrayDestroy(array);
      return hr;
    }
  }
  out->vt = VT_ARRAY | VT_VARIANT;
  out->parray = array;
  return S_OK;
}

HRESULT TQelDeviceManager::RegisterPS() {
  const char* pipe = QuibGetExternalMessageSourceName();
  // Without a pipe there is nothing for a script to write to.
  if (pipe && *pipe) WriteNotifyScript(pipe);
  if (!QuibRegisterMessageCallback(kMsgDeviceChange, DeviceDetectProc)) return E_FAIL;
  m_callbackBound = true;
  return S_OK;
}

void TQelDeviceManager::UnregisterPS() {
  if (m_callbackBound) QuibUnregisterMessageCallback(kMsgDeviceChange);
  m_callbackBound = false;
}

// The script goes into the user's private folder, never the pipe's folder (the script
// writes into every file there) nor a shared one; the folder name is quoted for the
// shell so that no character of it can become code.
void TQelDeviceManager::WriteNotifyScript(const char* pipePath) {
  const char* slash = strrchr(pipePath, '/');
  if (!slash || slash == pipePath) return;
  const std::string folder = ShellQuoted(std::string(pipePath, slash).c_str());
  char text[kScriptBufferSize];
  const int length = snprintf(text, sizeof text, kScriptFormat, folder.c_str(), kMsgDeviceChange);
  if (length < 0 || length >= kScriptBufferSize) return;
  const int fd = QUIB::TFile::CreatePrivateFile(kScriptName, 0700, true, nullptr);
  if (fd < 0) return;
  WriteAll(fd, text, static_cast<size_t>(length));
  close(fd);
}

void TQelDeviceManager::DeviceDetectProc(uint32_t id, void*, void*) {
  if (id != kMsgDeviceChange) return;
  s_lock.Lock();
  TQelDeviceManager* manager = s_pSingleton && s_pSingleton->TryAddRef() ? s_pSingleton : nullptr;
  s_lock.Unlock();
  if (!manager) return;
  manager->StartScan();
  manager->Release();
}

}  // namespace QELOS
