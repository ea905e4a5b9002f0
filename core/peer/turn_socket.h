// ZOLT::TTurnSocket: the client of a relay server of the address-discovery protocol's
// relay extension (methods Allocate, Send, Set Active Destination, the Data Indication,
// the MAGIC-COOKIE attribute), the leg of a TProxiedRendezvousSocket in mode 3. Over one
// UDP socket connected to the server it allocates a relayed address (LIFETIME 60,
// refreshed after three quarters of the lifetime without traffic), sends the peer's
// data inside Send Requests until the server has the peer as active destination, then
// plain datagrams (not during the 3000 ms after the destination was set). Requests carry
// the user name, a request id from a request mapper and an empty-key MESSAGE-INTEGRITY;
// reliable ones are sent again by their own retry schedule (at 0, 100, 300, 700, 1500,
// 3100, 4700 and 6300 ms; ProxyTimeout at 7900 ms). A processing failure ends the socket
// with Error. Made by TTurnDescriptor (turn_descriptor.h); reports to its relay socket,
// which it holds raw until the socket forgets it. Threads: the relay socket's.
#ifndef CORE_PEER_TURN_SOCKET_H
#define CORE_PEER_TURN_SOCKET_H

#include <vector>

#include "core/component/com_object.h"
#include "core/component/com_ptr.h"
#include "core/net/stream_impl.h"
#include "interfaces/net_request_mapper.h"
#include "interfaces/net_resolver.h"
#include "interfaces/net_retry.h"
#include "interfaces/net_socket.h"
#include "interfaces/net_timer.h"
#include "interfaces/peer_stun.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TProxiedRendezvousSocket;

class TTurnSocket : public ISocket,
                    public IInputStreamImpl,
                    public IOutputStreamImpl,
                    public IAddressRequestor,
                    public IInputStreamOwner,
                    public ITimerOwner,
                    public IActivityMonitorOwner,
                    public IAutoRetryOwner,
                    public KVET::CComObjectRootEx<KVET::CComSingleThreadModel> {
 public:
  KVET_BEGIN_COM_MAP(TTurnSocket)
  KVET_COM_INTERFACE_ENTRY(ISocket)
  KVET_COM_INTERFACE_ENTRY(IInputStream)
  KVET_COM_INTERFACE_ENTRY(IOutputStream)
  KVET_COM_INTERFACE_ENTRY(IAddressRequestor)
  KVET_COM_INTERFACE_ENTRY(IInputStreamOwner)
  KVET_COM_INTERFACE_ENTRY(ITimerOwner)
  KVET_COM_INTERFACE_ENTRY(IActivityMonitorOwner)
  KVET_COM_INTERFACE_ENTRY(IAutoRetryOwner)
  KVET_END_COM_MAP()

  enum { kIdle = 0, kResolving = 1, kAllocated = 2, kSettingDestination = 3, kActive = 4 };
  static constexpr int32_t kMaxDatagram = 1536;
  static constexpr int32_t kFirstLifetime = 60;
  static constexpr int32_t kLockMs = 3000;
  static constexpr int32_t kRetryDestinationMs = 2000;

  virtual ~TTurnSocket() = default;
  HRESULT FinalConstruct();
  void FinalRelease();
  void Init(TProxiedRendezvousSocket* relay) { m_relay = relay; }
  void Forget() { m_relay = nullptr; }
  int State() const { return m_state; }
  size_t Outstanding() const { return m_retries.size(); }  // reliable requests unanswered

  // ISocket.
  HRESULT SetOwner(ISocketOwner* owner) override;
  HRESULT Connect(const char16_t* host, int32_t port, const char16_t* localInterface,
                  uint32_t flags) override;
  HRESULT Close() override;
  HRESULT GetLocalAddress(char16_t** host, int32_t* port) override;
  HRESULT GetRemoteAddress(char16_t** host, int32_t* port) override;
  HRESULT SetNoDelay(bool on) override;

  // Its parts.
  HRESULT OnRequestAddressReply(IDnsResolver* resolver, const char16_t* address,
                                SocketStatus status) override;
  HRESULT OnDataAvailable(IInputStream* stream, IUnknown* cookie) override;
  HRESULT OnClosed(IInputStream* stream, IUnknown* cookie) override;
  HRESULT OnTimer(ITimer* timer) override;
  HRESULT OnIdle(IActivityMonitor* monitor, IUnknown* task) override;
  HRESULT OnRetry(IAutoRetry* retry, IUnknown* context) override;
  HRESULT OnTimeout(IAutoRetry* retry, IUnknown* context) override;

  // One datagram (or the data of a Data Indication) to the reader; a write to the peer.
  HRESULT Recv(int32_t size, uint8_t* data, int32_t* count);
  HRESULT Send(int32_t size, const uint8_t* data, int32_t* count);
  HRESULT InternalRead(int32_t size, uint8_t* data, int32_t* read) override;
  HRESULT InternalWrite(int32_t size, const uint8_t* data, int32_t* written) override;

 private:
  HRESULT Start(const char16_t* server);
  HRESULT NewRequest(StunMessageType type, IStunMessage** out, uint32_t* id);
  HRESULT SendRequest(IStunMessage* message, uint32_t id, bool reliable);
  HRESULT SendAllocate(int32_t lifetime, bool reliable);
  HRESULT SendSetActiveDestination();
  HRESULT SendDatagram(int32_t size, const uint8_t* data);
  void ReportActivity();
  // Processes one TURN message; data of a Data Indication from the destination goes to
  // *deliver (null: nowhere to deliver). The load's failure, or 0.
  HRESULT Process(const uint8_t* bytes, int32_t size, IBuffer** deliver);
  bool Dispatch(IStunMessage* message, StunMessageType type);
  bool OnAllocated(IStunMessage* message);
  void StopRequest(uint32_t id);
  void StopAllRequests();
  void End(SocketStatus status);
  void StopTimers();

  TProxiedRendezvousSocket* m_relay = nullptr;
  int m_state = kIdle;
  bool m_locked = false;
  bool m_ended = false;  // the relay socket has heard of the end
  QUIB::TBstr m_destination;
  int32_t m_destinationPort = 0;
  int32_t m_lifetime = 0;
  QUIB::TBstr m_relayedHost;
  int32_t m_relayedPort = 0;
  KVET::CComPtr<IDnsResolver> m_resolver;
  KVET::CComPtr<IDatagramSocket> m_socket;
  KVET::CComPtr<IInputStream> m_socketInput;
  KVET::CComPtr<IOutputStream> m_socketOutput;
  KVET::CComPtr<ITimer> m_lockTimer;
  KVET::CComPtr<ITimer> m_retryTimer;
  KVET::CComPtr<IActivityMonitor> m_monitor;
  KVET::CComPtr<IUnknown> m_task;  // the monitor's task (a token, to avoid a cycle)
  KVET::CComPtr<IRequestMapper> m_requests;
  std::vector<KVET::CComPtr<IAutoRetry>> m_retries;  // running reliable requests
  // What a reader did not take of the last datagram.
  std::vector<uint8_t> m_pending;
  size_t m_pendingAt = 0;
};

}  // namespace ZOLT

#endif  // CORE_PEER_TURN_SOCKET_H
