/*
 * Joins a person's presence record, stored buddy-list entry and buddy art into one user object for
 * hosts, and turns changes in them into events. Before a change is applied the user is cloned, so
 * that events can carry the old and the new state side by side. Reads draw on the record, the
 * stored item, the buddy icon cache or the session's lists; writes go to the stored entries, the
 * privacy lists or the preferences. A user without a stored item can be watched as a temporary
 * buddy. The work depends on a live session, which can be gone while the object still exists.
 */
#include "client/conversations/qel_user.h"

#include "client/conversations/qel_buddy_icon_cache.h"
#include "client/conversations/qel_buddy_list.h"
#include "client/conversations/qel_pixo_item.h"
#include "client/conversations/qel_pixo_utils.h"
#include "client/conversations/qel_contact_arrays.h"
#include "client/conversations/qel_group.h"
#include "client/conversations/qel_locate_manager.h"
#include "client/session/qel_certificate.h"
#include "client/session/qel_context.h"
#include "client/session/qel_event_args.h"
#include "client/session/qel_helpers.h"
#include "client/session/qel_instance.h"
#include "client/session/qel_session.h"
#include "interfaces/dwem_api.h"
#include "interfaces/security_services.h"
#include "runtime/alloc_string.h"

namespace QELOS {

namespace {

// The record's field bits and the properties their changes fire, in firing order.
struct SFieldEvent {
  uint32_t bit;
  int32_t property;
};
constexpr SFieldEvent kFieldEvents[] = {
    {0x1, QelUserProp_Name},          {0x8, QelUserProp_OnlineTime},
    {0x10, QelUserProp_IdleTime},     {0x2, QelUserProp_WarningPercent},
    {0x200000, QelUserProp_BuddyFeedUpdateTime}, {0x800, QelUserProp_Capabilities},
    {0x1000, QelUserProp_Profile},    {0x2000, QelUserProp_AwayMessage},
    {0x4000, QelUserProp_Certificate}, {0x400000, QelUserProp_LocateInfo1024}};

// The stored attributes whose changes are reported, with their properties.
struct SAttributeEvent {
  int32_t attribute;
  int32_t property;
};
constexpr SAttributeEvent kAttributeEvents[] = {
    {StowerAttribute_FriendlyName, QelUserProp_FriendlyName},
    {StowerAttribute_Note, QelUserProp_Note},
    {StowerAttribute_EmailAddress, QelUserProp_EmailAddress},
    {StowerAttribute_FrequencyScore, QelUserProp_FrequencyScore},
    {StowerAttribute_Date, QelUserProp_Date340}};

// A change of this bit alone is not reported as a change of the flags.
constexpr uint32_t kPresenceFlag20 = 0x20;
// Buddy art is addressed as property 10000 + type, so 10002 is the type 2 item and the range ends
// at 14095.
constexpr int32_t kPixoPropertyBase = 10000;
constexpr int32_t kPixoTypes = 4096;
constexpr uint32_t kPixoFlagNoId = 0x2;
constexpr uint32_t kPixoFlagData = 0x4;
// The hexadecimal form of TQelPixoUtils::kEmptyIconId. It is written in lower case, so it has to
// be compared without regard to case.
constexpr char16_t kEmptyIconHex[] = u"0201d20472";

// An item that names nothing: inline data that is missing or empty, or no id.
bool IsEmptyPixoItem(IPixoItem* item) {
  uint32_t flags = 0;
  // An item whose flags cannot be read is treated as naming nothing.
  if (FAILED(item->GetFlags(&flags))) return true;
  if (flags & kPixoFlagData) {
    IBuffer* data = nullptr;
    int32_t total = 0;
    const bool empty = FAILED(item->GetDataAsBuffer(&data)) || !data ||
                       FAILED(data->GetTotalBytes(&total)) || total < 1;
    if (data) data->Release();
    return empty;
  }
  // An item marked as having no id is not empty for lack of one, so the id test below must not see
  // it.
  if (flags & kPixoFlagNoId) return false;
  char16_t* id = nullptr;
  const bool empty = FAILED(item->GetId(&id)) || !id || !*id;
  QuibFreeString(id);
  return empty;
}

bool IsOnlineState(QelUserState state) { return state >= 1 && state <= 3; }

// Hands text over without copying it: the variant owns the string from here on, and the caller
// must not free it.
HRESULT TakeString(char16_t* text, VARIANT* out) {
  out->vt = VT_BSTR;
  out->bstrVal = text;
  return S_OK;
}

// A missing item and a missing attribute both give QEL_E_NOT_FOUND. An attribute that is present
// but empty is still returned as a string.
HRESULT StoredString(IStowerItem* item, int32_t attribute, VARIANT* out) {
  if (!item) return QEL_E_NOT_FOUND;
  char16_t* text = nullptr;
  if (FAILED(item->GetAttributeAsString(attribute, &text)) || !text) {
    QuibFreeString(text);
    return QEL_E_NOT_FOUND;
  }
  return TakeString(text, out);
}

void SetBool(VARIANT* out, bool value) {
  out->vt = VT_BOOL;
  out->boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}

// The key of a buddy preference for a property, "%s" standing for the name.
const char16_t* BuddyKeyPattern(int32_t property) {
  switch (property) {
    case QelUserProp_FriendlyName:
      return u"qelos.buddies.%s.friendlyName";
    case QelUserProp_EmailAddress:
      return u"qelos.buddies.%s.emailAddress";
    case QelUserProp_Note:
      return u"qelos.buddies.%s.note";
    default:
      return nullptr;
  }
}

}  // namespace

// The user is tied to the session before anything else, because watching and registering go
// through it. If a later step fails, the smart pointer drops the half-built user and out stays
// null.
HRESULT TQelUser::Create(TQelSession* session, IUser* record, IStowerItem* item, bool watch,
                         bool reg, TQelUser** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  auto user = TQelPtr<TQelUser>::Adopt(new TQelUser());
  if (!user) return E_OUTOFMEMORY;
  HRESULT hr = user->Init(session);
  if (FAILED(hr)) return hr;
  user->m_record.Assign(record);
  user->m_item.Assign(item);
  // A failed watch does not fail the creation; m_tempWatched then simply stays false.
  if (!item && watch) user->WatchTempBuddy(true);
  if (reg) {
    hr = session->RegisterUser(user.Get());
    if (FAILED(hr)) return hr;
  }
  *out = user.Detach();
  return S_OK;
}

// Makes the "before" picture for events. The copy points to the same record and item, and is
// neither watched nor registered, so it leaves no trace in the session. Replacing the copy's
// record later does not touch this user's.
HRESULT TQelUser::Clone(TQelUser** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!GetSession()) return E_UNEXPECTED;
  HRESULT hr = Create(GetSession(), m_record.Get(), m_item.Get(), false, false, out);
  if (SUCCEEDED(hr)) {
    (*out)->m_cachedState = m_cachedState;
    (*out)->m_infoReceived = m_infoReceived;
    (*out)->m_friendlyName = m_friendlyName;
  }
  return hr;
}

