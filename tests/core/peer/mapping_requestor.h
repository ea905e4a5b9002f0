// A recording requestor of NAT mappings: "complete <host>:<port>" or "error" for each
// answer, with the local port it came for.
#ifndef TESTS_CORE_PEER_MAPPING_REQUESTOR_H
#define TESTS_CORE_PEER_MAPPING_REQUESTOR_H

#include <string>
#include <vector>

#include "interfaces/peer_nat.h"
#include "tests/core/peer/peer_test_util.h"
#include "tests/support/fake_object.h"

namespace PeerTest {

class TMappingRequestor : public INatMappingRequestor {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_INatMappingRequestor, static_cast<INatMappingRequestor*>(this)})
 public:
  HRESULT OnMappingComplete(uint16_t localPort, IUnknown*, const char16_t* host,
                            uint16_t port) override {
    answers.push_back("complete " + Narrow(host) + ":" + std::to_string(port));
    ports.push_back(localPort);
    return S_OK;
  }
  HRESULT OnMappingError(uint16_t localPort, IUnknown*) override {
    answers.push_back("error");
    ports.push_back(localPort);
    return S_OK;
  }
  std::vector<std::string> answers;
  std::vector<uint16_t> ports;
};

}  // namespace PeerTest

#endif  // TESTS_CORE_PEER_MAPPING_REQUESTOR_H
