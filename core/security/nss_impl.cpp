/*
 * Runs NSS for the process behind a single shared object: it starts and stops the library, manages
 * the key store password, and looks up certificates and changes their trust. Init loads the NSS
 * libraries and starts NSS unless it is already running, and InternalShutDown undoes only what
 * Init did. Most key store and certificate calls return E_UNEXPECTED until Init has succeeded.
 * Lookups go from a nickname or usage to an NSS certificate list, filter it, and convert the
 * matches to the engine's own certificate objects. NSS references are held in owning pointers,
 * apart from the certificate cache, which is released by hand before NSS shuts down.
 */
#include "core/security/nss_impl.h"

#include <mutex>

#include "core/component/com_ptr.h"
#include "core/net/kemo.h"
#include "core/net/wipe.h"
#include "core/security/sec_nss_helper.h"
#include "runtime/encoding.h"

namespace ZOLT {
namespace {

// Guards the g_instance pointer only, not the state of the object it points to.
std::mutex g_instanceLock;
TNssImpl* g_instance = nullptr;

constexpr HRESULT kNssNotLoaded = ZOLT_E_NSS_NOT_LOADED;
// Trust flags of NSS's trust record.
constexpr unsigned kUserTrust = CERTDB_USER;
// Covers issuers of both server and client certificates; TrustRootCertificate adds the whole set
// to each trust field it is asked for.
constexpr unsigned kCaTrust = CERTDB_VALID_CA | CERTDB_TRUSTED_CA | CERTDB_TRUSTED_CLIENT_CA;
// The same two bits that the letter P stands for in an NSS trust string.
constexpr unsigned kPeerTrust = CERTDB_TERMINAL_RECORD | CERTDB_TRUSTED;

// A text in the platform's multibyte encoding for the length of a call; wiped after,
// since it may be a password.
class TNssText {
 public:
  // A null text becomes an empty one. The pointer from Get is good only while this object lives.
  explicit TNssText(const char16_t* text) : m_text(text ? text : u"", QUIB::kSystemEncoding) {}
  // Wipes the whole capacity rather than the text length, so bytes after the terminator go too.
  ~TNssText() { ZoltWipe(m_text.m_bytes, static_cast<size_t>(m_text.m_capacity)); }
  TNssText(const TNssText&) = delete;
  TNssText& operator=(const TNssText&) = delete;
  char* Get() const { return m_text.m_bytes; }
  bool IsEmpty() const { return !m_text.m_bytes || !m_text.m_bytes[0]; }

