// The commands, TLV tags and item types of protocol group 2 as the user-information
// manager (core/contacts/locate_manager.*) uses them.
#ifndef CORE_CONTACTS_LOCATE_MANAGER_WIRE_H
#define CORE_CONTACTS_LOCATE_MANAGER_WIRE_H

#include <cstdint>

#include "interfaces/session_user.h"

namespace ZOLT::LocateWire {

enum : uint16_t {
  kError = 0x0001,
  kRightsQuery = 0x0002,
  kRightsReply = 0x0003,
  kSetInfo = 0x0004,
  kUserInfoReply = 0x0006,
  kSetEntry = 0x0009,
  kSetEntryReply = 0x000A,
  kGetEntry = 0x000B,
  kGetEntryReply = 0x000C,
  kSetKeywords = 0x000F,
  kSetKeywordsReply = 0x0010,
  kGetKeywords = 0x0011,
  kGetKeywordsReply = 0x0012,
  kGroupInfo = 0x0013,
  kGroupInfoReply = 0x0014,
  kUserInfo = 0x0015,
  kLocation = 0x0016,
  kLocationReply = 0x0017,
};

// Rights reply tags.
enum : uint16_t {
  kRightsMaxText = 0x0001,
  kRightsMaxCaps = 0x0002,
  kRightsMaxGroupNames = 0x0003,
  kRightsMaxCertificate = 0x0004,
  kRightsMaxShortCaps = 0x0005,
};

// Item TLV tags (set-information and user-information reply).
enum : uint16_t {
  kTagHostBased = 0x000C,
  kTagCapabilities = 0x0005,
  kTagCertificate = 0x0006,
  kTagPlaces = 0x0007,
};

// The MIME-type and data tags of a MIME item (profile, away message, third text).
struct TMimeTags {
  uint16_t type;
  uint16_t data;
};

// The tags of a MIME item type; false for other types.
inline bool MimeTags(LocateInfoType type, TMimeTags* tags) {
  switch (type) {
    case LocateInfoType_Profile:
      *tags = {0x0001, 0x0002};
      return true;
    case LocateInfoType_AwayMessage:
      *tags = {0x0003, 0x0004};
      return true;
    case LocateInfoType_Text1024:
      *tags = {0x000D, 0x000E};
      return true;
    default:
      return false;
  }
}

// The slot of a one-bit type (its bit position, 0 to 10); -1 for other values.
inline int ItemIndex(uint32_t type) {
  if (type == 0 || (type & (type - 1)) != 0 || type > 1024) return -1;
  int index = 0;
  while ((type >> index) != 1) ++index;
  return index;
}

inline LocateInfoType TypeOfIndex(int index) { return static_cast<LocateInfoType>(1u << index); }

}  // namespace ZOLT::LocateWire

#endif  // CORE_CONTACTS_LOCATE_MANAGER_WIRE_H
