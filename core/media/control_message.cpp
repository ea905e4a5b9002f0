/*
 * Turns conference XML into records and back. Reading makes two passes over one stream: the first
 * finds the root name, which picks the record class from a table, and the second fills a new
 * record of that class. Writing runs a record through an XML writer into memory and hands the
 * bytes back as text.
 */
#include "core/media/control_message.h"

#include <cstring>

#include "core/media/conf_info.h"
#include "core/media/control_msgs.h"
#include "core/media/xml_root_finder.h"
#include "runtime/mem_stream.h"
#include "runtime/xml_writer.h"

namespace ZOLT {

namespace {

template <class T>
QUIB::TXmlSerializable* Make() {
  return new T();
}

// The documents a client reads, in the order they are tried.
struct TReceivedDocument {
  // Compared exactly, case included, with the name the root finder reports.
  const char* root;
  QUIB::TXmlSerializable* (*make)();
};
constexpr TReceivedDocument kReceived[] = {
    {"c-i", &Make<SConfInfoMsg2>},
    {"confInfo", &Make<SConfInfoMsg>},
    {"userInfo", &Make<SUserInfoMsg>},
    {"activeSpeakers", &Make<SActiveSpeakersMsg>},
    {"soundEffect", &Make<SSoundEffectMsg>},
    {"disconnected", &Make<SDisconnectedMsg>},
    {"heartbeat", &Make<SHeartbeatMsg>},
    {"changeInfoReply", &Make<SChangeInfoReplyMsg>},
    {"ejectUserReply", &Make<SEjectUserReplyMsg>},
};

// Returns a new record that the caller owns, or null when no table entry has this root.
QUIB::TXmlSerializable* MakeFor(const char* root) {
  for (const TReceivedDocument& document : kReceived) {
    if (std::strcmp(document.root, root) == 0) return document.make();
  }
  return nullptr;
}

}  // namespace

HRESULT ReadControlMessage(const char16_t* contentType, const char16_t* content,
                           TControlMessage* out) {
  if (!contentType || !content || !out) return E_POINTER;
  // S_FALSE passes SUCCEEDED, so callers must compare with S_OK before using out.
  if (QUIB::TBstr(contentType).CompareNoCase(kZukConfCtlMimeType) != 0) return S_FALSE;
  const QUIB::TBstr text(content);
  const char* bytes = text.GetEncodedString(u"utf-8");
  QUIB::TMemStream stream(bytes, static_cast<int>(std::strlen(bytes)));
  TXmlRootFinder finder(stream);
  finder.Go();
  QUIB::TAutoPtr<QUIB::TXmlSerializable> record(MakeFor(finder.GetRootName()));
  if (!record) return E_FAIL;
  // The finder has already consumed input, so the reader needs the stream back at its start.
  if (!stream.SetPosition(0, 0)) return E_FAIL;
  QUIB::TXmlDeserializer reader(stream);
  if (!record->Deserialize(reader)) return E_FAIL;
  // Filled after the whole document was read; a failure above leaves out untouched.
  out->root = QUIB::TBstr(finder.GetRootName(), u"utf-8");
  out->record = std::move(record);
  return S_OK;
}

HRESULT WriteXmlDocument(const QUIB::TXmlSerializable& record, bool declaration,
                         QUIB::TBstr* out) {
  if (!out) return E_POINTER;
  QUIB::TMemStream stream;
  QUIB::TXmlWriter writer(stream);
  // Short-circuiting keeps the order: declaration, record, end. The first failure stops the rest.
  if ((declaration && !writer.WriteStartDocument()) || !record.Serialize(writer) ||
      !writer.WriteEndDocument())
    return E_FAIL;
  *out = QUIB::TBstr(static_cast<const char*>(stream.GetData()),
                     static_cast<int>(stream.GetLength()), u"utf-8");
  return S_OK;
}

}  // namespace ZOLT
