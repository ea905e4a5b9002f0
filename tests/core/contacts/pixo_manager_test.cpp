// The buddy-art manager against a scripted family-0x10 service, and its file cache:
// downloads queued by item key with one command in flight, answers from item data and
// the cache one dispatch later, pointers to other items, errors and time-outs, uploads,
// the cache's file names and modes, and purging by time of last access.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/contacts/pixo_cache.h"
#include "interfaces/contacts_pixo.h"
#include "runtime/alloc_string.h"
#include "tests/core/contacts/contacts_doubles.h"
#include "tests/support/core_fixture.h"
#include "tests/support/fake_object.h"

namespace {

using ContactsTest::Bytes;

// Keeps the low byte of each UTF-16 unit, which is enough for the ASCII names, base64 ids and hex
// names compared here. A null pointer gives an empty string.
std::string Narrow(const char16_t* text) {
  std::string out;
  for (const char16_t* p = text; p && *p; ++p) out.push_back(static_cast<char>(*p));
  return out;
}

// A null item and an item without an id both come back as "", so a callback may pass either
// without special handling. GetId hands over a string that the caller must free, hence the copy
// before QuibFreeString.
std::string IdOf(IPixoItem* item) {
  char16_t* id = nullptr;
  if (!item || item->GetId(&id) != S_OK) return "";
  std::string out = Narrow(id);
  QuibFreeString(id);
  return out;
}

// Rewinds before reading, because the buffer's position may be anywhere when a callback or the
// cache hands it over, and leaves it moved afterwards. Null and empty buffers both give "", so a
// test that must tell them apart has to check the pointer itself.
std::string PixoManagerBytesOf(IBuffer* data) {
  int32_t total = 0;
  if (!data || data->GetTotalBytes(&total) != S_OK) return "";
  std::string out(static_cast<size_t>(total), '\0');
  data->SetPosition(0);
  if (total) data->GetBlock(total, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

// With a null id the id is left unset, which the inline-data test needs. A failed creation is only
// an EXPECT here, since a function that returns a value cannot use ASSERT.
KVET::CComPtr<IPixoItem> Item(int32_t type, const char16_t* id) {
  KVET::CComPtr<IPixoItem> item;
  EXPECT_EQ(DwemCreateSimpleInstance(CLSID_PixoItem, IID_IPixoItem, reinterpret_cast<void**>(&item)),
            S_OK);
  item->SetType(type);
  if (id) {
    EXPECT_EQ(item->SetId(id), S_OK);
  }
  return item;
}

KVET::CComPtr<IBuffer> Data(const std::string& bytes) {
  KVET::CComPtr<IBuffer> buffer;
  CreateBuffer(static_cast<int32_t>(bytes.size()), reinterpret_cast<const uint8_t*>(bytes.data()),
               &buffer);
  // Rewound so that whoever gets the buffer starts reading at the first byte, wherever
  // CreateBuffer left the position.
  buffer->SetPosition(0);
  return buffer;
}

// The kind-0 wire form of an item with an id: U16 type, U8 flags 0, U8 length, bytes.
Bytes WireItem(uint16_t type, const Bytes& id) {
  Bytes out;
  ContactsTest::Put16(out, type);
  ContactsTest::Put8(out, 0);
  // The length is a single byte, so an id may have at most 255 bytes. WireItem(1, kIdA) comes to
  // 0,1 then 0 then 4 then 1,2,3,4: eight bytes.
  ContactsTest::Put8(out, static_cast<uint32_t>(id.size()));
  out.insert(out.end(), id.begin(), id.end());
  return out;
}

// One download reply: user, requested item, code, returned item, U16 length, data.
Bytes Reply(const std::string& user, const Bytes& requested, uint8_t code, const Bytes& returned,
            const std::string& data) {
  Bytes out;
  ContactsTest::PutName(out, user);
  out.insert(out.end(), requested.begin(), requested.end());
  ContactsTest::Put8(out, code);
  out.insert(out.end(), returned.begin(), returned.end());
  ContactsTest::Put16(out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

const Bytes kIdA = {1, 2, 3, 4};  // "AQIDBA=="
const Bytes kIdB = {9, 9};        // "CQk="
// The id that goes on the wire when DownloadUserItem asks for a user's current item. The reply
// repeats it as the requested item and names the real one as the returned item.
const Bytes kCurrent = {2, 0xFF, 0xFF, 0xFF};  // "Av///w=="

// One record shape for all four callbacks. Each callback fills in what it was given and the rest
// keeps its default, so error == false together with an empty requested marks a finished upload.
struct SAnswer {
  bool error = false;
  std::string user;
  std::string requested;
  std::string actual;
  std::string data;
  // Not reference-counted: it is only compared with the addresses of the fixture's own context
  // objects, which outlive the recorded answers.
  IUnknown* context = nullptr;
  int32_t category = 0;
  int32_t code = 0;
  int32_t subcode = 0;
};

// Records downloads and uploads in one list in order of arrival, so tests can check by index which
// request was answered first.
class TRequestor : public IPixoDownloadRequestor, public IPixoUploadRequestor {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IPixoDownloadRequestor, static_cast<IPixoDownloadRequestor*>(this)},
                         {&IID_IPixoUploadRequestor, static_cast<IPixoUploadRequestor*>(this)})
 public:
  std::vector<SAnswer> answers;
  HRESULT OnDownloadComplete(const char16_t* user, IPixoItem* requested, IUnknown* context,
                             IBuffer* data, IPixoItem* actual) override {
    SAnswer a;
    a.user = Narrow(user);
    a.requested = IdOf(requested);
    a.actual = IdOf(actual);
    a.data = PixoManagerBytesOf(data);
    a.context = context;
    answers.push_back(a);
    return S_OK;
  }
  HRESULT OnDownloadError(const char16_t* user, IPixoItem* requested, IUnknown* context,
                          IError* error) override {
    // Failure returns a fresh record, so it has to come before the user and the requested item are
    // filled in.
    SAnswer a = Failure(context, error);
    a.user = Narrow(user);
    a.requested = IdOf(requested);
    answers.push_back(a);
    return S_OK;
  }
  HRESULT OnUploadComplete(PixoItemType, IPixoItem* item, IUnknown* context) override {
    SAnswer a;
    a.actual = IdOf(item);
    a.context = context;
    answers.push_back(a);
    return S_OK;
  }
  HRESULT OnUploadError(PixoItemType, IUnknown* context, IError* error) override {
    answers.push_back(Failure(context, error));
    return S_OK;
  }

 private:
  // Copies the error's three values at once instead of keeping the IError, so the record does not
  // depend on the error object after the callback returns.
  static SAnswer Failure(IUnknown* context, IError* error) {
    SAnswer a;
    a.error = true;
    a.context = context;
    // GetCategory writes through a pointer to the enum type, so the value goes through a local
    // before it is stored in the int32_t field.
    ErrorCategory category = ErrorCategory_None;
    error->GetCategory(&category);
    a.category = category;
    error->GetCode(&a.code);
    error->GetSubcode(&a.subcode);
    return a;
  }
};

// Has no behaviour of its own; its address is what identifies a request in the answers.
class TContext : public IUnknown {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IUnknown, static_cast<IUnknown*>(this)})
};

// Runs the manager without a network: commands pile up in service.sent, and a test plays the
// server by delivering a reply, or a time-out, with the context of the command it answers.
class PixoManagerTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    ZoltTest::TCoreFixture::SetUp();
    folder = m_home.Path() + "/art";
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_PixoManager, IID_IPixoManager,
                                       reinterpret_cast<void**>(&manager)),
              S_OK);
    // Checked before Init on purpose: without a session and service the call must fail rather than
    // queue.
    EXPECT_EQ(manager->DownloadItem(&requestor, u"a", Item(1, u"AQIDBA=="), nullptr),
              E_UNEXPECTED);
    ASSERT_EQ(manager->Init(&session, &service), S_OK);
    // Must come before the state is set to online, because InitCache is refused once the service
    // runs, as the last check of this method shows.
    ASSERT_EQ(manager->InitCache(nullptr, ContactsTest::U16Text(folder).c_str()), S_OK);
    service.state = ConnectionState_Online;
    EXPECT_EQ(manager->InitCache(nullptr, u"/elsewhere"), E_UNEXPECTED) << "the service runs";
  }
  void TearDown() override {
    // Answers still waiting for a dispatch are run while the manager, the requestor and the
    // contexts exist.
    QuibDispatchMessages(-1);
    manager.Release();
    service.sent.clear();
    ZoltTest::TCoreFixture::TearDown();
  }
  // The item type is fixed at 1, so the files these downloads produce end up in the cache folder
  // "1".
  HRESULT Download(const char16_t* user, const char16_t* id, IUnknown* context = nullptr) {
    return manager->DownloadItem(&requestor, user, Item(1, id), context);
  }
  // Answers the newest command only. With more set, the command stays open for another reply,
  // which is how one command with several entries gets one reply per entry.
  HRESULT Answer(const Bytes& reply, bool more = false) {
    return service.Deliver(0x07, reply, service.sent.back().context, more);
  }
  // The entries of the last download command: user and item bytes.
  std::vector<std::pair<std::string, Bytes>> Entries() {
    std::vector<std::pair<std::string, Bytes>> out;
    const Bytes& p = service.sent.back().payload;
    size_t at = 0;
    // Walks the entries, each a U8-length name, a U8 item count and one item. For "Alice" and
    // kIdA: the name is bytes 1 to 5, so at becomes 6; p[6] is the count, p[10] is the id length
    // 4, the item is bytes 7 to 14, and at ends at 15, the payload's size.
    while (at < p.size()) {
      std::string user(p.begin() + static_cast<long>(at) + 1,
                       p.begin() + static_cast<long>(at) + 1 + p[at]);
      at += 1 + p[at];
      EXPECT_EQ(p[at], 1) << "one item per entry";
      const size_t length = p[at + 4];
      out.emplace_back(user, Bytes(p.begin() + static_cast<long>(at) + 1,
                                   p.begin() + static_cast<long>(at + 5 + length)));
      at += 5 + length;
    }
    return out;
  }
  size_t Commands(uint16_t subtype) {
    size_t n = 0;
    // Adds the comparison's result, 0 or 1, to the count. Tests clear service.sent when they want
    // to count afresh.
    for (const ZoltTest::SSentKemo& kemo : service.sent) n += kemo.subtype == subtype;
    return n;
  }

  std::string folder;
  ZoltTest::TFakeStowbinService service;
  ZoltTest::TFakeStowbinSession session;
  TRequestor requestor;
  TContext first;
  TContext second;
  KVET::CComPtr<IPixoManager> manager;
};

