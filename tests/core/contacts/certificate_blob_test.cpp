// The certificate blob: its form written and read back, its chains, and the gateway
// certificate it hands out only under its own signing certificate's signature.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "interfaces/class_ids.h"
#include "interfaces/contacts_pixo.h"
#include "interfaces/net_lists.h"
#include "interfaces/security_cms.h"
#include "interfaces/security_services.h"
#include "tests/support/nss_fixture.h"
#include "tests/support/test_pki.h"

namespace {

using TCertificateBlobDer = std::vector<unsigned char>;

// The position is set back to 0 so that whoever receives the buffer reads from its first byte.
KVET::CComPtr<IBuffer> MakeBuffer(const TCertificateBlobDer& bytes) {
  KVET::CComPtr<IBuffer> buffer;
  EXPECT_EQ(CreateBuffer(static_cast<int32_t>(bytes.size()), bytes.data(), &buffer), S_OK);
  EXPECT_EQ(buffer->SetPosition(0), S_OK);
  return buffer;
}

// The TLV tags of a blob's form, in order.
std::vector<int> Tags(IBuffer* buffer) {
  // Walks the top level only: each entry is a U16 tag and a U16 length, both big-endian, then the
  // value, which is skipped unread. For 00 04 00 02 00 01 it records tag 4, steps 4 + 2 bytes to
  // offset 6 and stops. Fewer than four bytes left at the end are ignored.
  std::vector<int> tags;
  int32_t total = 0;
  buffer->GetTotalBytes(&total);
  buffer->SetPosition(0);
  TCertificateBlobDer bytes(static_cast<size_t>(total));
  if (total > 0) buffer->GetBlock(total, bytes.data());
  for (size_t at = 0; at + 4 <= bytes.size();) {
    tags.push_back(bytes[at] << 8 | bytes[at + 1]);
    at += 4 + static_cast<size_t>(bytes[at + 2] << 8 | bytes[at + 3]);
  }
  return tags;
}

// Alice (encryption and signing), Bob (another signer the store trusts for e-mail), a
// gateway certificate; all under one trusted root, each with its key in the store.
struct TBlobPki {
  // Each ExportPkcs12 works on LastPem, so it has to run before the next Issue replaces that
  // certificate. The gateway is kept only as the bytes Issue returns: it gets no PKCS#12 file and
  // the fixture never imports it.
  SecTest::TTestPki pki;
  std::string aliceP12, bobP12;
  TCertificateBlobDer gateway;
  bool Make() {
    pki.SetStrength(2048, "sha256");
    if (!pki.Start("Blob Root")) return false;
    if (pki.Issue("/CN=alice").empty()) return false;
    aliceP12 = pki.ExportPkcs12(pki.LastPem(), "alice", "p12pass", true);
    if (pki.Issue("/CN=bob").empty()) return false;
    bobP12 = pki.ExportPkcs12(pki.LastPem(), "bob", "p12pass", true);
    gateway = pki.Issue("/CN=gateway.test");
    return !aliceP12.empty() && !bobP12.empty() && !gateway.empty();
  }
};

// The certificates are made once for the whole suite, because generating keys is slow, while each
// test fills its own store from them. SetUp goes in dependency order: trusted root, both signers,
// the services opened on the store's folder, and last the certificates looked up through those
// services.
class CertificateBlobTest : public SecTest::TNssFixture {
 protected:
  static void SetUpTestSuite() {
    if (!SecTest::TOpensslTool::Available()) return;
    s_pki = std::make_unique<TBlobPki>();
    // A half-made set is dropped, so each test stops at the ASSERT_TRUE in SetUp instead of
    // running with empty certificates.
    if (!s_pki->Make()) s_pki.reset();
  }
  static void TearDownTestSuite() { s_pki.reset(); }
  void SetUp() override {
    TNssFixture::SetUp();
    // A skip or return inside the base SetUp leaves only that function, so this one has to check
    // for itself before it touches s_pki, which is null when openssl is absent.
    if (IsSkipped()) return;
    ASSERT_TRUE(s_pki) << "openssl could not make the test certificates";
    // The three fields are the NSS trust settings for TLS, e-mail and object signing. The lookups
    // below ask for an e-mail signer, so the root needs the middle one.
    ASSERT_TRUE(m_store.AddCertificate("Blob Root", s_pki->pki.Tool().Path("ca.pem"), "CT,CT,CT")) << m_store.Log();
    ASSERT_TRUE(m_store.ImportPkcs12(s_pki->aliceP12, "p12pass")) << m_store.Log();
    ASSERT_TRUE(m_store.ImportPkcs12(s_pki->bobP12, "p12pass")) << m_store.Log();
    ASSERT_EQ(DwemCreateInstance(CLSID_SecurityServices, nullptr, 1, IID_ISecurityServices,
                                 reinterpret_cast<void**>(&m_services)),
              S_OK);
    ASSERT_EQ(m_services->Init(m_store.Folder().c_str()), S_OK);
    ASSERT_EQ(m_services->Authenticate(u""), S_OK);
    // The nickname is the one given to ExportPkcs12 for this certificate.
    ASSERT_EQ(m_services->GetCertificate(u"alice", CertificateUsage_EmailSigner, &m_alice), S_OK);
    ASSERT_EQ(m_services->GetCertificate(u"bob", CertificateUsage_EmailSigner, &m_bob), S_OK);
    // Built straight from its bytes, since the store has no gateway certificate to look up.
    ASSERT_EQ(KemoMakeObject(CLSID_X509Certificate, MakeBuffer(s_pki->gateway), 0, IID_IX509Certificate,
                             reinterpret_cast<void**>(&m_gateway)),
              S_OK);
  }
  void TearDown() override {
    // The certificates go before the services, and both before the base TearDown, so the fixture
    // holds nothing from the store when that is taken down.
    m_alice = m_bob = m_gateway = nullptr;
    m_services = nullptr;
    TNssFixture::TearDown();
  }
  static KVET::CComPtr<ICertificateBlob> NewBlob() {
    KVET::CComPtr<ICertificateBlob> blob;
    EXPECT_EQ(DwemCreateInstance(CLSID_CertificateBlob, nullptr, 1, IID_ICertificateBlob,
                                 reinterpret_cast<void**>(&blob)),
              S_OK);
    return blob;
  }
  static KVET::CComPtr<IBuffer> Dump(ICertificateBlob* blob) {
    KVET::CComPtr<IBuffer> form;
    EXPECT_EQ(KemoDumpObject(blob, 0, &form), S_OK);
    // A failed dump is only recorded by the EXPECT above, so form may still be null here.
    if (form) form->SetPosition(0);
    return form;
  }
  static KVET::CComPtr<ICertificateBlob> Read(IBuffer* form) {
    KVET::CComPtr<ICertificateBlob> blob = NewBlob();
    // A form that has just been written stands at its end, so it is rewound before loading.
    form->SetPosition(0);
    EXPECT_EQ(KemoLoadObject(blob, form, 0), S_OK);
    return blob;
  }

