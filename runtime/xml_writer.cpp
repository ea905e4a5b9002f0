/*
 * Writes XML straight to a stream, remembering only a linked stack of the open elements with their
 * names and namespace declarations. A start tag is left open so that attributes and declarations
 * can follow; text, a child element or the end of the element closes it. Prefixes are found by
 * searching the stack from the innermost element outwards, so a namespace must be declared before
 * it is used. Once the root has ended, no further element is accepted. A failed call may leave
 * part of its output in the stream.
 */
#include "runtime/xml_writer.h"

#include <string.h>

#include "runtime/stream.h"

namespace QUIB {

namespace {

// A copy from the runtime allocator, or null.
char* CopyText(const char* text) {
  const size_t size = strlen(text) + 1;
  char* copy = static_cast<char*>(QuibMemAlloc(size));
  if (copy != nullptr) memcpy(copy, text, size);
  return copy;
}

const char* OrEmpty(const char* text) { return (text == nullptr) ? "" : text; }

// The entity for a character that must not appear as itself, or null.
const char* EntityFor(char c, bool inAttribute) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return inAttribute ? "&quot;" : nullptr;
    default: return nullptr;
  }
}

}  // namespace

TXmlWriter::SNode::~SNode() {
  QuibMemFree(m_name);
  for (int i = 0; i < 2 * m_declarationCount; ++i) QuibMemFree(m_declarations[i]);
  QuibMemFree(m_declarations);
}

bool TXmlWriter::SNode::AddDeclaration(const char* prefix, const char* uri) {
  char** grown = static_cast<char**>(
      QuibMemRealloc(m_declarations, sizeof(char*) * 2 * (m_declarationCount + 1)));
  if (grown == nullptr) return false;
  // Stored at once, because the old block may be gone after the reallocation. The count goes up
  // only when both copies exist, so the destructor frees filled pairs only.
  m_declarations = grown;
  char* prefixCopy = CopyText(prefix);
  char* uriCopy = CopyText(uri);
  if (prefixCopy == nullptr || uriCopy == nullptr) {
    QuibMemFree(prefixCopy);
    QuibMemFree(uriCopy);
    return false;
  }
  m_declarations[2 * m_declarationCount] = prefixCopy;
  m_declarations[2 * m_declarationCount + 1] = uriCopy;
  ++m_declarationCount;
  return true;
}

TXmlWriter::TXmlWriter(TStream& stream) : m_stream(stream) {}

TXmlWriter::~TXmlWriter() {
  while (m_top != nullptr) {
    SNode* outer = m_top->m_outer;
    delete m_top;
    m_top = outer;
  }
}

bool TXmlWriter::SetIndentation(bool on) {
  if (m_state == kStateStart) m_indent = on;
  return on;
}

bool TXmlWriter::WriteStartDocument() {
  if (m_state != kStateStart) return false;
  return Write("<?xml version=\"1.0\" encoding=\"") && Write(m_encoding) && Write("\"?>") &&
         WriteNewLine();
}

bool TXmlWriter::WriteStartElement(const char* name) { return WriteStartElement(nullptr, name); }

bool TXmlWriter::WriteStartElement(const char* ns, const char* name) {
  if (name == nullptr || m_state == kStateDone) return false;
  const char* prefix = nullptr;
  // Looked up before the new node is pushed, so an element's own prefix must come from a
  // declaration on an element around it.
  if (!PrefixFor(ns, &prefix)) return false;
  SNode* node = new SNode;
  if (node == nullptr) return false;
  const size_t prefixLength = strlen(prefix);
  const size_t nameLength = strlen(name);
  // Two extra bytes for the colon and the terminator: "a" and "item" need 1 + 4 + 2 = 7.
  node->m_name = static_cast<char*>(QuibMemAlloc(prefixLength + nameLength + 2));
  if (node->m_name == nullptr) {
    delete node;
    return false;
  }
  char* out = node->m_name;
  if (prefixLength > 0) {
    memcpy(out, prefix, prefixLength);
    out[prefixLength] = ':';
    out += prefixLength + 1;
  }
  memcpy(out, name, nameLength + 1);

  // The parent's start tag must be closed first. The node is pushed below even when writing fails,
  // so the stack owns it and the destructor can free it.
  const bool written = CloseStartTag() && WriteIndent(m_depth) && Write('<') &&
                       Write(node->m_name);
  node->m_outer = m_top;
  m_top = node;
  ++m_depth;
  m_state = kStateInTag;
  m_justOpened = true;
  return written;
}

bool TXmlWriter::WriteNamespace(const char* prefix, const char* uri) {
  if (m_state != kStateInTag || uri == nullptr) return false;
  prefix = OrEmpty(prefix);
  // Recorded on the open element, so later attributes of the same tag can already use the prefix.
  if (!m_top->AddDeclaration(prefix, uri)) return false;
  return (*prefix == 0) ? WriteAttributeText("", "xmlns", uri)
                        : WriteAttributeText("xmlns", prefix, uri);
}

