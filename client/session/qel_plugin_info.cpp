/*
 * Keeps the state of one plug-in within a session: its library, descriptive texts, verdict, host
 * data, commands and, between Startup and Shutdown, the running plug-in object. Hosts read and
 * write this state through numbered properties, and changes are announced through the session's
 * events. Calls to the plug-in's startup, shutdown, command and preference methods go through
 * CallPlugin, which turns an exception into a fault that drops the commands and the plug-in
 * object. Command arguments are first brought into one of a few accepted forms. The library is
 * deleted last, after the plug-in and the commands.
 */
#include "client/session/qel_plugin_info.h"

#include <stddef.h>
#include <string.h>

#include "client/session/qel_event_args.h"
#include "client/session/qel_helpers.h"
#include "client/session/qel_session.h"
#include "interfaces/dwem_api.h"
#include "runtime/alloc_string.h"
#include "runtime/file.h"

namespace QELOS {

namespace {

// Expects an empty VARIANT, since it overwrites the value without clearing it. The type is set
// after the allocation succeeds, so a failure leaves out marked as it was. A null text is handed
// out as an empty string.
HRESULT PutText(const QUIB::TBstr& text, VARIANT* out) {
  out->bstrVal = QuibAllocString(text.GetString() ? text.GetString() : u"");
  if (!out->bstrVal) return E_OUTOFMEMORY;
  out->vt = VT_BSTR;
  return S_OK;
}

// The argument as the command target takes it: VT_EMPTY and arrays of VARIANTs pass,
// a text becomes an array of names, a null object VT_EMPTY; VT_NULL only for Exec.
HRESULT NormaliseArgument(const VARIANT& argument, bool allowNull, VARIANT* out) {
  switch (argument.vt) {
    case VT_EMPTY:
      // Both callers pass out initialised to VT_EMPTY, so there is nothing to write here or for a
      // null object below.
      return S_OK;
    case VT_NULL:
      if (!allowNull) return E_INVALIDARG;
      out->vt = VT_NULL;
      return S_OK;
    case VT_ARRAY | VT_VARIANT:
      return DwemVarCopy(out, &argument);
    case VT_BSTR:
      return TQelPluginInfo::CreateNameArray(argument.bstrVal, out);
    case VT_DISPATCH:
      return argument.pdispVal ? E_NOTIMPL : S_OK;
    default:
      return E_INVALIDARG;
  }
}

}  // namespace

// The array is built completely before out is touched, so a failure leaves the caller's value as
// it was. Because out is then cleared, it must already be an initialised VARIANT. With asVariants,
// a null item becomes a VT_EMPTY element.
HRESULT QelMakeObjectArray(const std::vector<IDispatch*>& items, bool asVariants, VARIANT* out) {
  if (!out) return E_POINTER;
  SAFEARRAYBOUND bound = {static_cast<uint32_t>(items.size()), 0};
  SAFEARRAY* array = DwemSafeArrayCreate(asVariants ? VT_VARIANT : VT_DISPATCH, 1, &bound);
  if (!array) return E_OUTOFMEMORY;
  for (int32_t i = 0; i < static_cast<int32_t>(items.size()); ++i) {
    IDispatch* item = items[static_cast<size_t>(i)];
    HRESULT hr = S_OK;
    if (asVariants) {
      // The element borrows the item without a reference of its own, so it must not be cleared
      // after the call.
      VARIANT element;
      DwemVarInit(&element);
      if (item) {
        element.vt = VT_DISPATCH;
        element.pdispVal = item;
      }
      hr = DwemSafeArrayPutElement(array, &i, &element);
    } else {
      // For VT_DISPATCH the element argument is the interface pointer itself, whereas the VARIANT
      // branch passes the element's address.
      hr = DwemSafeArrayPutElement(array, &i, item);
    }
    if (FAILED(hr)) {
      DwemSafeArrayDestroy(array);
      return hr;
    }
  }
  DwemVarClear(out);
  out->vt = static_cast<VARTYPE>(VT_ARRAY | (asVariants ? VT_VARIANT : VT_DISPATCH));
  out->parray = array;
  return S_OK;
}

TQelPluginInfo::TQelPluginInfo() { DwemVarInit(&m_hostData); }

TQelPluginInfo::~TQelPluginInfo() { DwemVarClear(&m_hostData); }

// The library goes last: the object and commands it made are gone by then.
void TQelPluginInfo::FinalRelease() {
  // This runs with one reference still held, so Shutdown and the plug-in may take and drop
  // references to this object without destroying it twice.
  if (IsStarted()) Shutdown();
  // Commands can be added without a started plug-in, so they are dropped here even when Shutdown
  // did not run.
  DropCommands();
  delete m_library;
  m_library = nullptr;
}

HRESULT TQelPluginInfo::Create(TQelSession* session, TQelPluginInfo** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!session) return E_POINTER;
  TQelPluginInfo* info = new TQelPluginInfo();
  if (!info) return E_OUTOFMEMORY;
  HRESULT hr = info->TQelSessionSubscriber::Init(session);
  if (FAILED(hr)) {
    // Drops the creator's reference, the one the object is born with, which runs FinalRelease and
    // destroys it.
    info->Release();
    return hr;
  }
  *out = info;
  return S_OK;
}

