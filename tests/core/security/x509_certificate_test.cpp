// The built-in certificate on certificates made by openssl at test time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/net/kemo.h"
#include "core/security/trusted_roots.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_buffer.h"
#include "interfaces/security_x509.h"
#include "runtime/alloc_string.h"
#include "runtime/time_value.h"
#include "tests/support/core_fixture.h"
#include "tests/support/test_pki.h"

using Bytes = std::vector<unsigned char>;

namespace {

class X509CertificateTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    if (!SecTest::TOpensslTool::Available()) GTEST_SKIP() << "the openssl command is missing";
    ASSERT_TRUE(m_pki.Start()) << m_pki.Tool().Log();
    ASSERT_EQ(DwemRegisterServer(u"ZoltSec"), S_OK);
  }
  void TearDown() override {
    ZOLT::BuiltinTrustClear();
    TCoreFixture::TearDown();
  }

  // A certificate object loaded from der: its load result in *hr.
  KVET::CComPtr<IX509Certificate> Load(const Bytes& der, HRESULT* hr = nullptr) {
    KVET::CComPtr<IBuffer> buffer;
    EXPECT_EQ(CreateBuffer(static_cast<int32_t>(der.size()), der.data(), &buffer), S_OK);
    buffer->SetPosition(0);
    KVET::CComPtr<IX509Certificate> certificate;
    const HRESULT made = KemoMakeObject(CLSID_X509Certificate, buffer, 0, IID_IX509Certificate,
                                        reinterpret_cast<void**>(&certificate));
    if (hr) *hr = made;
    return certificate;
  }

  std::string Issuer(IX509Certificate* certificate) {
    char16_t* name = nullptr;
    EXPECT_EQ(certificate->GetIssuerName(&name), S_OK);
    std::string out;
    for (char16_t* p = name; p && *p; ++p) out += static_cast<char>(*p);
    QuibFreeString(name);
    return out;
  }

  SecTest::TTestPki m_pki;
};

}  // namespace

TEST_F(X509CertificateTest, ReadsTheIssuedCertificate) {
  const Bytes der = m_pki.Issue("/O=Org/CN=Server.Example.Test");
  ASSERT_FALSE(der.empty()) << m_pki.Tool().Log();
  KVET::CComPtr<IX509Certificate> certificate = Load(der);
  ASSERT_TRUE(certificate);
  EXPECT_EQ(Issuer(certificate), "Test Root");
  KVET::CComPtr<IBuffer> info;
  ASSERT_EQ(certificate->GetSubjectPublicKeyInfo(&info), S_OK);
  int32_t size = 0;
  info->GetTotalBytes(&size);
  const Bytes expected = m_pki.IssuedPublicKey();
  ASSERT_EQ(size, static_cast<int32_t>(expected.size()));
  EXPECT_EQ(info->IsEqualBlock(size, expected.data()), 0);

  int32_t notBefore = 0, notAfter = 0;
  ASSERT_EQ(certificate->GetValidityTimes(&notBefore, &notAfter), S_OK);
  const double now = QUIB::TTime::GetCurrentTime().Get();
  EXPECT_LE(notBefore, now + 5);
  EXPECT_NEAR(notAfter - notBefore, 30 * 86400, 5);
  EXPECT_EQ(certificate->GetValidityTimes(nullptr, &notAfter), E_POINTER);

  EXPECT_EQ(certificate->VerifySubjectName(u"server.example.TEST"), S_OK);
  EXPECT_EQ(certificate->VerifySubjectName(u"other.example.test"), E_FAIL);
  EXPECT_EQ(certificate->VerifySubjectName(u"Org"), E_FAIL);
}