  KVET::CComPtr<ISecurityServices> m_services;
  KVET::CComPtr<IX509Certificate> m_alice, m_bob, m_gateway;
  static std::unique_ptr<TBlobPki> s_pki;
};
std::unique_ptr<TBlobPki> CertificateBlobTest::s_pki;

TEST_F(CertificateBlobTest, OneCertificateForBothRolesIsWrittenOnce) {
  KVET::CComPtr<ICertificateBlob> blob = NewBlob();
  // The same object fills both roles, encryption first and signing second, and there is no
  // gateway.
  ASSERT_EQ(blob->Init(m_alice, m_alice, nullptr), S_OK);
  KVET::CComPtr<IX509Certificate> certificate;
  KVET::CComPtr<IObjectList> chain;
  ASSERT_EQ(blob->GetEncryptionCertificate(&certificate, &chain), S_OK);
  EXPECT_EQ(certificate->IsEqual(m_alice), S_OK);
  int32_t links = 0;
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->GetCount(&links), S_OK);
  // Alice is issued directly by the root and the root itself is left out, so no links remain.
  EXPECT_EQ(links, 0) << "the chain stops below the root";
  KVET::CComPtr<IX509Certificate> gateway;
  EXPECT_EQ(blob->GetGatewayCertificate(&gateway), E_FAIL);
  EXPECT_FALSE(gateway);

