/*
 * Holds one message as text plus attributes and converts it to and from three byte forms. Load and
 * Dump pick the form, and the form methods pass the body through LoadMessageData and
 * DumpMessageData, which decide by m_type whether m_text is plain characters or Base64 of binary
 * data. The type must therefore be known before a body is read. LoadTolvTlvs and DumpTolvTlvs
 * handle attributes that travel outside the body. Reading a body stamps the message with local
 * time, so a sender's time must be loaded after it.
 */
#include "core/messaging/im.h"

#include <ctime>

#include "core/component/object_map.h"
#include "core/net/kemo.h"
#include "runtime/alloc_string.h"
#include "runtime/encoding.h"
#include "runtime/time_value.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TIm)

namespace {

constexpr uint8_t kFragmentType = 13;
constexpr uint8_t kFragmentCapabilities = 5;
constexpr uint8_t kFragmentText = 1;
constexpr uint8_t kFragmentVersion = 1;
constexpr uint16_t kNoLanguage = 0xFFFF;

// Tags of form 1. DumpMimeChannel and LoadMimeChannel share them, so a change here affects both
// directions.
constexpr uint16_t kTlvBody = 1;
constexpr uint16_t kTlvCharset = 2;
constexpr uint16_t kTlvLanguage = 3;
constexpr uint16_t kTlvType = 4;
constexpr uint16_t kTlvTransferEncoding = 5;

// Tags for LoadTolvTlvs and DumpTolvTlvs, separate from the form 1 tags above. The segment count
// is only written and the sender time only read.
constexpr uint16_t kTlvPixoItems = 13;
constexpr uint16_t kTlvSubscriptions = 12;
constexpr uint16_t kTlvSegmentCount = 15;
constexpr uint16_t kTlvSenderTime = 22;

// Reads a string TLV; an absent tag leaves the text empty.
QUIB::TBstr TlvText(ITlvBlock* block, int32_t tag) {
  QUIB::TBstr text;
  char16_t* raw = nullptr;
  // Attach takes over the returned string, so it is not freed here.
  if (block->GetValueAsString(tag, &raw) == S_OK) text.Attach(raw);
  return text;
}

bool HasByte(IBuffer* buffer, uint8_t value) {
  int32_t total = 0;
  buffer->GetTotalBytes(&total);
  for (int32_t i = 0; i < total; ++i) {
    uint8_t byte = 0;
    if (buffer->GetU08AtPosition(i, &byte) == S_OK && byte == value) return true;
  }
  return false;
}

// Writes a placeholder U16 length at the cursor and returns where it stands.
HRESULT OpenLength(IBuffer* buffer, int32_t* at) {
  if (FAILED(buffer->GetPosition(at))) return E_FAIL;
  return SUCCEEDED(buffer->PutU16(0)) ? S_OK : E_FAIL;
}

// Patches the U16 length written at `at` with the bytes written since, plus extra.
HRESULT CloseLength(IBuffer* buffer, int32_t at, int32_t extra) {
  int32_t end = 0;
  if (FAILED(buffer->GetPosition(&end))) return E_FAIL;
  // The 2 takes out the length field itself. With the field at 10 and the cursor now at 17, the
  // length is 17 - 10 - 2 = 5. A result that does not fit a U16 fails instead of being cut.
  int32_t length = end - at - 2 + extra;
  if (length < 0 || length > 0xFFFF) return E_FAIL;
  return SUCCEEDED(buffer->PutU16AtPosition(at, static_cast<uint16_t>(length))) ? S_OK : E_FAIL;
}

// One "Name: value" CR LF line of the MIME form, as UTF-8.
HRESULT PutHeader(IBuffer* buffer, const char16_t* name, const QUIB::TBstr& value) {
  QUIB::TBstr line;
  if (!line.Format(u"%s: %s\r\n", name, value.GetString())) return E_FAIL;
  return SUCCEEDED(buffer->PutUtf8StringData(line.GetString(), nullptr)) ? S_OK : E_FAIL;
}

}  // namespace

