// The SOCKS4, SOCKS5 and HTTPS handshakes against an owner written here, which records
// each request and feeds replies the way the proxied socket does (a fresh reply buffer
// per request, bytes appended behind the cursor, ProcessResponse again while the
// cursor moves): the requests byte for byte, input the requests cannot carry, and
// replies cut at every byte.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_proxy.h"
#include "tests/core/net/net_test_util.h"
#include "tests/support/core_fixture.h"
#include "tests/support/fake_object.h"

namespace NetTest {
namespace {

// Gives the bytes of a text as upper-case hex pairs parted by single blanks, so "AB" becomes "41
// 42", the form in which requests are recorded and compared. The cast to uint8_t matters: a char
// of 0x80 or more may be negative and would otherwise be widened to FFFFFFxx.
std::string HexText(const std::string& text) {
  std::string out;
  // Room for a blank, two digits and the closing NUL.
  char pair[4];
  for (size_t i = 0; i < text.size(); ++i) {
    snprintf(pair, sizeof pair, i ? " %02X" : "%02X", static_cast<uint8_t>(text[i]));
    out += pair;
  }
  return out;
}

// Stands in for the proxied socket. The fixture holds it by value and checks its reference count
// at teardown, so an initiator that keeps a reference to its owner after its own end is noticed.
class TRecordingOwner : public IProxyInitiatorOwner {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IProxyInitiatorOwner, static_cast<IProxyInitiatorOwner*>(this)})
 public:
  // Dropping the reply here marks the start of a new round: the next Feed creates an empty buffer,
  // and a Feed that is still running sees that its buffer is no longer the current one. With
  // failSend set, nothing is recorded and the old reply stays.
  HRESULT SendRequest(IBuffer* request) override {
    if (failSend) return E_FAIL;
    requests.push_back(HexOf(request));
    reply.Release();
    return S_OK;
  }
  HRESULT HandoffAndConnect() override { return S_OK; }
  HRESULT HandoffAndDisconnect(SocketStatus) override { return S_OK; }

  // Appends bytes to the reply and runs the handshake over it as the proxied socket
  // does; the last result.
  HRESULT Feed(IProxyInitiator* initiator, const std::vector<uint8_t>& bytes) {
    // The first bytes after a request start a new buffer; later ones join those already waiting.
    if (!reply) reply = NewBuffer();
    int32_t position = PositionOf(reply);
    // The write goes to the end of the buffer, then the cursor returns to where the handshake
    // stopped reading. Without the second step the new bytes would lie behind the cursor and count
    // as read.
    reply->SetPosition(TotalOf(reply));
    if (!bytes.empty()) reply->PutBlock(static_cast<int32_t>(bytes.size()), bytes.data());
    reply->SetPosition(position);
    for (;;) {
      // This extra reference keeps the buffer alive while ProcessResponse runs, because the
      // initiator may call SendRequest from inside it and that releases reply. It also keeps the
      // comparison below meaningful, since the address cannot be reused in the meantime.
      BufferPtr current = reply;
      int32_t before = PositionOf(current);
      SocketStatus status = SocketStatus_OK;
      HRESULT hr = initiator->ProcessResponse(current, &status);
      EXPECT_EQ(status, SocketStatus_OK) << "the initiators leave the status to the socket";
      // Only S_FALSE with the same buffer can go round again. After the SOCKS5 method reply "05
      // 00", for example, the connect request has gone out and reply is null, so the loop ends
      // with S_FALSE although the handshake is still open.
      if (hr != S_FALSE || reply != current) return hr;
      int32_t remaining = 0;
      reply->GetRemainingBytes(&remaining);
      // Another pass helps only if bytes are left and the last pass consumed some. If the cursor
      // stood still, the initiator needs more input and a repeat would loop forever.
      if (remaining == 0 || PositionOf(reply) == before) return hr;
    }
  }
  HRESULT Feed(IProxyInitiator* initiator, const char* hex) { return Feed(initiator, Bytes(hex)); }
  // Counts the bytes the handshake left unread, which belong to the connection behind the proxy.
  // Without a reply buffer the count is 0.
  int32_t Left() {
    int32_t remaining = 0;
    if (reply) reply->GetRemainingBytes(&remaining);
    return remaining;
  }

