/*
 * Describes the conference control messages to the serializer, one constant table per record
 * class, used for both reading and writing. Rows tie an XML name to a member's offset and say
 * whether it is an attribute, a text, a number or a nested record. "userInfo" is the deepest: its
 * rows lead through presence and tuple to the status. A member without a row does not travel.
 */
#include "core/media/control_msgs.h"

#include "core/media/xml_rows.h"

namespace ZOLT {

using namespace XmlRows;

// The inherited requestId has no row here, so a value set in it is not written.
const Row* SSubscribeMsg::GetXmlEntries() const {
  static const Row kRows[] = {{"", "event", XmlMemberOffset(&SSubscribeMsg::event), kAttribute | kText},
                              kEnd};
  return kRows;
}

// Leaving effectsAllowed unset sends no element at all, which differs from sending false.
const Row* SChangeInfoRequestMsg::GetXmlEntries() const {
  static const Row kRows[] = {
      {"", "requestId", XmlMemberOffset(&SChangeInfoRequestMsg::requestId), kAttribute | kInt},
      {"", "effectsAllowed", XmlMemberOffset(&SChangeInfoRequestMsg::effectsAllowed),
       kOptional | kBool},
      kEnd};
  return kRows;
}

// The id is an attribute here as in the request, so the requester can pair the two.
const Row* SChangeInfoReplyMsg::GetXmlEntries() const {
  static const Row kRows[] = {
      {"", "requestId", XmlMemberOffset(&SChangeInfoReplyMsg::requestId), kAttribute | kInt},
      {"", "resultCode", XmlMemberOffset(&SChangeInfoReplyMsg::resultCode), kInt},
      kEnd};
  return kRows;
}

const Row* SEjectUserRequestMsg::GetXmlEntries() const {
  static const Row kRows[] = {
      {"", "requestId", XmlMemberOffset(&SEjectUserRequestMsg::requestId), kAttribute | kInt},
      {"", "entity", XmlMemberOffset(&SEjectUserRequestMsg::entity), kText},
      kEnd};
  return kRows;
}

// These rows equal those of SChangeInfoReplyMsg; the root name is what tells the two replies
// apart.
const Row* SEjectUserReplyMsg::GetXmlEntries() const {
  static const Row kRows[] = {
      {"", "requestId", XmlMemberOffset(&SEjectUserReplyMsg::requestId), kAttribute | kInt},
      {"", "resultCode", XmlMemberOffset(&SEjectUserReplyMsg::resultCode), kInt},
      kEnd};
  return kRows;
}

// The end row alone makes an empty table: the root element is the whole message.
const Row* SHeartbeatMsg::GetXmlEntries() const {
  static const Row kRows[] = {kEnd};
  return kRows;
}

// An absent sendingEntity stays distinguishable from an empty one, while url is a plain member.
const Row* SSoundEffectMsg::GetXmlEntries() const {
  static const Row kRows[] = {
      {"", "requestId", XmlMemberOffset(&SSoundEffectMsg::requestId), kAttribute | kInt},
      {"", "sendingEntity", XmlMemberOffset(&SSoundEffectMsg::sendingEntity), kOptional | kText},
      {"", "url", XmlMemberOffset(&SSoundEffectMsg::url), kText},
      kEnd};
  return kRows;
}

const Row* SConfInfoMsg::GetXmlEntries() const {
  static const Row kRows[] = {
      {"", "secondsRemaining", XmlMemberOffset(&SConfInfoMsg::secondsRemaining), kInt},
      {"", "effectsAllowed", XmlMemberOffset(&SConfInfoMsg::effectsAllowed), kBool},
      {"", "maxParticipants", XmlMemberOffset(&SConfInfoMsg::maxParticipants), kInt},
      kEnd};
  return kRows;
}

const Row* SStatusElement::GetXmlEntries() const {
  static const Row kRows[] = {{"", "basic", XmlMemberOffset(&SStatusElement::basic), kText}, kEnd};
  return kRows;
}

const Row* STupleElement::GetXmlEntries() const {
  static const Row kRows[] = {{"", "id", XmlMemberOffset(&STupleElement::id), kAttribute | kText},
                              {"", "status", XmlMemberOffset(&STupleElement::status), kRecord},
                              kEnd};
  return kRows;
}

// A presence holds a single tuple by value, so one participant has one status.
const Row* SPresenceElement::GetXmlEntries() const {
  static const Row kRows[] = {
      {"", "entity", XmlMemberOffset(&SPresenceElement::entity), kAttribute | kText},
      {"", "tuple", XmlMemberOffset(&SPresenceElement::tuple), kRecord},
      kEnd};
  return kRows;
}

// The row carries the name of one element, "presence"; each occurrence is an entry of the list.
const Row* SUserInfoMsg::GetXmlEntries() const {
  static const Row kRows[] = {
      {"", "presence", XmlMemberOffset(&SUserInfoMsg::presences), kMultiple | kRecord}, kEnd};
  return kRows;
}

// kText instead of kRecord: the repeated entries are bare texts with no table of their own.
const Row* SActiveSpeakersMsg::GetXmlEntries() const {
  static const Row kRows[] = {
      {"", "entity", XmlMemberOffset(&SActiveSpeakersMsg::entities), kMultiple | kText}, kEnd};
  return kRows;
}

const Row* SDisconnectedMsg::GetXmlEntries() const {
  static const Row kRows[] = {
      {"", "reasonCode", XmlMemberOffset(&SDisconnectedMsg::reasonCode), kInt}, kEnd};
  return kRows;
}

}  // namespace ZOLT
