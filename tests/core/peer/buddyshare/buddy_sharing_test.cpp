// Buddy-list sharing between two users of the in-process message switch, both running
// the core's real rendezvous channel and sharing agent, and against a scripted peer
// that proposes malformed data and answers in every way a proposal can be answered.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "interfaces/class_ids.h"
#include "interfaces/peer_buddy_share.h"
#include "interfaces/peer_session.h"
#include "interfaces/session_listenable.h"
#include "interfaces/session_session.h"
#include "runtime/alloc_string.h"
#include "tests/core/peer/proposal_recorders.h"
#include "tests/support/buddy_share_peer.h"
#include "tests/support/component_doubles.h"
#include "tests/support/core_fixture.h"
#include "tests/support/manual_timer.h"
#include "tests/support/tolv_switch.h"

namespace {

using BuddyShareTest::SBuddy;
using BuddyShareTest::SGroup;
using KVET::CComPtr;
using RendezvousTest::Bytes;

// One report to a session listener with its error flattened into numbers, so that expected reports
// can be written as lists: {500} is a state without an error, {0, category, code, subcode} one
// with an error.
struct SState {
  RendezvousState state = -1;
  int32_t category = 0;  // 0: no error
  int32_t code = 0;
  int32_t subcode = 0;
  bool operator==(const SState&) const = default;
};

std::ostream& operator<<(std::ostream& out, const SState& s) {
  return out << "{" << s.state << " " << s.category << "," << s.code << "," << s.subcode << "}";
}

// Records every state in the order reported. The error is read out during the call, so no IError
// has to be kept beyond it.
class TStateRecorder
    : public ZoltTest::TStackUnknown<IBuddySharingSessionListener, &IID_IBuddySharingSessionListener> {
 public:
  HRESULT OnStateChange(IBuddySharingSession*, RendezvousState state, IError* error) override {
    SState s{state};
    if (error) {
      ErrorCategory category{};
      error->GetCategory(&category);
      s.category = category;
      error->GetCode(&s.code);
      error->GetSubcode(&s.subcode);
    }
    states.push_back(s);
    return S_OK;
  }
  std::vector<SState> states;
};

void Listen(IBuddySharingSession* session, TStateRecorder* recorder) {
  CComPtr<IListenable> listenable;
  ASSERT_EQ(session->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable)), S_OK);
  ASSERT_EQ(listenable->RegisterListener(IID_IBuddySharingSessionListener, recorder), S_OK);
}

