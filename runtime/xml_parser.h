// QUIB::TXmlParser: a namespace-aware push parser over expat that reads a TStream in
// chunks and turns expat's events into virtual callbacks; QUIB::TXmlAttributes gives
// access to the attributes of one start tag. All texts are UTF-8.
//
// Names in a namespace reach the callbacks split into the namespace URI and the local
// name; a name without a namespace has the empty namespace text "". Texts handed to a
// callback are owned by the parser and valid only during the call.
// Threads: no locks; a parser is used by one thread at a time. expat keeps no
// process-wide state.
#ifndef RUNTIME_XML_PARSER_H
#define RUNTIME_XML_PARSER_H

#include "runtime/memory.h"

struct XML_ParserStruct;

namespace QUIB {

class TStream;

// The attributes of one start tag: a view of expat's array (name, value, ..., null),
// valid during the OnStartElement call that hands it out.
class QUIB_API TXmlAttributes {
 public:
  explicit TXmlAttributes(const char** attributes);

  int GetCount() const { return m_count; }
  // False when index is not below the count. Otherwise each buffer that is not null
  // receives, cut to its own length and always terminated, the namespace ("" when
  // none), the local name or the value.
  bool GetAttribute(int index, char* ns, int nsLen, char* name, int nameLen, char* value,
                    int valueLen) const;
  // The value of the attribute with this namespace and local name, or null. An empty
  // (or null) ns matches only attributes without a namespace.
  const char* GetValue(const char* ns, const char* name) const;
  // The value of the attribute at index, or null when index is not below the count.
  const char* GetValueAt(int index) const;

 private:
  const char** m_attributes;
  int m_count = 0;
};

class QUIB_API TXmlParser : public TQuibAllocated {
 public:
  // Bytes read from the stream and handed to expat per step, unless the parser is
  // made with a size of its own.
  static constexpr int kChunkSize = 16384;

  // The stream is the caller's and must outlive the parser. A caller holding the whole
  // document in memory may read it in one step (chunkSize its size, at least 1): expat
  // scans a token that a step cuts again from its start at the next step, so a start
  // tag far larger than a chunk would cost time quadratic in its length.
  explicit TXmlParser(TStream& stream, int chunkSize = kChunkSize);
  // A parser for an external entity met by parent (call it from the parent's
  // OnExternalEntityRef with the context given there); it keeps the parent's
  // settings and reports to this object. Destroy it before the parent.
  TXmlParser(const TXmlParser& parent, const char* context, TStream& stream);
  virtual ~TXmlParser();
  TXmlParser(const TXmlParser&) = delete;
  TXmlParser& operator=(const TXmlParser&) = delete;

  // Parses the rest of the stream. True when the document was well formed and no
  // callback stopped it; false on a parse error (see GetLastErrorString and the
  // position), a read error, after Stop, or when the parser cannot be made. Go on a
  // paused parse returns true at once and leaves the unread bytes in the stream: the
  // caller resumes with Resume and then calls Go again for the rest.
  bool Go();
  // From inside a callback: ends the parse; no callback follows, and Go returns false.
  void Stop();
  // From inside a callback: suspends the parse after the current event.
  void Pause();
  // Continues a paused parse over the bytes already handed to expat; expat's status
  // (0 error, 1 done, 2 paused again).
  int Resume();

  // Position of the current event, or of the error after a failed parse (1-based line,
  // 0-based column); 0 before the parse starts.
  int GetCurrentLine() const;
  int GetCurrentColumn() const;
  // expat's text for its last error; "" when there was none. Owned by expat.
  const char* GetLastErrorString() const;

 protected:
  virtual void OnProcessingInstruction(const char* target, const char* data);
  virtual void OnStartElement(const char* ns, const char* name,
                              const TXmlAttributes& attributes);
  virtual void OnEndElement(const char* ns, const char* name);
  // Not terminated; one text may arrive in several pieces.
  virtual void OnCharacterData(const char* data, int len);
  virtual void OnComment(const char* data);
  virtual void OnStartCdataSection();
  virtual void OnEndCdataSection();
  virtual void OnDefault(const char* data, int len);
  // True when the derived class parsed the entity itself (with a parser made by the
  // second constructor); the base refuses every external entity, which fails the parse.
  virtual bool OnExternalEntityRef(const char* context, const char* base,
                                   const char* systemId, const char* publicId);

 private:
  class TSplitName;
  struct SHandlers;
  friend struct SHandlers;

  bool CreateParser();
  void Attach();

  XML_ParserStruct* m_parser = nullptr;
  TStream& m_stream;
  int m_chunkSize = kChunkSize;
  bool m_stopped = false;
};

// Module hooks run by the runtime's start-up and shut-down. expat is linked into the
// runtime, so there is no engine to load: ExpatDLLoadAll is true and ExpatDLFreeAll
// does nothing.
bool XmlInit();
void XmlTerm();
bool ExpatDLLoadAll();
void ExpatDLFreeAll();

}  // namespace QUIB

#endif  // RUNTIME_XML_PARSER_H
