// ZOLT::TSocketCache (CLSID_SocketCache): the pool of connected sockets behind the HTTP
// client. Hands out sockets connected to a host and port, plain or SSL; keeps sockets
// given back with keep-alive for reuse by requests for the same host, port and kind,
// with or without a proxy (75 s idle at most); limits the sockets it knows
// (4 by default) and queues requests beyond that, serving them in order as sockets come
// back; makes room by closing the oldest pooled socket. Plain sockets go direct or
// through the proxy descriptor; SSL sockets are CLSID_SslSocket with the SSL proxy and
// SSL control. Answers always come later: a pooled socket's reply is posted.
//
// Threads: the thread that created it (its message queue's); no locks.
#ifndef CORE_HTTP_SOCKET_CACHE_H
#define CORE_HTTP_SOCKET_CACHE_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/component/event_message.h"
#include "interfaces/class_ids.h"
#include "interfaces/http.h"
#include "interfaces/net_retry.h"
#include "interfaces/net_timer.h"
#include "runtime/bstr.h"
#include "runtime/typed_containers.h"

namespace ZOLT {

// Seconds a pooled socket may stay unused before it is closed.
constexpr int32_t kDefaultSocketCacheKeepAliveSeconds = 75;
constexpr int32_t kDefaultSocketCacheMaxSockets = 4;

class TSocketCache : public ISocketCache,
                     public ISocketOwner,
                     public IMessageQueueOwner,
                     public IActivityMonitorOwner,
                     public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                     public KVET::CComCoClass<TSocketCache, &CLSID_SocketCache> {
 public:
  KVET_BEGIN_COM_MAP(TSocketCache)
  KVET_COM_INTERFACE_ENTRY(ISocketCache)
  KVET_COM_INTERFACE_ENTRY(ISocketOwner)
  KVET_COM_INTERFACE_ENTRY(IMessageQueueOwner)
  KVET_COM_INTERFACE_ENTRY(IActivityMonitorOwner)
  KVET_END_COM_MAP()

  // A request waiting for a socket, or the one a socket is connecting for.
  struct SRequestInfo : public QUIB::TQuibAllocated {
    ISocketRequestor* requestor = nullptr;
    QUIB::TBstr host;
    int32_t port = 0;
    bool ssl = false;
    KVET::CComPtr<IUnknown> context;
  };
  // A socket the cache knows: connecting (pending set), in use, or pooled.
  struct SSocketInfo : public QUIB::TQuibAllocated {
    ~SSocketInfo() { delete pending; }
    KVET::CComPtr<ISocket> socket;
    QUIB::TBstr host;
    int32_t port = 0;
    bool ssl = false;
    int32_t generation = 0;
    bool pooled = false;
    SRequestInfo* pending = nullptr;  // owned
  };
  // The posted reply for a pooled socket.
  class TSocketReplyMessage : public KVET::TEventMessage<TSocketCache> {
   public:
    TSocketReplyMessage(TSocketCache* cache, ISocketRequestor* requestor, IUnknown* context,
                        ISocket* socket)
        : TEventMessage(cache), m_requestor(requestor), m_context(context), m_socket(socket) {}
    HRESULT Dispatch() override;

   private:
    KVET::CComPtr<ISocketRequestor> m_requestor;
    KVET::CComPtr<IUnknown> m_context;
    KVET::CComPtr<ISocket> m_socket;
  };

  TSocketCache() = default;
  TSocketCache(const TSocketCache&) = delete;
  TSocketCache& operator=(const TSocketCache&) = delete;
  // Makes the message queue and the activity monitor; E_FAIL when either fails.
  HRESULT FinalConstruct();
  void FinalRelease();

  HRESULT SetProxy(IProxyDescriptor* proxy) override;
  HRESULT GetProxy(IProxyDescriptor** out) override;
  HRESULT SetSslProxy(IProxyDescriptor* proxy) override;
  HRESULT GetSslProxy(IProxyDescriptor** out) override;
  HRESULT SetSslControl(ISslControl* control) override;
  HRESULT GetSslControl(ISslControl** out) override;
  HRESULT SetNetworkInterface(const char16_t* address) override;
  HRESULT GetNetworkInterface(char16_t** out) override;
  HRESULT SetMaxSockets(int32_t count) override;
  HRESULT GetMaxSockets(int32_t* out) override;
  HRESULT Clear() override;
  HRESULT RequestSocket(ISocketRequestor* requestor, const char16_t* host, int32_t port,
                        bool ssl, IUnknown* context) override;
  HRESULT ReleaseSocket(ISocket* socket, bool close) override;
  HRESULT CancelRequests(ISocketRequestor* requestor) override;

  HRESULT OnConnectionEstablished(ISocket* socket) override;
  HRESULT OnConnectionClosed(ISocket* socket, SocketStatus status) override;
  HRESULT OnMessage(IMessageQueue* queue, IUnknown* item) override;
  HRESULT OnIdle(IActivityMonitor* monitor, IUnknown* task) override;

 private:
  int32_t BusySockets() const { return m_table.GetCount() - m_idle.GetCount(); }
  int FindSocket(IUnknown* socket) const;
  // Serves request (taking it over): a pooled socket or a new connection.
  HRESULT ProcessRequest(SRequestInfo* request);
  SSocketInfo* TakePooled(const SRequestInfo& request);
  HRESULT MakeSocket(bool ssl, ISocket** out);
  // Clears the owner, closes and forgets the socket at index of the table.
  void CloseAt(int index);
  void Unpool(SSocketInfo* info);
  void ServeQueued();

  QUIB::TOwnedPtrArray<SRequestInfo> m_queue;
  QUIB::TTypedPtrArray<SSocketInfo*> m_idle;  // oldest first; entries owned by m_table
  QUIB::TOwnedPtrArray<SSocketInfo> m_table;
  KVET::CComPtr<IMessageQueue> m_messages;
  KVET::CComPtr<IActivityMonitor> m_monitor;
  KVET::CComPtr<IProxyDescriptor> m_proxy;
  KVET::CComPtr<IProxyDescriptor> m_sslProxy;
  ISslControl* m_sslControl = nullptr;
  QUIB::TBstr m_networkInterface;
  int32_t m_maxSockets = kDefaultSocketCacheMaxSockets;
  int32_t m_generation = 0;
};

}  // namespace ZOLT

#endif  // CORE_HTTP_SOCKET_CACHE_H
