/*
 * Counts how many segments a text needs under a peer's byte limits, and reads and writes those
 * limits with their encoding. Load fills the limits and encoding that CountSegments measures
 * against, Dump writes the same form back, and Clone copies both into a new object.
 */
#include "core/messaging/im_segmentor.h"

#include "core/component/com_ptr.h"
#include "core/component/object_map.h"
#include "core/net/kemo.h"
#include "runtime/encoding.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TImSegmentor)

namespace {
constexpr const char16_t* kGsmEncoding = u"gsm0338";
constexpr int32_t kTlvCharset = 0;
}  // namespace

void TImSegmentor::SetLimits(int32_t whole, int32_t first, int32_t next, int32_t fourth) {
  m_wholeLimit = whole;
  m_firstLimit = first;
  m_nextLimit = next;
  m_fourthLimit = fourth;
}

int32_t TImSegmentor::EncodedLength(const char16_t* text, int32_t n) const {
  if (m_encoding.CompareNoCase(kGsmEncoding) == 0) return QuibStringGsmByteLen(text, n);
  const char16_t* encoding = m_encoding.IsEmpty() ? u"utf-8" : m_encoding.GetString();
  int32_t length = QuibStringEncodedByteLen(encoding, text, n);
  return length < 0 ? n : length;
}

// A text within the whole limit is one segment. Otherwise segments are filled unit by unit, the
// first to m_firstLimit and later ones to m_nextLimit. With limits 160, 153 and 153, a text of 161
// one-byte units gives 2 segments: 153 bytes, then 8, leaving 145. A null text counts as empty.
HRESULT TImSegmentor::CountSegments(const char16_t* text, int32_t* segments, int32_t* remaining) {
  if (!text) text = u"";
  int32_t count = 1;
  int32_t limit = m_wholeLimit;
  int32_t used = EncodedLength(text, -1);
  if (used > limit) {
    limit = m_firstLimit;
    used = 0;
    for (const char16_t* unit = text; *unit; ++unit) {
      const int32_t n = EncodedLength(unit, 1);
      // A unit that does not fit moves whole to the next segment, so the bytes left over in the
      // previous one stay unused.
      if (used + n > limit) {
        ++count;
        used = 0;
        limit = m_nextLimit;
      }
      used += n;
    }
  }
  if (segments) *segments = count;
  if (remaining) *remaining = limit - used;
  return S_OK;
}

HRESULT TImSegmentor::Clone(IImSegmentor** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComObject<TImSegmentor>* clone = nullptr;
  if (KVET::CComObject<TImSegmentor>::CreateInstance(&clone) != S_OK) return E_OUTOFMEMORY;
  KVET::CComPtr<IImSegmentor> hold(clone);
  clone->SetLimits(m_wholeLimit, m_firstLimit, m_nextLimit, m_fourthLimit);
  clone->m_encoding = m_encoding;
  *out = hold.Detach();
  return S_OK;
}

HRESULT TImSegmentor::Load(IBuffer* buffer, int32_t /*kind*/) {
  if (!buffer) return E_FAIL;
  uint16_t limits[4] = {};
  if (FAILED(buffer->GetU16Block(4, limits))) return E_FAIL;
  KVET::CComPtr<ITlvBlock> block;
  if (FAILED(buffer->GetTlvBlock(&block))) return E_FAIL;
  // GSM is assumed when the charset TLV is absent, matching Dump, which omits the TLV for that
  // encoding.
  QUIB::TBstr encoding = kGsmEncoding;
  uint32_t code = 0;
  if (block->GetValueAsUnsignedInteger(kTlvCharset, &code) == S_OK &&
      !QuibZukToIsoEncoding(code, &encoding)) {
    return E_FAIL;
  }
  // Members change only after everything has been parsed, so a failed load keeps the earlier
  // limits and encoding.
  SetLimits(limits[0], limits[1], limits[2], limits[3]);
  m_encoding = encoding;
  return S_OK;
}

HRESULT TImSegmentor::Dump(IBuffer* buffer, int32_t /*kind*/) {
  if (!buffer) return E_FAIL;
  const uint16_t limits[4] = {static_cast<uint16_t>(m_wholeLimit), static_cast<uint16_t>(m_firstLimit),
                              static_cast<uint16_t>(m_nextLimit), static_cast<uint16_t>(m_fourthLimit)};
  if (FAILED(buffer->PutU16Block(4, limits))) return E_FAIL;
  if (m_encoding.CompareNoCase(kGsmEncoding) == 0) return S_OK;
  uint32_t code = 0;
  // An empty encoding, as in an object never loaded, is written as UTF-8, the same reading
  // EncodedLength gives it.
  const char16_t* encoding = m_encoding.IsEmpty() ? u"utf-8" : m_encoding.GetString();
  if (!QuibIsoToZukEncoding(encoding, &code)) return E_FAIL;
  return SUCCEEDED(KemoPutU08Tlv(buffer, kTlvCharset, static_cast<uint8_t>(code))) ? S_OK : E_FAIL;
}

}  // namespace ZOLT
