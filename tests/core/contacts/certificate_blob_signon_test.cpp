// The certificate blob end to end on the PELAN test server: user A publishes its blob
// through user information (the chains and the gateway certificate go to buddy art as
// the server's query asks); user B, on a session of its own with an empty buddy-art
// cache, reads A's information and, after the one completion, holds A's chains and the
// verified gateway certificate. NSS is started by the security services on a store
// made by certutil.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/security/nss_impl.h"
#include "interfaces/contacts_pixo.h"
#include "interfaces/security_services.h"
#include "tests/core/contacts/locate_doubles.h"
#include "tests/core/session/signon_fixture.h"
#include "tests/support/nss_store.h"
#include "tests/support/pelan_locate_service.h"
#include "tests/support/pelan_pixo_query.h"
#include "tests/support/pelan_pixo_service.h"
#include "tests/support/test_pki.h"

namespace {

using PelanTest::Bytes;
using TDer = std::vector<unsigned char>;

// Root, an intermediate CA in the store, alice under it (with her key), a gateway.
struct TChainPki {
  // Issues the certificates and keeps their files. Its tool also gives the path of the root,
  // ca.pem, that SetUp puts in the store.
  SecTest::TTestPki pki;
  // Both are file paths and not contents: they are handed to the store's import calls.
  std::string aliceP12, intermediatePem;
  TDer intermediate, gateway;
  // Stops at the first step that fails and returns false. The fields may then be half filled, so
  // the caller drops the whole object.
  bool Make() {
    pki.SetStrength(2048, "sha256");
    if (!pki.Start("Chain Root")) return false;
    // The extensions mark it as a CA that may sign certificates. Without them it would not be
    // accepted as the issuer of alice.
    intermediate = pki.IssueV3("/CN=Chain CA", "0A01", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign");
    if (intermediate.empty()) return false;
    // LastPem follows the latest certificate issued, so the path is saved before alice is issued.
    intermediatePem = pki.LastPem();
    const SecTest::TOpensslTool& tool = pki.Tool();
    // The tool reads by file name, so the folder is cut off: "/tmp/x/y.pem" becomes "y.pem".
    // Without a slash, rfind gives npos, adding 1 wraps to 0 and the whole text is used.
    const TDer key = tool.Read("server.key"), pem = tool.Read(intermediatePem.substr(intermediatePem.rfind('/') + 1));
    // The key and the certificate are stored under the name "inter", which the next Issue call
    // passes as the issuer of alice. They must therefore be written first.
    tool.WriteText("inter.key", std::string(key.begin(), key.end()));
    tool.WriteText("inter.pem", std::string(pem.begin(), pem.end()));
    if (pki.Issue("/CN=alice", "", "", "inter").empty()) return false;
    aliceP12 = pki.ExportPkcs12(pki.LastPem(), "alice", "p12pass", true);
    gateway = pki.Issue("/CN=gateway.test");
    return !aliceP12.empty() && !gateway.empty();
  }
};

KVET::CComPtr<IBuffer> CertificateBlobSignonBufferOf(const TDer& bytes) {
  KVET::CComPtr<IBuffer> buffer;
  EXPECT_EQ(CreateBuffer(static_cast<int32_t>(bytes.size()), bytes.data(), &buffer), S_OK);
  if (buffer) buffer->SetPosition(0);
  return buffer;
}

// The value of one TLV (16-bit tag and length) of a body; empty when absent.
Bytes TlvValue(const Bytes& body, uint16_t tag) {
  // For tag 6 in 00 04 00 01 07 00 06 00 02 AA BB, the first TLV has length 1, so the position
  // moves from 0 to 5. There the tag matches, 5 + 4 + 2 = 11 fits the body, and AA BB is returned.
  for (size_t at = 0; at + 4 <= body.size();) {
    const uint16_t got = static_cast<uint16_t>(body[at] << 8 | body[at + 1]);
    const size_t length = static_cast<size_t>(body[at + 2] << 8 | body[at + 3]);
    // A length that runs past the end stops the search, so a cut-off TLV looks the same as an
    // absent one.
    if (at + 4 + length > body.size()) break;
    if (got == tag) return Bytes(body.begin() + static_cast<long>(at + 4), body.begin() + static_cast<long>(at + 4 + length));
    at += 4 + length;
  }
  return {};
}

class CertificateBlobEndToEndTest : public SessionTest::SessionSignOnTest {
 protected:
  // The certificates are made once for the suite. A null s_pki has two meanings, missing tools or
  // failed generation, and SetUp tells them apart.
  static void SetUpTestSuite() {
    if (!SecTest::TNssStore::Available() || !SecTest::TOpensslTool::Available()) return;
    s_pki = std::make_unique<TChainPki>();
    if (!s_pki->Make()) s_pki.reset();
  }
  static void TearDownTestSuite() { s_pki.reset(); }

