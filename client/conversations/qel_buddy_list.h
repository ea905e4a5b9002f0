// TQelBuddyList: the host's view of the signed-on user's stored buddy list
// (IQelBuddyList): one group object per stored group in the stored order, then, while
// the preference "qelos.buddyList.hideOfflineGroup" is false, the generated offline
// group. Host changes go into the stored list and are committed through the session;
// changes that reach the stored list from elsewhere are applied by
// HandleStowbinChanges: group inserts first, then buddies and group updates, then
// group deletes, whatever their order in the update.
//
// Events 201, 202, 203 and 206 are posted (one dispatch after the operation).
// Ownership: the stored list and the groups are held strongly. Threads: the session's.
#ifndef CLIENT_CONVERSATIONS_QEL_BUDDY_LIST_H
#define CLIENT_CONVERSATIONS_QEL_BUDDY_LIST_H

#include <vector>

#include "client/session/qel_object.h"
#include "client/session/qel_preferences.h"
#include "client/session/qel_session_subscriber.h"
#include "interfaces/contacts_stowbin.h"
#include "interfaces/qel_contacts.h"

namespace QELOS {

class TQelGroup;
class TQelUser;

class TQelBuddyList : public TQelNoDispatch<IQelBuddyList>,
                      public TQelSessionSubscriber,
                      public TQelPreferencesListener,
                      public TQelRefCounted {
 public:
  static HRESULT Create(TQelSession* session, IStowbin* stowbin, TQelBuddyList** out);

  // One stored-list update (E_UNEXPECTED for null).
  HRESULT HandleStowbinChanges(IStowbinChanges* changes);
  // 0 shown, 1 hidden (also when the preference cannot be read), E_UNEXPECTED no session.
  HRESULT ShowOfflineBuddiesGroup();
  // The offline group with a reference, else E_FAIL.
  HRESULT GetOfflineBuddiesGroup(TQelGroup** out);
  // Keeps one user's membership of the offline group (null group: the current one).
  HRESULT HandleOfflineGroupBuddyStateChange(TQelGroup* offline, IQelUser* user,
                                             QelUserState state, bool removeIfOnline,
                                             bool fireEvents);
  // Rebinds the user to its item at toIndex of the destination and posts OnBuddyMoved.
  HRESULT InternalMoveBuddy(TQelUser* user, TQelGroup* from, int32_t fromIndex, TQelGroup* to,
                            int32_t toIndex, HRESULT result);
  // Group objects in list order (borrowed).
  const std::vector<TQelGroup*>& Groups() const { return m_groups; }
  // The group object over a stored group (borrowed, null when none).
  TQelGroup* FindGroup(IStowerGroup* stored) const;
  // 0 when attribute is equal (or absent) in both, 1 when it differs.
  static HRESULT AreAttributesEqual(IStowerObject* a, IStowerObject* b, int32_t attribute);

  // TQelPreferencesListener
  HRESULT OnPreferenceChange(IQelSession* session, const char16_t* key, int32_t result) override;

  // IUnknown
  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }
  // IQelBuddyList
  HRESULT get_GroupCount(int32_t* out) override;
  HRESULT GetGroupByIndex(int32_t index, IQelGroup** out) override;
  HRESULT GetGroupPosition(IQelGroup* group, int32_t* out) override;
  HRESULT get_Property(QelBuddyListProp id, VARIANT* out) override;
  HRESULT put_Property(QelBuddyListProp id, VARIANT value) override;
  HRESULT InsertGroup(VARIANT group, int32_t index, IQelGroup** out) override;
  HRESULT RemoveGroup(int32_t index) override;
  HRESULT MoveGroup(int32_t from, int32_t to) override;
  HRESULT MoveBuddy(int32_t fromGroup, int32_t fromIndex, int32_t toGroup,
                    int32_t toIndex) override;
  HRESULT GetGroupByName(const char16_t* name, IQelGroup** out) override;
  HRESULT GetBuddyByName(const char16_t* name, IQelUser** out) override;
  HRESULT GetFrequentBuddies(int32_t count, VARIANT* out) override;

 private:
  TQelBuddyList() = default;
  ~TQelBuddyList() override;
  HRESULT Init(TQelSession* session, IStowbin* stowbin);
  HRESULT AppendStoredGroup(IStowerGroup* stored);
  HRESULT InsertOfflineBuddiesGroup(int32_t position, bool fireEvents);
  HRESULT InternalInsertGroup(TQelGroup* group, int32_t position, HRESULT result, bool fire);
  void DropGroup(TQelGroup* group, HRESULT result);
  HRESULT GroupAt(int32_t index, TQelGroup** out);
  TQelGroup* GroupById(uint16_t id) const;
  HRESULT ApplyChange(int32_t pass, StowbinChangeKind kind, IStowerItem* before,
                      IStowerItem* after, HRESULT result);
  HRESULT StowbinGroupAdd(IStowerItem* item, HRESULT result);
  HRESULT StowbinGroupRemove(IStowerItem* item, HRESULT result);
  HRESULT StowbinGroupChange(IStowerItem* before, IStowerItem* after, HRESULT result);
  HRESULT StowbinBuddyAdd(IStowerItem* item, HRESULT result);
  HRESULT StowbinBuddyChange(IStowerItem* before, IStowerItem* after, HRESULT result);
  HRESULT StowbinBuddyRemove(IStowerItem* item, HRESULT result);
  HRESULT Reorder(IStowerItem* before, IStowerItem* after, HRESULT result);
  void PostGroupMoved(TQelGroup* group, int32_t from, int32_t to, HRESULT result);

  TQelPtr<IStowbin> m_stowbin;
  std::vector<TQelGroup*> m_groups;  // one reference each
};

}  // namespace QELOS

#endif  // CLIENT_CONVERSATIONS_QEL_BUDDY_LIST_H
