// ZOLT::TRilkEntry (CLSID_RilkEntry): a user's directory entry, short text fields by id
// with a web-access flag, and its TLV wire form. Answers IRilkEntry
// (interfaces/contacts_rilk.h) only. Used on one thread.
#ifndef CORE_CONTACTS_RILK_ENTRY_H
#define CORE_CONTACTS_RILK_ENTRY_H

#include <vector>

#include "core/component/class_factory.h"
#include "interfaces/class_ids.h"
#include "interfaces/contacts_rilk.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TRilkEntry : public IRilkEntry,
                   public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                   public KVET::CComCoClass<TRilkEntry, &CLSID_RilkEntry> {
 public:
  KVET_BEGIN_COM_MAP(TRilkEntry)
  KVET_COM_INTERFACE_ENTRY(IRilkEntry)
  KVET_END_COM_MAP()

  TRilkEntry() = default;
  TRilkEntry(const TRilkEntry&) = delete;
  TRilkEntry& operator=(const TRilkEntry&) = delete;

  // The maximum length of a field, or 0 for an id that is not a field.
  static int MaxLength(DirectoryField id);

  HRESULT Load(IBuffer* buffer) override;
  HRESULT GetField(DirectoryField id, char16_t** out) override;
  HRESULT GetFieldMaxLength(DirectoryField id, int32_t* out) override;
  HRESULT SetField(DirectoryField id, const char16_t* text) override;
  HRESULT GetWebAccess(bool* out) override;
  HRESULT SetWebAccess(bool allowed) override;
  HRESULT Dump(IBuffer* buffer, const char16_t* charset) override;

 private:
  void Store(DirectoryField id, const QUIB::TBstr& text);

  std::vector<QUIB::TBstr> m_fields;  // by id; grows to the highest id stored
  bool m_webAccess = true;
};

}  // namespace ZOLT

#endif  // CORE_CONTACTS_RILK_ENTRY_H
