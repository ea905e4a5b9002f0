// libFuzzer target: walks arbitrary bytes as a stream of direct-IM frames the way the
// session does: the header (which must not claim bytes it lacks), the TLV block, the
// marker search over the capped text and the text's decoding in the frame's encoding.
// Any read outside the input, leak or crash is a finding.
#include <stdlib.h>

#include <algorithm>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "core/peer/directim/pdc2_frame.h"
#include "interfaces/class_ids.h"
#include "runtime/alloc_string.h"
#include "runtime/bstr.h"
#include "runtime/encoding.h"

namespace {

using namespace ZOLT;

void ReadTlvs(const uint8_t* data, int32_t size) {
  KVET::CComPtr<IBuffer> raw;
  KVET::CComPtr<ITlvBlock> block;
  if (FAILED(CreateBuffer(size, data, &raw)) || FAILED(raw->SetPosition(0)) ||
      FAILED(DwemCreateSimpleInstance(CLSID_TlvBlock, IID_ITlvBlock,
                                      reinterpret_cast<void**>(&block))) ||
      FAILED(block->Init(raw, 0x7FFFFFFF, 0x7FFFFFFF)))
    return;
  char16_t* text = nullptr;
  block->GetValueAsString(Pdc2::kTagContentType, &text);
  QuibFreeString(text);
}

void DecodeText(const uint8_t* data, size_t size, uint16_t encoding) {
  QUIB::TBstr name;
  QuibZukToIsoEncoding(encoding, &name);
  const bool wide = name.CompareNoCase(u"unicode-2-0") == 0;
  const size_t window = std::min<size_t>(size, Pdc2::kMaxTextBytes + Pdc2::kWideMarkerBytes);
  const int64_t marker = Pdc2::FindMarker(data, window, wide);
  if (marker > static_cast<int64_t>(window)) abort();
  const size_t text = marker >= 0 ? static_cast<size_t>(marker) : window;
  if (text == 0) return;
  KVET::CComPtr<IBuffer> raw;
  if (FAILED(CreateBuffer(static_cast<int32_t>(text), data, &raw)) || FAILED(raw->SetPosition(0)))
    return;
  char16_t* decoded = nullptr;
  raw->GetEncodedStringData(static_cast<int32_t>(text), name.GetString(), &decoded);
  QuibFreeString(decoded);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!getenv("HOME")) setenv("HOME", "/tmp", 1);  // the runtime's external pipe lives there
  return DwemInitialize(nullptr) == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x40000) return 0;
  size_t at = 0;
  while (at < size) {
    Pdc2::SHeader header;
    if (Pdc2::ParseHeader(data + at, size - at, header) != Pdc2::EParse::kDone) break;
    if (header.headerLength < Pdc2::kHeaderSize || header.headerLength > size - at) abort();
    if (header.headerLength > Pdc2::kHeaderSize)
      ReadTlvs(data + at + Pdc2::kHeaderSize, header.headerLength - Pdc2::kHeaderSize);
    at += header.headerLength;
    const size_t payload = std::min<size_t>(header.payloadLength, size - at);
    if (header.type == Pdc2::kTypeMessage) DecodeText(data + at, payload, header.encoding);
    at += payload;
  }
  return 0;
}
