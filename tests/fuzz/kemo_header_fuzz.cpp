// libFuzzer target: loads arbitrary bytes as a KEMO header (fixed part and, with flags
// bit 15, the length-prefixed extension block) into a fresh header and into one that
// already holds an extension, then dumps what was loaded and loads the dump again. Any
// read outside a buffer, leak or crash is a finding, and so is a loaded header whose
// dump does not load back to the same fields and size.
#include <stdlib.h>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo_header.h"
#include "interfaces/class_ids.h"

namespace {

using KVET::CComPtr;
using ZOLT::TKemoHeader;

template <class T>
CComPtr<T> Make(const CLSID& clsid, const IID& iid) {
  CComPtr<T> object;
  DwemCreateSimpleInstance(clsid, iid, reinterpret_cast<void**>(&object));
  if (!object) abort();
  return object;
}

CComPtr<IBuffer> BufferOf(const uint8_t* data, size_t size) {
  auto buffer = Make<IBuffer>(CLSID_Buffer, IID_IBuffer);
  if (size > 0) buffer->PutBlock(static_cast<int32_t>(size), data);
  buffer->SetPosition(0);
  return buffer;
}

bool SameFields(const TKemoHeader& a, const TKemoHeader& b) {
  // The extension bit of the dump follows the extension held, not the flags loaded.
  const uint16_t flagsMask = static_cast<uint16_t>(~ZOLT::kKemoFlagExtension);
  return a.group == b.group && a.type == b.type && a.requestId == b.requestId &&
         (a.flags & flagsMask) == (b.flags & flagsMask) &&
         (a.Extension() != nullptr) == (b.Extension() != nullptr) && a.GetSize() == b.GetSize();
}

// Loads the input into header; a header that loads must dump and load back the same.
void LoadAndRoundTrip(TKemoHeader& header, const uint8_t* data, size_t size) {
  auto input = BufferOf(data, size);
  if (header.Load(input) != S_OK) return;
  int32_t position = 0;
  input->GetPosition(&position);
  // The cursor stands after the header, which is never longer than the input.
  if (position < 0 || static_cast<size_t>(position) > size) abort();
  auto dump = Make<IBuffer>(CLSID_Buffer, IID_IBuffer);
  if (header.Dump(dump) != S_OK) abort();
  int32_t dumped = 0;
  dump->GetTotalBytes(&dumped);
  if (dumped != header.GetSize()) abort();
  dump->SetPosition(0);
  TKemoHeader again;
  if (again.Load(dump) != S_OK || !SameFields(header, again)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!getenv("HOME")) setenv("HOME", "/tmp", 1);  // the runtime's external pipe lives there
  return DwemInitialize(nullptr) == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x20000) return 0;
  TKemoHeader fresh;
  LoadAndRoundTrip(fresh, data, size);
  // A header that holds an extension from before: a load replaces or drops it.
  auto held = Make<ITlvBlock>(CLSID_TlvBlock, IID_ITlvBlock);
  held->SetValueAsInteger(1, 7, 4);
  TKemoHeader reused(1, 2, 3, ZOLT::kKemoFlagExtension, held);
  LoadAndRoundTrip(reused, data, size);
  return 0;
}