QelUserState TQelUser::GetUserState(IUser* record) { return TQelInstance::GetUserState(record); }

void TQelUser::FinalRelease() {
  if (TQelSession* session = GetSession()) {
    // The session is called directly, and the flags are cleared below whether or not the call
    // succeeds, since the object is going away.
    if (m_tempWatched) session->WatchTempBuddy(this, false);
    if (m_registered) session->UnregisterUser(this);
  }
  m_tempWatched = false;
  m_registered = false;
}

// The form of the name used for lookups and comparisons. It is empty when there is no record or
// the record yields no name.
QUIB::TBstr TQelUser::NormalName() const {
  QUIB::TBstr name;
  char16_t* text = nullptr;
  if (m_record && SUCCEEDED(m_record->GetScreenName(&text)) && text) name.Attach(text);
  name.Normalize();
  return name;
}

HRESULT TQelUser::Update(IUser* record) {
  // This has to run before the assignment, while m_record still holds the previous record.
  UpdateCertsDigest(record);
  m_record.Assign(record);
  // From now on missing buddy art means "has none" and no longer "not known yet"; see
  // GetQelPixoItem.
  m_infoReceived = true;
  return S_OK;
}

HRESULT TQelUser::Update(IStowerItem* item) {
  m_item.Assign(item);
  if (!item) return S_OK;
  // A user with a stored entry is no longer temporary, so the watch ends.
  if (m_tempWatched) WatchTempBuddy(false);
  // A friendly name set while no entry existed has been waiting here and can now be stored.
  if (m_friendlyName.IsEmpty() || !GetSession()) return S_OK;
  VARIANT name;
  DwemVarInit(&name);
  name.vt = VT_BSTR;
  // The variant gets its own copy, which DwemVarClear frees below.
  name.bstrVal = m_friendlyName.Copy();
  HRESULT hr = SetStowerItemAttr(StowerAttribute_FriendlyName, VT_BSTR, &name);
  DwemVarClear(&name);
  // The waiting name is dropped only once it is stored. After a failure it stays, keeps overriding
  // the stored one in get_Property and is tried again with the next item.
  if (SUCCEEDED(hr)) m_friendlyName.Empty();
  return hr;
}

// Applies a new presence record and fires what changed, in a fixed order: state, offline group,
// fields, the session's own instance, flags, buddy art. A failure in a step that returns one ends
// the sequence, so later events are not fired.
HRESULT TQelUser::HandleUserInfoChange(IUser* before, IUser* after, const UserChangeMask* mask) {
  if (!before || !after || !mask) return E_POINTER;
  TQelPtr<TQelUser> clone;
  // The clone must be taken before Update, or the events would show the new state on both sides.
  HRESULT hr = Clone(clone.Out());
  if (FAILED(hr)) return hr;
  clone->Update(before);
  Update(after);
  // A field counts as touched whether it was added, changed or removed.
  const uint32_t m = mask->added | mask->changed | mask->removed;
  TQelPtr<TQelBuddyIconCache> icons;
  if ((m & UserField_PixoItems) && GetSession() &&
      SUCCEEDED(GetSession()->GetBuddyIconCache(icons.Out())))
    icons->CachePixoItems(after);
  const QelUserState oldState = GetUserState(before);
  const QelUserState newState = GetUserState(after);
  // The comparison is with the state last announced, not with the old record's. After Reset has
  // set it to -1, an update to state 1 is announced even if before also says 1.
  if (newState != m_cachedState) {
    m_cachedState = newState;
    FireChange(clone.Get(), QelUserProp_State, S_OK);
  }
  // Temporary buddies are kept out of the offline group's bookkeeping.
  if (!m_tempWatched) {
    hr = UpdateOfflineGroup(newState);
    if (FAILED(hr)) return hr;
  }
  // Field events are held back when the user comes online or goes offline, as the state event
  // covers that. A move from state 1 to 3 fires them; 0 to 1 or 1 to 0 does not.
  const bool staysOffline = oldState == 0 && newState == 0;
  const bool staysOnline = IsOnlineState(oldState) && newState != 0 && newState != -1;
  if (staysOffline || staysOnline) FireFieldChanges(clone.Get(), m);
  if (IsSelf() == S_OK) {
    // The session needs no test here: IsSelf answers S_OK only when there is one.
    hr = GetSession()->HandleInstanceUserChange(before, after, mask);
    if (FAILED(hr)) return hr;
  }
  if (m & UserField_Flags) FireFlagsChange(clone.Get(), before, after);
  if (m & UserField_PixoItems) return FirePixoChanges(clone.Get(), before, after);
  return S_OK;
}

