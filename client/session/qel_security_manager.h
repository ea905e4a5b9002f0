// TQelSecurityManager: the session's view of the certificate store (the core's
// security services, made by class id). It opens the store in the folder
// "qelos.folders.nss" when the session creates its managers and closes it when they
// go; lets the host set or give the store password, list, import and export
// certificates and reset the store; picks the session's own encryption and signing
// certificates from "qelos.security.encrCert" and "qelos.security.signCert" (and a
// gateway certificate from the gateway service) and hands them to the session as a
// certificate blob. Host operations answer the start-up failure while the store could
// not be opened, and E_UNEXPECTED before it was opened or after it was closed.
//
// Threads: the session's thread only.
#ifndef CLIENT_SESSION_QEL_SECURITY_MANAGER_H
#define CLIENT_SESSION_QEL_SECURITY_MANAGER_H

#include "client/session/qel_object.h"
#include "client/session/qel_preferences.h"
#include "client/session/qel_session_subscriber.h"
#include "interfaces/net_lists.h"
#include "interfaces/qel_security.h"
#include "interfaces/security_services.h"

namespace QELOS {

class TQelSecurityManager : public TQelNoDispatch<IQelSecurityManager>,
                            public TQelSessionSubscriber,
                            public TQelPreferencesListener,
                            public TQelRefCounted {
 public:
  // A new manager bound to session and listening to its preferences.
  static HRESULT Create(TQelSession* session, TQelSecurityManager** out);

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }

  // IQelSecurityManager
  HRESULT get_Property(QelSecurityManagerProp id, VARIANT* out) override;
  HRESULT InitPassword(const char16_t* password) override;
  HRESULT Authenticate(const char16_t* password) override;
  HRESULT GetCertificates(int32_t usage, VARIANT* out) override;
  HRESULT ImportCertificates(const char16_t* path, const char16_t* password, VARIANT* out) override;
  HRESULT ExportCertificates(const char16_t* path, const char16_t* password,
                             const char16_t* storePassword, VARIANT certificates) override;
  HRESULT ResetStore() override;

  // Opens the store (E_UNEXPECTED when open); the result becomes the start-up result.
  HRESULT Startup();
  // Closes the store: the services' Shutdown result (1 without services).
  HRESULT Shutdown();
  // E_UNEXPECTED before a start-up and after shut-down.
  HRESULT GetStartupResult() const { return m_startupResult; }
  // 0 when authenticated, 1 when not.
  HRESULT IsAuthenticated() const { return m_authenticated ? S_OK : S_FALSE; }
  // The certificate named by the preference key for the usage.
  HRESULT GetCert(const char16_t* key, CertificateUsage usage, IX509Certificate** out);
  // The current own certificates (each out optional); E_FAIL without a blob.
  HRESULT GetCerts(IX509Certificate** encryption, IX509Certificate** signing,
                   IX509Certificate** gateway);
  // Picks the own certificates again and tells the session when the set changed.
  HRESULT RefreshCerts();
  HRESULT IsCertificateTrusted(IX509Certificate* certificate, int32_t usage, bool* trusted);
  HRESULT TrustCertificate(IX509Certificate* certificate, int32_t usage, bool root);
  // Sets key to the name of the first certificate of the list good for usage (E_FAIL
  // when none is).
  HRESULT AutoSetCertPref(const char16_t* key, CertificateUsage usage, IObjectList* certificates);
  // A certificate preference changed while online: RefreshCerts.
  HRESULT OnPreferenceChange(IQelSession* session, const char16_t* key, int32_t result) override;

 private:
  TQelSecurityManager() = default;
  ~TQelSecurityManager() override;
  HRESULT Ready() const;
  HRESULT WrapList(IObjectList* list, VARIANT* out);
  HRESULT GatewayCert(IX509Certificate** out);
  HRESULT AddExportElement(const VARIANT& element, IObjectList* list);

  HRESULT m_startupResult = E_UNEXPECTED;
  TQelPtr<ISecurityServices> m_services;
  bool m_authenticated = false;
  TQelPtr<ICertificateBlob> m_blob;
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_SECURITY_MANAGER_H
