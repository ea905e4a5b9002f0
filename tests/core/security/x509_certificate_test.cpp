// The built-in certificate on certificates made by openssl at test time.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>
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

// Each test makes its own root and issues what it needs from it. The trusted roots are shared
// state outside the fixture, so a test adds the ones it wants and TearDown empties the list.
class X509CertificateTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    if (!SecTest::TOpensslTool::Available()) GTEST_SKIP() << "the openssl command is missing";
    ASSERT_TRUE(m_pki.Start()) << m_pki.Tool().Log();
    // Makes the certificate class creatable; the last test does without this call and creation
    // fails there.
    ASSERT_EQ(DwemRegisterServer(u"ZoltSec"), S_OK);
  }
  void TearDown() override {
    // Runs for every test, since a root left in the list would still be trusted by the next one.
    ZOLT::BuiltinTrustClear();
    TCoreFixture::TearDown();
  }

  // A certificate object loaded from der: its load result in *hr.
  KVET::CComPtr<IX509Certificate> Load(const Bytes& der, HRESULT* hr = nullptr) {
    // The certificate is null when the load fails. Tests that expect a refusal pass hr to see the
    // reason, the others assert on the pointer.
    KVET::CComPtr<IBuffer> buffer;
    EXPECT_EQ(CreateBuffer(static_cast<int32_t>(der.size()), der.data(), &buffer), S_OK);
    buffer->SetPosition(0);
    KVET::CComPtr<IX509Certificate> certificate;
    const HRESULT made = KemoMakeObject(CLSID_X509Certificate, buffer, 0, IID_IX509Certificate,
                                        reinterpret_cast<void**>(&certificate));
    if (hr) *hr = made;
    return certificate;
  }

  // Narrows each UTF-16 unit by a cast, so it is right only for ASCII names such as those used
  // here. The name is freed after copying.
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

// ---------------------------------------------------------------------------------------
// Signature blocks

const Bytes kSha1Info = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                         0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
// The same form naming RIPEMD-160 (another 20-byte digest).
const Bytes kRipemdInfo = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x24,
                           0x03, 0x02, 0x01, 0x05, 0x00, 0x04, 0x14};

// The SHA-1 digest of the bytes, by the openssl command.
Bytes Sha1(const SecTest::TTestPki& pki, const ZOLT::SDerSpan& tbs) {
  // The bytes go through files in the tool's directory. A failed run gives an empty result, which
  // the caller notices by checking for 20 bytes.
  pki.Tool().Write("tbs.bin", Bytes(tbs.data, tbs.data + tbs.size));
  if (!pki.Tool().Run("dgst -sha1 -binary -out tbs.sha1 tbs.bin")) return {};
  return pki.Tool().Read("tbs.sha1");
}

// 00 01, ff bytes of FF, 00, info, digest, then `tail` bytes of 0x5A, as k bytes (the
// FF run fills what is left when ff is negative).
Bytes Block(int k, int ff, const Bytes& info, const Bytes& digest, int tail = 0) {
  // The 3 counts the two leading bytes and the 00 after the run. For k = 128, a 15-byte info and a
  // 20-byte digest, the run is 128 - 3 - 35 = 90 bytes. With ff given, k is not used, and the
  // caller must choose a tail that brings the total to the key size.
  if (ff < 0) ff = k - 3 - static_cast<int>(info.size() + digest.size()) - tail;
  Bytes b = {0x00, 0x01};
  // The count must not be negative here, as the cast would turn it into a huge one, so k has to
  // leave room for the other parts.
  b.insert(b.end(), static_cast<size_t>(ff), 0xFF);
  b.push_back(0x00);
  b.insert(b.end(), info.begin(), info.end());
  b.insert(b.end(), digest.begin(), digest.end());
  b.insert(b.end(), static_cast<size_t>(tail), 0x5A);
  return b;
}

// The certificate with its signature value replaced by signature (k bytes).
Bytes WithSignature(const Bytes& der, const Bytes& signature) {
  Bytes out = der;
  // The signature value is the last element of a certificate, so its bytes are the last ones. The
  // replacement must be as long as the original, or the DER lengths before it no longer fit.
  std::copy(signature.begin(), signature.end(), out.end() - static_cast<long>(signature.size()));
  return out;
}

