/* IProposal: a rendezvous proposal carried on message channel 2, and IProposalOwner,
 * the party that follows one. The classes behind them belong to the rendezvous
 * subsystem; the KEMO proposal list (core/net/kemo.h) finds proposals by proposee name
 * and cancels them. Usable from C.
 *
 * Threads: the owner's thread only.
 * Ownership: strings handed out are allocated strings (runtime/alloc_string.h) the
 * caller frees with QuibFreeString; interfaces handed out carry one reference for the
 * caller; the owner given to SetOwner is held raw. */
#ifndef INTERFACES_PEER_PROPOSAL_H
#define INTERFACES_PEER_PROPOSAL_H

#include "interfaces/net_buffer.h"
#include "interfaces/net_error.h"
#include "interfaces/net_kemo.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

ZOLT_DEFINE_GUID(IID_IProposal, 0xC3499470, 0x936E, 0x11D2, 0xA0, 0x08, 0x00, 0x60, 0xB0, 0x88,
                 0x3B, 0x25)
ZOLT_DEFINE_GUID(IID_IProposalInternal, 0x31F5D67A, 0xDD7F, 0x11D3, 0xA5, 0x79, 0x00, 0x10, 0x83,
                 0x34, 0x1C, 0xFA)
ZOLT_DEFINE_GUID(IID_IProposalOwner, 0xC36D0790, 0x937C, 0x11D2, 0xA0, 0x08, 0x00, 0x60, 0xB0,
                 0x88, 0x3B, 0x25)

/* Reasons carried by cancel, reject and counter messages (U16 on the wire). The KEMO
 * proposal list cancels with reason 1; the other values are the rendezvous
 * subsystem's. */
typedef int32_t CancelReason;
typedef int32_t RejectReason;
typedef int32_t CounterReason;
#define CancelReason_Cancelled 1

/* What an accept says: the accepted protocol version and whether the secure form is
 * wanted. */
typedef struct ProposalAcceptParams {
  int32_t version;
  bool secure;
} ProposalAcceptParams;

#ifdef __cplusplus
struct IUser;
struct IProposal;
struct IProposalOwner;
struct IRendezvousChannelInternal;
#else
typedef struct IUser IUser;
typedef struct IProposal IProposal;
typedef struct IProposalOwner IProposalOwner;
typedef struct IRendezvousChannelInternal IRendezvousChannelInternal;
#endif

/* IProposal, 50 operations in slot order. The two the core's lists rely on:
 * - GetProposeeName(out): the other party's name; E_POINTER for a null out;
 *   E_FAIL (with an empty string handed out) when the name is empty.
 * - Cancel(reason): asks the proposal's rendezvous channel to cancel it and returns
 *   the channel's result; E_UNEXPECTED when the proposal has no channel.
 * The others are specified with the rendezvous subsystem. */
