// The YUT ticket: its record, its connection side, its times and web addresses, the
// clock of its authenticator; the renewal delay of a ticket-granting ticket; and the
// ticket authorizer that hands out a ticket given in advance.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/signon/krb_impl_mit.h"
#include "core/signon/yut_authorizer.h"
#include "core/signon/yut_settings.h"
#include "core/signon/yut_ticket.h"
#include "interfaces/signon_authorizers.h"
#include "runtime/base64.h"
#include "runtime/inet.h"
#include "runtime/message_queue.h"
#include "tests/core/net/net_test_util.h"
#include "tests/core/signon/signon_doubles.h"
#include "tests/support/core_fixture.h"

namespace {

using namespace NetTest;
using KVET::CComPtr;
using ZOLT::TYutTicket;
using ZOLT::TYutTicketObject;

std::string Hex16(unsigned value) {
  char text[8];
  // Only the low 16 bits are printed. The trailing space lets pieces be joined into one hex text.
  snprintf(text, sizeof text, "%04X ", value & 0xFFFF);
  return text;
}
std::string Hex32(unsigned value) {
  char text[12];
  snprintf(text, sizeof text, "%08X ", value);
  return text;
}
std::string HexBytes(const std::string& bytes) {
  std::string out;
  char pair[4];
  // Must be unsigned: as a signed char, 0xC0 would widen to FFFFFFC0 and be cut to the wrong
  // digits.
  for (unsigned char c : bytes) {
    snprintf(pair, sizeof pair, "%02X ", c);
    out += pair;
  }
  return out;
}
// A String: U16 length and the bytes.
std::string Str(const std::string& text) { return Hex16(static_cast<unsigned>(text.size())) + HexBytes(text); }
// The value comes as hex text and the length counts its bytes, not its characters: Tlv(9, "01")
// gives 0009 0001 01.
std::string Tlv(unsigned tag, const std::string& valueHex) {
  return Hex16(tag) + Hex16(static_cast<unsigned>(NetTest::Bytes(valueHex.c_str()).size())) + valueHex;
}

// One record as hex text. The defaults make a valid record; a test changes the fields it cares
// about and then calls Hex().
struct SRecord {
  // Head, length and bytes are kept in one piece because GetTicket gives them back as one element.
  std::string element = "0001 0003 616263 ";  // head 1, three ticket bytes
  std::string service = "im/cavox";
  std::string key = "0011 2233 4455 6677 8899 AABB CCDD EEFF ";
  // Indexes 2 to 5 are the times that GetTimes reports after the host time.
  unsigned values[9] = {1, 2, 1000, 1000, 4600, 90000, 7, 8, 9};
  std::vector<std::string> options;

