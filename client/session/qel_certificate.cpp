/*
 * Presents one core X.509 certificate to the host as variant properties, a chain, and verify and
 * trust operations. Field reads go to the core certificate and come back through PutText or
 * ValidityTime; a chain arrives as a core list, which CertListToSafeArray turns into an array of
 * new wrappers made by Create. Trust questions go through the session to its security manager, so
 * IsTrusted and Trust answer E_UNEXPECTED once the session is gone.
 */
#include "client/session/qel_certificate.h"

#include "client/session/qel_security_manager.h"
#include "client/session/qel_session.h"
#include "interfaces/dwem_api.h"
#include "runtime/alloc_string.h"

namespace QELOS {

// {C1ED678A-D2DF-48C6-87CC-4336DBC8FFBD}
const GUID IID_TQelCertificate = {0xC1ED678A, 0xD2DF, 0x48C6,
                                  {0x87, 0xCC, 0x43, 0x36, 0xDB, 0xC8, 0xFF, 0xBD}};

namespace {

// Core certificate types Verify(0) tries, in order.
constexpr CertificateUsage kAllUsages[] = {CertificateUsage_EmailSigner,
                                           CertificateUsage_EmailRecipient,
                                           CertificateUsage_SslClient, CertificateUsage_SslServer};

// Takes ownership of text: a failure frees it and a success moves it into out without a copy, so
// callers must not free it afterwards. A null text with a success becomes an empty string.
HRESULT PutText(char16_t* text, HRESULT hr, VARIANT* out) {
  if (FAILED(hr)) {
    QuibFreeString(text);
    return hr;
  }
  out->vt = VT_BSTR;
  out->bstrVal = text ? text : QuibAllocString(u"");
  return out->bstrVal ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

HRESULT TQelCertificate::Create(TQelSession* session, IX509Certificate* certificate,
                                TQelCertificate** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!session || !certificate) return E_POINTER;
  TQelCertificate* made = new TQelCertificate();
  if (!made) return E_OUTOFMEMORY;
  HRESULT hr = made->Init(session);
  if (FAILED(hr)) {
    made->Release();
    return hr;
  }
  // Set only after Init has succeeded, so undoing a failed creation takes just the one Release
  // above.
  made->m_certificate.Assign(certificate);
  *out = made;
  return S_OK;
}

// Accepts single values only and does not split combinations: 16 gives 16, while 3 (1 and 2
// together) gives -1.
int32_t TQelCertificate::UsageToCertType(int32_t usage) {
  switch (usage) {
    case 1:
    case 2:
    case 16:
    case 32:
      return usage;
    default:
      return -1;
  }
}

HRESULT TQelCertificate::CertListToSafeArray(TQelSession* session, IObjectList& certificates,
                                             SAFEARRAY** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  int32_t count = 0;
  HRESULT hr = certificates.GetCount(&count);
  if (FAILED(hr)) return hr;
  // A negative count is treated as zero, which yields an empty array and skips the loop.
  SAFEARRAYBOUND bound = {static_cast<uint32_t>(count < 0 ? 0 : count), 0};
  SAFEARRAY* array = DwemSafeArrayCreate(VT_VARIANT, 1, &bound);
  if (!array) return E_OUTOFMEMORY;
  for (int32_t i = 0; i < count && SUCCEEDED(hr); ++i) {
    TQelPtr<IX509Certificate> certificate;
    TQelCertificate* wrapped = nullptr;
    hr = certificates.GetObjectWithInterface(i, IID_IX509Certificate, certificate.OutVoid());
    // A success without an object is turned into a failure, because Create and the array need a
    // real certificate.
    if (SUCCEEDED(hr) && !certificate) hr = E_NOINTERFACE;
    if (SUCCEEDED(hr)) hr = Create(session, certificate.Get(), &wrapped);
    if (FAILED(hr)) break;
    VARIANT element;
    element.vt = VT_DISPATCH;
    element.pdispVal = static_cast<IQelCertificate*>(wrapped);
    hr = DwemSafeArrayPutElement(array, &i, &element);  // the array takes its own reference
    // Drops the reference from Create whether or not the put succeeded; after a success the
    // array's own reference keeps the wrapper alive.
    wrapped->Release();
  }
  if (FAILED(hr)) {
    DwemSafeArrayDestroy(array);
    return hr;
  }
  *out = array;
  return S_OK;
}

HRESULT TQelCertificate::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Works as a type test: the caller gets the object without an AddRef and must not release it,
  // unlike the interfaces below.
  if (iid == IID_TQelCertificate) {
    *out = this;
    return S_OK;
  }
  if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IQelCertificate)
    return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IQelCertificate*>(this);
  return S_OK;
}

HRESULT TQelCertificate::NameField(bool subject, int32_t part, VARIANT* out) {
  char16_t* text = nullptr;
  CertificateNamePart name = static_cast<CertificateNamePart>(part);
  HRESULT hr = subject ? m_certificate->GetSubjectInfo(name, &text)
                       : m_certificate->GetIssuerInfo(name, &text);
  return PutText(text, hr, out);
}

