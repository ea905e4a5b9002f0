// The service ticket: its accessors (copies in and out, the embedded-data header, the
// server's proof) and the access-request body it dumps.
#include <string>

#include "core/net/kemo.h"
#include "interfaces/signon_service_ticket.h"
#include "tests/core/net/net_test_util.h"

namespace {

using namespace NetTest;
using KVET::CComPtr;

// Creates a ticket for each test but does not call Init on it, so a test can also look at a ticket
// that lacks its service name or its ticket bytes.
class ServiceTicketTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_ServiceTicket, IID_IServiceTicketInternal,
                                       reinterpret_cast<void**>(&m_ticket)),
              S_OK);
  }
  void TearDown() override {
    m_ticket.Release();
    TCoreFixture::TearDown();
  }

  // The body Dump writes after two marker bytes already in the buffer.
  std::string Dumped(HRESULT expected = S_OK) {
    // With the cursor behind the markers, a good dump must append after "EE EE" and a refused one
    // must leave exactly "EE EE". The whole buffer is returned, markers included.
    BufferPtr out = BufferOf("EE EE");
    out->SetPosition(2);
    EXPECT_EQ(KemoDumpObject(m_ticket, out, 0), expected);
    return HexOf(out);
  }

  CComPtr<IServiceTicketInternal> m_ticket;
};

// The body is the ticket bytes, the authenticator as it stands or four zero bytes without one,
// realm, service name and "jo" each behind a two-byte length, a zero byte, the TLV count and the
// TLVs. The length of TLV 1 includes its header: D1 D2 gives 8 + 2 = 00 0A, D1 alone 00 09.
TEST_F(ServiceTicketTest, DumpWritesTheAccessRequestBody) {
  struct Case {
    const char* name;
    const char* authenticator;  // null: none
    const char16_t* realm;
    const char* embedded;       // null: none
    const char* nonce;          // null: none
    const char* body;           // after the ticket bytes "0A 0B"
  } const cases[] = {
      {"bare ticket: no authenticator, default realm", nullptr, u"", nullptr, nullptr,
       "00 00 00 00  00 03 5A 55 4B  00 04 6D 61 69 6C  00 02 6A 6F  00  00 00"},
      {"authenticator and realm", "C1 C2 C3", u"R", nullptr, nullptr,
       "C1 C2 C3  00 01 52  00 04 6D 61 69 6C  00 02 6A 6F  00  00 00"},
      {"embedded data: TLV 1 with its 8-byte header", nullptr, u"R", "D1 D2", nullptr,
       "00 00 00 00  00 01 52  00 04 6D 61 69 6C  00 02 6A 6F  00  00 01"
       "  00 01 00 0A 00 00 00 00 00 00 00 00 D1 D2"},
      {"embedded data and nonce", nullptr, u"R", "D1", "F1 F2 F3",
       "00 00 00 00  00 01 52  00 04 6D 61 69 6C  00 02 6A 6F  00  00 02"
       "  00 01 00 09 00 00 00 00 00 00 00 00 D1  00 02 00 03 F1 F2 F3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new ticket for each row, so that an authenticator, nonce or embedded data set by the row
    // before cannot carry over.
    m_ticket.Release();
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_ServiceTicket, IID_IServiceTicketInternal,
                                       reinterpret_cast<void**>(&m_ticket)),
              S_OK);
    ASSERT_EQ(m_ticket->Init(u"mail", u"jo"), S_OK);
    ASSERT_EQ(m_ticket->SetTicket(BufferOf("0A 0B")), S_OK);
    if (c.authenticator) {
      ASSERT_EQ(m_ticket->SetClientAuthenticator(BufferOf(c.authenticator)), S_OK);
    }
    // Called in every row; the empty realm of the first row comes out as 00 03 5A 55 4B, "ZUK".
    ASSERT_EQ(m_ticket->SetRealm(c.realm), S_OK);
    if (c.embedded) {
      ASSERT_EQ(m_ticket->SetEmbeddedData(BufferOf(c.embedded), nullptr), S_OK);
    }
    if (c.nonce) {
      ASSERT_EQ(m_ticket->SetNonce(BufferOf(c.nonce)), S_OK);
    }
    EXPECT_EQ(Dumped(), HexOf((std::string("EE EE 0A 0B ") + c.body).c_str()));
  }
}

TEST_F(ServiceTicketTest, AnEmptyRealmIsWrittenAsTheDefaultAndKept) {
  // The second argument may be null, unlike the service name, which Init refuses when null or
  // empty.
  ASSERT_EQ(m_ticket->Init(u"mail", nullptr), S_OK);
  ASSERT_EQ(m_ticket->SetTicket(BufferOf("01")), S_OK);
  // Run for its effect on the ticket: dumping with no realm set stores the default, which GetRealm
  // then returns.
  Dumped();
  EXPECT_EQ(Take([&] { char16_t* r = nullptr; m_ticket->GetRealm(&r); return r; }()), u"ZUK");
}