  void SetUp() override {
    SessionSignOnTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so it has to be checked
    // here before going on.
    if (HasFatalFailure()) return;
    // Comes before the check of s_pki, which is null as well when the tools are missing. In the
    // other order a missing tool would fail the test instead of skipping it.
    if (!SecTest::TNssStore::Available() || !SecTest::TOpensslTool::Available())
      GTEST_SKIP() << "certutil, pk12util or openssl is missing";
    ASSERT_TRUE(s_pki) << "openssl could not make the test certificates";
    ASSERT_TRUE(m_store.Create()) << m_store.Log();
    // Only the root is given trust. The intermediate goes in with empty flags, so it counts only
    // through its signature by the root. The store is filled before the security services open it
    // in Init.
    ASSERT_TRUE(m_store.AddCertificate("Chain Root", s_pki->pki.Tool().Path("ca.pem"), "CT,CT,CT")) << m_store.Log();
    ASSERT_TRUE(m_store.AddCertificate("Chain CA", s_pki->intermediatePem, ",,")) << m_store.Log();
    ASSERT_TRUE(m_store.ImportPkcs12(s_pki->aliceP12, "p12pass")) << m_store.Log();
    ASSERT_EQ(DwemCreateInstance(CLSID_SecurityServices, nullptr, 1, IID_ISecurityServices,
                                 reinterpret_cast<void**>(&m_services)),
              S_OK);
    ASSERT_EQ(m_services->Init(m_store.Folder().c_str()), S_OK);
    ASSERT_EQ(m_services->Authenticate(u""), S_OK);
    ASSERT_EQ(m_services->GetCertificate(u"alice", CertificateUsage_EmailSigner, &m_alice), S_OK);
    // The gateway certificate is parsed from its bytes and not looked up, since it was never put
    // in the store.
    ASSERT_EQ(KemoMakeObject(CLSID_X509Certificate, CertificateBlobSignonBufferOf(s_pki->gateway), 0, IID_IX509Certificate,
                             reinterpret_cast<void**>(&m_gateway)),
              S_OK);

    m_host->SetGroups({PelanTest::kGenericGroup, PelanTest::kLocateGroup, PelanTest::kPixoGroup});
    m_mainServer.SetDefaultScript(m_host->SignOnScript());
    m_locateServer = std::make_unique<PelanTest::TPelanLocateService>(m_mainServer);
    m_pixoServer = std::make_unique<PelanTest::TPelanPixoService>(m_mainServer);
    m_pixoQuery = std::make_unique<PelanTest::TPelanPixoQuery>(*m_host, *m_pixoServer);
    // mkdtemp overwrites the X characters in place, so this must be a writable array. m_folder is
    // set only after success, so TearDown removes nothing that was not created.
    char folder[] = "/tmp/blob_signon_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    m_folder = folder;
    Configure(SessionTest::kBaseFlags);
    // Prepare uses fatal assertions, which leave only Prepare itself. The wrapper makes a failure
    // there end SetUp as well.
    ASSERT_NO_FATAL_FAILURE(Prepare(m_session, u"/a", m_locateA, m_pixoA));
    // The second session plays user B. It uses the same login server but a cache folder of its
    // own, so it cannot find A's items locally.
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Session, IID_ISession, reinterpret_cast<void**>(&m_reader)), S_OK);
    ASSERT_EQ(m_reader->SetClientIdentity(u"Tester", 0, 1, 0, 0, 0, 0), S_OK);
    ASSERT_EQ(m_reader->SetConfiguration(u"127.0.0.1", m_loginServer.Port(), nullptr, SessionTest::kBaseFlags), S_OK);
    ASSERT_NO_FATAL_FAILURE(Prepare(m_reader, u"/b", m_locateB, m_pixoB));
  }
  void TearDown() override {
    // googletest calls TearDown even when SetUp failed or skipped, so each object may still be
    // null. Signing off finishes later, which is why messages are run until the state is offline.
    if (m_reader && ReaderState() != ConnectionState_Offline) {
      m_reader->SignOff(SignOffFlags_None);
      EXPECT_TRUE(QuibTest::RunUntil([&] { return ReaderState() == ConnectionState_Offline; }));
    }
    if (m_session && State() != ConnectionState_Offline) {
      m_session->SignOff(SignOffFlags_None);
      EXPECT_TRUE(QuibTest::RunUntil([&] { return State() == ConnectionState_Offline; }));
    }
    m_locateA.Release();
    m_locateB.Release();
    m_pixoA.Release();
    m_pixoB.Release();
    m_reader.Release();
    m_alice.Release();
    m_gateway.Release();
    // The sessions go before the engine: NSS shuts down with the engine's last
    // reference only when no certificate (such as those the published blob holds) is left.
    if (m_session) {
      // The recorder is taken off while the session still exists, because the session is released
      // here, ahead of the base fixture's TearDown.
      KVET::CComQIPtr<IListenable, &IID_IListenable> listenable(m_session);
      listenable->UnregisterListener(GUID_NULL, &m_recorder);
      m_session.Release();
    }
    // Queued work may still hold references, so it is run before the security services are let go.
    QuibDispatchMessages(-1);
    m_services.Release();
    // Read before the object is reset. It is created after the security services have started, so
    // a skipped test or an early failure leaves it null and the NSS check below is passed over.
    const bool started = m_pixoQuery != nullptr;
    SessionSignOnTest::TearDown();
    m_pixoQuery.reset();
    if (started) {
      EXPECT_EQ(ZOLT::NssDLUseCount(), 0) << "NSS was not shut down: an NSS object is still held";
    }
    std::error_code ignored;
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // disturb the result.
    if (!m_folder.empty()) std::filesystem::remove_all(m_folder, ignored);
  }

