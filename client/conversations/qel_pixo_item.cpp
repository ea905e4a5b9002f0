/*
 * Presents a core item record as VARIANT properties and turns properties that are not local into
 * downloads. get_Property dispatches by id, and reads of the raw bytes go through GetDataBuffer,
 * which answers QEL_E_MUST_REQUEST when the cache cannot supply them. RequestProperty tries
 * get_Property first and downloads only on that result or QEL_E_NOT_FOUND. The answer arrives in
 * OnDownloadComplete or OnDownloadError with a TDownloadContext naming the property;
 * HandleDownloadResult then reads the property again and tells the requestor or the host.
 */
#include "client/conversations/qel_pixo_item.h"

#include <string.h>

#include "client/conversations/qel_pixo_utils.h"
#include "client/markup/qel_markup_text.h"
#include "client/pixo/qel_avtrack.h"
#include "client/pixo/qel_emoticon_set.h"
#include "client/io/qel_stream_on_safe_array.h"
#include "client/session/qel_context.h"
#include "client/session/qel_error_map.h"
#include "client/session/qel_event_args.h"
#include "client/session/qel_helpers.h"
#include "client/session/qel_location.h"
#include "client/session/qel_session.h"
#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "runtime/alloc_string.h"
#include "runtime/mem_stream.h"
#include "runtime/xml_parser.h"

namespace QELOS {
namespace {

constexpr uint32_t kFlagBit1 = 0x1;
constexpr uint32_t kFlagNoId = 0x2;
// Marks an item that carries its bytes inline. GetDataBuffer then skips the cache, and
// GetIdProperty refuses to give an id.
constexpr uint32_t kFlagData = 0x4;
constexpr int32_t kPixoGroup = 16;
constexpr char kWantedLanguage[] = "en_us";

// The download contexts this class makes answer this identity.
constexpr GUID kDownloadContextId = {0x4E0C2A71, 0x58B3, 0x4D6E,
                                     {0x9A, 0x41, 0x0C, 0x7D, 0x2F, 0x93, 0xB5, 0x18}};

// Moves text into out without copying, so the caller must not free it afterwards. Null counts as a
// failed allocation, which lets callers pass the result of QuibAllocString or Detach straight in;
// out is then left untouched.
HRESULT TakeString(char16_t* text, VARIANT* out) {
  if (!text) return E_OUTOFMEMORY;
  out->vt = VT_BSTR;
  out->bstrVal = text;
  return S_OK;
}

// The results on which RequestProperty may start a download; it returns other failures to its
// caller unchanged.
bool IsNoItemResult(HRESULT hr) { return hr == QEL_E_NOT_FOUND || hr == QEL_E_MUST_REQUEST; }

// The display name of a name item: the first non-empty NAME, replaced by the first later
// one in the wanted language.
class TNameParser : public QUIB::TXmlParser {
 public:
  explicit TNameParser(QUIB::TStream& stream) : QUIB::TXmlParser(stream) {}
  const std::u16string& Name() const { return m_name; }

 protected:
  void OnStartElement(const char*, const char* name,
                      const QUIB::TXmlAttributes& attributes) override {
    if (strcasecmp(name, "NAME") != 0 || m_languageMatched) return;
    const char* text = attributes.GetValue(nullptr, "TEXT");
    if (!text || !*text) return;
    // The first name is kept whatever its language, as a fallback. With TEXT "Chat" LANG "fr"
    // followed by TEXT "Cat" LANG "en_us", m_name is first "Chat" and then "Cat", and
    // m_languageMatched makes the parser ignore further NAME elements.
    if (m_name.empty()) {
      m_name = QelFromUtf8(text, strlen(text));
      return;
    }
    const char* lang = attributes.GetValue(nullptr, "LANG");
    if (lang && strcasecmp(lang, kWantedLanguage) == 0) {
      m_name = QelFromUtf8(text, strlen(text));
      m_languageMatched = true;
    }
  }