// UTF-8 and UTF-16, converted here rather than by the core's text classes.
std::string Utf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    // A high surrogate takes the next unit with it: D83D DE00 gives 10000 + (3D << 10) + 200 =
    // 1F600 (hex). The ++i keeps the low half from being encoded again.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // Two bytes hold 5 + 6 bits: U+00E9 becomes C3 A9.
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // Three bytes hold 4 + 6 + 6 bits: U+540C becomes E5 90 8C, the first character of the
      // second group in kTwoGroups.
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The reverse of Utf8. It expects whole, well-formed sequences: the continuation bytes are taken
// as they come, without a check.
std::u16string FromUtf8(const std::string& text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    const uint8_t b = static_cast<uint8_t>(text[i]);
    // The lead byte tells how many continuation bytes follow, and the mask drops its length bits:
    // 1F, 0F or 07 (hex) for one, two or three. E2 98 BA has two, so c is 2, then 98, then 263A.
    const int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    uint32_t c = extra == 0 ? b : b & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) c = c << 6 | (static_cast<uint8_t>(text[i + k]) & 0x3F);
    i += 1 + extra;
    if (c >= 0x10000) {
      // Beyond U+FFFF the value is split into a surrogate pair: 1F600 less 10000 is F600 (hex),
      // giving D800 + 3D and DC00 + 200.
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

// Takes over a string a getter allocated: copies it and frees the original. Null reads as empty,
// so a name that was not set compares equal to one set to nothing.
std::u16string Take(char16_t* text) {
  std::u16string out = text ? text : u"";
  QuibFreeString(text);
  return out;
}

CComPtr<IStringList> Names(const std::vector<std::u16string>& names) {
  CComPtr<IStringList> list;
  CreateStringList(&list);
  for (const std::u16string& name : names) list->AddString(name.c_str());
  return list;
}

// Sets the friendly name even when it is empty; such a buddy still counts as having no additional
// info, as FormsAndErrors checks.
CComPtr<IBuddyShareInfo> Buddy(const std::u16string& user, const std::u16string& friendly) {
  CComPtr<IBuddyShareInfo> buddy;
  DwemCreateSimpleInstance(CLSID_BuddyShareInfo, IID_IBuddyShareInfo,
                           reinterpret_cast<void**>(&buddy));
  buddy->SetUserName(user.c_str());
  buddy->SetFriendlyName(friendly.c_str());
  return buddy;
}

// Adds a group whose buddies (UTF-8 as the codec keeps them) carry friendly names.
HRESULT AddGroup(IBuddySharingSession* session, const SGroup& group) {
  CComPtr<IObjectList> list;
  CreateObjectList(&list);
  for (const SBuddy& b : group.buddies)
    list->AddObject(Buddy(FromUtf8(b.user), FromUtf8(b.friendly)));
  // Goes in with buddy records even if no friendly name is set. That alone does not make friendly
  // names travel: with an empty one the size test below still gets 11 + 7157 bytes.
  return session->AddGroupWithInfo(FromUtf8(group.name).c_str(), list);
}

// What a session holds, read through its getters, as the codec's records.
std::vector<SGroup> GroupsOf(IBuddySharingSession* session) {
  std::vector<SGroup> groups;
  int32_t count = 0;
  EXPECT_EQ(session->GetGroupCount(&count), S_OK);
  for (int32_t g = 0; g < count; ++g) {
    char16_t* name = nullptr;
    CComPtr<IObjectList> buddies;
    CComPtr<IStringList> users;
    // Each group is read through both getters, which must agree on its name and, index by index,
    // on its users.
    EXPECT_EQ(session->GetGroupWithInfo(g, &name, &buddies), S_OK);
    std::u16string groupName = Take(name);
    EXPECT_EQ(session->GetGroup(g, &name, &users), S_OK);
    EXPECT_EQ(Take(name), groupName);
    groups.push_back({Utf8(groupName), {}});
    int32_t n = 0;
    buddies->GetCount(&n);
    for (int32_t i = 0; i < n; ++i) {
      CComPtr<IBuddyShareInfo> buddy;
      buddies->GetObjectWithInterface(i, IID_IBuddyShareInfo, reinterpret_cast<void**>(&buddy));
      char16_t* user = nullptr;
      char16_t* friendly = nullptr;
      buddy->GetUserName(&user);
      buddy->GetFriendlyName(&friendly);
      char16_t* listed = nullptr;
      users->GetString(i, &listed);
      const std::u16string userName = Take(user);
      EXPECT_EQ(Take(listed), userName);
      groups.back().buddies.push_back({Utf8(userName), Utf8(Take(friendly))});
    }
  }
  return groups;
}

// Two users signed on to one switch: Alice with an agent and a new session whose states are
// recorded, Bob with an agent and a recorder for the proposals that reach his channel. Nothing is
// proposed until a test sends, and Flush delivers it.
class BuddySharing : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    m_timers = std::make_unique<ZoltTest::TManualTimers>();
    m_net = std::make_unique<ZoltTest::TTolvSwitch>();
    m_alice = m_net->SignOn(u"Alice");
    m_bob = m_net->SignOn(u"Bob");
    ASSERT_EQ(m_alice->GetAgent(RVID_ShareBuddies, IID_IBuddySharingAgent,
                                reinterpret_cast<void**>(&m_aliceAgent)),
              S_OK);
    ASSERT_EQ(m_bob->GetAgent(RVID_ShareBuddies, IID_IBuddySharingAgent,
                              reinterpret_cast<void**>(&m_bobAgent)),
              S_OK);
    ASSERT_EQ(m_bob->GetChannel(2, IID_IRendezvousChannel, reinterpret_cast<void**>(&m_bobChannel)),
              S_OK);
    ASSERT_EQ(
        m_bobChannel->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&m_bobListenable)),
        S_OK);
    // Bob has to listen before Alice sends: ReceiveLast takes the proposal from this recorder.
    ASSERT_EQ(m_bobListenable->RegisterListener(GUID_NULL, &m_bobProposals), S_OK);
    ASSERT_EQ(m_aliceAgent->CreateSession(&m_sent), S_OK);
    Listen(m_sent, &m_aliceStates);
  }
  void TearDown() override {
    // Runs even when an assertion ended SetUp early, hence the check on m_bobListenable. Sessions,
    // proposals, channel and agents are released before the switch they came from, and the timers
    // go after the switch, the reverse of SetUp.
    m_sent.Release();
    m_received.Release();
    m_bobProposals.Clear();
    if (m_bobListenable) m_bobListenable->UnregisterListener(GUID_NULL, &m_bobProposals);
    m_bobListenable.Release();
    m_bobChannel.Release();
    m_aliceAgent.Release();
    m_bobAgent.Release();
    m_net->Flush();
    m_net.reset();
    m_timers.reset();
    TCoreFixture::TearDown();
  }

  // Alice's session filled with the groups and sent to peer.
  HRESULT Send(const std::vector<SGroup>& groups, const std::u16string& peer = u"Bob") {
    for (const SGroup& group : groups) {
      const HRESULT hr = AddGroup(m_sent, group);
      if (FAILED(hr)) return hr;
    }
    const HRESULT hr = m_aliceAgent->SendGroups(m_sent, peer.c_str());
    m_net->Flush();
    return hr;
  }

  // Bob's answer to the last proposal he was told of: the session, or the failure.
  HRESULT ReceiveLast() {
    // Flushes for itself, since some tests send or propose without doing so.
    m_net->Flush();
    if (m_bobProposals.received.empty()) return E_FAIL;
    const HRESULT hr = m_bobAgent->ReceiveProposal(m_bobProposals.received.back(), &m_received);
    if (m_received) Listen(m_received, &m_bobStates);
    return hr;
  }

  std::unique_ptr<ZoltTest::TManualTimers> m_timers;
  std::unique_ptr<ZoltTest::TTolvSwitch> m_net;
  ZoltTest::TTolvEndpoint* m_alice = nullptr;
  ZoltTest::TTolvEndpoint* m_bob = nullptr;
  CComPtr<IBuddySharingAgent> m_aliceAgent;
  CComPtr<IBuddySharingAgent> m_bobAgent;
  CComPtr<IRendezvousChannel> m_bobChannel;
  CComPtr<IListenable> m_bobListenable;
  PeerTest::TListenerRecorder m_bobProposals;
  CComPtr<IBuddySharingSession> m_sent;
  CComPtr<IBuddySharingSession> m_received;
  TStateRecorder m_aliceStates;
  TStateRecorder m_bobStates;
};

