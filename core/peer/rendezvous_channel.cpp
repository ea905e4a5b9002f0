/*
 * Turns proposals into channel messages, and incoming messages back into calls on the proposals
 * they concern. SendProposal and HandlePropose enter a proposal in m_proposals under its
 * rendezvous cookie, and later replies find it there. Cancelling, accepting or rejecting leaves
 * the entry in place; it goes when the proposal is destroyed, when its send fails with nothing to
 * put back, when a newer proposal takes the key, or when the manager goes offline. The map owns
 * nothing, so a lookup takes its own reference before calling out.
 */
#include "core/peer/rendezvous_channel.h"

#include "core/component/object_map.h"
#include "core/net/kemo.h"
#include "interfaces/dwem_api.h"
#include "interfaces/session_rate.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TRendezvousChannel)

namespace {

// Kinds of channel-2 data.
constexpr uint16_t kKindPropose = 0;
constexpr uint16_t kKindCancel = 1;
constexpr uint16_t kKindAccept = 2;
// TLVs of the messages around a proposal.
constexpr uint16_t kTlvHostAck = 3;
constexpr uint16_t kTlvCancelReason = 11;
// The client-error code of a reject.
constexpr ClientErrorCode kRejectCode = 3;
constexpr int32_t kGuidBytes = 16;

QUIB::TBstr NameOf(IUser* user) {
  QUIB::TBstr name;
  if (user) user->GetScreenName(name.GetBstrPtr());
  return name;
}

HRESULT ProposerNameOf(IProposal* proposal, QUIB::TBstr& name) {
  // An empty name counts as a failure, so that accepts and rejects are not addressed to nobody.
  return SUCCEEDED(proposal->GetProposerName(name.GetBstrPtr())) && !name.IsEmpty() ? S_OK : E_FAIL;
}

int32_t SequenceOf(IProposal* proposal) {
  // Stays 0 if the proposal gives no number, and 0 does not pass for an opening proposal, which
  // must be 1.
  int32_t sequence = 0;
  proposal->GetSequenceNumber(&sequence);
  return sequence;
}

GUID ServiceOf(IProposal* proposal) {
  GUID service = GUID_NULL;
  proposal->GetServiceUuid(&service);
  return service;
}

}  // namespace

QUIB::TBstr ExchangePeerOf(IProposal* proposal) {
  QUIB::TBstr name;
  // Tests for S_OK exactly, so a success code such as S_FALSE also falls through to the proposer.
  if (proposal->GetProposeeName(name.GetBstrPtr()) == S_OK && !name.IsEmpty()) return name;
  ProposerNameOf(proposal, name);
  return name;
}

void TRendezvousChannel::FinalRelease() {
  if (m_manager) m_manager->OnChannelDestroyed(this);
  // Drops raw pointers only; no proposal is released by this.
  m_proposals.RemoveAll();
  m_manager.Release();
  m_session.Release();
}

GUID TRendezvousChannel::KeyOf(const tagKemoCookie& cookie) {
  GUID key = GUID_NULL;
  // The cookie fills the last 8 bytes and the rest stays zero, so equal cookies give equal keys:
  // bytes 01 to 08 become {00000000-0000-0000-0102-030405060708}.
  for (int i = 0; i < 8; ++i) key.Data4[i] = cookie.bytes[i];
  return key;
}

bool TRendezvousChannel::IsVyxService(const GUID& service) {
  return IsEqualGUID(service, RVID_VyxDirectConnect) || IsEqualGUID(service, RVID_VyxServerRelay);
}

KVET::CComPtr<IProposalInternal> TRendezvousChannel::Find(const tagKemoCookie& cookie) {
  const GUID key = KeyOf(cookie);
  IProposalInternal* found = nullptr;
  // Takes a reference, so the proposal outlives the caller's work even if a callback removes its
  // entry.
  return KVET::CComPtr<IProposalInternal>(m_proposals.Lookup(&key, found) ? found : nullptr);
}

KVET::CComPtr<IProposalInternal> TRendezvousChannel::FindFromPeer(const tagKemoCookie& cookie,
                                                                  const char16_t* name) {
  KVET::CComPtr<IProposalInternal> found = Find(cookie);
  if (!found) return found;
  const QUIB::TBstr peer = ExchangePeerOf(found);
  // An unknown peer matches nobody, and a null name is compared as an empty one. Release turns the
  // result into null.
  if (peer.IsEmpty() || peer.CompareNormal(name ? name : u"") != 0) found.Release();
  return found;
}

