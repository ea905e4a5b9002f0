/*
 * Keeps a buddy group whose members live in one of two places: in the stored group m_stored or,
 * without one, in the name list m_names. Methods choose between them by testing m_stored, while
 * m_offline marks the offline buddies' group, which has fixed flags and keeps its collapsed state
 * in a preference. Changes to stored data are followed by a session Commit, and host events go out
 * through the session. Insertion and removal each end in a shared second step that obtains or
 * drops the user and reports it. SetStowerGroup turns a name-list group into a stored one by
 * inserting its names again.
 */
#include "client/conversations/qel_group.h"

#include <new>

#include "client/conversations/qel_buddy_list.h"
#include "client/conversations/qel_user.h"
#include "client/session/qel_event_args.h"
#include "client/session/qel_session.h"
#include "interfaces/dwem_api.h"
#include "runtime/alloc_string.h"

namespace QELOS {

namespace {

constexpr const char16_t kCollapsedKey[] = u"qelos.buddyList.offlineGroupCollapsed";

// Overwrites without clearing, so out must hold nothing that needs freeing.
void SetBool(VARIANT* out, bool value) {
  out->vt = VT_BOOL;
  out->boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}

}  // namespace

// stored may be null: the group then works from m_names until SetStowerGroup supplies a stored
// group.
HRESULT TQelGroup::Create(TQelSession* session, IStowerGroup* stored, bool offline,
                          TQelGroup** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  auto group = TQelPtr<TQelGroup>::Adopt(new TQelGroup());
  if (!group) return E_OUTOFMEMORY;
  HRESULT hr = group->Init(session);
  if (FAILED(hr)) return hr;
  group->m_stored.Assign(stored);
  group->m_offline = offline;
  *out = group.Detach();
  return S_OK;
}

// Gives the key under which m_names compares names, so two spellings that normalise alike count as
// one buddy. Null gives the key of an empty name.
std::u16string TQelGroup::Normal(const char16_t* name) {
  QUIB::TBstr normal(name ? name : u"");
  normal.Normalize();
  return std::u16string(normal.GetString() ? normal.GetString() : u"");
}

bool TQelGroup::HasLocal(const char16_t* name) const { return m_names.Has(Normal(name)); }

int32_t TQelGroup::FindLocal(const char16_t* name) const { return m_names.Find(Normal(name)); }

HRESULT TQelGroup::GetBuddy(int32_t index, TQelUser** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_stored || !GetSession()) return E_UNEXPECTED;
  TQelPtr<IStowerItem> item;
  HRESULT hr = m_stored->GetItem(index, item.Out());
  return FAILED(hr) ? hr : GetSession()->GetBuddy(item.Get(), out);
}

// Scans the stored items one by one. An item that cannot be read is skipped rather than ending the
// search, and no match gives E_FAIL.
HRESULT TQelGroup::GetBuddyById(uint16_t id, TQelUser** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_stored || !GetSession()) return E_UNEXPECTED;
  int32_t count = 0;
  m_stored->GetNumItems(&count);
  for (int32_t i = 0; i < count; ++i) {
    TQelPtr<IStowerItem> item;
    uint16_t itemId = 0;
    if (FAILED(m_stored->GetItem(i, item.Out())) || FAILED(item->GetId(&itemId)) || itemId != id)
      continue;
    return GetSession()->GetBuddy(item.Get(), out);
  }
  return E_FAIL;
}

// Accepts a name or a user object, by exact type: a by-reference VARIANT gives E_INVALIDARG. A
// null BSTR counts as an empty name.
HRESULT TQelGroup::BuddyName(const VARIANT& buddy, QUIB::TBstr& name) {
  if (buddy.vt == VT_BSTR) {
    if (!name.TryAssign(buddy.bstrVal ? buddy.bstrVal : u"")) return E_OUTOFMEMORY;
    return S_OK;
  }
  if (buddy.vt != VT_DISPATCH || !buddy.pdispVal) return E_INVALIDARG;
  TQelPtr<IQelUser> user;
  if (FAILED(buddy.pdispVal->QueryInterface(IID_IQelUser, user.OutVoid())) || !user)
    return E_INVALIDARG;
  BSTR text = nullptr;
  HRESULT hr = user->get_Name(&text);
  // Attach takes over the string from get_Name, so it is not freed here.
  if (SUCCEEDED(hr)) name.Attach(text);
  return hr;
}

