// TQelFileXferManager: the session's file-transfer manager (IQelFileXferManager). It
// offers files and folders to other users through the core file-transfer agent and
// turns the agent's incoming proposals into transfers under the host's permissions.
//
// Life: one per session, made with the session's managers. It takes the agent from the
// session's message service on first use (a session may be made before it has one)
// and holds it from then on.
// Threads: the session's thread only. Ownership: Send's transfer carries a reference.
#ifndef CLIENT_PEER_QEL_FILE_XFER_MANAGER_H
#define CLIENT_PEER_QEL_FILE_XFER_MANAGER_H

#include "client/peer/qel_peer_manager.h"
#include "client/session/qel_object.h"
#include "interfaces/peer_agents.h"
#include "interfaces/peer_proposal.h"
#include "interfaces/qel_file_xfer.h"

namespace QELOS {

class TQelSession;

class TQelFileXferManager : public TQelNoDispatch<IQelFileXferManager>,
                            public TQelPeerManager<IFileXferAgent,
                                                   &TQelSecondarySessions::GetFileXferAgent>,
                            public TQelRefCounted {
 public:
  // The error of linking to session; E_OUTOFMEMORY.
  static HRESULT Create(TQelSession* session, TQelFileXferManager** out);
  // An incoming file-transfer proposal of proposer (may be null).
  HRESULT Receive(IProposal* proposal, IUser* proposer);

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }
  HRESULT Send(const char16_t* userName, const char16_t* path, const char16_t* invitation,
               int32_t flags, IQelFileXferSession** session) override;

 private:
  TQelFileXferManager() = default;
  HRESULT ChooseSecurity(const char16_t* userName, int32_t flags, RendezvousSecurity* out);
};

}  // namespace QELOS

#endif  // CLIENT_PEER_QEL_FILE_XFER_MANAGER_H
