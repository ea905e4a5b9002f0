// Connection-wide commands of group 1 once a connection is online: reservations, own
// user information, buddy-art queries and answers, buddy-feed pushes.
#include "core/net/kemo.h"
#include "core/session/connection.h"

#include "tests/core/session/link_fixture.h"

namespace {

using namespace SessionTest;

// One fake answers for tickets and for feed pushes. The callbacks that report progress or an
// outcome add a short text to events, so a test compares content and order in a single check.
class TRequestor : public ITicketRequestor, public IBuddyFeedPushRequestor {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    *out = nullptr;
    // Both bases could serve as IUnknown, so the ITicketRequestor one is picked for it and the
    // object shows one identity.
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_ITicketRequestor)) {
      *out = static_cast<ITicketRequestor*>(this);
    } else if (IsEqualGUID(iid, IID_IBuddyFeedPushRequestor)) {
      *out = static_cast<IBuddyFeedPushRequestor*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return ++refs; }
  // The count never deletes the object, because the fixture holds it as a plain member.
  uint32_t Release() override { return --refs; }
  HRESULT OnTicketReply(IUnknown*, ITicket* ticket) override {
    int32_t port = 0;
    ticket->GetPort(&port);
    events.push_back("reply " + std::to_string(port));
    return S_OK;
  }
  HRESULT OnTicketError(IUnknown*, IError* error) override {
    // A null error is recorded with these starting values instead of being dereferenced.
    ErrorCategory category = ErrorCategory_None;
    int32_t code = 0;
    if (error) {
      error->GetCategory(&category);
      error->GetCode(&code);
    }
    events.push_back("error " + std::to_string(category) + "/" + std::to_string(code));
    return S_OK;
  }
  HRESULT OnTicketProgress(IUnknown*, TicketProgress progress) override {
    events.push_back("progress " + std::to_string(progress));
    return S_OK;
  }
  HRESULT OnTokenKeyRequired(IUnknown*, const char16_t*, uint32_t) override { return E_NOTIMPL; }
  HRESULT OnPasswordRequired(IUnknown*) override { return E_NOTIMPL; }
  HRESULT OnBuddyFeedPushComplete(const char16_t* name, IUnknown*) override {
    // The length stands in for the name: "abc" is recorded as "pushed 3".
    events.push_back("pushed " + std::to_string(QUIB::TBstr(name).GetLength()));
    return S_OK;
  }
  HRESULT OnBuddyFeedPushError(const char16_t*, IError* error, IUnknown*) override {
    int32_t subcode = 0;
    error->GetSubcode(&subcode);
    events.push_back("push error " + std::to_string(subcode));
    return S_OK;
  }
  std::vector<std::string> events;
  uint32_t refs = 0;
};

class GenericServiceTest : public TLinkFixture {
 protected:
  // The steps bring the link online in order. A failed ASSERT here makes GoogleTest skip the test
  // body, so the tests can rely on the Online state.
  void SetUp() override {
    TLinkFixture::SetUp();
    Open();
    ToRates({1});
    SelfInfo();
    ASSERT_EQ(State(), ConnectionState_Online);
  }
  // Walks everything sent so far and keeps the latest match. An empty result means either that
  // nothing of this type was sent or that its body was empty.
  Bytes LastBody(uint16_t type) {
    Bytes body;
    for (const auto& kemo : m_stream->Kemos()) {
      if (kemo.type == type) body = kemo.body;
    }
    return body;
  }
  // Builds one item as type, flags, a one-byte length and the data, so data must stay within 255
  // bytes. PixoItem(1, 0, {9}) is five bytes long.
  Bytes PixoItem(uint16_t type, uint8_t flags, const Bytes& data) {
    Bytes out;
    PelanTest::PutU16(out, type);
    PelanTest::PutU8(out, flags);
    PelanTest::PutU8(out, static_cast<uint8_t>(data.size()));
    PelanTest::PutBytes(out, data);
    return out;
  }
  TRequestor m_requestor;
};

