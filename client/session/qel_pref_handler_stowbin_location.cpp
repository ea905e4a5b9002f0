/*
 * Serves favourite locations as preferences, translating between location objects and named items
 * of the stored list. Reads rebuild an object from the item's buffer and its name; writes dump the
 * object to a buffer and store it when the bytes differ. The list key and the single-favourite
 * keys share these steps through ReadFavourite and SetLocation. Inside the class S_FALSE stands
 * for "no match" or "no change", so callers have to separate it from S_OK before treating a result
 * as success.
 */
#include "client/session/qel_pref_handler_stowbin_location.h"

#include "client/session/qel_location.h"
#include "client/session/qel_session.h"
#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "interfaces/net_lists.h"
#include "runtime/alloc_string.h"

namespace QELOS {
namespace {

constexpr int32_t kStoredFormAttribute = 343;
constexpr char16_t kLocationKey[] = u"qelos.location";
constexpr char16_t kFavoritesKey[] = u"qelos.location.favorites";

// Copies the name and frees the list's string, so the result outlives the item. A null item, a
// failed call or a null name gives an empty string.
QUIB::TBstr NameOf(IStowerItem* item) {
  char16_t* name = nullptr;
  QUIB::TBstr out;
  if (item && SUCCEEDED(item->GetName(&name)) && name) out = name;
  QuibFreeString(name);
  return out;
}

// The favourites, in stored order.
HRESULT Favourites(IStowbin* stowbin, IObjectList** out) {
  HRESULT hr = stowbin->GetRootItemsOfClass(SBID_Location, out);
  // A success without a list becomes a failure, so callers can use the list after checking
  // SUCCEEDED alone.
  if (SUCCEEDED(hr) && !*out) hr = E_FAIL;
  return hr;
}

HRESULT ItemAt(IObjectList* list, int32_t index, IStowerItem** out) {
  return list->GetObjectWithInterface(index, IID_IStowerItem, reinterpret_cast<void**>(out));
}

// The library's own location object behind value (E_INVALIDARG for anything else).
HRESULT LocationOf(const VARIANT& value, TQelPtr<TQelLocation>& out) {
  VARIANT object;
  DwemVarInit(&object);
  // The conversion goes into a local variant, leaving the caller's value untouched. The reference
  // put in out is separate from the variant's, so clearing the variant below does not take the
  // object away.
  HRESULT hr = DwemVarChangeType(&object, &value, VT_DISPATCH);
  if (SUCCEEDED(hr) && object.pdispVal)
    hr = object.pdispVal->QueryInterface(IID_TQelLocation, out.OutVoid());
  else
    hr = E_INVALIDARG;
  DwemVarClear(&object);
  // A failed conversion, a null object and a foreign object all end in the same code.
  return FAILED(hr) || !out ? E_INVALIDARG : S_OK;
}

HRESULT StoredForm(TQelLocation* location, TQelPtr<IBuffer>& out) {
  HRESULT hr = DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, out.OutVoid());
  if (SUCCEEDED(hr) && !out) hr = E_OUTOFMEMORY;
  if (SUCCEEDED(hr)) hr = location->Dump(out.Get());
  return hr;
}

// Whether the item's attribute holds exactly the bytes of form.
bool Holds(IStowerItem* item, IBuffer* form) {
  TQelPtr<IBuffer> stored;
  return item->IsAttributePresent(kStoredFormAttribute) == S_OK &&
         SUCCEEDED(item->GetAttributeAsBuffer(kStoredFormAttribute, stored.Out())) && stored &&
         stored->IsEqual(form) == S_OK;
}

}  // namespace

HRESULT TQelPrefHandlerStowbinLocation::Nickname(const char16_t* key, size_t tokens,
                                                 QUIB::TBstr& out) {
  if (tokens != 1) return E_INVALIDARG;
  QUIB::TBstr text(key);
  // For "qelos.location.favorites.Home" the last dot is at index 24, so the text from 25 on,
  // "Home", is taken.
  out = text.Mid(text.ReverseFind(u'.') + 1);
  return S_OK;
}

