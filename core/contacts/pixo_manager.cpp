/*
 * Downloads and uploads items over a service connection, with a cache in front of the downloads. A
 * download is answered from the item's own data or the cache through the message queue, or else
 * waits in m_pending under a key. One download command at a time, tracked by m_outstanding,
 * carries one entry for each waiting key; its replies fill the cache, answer the waiting requests
 * and, after the last one, start the next command. Uploads bypass this queue and are tied to their
 * replies by a context object. Init has to come before InitCache, and both before any transfer.
 */
#include "core/contacts/pixo_manager.h"

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/contacts/pixo_cache.h"
#include "core/contacts/stowbin_manager_contexts.h"
#include "core/net/error.h"
#include "core/net/kemo.h"
#include "runtime/bstr.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TPixoManager)

namespace {

enum : uint16_t { kError = 0x01, kUpload = 0x02, kUploadReply = 0x03, kDownload = 0x06,
                  kDownloadReply = 0x07 };

constexpr uint32_t kItemCarriesData = 0x04;
constexpr int32_t kMaxUploadBytes = 0xFFFF;

// {6B1F0C52-8E4A-4D17-B3C9-5A2E7D9F1046}, {6B1F0C53-...}
inline constexpr GUID IID_TPixoDownloadContext = {
    0x6B1F0C52, 0x8E4A, 0x4D17, {0xB3, 0xC9, 0x5A, 0x2E, 0x7D, 0x9F, 0x10, 0x46}};
// The two context ids must differ, because HandleFailure decides from the kind of context whether
// one upload or the whole download queue has failed.
inline constexpr GUID IID_TPixoUploadContext = {
    0x6B1F0C53, 0x8E4A, 0x4D17, {0xB3, 0xC9, 0x5A, 0x2E, 0x7D, 0x9F, 0x10, 0x46}};

bool IsCurrentItemId(const QUIB::TBstr& id) { return id.Compare(PIXO_CURRENT_ITEM_ID) == 0; }

// "<type>-<id>", and "-<user's normal form>" for the current-item placeholder, which
// is the same for every user.
QUIB::TBstr ItemKey(const char16_t* user, IPixoItem* item) {
  PixoItemType type = -1;
  item->GetType(&type);
  QUIB::TBstr id;
  item->GetId(id.GetBstrPtr());
  QUIB::TBstr key;
  // Type 1 with id X gives "1-X"; if X is the placeholder and the user's normal form is u, the key
  // is "1-X-u".
  if (!key.Format(u"%d-", type)) return QUIB::TBstr();
  if (!key.TryAppend(id)) return QUIB::TBstr();
  if (IsCurrentItemId(id)) {
    // The key is built once from the name the caller gave and once from the name in the reply.
    // Normalizing both lets them match when they are spelled differently.
    QUIB::TBstr normal(user ? user : u"");
    normal.Normalize();
    if (!key.TryAppend(u'-')) return QUIB::TBstr();
    if (!key.TryAppend(normal)) return QUIB::TBstr();
  }
  return key;
}

// Reads the item at the payload's current position, so calls have to follow the order of the
// fields in the command.
HRESULT NewPixoItem(IBuffer* payload, KVET::CComPtr<IPixoItem>& out) {
  return KemoMakeObject(CLSID_PixoItem, payload, 0, IID_IPixoItem,
                        reinterpret_cast<void**>(&out));
}

}  // namespace

// One download request: who asked, for which item, what it is being answered with.
struct TPixoDownloadContext
    : public TRequestContext<TPixoDownloadContext, &IID_TPixoDownloadContext> {
  KVET::CComPtr<IPixoDownloadRequestor> requestor;
  QUIB::TBstr user;
  // Stays as the caller gave it: the callbacks report this item even after current has moved to
  // another one.
  KVET::CComPtr<IPixoItem> requested;
  KVET::CComPtr<IPixoItem> current;  // another item once the server points there
  KVET::CComPtr<IUnknown> context;
  // Filled in before a local answer is posted, so that OnMessage can deliver it without another
  // lookup.
  KVET::CComPtr<IBuffer> data;
};

struct TPixoUploadContext
    : public TRequestContext<TPixoUploadContext, &IID_TPixoUploadContext> {
  KVET::CComPtr<IPixoUploadRequestor> requestor;
  PixoItemType type = -1;
  KVET::CComPtr<IUnknown> context;
};

TPixoManager::TPixoManager() = default;
TPixoManager::~TPixoManager() = default;