int32_t ImNowSeconds() {
  return static_cast<int32_t>(QUIB::TTime::GetCurrentTime().GetTime64());
}

TIm::TIm() : m_type(kTextZukRtfMimeType), m_language(u"en") {}

int32_t TIm::TypeCodeOf(const char16_t* type) {
  QUIB::TBstr text(type);
  // An empty type counts as text here. A type such as "text/plain" gives -1 although IsTextType
  // accepts it, so it can be dumped in forms 1 and 2 but not in form 0.
  if (text.IsEmpty() || text.CompareNoCase(kTextZukRtfMimeType) == 0) return 0;
  if (text.CompareNoCase(kAppPkcs7MimeType) == 0) return 1;
  return -1;
}

bool TIm::IsTextType(const QUIB::TBstr& type) {
  return type.GetLength() >= 4 && type.Left(4).CompareNoCase(u"text") == 0;
}

void TIm::SetTimestampNow() {
  m_timestamp = ImNowSeconds();
  // Marks the time as local, which makes AdjustTimestamp leave it alone.
  m_timestampGiven = false;
}

QUIB::TBstr TIm::BestCharset(bool wire) const {
  QUIB::TBstr best = m_text.GetBestEncoding();
  // Forms 0 and 1 pass true and so never name utf-8; form 2 passes false and keeps it.
  if (wire && best.CompareNoCase(u"utf-8") == 0) best = u"unicode-2-0";
  return best;
}

// --- IIm ---------------------------------------------------------------------------

HRESULT TIm::GetType(char16_t** out) { return m_type.CopyOut(out); }
HRESULT TIm::SetType(const char16_t* type) {
  // The type is not checked here; one without a code is refused later, by GetTypeCode and by the
  // form 0 dump.
  return m_type.TryAssign(type) ? S_OK : E_OUTOFMEMORY;
}
HRESULT TIm::GetText(char16_t** out) { return m_text.CopyOut(out); }
HRESULT TIm::SetText(const char16_t* text) {
  return m_text.TryAssign(text) ? S_OK : E_OUTOFMEMORY;
}
HRESULT TIm::GetLanguage(char16_t** out) { return m_language.CopyOut(out); }
HRESULT TIm::SetLanguage(const char16_t* language) {
  return m_language.TryAssign(language) ? S_OK : E_OUTOFMEMORY;
}
HRESULT TIm::GetSubject(char16_t** out) { return m_subject.CopyOut(out); }
HRESULT TIm::SetSubject(const char16_t* subject) {
  m_subject = subject;
  return S_OK;
}

HRESULT TIm::GetFlags(ImFlags* out) {
  if (!out) return E_POINTER;
  *out = m_flags;
  return S_OK;
}

HRESULT TIm::SetFlags(ImFlags flags) {
  m_flags = flags;
  return S_OK;
}

HRESULT TIm::GetBuddyIconDescription(BuddyIconDescription* out) {
  if (!out) return E_POINTER;
  // The descriptor counts only while the flag is set. SetBuddyIconDescription does not raise it,
  // so the caller must also set it through SetFlags.
  if (!(m_flags & ImFlags_BuddyIcon)) return E_UNEXPECTED;
  out->size = m_iconSize;
  out->checksum = m_iconChecksum;
  out->timestamp = m_iconTimestamp;
  return S_OK;
}

HRESULT TIm::SetBuddyIconDescription(const BuddyIconDescription* descriptor) {
  if (!descriptor) return E_POINTER;
  m_iconSize = static_cast<uint16_t>(descriptor->size);
  m_iconChecksum = descriptor->checksum;
  m_iconTimestamp = descriptor->timestamp;
  return S_OK;
}

HRESULT TIm::GetPixoItem(PixoItemType type, IPixoItem** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  return m_pixo.GetItem(type, out);
}

HRESULT TIm::SetPixoItem(PixoItemType type, IPixoItem* item) {
  if (!item) return E_POINTER;
  // The type is written into the caller's own item before it is stored; if that fails, the list is
  // not touched.
  if (FAILED(item->SetType(type))) return E_FAIL;
  return m_pixo.SetItem(type, item);
}

