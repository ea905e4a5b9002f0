// The user-information record: loading user blocks, dumping, cloning, merging and
// comparing with the mask of valid fields.
#include <time.h>

#include <functional>
#include <initializer_list>
#include <string>

#include "core/net/kemo.h"
#include "interfaces/session_user.h"
#include "tests/core/net/net_test_util.h"

namespace {

using namespace NetTest;
using KVET::CComPtr;

// TLV hex text of tag with the value's hex.
std::string Tlv(int tag, const char* value) {
  // HexOf gives pairs of digits separated by single spaces, so N bytes take 3N - 1 characters and
  // (size + 1) / 3 recovers N. For "00000010" the text becomes "00 00 00 10", 11 characters, and
  // 12 / 3 gives a length of 4. An empty value gets length 0.
  std::string bytes = HexOf(value);
  size_t length = bytes.empty() ? 0 : (bytes.size() + 1) / 3;
  char head[48];
  // The trailing space lets callers join TLVs by plain concatenation. Tlv(0x01, "00000010") gives
  // "0001 0004 00 00 00 10 ".
  snprintf(head, sizeof head, "%04X %04zX ", tag, length);
  return head + bytes + " ";
}

// Eight hex digits with the most significant byte first, the form a four-byte TLV value has in a
// block. The times test uses it to embed clock values that are known only at run time.
std::string U32(uint32_t value) {
  char text[32];
  snprintf(text, sizeof text, "%08X", value);
  return text;
}

// A user-information block: name, warning level, the TLVs.
std::string Block(const char* name, int warning, std::initializer_list<std::string> tlvs) {
  // The buffer is reused for one short piece at a time; the name itself goes out byte by byte, so
  // its length is not limited by the 48 characters. Block("bob", 95, {one TLV}) starts "03 62 6F
  // 62 005F 0001 ".
  char head[48];
  std::string out;
  snprintf(head, sizeof head, "%02zX ", strlen(name));
  out += head;
  for (const char* p = name; *p; ++p) {
    snprintf(head, sizeof head, "%02X ", static_cast<unsigned char>(*p));
    out += head;
  }
  // The second number is how many TLVs follow, not their length in bytes. It comes from the list
  // itself, so a block with a wrong count has to be spelled out as raw hex, as BadBlocks does.
  snprintf(head, sizeof head, "%04X %04zX ", warning, tlvs.size());
  out += head;
  for (const std::string& tlv : tlvs) out += tlv;
  return out;
}

// Bit 0x10 in TLV 1 is enough to make a record online; the load table shows that 0x80 does so too.
// The offline block sends the same TLV with no bit set, so the record sees an explicit change
// rather than a missing TLV.
const std::string kUserOnline = Tlv(0x01, "00000010");
const std::string kOffline = Tlv(0x01, "00000000");

// The tests make a record by class id, feed it blocks built from hex text and read it back through
// its getters. The helpers keep HRESULT checks out of the test bodies, except Load, whose raw
// result the tests check themselves.
class UserTest : public ZoltTest::TCoreFixture {
 protected:
  CComPtr<IUser> NewUser() {
    CComPtr<IUser> user;
    // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and cannot be used
    // in a function that returns one. If creation fails, the caller goes on with a null pointer.
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_User, IID_IUser, reinterpret_cast<void**>(&user)), S_OK);
    return user;
  }
  HRESULT Load(IUser* user, const std::string& block) {
    return KemoLoadObject(user, BufferOf(block.c_str()), 0);
  }
  CComPtr<IUser> Loaded(const std::string& block) {
    CComPtr<IUser> user = NewUser();
    // Zero or more accepts S_FALSE as well as S_OK, since both are success codes. Tests that care
    // about the difference call Load directly. The block text is printed when the load fails.
    EXPECT_GE(Load(user, block), 0) << block;
    return user;
  }
  uint32_t Valid(IUser* user) {
    uint32_t mask = 0;
    user->GetValidFields(&mask);
    return mask;
  }
  std::u16string Name(IUser* user) {
    char16_t* name = nullptr;
    user->GetScreenName(&name);
    return Take(name);
  }
  UserChangeMask CompareOf(IUser* a, IUser* b) {
    // The 99s make a member that Compare leaves unwritten show up as a wrong mask; with zeros it
    // would look like "no difference".
    UserChangeMask mask = {99, 99, 99};
    EXPECT_EQ(a->Compare(b, &mask), S_OK);
    return mask;
  }
};