TEST_F(ServiceTicketTest, DumpRefusesAnIncompleteTicketAndWritesNothing) {
  CComPtr<IBufferable> bufferable;
  ASSERT_EQ(m_ticket->QueryInterface(IID_IBufferable, reinterpret_cast<void**>(&bufferable)), S_OK);
  // The ticket is incomplete as well, so E_POINTER here shows that the buffer is checked before
  // the contents.
  EXPECT_EQ(bufferable->Dump(nullptr, 0), E_POINTER);
  EXPECT_EQ(Dumped(E_UNEXPECTED), "EE EE") << "no service name, no ticket";
  ASSERT_EQ(m_ticket->Init(u"mail", u"jo"), S_OK);
  EXPECT_EQ(Dumped(E_UNEXPECTED), "EE EE") << "no ticket";
  // The opposite half: ticket bytes but no service name. Either one missing is enough for a
  // refusal.
  CComPtr<IServiceTicketInternal> other;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_ServiceTicket, IID_IServiceTicketInternal,
                                     reinterpret_cast<void**>(&other)),
            S_OK);
  ASSERT_EQ(other->SetTicket(BufferOf("01")), S_OK);
  BufferPtr out = NewBuffer();
  EXPECT_EQ(KemoDumpObject(other, out, 0), E_UNEXPECTED) << "no service name";
  // The check has to come before the first write; otherwise the ticket bytes would already be in
  // the buffer when the missing name is noticed.
  EXPECT_EQ(TotalOf(out), 0);
  EXPECT_EQ(other->Init(u"", u"jo"), E_INVALIDARG);
  EXPECT_EQ(other->Init(nullptr, u"jo"), E_INVALIDARG);
}

TEST_F(ServiceTicketTest, BuffersAreCopiedInAndOut) {
  BufferPtr given = BufferOf("01 02");
  ASSERT_EQ(m_ticket->SetTicket(given), S_OK);
  // Back to the start, so the next byte overwrites 01. If the ticket shared this buffer, it would
  // now read "FF 02".
  given->SetPosition(0);
  given->PutU08(0xFF);
  BufferPtr out;
  ASSERT_EQ(m_ticket->GetTicket(&out), S_OK);
  EXPECT_EQ(HexOf(out), "01 02") << "a later change of the caller's buffer stays out";
  // The same check in the other direction: a shared buffer would make the second read give "AA
  // 02".
  out->SetPosition(0);
  out->PutU08(0xAA);
  BufferPtr again;
  ASSERT_EQ(m_ticket->GetTicket(&again), S_OK);
  EXPECT_EQ(HexOf(again), "01 02") << "a change of a handed-out copy stays out";
}

TEST_F(ServiceTicketTest, AbsentValuesAndUnsupportedOperations) {
  BufferPtr out;
  EXPECT_EQ(m_ticket->GetTicket(&out), E_UNEXPECTED);
  EXPECT_EQ(m_ticket->GetClientAuthenticator(&out), E_UNEXPECTED);
  EXPECT_EQ(m_ticket->GetNonce(&out), E_UNEXPECTED);
  int32_t kind = -1;
  EXPECT_EQ(m_ticket->GetServerAuthenticator(&out, &kind), E_UNEXPECTED);
  // The failed getters above must leave the pointer null, so a caller can test it without looking
  // at the result.
  EXPECT_EQ(out.Get(), nullptr);
  EXPECT_EQ(m_ticket->GetTicket(nullptr), E_POINTER);
  EXPECT_EQ(m_ticket->GetServiceName(nullptr), E_POINTER);
  char16_t* host = nullptr;
  int32_t port = -1;
  EXPECT_EQ(m_ticket->GetServerAddress(&host, &port), E_UNEXPECTED);
  EXPECT_EQ(m_ticket->GetServerAddress(nullptr, &port), E_POINTER);
  // An empty host is refused even with a port, and with the same code that reading an address
  // gives before one is set.
  EXPECT_EQ(m_ticket->SetServerAddress(u"", 5), E_UNEXPECTED);
  ASSERT_EQ(m_ticket->SetServerAddress(u"svc.example", 443), S_OK);
  ASSERT_EQ(m_ticket->GetServerAddress(&host, &port), S_OK);
  EXPECT_EQ(Take(host), u"svc.example");
  EXPECT_EQ(port, 443);

  ServiceTicketTimes times = {sizeof times, 0, 0, 0, 0, 0, 0};
  uint8_t keyKind = 0;
  EXPECT_EQ(m_ticket->SetSessionKey(1, nullptr), E_NOTIMPL);
  EXPECT_EQ(m_ticket->GetSessionKey(&keyKind, &out), E_NOTIMPL);
  EXPECT_EQ(m_ticket->SetTimes(&times), E_NOTIMPL);
  EXPECT_EQ(m_ticket->GetTimes(&times), E_NOTIMPL);
  EXPECT_EQ(m_ticket->SetOptions(nullptr), E_NOTIMPL);
  CComPtr<IBufferable> bufferable;
  ASSERT_EQ(m_ticket->QueryInterface(IID_IBufferable, reinterpret_cast<void**>(&bufferable)), S_OK);
  // The ticket goes one way only: it can be dumped into a request but not loaded back from bytes.
  EXPECT_EQ(bufferable->Load(BufferOf("00"), 0), E_NOTIMPL);
}

