// The stored-list manager against a scripted service: configuration, rights, start-up
// from the cache file with the if-modified query, replies in parts, the cache file,
// frequency decay, change commands with their status replies and errors, and
// reflected changes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/contacts/stowbin_cache.h"
#include "interfaces/class_ids.h"
#include "interfaces/contacts_stowbin_manager.h"
#include "tests/support/core_fixture.h"
#include "tests/support/fake_object.h"
#include "tests/support/fake_stowbin_service.h"
#include "tests/support/stowbin_body.h"

namespace {

using ZoltTest::TBody;
using ZoltTest::TBodyBytes;

// A cache file is these 16 bytes, fifteen characters and a closing zero, followed directly by a
// list body in its wire form.
const TBodyBytes kHeader = {'Z', 'U', 'K', ' ', 'S', 't', 'o', 'w', 'b', 'i', 'n', ' ', '1', '.', '1', 0};

// Records every listener event as a short text.
class TListener : public IStowbinManagerListener {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IStowbinManagerListener, static_cast<IStowbinManagerListener*>(this)})
 public:
  std::vector<std::string> events;
  // Stays -1 until an error or change event arrives. A "complete" event does not touch it, and
  // clearing the events does not reset it, so it is worth reading only after one of the other two.
  int32_t lastItemChanges = -1;
  HRESULT OnStowbinCommitComplete(IStowbin*) override { return Note("complete"); }
  HRESULT OnStowbinCommitError(IStowbin*, IStowbinChanges* changes) override {
    changes->GetNumItemChanges(&lastItemChanges);
    return Note("error");
  }
  HRESULT OnStowbinChange(IStowbin*, IStowbinChanges* changes) override {
    changes->GetNumItemChanges(&lastItemChanges);
    return Note("change");
  }
  HRESULT OnPreauthorizationReceived(const char16_t*, const char16_t*, const char16_t*) override { return Note("preauth"); }
  HRESULT OnAuthorizationRequestReceived(const char16_t*, const char16_t*, const char16_t*) override { return Note("request"); }
  HRESULT OnAuthorizationRequestAccepted(const char16_t*) override { return Note("accepted"); }
  HRESULT OnAuthorizationRequestRejected(const char16_t*, const char16_t*, const char16_t*) override { return Note("rejected"); }
  HRESULT OnSelfAddedToStowbin(const char16_t*, const char16_t* message) override {
    // Looks at the first character without a null check, so the manager has to pass an empty
    // string when the command carried no message.
    return Note(std::string("added:") + (message[0] ? "text" : "empty"));
  }

 private:
  HRESULT Note(const std::string& event) {
    events.push_back(event);
    return S_OK;
  }
};

// name, [U8 accept], string with info (reason, "en").
TBodyBytes AuthBytes(const char16_t* name, int accept, const char16_t* reason) {
  // Builds the expected bytes with the core's own buffer writer. A negative accept leaves the
  // accept byte out.
  KVET::CComPtr<IBuffer> buffer;
  CreateBuffer(&buffer);
  buffer->PutUtf8Name(name);
  if (accept >= 0) buffer->PutU08(static_cast<uint8_t>(accept));
  buffer->PutStringWithInfo(reason, u"en");
  int32_t total = 0;
  buffer->GetTotalBytes(&total);
  TBodyBytes out(static_cast<size_t>(total));
  buffer->SetPosition(0);
  buffer->GetBlock(total, out.data());
  return out;
}

