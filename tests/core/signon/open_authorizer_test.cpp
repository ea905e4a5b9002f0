// The web login authorizer against scripted login and reservation endpoints on the
// scripted HTTP server (the login's HTTPS through the pass-through SSL socket): the
// forms, the reservation signature checked with the endpoint's own HMAC, the developer
// key, the status mapping, SecurID, reconnects and the single-sign-on address.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <map>
#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/net/kemo.h"
#include "core/signon/open_settings.h"
#include "interfaces/signon_authorizers.h"
#include "runtime/alloc_string.h"
#include "tests/support/fake_object.h"
#include "tests/support/plain_ssl_socket.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/timed_fixture.h"

namespace {

using HttpTest::SHttpReply;
using HttpTest::SHttpRequestSeen;

// Widens byte by byte, so it is right for ASCII text only.
std::u16string U16(const std::string& text) { return std::u16string(text.begin(), text.end()); }
// Keeps the low byte of each unit, which is enough for ASCII; a null pointer gives an empty
// string.
std::string OpenAuthorizerNarrow(const char16_t* text) {
  std::string out;
  for (; text && *text; ++text) out += static_cast<char>(*text);
  return out;
}

// The endpoint's own codec: percent-encoding keeping letters, digits and "-._~".
std::string Encode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters twice: isalnum must not get a negative value, and the shift below
  // must yield an index from 0 to 15. For '=' (0x3D) the digits are 3 and D, giving "%3D".
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}
std::string Decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the percent sign; one too close to the end of the text is copied
    // as it stands. A plus sign becomes a space, while an encoded "%2B" comes out as a plus sign.
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}
// Keeps empty parts, so n separators always give n + 1 parts: "a&&b" gives "a", "" and "b", and an
// empty text gives one empty part.
std::vector<std::string> Split(const std::string& text, char by) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = text.find(by, start)) != std::string::npos; start = at + 1) {
    parts.push_back(text.substr(start, at - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}
// Entry name to its raw (still encoded) value.
std::map<std::string, std::string> Form(const std::string& query) {
  std::map<std::string, std::string> form;
  for (const std::string& entry : Split(query, '&')) {
    // Splits at the first equals sign, so later ones stay in the value. An entry without one is
    // left out, and of two entries with the same name the last wins.
    size_t eq = entry.find('=');
    if (eq != std::string::npos) form[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return form;
}
std::string HmacBase64(const std::string& key, const std::string& data) {
  unsigned char mac[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &length);
  // A SHA-256 code of 32 bytes becomes 44 characters and a terminating zero, which fits in 64.
  unsigned char text[64] = {};
  EVP_EncodeBlock(text, mac, static_cast<int>(length));
  return reinterpret_cast<char*>(text);
}
std::string Base64(const std::string& bytes) {
  // Four characters for every three bytes begun, plus the terminating zero that EVP_EncodeBlock
  // writes. The 10-byte cookie needs 4 * 4 + 1 = 17.
  std::vector<unsigned char> text(4 * ((bytes.size() + 2) / 3) + 1);
  EVP_EncodeBlock(text.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()));
  return reinterpret_cast<char*>(text.data());
}

// The service's side of the web login.
struct SService {
  // The space here, and the space and plus sign in the token, are characters that come out wrong
  // if a form or signature encodes them too seldom or too often.
  std::string password = "secret pw";
  std::string sessionSecret = "s3cr3t";
  std::string token = "a b+c";
  // A fixed time in the past, so a reservation signed with the local clock would not match it.
  int hostTime = 1700000000;
  // Ten bytes, some of them not text, to show that the cookie comes through the Base64 and the
  // ticket's buffer unchanged.
  std::string cookie = std::string("\x01\x02 cookie\xff", 10);
  // Copied into a reply when GoodReservation builds it, so a test that changes the name has to
  // build the reservation again.
  std::string certName;
  // Scripted login replies, used in turn (the last one repeats).
  std::vector<SHttpReply> logins;
  std::vector<SHttpReply> reservations;
  // The counters also choose the next scripted reply; setting one back to 0 starts its script
  // over.
  int loginsSeen = 0;
  int reservationsSeen = 0;
  std::string signatureProblem;  // empty while every signature checked out
  // Part of the signed text, so the scheme, host and port must be those the client really uses.
  std::string baseUrl;           // of the reservation
};

// The status and detail stand in the document and are separate from the HTTP status, which Xml
// sets; a refused login can still arrive with HTTP 200.
std::string LoginXml(int status, int detail, const std::string& data) {
  return std::string("<?xml version=\"1.0\"?><response xmlns=\"") + ZOLT::kOpenLoginNamespace +
         "\"><statusCode>" + std::to_string(status) + "</statusCode><statusText>t</statusText>"
         "<statusDetailCode>" + std::to_string(detail) + "</statusDetailCode><data>" + data +
         "</data></response>";
}

SHttpReply Xml(const std::string& body, int http = 200) {
  SHttpReply reply;
  reply.status = http;
  reply.body = body;
  reply.fields.push_back({"Content-Type", "text/xml"});
  return reply;
}

// Without the host time the element is missing altogether, not empty.
SHttpReply GoodLogin(const SService& s, bool withHostTime = true) {
  return Xml(LoginXml(200, 0,
                      "<sessionSecret>" + s.sessionSecret + "</sessionSecret><token><a>" +
                          s.token + "</a><expiresIn>86400</expiresIn></token>" +
                          (withHostTime ? "<hostTime>" + std::to_string(s.hostTime) +
                                              "</hostTime>"
                                        : std::string())));
}

SHttpReply GoodReservation(const SService& s) {
  return Xml(std::string("<response xmlns=\"") + ZOLT::kOpenReservationNamespace +
             "\"><statusCode>200</statusCode><data><host>10.1.2.3</host><port>5190</port>"
             "<cookie>" + Base64(s.cookie) + "</cookie><tlsCertName>" + s.certName +
             "</tlsCertName></data></response>");
}

// Checks the reservation's signature as the service computes it.
void CheckSignature(SService* s, const SHttpRequestSeen& request) {
  std::string query = request.path.substr(request.path.find('?') + 1);
  // The signature must be the last entry; everything before it is what was signed.
  size_t sig = query.rfind("&sig_sha256=");
  if (sig == std::string::npos) {
    s->signatureProblem = "no signature";
    return;
  }
  std::string signedPart = query.substr(0, sig);
  // The entries are already percent-encoded and are encoded once more as a whole, so their
  // separators and percent signs are escaped too.
  std::string base = "GET&" + Encode(s->baseUrl) + "&" + Encode(signedPart);
  // The signing key is itself an HMAC, of the session secret under the password. Its Base64 text,
  // not the raw bytes, serves as the key of the second HMAC.
  std::string derived = HmacBase64(s->password, s->sessionSecret);
  std::string expected = Encode(HmacBase64(derived, base));
  // 12 is the length of "&sig_sha256=". A problem is only ever set here, never cleared, so one bad
  // request stays visible through later good ones until a test resets the field.
  if (query.substr(sig + 12) != expected) s->signatureProblem = "signature differs";
  std::vector<std::string> entries = Split(signedPart, '&');
  // Whole entries are compared byte by byte, in the encoded form in which they were sent.
  if (!std::is_sorted(entries.begin(), entries.end())) s->signatureProblem = "not sorted";
}

// Writes each callback as one letter or digit into a string, so a test can compare the whole
// sequence at once: "14T" is started, exchanging, ticket. It lives inside the fixture, not on the
// heap, so the authorizer must have given up its references before the fixture goes.
class TRequestor : public ITicketRequestor {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_ITicketRequestor, static_cast<ITicketRequestor*>(this)})
 public:
  HRESULT OnTicketReply(IUnknown*, ITicket* t) override {
    events += 'T';
    ticket = t;
    return S_OK;
  }
  HRESULT OnTicketError(IUnknown*, IError* error) override {
    events += 'E';
    ErrorCategory c = ErrorCategory_None;
    error->GetCategory(&c);
    category = c;
    error->GetCode(&code);
    return S_OK;
  }
  HRESULT OnTicketProgress(IUnknown*, TicketProgress progress) override {
    // A progress value that is not expected shows up as '?' and breaks the comparison, which also
    // proves that a return to Idle is not reported.
    events += progress == TicketProgress_Started ? '1' : progress == 400 ? '4' : '?';
    return S_OK;
  }
  HRESULT OnTokenKeyRequired(IUnknown*, const char16_t*, uint32_t r) override {
    events += 'K';
    retry = r;
    return S_OK;
  }
  HRESULT OnPasswordRequired(IUnknown*) override { return E_NOTIMPL; }
  // Progress alone does not end a wait. A request for a token key does, because the authorizer
  // then waits for SetTokenKey.
  bool Done() const { return events.find_first_of("TEK") != std::string::npos; }
  std::string events;
  int category = 0;
  int32_t code = 0;
  // Starts at a value no test expects, so the 0 of a first challenge has to come from the
  // callback.
  uint32_t retry = 9;
  KVET::CComPtr<ITicket> ticket;
};

class OpenAuthorizerTest : public ZoltTest::TTimedFixture {
 protected:
  void SetUp() override {
    TTimedFixture::SetUp();
    m_factory = new ZoltTest::TPlainSslSocketFactory;
    // Must be registered before an authorizer opens its https connection, so that the login
    // reaches the scripted server through the pass-through socket.
    ASSERT_EQ(DwemRegisterClassObject(CLSID_SslSocket, m_factory), S_OK);
    m_service.baseUrl = m_server.Url("/yod/startPELANSession");
    m_service.logins = {GoodLogin(m_service)};
    m_service.reservations = {GoodReservation(m_service)};
    // The routes keep this plain pointer into the fixture, which is why TearDown stops the server
    // before the fixture's members go.
    SService* s = &m_service;
    m_server.Route("POST", "/auth/clientLogin", [s](const SHttpRequestSeen&) {
      // The index stops at the last reply: with two replies, requests 1, 2 and 3 get the first,
      // the second and the second again. The list must not be empty.
      const size_t i = static_cast<size_t>(s->loginsSeen++);
      return s->logins.at(i < s->logins.size() ? i : s->logins.size() - 1);
    });
    m_server.Route("GET", "/yod/startPELANSession", [s](const SHttpRequestSeen& r) {
      // Runs for every reservation before its reply is chosen, so a test need only look at
      // signatureProblem at the end.
      CheckSignature(s, r);
      const size_t i = static_cast<size_t>(s->reservationsSeen++);
      return s->reservations.at(i < s->reservations.size() ? i : s->reservations.size() - 1);
    });
    m_authorizer.Attach(
        ZoltTest::CreateCore<IOpenAuthorizer>(CLSID_OpenAuthorizer, IID_IOpenAuthorizer));
    ASSERT_TRUE(m_authorizer);
    ASSERT_EQ(m_authorizer->SetConfiguration(u"127.0.0.1", m_server.Port(), nullptr, 0), S_OK);
    m_authorizer->SetConfiguration2(u"127.0.0.1", m_server.Port());
    // The login form carries this name in lower case and without the space, as "someuser".
    m_authorizer->SetUsername(u"Some User");
    m_authorizer->SetPassword(U16(m_service.password).c_str());
    ASSERT_EQ(m_authorizer->SetClientIdentity(1, 2, 3, 4, 567, 8,
                                              u"Zolt Client key=DevKey0123456789xyz", u"en",
                                              u"us"),
              S_OK);
  }
  // The ticket and the authorizer go first, and the messages still queued are then run while the
  // server and the socket class exist. Only after that can the requestor's reference count be
  // expected to be 0.
  void TearDown() override {
    m_requestor.ticket.Release();
    m_authorizer.Release();
    QuibDispatchMessages(-1);
    m_server.Stop();
    DwemUnregisterClassObject(CLSID_SslSocket);
    m_factory->Release();
    EXPECT_EQ(m_requestor.refs, 0);
    TTimedFixture::TearDown();
  }
  // Starts a request and pumps messages until an outcome or a token key request arrives; false
  // means that it was refused or never got there. The events are cleared first, since Done would
  // otherwise see the last run's outcome.
  bool Run() {
    m_requestor.events.clear();
    HRESULT hr = m_authorizer->RequestTicket(&m_requestor, nullptr);
    EXPECT_EQ(hr, S_OK);
    return SUCCEEDED(hr) && QuibTest::RunUntil([&] { return m_requestor.Done(); });
  }
  std::vector<SHttpRequestSeen> Logins() { return Only("POST"); }
  std::vector<SHttpRequestSeen> Reservations() { return Only("GET"); }
  // The method tells the two endpoints apart: logins are routed as POST, reservations as GET.
  std::vector<SHttpRequestSeen> Only(const std::string& method) {
    std::vector<SHttpRequestSeen> out;
    for (const SHttpRequestSeen& r : m_server.Requests()) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }

  ZoltTest::TPlainSslSocketFactory* m_factory = nullptr;
  SService m_service;
  HttpTest::TScriptedHttpServer m_server;
  TRequestor m_requestor;
  KVET::CComPtr<IOpenAuthorizer> m_authorizer;
};

TEST_F(OpenAuthorizerTest, SignsOnWithLoginPostAndSignedReservation) {
  m_service.certName = "server.example";
  // Built again because the reply made in SetUp still has an empty certificate name.
  m_service.reservations = {GoodReservation(m_service)};
  ASSERT_TRUE(Run());
  EXPECT_EQ(m_requestor.events, "14T");
  ASSERT_TRUE(m_requestor.ticket);
  char16_t* host = nullptr;
  int32_t port = 0;
  m_requestor.ticket->GetHost(&host);
  m_requestor.ticket->GetPort(&port);
  EXPECT_EQ(OpenAuthorizerNarrow(host), "10.1.2.3");
  // The caller owns the strings a ticket hands out and has to free them.
  QuibFreeString(host);
  EXPECT_EQ(port, 5190);
  KVET::CComPtr<IBuffer> cookie;
  ASSERT_EQ(m_requestor.ticket->GetCookie(&cookie), S_OK);
  int32_t size = 0;
  cookie->GetTotalBytes(&size);
  std::string bytes(static_cast<size_t>(size), '\0');
  // Rewinds the buffer so that the read covers the cookie from its first byte.
  cookie->SetPosition(0);
  cookie->GetBlock(size, reinterpret_cast<uint8_t*>(bytes.data()));
  EXPECT_EQ(bytes, m_service.cookie);
  char16_t* cert = nullptr;
  m_requestor.ticket->GetCertName(&cert);
  EXPECT_EQ(OpenAuthorizerNarrow(cert), "server.example");
  QuibFreeString(cert);

  std::vector<SHttpRequestSeen> logins = Logins();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].Field("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(logins[0].Field("cache-control"), "no-cache");
  // The entries are in sorted order. The client name goes out whole, but "k" holds only the 16
  // characters after "key=", so the trailing "xyz" is cut.
  EXPECT_EQ(logins[0].body,
            "clientName=Zolt%20Client%20key%3DDevKey0123456789xyz&clientVersion=567&f=xml&"
            "k=DevKey0123456789&pwd=secret%20pw&s=someuser&tokenType=shortterm");
  EXPECT_EQ(m_factory->records.size(), 1u) << "the login did not go over the SSL socket";

  std::vector<SHttpRequestSeen> reservations = Reservations();
  ASSERT_EQ(reservations.size(), 1u);
  EXPECT_EQ(m_service.signatureProblem, "");
  std::map<std::string, std::string> form =
      Form(reservations[0].path.substr(reservations[0].path.find('?') + 1));
  // Form leaves values encoded, so the token "a b+c" shows here with %20 and %2B; a '+' for the
  // space would fail.
  EXPECT_EQ(form["a"], "a%20b%2Bc");
  EXPECT_EQ(form["ts"], std::to_string(m_service.hostTime));
  EXPECT_EQ(form.count("useTLS"), 0u);
  EXPECT_EQ(reservations[0].path.find("/yod/startPELANSession?a="), 0u);
}

// With SSL asked (0x400) the reply that names the server and its TLS name comes over
// https; without it the reservation stays plain.
TEST_F(OpenAuthorizerTest, ReservationGoesOverHttpsWhenSslIsAsked) {
  struct SCase {
    const char* name;
    uint32_t flags;
    const char* scheme;
    size_t sslSockets;  // the login's, and the reservation's over https
  };
  const SCase cases[] = {{"ssl asked", 0x400, "https://", 2}, {"plain", 0, "http://", 1}};
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The reservation gets a server of its own for each case, while the login stays on the
    // fixture's server.
    HttpTest::TScriptedHttpServer reservationHost;
    m_service.certName = "server.example";
    m_service.reservations = {GoodReservation(m_service)};
    m_service.signatureProblem.clear();
    // The scheme is part of the signed address, so the check fails if the client signs http but
    // connects over https, or the other way round.
    m_service.baseUrl =
        c.scheme + std::string("127.0.0.1:") + std::to_string(reservationHost.Port()) +
        "/yod/startPELANSession";
    SService* s = &m_service;
    reservationHost.Route("GET", "/yod/startPELANSession", [s](const SHttpRequestSeen& r) {
      CheckSignature(s, r);
      return s->reservations.front();
    });
    m_factory->records.clear();
    // A fresh authorizer is needed: one that has signed on would reserve without a login, and the
    // login's SSL socket would be missing from the count.
    m_authorizer.Attach(
        ZoltTest::CreateCore<IOpenAuthorizer>(CLSID_OpenAuthorizer, IID_IOpenAuthorizer));
    ASSERT_TRUE(m_authorizer);
    ASSERT_EQ(m_authorizer->SetConfiguration(u"127.0.0.1", m_server.Port(), nullptr, c.flags),
              S_OK);
    m_authorizer->SetConfiguration2(u"127.0.0.1", reservationHost.Port());
    m_authorizer->SetUsername(u"Some User");
    m_authorizer->SetPassword(U16(m_service.password).c_str());
    ASSERT_TRUE(Run());
    EXPECT_EQ(m_requestor.events, "14T");
    std::vector<SHttpRequestSeen> seen = reservationHost.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(m_service.signatureProblem, "");
    EXPECT_EQ(Form(seen[0].path.substr(seen[0].path.find('?') + 1)).count("useTLS"),
              c.flags & 0x400 ? 1u : 0u);
    EXPECT_EQ(m_factory->records.size(), c.sslSockets);
    // Everything that may still use this case's server is released and the queue is run before the
    // server stops and goes out of scope.
    m_requestor.ticket.Release();
    m_authorizer.Release();
    QuibDispatchMessages(-1);
    reservationHost.Stop();
  }
}

