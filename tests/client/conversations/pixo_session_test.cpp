// Buddy art end to end: a signed-on client session against the PELAN servers with the
// buddy-art service (group 0x10) and the own-item reports of the generic service.
#include <gtest/gtest.h>

#include <string.h>

#include "client/conversations/qel_buddy_icon_cache.h"
#include "client/conversations/qel_pixo_utils.h"
#include "interfaces/class_ids.h"
#include "interfaces/messaging_im.h"
#include "interfaces/qel_pixo.h"
#include "tests/client/conversations/buddy_list_fixture.h"
#include "tests/support/pelan_pixo_own.h"
#include "tests/support/pelan_pixo_service.h"

namespace BuddyListTest {
namespace {

// The sixteen bytes are all different and span the high and low digits, so a swapped or dropped
// byte would show up in the hex id that the URL test expects.
const PelanTest::Bytes kIconId = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                  0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};

// Packs raw bytes into a one-dimensional VT_UI1 array, the form in which the session takes own
// items. The caller owns the returned VARIANT and must pass it to DwemVarClear, as the tests do
// right after put_Property.
VARIANT ByteArray(const std::string& bytes) {
  // The element count comes first, then the lower bound, so a 100-byte string gives 100 elements
  // indexed from 0.
  SAFEARRAYBOUND bound = {static_cast<uint32_t>(bytes.size()), 0};
  VARIANT value;
  DwemVarInit(&value);
  value.vt = VT_ARRAY | VT_UI1;
  value.parray = DwemSafeArrayCreate(VT_UI1, 1, &bound);
  void* data = nullptr;
  if (DwemSafeArrayAccessData(value.parray, &data) >= 0) {
    memcpy(data, bytes.data(), bytes.size());
    DwemSafeArrayUnaccessData(value.parray);
  }
  return value;
}

// Reads the array back as a string and leaves the VARIANT with its owner. Anything that is not a
// byte array yields the marker text, so a comparison fails with a readable value instead of
// reading the wrong union member.
std::string ArrayBytes(const VARIANT& value) {
  if (value.vt != (VT_ARRAY | VT_UI1) || !value.parray) return "<not bytes>";
  void* data = nullptr;
  std::string out;
  if (DwemSafeArrayAccessData(value.parray, &data) >= 0) {
    // The length comes from the first dimension only, which is enough for one-dimensional arrays
    // such as those ByteArray builds.
    out.assign(static_cast<const char*>(data), value.parray->rgsabound[0].cElements);
    DwemSafeArrayUnaccessData(value.parray);
  }
  return out;
}

class PixoSessionTest : public BuddyListSessionTest {
 protected:
  std::vector<uint16_t> Groups() const override { return {1, 2, 3, 4, 0x10, 0x13}; }
  void BeforeStart() override {
    // The service must exist before the own-item handler, which is constructed with a reference to
    // it.
    m_pixo = std::make_unique<PelanTest::TPelanPixoService>(m_servers.m_main);
    m_own = std::make_unique<PelanTest::TPelanPixoOwnItems>(m_servers.m_host, *m_pixo);
  }
  void TearDown() override {
    // The base teardown runs first, while both services still exist. They then go in reverse order
    // of creation, because m_own refers to m_pixo.
    BuddyListSessionTest::TearDown();
    m_own.reset();
    m_pixo.reset();
  }
  // The user's buddy-art item of a type, held by the fixture.
  IQelPixoItem* UserItem(const char16_t* name, int32_t type) {
    IQelUser* user = nullptr;
    EXPECT_TRUE(SUCCEEDED(m_session->CreateUser(name, &user)));
    if (!user) return nullptr;
    // The fixture keeps the reference, so callers of UserItem get a borrowed pointer and must not
    // release it.
    m_held.emplace_back(user);
    VARIANT value;
    DwemVarInit(&value);
    // A user's item property is numbered 10000 plus the item type: type 1 is 10001, the same
    // number the tests look for in OnUserChange.
    EXPECT_EQ(user->get_Property(static_cast<QelUserProp>(10000 + type), &value), S_OK);
    if (value.vt != VT_DISPATCH) return nullptr;
    IQelPixoItem* item = nullptr;
    EXPECT_EQ(value.pdispVal->QueryInterface(IID_IQelPixoItem, reinterpret_cast<void**>(&item)),
              S_OK);
    // The item has its own reference from QueryInterface, so clearing the VARIANT here does not
    // invalidate it.
    DwemVarClear(&value);
    if (item) m_held.emplace_back(item);
    return item;
  }
  // Finds the first result event with this transaction id. As the tests read them, args[1] is the
  // property, args[2] the transaction id, args[3] the result code and args[4] the value. The
  // returned pointer refers into m_sink.events, so read it before pumping more messages.
  const QelTest::SEvent* Answer(int32_t transactionId) const {
    for (const QelTest::SEvent& event : m_sink.events)
      if (event.id == QelEvent_OnPixoItemRequestPropertyResult && event.args.size() == 5 &&
          event.args[2].lVal == transactionId)
        return &event;
    return nullptr;
  }
  // Signs on with name's type-1 item announced in its presence; true once it arrived.
  bool SignOnWithIconOf(const std::string& name) {
    // The item has to be in the presence data before the arrival notice below is sent, since that
    // notice is what carries it to the client.
    m_presence->SetPixoItems(name, PelanTest::PixoWireItem(1, kIconId));
    SignOnWithList();
    Notices(0x0B, {name});
    return RunUntil([&] { return Saw(QelEvent_OnUserChange, 10001); });
  }
  // Requests a property of the item and waits for its answer (null when none came).
  const QelTest::SEvent* Requested(IQelPixoItem* item, QelPixoItemProp property) {
    int32_t id = 0;
    EXPECT_EQ(item->RequestProperty(property, &id), S_OK);
    EXPECT_GT(id, 0);
    // The outcome of the wait is not checked here: if it ran out, the lookup below returns null
    // and the calling test's ASSERT_NE reports it.
    RunUntil([&] { return Answer(id) != nullptr; });
    return Answer(id);
  }
  // Collects the key of each preference error in order of arrival, keeping duplicates, so a test
  // can compare the whole list.
  std::vector<std::string> PreferenceErrors() const {
    std::vector<std::string> keys;
    for (const QelTest::SEvent& event : m_sink.events)
      if (event.id == QelEvent_OnPreferenceError) keys.push_back(Narrow(event.args[0].bstrVal));
    return keys;
  }

