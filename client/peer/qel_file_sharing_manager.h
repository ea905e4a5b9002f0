// TQelFileSharingManager: the session's file-sharing manager (IQelFileSharingManager).
// It publishes the folders named by the "qelos.fileSharing.sharedItems.N" preferences
// to the core file-sharing agent, starts browses of other users' shares and turns the
// agent's incoming browse proposals into serving sessions under the host's permissions.
//
// Life: one per session, made with the session's managers. It takes the agent from the
// session on first use and holds it from then on.
// Threads: the session's thread only. Ownership: CreateSession's session carries a
// reference.
#ifndef CLIENT_PEER_QEL_FILE_SHARING_MANAGER_H
#define CLIENT_PEER_QEL_FILE_SHARING_MANAGER_H

#include "client/peer/qel_peer_manager.h"
#include "client/session/qel_object.h"
#include "client/session/qel_preferences.h"
#include "interfaces/peer_file_sharing.h"
#include "interfaces/peer_proposal.h"
#include "interfaces/qel_file_sharing.h"

namespace QELOS {

class TQelSession;

class TQelFileSharingManager : public TQelNoDispatch<IQelFileSharingManager>,
                               public TQelPreferencesListener,
                               public TQelPeerManager<IFileSharingAgent,
                                                      &TQelSecondarySessions::GetFileSharingAgent>,
                               public TQelRefCounted {
 public:
  // The error of linking to session; E_OUTOFMEMORY.
  static HRESULT Create(TQelSession* session, TQelFileSharingManager** out);
  // Links to session both as subscriber and as preferences listener.
  HRESULT InitManager(TQelSession* session);
  // An incoming browse proposal of proposer (may be null).
  HRESULT Receive(IProposal* proposal, IUser* proposer);
  // The connection started: publishes the shares.
  HRESULT Startup() { return RefreshShares(); }
  // Drops every published share and publishes the preferences' folders again; event
  // 302 for each one that does not exist. The agent's removal errors as they are.
  HRESULT RefreshShares();

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }
  HRESULT CreateSession(const char16_t* userName, const char16_t* invitation, int32_t flags,
                        IQelFileSharingSession** session) override;
  HRESULT OnPreferenceChange(IQelSession* session, const char16_t* key, int32_t result) override;

 private:
  TQelFileSharingManager() = default;
  HRESULT RemoveAllShares();
  void FireMissingFolder(const char16_t* key);
};

}  // namespace QELOS

#endif  // CLIENT_PEER_QEL_FILE_SHARING_MANAGER_H
