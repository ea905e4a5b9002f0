// CMS messages and symmetric keys of the NSS engine, checked both ways against
// openssl cms on a store made by certutil and pk12util.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "interfaces/class_ids.h"
#include "interfaces/security_cms.h"
#include "tests/support/der_codec.h"
#include "tests/support/hex_bytes.h"
#include "tests/support/nss_fixture.h"
#include "tests/support/test_pki.h"

namespace {

using SecTest::TDer;

// Rewinds the new buffer to 0 so that the engine reads from the first byte. An empty vector gives
// a buffer of size 0, which the broken-message tests use as their empty input.
KVET::CComPtr<IBuffer> MakeBuffer(const TDer& bytes) {
  KVET::CComPtr<IBuffer> buffer;
  EXPECT_EQ(CreateBuffer(static_cast<int32_t>(bytes.size()), bytes.data(), &buffer), S_OK);
  EXPECT_EQ(buffer->SetPosition(0), S_OK);
  return buffer;
}

// The length comes from the string object, so no terminator is added to the bytes.
KVET::CComPtr<IBuffer> MakeBuffer(const std::string& text) { return MakeBuffer(TDer(text.begin(), text.end())); }

// Reads the whole buffer from 0, wherever its position was, and so moves the position. Tests that
// expect position 0 therefore call Position before they read the content. A null buffer or a
// failed call gives an empty vector, which then fails the caller's comparison instead of crashing
// it.
TDer CmsBytes(IBuffer* buffer) {
  int32_t total = 0;
  if (!buffer || FAILED(buffer->SetPosition(0)) || FAILED(buffer->GetTotalBytes(&total))) return {};
  TDer bytes(static_cast<size_t>(total));
  if (total > 0 && FAILED(buffer->GetBlock(total, bytes.data()))) return {};
  return bytes;
}

std::string CmsText(IBuffer* buffer) {
  const TDer bytes = CmsBytes(buffer);
  return std::string(bytes.begin(), bytes.end());
}

// The -1 start value stays when the buffer is null, and it matches neither position the tests
// expect, 0 or the size.
int32_t Position(IBuffer* buffer) {
  int32_t position = -1;
  if (buffer) buffer->GetPosition(&position);
  return position;
}

// Alice's certificate and key in the store (issued by the trusted root, with a subject
// key identifier); Mallory's issued by a root the store does not know.
struct TCmsPki {
  SecTest::TTestPki pki;
  std::string alicePem, malloryPem, aliceP12;
  TDer aliceSki;
  // LastPem names the certificate issued last, so each path has to be taken before the next
  // IssueV3 call. Any step that fails makes the whole set unusable, and the suite set-up then
  // drops it.
  bool Make() {
    pki.SetStrength(2048, "sha256");
    if (!pki.Start("Cms Root") || !pki.MakeRoot("stranger", "Stranger Root")) return false;
    // Signing needs digitalSignature, and wrapping a content key with the RSA key needs
    // keyEncipherment. The hash identifier is what the wrapped-key test later uses to name Alice's
    // key.
    const std::string usage = "keyUsage=digitalSignature,keyEncipherment\nsubjectKeyIdentifier=hash";
    if (pki.IssueV3("/CN=alice/emailAddress=alice@cms.test", "21", usage).empty()) return false;
    alicePem = pki.LastPem();
    aliceP12 = pki.ExportPkcs12(alicePem, "alice", "p12pass", true);
    // The fourth argument picks the second root as issuer. That root is never put in the store, so
    // a message signed by Mallory has a correct signature but no trusted chain.
    if (pki.IssueV3("/CN=mallory", "22", usage, "stranger").empty()) return false;
    malloryPem = pki.LastPem();
    const auto& tool = pki.Tool();
    // openssl prints a heading line and then the identifier as hex pairs with colons. The text
    // after the first line end is decoded, and the size check below rejects anything other than
    // the 20 bytes of a SHA-1 hash.
    if (!tool.Run("x509 -in '" + alicePem + "' -noout -ext subjectKeyIdentifier -out alice.ski")) return false;
    const TDer text = tool.Read("alice.ski");
    const std::string line(text.begin(), text.end());
    aliceSki = SecTest::FromHex(line.substr(line.find('\n') + 1));
    return !aliceP12.empty() && aliceSki.size() == 20;
  }
};

// Shares one set of certificates among all tests of the suite, while each test fills a store and
// starts the engine for itself. Alice's certificate is held per test and has to be released before
// the base class tears down.
class CmsTest : public SecTest::TNssFixture {
 protected:
  // Without the openssl tool s_pki stays null. A failed Make resets it to null as well, so a
  // half-made set is never used, and SetUp reports that case as a failure in each test.
  static void SetUpTestSuite() {
    if (!SecTest::TOpensslTool::Available()) return;
    s_pki = std::make_unique<TCmsPki>();
    if (!s_pki->Make()) s_pki.reset();
  }
  static void TearDownTestSuite() { s_pki.reset(); }
  void SetUp() override {
    TNssFixture::SetUp();
    // A test that the base class has skipped must leave here, because s_pki may be null then and
    // the assertion would turn the skip into a failure.
    if (IsSkipped()) return;
    ASSERT_TRUE(s_pki) << "openssl could not make the test certificates";
  }
  void TearDown() override {
    // NSS does not shut down cleanly while a certificate is still referenced, so this reference
    // goes before the base class stops the engine.
    m_alice = nullptr;
    TNssFixture::TearDown();
  }