// The signature's base string encodes the entries once more: a%20b%2Bc as a%2520b%252Bc.
TEST_F(OpenAuthorizerTest, SignatureCoversTheEncodedEntriesEncodedAgain) {
  ASSERT_TRUE(Run());
  ASSERT_EQ(Reservations().size(), 1u);
  std::string path = Reservations()[0].path;
  std::string query = path.substr(path.find('?') + 1);
  std::string signedPart = query.substr(0, query.rfind("&sig_sha256="));
  // The entry "a=a%20b%2Bc" becomes "a%3Da%2520b%252Bc": '=' turns into %3D and each '%' into %25.
  EXPECT_NE(Encode(signedPart).find("a%3Da%2520b%252Bc"), std::string::npos);
  EXPECT_EQ(m_service.signatureProblem, "");
  // The endpoint's check catches a different key.
  SService other = m_service;
  // Changes the derived key only, so the very request that passed above must now fail; this shows
  // that an empty signatureProblem means something.
  other.password = "another";
  other.signatureProblem.clear();
  CheckSignature(&other, Reservations()[0]);
  EXPECT_EQ(other.signatureProblem, "signature differs");
}

// The marker is found in any letter case and with '=' or ':' after it. The key keeps its own case
// and is cut to 16 characters: the 20 letters A to T give A to P, while "shortKey" stays whole.
TEST_F(OpenAuthorizerTest, DeveloperKeyComesFromTheClientName) {
  struct SCase {
    const char16_t* name;
    HRESULT result;
    std::string key;
  };
  const SCase cases[] = {
      {u"App key=ABCDEFGHIJKLMNOPQRST", S_OK, "ABCDEFGHIJKLMNOP"},
      {u"App KEY=MixedCaseKey0001xx", S_OK, "MixedCaseKey0001"},
      {u"App key:shortKey", S_OK, "shortKey"},
      {u"App without marker", E_UNEXPECTED, ""},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(OpenAuthorizerNarrow(c.name));
    KVET::CComPtr<IOpenAuthorizer> fresh;
    fresh.Attach(ZoltTest::CreateCore<IOpenAuthorizer>(CLSID_OpenAuthorizer, IID_IOpenAuthorizer));
    fresh->SetConfiguration(u"127.0.0.1", m_server.Port(), nullptr, 0);
    fresh->SetConfiguration2(u"127.0.0.1", m_server.Port());
    EXPECT_EQ(fresh->SetClientIdentity(1, 2, 3, 4, 5, 6, c.name, u"en", u"us"), c.result);
    if (FAILED(c.result)) continue;
    // The server's list grows over all cases, so each one is measured against the count before it.
    size_t before = Logins().size();
    m_requestor.events.clear();
    ASSERT_EQ(fresh->RequestTicket(&m_requestor, nullptr), S_OK);
    ASSERT_TRUE(QuibTest::RunUntil([&] { return m_requestor.Done(); }));
    ASSERT_EQ(Logins().size(), before + 1);
    EXPECT_EQ(Form(Logins().back().body)["k"], c.key);
  }
}

