// The fixture of the rendezvous-socket tests: two sockets (m_a, m_b), a recording owner
// for each, and their close at the end; and a socket's local port (and host) read back.
#ifndef TESTS_CORE_PEER_RENDEZVOUS_PAIR_FIXTURE_H
#define TESTS_CORE_PEER_RENDEZVOUS_PAIR_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/core/net/socket_test_util.h"
#include "tests/core/peer/peer_socket_recorder.h"
#include "tests/core/peer/peer_test_util.h"

namespace PeerTest {

inline int32_t LocalPort(IRendezvousSocket* socket, std::u16string* host = nullptr) {
  char16_t* text = nullptr;
  int32_t port = 0;
  EXPECT_EQ(socket->GetLocalAddress(&text, &port), S_OK);
  std::u16string taken = TakeString(text);
  if (host) *host = taken;
  return port;
}

class TRendezvousPairFixture : public NetTest::TSocketFixture {
 protected:
  // Leaves both sockets without an owner, closes and drops them (the ones made).
  void CloseBoth() {
    for (RendezvousPtr* s : {std::addressof(m_a), std::addressof(m_b)}) {
      if (!*s) continue;
      (*s)->SetOwner(nullptr);
      (*s)->Close();
      s->Release();
    }
  }
  RendezvousPtr m_a, m_b;
  TPeerSocketRecorder m_recA, m_recB;
};

}  // namespace PeerTest

#endif  // TESTS_CORE_PEER_RENDEZVOUS_PAIR_FIXTURE_H