TEST_F(UserTest, LoadTable) {
  // Warnings arrive in tenths of a percent and are rounded to the nearest whole one: 95 gives 10,
  // 94 gives 9. TLV 0x1F supplies the upper 16 flag bits, so 1 and 0x10 make 0x10010, but it is
  // ignored when TLV 1 is absent. Flags 0x30 without a status TLV give status 1, while an explicit
  // TLV 6 wins and gives 5. The last row also shows that TLV 1 may be two bytes long.
  struct SCase {
    const char* name;
    std::string block;
    int32_t warning;
    uint32_t flags;
    int32_t status;
    bool online;
  } cases[] = {
      {"warning 95", Block("bob", 95, {kUserOnline}), 10, 0x10, 0, true},
      {"warning 94", Block("bob", 94, {kUserOnline}), 9, 0x10, 0, true},
      {"warning 0", Block("bob", 0, {kUserOnline}), 0, 0x10, 0, true},
      {"upper flags", Block("bob", 0, {kUserOnline, Tlv(0x1F, "0001")}), 0, 0x10010, 0, true},
      {"upper flags without TLV 1", Block("bob", 0, {Tlv(0x1F, "0001")}), 0, 0, 0, false},
      {"away without status", Block("bob", 0, {Tlv(0x01, "00000030")}), 0, 0x30, 1, true},
      {"status given", Block("bob", 0, {Tlv(0x01, "00000030"), Tlv(0x06, "00000005")}), 0, 0x30, 5,
       true},
      {"each online bit", Block("bob", 0, {Tlv(0x01, "0080")}), 0, 0x80, 0, true},
  };
  for (const auto& c : cases) {
    CComPtr<IUser> user = Loaded(c.block);
    // -1 is not an expected result in the table, so a getter that answers S_OK without writing its
    // output is caught.
    int32_t warning = -1, status = -1;
    uint32_t flags = 0;
    EXPECT_EQ(user->GetWarningPercent(&warning), S_OK) << c.name;
    EXPECT_EQ(warning, c.warning) << c.name;
    EXPECT_EQ(user->GetFlags(&flags), S_OK) << c.name;
    EXPECT_EQ(flags, c.flags) << c.name;
    EXPECT_EQ(user->GetStatus(&status), S_OK) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
    // Both answers are success codes, so the result has to be compared exactly; a SUCCEEDED test
    // would take an offline user for an online one.
    EXPECT_EQ(user->IsOnline(), c.online ? S_OK : S_FALSE) << c.name;
    EXPECT_EQ(Name(user), u"bob") << c.name;
  }
}

