// TQelSession's users: the registry of user objects by normalised name, the buddies
// (the users named by stored-list items, counted per user), temporary watching of
// users who are no buddies, the own user, the routing of user-information changes and
// the other signed-on instances of the account.
#include <algorithm>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/conversations/qel_buddy_list.h"
#include "client/conversations/qel_group.h"
#include "client/conversations/qel_user.h"
#include "client/session/qel_event_args.h"
#include "client/session/qel_instance.h"
#include "client/session/qel_session.h"
#include "client/session/qel_string_lists.h"
#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "runtime/alloc_string.h"

namespace QELOS {

struct TQelUserMap {
  std::unordered_map<std::u16string, TQelUser*> users;
};
struct TQelBuddyVector {
  std::vector<TQelUser*> buddies;  // one reference each
};

namespace {

constexpr uint32_t kMaskInstanceProperty = 0x20000;
constexpr uint32_t kMaskStatus = 0x80;
constexpr int32_t kStatusAppearOffline = 0x100;

std::u16string NormalKey(const char16_t* name) {
  QUIB::TBstr normal(name ? name : u"");
  normal.Normalize();
  return std::u16string(normal.GetString() ? normal.GetString() : u"");
}

// The names of a name-list preference value: an array of names or one name.
HRESULT NameList(const VARIANT& value, IStringList** out) {
  *out = nullptr;
  if (value.vt == (VT_ARRAY | VT_VARIANT) || value.vt == (VT_ARRAY | VT_BSTR))
    return SafeArrayToStringList(value.parray, out);
  if (value.vt != VT_BSTR || !value.bstrVal || !*value.bstrVal) return S_FALSE;
  return AddToStringList(value.bstrVal, out);
}

uint32_t AllBits(const UserChangeMask* mask) {
  return mask ? mask->added | mask->changed | mask->removed : 0;
}

}  // namespace

HRESULT TQelSession::GetUser(const char16_t* name, TQelUser** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_users) return E_FAIL;
  auto found = m_users->users.find(NormalKey(name));
  if (found == m_users->users.end()) return E_FAIL;
  *out = found->second;
  (*out)->AddRef();
  return S_OK;
}

HRESULT TQelSession::RegisterUser(TQelUser* user) {
  if (!user) return E_POINTER;
  if (!m_users) m_users = new (std::nothrow) TQelUserMap();
  if (!m_users) return E_OUTOFMEMORY;
  try {
    auto [at, added] = m_users->users.emplace(NormalKey(user->NormalName().GetString()), user);
    if (!added && at->second != user) return S_FALSE;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  user->SetRegistered(true);
  return S_OK;
}

HRESULT TQelSession::UnregisterUser(TQelUser* user) {
  if (!user) return E_POINTER;
  if (!m_users) return S_FALSE;
  auto found = m_users->users.find(NormalKey(user->NormalName().GetString()));
  if (found == m_users->users.end() || found->second != user) return S_FALSE;
  m_users->users.erase(found);
  user->SetRegistered(false);
  return S_OK;
}

HRESULT TQelSession::CreateUser(const char16_t* name, bool watch, TQelUser** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  QUIB::TBstr wanted(name ? name : u"");
  if (wanted.IsEmpty()) {
    if (m_ownUser) {
      *out = m_ownUser.Get();
      (*out)->AddRef();
      return S_FALSE;
    }
    BSTR identity = nullptr;
    HRESULT hr = get_Identity(&identity);
    if (FAILED(hr)) return hr;
    wanted.Attach(identity);
  }
  if (SUCCEEDED(GetUser(wanted.GetString(), out))) return S_FALSE;
  TQelPtr<IUser> record;
  HRESULT hr = DwemCreateSimpleInstance(CLSID_User, IID_IUser, record.OutVoid());
  if (SUCCEEDED(hr) && !record) hr = E_OUTOFMEMORY;
  if (SUCCEEDED(hr)) hr = record->SetScreenName(wanted.GetString());
  if (FAILED(hr)) return hr;
  return TQelUser::Create(this, record.Get(), nullptr, watch, true, out);
}

HRESULT TQelSession::CreateUser(IUser* record, bool watch, TQelUser** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!record) return E_POINTER;
  char16_t* name = nullptr;
  HRESULT hr = record->GetScreenName(&name);
  if (FAILED(hr)) return hr;
  hr = GetUser(name, out);
  QuibFreeString(name);
  if (SUCCEEDED(hr)) return S_FALSE;
  return TQelUser::Create(this, record, nullptr, watch, true, out);
}