// For an item with a known id the key is the item, not the user. Bob's request therefore joins
// Alice's entry, and one reply that names only Alice answers both, in the order they were made.
TEST_F(PixoManagerTest, TwoRequestsForOneItemShareOneEntryAndBothAreAnswered) {
  ASSERT_EQ(Download(u"Alice", u"AQIDBA==", &first), S_OK);
  // S_FALSE tells the caller that the request was accepted but has to wait for the outstanding
  // command. S_OK is returned when it goes out at once or can be answered locally.
  ASSERT_EQ(Download(u"bob", u"AQIDBA==", &second), S_FALSE) << "waits for the command";
  ASSERT_EQ(Commands(0x06), 1u);
  EXPECT_EQ(Entries(), (std::vector<std::pair<std::string, Bytes>>{{"Alice", WireItem(1, kIdA)}}));
  ASSERT_EQ(Answer(Reply("Alice", WireItem(1, kIdA), 0, WireItem(1, kIdA), "art")), S_OK);
  ASSERT_EQ(requestor.answers.size(), 2u);
  for (const SAnswer& a : requestor.answers) {
    EXPECT_FALSE(a.error);
    EXPECT_EQ(a.data, "art");
    EXPECT_EQ(a.requested, "AQIDBA==");
    EXPECT_EQ(a.actual, "AQIDBA==");
  }
  EXPECT_EQ(requestor.answers[0].context, &first);
  EXPECT_EQ(requestor.answers[1].context, &second);

  // The data went to the cache: private folder and file; a hit sends nothing and is
  // answered one dispatch later.
  struct stat info {};
  ASSERT_EQ(stat((folder + "/1").c_str(), &info), 0);
  // The mask drops the file-type bits that st_mode also holds, leaving only the permissions to
  // compare.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((folder + "/1/01020304").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  requestor.answers.clear();
  service.sent.clear();
  // Carol never asked the server for this item, yet she gets a hit: the cache is looked up by type
  // and id, without the user.
  ASSERT_EQ(Download(u"carol", u"AQIDBA==", &first), S_OK);
  EXPECT_TRUE(service.sent.empty());
  EXPECT_TRUE(requestor.answers.empty()) << "never from inside the call";
  QuibDispatchMessages(-1);
  ASSERT_EQ(requestor.answers.size(), 1u);
  EXPECT_EQ(requestor.answers[0].data, "art");
  EXPECT_EQ(requestor.answers[0].user, "carol");
}

