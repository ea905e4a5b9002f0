// TQelSession: the core agents it holds and the settings it gives them.
#include "client/session/qel_session.h"

#include "interfaces/class_ids.h"

namespace QELOS {

namespace {

// The agents by service, in the order they are made and configured.
struct SAgentKind {
  const GUID* service;
  const GUID* iid;
  bool optional;
};
constexpr SAgentKind kAgentKinds[] = {
    {&RVID_DirectIm, &IID_IDirectImAgent, false},
    {&RVID_FileXfer, &IID_IFileXferAgent, false},
    {&RVID_FileSharing, &IID_IFileSharingAgent, false},
    {&RVID_ShareBuddies, &IID_IBuddySharingAgent, false},
    {&GUID_NULL, &IID_IGenericAgent, false},
    {&RVID_RtcVideo, &IID_IRtavAgent, true},
};

struct SAgentSettings {
  int32_t mode = 0;
  QUIB::TBstr relayHost;
  int32_t relayPort = 0;
  QUIB::TBstr turnHost;
  int32_t turnPort = 0;
  TQelPtr<IX509Certificate> signing;
  TQelPtr<IX509Certificate> encryption;
};

HRESULT ApplySettings(IAgent* agent, const SAgentSettings& settings) {
  HRESULT hr = agent->SetRendezvousMode(static_cast<RendezvousMode>(settings.mode));
  if (SUCCEEDED(hr))
    hr = agent->SetKuvHostAndPort(settings.relayHost.GetString(), settings.relayPort);
  if (SUCCEEDED(hr))
    hr = agent->SetTurnHostAndPort(settings.turnHost.GetString(), settings.turnPort);
  if (FAILED(hr)) return hr;
  // The first certificate serves when this side accepts the connection, the second
  // when it connects out.
  if (settings.signing && settings.encryption)
    agent->SetSecurity(RendezvousSecurity_IfPossible, settings.signing.Get(),
                       settings.encryption.Get());
  else
    agent->SetSecurity(RendezvousSecurity_None, nullptr, nullptr);
  return S_OK;
}

}  // namespace

HRESULT TQelSession::AcquireAgents() {
  static_assert(sizeof kAgentKinds / sizeof kAgentKinds[0] == kAgentSlots, "a kind per slot");
  // A message service that is no TOLV manager (a stand-in) has no agents to give.
  TQelPtr<ITolvManager> tolv;
  if (FAILED(GetTolvManager(tolv.Out()))) return S_OK;
  for (int32_t slot = 0; slot < kAgentSlots; ++slot) {
    const SAgentKind& kind = kAgentKinds[slot];
    IUnknown* made = nullptr;
    HRESULT hr = GetAgent(*kind.service, *kind.iid, reinterpret_cast<void**>(&made));
    if (FAILED(hr) && kind.optional) continue;
    if (FAILED(hr)) return hr;
    // Every agent interface begins with IAgent's table.
    m_agents[slot] = TQelPtr<IAgent>::Adopt(reinterpret_cast<IAgent*>(made));
  }
  return S_OK;
}

void TQelSession::ReleaseAgents() {
  for (TQelPtr<IAgent>& agent : m_agents) agent.Reset();
}

HRESULT TQelSession::ConfigureAgents() {
  SAgentSettings settings;
  HRESULT hr = ReadInt(u"qelos.connect.rendezvousMode", settings.mode);
  if (SUCCEEDED(hr)) hr = ReadText(u"qelos.connect.kuv.address", settings.relayHost);
  if (SUCCEEDED(hr)) hr = ReadInt(u"qelos.connect.kuv.port", settings.relayPort);
  if (SUCCEEDED(hr)) hr = ReadText(u"qelos.connect.stun.address", settings.turnHost);
  if (SUCCEEDED(hr)) hr = ReadInt(u"qelos.connect.stun.port", settings.turnPort);
  if (FAILED(hr)) return hr;
  if (m_securityManager && FAILED(m_securityManager->GetCerts(settings.encryption.Out(),
                                                               settings.signing.Out(), nullptr))) {
    settings.encryption.Reset();
    settings.signing.Reset();
  }
  for (const TQelPtr<IAgent>& agent : m_agents) {
    if (!agent) continue;
    hr = ApplySettings(agent.Get(), settings);
    if (FAILED(hr)) return hr;
  }
  if (m_talkAgent) return ApplySettings(m_talkAgent.Get(), settings);
  return S_OK;
}

}  // namespace QELOS