  std::vector<std::string> requests;
  BufferPtr reply;
  bool failSend = false;
};

class ProxyInitiatorTest : public ZoltTest::TCoreFixture {
 protected:
  // The initiators are locals of the test bodies and are gone by now, so a count other than 0
  // means that one of them did not give back its reference to the owner.
  void TearDown() override {
    m_owner.reply.Release();
    TCoreFixture::TearDown();
    EXPECT_EQ(m_owner.refs, 0);
  }

  // Creates the initiator through its own interface, because Init differs for each protocol, and
  // hands it on as the common IProxyInitiator. Init is expected to succeed for whatever text a
  // test passes, unfit ones included; those are refused later by EstablishConnection.
  KVET::CComPtr<IProxyInitiator> Socks4(const char16_t* user) {
    KVET::CComPtr<ISocks4Initiator> initiator;
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_Socks4Initiator, IID_ISocks4Initiator,
                                       reinterpret_cast<void**>(&initiator)),
              S_OK);
    EXPECT_EQ(initiator->Init(user), S_OK);
    return Owned(initiator.Get());
  }
  KVET::CComPtr<IProxyInitiator> Socks5(const char16_t* user, const char16_t* password) {
    KVET::CComPtr<ISocks5Initiator> initiator;
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_Socks5Initiator, IID_ISocks5Initiator,
                                       reinterpret_cast<void**>(&initiator)),
              S_OK);
    EXPECT_EQ(initiator->Init(user, password), S_OK);
    return Owned(initiator.Get());
  }
  KVET::CComPtr<IProxyInitiator> Https(const char16_t* user, const char16_t* password,
                                       const char16_t* agent) {
    KVET::CComPtr<IHttpsInitiator> initiator;
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_HttpsInitiator, IID_IHttpsInitiator,
                                       reinterpret_cast<void**>(&initiator)),
              S_OK);
    EXPECT_EQ(initiator->Init(user, password, agent), S_OK);
    return Owned(initiator.Get());
  }
  // The caller's typed pointer goes out of scope on return, so the result has to hold a reference
  // of its own. The owner is set before any test can call EstablishConnection, which fails without
  // one.
  KVET::CComPtr<IProxyInitiator> Owned(IProxyInitiator* initiator) {
    initiator->SetOwner(&m_owner);
    return KVET::CComPtr<IProxyInitiator>(initiator);
  }

  TRecordingOwner m_owner;
};

// ---- Requests byte for byte ----

TEST_F(ProxyInitiatorTest, Socks4SendsAnAddressOrAName) {
  // Port 5190 is 0x1446, hence the 14 46 in each request. A host that is no dotted address goes
  // out with 00 00 00 01 in the address field, and the name with its own closing 00 follows the 00
  // that ends the user id. An empty user id still leaves that 00.
  const std::string nameTail = HexText("dest.example") + " 00";
  struct SCase {
    const char16_t* host;
    const char16_t* user;
    std::string request;
  } cases[] = {
      {u"10.1.2.3", u"u", "04 01 14 46 0A 01 02 03 75 00"},
      {u"dest.example", u"", "04 01 14 46 00 00 00 01 00 " + nameTail},
      {u"dest.example", u"u", "04 01 14 46 00 00 00 01 75 00 " + nameTail},
      // Beginning with a digit is not enough to be an address.
      {u"1.example", u"", "04 01 14 46 00 00 00 01 00 " + HexText("1.example") + " 00"},
      {u"10.1.2", u"", "04 01 14 46 00 00 00 01 00 " + HexText("10.1.2") + " 00"},
      {u"10.1.2.300", u"", "04 01 14 46 00 00 00 01 00 " + HexText("10.1.2.300") + " 00"},
  };
  for (const SCase& c : cases) {
    // The owner is shared by all rows, so the requests of the previous row have to go first.
    m_owner.requests.clear();
    KVET::CComPtr<IProxyInitiator> initiator = Socks4(c.user);
    EXPECT_EQ(initiator->EstablishConnection(c.host, 5190), S_OK);
    EXPECT_EQ(m_owner.requests, std::vector<std::string>{c.request}) << Printable(c.host);
  }
}

