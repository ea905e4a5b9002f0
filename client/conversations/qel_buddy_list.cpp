/*
 * Mirrors the stored contact list as an ordered vector of group objects and offers it to hosts
 * through IQelBuddyList. Init makes one object per stored group and, when the preference allows,
 * adds a last group for offline buddies that has no stored counterpart. A host's edits to stored
 * groups go to the stored list first, then to the objects, and are announced by deferred events.
 * Changes reported by the stored list enter through HandleStowbinChanges, which applies them in
 * three passes. Index lookups go to the stored list, so the offline group has to stay at the end
 * of m_groups.
 */
#include "client/conversations/qel_buddy_list.h"

#include <algorithm>

#include "client/conversations/qel_contact_arrays.h"
#include "client/conversations/qel_group.h"
#include "client/conversations/qel_order_list.h"
#include "client/conversations/qel_user.h"
#include "client/session/qel_error_map.h"
#include "client/session/qel_event_args.h"
#include "client/session/qel_session.h"
#include "interfaces/dwem_api.h"
#include "runtime/alloc_string.h"

namespace QELOS {

namespace {

// Read by ShowOfflineBuddiesGroup, compared in OnPreferenceChange and written by RemoveGroup; the
// value is inverted, true meaning that the group is not shown.
constexpr const char16_t kHideOfflineKey[] = u"qelos.buddyList.hideOfflineGroup";
constexpr const char16_t kOfflineName[] = u"Offline";
constexpr int32_t kFixedValue = 48;
constexpr int32_t kDefaultFrequent = 10;

// The bytes of an attribute; false when it is absent.
bool AttributeBytes(IStowerObject* object, int32_t attribute, std::vector<uint8_t>& bytes) {
  bytes.clear();
  int32_t size = 0;
  if (!object || object->IsAttributePresent(attribute) != S_OK ||
      FAILED(object->GetAttributeSize(attribute, &size)) || size < 0)
    return false;
  bytes.resize(static_cast<size_t>(size));
  int32_t length = 0;
  // An attribute that is present but empty skips the read and still returns true, which lets
  // AreAttributesEqual tell it apart from an absent one.
  if (size > 0 && FAILED(object->GetAttributeData(attribute, size, bytes.data(), &length)))
    return false;
  return true;
}

// A null error means the change went through. The result travels with the change into the handlers
// and ends up in the events they post.
HRESULT ChangeResult(IError* error) { return error ? ZoltToQelError(error, 19, 0) : S_OK; }

bool IsOfClass(IStowerItem* item, const GUID& uuid) { return item && item->IsOfClass(uuid) == S_OK; }

// The library's group object behind a host interface (no reference; null when none).
TQelGroup* AsGroup(IUnknown* object, HRESULT& hr) {
  TQelGroup* group = nullptr;
  // Asking for the library's own interface id yields the concrete class; a host's own
  // implementation of a group fails here, and hr carries the reason back to the caller.
  hr = object ? object->QueryInterface(IID_TQelGroup, reinterpret_cast<void**>(&group)) : E_POINTER;
  if (FAILED(hr)) return nullptr;
  group->Release();  // the caller's reference keeps it
  return group;
}

}  // namespace

HRESULT TQelBuddyList::Create(TQelSession* session, IStowbin* stowbin, TQelBuddyList** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  auto list = TQelPtr<TQelBuddyList>::Adopt(new TQelBuddyList());
  if (!list) return E_OUTOFMEMORY;
  HRESULT hr = list->Init(session, stowbin);
  if (FAILED(hr)) return hr;
  *out = list.Detach();
  return S_OK;
}

// Each entry of m_groups is a raw pointer owning one reference, taken in AppendStoredGroup or
// InternalInsertGroup. It is given back here or in DropGroup.
TQelBuddyList::~TQelBuddyList() {
  for (TQelGroup* group : m_groups) group->Release();
}

HRESULT TQelBuddyList::Init(TQelSession* session, IStowbin* stowbin) {
  if (!stowbin) return E_FAIL;
  HRESULT hr = TQelSessionSubscriber::Init(session);
  if (FAILED(hr)) return hr;
  m_stowbin.Assign(stowbin);
  int32_t count = 0;
  hr = stowbin->GetNumGroups(&count);
  for (int32_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
    TQelPtr<IStowerGroup> stored;
    hr = stowbin->GetGroup(i, stored.Out());
    if (SUCCEEDED(hr)) hr = AppendStoredGroup(stored.Get());
  }
  if (FAILED(hr)) return hr;
  // Added after the stored groups because GetOfflineBuddiesGroup and GroupAt look for this group
  // only at the end. No events are fired while the list is still being built.
  if (ShowOfflineBuddiesGroup() == S_OK) {
    hr = InsertOfflineBuddiesGroup(static_cast<int32_t>(m_groups.size()), false);
    if (FAILED(hr)) return hr;
  }
  // Listening starts last, so OnPreferenceChange works on a list whose groups are already in
  // place.
  return TQelPreferencesListener::Init(session);
}

HRESULT TQelBuddyList::AppendStoredGroup(IStowerGroup* stored) {
  TQelPtr<TQelGroup> group;
  HRESULT hr = TQelGroup::Create(GetSession(), stored, false, group.Out());
  if (FAILED(hr)) return hr;
  try {
    m_groups.push_back(group.Get());
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  // The reference passes to m_groups only once push_back has succeeded; after an exception the
  // smart pointer still owns it and releases the group.
  group.Detach();
  int32_t items = 0;
  stored->GetNumItems(&items);
  for (int32_t i = 0; i < items; ++i) {
    TQelPtr<IStowerItem> item;
    hr = stored->GetItem(i, item.Out());
    if (FAILED(hr)) return hr;
    // A stored group may hold items of other classes; only buddies are registered as users with
    // the session.
    if (!IsOfClass(item.Get(), SBID_Buddy)) continue;
    TQelPtr<TQelUser> user;
    hr = GetSession()->AddBuddy(item.Get(), user.Out());
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// S_OK means show and S_FALSE means hide. Both are success codes, so callers must compare with
// S_OK instead of using SUCCEEDED.
HRESULT TQelBuddyList::ShowOfflineBuddiesGroup() {
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  VARIANT value;
  DwemVarInit(&value);
  HRESULT hr = session->GetPref(kHideOfflineKey, &value);
  if (SUCCEEDED(hr)) hr = DwemVarChangeType(&value, &value, VT_BOOL);
  // A preference that cannot be read or turned into a boolean counts as hidden.
  const bool hide = FAILED(hr) || value.boolVal != VARIANT_FALSE;
  DwemVarClear(&value);
  return hide ? S_FALSE : S_OK;
}

HRESULT TQelBuddyList::GetOfflineBuddiesGroup(TQelGroup** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Only the last entry is checked. E_FAIL is the normal answer while the group is hidden, and
  // OnPreferenceChange uses it as its test for existence.
  if (m_groups.empty() || !m_groups.back()->IsOffline()) return E_FAIL;
  *out = m_groups.back();
  (*out)->AddRef();
  return S_OK;
}

HRESULT TQelBuddyList::InternalInsertGroup(TQelGroup* group, int32_t position, HRESULT result,
                                           bool fire) {
  const int32_t count = static_cast<int32_t>(m_groups.size());
  // A position out of range means the end: with 3 groups, both -1 and 7 become 3. The event
  // reports the corrected position.
  if (position < 0 || position > count) position = count;
  try {
    m_groups.insert(m_groups.begin() + position, group);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  // Taken after the insertion, so that an exception there leaves the reference count as it was.
  group->AddRef();
  if (!fire) return S_OK;
  TQelEventArgs args;
  if (args.AddDispatch(group) && args.AddI4(position) && args.AddI4(result))
    GetSession()->Events().FireEventDeferred(QelEvent_OnGroupAdded, args);
  return S_OK;
}

void TQelBuddyList::DropGroup(TQelGroup* group, HRESULT result) {
  auto found = std::find(m_groups.begin(), m_groups.end(), group);
  if (found == m_groups.end()) return;
  m_groups.erase(found);
  TQelEventArgs args;
  if (GetSession() && args.AddDispatch(group) && args.AddI4(result))
    GetSession()->Events().FireEventDeferred(QelEvent_OnGroupRemoved, args);
  // The list's reference goes last, since the event arguments are filled from the group above. A
  // caller that uses the group afterwards needs a reference of its own.
  group->Release();
}

HRESULT TQelBuddyList::InsertOfflineBuddiesGroup(int32_t position, bool fireEvents) {
  TQelPtr<TQelGroup> offline;
  HRESULT hr = TQelGroup::Create(GetSession(), nullptr, true, offline.Out());
  if (SUCCEEDED(hr)) hr = InternalInsertGroup(offline.Get(), position, S_OK, fireEvents);
  if (SUCCEEDED(hr)) hr = offline->put_Name(kOfflineName);
  if (FAILED(hr)) return hr;
  // Leaves out the group just added at the end: with 4 stored groups the size is now 5, and the
  // loop visits 0 to 3.
  const size_t stored = m_groups.size() - 1;
  for (size_t g = 0; g < stored; ++g) {
    int32_t count = 0;
    m_groups[g]->get_BuddyCount(&count);
    for (int32_t i = 0; i < count; ++i) {
      TQelPtr<IQelUser> user;
      hr = m_groups[g]->GetBuddyByIndex(i, user.Out());
      VARIANT state;
      DwemVarInit(&state);
      if (SUCCEEDED(hr)) hr = user->get_Property(QelUserProp_State, &state);
      // The group starts empty, so there is nobody to take out and removeIfOnline is false.
      if (SUCCEEDED(hr))
        hr = HandleOfflineGroupBuddyStateChange(offline.Get(), user.Get(), state.lVal, false,
                                                fireEvents);
      if (FAILED(hr)) return hr;
    }
  }
  return S_OK;
}

// Puts a user into the offline group or takes them out, depending on state. A null offline means
// the list's current group, and the call then fails with E_FAIL while that group is hidden.
HRESULT TQelBuddyList::HandleOfflineGroupBuddyStateChange(TQelGroup* offline, IQelUser* user,
                                                          QelUserState state, bool removeIfOnline,
                                                          bool fireEvents) {
  if (!user) return E_POINTER;
  TQelPtr<TQelGroup> current;
  if (!offline) {
    HRESULT hr = GetOfflineBuddiesGroup(current.Out());
    if (FAILED(hr)) return hr;
    offline = current.Get();
  }
  if (state == -1 || state == 0) {
    VARIANT buddy;
    DwemVarInit(&buddy);
    // The variant only borrows the user: no reference is added, so it must not be cleared
    // afterwards.
    buddy.vt = VT_DISPATCH;
    buddy.pdispVal = user;
    HRESULT hr = offline->InternalInsertBuddy(buddy, -1, nullptr, fireEvents);
    // A user who sits in two stored groups is offered twice; the second attempt finds them present
    // and counts as success.
    return hr == QEL_E_ALREADY_EXISTS ? S_OK : hr;
  }
  if (!removeIfOnline) return S_OK;
  int32_t position = -1;
  // Not being in the group is no error, because the wanted state is already reached.
  if (FAILED(offline->GetBuddyPosition(user, &position))) return S_OK;
  return offline->RemoveBuddyWithoutValidation(position);
}

HRESULT TQelBuddyList::OnPreferenceChange(IQelSession*, const char16_t* key, int32_t) {
  if (!key || QuibCompareNoCase(key, kHideOfflineKey) != 0) return S_OK;
  TQelPtr<TQelGroup> offline;
  const bool exists = SUCCEEDED(GetOfflineBuddiesGroup(offline.Out()));
  const bool show = ShowOfflineBuddiesGroup() == S_OK;
  // Nothing to do when the list already matches the preference. This also ends the round trip when
  // RemoveGroup itself writes the preference: the group is gone by then, so both values are false.
  if (exists == show) return S_OK;
  const int32_t count = static_cast<int32_t>(m_groups.size());
  // The offline group is the last entry, so with 5 groups it is removed at index 4.
  return show ? InsertOfflineBuddiesGroup(count, true) : RemoveGroup(count - 1);
}

// Looks for the same stored object first and falls back to the group id, so another object
// standing for the same stored group still finds its match. The result carries no reference.
TQelGroup* TQelBuddyList::FindGroup(IStowerGroup* stored) const {
  if (!stored) return nullptr;
  uint16_t id = 0;
  if (FAILED(stored->GetId(&id))) return nullptr;
  for (TQelGroup* group : m_groups)
    if (group->Stored() == stored) return group;
  return GroupById(id);
}

TQelGroup* TQelBuddyList::GroupById(uint16_t id) const {
  for (TQelGroup* group : m_groups) {
    uint16_t groupId = 0;
    // The offline group has no stored group and is passed over, so no id can match it.
    if (group->Stored() && SUCCEEDED(group->Stored()->GetId(&groupId)) && groupId == id)
      return group;
  }
  return nullptr;
}

// S_OK when equal, S_FALSE when not. Absent on both sides counts as equal, absent on one side as
// different; a null object counts as lacking the attribute.
HRESULT TQelBuddyList::AreAttributesEqual(IStowerObject* a, IStowerObject* b, int32_t attribute) {
  std::vector<uint8_t> first, second;
  const bool inA = AttributeBytes(a, attribute, first);
  const bool inB = AttributeBytes(b, attribute, second);
  if (inA != inB) return S_FALSE;
  return !inA || first == second ? S_OK : S_FALSE;
}

// Changes from the stored list.

HRESULT TQelBuddyList::HandleStowbinChanges(IStowbinChanges* changes) {
  if (!changes) return E_UNEXPECTED;
  int32_t count = 0;
  HRESULT hr = changes->GetNumItemChanges(&count);
  if (FAILED(hr)) return hr;
  TQelPtr<TQelBuddyList> keep;
  // Keeps the list alive until the loop ends, even if something called while a change is applied
  // releases the last outside reference.
  keep.Assign(this);
  // The order of changes in the update does not matter across passes: new groups come first, then
  // group updates and all buddy changes, then group deletions. A buddy listed ahead of its new
  // group still finds that group in pass 2, and a deleted buddy's group is still there when the
  // buddy is removed.
  for (int32_t pass = 1; pass <= 3; ++pass) {
    for (int32_t i = 0; i < count; ++i) {
      StowbinChangeKind kind = StowbinChangeKind_Insert;
      TQelPtr<IStowerItem> before, after;
      TQelPtr<IError> error;
      // A change that cannot be read is skipped, and the result of ApplyChange is not looked at,
      // so one failure does not hold up the rest.
      if (FAILED(changes->GetItemChange(i, &kind, before.Out(), after.Out(), error.Out()))) continue;
      ApplyChange(pass, kind, before.Get(), after.Get(), ChangeResult(error.Get()));
    }
  }
  return S_OK;
}

// An inserted item is classified by its after state, an updated or deleted one by its before
// state. A change that belongs to another pass returns S_OK untouched.
HRESULT TQelBuddyList::ApplyChange(int32_t pass, StowbinChangeKind kind, IStowerItem* before,
                                   IStowerItem* after, HRESULT result) {
  switch (pass) {
    case 1:
      if (kind == StowbinChangeKind_Insert && IsOfClass(after, SBID_Group))
        return StowbinGroupAdd(after, result);
      return S_OK;
    case 2:
      if (kind == StowbinChangeKind_Update && IsOfClass(before, SBID_Group))
        return StowbinGroupChange(before, after, result);
      if (kind == StowbinChangeKind_Update && IsOfClass(before, SBID_Buddy))
        return StowbinBuddyChange(before, after, result);
      if (kind == StowbinChangeKind_Delete && IsOfClass(before, SBID_Buddy))
        return StowbinBuddyRemove(before, result);
      if (kind == StowbinChangeKind_Insert && IsOfClass(after, SBID_Buddy))
        return StowbinBuddyAdd(after, result);
      return S_OK;
    default:
      if (kind == StowbinChangeKind_Delete && IsOfClass(before, SBID_Group))
        return StowbinGroupRemove(before, result);
      return S_OK;
  }
}

HRESULT TQelBuddyList::StowbinGroupAdd(IStowerItem* item, HRESULT result) {
  TQelPtr<IStowerGroup> stored;
  HRESULT hr = item->QueryInterface(IID_IStowerGroup, stored.OutVoid());
  if (FAILED(hr)) return hr;
  // Starts at 1 so that an id left unset by a failed call is not taken for the root group, whose
  // id is 0.
  uint16_t groupId = 1;
  item->GetGroupId(&groupId);
  if (groupId == 0) return S_FALSE;  // the root group orders the groups; it is no group
  // The group may already be in the list, for instance because InsertGroup put it there; it is
  // then neither added nor announced again.
  if (FindGroup(stored.Get())) return S_FALSE;
  int32_t index = 0;
  hr = m_stowbin->GetGroupIndex(stored.Get(), &index);
  if (FAILED(hr)) return hr;
  TQelPtr<TQelGroup> group;
  hr = TQelGroup::Create(GetSession(), stored.Get(), false, group.Out());
  return FAILED(hr) ? hr : InternalInsertGroup(group.Get(), index, result, true);
}

HRESULT TQelBuddyList::StowbinGroupRemove(IStowerItem* item, HRESULT result) {
  TQelPtr<IStowerGroup> stored;
  HRESULT hr = item->QueryInterface(IID_IStowerGroup, stored.OutVoid());
  if (FAILED(hr)) return hr;
  TQelGroup* found = FindGroup(stored.Get());
  if (!found) return E_FAIL;
  TQelPtr<TQelGroup> group;
  // DropGroup releases the list's reference, so this one keeps the group valid until the method
  // returns.
  group.Assign(found);
  // The buddies left in the stored group when it went (normally none: their deletes
  // come in the same update and were applied before).
  int32_t count = 0;
  stored->GetNumItems(&count);
  for (int32_t i = 0; i < count; ++i) {
    TQelPtr<TQelUser> user;
    if (SUCCEEDED(group->GetBuddy(i, user.Out()))) {
      hr = group->InternalRemoveBuddy(user.Get(), result);
      if (FAILED(hr)) return hr;
    }
  }
  DropGroup(group.Get(), result);
  return S_OK;
}

HRESULT TQelBuddyList::StowbinBuddyAdd(IStowerItem* item, HRESULT result) {
  TQelPtr<IStowerGroup> stored;
  // An item without a stored group is passed over with S_FALSE, whereas a stored group that has no
  // object here is an error.
  if (FAILED(item->GetGroup(stored.Out())) || !stored) return S_FALSE;
  TQelGroup* group = FindGroup(stored.Get());
  if (!group) return E_FAIL;
  int32_t index = 0;
  HRESULT hr = stored->GetItemIndex(item, &index);
  if (FAILED(hr)) return hr;
  return group->InternalInsertBuddyStowerItem(item, nullptr, index, result, nullptr, true);
}

HRESULT TQelBuddyList::StowbinBuddyChange(IStowerItem* before, IStowerItem* after, HRESULT result) {
  if (!after) return E_POINTER;
  TQelPtr<TQelUser> user;
  // The user is looked up by the new state of the item; the old state is only handed on for
  // comparison.
  HRESULT hr = GetSession()->GetBuddy(after, user.Out());
  return FAILED(hr) ? hr : user->HandleStowbinChange(before, after, result);
}

HRESULT TQelBuddyList::StowbinBuddyRemove(IStowerItem* item, HRESULT result) {
  TQelPtr<TQelUser> user;
  HRESULT hr = GetSession()->GetBuddy(item, user.Out());
  if (FAILED(hr)) return hr;
  TQelPtr<IStowerGroup> stored;
  TQelGroup* group = nullptr;
  if (SUCCEEDED(item->GetGroup(stored.Out())) && stored) group = FindGroup(stored.Get());
  // A deleted item may no longer lead to its stored group, so the group id it carries is tried as
  // well.
  if (!group) {
    uint16_t groupId = 0;
    item->GetGroupId(&groupId);
    group = GroupById(groupId);
  }
  return group ? group->InternalRemoveBuddy(user.Get(), result) : E_FAIL;
}

HRESULT TQelBuddyList::StowbinGroupChange(IStowerItem* before, IStowerItem* after, HRESULT result) {
  if (!before || !after) return E_POINTER;
  // Order comes first and applies to the root group too. The root has no group object, so for id 0
  // the work ends after this step.
  HRESULT hr = Reorder(before, after, result);
  if (FAILED(hr)) return hr;
  uint16_t groupId = 0;
  after->GetGroupId(&groupId);
  if (groupId == 0) return S_OK;
  TQelPtr<IStowerGroup> stored;
  if (FAILED(after->QueryInterface(IID_IStowerGroup, stored.OutVoid()))) return S_OK;
  TQelGroup* group = FindGroup(stored.Get());
  return group ? group->HandleStowbinChange(before, after, result) : E_FAIL;
}

// Turns a changed order attribute into single moves. For an ordinary group the ids are its
// buddies; for the root group, where group stays null, they are the groups themselves.
HRESULT TQelBuddyList::Reorder(IStowerItem* before, IStowerItem* after, HRESULT result) {
  uint16_t groupId = 0;
  after->GetGroupId(&groupId);
  TQelGroup* group = nullptr;
  if (groupId != 0) {
    TQelPtr<IStowerGroup> stored;
    if (FAILED(after->QueryInterface(IID_IStowerGroup, stored.OutVoid()))) return E_FAIL;
    group = FindGroup(stored.Get());
    if (!group) return E_FAIL;
  }
  std::vector<uint8_t> oldBytes, newBytes;
  // A move needs both an old and a new order, so an attribute missing on either side, or unchanged
  // bytes, means nothing to report.
  if (!AttributeBytes(before, StowerAttribute_Order, oldBytes) ||
      !AttributeBytes(after, StowerAttribute_Order, newBytes) || oldBytes == newBytes)
    return S_OK;
  std::vector<uint16_t> ids;
  // The two results run in parallel: ids[i] is what moved, and moves[i] holds its old and new
  // position.
  const auto moves = QelReorderMoves(QelOrderIds(oldBytes), QelOrderIds(newBytes), &ids);
  for (size_t i = 0; i < moves.size(); ++i) {
    if (group) {
      TQelPtr<TQelUser> user;
      // An id that matches no buddy of the group is skipped, and the remaining moves are still
      // reported.
      if (SUCCEEDED(group->GetBuddyById(ids[i], user.Out())))
        InternalMoveBuddy(user.Get(), group, moves[i].first, group, moves[i].second, result);
    } else if (TQelGroup* moved = GroupById(ids[i])) {
      PostGroupMoved(moved, moves[i].first, moves[i].second, result);
    }
  }
  return S_OK;
}

void TQelBuddyList::PostGroupMoved(TQelGroup* group, int32_t from, int32_t to, HRESULT result) {
  TQelEventArgs args;
  if (GetSession() && args.AddDispatch(group) && args.AddI4(from) && args.AddI4(to) &&
      args.AddI4(result))
    GetSession()->Events().FireEventDeferred(QelEvent_OnGroupMoved, args);
}

// Follows a move that the stored list has already made; it does not move anything there itself.
HRESULT TQelBuddyList::InternalMoveBuddy(TQelUser* user, TQelGroup* from, int32_t fromIndex,
                                         TQelGroup* to, int32_t toIndex, HRESULT result) {
  if (!user || !to) return E_POINTER;
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  if (to->Stored()) {
    TQelPtr<IStowerItem> item;
    // After the move, the item at toIndex is the moved buddy's, and the user is switched over to
    // it. Called before the stored list has moved, this would pick up a different buddy's item.
    HRESULT hr = to->Stored()->GetItem(toIndex, item.Out());
    if (SUCCEEDED(hr)) hr = user->Update(item.Get());
    if (FAILED(hr)) return hr;
  }
  TQelEventArgs args;
  if (args.AddDispatch(user) && args.AddDispatch(from) && args.AddI4(fromIndex) &&
      args.AddDispatch(to) && args.AddI4(toIndex) && args.AddI4(result))
    session->Events().FireEventDeferred(QelEvent_OnBuddyMoved, args);
  return S_OK;
}

// IUnknown

HRESULT TQelBuddyList::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IQelBuddyList) return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IQelBuddyList*>(this);
  return S_OK;
}

// IQelBuddyList

HRESULT TQelBuddyList::get_GroupCount(int32_t* out) {
  if (!m_stowbin) return E_UNEXPECTED;
  // The count includes the offline group: 4 stored groups with it shown give 5.
  if (!out) return E_POINTER;
  *out = static_cast<int32_t>(m_groups.size());
  return S_OK;
}

HRESULT TQelBuddyList::GroupAt(int32_t index, TQelGroup** out) {
  *out = nullptr;
  const int32_t count = static_cast<int32_t>(m_groups.size());
  // The offline group is unknown to the stored list and must be caught here: with 4 stored groups,
  // count is 5 and index 4 means the offline group. Other indexes are resolved by the stored list
  // and then mapped to an object.
  if (index + 1 == count && m_groups.back()->IsOffline()) {
    *out = m_groups.back();
  } else {
    TQelPtr<IStowerGroup> stored;
    HRESULT hr = m_stowbin->GetGroup(index, stored.Out());
    if (FAILED(hr)) return hr;
    *out = FindGroup(stored.Get());
    if (!*out) return E_FAIL;
  }
  (*out)->AddRef();
  return S_OK;
}

HRESULT TQelBuddyList::GetGroupByIndex(int32_t index, IQelGroup** out) {
  if (!m_stowbin) return E_UNEXPECTED;
  if (!out) return E_POINTER;
  TQelGroup* group = nullptr;
  HRESULT hr = GroupAt(index, &group);
  *out = group;
  return hr;
}

HRESULT TQelBuddyList::GetGroupPosition(IQelGroup* group, int32_t* out) {
  if (!m_stowbin) return E_UNEXPECTED;
  if (!out || !group) return E_POINTER;
  HRESULT hr = S_OK;
  TQelGroup* own = AsGroup(group, hr);
  if (!own) return hr;
  // The stored list cannot answer for the offline group; its position is the last one.
  if (own->IsOffline()) {
    *out = static_cast<int32_t>(m_groups.size()) - 1;
    return *out < 0 ? E_UNEXPECTED : S_OK;
  }
  // A group that has not been inserted into the list yet has no position.
  if (!own->Stored()) return E_FAIL;
  return m_stowbin->GetGroupIndex(own->Stored(), out);
}

HRESULT TQelBuddyList::get_Property(QelBuddyListProp id, VARIANT* out) {
  if (!out) return E_POINTER;
  *out = VARIANT{};  // zeroed, not cleared: a host may pass an uninitialised one
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  // This id stands outside the switch because it returns an object, the session, with a reference
  // that the caller must release.
  if (static_cast<int32_t>(id) == -1) {
    out->vt = VT_DISPATCH;
    out->pdispVal = session->AsDispatch();
    out->pdispVal->AddRef();
    return S_OK;
  }
  HRESULT hr = S_OK;
  // The default for the numeric properties; the boolean cases below replace it.
  out->vt = VT_I4;
  TQelPtr<IStowbinManager> stowbin;
  TQelPtr<IBuddyManager> buddies;
  switch (id) {
    case QelBuddyListProp_MaxGroups:
      hr = session->GetStowbinManager(stowbin.Out());
      if (SUCCEEDED(hr)) hr = stowbin->GetMaxItemsOfClass(SBID_Group, &out->lVal);
      break;
    case QelBuddyListProp_MaxBuddies:
      hr = session->GetBuddyManager(buddies.Out());
      if (SUCCEEDED(hr)) hr = buddies->GetMaxBuddies(&out->lVal);
      break;
    case QelBuddyListProp_FixedValue:
      out->lVal = kFixedValue;
      break;
    case QelBuddyListProp_MaxItemNameLength:
      hr = session->GetStowbinManager(stowbin.Out());
      if (SUCCEEDED(hr)) hr = stowbin->GetMaxItemNameLen(&out->lVal);
      break;
    case QelBuddyListProp_MaxBuddiesPerGroup:
      hr = session->GetStowbinManager(stowbin.Out());
      if (SUCCEEDED(hr)) hr = stowbin->GetMaxItemsPerGroup(&out->lVal);
      break;
    case QelBuddyListProp_Ready:
      hr = session->GetBuddyManager(buddies.Out());
      out->vt = VT_BOOL;
      out->boolVal = SUCCEEDED(hr) && buddies->IsReady() == S_OK ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    case QelBuddyListProp_Dirty:
      out->vt = VT_BOOL;
      out->boolVal = session->IsStowbinDirty() == S_OK ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    default:
      hr = E_INVALIDARG;
      break;
  }
  // Resets the type set above, so a failed call hands back an empty variant instead of a number
  // that was never filled in.
  if (FAILED(hr)) DwemVarInit(out);
  return hr;
}

// No property of the list can be set; the call fails whatever the id.
HRESULT TQelBuddyList::put_Property(QelBuddyListProp, VARIANT) { return E_FAIL; }

HRESULT TQelBuddyList::InsertGroup(VARIANT value, int32_t index, IQelGroup** out) {
  if (out) *out = nullptr;
  TQelSession* session = GetSession();
  if (!m_stowbin || !session) return E_UNEXPECTED;
  // -1 means after the last stored group, which is just before the offline group when that is
  // shown: with 4 stored groups the index becomes 4, and the offline group shifts to 5.
  if (index == -1) m_stowbin->GetNumGroups(&index);
  TQelPtr<TQelGroup> group;
  TQelPtr<IStowerGroup> stored;
  HRESULT hr = S_OK;
  if (value.vt == VT_BSTR) {
    // A null BSTR is a valid way to write an empty string, so it is passed on as one.
    hr = m_stowbin->InsertGroup(index, value.bstrVal ? value.bstrVal : u"", stored.Out());
    if (FAILED(hr)) return hr;
    session->Commit();
    hr = TQelGroup::Create(session, stored.Get(), false, group.Out());
    if (SUCCEEDED(hr)) hr = InternalInsertGroup(group.Get(), index, S_OK, true);
  } else if (value.vt == VT_DISPATCH) {
    TQelGroup* own = AsGroup(value.pdispVal, hr);
    if (!own) return hr;
    // Only a free-standing group can be inserted; one with a stored group already has its place,
    // and the offline group never gets a stored counterpart here.
    if (own->IsOffline() || own->Stored()) return E_INVALIDARG;
    group.Assign(own);
    BSTR name = nullptr;
    hr = own->get_Name(&name);
    if (SUCCEEDED(hr)) hr = m_stowbin->InsertGroup(index, name, stored.Out());
    QuibFreeString(name);
    if (SUCCEEDED(hr)) hr = InternalInsertGroup(own, index, S_OK, true);
    if (SUCCEEDED(hr)) hr = own->SetStowerGroup(stored.Get());
    session->Commit();
  } else {
    return E_INVALIDARG;
  }
  if (FAILED(hr)) return hr;
  // Hands the local reference to the caller. Without out the smart pointer releases it, and the
  // list's own reference keeps the group.
  if (out) *out = group.Detach();
  return S_OK;
}

HRESULT TQelBuddyList::RemoveGroup(int32_t index) {
  TQelSession* session = GetSession();
  if (!session || !m_stowbin) return E_UNEXPECTED;
  TQelPtr<TQelGroup> group;
  HRESULT hr = GroupAt(index, group.Out());
  if (FAILED(hr)) return hr;
  int32_t count = 0;
  group->get_BuddyCount(&count);
  // Runs backwards so that a removal does not shift the indexes still to come: 3 buddies go as 2,
  // 1, 0. A failure stops here with the group still in the list.
  for (int32_t i = count - 1; i >= 0; --i) {
    hr = group->RemoveBuddyWithoutValidation(i);
    if (FAILED(hr)) return hr;
  }
  // The offline group has nothing in the stored list, so there is nothing to remove or commit for
  // it.
  if (group->Stored()) {
    hr = m_stowbin->RemoveGroup(index);
    if (FAILED(hr)) return hr;
    session->Commit();
  }
  DropGroup(group.Get(), S_OK);
  // Removing the offline group also records that it is hidden; otherwise ShowOfflineBuddiesGroup
  // would go on asking for it. The preference is written after DropGroup, so OnPreferenceChange
  // finds the list already in step.
  if (!group->IsOffline() || !session->Prefs()) return S_OK;
  VARIANT hide;
  DwemVarInit(&hide);
  hide.vt = VT_BOOL;
  hide.boolVal = VARIANT_TRUE;
  return session->Prefs()->SetValue(kHideOfflineKey, hide);
}

HRESULT TQelBuddyList::MoveGroup(int32_t from, int32_t to) {
  if (!m_stowbin || !GetSession()) return E_UNEXPECTED;
  TQelPtr<TQelGroup> group;
  HRESULT hr = GroupAt(from, group.Out());
  // The stored list moves first; if it refuses, neither the group objects nor the listeners see a
  // change.
  if (SUCCEEDED(hr)) hr = m_stowbin->MoveGroup(from, to);
  if (FAILED(hr)) return hr;
  // The copy's own changes are not reported back: the group objects follow the move here.
  auto at = std::find(m_groups.begin(), m_groups.end(), group.Get());
  // Counts stored groups only, so no group can land on or behind the offline group: with 5 entries
  // including it, to may be 0 to 3.
  const int32_t stored = static_cast<int32_t>(m_groups.size()) - (m_groups.back()->IsOffline() ? 1 : 0);
  if (at != m_groups.end() && to >= 0 && to < stored) {
    // The target counts positions after the removal: moving 0 to 2 in A B C D gives B C D, then B
    // C A D. The entry's reference moves along with it, so no count changes.
    m_groups.erase(at);
    m_groups.insert(m_groups.begin() + to, group.Get());
  }
  GetSession()->Commit();
  PostGroupMoved(group.Get(), from, to, S_OK);
  return S_OK;
}

HRESULT TQelBuddyList::MoveBuddy(int32_t fromGroup, int32_t fromIndex, int32_t toGroup,
                                 int32_t toIndex) {
  if (fromGroup == toGroup && fromIndex == toIndex) return S_FALSE;
  if (!m_stowbin || !GetSession()) return E_UNEXPECTED;
  TQelPtr<TQelGroup> source, destination;
  TQelPtr<IQelUser> user;
  HRESULT hr = GroupAt(fromGroup, source.Out());
  if (SUCCEEDED(hr)) hr = GroupAt(toGroup, destination.Out());
  // Fetched before the move, because afterwards fromIndex may name another buddy.
  if (SUCCEEDED(hr)) hr = source->GetBuddyByIndex(fromIndex, user.Out());
  if (SUCCEEDED(hr)) hr = m_stowbin->MoveItem(fromGroup, fromIndex, toGroup, toIndex, true);
  if (FAILED(hr)) return hr;
  GetSession()->Commit();
  // The cast relies on GetBuddyByIndex handing out TQelUser objects. InternalMoveBuddy reads the
  // item at the new position, so it has to come after MoveItem.
  return InternalMoveBuddy(static_cast<TQelUser*>(user.Get()), source.Get(), fromIndex,
                           destination.Get(), toIndex, S_OK);
}

HRESULT TQelBuddyList::GetGroupByName(const char16_t* name, IQelGroup** out) {
  if (!name || !out) return E_POINTER;
  *out = nullptr;
  if (!m_stowbin) return E_UNEXPECTED;
  TQelGroup* group = nullptr;
  // The stored list does not know this name, so it is matched here, ignoring case, and only while
  // the group is shown.
  if (!m_groups.empty() && m_groups.back()->IsOffline() && QuibCompareNoCase(name, kOfflineName) == 0) {
    group = m_groups.back();
  } else {
    TQelPtr<IStowerGroup> stored;
    HRESULT hr = m_stowbin->GetGroupByName(name, stored.Out());
    if (FAILED(hr)) return hr;
    group = FindGroup(stored.Get());
    if (!group) return E_FAIL;
  }
  group->AddRef();
  *out = group;
  return S_OK;
}

HRESULT TQelBuddyList::GetBuddyByName(const char16_t* name, IQelUser** out) {
  if (!name || !out) return E_POINTER;
  *out = nullptr;
  if (!m_stowbin) return E_UNEXPECTED;
  // The first match wins. The offline group comes last, so a buddy's stored group answers before
  // it.
  for (TQelGroup* group : m_groups)
    if (SUCCEEDED(group->GetBuddyByName(name, out)) && *out) return S_OK;
  return E_FAIL;
}

HRESULT TQelBuddyList::GetFrequentBuddies(int32_t count, VARIANT* out) {
  TQelSession* session = GetSession();
  if (!session || !m_stowbin) return E_UNEXPECTED;
  if (!out) return E_POINTER;
  *out = VARIANT{};  // zeroed, not cleared: a host may pass an uninitialised one
  // Zero asks for the default number, but still fails when the session has no stored-list manager.
  if (count == 0) {
    TQelPtr<IStowbinManager> manager;
    HRESULT hr = session->GetStowbinManager(manager.Out());
    if (FAILED(hr)) return hr;
    count = kDefaultFrequent;
  }
  if (count < 0) return E_INVALIDARG;
  TQelPtr<IObjectList> interactions;
  int32_t roots = 0;
  // Without interaction items roots stays 0, and the ranking is made from the buddies alone.
  if (SUCCEEDED(m_stowbin->GetRootItemsOfClass(SBID_Interaction, interactions.Out())) && interactions)
    interactions->GetCount(&roots);
  std::vector<IStowerItem*> all;  // one reference each
  for (int32_t i = 0; i < roots; ++i) {
    IStowerItem* item = nullptr;
    if (SUCCEEDED(interactions->GetObjectWithInterface(i, IID_IStowerItem,
                                                       reinterpret_cast<void**>(&item))) && item)
      all.push_back(item);
  }
  for (TQelGroup* group : m_groups) {
    // Its members come from the stored groups, which this loop visits anyway.
    if (group->IsOffline()) continue;
    int32_t buddies = 0;
    group->get_BuddyCount(&buddies);
    for (int32_t i = 0; i < buddies; ++i) {
      TQelPtr<TQelUser> user;
      if (FAILED(group->GetBuddy(i, user.Out())) || !user->Item()) continue;
      // Compares item pointers, so an item already collected is not ranked twice.
      if (std::find(all.begin(), all.end(), user->Item()) != all.end()) continue;
      user->Item()->AddRef();
      all.push_back(user->Item());
    }
  }
  std::vector<std::pair<double, IStowerItem*>> scored;
  for (IStowerItem* item : all) {
    double score = 0.0;
    // An item without a readable score stays in the running with 0 instead of failing the call.
    if (FAILED(item->GetFrequencyScore(&score))) score = 0.0;
    scored.push_back({score, item});
  }
  // Highest score first; equal scores keep the order of collection, interaction items before
  // buddies. Scores 2, 5, 5 become 5, 5, 2 with the two fives in their old order.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<TQelUser*> users;
  HRESULT hr = S_OK;
  // Fewer items than asked for is no error: a count of 10 over 4 items gives 4 users.
  const size_t wanted = std::min(static_cast<size_t>(count), scored.size());
  for (size_t i = 0; i < wanted && SUCCEEDED(hr); ++i) {
    char16_t* name = nullptr;
    TQelUser* user = nullptr;
    hr = scored[i].second->GetName(&name);
    if (SUCCEEDED(hr)) hr = session->CreateUser(name, true, &user);
    QuibFreeString(name);
    if (SUCCEEDED(hr)) users.push_back(user);
  }
  // Runs after success and failure alike, to give back the one reference held per item. From here
  // on scored holds pointers that must not be used.
  for (IStowerItem* item : all) item->Release();
  std::vector<IDispatch*> objects(users.begin(), users.end());
  if (SUCCEEDED(hr)) hr = QelDispatchArray(objects, out);
  // These are the references from CreateUser, released only after the array has been built from
  // the users.
  for (TQelUser* user : users) user->Release();
  return hr;
}

}  // namespace QELOS
