// ZOLT::TError (CLSID_Error): an error reported later than the call that caused it:
// category, code, subcode, URL, message and the TLV block of a server error. The
// KemoMakeError functions make error objects by class id, among them from the payload
// of a server's error command (U16 code, then TLVs: 4 URL, 8 subcode, 41 the UUID of
// the kind of extra data, 42 the extra data).
//
// Threads: an error is used on the thread that handles it. Contract:
// interfaces/net_error.h.
#ifndef CORE_NET_ERROR_H
#define CORE_NET_ERROR_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_error.h"
#include "runtime/bstr.h"

namespace ZOLT {

// Service code of a request its service gave up waiting for ("RequestTimeout").
constexpr int32_t kServiceRequestTimeout = 3;

class TError : public IError,
               public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
               public KVET::CComCoClass<TError, &CLSID_Error> {
 public:
  KVET_BEGIN_COM_MAP(TError)
  KVET_COM_INTERFACE_ENTRY(IError)
  KVET_END_COM_MAP()

  HRESULT SetCategory(ErrorCategory category) override;
  HRESULT GetCategory(ErrorCategory* out) override;
  HRESULT SetCode(int32_t code) override;
  HRESULT GetCode(int32_t* out) override;
  HRESULT SetSubcode(int32_t subcode) override;
  HRESULT GetSubcode(int32_t* out) override;
  HRESULT SetUrl(const char16_t* url) override;
  HRESULT GetUrl(char16_t** out) override;
  HRESULT SetMessage(const char16_t* message) override;
  HRESULT GetMessage(char16_t** out) override;
  HRESULT SetTlvBlock(ITlvBlock* block) override;
  HRESULT GetErrorInfoData(const GUID& kind, IBuffer** out) override;

 private:
  static HRESULT CopyText(const QUIB::TBstr& text, char16_t** out);

  ErrorCategory m_category = ErrorCategory_None;
  int32_t m_code = 0;
  int32_t m_subcode = 0;
  QUIB::TBstr m_url;
  QUIB::TBstr m_message;
  KVET::CComPtr<ITlvBlock> m_block;
};

}  // namespace ZOLT

// Error constructors. Each makes a TError by class id and hands it out with one
// reference for the caller: 0 when the code or the subcode is above 0, 1 when neither
// is; E_FAIL and a null out when the object cannot be made (E_POINTER for a null
// out). The category, code and subcode are set as given (0 leaves the default 0); a
// null URL or block is not set.
ZOLT_API HRESULT KemoMakeError(ErrorCategory category, int32_t code, int32_t subcode,
                               const char16_t* url, ITlvBlock* block, IError** out);
ZOLT_API HRESULT KemoMakeError(ErrorCategory category, int32_t code, int32_t subcode,
                               const char16_t* url, IError** out);
ZOLT_API HRESULT KemoMakeError(ErrorCategory category, int32_t code, ITlvBlock* block,
                               IError** out);
ZOLT_API HRESULT KemoMakeError(ErrorCategory category, int32_t code, IError** out);
// A server error (category Kemo): the URL from TLV 4 of the block, which is kept.
ZOLT_API HRESULT KemoMakeError(int32_t code, int32_t subcode, ITlvBlock* block, IError** out);
// The same with the subcode from TLV 8.
ZOLT_API HRESULT KemoMakeError(int32_t code, ITlvBlock* block, IError** out);
// From an error command's payload at the cursor: the U16 code (0 when it cannot be
// read), then the TLVs up to the end (none when they cannot be read).
ZOLT_API HRESULT KemoMakeError(IBuffer* payload, IError** out);

#endif  // CORE_NET_ERROR_H
