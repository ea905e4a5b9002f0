/*
 * Wraps a core IM in the host's IM object: properties, flags and text pass through to the core IM,
 * while segment counts, allowed content, disposition and streams are kept here. Text is held in
 * one MIME type at a time; GetConvertedText converts a copy of it on request, and
 * ConvertToMimeType stores the converted form. New text makes the segment counts unknown again
 * (-1) and clears the core's segmented flag, so Segment has to run after the last change of text.
 * Named streams are stored beside the text; attaching a host stream to one registers this object
 * as listener, and the listener calls then carry the data across.
 */
#include "client/conversations/qel_im.h"

#include <string.h>

#include "client/conversations/qel_pixo_item.h"
#include "client/conversations/qel_pixo_utils.h"
#include "client/conversations/qel_user.h"
#include "client/markup/qel_html_to_xhtml.h"
#include "client/markup/qel_xhtml_to_zukrtf.h"
#include "client/markup/qel_zukrtf_to_xhtml.h"
#include "client/io/qel_stream.h"
#include "client/io/qel_stream_on_file.h"
#include "client/session/qel_error_map.h"
#include "client/session/qel_helpers.h"
#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "interfaces/messaging_segmentor.h"
#include "interfaces/net_buffer.h"
#include "interfaces/session_user.h"
#include "runtime/alloc_string.h"
#include "runtime/encoding.h"

namespace QELOS {

const char16_t kTextPlainMimeType[] = u"text/plain";
const char16_t kTextHtmlMimeType[] = u"text/html";
const char16_t kAppXhtmlMimeType[] = u"application/xhtml+xml";
const char16_t kAppXhtmlDivMimeType[] = u"application/x-zuk-xhtml-div+xml";
const char16_t kAppOctetStreamMimeType[] = u"application/octet-stream";

namespace {

// An older name of the rich text type; Create replaces it, and KnownSource does not accept it.
constexpr char16_t kOldZukRtfMimeType[] = u"text/zukrtf";
// Kept apart from kFlagMap, so hosts do not see it in GetFlags; IsSegmented reports it.
constexpr ImFlags kCoreSegmented = 0x40;
constexpr uint32_t kStreamChunk = 4096;
// The form passed to both Dump and Load of the core IM; the two have to agree for a dumped text to
// load again.
constexpr int32_t kMimeForm = 2;
// Inclusive: pixo item properties run from the base to the base plus 256, and the offset is the
// item type.
constexpr int32_t kPixoLast = QelImProp_PixoItemBase + 256;

// The core flag of each host flag bit.
struct SFlagMap {
  unsigned host;
  ImFlags core;
};
constexpr SFlagMap kFlagMap[] = {{QelImFlag_AutoResponse, 0x02},
                                 {QelImFlag_Core04, 0x04},
                                 {QelImFlag_NotOnChannel, 0x80}};

bool SameType(const QUIB::TBstr& type, const char16_t* other) {
  return type.CompareNoCase(other) == 0;
}

// Takes ownership of an allocated string; null becomes an empty value.
QUIB::TBstr Adopt(char16_t* text) {
  QUIB::TBstr value;
  if (text) value.Attach(text);
  return value;
}

// Hands the string to the caller, who frees it. An empty value is replaced by an allocated empty
// string, so on success the caller gets a non-null pointer and null stands only for a lack of
// memory.
HRESULT HandOut(QUIB::TBstr& text, BSTR* out) {
  *out = text.IsEmpty() ? QuibAllocString(u"") : text.Detach();
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT HandOutVariant(QUIB::TBstr text, VARIANT* out) {
  out->vt = VT_BSTR;
  return HandOut(text, &out->bstrVal);
}

void SetBool(VARIANT* out, bool value) {
  out->vt = VT_BOOL;
  out->boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}

void SetI4(VARIANT* out, int32_t value) {
  out->vt = VT_I4;
  out->lVal = value;
}

void SetUI4(VARIANT* out, uint32_t value) {
  out->vt = VT_UI4;
  out->ulVal = value;
}

// The markup converters hand out allocated strings; this moves one into a TBstr.
// raw is read after hr was computed (by pointer: the call that fills it runs first).
HRESULT Take(HRESULT hr, char16_t** raw, QUIB::TBstr* out) {
  // The pointer is cleared so that the caller can pass the same variable to a second conversion,
  // as the HTML route in Convert does. On failure a string that was handed out anyway is freed
  // here.
  char16_t* text = *raw;
  *raw = nullptr;
  if (FAILED(hr)) {
    QuibFreeString(text);
    return hr;
  }
  out->Attach(text);
  return S_OK;
}

HRESULT Runtime(bool ok) { return ok ? S_OK : E_OUTOFMEMORY; }

// The types Convert accepts as a source; the fragment type is a target only.
bool KnownSource(const QUIB::TBstr& type) {
  return SameType(type, kTextZukRtfMimeType) || SameType(type, kTextPlainMimeType) ||
         SameType(type, kAppXhtmlMimeType) || SameType(type, kTextHtmlMimeType);
}

}  // namespace

HRESULT PlainToXhtml(const char16_t* text, QUIB::TBstr* out) {
  QUIB::TBstr escaped;
  // Escaping comes before the line breaks are replaced, otherwise the inserted break tags would be
  // escaped too.
  if (!QuibEntityEscape(text ? text : u"", &escaped)) return E_OUTOFMEMORY;
  // The pair goes first so that it gives one break: replacing single returns before it would turn
  // "a\r\nb" into two breaks.
  escaped.Replace(u"\r\n", u"<br/>");
  escaped.Replace(u"\r", u"<br/>");
  escaped.Replace(u"\n", u"<br/>");
  return Runtime(out->Format(u"%s<html><body>%s</body></html>", kXhtmlHeader,
                             escaped.GetString()));
}

// Works on the XHTML form of the IM and writes back both type and text, so the IM is XHTML
// afterwards, whatever it was before.
HRESULT ExpandAutoresponseMacros(IQelIm* im, const QUIB::TBstr& name) {
  if (!im) return E_POINTER;
  BSTR converted = nullptr;
  HRESULT hr = im->GetConvertedText(kAppXhtmlMimeType, &converted);
  QUIB::TBstr text = Adopt(converted);
  if (FAILED(hr)) return hr;
  hr = ExpandAutoresponseMacros(text, name);
  // Any result other than S_OK ends here, success codes included, and leaves the IM as it was.
  if (hr != S_OK) return hr;
  VARIANT type;
  DwemVarInit(&type);
  type.vt = VT_BSTR;
  type.bstrVal = QuibAllocString(kAppXhtmlMimeType);
  if (!type.bstrVal) return E_OUTOFMEMORY;
  // Sets only the type label; the matching text follows in put_Text, which also resets the segment
  // state.
  hr = im->put_Property(QelImProp_MimeType, type);
  DwemVarClear(&type);
  if (FAILED(hr)) return hr;
  return im->put_Text(text.GetString());
}

HRESULT TQelIm::Create(TQelSession* session, IIm* coreIm, TQelIm** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!coreIm) return E_POINTER;
  auto im = TQelPtr<TQelIm>::Adopt(new TQelIm());
  if (!im) return E_OUTOFMEMORY;
  HRESULT hr = im->Init(session);
  if (FAILED(hr)) return hr;
  im->m_im.Assign(coreIm);
  // Only the label changes here, not the text; later type checks then need to know just the
  // current name.
  if (SameType(im->MimeType(), kOldZukRtfMimeType)) {
    hr = coreIm->SetType(kTextZukRtfMimeType);
    if (FAILED(hr)) return hr;
  }
  *out = im.Detach();
  return S_OK;
}

// Asks for the class itself through its private interface id, so an object of another class that
// implements IQelIm fails here instead of being cast wrongly.
HRESULT TQelIm::FromUnknown(IUnknown* object, TQelIm** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!object) return E_POINTER;
  return object->QueryInterface(IID_TQelIm, reinterpret_cast<void**>(out));
}

