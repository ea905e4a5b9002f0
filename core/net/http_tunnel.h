// ZOLT::THttpTunnel (CLSID_HttpTunnel): the client end of the HTTP tunnel, a proxy hop
// whose sockets are logical streams carried in plain HTTP requests to a tunnel server:
// GET /hello opens a session, a long-polling GET /monitor fetches what the server has
// for the client, and every frame the client sends goes in its own POST /data. Frames
// are a U16 length and a KEMO command of group 0x443. The requests go through the HTTP
// client (CLSID_HttpClient), through the next hop's HTTP proxy when one is set.
//
// A body that cannot be parsed ends the session with TunnelClosed; a request the HTTP
// client refuses at once ends it too (Error for the hello). Answers to requests of an
// earlier session are ignored once a new session has begun. Stream ids are 16 bits and
// skip the ids in use.
//
// Threads: the thread that uses it; the HTTP client answers there. Ownership: the
// sockets hold the tunnel; the tunnel knows them raw until they detach.
// Contract: interfaces/net_proxy.h, interfaces/net_tunnel.h.
#ifndef CORE_NET_HTTP_TUNNEL_H
#define CORE_NET_HTTP_TUNNEL_H

#include "core/component/class_factory.h"
#include "core/net/proxy_descriptor.h"
#include "interfaces/class_ids.h"
#include "interfaces/http.h"
#include "interfaces/net_tunnel.h"
#include "runtime/typed_containers.h"

namespace ZOLT {

class THttpTunnel : public TProxyDescriptorImpl<IHttpTunnelInternal>,
                    public IHttpRequestor,
                    public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                    public KVET::CComCoClass<THttpTunnel, &CLSID_HttpTunnel> {
 public:
  KVET_BEGIN_COM_MAP(THttpTunnel)
  KVET_COM_INTERFACE_ENTRY(IProxyDescriptor)
  KVET_COM_INTERFACE_ENTRY(IHttpTunnel)
  KVET_COM_INTERFACE_ENTRY(IHttpTunnelInternal)
  KVET_COM_INTERFACE_ENTRY(IHttpRequestor)
  KVET_END_COM_MAP()

  // Kinds of request.
  enum { kHello = 1, kData = 2, kMonitor = 3 };
  static constexpr uint16_t kGroup = 0x443;
  static constexpr int32_t kMaxPiece = 512;
  static constexpr uint32_t kMaxStreamId = 0xFFFF;

  virtual ~THttpTunnel() = default;
  HRESULT FinalConstruct();
  void FinalRelease();

  // IProxyDescriptor.
  HRESULT CreateSocket(ISocket** out) override;
  HRESULT CreateInitiator(IProxyInitiator** out) override;
  // IHttpTunnel.
  HRESULT Init(const char16_t* host, int32_t port, const char16_t* user, const char16_t* password,
               const char16_t* userAgent, int32_t requestTimeout) override;
  // IHttpTunnelInternal.
  HRESULT Startup(const char16_t* localInterface) override;
  HRESULT Shutdown() override;
  HRESULT GetState(HttpTunnelState* state) override;
  HRESULT GetActualNetworkInterface(char16_t** address) override;
  HRESULT ConnectStream(uint32_t id, const char16_t* host, int32_t port) override;
  HRESULT DisconnectStream(uint32_t id) override;
  HRESULT SendData(uint32_t id, int32_t size, const uint8_t* data) override;
  HRESULT DetachStream(uint32_t id) override;

  // The User-Agent of every request (empty: none); the getter returns a copy.
  virtual HRESULT SetUserAgent(const char16_t* agent);
  virtual HRESULT GetUserAgent(char16_t** agent);

  // IHttpRequestor.
  HRESULT OnResponse(IHttpClient* client, IHttpHeader* header, IUnknown* payload,
                     IUnknown* context) override;
  HRESULT OnError(IHttpClient* client, IError* error, IUnknown* context) override;

  // Socket statuses of the hello's connection as tunnel statuses: 2→13, 3→14, 4→15,
  // 5→16, 6→17, others unchanged.
  static SocketStatus HostToTunnel(int32_t code);

 private:
  class TContext;
  enum class ENotice { kStartup, kUp, kDown };

  HRESULT CreateHeader(const char16_t* method, const char16_t* path, IHttpHeader** out);
  HRESULT Send(IHttpHeader* header, int kind, IBuffer* body, uint32_t flags);
  HRESULT IssueMonitorRequest();
  HRESULT IssueDataRequest(IBuffer* body);
  HRESULT SendFrame(uint16_t type, uint32_t id, const char16_t* host, int32_t port,
                    int32_t size, const uint8_t* data);
  HRESULT ProcessData();
  HRESULT ParseFrame(IBuffer* body);
  void ParseHello(IBuffer* body, int32_t end);
  HRESULT ParseStatus(IBuffer* body, int32_t end, uint16_t type);
  HRESULT ParseData(IBuffer* body, int32_t end);
  ITunneledSocket* FindStream(uint32_t id);
  void ReportTunnelUp();
  void ReportTunnelDown(SocketStatus status);
  void Notify(ENotice notice, SocketStatus status);

  HttpTunnelState m_state = HttpTunnelState_Down;
  uint32_t m_counter = 0;
  QUIB::TBstr m_userAgent;
  bool m_keepAlive = true;
  // Counts the sessions begun; an answer to a request of an earlier session is ignored
  // once a new one has started.
  uint32_t m_session = 0;
  QUIB::TBstr m_sessionId;
  int32_t m_seq = 0;
  KVET::CComPtr<IHttpClient> m_client;
  QUIB::TTypedPtrMap<QUIB::TPtrFromIntMap<uint32_t>, uint32_t, ITunneledSocket*> m_streams;
  bool m_processing = false;
  QUIB::TTypedComPtrList<IBuffer*> m_replies;
};

}  // namespace ZOLT

#endif  // CORE_NET_HTTP_TUNNEL_H
