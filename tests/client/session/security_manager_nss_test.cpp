// The security manager and its certificate objects over the real security services on
// NSS stores made by certutil, with certificates and PKCS#12 files made by openssl.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "client/session/qel_certificate.h"
#include "client/session/qel_security_manager.h"
#include "runtime/library.h"
#include "tests/support/nss_store.h"
#include "tests/support/qel_fixture.h"
#include "tests/support/qel_prefs_hook.h"
#include "tests/support/test_pki.h"

namespace {

using QELOS::TQelCertificate;
using QELOS::TQelSecurityManager;
using QELOS::TQelSession;

// Turns each byte into one UTF-16 unit without decoding, which is correct for ASCII only; a UTF-8
// path with other characters would come out wrong.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// A trusted root and certificates of one key, each for its own uses.
struct TClientPki {
  SecTest::TTestPki pki;
  std::string signer, both, server;
  bool Make() {
    // The order matters: the strength is set before the root is made, and the root must exist
    // before it can issue anything. The first failure ends the work and returns false.
    pki.SetStrength(2048, "sha256");
    if (!pki.Start("Client Root")) return false;
    // Lacks keyEncipherment, so this certificate can sign mail but cannot be chosen for
    // encryption. That one difference from the next certificate drives the two import cases.
    if (pki.IssueV3("/CN=signer.test", "51", "keyUsage=digitalSignature\nextendedKeyUsage=emailProtection").empty())
      return false;
    // Saved at once, because LastPem speaks of the latest certificate and the next IssueV3
    // replaces it.
    signer = pki.LastPem();
    if (pki.IssueV3("/CN=both.test", "52",
                    "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=emailProtection")
            .empty())
      return false;
    both = pki.LastPem();
    // Limited to serverAuth, so checks for mail uses must refuse it. The tests look for the start
    // of its serial number, 53, later on.
    if (pki.IssueV3("/CN=server.test/O=Server Org", "53a0",
                    "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth")
            .empty())
      return false;
    server = pki.LastPem();
    return true;
  }
};

// Shared by all tests of a suite, so the keys are made once. Null means either that the tools are
// missing or that openssl failed; SetUp tells the two apart.
std::unique_ptr<TClientPki> s_pki;

class QelSecurityNssTest : public QelTest::TQelFixture {
 protected:
  // Runs once for this suite and again for the import suite derived from it, each time with new
  // keys. It cannot skip the tests itself, so it returns quietly and leaves that to SetUp.
  static void SetUpTestSuite() {
    if (!SecTest::TNssStore::Available() || !SecTest::TOpensslTool::Available()) return;
    s_pki = std::make_unique<TClientPki>();
    if (!s_pki->Make()) s_pki.reset();
  }
  static void TearDownTestSuite() { s_pki.reset(); }

  void SetUp() override {
    TQelFixture::SetUp();
    // Tested before s_pki, so that a machine without the tools skips the tests, while tools that
    // are present but fail to make certificates count as a failure.
    if (!SecTest::TNssStore::Available() || !SecTest::TOpensslTool::Available())
      GTEST_SKIP() << "certutil, pk12util or openssl is missing";
    ASSERT_TRUE(s_pki) << "openssl could not make the test certificates";
    m_session = NewSession();
    ASSERT_NE(m_session, nullptr);
    // The hook has to be in place before an identity is set, because Open passes the store's
    // folder through a preference and not as an argument.
    m_session->put_PrefsHook(&m_hook);
    m_manager = m_session->SecurityManager();
    ASSERT_NE(m_manager, nullptr);
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when no session was made. The manager is not
    // released here: the pointer is borrowed from the session and must not be used after this.
    if (m_session) m_session->Release();
    QuibDispatchMessages(-1);
    TQelFixture::TearDown();
  }

