/* The file-sharing agent: the rendezvous agent of RVID_FileSharing. On the serving side
 * it holds the user's named shares (a share name mapped to a local folder) and maps
 * logical paths (share name, '/', path inside the share) to local paths; on the
 * requesting side it starts sessions that fetch listings and files of a peer's shares.
 * Usable from C.
 *
 * Threads: the session's thread only.
 * Ownership: sessions, lists and strings handed out belong to the caller (strings are
 * allocated strings freed with QuibFreeString); arguments are borrowed for the call. */
#ifndef INTERFACES_PEER_FILE_SHARING_H
#define INTERFACES_PEER_FILE_SHARING_H

#include "interfaces/net_buffer.h"
#include "interfaces/net_lists.h"
#include "interfaces/peer_agents.h"
#include "interfaces/peer_file_xfer.h"

ZOLT_DEFINE_GUID(IID_IFileSharingAgent, 0x79622510, 0xEAD7, 0x4D88, 0x9D, 0x4C, 0xB8, 0xB2, 0x91,
                 0x0F, 0x7F, 0xA8)
ZOLT_DEFINE_GUID(IID_IFileSharingAgentInternal, 0xF7103A03, 0x14A3, 0x449F, 0xBE, 0x3D, 0xC9,
                 0x6E, 0x83, 0xCE, 0x1C, 0x26)

/* IFileSharingAgent = IAgent plus:
 * - ReceiveProposal(proposal, out session): the serving session of a peer's request.
 * - StartSession(peer, logical path, invitation, language, security, out session,
 *   proposal time-out in seconds): a requesting session that first fetches the listing
 *   of the logical path (the empty path: the list of shares).
 * - GetDownloadDirectory(out): a copy; E_POINTER for a null out.
 *   SetDownloadDirectory(folder): 0; where a requester's files go without a local path.
 * - AddShare(folder, name): name empty or null takes the folder's last component;
 *   E_INVALIDARG when that is empty too. A known name gets the new folder. 0.
 * - RemoveShare(folder): removes the first share of exactly that folder: 0; 1 when
 *   none has it.
 * - GetAllShareNames(out): a new list of the names, sorted exactly; E_FAIL when no
 *   list can be made.
 * - MapShareSpec(logical path, out local path): the share's folder joined with the rest
 *   of the path; the empty path maps to the empty local path; an unknown share, or a
 *   path with an empty share name, E_FAIL. */
#define ZOLT_IFILESHARINGAGENT_METHODS                                                      \
  ZOLT_METHOD(ReceiveProposal)(ZOLT_THIS_ IProposal* proposal, IFileXferSession** out)      \
      ZOLT_PURE;                                                                            \
  ZOLT_METHOD(StartSession)(ZOLT_THIS_ const char16_t* peer, const char16_t* logicalPath,   \
                            const char16_t* invitation, const char16_t* language,           \
                            RendezvousSecurity security, IFileXferSession** out,            \
                            int32_t proposalTimeout) ZOLT_PURE;                             \
  ZOLT_METHOD(GetDownloadDirectory)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;                   \
  ZOLT_METHOD(SetDownloadDirectory)(ZOLT_THIS_ const char16_t* folder) ZOLT_PURE;           \
  ZOLT_METHOD(AddShare)(ZOLT_THIS_ const char16_t* folder, const char16_t* name) ZOLT_PURE; \
  ZOLT_METHOD(RemoveShare)(ZOLT_THIS_ const char16_t* folder) ZOLT_PURE;                    \
  ZOLT_METHOD(GetAllShareNames)(ZOLT_THIS_ IStringList** out) ZOLT_PURE;                    \
  ZOLT_METHOD(MapShareSpec)(ZOLT_THIS_ const char16_t* logicalPath, char16_t** localPath)   \
      ZOLT_PURE;

#define ZOLT_SELF IFileSharingAgent
ZOLT_INTERFACE_(IFileSharingAgent, IAgent) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IAGENT_METHODS)
  ZOLT_IFILESHARINGAGENT_METHODS
};
#undef ZOLT_SELF

/* IFileSharingAgentInternal = IFileSharingAgent plus SendStats(record, sampled): the
 * statistics record of one sharing session (report type 11). The agent's sessions hold
 * it through this interface. */
#define ZOLT_SELF IFileSharingAgentInternal
ZOLT_INTERFACE_(IFileSharingAgentInternal, IFileSharingAgent) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IAGENT_METHODS ZOLT_IFILESHARINGAGENT_METHODS)
  ZOLT_METHOD(SendStats)(ZOLT_THIS_ IBuffer* record, bool sampled) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_PEER_FILE_SHARING_H */