 private:
  QUIB::TConvertFromUcs2 m_text;
};

bool IsUserCertificate(const CERTCertificate* certificate) {
  const CERTCertTrust* trust = certificate->trust;
  // One user bit in any of the three fields is enough; a certificate without a trust record does
  // not count.
  return trust && ((trust->sslFlags | trust->emailFlags | trust->objectSigningFlags) & kUserTrust);
}

bool VerifiesNow(CERTCertificate* certificate, SECCertUsage usage) {
  // PR_TRUE has the signatures checked as well. The null last argument reaches the password
  // callback, which then supplies no password.
  return CERT_VerifyCertNow(CERT_GetDefaultCertDB(), certificate, PR_TRUE, usage, nullptr) == SECSuccess;
}

// A negative value marks a usage with no NSS counterpart; it must not be passed on to NSS.
bool IsKnownUsage(SECCertUsage usage) { return static_cast<int>(usage) >= 0; }

// The store's user certificates that fit a usage; none for a usage outside the table, and
// none when NSS hands back an empty list.
QUIB::TCustomPtr<CERTCertList> FindUserCerts(SECCertUsage usage) {
  QUIB::TCustomPtr<CERTCertList> list;
  if (IsKnownUsage(usage)) {
    // The two PR_FALSE ask for every certificate of a shared nickname and for expired ones too, so
    // callers that want valid ones must test with VerifiesNow.
    list.Attach(
        CERT_FindUserCertsByUsage(CERT_GetDefaultCertDB(), usage, PR_FALSE, PR_FALSE, nullptr));
  }
  if (list && CERT_LIST_EMPTY(list.Get())) list.Attach(nullptr);
  return list;
}

}  // namespace

TNssImpl* TNssImpl::GetInstance() {
  std::lock_guard<std::mutex> guard(g_instanceLock);
  if (!g_instance) g_instance = new TNssImpl();
  return g_instance;
}

// Never creates the object, so the result may be null.
TNssImpl* TNssImpl::CurrentInstance() {
  std::lock_guard<std::mutex> guard(g_instanceLock);
  return g_instance;
}

TNssImpl::~TNssImpl() {
  // The shutdown comes before g_instanceLock is taken, so the lock is held only to clear the
  // pointer, and only if it still names this object.
  if (m_inited) InternalShutDown();
  ReleaseCache();
  std::lock_guard<std::mutex> guard(g_instanceLock);
  if (g_instance == this) g_instance = nullptr;
}

HRESULT TNssImpl::Init(const char16_t* folder) {
  if (m_inited) return S_FALSE;
  if (!NssDLLoadAll()) return kNssNotLoaded;
  TNssText path(folder);
  // A module list means NSS already runs in this process. It is then used as it is, and
  // m_startedHere stays false so that shutdown leaves it running. An empty folder also skips the
  // start, and Init still returns S_OK.
  if (!SECMOD_GetDefaultModuleList() && !path.IsEmpty()) {
    const HRESULT hr = StartNss(path.Get());
    if (FAILED(hr)) {
      // Gives back the use taken by NssDLLoadAll, keeping loads and frees paired.
      NssDLFreeAll();
      return hr;
    }
  }
  m_inited = true;
  return S_OK;
}

HRESULT TNssImpl::StartNss(const char* folder) {
  if (NSS_InitReadWrite(folder) != SECSuccess) return E_FAIL;
  PK11_SetPasswordFunc(&TNssImpl::PK11PasswordCallback);
  PORT_SetUCS2_ASCIIConversionFunction(&TNssImpl::PORTConvertCallback);
  static constexpr long kPkcs12Ciphers[] = {PKCS12_RC4_40,     PKCS12_RC4_128, PKCS12_RC2_CBC_40,
                                            PKCS12_RC2_CBC_128, PKCS12_DES_56,  PKCS12_DES_EDE3_168};
  for (long cipher : kPkcs12Ciphers) SEC_PKCS12EnableCipher(cipher, PR_TRUE);
  SEC_PKCS12SetPreferredCipher(PKCS12_DES_EDE3_168, PR_TRUE);
  NSS_SetDomesticPolicy();
  SSL_ConfigServerSessionIDCache(0, 0, 0, nullptr);
  // The result is ignored: a missing roots module does not stop NSS from starting.
  InstallLoadableRoots();
  // Set only once NSS is up, since this flag is what makes InternalShutDown call NSS_Shutdown.
  m_startedHere = true;
  return S_OK;
}

HRESULT TNssImpl::InstallLoadableRoots() {
  QUIB::TCustomPtr<PK11SlotList> slots(PK11_GetAllTokens(CKM_INVALID_MECHANISM, PR_FALSE, PR_FALSE, nullptr));
  for (PK11SlotListElement* element = slots ? slots->head : nullptr; element; element = element->next) {
    // One token that already holds root certificates is enough; a second roots module is not
    // added.
    if (PK11_HasRootCerts(element->slot)) return S_OK;
  }
  const char* name = "Builtin Roots Module";
  QUIB::TCustomPtr<char> path(PR_GetLibraryName("", "nssckbi"));
  if (!path) return S_OK;
  // With a leading slash the loader would take the name as an absolute path; without it the
  // library is searched for by name. The pointer runs into path's buffer, so path must outlive its
  // use.
  const char* file = path.Get()[0] == '/' ? path.Get() + 1 : path.Get();
  int type = 0;
  SECMOD_DeleteModule(name, &type);  // a module left under that name goes first
  SECMOD_AddNewModule(name, file, 0, 0);
  return S_OK;
}

HRESULT TNssImpl::InternalShutDown() {
  if (!m_inited) return S_FALSE;
  // NSS_Shutdown fails while certificate references are outstanding, so the cached ones go first.
  ReleaseCache();
  if (m_startedHere) {
    SSL_ClearSessionCache();
    SSL_ShutdownServerSessionIDCache();
    PK11_LogoutAll();
    // Both flags stay set on this path, so a later call can try again; the cache is already empty
    // by then.
    if (NSS_Shutdown() != SECSuccess) return E_FAIL;  // still in use: stays loaded
    m_startedHere = false;
  }
  // Has to follow the NSS calls above, because the last free clears the bindings they go through.
  NssDLFreeAll();
  m_inited = false;
  return S_OK;
}

void TNssImpl::ReleaseCache() {
  while (!m_cache.IsEmpty()) CERT_DestroyCertificate(m_cache.RemoveHead());
}

// NSS passes on the argument given to the call that needs a password, such as the text from
// Authenticate. NSS frees the result, hence the copy. Returning null on a retry ends the attempt
// instead of offering the same wrong password again.
char* TNssImpl::PK11PasswordCallback(PK11SlotInfo* /*slot*/, PRBool retry, void* argument) {
  if (!argument || retry) return nullptr;
  return PL_strdup(static_cast<const char*>(argument));
}

PRBool TNssImpl::PORTConvertCallback(PRBool /*toUnicode*/, unsigned char* input, unsigned int inputLength,
                                     unsigned char* output, unsigned int outputCapacity,
                                     unsigned int* outputLength, PRBool /*swapBytes*/) {
  // Copies the bytes one for one in either direction, without widening or swapping them; input
  // longer than the output buffer is refused before anything is written.
  if (inputLength > outputCapacity || !outputLength) return PR_FALSE;
  for (unsigned int i = 0; i < inputLength; ++i) output[i] = input[i];
  *outputLength = inputLength;
  return PR_TRUE;
}

// ---------------------------------------------------------------------------------------
// Key store

HRESULT TNssImpl::NeedPasswordInit() {
  if (!m_inited) return E_UNEXPECTED;
  QUIB::TCustomPtr<PK11SlotInfo> slot(PK11_GetInternalKeySlot());
  if (!slot) return E_FAIL;
  // S_OK means that a password still has to be set, S_FALSE that there is one. Both count as
  // success, so callers must compare the value itself.
  return PK11_NeedUserInit(slot.Get()) ? S_OK : S_FALSE;
}

HRESULT TNssImpl::InitPassword(const char16_t* password) {
  if (!m_inited) return E_UNEXPECTED;
  QUIB::TCustomPtr<PK11SlotInfo> slot(PK11_GetInternalKeySlot());
  if (!slot) return E_FAIL;
  // An existing password is left alone and reported as S_FALSE.
  if (!PK11_NeedUserInit(slot.Get())) return S_FALSE;
  TNssText text(password);
  return PK11_InitPin(slot.Get(), nullptr, text.Get()) == SECSuccess ? S_OK : E_FAIL;
}

HRESULT TNssImpl::Authenticate(const char16_t* password) {
  if (!m_inited) return E_UNEXPECTED;
  QUIB::TCustomPtr<PK11SlotInfo> slot(PK11_GetInternalKeySlot());
  if (!slot) return E_FAIL;
  TNssText text(password);
  // The text travels as the callback argument, so it must stay alive during the call;
  // PK11PasswordCallback copies it.
  return PK11_Authenticate(slot.Get(), PR_TRUE, text.Get()) == SECSuccess ? S_OK : E_FAIL;
}

HRESULT TNssImpl::ResetStore() {
  if (!m_inited) return E_UNEXPECTED;
  QUIB::TCustomPtr<PK11SlotInfo> slot(PK11_GetInternalKeySlot());
  if (!slot) return E_FAIL;
  // Destructive: the token's private keys and password are lost, and InitPassword has to set a new
  // password afterwards.
  return PK11_ResetToken(slot.Get(), nullptr) == SECSuccess ? S_OK : E_FAIL;
}

HRESULT TNssImpl::SeedRandom(const unsigned char* data, int length) {
  if (!m_inited) return E_UNEXPECTED;
  QUIB::TCustomPtr<PK11SlotInfo> slot(PK11_GetInternalSlot());
  if (!slot) return E_FAIL;
  // The cast only satisfies NSS's signature. The outcome of the seeding is not reported; S_OK says
  // that the slot was found.
  PK11_SeedRandom(slot.Get(), const_cast<unsigned char*>(data), length);
  return S_OK;
}

// ---------------------------------------------------------------------------------------
// Certificates

CERTCertificate* TNssImpl::FindCertificate(const char16_t* nickname, SECCertUsage usage) {
  if (!IsKnownUsage(usage)) return nullptr;
  TNssText name(nickname);
  // Serves as an existence test; the certificate itself is not used, because the choice is made
  // from the full list below.
  QUIB::TCustomPtr<CERTCertificate> any(PK11_FindCertFromNickname(name.Get(), nullptr));
  if (!any) return nullptr;
  QUIB::TCustomPtr<CERTCertList> list(PK11_FindCertsFromNickname(name.Get(), nullptr));
  if (!list || CERT_FilterCertListByUsage(list.Get(), usage, PR_FALSE) != SECSuccess) return nullptr;
  for (CERTCertListNode* node = CERT_LIST_HEAD(list.Get()); !CERT_LIST_END(node, list.Get());
       node = CERT_LIST_NEXT(node)) {
    // The list releases its certificates on return, so the match gets a reference of its own,
    // which the caller must release. The first match in list order wins.
    if (IsUserCertificate(node->cert) && VerifiesNow(node->cert, usage)) return CERT_DupCertificate(node->cert);
  }
  return nullptr;
}

HRESULT TNssImpl::GetCertificate(const char16_t* nickname, CertificateUsage usage, IX509Certificate** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_inited) return E_UNEXPECTED;
  QUIB::TCustomPtr<CERTCertificate> found(FindCertificate(nickname, TSecNssHelper::CertUsageFromType(usage)));
  if (!found) return E_FAIL;
  return TSecNssHelper::NssCertToCert(found.Get(), out);
}