HRESULT TQelIm::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // IUnknown, IDispatch and IQelIm share one pointer, as COM requires a single IUnknown identity
  // per object.
  if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IQelIm) {
    *out = static_cast<IQelIm*>(this);
  } else if (iid == IID_TQelIm) {
    *out = this;
  } else if (iid == IID_IQelStreamListener) {
    *out = static_cast<IQelStreamListener*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

namespace {

// A string the core IM hands out, adopted; empty when the read fails.
QUIB::TBstr ReadCoreString(IIm* im, HRESULT (IIm::*read)(char16_t**)) {
  char16_t* text = nullptr;
  if (FAILED((im->*read)(&text))) {
    QuibFreeString(text);
    return QUIB::TBstr();
  }
  return Adopt(text);
}

}  // namespace

QUIB::TBstr TQelIm::MimeType() const { return ReadCoreString(m_im.Get(), &IIm::GetType); }

QUIB::TBstr TQelIm::Text() const { return ReadCoreString(m_im.Get(), &IIm::GetText); }

// Two upper-case hex digits per byte, so a byte 0x0A gives "0A". A failed append gives an empty
// string and not a shortened cookie. Needs m_im.
QUIB::TBstr TQelIm::CookieHex() const {
  tagKemoCookie cookie{};
  m_im->GetTolvCookie(&cookie);
  QUIB::TBstr hex;
  for (uint8_t byte : cookie.bytes)
    if (!hex.AppendFormat(u"%02X", byte)) return QUIB::TBstr();
  return hex;
}

HRESULT TQelIm::get_Im(IIm** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_im) return E_FAIL;
  // The caller gets a reference of its own and releases it.
  m_im->AddRef();
  *out = m_im.Get();
  return S_OK;
}

HRESULT TQelIm::IsEmpty() {
  if (!m_im) return E_UNEXPECTED;
  char16_t* text = nullptr;
  HRESULT hr = m_im->GetText(&text);
  QUIB::TBstr value = Adopt(text);
  if (FAILED(hr)) return hr;
  // Both answers are success codes, so callers have to compare with S_OK; SUCCEEDED is true for a
  // non-empty IM as well. IsText and IsSegmented answer in the same way.
  return value.IsEmpty() ? S_OK : S_FALSE;
}

HRESULT TQelIm::IsText() {
  if (!m_im) return E_UNEXPECTED;
  QUIB::TBstr type = MimeType();
  // The first five characters decide for the text types; XHTML counts as text although its type
  // begins with "application/". The fragment type and binary types answer S_FALSE.
  const bool text = type.Left(5).Compare(u"text/") == 0 || type.Compare(kAppXhtmlMimeType) == 0;
  return text ? S_OK : S_FALSE;
}

