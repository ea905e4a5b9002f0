/*
 * Builds, compares and serializes a room identity, with assignment and Load both going through
 * Init so that the narrowing rules sit in one place.
 */
#include "core/messaging/chat_room_id.h"

#include <string.h>

namespace ZOLT {

TChatRoomId::TChatRoomId() { memset(&m_id, 0, sizeof(m_id)); }

void TChatRoomId::Init(int32_t exchange, int32_t cookieLength, const uint8_t* cookie,
                       int32_t instance) {
  // Built in a local and stored last, so cookie may point into m_id itself. A length of 260 is
  // kept as 4, and a null cookie gives length 0.
  SChatRoomId id;
  memset(&id, 0, sizeof(id));
  id.exchange = static_cast<uint16_t>(exchange);
  id.cookieLength = static_cast<uint8_t>(cookieLength);
  if (cookie) memcpy(id.cookie, cookie, id.cookieLength);
  else id.cookieLength = 0;
  id.instance = static_cast<uint16_t>(instance);
  m_id = id;
}

TChatRoomId& TChatRoomId::operator=(const SChatRoomId& id) {
  if (&id != &m_id) Init(id.exchange, id.cookieLength, id.cookie, id.instance);
  return *this;
}

bool TChatRoomId::operator==(const SChatRoomId& id) const {
  // The lengths are compared first, so memcmp runs only when id.cookieLength fits both records.
  return m_id.exchange == id.exchange && m_id.cookieLength == id.cookieLength &&
         m_id.instance == id.instance && memcmp(m_id.cookie, id.cookie, id.cookieLength) == 0;
}

HRESULT TChatRoomId::Load(IBuffer* buffer) {
  if (!buffer) return E_FAIL;
  uint16_t exchange = 0, instance = 0;
  uint8_t length = 0;
  // Large enough for the longest cookie a U8 length can announce.
  uint8_t cookie[255];
  if (FAILED(buffer->GetU16(&exchange)) || FAILED(buffer->GetU08(&length)) ||
      (length && FAILED(buffer->GetBlock(length, cookie))) || FAILED(buffer->GetU16(&instance))) {
    return E_FAIL;
  }
  Init(exchange, length, cookie, instance);
  return S_OK;
}

// On failure the fields already written stay in the buffer.
HRESULT TChatRoomId::Dump(IBuffer* buffer) const {
  if (!buffer || FAILED(buffer->PutU16(m_id.exchange)) ||
      FAILED(buffer->PutU08(m_id.cookieLength)) ||
      (m_id.cookieLength && FAILED(buffer->PutBlock(m_id.cookieLength, m_id.cookie))) ||
      FAILED(buffer->PutU16(m_id.instance))) {
    return E_FAIL;
  }
  return S_OK;
}

}  // namespace ZOLT
