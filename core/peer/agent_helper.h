// What every rendezvous agent shares. TAgentHelper keeps an agent's settings (mode,
// network interface, base port, relay, TURN server, security and certificates, connect
// time-out) and the sign-on session, message service manager and rendezvous channel
// it was given; it makes proposals for the agent's service and rendezvous sessions
// configured from those settings and the session's own record, and sends statistics
// records. IAgentImpl<I, &guid> implements IAgent_Manager and IAgent (through I, the
// agent's own interface) over one helper; an agent derives from it and calls
// AgentFinalRelease from its FinalRelease, which tells the manager the agent goes (the
// manager holds agents weakly).
//
// Threads: the session's thread only.
#ifndef CORE_PEER_AGENT_HELPER_H
#define CORE_PEER_AGENT_HELPER_H

#include "core/component/com_ptr.h"
#include "interfaces/messaging_tolv.h"
#include "interfaces/peer_agents.h"
#include "interfaces/peer_session.h"
#include "interfaces/session_session.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TAgentHelper {
 public:
  explicit TAgentHelper(const GUID& agentGuid) : m_agentGuid(agentGuid) {}
  TAgentHelper(const TAgentHelper&) = delete;
  TAgentHelper& operator=(const TAgentHelper&) = delete;

  // Keeps all three (references); 0.
  HRESULT Init(ISession* session, ITolvManagerInternal* manager, IRendezvousChannel* channel);
  // Tells the manager, when one is held, that the agent goes; then lets go of all three.
  void FinalRelease(IAgent_Manager* agent);

  // The settings; each 0.
  HRESULT SetRendezvousMode(RendezvousMode mode);
  HRESULT SetNetworkInterface(const char16_t* localAddress);
  HRESULT SetPort(int32_t basePort);
  HRESULT SetKuvHostAndPort(const char16_t* host, int32_t port);
  HRESULT SetTurnHostAndPort(const char16_t* host, int32_t port);
  HRESULT SetSecurity(RendezvousSecurity security, IX509Certificate* acceptingSide,
                      IX509Certificate* connectingSide);
  HRESULT SetConnectTimeout(int32_t milliseconds);

  // A new proposal for a service (or the agent's own), with invitation and language;
  // the caller gets one reference. E_POINTER for a null out, E_FAIL when the
  // channel cannot make one (or Init was not called).
  HRESULT CreateProposal(const GUID& service, const char16_t* invitation,
                         const char16_t* language, IProposal** out);
  HRESULT CreateProposal(const char16_t* invitation, const char16_t* language, IProposal** out);
  // Configures a session: security, then Init(proposal, peer), then the configuration
  // (own name, public address and proxy from the sign-on instance, the actual network
  // interface when none is set, relayed for parental-control bit 0x400, at least
  // propose-only behind a proxy and relayed behind an HTTP tunnel), then the
  // connect time-out when one (0 or more) is set. E_FAIL on any failure.
  HRESULT InitRendezvousSession(IRendezvousSession* session, IProposal* proposal,
                                const char16_t* peer, RendezvousSecurity security);
  // A new CLSID_RendezvousSession configured as above; E_FAIL (nothing handed out)
  // when either step fails.
  HRESULT CreateRendezvousSession(IProposal* proposal, const char16_t* peer,
                                  RendezvousSecurity security, IRendezvousSession** out);
  // The statistics manager's SendStatsBuffer; E_FAIL without a session or manager.
  HRESULT SendStats(int32_t reportType, IBuffer* data, bool sampled);

  const GUID& AgentGuid() const { return m_agentGuid; }
  ISession* Session() const { return m_session; }
  ITolvManagerInternal* Manager() const { return m_manager; }
  IRendezvousChannel* Channel() const { return m_channel; }
  RendezvousSecurity Security() const { return m_security; }
  const QUIB::TBstr& RelayHost() const { return m_relayHost; }
  int32_t RelayPort() const { return m_relayPort; }
  const QUIB::TBstr& TurnHost() const { return m_turnHost; }
  int32_t TurnPort() const { return m_turnPort; }

  // The parental-control flag that makes every session relayed.
  static constexpr uint32_t kRelayOnlyFlag = 0x400;

 private:
  struct SSessionFacts;
  HRESULT ReadSessionFacts(SSessionFacts& facts) const;
  static RendezvousMode LeastModeBehind(IProxyDescriptor* proxy);

  GUID m_agentGuid;
  KVET::CComPtr<ISession> m_session;
  KVET::CComPtr<ITolvManagerInternal> m_manager;
  KVET::CComPtr<IRendezvousChannel> m_channel;
  RendezvousMode m_mode = RendezvousMode_Direct;
  RendezvousSecurity m_security = RendezvousSecurity_None;
  KVET::CComPtr<IX509Certificate> m_acceptingCertificate;
  KVET::CComPtr<IX509Certificate> m_connectingCertificate;
  QUIB::TBstr m_networkInterface;
  int32_t m_basePort = 0;
  QUIB::TBstr m_relayHost;
  int32_t m_relayPort = 0;
  QUIB::TBstr m_turnHost;
  int32_t m_turnPort = 0;
  int32_t m_connectTimeout = -1;
};

// IAgent_Manager (the primary table) and IAgent over one TAgentHelper made with the
// agent's GUID. I is the agent's own interface (derived from IAgent).
template <class I, const GUID* kAgentGuid>
class IAgentImpl : public IAgent_Manager, public I {
 public:
  IAgentImpl() : m_agentHelper(*kAgentGuid) {}

  HRESULT SetRendezvousMode(RendezvousMode mode) override {
    return m_agentHelper.SetRendezvousMode(mode);
  }
  HRESULT SetNetworkInterface(const char16_t* localAddress) override {
    return m_agentHelper.SetNetworkInterface(localAddress);
  }
  HRESULT SetPort(int32_t basePort) override { return m_agentHelper.SetPort(basePort); }
  HRESULT SetKuvHostAndPort(const char16_t* host, int32_t port) override {
    return m_agentHelper.SetKuvHostAndPort(host, port);
  }
  HRESULT SetTurnHostAndPort(const char16_t* host, int32_t port) override {
    return m_agentHelper.SetTurnHostAndPort(host, port);
  }
  HRESULT SetSecurity(RendezvousSecurity security, IX509Certificate* acceptingSide,
                      IX509Certificate* connectingSide) override {
    return m_agentHelper.SetSecurity(security, acceptingSide, connectingSide);
  }
  HRESULT SetConnectTimeout(int32_t milliseconds) override {
    return m_agentHelper.SetConnectTimeout(milliseconds);
  }
  HRESULT Init(ISession* session, ITolvManagerInternal* manager,
               IRendezvousChannel* channel) override {
    return m_agentHelper.Init(session, manager, channel);
  }
  HRESULT OnManagerStateChange(ITolvManagerInternal*, ConnectionState, IError*) override {
    return S_OK;
  }

 protected:
  void AgentFinalRelease() { m_agentHelper.FinalRelease(this); }

  TAgentHelper m_agentHelper;
};

}  // namespace ZOLT

#endif  // CORE_PEER_AGENT_HELPER_H