// out must not be null; it is zeroed even when there is no core IM.
HRESULT TQelIm::GetCoreFlags(ImFlags* out) {
  *out = 0;
  if (!m_im) return E_UNEXPECTED;
  return m_im->GetFlags(out);
}

HRESULT TQelIm::IsSegmented() {
  ImFlags flags = 0;
  if (!m_im) return E_FAIL;
  HRESULT hr = m_im->GetFlags(&flags);
  if (FAILED(hr)) return hr;
  return (flags & kCoreSegmented) ? S_OK : S_FALSE;
}

HRESULT TQelIm::GetFlags(unsigned* out) {
  if (!out) return E_POINTER;
  *out = 0;
  ImFlags core = 0;
  HRESULT hr = GetCoreFlags(&core);
  if (FAILED(hr)) return hr;
  // Core bits outside the table are dropped: core flags 0xC2 give the host the bits for 0x02 and
  // 0x80, while 0x40 is left out.
  for (const SFlagMap& map : kFlagMap) {
    if (core & map.core) *out |= map.host;
  }
  return S_OK;
}

HRESULT TQelIm::SetFlags(unsigned flags) {
  if (!m_im) return E_UNEXPECTED;
  // Starts from zero, so the call replaces the core's flags and does not add to them; a mapped
  // flag missing from the argument is cleared.
  ImFlags core = 0;
  for (const SFlagMap& map : kFlagMap) {
    if (flags & map.host) core |= map.core;
  }
  return m_im->SetFlags(core);
}

HRESULT TQelIm::get_Text(BSTR* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_im) return E_UNEXPECTED;
  return m_im->GetText(out);
}

// Every text change made by this class outside Load goes through here. A locked text is refused
// before anything changes; null is stored as an empty text.
HRESULT TQelIm::put_Text(const char16_t* text) {
  if (m_textLocked) return E_FAIL;
  if (!m_im) return E_UNEXPECTED;
  HRESULT hr = m_im->SetText(text ? text : u"");
  if (FAILED(hr)) return hr;
  // The counts belong to the old text. They are reset once the new text is stored, so a failed
  // SetText keeps them.
  m_segmentCount = -1;
  m_bytesLeft = -1;
  ImFlags flags = 0;
  hr = m_im->GetFlags(&flags);
  if (FAILED(hr)) return hr;
  // The remaining core flags are kept; only the mark that the text was segmented goes.
  return m_im->SetFlags(flags & ~kCoreSegmented);
}

// Picks a converter by source and target type. A known source without a route to the target gives
// E_INVALIDARG, an unknown source QEL_E_UNSUPPORTED_CONVERSION. Equal types have no route for most
// sources; GetConvertedText deals with them before it calls this.
HRESULT TQelIm::Convert(const QUIB::TBstr& from, const QUIB::TBstr& text, const char16_t* target,
                        QUIB::TBstr* out) {
  const unsigned allowed = m_allowedContent;
  char16_t* raw = nullptr;
  if (SameType(from, kTextZukRtfMimeType)) {
    if (SameType(target, kTextPlainMimeType)) return Runtime(QuibHtmlToPlain(text.GetString(), out));
    if (SameType(target, kAppXhtmlMimeType)) {
      QUIB::TBstr cookie = CookieHex();
      return Take(ConvertZukrtfToXhtml(text.GetString(), cookie.GetString(), allowed, &raw), &raw,
                  out);
    }
  } else if (SameType(from, kTextPlainMimeType)) {
    if (SameType(target, kTextZukRtfMimeType)) return Runtime(QuibPlainToHtml(text.GetString(), out));
    if (SameType(target, kAppXhtmlMimeType)) return PlainToXhtml(text.GetString(), out);
  } else if (SameType(from, kAppXhtmlMimeType)) {
    if (SameType(target, kTextPlainMimeType)) return Take(XhtmlToPlain(text, &raw), &raw, out);
    if (SameType(target, kTextZukRtfMimeType)) {
      return Take(TQelXhtmlToZukrtf::Convert(text, &raw, allowed), &raw, out);
    }
    if (SameType(target, kAppXhtmlDivMimeType)) {
      QUIB::TBstr cookie = CookieHex();
      return Take(XhtmlToDivXhtml(text, cookie.GetString(), allowed, &raw), &raw, out);
    }
  } else if (SameType(from, kTextHtmlMimeType)) {
    // HTML has no direct route to plain or rich text; it becomes XHTML first and goes on from
    // there. The target is checked beforehand, so no work is done for one that cannot be reached.
    const bool plain = SameType(target, kTextPlainMimeType);
    if (!plain && !SameType(target, kAppXhtmlMimeType) && !SameType(target, kTextZukRtfMimeType)) {
      return E_INVALIDARG;
    }
    QUIB::TBstr xhtml;
    // For a plain target no content kinds are allowed in the intermediate XHTML; otherwise the
    // IM's own setting applies.
    HRESULT hr = Take(ConvertHtmlToXhtml(text.GetString(), plain ? 0 : allowed, &raw), &raw, &xhtml);
    if (FAILED(hr) || SameType(target, kAppXhtmlMimeType)) {
      *out = std::move(xhtml);
      return hr;
    }
    if (plain) return Take(XhtmlToPlain(xhtml, &raw), &raw, out);
    return Take(TQelXhtmlToZukrtf::Convert(xhtml, &raw, allowed), &raw, out);
  } else {
    return QEL_E_UNSUPPORTED_CONVERSION;
  }
  return E_INVALIDARG;
}

