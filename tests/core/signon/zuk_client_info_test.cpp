// The login-host client information record: its fixed layout and defaults, accessors
// at their offsets, the language flag, the "01" block's limits, Load and Dump kinds.
#include <string>
#include <vector>

#include "interfaces/signon_client_info.h"
#include "tests/core/net/net_test_util.h"

namespace {

using namespace NetTest;
using KVET::CComPtr;

// Each test gets one new object held through two interfaces: setters and getters go through info,
// raw bytes through bufferable. Because bufferable is queried from info, a value set on one shows
// up in a Dump from the other.
class ZukClientInfoTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    ZoltTest::TCoreFixture::SetUp();
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_ZukClientInfo, IID_IZukClientInfo,
                                       reinterpret_cast<void**>(&info)),
              S_OK);
    ASSERT_EQ(info->QueryInterface(IID_IBufferable, reinterpret_cast<void**>(&bufferable)), S_OK);
  }
  // Both references are dropped before the base fixture is torn down, the reverse of the order in
  // SetUp.
  void TearDown() override {
    bufferable.Release();
    info.Release();
    ZoltTest::TCoreFixture::TearDown();
  }

  // Dumps into a new buffer, rewinds it and copies everything out, so each call is a snapshot that
  // later setters do not change. The check is an EXPECT because ASSERT cannot be used in a
  // function that returns a value. After a failed Dump the vector may therefore be short, and
  // callers index it without a check of their own.
  std::vector<uint8_t> Record() {
    BufferPtr out = NewBuffer();
    EXPECT_EQ(bufferable->Dump(out, ZUK_CLIENT_INFO_RECORD), S_OK);
    std::vector<uint8_t> bytes(static_cast<size_t>(TotalOf(out)));
    out->SetPosition(0);
    if (!bytes.empty()) out->GetBlock(static_cast<int32_t>(bytes.size()), bytes.data());
    return bytes;
  }
  // Reads the four flag bytes from offset 28, high byte first: 00 00 04 00 gives 0x400. The record
  // must have at least 32 bytes. The casts keep the shift by 24 out of the sign bit of an int.
  uint32_t FlagsOf(const std::vector<uint8_t>& r) {
    return uint32_t(r[28]) << 24 | uint32_t(r[29]) << 16 | uint32_t(r[30]) << 8 | r[31];
  }
  // A block of n bytes: TLVs of tag 1 whose last one takes the rest.
  TlvPtr BlockOf(int32_t n) {
    TlvPtr block;
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_TlvBlock, IID_ITlvBlock, reinterpret_cast<void**>(&block)),
              S_OK);
    if (n > 0) {
      // Four bytes of n go to the 16-bit tag and 16-bit length, so n = 5 leaves one value byte and
      // n = 1022 leaves 1018. n must be 0, which gives an empty block, or at least 4; a smaller
      // one would turn negative and become a huge size.
      std::vector<uint8_t> value(static_cast<size_t>(n - 4), 0xAB);
      BufferPtr holder = NewBuffer();
      holder->PutBlock(static_cast<int32_t>(value.size()), value.data());
      holder->SetPosition(0);
      EXPECT_EQ(block->SetValueAsBuffer(1, holder), S_OK);
    }
    return block;
  }

  CComPtr<IZukClientInfo> info;
  CComPtr<IBufferable> bufferable;
};

