/*
 * Keeps the latest error object in one slot and implements the object that fills it.
 * KvetSetErrorInfo builds a TErrorInfo through ICreateErrorInfo, asks it for IErrorInfo and stores
 * that with DwemSetErrorInfo; DwemGetErrorInfo reads it back. The slot is shared by all threads of
 * the process and owns one reference, and g_slotLock guards both the pointer and the taking of a
 * reference from it.
 */
#include "core/component/error_info.h"

#include <pthread.h>

namespace {

pthread_mutex_t g_slotLock = PTHREAD_MUTEX_INITIALIZER;
IErrorInfo* g_current = nullptr;  // one reference

// A new copy of text for the caller; empty fields may give null.
HRESULT CopyOut(const QUIB::TBstr& text, char16_t** out) {
  if (!out) return E_POINTER;
  *out = text.Copy();
  // A null copy of an empty text is a valid answer, so only a null from a non-empty text counts as
  // out of memory.
  return (*out || text.IsEmpty()) ? S_OK : E_OUTOFMEMORY;
}

HRESULT StoreCopy(QUIB::TBstr& field, const char16_t* text) {
  return field.TryAssign(text) ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

namespace DWEM {

HRESULT TErrorInfo::GetDescription(char16_t** out) { return CopyOut(m_description, out); }

HRESULT TErrorInfo::GetGUID(GUID* out) {
  if (!out) return E_POINTER;
  *out = m_iid;
  return S_OK;
}

HRESULT TErrorInfo::GetHelpContext(uint32_t* out) {
  if (!out) return E_POINTER;
  *out = m_helpContext;
  return S_OK;
}

HRESULT TErrorInfo::GetHelpFile(char16_t** out) { return CopyOut(m_helpFile, out); }

HRESULT TErrorInfo::GetSource(char16_t** out) { return CopyOut(m_source, out); }

HRESULT TErrorInfo::SetDescription(const char16_t* text) { return StoreCopy(m_description, text); }

HRESULT TErrorInfo::SetGUID(const GUID& iid) {
  m_iid = iid;
  return S_OK;
}

HRESULT TErrorInfo::SetHelpContext(uint32_t context) {
  m_helpContext = context;
  return S_OK;
}

HRESULT TErrorInfo::SetHelpFile(const char16_t* text) { return StoreCopy(m_helpFile, text); }

HRESULT TErrorInfo::SetSource(const char16_t* text) { return StoreCopy(m_source, text); }

}  // namespace DWEM

extern "C" {

HRESULT DwemCreateErrorInfo(ICreateErrorInfo** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComObject<DWEM::TErrorInfo>* info = nullptr;
  HRESULT hr = KVET::CComObject<DWEM::TErrorInfo>::CreateInstance(&info);
  if (FAILED(hr)) return hr;
  return info->QueryInterface(IID_ICreateErrorInfo, reinterpret_cast<void**>(out));
}

HRESULT DwemSetErrorInfo(IErrorInfo* info) {
  if (info) info->AddRef();
  pthread_mutex_lock(&g_slotLock);
  IErrorInfo* former = g_current;
  g_current = info;
  pthread_mutex_unlock(&g_slotLock);
  // Released outside the lock: the last release destroys the object.
  if (former) former->Release();
  return S_OK;
}

HRESULT DwemGetErrorInfo(IErrorInfo** out) {
  if (!out) return E_POINTER;
  pthread_mutex_lock(&g_slotLock);
  *out = g_current;
  // The reference is taken under the lock; otherwise DwemSetErrorInfo on another thread could
  // release the last one first. The slot is not emptied, so later calls get the same object until
  // it is replaced.
  if (g_current) g_current->AddRef();
  pthread_mutex_unlock(&g_slotLock);
  return *out ? S_OK : S_FALSE;
}

HRESULT KvetSetErrorInfo(const CLSID& /*clsid*/, const char16_t* description,
                         uint32_t helpContext, const char16_t* helpFile, const GUID& iid,
                         HRESULT result) {
  ICreateErrorInfo* create = nullptr;
  if (SUCCEEDED(DwemCreateErrorInfo(&create))) {
    create->SetGUID(iid);
    if (helpContext != 0 && helpFile) {
      create->SetHelpContext(helpContext);
      create->SetHelpFile(helpFile);
    }
    create->SetDescription(description);
    IErrorInfo* info = nullptr;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
      DwemSetErrorInfo(info);
      // The slot took its own reference, so the local one is given up.
      info->Release();
    }
    create->Release();
  }
  // The caller is reporting an error, so S_OK is turned into DISP_E_EXCEPTION. Other values,
  // S_FALSE included, are returned unchanged, even when no error object could be made.
  return result == S_OK ? DISP_E_EXCEPTION : result;
}

}  // extern "C"
