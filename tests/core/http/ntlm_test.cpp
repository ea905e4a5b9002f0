// NTLM proxy authentication: the NT response against the published NTLM test vector, the
// three messages byte by byte (read back with the test's own decoder), and the three
// legs on one connection against a scripted forward proxy, with no LM response.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/http/http_request.h"
#include "core/http/ntlm.h"
#include "tests/core/http/http_test_util.h"
#include "tests/support/fake_object.h"
#include "tests/support/hex_bytes.h"
#include "tests/support/scripted_http_server.h"

namespace {

using HttpTest::SHttpReply;
using HttpTest::SHttpRequestSeen;

// Core messages arrive as wide base64 text. The helpers here narrow and decode them to bytes, then
// read fields at fixed offsets, so the checks do not depend on the core's own codec. The message
// tests call the ZOLT functions directly, while the exchange tests send a request through a socket
// cache to a scripted server that plays the proxy. Both levels share one challenge and one
// password, so the same known NT response checks the calculation and the exchange. An exchange is
// driven by the message loop until the owner records an event.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and emits four 6-bit digits, with '=' in place of digits that
// have no input byte. The single byte 0x41 gives v = 0x410000, digits 16 and 16, hence "QQ==". The
// casts to uint8_t keep bytes above 0x7F from being sign-extended into the other digits.
std::string Base64(const std::string& bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

std::string Unbase64(const std::string& text) {
  std::string out;
  uint32_t v = 0;
  int bits = 0;
  for (char c : text) {
    // strchr also finds the terminating zero of the alphabet, so a zero character needs its own
    // test below. Padding is not in the alphabet and is skipped like any other foreign character.
    const char* at = strchr(kAlphabet, c);
    if (!at || c == '\0') continue;
    v = (v << 6) | static_cast<uint32_t>(at - kAlphabet);
    bits += 6;
    // A byte is ready once eight bits are pending; leftover bits at the end are dropped. For
    // "QQ==" v is 0x410 with 12 bits pending, so the shift by 4 yields 0x41 and the last four bits
    // are ignored. Older bits that run off the top of v have already been written out.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xFF);
    }
  }
  return out;
}

// Keeps only the low byte of each character, which loses nothing for base64 text because it is
// plain ASCII.
std::string Narrow(const QUIB::TBstr& text) {
  std::string out;
  for (int i = 0; i < text.GetLength(); ++i) out += static_cast<char>(text.GetAt(i));
  return out;
}

// Reads a little-endian number by starting at its highest byte: 05 82 80 80 becomes 0x80808205.
// The at() call throws on a message that is too short instead of reading past its end.
uint32_t Le(const std::string& m, size_t at, int width) {
  uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(m.at(at + i));
  return v;
}

// Descriptor of a variable field: two 16-bit lengths and a 32-bit offset, eight bytes in all. The
// offset counts from the start of the message, so 09 00 09 00 20 00 00 00 means nine bytes at 32.
struct SSecBuf {
  uint32_t length, max, offset;
};
SSecBuf SecBuf(const std::string& m, size_t at) {
  return {Le(m, at, 2), Le(m, at + 2, 2), Le(m, at + 4, 4)};
}
// An offset past the end makes substr throw, while a length past the end is cut, so a truncated
// field shows up as a mismatch in the comparison.
std::string Data(const std::string& m, size_t at) {
  SSecBuf b = SecBuf(m, at);
  return m.substr(b.offset, b.length);
}
std::string Utf16Le(const std::string& text) {
  std::string out;
  // The braces build a string of two characters; parentheses would select the constructor that
  // takes a count and a fill character. The zero high byte makes this right for ASCII input only.
  for (char c : text) out += std::string{c, '\0'};
  return out;
}
std::string Hex(const unsigned char* bytes, size_t n) { return SecTest::ToHex(bytes, n); }
std::string Hex(const std::string& bytes) {
  return Hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Shared by the direct calculation, the type 2 message and the scripted proxy. Changing it
// invalidates kVectorNt everywhere.
const unsigned char kChallenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
// The published NTLM test vector for the password "SecREt01" and this challenge.
const char kVectorNt[] = "25a98c1c31e81847466b29b2df4680f39958fb8c213a9cc6";

// The messages are built in core buffers: the component runtime runs.
class NtlmTest : public ZoltTest::TCoreFixture {};

TEST_F(NtlmTest, NtResponseMatchesThePublishedVectorAndUsesTheWholePassword) {
  unsigned char nt[24], ntLong[24], ntCut[24];
  ZOLT::CalculateNtResponse(u"SecREt01", kChallenge, nt);
  EXPECT_EQ(Hex(nt, 24), kVectorNt);
  // The two passwords agree in their first 14 characters, so different responses show that the
  // characters after the 14th count too.
  ZOLT::CalculateNtResponse(u"abcdefghijklmnXYZ", kChallenge, ntLong);
  ZOLT::CalculateNtResponse(u"abcdefghijklmn", kChallenge, ntCut);
  EXPECT_NE(Hex(ntLong, 24), Hex(ntCut, 24));
}

TEST_F(NtlmTest, TypeOneMessageIsFortyOneBytesWithTheDomainAfterTheHead) {
  QUIB::TBstr text;
  ASSERT_EQ(ZOLT::EncodeType1Message(u"WORKGROUP", QUIB::TBstr(), text), S_OK);
  std::string m = Unbase64(Narrow(text));
  // A head of 32 bytes plus nine for "WORKGROUP": the domain takes one byte per character here,
  // unlike the UTF-16 names of the type 3 message.
  ASSERT_EQ(m.size(), 41u);
  EXPECT_EQ(m.substr(0, 8), std::string("NTLMSSP\0", 8));
  EXPECT_EQ(Le(m, 8, 4), 1u);
  EXPECT_EQ(Le(m, 12, 4), 0xA000B207u);
  SSecBuf domain = SecBuf(m, 16);
  EXPECT_EQ(domain.length, 9u);
  EXPECT_EQ(domain.max, 9u);
  EXPECT_EQ(domain.offset, 32u);
  EXPECT_EQ(SecBuf(m, 24).offset, 32u);
  EXPECT_EQ(SecBuf(m, 24).length, 0u);
  EXPECT_EQ(m.substr(32), "WORKGROUP");
}

TEST_F(NtlmTest, TypeTwoChallengeNeedsAWholeHead) {
  // 8 + 4 + 12 + 8 = 32 bytes, with the challenge in the last eight. The 31-byte case therefore
  // lacks just the final challenge byte. The explicit lengths keep the embedded zeros.
  std::string head = std::string("NTLMSSP\0", 8) + std::string("\x02\0\0\0", 4) +
                     std::string(12, '\0') +
                     std::string(reinterpret_cast<const char*>(kChallenge), 8);
  struct SCase {
    const char* name;
    std::string text;
    bool ok;
  };
  const SCase cases[] = {
      {"32 bytes", Base64(head), true},
      {"31 bytes", Base64(head.substr(0, 31)), false},
      {"empty", "", false},
      {"not base64", "!!!!****", false},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char challenge[8] = {};
    QUIB::TBstr text(std::u16string(c.text.begin(), c.text.end()).c_str());
    EXPECT_EQ(SUCCEEDED(ZOLT::DecodeType2Message(text, challenge)), c.ok);
    if (c.ok) {
      EXPECT_EQ(Hex(challenge, 8), Hex(kChallenge, 8));
    }
  }
}

TEST_F(NtlmTest, TypeThreeMessageLayout) {
  unsigned char lm[24], nt[24];
  // The two responses use separate value ranges, 0x00 to 0x17 and 0x80 to 0x97, so swapped fields
  // cannot pass the comparison.
  for (int i = 0; i < 24; ++i) {
    lm[i] = static_cast<unsigned char>(i);
    nt[i] = static_cast<unsigned char>(0x80 + i);
  }
  QUIB::TBstr text;
  ASSERT_EQ(ZOLT::EncodeType3Message(u"DOM", u"user", QUIB::TBstr(), lm, nt, text), S_OK);
  std::string m = Unbase64(Narrow(text));
  // The 64-byte head is followed by "DOM" and "user" in UTF-16 (6 and 8 bytes) and two responses
  // of 24 bytes, 126 in total. The responses thus begin at 78, after the names.
  ASSERT_EQ(m.size(), 64u + 6 + 8 + 48);
  EXPECT_EQ(m.substr(0, 8), std::string("NTLMSSP\0", 8));
  EXPECT_EQ(Le(m, 8, 4), 3u);
  EXPECT_EQ(Le(m, 60, 4), 0x80808205u);
  EXPECT_EQ(Data(m, 28), Utf16Le("DOM"));
  EXPECT_EQ(SecBuf(m, 28).offset, 64u);
  EXPECT_EQ(Data(m, 36), Utf16Le("user"));
  EXPECT_EQ(SecBuf(m, 44).length, 0u);
  EXPECT_EQ(Data(m, 12), std::string(reinterpret_cast<char*>(lm), 24));
  EXPECT_EQ(Data(m, 20), std::string(reinterpret_cast<char*>(nt), 24));
  EXPECT_EQ(SecBuf(m, 12).offset, 64u + 14);
  SSecBuf key = SecBuf(m, 52);
  EXPECT_EQ(key.length, 0u);
  // The empty session key still carries an offset, and it points at the end of the message.
  EXPECT_EQ(key.offset, m.size());
}

// ---------------------------------------------------------------------------------------
// The exchange through the request

class TNtlmOwner : public IHttpRequestOwner {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IHttpRequestOwner, static_cast<IHttpRequestOwner*>(this)})
 public:
  HRESULT OnHeaderReceived(IHttpRequest*, IUnknown*) override { return S_OK; }
  HRESULT OnPayloadReceived(IHttpRequest*, IUnknown*) override {
    events += 'P';
    return S_OK;
  }
  HRESULT OnError(IHttpRequest*, IError* error, IUnknown*) override {
    error->GetCode(&code);
    events += 'E';
    return S_OK;
  }
  // One letter for each final callback, so comparing with "P" or "E" also catches a second
  // outcome. Headers leave no mark.
  std::string events;
  int32_t code = 0;
};

