/*
 * Builds, signs, parses and checks one STUN message: a 20-byte header with type, body length and
 * transaction id, then attributes held in a TLV block. A new message is writable: the setters fill
 * the header fields and the block, EnableIntegrity prepares a keyed HMAC, and Dump writes the
 * whole, patching the length before it signs. Load makes the object read-only for the rest of its
 * life and keeps the signed bytes, which VerifyIntegrity needs. Numbers, ports and addresses are
 * laid out high byte first.
 */
#include "core/peer/stun_message.h"

#include <string.h>

#include <string>

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/net/kemo.h"
#include "core/peer/peer_address.h"
#include "runtime/alloc_string.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TStunMessage)

namespace {

constexpr int32_t kUnbounded = 0x7FFFFFFF;
// A zero byte, the family, two bytes of port and four of IPv4 address.
constexpr int32_t kAddressSize = 8;
constexpr uint8_t kFamilyIpv4 = 1;

// The relay methods (Allocate, Send, Set Active Destination, Data Indication) carry
// the magic cookie: their method number, the type's low four bits, is above 2.
bool CarriesCookie(uint16_t type) { return (type & 0x000F) > 2; }

}  // namespace

HRESULT TStunMessage::FinalConstruct() {
  // The other methods use m_attributes without a null test, so the block must exist before the
  // first call.
  return DwemCreateSimpleInstance(CLSID_TlvBlock, IID_ITlvBlock,
                                  reinterpret_cast<void**>(&m_attributes));
}

HRESULT TStunMessage::GetType(StunMessageType* type) {
  if (!type) return E_POINTER;
  *type = static_cast<StunMessageType>(m_type);
  return S_OK;
}

HRESULT TStunMessage::SetType(StunMessageType type) {
  if (!m_writable) return E_FAIL;
  m_type = static_cast<uint16_t>(type);
  return S_OK;
}

HRESULT TStunMessage::GetRequestId(uint32_t* id) {
  if (!id) return E_POINTER;
  *id = (uint32_t{m_transaction[12]} << 24) | (uint32_t{m_transaction[13]} << 16) |
        (uint32_t{m_transaction[14]} << 8) | m_transaction[15];
  return S_OK;
}

HRESULT TStunMessage::SetRequestId(uint32_t id) {
  if (!m_writable) return E_FAIL;
  // The id is the last four of the 16 transaction bytes: 0x01020304 puts 01 at index 12 and 04 at
  // index 15. Bytes 0 to 11 stay zero in a message built here.
  for (int i = 0; i < 4; ++i) m_transaction[12 + i] = static_cast<uint8_t>(id >> (24 - 8 * i));
  return S_OK;
}

// ---- Attributes ----

HRESULT TStunMessage::CheckSettable(StunAttribute attribute) const {
  if (!m_writable) return E_FAIL;
  // Dump writes these two itself, and an attribute type has only 16 bits on the wire.
  if (attribute == StunAttribute_MessageIntegrity || attribute == StunAttribute_MagicCookie ||
      static_cast<uint32_t>(attribute) > 0xFFFF)
    return E_INVALIDARG;
  return S_OK;
}

HRESULT TStunMessage::SetBlock(StunAttribute attribute, int32_t n, const uint8_t* bytes) {
  KVET::CComPtr<IBuffer> value;
  if (FAILED(CreateBuffer(n, bytes, &value))) return E_OUTOFMEMORY;
  return m_attributes->SetValueAsBuffer(attribute, value);
}

HRESULT TStunMessage::GetIntegerAttribute(StunAttribute attribute, int32_t* value) {
  if (!value) return E_POINTER;
  uint32_t number = 0;
  if (FAILED(m_attributes->GetValueAsUnsignedInteger(attribute, &number))) return E_FAIL;
  *value = static_cast<int32_t>(number);
  return S_OK;
}

HRESULT TStunMessage::SetIntegerAttribute(StunAttribute attribute, int32_t value) {
  HRESULT hr = CheckSettable(attribute);
  if (FAILED(hr)) return hr;
  // Negative values survive the round trip: -1 is stored as FF FF FF FF, and GetIntegerAttribute
  // casts it back to -1.
  const uint32_t number = static_cast<uint32_t>(value);
  const uint8_t bytes[4] = {static_cast<uint8_t>(number >> 24), static_cast<uint8_t>(number >> 16),
                            static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number)};
  return SetBlock(attribute, 4, bytes);
}

