// The NSS engine: start-up on a store folder, the key-store password, certificate
// look-up and lists, trust, and shut-down, on stores made by certutil and pk12util.
#include <gtest/gtest.h>

#include <time.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/security/sec_nss_helper.h"
#include "interfaces/net_lists.h"
#include "runtime/alloc_string.h"
#include "runtime/library.h"
#include "tests/support/nss_fixture.h"
#include "tests/support/test_pki.h"

namespace {

// The allocated string as UTF-16, freed.
std::u16string Take(char16_t* text) {
  // Takes over the string: the text is copied first and then freed, so the caller must not use the
  // pointer again. Null becomes an empty string.
  std::u16string copy = text ? text : u"";
  QuibFreeString(text);
  return copy;
}

// Each GetString call hands out its own allocated string, which Take frees. A failed call leaves
// name null and shows up as an empty entry in the comparison.
std::vector<std::u16string> Names(IStringList* list) {
  std::vector<std::u16string> names;
  int32_t count = 0;
  list->GetCount(&count);
  for (int32_t i = 0; i < count; ++i) {
    char16_t* name = nullptr;
    list->GetString(i, &name);
    names.push_back(Take(name));
  }
  return names;
}

// One PKI for the suite: a root, a server certificate with its key in a PKCS#12 file in
// each format, an expired and a valid certificate sharing one subject (so one
// nickname), and a second root nothing trusts.
struct TEnginePki {
  SecTest::TTestPki pki;
  std::string serverPem, modernP12, legacyP12, expiredP12, validP12, otherRootPem;
  // Each export has to follow its own Issue call, because LastPem always names the newest
  // certificate. Both twins have the subject /CN=twin, and exporting the second before the first
  // would lose the path of the expired one.
  bool Make() {
    pki.SetStrength(2048, "sha256");
    if (!pki.Start("Engine Root") || !pki.MakeRoot("other", "Other Root")) return false;
    // The extended key usage allows TLS server and client but not e-mail. The tests rely on this
    // when they expect the look-up for EmailSigner to fail.
    if (pki.IssueV3("/CN=server.test", "0A",
                    "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth,clientAuth\n"
                    "subjectAltName=DNS:server.test")
            .empty())
      return false;
    serverPem = pki.LastPem();
    modernP12 = pki.ExportPkcs12(serverPem, "server", "p12pass", false);
    legacyP12 = pki.ExportPkcs12(serverPem, "server", "p12pass", true);
    // Valid only from 1 January to 1 February 2020, so it has expired whenever the test runs. The
    // second twin takes the default validity.
    if (pki.Issue("/CN=twin", "20200101000000Z", "20200201000000Z").empty()) return false;
    expiredP12 = pki.ExportPkcs12(pki.LastPem(), "twin", "p12pass", false);
    if (pki.Issue("/CN=twin").empty()) return false;
    validP12 = pki.ExportPkcs12(pki.LastPem(), "twin", "p12pass", false);
    otherRootPem = pki.Tool().Path("other.pem");
    return !modernP12.empty() && !legacyP12.empty() && !expiredP12.empty() && !validP12.empty();
  }
  std::string RootPem() const { return pki.Tool().Path("ca.pem"); }
};

class NssImplTest : public SecTest::TNssFixture {
 protected:
  // If openssl is missing or a step fails, s_pki ends up null. SetUp then fails each test that the
  // base class has not already skipped.
  static void SetUpTestSuite() {
    if (!SecTest::TOpensslTool::Available()) return;
    s_pki = std::make_unique<TEnginePki>();
    if (!s_pki->Make()) s_pki.reset();
  }
  static void TearDownTestSuite() { s_pki.reset(); }
  void SetUp() override {
    TNssFixture::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(s_pki) << "openssl could not make the test certificates";
  }
  // C trusts the root as an issuer of server certificates and T as an issuer of client
  // certificates; the three fields are SSL, e-mail and object signing. Both helpers return void
  // because the ASSERT macros need it.
  void AddRoot() { ASSERT_TRUE(m_store.AddCertificate("Engine Root", s_pki->RootPem(), "CT,C,C")) << m_store.Log(); }
  void Import(const std::string& p12) { ASSERT_TRUE(m_store.ImportPkcs12(p12, "p12pass")) << m_store.Log(); }