HRESULT TIm::GetAllPixoItems(IObjectList** out) { return m_pixo.GetList(out); }

HRESULT TIm::GetSubscriptions(uint32_t* out) {
  if (!out) return E_POINTER;
  *out = m_subscriptions;
  return S_OK;
}

HRESULT TIm::SetSubscriptions(uint32_t subscriptions) {
  m_subscriptions = subscriptions;
  return S_OK;
}

HRESULT TIm::GetQuilletCapabilities(IBuffer** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // A null m_capabilities stands for the single capability 1. The buffer for it is made on the
  // first request and then kept. IsQuilletCapabilityPresent and DumpQuillet apply the same default
  // and must stay in step.
  if (!m_capabilities) {
    const uint8_t one = 1;
    if (FAILED(CreateBuffer(1, &one, &m_capabilities))) return E_OUTOFMEMORY;
  }
  // The buffer is kept between calls, so it is rewound for a caller who reads from the cursor.
  m_capabilities->SetPosition(0);
  return m_capabilities.CopyTo(out);
}

HRESULT TIm::IsQuilletCapabilityPresent(int32_t capability) {
  // Capabilities are single bytes, so only the low eight bits are compared: 0x101 is looked up as
  // 1.
  const uint8_t wanted = static_cast<uint8_t>(capability & 0xFF);
  if (!m_capabilities) return wanted == 1 ? S_OK : S_FALSE;
  return HasByte(m_capabilities, wanted) ? S_OK : S_FALSE;
}

HRESULT TIm::SetQuilletCapabilities(IBuffer* capabilities) {
  // A list must contain capability 1, while null is accepted and brings back the default.
  if (capabilities && !HasByte(capabilities, 1)) return E_INVALIDARG;
  m_capabilities = capabilities;
  return S_OK;
}

HRESULT TIm::GetTolvCookie(tagKemoCookie* out) {
  if (!out) return E_POINTER;
  *out = m_cookie;
  return S_OK;
}

HRESULT TIm::SetTolvCookie(const tagKemoCookie& cookie) {
  m_cookie = cookie;
  return S_OK;
}

HRESULT TIm::GetTimestamp(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_timestamp;
  return S_OK;
}

HRESULT TIm::SetSegmentor(IImSegmentor* segmentor) {
  m_segmentor = segmentor;
  return S_OK;
}

// Copies everything except m_capabilities, which Clone handles itself because that copy can fail.
// The segmentor is shared with the source, like the list below.
void TIm::CopyFrom(const TIm& other) {
  m_cookie = other.m_cookie;
  m_type = other.m_type;
  m_language = other.m_language;
  m_text = other.m_text;
  m_subject = other.m_subject;
  m_flags = other.m_flags;
  m_iconSize = other.m_iconSize;
  m_iconChecksum = other.m_iconChecksum;
  m_iconTimestamp = other.m_iconTimestamp;
  m_subscriptions = other.m_subscriptions;
  m_timestamp = other.m_timestamp;
  m_timestampGiven = other.m_timestampGiven;
  m_segmentor = other.m_segmentor;
  // The buddy-art list is shared with the source, not copied.
  KVET::CComPtr<IObjectList> list;
  other.m_pixo.GetList(&list);
  m_pixo.SetList(list);
}

HRESULT TIm::Clone(IIm** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComObject<TIm>* clone = nullptr;
  if (KVET::CComObject<TIm>::CreateInstance(&clone) != S_OK) return E_OUTOFMEMORY;
  // hold keeps the reference, so the early return below releases the unfinished clone, and Detach
  // passes that reference to the caller on success.
  KVET::CComPtr<IIm> hold(clone);
  clone->CopyFrom(*this);
  if (m_capabilities && FAILED(m_capabilities->Clone(&clone->m_capabilities))) {
    return E_OUTOFMEMORY;
  }
  *out = hold.Detach();
  return S_OK;
}