TEST_F(UserTest, LoadFieldsOfAnOnlineUser) {
  // One block carries a distinct value for nearly every field, so a getter that reads the wrong
  // TLV gives a visibly wrong number. The warning of 12 and the mixed-case name are not checked
  // here; the load table covers warnings.
  std::string block = Block(
      "Bob", 12,
      {kUserOnline, Tlv(0x14, "FF"), Tlv(0x0A, "0A000001"), Tlv(0x22, "1F90"), Tlv(0x15, "0007"),
       Tlv(0x1E, "0009"), Tlv(0x08, "0002"), Tlv(0x0C, "AB"), Tlv(0x11, "CD"), Tlv(0x18, "616C"),
       Tlv(0x23, "00000064"), Tlv(0x28, "00000002"), Tlv(0x21, "00C8 0001 0002 0003"),
       Tlv(0x0D, "12345678 1234 5678 0102030405060708"), Tlv(0x19, "1341"),
       Tlv(0x1D, "0001 01 02 AABB")});
  CComPtr<IUser> user = Loaded(block);
  int32_t value = 0;
  uint32_t unsignedValue = 0;
  user->GetInstanceNum(&value);
  // The single byte FF must not be sign-extended to -1, because -1 is what a record without an
  // instance number answers, as the end of SettersAndDump shows.
  EXPECT_EQ(value, 255);  // an unsigned read
  // The current instance number comes from TLV 0x28 and is read through a second interface of the
  // same object. It is separate from the instance number of TLV 0x14, hence 2 here against 255
  // above.
  CComPtr<IUserInternal> internal;
  user->QueryInterface(IID_IUserInternal, reinterpret_cast<void**>(&internal));
  ASSERT_EQ(internal->GetCurrentInstanceNum(&value), S_OK);
  EXPECT_EQ(value, 2);
  char16_t* text = nullptr;
  ASSERT_EQ(user->GetRealIpAddress(&text, &value), S_OK);
  EXPECT_EQ(Take(text), u"10.0.0.1");
  EXPECT_EQ(value, 8080);
  user->GetParentalControls(&unsignedValue);
  EXPECT_EQ(unsignedValue, 7u);
  user->GetSubscriptions(&unsignedValue);
  EXPECT_EQ(unsignedValue, 9u);
  user->GetClientType(&value);
  EXPECT_EQ(value, 2);
  ASSERT_EQ(user->GetAlias(&text), S_OK);
  EXPECT_EQ(Take(text), u"al");
  EXPECT_EQ(user->GetBuddyFeedUpdateTime(&value), S_OK);
  EXPECT_EQ(value, 100);
  CComPtr<IImSegmentor> segmentor;
  // The segmentor is an object of its own, so it is checked by dumping it: the eight bytes of TLV
  // 0x21 must come back unchanged.
  ASSERT_EQ(user->GetImSegmentor(&segmentor), S_OK);
  BufferPtr form;
  KemoDumpObject(segmentor, 0, &form);
  EXPECT_EQ(HexOf(form), HexOf("00C8 0001 0002 0003"));
  CComPtr<IUuidSet> caps;
  ASSERT_EQ(user->GetCapabilities(&caps), S_OK);
  // Two TLVs feed one set. TLV 0x0D holds a whole GUID and TLV 0x19 the two-byte short form 1341,
  // which expands to RVID_Talk. The count of 2 below shows that neither replaces the other.
  EXPECT_EQ(caps->ContainsUuid(RVID_Talk), S_OK);
  caps->GetCount(&value);
  EXPECT_EQ(value, 2);
  CComPtr<IPixoItem> item;
  // Items are looked up by type, and the first two bytes of TLV 0x1D are 0001. After them come
  // flags 01, length 02 and the data AA BB.
  ASSERT_EQ(user->GetPixoItem(1, &item), S_OK);
  // The whole mask is compared, so a field wrongly marked valid fails here as much as a missing
  // one.
  EXPECT_EQ(Valid(user), 0x3B8FE7u);

  // Only the settable TLVs are written back.
  BufferPtr out = NewBuffer();
  ASSERT_EQ(KemoDumpObject(user, out, 0), S_OK);
  // The order is part of the check: tags go out in ascending order. Status is written as 0
  // although the block had no TLV 6, and TLV 0x12 accompanies 0x11 with 0. TLV 0x1F carries the
  // upper half of the flags, which is 0 because TLV 1 set just 0x10. Address, alias, capabilities
  // and the like are left out.
  EXPECT_EQ(HexOf(out), HexOf((Tlv(0x06, "00000000") + Tlv(0x08, "0002") + Tlv(0x0C, "AB") +
                               Tlv(0x11, "CD") + Tlv(0x12, "0000") + Tlv(0x1D, "0001 01 02 AABB") +
                               Tlv(0x1F, "0000"))
                                  .c_str()));
}

