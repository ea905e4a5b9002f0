// Location objects: properties to TLVs and back, the stored form, bad addresses.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "client/session/qel_location.h"
#include "interfaces/class_ids.h"
#include "tests/support/qel_fixture.h"
#include "tests/support/qel_prefs_hook.h"
#include "tests/support/tlv_encoder.h"

namespace {

using QELOS::TQelLocation;
using ZoltTest::TTlvEncoder;

// Checks a location object from two sides: its variant properties and its stored TLV bytes. A test
// calls Make, which creates m_location from bytes or empty, then writes with Put, reads with Get
// and takes the whole stored form with Dumped. Get folds a result or a failure into one string, so
// a table can hold the expected reading as plain text. Put, Get and Dumped use m_location
// unchecked, so Make has to succeed first.
VARIANT Text(const char16_t* text) {
  VARIANT value;
  DwemVarInit(&value);
  value.vt = VT_BSTR;
  value.bstrVal = QuibAllocString(text);
  return value;
}

class LocationTest : public QelTest::TQelFixture {
 protected:
  // The location is released before the base teardown, so it does not outlive the fixture's own
  // state.
  void TearDown() override {
    m_location.Reset();
    TQelFixture::TearDown();
  }
  // A location read from bytes (none: a new empty one).
  HRESULT Make(const std::vector<uint8_t>* bytes = nullptr) {
    // Without bytes this stays null and Create gets no buffer; an empty vector would give it a
    // real buffer of no bytes.
    QELOS::TQelPtr<IBuffer> buffer;
    if (bytes) {
      EXPECT_EQ(DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, buffer.OutVoid()), S_OK);
      if (!bytes->empty()) buffer->PutBlock(static_cast<int32_t>(bytes->size()), bytes->data());
      // Create has to read from the first byte, not from where the writing ended.
      buffer->SetPosition(0);
    }
    m_location.Reset();
    return TQelLocation::Create(nullptr, buffer.Get(), m_location.Out());
  }
  std::vector<uint8_t> Dumped() {
    QELOS::TQelPtr<IBuffer> buffer;
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, buffer.OutVoid()), S_OK);
    EXPECT_EQ(m_location->Dump(buffer.Get()), S_OK);
    int32_t total = 0;
    buffer->GetTotalBytes(&total);
    std::vector<uint8_t> bytes(static_cast<size_t>(total));
    buffer->SetPosition(0);
    if (total > 0) buffer->GetBlock(total, bytes.data());
    return bytes;
  }
  HRESULT Put(int32_t id, const char16_t* text) {
    VARIANT value = Text(text);
    // The string stays the caller's and is freed on success and failure alike, so the location
    // cannot lean on it after the call.
    HRESULT hr = m_location->put_Property(id, value);
    DwemVarClear(&value);
    return hr;
  }
  // The property as text ("!" and the result when it fails).
  std::u16string Get(int32_t id) {
    // The first character tells the kind: none for a string, "R" for a double, "#" for a value
    // converted to text. So 48.85 reads "R48.85" and the number 9 reads "#9".
    VARIANT value;
    DwemVarInit(&value);
    HRESULT hr = m_location->get_Property(id, &value);
    std::u16string out;
    if (FAILED(hr)) {
      std::string code = std::to_string(static_cast<uint32_t>(hr));
      out = u"!" + std::u16string(code.begin(), code.end());
    } else if (value.vt == VT_BSTR) {
      out = QelTest::VariantText(value);
    } else if (value.vt == VT_R8) {
      char text[32];
      // %g prints up to six significant digits, so 2.35 comes back as "2.35" without its binary
      // rounding error.
      snprintf(text, sizeof text, "%g", value.dblVal);
      out = u"R" + std::u16string(text, text + strlen(text));
    } else {
      DwemVarChangeType(&value, &value, VT_BSTR);
      out = u"#" + QelTest::VariantText(value);
    }
    DwemVarClear(&value);
    return out;
  }

  QELOS::TQelPtr<TQelLocation> m_location;
};

// Has to build the same text as the failure branch of Get, since the two are compared as strings.
std::u16string Failed(HRESULT hr) {
  std::string code = std::to_string(static_cast<uint32_t>(hr));
  return u"!" + std::u16string(code.begin(), code.end());
}

TEST_F(LocationTest, PropertiesWriteTheirTlvs) {
  struct SCase {
    int32_t id;
    const char16_t* written;
    HRESULT result;
    std::u16string read;
    std::vector<uint8_t> stored;  // the whole stored form after the write
  };
  const SCase cases[] = {
      {1, u"48.85", S_OK, u"R48.85", TTlvEncoder().Text(1, "48.85").Encoded()},
      {0, u"Caf\u00e9", S_OK, u"Caf\u00e9", TTlvEncoder().Text(4, "Caf\xc3\xa9").Encoded()},
      {20, u"home", S_OK, u"home", TTlvEncoder().Text(22, "home").Encoded()},
      {16, u"0a-1b-2c", S_OK, u"0a-1b-2c-00-00-00",
       TTlvEncoder().Bytes(1002, {0x0A, 0x1B, 0x2C, 0, 0, 0}).Encoded()},
      {17, u"0a-1b-2c-3d-4e-5f-60", E_INVALIDARG, Failed(QEL_E_NOT_FOUND), {}},
      {17, u"0a--2c", E_INVALIDARG, Failed(QEL_E_NOT_FOUND), {}},
      {16, u"", S_OK, Failed(QEL_E_NOT_FOUND), {}},
      {18, u"10.0.0.1", S_OK, u"10.0.0.1", TTlvEncoder().Bytes(1001, {0x0A, 0, 0, 1}).Encoded()},
      {19, u"0.0.0.5", S_OK, u"0.0.0.5", TTlvEncoder().Bytes(1005, {5}).Encoded()},
      {18, u"", S_OK, Failed(QEL_E_NOT_FOUND), {}},
      {18, u"near the door", E_INVALIDARG, Failed(QEL_E_NOT_FOUND), {}},
      {19, u"10.0.0.1:80", E_INVALIDARG, Failed(QEL_E_NOT_FOUND), {}},
      {7, u"x", E_NOTIMPL, Failed(E_NOTIMPL), {}},
      {21, u"3", E_INVALIDARG, u"#0", {}},
      {-1, u"3", E_INVALIDARG, Failed(E_INVALIDARG), {}},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " " + std::to_string(std::u16string(c.written).size()));
    ASSERT_EQ(Make(), S_OK);
    // The two clearing cases first store an address. On a new location the property would be
    // absent anyway, and the empty write would prove nothing.
    if (c.written[0] == 0 && c.id >= 16) {
      ASSERT_EQ(Put(c.id, c.id == 16 ? u"01" : u"1.2.3.4"), S_OK);
    }
    EXPECT_EQ(Put(c.id, c.written), c.result);
    EXPECT_EQ(Get(c.id), c.read);
    // Compares every stored byte, so a refused write must not leave even an empty TLV behind.
    EXPECT_EQ(Dumped(), c.stored);
  }
}

