/*
 * Runs the session's certificate store and derives from it the certificates the session uses for
 * itself. Startup opens the store in the folder a preference names, and the host operations go
 * through Ready, so they fail with the startup error until it has worked. The own certificates are
 * kept as names in two preferences. RefreshCerts looks those names up, verifies the results, adds
 * the gateway's certificate, packs what is left into one blob and hands it to the session.
 * GetCerts reads only that blob, so it gives nothing before a successful refresh or after
 * Shutdown.
 */
#include "client/session/qel_security_manager.h"

#include "client/session/qel_certificate.h"
#include "client/session/qel_session.h"
#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "interfaces/messaging_services.h"
#include "runtime/alloc_string.h"
#include "runtime/file.h"

namespace QELOS {

namespace {

// Both preferences hold a certificate's name, not the certificate. AutoSetCertPref writes them,
// GetCert resolves them in the store, and OnPreferenceChange watches them.
const char16_t kEncryptionPref[] = u"qelos.security.encrCert";
const char16_t kSigningPref[] = u"qelos.security.signCert";

// A null certificate counts as failing, so callers can pass the result of a lookup without
// checking it first.
bool Verifies(IX509Certificate* certificate, CertificateUsage usage) {
  return certificate && SUCCEEDED(certificate->Verify(usage));
}

}  // namespace

HRESULT TQelSecurityManager::Create(TQelSession* session, TQelSecurityManager** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!session) return E_POINTER;
  TQelSecurityManager* manager = new TQelSecurityManager();
  if (!manager) return E_OUTOFMEMORY;
  // Both bases have an Init, hence the qualified calls. If either fails, the reference made by new
  // is released here and the caller's pointer stays null.
  HRESULT hr = manager->TQelSessionSubscriber::Init(session);
  if (SUCCEEDED(hr)) hr = manager->TQelPreferencesListener::Init(session);
  if (FAILED(hr)) {
    manager->Release();
    return hr;
  }
  *out = manager;
  return S_OK;
}

TQelSecurityManager::~TQelSecurityManager() { Shutdown(); }

HRESULT TQelSecurityManager::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // The session subscriber and preferences listener bases can't be reached through here. All three
  // accepted ids get the same IQelSecurityManager pointer, with a reference the caller must
  // release.
  if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IQelSecurityManager)
    return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IQelSecurityManager*>(this);
  return S_OK;
}

HRESULT TQelSecurityManager::Ready() const {
  // The stored startup error comes first, so a host call reports why the store did not open rather
  // than a general E_UNEXPECTED.
  if (FAILED(m_startupResult)) return m_startupResult;
  return m_services ? S_OK : E_UNEXPECTED;
}

// Life of the store.

HRESULT TQelSecurityManager::Startup() {
  // A second call while the store is open is refused before m_startupResult is touched, so the
  // running store stays usable. After a failed start m_services is still null, and Startup may be
  // tried again.
  if (m_services) return E_UNEXPECTED;
  TQelSession* session = GetSession();
  TQelPtr<ISecurityServices> services;
  HRESULT hr = session ? S_OK : E_UNEXPECTED;
  if (SUCCEEDED(hr))
    hr = DwemCreateSimpleInstance(CLSID_SecurityServices, IID_ISecurityServices, services.OutVoid());
  if (SUCCEEDED(hr) && !services) hr = E_OUTOFMEMORY;
  VARIANT folder;
  DwemVarInit(&folder);
  if (SUCCEEDED(hr)) hr = session->GetPref(u"qelos.folders.nss", &folder);
  if (SUCCEEDED(hr)) hr = DwemVarChangeType(&folder, &folder, VT_BSTR);
  if (SUCCEEDED(hr)) {
    const char16_t* path = folder.bstrVal ? folder.bstrVal : u"";
    // The folder has to exist before Init is given it. If it can't be created, the result is
    // QEL_E_FILE_NOT_FOUND and Init is not called.
    hr = QUIB::TFile::CreatePath(path) ? services->Init(path) : QEL_E_FILE_NOT_FOUND;
  }
  DwemVarClear(&folder);
  // The member is set only after Init has succeeded, so a non-null m_services always means an
  // opened store. Methods that test the pointer alone rely on this.
  if (SUCCEEDED(hr)) m_services = std::move(services);
  m_startupResult = hr;
  return hr;
}

