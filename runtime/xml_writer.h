// QUIB::TXmlWriter: writes an XML document onto a TStream with a stack of open
// elements, namespace prefixes declared per element and optional indentation (two
// spaces per level, lines ended by CR LF). All texts are UTF-8.
//
// Every operation returns false as soon as a write to the stream fails or the
// writer's state forbids the call (nothing is written then): an attribute or a
// namespace declaration outside an open start tag, character data outside an element,
// an element after the root element was closed, or an element or attribute in a
// namespace URI that no open element declared.
// Threads: no locks; a writer is used by one thread at a time.
#ifndef RUNTIME_XML_WRITER_H
#define RUNTIME_XML_WRITER_H

#include "runtime/memory.h"

namespace QUIB {

class TStream;

class QUIB_API TXmlWriter : public TQuibAllocated {
 public:
  // The stream is the caller's and must outlive the writer.
  explicit TXmlWriter(TStream& stream);
  // Frees the element stack; writes nothing (end the document first).
  virtual ~TXmlWriter();
  TXmlWriter(const TXmlWriter&) = delete;
  TXmlWriter& operator=(const TXmlWriter&) = delete;

  // Takes effect only before the first element; returns on.
  bool SetIndentation(bool on);

  // Only before the first element: <?xml version="1.0" encoding="utf-8"?>.
  bool WriteStartDocument();
  // An empty or null ns writes the name without a prefix; otherwise the prefix bound
  // to ns by the innermost open declaration is used.
  bool WriteStartElement(const char* ns, const char* name);
  bool WriteStartElement(const char* name);
  // Declares prefix (empty: the default namespace) for uri on the open start tag.
  bool WriteNamespace(const char* prefix, const char* uri);
  // Only on an open start tag; & < > " in the value are written as entities.
  bool WriteAttribute(const char* ns, const char* name, const char* value);
  bool WriteAttribute(const char* name, const char* value);
  // An attribute with a literal prefix (empty: none).
  bool WriteAttribute2(const char* prefix, const char* name, const char* value);
  // Inside an element; & < > are written as entities.
  bool WriteCharacterData(const char* text);
  // Closes the innermost element ("/>" when it has no content yet).
  bool WriteEndElement();
  // Closes every open element.
  bool WriteEndDocument();
  // The prefix bound to uri by the open elements (innermost first), or null. Owned by
  // the writer, valid while the declaring element is open.
  const char* LookupPrefix(const char* uri) const;

  // Raw output; true when the stream took every byte.
  bool Write(const char* data, int len);
  bool Write(const char* text);
  bool Write(char c);

 private:
  enum EState { kStateStart = 0, kStateInTag = 1, kStateInContent = 2, kStateDone = 3 };

  // One open element: its qualified name as written and the namespace declarations
  // made on it (prefix, URI), all owned.
  struct SNode : public TQuibAllocated {
    virtual ~SNode();
    bool AddDeclaration(const char* prefix, const char* uri);

    char* m_name = nullptr;
    char** m_declarations = nullptr;  // prefix, uri, prefix, uri, ...
    int m_declarationCount = 0;
    SNode* m_outer = nullptr;
  };

  bool PrefixFor(const char* ns, const char** prefix) const;
  bool WriteEscaped(const char* text, bool inAttribute);
  bool WriteIndent(int depth);
  bool WriteNewLine();
  bool CloseStartTag();
  bool WriteAttributeText(const char* prefix, const char* name, const char* value);

  TStream& m_stream;
  const char* m_encoding = "utf-8";
  SNode* m_top = nullptr;  // innermost open element
  int m_depth = 0;         // open elements
  EState m_state = kStateStart;
  bool m_indent = false;
  bool m_justOpened = false;
};

}  // namespace QUIB

#endif  // RUNTIME_XML_WRITER_H
