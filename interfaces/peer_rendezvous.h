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

ZOLT_DEFINE_GUID(IID_IRendezvousChannel, 0x9B424D10, 0x936E, 0x11D2, 0xA0, 0x08, 0x00, 0x60,
                 0xB0, 0x88, 0x3B, 0x25)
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

/* IRendezvousChannel = IChannel (channel 2's parameters, rate class) plus
 * CreateProposal(service, out): a new outgoing proposal for that service, not sent
 * yet; 0x80000008 when it cannot be made. */
#define ZOLT_SELF IRendezvousChannel
ZOLT_INTERFACE_(IRendezvousChannel, IChannel) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_ICHANNEL_METHODS)
  ZOLT_METHOD(CreateProposal)(ZOLT_THIS_ ZOLT_REF(GUID) service, IProposal** out) ZOLT_PURE;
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
