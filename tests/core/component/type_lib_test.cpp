// The type-library reader and its ITypeLib and ITypeInfo objects, over files that widl
// compiles at build time from idl/*.idl. widl stamps each file with its run time, so no
// test compares whole files; mutations are made on fields found through the header.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/component/dwem_api.h"
#include "core/component/type_lib_parser.h"
#include "interfaces/type_lib.h"
#include "runtime/alloc_string.h"
#include "tests/support/core_fixture.h"

namespace {

// The two identifiers differ only in their last byte, so a lookup that compared less than the
// whole GUID could take one for the other. They have to stay equal to the ones in the compiled
// "accepted" library.
const GUID kLibraryId = {0x5A0C1E10, 0x7B2D, 0x4C3E, {0x9F, 0x41, 0x2B, 0x6D, 0x8E, 0x9A, 0x0C, 0x01}};
const GUID kGreeterId = {0x5A0C1E10, 0x7B2D, 0x4C3E, {0x9F, 0x41, 0x2B, 0x6D, 0x8E, 0x9A, 0x0C, 0x02}};

// Widens each byte on its own without decoding UTF-8, so it gives the right text for ASCII paths
// only.
std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Takes an allocated string: its text ("" for null), freed.
std::u16string Take(BSTR text) {
  // Null and empty text both come out as "", so a test that has to tell them apart must look at
  // the pointer itself, as EmptyStringDefault does.
  std::u16string out = text ? std::u16string(text) : std::u16string();
  // The text is copied before this call because it may not be read afterwards.
  QuibFreeString(text);
  return out;
}

// Takes the name without its extension. The directory macro is a string literal, so it is wrapped
// in std::string to make the + a concatenation.
std::string TypeLibPath(const std::string& name) {
  return std::string(ZOLT_TEST_TYPELIB_DIR) + "/" + name + ".tlb";
}

// A file that cannot be opened gives an empty string and no error, so callers check the size or
// the content before they use offsets into it.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds the value from the highest byte down, so the image is read as little-endian on any host:
// FF FF FF FF gives -1. The cast to unsigned char keeps a byte above 0x7F from being sign-extended
// over the others. There is no bounds check; four bytes must exist at the offset.
int32_t Get32(const std::string& image, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(image[at + i]);
  return static_cast<int32_t>(v);
}

// The inverse of Get32. It overwrites four existing bytes and never changes the image's length, so
// other offsets stay valid. Shifting as unsigned gives negative values their two's-complement
// bytes: -64 is written as C0 FF FF FF.
void Put32(std::string& image, size_t at, int32_t value) {
  for (int i = 0; i < 4; ++i) image[at + i] = static_cast<char>(static_cast<uint32_t>(value) >> (8 * i));
}

// Positions in an accepted image, found through its header and segment directory.
struct Layout {
  // Checks nothing, so it may only be given an image that the reader accepts; take the positions
  // before the image is mutated.
  explicit Layout(const std::string& image) {
    const int32_t types = Get32(image, 0x20);
    // The directory follows the 84-byte header, one 4-byte entry for each type and, if bit 0x100
    // of the field at 0x14 is set, one more 4-byte field. Seven types with the bit set give 84 +
    // 28 + 4 = 116.
    directory = 84 + 4 * static_cast<size_t>(types) + ((Get32(image, 0x14) & 0x100) ? 4 : 0);
    // The first field of the directory's first entry is the file offset of the type records.
    typeInfos = static_cast<size_t>(Get32(image, directory));
  }
  // Entries are 16 bytes apart, so with the directory at 116 entry 7 is at 228. The result is the
  // position of the entry, not of the segment it describes.
  size_t Segment(int n) const { return directory + 16 * static_cast<size_t>(n); }
  // Type records are 100 bytes apart and lie in index order, so the enum below can be used as the
  // index.
  size_t Type(int index) const { return typeInfos + 100 * static_cast<size_t>(index); }

