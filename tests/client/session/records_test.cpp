// The read-only host objects over core records: service tickets (header checks, the
// encodings) and upgrade notices, over fake core records.
#include <string>

#include "client/session/qel_instance.h"
#include "client/session/qel_service_ticket.h"
#include "client/session/qel_upgrade_info.h"
#include "interfaces/class_ids.h"
#include "tests/support/qel_fixture.h"

namespace {

using QELOS::TQelServiceTicket;
using QELOS::TQelUpgradeInfo;

// Makes a new string on every call, because a getter that hands out a char16_t* passes ownership
// to its caller; returning the literal itself would leave the caller freeing static memory.
char16_t* Copy(const char16_t* text) { return QuibAllocString(text); }

// A core ticket holding given bytes and names.
class TFakeTicket : public IServiceTicket {
 public:
  // Keeps the buffer pointer without AddRef, so the test must hold its own reference to the buffer
  // for as long as this fake is read.
  explicit TFakeTicket(IBuffer* bytes) : m_bytes(bytes) {}
  HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
  // Counts only and destroys nothing, because the fakes live on the test's stack. The count starts
  // at 0, not 1, so it shows just the references the object under test took and has not returned.
  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override { return --refs; }
  HRESULT Init(const char16_t*, const char16_t*) override { return E_NOTIMPL; }
  HRESULT SetTicket(IBuffer*) override { return E_NOTIMPL; }
  // Hands out a clone, so that whatever the caller reads from or does to its buffer leaves m_bytes
  // as it was for the next property read. A fake built with null fails here and leaves *out
  // unwritten.
  HRESULT GetTicket(IBuffer** out) override {
    if (!m_bytes) return E_UNEXPECTED;
    return m_bytes->Clone(out);
  }
  HRESULT SetClientAuthenticator(IBuffer*) override { return E_NOTIMPL; }
  HRESULT GetClientAuthenticator(IBuffer**) override { return E_NOTIMPL; }
  HRESULT GetServiceName(char16_t** out) override { return (*out = Copy(u"svc")) ? S_OK : E_OUTOFMEMORY; }
  HRESULT GetScreenName(char16_t** out) override { return (*out = Copy(u"Ann")) ? S_OK : E_OUTOFMEMORY; }
  HRESULT SetRealm(const char16_t*) override { return E_NOTIMPL; }
  HRESULT GetRealm(char16_t** out) override { return (*out = Copy(u"REALM")) ? S_OK : E_OUTOFMEMORY; }
  HRESULT SetEmbeddedData(IBuffer*, IBuffer*) override { return E_NOTIMPL; }
  HRESULT GetEmbeddedData(IBuffer**, IBuffer**) override { return E_NOTIMPL; }
  HRESULT GetServerAuthenticator(IBuffer**, int32_t*) override { return E_NOTIMPL; }
  HRESULT SetServerAddress(const char16_t*, int32_t) override { return E_NOTIMPL; }
  HRESULT GetServerAddress(char16_t**, int32_t*) override { return E_NOTIMPL; }
  HRESULT SetSessionKey(uint8_t, IBuffer*) override { return E_NOTIMPL; }
  HRESULT GetSessionKey(uint8_t*, IBuffer**) override { return E_NOTIMPL; }
  HRESULT SetTimes(const ServiceTicketTimes*) override { return E_NOTIMPL; }
  HRESULT GetTimes(ServiceTicketTimes*) override { return E_NOTIMPL; }
  HRESULT SetOptions(ITlvBlock*) override { return E_NOTIMPL; }
  HRESULT GetOptions(ITlvBlock**) override { return E_NOTIMPL; }
  int refs = 0;

 private:
  IBuffer* m_bytes;
};

class QelRecordsTest : public QelTest::TQelFixture {
 protected:
  // value, length field, then data bytes.
  IBuffer* Ticket(int16_t value, uint16_t length, const std::string& data) {
    // The length field is taken as given and is not compared with data.size(), which lets a test
    // build a header that disagrees with its data. The returned buffer carries one reference that
    // the test releases.
    IBuffer* buffer = nullptr;
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(&buffer)),
              S_OK);
    // The cast keeps the bit pattern of a negative value: -2 is stored as FF FE and must come back
    // as -2 from a VT_I2.
    buffer->PutU16(static_cast<uint16_t>(value));
    buffer->PutU16(length);
    buffer->PutBlock(static_cast<int32_t>(data.size()), reinterpret_cast<const uint8_t*>(data.data()));
    return buffer;
  }
};