// Buddy art

HRESULT TQelUser::FindPixoItem(PixoItemType type, const QUIB::TBstr& name, IPixoItem** out) {
  *out = nullptr;
  TQelPtr<IPixoItem> item;
  if (m_record && SUCCEEDED(m_record->GetPixoItem(type, item.Out())) && item) {
    // An empty item in the record is a definite "nothing", so the search ends here. Going on to
    // the cache could bring back art the person has removed.
    if (IsEmptyPixoItem(item.Get())) return E_FAIL;
    *out = item.Detach();
    return S_OK;
  }
  TQelPtr<TQelBuddyIconCache> icons;
  TQelSession* session = GetSession();
  if (!session || FAILED(session->GetBuddyIconCache(icons.Out()))) return E_FAIL;
  // Only a record that has no item of this type leads to the cache.
  return icons->GetPixoItem(name.GetString(), type, out);
}

HRESULT TQelUser::GetQelPixoItem(PixoItemType type, bool expand, VARIANT* out) {
  if (!out) return E_POINTER;
  // This clears what out held, so the variant must be initialised; get_Property zeroes it
  // beforehand.
  DwemVarClear(out);
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  const QUIB::TBstr name = NormalName();
  TQelPtr<IPixoItem> core;
  TQelPtr<TQelPixoItem> item;
  if (SUCCEEDED(FindPixoItem(type, name, core.Out())) &&
      SUCCEEDED(TQelPixoItem::Create(session, core.Get(), name.GetString(), item.Out()))) {
    // The marker for an empty buddy icon is a real item with a known id. It is recognised by its
    // hexadecimal id and treated as no item at all.
    VARIANT hex;
    DwemVarInit(&hex);
    if (SUCCEEDED(item->get_Property(QelPixoItemProp_IdHex, &hex)) && hex.vt == VT_BSTR &&
        QUIB::TBstr(hex.bstrVal).CompareNoCase(kEmptyIconHex) == 0)
      item.Reset();
    DwemVarClear(&hex);
  }
  // Without an item, S_OK with an empty variant says the person has none, while QEL_E_NOT_FOUND
  // says no information has arrived yet.
  if (!item) return m_infoReceived ? S_OK : QEL_E_NOT_FOUND;
  if (expand && type == 2) {
    TQelPtr<TQelPixoItem> expanded;
    HRESULT hr = ExpandPixoText(item.Get(), expanded.Out());
    if (FAILED(hr)) return hr;
    item = std::move(expanded);
  }
  out->vt = VT_DISPATCH;
  // Detach passes the item's reference on to the variant.
  out->pdispVal = static_cast<IQelPixoItem*>(item.Detach());
  return S_OK;
}

// A copy of a status-text item with the away-message macros of its text expanded for
// the session's identity.
HRESULT TQelUser::ExpandPixoText(TQelPixoItem* item, TQelPixoItem** out) {
  // The expansion works on a clone so that the original keeps its macros and can be expanded again
  // later.
  HRESULT hr = TQelPixoUtils::CloneQelPixoItem(item, out);
  if (FAILED(hr)) return hr;
  TQelPtr<IPixoItem> core;
  char16_t* text = nullptr;
  char16_t* language = nullptr;
  // An item whose text cannot be read is no error: the caller gets the plain clone.
  if (FAILED((*out)->get_PixoItem(core.Out())) || FAILED(core->GetDataAsString(&text, &language)))
    return S_OK;
  QUIB::TBstr expanded;
  expanded.Attach(text);
  BSTR identity = nullptr;
  QUIB::TBstr own;
  // If the identity is unavailable, the macros are expanded with an empty name.
  if (SUCCEEDED(GetSession()->get_Identity(&identity))) own.Attach(identity);
  if (ExpandAutoresponseMacros(expanded, own) == S_OK)
    core->SetDataAsString(expanded.GetString(), language);
  QuibFreeString(language);
  return S_OK;
}

