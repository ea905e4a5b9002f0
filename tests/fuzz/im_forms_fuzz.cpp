// libFuzzer target: the first byte chooses what the rest is read as: an IM in form 0
// (fragments), 1 (TLVs) or 2 (MIME), an IM's message TLVs, a buddy-icon file, a
// participant record, a stored-message summary or a segmentor's limits. A
// message that loads is written back in all three forms and read again; an icon that
// loads is written and must read back with equal checksums. Any read outside a buffer,
// leak or crash is a finding, and so is an icon that loads with differing checksums.
#include <stdlib.h>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "interfaces/class_ids.h"
#include "runtime/alloc_string.h"
#include "interfaces/messaging_im.h"
#include "interfaces/messaging_participant.h"

namespace {

using KVET::CComPtr;

template <class T>
CComPtr<T> Make(const CLSID& clsid, const IID& iid) {
  CComPtr<T> object;
  DwemCreateSimpleInstance(clsid, iid, reinterpret_cast<void**>(&object));
  if (!object) abort();
  return object;
}

void RoundTrip(IImInternal* im) {
  for (int32_t form = 0; form <= 2; ++form) {
    auto out = Make<IBuffer>(CLSID_Buffer, IID_IBuffer);
    if (KemoDumpObject(im, out, form) != S_OK) continue;  // e.g. a type form 0 cannot name
    out->SetPosition(0);
    auto again = Make<IImInternal>(CLSID_Im, IID_IImInternal);
    KemoLoadObject(again, out, form);
  }
}

void Icon(IBuffer* input) {
  auto icon = Make<IBuddyIcon>(CLSID_BuddyIcon, IID_IBuddyIcon);
  if (icon->Load(input) != S_OK) return;
  uint16_t declared = 0, verified = 0;
  icon->GetChecksum(&declared);
  icon->GetVerifiedChecksum(&verified);
  if (declared != verified) abort();
  auto out = Make<IBuffer>(CLSID_Buffer, IID_IBuffer);
  if (icon->Dump(out) != S_OK) return;
  out->SetPosition(0);
  auto back = Make<IBuddyIcon>(CLSID_BuddyIcon, IID_IBuddyIcon);
  if (back->Load(out) != S_OK) abort();
}

// The records that load through IBufferable kind 0, then are read field by field.
void Record(const CLSID& clsid, IBuffer* input) {
  auto loader = Make<IBufferable>(clsid, IID_IBufferable);
  if (loader->Load(input, 0) != S_OK) return;
  CComPtr<IParticipant> participant;
  if (loader->QueryInterface(IID_IParticipant, reinterpret_cast<void**>(&participant)) == S_OK) {
    char16_t* name = nullptr;
    if (participant->GetScreenName(&name) != S_OK || !name) abort();
    QuibFreeString(name);
  }
  CComPtr<IImSegmentor> segmentor;
  if (loader->QueryInterface(IID_IImSegmentor, reinterpret_cast<void**>(&segmentor)) == S_OK) {
    int32_t segments = 0, remaining = 0;
    segmentor->CountSegments(u"a text of some length to be cut into segments", &segments,
                             &remaining);
    if (segments < 1) abort();
  }
}

void Summary(IBuffer* input) {
  auto summary = Make<IImSummary>(CLSID_ImSummary, IID_IImSummary);
  if (summary->Load(input) != S_OK) return;
  char16_t* sender = nullptr;
  if (summary->GetSender(&sender) != S_OK || !sender) abort();
  QuibFreeString(sender);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!getenv("HOME")) setenv("HOME", "/tmp", 1);  // the runtime's external pipe lives there
  return DwemInitialize(nullptr) == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 0x10000) return 0;
  const uint8_t choice = data[0] % 8;
  auto input = Make<IBuffer>(CLSID_Buffer, IID_IBuffer);
  if (size > 1) input->PutBlock(static_cast<int32_t>(size - 1), data + 1);
  input->SetPosition(0);
  switch (choice) {
    case 4:
      Icon(input);
      return 0;
    case 5:
      Record(CLSID_Participant, input);
      return 0;
    case 6:
      Summary(input);
      return 0;
    case 7:
      Record(CLSID_ImSegmentor, input);
      return 0;
    default:
      break;
  }
  auto im = Make<IImInternal>(CLSID_Im, IID_IImInternal);
  if (choice == 3) {
    CComPtr<ITlvBlock> block;
    if (input->GetTlvBlock(&block) != S_OK || !block || im->LoadTolvTlvs(block) != S_OK) return 0;
    auto out = Make<IBuffer>(CLSID_Buffer, IID_IBuffer);
    im->DumpTolvTlvs(out);
    return 0;
  }
  if (KemoLoadObject(im, input, choice) == S_OK) RoundTrip(im);
  return 0;
}
