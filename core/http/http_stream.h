// ZOLT::THttpStream (CLSID_HttpStream): whole HTTP messages over a socket that is
// already connected. Send writes a head and body through a buffer spool; an HTTP
// receiver turns the incoming bytes into messages, each handed to the owner with its
// complete body. While the spool still holds bytes the stream keeps a reference to
// itself, so a released stream finishes writing; the end of the connection drops that
// reference too.
//
// Threads: the thread that owns the socket; no locks.
#ifndef CORE_HTTP_HTTP_STREAM_H
#define CORE_HTTP_HTTP_STREAM_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/http_stream.h"
#include "interfaces/net_spool.h"

namespace ZOLT {

class THttpStream : public IHttpStream,
                    public ISocketOwner,
                    public IHttpReceiverOwner,
                    public IBufferSpoolOwner,
                    public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                    public KVET::CComCoClass<THttpStream, &CLSID_HttpStream> {
 public:
  KVET_BEGIN_COM_MAP(THttpStream)
  KVET_COM_INTERFACE_ENTRY(IHttpStream)
  KVET_COM_INTERFACE_ENTRY(ISocketOwner)
  KVET_COM_INTERFACE_ENTRY(IHttpReceiverOwner)
  KVET_COM_INTERFACE_ENTRY(IBufferSpoolOwner)
  KVET_END_COM_MAP()

  THttpStream() = default;
  THttpStream(const THttpStream&) = delete;
  THttpStream& operator=(const THttpStream&) = delete;
  void FinalRelease();

  HRESULT Init(ISocket* socket) override;
  HRESULT SetOwner(IHttpStreamOwner* owner) override;
  HRESULT Send(IHttpHeader* header, IBuffer* body) override;

  HRESULT OnConnectionEstablished(ISocket* socket) override;
  HRESULT OnConnectionClosed(ISocket* socket, SocketStatus status) override;
  HRESULT OnHeaderReceived(IHttpReceiver* receiver, IHttpHeader* header,
                           IOutputStream** body) override;
  HRESULT OnPayloadReceived(IHttpReceiver* receiver) override;
  HRESULT OnError(IHttpReceiver* receiver, HttpError error) override;
  HRESULT OnEmpty(IBufferSpool* spool) override;

 private:
  void Detach();

  IHttpStreamOwner* m_owner = nullptr;
  KVET::CComPtr<ISocket> m_socket;
  KVET::CComPtr<IBufferSpool> m_spool;
  KVET::CComPtr<IHttpReceiver> m_receiver;
  KVET::CComPtr<IHttpHeader> m_head;
  KVET::CComPtr<IBuffer> m_body;
  // Held while the spool has bytes to write.
  KVET::CComPtr<IHttpStream> m_draining;
  bool m_closed = false;
};

}  // namespace ZOLT

#endif  // CORE_HTTP_HTTP_STREAM_H
