/*
 * Hands out empty feed objects and sends filled ones through the core session. Push runs as a
 * chain in which each step needs the one before: find the session, recognise the feed, obtain the
 * two interfaces, read the host time, build the record, make the context and push. The first
 * failure ends the chain with nothing pushed.
 */
#include "client/conversations/qel_buddy_feed_manager.h"

#include "client/conversations/qel_buddy_feed.h"
#include "client/session/qel_context.h"
#include "client/session/qel_session.h"
#include "interfaces/session_session.h"

namespace QELOS {

HRESULT TQelBuddyFeedManager::Create(TQelSession* session, TQelBuddyFeedManager** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TQelBuddyFeedManager* manager = new TQelBuddyFeedManager();
  if (!manager) return E_FAIL;
  HRESULT hr = manager->Init(session);
  if (FAILED(hr)) {
    manager->Release();
    return hr;
  }
  *out = manager;
  return S_OK;
}

HRESULT TQelBuddyFeedManager::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IQelBuddyFeedManager)
    return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IQelBuddyFeedManager*>(this);
  return S_OK;
}

HRESULT TQelBuddyFeedManager::CreateBuddyFeed(IQelBuddyFeed** out) {
  if (!out) return E_POINTER;
  TQelBuddyFeed* feed = nullptr;
  HRESULT hr = TQelBuddyFeed::Create(&feed);
  if (FAILED(hr)) return hr;
  *out = feed;
  // The reference made by Create passes to the caller.
  return S_OK;
}

// Only this library's feed objects are taken: their strings are read directly.
HRESULT TQelBuddyFeedManager::Push(IQelBuddyFeed* feed, int32_t* transactionId) {
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  // Borrowed, so nothing is released here; the caller's reference must last through the call. A
  // null feed or a foreign implementation gives null and ends as E_INVALIDARG.
  const TQelBuddyFeed* own = TQelBuddyFeed::FromUnknown(feed);
  if (!own) return E_INVALIDARG;
  ISession* core = session->CoreSession();
  TQelPtr<IBuddyFeedPushRequestor> requestor;
  TQelPtr<ISessionInternal> internal;
  // The requestor comes from the client session and the internal interface from the core session.
  // A query that succeeds but yields null counts as a failure as well.
  if (!core ||
      FAILED(session->QueryInterface(IID_IBuddyFeedPushRequestor, requestor.OutVoid())) ||
      !requestor || FAILED(core->QueryInterface(IID_ISessionInternal, internal.OutVoid())) ||
      !internal)
    return E_FAIL;
  int32_t now = 0;
  HRESULT hr = core->GetHostTime(&now);
  if (FAILED(hr)) return hr;
  TQelPtr<IBuddyFeed> record;
  hr = own->CreateBuddyFeed(record.Out(), now);
  if (FAILED(hr)) return hr;
  TQelContext* made = nullptr;
  // The context comes last before the push, so a failure in any earlier step returns before
  // transactionId is handed on.
  hr = TQelContext::Create(transactionId, &made);
  if (FAILED(hr)) return hr;
  // Takes over the reference Create returned, so it is dropped when Push returns, whether or not
  // the push worked.
  auto context = TQelPtr<TQelContext>::Adopt(made);
  return internal->PushBuddyFeed(requestor.Get(), record.Get(), context.Get());
}

}  // namespace QELOS