  // The session's user-information manager, and its buddy-art manager with a cache of
  // its own (set while offline); the test holds both, as a client does.
  void Prepare(ISession* session, const std::u16string& sub, KVET::CComPtr<ILocateManager>& locate,
               KVET::CComPtr<IPixoManager>& pixo) {
    ASSERT_EQ(session->GetManager(PelanTest::kLocateGroup, nullptr, IID_ILocateManager,
                                  reinterpret_cast<void**>(&locate)),
              S_OK);
    ASSERT_EQ(session->GetManager(PelanTest::kPixoGroup, nullptr, IID_IPixoManager, reinterpret_cast<void**>(&pixo)),
              S_OK);
    // The folder name is widened char by char, which is right for the ASCII path made above. A
    // gets the folder with "/a" added and B the one with "/b".
    const std::u16string path = std::u16string(m_folder.begin(), m_folder.end()) + sub;
    ASSERT_EQ(pixo->InitCache(nullptr, path.c_str()), S_OK);
  }
  ConnectionState ReaderState() {
    // Starts as offline, so a GetState call that sets nothing reads as offline. m_reader must not
    // be null here.
    ConnectionState state = ConnectionState_Offline;
    m_reader->GetState(&state);
    return state;
  }

  SecTest::TNssStore m_store;
  KVET::CComPtr<ISecurityServices> m_services;
  KVET::CComPtr<IX509Certificate> m_alice, m_gateway;
  std::unique_ptr<PelanTest::TPelanLocateService> m_locateServer;
  std::unique_ptr<PelanTest::TPelanPixoService> m_pixoServer;
  std::unique_ptr<PelanTest::TPelanPixoQuery> m_pixoQuery;
  KVET::CComPtr<ISession> m_reader;
  KVET::CComPtr<ILocateManager> m_locateA, m_locateB;
  KVET::CComPtr<IPixoManager> m_pixoA, m_pixoB;
  std::string m_folder;
  static std::unique_ptr<TChainPki> s_pki;
};
std::unique_ptr<TChainPki> CertificateBlobEndToEndTest::s_pki;