TEST_F(LocationTest, ABadAddressLeavesTheOldOne) {
  ASSERT_EQ(Make(), S_OK);
  EXPECT_EQ(Get(0), Failed(QEL_E_NOT_FOUND)) << "a new location";
  EXPECT_EQ(Get(21), u"#0");
  ASSERT_EQ(Put(18, u"10.0.0.1"), S_OK);
  // 300 does not fit a byte, so the whole text is refused and the first three parts are not taken
  // over.
  EXPECT_EQ(Put(18, u"10.0.0.300"), E_INVALIDARG);
  EXPECT_EQ(Get(18), u"10.0.0.1");
  // "auto" needs the connection in use: there is none.
  EXPECT_NE(Put(18, u"auto"), S_OK);
  EXPECT_EQ(Dumped(), TTlvEncoder().Bytes(1001, {0x0A, 0, 0, 1}).Encoded());
}

TEST_F(LocationTest, StoredFormReadsAndDumpsInItsOrder) {
  const std::vector<uint8_t> stored = TTlvEncoder()
                                          .Text(22, "office")
                                          .Minimal(1001, 0xC0A80001)
                                          .Text(2, "2.35")
                                          .Bytes(20, {0, 0, 0, 9})
                                          .Text(18, "555-0100")
                                          .Bytes(1004, {1, 2, 3, 4, 5, 6})
                                          .Encoded();
  ASSERT_EQ(Make(&stored), S_OK);
  EXPECT_EQ(Get(20), u"office");
  EXPECT_EQ(Get(18), u"192.168.0.1");
  EXPECT_EQ(Get(2), u"R2.35");
  EXPECT_EQ(Get(21), u"#9");
  EXPECT_EQ(Get(QelLocationProp_PhoneNumber), u"555-0100");
  EXPECT_EQ(Get(17), u"01-02-03-04-05-06");
  // The 9 was read from four bytes and has to go back as four, not shortened to one.
  EXPECT_EQ(Dumped(), stored);
  EXPECT_EQ(Put(QelLocationProp_PhoneNumber, u"1"), E_INVALIDARG) << "read only";
}

TEST_F(LocationTest, DamagedStoredFormsFail) {
  // Broken framing fails while loading. A well-framed TLV whose value has the wrong size loads,
  // and only reading that property fails.
  struct SCase {
    const char* what;
    std::vector<uint8_t> bytes;
    bool loads;
    int32_t id;
  };
  std::vector<uint8_t> cut = TTlvEncoder().Text(22, "office").Encoded();
  // The header still announces six bytes for "office" while five are left.
  cut.pop_back();
  const SCase cases[] = {
      {"a value shorter than its length", cut, false, 20},
      {"a header cut short", {0x00, 0x16, 0x00}, false, 20},
      {"a hardware address of three bytes", TTlvEncoder().Bytes(1002, {1, 2, 3}).Encoded(), true, 16},
      {"an address of five bytes", TTlvEncoder().Bytes(1001, {1, 2, 3, 4, 5}).Encoded(), true, 18},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.what);
    HRESULT hr = Make(&c.bytes);
    EXPECT_EQ(SUCCEEDED(hr), c.loads);
    if (SUCCEEDED(hr)) {
      EXPECT_EQ(Get(c.id).substr(0, 1), u"!");
    }
  }
}

TEST_F(LocationTest, AnswersItsIdentities) {
  ASSERT_EQ(Make(), S_OK);
  for (const GUID* iid : {&IID_TQelLocation, &IID_IQelLocation, &IID_IDispatch, &IID_IUnknown}) {
    void* out = nullptr;
    EXPECT_EQ(m_location->QueryInterface(*iid, &out), S_OK);
    // Each successful query hands over a reference, which is given back here.
    if (out) static_cast<IUnknown*>(out)->Release();
  }
  void* out = nullptr;
  EXPECT_EQ(m_location->QueryInterface(IID_IBuffer, &out), E_NOINTERFACE);
  QELOS::TQelPtr<TQelLocation> blockless;
  // The cast picks the overload that takes a TLV block. Creation accepts a null block; the failure
  // shows at the first read.
  ASSERT_EQ(TQelLocation::Create(nullptr, static_cast<ITlvBlock*>(nullptr), blockless.Out()), S_OK);
  VARIANT value;
  DwemVarInit(&value);
  EXPECT_EQ(blockless->get_Property(0, &value), E_UNEXPECTED);
}

}  // namespace
