// Own-item reports of the PELAN test server's generic service (KEMO group 1): when a
// client asserts its own user information (30, a TLV sequence), the buddy-art items of
// TLV 0x1D (each U16 type, U8 flags, U8 id length, id) are answered unsolicited (33,
// request id 0) with the same items, flag 0x40 set on each that the buddy-art service does not
// hold (the client uploads those), or flags 0xC0 on every item (a refusal) when told to.
//
// Threads: the handler runs on the server's thread; setters and counts from any.
#ifndef TESTS_SUPPORT_PELAN_PIXO_OWN_H
#define TESTS_SUPPORT_PELAN_PIXO_OWN_H

#include <stdint.h>

#include <atomic>

#include "tests/support/pelan_generic_service.h"
#include "tests/support/pelan_pixo_service.h"

namespace PelanTest {

class TPelanPixoOwnItems {
 public:
  // Registers the answer on the generic service; both services outlive this object's
  // use by the server.
  TPelanPixoOwnItems(TPelanGenericService& host, TPelanPixoService& pixo);
  TPelanPixoOwnItems(const TPelanPixoOwnItems&) = delete;
  TPelanPixoOwnItems& operator=(const TPelanPixoOwnItems&) = delete;

  void SetRefuse(bool refuse) { m_refuse = refuse; }
  // The reports sent so far.
  int Reports() const { return m_reports.load(); }

 private:
  void Handle(TPelanConnection& connection, const SKemo& kemo);

  TPelanPixoService& m_pixo;
  std::atomic<bool> m_refuse{false};
  std::atomic<int> m_reports{0};
};

}  // namespace PelanTest

#endif  // TESTS_SUPPORT_PELAN_PIXO_OWN_H
