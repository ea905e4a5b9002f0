// TQelStats: one usage-statistics record a host fills and hands to its session
// (IQelStats): type, version, name and value. GetBuffer writes the record's wire form
// (U8 type, U8-counted UTF-8 name, U16 version, U16-counted UTF-8 value), which the
// session sends as a report of type 18 through the statistics manager. Name and value
// are limited to what those counts hold: 255 and 65535 UTF-8 bytes.
//
// Threads: the thread that made it.
#ifndef CLIENT_SESSION_QEL_STATS_H
#define CLIENT_SESSION_QEL_STATS_H

#include "client/session/qel_object.h"
#include "interfaces/net_buffer.h"
#include "interfaces/qel_stats.h"
#include "runtime/bstr.h"

namespace QELOS {

class TQelStats : public TQelNoDispatch<IQelStats>, public TQelRefCounted {
 public:
  // The report type every record is sent as.
  static constexpr int32_t kReportType = 18;

  // A new record (type 3, version 1, empty texts) with one reference: E_POINTER,
  // E_OUTOFMEMORY. The second form hands it out as iid (QelCreateObject).
  static HRESULT Create(TQelStats** out);
  static HRESULT Create(const GUID& iid, void** out);
  // The library's record behind a host pointer, borrowed; null for any other object.
  static TQelStats* FromUnknown(IUnknown* object);

  // The wire form in a new core buffer (the caller's reference, position 0): E_POINTER
  // for a null out; the buffer's failures.
  HRESULT GetBuffer(IBuffer** out) const;

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }
  // IQelStats
  HRESULT get_Property(QelStatsProp id, VARIANT* out) override;
  HRESULT put_Property(QelStatsProp id, VARIANT value) override;

 private:
  TQelStats() = default;
  static HRESULT PutText(const VARIANT& value, int32_t maxBytes, QUIB::TBstr& kept);

  uint8_t m_type = 3;
  uint16_t m_version = 1;
  QUIB::TBstr m_name;
  QUIB::TBstr m_value;
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_STATS_H