TEST_F(X509CertificateTest, VersionsAndTwoCertificatesInOneBuffer) {
  // openssl ca without extensions writes v1 (no version element); req -x509 writes v3.
  const Bytes v1 = m_pki.Issue("/CN=one"), v3 = m_pki.Root();
  Bytes both = v1;
  both.insert(both.end(), v3.begin(), v3.end());
  KVET::CComPtr<IBuffer> buffer;
  ASSERT_EQ(CreateBuffer(static_cast<int32_t>(both.size()), both.data(), &buffer), S_OK);
  buffer->SetPosition(0);
  for (const Bytes* expected : {&v1, &v3}) {
    int32_t before = 0, after = 0;
    buffer->GetPosition(&before);
    KVET::CComPtr<IX509Certificate> certificate;
    ASSERT_EQ(KemoMakeObject(CLSID_X509Certificate, buffer, 0, IID_IX509Certificate,
                             reinterpret_cast<void**>(&certificate)),
              S_OK);
    buffer->GetPosition(&after);
    EXPECT_EQ(after - before, static_cast<int32_t>(expected->size()));
    EXPECT_EQ(Issuer(certificate), "Test Root");
  }
  ZOLT::SDerCertificate parts;
  ASSERT_EQ(ZOLT::ParseDerCertificate(v1.data(), static_cast<int32_t>(v1.size()), &parts), S_OK);
  EXPECT_EQ(parts.version, 0);
  EXPECT_EQ(parts.serial.size, 2);  // serial 0x1000 from the first element
  ASSERT_EQ(ZOLT::ParseDerCertificate(v3.data(), static_cast<int32_t>(v3.size()), &parts), S_OK);
  EXPECT_EQ(parts.version, 2);
}

TEST_F(X509CertificateTest, VerifyTable) {
  ASSERT_TRUE(m_pki.MakeRoot("other", "Other Root")) << m_pki.Tool().Log();
  const Bytes good = m_pki.Issue("/CN=good");
  Bytes tampered = good;
  tampered[tampered.size() - 3] ^= 0x40;  // inside the signature value
  struct SCase {
    const char* what;
    Bytes der;
    bool trustRoot;
    HRESULT expected;
  } cases[] = {
      {"no roots configured", good, false, CERT_E_UNTRUSTED},
      {"issued by the root", good, true, S_OK},
      {"the root itself", m_pki.Root(), true, S_OK},
      {"tampered signature", tampered, true, CERT_E_INVALID},
      {"another issuer", m_pki.Issue("/CN=x", "", "", "other"), true, CERT_E_UNTRUSTED},
      {"expired", m_pki.Issue("/CN=old", "20200101000000Z", "20210101000000Z"), true, CERT_E_EXPIRED},
      {"not yet valid", m_pki.Issue("/CN=new", "20400101000000Z", "20410101000000Z"), true,
       CERT_E_EXPIRED},
  };
  for (const auto& c : cases) {
    ZOLT::BuiltinTrustClear();
    if (c.trustRoot) {
      const Bytes root = m_pki.Root();
      ASSERT_EQ(ZOLT::BuiltinTrustAddRoot(root.data(), static_cast<int32_t>(root.size())), S_OK);
    }
    ASSERT_FALSE(c.der.empty()) << c.what << m_pki.Tool().Log();
    KVET::CComPtr<IX509Certificate> certificate = Load(c.der);
    ASSERT_TRUE(certificate) << c.what;
    for (CertificateUsage usage : {CertificateUsage_SslServer, CertificateUsage_EmailSigner}) {
      EXPECT_EQ(certificate->Verify(usage), c.expected) << c.what;
    }
  }
}

TEST_F(X509CertificateTest, NamesAndRefusedForms) {
  KVET::CComPtr<IX509Certificate> twoNames = Load(m_pki.Issue("/CN=first.test/CN=second.test"));
  ASSERT_TRUE(twoNames);
  EXPECT_EQ(twoNames->VerifySubjectName(u"second.test"), S_OK);
  EXPECT_EQ(twoNames->VerifySubjectName(u"first.test"), E_FAIL);

  struct SCase {
    const char* what;
    Bytes der;
  } refused[] = {
      {"GeneralizedTime", m_pki.Issue("/CN=late", "", "20510101000000Z")},
      {"multi-attribute RDN", m_pki.Issue("/CN=a+O=b")},
  };
  for (const auto& c : refused) {
    ASSERT_FALSE(c.der.empty()) << c.what << m_pki.Tool().Log();
    HRESULT hr = S_OK;
    EXPECT_FALSE(Load(c.der, &hr)) << c.what;
    EXPECT_EQ(hr, E_FAIL) << c.what;
  }
}