  // The store with the root trusted and Alice's key; the engine started and unlocked.
  void StartWithAlice() {
    // The three trust fields are for SSL, e-mail and object signing; the middle one makes Alice's
    // chain count for signed messages. The store is filled by the tools before the engine opens
    // it. The function has to return void, because the ASSERT macros leave it with a plain return.
    ASSERT_TRUE(m_store.AddCertificate("Cms Root", Tool().Path("ca.pem"), "CT,CT,CT")) << m_store.Log();
    ASSERT_TRUE(m_store.ImportPkcs12(s_pki->aliceP12, "p12pass")) << m_store.Log();
    ASSERT_EQ(StartEngine(), S_OK);
    ASSERT_EQ(m_engine->Authenticate(u""), S_OK);
    // "alice" is the friendly name given to ExportPkcs12, which the import turns into the
    // nickname. Every test that signs, encrypts or wraps uses this certificate object.
    ASSERT_EQ(m_engine->GetCertificate(u"alice", CertificateUsage_EmailSigner, &m_alice), S_OK);
  }
  // A root made by the test PKI (its own key, which the store lacks).
  KVET::CComPtr<IX509Certificate> RootCertificate(const std::string& prefix) {
    // Builds the certificate object from the root's DER bytes, not by a store look-up, so it works
    // for a root that the store has never seen.
    KVET::CComPtr<IX509Certificate> certificate;
    EXPECT_EQ(KemoMakeObject(CLSID_X509Certificate, MakeBuffer(s_pki->pki.Root(prefix)), 0, IID_IX509Certificate,
                             reinterpret_cast<void**>(&certificate)),
              S_OK);
    return certificate;
  }
  // Runs openssl cms with the arguments in the tool's folder.
  bool Cms(const std::string& arguments) const { return Tool().Run("cms " + arguments); }
  const SecTest::TOpensslTool& Tool() const { return s_pki->pki.Tool(); }
  KVET::CComPtr<ISymmetricKey> NewKey() {
    KVET::CComPtr<ISymmetricKey> key;
    EXPECT_EQ(m_engine->CreateSymmetricKey(&key), S_OK);
    return key;
  }