TBodyBytes Concat(const TBodyBytes& a, const TBodyBytes& b) {
  TBodyBytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Rights reply: TLV 4 class limits (buddies 100, groups 5), TLV 6 name length 48.
TBodyBytes RightsReply() {
  // TLV 4 is a row of U16 limits indexed by class number: 100 for class 0, 5 for class 1, six
  // entries in total. TLV 2 gives the attribute length 200 and TLV 0x0C the 50 items per group
  // that RightsLimits reads back.
  TBodyBytes tlvs;
  ZoltTest::PutTlv(tlvs, 0x02, {0, 200});
  ZoltTest::PutTlv(tlvs, 0x03, {0x03, 0xE8});
  ZoltTest::PutTlv(tlvs, 0x04, {0, 100, 0, 5, 0, 10, 0, 10, 0, 1, 0, 1});
  ZoltTest::PutTlv(tlvs, 0x06, {0, 48});
  ZoltTest::PutTlv(tlvs, 0x0C, {0, 50});
  return tlvs;
}

// Gives a test a manager wired to a scripted session and service, a recording listener and a cache
// path in a folder of its own. The service notes the commands the manager sends, and the test
// plays the server by handing replies to Deliver with the context of the command they answer.
// Tests with several cases call TearDown and SetUp themselves to get a new manager for each case.
class StowbinManagerTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    ZoltTest::TCoreFixture::SetUp();
    // The service and listener live as long as the fixture, so when a test runs SetUp again, the
    // traces of the case before have to be wiped here.
    service.sent.clear();
    service.state = ConnectionState_Offline;
    service.startupCompletes = 0;
    listener.events.clear();
    // mkdtemp overwrites the six X characters in place, which is why this is a writable array and
    // not a string literal.
    char dir[] = "/tmp/stowbin_manager_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    folder = dir;
    path = folder + "/list.cache";
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_StowbinManager, IID_IStowbinManagerInternal,
                                       reinterpret_cast<void**>(&manager)),
              S_OK);
    ASSERT_EQ(manager->Init(&session, &service), S_OK);
    KVET::CComPtr<IListenable> listenable;
    ASSERT_EQ(manager->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable)), S_OK);
    ASSERT_EQ(listenable->RegisterListener(GUID_NULL, &listener), S_OK);
  }
  void TearDown() override {
    // SetUp can stop at a failed ASSERT before the manager exists, and TearDown still runs then.
    if (manager) {
      KVET::CComPtr<IListenable> listenable;
      manager->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable));
      // The listener is a plain member of the fixture and the next SetUp registers it again with a
      // new manager, so the old manager must let go of it first.
      listenable->UnregisterListener(GUID_NULL, &listener);
    }
    manager.Release();
    stowbin.Release();
    // The sent commands hold references to their contexts, which are dropped here before the core
    // is torn down.
    service.sent.clear();
    // The file goes first, because rmdir removes only an empty folder.
    std::remove(path.c_str());
    rmdir(folder.c_str());
    ZoltTest::TCoreFixture::TearDown();
  }

  // Widens byte by byte, which is right for ASCII only; the folder name made in SetUp is ASCII.
  std::u16string Path16() const { return std::u16string(path.begin(), path.end()); }
  // Has to come before start-up: once the service is online, InitStowbin answers E_UNEXPECTED.
  void UseCache() { ASSERT_EQ(manager->InitStowbin(nullptr, Path16().c_str()), S_OK); }
  void WriteFile(const TBodyBytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
  }
  // A missing file reads as empty bytes and not as a failure.
  TBodyBytes ReadFile() {
    std::ifstream in(path, std::ios::binary);
    return TBodyBytes(std::istreambuf_iterator<char>(in), {});
  }
  IServiceOwner* Owner() { return service.owner; }
  // Start-up through the rights reply and a full list reply of body.
  void StartWith(const TBody& body) {
    UseCache();
    // S_FALSE says that start-up is still pending; it ends when the service counts a completion,
    // after the list reply below.
    ASSERT_EQ(Owner()->OnStartup(&service, false), S_FALSE);
    service.state = ConnectionState_Online;
    service.Deliver(0x03, RightsReply(), nullptr);
    // At this point the last command sent is the list query, and its context ties the reply to it.
    service.Deliver(0x06, ZoltTest::WriteBody(body), service.sent.back().context);
    ASSERT_EQ(service.startupCompletes, 1);
    ASSERT_EQ(manager->GetStowbin(&stowbin), S_OK);
    // Cleared so that a test built on this sees its own commands from sent[0] on.
    service.sent.clear();
  }

  ZoltTest::TFakeStowbinService service;
  ZoltTest::TFakeStowbinSession session;
  TListener listener;
  KVET::CComPtr<IStowbinManagerInternal> manager;
  KVET::CComPtr<IStowbin> stowbin;
  std::string folder;
  std::string path;
};