HRESULT TQelGroup::InternalInsertBuddy(const VARIANT& buddy, int32_t position, IQelUser** out,
                                       bool fireEvents) {
  if (out) *out = nullptr;
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  QUIB::TBstr name;
  HRESULT hr = BuddyName(buddy, name);
  if (FAILED(hr)) return hr;
  int32_t count = 0;
  get_BuddyCount(&count);
  // -1 appends: with 3 buddies it becomes 3. The name list accepts 0 to 3 in that case; for a
  // stored group the range is left to InsertItem.
  if (position == -1) position = count;
  if (m_stored) {
    TQelPtr<IStowerItem> item;
    hr = m_stored->InsertItem(position, name.GetString(), SBID_Buddy, item.Out(), false);
    if (FAILED(hr)) return hr;
    session->Commit();
    return InternalInsertBuddyStowerItem(item.Get(), name.GetString(), position, S_OK, out,
                                         fireEvents);
  }
  if (position < 0 || position > count) return E_INVALIDARG;
  try {
    if (!m_names.Insert(position, name.GetString(), Normal(name.GetString())))
      return QEL_E_ALREADY_EXISTS;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return InternalInsertBuddyStowerItem(nullptr, name.GetString(), position, S_OK, out, fireEvents);
}

// Second half of an insertion; a null item means a member of the name list. AddBuddy for a stored
// item has its counterpart in the UnregisterBuddy call of InternalRemoveBuddy, which a user made
// by CreateUser does not go through.
HRESULT TQelGroup::InternalInsertBuddyStowerItem(IStowerItem* item, const char16_t* name,
                                                 int32_t position, HRESULT result, IQelUser** out,
                                                 bool fireEvents) {
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  TQelPtr<TQelUser> user;
  HRESULT hr = item ? session->AddBuddy(item, user.Out()) : session->CreateUser(name, false, user.Out());
  if (FAILED(hr)) return hr;
  // A plain name-list group stays silent; its names are reported once SetStowerGroup inserts them
  // into the stored group.
  if (fireEvents && (m_stored || m_offline)) {
    TQelEventArgs args;
    if (args.AddDispatch(this) && args.AddDispatch(user.Get()) && args.AddI4(position) &&
        args.AddI4(result)) {
      TQelBuddyList* list = session->BuddyList();
      VARIANT ready;
      DwemVarInit(&ready);
      // Only an explicit false from the Ready property makes the event fire at once; a missing
      // list, a failure or another type takes the deferred path.
      const bool now = list && SUCCEEDED(list->get_Property(QelBuddyListProp_Ready, &ready)) &&
                       ready.vt == VT_BOOL && ready.boolVal == VARIANT_FALSE;
      if (now)
        session->Events().FireEvent(QelEvent_OnBuddyAdded, args);
      else
        session->Events().FireEventDeferred(QelEvent_OnBuddyAdded, args);
    }
  }
  if (out) *out = user.Detach();
  return S_OK;
}

// Called once the member is gone from m_stored or m_names, so what remains is the offline group,
// the event and the registration.
HRESULT TQelGroup::InternalRemoveBuddy(TQelUser* user, HRESULT result) {
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  if (!user) return E_POINTER;
  TQelPtr<TQelUser> keep;
  keep.Assign(user);
  TQelBuddyList* list = session->BuddyList();
  // The m_offline test stops a recursion: the removal from the offline group below comes back to
  // this method with that group as this.
  if (list && list->ShowOfflineBuddiesGroup() == S_OK && !m_offline) {
    VARIANT groups;
    DwemVarInit(&groups);
    HRESULT hr = user->get_Groups(&groups);
    if (FAILED(hr)) return hr;
    int32_t upper = -1;
    // The upper bound plus one is the number of the user's groups: bound 0 means one group, and
    // the user leaves the offline group too; bound 1 means two, and the user stays there. Without
    // an array upper remains -1, a count of 0.
    if (groups.vt == (VT_ARRAY | VT_VARIANT)) DwemSafeArrayGetUBound(groups.parray, 1, &upper);
    DwemVarClear(&groups);
    TQelPtr<TQelGroup> offline;
    if (upper + 1 <= 1 && SUCCEEDED(list->GetOfflineBuddiesGroup(offline.Out()))) {
      int32_t position = -1;
      // RemoveBuddy would refuse here, because the offline group reports itself read-only with
      // attribute 106 off.
      if (SUCCEEDED(offline->GetBuddyPosition(user, &position)))
        offline->RemoveBuddyWithoutValidation(position);
    }
  }
  if (m_stored || m_offline) session->PostOnBuddyRemoved(this, user, result);
  if (m_stored) session->UnregisterBuddy(user);
  return S_OK;
}

HRESULT TQelGroup::RemoveBuddyWithoutValidation(int32_t index) {
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  TQelPtr<TQelUser> user;
  if (m_stored) {
    // Fetched first, because after RemoveItem the index stands for another buddy or for none.
    HRESULT hr = GetBuddy(index, user.Out());
    if (FAILED(hr)) return hr;
    hr = m_stored->RemoveItem(index);
    if (FAILED(hr)) return hr;
    session->Commit();
    return InternalRemoveBuddy(user.Get(), S_OK);
  }
  if (index < 0 || index >= m_names.Count()) return E_INVALIDARG;
  HRESULT hr = session->GetUser(m_names.Name(index).c_str(), user.Out());
  if (FAILED(hr)) return hr;
  m_names.Erase(index);
  return InternalRemoveBuddy(user.Get(), S_OK);
}

HRESULT TQelGroup::SetStowerGroup(IStowerGroup* stored) {
  if (!stored) return E_POINTER;
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  // Set before the loop so that InsertBuddy takes its stored branch. Appending from the front
  // keeps the order, and a name is erased only once it is inserted, so a failure leaves it and the
  // rest in m_names.
  m_stored.Assign(stored);
  while (m_names.Count() > 0) {
    VARIANT buddy;
    DwemVarInit(&buddy);
    TQelPtr<TQelUser> user;
    if (SUCCEEDED(session->GetUser(m_names.Name(0).c_str(), user.Out()))) {
      buddy.vt = VT_DISPATCH;
      // buddy borrows the user, or below the text in m_names, without a reference or a copy, so it
      // must not be cleared. Both outlive the InsertBuddy call.
      buddy.pdispVal = static_cast<IQelUser*>(user.Get());
    } else {
      buddy.vt = VT_BSTR;
      buddy.bstrVal = const_cast<char16_t*>(m_names.Name(0).c_str());
    }
    HRESULT hr = InsertBuddy(buddy, -1, nullptr);
    if (FAILED(hr)) return hr;
    m_names.Erase(0);
  }
  return S_OK;
}

HRESULT TQelGroup::HandleStowbinChange(IStowerItem* before, IStowerItem* after, HRESULT) {
  if (!before || !after) return E_POINTER;
  char16_t* oldName = nullptr;
  char16_t* newName = nullptr;
  HRESULT hr = before->GetName(&oldName);
  if (SUCCEEDED(hr)) hr = after->GetName(&newName);
  const bool renamed = SUCCEEDED(hr) && QuibCompareString(oldName, newName) != 0;
  // Freed before the error return so that a name already read does not leak when the other fails.
  QuibFreeString(oldName);
  QuibFreeString(newName);
  if (FAILED(hr)) return hr;
  if (renamed) FireChange(QelGroupProp_Name);
  // Only S_FALSE means different; an error from the comparison fires nothing.
  if (TQelBuddyList::AreAttributesEqual(before, after, StowerAttribute_Collapsed) == S_FALSE)
    FireChange(QelGroupProp_Collapsed);
  if (TQelBuddyList::AreAttributesEqual(before, after, 353) == S_FALSE)
    FireChange(QelGroupProp_Attr353);
  if (TQelBuddyList::AreAttributesEqual(before, after, 354) == S_FALSE)
    FireChange(QelGroupProp_Attr354);
  return S_OK;
}

void TQelGroup::FireChange(QelGroupProp property) {
  TQelSession* session = GetSession();
  if (!session) return;
  TQelEventArgs args;
  if (args.AddDispatch(this) && args.AddI4(property))
    session->Events().FireEventDeferred(QelEvent_OnGroupChange, args);
}

// IUnknown

HRESULT TQelGroup::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Hands out the class pointer itself, so that code holding an interface can reach the
  // implementation.
  if (iid == IID_TQelGroup) {
    AddRef();
    *out = this;
    return S_OK;
  }
  if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IQelGroup) return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IQelGroup*>(this);
  return S_OK;
}

