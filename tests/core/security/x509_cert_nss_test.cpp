// The NSS certificate: its getters over generated certificates, loading, equality,
// chains and verification against a store made by certutil.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_lists.h"
#include "runtime/alloc_string.h"
#include "tests/support/nss_fixture.h"
#include "tests/support/test_pki.h"

namespace {

using TX509CertNssBytes = std::vector<unsigned char>;

// Takes ownership: the text is copied, then freed, so the caller's pointer is dead until the next
// getter overwrites it. A null text reads as an empty string, which lets failed getters be
// compared with u"".
std::u16string Take(char16_t* text) {
  std::u16string copy = text ? text : u"";
  QuibFreeString(text);
  return copy;
}

// The DER bytes of the certificates, made once for the suite. They are plain bytes, so they
// outlive each test's store and engine.
struct TCertPki {
  SecTest::TTestPki pki;
  TX509CertNssBytes root, named, serial, expired, stranger, server;
  // The usage table: (key usage, certificate type) → usage bits.
  struct SUsageCase {
    const char* keyUsage;
    const char* certType;
    uint32_t bits;
    // Left empty in the table below and filled by Make.
    TX509CertNssBytes der;
  };
  // Rows 3 and 4 show how the two extensions combine: the email type with both key usages gives
  // signer and recipient, while "client,email" with keyEncipherment alone gives recipient only,
  // since client and signer also need digitalSignature.
  std::vector<SUsageCase> usages = {
      {"digitalSignature", "client", CertificateUsage_SslClient, {}},
      {"keyEncipherment", "server", CertificateUsage_SslServer, {}},
      {"digitalSignature,keyEncipherment", "email", CertificateUsage_EmailSigner | CertificateUsage_EmailRecipient, {}},
      {"keyEncipherment", "client,email", CertificateUsage_EmailRecipient, {}},
      {"digitalSignature,keyEncipherment", "client,server", CertificateUsage_SslClient | CertificateUsage_SslServer, {}},
  };
  bool Make() {
    pki.SetStrength(2048, "sha256");
    if (!pki.Start("Cert Root") || !pki.MakeRoot("stranger", "Stranger Root")) return false;
    root = pki.Root();
    // Each part feeds an expectation in NameParts: DC=A then DC=B is read back as "B.A", and the
    // serial 0304 as "03:04".
    named = pki.IssueV3("/DC=A/DC=B/CN=host.test/O=Org/OU=Unit/emailAddress=who@host.test", "0304",
                        "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n"
                        "subjectAltName=DNS:host.test\n"
                        "authorityInfoAccess=OCSP;URI:http://ocsp.host.test/\n");
    serial = pki.IssueV3("/CN=serial.test", "0102", "basicConstraints=CA:FALSE");
    // The dates are fixed so that the validity test can compare exact seconds. The range is 31
    // days, 2678400 seconds.
    expired = pki.Issue("/CN=expired.test", "20200101000000Z", "20200201000000Z");
    // Signed by the second root, which SetUp does not put in the store, so its chain ends at an
    // unknown issuer.
    stranger = pki.IssueV3("/CN=stranger.test", "05", "basicConstraints=CA:FALSE", "stranger");
    server = pki.IssueV3("/CN=server.test", "06",
                         "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth");
    int number = 0x10;  // one serial number per certificate of the issuer
    // The rows share one subject, so the serial alone tells them apart. The counter starts at 16
    // and is raised before use, giving the texts "17" to "21", clear of the serials above. NSS
    // identifies a certificate by issuer and serial, so a repeat would clash.
    for (auto& row : usages) {
      row.der = pki.IssueV3("/CN=usage.test", std::to_string(++number),
                            std::string("keyUsage=") + row.keyUsage + "\nnsCertType=" + row.certType);
      if (row.der.empty()) return false;
    }
    return !named.empty() && !serial.empty() && !expired.empty() && !stranger.empty() && !server.empty();
  }
};

// Each test gets a store that trusts "Cert Root" and a started engine, while the certificates in
// s_pki are shared and must not be changed by a test.
class X509CertNssTest : public SecTest::TNssFixture {
 protected:
  static void SetUpTestSuite() {
    if (!SecTest::TOpensslTool::Available()) return;
    s_pki = std::make_unique<TCertPki>();
    // A partly made set is dropped, so SetUp fails with its message instead of tests running on
    // empty certificates.
    if (!s_pki->Make()) s_pki.reset();
  }
  static void TearDownTestSuite() { s_pki.reset(); }
  void SetUp() override {
    TNssFixture::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked here
    // before s_pki, which is null without openssl, is asserted.
    if (IsSkipped()) return;
    ASSERT_TRUE(s_pki) << "openssl could not make the test certificates";
    // The three trust fields are for TLS, email and object signing. C trusts the root as an
    // issuer, and T adds trust for client certificates. The store is filled before the engine
    // starts.
    ASSERT_TRUE(m_store.AddCertificate("Cert Root", s_pki->pki.Tool().Path("ca.pem"), "CT,C,C")) << m_store.Log();
    ASSERT_EQ(StartEngine(), S_OK);
  }
  void TearDown() override {
    // The references go before the base tear-down, because NSS reports itself busy when it is shut
    // down with certificates still held.
    m_certificates.clear();
    TNssFixture::TearDown();
  }

