/*
 * Serves a loaded type library from the model it owns and makes a DwemTypeInfo object for each
 * type asked for. Those objects hold references to the library, so the model is deleted only after
 * the last of them has gone. The library attributes are lent as one counted copy that GetLibAttr
 * and ReleaseTLibAttr share. CopyDocumentation hands out the texts for both the library and its
 * type objects.
 */
#include "core/component/dwem_type_lib.h"

#include "core/component/dwem_type_info.h"
#include "runtime/alloc_string.h"

namespace DWEM {
namespace {

// True means that no allocation failed, not that there is a copy: an unwanted or empty text leaves
// *copy null and still succeeds.
bool CopyOut(const QUIB::TBstr& text, BSTR* out, BSTR* copy) {
  *copy = nullptr;
  if (!out || text.IsEmpty()) return true;
  *copy = text.Copy();
  return *copy != nullptr;
}

}  // namespace

HRESULT CopyDocumentation(const QUIB::TBstr& name, const QUIB::TBstr& doc, uint32_t context,
                          const QUIB::TBstr& helpFile, BSTR* nameOut, BSTR* docOut,
                          uint32_t* contextOut, BSTR* helpFileOut) {
  BSTR copies[3];
  const bool ok = CopyOut(name, nameOut, &copies[0]) && CopyOut(doc, docOut, &copies[1]) &&
                  CopyOut(helpFile, helpFileOut, &copies[2]);
  if (!ok) {
    for (BSTR copy : copies) QuibFreeString(copy);
    return E_OUTOFMEMORY;
  }
  // The caller's outputs are written only after all three texts are done, so a failure leaves them
  // as they were.
  if (nameOut) *nameOut = copies[0];
  if (docOut) *docOut = copies[1];
  if (helpFileOut) *helpFileOut = copies[2];
  if (contextOut) *contextOut = context;
  return S_OK;
}

DwemTypeLib::DwemTypeLib() : m_typeLib(nullptr), m_libAttr(nullptr), m_libAttrUses(0) {}

DwemTypeLib::~DwemTypeLib() {
  QuibMemFree(m_libAttr);
  delete m_typeLib;
}

HRESULT DwemTypeLib::Create(TTypeLib* library, ITypeLib** out) {
  *out = nullptr;
  KVET::CComObject<DwemTypeLib>* object = nullptr;
  const HRESULT hr = KVET::CComObject<DwemTypeLib>::CreateInstance(&object);
  if (hr != S_OK) {
    // The library is owned from the call on, so it is deleted here, where there is no object to
    // hold it.
    delete library;
    return hr;
  }
  object->m_typeLib = library;
  object->AddRef();
  *out = object;
  return S_OK;
}

uint32_t DwemTypeLib::GetTypeInfoCount() {
  return m_typeLib ? static_cast<uint32_t>(m_typeLib->types.GetCount()) : 0;
}

HRESULT DwemTypeLib::MakeTypeInfo(TTypeInfo& type, ITypeInfo** out) {
  return DwemTypeInfo::Create(*this, type, out);
}

HRESULT DwemTypeLib::GetTypeInfo(uint32_t index, ITypeInfo** out) {
  if (!m_typeLib) return E_UNEXPECTED;
  if (!out) return E_POINTER;
  *out = nullptr;
  if (index >= GetTypeInfoCount()) return TYPE_E_ELEMENTNOTFOUND;
  // Nothing is cached: each call makes a new object with its own lending slots.
  return MakeTypeInfo(*m_typeLib->types.GetAt(static_cast<int>(index)), out);
}

HRESULT DwemTypeLib::GetTypeInfoType(uint32_t index, TYPEKIND* out) {
  if (!m_typeLib) return E_UNEXPECTED;
  if (!out) return E_POINTER;
  if (index >= GetTypeInfoCount()) return E_FAIL;
  *out = m_typeLib->types.GetAt(static_cast<int>(index))->attr.typekind;
  return S_OK;
}

HRESULT DwemTypeLib::GetTypeInfoOfGuid(const GUID& guid, ITypeInfo** out) {
  if (!m_typeLib) return E_UNEXPECTED;
  if (!out) return E_POINTER;
  *out = nullptr;
  for (int i = 0; i < m_typeLib->types.GetCount(); ++i) {
    TTypeInfo& type = *m_typeLib->types.GetAt(i);
    if (IsEqualGUID(type.attr.guid, guid)) return MakeTypeInfo(type, out);
  }
  return TYPE_E_ELEMENTNOTFOUND;
}

HRESULT DwemTypeLib::GetLibAttr(TLIBATTR** out) {
  if (!m_typeLib) return E_UNEXPECTED;
  if (!out) return E_POINTER;
  if (!m_libAttr) {
    m_libAttr = static_cast<TLIBATTR*>(QuibMemAlloc(sizeof(TLIBATTR)));
    if (!m_libAttr) return E_OUTOFMEMORY;
    *m_libAttr = m_typeLib->attr;
    m_libAttrUses = 0;
  }
  ++m_libAttrUses;
  *out = m_libAttr;
  return S_OK;
}

void DwemTypeLib::ReleaseTLibAttr(TLIBATTR* attr) {
  // A null attr needs its own test: with nothing lent, m_libAttr is null too, and the comparison
  // alone would let it through to lower the count.
  if (!attr || attr != m_libAttr) return;
  if (--m_libAttrUses == 0) {
    QuibMemFree(m_libAttr);
    m_libAttr = nullptr;
  }
}

HRESULT DwemTypeLib::GetTypeComp(ITypeComp**) { return m_typeLib ? E_NOTIMPL : E_UNEXPECTED; }

HRESULT DwemTypeLib::GetDocumentation(int32_t index, BSTR* name, BSTR* doc,
                                      uint32_t* helpContext, BSTR* helpFile) {
  if (!m_typeLib) return E_UNEXPECTED;
  // Index -1 stands for the library itself and the indexes from 0 for its types: with 3 types, 0
  // to 2 are valid, and 3 or -2 gives TYPE_E_ELEMENTNOTFOUND. Types have no help file of their
  // own, so that text comes back null.
  if (index == -1) {
    return CopyDocumentation(m_typeLib->name, m_typeLib->documentation, m_typeLib->helpContext,
                             m_typeLib->helpFile, name, doc, helpContext, helpFile);
  }
  if (index < 0 || index >= m_typeLib->types.GetCount()) return TYPE_E_ELEMENTNOTFOUND;
  const TTypeInfo& type = *m_typeLib->types.GetAt(index);
  return CopyDocumentation(type.name, type.documentation, type.helpContext, QUIB::TBstr(), name,
                           doc, helpContext, helpFile);
}

HRESULT DwemTypeLib::IsName(char16_t*, uint32_t, int32_t*) {
  return m_typeLib ? E_NOTIMPL : E_UNEXPECTED;
}

HRESULT DwemTypeLib::FindName(char16_t*, uint32_t, ITypeInfo**, MEMBERID*, uint16_t*) {
  return m_typeLib ? E_NOTIMPL : E_UNEXPECTED;
}

}  // namespace DWEM
