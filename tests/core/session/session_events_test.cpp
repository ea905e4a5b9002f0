// The session's posted and direct events and its handling of the own user information:
// aggregate and instance blocks, warnings and buddy-art answers.
#include <gtest/gtest.h>

#include <string>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "runtime/alloc_string.h"
#include "tests/core/session/session_recorder.h"
#include "tests/support/component_doubles.h"
#include "tests/support/core_fixture.h"
#include "tests/support/pelan_codec.h"

namespace {

using PelanTest::Bytes;
using SessionTest::TSessionRecorder;

constexpr uint16_t kTagClassFlags = 0x01;
// A block with this tag describes a single instance; without it, the block is the aggregate.
constexpr uint16_t kTagInstance = 0x14;
// Carried by the aggregate, it tells the session which instance number is its own.
constexpr uint16_t kTagCurrentInstance = 0x28;
constexpr uint16_t kOnlineFlag = 0x10;

struct STlvU16 {
  uint16_t tag;
  uint16_t value;
};

// One user-information block: name, warning level, counted TLVs of 16-bit values.
Bytes UserBlock(const std::string& name, std::initializer_list<STlvU16> tlvs) {
  // The name's length is one byte, so a name can have at most 255 characters. The block for "me"
  // with one TLV takes 1 + 2 + 2 + 2 + 6 = 13 bytes.
  Bytes out;
  PelanTest::PutU8(out, static_cast<uint8_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  PelanTest::PutU16(out, 0);
  PelanTest::PutU16(out, static_cast<uint16_t>(tlvs.size()));
  for (const STlvU16& tlv : tlvs) {
    PelanTest::PutU16(out, tlv.tag);
    // The length of the value, fixed at 2 because this helper writes 16-bit values.
    PelanTest::PutU16(out, 2);
    PelanTest::PutU16(out, tlv.value);
  }
  return out;
}

// Keeps what the session answered. The null flags start as false, so they turn true only when a
// call really passed a null pointer.
class TPixoRequestor
    : public ZoltTest::TStackUnknown<IPixoQueryRequestor, &IID_IPixoQueryRequestor> {
 public:
  HRESULT OnQueryComplete(IUnknown* context, int32_t count, const SPixoUpdate*) override {
    completed = count;
    contextWasNull = context == nullptr;
    return S_OK;
  }
  HRESULT OnQueryError(IUnknown*, IError* error) override {
    errors += 1;
    errorWasNull = error == nullptr;
    return S_OK;
  }
  // Starts at -1 so that a completed query with a count of 0 can be told from none.
  int32_t completed = -1;
  int errors = 0;
  bool contextWasNull = false;
  bool errorWasNull = false;
};

class SessionEventsTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Session, IID_ISessionInternal,
                                       reinterpret_cast<void**>(&m_session)),
              S_OK);
    KVET::CComQIPtr<IListenable, &IID_IListenable> listenable(m_session);
    ASSERT_EQ(listenable->RegisterListener(GUID_NULL, &m_recorder), S_OK);
  }
  void TearDown() override {
    {
      // The inner block ends this pointer's reference before the session is released and the
      // runtime is taken down.
      KVET::CComQIPtr<IListenable, &IID_IListenable> listenable(m_session);
      listenable->UnregisterListener(GUID_NULL, &m_recorder);
    }
    m_session.Release();
    TCoreFixture::TearDown();
  }
  HRESULT Update(const Bytes& bytes) {
    KVET::CComPtr<IBuffer> data;
    DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(&data));
    data->PutBlock(static_cast<int32_t>(bytes.size()), bytes.data());
    // Writing leaves the position at the end of the data, so it is set back for the session to
    // read from the start.
    data->SetPosition(0);
    return m_session->UpdateUserInfo(nullptr, data, false);
  }
  int32_t Instances() {
    int32_t count = 0;
    m_session->GetNumInstances(&count);
    return count;
  }
  std::u16string OwnInstanceName() {
    KVET::CComPtr<IUser> own;
    // Index 0 is this client's own instance.
    m_session->GetInstanceInfo(0, &own);
    char16_t* name = nullptr;
    own->GetScreenName(&name);
    std::u16string text = name ? name : u"";
    // The caller owns the returned string and has to free it once it is copied.
    QuibFreeString(name);
    return text;
  }

  // Declared before m_session and so destroyed after it, which keeps the recorder valid for as
  // long as the session pointer exists.
  TSessionRecorder m_recorder;
  KVET::CComPtr<ISessionInternal> m_session;
};

