/*
 * Gives handlers of stored-list preferences access to the list, detection of changed attributes
 * and listing of child keys. GetStowbin is the way in and refuses unless the list is in use. The
 * two Check methods compare an item before and after a change and fire a preference change only
 * when the watched bits differ. GetChildSpecifiersInternal builds keys from the names of root
 * items of one class.
 */
#include "client/session/qel_pref_handler_stowbin.h"

#include "client/session/qel_error_map.h"
#include "client/session/qel_session.h"
#include "interfaces/contacts_stowbin_manager.h"
#include "interfaces/net_lists.h"
#include "interfaces/qel_types.h"
#include "runtime/alloc_string.h"

namespace QELOS {
namespace {

// The stored-list service's group, for mapping the errors of its change records.
constexpr int32_t kStowbinGroup = 0x13;

// Reads an attribute as an unsigned integer; false when the item or attribute is missing.
bool ReadUint(IStowerItem* item, int32_t attribute, uint32_t& value) {
  value = 0;
  return item && item->GetAttributeAsUnsignedInteger(attribute, &value) == S_OK;
}

// Reads bit n of an attribute kept as bytes; false when the item or attribute is missing.
bool ReadByteBit(IStowerItem* item, int32_t attribute, int32_t bit, bool& on) {
  on = false;
  if (!item || item->IsAttributePresent(attribute) != S_OK) return false;
  uint8_t bytes[256] = {};
  int32_t length = 0;
  if (FAILED(item->GetAttributeData(attribute, sizeof bytes, bytes, &length))) return false;
  // Bits count from the lowest bit of the first byte, so bit 10 is byte 1, bit 2. A bit past the
  // stored length reads as off, yet the attribute still counts as present.
  on = bit / 8 < length && ((bytes[bit / 8] >> (bit % 8)) & 1);
  return true;
}

}  // namespace

HRESULT TQelPrefHandlerStowbin::Ready() {
  if (!Session()) return E_UNEXPECTED;
  // Depends on the list being in use, not on the online state that the base class tests.
  return Session()->StowbinMode() == EStowbinMode::InUse ? S_OK : QEL_E_NOT_ONLINE;
}

HRESULT TQelPrefHandlerStowbin::GetStowbin(IStowbin** out) {
  if (!Session()) return E_UNEXPECTED;
  if (!out) return E_POINTER;
  *out = nullptr;
  if (Session()->StowbinMode() != EStowbinMode::InUse) return QEL_E_NOT_ONLINE;
  TQelPtr<IStowbinManager> manager;
  if (FAILED(Session()->GetStowbinManager(manager.Out()))) return E_FAIL;
  HRESULT hr = manager->GetStowbin(out);
  if (FAILED(hr) || !*out) {
    // A reference handed out along with a failure is released here, so that the caller gets null
    // with every error.
    if (*out) (*out)->Release();
    *out = nullptr;
    return E_FAIL;
  }
  return S_OK;
}

HRESULT TQelPrefHandlerStowbin::MapStowbinError(IError* error) {
  // No error object means the change succeeded.
  return error ? ZoltToQelError(error, kStowbinGroup, 0) : S_OK;
}

HRESULT TQelPrefHandlerStowbin::CheckStowerAttrUintChange(IStowerItem* before, IStowerItem* after,
                                                          int32_t attribute, uint32_t mask,
                                                          const char16_t* key, IError* error) {
  uint32_t old = 0;
  uint32_t now = 0;
  const bool hadOld = ReadUint(before, attribute, old);
  const bool hasNew = ReadUint(after, attribute, now);
  // Appearing or vanishing counts as a change even when the value is 0. Otherwise only masked bits
  // matter: with mask 4, going from 5 to 7 is no change, while 5 to 1 is.
  if (hadOld == hasNew && (!hadOld || (old & mask) == (now & mask))) return S_FALSE;
  HRESULT hr = FirePreferenceChange(key, MapStowbinError(error));
  // Success is always S_OK, which leaves S_FALSE to mean that nothing changed and no event was
  // fired.
  return FAILED(hr) ? hr : S_OK;
}

HRESULT TQelPrefHandlerStowbin::CheckStowerAttrBitChange(IStowerItem* before, IStowerItem* after,
                                                         int32_t attribute, int32_t bit,
                                                         const char16_t* key, IError* error) {
  bool old = false;
  bool now = false;
  const bool hadOld = ReadByteBit(before, attribute, bit, old);
  const bool hasNew = ReadByteBit(after, attribute, bit, now);
  // The same rule for one bit: missing on both sides is no change, while missing before and
  // present but off afterwards is one.
  if (hadOld == hasNew && (!hadOld || old == now)) return S_FALSE;
  HRESULT hr = FirePreferenceChange(key, MapStowbinError(error));
  return FAILED(hr) ? hr : S_OK;
}

HRESULT TQelPrefHandlerStowbin::GetChildSpecifiersInternal(const char16_t* prefix,
                                                           const GUID& classId,
                                                           SAFEARRAY*& array) {
  if (!prefix) return E_POINTER;
  TQelPtr<IStowbin> stowbin;
  HRESULT hr = GetStowbin(stowbin.Out());
  if (FAILED(hr)) return hr;
  TQelPtr<IStringList> names;
  if (FAILED(stowbin->GetRootItemNamesOfClass(classId, names.Out())) || !names) return E_FAIL;
  int32_t count = 0;
  hr = names->GetCount(&count);
  for (int32_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
    char16_t* name = nullptr;
    hr = names->GetString(i, &name);
    if (FAILED(hr)) break;
    QUIB::TBstr child(prefix);
    const bool built = child.TryAppend(u'.') && child.TryAppend(name ? name : u"");
    // The name can be freed before the result is checked, because child holds its own text.
    QuibFreeString(name);
    // A child already listed gives S_FALSE, which does not stop the loop and is turned into S_OK
    // at the end. After a failure, children added so far stay in the caller's array.
    hr = built ? AddToArray(child.GetString(), array) : E_OUTOFMEMORY;
  }
  return FAILED(hr) ? hr : S_OK;
}

}  // namespace QELOS