// An item without the stored-form attribute is not an error here: Create then gets a null buffer.
// The output is set on success alone, with one reference for the caller.
HRESULT TQelPrefHandlerStowbinLocation::ReadFavourite(IStowerItem* item, TQelLocation** out) {
  TQelPtr<IBuffer> stored;
  if (item->IsAttributePresent(kStoredFormAttribute) == S_OK) {
    HRESULT hr = item->GetAttributeAsBuffer(kStoredFormAttribute, stored.Out());
    if (FAILED(hr)) return hr;
  }
  TQelPtr<TQelLocation> location;
  HRESULT hr = TQelLocation::Create(Session(), stored.Get(), location.Out());
  if (FAILED(hr)) return hr;
  // The item's name is put on the object after it is built from the buffer, because the item's
  // name is what FindFavourite and SetLocation look up.
  VARIANT name;
  DwemVarInit(&name);
  name.vt = VT_BSTR;
  name.bstrVal = QuibAllocString(NameOf(item).GetString());
  hr = name.bstrVal ? location->put_Property(QelLocationProp_Name, name) : E_OUTOFMEMORY;
  DwemVarClear(&name);
  if (FAILED(hr)) return hr;
  *out = location.Detach();
  return S_OK;
}

// Walks the favourites in stored order and returns the first whose name matches. S_FALSE with no
// item means none did.
HRESULT TQelPrefHandlerStowbinLocation::FindFavourite(IStowbin* stowbin, const QUIB::TBstr& nickname,
                                                      IStowerItem** out) {
  TQelPtr<IObjectList> list;
  HRESULT hr = Favourites(stowbin, list.Out());
  int32_t count = 0;
  if (SUCCEEDED(hr)) hr = list->GetCount(&count);
  for (int32_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
    TQelPtr<IStowerItem> item;
    hr = ItemAt(list.Get(), i, item.Out());
    if (SUCCEEDED(hr) && nickname.CompareNormal(NameOf(item.Get()).GetString()) == 0) {
      *out = item.Detach();
      return S_OK;
    }
  }
  return FAILED(hr) ? hr : S_FALSE;
}

HRESULT TQelPrefHandlerStowbinLocation::GetValue(const char16_t* key, VARIANT* out) {
  if (!key || !out) return E_POINTER;
  TQelPtr<IStowbin> stowbin;
  HRESULT hr = GetStowbin(stowbin.Out());
  if (FAILED(hr)) return hr;
  DwemVarClear(out);
  if (!IsListKey()) {
    QUIB::TBstr nickname;
    hr = Nickname(key, static_cast<size_t>(Tokens().GetCount()), nickname);
    TQelPtr<IStowerItem> item;
    if (SUCCEEDED(hr)) hr = FindFavourite(stowbin.Get(), nickname, item.Out());
    // S_FALSE has to be caught before the next SUCCEEDED test, which it would pass with a null
    // item.
    if (hr == S_FALSE) return QEL_E_NOT_FOUND;
    TQelPtr<TQelLocation> location;
    if (SUCCEEDED(hr)) hr = ReadFavourite(item.Get(), location.Out());
    if (FAILED(hr)) return hr;
    out->vt = VT_DISPATCH;
    out->pdispVal = location.Detach();
    return S_OK;
  }
  TQelPtr<IObjectList> list;
  if (FAILED(Favourites(stowbin.Get(), list.Out()))) return QEL_E_NOT_FOUND;
  int32_t count = 0;
  hr = list->GetCount(&count);
  SAFEARRAYBOUND bound = {0, 0};
  SAFEARRAY* array = SUCCEEDED(hr) ? DwemSafeArrayCreate(VT_VARIANT, 1, &bound) : nullptr;
  if (SUCCEEDED(hr) && !array) hr = E_OUTOFMEMORY;
  // The index i walks the stored items and next counts the elements placed, so skipped favourites
  // leave no gap. With three favourites and the second damaged, the third goes to index 1 and the
  // array ends with two elements.
  for (int32_t i = 0, next = 0; SUCCEEDED(hr) && i < count; ++i) {
    TQelPtr<IStowerItem> item;
    TQelPtr<TQelLocation> location;
    hr = ItemAt(list.Get(), i, item.Out());
    if (SUCCEEDED(hr) && FAILED(ReadFavourite(item.Get(), location.Out()))) continue;  // damaged
    bound.cElements = static_cast<uint32_t>(next + 1);
    if (SUCCEEDED(hr)) hr = DwemSafeArrayRedim(array, &bound);
    // The element borrows the pointer held by location and is therefore not cleared here.
    VARIANT element;
    DwemVarInit(&element);
    element.vt = VT_DISPATCH;
    element.pdispVal = location.Get();
    if (SUCCEEDED(hr)) hr = DwemSafeArrayPutElement(array, &next, &element);
    ++next;
  }
  // The output was cleared before the walk and is filled after it, so a failure hands the caller
  // no partly built array.
  if (FAILED(hr)) {
    if (array) DwemSafeArrayDestroy(array);
    return hr;
  }
  out->vt = VT_ARRAY | VT_VARIANT;
  out->parray = array;
  return S_OK;
}

