/*
 * Serves numbered boolean preferences from the stowbin, with Opposite() flipping the value on the
 * way in and on the way out. GetValue and SetValue deal with the one preference in Param1().
 * HandleStowbinChanges does not use the handler's own parameters: it walks the whole preference
 * map and gives each row of this kind to CheckRow, which has the matching bit compared between the
 * two items.
 */
#include "client/session/qel_pref_handler_stowbin_pref.h"

#include "client/session/qel_pref_map.h"
#include "interfaces/dwem_api.h"
#include "interfaces/qel_types.h"
#include "runtime/alloc_string.h"

namespace QELOS {
namespace {

constexpr int32_t kLowWord = 201;   // preferences 0 to 31, a 32-bit word
constexpr int32_t kHighBits = 215;  // preferences from 32 on, bytes (least significant bit first)

// The value as a boolean; E_INVALIDARG when it does not convert.
HRESULT ToBool(const VARIANT& value, bool& on) {
  VARIANT copy;
  DwemVarInit(&copy);
  HRESULT hr = DwemVarChangeType(&copy, &value, VT_BOOL);
  on = SUCCEEDED(hr) && copy.boolVal != VARIANT_FALSE;
  DwemVarClear(&copy);
  return FAILED(hr) ? E_INVALIDARG : S_OK;
}

}  // namespace

HRESULT TQelPrefHandlerStowbinPref::GetValue(const char16_t* key, VARIANT* out) {
  if (!key || !out) return E_POINTER;
  TQelPtr<IStowbin> stowbin;
  HRESULT hr = GetStowbin(stowbin.Out());
  if (FAILED(hr)) return hr;
  bool on = false;
  hr = stowbin->GetPreference(Param1(), &on);
  if (FAILED(hr)) return hr;
  DwemVarClear(out);
  out->vt = VT_BOOL;
  // Unequal bools act as an exclusive or: with Opposite() true a stored false reads as
  // VARIANT_TRUE, otherwise the stored bit passes through.
  out->boolVal = on != Opposite() ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT TQelPrefHandlerStowbinPref::SetValue(const char16_t* key, const VARIANT& value) {
  if (!key) return E_POINTER;
  bool on = false;
  HRESULT hr = ToBool(value, on);
  if (FAILED(hr)) return hr;
  on = on != Opposite();
  TQelPtr<IStowbin> stowbin;
  hr = GetStowbin(stowbin.Out());
  if (FAILED(hr)) return hr;
  bool stored = false;
  // Only a successful read can show the value unchanged; when the read gives anything else the
  // preference is written, even if on equals the initial false.
  if (stowbin->GetPreference(Param1(), &stored) == S_OK && stored == on) return QEL_S_UNCHANGED;
  return ZoltToQelPutValueResult(stowbin->SetPreference(Param1(), on));
}

HRESULT TQelPrefHandlerStowbinPref::CheckRow(int32_t row, IStowerItem* before, IStowerItem* after,
                                             IError* error) {
  QelPrefHandlerCreateFunc factory = nullptr;
  int32_t number = 0;
  int32_t param2 = 0;
  BSTR key = nullptr;
  HRESULT hr = QelGetPrefMapInfo(row, factory, number, param2, &key);
  if (FAILED(hr)) return hr;
  // Number 5 tests mask 1u << 5 = 32 in attribute 201, number 37 tests bit 5 of attribute 215. The
  // split also keeps the shift below the width of the word.
  if (number < 32)
    hr = CheckStowerAttrUintChange(before, after, kLowWord, 1u << number, key, error);
  else
    hr = CheckStowerAttrBitChange(before, after, kHighBits, number - 32, key, error);
  // QelGetPrefMapInfo allocated the key for this call, so it is freed whatever the check returned.
  QuibFreeString(key);
  return hr;
}

HRESULT TQelPrefHandlerStowbinPref::HandleStowbinChanges(IUnknown* changes) {
  int32_t rows = 0;
  QelGetPrefMapCount(rows);
  return QelForEachItemChange(changes, [&](StowbinChangeKind, IStowerItem* before,
                                           IStowerItem* after, IError* error) -> HRESULT {
    if (!after || after->IsOfClass(SBID_BuddyPrefs) != S_OK) return S_OK;
    for (int32_t row = 0; row < rows; ++row) {
      // In rows of other kinds param1 is no preference number (317 is an attribute, for example),
      // so they must not reach CheckRow.
      if (QelGetPrefMapKind(row) != kPrefKindStowbinPref) continue;
      HRESULT hr = CheckRow(row, before, after, error);
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  });
}

}  // namespace QELOS
