// The YUT authorizer against a fake HTTP client registered over CLSID_HttpClient: the
// request body, the scheme, replies, challenges and errors of the service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/signon/vonk_settings.h"
#include "core/signon/yut_settings.h"
#include "interfaces/http.h"
#include "interfaces/signon_authorizers.h"
#include "runtime/digest.h"
#include "runtime/message_queue.h"
#include "tests/core/net/net_test_util.h"
#include "tests/core/signon/signon_doubles.h"
#include "tests/support/component_doubles.h"
#include "tests/support/core_fixture.h"
#include "tests/support/fake_object.h"
#include "tests/support/manual_timer.h"
#include "runtime/timer.h"

namespace {

using namespace NetTest;
using KVET::CComPtr;

// What the authorizer sent, and the means to answer it.
struct SSent {
  // One recorded request. The body is a copy, the context holds a reference, and the requestor is
  // a bare pointer, so the entry is good for an answer only while the authorizer lives.
  std::string url;
  BufferPtr body;
  IHttpRequestor* requestor = nullptr;
  CComPtr<IUnknown> context;
};

// Stands in for the HTTP client: it records requests and sends nothing. A test reads the recorded
// body and plays the service by calling Answer, so replies come exactly when the test wants them.
class TFakeHttpClient : public IHttpClient {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IHttpClient, static_cast<IHttpClient*>(this)})
 public:
  std::vector<SSent> sent;
  HRESULT SetProxy(IProxyDescriptor*) override { return S_OK; }
  HRESULT GetProxy(IProxyDescriptor**) override { return E_NOTIMPL; }
  HRESULT SetSslProxy(IProxyDescriptor*) override { return S_OK; }
  // Succeeds with a null proxy, unlike the getters that return E_NOTIMPL, so a caller sees that no
  // SSL proxy is set.
  HRESULT GetSslProxy(IProxyDescriptor** out) override {
    *out = nullptr;
    return S_OK;
  }
  HRESULT SetSslControl(ISslControl*) override { return E_NOTIMPL; }
  HRESULT GetSslControl(ISslControl**) override { return E_NOTIMPL; }
  HRESULT SetNetworkInterface(const char16_t*) override { return E_NOTIMPL; }
  HRESULT GetNetworkInterface(char16_t**) override { return E_NOTIMPL; }
  HRESULT SetUserAgent(const char16_t*) override { return E_NOTIMPL; }
  HRESULT GetUserAgent(char16_t**) override { return E_NOTIMPL; }
  HRESULT SetRequestTimeoutPeriod(int32_t) override { return E_NOTIMPL; }
  HRESULT GetRequestTimeoutPeriod(int32_t*) override { return E_NOTIMPL; }
  HRESULT SetMaxConnections(int32_t) override { return E_NOTIMPL; }
  HRESULT GetMaxConnections(int32_t*) override { return E_NOTIMPL; }
  HRESULT SetMaxBodyBytes(int32_t) override { return E_NOTIMPL; }
  HRESULT GetMaxBodyBytes(int32_t*) override { return E_NOTIMPL; }
  // Returns before any answer, as a real asynchronous client would. The body is rebuilt from its
  // hex text, so later changes to the caller's buffer cannot alter the record.
  HRESULT SendRequest(IHttpRequestor* requestor, IHttpHeader* header, IBuffer* body,
                      IUnknown* context, uint32_t) override {
    SSent s;
    char16_t* url = nullptr;
    header->GetUrl(&url);
    s.url = Printable(Take(url));
    s.body = BufferOf(HexOf(body).c_str());
    s.requestor = requestor;
    s.context = context;
    sent.push_back(s);
    return S_OK;
  }
  // Drops all records whoever asked, so indexes into sent start at 0 again after a cancel.
  HRESULT CancelRequests(IHttpRequestor*) override {
    sent.clear();
    return S_OK;
  }
  HRESULT SendGetRequest(IHttpRequestor*, const char16_t*, IUnknown*, uint32_t) override {
    return E_NOTIMPL;
  }
  HRESULT SendPostRequest(IHttpRequestor*, const char16_t*, IBuffer*, IUnknown*, uint32_t) override {
    return E_NOTIMPL;
  }
};

