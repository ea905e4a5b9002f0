// A scripted file-transfer peer for core tests: it proposes a transfer with service
// data of the test's making, or takes a proposal as the receiver, over a real
// rendezvous session on the TOLV switch (the transport only), and once connected
// writes whatever bytes the test scripts and
// collects what the client sends back, decoded with the test's own PFT codec
// (tests/support/pft_codec.h). It can lie (any field, length or name), stall (write
// nothing) and cut the link (Cut).
//
// Threads: the test's thread only; it lives on the test's stack and ignores reference
// counting.
#ifndef TESTS_SUPPORT_PFT_SENDER_H
#define TESTS_SUPPORT_PFT_SENDER_H

#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "interfaces/class_ids.h"
#include "interfaces/peer_session.h"
#include "tests/support/pft_codec.h"

namespace PftTest {

class TScriptedSender : public IRendezvousSessionOwner {
 public:
  ~TScriptedSender() { Cut(); }

  HRESULT QueryInterface(const GUID& iid, void** out) override {
    *out = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IRendezvousSessionOwner))
      return E_NOINTERFACE;
    *out = static_cast<IRendezvousSessionOwner*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT OnStateChange(IRendezvousSession*, RendezvousState state, IError*) override {
    if (state == 500) OnConnected();
    if (state == 0) closed = true;
    return S_OK;
  }
  HRESULT OnStreamStateChange(IRendezvousSession*, int32_t, RendezvousState, IError*) override {
    return S_OK;
  }
  HRESULT OnDataProposal(IRendezvousSession*, IBuffer*) override {
    ++dataProposals;
    return S_OK;
  }

  // Proposes a transfer (or, with that service, a sharing request) from self (on that channel) to peer; false when it cannot start.
  bool Start(IRendezvousChannel* channel, const char16_t* self, const char16_t* peer,
             const Bytes& serviceData, int32_t highest = 2, int32_t lowest = 1,
             const GUID& service = RVID_FileXfer) {
    KVET::CComPtr<IProposal> proposal;
    KVET::CComPtr<IBuffer> data;
    if (FAILED(DwemCreateSimpleInstance(CLSID_RendezvousSession, IID_IRendezvousSession,
                                        reinterpret_cast<void**>(&m_session))) ||
        FAILED(channel->CreateProposal(service, &proposal)) ||
        FAILED(m_session->Init(proposal, peer)) ||
        FAILED(m_session->SetConfiguration(0, u"127.0.0.1", u"127.0.0.1", 0, u"", 0, self,
                                           nullptr)) ||
        FAILED(m_session->SetSupportedVersions(highest, lowest)) ||
        FAILED(CreateBuffer(static_cast<int32_t>(serviceData.size()), serviceData.data(), &data)))
      return false;
    m_session->SetOwner(this);
    return SUCCEEDED(m_session->Start(data, 0));
  }

  // Takes a proposal the test's user received, as the receiving side.
  bool Accept(IProposal* proposal, const char16_t* self) {
    if (FAILED(DwemCreateSimpleInstance(CLSID_RendezvousSession, IID_IRendezvousSession,
                                        reinterpret_cast<void**>(&m_session))) ||
        FAILED(m_session->Init(proposal, u"")) ||
        FAILED(m_session->SetConfiguration(0, u"127.0.0.1", u"127.0.0.1", 0, u"", 0, self,
                                           nullptr)) ||
        FAILED(m_session->SetSupportedVersions(2, 1)))
      return false;
    m_session->SetOwner(this);
    return SUCCEEDED(m_session->Accept(nullptr));
  }

  // Raw bytes on the connected stream.
  bool Write(const Bytes& bytes) {
    if (!m_output) return false;
    size_t at = 0;
    while (at < bytes.size()) {
      int32_t written = 0;
      if (FAILED(m_output->Write(static_cast<int32_t>(bytes.size() - at), bytes.data() + at,
                                 &written)) ||
          written <= 0)
        return false;
      at += static_cast<size_t>(written);
    }
    return true;
  }
  // A header with this session's cookie.
  bool Send(SHeader h) {
    h.cookie = cookie;
    return Write(Encode(h));
  }
  // A data proposal (service data of the test's making) to the connected peer.
  bool Propose(const Bytes& serviceData) {
    KVET::CComPtr<IBuffer> data;
    return m_session &&
           SUCCEEDED(CreateBuffer(static_cast<int32_t>(serviceData.size()), serviceData.data(),
                                  &data)) &&
           SUCCEEDED(m_session->SendDataProposal(data, -1));
  }
  // Reads what has arrived and decodes the complete headers into headers.
  void Pump() {
    if (!m_input) return;
    uint8_t block[4096];
    int32_t n = 0;
    while (SUCCEEDED(m_input->Read(sizeof block, block, &n)) && n > 0)
      m_pending.insert(m_pending.end(), block, block + n);
    size_t used = 0;
    while (auto h = Decode(m_pending, &used)) {
      headers.push_back(*h);
      m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(used));
    }
  }
  // Takes n raw bytes (a file's data) that follow the headers read so far; false while
  // fewer have arrived.
  bool TakeData(size_t n, Bytes* out) {
    Pump();
    if (m_pending.size() < n) return false;
    out->assign(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(n));
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(n));
    Pump();
    return true;
  }
  bool HasHeader(uint16_t type) {
    Pump();
    for (const SHeader& h : headers)
      if (h.type == type) return true;
    return false;
  }
  void Cut() {
    if (!m_session) return;
    m_session->SetOwner(nullptr);
    m_session->Close();
    m_session.Release();
    m_input.Release();
    m_output.Release();
    closed = true;
  }

  bool connected = false;
  bool closed = false;
  int dataProposals = 0;
  std::array<uint8_t, 8> cookie{};
  std::vector<SHeader> headers;

 private:
  void OnConnected() {
    connected = true;
    m_session->GetPrimaryStreams(&m_input, &m_output);
    KVET::CComPtr<IBuffer> b;
    CreateBuffer(&b);
    m_session->DumpCookie(0, b);
    uint8_t* p = nullptr;
    b->SetPosition(0);
    if (SUCCEEDED(b->GetPointer(8, &p)) && p) memcpy(cookie.data(), p, 8);
  }

  KVET::CComPtr<IRendezvousSession> m_session;
  KVET::CComPtr<IInputStream> m_input;
  KVET::CComPtr<IOutputStream> m_output;
  Bytes m_pending;
};

}  // namespace PftTest

#endif  // TESTS_SUPPORT_PFT_SENDER_H
