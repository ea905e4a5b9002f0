// Directory search service (KEMO group 0x0F) of the scripted PELAN test server: a
// table-answered family (pelan_family_service.h) whose default table answers a search
// (2) with an empty final answer (3, status 5) and a keyword request (4) with an empty
// keyword list (5, status 1).
//
// Threads: as TPelanFamilyService.
#ifndef TESTS_SUPPORT_PELAN_RILK_SERVICE_H
#define TESTS_SUPPORT_PELAN_RILK_SERVICE_H

#include <string>
#include <vector>

#include "tests/support/pelan_family_service.h"

namespace PelanTest {

constexpr uint16_t kRilkGroup = 0x000F;

struct SKeywordItem {
  uint8_t kind = 0;
  uint8_t flag = 0;
  std::string name;
};

class TPelanRilkService : public TPelanFamilyService {
 public:
  explicit TPelanRilkService(TPelanServer& server);

  // One directory entry of a search answer: the U16 TLV count and the TLVs.
  static Bytes Entry(const TTlvList& tlvs);
  // A search answer: U16 status, U32 entry count (as given, whatever follows), then the
  // bytes of the entries (or of the error block).
  static Bytes SearchAnswer(uint16_t status, uint32_t count, const Bytes& entries);
  // A keyword answer: U16 status, U16 item count, each item U8 kind, U8 flag, U8 name
  // length and the name.
  static Bytes KeywordAnswer(uint16_t status, const std::vector<SKeywordItem>& items);
};

}  // namespace PelanTest

#endif  // TESTS_SUPPORT_PELAN_RILK_SERVICE_H