// The proxy's side: offers NTLM, answers a type 1 with the challenge, lets a type 3
// through (or, when refuse is set, demands again).
SHttpReply NtlmProxy(const SHttpRequestSeen& request, bool refuse) {
  SHttpReply reply;
  std::string auth = request.Field("proxy-authorization");
  // Skips the five characters of "NTLM ". A missing or shorter field counts as no message and gets
  // the bare offer.
  std::string m = auth.size() > 5 ? Unbase64(auth.substr(5)) : std::string();
  // Byte 8 is the low byte of the message type. A refused type 3 falls through to the 407 and, not
  // being type 1, gets an offer without a challenge.
  if (m.size() > 8 && m[8] == 3 && !refuse) {
    reply.body = "through";
    return reply;
  }
  reply.status = 407;
  reply.reason = "Proxy Authentication Required";
  std::string offer = "NTLM";
  if (m.size() > 8 && m[8] == 1) {
    offer += " " + Base64(std::string("NTLMSSP\0", 8) + std::string("\x02\0\0\0", 4) +
                          std::string(12, '\0') +
                          std::string(reinterpret_cast<const char*>(kChallenge), 8));
  }
  reply.fields.push_back({"Proxy-Authenticate", offer});
  return reply;
}

class NtlmExchangeTest : public ZoltTest::TTimedFixture {
 protected:
  void TearDown() override {
    // The users of the server go before the server itself, and waiting messages are dispatched
    // before the count is checked. The owner is a member of the fixture, so a reference left over
    // here would outlive it.
    m_request.Release();
    m_cache.Release();
    m_server.reset();
    QuibDispatchMessages(-1);
    EXPECT_EQ(m_owner.refs, 0);
    TTimedFixture::TearDown();
  }
  // Needs m_user set beforehand. A failed ASSERT in here ends only this method, not the calling
  // test.
  void Run(bool refuse) {
    m_server = std::make_unique<HttpTest::TScriptedHttpServer>();
    m_server->Route("GET", "/x",
                    [refuse](const SHttpRequestSeen& r) { return NtlmProxy(r, refuse); });
    m_cache.Attach(ZoltTest::CreateCore<ISocketCache>(CLSID_SocketCache, IID_ISocketCache));
    // The password has to be the one behind kVectorNt, since the proxy sends the matching
    // challenge.
    m_cache->SetProxy(HttpTest::ForwardProxy(m_server->Port(), m_user.c_str(), u"SecREt01"));
    m_request.Attach(ZoltTest::CreateCore<IHttpRequest>(CLSID_HttpRequest, IID_IHttpRequest));
    KVET::CComPtr<IHttpHeader> header = HttpTest::NewHeader();
    header->SetMethod(u"GET");
    std::string url = m_server->Url("/x");
    header->SetUrl(std::u16string(url.begin(), url.end()).c_str());
    ASSERT_EQ(m_request->Send(&m_owner, m_cache, header, nullptr, nullptr, 0), S_OK);
    ASSERT_TRUE(QuibTest::RunUntil([&] { return !m_owner.events.empty(); }));
  }
  std::unique_ptr<HttpTest::TScriptedHttpServer> m_server;
  std::u16string m_user;
  TNtlmOwner m_owner;
  KVET::CComPtr<ISocketCache> m_cache;
  KVET::CComPtr<IHttpRequest> m_request;
};

