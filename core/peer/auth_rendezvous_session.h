// ZOLT::TAuthRendezvousSession: a rendezvous session whose every stream first proves
// that both ends belong to the same rendezvous exchange. It wraps a plain
// CLSID_RendezvousSession (of which it is the owner) and passes its calls on; when a
// stream of the inner session connects it puts a TStream wrapper in front of it. The
// side that did not originate the exchange sends a 27-byte request shaped like a SOCKS5
// connect whose host name is the SHA-1 digest of the exchange's cookie and both
// normalized screen names (the originator's first); the originator checks it and
// answers with a 10-byte reply. Only then is the stream (and for stream 0 the session)
// reported as 500 and its bytes passed through. A failed handshake reports that stream
// (and for stream 0 the session) as 0 with error 10, 1, and one that has not ended
// within the connect time-out (a peer that connected and says nothing) as 0 with error
// 10, 3; the inner session stays as it is until the owner closes it. Contract:
// interfaces/peer_session.h.
//
// Made by Create only (no class id). When the session goes it detaches its wrappers:
// a wrapper still held by a caller then reports nothing and moves 0 bytes.
//
// Threads: the session's thread only; the inner streams' events arrive there.
#ifndef CORE_PEER_AUTH_RENDEZVOUS_SESSION_H
#define CORE_PEER_AUTH_RENDEZVOUS_SESSION_H

#include <array>
#include <cstdint>
#include <vector>

#include "core/component/com_object.h"
#include "core/component/com_ptr.h"
#include "core/net/stream_impl.h"
#include "interfaces/net_timer.h"
#include "interfaces/peer_session.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TAuthRendezvousSession : public IRendezvousSession,
                               public IRendezvousSessionOwner,
                               public KVET::CComObjectRootEx<KVET::CComSingleThreadModel> {
 public:
  KVET_BEGIN_COM_MAP(TAuthRendezvousSession)
  KVET_COM_INTERFACE_ENTRY(IRendezvousSession)
  KVET_COM_INTERFACE_ENTRY(IRendezvousSessionOwner)
  KVET_END_COM_MAP()

  static constexpr int32_t kDigestSize = 20;
  static constexpr int32_t kRequestSize = 27;
  static constexpr int32_t kReplySize = 10;
  using TDigest = std::array<uint8_t, kDigestSize>;

  class TStream;

  // A new session with its inner session; the caller gets one reference. E_POINTER for
  // a null out; the inner session's creation failure as it came.
  static HRESULT Create(IRendezvousSession** out);
  // The digest both ends compute: SHA-1 over the cookie, the originator's name and the
  // other name (both normalized, as UTF-8).
  static TDigest ComputeDigest(const tagKemoCookie& cookie, const QUIB::TBstr& originator,
                               const QUIB::TBstr& other);

  TAuthRendezvousSession() = default;
  virtual ~TAuthRendezvousSession() = default;
  TAuthRendezvousSession(const TAuthRendezvousSession&) = delete;
  TAuthRendezvousSession& operator=(const TAuthRendezvousSession&) = delete;
  HRESULT FinalConstruct();
  void FinalRelease();

  // IRendezvousSession.
  HRESULT Init(IProposal* proposal, const char16_t* peer) override;
  HRESULT SetOwner(IRendezvousSessionOwner* owner) override;
  HRESULT SetConfiguration(RendezvousMode mode, const char16_t* publicAddress,
                           const char16_t* localAddress, int32_t port, const char16_t* relayHost,
                           int32_t relayPort, const char16_t* ownScreenName,
                           IProxyDescriptor* proxy) override;
  HRESULT SetConnectTimeout(int32_t milliseconds) override;
  HRESULT SetSecurity(RendezvousSecurity security, IX509Certificate* acceptingSide,
                      IX509Certificate* connectingSide) override;
  HRESULT SetSupportedVersions(int32_t highest, int32_t lowest) override;
  HRESULT Start(IBuffer* serviceData, int32_t proposalTimeoutSeconds) override;
  HRESULT Accept(IBuffer* serviceData) override;
  HRESULT Reject(RejectReason reason) override;
  HRESULT GetState(RendezvousState* out) override;
  HRESULT GetScreenName(char16_t** out) override;
  HRESULT IsOriginator() override;
  HRESULT IsListener() override;
  HRESULT IsSecure() override;
  HRESULT GetNegotiatedVersion(int32_t* out) override;
  HRESULT GetRendezvousMode(RendezvousMode* out) override;
  HRESULT GetPrimaryStreams(IInputStream** input, IOutputStream** output) override;
  HRESULT GetStream(int32_t id, IInputStream** input, IOutputStream** output) override;
  HRESULT GetStreamLocalAddress(int32_t id, char16_t** address, int32_t* port) override;
  HRESULT AddStream(RendezvousStreamType type, int32_t* id) override;
  HRESULT AcceptStream(RendezvousStreamType type, int32_t port, int32_t* id) override;
  HRESULT CompleteStream(int32_t id, int32_t port) override;
  HRESULT SetStreamNoDelay(int32_t id, bool on) override;
  HRESULT RemoveStream(int32_t id) override;
  HRESULT DumpCookie(int32_t id, IBuffer* buffer) override;
  HRESULT VerifyCookie(int32_t id, const tagKemoCookie& cookie) override;
  HRESULT SendDataProposal(IBuffer* serviceData, int32_t timeoutSeconds) override;
  HRESULT Close() override;
  HRESULT DumpStats(IBuffer* buffer, bool* succeeded) override;

  // IRendezvousSessionOwner: the inner session's events.
  HRESULT OnStateChange(IRendezvousSession* session, RendezvousState state,
                        IError* error) override;
  HRESULT OnStreamStateChange(IRendezvousSession* session, int32_t id, RendezvousState state,
                              IError* error) override;
  HRESULT OnDataProposal(IRendezvousSession* session, IBuffer* serviceData) override;

  // A wrapper's handshake ended: reports its stream (and for stream 0 the session) as
  // 500, or as 0 with error 10 and the code (RendezvousError_Error or _Timeout). A
  // wrapper no longer in the table reports nothing.
  void HandleStreamResult(TStream* stream, bool success, int32_t code);

  // How long a handshake may take when no connect time-out is set.
  static constexpr int32_t kDefaultHandshakeLimitMs = 6000;

 private:
  void CreateStream(int32_t id);
  int32_t IndexOf(const TStream* stream) const;

  KVET::CComPtr<IRendezvousSession> m_inner;
  QUIB::TBstr m_ownName;
  QUIB::TBstr m_peerName;
  tagKemoCookie m_cookie{};
  std::vector<KVET::CComPtr<KVET::CComObject<TStream>>> m_streams;
  IRendezvousSessionOwner* m_owner = nullptr;
  int32_t m_handshakeLimitMs = kDefaultHandshakeLimitMs;  // the connect time-out
};

