// TStowbin: the settings kept in root items: privacy mode and lists, blocking, boolean,
// integer and text preferences, buddy-art items and lists, and the Vosk URI.
#include "core/component/dwem_api.h"
#include "core/contacts/stowbin.h"
#include "core/contacts/stowbin_bits.h"
#include "core/net/kemo.h"
#include "interfaces/unknown.h"

using KVET::CComPtr;

namespace ZOLT {

namespace {

constexpr int32_t kCavModeTag = 202;
constexpr int32_t kPermitMaskTag = 203;
constexpr int32_t kCavPrefsTag = 204;
// Added to the sub-mode kind to form a tag. kVoskTag has the same value without a clash, because
// it is stored on the SBID_Vosk item and the sub-modes on the SBID_PdInfo item.
constexpr int32_t kSubModeBase = 207;
constexpr int32_t kVoskTag = 207;
constexpr int32_t kPixoItemTag = 213;
constexpr int32_t kPixoListTag = 217;
constexpr int32_t kIntegerPrefsTag = 218;
constexpr int32_t kTextTag = 305;
// Boolean preferences use two bit sets: the bits hold the values and the mask tells which of them
// were set. Preferences below 32 use the plain pair, the others the Ex pair.
constexpr int32_t kBitsTag = 201, kMaskTag = 214, kBitsExTag = 215, kMaskExTag = 216;
// Stands in for a missing low mask. Bits 0 to 18 and 20 to 22 are on, so without a stored mask
// preference 18 can be read from the bits while 19 counts as not set.
constexpr uint32_t kDefaultMask = 0x77FFFF;

// The art item for a type is a root item named by the type's decimal number, so type 3 is stored
// under "3". Reader and writer both build the name here and so meet at the same item.
QUIB::TBstr PixoName(PixoItemType type) {
  QUIB::TBstr name;
  if (!name.Format(u"%d", type)) return QUIB::TBstr();
  return name;
}

}  // namespace

// --- privacy -----------------------------------------------------------------------

HRESULT TStowbin::GetPdValue(int32_t tag, uint32_t fallback, uint32_t* out) {
  // S_FALSE marks an answer that is the fallback, not a stored value. The attribute is read into a
  // local first, so a failed read cannot disturb the fallback already placed in out.
  if (!out) return E_POINTER;
  *out = fallback;
  CComPtr<IStowerItem> item;
  uint32_t value = 0;
  if (GetRootItem(nullptr, SBID_PdInfo, &item) != S_OK ||
      item->GetAttributeAsUnsignedInteger(tag, &value) != S_OK) {
    return S_FALSE;
  }
  *out = value;
  return S_OK;
}

// Creates the item when it is missing. A width of 1 keeps just the low byte of the value; other
// widths store 32 bits.
HRESULT TStowbin::SetPdValue(int32_t tag, uint32_t value, int32_t width) {
  CComPtr<IStowerItem> item;
  HRESULT hr = GetAddRootItem(nullptr, SBID_PdInfo, &item);
  if (FAILED(hr)) return hr;
  if (width == 1) return item->SetAttributeAsU08(tag, static_cast<uint8_t>(value));
  return item->SetAttributeAsU32(tag, value);
}

HRESULT TStowbin::GetCavMode(CavMode* out) {
  uint32_t value = 0;
  // A null out is passed on as null, so that GetPdValue gives the E_POINTER answer. With no stored
  // mode the caller gets CavMode_PermitAll and S_FALSE.
  HRESULT hr = GetPdValue(kCavModeTag, CavMode_PermitAll, out ? &value : nullptr);
  if (out) *out = static_cast<CavMode>(value);
  return hr;
}

HRESULT TStowbin::SetCavMode(CavMode mode) {
  return SetPdValue(kCavModeTag, static_cast<uint32_t>(mode), 1);
}

HRESULT TStowbin::GetCavSubMode(CavSubMode kind, CavSubModeSetting* out) {
  uint32_t value = 0;
  // Each kind has a tag of its own: kind 2 is read from 207 + 2 = 209. An absent setting reads as
  // 1.
  HRESULT hr = GetPdValue(kSubModeBase + kind, 1, out ? &value : nullptr);
  if (out) *out = static_cast<CavSubModeSetting>(value);
  return hr;
}

HRESULT TStowbin::SetCavSubMode(CavSubMode kind, CavSubModeSetting value) {
  return SetPdValue(kSubModeBase + kind, static_cast<uint32_t>(value), 1);
}

HRESULT TStowbin::GetCavPrefs(uint32_t* out) { return GetPdValue(kCavPrefsTag, 0, out); }

HRESULT TStowbin::SetCavPrefs(uint32_t value) { return SetPdValue(kCavPrefsTag, value, 4); }

HRESULT TStowbin::GetPermitMask(uint32_t* out) {
  return GetPdValue(kPermitMaskTag, 0xFFFFFFFFu, out);
}

HRESULT TStowbin::SetPermitMask(uint32_t value) { return SetPdValue(kPermitMaskTag, value, 4); }

// --- blocking ----------------------------------------------------------------------

namespace {
// A name that is already on the list is no error for the callers: the wanted state holds, and
// S_FALSE says that nothing changed.
HRESULT AddAnswer(HRESULT hr) { return hr == kStowbinAlreadyPresent ? S_FALSE : hr; }
}  // namespace

// Which list changes depends on the mode: blocking adds to the deny list where that list decides,
// and takes the name off the permit list where that one does. S_FALSE means the user was blocked
// already.
HRESULT TStowbin::BlockUser(const char16_t* name) {
  CavMode mode = CavMode_PermitAll;
  GetCavMode(&mode);
  switch (mode) {
    case CavMode_PermitAll: {
      // Under PermitAll the deny list has no effect, so the mode has to change as well for the new
      // entry to count.
      HRESULT hr = SetCavMode(CavMode_DenySome);
      if (FAILED(hr)) return hr;
      return AddAnswer(AddRootItem(name, SBID_Deny, nullptr));
    }
    case CavMode_DenyAll:
      return S_FALSE;
    case CavMode_DenySome:
      return AddAnswer(AddRootItem(name, SBID_Deny, nullptr));
    case CavMode_PermitOnList:
      // In this mode IsUserBlocked decides by buddy presence, so an entry in the deny or permit
      // list would change nothing.
      return E_UNEXPECTED;
    default:  // CavMode_PermitSome and unknown modes
      return RemoveRootItem(name, SBID_Permit);
  }
}

// The mirror of BlockUser. DenyAll turns into PermitSome before the name is permitted, since
// IsUserBlocked does not look at the permit list under DenyAll.
HRESULT TStowbin::UnblockUser(const char16_t* name) {
  CavMode mode = CavMode_PermitAll;
  GetCavMode(&mode);
  switch (mode) {
    case CavMode_PermitAll:
      return S_FALSE;
    case CavMode_DenyAll: {
      HRESULT hr = SetCavMode(CavMode_PermitSome);
      if (FAILED(hr)) return hr;
      return AddAnswer(AddRootItem(name, SBID_Permit, nullptr));
    }
    case CavMode_PermitSome:
      return AddAnswer(AddRootItem(name, SBID_Permit, nullptr));
    case CavMode_PermitOnList:
      return E_UNEXPECTED;
    default:  // CavMode_DenySome and unknown modes
      return RemoveRootItem(name, SBID_Deny);
  }
}

// S_OK means blocked and S_FALSE not blocked, so SUCCEEDED cannot tell them apart; callers must
// compare with S_OK. A mode outside the known five gives E_FAIL.
HRESULT TStowbin::IsUserBlocked(const char16_t* name) {
  CavMode mode = CavMode_PermitAll;
  GetCavMode(&mode);
  CComPtr<IStowerItem> item;
  switch (mode) {
    case CavMode_PermitAll:
      return S_FALSE;
    case CavMode_DenyAll:
      return S_OK;
    case CavMode_PermitSome:
      return GetRootItem(name, SBID_Permit, &item) == S_OK ? S_FALSE : S_OK;
    case CavMode_DenySome:
      return GetRootItem(name, SBID_Deny, &item) == S_OK ? S_OK : S_FALSE;
    case CavMode_PermitOnList:
      return IsItemPresent(name, SBID_Buddy) == S_OK ? S_FALSE : S_OK;
    default:
      return E_FAIL;
  }
}

// --- lists -------------------------------------------------------------------------

HRESULT TStowbin::GetDenyList(IStringList** out) {
  return out ? GetRootItemNamesOfClass(SBID_Deny, out) : E_POINTER;
}
HRESULT TStowbin::GetPermitList(IStringList** out) {
  return out ? GetRootItemNamesOfClass(SBID_Permit, out) : E_POINTER;
}
HRESULT TStowbin::GetIgnoreList(IStringList** out) {
  return out ? GetRootItemNamesOfClass(SBID_Ignore, out) : E_POINTER;
}
HRESULT TStowbin::SetDenyList(IStringList* names) { return SetList(SBID_Deny, names); }
HRESULT TStowbin::SetPermitList(IStringList* names) { return SetList(SBID_Permit, names); }
HRESULT TStowbin::SetIgnoreList(IStringList* names) { return SetList(SBID_Ignore, names); }

// Applies the difference instead of rewriting the list. With A and B stored and B and C given, B
// is struck from wanted, A is removed and C is added. Names are compared in normalized form, but
// removed and added in the spelling they were listed with.
HRESULT TStowbin::SetList(const GUID& uuid, IStringList* names) {
  TKemoNameMap wanted;
  KemoNameListToMap(names, wanted);
  CComPtr<IStringList> current;
  HRESULT hr = GetRootItemNamesOfClass(uuid, &current);
  if (FAILED(hr)) return hr;
  int32_t count = 0;
  current->GetCount(&count);
  // Removals run before additions, so the places they free can be used by new names before a limit
  // stops the list. The first failure ends both loops.
  for (int32_t i = 0; i < count && SUCCEEDED(hr); ++i) {
    QUIB::TBstr name;
    current->GetString(i, name.GetBstrPtr());
    QUIB::TBstr key(name);
    key.Normalize();
    if (wanted.Lookup(key.GetString())) {
      wanted.RemoveKey(key.GetString());
    } else {
      hr = RemoveRootItem(name.GetString(), uuid);
    }
  }
  // The names still wanted are added in the list's order, so a list cut short by the
  // limit keeps its first names (a caller keeps the rest elsewhere by that order).
  count = 0;
  if (names) names->GetCount(&count);
  for (int32_t i = 0; i < count && SUCCEEDED(hr); ++i) {
    QUIB::TBstr key;
    if (names->GetString(i, key.GetBstrPtr()) != S_OK) continue;
    key.Normalize();
    QUIB::TBstr name;
    if (!wanted.Lookup(key.GetString(), name)) continue;  // present already or added
    // Taking the key out makes a second spelling of the same normalized name fail the lookup
    // above, so duplicates are added once.
    wanted.RemoveKey(key.GetString());
    hr = AddRootItem(name.GetString(), uuid, nullptr);
  }
  if (hr == kStowbinLimitReached) return S_FALSE;  // the list applied in part
  return FAILED(hr) ? hr : S_OK;
}

// --- preferences -------------------------------------------------------------------

HRESULT TStowbin::GetPreference(StowbinPreference preference, bool* out) {
  if (!out) return E_POINTER;
  CComPtr<IStowerItem> item;
  if (preference < 0 || GetRootItem(nullptr, SBID_BuddyPrefs, &item) != S_OK) return kStowbinNotSet;
  const bool low = preference < 32;
  const int32_t bit = low ? preference : preference - 32;
  TStowbinBits mask(item, low ? kMaskTag : kMaskExTag, low);
  if (mask.Load() != S_OK) {
    // The default mask covers the low set alone; without a stored Ex mask no preference from 32 up
    // counts as set.
    if (!low) return kStowbinNotSet;
    mask.SetBits(kDefaultMask);
  }
  if (!mask.GetBit(bit)) return kStowbinNotSet;
  TStowbinBits value(item, low ? kBitsTag : kBitsExTag, low);
  if (value.Load() != S_OK) return kStowbinNotSet;
  *out = value.GetBit(bit);
  return S_OK;
}

HRESULT TStowbin::SetPreference(StowbinPreference preference, bool on) {
  if (preference < 0) return E_INVALIDARG;
  CComPtr<IStowerItem> item;
  HRESULT hr = GetAddRootItem(nullptr, SBID_BuddyPrefs, &item);
  if (FAILED(hr)) return hr;
  const bool low = preference < 32;
  const int32_t bit = low ? preference : preference - 32;
  TStowbinBits value(item, low ? kBitsTag : kBitsExTag, low);
  TStowbinBits mask(item, low ? kMaskTag : kMaskExTag, low);
  // The stored bits are loaded so that the other preferences survive the rewrite. Low bits stored
  // without a mask were readable through the default mask, so that mask is written out now; a mask
  // with just the new bit would turn the others into not set.
  if (value.Load() == S_OK) {
    if (mask.Load() != S_OK && low) mask.SetBits(kDefaultMask);
  } else if (!low) {
    mask.Load();
  }
  mask.SetBit(bit, true);
  value.SetBit(bit, on);
  // The value goes out before the mask. If the first write fails the second is skipped, so the
  // stored mask does not announce a value that was not written.
  if (FAILED(value.Dump()) || FAILED(mask.Dump())) return E_FAIL;
  return S_OK;
}

// Integer preferences share one attribute, a TLV block in which the preference number is the tag.
// A missing item, attribute, block or entry gives the same kStowbinNotSet.
HRESULT TStowbin::GetIntegerPreference(StowbinIntegerPreference preference, int32_t* out) {
  if (!out) return E_POINTER;
  CComPtr<IStowerItem> item;
  CComPtr<IBuffer> value;
  CComPtr<ITlvBlock> block;
  if (GetRootItem(nullptr, SBID_BuddyPrefs, &item) != S_OK ||
      item->GetAttributeAsBuffer(kIntegerPrefsTag, &value) != S_OK ||
      value->GetTlvBlock(&block) != S_OK || block->GetValueAsInteger(preference, out) != S_OK) {
    return kStowbinNotSet;
  }
  return S_OK;
}

HRESULT TStowbin::SetIntegerPreference(StowbinIntegerPreference preference, int32_t value) {
  CComPtr<IStowerItem> item;
  HRESULT hr = GetAddRootItem(nullptr, SBID_BuddyPrefs, &item);
  if (FAILED(hr)) return hr;
  CComPtr<IBuffer> stored;
  CComPtr<ITlvBlock> block;
  // The stored block is the starting point, so the other integers in it are kept; a new block is
  // made when there is none to read.
  if (item->GetAttributeAsBuffer(kIntegerPrefsTag, &stored) != S_OK ||
      stored->GetTlvBlock(&block) != S_OK) {
    // The raw address of block is handed out next, so the pointer has to be empty or a reference
    // it held would be lost.
    block.Release();
    hr = DwemCreateSimpleInstance(CLSID_TlvBlock, IID_ITlvBlock, reinterpret_cast<void**>(&block));
    if (FAILED(hr)) return hr;
  }
  hr = block->SetValueAsInteger(preference, value, -1);
  if (FAILED(hr)) return hr;
  CComPtr<IBuffer> out;
  if (CreateBuffer(&out) != S_OK) return E_FAIL;
  CComPtr<IBufferable> dump;
  // The block is changed through ITlvBlock but written through IBufferable, so the second
  // interface is needed to get its bytes.
  hr = block->QueryInterface(IID_IBufferable, reinterpret_cast<void**>(&dump));
  if (FAILED(hr)) return hr;
  hr = dump->Dump(out, 0);
  if (FAILED(hr)) return hr;
  return item->SetAttributeAsBuffer(kIntegerPrefsTag, out);
}

// The preference number is itself the attribute tag on the SBID_BuddyPrefs item, so it must not
// match a tag used there for the bits, masks or integer block. The caller owns the returned text.
HRESULT TStowbin::GetStringPreference(int32_t preference, char16_t** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CComPtr<IStowerItem> item;
  if (GetRootItem(nullptr, SBID_BuddyPrefs, &item) != S_OK ||
      item->GetAttributeAsString(preference, out) != S_OK) {
    return kStowbinNotSet;
  }
  return S_OK;
}

HRESULT TStowbin::SetStringPreference(int32_t preference, const char16_t* text) {
  CComPtr<IStowerItem> item;
  HRESULT hr = GetAddRootItem(nullptr, SBID_BuddyPrefs, &item);
  return FAILED(hr) ? hr : item->SetAttributeAsString(preference, text);
}

// --- buddy art ---------------------------------------------------------------------

HRESULT TStowbin::GetPixoItem(PixoItemType type, IPixoItem** out, char16_t** text) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CComPtr<IStowerItem> item;
  CComPtr<IBuffer> value;
  HRESULT hr = GetRootItem(PixoName(type).GetString(), SBID_Pixo, &item);
  if (FAILED(hr)) return hr;
  hr = item->GetAttributeAsBuffer(kPixoItemTag, &value);
  if (FAILED(hr)) return hr;
  CComPtr<IPixoItem> pixo;
  hr = KemoMakeObject(CLSID_PixoItem, value, 1, IID_IPixoItem, reinterpret_cast<void**>(&pixo));
  if (FAILED(hr)) return hr;
  // The type is taken from the request, which also chose the item's name, and not from the stored
  // bytes.
  pixo->SetType(type);
  // The text is optional: a failed read is ignored, and the art is still returned with S_OK.
  if (text) item->GetAttributeAsString(kTextTag, text);
  *out = pixo.Detach();
  return S_OK;
}

