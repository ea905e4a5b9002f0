// The host's object over a stored-IM summary: its three properties read from a core
// summary record, the record's failures passed on, and the read-only rest.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "client/conversations/qel_im_summary.h"
#include "client/session/qel_session.h"
#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "interfaces/net_buffer.h"
#include "runtime/alloc_string.h"
#include "tests/support/qel_fixture.h"

namespace {

using QELOS::TQelImSummary;

// A summary record whose reads all fail with one result.
class TFailingSummary final : public IImSummary {
 public:
  // The result given here is what the three getters return; they leave their out parameters
  // untouched.
  explicit TFailingSummary(HRESULT result) : m_result(result) {}
  HRESULT QueryInterface(const GUID&, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The count starts at 0 and Release never deletes, so the object can live on the stack and Refs
  // shows exactly the references that others hold.
  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override { return --m_refs; }
  HRESULT GetId(uint32_t*) override { return m_result; }
  HRESULT GetSender(char16_t**) override { return m_result; }
  HRESULT GetTimestamp(int32_t*) override { return m_result; }
  HRESULT Load(IBuffer*) override { return E_NOTIMPL; }
  HRESULT Dump(IBuffer*) override { return E_NOTIMPL; }
  uint32_t Refs() const { return m_refs; }

 private:
  HRESULT m_result;
  uint32_t m_refs = 0;
};

class ImSummaryTest : public QelTest::TQelFixture {
 protected:
  void SetUp() override {
    TQelFixture::SetUp();
    m_session = NewSession();
    ASSERT_NE(m_session, nullptr);
  }
  void TearDown() override {
    // A test may release the session itself, provided it sets m_session to null so that it is not
    // released twice.
    if (m_session) m_session->Release();
    TQelFixture::TearDown();
  }
  // A core summary loaded from id, sender and time stamp.
  IImSummary* CoreSummary(uint32_t id, const std::string& sender, int32_t stamp) {
    IBuffer* buffer = nullptr;
    IImSummary* summary = nullptr;
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(&buffer)),
              S_OK);
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_ImSummary, IID_IImSummary,
                                       reinterpret_cast<void**>(&summary)),
              S_OK);
    if (!buffer || !summary) return summary;
    // Load reads the fields in the order written here: the id, one byte for the length of the
    // sender, its characters, then the time stamp. The single length byte limits a sender to 255
    // characters.
    buffer->PutU32(id);
    buffer->PutU08(static_cast<uint8_t>(sender.size()));
    buffer->PutBlock(static_cast<int32_t>(sender.size()),
                     reinterpret_cast<const uint8_t*>(sender.data()));
    buffer->PutU32(static_cast<uint32_t>(stamp));
    // Go back to the start, since writing left the position behind the last field and Load reads
    // from the current one.
    buffer->SetPosition(0);
    EXPECT_EQ(summary->Load(buffer), S_OK);
    buffer->Release();
    return summary;
  }

  QELOS::TQelSession* m_session = nullptr;
};

