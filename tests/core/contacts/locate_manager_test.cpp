// The user-information manager against a scripted group-2 service: rights and limits,
// publishing own items (kept until the final start-up), user information from the
// server and from the item cache, group information, directory records, location
// queries, and failures reaching the right requestor.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "interfaces/contacts_mime_blob.h"
#include "interfaces/contacts_rilk.h"
#include "interfaces/session_values.h"
#include "runtime/file.h"
#include "tests/core/contacts/locate_doubles.h"
#include "tests/support/core_fixture.h"

namespace {

using ContactsTest::Bytes;
using ContactsTest::PutTlv;
using ContactsTest::U16;
using LocateTest::THeard;

// SetUserInfo is expected to give this both for an item over its limit and for places, which
// cannot be set at all.
constexpr HRESULT kTooLarge = static_cast<HRESULT>(0x80040201);

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Builds the body of the rights reply: five TLVs with 16-bit values. maxText covers profile and
// away message alike. maxCaps counts full-length capabilities and maxShort the short ones.
// maxNames caps how many names one group request may carry.
Bytes LocateManagerRights(uint16_t maxText, uint16_t maxCaps, uint16_t maxNames, uint16_t maxCert,
                          uint16_t maxShort) {
  Bytes out;
  PutTlv(out, 0x01, U16(maxText));
  PutTlv(out, 0x02, U16(maxCaps));
  PutTlv(out, 0x03, U16(maxNames));
  PutTlv(out, 0x04, U16(maxCert));
  PutTlv(out, 0x05, U16(maxShort));
  return out;
}

// A user record: name, warning, TLVs (flags 0x10 = online, and a certificate digest).
Bytes Record(const std::string& name, const Bytes& digest = {}) {
  Bytes out;
  ContactsTest::PutName(out, name);
  ContactsTest::Put16(out, 0);
  // The count must match the TLVs written below it, one for the flags alone and two with a digest.
  // In a user-information reply more TLVs follow the record, so a wrong count would shift the
  // point where they start.
  ContactsTest::Put16(out, digest.empty() ? 1 : 2);
  PutTlv(out, 0x01, U16(0x10));
  if (!digest.empty()) PutTlv(out, 0x1B, digest);
  return out;
}

KVET::CComPtr<IBuffer> LocateManagerBufferOf(const Bytes& bytes) {
  KVET::CComPtr<IBuffer> buffer;
  CreateBuffer(static_cast<int32_t>(bytes.size()), bytes.data(), &buffer);
  // The position goes back to the start so that whoever reads the buffer begins at its first byte.
  if (buffer) buffer->SetPosition(0);
  return buffer;
}

// The digest serves twice in the cache test: as the value a user record announces for its
// certificate, and as the name of the cached file.
Bytes Md5(const Bytes& bytes) {
  Bytes digest(16);
  KemoMd5Buffer(LocateManagerBufferOf(bytes), digest.data(), 16);
  return digest;
}

// Empty data is handed over as a null buffer, not as a buffer of length zero, so Blob({}, u"")
// gives an item with neither data nor type.
KVET::CComPtr<IMimeBlob> Blob(const Bytes& data, const char16_t* type) {
  KVET::CComPtr<IMimeBlob> blob;
  DwemCreateSimpleInstance(CLSID_MimeBlob, IID_IMimeBlob, reinterpret_cast<void**>(&blob));
  blob->SetDataAsBuffer(data.empty() ? nullptr : LocateManagerBufferOf(data).Get(), type);
  return blob;
}

// Brings pointers to different interfaces to the one type that the case tables and SetUserInfo
// work with.
KVET::CComPtr<IUnknown> Unknown(IUnknown* object) { return KVET::CComPtr<IUnknown>(object); }

std::u16string LocateManagerTypeOf(IUnknown* item) {
  KVET::CComPtr<IMimeBlob> blob;
  if (!item || FAILED(item->QueryInterface(IID_IMimeBlob, reinterpret_cast<void**>(&blob)))) {
    return u"<none>";
  }
  KVET::CComPtr<IBuffer> data;
  char16_t* type = nullptr;
  blob->GetDataAsBuffer(&data, &type);
  std::u16string out = type ? type : u"";
  // The type string belongs to the caller, so it is freed here, after its text has been copied
  // into out.
  QuibFreeString(type);
  return out;
}

// Runs a real manager between doubles. The service double records outgoing commands in sent, and a
// test plays the server by passing a subtype, a payload and the context of a recorded command to
// Deliver. The requestor double collects the answers in heard. A user becomes watched by getting
// an entry in buddies.snapshots.
class LocateManagerTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    ZoltTest::TCoreFixture::SetUp();
    // The buddy double is attached before Init, so the session is complete when the manager first
    // sees it.
    session.buddies = &buddies;
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_LocateManager, IID_ILocateManager,
                                       reinterpret_cast<void**>(&manager)),
              S_OK);
    ASSERT_EQ(manager->Init(&session, &service), S_OK);
  }
  void TearDown() override {
    // The manager goes first, then the recorded commands, since these carry the contexts of their
    // requests. Both have to be gone before the requestor's reference count is compared with zero
    // below.
    manager.Release();
    service.sent.clear();
    buddies.snapshots.clear();
    requestors.heard.clear();
    DwemUnregisterClassObject(CLSID_CertificateBlob);
    ZoltTest::TCoreFixture::TearDown();
    EXPECT_EQ(requestors.refs, 0) << "requestors are let go with their requests";
    EXPECT_TRUE(LocateTest::TStandInCertificate::made.empty());
  }

  // The way in for calls a test makes in the service's place: start-up, final start-up, state
  // changes and time-outs.
  IServiceOwner* Owner() { return service.owner; }
  // Rights query answered; final start-up when final.
  void Start(bool final, const Bytes& rights = LocateManagerRights(100, 4, 3, 50, 5)) {
    service.state = ConnectionState_Online;
    // S_FALSE means that the start-up is still open. It ends when the rights reply has been
    // delivered, which startupCompletes shows below.
    ASSERT_EQ(Owner()->OnStartup(&service, false), S_FALSE);
    ASSERT_EQ(service.sent.size(), 1u);
    EXPECT_EQ(service.sent[0].subtype, 0x0002);
    // Commands sent during start-up are expected to carry the bypass mark; the publishing command
    // at the final start-up is checked for it too.
    EXPECT_TRUE(service.sent[0].bypass);
    // The rights reply is recognised by its subtype alone, so no context is passed.
    ASSERT_EQ(service.Deliver(0x0003, rights, nullptr), S_OK);
    // The count must be exactly one, so a test that calls Start a second time has to set
    // startupCompletes back to zero first.
    EXPECT_EQ(service.startupCompletes, 1);
    // With the rights query removed, the first command a test causes is sent[0].
    service.sent.clear();
    if (final) {
      EXPECT_EQ(Owner()->OnFinalStartup(&service, false), S_FALSE) << "nothing was kept";
      EXPECT_TRUE(service.sent.empty());
    }
  }
  void RegisterStandIn() {
    ASSERT_EQ(DwemRegisterClassObject(CLSID_CertificateBlob, &factory), S_OK);
  }
  // The user-information reply: the record, then the TLVs.
  HRESULT ReplyInfo(size_t sent, const std::string& name, const Bytes& tlvs) {
    // The reply goes to the request behind the chosen entry of sent. The record has its own TLV
    // count, and the TLVs added after it run to the end of the payload.
    Bytes payload = Record(name);
    payload.insert(payload.end(), tlvs.begin(), tlvs.end());
    return service.Deliver(0x0006, payload, service.sent.at(sent).context);
  }
  // Gives null when there is no result, when the result is not a user, or when the user lacks an
  // item of this type, so callers need just one check.
  KVET::CComPtr<IUnknown> InfoOf(const THeard& heard, LocateInfoType type) {
    KVET::CComPtr<IUser> record;
    KVET::CComPtr<IUnknown> item;
    if (heard.result) heard.result->QueryInterface(IID_IUser, reinterpret_cast<void**>(&record));
    if (record) record->GetLocateInfo(type, &item);
    return item;
  }

  LocateTest::TFakeBuddies buddies;
  LocateTest::TLocateSession session;
  ZoltTest::TFakeStowbinService service;
  LocateTest::TLocateRequestors requestors;
  LocateTest::TStandInFactory factory;
  // Declared last, so that if a failed set-up leaves it filled, it is destroyed before the doubles
  // it was given in Init.
  KVET::CComPtr<ILocateManager> manager;
};