HRESULT TNssImpl::GetAllCertificateNames(CertificateUsage usage, IStringList** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_inited) return E_UNEXPECTED;
  const SECCertUsage nssUsage = TSecNssHelper::CertUsageFromType(usage);
  QUIB::TCustomPtr<CERTCertList> list = FindUserCerts(nssUsage);
  KVET::CComPtr<IStringList> names;
  // No candidate at all gives E_FAIL, but candidates that are all skipped below give S_OK with an
  // empty list.
  if (!list || FAILED(CreateStringList(&names)) || !names) return E_FAIL;
  for (CERTCertListNode* node = CERT_LIST_HEAD(list.Get()); !CERT_LIST_END(node, list.Get());
       node = CERT_LIST_NEXT(node)) {
    // Certificates that share a nickname each add it, so a name can appear more than once.
    if (!node->cert->nickname || !VerifiesNow(node->cert, nssUsage)) continue;
    const QUIB::TBstr nickname(node->cert->nickname, u"utf-8");
    if (FAILED(names->AddString(nickname.GetString()))) return E_FAIL;
  }
  *out = names.Detach();
  return S_OK;
}

HRESULT TNssImpl::GetAllCertificates(CertificateUsage usage, bool validOnly, IObjectList** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_inited) return E_UNEXPECTED;
  const SECCertUsage nssUsage = TSecNssHelper::CertUsageFromType(usage);
  QUIB::TCustomPtr<CERTCertList> list = FindUserCerts(nssUsage);
  KVET::CComPtr<IObjectList> objects;
  if (!list || FAILED(CreateObjectList(&objects)) || !objects) return E_FAIL;
  for (CERTCertListNode* node = CERT_LIST_HEAD(list.Get()); !CERT_LIST_END(node, list.Get());
       node = CERT_LIST_NEXT(node)) {
    if (validOnly && !VerifiesNow(node->cert, nssUsage)) continue;
    KVET::CComPtr<IX509Certificate> certificate;
    // A certificate that cannot be converted is left out, while a failed AddObject ends the call
    // and drops the whole list.
    if (FAILED(TSecNssHelper::NssCertToCert(node->cert, &certificate))) continue;
    if (FAILED(objects->AddObject(certificate))) return E_FAIL;
  }
  *out = objects.Detach();
  return S_OK;
}