// The largest s with s^3 <= the block read as a number, padded to k bytes: for a root
// with the exponent 3 it is a signature whose block starts like `block`, made without
// the key.
Bytes CubeRoot(const Bytes& block, int k) {
  using TBn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  // Read as a big-endian number, so the leading 00 adds nothing: a 256-byte block starting 00 01
  // has 2033 bits.
  TBn target(BN_bin2bn(block.data(), static_cast<int>(block.size()), nullptr), BN_free);
  TBn lo(BN_new(), BN_free), hi(BN_new(), BN_free), mid(BN_new(), BN_free), cube(BN_new(), BN_free);
  BN_zero(lo.get());
  // An upper bound that is surely too large: for 2033 bits it is 2 to the power 677 + 2 = 679,
  // whose cube is 2 to the power 2037.
  BN_set_bit(hi.get(), BN_num_bits(target.get()) / 3 + 2);
  // Invariant: lo^3 <= target < hi^3.
  while (true) {
    BN_add(mid.get(), lo.get(), hi.get());
    BN_rshift1(mid.get(), mid.get());
    // The midpoint is rounded down, so it equals lo only once hi is lo + 1. Then lo is the largest
    // root that fits.
    if (BN_cmp(mid.get(), lo.get()) == 0) break;
    BN_sqr(cube.get(), mid.get(), ctx.get());
    BN_mul(cube.get(), cube.get(), mid.get(), ctx.get());
    // The midpoint replaces the bound on its own side, which keeps the invariant and narrows the
    // range in each pass.
    BN_copy(BN_cmp(cube.get(), target.get()) <= 0 ? lo.get() : hi.get(), mid.get());
  }
  Bytes out(static_cast<size_t>(k));
  // The root has only about a third of the block's bits, so the front is filled with zeros up to
  // the key size: for k = 256 it takes 85 bytes after 171 zeros.
  BN_bn2binpad(lo.get(), out.data(), k);
  return out;
}


// The signature must recover to exactly the one block that signs the digest: lax
// padding, trailing bytes, another digest algorithm and MD5 are refused, and a root
// with the exponent 3 cannot be used to forge a leaf without its key.
TEST_F(X509CertificateTest, SignatureBlockMustBeExactlyTheExpectedOne) {
  const int k = 128;  // the test root's 1024-bit key
  const Bytes leaf = m_pki.Issue("/CN=blocks");
  ASSERT_FALSE(leaf.empty()) << m_pki.Tool().Log();
  ZOLT::SDerCertificate parts;
  ASSERT_EQ(ZOLT::ParseDerCertificate(leaf.data(), static_cast<int32_t>(leaf.size()), &parts), S_OK);
  // A DER bit string starts with a byte that counts unused bits, hence 128 + 1. The signature
  // itself is the last 128 bytes, as WithSignature expects.
  ASSERT_EQ(parts.signatureValue.size, k + 1);
  const Bytes digest = Sha1(m_pki, parts.tbs);
  ASSERT_EQ(digest.size(), 20u) << m_pki.Tool().Log();
  // SignRaw applies the root's key to the block as it stands, so the signature recovers to exactly
  // that block. The signed part of the leaf stays the same, so the digest remains right in all
  // these rows.
  auto signedBlock = [&](const Bytes& block) { return WithSignature(leaf, m_pki.SignRaw(block)); };

  // A 2048-bit root with the exponent 3 and a leaf it really signed.
  const int k3 = 256;
  ASSERT_TRUE(m_pki.MakeExponent3Root("e3", "E3 Root", 2048)) << m_pki.Tool().Log();
  const Bytes e3Leaf = m_pki.Issue("/CN=e3 leaf", "", "", "e3");
  ASSERT_FALSE(e3Leaf.empty()) << m_pki.Tool().Log();
  ZOLT::SDerCertificate e3Parts;
  ASSERT_EQ(ZOLT::ParseDerCertificate(e3Leaf.data(), static_cast<int32_t>(e3Leaf.size()), &e3Parts),
            S_OK);
  // The forger's block: 00 01, eight FF, 00, the DigestInfo and digest, then the bytes
  // that make the cube root come out (all FF, so the root lands inside the prefix).
  Bytes forgedBlock = Block(k3, 8, kSha1Info, Sha1(m_pki, e3Parts.tbs));
  // Block gives 3 + 8 + 35 = 46 bytes, and 210 bytes of FF follow, 1680 bits. The cube of the
  // rounded root falls short of this number by less than 2 to the power 1357, so only the FF tail
  // changes and the 46 bytes in front stay intact.
  forgedBlock.resize(static_cast<size_t>(k3), 0xFF);
  const Bytes forged = WithSignature(e3Leaf, CubeRoot(forgedBlock, k3));

  m_pki.SetStrength(1024, "md5");
  const Bytes md5Leaf = m_pki.IssueV3("/CN=md5 leaf", "77", "basicConstraints=CA:FALSE");
  // The strength stays set in m_pki, so it is put back after the one MD5 leaf.
  m_pki.SetStrength(1024, "sha1");
  ASSERT_FALSE(md5Leaf.empty()) << m_pki.Tool().Log();

  // The tails keep every block at 128 bytes: 8 FF bytes need 128 - 46 = 82, none need 128 - 38 =
  // 90, and seven need 128 - 45 = 83. So these rows are refused for their layout and not for their
  // length. The exponent 3 row that was really signed shows that the exponent alone is no reason
  // to refuse.
  struct SCase {
    const char* what;
    Bytes der;
    // The only root trusted while the row is checked.
    std::string root;
    HRESULT expected;
  } cases[] = {
      {"the exact block", signedBlock(Block(k, -1, kSha1Info, digest)), "ca", S_OK},
      {"bytes after the digest", signedBlock(Block(k, 8, kSha1Info, digest, k - 46)), "ca",
       CERT_E_INVALID},
      {"no FF bytes", signedBlock(Block(k, 0, kSha1Info, digest, k - 38)), "ca", CERT_E_INVALID},
      {"seven FF bytes", signedBlock(Block(k, 7, kSha1Info, digest, k - 45)), "ca", CERT_E_INVALID},
      {"another digest algorithm", signedBlock(Block(k, -1, kRipemdInfo, digest)), "ca",
       CERT_E_INVALID},
      {"signed with MD5", md5Leaf, "ca", CERT_E_INVALID},
      {"exponent 3, really signed", e3Leaf, "e3", S_OK},
      {"exponent 3, forged by a cube root", forged, "e3", CERT_E_INVALID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the root of the row before, so that a verdict depends on the row's own root.
    ZOLT::BuiltinTrustClear();
    const Bytes root = m_pki.Root(c.root);
    ASSERT_EQ(ZOLT::BuiltinTrustAddRoot(root.data(), static_cast<int32_t>(root.size())), S_OK);
    KVET::CComPtr<IX509Certificate> certificate = Load(c.der);
    // A wrong signature does not stop the load; it shows only in Verify.
    ASSERT_TRUE(certificate);
    EXPECT_EQ(certificate->Verify(CertificateUsage_SslServer), c.expected);
  }
}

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
  // The expected 0 stands for a match, as with memcmp.
  EXPECT_EQ(info->IsEqualBlock(size, expected.data()), 0);

  int32_t notBefore = 0, notAfter = 0;
  ASSERT_EQ(certificate->GetValidityTimes(&notBefore, &notAfter), S_OK);
  const double now = QUIB::TTime::GetCurrentTime().Get();
  EXPECT_LE(notBefore, now + 5);
  // The default lifetime is 30 days, 2592000 seconds.
  EXPECT_NEAR(notAfter - notBefore, 30 * 86400, 5);
  EXPECT_EQ(certificate->GetValidityTimes(nullptr, &notAfter), E_POINTER);

  // Letter case is ignored: the certificate has "Server.Example.Test".
  EXPECT_EQ(certificate->VerifySubjectName(u"server.example.TEST"), S_OK);
  EXPECT_EQ(certificate->VerifySubjectName(u"other.example.test"), E_FAIL);
  // "Org" is in the subject, but as the organization, and only a common name counts.
  EXPECT_EQ(certificate->VerifySubjectName(u"Org"), E_FAIL);
}

