/*
 * Carries one rendezvous offer between its fields and its wire form, and drives its exchange with
 * a peer. Send, Cancel, Accept and Reject pass the proposal to the channel set by SetChannel and
 * return E_UNEXPECTED without one; the On... methods take in what follows, adjust the reply timer
 * and the fields, then tell the owner. Dump writes the fields as TLVs, leaving out those at their
 * default, and Load reads them back in two passes, one by tag and one over the raw bytes for the
 * service's own TLVs. The sequence number ties the halves together: Send raises it, and Dump and
 * LoadFields tell a first offer from a counter by it.
 */
#include "core/peer/proposal.h"

#include <climits>

#include "core/component/object_map.h"
#include "core/messaging/chat_support.h"
#include "core/net/kemo.h"
#include "interfaces/dwem_api.h"
#include "interfaces/messaging_im.h"
#include "runtime/encoding.h"
#include "runtime/inet.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TProposal)

namespace {

// Body TLVs.
constexpr uint16_t kTlvChannel = 1;
constexpr uint16_t kTlvAddress = 2;
constexpr uint16_t kTlvProposerAddress = 3;
constexpr uint16_t kTlvVerifiedAddress = 4;
constexpr uint16_t kTlvPort = 5;
constexpr uint16_t kTlvDownloadUrl = 7;
constexpr uint16_t kTlvVerifiedDownloadUrl = 8;
constexpr uint16_t kTlvSequence = 10;
constexpr uint16_t kTlvInvitation = 12;
constexpr uint16_t kTlvEncoding = 13;
constexpr uint16_t kTlvLanguage = 14;
// Empty marker of a first offer (sequence 1); a later one can carry kTlvCounterReason in its
// place.
constexpr uint16_t kTlvFirst = 15;
constexpr uint16_t kTlvRelay = 16;
constexpr uint16_t kTlvSecure = 17;
constexpr uint16_t kTlvVersion = 18;
constexpr uint16_t kTlvSecondVersion = 19;
constexpr uint16_t kTlvCounterReason = 20;
constexpr uint16_t kTlvAddressCheck = 22;
constexpr uint16_t kTlvPortCheck = 23;
constexpr uint16_t kTlvCandidates = 24;
constexpr uint16_t kTlvRolloverId = 26;
// The last tag that belongs to the proposal itself: 10000 is still skipped as a body tag, 10001 is
// the first one kept as service data.
constexpr uint16_t kLastBodyTag = 10000;

bool Present(ITlvBlock* tlvs, uint16_t tag) { return tlvs->IsTagPresent(tag) == S_OK; }

// Like the two readers below, changes out only when the read succeeds, so a field whose TLV cannot
// be read keeps the value it had, such as protocol version 1.
void ReadString(ITlvBlock* tlvs, uint16_t tag, QUIB::TBstr& out) {
  QUIB::TBstr value;
  if (SUCCEEDED(tlvs->GetValueAsString(tag, value.GetBstrPtr()))) out = value;
}

void ReadInteger(ITlvBlock* tlvs, uint16_t tag, int32_t& out) {
  int32_t value = 0;
  if (SUCCEEDED(tlvs->GetValueAsInteger(tag, &value))) out = value;
}

void ReadAddress(ITlvBlock* tlvs, uint16_t tag, QUIB::TBstr& out) {
  uint32_t address = 0;
  if (SUCCEEDED(tlvs->GetValueAsUnsignedInteger(tag, &address))) QuibInetNtoA(address, out);
}

// The address TLV (and its check) of a dotted-quad text; nothing for a text that does
// not parse.
void PutAddress(IBuffer* buffer, uint16_t tag, const QUIB::TBstr& text, bool withCheck) {
  uint32_t address = 0;
  if (text.IsEmpty() || !QuibInetAtoN(text.GetString(), &address, nullptr)) return;
  KemoPutU32Tlv(buffer, tag, address);
  if (withCheck) KemoPutU32Tlv(buffer, kTlvAddressCheck, ~address);
}

// The charset of a TLV 13 value: a content type's "charset=" parameter, unquoted.
QUIB::TBstr CharsetOf(const QUIB::TBstr& value) {
  const int at = value.Find(u"charset=");
  // A value without the parameter is taken whole as the charset name, which is the form
  // DumpInvitation writes. Otherwise the name starts after the eight characters of "charset=", so
  // text/plain; charset="utf-8" gives utf-8.
  if (at < 0) return value;
  QUIB::TBstr charset = value.Mid(at + 8);
  charset.Remove(u'"');
  return charset;
}

bool IsBuddyIconService(const GUID& service) { return IsEqualGUID(service, RVID_BuddyIcon); }

}  // namespace