  // Returns a borrowed pointer: m_certificates holds the reference until TearDown, so callers must
  // not release it. It is null if the object could not be made.
  IX509Certificate* Make(const TX509CertNssBytes& der) {
    KVET::CComPtr<IBuffer> buffer;
    EXPECT_EQ(CreateBuffer(static_cast<int32_t>(der.size()), der.data(), &buffer), S_OK);
    // Loading starts at the buffer's position, so it is put back to the first byte.
    buffer->SetPosition(0);
    KVET::CComPtr<IX509Certificate> certificate;
    EXPECT_EQ(KemoMakeObject(CLSID_X509Certificate, buffer, 0, IID_IX509Certificate,
                             reinterpret_cast<void**>(&certificate)),
              S_OK);
    m_certificates.push_back(certificate);
    return certificate;
  }

  static std::unique_ptr<TCertPki> s_pki;
  std::vector<KVET::CComPtr<IX509Certificate>> m_certificates;
};
std::unique_ptr<TCertPki> X509CertNssTest::s_pki;

TEST_F(X509CertNssTest, NameParts) {
  IX509Certificate* certificate = Make(s_pki->named);
  ASSERT_NE(certificate, nullptr);
  // Absent parts do not all fail alike: the issuer has only a common name, so its organization
  // gives E_FAIL but its domain components give S_OK with empty text. The screen name is E_NOTIMPL
  // for the subject and E_FAIL for the issuer.
  struct SCase {
    bool subject;
    CertificateNamePart part;
    HRESULT result;
    std::u16string text;
  } cases[] = {
      {true, CertificateNamePart_CommonName, S_OK, u"host.test"},
      {true, CertificateNamePart_Organization, S_OK, u"Org"},
      {true, CertificateNamePart_OrganizationalUnit, S_OK, u"Unit"},
      {true, CertificateNamePart_DomainComponents, S_OK, u"B.A"},
      {true, CertificateNamePart_Email, S_OK, u"who@host.test"},
      {true, CertificateNamePart_ScreenName, E_NOTIMPL, u""},
      {false, CertificateNamePart_CommonName, S_OK, u"Cert Root"},
      {false, CertificateNamePart_DomainComponents, S_OK, u""},
      {false, CertificateNamePart_Organization, E_FAIL, u""},
      {false, CertificateNamePart_ScreenName, E_FAIL, u""},
  };
  for (const SCase& c : cases) {
    // Reset for each row, so a getter that fails without writing leaves null and compares as
    // empty.
    char16_t* text = nullptr;
    const HRESULT hr = c.subject ? certificate->GetSubjectInfo(c.part, &text) : certificate->GetIssuerInfo(c.part, &text);
    EXPECT_EQ(hr, c.result) << "subject " << c.subject << " part " << c.part;
    EXPECT_EQ(Take(text), c.text) << "subject " << c.subject << " part " << c.part;
  }
  char16_t* text = nullptr;
  EXPECT_EQ(certificate->GetSubjectName(&text), S_OK);
  const std::u16string subject = Take(text);
  EXPECT_NE(subject.find(u"CN=host.test"), std::u16string::npos);
  EXPECT_EQ(certificate->GetIssuerName(&text), S_OK);
  EXPECT_EQ(Take(text), u"CN=Cert Root");
  EXPECT_EQ(certificate->GetSerialNumber(&text), S_OK);
  EXPECT_EQ(Take(text), u"03:04");
  EXPECT_EQ(certificate->GetOcspAiaUrl(&text), S_OK);
  EXPECT_EQ(Take(text), u"http://ocsp.host.test/");
  EXPECT_EQ(certificate->GetName(&text), E_FAIL) << "unknown to the store: no nickname";
  EXPECT_EQ(certificate->GetSubjectInfo(CertificateNamePart_CommonName, nullptr), E_POINTER);
}

TEST_F(X509CertNssTest, SerialNumberAndValidity) {
  IX509Certificate* certificate = Make(s_pki->serial);
  char16_t* text = nullptr;
  ASSERT_EQ(certificate->GetSerialNumber(&text), S_OK);
  EXPECT_EQ(Take(text), u"01:02");
  int32_t notBefore = 0, notAfter = 0;
  ASSERT_EQ(certificate->GetValidityTimes(&notBefore, &notAfter), S_OK);
  // Thirty days are 2592000 seconds, with two seconds of slack.
  EXPECT_NEAR(notAfter - notBefore, 30 * 86400, 2);
  IX509Certificate* expired = Make(s_pki->expired);
  ASSERT_EQ(expired->GetValidityTimes(&notBefore, &notAfter), S_OK);
  EXPECT_EQ(notBefore, 1577836800);  // 2020-01-01T00:00:00Z
  EXPECT_EQ(notAfter, 1580515200);   // 2020-02-01T00:00:00Z
  EXPECT_EQ(certificate->GetValidityTimes(&notBefore, nullptr), E_POINTER);
  // This certificate was issued without authorityInfoAccess, so there is no address to return.
  EXPECT_EQ(certificate->GetOcspAiaUrl(&text), E_FAIL);
}

TEST_F(X509CertNssTest, UsageBitsFromKeyUsageAndCertificateType) {
  for (const auto& row : s_pki->usages) {
    IX509Certificate* certificate = Make(row.der);
    // Starts with many bits set, so a getter that only added bits to the old value would be
    // noticed.
    uint32_t bits = 0xFFFF;
    ASSERT_EQ(certificate->GetUsage(&bits), S_OK);
    EXPECT_EQ(bits, row.bits) << row.keyUsage << " / " << row.certType;
  }
  // A null pointer gives E_UNEXPECTED here, not the E_POINTER of the other getters.
  EXPECT_EQ(Make(s_pki->server)->GetUsage(nullptr), E_UNEXPECTED);
}

TEST_F(X509CertNssTest, VerifyReportsWhyACertificateFails) {
  // Each certificate has one thing wrong: its dates, its issuer, or its purpose, as the server
  // certificate allows only serverAuth. The last usage, 3, sets two bits at once and gets E_FAIL
  // instead of a CERT_E code.
  struct SCase {
    const TX509CertNssBytes* der;
    CertificateUsage usage;
    HRESULT result;
  } cases[] = {
      {&s_pki->server, CertificateUsage_SslServer, S_OK},
      {&s_pki->expired, CertificateUsage_SslServer, CERT_E_EXPIRED},
      {&s_pki->stranger, CertificateUsage_SslServer, CERT_E_UNTRUSTED},
      {&s_pki->server, CertificateUsage_EmailSigner, CERT_E_USAGE},
      {&s_pki->server, static_cast<CertificateUsage>(3), E_FAIL},
  };
  for (const SCase& c : cases) {
    EXPECT_EQ(Make(*c.der)->Verify(c.usage), c.result) << "usage " << c.usage;
  }
  // It was issued without a subjectAltName, so the match rests on the common name.
  IX509Certificate* server = Make(s_pki->server);
  EXPECT_EQ(server->VerifySubjectName(u"server.test"), S_OK);
  EXPECT_EQ(server->VerifySubjectName(u"other.test"), E_FAIL);
}

TEST_F(X509CertNssTest, LoadDumpAndEquality) {
  KVET::CComPtr<IX509Certificate> empty;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_X509Certificate, IID_IX509Certificate, reinterpret_cast<void**>(&empty)),
            S_OK);
  m_certificates.push_back(empty);
  KVET::CComPtr<IBufferable> bufferable;
  ASSERT_EQ(empty->QueryInterface(IID_IBufferable, reinterpret_cast<void**>(&bufferable)), S_OK);
  char16_t* text = nullptr;
  // Before a load the getters answer E_UNEXPECTED.
  EXPECT_EQ(empty->GetSerialNumber(&text), E_UNEXPECTED);

  // Garbage is refused and leaves the object empty and the bytes unread.
  KVET::CComPtr<IBuffer> garbage;
  const uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x05};
  ASSERT_EQ(CreateBuffer(sizeof junk, junk, &garbage), S_OK);
  garbage->SetPosition(0);
  EXPECT_EQ(bufferable->Load(garbage, 0), E_FAIL);
  // Starts at -1 so that the 0 below must come from the call.
  int32_t position = -1;
  garbage->GetPosition(&position);
  EXPECT_EQ(position, 0);
  EXPECT_EQ(bufferable->Dump(garbage, 0), E_UNEXPECTED);

  // Only the bytes after the position are the certificate.
  KVET::CComPtr<IBuffer> prefixed;
  ASSERT_EQ(CreateBuffer(&prefixed), S_OK);
  // Four bytes that do not belong to the certificate, hence the position 4 below.
  prefixed->PutU32(0xDEADBEEF);
  prefixed->PutBlock(static_cast<int32_t>(s_pki->server.size()), s_pki->server.data());
  prefixed->SetPosition(4);
  ASSERT_EQ(bufferable->Load(prefixed, 0), S_OK);
  EXPECT_EQ(bufferable->Load(prefixed, 0), E_UNEXPECTED) << "loaded once";

  KVET::CComPtr<IBuffer> dumped;
  ASSERT_EQ(CreateBuffer(&dumped), S_OK);
  ASSERT_EQ(bufferable->Dump(dumped, 0), S_OK);
  int32_t total = 0;
  dumped->GetTotalBytes(&total);
  TX509CertNssBytes bytes(static_cast<size_t>(total));
  dumped->SetPosition(0);
  dumped->GetBlock(total, bytes.data());
  // The dump has the certificate alone, without the four bytes that stood before it.
  EXPECT_EQ(bytes, s_pki->server);

  // Despite its name the object is loaded by now. Equality goes by certificate, not by object, and
  // a difference is S_FALSE, which is a success code, so the exact value is compared.
  EXPECT_EQ(empty->IsEqual(Make(s_pki->server)), S_OK);
  EXPECT_EQ(empty->IsEqual(Make(s_pki->serial)), S_FALSE);
  EXPECT_EQ(empty->IsEqual(nullptr), E_FAIL);

  KVET::CComPtr<IBuffer> info;
  ASSERT_EQ(empty->GetSubjectPublicKeyInfo(&info), S_OK);
  int32_t size = 0;
  info->GetTotalBytes(&size);
  EXPECT_EQ(static_cast<size_t>(size), s_pki->pki.IssuedPublicKey().size());
}

