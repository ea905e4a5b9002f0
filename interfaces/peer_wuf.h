/* IWufManager (CLSID_WufManager): sends records of audio and video rendezvous events to
 * the service's "wuf" logging server, on a connection of its own opened with a ticket
 * that the signed-on session asks for. Records made while that connection is not up
 * wait, in order, until it is. Usable from C.
 *
 * Threads: the session's thread only (the one running its message loop).
 * Ownership: the session given to Init is held with a reference until the manager
 * goes; the proposal given to SendRecord is borrowed for the call.
 *
 * - Init(session): keeps the session; 0.
 * - SendRecord(proposal, event): 0 sent or queued; 1 when the proposal's service is
 *   not one of RVID_Talk, RVID_RtcAudio, RVID_RtcVideo, RVID_MultiAudio and
 *   RVID_MultiVideo (nothing is sent); E_UNEXPECTED before Init; E_FAIL when the
 *   record cannot be built (no proposal, no proposer name, a name outside Latin-1);
 *   otherwise the stream's SendData result while connected, or the ticket request's
 *   result when this record starts one. */
#ifndef INTERFACES_PEER_WUF_H
#define INTERFACES_PEER_WUF_H

#include "interfaces/peer_proposal.h"
#include "interfaces/session_session.h"

ZOLT_DEFINE_GUID(IID_IWufManager, 0x04820D59, 0xAE52, 0x4B35, 0x8A, 0x89, 0x78, 0x22, 0xC4, 0x1A,
                 0xFB, 0x69)

#define ZOLT_SELF IWufManager
ZOLT_INTERFACE_(IWufManager, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ ISession* session) ZOLT_PURE;
  ZOLT_METHOD(SendRecord)(ZOLT_THIS_ IProposal* proposal, int32_t event) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_PEER_WUF_H */