// --- IChannel ----------------------------------------------------------------------

HRESULT TRendezvousChannel::GetParams(TolvChannelParams* out) {
  return m_manager ? m_manager->GetChannelParams(kChannel, out) : E_UNEXPECTED;
}

HRESULT TRendezvousChannel::SetParams(const TolvChannelParams* params) {
  return m_manager ? m_manager->SetChannelParams(kChannel, params) : E_UNEXPECTED;
}

HRESULT TRendezvousChannel::GetRateMonitor(IRateMonitor** out) {
  return m_manager ? m_manager->GetTolvRateMonitor(out) : E_UNEXPECTED;
}

// --- Outgoing ----------------------------------------------------------------------

HRESULT TRendezvousChannel::CreateProposal(const GUID& service, IProposal** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComPtr<IProposalInternal> proposal;
  if (FAILED(DwemCreateSimpleInstance(CLSID_Proposal, IID_IProposalInternal,
                                      reinterpret_cast<void**>(&proposal))) ||
      !proposal || FAILED(proposal->Init(service))) {
    return E_FAIL;
  }
  // Without a manager the proposal is still made, but with no generated cookie; sending it needs
  // the manager in any case.
  if (m_manager) {
    tagKemoCookie cookie{};
    if (FAILED(m_manager->GenerateCookie(&cookie)) ||
        FAILED(proposal->SetRendezvousCookie(cookie))) {
      return E_FAIL;
    }
  }
  // Nothing is tracked yet: the proposal enters the map only when it is sent.
  if (FAILED(proposal->SetChannel(this))) return E_FAIL;
  *out = proposal.Detach();
  return S_OK;
}

bool TRendezvousChannel::IsRateRefused(const GUID& service) {
  // Only the audio and video services are held back by the rate; the others go out whatever its
  // state.
  if (!IsEqualGUID(service, RVID_RtcVideo) && !IsEqualGUID(service, RVID_RtcAudio)) return false;
  KVET::CComPtr<IRateMonitor> monitor;
  RateState state = RateStateClear;
  if (SUCCEEDED(GetRateMonitor(&monitor)) && monitor) monitor->GetLastState(&state);
  return state <= RateStateAlert;
}

// The kind, the cookie and the service GUID of a message about the proposal.
HRESULT TRendezvousChannel::NewMessage(uint16_t kind, IProposal* proposal, IBuffer** out) {
  tagKemoCookie cookie{};
  KVET::CComPtr<IBuffer> data;
  if (FAILED(proposal->GetRendezvousCookie(&cookie)) || FAILED(CreateBuffer(&data)) ||
      FAILED(data->PutU16(kind)) || FAILED(data->PutBlock(8, cookie.bytes))) {
    return E_FAIL;
  }
  // A propose has 10 bytes here, 2 of kind and 8 of cookie, and the proposal's own dump follows.
  // The other kinds add the 16-byte GUID, making 26 bytes before their body.
  if (kind != kKindPropose && FAILED(data->PutUuid(ServiceOf(proposal)))) return E_FAIL;
  *out = data.Detach();
  return S_OK;
}

HRESULT TRendezvousChannel::SendProposal(const char16_t* peer, IProposal* proposal) {
  if (!proposal) return E_POINTER;
  if (!m_manager) return E_UNEXPECTED;
  // Checked before anything is recorded, so a refused proposal leaves the map as it was.
  if (IsRateRefused(ServiceOf(proposal))) return ZOLT_E_RATE_LIMITED;
  KVET::CComPtr<IProposalInternal> tracked;
  tagKemoCookie cookie{};
  if (FAILED(proposal->QueryInterface(IID_IProposalInternal, reinterpret_cast<void**>(&tracked))) ||
      FAILED(proposal->GetRendezvousCookie(&cookie))) {
    return E_FAIL;
  }
  const bool first = SequenceOf(proposal) == 1;
  // An opening proposal needs an unused cookie. A counter, with sequence 2 or more, is meant to
  // replace the entry under the same one.
  if (first && Find(cookie)) return E_INVALIDARG;
  KVET::CComPtr<IBuffer> data;
  KVET::CComPtr<IBuffer> extra;
  if (FAILED(NewMessage(kKindPropose, proposal, &data)) || FAILED(proposal->Dump(data)) ||
      (first && (FAILED(CreateBuffer(&extra)) || FAILED(KemoPutEmptyTlv(extra, kTlvHostAck))))) {
    return E_FAIL;
  }
  // Recorded before it goes out, so that a proposal the peer holds can be cancelled.
  const GUID key = KeyOf(cookie);
  // Holds the proposal about to be replaced, so that it can be put back if the send fails.
  const KVET::CComPtr<IProposalInternal> previous = Find(cookie);
  if (!m_proposals.SetAt(&key, tracked.Get())) return E_OUTOFMEMORY;
  const HRESULT hr = m_manager->SendTolv(kChannel, peer, cookie, data, extra, nullptr);
  // If counter 2 cannot be sent, proposal 1 returns to the map and its replies still find it. A
  // failed opening proposal just loses its entry.
  if (FAILED(hr) && previous) {
    m_proposals.SetAt(&key, previous.Get());  // an existing key takes no memory
  } else if (FAILED(hr)) {
    m_proposals.RemoveKey(&key);
  }
  return hr;
}

