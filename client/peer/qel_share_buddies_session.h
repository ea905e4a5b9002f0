// TQelShareBuddiesSession: one exchange of buddy-list groups with another user
// (IQelShareBuddiesSession, a secondary session of service 5) over one core
// buddy-sharing session, which carries the groups inside its proposal. Outgoing
// sessions take the host's group objects; incoming ones hand the received groups out
// as group objects made once, on first request.
//
// The session is not entered in the session's list of secondary sessions; the host's
// references keep it, and its last release ends it.
// Threads: the session's thread only; the core session calls back there.
// Ownership: VARIANT outputs are the caller's; the group and user objects it made live
// as long as it or the host holds them.
#ifndef CLIENT_PEER_QEL_SHARE_BUDDIES_SESSION_H
#define CLIENT_PEER_QEL_SHARE_BUDDIES_SESSION_H

#include <vector>

#include "client/session/qel_object.h"
#include "client/session/qel_session_subscriber.h"
#include "interfaces/peer_buddy_share.h"
#include "interfaces/qel_conversation.h"
#include "interfaces/qel_share_buddies.h"
#include "runtime/bstr.h"

namespace QELOS {

class TQelSession;
class TQelSessionHandle;
class TQelUser;

class TQelShareBuddiesSession : public TQelNoDispatch<IQelShareBuddiesSession>,
                                public IBuddySharingSessionListener,
                                public TQelSessionSubscriber,
                                public TQelRefCounted {
 public:
  // E_UNEXPECTED for a null core session.
  static HRESULT Create(TQelSession* session, IBuddySharingSession* core,
                        const char16_t* remoteUserName, bool outgoing, IUser* proposer,
                        TQelShareBuddiesSession** out);
  // Gives the host's groups (VT_ARRAY|VT_VARIANT of IQelGroup objects) to the core
  // session; the first failure stops, groups added before it stay.
  HRESULT AddGroups(const VARIANT& groups);
  // Proposes the core session's groups to the peer.
  HRESULT Send();
  // A copy of the received groups, built from the core session on first use.
  HRESULT GetGroups(VARIANT* out);
  // The permission of new incoming exchanges from buddies or from others.
  static HRESULT GetPermissions(TQelSessionHandle* session, bool buddy, QelPermissions* out);

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }

  HRESULT get_ServiceId(QelSecondarySessionServiceId* out) override;
  HRESULT get_Property(int32_t id, VARIANT* out) override;
  HRESULT put_Property(int32_t id, VARIANT value) override;
  HRESULT Accept() override;
  HRESULT Reject(int32_t reason) override;
  HRESULT Invite(const char16_t* name, const char16_t* message, int32_t* id) override;
  HRESULT CancelProposal(const char16_t* name) override;
  HRESULT Eject(const char16_t* name, const char16_t* message, int32_t* id) override;
  HRESULT EndSession() override;
  HRESULT get_Property_(QelShareBuddiesSessionProp id, VARIANT* out) override;
  HRESULT put_Property_(QelShareBuddiesSessionProp id, VARIANT value) override;
  // IBuddySharingSessionListener
  HRESULT OnStateChange(IBuddySharingSession* session, RendezvousState state,
                        IError* error) override;

 private:
  TQelShareBuddiesSession() = default;
  ~TQelShareBuddiesSession() override;
  void FinalRelease() override;

  HRESULT Init(TQelSession* session, IBuddySharingSession* core, const char16_t* remoteUserName,
               bool outgoing, IUser* proposer);
  HRESULT AddGroup(IDispatch* object);
  HRESULT BuildGroups();
  HRESULT BuildGroup(int32_t index, std::vector<IDispatch*>& groups);

  int32_t m_externalState = QelSecondarySessionState_Offline;
  QUIB::TBstr m_remoteUserName;
  TQelPtr<TQelUser> m_user;
  TQelPtr<IBuddySharingAgent> m_agent;
  TQelPtr<IBuddySharingSession> m_coreSession;
  std::vector<TQelPtr<IQelUser>> m_receivedUsers;
  VARIANT m_groups{};
};

}  // namespace QELOS

#endif  // CLIENT_PEER_QEL_SHARE_BUDDIES_SESSION_H
