// TQelPixoUtils' operations on items, managers, sessions and IMs (the conversions and
// limits, which need no session, are in qel_pixo_utils.cpp).
#include "client/conversations/qel_buddy_icon_cache.h"
#include "client/conversations/qel_pixo_item.h"
#include "client/conversations/qel_pixo_utils.h"
#include "client/session/qel_helpers.h"
#include "client/session/qel_object.h"
#include "client/session/qel_session.h"
#include "interfaces/class_ids.h"
#include "interfaces/contacts_presence.h"
#include "interfaces/dwem_api.h"
#include "interfaces/qel_stream.h"
#include "interfaces/session_user.h"

namespace QELOS {
namespace {

constexpr uint32_t kStreamChunk = 1024;

size_t Length(const char16_t* text) {
  size_t n = 0;
  while (text && text[n] != 0) ++n;
  return n;
}

// Each failure, of the creation or of setting the type, is folded into E_FAIL, so callers cannot
// tell them apart.
HRESULT NewCoreItem(PixoItemType type, TQelPtr<IPixoItem>& item) {
  if (FAILED(DwemCreateSimpleInstance(CLSID_PixoItem, IID_IPixoItem, item.OutVoid())) || !item ||
      FAILED(item->SetType(type)))
    return E_FAIL;
  return S_OK;
}

// Reads a host stream in chunks into a new buffer, until a read fails or brings nothing.
HRESULT ReadStream(IStream* stream, TQelPtr<IBuffer>& data) {
  if (FAILED(DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, data.OutVoid())) || !data)
    return E_FAIL;
  uint8_t chunk[kStreamChunk];
  for (;;) {
    uint32_t read = 0;
    HRESULT hr = stream->Read(chunk, kStreamChunk, &read);
    // The end of the stream and a failed read are treated alike: what was gathered so far is the
    // result, and an empty stream gives an empty buffer with S_OK.
    if (FAILED(hr) || read == 0) return S_OK;
    hr = data->AppendBlock(static_cast<int32_t>(read), chunk);
    if (FAILED(hr)) return hr;
  }
}

// An object value: a stream's bytes stored into item, or a library item's own core item
// in item's place.
HRESULT FromObject(IPixoManager* manager, PixoItemType type, const VARIANT* value,
                   TQelPtr<IPixoItem>& item) {
  VARIANT object;
  DwemVarInit(&object);
  // The conversion filters out values that are no objects, such as numbers, as well as null
  // objects.
  if (FAILED(DwemVarChangeType(&object, value, VT_UNKNOWN)) || !object.punkVal) {
    DwemVarClear(&object);
    return E_INVALIDARG;
  }
  HRESULT hr = E_INVALIDARG;
  TQelPtr<IStream> stream;
  TQelPtr<TQelPixoItem> other;
  // The stream interface is asked for first, so an object that is both a stream and a library item
  // is read as a stream.
  if (SUCCEEDED(object.punkVal->QueryInterface(IID_IStream, stream.OutVoid())) && stream) {
    TQelPtr<IBuffer> data;
    hr = ReadStream(stream.Get(), data);
    if (SUCCEEDED(hr))
      hr = FAILED(TQelPixoUtils::SetPixoItemFromBuffer(manager, item.Get(), data.Get(), type))
               ? E_FAIL
               : S_OK;
  } else if (SUCCEEDED(TQelPixoItem::FromUnknown(object.punkVal, other.Out()))) {
    // The fresh core item made by the caller gives way here to the one the library item holds.
    hr = other->get_PixoItem(item.Out());
  }
  // This gives up only the reference held by the converted value; stream and other hold their own
  // until they go out of scope.
  DwemVarClear(&object);
  return hr;
}

}  // namespace

// Data that does not travel inline is represented by its digest. For type 1, 63 bytes are stored
// in the item, while 64 bytes leave only an id there and the data goes to the cache.
HRESULT TQelPixoUtils::SetPixoItemFromBuffer(IPixoManager* manager, IPixoItem* item,
                                             IBuffer* data, PixoItemType type) {
  if (!item || !data) return E_POINTER;
  int32_t length = 0;
  HRESULT hr = data->SetPosition(0);
  if (SUCCEEDED(hr)) hr = data->GetTotalBytes(&length);
  if (FAILED(hr)) return hr;
  // This test must stay ahead of IsData, which answers true for type 2 and would store the data
  // inline.
  if (type == 2) return E_NOTIMPL;
  if (IsData(type, length)) return FAILED(item->SetDataAsBuffer(data)) ? E_FAIL : S_OK;
  // The buffer is rewound after the digest so that the cache is handed the data from its start.
  if (FAILED(item->SetIdFromComputedDigest(data)) || FAILED(data->SetPosition(0))) return E_FAIL;
  // Without a manager the item still gets its id, but this method keeps the data nowhere.
  if (manager && FAILED(manager->AddCachedItem(item, data))) return E_FAIL;
  return S_OK;
}

