// Shared parts of the direct-IM tests: recorders for a session's listener and for the
// host's side of its streams, and a fixture with Alice and Bob on the in-process
// message switch (manual timer), where Alice runs the real direct-IM agent and Bob
// either runs it too or is a scripted peer speaking frames on his rendezvous session.
#ifndef TESTS_CORE_PEER_DIRECTIM_DIRECT_IM_FIXTURE_H
#define TESTS_CORE_PEER_DIRECTIM_DIRECT_IM_FIXTURE_H

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/net/kemo.h"
#include "interfaces/peer_direct_im.h"
#include "interfaces/session_listenable.h"
#include "runtime/alloc_string.h"
#include "tests/core/peer/peer_test_util.h"
#include "tests/core/peer/rendezvous_session_test.h"
#include "tests/support/component_doubles.h"
#include "tests/support/pdc2_peer.h"

namespace DimTest {

using Pdc2Test::Bytes;
using DimPtr = KVET::CComPtr<IDirectImSession>;

struct SMessage {
  std::u16string text;
  std::u16string language;
  std::u16string type;
  ImFlags flags = 0;
  BuddyIconDescription icon{};
  tagKemoCookie cookie{};
  int64_t binary = 0;
  bool stream = false;
};

// Reads a received binary part in reads of a fixed size, one read per announcement.
class TPartReader : public ZoltTest::TStackUnknown<IInputStreamOwner, &IID_IInputStreamOwner> {
 public:
  explicit TPartReader(int32_t readSize = 1000) : m_readSize(readSize) {}
  HRESULT OnDataAvailable(IInputStream* stream, IUnknown*) override {
    ++announcements;
    if (paused) return S_OK;
    std::vector<uint8_t> block(static_cast<size_t>(m_readSize));
    int32_t n = 0;
    EXPECT_EQ(stream->Read(m_readSize, block.data(), &n), S_OK);
    if (n == 0) ++emptyReads;
    data.insert(data.end(), block.begin(), block.begin() + n);
    return S_OK;
  }
  HRESULT OnClosed(IInputStream*, IUnknown*) override {
    ++closed;
    return S_OK;
  }

  Bytes data;
  int announcements = 0;
  int emptyReads = 0;  // announcements that found nothing to read
  int closed = 0;
  bool paused = false;

 private:
  int32_t m_readSize;
};

// Writes a binary part into the stream a send handed out, as fast as it takes it, up to
// a limit (to leave a part unfinished).
class TPartWriter : public ZoltTest::TStackUnknown<IOutputStreamOwner, &IID_IOutputStreamOwner> {
 public:
  void Start(IOutputStream* stream, Bytes bytes, size_t limit = SIZE_MAX) {
    m_stream = stream;
    m_bytes = std::move(bytes);
    m_limit = std::min(limit, m_bytes.size());
    written = 0;
    closed = 0;
    stream->SetOwner(this, nullptr);
    Write();
  }
  void Write() {
    while (m_stream && written < m_limit) {
      int32_t n = 0;
      const int32_t size = static_cast<int32_t>(std::min<size_t>(m_limit - written, 4096));
      if (FAILED(m_stream->Write(size, m_bytes.data() + written, &n)) || n <= 0) return;
      written += static_cast<size_t>(n);
    }
  }
  HRESULT OnReadyForData(IOutputStream*, IUnknown*) override {
    Write();
    return S_OK;
  }
  HRESULT OnClosed(IOutputStream*, IUnknown*) override {
    ++closed;
    return S_OK;
  }
  void Detach() {
    if (m_stream) m_stream->SetOwner(nullptr, nullptr);
    m_stream.Release();
  }

  size_t written = 0;
  int closed = 0;

