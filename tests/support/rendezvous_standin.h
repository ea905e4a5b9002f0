// A stand-in rendezvous channel for tests, registered over CLSID_RendezvousChannel from
// TStandInRendezvous::Register to Unregister (or the hub's end): every message service manager that asks for channel 2 gets
// a TStandInChannel, which registers under its session's screen name (normal form),
// once the session has one (a channel made before sign-on registers at its first use).
// A proposal it makes (TStandInProposal) records what is set on it; Send hands a
// received copy (proposer, service, invitation, secure flag, service data) to the
// listeners of the channel registered under the invitee's name, in process, and the
// hub records every proposal sent. Cancel records the reason; the events of
// IProposalInternal go to the proposal's owner.
//
// Threads: the test's thread only. The hub lives on the test's stack and must outlive
// every channel; channels and proposals are reference counted and delete themselves.
#ifndef TESTS_SUPPORT_RENDEZVOUS_STANDIN_H
#define TESTS_SUPPORT_RENDEZVOUS_STANDIN_H

#include <map>
#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/net/kemo.h"
#include "interfaces/dwem_api.h"
#include "interfaces/peer_rendezvous.h"
#include "interfaces/session_listenable.h"
#include "interfaces/session_session.h"
#include "runtime/alloc_string.h"
#include "runtime/bstr.h"