 private:
  std::u16string m_name;
  bool m_languageMatched = false;
};

}  // namespace

// One download: the property asked for and the internal requestor, if any.
class TQelPixoItem::TDownloadContext : public TQelContext {
 public:
  static HRESULT Create(QelPixoItemProp id, IQelPixoRequestor* requestor, TDownloadContext** out) {
    *out = new TDownloadContext(id, requestor);
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  // Recovers the download from the opaque context the core manager passes back. A null or foreign
  // context gives null. The result is lent: it is valid only while the caller holds context.
  static TDownloadContext* From(IUnknown* context) {
    TDownloadContext* download = nullptr;
    if (!context ||
        FAILED(context->QueryInterface(kDownloadContextId, reinterpret_cast<void**>(&download))))
      return nullptr;
    download->Release();  // the caller's context keeps it alive
    return download;
  }
  // From reads the answer as a TDownloadContext pointer, so this identity must store this itself
  // and not a base pointer.
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid != kDownloadContextId) return TQelContext::QueryInterface(iid, out);
    AddRef();
    *out = this;
    return S_OK;
  }
  QelPixoItemProp Property() const { return m_property; }
  IQelPixoRequestor* Requestor() const { return m_requestor.Get(); }

 private:
  // Takes a new transaction id for each download; RequestDownload hands it to the caller and
  // HandleDownloadResult repeats it in the answer. The requestor is held in a TQelPtr and may be
  // null, which means the host is told by event.
  TDownloadContext(QelPixoItemProp id, IQelPixoRequestor* requestor)
      : TQelContext(GetNextTransId()), m_property(id) {
    m_requestor.Assign(requestor);
  }

  QelPixoItemProp m_property;
  TQelPtr<IQelPixoRequestor> m_requestor;
};

HRESULT TQelPixoItem::Create(TQelSession* session, IPixoItem* item, const char16_t* owner,
                             TQelPixoItem** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Adopt takes over the new object's reference, so the early returns release it and Detach passes
  // it to the caller.
  auto object = TQelPtr<TQelPixoItem>::Adopt(new TQelPixoItem());
  if (!object) return E_OUTOFMEMORY;
  HRESULT hr = object->Init(session, item, owner);
  if (FAILED(hr)) return hr;
  *out = object.Detach();
  return S_OK;
}

HRESULT TQelPixoItem::FromUnknown(IUnknown* object, TQelPixoItem** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!object) return E_POINTER;
  // The cast holds because QueryInterface stores the TQelPixoItem pointer itself for this
  // identity. The caller receives a reference to release.
  return object->QueryInterface(IID_TQelPixoItem, reinterpret_cast<void**>(out));
}

// Runs once for each object: a set m_item makes a second call fail with E_UNEXPECTED.
HRESULT TQelPixoItem::Init(TQelSession* session, IPixoItem* item, const char16_t* owner) {
  if (m_item) return E_UNEXPECTED;
  if (!session || !item) return E_POINTER;
  HRESULT hr = TQelSessionSubscriber::Init(session);
  if (FAILED(hr)) return hr;
  // The manager is fetched before m_item is assigned, so a set m_item implies that the fetch
  // succeeded. Getters that test only m_item depend on this order.
  if (FAILED(item->GetType(&m_type)) || FAILED(session->GetPixoManager(m_manager.Out())))
    return E_FAIL;
  m_item.Assign(item);
  // A null owner is stored as an empty string, which GetIdProperty tests to decide on the form of
  // the link.
  if (!m_owner.TryAssign(owner ? owner : u"")) return E_OUTOFMEMORY;
  m_owner.Normalize();
  return S_OK;
}

HRESULT TQelPixoItem::get_PixoItem(IPixoItem** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  return m_item ? QelAssignPtr(m_item.Get(), out) : E_FAIL;
}

HRESULT TQelPixoItem::PutDataBuffer(IBuffer* data) {
  if (!data) return E_POINTER;
  if (!m_item) return E_UNEXPECTED;
  return m_item->SetDataAsBuffer(data);
}

// IUnknown

HRESULT TQelPixoItem::QueryInterface(const GUID& iid, void** out) {
  // Each interface needs the pointer of its own base class, since the bases lie at different
  // addresses. IUnknown is answered through IQelPixoItem every time, because COM compares that
  // pointer to decide whether two references mean the same object.
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IQelPixoItem)
    *out = static_cast<IQelPixoItem*>(this);
  else if (iid == IID_IPixoDownloadRequestor)
    *out = static_cast<IPixoDownloadRequestor*>(this);
  else if (iid == IID_TQelPixoItem)
    *out = this;
  else
    return E_NOINTERFACE;
  AddRef();
  return S_OK;
}

