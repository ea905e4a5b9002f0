// TQelUpgradeInfo: the host's read-only view of a client-upgrade notice
// (IQelUpgradeInfo). It holds the core notice and copies nothing.
//
// Threads: the session's thread only.
#ifndef CLIENT_SESSION_QEL_UPGRADE_INFO_H
#define CLIENT_SESSION_QEL_UPGRADE_INFO_H

#include "client/session/qel_object.h"
#include "interfaces/qel_records.h"
#include "interfaces/session_values.h"

namespace QELOS {

class TQelUpgradeInfo : public TQelNoDispatch<IQelUpgradeInfo>, public TQelRefCounted {
 public:
  // A new object over notice (may be null: its properties then answer E_UNEXPECTED).
  static HRESULT Create(IUpgradeInfo* notice, TQelUpgradeInfo** out);

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }
  HRESULT get_Property(QelUpgradeInfoProp id, VARIANT* out) override;
  HRESULT put_Property(QelUpgradeInfoProp id, VARIANT value) override;

 private:
  TQelUpgradeInfo() = default;

  TQelPtr<IUpgradeInfo> m_notice;
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_UPGRADE_INFO_H
