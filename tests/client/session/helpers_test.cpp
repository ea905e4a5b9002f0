// Shared helpers: request contexts, the session list, array conversions, MIME guessing,
// special directories and state mapping.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/session/qel_context.h"
#include "client/session/qel_error_map.h"
#include "client/session/qel_helpers.h"
#include "client/session/qel_session_list.h"
#include "interfaces/class_ids.h"
#include "runtime/alloc_string.h"
#include "runtime/mem_stream.h"
#include "tests/support/qel_fixture.h"

namespace {

using namespace QELOS;

// The ids the process's first contexts get, taken before any test runs (the test
// executable's other tests take ids too, in an order the build chooses).
struct SFirstContextIds {
  // Starts as a failure, so if the environment never ran, the test stops at this result instead of
  // comparing ids that were never taken.
  HRESULT created = E_FAIL;
  int32_t first = 0;
  int32_t firstTransId = 0;
  int32_t givenTransId = 0;
  int32_t nextTransId = 0;
};
SFirstContextIds g_firstContextIds;

// GoogleTest runs the SetUp of global environments before the first test, so the id counter is
// read here before test bodies can move it. The results are parked in g_firstContextIds for the
// test below to check.
class TFirstContextIds : public ::testing::Environment {
 public:
  void SetUp() override {
    SFirstContextIds& ids = g_firstContextIds;
    TQelContext* context = nullptr;
    ids.created = TQelContext::Create(&ids.first, &context);
    if (FAILED(ids.created)) return;
    ids.firstTransId = context->GetTransId();
    context->Release();
    // A non-zero id is used as given. The next call passes 0, which asks for an id from the
    // counter, and so shows whether the 7 moved it.
    if (SUCCEEDED(TQelContext::Create(7, &context))) {
      ids.givenTransId = context->GetTransId();
      context->Release();
    }
    if (SUCCEEDED(TQelContext::Create(0, &context))) {
      ids.nextTransId = context->GetTransId();
      context->Release();
    }
  }
};
::testing::Environment* const g_firstContextIdsEnvironment =
    ::testing::AddGlobalTestEnvironment(new TFirstContextIds);

TEST(QelContextIds, FirstIdIsOneAndGivenIdsLeaveTheCounter) {
  const SFirstContextIds& ids = g_firstContextIds;
  ASSERT_EQ(ids.created, S_OK);
  EXPECT_EQ(ids.first, 1);
  EXPECT_EQ(ids.firstTransId, 1);
  EXPECT_EQ(ids.givenTransId, 7);
  // The counter gave 1 to the first context and 2 to the third; the explicit 7 in between neither
  // used up a number nor made the counter jump to 8.
  EXPECT_EQ(ids.nextTransId, 2);
  TQelContext* context = nullptr;
  ASSERT_EQ(TQelContext::Create(0, &context), S_OK);
  IUnknown* unknown = nullptr;
  EXPECT_EQ(context->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  // QueryInterface added a reference, so releasing it leaves the one that Create returned.
  EXPECT_EQ(unknown->Release(), 1u);
  context->Release();
  EXPECT_EQ(TQelContext::Create(0, nullptr), E_POINTER);
}

class QelHelpers : public QelTest::TQelFixture {
 protected:
  // A VT_VARIANT array holding the values.
  static SAFEARRAY* VariantArray(std::initializer_list<VARIANT> values) {
    SAFEARRAY* array = nullptr;
    EXPECT_EQ(QelArrayCreate(VT_VARIANT, static_cast<uint32_t>(values.size()), &array), S_OK);
    int32_t index = 0;
    // Iterates by copy because the elements of an initializer_list are const and the put call is
    // given a plain pointer to the value.
    for (VARIANT value : values) {
      EXPECT_EQ(QelArrayPutElement(array, index++, &value), S_OK);
    }
    return array;
  }
  // Stores the number through the widest integer member. On a little-endian machine the narrower
  // members then read its low bytes: 200 tagged VT_I4 reads as lVal 200, and -1 sets all the bits,
  // so it is -1 at any signed width.
  static VARIANT Value(VARTYPE type, int64_t number) {
    VARIANT value = {};
    value.vt = type;
    value.llVal = number;
    return value;
  }
  // Rewinds the buffer and reads it from the start, so the caller's position is lost. An empty
  // buffer skips GetBlock, since data() of an empty vector may be null.
  static std::vector<uint8_t> Bytes(IBuffer* buffer) {
    int32_t total = 0;
    buffer->GetTotalBytes(&total);
    std::vector<uint8_t> bytes(static_cast<size_t>(total));
    buffer->SetPosition(0);
    if (total) buffer->GetBlock(total, bytes.data());
    return bytes;
  }
};

TEST_F(QelHelpers, VariantByteArrayConvertsEachElementToAByte) {
  // Three different integer types, each with a value between 0 and 255, so the conversion has to
  // go by the value and not by the element's type.
  SAFEARRAY* array = VariantArray({Value(VT_UI1, 0x41), Value(VT_I4, 200), Value(VT_I2, 7)});
  IBuffer* buffer = nullptr;
  ASSERT_EQ(VariantByteArrayToBuffer(array, &buffer), S_OK);
  EXPECT_EQ(Bytes(buffer), (std::vector<uint8_t>{0x41, 200, 7}));
  buffer->Release();
  EXPECT_EQ(QelArrayDestroy(array), S_OK);  // unlocked again, still the caller's
}

TEST_F(QelHelpers, VariantByteArrayRefusesValuesThatAreNotBytes) {
  BSTR text = nullptr;
  ASSERT_EQ(QelStringAllocUtf8("300", &text), S_OK);  // a number a byte cannot hold
  VARIANT string = {};
  string.vt = VT_BSTR;
  string.bstrVal = text;
  VARIANT object = {};
  object.vt = VT_DISPATCH;
  object.pdispVal = nullptr;
  // A pointer-carrying element must never put its low byte on the wire.
  const VARIANT refused[] = {Value(VT_I4, 300), Value(VT_I4, -1), string, object};
  for (const VARIANT& value : refused) {
    // The valid first element puts the refusal at the second one, when the conversion has already
    // accepted a byte; even so, no partial buffer may come back.
    SAFEARRAY* array = VariantArray({Value(VT_UI1, 1), value});
    // A non-null marker shows that the failing call itself resets the out pointer. It is never
    // dereferenced.
    IBuffer* buffer = reinterpret_cast<IBuffer*>(1);
    EXPECT_EQ(VariantByteArrayToBuffer(array, &buffer), E_INVALIDARG) << value.vt;
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(QelArrayDestroy(array), S_OK);
  }
  QelStringFree(text);

  SAFEARRAY* empty = nullptr;
  ASSERT_EQ(QelArrayCreate(VT_VARIANT, 0, &empty), S_OK);
  IBuffer* buffer = nullptr;
  // An empty variant array is an invalid argument, not an empty buffer. The next two calls tell
  // the other refusals apart: E_NOTIMPL for an array of another element type and E_POINTER for no
  // array.
  EXPECT_EQ(VariantByteArrayToBuffer(empty, &buffer), E_INVALIDARG);
  QelArrayDestroy(empty);
  SAFEARRAY* bytes = nullptr;
  ASSERT_EQ(QelArrayCreate(VT_UI1, 2, &bytes), S_OK);
  EXPECT_EQ(VariantByteArrayToBuffer(bytes, &buffer), E_NOTIMPL);
  EXPECT_EQ(VariantByteArrayToBuffer(nullptr, &buffer), E_POINTER);
  QelArrayDestroy(bytes);
}

TEST_F(QelHelpers, ByteArraysAndBuffersRoundTrip) {
  SAFEARRAY* array = nullptr;
  ASSERT_EQ(QelArrayCreate(VT_UI1, 3, &array), S_OK);
  for (int32_t i = 0; i < 3; ++i) {
    uint8_t value = static_cast<uint8_t>(0xF0 + i);
    QelArrayPutElement(array, i, &value);
  }
  IBuffer* buffer = nullptr;
  ASSERT_EQ(SafeArrayToBuffer(array, &buffer), S_OK);
  EXPECT_EQ(Bytes(buffer), (std::vector<uint8_t>{0xF0, 0xF1, 0xF2}));
  SAFEARRAY* back = nullptr;
  // Bytes() has already read the buffer through, yet all three bytes come back, so the conversion
  // does not start at the current position.
  ASSERT_EQ(BufferToSafeArray(*buffer, &back), S_OK);
  int32_t position = 0;
  buffer->GetPosition(&position);
  EXPECT_EQ(position, 3);
  uint8_t last = 0;
  QelArrayGetElement(back, 2, &last);
  EXPECT_EQ(last, 0xF2);
  buffer->Release();
  QelArrayDestroy(back);
  SAFEARRAY* words = nullptr;
  ASSERT_EQ(QelArrayCreate(VT_I4, 1, &words), S_OK);
  EXPECT_EQ(SafeArrayToBuffer(words, &buffer), E_NOTIMPL);
  QelArrayDestroy(words);
  QelArrayDestroy(array);
}

TEST(QelMimeGuess, SignaturesThenZeroBytesThenTextPrefixes) {
  struct Case {
    // A std::string rather than a char pointer, because two rows contain zero bytes and pass an
    // explicit length. Cut at its zero, "ab\0c" would be just "ab" and come out as text/plain
    // instead of application/octet-stream.
    std::string data;
    const char16_t* type;
    // S_OK means a signature or text prefix was recognised; S_FALSE means the type is a fallback,
    // as for empty data, which still gets text/plain.
    HRESULT result;
  } cases[] = {
      {"\xFF\xD8\xFF", u"text/plain", S_FALSE},  // shorter than the JPEG signature
      {"\xFF\xD8\xFF\xE0", u"image/jpeg", S_OK},
      {"\x89PNG\r\n\x1A\n....", u"image/png", S_OK},
      {"GIF89a", u"image/gif", S_OK},
      {std::string("RIFF\0\0\0\0WAVEfmt", 15), u"audio/x-wav", S_OK},
      {std::string("ab\0c", 4), u"application/octet-stream", S_FALSE},
      {"<?XML version", u"text/xml", S_OK},
      {"<!doctype html PUBLIC", u"text/html", S_OK},
      {"hello", u"text/plain", S_FALSE},
      {"", u"text/plain", S_FALSE},
  };
  for (const Case& c : cases) {
    QUIB::TBstr type;
    EXPECT_EQ(QelGuessMimeType(reinterpret_cast<const unsigned char*>(c.data.data()),
                               static_cast<int32_t>(c.data.size()), type),
              c.result)
        << c.data;
    EXPECT_EQ(std::u16string(type.GetString()), c.type) << c.data;
  }
}

TEST(QelDirectories, KnownAndUnknownKinds) {
  QuibTest::TTempHome home;
  QUIB::TBstr path;
  EXPECT_EQ(QelGetSpecialDirectory(1, path), S_OK);
  EXPECT_EQ(std::string(path.GetEncodedString(u"utf-8")), home.Path());
  EXPECT_EQ(QelGetSpecialDirectory(7, path), S_OK);
  EXPECT_EQ(std::u16string(path.GetString()), u"/tmp/");
  // path still holds "/tmp/" from the call before, so finding it empty afterwards shows that an
  // unknown kind clears the output.
  EXPECT_EQ(QelGetSpecialDirectory(3, path), E_FAIL);
  EXPECT_TRUE(path.IsEmpty());
  QUIB::TBstr cache;
  EXPECT_EQ(std::string(QUIB::TBstr(GetPluginCachePath(cache)).GetEncodedString(u"utf-8")),
            home.Path() + "/.qelcore/plugins");
}

TEST(QelStates, RendezvousToSecondarySession) {
  struct Case {
    int32_t from;
    HRESULT result;
    int32_t to;
  } cases[] = {{0, S_OK, 0},     {50, S_OK, 100},  {75, S_OK, 100}, {100, S_OK, 100},
               {500, S_OK, 500}, {600, S_OK, 600}, {400, E_UNEXPECTED, -9}};
  for (const Case& c : cases) {
    // The start value is outside the states in the table, so the row for 400 shows that a refused
    // state leaves the output untouched, while 50 and 75 both become 100.
    int32_t state = -9;
    EXPECT_EQ(RendezvousStateToSecondarySessionState(c.from, state), c.result);
    EXPECT_EQ(state, c.to) << c.from;
  }
}

TEST_F(QelHelpers, SessionListOperations) {
  TQelSessionList* list = TQelSessionList::Get();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Add(nullptr), E_POINTER);
  TQelSession* session = nullptr;
  // No session exists yet, so even index 0 is out of range.
  EXPECT_EQ(list->Get(0, &session), E_INVALIDARG);
  TQelSession* made = NewSession();
  ASSERT_NE(made, nullptr);
  ASSERT_EQ(list->Get(0, &session), S_OK);
  EXPECT_EQ(session, made);
  // Get hands out a reference of its own, separate from the one in made.
  session->Release();
  int visits = 0;
  // The comma operator counts the visit and then returns 0, which lets the enumeration go on. The
  // callback further down returns 1, which stops it and turns the result into S_FALSE.
  EXPECT_EQ(list->Enum([](TQelSession*, void* data) { return ++*static_cast<int*>(data), 0; }, &visits),
            S_OK);
  EXPECT_EQ(visits, 1);
  EXPECT_EQ(list->Enum([](TQelSession*, void*) { return 1; }, nullptr), S_FALSE);
  // A session without an identity does not hide the others from a look-up.
  EXPECT_EQ(list->Find(u"anyone", &session), QEL_E_NOT_FOUND);
  made->Release();
  EXPECT_EQ(list->Remove(made), S_FALSE);  // it left the list when released
}

// True for an #include of a header under core/.
bool IncludesCore(const std::string& line) {
  // Steps over blanks to the hash sign, then to the word include, then to the opening quote or
  // bracket. For a line such as #  include "core/x.h" the last step stops at the quote, and the
  // five characters after it are compared.
  size_t at = line.find_first_not_of(" \t");
  if (at == std::string::npos || line[at] != '#') return false;
  at = line.find_first_not_of(" \t", at + 1);
  if (at == std::string::npos || line.compare(at, 7, "include") != 0) return false;
  at = line.find_first_not_of(" \t", at + 7);
  // at is a valid index, so at + 1 is at most the length of the line, a start that compare
  // accepts. A line ending right after the quote therefore gives false and does not throw.
  return at != std::string::npos && line.compare(at + 1, 5, "core/") == 0;
}

// The client library reaches the core only through interfaces/ and class ids.
TEST(QelLayering, NoClientFileIncludesACoreHeader) {
  const std::filesystem::path root = std::filesystem::path(ZOLT_TEST_SOURCE_DIR) / "client";
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    std::string line;
    // Counted so that the check after the loop fails if the folder holds no files; otherwise the
    // test would pass without having looked at anything.
    ++files;
    while (std::getline(in, line)) {
      EXPECT_FALSE(IncludesCore(line)) << entry.path() << ": " << line;
    }
  }
  EXPECT_GT(files, 0);
}

}  // namespace

