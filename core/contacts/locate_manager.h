// ZOLT::TLocateManager (CLSID_LocateManager): the manager of protocol group 2, user
// information. Publishes the user's own items (kept until the final start-up, then
// sent in one command), fetches other users' items (from the item cache where the
// user's presence data names a cached item, else from the server), sets and reads the
// directory entry and keywords, fetches basic records for a list of names and forwards
// location queries. Answers wholly from the cache reach the requestor one dispatch
// later, through the manager's own message queue.
//
// Threads: the session's message-queue thread only; no locks.
#ifndef CORE_CONTACTS_LOCATE_MANAGER_H
#define CORE_CONTACTS_LOCATE_MANAGER_H

#include <memory>

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/contacts/locate_cache.h"
#include "core/session/service_owner_impl.h"
#include "interfaces/class_ids.h"
#include "interfaces/contacts_locate_manager.h"
#include "interfaces/contacts_presence.h"
#include "interfaces/net_timer.h"
#include "interfaces/session_user.h"

namespace ZOLT {

struct TLocateInfoContext;

class TLocateManager : public ILocateManagerInternal,
                       public IServiceOwnerImpl,
                       public IMessageQueueOwner,
                       public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                       public KVET::CComCoClass<TLocateManager, &CLSID_LocateManager> {
 public:
  KVET_BEGIN_COM_MAP(TLocateManager)
  KVET_COM_INTERFACE_ENTRY2(IManager, ILocateManagerInternal)
  KVET_COM_INTERFACE_ENTRY2(ILocateManager, ILocateManagerInternal)
  KVET_COM_INTERFACE_ENTRY(ILocateManagerInternal)
  KVET_COM_INTERFACE_ENTRY(IServiceOwner)
  KVET_COM_INTERFACE_ENTRY(IMessageQueueOwner)
  KVET_END_COM_MAP()

  static constexpr int kItemSlots = 11;  // item index = bit position, 0 to 10

  TLocateManager();
  ~TLocateManager();
  TLocateManager(const TLocateManager&) = delete;
  TLocateManager& operator=(const TLocateManager&) = delete;
  HRESULT FinalConstruct();
  void FinalRelease();

  // ILocateManager (see interfaces/contacts_locate_manager.h).
  HRESULT Init(ISession* session, IService* service) override;
  HRESULT InitCache(IUnknown* unused, const char16_t* folder) override;
  HRESULT GetUserInfo(LocateInfoType type, IUnknown** item) override;
  HRESULT SetUserInfo(LocateInfoType type, IUnknown* item, LocateInfoFlags flags) override;
  HRESULT RequestUserInfo(ILocateInfoRequestor* requestor, const char16_t* name, uint32_t types,
                          IUnknown* context) override;
  HRESULT RequestGroupInfo(ILocateGroupInfoRequestor* requestor, IStringList* names,
                           IUnknown* context) override;
  HRESULT SetDirectoryInfo(ILocateDirectoryRequestor* requestor, DirectoryInfoType kind,
                           IUnknown* item, IUnknown* context) override;
  HRESULT RequestDirectoryInfo(ILocateDirectoryRequestor* requestor, const char16_t* name,
                               DirectoryInfoType kind, IUnknown* context) override;
  HRESULT Reset() override;
  HRESULT GetMaxInfoSize(LocateInfoType type, int32_t* out) override;
  HRESULT GetMaxGroupInfos(int32_t* out) override;
  HRESULT RequestLocationInfo(ILocateLocationRequestor* requestor, IUnknown* query, uint32_t flags,
                              IUnknown* context) override;
  // ILocateManagerInternal.
  HRESULT GetSession(ISession** out) override;
  HRESULT NotifyComplete(ILocateInfo* item, IUnknown* context, bool succeeded) override;
  // IServiceOwner.
  HRESULT OnStartup(IService* service, bool migrating) override;
  HRESULT OnFinalStartup(IService* service, bool migrating) override;
  HRESULT OnKemoArrival(IService* service, uint16_t subtype, IBuffer* command, uint16_t requestId,
                        IUnknown* context, bool more) override;
  HRESULT OnTimeout(IService* service, uint16_t requestId, IUnknown* context) override;
  HRESULT OnStateChange(IService* service, ConnectionState state, IError* error) override;
  // IMessageQueueOwner: a request answered wholly from the cache.
  HRESULT OnMessage(IMessageQueue* queue, IUnknown* message) override;

 private:
  bool Ready() const { return m_service && m_rights; }
  void ClearLimits();
  HRESULT HandleRights(IBuffer* payload);
  HRESULT CheckItem(LocateInfoType type, IUnknown* item);
  HRESULT WriteItem(IBuffer* payload, LocateInfoType type, IUnknown* item, LocateInfoFlags flags);
  HRESULT SendStoredItems();
  // User information.
  void TakeFromCache(TLocateInfoContext* request, IUser* snapshot);
  HRESULT PostLoadItems(TLocateInfoContext* request, uint32_t types);
  HRESULT HandleUserInfo(IBuffer* payload, IUnknown* context);
  void Complete(TLocateInfoContext* request);
  void FailUnreadable(TLocateInfoContext* request);
  // Other replies and failures.
  HRESULT HandleGroupInfo(IBuffer* payload, IUnknown* context);
  HRESULT HandleDirectorySet(IBuffer* payload, IUnknown* context);
  HRESULT HandleDirectoryGet(IBuffer* payload, IUnknown* context);
  HRESULT HandleLocation(IBuffer* payload, IUnknown* context);
  HRESULT HandleFailure(IUnknown* context, IError* error);

  KVET::CComPtr<IMessageQueue> m_queue;
  KVET::CComPtr<IService> m_service;
  KVET::CComPtr<ISession> m_session;
  KVET::CComPtr<IBuddyManagerInternal> m_buddies;
  std::unique_ptr<TLocateCache> m_cache;
  KVET::CComPtr<IUnknown> m_items[kItemSlots];
  int32_t m_maxSizes[kItemSlots] = {};
  int32_t m_maxShortCaps = 0;
  int32_t m_maxGroupInfos = 0;
  bool m_rights = false;
  bool m_started = false;
  bool m_everKept = false;
};

}  // namespace ZOLT

#endif  // CORE_CONTACTS_LOCATE_MANAGER_H