// Splits a comma-separated text into an array of trimmed names, skipping empty pieces. For "a, ,b"
// (length 5) the pieces start at 0, 2 and 4; the middle one trims to nothing, which leaves two
// elements, "a" and "b". A null or blank text gives an array with no elements, not an error.
HRESULT TQelPluginInfo::CreateNameArray(const char16_t* text, VARIANT* out) {
  if (!out) return E_POINTER;
  QUIB::TBstr all(text ? text : u"");
  SAFEARRAY* array = nullptr;
  int32_t count = 0;
  for (int start = 0; start <= all.GetLength();) {
    int comma = all.Find(u',', start);
    // The last piece has no comma after it, so it ends at the text's length; start then becomes
    // length + 1 and the loop stops.
    if (comma < 0) comma = all.GetLength();
    QUIB::TBstr piece = all.Mid(start, comma - start);
    piece.TrimLeft();
    piece.TrimRight();
    start = comma + 1;
    if (piece.IsEmpty()) continue;
    SAFEARRAYBOUND bound = {static_cast<uint32_t>(count + 1), 0};
    // The first name creates the array with one element and each later name grows it by one, so
    // index count is valid when the element is stored. A failed resize keeps the old array, which
    // the error path below destroys.
    HRESULT hr = array ? DwemSafeArrayRedim(array, &bound) : S_OK;
    if (!array) array = DwemSafeArrayCreate(VT_VARIANT, 1, &bound);
    VARIANT element;
    DwemVarInit(&element);
    if (SUCCEEDED(hr) && array) hr = PutText(piece, &element);
    if (SUCCEEDED(hr) && array) hr = DwemSafeArrayPutElement(array, &count, &element);
    DwemVarClear(&element);
    if (FAILED(hr) || !array) {
      if (array) DwemSafeArrayDestroy(array);
      return FAILED(hr) ? hr : E_OUTOFMEMORY;
    }
    ++count;
  }
  if (!array) {
    SAFEARRAYBOUND bound = {0, 0};
    array = DwemSafeArrayCreate(VT_VARIANT, 1, &bound);
    if (!array) return E_OUTOFMEMORY;
  }
  DwemVarClear(out);
  out->vt = VT_ARRAY | VT_VARIANT;
  out->parray = array;
  return S_OK;
}

void TQelPluginInfo::TakeLibrary(QUIB::TLibrary* library) {
  delete m_library;
  m_library = library;
}

void TQelPluginInfo::SetDigest(const uint8_t digest[kPluginDigestSize]) {
  memcpy(m_digest, digest, sizeof m_digest);
  m_hasDigest = true;
}