TEST_F(ZukClientInfoTest, FreshRecordHoldsTheDefaults) {
  std::vector<uint8_t> r = Record();
  // This has to stop the test on a mismatch, since the checks below index up to offset 115.
  ASSERT_EQ(r.size(), 116u);
  // Byte 40, the language code, starts at 0 and the seven after it at FF, the same fill that short
  // language options get. With no language the flag bytes at 28 to 31 are all zero.
  const std::vector<uint8_t> head = NetTest::Bytes(
      "00 01 00 00 00 18 00 00 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00 00 55 53 00 00"
      " 00 00 00 00 00 00 00 00 00 00 00 00 00 FF FF FF FF FF FF FF");
  EXPECT_EQ(std::vector<uint8_t>(r.begin(), r.begin() + 48), head);
  for (size_t i = 48; i < 84; ++i) EXPECT_EQ(r[i], 0) << "offset " << i;
  // The notice text: printable ASCII, zero-padded, the last byte always 0.
  size_t length = 0;
  while (length < 32 && r[84 + length]) ++length;
  EXPECT_GT(length, 0u);
  EXPECT_LT(length, 32u);
  for (size_t i = 0; i < length; ++i) EXPECT_TRUE(r[84 + i] >= 0x20 && r[84 + i] < 0x7F);
  for (size_t i = 84 + length; i < 116; ++i) EXPECT_EQ(r[i], 0);
}

TEST_F(ZukClientInfoTest, AccessorsWriteTheirOffsets) {
  ASSERT_EQ(info->SetServiceType(0x1234), S_OK);
  ASSERT_EQ(info->SetVersionNumber(0x0102, 0x0304), S_OK);
  ASSERT_EQ(info->SetDistributionChannel(0x1FE), S_OK);  // the low byte is kept
  ASSERT_EQ(info->SetBuildOs(0xA1A2), S_OK);
  ASSERT_EQ(info->SetBuildOsVersion(0xB1B2), S_OK);
  ASSERT_EQ(info->SetBuildCpu(0xC1C2), S_OK);
  std::vector<uint8_t> r = Record();
  // Multi-byte fields are expected high byte first, and the two version halves lie side by side
  // from offset 6. The channel is one byte at 16: 0x1FE & 0xFF is 0xFE, and the 00 after it shows
  // that the dropped high byte did not spill into offset 17.
  struct SField {
    size_t offset;
    std::vector<uint8_t> bytes;
  } fields[] = {{10, {0x12, 0x34}}, {6, {0x01, 0x02, 0x03, 0x04}}, {16, {0xFE, 0x00}},
                {4, {0xA1, 0xA2}},  {56, {0xB1, 0xB2}},             {18, {0xC1, 0xC2}}};
  for (const SField& f : fields) {
    EXPECT_EQ(std::vector<uint8_t>(r.begin() + long(f.offset), r.begin() + long(f.offset + f.bytes.size())),
              f.bytes)
        << "offset " << f.offset;
  }
  int32_t a = 0, b = 0;
  EXPECT_EQ(info->GetServiceType(&a), S_OK);
  EXPECT_EQ(a, 0x1234);
  EXPECT_EQ(info->GetVersionNumber(&a, &b), S_OK);
  EXPECT_EQ(a, 0x0102);
  EXPECT_EQ(b, 0x0304);
  EXPECT_EQ(info->GetDistributionChannel(&a), S_OK);
  EXPECT_EQ(a, 0xFE);
  EXPECT_EQ(info->GetBuildOs(&a), S_OK);
  // The top bit of this 16-bit value is set, so a sign-extending read would come back negative
  // instead of as 0xA1A2.
  EXPECT_EQ(a, 0xA1A2);
  EXPECT_EQ(info->GetBuildOsVersion(&a), S_OK);
  EXPECT_EQ(a, 0xB1B2);
  EXPECT_EQ(info->GetBuildCpu(&a), S_OK);
  EXPECT_EQ(a, 0xC1C2);
  // One null out pointer is enough for a refusal, even when the other is valid.
  EXPECT_EQ(info->GetVersionNumber(&a, nullptr), E_POINTER);
  EXPECT_EQ(info->GetServiceType(nullptr), E_POINTER);
}

