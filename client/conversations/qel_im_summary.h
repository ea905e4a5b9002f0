// TQelImSummary: the host's object for one summary of an IM stored on the server
// (IQelImSummary): its id, sender and time stamp, read from the core summary record.
// Summaries are read only: put_Property answers E_NOTIMPL.
//
// Ownership: the core record is held strongly; get_Property hands out a new value the
// caller clears. Threads: the session's thread only.
#ifndef CLIENT_CONVERSATIONS_QEL_IM_SUMMARY_H
#define CLIENT_CONVERSATIONS_QEL_IM_SUMMARY_H

#include "client/session/qel_object.h"
#include "client/session/qel_session_subscriber.h"
#include "interfaces/messaging_im.h"
#include "interfaces/qel_stored_ims.h"

namespace QELOS {

class TQelImSummary : public TQelNoDispatch<IQelImSummary>,
                      public TQelSessionSubscriber,
                      public TQelRefCounted {
 public:
  // An object over summary (kept with a reference; null leaves it without one), tied to
  // session, handed out with one reference. E_POINTER for a null session or out.
  static HRESULT Create(TQelSession* session, IImSummary* summary, TQelImSummary** out);

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }

  // IQelImSummary: ids 0 (VT_UI4), 1 (VT_BSTR), 2 (VT_DATE); others E_INVALIDARG.
  HRESULT get_Property(QelImSummaryProp id, VARIANT* out) override;
  HRESULT put_Property(QelImSummaryProp id, VARIANT value) override;

 private:
  TQelImSummary() = default;
  ~TQelImSummary() override;

  IImSummary* m_summary = nullptr;
};

}  // namespace QELOS

#endif  // CLIENT_CONVERSATIONS_QEL_IM_SUMMARY_H