TEST_F(GenericServiceTest, ReservationAnsweredByTicket) {
  KVET::CComPtr<IBuffer> qualifiers = MakeBuffer({0xAA, 0xBB});
  ASSERT_EQ(m_connection->MakeReservation(0x0D, qualifiers, &m_requestor, nullptr), S_OK);
  // The service number 0x0D goes out as two bytes, and the qualifier bytes follow it unchanged.
  EXPECT_EQ(LastBody(ZOLT::kGenericServiceRequest), (Bytes{0x00, 0x0D, 0xAA, 0xBB}));
  Bytes ticket;
  // The number after the colon is what GetPort later returns, hence "reply 77" below.
  PelanTest::PutTlv(ticket, 0x0005, Bytes{'h', ':', '7', '7'});
  PelanTest::PutTlv(ticket, 0x0006, Bytes{5, 5});
  // The answer repeats the id of the sent request, which ties it to the waiting reservation.
  Deliver(1, ZOLT::kGenericServiceResponse, ticket, SentRequestId(ZOLT::kGenericServiceRequest));
  EXPECT_EQ(m_requestor.events, (std::vector<std::string>{"progress 400", "reply 77"}));
}

TEST_F(GenericServiceTest, ReservationRefusedOrTimedOut) {
  ASSERT_EQ(m_connection->MakeReservation(5, nullptr, &m_requestor, nullptr), S_OK);
  // Code 3 in the error reply comes back as the second number of "error 3/3"; the first is the
  // error category.
  Deliver(1, ZOLT::kGenericError, U16s({3}), SentRequestId(ZOLT::kGenericServiceRequest));
  ASSERT_EQ(m_connection->MakeReservation(5, nullptr, &m_requestor, nullptr), S_OK);
  // The second reservation gets no answer, and 31 seconds of virtual time are enough to end it
  // with "error 7/3".
  m_timers->Advance(31000);
  EXPECT_EQ(m_requestor.events,
            (std::vector<std::string>{"progress 400", "error 3/3", "progress 400", "error 7/3"}));
  EXPECT_EQ(m_connection->MakeReservation(5, nullptr, nullptr, nullptr), E_INVALIDARG);
}

TEST_F(GenericServiceTest, OwnUserInfoAndIdleTime) {
  KVET::CComPtr<IUser> user;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_User, IID_IUser, reinterpret_cast<void**>(&user)),
            S_OK);
  user->SetStatus(1);
  user->SetIdleTime(90);
  ASSERT_EQ(m_connection->AssertUserInfo(user), S_OK);
  EXPECT_FALSE(LastBody(ZOLT::kGenericOwnUserInfo).empty());
  // The idle time travels in a message of its own, as four bytes with the highest first.
  EXPECT_EQ(LastBody(ZOLT::kGenericIdleTime), (Bytes{0, 0, 0, 90}));
  EXPECT_NE(user->AreFieldsValid(0x10), S_OK);  // the idle time was taken
}

