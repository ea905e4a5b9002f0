// libFuzzer target: loads arbitrary bytes as a stored-list body into a fresh copy,
// then verifies its integrity, reads its lists and settings and dumps it again; the
// dump is loaded once more. Any read outside a buffer, leak, overflow or crash is a
// finding.
#include <stdlib.h>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "interfaces/contacts_stowbin.h"

namespace {

using KVET::CComPtr;

CComPtr<IBuffer> NewBuffer() {
  CComPtr<IBuffer> buffer;
  DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(&buffer));
  if (!buffer) abort();
  return buffer;
}

CComPtr<IStowbinInternal> NewCopy() {
  CComPtr<IStowbinInternal> copy;
  DwemCreateSimpleInstance(CLSID_Stowbin, IID_IStowbinInternal, reinterpret_cast<void**>(&copy));
  if (!copy) abort();
  return copy;
}

void Read(IStowbinInternal* copy) {
  CComPtr<IStringList> names;
  copy->GetBuddyList(&names);
  CComPtr<IObjectList> roots;
  copy->GetRootItemsOfClass(GUID_NULL, &roots);
  CavMode mode = 0;
  copy->GetCavMode(&mode);
  bool on = false;
  copy->GetPreference(3, &on);
  copy->GetPreference(40, &on);
  int32_t value = 0;
  copy->GetIntegerPreference(1, &value);
  copy->IsUserBlocked(u"someone");
  CComPtr<IObjectList> list;
  copy->GetPixoList(u"", &list);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!getenv("HOME")) setenv("HOME", "/tmp", 1);
  return DwemInitialize(nullptr) == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x10000) return 0;
  auto input = NewBuffer();
  input->PutBlock(static_cast<int32_t>(size), data);
  input->SetPosition(0);
  auto copy = NewCopy();
  copy->Load(input);
  copy->VerifyIntegrity();  // without a manager nothing is queued
  Read(copy);
  auto dump = NewBuffer();
  if (copy->Dump(dump) == S_OK) {
    dump->SetPosition(0);
    auto again = NewCopy();
    again->Load(dump);
  }
  return 0;
}
