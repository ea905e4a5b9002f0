// TQelSession's users: the user operations over its registry (TQelUserRegistry), the
// buddies of stored items, the ignored users, the routing of user-information changes
// and the other signed-on instances of the account.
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

namespace {

constexpr uint32_t kMaskInstanceProperty = 0x20000;
constexpr uint32_t kMaskStatus = 0x80;
constexpr int32_t kStatusAppearOffline = 0x100;

// The names of a name-list preference value: an array of names or one name.
HRESULT NameList(const VARIANT& value, IStringList** out) {
  *out = nullptr;
  if (value.vt == (VT_ARRAY | VT_VARIANT) || value.vt == (VT_ARRAY | VT_BSTR))
    return SafeArrayToStringList(value.parray, out);
  // An empty name or another value type gives S_FALSE with a null list, so callers must test the
  // pointer as well as the result.
  if (value.vt != VT_BSTR || !value.bstrVal || !*value.bstrVal) return S_FALSE;
  return AddToStringList(value.bstrVal, out);
}

// Folds the three kinds of change into one set of bits: added 0x80 with changed 0x20000 gives
// 0x20080. A null mask gives 0, which matches no bit test.
uint32_t AllBits(const UserChangeMask* mask) {
  return mask ? mask->added | mask->changed | mask->removed : 0;
}

}  // namespace

HRESULT TQelSession::GetUser(const char16_t* name, TQelUser** out) {
  return m_users.Find(name, out);
}

HRESULT TQelSession::RegisterUser(TQelUser* user) { return m_users.Register(user); }

HRESULT TQelSession::UnregisterUser(TQelUser* user) { return m_users.Unregister(user); }

// A null or empty name stands for the session's own user, or for its identity while no own user
// exists. S_FALSE means that an existing user was handed out. In both cases the caller owns the
// reference.
HRESULT TQelSession::CreateUser(const char16_t* name, bool watch, TQelUser** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  QUIB::TBstr wanted(name ? name : u"");
  if (wanted.IsEmpty()) {
    if (TQelUser* own = m_users.OwnUser()) {
      *out = own;
      (*out)->AddRef();
      return S_FALSE;
    }
    BSTR identity = nullptr;
    HRESULT hr = get_Identity(&identity);
    if (FAILED(hr)) return hr;
    // The string from get_Identity passes to wanted, which is why nothing frees it here.
    wanted.Attach(identity);
  }
  // The registry is asked before anything is made, so that a name already known keeps its one user
  // object.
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
  // The lookup goes by the record's name, so a user already registered under it is returned with
  // S_FALSE and the given record is not used.
  hr = GetUser(name, out);
  QuibFreeString(name);
  if (SUCCEEDED(hr)) return S_FALSE;
  return TQelUser::Create(this, record, nullptr, watch, true, out);
}

// The result passes through a local because a TQelUser** does not convert to an IQelUser**. Users
// made this way are watched.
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
  // Creation may have succeeded with only the naming failing, so a group that exists is released
  // before the error is returned.
  if (FAILED(hr)) {
    if (group) group->Release();
    return hr;
  }
  *out = group;
  return S_OK;
}

// Finds or makes the user for a stored buddy item and registers it as a buddy. S_FALSE means that
// the user was known and already had an item. The out pointer is set only after registration
// succeeds, so a failure leaves it null.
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
    // A known user that already has an item keeps it. One without an item is given this one, and
    // the result of Update replaces S_FALSE.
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
  // Registration has its own result variable so that success here does not overwrite the S_FALSE
  // or S_OK that tells the caller whether the user was known.
  HRESULT registered = RegisterBuddy(user.Get());
  if (FAILED(registered)) return registered;
  *out = user.Detach();
  return hr;
}

// Only looks up: unlike AddBuddy, it makes no user and fails when the item's name is not
// registered.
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

HRESULT TQelSession::RegisterBuddy(TQelUser* user) { return m_users.RegisterBuddy(user); }

HRESULT TQelSession::UnregisterBuddy(TQelUser* user) { return m_users.UnregisterBuddy(user); }

void TQelSession::UnregisterAndResetAllBuddies() { m_users.ResetAllBuddies(); }

HRESULT TQelSession::WatchTempBuddy(TQelUser* user, bool watch) {
  return m_users.WatchTempBuddy(user, watch);
}

// Answers S_OK for ignored and S_FALSE for not ignored. A null name, an unreadable preference or a
// value that holds no names all count as not ignored.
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