TEST_F(UserTest, TimesOfAnOnlineUser) {
  // The load works with the current time, which the test cannot fix, so it takes the clock before
  // and after and checks ranges instead of exact values.
  int32_t before = static_cast<int32_t>(time(nullptr));
  CComPtr<IUser> user =
      Loaded(Block("bob", 0, {kUserOnline, Tlv(0x03, U32(before - 1000).c_str()), Tlv(0x04, "0003")}));
  int32_t after = static_cast<int32_t>(time(nullptr));
  int32_t since = 0;
  ASSERT_EQ(user->GetIdleSinceTime(&since), S_OK);
  EXPECT_EQ(since % 60, 0);
  // TLV 4 counts idle minutes, so 0003 means 180 seconds, and the result is rounded down to a
  // whole minute. If before were 10000, the lower bound would be 9820 - 40 = 9780. The upper bound
  // needs no rounding, because rounding down cannot raise the value.
  EXPECT_GE(since, (before - 180) - (before - 180) % 60);
  EXPECT_LE(since, after - 180);
  EXPECT_EQ(user->IsIdle(), S_OK);
  int32_t online = 0;
  ASSERT_EQ(user->GetOnlineTime(&online), S_OK);
  // Without TLV 0x0F the online time is counted from the sign-on stamp in TLV 3, here 1000 seconds
  // before the first clock reading.
  EXPECT_GE(online, 1000);
  EXPECT_LE(online, 1000 + (after - before));

  // Offset from TLV 0x0F: the server's clock runs 500 s behind.
  CComPtr<IUser> skewed = Loaded(Block(
      "bob", 0, {kUserOnline, Tlv(0x03, U32(before - 600).c_str()), Tlv(0x0F, "00000100"),
                 Tlv(0x04, "0000")}));
  EXPECT_EQ(skewed->GetIdleSinceTime(&since), S_FALSE);  // valid, but not idle
  EXPECT_EQ(since, 0);
  EXPECT_EQ(skewed->IsIdle(), S_FALSE);
  ASSERT_EQ(skewed->GetOnlineTime(&online), S_OK);
  // The sign-on stamp lies 600 seconds back by the local clock, but TLV 0x0F says the user has
  // been online for 0x100 = 256 seconds. The answer must follow TLV 0x0F. The upper bound reads
  // the clock after the getter, which allows for time passing in between.
  EXPECT_GE(online, 256);
  EXPECT_LE(online, 256 + (static_cast<int32_t>(time(nullptr)) - before));

  // An offline user's times are not read.
  CComPtr<IUser> offline = Loaded(Block("bob", 0, {Tlv(0x03, "00000005")}));
  EXPECT_EQ(offline->GetOnlineSinceTime(&since), S_FALSE);
  EXPECT_EQ(offline->GetOnlineTime(&online), S_FALSE);
  // The variable still held the skewed user's online time, so 0 proves that the getter writes its
  // output even when it answers S_FALSE.
  EXPECT_EQ(online, 0);
}