HRESULT TRendezvousChannel::CancelProposal(IProposal* proposal, CancelReason reason) {
  if (!proposal) return E_POINTER;
  if (!m_manager) return E_UNEXPECTED;
  KVET::CComPtr<IBuffer> data;
  tagKemoCookie cookie{};
  if (FAILED(NewMessage(kKindCancel, proposal, &data)) ||
      FAILED(KemoPutU16Tlv(data, kTlvCancelReason, static_cast<uint16_t>(reason))) ||
      FAILED(proposal->GetRendezvousCookie(&cookie))) {
    return E_FAIL;
  }
  const QUIB::TBstr recipient = ExchangePeerOf(proposal);
  // With no known party at the other end nothing is sent, and S_FALSE tells the caller so without
  // reporting an error.
  if (recipient.IsEmpty()) return S_FALSE;
  return m_manager->SendTolv(kChannel, recipient.GetString(), cookie, data, nullptr, nullptr);
}

HRESULT TRendezvousChannel::AcceptProposal(IProposal* proposal, IBuffer* acceptData) {
  if (!proposal) return E_POINTER;
  if (!m_manager) return E_UNEXPECTED;
  KVET::CComPtr<IBuffer> data;
  tagKemoCookie cookie{};
  QUIB::TBstr proposer;
  // The accept data follows the GUID directly with no length before it; HandleAccept passes on
  // whatever remains after the GUID.
  if (FAILED(NewMessage(kKindAccept, proposal, &data)) || FAILED(data->PutBuffer(acceptData)) ||
      FAILED(proposal->GetRendezvousCookie(&cookie)) || FAILED(ProposerNameOf(proposal, proposer))) {
    return E_FAIL;
  }
  return m_manager->SendTolv(kChannel, proposer.GetString(), cookie, data, nullptr, nullptr);
}

HRESULT TRendezvousChannel::RejectProposal(IProposal* proposal, RejectReason reason,
                                           IBuffer* given) {
  if (!proposal) return E_POINTER;
  if (!m_manager) return E_UNEXPECTED;
  tagKemoCookie tolvCookie{};
  QUIB::TBstr proposer;
  // The reject goes out under the cookie of the message that brought the proposal. SendProposal
  // uses the rendezvous cookie for that message too, which is why HandleClientError can look the
  // proposal up by it.
  if (FAILED(proposal->GetTolvCookie(&tolvCookie)) || FAILED(ProposerNameOf(proposal, proposer))) {
    return E_FAIL;
  }
  KVET::CComPtr<IBuffer> data(given);
  // For a Vyx service the caller's data goes out as it is and the reason is not sent.
  if (!IsVyxService(ServiceOf(proposal))) {
    int32_t n = 0;
    if (given) given->GetTotalBytes(&n);
    data.Release();
    // The length counts the 2 bytes of the reason as well: 10 bytes of data are sent as 12, the
    // reason, then the data.
    if (FAILED(CreateBuffer(&data)) || FAILED(data->PutU16(static_cast<uint16_t>(n + 2))) ||
        FAILED(data->PutU16(static_cast<uint16_t>(reason))) || FAILED(data->PutBuffer(given))) {
      return E_FAIL;
    }
  }
  return m_manager->SendClientError(kChannel, proposer.GetString(), tolvCookie, kRejectCode, data);
}