TEST_F(ZukClientInfoTest, LanguageFlagFollowsTheLanguageByte) {
  // "de" is code 2; "en" is code 0, which counts as no language.
  ASSERT_EQ(info->SetLanguage(u"DE"), S_OK);
  std::vector<uint8_t> r = Record();
  EXPECT_EQ(r[40], 2);
  EXPECT_EQ(FlagsOf(r), 0x400u);
  // The tag was set as "DE" but is read back in lower case, made from the stored code.
  EXPECT_EQ(Take([&] { char16_t* t = nullptr; info->GetLanguage(&t); return t; }()), u"de");

  // Options whose first byte is 0 clear the flag; the missing bytes become 0xFF.
  ASSERT_EQ(info->SetLanguageOptions(BufferOf("00 11 22")), S_OK);
  r = Record();
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + 40, r.begin() + 48),
            NetTest::Bytes("00 11 22 FF FF FF FF FF"));
  EXPECT_EQ(FlagsOf(r), 0u);

  // The flag bit given to SetSessionFlags is overridden both ways.
  ASSERT_EQ(info->SetSessionFlags(0x401), S_OK);
  uint32_t flags = 0;
  EXPECT_EQ(info->GetSessionFlags(&flags), S_OK);
  // Byte 40 is 0 here, so 0x401 loses 0x400 and only 0x1 is left.
  EXPECT_EQ(flags, 0x1u);
  ASSERT_EQ(info->SetLanguageOptions(BufferOf("05 01 02 03 04 05 06 07 08 09")), S_OK);
  ASSERT_EQ(info->SetSessionFlags(0x2), S_OK);
  EXPECT_EQ(info->GetSessionFlags(&flags), S_OK);
  // Byte 40 is now 5, so 0x400 is added to the 0x2. The earlier 0x1 is gone: the call replaces the
  // flags and does not merge them.
  EXPECT_EQ(flags, 0x402u);
  BufferPtr options;
  ASSERT_EQ(info->GetLanguageOptions(&options), S_OK);
  // Ten bytes were given; the first eight are kept and 08 09 are dropped.
  EXPECT_EQ(HexOf(options), "05 01 02 03 04 05 06 07");

  // No buffer: all eight bytes 0xFF, a code without a tag.
  ASSERT_EQ(info->SetLanguageOptions(nullptr), S_OK);
  char16_t* tag = nullptr;
  EXPECT_EQ(info->GetLanguage(&tag), E_FAIL);
  EXPECT_EQ(tag, nullptr);
  // The flag depends only on byte 40 being nonzero, so 0xFF sets it even though GetLanguage finds
  // no tag for that code.
  EXPECT_EQ(FlagsOf(Record()), 0x402u);

  // An unknown tag changes nothing.
  EXPECT_EQ(info->SetLanguage(u"xx"), E_FAIL);
  EXPECT_EQ(info->SetLanguage(nullptr), E_FAIL);
  EXPECT_EQ(Record()[40], 0xFF);
}

TEST_F(ZukClientInfoTest, CountryIsTwoLettersUpperCased) {
  // The cases share one object and run in order: every refused text expects the "FR" stored by the
  // second case, so moving the rows changes what they should expect. The last text has the right
  // length, but its first unit, 0x0100, does not fit in a byte.
  struct SCase {
    const char16_t* text;
    HRESULT result;
    const char16_t* stored;
  } cases[] = {{u"de", S_OK, u"DE"}, {u"Fr", S_OK, u"FR"}, {u"USA", E_INVALIDARG, u"FR"},
               {u"X", E_INVALIDARG, u"FR"}, {u"", E_INVALIDARG, u"FR"},
               {nullptr, E_INVALIDARG, u"FR"}, {u"\u0100A", E_INVALIDARG, u"FR"}};
  for (const SCase& c : cases) {
    EXPECT_EQ(info->SetCountry(c.text), c.result) << Printable(c.text ? c.text : u"(null)");
    char16_t* country = nullptr;
    ASSERT_EQ(info->GetCountry(&country), S_OK);
    EXPECT_EQ(Take(country), c.stored);
  }
  std::vector<uint8_t> r = Record();
  EXPECT_EQ(r[24], 'F');
  EXPECT_EQ(r[25], 'R');
}

