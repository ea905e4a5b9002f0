// Error information: the error object TErrorInfo (IErrorInfo and ICreateErrorInfo) and
// the one process-wide slot holding the current error object.
//
// Threads: the slot is guarded by a lock and the object counts atomically, so any
// thread may set or read it; error information is normally set and read on the host's
// thread. The slot is one per process, not one per thread.
#ifndef CORE_COMPONENT_ERROR_INFO_H
#define CORE_COMPONENT_ERROR_INFO_H

#include "core/component/com_object.h"
#include "interfaces/error_info.h"
#include "runtime/bstr.h"

namespace DWEM {

class TErrorInfo : public IErrorInfo,
                   public ICreateErrorInfo,
                   public KVET::CComObjectRootEx<KVET::CComMultiThreadModel> {
 public:
  KVET_BEGIN_COM_MAP(TErrorInfo)
  KVET_COM_INTERFACE_ENTRY(IErrorInfo)
  KVET_COM_INTERFACE_ENTRY(ICreateErrorInfo)
  KVET_END_COM_MAP()

  HRESULT GetDescription(char16_t** out) override;
  HRESULT GetGUID(GUID* out) override;
  HRESULT GetHelpContext(uint32_t* out) override;
  HRESULT GetHelpFile(char16_t** out) override;
  HRESULT GetSource(char16_t** out) override;

  HRESULT SetDescription(const char16_t* text) override;
  HRESULT SetGUID(const GUID& iid) override;
  HRESULT SetHelpContext(uint32_t context) override;
  HRESULT SetHelpFile(const char16_t* text) override;
  HRESULT SetSource(const char16_t* text) override;

 private:
  QUIB::TBstr m_description;
  GUID m_iid = {};
  uint32_t m_helpContext = 0;
  QUIB::TBstr m_helpFile;
  QUIB::TBstr m_source;
};

}  // namespace DWEM

// The C functions (DwemCreateErrorInfo, DwemSetErrorInfo, DwemGetErrorInfo,
// KvetSetErrorInfo) are declared in interfaces/dwem_api.h.
#include "interfaces/dwem_api.h"

#endif  // CORE_COMPONENT_ERROR_INFO_H
