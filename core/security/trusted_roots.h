// The trusted root certificates of the built-in engine: a process-wide setting that
// starts empty, so that a chain check fails closed (CERT_E_UNTRUSTED) until the host adds
// its roots. Roots are kept as DER copies. Any thread (a mutex guards the set).
#ifndef CORE_SECURITY_TRUSTED_ROOTS_H
#define CORE_SECURITY_TRUSTED_ROOTS_H

#include <stdint.h>

#include "core/security/der_certificate.h"
#include "interfaces/quib_types.h"

namespace ZOLT {

// Adds the DER certificate as a trusted root: 0; E_FAIL when it is not a
// certificate the built-in reader takes; E_OUTOFMEMORY when memory runs out.
ZOLT_API HRESULT BuiltinTrustAddRoot(const uint8_t* der, int32_t size);
// Removes every trusted root.
ZOLT_API void BuiltinTrustClear();

// Verifies the certificate against the roots: 0 when it is a root or a root's key
// verifies its signature; a failed signature check of a root named as its issuer
// (CERT_E_INVALID or E_FAIL); otherwise CERT_E_UNTRUSTED.
HRESULT BuiltinTrustVerify(const SDerCertificate& certificate);

}  // namespace ZOLT

#endif  // CORE_SECURITY_TRUSTED_ROOTS_H
