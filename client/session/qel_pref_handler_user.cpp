/*
 * Maps per-buddy keys to properties of a user and lists the levels below "qelos.buddies". GetValue
 * and SetValue find the user with GetUser and pass Param1() on as the property. GetChildSpecifiers
 * chooses its list by the depth of the key: the root walks the groups of the session's buddy list,
 * a key with one more level gets the fixed field keys, and a deeper key adds nothing.
 */
#include "client/session/qel_pref_handler_user.h"

#include "client/conversations/qel_buddy_list.h"
#include "client/conversations/qel_user.h"
#include "client/session/qel_session.h"
#include "interfaces/dwem_api.h"
#include "interfaces/qel_types.h"
#include "runtime/alloc_string.h"

namespace QELOS {
namespace {

constexpr char16_t kBuddies[] = u"qelos.buddies";
// The per-buddy keys, in the order they are listed.
constexpr const char16_t* kFieldKeys[] = {
    u"qelos.buddies.%s.cellNumber",   u"qelos.buddies.%s.emailAddress",
    u"qelos.buddies.%s.friendlyName", u"qelos.buddies.%s.note",
    u"qelos.buddies.%s.otherPhoneNumber", u"qelos.buddies.%s.phoneNumber",
    u"qelos.buddies.%s.smsNumber",    u"qelos.buddies.%s.workPhoneNumber"};

// The normalised name of a user as a key level (empty when it cannot be read): "%"
// and "." written "%25" and "%2E", so that the key leads back to the user.
QUIB::TBstr NormalName(IQelUser* user) {
  BSTR name = nullptr;
  QUIB::TBstr text;
  if (SUCCEEDED(user->get_Name(&name)) && name) text = name;
  QuibFreeString(name);
  // Normalising works on the plain name and so comes before escaping; in the reverse order it
  // would be given the "%" sequences.
  text.Normalize();
  return TQelUser::EscapeKeyName(text.GetString());
}

}  // namespace

HRESULT TQelPrefHandlerUser::GetValue(const char16_t* key, VARIANT* out) {
  if (!key || !out) return E_POINTER;
  TQelPtr<TQelUser> user;
  HRESULT hr = GetUser(user.Out());
  if (FAILED(hr)) return hr;
  return user->get_Property(static_cast<QelUserProp>(Param1()), out);
}

HRESULT TQelPrefHandlerUser::SetValue(const char16_t* key, const VARIANT& value) {
  if (!key) return E_POINTER;
  TQelPtr<TQelUser> user;
  HRESULT hr = GetUser(user.Out());
  if (SUCCEEDED(hr)) hr = user->SetStowerItemProperty(static_cast<QelUserProp>(Param1()), value);
  // Success codes of the write are folded into one, so callers cannot tell an unchanged field from
  // a changed one.
  return FAILED(hr) ? hr : QEL_S_CHANGE_ACCEPTED;
}

HRESULT TQelPrefHandlerUser::GetChildSpecifiers(const char16_t* key, SAFEARRAY*& array) {
  if (!key) return E_POINTER;
  if (QuibCompareNoCase(key, kBuddies) == 0) return AddBuddyKeys(array);
  QUIB::TBstr name(key);
  // A dot that remains after the prefix is cut means a level below the buddy, as in
  // "qelos.buddies.ann.note". A dot within a name does not count here, as it is written "%2E".
  if (!TrimLeft(name, kBuddies, true) || name.IsEmpty() || name.Find(u'.') >= 0) return S_OK;
  return AddFieldKeys(name, array);
}

HRESULT TQelPrefHandlerUser::AddBuddyKeys(SAFEARRAY*& array) {
  TQelBuddyList* list = Session() ? Session()->BuddyList() : nullptr;
  // Without a session or a buddy list there is nothing to list, which is a success and leaves the
  // array as it was.
  if (!list) return S_OK;
  int32_t groups = 0;
  HRESULT hr = list->get_GroupCount(&groups);
  // Both loop conditions test hr, so a failure in the inner loop also ends the outer one and
  // reaches the return below.
  for (int32_t g = 0; SUCCEEDED(hr) && g < groups; ++g) {
    TQelPtr<IQelGroup> group;
    hr = list->GetGroupByIndex(g, group.Out());
    int32_t count = 0;
    if (SUCCEEDED(hr)) hr = group->get_BuddyCount(&count);
    for (int32_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
      TQelPtr<IQelUser> user;
      hr = group->GetBuddyByIndex(i, user.Out());
      if (FAILED(hr)) break;
      QUIB::TBstr child(kBuddies);
      if (!child.TryAppend(u'.')) return E_OUTOFMEMORY;
      if (!child.TryAppend(NormalName(user.Get()))) return E_OUTOFMEMORY;
      hr = AddToArray(child.GetString(), array);
    }
  }
  return FAILED(hr) ? hr : S_OK;
}

HRESULT TQelPrefHandlerUser::AddFieldKeys(const QUIB::TBstr& name, SAFEARRAY*& array) {
  for (const char16_t* pattern : kFieldKeys) {
    QUIB::TBstr child(pattern);
    // The name was cut from the caller's key and is still escaped; escaping it again would turn
    // "%2E" into "%252E" and name another user.
    child.Replace(u"%s", name.GetString());
    HRESULT hr = AddToArray(child.GetString(), array);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

}  // namespace QELOS
