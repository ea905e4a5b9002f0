// TQelSession's statistics path: records of the host (private property 0x70000009)
// and of the NAT probe go to the statistics manager as reports.
#include "client/session/qel_session.h"
#include "client/session/qel_stats.h"
#include "interfaces/dwem_api.h"

namespace QELOS {

HRESULT TQelSession::SendStats(int32_t reportType, IBuffer* record) {
  TQelPtr<IStatsManager> stats;
  IManager* manager = m_coreManagers[kStatsManager];
  if (!manager || FAILED(manager->QueryInterface(IID_IStatsManager, stats.OutVoid())) || !stats)
    return E_UNEXPECTED;
  return stats->SendStatsBuffer(reportType, record, false);
}

HRESULT TQelSession::SendStatsObject(const VARIANT& value) {
  VARIANT object;
  DwemVarInit(&object);
  if (FAILED(DwemVarChangeType(&object, &value, VT_DISPATCH))) return E_INVALIDARG;
  TQelStats* record = TQelStats::FromUnknown(object.pdispVal);
  TQelPtr<IBuffer> bytes;
  HRESULT hr = record ? record->GetBuffer(bytes.Out()) : E_INVALIDARG;
  DwemVarClear(&object);
  if (FAILED(hr)) return hr;
  hr = SendStats(TQelStats::kReportType, bytes.Get());
  return hr == QEL_E_NOT_ONLINE ? S_FALSE : hr;
}

}  // namespace QELOS
