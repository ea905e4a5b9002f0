// DWEM::DwemTypeLib: the ITypeLib object over a library read by DwemLoadTypeLib. It
// owns the library's model; its type-information objects (DwemTypeInfo) hold a
// reference to it, so it lives until the last of them is released. Owner thread only.
#ifndef CORE_COMPONENT_DWEM_TYPE_LIB_H
#define CORE_COMPONENT_DWEM_TYPE_LIB_H

#include "core/component/com_object.h"
#include "core/component/type_lib_model.h"
#include "interfaces/type_lib.h"

namespace DWEM {

class DwemTypeLib : public ITypeLib,
                    public KVET::CComObjectRootEx<KVET::CComSingleThreadModel> {
 public:
  KVET_BEGIN_COM_MAP(DwemTypeLib)
    KVET_COM_INTERFACE_ENTRY(ITypeLib)
  KVET_END_COM_MAP()

  DwemTypeLib();
  ~DwemTypeLib();

  // A new object over library (taken over in every case) with one reference in *out.
  static HRESULT Create(TTypeLib* library, ITypeLib** out);

  uint32_t GetTypeInfoCount() override;
  HRESULT GetTypeInfo(uint32_t index, ITypeInfo** out) override;
  HRESULT GetTypeInfoType(uint32_t index, TYPEKIND* out) override;
  HRESULT GetTypeInfoOfGuid(const GUID& guid, ITypeInfo** out) override;
  HRESULT GetLibAttr(TLIBATTR** out) override;
  HRESULT GetTypeComp(ITypeComp** out) override;
  HRESULT GetDocumentation(int32_t index, BSTR* name, BSTR* doc, uint32_t* helpContext,
                           BSTR* helpFile) override;
  HRESULT IsName(char16_t* name, uint32_t hash, int32_t* found) override;
  HRESULT FindName(char16_t* name, uint32_t hash, ITypeInfo** infos, MEMBERID* ids,
                   uint16_t* found) override;
  void ReleaseTLibAttr(TLIBATTR* attr) override;

 private:
  HRESULT MakeTypeInfo(TTypeInfo& type, ITypeInfo** out);

  TTypeLib* m_typeLib;
  TLIBATTR* m_libAttr;  // the lent copy
  int m_libAttrUses;
};

// Hands out documentation strings: each non-null out receives a new allocated copy
// (null for an empty text). E_OUTOFMEMORY when a copy cannot be made (nothing is handed
// out then).
HRESULT CopyDocumentation(const QUIB::TBstr& name, const QUIB::TBstr& doc, uint32_t context,
                          const QUIB::TBstr& helpFile, BSTR* nameOut, BSTR* docOut,
                          uint32_t* contextOut, BSTR* helpFileOut);

}  // namespace DWEM

#endif  // CORE_COMPONENT_DWEM_TYPE_LIB_H