// One group without a friendly name and one with a single one, and names that take two and three
// bytes a character in UTF-8.
const std::vector<SGroup> kTwoGroups = {
    {"Friends", {{"bob one", ""}, {"Zo\xC3\xAB", ""}}},
    {"\xE5\x90\x8C\xE4\xBA\x8B", {{"dave", "Dave \xE2\x98\xBA"}, {"eve", ""}}}};

// Dave's is the only friendly name among four buddies, and the others must still read back with
// empty ones, both from the raw proposal and from the session Bob gets.
TEST_F(BuddySharing, OneFriendlyNameSendsEveryBuddysEntryAndThePeerReadsTheGroups) {
  ASSERT_EQ(Send(kTwoGroups), S_OK);
  const auto proposal = BuddyShareTest::LastProposal(*m_net, u"Alice", u"Bob");
  ASSERT_TRUE(proposal);
  const auto shared = BuddyShareTest::ReadServiceData(*proposal);
  ASSERT_TRUE(shared) << "the service data does not read back whole";
  EXPECT_TRUE(shared->friendlyNames);
  EXPECT_EQ(shared->groups, kTwoGroups);

  ASSERT_EQ(ReceiveLast(), S_OK);
  EXPECT_EQ(GroupsOf(m_received), kTwoGroups);
  EXPECT_TRUE(m_aliceStates.states.empty()) << "the sender waits for the answer";
}

