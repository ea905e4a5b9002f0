// ZOLT::TStowerClass (CLSID_StowerClass): a stored-list record type, named by a class
// GUID, with a display name (at most 16 UTF-8 bytes) and a URL (at most 80). Answers
// IStowerObject, IStowerClass and IStowerClassInternal; its wire form is the class
// record: U16 number, U16-prefixed UTF-8 name, GUID, U16-prefixed UTF-8 URL, U16
// attribute-list length and the list. Threads: the session's message-queue thread.
#ifndef CORE_CONTACTS_STOWER_CLASS_H
#define CORE_CONTACTS_STOWER_CLASS_H

#include "core/component/class_factory.h"
#include "core/contacts/stower_object_impl.h"
#include "interfaces/class_ids.h"

namespace ZOLT {

class TStowerClass : public TStowerObjectImpl<IStowerClassInternal>,
                     public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                     public KVET::CComCoClass<TStowerClass, &CLSID_StowerClass> {
 public:
  KVET_BEGIN_COM_MAP(TStowerClass)
  KVET_COM_INTERFACE_ENTRY(IStowerObject)
  KVET_COM_INTERFACE_ENTRY(IStowerClass)
  KVET_COM_INTERFACE_ENTRY(IStowerClassInternal)
  KVET_END_COM_MAP()

  static constexpr int32_t kMaxNameBytes = 16;
  static constexpr int32_t kMaxUrlBytes = 80;

  HRESULT SetName(const char16_t* name) override;
  HRESULT Dump(IBuffer* buffer) override;
  using TStowerObjectImpl<IStowerClassInternal>::Dump;

  HRESULT GetUuid(GUID* out) override;
  HRESULT GetUrl(char16_t** out) override;
  HRESULT SetUrl(const char16_t* url) override;

  HRESULT Init(const GUID& uuid, const char16_t* name, const char16_t* url,
               IBuffer* attributes) override;
  HRESULT SetStowbin(IStowbinInternal* owner) override;
  HRESULT SetId(uint16_t id) override;
  HRESULT Clone(IStowerClassInternal** out) override;

  HRESULT GetMaxAttributesLen(int32_t* out) override;
  HRESULT OnModify() override;

 private:
  // Replaces name or URL after the checks shared by SetName and SetUrl.
  HRESULT SetText(QUIB::TBstr& field, const char16_t* text, int32_t maxBytes);

  GUID m_uuid = {};
  QUIB::TBstr m_url;
};

}  // namespace ZOLT

#endif  // CORE_CONTACTS_STOWER_CLASS_H