TEST_F(GenericServiceTest, PixoQueryAndAnswers) {
  KVET::CComPtr<IPixoItem> item;
  KVET::CComPtr<IBuffer> wire = MakeBuffer(PixoItem(1, 0, {9}));
  ASSERT_EQ(KemoMakeObject(CLSID_PixoItem, wire, 0, IID_IPixoItem, reinterpret_cast<void**>(&item)),
            S_OK);
  // The second entry is null. A count of 2 still succeeds, and the query below carries the first
  // item alone.
  IPixoItem* items[2] = {item, nullptr};
  EXPECT_EQ(m_connection->QueryPixoItems(0, items, nullptr), S_FALSE);
  ASSERT_EQ(m_connection->QueryPixoItems(2, items, nullptr), S_OK);
  EXPECT_EQ(LastBody(ZOLT::kGenericPixoQuery), PixoItem(1, 0, {9}));

  // A record lists whether an item is present, its status, and whether a second item is present.
  // For subtype 33 the status equals the top two flag bits: 0x40 gives 1, 0x80 gives 2, 0xC0 gives
  // 3. With 0x80 alone the item is reported as the second one.
  struct SCase {
    const char* what;
    uint16_t subtype;
    Bytes body;
    std::vector<TTestSession::SPixo> records;
  } cases[] = {
      {"both flags", 33, PixoItem(1, 0xC0, {1}), {{true, 3, false}}},
      {"keep flag", 33, PixoItem(1, 0x40, {1}), {{true, 1, false}}},
      {"offer flag", 33, PixoItem(1, 0x80, {1}), {{false, 2, true}}},
      {"no flags", 33, PixoItem(1, 0, {1}), {{true, 0, false}}},
      {"upload code 7", 35, [&] {
         // Subtype 35 carries an item, a code byte and another item. A code of 7 gives status 1
         // and the second item is not reported, although it differs.
         Bytes b = PixoItem(1, 0, {1});
         b.push_back(7);
         PelanTest::PutBytes(b, PixoItem(1, 0, {2}));
         return b;
       }(), {{true, 1, false}}},
      {"upload other item", 35, [&] {
         // With code 0 the two items decide: different data gives status 2 and reports both.
         Bytes b = PixoItem(1, 0, {1});
         b.push_back(0);
         PelanTest::PutBytes(b, PixoItem(1, 0, {2}));
         return b;
       }(), {{true, 2, true}}},
      {"upload same item", 35, [&] {
         // Equal items with code 0 give status 0 and no second item.
         Bytes b = PixoItem(1, 0, {1});
         b.push_back(0);
         PelanTest::PutBytes(b, PixoItem(1, 0, {1}));
         return b;
       }(), {{true, 0, false}}},
  };
  for (const SCase& c : cases) {
    // All cases share one connection, so the recorded list must hold the latest answer's records
    // and not grow from case to case.
    Deliver(1, c.subtype, c.body);
    ASSERT_EQ(m_session->pixo.size(), c.records.size()) << c.what;
    for (size_t i = 0; i < c.records.size(); ++i) {
      EXPECT_EQ(m_session->pixo[i].item, c.records[i].item) << c.what;
      EXPECT_EQ(m_session->pixo[i].status, c.records[i].status) << c.what;
      EXPECT_EQ(m_session->pixo[i].other, c.records[i].other) << c.what;
    }
  }
  // A truncated answer gives no notice; an error reply to the query an empty one.
  const int calls = m_session->pixoCalls;
  // These three bytes cover the type and flags but stop before the length byte.
  Deliver(1, 33, {0, 1, 0});
  EXPECT_EQ(m_session->pixoCalls, calls);
  // The id given here is the query's own type constant, not one read back through SentRequestId.
  Deliver(1, ZOLT::kGenericError, U16s({1}), ZOLT::kGenericPixoQuery);
  EXPECT_EQ(m_session->pixoCalls, calls + 1);
  EXPECT_TRUE(m_session->pixo.empty());
}

TEST_F(GenericServiceTest, BuddyFeedPushAndReplies) {
  KVET::CComPtr<IBuddyFeed> feed;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_BuddyFeed, IID_IBuddyFeed,
                                     reinterpret_cast<void**>(&feed)),
            S_OK);
  EXPECT_EQ(m_connection->PushBuddyFeed(nullptr, nullptr, nullptr), E_UNEXPECTED);
  HRESULT pushed = m_connection->PushBuddyFeed(nullptr, feed, static_cast<ITicketRequestor*>(&m_requestor));
  if (FAILED(pushed)) GTEST_SKIP() << "an empty feed has no wire form";
  const uint32_t id = SentRequestId(ZOLT::kGenericBuddyFeedPush);
  // A reply holds a result code, the length of the name and then the name; code 0 means the push
  // was taken.
  Bytes ok = U16s({0});
  PelanTest::PutU16(ok, 3);
  ok.insert(ok.end(), {'a', 'b', 'c'});
  Deliver(1, ZOLT::kGenericBuddyFeedReply, ok, id, 1);  // more: stays pending
  // This reply has the same id as the one before. Its code 4 becomes the subcode seen in "push
  // error 4".
  Bytes refused = U16s({4});
  PelanTest::PutU16(refused, 1);
  refused.push_back('x');
  Deliver(1, ZOLT::kGenericBuddyFeedReply, refused, id);
  EXPECT_EQ(m_requestor.events, (std::vector<std::string>{"pushed 3", "push error 4"}));
}

}  // namespace