  KVET::CComPtr<IBuffer> form = Dump(blob);
  // Tag 4 comes first, then the one certificate under tag 1. Tag 2 appears only when the roles
  // differ, as the next test shows.
  EXPECT_EQ(Tags(form), (std::vector<int>{4, 1}));
  KVET::CComPtr<ICertificateBlob> read = Read(form);
  KVET::CComPtr<IX509Certificate> encryption, signing;
  ASSERT_EQ(read->GetEncryptionCertificate(&encryption, nullptr), S_OK);
  ASSERT_EQ(read->GetSigningCertificate(&signing, nullptr), S_OK);
  // Compares pointers, not contents: the single tag 1 must load as one object serving both roles.
  EXPECT_EQ(encryption.Get(), signing.Get()) << "one object for both";
  EXPECT_EQ(encryption->IsEqual(m_alice), S_OK);
}

TEST_F(CertificateBlobTest, DistinctCertificatesAndTheGatewayRoundTrip) {
  KVET::CComPtr<ICertificateBlob> blob = NewBlob();
  // Bob encrypts and Alice signs, so a swap of the two roles on the way through the form would
  // show in the last two checks.
  ASSERT_EQ(blob->Init(m_bob, m_alice, m_gateway), S_OK);
  KVET::CComPtr<IX509Certificate> gateway;
  // A gateway given to Init is available at once, with no download or signature supplied by the
  // test.
  ASSERT_EQ(blob->GetGatewayCertificate(&gateway), S_OK);
  EXPECT_EQ(gateway->IsEqual(m_gateway), S_OK);
  // Neither tag 7 nor tag 8 is in this form, although the blob does hold a gateway certificate.
  EXPECT_EQ(Tags(Dump(blob)), (std::vector<int>{4, 1, 2})) << "items are written once they exist";
  KVET::CComPtr<ICertificateBlob> read = Read(Dump(blob));
  KVET::CComPtr<IX509Certificate> encryption, signing;
  ASSERT_EQ(read->GetEncryptionCertificate(&encryption, nullptr), S_OK);
  ASSERT_EQ(read->GetSigningCertificate(&signing, nullptr), S_OK);
  EXPECT_EQ(encryption->IsEqual(m_bob), S_OK);
  EXPECT_EQ(signing->IsEqual(m_alice), S_OK);
}