HRESULT TQelSession::CreateUser(const char16_t* name, IQelUser** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TQelUser* user = nullptr;
  HRESULT hr = CreateUser(name, true, &user);
  *out = user;
  return hr;
}

HRESULT TQelSession::CreateGroup(const char16_t* name, IQelGroup** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TQelGroup* group = nullptr;
  HRESULT hr = TQelGroup::Create(this, nullptr, false, &group);
  if (SUCCEEDED(hr)) hr = group->put_Name(name);
  if (FAILED(hr)) {
    if (group) group->Release();
    return hr;
  }
  *out = group;
  return S_OK;
}

HRESULT TQelSession::AddBuddy(IStowerItem* item, TQelUser** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_coreManagers[kBuddyManager]) return E_UNEXPECTED;
  if (!item) return E_POINTER;
  if (item->IsOfClass(SBID_Buddy) != S_OK) return E_INVALIDARG;
  char16_t* name = nullptr;
  HRESULT hr = item->GetName(&name);
  if (FAILED(hr)) return hr;
  TQelPtr<TQelUser> user;
  if (SUCCEEDED(GetUser(name, user.Out()))) {
    hr = S_FALSE;
    if (!user->Item()) hr = user->Update(item);
  } else {
    TQelPtr<IUser> record;
    hr = DwemCreateSimpleInstance(CLSID_User, IID_IUser, record.OutVoid());
    if (SUCCEEDED(hr) && !record) hr = E_OUTOFMEMORY;
    if (SUCCEEDED(hr)) hr = record->SetScreenName(name);
    if (SUCCEEDED(hr)) hr = TQelUser::Create(this, record.Get(), item, false, true, user.Out());
  }
  QuibFreeString(name);
  if (FAILED(hr)) return hr;
  HRESULT registered = RegisterBuddy(user.Get());
  if (FAILED(registered)) return registered;
  *out = user.Detach();
  return hr;
}

HRESULT TQelSession::GetBuddy(IStowerItem* item, TQelUser** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!item) return E_POINTER;
  char16_t* name = nullptr;
  HRESULT hr = item->GetName(&name);
  if (FAILED(hr)) return hr;
  hr = GetUser(name, out);
  QuibFreeString(name);
  return hr;
}

