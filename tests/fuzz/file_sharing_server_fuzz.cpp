// libFuzzer target: the file-sharing side answering a peer's requests. Alice's real
// file-sharing agent on the in-process message switch shares "docs" (two files, one in
// a subfolder) and "pics"; a serving session takes the peer's proposal for the list of
// shares over an in-memory rendezvous session, accepts it, and its stream 0 takes the
// input in pieces, each announced, with the pump's timer moved on between them.
//
// Input: byte 0 bit 0 picks the version (0 PFT2, 1 PFT3), bits 1-7 the piece size
// (1 + value * 53 bytes); the rest is what the requester sends (its headers, with the
// rendezvous cookie 01..08, and any bytes). Any read outside a buffer, leak, crash,
// object left alive or change to the shared folders is a finding.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/core_module.h"
#include "core/component/dwem_api.h"
#include "core/peer/filesharing/file_sharing_side.h"
#include "core/peer/filexfer/file_xfer_session.h"
#include "interfaces/class_ids.h"
#include "interfaces/peer_file_sharing.h"
#include "interfaces/peer_file_xfer.h"
#include "runtime/bstr.h"
#include "runtime/message_queue.h"
#include "tests/support/fake_object.h"
#include "tests/support/generic_agent_doubles.h"
#include "tests/fuzz/memory_peer.h"
#include "tests/support/manual_timer.h"
#include "tests/support/pft_codec.h"
#include "tests/support/switch_pair.h"

namespace {

namespace fs = std::filesystem;
using KVET::CComPtr;

fs::path g_root;  // docs/, pics/ and nothing else

const std::vector<std::pair<std::string, std::string>> kShared = {
    {"docs/a.txt", "abc"}, {"docs/sub/b.txt", std::string(5000, 'b')}, {"pics/p.jpg", "pp"}};

std::u16string U16(const fs::path& path) {
  const std::string text = path.string();
  return QUIB::TBstr(text.c_str(), u"utf-8").GetString();
}

// The requester's proposal: the list of shares (type 18, empty logical path).
CComPtr<IBuffer> Request() {
  const PftTest::Bytes bytes = PftTest::ServiceData(FileXferType_GetListing, 2, 1, {});
  return FuzzPeer::BufferOf(bytes);
}

void Run(const uint8_t* data, size_t size) {
  ZoltTest::TManualTimers timers;
  ZoltTest::TSwitchPair users;
  CComPtr<IFileSharingAgentInternal> agent;
  if (FAILED(users.alice->GetAgent(RVID_FileSharing, IID_IFileSharingAgentInternal,
                                   reinterpret_cast<void**>(&agent))))
    abort();
  agent->AddShare(U16(g_root / "docs").c_str(), nullptr);
  agent->AddShare(U16(g_root / "pics").c_str(), nullptr);
  CComPtr<IFileXferSessionInternal> session;
  if (FAILED(ZOLT::TFileXferSession::CreateSharing(new ZOLT::TFileSharingSide, &session))) abort();
  FuzzPeer::TMemoryRendezvous peer({(data[0] & 1) ? 2 : 1, false, false});
  peer.peer = u"Bob";
  FuzzPeer::TXferListener listener(false);
  ZoltTest::ListenOn(session, static_cast<IFileXferSessionListener*>(&listener), true);
  if (SUCCEEDED(session->InitPut(agent, &peer, Request())) && session->AcceptGet() == S_OK &&
      peer.owner) {
    peer.owner->OnStateChange(&peer, RendezvousState_Connected, nullptr);
    const size_t piece = 1 + static_cast<size_t>(data[0] >> 1) * 53;
    FuzzPeer::FeedInPieces(peer, listener.ended, data, size, piece, [&] { timers.Advance(100); });
    timers.Advance(300);
  }
  FuzzPeer::EndRun(peer, session, &listener, listener.ended);
  agent.Release();
  QuibDispatchMessages(-1);
  users.StopRecording();
}

// The shared files, each as written at the start.
bool SharesIntact() {
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(g_root))
    files += entry.is_regular_file();
  if (files != kShared.size()) return false;
  for (const auto& [name, content] : kShared) {
    std::ifstream in(g_root / name, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (got != content) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!getenv("HOME")) setenv("HOME", "/tmp", 1);  // the runtime's external pipe lives there
  char pattern[] = "/tmp/zolt_share_fuzz_XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  g_root = pattern;
  for (const auto& [name, content] : kShared) {
    fs::create_directories((g_root / name).parent_path());
    std::ofstream(g_root / name, std::ios::binary) << content;
  }
  atexit([] {
    std::error_code ignored;
    fs::remove_all(g_root, ignored);
  });
  return DwemInitialize(nullptr) == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 0x40000) return 0;
  Run(data, size);
  QuibDispatchMessages(-1);
  if (DllCanUnloadNow() != S_OK) abort();  // a core object outlived the session
  if (!SharesIntact()) abort();             // a request changed what is shared
  return 0;
}
