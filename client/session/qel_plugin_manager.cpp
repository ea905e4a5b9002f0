/*
 * Drives each plug-in from a file on disk to a running object and back. Startup has
 * ScanInstalledPluginsPS turn the usable files into information objects and CheckPlugins hand
 * their digests to the core service. The answer comes back through OnPluginInfoUpdate or is
 * fetched by Startup2, and both go through ProcessPlugin, which ends in CreatePlugin or
 * DestroyPlugin; a preference change reaches the same two directly. m_plugins is the shared state
 * and holds one reference per entry. Plug-in code and host event handlers can run in the middle of
 * these paths, so several methods hold an extra reference or a copy of the list meanwhile.
 */
#include "client/session/qel_plugin_manager.h"

#include "client/session/qel_event_args.h"
#include "client/session/qel_session.h"
#include "interfaces/dwem_api.h"
#include "interfaces/session_listenable.h"
#include "runtime/alloc_string.h"
#include "runtime/file.h"
#include "runtime/file_finder.h"
#include "runtime/memory.h"

namespace QELOS {

namespace {

const char16_t kSafeModeKey[] = u"qelos.plugins.safeMode";
const char16_t kPluginKeyPattern[] = u"qelos.plugin.*";
constexpr int kUuidStart = 13;  // after "qelos.plugin."
// 32 hex digits, four hyphens and two braces.
constexpr int kUuidLength = 38;

// The GUID of a UUID in the braced upper-case form; false for any other text.
bool GuidOfUuid(const char16_t* uuid, GUID& guid) {
  char16_t again[kUuidLength + 1];
  // The text is parsed, printed again and compared, so a lower-case UUID that parses well is still
  // refused. DwemStringFromGUID2 counts the terminator, hence 39 for a 38-unit text.
  return uuid && QuibStringLen(uuid) == kUuidLength && DwemCLSIDFromString(uuid, &guid) == S_OK &&
         DwemStringFromGUID2(guid, again, kUuidLength + 1) == kUuidLength + 1 &&
         QuibCompareString(again, uuid) == 0;
}

// The service's verdict as a client result.
HRESULT ZoltToQelPluginResult(int32_t result) {
  // Codes without a case of their own, 1 to 4 among them, become E_FAIL, so an unknown answer
  // never starts a plug-in.
  switch (result) {
    case 0:
      return S_OK;
    case 5:
      return QEL_E_INVALID_KEY;
    case 6:
      return QEL_E_OVER_LIMIT_KEY;
    case 7:
      return QEL_E_EXPIRED_KEY;
    case 8:
      return QEL_E_SUSPENDED_KEY;
    default:
      return E_FAIL;
  }
}

// A record text of at most units units, terminated or not.
QUIB::TBstr RecordText(const char16_t* text, int units) {
  // The bound is tested before the unit is read, so a field filled to its last unit without a
  // terminator is not read past its end.
  int length = 0;
  while (length < units && text[length]) ++length;
  QUIB::TBstr out;
  if (!out.TryAssign(text, length)) return QUIB::TBstr();
  return out;
}

// Holds a list of plug-ins for a walk that may change the manager's list.
class TPluginSnapshot {
 public:
  // References are taken only after the copy has succeeded, so the destructor releases exactly
  // what was added. When memory runs out the list is empty and the walk does nothing.
  explicit TPluginSnapshot(const std::vector<TQelPluginInfo*>& plugins) {
    try {
      m_plugins = plugins;
    } catch (...) {
      m_plugins.clear();
    }
    for (TQelPluginInfo* info : m_plugins) info->AddRef();
  }
  ~TPluginSnapshot() {
    for (TQelPluginInfo* info : m_plugins) info->Release();
  }
  // A copy would release the same references a second time.
  TPluginSnapshot(const TPluginSnapshot&) = delete;
  TPluginSnapshot& operator=(const TPluginSnapshot&) = delete;
  const std::vector<TQelPluginInfo*>& List() const { return m_plugins; }

 private:
  std::vector<TQelPluginInfo*> m_plugins;
};

}  // namespace

HRESULT TQelPluginManager::Create(TQelSession* session, TQelPluginManager** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!session) return E_POINTER;
  TQelPluginManager* manager = new TQelPluginManager();
  if (!manager) return E_OUTOFMEMORY;
  HRESULT hr = manager->Init(session);
  if (FAILED(hr)) {
    // Released rather than deleted, so that FinalRelease undoes whatever part of Init was already
    // done.
    manager->Release();
    return hr;
  }
  *out = manager;
  return S_OK;
}