// A read blob's gateway (tags 7 and 8 as a peer writes them): handed out only when the
// signature is the signing certificate's own.
TEST_F(CertificateBlobTest, GatewayNeedsTheBlobsOwnSigner) {
  KVET::CComPtr<ICmsServices> cms;
  ASSERT_EQ(m_services->QueryInterface(IID_ICmsServices, reinterpret_cast<void**>(&cms)), S_OK);
  KVET::CComPtr<IBuffer> gatewayDer = MakeBuffer(s_pki->gateway), byAlice, byBob;
  // Both signatures cover the same gateway bytes, so the first two cases differ only in who
  // signed.
  ASSERT_EQ(cms->CreateSignature(gatewayDer, m_alice, &byAlice), S_OK);
  ASSERT_EQ(cms->CreateSignature(gatewayDer, m_bob, &byBob), S_OK);
  KVET::CComPtr<IPixoItem> item;
  ASSERT_EQ(DwemCreateInstance(CLSID_PixoItem, nullptr, 1, IID_IPixoItem, reinterpret_cast<void**>(&item)), S_OK);
  ASSERT_EQ(item->SetType(1028), S_OK);
  // A real certificate is used here, so the third case is refused because Alice's signature does
  // not cover it, not because it cannot be parsed.
  TCertificateBlobDer other = s_pki->pki.Root();
  struct SCase {
    const char* what;
    IBuffer* signature;
    TCertificateBlobDer downloaded;
    HRESULT expected;
  } cases[] = {
      {"signed by the blob's signer", byAlice, s_pki->gateway, S_OK},
      {"signed by another trusted signer", byBob, s_pki->gateway, E_FAIL},
      {"another certificate downloaded", byAlice, other, E_FAIL},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.what);
    KVET::CComPtr<IBuffer> form;
    ASSERT_EQ(CreateBuffer(&form), S_OK);
    // Tag 4 with value 1 and a single tag 1 make Alice the certificate for both roles, and so the
    // signer the gateway is checked against.
    ASSERT_EQ(KemoPutU16Tlv(form, 4, 1), S_OK);
    ASSERT_EQ(KemoPutObjectTlv(form, 1, m_alice, 0), S_OK);
    ASSERT_EQ(KemoPutObjectTlv(form, 7, item, 0), S_OK);
    ASSERT_EQ(KemoPutBufferTlv(form, 8, c.signature), S_OK);
    KVET::CComPtr<ICertificateBlob> read = Read(form);
    KVET::CComPtr<IX509Certificate> out;
    // Loading alone yields no gateway: tag 7 only names an item whose bytes arrive later through
    // OnDownloadComplete.
    EXPECT_EQ(read->GetGatewayCertificate(&out), E_FAIL) << "nothing downloaded yet";
    KVET::CComPtr<IPixoDownloadRequestor> requestor;
    ASSERT_EQ(read->QueryInterface(IID_IPixoDownloadRequestor, reinterpret_cast<void**>(&requestor)), S_OK);
    // The download is accepted with S_OK even in the cases that must be refused; the refusal shows
    // only when the gateway is asked for.
    ASSERT_EQ(requestor->OnDownloadComplete(u"alice", item, nullptr, MakeBuffer(c.downloaded), item), S_OK);
    // Asked twice because the answer has to last: a refusal must not become a success, nor a
    // success be used up. Clearing out keeps the first answer from passing for the second.
    for (int ask = 0; ask < 2; ++ask) {
      EXPECT_EQ(read->GetGatewayCertificate(&out), c.expected) << "ask " << ask;
      EXPECT_EQ(out != nullptr, c.expected == S_OK);
      out = nullptr;
    }
  }
}

TEST_F(CertificateBlobTest, DownloadsFillTheChains) {
  KVET::CComPtr<IBuffer> list;
  ASSERT_EQ(CreateBuffer(&list), S_OK);
  const TCertificateBlobDer root = s_pki->pki.Root();
  // A chain list holds each certificate as a U16 length followed by its DER bytes; this one has a
  // single entry.
  ASSERT_EQ(list->PutU16(static_cast<uint16_t>(root.size())), S_OK);
  ASSERT_EQ(list->PutBlock(static_cast<int32_t>(root.size()), root.data()), S_OK);
  // Only tag 4 with value 1, so the blob has no certificate at all.
  KVET::CComPtr<ICertificateBlob> read = Read(MakeBuffer({0x00, 0x04, 0x00, 0x02, 0x00, 0x01}));
  KVET::CComPtr<IPixoDownloadRequestor> requestor;
  ASSERT_EQ(read->QueryInterface(IID_IPixoDownloadRequestor, reinterpret_cast<void**>(&requestor)), S_OK);
  struct SCase {
    PixoItemType type;
    TCertificateBlobDer data;
    HRESULT expected;
  } cases[] = {{1026, {}, S_OK}, {1027, {}, S_OK}, {1026, {0x00, 0x09, 0x30}, E_FAIL}, {1, {}, E_FAIL}};
  for (SCase& c : cases) {
    SCOPED_TRACE(c.type);
    KVET::CComPtr<IPixoItem> item;
    ASSERT_EQ(DwemCreateInstance(CLSID_PixoItem, nullptr, 1, IID_IPixoItem, reinterpret_cast<void**>(&item)), S_OK);
    ASSERT_EQ(item->SetType(c.type), S_OK);
    KVET::CComPtr<IBuffer> data = c.data.empty() ? list : MakeBuffer(c.data);
    EXPECT_EQ(requestor->OnDownloadComplete(u"alice", item, nullptr, data, item), c.expected);
  }
  EXPECT_EQ(requestor->OnDownloadComplete(u"alice", nullptr, nullptr, list, nullptr), E_POINTER);
  KVET::CComPtr<IX509Certificate> none;
  KVET::CComPtr<IObjectList> chain;
  // Accepted chain downloads do not make up for a missing certificate: the getter still fails.
  EXPECT_EQ(read->GetEncryptionCertificate(&none, &chain), E_FAIL) << "the blob names no certificate";
  (void)chain;
}