// The items of the new record that are new or changed, then the types that went.
HRESULT TQelUser::FirePixoChanges(TQelUser* before, IUser* old, IUser* now) {
  TQelPtr<IObjectList> items;
  int32_t count = 0;
  if (SUCCEEDED(now->GetAllPixoItems(items.Out())) && items) items->GetCount(&count);
  for (int32_t i = 0; i < count; ++i) {
    TQelPtr<IPixoItem> item;
    TQelPtr<IPixoItem> held;
    PixoItemType type = -1;
    if (FAILED(items->GetObjectWithInterface(i, IID_IPixoItem, item.OutVoid())) || !item ||
        FAILED(item->GetType(&type)))
      continue;
    // An equal item of the same type in the old record means nothing changed for that type.
    if (SUCCEEDED(old->GetPixoItem(type, held.Out())) && held && held->IsEqual(item.Get()) == S_OK)
      continue;
    HRESULT hr = FirePixoChange(before, item.Get(), type);
    if (FAILED(hr)) return hr;
  }
  TQelPtr<IObjectList> oldItems;
  // The count must go back to zero, or a failed GetAllPixoItems would leave the first list's count
  // in force for the second.
  count = 0;
  if (SUCCEEDED(old->GetAllPixoItems(oldItems.Out())) && oldItems) oldItems->GetCount(&count);
  for (int32_t i = 0; i < count; ++i) {
    TQelPtr<IPixoItem> item;
    TQelPtr<IPixoItem> kept;
    PixoItemType type = -1;
    // Types the new record still has were dealt with in the first loop; only those it lacks are
    // reported here, with a null item.
    if (FAILED(oldItems->GetObjectWithInterface(i, IID_IPixoItem, item.OutVoid())) || !item ||
        FAILED(item->GetType(&type)) || SUCCEEDED(now->GetPixoItem(type, kept.Out())))
      continue;
    HRESULT hr = FirePixoChange(before, nullptr, type);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// Fires property 10000 + type for the user, so type 1 gives 10001. When the user is the session's
// own identity, the session's item is updated as well, with null for one that went, and the
// session reports the same property id as changed.
HRESULT TQelUser::FirePixoChange(TQelUser* before, IPixoItem* item, PixoItemType type) {
  FireChange(before, kPixoPropertyBase + type, S_OK);
  if (IsSelf() != S_OK) return S_OK;
  TQelSession* session = GetSession();
  HRESULT hr = session->SetPixoItem(type, item, true);
  if (FAILED(hr)) return hr;
  TQelEventArgs args;
  if (args.AddI4(kPixoPropertyBase + type))
    session->Events().FireEvent(QelEvent_OnPropertyChange, args);
  return S_OK;
}

HRESULT TQelUser::UpdateOfflineGroup(QelUserState state) {
  TQelSession* session = GetSession();
  TQelBuddyList* list = session ? session->BuddyList() : nullptr;
  // Without a list, or with the offline group not shown, there is nothing to move and the call
  // succeeds.
  if (!list || list->ShowOfflineBuddiesGroup() != S_OK) return S_OK;
  return list->HandleOfflineGroupBuddyStateChange(nullptr, this, state, true, true);
}

void TQelUser::FireFieldChanges(TQelUser* before, uint32_t mask) {
  // The table's order decides, not the bit values: a mask of 0xA fires OnlineTime (0x8) before
  // WarningPercent (0x2).
  for (const SFieldEvent& field : kFieldEvents)
    if (mask & field.bit) FireChange(before, field.property, S_OK);
}

void TQelUser::FireFlagsChange(TQelUser* before, IUser* old, IUser* now) {
  uint32_t oldFlags = 0, newFlags = 0;
  old->GetFlags(&oldFlags);
  now->GetFlags(&newFlags);
  // The ignored bit is masked out on both sides: going from 0x20 to 0 fires nothing, from 0x20 to
  // 0x1 does.
  if ((oldFlags & ~kPresenceFlag20) != (newFlags & ~kPresenceFlag20))
    FireChange(before, QelUserProp_Flags, S_OK);
}

HRESULT TQelUser::HandleStowbinChange(IStowerItem* before, IStowerItem* after, HRESULT result) {
  // Items are matched by object identity, so a change to another entry with the same name is
  // answered with S_FALSE.
  if (m_tempWatched || !after || after != m_item.Get()) return S_FALSE;
  TQelPtr<TQelUser> clone;
  HRESULT hr = Clone(clone.Out());
  if (FAILED(hr)) return hr;
  // Only the clone gets the old item; this user already holds the new one.
  clone->m_item.Assign(before);
  for (const SAttributeEvent& row : kAttributeEvents) {
    // Only a definite "not equal" fires. The result is passed on with the event, so the host also
    // learns of a failed change.
    if (TQelBuddyList::AreAttributesEqual(before, after, row.attribute) == S_FALSE)
      FireChange(clone.Get(), row.property, result);
  }
  return S_OK;
}

// Forgets the person's presence and announces state -1. S_FALSE tells the caller that the state
// was already unknown and no event was fired.
HRESULT TQelUser::Reset() {
  if (!m_record) return E_UNEXPECTED;
  if (GetUserState(m_record.Get()) == -1 && m_cachedState == -1) return S_FALSE;
  TQelPtr<TQelUser> clone;
  HRESULT hr = Clone(clone.Out());
  if (FAILED(hr)) return hr;
  // The record may be shared with the presence manager: forget presence in a copy.
  TQelPtr<IUser> copy;
  hr = m_record->Clone(copy.Out());
  if (FAILED(hr)) return hr;
  // Each bit except 0x1 is set, so the name survives; without it NormalName and the lookups built
  // on it would find nothing.
  copy->InvalidateFields(0xFFFFFFFEu);
  m_record = std::move(copy);
  m_cachedState = -1;
  FireChange(clone.Get(), QelUserProp_State, S_OK);
  return S_OK;
}

HRESULT TQelUser::HandleBuddyRemoved() {
  // A user that still has a stored item is still in the list, so only one whose item has been
  // cleared becomes a temporary buddy.
  if (m_item) return S_OK;
  return WatchTempBuddy(true);
}

// Has three outcomes: S_OK for the session's own identity, S_FALSE for someone else or an
// unavailable identity, and E_UNEXPECTED without a session. Callers must compare with S_OK,
// because S_FALSE also passes SUCCEEDED.
HRESULT TQelUser::IsSelf() {
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  BSTR identity = nullptr;
  HRESULT hr = session->get_Identity(&identity);
  if (FAILED(hr)) return S_FALSE;
  QUIB::TBstr own;
  own.Attach(identity);
  own.Normalize();
  return own.Compare(NormalName().GetString()) == 0 ? S_OK : S_FALSE;
}

HRESULT TQelUser::InBuddyList() {
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  TQelBuddyList* list = session->BuddyList();
  if (!list) return E_FAIL;
  BSTR name = nullptr;
  HRESULT hr = get_Name(&name);
  if (FAILED(hr)) return hr;
  TQelPtr<IQelUser> found;
  hr = list->GetBuddyByName(name, found.Out());
  QuibFreeString(name);
  // Not being in the list is reported as -1, which counts as a failure code. GetListProperty makes
  // an exception for it and reads it as false.
  return SUCCEEDED(hr) ? S_OK : -1;
}

// One group is enough: it must contain the name and have Attr106 readable as a false boolean. A
// missing or unreadable value does not count as false. If no group qualifies, only the session's
// own identity is trusted.
HRESULT TQelUser::TrustedAsBuddy() {
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  if (TQelBuddyList* list = session->BuddyList()) {
    const QUIB::TBstr name = NormalName();
    for (TQelGroup* group : list->Groups()) {
      TQelPtr<IQelUser> found;
      if (FAILED(group->GetBuddyByName(name.GetString(), found.Out()))) continue;
      VARIANT flag;
      DwemVarInit(&flag);
      if (SUCCEEDED(group->get_Property(QelGroupProp_Attr106, &flag)) && flag.vt == VT_BOOL &&
          flag.boolVal == VARIANT_FALSE)
        return S_OK;
    }
  }
  return IsSelf();
}

HRESULT TQelUser::WatchTempBuddy(bool on) {
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  HRESULT hr = session->WatchTempBuddy(this, on);
  // The flag follows the session's answer, so it stays as it was when the call fails.
  if (SUCCEEDED(hr)) m_tempWatched = on;
  return hr;
}

namespace {

// The value's type tag picks the setter. VT_EMPTY removes the attribute, whereas a null or empty
// string stores an empty one.
HRESULT WriteAttribute(IStowerItem* item, int32_t attribute, const VARIANT& value) {
  switch (value.vt) {
    case VT_EMPTY:
      return item->RemoveAttribute(attribute);
    case VT_BSTR:
      return item->SetAttributeAsString(attribute, value.bstrVal ? value.bstrVal : u"");
    case VT_UI1:
      return item->SetAttributeAsU08(attribute, value.bVal);
    case VT_UI2:
      return item->SetAttributeAsU16(attribute, value.uiVal);
    case VT_UI4:
      return item->SetAttributeAsU32(attribute, value.ulVal);
    default:
      return E_INVALIDARG;
  }
}

}  // namespace

// Writes one attribute to each stored entry of this name, because the same person can be in
// several groups and the entries should agree. Callers give the type the attribute is stored as,
// and an absent or empty value removes it.
HRESULT TQelUser::SetStowerItemAttr(int32_t attribute, VARTYPE type, const VARIANT* value) {
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  VARIANT converted;
  DwemVarInit(&converted);
  HRESULT hr = S_OK;
  // An empty value skips the conversion and leaves converted as VT_EMPTY, which WriteAttribute
  // takes as a removal.
  if (value && value->vt != VT_EMPTY) hr = DwemVarChangeType(&converted, value, type);
  if (FAILED(hr)) return hr;
  bool written = false;
  const QUIB::TBstr name = NormalName();
  if (TQelBuddyList* list = session->BuddyList()) {
    for (TQelGroup* group : list->Groups()) {
      TQelPtr<IStowerItem> item;
      // Groups without a stored form, or without this name, are passed over and are no failure.
      if (!group->Stored() || FAILED(group->Stored()->GetItemByName(name.GetString(), item.Out())))
        continue;
      hr = WriteAttribute(item.Get(), attribute, converted);
      if (FAILED(hr)) break;
      written = true;
    }
  }
  // The user's own item is written even if the loop has already reached it, which covers an item
  // that no group lookup returned.
  if (SUCCEEDED(hr) && m_item) {
    hr = WriteAttribute(m_item.Get(), attribute, converted);
    written = true;
  }
  // With no entry to write to, a friendly name is kept in the object until Update brings an item.
  // Other attributes are not kept, and the call still succeeds.
  if (SUCCEEDED(hr) && !written && attribute == StowerAttribute_FriendlyName &&
      converted.vt == VT_BSTR && !m_friendlyName.TryAssign(converted.bstrVal ? converted.bstrVal : u""))
    hr = E_OUTOFMEMORY;
  DwemVarClear(&converted);
  if (FAILED(hr)) return hr;
  HRESULT committed = session->Commit();
  // E_UNEXPECTED from the commit is let through as success; other failures are reported.
  return FAILED(committed) && committed != E_UNEXPECTED ? committed : S_OK;
}

HRESULT TQelUser::Block(bool block) {
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  TQelPtr<IStowbinManager> manager;
  TQelPtr<IStowbin> stowbin;
  HRESULT hr = session->GetStowbinManager(manager.Out());
  if (SUCCEEDED(hr)) hr = manager->GetStowbin(stowbin.Out());
  if (FAILED(hr)) return hr;
  BSTR name = nullptr;
  hr = get_Name(&name);
  if (FAILED(hr)) return hr;
  CavMode before = 0, after = 0;
  // The privacy mode is read before and after the call, so that a change of mode caused by the
  // blocking can be reported too.
  stowbin->GetCavMode(&before);
  hr = block ? stowbin->BlockUser(name) : stowbin->UnblockUser(name);
  QuibFreeString(name);
  if (FAILED(hr)) return hr;
  // Only S_OK leads to events; another success code goes straight to the commit.
  if (hr == S_OK) {
    // The user object itself is not altered by blocking, so it stands for both the old and the new
    // side.
    FireChange(this, QelUserProp_Blocked, S_OK);
    stowbin->GetCavMode(&after);
    TQelPreferences* prefs = session->Prefs();
    if (prefs && after != before) prefs->FirePreferenceChange(u"qelos.privacy.mode", S_OK);
    if (prefs)
      prefs->FirePreferenceChange(after == CavMode_DenySome ? u"qelos.privacy.deniedUsers"
                                                            : u"qelos.privacy.permittedUsers",
                                  S_OK);
  }
  return session->Commit();
}

// Hosts get the old user, the new user, the property and the result, in that order. A null before
// is replaced by this user, and without a session the event is dropped silently.
void TQelUser::FireChange(TQelUser* before, int32_t property, HRESULT result) {
  TQelSession* session = GetSession();
  if (!session) return;
  TQelEventArgs args;
  if (!args.AddDispatch(before ? before : this) || !args.AddDispatch(this) ||
      !args.AddI4(property) || !args.AddI4(result))
    return;
  session->Events().FireEvent(QelEvent_OnUserChange, args);
}

QUIB::TBstr TQelUser::EscapeKeyName(const char16_t* name) {
  QUIB::TBstr escaped(name ? name : u"");
  // The percent sign must be escaped first, or the one in "%2E" would be escaped again. "a.b%"
  // becomes "a%2Eb%25".
  escaped.Replace(u"%", u"%25");
  escaped.Replace(u".", u"%2E");
  return escaped;
}

HRESULT TQelUser::FirePreferenceChange(int32_t property) {
  TQelSession* session = GetSession();
  const char16_t* pattern = BuddyKeyPattern(property);
  // Only the friendly name, the e-mail address and the note have a preference key; other
  // properties end here.
  if (!session || !pattern || !session->Prefs()) return E_UNEXPECTED;
  BSTR name = nullptr;
  HRESULT hr = get_Name(&name);
  if (FAILED(hr)) return hr;
  QUIB::TBstr key(pattern);
  // Dots separate the parts of a key, so the name must be escaped: the friendly name of "a.b" is
  // reported as qelos.buddies.a%2Eb.friendlyName.
  key.Replace(u"%s", EscapeKeyName(name).GetString());
  QuibFreeString(name);
  TQelEventArgs args;
  if (!args.AddBstr(key.GetString()) || !args.AddI4(S_OK)) return E_OUTOFMEMORY;
  session->Events().FireEvent(QelEvent_OnPreferenceChange, args);
  return S_OK;
}

// IUnknown

HRESULT TQelUser::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // This id gives library code the concrete class instead of an interface, so the pointer is not
  // cast to IQelUser.
  if (iid == IID_TQelUser) {
    AddRef();
    *out = this;
    return S_OK;
  }
  if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IQelUser) return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IQelUser*>(this);
  return S_OK;
}

