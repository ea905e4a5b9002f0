// Reads a binary type-library file (the "MSFT" format of compiled interface
// definitions) into the model of type_lib_model.h. The reader is strict: it takes
// plain and dispatch interfaces, co-classes, records, enumerations, modules and
// aliases, without custom data on types or functions and without C arrays; any
// inconsistency fails the whole parse. One parser is used once, on one thread.
#ifndef CORE_COMPONENT_TYPE_LIB_PARSER_H
#define CORE_COMPONENT_TYPE_LIB_PARSER_H

#include "core/component/type_lib_data.h"
#include "runtime/bstr.h"

namespace DWEM {

class TypeLibParser : public QUIB::TQuibAllocated {
 public:
  TypeLibParser();
  ~TypeLibParser();
  TypeLibParser(const TypeLibParser&) = delete;
  TypeLibParser& operator=(const TypeLibParser&) = delete;

  // 0 when the file was read and accepted; E_FAIL when it cannot be read or is not
  // accepted; E_OUTOFMEMORY when memory runs out.
  HRESULT ParseTypeLib(QUIB::TBstr path);
  // The library read, handed over to the caller (null before a successful parse).
  TTypeLib* GetTypeLib();

 private:
  HRESULT Parse();
  bool CheckSignature();
  bool LoadTOCTable(int32_t types, int32_t flags);
  bool CreateTypeLib();
  bool LoadTypes();

  TTypeLib* m_library;
  TTypeLibData* m_data;
  unsigned char m_header[84];
};

}  // namespace DWEM

#endif  // CORE_COMPONENT_TYPE_LIB_PARSER_H