TEST_F(CertificateBlobEndToEndTest, APublishesAndBReadsChainsAndTheVerifiedGateway) {
  // Only A signs on now. B follows once the server has A's blob to give out.
  SignOnToOnline();
  {
    // The block drops the test's own reference to the blob, so the publishing must go on with the
    // references the managers hold.
    KVET::CComPtr<ICertificateBlob> blob;
    ASSERT_EQ(DwemCreateInstance(CLSID_CertificateBlob, nullptr, 1, IID_ICertificateBlob,
                                 reinterpret_cast<void**>(&blob)),
              S_OK);
    // Alice serves for both encryption and signing. The two chains have the same content but still
    // go up as separate items, and with the gateway that makes the 3 uploads awaited below.
    ASSERT_EQ(blob->Init(m_alice, m_alice, m_gateway), S_OK);
    ASSERT_EQ(m_locateA->SetUserInfo(LocateInfoType_Certificate, blob, 0), S_OK);
  }
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_pixoServer->Uploads().size() == 3; })) << m_mainServer.FailureText();
  EXPECT_EQ(m_pixoQuery->Queries(), 1);
  ASSERT_FALSE(m_locateServer->Commands(0).empty());
  // Takes the last command recorded, so the blob must be the latest thing A sent.
  const Bytes published = TlvValue(m_locateServer->Commands(0).back().body, 0x0006);
  ASSERT_FALSE(published.empty()) << "the blob travels in the certificate TLV";
  Bytes answer;
  PelanTest::PutTlv(answer, 0x0006, published);
  // The test itself carries A's published bytes over into the server's answer about alice, so B
  // reads exactly what A wrote.
  m_locateServer->SetUserInfo("alice", answer);

  ASSERT_EQ(m_reader->SignOn(SessionTest::kAccount16, SessionTest::kPassword16), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return ReaderState() == ConnectionState_Online; }))
      << m_loginServer.FailureText() << m_mainServer.FailureText();
  LocateTest::TLocateRequestors requestors;
  ASSERT_EQ(m_locateB->RequestUserInfo(&requestors, u"alice", LocateInfoType_Certificate, nullptr), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return !requestors.heard.empty(); })) << m_mainServer.FailureText();
  // The wait ends at the first completion. Running the remaining messages gives a second one the
  // chance to show up before the count is checked.
  QuibDispatchMessages(-1);
  ASSERT_EQ(requestors.heard.size(), 1u) << "one completion";
  ASSERT_EQ(requestors.heard[0].what, "info");
  size_t downloaded = 0;
  // One command may ask for several items, so the sizes are added up instead of counting the
  // commands.
  for (const auto& command : m_pixoServer->Downloads()) downloaded += command.size();
  EXPECT_EQ(downloaded, 3u) << "B's items came from the server";

  KVET::CComQIPtr<IUser, &IID_IUser> record(requestors.heard[0].result);
  ASSERT_TRUE(record);
  KVET::CComPtr<IUnknown> item;
  ASSERT_EQ(record->GetLocateInfo(LocateInfoType_Certificate, &item), S_OK);
  KVET::CComQIPtr<ICertificateBlob, &IID_ICertificateBlob> read(item);
  ASSERT_TRUE(read);
  for (bool signing : {false, true}) {
    SCOPED_TRACE(signing ? "signing" : "encryption");
    KVET::CComPtr<IX509Certificate> certificate;
    KVET::CComPtr<IObjectList> chain;
    ASSERT_EQ(signing ? read->GetSigningCertificate(&certificate, &chain)
                      : read->GetEncryptionCertificate(&certificate, &chain),
              S_OK);
    EXPECT_EQ(certificate->IsEqual(m_alice), S_OK);
    ASSERT_TRUE(chain);
    int32_t links = 0;
    chain->GetCount(&links);
    // Alice was issued by Chain CA and that by Chain Root. The chain carries the intermediate
    // only, without alice herself or the root, hence 1.
    ASSERT_EQ(links, 1);
    KVET::CComPtr<IX509Certificate> issuer;
    ASSERT_EQ(chain->GetObjectWithInterface(0, IID_IX509Certificate, reinterpret_cast<void**>(&issuer)), S_OK);
    KVET::CComPtr<IX509Certificate> expected;
    // Built from the bytes kept when the intermediate was issued, so the comparison does not
    // depend on B's download.
    ASSERT_EQ(KemoMakeObject(CLSID_X509Certificate, CertificateBlobSignonBufferOf(s_pki->intermediate), 0, IID_IX509Certificate,
                             reinterpret_cast<void**>(&expected)),
              S_OK);
    EXPECT_EQ(issuer->IsEqual(expected), S_OK);
  }
  KVET::CComPtr<IX509Certificate> gateway;
  ASSERT_EQ(read->GetGatewayCertificate(&gateway), S_OK);
  EXPECT_EQ(gateway->IsEqual(m_gateway), S_OK);
  // The recorded result keeps B's record, and with it the blob and its certificates. NSS cannot
  // shut down in TearDown while one is held.
  requestors.heard.clear();
}

}  // namespace
