// The security services component over the NSS engine, and the engine's certificate
// files, requests and OCSP, checked against openssl and a store made by certutil.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_lists.h"
#include "interfaces/security_cms.h"
#include "interfaces/security_ocsp.h"
#include "interfaces/security_services.h"
#include "runtime/alloc_string.h"
#include "tests/support/nss_fixture.h"
#include "tests/support/test_pki.h"

namespace {

using TDer = std::vector<unsigned char>;

// Rewinds the new buffer to position 0, so that a consumer reading from the current position gets
// the first byte. An empty vector goes through as size 0 with whatever data() returns; the OCSP
// case with no bytes depends on that.
KVET::CComPtr<IBuffer> NssServicesMakeBuffer(const TDer& bytes) {
  KVET::CComPtr<IBuffer> buffer;
  EXPECT_EQ(CreateBuffer(static_cast<int32_t>(bytes.size()), bytes.data(), &buffer), S_OK);
  EXPECT_EQ(buffer->SetPosition(0), S_OK);
  return buffer;
}

// Reads from the start whatever the current position is, and leaves the position moved. A null
// buffer, a failing call and an empty buffer all give an empty vector, so a failure shows only in
// the step that uses the bytes.
TDer NssServicesBytes(IBuffer* buffer) {
  int32_t total = 0;
  if (!buffer || FAILED(buffer->SetPosition(0)) || FAILED(buffer->GetTotalBytes(&total))) return {};
  TDer bytes(static_cast<size_t>(total));
  // GetBlock is left out for a total of 0, where data() of the empty vector may be null.
  if (total > 0 && FAILED(buffer->GetBlock(total, bytes.data()))) return {};
  return bytes;
}

// Widens each char by itself without decoding UTF-8, so it suits ASCII paths and names only.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Copies the name and frees the string that GetName handed over. A null certificate or a failed
// call gives an empty string, which fails a comparison of names instead of crashing the test.
std::string Name(IX509Certificate* certificate) {
  char16_t* name = nullptr;
  if (!certificate || FAILED(certificate->GetName(&name))) return {};
  std::string narrow(name, name + std::char_traits<char16_t>::length(name));
  QuibFreeString(name);
  return narrow;
}

// Keeps the order of the list. The fetch is not checked: a pointer that stays null becomes an
// empty name, so an object that is no certificate still shows as an entry. A null list gives no
// names.
std::vector<std::string> NssServicesNames(IObjectList* list) {
  std::vector<std::string> names;
  int32_t count = 0;
  if (!list || FAILED(list->GetCount(&count))) return names;
  for (int32_t i = 0; i < count; ++i) {
    KVET::CComPtr<IX509Certificate> certificate;
    list->GetObjectWithInterface(i, IID_IX509Certificate, reinterpret_cast<void**>(&certificate));
    names.push_back(Name(certificate));
  }
  return names;
}

// Roots with their own keys as PKCS#12 bundles; certificates issued by "openssl ca" for
// OCSP (one revoked); a root with an organisation for certificate packages.
struct TFilesPki {
  SecTest::TTestPki pki;
  std::string good, revoked;
  // Stops at the first step that fails. SetUpTestSuite then drops the whole object, so no test
  // runs on half a set of files.
  bool Make() {
    pki.SetStrength(2048, "sha256");
    if (!pki.Start("Files Root/O=Files Org") || !pki.MakeRoot("stranger", "Stranger Root")) return false;
    for (const char* prefix : {"bob", "carol", "dave"}) {
      if (!pki.MakeRoot(prefix, prefix)) return false;
    }
    if (pki.Issue("/CN=good.test").empty()) return false;
    // The path is taken before the next Issue, after which LastPem names the newer certificate.
    good = pki.LastPem();
    if (pki.Issue("/CN=revoked.test").empty()) return false;
    revoked = pki.LastPem();
    // Records the revocation in the CA's database. The OCSP test answers from index.txt, so
    // without this step revoked.test would be reported like good.test.
    return Tool().Run("ca -config ca.cnf -revoke '" + revoked + "' -keyfile ca.key -cert ca.pem");
  }
  // A bundle of the root prefix with its key; name empty for a nameless bag.
  std::string Bundle(const std::string& prefix, const std::string& name) const {
    // The name is built from both parts, so bundles of one root do not overwrite each other: "bob"
    // with "shared" gives bob-shared.p12, and "carol" without a name gives carol-nameless.p12.
    const std::string out = prefix + (name.empty() ? "-nameless" : "-" + name) + ".p12";
    // The algorithms are spelled out, so the bundle does not change with the defaults of the
    // installed openssl.
    std::string command = "pkcs12 -export -in " + prefix + ".pem -inkey " + prefix + ".key -passout pass:p12pass "
                          "-keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha1 -out " + out;
    // Without -name openssl stores no friendly name in the bag, which is what the nameless cases
    // need.
    if (!name.empty()) command += " -name '" + name + "'";
    return Tool().Run(command) ? Tool().Path(out) : std::string();
  }
  const SecTest::TOpensslTool& Tool() const { return pki.Tool(); }
};

// The certificates are made once and shared through s_pki, while the component pointers belong to
// a single test. Files that the tests write with the tool share one folder too, so a new test
// needs file names of its own.
class NssServicesTest : public SecTest::TNssFixture {
 protected:
  static void SetUpTestSuite() {
    // Without openssl s_pki stays null; SetUp then fails the test unless the base fixture has
    // already skipped it.
    if (!SecTest::TOpensslTool::Available()) return;
    s_pki = std::make_unique<TFilesPki>();
    if (!s_pki->Make()) s_pki.reset();
  }
  static void TearDownTestSuite() { s_pki.reset(); }
  void SetUp() override {
    TNssFixture::SetUp();
    // A skip inside the base SetUp returns only from that function, so it has to be asked for here
    // before s_pki is required.
    if (IsSkipped()) return;
    ASSERT_TRUE(s_pki) << "openssl could not make the test certificates";
  }
  void TearDown() override {
    // All three pointers can keep the component alive, and the release of the last component shuts
    // NSS down. They go before the base TearDown, so that the engine is closed first.
    m_services = nullptr;
    m_cms = nullptr;
    m_ocsp = nullptr;
    TNssFixture::TearDown();
  }