HRESULT TQelPluginManager::Init(TQelSession* session) {
  HRESULT hr = TQelSessionSubscriber::Init(session);
  if (SUCCEEDED(hr)) hr = TQelPreferencesListener::Init(session);
  if (FAILED(hr)) return hr;
  TQelPtr<IManager> manager;
  hr = session->GetCoreManager(kPluginServiceManager, manager.Out());
  if (FAILED(hr)) return manager ? hr : E_POINTER;
  hr = manager->QueryInterface(IID_IPluginManager, m_core.OutVoid());
  // A group-0x22 manager without the plug-in service (a stand-in) leaves the manager
  // without verdicts: plug-ins are listed but never registered or started.
  if (hr == E_NOINTERFACE) return S_OK;
  if (FAILED(hr)) return hr;
  TQelPtr<IListenable> listenable;
  hr = m_core->QueryInterface(IID_IListenable, listenable.OutVoid());
  if (SUCCEEDED(hr))
    hr = listenable->RegisterListener(IID_IPluginManagerListener,
                                      static_cast<IPluginManagerListener*>(this));
  // Remembered so that FinalRelease unregisters only a listener that was really registered.
  m_coreListening = SUCCEEDED(hr);
  return FAILED(hr) ? hr : S_OK;
}

TQelPluginManager::~TQelPluginManager() { Clear(); }

void TQelPluginManager::FinalRelease() {
  // Unregistering comes first: it needs m_core, and it keeps verdicts from arriving while Clear
  // shuts the plug-ins down. The flag can be true only when m_core is set, so m_core needs no test
  // of its own.
  if (m_coreListening) {
    TQelPtr<IListenable> listenable;
    if (SUCCEEDED(m_core->QueryInterface(IID_IListenable, listenable.OutVoid())))
      listenable->UnregisterListener(IID_IPluginManagerListener,
                                     static_cast<IPluginManagerListener*>(this));
    m_coreListening = false;
  }
  m_core.Reset();
  Clear();
  m_proxy.Reset();
  StopListening();
}

void TQelPluginManager::Clear() {
  // The list is emptied before the first Shutdown call, because that call runs plug-in code;
  // anything that comes back into the manager then finds no plug-ins instead of a half-released
  // list. m_installedSet is left alone, so a list set by the host outlives going offline.
  std::vector<TQelPluginInfo*> plugins;
  plugins.swap(m_plugins);
  for (TQelPluginInfo* info : plugins) {
    if (info->IsStarted()) info->Shutdown();
    info->Release();
  }
  m_started = false;
}

HRESULT TQelPluginManager::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  IUnknown* face = nullptr;
  // The class inherits IUnknown along more than one path, so IID_IUnknown is always answered with
  // the same base; COM identity depends on that pointer being the same each time.
  if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IQelPluginManager)
    face = static_cast<IQelPluginManager*>(this);
  if (iid == IID_IPluginManagerListener) face = static_cast<IPluginManagerListener*>(this);
  if (!face) return E_NOINTERFACE;
  AddRef();
  *out = face;
  return S_OK;
}

bool TQelPluginManager::SafeMode() {
  TQelSession* session = GetSession();
  if (!session) return false;
  VARIANT value;
  DwemVarInit(&value);
  // The value is converted in place, and boolVal is read only once the conversion has succeeded. A
  // missing session, a failed read or a value that does not convert all give false.
  bool on = SUCCEEDED(session->GetPref(kSafeModeKey, &value)) &&
            SUCCEEDED(DwemVarChangeType(&value, &value, VT_BOOL)) && value.boolVal != 0;
  DwemVarClear(&value);
  return on;
}

TQelPluginInfo* TQelPluginManager::Find(const char16_t* uuid) const {
  if (!uuid) return nullptr;
  for (TQelPluginInfo* info : m_plugins)
    if (QuibCompareString(info->Uuid().GetString(), uuid) == 0) return info;
  return nullptr;
}

// Life at each sign-on.