TEST_F(UserTest, OnlineAndOfflineTransitions) {
  // Alias, capabilities, buddy art and certificate digest (TLV 0x1B) are the four fields whose
  // fate differs between the transitions below.
  const std::string richOnline =
      Block("Bob", 0, {kUserOnline, Tlv(0x18, "616C"), Tlv(0x0D, "12345678 1234 5678 0102030405060708"),
                       Tlv(0x1D, "0001 01 02 AABB"), Tlv(0x1B, "0102")});
  CComPtr<IUnknown> certificate;
  // A plain buffer serves as the certificate: the record takes it as IUnknown, and the test looks
  // at nothing but the pointer.
  DwemCreateSimpleInstance(CLSID_Buffer, IID_IUnknown, reinterpret_cast<void**>(&certificate));

  // Online into online: capabilities and buddy art stay when not carried; a missing
  // digest leaves the bit valid with no digest and drops the cached certificate.
  CComPtr<IUser> user = Loaded(richOnline);
  user->SetLocateInfo(LocateInfoType_Certificate, certificate);
  ASSERT_EQ(Load(user, Block("Bob", 0, {kUserOnline})), S_FALSE);
  EXPECT_EQ(user->AreFieldsValid(UserField_Capabilities | UserField_PixoItems |
                                 UserField_CertificateDigest),
            S_OK);
  // The alias, unlike the three fields above, does not survive an online block that leaves it out.
  EXPECT_EQ(user->AreFieldsValid(UserField_Alias), S_FALSE);
  BufferPtr digest;
  // Success with a null pointer is a legal answer here, so a caller has to check the pointer as
  // well as the result.
  EXPECT_EQ(user->GetLocateDigest(LocateInfoType_Certificate, &digest), S_OK);
  EXPECT_EQ(digest.Get(), nullptr);
  CComPtr<IUnknown> cached;
  // The code depends on the digest: with none present it is this one, while MergeCopiesValidFields
  // gets E_UNEXPECTED for a missing certificate whose digest is known.
  EXPECT_EQ(user->GetLocateInfo(LocateInfoType_Certificate, &cached), QUIB_HR(0x80040203u));
  EXPECT_EQ(Valid(user) & UserField_PixoItems, 0x8000u);

  // Online into online with the same digest keeps the cached certificate.
  CComPtr<IUser> same = Loaded(richOnline);
  same->SetLocateInfo(LocateInfoType_Certificate, certificate);
  Load(same, richOnline);
  EXPECT_EQ(same->GetLocateInfo(LocateInfoType_Certificate, &cached), S_OK);
  // Pointer equality shows that the very object set before is still cached, not a copy of it.
  EXPECT_EQ(cached.Get(), certificate.Get());
  cached.Release();

  // Offline into online: everything is cleared first; the name is kept.
  CComPtr<IUser> gone = Loaded(richOnline);
  // The record is online with rich data and this block takes it offline. The block carries a
  // different name on purpose, to show below that an existing name is not overwritten.
  ASSERT_GE(Load(gone, Block("bob smith", 0, {kOffline})), 0);
  // The exact mask shows that alias, capabilities, art and digest have lost their bits. The two
  // getters below must then refuse, instead of handing out empty objects.
  EXPECT_EQ(Valid(gone), 0x87u);
  EXPECT_EQ(gone->IsOnline(), S_FALSE);
  EXPECT_EQ(Name(gone), u"Bob");
  CComPtr<IUuidSet> caps;
  EXPECT_EQ(gone->GetCapabilities(&caps), E_UNEXPECTED);
  CComPtr<IObjectList> items;
  EXPECT_EQ(gone->GetAllPixoItems(&items), E_UNEXPECTED);

  // An offline block names a record that had no name.
  EXPECT_EQ(Name(Loaded(Block("carol", 0, {kOffline}))), u"carol");
}

TEST_F(UserTest, BadBlocks) {
  CComPtr<IUser> user = Loaded(Block("bob", 0, {kUserOnline, Tlv(0x18, "616C")}));
  uint32_t before = Valid(user);
  // Each text breaks off at a different stage: a name of five bytes with two present, one byte of
  // the two-byte warning level, and a count of two TLVs where the first promises four bytes and
  // has two.
  const char* truncated[] = {"05 62 6F", "03 62 6F 62 00", "03 62 6F 62 0000 0002 0001 0004 0000"};
  for (const char* hex : truncated) {
    EXPECT_EQ(KemoLoadObject(user, BufferOf(hex), 0), E_FAIL) << hex;
    // The record was loaded with an alias first, so a load that cleared or set fields before
    // noticing the damage would change the mask.
    EXPECT_EQ(Valid(user), before) << hex;
  }
  EXPECT_EQ(user->QueryInterface(IID_IBufferable, nullptr), E_POINTER);
  CComPtr<IBufferable> bufferable;
  user->QueryInterface(IID_IBufferable, reinterpret_cast<void**>(&bufferable));
  // Load is called on the interface itself, so that the null reaches the record's own check and
  // not the helper's.
  EXPECT_EQ(bufferable->Load(nullptr, 0), E_INVALIDARG);
  // A capability TLV that is not whole GUIDs fails the load.
  EXPECT_EQ(Load(NewUser(), Block("bob", 0, {kUserOnline, Tlv(0x0D, "0102 03")})), E_FAIL);
  // Buddy art that does not parse leaves the items as they were and answers 1.
  CComPtr<IUser> art = Loaded(Block("bob", 0, {kUserOnline, Tlv(0x1D, "0001 01 02 AABB")}));
  // The item announces nine bytes and has one. Unlike a broken capability TLV, this does not fail
  // the load, so S_FALSE is the caller's one hint that the art was not taken over.
  EXPECT_EQ(Load(art, Block("bob", 0, {kUserOnline, Tlv(0x1D, "0002 01 09 AA")})), S_FALSE);
  CComPtr<IPixoItem> item;
  EXPECT_EQ(art->GetPixoItem(1, &item), S_OK);
}

