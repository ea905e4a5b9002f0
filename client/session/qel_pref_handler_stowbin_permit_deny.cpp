/*
 * Reads and writes the deny, permit and ignore lists as preferences, either whole or one sorted
 * entry at a time. Edits of single names follow one path: GetList fetches the sorted names, the
 * caller changes that copy, and SetList compares it with a fresh read, writes the whole list and
 * announces the users that differ. Ignored names can sit both in the stored list and under
 * numbered keys behind the preferences hook, so GetList merges the two and SetIgnoreList rewrites
 * both. HandleStowbinChanges covers the other direction: it walks reported changes and fires user
 * notices before list notices.
 */
#include "client/session/qel_pref_handler_stowbin_permit_deny.h"

#include <utility>
#include <vector>

#include "client/session/qel_preferences.h"
#include "client/session/qel_session.h"
#include "client/session/qel_string_lists.h"
#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "interfaces/net_lists.h"
#include "interfaces/qel_prefs.h"
#include "interfaces/qel_types.h"
#include "runtime/alloc_string.h"

namespace QELOS {
namespace {

// The values are compared with Param1() and index kListKeys, so the order of the two must stay the
// same.
enum EList : int32_t { kDeny = 0, kIgnore = 1, kPermit = 2, kTempPermit = 3 };
// There is no fourth entry for kTempPermit, so an index has to be checked against kPermit before
// it is used here.
constexpr const char16_t* kListKeys[] = {u"qelos.privacy.deniedUsers", u"qelos.privacy.ignoredUsers",
                                         u"qelos.privacy.permittedUsers"};
constexpr char16_t kIgnoreKey[] = u"qelos.privacy.ignoredUsers";
constexpr int32_t kBlockedProp = 5;
constexpr int32_t kIgnoredProp = 6;

HRESULT NewList(IStringList** out) {
  HRESULT hr = DwemCreateSimpleInstance(CLSID_StringList, IID_IStringList, reinterpret_cast<void**>(out));
  // A success code with a null pointer is turned into E_OUTOFMEMORY, so callers may use the list
  // after checking the result alone.
  return FAILED(hr) || !*out ? (FAILED(hr) ? hr : E_OUTOFMEMORY) : S_OK;
}

// A list getter's answer, a missing list counting as empty.
HRESULT ListOrEmpty(HRESULT hr, TQelPtr<IStringList>& list) {
  // The list is passed by reference, so it already holds what the getter in the first argument
  // stored. Only QEL_E_NOT_FOUND, or success with a null list, becomes a new empty list; other
  // failures go back to the caller.
  if (SUCCEEDED(hr) && list) return S_OK;
  if (FAILED(hr) && hr != QEL_E_NOT_FOUND) return hr;
  list.Reset();
  return NewList(list.Out());
}

// The names of a value kept by the host: an array of names or one name.
HRESULT NamesOf(const VARIANT& value, IStringList** out) {
  *out = nullptr;
  if (value.vt & VT_ARRAY) return SafeArrayToStringList(value.parray, out);
  HRESULT hr = NewList(out);
  // An empty string, or a value that is neither array nor string, leaves the new list empty and
  // still succeeds.
  if (SUCCEEDED(hr) && value.vt == VT_BSTR && value.bstrVal && *value.bstrVal)
    hr = (*out)->AddString(value.bstrVal);
  return hr;
}

// The changed users of one kind, once each by normalised name, with their results.
struct SChanges {
  std::vector<std::pair<QUIB::TBstr, HRESULT>> users;
  // Users are compared by normalised name and the first result wins. Adding the before and after
  // items of one change therefore records a user once if the name stayed the same, and both users
  // if it differs. A null item or one without a name is skipped.
  void Add(IStowerItem* item, HRESULT result) {
    char16_t* name = nullptr;
    if (!item || FAILED(item->GetName(&name)) || !name) {
      QuibFreeString(name);
      return;
    }
    QUIB::TBstr normal(name);
    QuibFreeString(name);
    normal.Normalize();
    for (const auto& user : users)
      if (user.first.Compare(normal.GetString()) == 0) return;
    users.emplace_back(normal, result);
  }
};

// A list's change state while the server's changes are walked.
struct SListChange {
  bool changed = false;
  HRESULT result = S_OK;
  // Keeps the first result that is not S_OK: S_OK, E_FAIL, E_ABORT leaves E_FAIL. Later successes
  // do not overwrite it.
  void Keep(HRESULT r) {
    changed = true;
    if (result == S_OK) result = r;
  }
};

// Either side of a change may be null, so one matching side is enough.
bool IsOf(IStowerItem* before, IStowerItem* after, const GUID& id) {
  return (before && before->IsOfClass(id) == S_OK) || (after && after->IsOfClass(id) == S_OK);
}

}  // namespace

// Accepts decimal digits only, so signs and blanks fail while leading zeros pass ("007" is 7).
// *index is written only on success.
HRESULT TQelPrefHandlerStowbinPermitDeny::EntryIndex(int32_t* index) {
  if (Tokens().GetCount() != 1 || Tokens()[0].IsEmpty()) return E_INVALIDARG;
  const QUIB::TBstr& token = Tokens()[0];
  int64_t value = 0;
  for (int i = 0; i < token.GetLength(); ++i) {
    const char16_t c = token.GetAt(i);
    // The size test comes before the multiplication, so value never exceeds 0x7FFFFFFF * 10 + 9,
    // which fits in 64 bits. The last digit can still push it over: 2147483648 passes the loop and
    // is stopped by the test after it.
    if (c < u'0' || c > u'9' || value > 0x7FFFFFFF) return E_INVALIDARG;
    value = value * 10 + (c - u'0');
  }
  if (value > 0x7FFFFFFF) return E_INVALIDARG;
  *index = static_cast<int32_t>(value);
  return S_OK;
}

HRESULT TQelPrefHandlerStowbinPermitDeny::GetList(IStringList** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!Session()) return E_UNEXPECTED;
  // After this test Param1() is kDeny, kIgnore or kPermit, so exactly one of the branches below
  // fills the list.
  if (Param1() == kTempPermit || Param1() < 0 || Param1() > kTempPermit) return E_NOTIMPL;
  TQelPtr<IStowbin> stowbin;
  HRESULT hr = GetStowbin(stowbin.Out());
  if (FAILED(hr)) return hr;
  TQelPtr<IStringList> list;
  if (Param1() == kDeny) hr = ListOrEmpty(stowbin->GetDenyList(list.Out()), list);
  if (Param1() == kPermit) hr = ListOrEmpty(stowbin->GetPermitList(list.Out()), list);
  if (Param1() == kIgnore) {
    hr = ListOrEmpty(stowbin->GetIgnoreList(list.Out()), list);
    TQelPtr<IQelPreferencesHook> hook;
    TQelPtr<IStringList> local;
    // The local names are optional. If the hook or its names cannot be read, the stored list alone
    // is the answer, but a failed merge fails the call.
    if (SUCCEEDED(hr) && SUCCEEDED(Session()->GetPrefsHook(hook.Out())) &&
        SUCCEEDED(GetLocalIgnoreList(hook.Get(), local.Out())) && local) {
      IStringList* merged = list.Get();
      // The merge takes the pointer by address, so it gets a reference of its own. Adopt then
      // takes over whatever pointer comes back, and the assignment drops the one held before.
      merged->AddRef();
      hr = MergeStringLists(&merged, local.Get());
      list = TQelPtr<IStringList>::Adopt(merged);
    }
  }
  // Entry keys are positions in this order. GetValue, SetValue, Reset and GetChildSpecifiers agree
  // on what an index means only because each reads the list through here.
  if (SUCCEEDED(hr)) hr = list->Sort(StringListSortOrder_Normal);
  if (FAILED(hr)) return hr;
  *out = list.Detach();
  return S_OK;
}