TEST_F(X509CertificateTest, VersionsAndTwoCertificatesInOneBuffer) {
  // openssl ca without extensions writes v1 (no version element); req -x509 writes v3.
  const Bytes v1 = m_pki.Issue("/CN=one"), v3 = m_pki.Root();
  Bytes both = v1;
  // The second load can succeed only if the first one stops right at the end of its certificate,
  // so the order v1, v3 here must match the loop below.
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
    // The root signed itself, so both certificates name the same issuer.
    EXPECT_EQ(Issuer(certificate), "Test Root");
  }
  ZOLT::SDerCertificate parts;
  ASSERT_EQ(ZOLT::ParseDerCertificate(v1.data(), static_cast<int32_t>(v1.size()), &parts), S_OK);
  // The encoded number is one less than the version: 0 is v1 and 2 is v3.
  EXPECT_EQ(parts.version, 0);
  EXPECT_EQ(parts.serial.size, 2);  // serial 0x1000 from the first element
  ASSERT_EQ(ZOLT::ParseDerCertificate(v3.data(), static_cast<int32_t>(v3.size()), &parts), S_OK);
  EXPECT_EQ(parts.version, 2);
}

TEST_F(X509CertificateTest, VerifyTable) {
  // This root is never added to the trusted ones, so a leaf it issued is untrusted even when the
  // test root is trusted.
  ASSERT_TRUE(m_pki.MakeRoot("other", "Other Root")) << m_pki.Tool().Log();
  const Bytes good = m_pki.Issue("/CN=good");
  Bytes tampered = good;
  // Flipping one bit keeps every length, so the certificate still loads and only the signature
  // check can refuse it.
  tampered[tampered.size() - 3] ^= 0x40;  // inside the signature value
  struct SCase {
    const char* what;
    Bytes der;
    // Decides whether the test root is added for the row; without it even a good leaf is
    // untrusted.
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
    // Both usages must give the same verdict, and a certificate that is not valid yet gets the
    // same CERT_E_EXPIRED as one that has run out.
    for (CertificateUsage usage : {CertificateUsage_SslServer, CertificateUsage_EmailSigner}) {
      EXPECT_EQ(certificate->Verify(usage), c.expected) << c.what;
    }
  }
}