// Runs when the last reference is gone. The timer goes first so that it cannot call into an object
// being torn down, and the channel is told while m_channel still holds it.
void TProposal::FinalRelease() {
  DropTimer();
  if (m_channel) m_channel->OnProposalDestroyed(this);
  m_channel.Release();
  m_context.Release();
  m_serviceData.Release();
  m_proposer.Release();
}

// Takes the owner away before stopping, so the timer has no proposal left to call. Does nothing
// when no timer is held, which lets the event methods call it without a test.
void TProposal::DropTimer() {
  if (!m_timer) return;
  m_timer->SetOwner(nullptr);
  m_timer->Stop();
  m_timer.Release();
}

// --- Accessors ---------------------------------------------------------------------

HRESULT TProposal::SetOwner(IProposalOwner* owner) {
  // No reference is taken, so an owner that goes away before the proposal must set null here; the
  // event methods test for null before they call it.
  m_owner = owner;
  return S_OK;
}

HRESULT TProposal::GetProposer(IUser** out) {
  if (!out) return E_POINTER;
  *out = m_proposer;
  // An unset proposer is an error with *out null; otherwise the caller gets its own reference to
  // release.
  if (!m_proposer) return E_FAIL;
  m_proposer->AddRef();
  return S_OK;
}

HRESULT TProposal::GetProposerName(char16_t** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_proposer) return E_FAIL;
  return m_proposer->GetScreenName(out);
}

HRESULT TProposal::GetProposeeName(char16_t** out) {
  const HRESULT hr = ChatCopyString(m_proposee, out);
  // A failed copy is reported first; after a good copy, an empty name still gives E_FAIL, so
  // callers can tell that no peer is set yet.
  return FAILED(hr) ? hr : m_proposee.IsEmpty() ? E_FAIL : S_OK;
}

HRESULT TProposal::GetServiceUuid(GUID* out) {
  if (!out) return E_POINTER;
  *out = m_service;
  return S_OK;
}

HRESULT TProposal::GetInvitation(char16_t** out) { return ChatCopyString(m_invitation, out); }
HRESULT TProposal::SetInvitation(const char16_t* text) {
  m_invitation = text;
  return S_OK;
}
HRESULT TProposal::GetLanguage(char16_t** out) { return ChatCopyString(m_language, out); }
HRESULT TProposal::SetLanguage(const char16_t* language) {
  m_language = language;
  return S_OK;
}

HRESULT TProposal::GetRendezvousChannel(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_rendezvousChannel;
  return S_OK;
}
HRESULT TProposal::SetRendezvousChannel(int32_t channel) {
  m_rendezvousChannel = channel;
  return S_OK;
}

HRESULT TProposal::GetRendezvousAddress(char16_t** out) {
  return ChatCopyString(m_rendezvousAddress, out);
}
HRESULT TProposal::SetRendezvousAddress(const char16_t* address) {
  m_rendezvousAddress = address;
  return S_OK;
}
HRESULT TProposal::GetProposerAddress(char16_t** out) {
  return ChatCopyString(m_proposerAddress, out);
}
HRESULT TProposal::GetVerifiedProposerAddress(char16_t** out) {
  return ChatCopyString(m_verifiedProposerAddress, out);
}
HRESULT TProposal::SetProposerAddress(const char16_t* address) {
  m_proposerAddress = address;
  return S_OK;
}

HRESULT TProposal::GetRendezvousPort(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_port;
  return S_OK;
}
HRESULT TProposal::SetRendezvousPort(int32_t port) {
  m_port = port;
  return S_OK;
}

HRESULT TProposal::GetNumCandidateAddresses(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_candidates.GetCount();
  return S_OK;
}