// Properties

HRESULT TQelPixoItem::GetFlags(uint32_t& flags) {
  flags = 0;
  // Core failures are folded into E_FAIL, so RequestProperty does not mistake them for a reason to
  // download.
  return FAILED(m_item->GetFlags(&flags)) ? E_FAIL : S_OK;
}

// Reads what is available locally and starts no download. HandleDownloadResult also calls it, so a
// property has the same form whether it was read directly or requested.
HRESULT TQelPixoItem::get_Property(QelPixoItemProp id, VARIANT* out) {
  if (!m_item) return E_UNEXPECTED;
  if (!out) return E_POINTER;
  // Releases what out held before, so callers must pass an initialised VARIANT.
  DwemVarClear(out);
  uint32_t flags = 0;
  switch (id) {
    case QelPixoItemProp_Type:
      out->vt = VT_I4;
      return m_item->GetType(&out->lVal);
    case QelPixoItemProp_FlagBit1Clear: {
      HRESULT hr = GetFlags(flags);
      if (FAILED(hr)) return hr;
      out->vt = VT_BOOL;
      // The property is the inverse of the bit: flags 0x4 give VARIANT_TRUE, flags 0x5 give
      // VARIANT_FALSE.
      out->boolVal = (flags & kFlagBit1) ? VARIANT_FALSE : VARIANT_TRUE;
      return S_OK;
    }
    case QelPixoItemProp_Id:
    case QelPixoItemProp_IdHex:
    case QelPixoItemProp_Url:
      return GetIdProperty(id, out);
    case QelPixoItemProp_MimeType:
      return GetDataMimeType(out);
    case QelPixoItemProp_Data:
      return get_Data(out);
    case QelPixoItemProp_DataObject:
      return GetDataObject(out);
    case QelPixoItemProp_DataStream:
      return GetDataStream(out);
    case QelPixoItemProp_Name:
      return GetDisplayName(out);
    default:
      return E_NOTIMPL;
  }
}

// Serves three forms of one id: the base64 text as the core gives it, its hex form, and a link
// built on the hex form.
HRESULT TQelPixoItem::GetIdProperty(QelPixoItemProp id, VARIANT* out) {
  uint32_t flags = 0;
  HRESULT hr = GetFlags(flags);
  if (FAILED(hr)) return hr;
  // Either flag is enough to refuse. RequestProperty passes this result on for the id properties,
  // since a download would not supply an id.
  if (flags & (kFlagData | kFlagNoId)) return QEL_E_NOT_FOUND;
  QUIB::TBstr base64;
  char16_t* text = nullptr;
  hr = m_item->GetId(&text);
  if (FAILED(hr)) return hr;
  base64.Attach(text);
  if (id == QelPixoItemProp_Id) return TakeString(base64.Detach(), out);
  const std::u16string hex = TQelPixoUtils::Base64ToHex(base64.GetString());
  if (id == QelPixoItemProp_IdHex) return TakeString(QuibAllocString(hex.c_str()), out);
  QUIB::TBstr url;
  // With type 1, hex "0102" and owner "bob" the link is "zukpixo:/1/id/0102?sn=bob"; without an
  // owner it ends after "0102".
  const bool formatted = m_owner.IsEmpty()
                             ? url.Format(u"zukpixo:/%d/id/%s", m_type, hex.c_str())
                             : url.Format(u"zukpixo:/%d/id/%s?sn=%s", m_type, hex.c_str(),
                                          m_owner.GetString());
  return formatted ? TakeString(url.Detach(), out) : E_OUTOFMEMORY;
}