// Counterpart of the test above: the groups come in by user name alone, so the friendly-name TLV
// has to be absent, and both sessions give empty friendly names.
TEST_F(BuddySharing, WithoutFriendlyNamesOnlyTheUserNamesTravel) {
  ASSERT_EQ(m_sent->AddGroup(u"Family", Names({u"ann", u"ben", u"cy"})), S_OK);
  ASSERT_EQ(m_aliceAgent->SendGroups(m_sent, u"Bob"), S_OK);
  const auto proposal = BuddyShareTest::LastProposal(*m_net, u"Alice", u"Bob");
  ASSERT_TRUE(proposal);
  EXPECT_FALSE(proposal->Find(BuddyShareTest::kTlvFriendlyNames));
  const auto shared = BuddyShareTest::ReadServiceData(*proposal);
  ASSERT_TRUE(shared);
  const std::vector<SGroup> expected = {{"Family", {{"ann", ""}, {"ben", ""}, {"cy", ""}}}};
  EXPECT_EQ(shared->groups, expected);
  EXPECT_EQ(GroupsOf(m_sent), expected);
  ASSERT_EQ(ReceiveLast(), S_OK);
  EXPECT_EQ(GroupsOf(m_received), expected);
}

TEST_F(BuddySharing, AcceptEndsBothSidesWith500Then0) {
  ASSERT_EQ(Send(kTwoGroups), S_OK);
  ASSERT_EQ(ReceiveLast(), S_OK);
  ASSERT_EQ(m_received->Accept(), S_OK);
  const std::vector<SState> accepted = {{500}, {0}};
  // Bob's two states are reported inside Accept, before any flush; Alice gets hers once the answer
  // has been delivered.
  EXPECT_EQ(m_bobStates.states, accepted);
  m_net->Flush();
  EXPECT_EQ(m_aliceStates.states, accepted);
  // The exchange is over: a second answer is refused and reports nothing.
  EXPECT_EQ(m_received->Reject(1), E_UNEXPECTED);
  EXPECT_EQ(m_bobStates.states, accepted);
}

TEST_F(BuddySharing, RejectGivesTheSenderOneStateZeroWithTheReason) {
  ASSERT_EQ(Send(kTwoGroups), S_OK);
  ASSERT_EQ(ReceiveLast(), S_OK);
  ASSERT_EQ(m_received->Reject(7), S_OK);
  // The side that rejects sees a plain end without an error; the reason travels to Alice, where it
  // is the subcode.
  EXPECT_EQ(m_bobStates.states, (std::vector<SState>{{0}}));
  m_net->Flush();
  EXPECT_EQ(m_aliceStates.states,
            (std::vector<SState>{{0, ErrorCategory_Rendezvous, RendezvousError_Rejected, 7}}));
}

TEST_F(BuddySharing, ServiceDataUpTo7168BytesIsSentAndBeyondRefused) {
  // One group "g" with one buddy: 4 + 3 + 2 + 2 + user name, and with a friendly name
  // 4 + 3 + 2 + 2 + 4 + friendly name more.
  struct Case {
    // The rows come in pairs, at the limit and one byte over. Without a friendly name 11 + 7157 =
    // 7168; with one, 11 + 3000 + 15 + 4142 = 7168. A single byte more in the last name gives
    // 7169.
    size_t user;
    size_t friendly;
    HRESULT result;
  } cases[] = {{7157, 0, S_OK},
               {7158, 0, ZOLT_E_TOO_LARGE},
               {3000, 4142, S_OK},
               {3000, 4143, ZOLT_E_TOO_LARGE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.user << " + " << c.friendly);
    // A session of its own for each row: one can be sent only once, and a second group "g" in it
    // would be a duplicate.
    CComPtr<IBuddySharingSession> session;
    ASSERT_EQ(m_aliceAgent->CreateSession(&session), S_OK);
    ASSERT_EQ(AddGroup(session, {"g", {{std::string(c.user, 'u'), std::string(c.friendly, 'f')}}}),
              S_OK);
    const size_t before = m_net->Messages().size();
    EXPECT_EQ(m_aliceAgent->SendGroups(session, u"Bob"), c.result);
    if (c.result == S_OK) {
      const auto proposal = BuddyShareTest::LastProposal(*m_net, u"Alice", u"Bob");
      ASSERT_TRUE(proposal);
      EXPECT_EQ(BuddyShareTest::ServiceDataSize(*proposal), 7168u);
    } else {
      // The refusal must come before any message: the switch lists a message as soon as it is
      // sent, without a flush, so the count would show it.
      EXPECT_EQ(m_net->Messages().size(), before) << "nothing is sent";
      int32_t count = 0;
      session->GetGroupCount(&count);
      EXPECT_EQ(count, 1) << "the session keeps its groups";
    }
    session->Close();
  }
}