HRESULT TProposal::GetCandidateAddress(int32_t index, char16_t** address, int32_t* port) {
  if (!address || !port) return E_POINTER;
  *address = nullptr;
  if (index < 0 || index >= m_candidates.GetCount()) return E_INVALIDARG;
  const QUIB::TBstr& text = m_candidates[index];
  int position = 0;
  const QUIB::TBstr host = text.Tokenize(u" ", position);
  const QUIB::TBstr number = text.Tokenize(u" ", position);
  if (host.IsEmpty() || number.IsEmpty()) return E_FAIL;
  *port = number.ToInt();
  return ChatCopyString(host, address);
}

HRESULT TProposal::AddCandidateAddress(const char16_t* address, int32_t port) {
  QUIB::TBstr text;
  if (!text.Format(u"%s %d", address ? address : u"", port)) return E_OUTOFMEMORY;
  // Add reports failure with a negative index.
  return m_candidates.Add(text) < 0 ? E_OUTOFMEMORY : S_OK;
}

HRESULT TProposal::GetKuvFlag(bool* out) {
  if (!out) return E_POINTER;
  *out = m_relay;
  return S_OK;
}
HRESULT TProposal::SetKuvFlag(bool flag) {
  m_relay = flag;
  return S_OK;
}
HRESULT TProposal::GetSecureFlag(bool* out) {
  if (!out) return E_POINTER;
  *out = m_secure;
  return S_OK;
}
HRESULT TProposal::SetSecureFlag(bool flag) {
  m_secure = flag;
  return S_OK;
}

HRESULT TProposal::GetProtocolVersions(int32_t* first, int32_t* second) {
  if (!first) return E_POINTER;
  *first = m_versions[0];
  // The second version is optional for the caller, the first is not.
  if (second) *second = m_versions[1];
  return S_OK;
}
HRESULT TProposal::SetProtocolVersions(int32_t first, int32_t second) {
  m_versions[0] = first;
  m_versions[1] = second;
  return S_OK;
}

HRESULT TProposal::GetDownloadUrl(char16_t** out) { return ChatCopyString(m_downloadUrl, out); }
HRESULT TProposal::GetVerifiedDownloadUrl(char16_t** out) {
  return ChatCopyString(m_verifiedDownloadUrl, out);
}
HRESULT TProposal::SetDownloadUrl(const char16_t* url) {
  m_downloadUrl = url;
  return S_OK;
}

// Hands out the stored buffer itself, rewound, not a copy: what the caller writes to it, or where
// it leaves the cursor, is seen by the next user. Without service data the caller gets a new empty
// buffer that is not attached to the proposal.
HRESULT TProposal::GetServiceData(IBuffer** out) {
  if (!out) return E_UNEXPECTED;
  *out = nullptr;
  if (!m_serviceData) return CreateBuffer(out);
  m_serviceData->SetPosition(0);
  *out = m_serviceData;
  m_serviceData->AddRef();
  return S_OK;
}

HRESULT TProposal::GetServiceTlvBlock(ITlvBlock** out) {
  if (!out) return E_UNEXPECTED;
  *out = nullptr;
  // The block is taken from a clone, so the rewind and the parsing work on the clone's cursor and
  // not on that of m_serviceData.
  KVET::CComPtr<IBuffer> view;
  if (m_serviceData ? FAILED(m_serviceData->Clone(&view)) : FAILED(CreateBuffer(&view))) {
    return E_FAIL;
  }
  view->SetPosition(0);
  return view->GetTlvBlock(out);
}

// Builds a new icon object from the service bytes on each call, so changes to the object do not
// reach the proposal until SetServiceObject dumps it back. Other services have no object form and
// give E_FAIL.
HRESULT TProposal::GetServiceObject(IUnknown** out) {
  if (!out) return E_UNEXPECTED;
  *out = nullptr;
  if (!IsBuddyIconService(m_service) || !m_serviceData) return E_FAIL;
  KVET::CComPtr<IBuddyIcon> icon;
  if (FAILED(DwemCreateSimpleInstance(CLSID_BuddyIcon, IID_IBuddyIcon,
                                      reinterpret_cast<void**>(&icon))) ||
      FAILED(m_serviceData->SetPosition(0)) || FAILED(icon->Load(m_serviceData))) {
    return E_FAIL;
  }
  return icon->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(out));
}

