// ZOLT::TStowbinManager (CLSID_StowbinManager): the manager of protocol group 0x13,
// the server-stored buddy list. At start-up it asks for the service's limits, loads the
// last copy from the cache file and asks for the list only if it changed since that
// copy's timestamp; every full reply (its parts merged) is loaded, then written back to
// the cache. It sends the copy's commits as change commands (optionally framed as a
// cluster), matches the status replies to the records in flight, hands refused changes
// back to the copy for rollback, applies changes reflected from the account's other
// sessions, and carries the authorization commands both ways.
//
// Threads: the session's message-queue thread only; no locks.
#ifndef CORE_CONTACTS_STOWBIN_MANAGER_H
#define CORE_CONTACTS_STOWBIN_MANAGER_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/component/listenable.h"
#include "core/contacts/stowbin_ref.h"
#include "core/session/service_owner_impl.h"
#include "interfaces/class_ids.h"
#include "interfaces/contacts_presence.h"
#include "interfaces/contacts_privacy.h"
#include "interfaces/contacts_stowbin_manager.h"
#include "interfaces/session_listener.h"
#include "runtime/array2.h"

namespace ZOLT {

struct SStowbinTransactionCluster;
struct SStowbinReflectionCluster;

class TStowbinManager
    : public IStowbinManagerInternal,
      public IServiceOwnerImpl,
      public ISessionListenerImpl,
      public IListenableImpl<IStowbinManagerListener, &IID_IStowbinManagerListener>,
      public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
      public KVET::CComCoClass<TStowbinManager, &CLSID_StowbinManager> {
 public:
  KVET_BEGIN_COM_MAP(TStowbinManager)
  KVET_COM_INTERFACE_ENTRY2(IManager, IStowbinManagerInternal)
  KVET_COM_INTERFACE_ENTRY(IStowbinManager)
  KVET_COM_INTERFACE_ENTRY(IStowbinManagerInternal)
  KVET_COM_INTERFACE_ENTRY(IServiceOwner)
  KVET_COM_INTERFACE_ENTRY(ISessionListener)
  KVET_COM_INTERFACE_ENTRY(IListenable)
  KVET_END_COM_MAP()

  static constexpr uint16_t kGroup = 0x13;
  static constexpr int32_t kDefaultHalfLife = 259200;  // three days
  static constexpr int32_t kDefaultMaxNameLen = 97;
  // A change command closes once its payload (with the 10-byte header) passes
  // 8192 bytes less the largest record of its kind.
  static constexpr int32_t kClassCommandLimit = 8192 - 373;
  static constexpr int32_t kItemCommandLimit = 8192 - 615;

  TStowbinManager();
  ~TStowbinManager();
  TStowbinManager(const TStowbinManager&) = delete;
  TStowbinManager& operator=(const TStowbinManager&) = delete;
  void FinalRelease();

  // IManager.
  HRESULT Init(ISession* session, IService* service) override;
  // IStowbinManager.
  HRESULT SetCapsFlags(uint32_t flags) override;
  HRESULT EnableAuthorization() override;
  HRESULT EnableInteropNames() override;
  HRESULT InitStowbin(IStowbinCache* cache, const char16_t* path) override;
  HRESULT GetStowbin(IStowbin** out) override;
  HRESULT UseStowbin() override;
  HRESULT SendAuthorizationRequest(const char16_t* name, const char16_t* reason,
                                   const char16_t* language) override;
  HRESULT AcceptAuthorizationRequest(const char16_t* name) override;
  HRESULT RejectAuthorizationRequest(const char16_t* name, const char16_t* reason,
                                     const char16_t* language) override;
  HRESULT PreauthorizeUser(const char16_t* name, const char16_t* reason,
                           const char16_t* language) override;
  HRESULT RemoveSelfFromStowbin(const char16_t* name) override;
  HRESULT GetMaxItemsOfClass(const GUID& uuid, int32_t* out) override;
  HRESULT GetMaxItemNameLen(int32_t* out) override;
  HRESULT GetMaxClassAttributesLen(int32_t* out) override;
  HRESULT GetMaxItemAttributesLen(int32_t* out) override;
  HRESULT GetMaxItemsPerGroup(int32_t* out) override;
  HRESULT ReportInteraction(InteractionType kind, IStringList* names) override;
  // IStowbinManagerInternal.
  HRESULT Transact(int32_t classCounts[3], IStowerClass** classes[3], int32_t itemCounts[3],
                   IStowerItem** items[3], bool more, bool import) override;
  HRESULT ComputeFrequencyScore(double score, int32_t time, double* out) override;
  // IServiceOwner.
  HRESULT OnStartup(IService* service, bool migrating) override;
  HRESULT OnShutdown(IService* service) override;
  HRESULT OnKemoArrival(IService* service, uint16_t subtype, IBuffer* command,
                        uint16_t requestId, IUnknown* context, bool more) override;
  HRESULT OnTimeout(IService* service, uint16_t requestId, IUnknown* context) override;
  HRESULT OnStateChange(IService* service, ConnectionState state, IError* error) override;
  HRESULT GetSupportedProtocolVersions(int32_t* lowest, int32_t* highest) override;
  // ISessionListener.
  HRESULT OnSessionOffline(ISession* session, IError* error) override;

  // Both IServiceOwner and ISessionListener declare OnStateChange; the session's comes
  // here and is ignored.
  using ISessionListenerImpl::OnStateChange;

 private:
  using TCluster = SStowbinTransactionCluster;
  bool Started();
  void DropCopy();
  HRESULT Send(uint16_t subtype, IBuffer* payload, IUnknown* context, bool bypass);
  HRESULT SendAuthorization(uint16_t subtype, const char16_t* name, int32_t accept,
                            const char16_t* reason, const char16_t* language);
  template <class F>
  void Tell(F&& notify) {
    m_listeners.ForEach(notify);
  }

  // Start-up and list replies (stowbin_manager.cpp).
  HRESULT ReadFromCache(IBuffer** out);
  HRESULT WriteToCache(IBuffer* body);
  HRESULT CreateCopy(IBuffer* body, bool load, IStowbinInternal** out);
  HRESULT RequestStowbinIfModified(int32_t timestamp, int32_t count);
  HRESULT HandleRights(IBuffer* payload);
  HRESULT HandleListPart(IBuffer* payload, IUnknown* context, bool more);
  HRESULT HandleReply(IBuffer* body);
  HRESULT HandleNotModified(IBuffer* payload);
  HRESULT AttachCopy();
  HRESULT HandleError(IUnknown* context, IError* error, bool more);
  HRESULT HandleAuthorization(uint16_t subtype, IBuffer* payload);
  void RefreshOtherManagers();
  HRESULT DispatchArrival(uint16_t subtype, IBuffer* command, IUnknown* context, bool more);

  // Change commands and reflected changes (stowbin_manager_transact.cpp).
  template <class I>
  HRESULT SendChanges(TCluster* cluster, bool isClass, int32_t counts[3], I** records[3],
                      int32_t sent[3]);
  void FailUnsent(TCluster* cluster, int32_t classCounts[3], IStowerClass** classes[3],
                  const int32_t classesSent[3], int32_t itemCounts[3], IStowerItem** items[3],
                  const int32_t itemsSent[3]);
  HRESULT SendChangeCommand(TCluster* cluster, bool isClass, int32_t kind, IBuffer* payload,
                            int32_t records);
  HRESULT HandleStatus(IBuffer* payload, IUnknown* context);
  void TellItemsDone(TCluster* cluster, int32_t kind, int32_t from);
  void FailCommand(IUnknown* context, IError* error, bool more);
  void CommandAnswered(TCluster* cluster);
  void HandleTransactionReplies();
  HRESULT HandleReflected(uint16_t subtype, IBuffer* payload);
  void ApplyReflection(SStowbinReflectionCluster* cluster);

  KVET::CComPtr<IService> m_service;
  KVET::CComPtr<ISession> m_session;
  uint32_t m_caps = 0;
  bool m_inUse = false;
  bool m_shutdownPending = false;
  KVET::CComPtr<IBuddyManagerInternal> m_presence;
  KVET::CComPtr<ICavManagerInternal> m_privacy;
  KVET::CComPtr<IStowbinCache> m_cache;
  KVET::CComPtr<IStowbinInternal> m_stowbin;
  TCluster* m_cluster = nullptr;                       // strong
  SStowbinReflectionCluster* m_reflection = nullptr;  // strong
  QUIB::TArray2<uint16_t> m_classLimits;
  int32_t m_maxItemNameLen = 0;
  int32_t m_maxClassAttributesLen = 0;
  int32_t m_maxItemAttributesLen = 0;
  int32_t m_maxItemsPerGroup = 0;
  int32_t m_halfLife = kDefaultHalfLife;
  bool m_listening = false;
};

}  // namespace ZOLT

#endif  // CORE_CONTACTS_STOWBIN_MANAGER_H