  // Opens the manager's store in folder (made by the manager when missing).
  HRESULT Open(const std::string& folder) {
    // Setting the identity is what starts the store, so the folder must be written first.
    // put_Identity can succeed although the store did not start; that outcome is fetched
    // separately with GetStartupResult.
    m_hook.values[u"qelos.folders.nss"] = Wide(folder);
    HRESULT hr = m_session->put_Identity(u"User One");
    return FAILED(hr) ? hr : m_manager->GetStartupResult();
  }
  // A certutil store with the test root trusted, opened.
  void OpenStore() {
    // An ASSERT in a helper leaves only the helper, so callers must check HasFatalFailure before
    // they go on.
    ASSERT_TRUE(m_store.Create()) << m_store.Log();
    // The trust flags are for TLS, mail and object signing in that order; C trusts the root to
    // issue server certificates and T to issue client ones. This is done before the manager opens
    // the store.
    ASSERT_TRUE(m_store.AddCertificate("Client Root", Tool().Path("ca.pem"), "CT,C,C")) << m_store.Log();
    ASSERT_EQ(Open(m_store.Dir()), S_OK);
  }
  // The certificate objects of an import of pem with its key under name.
  VARIANT Import(const std::string& pem, const std::string& name, HRESULT* result) {
    // An empty name means openssl made no file; the manager is then not called, the result is
    // E_FAIL and the variant stays empty. On success the caller owns the list and clears it.
    const std::string file = s_pki->pki.ExportPkcs12(pem, name, "p12pass", true);
    VARIANT out;
    DwemVarInit(&out);
    *result = file.empty() ? E_FAIL : m_manager->ImportCertificates(Wide(file).c_str(), u"p12pass", &out);
    return out;
  }
  // The certificate object at index of a list the manager returned (a new reference).
  static TQelCertificate* Element(const VARIANT& list, int32_t index) {
    if (list.vt != (VT_ARRAY | VT_VARIANT)) return nullptr;
    VARIANT element;
    DwemVarInit(&element);
    void* found = nullptr;
    // Any step that fails leads to a null result, which the callers catch with an ASSERT, so a
    // list of the wrong shape does not crash the test.
    if (FAILED(DwemSafeArrayGetElement(list.parray, &index, &element)) || element.vt != VT_DISPATCH ||
        FAILED(element.pdispVal->QueryInterface(QELOS::IID_TQelCertificate, &found)))
      found = nullptr;
    // The reference is taken before the element is cleared, since clearing gives up the element's
    // own. The caller can therefore clear the whole list and still use the certificate, and must
    // release it.
    if (found) static_cast<TQelCertificate*>(found)->AddRef();
    DwemVarClear(&element);
    return static_cast<TQelCertificate*>(found);
  }
  static int32_t Count(const VARIANT& list) {
    // An empty list has upper bound -1 and so counts 0, while a variant that is no list at all
    // gives -1; the two stay distinguishable.
    int32_t upper = -1;
    if (list.vt != (VT_ARRAY | VT_VARIANT) || FAILED(DwemSafeArrayGetUBound(list.parray, 1, &upper))) return -1;
    return upper + 1;
  }
  std::u16string Pref(const char16_t* key) {
    // The hook keeps its keys in lower case, so a key is lowered before the lookup. Code that
    // writes to values directly, as some tests do, must use lower case itself.
    auto found = m_hook.values.find(QelTest::LowerKey(key));
    return found == m_hook.values.end() ? u"(unset)" : found->second;
  }
  static std::u16string Text(TQelCertificate* certificate, QelCertificateProp id) {
    VARIANT value;
    DwemVarInit(&value);
    // A failed read and a value that is not a string both give the marker, but a null BSTR counts
    // as an empty text.
    if (FAILED(certificate->get_Property(id, &value)) || value.vt != VT_BSTR) return u"(none)";
    std::u16string text = value.bstrVal ? value.bstrVal : u"";
    DwemVarClear(&value);
    return text;
  }
  static const SecTest::TOpensslTool& Tool() { return s_pki->pki.Tool(); }

