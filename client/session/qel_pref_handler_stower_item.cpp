/*
 * Reads, writes and watches two attributes of a buddy's stored item, an alert flag word and a
 * sound name. Param1() picks the attribute, and a nonzero Param2() narrows the word to the bits of
 * one flag. GetValue and SetValue reach the item through the user that GetUser finds; SetFlags
 * reads the current word, alters the masked bits and writes the whole word back.
 * HandleStowbinChanges starts from the changed item instead and builds the keys from its name with
 * BuddyKey.
 */
#include "client/session/qel_pref_handler_stower_item.h"

#include "client/conversations/qel_user.h"
#include "interfaces/dwem_api.h"
#include "interfaces/qel_types.h"
#include "runtime/alloc_string.h"

namespace QELOS {
namespace {

constexpr int32_t kAlertFlags = 317;
constexpr int32_t kAlertSound = 318;

// The attribute as a string; false when the item or the attribute is missing.
bool ReadText(IStowerItem* item, int32_t attribute, QUIB::TBstr& text) {
  char16_t* value = nullptr;
  if (!item || item->IsAttributePresent(attribute) != S_OK ||
      FAILED(item->GetAttributeAsString(attribute, &value)))
    return false;
  // A null string from a successful read counts as present but empty, so the return value, not the
  // text, tells a missing attribute from an empty one.
  text = value ? value : u"";
  QuibFreeString(value);
  return true;
}

// "qelos.buddies." + the item's name (escaped as a key level) + suffix.
HRESULT BuddyKey(IStowerItem* item, const char16_t* suffix, QUIB::TBstr& key) {
  char16_t* name = nullptr;
  HRESULT hr = item->GetName(&name);
  if (FAILED(hr)) return hr;
  key = u"qelos.buddies.";
  // Escaping keeps a name within one key level: a.b becomes a%2Eb, so its dot is not taken for a
  // level separator.
  const bool built = key.TryAppend(TQelUser::EscapeKeyName(name ? name : u"")) &&
                     key.TryAppend(suffix);
  QuibFreeString(name);
  return built ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

HRESULT TQelPrefHandlerStowerItem::GetValue(const char16_t* key, VARIANT* out) {
  if (!key || !out) return E_POINTER;
  TQelPtr<TQelUser> user;
  HRESULT hr = GetUser(user.Out());
  if (FAILED(hr)) return hr;
  IStowerItem* item = user->Item();
  if (!item) return QEL_E_NOT_FOUND;
  DwemVarClear(out);
  if (Param1() == kAlertFlags) {
    uint32_t flags = 0;
    if (item->GetAttributeAsUnsignedInteger(kAlertFlags, &flags) != S_OK) return QEL_E_NOT_FOUND;
    if (Param2() != 0) {
      out->vt = VT_BOOL;
      // With flags 513 (512 + 1), mask 512 gives VARIANT_TRUE and mask 2 gives VARIANT_FALSE.
      out->boolVal = (flags & static_cast<uint32_t>(Param2())) ? VARIANT_TRUE : VARIANT_FALSE;
    } else {
      out->vt = VT_UI4;
      out->ulVal = flags;
    }
    return S_OK;
  }
  QUIB::TBstr text;
  if (Param1() != kAlertSound || !ReadText(item, kAlertSound, text)) return QEL_E_NOT_FOUND;
  out->bstrVal = QuibAllocString(text.GetString());
  if (!out->bstrVal) return E_OUTOFMEMORY;
  // Set after the allocation check, so a failure does not leave the result marked as a string.
  out->vt = VT_BSTR;
  return S_OK;
}

HRESULT TQelPrefHandlerStowerItem::SetValue(const char16_t* key, const VARIANT& value) {
  if (!key) return E_POINTER;
  TQelPtr<TQelUser> user;
  HRESULT hr = GetUser(user.Out());
  if (FAILED(hr)) return hr;
  if (Param1() == kAlertFlags) return SetFlags(user.Get(), value);
  if (Param1() != kAlertSound) return QEL_E_NOT_FOUND;
  VARIANT text;
  DwemVarInit(&text);
  // A trial conversion: its result is dropped and the original value is passed on. VT_EMPTY skips
  // the trial and is passed on as it is.
  if (value.vt != VT_EMPTY && FAILED(DwemVarChangeType(&text, &value, VT_BSTR))) return E_INVALIDARG;
  DwemVarClear(&text);
  return ZoltToQelPutValueResult(user->SetStowerItemAttr(kAlertSound, VT_BSTR, &value));
}

HRESULT TQelPrefHandlerStowerItem::SetFlags(TQelUser* user, const VARIANT& value) {
  uint32_t flags = 0;
  // A word that cannot be read counts as no flags set. Switching a flag on then writes a first
  // word, and switching one off ends as QEL_S_UNCHANGED.
  if (!user->Item() || user->Item()->GetAttributeAsUnsignedInteger(kAlertFlags, &flags) != S_OK)
    flags = 0;
  VARIANT converted;
  DwemVarInit(&converted);
  if (FAILED(DwemVarChangeType(&converted, &value, Param2() != 0 ? VT_BOOL : VT_UI4)))
    return E_INVALIDARG;
  const uint32_t mask = static_cast<uint32_t>(Param2());
  uint32_t changed = converted.ulVal;
  // The other flags survive: from 257 (256 + 1), switching mask 2 on gives 259 and switching mask
  // 256 off gives 1.
  if (mask != 0) changed = converted.boolVal != VARIANT_FALSE ? flags | mask : flags & ~mask;
  if (changed == flags) return QEL_S_UNCHANGED;
  VARIANT word;
  DwemVarInit(&word);
  word.vt = VT_UI4;
  word.ulVal = changed;
  return ZoltToQelPutValueResult(user->SetStowerItemAttr(kAlertFlags, VT_UI2, &word));
}

HRESULT TQelPrefHandlerStowerItem::HandleStowbinChanges(IUnknown* changes) {
  return QelForEachItemChange(changes, [&](StowbinChangeKind kind, IStowerItem* before,
                                           IStowerItem* after, IError* error) -> HRESULT {
    if (kind == StowbinChangeKind_Delete || !after || after->IsOfClass(SBID_Buddy) != S_OK)
      return S_OK;
    QUIB::TBstr key;
    HRESULT hr = BuddyKey(after, u".alerts.flags", key);
    if (SUCCEEDED(hr))
      hr = CheckStowerAttrUintChange(before, after, kAlertFlags, 0xFFFFFFFFu, key.GetString(), error);
    if (FAILED(hr)) return hr;
    QUIB::TBstr oldSound;
    QUIB::TBstr newSound;
    const bool hadOld = ReadText(before, kAlertSound, oldSound);
    const bool hasNew = ReadText(after, kAlertSound, newSound);
    // Quiet when neither item has a sound or both have the same one. A sound that appears or goes
    // away is a change even when its text is empty, which comparing the texts alone would miss.
    if (hadOld == hasNew && (!hadOld || oldSound.Compare(newSound.GetString()) == 0)) return S_OK;
    hr = BuddyKey(after, u".alerts.soundNameWin", key);
    if (SUCCEEDED(hr)) hr = FirePreferenceChange(key.GetString(), MapStowbinError(error));
    return FAILED(hr) ? hr : S_OK;
  });
}

}  // namespace QELOS
