// TNssImpl: PKCS#12 import and export, certificate packages and certificate requests.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/net/kemo.h"
#include "core/net/wipe.h"
#include "core/security/nss_impl.h"
#include "core/security/sec_nss_helper.h"
#include "runtime/encoding.h"

namespace ZOLT {
namespace {

constexpr HRESULT kBadPassword = ZOLT_E_PKCS12_PASSWORD;
// Stands in for a null or empty nickname given to ImportCertificates.
constexpr char kDefaultNickname[] = "Imported Certificate";
constexpr char kDefaultPackageTemplate[] = "%s's %s ID";
constexpr size_t kMaxNickname = 255;
// The standard public exponent: NSS refuses smaller ones for new keys.
constexpr unsigned long kRsaExponent = 0x10001;

// The default nickname of the import under way (NSS gives the collision callback a
// certificate as its argument, not our context).
const char* g_importNickname = nullptr;

// Null and text that cannot be converted both give an empty string, so callers cannot tell them
// apart. As a path, an empty string simply fails to open.
std::string SystemText(const char16_t* text) {
  const QUIB::TConvertFromUcs2 converted(text ? text : u"", QUIB::kSystemEncoding);
  return converted.m_bytes ? std::string(converted.m_bytes) : std::string();
}

// The password as NSS wants it for PKCS#12, wiped when done.
class TPasswordItem {
 public:
  // A password that cannot be converted leaves the item null, so callers have to test Get() before
  // they hand it to NSS.
  explicit TPasswordItem(const char16_t* password) {
    SECItem* raw = nullptr;
    TSecNssHelper::StringToNssItem(password, &raw);
    m_item.Attach(raw);
  }
  SECItem* Get() const { return m_item.Get(); }

