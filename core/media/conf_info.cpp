/*
 * Gives the serializer the layout of a "c-i" document as constant tables, one per record class. A
 * row names an attribute or element and points to a member by offset; a kRecord row leads on to
 * that member's own table, so the description runs from the message through its users to their
 * endpoints and media. Flags must agree with the member's type: kOptional goes with TXmlOptional,
 * kMultiple with TXmlMultiple.
 */
#include "core/media/conf_info.h"

#include "core/media/xml_rows.h"

namespace ZOLT {

using namespace XmlRows;

// "c-d" and "c-s" can be absent, whereas "us" is a plain member with no absent state.
const Row* SConfInfoMsg2::GetXmlEntries() const {
  // Static, so the returned pointer outlives the call; offsets let all instances share the table.
  static const Row kRows[] = {
      {"", "v", XmlMemberOffset(&SConfInfoMsg2::version), kAttribute | kInt},
      {"", "s", XmlMemberOffset(&SConfInfoMsg2::state), kAttribute | kText},
      {"", "en", XmlMemberOffset(&SConfInfoMsg2::entity), kAttribute | kText},
      {"", "c-d", XmlMemberOffset(&SConfInfoMsg2::description), kOptional | kRecord},
      {"", "c-s", XmlMemberOffset(&SConfInfoMsg2::confState), kOptional | kRecord},
      {"", "us", XmlMemberOffset(&SConfInfoMsg2::users), kRecord},
      kEnd};
  return kRows;
}

const Row* SConfInfoMsg2::SConfDescElement::GetXmlEntries() const {
  static const Row kRows[] = {
      {"", "m-u-c", XmlMemberOffset(&SConfDescElement::maxUsers), kInt},
      {"", "s-t", XmlMemberOffset(&SConfDescElement::startTime), kText},
      {"", "e-t", XmlMemberOffset(&SConfDescElement::endTime), kText},
      {"", "e-a", XmlMemberOffset(&SConfDescElement::effectsAllowed), kBool},
      kEnd};
  return kRows;
}

const Row* SConfInfoMsg2::SConfStateElement::GetXmlEntries() const {
  static const Row kRows[] = {{"", "u-c", XmlMemberOffset(&SConfStateElement::userCount), kInt},
                              kEnd};
  return kRows;
}

const Row* SConfInfoMsg2::SMediaElement::GetXmlEntries() const {
  static const Row kRows[] = {{"", "t", XmlMemberOffset(&SMediaElement::type), kAttribute | kText},
                              kEnd};
  return kRows;
}

// Both texts are optional, which keeps an absent "by" distinct from an empty one.
const Row* SConfInfoMsg2::SDisconnectInfo::GetXmlEntries() const {
  static const Row kRows[] = {{"", "by", XmlMemberOffset(&SDisconnectInfo::by), kOptional | kText},
                              {"", "r", XmlMemberOffset(&SDisconnectInfo::reason), kOptional | kText},
                              kEnd};
  return kRows;
}

// Short names repeat between records: "s" is the status here but the state in the message.
const Row* SConfInfoMsg2::SEndpointElement::GetXmlEntries() const {
  static const Row kRows[] = {
      {"", "s", XmlMemberOffset(&SEndpointElement::status), kText},
      {"", "m", XmlMemberOffset(&SEndpointElement::media), kMultiple | kRecord},
      {"", "d-m", XmlMemberOffset(&SEndpointElement::disconnectionMethod), kOptional | kText},
      {"", "d-i", XmlMemberOffset(&SEndpointElement::disconnectInfo), kOptional | kRecord},
      kEnd};
  return kRows;
}

const Row* SConfInfoMsg2::SUsersElement::GetXmlEntries() const {
  static const Row kRows[] = {{"", "u", XmlMemberOffset(&SUsersElement::users), kMultiple | kRecord},
                              kEnd};
  return kRows;
}

// A user has exactly one endpoint member, while that endpoint may list several media.
const Row* SConfInfoMsg2::SUsersElement::SUserElement::GetXmlEntries() const {
  static const Row kRows[] = {
      {"", "sn", XmlMemberOffset(&SUserElement::screenName), kAttribute | kText},
      {"", "r", XmlMemberOffset(&SUserElement::role), kAttribute | kText},
      {"", "ep", XmlMemberOffset(&SUserElement::endpoint), kRecord},
      kEnd};
  return kRows;
}

}  // namespace ZOLT