  size_t directory;
  size_t typeInfos;
};

// Loads the shared library on first use and gives back in TearDown whatever the test left in the
// fixture: that library and the temporary files. Objects obtained from the library belong to the
// test, which must release them itself.
class TypeLibTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    // The macro returns from SetUp, so neither the base set-up nor the test body runs when there
    // are no files to load.
    if (std::string(ZOLT_TEST_TYPELIB_DIR).empty())
      GTEST_SKIP() << "widl is not installed: the type-library files cannot be made";
    TCoreFixture::SetUp();
  }
  void TearDown() override {
    for (const auto& path : m_written) std::filesystem::remove(path);
    // Null if the test never asked for the library or has already released it. The release comes
    // before the base fixture is taken down, because the library was loaded while that was up.
    if (m_typeLib) m_typeLib->Release();
    m_typeLib = nullptr;
    TCoreFixture::TearDown();
  }

  // The widened path is a temporary that lives until the full expression ends, so its pointer is
  // valid for the whole call.
  HRESULT Load(const std::string& path, ITypeLib** out) {
    return DwemLoadTypeLib(U16(path).c_str(), out);
  }
  // The accepted library, held until the end of the test.
  ITypeLib* Accepted() {
    // EXPECT is used here, and in Type and Write, because ASSERT returns without a value and does
    // not compile in a function that has a result.
    if (!m_typeLib) {
      EXPECT_EQ(Load(TypeLibPath("accepted"), &m_typeLib), S_OK);
    }
    return m_typeLib;
  }
  // The caller owns the returned reference and must release it. A failed call is recorded and
  // gives null, which is why the tests assert the pointer before they use it.
  ITypeInfo* Type(int index) {
    ITypeInfo* info = nullptr;
    EXPECT_EQ(Accepted()->GetTypeInfo(static_cast<uint32_t>(index), &info), S_OK);
    return info;
  }
  // Puts a mutated image in a file of its own, since the loader takes a path, and notes the path
  // so that TearDown removes it even if the test fails early.
  std::string Write(const std::string& image) {
    // Must be a writable array: mkstemp replaces the six X characters in place with the name it
    // created.
    char path[] = "/tmp/zolt_typelib_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    // A short write has to fail here; otherwise the loader would refuse a truncated file and a
    // mutation test would pass for the wrong reason.
    EXPECT_EQ(write(fd, image.data(), image.size()), static_cast<ssize_t>(image.size()));
    close(fd);
    m_written.push_back(path);
    return path;
  }

  // Holds one counted reference or null. Accepted lends it out, so its callers must not release
  // it.
  ITypeLib* m_typeLib = nullptr;
  std::vector<std::string> m_written;
};

// Indexes of the types in the accepted library. The order must match both the library and the
// table in the next test; the last value is 6, so 7 is the first index out of range.
enum { kColor, kCounter, kPoint, kGreeterInterface, kEvents, kGreeterClass, kConstants };