TEST_F(UserTest, SettersAndDump) {
  CComPtr<IUser> user = NewUser();
  BufferPtr out = NewBuffer();
  user->SetScreenName(u"bob");
  // A name alone gives the dump nothing to write: it answers S_FALSE and leaves the buffer empty.
  EXPECT_EQ(KemoDumpObject(user, out, 0), S_FALSE);
  EXPECT_EQ(TotalOf(out), 0);

  // The setter takes whole percents, 100 at most, not the tenths that a block carries.
  EXPECT_EQ(user->SetWarningPercent(101), E_INVALIDARG);
  EXPECT_EQ(user->SetStatus(4), S_OK);
  uint32_t mask = Valid(user);
  // Setting an equal value answers S_FALSE, which lets a caller tell a real change from a repeated
  // one.
  EXPECT_EQ(user->SetStatus(4), S_FALSE);
  EXPECT_EQ(Valid(user), mask);

  // The buffer and the number go out as TLVs 0x11 and 0x12. They are written once: the first dump
  // uses them up, and the second holds just the status. Dumping therefore changes the record, and
  // the order of the two dumps matters.
  user->SetVyxBroadcastInfo(BufferOf("0A"), 3);
  BufferPtr first = NewBuffer(), second = NewBuffer();
  ASSERT_EQ(KemoDumpObject(user, first, 0), S_OK);
  EXPECT_EQ(HexOf(first), HexOf((Tlv(0x06, "00000004") + Tlv(0x11, "0A") + Tlv(0x12, "0003")).c_str()));
  ASSERT_EQ(KemoDumpObject(user, second, 0), S_OK);
  EXPECT_EQ(HexOf(second), HexOf(Tlv(0x06, "00000004").c_str()));

  CComPtr<IUser> wide = NewUser();
  wide->SetStatus(1);
  // 0x10000 needs 17 bits and TLV 8 has two bytes, so cutting it would send 0. The status, whose
  // tag comes earlier, is set too, so the empty buffer shows that nothing is written before the
  // refusal.
  wide->SetClientType(0x10000);
  BufferPtr refused = NewBuffer();
  EXPECT_EQ(KemoDumpObject(wide, refused, 0), E_INVALIDARG);
  EXPECT_EQ(TotalOf(refused), 0) << "a value too wide for its TLV is not cut";

  // Capabilities.
  CComPtr<IUuidSet> caps;
  EXPECT_EQ(user->GetCapabilities(&caps), E_UNEXPECTED);  // not online
  // Flag 0x10 puts the record online without a block. From then on the getter hands out an empty
  // set, where it refused a moment ago.
  user->SetFlags(0x10);
  ASSERT_EQ(user->GetCapabilities(&caps), S_OK);
  int32_t count = -1;
  caps->GetCount(&count);
  EXPECT_EQ(count, 0);
  // Even an empty set makes the field valid; null is the way to clear it again.
  user->SetCapabilities(caps);
  EXPECT_EQ(user->AreFieldsValid(UserField_Capabilities), S_OK);
  user->SetCapabilities(nullptr);
  EXPECT_EQ(user->AreFieldsValid(UserField_Capabilities), S_FALSE);

  // Buddy art.
  CComPtr<IPixoItem> item;
  DwemCreateSimpleInstance(CLSID_PixoItem, IID_IPixoItem, reinterpret_cast<void**>(&item));
  item->SetDataAsBuffer(BufferOf("01"));
  // The item has no type of its own here; the 5 passed in is the key under which it is found.
  // Repeating the same pair changes nothing and answers S_FALSE.
  EXPECT_EQ(user->SetPixoItem(5, item), S_OK);
  EXPECT_EQ(user->SetPixoItem(5, item), S_FALSE);
  EXPECT_EQ(user->SetPixoItem(5, nullptr), E_UNEXPECTED);
  CComPtr<IPixoItem> missing;
  // E_FAIL means that the art field is valid but has no item of this type. Once the field is
  // invalidated, the answer becomes E_UNEXPECTED, even for type 5.
  EXPECT_EQ(user->GetPixoItem(6, &missing), E_FAIL);
  user->InvalidateFields(UserField_PixoItems);
  EXPECT_EQ(user->GetPixoItem(5, &missing), E_UNEXPECTED);

  // Locate information.
  CComPtr<IUnknown> info;
  // Three kinds of refusal are kept apart: a code of its own for the profile, E_UNEXPECTED for
  // places, and E_INVALIDARG for the type values 3 and 0.
  EXPECT_EQ(user->GetLocateInfo(LocateInfoType_Profile, &info), QUIB_HR(0x80040203u));
  EXPECT_EQ(user->GetLocateInfo(LocateInfoType_Places, &info), E_UNEXPECTED);
  EXPECT_EQ(user->GetLocateInfo(static_cast<LocateInfoType>(3), &info), E_INVALIDARG);
  EXPECT_EQ(user->SetLocateInfo(static_cast<LocateInfoType>(0), info), E_INVALIDARG);
  BufferPtr digest;
  // The profile is a valid type for GetLocateInfo but has no digest, so here the type itself is
  // the bad argument.
  EXPECT_EQ(user->GetLocateDigest(LocateInfoType_Profile, &digest), E_INVALIDARG);

  int32_t value = 0;
  // The status is set at this point, so the refusal concerns the generic accessor and not a
  // missing value; callers have to use the named getters.
  EXPECT_EQ(user->GetIntegerField(UserField_Status, &value), E_NOTIMPL);
  EXPECT_EQ(user->SetBufferField(UserField_VyxInfo, nullptr), E_NOTIMPL);
  user->GetInstanceNum(&value);
  EXPECT_EQ(value, -1);
}