  KVET::CComPtr<IX509Certificate> m_alice;
  static std::unique_ptr<TCmsPki> s_pki;
};
std::unique_ptr<TCmsPki> CmsTest::s_pki;

const std::string kContent = "The quick brown fox \x01\x02\x00 jumps over the lazy dog.";

TEST_F(CmsTest, EnvelopedDataOpensInOpensslAndTheOtherWay) {
  StartWithAlice();
  // The array holds plain pointers without references of their own; m_alice keeps the certificate
  // alive during the call.
  IX509Certificate* recipients[] = {m_alice.Get()};
  KVET::CComPtr<IBuffer> message;
  ASSERT_EQ(m_engine->EncryptMessage(MakeBuffer(kContent), 1, recipients, &message), S_OK);
  EXPECT_EQ(Position(message), static_cast<int32_t>(CmsBytes(message).size())) << "positioned at its end";
  Tool().Write("ours.env", CmsBytes(message));
  // The -recip certificate selects the matching recipient entry, and server.key is the private key
  // belonging to it. Success shows that the engine wrapped the content key for Alice in a form
  // openssl can read.
  ASSERT_TRUE(Cms("-decrypt -inform DER -in ours.env -recip '" + s_pki->alicePem + "' -inkey server.key -out ours.txt"))
      << Tool().Log();
  const TDer opened = Tool().Read("ours.txt");
  EXPECT_EQ(std::string(opened.begin(), opened.end()), kContent);

  Tool().Write("theirs.txt", TDer(kContent.begin(), kContent.end()));
  // With -binary openssl leaves the content as it is; otherwise it would convert line ends to the
  // MIME form and the comparison could fail.
  ASSERT_TRUE(Cms("-encrypt -binary -aes256 -outform DER -in theirs.txt -out theirs.env '" + s_pki->alicePem + "'"));
  KVET::CComPtr<IBuffer> content;
  // No recipient is passed in. The engine has to find Alice's private key in the unlocked store
  // from the recipient entry in the message.
  ASSERT_EQ(m_engine->DecryptMessage(MakeBuffer(Tool().Read("theirs.env")), &content), S_OK);
  EXPECT_EQ(Position(content), 0);
  EXPECT_EQ(CmsText(content), kContent);
}

TEST_F(CmsTest, SignedDataVerifiesBothWays) {
  StartWithAlice();
  KVET::CComPtr<IBuffer> message;
  ASSERT_EQ(m_engine->SignMessage(MakeBuffer(kContent), m_alice, &message), S_OK);
  Tool().Write("ours.sig", CmsBytes(message));
  // The -certfile option offers Alice's certificate to openssl as a possible signer, and -purpose
  // any lifts its default S/MIME signing check on the chain. The chain itself must still end at
  // ca.pem.
  ASSERT_TRUE(Cms("-verify -binary -inform DER -in ours.sig -CAfile ca.pem -certfile '" + s_pki->alicePem +
                  "' -purpose any -out ours.txt"))
      << Tool().Log();
  const TDer verified = Tool().Read("ours.txt");
  EXPECT_EQ(std::string(verified.begin(), verified.end()), kContent);

  KVET::CComPtr<IBuffer> content;
  KVET::CComPtr<IX509Certificate> signer;
  EXPECT_EQ(m_engine->VerifyMessage(message, &content, &signer), S_OK);
  EXPECT_EQ(Position(content), 0);
  EXPECT_EQ(CmsText(content), kContent);
  ASSERT_TRUE(signer);
  // Compares with the certificate from the store, so the signer handed out is shown to be Alice's
  // and not just some certificate.
  EXPECT_EQ(signer->IsEqual(m_alice), S_OK);

  Tool().Write("theirs.txt", TDer(kContent.begin(), kContent.end()));
  // By default openssl leaves the content out of a signed message; -nodetach puts it in, which
  // VerifyMessage needs in order to hand it out.
  ASSERT_TRUE(Cms("-sign -binary -nodetach -md sha256 -outform DER -in theirs.txt -signer '" + s_pki->alicePem +
                  "' -inkey server.key -out theirs.sig"));
  // Dropping the first result means that the text checked below can only come from the second
  // call.
  content = nullptr;
  // The signer is optional: a null pointer for it still gives S_OK.
  EXPECT_EQ(m_engine->VerifyMessage(MakeBuffer(Tool().Read("theirs.sig")), &content, nullptr), S_OK);
  EXPECT_EQ(CmsText(content), kContent);
}

TEST_F(CmsTest, AlteredContentIsAMismatchThatStillHandsOutContentAndSigner) {
  StartWithAlice();
  KVET::CComPtr<IBuffer> message;
  ASSERT_EQ(m_engine->SignMessage(MakeBuffer(kContent), m_alice, &message), S_OK);
  TDer bytes = CmsBytes(message);
  // Signed data carries its content in the clear, so the text can be found in the DER bytes.
  // Flipping the lowest bit of its first byte turns 'T' (0x54) into 'U' (0x55). No length changes,
  // so the message still parses and only the digest disagrees.
  const auto at = std::search(bytes.begin(), bytes.end(), kContent.begin(), kContent.end());
  ASSERT_NE(at, bytes.end());
  *at ^= 0x01;
  KVET::CComPtr<IBuffer> content;
  KVET::CComPtr<IX509Certificate> signer;
  // A digest mismatch has its own code, CERT_E_INVALID, while a signer without a trusted chain or
  // a message that cannot be read gives E_FAIL. Callers can tell the cases apart.
  EXPECT_EQ(m_engine->VerifyMessage(MakeBuffer(bytes), &content, &signer), CERT_E_INVALID);
  // The first byte is the altered one, so the comparison starts at the second. If no content were
  // handed out, substr(1) would throw and the test would fail.
  EXPECT_EQ(CmsText(content).substr(1), kContent.substr(1));
  ASSERT_TRUE(signer);
  EXPECT_EQ(signer->IsEqual(m_alice), S_OK);
}

TEST_F(CmsTest, SignerUnderAnUnknownRootFails) {
  StartWithAlice();
  Tool().Write("theirs.txt", TDer(kContent.begin(), kContent.end()));
  // The same server.key fits Mallory's certificate too, so the signature itself is correct and
  // only the issuer is unknown to the store.
  ASSERT_TRUE(Cms("-sign -binary -nodetach -outform DER -in theirs.txt -signer '" + s_pki->malloryPem +
                  "' -inkey server.key -out mallory.sig"));
  KVET::CComPtr<IBuffer> content;
  EXPECT_EQ(m_engine->VerifyMessage(MakeBuffer(Tool().Read("mallory.sig")), &content, nullptr), E_FAIL);
  EXPECT_EQ(CmsText(content), kContent) << "the content is handed out whatever the verdict";
}

TEST_F(CmsTest, DetachedSignatureChecksTheContentGiven) {
  StartWithAlice();
  KVET::CComPtr<IBuffer> signature;
  ASSERT_EQ(m_engine->CreateSignature(MakeBuffer(kContent), m_alice, &signature), S_OK);
  const TDer bytes = CmsBytes(signature);
  EXPECT_EQ(std::search(bytes.begin(), bytes.end(), kContent.begin(), kContent.end()), bytes.end())
      << "a detached signature does not carry the content";
  KVET::CComPtr<IX509Certificate> signer;
  EXPECT_EQ(m_engine->VerifySignature(signature, MakeBuffer(kContent), &signer), S_OK);
  ASSERT_TRUE(signer);
  EXPECT_EQ(signer->IsEqual(m_alice), S_OK);
  // One more byte at the end changes the digest, so the same signature no longer matches. The
  // result is the code that VerifyMessage gives for altered content.
  EXPECT_EQ(m_engine->VerifySignature(signature, MakeBuffer(kContent + "!"), nullptr), CERT_E_INVALID);

  Tool().Write("ours.sig", bytes);
  Tool().Write("theirs.txt", TDer(kContent.begin(), kContent.end()));
  EXPECT_TRUE(Cms("-verify -binary -inform DER -in ours.sig -content theirs.txt -CAfile ca.pem -certfile '" +
                  s_pki->alicePem + "' -purpose any -out /dev/null"))
      << Tool().Log();
  // Without -nodetach the content stays out of the message, so VerifySignature has to take it from
  // its second argument. The SHA-1 digest shows that the engine follows the algorithm named in the
  // message.
  ASSERT_TRUE(Cms("-sign -binary -md sha1 -outform DER -in theirs.txt -signer '" + s_pki->alicePem +
                  "' -inkey server.key -out theirs.sig"));
  EXPECT_EQ(m_engine->VerifySignature(MakeBuffer(Tool().Read("theirs.sig")), MakeBuffer(kContent), nullptr), S_OK);
}

TEST_F(CmsTest, MessagesOfTheWrongKindOrCutFail) {
  StartWithAlice();
  IX509Certificate* recipients[] = {m_alice.Get()};
  KVET::CComPtr<IBuffer> enveloped, signedMessage, out;
  ASSERT_EQ(m_engine->EncryptMessage(MakeBuffer(kContent), 1, recipients, &enveloped), S_OK);
  ASSERT_EQ(m_engine->SignMessage(MakeBuffer(kContent), m_alice, &signedMessage), S_OK);
  KVET::CComPtr<IX509Certificate> signer;
  // Enveloped data is well formed but has no signature to check. It fails before anything is
  // handed out, unlike a signed message with a bad signer, which still yields its content.
  EXPECT_EQ(m_engine->VerifyMessage(enveloped, &out, &signer), E_FAIL);
  EXPECT_FALSE(out);
  EXPECT_FALSE(signer);
  // Half the message keeps its outer header, whose length now promises more bytes than follow.
  TDer cut = CmsBytes(signedMessage);
  cut.resize(cut.size() / 2);
  // The third entry announces 3 content bytes and has only 2. The last is plain text, whose first
  // byte 'T' (0x54) is not the SEQUENCE tag 0x30 that a message starts with.
  const std::vector<TDer> broken = {cut, {}, {0x30, 0x03, 0x02, 0x01}, TDer(kContent.begin(), kContent.end())};
  for (const TDer& bytes : broken) {
    // The size in the trace tells which of the broken inputs failed, for example 0 for the empty
    // one and 4 for the short header.
    SCOPED_TRACE(bytes.size());
    EXPECT_EQ(m_engine->VerifyMessage(MakeBuffer(bytes), &out, nullptr), E_FAIL);
    EXPECT_EQ(m_engine->DecryptMessage(MakeBuffer(bytes), &out), E_FAIL);
    EXPECT_FALSE(out);
  }
}

TEST_F(CmsTest, EncryptedDataOpensOnlyWithItsKey) {
  StartWithAlice();
  KVET::CComPtr<ISymmetricKey> key = NewKey(), other = NewKey();
  KVET::CComPtr<IBuffer> message, content;
  ASSERT_EQ(m_engine->SymEncryptMessage(MakeBuffer(kContent), key, &message), S_OK);
  EXPECT_EQ(m_engine->SymDecryptMessage(message, key, &content), S_OK);
  EXPECT_EQ(CmsText(content), kContent);
  content = nullptr;
  // Encrypted data names no recipient, so the message itself gives no way to find the key. Only
  // SymDecryptMessage, which is given the key, can open it.
  EXPECT_EQ(m_engine->DecryptMessage(message, &content), E_FAIL) << "no key callback without a key";
  EXPECT_FALSE(content);
  // Encrypted data carries no integrity check: a wrong key fails on its padding, except
  // about once in 256 keys, when the padding happens to read right and garbage comes out.
  const HRESULT wrong = m_engine->SymDecryptMessage(message, other, &content);
  // Accepts either outcome of a wrong key, so the rare run where the padding reads right does not
  // fail the test. What must not happen is success with the original text.
  EXPECT_TRUE(FAILED(wrong) || CmsText(content) != kContent);
}

TEST_F(CmsTest, WrappedKeyOpensInOpensslAndUnwrapsInTheStore) {
  StartWithAlice();
  KVET::CComPtr<ISymmetricKey> key = NewKey();
  KVET::CComPtr<IBuffer> wrapped, message;
  ASSERT_EQ(CreateBuffer(&wrapped), S_OK);
  // Wraps the key with the public key in Alice's certificate and writes the result into the buffer
  // that the caller made. The same key then encrypts a message, so that the unwrapped copy can be
  // tried on real data.
  ASSERT_EQ(key->WrapAndDump(wrapped, m_alice), S_OK);
  ASSERT_EQ(m_engine->SymEncryptMessage(MakeBuffer(kContent), key, &message), S_OK);

  // The wrapped form: SEQUENCE { key transport { version, issuer and serial, algorithm,
  // encrypted key }, OID }.
  const TDer form = CmsBytes(wrapped);
  SecTest::TDerItem top, transport;
  ASSERT_TRUE(SecTest::DerRead(form, 0, &top));
  const auto fields = SecTest::DerChildren(form, top);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[1].tag, 0x06);
  transport = fields[0];
  const auto parts = SecTest::DerChildren(form, transport);
  ASSERT_EQ(parts.size(), 4u);
  // With false only the contents of the OCTET STRING are taken, without tag and length, because
  // pkeyutl expects the bare RSA ciphertext. The rebuilt form below keeps the headers.
  Tool().Write("key.enc", SecTest::DerBytes(form, parts[3], false));
  ASSERT_TRUE(Tool().Run("pkeyutl -decrypt -inkey server.key -in key.enc -out key.raw")) << Tool().Log();
  const TDer raw = Tool().Read("key.raw");
  // 32 bytes are a 256-bit key. openssl then gets it in hex and opens the message, which proves
  // that the wrapped key is the one that encrypted it.
  ASSERT_EQ(raw.size(), 32u);
  Tool().Write("sym.cms", CmsBytes(message));
  ASSERT_TRUE(Cms("-EncryptedData_decrypt -inform DER -in sym.cms -secretkey " +
                  SecTest::ToHex(raw.data(), raw.size()) + " -out sym.txt"))
      << Tool().Log();
  const TDer opened = Tool().Read("sym.txt");
  EXPECT_EQ(std::string(opened.begin(), opened.end()), kContent);