#define ZOLT_IPROPOSAL_METHODS \
  ZOLT_METHOD(SetOwner)(ZOLT_THIS_ IProposalOwner* owner) ZOLT_PURE; \
  ZOLT_METHOD(GetProposer)(ZOLT_THIS_ IUser** out) ZOLT_PURE; \
  ZOLT_METHOD(GetProposerName)(ZOLT_THIS_ char16_t** out) ZOLT_PURE; \
  ZOLT_METHOD(GetProposeeName)(ZOLT_THIS_ char16_t** out) ZOLT_PURE; \
  ZOLT_METHOD(GetServiceUuid)(ZOLT_THIS_ GUID* out) ZOLT_PURE; \
  ZOLT_METHOD(GetInvitation)(ZOLT_THIS_ char16_t** out) ZOLT_PURE; \
  ZOLT_METHOD(SetInvitation)(ZOLT_THIS_ const char16_t* text) ZOLT_PURE; \
  ZOLT_METHOD(GetLanguage)(ZOLT_THIS_ char16_t** out) ZOLT_PURE; \
  ZOLT_METHOD(SetLanguage)(ZOLT_THIS_ const char16_t* language) ZOLT_PURE; \
  ZOLT_METHOD(GetRendezvousChannel)(ZOLT_THIS_ int32_t* out) ZOLT_PURE; \
  ZOLT_METHOD(SetRendezvousChannel)(ZOLT_THIS_ int32_t channel) ZOLT_PURE; \
  ZOLT_METHOD(GetRendezvousAddress)(ZOLT_THIS_ char16_t** out) ZOLT_PURE; \
  ZOLT_METHOD(SetRendezvousAddress)(ZOLT_THIS_ const char16_t* address) ZOLT_PURE; \
  ZOLT_METHOD(GetProposerAddress)(ZOLT_THIS_ char16_t** out) ZOLT_PURE; \
  ZOLT_METHOD(GetVerifiedProposerAddress)(ZOLT_THIS_ char16_t** out) ZOLT_PURE; \
  ZOLT_METHOD(SetProposerAddress)(ZOLT_THIS_ const char16_t* address) ZOLT_PURE; \
  ZOLT_METHOD(GetRendezvousPort)(ZOLT_THIS_ int32_t* out) ZOLT_PURE; \
  ZOLT_METHOD(SetRendezvousPort)(ZOLT_THIS_ int32_t port) ZOLT_PURE; \
  ZOLT_METHOD(GetNumCandidateAddresses)(ZOLT_THIS_ int32_t* out) ZOLT_PURE; \
  ZOLT_METHOD(GetCandidateAddress)(ZOLT_THIS_ int32_t index, char16_t** address, int32_t* port) \
      ZOLT_PURE; \
  ZOLT_METHOD(AddCandidateAddress)(ZOLT_THIS_ const char16_t* address, int32_t port) ZOLT_PURE; \
  ZOLT_METHOD(GetKuvFlag)(ZOLT_THIS_ bool* out) ZOLT_PURE; \
  ZOLT_METHOD(SetKuvFlag)(ZOLT_THIS_ bool flag) ZOLT_PURE; \
  ZOLT_METHOD(GetSecureFlag)(ZOLT_THIS_ bool* out) ZOLT_PURE; \
  ZOLT_METHOD(SetSecureFlag)(ZOLT_THIS_ bool flag) ZOLT_PURE; \
  ZOLT_METHOD(GetProtocolVersions)(ZOLT_THIS_ int32_t* first, int32_t* second) ZOLT_PURE; \
  ZOLT_METHOD(SetProtocolVersions)(ZOLT_THIS_ int32_t first, int32_t second) ZOLT_PURE; \
  ZOLT_METHOD(GetDownloadUrl)(ZOLT_THIS_ char16_t** out) ZOLT_PURE; \
  ZOLT_METHOD(GetVerifiedDownloadUrl)(ZOLT_THIS_ char16_t** out) ZOLT_PURE; \
  ZOLT_METHOD(SetDownloadUrl)(ZOLT_THIS_ const char16_t* url) ZOLT_PURE; \
  ZOLT_METHOD(GetServiceData)(ZOLT_THIS_ IBuffer** out) ZOLT_PURE; \
  ZOLT_METHOD(GetServiceTlvBlock)(ZOLT_THIS_ ITlvBlock** out) ZOLT_PURE; \
  ZOLT_METHOD(GetServiceObject)(ZOLT_THIS_ IUnknown** out) ZOLT_PURE; \
  ZOLT_METHOD(SetServiceData)(ZOLT_THIS_ IBuffer* data) ZOLT_PURE; \
  ZOLT_METHOD(SetServiceObject)(ZOLT_THIS_ IUnknown* object) ZOLT_PURE; \
  ZOLT_METHOD(GetRendezvousCookie)(ZOLT_THIS_ tagKemoCookie* out) ZOLT_PURE; \
  ZOLT_METHOD(SetRendezvousCookie)(ZOLT_THIS_ ZOLT_REF(tagKemoCookie) cookie) ZOLT_PURE; \
  ZOLT_METHOD(GetTolvCookie)(ZOLT_THIS_ tagKemoCookie* out) ZOLT_PURE; \
  ZOLT_METHOD(GetSequenceNumber)(ZOLT_THIS_ int32_t* out) ZOLT_PURE; \
  ZOLT_METHOD(GetCounterReason)(ZOLT_THIS_ CounterReason* out) ZOLT_PURE; \
  ZOLT_METHOD(SetCounterReason)(ZOLT_THIS_ CounterReason reason) ZOLT_PURE; \
  ZOLT_METHOD(GetContext)(ZOLT_THIS_ IUnknown** out) ZOLT_PURE; \
  ZOLT_METHOD(SetContext)(ZOLT_THIS_ IUnknown* context) ZOLT_PURE; \
  ZOLT_METHOD(Send)(ZOLT_THIS_ const char16_t* peer, int32_t timeoutSeconds) ZOLT_PURE; \
  ZOLT_METHOD(Cancel)(ZOLT_THIS_ CancelReason reason) ZOLT_PURE; \
  ZOLT_METHOD(Accept)(ZOLT_THIS_ const ProposalAcceptParams* params) ZOLT_PURE; \
  ZOLT_METHOD(Reject)(ZOLT_THIS_ RejectReason reason, IBuffer* data) ZOLT_PURE; \
  ZOLT_METHOD(CreateCounter)(ZOLT_THIS_ IProposal** out) ZOLT_PURE; \
  ZOLT_METHOD(Load)(ZOLT_THIS_ IBuffer* buffer) ZOLT_PURE; \
  ZOLT_METHOD(Dump)(ZOLT_THIS_ IBuffer* buffer) ZOLT_PURE;