// Finds the bytes in one of three places: inline in the item, in the core cache, or, for an item
// equal to null, a new empty buffer. The cursor position is not promised, so callers that parse
// the data set it to 0 first.
HRESULT TQelPixoItem::GetDataBuffer(IBuffer** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  uint32_t flags = 0;
  HRESULT hr = GetFlags(flags);
  if (FAILED(hr)) return hr;
  if (flags & kFlagData) {
    TQelPtr<IBuffer> inline_;
    if (FAILED(m_item->GetDataAsBuffer(inline_.Out())) || !inline_) return E_FAIL;
    // A copy sharing the bytes, so that reading it leaves the item's cursor alone.
    return FAILED(inline_->Clone(out)) ? E_FAIL : S_OK;
  }
  // A failed cache lookup, whatever its cause, becomes QEL_E_MUST_REQUEST, the result that lets
  // RequestProperty start a download. An item equal to null has nothing to fetch and so never
  // gives that result here.
  if (m_item->IsEqual(nullptr) != S_OK)
    return FAILED(m_manager->GetCachedItem(m_item.Get(), out)) ? QEL_E_MUST_REQUEST : S_OK;
  return FAILED(DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(out)))
             ? E_FAIL
             : S_OK;
}

HRESULT TQelPixoItem::get_Data(VARIANT* out) {
  if (!out) return E_POINTER;
  if (!m_item || !m_manager) return E_UNEXPECTED;
  TQelPtr<IBuffer> data;
  HRESULT hr = GetDataBuffer(data.Out());
  if (FAILED(hr)) return hr;
  SAFEARRAY* bytes = nullptr;
  if (FAILED(BufferToSafeArray(*data.Get(), &bytes))) return E_FAIL;
  out->vt = VT_ARRAY | VT_UI1;
  out->parray = bytes;
  return S_OK;
}

// The item type fixes the kind of value: a string, a date or a dispatch object. Types not listed
// give E_UNEXPECTED, which GetDataMimeType takes as a cue to look at the raw bytes.
HRESULT TQelPixoItem::GetDataObject(VARIANT* out) {
  switch (m_type) {
    case 2:
    case 9:
    case 133: {
      char16_t* text = nullptr;
      if (FAILED(m_item->GetDataAsString(&text, nullptr)) || !text) return E_FAIL;
      return TakeString(text, out);
    }
    case 13: {
      TQelPtr<IBuffer> data;
      HRESULT hr = GetDataBuffer(data.Out());
      if (FAILED(hr)) return hr;
      int32_t total = 0;
      int32_t seconds = 0;
      // The data must be exactly one 32-bit number of seconds; a buffer of 3 or 5 bytes is refused
      // before anything is read. The rewind is needed because a cached buffer may have been read
      // already.
      if (FAILED(data->GetTotalBytes(&total)) || total != 4 || FAILED(data->SetPosition(0)) ||
          FAILED(data->GetS32(&seconds)))
        return E_UNEXPECTED;
      out->vt = VT_DATE;
      return DwemUnixTimeToVarTime(seconds, &out->date);
    }
    case 10:
    case 11:
    case 15:
    case 1024:
      return GetDocumentObject(out);
    default:
      return E_UNEXPECTED;
  }
}

// The object a location (10, 11), avtrack (15) or emoticon-set (1024) item's data makes,
// read from the start of the data.
HRESULT TQelPixoItem::GetDocumentObject(VARIANT* out) {
  TQelPtr<IBuffer> data;
  HRESULT hr = GetDataBuffer(data.Out());
  if (FAILED(hr)) return hr;
  if (FAILED(data->SetPosition(0))) return E_FAIL;
  IDispatch* object = nullptr;
  if (m_type == 15) {
    TQelAvTrack* track = nullptr;
    hr = TQelAvTrack::Create(GetSession(), data.Get(), &track);
    object = track;
  } else if (m_type == 1024) {
    char16_t* id = nullptr;
    // A set whose id cannot be read is still created, with an empty id.
    if (FAILED(m_item->GetId(&id))) id = nullptr;
    TQelEmoticonSet* set = nullptr;
    hr = TQelEmoticonSet::Create(id ? id : u"", data.Get(), &set) < 0 ? E_FAIL : S_OK;
    // Freed only after Create has used the text.
    QuibFreeString(id);
    object = set;
  } else {
    TQelLocation* location = nullptr;
    hr = TQelLocation::Create(GetSession(), data.Get(), &location);
    object = location;
  }
  if (FAILED(hr)) return hr;
  out->vt = VT_DISPATCH;
  out->pdispVal = object;
  return S_OK;
}

