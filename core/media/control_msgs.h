// The conference control messages: small XML documents that travel as SIP INFO content
// of type kZukConfCtlMimeType between a server conference and the conference server,
// and (the sound effect) between the members of a peer conference. Records of the
// runtime's table-driven serializer; every name is in no namespace. The condensed
// conference information "c-i" is in conf_info.h.
// Threads: none of their own; a record is used by one thread at a time.
#ifndef CORE_MEDIA_CONTROL_MSGS_H
#define CORE_MEDIA_CONTROL_MSGS_H

#include "runtime/bstr.h"
#include "runtime/xml_serializable.h"

namespace ZOLT {

inline constexpr char16_t kZukConfCtlMimeType[] = u"application/x-zukconfctl+xml";

// The base of the records that carry a request id (0: no reply expected). Records with
// a "requestId" attribute write it there; the others keep it unwritten.
class SControlMsg : public QUIB::TXmlSerializable {
 public:
  int32_t requestId = 0;
};

// "subscribe" (client): attribute "event".
class SSubscribeMsg : public SControlMsg {
 public:
  const char* GetXmlName() const override { return "subscribe"; }
  const SXmlMapEntry* GetXmlEntries() const override;
  QUIB::TBstr event;
};

// "changeInfoRequest" (client): requestId; optional "effectsAllowed".
class SChangeInfoRequestMsg : public SControlMsg {
 public:
  const char* GetXmlName() const override { return "changeInfoRequest"; }
  const SXmlMapEntry* GetXmlEntries() const override;
  QUIB::TXmlOptional<bool> effectsAllowed;
};

// "changeInfoReply" (server): requestId; "resultCode".
class SChangeInfoReplyMsg : public SControlMsg {
 public:
  const char* GetXmlName() const override { return "changeInfoReply"; }
  const SXmlMapEntry* GetXmlEntries() const override;
  int32_t resultCode = 0;
};

// "ejectUserRequest" (client): requestId; "entity", the SIP URI "sip:" + screen name.
class SEjectUserRequestMsg : public SControlMsg {
 public:
  const char* GetXmlName() const override { return "ejectUserRequest"; }
  const SXmlMapEntry* GetXmlEntries() const override;
  QUIB::TBstr entity;
};

// "ejectUserReply" (server): requestId; "resultCode".
class SEjectUserReplyMsg : public SControlMsg {
 public:
  const char* GetXmlName() const override { return "ejectUserReply"; }
  const SXmlMapEntry* GetXmlEntries() const override;
  int32_t resultCode = 0;
};

// "heartbeat" (server): no content.
class SHeartbeatMsg : public SControlMsg {
 public:
  const char* GetXmlName() const override { return "heartbeat"; }
  const SXmlMapEntry* GetXmlEntries() const override;
};

// "soundEffect" (both): requestId; optional "sendingEntity" ("sip:" + the sender's
// screen name); "url", the sound to play.
class SSoundEffectMsg : public SControlMsg {
 public:
  const char* GetXmlName() const override { return "soundEffect"; }
  const SXmlMapEntry* GetXmlEntries() const override;
  QUIB::TXmlOptional<QUIB::TBstr> sendingEntity;
  QUIB::TBstr url;
};

// "confInfo" (server).
class SConfInfoMsg : public QUIB::TXmlSerializable {
 public:
  const char* GetXmlName() const override { return "confInfo"; }
  const SXmlMapEntry* GetXmlEntries() const override;
  int32_t secondsRemaining = 0;
  bool effectsAllowed = false;
  int32_t maxParticipants = 0;
};

// "status" of a presence tuple: "basic" "open" means present, anything else absent.
class SStatusElement : public QUIB::TXmlSerializable {
 public:
  const char* GetXmlName() const override { return nullptr; }
  const SXmlMapEntry* GetXmlEntries() const override;
  QUIB::TBstr basic;
};

// "tuple": attribute "id"; "status".
class STupleElement : public QUIB::TXmlSerializable {
 public:
  const char* GetXmlName() const override { return nullptr; }
  const SXmlMapEntry* GetXmlEntries() const override;
  QUIB::TBstr id;
  SStatusElement status;
};

// "presence": attribute "entity" (the participant's SIP URI); "tuple".
class SPresenceElement : public QUIB::TXmlSerializable {
 public:
  const char* GetXmlName() const override { return nullptr; }
  const SXmlMapEntry* GetXmlEntries() const override;
  QUIB::TBstr entity;
  STupleElement tuple;
};

// "userInfo" (server): repeated "presence".
class SUserInfoMsg : public QUIB::TXmlSerializable {
 public:
  const char* GetXmlName() const override { return "userInfo"; }
  const SXmlMapEntry* GetXmlEntries() const override;
  QUIB::TXmlMultiple<SPresenceElement> presences;
};

// "activeSpeakers" (server): repeated "entity" (SIP URIs).
class SActiveSpeakersMsg : public QUIB::TXmlSerializable {
 public:
  const char* GetXmlName() const override { return "activeSpeakers"; }
  const SXmlMapEntry* GetXmlEntries() const override;
  QUIB::TXmlMultiple<QUIB::TBstr> entities;
};

// "disconnected" (server): "reasonCode".
class SDisconnectedMsg : public QUIB::TXmlSerializable {
 public:
  const char* GetXmlName() const override { return "disconnected"; }
  const SXmlMapEntry* GetXmlEntries() const override;
  int32_t reasonCode = 0;
};

}  // namespace ZOLT

#endif  // CORE_MEDIA_CONTROL_MSGS_H