namespace ZoltTest {

// Replaces the class factory of the rendezvous channel, so that sending a proposal becomes a
// direct call from one channel object to another. The factory makes channels; Init puts each on
// the hub's list, and Refresh enters it in a map under its normalized name once there is one. Send
// on a proposal calls the hub's Deliver, which finds the invitee's channel in that map, builds a
// second proposal and calls the listeners before Send returns. Channels and proposals hold a raw
// pointer to the hub, while the hub holds counted references to the proposals and raw ones to the
// channels.
class TStandInRendezvous;

// Reference counting that deletes the object at zero.
#define ZOLT_STANDIN_REFCOUNT                                          \
  uint32_t AddRef() override { return static_cast<uint32_t>(++m_refs); } \
  uint32_t Release() override {                                        \
    const int32_t left = --m_refs;                                     \
    if (left == 0) delete this;                                        \
    return static_cast<uint32_t>(left);                                \
  }                                                                    \
  int32_t m_refs = 0;

// The result is a new allocation that belongs to the caller; an allocation that comes back null
// turns into E_OUTOFMEMORY.
inline HRESULT StandInCopy(const std::u16string& text, char16_t** out) {
  if (!out) return E_POINTER;
  *out = QuibAllocString(text.c_str());
  return *out ? S_OK : E_OUTOFMEMORY;
}

// Gives the key of the hub's channel map. Refresh, Deliver and Release all go through it, so names
// that differ only in what Normalize evens out meet in one entry; a lookup with the plain name
// could miss. A null name counts as empty.
inline std::u16string StandInNormal(const char16_t* name) {
  QUIB::TBstr normal(name ? name : u"");
  normal.Normalize();
  return normal.GetString();
}

// Serves both as the proposal a sender fills in and as the copy an invitee receives. Its fields
// are public so that a test can read what was recorded or set up a state directly.
class TStandInProposal : public IProposalInternal {
 public:
  // The count starts at 0, so whoever creates the object must take the first reference at once, as
  // CreateProposal does with AddRef and Deliver with a CComPtr.
  TStandInProposal(TStandInRendezvous* hub, const GUID& service, std::u16string proposer)
      : hub(hub), service(service), proposer(std::move(proposer)) {}
  virtual ~TStandInProposal() = default;

  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // The three ids get the same pointer, as the interfaces form one inheritance chain here.
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IProposal) &&
        !IsEqualGUID(iid, IID_IProposalInternal)) {
      return E_NOINTERFACE;
    }
    *out = static_cast<IProposalInternal*>(this);
    AddRef();
    return S_OK;
  }
  ZOLT_STANDIN_REFCOUNT

  HRESULT SetOwner(IProposalOwner* o) override {
    // Stored without a reference. The On... events below call through this pointer, so an owner
    // that goes away first must set it to null.
    owner = o;
    return S_OK;
  }
  HRESULT GetProposer(IUser** out) override {
    *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetProposerName(char16_t** out) override { return StandInCopy(proposer, out); }
  // Answers E_FAIL as long as the proposee is empty, which is the state before Send or
  // SetProposeeName has given a name.
  HRESULT GetProposeeName(char16_t** out) override {
    HRESULT hr = StandInCopy(proposee, out);
    return FAILED(hr) ? hr : (proposee.empty() ? E_FAIL : S_OK);
  }
  HRESULT GetServiceUuid(GUID* out) override {
    *out = service;
    return S_OK;
  }
  HRESULT GetInvitation(char16_t** out) override { return StandInCopy(invitation, out); }
  HRESULT SetInvitation(const char16_t* text) override {
    invitation = text ? text : u"";
    return S_OK;
  }
  HRESULT GetLanguage(char16_t** out) override { return StandInCopy(language, out); }
  HRESULT SetLanguage(const char16_t* text) override {
    language = text ? text : u"";
    return S_OK;
  }
  // Addresses, ports and candidates are not kept. These calls return E_NOTIMPL and leave their
  // outputs unwritten, so a caller must check the result before reading them.
  HRESULT GetRendezvousChannel(int32_t*) override { return E_NOTIMPL; }
  HRESULT SetRendezvousChannel(int32_t) override { return E_NOTIMPL; }
  HRESULT GetRendezvousAddress(char16_t**) override { return E_NOTIMPL; }
  HRESULT SetRendezvousAddress(const char16_t*) override { return E_NOTIMPL; }
  HRESULT GetProposerAddress(char16_t**) override { return E_NOTIMPL; }
  HRESULT GetVerifiedProposerAddress(char16_t**) override { return E_NOTIMPL; }
  HRESULT SetProposerAddress(const char16_t*) override { return E_NOTIMPL; }
  HRESULT GetRendezvousPort(int32_t*) override { return E_NOTIMPL; }
  HRESULT SetRendezvousPort(int32_t) override { return E_NOTIMPL; }
  HRESULT GetNumCandidateAddresses(int32_t*) override { return E_NOTIMPL; }
  HRESULT GetCandidateAddress(int32_t, char16_t**, int32_t*) override { return E_NOTIMPL; }
  HRESULT AddCandidateAddress(const char16_t*, int32_t) override { return E_NOTIMPL; }
  HRESULT GetKuvFlag(bool*) override { return E_NOTIMPL; }
  HRESULT SetKuvFlag(bool) override { return E_NOTIMPL; }
  HRESULT GetSecureFlag(bool* out) override {
    *out = secure;
    return S_OK;
  }
  HRESULT SetSecureFlag(bool flag) override {
    secure = flag;
    return S_OK;
  }
  HRESULT GetProtocolVersions(int32_t*, int32_t*) override { return E_NOTIMPL; }
  HRESULT SetProtocolVersions(int32_t, int32_t) override { return E_NOTIMPL; }
  HRESULT GetDownloadUrl(char16_t**) override { return E_NOTIMPL; }
  HRESULT GetVerifiedDownloadUrl(char16_t**) override { return E_NOTIMPL; }
  HRESULT SetDownloadUrl(const char16_t*) override { return E_NOTIMPL; }
  HRESULT GetServiceData(IBuffer** out) override {
    *out = nullptr;
    if (!data) return E_FAIL;
    return data->Clone(out);
  }
  // Reads from a clone set to position 0, so the block starts at the beginning of the data
  // wherever the stored buffer stands, and the stored buffer is not repositioned here.
  HRESULT GetServiceTlvBlock(ITlvBlock** out) override {
    *out = nullptr;
    KVET::CComPtr<IBuffer> copy;
    if (!data || FAILED(data->Clone(&copy)) || FAILED(copy->SetPosition(0))) return E_FAIL;
    return copy->GetTlvBlock(out);
  }
  HRESULT GetServiceObject(IUnknown**) override { return E_NOTIMPL; }
  HRESULT SetServiceData(IBuffer* value) override {
    // Keeps the caller's buffer itself, not its bytes; the separate buffer for the invitee is made
    // only in Deliver.
    data = value;
    return S_OK;
  }
  HRESULT SetServiceObject(IUnknown*) override { return E_NOTIMPL; }
  HRESULT GetRendezvousCookie(tagKemoCookie*) override { return E_NOTIMPL; }
  HRESULT SetRendezvousCookie(const tagKemoCookie&) override { return E_NOTIMPL; }
  HRESULT GetTolvCookie(tagKemoCookie*) override { return E_NOTIMPL; }
  HRESULT GetSequenceNumber(int32_t*) override { return E_NOTIMPL; }
  HRESULT GetCounterReason(CounterReason*) override { return E_NOTIMPL; }
  HRESULT SetCounterReason(CounterReason) override { return E_NOTIMPL; }
  HRESULT GetContext(IUnknown** out) override {
    *out = context;
    // The caller gets its own reference and must release it. With no context set the call still
    // succeeds and gives null.
    if (*out) (*out)->AddRef();
    return S_OK;
  }
  HRESULT SetContext(IUnknown* value) override {
    context = value;
    return S_OK;
  }
  // Defined after the hub class, because it calls Deliver and that type is only declared at this
  // point.
  inline HRESULT Send(const char16_t* peer, int32_t timeoutSeconds) override;
  // Cancel, Accept and Reject only record on this object; they do not reach the proposal at the
  // other end. A test that wants the other side to learn of it calls the matching On... event
  // there.
  HRESULT Cancel(CancelReason reason) override {
    cancelReason = reason;
    return S_OK;
  }
  HRESULT Accept(const ProposalAcceptParams*) override {
    ++accepts;
    return S_OK;
  }
  HRESULT Reject(RejectReason reason, IBuffer*) override {
    rejectReason = reason;
    return S_OK;
  }
  HRESULT CreateCounter(IProposal**) override { return E_NOTIMPL; }
  HRESULT Load(IBuffer*) override { return E_NOTIMPL; }
  HRESULT Dump(IBuffer*) override { return E_NOTIMPL; }

  HRESULT Init(const GUID& value) override {
    service = value;
    return S_OK;
  }
  HRESULT SetChannel(IRendezvousChannelInternal*) override { return S_OK; }
  HRESULT SetProposer(IUser*) override { return S_OK; }
  HRESULT SetProposeeName(const char16_t* name) override {
    proposee = name ? name : u"";
    return S_OK;
  }
  HRESULT SetTolvCookie(const tagKemoCookie&) override { return S_OK; }
  // Each event passes to the owner with this proposal as the source, and gives S_OK when there is
  // no owner.
  HRESULT OnProposalAcked(const char16_t*) override {
    return owner ? owner->OnProposalAcked(this) : S_OK;
  }
  HRESULT OnProposalError(IError* error) override {
    // Counted before the owner is looked at, so an error shows here even on a proposal without an
    // owner.
    ++errors;
    return owner ? owner->OnProposalError(this, error) : S_OK;
  }
  HRESULT OnProposalAccepted(IBuffer*) override {
    return owner ? owner->OnProposalAccepted(this) : S_OK;
  }
  HRESULT OnProposalRejected(RejectReason reason, IBuffer* value) override {
    return owner ? owner->OnProposalRejected(this, reason, value) : S_OK;
  }
  HRESULT OnProposalCountered(IProposal* counter) override {
    return owner ? owner->OnProposalCountered(this, counter) : S_OK;
  }
  HRESULT OnProposalCancelled(CancelReason reason) override {
    return owner ? owner->OnProposalCancelled(this, reason) : S_OK;
  }

  TStandInRendezvous* hub;
  GUID service;
  std::u16string proposer;
  std::u16string proposee;
  std::u16string invitation;
  std::u16string language;
  bool secure = false;
  KVET::CComPtr<IBuffer> data;
  KVET::CComPtr<IUnknown> context;
  IProposalOwner* owner = nullptr;
  int32_t timeout = -2;  // not sent yet
  // Also 0 before any Cancel, so a cancel with reason 0 cannot be told from none by this field.
  CancelReason cancelReason = 0;
  RejectReason rejectReason = -1;  // not rejected
  int accepts = 0;
  int errors = 0;
};