// Decides in two steps: data that GetDataObject gives as a string is "text/plain", and when
// GetDataObject fails the type is guessed from the bytes. The object is made only for this test
// and dropped at once.
HRESULT TQelPixoItem::GetDataMimeType(VARIANT* out) {
  VARIANT object;
  DwemVarInit(&object);
  HRESULT hr = GetDataObject(&object);
  const bool isText = SUCCEEDED(hr) && object.vt == VT_BSTR;
  DwemVarClear(&object);
  QUIB::TBstr type;
  if (isText) {
    if (!type.TryAssign(u"text/plain")) return E_OUTOFMEMORY;
  } else if (FAILED(hr)) {
    VARIANT bytes;
    DwemVarInit(&bytes);
    hr = get_Data(&bytes);
    // Passes QEL_E_MUST_REQUEST through, so that a request for the MIME type can download the
    // data.
    if (FAILED(hr)) return hr;
    void* data = nullptr;
    // get_Data yields a one-dimensional array of VT_UI1, so the element count of the first bound
    // is the length in bytes.
    const int32_t length = static_cast<int32_t>(bytes.parray->rgsabound[0].cElements);
    if (DwemSafeArrayAccessData(bytes.parray, &data) >= 0) {
      QelGuessMimeType(static_cast<const unsigned char*>(data), length, type);
      DwemSafeArrayUnaccessData(bytes.parray);
    }
    DwemVarClear(&bytes);
  }
  // Reached with no type when the guess found none or when the data made a date or dispatch
  // object. The caller then gets an empty string together with the failure.
  if (type.IsEmpty()) {
    TakeString(QuibAllocString(u""), out);
    return E_FAIL;
  }
  return TakeString(type.Detach(), out);
}

HRESULT TQelPixoItem::GetDataStream(VARIANT* out) {
  VARIANT bytes;
  DwemVarInit(&bytes);
  HRESULT hr = get_Data(&bytes);
  if (SUCCEEDED(hr)) hr = TQelStreamOnSafeArray::CreateAndTransfer(bytes, out);
  // Runs on success and failure alike, to release whatever bytes still holds.
  DwemVarClear(&bytes);
  return hr;
}

// Builds the key under which the name XML is cached and downloaded: a new item of type
// kNameItemType with the same id as this one. out must not be null.
HRESULT TQelPixoItem::CreateNameItem(IPixoItem** out) {
  *out = nullptr;
  TQelPtr<IPixoItem> name;
  char16_t* id = nullptr;
  // GetId comes last in the chain, so none of the earlier failures leaves an id string to free.
  if (FAILED(DwemCreateSimpleInstance(CLSID_PixoItem, IID_IPixoItem, name.OutVoid())) || !name ||
      FAILED(name->SetType(kNameItemType)) || FAILED(m_item->GetId(&id)))
    return E_FAIL;
  HRESULT hr = name->SetId(id);
  QuibFreeString(id);
  if (FAILED(hr)) return E_FAIL;
  *out = name.Detach();
  return S_OK;
}

// Looks only in the cache. Missing, unreadable or nameless XML all give QEL_E_NOT_FOUND, on which
// RequestProperty downloads the name item.
HRESULT TQelPixoItem::GetDisplayName(VARIANT* out) {
  TQelPtr<IPixoItem> nameItem;
  if (FAILED(CreateNameItem(nameItem.Out()))) return E_FAIL;
  TQelPtr<IBuffer> data;
  if (FAILED(m_manager->GetCachedItem(nameItem.Get(), data.Out())) || !data) return QEL_E_NOT_FOUND;
  int32_t total = 0;
  uint8_t* bytes = nullptr;
  // An empty buffer is not asked for a pointer; the parser then gets a stream of length 0.
  if (FAILED(data->SetPosition(0)) || FAILED(data->GetTotalBytes(&total)) ||
      (total > 0 && FAILED(data->GetPointer(total, &bytes))))
    return QEL_E_NOT_FOUND;
  QUIB::TMemStream stream(bytes, total);
  TNameParser parser(stream);
  if (!parser.Go() || parser.Name().empty()) return QEL_E_NOT_FOUND;
  return TakeString(QuibAllocString(parser.Name().c_str()), out);
}

