// TQelBuddyFeed: a buddy-feed item the host fills before pushing it (IQelBuddyFeed):
// nine strings, empty at first, four of the feed and five of the item. It answers its
// own identity IID_TQelBuddyFeed, so the buddy-feed manager takes only objects of this
// class and reads their strings directly. CreateBuddyFeed builds the core record.
//
// Threads: the session's thread only.
#ifndef CLIENT_CONVERSATIONS_QEL_BUDDY_FEED_H
#define CLIENT_CONVERSATIONS_QEL_BUDDY_FEED_H

#include "client/session/qel_object.h"
#include "interfaces/qel_buddy_feed.h"
#include "interfaces/session_values.h"
#include "runtime/bstr.h"

namespace QELOS {

class TQelBuddyFeed : public TQelNoDispatch<IQelBuddyFeed>, public TQelRefCounted {
 public:
  // A new feed object with one reference in *out: E_POINTER, E_OUTOFMEMORY.
  static HRESULT Create(TQelBuddyFeed** out);
  // The library's feed object behind a host pointer, borrowed; null for any other.
  static TQelBuddyFeed* FromUnknown(IUnknown* object);

  // The core record of the strings with the item time (the caller's reference):
  // E_POINTER for a null out; the record's creation and setter failures.
  HRESULT CreateBuddyFeed(IBuddyFeed** out, int32_t time) const;

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }
  // IQelBuddyFeed
  HRESULT get_Property(QelBuddyFeedProp id, VARIANT* out) override;
  HRESULT put_Property(QelBuddyFeedProp id, VARIANT value) override;

 private:
  static constexpr int32_t kStrings = 9;

  TQelBuddyFeed() = default;
  // The kept string of an id; null for ids outside the table.
  QUIB::TBstr* Slot(int32_t id);
  const char16_t* Text(int32_t id) const;

  QUIB::TBstr m_strings[kStrings];
};

}  // namespace QELOS

#endif  // CLIENT_CONVERSATIONS_QEL_BUDDY_FEED_H