// Leaves the IM unchanged and gives the caller a string to free. When the type already matches,
// the core's text is handed out as it is, without passing a converter or the allowed-content
// setting.
HRESULT TQelIm::GetConvertedText(const char16_t* mimeType, BSTR* out) {
  if (!mimeType || !out) return E_POINTER;
  *out = nullptr;
  if (!GetSession() || !m_im) return E_UNEXPECTED;
  QUIB::TBstr type = MimeType();
  if (SameType(type, mimeType)) return m_im->GetText(out);
  if (!KnownSource(type)) return QEL_E_UNSUPPORTED_CONVERSION;
  const bool fragment = SameType(mimeType, kAppXhtmlDivMimeType);
  QUIB::TBstr converted;
  HRESULT hr = S_OK;
  // Convert can make a fragment from XHTML only, so other sources take two steps.
  if (fragment && !SameType(type, kAppXhtmlMimeType)) {
    // Through the XHTML document, then cut to its content.
    hr = Convert(type, Text(), kAppXhtmlMimeType, &converted);
    if (SUCCEEDED(hr)) hr = DivXhtml(converted);
  } else {
    hr = Convert(type, Text(), mimeType, &converted);
  }
  if (FAILED(hr)) return hr;
  return HandOut(converted, out);
}

// Changes the stored type and text together. An IM that already has the type returns at once and
// so keeps its segment counts and flag.
HRESULT TQelIm::ConvertToMimeType(const char16_t* mimeType) {
  if (!mimeType) return E_POINTER;
  if (!m_im) return E_UNEXPECTED;
  if (SameType(MimeType(), mimeType)) return S_OK;
  BSTR converted = nullptr;
  // The conversion reads the current type as its source, so it has to come before SetType.
  HRESULT hr = GetConvertedText(mimeType, &converted);
  QUIB::TBstr text = Adopt(converted);
  if (FAILED(hr)) return hr;
  hr = m_im->SetType(mimeType);
  if (FAILED(hr)) return hr;
  return put_Text(text.GetString());
}

HRESULT TQelIm::GetContentFlags(unsigned* out) {
  if (!out) return E_POINTER;
  *out = 0;
  if (!m_im) return E_UNEXPECTED;
  // Plain text cannot carry images or objects, so the conversion is spared and the flags stay
  // zero.
  if (SameType(MimeType(), kTextPlainMimeType)) return S_OK;
  BSTR converted = nullptr;
  HRESULT hr = GetConvertedText(kTextZukRtfMimeType, &converted);
  QUIB::TBstr text = Adopt(converted);
  if (FAILED(hr)) return hr;
  // The searches below use lower-case tags; this lets them find tags written in any case.
  text.MakeLower();
  if (text.Find(u"<img ") >= 0) {
    *out |= QelImContent_Images;
    *out |= text.Find(u"<binary") >= 0 ? QelImContent_BinaryImages : QelImContent_LinkedImages;
  }
  if (text.Find(u"<embed ") >= 0 || text.Find(u"<object ") >= 0 || text.Find(u"<param ") >= 0) {
    *out |= QelImContent_Objects;
  }
  return S_OK;
}

// Counts how many segments the text needs for this peer and marks the IM as segmented. Without a
// peer, or when the peer's record reports failure in giving a segmentor, the counts stay unknown
// and the mark is cleared. Converts the stored text to the rich text type on the way.
HRESULT TQelIm::Segment(TQelUser* peer) {
  m_segmentCount = -1;
  m_bytesLeft = -1;
  ImFlags flags = 0;
  // Also proves that there is a core IM, which the calls below use without a check.
  HRESULT hr = GetCoreFlags(&flags);
  if (FAILED(hr)) return hr;
  TQelPtr<IImSegmentor> segmentor;
  if (peer) {
    if (!peer->Record()) return E_UNEXPECTED;
    IImSegmentor* raw = nullptr;
    hr = peer->Record()->GetImSegmentor(&raw);
    segmentor = TQelPtr<IImSegmentor>::Adopt(SUCCEEDED(hr) ? raw : nullptr);
    // Success without a segmentor is an error, unlike a failed call, which just means no
    // segmentation.
    if (SUCCEEDED(hr) && !raw) return E_UNEXPECTED;
  }
  if (segmentor) {
    hr = m_im->SetSegmentor(segmentor.Get());
    // Must run before the count: storing converted text resets both counters and the segmented
    // flag.
    if (SUCCEEDED(hr)) hr = ConvertToMimeType(kTextZukRtfMimeType);
    BSTR plain = nullptr;
    if (SUCCEEDED(hr)) hr = GetConvertedText(kTextPlainMimeType, &plain);
    QUIB::TBstr text = Adopt(plain);
    // The plain form is counted, while the IM itself keeps the rich text.
    if (SUCCEEDED(hr)) hr = segmentor->CountSegments(text.GetString(), &m_segmentCount, &m_bytesLeft);
    if (FAILED(hr)) return hr;
    // Read again because the conversion may have changed the flags since the first read.
    hr = GetCoreFlags(&flags);
    if (FAILED(hr)) return hr;
    flags |= kCoreSegmented;
  } else {
    flags &= ~kCoreSegmented;
  }
  return m_im->SetFlags(flags);
}

