/*
 * Holds the descriptor fields of one exchange, fills them from a TLV block and hands them out
 * through getters. The manager creates the object and calls Init, SetId and then LoadDescription;
 * a later description for the same id is loaded into the same object. Room lists are not kept
 * here: RequestChildRooms passes the question to the manager with this exchange as its subject.
 */
#include "core/messaging/chat_exchange.h"

#include "core/component/com_ptr.h"
#include "core/component/object_map.h"
#include "core/messaging/chat_support.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TChatExchange)

namespace {

constexpr int32_t kTagMaxRoomNameLength = 0x0004;
constexpr int32_t kTagDescription = 0x00CC;
constexpr int32_t kTagDescriptionUrl = 0x00CD;
constexpr int32_t kTagName = 0x00D3;
constexpr int32_t kTagCharset = 0x00D6;
constexpr int32_t kTagLanguage = 0x00D7;

// Replaces text with the TLV's value in the character set when the TLV is there.
void ReadText(ITlvBlock* block, int32_t tag, const QUIB::TBstr& charset, QUIB::TBstr& text) {
  char16_t* value = nullptr;
  if (SUCCEEDED(block->GetValueAsEncodedString(tag, charset.GetString(), &value)) && value) {
    text = value;
  }
  QuibFreeString(value);
}

}  // namespace

HRESULT TChatExchange::GetExchangeId(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_id;
  return S_OK;
}

HRESULT TChatExchange::GetName(char16_t** out) { return ChatCopyString(m_name, out); }
HRESULT TChatExchange::GetDescription(char16_t** out) {
  return ChatCopyString(m_description, out);
}
HRESULT TChatExchange::GetDescriptionUrl(char16_t** out) {
  return ChatCopyString(m_descriptionUrl, out);
}
HRESULT TChatExchange::GetLanguage(char16_t** out) { return ChatCopyString(m_language, out); }

HRESULT TChatExchange::GetMaxRoomNameLength(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_maxRoomNameLength;
  return S_OK;
}

HRESULT TChatExchange::RequestChildRooms(IChatInfoRequestor* requestor, IUnknown* context) {
  // The manager pointer is set by Init; before that no request can be sent.
  if (!m_manager) return E_UNEXPECTED;
  return m_manager->RequestExchangeChildren(requestor, this, context);
}

HRESULT TChatExchange::DumpId(IBuffer* buffer) {
  if (!buffer) return E_POINTER;
  if (FAILED(buffer->PutU16(2)) || FAILED(buffer->PutU16(m_id))) return E_FAIL;
  return S_OK;
}

HRESULT TChatExchange::Init(IChatManagerInternal* manager) {
  m_manager = manager;
  return S_OK;
}

HRESULT TChatExchange::SetId(int32_t id) {
  // The id travels as a U16, so only the low 16 bits are kept: 65540 would become 4.
  m_id = static_cast<uint16_t>(id);
  return S_OK;
}

HRESULT TChatExchange::LoadDescription(IBuffer* buffer) {
  if (!buffer) return E_FAIL;
  uint16_t id = 0;
  KVET::CComPtr<ITlvBlock> block;
  if (FAILED(buffer->GetU16(&id)) || FAILED(buffer->GetCountPrefixedTlvBlock(&block)) || !block) {
    return E_FAIL;
  }
  // The character set is read before the texts because name, description and URL are decoded with
  // it; us-ascii applies when the block names none.
  QUIB::TBstr charset(u"us-ascii");
  char16_t* text = nullptr;
  if (SUCCEEDED(block->GetValueAsString(kTagCharset, &text)) && text) charset = text;
  QuibFreeString(text);
  // Cleared so that a lookup that fails without writing text cannot lead to the same string being
  // freed twice.
  text = nullptr;
  if (SUCCEEDED(block->GetValueAsString(kTagLanguage, &text)) && text) m_language = text;
  QuibFreeString(text);
  ReadText(block, kTagName, charset, m_name);
  ReadText(block, kTagDescription, charset, m_description);
  ReadText(block, kTagDescriptionUrl, charset, m_descriptionUrl);
  int32_t length = 0;
  if (SUCCEEDED(block->GetValueAsInteger(kTagMaxRoomNameLength, &length))) {
    m_maxRoomNameLength = length;
  }
  return S_OK;
}

HRESULT TChatExchange::Redirect(IBuffer*, IUnknown* context) {
  return context ? E_NOTIMPL : E_POINTER;
}

}  // namespace ZOLT