HRESULT TNssImpl::GetCertificateChain(IX509Certificate* certificate, bool includeRoot, IObjectList** out) {
  if (!m_inited) return E_UNEXPECTED;
  if (!certificate) return E_POINTER;
  return certificate->GetChain(includeRoot, out);
}

HRESULT TNssImpl::VerifyCertificate(IX509Certificate* certificate, CertificateUsage usage) {
  if (!m_inited) return E_UNEXPECTED;
  if (!certificate) return E_POINTER;
  return certificate->Verify(usage);
}

HRESULT TNssImpl::CacheCertificate(IX509Certificate* certificate, IObjectList* /*list*/) {
  if (!m_inited) return E_UNEXPECTED;
  if (!certificate) return E_POINTER;
  return certificate->Cache();
}

HRESULT TNssImpl::AddCertToCache(CERTCertificate* certificate) {
  if (!certificate || m_cache.Find(certificate)) return S_OK;
  // The cache holds its own reference, given back by ReleaseCache, or right here when the append
  // fails.
  CERTCertificate* kept = CERT_DupCertificate(certificate);
  if (kept && !m_cache.AddTail(kept)) CERT_DestroyCertificate(kept);
  return S_OK;
}

// ---------------------------------------------------------------------------------------
// Trust

HRESULT TNssImpl::IsCertificateTrusted(IX509Certificate* certificate, uint32_t /*flags*/,
                                       bool* forSessionOnly) {
  CERTCertificate* raw = nullptr;
  if (FAILED(TSecNssHelper::CertToNssCert(certificate, &raw))) return E_FAIL;
  QUIB::TCustomPtr<CERTCertificate> nss(raw);
  CERTCertTrust trust{};
  if (CERT_GetCertTrust(nss.Get(), &trust) != SECSuccess) return E_FAIL;
  // Written before the trust test, so it is also set when the result is S_FALSE; on E_FAIL it is
  // untouched.
  if (forSessionOnly) *forSessionOnly = nss->keepSession != PR_FALSE;
  return (trust.emailFlags & kPeerTrust) ? S_OK : S_FALSE;
}