TEST_F(ZukClientInfoTest, InitPacket01Limits) {
  // Order matters here too: 1022 must be the last accepted size before 1023 is refused, because
  // the checks after the loop look for that block.
  struct SCase {
    int32_t size;
    HRESULT result;
  } cases[] = {{0, E_FAIL}, {5, S_OK}, {1022, S_OK}, {1023, E_FAIL}};
  for (const SCase& c : cases) {
    EXPECT_EQ(info->Set01InitPacket(BlockOf(c.size)), c.result) << c.size;
  }
  // The 1022-byte block stayed through the refused one.
  BufferPtr out = NewBuffer();
  ASSERT_EQ(bufferable->Dump(out, ZUK_CLIENT_INFO_01_BLOCK), S_OK);
  EXPECT_EQ(TotalOf(out), 1022);
  TlvPtr block;
  ASSERT_EQ(info->Get01InitPacket(&block), S_OK);
  int32_t size = 0;
  EXPECT_EQ(block->GetValueSize(1, &size), S_OK);
  EXPECT_EQ(size, 1018);
  EXPECT_EQ(info->Set01InitPacket(nullptr), E_FAIL);
  EXPECT_EQ(info->Get01InitPacket(nullptr), E_POINTER);
}

TEST_F(ZukClientInfoTest, BlockPresentFieldAndKind1Load) {
  // Starts as a non-null value so that the test can tell whether a failed Get clears the pointer.
  // It is a raw pointer so that nothing tries to release the made-up address.
  ITlvBlock* none = reinterpret_cast<ITlvBlock*>(0x1);
  EXPECT_EQ(info->Get01InitPacket(&none), E_FAIL);
  EXPECT_EQ(none, nullptr);
  BufferPtr out = NewBuffer();
  EXPECT_EQ(bufferable->Dump(out, ZUK_CLIENT_INFO_01_BLOCK), E_FAIL);
  EXPECT_EQ(Record()[3], 0);

  // One byte is the smallest block Load takes, 1023 bytes too many; the one-byte
  // block cannot be read as a TLV.
  std::vector<uint8_t> big(1023, 0);
  BufferPtr tooBig = NewBuffer();
  tooBig->PutBlock(1023, big.data());
  EXPECT_EQ(bufferable->Load(tooBig, ZUK_CLIENT_INFO_01_BLOCK), E_FAIL);
  EXPECT_EQ(bufferable->Load(NewBuffer(), ZUK_CLIENT_INFO_01_BLOCK), E_FAIL);
  ASSERT_EQ(bufferable->Load(BufferOf("7F"), ZUK_CLIENT_INFO_01_BLOCK), S_OK);
  // Byte 3 tells whether a block is held: 0 before any Load, 1 now. Load checks only the size, so
  // the byte is set even for a block that Get then fails to parse.
  EXPECT_EQ(Record()[3], 1);
  TlvPtr block;
  EXPECT_EQ(info->Get01InitPacket(&block), E_FAIL);

  // Tag 7, length 2, value AA BB. This replaces the one-byte block, and the Dump below must return
  // the same six bytes.
  ASSERT_EQ(bufferable->Load(BufferOf("00 07 00 02 AA BB"), ZUK_CLIENT_INFO_01_BLOCK), S_OK);
  ASSERT_EQ(info->Get01InitPacket(&block), S_OK);
  uint32_t value = 0;
  EXPECT_EQ(block->GetValueAsUnsignedInteger(7, &value), S_OK);
  EXPECT_EQ(value, 0xAABBu);
  out = NewBuffer();
  ASSERT_EQ(bufferable->Dump(out, ZUK_CLIENT_INFO_01_BLOCK), S_OK);
  EXPECT_EQ(HexOf(out), "00 07 00 02 AA BB");
}

