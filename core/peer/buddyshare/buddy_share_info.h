// ZOLT::TBuddyShareInfo (CLSID_BuddyShareInfo): one buddy of a shared group, its user
// name and friendly name. Answers IBuddyShareInfo, IBuddyShareInfoInternal and
// IBufferable, whose two kinds are the buddy's forms in the sharing proposal's data:
// BuddyShareInfoKind_UserName (U16 length, UTF-8) and BuddyShareInfoKind_FriendlyName
// (TLV 1 in UTF-8 when dumped; read back from a U16-length-prefixed TLV block, whose
// length the sharing session writes). Used on one thread.
#ifndef CORE_PEER_BUDDYSHARE_BUDDY_SHARE_INFO_H
#define CORE_PEER_BUDDYSHARE_BUDDY_SHARE_INFO_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_buffer.h"
#include "interfaces/peer_buddy_share.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TBuddyShareInfo : public IBuddyShareInfoInternal,
                        public IBufferable,
                        public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                        public KVET::CComCoClass<TBuddyShareInfo, &CLSID_BuddyShareInfo> {
 public:
  KVET_BEGIN_COM_MAP(TBuddyShareInfo)
  KVET_COM_INTERFACE_ENTRY2(IBuddyShareInfo, IBuddyShareInfoInternal)
  KVET_COM_INTERFACE_ENTRY(IBuddyShareInfoInternal)
  KVET_COM_INTERFACE_ENTRY(IBufferable)
  KVET_END_COM_MAP()

  TBuddyShareInfo() = default;
  virtual ~TBuddyShareInfo() = default;
  TBuddyShareInfo(const TBuddyShareInfo&) = delete;
  TBuddyShareInfo& operator=(const TBuddyShareInfo&) = delete;

  HRESULT GetUserName(char16_t** out) override;
  HRESULT SetUserName(const char16_t* name) override;
  HRESULT GetFriendlyName(char16_t** out) override;
  HRESULT SetFriendlyName(const char16_t* name) override;
  HRESULT HasAdditionalInfo() override;

  // E_UNEXPECTED for a null buffer, E_FAIL for another kind or data that cannot be
  // read (the record keeps what it had).
  HRESULT Load(IBuffer* buffer, int32_t kind) override;
  HRESULT Dump(IBuffer* buffer, int32_t kind) override;

 private:
  HRESULT LoadFriendlyName(IBuffer* buffer);

  QUIB::TBstr m_userName;
  QUIB::TBstr m_friendlyName;
};

}  // namespace ZOLT

#endif  // CORE_PEER_BUDDYSHARE_BUDDY_SHARE_INFO_H
