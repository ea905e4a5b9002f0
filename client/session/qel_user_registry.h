// TQelUserRegistry: the session's users. It keeps the user objects by normalised name
// (raw: users enter when made and leave as they go), the buddies (the users named by
// stored-list items, one reference each and a count per user of the items naming it),
// the own user, and the names queued for the start or stop of temporary watching,
// which leave together one dispatch later.
//
// It is a member of the session (not a component): the session forwards its user
// operations and the core's user-information changes here, routes the temporary
// queue's message to FlushTempBuddies, and calls Free as it goes.
//
// Ownership: the registry holds each buddy and the own user with one reference, the
// other users raw. Threads: the session's thread only.
#ifndef CLIENT_SESSION_QEL_USER_REGISTRY_H
#define CLIENT_SESSION_QEL_USER_REGISTRY_H

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/session/qel_object.h"
#include "interfaces/contacts_presence.h"
#include "interfaces/net_lists.h"
#include "interfaces/net_timer.h"
#include "interfaces/session_user.h"

namespace QELOS {

class TQelSession;
class TQelUser;

class TQelUserRegistry {
 public:
  explicit TQelUserRegistry(TQelSession* session);
  ~TQelUserRegistry();
  TQelUserRegistry(const TQelUserRegistry&) = delete;
  TQelUserRegistry& operator=(const TQelUserRegistry&) = delete;

  // Makes the two lists of queued watch names (their failure).
  HRESULT Init();
  // The registered user of a normalised name, with a reference: E_FAIL when none,
  // E_POINTER for a null out.
  HRESULT Find(const char16_t* name, TQelUser** out) const;
  // 1 when another user holds the name / the user is not registered; E_POINTER for null.
  HRESULT Register(TQelUser* user);
  HRESULT Unregister(TQelUser* user);
  // A user is a buddy while its count is above 0; the first registration takes a
  // reference, the last unregistration unbinds its item and lets the reference go.
  HRESULT RegisterBuddy(TQelUser* user);
  HRESULT UnregisterBuddy(TQelUser* user);
  // Every buddy reset (with its state events) and let go.
  void ResetAllBuddies();
  // The buddies reset and let go, every user unregistered, the own user released.
  void Release();
  // The session is going: the buddies are let go without the events of a reset, then
  // as Release; the temporary queue leaves its owner.
  void Free();

  // The own user (borrowed; null before the first sign-on start and after Release).
  TQelUser* OwnUser() const { return m_ownUser.Get(); }
  HRESULT MakeOwnUser(IUser* record);

  // Queues a start or stop of temporary watching of the user, flushed one dispatch
  // later; E_UNEXPECTED without a buddy manager, E_FAIL while not online,
  // QEL_E_LIMIT_REACHED when watching would pass the service's limit.
  HRESULT WatchTempBuddy(TQelUser* user, bool watch);
  // Sends the queued names (while online) and empties both lists.
  HRESULT FlushTempBuddies();
  // Empties both lists.
  void ClearTempBuddies();
  bool IsTempQueue(IMessageQueue* queue) const { return queue && queue == m_tempQueue.Get(); }

  // New lists (the caller's) of the names of all registered users, or of those who are
  // blocked (the first failure to read a user's blocked state is returned).
  HRESULT GetUserNames(IStringList** out) const;
  HRESULT GetBlockedUserNames(IStringList** out) const;

  // A core record change handed to the user of its name; the own record is first
  // completed with the core's full own information.
  HRESULT HandleUserInfoChange(IUser* before, IUser* after, const UserChangeMask* mask);
  // A buddy record change: the own record is left to the core session's notice.
  HRESULT HandleBuddyInfoChange(IUser* before, IUser* after, const UserChangeMask* mask);

 private:
  // Whether a user's name is listed (kept), or the failure that ends the list.
  using TUserFilter = std::function<HRESULT(TQelUser* user, bool& kept)>;
  HRESULT NamesOf(const TUserFilter& keep, IStringList** out) const;

  TQelSession* m_session;  // the owner
  std::unordered_map<std::u16string, TQelUser*> m_users;
  std::vector<TQelUser*> m_buddies;  // one reference each
  TQelPtr<TQelUser> m_ownUser;
  TQelPtr<IStringList> m_watchNames;
  TQelPtr<IStringList> m_unwatchNames;
  TQelPtr<IMessageQueue> m_tempQueue;
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_USER_REGISTRY_H
