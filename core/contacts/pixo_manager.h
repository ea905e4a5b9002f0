// ZOLT::TPixoManager (CLSID_PixoManager): the manager of protocol group 0x10, buddy
// art. Uploads go out one command each; downloads are queued by item key (type, id
// and, for the current-item placeholder, the user) so that requests for one item share
// one entry on the wire, and one download command is in flight at a time. Items that
// carry their data, and cache hits, are answered through the manager's own message
// queue, one dispatch later. Errors and time-outs of a download command fail every
// queued download.
//
// Threads: the session's message-queue thread only; no locks.
#ifndef CORE_CONTACTS_PIXO_MANAGER_H
#define CORE_CONTACTS_PIXO_MANAGER_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/session/service_owner_impl.h"
#include "interfaces/class_ids.h"
#include "interfaces/contacts_pixo.h"
#include "interfaces/net_timer.h"
#include "runtime/typed_containers.h"

namespace ZOLT {

struct TPixoDownloadContext;
using TPixoDownloadList = QUIB::TTypedComPtrList<TPixoDownloadContext*>;

class TPixoManager : public IPixoManager,
                     public IServiceOwnerImpl,
                     public IMessageQueueOwner,
                     public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                     public KVET::CComCoClass<TPixoManager, &CLSID_PixoManager> {
 public:
  KVET_BEGIN_COM_MAP(TPixoManager)
  KVET_COM_INTERFACE_ENTRY2(IManager, IPixoManager)
  KVET_COM_INTERFACE_ENTRY(IServiceOwner)
  KVET_COM_INTERFACE_ENTRY(IPixoManager)
  KVET_COM_INTERFACE_ENTRY(IMessageQueueOwner)
  KVET_END_COM_MAP()

  TPixoManager();
  ~TPixoManager();
  TPixoManager(const TPixoManager&) = delete;
  TPixoManager& operator=(const TPixoManager&) = delete;
  HRESULT FinalConstruct();
  void FinalRelease();

  // IManager.
  HRESULT Init(ISession* session, IService* service) override;
  // IPixoManager.
  HRESULT InitCache(IPixoCache* cache, const char16_t* path) override;
  HRESULT AddCachedItem(IPixoItem* item, IBuffer* data) override;
  HRESULT GetCachedItem(IPixoItem* item, IBuffer** out) override;
  HRESULT PurgeCache(int64_t limit) override;
  HRESULT DownloadItem(IPixoDownloadRequestor* requestor, const char16_t* user, IPixoItem* item,
                       IUnknown* context) override;
  HRESULT DownloadUserItem(IPixoDownloadRequestor* requestor, const char16_t* user,
                           PixoItemType type, IUnknown* context) override;
  HRESULT UploadItem(IPixoUploadRequestor* requestor, PixoItemType type, IBuffer* data,
                     IUnknown* context) override;
  HRESULT UploadCachedItem(IPixoUploadRequestor* requestor, IPixoItem* item,
                           IUnknown* context) override;
  HRESULT SetTimeoutPeriod(int32_t seconds) override;
  // IServiceOwner.
  HRESULT OnKemoArrival(IService* service, uint16_t subtype, IBuffer* command,
                        uint16_t requestId, IUnknown* context, bool more) override;
  HRESULT OnTimeout(IService* service, uint16_t requestId, IUnknown* context) override;
  // IMessageQueueOwner.
  HRESULT OnMessage(IMessageQueue* queue, IUnknown* message) override;

 private:
  using TPendingMap = QUIB::TOwnedPtrMap<QUIB::TPtrFromBstrMapT<QUIB::TBstrCompTraits>,
                                         const char16_t*, TPixoDownloadList>;

  bool Started();
  HRESULT Download(TPixoDownloadContext* context);
  HRESULT Enqueue(TPixoDownloadContext* context);
  HRESULT ServiceDownloadRequestQueue();
  HRESULT HandleDownloadReply(IBuffer* payload, bool more);
  HRESULT AnswerDownloads(const char16_t* user, IPixoItem* requested, uint8_t code,
                          IPixoItem* returned, IBuffer* data);
  HRESULT HandleUploadReply(IBuffer* payload, IUnknown* context);
  HRESULT HandleFailure(IUnknown* context, IError* error);
  void TakePending(const char16_t* key, TPixoDownloadList& out);

  KVET::CComPtr<IMessageQueue> m_queue;
  KVET::CComPtr<IService> m_service;
  KVET::CComPtr<ISession> m_session;
  KVET::CComPtr<IPixoCache> m_cache;
  TPendingMap m_pending;
  bool m_outstanding = false;
};

}  // namespace ZOLT

#endif  // CORE_CONTACTS_PIXO_MANAGER_H
