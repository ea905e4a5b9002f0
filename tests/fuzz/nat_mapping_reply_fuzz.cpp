// libFuzzer target: a mapping server's reply as each kind of NAT-mapping request reads
// it. Byte 0 picks the kind (address-discovery Binding Request, SNATMAP, the relay's
// KEMO form); the rest is the datagram. A reply taken must name a public address, and
// the kind's own request must not read as a reply. Any read outside a buffer, leak or
// crash is a finding.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "core/component/dwem_api.h"
#include "core/peer/nat_mapping_request.h"

namespace {

// A request of kind T whose wire form can be driven without a socket.
template <class T>
class TExposed : public T {
 public:
  HRESULT QueryInterface(const GUID&, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  int32_t EncodeRequest(uint32_t id, uint8_t* out) { return this->Encode(id, 0, out); }
  bool ParseReply(const uint8_t* data, int32_t size, ZOLT::SNatReply* reply) {
    return this->Parse(data, size, reply);
  }
};

template <class T>
void Read(const uint8_t* data, int32_t size) {
  TExposed<T> request;
  // The kind's own request must never read as its reply.
  uint8_t encoded[ZOLT::TNatMappingRequest::kMaxDatagram] = {};
  const int32_t n = request.EncodeRequest(0x01020304u, encoded);
  if (n <= 0 || n > ZOLT::TNatMappingRequest::kMaxDatagram) abort();
  ZOLT::SNatReply parsed;
  if (request.ParseReply(encoded, n, &parsed)) abort();
  if (request.ParseReply(data, size, &parsed) && parsed.publicHost.IsEmpty())
    abort();  // a reply taken without the address it maps to
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!getenv("HOME")) setenv("HOME", "/tmp", 1);  // the runtime's external pipe lives there
  return DwemInitialize(nullptr) == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const int32_t n = static_cast<int32_t>(size - 1);
  switch (data[0] % 3) {
    case 0: Read<ZOLT::TStunRequest>(data + 1, n); break;
    case 1: Read<ZOLT::TSnatmapRequest>(data + 1, n); break;
    default: Read<ZOLT::TKuvNatmapRequest>(data + 1, n); break;
  }
  return 0;
}
