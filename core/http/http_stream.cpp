/*
 * Connects a socket to a spool for output and a receiver for input, and stores only the message
 * now arriving. OnHeaderReceived keeps the head and gives the receiver a buffer to fill;
 * OnPayloadReceived passes both to the owner and empties the members for the next message. Init
 * must have succeeded before Send can work.
 */
#include "core/http/http_stream.h"

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/net/kemo.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(THttpStream)

void THttpStream::FinalRelease() { Detach(); }

// Owners are cleared before each release, because the socket, spool or receiver may outlive this
// stream through other references. m_owner and m_draining are left alone.
void THttpStream::Detach() {
  if (m_receiver) m_receiver->SetOwner(nullptr);
  m_receiver.Release();
  if (m_spool) m_spool->SetOwner(nullptr);
  m_spool.Release();
  if (m_socket) m_socket->SetOwner(nullptr);
  m_socket.Release();
  m_head.Release();
  m_body.Release();
}

// ---------------------------------------------------------------------------------------
// IHttpStream

HRESULT THttpStream::Init(ISocket* socket) {
  if (!socket) return E_POINTER;
  // The former connection is dropped even if the new one then fails.
  Detach();
  m_closed = false;
  KVET::CComQIPtr<IOutputStream, &IID_IOutputStream> output(socket);
  KVET::CComQIPtr<IInputStream, &IID_IInputStream> input(socket);
  KVET::CComPtr<IBufferSpool> spool;
  KVET::CComPtr<IHttpReceiver> receiver;
  // Everything is built in locals and stored only when all steps have succeeded; after a failure
  // the stream stays detached and Send returns E_FAIL.
  if (!output || !input ||
      FAILED(DwemCreateSimpleInstance(CLSID_BufferSpool, IID_IBufferSpool,
                                      reinterpret_cast<void**>(&spool))) ||
      FAILED(spool->Init(output)) ||
      FAILED(DwemCreateSimpleInstance(CLSID_HttpReceiver, IID_IHttpReceiver,
                                      reinterpret_cast<void**>(&receiver))) ||
      FAILED(receiver->Init(input))) {
    return E_FAIL;
  }
  m_socket = socket;
  socket->SetOwner(static_cast<ISocketOwner*>(this));
  m_spool = spool;
  spool->SetOwner(this);
  m_receiver = receiver;
  receiver->SetOwner(this);
  return S_OK;
}

// No reference is taken, so an owner that goes away first must set null here; events without an
// owner are dropped.
HRESULT THttpStream::SetOwner(IHttpStreamOwner* owner) {
  m_owner = owner;
  return S_OK;
}

HRESULT THttpStream::Send(IHttpHeader* header, IBuffer* body) {
  if (!header || !m_spool || !m_socket) return E_FAIL;
  KVET::CComQIPtr<IBufferable, &IID_IBufferable> bufferable(header);
  KVET::CComPtr<IBuffer> out;
  if (!bufferable || FAILED(CreateBuffer(&out)) ||
      FAILED(bufferable->Dump(out, HttpHeaderKind_Auto))) {
    return E_FAIL;
  }
  if (body && FAILED(out->AppendBuffer(body))) return E_FAIL;
  // S_FALSE is taken to mean that bytes are still waiting. The reference to itself is a deliberate
  // cycle, broken by OnEmpty or OnConnectionClosed.
  if (m_spool->Send(out) == S_FALSE && !m_draining) m_draining = this;
  // A new exchange begins: whatever part of a message has arrived is dropped.
  KVET::CComQIPtr<IInputStream, &IID_IInputStream> input(m_socket.Get());
  m_head.Release();
  m_body.Release();
  if (m_receiver && input) m_receiver->Init(input);
  return S_OK;
}

// ---------------------------------------------------------------------------------------
// Socket, receiver and spool events

HRESULT THttpStream::OnConnectionEstablished(ISocket* /*socket*/) { return S_OK; }

HRESULT THttpStream::OnConnectionClosed(ISocket* /*socket*/, SocketStatus /*status*/) {
  KVET::CComPtr<IHttpStream> self(this);
  // Nothing more can be written: a stream kept alive only to drain may go.
  m_draining.Release();
  // The owner hears of the close once per Init.
  if (m_closed) return S_OK;
  m_closed = true;
  if (m_owner) m_owner->OnClosed(this, nullptr);
  return S_OK;
}

HRESULT THttpStream::OnHeaderReceived(IHttpReceiver* /*receiver*/, IHttpHeader* header,
                                      IOutputStream** body) {
  m_head = header;
  m_body.Release();
  // With m_body null, OnPayloadReceived supplies an empty buffer, so the owner still gets the
  // head.
  if (FAILED(CreateBuffer(&m_body))) return S_OK;  // the body is read and dropped
  KVET::CComQIPtr<IOutputStream, &IID_IOutputStream> output(m_body.Get());
  if (body && output) *body = output.Detach();
  return S_OK;
}

HRESULT THttpStream::OnPayloadReceived(IHttpReceiver* /*receiver*/) {
  if (!m_head) return S_OK;  // a completion without a head: the receiver's read failure
  KVET::CComPtr<IHttpStream> self(this);
  KVET::CComPtr<IHttpHeader> head;
  // The members are emptied before the owner is called, so a Send from its handler, which releases
  // them, cannot touch the message being delivered.
  head.Attach(m_head.Detach());
  KVET::CComPtr<IBuffer> body;
  body.Attach(m_body.Detach());
  if (!body && FAILED(CreateBuffer(&body))) return S_OK;
  body->SetPosition(0);
  if (m_owner) m_owner->OnMessageReceived(this, head, body);
  return S_OK;
}

HRESULT THttpStream::OnError(IHttpReceiver* /*receiver*/, HttpError /*error*/) { return S_OK; }

HRESULT THttpStream::OnEmpty(IBufferSpool* /*spool*/) {
  KVET::CComPtr<IHttpStream> self;
  self.Attach(m_draining.Detach());  // released after this call, possibly the last one
  return S_OK;
}

}  // namespace ZOLT
