/*
 * Copies a type-library file into memory and decodes its tables into maps and arrays keyed by
 * table offset, so that type records can be resolved through the offsets they hold. Raw reads pass
 * through Contains, then copy bytes or decode text and move m_position. Order matters:
 * ReadDataToBuffer fills the image, ReadSegments locates the tables, and ReadGuids must precede
 * ReadImportedLibs, whose entries look up their GUIDs. Names, strings and GUIDs stay here until
 * Cleanup, while type descriptions and imports go into the TTypeLib, which Cleanup does not touch.
 */
#include "core/component/type_lib_data.h"

#include <limits.h>
#include <string.h>

#include "runtime/alloc_string.h"
#include "runtime/encoding.h"

namespace DWEM {
namespace {

constexpr int kSegmentEntrySize = 16;
constexpr int kNameHeaderSize = 12;
constexpr int kGuidEntrySize = 24;
constexpr int kTypeDescEntrySize = 8;
constexpr int kImportHeaderSize = 14;
// Base types a pointer or safe-array entry may name inline, in the order their
// descriptions follow the file's entries.
constexpr VARTYPE kPointerBases[] = {VT_BSTR, VT_DISPATCH, VT_VARIANT, VT_UI1, VT_INT};

// Works at any alignment because it goes byte by byte. The shifts are done unsigned so that a top
// byte of 0x80 or more cannot overflow a signed int.
int32_t Int32At(const unsigned char* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 |
                              static_cast<uint32_t>(p[3]) << 24);
}

uint16_t UInt16At(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// Types whose value takes four bytes in the custom-data segment whatever their own width.
// SetVariant puts those bytes whole into lVal, and a narrower type such as VT_I2 uses the low
// ones.
bool IsFourByteType(int vt) {
  switch (vt) {
    case VT_I2: case VT_I4: case VT_R4: case VT_ERROR: case VT_BOOL: case VT_I1: case VT_UI1:
    case VT_UI2: case VT_UI4: case VT_INT: case VT_UINT: case VT_VOID: case VT_HRESULT:
      return true;
    default:
      return false;
  }
}

// Values of these types travel as raw bits through ullVal, so a double is not converted
// numerically.
bool IsEightByteType(int vt) {
  switch (vt) {
    case VT_R8: case VT_CY: case VT_DATE: case 14 /* decimal */: case VT_I8: case VT_UI8:
    case VT_FILETIME:
      return true;
    default:
      return false;
  }
}

}  // namespace

TTypeLibData::TTypeLibData(TTypeLib& library)
    : m_library(library), m_image(nullptr), m_length(0), m_position(0), m_segments(),
      m_fileTypeDescs(0) {}

TTypeLibData::~TTypeLibData() { Cleanup(); }

void TTypeLibData::Cleanup() {
  QuibMemFree(m_image);
  // Null pointer and zero length go together: the destructor runs Cleanup again after an explicit
  // call, and Contains then refuses any read of one byte or more.
  m_image = nullptr;
  m_length = 0;
  m_position = 0;
  m_names.RemoveAll();
  m_strings.RemoveAll();
  m_guids.RemoveAll();
}

HRESULT TTypeLibData::ReadDataToBuffer(QUIB::TFile& file) {
  const long long length = file.GetLength();
  if (length <= 0 || length > INT_MAX) return E_FAIL;
  // m_image is overwritten here, so an image already held must go through Cleanup first. If the
  // read below fails, the buffer stays with this object until Cleanup.
  m_image = static_cast<unsigned char*>(QuibMemAlloc(static_cast<size_t>(length)));
  if (!m_image) return E_OUTOFMEMORY;
  if (!file.SetPosition(0, QUIB::TStream::kSeekBegin) ||
      file.Read(m_image, static_cast<int>(length)) != length) {
    return E_FAIL;
  }
  // Set only once the whole file is in, so that after a short read the partly filled image stays
  // out of reach of the readers.
  m_length = length;
  return S_OK;
}

int TTypeLibData::GetPaddingLength(int64_t length, int alignment) {
  // An alignment of 0 or 1 means no padding, which also keeps the modulo from dividing by zero.
  // With alignment 4, a length of 13 gives 3 and a length of 16 gives 0.
  if (alignment <= 1) return 0;
  const int rest = static_cast<int>(length % alignment);
  return rest == 0 ? 0 : alignment - rest;
}

bool TTypeLibData::Contains(int64_t position, int64_t length) const {
  // Compares length with the room left instead of adding it to position, since that sum could
  // overflow. In a 100-byte image, position 96 admits a length of 4 but not of 5.
  return position >= 0 && length >= 0 && position <= m_length && length <= m_length - position;
}

bool TTypeLibData::ReadDataAtPosition(void* buffer, int64_t position, int64_t length,
                                      int alignment) {
  if (!Contains(position, length)) return false;
  if (length > 0) memcpy(buffer, m_image + position, static_cast<size_t>(length));
  // Padding is counted from the length, not from the position. The result may lie past the image,
  // in which case the next sequential read fails. A refused read leaves the position as it was.
  m_position = position + length + GetPaddingLength(length, alignment);
  return true;
}

bool TTypeLibData::ReadDataAtCurrentPosition(void* buffer, int64_t length, int alignment) {
  return ReadDataAtPosition(buffer, m_position, length, alignment);
}

bool TTypeLibData::ReadDataFromTable(void* buffer, int segment, int64_t offset, int64_t length,
                                     int alignment) {
  if (length <= 0 || offset < 0) return false;
  // Widened before the addition, so that a large segment offset plus a large table offset cannot
  // wrap around in 32 bits.
  return ReadDataAtPosition(buffer, int64_t{SegmentOffset(segment)} + offset, length, alignment);
}

bool TTypeLibData::ReadInt32(int64_t position, int32_t* value) {
  unsigned char bytes[4];
  if (!ReadDataAtPosition(bytes, position, 4, 0)) return false;
  *value = Int32At(bytes);
  return true;
}

bool TTypeLibData::ReadInt16(int64_t position, int16_t* value) {
  unsigned char bytes[2];
  if (!ReadDataAtPosition(bytes, position, 2, 0)) return false;
  *value = static_cast<int16_t>(UInt16At(bytes));
  return true;
}

bool TTypeLibData::ReadTableInt32(int segment, int64_t offset, int32_t* value) {
  if (offset < 0) return false;
  return ReadInt32(int64_t{SegmentOffset(segment)} + offset, value);
}

bool TTypeLibData::ReadText(int64_t position, int64_t length, QUIB::TBstr& text) {
  // The INT_MAX limit protects the narrowing to int below. A length of 0 inside the image succeeds
  // and gives the empty string.
  if (!Contains(position, length) || length > INT_MAX) return false;
  text.Empty();
  if (length > 0) {
    if (!text.TryAssign(reinterpret_cast<const char*>(m_image + position), static_cast<int>(length), QUIB::kSystemEncoding))
      return false;
    if (text.IsEmpty()) return false;  // memory ran out
  }
  m_position = position + length;
  return true;
}

bool TTypeLibData::ReadGUID(int64_t position, GUID* guid) {
  unsigned char bytes[16];
  if (!ReadDataAtPosition(bytes, position, sizeof bytes, 0)) return false;
  // The first three fields are little-endian integers in the file and are assembled as such; the
  // last eight bytes have no byte order and are copied as they stand.
  guid->Data1 = static_cast<uint32_t>(Int32At(bytes));
  guid->Data2 = UInt16At(bytes + 4);
  guid->Data3 = UInt16At(bytes + 6);
  memcpy(guid->Data4, bytes + 8, 8);
  return true;
}

bool TTypeLibData::ReadSegments(int64_t position) {
  unsigned char bytes[kSegmentCount * kSegmentEntrySize];
  if (!ReadDataAtPosition(bytes, position, sizeof bytes, 0)) return false;
  for (int i = 0; i < kSegmentCount; ++i) {
    // Only the first two integers of each 16-byte entry are kept. They are not checked here: a bad
    // offset shows up when a read through it fails in Contains.
    m_segments[i].offset = Int32At(bytes + i * kSegmentEntrySize);
    m_segments[i].length = Int32At(bytes + i * kSegmentEntrySize + 4);
  }
  return true;
}

bool TTypeLibData::ReadNames(int32_t count, int32_t totalLength) {
  int32_t entries = 0;
  int64_t total = 0;
  // Each entry is a header followed by the name and filler up to a multiple of 4. The header is
  // itself a multiple of 4, so only the name needs padding: a name of 5 bytes advances the offset
  // by 12 + 5 + 3 = 20.
  for (int64_t offset = 0; offset < SegmentLength(kSegNames);) {
    unsigned char header[kNameHeaderSize];
    if (!ReadDataFromTable(header, kSegNames, offset, sizeof header, 0)) return false;
    const int length = header[8];
    QUIB::TBstr name;
    // The key is the offset of the entry's header, not of its text, because that is what the type
    // records store.
    if (offset > INT_MAX || !ReadText(int64_t{SegmentOffset(kSegNames)} + offset + kNameHeaderSize,
                                      length, name) ||
        !m_names.SetAt(static_cast<int>(offset), name)) {
      return false;
    }
    ++entries;
    total += length;
    offset += kNameHeaderSize + length + GetPaddingLength(length, 4);
  }
  // The total counts the names without headers or padding. A mismatch with either expected figure
  // means the walk lost step with the table.
  return entries == count && total == totalLength;
}

bool TTypeLibData::ReadHelpStrings() {
  const int64_t end = SegmentLength(kSegStrings);
  for (int64_t offset = 0; offset + 2 <= end;) {
    unsigned char bytes[2];
    if (!ReadDataFromTable(bytes, kSegStrings, offset, 2, 0)) return false;
    const int16_t length = static_cast<int16_t>(UInt16At(bytes));
    if (length < 0) return false;
    // Filler after the last entry (its length runs past the table) ends the walk.
    if (offset + 2 + length > end) break;
    QUIB::TBstr text;
    if (offset > INT_MAX || !ReadText(int64_t{SegmentOffset(kSegStrings)} + offset + 2, length, text) ||
        !m_strings.SetAt(static_cast<int>(offset), text)) {
      return false;
    }
    // The length word and the text are padded together, unlike in ReadNames: 5 bytes of text make
    // 7 with the length word, so the next entry starts 8 further on. Even an empty text moves on
    // by 4.
    offset += 2 + length + GetPaddingLength(2 + length, 4);
  }
  return true;
}

bool TTypeLibData::ReadGuids() {
  const int64_t end = SegmentLength(kSegGuids);
  // Only whole entries are visited. The GUID is the first 16 of the 24 bytes; the rest is skipped.
  for (int64_t offset = 0; offset + kGuidEntrySize <= end; offset += kGuidEntrySize) {
    GUID guid;
    if (offset > INT_MAX || !ReadGUID(int64_t{SegmentOffset(kSegGuids)} + offset, &guid) ||
        !m_guids.SetAt(static_cast<int>(offset), guid)) {
      return false;
    }
  }
  return true;
}

bool TTypeLibData::ReadTypeDescs() {
  const int32_t length = SegmentLength(kSegTypeDescs);
  // Entries outside the image could not be read: refuse them before allocating.
  if (length < 0 || (length > 0 && !Contains(SegmentOffset(kSegTypeDescs), length))) return false;
  m_fileTypeDescs = length / kTypeDescEntrySize;
  const int bases = static_cast<int>(sizeof kPointerBases / sizeof kPointerBases[0]);
  // The array gets its full size before any address in it is taken, because pointer entries refer
  // to other elements by address and a later resize could leave them dangling. A table of 80 bytes
  // gives 10 file entries, with the inline bases at 10 to 14.
  if (!m_library.typeDescs.SetCount(m_fileTypeDescs + bases)) return false;
  for (int i = 0; i < bases; ++i) m_library.typeDescs[m_fileTypeDescs + i].vt = kPointerBases[i];
  for (int i = 0; i < m_fileTypeDescs; ++i) {
    unsigned char entry[kTypeDescEntrySize];
    if (!ReadDataFromTable(entry, kSegTypeDescs, int64_t{i} * kTypeDescEntrySize, sizeof entry, 0) ||
        !TypeDescFromEntry(i, static_cast<int16_t>(UInt16At(entry)), UInt16At(entry + 4),
                           static_cast<int16_t>(UInt16At(entry + 6)))) {
      return false;
    }
  }
  return true;
}

bool TTypeLibData::TypeDescFromEntry(int index, int16_t kind, uint16_t low, int16_t high) {
  TYPEDESC& desc = m_library.typeDescs[index];
  desc.vt = static_cast<VARTYPE>(kind & VT_TYPEMASK);
  switch (desc.vt) {
    case VT_USERDEFINED:
      // The reference is split over two halves: high 0x0001 and low 0x0064 give 0x00010064. The
      // unsigned cast keeps a negative high half from sign-extending.
      desc.hreftype = static_cast<uint32_t>(static_cast<uint16_t>(high)) << 16 | low;
      return true;
    case VT_CARRAY:
      return false;
    case VT_PTR:
    case VT_SAFEARRAY:
      // A negative high half means that low is itself a base type, answered with the shared
      // element after the file's entries; a type not in kPointerBases is refused. Otherwise low is
      // a byte offset into the table.
      if (high < 0) {
        for (size_t i = 0; i < sizeof kPointerBases / sizeof kPointerBases[0]; ++i) {
          if (kPointerBases[i] == low) {
            desc.lptdesc = &m_library.typeDescs[m_fileTypeDescs + static_cast<int>(i)];
            return true;
          }
        }
        return false;
      }
      // An entry before this one, so that chains end.
      if (low / kTypeDescEntrySize >= index) return false;
      desc.lptdesc = &m_library.typeDescs[low / kTypeDescEntrySize];
      return true;
    default:
      return true;
  }
}

bool TImportedLib::Load(int offset, int, TTypeLibData* data) {
  unsigned char header[kImportHeaderSize];
  if (!data->ReadDataFromTable(header, kSegImportFiles, offset, sizeof header, 0)) return false;
  // The table offset becomes the key because import-info entries name their library by that
  // offset; GetImportedLib searches for it.
  key = offset;
  lcid = static_cast<LCID>(Int32At(header + 4));
  majorVersion = UInt16At(header + 8);
  minorVersion = UInt16At(header + 10);
  // The length sits above two low bits that are dropped: 45 becomes 11.
  nameLength = UInt16At(header + 12) >> 2;
  return data->GetGuid(Int32At(header), guid) &&
         data->ReadText(int64_t{data->SegmentOffset(kSegImportFiles)} + offset + kImportHeaderSize,
                        nameLength, fileName);
}

bool TTypeLibData::ReadImportedLibs() {
  if (SegmentOffset(kSegImportFiles) > 0) {
    for (int64_t offset = 0; offset < SegmentLength(kSegImportFiles);) {
      TImportedLib* library = new TImportedLib();
      if (!library) return false;
      // Until Add succeeds the object belongs to this function, so both failures must delete it.
      if (offset > INT_MAX || !library->Load(static_cast<int>(offset), 0, this) ||
          m_library.imports.Add(library) < 0) {
        delete library;
        return false;
      }
      // Header and name are padded together: 14 + 11 = 25 bytes take up 28.
      const int64_t used = kImportHeaderSize + library->nameLength;
      offset += used + GetPaddingLength(used, 4);
    }
  }
  return AddStandardImport();
}

bool TTypeLibData::AddStandardImport() {
  TImportedLib* library = new TImportedLib();
  if (!library) return false;
  // File imports have keys of 0 or more, so -1 cannot clash with them. LoadImplementedTypes looks
  // this entry up for IDispatch, so it is added even when the file has no imports.
  library->key = -1;
  library->guid = IID_StdOle;
  library->fileName = u"stdole2.tlb";
  library->majorVersion = 2;
  if (library->fileName.IsEmpty() || m_library.imports.Add(library) < 0) {
    delete library;
    return false;
  }
  return true;
}

bool TTypeLibData::GetName(int32_t offset, QUIB::TBstr& name) const {
  return m_names.Lookup(offset, name);
}

bool TTypeLibData::GetHelpString(int32_t offset, QUIB::TBstr& text) const {
  if (offset < 0) {
    text.Empty();
    return true;
  }
  return m_strings.Lookup(offset, text);
}

bool TTypeLibData::GetGuid(int32_t offset, GUID& guid) const {
  if (offset < 0) {
    guid = GUID_NULL;
    return true;
  }
  return m_guids.Lookup(offset, guid);
}

bool TTypeLibData::SetTypeDesc(int32_t reference, TYPEDESC& desc) const {
  if (reference < 0) {
    const VARTYPE vt = static_cast<VARTYPE>(reference & VT_TYPEMASK);
    // These types need a pointer or a type reference, which an inline value has no room for.
    // Letting them through would hand WalkTypeDesc a null lptdesc.
    if (vt >= VT_PTR && vt <= VT_USERDEFINED) return false;
    desc = {};
    desc.vt = vt;
    return true;
  }
  // The bound is the file's own entry count, so the appended inline bases cannot be reached by
  // offset. The copy's lptdesc still points into the library's array.
  if (reference / kTypeDescEntrySize >= m_fileTypeDescs) return false;
  desc = m_library.typeDescs[reference / kTypeDescEntrySize];
  return true;
}

bool TTypeLibData::SetVariant(int32_t reference, VARIANT* value) {
  VARIANT result = {};
  if (reference < 0) {
    const uint32_t bits = static_cast<uint32_t>(reference);
    // The top bit marks the value as inline, the next five bits are the type and the low 26 the
    // number. 0x8C000005 gives type 3, VT_I4, with value 5. The number is not sign-extended.
    result.vt = static_cast<VARTYPE>((bits >> 26) & 0x1F);
    // Only plain numbers are written inline: any other type would carry a wild pointer.
    if (!IsFourByteType(result.vt)) return false;
    result.lVal = static_cast<int32_t>(bits & 0x3FFFFFF);
    *value = result;
    return true;
  }
  // A two-byte type comes first and the value follows directly, hence the reads at position + 2.
  const int64_t position = int64_t{SegmentOffset(kSegCustomData)} + reference;
  int16_t type;
  if (!ReadInt16(position, &type)) return false;
  result.vt = static_cast<VARTYPE>(type);
  if (IsFourByteType(result.vt)) {
    if (!ReadInt32(position + 2, &result.lVal)) return false;
  } else if (IsEightByteType(result.vt)) {
    unsigned char bytes[8];
    if (!ReadDataAtPosition(bytes, position + 2, 8, 0)) return false;
    result.ullVal = static_cast<uint32_t>(Int32At(bytes)) |
                    static_cast<uint64_t>(static_cast<uint32_t>(Int32At(bytes + 4))) << 32;
  } else if (result.vt == VT_BSTR) {
    int32_t count;
    QUIB::TBstr text;
    if (!ReadInt32(position + 2, &count) || (count > 0 && !ReadText(position + 6, count, text)))
      return false;
    // An empty or missing text still gets an allocated string, so a null bstrVal can only mean
    // that memory ran out. Detach hands the decoded string to the variant.
    result.bstrVal = text.IsEmpty() ? QuibAllocString(u"") : text.Detach();
    if (!result.bstrVal) return false;
  } else {
    return false;
  }
  *value = result;
  return true;
}

// The library returned stays in the imports list; the caller only borrows it.
bool TTypeLibData::GetImportedLib(int key, TImportedLib*& library) const {
  for (int i = 0; i < m_library.imports.GetCount(); ++i) {
    if (m_library.imports.GetAt(i)->key == key) {
      library = m_library.imports.GetAt(i);
      return true;
    }
  }
  return false;
}

}  // namespace DWEM
