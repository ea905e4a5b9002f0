// Statistics records and the NAT probe: the record's properties, its wire form and the
// UTF-8 limits of name and value; the probe over a NAT-mapper double registered over
// CLSID_DatagramNatMapper (answer sequences to verdicts and request flags, the server
// text), and, through a signed-on session, one probe per sign-on whose verdict and the
// host's records reach the PELAN server's statistics family.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "client/session/qel_nat_detect.h"
#include "client/session/qel_stats.h"
#include "interfaces/peer_nat.h"
#include "interfaces/qel_stats.h"
#include "interfaces/session_connection.h"
#include "tests/support/component_doubles.h"
#include "tests/support/pelan_stats_service.h"
#include "tests/support/pelan_test_servers.h"
#include "tests/support/qel_fixture.h"
#include "tests/support/qel_prefs_hook.h"
#include "tests/support/qel_signon_doubles.h"

namespace {

using PelanTest::Bytes;
using QELOS::TQelNatDetect;
using QELOS::TQelPtr;
using QELOS::TQelSession;
using QELOS::TQelStats;

// Tests statistics records and the NAT probe in three steps. Records are filled through their
// properties and their buffer is compared with bytes built by Record. The probe is then driven by
// hand: Start sends a request to TMapperDouble, and Answer calls back into the probe, which sends
// its next request or settles on a verdict. Last, a session signed on to local test servers runs
// the probe and reports the verdict. The mapper double belongs to the fixture, so all references
// to it must be gone when TearDown checks its count.
VARIANT Str(const std::u16string& text) {
  VARIANT out;
  DwemVarInit(&out);
  out.vt = VT_BSTR;
  out.bstrVal = QuibAllocString(text.c_str());
  return out;
}

VARIANT I4(int32_t value) {
  VARIANT out;
  DwemVarInit(&out);
  out.vt = VT_I4;
  out.lVal = value;
  return out;
}

// Reads by index and not from the current position, so the buffer needs no rewinding first.
Bytes BufferBytes(IBuffer* buffer) {
  Bytes out;
  int32_t total = 0;
  buffer->GetTotalBytes(&total);
  for (int32_t i = 0; i < total; ++i) {
    uint8_t byte = 0;
    buffer->GetU08AtPosition(i, &byte);
    out.push_back(byte);
  }
  return out;
}

// Layout: type byte, one-byte name count, name, the 16-bit number 1, 16-bit value count, value.
// "natType" with "Full cone NAT" gives 1 + 1 + 7 + 2 + 2 + 13 = 26 bytes. The counts are cut to
// their width by the casts, so callers must keep a name within 255 bytes.
Bytes Record(uint8_t type, const std::string& name, const std::string& value) {
  Bytes out = {type, static_cast<uint8_t>(name.size())};
  out.insert(out.end(), name.begin(), name.end());
  PelanTest::PutU16(out, 1);
  PelanTest::PutU16(out, static_cast<uint16_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

class QelStatsTest : public QelTest::TQelFixture {
 protected:
  // Takes over the value and frees it after the call, so a test can pass Str(...) directly in an
  // expectation.
  HRESULT Put(IQelStats* stats, QelStatsProp id, VARIANT value) {
    HRESULT hr = stats->put_Property(id, value);
    DwemVarClear(&value);
    return hr;
  }
  std::u16string Get(IQelStats* stats, QelStatsProp id) {
    VARIANT value;
    DwemVarInit(&value);
    EXPECT_EQ(stats->get_Property(id, &value), S_OK);
    // The text is copied out before the variant's string is freed. A value of another type becomes
    // a marker that matches no expected text.
    std::u16string text = value.vt == VT_BSTR ? value.bstrVal : u"<not a string>";
    DwemVarClear(&value);
    return text;
  }
};

// QelCreateObject makes records by interface id; the defaults give the documented form.
TEST_F(QelStatsTest, NatTypeRecordHasItsWireForm) {
  IQelStats* stats = nullptr;
  ASSERT_EQ(QelCreateObject(GUID_NULL, IID_IQelStats, reinterpret_cast<void**>(&stats)), S_OK);
  VARIANT value;
  DwemVarInit(&value);
  EXPECT_EQ(stats->get_Property(QelStatsProp_Type, &value), S_OK);
  EXPECT_EQ(value.vt, VT_UI1);
  EXPECT_EQ(value.bVal, 3);
  // The variant is reused without clearing because the numbers read into it own no memory.
  EXPECT_EQ(stats->get_Property(QelStatsProp_Version, &value), S_OK);
  EXPECT_EQ(value.vt, VT_I4);
  EXPECT_EQ(value.lVal, 1);
  EXPECT_EQ(stats->get_Property(static_cast<QelStatsProp>(4), &value), E_INVALIDARG);
  EXPECT_EQ(Put(stats, static_cast<QelStatsProp>(4), I4(1)), E_INVALIDARG);

  ASSERT_EQ(Put(stats, QelStatsProp_Name, Str(u"natType")), S_OK);
  ASSERT_EQ(Put(stats, QelStatsProp_Value, Str(u"Full cone NAT")), S_OK);
  // Not released separately: the one Release at the end of the test covers both pointers to the
  // record.
  TQelStats* own = TQelStats::FromUnknown(stats);
  ASSERT_NE(own, nullptr);
  TQelPtr<IBuffer> bytes;
  ASSERT_EQ(own->GetBuffer(bytes.Out()), S_OK);
  EXPECT_EQ(BufferBytes(bytes.Get()), Record(3, "natType", "Full cone NAT"));
  EXPECT_EQ(own->GetBuffer(nullptr), E_POINTER);

  // Numbers are converted to the field's width; one that does not fit is refused.
  EXPECT_EQ(Put(stats, QelStatsProp_Type, I4(4)), S_OK);
  // The type is one byte. 300 must fail and leave 4 in place, not wrap round to 44.
  EXPECT_NE(Put(stats, QelStatsProp_Type, I4(300)), S_OK);
  EXPECT_EQ(stats->get_Property(QelStatsProp_Type, &value), S_OK);
  EXPECT_EQ(value.bVal, 4);
  stats->Release();
}

// The wire counts the name and value in UTF-8 bytes: 200 two-byte characters do not
// fit the name's 255, and the old text stays.
TEST_F(QelStatsTest, TextsLongerThanTheirWireCountsAreRefused) {
  TQelStats* stats = nullptr;
  ASSERT_EQ(TQelStats::Create(&stats), S_OK);
  ASSERT_EQ(Put(stats, QelStatsProp_Name, Str(u"kept")), S_OK);
  // The texts are counted in UTF-8 bytes, not characters: 128 two-byte characters make 256, one
  // more than a byte can count, and 21846 three-byte characters make 65538, more than 16 bits can
  // count.
  struct Case {
    QelStatsProp id;
    std::u16string text;
    HRESULT result;
  } cases[] = {
      {QelStatsProp_Name, std::u16string(200, u'\u00e9'), QEL_E_TOO_LARGE},
      {QelStatsProp_Name, std::u16string(128, u'\u00e9'), QEL_E_TOO_LARGE},  // 256 bytes
      {QelStatsProp_Name, std::u16string(256, u'a'), QEL_E_TOO_LARGE},
      {QelStatsProp_Value, std::u16string(21846, u'\u20ac'), QEL_E_TOO_LARGE},  // 65538 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    EXPECT_EQ(Put(stats, c.id, Str(c.text)), c.result);
  }
  EXPECT_EQ(Get(stats, QelStatsProp_Name), u"kept");
  // The longest texts of these characters that fit: 127 * 2 = 254 bytes for the name and 21845 * 3
  // = 65535 for the value, exactly the 16-bit limit.
  EXPECT_EQ(Put(stats, QelStatsProp_Name, Str(std::u16string(127, u'\u00e9'))), S_OK);
  EXPECT_EQ(Put(stats, QelStatsProp_Value, Str(std::u16string(21845, u'\u20ac'))), S_OK);
  TQelPtr<IBuffer> bytes;
  ASSERT_EQ(stats->GetBuffer(bytes.Out()), S_OK);
  int32_t total = 0;
  bytes->GetTotalBytes(&total);
  // Type, name count, name, 16-bit number, value count and value, 65795 bytes together. A count
  // taken in characters would fall short of this.
  EXPECT_EQ(total, 1 + 1 + 254 + 2 + 2 + 65535);
  stats->Release();
}

// A NAT mapper double: it records the configuration, each request and each release,
// and keeps the requestor of the last request until it is answered or released.
class TMapperDouble : public IDatagramNatMapper {
 public:
  struct SRequest {
    uint16_t localPort;
    NatMappingFlags flags;
  };
  ~TMapperDouble() { Drop(); }
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_INatMapper && iid != IID_IDatagramNatMapper)
      return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IDatagramNatMapper*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return static_cast<uint32_t>(++refs); }
  // Only counts and does not delete, since the double is a member of the fixture. The fixture
  // reads the count at the end to find references that were not given back.
  uint32_t Release() override { return static_cast<uint32_t>(--refs); }
  HRESULT RequestMapping(INatMappingRequestor* asker, uint16_t localPort, const char16_t*, uint16_t,
                         NatMappingFlags flags, IUnknown*) override {
    // Noted before the refusal, so a refused request is counted too.
    requests.push_back({localPort, flags});
    if (refuse) return E_FAIL;
    // Only one requestor is kept. A new request gives back the reference to the one before it.
    Drop();
    requestor = asker;
    requestor->AddRef();
    return S_OK;
  }
  HRESULT UpdateRemoteAddress(uint16_t, const char16_t*, uint16_t) override { return E_NOTIMPL; }
  HRESULT ReleaseMapping(uint16_t localPort) override {
    released.push_back(localPort);
    return S_OK;
  }
  HRESULT Init(const char16_t* text, uint16_t serverPort, const char16_t* local) override {
    // Null texts become empty ones, so that tests can compare them as strings.
    server = text ? text : u"";
    port = serverPort;
    localInterface = local ? local : u"";
    return S_OK;
  }
  // Answers the request waiting (a port of 0: an error).
  void Answer(uint16_t localPort, const char16_t* host, uint16_t mappedPort) {
    // The requestor is moved out before the callback, because the probe may send its next request
    // from inside it. That call stores a new requestor in the same member, and Drop would
    // otherwise release the one being answered.
    INatMappingRequestor* asker = requestor;
    requestor = nullptr;
    ASSERT_NE(asker, nullptr);
    if (mappedPort != 0)
      asker->OnMappingComplete(localPort, nullptr, host, mappedPort);
    else
      asker->OnMappingError(localPort, nullptr);
    // Released only after the callback has returned, so the probe stays alive while it handles the
    // answer.
    asker->Release();
  }
  void Drop() {
    if (requestor) requestor->Release();
    requestor = nullptr;
  }

  int refs = 0;
  bool refuse = false;
  std::u16string server;
  // Does not start at 0, so a case that expects port 0 cannot pass before Init has run.
  uint16_t port = 1;
  std::u16string localInterface;
  std::vector<SRequest> requests;
  std::vector<uint16_t> released;
  INatMappingRequestor* requestor = nullptr;
};

class QelNatDetectTest : public QelTest::TQelFixture {
 protected:
  void SetUp() override {
    TQelFixture::SetUp();
    // From here on, creating the mapper class hands out m_mapper, so the probe talks to the
    // double.
    m_override = std::make_unique<ZoltTest::TClassOverride>(CLSID_DatagramNatMapper, &m_mapper);
    m_session = NewSession();
    ASSERT_NE(m_session, nullptr);
  }
  void TearDown() override {
    // A waiting request holds its probe, so it is dropped first, then the session and the
    // override. Only then can the mapper's count be expected to be 0.
    m_mapper.Drop();
    if (m_session) m_session->Release();
    m_override.reset();
    EXPECT_EQ(m_mapper.refs, 0);
    TQelFixture::TearDown();
  }
  // The caller owns the returned reference and passes it to Adopt. The pointer is null when Create
  // fails.
  TQelNatDetect* NewProbe() {
    TQelNatDetect* probe = nullptr;
    EXPECT_EQ(TQelNatDetect::Create(m_session, &probe), S_OK);
    return probe;
  }

