// libFuzzer target: the service data of a buddy-list sharing proposal, as a peer may
// send it. The input becomes a received proposal's service data; the sharing agent
// reads it into a session, and every group, user name and friendly name of a session
// it hands out is read back through the getters. Any read outside a buffer, leak or
// crash is a finding, and so is an object left alive at the end.
#include <stdlib.h>

#include "core/component/com_ptr.h"
#include "core/component/core_module.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "interfaces/class_ids.h"
#include "interfaces/peer_buddy_share.h"
#include "interfaces/peer_rendezvous.h"
#include "runtime/alloc_string.h"
#include "runtime/message_queue.h"

namespace {

using KVET::CComPtr;

void ReadGroup(IBuddySharingSession* session, int32_t index) {
  char16_t* name = nullptr;
  CComPtr<IStringList> users;
  if (SUCCEEDED(session->GetGroup(index, &name, &users))) QuibFreeString(name);
  name = nullptr;
  CComPtr<IObjectList> buddies;
  if (FAILED(session->GetGroupWithInfo(index, &name, &buddies))) return;
  QuibFreeString(name);
  int32_t count = 0;
  buddies->GetCount(&count);
  for (int32_t i = 0; i < count; ++i) {
    CComPtr<IBuddyShareInfo> buddy;
    if (FAILED(buddies->GetObjectWithInterface(i, IID_IBuddyShareInfo,
                                               reinterpret_cast<void**>(&buddy)))) {
      abort();  // every record of a group is a buddy record
    }
    char16_t* text = nullptr;
    if (SUCCEEDED(buddy->GetUserName(&text))) QuibFreeString(text);
    text = nullptr;
    if (SUCCEEDED(buddy->GetFriendlyName(&text))) QuibFreeString(text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!getenv("HOME")) setenv("HOME", "/tmp", 1);  // the runtime's external pipe lives there
  return DwemInitialize(nullptr) == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x10000) return 0;
  {
    CComPtr<IProposalInternal> proposal;
    CComPtr<IBuddySharingAgent> agent;
    CComPtr<IBuffer> serviceData;
    if (FAILED(DwemCreateSimpleInstance(CLSID_Proposal, IID_IProposalInternal,
                                        reinterpret_cast<void**>(&proposal))) ||
        FAILED(DwemCreateSimpleInstance(CLSID_BuddySharingAgent, IID_IBuddySharingAgent,
                                        reinterpret_cast<void**>(&agent))) ||
        FAILED(proposal->Init(RVID_ShareBuddies)) ||
        FAILED(CreateBuffer(static_cast<int32_t>(size), data, &serviceData))) {
      abort();
    }
    proposal->SetServiceData(serviceData);
    CComPtr<IBuddySharingSession> session;
    if (SUCCEEDED(agent->ReceiveProposal(proposal, &session))) {
      int32_t groups = 0;
      session->GetGroupCount(&groups);
      for (int32_t g = 0; g < groups; ++g) ReadGroup(session, g);
      session->Close();
    } else if (session) {
      abort();  // a failed read hands out no session
    }
  }
  QuibDispatchMessages(-1);
  if (DllCanUnloadNow() != S_OK) abort();  // a core object outlived the exchange
  return 0;
}