// Answers a marker for a wrong type and for a null BSTR alike, so a comparison with u"" passes
// only for a real, non-null empty string.
std::u16string TextOf(const VARIANT& value) {
  return value.vt == VT_BSTR && value.bstrVal ? value.bstrVal : u"<none>";
}

TEST_F(QelRecordsTest, TicketProperties) {
  // Header and data agree here: the length field says 3 and three bytes follow, which the Value
  // and Data properties depend on.
  IBuffer* bytes = Ticket(-2, 3, "abc");
  TFakeTicket core(bytes);
  TQelServiceTicket* ticket = nullptr;
  ASSERT_EQ(TQelServiceTicket::Create(&core, &ticket), S_OK);
  const struct {
    QelServiceTicketProp id;
    const char16_t* text;
  } texts[] = {
      {QelServiceTicketProp_ScreenName, u"Ann"},
      {QelServiceTicketProp_ServiceName, u"svc"},
      {QelServiceTicketProp_Realm, u"REALM"},
      {QelServiceTicketProp_DataBase64, u"YWJj"},
      // FF FE 00 03 61 62 63 in base64, then URL-encoded.
      {QelServiceTicketProp_EncodedTicket, u"%2F%2F4AA2FiYw%3D%3D"},
  };
  VARIANT value;
  DwemVarInit(&value);
  for (const auto& row : texts) {
    EXPECT_EQ(ticket->get_Property(row.id, &value), S_OK) << row.id;
    EXPECT_EQ(TextOf(value), row.text) << row.id;
  }
  // The unsigned FF FE of the header has to be read back as a signed 16-bit number; 65534 in a
  // wider type would fail both checks.
  ASSERT_EQ(ticket->get_Property(QelServiceTicketProp_Value, &value), S_OK);
  EXPECT_EQ(value.vt, VT_I2);
  EXPECT_EQ(value.iVal, -2);
  ASSERT_EQ(ticket->get_Property(QelServiceTicketProp_Data, &value), S_OK);
  ASSERT_EQ(value.vt, VT_ARRAY | VT_UI1);
  int32_t upper = -1;
  DwemSafeArrayGetUBound(value.parray, 1, &upper);
  // The bound is the last index, not a count: the three bytes of "abc" have indexes 0 to 2. The -1
  // set beforehand makes a failed call visible.
  EXPECT_EQ(upper, 2);
  DwemVarClear(&value);
  // An id that the ticket does not answer gives E_NOTIMPL, which stays distinct from the
  // E_UNEXPECTED given for a record that cannot be read.
  for (int32_t id : {5, 101, 200, 201, 202})
    EXPECT_EQ(ticket->get_Property(static_cast<QelServiceTicketProp>(id), &value), E_NOTIMPL) << id;
  EXPECT_EQ(ticket->put_Property(QelServiceTicketProp_Realm, value), E_UNEXPECTED);
  EXPECT_EQ(ticket->get_Property(QelServiceTicketProp_Realm, nullptr), E_POINTER);
  ticket->Release();
  bytes->Release();
  // Every reference the ticket took on the record must be returned by the time it is gone; a
  // leaked one would leave the count above 0.
  EXPECT_EQ(core.refs, 0);
}