HRESULT TProposal::SetServiceData(IBuffer* data) {
  // Shares the caller's buffer instead of copying it; later changes to that buffer change what
  // Dump writes.
  m_serviceData = data;
  return S_OK;
}

// The old data is dropped before anything is checked, so a null object, a service other than the
// buddy icon or a failed dump leaves the proposal without service data and still returns S_OK. The
// service GUID must be set before this call, by Init or Load, because it decides whether the
// object is accepted.
HRESULT TProposal::SetServiceObject(IUnknown* object) {
  m_serviceData.Release();
  KVET::CComPtr<IBuddyIcon> icon;
  if (!object || !IsBuddyIconService(m_service) ||
      FAILED(object->QueryInterface(IID_IBuddyIcon, reinterpret_cast<void**>(&icon)))) {
    return S_OK;
  }
  KVET::CComPtr<IBuffer> data;
  if (SUCCEEDED(CreateBuffer(&data)) && SUCCEEDED(icon->Dump(data))) m_serviceData = data;
  return S_OK;
}

HRESULT TProposal::GetRendezvousCookie(tagKemoCookie* out) {
  if (!out) return E_POINTER;
  *out = m_cookie;
  return S_OK;
}
HRESULT TProposal::SetRendezvousCookie(const tagKemoCookie& cookie) {
  m_cookie = cookie;
  // Both cookies start out equal. A different one has to be set with SetTolvCookie after this
  // call, or it is overwritten here.
  m_tolvCookie = cookie;
  return S_OK;
}
HRESULT TProposal::GetTolvCookie(tagKemoCookie* out) {
  if (!out) return E_POINTER;
  *out = m_tolvCookie;
  return S_OK;
}
HRESULT TProposal::SetTolvCookie(const tagKemoCookie& cookie) {
  m_tolvCookie = cookie;
  return S_OK;
}

HRESULT TProposal::GetSequenceNumber(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_sequence;
  return S_OK;
}

HRESULT TProposal::GetCounterReason(CounterReason* out) {
  if (!out) return E_POINTER;
  *out = m_counterReason;
  // Reason 0 stands for none: *out is filled in either way, but the result is E_FAIL.
  return m_counterReason == 0 ? E_FAIL : S_OK;
}
HRESULT TProposal::SetCounterReason(CounterReason reason) {
  m_counterReason = reason;
  return S_OK;
}

HRESULT TProposal::GetContext(IUnknown** out) {
  if (!out) return E_POINTER;
  *out = m_context;
  // A missing context is no error here, unlike a missing proposer: the caller gets S_OK and null.
  if (*out) (*out)->AddRef();
  return S_OK;
}
HRESULT TProposal::SetContext(IUnknown* context) {
  m_context = context;
  return S_OK;
}

HRESULT TProposal::Init(const GUID& service) {
  m_service = service;
  return S_OK;
}
HRESULT TProposal::SetChannel(IRendezvousChannelInternal* channel) {
  m_channel = channel;
  return S_OK;
}
HRESULT TProposal::SetProposer(IUser* proposer) {
  m_proposer = proposer;
  return S_OK;
}
HRESULT TProposal::SetProposeeName(const char16_t* name) {
  m_proposee = name;
  return S_OK;
}

// --- The exchange ------------------------------------------------------------------

HRESULT TProposal::Send(const char16_t* peer, int32_t timeoutSeconds) {
  if (!m_channel) return E_UNEXPECTED;
  // Once a peer is named, the proposal stays with that peer; sending it to a name that compares as
  // different is refused.
  if (!m_proposee.IsEmpty() && m_proposee.CompareNormal(peer ? peer : u"") != 0) {
    return E_UNEXPECTED;
  }
  // Without the peer's name no cancel could reach it later.
  if (!m_proposee.TryAssign(peer)) return E_OUTOFMEMORY;
  // 0 selects the default of 300 seconds. A negative value is kept and means no timeout, since
  // OnProposalAcked starts a timer only for values above 0.
  m_timeout = timeoutSeconds == 0 ? kDefaultTimeout : timeoutSeconds;
  // Raised before the call so that the channel gets the proposal with its new number: a fresh
  // offer goes from 0 to 1, a counter to offer 1 goes out as 2. A failed send takes the number
  // back, so a retry uses the same one.
  ++m_sequence;
  const HRESULT hr = m_channel->SendProposal(peer, this);
  if (FAILED(hr)) --m_sequence;
  return hr;
}

