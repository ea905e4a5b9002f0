/*
 * Reads and writes one masked flag of the stored list's privacy word as a boolean, and turns
 * server changes into a preference event. Param1 supplies the mask and Opposite() the sense, which
 * GetValue and SetValue must apply alike for a value to read back as written.
 */
#include "client/session/qel_pref_handler_stowbin_cav_pref.h"

#include "interfaces/dwem_api.h"
#include "interfaces/qel_types.h"

namespace QELOS {
namespace {
constexpr int32_t kCavPrefsAttribute = 204;
}  // namespace

HRESULT TQelPrefHandlerStowbinCavPref::GetValue(const char16_t* key, VARIANT* out) {
  if (!key || !out) return E_POINTER;
  TQelPtr<IStowbin> stowbin;
  HRESULT hr = GetStowbin(stowbin.Out());
  uint32_t word = 0;
  if (SUCCEEDED(hr)) hr = stowbin->GetCavPrefs(&word);
  if (FAILED(hr)) return hr;
  const uint32_t mask = static_cast<uint32_t>(Param1());
  DwemVarClear(out);
  out->vt = VT_BOOL;
  // With mask 2 and the opposite sense, a word of 2 gives true != true and reads false, while a
  // word of 0 reads true.
  out->boolVal = ((word & mask) == mask) != Opposite() ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT TQelPrefHandlerStowbinCavPref::SetValue(const char16_t* key, const VARIANT& value) {
  if (!key) return E_POINTER;
  VARIANT flag;
  DwemVarInit(&flag);
  if (FAILED(DwemVarChangeType(&flag, &value, VT_BOOL))) return E_INVALIDARG;
  const bool on = (flag.boolVal != VARIANT_FALSE) != Opposite();
  TQelPtr<IStowbin> stowbin;
  HRESULT hr = GetStowbin(stowbin.Out());
  uint32_t word = 0;
  if (SUCCEEDED(hr)) hr = stowbin->GetCavPrefs(&word);
  if (FAILED(hr)) return hr;
  const uint32_t mask = static_cast<uint32_t>(Param1());
  const uint32_t changed = on ? word | mask : word & ~mask;
  // With mask 2 and the opposite sense, setting true turns a word of 3 into 1. If the bit was
  // already clear, the word is equal and nothing is written.
  if (changed == word) return QEL_S_UNCHANGED;
  return ZoltToQelPutValueResult(stowbin->SetCavPrefs(changed));
}

HRESULT TQelPrefHandlerStowbinCavPref::HandleStowbinChanges(IUnknown* changes) {
  return QelForEachItemChange(changes, [&](StowbinChangeKind, IStowerItem* before,
                                           IStowerItem* after, IError* error) -> HRESULT {
    if (!after || after->IsOfClass(SBID_PdInfo) != S_OK) return S_OK;
    HRESULT hr = CheckStowerAttrUintChange(before, after, kCavPrefsAttribute, 2,
                                           u"qelos.privacy.discloseWireless", error);
    return FAILED(hr) ? hr : S_OK;
  });
}

}  // namespace QELOS