TEST_F(TypeLibTest, TypesAndTheirAttributes) {
  const struct {
    const char16_t* name;
    TYPEKIND kind;
    int functions, variables, implemented;
  } types[] = {
      {u"Color", TKIND_ENUM, 0, 3, 0},     {u"Counter", TKIND_ALIAS, 0, 0, 0},
      {u"Point", TKIND_RECORD, 0, 2, 0},   {u"IGreeter", TKIND_INTERFACE, 2, 0, 1},
      {u"DEvents", TKIND_DISPATCH, 1, 1, 1}, {u"Greeter", TKIND_COCLASS, 0, 0, 2},
      {u"Constants", TKIND_MODULE, 1, 0, 0},
  };
  // Asserted before the loop, as the rows are matched to the types by position.
  ASSERT_EQ(Accepted()->GetTypeInfoCount(), std::size(types));
  for (int i = 0; i < static_cast<int>(std::size(types)); ++i) {
    TYPEKIND kind;
    ASSERT_EQ(Accepted()->GetTypeInfoType(static_cast<uint32_t>(i), &kind), S_OK);
    EXPECT_EQ(kind, types[i].kind);
    ITypeInfo* info = Type(i);
    ASSERT_NE(info, nullptr);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->typekind, types[i].kind) << i;
    EXPECT_EQ(attr->cFuncs, types[i].functions) << i;
    EXPECT_EQ(attr->cVars, types[i].variables) << i;
    EXPECT_EQ(attr->cImplTypes, types[i].implemented) << i;
    EXPECT_EQ(attr->memidConstructor, MEMBERID_NIL);
    BSTR name = nullptr;
    ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(Take(name), types[i].name);
    // The attributes are given back to the object that lent them, so this has to come before that
    // object's release.
    info->ReleaseTypeAttr(attr);
    info->Release();
  }
  const uint32_t count = Accepted()->GetTypeInfoCount();
  // The preset is a non-null value that is never dereferenced; finding null afterwards proves that
  // the failed call cleared the output.
  ITypeInfo* info = reinterpret_cast<ITypeInfo*>(1);
  EXPECT_EQ(Accepted()->GetTypeInfo(count, &info), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(info, nullptr);
  TYPEKIND kind;
  // The same bad index gives E_FAIL here but TYPE_E_ELEMENTNOTFOUND from GetTypeInfo. Callers can
  // see the difference, so the two must not be merged.
  EXPECT_EQ(Accepted()->GetTypeInfoType(count, &kind), E_FAIL);
  EXPECT_EQ(Accepted()->GetTypeInfo(0, nullptr), E_POINTER);
}