  static std::unique_ptr<TEnginePki> s_pki;
};
std::unique_ptr<TEnginePki> NssImplTest::s_pki;

TEST_F(NssImplTest, StartsOnceAndStopsNssItStarted) {
  ASSERT_EQ(StartEngine(), S_OK);
  EXPECT_EQ(m_engine->IsInited(), S_OK);
  // A second Init reports S_FALSE and takes no further use of the libraries, which is why the use
  // count below is still 1.
  EXPECT_EQ(m_engine->Init(m_store.Folder().c_str()), S_FALSE);
  EXPECT_EQ(m_engine->Shutdown(), S_FALSE);
  EXPECT_EQ(m_engine->IsInited(), S_OK) << "Shutdown leaves the engine usable";
  EXPECT_EQ(ZOLT::NssDLUseCount(), 1);
  StopEngine();  // checks that NSS was stopped and the libraries given up
  // With the libraries given up the stub calls nothing and returns null, so the call is harmless
  // after the stop.
  EXPECT_EQ(ZOLT::SECMOD_GetDefaultModuleList(), nullptr);
}

TEST_F(NssImplTest, LeavesNssRunningWhenTheHostStartedIt) {
  // Plays the host: it takes its own use of the libraries and starts NSS before the engine does,
  // so the engine finds NSS already running.
  ASSERT_TRUE(ZOLT::NssDLLoadAll());
  ASSERT_EQ(ZOLT::NSS_InitReadWrite(m_store.Dir().c_str()), SECSuccess);
  ASSERT_EQ(StartEngine(), S_OK);
  // Releases the engine by hand because StopEngine checks that NSS was stopped, which must not
  // happen here. Clearing the pointer keeps the released engine from being used again.
  m_engine->Release();
  m_engine = nullptr;
  EXPECT_EQ(ZOLT::NssDLUseCount(), 1) << "the host's own use keeps the libraries";
  EXPECT_NE(ZOLT::SECMOD_GetDefaultModuleList(), nullptr) << "NSS still runs for the host";
  // NSS refuses a clean shutdown while objects are still referenced, so success also shows that
  // the engine left none behind.
  EXPECT_EQ(ZOLT::NSS_Shutdown(), SECSuccess);
  ZOLT::NssDLFreeAll();
  EXPECT_EQ(ZOLT::NssDLUseCount(), 0);
}

TEST_F(NssImplTest, MissingLibrariesFailWithTheirCode) {
  char pattern[] = "/tmp/zoltemptyXXXXXX";
  // mkdtemp writes the final name into the array, so pattern must be a modifiable char array and
  // not a pointer to a literal.
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string empty = pattern;
  const std::u16string root(empty.begin(), empty.end());
  QuibSetDelayLoadRoot(root.c_str());
  const HRESULT hr = StartEngine();
  // The delay-load root is a global setting. It is restored before the results are checked, so
  // that later tests load the real libraries again whatever happens here.
  QuibSetDelayLoadRoot(nullptr);
  rmdir(pattern);
  EXPECT_EQ(hr, static_cast<HRESULT>(0x80040301u));
  // A failed Init leaves the engine uninitialised and takes no library use, so nothing has to be
  // undone.
  EXPECT_EQ(m_engine->IsInited(), S_FALSE);
  EXPECT_EQ(ZOLT::NssDLUseCount(), 0);
}

TEST_F(NssImplTest, WithoutAFolderNssIsNotStarted) {
  m_engine = ZOLT::TNssImpl::GetInstance();
  m_engine->AddRef();
  // Init succeeds without a folder, but there is no key store behind it. The store methods then
  // give E_FAIL, not the E_UNEXPECTED of an engine that was never initialised.
  ASSERT_EQ(m_engine->Init(nullptr), S_OK);
  EXPECT_EQ(m_engine->NeedPasswordInit(), E_FAIL);
  EXPECT_EQ(m_engine->InitPassword(u"pw"), E_FAIL);
}

TEST_F(NssImplTest, EveryOperationNeedsAnInitialisedEngine) {
  m_engine = ZOLT::TNssImpl::GetInstance();
  m_engine->AddRef();
  KVET::CComPtr<IX509Certificate> certificate;
  KVET::CComPtr<IStringList> names;
  KVET::CComPtr<IObjectList> list;
  const unsigned char seed[4] = {1, 2, 3, 4};
  const HRESULT results[] = {
      m_engine->NeedPasswordInit(),
      m_engine->InitPassword(u"pw"),
      m_engine->Authenticate(u"pw"),
      m_engine->ResetStore(),
      m_engine->SeedRandom(seed, 4),
      m_engine->GetCertificate(u"server", CertificateUsage_SslServer, &certificate),
      m_engine->GetAllCertificateNames(CertificateUsage_SslServer, &names),
      m_engine->GetAllCertificates(CertificateUsage_SslServer, false, &list),
  };
  for (HRESULT hr : results) EXPECT_EQ(hr, E_UNEXPECTED);
  // A null result pointer is checked before the engine's state, so the code is E_POINTER although
  // Init has not been called.
  EXPECT_EQ(m_engine->GetCertificate(u"server", CertificateUsage_SslServer, nullptr), E_POINTER);
  EXPECT_EQ(ZOLT::TSecNssHelper::IsInited(), S_FALSE);
}

TEST_F(NssImplTest, OneInstanceForConcurrentFirstCalls) {
  std::vector<ZOLT::TNssImpl*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes only its own slot of a vector that no longer changes size, so no lock is
    // needed. The joins below make the results visible to the checks.
    threads.emplace_back([&seen, i] { seen[i] = ZOLT::TNssImpl::GetInstance(); });
  }
  for (auto& thread : threads) thread.join();
  m_engine = ZOLT::TNssImpl::GetInstance();
  m_engine->AddRef();
  for (ZOLT::TNssImpl* instance : seen) EXPECT_EQ(instance, m_engine);
}

