// The stored list of the buddy-list tests, written with the tests' own body codec
// (stowbin_body.h): three groups in the root order Friends, Work, Family with ten
// buddies, Ann in both Friends and Work, Family read-only (attribute 100, no 106), and
// two interaction items with frequency scores (attribute 109: U32 time, IEEE single)
// besides scores on some buddies.
#ifndef TESTS_SUPPORT_BUDDY_LIST_BODY_H
#define TESTS_SUPPORT_BUDDY_LIST_BODY_H

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "tests/support/stowbin_body.h"

namespace ZoltTest {

// Attribute 109 with the given score, stamped now.
inline TBodyBytes ScoreAttribute(float score) {
  const uint32_t now = static_cast<uint32_t>(time(nullptr));
  uint32_t bits = 0;
  memcpy(&bits, &score, sizeof bits);
  TBodyBytes value;
  stowbin_body_detail::Put16(value, now >> 16);
  stowbin_body_detail::Put16(value, now & 0xFFFF);
  stowbin_body_detail::Put16(value, bits >> 16);
  stowbin_body_detail::Put16(value, bits & 0xFFFF);
  TBodyBytes list;
  PutTlv(list, 109, value);
  return list;
}

struct SListGroup {
  std::string name;
  std::vector<std::string> buddies;
  bool readOnly = false;
};

inline const std::vector<SListGroup>& BuddyListGroups() {
  static const std::vector<SListGroup> groups = {
      {"Friends", {"Ann", "Bob", "Cy", "Dee"}, false},
      {"Work", {"Eve", "Finn", "Gus", "Ann"}, false},
      {"Family", {"Hal", "Ida", "Jo"}, true}};
  return groups;
}

// The distinct buddies in first-seen order.
inline std::vector<std::string> BuddyListNames() {
  return {"Ann", "Bob", "Cy", "Dee", "Eve", "Finn", "Gus", "Hal", "Ida", "Jo"};
}

inline TBody BuddyListBody(uint32_t timestamp = 11) {
  TBody body;
  body.timestamp = timestamp;
  const auto& groups = BuddyListGroups();
  std::vector<uint16_t> groupIds;
  for (size_t g = 0; g < groups.size(); ++g) groupIds.push_back(static_cast<uint16_t>(g + 1));
  body.items.push_back({"", 0, 0, 1, OrderList(groupIds)});
  TBodyItem privacy{"", 0, 1, 4, {}};
  PutTlv(privacy.attributes, 202, {1});
  body.items.push_back(privacy);
  body.items.push_back({"Kim", 0, 2, 0x19, ScoreAttribute(50.0f)});
  body.items.push_back({"Lou", 0, 3, 0x19, ScoreAttribute(5.0f)});
  for (size_t g = 0; g < groups.size(); ++g) {
    std::vector<uint16_t> itemIds;
    for (size_t i = 0; i < groups[g].buddies.size(); ++i) itemIds.push_back(static_cast<uint16_t>(i + 1));
    TBodyItem group{groups[g].name, groupIds[g], 0, 1, OrderList(itemIds)};
    if (groups[g].readOnly) PutTlv(group.attributes, 100, {});
    body.items.push_back(group);
    for (size_t i = 0; i < groups[g].buddies.size(); ++i) {
      TBodyItem buddy{groups[g].buddies[i], groupIds[g], itemIds[i], 0, {}};
      if (groups[g].buddies[i] == "Bob") buddy.attributes = ScoreAttribute(20.0f);
      if (groups[g].buddies[i] == "Eve") buddy.attributes = ScoreAttribute(30.0f);
      body.items.push_back(buddy);
    }
  }
  return body;
}

}  // namespace ZoltTest

#endif  // TESTS_SUPPORT_BUDDY_LIST_BODY_H