// The first three cases fail by HTTP status with an empty body, the others arrive with HTTP 200
// and fail by what the body says. The detail matters too: 401 with 3011 gives 4, while 330 with
// 3000 gives 29. A body that can't be parsed gives 3, the same as HTTP 500.
TEST_F(OpenAuthorizerTest, StatusesMapToAuthorizerCodes) {
  struct SCase {
    const char* name;
    SHttpReply login;
    int code;
  };
  const SCase cases[] = {
      {"http 408", Xml("", 408), 31},
      {"http 500", Xml("", 500), 3},
      {"http 441", Xml("", 441), 46},
      {"xml 401 3011", Xml(LoginXml(401, 3011, "")), 4},
      {"xml 330 other", Xml(LoginXml(330, 3000, "")), 29},
      {"xml 405", Xml(LoginXml(405, 0, "")), 45},
      {"xml 607", Xml(LoginXml(607, 0, "")), 29},
      {"not xml", Xml("this is no document"), 3},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    m_service.logins = {c.login};
    ASSERT_TRUE(Run());
    // No '4' appears, because that progress belongs to the reservation and these logins never get
    // so far.
    EXPECT_EQ(m_requestor.events, "1E");
    EXPECT_EQ(m_requestor.category, ErrorCategory_Authorizer);
    EXPECT_EQ(m_requestor.code, c.code);
    TicketProgress state = TicketProgress_Started;
    // Back at Idle after each error, which is what lets the next case use the same authorizer.
    m_authorizer->GetState(&state);
    EXPECT_EQ(state, TicketProgress_Idle);
  }
  EXPECT_TRUE(Reservations().empty());
}