// Made by the hub's CreateInstance and tied to a session and manager by Init. Until Init has run
// it is not on the hub's list and has no name, so no proposal can reach it.
class TStandInChannel : public IRendezvousChannel, public IChannel_Manager, public IListenable {
 public:
  explicit TStandInChannel(TStandInRendezvous* hub) : hub(hub) {}
  virtual ~TStandInChannel() = default;

  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Each of the three bases brings its own IUnknown part, so the casts are needed to return the
    // right one. IUnknown is answered through IRendezvousChannel each time, which keeps the
    // object's COM identity the same for every caller.
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IChannel) ||
        IsEqualGUID(iid, IID_IRendezvousChannel)) {
      *out = static_cast<IRendezvousChannel*>(this);
    } else if (IsEqualGUID(iid, IID_IChannel_Manager)) {
      *out = static_cast<IChannel_Manager*>(this);
    } else if (IsEqualGUID(iid, IID_IListenable)) {
      *out = static_cast<IListenable*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return static_cast<uint32_t>(++m_refs); }
  // Written out instead of taken from the macro, because the last release must also take the
  // channel off the hub and tell the manager.
  inline uint32_t Release() override;

  HRESULT GetParams(TolvChannelParams*) override { return E_NOTIMPL; }
  HRESULT SetParams(const TolvChannelParams*) override { return E_NOTIMPL; }
  HRESULT GetRateMonitor(IRateMonitor**) override { return E_NOTIMPL; }
  HRESULT CreateProposal(const GUID& service, IProposal** out) override {
    if (!out) return E_POINTER;
    // Done first because the proposal copies the name as its proposer now. A proposal created
    // before the session has a screen name keeps an empty proposer, even if the channel gets a
    // name later.
    Refresh();
    *out = new TStandInProposal(hub, service, name);
    (*out)->AddRef();
    return S_OK;
  }

  inline HRESULT Init(ISession* session, ITolvManagerInternal* manager) override;
  // Takes the session's screen name and registers under it, while it has none.
  inline void Refresh();
  HRESULT HandleTolv(IUser*, const tagKemoCookie&, IBuffer*, ITlvBlock*) override {
    return E_NOTIMPL;
  }
  HRESULT HandleClientEvent(const char16_t*, const tagKemoCookie&, uint16_t) override {
    return S_OK;
  }
  HRESULT HandleClientError(const char16_t*, const tagKemoCookie&, uint16_t, IBuffer*) override {
    return E_NOTIMPL;
  }
  HRESULT HandleHostError(const char16_t*, const tagKemoCookie&, IUnknown*, IError*) override {
    return E_NOTIMPL;
  }
  HRESULT HandleHostAck(const char16_t*, const tagKemoCookie&, IUnknown*) override {
    return E_NOTIMPL;
  }
  HRESULT OnManagerStateChange(ITolvManagerInternal*, ConnectionState, IError*) override {
    return S_OK;
  }
  HRESULT OnManagerShutdown(ITolvManagerInternal*) override { return S_OK; }

  // The service id is ignored: a listener gets proposals for every service and has to sort them
  // itself. Registering twice adds two entries, and so two calls per proposal.
  HRESULT RegisterListener(const GUID&, IUnknown* listener) override {
    IRendezvousChannelListener* typed = nullptr;
    if (!listener || FAILED(listener->QueryInterface(IID_IRendezvousChannelListener,
                                                     reinterpret_cast<void**>(&typed)))) {
      return E_NOINTERFACE;
    }
    // Gives back the reference QueryInterface took, so the list holds raw pointers. A listener
    // must unregister before it is destroyed.
    typed->Release();
    listeners.push_back(typed);
    return S_OK;
  }
  // Asks for the same interface as RegisterListener, so that the pointers compare equal, and
  // removes every matching entry. S_FALSE means a null or unsuitable object; a listener that was
  // not on the list still gives S_OK.
  HRESULT UnregisterListener(const GUID&, IUnknown* listener) override {
    IRendezvousChannelListener* typed = nullptr;
    if (!listener || FAILED(listener->QueryInterface(IID_IRendezvousChannelListener,
                                                     reinterpret_cast<void**>(&typed)))) {
      return S_FALSE;
    }
    typed->Release();
    std::erase(listeners, typed);
    return S_OK;
  }

  TStandInRendezvous* hub;
  // The screen name as the session gave it, not normalized; empty means not registered yet.
  std::u16string name;
  KVET::CComPtr<ITolvManagerInternal> manager;
  ISession* session = nullptr;  // raw: the session outlives the channels of its managers
  std::vector<IRendezvousChannelListener*> listeners;

 private:
  int32_t m_refs = 0;
};

