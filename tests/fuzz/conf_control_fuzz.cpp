// libFuzzer target: reads arbitrary bytes as the content of a conference control INFO
// (UTF-8, as the engine hands it over) and reads it as the server conference does:
// root found, record chosen, whole document read. A document that reads is written
// back and read again, which must give the same root and the same text once more. Any
// read outside a buffer, leak or crash is a finding, and so is a record handed out
// with a failure or a written document that no longer reads.
#include <stdlib.h>

#include <string>

#include "core/component/dwem_api.h"
#include "core/media/control_message.h"
#include "core/media/control_msgs.h"

namespace {

QUIB::TBstr Rewritten(const ZOLT::TControlMessage& message) {
  QUIB::TBstr written;
  if (ZOLT::WriteXmlDocument(*message.record, true, &written) != S_OK) abort();
  return written;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!getenv("HOME")) setenv("HOME", "/tmp", 1);  // the runtime's external pipe lives there
  return DwemInitialize(nullptr) == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x10000) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const QUIB::TBstr content(bytes.c_str(), u"utf-8");
  ZOLT::TControlMessage message;
  const HRESULT hr =
      ZOLT::ReadControlMessage(ZOLT::kZukConfCtlMimeType, content.GetString(), &message);
  if (hr != S_OK) {
    if (message.record) abort();
    return 0;
  }
  if (!message.record) abort();
  const QUIB::TBstr first = Rewritten(message);
  ZOLT::TControlMessage again;
  if (ZOLT::ReadControlMessage(ZOLT::kZukConfCtlMimeType, first.GetString(), &again) != S_OK)
    abort();
  if (again.root.Compare(message.root.GetString()) != 0) abort();
  if (Rewritten(again).Compare(first.GetString()) != 0) abort();
  return 0;
}
