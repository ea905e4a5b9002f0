// TQelFileXferSession: one file transfer as the host sees it (IQelFileXferSession, a
// secondary session of service 3) over one core file-transfer session. It maps the
// core's states onto the secondary-session states, turns the core's per-file progress,
// collisions and results into events 700-704, answers the host's accept, reject and
// collision calls, and picks the folder and name an incoming transfer is saved under.
//
// A plain transfer (from IQelFileXferManager::Send or an incoming proposal) registers
// with its session, which holds it raw and ends it at sign-off. A transfer made for a
// file-sharing session (the sharing form of Create) is not registered: the sharing
// session is; its state events name the sharing session, and the browsing side waits
// at 100 for the root listing before it reports 500.
//
// Threads: the session's thread only; the core session calls back there.
// Ownership: interface outputs carry a reference; VARIANT outputs are the caller's.
// The host's last release ends a running transfer without an event.
#ifndef CLIENT_PEER_QEL_FILE_XFER_SESSION_H
#define CLIENT_PEER_QEL_FILE_XFER_SESSION_H

#include "client/peer/qel_file_xfer.h"
#include "client/session/qel_object.h"
#include "client/session/qel_session_subscriber.h"
#include "interfaces/peer_file_xfer.h"
#include "interfaces/qel_conversation.h"
#include "interfaces/qel_file_xfer.h"
#include "runtime/bstr.h"

namespace QELOS {

class TQelSession;
class TQelSessionHandle;
class TQelUser;
class TQelFileSharingSession;

class TQelFileXferSession : public TQelNoDispatch<IQelFileXferSession>,
                            public IFileXferSessionListener,
                            public TQelSessionSubscriber,
                            public TQelRefCounted {
 public:
  enum EState : int32_t {
    kOffline = 0,
    kSentProposal = 1,
    kReceivedProposal = 2,
    kConnecting = 3,
    kAwaitingListing = 4,
    kOnline = 5,
  };

  // A plain transfer, registered with session. proposer (null for outgoing
  // transfers) makes the transfer's user.
  static HRESULT Create(TQelSession* session, IFileXferSession* core, bool isSender,
                        IUser* proposer, const char16_t* remoteUserName,
                        const char16_t* invitation, TQelFileXferSession** out);
  // A transfer of a file-sharing session (sharing, borrowed: it outlives its
  // transfers); isSender is true on the side that serves the shares.
  static HRESULT Create(TQelSession* session, TQelFileSharingSession* sharing,
                        IFileXferSession* core, bool isSender, IUser* proposer,
                        const char16_t* remoteUserName, const char16_t* invitation,
                        TQelFileXferSession** out);
  // The sharing session ends: the transfer no longer names it (the host may still hold
  // the transfer).
  void DetachSharingSession() { m_sharingSession = nullptr; }
  // The root listing's path a browse received (empty before).
  HRESULT GetRootListingPath(QUIB::TBstr* out) const;
  // Fires 704 with the result of the files so far and clears the counts: the end of a
  // download the sharing session requested.
  HRESULT FireXferSessionComplete();
  // The permission of new incoming transfers from buddies or from others.
  static HRESULT GetPermissions(TQelSessionHandle* session, bool buddy, QelPermissions* out);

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
  // IQelFileXferSession
  HRESULT get_Property_(QelFileXferSessionProp id, VARIANT* out) override;
  HRESULT put_Property_(QelFileXferSessionProp id, VARIANT value) override;
  HRESULT ResolveCollision(QelFileXferSessionCollisionAction action,
                           const char16_t* path) override;
  // IFileXferSessionListener
  HRESULT OnStateChange(IFileXferSession* session, RendezvousState state, IError* error) override;
  HRESULT OnFileCollision(IFileXferSession* session, const char16_t* name,
                          const char16_t* localPath) override;
  HRESULT OnFileProgress(IFileXferSession* session, const char16_t* name,
                         const char16_t* localPath, const FileXferProgress* progress) override;
  HRESULT OnFileComplete(IFileXferSession* session, const char16_t* name,
                         const char16_t* localPath, FileXferResult result) override;
  HRESULT OnSessionComplete(IFileXferSession* session, bool keepOpen) override;

 private:
  TQelFileXferSession() = default;
  ~TQelFileXferSession() override;
  void FinalRelease() override;

  HRESULT Init(TQelSession* session, IFileXferSession* core, bool isSender, IUser* proposer,
               const char16_t* remoteUserName, const char16_t* invitation);
  HRESULT SetState(int32_t state, HRESULT result);
  HRESULT CleanUp();
  HRESULT EstablishCurrentFile(const char16_t* name, const char16_t* localPath);
  HRESULT FireFileEvent(DISPID id, bool withResult, HRESULT result);
  HRESULT SessionResult() const;
  HRESULT FillDownloadDirectory();
  HRESULT FillFileName();
  HRESULT SafeTargetPath(QUIB::TBstr* out) const;
  HRESULT GetSessionProperty(int32_t id, VARIANT* out);
  HRESULT GetTransferProperty(int32_t id, VARIANT* out);
  HRESULT GetFilesLeft(VARIANT* out);
  IDispatch* StateSource();

  bool m_initialised = false;
  bool m_endedLocally = false;
  bool m_listingReceived = false;
  bool m_ofSharing = false;  // made for a sharing session, so never registered
  TQelFileSharingSession* m_sharingSession = nullptr;
  int32_t m_externalState = QelSecondarySessionState_Offline;
  int32_t m_internalState = kOffline;
  int32_t m_collisionAction = QelFileXferSessionCollisionAction_SaveAs;
  bool m_isSender = false;
  int32_t m_results[5] = {};
  int32_t m_fileCount = 0;
  QUIB::TBstr m_downloadDirectory;
  QUIB::TBstr m_invitation;
  QUIB::TBstr m_fileName;
  QUIB::TBstr m_remoteUserName;
  QUIB::TBstr m_rootListingPath;
  TQelPtr<TQelUser> m_user;
  TQelPtr<IFileXferSession> m_coreSession;
  TQelPtr<TQelFileXfer> m_currentFile;
};

}  // namespace QELOS

#endif  // CLIENT_PEER_QEL_FILE_XFER_SESSION_H