  std::unique_ptr<PelanTest::TPelanPixoService> m_pixo;
  std::unique_ptr<PelanTest::TPelanPixoOwnItems> m_own;
};

TEST_F(PixoSessionTest, AnotherAccountsIconIsDownloadedOnRequest) {
  const std::string icon = "GIF89a" + std::string(200, 'i');
  m_pixo->SetItem(1, kIconId, icon);
  ASSERT_TRUE(SignOnWithIconOf("Ann"));

  IQelPixoItem* item = UserItem(u"Ann", 1);
  ASSERT_NE(item, nullptr);
  VARIANT value;
  DwemVarInit(&value);
  // The announcement brought only the item's id, so the data cannot be read until it has been
  // requested.
  EXPECT_EQ(item->get_Property(QelPixoItemProp_Data, &value), QEL_E_MUST_REQUEST);
  ASSERT_EQ(item->get_Property(QelPixoItemProp_Url, &value), S_OK);
  // The URL can be built without a download: it holds the type, the id in upper-case hex and the
  // user name in lower case, so "Ann" becomes "ann".
  EXPECT_EQ(Narrow(value.bstrVal), "zukpixo:/1/id/102132435465768798A9BACBDCEDFE0F?sn=ann");
  DwemVarClear(&value);

  const QelTest::SEvent* answer = Requested(item, QelPixoItemProp_Data);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->args[1].lVal, QelPixoItemProp_Data);
  EXPECT_EQ(answer->args[3].lVal, S_OK);
  EXPECT_EQ(ArrayBytes(answer->args[4]), icon);
  // Now local: read at once.
  ASSERT_EQ(item->get_Property(QelPixoItemProp_MimeType, &value), S_OK);
  EXPECT_EQ(Narrow(value.bstrVal), "image/gif");
  DwemVarClear(&value);
  // Still one download, which shows that reading the MIME type used the data already fetched.
  EXPECT_EQ(m_pixo->Downloads().size(), 1u);

