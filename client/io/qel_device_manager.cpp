#include "client/io/qel_device_manager.h"

#include <alsa/asoundlib.h>
#include <ctype.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
    TQelDeviceManager::kVideo_Dev, TQelDeviceManager::kOSS_Dev, TQelDeviceManager::OpenProbe, true};

// alsa-lib's built-in PCM that drops what it is given and records silence: no device.
constexpr char kAlsaNullPcm[] = "null";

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

// A text alsa-lib hands out, freed with free().
using TAlsaText = std::unique_ptr<char, decltype(&free)>;

TAlsaText HintField(void* hint, const char* field) {
  return TAlsaText(snd_device_name_get_hint(hint, field), &free);
}

std::string Trimmed(const char* begin, const char* end) {
  while (begin < end && isspace(static_cast<unsigned char>(*begin))) ++begin;
  while (end > begin && isspace(static_cast<unsigned char>(end[-1]))) --end;
  return std::string(begin, end);
}

// "<description> [<PCM name>]" with the description's lines joined by " - " (a card's
// device is described as "<card>, <device>" and a line of what it does); the PCM name
// alone without a description.
std::string AlsaDeviceName(const char* pcm, const char* description) {
  std::string joined;
  for (const char* line = description; line && *line;) {
    const char* end = strchrnul(line, '\n');
    const std::string part = Trimmed(line, end);
    if (!part.empty()) joined += (joined.empty() ? "" : " - ") + part;
    line = *end ? end + 1 : end;
  }
  return joined.empty() ? std::string(pcm) : joined + " [" + pcm + "]";
}

// Numbered names sort by their numbers: "video2" before "video10".
bool NumberBefore(const std::string& a, const std::string& b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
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
  EnumVideoPS(table, lists.video);
  CheckDevice(table, table.audioPath, lists.audioInput);
  CheckDevice(table, table.audioPath, lists.audioOutput);
  if (table.alsa) EnumAlsaPS(lists);
  lists.microphone = false;
}

// The video path, then the numbered entries beside it ("/dev/video0", "/dev/video1", ...)
// in number order, each when the probe finds it present.
void TQelDeviceManager::EnumVideoPS(const SProbeTable& table, QUIB::TBstrArray& list) {
  CheckDevice(table, table.videoPath, list);
  const char* slash = table.videoPath ? strrchr(table.videoPath, '/') : nullptr;
  if (!slash) return;
  const std::string folder(table.videoPath, slash == table.videoPath ? slash + 1 : slash);
  const size_t stem = strlen(slash + 1);
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::string> numbers;
  while (const dirent* entry = readdir(dir)) {
    const char* digits = entry->d_name + stem;
    if (strncmp(entry->d_name, slash + 1, stem) == 0 && *digits &&
        digits[strspn(digits, "0123456789")] == '\0')
      numbers.emplace_back(digits);
  }
  closedir(dir);
  std::sort(numbers.begin(), numbers.end(), NumberBefore);
  for (const std::string& number : numbers)
    CheckDevice(table, (table.videoPath + number).c_str(), list);
}

// alsa-lib's PCM devices that its hints show, with no direction named into both lists.
void TQelDeviceManager::EnumAlsaPS(SDeviceLists& lists) {
  // Opening a PCM uses the configuration alsa-lib read first, files loaded from it (a
  // user's own, a sound server's) included, until it is dropped: dropped here, the
  // devices this scan lists open in this process by the names listed.
  snd_config_update_free_global();
  void** hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) < 0) return;
  for (void** hint = hints; *hint; ++hint) {
    const TAlsaText pcm = HintField(*hint, "NAME");
    if (!pcm || !*pcm || strcmp(pcm.get(), kAlsaNullPcm) == 0) continue;
    const TAlsaText description = HintField(*hint, "DESC");
    const TAlsaText direction = HintField(*hint, "IOID");  // "Input", "Output" or null
    const std::string name = AlsaDeviceName(pcm.get(), description.get());
    const QUIB::TBstr device(name.c_str(), QUIB::kSystemEncoding);
    if (!direction || strcmp(direction.get(), "Input") == 0)
      lists.audioInput.Add(device.GetString());
    if (!direction || strcmp(direction.get(), "Output") == 0)
      lists.audioOutput.Add(device.GetString());
  }
  snd_device_name_free_hint(hints);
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
  // A list with other devices changed also when it holds as many as before (one device
  // unplugged and another plugged in between two scans).
  const bool input = !SameList(found.audioInput, m_lists.audioInput);
  const bool video = !SameList(found.video, m_lists.video);
  const bool output = !SameList(found.audioOutput, m_lists.audioOutput);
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
  return a.microphone == b.microphone && SameList(a.audioInput, b.audioInput) &&
         SameList(a.audioOutput, b.audioOutput) && SameList(a.video, b.video);
}

bool TQelDeviceManager::SameList(const QUIB::TBstrArray& a, const QUIB::TBstrArray& b) {
  if (a.GetCount() != b.GetCount()) return false;
  for (int i = 0; i < a.GetCount(); ++i) {
    if (QUIB::TBstr(a.GetAt(i)).Compare(b.GetAt(i)) != 0) return false;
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