// Each row opens with the same query, 05 02 00 02: version 5 and two methods on offer, 00 for none
// and 02 for a password, even when there are no credentials. The method reply in the row then
// decides whether a password round comes before the connect request. Names, users and passwords
// carry a length byte in front: 0C for the twelve letters of dest.example, and 00 for an empty
// password.
TEST_F(ProxyInitiatorTest, Socks5QueriesAuthenticatesAndConnects) {
  struct SCase {
    const char* name;
    const char16_t* host;
    const char16_t* user;
    const char16_t* password;
    const char* method;
    std::vector<std::string> requests;
  } cases[] = {
      {"address, no authentication",
       u"10.1.2.3",
       u"",
       u"",
       "05 00",
       {"05 02 00 02", "05 01 00 01 0A 01 02 03 14 46"}},
      {"name",
       u"dest.example",
       u"",
       u"",
       "05 00",
       {"05 02 00 02", "05 01 00 03 0C " + HexText("dest.example") + " 14 46"}},
      {"password",
       u"10.1.2.3",
       u"user",
       u"secret",
       "05 02",
       {"05 02 00 02", "01 04 " + HexText("user") + " 06 " + HexText("secret"),
        "05 01 00 01 0A 01 02 03 14 46"}},
      {"empty password",
       u"10.1.2.3",
       u"user",
       u"",
       "05 02",
       {"05 02 00 02", "01 04 " + HexText("user") + " 00", "05 01 00 01 0A 01 02 03 14 46"}},
  };
  for (const SCase& c : cases) {
    m_owner.requests.clear();
    KVET::CComPtr<IProxyInitiator> initiator = Socks5(c.user, c.password);
    ASSERT_EQ(initiator->EstablishConnection(c.host, 5190), S_OK);
    // S_FALSE means that the handshake goes on. The initiator has already sent its next request
    // from within this call.
    EXPECT_EQ(m_owner.Feed(initiator, c.method), S_FALSE) << c.name;
    // Three expected requests mark a row with a password round; 01 00 is the proxy's consent to
    // it, upon which the connect request goes out.
    if (c.requests.size() == 3) {
      EXPECT_EQ(m_owner.Feed(initiator, "01 00"), S_FALSE) << c.name;
    }
    // Compared before the final reply is fed, so the connect request must have gone out in answer
    // to the previous one.
    EXPECT_EQ(m_owner.requests, c.requests) << c.name;
    EXPECT_EQ(m_owner.Feed(initiator, "05 00 00 01 7F 00 00 01 04 38"), S_OK) << c.name;
  }
}

// An empty agent or user leaves out its header lines altogether. The credentials are the Base64
// form of user, colon and password as UTF-8: the last row encodes the seven bytes 6A C3 B6 3A E4
// B8 AD, whose single left-over byte gives the two padding signs.
TEST_F(ProxyInitiatorTest, HttpsSendsConnectWithBasicCredentialsInBothLines) {
  auto text = [](const std::string& s) { return HexText(s); };
  struct SCase {
    const char* name;
    const char16_t* user;
    const char16_t* password;
    const char16_t* agent;
    std::string request;
  } cases[] = {
      {"bare", u"", u"", u"", text("CONNECT dest.example:5190 HTTP/1.0\r\n\r\n")},
      {"agent and credentials", u"user", u"secret", u"Tester/1.0",
       text("CONNECT dest.example:5190 HTTP/1.0\r\nUser-agent: Tester/1.0\r\n"
            "Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"
            "Proxy-authorization: Basic dXNlcjpzZWNyZXQ=\r\n\r\n")},
      {"empty password ends in a colon", u"user", u"", u"",
       text("CONNECT dest.example:5190 HTTP/1.0\r\nAuthorization: Basic dXNlcjo=\r\n"
            "Proxy-authorization: Basic dXNlcjo=\r\n\r\n")},
      {"credentials in UTF-8", u"j\u00F6", u"\u4E2D", u"",
       text("CONNECT dest.example:5190 HTTP/1.0\r\nAuthorization: Basic asO2OuS4rQ==\r\n"
            "Proxy-authorization: Basic asO2OuS4rQ==\r\n\r\n")},
  };
  for (const SCase& c : cases) {
    m_owner.requests.clear();
    KVET::CComPtr<IProxyInitiator> initiator = Https(c.user, c.password, c.agent);
    EXPECT_EQ(initiator->EstablishConnection(u"dest.example", 5190), S_OK);
    EXPECT_EQ(m_owner.requests, std::vector<std::string>{c.request}) << c.name;
  }
}