HRESULT TQelPrefHandlerStowbinPermitDeny::SetList(IStringList* list) {
  if (!list) return E_POINTER;
  TQelPtr<IStringList> current;
  HRESULT hr = GetList(current.Out());
  if (FAILED(hr)) return hr;
  TQelPtr<IStringList> onlyOld;
  TQelPtr<IStringList> onlyNew;
  // With {a, b} stored and {b, c} wanted, onlyOld is {a} and onlyNew is {c}; b keeps its state and
  // gets no notice. S_OK means no difference, and nothing is written.
  hr = CompareStringLists(current.Get(), list, onlyOld.Out(), onlyNew.Out(), true);
  if (FAILED(hr)) return hr;
  if (hr == S_OK) return QEL_S_UNCHANGED;
  TQelPtr<IStowbin> stowbin;
  hr = GetStowbin(stowbin.Out());
  if (FAILED(hr)) return hr;
  CavMode mode = 1;
  // An unreadable mode counts as 1, for which neither a deny nor a permit edit announces users.
  if (FAILED(stowbin->GetCavMode(&mode))) mode = 1;
  bool usersChange = true;
  switch (Param1()) {
    case kDeny:
      hr = stowbin->SetDenyList(list);
      // A deny edit is announced per user only in mode 4, a permit edit only in mode 3.
      // HandleStowbinChanges applies the same pairing, so the two must be changed together.
      usersChange = mode == 4;
      break;
    case kPermit:
      hr = stowbin->SetPermitList(list);
      usersChange = mode == 3;
      break;
    case kIgnore:
      hr = SetIgnoreList(stowbin.Get(), list);
      break;
    default:
      return E_NOTIMPL;
  }
  // This has to precede the FAILED test, since S_FALSE is a success code and would otherwise pass
  // as a complete write. SetIgnoreList never returns it, because it deals with leftover names
  // itself.
  if (hr == S_FALSE) return QEL_E_LIMIT_REACHED;
  if (FAILED(hr)) return hr;
  if (!usersChange) return S_OK;
  const int32_t property = Param1() == kIgnore ? kIgnoredProp : kBlockedProp;
  // Removed and added names both changed state, so both are announced inside one batch. The
  // closing call runs even when a notice failed, so that the batch does not stay open.
  FireChangeBatch(true);
  hr = FireUserChangeForList(onlyOld.Get(), property);
  if (SUCCEEDED(hr)) hr = FireUserChangeForList(onlyNew.Get(), property);
  FireChangeBatch(false);
  return FAILED(hr) ? hr : S_OK;
}