// --- IImInternal -------------------------------------------------------------------

HRESULT TIm::Init(const char16_t* text, const char16_t* language, ImFlags flags) {
  if (!m_text.TryAssign(text) || !m_language.TryAssign(language)) return E_OUTOFMEMORY;
  m_flags = flags;
  // Back to the default capability and no icon data. Type, subject, cookie, items, subscriptions
  // and segmentor keep their values.
  m_capabilities.Release();
  m_iconSize = 0;
  m_iconChecksum = 0;
  m_iconTimestamp = 0;
  SetTimestampNow();
  return S_OK;
}

HRESULT TIm::GetTypeCode(int32_t* out) {
  if (!out) return E_POINTER;
  *out = TypeCodeOf(m_type.GetString());
  return *out < 0 ? E_FAIL : S_OK;
}

HRESULT TIm::SetTypeCode(int32_t code) {
  switch (code) {
    case 0:
      m_type = kTextZukRtfMimeType;
      return S_OK;
    case 1:
      m_type = kAppPkcs7MimeType;
      return S_OK;
    default:
      // An unknown code also clears the type, so the previous one does not survive the failed
      // call.
      m_type.Empty();
      return E_INVALIDARG;
  }
}

HRESULT TIm::LoadTolvTlvs(ITlvBlock* block) {
  if (!block) return S_FALSE;
  int32_t sent = 0;
  // Absent tags leave their members as they are. The flag set here is what later allows
  // AdjustTimestamp to work.
  if (block->GetValueAsInteger(kTlvSenderTime, &sent) == S_OK) {
    m_timestamp = sent;
    m_timestampGiven = true;
  }
  KVET::CComPtr<IBuffer> items;
  if (block->GetValueAsBuffer(kTlvPixoItems, &items) == S_OK) {
    HRESULT hr = m_pixo.Load(items);
    // Returns before the subscriptions are read, but a sender time found above is already stored.
    if (FAILED(hr)) return hr;
  }
  uint32_t subscriptions = 0;
  if (block->GetValueAsUnsignedInteger(kTlvSubscriptions, &subscriptions) == S_OK) {
    m_subscriptions = subscriptions;
  }
  return S_OK;
}

HRESULT TIm::DumpTolvTlvs(IBuffer* buffer) {
  if (!buffer) return E_POINTER;
  if (m_pixo.GetCount() > 0) {
    int32_t at = 0;
    // The size of the items is not known beforehand, so a length is reserved and patched after
    // they are written.
    if (FAILED(buffer->PutU16(kTlvPixoItems)) || FAILED(OpenLength(buffer, &at)) ||
        FAILED(m_pixo.Dump(buffer)) || FAILED(CloseLength(buffer, at, 0))) {
      return E_FAIL;
    }
  }
  if (m_subscriptions != 0 && FAILED(KemoPutU32Tlv(buffer, kTlvSubscriptions, m_subscriptions))) {
    return E_FAIL;
  }
  if (m_flags & ImFlags_SegmentCount) {
    int32_t segments = 0;
    // The flag needs a segmentor to count with; without one the whole dump fails rather than
    // leaving the count out.
    if (!m_segmentor || FAILED(m_segmentor->CountSegments(m_text.GetString(), &segments, nullptr))) {
      return E_FAIL;
    }
    // The count travels in one byte, so it is capped rather than wrapped: 300 segments are sent as
    // 255, not 44.
    uint8_t count = static_cast<uint8_t>(segments > 255 ? 255 : segments);
    if (FAILED(KemoPutU08Tlv(buffer, kTlvSegmentCount, count))) return E_FAIL;
  }
  return S_OK;
}

HRESULT TIm::AdjustTimestamp(int32_t hostTime) {
  if (!m_timestampGiven) return S_FALSE;
  // Moves the sender's time from the host's clock to the local one, keeping the message's age.
  // With a stamp of 1000, a host time of 1010 and a local time of 1300, the result is 1290, still
  // ten seconds old. The sum is done in 64 bits so that the intermediate value cannot overflow.
  // The flag stays set, so a second call would shift the time again.
  m_timestamp = static_cast<int32_t>(static_cast<int64_t>(m_timestamp) + ImNowSeconds() - hostTime);
  return S_OK;
}