HRESULT TRendezvousChannel::OnProposalDestroyed(IProposalInternal* proposal) {
  // Searched by pointer, not by cookie: if a counter has taken over the key, the old proposal is
  // not found and the newer entry stays.
  if (QUIB::POSITION pos = m_proposals.FindValue(proposal)) {
    // Copied first, because the key pointer refers to the entry that is about to be removed.
    const GUID key = *TProposalMap::GetKeyAt(pos);
    m_proposals.RemoveKey(&key);
  }
  return S_OK;
}

// --- Incoming ----------------------------------------------------------------------

HRESULT TRendezvousChannel::Init(ISession* session, ITolvManagerInternal* manager) {
  // Until this has run there is no manager, and sends and channel parameters return E_UNEXPECTED.
  m_session = session;
  m_manager = manager;
  return S_OK;
}

HRESULT TRendezvousChannel::HandleTolv(IUser* sender, const tagKemoCookie& tolvCookie,
                                       IBuffer* data, ITlvBlock*) {
  uint16_t kind = 0;
  tagKemoCookie cookie{};
  // These reads move the buffer past the first 10 bytes, so each handler starts at the body of its
  // own kind.
  if (!data || FAILED(data->GetU16(&kind)) || FAILED(data->GetBlock(8, cookie.bytes))) {
    return E_FAIL;
  }
  // Keeps the channel alive while the handlers call out, as a listener or proposal may drop the
  // last other reference to it.
  KVET::CComPtr<IRendezvousChannelInternal> self(this);
  switch (kind) {
    case kKindPropose:
      HandlePropose(sender, tolvCookie, cookie, data);
      break;
    case kKindCancel:
      HandleCancel(sender, cookie, data);
      break;
    case kKindAccept:
      HandleAccept(sender, cookie, data);
      break;
    default:
      break;
  }
  return S_OK;
}

bool TRendezvousChannel::Takes(IProposalInternal* previous, IProposalInternal* next,
                               IUser* sender) {
  const int32_t s = SequenceOf(next);
  // An unknown cookie can only open an exchange. A counter whose predecessor is no longer tracked
  // is refused.
  if (!previous) return s == 1;
  const QUIB::TBstr peer = ExchangePeerOf(previous);
  if (peer.IsEmpty() || peer.CompareNormal(NameOf(sender).GetString()) != 0) return false;
  if (!IsEqualGUID(ServiceOf(previous), ServiceOf(next))) return false;
  const int32_t q = SequenceOf(previous);
  // The normal counter: after 1 comes 2, while 3 would be refused.
  if (s == q + 1) return true;
  QUIB::TBstr proposer, proposee;
  ProposerNameOf(next, proposer);
  previous->GetProposeeName(proposee.GetBstrPtr());
  // Equal numbers mean that two proposals crossed. If this side sent its own 2 and the peer's 2
  // arrives, the peer's is taken, provided its proposer is the one ours was addressed to.
  return s == q && !proposee.IsEmpty() && proposer.CompareNormal(proposee.GetString()) == 0;
}

void TRendezvousChannel::HandlePropose(IUser* sender, const tagKemoCookie& tolvCookie,
                                       const tagKemoCookie& cookie, IBuffer* data) {
  KVET::CComPtr<IProposalInternal> proposal;
  // The proposal is filled in completely before Takes is asked, since Takes reads its sequence,
  // service and proposer.
  if (FAILED(DwemCreateSimpleInstance(CLSID_Proposal, IID_IProposalInternal,
                                      reinterpret_cast<void**>(&proposal))) ||
      !proposal || FAILED(proposal->Load(data)) || FAILED(proposal->SetChannel(this)) ||
      FAILED(proposal->SetProposer(sender)) || FAILED(proposal->SetRendezvousCookie(cookie)) ||
      FAILED(proposal->SetTolvCookie(tolvCookie))) {
    return;
  }
  // This reference keeps the earlier proposal alive after the map entry below is overwritten, so
  // that it can still be told of the counter.
  KVET::CComPtr<IProposalInternal> previous = Find(cookie);
  if (!Takes(previous, proposal, sender)) return;
  const GUID key = KeyOf(cookie);
  if (!m_proposals.SetAt(&key, proposal.Get())) return;
  if (SequenceOf(proposal) > 1) {
    // Cannot be null here: with no earlier proposal, Takes accepts sequence 1 alone.
    previous->OnProposalCountered(proposal);
    return;
  }
  // The map holds no reference, so a listener that wants to keep the proposal must take one before
  // it returns.
  m_listeners.ForEach([&](IRendezvousChannelListener* listener) {
    listener->OnProposalReceived(this, sender, proposal);
  });
}