 private:
  KVET::CComPtr<IOutputStream> m_stream;
  Bytes m_bytes;
  size_t m_limit = 0;
};

class TDimRecorder
    : public ZoltTest::TStackUnknown<IDirectImSessionListener, &IID_IDirectImSessionListener> {
 public:
  HRESULT OnStateChange(IDirectImSession*, RendezvousState state, IError* error) override {
    states.push_back(PeerTest::SessionEventOf(-1, state, error));
    return S_OK;
  }
  HRESULT OnMessageReceived(IDirectImSession*, IIm* im, int64_t binary,
                            IInputStream* stream) override {
    if (onMessage) onMessage();
    SMessage m;
    m.text = Take(im, &IIm::GetText);
    m.language = Take(im, &IIm::GetLanguage);
    m.type = Take(im, &IIm::GetType);
    im->GetFlags(&m.flags);
    if (m.flags & ImFlags_BuddyIcon) im->GetBuddyIconDescription(&m.icon);
    im->GetTolvCookie(&m.cookie);
    m.binary = binary;
    m.stream = stream != nullptr;
    messages.push_back(m);
    if (stream && reader) stream->SetOwner(reader, nullptr);
    if (stream) this->stream = stream;
    return S_OK;
  }
  HRESULT OnInputStateChange(IDirectImSession*, InputState state) override {
    typing.push_back(state);
    return S_OK;
  }
  HRESULT OnSessionFlagsChange(IDirectImSession*, uint32_t before, uint32_t after) override {
    flagChanges.emplace_back(before, after);
    return S_OK;
  }
  bool Reached(RendezvousState state) const {
    for (const auto& e : states)
      if (e.state == state) return true;
    return false;
  }
  bool Ended() const { return !states.empty() && states.back().state == 0; }

  std::vector<PeerTest::SSessionEvent> states;
  std::vector<SMessage> messages;
  std::vector<InputState> typing;
  std::vector<std::pair<uint32_t, uint32_t>> flagChanges;
  IInputStreamOwner* reader = nullptr;
  KVET::CComPtr<IInputStream> stream;
  std::function<void()> onMessage;  // runs first when a message comes

 private:
  static std::u16string Take(IIm* im, HRESULT (IIm::*get)(char16_t**)) {
    char16_t* raw = nullptr;
    (im->*get)(&raw);
    std::u16string out = raw ? raw : u"";
    QuibFreeString(raw);
    return out;
  }
};

inline Bytes Repeat(size_t n, uint8_t seed = 0) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>('a' + (i * 7 + seed) % 26);
  return out;
}

// A binary part of n bytes: the marker that opens every part, then filler.
inline Bytes Part(size_t n) {
  Bytes out = Repeat(n, 5);
  const char marker[] = "<BINARY>";
  std::copy(marker, marker + 8, out.begin());
  return out;
}