// Orders by host flags, then MIME type, then text, and stops at the first difference. A null
// argument sorts before this IM, and so does an IM without a core when flags and types are equal.
int32_t TQelIm::Compare(TQelIm* other) {
  if (!other) return 1;
  if (other == this) return 0;
  unsigned mine = 0;
  unsigned theirs = 0;
  GetFlags(&mine);
  other->GetFlags(&theirs);
  // The unsigned difference turns negative when cast: flags 1 against 2 give -1.
  if (mine != theirs) return static_cast<int32_t>(mine - theirs);
  VARIANT a{};
  VARIANT b{};
  get_Property(QelImProp_MimeType, &a);
  other->get_Property(QelImProp_MimeType, &b);
  const int32_t types = QelVarCompare(a, b);
  DwemVarClear(&a);
  DwemVarClear(&b);
  if (types != 0) return types;
  if (!m_im || !other->m_im) return m_im ? 1 : (other->m_im ? -1 : 0);
  return Text().Compare(other->Text().GetString());
}

// The copy gets its own core IM and the settings kept here. Attachments and the text lock are not
// carried over, so transfers continue only on the original.
HRESULT TQelIm::Clone(TQelIm** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_im) return E_UNEXPECTED;
  if (!GetSession()) return E_UNEXPECTED;
  IIm* raw = nullptr;
  HRESULT hr = m_im->Clone(&raw);
  auto core = TQelPtr<IIm>::Adopt(raw);
  if (FAILED(hr)) return hr;
  TQelIm* made = nullptr;
  hr = Create(GetSession(), core.Get(), &made);
  auto copy = TQelPtr<TQelIm>::Adopt(made);
  if (FAILED(hr)) return hr;
  copy->m_allowedContent = m_allowedContent;
  copy->m_doNotSend = m_doNotSend;
  copy->m_verified = m_verified;
  copy->m_segmentCount = m_segmentCount;
  copy->m_bytesLeft = m_bytesLeft;
  copy->m_disposition = m_disposition;
  // The list is new but the streams are shared: replacing an entry affects one IM, while writing
  // into a stream shows in both.
  for (const SStreamEntry& entry : m_streams) {
    SStreamEntry& shared = copy->m_streams.emplace_back();
    shared.id = entry.id;
    shared.stream.Assign(entry.stream.Get());
  }
  *out = copy.Detach();
  return S_OK;
}

// Gives the serialized form of the IM as a string; Load takes the same form back.
HRESULT TQelIm::Dump(BSTR* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_im) return E_UNEXPECTED;
  if (MimeType().Compare(kAppXhtmlMimeType) == 0) {
    // XHTML is not dumped directly. A clone is turned into rich text, so this IM keeps its type,
    // and the nested call goes past this branch because the clone's type has changed.
    TQelIm* raw = nullptr;
    HRESULT hr = Clone(&raw);
    auto copy = TQelPtr<TQelIm>::Adopt(raw);
    if (SUCCEEDED(hr)) hr = copy->ConvertToMimeType(kTextZukRtfMimeType);
    if (FAILED(hr)) return hr;
    return copy->Dump(out);
  }
  IBufferable* bufferable = nullptr;
  if (FAILED(m_im->QueryInterface(IID_IBufferable, reinterpret_cast<void**>(&bufferable)))) {
    return E_UNEXPECTED;
  }
  auto form = TQelPtr<IBufferable>::Adopt(bufferable);
  IBuffer* made = nullptr;
  HRESULT hr = DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(&made));
  auto buffer = TQelPtr<IBuffer>::Adopt(made);
  if (FAILED(hr)) return hr;
  hr = form->Dump(buffer.Get(), kMimeForm);
  int32_t total = 0;
  // Dumping leaves the position behind the written data; reading starts from the front again.
  if (SUCCEEDED(hr)) hr = buffer->SetPosition(0);
  if (SUCCEEDED(hr)) hr = buffer->GetTotalBytes(&total);
  if (SUCCEEDED(hr)) hr = buffer->GetStringData(total, out);
  return hr;
}

HRESULT TQelIm::Load(const char16_t* text) {
  if (!m_im) return E_UNEXPECTED;
  IBufferable* bufferable = nullptr;
  if (FAILED(m_im->QueryInterface(IID_IBufferable, reinterpret_cast<void**>(&bufferable)))) {
    return E_UNEXPECTED;
  }
  auto form = TQelPtr<IBufferable>::Adopt(bufferable);
  IBuffer* made = nullptr;
  HRESULT hr = DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(&made));
  auto buffer = TQelPtr<IBuffer>::Adopt(made);
  if (FAILED(hr)) return hr;
  int32_t written = 0;
  hr = buffer->PutStringData(text ? text : u"", &written);
  // The same rewind as in Dump, here so that the core IM reads what was just written.
  if (SUCCEEDED(hr)) hr = buffer->SetPosition(0);
  if (SUCCEEDED(hr)) hr = form->Load(buffer.Get(), kMimeForm);
  return hr;
}

