// The base of agent doubles: the common settings and the manager's calls, taken and
// ignored, so a double writes only the operations of its own agent interface.
#ifndef TESTS_SUPPORT_QUIET_AGENT_H
#define TESTS_SUPPORT_QUIET_AGENT_H

#include "interfaces/peer_agents.h"

namespace ZoltTest {

template <class Agent>
class TQuietAgent : public Agent, public IAgent_Manager {
 public:
  HRESULT SetRendezvousMode(RendezvousMode) override { return S_OK; }
  HRESULT SetNetworkInterface(const char16_t*) override { return S_OK; }
  HRESULT SetPort(int32_t) override { return S_OK; }
  HRESULT SetKuvHostAndPort(const char16_t*, int32_t) override { return S_OK; }
  HRESULT SetTurnHostAndPort(const char16_t*, int32_t) override { return S_OK; }
  HRESULT SetSecurity(RendezvousSecurity, IX509Certificate*, IX509Certificate*) override {
    return S_OK;
  }
  HRESULT SetConnectTimeout(int32_t) override { return S_OK; }
  HRESULT Init(ISession*, ITolvManagerInternal*, IRendezvousChannel*) override { return S_OK; }
  HRESULT OnManagerStateChange(ITolvManagerInternal*, ConnectionState, IError*) override {
    return S_OK;
  }
};

}  // namespace ZoltTest

#endif  // TESTS_SUPPORT_QUIET_AGENT_H
