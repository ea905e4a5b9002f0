// ZOLT::TMimeBlob (CLSID_MimeBlob): a MIME-typed piece of user information, a text in
// its charset or plain bytes (profiles, away messages). Answers IMimeBlob
// (interfaces/contacts_mime_blob.h). Shares its data buffer; used on one thread.
#ifndef CORE_CONTACTS_MIME_BLOB_H
#define CORE_CONTACTS_MIME_BLOB_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/contacts_mime_blob.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TMimeBlob : public IMimeBlob,
                  public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                  public KVET::CComCoClass<TMimeBlob, &CLSID_MimeBlob> {
 public:
  KVET_BEGIN_COM_MAP(TMimeBlob)
  KVET_COM_INTERFACE_ENTRY(IMimeBlob)
  KVET_END_COM_MAP()

  TMimeBlob() = default;
  TMimeBlob(const TMimeBlob&) = delete;
  TMimeBlob& operator=(const TMimeBlob&) = delete;

  HRESULT GetDataAsString(char16_t** text, char16_t** type) override;
  HRESULT GetDataAsBuffer(IBuffer** data, char16_t** type) override;
  HRESULT SetDataAsString(const char16_t* text, const char16_t* type) override;
  HRESULT SetDataAsBuffer(IBuffer* data, const char16_t* type) override;
  HRESULT Clone(IMimeBlob** out) override;

 private:
  QUIB::TBstr m_type;
  KVET::CComPtr<IBuffer> m_data;
};

}  // namespace ZOLT

#endif  // CORE_CONTACTS_MIME_BLOB_H