HRESULT TQelPluginManager::Startup() {
  if (m_started) return E_UNEXPECTED;
  // In safe mode no plug-in library is even loaded.
  if (!m_installedSet && m_plugins.empty() && !SafeMode()) {
    HRESULT hr = ScanInstalledPluginsPS();
    // A scan may fail after some plug-ins were added. Dropping them leaves the list empty, which
    // the test above requires before the next Startup scans again.
    if (FAILED(hr)) {
      Clear();
      return hr;
    }
  }
  // The result is not used: without a core service the plug-ins stay listed and Startup still
  // succeeds.
  CheckPlugins(m_plugins);
  m_started = true;
  return S_OK;
}

HRESULT TQelPluginManager::CheckPlugins(const std::vector<TQelPluginInfo*>& list) {
  if (!m_core) return E_UNEXPECTED;
  for (TQelPluginInfo* info : list) RegisterPlugin(info);
  return S_OK;
}

void TQelPluginManager::RegisterPlugin(TQelPluginInfo* info) {
  GUID id;
  // A plug-in that is turned away here gets no verdict, so it keeps the initial E_FAIL and
  // CreatePlugin refuses it.
  if (!info->Digest() || !GuidOfUuid(info->Uuid().GetString(), id)) return;
  QUIB::TBstr file = QUIB::TFile::FileNameFromFullSpec(info->Path().GetString());
  m_core->AddPlugin(id, file.GetString(), kPluginDigestSize, info->Digest());
}

HRESULT TQelPluginManager::Startup2() {
  if (!m_started) return E_UNEXPECTED;
  if (!m_core) return E_UNEXPECTED;
  SPluginInfo* record = static_cast<SPluginInfo*>(QuibMemAlloc(sizeof(SPluginInfo)));
  if (!record) return E_OUTOFMEMORY;
  TPluginSnapshot plugins(m_plugins);
  for (TQelPluginInfo* info : plugins.List()) {
    GUID id;
    if (!GuidOfUuid(info->Uuid().GetString(), id)) continue;
    // One buffer serves all plug-ins, so it is reset on each turn; otherwise the previous answer
    // would still be in it. Before the call id and result carry a marker and a size, and after a
    // success result is read as the verdict.
    memset(record, 0, sizeof *record);
    record->id = CLSID_PluginManagerMagic;
    record->result = ZOLT_PLUGIN_INFO_FULL_SIZE;
    // The core service forgets its plug-ins when its connection goes: after an
    // automatic reconnect each is registered again, and its new verdict
    // (OnPluginInfoUpdate) starts or stops it.
    if (SUCCEEDED(m_core->GetPluginInfo(id, record))) {
      ProcessPlugin(info, *record);
    } else {
      RegisterPlugin(info);
    }
  }
  QuibMemFree(record);
  return S_OK;
}

void TQelPluginManager::Shutdown() { Clear(); }

HRESULT TQelPluginManager::SetInstalledPlugins(const VARIANT& value) {
  TQelSession* session = GetSession();
  QelSessionState state = QelSessionState_Offline;
  if (!session || FAILED(session->get_State(&state)) || state != QelSessionState_Offline)
    return E_UNEXPECTED;
  const bool empty = value.vt == VT_EMPTY || value.vt == VT_NULL ||
                     (value.vt == (VT_ARRAY | VT_VARIANT) && !value.parray);
  if (!empty) return E_INVALIDARG;
  Clear();
  // Nothing sets this back to false, so every later Startup of this manager skips the scan.
  m_installedSet = true;
  return S_OK;
}

// Verdicts and switches.

HRESULT TQelPluginManager::OnPluginInfoUpdate(IPluginManager*, const SPluginInfo* record) {
  if (!record) return S_OK;
  char16_t uuid[kUuidLength + 1];
  if (DwemStringFromGUID2(record->id, uuid, kUuidLength + 1) != kUuidLength + 1) return S_OK;
  TQelPluginInfo* info = Find(uuid);
  if (!info) return S_OK;
  // ProcessPlugin may run plug-in code and host handlers that remove this entry, and Find only
  // lends the pointer.
  info->AddRef();
  ProcessPlugin(info, *record);
  info->Release();
  return S_OK;
}