HRESULT TProposal::Cancel(CancelReason reason) {
  if (!m_channel) return E_UNEXPECTED;
  const HRESULT hr = m_channel->CancelProposal(this, reason);
  // Only a cancel that the channel took ends the wait; after a failed one the timer keeps running
  // and the owner can still get a timeout.
  if (SUCCEEDED(hr)) DropTimer();
  return hr;
}

HRESULT TProposal::Accept(const ProposalAcceptParams* params) {
  if (!m_channel) return E_UNEXPECTED;
  KVET::CComPtr<IBuffer> data;
  // Without params the channel gets a null buffer. Version 1 and a clear secure flag are not
  // written, because OnProposalAccepted assumes both when their TLVs are absent.
  if (params) {
    if (FAILED(CreateBuffer(&data)) ||
        (params->version > 1 &&
         FAILED(KemoPutU16Tlv(data, kTlvVersion, static_cast<uint16_t>(params->version)))) ||
        (params->secure && FAILED(KemoPutEmptyTlv(data, kTlvSecure)))) {
      return E_FAIL;
    }
  }
  return m_channel->AcceptProposal(this, data);
}

HRESULT TProposal::Reject(RejectReason reason, IBuffer* data) {
  if (!m_channel) return E_UNEXPECTED;
  return m_channel->RejectProposal(this, reason, data);
}

// Makes a new proposal in the same exchange: channel, owner, service and cookies carry over, while
// addresses, invitation and peer name start empty. The sequence is copied unchanged because Send
// on the counter raises it.
HRESULT TProposal::CreateCounter(IProposal** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComObject<TProposal>* counter = nullptr;
  if (FAILED(KVET::CComObject<TProposal>::CreateInstance(&counter)) || !counter) return E_FAIL;
  // The new object starts with no references; hold takes the first one and Detach hands it to the
  // caller.
  KVET::CComPtr<IProposal> hold(static_cast<IProposalInternal*>(counter));
  counter->m_channel = m_channel;
  counter->m_owner = m_owner;
  counter->m_service = m_service;
  counter->m_cookie = m_cookie;
  counter->m_tolvCookie = m_tolvCookie;
  counter->m_sequence = m_sequence;
  *out = hold.Detach();
  return S_OK;
}

// --- Events ------------------------------------------------------------------------

HRESULT TProposal::OnProposalAcked(const char16_t* name) {
  // The owner may drop its last reference to the proposal inside the callback. This one keeps the
  // object alive until the method returns; the other events do the same.
  KVET::CComPtr<IProposal> self(static_cast<IProposalInternal*>(this));
  // The name that comes with the acknowledgement replaces the one given to Send.
  m_proposee = name;
  // A repeated acknowledgement starts the wait afresh instead of leaving a second timer behind.
  DropTimer();
  if (m_timeout > 0) {
    // Seconds above 2147483 would overflow 32 bits as milliseconds and are capped at INT32_MAX;
    // the default 300 becomes 300000.
    const int32_t ms = m_timeout > INT32_MAX / 1000 ? INT32_MAX : m_timeout * 1000;
    if (SUCCEEDED(DwemCreateSimpleInstance(CLSID_Timer, IID_ITimer,
                                           reinterpret_cast<void**>(&m_timer))) &&
        m_timer) {
      m_timer->SetOwner(this);
      // A timer that cannot be created or started is not an error: the offer then has no timeout,
      // and the owner still hears of the acknowledgement.
      if (FAILED(m_timer->Start(ms, false))) DropTimer();
    }
  }
  return m_owner ? m_owner->OnProposalAcked(this) : S_OK;
}

HRESULT TProposal::OnProposalError(IError* error) {
  KVET::CComPtr<IProposal> self(static_cast<IProposalInternal*>(this));
  return m_owner ? m_owner->OnProposalError(this, error) : S_OK;
}