 private:
  QUIB::TCustomPtr<SECItem> m_item;  // freed with SECITEM_ZfreeItem, which clears it
};

// The nickname, or "<nickname> #n" with the first n from 2 that no certificate of the
// default database has.
char* CheckNickname(const char* nickname) {
  // The plain nickname is tried first. If "Mail" is taken, the counter goes from 1 to 2 and "Mail
  // #2" is tried, then "Mail #3". The suffix is always put on the original nickname, so suffixes
  // do not pile up. The caller frees the returned copy.
  std::string candidate = nickname;
  for (int counter = 1;; ) {
    QUIB::TCustomPtr<CERTCertificate> taken(CERT_FindCertByNickname(CERT_GetDefaultCertDB(), candidate.c_str()));
    if (!taken) break;
    char formatted[kMaxNickname + 1];
    std::snprintf(formatted, sizeof(formatted), "%s #%d", nickname, ++counter);
    candidate = formatted;
  }
  return PL_strdup(candidate.c_str());
}

// NSS calls this during SEC_PKCS12DecoderValidateBags for a certificate whose nickname is missing
// or already in use. The returned item passes to NSS.
SECItem* NicknameCollision(SECItem* oldNickname, PRBool* cancel, void* /*certificate*/) {
  if (!cancel) return nullptr;
  *cancel = PR_FALSE;
  std::string name;
  if (oldNickname && oldNickname->data && oldNickname->len > 0) {
    // The length of the item may include a terminator, which would end up in the middle of the
    // name once a suffix is added. The five bytes "Mail" plus NUL become the four of "Mail".
    name.assign(reinterpret_cast<const char*>(oldNickname->data), oldNickname->len);
    name.resize(name.find('\0') == std::string::npos ? name.size() : name.find('\0'));
  } else {
    name = g_importNickname ? g_importNickname : kDefaultNickname;
  }
  QUIB::TCustomPtr<char> unique(CheckNickname(name.c_str()));
  if (!unique) return nullptr;
  const size_t length = std::char_traits<char>::length(unique.Get());
  // The extra byte is the terminator, which the item's length includes: "Mail #2" gives 8.
  SECItem* item = SECITEM_AllocItem(nullptr, nullptr, static_cast<unsigned>(length + 1));
  if (!item) return nullptr;
  std::char_traits<char>::copy(reinterpret_cast<char*>(item->data), unique.Get(), length + 1);
  return item;
}

// Reads the last NSS error of this thread, so no NSS call may run between the failing step and
// this one.
HRESULT ImportFailure() { return PORT_GetError() == SEC_ERROR_BAD_PASSWORD ? kBadPassword : E_FAIL; }

// A file of 10000 bytes arrives as reads of 4096, 4096 and 1808, then 0 ends the loop. A read
// interrupted by a signal is repeated. If fstat fails, the loop does not run at all.
bool ReadWholeFile(const std::string& path, std::string* bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0;
  bytes->clear();
  char chunk[4096];
  while (ok) {
    const ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    bytes->append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  // The size taken before reading must match what was read. This refuses a file that grew or
  // shrank meanwhile, and a pipe or device that reports size 0 yet delivers data.
  return ok && bytes->size() == static_cast<size_t>(info.st_size);
}

// The PKCS#12 file is written to a private temporary file beside the target and renamed
// over it only when every byte was written.
class TPrivateFileWriter {
 public:
  // The temporary file lies in the target's folder because rename cannot cross file systems.
  // mkstemp replaces the six X in place, so m_temp then holds the real name for the rename or the
  // removal.
  explicit TPrivateFileWriter(const std::string& path) : m_path(path), m_temp(path + ".XXXXXX") {
    m_fd = ::mkstemp(m_temp.data());  // mode 0600
  }
  // An export given up before Commit leaves no file behind. After a commit the descriptor is -1
  // and nothing is left to do.
  ~TPrivateFileWriter() {
    if (m_fd >= 0) ::close(m_fd);
    if (!m_done && m_fd >= 0) ::unlink(m_temp.c_str());
  }
  TPrivateFileWriter(const TPrivateFileWriter&) = delete;
  TPrivateFileWriter& operator=(const TPrivateFileWriter&) = delete;

  bool IsOpen() const { return m_fd >= 0; }
  // The signature is the one SEC_PKCS12Encode wants for its output callback. It returns nothing,
  // so a failure is kept in m_failed for Commit to report.
  static void Write(void* argument, const char* data, unsigned long length) {
    auto* self = static_cast<TPrivateFileWriter*>(argument);
    while (!self->m_failed && length > 0) {
      // A write may take only part of the data: of 5000 bytes it may accept 3000, and the next
      // round offers the other 2000. A result of 0 counts as failure, since repeating it could go
      // on for ever.
      const ssize_t n = ::write(self->m_fd, data, length);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        self->m_failed = true;
        break;
      }
      data += n;
      length -= static_cast<unsigned long>(n);
    }
  }
  // The data is flushed to disk before the rename, so that a crash does not leave the target's
  // name on a file with missing content. The old target stays as it was until the rename succeeds.
  bool Commit() {
    if (m_failed || ::fsync(m_fd) != 0 || ::close(m_fd) != 0) return false;
    m_fd = -1;
    // The descriptor is already -1 here, so the destructor would not remove the temporary file; a
    // failed rename has to do it itself.
    if (::rename(m_temp.c_str(), m_path.c_str()) != 0) {
      ::unlink(m_temp.c_str());
      return false;
    }
    m_done = true;
    return true;
  }

 private:
  std::string m_path;
  std::string m_temp;
  int m_fd = -1;
  bool m_failed = false;
  bool m_done = false;
};

// Fills only the first two "%s" of the template with the name and the organisation;
// everything else is copied as it stands. At most 255 bytes.
std::string FillTemplate(const std::string& pattern, const char* name, const char* organisation) {
  // A null name or organisation still uses up its place, as empty text, so the organisation never
  // moves into the first "%s".
  const char* values[] = {name ? name : "", organisation ? organisation : ""};
  std::string out;
  size_t used = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // With the name "web" and the organisation "Root", the default template "%s's %s ID" gives
    // "web's Root ID". Inserted text is not scanned again, so a "%s" within a name stays as it is,
    // and so does a third one in the template.
    if (used < 2 && pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's') {
      out += values[used++];
      ++i;
    } else {
      out += pattern[i];
    }
  }
  if (out.size() > kMaxNickname) out.resize(kMaxNickname);
  return out;
}

// The items and their bytes live in the arena, which the caller owns and must keep for as long as
// the items are used.
struct TPackage {
  PLArenaPool* arena;
  SECItem* items = nullptr;
  int count = 0;
  int capacity = 0;
};

// Called by CERT_DecodeCertPackage with the certificates it found. Their bytes belong to the
// decoder, so they are copied into the caller's arena. The count is set last: after a failed copy
// it is still 0.
SECStatus CollectCertificates(void* argument, SECItem** certificates, int count) {
  auto* package = static_cast<TPackage*>(argument);
  if (count <= 0 || !certificates) return SECFailure;
  package->items = static_cast<SECItem*>(PORT_ArenaZAlloc(package->arena, sizeof(SECItem) * static_cast<size_t>(count)));
  if (!package->items) return SECFailure;
  for (int i = 0; i < count; ++i) {
    if (SECITEM_CopyItem(package->arena, &package->items[i], certificates[i]) != SECSuccess) return SECFailure;
  }
  package->count = count;
  return SECSuccess;
}

}  // namespace