HRESULT TQelPrefHandlerStowbinPermitDeny::SetIgnoreList(IStowbin* stowbin, IStringList* list) {
  TQelPtr<IQelPreferencesHook> hook;
  HRESULT hr = Session()->GetPrefsHook(hook.Out());
  // The wanted list replaces the union of both places, so the old local names go first; otherwise
  // a name dropped from the list would come back at the next merge.
  if (SUCCEEDED(hr)) hr = ResetLocalIgnoreList(hook.Get());
  if (FAILED(hr)) return hr;
  // Any answer but S_OK, failures included, leads to the read-back below.
  if (stowbin->SetIgnoreList(list) == S_OK) return S_OK;
  // The server keeps what it can; the rest stays in the host's store.
  TQelPtr<IStringList> server;
  hr = ListOrEmpty(stowbin->GetIgnoreList(server.Out()), server);
  // The names the server holds are passed as the excluded ones. If {a, b, c} was wanted and {a, b}
  // was kept, only c is written, as "qelos.privacy.ignoredUsers.0".
  if (SUCCEEDED(hr)) hr = SetLocalIgnoreList(hook.Get(), server.Get(), list);
  return FAILED(hr) ? hr : S_OK;
}

HRESULT TQelPrefHandlerStowbinPermitDeny::GetLocalIgnoreList(IQelPreferencesHook* hook,
                                                             IStringList** out) {
  VARIANT value;
  DwemVarInit(&value);
  // A value directly under the key wins, and the numbered children are then not looked at.
  // Otherwise the names are gathered from the children one by one.
  if (SUCCEEDED(hook->GetValue(kIgnoreKey, &value))) {
    HRESULT hr = NamesOf(value, out);
    DwemVarClear(&value);
    return hr;
  }
  DwemVarClear(&value);
  VARIANT children;
  DwemVarInit(&children);
  HRESULT hr = hook->GetChildSpecifiers(kIgnoreKey, &children);
  // SafeArrayToStringList reads parray, so the type is checked first. The E_FAIL makes GetList go
  // on without local names.
  if (SUCCEEDED(hr) && children.vt != (VT_ARRAY | VT_VARIANT)) hr = E_FAIL;
  TQelPtr<IStringList> keys;
  if (SUCCEEDED(hr)) hr = SafeArrayToStringList(children.parray, keys.Out());
  DwemVarClear(&children);
  TQelPtr<IStringList> names;
  if (SUCCEEDED(hr)) hr = NewList(names.Out());
  int32_t count = 0;
  if (SUCCEEDED(hr)) hr = keys->GetCount(&count);
  for (int32_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
    char16_t* key = nullptr;
    hr = keys->GetString(i, &key);
    VARIANT name;
    // Initialised before the first call that can fail is tested, so the clear at the end of the
    // round is valid on each path.
    DwemVarInit(&name);
    if (SUCCEEDED(hr)) hr = hook->GetValue(key, &name);
    if (SUCCEEDED(hr)) hr = DwemVarChangeType(&name, &name, VT_BSTR);
    if (SUCCEEDED(hr)) hr = names->AddString(name.bstrVal ? name.bstrVal : u"");
    DwemVarClear(&name);
    QuibFreeString(key);
  }
  if (FAILED(hr)) return hr;
  *out = names.Detach();
  return S_OK;
}