  std::string Hex() const {
    // The order is element, service realm, service, client realm, client, one byte of key type
    // (0x12), key length, key, nine values, options.
    std::string out = element + Str("SERVICE.REALM") + Str(service) + Str("CLIENT.REALM") +
                      Str("alice") + "12 " + Hex16(static_cast<unsigned>(NetTest::Bytes(key.c_str()).size())) +
                      key;
    for (unsigned v : values) out += Hex32(v);
    // This is the number of options, not their size in bytes.
    out += Hex16(static_cast<unsigned>(options.size()));
    for (const std::string& o : options) out += o;
    return out;
  }
};

// TLV 3: version, skipped U16, then ticket TLVs.
std::string Reservation(unsigned version, const std::string& tlvs) {
  return Tlv(3, Hex16(version) + "0000 " + tlvs);
}

class YutTicketTest : public ZoltTest::TCoreFixture {
 protected:
  CComPtr<TYutTicketObject> Make() {
    CComPtr<TYutTicketObject> ticket;
    // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(TYutTicket::Create(&ticket), S_OK);
    return ticket;
  }
  static IBufferable* Bufferable(TYutTicketObject* t) { return static_cast<IBufferable*>(t); }
  static IServiceTicket* Service(TYutTicketObject* t) { return static_cast<IServiceTicket*>(t); }
  static ITicket* Ticket(TYutTicketObject* t) { return static_cast<ITicket*>(t); }
};

TEST_F(YutTicketTest, RecordsLoadAndDumpBackTheSameBytes) {
  struct SCase {
    const char* name;
    std::vector<std::string> options;
    const char* host;
    int32_t port;
  };
  // TLV 5 holds host and port as one text, which the ticket has to split at the colon. TLV 6 holds
  // raw bytes.
  const std::string hostTlv = Tlv(5, HexBytes("cavox.example:5191")) + Tlv(6, "C0 0C 1E");
  // Only a reservation of version 1 gives a host and port. The other options are ignored for the
  // connection but must still come back unchanged in the dump.
  const SCase cases[] = {
      {"no options", {}, "", 0},
      {"reservation", {Reservation(1, hostTlv)}, "cavox.example", 5191},
      {"reservation of another version", {Reservation(2, hostTlv)}, "", 0},
      {"other options only", {Tlv(9, "01")}, "", 0},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    SRecord record;
    record.options = c.options;
    BufferPtr input = BufferOf(record.Hex().c_str());
    CComPtr<TYutTicketObject> ticket = Make();
    ASSERT_EQ(Bufferable(ticket)->Load(input, 0), S_OK);
    BufferPtr output = NewBuffer();
    ASSERT_EQ(Bufferable(ticket)->Dump(output, 0), S_OK);
    EXPECT_EQ(HexOf(output), HexOf(input));
    EXPECT_EQ(Printable(Take([&] {
                char16_t* host = nullptr;
                Ticket(ticket)->GetHost(&host);
                return host;
              }())),
              c.host);
    // Starts at -1 so that a port of 0 shows it was really written.
    int32_t port = -1;
    Ticket(ticket)->GetPort(&port);
    EXPECT_EQ(port, c.port);
    BufferPtr element;
    ASSERT_EQ(Service(ticket)->GetTicket(&element), S_OK);
    EXPECT_EQ(HexOf(element), HexOf(record.element.c_str()));
    EXPECT_EQ(Printable(Take([&] {
                char16_t* name = nullptr;
                Service(ticket)->GetScreenName(&name);
                return name;
              }())),
              "alice");
  }
}

TEST_F(YutTicketTest, RecordsCutShortAreRefusedWithoutReadingPastThem) {
  SRecord whole;
  const std::string full = whole.Hex();
  struct SCase {
    const char* name;
    std::string hex;
  };
  SRecord longTicket;
  // After the length, 106 bytes follow, so 64 can be taken. They swallow all fields up to the
  // twelfth key byte; the next two, CC DD, are then read as a string length of 52445 with 40 bytes
  // left, and the load fails there.
  longTicket.element = "0001 0040 616263 ";  // says 64 bytes, holds 3
  SRecord longKey;
  // A short key keeps the text simple. The last case cuts right after the key type and then claims
  // 256 key bytes while holding one.
  longKey.key = "00";
  const std::string keyCut = longKey.Hex();
  // The cut of 20 characters is made in the hex text: it removes the option count, the ninth value
  // and most of the eighth.
  const SCase cases[] = {
      {"ticket longer than the body", longTicket.Hex()},
      {"empty", ""},
      {"values cut", full.substr(0, full.size() - 20)},
      {"key length past the body", keyCut.substr(0, keyCut.find("12 ") + 3) + "0100 00"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    CComPtr<TYutTicketObject> ticket = Make();
    // Any failure code will do; what matters is that the load is refused.
    EXPECT_LT(Bufferable(ticket)->Load(BufferOf(c.hex.c_str()), 0), 0);
  }
}

TEST_F(YutTicketTest, LoadAndDumpCheckTheirArguments) {
  CComPtr<TYutTicketObject> ticket = Make();
  BufferPtr record = BufferOf(SRecord().Hex().c_str());
  EXPECT_EQ(Bufferable(ticket)->Load(nullptr, 0), E_POINTER);
  // The second argument must be 0. This refused call also leaves the ticket unloaded, which the
  // following checks depend on.
  EXPECT_EQ(Bufferable(ticket)->Load(record, 1), E_INVALIDARG);
  EXPECT_EQ(Bufferable(ticket)->Dump(NewBuffer(), 0), E_UNEXPECTED);  // nothing loaded
  // The argument is checked before the state: the same empty ticket gives E_UNEXPECTED for 0 and
  // E_INVALIDARG for 1.
  EXPECT_EQ(Bufferable(ticket)->Dump(NewBuffer(), 1), E_INVALIDARG);
  EXPECT_EQ(Service(ticket)->GetTicket(nullptr), E_POINTER);
  BufferPtr none;
  EXPECT_EQ(Service(ticket)->GetTicket(&none), E_UNEXPECTED);
  EXPECT_EQ(Service(ticket)->SetRealm(u"X"), E_UNEXPECTED);  // read-only
  EXPECT_EQ(Service(ticket)->GetSessionKey(nullptr, nullptr), E_NOTIMPL);
}

TEST_F(YutTicketTest, TimesAreFilledAsFarAsTheirSizeGoes) {
  CComPtr<TYutTicketObject> ticket = Make();
  ASSERT_EQ(Bufferable(ticket)->Load(BufferOf(SRecord().Hex().c_str()), 0), S_OK);
  // The first value has to come back as the second time field; the others come from the record.
  ticket->SetHostTime(777, 5);
  struct SCase {
    uint32_t size;
    int filled;  // fields after the size
  };
  // The size counts its own four bytes, so (size - 4) / 4 fields are filled: 24 gives 5 and leaves
  // the sixth alone.
  for (const SCase c : {SCase{4, 0}, SCase{8, 1}, SCase{12, 2}, SCase{24, 5}, SCase{28, 6}}) {
    SCOPED_TRACE(c.size);
    ServiceTicketTimes times;
    // A pattern that none of the expected values has, so an untouched field can be told from a
    // written one.
    memset(&times, 0xEE, sizeof times);
    times.size = c.size;
    ASSERT_EQ(Service(ticket)->GetTimes(&times), S_OK);
    // Walks the six 32-bit fields as an array starting at receiveTime, so they must stay next to
    // each other and in this order.
    const uint32_t* fields = &times.receiveTime;
    // The receive time depends on when the test runs. Its slot is only a filler, and the loop
    // checks merely that the field was written.
    const uint32_t expected[6] = {fields[0], 777, 1000, 1000, 4600, 90000};
    for (int i = 0; i < 6; ++i) {
      if (i >= c.filled) {
        EXPECT_EQ(fields[i], 0xEEEEEEEEu) << i;
      } else if (i == 0) {
        EXPECT_NE(fields[0], 0xEEEEEEEEu);
      } else {
        EXPECT_EQ(fields[i], expected[i]) << i;
      }
    }
  }
}

TEST_F(YutTicketTest, WithoutNssThereIsNoAuthenticator) {
  CComPtr<TYutTicketObject> ticket = Make();
  ASSERT_EQ(Bufferable(ticket)->Load(BufferOf(SRecord().Hex().c_str()), 0), S_OK);
  BufferPtr authenticator;
  // The record itself loads without NSS; only making the authenticator needs it. The count below
  // shows that the failed attempt leaves no Kerberos object behind.
  EXPECT_EQ(Service(ticket)->GetClientAuthenticator(&authenticator), QUIB_HR(0x80000006u));
  EXPECT_EQ(ZOLT::TKrbImplMit::ObjectCount(), 0);
}

class YutWebAddressTest : public ZoltTest::TCoreFixture {};

TEST_F(YutWebAddressTest, SitesComeFromTheRequestedHost) {
  struct SCase {
    const char16_t* address;
    const char* site;
  };
  const SCase cases[] = {
      {u"http://news.example.org/page", "www.example.org"},
      {u"https://a.b.example.org", "www.example.org"},
      {u"http://localhost/x", "www.localhost"},
      {u"no scheme at all", ""},
      {u"https://mail.zolt.example/inbox", "my.zolt.example"},
      {u"https://zoltmail.example", "mail.zolt.example"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.site);
    const QUIB::TBstr site = ZOLT::YutSiteOf(c.address);
    // An empty string may have no text pointer at all, so it is replaced before printing.
    EXPECT_EQ(Printable(site.GetString() ? site.GetString() : u""), c.site);
  }
}

TEST_F(YutWebAddressTest, TokensHoldTheWholeElementEvenPastTheFixedRooms) {
  // 3 and 189 divide by three and need no base64 padding; 457 and 1000 leave one byte over and end
  // in two padding characters, which have to survive the URL escaping.
  for (int size : {3, 189, 457, 1000}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    // As 7 is odd, the bytes run through all 256 values before repeating, so lost or shifted bytes
    // show up in the comparison.
    for (int i = 0; i < size; ++i) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + 1);
    BufferPtr element = NewBuffer();
    element->PutBlock(size, bytes.data());
    // The buffer is passed as written, not rewound, and the token must still hold the element from
    // its first byte.
    const QUIB::TBstr token = ZOLT::YutTokenOf(element);
    ASSERT_FALSE(token.IsEmpty());
    QUIB::TBstr base64;
    ASSERT_TRUE(QuibUrlDecode(token.GetString(), base64));
    // Three spare bytes let a result that is too long show up as a wrong count.
    std::vector<uint8_t> decoded(bytes.size() + 3);
    EXPECT_EQ(QuibBase64ToBin(base64.GetString(), decoded.data(), static_cast<int>(decoded.size())),
              size);
    decoded.resize(bytes.size());
    EXPECT_EQ(decoded, bytes);
  }
}

TEST_F(YutWebAddressTest, AddressesFollowTheirForms) {
  const std::string page = Printable(ZOLT::kYutLoginPage);
  // The token is already escaped and goes in as it is; escaping it again would turn %2B into
  // %252B.
  EXPECT_EQ(Printable(ZOLT::YutClientSsoUrl(u"T%2B", u"de", u"at").GetString()),
            page + "?entryType=client2Web&authToken=T%2B&lang=de&locale=at");
  // Language and locale go together: with one of them empty, both are left out.
  EXPECT_EQ(Printable(ZOLT::YutClientSsoUrl(u"T", u"de", u"").GetString()),
            page + "?entryType=client2Web&authToken=T");
  // The requested address is escaped twice, once as the value of OrigUrl and again as part of
  // siteState. So a colon becomes %3A and then %253A, and the space becomes + and then %2B.
  EXPECT_EQ(Printable(ZOLT::YutDravelUrl(u"http://news.example.org/a b", u"T").GetString()),
            page + "?sitedomain=www.example.org&siteState=OrigUrl%3Dhttp%253A%252F%252Fnews.example.org"
                   "%252Fa%2Bb&mcState=doVUBAuth&authToken=T");
}

TEST_F(YutWebAddressTest, ARequestedAddressBecomesTheConnectionSide) {
  SRecord record;
  // This service name selects the client form of the address, as the expected host below shows.
  record.service = "client_sso";
  CComPtr<TYutTicketObject> ticket;
  ASSERT_EQ(TYutTicket::Create(&ticket), S_OK);
  ASSERT_EQ(static_cast<IBufferable*>(ticket.Get())->Load(BufferOf(record.Hex().c_str()), 0), S_OK);
  // The country comes before the language here, while YutClientSsoUrl takes the language first.
  ASSERT_EQ(ticket->SetRequestedUrl(u"http://x.example.org/", u"us", u"en"), S_OK);
  char16_t* host = nullptr;
  ASSERT_EQ(static_cast<ITicket*>(ticket.Get())->GetHost(&host), S_OK);
  BufferPtr element = BufferOf(record.element.c_str());
  const QUIB::TBstr token = ZOLT::YutTokenOf(element);
  EXPECT_EQ(Take(host), std::u16string(ZOLT::YutClientSsoUrl(token, u"en", u"us").GetString()));
  int32_t size = 0;
  ASSERT_EQ(static_cast<ITicket*>(ticket.Get())->GetCookieSize(&size), S_OK);
  // The cookie is the token, so its size is the token's length in characters.
  EXPECT_EQ(size, token.GetLength());
}

TEST(YutClock, TheServerClockMovesOnByTheElapsedTime) {
  struct SCase {
    uint32_t seconds, micro;
    uint64_t elapsed;
    int32_t wantSeconds, wantMicro;
  };
  // The elapsed time is in microseconds, and whole seconds carry over: 500000 + 2700000 = 3200000
  // moves 1000 to 1003 and leaves 200000.
  const SCase cases[] = {
      {1000, 0, 0, 1000, 0},
      {1000, 999999, 1, 1001, 0},
      {1000, 500000, 2700000, 1003, 200000},
      {1000, 0, 999999, 1000, 999999},
  };
  for (const SCase& c : cases) {
    int32_t seconds = 0, micro = 0;
    ZOLT::TKrbImplMit::ServerClock(c.seconds, c.micro, c.elapsed, &seconds, &micro);
    EXPECT_EQ(seconds, c.wantSeconds) << c.elapsed;
    EXPECT_EQ(micro, c.wantMicro) << c.elapsed;
  }
}

TEST(YutRenewal, DelaysFollowTheLifetime) {
  struct SCase {
    uint32_t host, end, limit, delay;
  };
  // A lifetime of up to 10 seconds gives 0, up to 600 the lifetime less 5, above that the lifetime
  // less 300: 600 gives 595 but 601 gives 301. An end at or past the limit, or before the host
  // time, also gives 0. The last row is capped at 2147483 seconds, the most whose milliseconds
  // still fit a signed 32-bit number.
  const SCase cases[] = {
      {1000, 4600, 9000, 3300},  {1000, 1060, 9000, 55},  {1000, 1010, 9000, 0},
      {1000, 1011, 9000, 6},     {1000, 1600, 9000, 595}, {1000, 1601, 9000, 301},
      {1000, 4600, 4600, 0},     {1000, 4600, 4000, 0},   {1000, 900, 9000, 0},
      {0, 0x7FFFFFF0u, 0x7FFFFFFFu, 2147483},
  };
  for (const SCase& c : cases) {
    EXPECT_EQ(ZOLT::YutRenewalDelay(c.host, c.end, c.limit), c.delay) << c.end << " " << c.limit;
  }
}

// ---------------------------------------------------------------------------------------
// The ticket authorizer

class TicketAuthorizerTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_TicketAuthorizer, IID_ITicketAuthorizer,
                                       reinterpret_cast<void**>(&authorizer)),
              S_OK);
    // The test owns the reference that comes with new and gives it back in TearDown, after the
    // authorizer has been released.
    requestor = new SignonTest::TRecordingRequestor();
  }
  void TearDown() override {
    authorizer.Release();
    requestor->Release();
    TCoreFixture::TearDown();
  }
  CComPtr<ITicketAuthorizer> authorizer;
  SignonTest::TRecordingRequestor* requestor = nullptr;
};