  SecTest::TNssStore m_store;
  QelTest::TMemoryPrefsHook m_hook{true};
  TQelSession* m_session = nullptr;
  TQelSecurityManager* m_manager = nullptr;
};

TEST_F(QelSecurityNssTest, StartupResultWithoutAndWithTheSecurityLibraries) {
  // NSS's libraries cannot be loaded: every host operation reports the start-up
  // failure, the identity is still set.
  ASSERT_TRUE(m_store.Create()) << m_store.Log();
  const std::string empty = m_store.Dir() + "/no-libraries";
  std::filesystem::create_directory(empty);
  // Points library loading at an empty folder, so that NSS cannot be found although it is
  // installed.
  QuibSetDelayLoadRoot(Wide(empty).c_str());
  const HRESULT failed = Open(m_store.Dir());
  // Put back before any check, so that a failing one cannot leave the bad folder set, and so that
  // the second identity below can load NSS.
  QuibSetDelayLoadRoot(nullptr);
  EXPECT_EQ(failed, static_cast<HRESULT>(0x80040301u));
  EXPECT_EQ(m_manager->InitPassword(u"pw"), failed);
  EXPECT_EQ(m_manager->Authenticate(u""), failed);
  VARIANT out;
  DwemVarInit(&out);
  EXPECT_EQ(m_manager->GetCertificates(16, &out), failed);
  EXPECT_EQ(m_manager->get_Property(QelSecurityManagerProp_PasswordInitialized, &out), failed);
  // Failed calls must leave the caller's variant untouched.
  EXPECT_EQ(out.vt, VT_EMPTY);

  // The next identity opens the store.
  ASSERT_EQ(m_session->put_Identity(u"User Two"), S_OK);
  EXPECT_EQ(m_manager->GetStartupResult(), S_OK);
  EXPECT_EQ(m_manager->Authenticate(u""), S_OK) << "certutil's store has an empty password";
  EXPECT_EQ(m_manager->IsAuthenticated(), S_OK);
}

TEST_F(QelSecurityNssTest, PasswordOfANewStoreIsSetOnce) {
  // The folder does not exist yet: the manager makes it and NSS a store without password.
  const std::string folder = m_store.Dir() + "/profile/nss";
  ASSERT_EQ(Open(folder), S_OK);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  VARIANT initialised;
  DwemVarInit(&initialised);
  ASSERT_EQ(m_manager->get_Property(QelSecurityManagerProp_PasswordInitialized, &initialised), S_OK);
  EXPECT_EQ(initialised.boolVal, VARIANT_FALSE);
  EXPECT_EQ(m_manager->InitPassword(u"store-secret"), S_OK);
  // S_FALSE is still a success code, so the exact value is compared. That the second password
  // really was not taken is proved below, where it fails to unlock the store.
  EXPECT_EQ(m_manager->InitPassword(u"another"), S_FALSE) << "a password exists already";
  ASSERT_EQ(m_manager->get_Property(QelSecurityManagerProp_PasswordInitialized, &initialised), S_OK);
  EXPECT_EQ(initialised.boolVal, VARIANT_TRUE);

  // The store opened again is locked by the first password only.
  ASSERT_EQ(m_session->put_Identity(u"User Two"), S_OK);
  ASSERT_EQ(m_manager->GetStartupResult(), S_OK);
  EXPECT_EQ(m_manager->Authenticate(u"another"), E_FAIL);
  EXPECT_EQ(m_manager->IsAuthenticated(), S_FALSE);
  EXPECT_EQ(m_manager->Authenticate(u"store-secret"), S_OK);
  EXPECT_EQ(m_manager->IsAuthenticated(), S_OK);
}

// An import chooses the own certificates by what the imported one can do.
struct SImportCase {
  const char* what;
  // A pointer to a member and not the text itself, because the cases are built before the suite's
  // set-up has made any certificate.
  std::string TClientPki::*pem;
  std::u16string signing, encryption;
};

class QelSecurityNssImportTest : public QelSecurityNssTest,
                                 public ::testing::WithParamInterface<SImportCase> {};

TEST_P(QelSecurityNssImportTest, ImportSetsTheOwnCertificatePreferences) {
  OpenStore();
  if (HasFatalFailure()) return;
  // Set in advance so that an import which must leave this preference alone can be told from one
  // that writes it: signOnly ends with "kept", signAndEncrypt with "mine".
  m_hook.values[u"qelos.security.encrcert"] = u"kept";
  HRESULT hr = E_FAIL;
  VARIANT list = Import(s_pki.get()->*GetParam().pem, "mine", &hr);
  ASSERT_EQ(hr, S_OK);
  ASSERT_EQ(Count(list), 1);
  TQelCertificate* imported = Element(list, 0);
  ASSERT_NE(imported, nullptr);
  EXPECT_EQ(Text(imported, QelCertificateProp_Name), u"mine");
  imported->Release();
  DwemVarClear(&list);
  EXPECT_EQ(Pref(u"qelos.security.signCert"), GetParam().signing);
  EXPECT_EQ(Pref(u"qelos.security.encrCert"), GetParam().encryption);

  // The store lists it for the uses it has.
  VARIANT signers;
  DwemVarInit(&signers);
  ASSERT_EQ(m_manager->GetCertificates(16, &signers), S_OK);
  // The trusted root is in the store as well, so a count of 1 shows that the list is filtered by
  // use.
  EXPECT_EQ(Count(signers), 1);
  DwemVarClear(&signers);
}

// The labels become part of the test names, where googletest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Uses, QelSecurityNssImportTest,
    ::testing::Values(SImportCase{"signOnly", &TClientPki::signer, u"mine", u"kept"},
                      SImportCase{"signAndEncrypt", &TClientPki::both, u"mine", u"mine"}),
    [](const ::testing::TestParamInfo<SImportCase>& info) { return std::string(info.param.what); });

