// ZOLT::THttpRequest (CLSID_HttpRequest): one HTTP exchange for the HTTP client. Takes a
// connected socket from the socket cache, writes the head (Host and Content-Length set,
// the whole URL as target when the cache has a proxy) and the body, reads the response
// with an HTTP receiver, follows up to kHttpMaxRedirects redirects (never from https to
// http), answers a forward proxy's 407 with Basic or NTLM credentials (a 407 through a
// tunnelling hop or TLS is the far end's and fails the request), fails after a whole
// timer tick without response bytes, and gives the socket back (kept alive when both
// sides agreed). A response body beyond the body limit fails the exchange before it is
// collected. The request keeps its own copy of the body; that copy and the written
// request are wiped once the exchange is done or has failed. Events reach the owner
// later than Send.
//
// Threads: the thread of the client that made it; no locks.
#ifndef CORE_HTTP_HTTP_REQUEST_H
#define CORE_HTTP_HTTP_REQUEST_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/http/http_receiver.h"
#include "interfaces/class_ids.h"
#include "interfaces/http.h"
#include "interfaces/net_spool.h"
#include "interfaces/net_timer.h"
#include "runtime/bstr.h"

namespace ZOLT {

// Redirects one request follows before it fails with category 9 code 1.
constexpr int32_t kHttpMaxRedirects = 10;
// Codes of error category 9 (Http).
constexpr int32_t kHttpErrorBadRedirect = 1;
constexpr int32_t kHttpErrorRequestTimeout = 2;
constexpr int32_t kHttpErrorBodyTooLarge = 3;

class THttpRequest : public IHttpRequest,
                     public ISocketRequestor,
                     public ISocketOwner,
                     public ITimerOwner,
                     public IHttpReceiverOwner,
                     public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                     public KVET::CComCoClass<THttpRequest, &CLSID_HttpRequest> {
 public:
  KVET_BEGIN_COM_MAP(THttpRequest)
  KVET_COM_INTERFACE_ENTRY(IHttpRequest)
  KVET_COM_INTERFACE_ENTRY(ISocketRequestor)
  KVET_COM_INTERFACE_ENTRY(ISocketOwner)
  KVET_COM_INTERFACE_ENTRY(ITimerOwner)
  KVET_COM_INTERFACE_ENTRY(IHttpReceiverOwner)
  KVET_END_COM_MAP()

  enum EState {
    kNew = 0,
    kWaitingForSocket = 1,
    kRequestWritten = 2,
    kDelivering = 3,
    kReadingRedirect = 4,
    kReadingProxyDemand = 5,
    kFinished = 6
  };

  THttpRequest() = default;
  THttpRequest(const THttpRequest&) = delete;
  THttpRequest& operator=(const THttpRequest&) = delete;
  void FinalRelease();

  HRESULT Send(IHttpRequestOwner* owner, ISocketCache* cache, IHttpHeader* header, IBuffer* body,
               IUnknown* context, int32_t timeout) override;
  HRESULT Cancel() override;
  HRESULT GetReplyHeader(IHttpHeader** out) override;
  HRESULT GetReplyPayloadStream(IInputStream** out) override;
  HRESULT GetReplyPayloadBuffer(IBuffer** out) override;
  HRESULT SetMaxBodyBytes(int32_t bytes) override;

  HRESULT OnSocketReply(IUnknown* context, ISocket* socket) override;
  HRESULT OnSocketError(IUnknown* context, SocketStatus status) override;
  HRESULT OnConnectionEstablished(ISocket* socket) override;
  HRESULT OnConnectionClosed(ISocket* socket, SocketStatus status) override;
  HRESULT OnTimer(ITimer* timer) override;
  HRESULT OnHeaderReceived(IHttpReceiver* receiver, IHttpHeader* header,
                           IOutputStream** body) override;
  HRESULT OnPayloadReceived(IHttpReceiver* receiver) override;
  HRESULT OnError(IHttpReceiver* receiver, HttpError error) override;

  // Proxy authentication (http_request_auth.cpp): 0 when the request went out again,
  // 1 after the request failed.
  HRESULT DoBasicAuthorization(const QUIB::TBstr& parameter);
  HRESULT DoNtlmAuthorization(const QUIB::TBstr& parameter);

 private:
  HRESULT OpenConnection();
  HRESULT StartTimer(int32_t timeout);
  HRESULT WriteRequest();
  void FollowRedirect();
  bool ProxyReadsTheRequest() const;
  void AnswerProxyDemand();
  void ReturnSocket(bool close);
  void WipeRequest();
  void Fail(ErrorCategory category, int32_t code);
  bool IsHeadRequest();

  EState m_state = kNew;
  IHttpRequestOwner* m_owner = nullptr;
  KVET::CComPtr<IUnknown> m_context;
  KVET::CComPtr<ISocketCache> m_cache;
  KVET::CComPtr<IProxyDescriptor> m_proxy;
  KVET::CComPtr<IHttpHeader> m_header;
  KVET::CComPtr<IBuffer> m_body;     // the request's own copy of the body
  KVET::CComPtr<IBuffer> m_written;  // the head and body last handed to the spool
  KVET::CComPtr<IHttpHeader> m_replyHeader;
  KVET::CComPtr<IInputStream> m_replyStream;
  KVET::CComPtr<IOutputStream> m_replyStreamInput;
  KVET::CComPtr<IBuffer> m_replyBuffer;
  KVET::CComPtr<ISocket> m_socket;
  KVET::CComPtr<IBufferSpool> m_spool;
  KVET::CComPtr<IHttpReceiver> m_receiver;
  KVET::CComPtr<ITimer> m_timer;
  bool m_keepAlive = false;
  bool m_https = false;
  int32_t m_authStep = 0;
  int32_t m_redirects = 0;
  int32_t m_maxBody = kHttpDefaultMaxBodyBytes;
};

}  // namespace ZOLT

#endif  // CORE_HTTP_HTTP_REQUEST_H