HRESULT TQelPluginManager::ProcessPlugin(TQelPluginInfo* info, const SPluginInfo& record) {
  const bool run = !SafeMode() && info->IsEnabled();
  // The verdict is stored even when the plug-in may not run now, because CreatePlugin reads it
  // again when the switch is turned on later. The temporary texts live until the call returns, so
  // their pointers are good for its duration.
  info->SetVerdict(ZoltToQelPluginResult(record.result), record.flags,
                   RecordText(record.text1, ZOLT_PLUGIN_TEXT_UNITS).GetString(),
                   RecordText(record.text2, ZOLT_PLUGIN_TEXT_UNITS).GetString());
  // A good verdict for a plug-in that already runs ends in S_FALSE without an event. For a running
  // plug-in with result 7, the verdict becomes QEL_E_EXPIRED_KEY, DestroyPlugin stops it and fires
  // the Started property, and then the Verdict property is fired.
  if (run && SUCCEEDED(info->Verdict())) return CreatePlugin(info);
  HRESULT hr = DestroyPlugin(info);
  FireEvent(QelEvent_OnPluginChange, info, QelPluginInfoProp_Verdict);
  return hr;
}

HRESULT TQelPluginManager::CreatePlugin(TQelPluginInfo* info) {
  if (info->IsStarted()) return S_FALSE;
  if (FAILED(info->Verdict())) return info->Verdict();
  if (info->IsFaulted()) return E_FAIL;
  IQelPlugin* plugin = nullptr;
  HRESULT hr = CreatePluginPS(info, &plugin);
  if (SUCCEEDED(hr)) hr = info->Startup(plugin);
  // The information object holds its own reference after a successful Startup, so the one from the
  // creation is given up on success and failure alike.
  QelReleasePluginObject(plugin);
  if (FAILED(hr)) return hr;
  FireEvent(QelEvent_OnPluginChange, info, QelPluginInfoProp_Started);
  return S_OK;
}

HRESULT TQelPluginManager::DestroyPlugin(TQelPluginInfo* info) {
  if (!info->IsStarted()) return S_OK;
  info->Shutdown();
  FireEvent(QelEvent_OnPluginChange, info, QelPluginInfoProp_Started);
  return S_OK;
}

HRESULT TQelPluginManager::OnPreferenceChange(IQelSession*, const char16_t* key, int32_t) {
  if (!key || QuibCompareWildcard(key, kPluginKeyPattern) != 0 || SafeMode()) return S_OK;
  QUIB::TBstr text(key);
  // In "qelos.plugin.{UUID}.enabled" the UUID fills units 13 to 50 and the next dot is at 51, so
  // Mid takes 38 units. Without a further dot the whole rest is taken.
  int dot = text.Find(u'.', kUuidStart);
  QUIB::TBstr uuid = dot < 0 ? text.Mid(kUuidStart) : text.Mid(kUuidStart, dot - kUuidStart);
  TQelPluginInfo* info = Find(uuid.GetString());
  if (!info) return S_OK;
  info->AddRef();
  // Any key below the plug-in's prefix gets here, not just the switch, so the running state is
  // compared with the switch instead of trusting the key. CreatePlugin still refuses a plug-in
  // with a failed verdict or an earlier fault.
  if (!info->IsStarted() && info->IsEnabled())
    CreatePlugin(info);
  else if (info->IsStarted() && !info->IsEnabled())
    DestroyPlugin(info);
  info->Release();
  return S_OK;
}

HRESULT TQelPluginManager::GetPluginDefault(const char16_t* key, VARIANT* out) {
  if (!key || !out) return E_POINTER;
  // A key needs at least 13 + 38 = 51 units to hold a whole UUID.
  if (QuibStringLen(key) < kUuidStart + kUuidLength) return QEL_E_NOT_FOUND;
  QUIB::TBstr uuid = QUIB::TBstr(key).Mid(kUuidStart, kUuidLength);
  // Find compares exactly and the list holds upper-case UUIDs, so a key written in lower case
  // would otherwise miss.
  uuid.MakeUpper();
  TQelPluginInfo* info = Find(uuid.GetString());
  return info ? info->GetPluginDefault(key, out) : QEL_E_NOT_FOUND;
}

void TQelPluginManager::FireEvent(int32_t event, TQelPluginInfo* info, int32_t property) {
  TQelSession* session = GetSession();
  if (!session) return;
  TQelEventArgs args;
  bool ready = args.AddDispatch(info);
  // Only event 400 carries a property; for other events the argument is ignored. If the arguments
  // cannot be built, no event is fired.
  if (event == QelEvent_OnPluginChange) ready = ready && args.AddI4(property);
  if (ready) session->Events().FireEvent(event, args);
}

// Internal list changes.