TEST_F(CertificateBlobTest, ReadingToleratesMissingAndBrokenTags) {
  // In order: nothing at all; tag 4 alone; a tag 1 whose three bytes are no certificate; and a tag
  // 3 whose list entry claims 5 bytes but has one. The outer lengths are all correct, so Read
  // expects each load to succeed and the damage appears only in the getters.
  const std::vector<TCertificateBlobDer> forms = {
      {},
      {0x00, 0x04, 0x00, 0x02, 0x00, 0x02},
      {0x00, 0x04, 0x00, 0x02, 0x00, 0x02, 0x00, 0x01, 0x00, 0x03, 0x30, 0x01, 0x00},
      {0x00, 0x03, 0x00, 0x03, 0x00, 0x05, 0x30},
  };
  for (const TCertificateBlobDer& bytes : forms) {
    SCOPED_TRACE(bytes.size());
    KVET::CComPtr<ICertificateBlob> read = Read(MakeBuffer(bytes));
    KVET::CComPtr<IX509Certificate> encryption, signing, gateway;
    EXPECT_EQ(read->GetEncryptionCertificate(&encryption, nullptr), E_FAIL);
    EXPECT_EQ(read->GetSigningCertificate(&signing, nullptr), E_FAIL);
    EXPECT_EQ(read->GetGatewayCertificate(&gateway), E_FAIL);
    // A null certificate pointer gets its own code, distinct from the E_FAIL for a missing
    // certificate.
    EXPECT_EQ(read->GetEncryptionCertificate(nullptr, nullptr), E_UNEXPECTED);
  }
  KVET::CComPtr<ICertificateBlob> blob = NewBlob();
  KVET::CComPtr<IBufferable> bufferable;
  ASSERT_EQ(blob->QueryInterface(IID_IBufferable, reinterpret_cast<void**>(&bufferable)), S_OK);
  // Here the outer length is wrong: tag 1 claims 9 bytes and none follow, so the load itself
  // fails. Load is called directly because Read expects S_OK.
  EXPECT_EQ(bufferable->Load(MakeBuffer({0x00, 0x01, 0x00, 0x09}), 0), E_FAIL) << "a cut block";
}

TEST_F(CertificateBlobTest, BothChainsFromTagThree) {
  KVET::CComPtr<IBuffer> list;
  ASSERT_EQ(CreateBuffer(&list), S_OK);
  const TCertificateBlobDer root = s_pki->pki.Root();
  ASSERT_EQ(list->PutU16(static_cast<uint16_t>(root.size())), S_OK);
  ASSERT_EQ(list->PutBlock(static_cast<int32_t>(root.size()), root.data()), S_OK);
  KVET::CComPtr<IBuffer> form;
  ASSERT_EQ(CreateBuffer(&form), S_OK);
  ASSERT_EQ(KemoPutU16Tlv(form, 4, 1), S_OK);
  ASSERT_EQ(KemoPutObjectTlv(form, 1, m_alice, 0), S_OK);
  ASSERT_EQ(KemoPutBufferTlv(form, 3, list), S_OK);
  KVET::CComPtr<ICertificateBlob> read = Read(form);
  KVET::CComPtr<IX509Certificate> encryption, signing;
  KVET::CComPtr<IObjectList> encryptionChain, signingChain;
  ASSERT_EQ(read->GetEncryptionCertificate(&encryption, &encryptionChain), S_OK);
  ASSERT_EQ(read->GetSigningCertificate(&signing, &signingChain), S_OK);
  ASSERT_TRUE(encryptionChain);
  // One tag 3 list serves both roles as the same object, not as two equal copies.
  EXPECT_EQ(encryptionChain.Get(), signingChain.Get());
  int32_t count = 0;
  EXPECT_EQ(encryptionChain->GetCount(&count), S_OK);
  // The root counts here because the list names it, unlike the chain after Init, which leaves it
  // out.
  EXPECT_EQ(count, 1);
}

}  // namespace
