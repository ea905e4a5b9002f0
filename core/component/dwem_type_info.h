// DWEM::DwemTypeInfo: the ITypeInfo object over one type of a DwemTypeLib. It holds a
// reference to its library (so the library may be released first) and frees the
// copies it lent when it is destroyed. Owner thread only.
#ifndef CORE_COMPONENT_DWEM_TYPE_INFO_H
#define CORE_COMPONENT_DWEM_TYPE_INFO_H

#include "core/component/com_object.h"
#include "core/component/type_lib_model.h"
#include "interfaces/type_lib.h"
#include "runtime/array2.h"

namespace DWEM {

class DwemTypeInfo : public ITypeInfo,
                     public KVET::CComObjectRootEx<KVET::CComSingleThreadModel> {
 public:
  KVET_BEGIN_COM_MAP(DwemTypeInfo)
    KVET_COM_INTERFACE_ENTRY(ITypeInfo)
  KVET_END_COM_MAP()

  DwemTypeInfo();
  ~DwemTypeInfo();

  // A new object over type (which library owns) with one reference in *out.
  static HRESULT Create(ITypeLib& library, TTypeInfo& type, ITypeInfo** out);

  HRESULT GetTypeAttr(TYPEATTR** out) override;
  HRESULT GetTypeComp(ITypeComp** out) override;
  HRESULT GetFuncDesc(uint32_t index, FUNCDESC** out) override;
  HRESULT GetVarDesc(uint32_t index, VARDESC** out) override;
  HRESULT GetNames(MEMBERID id, BSTR* names, uint32_t maxNames, uint32_t* count) override;
  HRESULT GetRefTypeOfImplType(uint32_t index, HREFTYPE* out) override;
  HRESULT GetImplTypeFlags(uint32_t index, int32_t* out) override;
  HRESULT GetIDsOfNames(char16_t** names, uint32_t count, MEMBERID* ids) override;
  HRESULT Invoke(void* instance, MEMBERID id, uint16_t flags, DISPPARAMS* params,
                 VARIANT* result, EXCEPINFO* exception, uint32_t* argumentError) override;
  HRESULT GetDocumentation(MEMBERID id, BSTR* name, BSTR* doc, uint32_t* helpContext,
                           BSTR* helpFile) override;
  HRESULT GetDllEntry(MEMBERID id, INVOKEKIND kind, BSTR* dll, BSTR* name,
                      uint16_t* ordinal) override;
  HRESULT GetRefTypeInfo(HREFTYPE reference, ITypeInfo** out) override;
  HRESULT AddressOfMember(MEMBERID id, INVOKEKIND kind, void** out) override;
  HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** out) override;
  HRESULT GetMops(MEMBERID id, BSTR* mops) override;
  HRESULT GetContainingTypeLib(ITypeLib** out, uint32_t* index) override;
  void ReleaseTypeAttr(TYPEATTR* attr) override;
  void ReleaseFuncDesc(FUNCDESC* desc) override;
  void ReleaseVarDesc(VARDESC* desc) override;

 private:
  // A lent copy of a record and its count of uses.
  struct SLent {
    void* copy;
    int uses;
  };

  // The lent copy of record (size bytes) in slot, made on first use.
  static HRESULT Lend(SLent& slot, const void* record, size_t size, void** out);
  static void GiveBack(QUIB::TArray2<SLent>& slots, const void* copy);
  static void FreeAll(QUIB::TArray2<SLent>& slots);

  ITypeLib* m_library;  // a reference
  TTypeInfo* m_type;    // owned by the library
  QUIB::TArray2<SLent> m_typeAttr;  // one slot
  QUIB::TArray2<SLent> m_funcDescs;  // one slot per function
  QUIB::TArray2<SLent> m_varDescs;   // one slot per variable
};

}  // namespace DWEM

#endif  // CORE_COMPONENT_DWEM_TYPE_INFO_H