// Start-up matrix: what the cache holds decides the first list command.
TEST_F(StowbinManagerTest, StartupMatrix) {
  // Six items are three fixed ones plus one group record and its two buddies. The timestamp 77 and
  // this count come back in the query expected below.
  TBody cached = ZoltTest::GenerateBody(1, 2, 0, 77);  // 6 items, no classes
  TBody empty;
  empty.timestamp = 55;
  struct SCase {
    const char* name;
    bool initStowbin;
    bool writeFile;
    TBodyBytes file;
    std::vector<uint16_t> subtypes;
    TBodyBytes query;
  } cases[] = {
      {"no InitStowbin", false, false, {}, {0x02}, {}},
      {"no cache file", true, false, {}, {0x02, 0x04}, {}},
      {"short file", true, true, {'Z', 'U', 'K'}, {0x02, 0x04}, {}},
      {"foreign header", true, true, Concat(TBodyBytes(16, 'x'), ZoltTest::WriteBody(cached)),
       {0x02, 0x04}, {}},
      {"cached list", true, true, Concat(kHeader, ZoltTest::WriteBody(cached)), {0x02, 0x05},
       {0, 0, 0, 77, 0, 6}},
      {"cached empty list", true, true, Concat(kHeader, ZoltTest::WriteBody(empty)),
       {0x02, 0x05}, {0, 0, 0, 55}},
  };
  // A usable cache leads to command 0x05 with the cached timestamp and item count: 0,0,0,77 and
  // then 0,6. An empty cached list sends the timestamp alone. With a missing, short or foreign
  // file the manager asks with 0x04 and no payload, and without InitStowbin it sends no list
  // command.
  for (SCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp once, so each round first drops that state. The last
    // round is torn down by the framework.
    TearDown();
    SetUp();
    if (c.writeFile) WriteFile(c.file);
    if (c.initStowbin) UseCache();
    EXPECT_EQ(Owner()->OnStartup(&service, false), S_FALSE);
    EXPECT_EQ(service.Subtypes(), c.subtypes);
    // One TLV: tag 0x000B, length 2 and a capability word of 0, since nothing was configured.
    EXPECT_EQ(service.sent[0].payload, (TBodyBytes{0, 0x0B, 0, 2, 0, 0}));
    EXPECT_TRUE(service.sent[0].bypass);
    if (c.subtypes.size() > 1) {
      EXPECT_EQ(service.sent[1].payload, c.query);
      EXPECT_TRUE(service.sent[1].bypass);
      // The reply is matched to its query by this object, so a list query without one could not be
      // answered.
      EXPECT_NE(service.sent[1].context.Get(), nullptr);
    }
    service.Deliver(0x03, RightsReply(), nullptr);
    // The rights reply ends start-up only where no list was asked for; otherwise the list answer
    // is still awaited.
    EXPECT_EQ(service.startupCompletes, c.initStowbin ? 0 : 1) << "rights reply";
    if (!c.initStowbin) {
      KVET::CComPtr<IStowbin> none;
      EXPECT_EQ(manager->GetStowbin(&none), E_UNEXPECTED);
      continue;
    }
    service.state = ConnectionState_Online;
    // A not-modified reply ends start-up in the rows that asked with 0x04 as well, where there was
    // no usable cached copy.
    service.Deliver(0x0F, {0, 0, 0, 0}, service.sent[1].context);
    EXPECT_EQ(service.startupCompletes, 1) << "not-modified reply";
  }
}

// A two-part reply with class records in both parts: the cache holds the merged body.
TEST_F(StowbinManagerTest, TwoPartReplyIsMergedIntoTheCache) {
  TBody first = ZoltTest::GenerateBody(1, 3, 2, 10);
  first.classes.push_back({1500, "One", {0x12, 0x34, 0x56, 0x78, 0x11, 0x11, 0x22, 0x22, 1, 2, 3, 4, 5, 6, 7, 8}, "u", {}});
  TBody second;
  second.timestamp = 99;
  // This class GUID differs from the first part's in a single byte, 0x79 against 0x78, which is
  // enough to make it a second class.
  second.classes.push_back({1501, "Two", {0x12, 0x34, 0x56, 0x79, 0x11, 0x11, 0x22, 0x22, 1, 2, 3, 4, 5, 6, 7, 8}, "", {}});
  second.items.push_back({"Group 1", 2, 0, 1, ZoltTest::OrderList({1})});
  second.items.push_back({"late buddy", 2, 1, 0, {}});
  // A body holds its classes before its items, so appending the second part's bytes to the first
  // would not give a valid body. The expected file has the classes of both parts, then the items
  // of both, and the timestamp 99 of the last part in place of 10.
  TBody merged = first;
  merged.classes.insert(merged.classes.end(), second.classes.begin(), second.classes.end());
  merged.items.insert(merged.items.end(), second.items.begin(), second.items.end());
  merged.timestamp = 99;

  UseCache();
  Owner()->OnStartup(&service, false);
  service.state = ConnectionState_Online;
  service.Deliver(0x03, RightsReply(), nullptr);
  // Both parts answer the same query, so they carry the same context.
  IUnknown* query = service.sent[1].context;
  // The last argument says that more parts follow. Until the closing part arrives, start-up must
  // not complete.
  service.Deliver(0x06, ZoltTest::WriteBody(first), query, true);
  EXPECT_EQ(service.startupCompletes, 0);
  service.Deliver(0x06, ZoltTest::WriteBody(second), query, false);
  EXPECT_EQ(service.startupCompletes, 1);
  EXPECT_EQ(ReadFile(), Concat(kHeader, ZoltTest::WriteBody(merged)));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mode is checked exactly: the cache file may be read and written by its owner and by nobody
  // else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(manager->GetStowbin(&stowbin), S_OK);
  int32_t classes = 0;
  stowbin->GetNumClasses(&classes);
  EXPECT_EQ(classes, 2);
}

