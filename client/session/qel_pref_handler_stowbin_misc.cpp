/*
 * Maps four kinds of preference onto the stored list, chosen by Param1: mode and permit mask
 * through the list's own calls, web presence as an attribute of the privacy item, and custom data
 * as items named by a GUID string. Writing the mode or mask also compares the blocked users before
 * and after and fires user events for the differences. Server changes take another route: each
 * item change is checked for preference events first, and the blocked events follow once after the
 * walk.
 */
#include "client/session/qel_pref_handler_stowbin_misc.h"

#include "client/conversations/qel_user.h"
#include "client/session/qel_session.h"
#include "client/session/qel_string_lists.h"
#include "interfaces/dwem_api.h"
#include "interfaces/net_lists.h"
#include "interfaces/qel_types.h"
#include "runtime/alloc_string.h"

namespace QELOS {
namespace {

// These values are matched against Param1(), so their numbers must stay in step with the param1
// values given to the keys.
enum EMiscValue : int32_t { kMode = 0, kPermitMask = 1, kCustomData = 2, kWebPresence = 3 };
constexpr int32_t kModeAttribute = 202;
constexpr int32_t kPermitMaskAttribute = 203;
constexpr int32_t kCustomDataAttribute = 205;
constexpr int32_t kWebPresenceAttribute = 351;
constexpr char16_t kCustomDataKey[] = u"qelos.customData";

// The unnamed privacy item, added when add is set and it is missing.
HRESULT PrivacyItem(IStowbin* stowbin, bool add, IStowerItem** out) {
  // The output pointer must be null on entry unless GetRootItem sets it, because it is tested and
  // released below.
  HRESULT hr = stowbin->GetRootItem(nullptr, SBID_PdInfo, out);
  if (hr == S_OK && *out) return S_OK;
  // An item that came with a result other than S_OK is dropped, so AddRootItem does not overwrite
  // a held reference.
  if (*out) (*out)->Release();
  *out = nullptr;
  if (!add) return QEL_E_NOT_FOUND;
  return stowbin->AddRootItem(nullptr, SBID_PdInfo, out);
}

// The attribute as a string; false when the item or the attribute is missing.
bool ReadText(IStowerItem* item, int32_t attribute, QUIB::TBstr& text) {
  char16_t* value = nullptr;
  if (!item || item->IsAttributePresent(attribute) != S_OK ||
      FAILED(item->GetAttributeAsString(attribute, &value)))
    return false;
  // A present attribute with a null string reads as empty text and true, which keeps "stored but
  // empty" apart from "not stored".
  text = value ? value : u"";
  QuibFreeString(value);
  return true;
}

// The item's name when it is a named custom-data item.
bool CustomDataItemName(IStowerItem* item, QUIB::TBstr& name) {
  if (!item || item->IsOfClass(SBID_ClientPrefs) != S_OK) return false;
  char16_t* text = nullptr;
  // An item with no name or an empty one is rejected, since its name has to form the last part of
  // the preference key.
  if (FAILED(item->GetName(&text)) || !text || !*text) {
    QuibFreeString(text);
    return false;
  }
  name = text;
  QuibFreeString(text);
  return true;
}

// Initialises out itself, so it must not be handed a variant that owns something. The callers ask
// for integer types, which need no clearing afterwards.
HRESULT Convert(const VARIANT& value, VARTYPE type, VARIANT& out) {
  DwemVarInit(&out);
  return FAILED(DwemVarChangeType(&out, &value, type)) ? E_INVALIDARG : S_OK;
}

}  // namespace

HRESULT TQelPrefHandlerStowbinMisc::CustomDataName(const char16_t** out) {
  if (Tokens().GetCount() != 1) return E_INVALIDARG;
  // The parsed GUID is only a check on the format. The item is named by the token's text as
  // written, and the returned pointer refers into the token, not to a copy.
  GUID id;
  if (FAILED(DwemCLSIDFromString(Tokens()[0].GetString(), &id))) return E_INVALIDARG;
  *out = Tokens()[0].GetString();
  return S_OK;
}

HRESULT TQelPrefHandlerStowbinMisc::GetValue(const char16_t* key, VARIANT* out) {
  if (!key || !out) return E_POINTER;
  TQelPtr<IStowbin> stowbin;
  HRESULT hr = GetStowbin(stowbin.Out());
  if (FAILED(hr)) return hr;
  DwemVarClear(out);
  switch (Param1()) {
    case kMode: {
      CavMode mode = 1;
      hr = stowbin->GetCavMode(&mode);
      if (FAILED(hr)) return hr;
      out->vt = VT_I4;
      out->lVal = mode;
      return S_OK;
    }
    case kPermitMask: {
      uint32_t mask = 0;
      hr = stowbin->GetPermitMask(&mask);
      if (FAILED(hr)) return hr;
      out->vt = VT_I4;
      // The mask is returned as a signed number, so 0xFFFFFFFF reads as -1.
      out->lVal = static_cast<int32_t>(mask);
      return S_OK;
    }
    case kCustomData: {
      if (Tokens().GetCount() == 0) return QEL_E_NOT_FOUND;
      TQelPtr<IStowerItem> item;
      QUIB::TBstr text;
      if (stowbin->GetRootItem(Tokens()[0].GetString(), SBID_ClientPrefs, item.Out()) != S_OK ||
          !ReadText(item.Get(), kCustomDataAttribute, text))
        return QEL_E_NOT_FOUND;
      out->bstrVal = QuibAllocString(text.GetString());
      if (!out->bstrVal) return E_OUTOFMEMORY;
      // The type is set after the allocation has succeeded, so on E_OUTOFMEMORY the output stays
      // empty.
      out->vt = VT_BSTR;
      return S_OK;
    }
    case kWebPresence: {
      TQelPtr<IStowerItem> item;
      uint32_t mode = 0;
      // Reading does not create the privacy item. Without the item, or without a readable
      // attribute, the mode is 0.
      if (PrivacyItem(stowbin.Get(), false, item.Out()) == S_OK &&
          item->GetAttributeAsUnsignedInteger(kWebPresenceAttribute, &mode) != S_OK)
        mode = 0;
      out->vt = VT_UI4;
      out->ulVal = mode;
      return S_OK;
    }
    default:
      return QEL_E_NOT_FOUND;
  }
}

HRESULT TQelPrefHandlerStowbinMisc::SetValue(const char16_t* key, const VARIANT& value) {
  if (!key) return E_POINTER;
  TQelPtr<IStowbin> stowbin;
  HRESULT hr = GetStowbin(stowbin.Out());
  if (FAILED(hr)) return hr;
  switch (Param1()) {
    case kMode:
    case kPermitMask: return SetBlockingValue(stowbin.Get(), value);
    case kCustomData: return SetCustomData(stowbin.Get(), value);
    case kWebPresence: return SetWebPresence(stowbin.Get(), value);
    default: return E_FAIL;
  }
}

// Applies the mode or mask, then finds whom it affects by comparing two snapshots of the blocked
// names. This lets the host hear about the users that differ and not about the whole list.
HRESULT TQelPrefHandlerStowbinMisc::SetBlockingValue(IStowbin* stowbin, const VARIANT& value) {
  VARIANT converted;
  HRESULT hr = Convert(value, Param1() == kMode ? VT_I4 : VT_UI4, converted);
  if (FAILED(hr)) return hr;
  // This snapshot has to precede the write; taken later, it would show the new state and no
  // difference would be found.
  TQelPtr<IStringList> before;
  hr = Session()->GetBlockedUserNames(before.Out());
  if (FAILED(hr)) return hr;
  hr = Param1() == kMode ? stowbin->SetCavMode(converted.lVal) : stowbin->SetPermitMask(converted.ulVal);
  // Anything but S_OK ends here, including a success code that reports no change, so no user
  // events are fired for it.
  if (hr != S_OK) return ZoltToQelPutValueResult(hr);
  TQelPtr<IStringList> after;
  hr = Session()->GetBlockedUserNames(after.Out());
  TQelPtr<IStringList> left;
  TQelPtr<IStringList> joined;
  if (SUCCEEDED(hr)) hr = CompareStringLists(before.Get(), after.Get(), left.Out(), joined.Out(), true);
  // S_FALSE is the answer for lists that differ. Both sets of names are fired inside one batch,
  // and the batch is closed even when firing fails.
  if (hr == S_FALSE) {
    FireChangeBatch(true);
    hr = FireUserChangeForList(left.Get(), QelUserProp_Blocked);
    if (SUCCEEDED(hr)) hr = FireUserChangeForList(joined.Get(), QelUserProp_Blocked);
    FireChangeBatch(false);
  }
  // The value has been written by now, so S_OK and S_FALSE alike become QEL_S_NEEDS_COMMIT.
  return FAILED(hr) ? hr : QEL_S_NEEDS_COMMIT;
}

HRESULT TQelPrefHandlerStowbinMisc::SetCustomData(IStowbin* stowbin, const VARIANT& value) {
  const char16_t* name = nullptr;
  HRESULT hr = CustomDataName(&name);
  if (FAILED(hr)) return hr;
  VARIANT text;
  DwemVarInit(&text);
  // An empty variant skips the conversion and is stored as an empty string; it does not remove the
  // item, which is left to Reset.
  if (value.vt != VT_EMPTY && FAILED(DwemVarChangeType(&text, &value, VT_BSTR))) return E_INVALIDARG;
  TQelPtr<IStowerItem> item;
  hr = stowbin->GetRootItem(name, SBID_ClientPrefs, item.Out());
  if (hr != S_OK || !item) hr = stowbin->AddRootItem(name, SBID_ClientPrefs, item.Out());
  if (SUCCEEDED(hr))
    hr = item->SetAttributeAsString(kCustomDataAttribute,
                                    text.vt == VT_BSTR && text.bstrVal ? text.bstrVal : u"");
  // The string is cleared only after the attribute call that reads it, whether that call succeeded
  // or not.
  DwemVarClear(&text);
  return ZoltToQelPutValueResult(hr);
}

HRESULT TQelPrefHandlerStowbinMisc::SetWebPresence(IStowbin* stowbin, const VARIANT& value) {
  VARIANT converted;
  HRESULT hr = Convert(value, VT_UI4, converted);
  if (FAILED(hr)) return hr;
  TQelPtr<IStowerItem> item;
  // Unlike the read, a write adds the privacy item when it is missing.
  hr = PrivacyItem(stowbin, true, item.Out());
  if (FAILED(hr)) return hr;
  return ZoltToQelPutValueResult(
      item->SetAttributeAsU08(kWebPresenceAttribute, static_cast<uint8_t>(converted.ulVal)));
}

HRESULT TQelPrefHandlerStowbinMisc::Reset(const char16_t* key) {
  if (!key) return E_POINTER;
  // Going through SetValue gives the reset the same result codes as a write. It stores 0 and does
  // not remove the attribute.
  if (Param1() == kWebPresence) {
    VARIANT zero;
    DwemVarInit(&zero);
    zero.vt = VT_I4;
    zero.lVal = 0;
    return SetValue(key, zero);
  }
  // The mode and the permit mask have no default to return to here and are refused.
  if (Param1() != kCustomData) return E_NOINTERFACE;
  if (Tokens().GetCount() != 1) return E_INVALIDARG;
  TQelPtr<IStowbin> stowbin;
  HRESULT hr = GetStowbin(stowbin.Out());
  if (FAILED(hr)) return hr;
  return stowbin->RemoveRootItem(Tokens()[0].GetString(), SBID_ClientPrefs);
}

HRESULT TQelPrefHandlerStowbinMisc::GetChildSpecifiers(const char16_t* key, SAFEARRAY*& array) {
  if (!key) return E_POINTER;
  if (QuibCompareNoCase(key, kCustomDataKey) != 0) return S_OK;
  return GetChildSpecifiersInternal(kCustomDataKey, SBID_ClientPrefs, array);
}

// Compares the custom data on both sides of one item change and fires its key when the text or its
// presence moved. S_FALSE covers both "not custom data" and "no difference".
HRESULT TQelPrefHandlerStowbinMisc::CheckCustomDataChange(IStowerItem* before, IStowerItem* after,
                                                          IError* error) {
  QUIB::TBstr oldName;
  QUIB::TBstr newName;
  const bool hadOld = CustomDataItemName(before, oldName);
  const bool hasNew = CustomDataItemName(after, newName);
  if (!hadOld && !hasNew) return S_FALSE;
  if (hadOld && hasNew && oldName.Compare(newName.GetString()) != 0) return S_FALSE;
  QUIB::TBstr oldText;
  QUIB::TBstr newText;
  const bool oldHas = hadOld && ReadText(before, kCustomDataAttribute, oldText);
  const bool newHas = hasNew && ReadText(after, kCustomDataAttribute, newText);
  // Presence is compared before text: going from no attribute to an empty string fires, and so
  // does "a" to an empty string, while "a" to "a" does not.
  if (oldHas == newHas && (!oldHas || oldText.Compare(newText.GetString()) == 0)) return S_FALSE;
  QUIB::TBstr key(kCustomDataKey);
  if (!key.TryAppend(u'.')) return E_OUTOFMEMORY;
  // At least one side has text at this point. If the old side has none, the new one does, so the
  // chosen name is filled in.
  if (!key.TryAppend(oldHas ? oldName : newName)) return E_OUTOFMEMORY;
  HRESULT hr = FirePreferenceChange(key.GetString(), MapStowbinError(error));
  return FAILED(hr) ? hr : S_OK;
}

// Checks three attributes over their full 32 bits. CheckStowerAttrUintChange answers S_OK when it
// fired, which is what marks the change as blocking; web presence leaves the flag alone.
HRESULT TQelPrefHandlerStowbinMisc::CheckPrivacyItem(IStowerItem* before, IStowerItem* after,
                                                     IError* error, bool& blocking) {
  HRESULT hr = CheckStowerAttrUintChange(before, after, kModeAttribute, 0xFFFFFFFFu,
                                         u"qelos.privacy.mode", error);
  if (FAILED(hr)) return hr;
  // The flag is only ever raised, so an unchanged mask, or a later item, does not cancel an
  // earlier change.
  blocking = blocking || hr == S_OK;
  hr = CheckStowerAttrUintChange(before, after, kPermitMaskAttribute, 0xFFFFFFFFu,
                                 u"qelos.privacy.permitMask", error);
  if (FAILED(hr)) return hr;
  blocking = blocking || hr == S_OK;
  hr = CheckStowerAttrUintChange(before, after, kWebPresenceAttribute, 0xFFFFFFFFu,
                                 u"qelos.privacy.webPresenceMode", error);
  return FAILED(hr) ? hr : S_OK;
}

HRESULT TQelPrefHandlerStowbinMisc::HandleStowbinChanges(IUnknown* changes) {
  // Shared by all the item changes of one call, so the user events go out once however many of
  // them touched the mode or mask.
  bool blocking = false;
  HRESULT hr = QelForEachItemChange(changes, [&](StowbinChangeKind, IStowerItem* before,
                                                 IStowerItem* after, IError* error) -> HRESULT {
    HRESULT check = CheckCustomDataChange(before, after, error);
    // Only failures stop here; S_FALSE from the custom-data check lets the item go on to the
    // privacy check.
    if (FAILED(check)) return check;
    if (!after || after->IsOfClass(SBID_PdInfo) != S_OK) return S_OK;
    return CheckPrivacyItem(before, after, error, blocking);
  });
  if (FAILED(hr)) return hr;
  return blocking ? FireBlockedForAllUsers() : S_OK;
}

// No list of previously blocked users is at hand on this route, so the blocked property is fired
// for the users without checking whether it moved for each.
HRESULT TQelPrefHandlerStowbinMisc::FireBlockedForAllUsers() {
  TQelPtr<IStringList> names;
  HRESULT hr = Session()->GetUserNames(names.Out());
  if (FAILED(hr)) return hr;
  int32_t count = 0;
  hr = names->GetCount(&count);
  FireChangeBatch(true);
  for (int32_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
    char16_t* name = nullptr;
    hr = names->GetString(i, &name);
    TQelPtr<TQelUser> user;
    // A user that cannot be looked up is skipped without ending the loop, whereas a failed name
    // read ends it.
    if (SUCCEEDED(hr) && SUCCEEDED(Session()->GetUser(name, user.Out())) && user->IsSelf() != S_OK)
      user->FireChange(user.Get(), QelUserProp_Blocked, S_OK);
    QuibFreeString(name);
  }
  // The batch is closed on failure too, so it does not stay open for later events.
  FireChangeBatch(false);
  return FAILED(hr) ? hr : S_OK;
}

}  // namespace QELOS