  // Read back by issuer and serial (our form) and by subject key identifier.
  const TDer skiForm = SecTest::DerWrap(
      0x30, SecTest::DerJoin({SecTest::DerWrap(0x30, SecTest::DerJoin({SecTest::DerWrap(0x02, {0x02}),
                                                                       SecTest::DerWrap(0xA0, SecTest::DerWrap(0x04, s_pki->aliceSki)),
                                                                       SecTest::DerBytes(form, parts[2]),
                                                                       SecTest::DerBytes(form, parts[3])})),
                              SecTest::DerBytes(form, fields[1])}));
  // The second form keeps the algorithm, the encrypted key and the OID but names the holder
  // differently: version 2, and the 20-byte identifier as A0 16 04 14 followed by its bytes. Both
  // forms must lead to the same private key.
  for (const TDer& bytes : {form, skiForm}) {
    KVET::CComPtr<ISymmetricKey> loaded;
    // Each form gets a new, empty key object, so the second cannot pass on a key left by the
    // first.
    ASSERT_EQ(DwemCreateInstance(CLSID_SymmetricKey, nullptr, 1, IID_ISymmetricKey,
                                 reinterpret_cast<void**>(&loaded)),
              S_OK);
    ASSERT_EQ(loaded->UnwrapAndLoad(MakeBuffer(bytes)), S_OK);
    KVET::CComPtr<IBuffer> content;
    EXPECT_EQ(m_engine->SymDecryptMessage(message, loaded, &content), S_OK);
    EXPECT_EQ(CmsText(content), kContent);
  }
}