HRESULT TStunMessage::GetStringAttribute(StunAttribute attribute, char16_t** text) {
  if (!text) return E_POINTER;
  *text = nullptr;
  // The user name is the one attribute handled as text, here and in the setter.
  if (attribute != StunAttribute_Username) return E_INVALIDARG;
  return FAILED(m_attributes->GetValueAsString(attribute, text)) ? E_FAIL : S_OK;
}

// One byte per character, blank-padded to a multiple of 4.
HRESULT TStunMessage::SetStringAttribute(StunAttribute attribute, const char16_t* text) {
  HRESULT hr = CheckSettable(attribute);
  if (FAILED(hr)) return hr;
  if (attribute != StunAttribute_Username || !text) return E_INVALIDARG;
  const size_t length = std::char_traits<char16_t>::length(text);
  // Rounds up to a multiple of 4: 5 gives 8, 8 stays 8, 0 stays 0. The blanks count in the
  // attribute's length. A text of 65533 characters would pad to 65536 and is refused below.
  const size_t padded = (length + 3) & ~size_t{3};
  if (padded > 0xFFFF) return E_INVALIDARG;
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[padded + 1]);
  for (size_t i = 0; i < length; ++i) {
    // One character that does not fit a byte refuses the whole text; the block has not been
    // touched yet, so an earlier value stays.
    if (text[i] > 0xFF) return E_INVALIDARG;
    bytes[i] = static_cast<uint8_t>(text[i]);
  }
  memset(bytes.get() + length, ' ', padded - length);
  return SetBlock(attribute, static_cast<int32_t>(padded), bytes.get());
}

HRESULT TStunMessage::GetAddressAttribute(StunAttribute attribute, char16_t** host,
                                          uint16_t* port) {
  if (!host || !port) return E_POINTER;
  *host = nullptr;
  uint8_t value[kAddressSize];
  int32_t size = 0;
  // Only an exact 8-byte IPv4 value is accepted; any other size or family is E_FAIL.
  if (FAILED(m_attributes->GetValueSize(attribute, &size)) || size != kAddressSize ||
      FAILED(m_attributes->GetValueData(attribute, 0, kAddressSize, value)) ||
      value[1] != kFamilyIpv4)
    return E_FAIL;
  const uint32_t address = (uint32_t{value[4]} << 24) | (uint32_t{value[5]} << 16) |
                           (uint32_t{value[6]} << 8) | value[7];
  *host = QuibAllocString(PeerFormatDotted(address).GetString());
  // The port is written after this test, so a failed call leaves it unchanged. Bytes 2 and 3 of
  // 0x13 0x88 give port 5000.
  if (!*host) return E_OUTOFMEMORY;
  *port = static_cast<uint16_t>((value[2] << 8) | value[3]);
  return S_OK;
}

HRESULT TStunMessage::SetAddressAttribute(StunAttribute attribute, const char16_t* host,
                                          uint16_t port) {
  HRESULT hr = CheckSettable(attribute);
  if (FAILED(hr)) return hr;
  uint32_t address = 0;
  if (!PeerParseDotted(host, &address)) return E_INVALIDARG;
  const uint8_t value[kAddressSize] = {0,
                                       kFamilyIpv4,
                                       static_cast<uint8_t>(port >> 8),
                                       static_cast<uint8_t>(port),
                                       static_cast<uint8_t>(address >> 24),
                                       static_cast<uint8_t>(address >> 16),
                                       static_cast<uint8_t>(address >> 8),
                                       static_cast<uint8_t>(address)};
  return SetBlock(attribute, kAddressSize, value);
}

HRESULT TStunMessage::GetBufferAttribute(StunAttribute attribute, IBuffer** value) {
  if (!value) return E_POINTER;
  *value = nullptr;
  int32_t size = 0;
  if (FAILED(m_attributes->GetValueSize(attribute, &size))) return E_FAIL;
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size + 1]);
  // An attribute of length zero is valid: there is nothing to fetch, and the caller gets an empty
  // buffer.
  if (size > 0 && FAILED(m_attributes->GetValueData(attribute, 0, size, bytes.get())))
    return E_FAIL;
  if (FAILED(CreateBuffer(size, bytes.get(), value))) return E_OUTOFMEMORY;
  // Rewound so that the caller reads from the first byte.
  return (*value)->SetPosition(0);
}

