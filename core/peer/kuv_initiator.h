// ZOLT::TKuvInitiator: the relay server's handshake as a proxy hop's initiator (the
// proxied socket runs it). The request: U16 length, the KEMO header fields (family
// 0x044A, command 2 listen or 4 connect, flags 0, request id 0), the user name (U8
// count, UTF-8), for connect the port, the 8-byte cookie and TLV 1 with the service
// GUID. Replies are U16-length-prefixed KEMO messages of the same family: error (1: a
// U16 code; 13 with TLV 8 = 0xFF00 gives status 40), acknowledge (3, listening side:
// U16 port and the IPv4 address the relay assigned; OnListening follows) and ready (5:
// the leg is open). A reply is read only once its whole length has arrived, and never
// beyond it. Created by TKuvDescriptor (kuv_descriptor.h), which it holds.
// Threads: the proxied socket's.
#ifndef CORE_PEER_KUV_INITIATOR_H
#define CORE_PEER_KUV_INITIATOR_H

#include "core/component/com_object.h"
#include "core/component/com_ptr.h"
#include "interfaces/net_proxy.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TKuvDescriptor;

// What one relay reply said.
struct SKuvReply {
  uint16_t command = 0;  // 3 acknowledge, 5 ready
  uint16_t port = 0;     // acknowledge
  QUIB::TBstr host;      // acknowledge
};

class TKuvInitiator : public IProxyInitiator,
                      public KVET::CComObjectRootEx<KVET::CComSingleThreadModel> {
 public:
  KVET_BEGIN_COM_MAP(TKuvInitiator)
  KVET_COM_INTERFACE_ENTRY(IProxyInitiator)
  KVET_END_COM_MAP()

  static constexpr uint16_t kFamily = 0x044A;
  enum : uint16_t { kError = 1, kListen = 2, kAcknowledge = 3, kConnect = 4, kReady = 5 };

  virtual ~TKuvInitiator() = default;
  void Bind(TKuvDescriptor* descriptor);

  // IProxyInitiator.
  HRESULT SetOwner(IProxyInitiatorOwner* owner) override;
  HRESULT EstablishConnection(const char16_t* host, int32_t port) override;
  HRESULT ProcessResponse(IBuffer* reply, SocketStatus* status) override;

  // The reply parser. *expectBody and *length carry the state between calls (false and
  // 0 at first). 1 when more bytes are needed or the length was read; 0 with *out for
  // an acknowledge or a ready; E_FAIL for an error reply (status 40 set for the
  // retry refusal), another family, an unknown command or a short body.
  static HRESULT ParseReply(IBuffer* reply, bool* expectBody, uint16_t* length, SKuvReply* out,
                            SocketStatus* status);

 private:
  IProxyInitiatorOwner* m_owner = nullptr;
  KVET::CComPtr<IProxyDescriptor> m_descriptor;  // keeps the descriptor (and its socket link)
  TKuvDescriptor* m_kuv = nullptr;
  bool m_expectBody = false;
  uint16_t m_length = 0;
};

}  // namespace ZOLT

#endif  // CORE_PEER_KUV_INITIATOR_H