// IQelGroup

HRESULT TQelGroup::get_Name(BSTR* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (m_stored) return m_stored->GetName(out);
  if (m_name.IsEmpty()) return QEL_E_NOT_FOUND;
  *out = m_name.Copy();
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT TQelGroup::put_Name(const char16_t* name) {
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  // Without a stored group the name is only kept in m_name, with no commit and no event.
  if (!m_stored) {
    if (!m_name.TryAssign(name ? name : u"")) return E_OUTOFMEMORY;
    return S_OK;
  }
  HRESULT hr = m_stored->SetName(name ? name : u"");
  if (FAILED(hr)) return hr;
  session->Commit();
  FireChange(QelGroupProp_Name);
  return hr;
}

// The attribute's presence is the value; its content is not read. Without a stored group the
// result is E_FAIL, which RemoveBuddy treats as not set.
HRESULT TQelGroup::FlagProperty(int32_t attribute, VARIANT* out) {
  if (m_offline) {
    SetBool(out, false);
    return S_OK;
  }
  if (!m_stored) return E_FAIL;
  SetBool(out, m_stored->IsAttributePresent(attribute) == S_OK);
  return S_OK;
}

HRESULT TQelGroup::CollapsedProperty(VARIANT* out) {
  if (m_offline) {
    TQelSession* session = GetSession();
    if (!session) return E_UNEXPECTED;
    VARIANT value;
    DwemVarInit(&value);
    HRESULT hr = session->GetPref(kCollapsedKey, &value);
    // Never set: expanded.
    if (hr == QEL_E_NOT_FOUND) {
      SetBool(out, false);
      return S_OK;
    }
    if (SUCCEEDED(hr)) hr = DwemVarChangeType(out, &value, VT_BOOL);
    DwemVarClear(&value);
    return hr;
  }
  return FlagProperty(StowerAttribute_Collapsed, out);
}

HRESULT TQelGroup::StringProperty(int32_t attribute, VARIANT* out) {
  if (m_offline) return E_FAIL;
  if (!m_stored) return E_UNEXPECTED;
  char16_t* text = nullptr;
  // A failed read and a missing text both become QEL_E_NOT_FOUND.
  if (FAILED(m_stored->GetAttributeAsString(attribute, &text)) || !text) {
    QuibFreeString(text);
    return QEL_E_NOT_FOUND;
  }
  out->vt = VT_BSTR;
  out->bstrVal = text;
  return S_OK;
}

HRESULT TQelGroup::OnlineCount(VARIANT* out) {
  int32_t count = 0, online = 0;
  get_BuddyCount(&count);
  for (int32_t i = 0; i < count; ++i) {
    TQelPtr<IQelUser> user;
    if (FAILED(GetBuddyByIndex(i, user.Out()))) continue;
    VARIANT state;
    DwemVarInit(&state);
    // States 1 to 3 count, in whatever type converts to an integer: 0, 1, 3 and 4 give 2. Buddies
    // that cannot be fetched are left out of the count.
    if (SUCCEEDED(user->get_Property(QelUserProp_State, &state)) &&
        SUCCEEDED(DwemVarChangeType(&state, &state, VT_I4)) && state.lVal >= 1 && state.lVal <= 3)
      ++online;
    DwemVarClear(&state);
  }
  out->vt = VT_I4;
  out->lVal = online;
  return S_OK;
}

HRESULT TQelGroup::get_Property(QelGroupProp id, VARIANT* out) {
  if (!out) return E_POINTER;
  *out = VARIANT{};  // zeroed, not cleared: a host may pass an uninitialised one
  switch (id) {
    case QelGroupProp_Session: {
      TQelSession* session = GetSession();
      if (!session) return E_UNEXPECTED;
      out->vt = VT_DISPATCH;
      out->pdispVal = session->AsDispatch();
      // This reference belongs to the caller, who drops it by clearing the VARIANT.
      out->pdispVal->AddRef();
      return S_OK;
    }
    case QelGroupProp_Name:
      // Set before the call: when the group has no name, the caller holds a VT_BSTR with a null
      // string, which can be cleared like any other.
      out->vt = VT_BSTR;
      return get_Name(&out->bstrVal);
    case QelGroupProp_OnlineCount:
      return OnlineCount(out);
    case QelGroupProp_Collapsed:
      return CollapsedProperty(out);
    case QelGroupProp_Attr100:
      return FlagProperty(100, out);
    case QelGroupProp_Attr106:
      return FlagProperty(106, out);
    case QelGroupProp_Attr335:
      return FlagProperty(335, out);
    case QelGroupProp_ReadOnly:
      if (m_offline) {
        SetBool(out, true);
        return S_OK;
      }
      if (!m_stored) return E_FAIL;
      SetBool(out, m_stored->IsReadOnly() == S_OK);
      return S_OK;
    case QelGroupProp_Attr353:
      return StringProperty(353, out);
    case QelGroupProp_Attr354:
      return StringProperty(354, out);
    case QelGroupProp_IsOfflineGroup:
      SetBool(out, m_offline);
      return S_OK;
    default:
      return E_INVALIDARG;
  }
}

HRESULT TQelGroup::put_Property(QelGroupProp id, VARIANT value) {
  if (!GetSession()) return E_UNEXPECTED;
  switch (id) {
    case QelGroupProp_Name: {
      VARIANT text;
      DwemVarInit(&text);
      HRESULT hr = value.vt == VT_EMPTY ? S_OK : DwemVarChangeType(&text, &value, VT_BSTR);
      if (SUCCEEDED(hr)) hr = put_Name(text.vt == VT_BSTR && text.bstrVal ? text.bstrVal : u"");
      DwemVarClear(&text);
      return hr;
    }
    case QelGroupProp_Collapsed:
      return SetCollapsed(value);
    case QelGroupProp_Attr353:
    case QelGroupProp_Attr354:
      if (m_offline) return E_FAIL;
      return SetStringAttribute(id == QelGroupProp_Attr353 ? 353 : 354, value);
    default:
      return E_INVALIDARG;
  }
}

HRESULT TQelGroup::SetCollapsed(const VARIANT& value) {
  VARIANT current, flag;
  DwemVarInit(&current);
  DwemVarInit(&flag);
  // This is also a precondition check: a group with neither a stored group nor the offline mark
  // fails here with E_FAIL, so m_stored can be used in the else branch below.
  HRESULT hr = get_Property(QelGroupProp_Collapsed, &current);
  if (FAILED(hr)) return hr;
  hr = DwemVarChangeType(&flag, &value, VT_BOOL);
  if (FAILED(hr)) return hr;
  // Both sides are reduced to true or false before comparing. An unchanged state gives S_FALSE,
  // with no write and no event.
  if ((flag.boolVal != VARIANT_FALSE) == (current.boolVal != VARIANT_FALSE)) return S_FALSE;
  TQelSession* session = GetSession();
  if (m_offline) {
    TQelPreferences* prefs = session->Prefs();
    hr = prefs ? prefs->SetValue(kCollapsedKey, flag) : E_UNEXPECTED;
  } else {
    // The flag is stored by presence, as FlagProperty reads it: setting adds the attribute without
    // data, clearing removes it.
    hr = flag.boolVal != VARIANT_FALSE ? m_stored->SetAttributeAsBuffer(StowerAttribute_Collapsed, nullptr)
                                       : m_stored->RemoveAttribute(StowerAttribute_Collapsed);
    if (SUCCEEDED(hr)) session->Commit();
  }
  if (FAILED(hr)) return hr;
  FireChange(QelGroupProp_Collapsed);
  return S_OK;
}

HRESULT TQelGroup::SetStringAttribute(int32_t attribute, const VARIANT& value) {
  TQelSession* session = GetSession();
  if (!session || !m_stored) return E_UNEXPECTED;
  VARIANT text;
  DwemVarInit(&text);
  HRESULT hr = value.vt == VT_EMPTY ? S_OK : DwemVarChangeType(&text, &value, VT_BSTR);
  if (FAILED(hr)) return hr;
  // Empty text removes the attribute, so StringProperty afterwards gives QEL_E_NOT_FOUND instead
  // of an empty string.
  const bool empty = text.vt != VT_BSTR || !text.bstrVal || !*text.bstrVal;
  hr = empty ? m_stored->RemoveAttribute(attribute)
             : m_stored->SetAttributeAsString(attribute, text.bstrVal);
  DwemVarClear(&text);
  if (FAILED(hr)) return hr;
  // No event is fired here, unlike in SetCollapsed; this class fires those for 353 and 354 from
  // HandleStowbinChange.
  session->Commit();
  return S_OK;
}

HRESULT TQelGroup::get_BuddyCount(int32_t* out) {
  if (!out) return E_POINTER;
  *out = 0;
  if (m_stored) return m_stored->GetNumItems(out);
  *out = m_names.Count();
  return S_OK;
}

HRESULT TQelGroup::GetBuddyByIndex(int32_t index, IQelUser** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  TQelPtr<TQelUser> user;
  HRESULT hr = S_OK;
  if (m_stored) {
    hr = GetBuddy(index, user.Out());
  } else {
    if (index < 0 || index >= m_names.Count()) return E_INVALIDARG;
    hr = session->CreateUser(m_names.Name(index).c_str(), true, user.Out());
  }
  if (FAILED(hr)) return hr;
  *out = user.Detach();
  return S_OK;
}

HRESULT TQelGroup::GetBuddyPosition(IQelUser* user, int32_t* out) {
  if (!user || !out) return E_POINTER;
  *out = -1;
  BSTR name = nullptr;
  HRESULT hr = user->get_Name(&name);
  if (FAILED(hr)) return hr;
  // A stored group looks the name up itself; the name list is searched by normal form, so the
  // spelling may differ.
  if (m_stored) {
    TQelPtr<IStowerItem> item;
    hr = m_stored->GetItemByName(name, item.Out());
    if (SUCCEEDED(hr)) hr = m_stored->GetItemIndex(item.Get(), out);
  } else {
    *out = FindLocal(name);
    hr = *out >= 0 ? S_OK : E_FAIL;
  }
  QuibFreeString(name);
  return hr;
}

HRESULT TQelGroup::InsertBuddy(VARIANT buddy, int32_t position, IQelUser** out) {
  return InternalInsertBuddy(buddy, position, out, true);
}

HRESULT TQelGroup::RemoveBuddy(int32_t index) {
  VARIANT readOnly, attr106;
  DwemVarInit(&readOnly);
  DwemVarInit(&attr106);
  // A property that cannot be read counts as unset, so a plain name-list group is not locked. The
  // offline group is read-only without attribute 106, so removing from it by this route gives
  // E_ACCESSDENIED.
  const bool locked = SUCCEEDED(get_Property(QelGroupProp_ReadOnly, &readOnly)) &&
                      readOnly.boolVal != VARIANT_FALSE;
  const bool allowed = SUCCEEDED(get_Property(QelGroupProp_Attr106, &attr106)) &&
                       attr106.boolVal != VARIANT_FALSE;
  if (locked && !allowed) return E_ACCESSDENIED;
  return RemoveBuddyWithoutValidation(index);
}

HRESULT TQelGroup::MoveBuddy(int32_t from, int32_t to) {
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  if (m_stored) {
    TQelBuddyList* list = session->BuddyList();
    if (!list) return E_UNEXPECTED;
    int32_t position = -1;
    HRESULT hr = list->GetGroupPosition(this, &position);
    // The list's MoveBuddy takes a group position for each end; giving the same one twice keeps
    // the buddy inside this group.
    return FAILED(hr) ? hr : list->MoveBuddy(position, from, position, to);
  }
  const int32_t count = m_names.Count();
  // Both must name an existing place: with 3 buddies that is 0 to 2, whereas an insertion also
  // allows 3.
  if (from < 0 || from >= count || to < 0 || to > count - 1) return E_INVALIDARG;
  try {
    m_names.Move(from, to);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT TQelGroup::GetBuddyByName(const char16_t* name, IQelUser** out) {
  if (!name || !out) return E_POINTER;
  *out = nullptr;
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  // Only membership is checked here: the item found is dropped, and the user is made from the name
  // as the caller spelled it.
  if (m_stored) {
    TQelPtr<IStowerItem> item;
    HRESULT hr = m_stored->GetItemByName(name, item.Out());
    if (FAILED(hr)) return hr;
  } else if (!HasLocal(name)) {
    return E_FAIL;
  }
  TQelPtr<TQelUser> user;
  HRESULT hr = session->CreateUser(name, true, user.Out());
  if (FAILED(hr)) return hr;
  *out = user.Detach();
  return S_OK;
}

}  // namespace QELOS