TEST_F(QelSecurityNssTest, ImportOfAWrongPasswordOrAMissingFileFails) {
  OpenStore();
  if (HasFatalFailure()) return;
  const std::string file = s_pki->pki.ExportPkcs12(s_pki->both, "mine", "p12pass", true);
  VARIANT out;
  DwemVarInit(&out);
  // Only failure is required, not a certain code. Neither attempt may leave a list behind or name
  // a signing certificate.
  EXPECT_TRUE(FAILED(m_manager->ImportCertificates(Wide(file).c_str(), u"wrong", &out)));
  EXPECT_TRUE(FAILED(m_manager->ImportCertificates(Wide(file + ".missing").c_str(), u"p12pass", &out)));
  EXPECT_EQ(out.vt, VT_EMPTY);
  EXPECT_EQ(Pref(u"qelos.security.signCert"), u"(unset)");
}

TEST_F(QelSecurityNssTest, ExportWritesABundleOfNamedAndObjectCertificates) {
  OpenStore();
  if (HasFatalFailure()) return;
  HRESULT hr = E_FAIL;
  VARIANT imported = Import(s_pki->both, "mine", &hr);
  ASSERT_EQ(hr, S_OK);
  VARIANT name;
  DwemVarInit(&name);
  name.vt = VT_BSTR;
  name.bstrVal = QuibAllocString(u"mine");
  VARIANT object;
  DwemVarInit(&object);
  int32_t first = 0;
  // The element is a copy with its own reference, cleared separately from the imported list at the
  // end.
  ASSERT_EQ(DwemSafeArrayGetElement(imported.parray, &first, &object), S_OK);

  struct SCase {
    const char* file;
    VARIANT element;
    HRESULT expected;
  } cases[] = {{"by-name.p12", name, S_OK}, {"by-object.p12", object, S_OK}};
  // The cases hold plain copies of the two variants and own nothing; only name and object
  // themselves are cleared. The same certificate is exported twice, once found by its name and
  // once passed as an object.
  for (const SCase& c : cases) {
    SAFEARRAYBOUND bound = {1, 0};
    SAFEARRAY* array = DwemSafeArrayCreate(VT_VARIANT, 1, &bound);
    int32_t index = 0;
    // The array takes its own copy of the element, so destroying it below leaves the string or
    // object usable.
    ASSERT_EQ(DwemSafeArrayPutElement(array, &index, const_cast<VARIANT*>(&c.element)), S_OK);
    VARIANT list;
    list.vt = VT_ARRAY | VT_VARIANT;
    list.parray = array;
    const std::string path = Tool().Path(c.file);
    EXPECT_EQ(m_manager->ExportCertificates(Wide(path).c_str(), u"exportpw", u"", list), c.expected) << c.file;
    DwemSafeArrayDestroy(array);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0) << c.file;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the bundle holds a private key";
    const std::string pem = std::string(c.file) + ".pem";
    // The -legacy switch lets openssl 3 read bundles encrypted with older ciphers. The bare file
    // names work because openssl runs in the folder that Path resolves against.
    ASSERT_TRUE(Tool().Run("pkcs12 -legacy -in " + std::string(c.file) + " -passin pass:exportpw -nodes -out " + pem))
        << Tool().Log();
    const auto bytes = Tool().Read(pem);
    const std::string text(bytes.begin(), bytes.end());
    // Both the key and the certificate must be there. The subject is compared as openssl prints
    // it, spaces around the equals sign included.
    EXPECT_NE(text.find("BEGIN PRIVATE KEY"), std::string::npos) << c.file;
    EXPECT_NE(text.find("subject=CN = both.test"), std::string::npos) << c.file;
  }

  // A name the store does not hold writes nothing.
  DwemVarClear(&name);
  name.vt = VT_BSTR;
  name.bstrVal = QuibAllocString(u"nobody");
  SAFEARRAYBOUND bound = {1, 0};
  SAFEARRAY* array = DwemSafeArrayCreate(VT_VARIANT, 1, &bound);
  int32_t index = 0;
  DwemSafeArrayPutElement(array, &index, &name);
  VARIANT list;
  list.vt = VT_ARRAY | VT_VARIANT;
  list.parray = array;
  const std::string path = Tool().Path("nobody.p12");
  EXPECT_EQ(m_manager->ExportCertificates(Wide(path).c_str(), u"exportpw", u"", list), E_INVALIDARG);
  // The name has to be resolved before the file is created, otherwise an empty or partial bundle
  // would remain.
  EXPECT_FALSE(std::filesystem::exists(path));
  DwemSafeArrayDestroy(array);
  DwemVarClear(&name);
  DwemVarClear(&object);
  DwemVarClear(&imported);
}