TEST_F(X509CertNssTest, ChainsAboveTheCertificate) {
  KVET::CComPtr<IObjectList> chain;
  ASSERT_EQ(Make(s_pki->root)->GetChain(false, &chain), S_OK);
  int32_t count = -1;
  chain->GetCount(&count);
  EXPECT_EQ(count, 0) << "a self-signed root has nothing above it";

  IX509Certificate* server = Make(s_pki->server);
  KVET::CComPtr<IObjectList> withRoot;
  ASSERT_EQ(server->GetChain(true, &withRoot), S_OK);
  withRoot->GetCount(&count);
  // The root issued the server certificate directly, so with the flag true the list holds just the
  // root and not the certificate itself.
  ASSERT_EQ(count, 1);
  KVET::CComPtr<IX509Certificate> issuer;
  ASSERT_EQ(withRoot->GetObjectWithInterface(0, IID_IX509Certificate, reinterpret_cast<void**>(&issuer)), S_OK);
  EXPECT_EQ(issuer->IsEqual(Make(s_pki->root)), S_OK);
  issuer.Release();
  withRoot.Release();
  chain.Release();
  EXPECT_EQ(server->Cache(), S_OK);
  EXPECT_EQ(server->GetChain(false, nullptr), E_POINTER);
}

TEST_F(X509CertNssTest, RefusedUntilTheEngineStarts) {
  // The references are dropped before the engine stops, in the same order as in TearDown.
  m_certificates.clear();
  StopEngine();
  KVET::CComPtr<IX509Certificate> certificate;
  EXPECT_NE(DwemCreateSimpleInstance(CLSID_X509Certificate, IID_IX509Certificate,
                                     reinterpret_cast<void**>(&certificate)),
            S_OK);
  EXPECT_EQ(certificate, nullptr);
}

}  // namespace