// IQelUser

HRESULT TQelUser::get_Name(BSTR* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_record) return E_UNEXPECTED;
  // The name is returned as the record has it, without normalising; the caller frees it.
  return m_record->GetScreenName(out);
}

HRESULT TQelUser::get_Groups(VARIANT* out) {
  if (!out) return E_POINTER;
  DwemVarClear(out);
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  // The pointers are borrowed from the list for the length of this call. Without a buddy list the
  // host gets an array of no groups.
  std::vector<IDispatch*> groups;
  if (TQelBuddyList* list = session->BuddyList()) {
    const QUIB::TBstr name = NormalName();
    for (TQelGroup* group : list->Groups()) {
      TQelPtr<IQelUser> found;
      if (SUCCEEDED(group->GetBuddyByName(name.GetString(), found.Out())))
        groups.push_back(static_cast<IQelGroup*>(group));
    }
  }
  return QelDispatchArray(groups, out);
}

HRESULT TQelUser::get_Property(QelUserProp id, VARIANT* out) {
  if (!out) return E_POINTER;
  *out = VARIANT{};  // zeroed, not cleared: a host may pass an uninitialised one
  if (!m_record) return E_UNEXPECTED;
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  // This range must be tested before the switch, whose default would refuse these ids as unknown.
  if (id >= kPixoPropertyBase && id < kPixoPropertyBase + kPixoTypes)
    return GetQelPixoItem(id - kPixoPropertyBase, true, out);
  switch (static_cast<int32_t>(id)) {
    case QelUserProp_Session:
      out->vt = VT_DISPATCH;
      out->pdispVal = session->AsDispatch();
      // The variant's owner will release the pointer when clearing it, so it needs a reference of
      // its own.
      out->pdispVal->AddRef();
      return S_OK;
    case QelUserProp_FriendlyName:
      // A name still waiting for a stored entry takes precedence over the stored one.
      if (!m_friendlyName.IsEmpty()) return TakeString(m_friendlyName.Copy(), out);
      return StoredString(m_item.Get(), StowerAttribute_FriendlyName, out);
    case QelUserProp_EmailAddress:
      return StoredString(m_item.Get(), StowerAttribute_EmailAddress, out);
    case QelUserProp_Note:
      return StoredString(m_item.Get(), StowerAttribute_Note, out);
    case QelUserProp_FrequencyScore:
    case QelUserProp_Date340:
      return GetStoredProperty(id, out);
    case QelUserProp_Blocked:
    case QelUserProp_Ignored:
    case QelUserProp_InBuddyList:
    case QelUserProp_TrustedAsBuddy:
      return GetListProperty(id, out);
    case QelUserProp_Profile:
    case QelUserProp_AwayMessage:
    case QelUserProp_LocateInfo1024:
      // These texts are not at hand in the object; the host has to ask for them through
      // RequestProperty.
      return QEL_E_MUST_REQUEST;
    case 200:
      return E_NOTIMPL;
    case 100000:
    case 100001:
    case 100002: {
      static constexpr int32_t kConstants[] = {64, 97, 80};
      out->vt = VT_I4;
      // The id's distance from 100000 is the index, so 100001 gives 97.
      out->lVal = kConstants[id - 100000];
      return S_OK;
    }
    default:
      return GetRecordProperty(id, out);
  }
}