TEST_F(PixoManagerTest, ItemWithoutTypeIsRefusedAndHoldsNothingUp) {
  KVET::CComPtr<IPixoItem> untyped;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_PixoItem, IID_IPixoItem,
                                     reinterpret_cast<void**>(&untyped)),
            S_OK);
  ASSERT_EQ(untyped->SetId(u"AQIDBA=="), S_OK);
  // An item without a type and a missing item are told apart by their error codes, E_INVALIDARG
  // here and E_UNEXPECTED on the next call.
  EXPECT_EQ(manager->DownloadItem(&requestor, u"a", untyped, nullptr), E_INVALIDARG);
  EXPECT_EQ(manager->DownloadItem(&requestor, u"a", nullptr, nullptr), E_UNEXPECTED);
  EXPECT_TRUE(service.sent.empty());
  // Had a refused request been queued or counted as outstanding, this call would return S_FALSE or
  // the command would hold more than one entry.
  ASSERT_EQ(Download(u"a", u"AQIDBA=="), S_OK);
  EXPECT_EQ(Entries().size(), 1u);
  // Ends the outstanding command, so that its request is answered before the tear-down.
  service.owner->OnTimeout(&service, 1, service.sent.back().context);
}

TEST_F(PixoManagerTest, ItemCarryingItsDataIsAnsweredOneDispatchLater) {
  // The item has a type but no id, so neither the cache nor the server could look it up: the
  // answer can only come from its own data.
  KVET::CComPtr<IPixoItem> item = Item(3, nullptr);
  ASSERT_EQ(item->SetDataAsBuffer(Data("inline")), S_OK);
  ASSERT_EQ(manager->DownloadItem(&requestor, u"a", item, &first), S_OK);
  EXPECT_TRUE(requestor.answers.empty());
  QuibDispatchMessages(-1);
  ASSERT_EQ(requestor.answers.size(), 1u);
  EXPECT_EQ(requestor.answers[0].data, "inline");
  EXPECT_TRUE(service.sent.empty());
}