HRESULT TProposal::OnProposalAccepted(IBuffer* data) {
  KVET::CComPtr<IProposal> self(static_cast<IProposalInternal*>(this));
  DropTimer();
  // An answer without data or without these TLVs means version 1 and not secure.
  int32_t version = 1;
  bool secure = false;
  KVET::CComPtr<ITlvBlock> tlvs;
  if (data && SUCCEEDED(data->GetTlvBlock(&tlvs)) && tlvs) {
    ReadInteger(tlvs, kTlvVersion, version);
    secure = Present(tlvs, kTlvSecure);
  }
  // From here on the first version and the secure flag hold what the peer accepted, not what was
  // offered. They are set before the callback so that the owner can read them there.
  m_versions[0] = version;
  m_secure = secure;
  return m_owner ? m_owner->OnProposalAccepted(this) : S_OK;
}

HRESULT TProposal::OnProposalRejected(RejectReason reason, IBuffer* data) {
  KVET::CComPtr<IProposal> self(static_cast<IProposalInternal*>(this));
  DropTimer();
  return m_owner ? m_owner->OnProposalRejected(this, reason, data) : S_OK;
}

HRESULT TProposal::OnProposalCountered(IProposal* counter) {
  KVET::CComPtr<IProposal> self(static_cast<IProposalInternal*>(this));
  // A counter is an answer too, so the wait ends. The counter is a proposal of its own, and this
  // one's fields stay as they were.
  DropTimer();
  return m_owner ? m_owner->OnProposalCountered(this, counter) : S_OK;
}

HRESULT TProposal::OnProposalCancelled(CancelReason reason) {
  KVET::CComPtr<IProposal> self(static_cast<IProposalInternal*>(this));
  return m_owner ? m_owner->OnProposalCancelled(this, reason) : S_OK;
}

HRESULT TProposal::OnTimer(ITimer*) {
  KVET::CComPtr<IProposal> self(static_cast<IProposalInternal*>(this));
  DropTimer();
  // Expiry is only reported. Nothing is sent to the peer from here; that takes a call to Cancel by
  // the owner.
  return m_owner ? m_owner->OnProposalTimeout(this) : S_OK;
}

// --- Body --------------------------------------------------------------------------

HRESULT TProposal::Load(IBuffer* buffer) {
  if (!buffer) return E_POINTER;
  KVET::CComPtr<ITlvBlock> tlvs;
  int32_t start = 0;
  // The order matters: the GUID comes first in the body, and start marks the first TLV after it.
  // Reading the TLV block moves the cursor, so LoadServiceTlvs needs start to go back for its own
  // pass.
  if (FAILED(buffer->GetUuid(&m_service)) || FAILED(buffer->GetPosition(&start)) ||
      FAILED(buffer->GetTlvBlock(&tlvs)) || !tlvs || FAILED(LoadFields(tlvs))) {
    return E_FAIL;
  }
  return LoadServiceTlvs(buffer, start);
}

HRESULT TProposal::LoadFields(ITlvBlock* tlvs) {
  m_sequence = 0;
  ReadInteger(tlvs, kTlvSequence, m_sequence);
  // A first offer answers nothing, so a reason is looked for only from sequence 2 on.
  if (m_sequence > 1) ReadInteger(tlvs, kTlvCounterReason, m_counterReason);
  LoadInvitation(tlvs);
  ReadInteger(tlvs, kTlvChannel, m_rendezvousChannel);
  // When a check is present, the address is computed from it: 0xF5FFFFFE inverts to 0x0A000001,
  // which is 10.0.0.1. TLV 2 must be there as well, or the address keeps its earlier value.
  // Without a check, TLV 2 is read directly.
  if (Present(tlvs, kTlvAddressCheck)) {
    uint32_t check = 0;
    if (Present(tlvs, kTlvAddress) &&
        SUCCEEDED(tlvs->GetValueAsUnsignedInteger(kTlvAddressCheck, &check))) {
      QuibInetNtoA(~check, m_rendezvousAddress);
    }
  } else {
    ReadAddress(tlvs, kTlvAddress, m_rendezvousAddress);
  }
  ReadAddress(tlvs, kTlvProposerAddress, m_proposerAddress);
  ReadAddress(tlvs, kTlvVerifiedAddress, m_verifiedProposerAddress);
  uint32_t port = 0;
  if (SUCCEEDED(tlvs->GetValueAsUnsignedInteger(kTlvPort, &port))) m_port = static_cast<int32_t>(port);
  // The one optional field that can fail the load; the others keep their earlier value when they
  // cannot be read.
  if (FAILED(LoadCandidates(tlvs))) return E_FAIL;
  m_relay = Present(tlvs, kTlvRelay);
  m_secure = Present(tlvs, kTlvSecure);
  // Dump leaves out versions of 1 or less, so a missing TLV has to leave the initial 1 in place.
  ReadInteger(tlvs, kTlvVersion, m_versions[0]);
  ReadInteger(tlvs, kTlvSecondVersion, m_versions[1]);
  ReadString(tlvs, kTlvDownloadUrl, m_downloadUrl);
  ReadString(tlvs, kTlvVerifiedDownloadUrl, m_verifiedDownloadUrl);
  ReadString(tlvs, kTlvRolloverId, m_rolloverId);
  return S_OK;
}