TEST_F(ZukClientInfoTest, LoadRecordKeepsTheBufferAndRefusesWrongSizes) {
  // Serves as a marker: after the three refused loads, byte 24 must still be 'S'.
  ASSERT_EQ(info->SetCountry(u"SE"), S_OK);
  std::vector<uint8_t> bytes(115, 0);
  BufferPtr shortRecord = NewBuffer();
  shortRecord->PutBlock(115, bytes.data());
  EXPECT_EQ(bufferable->Load(shortRecord, ZUK_CLIENT_INFO_RECORD), E_FAIL);
  EXPECT_EQ(bufferable->Load(nullptr, ZUK_CLIENT_INFO_RECORD), E_POINTER);
  EXPECT_EQ(bufferable->Load(BufferOf("00 01 00 00"), 2), E_FAIL);
  std::vector<uint8_t> r = Record();
  EXPECT_EQ(r[24], 'S');

  // A loaded record is held as given: later writes land in the caller's buffer.
  bytes.assign(116, 0);
  bytes[24] = 'N';
  bytes[25] = 'O';
  BufferPtr loaded = NewBuffer();
  loaded->PutBlock(116, bytes.data());
  ASSERT_EQ(bufferable->Load(loaded, ZUK_CLIENT_INFO_RECORD), S_OK);
  char16_t* country = nullptr;
  ASSERT_EQ(info->GetCountry(&country), S_OK);
  EXPECT_EQ(Take(country), u"NO");
  ASSERT_EQ(info->SetServiceType(9), S_OK);
  uint16_t serviceType = 0;
  EXPECT_EQ(loaded->GetU16AtPosition(10, &serviceType), S_OK);
  EXPECT_EQ(serviceType, 9);
  // The setter overwrote bytes 10 and 11 in place; an insert or append would have made the shared
  // buffer longer than 116.
  EXPECT_EQ(TotalOf(loaded), 116);
}

// The YUT client-information record, written independently of the production writer.
std::string YutRecord(uint32_t major, uint32_t minor, const std::string& country,
                      const std::string& language, uint32_t point, uint32_t build,
                      uint32_t distribution) {
  // Builds the expected bytes as hex text, which then goes through HexOf as the dumped buffer
  // does. Strings carry a 16-bit length first, so "CA" becomes 0002 43 41. The 3 after the strings
  // matches the number of entries that follow, each a 16-bit tag, a 16-bit length of 4 and a
  // 32-bit value.
  std::string out;
  char word[16];
  auto u32 = [&](uint32_t v) { snprintf(word, sizeof word, "%08X ", v); out += word; };
  auto u16 = [&](uint32_t v) { snprintf(word, sizeof word, "%04X ", v); out += word; };
  auto text = [&](const std::string& t) {
    u16(static_cast<uint32_t>(t.size()));
    for (unsigned char ch : t) { snprintf(word, sizeof word, "%02X ", ch); out += word; }
  };
  u32(major);
  u32(minor);
  text(country);
  text(language);
  u16(3);
  u16(1), u16(4), u32(point);
  u16(2), u16(4), u32(build);
  u16(7), u16(4), u32(distribution);
  return HexOf(out.c_str());
}

TEST_F(ZukClientInfoTest, Kind3IsTheYutClientInfo) {
  ASSERT_EQ(info->SetVersionNumber(6, 9), S_OK);
  ASSERT_EQ(info->SetDistributionChannel(3), S_OK);
  ASSERT_EQ(info->SetLanguage(u"fr"), S_OK);
  ASSERT_EQ(info->SetCountry(u"ca"), S_OK);
  BufferPtr out = NewBuffer();
  ASSERT_EQ(bufferable->Dump(out, ZUK_CLIENT_INFO_YUT), S_OK);
  // The version halves take 32 bits each here, against 16 in the record, and the language is
  // written as its tag, not its code. The two zeros are values this test never sets.
  EXPECT_EQ(HexOf(out), YutRecord(6, 9, "CA", "fr", 0, 0, 3));
  // Dump answers the unknown kind 2 with E_NOTIMPL, while Load answers it with E_FAIL.
  EXPECT_EQ(bufferable->Dump(out, 2), E_NOTIMPL);
  EXPECT_EQ(bufferable->Dump(nullptr, ZUK_CLIENT_INFO_RECORD), E_POINTER);
}

}  // namespace
