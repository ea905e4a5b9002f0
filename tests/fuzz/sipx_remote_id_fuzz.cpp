// libFuzzer target: reads arbitrary bytes as the remote identity of an incoming SIP call,
// as the engine receives it (cut at the library's 256-byte buffer, UTF-8), and splits it
// into display name, user and host. The user never holds "!", the display name never a
// double quote, and each part is a piece of the identity's text, so the split can read
// nothing outside it. Any read outside a buffer, leak or crash is a finding.
#include <stdlib.h>
#include <string.h>

#include "core/component/dwem_api.h"
#include "core/media/rtav_session_impl_sipx.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!getenv("HOME")) setenv("HOME", "/tmp", 1);  // the runtime's external pipe lives there
  return DwemInitialize(nullptr) == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char buffer[256] = {};
  memcpy(buffer, data, size < sizeof buffer - 1 ? size : sizeof buffer - 1);
  const QUIB::TBstr id(buffer, static_cast<int>(strnlen(buffer, sizeof buffer)), u"utf-8");
  QUIB::TBstr user, display, host;
  ZOLT::TRtavSessionImplSipX::ParseRemoteId(id, &user, &display, &host);
  if (user.Find(u'!') >= 0 || display.Find(u'"') >= 0) abort();
  if (user.GetLength() > id.GetLength() || display.GetLength() > id.GetLength() ||
      host.GetLength() > id.GetLength())
    abort();
  if (!host.IsEmpty() && id.Find(host.GetString()) < 0) abort();
  return 0;
}