TEST_F(QelRecordsTest, TicketWhoseLengthDisagreesStillEncodes) {
  // The length field claims 10 bytes while 12 follow. Properties that depend on the header must
  // refuse this, whereas the encoded form takes the bytes as they are.
  IBuffer* bytes = Ticket(7, 10, "123456789012");
  TFakeTicket core(bytes);
  TQelServiceTicket* ticket = nullptr;
  ASSERT_EQ(TQelServiceTicket::Create(&core, &ticket), S_OK);
  VARIANT value;
  DwemVarInit(&value);
  for (QelServiceTicketProp id :
       {QelServiceTicketProp_Value, QelServiceTicketProp_Data, QelServiceTicketProp_DataBase64})
    EXPECT_EQ(ticket->get_Property(id, &value), E_UNEXPECTED) << id;
  ASSERT_EQ(ticket->get_Property(QelServiceTicketProp_EncodedTicket, &value), S_OK);
  // Base64 of all 16 bytes, 00 07 00 0A and then the twelve digits, with both padding signs
  // URL-encoded. The wrong length is carried through uncorrected and no data is cut off.
  EXPECT_EQ(TextOf(value), u"AAcACjEyMzQ1Njc4OTAxMg%3D%3D");
  DwemVarClear(&value);
  // The ticket goes first, since core refers to the buffer through a plain pointer and the ticket
  // may reach it until its last release.
  ticket->Release();
  bytes->Release();
  // Without a record, and with a record that holds no bytes.
  ASSERT_EQ(TQelServiceTicket::Create(nullptr, &ticket), S_OK);
  EXPECT_EQ(ticket->get_Property(QelServiceTicketProp_Realm, &value), E_UNEXPECTED);
  ticket->Release();
  TFakeTicket empty(nullptr);
  ASSERT_EQ(TQelServiceTicket::Create(&empty, &ticket), S_OK);
  // Creating the ticket succeeds even though the record has no bytes; the failure of the fake's
  // GetTicket surfaces only when a property needs them.
  EXPECT_EQ(ticket->get_Property(QelServiceTicketProp_Data, &value), E_UNEXPECTED);
  ticket->Release();
}

// Stands in for the core notice with the same counting as the fake ticket: it starts at 0 and
// never deletes itself, so it can live on the stack.
class TFakeNotice : public IUpgradeInfo {
 public:
  HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override { return --refs; }
  HRESULT Init(ITlvBlock*, UpgradeType) override { return E_NOTIMPL; }
  HRESULT GetBuildNumber(int32_t* out) override {
    *out = 4711;
    return S_OK;
  }
  HRESULT GetVersionString(char16_t** out) override { return (*out = Copy(u"6.1")) ? S_OK : E_FAIL; }
  // Models the awkward case of a success code together with a null string. The host object has to
  // turn it into S_OK and an empty BSTR, as the InfoUrl row of the test demands.
  HRESULT GetInfoUrl(char16_t** out) override {
    *out = nullptr;  // an empty field
    return S_FALSE;
  }
  HRESULT GetDownloadUrl(char16_t** out) override {
    return (*out = Copy(u"https://example.invalid/get")) ? S_OK : E_FAIL;
  }
  HRESULT GetSerialNumber(char16_t** out) override { return (*out = Copy(u"s")) ? S_OK : E_FAIL; }
  int refs = 0;
};

TEST_F(QelRecordsTest, UpgradeNoticeProperties) {
  TFakeNotice core;
  TQelUpgradeInfo* notice = nullptr;
  ASSERT_EQ(TQelUpgradeInfo::Create(&core, &notice), S_OK);
  VARIANT value;
  DwemVarInit(&value);
  ASSERT_EQ(notice->get_Property(QelUpgradeInfoProp_BuildNumber, &value), S_OK);
  EXPECT_EQ(value.vt, VT_I4);
  EXPECT_EQ(value.lVal, 4711);
  const struct {
    QelUpgradeInfoProp id;
    const char16_t* text;
  } texts[] = {{QelUpgradeInfoProp_DownloadUrl, u"https://example.invalid/get"},
               {QelUpgradeInfoProp_InfoUrl, u""},
               {QelUpgradeInfoProp_Version, u"6.1"}};
  for (const auto& row : texts) {
    EXPECT_EQ(notice->get_Property(row.id, &value), S_OK);
    EXPECT_EQ(TextOf(value), row.text);
  }
  DwemVarClear(&value);
  // Unknown ids and all writes share E_NOTIMPL here, unlike the ticket, whose put_Property answers
  // E_UNEXPECTED.
  EXPECT_EQ(notice->get_Property(static_cast<QelUpgradeInfoProp>(4), &value), E_NOTIMPL);
  EXPECT_EQ(notice->put_Property(QelUpgradeInfoProp_Version, value), E_NOTIMPL);
  EXPECT_EQ(notice->get_Property(QelUpgradeInfoProp_Version, nullptr), E_POINTER);
  notice->Release();
  EXPECT_EQ(core.refs, 0);
  // A notice without a record can still be created; only reading from it fails.
  ASSERT_EQ(TQelUpgradeInfo::Create(nullptr, &notice), S_OK);
  EXPECT_EQ(notice->get_Property(QelUpgradeInfoProp_BuildNumber, &value), E_UNEXPECTED);
  notice->Release();
}