// ---- Input a request cannot carry ----

TEST_F(ProxyInitiatorTest, TextsTheRequestCannotCarryAreRefusedBeforeAnythingIsSent) {
  // One unit beyond and exactly at the limit of 255, the largest value a one-byte length field can
  // hold. The SOCKS4 user id is held to the same limit although it ends in 00 and has no length
  // field.
  const std::u16string longText(256, u'a');
  const std::u16string longest(255, u'a');
  // Picks the initiator for a row. Inside this test it hides the enum class of the same name that
  // the reply tests use.
  enum EKind { kSocks4, kSocks5, kHttps };
  struct SCase {
    const char* name;
    EKind kind;
    std::u16string host, user, password, agent;
    int32_t port;
    HRESULT result;
  } cases[] = {
      {"socks4 longest user id", kSocks4, u"10.1.2.3", longest, u"", u"", 5190, S_OK},
      {"socks4 long user id", kSocks4, u"10.1.2.3", longText, u"", u"", 5190, E_INVALIDARG},
      {"socks4 long name", kSocks4, longText, u"", u"", u"", 5190, E_INVALIDARG},
      {"socks4 wide user id", kSocks4, u"10.1.2.3", u"\u0100", u"", u"", 5190, E_INVALIDARG},
      {"socks4 wide name", kSocks4, u"d\u4E2D.example", u"", u"", u"", 5190, E_INVALIDARG},
      {"socks4 port 0", kSocks4, u"10.1.2.3", u"", u"", u"", 0, E_INVALIDARG},
      {"socks4 port 65536", kSocks4, u"10.1.2.3", u"", u"", u"", 65536, E_INVALIDARG},
      {"socks5 longest name", kSocks5, longest, u"", u"", u"", 5190, S_OK},
      {"socks5 long name", kSocks5, longText, u"", u"", u"", 5190, E_INVALIDARG},
      {"socks5 long user", kSocks5, u"10.1.2.3", longText, u"pw", u"", 5190, E_INVALIDARG},
      {"socks5 long password", kSocks5, u"10.1.2.3", u"user", longText, u"", 5190, E_INVALIDARG},
      {"socks5 wide password", kSocks5, u"10.1.2.3", u"user", u"p\u0101", u"", 5190, E_INVALIDARG},
      {"https Latin-1 host", kHttps, u"d\u00E9st.example", u"", u"", u"", 5190, S_OK},
      {"https CR LF in host", kHttps, u"dest\r\nX-Injected: 1", u"", u"", u"", 5190, E_INVALIDARG},
      {"https LF in agent", kHttps, u"dest", u"", u"", u"Tester\nX: 1", 5190, E_INVALIDARG},
      {"https CR in user", kHttps, u"dest", u"us\rer", u"", u"", 5190, E_INVALIDARG},
      {"https tab in password", kHttps, u"dest", u"user", u"pa\tss", u"", 5190, E_INVALIDARG},
      {"https DEL in host", kHttps, u"dest\x7F", u"", u"", u"", 5190, E_INVALIDARG},
      {"https wide host", kHttps, u"d\u4E2D", u"", u"", u"", 5190, E_INVALIDARG},
      {"https wide agent", kHttps, u"dest", u"", u"", u"T\u4E2D", 5190, E_INVALIDARG},
  };
  // Wide characters are refused where a field carries one byte per character: U+0100 is the first
  // that does not fit, while U+00E9 passes in an HTTPS host. Control characters are refused in the
  // HTTPS texts because a CR LF inside one would begin a header line of its own.
  for (const SCase& c : cases) {
    m_owner.requests.clear();
    // The helpers expect Init to accept each of these texts, so the refusal has to come from
    // EstablishConnection.
    KVET::CComPtr<IProxyInitiator> initiator =
        c.kind == kSocks4   ? Socks4(c.user.c_str())
        : c.kind == kSocks5 ? Socks5(c.user.c_str(), c.password.c_str())
                            : Https(c.user.c_str(), c.password.c_str(), c.agent.c_str());
    EXPECT_EQ(initiator->EstablishConnection(c.host.c_str(), c.port), c.result) << c.name;
    // A refused row must leave no request at all, not even the SOCKS5 method query, which itself
    // carries neither the name nor the credentials.
    EXPECT_EQ(m_owner.requests.size(), c.result == S_OK ? 1u : 0u) << c.name;
  }
}

