/*
 * Answers type-information queries about one type from the model that its DwemTypeLib owns. Create
 * ties the object to the library with a reference, which keeps m_type valid, and makes one lending
 * slot for the attributes and one per function and variable. The Get calls for these records hand
 * out counted copies through Lend, and the matching Release calls return them through GiveBack.
 * Names and documentation are looked up in the model by linear search. Until Create has set
 * m_type, queries answer E_UNEXPECTED.
 */
#include "core/component/dwem_type_info.h"

#include <string.h>

#include "core/component/dwem_type_lib.h"

namespace DWEM {

DwemTypeInfo::DwemTypeInfo() : m_library(nullptr), m_type(nullptr) {}

DwemTypeInfo::~DwemTypeInfo() {
  FreeAll(m_typeAttr);
  FreeAll(m_funcDescs);
  FreeAll(m_varDescs);
  if (m_library) m_library->Release();
}

HRESULT DwemTypeInfo::Create(ITypeLib& library, TTypeInfo& type, ITypeInfo** out) {
  KVET::CComObject<DwemTypeInfo>* object = nullptr;
  const HRESULT hr = KVET::CComObject<DwemTypeInfo>::CreateInstance(&object);
  if (hr != S_OK) return hr;
  object->AddRef();
  // The slots are made before the library reference is taken, so on failure Release destroys an
  // object whose m_library is still null, and no reference is given back that was never taken.
  if (!object->m_typeAttr.SetCount(1) || !object->m_funcDescs.SetCount(type.functions.GetCount()) ||
      !object->m_varDescs.SetCount(type.variables.GetCount())) {
    object->Release();
    return E_OUTOFMEMORY;
  }
  library.AddRef();
  object->m_library = &library;
  object->m_type = &type;
  *out = object;
  return S_OK;
}

// A slot with a null copy has nothing lent; the first call fills it and later calls share it. Two
// GetFuncDesc(3) calls return the same pointer with uses at 2, and the second ReleaseFuncDesc
// frees it. The copy is shallow: pointers inside the record still lead where the model's own do.
HRESULT DwemTypeInfo::Lend(SLent& slot, const void* record, size_t size, void** out) {
  if (!slot.copy) {
    slot.copy = QuibMemAlloc(size);
    if (!slot.copy) return E_OUTOFMEMORY;
    memcpy(slot.copy, record, size);
    slot.uses = 0;
  }
  ++slot.uses;
  *out = slot.copy;
  return S_OK;
}

void DwemTypeInfo::GiveBack(QUIB::TArray2<SLent>& slots, const void* copy) {
  if (!copy) return;
  // The caller passes only the pointer, so the slot is found by comparing addresses. A pointer
  // that matches no slot is ignored.
  for (int i = 0; i < slots.GetCount(); ++i) {
    SLent& slot = slots[i];
    if (slot.copy == copy) {
      if (--slot.uses == 0) {
        QuibMemFree(slot.copy);
        slot.copy = nullptr;
      }
      return;
    }
  }
}

void DwemTypeInfo::FreeAll(QUIB::TArray2<SLent>& slots) {
  // Copies are freed whatever their use count, so records still lent end with this object.
  for (int i = 0; i < slots.GetCount(); ++i) QuibMemFree(slots[i].copy);
  slots.RemoveAll();
}

HRESULT DwemTypeInfo::GetTypeAttr(TYPEATTR** out) {
  if (!m_type) return E_UNEXPECTED;
  if (!out) return E_POINTER;
  return Lend(m_typeAttr[0], &m_type->attr, sizeof(TYPEATTR), reinterpret_cast<void**>(out));
}

HRESULT DwemTypeInfo::GetFuncDesc(uint32_t index, FUNCDESC** out) {
  if (!m_type) return E_UNEXPECTED;
  if (!out) return E_POINTER;
  if (index >= static_cast<uint32_t>(m_funcDescs.GetCount())) return E_INVALIDARG;
  const int i = static_cast<int>(index);
  return Lend(m_funcDescs[i], &m_type->functions.GetAt(i)->desc, sizeof(FUNCDESC),
              reinterpret_cast<void**>(out));
}

HRESULT DwemTypeInfo::GetVarDesc(uint32_t index, VARDESC** out) {
  if (!m_type) return E_UNEXPECTED;
  if (!out) return E_POINTER;
  if (index >= static_cast<uint32_t>(m_varDescs.GetCount())) return E_INVALIDARG;
  const int i = static_cast<int>(index);
  return Lend(m_varDescs[i], &m_type->variables.GetAt(i)->desc, sizeof(VARDESC),
              reinterpret_cast<void**>(out));
}

void DwemTypeInfo::ReleaseTypeAttr(TYPEATTR* attr) { GiveBack(m_typeAttr, attr); }

void DwemTypeInfo::ReleaseFuncDesc(FUNCDESC* desc) { GiveBack(m_funcDescs, desc); }

void DwemTypeInfo::ReleaseVarDesc(VARDESC* desc) { GiveBack(m_varDescs, desc); }

HRESULT DwemTypeInfo::GetImplTypeFlags(uint32_t index, int32_t* out) {
  if (!m_type) return E_UNEXPECTED;
  if (!out) return E_POINTER;
  if (index >= static_cast<uint32_t>(m_type->implementedTypes.GetCount())) return E_INVALIDARG;
  *out = m_type->implementedTypes[static_cast<int>(index)].flags;
  return S_OK;
}

// Only functions are searched, not variables. ids[0] gets the member id and each later entry the
// zero-based position of a parameter: for a function Add(a, b) with memid 7, the names Add and b
// give 7 and 1. The scan goes on after a match, so among functions of the same name the last one
// sets the ids.
HRESULT DwemTypeInfo::GetIDsOfNames(char16_t** names, uint32_t count, MEMBERID* ids) {
  if (!m_type) return E_UNEXPECTED;
  if (!names || !ids) return E_POINTER;
  if (count == 0) return E_INVALIDARG;
  if (!names[0]) return DISP_E_UNKNOWNNAME;
  bool found = false;
  for (int f = 0; f < m_type->functions.GetCount(); ++f) {
    const TFuncDesc& function = *m_type->functions.GetAt(f);
    if (function.name.Compare(names[0]) != 0) continue;
    found = true;
    ids[0] = function.desc.memid;
    for (uint32_t k = 1; k < count; ++k) {
      int position = -1;
      for (int p = 0; p < function.paramNames.GetCount() && position < 0; ++p) {
        if (names[k] && function.paramNames[p].Compare(names[k]) == 0) position = p;
      }
      if (position < 0) return DISP_E_UNKNOWNNAME;
      ids[k] = position;
    }
  }
  return found ? S_OK : DISP_E_UNKNOWNNAME;
}

HRESULT DwemTypeInfo::GetDocumentation(MEMBERID id, BSTR* name, BSTR* doc, uint32_t* helpContext,
                                       BSTR* helpFile) {
  if (!m_type) return E_UNEXPECTED;
  const QUIB::TBstr empty;
  if (id == MEMBERID_NIL) {
    return CopyDocumentation(m_type->name, m_type->documentation, m_type->helpContext, empty,
                             name, doc, helpContext, helpFile);
  }
  // Functions are tried before variables, and the first with this id wins. Members carry a name
  // only, so the other texts come back as null and the help context as 0.
  for (int f = 0; f < m_type->functions.GetCount(); ++f) {
    const TFuncDesc& function = *m_type->functions.GetAt(f);
    if (function.desc.memid == id)
      return CopyDocumentation(function.name, empty, 0, empty, name, doc, helpContext, helpFile);
  }
  for (int v = 0; v < m_type->variables.GetCount(); ++v) {
    const TVarDesc& variable = *m_type->variables.GetAt(v);
    if (variable.desc.memid == id)
      return CopyDocumentation(variable.name, empty, 0, empty, name, doc, helpContext, helpFile);
  }
  return E_FAIL;
}

// This and the stubs below leave their outputs untouched and only tell an object set up by Create
// (E_NOTIMPL) from one that was not (E_UNEXPECTED).
HRESULT DwemTypeInfo::GetTypeComp(ITypeComp**) { return m_type ? E_NOTIMPL : E_UNEXPECTED; }

HRESULT DwemTypeInfo::GetNames(MEMBERID, BSTR*, uint32_t, uint32_t*) {
  return m_type ? E_NOTIMPL : E_UNEXPECTED;
}

HRESULT DwemTypeInfo::GetRefTypeOfImplType(uint32_t, HREFTYPE*) {
  return m_type ? E_NOTIMPL : E_UNEXPECTED;
}

HRESULT DwemTypeInfo::Invoke(void*, MEMBERID, uint16_t, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                             uint32_t*) {
  return m_type ? E_NOTIMPL : E_UNEXPECTED;
}

HRESULT DwemTypeInfo::GetDllEntry(MEMBERID, INVOKEKIND, BSTR*, BSTR*, uint16_t*) {
  return m_type ? E_NOTIMPL : E_UNEXPECTED;
}

HRESULT DwemTypeInfo::GetRefTypeInfo(HREFTYPE, ITypeInfo**) {
  return m_type ? E_NOTIMPL : E_UNEXPECTED;
}

HRESULT DwemTypeInfo::AddressOfMember(MEMBERID, INVOKEKIND, void**) {
  return m_type ? E_NOTIMPL : E_UNEXPECTED;
}

HRESULT DwemTypeInfo::CreateInstance(IUnknown*, const GUID&, void**) {
  return m_type ? E_NOTIMPL : E_UNEXPECTED;
}

HRESULT DwemTypeInfo::GetMops(MEMBERID, BSTR*) { return m_type ? E_NOTIMPL : E_UNEXPECTED; }

HRESULT DwemTypeInfo::GetContainingTypeLib(ITypeLib**, uint32_t*) {
  return m_type ? E_NOTIMPL : E_UNEXPECTED;
}

}  // namespace DWEM