TEST_F(LocateManagerTest, RequestsBeforeTheRightsAreRefusedAndLimitsComeFromThem) {
  int32_t max = 0;
  EXPECT_EQ(manager->GetMaxInfoSize(LocateInfoType_Profile, &max), E_UNEXPECTED);
  EXPECT_EQ(manager->SetUserInfo(LocateInfoType_Profile, nullptr, 0), E_UNEXPECTED);
  EXPECT_EQ(manager->RequestUserInfo(&requestors, u"amy", 1, nullptr), E_UNEXPECTED);
  // Before the rights there is nothing to reset, which is reported as S_FALSE and not as an error.
  EXPECT_EQ(manager->Reset(), S_FALSE);
  Start(false, LocateManagerRights(1024, 3, 7, 900, 12));
  struct Case {
    LocateInfoType type;
    int32_t max;
  };
  // Text and certificate limits pass through unchanged, while capabilities are given in bytes: 3
  // full ones of 16 bytes make 48. The limit of 12 short ones does not show in that number. Types
  // without a limit in the rights report 0 and still succeed.
  const Case cases[] = {{LocateInfoType_Profile, 1024},    {LocateInfoType_AwayMessage, 1024},
                        {LocateInfoType_Capabilities, 48}, {LocateInfoType_Certificate, 900},
                        {LocateInfoType_Places, 0},        {LocateInfoType_Text1024, 0}};
  for (const Case& c : cases) {
    ASSERT_EQ(manager->GetMaxInfoSize(c.type, &max), S_OK);
    EXPECT_EQ(max, c.max) << c.type;
  }
  ASSERT_EQ(manager->GetMaxGroupInfos(&max), S_OK);
  EXPECT_EQ(max, 7);
  // The rights are known by now, so E_UNEXPECTED here comes from the null output pointer.
  EXPECT_EQ(manager->GetMaxGroupInfos(nullptr), E_UNEXPECTED);
}

