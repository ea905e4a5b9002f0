// ZOLT::CertificateHolderName: the name of the user a certificate was made for, as the
// peer-session and secure-room checks compare it with a screen name.
//
// Threads: any thread the certificate may be used on.
#ifndef CORE_SECURITY_CERTIFICATE_HOLDER_H
#define CORE_SECURITY_CERTIFICATE_HOLDER_H

#include "interfaces/security_x509.h"

namespace ZOLT {

// The subject's screen name, or its common name where the certificate class keeps no
// screen name (E_NOTIMPL). The text is allocated for the caller (QuibFreeString); the
// certificate's result otherwise.
inline HRESULT CertificateHolderName(IX509Certificate* certificate, char16_t** name) {
  HRESULT hr = certificate->GetSubjectInfo(CertificateNamePart_ScreenName, name);
  if (hr == E_NOTIMPL) hr = certificate->GetSubjectInfo(CertificateNamePart_CommonName, name);
  return hr;
}

}  // namespace ZOLT

#endif  // CORE_SECURITY_CERTIFICATE_HOLDER_H