  TMapperDouble m_mapper;
  std::unique_ptr<ZoltTest::TClassOverride> m_override;
  TQelSession* m_session = nullptr;
};

// Each sequence of answers (mapped port 0: an error) gives its verdict after the
// requests with these flags; later requests use the first mapping's local port.
TEST_F(QelNatDetectTest, AnswerSequencesGiveTheirVerdicts) {
  struct SAnswer {
    const char16_t* host;
    uint16_t port;
  };
  struct Case {
    std::vector<SAnswer> answers;
    std::vector<NatMappingFlags> flags;
    const char16_t* verdict;
  } cases[] = {
      {{{nullptr, 0}}, {0}, u"UDP block"},
      {{{u"10.0.0.2", 5000}, {u"10.0.0.2", 5000}}, {0, 4}, u"Open Internet"},
      {{{u"10.0.0.2", 5000}, {nullptr, 0}}, {0, 4}, u"Symmetric firewall"},
      {{{u"1.2.3.4", 6000}, {u"1.2.3.4", 6000}}, {0, 4}, u"Full cone NAT"},
      {{{u"1.2.3.4", 6000}, {nullptr, 0}, {u"1.2.3.4", 6001}}, {0, 4, 0x80000000u},
       u"Symmetric NAT"},
      {{{u"1.2.3.4", 6000}, {nullptr, 0}, {u"1.2.3.4", 6000}, {u"1.2.3.4", 6000}},
       {0, 4, 0x80000000u, 2}, u"Restricted cone NAT"},
      {{{u"1.2.3.4", 6000}, {nullptr, 0}, {u"1.2.3.4", 6000}, {nullptr, 0}},
       {0, 4, 0x80000000u, 2}, u"Port restricted cone NAT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.verdict, c.verdict + std::char_traits<char16_t>::length(c.verdict)));
    // The mapper serves all cases, so its records are emptied before each one.
    m_mapper.requests.clear();
    m_mapper.released.clear();
    auto probe = TQelPtr<TQelNatDetect>::Adopt(NewProbe());
    ASSERT_EQ(probe->Start(u"", u"10.0.0.2"), S_OK);
    for (size_t i = 0; i < c.answers.size(); ++i) {
      // The next request is sent from within the callback, so after i answers exactly i + 1
      // requests are there and the verdict is still open.
      ASSERT_EQ(m_mapper.requests.size(), i + 1);
      EXPECT_EQ(probe->Verdict(), nullptr);
      m_mapper.Answer(4444, c.answers[i].host, c.answers[i].port);
    }
    // No further request may follow the answer that settles the verdict.
    ASSERT_EQ(m_mapper.requests.size(), c.flags.size());
    for (size_t i = 0; i < c.flags.size(); ++i) {
      EXPECT_EQ(m_mapper.requests[i].flags, c.flags[i]) << "request " << i + 1;
      // The first request names no local port. 4444 is known only from the first answer, and the
      // later requests have to repeat it.
      EXPECT_EQ(m_mapper.requests[i].localPort, i == 0 ? 0 : 4444) << "request " << i + 1;
    }
    // Error answers count too: the "UDP block" case gets a single error and still releases once.
    EXPECT_EQ(m_mapper.released.size(), c.answers.size()) << "every answered mapping is released";
    ASSERT_NE(probe->Verdict(), nullptr);
    EXPECT_EQ(std::u16string(probe->Verdict()), c.verdict);
  }
}

// The server text chooses the mapper's server and port; the probe runs once.
TEST_F(QelNatDetectTest, ServerTextAndSingleRun) {
  // Not every colon starts a port: "snatmap:nat.example" stays whole with port 0, while
  // "kuvnatmap:nat.example:5190" loses only its last part. An empty text falls back to a built-in
  // server.
  struct Case {
    const char16_t* text;
    const char16_t* server;
    uint16_t port;
  } cases[] = {
      {u"", u"relay.qelos.example", 0},
      {u"nat.example:3478", u"nat.example", 3478},
      {u"kuvnatmap:nat.example:5190", u"kuvnatmap:nat.example", 5190},
      {u"snatmap:nat.example", u"snatmap:nat.example", 0},
      {u"10.1.2.3", u"10.1.2.3", 0},
  };
  for (const Case& c : cases) {
    auto probe = TQelPtr<TQelNatDetect>::Adopt(NewProbe());
    ASSERT_EQ(probe->Start(c.text, u"10.0.0.2"), S_OK);
    EXPECT_EQ(m_mapper.server, c.server);
    EXPECT_EQ(m_mapper.port, c.port);
    EXPECT_EQ(m_mapper.localInterface, u"10.0.0.2");
    // The number of mappers made so far. The refused second Start must not raise it.
    const int made = m_override->created;
    EXPECT_EQ(probe->Start(c.text, u"10.0.0.2"), S_FALSE);
    EXPECT_EQ(m_override->created, made);
    // The unanswered request still holds the probe, so it is dropped before the next case.
    m_mapper.Drop();
  }
  // A request that cannot start counts as no answer.
  m_mapper.refuse = true;
  auto refused = TQelPtr<TQelNatDetect>::Adopt(NewProbe());
  ASSERT_EQ(refused->Start(u"", u"10.0.0.2"), S_OK);
  // The verdict is there as soon as Start returns, because no callback will come for a refused
  // request.
  ASSERT_NE(refused->Verdict(), nullptr);
  EXPECT_EQ(std::u16string(refused->Verdict()), u"UDP block");
}

TEST_F(QelNatDetectTest, NoMapperNoProbe) {
  // A mapper class that cannot be made (the core's own is registered).
  m_override.reset();
  m_override = std::make_unique<ZoltTest::TClassOverride>(CLSID_DatagramNatMapper, nullptr);
  auto probe = TQelPtr<TQelNatDetect>::Adopt(NewProbe());
  EXPECT_EQ(probe->Start(u"", u"10.0.0.2"), E_FAIL);
  TQelNatDetect* none = nullptr;
  EXPECT_EQ(TQelNatDetect::Create(nullptr, &none), E_POINTER);
  m_override.reset();
  m_override = std::make_unique<ZoltTest::TClassOverride>(CLSID_DatagramNatMapper, &m_mapper);
}

// A connection of the core as the session's start-up sees it.
class TConnectionDouble : public ZoltTest::TStackUnknown<IConnection, &IID_IConnection> {
 public:
  // Each question is answered with no or not implemented, so a start-up handler that gets this
  // connection learns of no network interface from it.
  HRESULT IsPrimaryConnection() override { return S_FALSE; }
  HRESULT IsGroupPresent(int32_t) override { return S_FALSE; }
  HRESULT GetService(int32_t, IService**) override { return E_NOTIMPL; }
  HRESULT GetManager(int32_t, const GUID&, void**) override { return E_NOTIMPL; }
  HRESULT GetSession(ISession**) override { return E_NOTIMPL; }
};

// Without the core's network interface (no connection) a start-up makes no probe.
TEST_F(QelNatDetectTest, NoInterfaceNoProbe) {
  TConnectionDouble connection;
  // The start-up handler is called directly, without a sign-on. Having no interface is no error,
  // hence S_OK.
  EXPECT_EQ(m_session->OnConnectionStartup(m_session->CoreSession(), &connection), S_OK);
  EXPECT_EQ(m_override->created, 0);
}

const char kAccount[] = "Nat User";
const char16_t kAccount16[] = u"Nat User";
const char kPassword[] = "nat-pass";
const char16_t kPassword16[] = u"nat-pass";

// Through a signed-on session: one probe per sign-on, started with the interface the
// core uses; its verdict and the host's records go to the statistics service.
class QelNatSessionTest : public QelNatDetectTest {
 protected:
  void SetUp() override {
    QelNatDetectTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so it is checked here
    // before m_session is used.
    if (HasFatalFailure()) return;
    m_store = std::make_unique<ZoltTest::TClassOverride>(CLSID_SecurityServices, &m_services);
    ASSERT_EQ(m_session->put_PrefsHook(&m_hook), S_OK);
    IQelClientInfo* info = nullptr;
    ASSERT_EQ(m_session->get_ClientInfo(&info), S_OK);
    VARIANT name = Str(u"NAT Test Client");
    EXPECT_EQ(info->put_Property(QelClientInfoProp_Description, name), S_OK);
    DwemVarClear(&name);
    info->Release();
    ASSERT_EQ(m_session->put_Identity(kAccount16), S_OK);
    // Attached before the servers start, so its handlers are in place when the client connects.
    m_stats = std::make_unique<PelanTest::TPelanStatsService>(m_servers.m_main);
    ASSERT_TRUE(m_servers.Start(kAccount, kPassword, {1, 2, 4, PelanTest::kStatsGroup}));
    m_hook.values[u"qelos.connect.host.address"] = u"127.0.0.1";
    // Taken from the started servers and passed on as text, as the hook keeps strings.
    std::string port = std::to_string(m_servers.LoginPort());
    m_hook.values[u"qelos.connect.host.port"] = std::u16string(port.begin(), port.end());
    VARIANT authorizer = Str(u"vonkauthorizer");
    EXPECT_EQ(m_session->put_Property(QelSessionProp_PrivateAuthorizer, authorizer), S_OK);
    DwemVarClear(&authorizer);
    ASSERT_EQ(m_session->SignOn(kPassword16), S_OK);
    ASSERT_TRUE(QuibTest::RunUntil([&] { return State() == 500; }))
        << m_servers.m_main.FailureText();
  }
  void TearDown() override {
    // Signing off needs running servers and a live session, so it comes before the rest of the
    // teardown.
    if (m_session && State() != 0) {
      m_session->SignOff();
      QuibTest::RunUntil([&] { return State() == 0; });
    }
    QelNatDetectTest::TearDown();
    // The statistics service's handlers run on the server's thread: stop it first.
    m_servers.m_login.Stop();
    m_servers.m_main.Stop();
    m_store.reset();
  }
  QelSessionState State() {
    // Stays 0 when get_State fails, which the callers read as signed off.
    QelSessionState state = 0;
    m_session->get_State(&state);
    return state;
  }
  // The records of type-18 TLVs in the statistics reports so far.
  std::vector<Bytes> Records() {
    // Reads all reports again at each call, so the list grows over the test and earlier records
    // keep their index.
    std::vector<Bytes> records;
    for (const PelanTest::SKemo& report : m_stats->Commands(3)) {
      PelanTest::TTlvList tlvs;
      EXPECT_TRUE(PelanTest::TPelanStatsService::ReadReport(report.body, &tlvs));
      for (const PelanTest::STlv& tlv : tlvs)
        if (tlv.tag == 18) records.push_back(tlv.value);
    }
    return records;
  }

  PelanTest::TPelanTestServers m_servers;
  std::unique_ptr<PelanTest::TPelanStatsService> m_stats;
  QelTest::TScriptedSecurityServices m_services;
  std::unique_ptr<ZoltTest::TClassOverride> m_store;
  QelTest::TMemoryPrefsHook m_hook{true};
};

TEST_F(QelNatSessionTest, OneProbePerSignOnReportsItsVerdict) {
  EXPECT_EQ(m_override->created, 1);
  ASSERT_EQ(m_mapper.requests.size(), 1u);
  EXPECT_EQ(m_mapper.localInterface, u"127.0.0.1");
  // A second connection within the same sign-on, passed straight to the handler.
  TConnectionDouble secondary;
  EXPECT_EQ(m_session->OnConnectionStartup(m_session->CoreSession(), &secondary), S_OK);
  EXPECT_EQ(m_override->created, 1) << "a second start-up starts no second probe";

  // Two successes with the interface's own address lead to "Open Internet", as in the table of
  // answer sequences.
  m_mapper.Answer(4444, u"127.0.0.1", 4444);
  m_mapper.Answer(4444, u"127.0.0.1", 4444);
  // The report travels through the servers, so the message loop has to run until it has arrived.
  ASSERT_TRUE(QuibTest::RunUntil([&] { return !Records().empty(); }));
  // The session sends its verdict with type 4; a record made by a host has type 3 by default, as
  // the second one below shows.
  EXPECT_EQ(Records()[0], Record(4, "natType", "Open Internet"));

  // A host's record waits for the final report (no interval from the server).
  IQelStats* stats = nullptr;
  ASSERT_EQ(QelCreateObject(GUID_NULL, IID_IQelStats, reinterpret_cast<void**>(&stats)), S_OK);
  VARIANT name = Str(u"clicks");
  EXPECT_EQ(stats->put_Property(QelStatsProp_Name, name), S_OK);
  DwemVarClear(&name);
  VARIANT object;
  DwemVarInit(&object);
  object.vt = VT_DISPATCH;
  // Lent without a further reference, so this variant is never cleared; clearing it would release
  // the record once too often.
  object.pdispVal = stats;
  EXPECT_EQ(m_session->put_Property(QelSessionProp_PrivateStats, object), S_OK);
  EXPECT_EQ(m_session->put_Property(QelSessionProp_PrivateStats, I4(3)), E_INVALIDARG);
  // The host gives up its reference before the report is sent, and the record must still reach the
  // server.
  stats->Release();
  m_session->SignOff();
  ASSERT_TRUE(QuibTest::RunUntil([&] { return State() == 0; }));
  const std::vector<Bytes> records = Records();
  ASSERT_EQ(records.size(), 2u);
  // No value was set, so the record goes out with a value count of 0.
  EXPECT_EQ(records[1], Record(3, "clicks", ""));
}

}  // namespace
