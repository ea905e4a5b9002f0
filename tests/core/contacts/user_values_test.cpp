// The value objects of user information: the MIME blob (type rules, charset choice,
// text and buffer access) and the public place with its wire form.
#include <gtest/gtest.h>

#include <string>

#include "interfaces/contacts_mime_blob.h"
#include "tests/core/contacts/contacts_doubles.h"
#include "tests/support/core_fixture.h"

namespace {

using ContactsTest::Bytes;

// Checks that MIME blobs and public places give back what was put into them, and how they answer
// missing, mistyped or cut data. The blob tests set data as text or as a buffer and read it back
// through both getters, which shows how type, charset and stored bytes depend on each other. The
// public place tests dump one object to a buffer, rewind it and load it into a second object.
// Strings handed out by the objects belong to the caller, so most pass through a helper that
// copies and then frees them.
std::u16string Take(char16_t* text) {
  std::u16string kept = text ? std::u16string(text) : std::u16string();
  QuibFreeString(text);
  return kept;
}

// Rewinds first, so the result does not depend on where earlier reads or writes left the position.
// This moves the position of a buffer that others may share.
Bytes AllBytes(IBuffer* buffer) {
  int32_t total = 0;
  buffer->GetTotalBytes(&total);
  Bytes bytes(static_cast<size_t>(total));
  buffer->SetPosition(0);
  if (total > 0) buffer->GetBlock(total, bytes.data());
  return bytes;
}

class UserValuesTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    ZoltTest::TCoreFixture::SetUp();
    ASSERT_EQ(
        DwemCreateSimpleInstance(CLSID_MimeBlob, IID_IMimeBlob, reinterpret_cast<void**>(&blob)),
        S_OK);
  }
  void TearDown() override {
    // The blob is released before the base fixture is torn down, not afterwards by the member's
    // destructor.
    blob.Release();
    ZoltTest::TCoreFixture::TearDown();
  }
  KVET::CComPtr<IMimeBlob> blob;
};