TEST_F(LocateManagerTest, SetUserInfoChecksKindAndSizeAgainstTheLimits) {
  // Small limits keep the cases short: 10 bytes of text, one full capability and two short ones.
  Start(true, LocateManagerRights(10, 1, 3, 50, 2));
  KVET::CComPtr<IUuidSet> twoFull;
  DwemCreateSimpleInstance(CLSID_UuidSet, IID_IUuidSet, reinterpret_cast<void**>(&twoFull));
  // These class ids serve merely as two identifiers that do not have the short form; nothing is
  // created from them.
  twoFull->AddUuid(CLSID_User);
  twoFull->AddUuid(CLSID_Buffer);
  KVET::CComPtr<IUuidSet> oneFullTwoShort;
  DwemCreateSimpleInstance(CLSID_UuidSet, IID_IUuidSet, reinterpret_cast<void**>(&oneFullTwoShort));
  oneFullTwoShort->AddUuid(CLSID_User);
  oneFullTwoShort->AddUuid(RVID_Talk);  // with the base added: two short ones
  KVET::CComPtr<IUuidSet> threeShort;
  DwemCreateSimpleInstance(CLSID_UuidSet, IID_IUuidSet, reinterpret_cast<void**>(&threeShort));
  threeShort->AddUuid(RVID_Talk);
  // Differing from RVID_Talk in Data1 alone keeps the identifier in the short form. Together with
  // RVID_Talk and the added base that makes three short ones against a limit of two.
  GUID third = RVID_Talk;
  third.Data1 = 0x09460001;
  threeShort->AddUuid(third);
  // The type is 72 characters long and its blob holds one byte, well inside the text limit of 10,
  // so the refusal can come only from the type.
  const std::u16string longType = u"text/plain; charset=\"" + std::u16string(50, u'x') + u"\"";
  struct Case {
    const char* what;
    LocateInfoType type;
    KVET::CComPtr<IUnknown> item;
    HRESULT result;
  };
  // The first case has 10 bytes of data and a type of 10 characters under a limit of 10, and
  // passes, so the type is not counted against the text limit. A limit of zero still lets an empty
  // item through, as the two third-text cases show. The value 3 has two bits set and so names no
  // single type.
  const Case cases[] = {
      {"profile at the limit", LocateInfoType_Profile, Unknown(Blob(Bytes(10, 'a'), u"text/plain")),
       S_OK},
      {"profile one over", LocateInfoType_Profile, Unknown(Blob(Bytes(11, 'a'), u"text/plain")),
       kTooLarge},
      {"away type too long", LocateInfoType_AwayMessage,
       Unknown(Blob(Bytes(1, 'a'), longType.c_str())), kTooLarge},
      {"not a blob", LocateInfoType_Profile, Unknown(twoFull), E_INVALIDARG},
      {"third text with data", LocateInfoType_Text1024, Unknown(Blob(Bytes(1, 'a'), u"text/plain")),
       kTooLarge},
      {"third text empty", LocateInfoType_Text1024, Unknown(Blob({}, u"")), S_OK},
      {"two full caps, room for one", LocateInfoType_Capabilities, Unknown(twoFull), kTooLarge},
      {"one full and two short", LocateInfoType_Capabilities, Unknown(oneFullTwoShort), S_OK},
      {"three short, room for two", LocateInfoType_Capabilities, Unknown(threeShort), kTooLarge},
      {"caps not a set", LocateInfoType_Capabilities, Unknown(Blob({}, u"")), E_INVALIDARG},
      {"places cannot be set", LocateInfoType_Places, Unknown(Blob({}, u"")), kTooLarge},
      {"not one type", static_cast<LocateInfoType>(3), nullptr, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The manager lives through all cases, so an earlier accepted item may still be in place. A
    // refusal is therefore compared with what was there before and not with null.
    KVET::CComPtr<IUnknown> before;
    manager->GetUserInfo(c.type, &before);
    service.sent.clear();
    ASSERT_EQ(manager->SetUserInfo(c.type, c.item, 0), c.result);
    KVET::CComPtr<IUnknown> after;
    manager->GetUserInfo(c.type, &after);
    if (c.result == S_OK) {
      // The manager hands back the very object it was given, not a copy.
      EXPECT_EQ(after.Get(), c.item.Get());
      // After the final start-up an accepted item is published at once, in a single command, even
      // when the item is empty.
      EXPECT_EQ(service.Subtypes(), std::vector<uint16_t>{0x0004});
    } else {
      EXPECT_EQ(after.Get(), before.Get()) << "a refused item leaves the old one";
      EXPECT_TRUE(service.sent.empty());
    }
  }
}

TEST_F(LocateManagerTest, ProfileTlvsCarryTheHostBasedFlag) {
  Start(true);
  struct Case {
    LocateInfoFlags flags;
    const char16_t* type;
    uint8_t flagByte;
  };
  // The flag byte follows the flags argument and not the type: both rows end up as text/plain on
  // the wire, one with 1 and one with 0.
  const Case cases[] = {{LocateInfoFlag_HostBased, u"", 1}, {0, u"text/plain", 0}};
  for (const Case& c : cases) {
    service.sent.clear();
    ASSERT_EQ(manager->SetUserInfo(LocateInfoType_Profile, Blob(Text("hi"), c.type), c.flags),
              S_OK);
    ASSERT_EQ(service.sent.size(), 1u);
    Bytes expected;
    PutTlv(expected, 0x000C, Bytes{c.flagByte});
    // SetDataAsBuffer turns an empty type with data into text/plain.
    PutTlv(expected, 0x0001, Text("text/plain"));
    PutTlv(expected, 0x0002, Text("hi"));
    // The whole payload is compared, so the order flag, type, data is part of what is checked.
    EXPECT_EQ(service.sent[0].payload, expected);
  }
  // A blob without type or data writes the flag and an empty data TLV only.
  service.sent.clear();
  ASSERT_EQ(manager->SetUserInfo(LocateInfoType_Profile, Blob({}, u""), 0), S_OK);
  Bytes expected;
  PutTlv(expected, 0x000C, Bytes{0});
  PutTlv(expected, 0x0002, {});
  EXPECT_EQ(service.sent.at(0).payload, expected);
}

TEST_F(LocateManagerTest, ItemsKeptBeforeTheFinalStartupGoInOneCommand) {
  // The rights are in but the final start-up is still to come, so the items set below are accepted
  // and held back.
  Start(false);
  ASSERT_EQ(manager->SetUserInfo(LocateInfoType_AwayMessage, Blob(Text("away"), u"text/plain"), 0),
            S_OK);
  ASSERT_EQ(manager->SetUserInfo(LocateInfoType_Profile, Blob(Text("me"), u"text/plain"),
                                 LocateInfoFlag_HostBased),
            S_OK);
  EXPECT_TRUE(service.sent.empty()) << "nothing goes out before the final start-up";
  ASSERT_EQ(Owner()->OnFinalStartup(&service, false), S_OK);
  ASSERT_EQ(service.sent.size(), 1u);
  EXPECT_EQ(service.sent[0].subtype, 0x0004);
  EXPECT_TRUE(service.sent[0].bypass);
  // The order in the command is by kind, not by call: the profile comes first although the away
  // message was set before it. The away message has a type and a data TLV but no flag TLV.
  Bytes expected;
  PutTlv(expected, 0x000C, Bytes{0});  // kept items go with flags 0
  PutTlv(expected, 0x0001, Text("text/plain"));
  PutTlv(expected, 0x0002, Text("me"));
  PutTlv(expected, 0x0003, Text("text/plain"));
  PutTlv(expected, 0x0004, Text("away"));
  EXPECT_EQ(service.sent[0].payload, expected);

  // The service goes down: the own items are gone; kept then cleared sends an empty set.
  ASSERT_EQ(Owner()->OnStateChange(&service, ConnectionState_Offline, nullptr), S_OK);
  // A missing item is no error: the call succeeds and leaves the pointer null.
  for (LocateInfoType type : {LocateInfoType_Profile, LocateInfoType_AwayMessage}) {
    KVET::CComPtr<IUnknown> item;
    ASSERT_EQ(manager->GetUserInfo(type, &item), S_OK);
    EXPECT_EQ(item.Get(), nullptr);
  }
  service.sent.clear();
  // Start expects exactly one completed start-up and one sent command, so the traces of the first
  // connection are wiped before the second.
  service.startupCompletes = 0;
  Start(false);
  // The result is S_OK, where Start(true) sees S_FALSE and no command when nothing was ever set.
  // Here items had been set and then lost, so the manager sends a command to clear them.
  ASSERT_EQ(Owner()->OnFinalStartup(&service, false), S_OK);
  ASSERT_EQ(service.sent.size(), 1u);
  EXPECT_TRUE(service.sent[0].payload.empty());
}

TEST_F(LocateManagerTest, UserInfoFromTheServerRelabelsRichTextAndReadsPlaces) {
  Start(true);
  // Any object can be the caller's context. An empty list will do, because just its address is
  // compared when the answer arrives.
  KVET::CComPtr<IStringList> callerContext = ContactsTest::Names({});
  ASSERT_EQ(manager->RequestUserInfo(&requestors, u"zoe", 0x13, callerContext), S_OK);
  ASSERT_EQ(service.sent.size(), 1u) << "an unwatched user is asked of the server";
  EXPECT_EQ(service.sent[0].subtype, 0x0015);
  // The request is a 32-bit mask of the wanted types followed by the user's name.
  Bytes expected = ContactsTest::U32(0x13);
  ContactsTest::PutName(expected, "zoe");
  EXPECT_EQ(service.sent[0].payload, expected);

  // One place takes 17 bytes: a 16-bit type, the text with a 16-bit length (2 + 4), a 16-bit item
  // count, the URL with its length (2 + 3), and a 16-bit zero for the TLV block.
  Bytes place;
  ContactsTest::Put16(place, 2);
  ContactsTest::Put16(place, 4);
  const Bytes desc = Text("blog");
  place.insert(place.end(), desc.begin(), desc.end());
  ContactsTest::Put16(place, 0);  // no info items
  ContactsTest::Put16(place, 3);
  const Bytes url = Text("u.t");
  place.insert(place.end(), url.begin(), url.end());
  ContactsTest::Put16(place, 0);  // empty TLV block
  // Two places stand back to back with no count before them, so the reader has to go on until the
  // 34 bytes of the TLV are used up.
  Bytes places = place;
  places.insert(places.end(), place.begin(), place.end());
  Bytes tlvs;
  // The type is in mixed case and calls the data plain, yet the data starts with an HTML tag. The
  // manager is expected to change the type to text/x-zukrtf and to lower the case of the charset.
  PutTlv(tlvs, 0x0001, Text("Text/Plain; charset=\"US-ASCII\""));
  PutTlv(tlvs, 0x0002, Text("<HTML><b>hi</b>"));
  PutTlv(tlvs, 0x0003, Text("text/plain"));
  // No markup here, so this item keeps the type it came with.
  PutTlv(tlvs, 0x0004, Text("plain words"));
  PutTlv(tlvs, 0x0007, places);
  // The request alone must not cause an answer; that comes with the reply.
  EXPECT_TRUE(requestors.heard.empty());
  ASSERT_EQ(ReplyInfo(0, "zoe", tlvs), S_OK);
  ASSERT_EQ(requestors.heard.size(), 1u);
  const THeard& heard = requestors.heard[0];
  EXPECT_EQ(heard.what, "info");
  EXPECT_EQ(heard.name, "zoe");
  EXPECT_EQ(heard.context, static_cast<IUnknown*>(callerContext.Get()));
  EXPECT_EQ(LocateManagerTypeOf(InfoOf(heard, LocateInfoType_Profile)), u"text/x-zukrtf; charset=\"us-ascii\"");
  EXPECT_EQ(LocateManagerTypeOf(InfoOf(heard, LocateInfoType_AwayMessage)), u"text/plain");
  KVET::CComPtr<IObjectList> list;
  KVET::CComPtr<IUnknown> placesItem = InfoOf(heard, LocateInfoType_Places);
  ASSERT_TRUE(placesItem);
  ASSERT_EQ(placesItem->QueryInterface(IID_IObjectList, reinterpret_cast<void**>(&list)), S_OK);
  int32_t count = 0;
  list->GetCount(&count);
  EXPECT_EQ(count, 2);
}

// A reply that cannot be read ends its request with an error, once.
TEST_F(LocateManagerTest, CutRepliesEndTheRequestWithAnError) {
  Start(true);
  struct Case {
    const char* what;
    uint16_t subtype;
    Bytes payload;
  };
  Bytes cutTlv = Record("zoe");
  // The added TLV has tag 2 and announces 9 bytes, but a single one follows.
  for (uint8_t byte : Bytes{0x00, 0x02, 0x00, 0x09, 'a'}) cutTlv.push_back(byte);
  // The first payload announces a name of 3 letters and holds 2. The second has a whole record and
  // breaks off in the TLVs after it, so both stages of reading are covered.
  const Case cases[] = {
      {"record cut", 0x0006, Bytes{0x03, 'z', 'o'}},
      {"reply TLV cut", 0x0006, cutTlv},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service.sent.clear();
    requestors.heard.clear();
    ASSERT_EQ(manager->RequestUserInfo(&requestors, u"zoe", 1, nullptr), S_OK);
    IUnknown* context = service.sent.at(0).context;
    // The failure is reported twice over, to the service through the return value and to the
    // requestor through its error call.
    EXPECT_TRUE(FAILED(service.Deliver(c.subtype, c.payload, context)));
    ASSERT_EQ(requestors.heard.size(), 1u);
    EXPECT_EQ(requestors.heard[0].what, "info-error");
    EXPECT_EQ(requestors.heard[0].name, "zoe");
    EXPECT_EQ(requestors.heard[0].category, ErrorCategory_Kemo);
    EXPECT_EQ(requestors.heard[0].code, 28);
    // A late answer to the ended request changes nothing.
    EXPECT_EQ(service.Deliver(0x0006, Record("zoe"), context), S_OK);
    EXPECT_EQ(requestors.heard.size(), 1u);
  }
  EXPECT_EQ(service.Deliver(0x0006, Record("zoe"), nullptr), E_POINTER) << "reply without context";
}

TEST_F(LocateManagerTest, CachedCertificateIsAnsweredOneDispatchLaterWithoutACommand) {
  RegisterStandIn();
  const std::u16string folder =
      std::u16string(QUIB::TFile::GetPrivateDirectory().GetString()) + u"/cache/locate";
  // The cache is set up before the start-up, in a folder below the private directory.
  ASSERT_EQ(manager->InitCache(nullptr, folder.c_str()), S_OK);
  Start(true);
  const Bytes certificate = Text("certificate bytes");
  KVET::CComPtr<IUser> snapshot;
  // The record carries the MD5 digest of the certificate. With it the manager can look for the
  // item in the cache before it turns to the server.
  ASSERT_EQ(KemoMakeUser(LocateManagerBufferOf(Record("kim", Md5(certificate))), &snapshot), S_OK);
  buddies.snapshots["kim"] = snapshot;

  // First: the digest is known but nothing is cached, so the server is asked and the
  // reply's item is written to the cache.
  ASSERT_EQ(manager->RequestUserInfo(&requestors, u"kim", LocateInfoType_Certificate, nullptr),
            S_OK);
  ASSERT_EQ(service.sent.size(), 1u);
  Bytes tlvs;
  PutTlv(tlvs, 0x0006, certificate);
  ASSERT_EQ(ReplyInfo(0, "kim", tlvs), S_OK);
  ASSERT_EQ(LocateTest::TStandInCertificate::made.size(), 1u);
  EXPECT_TRUE(requestors.heard.empty()) << "the item's PostLoad completes later";
  LocateTest::TStandInCertificate::made.back()->Finish();
  ASSERT_EQ(requestors.heard.size(), 1u);
  requestors.heard.clear();
  // Cached files are named folder, type value, then the digest in upper-case hex: a byte of 0xA5
  // adds "A5", so 16 bytes give 32 characters.
  std::string path(folder.begin(), folder.end());
  path += "/8/";
  for (uint8_t byte : Md5(certificate)) {
    static const char kHex[] = "0123456789ABCDEF";
    path += kHex[byte >> 4];
    path += kHex[byte & 15];
  }
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "cached items are private";

  // Second: the cache answers; nothing is sent and the answer comes one dispatch later.
  service.sent.clear();
  // Neither of the two types needs the server: capabilities are taken from the watched user's
  // record, and the certificate is found under its digest.
  ASSERT_EQ(
      manager->RequestUserInfo(&requestors, u"kim",
                               LocateInfoType_Certificate | LocateInfoType_Capabilities, nullptr),
      S_OK);
  EXPECT_TRUE(service.sent.empty()) << "capabilities come with presence; the certificate is cached";
  // This runs the queued step that reads the cached file. The item made from it still has to
  // finish loading, so the requestor has heard nothing yet.
  QuibDispatchMessages(-1);
  EXPECT_TRUE(requestors.heard.empty()) << "still waiting for the item";
  ASSERT_FALSE(LocateTest::TStandInCertificate::made.empty());
  LocateTest::TStandInCertificate* cached = LocateTest::TStandInCertificate::made.back();
  // The bytes come from the file written after the first reply, which shows that the cache was
  // really read.
  EXPECT_EQ(cached->bytes, certificate);
  cached->Finish();
  ASSERT_EQ(requestors.heard.size(), 1u);
  EXPECT_EQ(requestors.heard[0].what, "info");
  requestors.heard.clear();
  buddies.snapshots.clear();
}

TEST_F(LocateManagerTest, CapabilitiesOfAWatchedUserAreNeverAsked) {
  Start(true);
  KVET::CComPtr<IUser> snapshot;
  ASSERT_EQ(KemoMakeUser(LocateManagerBufferOf(Record("kim")), &snapshot), S_OK);
  buddies.snapshots["kim"] = snapshot;
  ASSERT_EQ(manager->RequestUserInfo(&requestors, u"kim",
                                     LocateInfoType_Capabilities | LocateInfoType_Profile, nullptr),
            S_OK);
  ASSERT_EQ(service.sent.size(), 1u);
  // Both types were requested, but the mask on the wire holds the profile alone.
  Bytes expected = ContactsTest::U32(LocateInfoType_Profile);
  ContactsTest::PutName(expected, "kim");
  EXPECT_EQ(service.sent[0].payload, expected);

  service.sent.clear();
  // With capabilities removed no type is left to ask for, so no command goes out and the known
  // record is the answer.
  ASSERT_EQ(manager->RequestUserInfo(&requestors, u"kim", LocateInfoType_Capabilities, nullptr),
            S_OK);
  EXPECT_TRUE(service.sent.empty());
  EXPECT_TRUE(requestors.heard.empty()) << "answered one dispatch later";
  // The answer is queued and not given inside RequestUserInfo, so a requestor is not called back
  // before its own call has returned.
  QuibDispatchMessages(-1);
  // The single answer belongs to the second request. The profile request got no reply in this
  // test.
  ASSERT_EQ(requestors.heard.size(), 1u);
  EXPECT_EQ(requestors.heard[0].what, "info");
  requestors.heard.clear();
  service.sent.clear();
}

TEST_F(LocateManagerTest, GroupInfoAnswersInRequestOrderWithEmptyRecordsForMissingNames) {
  Start(true);
  // The list must hold from one name up to the limit in the rights, which is 3 here, so both an
  // empty list and four names are refused without a command.
  EXPECT_EQ(manager->RequestGroupInfo(&requestors, ContactsTest::Names({}), nullptr), E_INVALIDARG);
  EXPECT_EQ(
      manager->RequestGroupInfo(&requestors, ContactsTest::Names({"a", "b", "c", "d"}), nullptr),
      E_INVALIDARG);
  KVET::CComPtr<IStringList> names = ContactsTest::Names({"ann", "bob", "cy"});
  ASSERT_EQ(manager->RequestGroupInfo(&requestors, names, nullptr), S_OK);
  ASSERT_EQ(service.sent.size(), 1u);
  EXPECT_EQ(service.sent[0].subtype, 0x0013);
  Bytes expected;
  for (const char* name : {"ann", "bob", "cy"}) {
    // Names in a group request have a 16-bit length, which is why PutName is not used here.
    ContactsTest::Put16(expected, static_cast<uint32_t>(std::string(name).size()));
    const Bytes text = Text(name);
    expected.insert(expected.end(), text.begin(), text.end());
  }
  EXPECT_EQ(service.sent[0].payload, expected);

  Bytes reply;
  // The reply is out of order and leaves out "bob". After each record the name is repeated with a
  // 16-bit length.
  for (const char* name : {"cy", "ann"}) {
    const Bytes record = Record(name);
    reply.insert(reply.end(), record.begin(), record.end());
    ContactsTest::Put16(reply, static_cast<uint32_t>(std::string(name).size()));
    const Bytes text = Text(name);
    reply.insert(reply.end(), text.begin(), text.end());
  }
  ASSERT_EQ(service.Deliver(0x0014, reply, service.sent[0].context), S_OK);
  ASSERT_EQ(requestors.heard.size(), 1u);
  KVET::CComPtr<IObjectList> users;
  ASSERT_EQ(
      requestors.heard[0].result->QueryInterface(IID_IObjectList, reinterpret_cast<void**>(&users)),
      S_OK);
  int32_t count = 0;
  users->GetCount(&count);
  ASSERT_EQ(count, 3);
  // The requested order was ann, bob, cy. The result keeps those three places and fills the
  // missing one with a record whose name is empty, so callers can match answers to names by
  // position.
  const char* expectNames[] = {"ann", "", "cy"};
  for (int32_t i = 0; i < count; ++i) {
    KVET::CComPtr<IUser> user;
    ASSERT_EQ(users->GetObjectWithInterface(i, IID_IUser, reinterpret_cast<void**>(&user)), S_OK);
    char16_t* name = nullptr;
    user->GetScreenName(&name);
    EXPECT_EQ(LocateTest::Narrow(name), expectNames[i]);
    QuibFreeString(name);
  }
}

TEST_F(LocateManagerTest, DirectoryRecordsUseTheLocaleCharsetAndReportResults) {
  Start(true);
  KVET::CComPtr<IRilkEntry> entry;
  DwemCreateSimpleInstance(CLSID_RilkEntry, IID_IRilkEntry, reinterpret_cast<void**>(&entry));
  entry->SetField(1, u"Ann");
  // The kind and the object have to agree: kind 1 takes an entry, while kind 2 takes keywords, as
  // the time-out test shows.
  EXPECT_EQ(manager->SetDirectoryInfo(&requestors, 2, entry, nullptr), E_INVALIDARG);
  EXPECT_EQ(manager->SetDirectoryInfo(&requestors, 1, nullptr, nullptr), E_POINTER);
  for (const char16_t* country : {u"US", u"de"}) {
    session.country = country;
    service.sent.clear();
    ASSERT_EQ(manager->SetDirectoryInfo(&requestors, 1, entry, nullptr), S_OK);
    ASSERT_EQ(service.sent.size(), 1u);
    EXPECT_EQ(service.sent[0].subtype, 0x0009);
    // The session's country decides: US gives us-ascii, and de gives unicode-2-0.
    const std::string charset = country[0] == u'U' ? "us-ascii" : "unicode-2-0";
    Bytes head;
    PutTlv(head, 0x1C, Text(charset));
    // Only the leading charset TLV is compared. The fields after it depend on that charset and are
    // not checked here.
    EXPECT_TRUE(std::equal(head.begin(), head.end(), service.sent[0].payload.begin()));
  }
  // A result of 1 is success, and 4 becomes an error with 4 as its subcode. Both go to the same
  // context, so this kind of request can be answered more than once, unlike user information.
  ASSERT_EQ(service.Deliver(0x000A, U16(1), service.sent[0].context), S_OK);
  ASSERT_EQ(service.Deliver(0x000A, U16(4), service.sent[0].context), S_OK);
  ASSERT_EQ(requestors.heard.size(), 2u);
  EXPECT_EQ(requestors.heard[0].what, "set-directory");
  EXPECT_EQ(requestors.heard[1].what, "set-directory-error");
  EXPECT_EQ(requestors.heard[1].category, ErrorCategory_Kemo);
  EXPECT_EQ(requestors.heard[1].subcode, 4);

  requestors.heard.clear();
  service.sent.clear();
  EXPECT_EQ(manager->RequestDirectoryInfo(&requestors, u"ann", 3, nullptr), E_INVALIDARG);
  ASSERT_EQ(manager->RequestDirectoryInfo(&requestors, u"ann", 1, nullptr), S_OK);
  Bytes expected;
  // For kind 1 the body is the name alone; the kind shows in the subtype, 0x000B here and 0x0011
  // for kind 2.
  ContactsTest::PutName(expected, "ann");
  EXPECT_EQ(service.sent.at(0).subtype, 0x000B);
  EXPECT_EQ(service.sent[0].payload, expected);
  // The reply starts with a 16-bit 1, then comes the TLV count and one TLV whose tag, 2, is the
  // field number read back below.
  Bytes reply = U16(1);
  ContactsTest::Put16(reply, 1);
  PutTlv(reply, 0x02, Text("Smith"));
  ASSERT_EQ(service.Deliver(0x000C, reply, service.sent[0].context), S_OK);
  ASSERT_EQ(requestors.heard.size(), 1u);
  KVET::CComPtr<IRilkEntry> got;
  ASSERT_EQ(
      requestors.heard[0].result->QueryInterface(IID_IRilkEntry, reinterpret_cast<void**>(&got)),
      S_OK);
  char16_t* field = nullptr;
  got->GetField(2, &field);
  EXPECT_EQ(LocateTest::Narrow(field), "Smith");
  QuibFreeString(field);
  // A reply whose entry cannot be read reports nothing.
  EXPECT_EQ(service.Deliver(0x000C, Bytes{0x00, 0x01, 0x00, 0x05}, service.sent[0].context),
            E_FAIL);
  EXPECT_EQ(requestors.heard.size(), 1u);
}

TEST_F(LocateManagerTest, LocationStatusesBecomeErrorsAndBlocksAList) {
  // Start is not called in this test, so these calls run without rights. A null query is still
  // refused.
  EXPECT_EQ(manager->RequestLocationInfo(&requestors, nullptr, 0, nullptr), E_POINTER);
  KVET::CComPtr<IBufferable> query;
  KVET::CComPtr<IPublicPlace> place;
  DwemCreateSimpleInstance(CLSID_PublicPlace, IID_IPublicPlace, reinterpret_cast<void**>(&place));
  place->QueryInterface(IID_IBufferable, reinterpret_cast<void**>(&query));
  ASSERT_EQ(manager->RequestLocationInfo(&requestors, query, 0, nullptr), S_OK)
      << "no rights needed";
  ASSERT_EQ(service.sent.size(), 1u);
  EXPECT_EQ(service.sent[0].subtype, 0x0016);
  const Bytes dumped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // type, text, no items, URL, no TLVs
  // The query is wrapped in a 16-bit length, here 10, and followed by a 16-bit zero.
  Bytes expected = U16(static_cast<uint32_t>(dumped.size()));
  expected.insert(expected.end(), dumped.begin(), dumped.end());
  ContactsTest::Put16(expected, 0);
  EXPECT_EQ(service.sent[0].payload, expected);

  struct Case {
    uint16_t status;
    int32_t code;
  };
  // Status 65 has its own code, 26, while status 3 gives 28, the code also used for replies that
  // cannot be read.
  for (const Case& c : {Case{65, 26}, Case{3, 28}}) {
    requestors.heard.clear();
    // Deliver succeeds, because a status that reports failure is still a well-formed reply. The
    // failure goes to the requestor alone.
    ASSERT_EQ(service.Deliver(0x0017, U16(c.status), service.sent[0].context), S_OK);
    ASSERT_EQ(requestors.heard.size(), 1u);
    EXPECT_EQ(requestors.heard[0].what, "location-error");
    EXPECT_EQ(requestors.heard[0].category, ErrorCategory_Kemo);
    EXPECT_EQ(requestors.heard[0].code, c.code);
  }
  requestors.heard.clear();
  // A status of 0 is followed by a 16-bit count and the blocks, each with its length in front. A
  // block here is one TLV of 6 bytes: tag, length and a 16-bit value.
  Bytes blocks = U16(0);
  ContactsTest::Put16(blocks, 2);
  for (int i = 0; i < 2; ++i) {
    Bytes block;
    PutTlv(block, 0x01, U16(static_cast<uint32_t>(i)));
    ContactsTest::Put16(blocks, static_cast<uint32_t>(block.size()));
    blocks.insert(blocks.end(), block.begin(), block.end());
  }
  ASSERT_EQ(service.Deliver(0x0017, blocks, service.sent[0].context), S_OK);
  ASSERT_EQ(requestors.heard.size(), 1u);
  KVET::CComPtr<IObjectList> list;
  ASSERT_EQ(
      requestors.heard[0].result->QueryInterface(IID_IObjectList, reinterpret_cast<void**>(&list)),
      S_OK);
  int32_t count = 0;
  list->GetCount(&count);
  EXPECT_EQ(count, 2);
}

TEST_F(LocateManagerTest, TimeoutsAndServerErrorsReachEachRequestor) {
  Start(true);
  KVET::CComPtr<IRilkKeywords> keywords;
  DwemCreateSimpleInstance(CLSID_RilkKeywords, IID_IRilkKeywords,
                           reinterpret_cast<void**>(&keywords));
  keywords->SetKeywords(ContactsTest::Names({"chess"}));
  KVET::CComPtr<IBufferable> query;
  KVET::CComPtr<IPublicPlace> place;
  DwemCreateSimpleInstance(CLSID_PublicPlace, IID_IPublicPlace, reinterpret_cast<void**>(&place));
  place->QueryInterface(IID_IBufferable, reinterpret_cast<void**>(&query));
  // One request of each kind is opened before any ends, so the manager must tell them apart by
  // context. Kind 2 is used for the directory calls to cover the subtypes 0x0F and 0x11.
  ASSERT_EQ(manager->RequestUserInfo(&requestors, u"a", 1, nullptr), S_OK);
  ASSERT_EQ(manager->RequestGroupInfo(&requestors, ContactsTest::Names({"b"}), nullptr), S_OK);
  ASSERT_EQ(manager->SetDirectoryInfo(&requestors, 2, keywords, nullptr), S_OK);
  ASSERT_EQ(manager->RequestDirectoryInfo(&requestors, u"c", 2, nullptr), S_OK);
  ASSERT_EQ(manager->RequestLocationInfo(&requestors, query, 0, nullptr), S_OK);
  ASSERT_EQ(service.Subtypes(), (std::vector<uint16_t>{0x15, 0x13, 0x0F, 0x11, 0x16}));
  // Listed in the order in which the requests were sent, since the loop uses one index for both.
  const char* expected[] = {"info-error", "group-error", "set-directory-error", "directory-error",
                            "location-error"};
  for (size_t i = 0; i < service.sent.size(); ++i) {
    ASSERT_EQ(Owner()->OnTimeout(&service, 1, service.sent[i].context), S_OK);
    // The size grows by exactly one per time-out, so ending one request must not touch the others.
    ASSERT_EQ(requestors.heard.size(), i + 1);
    EXPECT_EQ(requestors.heard[i].what, expected[i]);
    EXPECT_EQ(requestors.heard[i].category, ErrorCategory_Service);
    EXPECT_EQ(requestors.heard[i].code, 3);
  }
  requestors.heard.clear();
  // Subtype 0x0001 is the server's error reply. The context is that of the group request, which is
  // still told of it although its time-out was already reported.
  ASSERT_EQ(service.Deliver(0x0001, U16(5), service.sent[1].context), S_OK);
  ASSERT_EQ(requestors.heard.size(), 1u);
  EXPECT_EQ(requestors.heard[0].what, "group-error");
  EXPECT_EQ(requestors.heard[0].category, ErrorCategory_Kemo);
  // A user-information request is answered once: a late error or reply after its
  // time-out is dropped.
  ASSERT_EQ(service.Deliver(0x0001, U16(5), service.sent[0].context), S_OK);
  ASSERT_EQ(ReplyInfo(0, "a", {}), S_OK);
  // The one entry is still the group error from above.
  EXPECT_EQ(requestors.heard.size(), 1u);
}

}  // namespace
