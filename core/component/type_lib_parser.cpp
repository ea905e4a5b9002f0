/*
 * Reads a type-library file into a TTypeLib and hands it out as an ITypeLib. DwemLoadTypeLib runs
 * one parser: ParseTypeLib opens the file and buffers it through m_data, and Parse takes the
 * header, the lookup tables, the library's attributes, the imports and finally the types. The
 * header bytes stay in m_header, where later steps find their offsets. A failing step ends the
 * parse and the partly built library is deleted; after success GetTypeLib passes ownership on.
 */
#include "core/component/type_lib_parser.h"

#include <string.h>

#include "core/component/dwem_api.h"
#include "core/component/dwem_type_lib.h"

namespace DWEM {
namespace {

constexpr int kHeaderSize = 84;
constexpr uint32_t kSignature = 0x5446534D;  // "MSFT"
constexpr uint32_t kHasHelpDll = 0x100;
constexpr int kNameHashSize = 512;

enum EHeaderField {
  kHeadGuid = 0x08,
  kHeadLocale = 0x10,
  kHeadFlags = 0x14,
  kHeadVersion = 0x18,
  kHeadLibFlags = 0x1C,
  kHeadTypes = 0x20,
  kHeadDoc = 0x24,
  kHeadHelpStringContext = 0x28,
  kHeadHelpContext = 0x2C,
  kHeadNameCount = 0x30,
  kHeadNameLength = 0x34,
  kHeadName = 0x38,
  kHeadHelpFile = 0x3C,
};

// Assembles a little-endian 32-bit value byte by byte, so neither alignment nor the host's byte
// order matters: the bytes 4D 53 46 54 at offset 0 give 0x5446534D.
int32_t HeaderField(const unsigned char* header, int offset) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | header[offset + i];
  return static_cast<int32_t>(value);
}

}  // namespace

TypeLibParser::TypeLibParser() : m_library(nullptr), m_data(nullptr), m_header() {}

TypeLibParser::~TypeLibParser() {
  delete m_data;
  delete m_library;
}

TTypeLib* TypeLibParser::GetTypeLib() {
  TTypeLib* library = m_library;
  // Clearing m_library keeps the destructor from deleting what the caller now owns; a second call
  // returns null.
  m_library = nullptr;
  delete m_data;
  m_data = nullptr;
  return library;
}

HRESULT TypeLibParser::ParseTypeLib(QUIB::TBstr path) {
  QUIB::TFile file;
  if (path.IsEmpty() || !file.Open(path.GetString(), QUIB::TFile::kAccessRead, false))
    return E_FAIL;
  m_library = new TTypeLib();
  if (!m_library) return E_OUTOFMEMORY;
  m_data = new TTypeLibData(*m_library);
  if (!m_data) return E_OUTOFMEMORY;
  HRESULT hr = m_data->ReadDataToBuffer(file);
  if (hr == S_OK) hr = Parse();
  m_data->Cleanup();
  if (hr != S_OK) {
    delete m_library;
    m_library = nullptr;
  }
  return hr;
}

HRESULT TypeLibParser::Parse() {
  if (!m_data->ReadDataAtPosition(m_header, 0, kHeaderSize, 0) || !CheckSignature())
    return E_FAIL;
  const int32_t types = HeaderField(m_header, kHeadTypes);
  const int32_t flags = HeaderField(m_header, kHeadFlags);
  // The tables come before CreateTypeLib, which looks up its GUID, name and help strings in them
  // by offset. The chain stops at the first step that returns false.
  if (!LoadTOCTable(types, flags) ||
      !m_data->ReadNames(HeaderField(m_header, kHeadNameCount),
                         HeaderField(m_header, kHeadNameLength)) ||
      !m_data->ReadHelpStrings() || !m_data->ReadGuids() || !m_data->ReadTypeDescs() ||
      !CreateTypeLib() || !m_data->ReadImportedLibs() || !LoadTypes()) {
    return E_FAIL;
  }
  return S_OK;
}

bool TypeLibParser::CheckSignature() {
  return static_cast<uint32_t>(HeaderField(m_header, 0)) == kSignature;
}

bool TypeLibParser::LoadTOCTable(int32_t types, int32_t flags) {
  if (types < 0) return false;
  // The segment table follows the header, an optional help-DLL word and one word per type. With 10
  // types and the flag set it starts at 84 + 40 + 4 = 128. The 64-bit arithmetic keeps a huge type
  // count from overflowing.
  const int64_t position =
      kHeaderSize + int64_t{4} * types + ((static_cast<uint32_t>(flags) & kHasHelpDll) ? 4 : 0);
  return m_data->ReadSegments(position) && m_data->SegmentLength(kSegNameHash) == kNameHashSize;
}

bool TypeLibParser::CreateTypeLib() {
  TTypeLib& library = *m_library;
  const uint32_t flags = static_cast<uint32_t>(HeaderField(m_header, kHeadFlags));
  const uint32_t version = static_cast<uint32_t>(HeaderField(m_header, kHeadVersion));
  library.attr.lcid = static_cast<LCID>(HeaderField(m_header, kHeadLocale));
  library.attr.syskind = static_cast<SYSKIND>(flags & 0xF);
  // The low half is the major version, the high half the minor: 0x00020001 is version 1.2.
  library.attr.wMajorVerNum = static_cast<uint16_t>(version & 0xFFFF);
  library.attr.wMinorVerNum = static_cast<uint16_t>(version >> 16);
  library.attr.wLibFlags =
      static_cast<uint16_t>(HeaderField(m_header, kHeadLibFlags) | LIBFLAG_FHASDISKIMAGE);
  library.helpContext = static_cast<uint32_t>(HeaderField(m_header, kHeadHelpContext));
  library.helpStringContext = static_cast<uint32_t>(HeaderField(m_header, kHeadHelpStringContext));
  // Stays -1 when the flag is clear; when it is set, the word directly after the header locates
  // the help DLL's name.
  int32_t helpDll = -1;
  if ((flags & kHasHelpDll) && !m_data->ReadInt32(kHeaderSize, &helpDll)) return false;
  return m_data->GetGuid(HeaderField(m_header, kHeadGuid), library.attr.guid) &&
         m_data->GetName(HeaderField(m_header, kHeadName), library.name) &&
         m_data->GetHelpString(HeaderField(m_header, kHeadDoc), library.documentation) &&
         m_data->GetHelpString(HeaderField(m_header, kHeadHelpFile), library.helpFile) &&
         m_data->GetHelpString(helpDll, library.helpDll);
}

bool TypeLibParser::LoadTypes() {
  const int32_t types = HeaderField(m_header, kHeadTypes);
  for (int32_t i = 0; i < types; ++i) {
    TTypeInfo* type = new TTypeInfo(*m_library);
    if (!type) return false;
    // Once added, the type belongs to the library, so a failed Load below needs no delete here;
    // only a failed Add leaves it to this function.
    if (m_library->types.Add(type) < 0) {
      delete type;
      return false;
    }
    if (!type->Load(i, 0, m_data)) return false;
  }
  return true;
}

}  // namespace DWEM

HRESULT DwemLoadTypeLib(const char16_t* path, ITypeLib** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  DWEM::TypeLibParser parser;
  const HRESULT hr = parser.ParseTypeLib(QUIB::TBstr(path));
  if (hr == E_OUTOFMEMORY) return hr;
  if (hr != S_OK) return E_FAIL;
  return DWEM::DwemTypeLib::Create(parser.GetTypeLib(), out);
}