// The value's type tag picks the path, and item reaches the caller only when that path succeeds;
// on failure out stays null.
HRESULT TQelPixoUtils::CreatePixoItem(IPixoManager* manager, PixoItemType type,
                                      const VARIANT* value, bool truncate, IPixoItem** out) {
  if (!manager || !out) return E_POINTER;
  *out = nullptr;
  TQelPtr<IPixoItem> item;
  if (FAILED(NewCoreItem(type, item))) return E_FAIL;
  const VARTYPE vt = value ? value->vt : static_cast<VARTYPE>(VT_EMPTY);
  HRESULT hr = S_OK;
  // A missing value, VT_NULL and a null or zero-length string all mean an empty item. Type 1 alone
  // gets a marker id for that; other types are left with neither id nor data.
  if (vt == VT_EMPTY || vt == VT_NULL || (vt == VT_BSTR && Length(value->bstrVal) == 0)) {
    if (type == 1 && FAILED(item->SetId(kEmptyIconId))) hr = E_FAIL;
  } else if (vt == VT_BSTR) {
    // The flag also decides what the text means: with truncate it is the item's content, cut to
    // the type's limit; without it the text is taken whole as an id.
    if (truncate)
      hr = FAILED(item->SetDataAsString(TruncPixoStr(value->bstrVal, type).GetString(), nullptr))
               ? E_FAIL
               : S_OK;
    else
      hr = FAILED(item->SetId(value->bstrVal)) ? E_FAIL : S_OK;
  } else if (vt == (VT_ARRAY | VT_UI1)) {
    if (!value->parray) return E_POINTER;
    TQelPtr<IBuffer> data;
    hr = SafeArrayToBuffer(value->parray, data.Out());
    if (SUCCEEDED(hr)) hr = SetPixoItemFromBuffer(manager, item.Get(), data.Get(), type);
    // More precise codes end here too, such as E_NOTIMPL for bytes offered to type 2.
    if (FAILED(hr)) hr = E_FAIL;
  } else {
    hr = FromObject(manager, type, value, item);
  }
  if (FAILED(hr)) return hr;
  *out = item.Detach();
  return S_OK;
}

HRESULT TQelPixoUtils::CreateQelPixoItem(TQelSession* session, PixoItemType type,
                                         const char16_t* text, TQelPixoItem** out) {
  if (!session || !out) return E_POINTER;
  *out = nullptr;
  TQelPtr<IPixoManager> manager;
  TQelPtr<IPixoItem> item;
  VARIANT value;
  DwemVarInit(&value);
  value.vt = VT_BSTR;
  // The variant only borrows the text, which was not allocated as a BSTR, so value must not be
  // cleared in this method.
  value.bstrVal = const_cast<char16_t*>(text ? text : u"");
  if (FAILED(session->GetPixoManager(manager.Out())) ||
      FAILED(CreatePixoItem(manager.Get(), type, &value, false, item.Out())))
    return E_FAIL;
  return TQelPixoItem::Create(session, item.Get(), nullptr, out);
}

HRESULT TQelPixoUtils::CloneQelPixoItem(TQelPixoItem* item, TQelPixoItem** out) {
  if (!item || !out) return E_POINTER;
  *out = nullptr;
  TQelPtr<IPixoItem> core;
  TQelPtr<IPixoItem> copy;
  HRESULT hr = item->get_PixoItem(core.Out());
  if (SUCCEEDED(hr)) hr = core->Clone(copy.Out());
  if (FAILED(hr)) return hr;
  // The copy belongs to the same session as its source but is given no owner name.
  return TQelPixoItem::Create(item->GetSession(), copy.Get(), nullptr, out);
}

HRESULT TQelPixoUtils::ApplyQelPixoItemToIm(PixoItemType type, IDispatch* item, IIm* im) {
  if (!item || !im) return E_POINTER;
  TQelPtr<TQelPixoItem> object;
  HRESULT hr = TQelPixoItem::FromUnknown(item, object.Out());
  if (FAILED(hr)) return hr;
  TQelPtr<IPixoItem> core;
  if (FAILED(object->get_PixoItem(core.Out()))) return E_FAIL;
  PixoItemType itemType = -1;
  // The item's own type must match, so that an item cannot be put onto the IM under another type's
  // slot.
  if (FAILED(core->GetType(&itemType)) || itemType != type) return E_UNEXPECTED;
  return im->SetPixoItem(type, core.Get());
}

// A chain of gates in which each failed lookup means "do not ask". The IM must carry the flag and
// a description, and the cache must hold something different.
bool TQelPixoUtils::IsBuddyIconProposalWanted(TQelSession* session, const char16_t* name, IIm* im) {
  if (!session || !name || !im) return false;
  ImFlags flags = 0;
  BuddyIconDescription description{};
  if (FAILED(im->GetFlags(&flags)) || !(flags & ImFlags_BuddyIcon) ||
      FAILED(im->GetBuddyIconDescription(&description)))
    return false;
  TQelPtr<TQelBuddyIconCache> cache;
  bool same = false;
  if (FAILED(session->GetBuddyIconCache(cache.Out())) ||
      FAILED(cache->IsSameBuddyIcon(name, &description, &same)) || same)
    return false;
  TQelPtr<IBuddyManager> buddies;
  TQelPtr<IUser> snapshot;
  if (FAILED(session->GetBuddyManager(buddies.Out())) ||
      FAILED(buddies->GetBuddySnapshot(name, snapshot.Out())) || !snapshot)
    return false;
  TQelPtr<IPixoItem> icon;
  // The sense is reversed here: failing to find a type 1 item in the snapshot is what makes the
  // proposal wanted.
  return FAILED(snapshot->GetPixoItem(1, icon.Out()));
}

}  // namespace QELOS