// --- IBufferable -------------------------------------------------------------------

HRESULT TIm::Load(IBuffer* buffer, int32_t form) {
  // S_FALSE is a success code, so a caller that tests only with FAILED will not notice the null
  // buffer.
  if (!buffer) return S_FALSE;
  switch (form) {
    case kFormFragments:
      return LoadQuillet(buffer);
    case kFormTlvs:
      return LoadMimeChannel(buffer);
    case kFormMime:
      return LoadMime(buffer);
    default:
      return E_FAIL;
  }
}

HRESULT TIm::Dump(IBuffer* buffer, int32_t form) {
  if (!buffer) return S_FALSE;
  switch (form) {
    case kFormFragments:
      return DumpQuillet(buffer);
    case kFormTlvs:
      return DumpMimeChannel(buffer);
    case kFormMime:
      return DumpMime(buffer);
    default:
      return E_FAIL;
  }
}

HRESULT TIm::DumpMessageData(IBuffer* buffer, const char16_t* charset) {
  // For types other than text, m_text holds Base64, and PutBase64 turns it back into the raw
  // bytes; the charset is then unused.
  HRESULT hr = IsTextType(m_type) ? buffer->PutEncodedStringData(charset, m_text.GetString(), nullptr)
                                  : buffer->PutBase64(m_text.GetString(), nullptr);
  return SUCCEEDED(hr) ? S_OK : E_FAIL;
}

HRESULT TIm::LoadMessageData(IBuffer* buffer, int32_t n, const QUIB::TBstr& charset,
                             const QUIB::TBstr& transferEncoding) {
  char16_t* raw = nullptr;
  HRESULT hr;
  // Text is decoded with the charset. A non-text body marked base64 already consists of Base64
  // characters, so it is read the same way and kept as it is. Any other body is raw bytes, which
  // GetBase64 turns into Base64 so that m_text can hold them.
  if (IsTextType(m_type) || transferEncoding.CompareNoCase(u"base64") == 0) {
    hr = buffer->GetEncodedStringData(n, charset.GetString(), &raw);
  } else {
    hr = buffer->GetBase64(n, &raw);
  }
  if (FAILED(hr)) return E_FAIL;
  // Appends, so that several text fragments join into one message; each loader empties m_text
  // beforehand. TryAppend takes a copy, so raw is freed whether or not that worked.
  const bool kept = m_text.TryAppend(raw);
  QuibFreeString(raw);
  return kept ? S_OK : E_OUTOFMEMORY;
}

// Form 0: fragments of U8 id, U8 version, U16 length and the bytes.
HRESULT TIm::LoadQuillet(IBuffer* buffer) {
  // Emptied once before the loop, not per fragment, since every text fragment adds to it.
  m_text.Empty();
  int32_t language = 0;
  while (buffer->AtEndOfBuffer() != ZOLT_YES) {
    uint8_t id = 0;
    uint8_t version = 0;
    uint16_t length = 0;
    if (FAILED(buffer->GetU08(&id)) || FAILED(buffer->GetU08(&version)) ||
        FAILED(buffer->GetU16(&length))) {
      return E_FAIL;
    }
    int32_t remaining = 0;
    buffer->GetRemainingBytes(&remaining);
    // The length counts only the bytes after the four-byte fragment head. Checking it here lets
    // LoadQuilletFragment rely on the bytes being present.
    if (length > remaining) return E_FAIL;
    HRESULT hr = LoadQuilletFragment(buffer, id, length, &language);
    if (FAILED(hr)) return hr;
  }
  QUIB::TBstr tag;
  // The language is settled only after all fragments are read; it is still 0 if no text fragment
  // named one.
  if (!QuibZukToIsoLang(language, &tag)) return E_FAIL;
  m_language = tag;
  SetTimestampNow();
  return S_OK;
}