TEST_F(BuddySharing, GroupsAreCheckedAsTheyAreAdded) {
  ASSERT_EQ(m_sent->AddGroup(u"Friends", Names({u"ann"})), S_OK);
  // A live object of the wrong class, passed through a cast further down: AddGroupWithInfo has to
  // find out by itself that it is no object list.
  CComPtr<IBuffer> neither;
  CreateBuffer(&neither);
  // Group names are compared without regard to case.
  EXPECT_EQ(m_sent->AddGroup(u"fRIENDS", Names({u"ben"})), ZOLT_E_ALREADY_EXISTS);
  EXPECT_EQ(m_sent->AddGroup(u"", Names({u"ben"})), E_FAIL);
  EXPECT_EQ(m_sent->AddGroup(nullptr, Names({u"ben"})), E_FAIL);
  EXPECT_EQ(m_sent->AddGroup(u"Work", nullptr), E_POINTER);
  EXPECT_EQ(m_sent->AddGroupWithInfo(u"Work", reinterpret_cast<IObjectList*>(neither.Get())),
            E_UNEXPECTED);
  int32_t count = 0;
  ASSERT_EQ(m_sent->GetGroupCount(&count), S_OK);
  EXPECT_EQ(count, 1);

  char16_t* name = nullptr;
  CComPtr<IStringList> users;
  CComPtr<IObjectList> buddies;
  EXPECT_EQ(m_sent->GetGroup(1, &name, &users), E_INVALIDARG);
  EXPECT_EQ(m_sent->GetGroupWithInfo(-1, &name, &buddies), E_INVALIDARG);
  EXPECT_EQ(m_sent->GetGroup(0, nullptr, &users), E_POINTER);
  EXPECT_EQ(m_sent->GetGroupWithInfo(0, &name, nullptr), E_POINTER);
  EXPECT_EQ(m_sent->GetGroupCount(nullptr), E_POINTER);
  // No failed getter wrote to name, not even the call that had a valid place for it and only
  // lacked the list.
  EXPECT_FALSE(name);
}

// AddGroupWithInfo copies the list but keeps pointers to the records in it, so a later change to a
// record shows in the group while a later addition to the list does not.
TEST_F(BuddySharing, GroupsShareTheirBuddyRecordsButNotTheirLists) {
  CComPtr<IObjectList> list;
  CreateObjectList(&list);
  CComPtr<IBuddyShareInfo> dave = Buddy(u"dave", u"");
  list->AddObject(dave);
  ASSERT_EQ(m_sent->AddGroupWithInfo(u"Work", list), S_OK);
  list->AddObject(Buddy(u"eve", u""));  // after the copy: not in the group
  dave->SetFriendlyName(u"Dave");       // a shared record: seen by the group
  EXPECT_EQ(GroupsOf(m_sent), (std::vector<SGroup>{{"Work", {{"dave", "Dave"}}}}));
}

TEST_F(BuddySharing, TheAgentSendsOnlyItsOwnSessionsAndEachOnce) {
  ASSERT_EQ(m_sent->AddGroup(u"Friends", Names({u"ann"})), S_OK);
  // A session object that is not of the agent's class.
  struct TForeign : ZoltTest::TStackNoInterface<IBuddySharingSession> {
    // Each stub reports success, so the refusal of this object cannot come from one of its methods
    // failing.
    HRESULT AddGroup(const char16_t*, IStringList*) override { return S_OK; }
    HRESULT AddGroupWithInfo(const char16_t*, IObjectList*) override { return S_OK; }
    HRESULT Accept() override { return S_OK; }
    HRESULT Reject(RejectReason) override { return S_OK; }
    HRESULT GetGroupCount(int32_t*) override { return S_OK; }
    HRESULT GetGroup(int32_t, char16_t**, IStringList**) override { return S_OK; }
    HRESULT GetGroupWithInfo(int32_t, char16_t**, IObjectList**) override { return S_OK; }
    HRESULT Close() override { return S_OK; }
  } other;
  EXPECT_EQ(m_aliceAgent->SendGroups(&other, u"Bob"), E_INVALIDARG);
  EXPECT_EQ(m_aliceAgent->SendGroups(nullptr, u"Bob"), E_INVALIDARG);
  EXPECT_EQ(m_aliceAgent->SendGroups(m_sent, u"Bob"), S_OK);
  // The first send has not been answered or even flushed; having been sent is enough to refuse the
  // second.
  EXPECT_EQ(m_aliceAgent->SendGroups(m_sent, u"Bob"), E_UNEXPECTED);
  EXPECT_EQ(m_aliceAgent->CreateSession(nullptr), E_POINTER);
  EXPECT_EQ(m_bobAgent->ReceiveProposal(nullptr, nullptr), E_POINTER);
  EXPECT_EQ(m_sent->Accept(), E_FAIL) << "the sender cannot accept its own proposal";
}