// Can be called repeatedly, and the destructor calls it too: with no store open it returns
// S_FALSE. The blob is dropped without calling the session's OnCertificatesChange. Resetting
// m_startupResult makes Ready fail until the next successful Startup.
HRESULT TQelSecurityManager::Shutdown() {
  m_blob.Reset();
  m_authenticated = false;
  HRESULT hr = m_services ? m_services->Shutdown() : S_FALSE;
  m_services.Reset();
  m_startupResult = E_UNEXPECTED;
  return hr;
}

// Host operations.

HRESULT TQelSecurityManager::get_Property(QelSecurityManagerProp id, VARIANT* out) {
  HRESULT hr = Ready();
  if (FAILED(hr)) return hr;
  if (!out) return E_POINTER;
  // The caller must pass an initialised VARIANT, since its old content is freed here. An unknown
  // id therefore returns E_INVALIDARG with the value already emptied.
  DwemVarClear(out);
  if (id != QelSecurityManagerProp_PasswordInitialized) return E_INVALIDARG;
  out->vt = VT_BOOL;
  // Only an exact S_FALSE, meaning no password has to be set, reads as true. S_OK and any error
  // code both read as false.
  out->boolVal = m_services->NeedPasswordInit() == S_FALSE ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT TQelSecurityManager::InitPassword(const char16_t* password) {
  HRESULT hr = Ready();
  return FAILED(hr) ? hr : m_services->InitPassword(password);
}

HRESULT TQelSecurityManager::Authenticate(const char16_t* password) {
  HRESULT hr = Ready();
  if (SUCCEEDED(hr)) hr = m_services->Authenticate(password);
  if (FAILED(hr)) return hr;
  // Set only on success. A later failed attempt returns its error but leaves the flag as it was;
  // Shutdown clears it.
  m_authenticated = true;
  return S_OK;
}

HRESULT TQelSecurityManager::WrapList(IObjectList* list, VARIANT* out) {
  if (!list) return E_FAIL;
  SAFEARRAY* array = nullptr;
  HRESULT hr = TQelCertificate::CertListToSafeArray(GetSession(), *list, &array);
  if (FAILED(hr)) return hr;
  // The old value is freed only once the new array exists, so a failed conversion leaves the
  // caller's VARIANT unchanged. From here the VARIANT owns the array.
  DwemVarClear(out);
  out->vt = VT_ARRAY | VT_VARIANT;
  out->parray = array;
  return S_OK;
}

HRESULT TQelSecurityManager::GetCertificates(int32_t usage, VARIANT* out) {
  HRESULT hr = Ready();
  if (FAILED(hr)) return hr;
  if (!out) return E_POINTER;
  TQelPtr<IObjectList> list;
  hr = m_services->GetAllCertificates(
      static_cast<CertificateUsage>(TQelCertificate::UsageToCertType(usage)), false, list.Out());
  return FAILED(hr) ? hr : WrapList(list.Get(), out);
}

HRESULT TQelSecurityManager::ImportCertificates(const char16_t* path, const char16_t* password,
                                                VARIANT* out) {
  HRESULT hr = Ready();
  if (FAILED(hr)) return hr;
  TQelPtr<IObjectList> list;
  hr = m_services->ImportCertificates(path, password, nullptr, list.Out());
  if (FAILED(hr)) return hr;
  // Choosing the own certificates never fails the import.
  AutoSetCertPref(kEncryptionPref, CertificateUsage_EmailRecipient, list.Get());
  AutoSetCertPref(kSigningPref, CertificateUsage_EmailSigner, list.Get());
  // The result list is optional. When it is wanted and can't be built, that error is returned
  // although the certificates have already been imported.
  return out ? WrapList(list.Get(), out) : S_OK;
}

// An element is either a certificate object or a certificate name. A name is looked up first as an
// encryption certificate and then as a signing one, so a name that fits both gives the encryption
// match. Anything else, or a name found under neither usage, is E_INVALIDARG, which stops the
// whole export.
HRESULT TQelSecurityManager::AddExportElement(const VARIANT& element, IObjectList* list) {
  if (element.vt == VT_DISPATCH) {
    TQelCertificate* certificate = nullptr;
    if (!element.pdispVal ||
        FAILED(element.pdispVal->QueryInterface(IID_TQelCertificate,
                                                reinterpret_cast<void**>(&certificate))) ||
        !certificate || !certificate->Certificate())
      return E_INVALIDARG;
    return list->AddObject(certificate->Certificate());
  }
  if (element.vt != VT_BSTR) return E_INVALIDARG;
  TQelPtr<IX509Certificate> found;
  const char16_t* name = element.bstrVal ? element.bstrVal : u"";
  if (FAILED(m_services->GetCertificate(name, CertificateUsage_EmailRecipient, found.Out())) &&
      FAILED(m_services->GetCertificate(name, CertificateUsage_EmailSigner, found.Out())))
    return E_INVALIDARG;
  if (!found) return E_INVALIDARG;
  return list->AddObject(found.Get());
}

HRESULT TQelSecurityManager::ExportCertificates(const char16_t* path, const char16_t* password,
                                                const char16_t* storePassword,
                                                VARIANT certificates) {
  HRESULT hr = Ready();
  if (FAILED(hr)) return hr;
  TQelPtr<IObjectList> list;
  hr = DwemCreateSimpleInstance(CLSID_ObjectList, IID_IObjectList, list.OutVoid());
  if (FAILED(hr)) return hr;
  if (!list) return E_OUTOFMEMORY;
  // Only a by-value array of VARIANTs is taken; an array of plain strings, for instance, is
  // refused.
  if (certificates.vt != (VT_ARRAY | VT_VARIANT) || !certificates.parray) return E_INVALIDARG;
  SAFEARRAY* array = certificates.parray;
  int32_t lower = 0, upper = -1;
  hr = DwemSafeArrayGetLBound(array, 1, &lower);
  if (SUCCEEDED(hr)) hr = DwemSafeArrayGetUBound(array, 1, &upper);
  if (FAILED(hr)) return hr;
  VARIANT* elements = nullptr;
  hr = DwemSafeArrayAccessData(array, reinterpret_cast<void**>(&elements));
  if (FAILED(hr)) return hr;
  // The data pointer starts at the first element whatever the lower bound is, so the index is
  // rebased to 0. Bounds 1 to 3 give i = 0, 1, 2; an empty array with bounds 0 to -1 runs no pass
  // and exports an empty list.
  for (int32_t i = 0; i <= upper - lower && SUCCEEDED(hr); ++i)
    hr = AddExportElement(elements[i], list.Get());
  // Must come before the error return below, so that the caller's array is given back also when an
  // element was refused.
  DwemSafeArrayUnaccessData(array);
  if (FAILED(hr)) return hr;
  return m_services->ExportCertificates2(path, password, list.Get(), storePassword);
}

HRESULT TQelSecurityManager::ResetStore() {
  HRESULT hr = Ready();
  if (FAILED(hr)) return hr;
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  hr = m_services->ResetStore();
  if (FAILED(hr)) return hr;
  TQelPreferences* prefs = session->Prefs();
  // The store has already been reset at this point, so this error does not mean that nothing
  // happened.
  if (!prefs) return E_UNEXPECTED;
  prefs->Reset(kEncryptionPref);
  prefs->Reset(kSigningPref);
  return S_OK;
}

// Own certificates.

HRESULT TQelSecurityManager::GetCert(const char16_t* key, CertificateUsage usage,
                                     IX509Certificate** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TQelSession* session = GetSession();
  if (!session || !m_services) return E_UNEXPECTED;
  VARIANT name;
  DwemVarInit(&name);
  HRESULT hr = session->GetPref(key, &name);
  if (SUCCEEDED(hr)) hr = DwemVarChangeType(&name, &name, VT_BSTR);
  if (SUCCEEDED(hr)) hr = m_services->GetCertificate(name.bstrVal ? name.bstrVal : u"", usage, out);
  DwemVarClear(&name);
  // Any success code is flattened to S_OK, so success alone does not prove a certificate was
  // found. RefreshCerts covers that by passing the pointer through Verifies.
  return FAILED(hr) ? hr : S_OK;
}

HRESULT TQelSecurityManager::GetCerts(IX509Certificate** encryption, IX509Certificate** signing,
                                      IX509Certificate** gateway) {
  // Without a blob the out pointers are not written at all, so callers should set them to null
  // beforehand. With one, each out may be null to skip it, and the single lookups' results are
  // dropped: S_OK does not promise any particular certificate.
  if (!m_blob) return E_FAIL;
  if (encryption) m_blob->GetEncryptionCertificate(encryption, nullptr);
  if (signing) m_blob->GetSigningCertificate(signing, nullptr);
  if (gateway) m_blob->GetGatewayCertificate(gateway);
  return S_OK;
}

HRESULT TQelSecurityManager::GatewayCert(IX509Certificate** out) {
  TQelSession* session = GetSession();
  IManager* manager = session ? session->GatewayManager() : nullptr;
  TQelPtr<IGatewayManager> gateway;
  if (!manager || FAILED(manager->QueryInterface(IID_IGatewayManager, gateway.OutVoid())) ||
      !gateway)
    return E_FAIL;
  TQelPtr<IX509Certificate> certificate;
  if (FAILED(gateway->GetCertificate(certificate.Out())) || !certificate) return E_FAIL;
  VARIANT address;
  DwemVarInit(&address);
  HRESULT hr = session->GetPref(u"qelos.connect.proxy.address", &address);
  if (SUCCEEDED(hr)) hr = DwemVarChangeType(&address, &address, VT_BSTR);
  // The gateway's certificate is kept only if it verifies for server use and its subject name
  // matches the configured proxy address. Every failure becomes E_FAIL with the out pointer
  // untouched.
  bool kept = SUCCEEDED(hr) && Verifies(certificate.Get(), CertificateUsage_SslServer) &&
              SUCCEEDED(certificate->VerifySubjectName(address.bstrVal ? address.bstrVal : u""));
  DwemVarClear(&address);
  if (!kept) return E_FAIL;
  *out = certificate.Detach();
  return S_OK;
}

// A certificate that is missing or fails its check is left out instead of failing the refresh. If
// only signing fails, the blob is made from encryption, null and gateway. Failing to build the
// blob returns early, and the previous blob stays in use.
HRESULT TQelSecurityManager::RefreshCerts() {
  TQelPtr<IX509Certificate> encryption, signing, gateway;
  if (FAILED(GetCert(kEncryptionPref, CertificateUsage_EmailRecipient, encryption.Out())) ||
      !Verifies(encryption.Get(), CertificateUsage_EmailRecipient))
    encryption.Reset();
  if (FAILED(GetCert(kSigningPref, CertificateUsage_EmailSigner, signing.Out())) ||
      !Verifies(signing.Get(), CertificateUsage_EmailSigner))
    signing.Reset();
  if (FAILED(GatewayCert(gateway.Out()))) gateway.Reset();
  TQelPtr<ICertificateBlob> blob;
  if (encryption || signing || gateway) {
    HRESULT hr = DwemCreateSimpleInstance(CLSID_CertificateBlob, IID_ICertificateBlob, blob.OutVoid());
    if (SUCCEEDED(hr) && !blob) hr = E_OUTOFMEMORY;
    if (SUCCEEDED(hr)) hr = blob->Init(encryption.Get(), signing.Get(), gateway.Get());
    if (FAILED(hr)) return hr;
  }
  // With no blob before or after, there is no change to announce. If there was one and no
  // certificate is left, the code goes on and the session is told null.
  if (!blob && !m_blob) return S_OK;
  m_blob = std::move(blob);
  // The member is replaced first, so a GetCerts call made while the session handles the change
  // already reads the new blob.
  if (TQelSession* session = GetSession()) session->OnCertificatesChange(m_blob.Get());
  return S_OK;
}

HRESULT TQelSecurityManager::AutoSetCertPref(const char16_t* key, CertificateUsage usage,
                                             IObjectList* certificates) {
  TQelSession* session = GetSession();
  if (!session || !session->Prefs() || !certificates) return E_UNEXPECTED;
  int32_t count = 0;
  if (FAILED(certificates->GetCount(&count))) return E_FAIL;
  for (int32_t i = 0; i < count; ++i) {
    TQelPtr<IX509Certificate> certificate;
    // The first certificate that verifies for the usage wins: if entry 0 fails and entries 1 and 2
    // pass, the name of entry 1 is stored. If none passes, the preference keeps its value and
    // E_FAIL is returned.
    if (FAILED(certificates->GetObjectWithInterface(i, IID_IX509Certificate,
                                                    certificate.OutVoid())) ||
        !Verifies(certificate.Get(), usage))
      continue;
    VARIANT name;
    DwemVarInit(&name);
    HRESULT hr = certificate->GetName(&name.bstrVal);
    if (FAILED(hr)) return hr;
    // The type is set only after GetName has filled the string, so that DwemVarClear below frees
    // it.
    name.vt = VT_BSTR;
    hr = session->Prefs()->SetValue(key, name);
    DwemVarClear(&name);
    return hr;
  }
  return E_FAIL;
}

// Trust.

HRESULT TQelSecurityManager::IsCertificateTrusted(IX509Certificate* certificate, int32_t usage,
                                                  bool* trusted) {
  if (!m_services) return E_UNEXPECTED;
  // The usage goes to the store as raw flags, here and in TrustCertificate, without the
  // UsageToCertType conversion that GetCertificates applies.
  return m_services->IsCertificateTrusted(certificate, static_cast<uint32_t>(usage), trusted);
}

HRESULT TQelSecurityManager::TrustCertificate(IX509Certificate* certificate, int32_t usage,
                                              bool root) {
  HRESULT hr = Ready();
  if (FAILED(hr)) return hr;
  const uint32_t flags = static_cast<uint32_t>(usage);
  // Root trust and trust for the session are separate store calls; a false root asks only for the
  // latter.
  return root ? m_services->TrustRootCertificate(certificate, flags)
              : m_services->TrustCertificateForSession(certificate, flags);
}

HRESULT TQelSecurityManager::OnPreferenceChange(IQelSession*, const char16_t* key, int32_t) {
  TQelSession* session = GetSession();
  if (!key || !session || !session->CoreSession()) return S_OK;
  QUIB::TBstr name(key);
  // Names are compared without regard to case. Only the two certificate preferences count: a
  // changed proxy address does not cause a refresh here, although GatewayCert reads it.
  if (name.CompareNoCase(kEncryptionPref) != 0 && name.CompareNoCase(kSigningPref) != 0) return S_OK;
  // Starting from offline means a failed state read also skips the refresh. Changes made while not
  // online are not applied here, and the listener returns S_OK whatever RefreshCerts reports.
  ConnectionState state = ConnectionState_Offline;
  if (SUCCEEDED(session->CoreSession()->GetState(&state)) && state == ConnectionState_Online)
    RefreshCerts();
  return S_OK;
}

}  // namespace QELOS