HRESULT TIm::LoadQuilletFragment(IBuffer* buffer, uint8_t id, int32_t length, int32_t* language) {
  switch (id) {
    case kFragmentType: {
      uint16_t code = 0;
      // Codes above 1 are refused before SetTypeCode, whose result is not looked at and which
      // would empty the type.
      if (length < 2 || FAILED(buffer->GetU16(&code)) || code > 1) return E_FAIL;
      SetTypeCode(code);
      // Skips whatever follows the code, so that a longer fragment still leaves the cursor at the
      // next one.
      return SUCCEEDED(buffer->SkipBytes(length - 2)) ? S_OK : E_FAIL;
    }
    case kFragmentCapabilities: {
      KVET::CComPtr<IBuffer> capabilities;
      if (FAILED(buffer->GetBuffer(length, &capabilities))) return E_FAIL;
      m_capabilities = capabilities;
      return S_OK;
    }
    case kFragmentText: {
      uint16_t charsetCode = 0;
      uint16_t languageCode = 0;
      // The two codes take 4 bytes of the length, so a length of 4 is a valid empty text.
      if (length < 4 || FAILED(buffer->GetU16(&charsetCode)) ||
          FAILED(buffer->GetU16(&languageCode))) {
        return E_FAIL;
      }
      QUIB::TBstr charset;
      if (!QuibZukToIsoEncoding(charsetCode, &charset)) return E_FAIL;
      // The first nonzero language wins; later fragments cannot change it.
      if (*language == 0 && languageCode != 0) *language = languageCode;
      // "binary" makes LoadMessageData convert the bytes to Base64 when an earlier type fragment
      // set a non-text type.
      return LoadMessageData(buffer, length - 4, charset, u"binary");
    }
    default:
      return SUCCEEDED(buffer->SkipBytes(length)) ? S_OK : E_FAIL;
  }
}

HRESULT TIm::DumpQuillet(IBuffer* buffer) {
  const int32_t code = TypeCodeOf(m_type.GetString());
  if (code < 0) return E_FAIL;
  // Code 0 is left out, and a new message starts with that type anyway. Any other code must come
  // before the text fragment, because the reader decodes the text by the type it has seen so far.
  if (code > 0 && (FAILED(buffer->PutU08(kFragmentType)) ||
                   FAILED(buffer->PutU08(kFragmentVersion)) || FAILED(buffer->PutU16(2)) ||
                   FAILED(buffer->PutU16(static_cast<uint16_t>(code))))) {
    return E_FAIL;
  }
  // One byte covers the default list, which is written below as a single 1 when no buffer exists.
  int32_t capabilityBytes = 1;
  if (m_capabilities) m_capabilities->GetTotalBytes(&capabilityBytes);
  if (capabilityBytes > 0xFFFF || FAILED(buffer->PutU08(kFragmentCapabilities)) ||
      FAILED(buffer->PutU08(kFragmentVersion)) ||
      FAILED(buffer->PutU16(static_cast<uint16_t>(capabilityBytes)))) {
    return E_FAIL;
  }
  if (m_capabilities ? FAILED(buffer->PutBuffer(m_capabilities)) : FAILED(buffer->PutU08(1))) {
    return E_FAIL;
  }
  uint32_t charsetCode = 0;
  int32_t languageIndex = 0;
  QUIB::TBstr charset;
  // Other types keep 0 for both codes, as their body is not characters. For text, an unmapped
  // charset fails the dump, but an unmapped language is sent as kNoLanguage.
  if (IsTextType(m_type)) {
    charset = BestCharset(true);
    if (!QuibIsoToZukEncoding(charset.GetString(), &charsetCode)) return E_FAIL;
    if (!QuibIsoToZukLang(m_language.GetString(), &languageIndex)) languageIndex = kNoLanguage;
  }
  int32_t at = 0;
  if (FAILED(buffer->PutU08(kFragmentText)) || FAILED(buffer->PutU08(kFragmentVersion)) ||
      FAILED(OpenLength(buffer, &at)) || FAILED(buffer->PutU16(static_cast<uint16_t>(charsetCode))) ||
      FAILED(buffer->PutU16(static_cast<uint16_t>(languageIndex))) ||
      FAILED(DumpMessageData(buffer, charset.GetString()))) {
    return E_FAIL;
  }
  // The length covers the two codes as well as the body: a five-byte body gives 9, and the reader
  // subtracts the 4 again.
  return CloseLength(buffer, at, 0);
}