HRESULT TStunMessage::SetBufferAttribute(StunAttribute attribute, IBuffer* value) {
  HRESULT hr = CheckSettable(attribute);
  if (FAILED(hr)) return hr;
  return m_attributes->SetValueAsBuffer(attribute, value);
}

// ---- Integrity ----

HRESULT TStunMessage::EnableIntegrity(int32_t keyLength, const uint8_t* key) {
  if (!m_writable) return E_FAIL;
  // The old key goes first, so a negative length switches signing off, and so does the E_POINTER
  // case. Length 0 still makes an HMAC, with an empty key, and Dump will sign.
  m_key.reset();
  if (keyLength < 0) return S_OK;
  if (keyLength > 0 && !key) return E_POINTER;
  m_key.reset(new QUIB::TShaHmac(key, keyLength));
  return m_key ? S_OK : E_OUTOFMEMORY;
}

void TStunMessage::Sign(QUIB::TShaHmac& hmac, const uint8_t* bytes, int32_t n, uint8_t* mac) {
  static const uint8_t kZeros[64] = {};
  hmac.Update(bytes, n);
  // For 100 bytes, 28 zeros bring the hashed length to 128; for 128 none are added. The zeros are
  // only hashed, not written to the message, so both signing and verifying must come through here.
  if (n % 64 != 0) hmac.Update(kZeros, 64 - n % 64);
  hmac.Finish(mac);
}

HRESULT TStunMessage::VerifyIntegrity(int32_t keyLength, const uint8_t* key) {
  // A message still being built has no received bytes to check; Load must have run.
  if (m_writable) return E_UNEXPECTED;
  // Load leaves this null when there was no MESSAGE-INTEGRITY, so an unsigned message fails
  // verification.
  if (!m_signed) return E_FAIL;
  if (keyLength < 0 || (keyLength > 0 && !key)) return E_INVALIDARG;
  uint8_t received[QUIB::TShaHmac::kMacSize];
  int32_t size = 0, total = 0;
  uint8_t* bytes = nullptr;
  if (FAILED(m_attributes->GetValueSize(StunAttribute_MessageIntegrity, &size)) ||
      size < QUIB::TShaHmac::kMacSize ||
      FAILED(m_attributes->GetValueData(StunAttribute_MessageIntegrity, 0, sizeof received,
                                        received)) ||
      FAILED(m_signed->GetTotalBytes(&total)) || FAILED(m_signed->SetPosition(0)) ||
      FAILED(m_signed->GetPointer(total, &bytes)))
    return E_FAIL;
  QUIB::TShaHmac hmac(key, keyLength);
  uint8_t mac[QUIB::TShaHmac::kMacSize];
  // The signed bytes include the length field as received, which already counts the integrity
  // attribute; Dump signs it in the same form.
  Sign(hmac, bytes, total, mac);
  return memcmp(mac, received, sizeof mac) == 0 ? S_OK : E_FAIL;
}

// ---- Wire form ----