TEST_F(ImSummaryTest, PropertiesComeFromTheCoreRecord) {
  IImSummary* core = CoreSummary(7, "Bob Sender", 86400);
  ASSERT_NE(core, nullptr);
  TQelImSummary* summary = nullptr;
  ASSERT_EQ(TQelImSummary::Create(m_session, core, &summary), S_OK);
  core->Release();  // the object keeps its own reference

  VARIANT value;
  DwemVarInit(&value);
  // A value already held is cleared first (a leak would show under the sanitizer).
  value.vt = VT_BSTR;
  value.bstrVal = QuibAllocString(u"old");
  ASSERT_EQ(summary->get_Property(QelImSummaryProp_Id, &value), S_OK);
  EXPECT_EQ(value.vt, VT_UI4);
  EXPECT_EQ(value.ulVal, 7u);
  ASSERT_EQ(summary->get_Property(QelImSummaryProp_Sender, &value), S_OK);
  ASSERT_EQ(value.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(value.bstrVal), u"Bob Sender");
  ASSERT_EQ(summary->get_Property(QelImSummaryProp_Timestamp, &value), S_OK);
  EXPECT_EQ(value.vt, VT_DATE);
  // Seconds become days: 86400 / 86400 = 1, added to 25569, which is the DATE value of 1970-01-01.
  EXPECT_DOUBLE_EQ(value.date, 25570.0);  // one day after 1970-01-01
  // An unknown id fails, yet the value held before is cleared all the same, so the caller never
  // finds an old result in it.
  EXPECT_EQ(summary->get_Property(static_cast<QelImSummaryProp>(3), &value), E_INVALIDARG);
  EXPECT_EQ(value.vt, VT_EMPTY);
  EXPECT_EQ(summary->get_Property(QelImSummaryProp_Id, nullptr), E_POINTER);
  EXPECT_EQ(summary->put_Property(QelImSummaryProp_Id, value), E_NOTIMPL);

  void* face = nullptr;
  ASSERT_EQ(summary->QueryInterface(IID_IDispatch, &face), S_OK);
  // The reference gained by QueryInterface is given back through IUnknown, from which IDispatch
  // derives.
  static_cast<IUnknown*>(face)->Release();
  EXPECT_EQ(summary->QueryInterface(IID_IQelSession, &face), E_NOINTERFACE);
  EXPECT_EQ(face, nullptr);
  summary->Release();
}

TEST_F(ImSummaryTest, RecordFailuresAreReturned) {
  TFailingSummary core(E_OUTOFMEMORY);
  TQelImSummary* summary = nullptr;
  ASSERT_EQ(TQelImSummary::Create(m_session, &core, &summary), S_OK);
  // The stack record began at 0, so 1 means that Create took exactly one reference.
  EXPECT_EQ(core.Refs(), 1u);
  VARIANT value;
  DwemVarInit(&value);
  for (QelImSummaryProp id :
       {QelImSummaryProp_Id, QelImSummaryProp_Sender, QelImSummaryProp_Timestamp}) {
    // The getter's own code reaches the host unchanged, and the value stays empty instead of
    // holding a half-made result.
    EXPECT_EQ(summary->get_Property(id, &value), E_OUTOFMEMORY) << id;
    EXPECT_EQ(value.vt, VT_EMPTY) << id;
  }
  summary->Release();
  EXPECT_EQ(core.Refs(), 0u) << "the record is released with the object";
}

TEST_F(ImSummaryTest, WithoutRecordOrSession) {
  TQelImSummary* summary = nullptr;
  // A session is required but a record is not: without a session Create fails and leaves the
  // pointer null, while without a record it succeeds and the reads fail later with E_UNEXPECTED.
  EXPECT_EQ(TQelImSummary::Create(nullptr, nullptr, &summary), E_POINTER);
  EXPECT_EQ(summary, nullptr);
  EXPECT_EQ(TQelImSummary::Create(m_session, nullptr, nullptr), E_POINTER);
  ASSERT_EQ(TQelImSummary::Create(m_session, nullptr, &summary), S_OK);
  VARIANT value;
  DwemVarInit(&value);
  EXPECT_EQ(summary->get_Property(QelImSummaryProp_Id, &value), E_UNEXPECTED);
  summary->Release();

  // A summary outliving its session still reads its record.
  IImSummary* core = CoreSummary(9, "x", 0);
  ASSERT_EQ(TQelImSummary::Create(m_session, core, &summary), S_OK);
  core->Release();
  m_session->Release();
  // Null tells TearDown that the session has already been released.
  m_session = nullptr;
  ASSERT_EQ(summary->get_Property(QelImSummaryProp_Sender, &value), S_OK);
  EXPECT_EQ(std::u16string(value.bstrVal), u"x");
  DwemVarClear(&value);
  summary->Release();
}

}  // namespace
