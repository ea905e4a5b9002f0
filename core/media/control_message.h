// Reading and writing the XML documents of conferences: the control messages an INFO
// carries (control_msgs.h) and the condensed conference information (conf_info.h).
// Threads: any thread; nothing is shared.
#ifndef CORE_MEDIA_CONTROL_MESSAGE_H
#define CORE_MEDIA_CONTROL_MESSAGE_H

#include "interfaces/quib_types.h"
#include "runtime/auto_ptr.h"
#include "runtime/bstr.h"
#include "runtime/xml_serializable.h"

namespace ZOLT {

// What an incoming control message turned out to be: the root element's local name
// and the record it was read into.
struct TControlMessage {
  QUIB::TBstr root;
  QUIB::TAutoPtr<QUIB::TXmlSerializable> record;
};

// Reads an INFO's content. S_FALSE (1) when the content type is not
// kZukConfCtlMimeType (compared without case); E_FAIL when the root is none of the
// documents a client receives ("c-i", "confInfo", "userInfo", "activeSpeakers",
// "soundEffect", "disconnected", "heartbeat", "changeInfoReply", "ejectUserReply": the
// client's own requests are refused too) or the document does not read whole;
// E_POINTER for a null argument. S_OK with out filled otherwise.
HRESULT ReadControlMessage(const char16_t* contentType, const char16_t* content,
                           TControlMessage* out);

// Writes the record as a document, with the XML declaration when declaration is true,
// into out (UTF-8 read back as text). E_FAIL when the writer fails.
HRESULT WriteXmlDocument(const QUIB::TXmlSerializable& record, bool declaration,
                         QUIB::TBstr* out);

// A control message: the document with its declaration.
inline HRESULT WriteControlMessage(const QUIB::TXmlSerializable& record, QUIB::TBstr* out) {
  return WriteXmlDocument(record, true, out);
}

}  // namespace ZOLT

#endif  // CORE_MEDIA_CONTROL_MESSAGE_H