// Reads one property into a variant that the caller clears.
HRESULT TQelIm::get_Property(QelImProp id, VARIANT* out) {
  if (!m_im) return E_UNEXPECTED;
  if (!out) return E_POINTER;
  // Frees what out held before, so it must be an initialised variant on entry.
  DwemVarClear(out);
  switch (id) {
    case QelImProp_MimeType:
      return HandOutVariant(MimeType(), out);
    case QelImProp_Flags: {
      unsigned flags = 0;
      HRESULT hr = GetFlags(&flags);
      if (SUCCEEDED(hr)) SetUI4(out, flags);
      return hr;
    }
    case QelImProp_Timestamp: {
      int32_t seconds = 0;
      HRESULT hr = m_im->GetTimestamp(&seconds);
      if (FAILED(hr)) return hr;
      out->vt = VT_DATE;
      return DwemUnixTimeToVarTime(seconds, &out->date);
    }
    case QelImProp_Verified:
      SetBool(out, m_verified);
      return S_OK;
    case QelImProp_SegmentCount:
      SetI4(out, m_segmentCount);
      // An uncounted text still puts -1 into out, together with the error. The bytes left behave
      // in the same way.
      return m_segmentCount < 0 ? E_UNEXPECTED : S_OK;
    case QelImProp_SegmentBytesLeft:
      SetI4(out, m_bytesLeft);
      return m_bytesLeft < 0 ? E_UNEXPECTED : S_OK;
    case QelImProp_Cookie:
      return HandOutVariant(CookieHex(), out);
    case QelImProp_HasImages: {
      unsigned flags = 0;
      HRESULT hr = GetContentFlags(&flags);
      if (SUCCEEDED(hr)) SetBool(out, flags & QelImContent_Images);
      return hr;
    }
    case QelImProp_AllowImages:
      SetBool(out, m_allowedContent & QelImContent_Images);
      return S_OK;
    case QelImProp_Subject: {
      char16_t* subject = nullptr;
      HRESULT hr = m_im->GetSubject(&subject);
      QUIB::TBstr value = Adopt(subject);
      if (FAILED(hr)) return hr;
      return HandOutVariant(std::move(value), out);
    }
    case QelImProp_StreamCount:
      SetI4(out, static_cast<int32_t>(m_streams.size()));
      return S_OK;
    case QelImProp_Disposition:
      SetI4(out, m_disposition);
      return S_OK;
    case QelImProp_Serialized: {
      BSTR text = nullptr;
      // Dump already returns an allocated string, which moves into the variant without a copy.
      HRESULT hr = Dump(&text);
      if (FAILED(hr)) return hr;
      out->vt = VT_BSTR;
      out->bstrVal = text;
      return S_OK;
    }
    case QelImProp_DoNotSend:
      SetBool(out, m_doNotSend);
      return S_OK;
    case QelImProp_AllowedContent:
      SetUI4(out, m_allowedContent);
      return S_OK;
    case QelImProp_ContentFlags: {
      unsigned flags = 0;
      HRESULT hr = GetContentFlags(&flags);
      if (SUCCEEDED(hr)) SetUI4(out, flags);
      return hr;
    }
    default:
      // The offset from the base is the pixo item type the core IM is asked for.
      if (id >= QelImProp_PixoItemBase && id <= kPixoLast)
        return GetPixoProperty(id - QelImProp_PixoItemBase, out);
      return E_INVALIDARG;
  }
}

// Changes the value to the one type its property needs, so a host may pass any variant that
// converts to it. The AllowedContent property uses the default case, as the other ids put_Property
// sends here have cases of their own.
HRESULT TQelIm::PutConverted(QelImProp id, const VARIANT& value) {
  VARTYPE type = VT_UI4;
  if (id == QelImProp_AllowImages || id == QelImProp_DoNotSend) type = VT_BOOL;
  if (id == QelImProp_Disposition) type = VT_I4;
  VARIANT converted{};
  HRESULT hr = DwemVarChangeType(&converted, &value, type);
  if (FAILED(hr)) return hr;
  switch (id) {
    case QelImProp_Flags:
      return SetFlags(converted.ulVal);
    case QelImProp_AllowImages:
      // This property is one bit of the allowed content; the other content kinds keep their
      // setting.
      if (converted.boolVal) {
        m_allowedContent |= QelImContent_Images;
      } else {
        m_allowedContent &= ~static_cast<uint32_t>(QelImContent_Images);
      }
      return S_OK;
    case QelImProp_Disposition:
      // Only these three results are accepted; another value fails and the earlier disposition
      // stays.
      if (converted.lVal != S_OK && converted.lVal != QEL_E_IM_DISCARDED &&
          converted.lVal != QEL_E_IM_HANDLED) {
        return E_FAIL;
      }
      m_disposition = converted.lVal;
      return S_OK;
    case QelImProp_DoNotSend:
      m_doNotSend = converted.boolVal != VARIANT_FALSE;
      return S_OK;
    default:
      m_allowedContent = converted.ulVal;
      return S_OK;
  }
}