  // A type the user has no item of reads as empty once the record came.
  IQelUser* user = nullptr;
  // UserItem is not used here because it returns null for a value that is not an object, and this
  // test needs to see the empty value itself.
  ASSERT_TRUE(SUCCEEDED(m_session->CreateUser(u"Ann", &user)));
  EXPECT_EQ(user->get_Property(static_cast<QelUserProp>(10002), &value), S_OK);
  EXPECT_EQ(value.vt, VT_EMPTY);
  user->Release();
  // The record's icon went into the icon cache too.
  ASSERT_EQ(m_session->get_Property(QelSessionProp_PixoCacheManager, &value), S_OK);
  IQelPixoCacheManager* cache = nullptr;
  ASSERT_EQ(value.pdispVal->QueryInterface(IID_IQelPixoCacheManager,
                                           reinterpret_cast<void**>(&cache)),
            S_OK);
  DwemVarClear(&value);
  IQelPixoItem* cached = nullptr;
  // The name is given as "ANN" although the record arrived for "Ann", so the lookup must ignore
  // case.
  EXPECT_EQ(cache->GetItemByUserName(1, u"ANN", &cached), S_OK);
  if (cached) cached->Release();
  cache->Release();
}

TEST_F(PixoSessionTest, ADisplayNameComesFromTheNameItemAndTheItemStaysItself) {
  m_pixo->SetItem(1, kIconId, "icon bytes");
  // The name is stored under the same id but as type 2003, so the request on the type 1 item has
  // to fetch this second item to find "Smiley".
  m_pixo->SetItem(2003, kIconId, "<ITEM><NAME TEXT=\"Smiley\"/></ITEM>");
  ASSERT_TRUE(SignOnWithIconOf("Ann"));
  IQelPixoItem* item = UserItem(u"Ann", 1);
  ASSERT_NE(item, nullptr);
  const QelTest::SEvent* answer = Requested(item, QelPixoItemProp_Name);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->args[3].lVal, S_OK);
  EXPECT_EQ(Narrow(answer->args[4].bstrVal), "Smiley");
  VARIANT type;
  DwemVarInit(&type);
  ASSERT_EQ(item->get_Property(QelPixoItemProp_Type, &type), S_OK);
  // Fetching the name through type 2003 must not change the type of the item the caller holds.
  EXPECT_EQ(type.lVal, 1);
}

TEST_F(PixoSessionTest, ARedirectedDownloadAnswersWithTheOtherItemsData) {
  const PelanTest::Bytes target = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                   0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};
  // The announced id holds no data of its own, only a pointer to the target id, where the bytes
  // are stored.
  m_pixo->SetPointer(1, kIconId, target);
  m_pixo->SetItem(1, target, "the newer icon");
  ASSERT_TRUE(SignOnWithIconOf("Ann"));
  IQelPixoItem* item = UserItem(u"Ann", 1);
  ASSERT_NE(item, nullptr);
  const QelTest::SEvent* answer = Requested(item, QelPixoItemProp_Data);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->args[3].lVal, S_OK);
  EXPECT_EQ(ArrayBytes(answer->args[4]), "the newer icon");
  VARIANT hex;
  DwemVarInit(&hex);
  ASSERT_EQ(item->get_Property(QelPixoItemProp_IdHex, &hex), S_OK);
  // After the redirect the item reports the target's id, not the announced one, so id and data
  // belong together.
  EXPECT_EQ(Narrow(hex.bstrVal), "0102030405060708090A0B0C0D0E0F10");
  DwemVarClear(&hex);
}

TEST_F(PixoSessionTest, BuddyArtChangesFireUserChanges) {
  ASSERT_TRUE(SignOnWithIconOf("Ann"));
  // The same item again changes nothing; a new one and then none each fire once.
  Notices(0x0B, {"Ann"});
  PelanTest::Bytes other = kIconId;
  // Flipping the first byte turns 0x10 into 0xEF, which is enough to make it a different item.
  other[0] ^= 0xFF;
  m_presence->SetPixoItems("Ann", PelanTest::PixoWireItem(1, other));
  Notices(0x0B, {"Ann"});
  ASSERT_TRUE(RunUntil([&] { return Count(QelEvent_OnUserChange, 10001) == 2; }));
  m_presence->SetPixoItems("Ann", {});
  Notices(0x0B, {"Ann"});
  ASSERT_TRUE(RunUntil([&] { return Count(QelEvent_OnUserChange, 10001) == 3; }));
  // Pumps what is still queued, so that a surplus event, for instance from the repeated notice,
  // would be counted below.
  QuibDispatchMessages(-1);
  EXPECT_EQ(Count(QelEvent_OnUserChange, 10001), 3u);
}