void TQelPluginInfo::SetText(EQelPluginEntry entry, const QUIB::TBstr& text) {
  // The check keeps CreateInstance and the later entries out of m_texts. get_Property reads the
  // same array by property id, so the ids from Uuid to VendorUrl must be numbered like these
  // entries.
  if (entry >= kPluginEntryUuid && entry <= kPluginEntryVendorUrl) m_texts[entry] = text;
}

void TQelPluginInfo::SetVerdict(HRESULT verdict, uint32_t flags, const char16_t* text1,
                                const char16_t* text2) {
  // The verdict and flags are stored before the texts, so they take effect even when a text cannot
  // be copied.
  m_verdict = verdict;
  m_serverFlags = flags;
  if (!m_serverText1.TryAssign(text1)) return;
  if (!m_serverText2.TryAssign(text2)) return;
}

// Builds the preference name under which the enabled switch is kept, "qelos.plugin.", the UUID,
// then ".enabled". A failed append gives an empty key, not a shortened one that could name another
// setting.
QUIB::TBstr TQelPluginInfo::SwitchKey() const {
  QUIB::TBstr key(u"qelos.plugin.");
  if (!key.TryAppend(Uuid().GetString())) return QUIB::TBstr();
  if (!key.TryAppend(u".enabled")) return QUIB::TBstr();
  return key;
}

bool TQelPluginInfo::IsEnabled() {
  TQelSession* session = GetSession();
  if (!session) return true;
  VARIANT value;
  DwemVarInit(&value);
  // Enabled is the default: a missing session, a preference that cannot be read or a value that
  // does not convert to a number all leave it true. Enable stores VARIANT_TRUE, which is -1 and
  // converts to a nonzero number.
  bool enabled = true;
  if (SUCCEEDED(session->GetPref(SwitchKey().GetString(), &value)) &&
      SUCCEEDED(DwemVarChangeType(&value, &value, VT_I4)))
    enabled = value.lVal != 0;
  DwemVarClear(&value);
  return enabled;
}

HRESULT TQelPluginInfo::Enable(bool on) {
  TQelSession* session = GetSession();
  if (!session || !session->Prefs()) return E_UNEXPECTED;
  VARIANT value;
  DwemVarInit(&value);
  value.vt = VT_BOOL;
  value.boolVal = on ? VARIANT_TRUE : VARIANT_FALSE;
  HRESULT hr = session->Prefs()->SetValue(SwitchKey().GetString(), value);
  return FAILED(hr) ? hr : S_OK;
}

// Runs body and returns its result; if it throws, the plug-in is marked faulted and E_FAIL is
// returned. After a throw m_plugin is null and the commands are gone, so callers must not use
// either without checking again. Interface pointers a caller obtained itself are still its own to
// release.
template <class F>
HRESULT TQelPluginInfo::CallPlugin(F&& body) {
  try {
    return body();
  } catch (...) {
    Fault();
    return E_FAIL;
  }
}

void TQelPluginInfo::Fault() {
  // Must be read before ReleasePlugin clears m_plugin, or the change event would be lost.
  const bool wasStarted = IsStarted();
  // Nothing in this code clears the flag again, and Startup refuses a faulted plug-in, so a fault
  // lasts as long as this object.
  m_faulted = true;
  DropCommands();
  ReleasePlugin();
  if (wasStarted) FireChange(QelPluginInfoProp_Started);
}

void TQelPluginInfo::ReleasePlugin() {
  IQelPlugin* plugin = m_plugin;
  // Cleared before the release, so that plug-in code running inside Release and calling back here
  // does not find the pointer being released.
  m_plugin = nullptr;
  if (plugin) QelReleasePluginObject(plugin);
}

void TQelPluginInfo::DropCommands() {
  std::vector<TQelCommand*> commands;
  // The list is emptied first, so a call back into this object during the loop sees no
  // half-dropped commands. Detach precedes Release because a host may hold its own reference and
  // keep the command alive.
  commands.swap(m_commands);
  for (TQelCommand* command : commands) {
    command->Detach();
    command->Release();
  }
}