TEST_F(QelRecordsTest, InstanceProperties) {
  QELOS::TQelSession* session = NewSession();
  ASSERT_NE(session, nullptr);
  IUser* user = nullptr;
  // A real core user record is used instead of a fake, so the expected values also depend on what
  // that record reports for fields nobody has set.
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_User, IID_IUser, reinterpret_cast<void**>(&user)), S_OK);
  QELOS::TQelInstance* instance = nullptr;
  ASSERT_EQ(QELOS::TQelInstance::Create(session, user, &instance), S_OK);
  VARIANT value;
  DwemVarInit(&value);
  // A fresh record: no presence fields yet.
  ASSERT_EQ(instance->get_Property(QelInstanceProp_State, &value), S_OK);
  EXPECT_EQ(value.lVal, -1);
  // Zero is a value too: setting it gives the record a flags field to report, where a fresh one
  // has none.
  ASSERT_EQ(user->SetFlags(0), S_OK);
  ASSERT_EQ(user->SetRealIpAddress(u"10.1.2.3", 0), S_OK);
  const struct {
    QelInstanceProp id;
    VARTYPE type;
  } types[] = {{QelInstanceProp_Id, VT_I4},
               {QelInstanceProp_State, VT_I4},
               {QelInstanceProp_OnlineTime, VT_I4},
               {QelInstanceProp_RealIpAddress, VT_BSTR},
               {QelInstanceProp_RealIpAddressValue, VT_I4},
               {QelInstanceProp_Flags, VT_UI4}};
  // The type must be right even for a field the record lacks, so each row checks the vt as well as
  // the success code.
  for (const auto& row : types) {
    // The record's own success codes pass (1: a field the record does not hold).
    EXPECT_TRUE(SUCCEEDED(instance->get_Property(row.id, &value))) << row.id;
    EXPECT_EQ(value.vt, row.type) << row.id;
    if (row.id == QelInstanceProp_RealIpAddress) {
      EXPECT_EQ(TextOf(value), u"10.1.2.3");
    }
    if (row.id == QelInstanceProp_RealIpAddressValue) {
      EXPECT_EQ(value.lVal, 0x0A010203);
    }
    // Clearing in every round frees the address string before the next property is written into
    // the same variant.
    DwemVarClear(&value);
  }
  int32_t id = 0;
  EXPECT_EQ(instance->get_Id(&id), S_OK);
  EXPECT_EQ(id, -1);  // the record names no instance
  // This object reports an unknown id as E_INVALIDARG, where the ticket and the notice use
  // E_NOTIMPL.
  EXPECT_EQ(instance->get_Property(static_cast<QelInstanceProp>(6), &value), E_INVALIDARG);
  EXPECT_EQ(instance->get_Property(QelInstanceProp_Flags, nullptr), E_POINTER);
  instance->Release();
  // Without a record every property and the id answer E_UNEXPECTED.
  ASSERT_EQ(QELOS::TQelInstance::Create(session, nullptr, &instance), S_OK);
  EXPECT_EQ(instance->get_Id(&id), E_UNEXPECTED);
  for (const auto& row : types) EXPECT_EQ(instance->get_Property(row.id, &value), E_UNEXPECTED);
  instance->Release();
  user->Release();
  session->Release();
}

}  // namespace