// A descriptor checks its texts already in Init, whereas an initiator lets them pass until
// EstablishConnection. The last call shows that wide characters are fine in HTTPS credentials,
// since these are sent as UTF-8 in Base64.
TEST_F(ProxyInitiatorTest, DescriptorsRefuseCredentialsTheirHandshakeCannotSend) {
  const std::u16string longText(256, u'a');
  KVET::CComPtr<ISocks4Descriptor> socks4;
  KVET::CComPtr<ISocks5Descriptor> socks5;
  KVET::CComPtr<IHttpsDescriptor> https;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Socks4Descriptor, IID_ISocks4Descriptor,
                                     reinterpret_cast<void**>(&socks4)),
            S_OK);
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Socks5Descriptor, IID_ISocks5Descriptor,
                                     reinterpret_cast<void**>(&socks5)),
            S_OK);
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_HttpsDescriptor, IID_IHttpsDescriptor,
                                     reinterpret_cast<void**>(&https)),
            S_OK);
  EXPECT_EQ(socks4->Init(u"proxy", 1080, longText.c_str()), E_INVALIDARG);
  EXPECT_EQ(socks5->Init(u"proxy", 1080, u"user", u"p\u0101"), E_INVALIDARG);
  EXPECT_EQ(https->Init(u"proxy", 8080, u"user", u"pw\r\n", nullptr), E_INVALIDARG);
  EXPECT_EQ(https->Init(u"proxy", 8080, nullptr, nullptr, u"agent\n"), E_INVALIDARG);
  EXPECT_EQ(https->Init(u"proxy", 8080, u"j\u00F6", u"\u4E2D", u"agent"), S_OK);
}

TEST_F(ProxyInitiatorTest, WithoutOwnerOrWhenTheRequestCannotGoTheHandshakeFails) {
  KVET::CComPtr<IProxyInitiator> kinds[] = {Socks4(u""), Socks5(u"", u""), Https(u"", u"", u"")};
  for (auto& initiator : kinds) {
    // The owner's own failure code comes back unchanged. failSend stays set for the call without
    // an owner, so E_UNEXPECTED there shows that the missing owner was found before any attempt to
    // send.
    m_owner.failSend = true;
    EXPECT_EQ(initiator->EstablishConnection(u"10.1.2.3", 5190), E_FAIL);
    initiator->SetOwner(nullptr);
    EXPECT_EQ(initiator->EstablishConnection(u"10.1.2.3", 5190), E_UNEXPECTED);
  }
  // A later SOCKS5 request that cannot go fails the round instead of waiting.
  m_owner.failSend = false;
  KVET::CComPtr<IProxyInitiator> initiator = Socks5(u"user", u"pw");
  ASSERT_EQ(initiator->EstablishConnection(u"10.1.2.3", 5190), S_OK);
  // Set only after the method query has gone out, so that the password request, sent from within
  // ProcessResponse, is the one that fails.
  m_owner.failSend = true;
  EXPECT_EQ(m_owner.Feed(initiator, "05 02"), E_FAIL);
}

// ---- Replies cut anywhere ----

enum class EKind { Socks4, Socks5, Https };

// One final reply and the result its last byte must bring. The name also becomes part of the
// test's name, so it may hold only letters, digits and underscores.
struct SReplyCase {
  const char* name;
  EKind kind;
  std::string reply;  // hex; the whole final reply
  HRESULT result;
};

// GoogleTest finds this by argument-dependent lookup and then prints the name of a case instead of
// its raw bytes.
void PrintTo(const SReplyCase& c, std::ostream* os) { *os << c.name; }

std::string Hex(const std::string& text) { return HexText(text); }