// Form 1: string TLVs 4, 2, 3, 5, then TLV 1 with the body.
HRESULT TIm::DumpMimeChannel(IBuffer* buffer) {
  const QUIB::TBstr charset = BestCharset(true);
  int32_t at = 0;
  // "binary" is true for every type, since DumpMessageData writes raw bytes even where m_text
  // holds Base64. It also tells LoadMessageData to convert them back.
  if (FAILED(KemoPutStringTlv(buffer, kTlvType, m_type.GetString())) ||
      FAILED(KemoPutStringTlv(buffer, kTlvCharset, charset.GetString())) ||
      FAILED(KemoPutStringTlv(buffer, kTlvLanguage, m_language.GetString())) ||
      FAILED(KemoPutStringTlv(buffer, kTlvTransferEncoding, u"binary")) ||
      FAILED(buffer->PutU16(kTlvBody)) || FAILED(OpenLength(buffer, &at)) ||
      FAILED(DumpMessageData(buffer, charset.GetString()))) {
    return E_FAIL;
  }
  return CloseLength(buffer, at, 0);
}

HRESULT TIm::LoadMimeChannel(IBuffer* buffer) {
  KVET::CComPtr<ITlvBlock> block;
  if (FAILED(buffer->GetTlvBlock(&block))) return E_FAIL;
  // Stored before the body is read because LoadMessageData chooses its decoding by m_type. A
  // missing type falls back to the default text type, while a missing language leaves the language
  // empty.
  m_type = TlvText(block, kTlvType);
  if (m_type.IsEmpty()) m_type = kTextZukRtfMimeType;
  QUIB::TBstr charset = TlvText(block, kTlvCharset);
  m_language = TlvText(block, kTlvLanguage);
  const QUIB::TBstr transferEncoding = TlvText(block, kTlvTransferEncoding);
  // This exact two-character charset value is taken as us-ascii before it reaches the decoder.
  if (charset.GetLength() == 2 && charset.GetAt(0) == 0xFF && charset.GetAt(1) == 0xC1) {
    charset = u"us-ascii";
  }
  KVET::CComPtr<IBuffer> body;
  if (FAILED(block->GetValueAsBuffer(kTlvBody, &body))) return E_FAIL;
  int32_t size = 0;
  body->GetTotalBytes(&size);
  m_text.Empty();
  HRESULT hr = LoadMessageData(body, size, charset, transferEncoding);
  if (FAILED(hr)) return hr;
  SetTimestampNow();
  return S_OK;
}

// Form 2: UTF-8 header lines, an empty line, the body.
HRESULT TIm::DumpMime(IBuffer* buffer) {
  const QUIB::TBstr charset = BestCharset(false);
  QUIB::TBstr contentType;
  if (!contentType.Format(u"%s; charset=%s", m_type.GetString(), charset.GetString())) {
    return E_FAIL;
  }
  time_t seconds = static_cast<time_t>(m_timestamp);
  struct tm utc {};
  char stamp[32] = {};
  // A time of 0 gives "1970-01-01T00:00:00Z", 20 characters plus the terminator, which fits the
  // 32-byte array. strftime returns 0 if the text does not fit.
  if (!gmtime_r(&seconds, &utc) || strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) {
    return E_FAIL;
  }
  if (FAILED(PutHeader(buffer, u"Content-Type", contentType)) ||
      FAILED(PutHeader(buffer, u"Content-Language", m_language)) ||
      (!m_subject.IsEmpty() && FAILED(PutHeader(buffer, u"Subject", m_subject))) ||
      FAILED(PutHeader(buffer, u"Content-Transfer-Encoding", u"binary")) ||
      FAILED(PutHeader(buffer, u"Timestamp", QUIB::TBstr(stamp, u"us-ascii"))) ||
      FAILED(buffer->PutUtf8StringData(u"\r\n", nullptr))) {
    return E_FAIL;
  }
  // No length is written; LoadMime takes everything up to the end of the buffer as the body, so
  // nothing may follow it.
  return DumpMessageData(buffer, charset.GetString());
}

