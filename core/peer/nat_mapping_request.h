// ZOLT::TNatMappingRequest: one mapping request of the NAT mapper (nat_mapper.h), with
// its own UDP socket on the local port, its retry schedule (5 attempts: at 0, 100, 300
// and 700 ms, the error at 1500 ms) and, once mapped toward a peer, its heartbeats
// (2 bytes CR LF at once and every 30 s from the same local port). The request id is
// 32 bits from the runtime's random source; a reply counts only from the request's
// destination host (any port), or for a changed-address request from the server's
// other address (any sender while that one is not known), and only with the id.
//
// The three kinds differ only in their wire form: TStunRequest (a Binding Request),
// TSnatmapRequest (16 bytes, an inverted address in the reply) and TKuvNatmapRequest
// (a KEMO header of family 0x0516). Created by the mapper, which holds them; each holds
// the mapper raw (cleared when the mapper goes). Threads: the mapper's thread.
#ifndef CORE_PEER_NAT_MAPPING_REQUEST_H
#define CORE_PEER_NAT_MAPPING_REQUEST_H

#include <stdint.h>

#include "core/component/com_object.h"
#include "core/component/com_ptr.h"
#include "interfaces/net_retry.h"
#include "interfaces/net_socket.h"
#include "interfaces/net_timer.h"
#include "interfaces/peer_nat.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TNatMapper;

// A parsed reply: the public address and, when the reply named one, the server's
// changed (alternate) address.
struct SNatReply {
  uint32_t id = 0;
  QUIB::TBstr publicHost;
  uint16_t publicPort = 0;
  QUIB::TBstr changedHost;
  uint16_t changedPort = 0;
};

class TNatMappingRequest : public IDatagramSocketOwner,
                           public IAutoRetryOwner,
                           public ITimerOwner,
                           public KVET::CComObjectRootEx<KVET::CComSingleThreadModel> {
 public:
  KVET_BEGIN_COM_MAP(TNatMappingRequest)
  KVET_COM_INTERFACE_ENTRY(IDatagramSocketOwner)
  KVET_COM_INTERFACE_ENTRY(IAutoRetryOwner)
  KVET_COM_INTERFACE_ENTRY(ITimerOwner)
  KVET_END_COM_MAP()

  static constexpr int32_t kMaxDatagram = 256;
  static constexpr int32_t kHeartbeatMs = 30000;
  static constexpr uint16_t kDefaultPeerPort = 5190;

  virtual ~TNatMappingRequest() = default;
  void FinalRelease() { Drop(true); }
  // One reference count for all three interfaces (KVET::CComObject gives them).
  HRESULT QueryInterface(const GUID& iid, void** out) override = 0;
  uint32_t AddRef() override = 0;
  uint32_t Release() override = 0;

  // Binds the socket (the local port 0 learns the system's port) and makes the retry
  // schedule; E_FAIL on any failure.
  HRESULT Init(TNatMapper* mapper, INatMappingRequestor* requestor, uint16_t localPort,
               const char16_t* remoteHost, uint16_t remotePort, NatMappingFlags flags,
               IUnknown* context, const char16_t* localInterface);
  // Sends to destination (host text and port) until a reply or the time-out;
  // E_UNEXPECTED when already ended.
  HRESULT Start(const char16_t* host, uint16_t port);
  // Ends without a result being reported (ReleaseMapping, the mapper's end); with
  // forget the mapper is forgotten too.
  void Drop(bool forget);
  // Ends with OnMappingError (a waiting request whose server name failed, a failed
  // start).
  void Fail();
  // A new peer for the heartbeats; one heartbeat at once when it changed.
  void UpdateRemote(const char16_t* host, uint16_t port);

  uint16_t LocalPort() const { return m_localPort; }
  NatMappingFlags Flags() const { return m_flags; }
  bool Waiting() const { return m_waiting; }

  // IDatagramSocketOwner.
  HRESULT OnDataAvailable(IDatagramSocket* socket) override;
  HRESULT OnReadyForData(IDatagramSocket* socket) override;
  // IAutoRetryOwner.
  HRESULT OnRetry(IAutoRetry* retry, IUnknown* context) override;
  HRESULT OnTimeout(IAutoRetry* retry, IUnknown* context) override;
  // ITimerOwner: the heartbeat.
  HRESULT OnTimer(ITimer* timer) override;

 protected:
  // The request bytes (at most kMaxDatagram) for id and the masked flags; their count.
  virtual int32_t Encode(uint32_t id, uint32_t flags, uint8_t* out) = 0;
  // True when the datagram is this kind's reply (the id is checked by the caller).
  virtual bool Parse(const uint8_t* data, int32_t size, SNatReply* reply) = 0;

 private:
  void StopExchange();
  void Complete(const char16_t* host, uint16_t port);
  bool FromExpectedSender(const char16_t* sender) const;
  void SendHeartbeat();

  TNatMapper* m_mapper = nullptr;
  KVET::CComPtr<INatMappingRequestor> m_requestor;
  KVET::CComPtr<IUnknown> m_context;
  uint16_t m_localPort = 0;
  QUIB::TBstr m_localAddress;
  QUIB::TBstr m_remoteHost;
  uint16_t m_remotePort = 0;
  NatMappingFlags m_flags = 0;
  QUIB::TBstr m_destination;
  uint16_t m_destinationPort = 0;
  QUIB::TBstr m_expectedSender;  // empty: any sender
  KVET::CComPtr<IDatagramSocket> m_socket;
  KVET::CComPtr<IAutoRetry> m_retry;
  uint8_t m_request[kMaxDatagram] = {};
  int32_t m_requestSize = 0;
  uint32_t m_id = 0;
  KVET::CComPtr<ITimer> m_heartbeat;
  bool m_waiting = true;
};

class TStunRequest : public TNatMappingRequest {
 protected:
  int32_t Encode(uint32_t id, uint32_t flags, uint8_t* out) override;
  bool Parse(const uint8_t* data, int32_t size, SNatReply* reply) override;
};

class TSnatmapRequest : public TNatMappingRequest {
 protected:
  int32_t Encode(uint32_t id, uint32_t flags, uint8_t* out) override;
  bool Parse(const uint8_t* data, int32_t size, SNatReply* reply) override;
};

class TKuvNatmapRequest : public TNatMappingRequest {
 protected:
  int32_t Encode(uint32_t id, uint32_t flags, uint8_t* out) override;
  bool Parse(const uint8_t* data, int32_t size, SNatReply* reply) override;
};

}  // namespace ZOLT

#endif  // CORE_PEER_NAT_MAPPING_REQUEST_H