#define ZOLT_SELF IProposal
ZOLT_INTERFACE_(IProposal, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_IPROPOSAL_METHODS
};
#undef ZOLT_SELF

/* IProposalOwner, in slot order: the proposal's events, on the owner's thread. The
 * proposal and the arguments are borrowed for the call. */
#define ZOLT_SELF IProposalOwner
ZOLT_INTERFACE_(IProposalOwner, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnProposalAcked)(ZOLT_THIS_ IProposal* proposal) ZOLT_PURE;
  ZOLT_METHOD(OnProposalError)(ZOLT_THIS_ IProposal* proposal, IError* error) ZOLT_PURE;
  ZOLT_METHOD(OnProposalAccepted)(ZOLT_THIS_ IProposal* proposal) ZOLT_PURE;
  ZOLT_METHOD(OnProposalRejected)(ZOLT_THIS_ IProposal* proposal, RejectReason reason,
                                  IBuffer* data) ZOLT_PURE;
  ZOLT_METHOD(OnProposalCountered)(ZOLT_THIS_ IProposal* old, IProposal* counter) ZOLT_PURE;
  ZOLT_METHOD(OnProposalTimeout)(ZOLT_THIS_ IProposal* proposal) ZOLT_PURE;
  ZOLT_METHOD(OnProposalCancelled)(ZOLT_THIS_ IProposal* proposal, CancelReason reason)
      ZOLT_PURE;
};
#undef ZOLT_SELF

/* IProposalInternal (the same object) = IProposal plus, in slot order, what the
 * rendezvous channel and the parties that track a proposal call: Init(service),
 * SetChannel(channel), SetProposer(record), SetProposeeName(name),
 * SetTolvCookie(cookie), and the events OnProposalAcked(name), OnProposalError(error),
 * OnProposalAccepted(data), OnProposalRejected(reason, data),
 * OnProposalCountered(counter), OnProposalCancelled(reason), each passed on to the
 * owner when one is set. */
#define ZOLT_SELF IProposalInternal
ZOLT_INTERFACE_(IProposalInternal, IProposal) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IPROPOSAL_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ ZOLT_REF(GUID) service) ZOLT_PURE;
  ZOLT_METHOD(SetChannel)(ZOLT_THIS_ IRendezvousChannelInternal* channel) ZOLT_PURE;
  ZOLT_METHOD(SetProposer)(ZOLT_THIS_ IUser* proposer) ZOLT_PURE;
  ZOLT_METHOD(SetProposeeName)(ZOLT_THIS_ const char16_t* name) ZOLT_PURE;
  ZOLT_METHOD(SetTolvCookie)(ZOLT_THIS_ ZOLT_REF(tagKemoCookie) cookie) ZOLT_PURE;
  ZOLT_METHOD(OnProposalAcked)(ZOLT_THIS_ const char16_t* name) ZOLT_PURE;
  ZOLT_METHOD(OnProposalError)(ZOLT_THIS_ IError* error) ZOLT_PURE;
  ZOLT_METHOD(OnProposalAccepted)(ZOLT_THIS_ IBuffer* data) ZOLT_PURE;
  ZOLT_METHOD(OnProposalRejected)(ZOLT_THIS_ RejectReason reason, IBuffer* data) ZOLT_PURE;
  ZOLT_METHOD(OnProposalCountered)(ZOLT_THIS_ IProposal* counter) ZOLT_PURE;
  ZOLT_METHOD(OnProposalCancelled)(ZOLT_THIS_ CancelReason reason) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_PEER_PROPOSAL_H */