HRESULT TPixoManager::FinalConstruct() {
  HRESULT hr = DwemCreateSimpleInstance(CLSID_MessageQueue, IID_IMessageQueue,
                                        reinterpret_cast<void**>(&m_queue));
  if (FAILED(hr) || !m_queue) return E_FAIL;
  return m_queue->SetOwner(static_cast<IMessageQueueOwner*>(this));
}

void TPixoManager::FinalRelease() {
  // The queue was given a pointer to this object in FinalConstruct, so it is withdrawn before the
  // object goes away.
  if (m_queue) m_queue->SetOwner(nullptr);
  m_pending.RemoveAll();
}

HRESULT TPixoManager::Init(ISession* session, IService* service) {
  if (!service) return E_POINTER;
  m_session = session;
  m_service = service;
  return service->SetOwner(static_cast<IServiceOwner*>(this));
}

bool TPixoManager::Started() {
  ConnectionState state = ConnectionState_Offline;
  // A state that cannot be read counts as not started.
  return m_service->GetState(&state) == S_OK && state != ConnectionState_Offline;
}

HRESULT TPixoManager::InitCache(IPixoCache* cache, const char16_t* path) {
  // The cache can be chosen only while the service is offline, which keeps it from being swapped
  // under running downloads.
  if (!m_service || Started()) return E_UNEXPECTED;
  KVET::CComPtr<IPixoCache> chosen = cache;
  // Without a cache from the caller the file cache is used; path is then the folder it stores
  // under.
  if (!chosen && FAILED(TPixoCache::Create(&chosen))) return E_OUTOFMEMORY;
  m_cache = chosen;
  return m_cache->Init(path);
}

HRESULT TPixoManager::AddCachedItem(IPixoItem* item, IBuffer* data) {
  return m_cache ? m_cache->AddData(item, data) : E_UNEXPECTED;
}

HRESULT TPixoManager::GetCachedItem(IPixoItem* item, IBuffer** out) {
  return m_cache ? m_cache->GetData(item, out) : E_UNEXPECTED;
}

HRESULT TPixoManager::PurgeCache(int64_t limit) {
  return m_cache ? m_cache->Purge(limit) : E_UNEXPECTED;
}

HRESULT TPixoManager::SetTimeoutPeriod(int32_t seconds) {
  return m_service ? m_service->SetRequestTimeoutPeriod(seconds) : E_UNEXPECTED;
}

// ---------------------------------------------------------------------------------
// Downloads.

HRESULT TPixoManager::DownloadItem(IPixoDownloadRequestor* requestor, const char16_t* user,
                                   IPixoItem* item, IUnknown* context) {
  if (!m_cache || !m_service) return E_UNEXPECTED;
  KVET::CComPtr<TPixoDownloadContext> request(new TPixoDownloadContext);
  if (!request) return E_OUTOFMEMORY;
  request->requestor = requestor;
  request->user = user ? user : u"";
  request->requested = item;
  // Both start as the same item. Only current changes when the server names another one, and it is
  // current that is looked up and sent.
  request->current = item;
  request->context = context;
  return Download(request);
}

HRESULT TPixoManager::DownloadUserItem(IPixoDownloadRequestor* requestor, const char16_t* user,
                                       PixoItemType type, IUnknown* context) {
  KVET::CComPtr<IPixoItem> item;
  // The caller knows only a type, so the item gets the placeholder id. The server can then name
  // the actual item in its reply, and AnswerDownloads follows that.
  if (FAILED(DwemCreateSimpleInstance(CLSID_PixoItem, IID_IPixoItem,
                                      reinterpret_cast<void**>(&item))) ||
      !item || FAILED(item->SetType(type)) || FAILED(item->SetId(PIXO_CURRENT_ITEM_ID))) {
    return E_FAIL;
  }
  return DownloadItem(requestor, user, item, context);
}

// Answered from the item's own data or the cache one dispatch later, else queued.
HRESULT TPixoManager::Download(TPixoDownloadContext* request) {
  if (!request) return E_POINTER;
  if (!request->current) return E_UNEXPECTED;
  uint32_t flags = 0;
  KVET::CComPtr<IBuffer> data;
  // If the flag is set but the data cannot be read, the cache is tried next.
  const bool inline_ = request->current->GetFlags(&flags) == S_OK && (flags & kItemCarriesData) &&
                       request->current->GetDataAsBuffer(&data) == S_OK;
  if (inline_ || (m_cache && m_cache->GetData(request->current, &data) == S_OK)) {
    request->data = data;
    // Posting keeps the requestor from being called back before DownloadItem has returned.
    return m_queue->Post(static_cast<IUnknown*>(request));
  }
  return Enqueue(request);
}

