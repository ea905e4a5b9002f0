// TQelInstance: the host's read-only view of one signed-on instance of the account
// (IQelInstance) over the core's user record of that instance. A session subscriber:
// it holds the record and copies nothing.
//
// Threads: the session's thread only.
#ifndef CLIENT_SESSION_QEL_INSTANCE_H
#define CLIENT_SESSION_QEL_INSTANCE_H

#include "client/session/qel_object.h"
#include "client/session/qel_session_subscriber.h"
#include "interfaces/qel_records.h"
#include "interfaces/session_user.h"

namespace QELOS {

class TQelInstance : public TQelNoDispatch<IQelInstance>,
                     public TQelSessionSubscriber,
                     public TQelRefCounted {
 public:
  // A new object bound to session over user (may be null: it then answers E_UNEXPECTED).
  static HRESULT Create(TQelSession* session, IUser* user, TQelInstance** out);
  // The presence of a record: -1 unknown, else 3 away, 2 idle, 1 online, 0 offline.
  static int32_t GetUserState(IUser* user);
  // The record (borrowed; may be null).
  IUser* Record() const { return m_user.Get(); }

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }
  HRESULT get_Id(int32_t* out) override;
  HRESULT get_Property(QelInstanceProp id, VARIANT* out) override;

 private:
  TQelInstance() = default;
  HRESULT AddressProperty(bool asText, VARIANT* out);

  TQelPtr<IUser> m_user;
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_INSTANCE_H
