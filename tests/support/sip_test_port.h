// The SIP port of a test process: one UDP port free on every address when first asked
// for, handed to the media engine's start-up through SIPX_CONFIG_SipPort, so that two
// runs of the media suites on one machine never bind the same SIP port.
#ifndef TESTS_SUPPORT_SIP_TEST_PORT_H
#define TESTS_SUPPORT_SIP_TEST_PORT_H

#include <stdlib.h>

#include <cstdint>
#include <string>

#include "tests/support/udp_peer.h"

namespace QuibTest {

// The port (the same for the whole process); SIPX_CONFIG_SipPort holds it from the first
// call on.
inline int32_t SipTestPort() {
  static const int32_t port = [] {
    const int32_t chosen = PeerTest::FreeUdpPort({"0.0.0.0"});
    setenv("SIPX_CONFIG_SipPort", std::to_string(chosen).c_str(), 1);
    return chosen;
  }();
  return port;
}

// Chosen while the process starts, before any engine of a test can start.
inline const int32_t kSipTestPortAtStart = SipTestPort();

// ":<port>" as a SIP URI carries it.
inline std::string SipPortSuffix() { return ":" + std::to_string(SipTestPort()); }

}  // namespace QuibTest

#endif  // TESTS_SUPPORT_SIP_TEST_PORT_H