// The trailing space lets pieces be joined into hex text for BufferOf. Larger values lose their
// upper bits through the mask.
std::string H16(unsigned v) {
  char t[8];
  snprintf(t, sizeof t, "%04X ", v & 0xFFFF);
  return t;
}
std::string H32(unsigned v) {
  char t[12];
  snprintf(t, sizeof t, "%08X ", v);
  return t;
}
std::string HB(const std::string& bytes) {
  std::string out;
  char p[4];
  for (unsigned char c : bytes) {
    snprintf(p, sizeof p, "%02X ", c);
    out += p;
  }
  return out;
}
// A counted string: a 16-bit byte count, then the bytes. Str("R") gives "0001 52 " and Str("")
// gives "0000 ".
std::string Str(const std::string& t) { return H16(static_cast<unsigned>(t.size())) + HB(t); }
// Tag, length, value. The length counts the bytes that the hex text stands for, not its
// characters: tag 6 with "C0 0C" becomes "0006 0002 C0 0C".
std::string YutAuthorizerTlv(unsigned tag, const std::string& hex) {
  return H16(tag) + H16(static_cast<unsigned>(NetTest::Bytes(hex.c_str()).size())) + hex;
}
// The header of a service message is ten bytes long: 2 + 2 for the type, 2 and 4. The request id
// comes right behind it, at offset 10.
std::string Kemo(unsigned type) { return "050C " + H16(type) + "0000 00000000 "; }

// A ticket record for service, its options and times.
std::string Record(const std::string& service, const std::string& options, unsigned optionCount,
                   unsigned end = 4600, unsigned limit = 90000) {
  // The pieces are joined in the order the parser reads them. The option count is a separate
  // argument and is not worked out from the options, so the caller has to keep the two in step.
  std::string out = "0001 0003 616263 " + Str("R") + Str(service) + Str("R") + Str("alice") +
                    "11 0002 ABCD ";
  // The fifth and sixth values are the ones a test can choose; the renewal test moves the end time
  // with them.
  const unsigned values[9] = {0, 0, 1000, 1000, end, limit, 0, 0, 0};
  for (unsigned v : values) out += H32(v);
  return out + H16(optionCount) + options;
}

// Drives the authorizer without network or waiting. Requests land in http.sent, and a test answers
// number n with Answer, which calls the authorizer back directly, so outcome and follow-up
// requests can be checked on the next line. Reply, Challenge and Error build the three kinds of
// service message around the id of a recorded request.
class YutAuthorizerTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    // Registered before the authorizer exists, so that the client it obtains is the fake one.
    ASSERT_EQ(DwemRegisterClassObject(CLSID_HttpClient, &factory), S_OK);
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_YutAuthorizer, IID_IYutAuthorizer,
                                       reinterpret_cast<void**>(&yut)),
              S_OK);
    requestor = new SignonTest::TRecordingRequestor();
    ASSERT_EQ(yut->SetConfiguration(u"yut.example", 8443, nullptr, 0), S_OK);
    yut->SetUsername(u"alice");
    // Client information: two numbers, then country and language.
    ASSERT_EQ(yut->SetClientInfo(BufferOf("00000001 00000002 0002 7573 0002 656E 0000")), S_OK);
  }
  // The authorizer goes first, while the client and requestor it may still use exist. The records
  // are cleared next, as they hold buffers and contexts that should be gone before the core is
  // taken down.
  void TearDown() override {
    yut.Release();
    http.sent.clear();
    requestor->Release();
    DwemUnregisterClassObject(CLSID_HttpClient);
    TCoreFixture::TearDown();
  }
  // The request id and service of request n.
  uint32_t RequestId(size_t n) {
    uint32_t id = 0;
    http.sent[n].body->GetU32AtPosition(10, &id);
    return id;
  }
  void Answer(size_t n, int status, const std::string& hex) {
    CComPtr<IHttpHeader> header;
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_HttpHeader, IID_IHttpHeader,
                                       reinterpret_cast<void**>(&header)),
              S_OK);
    header->SetStatusCode(status);
    BufferPtr body = BufferOf(hex.c_str());
    // A copy, because the callback may send or cancel requests, which changes the vector and would
    // leave a reference into it dangling.
    SSent s = http.sent[n];
    s.requestor->OnResponse(&http, header, body, s.context);
  }
  // A ticket reply to request n. The count is passed apart from the tickets, which lets a test
  // announce more than it sends. The default ends the message with an empty TLV block.
  std::string Reply(size_t n, const std::string& tickets, unsigned count,
                    const std::string& tlvs = "0000 ") {
    return Kemo(3) + H32(RequestId(n)) + H32(5000) + H32(0) + Str("") + Str("") + H16(count) +
           tickets + tlvs;
  }
  // A message with one challenge of the given kind. Its id is 77, which the digest test looks for
  // in the authorizer's answer.
  std::string Challenge(size_t n, unsigned kind, const std::string& blockA) {
    return Kemo(5) + H32(RequestId(n)) + H32(77) + H32(0) + "0000 " + Str("") + "0001 " +
           H32(kind) + H32(0) + "00 " + blockA + "0000 ";
  }
  // An error message for request n; blockB is the second TLV block, with its own count in front.
  std::string Error(size_t n, unsigned code, const std::string& blockB) {
    return Kemo(4) + H32(RequestId(n)) + Str("") + H16(code) + Str("") + "0000 " + "0000 " +
           blockB;
  }

  // A plain member that is not on the heap. It is declared before the factory and the authorizer,
  // so it is destroyed after both.
  TFakeHttpClient http;
  ZoltTest::TObjectFactory factory{static_cast<IHttpClient*>(&http)};
  CComPtr<IYutAuthorizer> yut;
  SignonTest::TRecordingRequestor* requestor = nullptr;
};