HRESULT TQelIm::put_Property(QelImProp id, VARIANT value) {
  if (!m_im) return E_UNEXPECTED;
  switch (id) {
    case QelImProp_MimeType:
      // Relabels the text without converting it; ConvertToMimeType changes both. A null string
      // counts as empty, as is usual for a BSTR.
      return value.vt == VT_BSTR ? m_im->SetType(value.bstrVal ? value.bstrVal : u"")
                                 : E_INVALIDARG;
    case QelImProp_Subject:
      return value.vt == VT_BSTR ? m_im->SetSubject(value.bstrVal ? value.bstrVal : u"")
                                 : E_INVALIDARG;
    case QelImProp_Serialized:
      return value.vt == VT_BSTR ? Load(value.bstrVal) : E_INVALIDARG;
    case QelImProp_Flags:
    case QelImProp_AllowImages:
    case QelImProp_Disposition:
    case QelImProp_DoNotSend:
    case QelImProp_AllowedContent:
      return PutConverted(id, value);
    default:
      if (id >= QelImProp_PixoItemBase && id <= kPixoLast) {
        // Items must come as objects. They go straight to the core IM, and no copy is kept here.
        if (value.vt != VT_DISPATCH) return E_INVALIDARG;
        return TQelPixoUtils::ApplyQelPixoItemToIm(id - QelImProp_PixoItemBase, value.pdispVal,
                                                   m_im.Get());
      }
      return E_INVALIDARG;
  }
}

HRESULT TQelIm::GetPixoProperty(int32_t type, VARIANT* out) {
  TQelPtr<IPixoItem> core;
  HRESULT hr = m_im->GetPixoItem(type, core.Out());
  if (FAILED(hr)) return hr;
  TQelPixoItem* item = nullptr;
  hr = TQelPixoItem::Create(GetSession(), core.Get(), nullptr, &item);
  if (FAILED(hr)) return hr;
  out->vt = VT_DISPATCH;
  // The reference that Create gave passes to the variant, so clearing the variant releases the
  // item.
  out->pdispVal = static_cast<IQelPixoItem*>(item);
  return S_OK;
}