// What a scripted sender's malformed data does to Bob: ReceiveProposal fails, no
// session is handed out and the proposal stays unanswered.
TEST_F(BuddySharing, MalformedServiceDataFailsReceiveProposal) {
  using namespace BuddyShareTest;
  auto tlv = [](uint16_t tag, Bytes value) {
    Bytes out;
    RendezvousTest::PutTlv(out, {tag, std::move(value)});
    return out;
  };
  auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<SGroup> one = {{"Friends", {{"ann", ""}, {"ben", ""}}}};
  const Bytes users = UserNamesValue(one);
  // A group starts with its name behind a two-byte length, followed by a two-byte count of buddies
  // and their entries, each behind a two-byte length. With {0, 3} and a single entry for ann
  // behind it, three buddies are counted and one is present.
  const Bytes head = {0, 7, 'F', 'r', 'i', 'e', 'n', 'd', 's'};
  // A friendly name for the first buddy only, whose TLV 1 runs past its 4-byte entry.
  const Bytes overrun = cat(cat(head, {0, 1}), {0, 4, 0, 1, 0, 3, 'a', 'b', 'c'});
  struct Case {
    const char* what;
    Bytes data;
    HRESULT result;  // S_FALSE: any failure
  } cases[] = {
      {"well formed", ServiceData(one, true), S_OK},
      {"no user names", tlv(kTlvFriendlyNames, FriendlyNamesValue(one)), S_FALSE},
      {"group name cut", tlv(kTlvUserNames, {0, 7, 'F', 'r', 'i'}), S_FALSE},
      {"count cut", tlv(kTlvUserNames, cat(head, {0})), S_FALSE},
      {"fewer buddies than counted",
       tlv(kTlvUserNames, cat(cat(head, {0, 3}), {0, 3, 'a', 'n', 'n'})), S_FALSE},
      {"user name cut", tlv(kTlvUserNames, cat(cat(head, {0, 1}), {0, 9, 'a', 'n'})), S_FALSE},
      {"empty group name", tlv(kTlvUserNames, {0, 0, 0, 0}), E_FAIL},
      {"repeated group", tlv(kTlvUserNames, cat(users, UserNamesValue({{"FRIENDS", {}}}))),
       ZOLT_E_ALREADY_EXISTS},
      {"friendly names of an unknown group",
       cat(tlv(kTlvUserNames, users),
           tlv(kTlvFriendlyNames, FriendlyNamesValue({{"Work", {{"x", "X"}}}}))),
       E_UNEXPECTED},
      {"more friendly names than buddies",
       cat(tlv(kTlvUserNames, users),
           tlv(kTlvFriendlyNames,
               FriendlyNamesValue({{"Friends", {{"a", ""}, {"b", ""}, {"c", "C"}}}}))),
       S_FALSE},
      {"friendly entry cut",
       cat(tlv(kTlvUserNames, users), tlv(kTlvFriendlyNames, cat(cat(head, {0, 1}), {0, 9, 0, 1}))),
       S_FALSE},
      {"friendly TLV past its entry",
       cat(tlv(kTlvUserNames, users), tlv(kTlvFriendlyNames, overrun)), S_FALSE},
      {"friendly entry without TLV 1",
       cat(tlv(kTlvUserNames, users),
           tlv(kTlvFriendlyNames, cat(cat(head, {0, 1}), {0, 4, 0, 2, 0, 0}))),
       S_FALSE},
  };
  TBuddySharePeer mallory(*m_net, u"Mallory");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mallory.Propose(u"Bob", c.data);
    const HRESULT hr = ReceiveLast();
    if (c.result == S_FALSE) {
      EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
    } else {
      EXPECT_EQ(hr, c.result);
    }
    EXPECT_EQ(!!m_received, SUCCEEDED(hr)) << "a session only for data read whole";
    // Emptied for the next case, where a session left over would look like one handed out for bad
    // data.
    m_received.Release();
    m_net->Flush();
    // The count runs over all cases so far, the well-formed one included: receiving a proposal and
    // dropping the session sends nothing to Mallory either.
    EXPECT_EQ(mallory.MessagesFrom(u"Bob"), 0u) << "the proposal stays unanswered";
  }
  // Each case must have reached Bob as a proposal of its own; had one been lost, ReceiveLast would
  // have judged the previous one again.
  EXPECT_EQ(m_bobProposals.received.size(), std::size(cases));
}