// Stores one location object under its own name, falling back to the nickname. The list path
// passes a null nickname, so a nameless element there is refused with E_INVALIDARG.
HRESULT TQelPrefHandlerStowbinLocation::SetLocation(IStowbin* stowbin, const char16_t* nickname,
                                                    const VARIANT& value) {
  TQelPtr<TQelLocation> location;
  HRESULT hr = LocationOf(value, location);
  if (FAILED(hr)) return hr;
  VARIANT name;
  DwemVarInit(&name);
  hr = location->get_Property(QelLocationProp_Name, &name);
  // A name that cannot be read or converted to a string counts as empty and takes the nickname
  // path.
  if (SUCCEEDED(hr)) hr = DwemVarChangeType(&name, &name, VT_BSTR);
  QUIB::TBstr favourite(SUCCEEDED(hr) && name.bstrVal ? name.bstrVal : u"");
  DwemVarClear(&name);
  if (favourite.IsEmpty()) {
    if (!nickname || !*nickname) return E_INVALIDARG;
    favourite = nickname;
    // The name is put on the object before StoredForm runs, so the form is dumped from the object
    // as already named.
    name.vt = VT_BSTR;
    name.bstrVal = QuibAllocString(nickname);
    hr = name.bstrVal ? location->put_Property(QelLocationProp_Name, name) : E_OUTOFMEMORY;
    DwemVarClear(&name);
    if (FAILED(hr)) return hr;
  }
  TQelPtr<IBuffer> form;
  hr = StoredForm(location.Get(), form);
  TQelPtr<IStowerItem> item;
  // A result other than S_OK is taken as "no such item". The pointer is reset before AddRootItem
  // fills it.
  if (SUCCEEDED(hr) && stowbin->GetRootItem(favourite.GetString(), SBID_Location, item.Out()) != S_OK) {
    item.Reset();
    hr = stowbin->AddRootItem(favourite.GetString(), SBID_Location, item.Out());
  } else if (SUCCEEDED(hr) && Holds(item.Get(), form.Get())) {
    // Identical bytes are not written again; S_FALSE tells SetValue that this location needs no
    // commit.
    return S_FALSE;
  }
  if (SUCCEEDED(hr)) hr = item->SetAttributeAsBuffer(kStoredFormAttribute, form.Get());
  return hr;
}

HRESULT TQelPrefHandlerStowbinLocation::SetValue(const char16_t* key, const VARIANT& value) {
  if (!key) return E_POINTER;
  TQelPtr<IStowbin> stowbin;
  HRESULT hr = GetStowbin(stowbin.Out());
  if (FAILED(hr)) return hr;
  if (!IsListKey()) {
    QUIB::TBstr nickname;
    hr = Nickname(key, static_cast<size_t>(Tokens().GetCount()), nickname);
    // The object's own name wins over the key: an object named "Work" written through a key ending
    // in ".Home" is stored under "Work".
    if (SUCCEEDED(hr)) hr = SetLocation(stowbin.Get(), nickname.GetString(), value);
    return ZoltToQelPutValueResult(hr);
  }
  if (value.vt != (VT_ARRAY | VT_VARIANT) || !value.parray) return E_INVALIDARG;
  int32_t lower = 0;
  // The bounds 0 and -1 describe an empty array, for which the loop does not run and the answer is
  // QEL_S_UNCHANGED.
  int32_t upper = -1;
  hr = DwemSafeArrayGetLBound(value.parray, 1, &lower);
  if (SUCCEEDED(hr)) hr = DwemSafeArrayGetUBound(value.parray, 1, &upper);
  bool changed = false;
  for (int32_t i = lower; SUCCEEDED(hr) && i <= upper; ++i) {
    VARIANT element;
    DwemVarInit(&element);
    hr = DwemSafeArrayGetElement(value.parray, &i, &element);
    if (SUCCEEDED(hr)) hr = SetLocation(stowbin.Get(), nullptr, element);
    // One newly stored form is enough to need a commit; an S_FALSE from a later element must not
    // undo that.
    changed = changed || hr == S_OK;
    DwemVarClear(&element);
  }
  if (FAILED(hr)) return hr;
  return changed ? QEL_S_NEEDS_COMMIT : QEL_S_UNCHANGED;
}