HRESULT TQelPrefHandlerStowbinPermitDeny::SetLocalIgnoreList(IQelPreferencesHook* hook,
                                                             IStringList* excluded,
                                                             IStringList* names) {
  TQelPtr<IStringList> written;
  HRESULT hr = NewList(written.Out());
  int32_t count = 0;
  if (SUCCEEDED(hr)) hr = names->GetCount(&count);
  // Advances only when a name is written, so the keys run from 0 without gaps however many names
  // are skipped.
  uint32_t next = 0;
  for (int32_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
    char16_t* name = nullptr;
    hr = names->GetString(i, &name);
    int32_t at = 0;
    // A failed lookup means the name is absent. The second lookup keeps two spellings that
    // normalise alike from taking two keys.
    if (SUCCEEDED(hr) && FAILED(FindStringNormalized(excluded, name, 0, &at)) &&
        FAILED(FindStringNormalized(written.Get(), name, 0, &at))) {
      QUIB::TBstr key;
      if (!key.Format(u"qelos.privacy.ignoredUsers.%u", next++)) return E_OUTOFMEMORY;
      VARIANT value;
      DwemVarInit(&value);
      value.vt = VT_BSTR;
      // The variant needs its own copy: DwemVarClear frees it, while name is freed separately
      // below.
      value.bstrVal = QuibAllocString(name);
      hr = value.bstrVal ? hook->SetValue(key.GetString(), value) : E_OUTOFMEMORY;
      DwemVarClear(&value);
      if (SUCCEEDED(hr)) hr = written->AddString(name);
    }
    QuibFreeString(name);
  }
  return FAILED(hr) ? hr : S_OK;
}

HRESULT TQelPrefHandlerStowbinPermitDeny::ResetLocalIgnoreList(IQelPreferencesHook* hook) {
  VARIANT children;
  DwemVarInit(&children);
  // No children, or an answer of another shape, counts as nothing to reset and is not an error.
  if (FAILED(hook->GetChildSpecifiers(kIgnoreKey, &children)) ||
      children.vt != (VT_ARRAY | VT_VARIANT)) {
    DwemVarClear(&children);
    return S_OK;
  }
  int32_t lower = 0;
  int32_t upper = -1;
  HRESULT hr = DwemSafeArrayGetLBound(children.parray, 1, &lower);
  if (SUCCEEDED(hr)) hr = DwemSafeArrayGetUBound(children.parray, 1, &upper);
  // The keys come from an array fetched beforehand, so resetting one does not disturb the walk.
  // For an empty array upper is below lower and the loop does not run. The first failure ends it,
  // leaving the remaining keys in place.
  for (int32_t i = upper; SUCCEEDED(hr) && i >= lower; --i) {
    VARIANT child;
    DwemVarInit(&child);
    hr = DwemSafeArrayGetElement(children.parray, &i, &child);
    if (SUCCEEDED(hr) && child.vt != VT_BSTR) hr = DwemVarChangeType(&child, &child, VT_BSTR);
    if (SUCCEEDED(hr)) hr = hook->Reset(child.vt == VT_BSTR && child.bstrVal ? child.bstrVal : u"");
    DwemVarClear(&child);
  }
  DwemVarClear(&children);
  return FAILED(hr) ? hr : S_OK;
}