TEST_F(UserValuesTest, SetDataAsStringPicksTheNarrowestCharsetAndReadsBack) {
  struct Case {
    std::u16string text;
    const char16_t* type;
    std::u16string fullType;
  };
  const Case cases[] = {
      {u"hello", u"", u"text/plain; charset=\"us-ascii\""},
      {u"caf\u00e9", u"text/html; charset=\"whatever\"", u"text/html; charset=\"iso-8859-1\""},
      {u"\u65e5\u672c", nullptr, u"text/plain; charset=\"unicode-2-0\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fullType.begin(), c.fullType.end()));
    ASSERT_EQ(blob->SetDataAsString(c.text.c_str(), c.type), S_OK);
    KVET::CComPtr<IBuffer> data;
    char16_t* full = nullptr;
    ASSERT_EQ(blob->GetDataAsBuffer(&data, &full), S_OK);
    EXPECT_EQ(Take(full), c.fullType);
    char16_t* text = nullptr;
    char16_t* bare = nullptr;
    ASSERT_EQ(blob->GetDataAsString(&text, &bare), S_OK);
    EXPECT_EQ(Take(text), c.text);
    // GetDataAsString gives the type without parameters, so the expected value is cut at the
    // semicolon: "text/html; charset=..." becomes "text/html".
    EXPECT_EQ(Take(bare), c.fullType.substr(0, c.fullType.find(u';')));
  }
  // The wide text is stored as two bytes a character, not as UTF-8.
  KVET::CComPtr<IBuffer> data;
  char16_t* full = nullptr;
  ASSERT_EQ(blob->GetDataAsBuffer(&data, &full), S_OK);
  QuibFreeString(full);
  // The blob still holds the last case, two characters: 2 * 2 = 4 bytes, where UTF-8 would take 6.
  EXPECT_EQ(AllBytes(data).size(), 4u);
}

TEST_F(UserValuesTest, TypeRulesAndMissingData) {
  EXPECT_EQ(blob->SetDataAsString(u"x", u"application/octet-stream"), E_INVALIDARG);
  // Setting text compares the type with case, while reading ignores case, as shown further down.
  EXPECT_EQ(blob->SetDataAsString(u"x", u"TEXT/plain"), E_INVALIDARG);

  // Junk values that are not null, so the null check below proves that the call itself cleared the
  // pointer.
  char16_t* text = reinterpret_cast<char16_t*>(1);
  char16_t* type = reinterpret_cast<char16_t*>(1);
  // S_FALSE counts as success for SUCCEEDED, so callers must compare the result to notice that
  // there is no data.
  EXPECT_EQ(blob->GetDataAsString(&text, &type), S_FALSE) << "no data yet";
  EXPECT_EQ(text, nullptr);
  QuibFreeString(type);
  EXPECT_EQ(blob->GetDataAsString(nullptr, nullptr), E_POINTER);

  KVET::CComPtr<IBuffer> png;
  ASSERT_EQ(CreateBuffer(&png), S_OK);
  png->PutU32(0x89504E47);
  ASSERT_EQ(blob->SetDataAsBuffer(png, u"image/png"), S_OK);
  // The data is there but its type is not text, hence E_FAIL and not S_FALSE. The type pointer may
  // be null in this call.
  EXPECT_EQ(blob->GetDataAsString(&text, nullptr), E_FAIL);
  EXPECT_EQ(text, nullptr);

  // A type that differs only in case still counts as text when reading.
  ASSERT_EQ(blob->SetDataAsBuffer(png, u"Text/Plain"), S_OK);
  EXPECT_EQ(blob->GetDataAsString(&text, nullptr), S_OK);
  QuibFreeString(text);

  IBuffer* none = nullptr;
  // Unlike GetDataAsString, this getter insists on the type pointer as well.
  EXPECT_EQ(blob->GetDataAsBuffer(&none, nullptr), E_POINTER);
}

TEST_F(UserValuesTest, BufferIsSharedRewoundAndKeptByClones) {
  KVET::CComPtr<IBuffer> given;
  ASSERT_EQ(CreateBuffer(&given), S_OK);
  given->PutU16(7);
  const char16_t kPlaceholder[] = {0x00D1, 0x00A9, 0x00B5, 0x0008, 0x0038, 0};
  ASSERT_EQ(blob->SetDataAsBuffer(given, kPlaceholder), S_OK);
  for (int round = 0; round < 2; ++round) {
    KVET::CComPtr<IBuffer> out;
    char16_t* type = nullptr;
    ASSERT_EQ(blob->GetDataAsBuffer(&out, &type), S_OK);
    EXPECT_EQ(Take(type), u"text/plain");
    // The same object comes back, not a copy, so what a caller does to the buffer shows through
    // the blob.
    EXPECT_EQ(static_cast<IBuffer*>(out), static_cast<IBuffer*>(given));
    int32_t position = -1;
    out->GetPosition(&position);
    EXPECT_EQ(position, 0);
    // Leaves the position after the two bytes written above; the second round then proves that the
    // blob rewinds on every get, not just the first.
    out->SetPosition(2);
  }
  KVET::CComPtr<IMimeBlob> clone;
  ASSERT_EQ(blob->Clone(&clone), S_OK);
  KVET::CComPtr<IBuffer> cloned;
  char16_t* type = nullptr;
  ASSERT_EQ(clone->GetDataAsBuffer(&cloned, &type), S_OK);
  EXPECT_EQ(Take(type), u"text/plain");
  // A clone shares the buffer with its source instead of copying the bytes.
  EXPECT_EQ(static_cast<IBuffer*>(cloned), static_cast<IBuffer*>(given));

  // A null buffer is accepted and removes the data; the next get returns S_FALSE and a null
  // buffer.
  ASSERT_EQ(blob->SetDataAsBuffer(nullptr, u""), S_OK);
  KVET::CComPtr<IBuffer> gone;
  ASSERT_EQ(blob->GetDataAsBuffer(&gone, &type), S_FALSE);
  EXPECT_EQ(Take(type), u"");
  EXPECT_EQ(static_cast<IBuffer*>(gone), nullptr);
}

KVET::CComPtr<IPublicPlace> MakePlace() {
  KVET::CComPtr<IPublicPlace> place;
  // EXPECT is used because a gtest ASSERT returns without a value and cannot stand in a function
  // that returns one.
  EXPECT_EQ(DwemCreateSimpleInstance(CLSID_PublicPlace, IID_IPublicPlace,
                                     reinterpret_cast<void**>(&place)),
            S_OK);
  return place;
}

TEST_F(UserValuesTest, PublicPlaceRoundTripEndsWithAnEmptyTlvBlock) {
  struct Case {
    std::u16string description;
    std::u16string language;
  };
  const Case cases[] = {{u"My page", u"en"}, {u"Ma page \u00e9", u"fr"}, {u"", u""}};
  for (const Case& c : cases) {
    KVET::CComPtr<IPublicPlace> place = MakePlace();
    place->SetType(3);
    place->SetDescription(c.description.c_str(), c.language.c_str());
    place->SetUrl(u"http://example.test/p");
    KVET::CComPtr<IBufferable> dump;
    ASSERT_EQ(place->QueryInterface(IID_IBufferable, reinterpret_cast<void**>(&dump)), S_OK);
    KVET::CComPtr<IBuffer> buffer;
    ASSERT_EQ(CreateBuffer(&buffer), S_OK);
    ASSERT_EQ(dump->Dump(buffer, 0), S_OK);
    const Bytes bytes = AllBytes(buffer);
    ASSERT_GE(bytes.size(), 2u);
    // These two zero bytes close the dump, as the block without entries.
    EXPECT_EQ(bytes[bytes.size() - 2], 0);
    EXPECT_EQ(bytes.back(), 0);

    // Loading into a fresh object makes sure that the values checked below come from the bytes and
    // not from earlier setters.
    KVET::CComPtr<IPublicPlace> loaded = MakePlace();
    KVET::CComPtr<IBufferable> load;
    ASSERT_EQ(loaded->QueryInterface(IID_IBufferable, reinterpret_cast<void**>(&load)), S_OK);
    // Dump and AllBytes have moved the position, so it goes back to the start before Load reads.
    buffer->SetPosition(0);
    ASSERT_EQ(load->Load(buffer, 0), S_OK);
    PublicPlaceType type = 0;
    loaded->GetType(&type);
    EXPECT_EQ(type, 3);
    char16_t* description = nullptr;
    char16_t* language = nullptr;
    ASSERT_EQ(loaded->GetDescription(&description, &language), S_OK);
    EXPECT_EQ(Take(description), c.description);
    const std::u16string expectLanguage = c.language.empty() ? u"en" : c.language;
    EXPECT_EQ(Take(language), expectLanguage) << "a missing language reads as \"en\"";
    char16_t* url = nullptr;
    ASSERT_EQ(loaded->GetUrl(&url), S_OK);
    EXPECT_EQ(Take(url), u"http://example.test/p");
  }
}

TEST_F(UserValuesTest, PublicPlaceRejectsNullAndShortInput) {
  KVET::CComPtr<IPublicPlace> place = MakePlace();
  KVET::CComPtr<IBufferable> io;
  ASSERT_EQ(place->QueryInterface(IID_IBufferable, reinterpret_cast<void**>(&io)), S_OK);
  EXPECT_EQ(io->Load(nullptr, 0), E_POINTER);
  EXPECT_EQ(io->Dump(nullptr, 0), E_POINTER);
  EXPECT_EQ(place->GetType(nullptr), E_POINTER);
  EXPECT_EQ(place->GetUrl(nullptr), E_POINTER);
  EXPECT_EQ(place->GetDescription(nullptr, nullptr), E_POINTER);

  const Bytes cut = {0x00, 0x01, 0x00, 0x09, 'a'};  // description says 9 bytes, has 1
  KVET::CComPtr<IBuffer> buffer;
  ASSERT_EQ(CreateBuffer(static_cast<int32_t>(cut.size()), cut.data(), &buffer), S_OK);
  buffer->SetPosition(0);
  // A cut value makes the whole load fail, while a lookup reply keeps the names before the cut.
  // Any failure code will do.
  EXPECT_TRUE(FAILED(io->Load(buffer, 0)));
}

}  // namespace