TEST_F(NssImplTest, PasswordOfAFreshStore) {
  // No store yet in the folder: NSS makes one without a password.
  std::filesystem::remove_all(m_store.Dir());
  // The folder itself must exist again, since only the store files inside it are made at start-up.
  std::filesystem::create_directory(m_store.Dir());
  ASSERT_EQ(StartEngine(), S_OK);
  EXPECT_EQ(m_engine->NeedPasswordInit(), S_OK);
  // The accented letter takes the password through the conversion from UTF-16. The same text must
  // unlock the store after the restart, so setting and checking have to convert alike.
  EXPECT_EQ(m_engine->InitPassword(u"s\u00e9cret"), S_OK);
  EXPECT_EQ(m_engine->NeedPasswordInit(), S_FALSE);
  EXPECT_EQ(m_engine->InitPassword(u"other"), S_FALSE) << "a store with a password keeps it";
  StopEngine();  // setting the password logged the store in; start again locked
  ASSERT_EQ(StartEngine(), S_OK);
  EXPECT_EQ(m_engine->NeedPasswordInit(), S_FALSE);
  EXPECT_EQ(m_engine->Authenticate(u"wrong"), E_FAIL);
  EXPECT_EQ(m_engine->Authenticate(u"s\u00e9cret"), S_OK);
  const unsigned char seed[16] = {};
  EXPECT_EQ(m_engine->SeedRandom(seed, sizeof seed), S_OK);
  // The reset drops the password along with the store's keys, so NeedPasswordInit goes back from
  // S_FALSE to S_OK.
  EXPECT_EQ(m_engine->ResetStore(), S_OK);
  EXPECT_EQ(m_engine->NeedPasswordInit(), S_OK) << "a reset store needs a new password";
}

// PKCS#12 files in OpenSSL 3's default form and in the 3DES form import alike.
class NssImplFormatTest : public NssImplTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NssImplFormatTest, FindsTheUserCertificateByNicknameAndUsage) {
  AddRoot();
  // The parameter only picks the file format; the certificate and key are the same in both, so
  // every later expectation holds for either run.
  Import(GetParam() ? s_pki->legacyP12 : s_pki->modernP12);
  ASSERT_EQ(StartEngine(), S_OK);
  {
    // The inner block releases the certificates and lists before the fixture stops the engine,
    // since NSS cannot shut down cleanly while they are held.
    KVET::CComPtr<IX509Certificate> certificate;
    ASSERT_EQ(m_engine->GetCertificate(u"server", CertificateUsage_SslServer, &certificate), S_OK);
    char16_t* name = nullptr;
    EXPECT_EQ(certificate->GetName(&name), S_OK);
    EXPECT_EQ(Take(name), u"server");
    EXPECT_EQ(m_engine->VerifyCertificate(certificate, CertificateUsage_SslServer), S_OK);

    // One pointer goes through three failing look-ups: wrong usage, unknown nickname and a usage
    // value outside the supported ones. It must still be null at the end.
    KVET::CComPtr<IX509Certificate> none;
    EXPECT_EQ(m_engine->GetCertificate(u"server", CertificateUsage_EmailSigner, &none), E_FAIL);
    EXPECT_EQ(m_engine->GetCertificate(u"nobody", CertificateUsage_SslServer, &none), E_FAIL);
    EXPECT_EQ(m_engine->GetCertificate(u"server", static_cast<CertificateUsage>(3), &none), E_FAIL);
    EXPECT_EQ(none, nullptr);

    KVET::CComPtr<IStringList> names;
    ASSERT_EQ(m_engine->GetAllCertificateNames(CertificateUsage_SslServer, &names), S_OK);
    EXPECT_EQ(Names(names), std::vector<std::u16string>{u"server"});
    KVET::CComPtr<IStringList> emailNames;
    EXPECT_EQ(m_engine->GetAllCertificateNames(CertificateUsage_EmailSigner, &emailNames), E_FAIL)
        << "no user certificate for the usage is a failure, not an empty list";

    KVET::CComPtr<IObjectList> all;
    ASSERT_EQ(m_engine->GetAllCertificates(CertificateUsage_SslClient, true, &all), S_OK);
    int32_t count = 0;
    all->GetCount(&count);
    EXPECT_EQ(count, 1);
  }
}