TEST_F(PixoManagerTest, CurrentItemOfEachUserIsItsOwnEntry) {
  ASSERT_EQ(Download(u"zed", u"CQk="), S_OK);  // outstanding: the rest wait
  ASSERT_EQ(manager->DownloadUserItem(&requestor, u"Alice", 1, &first), S_FALSE);
  ASSERT_EQ(manager->DownloadUserItem(&requestor, u"bob", 1, &second), S_FALSE);
  // User names are compared without regard to case or spaces, so "a lice" is Alice again. Three
  // requests thus make two entries, and one reply will answer two of them.
  ASSERT_EQ(manager->DownloadUserItem(&requestor, u"a lice", 1, &second), S_FALSE);
  ASSERT_EQ(Commands(0x06), 1u);
  ASSERT_EQ(Answer(Reply("zed", WireItem(1, kIdB), 0, WireItem(1, kIdB), "z")), S_OK);
  ASSERT_EQ(Commands(0x06), 2u) << "sent after the last reply";
  auto entries = Entries();
  // The order of entries within a command is not part of the contract checked here, so they are
  // sorted before comparing; "Alice" comes before "bob" because capitals sort first.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, Bytes>>{
                         {"Alice", WireItem(1, kCurrent)}, {"bob", WireItem(1, kCurrent)}}));
  requestor.answers.clear();
  // Alice's current item is another item: its data is cached under that item only.
  ASSERT_EQ(Answer(Reply("alice", WireItem(1, kCurrent), 0, WireItem(1, kIdA), "cur"), true),
            S_OK);
  ASSERT_EQ(requestor.answers.size(), 2u);
  EXPECT_EQ(requestor.answers[0].requested, "Av///w==");
  EXPECT_EQ(requestor.answers[0].data, "cur");
  EXPECT_TRUE(std::filesystem::exists(folder + "/1/01020304"));
  EXPECT_FALSE(std::filesystem::exists(folder + "/1/02FFFFFF"));
  // A non-zero reply code fails only the entry it names, and becomes the error's subcode. Bob's
  // request is the third answer, after the two that Alice's reply completed.
  ASSERT_EQ(Answer(Reply("bob", WireItem(1, kCurrent), 14, WireItem(1, kCurrent), "")), S_OK);
  ASSERT_EQ(requestor.answers.size(), 3u);
  EXPECT_TRUE(requestor.answers[2].error);
  EXPECT_EQ(requestor.answers[2].category, ErrorCategory_Kemo);
  EXPECT_EQ(requestor.answers[2].subcode, 14);
  EXPECT_EQ(requestor.answers[2].context, &second);
}