TEST_F(X509CertificateTest, TruncatedAndMalformedBytesFailWithoutMovingTheCursor) {
  const Bytes der = m_pki.Issue("/CN=cut");
  for (size_t cut = 0; cut < der.size(); ++cut) {
    KVET::CComPtr<IBuffer> buffer;
    ASSERT_EQ(CreateBuffer(static_cast<int32_t>(cut), der.data(), &buffer), S_OK);
    buffer->SetPosition(0);
    KVET::CComPtr<IBufferable> certificate;
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_X509Certificate, IID_IBufferable,
                                       reinterpret_cast<void**>(&certificate)),
              S_OK);
    EXPECT_EQ(certificate->Load(buffer, 0), E_FAIL) << cut;
    int32_t position = -1;
    buffer->GetPosition(&position);
    EXPECT_EQ(position, 0);
  }
  // A length in three bytes is not read.
  Bytes longForm = {0x30, 0x83, 0x00, 0x00, 0x03, 0x02, 0x01, 0x00};
  HRESULT hr = S_OK;
  EXPECT_FALSE(Load(longForm, &hr));
  EXPECT_EQ(hr, E_FAIL);
}

TEST_F(X509CertificateTest, UnprovidedOperationsAndNullPointers) {
  KVET::CComPtr<IX509Certificate> certificate = Load(m_pki.Issue("/CN=ops"));
  ASSERT_TRUE(certificate);
  char16_t* text = reinterpret_cast<char16_t*>(1);
  uint32_t usage = 7;
  IObjectList* chain = nullptr;
  EXPECT_EQ(certificate->GetName(&text), E_NOTIMPL);
  EXPECT_EQ(certificate->GetSerialNumber(&text), E_NOTIMPL);
  EXPECT_EQ(certificate->GetIssuerInfo(CertificateNamePart_CommonName, &text), E_NOTIMPL);
  EXPECT_EQ(certificate->GetSubjectName(&text), E_NOTIMPL);
  EXPECT_EQ(certificate->GetSubjectInfo(CertificateNamePart_ScreenName, &text), E_NOTIMPL);
  EXPECT_EQ(certificate->GetUsage(&usage), E_NOTIMPL);
  EXPECT_EQ(certificate->GetOcspAiaUrl(&text), E_NOTIMPL);
  EXPECT_EQ(certificate->GetChain(true, &chain), E_NOTIMPL);
  EXPECT_EQ(certificate->Cache(), E_NOTIMPL);
  EXPECT_EQ(certificate->IsEqual(certificate), E_NOTIMPL);
  EXPECT_EQ(text, reinterpret_cast<char16_t*>(1));
  EXPECT_EQ(usage, 7u);
  EXPECT_EQ(certificate->GetIssuerName(nullptr), E_POINTER);
  EXPECT_EQ(certificate->GetSubjectPublicKeyInfo(nullptr), E_POINTER);

  KVET::CComPtr<IBufferable> bufferable;
  ASSERT_EQ(certificate->QueryInterface(IID_IBufferable, reinterpret_cast<void**>(&bufferable)), S_OK);
  KVET::CComPtr<IBuffer> out;
  ASSERT_EQ(CreateBuffer(&out), S_OK);
  EXPECT_EQ(bufferable->Dump(out, 0), E_NOTIMPL);
  EXPECT_EQ(bufferable->Dump(nullptr, 0), E_POINTER);
  EXPECT_EQ(bufferable->Load(nullptr, 0), E_POINTER);

  // Never loaded: zero times, no key, no verdict.
  KVET::CComPtr<IX509Certificate> empty;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_X509Certificate, IID_IX509Certificate,
                                     reinterpret_cast<void**>(&empty)),
            S_OK);
  int32_t a = 5, b = 5;
  EXPECT_EQ(empty->GetValidityTimes(&a, &b), S_OK);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(empty->Verify(CertificateUsage_SslServer), E_FAIL);
}

TEST(X509CertificateSwitchTest, WithoutTheSwitchTheClassIsNotAvailable) {
  QuibTest::TTempHome home;
  ASSERT_EQ(DwemInitialize(nullptr), S_OK);
  IX509Certificate* certificate = nullptr;
  EXPECT_TRUE(FAILED(DwemCreateSimpleInstance(CLSID_X509Certificate, IID_IX509Certificate,
                                              reinterpret_cast<void**>(&certificate))));
  EXPECT_EQ(certificate, nullptr);
  DwemUninitialize();
}
