/*
 * Feeds a stream to expat in chunks and passes the resulting events to the On methods of
 * TXmlParser, whose bodies here do nothing. Go creates the expat parser on first use and reads
 * until the stream ends, an error occurs or the parse is suspended. Expat joins namespace and
 * local name with a separator; element names are split before they are forwarded, attribute names
 * when they are looked up. Stop ends a parse for good through m_stopped, which the handlers check,
 * while Pause leaves that flag alone so that Resume can continue.
 */
#include "runtime/xml_parser.h"

#include <expat.h>
#include <string.h>

#include "runtime/stream.h"
#include "runtime/ucs.h"

namespace QUIB {

namespace {

// CreateParser gives this character to expat, and all splitting of names searches for it, so both
// sides must use the same one. A name without a namespace arrives without it.
constexpr char kNamespaceSeparator = '|';

// Compares the namespace part of an expat name ("uri|local" or "local") with ns.
bool NamespaceEquals(const char* name, const char* bar, const char* ns) {
  // A null ns and an empty one both stand for "no namespace", which matches only names without a
  // separator.
  const size_t nsLen = (ns == nullptr) ? 0 : strlen(ns);
  if (bar == nullptr) return nsLen == 0;
  // Comparing the lengths first keeps a namespace from matching one that merely begins the same
  // way, and keeps memcmp inside both strings.
  return static_cast<size_t>(bar - name) == nsLen && memcmp(name, ns, nsLen) == 0;
}

}  // namespace

// An expat name split at its first '|' into a terminated namespace and the local name.
// Short namespaces live in a fixed buffer; longer ones are copied whole, so that two
// long URIs that share a beginning never compare equal.
class TXmlParser::TSplitName {
 public:
  explicit TSplitName(const char* name) {
    const char* bar = strchr(name, kNamespaceSeparator);
    // Points into expat's own string, not into a copy, so the local name must not be used after
    // the handler returns.
    m_local = (bar == nullptr) ? name : bar + 1;
    const size_t length = (bar == nullptr) ? 0 : static_cast<size_t>(bar - name);
    char* target = m_buffer;
    // 255 characters and the terminator still fit in the buffer; from 256 on the heap is used.
    if (length >= sizeof(m_buffer)) {
      m_heap = static_cast<char*>(QuibMemAlloc(length + 1));
      target = m_heap;
    }
    if (target == nullptr) {
      // A null namespace marks the failed allocation for IsValid. A name without a namespace gets
      // an empty string instead, so the two cases stay distinct.
      m_ns = nullptr;
      return;
    }
    memcpy(target, name, length);
    target[length] = 0;
    m_ns = target;
  }
  ~TSplitName() { QuibMemFree(m_heap); }
  // m_ns may point into the object's own m_buffer, and the destructor frees m_heap, so a
  // member-wise copy would dangle or free twice.
  TSplitName(const TSplitName&) = delete;
  TSplitName& operator=(const TSplitName&) = delete;

  bool IsValid() const { return m_ns != nullptr; }
  const char* Namespace() const { return m_ns; }
  const char* Local() const { return m_local; }

