// The connection ticket: read from login and redirect replies (errors, default port,
// cookie, DSP tickets) and written into the sign-on frame.
#include <string>
#include <vector>

#include "core/net/kemo.h"
#include "interfaces/signon_ticket.h"
#include "tests/core/net/net_test_util.h"

namespace {

using namespace NetTest;
using KVET::CComPtr;

// Feeds replies written as hex text to a connection ticket, then checks what it reads out and what
// it writes back. Tlv is the base of the builders: it puts tag and length in front of a value, and
// Dsp nests such pieces inside a value of its own. The length is taken from the spaced text, three
// characters a byte less the last space: "C0 FF EE" has 8 characters, (8 + 1) / 3 = 3, so tag 6
// gives "0006 0003 C0 FF EE ". The tests join these strings and turn them into a buffer for Load.
std::string Tlv(int tag, const std::string& hexValue) {
  std::string bytes = HexOf(hexValue.c_str());
  size_t length = bytes.empty() ? 0 : (bytes.size() + 1) / 3;
  char head[48];
  snprintf(head, sizeof head, "%04X %04zX ", tag, length);
  return head + bytes + " ";
}

// Gives two hex digits a character without spaces, so "h:1" becomes "683A31". The cast keeps a
// character above 0x7F from being sign-extended to more digits than pair can hold.
std::string Text(const char* text) {
  std::string out;
  char pair[4];
  for (const char* p = text; *p; ++p) {
    snprintf(pair, sizeof pair, "%02X", static_cast<unsigned char>(*p));
    out += pair;
  }
  return out;
}

std::string TextTlv(int tag, const char* text) { return Tlv(tag, Text(text)); }

// A DSP ticket value: text, status, counted inner TLVs.
std::string Dsp(int status, std::vector<std::string> inner) {
  // The last number counts the inner TLVs, not their bytes: Dsp(4, {}) starts with a two-byte text
  // and ends with "0004 0000 ".
  char head[32];
  snprintf(head, sizeof head, "0002 6869 %04X %04zX ", status, inner.size());
  std::string out = head;
  for (const std::string& tlv : inner) out += tlv;
  return out;
}

class TicketTest : public ZoltTest::TCoreFixture {
 protected:
  CComPtr<ITicket> NewTicket() {
    CComPtr<ITicket> ticket;
    // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_Ticket, IID_ITicket, reinterpret_cast<void**>(&ticket)),
              S_OK);
    return ticket;
  }
};

struct SErrorExpect {
  // When this is false the loop moves on before it reads the other fields, so their values do not
  // matter.
  bool present;
  int category, code, subcode;
  const char16_t* url;
};