TEST_F(X509CertificateTest, NamesAndRefusedForms) {
  KVET::CComPtr<IX509Certificate> twoNames = Load(m_pki.Issue("/CN=first.test/CN=second.test"));
  ASSERT_TRUE(twoNames);
  // With two common names the last one is the name that counts.
  EXPECT_EQ(twoNames->VerifySubjectName(u"second.test"), S_OK);
  EXPECT_EQ(twoNames->VerifySubjectName(u"first.test"), E_FAIL);

  // These fail at the load, before any verification. X.509 writes dates up to 2049 as UTCTime and
  // later ones as GeneralizedTime, so the end in 2051 brings in the refused form, while the 2041
  // date in VerifyTable does not.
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
  // Tries every length from 0 to one byte short of the whole, so the empty buffer is covered too.
  for (size_t cut = 0; cut < der.size(); ++cut) {
    KVET::CComPtr<IBuffer> buffer;
    ASSERT_EQ(CreateBuffer(static_cast<int32_t>(cut), der.data(), &buffer), S_OK);
    buffer->SetPosition(0);
    KVET::CComPtr<IBufferable> certificate;
    // The object is made empty and loaded by hand, so that the result of Load and the buffer's
    // position can both be seen.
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
  // Starts as a success, so the E_FAIL below must have been reported by the load.
  HRESULT hr = S_OK;
  EXPECT_FALSE(Load(longForm, &hr));
  EXPECT_EQ(hr, E_FAIL);
}

TEST_F(X509CertificateTest, UnprovidedOperationsAndNullPointers) {
  KVET::CComPtr<IX509Certificate> certificate = Load(m_pki.Issue("/CN=ops"));
  ASSERT_TRUE(certificate);
  // A marker that must never be read or freed. The calls below answer E_NOTIMPL without touching
  // their output, so the marker and the 7 are found unchanged afterwards.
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
  // The getters that are provided check their output pointer.
  EXPECT_EQ(certificate->GetIssuerName(nullptr), E_POINTER);
  EXPECT_EQ(certificate->GetSubjectPublicKeyInfo(nullptr), E_POINTER);

  KVET::CComPtr<IBufferable> bufferable;
  ASSERT_EQ(certificate->QueryInterface(IID_IBufferable, reinterpret_cast<void**>(&bufferable)), S_OK);
  KVET::CComPtr<IBuffer> out;
  ASSERT_EQ(CreateBuffer(&out), S_OK);
  EXPECT_EQ(bufferable->Dump(out, 0), E_NOTIMPL);
  // The null check comes before the E_NOTIMPL answer of the line above.
  EXPECT_EQ(bufferable->Dump(nullptr, 0), E_POINTER);
  EXPECT_EQ(bufferable->Load(nullptr, 0), E_POINTER);

  // Never loaded: zero times, no key, no verdict.
  KVET::CComPtr<IX509Certificate> empty;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_X509Certificate, IID_IX509Certificate,
                                     reinterpret_cast<void**>(&empty)),
            S_OK);
  // Starts at 5, so the zeros below must have been written. An object that was never loaded
  // reports its times as a success, yet its Verify fails with plain E_FAIL, not a CERT_E code.
  int32_t a = 5, b = 5;
  EXPECT_EQ(empty->GetValidityTimes(&a, &b), S_OK);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(empty->Verify(CertificateUsage_SslServer), E_FAIL);
}

// Uses no fixture, so it sets up and closes the component library itself and never registers
// ZoltSec. The home is declared first and so lasts until after DwemUninitialize.
TEST(X509CertificateSwitchTest, WithoutTheSwitchTheClassIsNotAvailable) {
  QuibTest::TTempHome home;
  ASSERT_EQ(DwemInitialize(nullptr), S_OK);
  IX509Certificate* certificate = nullptr;
  EXPECT_TRUE(FAILED(DwemCreateSimpleInstance(CLSID_X509Certificate, IID_IX509Certificate,
                                              reinterpret_cast<void**>(&certificate))));
  // Creation failed without writing an object, so there is nothing to release.
  EXPECT_EQ(certificate, nullptr);
  DwemUninitialize();
}

}  // namespace
