// ZOLT::TSslSocket (CLSID_SslSocket): a socket that speaks SSL or TLS over a plain or
// proxied TCP socket. To its user it is an ISocket (with ISslSocket's Init and
// SetRemoteId) whose IInputStream and IOutputStream carry plaintext; inside it drives
// an SSL box made by class id (CLSID_SslBox), so the registered engine serves it. The
// owner hears OnConnectionEstablished once the handshake has completed; a handshake or
// record failure reaches it at once as OnConnectionClosed with the box's reason turned
// into a socket status (SocketErrorFromSecurityError); a peer that closes without
// close_notify shows as HostClosed when the lower socket closes.
//
// As an IServerSocket it listens and accepts into new SSL sockets whose boxes get the
// accepted streams; no handshake is started on them (their user drives the box).
//
// Threads: the thread that connects or listens; every callback arrives there.
#ifndef CORE_SECURITY_SSL_SOCKET_H
#define CORE_SECURITY_SSL_SOCKET_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_proxy.h"
#include "interfaces/net_socket.h"
#include "interfaces/net_stream.h"
#include "interfaces/security_ssl.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TSslSocket : public ISslSocket,
                   public IServerSocket,
                   public IInputStream,
                   public IOutputStream,
                   public ISocketOwner,
                   public IServerSocketOwner,
                   public ISslBoxOwner,
                   public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                   public KVET::CComCoClass<TSslSocket, &CLSID_SslSocket> {
 public:
  KVET_BEGIN_COM_MAP(TSslSocket)
  KVET_COM_INTERFACE_ENTRY2(ISocket, ISslSocket)
  KVET_COM_INTERFACE_ENTRY(ISslSocket)
  KVET_COM_INTERFACE_ENTRY(IServerSocket)
  KVET_COM_INTERFACE_ENTRY(IInputStream)
  KVET_COM_INTERFACE_ENTRY(IOutputStream)
  KVET_COM_INTERFACE_ENTRY(ISocketOwner)
  KVET_COM_INTERFACE_ENTRY(IServerSocketOwner)
  KVET_COM_INTERFACE_ENTRY(ISslBoxOwner)
  KVET_END_COM_MAP()

  TSslSocket() = default;
  TSslSocket(const TSslSocket&) = delete;
  TSslSocket& operator=(const TSslSocket&) = delete;
  // Makes the box; E_FAIL (and no object) when it cannot be made.
  HRESULT FinalConstruct();
  void FinalRelease();

  // ISocket / ISslSocket.
  HRESULT SetOwner(ISocketOwner* owner) override;
  HRESULT Connect(const char16_t* host, int32_t port, const char16_t* localInterface,
                  uint32_t flags) override;
  HRESULT Close() override;
  HRESULT GetLocalAddress(char16_t** host, int32_t* port) override;
  HRESULT GetRemoteAddress(char16_t** host, int32_t* port) override;
  HRESULT SetNoDelay(bool on) override;
  HRESULT Init(ISslControl* control, IProxyDescriptor* proxy) override;
  HRESULT SetRemoteId(const char16_t* name, const char16_t* otherName) override;

  // IServerSocket.
  HRESULT SetOwner(IServerSocketOwner* owner) override;
  HRESULT Listen(int32_t port, const char16_t* localInterface) override;
  HRESULT Accept(ISocket** socket, char16_t** host, int32_t* port) override;

  // The plaintext streams: the box's own.
  HRESULT SetOwner(IInputStreamOwner* owner, IUnknown* cookie) override;
  HRESULT Read(int32_t size, uint8_t* data, int32_t* read) override;
  HRESULT SetOwner(IOutputStreamOwner* owner, IUnknown* cookie) override;
  HRESULT Write(int32_t size, const uint8_t* data, int32_t* written) override;

  // The lower sockets and the box.
  HRESULT OnConnectionEstablished(ISocket* socket) override;
  HRESULT OnConnectionClosed(ISocket* socket, SocketStatus status) override;
  HRESULT OnConnectionReceived(IServerSocket* socket) override;
  HRESULT OnSessionEstablished(ISslBox* box) override;
  HRESULT OnSessionClosed(ISslBox* box, SessionCloseReason reason) override;

  // The socket status of a close reason: 0→OK, 2→18, 3→19, 4 and 5→21, 6, 8, 9 and 10→22,
  // 20→HostClosed, any other→Error.
  static SocketStatus SocketErrorFromSecurityError(SessionCloseReason reason);

 private:
  HRESULT AttachToBox(ISocket* lower);
  void DropLower();

  KVET::CComPtr<ISslBox> m_box;
  KVET::CComPtr<IInputStream> m_boxInput;
  KVET::CComPtr<IOutputStream> m_boxOutput;
  KVET::CComPtr<IProxyDescriptor> m_proxy;
  QUIB::TBstr m_host;
  int32_t m_port = 0;
  QUIB::TBstr m_certificateHost;
  QUIB::TBstr m_alternativeName;
  KVET::CComPtr<ISocket> m_socket;
  KVET::CComPtr<IServerSocket> m_listener;
  bool m_unexpectedClose = false;
  ISocketOwner* m_owner = nullptr;
  IServerSocketOwner* m_serverOwner = nullptr;
};

}  // namespace ZOLT

#endif  // CORE_SECURITY_SSL_SOCKET_H