namespace {

class QelBufferFiles : public QelTest::TQelFixture {};

TEST_F(QelBufferFiles, SaveAndLoadWholeBuffers) {
  // Sizes on both sides of the stack block used for loading.
  for (int32_t size : {0, 3, 256, 257, 5000}) {
    IBuffer* buffer = nullptr;
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(&buffer)),
              S_OK);
    // The bytes are i * 7 modulo 256. As 7 is odd, the pattern goes through all 256 values before
    // repeating, so most misplaced or repeated blocks would show in the comparison.
    for (int32_t i = 0; i < size; ++i) buffer->PutU08(static_cast<uint8_t>(i * 7));
    // With the position in the middle, a save that started from there would lose the first half:
    // for 5000 bytes it would write just 2500.
    buffer->SetPosition(size / 2);
    QUIB::TBstr path(m_home.Path().c_str(), u"utf-8");
    ASSERT_TRUE(path.TryAppend(u"/saved.bin"));
    ASSERT_EQ(QELOS::QelSaveBuffer(path.GetString(), buffer), S_OK) << size;
    int32_t position = -1;
    buffer->GetPosition(&position);
    EXPECT_EQ(position, size / 2);  // kept
    IBuffer* loaded = nullptr;
    ASSERT_EQ(QELOS::QelLoadBuffer(path.GetString(), &loaded), S_OK) << size;
    loaded->GetPosition(&position);
    EXPECT_EQ(position, 0);
    EXPECT_EQ(loaded->IsEqual(buffer), S_OK) << size;
    loaded->Release();
    buffer->Release();
  }
  IBuffer* none = reinterpret_cast<IBuffer*>(1);
  // A path that cannot be opened is reported as E_ACCESSDENIED, even where a directory on the way
  // does not exist.
  EXPECT_EQ(QELOS::QelLoadBuffer(u"/nonexistent/dir/file", &none), E_ACCESSDENIED);
  EXPECT_EQ(none, nullptr);
}

}  // namespace

