// libFuzzer target: the IM markup conversions. The first byte chooses the allowed
// content (its low three bits); the rest is UTF-8 text given to every conversion (HTML
// and rich text to XHTML, XHTML to rich text, the fragment cut). Each output must pass
// the independent allow-list checker, every XHTML output must be well formed, and sizes
// must stay linear in the input; anything else aborts.
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "client/markup/qel_markup_text.h"
#include "tests/support/markup_conversions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 64 * 1024) return 0;
  const unsigned allowed = data[0] & 7u;
  const std::u16string text = QELOS::QelFromUtf8(reinterpret_cast<const char*>(data + 1), size - 1);
  if (text.find(u'\0') != std::u16string::npos) return 0;
  const std::string problem = QelTest::CheckMarkupConversions(text, allowed);
  if (!problem.empty()) {
    fprintf(stderr, "markup_fuzz: %s\n", problem.c_str());
    abort();
  }
  return 0;
}
