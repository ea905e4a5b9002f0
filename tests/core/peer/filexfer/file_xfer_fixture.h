// Shared parts of the file-transfer tests: Alice and Bob on the TOLV switch with their
// real file-transfer agents, a recording session listener, temporary folders and
// files, and the helpers that run one offer to its end.
#ifndef TESTS_CORE_PEER_FILEXFER_FILE_XFER_FIXTURE_H
#define TESTS_CORE_PEER_FILEXFER_FILE_XFER_FIXTURE_H

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/peer/filexfer/file_xfer_session.h"
#include "interfaces/peer_file_xfer.h"
#include "runtime/alloc_string.h"
#include "runtime/bstr.h"
#include "tests/core/peer/rendezvous_session_test.h"
#include "tests/support/relay_server.h"

namespace XferTest {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// One OnFileComplete call as the listener saw it. The byte count is read from the session inside
// the callback, so a test can still check how much travelled after the session has been closed or
// released.
struct SComplete {
  std::u16string logical;
  std::u16string local;
  FileXferResult result;
  uint64_t xferred;  // the session's transferred bytes at that moment
};

// Records what one session reports, for checks after the run, and can call a test's hook from
// inside a collision or progress report. The fixture holds one listener for each side by value.
class TXferListener : public IFileXferSessionListener {
 public:
  // The returned pointer takes no counted reference, because this object's lifetime does not
  // depend on its count.
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    *out = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IFileXferSessionListener))
      return E_NOINTERFACE;
    *out = static_cast<IFileXferSessionListener*>(this);
    return S_OK;
  }
  // Fixed counts: the listener is a member of the fixture, so no Release may ever delete it. In
  // exchange, it must be unregistered before it is reset or destroyed.
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT OnStateChange(IFileXferSession*, RendezvousState state, IError* error) override {
    states.push_back(state);
    // State 0 is the end of the session. An error is read only here, and a null one leaves
    // errorCategory at -1, which is how a clean end is recognised.
    if (state == 0) {
      ended = true;
      if (error) {
        // GetCategory writes an ErrorCategory, while the field is a plain integer so that it can
        // also hold -1.
        ErrorCategory category = ErrorCategory_None;
        error->GetCategory(&category);
        error->GetCode(&code);
        error->GetSubcode(&subcode);
        errorCategory = category;
      }
    }
    return S_OK;
  }
  HRESULT OnFileCollision(IFileXferSession* session, const char16_t* logical,
                          const char16_t* local) override {
    // Both names are joined by a bar and must not be null, as they are copied straight into a
    // string.
    collisions.push_back(std::u16string(logical) + u"|" + local);
    if (onCollision) onCollision(session);
    return S_OK;
  }
  HRESULT OnFileProgress(IFileXferSession* session, const char16_t*, const char16_t*,
                         const FileXferProgress* p) override {
    // Compares with the previous report before adding the new one. Equal totals are accepted; one
    // smaller total clears the flag for good.
    if (!progress.empty() && p->totalBytes < progress.back().totalBytes) monotonic = false;
    progress.push_back(*p);
    // The report is stored before the hook runs, so it is kept even when the hook stops or closes
    // the session.
    if (onProgress) onProgress(session, *p);
    return S_OK;
  }
  HRESULT OnFileComplete(IFileXferSession* session, const char16_t* logical,
                         const char16_t* local, FileXferResult result) override {
    uint64_t xferred = 0;
    session->GetTotalXferredBytes(&xferred);
    // The local path may be null and is then stored as an empty string.
    completes.push_back({logical, local ? local : u"", result, xferred});
    return S_OK;
  }
  HRESULT OnSessionComplete(IFileXferSession*, bool) override {
    ++sessionCompletes;
    return S_OK;
  }

  std::vector<RendezvousState> states;
  bool ended = false;
  // Stays -1 both before the end and after an end without error, so wait for ended before reading
  // it.
  int32_t errorCategory = -1;
  int32_t code = 0;
  int32_t subcode = 0;
  std::vector<std::u16string> collisions;
  std::vector<FileXferProgress> progress;
  bool monotonic = true;
  std::vector<SComplete> completes;
  int sessionCompletes = 0;
  // Hooks are empty unless a test sets them. Set them before the transfer starts; ForgetSessions
  // drops them with the rest of the listener.
  std::function<void(IFileXferSession*)> onCollision;
  std::function<void(IFileXferSession*, const FileXferProgress&)> onProgress;
};