 private:
  char m_buffer[256];
  char* m_heap = nullptr;
  const char* m_ns;
  const char* m_local;
};

// expat's handlers: each forwards to the parser in its user data unless a callback
// stopped the parse (expat may still deliver a few events after XML_StopParser).
struct TXmlParser::SHandlers {
  static TXmlParser* Self(void* userData) {
    TXmlParser* self = static_cast<TXmlParser*>(userData);
    return self->m_stopped ? nullptr : self;
  }
  static void ProcessingInstruction(void* userData, const XML_Char* target,
                                    const XML_Char* data) {
    if (TXmlParser* self = Self(userData)) self->OnProcessingInstruction(target, data);
  }
  static void StartElement(void* userData, const XML_Char* name, const XML_Char** atts) {
    TXmlParser* self = Self(userData);
    if (self == nullptr) return;
    TSplitName split(name);
    if (!split.IsValid()) {
      self->Stop();  // no memory for the namespace: better no document than a wrong one
      return;
    }
    self->OnStartElement(split.Namespace(), split.Local(), TXmlAttributes(atts));
  }
  static void EndElement(void* userData, const XML_Char* name) {
    TXmlParser* self = Self(userData);
    if (self == nullptr) return;
    TSplitName split(name);
    if (!split.IsValid()) {
      self->Stop();
      return;
    }
    self->OnEndElement(split.Namespace(), split.Local());
  }
  static void CharacterData(void* userData, const XML_Char* data, int len) {
    if (TXmlParser* self = Self(userData)) self->OnCharacterData(data, len);
  }
  static void Comment(void* userData, const XML_Char* data) {
    if (TXmlParser* self = Self(userData)) self->OnComment(data);
  }
  static void StartCdata(void* userData) {
    if (TXmlParser* self = Self(userData)) self->OnStartCdataSection();
  }
  static void EndCdata(void* userData) {
    if (TXmlParser* self = Self(userData)) self->OnEndCdataSection();
  }
  static void Default(void* userData, const XML_Char* data, int len) {
    if (TXmlParser* self = Self(userData)) self->OnDefault(data, len);
  }
  static int ExternalEntityRef(XML_Parser parser, const XML_Char* context,
                               const XML_Char* base, const XML_Char* systemId,
                               const XML_Char* publicId) {
    TXmlParser* self = Self(XML_GetUserData(parser));
    // An error status makes expat end the parse with an external-entity error. The same happens
    // when OnExternalEntityRef returns false.
    if (self == nullptr) return XML_STATUS_ERROR;
    return self->OnExternalEntityRef(context, base, systemId, publicId) ? XML_STATUS_OK
                                                                         : XML_STATUS_ERROR;
  }
};

// The array alternates names and values and ends with a null name: a, 1, b, 2, null counts as two.
// The pointer is kept without copying, so the object is usable only as long as expat's array.
TXmlAttributes::TXmlAttributes(const char** attributes) : m_attributes(attributes) {
  if (m_attributes != nullptr) {
    while (m_attributes[2 * m_count] != nullptr) ++m_count;
  }
}

const char* TXmlAttributes::GetValueAt(int index) const {
  return index >= 0 && index < m_count ? m_attributes[2 * index + 1] : nullptr;
}

bool TXmlAttributes::GetAttribute(int index, char* ns, int nsLen, char* name, int nameLen,
                                  char* value, int valueLen) const {
  if (index < 0 || index >= GetCount()) return false;
  const char* full = m_attributes[2 * index];
  const char* bar = strchr(full, kNamespaceSeparator);
  if (ns != nullptr && nsLen > 0) {
    const size_t length = (bar == nullptr) ? 0 : static_cast<size_t>(bar - full);
    // The namespace ends at the separator, not at a terminator, so it is copied by length. With
    // nsLen 4 a longer namespace is cut to 3 characters and terminated; the cut is not reported,
    // nor are those of name and value.
    const size_t kept = (length < static_cast<size_t>(nsLen)) ? length : nsLen - 1;
    memcpy(ns, full, kept);
    ns[kept] = 0;
  }
  if (name != nullptr && nameLen > 0) strlcpy(name, bar == nullptr ? full : bar + 1, nameLen);
  if (value != nullptr && valueLen > 0) strlcpy(value, m_attributes[2 * index + 1], valueLen);
  return true;
}

const char* TXmlAttributes::GetValue(const char* ns, const char* name) const {
  if (m_attributes == nullptr || name == nullptr) return nullptr;
  for (int i = 0; m_attributes[i] != nullptr; i += 2) {
    const char* full = m_attributes[i];
    const char* bar = strchr(full, kNamespaceSeparator);
    const char* local = (bar == nullptr) ? full : bar + 1;
    // Both parts must match, so a null ns finds just the attributes without a namespace. The
    // returned value still belongs to expat's array.
    if (strcmp(local, name) == 0 && NamespaceEquals(full, bar, ns)) {
      return m_attributes[i + 1];
    }
  }
  return nullptr;
}

TXmlParser::TXmlParser(TStream& stream, int chunkSize)
    : m_stream(stream), m_chunkSize(chunkSize > 0 ? chunkSize : kChunkSize) {}

TXmlParser::TXmlParser(const TXmlParser& parent, const char* context, TStream& stream)
    : m_stream(stream) {
  if (parent.m_parser == nullptr) return;
  // The new expat parser inherits the parent's handlers and user data. Attach must therefore
  // replace the user data, or the entity's events would go to the parent object.
  m_parser = XML_ExternalEntityParserCreate(parent.m_parser, context, nullptr);
  if (m_parser != nullptr) Attach();
}

TXmlParser::~TXmlParser() {
  if (m_parser != nullptr) XML_ParserFree(m_parser);
}

// Handlers receive this object as user data; the external-entity handler gets the
// expat parser (expat's default) and reads the object from it.
void TXmlParser::Attach() { XML_SetUserData(m_parser, this); }

bool TXmlParser::CreateParser() {
  if (!ExpatDLLoadAll()) return false;
  // The null encoding leaves the choice to the document's own declaration or byte order mark. On
  // failure m_parser stays null, so a later Go tries again.
  m_parser = XML_ParserCreateNS(nullptr, kNamespaceSeparator);
  if (m_parser == nullptr) return false;
  Attach();
  XML_SetProcessingInstructionHandler(m_parser, SHandlers::ProcessingInstruction);
  XML_SetElementHandler(m_parser, SHandlers::StartElement, SHandlers::EndElement);
  XML_SetCharacterDataHandler(m_parser, SHandlers::CharacterData);
  XML_SetCommentHandler(m_parser, SHandlers::Comment);
  XML_SetCdataSectionHandler(m_parser, SHandlers::StartCdata, SHandlers::EndCdata);
  // The expanding form keeps internal entities expanded in the character data.
  XML_SetDefaultHandlerExpand(m_parser, SHandlers::Default);
  XML_SetExternalEntityRefHandler(m_parser, SHandlers::ExternalEntityRef);
  return true;
}

bool TXmlParser::Go() {
  if (m_parser == nullptr && !CreateParser()) return false;
  XML_ParsingStatus status;
  XML_GetParsingStatus(m_parser, &status);
  // A suspended parser takes no new input. Go reports success without reading; Resume has to come
  // first.
  if (status.parsing == XML_SUSPENDED) return true;
  for (;;) {
    // The stream reads straight into expat's own buffer, which saves a copy. Each round must get a
    // fresh buffer, as parsing can move or reuse the old one.
    void* buffer = XML_GetBuffer(m_parser, m_chunkSize);
    if (buffer == nullptr) return false;
    const int count = m_stream.Read(buffer, m_chunkSize);
    if (count < 0) return false;
    // An empty read marks the end of the stream and is passed on as the final call, which lets
    // expat report a document that ends too early, for instance with an open element.
    const XML_Status result = XML_ParseBuffer(m_parser, count, count == 0);
    if (result == XML_STATUS_ERROR) return false;
    // True stands for a pause as well as for the end of the document. After Stop expat returns an
    // error status instead, so Go returns false.
    if (result == XML_STATUS_SUSPENDED || count == 0) return true;
  }
}

void TXmlParser::Stop() {
  // Set before expat is told, so that events it still delivers are dropped by SHandlers::Self.
  m_stopped = true;
  if (m_parser != nullptr) XML_StopParser(m_parser, XML_FALSE);
}

void TXmlParser::Pause() {
  // XML_TRUE makes the stop resumable. m_stopped stays as it is, so events arriving before expat
  // really halts are still forwarded.
  if (m_parser != nullptr) XML_StopParser(m_parser, XML_TRUE);
}

int TXmlParser::Resume() {
  // Continues with the input expat already holds and reads nothing from the stream; after a
  // successful return Go has to be called again for the rest. A suspended status means that a
  // handler paused once more.
  return (m_parser == nullptr) ? XML_STATUS_ERROR : XML_ResumeParser(m_parser);
}

int TXmlParser::GetCurrentLine() const {
  // Expat counts lines from 1, so 0 means there is no parser yet; columns start at 0.
  return (m_parser == nullptr) ? 0 : static_cast<int>(XML_GetCurrentLineNumber(m_parser));
}

int TXmlParser::GetCurrentColumn() const {
  return (m_parser == nullptr) ? 0 : static_cast<int>(XML_GetCurrentColumnNumber(m_parser));
}

const char* TXmlParser::GetLastErrorString() const {
  if (m_parser == nullptr) return "";
  const char* text = XML_ErrorString(XML_GetErrorCode(m_parser));
  // Expat has no text for "no error" and returns null there, which becomes an empty string.
  return (text == nullptr) ? "" : text;
}

void TXmlParser::OnProcessingInstruction(const char*, const char*) {}
void TXmlParser::OnStartElement(const char*, const char*, const TXmlAttributes&) {}
void TXmlParser::OnEndElement(const char*, const char*) {}
void TXmlParser::OnCharacterData(const char*, int) {}
void TXmlParser::OnComment(const char*) {}
void TXmlParser::OnStartCdataSection() {}
void TXmlParser::OnEndCdataSection() {}
void TXmlParser::OnDefault(const char*, int) {}
bool TXmlParser::OnExternalEntityRef(const char*, const char*, const char*, const char*) {
  // Refuses the entity, which makes the parse fail at the reference unless a derived handler
  // accepts it.
  return false;
}

bool XmlInit() { return true; }
void XmlTerm() {}
bool ExpatDLLoadAll() { return true; }
void ExpatDLFreeAll() {}

}  // namespace QUIB