namespace {

class QelUuidArrays : public QelTest::TQelFixture {};

TEST_F(QelUuidArrays, EachGuidAsBracedTextInSetOrder) {
  // Sizes on both sides of the stack block.
  for (int32_t size : {0, 2, 17}) {
    IUuidSet* set = nullptr;
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_UuidSet, IID_IUuidSet, reinterpret_cast<void**>(&set)),
              S_OK);
    for (int32_t i = 0; i < size; ++i) {
      GUID id = CLSID_QelSession;
      // Changing Data1 makes a distinct id for each entry from one base GUID.
      id.Data1 += static_cast<uint32_t>(i);
      ASSERT_EQ(set->AddUuid(id), S_OK);
    }
    SAFEARRAY* array = nullptr;
    ASSERT_EQ(QELOS::UuidSetToSafeArray(*set, &array), S_OK);
    int32_t count = -1;
    QelArrayGetCount(array, &count);
    EXPECT_EQ(count, size);
    // The expected order is read back from the set itself, so the test relies on the set's own
    // order and not on the order of the AddUuid calls.
    std::vector<GUID> ids(static_cast<size_t>(size));
    if (size > 0) set->GetUuids(size, ids.data());
    for (int32_t i = 0; i < size; ++i) {
      VARIANT item;
      QelVarInit(&item);
      ASSERT_EQ(QelArrayGetElement(array, i, &item), S_OK);
      ASSERT_EQ(item.vt, VT_BSTR);
      char16_t* expected = nullptr;
      QELOS::QelUuidToString(ids[static_cast<size_t>(i)], &expected);
      EXPECT_EQ(std::u16string(item.bstrVal), QelTest::TakeString(expected)) << i;
      // Releases the string this pass read into item, before the next pass starts with a fresh
      // variant.
      QelVarClear(&item);
    }
    QelArrayDestroy(array);
    set->Release();
  }
}