TEST_F(UserTest, CompareMasks) {
  CComPtr<IUser> named = NewUser(), clear = NewUser();
  named->SetScreenName(u"bob");
  // Differences are seen from the object Compare is called on: added means valid here and not in
  // the argument, removed the reverse. Swapping the two below moves the name's bit from one mask
  // to the other.
  UserChangeMask m = CompareOf(named, clear);
  EXPECT_EQ(m.added, 1u);
  EXPECT_EQ(m.changed, 0u);
  EXPECT_EQ(m.removed, 0u);
  m = CompareOf(clear, named);
  EXPECT_EQ(m.added, 0u);
  EXPECT_EQ(m.removed, 1u);

  CComPtr<IUser> full = Loaded(Block("Bob", 20, {Tlv(0x01, "00000030"), Tlv(0x18, "616C"),
                                                 Tlv(0x0D, "12345678 1234 5678 0102030405060708"),
                                                 Tlv(0x1D, "0001 01 02 AABB"), Tlv(0x1B, "0102"),
                                                 Tlv(0x21, "0001 0002 0003 0004")}));
  m = CompareOf(full, full);
  EXPECT_EQ(m.added | m.changed | m.removed, 0u);
  CComPtr<IUser> clone;
  // The clone shares the segmentor object, since a separate one would be reported as changed, as
  // the second load below shows.
  ASSERT_EQ(full->Clone(&clone), S_OK);
  m = CompareOf(full, clone);
  EXPECT_EQ(m.added | m.changed | m.removed, 0u);

  // A second load gives a new segmentor object, new buddy-art items equal to the old
  // ones and the same values elsewhere.
  CComPtr<IUser> again = Loaded(Block("Bob", 20, {Tlv(0x01, "00000030"), Tlv(0x18, "616C"),
                                                  Tlv(0x0D, "12345678 1234 5678 0102030405060708"),
                                                  Tlv(0x1D, "0001 01 02 AABB"), Tlv(0x1B, "0102"),
                                                  Tlv(0x21, "0001 0002 0003 0004"),
                                                  Tlv(0x06, "00000007")}));
  m = CompareOf(again, full);
  EXPECT_EQ(m.added, 0u);
  EXPECT_EQ(m.removed, 0u);
  // The segmentor is compared by identity, so equal bytes in a new object still count as a change.
  // The status differs because flags 0x30 alone gave 1 and the second block says 7.
  EXPECT_EQ(m.changed, static_cast<uint32_t>(UserField_ImSegmentor | UserField_Status));

  // Both edits go to the clone. That they show up as differences proves that the original keeps
  // its own alias and its own valid mask.
  clone->SetAlias(u"other");
  clone->InvalidateFields(UserField_CertificateDigest);
  m = CompareOf(full, clone);
  EXPECT_EQ(m.changed, static_cast<uint32_t>(UserField_Alias));
  EXPECT_EQ(m.added, static_cast<uint32_t>(UserField_CertificateDigest));
  EXPECT_EQ(full->Compare(nullptr, &m), E_POINTER);
}