class TStandInRendezvous : public IClassFactory {
 public:
  TStandInRendezvous() = default;
  ~TStandInRendezvous() { Unregister(); }
  // Between the component runtime's start and its end.
  HRESULT Register() {
    registered = DwemRegisterClassObject(CLSID_RendezvousChannel, this);
    return registered;
  }
  void Unregister() {
    // Undoes only a registration that returned S_OK. Resetting the result to E_FAIL makes a second
    // call harmless, as when a test unregisters and the destructor then does so again.
    if (registered == S_OK) DwemUnregisterClassObject(CLSID_RendezvousChannel);
    registered = E_FAIL;
  }
  // Not copyable, since channels, proposals and the class registration point to this very object.
  TStandInRendezvous(const TStandInRendezvous&) = delete;
  TStandInRendezvous& operator=(const TStandInRendezvous&) = delete;

  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IClassFactory)) {
      return E_NOINTERFACE;
    }
    *out = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  // Fixed values instead of a count: the object is not on the heap, so no Release may ever delete
  // it. For the same reason QueryInterface above needs no AddRef.
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** out) override {
    if (outer) return CLASS_E_NOAGGREGATION;
    // The smart pointer takes the count from 0 to 1, QueryInterface to 2, and the pointer's end
    // back to 1 for the caller. If the interface is refused, the count falls from 1 to 0 and the
    // channel deletes itself.
    KVET::CComPtr<IRendezvousChannel> channel(new TStandInChannel(this));
    return channel->QueryInterface(iid, out);
  }
  HRESULT LockServer(int) override { return S_OK; }

  // Hands a received copy of the proposal to the invitee's channel, if one is open.
  void Deliver(TStandInProposal* sent) {
    // Recorded before the lookup, so a proposal to a name nobody holds is listed too. The
    // reference keeps it alive for the test after its sender lets go, and "this" is needed because
    // the parameter hides the member.
    this->sent.push_back(KVET::CComPtr<TStandInProposal>(sent));
    // An invitee's channel may have been made before its session signed on; without this pass it
    // would have no entry in the map and the proposal would miss it.
    for (TStandInChannel* channel : all) channel->Refresh();
    auto found = channels.find(StandInNormal(sent->proposee.c_str()));
    if (found == channels.end()) return;
    // The copy starts without owner or context and with its timeout at -2, as these belong to the
    // sender's side.
    KVET::CComPtr<TStandInProposal> copy(
        new TStandInProposal(this, sent->service, sent->proposer));
    copy->proposee = sent->proposee;
    copy->invitation = sent->invitation;
    copy->language = sent->language;
    copy->secure = sent->secure;
    if (sent->data) sent->data->Clone(&copy->data);
    received.push_back(copy);
    TStandInChannel* channel = found->second;
    // Loops over a copy of the list, because a listener may register or unregister during the
    // call, which would invalidate the iterators. One that unregisters meanwhile is still called,
    // so it must stay alive until the loop ends.
    for (IRendezvousChannelListener* listener : std::vector(channel->listeners)) {
      listener->OnProposalReceived(channel, nullptr, copy);
    }
  }
  // Proposals sent, in order, and the received copies handed to invitees.
  std::vector<KVET::CComPtr<TStandInProposal>> sent;
  std::vector<KVET::CComPtr<TStandInProposal>> received;
  // Normalized name to channel, without references; a channel removes its own entry in its last
  // Release.
  std::map<std::u16string, TStandInChannel*> channels;
  // Every channel from its Init to its last Release, with or without a name, so that Deliver can
  // refresh them.
  std::vector<TStandInChannel*> all;
  HRESULT registered = E_FAIL;
};