HRESULT TPixoManager::Enqueue(TPixoDownloadContext* request) {
  // An item without a type cannot go on the wire; queued, it would fail every command.
  PixoItemType type = -1;
  if (request->current->GetType(&type) != S_OK) return E_INVALIDARG;
  const QUIB::TBstr key = ItemKey(request->user.GetString(), request->current);
  // Requests with the same key share one list, so three callers waiting for one item cost a single
  // entry in the command.
  QUIB::POSITION at = m_pending.Lookup(key.GetString());
  TPixoDownloadList* list = at ? TPendingMap::GetValueAt(at) : nullptr;
  if (!list) {
    list = new TPixoDownloadList;
    if (!list) return E_OUTOFMEMORY;
    if (!m_pending.SetAt(key.GetString(), list)) {
      // The map did not take the list, so it is still owned here.
      delete list;
      return E_OUTOFMEMORY;
    }
  }
  if (!list->AddTail(request)) return E_OUTOFMEMORY;
  // While a command is under way this returns S_FALSE, which tells the caller that the request is
  // queued, not that it was refused.
  return ServiceDownloadRequestQueue();
}

// One command asks for every pending key; replies are matched by key.
HRESULT TPixoManager::ServiceDownloadRequestQueue() {
  if (m_outstanding || m_pending.IsEmpty()) return S_FALSE;
  if (!m_service) return E_UNEXPECTED;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(CreateKemoPayload(&payload))) return E_FAIL;
  TPixoDownloadContext* first = nullptr;
  for (QUIB::POSITION pos = m_pending.GetStartPosition(); pos;) {
    TPixoDownloadList* list = TPendingMap::GetValueAt(m_pending.GetNext(pos));
    // Requests in a list have the same key, so the head can stand for all of them.
    TPixoDownloadContext* request = list->GetHead();
    if (!first) first = request;
    if (payload->PutUtf8Name(request->user.GetString()) != S_OK || payload->PutU08(1) != S_OK ||
        FAILED(KemoDumpObject(request->current, payload, 0))) {
      // Nothing has been taken out of m_pending yet, so the requests remain queued for a later
      // attempt.
      return E_FAIL;
    }
  }
  // The first request is only a marker that lets HandleFailure recognise a download command. An
  // error or time-out still concerns all the keys, not just this one.
  HRESULT hr = m_service->SendKemo(kDownload, payload, static_cast<IUnknown*>(first));
  // Set only after a successful send. Otherwise a failed send would block the queue, with no reply
  // to come that could release it.
  if (SUCCEEDED(hr)) m_outstanding = true;
  return hr;
}

void TPixoManager::TakePending(const char16_t* key, TPixoDownloadList& out) {
  TPixoDownloadList* list = nullptr;
  QUIB::POSITION at = m_pending.Lookup(key);
  if (!at) return;
  list = TPendingMap::GetValueAt(at);
  // The requests are copied out first, because the list is reached only through the map entry that
  // is removed next.
  for (QUIB::POSITION pos = list->GetHeadPosition(); pos;) out.AddTail(list->GetNext(pos));
  m_pending.RemoveKey(key);
}

HRESULT TPixoManager::HandleDownloadReply(IBuffer* payload, bool more) {
  QUIB::TBstr user;
  KVET::CComPtr<IPixoItem> requested;
  KVET::CComPtr<IPixoItem> returned;
  uint8_t code = 0;
  uint16_t length = 0;
  uint8_t* bytes = nullptr;
  // The fields arrive as user, requested item, code, returned item, 16-bit length and bytes. User
  // and requested item together rebuild the key the requests wait under.
  if (payload->GetUtf8Name(user.GetBstrPtr()) != S_OK || FAILED(NewPixoItem(payload, requested)) ||
      payload->GetU08(&code) != S_OK || FAILED(NewPixoItem(payload, returned)) ||
      payload->GetU16(&length) != S_OK ||
      (length > 0 && payload->GetPointer(length, &bytes) != S_OK)) {
    // The command is over once its last reply is in, readable or not, so that later
    // downloads are not held up; the unanswered requests stay queued.
    m_outstanding = more;
    return E_FAIL;
  }
  KVET::CComPtr<IBuffer> data;
  if (FAILED(CreateBuffer(length, bytes, &data))) return E_FAIL;
  data->SetPosition(0);
  if (code == 0 && length > 0 && m_cache) {
    m_cache->AddData(returned, data);
    QUIB::TBstr id;
    requested->GetId(id.GetBstrPtr());
    // The data is also stored under the requested id, so that asking for it again hits the cache.
    // The placeholder is left out because cache paths contain no user: one user's item would be
    // served for all the others.
    if (requested->IsEqual(returned) != S_OK && !IsCurrentItemId(id)) {
      m_cache->AddData(requested, data);
    }
  }
  // Runs while m_outstanding is still set, so downloads queued from here or from the callbacks
  // only collect in m_pending. They go out together in one command after the last reply.
  AnswerDownloads(user.GetString(), requested, code, returned, data);
  m_outstanding = more;
  if (!more) ServiceDownloadRequestQueue();
  return S_OK;
}