// The path's bytes are decoded as UTF-8 by the runtime's string, and the result is copied out
// before that temporary goes away.
inline std::u16string U16(const fs::path& p) {
  const std::string s = p.string();
  return std::u16string(QUIB::TBstr(s.c_str(), u"utf-8").GetString());
}
// The path as the runtime's strings hold it.
inline QUIB::TBstr PathBstr(const fs::path& p) { return QUIB::TBstr(U16(p).c_str()); }

// The same seed gives the same bytes on every run, one draw of the generator for each byte, so a
// failure can be repeated.
inline Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

// Creates the parent folders as needed and replaces what an existing file held.
inline void WriteFile(const fs::path& p, const Bytes& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that is absent or cannot be opened reads as no bytes, the same as an empty file.
inline Bytes ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The usual path is Offer, which fills m_sender, then Receive, which fills m_receiver from the
// proposal Bob got, then AcceptSend and BothEnded; Transfer runs all four. The two listeners
// collect what the checks look at afterwards.
class FileXferFixture : public PeerTest::RendezvousSessionFixture {
 protected:
  void SetUp() override {
    RendezvousSessionFixture::SetUp();
    // mkdtemp writes the chosen name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/zolt_xfer_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_root = pattern;
    m_source = m_root / "source";
    m_download = m_root / "download";
    fs::create_directories(m_source);
    fs::create_directories(m_download);
    for (PeerTest::SParty* party : {&m_alice, &m_bob})
      party->endpoint->Session()->User()->SetRealIpAddress(u"127.0.0.1", 0);
    ASSERT_EQ(m_alice.endpoint->GetAgent(RVID_FileXfer, IID_IFileXferAgent,
                                         reinterpret_cast<void**>(&m_aliceAgent)),
              S_OK);
    ASSERT_EQ(m_bob.endpoint->GetAgent(RVID_FileXfer, IID_IFileXferAgent,
                                       reinterpret_cast<void**>(&m_bobAgent)),
              S_OK);
    // The folder used when a test accepts with a null path.
    m_bobAgent->SetDownloadDirectory(U16(m_download).c_str());
  }
  void TearDown() override {
    // Sessions go first, while the agents and the base fixture's switch still exist.
    ForgetSessions();
    m_aliceAgent.Release();
    m_bobAgent.Release();
    RendezvousSessionFixture::TearDown();
    // With an error code remove_all reports a failure there instead of throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(m_root, ignored);
  }

  // Closes both sessions and forgets what their listeners saw, for another offer.
  void ForgetSessions() {
    // The smart pointer's own address-of operator yields the raw pointer's address, as the calls
    // that fill it rely on; std::addressof gets the smart pointer itself.
    for (auto* s : {std::addressof(m_sender), std::addressof(m_receiver)}) {
      if (!*s) continue;
      // Unregister before Close, so that closing adds nothing to the recorded events.
      Unlisten(*s, s == std::addressof(m_sender) ? m_senderEvents : m_receiverEvents);
      (*s)->Close();
      // Releases the smart pointer, not the session directly, which leaves it empty for the next
      // offer.
      s->Release();
    }
    m_senderEvents = TXferListener();
    m_receiverEvents = TXferListener();
    // Drops the proposals Bob already received; otherwise the next Receive would find an old one
    // at once and not wait for the new offer.
    m_bob.listener.Clear();
    m_switch->Flush();
  }
  // Both agents go through the relay server at that port.
  void UseRelay(int32_t port) {
    for (IFileXferAgent* agent : {m_aliceAgent.Get(), m_bobAgent.Get()}) {
      agent->SetRendezvousMode(RendezvousMode_Relayed);
      agent->SetKuvHostAndPort(u"127.0.0.1", port);
    }
  }
  // The session is given the listener's address, so the listener must stay in place until Unlisten
  // is called with the same object.
  static void Listen(IFileXferSession* session, TXferListener& listener) {
    KVET::CComPtr<IListenable> l;
    session->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&l));
    ASSERT_EQ(l->RegisterListener(GUID_NULL, &listener), S_OK);
  }
  static void Unlisten(IFileXferSession* session, TXferListener& listener) {
    KVET::CComPtr<IListenable> l;
    session->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&l));
    l->UnregisterListener(GUID_NULL, &listener);
  }

  // Alice offers path to Bob.
  HRESULT Offer(const fs::path& path) { return Offer(U16(path)); }
  // Taking a string lets a test offer something that is a pattern rather than a plain path. The
  // listener is registered only once SendFile has succeeded, since there is no session to listen
  // to otherwise.
  HRESULT Offer(const std::u16string& path) {
    HRESULT hr = m_aliceAgent->SendFile(kBob, path.c_str(), u"take this", u"en", 0, 0, &m_sender, 0);
    if (SUCCEEDED(hr)) Listen(m_sender, m_senderEvents);
    return hr;
  }
  // Bob takes the proposal he received, through his agent or, with versions, through a
  // session of his own that speaks only those versions.
  bool Receive(int32_t highest = 2, int32_t lowest = 1) {
    if (!QuibTest::RunUntil([&] { return !m_bob.listener.received.empty(); })) return false;
    // The newest proposal is the one to take.
    IProposal* proposal = m_bob.listener.received.back();
    // The default range goes through the agent as a host would. Any other range needs the session
    // built by hand below, because ReceiveProposal has no parameter for versions. Highest 1 makes
    // the transfer use PFT2, and 2 allows PFT3.
    if (highest == 2 && lowest == 1) {
      if (FAILED(m_bobAgent->ReceiveProposal(proposal, &m_receiver))) return false;
    } else {
      KVET::CComPtr<IFileXferSessionInternal> session;
      KVET::CComPtr<IRendezvousSession> rendezvous;
      KVET::CComPtr<IFileXferAgentInternal> agent;
      KVET::CComPtr<IBuffer> data;
      m_bobAgent->QueryInterface(IID_IFileXferAgentInternal, reinterpret_cast<void**>(&agent));
      if (FAILED(ZOLT::TFileXferSession::Create(&session)) ||
          FAILED(DwemCreateSimpleInstance(CLSID_RendezvousSession, IID_IRendezvousSession,
                                          reinterpret_cast<void**>(&rendezvous))) ||
          FAILED(rendezvous->Init(proposal, u"")))
        return false;
      Configure(rendezvous, 0, kBob);
      // The range has to be in place before the rendezvous session is handed to InitRecv.
      rendezvous->SetSupportedVersions(highest, lowest);
      proposal->GetServiceData(&data);
      if (FAILED(session->InitRecv(agent, rendezvous, data))) return false;
      m_receiver = session.Get();
    }
    Listen(m_receiver, m_receiverEvents);
    return true;
  }
  // True once both sides reached state 0, with or without an error; the outcome still has to be
  // checked.
  bool BothEnded() {
    return QuibTest::RunUntil([&] { return m_senderEvents.ended && m_receiverEvents.ended; },
                              60000);
  }
  // Offer, accept into the download folder, run to the end.
  void Transfer(const fs::path& path, int32_t highest = 2, int32_t lowest = 1) {
    // A failed ASSERT here leaves only Transfer, not the test that called it.
    ASSERT_EQ(Offer(path), S_OK);
    ASSERT_TRUE(Receive(highest, lowest));
    ASSERT_EQ(m_receiver->AcceptSend(nullptr), S_OK);
    ASSERT_TRUE(BothEnded());
  }
  // Meaningful only after both sides ended, since -1 is also the starting value. The code and
  // subcode are printed to explain a failure.
  void ExpectCleanEnd() {
    EXPECT_EQ(m_senderEvents.errorCategory, -1) << m_senderEvents.code << "," << m_senderEvents.subcode;
    EXPECT_EQ(m_receiverEvents.errorCategory, -1)
        << m_receiverEvents.code << "," << m_receiverEvents.subcode;
  }

  fs::path m_root, m_source, m_download;
  KVET::CComPtr<IFileXferAgent> m_aliceAgent, m_bobAgent;
  KVET::CComPtr<IFileXferSession> m_sender, m_receiver;
  // Destroyed before the session pointers above, being declared after them, which is one more
  // reason why TearDown unregisters them by hand.
  TXferListener m_senderEvents, m_receiverEvents;
};

}  // namespace XferTest

#endif  // TESTS_CORE_PEER_FILEXFER_FILE_XFER_FIXTURE_H