// A reply that does not load, or a part that cannot be merged, leaves the cache as it was
// and start-up pending.
TEST_F(StowbinManagerTest, BadReplyIsNotCached) {
  const TBodyBytes before = Concat(kHeader, ZoltTest::WriteBody(ZoltTest::GenerateBody(1, 1, 0, 5)));
  TBodyBytes whole = ZoltTest::WriteBody(ZoltTest::GenerateBody(2, 3, 0, 8));
  TBodyBytes cut = whole;
  // Nine bytes are the four of the closing timestamp and five more, so the cut ends inside the
  // last item record.
  cut.erase(cut.end() - 9, cut.end());
  // In the middle case the closing part is whole, which must not make up for the broken part
  // before it.
  const std::vector<TBodyBytes> replies[] = {{cut}, {cut, whole}, {whole, cut}};
  for (const std::vector<TBodyBytes>& parts : replies) {
    SCOPED_TRACE(parts.size() == 1 ? "one cut part" : parts[0] == cut ? "cut first" : "cut last");
    TearDown();
    SetUp();
    WriteFile(before);
    UseCache();
    Owner()->OnStartup(&service, false);
    service.state = ConnectionState_Online;
    for (size_t i = 0; i < parts.size(); ++i) {
      // Marks every part but the last as having a successor, so a single part counts as a complete
      // reply.
      service.Deliver(0x06, parts[i], service.sent[1].context, i + 1 < parts.size());
    }
    EXPECT_EQ(service.startupCompletes, 0);
    EXPECT_EQ(ReadFile(), before);
  }
}

// Not modified: the cached copy is used as it is.
TEST_F(StowbinManagerTest, NotModifiedUsesTheCachedCopy) {
  WriteFile(Concat(kHeader, ZoltTest::WriteBody(ZoltTest::GenerateBody(2, 4, 1, 31))));
  UseCache();
  Owner()->OnStartup(&service, false);
  service.state = ConnectionState_Online;
  service.Deliver(0x03, RightsReply(), nullptr);
  // Carries no list, so the count checked below can only come from the file written at the start.
  service.Deliver(0x0F, {0, 0, 0, 31}, service.sent[1].context);
  EXPECT_EQ(service.startupCompletes, 1);
  ASSERT_EQ(manager->GetStowbin(&stowbin), S_OK);
  int32_t items = 0;
  stowbin->GetTotalNumItems(&items);
  // Three fixed items, one root user, and two groups that each count their own record and four
  // buddies: 14.
  EXPECT_EQ(items, 3 + 1 + 2 * 5);
}

// An error answering the list query completes start-up without a list.
TEST_F(StowbinManagerTest, ListQueryErrorCompletesWithoutList) {
  UseCache();
  Owner()->OnStartup(&service, false);
  service.state = ConnectionState_Online;
  service.Deliver(0x01, {0, 5}, nullptr);  // answers the rights query: ignored
  EXPECT_EQ(service.startupCompletes, 0);
  // The list query alone decides here: the rights query was answered with an error and start-up
  // still completes once the list query has timed out.
  Owner()->OnTimeout(&service, 2, service.sent[1].context);
  EXPECT_EQ(service.startupCompletes, 1);
  KVET::CComPtr<IStowbin> none;
  // A different code from the E_UNEXPECTED given when InitStowbin was never called: a list was
  // asked for here, but none arrived.
  EXPECT_EQ(manager->GetStowbin(&none), static_cast<HRESULT>(0x80040203));
}

TEST_F(StowbinManagerTest, RightsLimits) {
  service.Deliver(0x03, RightsReply(), nullptr);
  int32_t value = 0;
  manager->GetMaxItemNameLen(&value);
  EXPECT_EQ(value, 48);
  manager->GetMaxItemsPerGroup(&value);
  EXPECT_EQ(value, 50);
  manager->GetMaxClassAttributesLen(&value);
  EXPECT_EQ(value, 200);
  // The class number sits in the low part of the first GUID field: 1 for groups, 0 for buddies and
  // 0x11, or 17, for the last one, which lies past the six limits in the reply and so reads as 0.
  const GUID group = {0x200A0001, 0xA289, 0x11D3, {0xA5, 0x2D, 0x00, 0x10, 0x83, 0x34, 0x1C, 0xFA}};
  const GUID buddy = {0x200A0000, 0xA289, 0x11D3, {0xA5, 0x2D, 0x00, 0x10, 0x83, 0x34, 0x1C, 0xFA}};
  const GUID beyond = {0x200A0011, 0xA289, 0x11D3, {0xA5, 0x2D, 0x00, 0x10, 0x83, 0x34, 0x1C, 0xFA}};
  EXPECT_EQ(manager->GetMaxItemsOfClass(group, &value), S_OK);
  EXPECT_EQ(value, 4);  // the root group takes one place
  manager->GetMaxItemsOfClass(buddy, &value);
  EXPECT_EQ(value, 100);
  manager->GetMaxItemsOfClass(beyond, &value);
  EXPECT_EQ(value, 0);
  // A GUID outside this numbered family has no class number to look up, so the answer is S_FALSE
  // with a limit of 0.
  EXPECT_EQ(manager->GetMaxItemsOfClass(CLSID_Stowbin, &value), S_FALSE);
  EXPECT_EQ(value, 0);
  // Without TLV 6 the name length is 97; a half-life of 0 is not taken.
  TBodyBytes bare;
  ZoltTest::PutTlv(bare, 0x09, {0, 0, 0, 0});
  // A second rights reply replaces the first. The name length does not stay at 48 when its TLV is
  // missing but goes back to the default.
  service.Deliver(0x03, bare, nullptr);
  manager->GetMaxItemNameLen(&value);
  EXPECT_EQ(value, 97);
  double score = 0;
  session.hostTime = 1000000;
  // The event lies 259200 seconds back, three days. The score halves from 8 to 4, so three days is
  // the half-life in force when the reply offers 0.
  manager->ComputeFrequencyScore(8.0, 1000000 - 259200, &score);
  EXPECT_DOUBLE_EQ(score, 4.0);
}