TEST_F(OpenAuthorizerTest, SecurIdRoundSendsTheCodeWithTheChallengeContext) {
  SHttpReply challenge =
      Xml(LoginXml(330, 3012, "<challenge><context>ctx-1</context></challenge>"));
  SHttpReply retry = Xml(LoginXml(330, 3013, "<challenge><context>ctx-2</context></challenge>"));
  // The three logins in order: the first challenge, a second one after the wrong code, then
  // success.
  m_service.logins = {challenge, retry, GoodLogin(m_service)};
  EXPECT_EQ(m_authorizer->SetTokenKey(u"000000"), E_UNEXPECTED) << "a key before any challenge";
  ASSERT_TRUE(Run());
  EXPECT_EQ(m_requestor.events, "1K");
  // Detail 3012 asks for a code for the first time and gives 0; 3013 asks again after a code was
  // sent and gives 1.
  EXPECT_EQ(m_requestor.retry, 0u);
  // Without this the wait below would end at once on the 'K' already recorded.
  m_requestor.events.clear();
  ASSERT_EQ(m_authorizer->SetTokenKey(u"123456"), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_requestor.Done(); }));
  // The login goes out again, but the progress is still Started, so there is no second '1'.
  EXPECT_EQ(m_requestor.events, "K");
  EXPECT_EQ(m_requestor.retry, 1u);
  m_requestor.events.clear();
  ASSERT_EQ(m_authorizer->SetTokenKey(u"654321"), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_requestor.Done(); }));
  EXPECT_EQ(m_requestor.events, "4T");
  std::vector<SHttpRequestSeen> logins = Logins();
  ASSERT_EQ(logins.size(), 3u);
  std::map<std::string, std::string> second = Form(logins[1].body);
  // The follow-up login names the challenge it answers and carries the code in place of the
  // password. The third login must use the context of the latest challenge, not the first.
  EXPECT_EQ(second["context"], "ctx-1");
  EXPECT_EQ(second["securid"], "123456");
  EXPECT_EQ(second.count("pwd"), 0u);
  EXPECT_EQ(Form(logins[2].body)["context"], "ctx-2");
}

