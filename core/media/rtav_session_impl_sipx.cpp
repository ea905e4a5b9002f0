/*
 * Runs one SIP call on top of the sipX library and turns the library's events into rendezvous
 * states for an owner. Addresses come first: Prepare starts discovery, and SetRemoteAddresses
 * picks the contact, the best own address and the remote address, which Connect does itself if no
 * best address is set. An outgoing call is placed by Connect through PlaceCall, while an incoming
 * one is matched against the name left by Listen. From then on call events pass through
 * HandleStateChange to ChangeState, which tidies up before it tells the owner. The shared state is
 * m_call, zero while there is no call, and m_lastState, the last library event that maps to a
 * rendezvous state.
 */
#include "core/media/rtav_session_impl_sipx.h"

#include <string.h>

#include <memory>
#include <utility>

#include "core/media/rtav_conf_impl_sipx.h"
#include "core/media/tone_files.h"
#include "core/net/error.h"
#include "core/peer/rendezvous_helpers.h"
#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "interfaces/media_rtav_session.h"
#include "interfaces/peer_session.h"
#include "interfaces/qel_types.h"
#include "runtime/encoding.h"
#include "runtime/inet.h"

namespace ZOLT {

namespace {

constexpr char16_t kUtf8[] = u"utf-8";
constexpr const char16_t* kSystem = QUIB::kSystemEncoding;
// A remote candidate whose address starts with this text names a tunnel user instead of a host.
constexpr char16_t kTunnelPrefix[] = u"tunnel:";

// A screen name as the tunnel carries it (escaped, '@' as '!'), optionally followed by
// '@' and a domain: letters, digits and ". _ - + !" in the name, letters, digits, '.'
// and '-' in the domain. Nothing that could end or extend a SIP address or header.
bool IsAlnum(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
}

// Splits at the first '@' and checks each side against its own character set. For "bob!x@host", at
// and nameEnd are both 5: "bob!x" is tested as the name and "host" as the domain.
bool IsPlainTunnelUser(const QUIB::TBstr& user) {
  const int length = user.GetLength();
  const int at = user.Find(u'@');
  const int nameEnd = at < 0 ? length : at;
  // Rejects an empty name and a trailing '@'. Without an '@', at is -1, so the second test reads 0
  // == length and can only hit for empty text.
  if (nameEnd == 0 || at + 1 == length) return false;
  for (int i = 0; i < length; ++i) {
    const char16_t c = user.GetAt(i);
    // Position nameEnd holds the '@' itself, or is never reached when there is none. A second '@'
    // falls into the domain part and fails there.
    const bool allowed = i < nameEnd   ? IsAlnum(c) || c == u'.' || c == u'_' || c == u'-' ||
                                             c == u'+' || c == u'!'
                         : i == nameEnd ? true
                                        : IsAlnum(c) || c == u'.' || c == u'-';
    if (!allowed) return false;
  }
  return true;
}

// The peer's public address when only its host is known: any routable text will do,
// it is compared, never reached.
constexpr char16_t kUnknownPublicAddress[] = u"10.0.0.1";
constexpr int32_t kLevelPeriodMs = 100;
constexpr int32_t kTonePeriodMs = 100;
constexpr size_t kIdBuffer = 256;
constexpr int32_t kFeedbackTimeoutMs = 1000;
constexpr int32_t kKeepAliveSeconds = 28;
constexpr float kToneVolume = 0.1f;

// A normal end: no error.
constexpr int32_t kEndNormal = 0;

SIPX_VIDEO_DISPLAY NoDisplay() { return SIPX_VIDEO_DISPLAY{sizeof(SIPX_VIDEO_DISPLAY), 0, nullptr}; }

// A library text of at most kIdBuffer bytes as UTF-16.
QUIB::TBstr FromLibraryText(const char* text, size_t size) {
  // strnlen stops at size, so a buffer that was filled to the last byte without a terminator is
  // not read past its end.
  return QUIB::TBstr(text, static_cast<int>(strnlen(text, size)), kUtf8);
}

// A terminated library text (null: empty) as UTF-16.
QUIB::TBstr FromLibraryText(const char* text) { return QUIB::TBstr(text ? text : "", kUtf8); }

// An event's content of length bytes (null: empty) as UTF-16.
QUIB::TBstr FromLibraryContent(const char* content, size_t length) {
  // The length is dropped together with a null content; otherwise it would be applied to the empty
  // literal that takes its place.
  return QUIB::TBstr(content ? content : "", static_cast<int>(content ? length : 0), kUtf8);
}

}  // namespace

// Folds the library's call states into four rendezvous states. For an event without a mapping it
// returns E_FAIL and leaves *out untouched, and HandleStateChange depends on both to keep its old
// state.
HRESULT TRtavSessionImplSipX::ConvertSipXState(SIPX_CALLSTATE_EVENT event, RendezvousState* out) {
  switch (event) {
    // A call that has been created but has not reached the other side still counts as closed.
    case CALLSTATE_UNKNOWN:
    case CALLSTATE_NEWCALL:
    case CALLSTATE_DIALTONE:
    case CALLSTATE_DISCONNECTED:
      *out = RendezvousState_Closed;
      return S_OK;
    case CALLSTATE_REMOTE_OFFERING:
    case CALLSTATE_REMOTE_ALERTING:
    case CALLSTATE_OFFERING:
    case CALLSTATE_ALERTING:
      *out = RendezvousState_Connecting;
      return S_OK;
    case CALLSTATE_CONNECTED:
    case CALLSTATE_BRIDGED:
      *out = RendezvousState_Connected;
      return S_OK;
    case CALLSTATE_HELD:
    case CALLSTATE_REMOTE_HELD:
      *out = RendezvousState_Paused;
      return S_OK;
    default:
      return E_FAIL;
  }
}

// Takes a SIP identity apart. A display part "Bob" in quotes, followed by sip:bob!x@host:5060 in
// angle brackets, gives display Bob, user bob@x and host "host": the '@' is at index 9 of the bare
// URI, so the user is the 5 characters from index 4. Without angle brackets the display stays
// empty.
void TRtavSessionImplSipX::ParseRemoteId(const QUIB::TBstr& id, QUIB::TBstr* user,
                                         QUIB::TBstr* display, QUIB::TBstr* host) {
  QUIB::TBstr uri(id);
  display->Empty();
  const int open = id.Find(u'<');
  if (open >= 0) {
    *display = id.Left(open);
    display->Remove(u'"');
    display->TrimRight();
    uri = id.Mid(open + 1);
    const int close = uri.Find(u'>');
    if (close >= 0) uri = uri.Left(close);
  }
  // The user runs from after "sip:" to the first "@"; an "@" inside the scheme gives
  // an empty user rather than a negative length.
  const int at = uri.Find(u'@');
  // With no '@' the whole text becomes the user, including any scheme, and there is no host to
  // compare.
  if (at < 0) {
    *user = uri;
    host->Empty();
  } else {
    *user = at > 4 ? uri.Mid(4, at - 4) : QUIB::TBstr();
    *host = uri.Mid(at + 1);
    // Cuts off a port, URI parameters or a leftover closing bracket, so that the host can be
    // compared with a plain address.
    const int end = host->FindOneOf(u":;>");
    if (end >= 0) *host = host->Left(end);
  }
  // Must come after the split: turning '!' into '@' earlier would make the search above stop
  // inside the screen name.
  user->Replace(u'!', u'@');
}

// The order matters: Terminate still stops the level timer and reaches the agent through
// ChangeState, so both are let go after it. Each timer loses its pointer to this object before it
// is released, because another holder could keep the timer ticking.
void TRtavSessionImplSipX::FinalRelease() {
  if (m_toneTimer) m_toneTimer->SetOwner(nullptr);
  m_toneTimer.Release();
  if (m_agent && m_call) Terminate();
  if (m_levelTimer) m_levelTimer->SetOwner(nullptr);
  m_levelTimer.Release();
  if (m_agent) m_agent->OnSessionImplDestroyed(this);
}

// A null conference means a call that stands on its own. The agent is stored before the steps that
// can fail, so FinalRelease still reports to it after a later failure here.
HRESULT TRtavSessionImplSipX::Init(TRtavAgentImplSipX* agent, TRtavConfImplSipX* conference,
                                   bool video) {
  if (!agent) return E_POINTER;
  m_agent = agent;
  m_conference = conference;
  m_video = video;
  if (video && !conference) return E_NOTIMPL;  // no video window on this platform
  const HRESULT hr = MakeTimer(std::addressof(m_levelTimer));
  return hr < 0 ? hr : MakeTimer(std::addressof(m_toneTimer));
}

// Creates a timer that reports to OnTimer of this object. Attach takes over the reference that
// creation returned, and a success code with a null pointer is treated as a failure.
HRESULT TRtavSessionImplSipX::MakeTimer(KVET::CComPtr<ITimer>* timer) {
  ITimer* made = nullptr;
  const HRESULT hr =
      DwemCreateSimpleInstance(CLSID_Timer, IID_ITimer, reinterpret_cast<void**>(&made));
  if (hr < 0) return hr;
  if (!made) return E_FAIL;
  timer->Attach(made);
  made->SetOwner(this);
  return S_OK;
}

HRESULT TRtavSessionImplSipX::SetOwner(TRtavSessionImplOwner* owner) {
  m_owner = owner;
  return S_OK;
}

RendezvousState TRtavSessionImplSipX::CurrentState() const {
  // Closed is the answer if the last event has no mapping, since the conversion then leaves the
  // variable alone.
  RendezvousState state = RendezvousState_Closed;
  ConvertSipXState(m_lastState, &state);
  return state;
}

HRESULT TRtavSessionImplSipX::GetState(RendezvousState* out) {
  if (!out) return E_POINTER;
  return ConvertSipXState(m_lastState, out);
}

// Starts address discovery and keeps readyFlag until the configuration event arrives, which hands
// it back to the owner in OnReady.
HRESULT TRtavSessionImplSipX::Prepare(bool readyFlag, bool useTcp) {
  m_readyFlag = readyFlag;
  m_useTcp = useTcp;
  const HRESULT hr = m_agent->DiscoverAddresses();
  if (hr < 0) return hr;
  // Set only once discovery was accepted, so a failed start does not arm the OnReady callback.
  m_awaitingDiscovery = true;
  return S_OK;
}

HRESULT TRtavSessionImplSipX::GetNetworkInterface(char16_t** out) {
  return m_agent->GetNetworkInterface(false, out);
}

// Returns the agent's candidates with the best address moved to the front and given the current
// best port. Until a best address is chosen the agent's order stands.
HRESULT TRtavSessionImplSipX::GetCandidateAddresses(TAddressArray* candidates) {
  if (!candidates) return E_POINTER;
  const HRESULT hr = m_agent->GetCandidateAddresses(false, candidates);
  if (hr < 0 || m_bestAddress.IsEmpty()) return hr;
  for (int i = 0; i < candidates->GetCount(); ++i) {
    if ((*candidates)[i].address.Compare(m_bestAddress.GetString()) != 0) continue;
    (*candidates)[i].port = m_bestPort;
    // Neighbouring swaps bring entry i to the front and keep the rest in order: with i = 2, A B C
    // becomes A C B and then C A B.
    for (int j = i; j > 0; --j) std::swap((*candidates)[j], (*candidates)[j - 1]);
    break;
  }
  return S_OK;
}

// Searches from the last candidate back, and the first tunnel entry found decides alone: if it is
// refused, earlier ones are not tried. *user may be filled even when the result is false, so it
// counts only on true.
bool TRtavSessionImplSipX::TakeTunnelUser(const TAddressArray& remote, QUIB::TBstr* user) const {
  for (int i = remote.GetCount() - 1; i >= 0; --i) {
    const QUIB::TBstr& address = remote[i].address;
    if (address.Find(kTunnelPrefix) != 0) continue;
    *user = address.Mid(address.Find(u':') + 1);
    // The user becomes part of a SIP address: only a screen name in its escaped form.
    if (!IsPlainTunnelUser(*user)) return false;
    const int at = user->Find(u'@');
    if (at < 0) return true;
    // Only a user of the service's own tunnel domain is reached through the tunnel.
    return user->Mid(at + 1).CompareNoCase(m_agent->TunnelSipDomain().GetString()) == 0;
  }
  return false;
}

// Works in two stages. A non-empty peer address chooses this side's contact, address and port; a
// non-empty remote list then chooses where to send. With an empty peer the earlier own choice
// stays in force.
HRESULT TRtavSessionImplSipX::SetRemoteAddresses(const TAddressArray* remote,
                                                 const char16_t* peerAddress,
                                                 const char16_t* peerPublicAddress, bool probe) {
  QUIB::TBstr localAddress, publicAddress;
  HRESULT hr = m_agent->GetNetworkInterface(false, localAddress.GetBstrPtr());
  if (hr < 0) return hr;
  hr = m_agent->GetNetworkInterface(true, publicAddress.GetBstrPtr());
  if (hr < 0) return hr;
  const QUIB::TBstr peer(peerAddress);
  if (!peer.IsEmpty()) {
    QUIB::TBstr tunnelUser;
    // Decided anew for each peer, before the candidates are fetched and before ChooseRemote,
    // because both depend on it.
    m_tunnelUser = remote && m_agent->IsSipTunnelSupported() == S_OK &&
                   TakeTunnelUser(*remote, &tunnelUser);
    TAddressArray candidates;
    hr = m_agent->GetCandidateAddresses(m_tunnelUser, &candidates);
    if (hr < 0) return hr;
    // The local address is used unless it is non-routable and the peer is not known to share the
    // same NAT; such a peer could not reach it, so the mapped address is wanted instead.
    int32_t wanted = TAddressArray::kLocal;
    if (QuibInetIsNonroutable(localAddress.GetString()) &&
        IsSameNat(publicAddress, QUIB::TBstr(peerPublicAddress)) != S_OK)
      wanted = TAddressArray::kMapped;
    m_bestAddress.Empty();
    for (int pass = 0; pass < 2 && m_bestAddress.IsEmpty(); ++pass) {
      // A tunnel call that wants the mapped address may fall back to the local one.
      const int32_t kind = pass == 0 ? wanted : TAddressArray::kLocal;
      // A direct call gets no second pass: if it wants a mapped address and none exists, it ends
      // in QEL_E_NO_ADDRESS rather than offering an address the peer cannot reach.
      if (pass == 1 && !(m_tunnelUser && wanted == TAddressArray::kMapped)) break;
      for (int i = 0; i < candidates.GetCount(); ++i) {
        if (candidates[i].kind != kind) continue;
        // The contact comes from the candidate in either case. For a tunnel call the address is
        // replaced by the tunnel user, which Connect later uses as the whole destination, and -1
        // marks that there is no port.
        m_contactId = candidates[i].contactId;
        m_bestAddress = m_tunnelUser ? tunnelUser : candidates[i].address;
        m_bestPort = m_tunnelUser ? -1 : candidates[i].port;
        break;
      }
    }
    if (m_bestAddress.IsEmpty()) return QEL_E_NO_ADDRESS;
  }
  if (remote && remote->GetCount() > 0) return ChooseRemote(*remote, peer, localAddress, probe);
  return S_OK;
}

// Picks the remote entry to talk to, the first one by default, and for a direct call starts the
// heartbeats towards it.
HRESULT TRtavSessionImplSipX::ChooseRemote(const TAddressArray& remote,
                                           const QUIB::TBstr& peerAddress,
                                           const QUIB::TBstr& localAddress, bool probe) {
  int chosen = 0;
  // When this side offers its own non-routable address, the peer's entry for the address it was
  // seen at is preferred over the first one. Without a match the first entry stays.
  if (probe && QuibInetIsNonroutable(localAddress.GetString()) &&
      localAddress.Compare(m_bestAddress.GetString()) == 0) {
    for (int i = 0; i < remote.GetCount(); ++i) {
      if (remote[i].address.Compare(peerAddress.GetString()) == 0) {
        chosen = i;
        break;
      }
    }
  }
  m_remoteAddress = remote[chosen].address;
  m_remotePort = remote[chosen].port;
  // A tunnel call sends nothing straight to the remote address, so it needs neither heartbeats nor
  // a port check.
  if (m_tunnelUser) return S_OK;
  // The result is ignored on purpose of the flow: the chosen address stays valid even if the
  // heartbeats could not be started.
  EnableHeartbeats(true);
  if (probe) {
    char address[kIdBuffer] = {};
    int32_t port = 0;
    // Asks which local address and port the remote side sees. The port is taken over only if the
    // address equals the best one: with best port 5060 and a reported port 6012 on the same
    // address, 6012 is offered from then on.
    if (sipxConfigGetLocalFeedbackAddress(m_agent->Instance(),
                                          m_remoteAddress.GetEncodedString(kSystem), m_remotePort,
                                          address, sizeof address, &port,
                                          kFeedbackTimeoutMs) == SIPX_RESULT_SUCCESS &&
        FromLibraryText(address, sizeof address).Compare(m_bestAddress.GetString()) == 0 &&
        port != m_bestPort)
      m_bestPort = port;
  }
  return S_OK;
}

// Adds or removes the keep-alives to the chosen remote address, sent from the contact whose
// address equals the local interface. Fails when no remote address with a positive port is set or
// no such contact exists.
HRESULT TRtavSessionImplSipX::EnableHeartbeats(bool on) {
  if (m_remoteAddress.IsEmpty() || m_remotePort < 1) return E_FAIL;
  // Nothing to take back (and no reason to start an engine that was shut down).
  if (!on && !m_heartbeats) return S_FALSE;
  QUIB::TBstr localAddress;
  TAddressArray candidates;
  if (m_agent->GetNetworkInterface(false, localAddress.GetBstrPtr()) < 0 ||
      m_agent->GetCandidateAddresses(false, &candidates) < 0)
    return E_FAIL;
  SIPX_CONTACT_ID contact = -1;
  bool found = false;
  for (int i = 0; i < candidates.GetCount() && !found; ++i) {
    found = candidates[i].address.Compare(localAddress.GetString()) == 0;
    if (found) contact = candidates[i].contactId;
  }
  if (!found) return E_FAIL;
  const char* remote = m_remoteAddress.GetEncodedString(kSystem);
  const SIPX_INST instance = m_agent->Instance();
  if (!on) {
    // Cleared before the library answers, so a failed removal is not tried again by the next call.
    m_heartbeats = false;
    return FromLibrary(sipxConfigKeepAliveRemove(instance, contact, KEEPALIVE_SIP_PING, remote,
                                                 m_remotePort));
  }
  // Only the SIP ping added next decides the return value and m_heartbeats; the result of this
  // CRLF keep-alive is dropped.
  sipxConfigKeepAliveAdd(instance, contact, KEEPALIVE_CRLF, remote, m_remotePort, 0);
  const HRESULT hr = FromLibrary(sipxConfigKeepAliveAdd(instance, contact, KEEPALIVE_SIP_PING,
                                                        remote, m_remotePort, kKeepAliveSeconds));
  m_heartbeats = hr == S_OK;
  return hr;
}

// Either output may be null. The caller gets its own copy of the address; for a tunnel call this
// is the tunnel user and the port is -1.
HRESULT TRtavSessionImplSipX::GetBestAddress(char16_t** address, int32_t* port) {
  if (m_bestAddress.IsEmpty()) return E_FAIL;
  if (port) *port = m_bestPort;
  if (!address) return S_OK;
  *address = m_bestAddress.Copy();
  return *address ? S_OK : E_OUTOFMEMORY;
}

// Stores the name an incoming call must match. An empty name withdraws the offer, because Event
// claims no call without one, and leaves the agent's listening state as it is.
HRESULT TRtavSessionImplSipX::Listen(const char16_t* caller) {
  if (!m_listenName.TryAssign(caller)) return E_OUTOFMEMORY;
  if (m_listenName.IsEmpty()) return S_OK;
  const HRESULT hr = m_agent->SetListening(true);
  return hr < 0 ? hr : S_OK;
}

// Most flags here are negative, so a feature is on only when every condition for it holds. A
// tunnel call after failed discovery has ICE off, while relay and media on the tunnel still follow
// their settings alone.
void TRtavSessionImplSipX::SetCallOptions(SIPX_CALL_OPTIONS* options,
                                          const QUIB::TBstr& destination,
                                          SIPX_CONTACT_ID contactId) const {
  const bool discovered = m_agent->DiscoverySucceeded();
  *options = SIPX_CALL_OPTIONS{};
  options->size = sizeof *options;
  options->bandwidthId = 5;
  // A leading '+' marks a phone number, so callers must pass the bare destination and not one
  // wrapped in angle brackets.
  options->dialsNumber = destination.GetAt(0) == u'+';
  options->contactId = contactId;
  options->rtpTransport = 1;
  options->noNatMapping = !discovered || !m_agent->IntSetting(kRtavIntNatMapping);
  options->noIceOnTunnel =
      !m_tunnelUser || !discovered || !m_agent->IntSetting(kRtavIntIceOnTunnel);
  options->noRelayOnTunnel = !m_tunnelUser || !m_agent->IntSetting(kRtavIntRelayOnTunnel);
  options->noMediaOnTunnel = !m_tunnelUser || !m_agent->IntSetting(kRtavIntMediaOnTunnel);
  // The server is handed to the library by a separate call and is not part of the options
  // structure.
  if (m_agent->IntSetting(kRtavIntCallVoiceQuality) && !m_agent->VoiceQualityServer().IsEmpty())
    sipxConfigSetVoiceQualityServer(m_agent->VoiceQualityServer().GetEncodedString(kSystem));
}

// Adds the call to the conference, or creates and connects it on its own.
HRESULT TRtavSessionImplSipX::PlaceCall(const QUIB::TBstr& destination, SIPX_LINE line,
                                        const QUIB::TBstr& optionsDestination) {
  SIPX_CALL_OPTIONS options;
  SetCallOptions(&options, optionsDestination, m_contactId);
  SIPX_VIDEO_DISPLAY display = NoDisplay();
  // The conference fills in m_call itself, and EndLibraryCall must later remove the call through
  // the same conference.
  if (m_conference) {
    return m_conference->Add(destination, line, m_contactId, &display, &options, &m_call);
  }
  if (sipxCallCreate(m_agent->Instance(), line, &m_call) != SIPX_RESULT_SUCCESS) {
    // Zero means no call for the rest of the class, so a failed creation must not leave a handle
    // behind.
    m_call = 0;
    return E_FAIL;
  }
  if (sipxCallConnect(m_call, destination.GetEncodedString(kSystem), m_contactId, &display,
                      nullptr, true, &options, nullptr) != SIPX_RESULT_SUCCESS) {
    sipxCallDestroy(m_call);  // nothing is left of a call that never started
    m_call = 0;
    return E_FAIL;
  }
  return S_OK;
}

// Calls a user at a host and port. For a tunnel call these three are not used in the destination,
// which is the tunnel user alone.
HRESULT TRtavSessionImplSipX::Connect(const char16_t* user, const char16_t* host, int32_t port,
                                      bool ringBack) {
  HRESULT hr = S_OK;
  // Without an earlier SetRemoteAddresses the host serves both as the only remote candidate and as
  // the peer address.
  if (m_bestAddress.IsEmpty()) {
    TAddressArray remote;
    if (!remote.Add(host, port, TAddressArray::kFromPeer, -1)) return E_OUTOFMEMORY;
    hr = SetRemoteAddresses(&remote, host, kUnknownPublicAddress, false);
    if (hr < 0) return hr;
  }
  hr = m_agent->UpdateLocation();
  if (hr < 0) return hr;
  const QUIB::TBstr callee(user);
  QUIB::TBstr destination;
  if (m_tunnelUser) {
    if (!destination.Format(u"<sip:%s>", m_bestAddress.GetString())) return E_OUTOFMEMORY;
  } else {
    // For user bob, host h, port 5060 and TCP this gives sip:bob@h:5060;transport=tcp inside the
    // angle brackets.
    if (!destination.Format(u"<sip:%s@%s:%d%s>", callee.GetString(), host ? host : u"", port, m_useTcp ? u";transport=tcp" : u""))
      return E_OUTOFMEMORY;
  }
  // The options get the bare callee, since the formatted destination starts with a bracket and
  // would hide a leading '+'.
  hr = PlaceCall(destination, m_agent->StartupLine(), m_tunnelUser ? m_bestAddress : callee);
  if (hr < 0) return hr;
  m_ringBack = ringBack;
  return S_OK;
}

// Calls a complete URL without choosing a remote address, so only the contact has to be settled
// first.
HRESULT TRtavSessionImplSipX::Connect(const char16_t* url, bool ringBack) {
  HRESULT hr = m_agent->UpdateLocation();
  if (hr < 0) return hr;
  // A mapped candidate wins and ends the search; until then the last local one seen is kept. Local
  // 3, local 4, mapped 7 gives 7, and without the mapped entry 4.
  if (m_contactId == -1) {
    TAddressArray candidates;
    hr = GetCandidateAddresses(&candidates);
    if (hr < 0) return hr;
    for (int i = 0; i < candidates.GetCount(); ++i) {
      if (candidates[i].kind == TAddressArray::kMapped) {
        m_contactId = candidates[i].contactId;
        break;
      }
      if (candidates[i].kind == TAddressArray::kLocal) m_contactId = candidates[i].contactId;
    }
  }
  // The agent's identity line is preferred, and the startup line stands in while there is none.
  const SIPX_LINE line = m_agent->IdentityLine() ? m_agent->IdentityLine() : m_agent->StartupLine();
  const QUIB::TBstr destination(url);
  hr = PlaceCall(destination, line, destination);
  if (hr < 0) return hr;
  m_ringBack = ringBack;
  return S_OK;
}

HRESULT TRtavSessionImplSipX::Accept() {
  if (!m_call) return E_UNEXPECTED;
  SIPX_CALL_OPTIONS options;
  SetCallOptions(&options, m_bestAddress, m_contactId);
  SIPX_VIDEO_DISPLAY display = NoDisplay();
  const HRESULT hr = FromLibrary(sipxCallAccept(m_call, &display, nullptr, &options));
  // The name is used up whether or not accepting worked; taking another call needs a new Listen.
  m_listenName.Empty();
  return hr;
}

HRESULT TRtavSessionImplSipX::Answer() {
  if (!m_call) return E_UNEXPECTED;
  return FromLibrary(sipxCallAnswer(m_call, true));
}

// In a conference the window belongs to the conference, not to this session. QueryInterface gives
// the caller a reference of its own.
HRESULT TRtavSessionImplSipX::GetVideoWindow(const IID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  IUnknown* window = m_conference ? m_conference->VideoWindow() : m_videoWindow.Get();
  if (!window) return E_UNEXPECTED;
  return window->QueryInterface(iid, out);
}

HRESULT TRtavSessionImplSipX::GetNetworkQuality(int32_t* out) {
  if (!out) return E_POINTER;
  *out = 100;
  return S_OK;
}

// Starts a tone that OnTimer ends after kTonePeriodMs. A tone still sounding is stopped along with
// its timer first, so that the old tick does not cut the new tone short.
HRESULT TRtavSessionImplSipX::SendDtmf(int32_t tone) {
  if (!m_toneTimer) return E_UNEXPECTED;
  m_toneTimer->Stop();
  sipxCallStopTone(m_call);
  // The timer is started before the tone: if it fails, no tone is left sounding without anything
  // to stop it.
  const HRESULT hr = m_toneTimer->Start(kTonePeriodMs, false);
  if (hr < 0) return hr;
  return FromLibrary(sipxCallStartTone(m_call, tone, true, true));
}

HRESULT TRtavSessionImplSipX::SendInfo(const char16_t* contentType, const char16_t* content) {
  const QUIB::TBstr type(contentType), body(content);
  SIPX_INFO info = 0;
  // The length is counted in encoded bytes, not in characters: a body of one "é" is one UTF-16
  // unit but two bytes in UTF-8.
  return FromLibrary(sipxCallSendInfo(&info, m_call, type.GetEncodedString(kSystem),
                                      body.GetEncodedString(kUtf8),
                                      static_cast<size_t>(body.GetEncodedByteLength(kUtf8))));
}

HRESULT TRtavSessionImplSipX::Hold(bool on) {
  return FromLibrary(on ? sipxCallHold(m_call, true) : sipxCallUnhold(m_call));
}

// One subscription at a time; its handle is also what the notify and status events are matched
// against.
HRESULT TRtavSessionImplSipX::Subscribe(const char16_t* event, const char16_t* acceptType) {
  if (m_subscription) return E_FAIL;
  const QUIB::TBstr name(event), accept(acceptType);
  return FromLibrary(sipxCallSubscribe(m_call, name.GetEncodedString(kSystem),
                                       accept.GetEncodedString(kSystem), &m_subscription, true));
}

HRESULT TRtavSessionImplSipX::Unsubscribe(const char16_t*) {
  if (!m_subscription) return S_FALSE;
  const HRESULT hr = FromLibrary(sipxCallUnsubscribe(m_subscription));
  // Forgotten even if the library call failed, so that Subscribe can be used again and late
  // notifications are ignored.
  m_subscription = 0;
  return hr;
}

// Ends the call from this side. The owner asked for it or is going away, so it gets no
// OnStateChange.
HRESULT TRtavSessionImplSipX::Terminate() {
  if (!m_call) return S_FALSE;
  ChangeState(CurrentState(), RendezvousState_Closed, nullptr, false);
  return S_OK;
}

HRESULT TRtavSessionImplSipX::PlayFile(const char16_t* path) {
  const QUIB::TBstr file(path);
  return FromLibrary(sipxCallAudioPlayFileStart(m_call, file.GetEncodedString(kSystem), false,
                                                true, true, true, 1.0f));
}

HRESULT TRtavSessionImplSipX::StartRecording(const char16_t* path) {
  if (m_recording) return E_UNEXPECTED;
  const QUIB::TBstr file(path);
  if (sipxCallAudioRecordFileStart(m_call, file.GetEncodedString(kSystem)) !=
      SIPX_RESULT_SUCCESS)
    return E_FAIL;
  // Set only after the library has started, so StopRecording does not stop a recording that never
  // began.
  m_recording = true;
  return S_OK;
}

HRESULT TRtavSessionImplSipX::StopRecording() {
  if (!m_recording) return S_FALSE;
  m_recording = false;
  return FromLibrary(sipxCallAudioRecordFileStop(m_call));
}

// Only the remote streams can end the call, each under its own setting; a failing local stream
// yields false.
HRESULT TRtavSessionImplSipX::GetEndCallOnStreamFailure(RtavStreamKind stream, bool* out) {
  if (!out) return E_POINTER;
  *out = (stream == RtavStream_RemoteAudio && m_agent->IntSetting(kRtavIntEndOnRemoteAudioFailure)) ||
         (stream == RtavStream_RemoteVideo && m_agent->IntSetting(kRtavIntEndOnRemoteVideoFailure));
  return S_OK;
}

HRESULT TRtavSessionImplSipX::OnTimer(ITimer* timer) {
  if (timer == m_levelTimer.Get()) return UpdateIntensities();
  if (timer == m_toneTimer.Get()) sipxCallStopTone(m_call);
  return S_OK;
}

HRESULT TRtavSessionImplSipX::UpdateIntensities() {
  if (!m_owner) return S_OK;
  int32_t input = 0, output = 0;
  size_t contributors = 0;
  if (sipxCallGetEnergyLevels(m_call, &input, &output, 32, nullptr, nullptr, &contributors) !=
      SIPX_RESULT_SUCCESS)
    return E_FAIL;
  // While muted the input is reported as silence, whatever level the library measured.
  if (m_agent->IsMuted() == S_OK) input = 0;
  // The owner may drop its last reference inside a callback; this one keeps the object alive until
  // the method returns.
  KVET::CComPtr<TRtavSessionImpl> self(this);
  m_owner->OnAudioLevelChange(this, RtavAudioDevice_Input, input * 10);
  // m_owner is tested again because the first callback may have cleared it through SetOwner.
  // Levels are scaled by ten, so 7 is reported as 70.
  if (m_owner) m_owner->OnAudioLevelChange(this, RtavAudioDevice_Output, output * 10);
  return S_OK;
}

// Starts a looping tone file or, for kRtavToneNone, stops the one playing. In a conference the
// conference's player is used instead of the call's.
HRESULT TRtavSessionImplSipX::PlaySpecialTone(int32_t tone) {
  if (tone == kRtavToneNone) {
    if (m_conference) return m_conference->StopFile();
    return FromLibrary(sipxCallAudioPlayFileStop(m_call));
  }
  QUIB::TBstr path;
  const HRESULT hr = ToneFile(tone, &path);
  if (hr < 0) return hr;
  if (m_conference) return m_conference->PlayFile(path, true, true, false, false, kToneVolume);
  return FromLibrary(sipxCallAudioPlayFileStart(m_call, path.GetEncodedString(kSystem), true,
                                                true, false, false, kToneVolume));
}

HRESULT TRtavSessionImplSipX::ToneFile(int32_t tone, QUIB::TBstr* path) {
  if (tone == kRtavToneRingBack) return GetToneFile(kRingBackToneFile, path);
  if (tone == kRtavToneBusy) return GetToneFile(kBusyToneFile, path);
  return E_FAIL;
}

// Decides whether a new call is the one Listen waits for. A matching user name is enough from any
// host; the literal user "user" or a matching display name counts only if the host is the chosen
// remote address.
bool TRtavSessionImplSipX::IsOwnIncomingCall(SIPX_CALL call) {
  char local[kIdBuffer] = {}, remote[kIdBuffer] = {};
  sipxCallGetLocalID(call, local, sizeof local);
  if (sipxCallGetRemoteID(call, remote, sizeof remote) != SIPX_RESULT_SUCCESS) return false;
  QUIB::TBstr user, display, host;
  ParseRemoteId(FromLibraryText(remote, sizeof remote), &user, &display, &host);
  if (!user.IsEmpty() && QuibCompareNormal(m_listenName.GetString(), user.GetString()) == 0)
    return true;
  // The weaker forms only from the remote address this call chose.
  if (m_remoteAddress.IsEmpty() || host.Compare(m_remoteAddress.GetString()) != 0) return false;
  return user.Compare(u"user") == 0 ||
         (!display.IsEmpty() &&
          QuibCompareNormal(m_listenName.GetString(), display.GetString()) == 0);
}

void TRtavSessionImplSipX::Event(const SIPX_CALLSTATE_INFO& info) {
  // Only an idle session with a listen name may claim a new call. The claimed call then passes the
  // test below as well, so its NEWCALL event is recorded like any other.
  if (!m_call && m_lastState == CALLSTATE_UNKNOWN && info.event == CALLSTATE_NEWCALL &&
      !m_listenName.IsEmpty() && info.call && IsOwnIncomingCall(info.call)) {
    if (m_conference) m_conference->Join(info.call);
    m_call = info.call;
  }
  // The upper bound keeps event values beyond CALLSTATE_DESTROYED out of the state handling.
  if (m_call && info.call == m_call && info.event <= CALLSTATE_DESTROYED)
    HandleStateChange(info.event, info.cause);
}

// Feeds in a disconnect the library did not send. The cause makes it RendezvousError_Disconnected
// for a connected call and RendezvousError_Error before that.
void TRtavSessionImplSipX::EndForShutdown() {
  HandleStateChange(CALLSTATE_DISCONNECTED, CALLSTATE_CAUSE_SHUTDOWN);
}

void TRtavSessionImplSipX::HandleStateChange(SIPX_CALLSTATE_EVENT event,
                                             SIPX_CALLSTATE_CAUSE cause) {
  // The owner is called further down and may release the session, so a reference is held for the
  // whole method.
  KVET::CComPtr<TRtavSessionImpl> self(this);
  // Has to be read before m_lastState changes, since the current state is derived from it.
  const RendezvousState oldState = CurrentState();
  RendezvousState newState = oldState;
  const SIPX_CALLSTATE_EVENT previous = m_lastState;
  if (ConvertSipXState(event, &newState) == S_OK) m_lastState = event;
  switch (event) {
    case CALLSTATE_CONNECTED:
    case CALLSTATE_HELD:
    case CALLSTATE_REMOTE_HELD:
    case CALLSTATE_BRIDGED:
      // Ends a ring-back or busy tone once the call is up. Moving from connected to bridged stops
      // here without a report, because both map to the same state.
      PlaySpecialTone(kRtavToneNone);
      if (newState != oldState) ChangeState(oldState, newState, nullptr, true);
      return;
    case CALLSTATE_REMOTE_ALERTING:
      if (cause == CALLSTATE_CAUSE_NORMAL && m_ringBack) PlaySpecialTone(kRtavToneRingBack);
      break;
    case CALLSTATE_DISCONNECTED:
      // The comparison relies on the closed and connecting states being ordered below connected.
      // The library call is kept too, so Terminate can end it after the busy tone.
      if (oldState < RendezvousState_Connected && cause == CALLSTATE_CAUSE_BUSY && m_ringBack) {
        m_lastState = previous;  // the busy tone plays; the state stays
        PlaySpecialTone(kRtavToneBusy);
        return;
      }
      HandleDisconnect(oldState, cause);
      return;
    case CALLSTATE_OFFERING:
    case CALLSTATE_ALERTING:
      // An offered call is accepted and an alerting one answered without asking the owner. If
      // either fails, the call is closed with an error.
      if ((event == CALLSTATE_OFFERING ? Accept() : Answer()) < 0) {
        ResetAndNotify(oldState, RendezvousError_Error);
        return;
      }
      break;
    default:
      break;
  }
  // Only the first step into connecting is reported; an alerting event after an offering one
  // changes nothing for the owner.
  if (newState == RendezvousState_Connecting && newState != oldState)
    ChangeState(oldState, newState, nullptr, true);
}

// Translates the cause into the owner's error. Once connected, a normal cause is a clean end;
// before that the same cause falls to the default branch and is an error, as the call never came
// about.
void TRtavSessionImplSipX::HandleDisconnect(RendezvousState oldState, SIPX_CALLSTATE_CAUSE cause) {
  if (oldState >= RendezvousState_Connected) {
    ResetAndNotify(oldState,
                   cause == CALLSTATE_CAUSE_NORMAL ? kEndNormal : RendezvousError_Disconnected);
    return;
  }
  switch (cause) {
    case CALLSTATE_CAUSE_CANCELLED: ResetAndNotify(oldState, RendezvousError_Cancelled); break;
    case CALLSTATE_CAUSE_TIMEOUT: ResetAndNotify(oldState, RendezvousError_Timeout); break;
    case CALLSTATE_CAUSE_UNREACHABLE: ResetAndNotify(oldState, RendezvousError_Unreachable); break;
    default: ResetAndNotify(oldState, RendezvousError_Error); break;
  }
}

void TRtavSessionImplSipX::ResetAndNotify(RendezvousState oldState, int32_t code) {
  KVET::CComPtr<IError> error;
  // A normal end leaves the pointer null, which is how the owner tells it from a failure.
  if (code != kEndNormal) KemoMakeError(ErrorCategory_Rendezvous, code, 0, nullptr, &error);
  ChangeState(oldState, RendezvousState_Closed, error, true);
}

// Hands the call back the way it was obtained, through the conference or directly. Clearing m_call
// makes a second call do nothing and stops later events from matching.
void TRtavSessionImplSipX::EndLibraryCall() {
  if (!m_call) return;
  if (m_conference) {
    m_conference->Remove(m_call);
  } else {
    sipxCallDestroy(m_call);
  }
  m_call = 0;
}

// The common path for state changes. Cleanup comes first and the owner's callback after it, so the
// owner sees a session that is already reset and can be used again.
void TRtavSessionImplSipX::ChangeState(RendezvousState oldState, RendezvousState newState,
                                       IError* error, bool notify) {
  // Mute is set on the agent, not on this call, so it has to be undone here or it would carry
  // over.
  if (oldState == RendezvousState_Connected && newState != RendezvousState_Connected) {
    m_agent->Mute(false);
    StopRecording();
  }
  if (newState != RendezvousState_Connected && m_levelTimer) m_levelTimer->Stop();
  if (newState == RendezvousState_Closed) {
    // The tone and the subscription are ended while m_call is still set; EndLibraryCall zeroes it.
    PlaySpecialTone(kRtavToneNone);
    Unsubscribe(nullptr);
    EndLibraryCall();
    // Back to the value Event demands before it claims a new incoming call.
    m_lastState = CALLSTATE_UNKNOWN;
    m_listenName.Empty();
    if (!m_tunnelUser) EnableHeartbeats(false);
  }
  KVET::CComPtr<TRtavSessionImpl> self(this);
  if (notify && m_owner) m_owner->OnStateChange(this, newState, error);
  // The state is read again because the owner may have ended the call inside the callback, and the
  // level timer must not start for a closed call.
  if (newState == RendezvousState_Connected && CurrentState() == RendezvousState_Connected)
    m_levelTimer->Start(kLevelPeriodMs, true);
}

// Reports one media stream as running or stopped. Unless a case says otherwise, the event concerns
// the remote stream and means it stopped for no special reason.
void TRtavSessionImplSipX::HandleStreamStateChange(const SIPX_MEDIA_INFO& info) {
  const bool video = info.mediaType == MEDIA_TYPE_VIDEO;
  const RtavStreamKind remote = video ? RtavStream_RemoteVideo : RtavStream_RemoteAudio;
  const RtavStreamKind local = video ? RtavStream_LocalVideo : RtavStream_LocalAudio;
  // A stream that stops while the call is held or bridged is reported as held, so the owner can
  // tell it from a real stop.
  const bool held = m_lastState == CALLSTATE_HELD || m_lastState == CALLSTATE_REMOTE_HELD ||
                    m_lastState == CALLSTATE_BRIDGED;
  const RtavStreamReason stopReason = held ? RtavStreamReason_Held : RtavStreamReason_None;
  RtavStreamKind stream = remote;
  RendezvousState state = RendezvousState_Closed;
  RtavStreamReason reason = RtavStreamReason_None;
  switch (info.event) {
    case MEDIA_REMOTE_SILENT: {
      char agent[kIdBuffer] = {};
      // Silence is passed on only in a connected call whose remote user agent contains "SIPxua";
      // for other agents it is not reported.
      if (m_lastState != CALLSTATE_CONNECTED ||
          sipxCallGetRemoteUserAgent(m_call, agent, sizeof agent) != SIPX_RESULT_SUCCESS)
        return;
      // strstr needs a terminated text, even if the library filled the whole buffer.
      agent[sizeof agent - 1] = '\0';
      if (!strstr(agent, "SIPxua")) return;
      reason = RtavStreamReason_RemoteSilent;
      break;
    }
    case MEDIA_REMOTE_ACTIVE:
      // Remote audio takes the place of a ring-back tone that may still be playing.
      if (!video) PlaySpecialTone(kRtavToneNone);
      state = RendezvousState_Connected;
      break;
    case MEDIA_REMOTE_STOP: reason = stopReason; break;
    case MEDIA_LOCAL_STOP:
      stream = local;
      reason = stopReason;
      break;
    case MEDIA_DEVICE_FAILURE:
      stream = local;
      reason = RtavStreamReason_DeviceFailure;
      break;
    default:
      return;
  }
  if (m_owner) m_owner->OnStreamStateChange(this, stream, state, reason);
}

void TRtavSessionImplSipX::Event(const SIPX_MEDIA_INFO& info) {
  if (m_call && info.call == m_call) HandleStreamStateChange(info);
}

void TRtavSessionImplSipX::Event(const SIPX_CONFIG_INFO& info) {
  if (!m_awaitingDiscovery ||
      (info.event != CONFIG_STUN_SUCCESS && info.event != CONFIG_STUN_FAILURE))
    return;
  // Cleared before the callback, so one Prepare leads to one OnReady and the owner may call
  // Prepare again from inside it. Success and failure of discovery are reported alike.
  m_awaitingDiscovery = false;
  if (m_owner) m_owner->OnReady(this, m_readyFlag);
}

void TRtavSessionImplSipX::Event(const SIPX_INFO_INFO& info) {
  if (!m_call || info.call != m_call || !m_owner) return;
  const QUIB::TBstr type = FromLibraryText(info.contentType);
  const QUIB::TBstr content = FromLibraryContent(info.content, info.contentLength);
  // The pointers refer to local strings that end with this method, so the owner must copy what it
  // wants to keep.
  m_owner->OnInfoReceived(this, type.GetString(), content.GetString());
}

void TRtavSessionImplSipX::Event(const SIPX_NOTIFY_INFO& info) {
  // Matched by subscription and not by call, so notifications arriving after Unsubscribe are
  // dropped.
  if (!m_subscription || info.subscription != m_subscription || !m_owner) return;
  const QUIB::TBstr type = FromLibraryText(info.contentType);
  const QUIB::TBstr content = FromLibraryContent(info.content, info.contentLength);
  m_owner->OnNotifyReceived(this, nullptr, type.GetString(), content.GetString());
}

void TRtavSessionImplSipX::Event(const SIPX_SUBSTATUS_INFO& info) {
  if (!m_subscription || info.subscription != m_subscription || !m_owner) return;
  // The owner gets a plain flag, true only for state 0.
  m_owner->OnSubscriptionStatus(this, nullptr, info.state == 0);
}

}  // namespace ZOLT
