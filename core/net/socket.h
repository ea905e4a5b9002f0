// ZOLT::TSocket (CLSID_Socket): the component that owns operating-system sockets. One
// object becomes, by the operation that opens it, a TCP client socket (ISocket, bytes
// through its IInputStream / IOutputStream), a UDP socket (IDatagramSocket) or a
// listening socket (IServerSocket). Every descriptor is non-blocking.
//
// One socket thread per process watches every open socket (an epoll set that owner
// threads update directly; a loopback datagram socket wakes the thread to end) and
// posts what it sees, as {message id, socket id, (error << 16) | event bit}, to the
// queue of the thread that armed the socket; the owners are called there. The socket thread never calls a component and never
// touches a reference count. It starts with the first socket entered into the socket
// map and ends with the removal of the last. The message id is taken on first use and
// given back at module end (ObjectMain(false)).
//
// Threads: a socket is used on its owner thread only. The socket map, the pending
// event bits, the connection state and the epoll entries are shared with the socket
// thread and change under the map lock only.
#ifndef CORE_NET_SOCKET_H
#define CORE_NET_SOCKET_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/net/stream_impl.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_resolver.h"
#include "interfaces/net_socket.h"
#include "runtime/bstr.h"
#include "runtime/thread.h"

struct epoll_event;