// Relies on get_Property having checked m_record and zeroed out. The type tag is set before the
// record is asked, so on failure out can carry a tag although no value was delivered.
HRESULT TQelUser::GetRecordProperty(QelUserProp id, VARIANT* out) {
  HRESULT hr = S_OK;
  switch (id) {
    case QelUserProp_Name:
      out->vt = VT_BSTR;
      return m_record->GetScreenName(&out->bstrVal);
    case QelUserProp_State:
      out->vt = VT_I4;
      out->lVal = GetUserState(m_record.Get());
      return S_OK;
    case QelUserProp_Flags:
      out->vt = VT_UI4;
      return m_record->GetFlags(&out->ulVal);
    case QelUserProp_OnlineTime:
      out->vt = VT_I4;
      return m_record->GetOnlineTime(&out->lVal);
    case QelUserProp_IdleTime:
      out->vt = VT_I4;
      return m_record->GetIdleTime(&out->lVal);
    case QelUserProp_WarningPercent:
      out->vt = VT_I4;
      return m_record->GetWarningPercent(&out->lVal);
    case QelUserProp_HasImSegmentor: {
      // Only the existence of a segmentor matters, so its reference is given back at once.
      IImSegmentor* segmentor = nullptr;
      hr = m_record->GetImSegmentor(&segmentor);
      if (segmentor) segmentor->Release();
      SetBool(out, SUCCEEDED(hr) && segmentor);
      return S_OK;
    }
    case QelUserProp_Capabilities:
      return GetCapabilitiesProperty(out);
    case QelUserProp_Certificate:
      return GetCertificateProperty(out);
    case QelUserProp_BuddyFeedUpdateTime:
      return GetBuddyFeedTimeProperty(out);
    case QelUserProp_BuddyFeedUrl: {
      BSTR url = nullptr;
      hr = GetBuddyFeedUrl(&url);
      return FAILED(hr) ? hr : TakeString(url, out);
    }
    default:
      return E_INVALIDARG;
  }
}

