// TQelPluginManager: the session's plug-in manager (IQelPluginManager). At each sign-on
// it loads the plug-ins of $HOME/qelos/plugins/ (nothing in safe mode), registers each
// with the core's plug-in verification service (group 0x22) by UUID, file name and the
// SHA-256 digest of the code loaded, and starts or stops each plug-in by the service's
// verdict, its switch "qelos.plugin.{UUID}.enabled" and "qelos.plugins.safeMode",
// telling the host of every change (events 400 and 401). It forwards host commands to
// plug-ins and gives the defaults of plug-in keys from the plug-ins. Plug-ins are shut
// down and forgotten when the session goes offline and when the manager goes.
//
// Plug-ins are known by their UUID text, compared exactly; only the braced upper-case
// form is taken (the form in which verdicts are matched).
//
// Threads: the session's thread only; the core service's verdicts arrive there.
#ifndef CLIENT_SESSION_QEL_PLUGIN_MANAGER_H
#define CLIENT_SESSION_QEL_PLUGIN_MANAGER_H

#include <vector>

#include "client/session/qel_object.h"
#include "client/session/qel_plugin_info.h"
#include "client/session/qel_preferences.h"
#include "client/session/qel_session_subscriber.h"
#include "interfaces/messaging_services.h"
#include "interfaces/qel_plugin.h"

namespace QELOS {

class TQelPluginManager : public TQelNoDispatch<IQelPluginManager>,
                          public IPluginManagerListener,
                          public TQelSessionSubscriber,
                          public TQelPreferencesListener,
                          public TQelRefCounted {
 public:
  // A new manager of session, listening to its preferences and to the session's core
  // plug-in service (E_POINTER when the session has none).
  static HRESULT Create(TQelSession* session, TQelPluginManager** out);

  // At sign-on: scans (unless the host set the list, or in safe mode) and registers
  // the plug-ins; E_UNEXPECTED when already started, else a scan failure.
  HRESULT Startup();
  // When the connection is up: applies the verdict the service holds for each plug-in.
  HRESULT Startup2();
  // Going offline: shuts every plug-in down and forgets them (no events).
  void Shutdown();
  // Session property 37: only offline (E_UNEXPECTED); VT_EMPTY, VT_NULL or an empty
  // VT_ARRAY|VT_VARIANT (else E_INVALIDARG) empties the list and stops scanning.
  HRESULT SetInstalledPlugins(const VARIANT& value);
  // The plug-in of uuid (exact), borrowed; null when unknown.
  TQelPluginInfo* Find(const char16_t* uuid) const;
  // After start-up: appends info and registers it (1 before start-up).
  HRESULT AddPlugin(TQelPluginInfo* info);
  // After start-up: stops the plug-in, fires 401 and forgets it (1 before start-up,
  // E_FAIL when unknown).
  HRESULT RemovePlugin(const char16_t* uuid);
  // The default of a plug-in key ("qelos.plugin.{UUID}.…") from that plug-in's own
  // preference hook; QEL_E_NOT_FOUND when there is none.
  HRESULT GetPluginDefault(const char16_t* key, VARIANT* out);

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }

  // IQelPluginManager
  HRESULT GetInstalledPlugins(VARIANT* plugins) override;
  HRESULT GetPluginByUuid(const char16_t* uuid, IQelPluginInfo** out) override;
  HRESULT GetEnabledPlugins(VARIANT* plugins) override;
  HRESULT EnablePlugin(const char16_t* uuid) override;
  HRESULT DisablePlugin(const char16_t* uuid) override;
  HRESULT QueryCommandStatus(const char16_t* uuid, int32_t command, VARIANT argument) override;
  HRESULT ExecCommand(const char16_t* uuid, int32_t command, VARIANT argument) override;
  HRESULT put_CommandTargetProxy(IQelCommandTargetProxy* proxy) override;

  // IPluginManagerListener: a verdict arrived.
  HRESULT OnPluginInfoUpdate(IPluginManager* manager, const SPluginInfo* record) override;
  // IQelPreferencesListener: a plug-in's switch changed.
  HRESULT OnPreferenceChange(IQelSession* session, const char16_t* key, int32_t result) override;

 private:
  TQelPluginManager() = default;
  ~TQelPluginManager() override;
  HRESULT Init(TQelSession* session);
  void FinalRelease() override;

  bool SafeMode();
  void Clear();
  HRESULT CheckPlugins(const std::vector<TQelPluginInfo*>& list);
  // Registers one plug-in (with its digest) with the core service.
  void RegisterPlugin(TQelPluginInfo* info);
  HRESULT ProcessPlugin(TQelPluginInfo* info, const SPluginInfo& record);
  HRESULT CreatePlugin(TQelPluginInfo* info);
  HRESULT DestroyPlugin(TQelPluginInfo* info);
  void FireEvent(int32_t event, TQelPluginInfo* info, int32_t property);
  // The platform part: the folder scan and the creation of a plug-in object.
  HRESULT ScanInstalledPluginsPS();
  HRESULT ScanEntry(const char16_t* path);
  HRESULT CreatePluginPS(TQelPluginInfo* info, IQelPlugin** out);

  TQelPtr<IPluginManager> m_core;
  bool m_coreListening = false;
  std::vector<TQelPluginInfo*> m_plugins;  // one reference each, in the order found
  TQelPtr<IQelCommandTargetProxy> m_proxy;
  bool m_installedSet = false;
  bool m_started = false;
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_PLUGIN_MANAGER_H
