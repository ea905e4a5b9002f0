// libFuzzer target: what peers send the rendezvous channel. Alice's real channel runs
// on the in-process message switch with one live exchange (a proposal she sent Bob,
// acknowledged); the input's records then reach her channel as Bob or as a third user
// would send them, and every proposal the channel announces, and every owner event, is
// read through its accessors.
//
// Input: records back to back, each a U8 selector, a U16 big-endian length and that
// many bytes. Selector bit 0: a client error (code from bits 4-7) rather than channel
// data; bit 1: from "Carol" rather than Bob; bit 2: bytes 2-9 of channel data become
// the live exchange's cookie (so replies meet it). Any read outside a buffer, leak or
// crash is a finding, and so is an object left alive at the end.
#include <stdlib.h>

#include <memory>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/core_module.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "interfaces/peer_rendezvous.h"
#include "interfaces/session_listenable.h"
#include "runtime/alloc_string.h"
#include "runtime/message_queue.h"
#include "tests/support/tolv_switch.h"

namespace {

using KVET::CComPtr;

// Reads every field of a proposal, as an owner would.
void ReadAll(IProposal* proposal) {
  char16_t* text = nullptr;
  for (auto get : {&IProposal::GetInvitation, &IProposal::GetLanguage,
                   &IProposal::GetRendezvousAddress, &IProposal::GetProposerAddress,
                   &IProposal::GetVerifiedProposerAddress, &IProposal::GetDownloadUrl,
                   &IProposal::GetVerifiedDownloadUrl, &IProposal::GetProposerName}) {
    text = nullptr;
    (proposal->*get)(&text);
    QuibFreeString(text);
  }
  int32_t count = 0;
  proposal->GetNumCandidateAddresses(&count);
  for (int32_t i = 0; i < count; ++i) {
    int32_t port = 0;
    text = nullptr;
    proposal->GetCandidateAddress(i, &text, &port);
    QuibFreeString(text);
  }
  CComPtr<IBuffer> data;
  proposal->GetServiceData(&data);
  CComPtr<ITlvBlock> block;
  proposal->GetServiceTlvBlock(&block);
  CComPtr<IUnknown> object;
  proposal->GetServiceObject(&object);
}

class TOwner : public IProposalOwner {
 public:
  HRESULT QueryInterface(const GUID&, void** out) override {
    *out = static_cast<IProposalOwner*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT OnProposalAcked(IProposal*) override { return S_OK; }
  HRESULT OnProposalError(IProposal*, IError*) override { return S_OK; }
  HRESULT OnProposalAccepted(IProposal* p) override {
    ReadAll(p);
    return S_OK;
  }
  HRESULT OnProposalRejected(IProposal*, RejectReason, IBuffer* data) override {
    if (data) ZoltTest::BufferBytes(data);
    return S_OK;
  }
  HRESULT OnProposalCountered(IProposal*, IProposal* counter) override {
    ReadAll(counter);
    return S_OK;
  }
  HRESULT OnProposalTimeout(IProposal*) override { return S_OK; }
  HRESULT OnProposalCancelled(IProposal*, CancelReason) override { return S_OK; }
};

class TListener : public IRendezvousChannelListener {
 public:
  HRESULT QueryInterface(const GUID&, void** out) override {
    *out = static_cast<IRendezvousChannelListener*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT OnProposalReceived(IRendezvousChannel*, IUser*, IProposal* proposal) override {
    ReadAll(proposal);
    return S_OK;
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!getenv("HOME")) setenv("HOME", "/tmp", 1);  // the runtime's external pipe lives there
  return DwemInitialize(nullptr) == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x10000) return 0;
  {
    ZoltTest::TTolvSwitch net;
    ZoltTest::TTolvEndpoint* alice = net.SignOn(u"Alice");
    net.SignOn(u"Bob");
    TOwner owner;
    TListener listener;
    CComPtr<IRendezvousChannel> channel;
    CComPtr<IProposal> sent;
    if (FAILED(alice->GetChannel(2, IID_IRendezvousChannel, reinterpret_cast<void**>(&channel))) ||
        FAILED(channel->CreateProposal(RVID_FileXfer, &sent))) {
      abort();
    }
    CComPtr<IListenable> listenable;
    channel->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable));
    listenable->RegisterListener(GUID_NULL, &listener);
    sent->SetOwner(&owner);
    sent->Send(u"Bob", -1);
    net.Flush();
    tagKemoCookie live{};
    sent->GetRendezvousCookie(&live);
    IChannel_Manager* handler = alice->Handler(2);
    CComPtr<IUser> bob = ZoltTest::SwitchUser(u"Bob");
    CComPtr<IUser> carol = ZoltTest::SwitchUser(u"Carol");
    size_t at = 0;
    while (at + 3 <= size) {
      const uint8_t selector = data[at];
      const size_t length = static_cast<size_t>(data[at + 1] << 8 | data[at + 2]);
      at += 3;
      if (length > size - at) break;
      std::vector<uint8_t> bytes(data + at, data + at + length);
      at += length;
      if ((selector & 0x04) && bytes.size() >= 10) std::copy(live.bytes, live.bytes + 8, bytes.begin() + 2);
      CComPtr<IBuffer> buffer;
      if (FAILED(CreateBuffer(static_cast<int32_t>(bytes.size()), bytes.data(), &buffer)) || !buffer) abort();
      buffer->SetPosition(0);
      IUser* from = (selector & 0x02) ? carol.Get() : bob.Get();
      if (selector & 0x01) {
        handler->HandleClientError((selector & 0x02) ? u"Carol" : u"Bob", live,
                                   static_cast<uint16_t>(selector >> 4), buffer);
      } else {
        handler->HandleTolv(from, live, buffer, nullptr);
      }
    }
    sent->SetOwner(nullptr);
    listenable->UnregisterListener(GUID_NULL, &listener);
  }
  QuibDispatchMessages(-1);
  if (DllCanUnloadNow() != S_OK) abort();  // a core object outlived the channel
  return 0;
}