TEST_F(StowbinManagerTest, FrequencyDecay) {
  TBodyBytes rights;
  ZoltTest::PutTlv(rights, 0x09, {0, 0, 0x0E, 0x10});  // one hour
  service.Deliver(0x03, rights, nullptr);
  session.hostTime = 50000;
  double score = 0;
  // The score halves once for each half-life that has passed: 3600 seconds turn 10 into 5, and
  // 7200 seconds turn it into 2.5.
  ASSERT_EQ(manager->ComputeFrequencyScore(10.0, 50000 - 3600, &score), S_OK);
  EXPECT_DOUBLE_EQ(score, 5.0);
  manager->ComputeFrequencyScore(10.0, 50000 - 7200, &score);
  EXPECT_DOUBLE_EQ(score, 2.5);
  // The time lies one second after the host's. An age below zero must not raise the score, so 10
  // stays 10.
  manager->ComputeFrequencyScore(10.0, 50001, &score);
  EXPECT_DOUBLE_EQ(score, 10.0);
}

TEST_F(StowbinManagerTest, ConfigurationOnlyBeforeStart) {
  int32_t low = 0;
  int32_t high = 0;
  manager->EnableAuthorization();
  manager->EnableInteropNames();
  Owner()->GetSupportedProtocolVersions(&low, &high);
  EXPECT_EQ(high, 4);
  ASSERT_EQ(manager->SetCapsFlags(0x100), S_OK);  // replaces the whole word
  Owner()->GetSupportedProtocolVersions(&low, &high);
  // The highest version follows from the capability flags: 4 with both features enabled, and 1
  // after they were overwritten.
  EXPECT_EQ(high, 1);
  Owner()->OnStartup(&service, false);
  // The word on the wire is 0x0180, so it holds more than the 0x0100 handed to SetCapsFlags.
  EXPECT_EQ(service.sent[0].payload, (TBodyBytes{0, 0x0B, 0, 2, 0x01, 0x80}));
  service.state = ConnectionState_Online;
  // With start-up begun and the service online, configuration calls are refused, because the
  // capabilities have already been sent.
  EXPECT_EQ(manager->SetCapsFlags(1), E_UNEXPECTED);
  EXPECT_EQ(manager->EnableAuthorization(), E_UNEXPECTED);
  EXPECT_EQ(manager->InitStowbin(nullptr, u"x"), E_UNEXPECTED);
}

TEST_F(StowbinManagerTest, AuthorizationCommands) {
  ASSERT_EQ(manager->AcceptAuthorizationRequest(u"Bob"), S_OK);
  EXPECT_EQ(service.sent.back().subtype, 0x1A);
  EXPECT_EQ(service.sent.back().payload, AuthBytes(u"Bob", 1, u""));
  // This command ends after the name. The missing message is reported as empty text, while the
  // next one carries a length of 2 and "hi".
  service.Deliver(0x1C, {3, 'A', 'n', 'n'}, nullptr);
  service.Deliver(0x1C, {3, 'A', 'n', 'n', 0, 2, 'h', 'i'}, nullptr);
  // The accept byte picks the event: 0 reports a rejection and 1 an acceptance, both under subtype
  // 0x1B.
  service.Deliver(0x1B, AuthBytes(u"Ann", 0, u"no"), nullptr);
  service.Deliver(0x1B, AuthBytes(u"Ann", 1, u""), nullptr);
  // The name claims three characters and two follow.
  service.Deliver(0x19, {3, 'A', 'n'}, nullptr);  // cut: nothing reported
  EXPECT_EQ(listener.events,
            (std::vector<std::string>{"added:empty", "added:text", "rejected", "accepted"}));
  KVET::CComPtr<IStringList> names;
  CreateStringList(&names);
  // An empty name list is not an error, but there is nothing to report, hence S_FALSE.
  EXPECT_EQ(manager->ReportInteraction(1, names), S_FALSE);
  names->AddString(u"ab");
  ASSERT_EQ(manager->ReportInteraction(2, names), S_OK);
  EXPECT_EQ(service.sent.back().subtype, 0x37);
  EXPECT_EQ(service.sent.back().payload, (TBodyBytes{2, 1, 0, 2, 'a', 'b', 0, 0}));
}


// Status reply bytes for the given codes.
TBodyBytes Status(std::initializer_list<uint16_t> codes) {
  // The high byte comes first: code 14 becomes 0, 14.
  TBodyBytes out;
  for (uint16_t code : codes) {
    out.push_back(static_cast<uint8_t>(code >> 8));
    out.push_back(static_cast<uint8_t>(code));
  }
  return out;
}