// The sender's exchange with a scripted peer that answers in each way a proposal can
// be answered (or not at all): one state 0 at most, and only from the peer itself.
TEST_F(BuddySharing, TheSenderFollowsEveryAnswerOfItsPeer) {
  using BuddyShareTest::TBuddySharePeer;
  enum Answer { kAccept, kCancel, kCounter, kThirdPartyAccept, kHostError, kSilence };
  struct Case {
    const char* what;
    Answer answer;
    std::vector<SState> states;
  } cases[] = {
      {"accept", kAccept, {{500}, {0}}},
      {"cancel", kCancel, {{0, ErrorCategory_Rendezvous, RendezvousError_Cancelled, 3}}},
      {"counter", kCounter, {{0, ErrorCategory_Rendezvous, RendezvousError_Error, 0}}},
      {"accept from a third user", kThirdPartyAccept, {}},
      {"host error", kHostError, {{0, ErrorCategory_Kemo, 4, 0}}},
      {"no answer", kSilence, {}},
  };
  TBuddySharePeer carol(*m_net, u"Carol");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CComPtr<IBuddySharingSession> session;
    TStateRecorder states;
    ASSERT_EQ(m_aliceAgent->CreateSession(&session), S_OK);
    Listen(session, &states);
    ASSERT_EQ(session->AddGroup(u"Friends", Names({u"ann"})), S_OK);
    // Has to be in place before SendGroups, as it is the sending that the host answers with the
    // error.
    if (c.answer == kHostError) m_net->nextHostError = 4;
    ASSERT_EQ(m_aliceAgent->SendGroups(session, u"Carol"), S_OK);
    m_net->Flush();
    const auto proposal = carol.LastProposalFrom(u"Alice");
    ASSERT_TRUE(proposal);
    const size_t before = carol.MessagesFrom(u"Alice");
    switch (c.answer) {
      case kAccept:
        carol.Accept(u"Alice", proposal->cookie);
        break;
      case kCancel:
        // The reason 3 comes back as the subcode of the state Alice's listener gets.
        carol.Cancel(u"Alice", proposal->cookie, 3);
        break;
      case kCounter:
        carol.Counter(u"Alice", proposal->cookie);
        break;
      case kThirdPartyAccept:
        // The right cookie from the wrong user: Alice's session must not react.
        carol.Accept(u"Alice", proposal->cookie, u"Mallory");
        break;
      case kHostError:
      case kSilence:
        break;
    }
    m_net->Flush();
    EXPECT_EQ(states.states, c.states);
    // A counter-proposal ends Alice's session with an error, and she answers it with exactly one
    // message, the rejection looked at here.
    if (c.answer == kCounter) {
      ASSERT_EQ(carol.MessagesFrom(u"Alice"), before + 1) << "the counter-proposal is rejected";
      EXPECT_EQ(m_net->Messages().back().errorCode, 3);
      EXPECT_EQ(m_net->Messages().back().data, RendezvousTest::RejectData(0, {}));
    }
    // A later answer of the peer reports nothing more once the exchange has ended.
    carol.Accept(u"Alice", proposal->cookie);
    m_net->Flush();
    // Where no state came yet, the exchange is still open and this accept may rightly be reported,
    // so only the ended cases are checked.
    if (!c.states.empty()) {
      EXPECT_EQ(states.states, c.states);
    }
    session->Close();
  }
}

