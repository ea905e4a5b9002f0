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

extern "C" {
// A new error object's ICreateErrorInfo part with one reference (the caller's).
// 0x80000005 for a null out; 0x80000002 when memory runs out.
ZOLT_API HRESULT DwemCreateErrorInfo(ICreateErrorInfo** out);
// Makes info (or nothing, for null) the current error object; the slot takes its own
// reference and drops the former object's. 0.
ZOLT_API HRESULT DwemSetErrorInfo(IErrorInfo* info);
// 0 and the current object with a reference for the caller; 1 and null when there is
// none; 0x80000005 for a null out. Reading leaves the object current.
ZOLT_API HRESULT DwemGetErrorInfo(IErrorInfo** out);
// Records a new current error object with the interface id, the description and, when
// the help context is not 0 and a help file is given, both of those. The class id is
// not used. Returns result, or 0x80020009 when result is 0; when the object cannot be
// made the current one stays and result is still returned.
ZOLT_API HRESULT KvetSetErrorInfo(const CLSID& clsid, const char16_t* description,
                                  uint32_t helpContext, const char16_t* helpFile,
                                  const GUID& iid, HRESULT result);
}

#endif  // CORE_COMPONENT_ERROR_INFO_H