TEST_F(CmsTest, KeyObjectRefusesWhatItCannotLoad) {
  StartWithAlice();
  KVET::CComPtr<ISymmetricKey> key;
  // An object made this way holds no key yet, unlike one from CreateSymmetricKey, which can
  // encrypt at once.
  ASSERT_EQ(DwemCreateInstance(CLSID_SymmetricKey, nullptr, 1, IID_ISymmetricKey, reinterpret_cast<void**>(&key)),
            S_OK);
  // Starts as a non-null value so that the null check afterwards proves that the failed call
  // cleared it.
  void* handle = reinterpret_cast<void*>(1);
  EXPECT_EQ(key->QueryInterface(GUID_NULL, &handle), E_FAIL) << "an empty key has no handle";
  EXPECT_EQ(handle, nullptr);
  KVET::CComPtr<IBuffer> out;
  ASSERT_EQ(CreateBuffer(&out), S_OK);
  EXPECT_EQ(key->WrapAndDump(out, m_alice), E_FAIL);

  // A key wrapped for a holder whose private key the store lacks leaves a held key.
  KVET::CComPtr<ISymmetricKey> made = NewKey();
  KVET::CComPtr<IBuffer> forStranger, message;
  ASSERT_EQ(CreateBuffer(&forStranger), S_OK);
  ASSERT_EQ(made->WrapAndDump(forStranger, RootCertificate("stranger")), S_OK);
  ASSERT_EQ(m_engine->SymEncryptMessage(MakeBuffer(kContent), made, &message), S_OK);
  // The wrapped form is valid, but the stranger root's private key is not in the store. The load
  // must fail without first dropping the key that the object holds, which the decryption below
  // confirms.
  EXPECT_EQ(made->UnwrapAndLoad(forStranger), E_FAIL);
  KVET::CComPtr<IBuffer> content;
  EXPECT_EQ(m_engine->SymDecryptMessage(message, made, &content), S_OK) << "the held key is unchanged";

  const TDer wrapped = CmsBytes(forStranger);
  TDer cut = wrapped;
  // Five bytes off the end leave the outer SEQUENCE shorter than its length field says.
  cut.resize(cut.size() - 5);
  // A well-formed key-encryption-key alternative ([2]) is refused too.
  SecTest::TDerItem top;
  ASSERT_TRUE(SecTest::DerRead(wrapped, 0, &top));
  const auto fields = SecTest::DerChildren(wrapped, top);
  ASSERT_EQ(fields.size(), 2u);
  const auto parts = SecTest::DerChildren(wrapped, fields[0]);
  ASSERT_EQ(parts.size(), 4u);
  // Built from valid parts so that only the recipient type is wrong: tag [2], version 4 and a key
  // identifier of three bytes, then the algorithm and encrypted key of the real form. A loader
  // that ignored the tag could take it for key transport.
  const TDer kek = SecTest::DerWrap(
      0x30, SecTest::DerJoin(
                {SecTest::DerWrap(0xA2, SecTest::DerWrap(0x30, SecTest::DerJoin({SecTest::DerWrap(0x02, {0x04}),
                                                                                  SecTest::DerWrap(0x30, SecTest::DerWrap(0x04, {1, 2, 3})),
                                                                                  SecTest::DerBytes(wrapped, parts[2]),
                                                                                  SecTest::DerBytes(wrapped, parts[3])}))),
                 SecTest::DerBytes(wrapped, fields[1])}));
  // In order: nothing at all, a truncated form, a SEQUENCE without fields, an OCTET STRING where a
  // SEQUENCE is needed, and the other recipient type.
  const std::vector<TDer> broken = {{}, cut, {0x30, 0x00}, {0x04, 0x02, 0x01, 0x02}, kek};
  for (const TDer& bytes : broken) {
    SCOPED_TRACE(bytes.size());
    EXPECT_EQ(key->UnwrapAndLoad(MakeBuffer(bytes)), E_FAIL);
  }
}

