// ZOLT::TRendezvousSocket (CLSID_RendezvousSocket): the direct TCP peer socket. It
// listens on a local port and accepts one peer only (the server socket is closed at
// the first accept; that peer must prove the cookie), or connects to the peer's
// address, through the proxy chain when one is set, with an optional time-out
// (HostTimeout). OnListening comes one dispatch after Listen, through a message queue.
// Bytes pass through its own streams to and from the connection's. Each side's
// OnClosed is told once. Contract: interfaces/peer_socket.h. Threads: the session's.
#ifndef CORE_PEER_RENDEZVOUS_SOCKET_H
#define CORE_PEER_RENDEZVOUS_SOCKET_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/net/stream_impl.h"
#include "core/peer/rendezvous_cookie.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_timer.h"
#include "interfaces/peer_nat.h"
#include "interfaces/peer_socket.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TRendezvousSocket : public IRendezvousSocket,
                          public IInputStreamImpl,
                          public IOutputStreamImpl,
                          public IServerSocketOwner,
                          public ISocketOwner,
                          public IInputStreamOwner,
                          public IOutputStreamOwner,
                          public IMessageQueueOwner,
                          public INatMappingRequestor,
                          public ITimerOwner,
                          public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                          public KVET::CComCoClass<TRendezvousSocket, &CLSID_RendezvousSocket> {
 public:
  KVET_BEGIN_COM_MAP(TRendezvousSocket)
  KVET_COM_INTERFACE_ENTRY(IRendezvousSocket)
  KVET_COM_INTERFACE_ENTRY(IInputStream)
  KVET_COM_INTERFACE_ENTRY(IOutputStream)
  KVET_COM_INTERFACE_ENTRY(IServerSocketOwner)
  KVET_COM_INTERFACE_ENTRY(ISocketOwner)
  KVET_COM_INTERFACE_ENTRY(IInputStreamOwner)
  KVET_COM_INTERFACE_ENTRY(IOutputStreamOwner)
  KVET_COM_INTERFACE_ENTRY(IMessageQueueOwner)
  KVET_COM_INTERFACE_ENTRY(INatMappingRequestor)
  KVET_COM_INTERFACE_ENTRY(ITimerOwner)
  KVET_END_COM_MAP()

  enum { kIdle = 0, kListening = 2, kConnecting = 3, kConnected = 4 };

  virtual ~TRendezvousSocket() = default;
  void FinalRelease() { ReleaseAll(); }

  // IRendezvousSocket.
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

  // The server socket, the connection and its streams, the queue, the timer.
  HRESULT OnConnectionReceived(IServerSocket* server) override;
  HRESULT OnConnectionEstablished(ISocket* socket) override;
  HRESULT OnConnectionClosed(ISocket* socket, SocketStatus status) override;
  HRESULT OnDataAvailable(IInputStream* stream, IUnknown* cookie) override;
  HRESULT OnClosed(IInputStream* stream, IUnknown* cookie) override;
  HRESULT OnReadyForData(IOutputStream* stream, IUnknown* cookie) override;
  HRESULT OnClosed(IOutputStream* stream, IUnknown* cookie) override;
  HRESULT OnMessage(IMessageQueue* queue, IUnknown* item) override;
  HRESULT OnTimer(ITimer* timer) override;
  HRESULT OnMappingComplete(uint16_t localPort, IUnknown* context, const char16_t* publicHost,
                            uint16_t publicPort) override;
  HRESULT OnMappingError(uint16_t localPort, IUnknown* context) override;

  HRESULT InternalRead(int32_t size, uint8_t* data, int32_t* read) override;
  HRESULT InternalWrite(int32_t size, const uint8_t* data, int32_t* written) override;

 private:
  HRESULT AttachConnection(ISocket* connection);
  void ReportClosed(SocketStatus status);
  void CloseServer();
  void ReleaseAll();

  IRendezvousSocketOwner* m_owner = nullptr;
  int m_state = kIdle;
  TRendezvousCookie m_cookie;
  QUIB::TBstr m_interface;
  QUIB::TBstr m_publicHost;
  int32_t m_publicPort = 0;
  bool m_inputClosed = false;
  bool m_outputClosed = false;
  KVET::CComPtr<IProxyDescriptor> m_proxy;
  KVET::CComPtr<IServerSocket> m_server;
  KVET::CComPtr<ISocket> m_connection;
  KVET::CComPtr<IInputStream> m_input;
  KVET::CComPtr<IOutputStream> m_output;
  KVET::CComPtr<IMessageQueue> m_queue;
  KVET::CComPtr<ITimer> m_timer;
};

}  // namespace ZOLT

#endif  // CORE_PEER_RENDEZVOUS_SOCKET_H