HRESULT TNssImpl::ImportCertificates(const char16_t* file, const char16_t* password, const char16_t* nickname,
                                     IObjectList** out) {
  if (out) *out = nullptr;
  if (!m_inited) return E_UNEXPECTED;
  QUIB::TCustomPtr<PK11SlotInfo> slot(PK11_GetInternalKeySlot());
  std::string bytes;
  if (!slot || !file || !ReadWholeFile(SystemText(file), &bytes)) return E_FAIL;
  TPasswordItem secret(password);
  if (!secret.Get()) return E_FAIL;
  const std::string defaultNickname = nickname && nickname[0] ? SystemText(nickname) : kDefaultNickname;
  QUIB::TCustomPtr<SEC_PKCS12DecoderContext> decoder(
      SEC_PKCS12DecoderStart(secret.Get(), slot.Get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!decoder) return ImportFailure();
  // Points into the local string, so it is set only around the decoder calls and cleared before
  // the method can return. As it is a global, two imports must not overlap.
  g_importNickname = defaultNickname.c_str();
  // NSS needs these steps in this order, and the first failure skips the rest. Verify checks the
  // integrity under the password before anything is stored; ValidateBags settles the nicknames;
  // ImportBags writes to the store.
  const bool imported =
      SEC_PKCS12DecoderUpdate(decoder.Get(), reinterpret_cast<unsigned char*>(bytes.data()),
                              static_cast<unsigned long>(bytes.size())) == SECSuccess &&
      SEC_PKCS12DecoderVerify(decoder.Get()) == SECSuccess &&
      SEC_PKCS12DecoderValidateBags(decoder.Get(), &NicknameCollision) == SECSuccess &&
      SEC_PKCS12DecoderImportBags(decoder.Get()) == SECSuccess;
  g_importNickname = nullptr;
  ZoltWipe(bytes.data(), bytes.size());
  if (!imported) return ImportFailure();
  KVET::CComPtr<IObjectList> list;
  if (FAILED(CreateObjectList(&list)) || !list) return E_FAIL;
  HRESULT result = S_OK;
  QUIB::TCustomPtr<CERTCertList> certificates(SEC_PKCS12DecoderGetCerts(decoder.Get()));
  for (CERTCertListNode* node = certificates ? CERT_LIST_HEAD(certificates.Get()) : nullptr;
       node && !CERT_LIST_END(node, certificates.Get()); node = CERT_LIST_NEXT(node)) {
    // The copy in the default database is looked up because its trust flags tell, after the
    // import, whether it is a user certificate. The CA certificates of the file lack CERTDB_USER
    // and are left out of the list.
    QUIB::TCustomPtr<CERTCertificate> stored(CERT_FindCertByDERCert(CERT_GetDefaultCertDB(), &node->cert->derCert));
    if (!stored || !stored->trust || !(stored->trust->emailFlags & CERTDB_USER)) continue;
    KVET::CComPtr<IX509Certificate> certificate;
    // A certificate that cannot be converted makes the result E_FAIL, but the loop goes on and the
    // caller still gets the list of the others. The import itself is not undone.
    if (FAILED(TSecNssHelper::NssCertToCert(stored.Get(), &certificate)) || FAILED(list->AddObject(certificate)))
      result = E_FAIL;
  }
  if (out) *out = list.Detach();
  return result;
}

HRESULT TNssImpl::ExportNssCertificates(const char16_t* file, const char16_t* password,
                                        CERTCertificate* const* certificates, int count,
                                        const char16_t* storePassword) {
  // The tokens are logged out first, so the keys are locked again when Authenticate is called and
  // the export does not rest on an earlier unlocking. The store stays logged out if that call
  // fails.
  for (int i = 0; i < count; ++i) {
    if (certificates[i]->slot) PK11_Logout(certificates[i]->slot);
  }
  const HRESULT unlocked = Authenticate(storePassword);
  if (FAILED(unlocked)) return unlocked;
  TPasswordItem secret(password);
  QUIB::TCustomPtr<SEC_PKCS12ExportContext> context(SEC_PKCS12CreateExportContext(nullptr, nullptr, nullptr, nullptr));
  if (!secret.Get() || !context ||
      SEC_PKCS12AddPasswordIntegrity(context.Get(), secret.Get(), SEC_OID_SHA1) != SECSuccess)
    return E_FAIL;
  // Where policy or FIPS mode rules out the encrypted safe, the certificates share the safe of the
  // keys.
  const bool plainCertificates = !SEC_PKCS12IsEncryptionAllowed() || PK11_IsFIPS();
  for (int i = 0; i < count; ++i) {
    // The safe itself is unencrypted, but the private key in it is not in the clear: PR_TRUE below
    // makes NSS wrap the key under the file's password with triple DES.
    SEC_PKCS12SafeInfo* keySafe = SEC_PKCS12CreateUnencryptedSafe(context.Get());
    SEC_PKCS12SafeInfo* certificateSafe =
        plainCertificates ? keySafe
                          : SEC_PKCS12CreatePasswordPrivSafe(context.Get(), secret.Get(),
                                                             SEC_OID_PKCS12_V2_PBE_WITH_SHA1_AND_40_BIT_RC2_CBC);
    if (!keySafe || !certificateSafe ||
        SEC_PKCS12AddCertAndKey(context.Get(), certificateSafe, nullptr, certificates[i], CERT_GetDefaultCertDB(),
                                keySafe, nullptr, PR_TRUE, secret.Get(),
                                SEC_OID_PKCS12_V2_PBE_WITH_SHA1_AND_3KEY_TRIPLE_DES_CBC) != SECSuccess)
      return E_FAIL;
  }
  if (!file) return E_FAIL;
  // The target is touched only after all certificates and keys were added. A failed write does not
  // show in the result of SEC_PKCS12Encode, so Commit has to be checked as well.
  TPrivateFileWriter writer(SystemText(file));
  if (!writer.IsOpen() ||
      SEC_PKCS12Encode(context.Get(), &TPrivateFileWriter::Write, &writer) != SECSuccess || !writer.Commit())
    return E_FAIL;
  return S_OK;
}

HRESULT TNssImpl::ExportCertificates(const char16_t* file, const char16_t* password,
                                     const char16_t* encryptionNickname, const char16_t* signingNickname,
                                     const char16_t* storePassword) {
  if (!m_inited) return E_UNEXPECTED;
  QUIB::TCustomPtr<CERTCertificate> encryption(FindCertificate(encryptionNickname, certUsageEmailRecipient));
  QUIB::TCustomPtr<CERTCertificate> signing(FindCertificate(signingNickname, certUsageEmailSigner));
  if (!encryption || !signing) return E_FAIL;
  // One certificate may serve both usages. The two pointers are then equal and the count is 1, so
  // that it does not go into the file twice.
  CERTCertificate* const both[] = {encryption.Get(), signing.Get()};
  return ExportNssCertificates(file, password, both, encryption.Get() == signing.Get() ? 1 : 2, storePassword);
}

HRESULT TNssImpl::ExportCertificates2(const char16_t* file, const char16_t* password, IObjectList* certificates,
                                      const char16_t* storePassword) {
  if (!m_inited) return E_UNEXPECTED;
  if (!certificates) return E_POINTER;
  int32_t count = 0;
  if (FAILED(certificates->GetCount(&count)) || count < 0) return E_INVALIDARG;
  // The first vector holds the references until the export is over; the second holds the same
  // pointers in the plain form that ExportNssCertificates takes. A bad entry ends the method
  // before the store is logged out or a file is created.
  std::vector<QUIB::TCustomPtr<CERTCertificate>> owned;
  std::vector<CERTCertificate*> array;
  for (int32_t i = 0; i < count; ++i) {
    KVET::CComPtr<IX509Certificate> certificate;
    CERTCertificate* nss = nullptr;
    if (FAILED(certificates->GetObjectWithInterface(i, IID_IX509Certificate, reinterpret_cast<void**>(&certificate))) ||
        !certificate || FAILED(TSecNssHelper::CertToNssCert(certificate, &nss)))
      return E_INVALIDARG;
    owned.emplace_back(nss);
    array.push_back(nss);
  }
  return ExportNssCertificates(file, password, array.data(), count, storePassword);
}

HRESULT TNssImpl::ImportCertificatePackage(IBuffer* package, const char16_t* nicknameTemplate) {
  if (!m_inited) return E_UNEXPECTED;
  SECItem* raw = nullptr;
  if (FAILED(TSecNssHelper::BufferToNssItem(package, &raw))) return E_FAIL;
  QUIB::TCustomPtr<SECItem> item(raw);
  QUIB::TCustomPtr<PLArenaPool> arena(PORT_NewArena(2048));
  if (!arena) return E_FAIL;
  TPackage collected{arena.Get()};
  if (CERT_DecodeCertPackage(reinterpret_cast<char*>(item->data), static_cast<int>(item->len),
                             &CollectCertificates, &collected) != SECSuccess ||
      collected.count < 1)
    return E_FAIL;
  QUIB::TCustomPtr<CERTCertificate> certificate(TSecNssHelper::CreateNssCert(&collected.items[0]));
  if (!certificate) return E_FAIL;
  // Finds the token holding the private key that belongs to the certificate, such as one made by
  // CreateCertificateRequest. Without that key nothing is imported.
  QUIB::TCustomPtr<PK11SlotInfo> slot(PK11_KeyForCertExists(certificate.Get(), nullptr, nullptr));
  if (!slot) return E_FAIL;
  QUIB::TCustomPtr<char> nickname;
  // A certificate that already has a nickname in NSS keeps it; the template and the search for a
  // free name serve only for one without.
  if (certificate->nickname) {
    nickname.Attach(PL_strdup(certificate->nickname));
  } else {
    QUIB::TCustomPtr<char> name(CERT_GetCommonName(&certificate->subject));
    QUIB::TCustomPtr<char> organisation(CERT_GetOrgName(&certificate->issuer));
    const std::string pattern =
        nicknameTemplate && nicknameTemplate[0] ? SystemText(nicknameTemplate) : kDefaultPackageTemplate;
    nickname.Attach(CheckNickname(FillTemplate(pattern, name.Get(), organisation.Get()).c_str()));
  }
  if (!nickname) return E_FAIL;
  QUIB::TCustomPtr<PK11SlotInfo> imported(PK11_ImportCertForKey(certificate.Get(), nickname.Get(), nullptr));
  if (!imported) return E_FAIL;
  // Of three certificates, items 1 and 2 are imported here as CA certificates. The user
  // certificate is already stored by now, and a failure here does not take it out again.
  if (collected.count > 1 &&
      CERT_ImportCAChain(collected.items + 1, collected.count - 1, certUsageUserCertImport) != SECSuccess)
    return E_FAIL;
  return S_OK;
}

HRESULT TNssImpl::CreateCertificateRequest(const char16_t* commonName, int /*reserved*/, int keyBits,
                                           IBuffer** out) {
  if (out) *out = nullptr;
  if (!m_inited) return E_UNEXPECTED;
  if (!out) return E_POINTER;
  QUIB::TCustomPtr<PK11SlotInfo> slot(PK11_GetInternalKeySlot());
  if (!slot) return E_FAIL;
  QUIB::TCustomPtr<CERTName> subject(CERT_AsciiToName(("CN=" + SystemText(commonName)).c_str()));
  if (!subject) return E_FAIL;
  PK11RSAGenParams parameters{keyBits, kRsaExponent};
  SECKEYPublicKey* rawPublic = nullptr;
  // The first PR_TRUE makes the pair permanent, the second makes the private key sensitive. The
  // key stays in the store when the local owner is released, also if a later step fails, and
  // ImportCertificatePackage looks for it there.
  QUIB::TCustomPtr<SECKEYPrivateKey> privateKey(PK11_GenerateKeyPair(
      slot.Get(), CKM_RSA_PKCS_KEY_PAIR_GEN, &parameters, &rawPublic, PR_TRUE, PR_TRUE, nullptr));
  QUIB::TCustomPtr<SECKEYPublicKey> publicKey(rawPublic);
  if (!privateKey || !publicKey) return E_FAIL;
  QUIB::TCustomPtr<CERTSubjectPublicKeyInfo> keyInfo(SECKEY_CreateSubjectPublicKeyInfo(publicKey.Get()));
  if (!keyInfo) return E_FAIL;
  QUIB::TCustomPtr<CERTCertificateRequest> request(
      CERT_CreateCertificateRequest(subject.Get(), keyInfo.Get(), nullptr));
  if (!request) return E_FAIL;
  // This encodes only the part to be signed; SEC_DerSignData then wraps it with the algorithm and
  // the signature into the finished request.
  QUIB::TCustomPtr<SECItem> encoded(SEC_ASN1EncodeItem(nullptr, nullptr, request.Get(),
                                                       NSS_Get_CERT_CertificateRequestTemplate(nullptr, PR_TRUE)));
  if (!encoded) return E_FAIL;
  QUIB::TCustomPtr<PLArenaPool> arena(PORT_NewArena(2048));
  SECItem signedRequest{};
  // SEC_OID_UNKNOWN leaves the choice of signature algorithm to NSS, by the type of the key. The
  // signed bytes live in the arena, so it has to last until they are in the buffer.
  if (!arena || SEC_DerSignData(arena.Get(), &signedRequest, encoded->data, static_cast<int>(encoded->len),
                                privateKey.Get(), SEC_OID_UNKNOWN) != SECSuccess)
    return E_FAIL;
  return TSecNssHelper::NssItemToBuffer(&signedRequest, out);
}

HRESULT TNssImpl::ImportSelfSignedCertificate(const char16_t* /*commonName*/, int /*keyBits*/,
                                              int /*validSeconds*/, const char16_t* /*password*/,
                                              IX509Certificate** /*out*/) {
  // Not provided: nothing is generated, so no orphan key pair is left in the store.
  return m_inited ? E_NOTIMPL : E_UNEXPECTED;
}

}  // namespace ZOLT