TEST_F(OpenAuthorizerTest, ReconnectReservesOnlyAndRefusedReservationLogsInAgain) {
  ASSERT_TRUE(Run());
  EXPECT_EQ(m_requestor.events, "14T");
  // The second run goes straight to the reservation with the token it kept, yet it still reports
  // both progress steps.
  ASSERT_TRUE(Run());
  EXPECT_EQ(m_requestor.events, "14T");
  EXPECT_EQ(Logins().size(), 1u) << "a reconnect logged in again";
  EXPECT_EQ(Reservations().size(), 2u);

  m_service.reservations = {Xml("", 401), GoodReservation(m_service)};
  // Two reservations were already served, so without the reset the index would stop at the last
  // reply and the 401 would never be sent.
  m_service.reservationsSeen = 0;
  ASSERT_TRUE(Run());
  EXPECT_EQ(m_requestor.events, "14E");
  EXPECT_EQ(m_requestor.code, 29);
  // The 401 made the authorizer drop its session, so this run logs in once more and brings the
  // logins to two.
  ASSERT_TRUE(Run());
  EXPECT_EQ(m_requestor.events, "14T");
  EXPECT_EQ(Logins().size(), 2u) << "the refused reservation kept the old token";
  EXPECT_EQ(m_service.signatureProblem, "");
}

