/*
 * Collects feed strings, item strings and a time through two setters and writes them as one
 * record. DumpRecord puts five untagged strings first and the other values after them as tagged
 * fields; Dump builds this in a scratch buffer and appends it to the caller's only when it is
 * complete.
 */
#include "core/session/buddy_feed.h"

#include "core/component/com_ptr.h"
#include "core/component/object_map.h"
#include "core/net/kemo.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TBuddyFeed)

namespace {

const char16_t kUtf8[] = u"utf-8";

// A text TLV only when the text is not empty.
HRESULT PutOptionalText(IBuffer* buffer, uint16_t tag, const QUIB::TBstr& text) {
  if (text.IsEmpty()) return S_OK;
  return KemoPutEncodedStringTlv(buffer, tag, kUtf8, text.GetString());
}

}  // namespace

HRESULT TBuddyFeed::SetFeedInfo(const char16_t* feed1, const char16_t* feed2,
                                const char16_t* feed3, const char16_t* feed4) {
  const char16_t* feeds[4] = {feed1, feed2, feed3, feed4};
  // A null string is stored as empty. If memory runs out midway, the strings before the failing
  // one keep their new values.
  for (int i = 0; i < 4; ++i)
    if (!m_feed[i].TryAssign(feeds[i] ? feeds[i] : u"")) return E_OUTOFMEMORY;
  return S_OK;
}

HRESULT TBuddyFeed::SetItemInfo(const char16_t* item1, const char16_t* item2,
                                const char16_t* item3, const char16_t* item4,
                                const char16_t* item5, int32_t time) {
  const char16_t* items[5] = {item1, item2, item3, item4, item5};
  for (int i = 0; i < 5; ++i)
    if (!m_item[i].TryAssign(items[i] ? items[i] : u"")) return E_OUTOFMEMORY;
  m_time = time;
  return S_OK;
}

HRESULT TBuddyFeed::Load(IBuffer* /*buffer*/, int32_t /*kind*/) { return E_NOTIMPL; }

HRESULT TBuddyFeed::DumpRecord(IBuffer* buffer) const {
  // These five are told apart by position alone, so empty ones are written too; leaving one out
  // would shift those after it.
  const QUIB::TBstr* leading[5] = {&m_feed[0], &m_feed[1], &m_feed[2], &m_item[1], &m_item[2]};
  HRESULT hr = S_OK;
  for (const QUIB::TBstr* text : leading) {
    if ((hr = buffer->PutUtf8String(text->GetString())) != S_OK) return hr;
  }
  if ((hr = PutOptionalText(buffer, 1, m_item[0])) != S_OK) return hr;
  // Time 0 counts as not set and gets no tag. A negative time goes out as its bit pattern, -1 as
  // 0xFFFFFFFF.
  if (m_time != 0 && (hr = KemoPutU32Tlv(buffer, 2, static_cast<uint32_t>(m_time))) != S_OK) {
    return hr;
  }
  if ((hr = PutOptionalText(buffer, 3, m_feed[3])) != S_OK) return hr;
  if ((hr = PutOptionalText(buffer, 4, m_item[3])) != S_OK) return hr;
  return PutOptionalText(buffer, 5, m_item[4]);
}

HRESULT TBuddyFeed::Dump(IBuffer* buffer, int32_t /*kind*/) {
  if (!buffer) return E_POINTER;
  KVET::CComPtr<IBuffer> record;
  if (CreateBuffer(&record) != S_OK) return E_FAIL;
  HRESULT hr = DumpRecord(record);
  // Passed on unchanged, so the caller can tell a bad string from the E_FAIL of a buffer that
  // could not be created or appended to.
  if (hr != S_OK) return hr;
  return buffer->PutBuffer(record) == S_OK ? S_OK : E_FAIL;
}

}  // namespace ZOLT
