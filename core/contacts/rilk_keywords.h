// ZOLT::TRilkKeywords (CLSID_RilkKeywords): a user's directory keywords with a
// web-access flag, and their TLV wire form. Answers IRilkKeywords
// (interfaces/contacts_rilk.h) only. Used on one thread.
#ifndef CORE_CONTACTS_RILK_KEYWORDS_H
#define CORE_CONTACTS_RILK_KEYWORDS_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/contacts_rilk.h"

namespace ZOLT {

class TRilkKeywords : public IRilkKeywords,
                      public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                      public KVET::CComCoClass<TRilkKeywords, &CLSID_RilkKeywords> {
 public:
  KVET_BEGIN_COM_MAP(TRilkKeywords)
  KVET_COM_INTERFACE_ENTRY(IRilkKeywords)
  KVET_END_COM_MAP()

  TRilkKeywords() = default;
  TRilkKeywords(const TRilkKeywords&) = delete;
  TRilkKeywords& operator=(const TRilkKeywords&) = delete;

  HRESULT Load(IBuffer* buffer) override;
  HRESULT GetKeywords(IStringList** out) override;
  HRESULT SetKeywords(IStringList* list) override;
  HRESULT GetWebAccess(bool* out) override;
  HRESULT SetWebAccess(bool allowed) override;
  HRESULT Dump(IBuffer* buffer, const char16_t* charset) override;

 private:
  HRESULT ReadKeywords(IBuffer* buffer);

  KVET::CComPtr<IStringList> m_keywords;  // absent until loaded or set
  bool m_webAccess = true;
};

}  // namespace ZOLT

#endif  // CORE_CONTACTS_RILK_KEYWORDS_H