HRESULT TQelPrefHandlerStowbinPermitDeny::GetValue(const char16_t* key, VARIANT* out) {
  if (!key || !out) return E_POINTER;
  int32_t index = 0;
  if (!IsListKey()) {
    // The index is parsed before the list is fetched, so a malformed key fails without touching
    // the stored list.
    HRESULT hr = EntryIndex(&index);
    if (FAILED(hr)) return hr;
  }
  TQelPtr<IStringList> list;
  HRESULT hr = GetList(list.Out());
  if (FAILED(hr)) return hr;
  // Cleared only once the list is in hand, so the failures above leave the caller's value as it
  // was.
  DwemVarClear(out);
  if (IsListKey()) {
    SAFEARRAY* array = nullptr;
    hr = StringListToSafeArray(*list.Get(), &array);
    if (FAILED(hr)) return hr;
    out->vt = VT_ARRAY | VT_VARIANT;
    out->parray = array;
    return S_OK;
  }
  char16_t* name = nullptr;
  hr = list->GetString(index, &name);
  if (FAILED(hr)) return hr;
  out->vt = VT_BSTR;
  // The string from GetString passes to the caller inside *out, which is why it is not freed here.
  out->bstrVal = name;
  return S_OK;
}

HRESULT TQelPrefHandlerStowbinPermitDeny::SetValue(const char16_t* key, const VARIANT& value) {
  if (!key) return E_POINTER;
  if (IsListKey()) {
    if (!(value.vt & VT_ARRAY)) return E_INVALIDARG;
    TQelPtr<IStringList> list;
    HRESULT hr = SafeArrayToStringList(value.parray, list.Out());
    if (FAILED(hr)) return E_INVALIDARG;
    return ZoltToQelPutValueResult(SetList(list.Get()));
  }
  int32_t index = 0;
  HRESULT hr = EntryIndex(&index);
  if (FAILED(hr)) return hr;
  VARIANT text;
  DwemVarInit(&text);
  if (FAILED(DwemVarChangeType(&text, &value, VT_BSTR))) return E_INVALIDARG;
  // Copied before text is cleared, as the clear frees the string it points to.
  const QUIB::TBstr name(text.bstrVal ? text.bstrVal : u"");
  DwemVarClear(&text);
  TQelPtr<IStringList> list;
  hr = GetList(list.Out());
  int32_t count = 0;
  if (SUCCEEDED(hr)) hr = list->GetCount(&count);
  if (FAILED(hr)) return hr;
  // How far past the end the index lies does not matter: with three entries, 3 and 7 both append.
  // The name's later index comes from the sort and may differ from the one in the key.
  if (index >= count) {
    hr = list->AddString(name.GetString());
    return FAILED(hr) ? hr : ZoltToQelPutValueResult(SetList(list.Get()));
  }
  char16_t* present = nullptr;
  hr = list->GetString(index, &present);
  if (FAILED(hr)) return hr;
  const bool same = name.Compare(present ? present : u"") == 0;
  QuibFreeString(present);
  return same ? QEL_S_UNCHANGED : E_FAIL;
}

HRESULT TQelPrefHandlerStowbinPermitDeny::Reset(const char16_t* key) {
  if (!key) return E_POINTER;
  TQelPtr<IStringList> list;
  if (IsListKey()) {
    // Writing an empty list makes each name that was there count as removed in SetList, with the
    // same notices.
    HRESULT hr = NewList(list.Out());
    return FAILED(hr) ? hr : ZoltToQelPutValueResult(SetList(list.Get()));
  }
  int32_t index = 0;
  HRESULT hr = EntryIndex(&index);
  if (SUCCEEDED(hr)) hr = GetList(list.Out());
  if (SUCCEEDED(hr)) hr = list->RemoveString(index);
  return FAILED(hr) ? hr : ZoltToQelPutValueResult(SetList(list.Get()));
}

HRESULT TQelPrefHandlerStowbinPermitDeny::GetChildSpecifiers(const char16_t* key, SAFEARRAY*& array) {
  if (!key) return E_POINTER;
  // The range tests stand before the lookup in kListKeys, which has no entry for other values. A
  // key that is not this list's own succeeds and leaves the array unchanged.
  if (!IsListKey() || Param1() < kDeny || Param1() > kPermit ||
      QuibCompareNoCase(key, kListKeys[Param1()]) != 0)
    return S_OK;
  TQelPtr<IStringList> list;
  HRESULT hr = GetList(list.Out());
  int32_t count = 0;
  if (SUCCEEDED(hr)) hr = list->GetCount(&count);
  for (int32_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
    QUIB::TBstr child;
    if (!child.Format(u"%s.%d", kListKeys[Param1()], i)) return E_OUTOFMEMORY;
    hr = AddToArray(child.GetString(), array);
  }
  return FAILED(hr) ? hr : S_OK;
}

