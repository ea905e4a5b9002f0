// libFuzzer target: the first byte picks what the rest is read as - a PFT2 header, a
// PFT3 header or the service data of a transfer proposal. A header that parses is
// written again and must parse to the same fields; the reader must never claim more
// bytes than it was given. Any read outside a buffer, leak or crash is a finding.
#include <stdlib.h>
#include <string.h>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/peer/filexfer/file_xfer_wire.h"

namespace {

void CheckHeader(ZOLT::EXferWire wire, const uint8_t* data, int32_t size) {
  ZOLT::SFileXferHeader header;
  int32_t consumed = 0;
  if (ZOLT::ParseFileXferHeader(wire, data, size, header, &consumed) != S_OK) return;
  if (consumed < ZOLT::XferFixedSize(wire) || consumed > size) abort();
  KVET::CComPtr<IBuffer> written;
  if (FAILED(ZOLT::BuildFileXferHeader(wire, header, &written))) return;
  int32_t total = 0;
  uint8_t* bytes = nullptr;
  written->GetTotalBytes(&total);
  written->SetPosition(0);
  if (FAILED(written->GetPointer(total, &bytes))) abort();
  ZOLT::SFileXferHeader again;
  if (ZOLT::ParseFileXferHeader(wire, bytes, total, again, &consumed) != S_OK ||
      again.type != header.type || again.fileSize != header.fileSize ||
      again.bytesReceived != header.bytesReceived ||
      memcmp(again.cookie, header.cookie, sizeof header.cookie) != 0)
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!getenv("HOME")) setenv("HOME", "/tmp", 1);  // the runtime's external pipe lives there
  return DwemInitialize(nullptr) == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 0x20000) return 0;
  const int32_t n = static_cast<int32_t>(size - 1);
  switch (data[0] % 3) {
    case 0: CheckHeader(ZOLT::EXferWire::kPft2, data + 1, n); break;
    case 1: CheckHeader(ZOLT::EXferWire::kPft3, data + 1, n); break;
    default: {
      ZOLT::SFileXferServiceData service;
      ZOLT::ParseFileXferServiceData(data + 1, n, service);
      break;
    }
  }
  return 0;
}