TEST_F(TicketTest, LoadTable) {
  const std::string cookie = Tlv(0x06, "C0 FF EE");
  struct SCase {
    const char* name;
    std::string reply;
    HRESULT result;
    const char16_t* host;
    int32_t port;
    const char* cookie;  // hex, or null for none
    SErrorExpect error;
  } cases[] = {
      {"host and cookie", TextTlv(0x05, "login.example") + cookie, S_OK, u"login.example", 5190,
       "C0 FF EE", {false, 0, 0, 0, nullptr}},
      {"host with port", TextTlv(0x05, "login.example:443") + cookie, S_OK, u"login.example", 443,
       "C0 FF EE", {false, 0, 0, 0, nullptr}},
      {"login error wins over disconnect", Tlv(0x08, "0005") + Tlv(0x09, "0001"), S_FALSE, u"", 0,
       nullptr, {true, 1, 5, 0, u""}},
      {"disconnect only", Tlv(0x09, "0001") + TextTlv(0x0B, "http://b"), S_FALSE, u"", 0, nullptr,
       {true, 2, 1, 0, u"http://b"}},
      {"MC error subcode", Tlv(0x08, "0021") + Tlv(0x81, "0007") + Tlv(0x93, "0009"), S_FALSE, u"", 0,
       nullptr, {true, 1, 33, 7, u""}},
      {"open-auth subcode", Tlv(0x08, "0032") + Tlv(0x81, "0007") + Tlv(0x93, "0009"), S_FALSE, u"",
       0, nullptr, {true, 1, 50, 9, u""}},
      {"URL only", TextTlv(0x04, "http://a") + TextTlv(0x0B, "http://b"), S_FALSE, u"", 0, nullptr,
       {true, 0, 0, 0, u"http://a"}},
      {"error with a usable ticket", Tlv(0x08, "0018") + TextTlv(0x05, "h:1") + cookie, S_OK, u"h", 1,
       "C0 FF EE", {true, 1, 24, 0, u""}},
      {"cookie names the host", Tlv(0x06, Text("alt.example")), S_OK, u"alt.example", 5190,
       "61 6C 74 2E 65 78 61 6D 70 6C 65", {false, 0, 0, 0, nullptr}},
      {"DSP denied", Tlv(0x85, Dsp(4, {})) + TextTlv(0x05, "ignored"), S_FALSE, u"", 0, nullptr,
       {true, 15, 4, 0, u""}},
      {"DSP address, default port",
       Tlv(0x85, Dsp(0, {Tlv(0x0000, "0A000001"), Tlv(0x0008, "01 02"), Tlv(0x8E, "0001")})), S_OK,
       u"10.0.0.1", 5190, "01 02", {false, 0, 0, 0, nullptr}},
      {"DSP host name and port",
       Tlv(0x85, Dsp(0, {Tlv(0x0001, "01BB"), TextTlv(0x0002, "dsp.example")})), S_OK,
       u"dsp.example", 443, nullptr, {false, 0, 0, 0, nullptr}},
  };
  for (const auto& c : cases) {
    CComPtr<ITicket> ticket = NewTicket();
    CComPtr<IError> error;
    EXPECT_EQ(ticket->Load(BufferOf(c.reply.c_str()), 5190, &error), c.result) << c.name;
    char16_t* host = nullptr;
    // Must succeed even when the reply gave no host; such rows expect an empty name.
    ASSERT_EQ(ticket->GetHost(&host), S_OK) << c.name;
    EXPECT_EQ(Take(host), c.host) << c.name;
    // Starts at -1, so that the 0 expected without a ticket must have been written by the call.
    int32_t port = -1;
    ticket->GetPort(&port);
    EXPECT_EQ(port, c.port) << c.name;
    BufferPtr cookieBuffer;
    EXPECT_EQ(ticket->GetCookie(&cookieBuffer), c.cookie ? S_OK : E_FAIL) << c.name;
    if (c.cookie) {
      EXPECT_EQ(HexOf(cookieBuffer), HexOf(c.cookie)) << c.name;
    }
    ASSERT_EQ(error.Get() != nullptr, c.error.present) << c.name;
    CComPtr<IError> kept;
    EXPECT_EQ(ticket->GetError(&kept), c.error.present ? S_OK : S_FALSE) << c.name;
    // Compares identity: the ticket keeps the very object that Load handed out, or null in both
    // places.
    EXPECT_EQ(kept.Get(), error.Get()) << c.name;
    if (!error) continue;
    ErrorCategory category = ErrorCategory_None;
    int32_t code = -1, subcode = -1;
    error->GetCategory(&category);
    error->GetCode(&code);
    error->GetSubcode(&subcode);
    EXPECT_EQ(category, c.error.category) << c.name;
    EXPECT_EQ(code, c.error.code) << c.name;
    EXPECT_EQ(subcode, c.error.subcode) << c.name;
    char16_t* url = nullptr;
    error->GetUrl(&url);
    EXPECT_EQ(Take(url), c.error.url) << c.name;
  }
}

// The first reply announces nine bytes and holds one, the second ends inside the DSP text length,
// and the third ends before the DSP status. Each must give a negative result; S_FALSE, used for a
// readable refusal, would not pass.
TEST_F(TicketTest, UnreadableReplies) {
  const char* cases[] = {"00 05 00 09 41", "00 85 00 01 00", "00 85 00 04 00 02 68 69"};
  for (const char* hex : cases) {
    CComPtr<ITicket> ticket = NewTicket();
    CComPtr<IError> error;
    EXPECT_LT(ticket->Load(BufferOf(hex), 5190, &error), 0) << hex;
    EXPECT_EQ(error.Get(), nullptr) << hex;
  }
  EXPECT_EQ(NewTicket()->Load(nullptr, 5190, nullptr), E_POINTER);
}