TEST_F(QelHelpers, PumpCopiesStreamsAcrossBlocksAndReportsAShortWrite) {
  // 70000 bytes are more than 16 bits can count. They are also no multiple of any power of two
  // above 16, so with such a block size the copy ends on a partial block.
  std::vector<uint8_t> source(70000);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 7);
  QUIB::TMemStream from(source.data(), static_cast<int>(source.size()));
  QUIB::TMemStream to;
  EXPECT_EQ(QelPumpData(&from, &to), S_OK);
  ASSERT_EQ(to.GetLength(), static_cast<long long>(source.size()));
  std::vector<uint8_t> copied(source.size());
  // The pump leaves the target positioned after the last byte written, so reading without this
  // rewind would return nothing.
  to.SetPosition(0, QUIB::TStream::kSeekBegin);
  ASSERT_EQ(to.Read(copied.data(), static_cast<int>(copied.size())), static_cast<int>(copied.size()));
  EXPECT_EQ(copied, source);

  // The first pump used up the source. Without the rewind there would be no data left, so no write
  // would be tried and the short write would not be seen.
  from.SetPosition(0, QUIB::TStream::kSeekBegin);
  uint8_t fixed[10] = {};
  QUIB::TMemStream readOnly(fixed, sizeof fixed);  // refuses every write
  EXPECT_EQ(QelPumpData(&from, &readOnly), E_FAIL);
  EXPECT_EQ(QelPumpData(nullptr, &to), E_POINTER);
  EXPECT_EQ(QelPumpData(&from, nullptr), E_POINTER);
}

