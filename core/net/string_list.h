// ZOLT::TStringList (CLSID_StringList): an ordered list of string copies. Every string
// stored is a copy the list owns; every string handed out is a new allocated string.
// Threads: one thread. Contract: interfaces/net_lists.h.
#ifndef CORE_NET_STRING_LIST_H
#define CORE_NET_STRING_LIST_H

#include "core/component/class_factory.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_lists.h"
#include "runtime/typed_containers.h"

namespace ZOLT {

class TStringList : public IStringList,
                    public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                    public KVET::CComCoClass<TStringList, &CLSID_StringList> {
 public:
  KVET_BEGIN_COM_MAP(TStringList)
  KVET_COM_INTERFACE_ENTRY(IStringList)
  KVET_END_COM_MAP()

  HRESULT GetCount(int32_t* out) override;
  HRESULT GetString(int32_t index, char16_t** out) override;
  HRESULT SetString(int32_t index, const char16_t* text) override;
  HRESULT AddString(const char16_t* text) override;
  HRESULT InsertString(int32_t index, const char16_t* text) override;
  HRESULT RemoveString(int32_t index) override;
  HRESULT RemoveAll() override;
  HRESULT FindString(const char16_t* text, int32_t start, int32_t* index) override;
  // Shell sort (gaps 1, 4, 13, 40, ... up to count / 9): lists of fewer than 9 strings
  // are sorted by insertion and keep equal strings in their order.
  HRESULT Sort(StringListSortOrder order) override;
  HRESULT Clone(IStringList** out) override;

 private:
  bool InRange(int32_t index) const { return index >= 0 && index < m_strings.GetCount(); }

  QUIB::TBstrArrayT<> m_strings;
};

}  // namespace ZOLT

#endif  // CORE_NET_STRING_LIST_H
