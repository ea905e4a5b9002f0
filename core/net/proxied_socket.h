// ZOLT::TProxiedSocket (CLSID_ProxiedSocket): an ISocket that reaches its destination
// through one hop (its descriptor): it connects to the hop with an inner socket (made
// by the next hop's descriptor, or a plain socket), runs the hop's handshake, and then
// passes bytes straight between its owner and the inner socket. Bytes of the last
// handshake reply that belong to the destination are handed to the owner first.
// Without a descriptor it connects straight to the destination.
//
// The handshake reply is kept to at most 16 KB; a longer reply, a handshake that
// cannot start and a request that cannot be sent end the connection with
// ProxyConnectError. A request the hop takes only in part is finished when the inner
// stream is ready again.
//
// Threads: the thread that connects it; every notice arrives there by a posted
// message (from the inner socket, the resolver, or its own message queue).
#ifndef CORE_NET_PROXIED_SOCKET_H
#define CORE_NET_PROXIED_SOCKET_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/net/stream_impl.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_proxy.h"
#include "interfaces/net_resolver.h"
#include "interfaces/net_timer.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TProxiedSocket : public IProxiedSocket,
                       public ISocketOwner,
                       public IInputStreamOwner,
                       public IOutputStreamOwner,
                       public IProxyInitiatorOwner,
                       public IMessageQueueOwner,
                       public IAddressRequestor,
                       public IInputStreamImpl,
                       public IOutputStreamImpl,
                       public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                       public KVET::CComCoClass<TProxiedSocket, &CLSID_ProxiedSocket> {
 public:
  KVET_BEGIN_COM_MAP(TProxiedSocket)
  KVET_COM_INTERFACE_ENTRY2(ISocket, IProxiedSocket)
  KVET_COM_INTERFACE_ENTRY(IProxiedSocket)
  KVET_COM_INTERFACE_ENTRY(IAddressRequestor)
  KVET_COM_INTERFACE_ENTRY(ISocketOwner)
  KVET_COM_INTERFACE_ENTRY(IInputStreamOwner)
  KVET_COM_INTERFACE_ENTRY(IOutputStreamOwner)
  KVET_COM_INTERFACE_ENTRY(IMessageQueueOwner)
  KVET_COM_INTERFACE_ENTRY(IProxyInitiatorOwner)
  KVET_COM_INTERFACE_ENTRY(IInputStream)
  KVET_COM_INTERFACE_ENTRY(IOutputStream)
  KVET_END_COM_MAP()

  // States.
  enum {
    kClosed = 0,
    kResolving = 1,
    kConnectingToHop = 2,
    kHandshake = 3,
    kHandedOff = 4,  // the reply buffer still holds the destination's first bytes
    kConnected = 5,
  };
  static constexpr int32_t kMaxRequest = 1024;
  static constexpr int32_t kReadPerNotice = 512;
  static constexpr int32_t kMaxReply = 16 * 1024;

  virtual ~TProxiedSocket() = default;
  void FinalRelease();

  // ISocket / IProxiedSocket.
  HRESULT SetOwner(ISocketOwner* owner) override;
  HRESULT Connect(const char16_t* host, int32_t port, const char16_t* localInterface,
                  uint32_t flags) override;
  HRESULT Close() override;
  HRESULT GetLocalAddress(char16_t** host, int32_t* port) override;
  HRESULT GetRemoteAddress(char16_t** host, int32_t* port) override;
  HRESULT SetNoDelay(bool on) override;
  HRESULT Init(IProxyDescriptor* descriptor) override;

  // The inner socket and its streams.
  HRESULT OnConnectionEstablished(ISocket* socket) override;
  HRESULT OnConnectionClosed(ISocket* socket, SocketStatus status) override;
  HRESULT OnDataAvailable(IInputStream* stream, IUnknown* cookie) override;
  HRESULT OnClosed(IInputStream* stream, IUnknown* cookie) override;
  HRESULT OnReadyForData(IOutputStream* stream, IUnknown* cookie) override;
  HRESULT OnClosed(IOutputStream* stream, IUnknown* cookie) override;
  // The handshake.
  HRESULT SendRequest(IBuffer* request) override;
  HRESULT HandoffAndConnect() override;
  HRESULT HandoffAndDisconnect(SocketStatus status) override;
  // Its own data-available notice, and the destination's address.
  HRESULT OnMessage(IMessageQueue* queue, IUnknown* item) override;
  HRESULT OnRequestAddressReply(IDnsResolver* resolver, const char16_t* address,
                                SocketStatus status) override;

  virtual HRESULT Recv(int32_t size, uint8_t* data, int32_t* read);
  virtual HRESULT Send(int32_t size, const uint8_t* data, int32_t* written);
  HRESULT InternalRead(int32_t size, uint8_t* data, int32_t* read) override;
  HRESULT InternalWrite(int32_t size, const uint8_t* data, int32_t* written) override;

  // Host statuses as seen through a hop: 2→7, 3→8, 4→9, 5→10, 6→12, others unchanged.
  static SocketStatus HostToProxy(SocketStatus status);

 private:
  HRESULT ConnectToProxy();
  HRESULT ConnectToDestination();
  HRESULT MakeInnerSocket(IProxyDescriptor* next);
  void CloseInner();
  HRESULT StartHandshake();
  HRESULT ReadReply();
  void RunInitiator();
  HRESULT FlushRequest();
  HRESULT PostDataNotice();
  void ReportDataAvailable();
  void ReportReadyForData();
  int32_t ReplyRemaining() const;

  KVET::CComPtr<IProxyDescriptor> m_descriptor;
  KVET::CComPtr<IProxyInitiator> m_initiator;
  QUIB::TBstr m_hopHost;
  int32_t m_hopPort = 0;
  QUIB::TBstr m_interface;
  QUIB::TBstr m_destinationHost;
  int32_t m_destinationPort = 0;
  KVET::CComPtr<ISocket> m_inner;
  KVET::CComPtr<IInputStream> m_innerInput;
  KVET::CComPtr<IOutputStream> m_innerOutput;
  KVET::CComPtr<IDnsResolver> m_resolver;
  ISocketOwner* m_owner = nullptr;
  int m_state = kClosed;
  KVET::CComPtr<IBuffer> m_reply;
  bool m_readyPending = false;
  bool m_dataPending = false;
  KVET::CComPtr<IMessageQueue> m_queue;
  // The part of the last request the hop has not taken yet.
  uint8_t m_request[kMaxRequest];
  int32_t m_requestOffset = 0;
  int32_t m_requestLength = 0;
  bool m_requestFailed = false;
};

}  // namespace ZOLT

#endif  // CORE_NET_PROXIED_SOCKET_H