TEST_F(OpenAuthorizerTest, LoginWithoutHostTimeSignsWithTheLocalClock) {
  m_service.logins = {GoodLogin(m_service, false)};
  // Taken before the run, so the signed time must lie between this and the moment after it, with
  // one second to spare.
  const long long before = static_cast<long long>(time(nullptr));
  ASSERT_TRUE(Run());
  EXPECT_EQ(m_requestor.events, "14T");
  std::string path = Reservations().at(0).path;
  long long ts = std::stoll(Form(path.substr(path.find('?') + 1))["ts"]);
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, static_cast<long long>(time(nullptr)) + 1);
}

TEST_F(OpenAuthorizerTest, RefusesWhatItCannotStart) {
  SHttpReply stall;
  // The login is never answered, so the first request is still under way when the second one
  // comes. TearDown then releases the authorizer in that state and still expects no reference to
  // the requestor to remain.
  stall.stall = true;
  m_service.logins = {stall};
  EXPECT_EQ(m_authorizer->RequestTicket(&m_requestor, nullptr), S_OK);
  EXPECT_EQ(m_authorizer->RequestTicket(&m_requestor, nullptr), E_UNEXPECTED);
  // The single '1' belongs to the first request.
  EXPECT_EQ(m_requestor.events, "1") << "the refused request called the requestor";
  KVET::CComPtr<IOpenAuthorizer> bare;
  bare.Attach(ZoltTest::CreateCore<IOpenAuthorizer>(CLSID_OpenAuthorizer, IID_IOpenAuthorizer));
  EXPECT_EQ(bare->RequestTicket(&m_requestor, nullptr), E_UNEXPECTED) << "no hosts set";
  EXPECT_EQ(bare->SetConfiguration(nullptr, 443, nullptr, 0), E_INVALIDARG);
  EXPECT_EQ(bare->SetConfiguration(u"h", 0, nullptr, 0), E_INVALIDARG);
  EXPECT_EQ(bare->RequestTicket2(nullptr, u"x", nullptr), E_UNEXPECTED);
}

