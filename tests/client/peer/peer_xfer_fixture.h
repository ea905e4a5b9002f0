// Fixture of the file-transfer and buddy-sharing tests: the IM fixture's parties on the
// PELAN test servers, with the core agents replaced by the doubles of xfer_doubles.h
// and the rendezvous channel by the stand-in hub, so that proposals reach the session
// through its channel listener and every core callback is played by the test.
//
// Test's thread only.
#ifndef TESTS_CLIENT_PEER_PEER_XFER_FIXTURE_H
#define TESTS_CLIENT_PEER_PEER_XFER_FIXTURE_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/conversations/qel_user.h"
#include "client/session/qel_session.h"
#include "interfaces/class_ids.h"
#include "interfaces/session_values.h"
#include "tests/client/conversations/im_conversation_fixture.h"
#include "tests/client/peer/xfer_doubles.h"
#include "tests/support/rendezvous_standin.h"

namespace XferTest {

using ImTest::SParty;

inline QELOS::TQelSession* Own(IQelSession* session) {
  return static_cast<QELOS::TQelSession*>(session);
}

class PeerXferFixture : public ImTest::ImConversationFixture {
 protected:
  void SetUp() override {
    ImConversationFixture::SetUp();
    m_xferClass = std::make_unique<ZoltTest::TClassOverride>(
        CLSID_FileXferAgent, static_cast<IFileXferAgent*>(&m_xferAgent));
    m_buddyClass = std::make_unique<ZoltTest::TClassOverride>(
        CLSID_BuddySharingAgent, static_cast<IBuddySharingAgent*>(&m_buddyAgent));
    m_sharingClass = std::make_unique<ZoltTest::TClassOverride>(
        CLSID_FileSharingAgent, static_cast<IFileSharingAgent*>(&m_sharingAgent));
    ASSERT_EQ(m_hub.Register(), S_OK);
  }
  void TearDown() override {
    for (QELOS::TQelUser* user : m_users) user->Release();
    m_users.clear();
    ImConversationFixture::TearDown();
    m_xferClass.reset();
    m_buddyClass.reset();
    m_sharingClass.reset();
    m_hub.Unregister();
  }

  // A proposal of service from proposer to Alice through the rendezvous channel.
  ZoltTest::TStandInProposal* Propose(const GUID& service, const char16_t* proposer = u"Bob",
                                      const char16_t* invitation = u"") {
    const size_t received = m_hub.received.size();
    KVET::CComPtr<ZoltTest::TStandInProposal> sent(
        new ZoltTest::TStandInProposal(&m_hub, service, proposer));
    sent->invitation = invitation;
    EXPECT_EQ(sent->Send(u"Alice", 30), S_OK);
    return m_hub.received.size() > received ? m_hub.received.back().Get() : nullptr;
  }

  // Gives the user of name a known capability set, with or without service, and
  // optionally a certificate digest; the user is kept.
  void SetCapabilities(SParty& party, const char16_t* name, const GUID* service) {
    QELOS::TQelUser* user = nullptr;
    ASSERT_TRUE(SUCCEEDED(Own(party.session)->CreateUser(name, true, &user)));
    IUuidSet* set = nullptr;
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_UuidSet, IID_IUuidSet, reinterpret_cast<void**>(&set)),
              S_OK);
    set->AddUuid(RVID_Chat);
    if (service) set->AddUuid(*service);
    EXPECT_EQ(user->Record()->SetCapabilities(set), S_OK);
    set->Release();
    m_users.push_back(user);
  }

  // The secondary-session state events (session, state, result) the party saw.
  struct SState {
    IDispatch* session;
    int32_t state;
    HRESULT result;
    bool operator==(const SState&) const = default;
  };
  static std::vector<SState> States(const SParty& party) {
    std::vector<SState> found;
    for (const QelTest::SEvent* event : party.Events(QelEvent_OnSecondarySessionStateChange))
      found.push_back({event->args[0].pdispVal, event->args[1].lVal,
                       static_cast<HRESULT>(event->args[2].lVal)});
    return found;
  }
  static std::vector<int32_t> StateValues(const SParty& party) {
    std::vector<int32_t> found;
    for (const SState& state : States(party)) found.push_back(state.state);
    return found;
  }
  // The secondary session announced by the party's last event 500, as I (null when none).
  template <class I>
  static I* Announced(const SParty& party, const GUID& iid) {
    auto announced = party.Events(QelEvent_OnNewSecondarySession);
    if (announced.empty()) return nullptr;
    I* session = nullptr;
    announced.back()->args[0].pdispVal->QueryInterface(iid, reinterpret_cast<void**>(&session));
    return session;
  }
  static void PutPermissions(SParty& party, const char16_t* service, const std::u16string& value) {
    for (const char16_t* whom : {u".permissions.buddies", u".permissions.nonBuddies"})
      Put(party, (std::u16string(service) + whom).c_str(), value);
  }
  void SetAway(SParty& party) {
    ASSERT_EQ(SetBstr(party.session, QelSessionProp_AwayMessage, u"out"), S_OK);
  }

  TFakeXferAgent m_xferAgent;
  TFakeBuddyAgent m_buddyAgent;
  TFakeSharingAgent m_sharingAgent;
  std::unique_ptr<ZoltTest::TClassOverride> m_xferClass;
  std::unique_ptr<ZoltTest::TClassOverride> m_buddyClass;
  std::unique_ptr<ZoltTest::TClassOverride> m_sharingClass;
  ZoltTest::TStandInRendezvous m_hub;
  std::vector<QELOS::TQelUser*> m_users;  // one reference each
};

}  // namespace XferTest

#endif  // TESTS_CLIENT_PEER_PEER_XFER_FIXTURE_H
