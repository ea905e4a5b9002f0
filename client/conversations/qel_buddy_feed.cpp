/*
 * Stores a feed item's texts in one array of strings and turns them into a core record on request.
 * SlotIndex maps the two separate id ranges onto that array, and the property calls and the record
 * builder go through it. Reads of an unset string yield an empty text, so a record can be built
 * from a partly filled object. FromUnknown recovers the concrete class from a host pointer by
 * asking for a private interface id.
 */
#include "client/conversations/qel_buddy_feed.h"

#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "runtime/alloc_string.h"

namespace QELOS {

namespace {

constexpr int32_t kFeedFirst = 0;
constexpr int32_t kFeedLast = 3;
constexpr int32_t kItemFirst = 1000;
constexpr int32_t kItemLast = 1004;

// The slot of an id: feed ids 0..3 in slots 0..3, item ids 1000..1004 in 4..8.
int32_t SlotIndex(int32_t id) {
  if (id >= kFeedFirst && id <= kFeedLast) return id - kFeedFirst;
  // Item ids continue after the four feed slots: 1002 gives 1002 - 1000 + 4 = 6.
  if (id >= kItemFirst && id <= kItemLast) return id - kItemFirst + (kFeedLast - kFeedFirst + 1);
  return -1;
}

}  // namespace

HRESULT TQelBuddyFeed::Create(TQelBuddyFeed** out) {
  if (!out) return E_POINTER;
  *out = new TQelBuddyFeed();
  return *out ? S_OK : E_OUTOFMEMORY;
}

TQelBuddyFeed* TQelBuddyFeed::FromUnknown(IUnknown* object) {
  if (!object) return nullptr;
  void* found = nullptr;
  if (FAILED(object->QueryInterface(IID_TQelBuddyFeed, &found)) || !found) return nullptr;
  TQelBuddyFeed* feed = static_cast<TQelBuddyFeed*>(found);
  // The query added a reference, which is given back here. The returned pointer is good only while
  // the caller keeps its own reference.
  feed->Release();  // borrowed: the caller holds the object
  return feed;
}

HRESULT TQelBuddyFeed::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // This id must hand out the class pointer itself, not an interface pointer, because FromUnknown
  // casts the void pointer straight back to TQelBuddyFeed.
  if (iid == IID_TQelBuddyFeed) {
    AddRef();
    *out = this;
    return S_OK;
  }
  if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IQelBuddyFeed)
    return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IQelBuddyFeed*>(this);
  return S_OK;
}

QUIB::TBstr* TQelBuddyFeed::Slot(int32_t id) {
  const int32_t index = SlotIndex(id);
  return index < 0 ? nullptr : &m_strings[index];
}

const char16_t* TQelBuddyFeed::Text(int32_t id) const {
  const int32_t index = SlotIndex(id);
  const char16_t* text = index < 0 ? nullptr : m_strings[index].GetString();
  return text ? text : u"";
}

HRESULT TQelBuddyFeed::get_Property(QelBuddyFeedProp id, VARIANT* out) {
  if (!out) return E_POINTER;
  DwemVarInit(out);
  if (SlotIndex(id) < 0) return E_INVALIDARG;
  // The host gets its own allocated string, and the type is set only once the allocation has
  // worked.
  out->bstrVal = QuibAllocString(Text(id));
  if (!out->bstrVal) return E_OUTOFMEMORY;
  out->vt = VT_BSTR;
  return S_OK;
}

HRESULT TQelBuddyFeed::put_Property(QelBuddyFeedProp id, VARIANT value) {
  QUIB::TBstr* slot = Slot(id);
  if (!slot) return E_INVALIDARG;
  // The old text goes first, so an empty variant resets the property, and a failed conversion
  // leaves it empty and does not restore the earlier text.
  slot->Empty();
  if (value.vt == VT_EMPTY) return S_OK;
  VARIANT text;
  DwemVarInit(&text);
  HRESULT hr = DwemVarChangeType(&text, &value, VT_BSTR);
  if (FAILED(hr)) return hr;
  const bool kept = slot->TryAssign(text.bstrVal);
  DwemVarClear(&text);
  return kept ? S_OK : E_OUTOFMEMORY;
}

HRESULT TQelBuddyFeed::CreateBuddyFeed(IBuddyFeed** out, int32_t time) const {
  if (!out) return E_POINTER;
  *out = nullptr;
  TQelPtr<IBuddyFeed> record;
  HRESULT hr = DwemCreateSimpleInstance(CLSID_BuddyFeed, IID_IBuddyFeed, record.OutVoid());
  if (FAILED(hr)) return hr;
  if (!record) return E_FAIL;
  hr = record->SetFeedInfo(Text(0), Text(1), Text(2), Text(3));
  if (FAILED(hr)) return hr;
  hr = record->SetItemInfo(Text(1003), Text(1000), Text(1001), Text(1002), Text(1004), time);
  // The arguments follow the setter's order, not the ids: 1003 comes first, then 1000 to 1002,
  // then 1004. The smart pointer releases the record if either setter fails.
  if (FAILED(hr)) return hr;
  *out = record.Detach();
  return S_OK;
}

}  // namespace QELOS