// Name and timeout are set before Deliver, which reads the proposee to find the channel. The peer
// given here replaces a name from SetProposeeName. S_OK does not mean that anyone received the
// proposal.
HRESULT TStandInProposal::Send(const char16_t* peer, int32_t timeoutSeconds) {
  proposee = peer ? peer : u"";
  timeout = timeoutSeconds;
  hub->Deliver(this);
  return S_OK;
}

HRESULT TStandInChannel::Init(ISession* owningSession, ITolvManagerInternal* owner) {
  manager = owner;
  session = owningSession;
  hub->all.push_back(this);
  Refresh();
  return S_OK;
}

void TStandInChannel::Refresh() {
  char16_t* own = nullptr;
  // The test for an empty name makes this a one-time step: once named, the channel keeps that name
  // even if the session's changes.
  if (name.empty() && session && SUCCEEDED(session->GetScreenName(&own)) && own && *own) {
    name = own;
    // A later channel with the same normalized name takes over the entry, and proposals then go to
    // that one.
    hub->channels[StandInNormal(own)] = this;
  }
  // The string from GetScreenName is the caller's to free; name already holds its own copy.
  QuibFreeString(own);
}

uint32_t TStandInChannel::Release() {
  const int32_t left = --m_refs;
  if (left == 0) {
    auto found = hub->channels.find(StandInNormal(name.c_str()));
    // Erases the entry only if it is still this channel's. If A and then B registered under one
    // name, the entry points to B, and the end of A must leave it there.
    if (found != hub->channels.end() && found->second == this) hub->channels.erase(found);
    std::erase(hub->all, this);
    // The manager is told while the object is still whole, and only afterwards is the reference to
    // it dropped.
    if (manager) manager->OnChannelDestroyed(this);
    manager.Release();
    delete this;
  }
  // Uses the local copy of the count, as the member is gone once the object has been deleted.
  return static_cast<uint32_t>(left);
}

#undef ZOLT_STANDIN_REFCOUNT

}  // namespace ZoltTest

#endif  // TESTS_SUPPORT_RENDEZVOUS_STANDIN_H
