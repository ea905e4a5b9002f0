/*
 * Copies the root element's name, cut to 255 bytes, and stops the parser there.
 */
#include "core/media/xml_root_finder.h"

#include <cstring>

namespace ZOLT {

void TXmlRootFinder::OnStartElement(const char*, const char* name, const QUIB::TXmlAttributes&) {
  std::strncpy(m_rootName, name ? name : "", kNameSize - 1);
  // strncpy adds no terminator when the name fills all 255 bytes.
  m_rootName[kNameSize - 1] = '\0';
  Stop();
}

}  // namespace ZOLT
