// The XML replies of the web login: the login reply (session secret, token, host clock,
// SecurID challenge) and the session-reservation reply (server, port, cookie, TLS
// certificate name), read by the runtime's table-driven XML reader from a reply buffer.
// Any thread, one record at a time.
#ifndef CORE_SIGNON_OPEN_REPLIES_H
#define CORE_SIGNON_OPEN_REPLIES_H

#include "interfaces/net_buffer.h"
#include "runtime/xml_serializable.h"

namespace ZOLT {

// The status fields both replies start with.
#define ZOLT_OPEN_STATUS_MEMBERS  \
  int32_t statusCode = 0;         \
  QUIB::TBstr statusText;         \
  int32_t statusDetailCode = 0;   \
  int32_t requestId = 0;

class TOpenToken : public QUIB::TXmlSerializable {
 public:
  const char* GetXmlName() const override { return "token"; }
  const SXmlMapEntry* GetXmlEntries() const override;
  QUIB::TBstr a;
  int32_t expiresIn = 0;
};

class TOpenChallenge : public QUIB::TXmlSerializable {
 public:
  const char* GetXmlName() const override { return "challenge"; }
  const SXmlMapEntry* GetXmlEntries() const override;
  QUIB::TBstr context;
};

class TLoginData : public QUIB::TXmlSerializable {
 public:
  ~TLoginData() override;
  const char* GetXmlName() const override { return "data"; }
  const SXmlMapEntry* GetXmlEntries() const override;
  QUIB::TBstr sessionSecret;
  TOpenToken token;
  int32_t hostTime = 0;
  TOpenChallenge challenge;
};

class TLoginResponse : public QUIB::TXmlSerializable {
 public:
  const char* GetXmlName() const override { return "response"; }
  const SXmlMapEntry* GetXmlEntries() const override;
  ZOLT_OPEN_STATUS_MEMBERS
  TLoginData data;
};

class TReservationData : public QUIB::TXmlSerializable {
 public:
  const char* GetXmlName() const override { return "data"; }
  const SXmlMapEntry* GetXmlEntries() const override;
  QUIB::TBstr host;
  int32_t port = 0;
  QUIB::TBstr cookie;
  QUIB::TBstr tlsCertName;
};

class TReservationResponse : public QUIB::TXmlSerializable {
 public:
  const char* GetXmlName() const override { return "response"; }
  const SXmlMapEntry* GetXmlEntries() const override;
  ZOLT_OPEN_STATUS_MEMBERS
  TReservationData data;
};

// Reads record from the buffer's cursor on; false when the body is no such document.
bool ReadOpenReply(IBuffer* body, QUIB::TXmlSerializable& record);

}  // namespace ZOLT

#endif  // CORE_SIGNON_OPEN_REPLIES_H