bool TXmlWriter::WriteAttribute(const char* name, const char* value) {
  return WriteAttribute2(nullptr, name, value);
}

bool TXmlWriter::WriteAttribute(const char* ns, const char* name, const char* value) {
  const char* prefix = nullptr;
  if (m_state != kStateInTag || !PrefixFor(ns, &prefix)) return false;
  return WriteAttributeText(prefix, name, value);
}

bool TXmlWriter::WriteAttribute2(const char* prefix, const char* name, const char* value) {
  if (m_state != kStateInTag) return false;
  return WriteAttributeText(OrEmpty(prefix), name, value);
}

bool TXmlWriter::WriteAttributeText(const char* prefix, const char* name, const char* value) {
  if (name == nullptr) return false;
  if (!Write(' ')) return false;
  if (*prefix != 0 && !(Write(prefix) && Write(':'))) return false;
  return Write(name) && Write("=\"") && WriteEscaped(OrEmpty(value), true) && Write('"');
}

bool TXmlWriter::WriteCharacterData(const char* text) {
  if (m_state == kStateInTag) {
    // No line break follows, unlike in CloseStartTag, because it would become part of the text.
    if (!Write('>')) return false;
    m_state = kStateInContent;
  }
  if (m_state != kStateInContent) return false;
  return WriteEscaped(OrEmpty(text), false);
}

bool TXmlWriter::WriteEndElement() {
  if ((m_state != kStateInTag && m_state != kStateInContent) || m_top == nullptr) return false;
  bool written;
  if (m_state == kStateInTag) {
    written = Write("/>");
  } else {
    // m_justOpened is still true when no child element has ended since the start tag, so the end
    // tag then follows the text directly. After a child it gets its own line, indented one level
    // less than m_depth, which counts this element too.
    written = (m_justOpened || WriteIndent(m_depth - 1)) && Write("</") &&
              Write(m_top->m_name) && Write('>');
  }
  SNode* closed = m_top;
  // The element is removed even if its end tag could not be written.
  m_top = closed->m_outer;
  delete closed;
  --m_depth;
  m_state = (m_top == nullptr) ? kStateDone : kStateInContent;
  m_justOpened = false;
  return written && WriteNewLine();
}

bool TXmlWriter::WriteEndDocument() {
  while (m_top != nullptr) {
    if (!WriteEndElement()) return false;
  }
  return true;
}

const char* TXmlWriter::LookupPrefix(const char* uri) const {
  if (uri == nullptr) return nullptr;
  for (const SNode* node = m_top; node != nullptr; node = node->m_outer) {
    for (int i = 0; i < node->m_declarationCount; ++i) {
      // The text belongs to the node and is valid only until that element ends; "" stands for a
      // default namespace.
      if (strcmp(node->m_declarations[2 * i + 1], uri) == 0) return node->m_declarations[2 * i];
    }
  }
  return nullptr;
}

bool TXmlWriter::Write(const char* data, int len) {
  if (len <= 0) return len == 0;
  // A short write counts as a failure.
  return m_stream.Write(data, len) == len;
}

bool TXmlWriter::Write(const char* text) { return Write(text, static_cast<int>(strlen(text))); }

bool TXmlWriter::Write(char c) { return Write(&c, 1); }

// The prefix for ns: "" for no namespace, else the declared one (false when none).
bool TXmlWriter::PrefixFor(const char* ns, const char** prefix) const {
  *prefix = (ns == nullptr || *ns == 0) ? "" : LookupPrefix(ns);
  return *prefix != nullptr;
}

// Writes runs of plain characters in one piece and the others as entities.
bool TXmlWriter::WriteEscaped(const char* text, bool inAttribute) {
  const char* run = text;
  for (const char* p = text; *p != 0; ++p) {
    const char* entity = EntityFor(*p, inAttribute);
    if (entity == nullptr) continue;
    // For "a<b" this writes "a" and the entity, and the final Write sends the remaining "b".
    if (!Write(run, static_cast<int>(p - run)) || !Write(entity)) return false;
    run = p + 1;
  }
  return Write(run);
}

bool TXmlWriter::WriteIndent(int depth) {
  if (!m_indent) return true;
  for (int i = 0; i < depth; ++i) {
    if (!Write("  ", 2)) return false;
  }
  return true;
}

bool TXmlWriter::WriteNewLine() { return !m_indent || Write("\r\n", 2); }

// Ends an open start tag before content or a child element.
bool TXmlWriter::CloseStartTag() {
  // Nothing is open before the root or after earlier content, so there is nothing to end.
  if (m_state != kStateInTag) return true;
  m_state = kStateInContent;
  return Write('>') && WriteNewLine();
}

}  // namespace QUIB