// Ids are compared exactly, and a null id finds nothing, so callers need no null check of their
// own.
TQelIm::SStreamEntry* TQelIm::FindStream(const char16_t* id) {
  if (!id) return nullptr;
  for (SStreamEntry& entry : m_streams) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

// Matches by pointer, so a host stream has to call back with the interface pointer that was stored
// in Attach. The result carries no reference for the caller.
IStream* TQelIm::FindAttached(IQelStream* host) {
  for (SAttachment& attachment : m_attachments) {
    if (attachment.host.Get() == host) return attachment.stored.Get();
  }
  return nullptr;
}

// Hands out a clone, so the caller's reading does not move the position of the stored stream.
HRESULT TQelIm::GetStream(const char16_t* id, IQelStream** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  SStreamEntry* entry = FindStream(id);
  if (!entry) return E_INVALIDARG;
  IStream* clone = nullptr;
  HRESULT hr = entry->stream->Clone(&clone);
  auto copy = TQelPtr<IStream>::Adopt(clone);
  if (FAILED(hr)) return hr;
  // A cloned COM stream starts at the position of its source, which may be anywhere; the caller
  // expects the beginning.
  hr = copy->Seek(0, 0, nullptr);
  if (FAILED(hr)) return hr;
  return copy->QueryInterface(IID_IQelStream, reinterpret_cast<void**>(out));
}

// Adds or replaces the stream of an id. A null stream removes the entry, and removing an id that
// does not exist succeeds too.
HRESULT TQelIm::SetStream(const char16_t* id, IQelStream* stream) {
  if (!id) return E_POINTER;
  if (!stream) {
    for (auto it = m_streams.begin(); it != m_streams.end(); ++it) {
      if (it->id == id) {
        m_streams.erase(it);
        break;
      }
    }
    return S_OK;
  }
  IStream* raw = nullptr;
  // The query gives a reference, which the entry adopts; the caller keeps its own.
  HRESULT hr = stream->QueryInterface(IID_IStream, reinterpret_cast<void**>(&raw));
  if (FAILED(hr)) return hr;
  if (SStreamEntry* entry = FindStream(id)) {
    entry->stream = TQelPtr<IStream>::Adopt(raw);
    return S_OK;
  }
  SStreamEntry& entry = m_streams.emplace_back();
  entry.id = id;
  entry.stream = TQelPtr<IStream>::Adopt(raw);
  return S_OK;
}

// Gives the stored stream itself, position included: what the caller reads, writes or seeks acts
// on the data kept here.
HRESULT TQelIm::GetStreamNoCopy(const char16_t* id, IQelStream** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  SStreamEntry* entry = FindStream(id);
  if (!entry) return E_FAIL;
  return entry->stream->QueryInterface(IID_IQelStream, reinterpret_cast<void**>(out));
}

HRESULT TQelIm::GetStreamLen(const char16_t* id, int64_t* out) {
  if (!out) return E_POINTER;
  *out = 0;
  SStreamEntry* entry = FindStream(id);
  if (!entry) return E_FAIL;
  STATSTG stat{};
  HRESULT hr = entry->stream->Stat(&stat, STATFLAG_NONAME);
  if (SUCCEEDED(hr)) *out = static_cast<int64_t>(stat.cbSize);
  return hr;
}

HRESULT TQelIm::CreateStream(const char16_t* id, int64_t length, const char16_t* name) {
  if (!id) return E_POINTER;
  // An existing stream is not overwritten, unlike in SetStream.
  if (FindStream(id)) return E_FAIL;
  TQelStream* made = nullptr;
  HRESULT hr = TQelStreamOnFile::CreateTemp(3, 0, length, name, &made);
  auto stream = TQelPtr<TQelStream>::Adopt(made);
  if (FAILED(hr)) return hr;
  // SetStream takes its own reference, so the stream outlives the local pointer.
  return SetStream(id, stream->AsQelStream());
}

// Pairs a host stream with a stored one. The pair holds the stored stream itself, so a later
// SetStream for the id does not disturb a transfer under way.
HRESULT TQelIm::Attach(const char16_t* id, TQelStream* host) {
  SStreamEntry* entry = FindStream(id);
  if (!entry) return E_FAIL;
  // Recorded before the listener is set, so a call that arrives at once already finds its pair.
  SAttachment& attachment = m_attachments.emplace_back();
  attachment.host.Assign(host->AsQelStream());
  attachment.stored.Assign(entry->stream.Get());
  return host->SetAsyncListener(static_cast<IQelStreamListener*>(this));
}

// The stored stream is the source here: OnReadyForData copies from it into target.
HRESULT TQelIm::AttachWriteStream(const char16_t* id, TQelStream* target) {
  if (!target) return E_POINTER;
  return Attach(id, target);
}

// The opposite direction: OnDataAvailable copies from source into the stored stream.
HRESULT TQelIm::AttachReadStream(const char16_t* id, TQelStream* source) {
  if (!source) return E_POINTER;
  SStreamEntry* entry = FindStream(id);
  if (!entry) return E_FAIL;
  STATSTG stat{};
  HRESULT hr = source->Stat(&stat, STATFLAG_NONAME);
  if (FAILED(hr)) return hr;
  TQelStream* stored = nullptr;
  if (SUCCEEDED(entry->stream->QueryInterface(IID_TQelStream, reinterpret_cast<void**>(&stored)))) {
    // Gives the stored stream the full size in advance, taken from the source. A stored stream of
    // another class does not answer the query and goes without.
    hr = stored->SetTotalBytes(static_cast<int64_t>(stat.cbSize));
    stored->Release();
    if (FAILED(hr)) return hr;
  }
  return Attach(id, source);
}

// Copies stored data to the host stream until the data runs out or the host takes no more; a later
// call continues from there.
HRESULT TQelIm::OnReadyForData(IQelStream* stream) {
  IStream* stored = FindAttached(stream);
  if (!stored) return E_FAIL;
  IStream* host = nullptr;
  if (FAILED(stream->QueryInterface(IID_IStream, reinterpret_cast<void**>(&host)))) return E_FAIL;
  auto target = TQelPtr<IStream>::Adopt(host);
  uint8_t chunk[kStreamChunk];
  uint32_t read = 0;
  uint32_t taken = 0;
  do {
    read = 0;
    HRESULT hr = stored->Read(chunk, sizeof(chunk), &read);
    // A pending read may still have delivered bytes, which are used; after any other failure the
    // count is not relied on.
    if (FAILED(hr) && hr != E_PENDING) read = 0;
    if (read == 0) break;
    taken = 0;
    target->Write(chunk, read, &taken);
    // Moves back over the bytes the host did not take, relative to the current position: with 4096
    // read and 1000 taken it goes back 3096, so the next read repeats them.
    if (taken < read) stored->Seek(-static_cast<int64_t>(read - taken), 1, nullptr);
  } while (read != 0 && taken != 0);
  return S_OK;
}

// Moves at most one chunk of 4096 bytes per call from the host stream into the stored one.
HRESULT TQelIm::OnDataAvailable(IQelStream* stream) {
  IStream* stored = FindAttached(stream);
  if (!stored) return E_FAIL;
  IStream* host = nullptr;
  if (FAILED(stream->QueryInterface(IID_IStream, reinterpret_cast<void**>(&host)))) return E_FAIL;
  auto source = TQelPtr<IStream>::Adopt(host);
  uint8_t chunk[kStreamChunk];
  uint32_t read = 0;
  HRESULT hr = source->Read(chunk, sizeof(chunk), &read);
  if (SUCCEEDED(hr) || hr == E_PENDING) {
    uint32_t written = 0;
    const HRESULT write = read ? stored->Write(chunk, read, &written) : S_OK;
    // S_FALSE from the read is taken as the end of the data, and the stored stream is committed
    // once the last bytes are written.
    if (SUCCEEDED(write) && hr == S_FALSE) stored->Commit(0);
  }
  return S_OK;
}

void TQelIm::FinalRelease() {
  std::list<SAttachment> attachments;
  // The list is emptied before the listeners are removed, so an OnClosed that arrives during the
  // loop finds nothing to erase and cannot upset the iteration. Removing them keeps the host
  // streams from calling an object that is gone.
  attachments.swap(m_attachments);
  for (SAttachment& attachment : attachments) attachment.host->SetAsyncListener(nullptr);
}

HRESULT TQelIm::OnClosed(IQelStream* stream, int32_t) {
  for (auto it = m_attachments.begin(); it != m_attachments.end(); ++it) {
    if (it->host.Get() == stream) {
      // Drops the pair and with it the references to both streams. The loop must stop here, since
      // the iterator is no longer valid; a stream that is not in the list is ignored.
      m_attachments.erase(it);
      break;
    }
  }
  return S_OK;
}

}  // namespace QELOS