HRESULT TQelPixoItem::put_Property(QelPixoItemProp id, VARIANT value) {
  if (id != QelPixoItemProp_DataObject) return E_UNEXPECTED;
  return PutDataObject(value);
}

// Accepts an empty or null value for an item of any type and clears the id with it. An object goes
// on to PutDocumentObject, which checks the type; other variants are refused.
HRESULT TQelPixoItem::PutDataObject(const VARIANT& value) {
  if (!m_manager || !m_item) return E_UNEXPECTED;
  switch (value.vt) {
    case VT_EMPTY:
    case VT_NULL:
      return m_item->SetId(nullptr);
    case VT_DISPATCH:
      return PutDocumentObject(value.pdispVal);
    default:
      return E_INVALIDARG;
  }
}

// A location object for types 10 and 11, an avtrack object for 15 (this library's own,
// known by their class identities) becomes the item's data: inline or cached by digest.
HRESULT TQelPixoItem::PutDocumentObject(IDispatch* object) {
  const bool location = m_type == 10 || m_type == 11;
  // Emoticon sets (1024) can be read as objects but not set this way.
  if (!location && m_type != 15) return E_UNEXPECTED;
  if (!object) return E_INVALIDARG;
  TQelPtr<IBuffer> data;
  if (FAILED(DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, data.OutVoid())) || !data)
    return E_FAIL;
  void* own = nullptr;
  HRESULT hr = object->QueryInterface(location ? IID_TQelLocation : IID_TQelAvTrack, &own);
  if (FAILED(hr) || !own) return E_INVALIDARG;
  if (location) {
    // Adopt takes the reference that QueryInterface added, so it is released at the end of the
    // block even when Dump fails.
    auto held = TQelPtr<TQelLocation>::Adopt(static_cast<TQelLocation*>(own));
    hr = held->Dump(data.Get());
  } else {
    auto held = TQelPtr<TQelAvTrack>::Adopt(static_cast<TQelAvTrack*>(own));
    hr = held->Dump(data.Get());
  }
  if (FAILED(hr)) return hr;
  return TQelPixoUtils::SetPixoItemFromBuffer(m_manager.Get(), m_item.Get(), data.Get(), m_type);
}

// Requests and downloads

HRESULT TQelPixoItem::RequestProperty(QelPixoItemProp id, int32_t* transactionId) {
  if (!transactionId) return E_POINTER;
  *transactionId = 0;
  if (!m_item || !m_manager) return E_UNEXPECTED;
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  VARIANT value;
  DwemVarInit(&value);
  HRESULT hr = get_Property(id, &value);
  if (SUCCEEDED(hr)) {
    TQelPtr<TQelContext> context;
    TQelEventArgs args;
    hr = TQelContext::Create(transactionId, context.Out());
    if (SUCCEEDED(hr) &&
        (!args.AddDispatch(static_cast<IQelPixoItem*>(this)) || !args.AddI4(id) ||
         !args.AddI4(*transactionId) || !args.AddI4(S_OK) || !args.AddVariant(value)))
      hr = E_OUTOFMEMORY;
    // The host learns the transaction id only when this call returns, so the event is deferred
    // rather than fired from inside the call.
    if (SUCCEEDED(hr)) hr = session->Events().FireEventDeferred(QelEvent_OnPixoItemRequestPropertyResult, args);
    DwemVarClear(&value);
    if (FAILED(hr)) *transactionId = 0;
    return FAILED(hr) ? hr : S_OK;
  }
  DwemVarClear(&value);
  if (!IsNoItemResult(hr)) return hr;
  // This is a numeric range, so an id placed between these two in the enum would also be answered
  // by downloading the item's own data.
  if (id >= QelPixoItemProp_MimeType && id <= QelPixoItemProp_DataStream)
    return RequestDownload(m_item.Get(), id, transactionId, nullptr);
  if (id != QelPixoItemProp_Name) return hr;
  // The name lives in a separate item, so that one is downloaded, while the context still carries
  // the Name property for the answer.
  TQelPtr<IPixoItem> nameItem;
  if (FAILED(CreateNameItem(nameItem.Out()))) return E_FAIL;
  return RequestDownload(nameItem.Get(), id, transactionId, nullptr);
}