HRESULT TIm::LoadMime(IBuffer* buffer) {
  int32_t start = 0;
  int32_t remaining = 0;
  buffer->GetPosition(&start);
  buffer->GetRemainingBytes(&remaining);
  // The headers and their closing empty line must end inside this window; the body may go beyond
  // it.
  const int32_t window = remaining < kMaxMimeHeaderBytes ? remaining : kMaxMimeHeaderBytes;
  uint8_t* bytes = nullptr;
  if (FAILED(buffer->GetPointer(window, &bytes))) return E_FAIL;
  // The scan works on the bytes directly, so the cursor goes back to start and is moved to the
  // body only once that is found.
  buffer->SetPosition(start);
  const char* area = reinterpret_cast<const char*>(bytes);
  // The locals start from the current values, so a header that is absent leaves its member
  // unchanged. Nothing is stored until the empty line is found, so bad headers do not alter the
  // message.
  QUIB::TBstr type = m_type, language = m_language, subject = m_subject, transferEncoding;
  int32_t line = 0;
  int32_t bodyAt = -1;
  while (line + 1 < window) {
    int32_t end = line;
    while (end + 1 < window && !(area[end] == '\r' && area[end + 1] == '\n')) ++end;
    if (end + 1 >= window) break;  // no further CR LF
    if (end == line) {
      bodyAt = end + 2;
      break;
    }
    int32_t colon = line;
    while (colon < end && area[colon] != ':') ++colon;
    // Needs at least the space and one character after the colon. In "Subject: Hi" the colon is at
    // 7 and end is 11, so the value starts at 9 and has 11 - 7 - 2 = 2 characters.
    if (colon < end && end - colon - 1 >= 2) {
      QUIB::TBstr name(area + line, colon - line, u"utf-8");
      QUIB::TBstr value(area + colon + 2, end - colon - 2, u"utf-8");
      // Names must match in case too. Others, such as the Timestamp that DumpMime writes, are
      // passed over, and the last of several equal headers wins.
      if (name.Compare(u"Content-Type") == 0) type = value;
      else if (name.Compare(u"Content-Language") == 0) language = value;
      else if (name.Compare(u"Subject") == 0) subject = value;
      else if (name.Compare(u"Content-Transfer-Encoding") == 0) transferEncoding = value;
    }
    line = end + 2;
  }
  if (bodyAt < 0) return E_FAIL;
  QUIB::TBstr charset;
  const int32_t parameter = type.Find(u"; charset=");
  if (parameter >= 0) {
    // The 10 is the length of "; charset=". In "text/x-zukrtf; charset=utf-8" the match is at 13,
    // so the charset starts at 23. Quotes around it are removed, and the type is cut at its first
    // semicolon, leaving 13 characters.
    charset = type.Mid(parameter + 10);
    charset.Remove(u'"');
    type = type.Left(type.Find(u';'));
  }
  m_type = type;
  m_language = language;
  m_subject = subject;
  m_text.Empty();
  // bodyAt is relative to where the message began, which need not be the start of the buffer.
  if (FAILED(buffer->SetPosition(start + bodyAt))) return E_FAIL;
  buffer->GetRemainingBytes(&remaining);
  HRESULT hr = LoadMessageData(buffer, remaining, charset, transferEncoding);
  if (FAILED(hr)) return hr;
  SetTimestampNow();
  return S_OK;
}

}  // namespace ZOLT
