// TQelBuddyFeedManager: the session's buddy-feed manager (IQelBuddyFeedManager), made
// on first use through session property 43. It makes empty feed objects and pushes
// them through the core session with the session as requestor; the answer reaches the
// host as event 122 with the transaction id Push handed out. A session subscriber with
// no other state.
//
// Threads: the session's thread only.
#ifndef CLIENT_CONVERSATIONS_QEL_BUDDY_FEED_MANAGER_H
#define CLIENT_CONVERSATIONS_QEL_BUDDY_FEED_MANAGER_H

#include "client/session/qel_object.h"
#include "client/session/qel_session_subscriber.h"
#include "interfaces/qel_buddy_feed.h"

namespace QELOS {

class TQelBuddyFeedManager : public TQelNoDispatch<IQelBuddyFeedManager>,
                             public TQelSessionSubscriber,
                             public TQelRefCounted {
 public:
  // A new manager bound to session, with one reference in *out: E_POINTER for a null
  // out, E_FAIL when it cannot be made, the binding's failure.
  static HRESULT Create(TQelSession* session, TQelBuddyFeedManager** out);

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }
  // IQelBuddyFeedManager
  HRESULT CreateBuddyFeed(IQelBuddyFeed** out) override;
  HRESULT Push(IQelBuddyFeed* feed, int32_t* transactionId) override;

 private:
  TQelBuddyFeedManager() = default;
};

}  // namespace QELOS

#endif  // CLIENT_CONVERSATIONS_QEL_BUDDY_FEED_MANAGER_H