HRESULT TNssImpl::TrustCertificateForSession(IX509Certificate* certificate, uint32_t /*flags*/) {
  CERTCertificate* raw = nullptr;
  if (FAILED(TSecNssHelper::CertToNssCert(certificate, &raw))) return E_FAIL;
  QUIB::TCustomPtr<CERTCertificate> nss(raw);
  nss->keepSession = PR_TRUE;
  if (!nss->trust) {
    // Allocated from the certificate's own arena, so it is freed together with the certificate and
    // must not be freed separately.
    nss->trust = static_cast<CERTCertTrust*>(PORT_ArenaZAlloc(nss->arena, sizeof(CERTCertTrust)));
    if (!nss->trust) return E_FAIL;
  }
  // The fields are SSL, email and object signing in that order, so only email gets the flags and
  // the other two are cleared. This changes the record in memory; CERT_ChangeCertTrust is not
  // called.
  return CERT_DecodeTrustString(nss->trust, ",P,") == SECSuccess ? S_OK : E_FAIL;
}

HRESULT TNssImpl::TrustRootCertificate(IX509Certificate* certificate, uint32_t flags) {
  CERTCertificate* raw = nullptr;
  if (FAILED(TSecNssHelper::CertToNssCert(certificate, &raw))) return E_FAIL;
  QUIB::TCustomPtr<CERTCertificate> nss(raw);
  // Trust is changed on the certificate NSS finds for the same DER bytes; if it finds none, the
  // call fails.
  QUIB::TCustomPtr<CERTCertificate> stored(CERT_FindCertByDERCert(CERT_GetDefaultCertDB(), &nss->derCert));
  if (!stored) return E_FAIL;
  CERTCertTrust trust{};
  // Without a trust record the flags start from zero; otherwise the bits below are added to those
  // present.
  if (CERT_GetCertTrust(stored.Get(), &trust) != SECSuccess) trust = CERTCertTrust{};
  // The flags combine: 3 marks the root for SSL and email and leaves object signing as it was.
  if (flags & 1) trust.sslFlags |= kCaTrust;
  if (flags & 2) trust.emailFlags |= kCaTrust;
  if (flags & 4) trust.objectSigningFlags |= kCaTrust;
  return CERT_ChangeCertTrust(CERT_GetDefaultCertDB(), stored.Get(), &trust) == SECSuccess ? S_OK : E_FAIL;
}

}  // namespace ZOLT
