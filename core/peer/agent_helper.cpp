/*
 * Turns an agent's stored settings and the signed-on user's record into configured rendezvous
 * sessions. The setters only store values, so a change affects sessions configured afterwards, not
 * those already made. CreateRendezvousSession makes the object and passes it to
 * InitRendezvousSession, which copies the settings into an SSessionFacts, lets ReadSessionFacts
 * complete or tighten them, and hands the result to the session.
 */
#include "core/peer/agent_helper.h"

#include <algorithm>

#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "interfaces/messaging_services.h"
#include "interfaces/net_proxy.h"
#include "interfaces/session_user.h"

namespace ZOLT {

namespace {
// The manager group of the statistics manager (IStatsManager).
constexpr int32_t kStatsManagerGroup = 0x0B;
}  // namespace

// Working values for configuring one session. Without a sign-on session the name, public address
// and proxy stay empty and the agent's own settings are used as they are.
struct TAgentHelper::SSessionFacts {
  QUIB::TBstr ownName;
  QUIB::TBstr publicAddress;
  QUIB::TBstr localAddress;
  RendezvousMode mode = RendezvousMode_Direct;
  KVET::CComPtr<IProxyDescriptor> proxy;
};

HRESULT TAgentHelper::Init(ISession* session, ITolvManagerInternal* manager,
                           IRendezvousChannel* channel) {
  m_session = session;
  m_manager = manager;
  m_channel = channel;
  return S_OK;
}

void TAgentHelper::FinalRelease(IAgent_Manager* agent) {
  // Runs while the agent is being destroyed, so the manager must not keep the pointer it gets
  // here.
  if (m_manager) m_manager->OnAgentDestroyed(agent);
  m_manager.Release();
  m_channel.Release();
  m_session.Release();
}

HRESULT TAgentHelper::SetRendezvousMode(RendezvousMode mode) {
  m_mode = mode;
  return S_OK;
}

HRESULT TAgentHelper::SetNetworkInterface(const char16_t* localAddress) {
  if (!m_networkInterface.TryAssign(localAddress)) return E_OUTOFMEMORY;
  return S_OK;
}

HRESULT TAgentHelper::SetPort(int32_t basePort) {
  m_basePort = basePort;
  return S_OK;
}

HRESULT TAgentHelper::SetKuvHostAndPort(const char16_t* host, int32_t port) {
  if (!m_relayHost.TryAssign(host)) return E_OUTOFMEMORY;
  // Changed after the host is stored, so a failed copy leaves the old port.
  m_relayPort = port;
  return S_OK;
}

HRESULT TAgentHelper::SetTurnHostAndPort(const char16_t* host, int32_t port) {
  if (!m_turnHost.TryAssign(host)) return E_OUTOFMEMORY;
  m_turnPort = port;
  return S_OK;
}

HRESULT TAgentHelper::SetSecurity(RendezvousSecurity security, IX509Certificate* acceptingSide,
                                  IX509Certificate* connectingSide) {
  // InitRendezvousSession does not read this value: it takes the security level as a parameter and
  // only the two certificates from here.
  m_security = security;
  m_acceptingCertificate = acceptingSide;
  m_connectingCertificate = connectingSide;
  return S_OK;
}

HRESULT TAgentHelper::SetConnectTimeout(int32_t milliseconds) {
  // A negative value means not set: SetConnectTimeout is then not called on the session, whereas 0
  // is passed on.
  m_connectTimeout = milliseconds;
  return S_OK;
}

HRESULT TAgentHelper::CreateProposal(const GUID& service, const char16_t* invitation,
                                     const char16_t* language, IProposal** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComPtr<IProposal> proposal;
  // The pointer is tested as well as the result, since it is used right below.
  if (!m_channel || FAILED(m_channel->CreateProposal(service, &proposal)) || !proposal)
    return E_FAIL;
  proposal->SetInvitation(invitation);
  proposal->SetLanguage(language);
  *out = proposal.Detach();
  return S_OK;
}

HRESULT TAgentHelper::CreateProposal(const char16_t* invitation, const char16_t* language,
                                     IProposal** out) {
  return CreateProposal(m_agentGuid, invitation, language, out);
}

// What the sign-on session says of this instance: its name, real address and proxy,
// the actual network interface when none is set, relayed-only parental control.
HRESULT TAgentHelper::ReadSessionFacts(SSessionFacts& facts) const {
  KVET::CComPtr<IUser> self;
  // Any of these lookups failing stops the configuration, but a successful GetProxy that yields
  // null just means no proxy.
  if (FAILED(m_session->GetInstanceInfo(0, &self)) || !self ||
      FAILED(self->GetScreenName(facts.ownName.GetBstrPtr())) ||
      FAILED(self->GetRealIpAddress(facts.publicAddress.GetBstrPtr(), nullptr)) ||
      FAILED(m_session->GetProxy(&facts.proxy)))
    return E_FAIL;
  if (facts.localAddress.IsEmpty() &&
      FAILED(m_session->GetActualNetworkInterface(facts.localAddress.GetBstrPtr())))
    return E_FAIL;
  uint32_t parental = 0;
  // Unreadable parental controls are ignored. A value of 0x401 has the flag and replaces the
  // agent's mode with relayed; 0x3FF does not.
  if (SUCCEEDED(self->GetParentalControls(&parental)) && (parental & kRelayOnlyFlag) != 0)
    facts.mode = RendezvousMode_Relayed;
  // The maximum can tighten the mode but not loosen it: direct becomes propose-only behind a plain
  // proxy, while relayed stays relayed. This needs the RendezvousMode values to rise from direct
  // through propose-only to relayed.
  if (facts.proxy) facts.mode = std::max(facts.mode, LeastModeBehind(facts.proxy));
  return S_OK;
}

// A user behind a proxy never listens or announces a local address: peer connections go
// out through the proxy, or through the relay when the proxy (an HTTP tunnel) cannot
// carry them.
RendezvousMode TAgentHelper::LeastModeBehind(IProxyDescriptor* proxy) {
  KVET::CComPtr<IUnknown> tunnel;
  // The result is not needed: the pointer stays null when the proxy does not offer the tunnel
  // interface, and its presence is the whole answer.
  proxy->QueryInterface(IID_IHttpTunnel, reinterpret_cast<void**>(&tunnel));
  return tunnel ? RendezvousMode_Relayed : RendezvousMode_ProposeOnly;
}

HRESULT TAgentHelper::InitRendezvousSession(IRendezvousSession* session, IProposal* proposal,
                                            const char16_t* peer, RendezvousSecurity security) {
  if (!session) return E_POINTER;
  SSessionFacts facts;
  facts.localAddress = m_networkInterface;
  facts.mode = m_mode;
  if (m_session && FAILED(ReadSessionFacts(facts))) return E_FAIL;
  // The chain stops at the first failure and leaves the session partly configured, so a caller
  // should drop it rather than use it.
  if (FAILED(session->SetSecurity(security, m_acceptingCertificate, m_connectingCertificate)) ||
      FAILED(session->Init(proposal, peer)) ||
      FAILED(session->SetConfiguration(facts.mode, facts.publicAddress.GetString(),
                                       facts.localAddress.GetString(), m_basePort,
                                       m_relayHost.GetString(), m_relayPort,
                                       facts.ownName.GetString(), facts.proxy)) ||
      (m_connectTimeout >= 0 && FAILED(session->SetConnectTimeout(m_connectTimeout))))
    return E_FAIL;
  return S_OK;
}

HRESULT TAgentHelper::CreateRendezvousSession(IProposal* proposal, const char16_t* peer,
                                              RendezvousSecurity security,
                                              IRendezvousSession** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComPtr<IRendezvousSession> session;
  if (FAILED(DwemCreateSimpleInstance(CLSID_RendezvousSession, IID_IRendezvousSession,
                                      reinterpret_cast<void**>(&session))) ||
      !session || FAILED(InitRendezvousSession(session, proposal, peer, security))) {
    // The session is null here when creation itself failed; otherwise its owner is cleared before
    // the local reference lets it go.
    if (session) session->SetOwner(nullptr);
    return E_FAIL;
  }
  *out = session.Detach();
  return S_OK;
}

HRESULT TAgentHelper::SendStats(int32_t reportType, IBuffer* data, bool sampled) {
  KVET::CComPtr<IStatsManager> stats;
  if (!m_session ||
      FAILED(m_session->GetManager(kStatsManagerGroup, nullptr, IID_IStatsManager,
                                   reinterpret_cast<void**>(&stats))) ||
      !stats)
    return E_FAIL;
  return stats->SendStatsBuffer(reportType, data, sampled);
}

}  // namespace ZOLT
