// TQelStoredImManager: the session's stored-IM manager (IQelStoredImManager). It asks
// the message service to deliver the IMs kept for the user and, as the core's
// requestor, reports the request's outcome as one OnDeliverStoredImsResult (1101). It
// holds nothing but its session link: an answer that arrives after the session has
// gone reaches no host.
//
// Threads: the session's thread only.
#ifndef CLIENT_CONVERSATIONS_QEL_STORED_IM_MANAGER_H
#define CLIENT_CONVERSATIONS_QEL_STORED_IM_MANAGER_H

#include "client/session/qel_object.h"
#include "client/session/qel_session_subscriber.h"
#include "interfaces/messaging_tolv.h"
#include "interfaces/qel_stored_ims.h"

namespace QELOS {

class TQelStoredImManager : public TQelNoDispatch<IQelStoredImManager>,
                            public ITolvDeliverStoredImRequestor,
                            public TQelSessionSubscriber,
                            public TQelRefCounted {
 public:
  // A manager tied to session, with one reference (E_POINTER for null arguments).
  static HRESULT Create(TQelSession* session, TQelStoredImManager** out);

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }

  // IQelStoredImManager
  HRESULT RequestSummaries(int32_t* id) override;
  HRESULT DeliverIms(VARIANT users, int32_t* id) override;
  HRESULT DeleteIms(VARIANT users, int32_t* id) override;

  // ITolvDeliverStoredImRequestor: both report through HandleDeliverImsResult; 0.
  HRESULT OnDeliveryComplete(IUnknown* context) override;
  HRESULT OnDeliveryError(IUnknown* context, IError* error) override;

 private:
  TQelStoredImManager() = default;
  void HandleDeliverImsResult(IUnknown* context, IError* error);
};

}  // namespace QELOS

#endif  // CLIENT_CONVERSATIONS_QEL_STORED_IM_MANAGER_H