class DirectImFixture : public PeerTest::RendezvousSessionFixture {
 protected:
  void SetUp() override {
    RendezvousSessionFixture::SetUp();
    // The agents configure their sessions from each user's own record.
    for (PeerTest::SParty* party : {&m_alice, &m_bob})
      party->endpoint->Session()->User()->SetRealIpAddress(u"127.0.0.1", 0);
  }
  void TearDown() override {
    EndAll();
    RendezvousSessionFixture::TearDown();
  }
  void EndAll() {
    if (m_peer) m_peer->Detach();
    m_writer.Detach();
    for (DimPtr* pair : {std::addressof(m_aliceDim), std::addressof(m_bobDim)}) {
      if (!*pair) continue;
      Listen(*pair, nullptr);
      (*pair)->Close();
      pair->Release();
    }
    m_aliceRecorder = {};
    m_bobRecorder = {};
    m_peer.reset();
    m_aliceAgent.Release();
    m_bobAgent.Release();
    TearDownParties();
  }
  KVET::CComPtr<IDirectImAgent> Agent(PeerTest::SParty& party) {
    KVET::CComPtr<IDirectImAgent> agent;
    EXPECT_EQ(party.endpoint->GetAgent(RVID_DirectIm, IID_IDirectImAgent,
                                       reinterpret_cast<void**>(&agent)),
              S_OK);
    return agent;
  }
  void Listen(IDirectImSession* session, TDimRecorder* recorder) {
    KVET::CComPtr<IListenable> listenable;
    session->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable));
    if (recorder) {
      ASSERT_EQ(listenable->RegisterListener(GUID_NULL, recorder), S_OK);
    } else {
      listenable->UnregisterListener(GUID_NULL, &m_aliceRecorder);
      listenable->UnregisterListener(GUID_NULL, &m_bobRecorder);
    }
  }
  // Alice proposes; the proposal Bob receives, or null.
  IProposal* AliceProposes(uint32_t flags = 0) {
    m_aliceAgent = Agent(m_alice);
    EXPECT_EQ(m_aliceAgent->StartSession(kBob, RendezvousSecurity_None, &m_aliceDim, 0, flags),
              S_OK);
    if (!m_aliceDim) {
      ADD_FAILURE() << "no session";
      return nullptr;
    }
    Listen(m_aliceDim, &m_aliceRecorder);
    EXPECT_TRUE(QuibTest::RunUntil([&] { return !m_bob.listener.received.empty(); }));
    return m_bob.listener.received.empty() ? nullptr : m_bob.listener.received[0].Get();
  }
  // Both sides run the agent and connect.
  void ConnectPair(uint32_t aliceFlags = 0, uint32_t bobFlags = 0) {
    IProposal* proposal = AliceProposes(aliceFlags);
    ASSERT_NE(proposal, nullptr);
    m_bobAgent = Agent(m_bob);
    ASSERT_EQ(m_bobAgent->ReceiveProposal(proposal, &m_bobDim), S_OK);
    Listen(m_bobDim, &m_bobRecorder);
    if (bobFlags) {
      ASSERT_EQ(m_bobDim->SetSessionFlags(bobFlags), S_OK);
    }
    ASSERT_EQ(m_bobDim->Accept(), S_OK);
    ASSERT_TRUE(QuibTest::RunUntil(
        [&] { return m_aliceRecorder.Reached(500) && m_bobRecorder.Reached(500); }));
  }
  // Bob is a scripted peer on his own rendezvous session.
  void ConnectScripted(uint32_t aliceFlags = 0) {
    IProposal* proposal = AliceProposes(aliceFlags);
    ASSERT_NE(proposal, nullptr);
    PeerTest::SessionPtr bob = NewSession(m_bob);
    ASSERT_EQ(bob->Init(proposal, u""), S_OK);
    Configure(bob, RendezvousMode_Direct, kBob);
    ASSERT_EQ(bob->Accept(nullptr), S_OK);
    ASSERT_TRUE(
        QuibTest::RunUntil([&] { return m_aliceRecorder.Reached(500) && m_bob.owner.Reached(500); }));
    m_peer = std::make_unique<Pdc2Test::TPdc2Peer>(bob);
    // Alice's first keep-alive.
    ASSERT_TRUE(QuibTest::RunUntil([&] { return !m_peer->frames.empty(); }));
  }
  bool AliceEnds() { return QuibTest::RunUntil([&] { return m_aliceRecorder.Ended(); }); }
  // A message frame of the scripted peer with an ASCII payload.
  Pdc2Test::SFrame PeerMessage(const Bytes& payload, uint16_t flags = 0x00E0) {
    Pdc2Test::SFrame f = m_peer->Frame();
    f.payload = payload;
    f.flags = flags;
    f.messageCookie = {1, 2, 3, 4, 5, 6, 7, 8};
    return f;
  }
  // The stop request of the scripted peer, as a data proposal of its session.
  void PeerStops(uint32_t code, uint32_t value) {
    Bytes data;
    Pdc2Test::Put16(data, 0x2711);
    Pdc2Test::Put16(data, 8);
    Pdc2Test::Put32(data, code);
    Pdc2Test::Put32(data, value);
    KVET::CComPtr<IBuffer> buffer;
    CreateBuffer(static_cast<int32_t>(data.size()), data.data(), &buffer);
    ASSERT_EQ(m_bob.session->SendDataProposal(buffer, -1), S_OK);
  }

  KVET::CComPtr<IDirectImAgent> m_aliceAgent;
  KVET::CComPtr<IDirectImAgent> m_bobAgent;
  DimPtr m_aliceDim;
  DimPtr m_bobDim;
  TDimRecorder m_aliceRecorder;
  TDimRecorder m_bobRecorder;
  TPartWriter m_writer;
  std::unique_ptr<Pdc2Test::TPdc2Peer> m_peer;
};

}  // namespace DimTest

#endif  // TESTS_CORE_PEER_DIRECTIM_DIRECT_IM_FIXTURE_H