HRESULT TQelPrefHandlerStowbinLocation::Reset(const char16_t* key) {
  if (!key) return E_POINTER;
  TQelPtr<IStowbin> stowbin;
  HRESULT hr = GetStowbin(stowbin.Out());
  if (FAILED(hr)) return hr;
  if (!IsListKey()) {
    QUIB::TBstr nickname;
    hr = Nickname(key, static_cast<size_t>(Tokens().GetCount()), nickname);
    TQelPtr<IStowerItem> item;
    if (SUCCEEDED(hr)) hr = FindFavourite(stowbin.Get(), nickname, item.Out());
    // Removal uses the item's stored name, not the nickname, since the two may be equal in normal
    // form yet spelled differently. An S_FALSE from the search skips the removal and goes on to
    // the result mapping.
    if (hr == S_OK) hr = stowbin->RemoveRootItem(NameOf(item.Get()).GetString(), SBID_Location);
    return ZoltToQelPutValueResult(hr);
  }
  TQelPtr<IObjectList> list;
  hr = Favourites(stowbin.Get(), list.Out());
  int32_t count = 0;
  if (SUCCEEDED(hr)) hr = list->GetCount(&count);
  for (int32_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
    TQelPtr<IStowerItem> item;
    hr = ItemAt(list.Get(), i, item.Out());
    if (SUCCEEDED(hr)) hr = stowbin->RemoveRootItem(NameOf(item.Get()).GetString(), SBID_Location);
  }
  if (FAILED(hr)) return hr;
  return count > 0 ? QEL_S_NEEDS_COMMIT : QEL_S_UNCHANGED;
}

HRESULT TQelPrefHandlerStowbinLocation::GetChildSpecifiers(const char16_t* key, SAFEARRAY*& array) {
  if (!key) return E_POINTER;
  // The parent key contributes one child, the favourites list, and the list key one child per
  // stored favourite. Other keys add nothing and still succeed.
  if (QuibCompareNoCase(key, kLocationKey) == 0) {
    HRESULT hr = AddToArray(kFavoritesKey, array);
    return FAILED(hr) ? hr : S_OK;
  }
  if (QuibCompareNoCase(key, kFavoritesKey) != 0) return S_OK;
  return GetChildSpecifiersInternal(kFavoritesKey, SBID_Location, array);
}

HRESULT TQelPrefHandlerStowbinLocation::HandleStowbinChanges(IUnknown* changes) {
  return QelForEachItemChange(changes, [&](StowbinChangeKind, IStowerItem* before,
                                           IStowerItem* after, IError* error) -> HRESULT {
    // A removed favourite has no after item, so its name comes from before. When both exist, the
    // event carries the after name.
    IStowerItem* item = after ? after : before;
    if (!item || item->IsOfClass(SBID_Location) != S_OK) return S_OK;
    char16_t* name = nullptr;
    HRESULT hr = item->GetName(&name);
    QUIB::TBstr key(kFavoritesKey);
    const bool built = key.TryAppend(u'.') && key.TryAppend(name ? name : u"");
    // The name is freed ahead of both error checks, so neither early return leaks it.
    QuibFreeString(name);
    if (FAILED(hr)) return hr;
    if (!built) return E_OUTOFMEMORY;
    hr = FirePreferenceChange(key.GetString(), MapStowbinError(error));
    return FAILED(hr) ? hr : S_OK;
  });
}

}  // namespace QELOS