TEST_F(NtlmExchangeTest, ThreeLegsOnOneConnectionCarryTheVectorResponses) {
  struct SCase {
    const char16_t* user;
    std::string domain;
    std::string name;
  };
  const SCase cases[] = {{u"DOM\\user", "DOM", "user"}, {u"user", "", "user"}};
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name + "@" + c.domain);
    m_user = c.user;
    // The owner is shared by both cases; an event left from the first would end the wait in Run at
    // once.
    m_owner.events.clear();
    Run(false);
    EXPECT_EQ(m_owner.events, "P");
    std::vector<SHttpRequestSeen> seen = m_server->Requests();
    // The legs are a request without credentials, one with type 1 and one with type 3.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_FALSE(seen[0].Has("proxy-authorization"));
    EXPECT_EQ(seen[1].Field("Proxy-Connection"), "Keep-Alive");
    EXPECT_EQ(seen[2].Field("Proxy-Connection"), "Close");
    // NTLM authenticates a connection, so a type 3 sent over another one would not belong to the
    // challenge.
    EXPECT_EQ(seen[1].connection, seen[2].connection) << "the legs used two connections";
    std::string type3 = Unbase64(seen[2].Field("proxy-authorization").substr(5));
    ASSERT_GE(type3.size(), 64u);
    EXPECT_EQ(Data(type3, 28), Utf16Le(c.domain));
    EXPECT_EQ(Data(type3, 36), Utf16Le(c.name));
    // No LM response: the NT response fills both fields.
    EXPECT_EQ(Hex(Data(type3, 12)), kVectorNt);
    EXPECT_EQ(Hex(Data(type3, 20)), kVectorNt);
    // Lets go of the first case's request and cache before the next Run replaces the server they
    // talked to.
    m_request.Release();
    m_cache.Release();
  }
}

TEST_F(NtlmExchangeTest, DemandAfterTheThirdMessageFails) {
  m_user = u"user";
  Run(true);
  EXPECT_EQ(m_owner.events, "E");
  EXPECT_EQ(m_owner.code, SocketStatus_ProxyAuthError);
  // The renewed demand ends the exchange: no fourth request starts the handshake again.
  EXPECT_EQ(m_server->Requests().size(), 3u);
}

}  // namespace