HRESULT TStowbin::SetPixoItem(PixoItemType type, IPixoItem* pixo, const char16_t* text) {
  if (!pixo) return E_UNEXPECTED;
  const QUIB::TBstr name = PixoName(type);
  // Art that equals null is empty, and storing it means removing the item for this type.
  if (pixo->IsEqual(nullptr) == S_OK) return RemoveRootItem(name.GetString(), SBID_Pixo);
  CComPtr<IBuffer> dump;
  // The art is dumped before the root item is asked for, so a failed dump leaves no new item
  // without art behind.
  HRESULT hr = KemoDumpObject(pixo, 1, &dump);
  if (FAILED(hr)) return hr;
  CComPtr<IStowerItem> item;
  hr = GetAddRootItem(name.GetString(), SBID_Pixo, &item);
  if (FAILED(hr)) return hr;
  hr = item->SetAttributeAsBuffer(kPixoItemTag, dump);
  // The result reports the art write; the outcome of the text write is not passed on.
  item->SetAttributeAsString(kTextTag, text);
  return hr;
}

HRESULT TStowbin::GetPixoList(const char16_t* name, IObjectList** out) {
  return GetPixoListEx(name, StowbinPixoListKind_PixoList, out);
}

HRESULT TStowbin::SetPixoList(const char16_t* name, IObjectList* list) {
  return SetPixoListEx(name, StowbinPixoListKind_PixoList, list);
}