  KVET::CComPtr<ISecurityServices> Create() {
    KVET::CComPtr<ISecurityServices> services;
    EXPECT_EQ(DwemCreateInstance(CLSID_SecurityServices, nullptr, 1, IID_ISecurityServices,
                                 reinterpret_cast<void**>(&services)),
              S_OK);
    return services;
  }
  // The services started on the store with the test root trusted.
  void Start() {
    // The root is added before Init starts the engine on the store. CT in the three fields trusts
    // it as an issuer for TLS, mail and object signing.
    ASSERT_TRUE(m_store.AddCertificate("Files Root", Tool().Path("ca.pem"), "CT,CT,CT")) << m_store.Log();
    m_services = Create();
    ASSERT_TRUE(m_services);
    // Has to come before any use of the store: until the engine runs, a lookup answers
    // E_UNEXPECTED, as the first test shows.
    ASSERT_EQ(m_services->Init(m_store.Folder().c_str()), S_OK);
    ASSERT_EQ(m_services->Authenticate(u""), S_OK);
    // These are further interfaces of the component that was just started, so they work on the
    // same engine and each holds a reference to it.
    ASSERT_EQ(m_services->QueryInterface(IID_ICmsServices, reinterpret_cast<void**>(&m_cms)), S_OK);
    ASSERT_EQ(m_services->QueryInterface(IID_IOcspServices, reinterpret_cast<void**>(&m_ocsp)), S_OK);
  }
  KVET::CComPtr<IX509Certificate> Certificate(const TDer& der) {
    KVET::CComPtr<IX509Certificate> certificate;
    // A failure is recorded but does not end the test, so the caller can receive a null pointer.
    EXPECT_EQ(KemoMakeObject(CLSID_X509Certificate, NssServicesMakeBuffer(der), 0, IID_IX509Certificate,
                             reinterpret_cast<void**>(&certificate)),
              S_OK);
    return certificate;
  }
  KVET::CComPtr<IX509Certificate> PemCertificate(const std::string& pem) {
    // Only the file name of the PEM is kept, so a path ending in x.pem gives the relative name
    // x.pem.der, which Run writes and Read finds again.
    const std::string der = std::filesystem::path(pem).filename().string() + ".der";
    EXPECT_TRUE(Tool().Run("x509 -in '" + pem + "' -outform DER -out " + der));
    return Certificate(Tool().Read(der));
  }
  HRESULT Import(const std::string& file, const char16_t* password, const char16_t* nickname,
                 std::vector<std::string>* names) {
    KVET::CComPtr<IObjectList> list;
    const HRESULT hr = m_services->ImportCertificates(Wide(file).c_str(), password, nickname, &list);
    // Overwritten after a failed import as well, so names left from an earlier call cannot hide
    // that nothing was returned.
    if (names) *names = NssServicesNames(list);
    return hr;
  }
  const SecTest::TOpensslTool& Tool() const { return s_pki->Tool(); }

