// Recording doubles of the parties that follow rendezvous proposals: a proposal owner
// that keeps every event (and takes over each counter-proposal it hears of), and a
// channel listener that keeps every proposal it is told of and hands it an owner.
// Test thread only; both live on the test's stack and ignore reference counting.
#ifndef TESTS_CORE_PEER_PROPOSAL_RECORDERS_H
#define TESTS_CORE_PEER_PROPOSAL_RECORDERS_H

#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "interfaces/peer_rendezvous.h"
#include "runtime/alloc_string.h"
#include "tests/support/tolv_switch.h"

namespace PeerTest {

// A text field of a proposal read through its getter ("" when it hands out none).
inline std::u16string TextOf(IProposal* proposal, HRESULT (IProposal::*get)(char16_t**)) {
  char16_t* text = nullptr;
  (proposal->*get)(&text);
  std::u16string out = text ? text : u"";
  QuibFreeString(text);
  return out;
}

struct SProposalEvent {
  std::string kind;  // "acked", "error", "accepted", "rejected", "countered", "timeout", "cancelled"
  int32_t value = 0;  // reject or cancel reason, error code
  RendezvousTest::Bytes data;
  KVET::CComPtr<IProposal> proposal;  // the counter-proposal, or the proposal
};

class TOwnerRecorder : public IProposalOwner {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    *out = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IProposalOwner)) return E_NOINTERFACE;
    *out = static_cast<IProposalOwner*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }

  HRESULT OnProposalAcked(IProposal* p) override { return Add("acked", 0, {}, p); }
  HRESULT OnProposalError(IProposal* p, IError* error) override {
    int32_t code = 0;
    if (error) error->GetCode(&code);
    return Add("error", code, {}, p);
  }
  HRESULT OnProposalAccepted(IProposal* p) override { return Add("accepted", 0, {}, p); }
  HRESULT OnProposalRejected(IProposal* p, RejectReason reason, IBuffer* data) override {
    return Add("rejected", reason, ZoltTest::BufferBytes(data), p);
  }
  HRESULT OnProposalCountered(IProposal*, IProposal* counter) override {
    counter->SetOwner(this);
    held.emplace_back(counter);
    return Add("countered", 0, {}, counter);
  }
  HRESULT OnProposalTimeout(IProposal* p) override { return Add("timeout", 0, {}, p); }
  HRESULT OnProposalCancelled(IProposal* p, CancelReason reason) override {
    return Add("cancelled", reason, {}, p);
  }

  std::vector<std::string> Kinds() const {
    std::vector<std::string> out;
    for (const SProposalEvent& e : events) out.push_back(e.kind);
    return out;
  }
  // Lets go of every proposal it holds, first taking itself off as their owner.
  void Detach() {
    for (const SProposalEvent& e : events) e.proposal->SetOwner(nullptr);
    events.clear();
    held.clear();
  }

  std::vector<SProposalEvent> events;
  std::vector<KVET::CComPtr<IProposal>> held;

 private:
  HRESULT Add(const char* kind, int32_t value, RendezvousTest::Bytes data, IProposal* p) {
    events.push_back({kind, value, std::move(data), KVET::CComPtr<IProposal>(p)});
    return S_OK;
  }
};

class TListenerRecorder : public IRendezvousChannelListener {
 public:
  explicit TListenerRecorder(IProposalOwner* owner = nullptr) : owner(owner) {}
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    *out = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IRendezvousChannelListener)) {
      return E_NOINTERFACE;
    }
    *out = static_cast<IRendezvousChannelListener*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT OnProposalReceived(IRendezvousChannel*, IUser* proposer, IProposal* proposal) override {
    if (owner) proposal->SetOwner(owner);
    received.emplace_back(proposal);
    proposers.emplace_back(proposer);
    return S_OK;
  }
  void Clear() {
    for (const auto& p : received) p->SetOwner(nullptr);
    received.clear();
    proposers.clear();
  }

  IProposalOwner* owner;
  std::vector<KVET::CComPtr<IProposal>> received;
  std::vector<KVET::CComPtr<IUser>> proposers;
};

}  // namespace PeerTest

#endif  // TESTS_CORE_PEER_PROPOSAL_RECORDERS_H
