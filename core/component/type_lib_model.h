// The in-memory model of a type library read from a file (type_lib_parser.h): the
// library with its attributes, documentation, types and imports; each type with its
// attributes, functions, variables, referenced and implemented types. The library owns
// everything of the model (names, strings, type descriptions, values), and nothing
// refers to the file image once it is read. Used on one thread.
#ifndef CORE_COMPONENT_TYPE_LIB_MODEL_H
#define CORE_COMPONENT_TYPE_LIB_MODEL_H

#include "interfaces/type_lib.h"
#include "runtime/array2.h"
#include "runtime/bstr.h"
#include "runtime/memory.h"
#include "runtime/typed_containers.h"

namespace DWEM {

class TTypeLibData;
class TTypeLib;

// An owning array of model objects: its elements are deleted with it.
template <class T>
using TPtrContentArray = QUIB::TOwnedPtrArray<T>;

// Base of the model's objects: Load fills the object from the parsed file; false when
// the file is inconsistent (the whole load then fails).
class TypeLibObject : public QUIB::TQuibAllocated {
 public:
  virtual ~TypeLibObject() {}
  virtual bool Load(int position, int size, TTypeLibData* data) = 0;
};

// A library a type refers to: key is its entry's offset in the imported-files table,
// or -1 for the standard automation library.
class TImportedLib : public TypeLibObject {
 public:
  // offset: the entry's offset in the imported-files table.
  bool Load(int offset, int unused, TTypeLibData* data) override;

  int key = -1;
  int nameLength = 0;  // bytes of the file name in the entry
  GUID guid = {};
  QUIB::TBstr fileName;
  LCID lcid = 0;
  uint16_t majorVersion = 0;
  uint16_t minorVersion = 0;
};

// A type that a type refers to: internal (index of the library's type) or imported
// (index -1, with the imported library and the type's GUID).
struct TRefType {
  int index = -1;
  GUID guid = {};
  int reference = 0;
  TImportedLib* library = nullptr;  // owned by the library's import list
};

struct TImplType {
  int reference;
  int flags;
};

class TFuncDesc : public TypeLibObject {
 public:
  TFuncDesc();
  ~TFuncDesc() override;
  // position: the record's first (info) word; size: the record's length from there.
  bool Load(int position, int size, TTypeLibData* data) override;

  FUNCDESC desc;
  QUIB::TBstr name;
  QUIB::TArray2<QUIB::TBstr> paramNames;

 private:
  bool LoadParameter(int64_t recordEnd, int index, TTypeLibData* data);

  QUIB::TArray2<ELEMDESC> m_params;
  PARAMDESCEX* m_defaults;  // one per parameter, those without a default unused
};

class TVarDesc : public TypeLibObject {
 public:
  TVarDesc();
  ~TVarDesc() override;
  // position: the record's first word; size: its expected index.
  bool Load(int position, int index, TTypeLibData* data) override;
  int RecordSize() const { return m_recordSize; }

  VARDESC desc;
  QUIB::TBstr name;

 private:
  VARIANT m_value;  // a constant's value
  int m_recordSize;
};

class TTypeInfo : public TypeLibObject {
 public:
  explicit TTypeInfo(TTypeLib& library);
  // position: the type's index; size: unused (the locale is 0).
  bool Load(int index, int locale, TTypeLibData* data) override;

  TYPEATTR attr;
  int index = -1;
  QUIB::TBstr name;
  QUIB::TBstr documentation;
  uint32_t helpContext = 0;
  uint32_t helpStringContext = 0;
  TPtrContentArray<TFuncDesc> functions;
  TPtrContentArray<TVarDesc> variables;
  QUIB::TArray2<TRefType> referencedTypes;
  QUIB::TArray2<TImplType> implementedTypes;
  TTypeLib& library;

 private:
  bool LoadFunctions(int64_t members, int64_t length, int64_t* used, TTypeLibData* data);
  bool LoadVariables(int64_t members, int64_t length, int64_t* used, TTypeLibData* data);
  bool LoadReferences(TTypeLibData* data);
  bool WalkTypeDesc(const TYPEDESC& desc, TTypeLibData* data);
  bool RecordReference(int reference, TTypeLibData* data);
  bool LoadImplementedTypes(int32_t field, TTypeLibData* data);
};

class TTypeLib : public QUIB::TQuibAllocated {
 public:
  TLIBATTR attr = {};
  QUIB::TBstr name;
  QUIB::TBstr documentation;
  QUIB::TBstr helpFile;
  QUIB::TBstr helpDll;
  uint32_t helpContext = 0;
  uint32_t helpStringContext = 0;
  TPtrContentArray<TTypeInfo> types;
  TPtrContentArray<TImportedLib> imports;
  // The file's type descriptions and, after them, the base descriptions that pointer
  // entries may name; sized once, so pointers into it stay valid.
  QUIB::TArray2<TYPEDESC> typeDescs;
};

}  // namespace DWEM

#endif  // CORE_COMPONENT_TYPE_LIB_MODEL_H