// The cancel arrives after Bob has his session but before he answers. His listener gets the reason
// as subcode, and a late Accept is refused.
TEST_F(BuddySharing, TheSendersCancelEndsTheReceiver) {
  BuddyShareTest::TBuddySharePeer mallory(*m_net, u"Mallory");
  const RendezvousTest::Cookie cookie =
      mallory.Propose(u"Bob", BuddyShareTest::ServiceData(kTwoGroups, true));
  ASSERT_EQ(ReceiveLast(), S_OK);
  mallory.Cancel(u"Bob", cookie, 1);
  m_net->Flush();
  EXPECT_EQ(m_bobStates.states,
            (std::vector<SState>{{0, ErrorCategory_Rendezvous, RendezvousError_Cancelled, 1}}));
  EXPECT_EQ(m_received->Accept(), E_UNEXPECTED);
  EXPECT_EQ(GroupsOf(m_received), kTwoGroups) << "the groups stay until Close";
}

// Close empties Alice's session and reports nothing, but does not withdraw the proposal: Bob can
// still receive and accept it, and his answer no longer reaches Alice's listener.
TEST_F(BuddySharing, ClosingTheSenderLeavesTheProposalWithoutOwner) {
  ASSERT_EQ(Send(kTwoGroups), S_OK);
  ASSERT_EQ(m_sent->Close(), S_OK);
  int32_t count = -1;
  ASSERT_EQ(m_sent->GetGroupCount(&count), S_OK);
  EXPECT_EQ(count, 0);
  ASSERT_EQ(ReceiveLast(), S_OK);
  ASSERT_EQ(m_received->Accept(), S_OK);
  m_net->Flush();
  EXPECT_TRUE(m_aliceStates.states.empty());
}

class BuddyShareInfo : public ZoltTest::TCoreFixture {};

TEST_F(BuddyShareInfo, FormsAndErrors) {
  {
    CComPtr<IBuddyShareInfo> buddy = Buddy(u"ann", u"");
    CComPtr<IBuddyShareInfoInternal> internal;
    CComPtr<IBufferable> form;
    ASSERT_EQ(
        buddy->QueryInterface(IID_IBuddyShareInfoInternal, reinterpret_cast<void**>(&internal)),
        S_OK);
    ASSERT_EQ(buddy->QueryInterface(IID_IBufferable, reinterpret_cast<void**>(&form)), S_OK);
    // Buddy set an empty friendly name, which does not count as additional info; only the next
    // call changes that.
    EXPECT_EQ(internal->HasAdditionalInfo(), S_FALSE);
    buddy->SetFriendlyName(u"Ann \u00E9");
    EXPECT_EQ(internal->HasAdditionalInfo(), S_OK);

    CComPtr<IBuffer> buffer;
    CreateBuffer(&buffer);
    EXPECT_EQ(form->Dump(nullptr, BuddyShareInfoKind_UserName), E_UNEXPECTED);
    EXPECT_EQ(form->Load(nullptr, BuddyShareInfoKind_UserName), E_UNEXPECTED);
    // A kind other than the two named here is refused. The buffer stays empty through it, as the
    // exact bytes below show.
    EXPECT_EQ(form->Dump(buffer, 10003), E_FAIL);
    EXPECT_EQ(form->Load(buffer, 10000), E_FAIL);
    ASSERT_EQ(form->Dump(buffer, BuddyShareInfoKind_UserName), S_OK);
    ASSERT_EQ(form->Dump(buffer, BuddyShareInfoKind_FriendlyName), S_OK);
    // The second Dump appends to the first. The user name is its length 3 and the letters; the
    // friendly name is a TLV with tag 1 and length 6, since its five characters take six bytes in
    // UTF-8.
    EXPECT_EQ(ZoltTest::BufferBytes(buffer),
              (Bytes{0, 3, 'a', 'n', 'n', 0, 1, 0, 6, 'A', 'n', 'n', ' ', 0xC3, 0xA9}));
    EXPECT_EQ(buddy->GetUserName(nullptr), E_POINTER);
    EXPECT_EQ(buddy->GetFriendlyName(nullptr), E_POINTER);
  }
}

}  // namespace