// Starts the plug-in with the session and this object, and keeps a reference to it if it succeeds.
// The caller's own reference is left alone.
HRESULT TQelPluginInfo::Startup(IQelPlugin* plugin) {
  if (!plugin) return E_POINTER;
  TQelSession* session = GetSession();
  if (!session || IsStarted() || m_faulted) return E_UNEXPECTED;
  TKeep keep(this);
  HRESULT hr = CallPlugin([&] { return plugin->Startup(static_cast<IQelSession*>(session), this); });
  if (FAILED(hr)) {
    // The plug-in receives this object during Startup and may have added commands before failing.
    DropCommands();
    return hr;
  }
  // Stored after the plug-in has accepted the start, so a throw during Startup leaves Fault no
  // reference to release.
  plugin->AddRef();
  m_plugin = plugin;
  return hr;
}

HRESULT TQelPluginInfo::Shutdown() {
  if (!IsStarted()) return E_UNEXPECTED;
  TKeep keep(this);
  HRESULT hr = CallPlugin([&] { return m_plugin->Shutdown(); });
  // If the plug-in threw, Fault has already done both steps and these find an empty list and a
  // null pointer. A plain failure code does not stop the teardown, and is still returned.
  DropCommands();
  ReleasePlugin();
  return hr;
}

// Gives the caller a new reference to the plug-in's command interface, to be dropped with
// QelReleasePluginObject. out must not be null. A success without an object counts as
// E_NOINTERFACE; a plug-in that threw gives E_FAIL.
HRESULT TQelPluginInfo::GetCommandTarget(IQelCommandTarget** out) {
  *out = nullptr;
  if (!IsStarted()) return E_UNEXPECTED;
  HRESULT hr = CallPlugin([&] {
    return m_plugin->QueryInterface(IID_IQelCommandTarget, reinterpret_cast<void**>(out));
  });
  if (SUCCEEDED(hr) && *out) return S_OK;
  if (*out) QelReleasePluginObject(*out);
  *out = nullptr;
  return m_faulted ? E_FAIL : E_NOINTERFACE;
}

HRESULT TQelPluginInfo::QueryStatus(int32_t id, const VARIANT& argument, int16_t* status) {
  if (!status) return E_POINTER;
  *status = 0;
  TKeep keep(this);
  IQelCommandTarget* target = nullptr;
  HRESULT hr = GetCommandTarget(&target);
  if (FAILED(hr)) return hr;
  VARIANT normal;
  DwemVarInit(&normal);
  hr = NormaliseArgument(argument, false, &normal);
  if (SUCCEEDED(hr)) hr = CallPlugin([&] { return target->QueryStatus(id, normal, status); });
  DwemVarClear(&normal);
  // The plug-in may have written a status before it threw.
  if (m_faulted) *status = 0;
  QelReleasePluginObject(target);
  return hr;
}

HRESULT TQelPluginInfo::Exec(int32_t id, const VARIANT& argument) {
  TKeep keep(this);
  IQelCommandTarget* target = nullptr;
  HRESULT hr = GetCommandTarget(&target);
  if (FAILED(hr)) return hr;
  VARIANT normal;
  DwemVarInit(&normal);
  // Unlike QueryStatus, Exec lets VT_NULL through to the plug-in.
  hr = NormaliseArgument(argument, true, &normal);
  if (SUCCEEDED(hr)) hr = CallPlugin([&] { return target->Exec(id, normal); });
  DwemVarClear(&normal);
  QelReleasePluginObject(target);
  return hr;
}

HRESULT TQelPluginInfo::GetPluginDefault(const char16_t* key, VARIANT* out) {
  if (!key || !out) return E_POINTER;
  if (!IsStarted()) return QEL_E_NOT_FOUND;
  TKeep keep(this);
  IQelPreferencesHook* hook = nullptr;
  HRESULT hr = CallPlugin([&] {
    return m_plugin->QueryInterface(IID_IQelPreferencesHook, reinterpret_cast<void**>(&hook));
  });
  // A plug-in without the hook, or one that throws while being asked for it, is reported as having
  // no default. An error from the hook itself is returned unchanged below.
  if (FAILED(hr) || !hook) {
    if (hook) QelReleasePluginObject(hook);
    return QEL_E_NOT_FOUND;
  }
  hr = CallPlugin([&] { return hook->GetDefaultValue(key, out); });
  QelReleasePluginObject(hook);
  return hr;
}

