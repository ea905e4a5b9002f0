// libFuzzer target: loads arbitrary bytes as a type-library file and, when they are
// accepted, walks every type, function, parameter and variable through ITypeLib and
// ITypeInfo. Any read outside the file image, leak or crash is a finding. The seeds are
// files made by widl from the IDL files of tests/core/component/idl.
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "core/component/dwem_api.h"
#include "interfaces/type_lib.h"
#include "runtime/alloc_string.h"

namespace {

// The input goes to one temporary file per process: the reader takes a path.
const std::string& InputPath() {
  static const std::string path = [] {
    char name[] = "/tmp/typelib_fuzz_XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) abort();
    close(fd);
    return std::string(name);
  }();
  return path;
}

void WriteInput(const uint8_t* data, size_t size) {
  FILE* file = fopen(InputPath().c_str(), "wb");
  if (!file) abort();
  if (size > 0 && fwrite(data, 1, size, file) != size) abort();
  fclose(file);
}

void Document(ITypeInfo* info, MEMBERID id) {
  BSTR name = nullptr, doc = nullptr, helpFile = nullptr;
  uint32_t context = 0;
  if (SUCCEEDED(info->GetDocumentation(id, &name, &doc, &context, &helpFile))) {
    QuibFreeString(name);
    QuibFreeString(doc);
    QuibFreeString(helpFile);
  }
}

void WalkType(ITypeInfo* info) {
  TYPEATTR* attr = nullptr;
  if (FAILED(info->GetTypeAttr(&attr))) return;
  Document(info, MEMBERID_NIL);
  for (uint32_t f = 0; f < attr->cFuncs; ++f) {
    FUNCDESC* desc = nullptr;
    if (FAILED(info->GetFuncDesc(f, &desc))) continue;
    Document(info, desc->memid);
    for (int p = 0; p < desc->cParams; ++p) {
      const TYPEDESC* type = &desc->lprgelemdescParam[p].tdesc;
      while (type->vt == VT_PTR || type->vt == VT_SAFEARRAY) type = type->lptdesc;
      volatile VARTYPE innermost = type->vt;
      (void)innermost;
    }
    info->ReleaseFuncDesc(desc);
  }
  for (uint32_t v = 0; v < attr->cVars; ++v) {
    VARDESC* desc = nullptr;
    if (FAILED(info->GetVarDesc(v, &desc))) continue;
    Document(info, desc->memid);
    info->ReleaseVarDesc(desc);
  }
  for (uint32_t i = 0; i < attr->cImplTypes; ++i) {
    int32_t flags;
    info->GetImplTypeFlags(i, &flags);
  }
  info->ReleaseTypeAttr(attr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WriteInput(data, size);
  const std::string& path = InputPath();
  const std::u16string path16(path.begin(), path.end());
  ITypeLib* library = nullptr;
  if (FAILED(DwemLoadTypeLib(path16.c_str(), &library))) return 0;
  BSTR name = nullptr;
  if (SUCCEEDED(library->GetDocumentation(-1, &name, nullptr, nullptr, nullptr)))
    QuibFreeString(name);
  for (uint32_t i = 0; i < library->GetTypeInfoCount(); ++i) {
    ITypeInfo* info = nullptr;
    if (FAILED(library->GetTypeInfo(i, &info))) continue;
    WalkType(info);
    info->Release();
  }
  library->Release();
  return 0;
}
