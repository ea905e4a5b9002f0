// ZOLT::TChatRoomId: a chat room's identity record (exchange, server cookie, instance)
// with its wire form: U16 exchange, U8 cookie length, the cookie, U16 instance.
//
// Threads: the owner's.
#ifndef CORE_MESSAGING_CHAT_ROOM_ID_H
#define CORE_MESSAGING_CHAT_ROOM_ID_H

#include "interfaces/messaging_chat.h"

namespace ZOLT {

class TChatRoomId {
 public:
  TChatRoomId();
  explicit TChatRoomId(const SChatRoomId& id) : TChatRoomId() { *this = id; }
  TChatRoomId(const TChatRoomId& other) : TChatRoomId() { *this = other.m_id; }

  // Keeps the low 16 bits of exchange and instance and the low 8 bits of the length,
  // and copies that many cookie bytes.
  void Init(int32_t exchange, int32_t cookieLength, const uint8_t* cookie, int32_t instance);
  TChatRoomId& operator=(const SChatRoomId& id);
  TChatRoomId& operator=(const TChatRoomId& other) { return *this = other.m_id; }
  bool operator==(const SChatRoomId& id) const;
  bool operator==(const TChatRoomId& other) const { return *this == other.m_id; }

  // Cookie length + 5.
  int32_t GetLength() const { return m_id.cookieLength + 5; }
  // Read or write the wire form at the buffer's cursor; E_FAIL on any failure
  // (a failed read leaves the record unchanged).
  HRESULT Load(IBuffer* buffer);
  HRESULT Dump(IBuffer* buffer) const;

  const SChatRoomId& Get() const { return m_id; }
  uint16_t Exchange() const { return m_id.exchange; }
  uint16_t Instance() const { return m_id.instance; }

 private:
  SChatRoomId m_id;
};

}  // namespace ZOLT

#endif  // CORE_MESSAGING_CHAT_ROOM_ID_H