HRESULT TStowbin::GetPixoListEx(const char16_t* name, StowbinPixoListKind kind,
                                IObjectList** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  const GUID uuid = StowbinGetPixoListUuid(kind);
  // StowbinGetPixoListUuid answers GUID_NULL for a kind it has no class for.
  if (uuid == GUID_NULL) return E_INVALIDARG;
  CComPtr<IStowerItem> item;
  CComPtr<IBuffer> value;
  HRESULT hr = GetRootItem(name, uuid, &item);
  if (FAILED(hr)) return hr;
  hr = item->GetAttributeAsBuffer(kPixoListTag, &value);
  if (FAILED(hr)) return hr;
  CComPtr<IObjectList> list;
  if (CreateObjectList(&list) != S_OK) return E_FAIL;
  hr = S_OK;
  // The items lie back to back with no count, so reading goes on to the end of the buffer and
  // relies on KemoMakeObject moving the cursor. When one item fails, the list read so far is still
  // handed out together with the error, and the caller must release it then too.
  while (value->AtEndOfBuffer() != S_OK) {
    CComPtr<IPixoItem> pixo;
    hr = KemoMakeObject(CLSID_PixoItem, value, 0, IID_IPixoItem, reinterpret_cast<void**>(&pixo));
    if (FAILED(hr)) break;
    list->AddObject(pixo);
  }
  *out = list.Detach();
  return FAILED(hr) ? hr : S_OK;
}

