// ZOLT::TRendezvousSession (CLSID_RendezvousSession): one peer connection agreed
// through rendezvous proposals. It keeps the configuration an agent gives it, the
// current proposal (as its owner), a table of peer sockets indexed by stream id (stream
// 0 is the primary connection), the TLS box of the primary stream when TLS is in use
// and the statistics of the attempt. The connection strategy decides how to reach the
// peer: listen and propose the address, connect to the peer's address, listen in turn
// and counter-propose (a reverse attempt), or go through the relay server; both sides
// confirm with the accept message. Every failure ends in one reset that reports stream
// 0 and the session as 0 with an error object saying why. Contract:
// interfaces/peer_session.h.
//
// Files, by one rule: rendezvous_session.cpp holds what the owner sets and asks and what
// the session keeps (configuration, state and queries, the stream and socket table,
// attach and detach, close and reset); rendezvous_session_strategy.cpp holds what moves
// an attempt on (start, accept and reject, proposals and their events, the choice of how
// to reach the peer, the accept exchange, TLS and the sockets' events).
//
// Threads: the session's thread only; nothing is locked.
#ifndef CORE_PEER_RENDEZVOUS_SESSION_H
#define CORE_PEER_RENDEZVOUS_SESSION_H

#include <vector>

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/peer/rendezvous_helpers.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_timer.h"
#include "interfaces/peer_session.h"
#include "interfaces/security_ssl.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TRendezvousSession
    : public IRendezvousSessionInternal,
      public IProposalOwner,
      public IRendezvousSocketOwner,
      public ISslBoxOwner,
      public ISslControl,
      public IMessageQueueOwner,
      public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
      public KVET::CComCoClass<TRendezvousSession, &CLSID_RendezvousSession> {
 public:
  KVET_BEGIN_COM_MAP(TRendezvousSession)
  KVET_COM_INTERFACE_ENTRY2(IRendezvousSession, IRendezvousSessionInternal)
  KVET_COM_INTERFACE_ENTRY(IRendezvousSessionInternal)
  KVET_COM_INTERFACE_ENTRY(IProposalOwner)
  KVET_COM_INTERFACE_ENTRY(IRendezvousSocketOwner)
  KVET_COM_INTERFACE_ENTRY(ISslBoxOwner)
  KVET_COM_INTERFACE_ENTRY(ISslControl)
  KVET_COM_INTERFACE_ENTRY(IMessageQueueOwner)
  KVET_END_COM_MAP()

  static constexpr int32_t kDefaultConnectTimeout = 6000;

  TRendezvousSession() = default;
  virtual ~TRendezvousSession() = default;
  TRendezvousSession(const TRendezvousSession&) = delete;
  TRendezvousSession& operator=(const TRendezvousSession&) = delete;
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
  HRESULT IsOriginator() override { return m_originator ? S_OK : S_FALSE; }
  HRESULT IsListener() override;
  HRESULT IsSecure() override { return m_secure ? S_OK : S_FALSE; }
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

  // IRendezvousSessionInternal.
  HRESULT Attach(IProposal* proposal, IRendezvousSocket* socket, bool listener) override;
  HRESULT Detach(IProposal** proposal, IRendezvousSocket** socket, bool* listener) override;

  // IProposalOwner.
  HRESULT OnProposalAcked(IProposal* proposal) override;
  HRESULT OnProposalError(IProposal* proposal, IError* error) override;
  HRESULT OnProposalAccepted(IProposal* proposal) override;
  HRESULT OnProposalRejected(IProposal* proposal, RejectReason reason, IBuffer* data) override;
  HRESULT OnProposalCountered(IProposal* old, IProposal* counter) override;
  HRESULT OnProposalTimeout(IProposal* proposal) override;
  HRESULT OnProposalCancelled(IProposal* proposal, CancelReason reason) override;

  // IRendezvousSocketOwner.
  HRESULT OnListening(IRendezvousSocket* socket) override;
  HRESULT OnConnectionEstablished(IRendezvousSocket* socket) override;
  HRESULT OnConnectionClosed(IRendezvousSocket* socket, SocketStatus status) override;

  // ISslBoxOwner, ISslControl.
  HRESULT OnSessionEstablished(ISslBox* box) override;
  HRESULT OnSessionClosed(ISslBox* box, SessionCloseReason reason) override;
  HRESULT OnCertificateVerify(ISslBox* box, IX509Certificate* certificate,
                              int32_t verdict) override;

  // IMessageQueueOwner: releases the sockets removed inside their own events.
  HRESULT OnMessage(IMessageQueue* queue, IUnknown* item) override;

 private:
  // Whether this side has counter-proposed (a reverse attempt), and whether its listening
  // socket then asks for a port mapping (this side alone behind an address translation).
  enum class EReverseAttempt : int32_t { None, Direct, Mapped };

  // Strategy.
  HRESULT StartProposal(RendezvousMode mode, bool counter);
  HRESULT Propose(const char16_t* address, int32_t port);
  HRESULT HandleProposal(IProposal* proposal);
  HRESULT HandleProposal2(IProposal* proposal, bool retry);
  HRESULT CompleteRendezvous();
  HRESULT StartSecurity();
  void InternalReject(RejectReason reason, int32_t category, int32_t code, int32_t subcode);
  void InternalCancel(CancelReason reason, int32_t category, int32_t code, int32_t subcode);
  void OnListeningFailed(SocketStatus status);
  bool SentByThisSide(IProposal* proposal) const;
  // A text field of a proposal ("" when it has none), and a time stamp set once.
  static QUIB::TBstr ReadText(IProposal* proposal, HRESULT (IProposal::*get)(char16_t**));
  static void Stamp(uint32_t& field);
  void TakeProposal(IProposal* proposal);

  // Streams.
  HRESULT NewSocket(RendezvousStreamType type, IRendezvousSocket** out);
  int32_t AddSocket(IRendezvousSocket* socket);
  int32_t IndexOf(IRendezvousSocket* socket) const;
  IRendezvousSocket* SocketAt(int32_t id) const;
  void RemoveAt(int32_t id);
  void RemoveAllStreams();
  void DropTls();

  // Ends and reports.
  void Reset();
  void ResetAndNotify(IError* error);
  void ResetAndNotify(int32_t category, int32_t code, int32_t subcode = 0);
  void GenerateStats();
  void ChangeState(RendezvousState state, IError* error);
  void ChangeStreamState(int32_t id, RendezvousState state, IError* error);
  bool Configurable() const { return m_state == RendezvousState_Closed; }

  GUID m_service{};
  tagKemoCookie m_cookie{};
  RendezvousState m_state = RendezvousState_Closed;
  // Configuration.
  RendezvousMode m_mode = RendezvousMode_Direct;
  QUIB::TBstr m_publicAddress;
  QUIB::TBstr m_localAddress;
  int32_t m_basePort = 0;
  QUIB::TBstr m_relayHost;
  int32_t m_relayPort = 0;
  QUIB::TBstr m_ownName;
  KVET::CComPtr<IProxyDescriptor> m_proxy;
  int32_t m_connectTimeout = kDefaultConnectTimeout;
  RendezvousSecurity m_security = RendezvousSecurity_None;
  KVET::CComPtr<IX509Certificate> m_acceptingCertificate;
  KVET::CComPtr<IX509Certificate> m_connectingCertificate;
  int32_t m_highest = 1;
  int32_t m_lowest = 1;
  // Flags of the attempt.
  bool m_originator = false;
  bool m_counterReason10 = false;
  bool m_listener = false;
  bool m_connected = false;
  bool m_accepted = false;
  bool m_relayed = false;
  bool m_secure = false;
  bool m_relayRetried = false;
  QUIB::TBstr m_remoteAddress;
  QUIB::TBstr m_peer;
  EReverseAttempt m_reverseAttempt = EReverseAttempt::None;
  int32_t m_version = 1;
  int32_t m_proposalTimeout = 0;
  std::vector<KVET::CComPtr<IRendezvousSocket>> m_streams;
  std::vector<KVET::CComPtr<IRendezvousSocket>> m_retired;
  KVET::CComPtr<IMessageQueue> m_queue;
  KVET::CComPtr<ISslBox> m_tls;
  KVET::CComPtr<IProposal> m_proposal;
  SRendezvousSessionStats m_stats;
  IRendezvousSessionOwner* m_owner = nullptr;
};

}  // namespace ZOLT

#endif  // CORE_PEER_RENDEZVOUS_SESSION_H
