// TXmlRootFinder: a parser that reads a document only up to its root element and keeps
// the root's local name (its namespace is ignored), so that the record for the document
// can be chosen before the whole document is read.
// Threads: none of its own; used by one thread.
#ifndef CORE_MEDIA_XML_ROOT_FINDER_H
#define CORE_MEDIA_XML_ROOT_FINDER_H

#include "runtime/xml_parser.h"

namespace ZOLT {

class TXmlRootFinder : public QUIB::TXmlParser {
 public:
  static constexpr int kNameSize = 256;

  // The stream is the caller's and must outlive the finder.
  explicit TXmlRootFinder(QUIB::TStream& stream) : QUIB::TXmlParser(stream) {}

  // The root's local name, at most 255 bytes; "" before the root was met.
  const char* GetRootName() const { return m_rootName; }

 protected:
  // Keeps the local name and stops the parse.
  void OnStartElement(const char* ns, const char* name,
                      const QUIB::TXmlAttributes& attributes) override;

 private:
  char m_rootName[kNameSize] = {};
};

}  // namespace ZOLT

#endif  // CORE_MEDIA_XML_ROOT_FINDER_H