HRESULT TStowbin::SetPixoListEx(const char16_t* name, StowbinPixoListKind kind,
                                IObjectList* list) {
  CComPtr<IBuffer> dump;
  if (CreateBuffer(&dump) != S_OK) return E_FAIL;
  int32_t count = 0;
  // A null list is treated like an empty one and stores an empty dump. Objects the list cannot
  // return are left out.
  if (list) list->GetCount(&count);
  for (int32_t i = 0; i < count; ++i) {
    CComPtr<IUnknown> object;
    if (list->GetObject(i, &object) == S_OK) KemoDumpObject(object, dump, 0);
  }
  const GUID uuid = StowbinGetPixoListUuid(kind);
  // Checked before GetAddRootItem, so an unknown kind creates no item.
  if (uuid == GUID_NULL) return E_INVALIDARG;
  CComPtr<IStowerItem> item;
  HRESULT hr = GetAddRootItem(name, uuid, &item);
  return FAILED(hr) ? hr : item->SetAttributeAsBuffer(kPixoListTag, dump);
}

// A missing URI gives S_FALSE with a null out, which is a success code, unlike the kStowbinNotSet
// of the preferences. Callers must test for S_OK or for null.
HRESULT TStowbin::GetVoskUri(char16_t** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CComPtr<IStowerItem> item;
  if (GetRootItem(nullptr, SBID_Vosk, &item) != S_OK ||
      item->GetAttributeAsString(kVoskTag, out) != S_OK) {
    return S_FALSE;
  }
  return S_OK;
}

HRESULT TStowbin::SetVoskUri(const char16_t* uri) {
  CComPtr<IStowerItem> item;
  HRESULT hr = GetAddRootItem(nullptr, SBID_Vosk, &item);
  return FAILED(hr) ? hr : item->SetAttributeAsString(kVoskTag, uri);
}

}  // namespace ZOLT