void TProposal::LoadInvitation(ITlvBlock* tlvs) {
  ReadString(tlvs, kTlvLanguage, m_language);
  QUIB::TBstr encoding;
  ReadString(tlvs, kTlvEncoding, encoding);
  // The charset has to be known before the text is read, because TLV 12 holds bytes in that
  // encoding. If decoding fails, the earlier invitation stays.
  const QUIB::TBstr charset = CharsetOf(encoding);
  QUIB::TBstr text;
  if (SUCCEEDED(tlvs->GetValueAsEncodedString(kTlvInvitation, charset.GetString(),
                                              text.GetBstrPtr()))) {
    m_invitation = text;
  }
}

// Each name of TLV 24 (U8 length, bytes) is one candidate text; a name that runs past
// the value fails the whole proposal.
HRESULT TProposal::LoadCandidates(ITlvBlock* tlvs) {
  KVET::CComPtr<IBuffer> value;
  // A proposal without a candidate list is valid.
  if (FAILED(tlvs->GetValueAsBuffer(kTlvCandidates, &value)) || !value) return S_OK;
  // S_FALSE means that bytes remain; S_OK at the end, or an error code, stops the loop.
  while (value->AtEndOfBuffer() == S_FALSE) {
    QUIB::TBstr name;
    if (FAILED(value->GetName(name.GetBstrPtr())) || m_candidates.Add(name) < 0) return E_FAIL;
  }
  return S_OK;
}

// Every TLV above 10000, whole and in order, becomes the service data.
HRESULT TProposal::LoadServiceTlvs(IBuffer* buffer, int32_t start) {
  // Data from an earlier load or setter must not mix with the new run; a body without service TLVs
  // leaves this null.
  m_serviceData.Release();
  if (FAILED(buffer->SetPosition(start))) return E_FAIL;
  uint16_t tag = 0, length = 0;
  // The walk ends when no further tag and length can be read, the normal end of the buffer. A
  // value shorter than its length also ends it, and the TLVs gathered so far are kept.
  while (SUCCEEDED(buffer->GetU16(&tag)) && SUCCEEDED(buffer->GetU16(&length))) {
    KVET::CComPtr<IBuffer> value;
    if (FAILED(buffer->GetBuffer(length, &value))) break;
    // Skipped only after the value has been read, since that read moves the cursor on to the next
    // tag.
    if (tag <= kLastBodyTag) continue;
    if (!m_serviceData && FAILED(CreateBuffer(&m_serviceData))) return E_FAIL;
    // The header is written back in front of the value, so a TLV 10001 with a 2-byte value takes 6
    // bytes here and can go out again unchanged.
    if (FAILED(m_serviceData->PutU16(tag)) || FAILED(m_serviceData->PutU16(length)) ||
        FAILED(m_serviceData->PutBuffer(value))) {
      return E_FAIL;
    }
  }
  return S_OK;
}