TEST_F(PixoManagerTest, PointerReplyFollowsTheOtherItem) {
  // Not cached: the request goes out again for the other item.
  ASSERT_EQ(Download(u"al", u"AQIDBA==", &first), S_OK);
  // A successful reply with no data and a different returned item is a pointer: it does not answer
  // the request but moves it on to the item named.
  ASSERT_EQ(Answer(Reply("al", WireItem(1, kIdA), 0, WireItem(1, kIdB), "")), S_OK);
  EXPECT_TRUE(requestor.answers.empty());
  ASSERT_EQ(Commands(0x06), 2u);
  EXPECT_EQ(Entries(), (std::vector<std::pair<std::string, Bytes>>{{"al", WireItem(1, kIdB)}}));
  ASSERT_EQ(Answer(Reply("al", WireItem(1, kIdB), 0, WireItem(1, kIdB), "bee")), S_OK);
  ASSERT_EQ(requestor.answers.size(), 1u);
  // The requestor still sees the id it asked for as requested, although the data came from a
  // second command for another item; actual is where it learns the difference.
  EXPECT_EQ(requestor.answers[0].requested, "AQIDBA==");
  EXPECT_EQ(requestor.answers[0].actual, "CQk=");
  EXPECT_EQ(requestor.answers[0].data, "bee");

  // Cached now: the next pointer is answered from the cache.
  requestor.answers.clear();
  ASSERT_EQ(Download(u"al", u"AQID", &second), S_OK);
  // The id "AQID" is the bytes 1, 2, 3. The third command asked for it, and the pointer to the
  // cached kIdB must not cause a fourth.
  ASSERT_EQ(Answer(Reply("al", WireItem(1, {1, 2, 3}), 0, WireItem(1, kIdB), "")), S_OK);
  EXPECT_EQ(Commands(0x06), 3u);
  EXPECT_TRUE(requestor.answers.empty());
  // An answer from the cache waits for a dispatch even when a reply from the server led to it,
  // just as it does for a direct hit.
  QuibDispatchMessages(-1);
  ASSERT_EQ(requestor.answers.size(), 1u);
  EXPECT_EQ(requestor.answers[0].actual, "CQk=");
  EXPECT_EQ(requestor.answers[0].data, "bee");
}