HRESULT TQelCertificate::ValidityTime(bool end, VARIANT* out) {
  int32_t from = 0, to = 0;
  HRESULT hr = m_certificate->GetValidityTimes(&from, &to);
  if (FAILED(hr)) return hr;
  DATE date = 0;
  hr = DwemUnixTimeToVarTime(end ? to : from, &date);
  if (FAILED(hr)) return hr;
  out->vt = VT_DATE;
  out->date = date;
  return S_OK;
}

HRESULT TQelCertificate::get_Property(QelCertificateProp id, VARIANT* out) {
  if (!m_certificate) return E_UNEXPECTED;
  if (!out) return E_POINTER;
  DwemVarClear(out);
  char16_t* text = nullptr;
  // The offset selects the name part: id 12 reads part 2 of the subject, and id 21 on the next
  // line reads part 1 of the issuer.
  if (id >= 10 && id <= 14) return NameField(true, id - 10, out);
  if (id >= 20 && id <= 23) return NameField(false, id - 20, out);
  switch (id) {
    case QelCertificateProp_Name:
      return PutText(text, m_certificate->GetName(&text), out);
    case QelCertificateProp_SerialNumber:
      return PutText(text, m_certificate->GetSerialNumber(&text), out);
    case QelCertificateProp_ValidFrom:
      return ValidityTime(false, out);
    case QelCertificateProp_ValidTo:
      return ValidityTime(true, out);
    case QelCertificateProp_Usage: {
      uint32_t usage = 0;
      HRESULT hr = m_certificate->GetUsage(&usage);
      if (FAILED(hr)) return hr;
      out->vt = VT_UI4;
      out->ulVal = usage;
      return S_OK;
    }
    case QelCertificateProp_Trusted:
      out->vt = VT_BOOL;
      // Any answer but S_OK reads as false, a missing session or security manager included, so
      // this property reports no failure.
      out->boolVal = IsTrusted() == S_OK ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    default:
      return E_INVALIDARG;
  }
}

HRESULT TQelCertificate::GetChain(VARIANT_BOOL includeRoot, VARIANT* out) {
  if (!out) return E_POINTER;
  if (!m_certificate) return E_UNEXPECTED;
  TQelPtr<IObjectList> chain;
  HRESULT hr = m_certificate->GetChain(includeRoot != VARIANT_FALSE, chain.Out());
  // A null chain is an error here, whereas IsRoot counts it as an empty one.
  if (SUCCEEDED(hr) && !chain) hr = E_FAIL;
  SAFEARRAY* array = nullptr;
  if (SUCCEEDED(hr)) hr = CertListToSafeArray(GetSession(), *chain.Get(), &array);
  if (FAILED(hr)) return hr;
  // Cleared only when the array is complete, so a failed call leaves the caller's value as it was.
  // From here the array belongs to out.
  DwemVarClear(out);
  out->vt = VT_ARRAY | VT_VARIANT;
  out->parray = array;
  return S_OK;
}

HRESULT TQelCertificate::Verify(int32_t usage) {
  if (!m_certificate) return E_UNEXPECTED;
  // An unlisted usage reaches the core as -1, and the core's answer is returned.
  if (usage != 0) return m_certificate->Verify(static_cast<CertificateUsage>(UsageToCertType(usage)));
  HRESULT hr = CERT_E_USAGE;
  // Moves on only while the answer is CERT_E_USAGE. If the first two types answer that and
  // SslClient answers S_OK, the loop stops there and SslServer is not tried; any other failure
  // ends it too. CERT_E_USAGE is returned only when all four types gave it.
  for (CertificateUsage type : kAllUsages) {
    hr = m_certificate->Verify(type);
    if (hr != CERT_E_USAGE) break;
  }
  return hr;
}

HRESULT TQelCertificate::IsRoot() {
  if (!m_certificate) return E_UNEXPECTED;
  TQelPtr<IObjectList> chain;
  HRESULT hr = m_certificate->GetChain(true, chain.Out());
  if (FAILED(hr)) return hr;
  int32_t count = 0;
  if (chain) {
    hr = chain->GetCount(&count);
    if (FAILED(hr)) return hr;
  }
  // The chain was asked for with its root included, so a count of zero means nothing stands above
  // this certificate.
  return count == 0 ? S_OK : S_FALSE;
}

HRESULT TQelCertificate::IsTrusted() {
  TQelSession* session = GetSession();
  if (!session || !session->SecurityManager()) return E_UNEXPECTED;
  return session->SecurityManager()->IsCertificateTrusted(m_certificate.Get(), 0, nullptr);
}

HRESULT TQelCertificate::Trust(int32_t usage, VARIANT_BOOL asRoot) {
  TQelSession* session = GetSession();
  if (!session || !session->SecurityManager()) return E_UNEXPECTED;
  HRESULT root = IsRoot();
  if (FAILED(root)) return root;
  const bool isRoot = root == S_OK;
  // The caller's asRoot must match what the chain shows: a root with asRoot false, or a non-root
  // with it true, gives E_FAIL before the security manager is asked.
  if (isRoot != (asRoot != VARIANT_FALSE)) return E_FAIL;
  // The usage goes on as the host gave it, without the mapping Verify applies.
  return session->SecurityManager()->TrustCertificate(m_certificate.Get(), usage, isRoot);
}

}  // namespace QELOS
