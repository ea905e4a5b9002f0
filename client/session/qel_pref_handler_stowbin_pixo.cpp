/*
 * Serves buddy-art items of the default personality and of named ones from the stored list, and
 * writes them back. Key tokens and Param2 flags choose the route: a default key has the type in
 * token 0, a named one has the name in token 0 and the type in token 1. Default items are root
 * items named by type number, while a personality is one list of items, so editing an item means
 * reading that list, changing it and writing it back whole. Type 2 of the default personality
 * bypasses the stored list for a session property.
 */
#include "client/session/qel_pref_handler_stowbin_pixo.h"

#include "client/conversations/qel_pixo_item.h"
#include "client/conversations/qel_pixo_utils.h"
#include "client/session/qel_error_map.h"
#include "client/session/qel_session.h"
#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "interfaces/net_lists.h"
#include "runtime/alloc_string.h"
#include "runtime/bstr.h"

namespace QELOS {
namespace {

constexpr int32_t kOwnStatusTextProperty = 10002;  // the own buddy-art item of type 2
constexpr PixoItemType kStatusTextType = 2;
constexpr char16_t kDefaultKey[] = u"qelos.personalityDefault";
constexpr char16_t kPersonalitiesKey[] = u"qelos.personalities";

// A null string counts as empty just like a zero-length one.
bool IsEmptyValue(const VARIANT& value) {
  return value.vt == VT_EMPTY || (value.vt == VT_BSTR && (!value.bstrVal || !*value.bstrVal));
}

// Gives -1 when the item or its type cannot be read. TypeAt never yields a negative number, so
// such an item cannot match a type taken from a key.
PixoItemType TypeOf(IObjectList* list, int32_t index) {
  TQelPtr<IPixoItem> item;
  PixoItemType type = -1;
  if (FAILED(list->GetObjectWithInterface(index, IID_IPixoItem, item.OutVoid())) || !item ||
      FAILED(item->GetType(&type)))
    return -1;
  return type;
}

}  // namespace

HRESULT TQelPrefHandlerStowbinPixo::TypeAt(int32_t index, PixoItemType* out) const {
  // Only the upper bound is tested; the callers pass 0 or 1.
  if (index >= Tokens().GetCount()) return E_INVALIDARG;
  const char16_t* text = Tokens()[index].GetString();
  if (!*text) return E_INVALIDARG;
  int64_t value = 0;
  for (const char16_t* c = text; *c; ++c) {
    // Testing the size before multiplying keeps the 64-bit value from overflowing. "12" goes 0, 1,
    // 12; "2147483648" gets through the loop and is refused by the test after it.
    if (*c < u'0' || *c > u'9' || value > 0x7FFFFFFF) return E_INVALIDARG;
    value = value * 10 + (*c - u'0');
  }
  if (value > 0x7FFFFFFF) return E_INVALIDARG;
  *out = static_cast<PixoItemType>(value);
  return S_OK;
}

int32_t TQelPrefHandlerStowbinPixo::IndexOfType(IObjectList* list, PixoItemType type) {
  int32_t count = 0;
  // A list that cannot be counted looks the same to callers as one without the type.
  if (FAILED(list->GetCount(&count))) return -1;
  for (int32_t i = 0; i < count; ++i)
    if (TypeOf(list, i) == type) return i;
  return -1;
}

HRESULT TQelPrefHandlerStowbinPixo::ReadList(IStowbin* stowbin, const char16_t* name, IObjectList** out) {
  TQelPtr<IStowerItem> item;
  // Existence is asked first, so a name never stored gives a new empty list instead of an error.
  // That list exists only in memory until SetPersonalityItem hands it to SetPixoList.
  if (stowbin->GetRootItem(name, SBID_PixoList, item.Out()) == S_OK && item)
    return stowbin->GetPixoList(name, out);
  return DwemCreateSimpleInstance(CLSID_ObjectList, IID_IObjectList, reinterpret_cast<void**>(out));
}

HRESULT TQelPrefHandlerStowbinPixo::GetValue(const char16_t* key, VARIANT* out) {
  if (!key || !out) return E_POINTER;
  // The token counts are checked here because a personality key needs two tokens, and token 0 is
  // later read without another check.
  if (Tokens().GetCount() == 0) return E_NOINTERFACE;
  if (IsData()) return E_NOTIMPL;
  if (!IsDefault() && Tokens().GetCount() < 2) return E_NOINTERFACE;
  PixoItemType type = 0;
  HRESULT hr = TypeAt(IsDefault() ? 0 : 1, &type);
  if (FAILED(hr)) return hr;
  // Answered before GetStowbin, so this type needs a session but not the stored list.
  if (IsDefault() && type == kStatusTextType) {
    if (!Session()) return E_UNEXPECTED;
    return Session()->get_Property(kOwnStatusTextProperty, out);
  }
  TQelPtr<IStowbin> stowbin;
  hr = GetStowbin(stowbin.Out());
  if (FAILED(hr)) return hr;
  if (IsDefault()) {
    QUIB::TBstr name;
    // The root item's name is the bare number, for example "3" for type 3.
    if (!name.Format(u"%d", type)) return E_OUTOFMEMORY;
    TQelPtr<IStowerItem> item;
    // Looking for the root item first gives a plain QEL_E_NOT_FOUND for an absent item, before
    // GetPixoItem is called.
    if (stowbin->GetRootItem(name.GetString(), SBID_Pixo, item.Out()) != S_OK || !item)
      return QEL_E_NOT_FOUND;
    TQelPtr<IPixoItem> stored;
    hr = stowbin->GetPixoItem(type, stored.Out(), nullptr);
    if (FAILED(hr)) return hr;
    return HandOut(stored.Get(), out);
  }
  TQelPtr<IObjectList> list;
  hr = ReadList(stowbin.Get(), Tokens()[0].GetString(), list.Out());
  if (FAILED(hr)) return hr;
  const int32_t index = IndexOfType(list.Get(), type);
  if (index < 0) return QEL_E_NOT_FOUND;
  TQelPtr<IPixoItem> stored;
  hr = list->GetObjectWithInterface(index, IID_IPixoItem, stored.OutVoid());
  if (FAILED(hr)) return hr;
  return HandOut(stored.Get(), out);
}

// A new client item object without owner over item, as VT_DISPATCH into *out.
HRESULT TQelPrefHandlerStowbinPixo::HandOut(IPixoItem* item, VARIANT* out) {
  if (!item) return QEL_E_NOT_FOUND;
  TQelPixoItem* made = nullptr;
  HRESULT hr = TQelPixoItem::Create(Session(), item, nullptr, &made);
  if (FAILED(hr)) return hr;
  // Cleared only after the object was made, so a failure leaves the caller's value alone. The
  // object's reference then moves into the variant, and for that reason there is no Release here.
  DwemVarClear(out);
  out->vt = VT_DISPATCH;
  out->pdispVal = made;
  return S_OK;
}

// An item of the type made from a host value (E_FAIL when it cannot be made).
HRESULT TQelPrefHandlerStowbinPixo::MakeItem(PixoItemType type, const VARIANT& value,
                                             IPixoItem** out) {
  TQelPtr<IPixoManager> manager;
  // A missing session, a missing manager and a value that cannot be converted all end as E_FAIL,
  // so callers cannot tell them apart.
  if (!Session() || FAILED(Session()->GetPixoManager(manager.Out())) || !manager) return E_FAIL;
  // IsData() is passed on, so a data key can be written through here although GetValue refuses to
  // read one.
  HRESULT hr = TQelPixoUtils::CreatePixoItem(manager.Get(), type, &value, IsData(), out);
  return FAILED(hr) || !*out ? E_FAIL : S_OK;
}

HRESULT TQelPrefHandlerStowbinPixo::SetValue(const char16_t* key, const VARIANT& value) {
  if (!key) return E_POINTER;
  if (Tokens().GetCount() == 0 || (!IsDefault() && Tokens().GetCount() < 2)) return E_NOINTERFACE;
  PixoItemType type = 0;
  HRESULT hr = TypeAt(IsDefault() ? 0 : 1, &type);
  if (FAILED(hr)) return hr;
  // Same detour as in GetValue; reads and writes of this type must go to the same property.
  if (IsDefault() && type == kStatusTextType) {
    if (!Session()) return E_UNEXPECTED;
    return Session()->put_Property(kOwnStatusTextProperty, value);
  }
  TQelPtr<IStowbin> stowbin;
  hr = GetStowbin(stowbin.Out());
  if (FAILED(hr)) return hr;
  return IsDefault() ? SetDefaultItem(stowbin.Get(), type, value)
                     : SetPersonalityItem(stowbin.Get(), type, value);
}

HRESULT TQelPrefHandlerStowbinPixo::SetDefaultItem(IStowbin* stowbin, PixoItemType type,
                                                   const VARIANT& value) {
  QUIB::TBstr name;
  if (!name.Format(u"%d", type)) return E_OUTOFMEMORY;
  TQelPtr<IStowerItem> item;
  const bool stored = stowbin->GetRootItem(name.GetString(), SBID_Pixo, item.Out()) == S_OK && item;
  // Only VT_EMPTY counts as "nothing" here. An empty string goes on to MakeItem, unlike in
  // SetPersonalityItem, and so does VT_EMPTY when an item is stored.
  if (!stored && value.vt == VT_EMPTY) return QEL_S_UNCHANGED;
  TQelPtr<IPixoItem> made;
  HRESULT hr = MakeItem(type, value, made.Out());
  if (FAILED(hr)) return hr;
  TQelPtr<IPixoItem> current;
  // If the stored item cannot be read it counts as different, and the new one is written.
  if (stored && SUCCEEDED(stowbin->GetPixoItem(type, current.Out(), nullptr)) && current &&
      current->IsEqual(made.Get()) == S_OK)
    return QEL_S_UNCHANGED;
  return ZoltToQelPutValueResult(stowbin->SetPixoItem(type, made.Get(), nullptr));
}

HRESULT TQelPrefHandlerStowbinPixo::SetPersonalityItem(IStowbin* stowbin, PixoItemType type,
                                                       const VARIANT& value) {
  const char16_t* name = Tokens()[0].GetString();
  TQelPtr<IObjectList> list;
  HRESULT hr = ReadList(stowbin, name, list.Out());
  if (FAILED(hr)) return hr;
  const bool empty = IsEmptyValue(value);
  const int32_t index = IndexOfType(list.Get(), type);
  // From here an empty value means removal and needs an existing item; any other value replaces
  // the item of that type or adds one.
  if (index < 0 && empty) return QEL_S_UNCHANGED;
  if (index >= 0 && empty) {
    // Removing the last item does not drop the personality: the list is still written below, now
    // empty.
    hr = list->RemoveObject(index);
  } else {
    TQelPtr<IPixoItem> made;
    hr = MakeItem(type, value, made.Out());
    if (FAILED(hr)) return hr;
    TQelPtr<IPixoItem> current;
    if (index >= 0 && SUCCEEDED(list->GetObjectWithInterface(index, IID_IPixoItem, current.OutVoid())) &&
        current && current->IsEqual(made.Get()) == S_OK)
      return QEL_S_UNCHANGED;
    // Replacing in place keeps the item's position and avoids a second item of the same type,
    // which IndexOfType would never reach.
    hr = index >= 0 ? list->SetObject(index, made.Get()) : list->AddObject(made.Get());
  }
  // This one call stores the edit. The earlier returns skip it and so leave the stored list
  // unwritten.
  if (SUCCEEDED(hr)) hr = stowbin->SetPixoList(name, list.Get());
  return ZoltToQelPutValueResult(hr);
}

HRESULT TQelPrefHandlerStowbinPixo::Reset(const char16_t* key) {
  if (!key) return E_POINTER;
  if (Tokens().GetCount() == 0) return E_NOINTERFACE;
  // A personality's item is removed by writing an empty value to its key, not by a reset.
  if (!IsDefault()) return E_NOTIMPL;
  VARIANT empty;
  DwemVarInit(&empty);
  // Runs on the tokens already parsed for this key, so type 2 puts VT_EMPTY into the session
  // property, and a type with no stored item gives QEL_S_UNCHANGED.
  return SetValue(key, empty);
}

HRESULT TQelPrefHandlerStowbinPixo::AddPersonalityTypes(IStowbin* stowbin, const QUIB::TBstr& key,
                                                        const QUIB::TBstr& name, SAFEARRAY*& array) {
  TQelPtr<IObjectList> list;
  HRESULT hr = ReadList(stowbin, name.GetString(), list.Out());
  int32_t count = 0;
  if (SUCCEEDED(hr)) hr = list->GetCount(&count);
  for (int32_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
    QUIB::TBstr child;
    // For a key ending in ".Work" whose list holds types 1 and 4, the children end in ".Work.1"
    // and ".Work.4".
    if (!child.Format(u"%s.%d", key.GetString(), TypeOf(list.Get(), i))) return E_OUTOFMEMORY;
    hr = AddToArray(child.GetString(), array);
  }
  return FAILED(hr) ? hr : S_OK;
}

HRESULT TQelPrefHandlerStowbinPixo::GetChildSpecifiers(const char16_t* key, SAFEARRAY*& array) {
  if (!key) return E_POINTER;
  // The two bare keys are compared whole before the prefix is cut off below, and their children
  // come from the root items of the matching class.
  if (QuibCompareNoCase(key, kDefaultKey) == 0)
    return GetChildSpecifiersInternal(kDefaultKey, SBID_Pixo, array);
  if (QuibCompareNoCase(key, kPersonalitiesKey) == 0)
    return GetChildSpecifiersInternal(kPersonalitiesKey, SBID_PixoList, array);
  QUIB::TBstr name(key);
  // What remains must be a single name. A deeper key such as "Work.3" still contains a dot and has
  // no children, so it succeeds and adds nothing.
  if (!TrimLeft(name, kPersonalitiesKey, true) || name.IsEmpty() || name.Find(u'.') >= 0) return S_OK;
  TQelPtr<IStowbin> stowbin;
  HRESULT hr = GetStowbin(stowbin.Out());
  if (FAILED(hr)) return hr;
  return AddPersonalityTypes(stowbin.Get(), QUIB::TBstr(key), name, array);
}

HRESULT TQelPrefHandlerStowbinPixo::HandleStowbinChanges(IUnknown* changes) {
  return QelForEachItemChange(changes, [&](StowbinChangeKind, IStowerItem* before,
                                           IStowerItem* after, IError* error) -> HRESULT {
    // The item after the change is preferred, and the one before is used when there is no later
    // one, so a removal still finds its key.
    IStowerItem* item = after ? after : before;
    const bool isDefault = item && item->IsOfClass(SBID_Pixo) == S_OK;
    if (!item || (!isDefault && item->IsOfClass(SBID_PixoList) != S_OK)) return S_OK;
    char16_t* name = nullptr;
    HRESULT hr = item->GetName(&name);
    QUIB::TBstr key(isDefault ? kDefaultKey : kPersonalitiesKey);
    // The key is completed before name is freed, and both results are tested only afterwards, so
    // the string is released on each path.
    const bool built = key.TryAppend(u'.') && key.TryAppend(name ? name : u"");
    QuibFreeString(name);
    if (FAILED(hr)) return hr;
    if (!built) return E_OUTOFMEMORY;
    // Fired once per changed item, with that item's own error, so one refused item does not mark
    // the others as failed.
    hr = FirePreferenceChange(key.GetString(), ZoltToQelError(error, 0, 0));
    return FAILED(hr) ? hr : S_OK;
  });
}

}  // namespace QELOS
