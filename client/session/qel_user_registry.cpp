/*
 * Finds users by normalized name, counts the registrations that make a user a buddy, and batches
 * temporary watch requests. The name map holds raw pointers, so a user must leave it before it is
 * destroyed, whereas each entry of the buddy vector owns a reference. WatchTempBuddy only edits
 * two pending lists and posts a message; FlushTempBuddies later sends both lists and empties them.
 * Init must have made those lists before a name is queued. Record changes from the core are
 * matched to a user through Find.
 */
#include "client/session/qel_user_registry.h"

#include <algorithm>

#include "client/conversations/qel_user.h"
#include "client/session/qel_session.h"
#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "runtime/alloc_string.h"

namespace QELOS {

namespace {

// Register, Unregister and Find all build their key here, so "Amy Lee" and "amylee" meet in one
// entry. A null name gives the empty key.
std::u16string NormalKey(const char16_t* name) {
  QUIB::TBstr normal(name ? name : u"");
  normal.Normalize();
  return std::u16string(normal.GetString() ? normal.GetString() : u"");
}

HRESULT NewStringList(TQelPtr<IStringList>& list) {
  return DwemCreateSimpleInstance(CLSID_StringList, IID_IStringList, list.OutVoid());
}

// A null core or a state that cannot be read counts as offline.
bool IsOnline(ISession* core) {
  ConnectionState state = ConnectionState_Offline;
  return core && SUCCEEDED(core->GetState(&state)) && state == ConnectionState_Online;
}

}  // namespace

TQelUserRegistry::TQelUserRegistry(TQelSession* session) : m_session(session) {}

// The session frees the registry (Free) before it goes.
TQelUserRegistry::~TQelUserRegistry() = default;

HRESULT TQelUserRegistry::Init() {
  HRESULT hr = NewStringList(m_watchNames);
  if (SUCCEEDED(hr)) hr = NewStringList(m_unwatchNames);
  return hr;
}

HRESULT TQelUserRegistry::Find(const char16_t* name, TQelUser** out) const {
  if (!out) return E_POINTER;
  *out = nullptr;
  auto found = m_users.find(NormalKey(name));
  if (found == m_users.end()) return E_FAIL;
  *out = found->second;
  (*out)->AddRef();
  return S_OK;
}

HRESULT TQelUserRegistry::Register(TQelUser* user) {
  if (!user) return E_POINTER;
  try {
    // emplace never replaces an entry: a second user of the same name gets S_FALSE and is not
    // marked registered, while registering the same user again succeeds.
    auto [at, added] = m_users.emplace(NormalKey(user->NormalName().GetString()), user);
    if (!added && at->second != user) return S_FALSE;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  user->SetRegistered(true);
  return S_OK;
}

HRESULT TQelUserRegistry::Unregister(TQelUser* user) {
  if (!user) return E_POINTER;
  auto found = m_users.find(NormalKey(user->NormalName().GetString()));
  // The pointer is compared as well as the name, so a user that Register turned away cannot remove
  // the entry of the one holding the name.
  if (found == m_users.end() || found->second != user) return S_FALSE;
  m_users.erase(found);
  user->SetRegistered(false);
  return S_OK;
}

HRESULT TQelUserRegistry::RegisterBuddy(TQelUser* user) {
  if (!user) return E_POINTER;
  // Only the first registration adds an entry and a reference: two items naming one user give a
  // count of 2 but one of each. push_back comes before AddRef and the count, so running out of
  // memory leaves the user unchanged.
  if (user->BuddyRegistrations() == 0) {
    try {
      m_buddies.push_back(user);
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    user->AddRef();
  }
  ++user->BuddyRegistrations();
  return S_OK;
}

HRESULT TQelUserRegistry::UnregisterBuddy(TQelUser* user) {
  if (!user) return E_POINTER;
  if (user->BuddyRegistrations() == 0) return S_FALSE;
  if (--user->BuddyRegistrations() > 0) return S_OK;
  auto found = std::find(m_buddies.begin(), m_buddies.end(), user);
  if (found != m_buddies.end()) m_buddies.erase(found);
  // The item is unbound before Release, which may drop the last reference and end the user.
  user->Update(static_cast<IStowerItem*>(nullptr));
  user->Release();
  return S_OK;
}

void TQelUserRegistry::ResetAllBuddies() {
  std::vector<TQelUser*> buddies;
  // The list is moved out first, so a call back into the registry during Reset cannot change the
  // vector being walked.
  buddies.swap(m_buddies);
  for (TQelUser* user : buddies) {
    user->Reset();
    user->BuddyRegistrations() = 0;
    user->Release();
  }
}

void TQelUserRegistry::Release() {
  // Buddies go first: letting one go may end it, and users leave the map as they go, so the walk
  // below must come after.
  ResetAllBuddies();
  for (auto& entry : m_users) entry.second->SetRegistered(false);
  m_users.clear();
  m_ownUser.Reset();
}

void TQelUserRegistry::Free() {
  if (m_tempQueue) m_tempQueue->SetOwner(nullptr);
  m_tempQueue.Reset();
  std::vector<TQelUser*> buddies;
  // Emptying m_buddies here leaves the ResetAllBuddies call inside Release nothing to walk, which
  // is how the reset events are avoided.
  buddies.swap(m_buddies);
  for (TQelUser* user : buddies) {
    user->BuddyRegistrations() = 0;
    user->Release();
  }
  Release();
}

HRESULT TQelUserRegistry::MakeOwnUser(IUser* record) {
  // The previous own user is let go before the new one is made, so a failed Create leaves no own
  // user rather than a stale one.
  m_ownUser.Reset();
  return TQelUser::Create(m_session, record, nullptr, false, true, m_ownUser.Out());
}

HRESULT TQelUserRegistry::WatchTempBuddy(TQelUser* user, bool watch) {
  if (!user) return E_POINTER;
  TQelPtr<IBuddyManager> buddies;
  if (FAILED(m_session->GetBuddyManager(buddies.Out()))) return E_UNEXPECTED;
  if (!IsOnline(m_session->CoreSession())) return E_FAIL;
  const QUIB::TBstr name = user->NormalName();
  if (name.IsEmpty()) return E_INVALIDARG;
  int32_t at = -1;
  if (watch) {
    TQelPtr<IStringList> watched;
    int32_t limit = 0, current = 0, waiting = 0;
    buddies->GetMaxTempBuddies(&limit);
    if (SUCCEEDED(buddies->GetTempBuddyList(watched.Out())) && watched) watched->GetCount(&current);
    m_watchNames->GetCount(&waiting);
    // Names still queued count along with those already watched: with a limit of 10, 8 watched and
    // 2 waiting, the next start is refused.
    if (current + waiting >= limit) return QEL_E_LIMIT_REACHED;
    if (FAILED(m_watchNames->FindString(name.GetString(), 0, &at)) || at < 0)
      m_watchNames->AddString(name.GetString());
    // A name found in the opposite list is taken out there, so the later request wins: a stop
    // followed by a start before the flush sends only the start.
    if (SUCCEEDED(m_unwatchNames->FindString(name.GetString(), 0, &at)) && at >= 0)
      m_unwatchNames->RemoveString(at);
  } else {
    if (SUCCEEDED(m_watchNames->FindString(name.GetString(), 0, &at)) && at >= 0)
      m_watchNames->RemoveString(at);
    if (FAILED(m_unwatchNames->FindString(name.GetString(), 0, &at)) || at < 0)
      m_unwatchNames->AddString(name.GetString());
  }
  // The message carries no item; the flush reads whatever the two lists hold by then, so several
  // requests can leave together.
  return m_session->PostTo(m_tempQueue, nullptr);
}

HRESULT TQelUserRegistry::FlushTempBuddies() {
  TQelPtr<IBuddyManager> buddies;
  HRESULT hr = m_session->GetBuddyManager(buddies.Out());
  const bool online = SUCCEEDED(hr) && IsOnline(m_session->CoreSession());
  int32_t count = 0;
  // Stops are sent before starts, so places are given up before new ones are asked for. If the
  // stops fail, the starts are not sent.
  if (online && SUCCEEDED(m_unwatchNames->GetCount(&count)) && count > 0)
    hr = buddies->UnwatchTempBuddies(m_unwatchNames.Get());
  if (online && SUCCEEDED(hr) && SUCCEEDED(m_watchNames->GetCount(&count)) && count > 0)
    hr = buddies->WatchTempBuddies(m_watchNames.Get());
  // Runs offline and after a failure too, so unsent names are dropped rather than kept for the
  // next flush.
  ClearTempBuddies();
  return hr;
}

void TQelUserRegistry::ClearTempBuddies() {
  if (m_unwatchNames) m_unwatchNames->RemoveAll();
  if (m_watchNames) m_watchNames->RemoveAll();
}

HRESULT TQelUserRegistry::NamesOf(const TUserFilter& keep, IStringList** out) const {
  if (!out) return E_POINTER;
  *out = nullptr;
  TQelPtr<IStringList> names;
  HRESULT hr = NewStringList(names);
  if (FAILED(hr) || !names) return FAILED(hr) ? hr : E_OUTOFMEMORY;
  // The names come in the map's order, which is unspecified. The first failure ends the walk and
  // the partial list is released.
  for (auto& entry : m_users) {
    bool kept = true;
    hr = keep(entry.second, kept);
    if (FAILED(hr)) return hr;
    if (!kept) continue;
    BSTR name = nullptr;
    hr = entry.second->get_Name(&name);
    if (SUCCEEDED(hr)) hr = names->AddString(name);
    QuibFreeString(name);
    if (FAILED(hr)) return hr;
  }
  *out = names.Detach();
  return S_OK;
}

HRESULT TQelUserRegistry::GetUserNames(IStringList** out) const {
  return NamesOf([](TQelUser*, bool&) { return S_OK; }, out);
}

HRESULT TQelUserRegistry::GetBlockedUserNames(IStringList** out) const {
  return NamesOf(
      [](TQelUser* user, bool& kept) {
        VARIANT blocked;
        DwemVarInit(&blocked);
        HRESULT hr = user->get_Property(QelUserProp_Blocked, &blocked);
        kept = SUCCEEDED(hr) && blocked.boolVal != VARIANT_FALSE;
        // Returning the failure makes NamesOf give up, so a user with an unreadable state is not
        // silently left out.
        return hr;
      },
      out);
}

HRESULT TQelUserRegistry::HandleUserInfoChange(IUser* before, IUser* after,
                                               const UserChangeMask* mask) {
  if (!after) return E_POINTER;
  char16_t* name = nullptr;
  HRESULT hr = after->GetScreenName(&name);
  if (FAILED(hr)) return hr;
  // The reference from Find keeps the user alive while it handles the change, since the map itself
  // holds none.
  TQelPtr<TQelUser> user;
  hr = Find(name, user.Out());
  ISession* core = m_session->CoreSession();
  if (SUCCEEDED(hr) && core && QuibCompareNormal(name, m_session->StoredIdentity().GetString()) == 0) {
    // The own record: the core's full own information fills what the change lacks.
    TQelPtr<IUser> full;
    if (SUCCEEDED(core->GetUserInfo(full.Out())) && full) after->Merge(full.Get());
  }
  QuibFreeString(name);
  if (FAILED(hr)) return hr;
  return user->HandleUserInfoChange(before, after, mask);
}

HRESULT TQelUserRegistry::HandleBuddyInfoChange(IUser* before, IUser* after,
                                                const UserChangeMask* mask) {
  if (!after) return E_POINTER;
  char16_t* name = nullptr;
  BSTR identity = nullptr;
  // If either name cannot be read, own is false and the change goes on as for another user.
  const bool own = SUCCEEDED(after->GetScreenName(&name)) &&
                   SUCCEEDED(m_session->get_Identity(&identity)) &&
                   QuibCompareNormal(name, identity) == 0;
  QuibFreeString(name);
  QuibFreeString(identity);
  // The own record reaches the own user through the core session.
  if (own) return S_OK;
  // The result is dropped on purpose: a change for a name with no registered user still answers
  // S_OK.
  HandleUserInfoChange(before, after, mask);
  return S_OK;
}

}  // namespace QELOS