TEST_F(YutAuthorizerTest, ASignOnTicketComesFromTheReservationInTheReply) {
  ASSERT_EQ(yut->SetPassword(u"secret"), S_OK);
  ASSERT_EQ(yut->RequestTicket(requestor, nullptr), S_OK);
  ASSERT_EQ(http.sent.size(), 1u);
  // A password item goes over https even without the TLS flags.
  EXPECT_EQ(http.sent[0].url, "https://yut.example:8443/");
  BufferPtr body = http.sent[0].body;
  // Preset to 1, so that the expected 0 must really have been read from the body.
  uint32_t flags = 1;
  body->GetU32AtPosition(26, &flags);
  EXPECT_EQ(flags, 0u);
  const std::string hex = HexOf(body);
  EXPECT_NE(hex.find(HexOf(Str("im/cavox").c_str())), std::string::npos);
  TicketProgress state = TicketProgress_Idle;
  yut->GetState(&state);
  EXPECT_EQ(state, TicketProgress_Started);
  // One option of the ticket holds the reservation: TLV 5 inside it is the host with its port, TLV
  // 6 the cookie. The outcome must give "bos.example" without ":5190", so the authorizer splits
  // the address.
  const std::string reservation =
      YutAuthorizerTlv(3, "0001 0000 " + YutAuthorizerTlv(5, HB("bos.example:5190")) + YutAuthorizerTlv(6, "C0 0C"));
  Answer(0, 200, Reply(0, Record("im/cavox", reservation, 1), 1));
  ASSERT_TRUE(requestor->Done());
  EXPECT_EQ(requestor->Outcome()->kind, SignonTest::SEvent::kReply);
  EXPECT_EQ(requestor->Outcome()->host, "bos.example");
  EXPECT_EQ(requestor->Outcome()->cookie, "\xC0\x0C");
  EXPECT_EQ(requestor->Progress(), std::vector<int32_t>{100});
  yut->GetState(&state);
  EXPECT_EQ(state, TicketProgress_Idle);
}