HRESULT TProposal::Dump(IBuffer* buffer) {
  if (!buffer) return E_POINTER;
  if (FAILED(buffer->PutUuid(m_service)) ||
      FAILED(KemoPutU16Tlv(buffer, kTlvSequence, static_cast<uint16_t>(m_sequence)))) {
    return E_FAIL;
  }
  // Mirrors LoadFields: sequence 1 gets the first-offer marker, others get the counter reason if
  // one is set. With reason 0 neither TLV is written.
  if (m_sequence == 1) {
    if (FAILED(KemoPutEmptyTlv(buffer, kTlvFirst))) return E_FAIL;
  } else if (m_counterReason >= 1 &&
             FAILED(KemoPutU16Tlv(buffer, kTlvCounterReason,
                                  static_cast<uint16_t>(m_counterReason)))) {
    return E_FAIL;
  }
  return DumpOptional(buffer);
}

HRESULT TProposal::DumpOptional(IBuffer* buffer) {
  DumpInvitation(buffer);
  // 0 stands for no channel and is left out, as is port 0 in DumpAddresses.
  if (m_rendezvousChannel != 0) {
    KemoPutU16Tlv(buffer, kTlvChannel, static_cast<uint16_t>(m_rendezvousChannel));
  }
  DumpAddresses(buffer);
  if (m_candidates.GetCount() > 0) {
    // The names are gathered in a buffer of their own first, because all of them together form the
    // value of a single TLV.
    KVET::CComPtr<IBuffer> names;
    if (SUCCEEDED(CreateBuffer(&names))) {
      for (int i = 0; i < m_candidates.GetCount(); ++i) names->PutName(m_candidates[i].GetString());
      KemoPutBufferTlv(buffer, kTlvCandidates, names);
    }
  }
  if (m_relay) KemoPutEmptyTlv(buffer, kTlvRelay);
  if (m_secure) KemoPutEmptyTlv(buffer, kTlvSecure);
  if (m_versions[0] > 1) KemoPutU16Tlv(buffer, kTlvVersion, static_cast<uint16_t>(m_versions[0]));
  if (m_versions[1] > 1) {
    KemoPutU16Tlv(buffer, kTlvSecondVersion, static_cast<uint16_t>(m_versions[1]));
  }
  // The verified URL and the verified proposer address are only ever read from a body; Dump does
  // not write them.
  if (!m_downloadUrl.IsEmpty()) KemoPutStringTlv(buffer, kTlvDownloadUrl, m_downloadUrl.GetString());
  if (!m_rolloverId.IsEmpty()) KemoPutStringTlv(buffer, kTlvRolloverId, m_rolloverId.GetString());
  // Added without a tag or length around it: data kept by LoadServiceTlvs already consists of
  // whole TLVs, and a wrapper would hide their tags from the reader's second pass.
  if (m_serviceData) buffer->PutBuffer(m_serviceData);
  return S_OK;
}

// The invitation block: language, the narrowest encoding (UCS-2 in place of UTF-8)
// and the text in it; written for any invitation and for every chat proposal.
void TProposal::DumpInvitation(IBuffer* buffer) {
  // A chat proposal without an invitation still writes the encoding and an empty text.
  if (m_invitation.IsEmpty() && !IsEqualGUID(m_service, RVID_Chat)) return;
  QUIB::TBstr encoding = m_invitation.GetBestEncoding();
  if (encoding.CompareNoCase(QUIB::kUtf8Encoding) == 0) encoding = QUIB::kUnicodeEncoding;
  if (!m_language.IsEmpty()) KemoPutStringTlv(buffer, kTlvLanguage, m_language.GetString());
  KemoPutStringTlv(buffer, kTlvEncoding, encoding.GetString());
  KemoPutEncodedStringTlv(buffer, kTlvInvitation, encoding.GetString(), m_invitation.GetString());
}

void TProposal::DumpAddresses(IBuffer* buffer) {
  // There is one address check tag, and it belongs to the rendezvous address, so the proposer's
  // address goes out without one.
  PutAddress(buffer, kTlvAddress, m_rendezvousAddress, true);
  PutAddress(buffer, kTlvProposerAddress, m_proposerAddress, false);
  if (m_port != 0) {
    KemoPutU16Tlv(buffer, kTlvPort, static_cast<uint16_t>(m_port));
    // The complement is cut to 16 bits: port 4443 is 0x115B, and its check is 0xEEA4.
    KemoPutU16Tlv(buffer, kTlvPortCheck, static_cast<uint16_t>(~m_port));
  }
}

}  // namespace ZOLT