TEST_F(SessionEventsTest, AggregateChangesArePostedAndEqualOnesAreSilent) {
  const Bytes block = UserBlock("me", {{kTagClassFlags, kOnlineFlag}});
  ASSERT_EQ(Update(block), S_OK);
  EXPECT_TRUE(m_recorder.events.empty()) << "posted, not given at once";
  // Runs what has been posted; without it the recorder would stay empty.
  QuibDispatchMessages(-1);
  EXPECT_EQ(m_recorder.events, (std::vector<std::string>{"user-info"}));
  EXPECT_NE(m_recorder.lastMask.added & UserField_ScreenName, 0u);
  char16_t* name = nullptr;
  ASSERT_EQ(m_session->GetScreenName(&name), S_OK);
  EXPECT_EQ(std::u16string(name ? name : u""), u"me");
  QuibFreeString(name);

  // The same bytes again change no field, so the count stays at 1 even after a dispatch.
  ASSERT_EQ(Update(block), S_OK);
  QuibDispatchMessages(-1);
  EXPECT_EQ(m_recorder.Count("user-info"), 1u);
}

TEST_F(SessionEventsTest, InstanceBlocksWhileNotOnlineUpdateTheRecordsSilently) {
  // The aggregate names this client's instance number (7).
  ASSERT_EQ(Update(UserBlock("me", {{kTagClassFlags, kOnlineFlag}, {kTagCurrentInstance, 7}})),
            S_OK);
  // Number 7 matches the one the aggregate named, so this block fills the own record. The
  // aggregate has to come first, or the session could not know that 7 is its own.
  ASSERT_EQ(Update(UserBlock("mine", {{kTagClassFlags, kOnlineFlag}, {kTagInstance, 7}})), S_OK);
  EXPECT_EQ(OwnInstanceName(), u"mine");
  EXPECT_EQ(Instances(), 1);
  ASSERT_EQ(Update(UserBlock("other", {{kTagClassFlags, kOnlineFlag}, {kTagInstance, 9}})), S_OK);
  EXPECT_EQ(Instances(), 2);
  // An offline block of an unknown instance is ignored; one of a known instance removes it.
  ASSERT_EQ(Update(UserBlock("gone", {{kTagClassFlags, 0}, {kTagInstance, 12}})), S_OK);
  EXPECT_EQ(Instances(), 2);
  ASSERT_EQ(Update(UserBlock("other", {{kTagClassFlags, 0}, {kTagInstance, 9}})), S_OK);
  EXPECT_EQ(Instances(), 1);
  // The queue is emptied before the count is read, so a notice that was merely posted would be
  // found.
  QuibDispatchMessages(-1);
  EXPECT_EQ(m_recorder.Count("instance-info"), 0u);
}

TEST_F(SessionEventsTest, WarningsArePostedAndARefusedPercentStillReported) {
  ASSERT_EQ(m_session->OnWarning(40, nullptr), S_OK);
  EXPECT_TRUE(m_recorder.events.empty());
  QuibDispatchMessages(-1);
  EXPECT_EQ(m_recorder.events, (std::vector<std::string>{"user-info", "warning"}));
  // The pair holds the old and the new percentage.
  EXPECT_EQ(m_recorder.warning, (std::pair<int32_t, int32_t>{0, 40}));

  ASSERT_EQ(m_session->OnWarning(105, nullptr), S_OK);
  QuibDispatchMessages(-1);
  EXPECT_EQ(m_recorder.Count("user-info"), 1u) << "105 is refused: the record is unchanged";
  EXPECT_EQ(m_recorder.Count("warning"), 2u);
  // The old value is still 40 from the first warning, while the new one is passed on as it came,
  // though the record refused it.
  EXPECT_EQ(m_recorder.warning, (std::pair<int32_t, int32_t>{40, 105}));
}

TEST_F(SessionEventsTest, BuddyArtAnswersGoToTheirRequestorOnly) {
  TPixoRequestor requestor;
  SPixoUpdate record = {nullptr, 0, nullptr};
  EXPECT_EQ(m_session->OnPixoUpdate(1, &record, &requestor), S_OK);
  EXPECT_EQ(requestor.completed, 1);
  EXPECT_TRUE(requestor.contextWasNull);
  // A count of 0 with no record is the failed answer: it arrives as OnQueryError, with a null
  // error, and not as a completed query.
  EXPECT_EQ(m_session->OnPixoUpdate(0, nullptr, &requestor), S_OK);
  EXPECT_EQ(requestor.errors, 1);
  EXPECT_TRUE(requestor.errorWasNull);
  EXPECT_TRUE(m_recorder.events.empty());
  // Without a requestor every listener hears it at once.
  class TPixoListener : public TSessionRecorder {
   public:
    HRESULT OnPixoUpdate(ISession*, int32_t count, const SPixoUpdate*) override {
      heard = count;
      return S_OK;
    }
    int32_t heard = -1;
  } listener;
  KVET::CComQIPtr<IListenable, &IID_IListenable> listenable(m_session);
  ASSERT_EQ(listenable->RegisterListener(GUID_NULL, &listener), S_OK);
  // No dispatch follows before the check, so the listener must have been called within this call,
  // unlike the posted user-info and warning events.
  EXPECT_EQ(m_session->OnPixoUpdate(1, &record, nullptr), S_OK);
  EXPECT_EQ(listener.heard, 1);
  // The listener is local to this test and must be taken off before the session, which lives until
  // TearDown, could call it again.
  listenable->UnregisterListener(GUID_NULL, &listener);
}

}  // namespace