// Buddies with long names, so that 150 of them pass one command's limit.
TBody LongNameBody() {
  // Three groups of 60 buddies give 180 to draw on, enough for the 150 updates used below. The
  // timestamp 12 is the one that a later not-modified reply repeats.
  TBody body = ZoltTest::GenerateBody(3, 60, 4, 12);
  for (ZoltTest::TBodyItem& item : body.items) {
    // Adds 31 characters to a buddy's name, 4650 bytes over 150 records.
    if (item.classNumber == 0) item.name += " with a rather long padded name";
  }
  return body;
}

// Starts from a manager that is online with the long-named list loaded and no commands recorded,
// so that sent holds nothing but the change commands of the test.
class StowbinCommitTest : public StowbinManagerTest {
 protected:
  void SetUp() override {
    StowbinManagerTest::SetUp();
    StartWith(LongNameBody());
  }
  // Both numbers are zero-based positions in the copy and not the ids stored in the records. The
  // returned pointer keeps the item alive for the caller.
  KVET::CComPtr<IStowerItem> Buddy(int32_t group, int32_t index) {
    KVET::CComPtr<IStowerGroup> g;
    stowbin->GetGroup(group, &g);
    KVET::CComPtr<IStowerItem> item;
    g->GetItem(index, &item);
    return item;
  }
  // Answers every change command from sent[from] on with zero codes (more codes than
  // records: the extra ones are not read).
  void AnswerAll(size_t from = 0) {
    // The contexts are copied out before the first Deliver, so the loop that answers does not
    // depend on the list of sent commands staying unchanged.
    std::vector<KVET::CComPtr<IUnknown>> contexts;
    for (size_t i = from; i < service.sent.size(); ++i) {
      // Leaves out the cluster marks 0x11 and 0x12, which get no status reply.
      if (service.sent[i].subtype >= 0x08 && service.sent[i].subtype <= 0x0D) {
        contexts.push_back(service.sent[i].context);
      }
    }
    // 400 bytes are 200 codes of two bytes, more than the 150 records that the largest commit here
    // sends.
    for (auto& context : contexts) service.Deliver(0x0E, TBodyBytes(400, 0), context);
  }
  // Hands Transact a number of existing buddies, deletes first and then updates, counted through
  // the groups from position first. With 150 updates from 0 it takes groups 0 and 1 whole and 30
  // buddies of group 2. The total must stay within the 180 that LongNameBody makes.
  HRESULT TransactItems(int32_t deletes, int32_t updates, bool more, int32_t first = 0) {
    // The lists below hold bare pointers, so these references keep the items alive until Transact
    // returns.
    std::vector<KVET::CComPtr<IStowerItem>> held;
    std::vector<IStowerItem*> lists[3];
    // The arrays are indexed by kind of change: 1 is updates and 2 is deletes. Index 0 stays empty
    // here.
    int32_t wanted[3] = {0, updates, deletes};
    int32_t next = first;
    for (int32_t kind = 2; kind >= 1; --kind) {
      for (int32_t i = 0; i < wanted[kind]; ++i, ++next) {
        // The 60 has to match the group size in LongNameBody, or the positions run past the end of
        // a group.
        held.push_back(Buddy(next / 60, next % 60));
        lists[kind].push_back(held.back().Get());
      }
    }
    int32_t classCounts[3] = {};
    IStowerClass** classes[3] = {};
    int32_t itemCounts[3] = {0, updates, deletes};
    IStowerItem** items[3] = {nullptr, lists[1].data(), lists[2].data()};
    return manager->Transact(classCounts, classes, itemCounts, items, more, false);
  }
};

