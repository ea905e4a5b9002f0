// libFuzzer target: a peer's whole file-transfer stream, headers and data. Bob's real
// file-transfer agent runs on the in-process message switch; his receiving session
// takes an offer of "dl" (a file of 10 bytes, or a folder of two files and 8 bytes)
// into his download folder over an
// in-memory rendezvous session whose stream 0 takes the input in pieces, each
// announced, with the pump's timer moved on between them. A collision is answered by
// writing. Headers must carry the rendezvous cookie 01..08. Files may appear only
// under the download folder.
//
// Input: byte 0 bit 0 picks the version (0 PFT2, 1 PFT3), bit 1 the offer (0 a file,
// 1 a folder), bits 2-7 the piece size (1 + value * 97 bytes); the rest is the stream.
// Any read outside a buffer, leak, crash, object left alive or file written outside the
// download folder is a finding.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/core_module.h"
#include "core/component/dwem_api.h"
#include "core/peer/filexfer/file_xfer_session.h"
#include "interfaces/class_ids.h"
#include "interfaces/peer_agents.h"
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

fs::path g_root;  // holds the download folder and nothing else

CComPtr<IBuffer> Offer(bool folder) {
  const PftTest::Bytes bytes =
      PftTest::ServiceData(folder ? 2 : 1, folder ? 2 : 1, folder ? 8 : 10, PftTest::XferName("dl"));
  return FuzzPeer::BufferOf(bytes);
}

void Run(const uint8_t* data, size_t size, const fs::path& download) {
  ZoltTest::TManualTimers timers;
  ZoltTest::TSwitchPair users;
  CComPtr<IFileXferAgentInternal> agent;
  if (FAILED(users.bob->GetAgent(RVID_FileXfer, IID_IFileXferAgentInternal,
                                 reinterpret_cast<void**>(&agent))))
    abort();
  const std::string folder = download.string();
  agent->SetDownloadDirectory(QUIB::TBstr(folder.c_str(), u"utf-8").GetString());
  CComPtr<IFileXferSessionInternal> session;
  if (FAILED(ZOLT::TFileXferSession::Create(&session))) abort();
  FuzzPeer::TMemoryRendezvous peer({(data[0] & 1) ? 2 : 1, false, false});
  peer.peer = u"Alice";
  FuzzPeer::TXferListener listener(true);
  ZoltTest::ListenOn(session, static_cast<IFileXferSessionListener*>(&listener), true);
  if (SUCCEEDED(session->InitRecv(agent, &peer, Offer(data[0] & 2))) &&
      SUCCEEDED(session->AcceptSend(nullptr)) && peer.owner) {
    peer.owner->OnStateChange(&peer, RendezvousState_Connected, nullptr);
    const size_t piece = 1 + static_cast<size_t>(data[0] >> 2) * 97;
    FuzzPeer::FeedInPieces(peer, listener.ended, data, size, piece, [&] { timers.Advance(100); });
    timers.Advance(300);
  }
  FuzzPeer::EndRun(peer, session, &listener, listener.ended);
  agent.Release();
  QuibDispatchMessages(-1);
  users.StopRecording();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!getenv("HOME")) setenv("HOME", "/tmp", 1);  // the runtime's external pipe lives there
  char pattern[] = "/tmp/zolt_xfer_fuzz_XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  g_root = pattern;
  atexit([] {
    std::error_code ignored;
    fs::remove_all(g_root, ignored);
  });
  return DwemInitialize(nullptr) == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 0x40000) return 0;
  const fs::path download = g_root / "download";
  std::error_code ignored;
  fs::create_directories(download, ignored);
  Run(data, size, download);
  QuibDispatchMessages(-1);
  if (DllCanUnloadNow() != S_OK) abort();  // a core object outlived the session
  for (const auto& entry : fs::directory_iterator(g_root))
    if (entry.path() != download) abort();  // written beside the download folder
  fs::remove_all(download, ignored);
  return 0;
}