HRESULT TQelPluginInfo::GetLocalContentPath(QUIB::TBstr& path) {
  QUIB::TBstr cache;
  GetPluginCachePath(cache);
  if (cache.IsEmpty()) return E_FAIL;
  path = QUIB::TFile::AppendFileNameToSpec(cache.GetString(), Uuid().GetString());
  return path.IsEmpty() ? E_OUTOFMEMORY : S_OK;
}

HRESULT TQelPluginInfo::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // The class's own IID gets the same IQelPluginInfo pointer as the others, so a caller wanting
  // the class must cast down from that interface.
  if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IQelPluginInfo &&
      iid != IID_TQelPluginInfo)
    return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IQelPluginInfo*>(this);
  return S_OK;
}

void TQelPluginInfo::FireChange(int32_t property) {
  TQelSession* session = GetSession();
  if (!session) return;
  TQelEventArgs args;
  if (args.AddDispatch(this) && args.AddI4(property))
    session->Events().FireEvent(QelEvent_OnPluginChange, args);
}

HRESULT TQelPluginInfo::get_Uuid(BSTR* out) {
  if (!out) return E_POINTER;
  *out = QuibAllocString(Uuid().GetString() ? Uuid().GetString() : u"");
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT TQelPluginInfo::GetCommands(VARIANT* out) {
  std::vector<IDispatch*> items;
  try {
    // The pointers are borrowed from m_commands, which keeps the commands alive while the array is
    // built.
    for (TQelCommand* command : m_commands) items.push_back(command);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  return QelMakeObjectArray(items, false, out);
}

HRESULT TQelPluginInfo::GetContentUrl(VARIANT* out) {
  if (FAILED(m_verdict)) return m_verdict;
  QUIB::TBstr path;
  HRESULT hr = GetLocalContentPath(path);
  if (FAILED(hr)) return hr;
  return PutText(QUIB::TFile::UrlFromSpec(path.GetString()), out);
}

HRESULT TQelPluginInfo::get_Property(QelPluginInfoProp id, VARIANT* out) {
  if (!out) return E_POINTER;
  // Cleared up front, so out must be an initialised VARIANT, and the error returns below leave it
  // empty.
  DwemVarClear(out);
  if (id >= QelPluginInfoProp_Uuid && id <= QelPluginInfoProp_VendorUrl)
    return PutText(m_texts[id], out);
  switch (id) {
    case QelPluginInfoProp_Reserved7:
    case QelPluginInfoProp_Reserved8:
      return PutText(QUIB::TBstr(), out);
    case QelPluginInfoProp_Kind:
      out->vt = VT_I4;
      out->lVal = 0;
      return S_OK;
    case QelPluginInfoProp_Enabled:
    case QelPluginInfoProp_Started:
      out->vt = VT_BOOL;
      out->boolVal = (id == QelPluginInfoProp_Enabled ? IsEnabled() : IsStarted()) ? VARIANT_TRUE
                                                                                  : VARIANT_FALSE;
      return S_OK;
    case QelPluginInfoProp_Verdict:
      out->vt = VT_I4;
      out->lVal = m_verdict;
      return S_OK;
    case QelPluginInfoProp_ServerFlags:
      out->vt = VT_I4;
      out->lVal = static_cast<int32_t>(m_serverFlags);
      return S_OK;
    case QelPluginInfoProp_PluginObject:
      if (!IsStarted()) return E_FAIL;
      // The VARIANT owns a reference, which the receiver drops by clearing it.
      m_plugin->AddRef();
      out->vt = VT_UNKNOWN;
      out->punkVal = m_plugin;
      return S_OK;
    case QelPluginInfoProp_ServerText1:
      return PutText(m_serverText1, out);
    case QelPluginInfoProp_ServerText2:
      return PutText(m_serverText2, out);
    case QelPluginInfoProp_ContentUrl:
      return GetContentUrl(out);
    case QelPluginInfoProp_PluginUrl:
    case QelPluginInfoProp_SettingsUrl:
    case QelPluginInfoProp_AboutUrl:
      // No plug-in parameters are filled on this platform.
      return FAILED(m_verdict) ? m_verdict : QEL_E_NOT_FOUND;
    case QelPluginInfoProp_Commands:
      return GetCommands(out);
    case QelPluginInfoProp_HostData:
      return DwemVarCopy(out, &m_hostData);
    default:
      return E_INVALIDARG;
  }
}

// Enabled takes a VT_BOOL and HostData an array of VARIANTs; another property or type gives
// E_INVALIDARG. A change event is fired after success, even if the new value equals the old.
HRESULT TQelPluginInfo::put_Property(QelPluginInfoProp id, VARIANT value) {
  if (!GetSession()) return E_UNEXPECTED;
  TKeep keep(this);
  HRESULT hr = E_INVALIDARG;
  if (id == QelPluginInfoProp_Enabled && value.vt == VT_BOOL) hr = Enable(value.boolVal != 0);
  if (id == QelPluginInfoProp_HostData && value.vt == (VT_ARRAY | VT_VARIANT)) {
    VARIANT copy;
    DwemVarInit(&copy);
    // Copied before the old data is cleared, so a failed copy keeps the old value. The plain
    // assignment below hands the copy's contents to m_hostData, which is why copy is not cleared
    // afterwards.
    hr = DwemVarCopy(&copy, &value);
    if (SUCCEEDED(hr)) {
      DwemVarClear(&m_hostData);
      m_hostData = copy;
    }
  }
  if (SUCCEEDED(hr)) FireChange(id);
  return hr;
}

HRESULT TQelPluginInfo::GetCommandById(int32_t id, IQelCommand** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  for (TQelCommand* command : m_commands) {
    int32_t commandId = 0;
    if (SUCCEEDED(command->get_Id(&commandId)) && commandId == id)
      return QelAssignPtr<IQelCommand>(command, out);
  }
  return E_INVALIDARG;
}

HRESULT TQelPluginInfo::AddCommand(int32_t id, IQelCommand** out) {
  if (out) *out = nullptr;
  for (TQelCommand* command : m_commands)
    if (command->Id() == id) return QEL_E_ALREADY_EXISTS;
  TQelCommand* command = nullptr;
  HRESULT hr = TQelCommand::Create(this, id, &command);
  if (FAILED(hr)) return hr;
  try {
    // The list takes over the creator's reference; a caller that passes out receives a second one.
    // If the list cannot grow, the release below destroys the new command.
    m_commands.push_back(command);
  } catch (...) {
    command->Release();
    return E_OUTOFMEMORY;
  }
  return out ? QelAssignPtr<IQelCommand>(command, out) : S_OK;
}

HRESULT TQelPluginInfo::RemoveCommand(int32_t id) {
  for (size_t i = 0; i < m_commands.size(); ++i) {
    if (m_commands[i]->Id() != id) continue;
    TQelCommand* command = m_commands[i];
    // Taken off the list before Detach and Release, while the local pointer still carries the
    // list's reference. An unknown id is answered with S_FALSE, which counts as success.
    m_commands.erase(m_commands.begin() + static_cast<ptrdiff_t>(i));
    command->Detach();
    command->Release();
    return S_OK;
  }
  return S_FALSE;
}

HRESULT TQelPluginInfo::GetParameter(const char16_t* name, VARIANT* out) {
  if (!name || !out) return E_POINTER;
  return QEL_E_NOT_FOUND;  // no plug-in parameters are filled on this platform
}

}  // namespace QELOS