HRESULT TPixoManager::AnswerDownloads(const char16_t* user, IPixoItem* requested, uint8_t code,
                                      IPixoItem* returned, IBuffer* data) {
  TPixoDownloadList answered;
  // Taken out of the map before any callback runs, so a requestor that asks for the same item
  // again starts a new list and does not alter the one being walked.
  TakePending(ItemKey(user, requested).GetString(), answered);
  if (answered.IsEmpty()) return S_OK;
  KVET::CComPtr<IError> error;
  if (code != 0 && FAILED(KemoMakeError(ErrorCategory_Kemo, 0, code, nullptr, &error))) {
    return E_FAIL;
  }
  int32_t size = 0;
  data->GetTotalBytes(&size);
  // Success without bytes and with a different item means that the data has to be fetched under
  // that item. A request for the placeholder answered with item Y and length 0 is therefore
  // repeated for Y, while the same item with length 0 is delivered as an empty buffer.
  const bool pointer = code == 0 && size == 0 && requested->IsEqual(returned) != S_OK;
  for (QUIB::POSITION pos = answered.GetHeadPosition(); pos;) {
    TPixoDownloadContext* request = answered.GetNext(pos);
    if (pointer) {
      request->current = returned;
      // Goes through the whole lookup again, so an item that is already cached is answered without
      // another command.
      Download(request);
      continue;
    }
    // A request without a requestor is simply dropped; its data has already gone into the cache.
    if (!request->requestor) continue;
    if (code != 0) {
      request->requestor->OnDownloadError(request->user.GetString(), request->requested,
                                          request->context, error);
      continue;
    }
    request->data = data;
    // All requestors get the same buffer, and an earlier one may have read from it, so it is
    // rewound for each.
    data->SetPosition(0);
    request->requestor->OnDownloadComplete(request->user.GetString(), request->requested,
                                           request->context, data, request->current);
  }
  return S_OK;
}

HRESULT TPixoManager::OnMessage(IMessageQueue*, IUnknown* message) {
  TPixoDownloadContext* request = TPixoDownloadContext::From(message);
  if (!request) return E_POINTER;
  if (request->requestor) {
    if (request->data) request->data->SetPosition(0);
    request->requestor->OnDownloadComplete(request->user.GetString(), request->requested,
                                           request->context, request->data, request->current);
  }
  return S_OK;
}

// ---------------------------------------------------------------------------------
// Uploads.

HRESULT TPixoManager::UploadItem(IPixoUploadRequestor* requestor, PixoItemType type,
                                 IBuffer* data, IUnknown* context) {
  if (!m_cache || !m_service) return E_UNEXPECTED;
  int32_t size = 0;
  // Null data is allowed and is sent as an item of length 0 without a data block.
  if (data && data->GetTotalBytes(&size) != S_OK) return E_FAIL;
  // A size of 65536 would be cast to 0 below and announce an empty item.
  if (size > kMaxUploadBytes) return E_INVALIDARG;  // the length travels in 16 bits
  KVET::CComPtr<IBuffer> payload;
  uint8_t* bytes = nullptr;
  if (FAILED(CreateKemoPayload(&payload)) ||
      payload->PutU16(static_cast<uint16_t>(type)) != S_OK ||
      payload->PutU16(static_cast<uint16_t>(size)) != S_OK) {
    return E_FAIL;
  }
  if (size > 0) {
    int32_t saved = 0;
    data->GetPosition(&saved);
    const bool ok = data->SetPosition(0) == S_OK && data->GetPointer(size, &bytes) == S_OK &&
                    payload->PutBlock(size, bytes) == S_OK;
    // The caller's read position is put back before the result is checked, so it is restored on
    // failure as well.
    data->SetPosition(saved);
    if (!ok) return E_FAIL;
  }
  KVET::CComPtr<TPixoUploadContext> upload(new TPixoUploadContext);
  if (!upload) return E_OUTOFMEMORY;
  upload->requestor = requestor;
  upload->type = type;
  upload->context = context;
  return m_service->SendKemo(kUpload, payload, static_cast<IUnknown*>(upload.Get()));
}