TEST_F(YutAuthorizerTest, SchemesFollowTheFlagsAndThePassword) {
  struct SCase {
    uint32_t flags;
    bool password;
    const char* url;
  };
  // Either TLS flag is enough for https, and so is a plain password without flags. A stored
  // password without flags stays on http.
  const SCase cases[] = {{0, false, "http://yut.example:8443/"},
                         {0x40, false, "https://yut.example:8443/"},
                         {0x400, false, "https://yut.example:8443/"},
                         {0, true, "https://yut.example:8443/"}};
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.url);
    // No request in this test is answered, so from the second case on the settings are made while
    // the last request is still open.
    http.sent.clear();
    yut->SetConfiguration(u"yut.example", 8443, nullptr, c.flags);
    if (c.password) {
      yut->SetPassword(u"pw");
    } else {
      yut->SetStoredPassword(u"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
    }
    http.sent.clear();  // a password set while a request runs answers it
    ASSERT_EQ(yut->RequestTicket(requestor, nullptr), S_OK);
    ASSERT_EQ(http.sent.size(), 1u);
    EXPECT_EQ(http.sent[0].url, c.url);
    uint32_t flags = 0;
    http.sent[0].body->GetU32AtPosition(26, &flags);
    // The two bits are independent: 0x400 with a stored password gives 0x18000000, 0x40 with one
    // gives 0x08000000, and no flags with a plain password gives 0.
    EXPECT_EQ(flags, (c.flags & 0x400 ? 0x10000000u : 0u) | (c.password ? 0u : 0x08000000u));
  }
}

// The service chooses the form of the password through TLV 0x0F. The test works out the expected
// digest by itself and looks for it in the answer, once for each form.
TEST_F(YutAuthorizerTest, ADigestChallengeUsesTheChosenHash) {
  yut->SetPassword(u"Pass.Word123");
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy);
    http.sent.clear();
    ASSERT_EQ(yut->RequestTicket(requestor, nullptr), S_OK);
    // Three TLVs, as the leading count says: 0x0E holds the key that goes into the digest, and the
    // top bit of 0x0F asks for the legacy form.
    const std::string blockA = "0003 " + YutAuthorizerTlv(3, "00000001") + YutAuthorizerTlv(0x0E, "01 02 03") +
                               YutAuthorizerTlv(0x0F, legacy ? "80000000" : "00000000");
    Answer(0, 200, Challenge(0, 0, blockA));
    // The password is already known, so the answer goes out from within the callback and the
    // requestor is not asked.
    ASSERT_EQ(http.sent.size(), 2u);
    // The legacy form of "Pass.Word123" is lower case, has no dot and ends before "d123".
    const std::string form = legacy ? "passwor" : "Pass.Word123";
    uint8_t hash[16];
    // Two rounds of MD5: first over the password form alone, then over key, first hash and product
    // text in that order. Another order gives another digest.
    QUIB::TMd5Digest first;
    first.Update(reinterpret_cast<const unsigned char*>(form.data()), static_cast<int>(form.size()));
    first.Finish(hash, 16);
    const uint8_t key[3] = {1, 2, 3};
    uint8_t digest[16];
    QUIB::TMd5Digest second;
    second.Update(key, 3);
    second.Update(hash, 16);
    // One less than the array size, so that the closing zero of the text stays out of the digest.
    second.Update(reinterpret_cast<const unsigned char*>(ZOLT::kVonkProductText),
                  sizeof ZOLT::kVonkProductText - 1);
    second.Finish(digest, 16);
    std::string digestHex;
    // Picks the two low digits: for 0xAB, H16 gives "00AB " and the part from position 2 is "AB".
    for (uint8_t b : digest) digestHex += HexOf((H16(b).substr(2, 2)).c_str()) + " ";
    const std::string answer = HexOf(http.sent[1].body);
    // Tag 0x000A with length 0x0010, the 16 bytes of an MD5 digest.
    EXPECT_NE(answer.find(HexOf(("000A 0010 " + digestHex).c_str())), std::string::npos);
    uint32_t challengeId = 0;
    // In an answer to a challenge the challenge id follows the request id: 10 bytes of header and
    // 4 of id make offset 14.
    http.sent[1].body->GetU32AtPosition(14, &challengeId);
    EXPECT_EQ(challengeId, 77u);
  }
}