HRESULT TQelPrefHandlerStowbinPermitDeny::AddIndexedString(const char16_t* key, const char16_t* text) {
  if (!key || !text) return E_POINTER;
  if (!Session() || !Session()->Prefs()) return E_UNEXPECTED;
  if (Param1() == kTempPermit) return E_NOTIMPL;
  VARIANT children;
  DwemVarInit(&children);
  // Serves only as a check that the host reports an array of children for the key; the children
  // themselves are dropped.
  HRESULT hr = Session()->Prefs()->GetChildSpecifiers(key, &children);
  if (FAILED(hr)) return hr;
  if (children.vt != (VT_ARRAY | VT_VARIANT)) {
    DwemVarClear(&children);
    return E_UNEXPECTED;
  }
  DwemVarClear(&children);
  // The next index is past every entry: the name is appended.
  TQelPtr<IStringList> list;
  hr = GetList(list.Out());
  int32_t at = 0;
  // Names are matched in normalised form, so another spelling of a listed user is not added again.
  if (SUCCEEDED(hr) && SUCCEEDED(FindStringNormalized(list.Get(), text, 0, &at))) return QEL_S_UNCHANGED;
  if (SUCCEEDED(hr)) hr = list->AddString(text);
  return FAILED(hr) ? hr : ZoltToQelPutValueResult(SetList(list.Get()));
}

HRESULT TQelPrefHandlerStowbinPermitDeny::ResetIndexedString(const char16_t* key, const char16_t* text) {
  if (!key || !text) return E_POINTER;
  TQelPtr<IStringList> list;
  HRESULT hr = GetList(list.Out());
  if (FAILED(hr)) return hr;
  int32_t index = 0;
  // A name that is not found leaves nothing to remove, so the result is "unchanged" and no write
  // follows.
  if (FAILED(FindStringNormalized(list.Get(), text, 0, &index))) return QEL_S_UNCHANGED;
  hr = list->RemoveString(index);
  return FAILED(hr) ? hr : ZoltToQelPutValueResult(SetList(list.Get()));
}

HRESULT TQelPrefHandlerStowbinPermitDeny::HandleStowbinChanges(IUnknown* changes) {
  TQelPtr<IStowbin> stowbin;
  HRESULT hr = GetStowbin(stowbin.Out());
  // Without a connection there is nothing to announce, so this counts as success.
  if (FAILED(hr)) return hr == QEL_E_NOT_ONLINE ? S_OK : hr;
  CavMode mode = 1;
  if (FAILED(stowbin->GetCavMode(&mode))) mode = 1;
  SListChange deny, permit, ignore;
  SChanges blocked, ignored;
  hr = QelForEachItemChange(changes, [&](StowbinChangeKind, IStowerItem* before,
                                         IStowerItem* after, IError* error) -> HRESULT {
    if (deny.result != S_OK && permit.result != S_OK && ignore.result != S_OK) return S_OK;
    const HRESULT r = MapStowbinError(error);
    SChanges* record = nullptr;
    // The chain assigns each change to one list at most. Permit and deny share the blocked record,
    // but only the list that the current mode puts into effect feeds it.
    if (IsOf(before, after, SBID_Permit)) {
      permit.Keep(r);
      if (mode == 3) record = &blocked;
    } else if (IsOf(before, after, SBID_Deny)) {
      deny.Keep(r);
      if (mode == 4) record = &blocked;
    } else if (IsOf(before, after, SBID_Ignore)) {
      ignore.Keep(r);
      record = &ignored;
    }
    if (record) {
      record->Add(before, r);
      record->Add(after, r);
    }
    return S_OK;
  });
  if (FAILED(hr)) return hr;
  // Users are announced after the walk, when duplicates have been merged.
  if (deny.changed || permit.changed)
    for (const auto& user : blocked.users) FireUserChangeForUserName(user.first.GetString(), kBlockedProp, user.second);
  if (ignore.changed)
    for (const auto& user : ignored.users) FireUserChangeForUserName(user.first.GetString(), kIgnoredProp, user.second);
  // Each list is announced once, however many of its items changed, with the first result that was
  // not S_OK. A failed notice stops the ones after it.
  if (deny.changed) hr = FirePreferenceChange(kListKeys[kDeny], deny.result);
  if (SUCCEEDED(hr) && permit.changed) hr = FirePreferenceChange(kListKeys[kPermit], permit.result);
  if (SUCCEEDED(hr) && ignore.changed) hr = FirePreferenceChange(kListKeys[kIgnore], ignore.result);
  return FAILED(hr) ? hr : S_OK;
}

}  // namespace QELOS