// The wire sequences of one Transact call, then completion on the status replies.
TEST_F(StowbinCommitTest, WireSequences) {
  // A single change goes out bare, while several are wrapped between 0x11 and 0x12 with the
  // deletes ahead of the updates. When more is announced, the cluster is opened but not closed.
  // Too many records for one command are split over two, inside the same cluster.
  struct SCase {
    const char* name;
    int32_t deletes;
    int32_t updates;
    bool more;
    std::vector<uint16_t> subtypes;
    // This is not the number of commands sent: the row with 150 updates expects 3 here, yet four
    // commands go out.
    int32_t rateCount;
  } cases[] = {
      {"one change", 0, 1, false, {0x09}, 1},
      {"two changes", 1, 1, false, {0x11, 0x0A, 0x09, 0x12}, 4},
      {"more to come", 0, 1, true, {0x11, 0x09}, 7},
      {"over one command", 0, 150, false, {0x11, 0x09, 0x09, 0x12}, 3},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    service.sent.clear();
    listener.events.clear();
    ASSERT_EQ(TransactItems(c.deletes, c.updates, c.more), S_OK);
    EXPECT_EQ(service.Subtypes(), c.subtypes);
    EXPECT_EQ(service.lastPossibleCount, c.rateCount);
    for (const ZoltTest::SSentKemo& kemo : service.sent) {
      // No payload may exceed 8182 bytes, which is what forces the split in the last row.
      EXPECT_LE(kemo.payload.size() + 10, 8192u);
    }
    EXPECT_EQ(TransactItems(0, 1, false), E_UNEXPECTED) << "busy while waiting";
    AnswerAll();
    // With more announced, the answers free the manager for the next call, but the commit is not
    // reported as complete. The second call takes a buddy not used before and adds 0x09 and 0x12
    // without a new 0x11, as the cluster is still open.
    if (c.more) {
      EXPECT_TRUE(listener.events.empty());
      const size_t before = service.sent.size();
      ASSERT_EQ(TransactItems(0, 1, false, 5), S_OK);
      const std::vector<uint16_t> all = service.Subtypes();
      EXPECT_EQ(std::vector<uint16_t>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
                (std::vector<uint16_t>{0x09, 0x12}));
      // Answers just the commands of the second call, because the earlier ones have had their
      // replies.
      AnswerAll(before);
    }
    // One event for the whole commit, even where it took two calls or several commands.
    EXPECT_EQ(listener.events, (std::vector<std::string>{"complete"}));
  }
  service.sent.clear();
  int32_t none[3] = {};
  IStowerClass** classes[3] = {};
  IStowerItem** items[3] = {};
  // With no changes at all there is nothing to send or to wait for, so the result is S_FALSE and
  // no cluster is opened.
  EXPECT_EQ(manager->Transact(none, classes, none, items, false, false), S_FALSE);
  EXPECT_TRUE(service.sent.empty());
  // The manager asks the service before it sends anything. When refused, the whole call fails and
  // no part of the commit is left on the wire.
  service.possibleToSend = S_FALSE;
  EXPECT_EQ(TransactItems(0, 2, false), static_cast<HRESULT>(0x80040210));
  EXPECT_TRUE(service.sent.empty());
}

// A send that fails once the commit's first command went out: Transact keeps the
// records (0), and those that did not go out fail at the completion, beside the answers
// of those that did.
TEST_F(StowbinCommitTest, RecordsThatCannotFollowTheirCommitFailAtItsCompletion) {
  service.failSendsFrom = 2;  // the cluster start and the first command go out
  ASSERT_EQ(TransactItems(0, 150, false), S_OK);
  ASSERT_EQ(service.Subtypes(), (std::vector<uint16_t>{0x11, 0x09}));
  std::vector<ZoltTest::TBodyItem> carried;
  // Decodes the command that did go out to learn how many records it took, so the test does not
  // depend on where the manager splits.
  ASSERT_TRUE(ZoltTest::ReadItemRecords(service.sent[1].payload, carried));
  // Without this, a list that fits one command would leave no unsent records, and the checks below
  // would prove nothing.
  ASSERT_LT(carried.size(), 150u);
  EXPECT_TRUE(listener.events.empty());
  AnswerAll();
  EXPECT_EQ(listener.events, (std::vector<std::string>{"error"}));
  // The commands that went out are answered with zero codes, so the failures counted are exactly
  // the records that never left.
  EXPECT_EQ(listener.lastItemChanges, static_cast<int32_t>(150 - carried.size()));
  service.failSendsFrom = -1;
  // Acceptance also shows that the manager no longer waits for the commands it could not send.
  EXPECT_EQ(TransactItems(0, 1, false), S_OK) << "the commit is over";
}

// Status codes through the copy's own commit: refused deletes come back.
TEST_F(StowbinCommitTest, StatusRepliesRollBackRefusedChanges) {
  const GUID kinds[3] = {SBID_Deny, SBID_Permit, SBID_Ignore};
  const char16_t* names[3] = {u"root user 0", u"root user 1", u"root user 2"};
  struct SCase {
    const char* name;
    TBodyBytes reply;
    uint16_t subtype;
    std::vector<bool> present;  // after completion
    std::string event;
    int32_t failed;
  } cases[] = {
      {"codes 0 14 0", Status({0, 14, 0}), 0x0E, {false, true, false}, "error", 1},
      {"too few codes", Status({0}), 0x0E, {false, true, true}, "error", 2},
      {"all accepted", Status({0, 0, 0}), 0x0E, {false, false, false}, "complete", -1},
      {"error reply", {0, 4}, 0x01, {true, true, true}, "error", 3},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    for (int32_t i = 0; i < 3; ++i) ASSERT_EQ(stowbin->RemoveRootItem(names[i], kinds[i]), S_OK);
    ASSERT_EQ(stowbin->Commit(), S_OK);
    // Three deletes of different kinds share one command, so a single reply with three codes
    // settles them.
    ASSERT_EQ(service.Subtypes(), (std::vector<uint16_t>{0x11, 0x0A, 0x12}));
    KVET::CComPtr<IUnknown> context = service.sent[1].context;
    service.Deliver(0x01, {0, 29}, context, true);  // progress: the answer follows
    EXPECT_TRUE(listener.events.empty());
    service.Deliver(c.subtype, c.reply, context);
    EXPECT_EQ(listener.events, (std::vector<std::string>{c.event}));
    if (c.failed >= 0) {
      EXPECT_EQ(listener.lastItemChanges, c.failed);
    }
    for (int32_t i = 0; i < 3; ++i) {
      KVET::CComPtr<IStowerItem> item;
      EXPECT_EQ(stowbin->GetRootItem(names[i], kinds[i], &item) == S_OK, c.present[i]) << i;
    }
  }
}