TEST_F(YutAuthorizerTest, APasswordChallengeAsksTheRequestorAndSendsAtMost32Bytes) {
  // No password has been set, so the challenge cannot be answered from within the callback and the
  // requestor must be asked.
  ASSERT_EQ(yut->RequestTicket(requestor, nullptr), S_OK);
  Answer(0, 200, Challenge(0, 1, "0000 "));
  ASSERT_EQ(requestor->events.back().kind, SignonTest::SEvent::kPassword);
  const std::string password(40, 'x');
  // Setting the password is what sends the waiting answer; no second RequestTicket is needed.
  ASSERT_EQ(yut->SetPassword(QUIB::TBstr(password.c_str(), u"utf-8").GetString()), S_OK);
  ASSERT_EQ(http.sent.size(), 2u);
  EXPECT_EQ(http.sent[1].url, "https://yut.example:8443/");
  // The count in front is 0x20, or 32, although the password has 40 characters. The item around it
  // is 0x24 long: 2 bytes of count, 32 of password and 2 of the closing 0000 make 36.
  std::string obscured = "0020 ";
  for (int i = 0; i < 32; ++i) obscured += HexOf(H16('x' ^ ZOLT::kYutPasswordTable[i % 16]).substr(2, 2).c_str()) + " ";
  EXPECT_NE(HexOf(http.sent[1].body).find(HexOf(("40000000 0004 0001 0000 0024 " + obscured + "0000").c_str())),
            std::string::npos);
}

TEST_F(YutAuthorizerTest, SecurIdChallengesAskForATokenCode) {
  struct SCase {
    unsigned kind;
    int32_t retry;
  };
  // Kinds 2 and 3 ask for a first code, and kind 4 is reported to the requestor as a retry.
  for (const SCase c : {SCase{2, 0}, SCase{3, 0}, SCase{4, 1}}) {
    SCOPED_TRACE(c.kind);
    http.sent.clear();
    requestor->events.clear();
    ASSERT_EQ(yut->RequestTicket(requestor, nullptr), S_OK);
    // The TLV holds 0x12C, which is 300, and the parameter read below must give 75, a quarter of
    // it.
    Answer(0, 200, Challenge(0, c.kind, "0001 " + YutAuthorizerTlv(5, "0000012C")));
    ASSERT_EQ(requestor->events.back().kind, SignonTest::SEvent::kTokenKey);
    EXPECT_EQ(requestor->events.back().value, c.retry);
    uint32_t timeout = 0;
    EXPECT_EQ(yut->GetParameter(YutAuthorizerParameter_SecurIdTimeout, &timeout), S_OK);
    EXPECT_EQ(timeout, 75u);
    ASSERT_EQ(yut->SetTokenKey(u"123456"), S_OK);
    ASSERT_EQ(http.sent.size(), 2u);
    EXPECT_NE(HexOf(http.sent[1].body).find(HexOf("20000000 0000 0001 0000")), std::string::npos);
    // The error carries the id of request 0 though it answers the second message: the answer to a
    // challenge belongs to the request that was challenged.
    Answer(1, 200, Error(0, 0x400, "0001 " + YutAuthorizerTlv(1, HB("http://help"))));
    EXPECT_EQ(requestor->Outcome()->code, 0x400);
    EXPECT_EQ(requestor->Outcome()->category, 20);
    // The timeout belongs to the running challenge, so once the request has ended there is no
    // value to give.
    EXPECT_EQ(yut->GetParameter(YutAuthorizerParameter_SecurIdTimeout, &timeout), E_UNEXPECTED);
  }
}