TEST_F(TicketAuthorizerTest, AReservationIsHandedOutOnceOneDispatchLater) {
  // The leading 0001 marks the serialized form of a reservation, with its TLVs after the next two
  // words.
  const std::string buffer =
      "0001 0000 0000 " + Tlv(5, HexBytes("bos.example")) + Tlv(6, "AA BB");
  // Nothing has been given to Init yet, so there is no ticket to hand out.
  EXPECT_EQ(authorizer->RequestTicket(requestor, nullptr), E_FAIL);
  ASSERT_EQ(authorizer->Init(BufferOf(buffer.c_str())), S_OK);
  CComPtr<IBuffer> context = NewBuffer();
  ASSERT_EQ(authorizer->RequestTicket(requestor, context), S_OK);
  // Only one request can wait at a time. The refused one must not disturb the first, whose context
  // is checked below.
  EXPECT_EQ(authorizer->RequestTicket(requestor, nullptr), E_UNEXPECTED);
  TicketProgress state = TicketProgress_Idle;
  authorizer->GetState(&state);
  EXPECT_EQ(state, TicketProgress_Queued);
  EXPECT_TRUE(requestor->events.empty());  // not from inside the call
  // The reply is a queued message and arrives only when the queue is run.
  QuibDispatchMessages(-1);
  ASSERT_EQ(requestor->events.size(), 1u);
  const SignonTest::SEvent& reply = requestor->events[0];
  EXPECT_EQ(reply.kind, SignonTest::SEvent::kReply);
  EXPECT_EQ(reply.host, "bos.example");
  // TLV 5 named no port, so the default 5190 is filled in.
  EXPECT_EQ(reply.port, 5190);
  EXPECT_EQ(reply.cookie, "\xAA\xBB");
  EXPECT_EQ(reply.context, static_cast<IUnknown*>(context.Get()));
  authorizer->GetState(&state);
  EXPECT_EQ(state, TicketProgress_Idle);
  EXPECT_EQ(authorizer->RequestTicket(requestor, nullptr), E_FAIL);  // handed out once
}