HRESULT TQelPixoItem::RequestData(int32_t* transactionId) {
  return RequestProperty(QelPixoItemProp_Data, transactionId);
}

// Unlike RequestProperty, this does not try the local value first: it goes straight to the core
// manager, and the answer goes to requestor instead of the host.
HRESULT TQelPixoItem::RequestData(int32_t* transactionId, IQelPixoRequestor* requestor) {
  if (!transactionId || !requestor) return E_POINTER;
  *transactionId = 0;
  if (!m_item || !m_manager) return E_UNEXPECTED;
  return RequestDownload(m_item.Get(), QelPixoItemProp_Data, transactionId, requestor);
}

HRESULT TQelPixoItem::RequestDownload(IPixoItem* item, QelPixoItemProp id, int32_t* transactionId,
                                      IQelPixoRequestor* requestor) {
  TQelPtr<TDownloadContext> context;
  HRESULT hr = TDownloadContext::Create(id, requestor, context.Out());
  if (FAILED(hr)) return hr;
  hr = m_manager->DownloadItem(this, m_owner.GetString(), item,
                               static_cast<IUnknown*>(static_cast<TQelContext*>(context.Get())));
  // Set only on success; the callers have already zeroed it, so a failed start leaves 0.
  if (SUCCEEDED(hr)) *transactionId = context->GetTransId();
  return hr;
}

HRESULT TQelPixoItem::OnDownloadComplete(const char16_t*, IPixoItem* requested, IUnknown* context,
                                         IBuffer* data, IPixoItem* actual) {
  if (!requested || !data) return E_POINTER;
  // A redirect replaces the item only when this item's own data was asked for (not its
  // name item's).
  if (actual && actual != requested && requested->IsEqual(m_item.Get()) == S_OK &&
      actual->IsEqual(requested) != S_OK)
    m_item.Assign(actual);
  // Must follow the assignment above, because the property is read again from m_item. The data
  // argument is only checked for null.
  return HandleDownloadResult(context, S_OK);
}

HRESULT TQelPixoItem::OnDownloadError(const char16_t*, IPixoItem* requested, IUnknown* context,
                                      IError* error) {
  if (!requested || !error) return E_POINTER;
  return HandleDownloadResult(context, ZoltToQelError(error, kPixoGroup, 0));
}

// Common end of both download answers. Returns S_OK once the context is recognised, even if the
// property cannot be read; that failure travels in result to whoever asked.
HRESULT TQelPixoItem::HandleDownloadResult(IUnknown* context, HRESULT result) {
  TDownloadContext* download = TDownloadContext::From(context);
  if (!download) return E_INVALIDARG;
  VARIANT value;
  DwemVarInit(&value);
  if (SUCCEEDED(result)) {
    // Goes through the cache again, so bytes the core manager has not stored by now are reported
    // as QEL_E_MUST_REQUEST.
    result = get_Property(download->Property(), &value);
    // A failing getter may have left something behind, such as the empty string of
    // GetDataMimeType; a failure is reported with an empty value.
    if (FAILED(result)) DwemVarClear(&value);
  }
  // A requestor replaces the event, so the host does not hear of internal requests. With neither
  // requestor nor session the result is dropped.
  if (IQelPixoRequestor* requestor = download->Requestor()) {
    requestor->OnPixoRequestResult(this, download->GetTransId(), result, &value);
  } else if (TQelSession* session = GetSession()) {
    TQelEventArgs args;
    if (args.AddDispatch(static_cast<IQelPixoItem*>(this)) && args.AddI4(download->Property()) &&
        args.AddI4(download->GetTransId()) && args.AddI4(result) && args.AddVariant(value))
      session->Events().FireEvent(QelEvent_OnPixoItemRequestPropertyResult, args);
  }
  // The value is only lent to the requestor, so it is released here after the call.
  DwemVarClear(&value);
  return S_OK;
}

}  // namespace QELOS