// Whatever is wrong with a reply, the request must end with one error in category 20. Status 410
// has its own code; the other cases, among them each malformed body, share 0x3FF.
TEST_F(YutAuthorizerTest, FailuresEndTheRequestWithTheirCodes) {
  struct SCase {
    const char* name;
    int status;
    int code;
  };
  for (const SCase c :
       {SCase{"gone", 410, 0x404}, SCase{"server error", 500, 0x3FF},
        SCase{"wrong request id", 200, 0x3FF}, SCase{"cut reply", 200, 0x3FF},
        SCase{"ticket count past the body", 200, 0x3FF},
        SCase{"no ticket for the service", 200, 0x3FF},
        SCase{"challenge item past the body", 200, 0x3FF},
        SCase{"two challenges", 200, 0x3FF}, SCase{"unknown challenge", 200, 0x3FF},
        SCase{"error without its second block", 200, 0x3FF}}) {
    SCOPED_TRACE(c.name);
    http.sent.clear();
    requestor->events.clear();
    ASSERT_EQ(yut->RequestTicket(requestor, nullptr), S_OK);
    const std::string name = c.name;
    const std::string id = H32(RequestId(0));
    // The header and one stray byte: this is the cut reply, and also the body in the two cases
    // where the HTTP status decides.
    std::string body = Kemo(3) + "00";
    if (name == "wrong request id") {
      // Well formed, but the id is one too high, so it must not be taken as the answer to this
      // request.
      body = Kemo(3) + H32(RequestId(0) + 1) + H32(0) + H32(0) + Str("") + Str("") + "0000 0000";
    } else if (name == "ticket count past the body") {
      // Announces three tickets and holds one, so the parser has to stop at the end of the body
      // and must not trust the count.
      body = Reply(0, Record("im/cavox", "", 0), 3);
    } else if (name == "no ticket for the service") {
      // This reply parses without trouble; it fails because its one ticket is for another service
      // than the one asked for.
      body = Reply(0, Record("other", "", 0), 1);
    } else if (name == "challenge item past the body") {
      // The item gives its length as 0x1000, or 4096 bytes, and a single byte follows.
      body = Kemo(5) + id + H32(1) + H32(0) + "0000 " + Str("") + "0001 " + H32(1) + H32(0) +
             "01 00000000000000000000 0000 00001000 AA";
    } else if (name == "two challenges") {
      body = Kemo(5) + id + H32(1) + H32(0) + "0000 " + Str("") + "0002 " + H32(1) + H32(0) +
             "00 0000 0000";
    } else if (name == "unknown challenge") {
      body = Challenge(0, 9, "0000 ");
    } else if (name == "error without its second block") {
      // Ends after the first block. The message names code 0x401, but as it cannot be read to its
      // end the outcome must be 0x3FF.
      body = Kemo(4) + id + Str("") + H16(0x401) + Str("") + "0000 ";
    }
    Answer(0, c.status, body);
    ASSERT_TRUE(requestor->Done());
    EXPECT_EQ(requestor->Outcome()->kind, SignonTest::SEvent::kError);
    EXPECT_EQ(requestor->Outcome()->category, 20);
    EXPECT_EQ(requestor->Outcome()->code, c.code);
  }
  EXPECT_EQ(yut->SetClientInfo(nullptr), E_INVALIDARG);
}

TEST_F(YutAuthorizerTest, AWebAddressFallsBackToTheOtherServiceOnce) {
  // A web address is first asked for under "client_sso". Error 0x408 makes the authorizer try the
  // other service by itself, and the requestor hears nothing of the first failure.
  ASSERT_EQ(yut->RequestTicket2(requestor, u"http://news.example.org/", nullptr), S_OK);
  EXPECT_NE(HexOf(http.sent[0].body).find(HexOf(Str("client_sso").c_str())), std::string::npos);
  Answer(0, 200, Error(0, 0x408, "0000 "));
  EXPECT_FALSE(requestor->Done());
  ASSERT_EQ(http.sent.size(), 2u);
  EXPECT_NE(HexOf(http.sent[1].body).find(HexOf(Str("DravelService").c_str())), std::string::npos);
  // Uses the id of the second request, as the fallback is a request of its own.
  Answer(1, 200, Reply(1, Record("DravelService", "", 0), 1));
  ASSERT_TRUE(requestor->Done());
  // rfind with position 0 tests for a prefix: the outcome's host must begin with the login page's
  // address.
  EXPECT_EQ(requestor->Outcome()->host.rfind(Printable(ZOLT::kYutLoginPage), 0), 0u);
  // The authorizer remembers the fallback: a later web address goes straight to the second service
  // without trying the first again.
  ASSERT_EQ(yut->RequestTicket2(requestor, u"http://other.example.org/", nullptr), S_OK);
  EXPECT_NE(HexOf(http.sent[2].body).find(HexOf(Str("DravelService").c_str())), std::string::npos);
}

