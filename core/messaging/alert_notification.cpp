/*
 * Parses one alert command into a record that listeners can read. Read takes the cookie, the alert
 * id and the TLV block in that order, then lets the id choose which part of the record to fill.
 * The readers take their values from m_block and keep the strings in m_texts, while the record
 * holds only pointers to them, so it must not be used after the notification is gone. S_FALSE
 * tells the caller that the command was well formed but should not be delivered.
 */
#include "core/messaging/alert_notification.h"

#include <string>
#include <vector>

#include "core/net/kemo.h"
#include "runtime/encoding.h"

namespace ZOLT {

namespace {

constexpr int kTagTime = 18;
constexpr int kMailPieces = 4;

// A piece of bytes in the system encoding as text (at most one unit per byte).
HRESULT Decode(const uint8_t* bytes, int32_t n, QUIB::TBstr& out) {
  // One unit per byte is enough room, so n serves as both input length and output size; the string
  // is then cut to what was decoded.
  std::u16string units(static_cast<size_t>(n), u'\0');
  const int32_t got = QuibStringDecode(u"x-system", reinterpret_cast<const char*>(bytes), n,
                                       units.data(), n);
  if (got < 0) return E_FAIL;
  units.resize(static_cast<size_t>(got));
  out = QUIB::TBstr(units.c_str());
  return S_OK;
}

}  // namespace

HRESULT TAlertNotification::Read(IBuffer* command) {
  if (!command) return E_POINTER;
  if (FAILED(command->GetBlock(8, m_record.cookie.bytes)) || FAILED(command->GetUuid(&m_alertId)) ||
      FAILED(command->GetCountPrefixedTlvBlock(&m_block)))
    return E_FAIL;
  m_record.attributes = m_block;
  uint32_t time = 0;
  if (SUCCEEDED(m_block->GetValueAsUnsignedInteger(kTagTime, &time))) m_record.time = time;
  // An id that none of the branches names still fires, with only the common fields filled in.
  // Stock, weather and third-party alerts are read but held back.
  bool fire = true;
  if (IsEqualGUID(m_alertId, ALID_Mail)) {
    fire = ReadMail();
  } else if (IsEqualGUID(m_alertId, ALID_Pictures)) {
    fire = ReadPictures();
  } else if (IsEqualGUID(m_alertId, ALID_Net2Phone)) {
    fire = ReadTelephony();
  } else if (IsEqualGUID(m_alertId, ALID_Morvane)) {
    fire = ReadMorvane();
  } else if (IsEqualGUID(m_alertId, ALID_Rendered)) {
    ReadRendered();
  } else if (IsEqualGUID(m_alertId, ALID_Stock) || IsEqualGUID(m_alertId, ALID_Weather) ||
             IsEqualGUID(m_alertId, ALID_ThirdParty)) {
    fire = false;
  }
  return fire ? S_OK : S_FALSE;
}

// Null means the item is missing, which differs from an empty text. The result points into out, so
// each text of a record needs a slot of its own.
const char16_t* TAlertNotification::Text(int tag, QUIB::TBstr& out) {
  if (FAILED(m_block->GetValueAsString(tag, out.GetBstrPtr()))) return nullptr;
  return out.GetString();
}

// Sets absent again on failure, so the result doesn't depend on what the failed call left in
// value.
int32_t TAlertNotification::Integer(int tag, int32_t absent) {
  int32_t value = absent;
  if (FAILED(m_block->GetValueAsInteger(tag, &value))) return absent;
  return value;
}

bool TAlertNotification::ReadMail() {
  // Item 0x81 is required and its value becomes the flag. A missing number is reported as -1,
  // which keeps it apart from a real 0.
  if (m_block->IsTagPresent(0x81) != S_OK) return false;
  auto& mail = m_record.kind.mail;
  mail.flag = Integer(0x81, 0) != 0;
  mail.number1 = Integer(0x80, -1);
  mail.number2 = Integer(0x84, -1);
  mail.number3 = Integer(0x83, -1);
  mail.text1 = Text(0x09, m_texts[0]);
  mail.text2 = Text(0x82, m_texts[1]);
  SplitMailTexts();
  return true;
}

// TLV 7 holds up to four NUL-ended byte strings back to back; a piece that would start
// at or beyond the value's end is absent.
void TAlertNotification::SplitMailTexts() {
  int32_t size = 0;
  if (FAILED(m_block->GetValueSize(0x07, &size)) || size < 0) return;
  // One extra zero byte lets the scan below stop even when the last piece has no NUL. The 3 bytes
  // a, NUL, b give pieces at 0 and 2; the second ends at the added byte 3, and the next start, 4,
  // ends the loop.
  std::vector<uint8_t> bytes(static_cast<size_t>(size) + 1, 0);
  if (size > 0 && FAILED(m_block->GetValueData(0x07, 0, size, bytes.data()))) return;
  int32_t start = 0;
  for (int piece = 0; piece < kMailPieces && start < size; ++piece) {
    int32_t end = start;
    while (bytes[static_cast<size_t>(end)] != 0) ++end;  // the added NUL ends the last piece
    // Slots 0 and 1 already hold text1 and text2, so the pieces use 2 to 5. A piece that can't be
    // decoded is skipped and the next one keeps its own index.
    QUIB::TBstr& text = m_texts[2 + piece];
    if (SUCCEEDED(Decode(bytes.data() + start, end - start, text)))
      m_record.kind.mail.texts[piece] = text.GetString();
    start = end + 1;
  }
}

bool TAlertNotification::ReadPictures() {
  if (m_block->IsTagPresent(0x80) != S_OK) return false;
  m_record.kind.pictures.flag = Integer(0x80, 0) != 0;
  return true;
}

bool TAlertNotification::ReadTelephony() {
  m_record.kind.telephony.text = Text(0x80, m_texts[0]);
  // The text is all this alert carries, so without it there is nothing to deliver.
  return m_record.kind.telephony.text != nullptr;
}

bool TAlertNotification::ReadMorvane() {
  if (m_block->IsTagPresent(0x80) != S_OK) return false;
  auto& record = m_record.kind.morvane;
  record.number1 = Integer(0x80, 0);
  record.number2 = Integer(0x81, 0);
  QUIB::TBstr language;
  m_block->GetValueAsStringWithInfo(0x0D, m_texts[0].GetBstrPtr(), language.GetBstrPtr());
  record.text = m_texts[0].GetString();
  return true;
}

void TAlertNotification::ReadRendered() {
  auto& record = m_record.kind.rendered;
  // 0x300 stands in when item 0x16 is missing.
  uint32_t value = 0x300;
  if (FAILED(m_block->GetValueAsUnsignedInteger(0x16, &value))) value = 0x300;
  record.value = value;
  record.text1 = Text(0x07, m_texts[0]);
  record.text2 = Text(0x0C, m_texts[1]);
  QUIB::TBstr language;
  if (SUCCEEDED(m_block->GetValueAsStringWithInfo(0x0D, m_texts[2].GetBstrPtr(),
                                                  language.GetBstrPtr())))
    record.text3 = m_texts[2].GetString();
  // Item 0x29 is preferred because it brings its language along; without it the text comes from
  // 0x05 and the language is emptied, so that no language is reported for a text that has none.
  if (SUCCEEDED(m_block->GetValueAsStringWithInfo(0x29, m_texts[3].GetBstrPtr(),
                                                  m_language.GetBstrPtr()))) {
    record.text4 = m_texts[3].GetString();
  } else {
    m_language.Empty();
    record.text4 = Text(0x05, m_texts[3]);
  }
  // Taken only after both branches, since either of them may change the string behind the pointer.
  record.language4 = m_language.GetString();
  record.number1 = Integer(0x01, 0);
  record.number2 = Integer(0x02, 0);
  record.number3 = Integer(0x0B, 0);
  // Only the value 2 sets the flag; 1 or a missing item leaves it false.
  record.flag = Integer(0x0E, 0) == 2;
}

}  // namespace ZOLT
