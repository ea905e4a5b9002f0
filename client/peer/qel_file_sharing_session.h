// TQelFileSharingSession: one browse of shared folders (IQelFileSharingSession, a
// secondary session of service 4) over one core file-transfer session that stays open
// across requests. Browsing a peer's shares, it queues the host's listing and download
// requests and runs them one at a time once the root listing has arrived; serving ours,
// it answers the core's access checks under the permissions and the host's hook. Its
// transfer session (TQelFileXferSession, sharing form) reports states, files and ends.
//
// Threads: the session's thread only; the core calls back there.
// Ownership: interface outputs carry a reference; VARIANT outputs are the caller's.
// Items are held by the host; the session keeps them raw and detaches them when it ends.
#ifndef CLIENT_PEER_QEL_FILE_SHARING_SESSION_H
#define CLIENT_PEER_QEL_FILE_SHARING_SESSION_H

#include <map>
#include <string>

#include "client/session/qel_object.h"
#include "client/session/qel_session_subscriber.h"
#include "interfaces/peer_file_xfer.h"
#include "interfaces/qel_conversation.h"
#include "interfaces/qel_file_sharing.h"
#include "runtime/bstr.h"

namespace QELOS {

class TQelSession;
class TQelSessionHandle;
class TQelFileXferSession;
class TQelFileSharingItem;

class TQelFileSharingSession : public TQelNoDispatch<IQelFileSharingSession>,
                               public IFileShareAccessControl,
                               public TQelSessionSubscriber,
                               public TQelRefCounted {
 public:
  // A browse (outgoing) or a serving session (incoming, proposer may be null).
  static HRESULT Create(TQelSession* session, IFileXferSession* core, bool outgoing,
                        IUser* proposer, const char16_t* remoteUserName,
                        const char16_t* invitation, TQelFileSharingSession** out);
  // The permission of browses of our shares from buddies or from others.
  static HRESULT GetPermissions(TQelSessionHandle* session, bool buddy, QelPermissions* out);

  int32_t Mode() const { return m_mode; }
  // Queue requests (id optional: without it the request carries 0).
  HRESULT QRequestListing(const QUIB::TBstr& remotePath, int32_t* id);
  HRESULT QRequestXfer(const QUIB::TBstr& remotePath, const QUIB::TBstr& localPath, int32_t* id);
  HRESULT GetItemByIndex(const QUIB::TBstr& parentPath, int32_t index, TQelFileSharingItem** out);
  HRESULT GetItemCount(const QUIB::TBstr& path, int32_t* out);
  HRESULT GetDownloadDir(QUIB::TBstr* out);
  // The running download's id, handed over once.
  HRESULT PopXferTransId(int32_t* out);
  void RemoveItem(const QUIB::TBstr& remotePath);
  // The core finished the running exchange.
  HRESULT FileXferSessionComplete();

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }

  // IQelSecondarySession
  HRESULT get_ServiceId(QelSecondarySessionServiceId* out) override;
  HRESULT get_Property(int32_t id, VARIANT* out) override;
  HRESULT put_Property(int32_t id, VARIANT value) override;
  HRESULT Accept() override;
  HRESULT Reject(int32_t reason) override;
  HRESULT Invite(const char16_t* name, const char16_t* message, int32_t* id) override;
  HRESULT CancelProposal(const char16_t* name) override;
  HRESULT Eject(const char16_t* name, const char16_t* message, int32_t* id) override;
  HRESULT EndSession() override;
  // IQelFileSharingSession
  HRESULT get_Property_(int32_t id, VARIANT* out) override;
  HRESULT put_Property_(int32_t id, VARIANT value) override;
  HRESULT GetItemByIndex(int32_t index, IQelFileSharingItem** out) override;
  HRESULT StopRecv() override;
  // IFileShareAccessControl
  HRESULT OnAccessCheck(IFileXferSession* core, const char16_t* logicalPath,
                        const char16_t* localPath) override;

 private:
  // A queued download: where it goes and its id.
  struct SXferReq {
    QUIB::TBstr localPath;
    int32_t id = 0;
  };

  TQelFileSharingSession() = default;
  ~TQelFileSharingSession() override;
  void FinalRelease() override;

  HRESULT Init(TQelSession* session, IFileXferSession* core, bool outgoing, IUser* proposer,
               const char16_t* remoteUserName, const char16_t* invitation);
  HRESULT QService();
  HRESULT StartNext();
  HRESULT FireRequestComplete();
  HRESULT CleanUp();
  HRESULT SetHook(const VARIANT& value);

  int32_t m_mode = 0;
  int32_t m_pendingListingId = 0;
  int32_t m_pendingXferId = 0;
  bool m_registered = false;
  TQelPtr<IFileXferSession> m_coreSession;
  TQelPtr<TQelFileXferSession> m_xferSession;
  TQelPtr<TQelFileSharingItem> m_currentItem;
  TQelPtr<IQelAccessControlHook> m_accessControlHook;
  std::map<std::u16string, TQelFileSharingItem*> m_items;
  std::map<std::u16string, int32_t> m_listingRequests;
  std::map<std::u16string, SXferReq> m_xferRequests;
};

}  // namespace QELOS

#endif  // CLIENT_PEER_QEL_FILE_SHARING_SESSION_H