TEST_F(TypeLibTest, LibraryAttributesAndDocumentation) {
  TLIBATTR* attr = nullptr;
  ASSERT_EQ(Accepted()->GetLibAttr(&attr), S_OK);
  TLIBATTR* again = nullptr;
  ASSERT_EQ(Accepted()->GetLibAttr(&again), S_OK);
  // The second request lends the same structure again, and each request is matched by a release of
  // its own below.
  EXPECT_EQ(again, attr);
  EXPECT_TRUE(IsEqualGUID(attr->guid, kLibraryId));
  EXPECT_EQ(attr->wMajorVerNum, 1);
  EXPECT_EQ(attr->wMinorVerNum, 2);
  EXPECT_TRUE(attr->wLibFlags & LIBFLAG_FHASDISKIMAGE);
  Accepted()->ReleaseTLibAttr(again);
  Accepted()->ReleaseTLibAttr(attr);

  // Index -1 asks for the library itself, other values for a type. A missing help string or help
  // file is expected as empty text and a missing context as 0.
  const struct {
    int32_t index;
    const char16_t *name, *doc;
    uint32_t context;
    const char16_t* helpFile;
  } cases[] = {
      {-1, u"SampleLib", u"Sample library", 7, u"sample.hlp"},
      {kGreeterInterface, u"IGreeter", u"Greets", 0, u""},
      {kPoint, u"Point", u"", 0, u""},
  };
  for (const auto& c : cases) {
    BSTR name = nullptr, doc = nullptr, helpFile = nullptr;
    // No row expects 99, so a context of 0 shows that the call wrote the output.
    uint32_t context = 99;
    ASSERT_EQ(Accepted()->GetDocumentation(c.index, &name, &doc, &context, &helpFile), S_OK);
    EXPECT_EQ(Take(name), c.name);
    EXPECT_EQ(Take(doc), c.doc);
    EXPECT_EQ(context, c.context);
    EXPECT_EQ(Take(helpFile), c.helpFile);
  }
  // Every output is optional, but the index is still checked when none is asked for, as the next
  // call shows.
  EXPECT_EQ(Accepted()->GetDocumentation(-1, nullptr, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(Accepted()->GetDocumentation(7, nullptr, nullptr, nullptr, nullptr),
            TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(Accepted()->GetTypeComp(nullptr), E_NOTIMPL);
}

TEST_F(TypeLibTest, TypesByGuid) {
  ITypeInfo* info = nullptr;
  ASSERT_EQ(Accepted()->GetTypeInfoOfGuid(kGreeterId, &info), S_OK);
  BSTR name = nullptr;
  ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(Take(name), u"IGreeter");
  info->Release();
  // The library refers to IUnknown but does not define it, so the search must not go into imports.
  // The variable still holds the pointer released above; null afterwards shows that the failed
  // search cleared it.
  EXPECT_EQ(Accepted()->GetTypeInfoOfGuid(IID_IUnknown, &info), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(info, nullptr);
}

TEST_F(TypeLibTest, FunctionsParametersAndDefaults) {
  ITypeInfo* info = Type(kGreeterInterface);
  ASSERT_NE(info, nullptr);
  FUNCDESC* greet = nullptr;
  ASSERT_EQ(info->GetFuncDesc(0, &greet), S_OK);
  EXPECT_EQ(greet->funckind, FUNC_PUREVIRTUAL);
  EXPECT_EQ(greet->invkind, INVOKE_FUNC);
  EXPECT_EQ(greet->callconv, CC_STDCALL);
  // Asserted because the lines below index the parameter array up to 2.
  ASSERT_EQ(greet->cParams, 3);
  // Points into the lent description, so it is valid only until greet is given back.
  const ELEMDESC* params = greet->lprgelemdescParam;
  EXPECT_EQ(params[0].tdesc.vt, VT_BSTR);
  EXPECT_EQ(params[0].paramdesc.wParamFlags, PARAMFLAG_FIN);
  EXPECT_EQ(params[1].paramdesc.wParamFlags, PARAMFLAG_FIN | PARAMFLAG_FOPT | PARAMFLAG_FHASDEFAULT);
  ASSERT_NE(params[1].paramdesc.pparamdescex, nullptr);
  const VARIANT& value = params[1].paramdesc.pparamdescex->varDefaultValue;
  // The type is asserted first because bstrVal is one member of a union and means nothing for
  // another type.
  ASSERT_EQ(value.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(value.bstrVal), u"world");
  // The BSTR* result: a pointer to a string, also the function's return description.
  EXPECT_EQ(params[2].paramdesc.wParamFlags, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL);
  ASSERT_EQ(params[2].tdesc.vt, VT_PTR);
  EXPECT_EQ(params[2].tdesc.lptdesc->vt, VT_BSTR);
  EXPECT_EQ(greet->elemdescFunc.tdesc.vt, VT_PTR);

  // The same copy while it is in use.
  FUNCDESC* again = nullptr;
  ASSERT_EQ(info->GetFuncDesc(0, &again), S_OK);
  EXPECT_EQ(again, greet);
  FUNCDESC* count = nullptr;
  ASSERT_EQ(info->GetFuncDesc(1, &count), S_OK);
  EXPECT_NE(count, greet);
  EXPECT_EQ(count->lprgelemdescParam[0].tdesc.vt, VT_INT);
  // The interface has two functions, so 2 is the first index out of range.
  EXPECT_EQ(info->GetFuncDesc(2, &again), E_INVALIDARG);
  // Has the same content at another address, which shows that a description is recognised by its
  // pointer and not by what it holds.
  FUNCDESC stranger = *greet;
  info->ReleaseFuncDesc(&stranger);  // not lent: ignored
  info->ReleaseFuncDesc(count);
  // Index 0 was requested twice, so the one description is given back twice; the request that
  // follows checks that it can still be lent after the last return.
  info->ReleaseFuncDesc(greet);
  info->ReleaseFuncDesc(greet);
  ASSERT_EQ(info->GetFuncDesc(0, &greet), S_OK);
  EXPECT_EQ(greet->cParams, 3);
  info->ReleaseFuncDesc(greet);
  info->Release();
}

TEST_F(TypeLibTest, MemberIdsAndParameterPositions) {
  ITypeInfo* info = Type(kGreeterInterface);
  ASSERT_NE(info, nullptr);
  FUNCDESC* greet = nullptr;
  ASSERT_EQ(info->GetFuncDesc(0, &greet), S_OK);
  // Copied out because the description may not be read after its release.
  const MEMBERID greetId = greet->memid;
  info->ReleaseFuncDesc(greet);

  // The first name is the function and the rest are its parameters, answered by position from 0 in
  // the order asked: "result", "other" gives 2, 1. Case matters, so "greet" is unknown.
  const struct {
    std::vector<std::u16string> names;
    HRESULT result;
    std::vector<MEMBERID> ids;
  } cases[] = {
      {{u"Greet"}, S_OK, {greetId}},
      {{u"Greet", u"name"}, S_OK, {greetId, 0}},
      {{u"Greet", u"result", u"other"}, S_OK, {greetId, 2, 1}},
      {{u"Greet", u"nobody"}, DISP_E_UNKNOWNNAME, {}},
      {{u"greet"}, DISP_E_UNKNOWNNAME, {}},
      {{u"Missing"}, DISP_E_UNKNOWNNAME, {}},
  };
  for (const auto& c : cases) {
    // A copy is needed because the call takes pointers to non-const characters and the row is
    // const.
    std::vector<std::u16string> names = c.names;
    std::vector<char16_t*> pointers;
    for (auto& n : names) pointers.push_back(n.data());
    // No row expects -7, so an id that was not written cannot pass for an answer. The ids are not
    // compared after a failure.
    std::vector<MEMBERID> ids(names.size(), -7);
    EXPECT_EQ(info->GetIDsOfNames(pointers.data(), static_cast<uint32_t>(pointers.size()), ids.data()),
              c.result);
    if (c.result == S_OK) {
      EXPECT_EQ(ids, c.ids);
    }
  }
  MEMBERID id;
  char16_t* none = nullptr;
  // A count of zero is refused even with valid pointers, and it has a different error from the
  // null array below.
  EXPECT_EQ(info->GetIDsOfNames(&none, 0, &id), E_INVALIDARG);
  EXPECT_EQ(info->GetIDsOfNames(nullptr, 1, &id), E_POINTER);

  BSTR name = nullptr, doc = nullptr;
  ASSERT_EQ(info->GetDocumentation(greetId, &name, &doc, nullptr, nullptr), S_OK);
  EXPECT_EQ(Take(name), u"Greet");
  EXPECT_EQ(Take(doc), u"");
  // An id that belongs to no member gives E_FAIL, not the "element not found" error used for a bad
  // type index.
  EXPECT_EQ(info->GetDocumentation(12345, &name, nullptr, nullptr, nullptr), E_FAIL);
  info->Release();

  // A dispatch interface's property is found by its member id among the variables.
  ITypeInfo* events = Type(kEvents);
  ASSERT_NE(events, nullptr);
  ASSERT_EQ(events->GetDocumentation(1, &name, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(Take(name), u"Level");
  ASSERT_EQ(events->GetDocumentation(2, &name, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(Take(name), u"Fired");
  events->Release();
}

TEST_F(TypeLibTest, ConstantsAliasesRecordsAndCoClasses) {
  ITypeInfo* color = Type(kColor);
  ASSERT_NE(color, nullptr);
  const int values[] = {1, 2, 4};
  for (int i = 0; i < 3; ++i) {
    VARDESC* var = nullptr;
    ASSERT_EQ(color->GetVarDesc(static_cast<uint32_t>(i), &var), S_OK);
    EXPECT_EQ(var->varkind, VAR_CONST);
    ASSERT_NE(var->lpvarValue, nullptr);
    EXPECT_EQ(var->lpvarValue->lVal, values[i]);
    color->ReleaseVarDesc(var);
  }
  color->Release();

  ITypeInfo* counter = Type(kCounter);
  ASSERT_NE(counter, nullptr);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(counter->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->tdescAlias.vt, VT_I4);
  counter->ReleaseTypeAttr(attr);
  counter->Release();

  ITypeInfo* point = Type(kPoint);
  ASSERT_NE(point, nullptr);
  VARDESC* y = nullptr;
  ASSERT_EQ(point->GetVarDesc(1, &y), S_OK);
  EXPECT_EQ(y->varkind, VAR_PERINSTANCE);
  // The offset in bytes within the record, not the member's index, which is 1.
  EXPECT_EQ(y->oInst, 4u);
  EXPECT_EQ(y->elemdescVar.tdesc.vt, VT_I4);
  point->ReleaseVarDesc(y);
  point->Release();

  ITypeInfo* greeter = Type(kGreeterClass);
  ASSERT_NE(greeter, nullptr);
  int32_t flags = 0;
  ASSERT_EQ(greeter->GetImplTypeFlags(0, &flags), S_OK);
  EXPECT_EQ(flags, 1);  // default
  ASSERT_EQ(greeter->GetImplTypeFlags(1, &flags), S_OK);
  // The flags are bits: 1 for default and 2 for source, together 3.
  EXPECT_EQ(flags, 3);  // default, source
  EXPECT_EQ(greeter->GetImplTypeFlags(2, &flags), E_INVALIDARG);
  // Type information here only describes; calling through it is not implemented, whatever the
  // arguments.
  EXPECT_EQ(greeter->Invoke(nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr), E_NOTIMPL);
  greeter->Release();
}

TEST_F(TypeLibTest, ImportsIncludeTheStandardLibrary) {
  // Works on the parser directly to reach the import and reference lists that it builds for a
  // library.
  DWEM::TypeLibParser parser;
  ASSERT_EQ(parser.ParseTypeLib(QUIB::TBstr(U16(TypeLibPath("accepted")).c_str())), S_OK);
  // The library belongs to the test from here on and is deleted at the end; every reference taken
  // below points into it.
  DWEM::TTypeLib* library = parser.GetTypeLib();
  ASSERT_NE(library, nullptr);
  // The file's own import of stdole2, and the one always added.
  ASSERT_EQ(library->imports.GetCount(), 2);
  const DWEM::TImportedLib* standard = library->imports.GetAt(1);
  EXPECT_EQ(standard->key, -1);
  EXPECT_TRUE(IsEqualGUID(standard->guid, IID_StdOle));
  EXPECT_EQ(std::u16string(standard->fileName.GetString()), u"stdole2.tlb");
  EXPECT_EQ(standard->majorVersion, 2);
  EXPECT_EQ(std::u16string(library->imports.GetAt(0)->fileName.GetString()), u"stdole2.tlb");
  // IGreeter derives from the imported IUnknown; the dispatch interface refers to
  // IDispatch in the standard library.
  const DWEM::TTypeInfo& greeter = *library->types.GetAt(kGreeterInterface);
  ASSERT_EQ(greeter.referencedTypes.GetCount(), 1);
  // Index -1 marks a type outside this library, so the import entry says where it is. References
  // within the library carry the type's own index, as the coclass shows below.
  EXPECT_EQ(greeter.referencedTypes[0].index, -1);
  ASSERT_NE(greeter.referencedTypes[0].library, nullptr);
  EXPECT_EQ(std::u16string(greeter.referencedTypes[0].library->fileName.GetString()),
            u"stdole2.tlb");
  const DWEM::TTypeInfo& events = *library->types.GetAt(kEvents);
  ASSERT_EQ(events.referencedTypes.GetCount(), 1);
  EXPECT_EQ(events.referencedTypes[0].reference, -1);
  EXPECT_TRUE(IsEqualGUID(events.referencedTypes[0].guid, IID_IDispatch));
  // Compared by address, because both imports have the same file name: the reference must use the
  // entry that was added and not the file's own.
  EXPECT_EQ(events.referencedTypes[0].library, library->imports.GetAt(1));
  // IDispatch is kept as a reference only and not as an implemented type, although the type's
  // attributes report one implemented type.
  EXPECT_EQ(events.implementedTypes.GetCount(), 0);
  const DWEM::TTypeInfo& coclass = *library->types.GetAt(kGreeterClass);
  ASSERT_EQ(coclass.referencedTypes.GetCount(), 2);
  EXPECT_EQ(coclass.referencedTypes[0].index, kGreeterInterface);
  EXPECT_EQ(coclass.referencedTypes[1].index, kEvents);
  delete library;
}

TEST_F(TypeLibTest, TypeInformationOutlivesItsLibrary) {
  ITypeInfo* info = Type(kGreeterInterface);
  ASSERT_NE(info, nullptr);
  // Drops the fixture's reference while a type is still held; the type must keep alive whatever it
  // reads from.
  m_typeLib->Release();
  // Keeps TearDown from releasing the library a second time.
  m_typeLib = nullptr;
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->cFuncs, 2);
  FUNCDESC* kept = nullptr;
  ASSERT_EQ(info->GetFuncDesc(0, &kept), S_OK);  // not given back: freed with the object
  // Its own interface and IUnknown are answered; the library's is not.
  void* same = nullptr;
  ASSERT_EQ(info->QueryInterface(IID_ITypeInfo, &same), S_OK);
  EXPECT_EQ(same, info);
  static_cast<ITypeInfo*>(same)->Release();
  void* unknown = nullptr;
  ASSERT_EQ(info->QueryInterface(IID_IUnknown, &unknown), S_OK);
  EXPECT_EQ(info->QueryInterface(IID_ITypeLib, &same), E_NOINTERFACE);
  info->Release();
  // The last reference may go through IUnknown.
  EXPECT_EQ(static_cast<IUnknown*>(unknown)->Release(), 0u);
}

TEST_F(TypeLibTest, RefusedFiles) {
  for (const char* name : {"long_pointer", "array_member", "custom_data"}) {
    ITypeLib* library = reinterpret_cast<ITypeLib*>(1);
    EXPECT_EQ(Load(TypeLibPath(name), &library), E_FAIL) << name;
    EXPECT_EQ(library, nullptr) << name;
  }
  ITypeLib* library = nullptr;
  EXPECT_EQ(Load(TypeLibPath("absent"), &library), E_FAIL);
  EXPECT_EQ(Load(TypeLibPath("accepted"), nullptr), E_POINTER);
  EXPECT_EQ(DwemLoadTypeLib(nullptr, &library), E_FAIL);
}

TEST_F(TypeLibTest, MutationsAreRefused) {
  const std::string good = ReadAll(TypeLibPath("accepted"));
  ASSERT_GT(good.size(), 84u);
  const Layout layout(good);
  // The field at +4 of a type record is the offset of its members, and the first function record
  // starts 4 bytes into them. The cases change that record's fields at +16 and +20.
  const size_t greet = static_cast<size_t>(Get32(good, layout.Type(kGreeterInterface) + 4)) + 4;
  enum EChange { kSet, kAdd, kSetLow16 };
  // Each row damages one field of an otherwise accepted image, so a refusal can only come from
  // that field. The values aim at offsets past the end, negative offsets and counts, and counts or
  // offsets that disagree with the tables.
  const struct {
    const char* what;
    size_t at;  // a 32-bit field
    EChange change;
    int32_t value;
  } cases[] = {
      {"signature", 0, kSet, 0x5446534E},
      {"name count one more", 0x30, kAdd, 1},
      {"name count one less", 0x30, kAdd, -1},
      {"names' total length", 0x34, kAdd, 1},
      {"type index", layout.Type(kPoint), kAdd, 0x10000},
      {"function custom-data bit", greet + 16, kAdd, 0x80},
      {"members beyond the image", layout.Type(kColor) + 4, kSet, 0x7FFFFF00},
      {"negative members", layout.Type(kColor) + 4, kSet, -64},
      {"name table beyond the image", layout.Segment(7), kSet, 0x7FFFFF00},
      {"negative name table", layout.Segment(7), kSet, -1},
      {"negative number of types", 0x20, kSet, -1},
      {"type descriptions beyond the image", layout.Segment(9) + 4, kSet, 0x7FFFFFF0},
      {"name hash size", layout.Segment(6) + 4, kAdd, 4},
      {"unknown name offset", layout.Type(kPoint) + 0x34, kAdd, 2},
      {"unknown GUID offset", layout.Type(kGreeterInterface) + 0x2C, kAdd, 4},
      {"type with custom data", layout.Type(kPoint) + 0x48, kSet, 0x10},
      // A parameter count that puts the parameter records before the file's start.
      {"parameter count", greet + 20, kSetLow16, 0x7FFF},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, so that mutations do not add up.
    std::string image = good;
    const int32_t old = Get32(image, c.at);
    // kSetLow16 replaces the lower half and keeps the upper: an old value of 0x00050003 with
    // 0x7FFF becomes 0x00057FFF. The mask is applied as unsigned to avoid signed bit operations.
    Put32(image, c.at,
          c.change == kSet   ? c.value
          : c.change == kAdd ? old + c.value
                             : static_cast<int32_t>((static_cast<uint32_t>(old) & 0xFFFF0000u) |
                                                    static_cast<uint32_t>(c.value)));
    ITypeLib* library = reinterpret_cast<ITypeLib*>(1);
    EXPECT_EQ(Load(Write(image), &library), E_FAIL) << c.what;
    EXPECT_EQ(library, nullptr) << c.what;
    // Reached with a real object only if a damaged file was accepted; the preset 1 must not be
    // dereferenced.
    if (library && library != reinterpret_cast<ITypeLib*>(1)) library->Release();
  }
  // A file cut in its header, its tables or the last type's members.
  const size_t lastMembers = static_cast<size_t>(Get32(good, layout.Type(kConstants) + 4));
  // No bytes, less than one 32-bit field, the header alone, half the file, and 8 bytes into the
  // members of the last type.
  for (size_t length : {size_t{0}, size_t{3}, size_t{84}, good.size() / 2, lastMembers + 8}) {
    ITypeLib* library = nullptr;
    EXPECT_EQ(Load(Write(good.substr(0, length)), &library), E_FAIL) << length;
    if (library) library->Release();
  }
}

TEST_F(TypeLibTest, EmptyStringDefault) {
  std::string image = ReadAll(TypeLibPath("accepted"));
  const size_t text = image.find("world");
  ASSERT_NE(text, std::string::npos);
  // The text is stored behind its 32-bit length; a 5 here confirms that the search found the
  // default value and not another use of the word.
  ASSERT_EQ(Get32(image, text - 4), 5);
  // Only the length changes. The five characters stay in place, so nothing behind them moves.
  Put32(image, text - 4, 0);
  ITypeLib* library = nullptr;
  ASSERT_EQ(Load(Write(image), &library), S_OK);
  ITypeInfo* info = nullptr;
  ASSERT_EQ(library->GetTypeInfo(kGreeterInterface, &info), S_OK);
  FUNCDESC* greet = nullptr;
  ASSERT_EQ(info->GetFuncDesc(0, &greet), S_OK);
  const VARIANT& value = greet->lprgelemdescParam[1].paramdesc.pparamdescex->varDefaultValue;
  ASSERT_EQ(value.vt, VT_BSTR);
  // A length of zero must still give an allocated, empty string; a null pointer would also be
  // invalid for the string constructor below.
  ASSERT_NE(value.bstrVal, nullptr);
  EXPECT_EQ(std::u16string(value.bstrVal), u"");
  info->ReleaseFuncDesc(greet);
  info->Release();
  library->Release();
}

}  // namespace