TEST_F(YutAuthorizerTest, AHeldTicketGrantingTicketReplacesThePassword) {
  yut->SetPassword(u"pw");
  ASSERT_EQ(yut->RequestTicket(requestor, nullptr), S_OK);
  // The service name krbtgt marks the ticket-granting ticket. It comes along with the ticket asked
  // for, hence the count of 2 in the reply.
  const std::string tickets =
      Record("krbtgt", "", 0, 5000 + 3600, 90000) + Record("im/cavox", "", 0);
  Answer(0, 200, Reply(0, tickets, 2, "0001 " + YutAuthorizerTlv(1, "B1 0B")));
  ASSERT_TRUE(requestor->Done());
  // A second request goes out although a ticket for the same service has just arrived, so that one
  // is not handed out again.
  ASSERT_EQ(yut->RequestTicket(requestor, nullptr), S_OK);
  ASSERT_EQ(http.sent.size(), 2u);
  uint32_t flags = 0;
  http.sent[1].body->GetU32AtPosition(26, &flags);
  // The password set at the start would make this 0; the bit shows that the held ticket was used
  // in its place.
  EXPECT_EQ(flags, 0x08000000u);
  const std::string hex = HexOf(http.sent[1].body);
  EXPECT_NE(hex.find(HexOf("0000 0001 0001 0003 61 62 63")), std::string::npos);  // the ticket
  EXPECT_EQ(hex.find(HexOf("40000000 0004")), std::string::npos);              // no password
  EXPECT_NE(hex.find(HexOf("0001 0002 B1 0B")), std::string::npos);              // the blob
}

}  // namespace

namespace {

// A requestor that cannot supply a password. Its refusal comes back from the callback itself, so
// the authorizer has to answer the challenge without waiting for SetPassword.
class TDecliningRequestor : public SignonTest::TRecordingRequestor {
 public:
  HRESULT OnPasswordRequired(IUnknown*) override { return E_NOTIMPL; }
};

TEST_F(YutAuthorizerTest, ADeclinedPasswordEndsAsABadPasswordWithItsAddress) {
  auto* declining = new TDecliningRequestor();
  ASSERT_EQ(yut->RequestTicket(declining, nullptr), S_OK);
  Answer(0, 200, Challenge(0, 1, "0000 "));
  ASSERT_EQ(http.sent.size(), 2u);
  uint32_t flags = 0;
  // Offset 18 lies behind the ten-byte header, the request id and the challenge id.
  http.sent[1].body->GetU32AtPosition(18, &flags);
  EXPECT_EQ(flags, 1u);  // the declining answer, without an item
  // The service answers with 0x40B and an address in TLV 0x0E, but the requestor must see 0x401.
  Answer(1, 200, Error(0, 0x40B, "0001 " + YutAuthorizerTlv(0x0E, HB("https://reset.example/"))));
  ASSERT_TRUE(declining->Done());
  EXPECT_EQ(declining->Outcome()->code, 0x401);
  declining->Release();
}

TEST_F(YutAuthorizerTest, TheTicketGrantingTicketIsRenewedBeforeItEnds) {
  ZoltTest::TManualTimers timers;
  ASSERT_EQ(timers.Registered(), S_OK);
  ASSERT_EQ(yut->RequestTicket(requestor, nullptr), S_OK);
  // The ticket ends at 8600 and the reply carries 5000, which leaves 3600 seconds. The renewal is
  // expected after 3300, that is 300 seconds before the end.
  const std::string tickets = Record("krbtgt", "", 0, 5000 + 3600, 90000) + Record("im/cavox", "", 0);
  Answer(0, 200, Reply(0, tickets, 2));
  ASSERT_EQ(http.sent.size(), 1u);
  // One second short of the renewal. The poke and the dispatch let a timer that is due run, so the
  // unchanged count means that none was.
  timers.Advance(3299 * 1000);
  QuibTimerTestPoke();
  QuibDispatchMessages(-1);
  EXPECT_EQ(http.sent.size(), 1u);
  timers.Advance(1000);
  QuibTimerTestPoke();
  QuibDispatchMessages(-1);
  ASSERT_EQ(http.sent.size(), 2u);
  const std::string renewal = HexOf(http.sent[1].body);
  // The renewal is sent without a call from the requestor and names the user and krbtgt.
  EXPECT_NE(renewal.find(HexOf(("01 00000002 " + Str("alice") + Str("krbtgt")).c_str())),
            std::string::npos);
}

TEST_F(YutAuthorizerTest, TheCacheBlobIsSavedAndSentAtTheNextStart) {
  const std::string path = m_home.Path() + "/yut.cache";
  const QUIB::TBstr wide(path.c_str(), u"utf-8");
  ASSERT_EQ(yut->InitCache(wide.GetString()), S_OK);
  ASSERT_EQ(yut->RequestTicket(requestor, nullptr), S_OK);
  // There is no cache file yet, so the first request must go out without a blob.
  EXPECT_EQ(HexOf(http.sent[0].body).find(HexOf("0001 0003 CA CA CA")), std::string::npos);
  Answer(0, 200, Reply(0, Record("im/cavox", "", 0), 1, "0001 " + YutAuthorizerTlv(1, "CA CA CA")));
  ASSERT_TRUE(requestor->Done());
  // The file holds the bare three bytes, without the tag and length they had in the reply.
  BufferPtr saved;
  ASSERT_EQ(KemoLoadBuffer(wide.GetString(), &saved), S_OK);
  EXPECT_EQ(HexOf(saved), HexOf("CA CA CA"));

  // The second authorizer shares nothing with the first but the file and the fake client, so the
  // blob in its request can only have come from the file.
  CComPtr<IYutAuthorizer> next;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_YutAuthorizer, IID_IYutAuthorizer,
                                     reinterpret_cast<void**>(&next)),
            S_OK);
  next->SetConfiguration(u"yut.example", 8443, nullptr, 0);
  next->SetClientInfo(BufferOf("00000001 00000002 0000 0000 0000"));
  next->InitCache(wide.GetString());
  ASSERT_EQ(next->RequestTicket(requestor, nullptr), S_OK);
  ASSERT_EQ(http.sent.size(), 2u);
  EXPECT_NE(HexOf(http.sent[1].body).find(HexOf("0001 0003 CA CA CA")), std::string::npos);
}

