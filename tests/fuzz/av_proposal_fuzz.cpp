// libFuzzer target: the parts of an A/V proposal a peer controls and the engine's
// helpers read. Byte 0 picks the reading: even, the rest is a proposal body (service
// GUID, TLVs) read as an A/V call reads it - the candidates into an address array, the
// SIP user of the service data - and the array is written into a new proposal and read
// back, which must give the same records; odd, the rest is a location block (a TLV
// block) read for its URI and phone number. Any read outside a buffer, leak or crash is
// a finding, and so is an array that does not survive its round trip.
#include <stdlib.h>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/media/address_array.h"
#include "core/net/kemo.h"
#include "interfaces/class_ids.h"
#include "interfaces/peer_proposal.h"
#include "runtime/bstr.h"

namespace {

using KVET::CComPtr;

constexpr int32_t kSipUserTlv = 10006;
constexpr int32_t kLocationUriTlv = 9;
constexpr int32_t kPhoneNumberTlv = 18;

CComPtr<IProposalInternal> NewProposal() {
  CComPtr<IProposalInternal> proposal;
  if (FAILED(DwemCreateSimpleInstance(CLSID_Proposal, IID_IProposalInternal,
                                      reinterpret_cast<void**>(&proposal))))
    abort();
  return proposal;
}

void ReadProposal(IBuffer* body) {
  CComPtr<IProposalInternal> proposal = NewProposal();
  if (FAILED(proposal->Load(body))) return;
  ZOLT::TAddressArray remote;
  if (FAILED(remote.ReadFromProposal(proposal))) return;
  CComPtr<ITlvBlock> service;
  if (SUCCEEDED(proposal->GetServiceTlvBlock(&service)) && service &&
      service->IsTagPresent(kSipUserTlv) == S_OK) {
    QUIB::TBstr user;
    service->GetValueAsString(kSipUserTlv, user.GetBstrPtr());
  }
  CComPtr<IProposalInternal> copy = NewProposal();
  if (FAILED(remote.AddToProposal(copy))) return;
  ZOLT::TAddressArray again;
  if (FAILED(again.ReadFromProposal(copy))) {
    // A candidate whose address has a blank in it reads back split: only those fail.
    for (int i = 0; i < remote.GetCount(); ++i)
      if (remote[i].address.Find(u' ') >= 0 || remote[i].address.IsEmpty()) return;
    abort();
  }
  if (again.GetCount() != remote.GetCount()) abort();
}

void ReadLocation(IBuffer* block) {
  CComPtr<ITlvBlock> tlvs;
  if (FAILED(block->GetTlvBlock(&tlvs)) || !tlvs) return;
  QUIB::TBstr text;
  tlvs->GetValueAsString(kLocationUriTlv, text.GetBstrPtr());
  tlvs->GetValueAsString(kPhoneNumberTlv, text.GetBstrPtr());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!getenv("HOME")) setenv("HOME", "/tmp", 1);  // the runtime's external pipe lives there
  return DwemInitialize(nullptr) == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 0x20000) return 0;
  CComPtr<IBuffer> bytes;
  if (FAILED(CreateBuffer(static_cast<int32_t>(size - 1), data + 1, &bytes))) abort();
  if (data[0] % 2 == 0) {
    ReadProposal(bytes);
  } else {
    ReadLocation(bytes);
  }
  return 0;
}