TEST_F(TicketAuthorizerTest, InitTakesTicketsAndTheTwoSerializedForms) {
  CComPtr<ITicket> given;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Ticket, IID_ITicket, reinterpret_cast<void**>(&given)),
            S_OK);
  given->Init(u"given.example", 443, 0, nullptr);
  SRecord record;
  // The host of a full ticket record sits in its reservation option, so this case also covers the
  // way from record to connection side.
  record.options = {Reservation(1, Tlv(5, HexBytes("yut.example:6000")) + Tlv(6, "01"))};
  struct SCase {
    const char* name;
    CComPtr<IUnknown> source;
    HRESULT result;
    const char* host;
  };
  record.element = "0005 0003 616263 ";  // the element's head is the form
  // Rows without a host are those Init refuses. A cut ticket record is recognized by its form and
  // fails while loading, hence E_FAIL, while a source of no known form gives E_INVALIDARG.
  SCase cases[] = {
      {"ticket", CComPtr<IUnknown>(given.Get()), S_OK, "given.example"},
      {"ticket information", CComPtr<IUnknown>(BufferOf(record.Hex().c_str()).Get()), S_OK,
       "yut.example"},
      {"unknown form", CComPtr<IUnknown>(BufferOf("0002 0000").Get()), E_INVALIDARG, nullptr},
      {"empty buffer", CComPtr<IUnknown>(BufferOf("").Get()), E_INVALIDARG, nullptr},
      {"cut ticket information", CComPtr<IUnknown>(BufferOf("0005 0040 01").Get()), E_FAIL, nullptr},
      {"neither", CComPtr<IUnknown>(static_cast<IUnknown*>(requestor)), E_INVALIDARG, nullptr},
  };
  EXPECT_EQ(authorizer->Init(nullptr), E_POINTER);
  for (SCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(authorizer->Init(c.source), c.result);
    if (!c.host) continue;
    // One requestor serves all rows, so the reply of the row before has to go first.
    requestor->events.clear();
    ASSERT_EQ(authorizer->RequestTicket(requestor, nullptr), S_OK);
    QuibDispatchMessages(-1);
    ASSERT_TRUE(requestor->Done());
    EXPECT_EQ(requestor->Outcome()->host, c.host);
  }
}