TEST_F(UserTest, MergeCopiesValidFields) {
  CComPtr<IUser> base = Loaded(Block("Bob", 30, {kUserOnline, Tlv(0x18, "616C"), Tlv(0x1B, "0102")}));
  CComPtr<IUnknown> certificate;
  DwemCreateSimpleInstance(CLSID_Buffer, IID_IUnknown, reinterpret_cast<void**>(&certificate));
  // The certificate is cached under digest 0102 first, so that its loss after the merge can be
  // seen.
  base->SetLocateInfo(LocateInfoType_Certificate, certificate);

  CComPtr<IUser> update = NewUser();
  update->SetStatus(3);
  update->SetAlias(u"new");
  update->SetRealIpAddress(u"1.2.3.4", 99);
  // This record has no alias, so merging it must leave the alias already set in the update alone.
  // Its name and digest, on the other hand, travel on to the base record.
  CComPtr<IUser> other = Loaded(Block("x", 0, {kUserOnline, Tlv(0x1B, "0304"), Tlv(0x1D, "0001 01 02 AABB")}));
  update->Merge(other);  // digest and buddy art arrive through a merge as well
  ASSERT_EQ(base->Merge(update), S_OK);

  // Just these bits are tested, because the base record may keep further valid fields that the
  // update does not have.
  uint32_t expected = Valid(update) | 0x7u | UserField_Alias | UserField_CertificateDigest;
  EXPECT_EQ(Valid(base) & expected, expected);
  char16_t* text = nullptr;
  base->GetAlias(&text);
  EXPECT_EQ(Take(text), u"new");
  int32_t port = 0;
  base->GetRealIpAddress(&text, &port);
  EXPECT_EQ(Take(text), u"1.2.3.4");
  EXPECT_EQ(port, 99);
  EXPECT_EQ(Name(base), u"x");
  BufferPtr digest;
  base->GetLocateDigest(LocateInfoType_Certificate, &digest);
  EXPECT_EQ(HexOf(digest), "03 04");
  CComPtr<IUnknown> cached;
  EXPECT_EQ(base->GetLocateInfo(LocateInfoType_Certificate, &cached), E_UNEXPECTED)
      << "the certificate of the old digest was dropped";
  CComPtr<IObjectList> mine, theirs;
  base->GetAllPixoItems(&mine);
  other->GetAllPixoItems(&theirs);
  // The list has passed through two merges, from other to update to base, and is still the same
  // object, so holders must not assume a private copy.
  EXPECT_EQ(mine.Get(), theirs.Get()) << "the merged list is shared";
  EXPECT_EQ(base->Merge(nullptr), E_POINTER);
}

}  // namespace
