// Every peer agent is made by class id, answers the interfaces a client session asks of
// it, takes the common settings, and leaves the registry of the manager that made it
// when it goes.
#include <gtest/gtest.h>

#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "interfaces/contacts_presence.h"
#include "interfaces/contacts_locate_manager.h"
#include "interfaces/contacts_pixo.h"
#include "interfaces/contacts_user_lookup.h"
#include "interfaces/messaging_services.h"
#include "interfaces/peer_agents.h"
#include "interfaces/peer_file_sharing.h"
#include "interfaces/session_listenable.h"
#include "tests/support/core_fixture.h"

namespace {

using KVET::CComPtr;

// Creates each listed peer agent by class id, binds it to a recording manager, applies the common
// settings and releases it. The manager stands on the stack and notes which agents report their
// end through OnAgentDestroyed. The test depends on reference counts: an agent reports only when
// its last reference goes, and it must by then have given back those it took on the manager.
class PeerAgents : public ZoltTest::TCoreFixture {};

template <class I>
CComPtr<I> Make(const GUID& clsid, const GUID& iid) {
  CComPtr<I> made;
  EXPECT_EQ(DwemCreateSimpleInstance(clsid, iid, reinterpret_cast<void**>(&made)), S_OK);
  return made;
}

bool Answers(IUnknown* object, const GUID& iid) {
  // The smart pointer gives back the reference that QueryInterface added, so asking leaves the
  // agent's count as it was. A leaked one would keep the agent alive past the test's final
  // release.
  CComPtr<IUnknown> asked;
  return object->QueryInterface(iid, reinterpret_cast<void**>(&asked)) == S_OK;
}

// A message service manager that records which handlers and agents left it.
class TRecordingManager : public ITolvManagerInternal {
 public:
  HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
  uint32_t AddRef() override { return ++m_refs; }
  // Only counts and never deletes, because the manager is a local variable of the test.
  uint32_t Release() override { return --m_refs; }
  HRESULT Init(ISession*, IService*) override { return S_OK; }
  HRESULT GetChannel(int32_t, const GUID&, void**) override { return E_NOTIMPL; }
  HRESULT GetChannelParams(int32_t, TolvChannelParams*) override { return E_NOTIMPL; }
  HRESULT SetChannelParams(int32_t, const TolvChannelParams*) override { return E_NOTIMPL; }
  HRESULT GetTolvRateMonitor(IRateMonitor**) override { return E_NOTIMPL; }
  HRESULT GenerateCookie(tagKemoCookie*) override { return E_NOTIMPL; }
  HRESULT SendTolv(int32_t, const char16_t*, const tagKemoCookie&, IBuffer*, IBuffer*,
                   IUnknown*) override {
    return E_NOTIMPL;
  }
  HRESULT SendClientEvent(int32_t, const char16_t*, const tagKemoCookie&, uint16_t) override {
    return E_NOTIMPL;
  }
  HRESULT SendClientError(int32_t, const char16_t*, const tagKemoCookie&, ClientErrorCode,
                          IBuffer*) override {
    return E_NOTIMPL;
  }
  HRESULT WarnUser(ITolvWarningRequestor*, const char16_t*, uint32_t, IUnknown*) override {
    return E_NOTIMPL;
  }
  HRESULT ReportUser(ITolvReportRequestor*, const char16_t*, const char16_t*, IUnknown*) override {
    return E_NOTIMPL;
  }
  HRESULT RequestStoredSummaries(ITolvSummaryRequestor*, IUnknown*) override { return E_NOTIMPL; }
  HRESULT DeliverStoredIms(ITolvDeliverStoredImRequestor*, IStringList*, IUnknown*) override {
    return E_NOTIMPL;
  }
  HRESULT DeleteStoredIms(ITolvDeleteStoredImRequestor*, IStringList*, IUnknown*) override {
    return E_NOTIMPL;
  }
  HRESULT GetAgent(const GUID&, const GUID&, void**) override { return E_NOTIMPL; }
  HRESULT SetBuddyIcon(IBuddyIcon*) override { return E_NOTIMPL; }
  HRESULT RegisterChannel(int32_t, IChannel_Manager*) override { return E_NOTIMPL; }
  HRESULT DumpBuddyIconDesc(IBuffer*, uint16_t) override { return E_NOTIMPL; }
  HRESULT ParseBuddyIconDesc(ITlvBlock*, BuddyIconDescription*, uint16_t*) override {
    return E_NOTIMPL;
  }
  HRESULT SendBuddyIcon(const char16_t*) override { return E_NOTIMPL; }
  HRESULT OnChannelDestroyed(IChannel_Manager*) override { return S_OK; }
  HRESULT OnAgentDestroyed(IAgent_Manager* agent) override {
    // Keeps the bare pointer for comparison; the agent is on its way out and must not be used
    // through it later.
    m_agentsGone.push_back(agent);
    return S_OK;
  }

  // Starts at 1 for the test's own hold, so a count of 1 at the end means that the agent's AddRef
  // and Release calls balanced.
  uint32_t m_refs = 1;
  std::vector<IAgent_Manager*> m_agentsGone;
};

TEST_F(PeerAgents, AgentsTakeTheirSettingsAndLeaveTheirManagerWhenReleased) {
  struct Case {
    const GUID* clsid;
    const GUID* iid;
  } cases[] = {{&CLSID_DirectImAgent, &IID_IDirectImAgent},
               {&CLSID_FileSharingAgent, &IID_IFileSharingAgent},
               {&CLSID_FileXferAgent, &IID_IFileXferAgent},
               {&CLSID_BuddySharingAgent, &IID_IBuddySharingAgent},
               {&CLSID_GenericAgent, &IID_IGenericAgent}};
  for (const Case& c : cases) {
    // A new manager for each class keeps the counts and the list of one agent out of the next
    // case.
    TRecordingManager manager;
    // A raw pointer, so that the release happens at a chosen point and the address is still there
    // to compare afterwards.
    IAgent_Manager* agent = nullptr;
    ASSERT_EQ(DwemCreateSimpleInstance(*c.clsid, IID_IAgent_Manager,
                                       reinterpret_cast<void**>(&agent)),
              S_OK);
    // The agent has to accept a null session and a null channel; the manager is all it gets.
    ASSERT_EQ(agent->Init(nullptr, &manager, nullptr), S_OK);
    EXPECT_TRUE(Answers(agent, *c.iid));
    CComPtr<IAgent> settings;
    ASSERT_EQ(agent->QueryInterface(IID_IAgent, reinterpret_cast<void**>(&settings)), S_OK);
    EXPECT_EQ(settings->SetRendezvousMode(1), S_OK);
    // Names under .invalid are reserved and never resolve, so the settings cannot point to a real
    // host.
    EXPECT_EQ(settings->SetKuvHostAndPort(u"relay.invalid", 443), S_OK);
    EXPECT_EQ(settings->SetTurnHostAndPort(u"stun.invalid", 3478), S_OK);
    EXPECT_EQ(settings->SetSecurity(0, nullptr, nullptr), S_OK);
    // This second reference has to go first. Otherwise the release below would not be the last
    // one, and the manager would hear nothing.
    settings.Release();
    agent->Release();
    ASSERT_EQ(manager.m_agentsGone.size(), 1u);
    // Compares addresses only, as the agent no longer exists.
    EXPECT_EQ(manager.m_agentsGone[0], agent);
    EXPECT_EQ(manager.m_refs, 1u);
  }
}

}  // namespace