TEST_F(PixoManagerTest, FailedCommandFailsEveryQueuedDownload) {
  struct SCase {
    const char* what;
    bool timeout;
    int32_t category;
  };
  // Both rounds share one manager and the same ids. That works because neither round delivers any
  // art, so nothing is cached and the second round has to ask again.
  for (const SCase& c : {SCase{"time-out", true, ErrorCategory_Service},
                         SCase{"error reply", false, ErrorCategory_Kemo}}) {
    SCOPED_TRACE(c.what);
    requestor.answers.clear();
    service.sent.clear();
    ASSERT_EQ(Download(u"a", u"AQIDBA==", &first), S_OK);
    ASSERT_EQ(Download(u"b", u"CQk=", &second), S_FALSE) << "queued after the command";
    // Holds a reference of its own, so the context stays valid while the manager handles the
    // failure, whatever happens to the entry in service.sent.
    KVET::CComPtr<IUnknown> context = service.sent.back().context;
    if (c.timeout) {
      service.owner->OnTimeout(&service, 1, context);
    } else {
      service.Deliver(0x01, ContactsTest::U16(5), context);
    }
    // The second request was never part of a command, yet it fails along with the first instead of
    // being sent afterwards.
    ASSERT_EQ(requestor.answers.size(), 2u);
    for (const SAnswer& a : requestor.answers) {
      EXPECT_TRUE(a.error);
      EXPECT_EQ(a.category, c.category);
    }
    if (c.timeout) {
      EXPECT_EQ(requestor.answers[0].code, 3);
    }
    // Nothing is left queued and the next download goes out at once.
    ASSERT_EQ(Download(u"c", u"CQk="), S_OK);
    EXPECT_EQ(Entries().size(), 1u);
    // Fails the extra download to leave the manager idle for the next round. The answer this adds
    // is dropped by the clear at the top of the loop.
    service.owner->OnTimeout(&service, 1, service.sent.back().context);
  }
}

TEST_F(PixoManagerTest, UnreadableReplyLeavesItsRequestsQueued) {
  ASSERT_EQ(Download(u"a", u"AQIDBA==", &first), S_OK);
  const Bytes good = Reply("a", WireItem(1, kIdA), 0, WireItem(1, kIdA), "art");
  // The last data byte is cut off, so the length field promises 3 bytes and only 2 follow. The
  // reply cannot be matched to a request, and no requestor hears of it.
  EXPECT_EQ(Answer(Bytes(good.begin(), good.end() - 1)), E_FAIL);
  EXPECT_TRUE(requestor.answers.empty());
  // The command is over: a later download is not held up, and asks again.
  ASSERT_EQ(Download(u"b", u"CQk=", &second), S_OK);
  // Two entries show that the first request was still queued and goes out again with the new one.
  EXPECT_EQ(Entries().size(), 2u);
  // A time-out then answers both requests, so the one kept after the unreadable reply is not lost.
  service.owner->OnTimeout(&service, 1, service.sent.back().context);
  EXPECT_EQ(requestor.answers.size(), 2u);
}

