/*
 * Turns the XML body of a login or reservation reply into records. ReadOpenReply puts a stream
 * over the buffer and lets the record fill itself from it, guided by the static tables that
 * GetXmlEntries returns. A table row ties an element name to a member's offset and type, and a row
 * of nulls ends the table. Record rows nest, so a login response leads to its data and from there
 * to the token and the challenge.
 */
#include "core/signon/open_replies.h"

#include "core/net/wipe.h"
#include "core/signon/open_settings.h"
#include "runtime/stream.h"

namespace ZOLT {

namespace {

using Row = QUIB::TXmlSerializable::SXmlMapEntry;
using QUIB::TXmlSerializable;
using QUIB::XmlMemberOffset;

// A read-only stream over a reply buffer from its cursor.
class TBufferStream : public QUIB::TStream {
 public:
  // Holds a plain pointer without a reference, so the buffer has to outlive the stream.
  explicit TBufferStream(IBuffer* buffer) : m_buffer(buffer) {}
  bool Close() override { return true; }
  int Read(void* data, int count) override {
    int32_t left = 0;
    // A count of zero or less, a failed query and a used-up buffer are all reported as 0 bytes
    // read. Otherwise the read is cut to what is left: 100 asked with 30 left reads 30.
    if (count <= 0 || FAILED(m_buffer->GetRemainingBytes(&left)) || left <= 0) return 0;
    const int n = count < left ? count : left;
    return SUCCEEDED(m_buffer->GetBlock(n, static_cast<uint8_t*>(data))) ? n : 0;
  }
  int Write(const void*, int) override { return 0; }
  bool Flush() override { return true; }
  long long GetPosition() const override {
    int32_t position = 0;
    m_buffer->GetPosition(&position);
    return position;
  }
  bool SetPosition(long long, int) override { return false; }
  long long GetLength() const override {
    int32_t total = 0;
    m_buffer->GetTotalBytes(&total);
    return total;
  }
  bool SetLength(long long) override { return false; }

 private:
  IBuffer* m_buffer;
};


}  // namespace

const Row* TOpenToken::GetXmlEntries() const {
  static const Row kRows[] = {
      {"", "a", XmlMemberOffset(&TOpenToken::a), kTypeString},
      {"", "expiresIn", XmlMemberOffset(&TOpenToken::expiresIn), kTypeInt},
      {nullptr, nullptr, 0, 0}};
  return kRows;
}

const Row* TOpenChallenge::GetXmlEntries() const {
  static const Row kRows[] = {
      {"", "context", XmlMemberOffset(&TOpenChallenge::context), kTypeString},
      {nullptr, nullptr, 0, 0}};
  return kRows;
}

// The secret and the token text are overwritten along with the record, so they have to be taken
// out before it is destroyed.
TLoginData::~TLoginData() {
  ZoltWipeText(sessionSecret);
  ZoltWipeText(token.a);
}

const Row* TLoginData::GetXmlEntries() const {
  static const Row kRows[] = {
      {"", "sessionSecret", XmlMemberOffset(&TLoginData::sessionSecret), kTypeString},
      {"", "token", XmlMemberOffset(&TLoginData::token), kTypeRecord},
      {"", "hostTime", XmlMemberOffset(&TLoginData::hostTime), kTypeInt},
      {"", "challenge", XmlMemberOffset(&TLoginData::challenge), kTypeRecord},
      {nullptr, nullptr, 0, 0}};
  return kRows;
}

// Takes the response class as R because a member offset belongs to one class, though the rows are
// the same for both replies. There is no comma at the end; the table that uses the macro supplies
// it.
#define ZOLT_OPEN_STATUS_ROWS(R)                                                     \
  {"", "statusCode", XmlMemberOffset(&R::statusCode), kTypeInt},                     \
      {"", "statusText", XmlMemberOffset(&R::statusText), kTypeString},              \
      {"", "statusDetailCode", XmlMemberOffset(&R::statusDetailCode), kTypeInt},     \
      {"", "requestId", XmlMemberOffset(&R::requestId), kTypeInt}

const Row* TLoginResponse::GetXmlEntries() const {
  // The first row gives the namespace and has no member behind it, hence kNoOffset.
  static const Row kRows[] = {
      {kOpenLoginNamespace, "", kNoOffset, kNamespace},
      ZOLT_OPEN_STATUS_ROWS(TLoginResponse),
      {"", "data", XmlMemberOffset(&TLoginResponse::data), kTypeRecord},
      {nullptr, nullptr, 0, 0}};
  return kRows;
}

const Row* TReservationData::GetXmlEntries() const {
  static const Row kRows[] = {
      {"", "host", XmlMemberOffset(&TReservationData::host), kTypeString},
      {"", "port", XmlMemberOffset(&TReservationData::port), kTypeInt},
      {"", "cookie", XmlMemberOffset(&TReservationData::cookie), kTypeString},
      {"", "tlsCertName", XmlMemberOffset(&TReservationData::tlsCertName), kTypeString},
      {nullptr, nullptr, 0, 0}};
  return kRows;
}

const Row* TReservationResponse::GetXmlEntries() const {
  static const Row kRows[] = {
      {kOpenReservationNamespace, "", kNoOffset, kNamespace},
      ZOLT_OPEN_STATUS_ROWS(TReservationResponse),
      {"", "data", XmlMemberOffset(&TReservationResponse::data), kTypeRecord},
      {nullptr, nullptr, 0, 0}};
  return kRows;
}

bool ReadOpenReply(IBuffer* body, QUIB::TXmlSerializable& record) {
  if (!body) return false;
  // Declared before the reader that uses it, so that it is destroyed after it.
  TBufferStream stream(body);
  QUIB::TXmlDeserializer reader(stream);
  return record.Deserialize(reader);
}

}  // namespace ZOLT