HRESULT TPixoManager::UploadCachedItem(IPixoUploadRequestor* requestor, IPixoItem* item,
                                       IUnknown* context) {
  if (!item) return E_POINTER;
  if (!m_cache) return E_UNEXPECTED;
  KVET::CComPtr<IBuffer> data;
  // Only the cache is consulted: an item that is not there fails instead of being downloaded
  // first.
  if (m_cache->GetData(item, &data) != S_OK) return E_FAIL;
  PixoItemType type = -1;
  item->GetType(&type);
  return UploadItem(requestor, type, data, context);
}

HRESULT TPixoManager::HandleUploadReply(IBuffer* payload, IUnknown* context) {
  TPixoUploadContext* upload = TPixoUploadContext::From(context);
  if (!upload) return E_POINTER;
  uint8_t code = 0;
  KVET::CComPtr<IPixoItem> item;
  // The item follows the code in either case, so an error reply without a readable item also ends
  // in E_FAIL and reaches no callback.
  if (payload->GetU08(&code) != S_OK || FAILED(NewPixoItem(payload, item))) return E_FAIL;
  if (code == 0) {
    KVET::CComPtr<IPixoItem> clone;
    HRESULT hr = item->Clone(&clone);
    if (FAILED(hr)) return hr;
    if (upload->requestor) upload->requestor->OnUploadComplete(upload->type, clone, upload->context);
    return S_OK;
  }
  KVET::CComPtr<IError> error;
  if (FAILED(KemoMakeError(ErrorCategory_Kemo, 0, code, nullptr, &error))) return E_FAIL;
  if (upload->requestor) upload->requestor->OnUploadError(upload->type, upload->context, error);
  return S_OK;
}

// ---------------------------------------------------------------------------------
// Commands, errors and time-outs.

HRESULT TPixoManager::OnKemoArrival(IService*, uint16_t subtype, IBuffer* command, uint16_t,
                                    IUnknown* context, bool more) {
  if (!command) return E_POINTER;
  switch (subtype) {
    case kError: {
      KVET::CComPtr<IError> error;
      if (FAILED(KemoMakeError(command, &error))) return E_FAIL;
      // The error command itself does not say what failed; the context sent along with the request
      // decides.
      return HandleFailure(context, error);
    }
    case kUploadReply:
      return HandleUploadReply(command, context);
    case kDownloadReply:
      // The context is not passed on, since one command asks for many items and each reply names
      // its own.
      return HandleDownloadReply(command, more);
    default:
      return S_OK;
  }
}

HRESULT TPixoManager::OnTimeout(IService*, uint16_t, IUnknown* context) {
  KVET::CComPtr<IError> error;
  if (FAILED(KemoMakeError(ErrorCategory_Service, kServiceRequestTimeout, &error))) return E_FAIL;
  // A time-out takes the same path as an error reply, so it too fails the whole download queue
  // when a download command expires.
  return HandleFailure(context, error);
}

// An upload fails alone; a failed download command fails every queued download,
// including those queued after it was sent.
HRESULT TPixoManager::HandleFailure(IUnknown* context, IError* error) {
  if (TPixoUploadContext* upload = TPixoUploadContext::From(context)) {
    if (upload->requestor) upload->requestor->OnUploadError(upload->type, upload->context, error);
    return S_OK;
  }
  // A context of neither kind belongs to no request made here and is ignored.
  if (!TPixoDownloadContext::From(context)) return S_OK;
  TPixoDownloadList failed;
  for (QUIB::POSITION pos = m_pending.GetStartPosition(); pos;) {
    TPixoDownloadList* list = TPendingMap::GetValueAt(m_pending.GetNext(pos));
    for (QUIB::POSITION at = list->GetHeadPosition(); at;) failed.AddTail(list->GetNext(at));
  }
  // The queue is emptied and m_outstanding cleared before the callbacks run. A requestor that
  // retries from OnDownloadError thus gets a new command at once, and its new request is not swept
  // away with the failed ones.
  m_pending.RemoveAll();
  m_outstanding = false;
  for (QUIB::POSITION pos = failed.GetHeadPosition(); pos;) {
    TPixoDownloadContext* request = failed.GetNext(pos);
    if (request->requestor) {
      request->requestor->OnDownloadError(request->user.GetString(), request->requested,
                                          request->context, error);
    }
  }
  return S_OK;
}

}  // namespace ZOLT