TEST_F(QelHelpers, HashPasswordGivesTheAuthorizersStoredForm) {
  char16_t* first = nullptr;
  char16_t* second = nullptr;
  char16_t* other = nullptr;
  ASSERT_EQ(HashPassword(u"secret", &first), S_OK);
  ASSERT_EQ(HashPassword(u"secret", &second), S_OK);
  ASSERT_EQ(HashPassword(u"other", &other), S_OK);
  std::u16string a(first), b(second), c(other);
  EXPECT_EQ(a.size(), 44u);
  // Equal passwords give equal text, so a stored form can be checked by hashing the candidate
  // again and comparing.
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(a.find(u"secret"), std::u16string::npos);
  // Each result is a separate allocation that the caller frees; a, b and c are copies.
  QuibFreeString(first);
  QuibFreeString(second);
  QuibFreeString(other);
  EXPECT_EQ(HashPassword(u"secret", nullptr), E_POINTER);
}

struct SMacroCase {
  const char16_t* text;
  const char16_t* name;
  // S_OK when at least one macro was replaced, S_FALSE when the text stays as it was.
  HRESULT result;
  const char16_t* expected;  // null: check only that no macro is left
};

TEST_F(QelHelpers, AutoresponseMacrosTable) {
  // Both %n and %N stand for the name. Text inside a tag is left alone, so the title attribute
  // keeps its %n, and a percent sign before a tag is not joined with what follows the tag. Unknown
  // macros, a doubled percent and a trailing one stay as written. The name is escaped before it
  // goes in: a < in it becomes &lt;, so it cannot add markup to the message.
  const SMacroCase cases[] = {
      {u"back soon, %n", u"bob", S_OK, u"back soon, bob"},
      {u"%N%n", u"x", S_OK, u"xx"},
      {u"100%% sure", u"bob", S_FALSE, u"100%% sure"},
      {u"<a title=\"%n\">hi</a>", u"bob", S_FALSE, u"<a title=\"%n\">hi</a>"},
      {u"%<b>%n</b>", u"bob", S_OK, u"%<b>bob</b>"},
      {u"%q and %", u"bob", S_FALSE, u"%q and %"},
      {u"to %n", u"<script>&\"", S_OK, u"to &lt;script&gt;&amp;&quot;"},
      {u"at %t on %d", u"bob", S_OK, nullptr},
  };
  for (const SMacroCase& c : cases) {
    QUIB::TBstr text(c.text);
    // The call rewrites text in place, so the failure message builds the original again from the
    // table.
    EXPECT_EQ(ExpandAutoresponseMacros(text, QUIB::TBstr(c.name)), c.result) << "text " << QUIB::TBstr(c.text).GetEncodedString(u"utf-8");
    // What %t and %d turn into depends on the moment the test runs, so that row has no fixed
    // expected text.
    if (c.expected) {
      EXPECT_EQ(std::u16string(text.GetString()), std::u16string(c.expected));
    } else {
      std::u16string out(text.GetString());
      EXPECT_EQ(out.find(u"%t"), std::u16string::npos);
      EXPECT_EQ(out.find(u"%d"), std::u16string::npos);
      // rfind with start 0 can match only at the beginning, so this checks that the text before
      // the first macro is unchanged.
      EXPECT_EQ(out.rfind(u"at ", 0), 0u);
    }
  }
}

}  // namespace
