// ZOLT::TPublicPlace (CLSID_PublicPlace): one typed public-place record of a user's
// information (type, description with its language, URL). Answers IPublicPlace
// (interfaces/contacts_mime_blob.h) and IBufferable for its wire form, so lists of them
// are read from one TLV. Used on one thread.
#ifndef CORE_CONTACTS_PUBLIC_PLACE_H
#define CORE_CONTACTS_PUBLIC_PLACE_H

#include "core/component/class_factory.h"
#include "interfaces/class_ids.h"
#include "interfaces/contacts_mime_blob.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TPublicPlace : public IPublicPlace,
                     public IBufferable,
                     public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                     public KVET::CComCoClass<TPublicPlace, &CLSID_PublicPlace> {
 public:
  KVET_BEGIN_COM_MAP(TPublicPlace)
  KVET_COM_INTERFACE_ENTRY(IPublicPlace)
  KVET_COM_INTERFACE_ENTRY(IBufferable)
  KVET_END_COM_MAP()

  TPublicPlace() = default;
  TPublicPlace(const TPublicPlace&) = delete;
  TPublicPlace& operator=(const TPublicPlace&) = delete;

  HRESULT GetType(PublicPlaceType* out) override;
  HRESULT SetType(PublicPlaceType type) override;
  HRESULT GetDescription(char16_t** description, char16_t** language) override;
  HRESULT SetDescription(const char16_t* description, const char16_t* language) override;
  HRESULT GetUrl(char16_t** out) override;
  HRESULT SetUrl(const char16_t* url) override;

  // The wire form; the kind is not used. Load returns the first failing read's result
  // (the fields read before it stay changed).
  HRESULT Load(IBuffer* buffer, int32_t kind) override;
  HRESULT Dump(IBuffer* buffer, int32_t kind) override;

 private:
  QUIB::TBstr m_description;
  QUIB::TBstr m_language;
  QUIB::TBstr m_url;
  PublicPlaceType m_type = 0;
};

}  // namespace ZOLT

#endif  // CORE_CONTACTS_PUBLIC_PLACE_H
