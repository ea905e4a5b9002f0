// The avtrack XML document: its parts as plain values, read from UTF-8 bytes and
// written back as the one form peers expect.
// Ownership: values. Threads: any; no state.
#ifndef CLIENT_PIXO_QEL_AVTRACK_DOCUMENT_H
#define CLIENT_PIXO_QEL_AVTRACK_DOCUMENT_H

#include <stdint.h>

#include <string>
#include <vector>

#include "interfaces/quib_types.h"

namespace QELOS {

// The document's namespace: a web address on the service's host with the path
// "/avtrack".
extern const char16_t kQelAvTrackNamespace[];

struct SQelAvTrackImage {
  std::u16string source;
  uint32_t height = 0;
  uint32_t width = 0;
  std::vector<std::u16string> labels;
};

struct SQelAvTrackDocument {
  std::u16string title;
  std::u16string uri;
  std::vector<SQelAvTrackImage> images;
};

// Adds what the document's bytes hold to document: 0 when the last text read was an
// image's, 1 otherwise; E_UNEXPECTED when the bytes are not well-formed XML. Each text
// after an img start tag (up to the next tag) makes one image with that tag's source,
// height and width and the text's labels (split at ',', trimmed, empty ones dropped).
HRESULT QelReadAvTrack(const char* bytes, size_t length, SQelAvTrackDocument& document);

// The document as written (every text escaped); the caller has checked the parts.
std::u16string QelWriteAvTrack(const SQelAvTrackDocument& document);

}  // namespace QELOS

#endif  // CLIENT_PIXO_QEL_AVTRACK_DOCUMENT_H