// A start-up that replaces the copy while its commit waits: the answers reach neither
// copy (the new one knows none of those records), and the commit still ends as failed.
TEST_F(StowbinCommitTest, AnswersForAReplacedCopyTouchNoCopy) {
  ASSERT_EQ(stowbin->RemoveRootItem(u"root user 0", SBID_Deny), S_OK);
  ASSERT_EQ(stowbin->RemoveRootItem(u"root user 1", SBID_Permit), S_OK);
  ASSERT_EQ(stowbin->Commit(), S_OK);
  ASSERT_EQ(service.Subtypes(), (std::vector<uint16_t>{0x11, 0x0A, 0x12}));
  // Held here because the list of sent commands, which also refers to it, is cleared next.
  KVET::CComPtr<IUnknown> change = service.sent[1].context;
  service.sent.clear();
  Owner()->OnStartup(&service, false);  // the copy from the cache file replaces it
  // The last command is the new start-up's list query. Not modified means that the copy read from
  // the cache file becomes the current one.
  service.Deliver(0x0F, {0, 0, 0, 12}, service.sent.back().context);
  KVET::CComPtr<IStowbin> current;
  ASSERT_EQ(manager->GetStowbin(&current), S_OK);
  // The rest of the test means something only if the manager now holds a different copy.
  ASSERT_NE(current.Get(), stowbin.Get());
  int32_t before = 0;
  current->GetTotalNumItems(&before);
  // On the old copy the 14 would bring the first removed item back. Here it must change neither
  // the item count nor the dirty state of the new copy.
  service.Deliver(0x0E, Status({14, 0}), change);
  EXPECT_EQ(listener.events, (std::vector<std::string>{"error"}));
  int32_t after = 0;
  current->GetTotalNumItems(&after);
  EXPECT_EQ(after, before);
  EXPECT_EQ(current->IsDirty(), S_FALSE) << "no change of the old copy came back here";
}

// A timed-out command fails its records; a shut-down waits for the completion.
TEST_F(StowbinCommitTest, TimeoutAndPendingShutdown) {
  ASSERT_EQ(TransactItems(0, 1, false), S_OK);
  // S_FALSE holds the shut-down back while the change is unanswered. Once the timeout has ended
  // the commit, the service is told that shut-down is complete, and asking again gives S_OK at
  // once.
  EXPECT_EQ(Owner()->OnShutdown(&service), S_FALSE);
  // One update is sent without cluster marks, so sent[0] is the change command itself.
  Owner()->OnTimeout(&service, 3, service.sent[0].context);
  EXPECT_EQ(listener.events.size(), 1u);
  EXPECT_EQ(service.shutdownCompletes, 1);
  EXPECT_EQ(Owner()->OnShutdown(&service), S_OK);
}

// Reflected changes: a cluster is applied at its end, a lone change at once.
TEST_F(StowbinCommitTest, ReflectedChanges) {
  // An item record: name length 8, the name "new pal1", group 1, item 200, class 0 and an
  // attribute length of 0, with the numbers as U16.
  TBodyBytes record = {0, 8, 'n', 'e', 'w', ' ', 'p', 'a', 'l', '1', 0, 1, 0, 200, 0, 0, 0, 0};
  service.Deliver(0x11, {}, nullptr);
  service.Deliver(0x08, record, nullptr);
  EXPECT_TRUE(listener.events.empty());
  service.Deliver(0x12, {}, nullptr);
  EXPECT_EQ(listener.events, (std::vector<std::string>{"change"}));
  // Bytes 9 and 13 are the last character of the name and the low byte of the item id, so this
  // becomes "new pal2" with id 201, a second item and not a repeat of the first.
  record[9] = '2';
  record[13] = 201;
  service.Deliver(0x08, record, nullptr);
  service.Deliver(0x12, {}, nullptr);  // no cluster open: ignored
  // Two events in total: one for the closed cluster and one for the lone change. The stray end
  // mark added none.
  EXPECT_EQ(listener.events, (std::vector<std::string>{"change", "change"}));
  KVET::CComPtr<IStowerGroup> group;
  stowbin->GetGroup(0, &group);
  // Both ways in must leave the item in the copy, not just raise the event.
  for (const char16_t* name : {u"new pal1", u"new pal2"}) {
    KVET::CComPtr<IStowerItem> item;
    EXPECT_EQ(group->GetItemByName(name, &item), S_OK);
  }
}

}  // namespace