TEST_F(PixoSessionTest, AFailedDownloadReachesTheHostAsTheEventsResult) {
  m_pixo->SetDownloadError(4);
  ASSERT_TRUE(SignOnWithIconOf("Bob"));
  IQelPixoItem* item = UserItem(u"Bob", 1);
  ASSERT_NE(item, nullptr);
  const QelTest::SEvent* answer = Requested(item, QelPixoItemProp_DataStream);
  ASSERT_NE(answer, nullptr);
  // RequestProperty itself succeeded, as Requested checks; the failure arrives only later, as a
  // negative result code with an empty value.
  EXPECT_LT(answer->args[3].lVal, 0);
  EXPECT_EQ(answer->args[4].vt, VT_EMPTY);
}

TEST_F(PixoSessionTest, AnOwnIconIsPublishedAndItsDataUploaded) {
  SignOnWithList();
  const std::string icon = "\x89PNG" + std::string(150, 'o');
  VARIANT bytes = ByteArray(icon);
  ASSERT_EQ(m_session->put_Property(QelSessionProp_PixoItemBase + 1, bytes), S_OK);
  DwemVarClear(&bytes);
  // The streamed lambda runs only if the wait fails, and then lists the commands the host saw and
  // the number of reports.
  ASSERT_TRUE(RunUntil([&] { return !m_pixo->Uploads().empty(); })) << [&] {
    std::string seen;
    for (uint16_t c : m_servers.m_host.Commands(0)) seen += std::to_string(c) + " ";
    return seen + " reports " + std::to_string(m_own->Reports());
  }();
  EXPECT_EQ(m_pixo->Uploads(), std::vector<std::string>{icon});
  EXPECT_EQ(m_own->Reports(), 1);
  // The own item reads back from the own instance, its data local.
  VARIANT own;
  DwemVarInit(&own);
  ASSERT_EQ(m_session->get_Property(QelSessionProp_PixoItemBase + 1, &own), S_OK);
  ASSERT_EQ(own.vt, VT_DISPATCH);
  IQelPixoItem* item = nullptr;
  ASSERT_EQ(own.pdispVal->QueryInterface(IID_IQelPixoItem, reinterpret_cast<void**>(&item)), S_OK);
  DwemVarClear(&own);
  VARIANT data;
  DwemVarInit(&data);
  // S_OK without a request, unlike another user's item, because the client supplied these bytes
  // itself.
  EXPECT_EQ(item->get_Property(QelPixoItemProp_Data, &data), S_OK);
  EXPECT_EQ(ArrayBytes(data), icon);
  DwemVarClear(&data);
  item->Release();
  // The server now holds it under the id the client computed: a second report asks
  // for nothing.
  VARIANT same = ByteArray(icon);
  ASSERT_EQ(m_session->put_Property(QelSessionProp_PixoItemBase + 1, same), S_OK);
  DwemVarClear(&same);
  ASSERT_TRUE(RunUntil([&] { return m_own->Reports() == 2; }));
  // The report count alone is not enough: an upload would follow the report, so messages are
  // pumped once more before uploads are counted.
  QuibDispatchMessages(-1);
  EXPECT_EQ(m_pixo->Uploads().size(), 1u);
  EXPECT_TRUE(PreferenceErrors().empty());
}

// Session property 39 reads the phone number of the own location item (type 10).
TEST_F(PixoSessionTest, ThePhoneNumberComesFromTheOwnLocationItem) {
  SignOnWithList();
  VARIANT number;
  DwemVarInit(&number);
  EXPECT_EQ(m_session->get_Property(QelSessionProp_PhoneNumber, &number), QEL_E_NOT_FOUND);
  // Each field is a two-byte tag, a two-byte length and the text: 0x16 with 4 bytes "Home", then
  // 0x12 with 8 bytes "555-0100", 20 bytes in all. The explicit length is needed because of the
  // embedded zeros, and the literal is split so that the digits are not read as part of the \x08
  // escape.
  VARIANT location = ByteArray(std::string("\x00\x16\x00\x04Home\x00\x12\x00\x08" "555-0100", 20));
  ASSERT_EQ(m_session->put_Property(QelSessionProp_PixoItemBase + 10, location), S_OK);
  DwemVarClear(&location);
  ASSERT_EQ(m_session->get_Property(QelSessionProp_PhoneNumber, &number), S_OK);
  ASSERT_EQ(number.vt, VT_BSTR);
  EXPECT_EQ(Narrow(number.bstrVal), "555-0100");
  DwemVarClear(&number);
  // A location without a number has none.
  VARIANT bare = ByteArray(std::string("\x00\x16\x00\x04Home", 8));
  ASSERT_EQ(m_session->put_Property(QelSessionProp_PixoItemBase + 10, bare), S_OK);
  DwemVarClear(&bare);
  // The new item replaces the old one entirely, so the earlier number must not linger.
  EXPECT_EQ(m_session->get_Property(QelSessionProp_PhoneNumber, &number), QEL_E_NOT_FOUND);
}

