// TQelPluginInfo: the host's view of one installed plug-in (IQelPluginInfo). It owns
// the plug-in's loaded library, keeps what the library reported about itself, the
// service's verdict, the running plug-in object (only between Startup and Shutdown),
// the plug-in's commands and a value the host keeps with it.
//
// Every call into the plug-in object goes through one guard: an exception is answered
// as E_FAIL, and the object is then released without further calls and the plug-in
// stays stopped (faulted) until the information goes; a running plug-in that faults
// fires event 400 with property 103.
//
// Threads: the session's thread only.
#ifndef CLIENT_SESSION_QEL_PLUGIN_INFO_H
#define CLIENT_SESSION_QEL_PLUGIN_INFO_H

#include <vector>

#include "client/session/qel_command.h"
#include "client/session/qel_object.h"
#include "client/session/qel_plugin_binding.h"
#include "client/session/qel_session_subscriber.h"
#include "interfaces/qel_plugin.h"
#include "interfaces/qel_prefs.h"
#include "runtime/bstr.h"
#include "runtime/library.h"

namespace QELOS {

// An array of objects as VT_ARRAY|VT_VARIANT of VT_DISPATCH (a null item: VT_EMPTY) or,
// with asVariants false, as VT_ARRAY|VT_DISPATCH.
HRESULT QelMakeObjectArray(const std::vector<IDispatch*>& items, bool asVariants, VARIANT* out);

class TQelPluginInfo : public TQelNoDispatch<IQelPluginInfo>,
                       public TQelSessionSubscriber,
                       public TQelRefCounted {
 public:
  // A new information object of session (one reference, the caller's).
  static HRESULT Create(TQelSession* session, TQelPluginInfo** out);
  // Splits text at commas into a VT_ARRAY|VT_VARIANT of the trimmed, non-empty pieces.
  static HRESULT CreateNameArray(const char16_t* text, VARIANT* out);

  // What the scan fills: the library (owned from now on), its path, the UUID and the
  // texts of the string entry points (kPluginEntryName .. kPluginEntryVendorUrl).
  void TakeLibrary(QUIB::TLibrary* library);
  QUIB::TLibrary* Library() const { return m_library; }
  [[nodiscard]] bool SetPath(const char16_t* path) { return m_path.TryAssign(path); }
  const QUIB::TBstr& Path() const { return m_path; }
  void SetText(EQelPluginEntry entry, const QUIB::TBstr& text);
  const QUIB::TBstr& Uuid() const { return m_texts[kPluginEntryUuid]; }
  const QUIB::TBstr& Name() const { return m_texts[kPluginEntryName]; }
  // The SHA-256 digest of the code loaded (taken from the same descriptor).
  void SetDigest(const uint8_t digest[kPluginDigestSize]);
  const uint8_t* Digest() const { return m_hasDigest ? m_digest : nullptr; }

  // The verdict: E_FAIL until one arrives.
  void SetVerdict(HRESULT verdict, uint32_t flags, const char16_t* text1, const char16_t* text2);
  HRESULT Verdict() const { return m_verdict; }

  // The switch "qelos.plugin.{UUID}.enabled": a missing session or a failed read counts
  // as enabled. Enable writes it (E_UNEXPECTED without a session).
  bool IsEnabled();
  HRESULT Enable(bool on);
  bool IsStarted() const { return m_plugin != nullptr; }
  // The plug-in threw: it is not started again.
  bool IsFaulted() const { return m_faulted; }
  // Starts plugin with (session, this); keeps it on success. E_POINTER for null,
  // E_UNEXPECTED without a session or when started.
  HRESULT Startup(IQelPlugin* plugin);
  // Shuts the object down, drops the commands and releases it; E_UNEXPECTED when
  // not started.
  HRESULT Shutdown();
  // The plug-in's command target with a normalised argument (see IQelCommand).
  HRESULT QueryStatus(int32_t id, const VARIANT& argument, int16_t* status);
  HRESULT Exec(int32_t id, const VARIANT& argument);
  // The default of one of the plug-in's own keys from its IQelPreferencesHook;
  // QEL_E_NOT_FOUND when not started or without one.
  HRESULT GetPluginDefault(const char16_t* key, VARIANT* out);
  // The folder of the plug-in's local content: the plug-in cache folder / UUID.
  HRESULT GetLocalContentPath(QUIB::TBstr& path);

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }

  // IQelPluginInfo
  HRESULT get_Uuid(BSTR* out) override;
  HRESULT get_Property(QelPluginInfoProp id, VARIANT* out) override;
  HRESULT put_Property(QelPluginInfoProp id, VARIANT value) override;
  HRESULT GetCommandById(int32_t id, IQelCommand** out) override;
  HRESULT AddCommand(int32_t id, IQelCommand** out) override;
  HRESULT RemoveCommand(int32_t id) override;
  HRESULT GetParameter(const char16_t* name, VARIANT* out) override;

 private:
  TQelPluginInfo();
  ~TQelPluginInfo() override;
  void FinalRelease() override;

  // A reference held for a scope (a plug-in call may drop the last other one).
  class TKeep {
   public:
    explicit TKeep(TQelPluginInfo* info) : m_info(info) { m_info->AddRef(); }
    ~TKeep() { m_info->Release(); }
    TKeep(const TKeep&) = delete;
    TKeep& operator=(const TKeep&) = delete;

   private:
    TQelPluginInfo* m_info;
  };

  // Runs body (a call into the plug-in object); an exception faults the plug-in.
  template <class F>
  HRESULT CallPlugin(F&& body);
  void Fault();
  void ReleasePlugin();
  void DropCommands();
  HRESULT GetCommandTarget(IQelCommandTarget** out);
  HRESULT GetCommands(VARIANT* out);
  HRESULT GetContentUrl(VARIANT* out);
  void FireChange(int32_t property);
  QUIB::TBstr SwitchKey() const;

  QUIB::TLibrary* m_library = nullptr;  // owned: TakeLibrary and FinalRelease delete it
  QUIB::TBstr m_path;
  uint8_t m_digest[kPluginDigestSize] = {};
  bool m_hasDigest = false;
  QUIB::TBstr m_texts[kPluginEntryVendorUrl + 1];
  HRESULT m_verdict = E_FAIL;
  uint32_t m_serverFlags = 0;
  QUIB::TBstr m_serverText1;
  QUIB::TBstr m_serverText2;
  IQelPlugin* m_plugin = nullptr;  // one reference while started
  bool m_faulted = false;
  std::vector<TQelCommand*> m_commands;  // one reference each
  VARIANT m_hostData;
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_PLUGIN_INFO_H