TEST_F(QelSecurityNssTest, PropertiesVerifyAndTrustOfStoredCertificates) {
  OpenStore();
  if (HasFatalFailure()) return;
  HRESULT hr = E_FAIL;
  VARIANT imported = Import(s_pki->server, "server", &hr);
  ASSERT_EQ(hr, S_OK);
  TQelCertificate* server = Element(imported, 0);
  ASSERT_NE(server, nullptr);
  DwemVarClear(&imported);

  EXPECT_EQ(Text(server, QelCertificateProp_Name), u"server");
  // Issued as 53a0; only a part is searched for, so the test does not depend on how the number is
  // laid out.
  EXPECT_NE(Text(server, QelCertificateProp_SerialNumber).find(u"53"), std::u16string::npos);
  VARIANT from, to;
  DwemVarInit(&from);
  DwemVarInit(&to);
  ASSERT_EQ(server->get_Property(QelCertificateProp_ValidFrom, &from), S_OK);
  ASSERT_EQ(server->get_Property(QelCertificateProp_ValidTo, &to), S_OK);
  ASSERT_EQ(from.vt, VT_DATE);
  // A VT_DATE counts days, so the difference is the validity itself; the tolerance of 0.01 is
  // about 14 minutes.
  EXPECT_NEAR(to.date - from.date, 30.0, 0.01) << "valid for 30 days";

  // Verify(0) tries every use until one is not refused for its use.
  struct SVerify {
    int32_t usage;
    HRESULT expected;
  } verifies[] = {{0, S_OK}, {2, S_OK}, {16, CERT_E_USAGE}, {32, CERT_E_USAGE}, {5, E_FAIL}};
  // A known use that the certificate does not allow gives CERT_E_USAGE, while 5 gives the general
  // E_FAIL, so callers can tell the two apart.
  for (const SVerify& c : verifies) EXPECT_EQ(server->Verify(c.usage), c.expected) << c.usage;

  // Its chain is the root, which is a root; the server certificate is not.
  VARIANT chain;
  DwemVarInit(&chain);
  ASSERT_EQ(server->GetChain(VARIANT_TRUE, &chain), S_OK);
  // One entry means the chain leaves out the certificate it was asked of and starts with its
  // issuer.
  ASSERT_EQ(Count(chain), 1);
  TQelCertificate* root = Element(chain, 0);
  ASSERT_NE(root, nullptr);
  DwemVarClear(&chain);
  EXPECT_EQ(Text(root, static_cast<QelCertificateProp>(10)), Text(root, static_cast<QelCertificateProp>(20)))
      << "a self-signed root";
  // Yes and no are S_OK and S_FALSE, both success codes, so SUCCEEDED could not tell them apart.
  EXPECT_EQ(root->IsRoot(), S_OK);
  EXPECT_EQ(server->IsRoot(), S_FALSE);

  // Trust as a root is refused for the server certificate; trust for the session holds.
  VARIANT trusted;
  DwemVarInit(&trusted);
  // Read before, after the refused call and after the accepted one: false, false, true. Without
  // the middle read, a call that fails yet still changes the trust would go unnoticed.
  ASSERT_EQ(server->get_Property(QelCertificateProp_Trusted, &trusted), S_OK);
  EXPECT_EQ(trusted.boolVal, VARIANT_FALSE);
  EXPECT_EQ(server->Trust(2, VARIANT_TRUE), E_FAIL);
  ASSERT_EQ(server->get_Property(QelCertificateProp_Trusted, &trusted), S_OK);
  EXPECT_EQ(trusted.boolVal, VARIANT_FALSE) << "a refused trust changes nothing";
  EXPECT_EQ(server->Trust(2, VARIANT_FALSE), S_OK);
  ASSERT_EQ(server->get_Property(QelCertificateProp_Trusted, &trusted), S_OK);
  EXPECT_EQ(trusted.boolVal, VARIANT_TRUE);
  EXPECT_EQ(root->Trust(2, VARIANT_FALSE), E_FAIL) << "a root is trusted only as a root";
  // The second argument asks for trust as a root. It must match the certificate: the root accepts
  // only VARIANT_TRUE and the server certificate only VARIANT_FALSE.
  EXPECT_EQ(root->Trust(2, VARIANT_TRUE), S_OK);
  root->Release();
  server->Release();
}

}  // namespace