// The function turns the parameter into the last part of the test name, so a failure shows which
// file format it concerns.
INSTANTIATE_TEST_SUITE_P(Pkcs12, NssImplFormatTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TripleDes" : "OpensslDefault"; });

TEST_F(NssImplTest, OfTwoCertificatesUnderOneNicknameTakesTheValidOne) {
  AddRoot();
  // The expired certificate goes in first, so a look-up that merely took the first match could
  // return it.
  Import(s_pki->expiredP12);
  Import(s_pki->validP12);
  ASSERT_EQ(StartEngine(), S_OK);
  {
    KVET::CComPtr<IX509Certificate> certificate;
    ASSERT_EQ(m_engine->GetCertificate(u"twin", CertificateUsage_SslServer, &certificate), S_OK);
    int32_t notBefore = 0, notAfter = 0;
    ASSERT_EQ(certificate->GetValidityTimes(&notBefore, &notAfter), S_OK);
    // Only the valid twin ends in the future, so the end time alone tells which of the two was
    // chosen.
    EXPECT_GT(notAfter, static_cast<int32_t>(time(nullptr)));

    KVET::CComPtr<IObjectList> all;
    ASSERT_EQ(m_engine->GetAllCertificates(CertificateUsage_SslServer, false, &all), S_OK);
    int32_t count = 0;
    all->GetCount(&count);
    EXPECT_EQ(count, 2);
    KVET::CComPtr<IObjectList> valid;
    // The flag true filters by validity: the same query drops from 2 certificates to 1, without
    // the expired twin.
    ASSERT_EQ(m_engine->GetAllCertificates(CertificateUsage_SslServer, true, &valid), S_OK);
    valid->GetCount(&count);
    EXPECT_EQ(count, 1);
  }
}

TEST_F(NssImplTest, TrustForTheSessionAndForRoots) {
  AddRoot();
  // Empty trust fields put the root in the store without trusting it for anything, which is the
  // starting point for the checks below.
  ASSERT_TRUE(m_store.AddCertificate("Other Root", s_pki->otherRootPem, ",,")) << m_store.Log();
  ASSERT_EQ(StartEngine(), S_OK);
  {
    KVET::CComPtr<IX509Certificate> other;
    const auto der = s_pki->pki.Root("other");
    // The item only points at the bytes of der, so der must outlive the conversion. The cast is
    // needed because SECItem has a non-const data pointer.
    SECItem item{siBuffer, const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    ASSERT_EQ(ZOLT::TSecNssHelper::NssItemToCert(&item, &other), S_OK);

    // Starts as true so that the false seen after the first query proves that the call wrote it.
    bool sessionOnly = true;
    EXPECT_EQ(m_engine->IsCertificateTrusted(other, 0, &sessionOnly), S_FALSE);
    EXPECT_FALSE(sessionOnly);
    // Session trust turns the answer from S_FALSE to S_OK and sets sessionOnly, so a caller can
    // tell it from trust kept in the store.
    EXPECT_EQ(m_engine->TrustCertificateForSession(other, 0), S_OK);
    EXPECT_EQ(m_engine->IsCertificateTrusted(other, 0, &sessionOnly), S_OK);
    EXPECT_TRUE(sessionOnly);

    // Root trust is stored; flags 0 stores the trust unchanged.
    auto trustOf = [&]() {
      // CertToNssCert hands out a reference that the smart pointer gives back on return. The trust
      // is copied into a local structure first, so the result stays valid afterwards.
      CERTCertificate* raw = nullptr;
      EXPECT_EQ(ZOLT::TSecNssHelper::CertToNssCert(other, &raw), S_OK);
      QUIB::TCustomPtr<CERTCertificate> nss(raw);
      CERTCertTrust trust{};
      ZOLT::CERT_GetCertTrust(nss.Get(), &trust);
      return trust;
    };
    // Taken before any change, as the reference for both calls: flags 0 must leave the SSL trust
    // as it was, and flags 1 must change it.
    const CERTCertTrust before = trustOf();
    EXPECT_EQ(m_engine->TrustRootCertificate(other, 0), S_OK);
    EXPECT_EQ(trustOf().sslFlags, before.sslFlags);
    EXPECT_EQ(m_engine->TrustRootCertificate(other, 1), S_OK);
    const CERTCertTrust after = trustOf();
    // The mask requires all the bits of 0x98 to be set and ignores any others. A plain non-zero
    // test would pass with only one of them.
    EXPECT_EQ(after.sslFlags & 0x98u, 0x98u);
    EXPECT_EQ(after.objectSigningFlags, before.objectSigningFlags);
  }
}

}  // namespace
