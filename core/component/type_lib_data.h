// The image of a type-library file while it is parsed, with its segment directory and
// the tables the types refer to (names, strings, GUIDs, type descriptions, imports).
// Every read is bounded by the image: positions are computed in 64 bits and a read
// that starts before the image or ends past it fails. Integers are little-endian.
// Exists only during one parse, on one thread.
#ifndef CORE_COMPONENT_TYPE_LIB_DATA_H
#define CORE_COMPONENT_TYPE_LIB_DATA_H

#include <stdint.h>

#include "core/component/type_lib_model.h"
#include "runtime/file.h"
#include "runtime/map2.h"

namespace DWEM {

enum ESegment {
  kSegTypeInfo = 0,
  kSegImportInfo = 1,
  kSegImportFiles = 2,
  kSegRefTable = 3,
  kSegGuids = 5,
  kSegNameHash = 6,
  kSegNames = 7,
  kSegStrings = 8,
  kSegTypeDescs = 9,
  kSegCustomData = 11,
  kSegmentCount = 15
};

class TTypeLibData : public QUIB::TQuibAllocated {
 public:
  // The library under construction receives the type descriptions and imports.
  explicit TTypeLibData(TTypeLib& library);
  ~TTypeLibData();
  TTypeLibData(const TTypeLibData&) = delete;
  TTypeLibData& operator=(const TTypeLibData&) = delete;

  // The whole file into the image: 0, E_FAIL when it cannot be read whole,
  // E_OUTOFMEMORY when the image cannot be allocated.
  HRESULT ReadDataToBuffer(QUIB::TFile& file);
  // length bytes at position; the current position then lies after them and the
  // padding to a multiple of alignment.
  bool ReadDataAtPosition(void* buffer, int64_t position, int64_t length, int alignment);
  bool ReadDataAtCurrentPosition(void* buffer, int64_t length, int alignment);
  // At the segment's offset plus offset; a length of 0 or less or a negative offset
  // fails.
  bool ReadDataFromTable(void* buffer, int segment, int64_t offset, int64_t length,
                         int alignment);
  bool ReadInt32(int64_t position, int32_t* value);
  bool ReadInt16(int64_t position, int16_t* value);
  bool ReadTableInt32(int segment, int64_t offset, int32_t* value);
  // length bytes at position decoded from the system encoding.
  bool ReadText(int64_t position, int64_t length, QUIB::TBstr& text);
  int64_t ImageLength() const { return m_length; }

  // The segment directory at position.
  bool ReadSegments(int64_t position);
  int32_t SegmentOffset(int segment) const { return m_segments[segment].offset; }
  int32_t SegmentLength(int segment) const { return m_segments[segment].length; }

  bool ReadGUID(int64_t position, GUID* guid);
  // The tables; ReadNames checks the entry count and the total length of the names.
  bool ReadNames(int32_t count, int32_t totalLength);
  bool ReadHelpStrings();
  bool ReadGuids();
  bool ReadTypeDescs();
  bool ReadImportedLibs();

  // Lookups by table offset. A negative string offset gives the empty string and a
  // negative GUID offset the null GUID; an offset that is no entry's fails.
  bool GetName(int32_t offset, QUIB::TBstr& name) const;
  bool GetHelpString(int32_t offset, QUIB::TBstr& text) const;
  bool GetGuid(int32_t offset, GUID& guid) const;
  // A type descriptor reference: an inline base type (negative) or an entry of the
  // type-description table.
  bool SetTypeDesc(int32_t reference, TYPEDESC& desc) const;
  // A value reference: inline (negative) or in the custom-data segment. value is
  // written only on success and is then owned by the caller (DwemVarClear).
  bool SetVariant(int32_t reference, VARIANT* value);
  bool GetImportedLib(int key, TImportedLib*& library) const;
  TTypeLib& Library() { return m_library; }

  static int GetPaddingLength(int64_t length, int alignment);
  void Cleanup();

 private:
  struct SSegment {
    int32_t offset;
    int32_t length;
  };

  bool Contains(int64_t position, int64_t length) const;
  bool TypeDescFromEntry(int index, int16_t kind, uint16_t low, int16_t high);
  bool AddStandardImport();

  TTypeLib& m_library;
  unsigned char* m_image;
  int64_t m_length;
  int64_t m_position;
  SSegment m_segments[kSegmentCount];
  QUIB::TMap2<int, QUIB::TBstr> m_names;
  QUIB::TMap2<int, QUIB::TBstr> m_strings;
  QUIB::TMap2<int, GUID> m_guids;
  int m_fileTypeDescs;  // entries of the type-description table
};

}  // namespace DWEM

#endif  // CORE_COMPONENT_TYPE_LIB_DATA_H
