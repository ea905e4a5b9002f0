// ZOLT::TBuddyFeed (CLSID_BuddyFeed): one entry pushed to the server's buddy feed:
// four feed strings, five item strings and an item time. Answers IBuddyFeed and
// IBufferable (Dump writes the record whatever the kind; Load is not offered). The
// contract is in interfaces/session_values.h. Used on one thread.
#ifndef CORE_SESSION_BUDDY_FEED_H
#define CORE_SESSION_BUDDY_FEED_H

#include "core/component/class_factory.h"
#include "interfaces/class_ids.h"
#include "interfaces/session_values.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TBuddyFeed : public IBuddyFeed,
                   public IBufferable,
                   public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                   public KVET::CComCoClass<TBuddyFeed, &CLSID_BuddyFeed> {
 public:
  KVET_BEGIN_COM_MAP(TBuddyFeed)
  KVET_COM_INTERFACE_ENTRY(IBuddyFeed)
  KVET_COM_INTERFACE_ENTRY(IBufferable)
  KVET_END_COM_MAP()

  HRESULT SetFeedInfo(const char16_t* feed1, const char16_t* feed2, const char16_t* feed3,
                      const char16_t* feed4) override;
  HRESULT SetItemInfo(const char16_t* item1, const char16_t* item2, const char16_t* item3,
                      const char16_t* item4, const char16_t* item5, int32_t time) override;

  // E_NOTIMPL.
  HRESULT Load(IBuffer* buffer, int32_t kind) override;
  // The record is built whole before it is written: a string too long for its U16
  // count fails the dump with E_INVALIDARG and nothing is written. E_POINTER for null.
  HRESULT Dump(IBuffer* buffer, int32_t kind) override;

 private:
  HRESULT DumpRecord(IBuffer* buffer) const;

  QUIB::TBstr m_feed[4];
  QUIB::TBstr m_item[5];
  int32_t m_time = 0;
};

}  // namespace ZOLT

#endif  // CORE_SESSION_BUDDY_FEED_H