HRESULT TStunMessage::Dump(IBuffer* buffer, int32_t /*kind*/) {
  if (!buffer) return E_POINTER;
  int32_t start = 0, end = 0;
  // The message may begin anywhere in the buffer, so the length is later patched relative to this
  // position.
  HRESULT hr = buffer->GetPosition(&start);
  if (SUCCEEDED(hr)) hr = buffer->PutU16(m_type);
  // Holds the place of the body length, unknown until the attributes are written.
  if (SUCCEEDED(hr)) hr = buffer->PutU16(0);
  if (SUCCEEDED(hr)) hr = buffer->PutBlock(sizeof m_transaction, m_transaction);
  // Goes directly after the header, ahead of the block. Type 0x0003 gets it and 0x0001 does not. A
  // block filled by Load may already hold the tag, which must not go out twice.
  if (SUCCEEDED(hr) && CarriesCookie(m_type) &&
      m_attributes->IsTagPresent(StunAttribute_MagicCookie) == ZOLT_NO)
    hr = KemoPutU32Tlv(buffer, StunAttribute_MagicCookie, STUN_MAGIC_COOKIE);
  KVET::CComQIPtr<IBufferable, &IID_IBufferable> block(m_attributes.Get());
  if (SUCCEEDED(hr)) hr = block ? block->Dump(buffer, 0) : E_FAIL;
  if (SUCCEEDED(hr)) hr = buffer->GetPosition(&end);
  if (FAILED(hr)) return E_FAIL;
  // The header is not counted, but the integrity attribute is, though not yet written, because the
  // MAC covers this field. A single address attribute takes 4 + 8 bytes: end - start is 32, so the
  // body is 12, or 36 with a key.
  const int32_t body = end - start - kHeaderSize + (m_key ? kIntegritySize : 0);
  if (body > 0xFFFF) return E_INVALIDARG;
  // Must come before AppendIntegrity: changing the length after signing would invalidate the MAC.
  if (FAILED(buffer->PutU16AtPosition(start + 2, static_cast<uint16_t>(body)))) return E_FAIL;
  return m_key ? AppendIntegrity(buffer, start) : S_OK;
}

// Signs the bytes from start to the cursor and writes MESSAGE-INTEGRITY after them.
HRESULT TStunMessage::AppendIntegrity(IBuffer* buffer, int32_t start) {
  int32_t end = 0;
  uint8_t* bytes = nullptr;
  if (FAILED(buffer->GetPosition(&end))) return E_FAIL;
  if (end - start > kMaxSigned) return E_INVALIDARG;
  // The attribute below is written at the cursor, so this relies on GetPointer moving it from
  // start back to the end of the signed bytes.
  if (FAILED(buffer->SetPosition(start)) || FAILED(buffer->GetPointer(end - start, &bytes)))
    return E_FAIL;
  uint8_t mac[QUIB::TShaHmac::kMacSize];
  Sign(*m_key, bytes, end - start, mac);
  return KemoPutTlv(buffer, StunAttribute_MessageIntegrity, sizeof mac, mac);
}

HRESULT TStunMessage::Load(IBuffer* buffer, int32_t /*kind*/) {
  if (!buffer) return E_UNEXPECTED;
  // Cleared before parsing, so even a failed Load leaves the message read-only, with no key or
  // signed bytes from earlier use.
  m_writable = false;
  m_key.reset();
  m_signed.Release();
  int32_t start = 0;
  uint16_t length = 0;
  KVET::CComPtr<IBuffer> body;
  KVET::CComPtr<ITlvBlock> attributes;
  // The reads follow the wire order, each moving the cursor to the next field.
  if (FAILED(buffer->GetPosition(&start)) || FAILED(buffer->GetU16(&m_type)) ||
      FAILED(buffer->GetU16(&length)) ||
      FAILED(buffer->GetBlock(sizeof m_transaction, m_transaction)) ||
      FAILED(buffer->GetBuffer(length, &body)) ||
      FAILED(DwemCreateSimpleInstance(CLSID_TlvBlock, IID_ITlvBlock,
                                      reinterpret_cast<void**>(&attributes))) ||
      FAILED(attributes->Init(body, kUnbounded, kUnbounded)))
    return E_FAIL;
  // Replaced only after the new block has parsed; until then the old attributes stay.
  m_attributes = attributes;
  if (m_attributes->IsTagPresent(StunAttribute_MessageIntegrity) != ZOLT_YES) return S_OK;
  // The signed part is everything ahead of the last 24 bytes, so MESSAGE-INTEGRITY is taken to
  // come last. With start 0 and length 36, end is 56 and 32 bytes are kept, the same 32 that Dump
  // signed.
  const int32_t end = start + kHeaderSize + length;
  uint8_t* bytes = nullptr;
  if (length < kIntegritySize || FAILED(buffer->SetPosition(start)) ||
      FAILED(buffer->GetPointer(end - start - kIntegritySize, &bytes)) ||
      FAILED(CreateBuffer(end - start - kIntegritySize, bytes, &m_signed))) {
    buffer->SetPosition(end);
    return E_FAIL;
  }
  // Taking the pointer moved the cursor, so it is set past the whole message for whoever reads the
  // buffer next.
  return buffer->SetPosition(end);
}

}  // namespace ZOLT