class ProxyReplyTest : public ProxyInitiatorTest, public ::testing::WithParamInterface<SReplyCase> {
 protected:
  // A handshake that waits for the final reply.
  KVET::CComPtr<IProxyInitiator> Started() {
    const SReplyCase& c = GetParam();
    KVET::CComPtr<IProxyInitiator> initiator = c.kind == EKind::Socks4   ? Socks4(u"u")
                                               : c.kind == EKind::Socks5 ? Socks5(u"", u"")
                                                                         : Https(u"", u"", u"");
    EXPECT_EQ(initiator->EstablishConnection(u"10.1.2.3", 5190), S_OK);
    // SOCKS5 has the method round before its connect request. Once 05 00 is answered, the owner
    // has dropped that reply, so the next Feed begins the final reply in a new buffer.
    if (c.kind == EKind::Socks5) {
      EXPECT_EQ(m_owner.Feed(initiator, "05 00"), S_FALSE);
    }
    return initiator;
  }
};

// Every cut of the reply waits; the last byte decides; the bytes behind it stay.
TEST_P(ProxyReplyTest, AReplyCutAnywhereWaitsForTheRest) {
  const std::vector<uint8_t> reply = Bytes(GetParam().reply.c_str());
  const std::vector<uint8_t> trailer = {'d', 'a', 't', 'a'};
  // Cut 0 feeds an empty buffer first, which must wait as well. The last byte of the reply is in
  // the second part for each cut, so a decision in the first part is too early.
  for (size_t cut = 0; cut < reply.size(); ++cut) {
    m_owner.requests.clear();
    m_owner.reply.Release();
    // A new initiator for each cut, because the previous one has already reached its result.
    KVET::CComPtr<IProxyInitiator> initiator = Started();
    std::vector<uint8_t> head(reply.begin(), reply.begin() + static_cast<long>(cut));
    std::vector<uint8_t> rest(reply.begin() + static_cast<long>(cut), reply.end());
    // The trailer arrives in the same read as the end of the reply, so an initiator that reads too
    // far would swallow some of it.
    rest.insert(rest.end(), trailer.begin(), trailer.end());
    ASSERT_EQ(m_owner.Feed(initiator, head), S_FALSE) << "cut at " << cut;
    ASSERT_EQ(m_owner.Feed(initiator, rest), GetParam().result) << "cut at " << cut;
    if (GetParam().result == S_OK) {
      // Exactly the four trailer bytes remain for the connection. After a failure the position is
      // not checked.
      EXPECT_EQ(m_owner.Left(), 4) << "cut at " << cut;
    }
  }
}

// Three bytes a read, as a slow proxy sends them.
TEST_P(ProxyReplyTest, AReplyInThreeBytePiecesIsReadWhenItsLastByteIsIn) {
  const std::vector<uint8_t> reply = Bytes(GetParam().reply.c_str());
  KVET::CComPtr<IProxyInitiator> initiator = Started();
  HRESULT hr = S_FALSE;
  for (size_t at = 0; at < reply.size(); at += 3) {
    // Checks the result of the previous piece; the initial S_FALSE lets the first one through. A
    // reply of ten bytes comes as 3, 3, 3 and 1, and a result before the last of them stops the
    // test here.
    ASSERT_EQ(hr, S_FALSE) << "decided before byte " << at;
    size_t end = at + 3 < reply.size() ? at + 3 : reply.size();
    hr = m_owner.Feed(initiator, std::vector<uint8_t>(reply.begin() + static_cast<long>(at),
                                                      reply.begin() + static_cast<long>(end)));
  }
  EXPECT_EQ(hr, GetParam().result);
}

// Ten characters, matching the length byte 0A in the reply that uses it.
const std::string kName10 = Hex("bound.test");

