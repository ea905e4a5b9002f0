// TAddressArray: the candidate addresses of an audio/video call, in order of
// preference, as the media engine fills them and as proposals carry them. The array
// owns its records. In a proposal each record travels as one candidate (address and
// port); kind and contact id stay local, so a candidate read back is of kind 0 with
// contact id -1.
// Threads: none of its own; used by one thread.
#ifndef CORE_MEDIA_ADDRESS_ARRAY_H
#define CORE_MEDIA_ADDRESS_ARRAY_H

#include "interfaces/peer_proposal.h"
#include "runtime/bstr.h"
#include "runtime/typed_containers.h"

namespace ZOLT {

class TAddressArray {
 public:
  // Where a candidate comes from.
  enum EKind : int32_t {
    kFromPeer = 0,   // taken from the peer
    kLocal = 1,      // a local interface
    kMapped = 2,     // the address as mapped by the NAT
    kRelay = 3,      // a relay
    kSipTunnel = 4,  // "tunnel:" + SIP user: the service's SIP tunnel
  };

  struct SAddress : public QUIB::TQuibAllocated {
    QUIB::TBstr address;  // a dotted IPv4 address, or "tunnel:" + SIP user
    int32_t port = -1;    // -1: none
    int32_t kind = kFromPeer;
    int32_t contactId = -1;  // the media library's contact; -1: none
  };

  TAddressArray() = default;
  TAddressArray(const TAddressArray&) = delete;
  TAddressArray& operator=(const TAddressArray&) = delete;

  int GetCount() const { return m_records.GetCount(); }
  // The record at index (0 <= index < GetCount), lent.
  const SAddress& operator[](int index) const { return *m_records[index]; }
  SAddress& operator[](int index) { return *m_records[index]; }
  // Appends a record; false when memory runs out.
  bool Add(const char16_t* address, int32_t port, int32_t kind, int32_t contactId);
  void RemoveAll() { m_records.RemoveAll(); }

  // Adds each record as a candidate of the proposal, in order; the first failure is
  // returned (E_POINTER for a null proposal).
  HRESULT AddToProposal(IProposal* proposal) const;
  // Replaces the records by the proposal's candidates; the first failure is returned
  // (E_POINTER for a null proposal), leaving the records read so far.
  HRESULT ReadFromProposal(IProposal* proposal);

 private:
  QUIB::TOwnedPtrArray<SAddress> m_records;
};

}  // namespace ZOLT

#endif  // CORE_MEDIA_ADDRESS_ARRAY_H
