// ZOLT::TProxiedRendezvousSocket (CLSID_ProxiedRendezvousSocket): the relayed peer
// socket. Mode 0: a TCP leg to the service's relay server, built as a proxy hop
// (TKuvDescriptor and TKuvInitiator in front of the proxied socket, the proxy chain
// behind it): the listening side registers the cookie and learns its relayed address
// (OnListening), the connecting side names the same cookie, and the relay's ready opens
// both legs. Mode 3: the leg is a TURN client socket (turn_socket.h). Bytes pass through
// its own streams to and from the leg's. Contract: interfaces/peer_socket.h.
// Threads: the session's.
#ifndef CORE_PEER_PROXIED_RENDEZVOUS_SOCKET_H
#define CORE_PEER_PROXIED_RENDEZVOUS_SOCKET_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/net/stream_impl.h"
#include "core/peer/rendezvous_cookie.h"
#include "interfaces/class_ids.h"
#include "interfaces/peer_socket.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TKuvDescriptor;
class TTurnSocket;

class TProxiedRendezvousSocket
    : public IProxiedRendezvousSocket,
      public IInputStreamImpl,
      public IOutputStreamImpl,
      public ISocketOwner,
      public IInputStreamOwner,
      public IOutputStreamOwner,
      public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
      public KVET::CComCoClass<TProxiedRendezvousSocket, &CLSID_ProxiedRendezvousSocket> {
 public:
  KVET_BEGIN_COM_MAP(TProxiedRendezvousSocket)
  KVET_COM_INTERFACE_ENTRY(IProxiedRendezvousSocket)
  KVET_COM_INTERFACE_ENTRY2(IRendezvousSocket, IProxiedRendezvousSocket)
  KVET_COM_INTERFACE_ENTRY(IInputStream)
  KVET_COM_INTERFACE_ENTRY(IOutputStream)
  KVET_COM_INTERFACE_ENTRY(ISocketOwner)
  KVET_COM_INTERFACE_ENTRY(IInputStreamOwner)
  KVET_COM_INTERFACE_ENTRY(IOutputStreamOwner)
  KVET_END_COM_MAP()

  static constexpr uint16_t kRelayDefaultPort = 5190;
  static constexpr uint16_t kTurnDefaultPort = 3478;

  virtual ~TProxiedRendezvousSocket() = default;
  void FinalRelease();

  // IRendezvousSocket / IProxiedRendezvousSocket.
  HRESULT Init(const char16_t* host, int32_t port, const char16_t* name, const GUID& service,
               int32_t mode) override;
  HRESULT SetOwner(IRendezvousSocketOwner* owner) override;
  HRESULT SetProxy(IProxyDescriptor* proxy) override;
  HRESULT Listen(int32_t port, const tagKemoCookie& cookie, const char16_t* localInterface,
                 bool useMapping) override;
  HRESULT Connect(const char16_t* host, int32_t port, const tagKemoCookie& cookie,
                  const char16_t* localInterface, int32_t timeoutMs) override;
  HRESULT GetLocalAddress(char16_t** host, int32_t* port) override;
  HRESULT GetRemoteAddress(char16_t** host, int32_t* port) override;
  HRESULT SetNoDelay(bool on) override;
  HRESULT DumpCookie(IBuffer* buffer) override;
  HRESULT VerifyCookie(const tagKemoCookie& cookie) override;
  HRESULT Close() override;
  HRESULT SetRequestedBandwidth(int32_t bandwidth) override;
  HRESULT GetMaxBandwidth(int32_t* bandwidth) override;

  // The leg and its streams.
  HRESULT OnConnectionEstablished(ISocket* socket) override;
  HRESULT OnConnectionClosed(ISocket* socket, SocketStatus status) override;
  HRESULT OnDataAvailable(IInputStream* stream, IUnknown* cookie) override;
  HRESULT OnClosed(IInputStream* stream, IUnknown* cookie) override;
  HRESULT OnReadyForData(IOutputStream* stream, IUnknown* cookie) override;
  HRESULT OnClosed(IOutputStream* stream, IUnknown* cookie) override;

  HRESULT InternalRead(int32_t size, uint8_t* data, int32_t* read) override;
  HRESULT InternalWrite(int32_t size, const uint8_t* data, int32_t* written) override;

  // For the relay handshake and the TURN socket.
  bool Listening() const { return m_listening; }
  const QUIB::TBstr& RelayHost() const { return m_relayHost; }
  const QUIB::TBstr& ConnectHost() const { return m_connectHost; }
  int32_t RelayPort() const { return m_relayPort; }
  const QUIB::TBstr& UserName() const { return m_name; }
  const GUID& Service() const { return m_service; }
  const tagKemoCookie& Cookie() const { return m_cookieValue; }
  void SetRelayedAddress(const char16_t* host, int32_t port);
  void SetBandwidth(int32_t bandwidth) { m_bandwidth = bandwidth; }
  // The leg's listening notice, passed to the owner.
  void ReportListening();
  // The TURN leg's end, passed to the owner.
  void ReportClosed(SocketStatus status);
  // The leg in TURN mode (null otherwise).
  TTurnSocket* Turn() const { return m_turn; }

 private:
  HRESULT OpenLeg(int32_t port, const char16_t* localInterface);
  HRESULT OpenTurnLeg(const char16_t* localInterface);
  HRESULT AttachLeg(ISocket* leg);
  void DropLeg();

  IRendezvousSocketOwner* m_owner = nullptr;
  QUIB::TBstr m_relayHost;
  int32_t m_relayPort = 0;
  QUIB::TBstr m_connectHost;
  QUIB::TBstr m_name;
  GUID m_service{};
  int32_t m_mode = RendezvousRelayMode_Server;
  bool m_listening = false;
  tagKemoCookie m_cookieValue{};
  TRendezvousCookie m_cookie;
  QUIB::TBstr m_relayedHost;
  int32_t m_relayedPort = 0;
  int32_t m_bandwidth = 0;
  KVET::CComPtr<IProxyDescriptor> m_proxy;
  KVET::CComPtr<TKuvDescriptor> m_descriptor;
  KVET::CComPtr<ISocket> m_connection;
  KVET::CComPtr<IInputStream> m_input;
  KVET::CComPtr<IOutputStream> m_output;
  TTurnSocket* m_turn = nullptr;  // the leg in mode 3 (held through m_connection)
};

}  // namespace ZOLT

#endif  // CORE_PEER_PROXIED_RENDEZVOUS_SOCKET_H