// One stream's wrapper: runs the handshake over the inner streams, then passes bytes
// straight through. Before it is open (and once detached) it reads and writes nothing.
class TAuthRendezvousSession::TStream
    : public IInputStreamImpl,
      public IOutputStreamImpl,
      public IInputStreamOwner,
      public IOutputStreamOwner,
      public ITimerOwner,
      public KVET::CComObjectRootEx<KVET::CComSingleThreadModel> {
 public:
  KVET_BEGIN_COM_MAP(TStream)
  KVET_COM_INTERFACE_ENTRY(IInputStream)
  KVET_COM_INTERFACE_ENTRY(IOutputStream)
  KVET_COM_INTERFACE_ENTRY(IInputStreamOwner)
  KVET_COM_INTERFACE_ENTRY(IOutputStreamOwner)
  KVET_END_COM_MAP()

  enum EState : int32_t {
    kSendingRequest = 0,
    kWaitingRequest = 1,
    kSendingReply = 2,
    kWaitingReply = 3,
    kOpen = 4,
    kFailed = 5
  };

  TStream() = default;
  virtual ~TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;
  void FinalRelease() { Detach(); }

  // Takes over both inner streams and starts: the originator waits for the request,
  // the other side sends it; the handshake must end within limitMs (0: no limit). The
  // session is told of the result (raw pointer).
  void Init(TAuthRendezvousSession* session, bool waitForRequest, IInputStream* input,
            IOutputStream* output, const TDigest& digest, int32_t limitMs);
  // Lets go of the inner streams and of the session; nothing is reported after.
  void Detach();
  EState State() const { return m_state; }

  // The helpers' SetOwner, one per direction.
  using IInputStreamImpl::SetOwner;
  using IOutputStreamImpl::SetOwner;

  // IInputStreamImpl, IOutputStreamImpl.
  HRESULT InternalRead(int32_t size, uint8_t* data, int32_t* read) override;
  HRESULT InternalWrite(int32_t size, const uint8_t* data, int32_t* written) override;

  // IInputStreamOwner, IOutputStreamOwner: the inner streams' events.
  HRESULT OnDataAvailable(IInputStream* stream, IUnknown* cookie) override;
  HRESULT OnClosed(IInputStream* stream, IUnknown* cookie) override;
  HRESULT OnReadyForData(IOutputStream* stream, IUnknown* cookie) override;
  HRESULT OnClosed(IOutputStream* stream, IUnknown* cookie) override;
  // ITimerOwner: the handshake's limit passed.
  HRESULT OnTimer(ITimer* timer) override;

 private:
  static constexpr int32_t kMaxMessage = kRequestSize;

  void SendConnect();
  void SendReply();
  void SendMessage(const uint8_t* bytes, int32_t size);
  // Writes what is left of the message; true when all of it is written.
  bool ContinueSending();
  // Reads what is missing of an n-byte message; true once it is complete.
  bool ReadMessage(int32_t size);
  void HandleConnect();
  void HandleReply();
  void Finish(bool success, int32_t code = RendezvousError_Error);
  void DropTimer();

  EState m_state = kFailed;
  KVET::CComPtr<IInputStream> m_input;
  KVET::CComPtr<IOutputStream> m_output;
  std::array<uint8_t, kMaxMessage> m_received{};
  int32_t m_receivedSize = 0;
  std::array<uint8_t, kMaxMessage> m_sending{};
  int32_t m_sendingSize = 0;
  int32_t m_sent = 0;
  TDigest m_digest{};
  TAuthRendezvousSession* m_session = nullptr;
  KVET::CComPtr<ITimer> m_timer;
};

}  // namespace ZOLT

#endif  // CORE_PEER_AUTH_RENDEZVOUS_SESSION_H