TEST_F(PixoManagerTest, UploadsAndTheirAnswers) {
  ASSERT_EQ(manager->UploadItem(&requestor, 2, Data("icon"), &first), S_OK);
  ASSERT_EQ(service.sent.back().subtype, 0x02);
  // U16 type 2, U16 length 4, then the data, with the high byte of each number first.
  EXPECT_EQ(service.sent.back().payload, (Bytes{0, 2, 0, 4, 'i', 'c', 'o', 'n'}));
  // An upload reply is a U8 code followed by the item the server stored the data under; zero means
  // success.
  Bytes reply = {0};
  const Bytes item = WireItem(2, kIdA);
  reply.insert(reply.end(), item.begin(), item.end());
  ASSERT_EQ(service.Deliver(0x03, reply, service.sent.back().context), S_OK);
  ASSERT_EQ(requestor.answers.size(), 1u);
  EXPECT_FALSE(requestor.answers[0].error);
  EXPECT_EQ(requestor.answers[0].actual, "AQIDBA==");
  EXPECT_EQ(requestor.answers[0].context, &first);
  EXPECT_FALSE(std::filesystem::exists(folder + "/2")) << "uploads are not cached";

  // The item still follows the code, but a non-zero code makes it an error, with the code as
  // subcode.
  reply[0] = 7;
  ASSERT_EQ(manager->UploadItem(&requestor, 2, nullptr, &second), S_OK);
  // Null data is not refused: it is sent as an upload of length 0.
  EXPECT_EQ(service.sent.back().payload, (Bytes{0, 2, 0, 0}));
  service.Deliver(0x03, reply, service.sent.back().context);
  ASSERT_EQ(requestor.answers.size(), 2u);
  EXPECT_TRUE(requestor.answers[1].error);
  EXPECT_EQ(requestor.answers[1].subcode, 7);
  // The context is what links a reply to its upload, so a reply without one is rejected.
  EXPECT_EQ(service.Deliver(0x03, reply, nullptr), E_POINTER);

  ASSERT_EQ(manager->UploadItem(&requestor, 2, Data("x"), &second), S_OK);
  service.owner->OnTimeout(&service, 1, service.sent.back().context);
  ASSERT_EQ(requestor.answers.size(), 3u);
  EXPECT_EQ(requestor.answers[2].category, ErrorCategory_Service);

  // The length field is a U16, so at most 65535 bytes can be announced; 70000 is refused before
  // anything is sent.
  EXPECT_EQ(manager->UploadItem(&requestor, 2, Data(std::string(70000, 'x')), nullptr),
            E_INVALIDARG);
  // Nothing is cached for this item yet, since the earlier uploads did not go to the cache. Once
  // AddCachedItem has stored it, the same call succeeds and sends the cached bytes.
  EXPECT_EQ(manager->UploadCachedItem(&requestor, Item(2, u"CQk="), nullptr), E_FAIL);
  ASSERT_EQ(manager->AddCachedItem(Item(2, u"CQk="), Data("old")), S_OK);
  ASSERT_EQ(manager->UploadCachedItem(&requestor, Item(2, u"CQk="), nullptr), S_OK);
  EXPECT_EQ(service.sent.back().payload, (Bytes{0, 2, 0, 3, 'o', 'l', 'd'}));
}

// ---------------------------------------------------------------------------------
// The cache alone.

class PixoCacheTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    ZoltTest::TCoreFixture::SetUp();
    folder = m_home.Path() + "/cache";
    // Only created here, not initialised, so that a test can also check how the cache behaves
    // before it has a folder.
    ASSERT_EQ(ZOLT::TPixoCache::Create(&cache), S_OK);
  }
  void TearDown() override {
    cache.Release();
    ZoltTest::TCoreFixture::TearDown();
  }
  void Init() { ASSERT_EQ(cache->Init(ContactsTest::U16Text(folder).c_str()), S_OK); }
  // A cached file of size bytes last accessed at the given second.
  void Put(const char16_t* id, size_t size, time_t accessed) {
    ASSERT_EQ(cache->AddData(Item(1, id), Data(std::string(size, 'd'))), S_OK);
    const std::string path = folder + "/1/" + Narrow(ZOLT::TPixoCache::FileNameOf(id).GetString());
    // Sets access time and modification time, in that order. It has to happen after AddData, since
    // writing the file would set the times to now.
    const timespec times[2] = {{accessed, 0}, {accessed, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  bool Cached(const char16_t* id) {
    KVET::CComPtr<IBuffer> data;
    // A hit reads the file, which may move the access time that Put set. Tests should call this
    // only when the order of access no longer matters to a later purge.
    return cache->GetData(Item(1, id), &data) == S_OK;
  }

  std::string folder;
  KVET::CComPtr<IPixoCache> cache;
};

TEST_F(PixoCacheTest, FileNamesAreTheFirstSixteenIdBytesInHex) {
  struct SCase {
    const char16_t* id;
    const char* name;
  };
  const SCase cases[] = {
      {u"AQIDBA==", "01020304"},
      {u"AAECAwQFBgcICQoLDA0ODxAR", "000102030405060708090A0B0C0D0E0F"},  // 18 bytes
      {u"/w==", "FF"},
      {u"", ""},
  };
  for (const SCase& c : cases) {
    EXPECT_EQ(Narrow(ZOLT::TPixoCache::FileNameOf(c.id).GetString()), c.name);
  }
  EXPECT_EQ(cache->AddData(Item(1, u"AQIDBA=="), Data("x")), E_UNEXPECTED) << "no folder";
  Init();
  EXPECT_EQ(cache->AddData(nullptr, Data("x")), E_POINTER);
  // Two ids with the same first 16 bytes share one file.
  ASSERT_EQ(cache->AddData(Item(1, u"AAECAwQFBgcICQoLDA0ODxAR"), Data("long")), S_OK);
  KVET::CComPtr<IBuffer> data;
  // This id ends in 0F 11 12 and the stored one in 0F 10 11. They differ only from the 17th byte
  // on, which is not part of the name, so the data of one is found under the other.
  ASSERT_EQ(cache->GetData(Item(1, u"AAECAwQFBgcICQoLDA0ODxES"), &data), S_OK);
  EXPECT_EQ(PixoManagerBytesOf(data), "long");
  KVET::CComPtr<IBuffer> none;
  // The type selects the folder, so the same id under type 2 is a miss, and a miss leaves the
  // output pointer null.
  EXPECT_EQ(cache->GetData(Item(2, u"AAECAwQFBgcICQoLDA0ODxAR"), &none), E_FAIL) << "other type";
  EXPECT_FALSE(none);
}

TEST_F(PixoCacheTest, PurgeKeepsTheMostRecentlyAccessedFilesThatFit) {
  Init();
  Put(u"AQ==", 10, 1000);  // oldest
  Put(u"Ag==", 10, 2000);
  Put(u"Aw==", 10, 3000);  // newest
  // The files total 30 bytes, within the limit of 1000. S_FALSE means that nothing had to be
  // deleted.
  EXPECT_EQ(cache->Purge(1000), S_FALSE);
  // Counting from the newest, 10 and 20 bytes fit into 25 but 30 do not, so only the oldest file
  // goes.
  EXPECT_EQ(cache->Purge(25), S_OK);
  EXPECT_FALSE(Cached(u"AQ=="));
  EXPECT_TRUE(Cached(u"Ag=="));
  EXPECT_TRUE(Cached(u"Aw=="));
  // The two files left are exactly 20 bytes, so the limit itself still counts as fitting.
  EXPECT_EQ(cache->Purge(20), S_FALSE) << "the rest fits";
  EXPECT_EQ(cache->Purge(0), S_OK);
  EXPECT_FALSE(Cached(u"Ag=="));
  EXPECT_FALSE(Cached(u"Aw=="));
  EXPECT_TRUE(std::filesystem::exists(folder + "/1")) << "folders stay";
}

}  // namespace