HRESULT TQelUser::GetStoredProperty(QelUserProp id, VARIANT* out) {
  if (!m_item) return QEL_E_NOT_FOUND;
  if (id == QelUserProp_FrequencyScore) {
    double score = 0.0;
    // A missing score reads as 0.0 with success, unlike a missing date, which is reported as not
    // found.
    if (FAILED(m_item->GetFrequencyScore(&score))) score = 0.0;
    out->vt = VT_R8;
    out->dblVal = score;
    return S_OK;
  }
  uint32_t seconds = 0;
  if (FAILED(m_item->GetAttributeAsUnsignedInteger(StowerAttribute_Date, &seconds)))
    return QEL_E_NOT_FOUND;
  DATE date = 0;
  HRESULT hr = DwemUnixTimeToVarTime(static_cast<int32_t>(seconds), &date);
  if (FAILED(hr)) return hr;
  out->vt = VT_DATE;
  out->date = date;
  return S_OK;
}

// Gathers a yes-or-no answer as an HRESULT: S_OK is true, other success codes are false. The
// caller has already made sure of the session.
HRESULT TQelUser::GetListProperty(QelUserProp id, VARIANT* out) {
  TQelSession* session = GetSession();
  HRESULT answer = S_FALSE;
  switch (id) {
    case QelUserProp_Blocked: {
      TQelPtr<IStowbinManager> manager;
      TQelPtr<IStowbin> stowbin;
      // Who is blocked is known only while the stowbin is in use; otherwise the host is told that
      // the session is not online, not that the user is unblocked.
      if (session->StowbinMode() != EStowbinMode::InUse || FAILED(session->GetStowbinManager(manager.Out())) ||
          FAILED(manager->GetStowbin(stowbin.Out())))
        return QEL_E_NOT_ONLINE;
      BSTR name = nullptr;
      HRESULT hr = get_Name(&name);
      if (FAILED(hr)) return hr;
      answer = stowbin->IsUserBlocked(name);
      QuibFreeString(name);
      break;
    }
    case QelUserProp_Ignored: {
      BSTR name = nullptr;
      HRESULT hr = get_Name(&name);
      if (FAILED(hr)) return hr;
      answer = session->IsUserIgnored(name);
      QuibFreeString(name);
      break;
    }
    case QelUserProp_InBuddyList:
      answer = InBuddyList();
      break;
    default:
      answer = TrustedAsBuddy();
      break;
  }
  // The -1 from InBuddyList is an ordinary "no"; other failures are passed on and leave out empty.
  if (FAILED(answer) && answer != -1) return answer;
  SetBool(out, answer == S_OK);
  return S_OK;
}

