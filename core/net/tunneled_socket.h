// ZOLT::TTunneledSocket (CLSID_TunneledSocket): one stream of an HTTP tunnel, seen by its
// owner as an ordinary connected socket with an input and an output stream. Connect
// starts the tunnel when needed and asks for the stream once the tunnel is up; written
// bytes go out as data frames; the stream's bytes are kept in a receive buffer until
// read. After the far end has ended the stream the socket has no stream any more, so
// the closing is reported once.
//
// States: 0 tunnel down, 1 tunnel starting, 2 tunnel up (no stream in any of the
// three), 3 waiting for the tunnel before asking for the stream, 4 stream asked for or
// connected.
//
// Threads: the tunnel's thread; the repeated data notice is posted to its queue.
// Contract: interfaces/net_tunnel.h.
#ifndef CORE_NET_TUNNELED_SOCKET_H
#define CORE_NET_TUNNELED_SOCKET_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/net/stream_impl.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_buffer.h"
#include "interfaces/net_timer.h"
#include "interfaces/net_tunnel.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TTunneledSocket : public ITunneledSocket,
                        public IInputStreamImpl,
                        public IOutputStreamImpl,
                        public IMessageQueueOwner,
                        public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                        public KVET::CComCoClass<TTunneledSocket, &CLSID_TunneledSocket> {
 public:
  KVET_BEGIN_COM_MAP(TTunneledSocket)
  KVET_COM_INTERFACE_ENTRY2(ISocket, ITunneledSocket)
  KVET_COM_INTERFACE_ENTRY(ITunneledSocket)
  KVET_COM_INTERFACE_ENTRY(IInputStream)
  KVET_COM_INTERFACE_ENTRY(IOutputStream)
  KVET_COM_INTERFACE_ENTRY(IMessageQueueOwner)
  KVET_END_COM_MAP()

  enum {
    kTunnelDown = 0,
    kTunnelStarting = 1,
    kTunnelUp = 2,
    kWaitingForTunnel = 3,
    kStreamRequested = 4,
  };

  virtual ~TTunneledSocket() = default;
  void FinalRelease();

  // ISocket.
  HRESULT SetOwner(ISocketOwner* owner) override;
  HRESULT Connect(const char16_t* host, int32_t port, const char16_t* localInterface,
                  uint32_t flags) override;
  HRESULT Close() override;
  HRESULT GetLocalAddress(char16_t** host, int32_t* port) override;
  HRESULT GetRemoteAddress(char16_t** host, int32_t* port) override;
  HRESULT SetNoDelay(bool on) override;
  // ITunneledSocket.
  HRESULT Init(IHttpTunnelInternal* tunnel, uint32_t id) override;
  HRESULT OnTunnelStartup() override;
  HRESULT OnTunnelUp() override;
  HRESULT OnTunnelDown(SocketStatus status) override;
  HRESULT OnStreamConnected() override;
  HRESULT OnStreamDisconnected(SocketStatus status) override;
  HRESULT OnDataAvailable(int32_t size, const uint8_t* data) override;
  HRESULT OnReadyForData() override;
  // The repeated data notice.
  HRESULT OnMessage(IMessageQueue* queue, IUnknown* item) override;

  virtual HRESULT Recv(int32_t size, uint8_t* data, int32_t* read);
  virtual HRESULT Send(int32_t size, const uint8_t* data, int32_t* written);
  HRESULT InternalRead(int32_t size, uint8_t* data, int32_t* read) override;
  HRESULT InternalWrite(int32_t size, const uint8_t* data, int32_t* written) override;

  int State() const { return m_state; }

 private:
  void ReportClosing(SocketStatus status);
  HRESULT PostDataNotice();

  int m_state = kTunnelDown;
  KVET::CComPtr<IHttpTunnelInternal> m_tunnel;
  uint32_t m_id = 0;
  ISocketOwner* m_owner = nullptr;
  QUIB::TBstr m_host;
  int32_t m_port = 0;
  QUIB::TBstr m_interface;
  KVET::CComPtr<IBuffer> m_received;
  KVET::CComPtr<IMessageQueue> m_queue;
};

}  // namespace ZOLT

#endif  // CORE_NET_TUNNELED_SOCKET_H
