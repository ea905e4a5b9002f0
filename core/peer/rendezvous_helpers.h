// Small pieces the rendezvous layer shares: the statistics record of one rendezvous
// attempt (SRendezvousSessionStats) with its 26-byte report form and the codes it
// records, the reader of a named-service ticket (ParseTicket), the NAT tests
// (IsAddressNated, IsSameNat; predicates: 0 yes, 1 no) and the helpers of logical
// paths ('/'-separated names of file transfer and sharing; a transfer path, their wire
// form, separates with the byte 0x01).
//
// Threads: any; nothing here keeps state.
#ifndef CORE_PEER_RENDEZVOUS_HELPERS_H
#define CORE_PEER_RENDEZVOUS_HELPERS_H

#include <stdint.h>

#include "interfaces/net_buffer.h"
#include "interfaces/net_error.h"
#include "interfaces/peer_proposal.h"
#include "interfaces/signon_ticket.h"
#include "runtime/bstr.h"

namespace ZOLT {

// The statistics of one rendezvous attempt. Time stamps are the runtime's millisecond
// clock (QuibGetMilliseconds); 0 is unset.
struct SRendezvousSessionStats {
  static constexpr int32_t kNotSet = -1;
  static constexpr uint16_t kDumpBytes = 26;

  int32_t originator = 0;      // 1 when this side sent the first proposal
  int32_t mode = 0;            // the rendezvous mode
  int32_t sequence = 0;        // the current proposal's sequence number
  int32_t connectionKind = 0;  // 1 accepted, 2 connected out; plus 2 when relayed
  int32_t openResult = kNotSet;
  int32_t closeResult = kNotSet;
  int32_t version = 1;
  int32_t secure = 0;
  int32_t streams = 0;
  uint32_t proposalReceived = 0;
  uint32_t accept = 0;
  uint32_t connectStart = 0;
  uint32_t connectEstablished = 0;
  uint32_t connected = 0;
  uint32_t closed = 0;
  uint32_t proposerFlags = 0;

  // Appends the 26-byte record at the buffer's cursor: the length field, the byte
  // fields (0xFF for an unset result), three durations in ms and the low 16 bits of
  // the proposer's flags. E_POINTER for a null buffer; E_FAIL as soon as a write
  // fails (the length is then not patched).
  HRESULT Dump(IBuffer* buffer) const;

  // From start to end when end is not below start, else from start to now (the
  // interval still runs); 0 when both are unset.
  static uint32_t Duration(uint32_t start, uint32_t end, uint32_t now);
  // The open-result code of an error (0 without one): KEMO 4, 9, 31 give 20, 21, 22;
  // socket errors 30; a rejection the code of its reason (the subcode); a cancel 10;
  // anything else 1.
  static int32_t OpenResultOf(IError* error);
  // The open-result code of a reject reason: 0 gives 21, 1 25, 4 30, 5 23, 6 24,
  // others 1.
  static int32_t RejectCodeOf(RejectReason reason);
  // The close-result code of an error: none 0, a socket's HostClosed 11, the
  // rendezvous UnexpectedClose 10, anything else 1.
  static int32_t CloseResultOf(IError* error);
};

// The host, port, cookie (its bytes read as UTF-8) and TLV block of a ticket. Each
// output is optional; the first failure is returned (E_POINTER for a null ticket when
// an output is wanted), else 0. Strings are allocated for the caller.
HRESULT ParseTicket(ITicket* ticket, char16_t** host, int32_t* port, char16_t** cookieText,
                    ITlvBlock** tlvs);

// 0 (yes) when b differs from a or b is a private address; otherwise 1.
HRESULT IsAddressNated(const QUIB::TBstr& a, const QUIB::TBstr& b);
// 0 (yes) when a equals b or both are private addresses; otherwise 1.
HRESULT IsSameNat(const QUIB::TBstr& a, const QUIB::TBstr& b);

// Doubled separators collapsed, "." steps dropped, "name/.." steps folded; a ".."
// that would climb above the start gives the empty path.
QUIB::TBstr CanonicalizeLogicalSpec(const QUIB::TBstr& spec);
// A transfer path as a logical path: '/' inside a name becomes '_', 0x01 becomes '/',
// then canonicalised without leading '/'.
QUIB::TBstr XferToLogicalPath(const QUIB::TBstr& xfer);
QUIB::TBstr LogicalToXferPath(const QUIB::TBstr& logical);
// Leading '/' dropped, separators made the platform's, then canonicalised as a file
// path.
QUIB::TBstr LogicalToPhysicalPath(const QUIB::TBstr& logical);
QUIB::TBstr PhysicalToLogicalPath(const QUIB::TBstr& physical);
QUIB::TBstr AddTrailingLogicalSeparator(const QUIB::TBstr& path);
QUIB::TBstr RemoveTrailingLogicalSeparator(const QUIB::TBstr& path);
// At the last '/': name after it, directory up to and including it; without '/' the
// whole path is the name and the directory is left alone. Either output may be null.
void SplitLogicalPath(const QUIB::TBstr& path, QUIB::TBstr* directory, QUIB::TBstr* name);
// False for "..", a path starting "../", ending "/.." or holding "/../".
bool IsSafeLogicalPath(const QUIB::TBstr& path);

// Places a relative path that a peer named (platform separators) under root, a folder
// of this side: 0 and root joined with it in *out, or E_FAIL when the path is empty,
// absolute, has an empty leaf or a "." or ".." step, would not convert safely, or when
// a step below root that exists is a symbolic link, an inner step is no folder, or the
// leaf is neither missing nor what leafIsFolder asks (a folder, else a regular file).
// Steps that do not exist yet are not looked at (the caller creates them).
HRESULT ResolvePeerPath(const QUIB::TBstr& root, const QUIB::TBstr& relative, bool leafIsFolder,
                        QUIB::TBstr* out);

}  // namespace ZOLT

#endif  // CORE_PEER_RENDEZVOUS_HELPERS_H
