// TStunMessage: the exact bytes of a Binding Request and a signed Allocate Request,
// checked against the test peers' own codec (libcrypto HMAC); read-only loads;
// padding, text and address rules; truncated input; the signing limit.
#include <gtest/gtest.h>

#include "tests/core/peer/peer_test_util.h"
#include "tests/support/hex_bytes.h"

namespace PeerTest {
namespace {

class StunMessageTest : public ZoltTest::TCoreFixture {};

TEST_F(StunMessageTest, BindingRequestIs28BytesWithoutCookie) {
  StunPtr request = NewStun();
  ASSERT_EQ(request->SetType(StunMessageType_BindingRequest), S_OK);
  ASSERT_EQ(request->SetRequestId(0x01020304), S_OK);
  ASSERT_EQ(request->SetIntegerAttribute(StunAttribute_ChangeRequest, 0), S_OK);
  HRESULT hr = E_FAIL;
  TBytes bytes = Dumped(request, &hr);
  ASSERT_EQ(hr, S_OK);
  // The 28 bytes are a 20-byte header and one 8-byte attribute; the length field counts only what
  // follows the header, hence 0008. The 32-bit id fills the last four bytes of the 16-byte id
  // field, and the twelve before it stay zero.
  EXPECT_EQ(SecTest::ToHex(bytes),
            "00010008" "000000000000000000000000" "01020304" "0003000400000000");
}

TEST_F(StunMessageTest, SignedAllocateHasLength52AndVerifies) {
  StunPtr request = NewStun();
  request->SetType(StunMessageType_AllocateRequest);
  request->SetRequestId(77);
  request->SetIntegerAttribute(StunAttribute_Lifetime, 60);
  ASSERT_EQ(request->SetStringAttribute(StunAttribute_Username, u"alice"), S_OK);
  ASSERT_EQ(request->EnableIntegrity(0, nullptr), S_OK);
  HRESULT hr = E_FAIL;
  TBytes bytes = Dumped(request, &hr);
  ASSERT_EQ(hr, S_OK);
  // The header takes 20 bytes, the cookie and the lifetime 8 each, the username 4 + 8 and the
  // signature 4 + 20: 72 in all, of which 52 follow the header. The signature's attribute
  // therefore starts at 72 - 24 = 48.
  ASSERT_EQ(bytes.size(), 72u);
  EXPECT_EQ(U16At(bytes, 2), 52u);
  EXPECT_EQ(U16At(bytes, 20), 0x000Fu) << "the magic cookie comes first";
  EXPECT_EQ(U32At(bytes, 24), kStunMagicCookie);
  EXPECT_EQ(U16At(bytes, 48), 0x0008u) << "MESSAGE-INTEGRITY is last";

  TStunWire wire;
  ASSERT_TRUE(wire.Decode(bytes));
  EXPECT_TRUE(wire.signedOk) << "an independent HMAC over the padded message agrees";
  ASSERT_NE(wire.Find(0x0006), nullptr);
  EXPECT_EQ(std::string(wire.Find(0x0006)->begin(), wire.Find(0x0006)->end()), "alice   ");

  StunPtr loaded = Loaded(bytes, &hr);
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(loaded->VerifyIntegrity(0, nullptr), S_OK);
  const uint8_t other[] = {1};
  EXPECT_EQ(loaded->VerifyIntegrity(1, other), E_FAIL) << "another key";
  // One bit is flipped in the header's id (byte 5), in an attribute's value (byte 33) and in the
  // signature itself (byte 60). None of them touches a type or a length, so the message still
  // loads and only the signature check fails.
  for (size_t at : {size_t{5}, size_t{33}, size_t{60}}) {
    TBytes flipped = bytes;
    flipped[at] ^= 0x40;
    StunPtr bad = Loaded(flipped, &hr);
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(bad->VerifyIntegrity(0, nullptr), E_FAIL) << "byte " << at;
  }
}

TEST_F(StunMessageTest, PeerSignedMessageVerifiesAndReadsBack) {
  TStunWire wire;
  wire.type = 0x0103;
  wire.id = 0xCAFEBABE;
  wire.AddAddress(0x0001, "127.0.0.5", 4000);
  wire.AddU32(0x000D, 61);
  wire.Add(0x0013, {1, 2, 3});
  HRESULT hr = E_FAIL;
  // With both arguments true the encoded message carries the cookie and a signature, as the reads
  // below need; the other tests in this file pass false.
  StunPtr message = Loaded(wire.Encode(true, true), &hr);
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(message->VerifyIntegrity(0, nullptr), S_OK);
  StunMessageType type{};
  uint32_t id = 0;
  int32_t lifetime = 0, cookie = 0;
  message->GetType(&type);
  message->GetRequestId(&id);
  EXPECT_EQ(type, StunMessageType_AllocateResponse);
  EXPECT_EQ(id, 0xCAFEBABEu);
  EXPECT_EQ(message->GetIntegerAttribute(StunAttribute_Lifetime, &lifetime), S_OK);
  EXPECT_EQ(lifetime, 61);
  EXPECT_EQ(message->GetIntegerAttribute(StunAttribute_MagicCookie, &cookie), S_OK);
  EXPECT_EQ(static_cast<uint32_t>(cookie), kStunMagicCookie);
  char16_t* host = nullptr;
  uint16_t port = 0;
  ASSERT_EQ(message->GetAddressAttribute(StunAttribute_MappedAddress, &host, &port), S_OK);
  EXPECT_EQ(TakeString(host), u"127.0.0.5");
  EXPECT_EQ(port, 4000);
  BufferPtr data;
  ASSERT_EQ(message->GetBufferAttribute(StunAttribute_Data, &data), S_OK);
  EXPECT_EQ(BytesOf(data), (TBytes{1, 2, 3}));
}

TEST_F(StunMessageTest, UsernamePaddingAndCharacters) {
  struct SCase {
    const char16_t* text;
    HRESULT result;
    const char16_t* readBack;
  } cases[] = {
      {u"abcd", S_OK, u"abcd"},        // already a multiple of 4: no padding
      {u"abc", S_OK, u"abc "},         // blanks read back as part of the text
      {u"", S_OK, u""},
      {u"caf\u00E9", S_OK, u"caf\u00E9"},  // one byte per character up to 255
      {u"\u0100x", E_INVALIDARG, nullptr},
  };
  for (const SCase& c : cases) {
    StunPtr message = NewStun();
    ASSERT_EQ(message->SetStringAttribute(StunAttribute_Username, c.text), c.result);
    if (!c.readBack) continue;
    char16_t* text = nullptr;
    ASSERT_EQ(message->GetStringAttribute(StunAttribute_Username, &text), S_OK);
    EXPECT_EQ(TakeString(text), c.readBack);
  }
  StunPtr message = NewStun();
  // The attribute decides which setter fits: Data holds a buffer, so text is refused whatever it
  // says.
  EXPECT_EQ(message->SetStringAttribute(StunAttribute_Data, u"x"), E_INVALIDARG);
}

TEST_F(StunMessageTest, AddressRules) {
  StunPtr message = NewStun();
  EXPECT_EQ(message->SetAddressAttribute(StunAttribute_MappedAddress, u"peer.example", 1),
            E_INVALIDARG);
  EXPECT_EQ(message->SetAddressAttribute(StunAttribute_MappedAddress, u"127.1", 1), E_INVALIDARG);
  TStunWire wire;
  wire.type = 0x0101;
  // The last argument is the family, 2 here where an IPv4 address has 1. The attribute added next
  // has family 1 and port 5 but ends before the address, 4 bytes instead of 8.
  wire.AddAddress(0x0001, "127.0.0.1", 5, 2);
  wire.Add(0x0005, {0, 1, 0, 5});  // too short
  StunPtr loaded = Loaded(wire.Encode(false, false));
  char16_t* host = nullptr;
  uint16_t port = 0;
  EXPECT_EQ(loaded->GetAddressAttribute(StunAttribute_MappedAddress, &host, &port), E_FAIL)
      << "family 2 is refused";
  EXPECT_EQ(loaded->GetAddressAttribute(StunAttribute_ChangedAddress, &host, &port), E_FAIL);
  EXPECT_EQ(loaded->GetAddressAttribute(StunAttribute_RemoteAddress, &host, &port), E_FAIL)
      << "an absent attribute has no default";
  // The same attribute gave E_FAIL above for its family, so the null pointer is noticed before the
  // value is judged.
  EXPECT_EQ(loaded->GetAddressAttribute(StunAttribute_MappedAddress, nullptr, &port), E_POINTER);
  int32_t value = 0;
  EXPECT_EQ(loaded->GetIntegerAttribute(StunAttribute_Lifetime, &value), E_FAIL);
}

TEST_F(StunMessageTest, LoadedMessageIsReadOnly) {
  TStunWire wire;
  wire.type = 0x0101;
  StunPtr loaded = Loaded(wire.Encode(false, false));
  BufferPtr value = BufferOf({1});
  const uint8_t key[] = {1};
  // These are ordinary values. A bad one gives E_INVALIDARG in the tests above, so E_FAIL here
  // speaks for the loaded state alone.
  EXPECT_EQ(loaded->SetType(StunMessageType_BindingRequest), E_FAIL);
  EXPECT_EQ(loaded->SetRequestId(1), E_FAIL);
  EXPECT_EQ(loaded->SetIntegerAttribute(StunAttribute_Lifetime, 1), E_FAIL);
  EXPECT_EQ(loaded->SetStringAttribute(StunAttribute_Username, u"a"), E_FAIL);
  EXPECT_EQ(loaded->SetAddressAttribute(StunAttribute_MappedAddress, u"127.0.0.1", 1), E_FAIL);
  EXPECT_EQ(loaded->SetBufferAttribute(StunAttribute_Data, value), E_FAIL);
  EXPECT_EQ(loaded->EnableIntegrity(1, key), E_FAIL);
  EXPECT_EQ(loaded->VerifyIntegrity(0, nullptr), E_FAIL) << "loaded without integrity";
  EXPECT_EQ(NewStun()->VerifyIntegrity(0, nullptr), E_UNEXPECTED) << "a message built here";
  EXPECT_EQ(BufferablePtr(NewStun().Get())->Load(nullptr, 0), E_UNEXPECTED);
}

TEST_F(StunMessageTest, TruncatedInputFails) {
  TStunWire wire;
  wire.type = 0x0101;
  wire.AddAddress(0x0001, "127.0.0.1", 5);
  const TBytes good = wire.Encode(false, false);
  // The whole message is 32 bytes, 20 of header and 12 of one address attribute. The cuts leave
  // nothing, a header one byte short, a header whose announced 12 bytes are missing, and an
  // attribute that breaks off in its value.
  for (size_t cut : {size_t{0}, size_t{19}, size_t{20}, size_t{27}}) {
    HRESULT hr = S_OK;
    Loaded(TBytes(good.begin(), good.begin() + static_cast<long>(cut)), &hr);
    EXPECT_EQ(hr, E_FAIL) << "cut at " << cut;
  }
  TBytes inside = good;
  inside[3] = 6;  // the length ends inside the attribute
  HRESULT hr = S_OK;
  // The buffer keeps 20 + 6 = 26 bytes, so the header's length is met in full. What fails is the
  // attribute, which announces 8 bytes of value when only 2 are left.
  Loaded(TBytes(inside.begin(), inside.begin() + 26), &hr);
  EXPECT_EQ(hr, E_FAIL);
  TBytes trailing = good;
  trailing.push_back(0xEE);
  BufferPtr buffer = BufferOf(trailing);
  StunPtr message = NewStun();
  // Bytes behind the message are no error: of the 33 in the buffer, Load takes the 32 that the
  // header accounts for.
  ASSERT_EQ(BufferablePtr(message.Get())->Load(buffer, 0), S_OK);
  int32_t position = 0;
  buffer->GetPosition(&position);
  EXPECT_EQ(position, 32) << "left just behind the message";
}

TEST_F(StunMessageTest, SigningStopsAbove2048Bytes) {
  // With the 4-byte attribute header and the 20-byte message header, 2000 bytes of data make 2024,
  // under the limit, and 2100 make 2124, over it.
  for (size_t data : {size_t{2000}, size_t{2100}}) {
    StunPtr message = NewStun();
    message->SetType(StunMessageType_SendRequest);
    message->SetBufferAttribute(StunAttribute_Data, BufferOf(TBytes(data, 7)));
    HRESULT hr = S_OK;
    // The unsigned dump succeeds at both sizes, which ties the limit to signing. It also leaves
    // the message open to change, since signing is switched on afterwards on the same object.
    TBytes unsignedBytes = Dumped(message, &hr);
    EXPECT_EQ(hr, S_OK);
    message->EnableIntegrity(0, nullptr);
    Dumped(message, &hr);
    EXPECT_EQ(hr, data == 2000 ? S_OK : E_INVALIDARG) << data << " bytes of data";
  }
}

TEST_F(StunMessageTest, LastOccurrenceWinsAndReplacementOnSet) {
  TStunWire wire;
  wire.type = 0x0101;
  wire.AddU32(0x000D, 1);
  wire.AddU32(0x000D, 2);
  int32_t value = 0;
  EXPECT_EQ(Loaded(wire.Encode(false, false))->GetIntegerAttribute(StunAttribute_Lifetime, &value),
            S_OK);
  EXPECT_EQ(value, 2);
  StunPtr message = NewStun();
  message->SetIntegerAttribute(StunAttribute_Lifetime, 5);
  message->SetIntegerAttribute(StunAttribute_Lifetime, 6);
  TStunWire back;
  ASSERT_TRUE(back.Decode(Dumped(message)));
  // One attribute and not two: the second set replaced the first.
  ASSERT_EQ(back.attributes.size(), 1u);
  uint32_t lifetime = 0;
  EXPECT_TRUE(back.U32(0x000D, &lifetime));
  EXPECT_EQ(lifetime, 6u);
  // The codec writes the cookie and the signature itself, one first and the other last, so a
  // caller may not set them.
  EXPECT_EQ(message->SetIntegerAttribute(StunAttribute_MagicCookie, 1), E_INVALIDARG);
  EXPECT_EQ(message->SetBufferAttribute(StunAttribute_MessageIntegrity, BufferOf({1})),
            E_INVALIDARG);
}

}  // namespace
}  // namespace PeerTest