TEST_F(ServiceTicketTest, ServerAuthenticatorKindsAndServerData) {
  // The kinds accepted are 1 and 2; the values on either side, 0 and 3, are refused.
  EXPECT_EQ(m_ticket->SetServerAuthenticator(BufferOf("AA"), 3), E_INVALIDARG);
  EXPECT_EQ(m_ticket->SetServerAuthenticator(BufferOf("AA"), 0), E_INVALIDARG);
  ASSERT_EQ(m_ticket->SetServerAuthenticator(BufferOf("AA"), 2), S_OK);
  BufferPtr out;
  int32_t kind = 0;
  ASSERT_EQ(m_ticket->GetServerAuthenticator(&out, &kind), S_OK);
  EXPECT_EQ(HexOf(out), "AA");
  EXPECT_EQ(kind, 2);
  out.Release();
  // The kind must still be given when clearing; the proof goes away and reading it fails as if
  // none had been set.
  ASSERT_EQ(m_ticket->SetServerAuthenticator(nullptr, 1), S_OK);
  EXPECT_EQ(m_ticket->GetServerAuthenticator(&out, &kind), E_UNEXPECTED) << "null clears";

  ASSERT_EQ(m_ticket->SetServerData(BufferOf("31"), BufferOf("41")), S_OK);
  // Null means "leave as it is" here, while for the server authenticator and the embedded data
  // null clears. Only the second buffer changes, from 41 to 42.
  ASSERT_EQ(m_ticket->SetServerData(nullptr, BufferOf("42")), S_OK);
  BufferPtr first, second;
  ASSERT_EQ(m_ticket->GetServerData(&first, &second), S_OK);
  EXPECT_EQ(HexOf(first), "31") << "a null first leaves it";
  EXPECT_EQ(HexOf(second), "42");
  BufferPtr only;
  // Either output may be null when the caller wants just the other.
  EXPECT_EQ(m_ticket->GetServerData(nullptr, &only), S_OK);
  EXPECT_EQ(HexOf(only), "42");
}

TEST_F(ServiceTicketTest, EmbeddedDataComesBackAsGiven) {
  BufferPtr data = BufferOf("D1 D2 D3");
  data->SetPosition(2);  // the whole buffer counts, not the bytes after its cursor
  ASSERT_EQ(m_ticket->SetEmbeddedData(data, BufferOf("E1")), S_OK);
  BufferPtr first, second;
  ASSERT_EQ(m_ticket->GetEmbeddedData(&first, &second), S_OK);
  EXPECT_EQ(HexOf(first), "D1 D2 D3");
  EXPECT_EQ(HexOf(second), "E1");
  BufferPtr raw;
  // Embedded data and server data share one store. SetEmbeddedData puts eight zero bytes in front
  // and GetEmbeddedData takes them off, so the raw view has 8 + 3 = 11 bytes.
  ASSERT_EQ(m_ticket->GetServerData(&raw, nullptr), S_OK);
  EXPECT_EQ(HexOf(raw), "00 00 00 00 00 00 00 00 D1 D2 D3");

  first.Release();
  second.Release();
  ASSERT_EQ(m_ticket->SetEmbeddedData(nullptr, nullptr), S_OK);
  // Cleared data reads as S_OK with null pointers, not as an error; E_FAIL is kept for data that
  // is present but too short.
  ASSERT_EQ(m_ticket->GetEmbeddedData(&first, &second), S_OK);
  EXPECT_EQ(first.Get(), nullptr) << "null clears";
  EXPECT_EQ(second.Get(), nullptr);

  // Server data from the host shorter than the header holds no embedded data.
  ASSERT_EQ(m_ticket->SetServerData(BufferOf("01 02 03"), nullptr), S_OK);
  // Three bytes cannot hold the eight-byte header, so the call fails and the pointer stays null.
  EXPECT_EQ(m_ticket->GetEmbeddedData(&first, nullptr), E_FAIL);
  EXPECT_EQ(first.Get(), nullptr);
}

}  // namespace
