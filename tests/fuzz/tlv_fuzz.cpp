// libFuzzer target: loads arbitrary bytes as TLV blocks of the three kinds and reads
// every tag of each block with every getter, then dumps it again. Any read outside a
// buffer's storage, leak or crash is a finding.
#include <stdlib.h>

#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_buffer.h"
#include "runtime/alloc_string.h"

namespace {

// The HRESULT is not checked; a pointer still null after creation aborts the run, so callers use
// the result without a test.
template <class T>
KVET::CComPtr<T> Make(const CLSID& clsid, const IID& iid) {
  KVET::CComPtr<T> object;
  DwemCreateSimpleInstance(clsid, iid, reinterpret_cast<void**>(&object));
  if (!object) abort();
  return object;
}

void Free(char16_t* text) { QuibFreeString(text); }

// The tags of a block, read back from its kind-0 dump.
std::vector<int32_t> TagsOf(IBufferable* block) {
  // Kind 0 is dumped whatever kind the block was loaded as, so one parser of tag, length and value
  // serves all three. A failed dump yields no tags.
  std::vector<int32_t> tags;
  auto dump = Make<IBuffer>(CLSID_Buffer, IID_IBuffer);
  if (FAILED(block->Dump(dump, 0))) return tags;
  dump->SetPosition(0);
  uint16_t tag = 0, length = 0;
  // The loop goes on while AtEndOfBuffer returns 1, which is S_FALSE. An entry with tag 5 and
  // length 2 has two bytes skipped before 5 is stored; if any step fails, that tag is left out.
  // Repeated tags are kept.
  while (dump->AtEndOfBuffer() == 1 && SUCCEEDED(dump->GetU16(&tag)) &&
         SUCCEEDED(dump->GetU16(&length)) && SUCCEEDED(dump->SkipBytes(length))) {
    tags.push_back(tag);
  }
  return tags;
}

void ReadTag(ITlvBlock* block, int32_t tag) {
  int32_t i = 0, size = 0;
  uint32_t u = 0;
  double d = 0;
  char16_t *text = nullptr, *language = nullptr;
  block->GetValueAsInteger(tag, &i);
  block->GetValueAsUnsignedInteger(tag, &u);
  block->GetValueAsDouble(tag, &d);
  if (SUCCEEDED(block->GetValueAsString(tag, &text))) Free(text);
  // Cleared after each getter so that a freed pointer is never passed to Free again.
  text = nullptr;
  if (SUCCEEDED(block->GetValueAsCharArray(tag, u"utf-8", &text))) Free(text);
  text = nullptr;
  if (SUCCEEDED(block->GetValueAsEncodedString(tag, u"unicode-2-0", &text))) Free(text);
  text = nullptr;
  if (SUCCEEDED(block->GetValueAsStringWithInfo(tag, &text, &language))) {
    Free(text);
    Free(language);
  }
  KVET::CComPtr<IBuffer> value;
  block->GetValueAsBuffer(tag, &value);
  // The value is parsed as a nested block under each kind, whatever its bytes hold; each result is
  // released before the next pass.
  for (int32_t kind = 0; kind < 3; ++kind) {
    KVET::CComPtr<ITlvBlock> nested;
    block->GetValueAsTlvBlock(tag, kind, &nested);
  }
  if (SUCCEEDED(block->GetValueSize(tag, &size)) && size > 0) {
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    block->GetValueData(tag, 0, size, bytes.data());
    // This range ends one byte past the value: size 5 gives offset 2 and count 4, ending at 6.
    block->GetValueData(tag, size / 2, size - size / 2 + 1, bytes.data());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!getenv("HOME")) setenv("HOME", "/tmp", 1);  // the runtime's external pipe lives there
  return DwemInitialize(nullptr) == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The 64 KiB cap also keeps the size within int32_t for PutBlock.
  if (size > 0x10000) return 0;
  auto input = Make<IBuffer>(CLSID_Buffer, IID_IBuffer);
  input->PutBlock(static_cast<int32_t>(size), data);
  for (int32_t kind = 0; kind < 3; ++kind) {
    // Rewound on each pass, since the write and each earlier Load share this buffer's position.
    input->SetPosition(0);
    auto block = Make<ITlvBlock>(CLSID_TlvBlock, IID_ITlvBlock);
    KVET::CComPtr<IBufferable> bufferable;
    block->QueryInterface(IID_IBufferable, reinterpret_cast<void**>(&bufferable));
    // The result is ignored, so whatever a failed load leaves in the block is still read and
    // dumped.
    bufferable->Load(input, kind);
    int32_t total = 0;
    block->GetSize(&total);
    for (int32_t tag : TagsOf(bufferable)) ReadTag(block, tag);
    auto out = Make<IBuffer>(CLSID_Buffer, IID_IBuffer);
    bufferable->Dump(out, kind);
  }
  return 0;
}
