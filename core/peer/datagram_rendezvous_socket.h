// ZOLT::TDatagramRendezvousSocket (CLSID_DatagramRendezvousSocket): the UDP peer
// socket. Listen binds a local port, after the NAT mapper (nat_mapper.h, the server
// given to Init) has learned its public address when asked; Connect fixes the peer's
// address on the same socket. There is no handshake: the owner hears OnListening once
// bound, and a failed mapping or bind only as OnClosed on both streams. Contract:
// interfaces/peer_socket.h. Threads: the session's.
#ifndef CORE_PEER_DATAGRAM_RENDEZVOUS_SOCKET_H
#define CORE_PEER_DATAGRAM_RENDEZVOUS_SOCKET_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/net/stream_impl.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_timer.h"
#include "interfaces/peer_nat.h"
#include "interfaces/peer_socket.h"
#include "runtime/bstr.h"

namespace ZOLT {

// Presents one UDP socket to its callers as a pair of byte streams, whose reads and writes end in
// InternalRead and InternalWrite. The same object also serves as owner of its inner parts, so
// events of the inner streams, the message queue and the NAT mapper come back through the On...
// methods below. It is thus a stream and a stream owner at once, and the two sides meet it under
// different interfaces.
class TDatagramRendezvousSocket
    : public IRendezvousSocket,
      public IInputStreamImpl,
      public IOutputStreamImpl,
      public IInputStreamOwner,
      public IOutputStreamOwner,
      public IMessageQueueOwner,
      public INatMappingRequestor,
      public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
      public KVET::CComCoClass<TDatagramRendezvousSocket, &CLSID_DatagramRendezvousSocket> {
 public:
  // The map names the plain IInputStream and IOutputStream, not the Impl bases, so a client
  // queries for the interface and needs to know nothing of the helper class behind it.
  KVET_BEGIN_COM_MAP(TDatagramRendezvousSocket)
  KVET_COM_INTERFACE_ENTRY(IRendezvousSocket)
  KVET_COM_INTERFACE_ENTRY(IInputStream)
  KVET_COM_INTERFACE_ENTRY(IOutputStream)
  KVET_COM_INTERFACE_ENTRY(IInputStreamOwner)
  KVET_COM_INTERFACE_ENTRY(IOutputStreamOwner)
  KVET_COM_INTERFACE_ENTRY(IMessageQueueOwner)
  KVET_COM_INTERFACE_ENTRY(INatMappingRequestor)
  KVET_END_COM_MAP()

  enum { kIdle = 0, kMapping = 1, kBound = 2, kPeerSet = 3 };

  virtual ~TDatagramRendezvousSocket() = default;
  // The last release closes the socket. Close therefore has to bear a call on an object that was
  // never set up, and a second call after an explicit Close.
  void FinalRelease() { Close(); }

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

  HRESULT OnDataAvailable(IInputStream* stream, IUnknown* cookie) override;
  // Differs from the output stream's OnClosed in the type of the first parameter alone, so a call
  // that passes a bare null there would be ambiguous.
  HRESULT OnClosed(IInputStream* stream, IUnknown* cookie) override;
  HRESULT OnReadyForData(IOutputStream* stream, IUnknown* cookie) override;
  HRESULT OnClosed(IOutputStream* stream, IUnknown* cookie) override;
  HRESULT OnMessage(IMessageQueue* queue, IUnknown* item) override;
  HRESULT OnMappingComplete(uint16_t localPort, IUnknown* context, const char16_t* publicHost,
                            uint16_t publicPort) override;
  HRESULT OnMappingError(uint16_t localPort, IUnknown* context) override;

  HRESULT InternalRead(int32_t size, uint8_t* data, int32_t* read) override;
  HRESULT InternalWrite(int32_t size, const uint8_t* data, int32_t* written) override;

 private:
  HRESULT MakeSocket();
  void TellClosed();

  // A plain pointer that holds no reference: the owner has to outlive the socket or be replaced
  // through SetOwner first.
  IRendezvousSocketOwner* m_owner = nullptr;
  int m_state = kIdle;
  tagKemoCookie m_cookie{};
  QUIB::TBstr m_mappingServer;
  int32_t m_mappingPort = 0;
  QUIB::TBstr m_interface;
  QUIB::TBstr m_publicHost;
  int32_t m_publicPort = 0;
  // Counted references from here down. Members are destroyed in reverse order, the mapper first
  // and the proxy last, but FinalRelease has already run Close by then.
  KVET::CComPtr<IProxyDescriptor> m_proxy;
  KVET::CComPtr<IDatagramSocket> m_socket;
  KVET::CComPtr<IInputStream> m_input;
  KVET::CComPtr<IOutputStream> m_output;
  KVET::CComPtr<IMessageQueue> m_queue;
  KVET::CComPtr<IDatagramNatMapper> m_mapper;
};

}  // namespace ZOLT

#endif  // CORE_PEER_DATAGRAM_RENDEZVOUS_SOCKET_H