TEST_F(CmsTest, ArgumentsAndEngineStateAreChecked) {
  // The engine object exists here but Init has not been called, so the first group of results
  // shows which code each method gives in that state.
  m_engine = ZOLT::TNssImpl::GetInstance();
  m_engine->AddRef();
  KVET::CComPtr<IBuffer> content = MakeBuffer(kContent), out;
  KVET::CComPtr<ISymmetricKey> key;
  KVET::CComPtr<IX509Certificate> signer;
  // One recipient slot with nothing in it: the array pointer and the count are valid, only the
  // entry is null.
  IX509Certificate* none[] = {nullptr};
  EXPECT_EQ(m_engine->EncryptMessage(content, 1, none, &out), E_UNEXPECTED);
  EXPECT_EQ(m_engine->DecryptMessage(content, &out), E_UNEXPECTED);
  // The key is null as well, yet the result is E_UNEXPECTED: the engine's state is checked before
  // this argument. After the start the same call gives E_POINTER.
  EXPECT_EQ(m_engine->SymEncryptMessage(content, nullptr, &out), E_UNEXPECTED);
  EXPECT_EQ(m_engine->SymDecryptMessage(content, nullptr, &out), E_UNEXPECTED);
  EXPECT_EQ(m_engine->SignMessage(content, nullptr, &out), E_UNEXPECTED);
  EXPECT_EQ(m_engine->VerifyMessage(content, &out, &signer), E_UNEXPECTED);
  // The two detached-signature methods report an engine that is not started as E_FAIL, unlike the
  // message methods above.
  EXPECT_EQ(m_engine->CreateSignature(content, nullptr, &out), E_FAIL);
  EXPECT_EQ(m_engine->VerifySignature(content, nullptr, &signer), E_FAIL);
  EXPECT_EQ(m_engine->CreateSymmetricKey(&key), E_UNEXPECTED);
  EXPECT_EQ(DwemCreateInstance(CLSID_SymmetricKey, nullptr, 1, IID_ISymmetricKey, reinterpret_cast<void**>(&key)),
            E_FAIL);

  ASSERT_EQ(StartEngine(), S_OK);
  EXPECT_EQ(m_engine->EncryptMessage(nullptr, 1, none, &out), E_POINTER);
  EXPECT_EQ(m_engine->EncryptMessage(content, 1, nullptr, &out), E_POINTER);
  EXPECT_EQ(m_engine->EncryptMessage(content, 1, none, nullptr), E_POINTER);
  // A null entry inside a valid array is E_FAIL, while a null content, array or result pointer is
  // E_POINTER.
  EXPECT_EQ(m_engine->EncryptMessage(content, 1, none, &out), E_FAIL);
  // The decrypting methods keep E_UNEXPECTED for a missing message or key even with the engine
  // running, so this code alone does not tell a caller that the engine is stopped.
  EXPECT_EQ(m_engine->DecryptMessage(nullptr, &out), E_UNEXPECTED);
  EXPECT_EQ(m_engine->SymEncryptMessage(content, nullptr, &out), E_POINTER);
  EXPECT_EQ(m_engine->SymDecryptMessage(content, nullptr, &out), E_UNEXPECTED);
  EXPECT_EQ(m_engine->SignMessage(nullptr, nullptr, &out), E_POINTER);
  EXPECT_EQ(m_engine->SignMessage(content, nullptr, &out), E_FAIL);
  EXPECT_EQ(m_engine->CreateSignature(nullptr, nullptr, &out), E_POINTER);
  EXPECT_EQ(m_engine->VerifyMessage(nullptr, &out, nullptr), E_POINTER);
  EXPECT_EQ(m_engine->VerifyMessage(content, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(m_engine->VerifySignature(nullptr, content, nullptr), E_POINTER);
  EXPECT_EQ(m_engine->CreateSymmetricKey(nullptr), E_POINTER);
  // The same pointer went through all the failing calls, so none of them left a buffer behind.
  EXPECT_FALSE(out);
}

}  // namespace
