// Settings of the login-host secure channel (ZOLT::TBlackBox) that only the deployed
// login host knows, and its safety checks. The root certificate is the one the host's
// certificate must be issued under; none is set by default, so an unconfigured channel
// fails at the server's certificate. Any thread (the root is kept under a lock).
#ifndef CORE_SIGNON_BLACK_BOX_SETTINGS_H
#define CORE_SIGNON_BLACK_BOX_SETTINGS_H

#include <stdint.h>

#include "interfaces/net_buffer.h"

namespace ZOLT {

// The private enterprise number N of the channel's object identifiers, under
// 1.3.6.1.4.1. Between 128 and 16383, so that its arc takes two bytes and P.1.1 nine.
// Placeholder until the deployment sets its value.
inline constexpr uint32_t kBlackBoxEnterpriseNumber = 9001;
static_assert(kBlackBoxEnterpriseNumber >= 128 && kBlackBoxEnterpriseNumber < 16384);

// The contents (9 bytes) of the identifier P.a.b.
void BlackBoxObjectId(uint8_t a, uint8_t b, uint8_t out[9]);

// The trusted root (DER bytes, copied), or none for null or size 0: 0, E_INVALIDARG for a
// negative size, E_OUTOFMEMORY when memory runs out. Boxes made afterwards use it.
ZOLT_API HRESULT BlackBoxSetRootCertificate(const uint8_t* der, int32_t size);
// A copy of the root's bytes; 1 (and null) when none is set.
HRESULT BlackBoxGetRootCertificate(IBuffer** der);

// On by default: a record whose sequence number is not above the last one received
// fails, and so does a server certificate outside its validity period. Off only for a
// host that does not number its records or runs an expired certificate.
ZOLT_API void BlackBoxSetStrictChecks(bool on);
bool BlackBoxStrictChecks();

}  // namespace ZOLT

#endif  // CORE_SIGNON_BLACK_BOX_SETTINGS_H