TEST_F(YutAuthorizerTest, StoredPasswordsAndGivenTicketsAreChecked) {
  ASSERT_EQ(yut->SetPassword(u"pw"), S_OK);
  char16_t* stored = nullptr;
  ASSERT_EQ(yut->GetStoredPassword(&stored), S_OK);
  const std::u16string text = Take(stored);
  // 32 bytes in base64: eleven groups of four characters, with one padding sign at the end.
  EXPECT_EQ(text.size(), 44u);
  // Two padding signs stand for a length that leaves 1 when divided by 3. 32 leaves 2, so this
  // text cannot be 32 bytes and is turned down.
  EXPECT_EQ(yut->SetStoredPassword(u"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="), E_INVALIDARG);
  ASSERT_EQ(yut->SetStoredPassword(text.c_str()), S_OK);
  // The text that was given out must be accepted and come back unchanged, so a caller can keep it
  // between runs.
  ASSERT_EQ(yut->GetStoredPassword(&stored), S_OK);
  EXPECT_EQ(Take(stored), text);

  // A well-formed ticket for another service is a wrong argument, while one that cannot be read is
  // a failure: the next buffer announces 0x40, or 64, bytes and ends there.
  EXPECT_EQ(yut->SetTgt(BufferOf(Record("im/cavox", "", 0).c_str())), E_INVALIDARG);
  EXPECT_EQ(yut->SetTgt(BufferOf("0001 0040")), E_FAIL);
  ASSERT_EQ(yut->SetTgt(BufferOf(Record("krbtgt", "", 0).c_str())), S_OK);
  ASSERT_EQ(yut->RequestTicket(requestor, nullptr), S_OK);
  uint32_t flags = 0;
  http.sent[0].body->GetU32AtPosition(26, &flags);
  EXPECT_EQ(flags, 0x08000000u);
}

}  // namespace
