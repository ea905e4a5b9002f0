// TQelCertificate: the host object for one certificate (IQelCertificate) over the core
// certificate. It reads the certificate's fields, verifies it for a usage, lists its
// chain and trusts it through the session's security manager. Other client code
// recognises it by IID_TQelCertificate and reaches the core certificate.
//
// Threads: the session's thread only.
#ifndef CLIENT_SESSION_QEL_CERTIFICATE_H
#define CLIENT_SESSION_QEL_CERTIFICATE_H

#include "client/session/qel_object.h"
#include "client/session/qel_session_subscriber.h"
#include "interfaces/net_lists.h"
#include "interfaces/qel_security.h"
#include "interfaces/security_x509.h"

namespace QELOS {

// The class identity TQelCertificate answers (the object itself, no reference).
extern const GUID IID_TQelCertificate;

class TQelCertificate : public TQelNoDispatch<IQelCertificate>,
                        public TQelSessionSubscriber,
                        public TQelRefCounted {
 public:
  // A new object for session over certificate (kept with a reference); E_POINTER for
  // null arguments.
  static HRESULT Create(TQelSession* session, IX509Certificate* certificate,
                        TQelCertificate** out);
  // The host's usage as a core certificate type: 1, 2, 16 and 32 as they are, else -1.
  static int32_t UsageToCertType(int32_t usage);
  // The list's certificates wrapped for session in a new VT_VARIANT array of
  // VT_DISPATCH elements; the first failure destroys the array and is returned.
  static HRESULT CertListToSafeArray(TQelSession* session, IObjectList& certificates,
                                     SAFEARRAY** out);

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }

  HRESULT get_Property(QelCertificateProp id, VARIANT* out) override;
  HRESULT GetChain(VARIANT_BOOL includeRoot, VARIANT* out) override;
  HRESULT Verify(int32_t usage) override;
  HRESULT Trust(int32_t usage, VARIANT_BOOL asRoot) override;

  // 0 when the certificate has no issuer above it, 1 when it has; failures returned.
  HRESULT IsRoot();
  // The security manager's verdict (0 trusted).
  HRESULT IsTrusted();
  // The core certificate (borrowed).
  IX509Certificate* Certificate() const { return m_certificate.Get(); }

 private:
  TQelCertificate() = default;
  HRESULT NameField(bool subject, int32_t part, VARIANT* out);
  HRESULT ValidityTime(bool end, VARIANT* out);

  TQelPtr<IX509Certificate> m_certificate;
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_CERTIFICATE_H
