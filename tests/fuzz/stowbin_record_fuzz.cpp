// libFuzzer target: reads arbitrary bytes as stored-list class and item records back
// to back, builds records from them (adopting their attribute lists), reads every
// attribute, repairs the lists and dumps the records again. Any read outside a
// buffer, leak, overflow or crash is a finding.
#include <stdlib.h>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/contacts/stowbin_records.h"
#include "core/contacts/stower_object_impl.h"
#include "interfaces/class_ids.h"
#include "runtime/alloc_string.h"

namespace {

using KVET::CComPtr;

void ReadAll(IStowerObject* record) {
  CComPtr<IBuffer> list;
  if (record->GetAttributesBuffer(&list) != S_OK) return;
  for (int32_t tag : {100, 106, 109, 200, 201, 206, 300, 305, 308, 335}) {
    uint32_t value = 0;
    record->GetAttributeAsUnsignedInteger(tag, &value);
    char16_t* text = nullptr;
    if (record->GetAttributeAsString(tag, &text) == S_OK) QuibFreeString(text);
    CComPtr<IBuffer> copy;
    record->GetAttributeAsBuffer(tag, &copy);
  }
  record->IsReadOnly();
}

void Dump(IStowerObject* record) {
  CComPtr<IBuffer> out;
  DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(&out));
  if (out) record->Dump(out);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!getenv("HOME")) setenv("HOME", "/tmp", 1);
  return DwemInitialize(nullptr) == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x10000 || size == 0) return 0;
  CComPtr<IBuffer> input;
  DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(&input));
  if (!input) abort();
  input->PutBlock(static_cast<int32_t>(size - 1), data + 1);
  input->SetPosition(0);
  const bool classes = data[0] & 1;
  for (int i = 0; i < 64; ++i) {
    if (classes) {
      ZOLT::SStowbinClassRecord read;
      if (ZOLT::StowbinReadClassRecord(input, read) != S_OK) break;
      CComPtr<IStowerClassInternal> record;
      DwemCreateSimpleInstance(CLSID_StowerClass, IID_IStowerClassInternal,
                               reinterpret_cast<void**>(&record));
      record->Init(read.uuid, read.name.GetString(), read.url.GetString(), read.attributes);
      record->SetId(read.number);
      ReadAll(record);
      Dump(record);
    } else {
      ZOLT::SStowbinItemRecord read;
      if (ZOLT::StowbinReadItemRecord(input, read) != S_OK) break;
      CComPtr<IStowerGroupInternal> group;
      DwemCreateSimpleInstance(CLSID_StowerGroup, IID_IStowerGroupInternal,
                               reinterpret_cast<void**>(&group));
      group->Init(read.name.GetString(), read.attributes);
      group->SetId(read.groupId);
      ReadAll(group);
      group->VerifyIntegrity();  // no owner: the repair is refused, nothing changes
      Dump(group);
    }
  }
  return 0;
}
