// The buddy-art query of the PELAN test server's generic service (KEMO group 1): a
// query (34) lists items in their wire form (U16 type, U8 flags, U8 id length, id) and
// is answered (33, under the query's request id) with the same items, flag 0x40 set on
// each that the buddy-art service (group 0x10) does not hold, so that the client
// uploads those.
//
// Threads: the handler runs on the server's thread; the count may be read from any.
#ifndef TESTS_SUPPORT_PELAN_PIXO_QUERY_H
#define TESTS_SUPPORT_PELAN_PIXO_QUERY_H

#include <stdint.h>

#include <atomic>

#include "tests/support/pelan_generic_service.h"
#include "tests/support/pelan_pixo_service.h"

namespace PelanTest {

class TPelanPixoQuery {
 public:
  // Registers the answer on the generic service; both services outlive this object's
  // use by the server.
  TPelanPixoQuery(TPelanGenericService& host, TPelanPixoService& pixo);
  TPelanPixoQuery(const TPelanPixoQuery&) = delete;
  TPelanPixoQuery& operator=(const TPelanPixoQuery&) = delete;

  // The queries answered so far.
  int Queries() const { return m_queries.load(); }

 private:
  void Handle(TPelanConnection& connection, const SKemo& kemo);

  TPelanPixoService& m_pixo;
  std::atomic<int> m_queries{0};
};

}  // namespace PelanTest

#endif  // TESTS_SUPPORT_PELAN_PIXO_QUERY_H