HRESULT TQelSession::RegisterBuddy(TQelUser* user) {
  if (!user) return E_POINTER;
  if (!m_buddies) m_buddies = new (std::nothrow) TQelBuddyVector();
  if (!m_buddies) return E_OUTOFMEMORY;
  // A user is in the buddy list exactly while its count is above 0.
  if (user->BuddyRegistrations() == 0) {
    try {
      m_buddies->buddies.push_back(user);
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    user->AddRef();
  }
  ++user->BuddyRegistrations();
  return S_OK;
}

HRESULT TQelSession::UnregisterBuddy(TQelUser* user) {
  if (!user) return E_POINTER;
  if (!m_buddies || user->BuddyRegistrations() == 0) return S_FALSE;
  if (--user->BuddyRegistrations() > 0) return S_OK;
  auto& list = m_buddies->buddies;
  auto found = std::find(list.begin(), list.end(), user);
  if (found != list.end()) list.erase(found);
  user->Update(static_cast<IStowerItem*>(nullptr));
  user->Release();
  return S_OK;
}

void TQelSession::UnregisterAndResetAllBuddies() {
  if (!m_buddies) return;
  std::vector<TQelUser*> buddies;
  buddies.swap(m_buddies->buddies);
  for (TQelUser* user : buddies) {
    user->Reset();
    user->BuddyRegistrations() = 0;
    user->Release();
  }
}

void TQelSession::ReleaseUsers() {
  UnregisterAndResetAllBuddies();
  if (m_users) {
    for (auto& entry : m_users->users) entry.second->SetRegistered(false);
    m_users->users.clear();
  }
  m_ownUser.Reset();
}

void TQelSession::FreeUserRegistries() {
  // The session is going: its buddies are let go without the state events of a reset.
  if (m_buddies) {
    for (TQelUser* user : m_buddies->buddies) {
      user->BuddyRegistrations() = 0;
      user->Release();
    }
    m_buddies->buddies.clear();
  }
  ReleaseUsers();
  delete m_users;
  delete m_buddies;
  m_users = nullptr;
  m_buddies = nullptr;
}

HRESULT TQelSession::MakeOwnUser(IUser* record) {
  m_ownUser.Reset();
  return TQelUser::Create(this, record, nullptr, false, true, m_ownUser.Out());
}

HRESULT TQelSession::WatchTempBuddy(TQelUser* user, bool watch) {
  if (!user) return E_POINTER;
  TQelPtr<IBuddyManager> buddies;
  if (FAILED(GetBuddyManager(buddies.Out()))) return E_UNEXPECTED;
  ConnectionState state = ConnectionState_Offline;
  if (!m_coreSession || FAILED(m_coreSession->GetState(&state)) || state != ConnectionState_Online)
    return E_FAIL;
  const QUIB::TBstr name = user->NormalName();
  if (name.IsEmpty()) return E_INVALIDARG;
  int32_t at = -1;
  if (watch) {
    TQelPtr<IStringList> watched;
    int32_t limit = 0, current = 0, waiting = 0;
    buddies->GetMaxTempBuddies(&limit);
    if (SUCCEEDED(buddies->GetTempBuddyList(watched.Out())) && watched) watched->GetCount(&current);
    m_watchNames->GetCount(&waiting);
    if (current + waiting >= limit) return QEL_E_LIMIT_REACHED;
    if (FAILED(m_watchNames->FindString(name.GetString(), 0, &at)) || at < 0)
      m_watchNames->AddString(name.GetString());
    if (SUCCEEDED(m_unwatchNames->FindString(name.GetString(), 0, &at)) && at >= 0)
      m_unwatchNames->RemoveString(at);
  } else {
    if (SUCCEEDED(m_watchNames->FindString(name.GetString(), 0, &at)) && at >= 0)
      m_watchNames->RemoveString(at);
    if (FAILED(m_unwatchNames->FindString(name.GetString(), 0, &at)) || at < 0)
      m_unwatchNames->AddString(name.GetString());
  }
  return PostTo(m_tempQueue, nullptr);
}

HRESULT TQelSession::FlushTempBuddies() {
  TQelPtr<IBuddyManager> buddies;
  HRESULT hr = GetBuddyManager(buddies.Out());
  ConnectionState state = ConnectionState_Offline;
  const bool online = SUCCEEDED(hr) && m_coreSession &&
                      SUCCEEDED(m_coreSession->GetState(&state)) && state == ConnectionState_Online;
  int32_t count = 0;
  if (online && SUCCEEDED(m_unwatchNames->GetCount(&count)) && count > 0)
    hr = buddies->UnwatchTempBuddies(m_unwatchNames.Get());
  if (online && SUCCEEDED(hr) && SUCCEEDED(m_watchNames->GetCount(&count)) && count > 0)
    hr = buddies->WatchTempBuddies(m_watchNames.Get());
  m_unwatchNames->RemoveAll();
  m_watchNames->RemoveAll();
  return hr;
}

HRESULT TQelSession::IsUserIgnored(const char16_t* name) {
  VARIANT value;
  DwemVarInit(&value);
  if (!name || FAILED(GetPref(u"qelos.privacy.ignoredUsers", &value))) return S_FALSE;
  HRESULT answer = S_FALSE;
  TQelPtr<IStringList> names;
  if (SUCCEEDED(NameList(value, names.Out())) && names) {
    int32_t count = 0;
    names->GetCount(&count);
    for (int32_t i = 0; i < count && answer != S_OK; ++i) {
      char16_t* entry = nullptr;
      if (SUCCEEDED(names->GetString(i, &entry)) && QuibCompareNormal(entry, name) == 0) answer = S_OK;
      QuibFreeString(entry);
    }
  }
  DwemVarClear(&value);
  return answer;
}

HRESULT TQelSession::GetUserNames(IStringList** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TQelPtr<IStringList> names;
  HRESULT hr = DwemCreateSimpleInstance(CLSID_StringList, IID_IStringList, names.OutVoid());
  if (FAILED(hr) || !names) return FAILED(hr) ? hr : E_OUTOFMEMORY;
  if (m_users) {
    for (auto& entry : m_users->users) {
      BSTR name = nullptr;
      hr = entry.second->get_Name(&name);
      if (SUCCEEDED(hr)) hr = names->AddString(name);
      QuibFreeString(name);
      if (FAILED(hr)) return hr;
    }
  }
  *out = names.Detach();
  return S_OK;
}

HRESULT TQelSession::GetBlockedUserNames(IStringList** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TQelPtr<IStringList> names;
  HRESULT hr = DwemCreateSimpleInstance(CLSID_StringList, IID_IStringList, names.OutVoid());
  if (FAILED(hr) || !names) return FAILED(hr) ? hr : E_OUTOFMEMORY;
  if (m_users) {
    for (auto& entry : m_users->users) {
      VARIANT blocked;
      DwemVarInit(&blocked);
      hr = entry.second->get_Property(QelUserProp_Blocked, &blocked);
      if (FAILED(hr)) return hr;
      if (blocked.boolVal == VARIANT_FALSE) continue;
      BSTR name = nullptr;
      hr = entry.second->get_Name(&name);
      if (SUCCEEDED(hr)) hr = names->AddString(name);
      QuibFreeString(name);
      if (FAILED(hr)) return hr;
    }
  }
  *out = names.Detach();
  return S_OK;
}

int32_t TQelSession::GetNamedUserWarningPercent(const char16_t* name) {
  TQelPtr<TQelUser> user;
  VARIANT percent;
  DwemVarInit(&percent);
  if (FAILED(CreateUser(name, true, user.Out())) ||
      FAILED(user->get_Property(QelUserProp_WarningPercent, &percent)) || percent.vt != VT_I4)
    return 0;
  return percent.lVal;
}

HRESULT TQelSession::HandleUserInfoChange(IUser* before, IUser* after, const UserChangeMask* mask) {
  if (!after) return E_POINTER;
  char16_t* name = nullptr;
  HRESULT hr = after->GetScreenName(&name);
  if (FAILED(hr)) return hr;
  TQelPtr<TQelUser> user;
  hr = GetUser(name, user.Out());
  if (SUCCEEDED(hr) && m_coreSession && QuibCompareNormal(name, m_identity.GetString()) == 0) {
    // The own record: the core's full own information fills what the change lacks.
    TQelPtr<IUser> full;
    if (SUCCEEDED(m_coreSession->GetUserInfo(full.Out())) && full) after->Merge(full.Get());
  }
  QuibFreeString(name);
  if (FAILED(hr)) return hr;
  return user->HandleUserInfoChange(before, after, mask);
}

HRESULT TQelSession::OnUserInfoChange(ISession*, IUser* before, IUser* after,
                                      const UserChangeMask* mask) {
  TKeepAlive alive(this);
  HandleUserInfoChange(before, after, mask);
  return S_OK;
}

HRESULT TQelSession::OnBuddyInfoChange(IBuddyManager*, IUser* before, IUser* after,
                                       const UserChangeMask* changed) {
  if (!after) return E_POINTER;
  TKeepAlive alive(this);
  char16_t* name = nullptr;
  BSTR identity = nullptr;
  if (SUCCEEDED(after->GetScreenName(&name)) && SUCCEEDED(get_Identity(&identity)) &&
      QuibCompareNormal(name, identity) == 0) {
    QuibFreeString(name);
    QuibFreeString(identity);
    return S_OK;  // the own record reaches the own user through the core session
  }
  QuibFreeString(name);
  QuibFreeString(identity);
  HandleUserInfoChange(before, after, changed);
  return S_OK;
}

// Other instances.

HRESULT TQelSession::get_OtherInstances(VARIANT* out) {
  if (!out) return E_POINTER;
  DwemVarClear(out);
  if (!m_coreSession) return E_UNEXPECTED;
  SAFEARRAYBOUND bound = {static_cast<uint32_t>(m_instanceCount), 0};
  SAFEARRAY* array = DwemSafeArrayCreate(VT_DISPATCH, 1, &bound);
  if (!array) return E_OUTOFMEMORY;
  for (int32_t i = 0; i < m_instanceCount; ++i) {
    int32_t index = i;
    HRESULT hr = DwemSafeArrayPutElement(array, &index, static_cast<IDispatch*>(m_instances[i]));
    if (FAILED(hr)) {
      DwemSafeArrayDestroy(array);
      return hr;
    }
  }
  out->vt = VT_ARRAY | VT_DISPATCH;
  out->parray = array;
  return S_OK;
}

HRESULT TQelSession::OnInstanceInfoChange(ISession*, IUser* before, IUser* after,
                                          const UserChangeMask* mask) {
  if (!after || !m_ownInstance) return S_OK;
  TKeepAlive alive(this);
  return InstanceChange(before, after, AllBits(mask));
}

HRESULT TQelSession::InstanceChange(IUser* before, IUser* after, uint32_t mask) {
  if (m_ownInstance->Record() == after) {
    if (mask & kMaskInstanceProperty) {
      TQelEventArgs args;
      if (args.AddI4(25)) m_events.FireEvent(QelEvent_OnPropertyChange, args);
    }
    int32_t oldStatus = 0, newStatus = 0;
    if ((mask & kMaskStatus) && before && SUCCEEDED(before->GetStatus(&oldStatus)) &&
        SUCCEEDED(after->GetStatus(&newStatus)) &&
        ((oldStatus ^ newStatus) & kStatusAppearOffline)) {
      TQelEventArgs args;
      if (args.AddI4(QelSessionProp_AppearOffline)) m_events.FireEvent(QelEvent_OnPropertyChange, args);
    }
    return S_OK;
  }
  int32_t found = -1;
  for (int32_t i = 0; i < m_instanceCount && found < 0; ++i)
    if (m_instances[i]->Record() == after) found = i;
  TQelPtr<TQelInstance> instance;
  const bool online = after->IsOnline() == S_OK;
  if (found >= 0) {
    instance.Assign(m_instances[found]);
    if (!online) {
      m_instances[found]->Release();
      for (int32_t i = found; i + 1 < m_instanceCount; ++i) m_instances[i] = m_instances[i + 1];
      --m_instanceCount;
    }
  } else if (online) {
    HRESULT hr = TQelInstance::Create(this, after, instance.Out());
    if (FAILED(hr)) return hr;
    void* grown = QuibMemRealloc(m_instances, sizeof(TQelInstance*) * static_cast<size_t>(m_instanceCount + 1));
    if (!grown) return E_OUTOFMEMORY;
    m_instances = static_cast<TQelInstance**>(grown);
    m_instances[m_instanceCount++] = instance.Get();
    instance->AddRef();
  }
  if (!instance) return S_OK;
  TQelPtr<TQelInstance> previous;
  HRESULT hr = TQelInstance::Create(this, before ? before : after, previous.Out());
  if (FAILED(hr)) return hr;
  TQelEventArgs args;
  if (args.AddDispatch(previous.Get()) && args.AddDispatch(instance.Get()) && args.AddI4(1))
    m_events.FireEvent(QelEvent_OnInstanceChange, args);
  return S_OK;
}

}  // namespace QELOS