TEST_F(TicketTest, KeptBlockCertNameAndMethod) {
  CComPtr<ITicket> ticket = NewTicket();
  char16_t* name = nullptr;
  int32_t method = -1;
  EXPECT_EQ(ticket->GetCertName(&name), E_FAIL);
  EXPECT_EQ(ticket->GetConnectionMethod(&method), E_UNEXPECTED);
  // The call failed but still replaced the -1 with 0.
  EXPECT_EQ(method, 0);
  TlvPtr block;
  EXPECT_EQ(ticket->GetTlvBlock(&block), E_FAIL);

  std::string reply = TextTlv(0x05, "h") + Tlv(0x06, "01") + TextTlv(0x8D, "cert.example") +
                      Tlv(0x8E, "0002") + TextTlv(0x11, "me@example");
  // The caller may pass null for the error if it does not want one.
  ASSERT_EQ(ticket->Load(BufferOf(reply.c_str()), 1, nullptr), S_OK);
  ASSERT_EQ(ticket->GetCertName(&name), S_OK);
  EXPECT_EQ(Take(name), u"cert.example");
  ASSERT_EQ(ticket->GetConnectionMethod(&method), S_OK);
  EXPECT_EQ(method, 2);
  ASSERT_EQ(ticket->GetTlvBlock(&block), S_OK);
  EXPECT_EQ(block->IsTagPresent(0x11), S_OK);

  // A DSP ticket keeps its inner block.
  std::string dsp = Tlv(0x85, Dsp(0, {Tlv(0x0000, "0A000001"), Tlv(0x8E, "0001")}));
  // A second Load replaces the first: the method goes from 2 to 1 and the earlier certificate name
  // is gone.
  ASSERT_EQ(ticket->Load(BufferOf(dsp.c_str()), 1, nullptr), S_OK);
  ASSERT_EQ(ticket->GetConnectionMethod(&method), S_OK);
  EXPECT_EQ(method, 1);
  EXPECT_EQ(ticket->GetCertName(&name), E_FAIL);
}

TEST_F(TicketTest, InitAndDump) {
  CComPtr<ITicket> ticket = NewTicket();
  BufferPtr out = NewBuffer();
  EXPECT_EQ(ticket->Dump(out), E_FAIL);
  EXPECT_EQ(ticket->Dump(nullptr), E_INVALIDARG);
  int32_t size = 0;
  EXPECT_EQ(ticket->GetCookieSize(&size), E_FAIL);
  EXPECT_EQ(ticket->Init(u"", 1, 0, nullptr), E_INVALIDARG);
  EXPECT_EQ(ticket->Init(nullptr, 1, 0, nullptr), E_INVALIDARG);

  // 256 bytes make the length need both of its bytes, and each byte value occurs once.
  std::vector<uint8_t> cookie(256);
  for (size_t i = 0; i < cookie.size(); ++i) cookie[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(ticket->Init(u"host", 5190, 256, cookie.data()), S_OK);
  cookie[0] = 0xEE;  // the ticket holds its own copy
  ASSERT_EQ(ticket->Dump(out), S_OK);
  // 256 cookie bytes plus 4 for tag and length. The length is written high byte first as 01 00,
  // and the 00 after it is the cookie's first byte from before the change to 0xEE.
  EXPECT_EQ(TotalOf(out), 260);
  EXPECT_EQ(HexOf(out).substr(0, 17), "00 06 01 00 00 01");
  ASSERT_EQ(ticket->GetCookieSize(&size), S_OK);
  EXPECT_EQ(size, 256);
  std::vector<uint8_t> data(256);
  ASSERT_EQ(ticket->GetCookieData(data.data()), S_OK);
  EXPECT_EQ(data[0], 0);
  EXPECT_EQ(data[255], 255);
  CComPtr<IError> error;
  EXPECT_EQ(ticket->GetError(&error), S_FALSE);
  EXPECT_EQ(error.Get(), nullptr);
}

}  // namespace
