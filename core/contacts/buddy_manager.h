// ZOLT::TBuddyManager (CLSID_BuddyManager): the manager of protocol group 3, presence.
// It keeps the watched names - buddies of the stored list (taken from the client copy,
// never sent by this manager) and temporary buddies (sent as they change) - with one
// user record per name, updates the records from the server's arrival, departure and
// rejection notices, tells its listeners of every change and posts one ready notice
// per service start once every stored buddy has its user flags.
//
// Threads: the session's message-queue thread only; no locks.
#ifndef CORE_CONTACTS_BUDDY_MANAGER_H
#define CORE_CONTACTS_BUDDY_MANAGER_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/component/listenable.h"
#include "core/session/service_owner_impl.h"
#include "interfaces/class_ids.h"
#include "interfaces/contacts_presence.h"
#include "interfaces/session_listener.h"
#include "runtime/typed_containers.h"

namespace ZOLT {

class TBuddyInfo;

class TBuddyManager
    : public IBuddyManagerInternal,
      public IServiceOwnerImpl,
      public ISessionListenerImpl,
      public IListenableImpl<IBuddyManagerListener, &IID_IBuddyManagerListener>,
      public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
      public KVET::CComCoClass<TBuddyManager, &CLSID_BuddyManager> {
 public:
  KVET_BEGIN_COM_MAP(TBuddyManager)
  KVET_COM_INTERFACE_ENTRY2(IManager, IBuddyManagerInternal)
  KVET_COM_INTERFACE_ENTRY(IBuddyManager)
  KVET_COM_INTERFACE_ENTRY(IBuddyManagerInternal)
  KVET_COM_INTERFACE_ENTRY(IServiceOwner)
  KVET_COM_INTERFACE_ENTRY(ISessionListener)
  KVET_COM_INTERFACE_ENTRY(IListenable)
  KVET_END_COM_MAP()

  // Kinds of watched name (bits of a name's type mask).
  enum EBuddyType : uint32_t { kStored = 1, kTemporary = 2 };
  enum EBuddyOperation { kAdd = 0, kRemove = 1 };

  TBuddyManager();
  ~TBuddyManager();
  TBuddyManager(const TBuddyManager&) = delete;
  TBuddyManager& operator=(const TBuddyManager&) = delete;
  void FinalRelease();

  // IManager.
  HRESULT Init(ISession* session, IService* service) override;
  // IBuddyManager.
  HRESULT SetCapsFlags(uint32_t flags) override;
  HRESULT WatchTempBuddy(const char16_t* name) override;
  HRESULT UnwatchTempBuddy(const char16_t* name) override;
  HRESULT WatchTempBuddies(IStringList* names) override;
  HRESULT UnwatchTempBuddies(IStringList* names) override;
  HRESULT IsUserWatched(const char16_t* name) override;
  HRESULT Reset() override;
  HRESULT GetMaxBuddies(int32_t* out) override;
  HRESULT GetMaxTempBuddies(int32_t* out) override;
  HRESULT GetMaxVyxBroadcastInfo(int32_t* out) override;
  HRESULT GetNumBuddies(int32_t* out) override;
  HRESULT GetBuddyList(IStringList** out) override;
  HRESULT GetTempBuddyList(IStringList** out) override;
  HRESULT IsReady() override;
  HRESULT GetBuddySnapshot(const char16_t* name, IUser** out) override;
  HRESULT SubscribeToFeed(BuddyFeedSubscription kind, IBuffer* data) override;
  // IBuddyManagerInternal.
  HRESULT StowbinInit(IStowbin* stowbin) override;
  HRESULT StowbinChange(IStowbin* stowbin, StowbinChangeKind kind, const GUID& classId,
                        const char16_t* name, IStowerItem* item) override;
  // IServiceOwner.
  HRESULT OnStartup(IService* service, bool migrating) override;
  HRESULT OnFinalStartup(IService* service, bool migrating) override;
  HRESULT OnKemoArrival(IService* service, uint16_t subtype, IBuffer* command,
                        uint16_t requestId, IUnknown* context, bool more) override;
  HRESULT OnTimeout(IService* service, uint16_t requestId, IUnknown* context) override;
  HRESULT OnStateChange(IService* service, ConnectionState state, IError* error) override;
  // ISessionListener.
  HRESULT OnSessionOnline(ISession* session) override;
  using ISessionListenerImpl::OnStateChange;

  // Tells every listener that the list is ready (the posted ready message's dispatch).
  void TellReady();

 private:
  class TReadyMessage;
  using TWatchMap = QUIB::TTypedComPtrMap<QUIB::TPtrFromBstrMapT<QUIB::TBstrCompNTraits>,
                                          const char16_t*, TBuddyInfo*>;
  using TFeedMap =
      QUIB::TTypedComPtrMap<QUIB::TPtrFromIntMap<int32_t>, int32_t, IBuffer*>;

  bool Started();
  TBuddyInfo* Find(const char16_t* name);
  HRESULT Operate(uint32_t type, EBuddyOperation operation, IStringList* names, bool send);
  HRESULT OperateOne(uint32_t type, EBuddyOperation operation, const char16_t* name);
  HRESULT AddBuddy(uint32_t type, const char16_t* name);
  HRESULT RemoveBuddy(uint32_t type, const char16_t* name);
  int32_t& CountOf(uint32_t type);
  uint16_t MaxOf(uint32_t type) const;
  HRESULT NamesOfType(uint32_t type, IStringList** out);
  void ClearAll();

  // Start-up (buddy_manager_wire.cpp).
  HRESULT SendRightsQuery();
  HRESULT HandleRights(IBuffer* payload);
  HRESULT SendStoredBuddies();
  HRESULT SendSubscriptions();
  HRESULT HandleError(IUnknown* context);
  HRESULT HandleNotices(uint16_t subtype, IBuffer* payload);
  HRESULT HandleNotice(uint16_t subtype, IBuffer* payload);
  HRESULT ReportUserChanges(IUser* before, IUser* record);
  HRESULT CheckIfReady();
  void NoteFlags(TBuddyInfo* info, bool hadFlags);

  KVET::CComPtr<IService> m_service;
  KVET::CComPtr<ISession> m_session;
  uint32_t m_caps = 0;
  bool m_rights = false;
  bool m_final = false;
  bool m_stowbinMode = false;
  bool m_ready = false;
  bool m_listening = false;
  uint16_t m_maxBuddies = 0;
  uint16_t m_maxTempBuddies = 0;
  uint16_t m_maxVyxBroadcastInfo = 0;
  TWatchMap m_watched;
  int32_t m_numBuddies = 0;
  int32_t m_numTempBuddies = 0;
  int32_t m_numBoth = 0;
  // Stored buddies whose record has no valid user flags yet: the list is ready when
  // this reaches 0, without walking the watch map after every notice.
  int32_t m_withoutFlags = 0;
  TFeedMap m_feeds;
};

}  // namespace ZOLT

#endif  // CORE_CONTACTS_BUDDY_MANAGER_H