TEST_F(PixoSessionTest, ARefusedOwnItemNamesItsPersonalityKey) {
  SignOnWithList();
  m_own->SetRefuse(true);
  VARIANT bytes = ByteArray(std::string(100, 'r'));
  // Setting the item succeeds locally; the server's refusal comes back later as a preference
  // error.
  ASSERT_EQ(m_session->put_Property(QelSessionProp_PixoItemBase + 1, bytes), S_OK);
  DwemVarClear(&bytes);
  ASSERT_TRUE(RunUntil([&] { return !PreferenceErrors().empty(); }));
  // The key ends in the item type, here 1, which tells the host which item was refused.
  EXPECT_EQ(PreferenceErrors(), std::vector<std::string>{"qelos.personalityDefault.1"});
  EXPECT_TRUE(m_pixo->Uploads().empty());
}

TEST_F(PixoSessionTest, ABuddyIconProposalIsWantedOnlyForAnUnknownUnpublishedIcon) {
  m_presence->SetPixoItems("Bob", PelanTest::PixoWireItem(1, kIconId));
  SignOnWithList();
  // Both users get a presence record, but only Bob's contains an icon, which separates "publishes
  // none" from "no record".
  Notices(0x0B, {"Ann", "Bob"});
  ASSERT_TRUE(RunUntil([&] { return Saw(QelEvent_OnUserChange, 10001); }));
  const std::string iconBytes(120, 'c');
  QELOS::TQelPtr<IBuffer> data;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, data.OutVoid()), S_OK);
  data->PutBlock(static_cast<int32_t>(iconBytes.size()),
                 reinterpret_cast<const uint8_t*>(iconBytes.data()));
  data->SetPosition(0);
  QELOS::TQelPtr<IBuddyIcon> icon;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_BuddyIcon, IID_IBuddyIcon, icon.OutVoid()), S_OK);
  ASSERT_EQ(icon->Init(data.Get(), 0, nullptr), S_OK);
  BuddyIconDescription description{};
  // Size and checksum are taken from the real icon, so the description matches the bytes that are
  // put into the cache at the end.
  icon->GetSize(&description.size);
  icon->GetChecksum(&description.checksum);
  auto im = [&](ImFlags flags) {
    QELOS::TQelPtr<IImInternal> made;
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_Im, IID_IImInternal, made.OutVoid()), S_OK);
    made->SetFlags(flags);
    made->SetBuddyIconDescription(&description);
    // Detach hands the reference to the caller, and Adopt below takes it over without adding
    // another.
    return made.Detach();
  };
  auto announcing = QELOS::TQelPtr<IImInternal>::Adopt(im(ImFlags_BuddyIcon));
  // Carries the same description without the flag, so the flag alone decides the second check.
  auto plain = QELOS::TQelPtr<IImInternal>::Adopt(im(0));
  using QELOS::TQelPixoUtils;
  EXPECT_TRUE(TQelPixoUtils::IsBuddyIconProposalWanted(m_session, u"Ann", announcing.Get()));
  EXPECT_FALSE(TQelPixoUtils::IsBuddyIconProposalWanted(m_session, u"Ann", plain.Get()));
  EXPECT_FALSE(TQelPixoUtils::IsBuddyIconProposalWanted(m_session, u"Bob", announcing.Get()))
      << "Bob publishes his icon";
  EXPECT_FALSE(TQelPixoUtils::IsBuddyIconProposalWanted(m_session, u"Stranger", announcing.Get()))
      << "no presence record";
  EXPECT_FALSE(TQelPixoUtils::IsBuddyIconProposalWanted(m_session, nullptr, announcing.Get()));
  // Once the same icon is cached for Ann it is not asked for again.
  QELOS::TQelPtr<QELOS::TQelBuddyIconCache> cache;
  ASSERT_EQ(m_session->GetBuddyIconCache(cache.Out()), S_OK);
  ASSERT_EQ(cache->InsertBuddyIcon(u"Ann", data.Get()), S_OK);
  // The icon was cached under "Ann" and is asked for as "ann", so this also covers
  // case-insensitive names. The same call was true before the insert.
  EXPECT_FALSE(TQelPixoUtils::IsBuddyIconProposalWanted(m_session, u"ann", announcing.Get()));
}

}  // namespace
}  // namespace BuddyListTest