HRESULT TQelUser::put_Property(QelUserProp id, VARIANT value) {
  if (!m_record) return E_UNEXPECTED;
  switch (id) {
    case QelUserProp_FriendlyName:
    case QelUserProp_EmailAddress:
    case QelUserProp_Note: {
      HRESULT hr = SetStowerItemProperty(id, value);
      // By now the user-change event has been fired, so hosts see it before the preference event.
      // A failure here does not undo the stored value and is not reported.
      if (SUCCEEDED(hr)) FirePreferenceChange(id);
      return hr;
    }
    case QelUserProp_Blocked: {
      VARIANT flag;
      DwemVarInit(&flag);
      HRESULT hr = DwemVarChangeType(&flag, &value, VT_BOOL);
      return FAILED(hr) ? hr : Block(flag.boolVal != VARIANT_FALSE);
    }
    case QelUserProp_Ignored:
      return SetIgnored(value);
    case QelUserProp_Date340:
      return SetDate(value);
    default:
      return E_INVALIDARG;
  }
}

HRESULT TQelUser::SetStowerItemProperty(QelUserProp id, const VARIANT& value) {
  // The friendly name is the default; put_Property calls this with just the three ids handled
  // here.
  int32_t attribute = StowerAttribute_FriendlyName;
  if (id == QelUserProp_EmailAddress) attribute = StowerAttribute_EmailAddress;
  if (id == QelUserProp_Note) attribute = StowerAttribute_Note;
  HRESULT hr = SetStowerItemAttr(attribute, VT_BSTR, &value);
  if (SUCCEEDED(hr)) FireChange(this, id, S_OK);
  return hr;
}

// Ignoring is kept as an indexed list in the preferences, not in the stored entry, and no
// user-change event is fired here.
HRESULT TQelUser::SetIgnored(const VARIANT& value) {
  TQelSession* session = GetSession();
  if (!session || !session->Prefs()) return E_UNEXPECTED;
  VARIANT flag;
  DwemVarInit(&flag);
  HRESULT hr = DwemVarChangeType(&flag, &value, VT_BOOL);
  if (FAILED(hr)) return hr;
  BSTR name = nullptr;
  hr = get_Name(&name);
  if (FAILED(hr)) return hr;
  TQelPreferences* prefs = session->Prefs();
  hr = flag.boolVal != VARIANT_FALSE
           ? prefs->AddIndexedString(u"qelos.privacy.ignoredUsers", name)
           : prefs->ResetIndexedString(u"qelos.privacy.ignoredUsers", name);
  QuibFreeString(name);
  return hr;
}

HRESULT TQelUser::SetDate(const VARIANT& value) {
  VARIANT date;
  DwemVarInit(&date);
  HRESULT hr = DwemVarChangeType(&date, &value, VT_DATE);
  if (FAILED(hr)) return hr;
  int32_t seconds = 0;
  // Dates are stored as seconds since 1970 and pass through a signed 32-bit number, so a date
  // beyond 2038 does not fit.
  hr = DwemVarTimeToUnixTime(date.date, &seconds);
  if (FAILED(hr)) return hr;
  VARIANT stored;
  DwemVarInit(&stored);
  stored.vt = VT_UI4;
  stored.ulVal = static_cast<uint32_t>(seconds);
  hr = SetStowerItemAttr(StowerAttribute_Date, VT_UI4, &stored);
  if (SUCCEEDED(hr)) FireChange(this, QelUserProp_Date340, S_OK);
  return hr;
}

// Answers through an event when the property can be read now, and otherwise hands the request to
// the locate manager. In the first case the transaction id is given out only once the event has
// been queued.
HRESULT TQelUser::RequestProperty(QelUserProp id, int32_t* transactionId) {
  if (!transactionId) return E_POINTER;
  *transactionId = 0;
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  VARIANT value;
  DwemVarInit(&value);
  HRESULT hr = get_Property(id, &value);
  if (SUCCEEDED(hr)) {
    int32_t id32 = TQelContext::GetNextTransId();
    TQelEventArgs args;
    bool filled = args.AddDispatch(this) && args.AddI4(id) && args.AddI4(id32) &&
                  args.AddI4(S_OK) && args.AddVariant(value);
    DwemVarClear(&value);
    if (!filled) return E_OUTOFMEMORY;
    // Deferring the event lets the caller receive the transaction id before the result that refers
    // to it arrives.
    hr = session->Events().FireEventDeferred(QelEvent_OnUserRequestPropertyResult, args);
    if (SUCCEEDED(hr)) *transactionId = id32;
    return hr;
  }
  // Ids 100 to 131 ask the locate manager for type 1 << (id - 100); higher ids of the
  // range name no type and keep the property's failure.
  if (id >= 100 && id < 132) {
    TQelLocateManager* locate = session->LocateManager();
    if (!locate) return E_OUTOFMEMORY;
    return locate->RequestLocate(this, 1u << (id - 100), transactionId, nullptr);
  }
  return id == 200 ? E_NOTIMPL : hr;
}

HRESULT TQelUser::Report(VARIANT_BOOL anonymous, const char16_t* text, int32_t* transactionId) {
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  // Comparing with VARIANT_FALSE makes any non-zero value count as anonymous, not just
  // VARIANT_TRUE.
  return session->ReportUser(this, anonymous != VARIANT_FALSE, text, transactionId);
}

}  // namespace QELOS