  KVET::CComPtr<ISecurityServices> m_services;
  KVET::CComPtr<ICmsServices> m_cms;
  KVET::CComPtr<IOcspServices> m_ocsp;
  static std::unique_ptr<TFilesPki> s_pki;
};
std::unique_ptr<TFilesPki> NssServicesTest::s_pki;

// --- the component ---------------------------------------------------------------------

TEST_F(NssServicesTest, ComponentsShareTheOneEngine) {
  // Put into the store before any component exists, so that the listings below have one
  // certificate to find.
  ASSERT_TRUE(m_store.ImportPkcs12(s_pki->Bundle("bob", "bob"), "p12pass")) << m_store.Log();
  KVET::CComPtr<ISecurityServices> first = Create(), second = Create();
  ASSERT_TRUE(first && second);
  KVET::CComPtr<IX509Certificate> certificate;
  EXPECT_EQ(second->GetCertificate(u"bob", CertificateUsage_SslClient, &certificate), E_UNEXPECTED)
      << "creating the component does not start the engine";
  ASSERT_EQ(first->Init(m_store.Folder().c_str()), S_OK);
  // S_FALSE still counts as success: the engine is already running, and second can use it from
  // here on without having started it.
  EXPECT_EQ(second->Init(m_store.Folder().c_str()), S_FALSE);
  KVET::CComPtr<IObjectList> all;
  EXPECT_EQ(second->GetAllCertificates(CertificateUsage_SslClient, false, &all), S_OK);
  EXPECT_EQ(NssServicesNames(all), std::vector<std::string>{"bob"});
  EXPECT_EQ(first->Shutdown(), S_FALSE);
  all = nullptr;
  EXPECT_EQ(second->GetAllCertificates(CertificateUsage_SslClient, false, &all), S_OK) << "Shutdown changes nothing";
  // The list and its certificates must go before the components, since NSS refuses to shut down
  // cleanly while certificate references remain.
  all = nullptr;

  first = nullptr;
  second = nullptr;
  EXPECT_EQ(ZOLT::NssDLUseCount(), 0) << "the last component shut NSS down";
  KVET::CComPtr<ISecurityServices> later = Create();
  // The earlier Init does not carry over: once the engine has been shut down, a new component is
  // as unready as the first one was.
  EXPECT_EQ(later->GetCertificate(u"bob", CertificateUsage_SslClient, &certificate), E_UNEXPECTED);
  ASSERT_EQ(later->Init(m_store.Folder().c_str()), S_OK);
  KVET::CComPtr<ICmsServices> cms;
  ASSERT_EQ(later->QueryInterface(IID_ICmsServices, reinterpret_cast<void**>(&cms)), S_OK);
  KVET::CComPtr<ISymmetricKey> key;
  // Uses the engine after its second start in this process, so the restart is proved by work done
  // and not only by the result of Init.
  EXPECT_EQ(cms->CreateSymmetricKey(&key), S_OK);
}

TEST_F(NssServicesTest, TheSecuritySwitchRemovesTheClasses) {
  ASSERT_EQ(DwemRegisterServer(u"ZoltSec"), S_OK);
  KVET::CComPtr<ISecurityServices> services;
  // Any result but S_OK will do, as the test does not fix the error code. The pointers are checked
  // afterwards because a failed creation must not leave an object behind in them.
  EXPECT_NE(DwemCreateInstance(CLSID_SecurityServices, nullptr, 1, IID_ISecurityServices,
                               reinterpret_cast<void**>(&services)),
            S_OK);
  KVET::CComPtr<ISymmetricKey> key;
  EXPECT_NE(DwemCreateInstance(CLSID_SymmetricKey, nullptr, 1, IID_ISymmetricKey, reinterpret_cast<void**>(&key)),
            S_OK);
  EXPECT_FALSE(services);
  EXPECT_FALSE(key);
}

// --- PKCS#12 -----------------------------------------------------------------------------

TEST_F(NssServicesTest, ImportsBundlesUnderFreeNicknames) {
  Start();
  struct SCase {
    const char* prefix;
    const char* bagName;
    const char16_t* nickname;
    const char* expected;
  };
  // The rows build on each other and cannot be reordered. Three different certificates bring the
  // same bag name, so the first gets "shared", the next "shared #2" and the third "shared #3". The
  // dave row shows that a name in the bag wins over the argument, and the stranger row shows the
  // fixed text used when there is neither.
  const SCase cases[] = {
      {"bob", "shared", nullptr, "shared"},
      {"carol", "shared", nullptr, "shared #2"},
      {"dave", "shared", u"ignored", "shared #3"},
      {"stranger", "", nullptr, "Imported Certificate"},
  };
  for (const SCase& row : cases) {
    SCOPED_TRACE(row.prefix);
    std::vector<std::string> names;
    EXPECT_EQ(Import(s_pki->Bundle(row.prefix, row.bagName), u"p12pass", row.nickname, &names), S_OK);
    EXPECT_EQ(names, std::vector<std::string>{row.expected});
  }
}

// The counterpart of the dave row above: here the bag has no name, so the argument decides.
TEST_F(NssServicesTest, NamelessBundleTakesTheNicknameGiven) {
  Start();
  std::vector<std::string> names;
  EXPECT_EQ(Import(s_pki->Bundle("carol", ""), u"p12pass", u"mine", &names), S_OK);
  EXPECT_EQ(names, std::vector<std::string>{"mine"});
}

TEST_F(NssServicesTest, ImportFailuresAreToldApart) {
  Start();
  std::vector<std::string> names;
  // A wrong password has a code of its own, while a file that is absent or is no PKCS#12 gives
  // plain E_FAIL. A caller can therefore tell when another password would help.
  EXPECT_EQ(Import(s_pki->Bundle("bob", "bob"), u"wrong", nullptr, &names), static_cast<HRESULT>(0x80040222u));
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(Import(Tool().Path("missing.p12"), u"p12pass", nullptr, nullptr), E_FAIL);
  // This file exists and can be read, so the failure comes from its content, unlike the missing
  // file before it.
  EXPECT_EQ(Import(Tool().Path("ca.pem"), u"p12pass", nullptr, nullptr), E_FAIL);
}

TEST_F(NssServicesTest, ExportWritesOneBundleOpensslReads) {
  Start();
  // In this test "bob" is the nickname of the good.test certificate issued by the root, not the
  // self-signed bob.pem. The exported certificate therefore has an issuer, and its subject is
  // good.test.
  ASSERT_EQ(Import(s_pki->pki.ExportPkcs12(s_pki->good, "bob", "p12pass", true), u"p12pass", nullptr, nullptr), S_OK);
  const std::string file = Tool().Path("export.p12");
  ASSERT_EQ(m_services->ExportCertificates(Wide(file).c_str(), u"exportpw", u"bob", u"bob", u""), S_OK);
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  // The bundle holds a private key, so only the owner may read or write the file.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The -legacy option lets openssl read older ciphers, and -nodes writes the key unencrypted. An
  // encrypted key would have the header BEGIN ENCRYPTED PRIVATE KEY, and the count below would be
  // 0.
  ASSERT_TRUE(Tool().Run("pkcs12 -legacy -in export.p12 -passin pass:exportpw -nodes -out export.pem")) << Tool().Log();
  const TDer pem = Tool().Read("export.pem");
  const std::string text(pem.begin(), pem.end());
  auto count = [&text](const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("BEGIN PRIVATE KEY"), 1u) << "the same name for both roles writes one key";
  // The text has to match openssl's own printing of a subject, spaces included.
  EXPECT_EQ(count("subject=CN = good.test"), 1u) << "and its certificate once (its chain beside it)";

  // One role that is found is not enough: bob exists and nobody does not, and the whole export
  // fails.
  EXPECT_EQ(m_services->ExportCertificates(Wide(file).c_str(), u"exportpw", u"bob", u"nobody", u""), E_FAIL);
  KVET::CComPtr<IObjectList> list;
  ASSERT_EQ(CreateObjectList(&list), S_OK);
  // A real object that can be listed but is no certificate, so the list is refused as a bad
  // argument, not with the E_FAIL of an unknown nickname.
  KVET::CComPtr<IBuffer> notACertificate = NssServicesMakeBuffer({1});
  ASSERT_EQ(list->AddObject(notACertificate), S_OK);
  EXPECT_EQ(m_services->ExportCertificates2(Wide(file).c_str(), u"exportpw", list, u""), E_INVALIDARG);
}

TEST_F(NssServicesTest, ShortWriteFailsAndLeavesNoFile) {
  Start();
  ASSERT_EQ(Import(s_pki->pki.ExportPkcs12(s_pki->good, "bob", "p12pass", true), u"p12pass", nullptr, nullptr), S_OK);
  const std::string file = Tool().Path("short.p12");
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past the size limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored the write fails or comes up short, and the exporter has to notice that itself.
  auto previous = signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Only the soft limit is lowered, so the old value can be set again without privileges. A bundle
  // with a 2048-bit key is far larger than 200 bytes, so the file cannot be completed.
  small.rlim_cur = 200;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const HRESULT hr = m_services->ExportCertificates(Wide(file).c_str(), u"exportpw", u"bob", u"bob", u"");
  // Restored before the first expectation, because the limit holds for the whole process and would
  // also cut a report written to a file. The limit goes back before the signal handler, so the low
  // limit is not in force together with the default action.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);
  EXPECT_EQ(hr, E_FAIL);
  EXPECT_FALSE(std::filesystem::exists(file));
  size_t left = 0;
  // With position 0, rfind is a prefix test, so a leftover named like short.p12.tmp is counted as
  // well as short.p12 itself.
  for (const auto& entry : std::filesystem::directory_iterator(Tool().Dir()))
    left += entry.path().filename().string().rfind("short.p12", 0) == 0;
  EXPECT_EQ(left, 0u) << "no temporary file is left";
}

// --- requests and packages ----------------------------------------------------------

TEST_F(NssServicesTest, RequestVerifiesAndItsCertificateImportsAsAPackage) {
  Start();
  KVET::CComPtr<IBuffer> request;
  // The key pair made here stays in the store, and the package import below depends on finding it
  // there.
  ASSERT_EQ(m_services->CreateCertificateRequest(u"pkg.test", 0, 2048, &request), S_OK);
  Tool().Write("pkg.csr", NssServicesBytes(request));
  // Checks the signature of the request against the public key inside it, so the request was
  // signed with the matching private key.
  ASSERT_TRUE(Tool().Run("req -verify -inform DER -in pkg.csr -noout")) << Tool().Log();
  ASSERT_TRUE(Tool().Run("req -inform DER -in pkg.csr -noout -subject -out pkg.subject"));
  const TDer subject = Tool().Read("pkg.subject");
  EXPECT_NE(std::string(subject.begin(), subject.end()).find("CN = pkg.test"), std::string::npos);

  ASSERT_TRUE(Tool().Run("x509 -req -inform DER -in pkg.csr -CA ca.pem -CAkey ca.key -set_serial 77 -days 5 "
                         "-out pkg.pem"));
  // The leaf is given before the root, since the import looks for the key of the first certificate
  // in the package.
  ASSERT_TRUE(Tool().Run("crl2pkcs7 -nocrl -certfile pkg.pem -certfile ca.pem -outform DER -out pkg.p7"));
  // The first %s takes the subject's common name and the second the issuer's organisation, which
  // only the root's name contains. The pattern must not reach a printf-style function, where %n
  // would write through an argument that was never passed.
  EXPECT_EQ(m_services->ImportCertificatePackage(NssServicesMakeBuffer(Tool().Read("pkg.p7")), u"%s%n%x%s"), S_OK);
  // Asks NSS directly, so the nickname is checked as it was stored. The smart pointer gives the
  // reference back before TearDown closes the engine.
  QUIB::TCustomPtr<CERTCertificate> stored(ZOLT::PK11_FindCertFromNickname("pkg.test%n%xFiles Org", nullptr));
  EXPECT_TRUE(stored) << "only the two %s are filled";

  // A package whose first certificate has no key in the store imports nothing.
  ASSERT_TRUE(Tool().Run("crl2pkcs7 -nocrl -certfile '" + s_pki->good + "' -outform DER -out good.p7"));
  EXPECT_EQ(m_services->ImportCertificatePackage(NssServicesMakeBuffer(Tool().Read("good.p7")), nullptr), E_FAIL);
  // Three bytes that break off too early to be a package.
  EXPECT_EQ(m_services->ImportCertificatePackage(NssServicesMakeBuffer({0x30, 0x03, 0x02}), nullptr), E_FAIL);

  KVET::CComPtr<IBuffer> refused;
  // The call that worked above asks for 2048 where this one asks for 8, too small a size for a
  // key. The failure must leave the out pointer null.
  EXPECT_EQ(m_services->CreateCertificateRequest(u"tiny.test", 0, 8, &refused), E_FAIL);
  EXPECT_FALSE(refused);
}

TEST_F(NssServicesTest, SelfSignedCertificatesAreNotProvided) {
  Start();
  // A marker and no object, so it must never be called or released; out is a raw pointer because a
  // smart one would release it. Finding it unchanged shows that the method does not even set the
  // out parameter to null.
  auto* sentinel = reinterpret_cast<IX509Certificate*>(uintptr_t{8});
  IX509Certificate* out = sentinel;
  EXPECT_EQ(m_services->ImportSelfSignedCertificate(u"self.test", 1024, 3600, u"", &out), E_NOTIMPL);
  EXPECT_EQ(out, sentinel);
}

// --- OCSP ----------------------------------------------------------------------------

TEST_F(NssServicesTest, OcspStatusesFromAnOpensslResponder) {
  Start();
  KVET::CComPtr<IX509Certificate> good = PemCertificate(s_pki->good), revoked = PemCertificate(s_pki->revoked);
  // Holds borrowed pointers; good and revoked own the references for as long as the array is used.
  // The statuses below follow the order of this array.
  IX509Certificate* both[] = {good.Get(), revoked.Get()};
  KVET::CComPtr<IBuffer> request;
  ASSERT_EQ(m_ocsp->CreateOcspRequest(2, both, &request), S_OK);
  Tool().Write("ocsp.req", NssServicesBytes(request));
  struct SCase {
    const char* signer;
    std::vector<OcspStatus> expected;
  };
  // The ca row is signed by the root that issued both certificates, so each gets its own status.
  // The stranger row is signed by a root that Start does not trust; that spoils the response as a
  // whole, and even good.test gets the signature error.
  const SCase cases[] = {
      {"ca", {OcspStatus_Ok, OcspStatus_CertificateRevoked}},
      {"stranger", {OcspStatus_ResponseBadSig, OcspStatus_ResponseBadSig}},
  };
  for (const SCase& row : cases) {
    SCOPED_TRACE(row.signer);
    const std::string signer = row.signer;
    ASSERT_TRUE(Tool().Run("ocsp -index index.txt -CA ca.pem -rsigner " + signer + ".pem -rkey " + signer +
                           ".key -reqin ocsp.req -respout ocsp.resp -ndays 1"))
        << Tool().Log();
    // Filled with a status that no row expects, so an entry the call leaves untouched fails the
    // comparison.
    std::vector<OcspStatus> statuses(2, OcspStatus_Error);
    EXPECT_EQ(m_ocsp->ProcessOcspResponse(NssServicesMakeBuffer(Tool().Read("ocsp.resp")), 2, both, statuses.data()), S_OK);
    EXPECT_EQ(statuses, row.expected);
  }
}

TEST_F(NssServicesTest, OcspResponderErrorsAndBadBytes) {
  Start();
  KVET::CComPtr<IX509Certificate> good = PemCertificate(s_pki->good);
  IX509Certificate* one[] = {good.Get()};
  // The first five rows differ only in their last byte, the status sent by the responder, and each
  // maps to a value of its own. The other three cannot be decoded; the last of them is the common
  // beginning without the status byte.
  const std::vector<std::pair<TDer, OcspStatus>> cases = {
      {{0x30, 0x03, 0x0A, 0x01, 0x01}, OcspStatus_RequestMalformed},
      {{0x30, 0x03, 0x0A, 0x01, 0x02}, OcspStatus_ServerError},
      {{0x30, 0x03, 0x0A, 0x01, 0x03}, OcspStatus_ServerBusy},
      {{0x30, 0x03, 0x0A, 0x01, 0x05}, OcspStatus_RequestUnsigned},
      {{0x30, 0x03, 0x0A, 0x01, 0x06}, OcspStatus_RequestUnauthorized},
      {{0x01, 0x02, 0x03}, OcspStatus_ResponseMalformed},
      {{}, OcspStatus_ResponseMalformed},
      {{0x30, 0x03, 0x0A, 0x01}, OcspStatus_ResponseMalformed},
  };
  for (const auto& [bytes, expected] : cases) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    // Starts as Ok, which no row expects, so a call that writes nothing is caught.
    OcspStatus status = OcspStatus_Ok;
    // The call returns S_OK even for bytes it cannot decode; what went wrong is told through the
    // status alone.
    EXPECT_EQ(m_ocsp->ProcessOcspResponse(NssServicesMakeBuffer(bytes), 1, one, &status), S_OK);
    EXPECT_EQ(status, expected);
  }
}

}  // namespace
