// A scripted direct-IM peer for tests: it holds the connected rendezvous session of
// the other side and speaks frames on its primary streams with the independent codec
// of pdc2_codec.h, so it can send anything (lies about lengths, wrong magic or cookie,
// frames cut anywhere), stop reading (stall) and cut the link. Everything it receives
// is parsed into frames.
//
// Threads: the test's thread; the peer is driven by the test's message loop.
#ifndef TESTS_SUPPORT_PDC2_PEER_H
#define TESTS_SUPPORT_PDC2_PEER_H

#include <algorithm>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/net/kemo.h"
#include "interfaces/peer_session.h"
#include "tests/support/fake_object.h"
#include "tests/support/pdc2_codec.h"

namespace Pdc2Test {

class TPdc2Peer : public IInputStreamOwner, public IOutputStreamOwner {
 public:
  explicit TPdc2Peer(IRendezvousSession* session) : m_session(session) {
    session->GetPrimaryStreams(&m_in, &m_out);
    if (m_in) m_in->SetOwner(this, nullptr);
    if (m_out) m_out->SetOwner(this, nullptr);
    KVET::CComPtr<IBuffer> cookie;
    CreateBuffer(&cookie);
    if (session->DumpCookie(0, cookie) == S_OK) {
      for (int32_t i = 0; i < 8; ++i) cookie->GetU08AtPosition(i, &m_cookie[static_cast<size_t>(i)]);
    }
  }
  ~TPdc2Peer() { Detach(); }
  TPdc2Peer(const TPdc2Peer&) = delete;
  TPdc2Peer& operator=(const TPdc2Peer&) = delete;

  void Detach() {
    if (m_in) m_in->SetOwner(nullptr, nullptr);
    if (m_out) m_out->SetOwner(nullptr, nullptr);
    m_in.Release();
    m_out.Release();
  }

  // The rendezvous cookie this side proves in its frames.
  const Cookie& RendezvousCookie() const { return m_cookie; }
  // A frame with the right rendezvous cookie, ready to be changed.
  SFrame Frame() const {
    SFrame f;
    f.rendezvousCookie = m_cookie;
    f.sender = "scripted";
    return f;
  }
  void Send(const Bytes& bytes) {
    m_pending.insert(m_pending.end(), bytes.begin(), bytes.end());
    Flush();
  }
  void Send(const SFrame& f) { Send(Encode(f)); }
  bool AllSent() const { return m_pending.empty(); }
  // Stops reading what arrives (the sender then backs up).
  void Stall(bool on) {
    m_stalled = on;
    if (!on) Drain();
  }
  void Cut() { m_session->Close(); }

  std::vector<SFrame> frames;
  size_t bytesReceived = 0;
  bool bad = false;

  ZOLT_TEST_FAKE_UNKNOWN({&IID_IInputStreamOwner, static_cast<IInputStreamOwner*>(this)},
                         {&IID_IOutputStreamOwner, static_cast<IOutputStreamOwner*>(this)})
  HRESULT OnDataAvailable(IInputStream*, IUnknown*) override {
    Drain();
    return S_OK;
  }
  HRESULT OnClosed(IInputStream*, IUnknown*) override { return S_OK; }
  HRESULT OnReadyForData(IOutputStream*, IUnknown*) override {
    Flush();
    return S_OK;
  }
  HRESULT OnClosed(IOutputStream*, IUnknown*) override { return S_OK; }

 private:
  void Drain() {
    if (m_stalled || !m_in) return;
    uint8_t block[4096];
    int32_t n = 0;
    while (SUCCEEDED(m_in->Read(sizeof block, block, &n)) && n > 0) {
      bytesReceived += static_cast<size_t>(n);
      m_reader.Feed(block, static_cast<size_t>(n));
    }
    SFrame f;
    while (m_reader.Next(f)) frames.push_back(f);
    bad = m_reader.Bad();
  }
  void Flush() {
    while (!m_pending.empty() && m_out) {
      int32_t written = 0;
      const int32_t size = static_cast<int32_t>(std::min<size_t>(m_pending.size(), 65536));
      if (FAILED(m_out->Write(size, m_pending.data(), &written)) || written <= 0) return;
      m_pending.erase(m_pending.begin(), m_pending.begin() + written);
    }
  }

  KVET::CComPtr<IRendezvousSession> m_session;
  KVET::CComPtr<IInputStream> m_in;
  KVET::CComPtr<IOutputStream> m_out;
  Cookie m_cookie{};
  TReader m_reader;
  Bytes m_pending;
  bool m_stalled = false;
};

}  // namespace Pdc2Test

#endif  // TESTS_SUPPORT_PDC2_PEER_H
