// TQelSecondarySessions: the session's peer half. It holds the four peer managers
// (file transfer, file sharing, buddy sharing, audio/video) and the talk agent, gives
// out the message service's agents, listens for proposals (TQelProposalRoute) and
// takes the chat, direct-IM and custom ones itself, applies the host's permissions to
// new incoming sessions, and keeps the registry of secondary sessions other than IM
// conversations and ends them all when the session goes offline.
//
// Life: a member of the session, made with it (as the user registry is); the managers
// live from the session's CreateManagers to its DestroyManagers. It reaches the session
// only through its TQelSessionHandle. The registry holds its members raw; members
// register and unregister themselves.
// Threads: the session's thread only.
#ifndef CLIENT_SESSION_QEL_SECONDARY_SESSIONS_H
#define CLIENT_SESSION_QEL_SECONDARY_SESSIONS_H

#include <vector>

#include "client/session/qel_object.h"
#include "client/session/qel_proposal_route.h"
#include "interfaces/media_rtav.h"
#include "interfaces/peer_agents.h"
#include "interfaces/peer_file_sharing.h"
#include "interfaces/peer_rendezvous.h"
#include "interfaces/qel_conversation.h"
#include "interfaces/qel_talk.h"

namespace QELOS {

class TQelAvManager;
class TQelFileSharingManager;
class TQelFileXferManager;
class TQelSession;
class TQelSessionHandle;
class TQelShareBuddiesManager;

class TQelSecondarySessions {
 public:
  explicit TQelSecondarySessions(TQelSessionHandle* session);
  ~TQelSecondarySessions();
  TQelSecondarySessions(const TQelSecondarySessions&) = delete;
  TQelSecondarySessions& operator=(const TQelSecondarySessions&) = delete;

  // Managers. CreateManagers makes the four (the first failure); ReleaseManagers lets
  // them and the talk agent go.
  HRESULT CreateManagers();
  void ReleaseManagers();
  // The managers (borrowed; null when there is none).
  TQelFileXferManager* FileXferManager() const { return m_fileXferManager.Get(); }
  TQelShareBuddiesManager* ShareBuddiesManager() const { return m_shareBuddiesManager.Get(); }
  TQelFileSharingManager* FileSharingManager() const { return m_fileSharingManager.Get(); }
  TQelAvManager* AvManager() const { return m_avManager.Get(); }
  // The audio/video manager with a reference; E_FAIL while there is none.
  HRESULT GetAvManager(TQelAvManager** out);
  // The manager of a host kind (2 audio/video, 3 file transfer, 4 file sharing, 5 buddy
  // sharing) with a reference; E_NOTIMPL for another kind.
  HRESULT GetManager(int32_t kind, IUnknown** out);

  // Held agents: from manager creation until the managers go, so the settings
  // ConfigureAgents gives them stay. The audio/video agent may be missing; any other
  // missing agent fails AcquireAgents (a message service that is no TOLV manager gives
  // none).
  HRESULT AcquireAgents();
  void ReleaseAgents();
  // Gives every held agent and the talk agent the rendezvous mode, relay and TURN
  // servers from the preferences and the own certificates (security 1 with both, else
  // 0). A failed read or setting is returned; SetSecurity's result is not.
  HRESULT ConfigureAgents();

  // Agents. The message service's agent of a rendezvous service, as iid (one reference;
  // E_UNEXPECTED without the message service or agent).
  HRESULT GetAgent(const GUID& service, const GUID& iid, void** out);
  HRESULT GetDirectImAgent(IDirectImAgent** out);
  HRESULT GetFileXferAgent(IFileXferAgent** out);
  HRESULT GetBuddySharingAgent(IBuddySharingAgent** out);
  HRESULT GetFileSharingAgent(IFileSharingAgent** out);
  // The audio/video agent (that of RVID_RtcVideo, which audio shares).
  HRESULT GetRtavAgent(IRtavAgent** out);
  // The generic agent of custom sessions and the rendezvous channel.
  HRESULT GetCustomAgent(IGenericAgent** out);
  HRESULT GetRendezvousChannel(IRendezvousChannel** out);
  // The talk agent with a reference; E_FAIL while there is none. None is made here:
  // only the test source below supplies one.
  HRESULT GetTalkAgent(ITalkAgent** out);
  // Test seam: a process-wide source of talk agents, asked once per session the first
  // time its talk agent is wanted (null source: no talk agent). Sessions that took one
  // keep it until their managers go.
  using TTalkAgentSource = HRESULT (*)(TQelSession* session, ITalkAgent** out);
  static void SetTalkAgentSource(TTalkAgentSource source);

