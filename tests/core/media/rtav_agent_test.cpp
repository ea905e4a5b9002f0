// The audio/video agent's own operations: telephone numbers, the location text calls
// carry, the SIP tunnel's message channel, and going offline.
#include <gtest/gtest.h>

#include "core/net/kemo.h"
#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "interfaces/session_values.h"
#include "tests/core/media/rtav_call_fixture.h"

namespace {

using RendezvousTest::Bytes;
using RtavTest::RtavCallFixture;
using RtavTest::SUser;

// Signs Alice on before each test; the tests then work on her agent, her session's user and her
// endpoint.
class RtavAgentTest : public RtavCallFixture {
 protected:
  void SetUp() override {
    RtavCallFixture::SetUp();
    // The address stays good for the whole test: m_users holds the SUser by unique_ptr, and only
    // TearDown clears that map.
    m_alice = &SignOn(u"Alice", u"127.0.0.1");
  }
  // The user's location block: TLVs of texts.
  void SetLocation(const std::vector<std::pair<uint16_t, std::string>>& tlvs) {
    Bytes block;
    for (const auto& [tag, text] : tlvs) RendezvousTest::PutTlv(block, {tag, RendezvousTest::Text(text)});
    KVET::CComPtr<IBuffer> data;
    // A failing ASSERT leaves only this helper, not the test that called it, so the test would go
    // on with the earlier location.
    ASSERT_EQ(CreateBuffer(static_cast<int32_t>(block.size()), block.data(), &data), S_OK);
    KVET::CComPtr<IPixoItem> item;
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_PixoItem, IID_IPixoItem,
                                       reinterpret_cast<void**>(&item)),
              S_OK);
    // The item's own type and the key it is stored under below are the same number.
    item->SetType(10);
    ASSERT_EQ(item->SetDataAsBuffer(data), S_OK);
    ASSERT_EQ(m_alice->endpoint->Session()->User()->SetPixoItem(10, item), S_OK);
  }
  KVET::CComPtr<IRtavAgentInternal> Internal() {
    KVET::CComPtr<IRtavAgentInternal> agent;
    m_alice->agent->QueryInterface(IID_IRtavAgentInternal, reinterpret_cast<void**>(&agent));
    return agent;
  }
  // The normal form of a number, or "error <hex>".
  std::string Normalize(const char16_t* number) {
    char16_t* out = nullptr;
    const HRESULT hr = m_alice->agent->NormalizePhoneNumber(number, &out);
    // A failed call must leave out null, so there is no string to free on this path.
    if (FAILED(hr)) {
      EXPECT_EQ(out, nullptr);
      char text[32];
      snprintf(text, sizeof text, "error %08X", static_cast<unsigned>(hr));
      return text;
    }
    // The returned string belongs to the caller: it is copied first and then given back with
    // QuibFreeString.
    std::string result = RtavTest::Narrow(out);
    QuibFreeString(out);
    return result;
  }
  SUser* m_alice = nullptr;
};

// The whole table runs twice, without and with an own number. Only "555-1234" changes: its seven
// digits lack an area code, which is taken from +17035550000 to give +17035551234.
TEST_F(RtavAgentTest, TelephoneNumbersTakeTheirInternationalForm) {
  struct SCase {
    const char16_t* input;
    const char* withoutOwn;
    const char* withOwn;  // the own number +17035550000
  };
  // Letters become keypad digits, so TAXI gives 8294. The prefix 011 is dropped in favour of the
  // plus sign, and 911, 0 and 01 simply get +1 in front.
  const SCase cases[] = {
      {u"(703) 555-1234", "+17035551234", "+17035551234"},
      {u"1-800-555-TAXI", "+18005558294", "+18005558294"},
      {u"011 44 20 7946 0958", "+442079460958", "+442079460958"},
      {u"+44 20 7946 0958", "+442079460958", "+442079460958"},
      {u"1+703 555 1234", "+17035551234", "+17035551234"},
      {u"555-1234", "error 80000003", "+17035551234"},
      {u"911", "+1911", "+1911"},
      {u"0", "+10", "+10"},
      {u"01", "+101", "+101"},
      {u"12345", "error 80000003", "error 80000003"},
      {u"+", "error 80000003", "error 80000003"},
      {u"1-800-CAF\u00c9-123", "error 80000003", "error 80000003"},  // no keypad digit
  };
  // This pass must come before SetLocation, while the user has no own number yet.
  for (const SCase& c : cases) EXPECT_EQ(Normalize(c.input), c.withoutOwn) << RtavTest::Narrow(c.input);
  SetLocation({{9, "sip:alice@example.com"}, {18, "+17035550000"}});
  for (const SCase& c : cases) EXPECT_EQ(Normalize(c.input), c.withOwn) << RtavTest::Narrow(c.input);
  EXPECT_EQ(m_alice->agent->NormalizePhoneNumber(nullptr, nullptr), E_POINTER);
}

// Tag 9 supplies the address, 18 the number and 19 the carrier; the last two are added inside the
// angle brackets, each only when present. Without tag 9 the call fails, even if a number is set.
TEST_F(RtavAgentTest, TheLocationTextCarriesNumberAndCarrierWhenSet) {
  struct SCase {
    std::vector<std::pair<uint16_t, std::string>> tlvs;
    const char* text;  // null: GetLocation fails
  };
  const SCase cases[] = {
      {{{9, "sip:alice@loc.example"}}, "<sip:alice@loc.example>"},
      {{{9, "sip:alice@loc.example"}, {18, "+17035550000"}, {19, "Acme"}},
       "<sip:alice@loc.example;x-zuk-tn=+17035550000;x-zuk-carrier=Acme>"},
      {{{9, "sip:a@b"}, {19, "Acme"}}, "<sip:a@b;x-zuk-carrier=Acme>"},
      {{{18, "+17035550000"}}, nullptr},
  };
  char16_t* out = nullptr;
  // Has to run before the first SetLocation, since the loop then leaves an item on the user.
  EXPECT_TRUE(FAILED(Internal()->GetLocation(&out))) << "no location item";
  for (const SCase& c : cases) {
    SetLocation(c.tlvs);
    const HRESULT hr = Internal()->GetLocation(&out);
    if (!c.text) {
      EXPECT_TRUE(FAILED(hr));
      EXPECT_EQ(out, nullptr);
      continue;
    }
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(RtavTest::Narrow(out), c.text);
    QuibFreeString(out);
  }
}

// Channel 6 has a handler as soon as Alice's agent exists, before a call is placed.
TEST_F(RtavAgentTest, TheTunnelsChannelIsTheAgentsAndGoingOfflineEndsCalls) {
  EXPECT_NE(m_alice->endpoint->Handler(6), nullptr);
  SUser& bob = SignOn(u"Bob", u"127.0.0.2");
  Connect(*m_alice, bob, u"Bob");
  m_alice->endpoint->ChangeState(ConnectionState_Offline);
  // Reading back() is fine here because Connect has already seen "state 500" in both recorders.
  // The match is on the beginning only, so an error after "state 0" is accepted as well.
  ASSERT_TRUE(WaitFor([&] {
    return m_alice->recorder.events.back().rfind("state 0", 0) == 0 &&
           bob.recorder.events.back().rfind("state 0", 0) == 0;
  })) << ::testing::PrintToString(m_alice->recorder.events)
      << ::testing::PrintToString(bob.recorder.events);
}

}  // namespace