HRESULT TQelPluginManager::AddPlugin(TQelPluginInfo* info) {
  if (!info) return E_POINTER;
  if (!m_started) return S_FALSE;
  try {
    m_plugins.push_back(info);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  // Added after push_back, so a failed insertion leaves the caller's count unchanged.
  info->AddRef();
  return CheckPlugins({info});
}

HRESULT TQelPluginManager::RemovePlugin(const char16_t* uuid) {
  if (!m_started) return S_FALSE;
  TQelPluginInfo* info = Find(uuid);
  if (!info) return E_FAIL;
  // Keeps info alive past the release of the list's reference below, since its UUID is still
  // needed for the core service.
  info->AddRef();
  DestroyPlugin(info);
  FireEvent(QelEvent_OnPluginRemoved, info, 0);
  // The entry is looked up again by pointer because the shutdown and the events above may have
  // changed the list. If it is already gone, no reference is released for it here.
  for (size_t i = 0; i < m_plugins.size(); ++i) {
    if (m_plugins[i] != info) continue;
    m_plugins.erase(m_plugins.begin() + static_cast<ptrdiff_t>(i));
    info->Release();
    break;
  }
  GUID id;
  if (m_core && GuidOfUuid(info->Uuid().GetString(), id)) m_core->RemovePlugin(id);
  info->Release();
  return S_OK;
}

// IQelPluginManager

HRESULT TQelPluginManager::GetInstalledPlugins(VARIANT* plugins) {
  if (!plugins) return E_POINTER;
  std::vector<IDispatch*> items;
  try {
    for (TQelPluginInfo* info : m_plugins) items.push_back(info);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  return QelMakeObjectArray(items, true, plugins);
}

HRESULT TQelPluginManager::GetEnabledPlugins(VARIANT* plugins) {
  if (!plugins) return E_POINTER;
  std::vector<IDispatch*> items;
  try {
    // A plug-in that is switched off leaves a null item, so positions match those of
    // GetInstalledPlugins: with the second of three off, the array holds an object, VT_EMPTY and
    // an object. Only the switch counts here, not the verdict or whether the plug-in runs.
    for (TQelPluginInfo* info : m_plugins) items.push_back(info->IsEnabled() ? info : nullptr);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  return QelMakeObjectArray(items, true, plugins);
}

HRESULT TQelPluginManager::GetPluginByUuid(const char16_t* uuid, IQelPluginInfo** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TQelPluginInfo* info = Find(uuid);
  return info ? QelAssignPtr<IQelPluginInfo>(info, out) : E_FAIL;
}

HRESULT TQelPluginManager::EnablePlugin(const char16_t* uuid) {
  TQelPluginInfo* info = Find(uuid);
  // This only writes the switch; the start itself follows when the change is reported to
  // OnPreferenceChange.
  return info ? info->Enable(true) : E_FAIL;
}

HRESULT TQelPluginManager::DisablePlugin(const char16_t* uuid) {
  TQelPluginInfo* info = Find(uuid);
  return info ? info->Enable(false) : E_FAIL;
}

HRESULT TQelPluginManager::QueryCommandStatus(const char16_t* uuid, int32_t command,
                                              VARIANT argument) {
  TQelPluginInfo* info = Find(uuid);
  if (!info) return E_FAIL;
  int16_t status = 0;
  HRESULT hr = info->QueryStatus(command, argument, &status);
  // A successful query with status 0 becomes S_FALSE, any other status gives S_OK, and failures
  // pass through unchanged.
  return hr == S_OK && status == 0 ? S_FALSE : hr;
}

HRESULT TQelPluginManager::ExecCommand(const char16_t* uuid, int32_t command, VARIANT argument) {
  TQelPluginInfo* info = Find(uuid);
  return info ? info->Exec(command, argument) : E_FAIL;
}

HRESULT TQelPluginManager::put_CommandTargetProxy(IQelCommandTargetProxy* proxy) {
  m_proxy.Assign(proxy);
  return S_OK;
}

// The platform part (Linux): the plug-in folder and the binding table.

HRESULT TQelPluginManager::ScanInstalledPluginsPS() {
  if (!m_plugins.empty()) return E_UNEXPECTED;
  QUIB::TBstr home = QUIB::TFile::GetSpecialDirectory(1);
  // A relative home would make the folder depend on the working directory.
  if (home.IsEmpty() || home.GetString()[0] != u'/') return E_UNEXPECTED;
  QUIB::TBstr top = QUIB::TFile::AppendFileNameToSpec(home.GetString(), u"qelos");
  QUIB::TBstr folder = QUIB::TFile::AppendFileNameToSpec(top.GetString(), u"plugins");
  if (top.IsEmpty() || folder.IsEmpty()) return E_OUTOFMEMORY;
  // The parent is checked before the plug-in folder, and both before anything is listed. A failure
  // other than a missing folder makes the whole Startup fail.
  for (const QUIB::TBstr* step : {&top, &folder}) {
    HRESULT hr = QelCheckPluginFolder(step->GetString());
    if (hr == S_FALSE) return S_OK;  // no plug-in folder: no plug-ins
    if (FAILED(hr)) return E_UNEXPECTED;
  }
  QUIB::TBstr pattern;
  if (FAILED(QUIB::TFile::AppendFileNameToSpec(folder.GetString(), u"*", pattern)))
    return E_OUTOFMEMORY;
  QUIB::TFileFinder finder;
  for (bool found = finder.Find(pattern.GetString(), 0); found; found = finder.FindNext(0)) {
    QUIB::TBstr path;
    if (FAILED(finder.GetFileSpec(path))) return E_OUTOFMEMORY;
    HRESULT hr = ScanEntry(path.GetString());
    if (FAILED(hr)) return hr;
  }
  // The loop ends both when the files run out and when the search breaks off; Failed tells the two
  // apart.
  return finder.Failed() ? E_OUTOFMEMORY : S_OK;
}

// One file of the folder: S_FALSE when it is skipped, a failure only when the
// information object cannot be made.
HRESULT TQelPluginManager::ScanEntry(const char16_t* path) {
  QUIB::TLibrary* library = nullptr;
  uint8_t digest[kPluginDigestSize];
  if (FAILED(QelOpenPluginLibrary(path, &library, digest))) return S_FALSE;
  TQelPluginInfo* info = nullptr;
  HRESULT hr = S_FALSE;
  {
    // The binding's static calls work on the library attached here. The block ends the attachment
    // before the library is deleted or handed over below.
    TQelPluginAttach attach(library);
    QUIB::TBstr uuid;
    GUID id;
    // Of two files with the same UUID the first one found wins; for the second hr stays S_FALSE
    // and its library is deleted.
    if (attach.Attached() && SUCCEEDED(TQelPluginBinding::GetString(kPluginEntryUuid, uuid)) &&
        GuidOfUuid(uuid.GetString(), id) && !Find(uuid.GetString())) {
      hr = TQelPluginInfo::Create(GetSession(), &info);
      if (SUCCEEDED(hr) && !info->SetPath(path)) hr = E_OUTOFMEMORY;
      if (SUCCEEDED(hr)) {
        info->SetText(kPluginEntryUuid, uuid);
        info->SetDigest(digest);
        for (int32_t entry = kPluginEntryName; entry <= kPluginEntryVendorUrl; ++entry) {
          QUIB::TBstr text;
          EQelPluginEntry which = static_cast<EQelPluginEntry>(entry);
          // A text the library does not supply stays empty. That is no error here, but without a
          // name CreatePluginPS later refuses to create the object.
          if (SUCCEEDED(TQelPluginBinding::GetString(which, text))) info->SetText(which, text);
        }
      }
    }
  }
  // info does not own the library yet, so releasing it leaves the library to the delete below.
  if (FAILED(hr) && info) {
    info->Release();
    info = nullptr;
  }
  if (!info) {
    delete library;
    return hr;
  }
  // From here on the library goes with info, so the failure path below only releases info. The
  // reference from Create becomes the list's own, which is why there is no AddRef as in AddPlugin.
  info->TakeLibrary(library);
  try {
    m_plugins.push_back(info);
  } catch (...) {
    info->Release();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT TQelPluginManager::CreatePluginPS(TQelPluginInfo* info, IQelPlugin** out) {
  if (!info || !out) return E_POINTER;
  *out = nullptr;
  if (info->Name().IsEmpty() || !info->Library()) return E_UNEXPECTED;
  // The attachment has to last through CreateInstance, which names no library itself.
  TQelPluginAttach attach(info->Library());
  if (!attach.Attached()) return E_UNEXPECTED;
  return TQelPluginBinding::CreateInstance(IID_IQelPlugin, reinterpret_cast<void**>(out));
}

}  // namespace QELOS