// Even a refusal is reported only when the whole reply is in: 05 05 already says no in its second
// byte, yet the other eight are awaited. An unknown address type is the exception, as its length
// cannot be known, so the result falls on the fourth byte. For HTTPS the status code decides: 401
// and 407 give E_ACCESSDENIED, while other refusals and unreadable status lines give E_FAIL.
INSTANTIATE_TEST_SUITE_P(
    Replies, ProxyReplyTest,
    ::testing::Values(
        SReplyCase{"Socks4Granted", EKind::Socks4, "00 5A 14 46 0A 01 02 03", S_OK},
        SReplyCase{"Socks4Refused", EKind::Socks4, "00 5B 00 00 00 00 00 00", E_FAIL},
        SReplyCase{"Socks5Ipv4", EKind::Socks5, "05 00 00 01 7F 00 00 01 04 38", S_OK},
        SReplyCase{"Socks5Name", EKind::Socks5, "05 00 00 03 0A " + kName10 + " 04 38", S_OK},
        SReplyCase{"Socks5EmptyName", EKind::Socks5, "05 00 00 03 00 04 38", S_OK},
        SReplyCase{"Socks5Ipv6", EKind::Socks5,
                   "05 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 04 38", S_OK},
        SReplyCase{"Socks5Refused", EKind::Socks5, "05 05 00 01 00 00 00 00 00 00", E_FAIL},
        SReplyCase{"Socks5UnknownAddressType", EKind::Socks5, "05 00 00 07", E_UNEXPECTED},
        SReplyCase{"Https200", EKind::Https, Hex("HTTP/1.0 200 Connection established\r\n\r\n"),
                   S_OK},
        SReplyCase{"HttpsFields", EKind::Https, Hex("HTTP/1.1 200 OK\r\nProxy-agent: test\r\n\r\n"),
                   S_OK},
        SReplyCase{"HttpsSpaces", EKind::Https, Hex("HTTP/1.0   200 OK\r\n\r\n"), S_OK},
        SReplyCase{"Https407", EKind::Https,
                   Hex("HTTP/1.0 407 Proxy Authentication Required\r\n\r\n"), E_ACCESSDENIED},
        SReplyCase{"Https401", EKind::Https, Hex("HTTP/1.0 401 Unauthorized\r\n\r\n"),
                   E_ACCESSDENIED},
        SReplyCase{"Https503", EKind::Https, Hex("HTTP/1.0 503 Service Unavailable\r\n\r\n"),
                   E_FAIL},
        SReplyCase{"HttpsNotDigits", EKind::Https, Hex("HTTP/1.0 2x0 OK\r\n\r\n"), E_FAIL},
        SReplyCase{"HttpsNoStatus", EKind::Https, Hex("HTTP/1.0\r\n\r\n"), E_FAIL}),
    [](const ::testing::TestParamInfo<SReplyCase>& info) { return std::string(info.param.name); });

TEST_F(ProxyInitiatorTest, OnlyCrLfCrLfEndsTheHeaderEvenAcrossReads) {
  KVET::CComPtr<IProxyInitiator> initiator = Https(u"", u"", u"");
  ASSERT_EQ(initiator->EstablishConnection(u"dest", 5190), S_OK);
  // CR CR LF CR LF: the second CR breaks the match, so only the last CR LF counts.
  EXPECT_EQ(m_owner.Feed(initiator, Bytes(Hex("HTTP/1.0 200 OK\r\r\n\r\n").c_str())), S_FALSE);
  // A lone CR has to be remembered across reads; together with the LF of the next one it completes
  // the sequence.
  EXPECT_EQ(m_owner.Feed(initiator, Bytes(Hex("\r").c_str())), S_FALSE);
  EXPECT_EQ(m_owner.Feed(initiator, Bytes(Hex("\nrest").c_str())), S_OK);
  // The four letters of "rest" came in the same read as the closing LF and stay unread.
  EXPECT_EQ(m_owner.Left(), 4);

  // A header cut after the status line's CR LF waits; CR LF in the next read ends it.
  m_owner.reply.Release();
  // The first initiator has finished its handshake, so the second part needs a new one.
  initiator = Https(u"", u"", u"");
  ASSERT_EQ(initiator->EstablishConnection(u"dest", 5190), S_OK);
  // The code 407 can already be read here, but the result is held back until the header has ended.
  EXPECT_EQ(m_owner.Feed(initiator, Bytes(Hex("HTTP/1.0 407 No\r\n").c_str())), S_FALSE);
  EXPECT_EQ(m_owner.Feed(initiator, Bytes(Hex("\r\n").c_str())), E_ACCESSDENIED);
}

}  // namespace
}  // namespace NetTest