void TRendezvousChannel::HandleCancel(IUser* sender, const tagKemoCookie& cookie, IBuffer* data) {
  KVET::CComPtr<IProposalInternal> proposal = FindFromPeer(cookie, NameOf(sender).GetString());
  if (!proposal) return;
  // Stays 0 when the GUID, the TLV block or the reason itself cannot be read; the cancel is
  // delivered all the same.
  int32_t reason = 0;
  KVET::CComPtr<ITlvBlock> tlvs;
  if (SUCCEEDED(data->SkipBytes(kGuidBytes)) && SUCCEEDED(data->GetTlvBlock(&tlvs)) && tlvs &&
      FAILED(tlvs->GetValueAsInteger(kTlvCancelReason, &reason))) {
    reason = 0;
  }
  proposal->OnProposalCancelled(reason);
}

void TRendezvousChannel::HandleAccept(IUser* sender, const tagKemoCookie& cookie, IBuffer* data) {
  KVET::CComPtr<IProposalInternal> proposal = FindFromPeer(cookie, NameOf(sender).GetString());
  // The service GUID is skipped, not compared. Unlike a cancel, an accept too short to hold it is
  // dropped.
  if (!proposal || FAILED(data->SkipBytes(kGuidBytes))) return;
  proposal->OnProposalAccepted(data);
}

HRESULT TRendezvousChannel::HandleClientEvent(const char16_t*, const tagKemoCookie&, uint16_t) {
  return S_OK;
}

HRESULT TRendezvousChannel::HandleClientError(const char16_t* name, const tagKemoCookie& cookie,
                                              uint16_t, IBuffer* rest) {
  KVET::CComPtr<IProposalInternal> proposal = FindFromPeer(cookie, name);
  if (!proposal || !rest) return E_FAIL;
  int32_t remaining = 0;
  rest->GetRemainingBytes(&remaining);
  RejectReason reason = RejectReason_VyxService;
  KVET::CComPtr<IBuffer> rejectData;
  if (IsVyxService(ServiceOf(proposal))) {
    // The reverse of RejectProposal: a Vyx service sends bare data, so all of it is taken and the
    // preset reason stands.
    if (FAILED(rest->GetBuffer(remaining, &rejectData))) return E_FAIL;
  } else {
    uint16_t length = 0, wireReason = 0;
    // The length includes the 2-byte reason, so 12 means 10 bytes of data and 2 means none.
    // Anything below 2 is refused, as the subtraction would go negative.
    if (FAILED(rest->GetU16(&length)) || length < 2 || FAILED(rest->GetU16(&wireReason)) ||
        FAILED(rest->GetBuffer(length - 2, &rejectData))) {
      return E_FAIL;
    }
    reason = wireReason;
  }
  proposal->OnProposalRejected(reason, rejectData);
  return S_OK;
}

HRESULT TRendezvousChannel::HandleHostError(const char16_t*, const tagKemoCookie& cookie,
                                            IUnknown*, IError* error) {
  // An unknown cookie is ignored and still gives S_OK, here and in HandleHostAck.
  if (KVET::CComPtr<IProposalInternal> proposal = Find(cookie)) proposal->OnProposalError(error);
  return S_OK;
}

HRESULT TRendezvousChannel::HandleHostAck(const char16_t* name, const tagKemoCookie& cookie,
                                          IUnknown*) {
  if (KVET::CComPtr<IProposalInternal> proposal = Find(cookie)) proposal->OnProposalAcked(name);
  return S_OK;
}

HRESULT TRendezvousChannel::OnManagerStateChange(ITolvManagerInternal*, ConnectionState state,
                                                 IError*) {
  // Offline ends the tracking of every exchange. The proposals live on with their owners and get
  // no call from here, and late replies to them find nothing.
  if (state == ConnectionState_Offline) m_proposals.RemoveAll();
  return S_OK;
}

// Nothing is let go at this point; the manager pointer is held until FinalRelease.
HRESULT TRendezvousChannel::OnManagerShutdown(ITolvManagerInternal*) { return S_OK; }

}  // namespace ZOLT