  // Proposals. StartProposals listens to the rendezvous channel (without one none are
  // received: S_FALSE); StopProposals stops.
  HRESULT StartProposals();
  void StopProposals();
  // A new chat conversation for a received chat invitation (the host keeps it from 500).
  HRESULT ChatProposalReceived(IProposal* proposal);
  // A direct-IM proposal of the peer name (proposer may be null): a new direct
  // conversation, the upgrade of a standard one, or rejected with reason 1 when the
  // conversation with the peer is already direct or a chat.
  HRESULT DirectImProposalReceived(IUser* proposer, const char16_t* name, IProposal* proposal);
  // A proposal of a service no manager takes: a custom session, or rejected with 0.
  HRESULT CustomProposalReceived(IProposal* proposal);

  // Permissions. The preference "<prefix>.permissions.buddies" or ".nonBuddies".
  HRESULT ReadPermissions(const char16_t* prefix, bool buddy, QelPermissions* out);
  // The permissions under prefix for a peer (null: the buddies' key).
  HRESULT GetPermissions(const char16_t* prefix, const char16_t* peer, QelPermissions* out);
  // Declines, announces or accepts a new incoming secondary session.
  HRESULT ApplyPermissions(IQelSecondarySession* session, QelPermissions permissions,
                           bool neverAutoReject);
  // ApplyPermissions with the peer's permissions under prefix; a failing read leaves
  // the session unanswered and is returned.
  HRESULT ApplyPeerPermissions(IQelSecondarySession* session, const char16_t* prefix,
                               const char16_t* peer, bool neverAutoReject);

  // Registry of the secondary sessions other than IM conversations: 1 when already
  // listed / absent; E_POINTER for null.
  HRESULT RegisterSecondarySession(IQelSecondarySession* session);
  HRESULT UnregisterSecondarySession(IQelSecondarySession* session);
  // The session of a service with the peer (normal names compared), with a reference;
  // E_FAIL when none.
  HRESULT FindSecondarySession(int32_t serviceId, const char16_t* peer, IQelSecondarySession** out);
  // Appends the registered sessions of a host kind (0 all, 1 none of these, else a
  // service id) with a reference each; the first failure to read a service id.
  HRESULT AppendSessions(int32_t kind, std::vector<IDispatch*>& out) const;
  // Ends the conversations given and every registered session, the session kept alive.
  void EndAll(std::vector<IQelSecondarySession*> conversations);
  // Empties the registry.
  void Clear() { m_others.clear(); }

 private:
  TQelSessionHandle* m_session;
  TQelProposalRoute m_route;
  // The rendezvous channel listened to (null when there is none).
  TQelPtr<IRendezvousChannel> m_rendezvous;
  TQelPtr<TQelFileSharingManager> m_fileSharingManager;
  TQelPtr<TQelFileXferManager> m_fileXferManager;
  TQelPtr<TQelShareBuddiesManager> m_shareBuddiesManager;
  TQelPtr<TQelAvManager> m_avManager;
  TQelPtr<ITalkAgent> m_talkAgent;
  bool m_talkAgentAsked = false;
  // Direct IM, file transfer, file sharing, buddy sharing, generic, audio/video.
  static constexpr int32_t kAgentSlots = 6;
  TQelPtr<IAgent> m_agents[kAgentSlots];
  // Registered sessions, in registration order (raw).
  std::vector<IQelSecondarySession*> m_others;
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_SECONDARY_SESSIONS_H