namespace ZOLT {

class TSocketMap;

class TSocket : public ISocket,
                public IDatagramSocket,
                public IServerSocket,
                public IInputStreamImpl,
                public IOutputStreamImpl,
                public IAddressRequestor,
                public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                public KVET::CComCoClass<TSocket, &CLSID_Socket> {
 public:
  KVET_BEGIN_COM_MAP(TSocket)
  KVET_COM_INTERFACE_ENTRY(ISocket)
  KVET_COM_INTERFACE_ENTRY(IDatagramSocket)
  KVET_COM_INTERFACE_ENTRY(IServerSocket)
  KVET_COM_INTERFACE_ENTRY(IInputStream)
  KVET_COM_INTERFACE_ENTRY(IOutputStream)
  KVET_END_COM_MAP()

  // Event bits of socket messages.
  enum : uint32_t {
    kEventData = 1,
    kEventReady = 2,
    kEventConnect = 4,
    kEventClosed = 8,
    kEventIncoming = 16,
  };
  enum { kKindStream = 0, kKindDatagram = 1, kKindListen = 2 };
  enum { kNotConnected = 0, kConnecting = 1, kConnected = 2 };

  virtual ~TSocket() = default;
  // Closes an open socket as the object goes.
  void FinalRelease() { Close(); }

  // ISocket.
  HRESULT SetOwner(ISocketOwner* owner) override;
  HRESULT Connect(const char16_t* host, int32_t port, const char16_t* localInterface,
                  uint32_t flags) override;
  HRESULT Close() override;
  HRESULT GetLocalAddress(char16_t** host, int32_t* port) override;
  HRESULT GetRemoteAddress(char16_t** host, int32_t* port) override;
  HRESULT SetNoDelay(bool on) override;
  // IDatagramSocket.
  HRESULT SetOwner(IDatagramSocketOwner* owner) override;
  HRESULT Create(int32_t port, const char16_t* localInterface, bool reuseAddress) override;
  HRESULT SetRemoteAddress(const char16_t* host, int32_t port) override;
  HRESULT RecvFrom(int32_t size, uint8_t* data, char16_t** host, int32_t* port,
                   int32_t* received) override;
  HRESULT SendTo(int32_t size, const uint8_t* data, const char16_t* host, int32_t port,
                 int32_t* sent) override;
  HRESULT JoinMulticastGroup(const char16_t* group, int32_t port) override;
  // IServerSocket.
  HRESULT SetOwner(IServerSocketOwner* owner) override;
  HRESULT Listen(int32_t port, const char16_t* localInterface) override;
  HRESULT Accept(ISocket** socket, char16_t** host, int32_t* port) override;
  // IAddressRequestor: the resolver's answer to Connect's lookup.
  HRESULT OnRequestAddressReply(IDnsResolver* resolver, const char16_t* address,
                                SocketStatus status) override;

  // Byte transfer of stream sockets (one datagram per call on datagram sockets).
  virtual HRESULT Recv(int32_t size, uint8_t* data, int32_t* read);
  virtual HRESULT Send(int32_t size, const uint8_t* data, int32_t* sent);
  HRESULT InternalRead(int32_t size, uint8_t* data, int32_t* read) override;
  HRESULT InternalWrite(int32_t size, const uint8_t* data, int32_t* written) override;

  // Module end gives back the message id.
  static void ObjectMain(bool starting);

  // The status an errno value stands for.
  static SocketStatus SocketErrorFromErrorCode(int error);
  // True while the socket thread runs (tests).
  static bool SocketThreadRunning();

 private:
  static bool Init();
  static void Term();
  HRESULT OpenDescriptor(int type, int kind);
  void TakeDescriptor(int descriptor, int kind, int state);
  void AsyncSelect(uint32_t mask);
  HRESULT Bind(const char16_t* localInterface, int32_t port);
  HRESULT InternalConnect(SocketStatus* status);
  HRESULT AttachHandle();
  void DetachHandle();
  void CompleteAccept(int descriptor);
  void ClearPendingEvent(uint32_t bit);
  void PostSocketMessage(uint32_t bit, uint32_t error);
  // A notice for the owner thread, made under the map lock and posted after it.
  struct TNotice {
    void* queue;
    int32_t socketId;
    uint32_t word;
  };
  // One epoll_wait's entries at most, and room for all their notices: a connecting
  // socket whose connect completes with data already waiting gives three (connect,
  // ready, data).
  static constexpr int kMaxEvents = 64;
  struct TNotices {
    TNotice items[3 * kMaxEvents];
    int count = 0;
  };
  bool MakeNotice(uint32_t bit, uint32_t error, TNotice* out) const;
  static void PostNotice(const TNotice& notice);
  enum EPreRead { kPreReadData, kPreReadBlocked, kPreReadEnded };
  EPreRead PreRead(SocketStatus* status);
  void DispatchEvent(uint32_t bit, uint32_t error);
  HRESULT RecvDatagram(int32_t size, uint8_t* data, int32_t* read);
  void FireDataAvailable();
  void FireReadyForData();
  void FireConnectionEstablished();
  void FireConnectionClosed(SocketStatus status);
  void FireConnectionReceived();
  HRESULT AddressOf(bool remote, char16_t** host, int32_t* port);

  // The socket thread and what it shares.
  static int SocketThreadProc(void* arg);
  static void SocketMessageProc(uint32_t id, void* p1, void* p2);
  static bool StartSocketThread();
  static void StopSocketThread();
  static void TearDownSocketThread();
  static void HandleReadiness(const struct epoll_event* events, int count);
  uint32_t WatchedEvents() const;
  void UpdateWatch();
  void Unwatch();
  void OnReadable(TNotices* notices);
  void OnWritable(TNotices* notices);
  void ReportReady(TNotices* notices);
  void AddNotice(TNotices* notices, uint32_t bit, uint32_t error) const;
  void SetState(int state);
  static void SendWakeup();
  static bool MakeWakeupSocket();

  friend class TSocketMap;

  int m_descriptor = -1;
  int32_t m_socketId = -1;
  int m_kind = kKindStream;
  int m_state = kNotConnected;
  void* m_ownerQueue = nullptr;
  uint32_t m_wanted = 0;
  uint32_t m_pending = 0;
  QUIB::TBstr m_host;
  int32_t m_port = 0;
  KVET::CComPtr<IDnsResolver> m_resolver;
  uint8_t m_preRead[256];
  int m_preReadOffset = 0;
  int m_preReadCount = 0;
  bool m_preReadShort = false;  // the pre-read got less than it asked: the socket was empty
  uint32_t m_watchedEvents = 0;  // what the socket thread's epoll set is armed for
  bool m_inEpollSet = false;     // entered in the set (armed or not)
  ISocketOwner* m_socketOwner = nullptr;
  IDatagramSocketOwner* m_datagramOwner = nullptr;
  IServerSocketOwner* m_serverOwner = nullptr;

  static uint32_t s_socketMessageId;
  static bool s_inited;
  static TSocketMap* s_pSocketMap;
  static QUIB::TThread* s_pSocketThread;
  static int s_wakeupSock;
  static int32_t s_nextSocketId;
};

}  // namespace ZOLT

#endif  // CORE_NET_SOCKET_H