TEST_F(OpenAuthorizerTest, SingleSignOnAddressIsSignedAndComesOneDispatchLater) {
  // The address is signed with the session secret and password, so a login has to come first.
  ASSERT_TRUE(Run());
  m_requestor.events.clear();
  // Lets go of the sign-on's ticket, so that the one read below can only be the new one.
  m_requestor.ticket.Release();
  ASSERT_EQ(m_authorizer->RequestTicket2(&m_requestor, u"http://dest.example/p?q=1", nullptr),
            S_OK);
  // Nothing is delivered from inside RequestTicket2; the requestor hears of it only when messages
  // are dispatched.
  EXPECT_EQ(m_requestor.events, "");
  QuibDispatchMessages(-1);
  ASSERT_EQ(m_requestor.events, "T");
  char16_t* raw = nullptr;
  // The ticket's host field carries the complete address here, not a host name.
  m_requestor.ticket->GetHost(&raw);
  std::string address = OpenAuthorizerNarrow(raw);
  QuibFreeString(raw);
  std::string base = OpenAuthorizerNarrow(ZOLT::kOpenSsoBaseUrl);
  ASSERT_EQ(address.find(base + "?"), 0u) << address;
  std::string query = address.substr(base.size() + 1);
  size_t sig = query.rfind("&sig_sha256=");
  ASSERT_NE(sig, std::string::npos);
  std::string signedPart = query.substr(0, sig);
  // The same scheme as for the reservation, with the single-sign-on address as the signed base. It
  // is worked out here because this address is only handed over and never reaches the server's
  // check.
  std::string expected = Encode(HmacBase64(HmacBase64(m_service.password, m_service.sessionSecret),
                                           "GET&" + Encode(base) + "&" + Encode(signedPart)));
  EXPECT_EQ(query.substr(sig + 12), expected);
  std::map<std::string, std::string> form = Form(signedPart);
  // The destination has a query of its own, so it must be encoded to stay one entry; decoding
  // gives it back unchanged.
  EXPECT_EQ(Decode(form["destUrl"]), "http://dest.example/p?q=1");
  EXPECT_EQ(form["entryType"], "client2Web");
  EXPECT_EQ(form["devId"], "DevKey0123456789");
}

}  // namespace