HRESULT TQelSession::GetUserNames(IStringList** out) { return m_users.GetUserNames(out); }

HRESULT TQelSession::GetBlockedUserNames(IStringList** out) {
  return m_users.GetBlockedUserNames(out);
}

// Looks the user up through CreateUser, so asking about an unknown name makes a watched user, and
// an empty name asks about the own user. Any failure gives 0, which the caller cannot tell from a
// real 0 percent.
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
  return m_users.HandleUserInfoChange(before, after, mask);
}

HRESULT TQelSession::OnUserInfoChange(ISession*, IUser* before, IUser* after,
                                      const UserChangeMask* mask) {
  TKeepAlive alive(this);
  // The registry's result is dropped: the core's notice is answered S_OK either way.
  // HandleUserInfoChange is the path that reports it.
  m_users.HandleUserInfoChange(before, after, mask);
  return S_OK;
}

HRESULT TQelSession::OnBuddyInfoChange(IBuddyManager*, IUser* before, IUser* after,
                                       const UserChangeMask* changed) {
  if (!after) return E_POINTER;
  TKeepAlive alive(this);
  return m_users.HandleBuddyInfoChange(before, after, changed);
}

// Other instances.

HRESULT TQelSession::get_OtherInstances(VARIANT* out) {
  if (!out) return E_POINTER;
  // The old value is cleared first, so out must be an initialized VARIANT, and it stays empty on
  // every failure below.
  DwemVarClear(out);
  if (!m_coreSession) return E_UNEXPECTED;
  // The bound is the element count followed by the lower index 0. With no other instances the
  // caller gets an empty array, not an error.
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
  // InstanceChange reads m_ownInstance without a check, so notices that arrive before it exists
  // are ignored here.
  if (!after || !m_ownInstance) return S_OK;
  TKeepAlive alive(this);
  return InstanceChange(before, after, AllBits(mask));
}

// Instances are matched by the address of their core record. A change to the own record becomes
// session property events. A change to another record updates the m_instances array first and then
// fires one instance event.
HRESULT TQelSession::InstanceChange(IUser* before, IUser* after, uint32_t mask) {
  if (m_ownInstance->Record() == after) {
    if (mask & kMaskInstanceProperty) {
      TQelEventArgs args;
      if (args.AddI4(25)) m_events.FireEvent(QelEvent_OnPropertyChange, args);
    }
    int32_t oldStatus = 0, newStatus = 0;
    // The XOR keeps only the bits that differ. Status 0x100 to 0 leaves 0x100 and fires the event,
    // while 0x101 to 0x103 leaves 0x2 and does not. Without a before record there is nothing to
    // compare.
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
    // This extra reference keeps the instance alive for the event below, after the array's own
    // reference is released.
    instance.Assign(m_instances[found]);
    if (!online) {
      m_instances[found]->Release();
      // Closes the gap and keeps the order: with three entries and found at 1, entry 2 moves to 1
      // and the count becomes 2.
      for (int32_t i = found; i + 1 < m_instanceCount; ++i) m_instances[i] = m_instances[i + 1];
      --m_instanceCount;
    }
  } else if (online) {
    HRESULT hr = TQelInstance::Create(this, after, instance.Out());
    if (FAILED(hr)) return hr;
    // The result goes to a separate pointer because a failed realloc leaves the old block valid,
    // and m_instances must go on pointing to it.
    void* grown = QuibMemRealloc(m_instances, sizeof(TQelInstance*) * static_cast<size_t>(m_instanceCount + 1));
    if (!grown) return E_OUTOFMEMORY;
    m_instances = static_cast<TQelInstance**>(grown);
    m_instances[m_instanceCount++] = instance.Get();
    // The array owns a reference of its own; the one held by the smart pointer ends with this
    // call.
    instance->AddRef();
  }
  // An offline record that was never listed changes nothing, so no event is fired.
  if (!instance) return S_OK;
  TQelPtr<TQelInstance> previous;
  // The event carries the old state and the new one as two instances. Without a before record,
  // both wrap the after record.
  HRESULT hr = TQelInstance::Create(this, before ? before : after, previous.Out());
  if (FAILED(hr)) return hr;
  TQelEventArgs args;
  if (args.AddDispatch(previous.Get()) && args.AddDispatch(instance.Get()) && args.AddI4(1))
    m_events.FireEvent(QelEvent_OnInstanceChange, args);
  return S_OK;
}

}  // namespace QELOS