TEST_F(TicketAuthorizerTest, AReservationCarryingAnErrorIsHandedOutWithIt) {
  // TLV 8 carries the error code, here 5, in place of a host and cookie.
  ASSERT_EQ(authorizer->Init(BufferOf(("0001 0000 0000 " + Tlv(8, "0005")).c_str())), S_OK);
  ASSERT_EQ(authorizer->RequestTicket(requestor, nullptr), S_OK);
  QuibDispatchMessages(-1);
  ASSERT_TRUE(requestor->Done());
  EXPECT_EQ(requestor->Outcome()->kind, SignonTest::SEvent::kReply);  // never OnTicketError
  EXPECT_EQ(requestor->Outcome()->category, ErrorCategory_Authorizer);
  EXPECT_EQ(requestor->Outcome()->code, 5);
}

TEST_F(TicketAuthorizerTest, AnswersOnlyItsTwoInterfaces) {
  CComPtr<IAuthorizer> plain;
  EXPECT_EQ(authorizer->QueryInterface(IID_IAuthorizer, reinterpret_cast<void**>(&plain)), S_OK);
  CComPtr<IStandardAuthorizer> standard;
  EXPECT_EQ(authorizer->QueryInterface(IID_IStandardAuthorizer, reinterpret_cast<void**>(&standard)),
            E_NOINTERFACE);
  // With a ticket ready, the missing requestor is the only reason left for the refusal below.
  ASSERT_EQ(authorizer->Init(BufferOf(("0001 0000 0000 " + Tlv(5, HexBytes("h"))).c_str())), S_OK);
  EXPECT_EQ(authorizer->RequestTicket(nullptr, nullptr), E_POINTER);
}

}  // namespace
