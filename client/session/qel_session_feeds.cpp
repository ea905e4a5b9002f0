// TQelSession's buddy feeds: the buddy-feed manager behind session property 43 and the
// answers to its pushes, fired as event 122 with the push's transaction id.
#include "client/conversations/qel_buddy_feed_manager.h"
#include "client/session/qel_context.h"
#include "client/session/qel_error_map.h"
#include "client/session/qel_event_args.h"
#include "client/session/qel_session.h"

namespace QELOS {

namespace {

// The transaction id of a push: the core hands back the context the push gave it.
int32_t TransactionIdOf(IUnknown* context) {
  return context ? static_cast<TQelContext*>(context)->GetTransId() : 0;
}

}  // namespace

HRESULT TQelSession::GetBuddyFeedManager(VARIANT* out) {
  if (!m_buddyFeedManager) {
    HRESULT hr = TQelBuddyFeedManager::Create(this, m_buddyFeedManager.Out());
    if (FAILED(hr)) return hr;
  }
  m_buddyFeedManager->AddRef();
  out->vt = VT_DISPATCH;
  out->pdispVal = static_cast<IQelBuddyFeedManager*>(m_buddyFeedManager.Get());
  return S_OK;
}

HRESULT TQelSession::OnBuddyFeedPushComplete(const char16_t* name, IUnknown* context) {
  TKeepAlive alive(this);
  TQelEventArgs args;
  if (args.AddI4(TransactionIdOf(context)) && args.AddI4(S_OK) && args.AddBstr(name ? name : u""))
    m_events.FireEvent(QelEvent_OnBuddyFeedPushResult, args);
  return S_OK;
}

HRESULT TQelSession::OnBuddyFeedPushError(const char16_t* name, IError* error, IUnknown* context) {
  TKeepAlive alive(this);
  TQelEventArgs args;
  if (args.AddI4(TransactionIdOf(context)) && args.AddI4(ZoltToQelError(error, 0, 0)) &&
      args.AddBstr(name ? name : u""))
    m_events.FireEvent(QelEvent_OnBuddyFeedPushResult, args);
  return S_OK;
}

}  // namespace QELOS
