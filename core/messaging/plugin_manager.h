// ZOLT::TPluginManager (CLSID_PluginManager): the manager of protocol group 0x22, the
// plug-in verification service. The client registers each installed plug-in (id, name,
// SHA-256 digest of its file); the manager sends the list to the service at start-up
// (or one plug-in at a time once started) and keeps one SPluginInfo record per plug-in
// with the service's verdict, telling its IPluginManagerListener listeners when a
// verdict arrives after start-up. Answers IManager, IServiceOwner, IPluginManager and
// IListenable. Records are forgotten when the service goes offline.
//
// Threads: the session's message-queue thread only; no locks.
#ifndef CORE_MESSAGING_PLUGIN_MANAGER_H
#define CORE_MESSAGING_PLUGIN_MANAGER_H

#include <vector>

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/component/listenable.h"
#include "core/session/service_owner_impl.h"
#include "interfaces/class_ids.h"
#include "interfaces/messaging_services.h"

namespace ZOLT {

class TPluginManager
    : public IPluginManager,
      public IServiceOwnerImpl,
      public IListenableImpl<IPluginManagerListener, &IID_IPluginManagerListener>,
      public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
      public KVET::CComCoClass<TPluginManager, &CLSID_PluginManager> {
 public:
  KVET_BEGIN_COM_MAP(TPluginManager)
  KVET_COM_INTERFACE_ENTRY2(IManager, IPluginManager)
  KVET_COM_INTERFACE_ENTRY(IPluginManager)
  KVET_COM_INTERFACE_ENTRY(IServiceOwner)
  KVET_COM_INTERFACE_ENTRY(IListenable)
  KVET_END_COM_MAP()

  // The digest algorithm the manager uses (2: SHA-256) and its size.
  static constexpr uint8_t kDigestAlgorithm = 2;
  static constexpr int32_t kDigestSize = 32;

  TPluginManager() = default;
  ~TPluginManager();
  TPluginManager(const TPluginManager&) = delete;
  TPluginManager& operator=(const TPluginManager&) = delete;

  // The digest size of an algorithm code (0 MD5, 1 SHA-1, 2 SHA-256); E_FAIL for others.
  static HRESULT DigestSize(int32_t algorithm, int32_t* size);

  // IManager: keeps both and becomes the service's owner (that call's result).
  HRESULT Init(ISession* session, IService* service) override;
  // IPluginManager (see interfaces/messaging_services.h).
  HRESULT AddPlugin(const GUID& id, const char16_t* name, int32_t digestLength,
                    const uint8_t* digest) override;
  HRESULT RemovePlugin(const GUID& id) override;
  HRESULT GetPluginInfo(const GUID& id, SPluginInfo* record) override;
  // IServiceOwner.
  HRESULT OnStartup(IService* service, bool migrating) override;
  HRESULT OnFinalStartup(IService* service, bool migrating) override;
  HRESULT OnKemoArrival(IService* service, uint16_t subtype, IBuffer* command, uint16_t requestId,
                        IUnknown* context, bool more) override;
  HRESULT OnStateChange(IService* service, ConnectionState state, IError* error) override;

 private:
  // The index of id's record; -1 when not registered.
  int32_t Find(const GUID& id) const;
  void ForgetAll();
  // Sends one verification request for ids (E_FAIL when it cannot be built).
  HRESULT SendRequest(const std::vector<GUID>& ids);
  // Reads the answer into the records of the request's ids (E_FAIL for another
  // count) and tells the listeners when started.
  HRESULT ReadAnswer(IBuffer* command, IUnknown* context);
  bool ReadEntry(IBuffer* command, SPluginInfo* record);

  KVET::CComPtr<ISession> m_session;
  KVET::CComPtr<IService> m_service;
  bool m_started = false;
  std::vector<SPluginInfo*> m_records;  // allocated with QuibMemAlloc, in registration order
};

}  // namespace ZOLT

#endif  // CORE_MESSAGING_PLUGIN_MANAGER_H
