/* The rendezvous channel (channel 2 of the message service; class
 * CLSID_RendezvousChannel): IRendezvousChannel and its listener
 * IRendezvousChannelListener (registered through the channel's IListenable), and the
 * capability ids of the rendezvous services. Usable from C.
 *
 * Threads: the session's thread only; listeners are called there, in registration
 * order.
 * Ownership: proposals handed out carry one reference for the caller; arguments are
 * borrowed for the call. */
#ifndef INTERFACES_PEER_RENDEZVOUS_H
#define INTERFACES_PEER_RENDEZVOUS_H

#include "interfaces/messaging_tolv.h"
#include "interfaces/peer_proposal.h"
#include "interfaces/session_capabilities.h"

ZOLT_DEFINE_GUID(IID_IRendezvousChannel, 0x9B424D10, 0x936E, 0x11D2, 0xA0, 0x08, 0x00, 0x60,
                 0xB0, 0x88, 0x3B, 0x25)
ZOLT_DEFINE_GUID(IID_IRendezvousChannelInternal, 0x101EF7CE, 0xB602, 0x4E0F, 0xBE, 0x55, 0xC5,
                 0x00, 0x21, 0xD5, 0xD2, 0x18)
ZOLT_DEFINE_GUID(IID_IRendezvousChannelListener, 0xB5E493B0, 0x936E, 0x11D2, 0xA0, 0x08, 0x00,
                 0x60, 0xB0, 0x88, 0x3B, 0x25)

/* Capability ids of the rendezvous services (the agents' class ids share them). */
ZOLT_DEFINE_GUID(RVID_DirectIm, 0x09461345, 0x4C7F, 0x11D1, 0x82, 0x22, 0x44, 0x45, 0x53, 0x54,
                 0x00, 0x00)
ZOLT_DEFINE_GUID(RVID_FileXfer, 0x09461343, 0x4C7F, 0x11D1, 0x82, 0x22, 0x44, 0x45, 0x53, 0x54,
                 0x00, 0x00)
ZOLT_DEFINE_GUID(RVID_FileSharing, 0x09461348, 0x4C7F, 0x11D1, 0x82, 0x22, 0x44, 0x45, 0x53,
                 0x54, 0x00, 0x00)
ZOLT_DEFINE_GUID(RVID_ShareBuddies, 0x0946134B, 0x4C7F, 0x11D1, 0x82, 0x22, 0x44, 0x45, 0x53,
                 0x54, 0x00, 0x00)
ZOLT_DEFINE_GUID(RVID_BuddyIcon, 0x09461346, 0x4C7F, 0x11D1, 0x82, 0x22, 0x44, 0x45, 0x53, 0x54,
                 0x00, 0x00)
ZOLT_DEFINE_GUID(RVID_RtcVideo, 0x09460101, 0x4C7F, 0x11D1, 0x82, 0x22, 0x44, 0x45, 0x53, 0x54,
                 0x00, 0x00)
ZOLT_DEFINE_GUID(RVID_RtcAudio, 0x09460104, 0x4C7F, 0x11D1, 0x82, 0x22, 0x44, 0x45, 0x53, 0x54,
                 0x00, 0x00)
ZOLT_DEFINE_GUID(RVID_Chat, 0x748F2420, 0x6287, 0x11D1, 0x82, 0x22, 0x44, 0x45, 0x53, 0x54, 0x00,
                 0x00)

#ifdef __cplusplus
struct IRendezvousChannel;
#else
typedef struct IRendezvousChannel IRendezvousChannel;
#endif

/* The reject reason reported for RVID_VyxDirectConnect and RVID_VyxServerRelay
 * (interfaces/session_capabilities.h), whose rejects carry no reason of their own. */
#define RejectReason_VyxService 15

/* IRendezvousChannel = IChannel (channel 2's parameters, rate class) plus
 * CreateProposal(service, out): a new outgoing proposal for that service, not sent
 * yet; E_FAIL when it cannot be made. */
#define ZOLT_IRENDEZVOUSCHANNEL_METHODS \
  ZOLT_METHOD(CreateProposal)(ZOLT_THIS_ ZOLT_REF(GUID) service, IProposal** out) ZOLT_PURE;

#define ZOLT_SELF IRendezvousChannel
ZOLT_INTERFACE_(IRendezvousChannel, IChannel) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_ICHANNEL_METHODS)
  ZOLT_IRENDEZVOUSCHANNEL_METHODS
};
#undef ZOLT_SELF

/* IRendezvousChannelInternal (the same object) = IRendezvousChannel plus what a
 * proposal calls on its channel, in slot order; each gives E_POINTER for a null
 * proposal and E_UNEXPECTED before the message service manager is known.
 * - SendProposal(peer, proposal): the propose message (with an acknowledgement request
 *   for sequence 1); E_INVALIDARG when a first proposal reuses a live cookie; ZOLT_E_RATE_LIMITED
 *   for an audio or video call while channel messages are limited or alerted (nothing
 *   sent); the manager's result otherwise. On success the channel tracks the
 *   proposal (raw) under its cookie until the proposal goes.
 * - CancelProposal(proposal, reason): the cancel message to the exchange's peer; 1
 *   and nothing sent when the peer's name is unknown.
 * - AcceptProposal(proposal, accept data): the accept message to the proposer.
 * - RejectProposal(proposal, reason, data): a client error (code 3) to the proposer.
 * - OnProposalDestroyed(proposal): the proposal goes; always 0. */
#define ZOLT_SELF IRendezvousChannelInternal
ZOLT_INTERFACE_(IRendezvousChannelInternal, IRendezvousChannel) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_ICHANNEL_METHODS ZOLT_IRENDEZVOUSCHANNEL_METHODS)
  ZOLT_METHOD(SendProposal)(ZOLT_THIS_ const char16_t* peer, IProposal* proposal) ZOLT_PURE;
  ZOLT_METHOD(CancelProposal)(ZOLT_THIS_ IProposal* proposal, CancelReason reason) ZOLT_PURE;
  ZOLT_METHOD(AcceptProposal)(ZOLT_THIS_ IProposal* proposal, IBuffer* acceptData) ZOLT_PURE;
  ZOLT_METHOD(RejectProposal)(ZOLT_THIS_ IProposal* proposal, RejectReason reason,
                              IBuffer* data) ZOLT_PURE;
  ZOLT_METHOD(OnProposalDestroyed)(ZOLT_THIS_ IProposalInternal* proposal) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IRendezvousChannelListener: OnProposalReceived(channel, proposer, proposal) for every
 * proposal that opens a new exchange; the arguments are lent for the call. */
#define ZOLT_SELF IRendezvousChannelListener
ZOLT_INTERFACE_(IRendezvousChannelListener, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnProposalReceived)(ZOLT_THIS_ IRendezvousChannel* channel, IUser* proposer,
                                  IProposal* proposal) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_PEER_RENDEZVOUS_H */
