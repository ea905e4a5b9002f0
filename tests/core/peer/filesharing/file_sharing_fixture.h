// Alice shares folders, Bob browses them: both with their real file-sharing agents on
// the TOLV switch, an access hook on Alice's serving session and recording listeners.
#ifndef TESTS_CORE_PEER_FILESHARING_FILE_SHARING_FIXTURE_H
#define TESTS_CORE_PEER_FILESHARING_FILE_SHARING_FIXTURE_H

#include <functional>
#include <map>
#include <string>

#include "interfaces/peer_file_sharing.h"
#include "tests/core/peer/filexfer/file_xfer_fixture.h"

namespace ShareTest {

using namespace XferTest;

// Answers each access check with what decide says (allow when unset) and records it.
class TAccessHook : public IFileShareAccessControl {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    *out = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown)) return E_NOINTERFACE;
    *out = static_cast<IUnknown*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT OnAccessCheck(IFileXferSession*, const char16_t* logical, const char16_t*) override {
    asked.push_back(logical);
    return decide ? decide(logical) : S_OK;
  }
  std::function<HRESULT(const std::u16string&)> decide;
  std::vector<std::u16string> asked;
};

class FileSharingFixture : public FileXferFixture {
 protected:
  void SetUp() override {
    FileXferFixture::SetUp();
    m_share = m_root / "share" / "docs";
    m_outside = m_root / "outside";
    WriteFile(m_share / "a.txt", Bytes{'a', 'b', 'c'});
    WriteFile(m_share / "sub" / "b.txt", RandomBytes(70000, 3));
    WriteFile(m_outside / "secret.txt", Bytes{'s'});
    WriteFile(m_root / "share" / "pics" / "p.jpg", Bytes{1, 2});
    ASSERT_EQ(m_alice.endpoint->GetAgent(RVID_FileSharing, IID_IFileSharingAgent,
                                         reinterpret_cast<void**>(&m_aliceShares)),
              S_OK);
    ASSERT_EQ(m_bob.endpoint->GetAgent(RVID_FileSharing, IID_IFileSharingAgent,
                                       reinterpret_cast<void**>(&m_bobShares)),
              S_OK);
    m_aliceShares->AddShare(U16(m_share).c_str(), nullptr);
    m_aliceShares->AddShare(U16(m_root / "share" / "pics").c_str(), nullptr);
    m_bobShares->SetDownloadDirectory(U16(m_download).c_str());
  }
  void TearDown() override {
    ForgetSessions();
    m_aliceShares.Release();
    m_bobShares.Release();
    FileXferFixture::TearDown();
  }

  // Bob asks Alice for the listing of a logical folder; Alice serves with her hook.
  // True once the listing arrived and both sides wait between requests.
  bool Browse(const char16_t* logical = u"") {
    if (FAILED(m_bobShares->StartSession(kAlice, logical, u"", u"en", 0, &m_receiver, 0)))
      return false;
    Listen(m_receiver, m_receiverEvents);
    if (!QuibTest::RunUntil([&] { return !m_alice.listener.received.empty(); })) return false;
    if (FAILED(m_aliceShares->ReceiveProposal(m_alice.listener.received.back(), &m_sender)))
      return false;
    Listen(m_sender, m_senderEvents);
    m_sender->SetAccessControl(&m_hook);
    if (m_sender->AcceptGet() != S_OK) return false;
    return RequestDone(1);
  }
  // True once Bob finished n requests in all (served or refused), the connection
  // standing. Alice reads his footer before his next request.
  bool RequestDone(int n) {
    return QuibTest::RunUntil([&] {
      return m_receiverEvents.sessionCompletes >= n || m_receiverEvents.ended;
    }) && !m_receiverEvents.ended && !m_senderEvents.ended;
  }
  // The entries Bob's tree holds for a folder: name -> kind; "unknown" when none.
  std::map<std::u16string, uint32_t> Entries(const char16_t* folder) {
    std::map<std::u16string, uint32_t> out;
    int32_t count = 0;
    if (m_receiver->GetNumEntries(folder, &count) != S_OK) return {{u"unknown", 0}};
    for (int32_t i = 0; i < count; ++i) {
      char16_t* name = nullptr;
      FileXferEntryInfo info{};
      EXPECT_EQ(m_receiver->GetEntry(folder, i, &name, &info), S_OK);
      out[name ? name : u""] = info.kind;
      QuibFreeString(name);
    }
    return out;
  }

  fs::path m_share, m_outside;
  KVET::CComPtr<IFileSharingAgent> m_aliceShares, m_bobShares;
  TAccessHook m_hook;
};

}  // namespace ShareTest

#endif  // TESTS_CORE_PEER_FILESHARING_FILE_SHARING_FIXTURE_H
