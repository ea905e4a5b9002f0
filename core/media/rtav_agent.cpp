/*
 * Sets up audio and video calls, conferences and video mail sessions, and joins them to the media
 * engine, the rendezvous channel and the sign-on session. FinalConstruct creates the engine, and
 * Init then binds the helper and, where the engine can tunnel SIP, registers the agent for the SIP
 * channel; tunnelled messages come in through HandleTolv and leave through SendSipMessage.
 * Two-party calls are listed in m_sessions until they report their destruction. Device and volume
 * settings pass straight to the engine, while location and phone number handling draw on data from
 * the sign-on session.
 */
#include "core/media/rtav_agent.h"

#include "core/component/object_map.h"
#include "core/media/rtav_agent_impl_sipx.h"
#include "core/media/rtav_session.h"
#include "core/media/rtav_mp_session.h"
#include "core/media/rtav_vm_session.h"
#include "interfaces/dwem_api.h"
#include "interfaces/session_session.h"
#include "interfaces/session_user.h"
#include "interfaces/session_values.h"
#include "runtime/alloc_string.h"
#include "runtime/ucs.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TRtavAgent)

namespace {

// The buddy-art item of the user's own information that holds the location block.
constexpr PixoItemType kLocationItem = 10;
// Tags inside the location block. GetLocation fails without the URI but does without the number or
// the carrier.
constexpr int32_t kLocationUriTlv = 9;
constexpr int32_t kPhoneNumberTlv = 18;
constexpr int32_t kCarrierTlv = 19;
constexpr int32_t kUnbounded = 0x7FFFFFFF;
// The report type of a call's statistics.
constexpr int32_t kCallStatsReport = 15;

// The services ReceiveProposal accepts for a two-party call.
bool IsCallService(const GUID& service) {
  return IsEqualGUID(service, RVID_RtcVideo) || IsEqualGUID(service, RVID_RtcAudio);
}

}  // namespace

HRESULT TRtavAgent::FinalConstruct() {
  TRtavAgentImplSipX* engine = nullptr;
  const HRESULT hr = TRtavAgentImplSipX::Create(&engine);
  // A success code with no engine also counts as failure, so m_engine is set whenever construction
  // succeeds.
  if (FAILED(hr) || !engine) return FAILED(hr) ? hr : E_FAIL;
  // The engine keeps a way back to this agent, which FinalRelease has to cut again.
  engine->Init(this);
  // Attach takes over the reference Create handed out, without adding another.
  m_engine.Attach(engine);
  return S_OK;
}

void TRtavAgent::FinalRelease() {
  // Takes its own reference first, because the manager is still needed after AgentFinalRelease
  // below.
  KVET::CComPtr<ITolvManagerInternal> manager(m_agentHelper.Manager());
  if (m_engine) {
    m_engine->Shutdown();
    // Events already posted may still hold the engine: they must not reach this agent.
    m_engine->Init(nullptr);
  }
  m_engine.Release();
  AgentFinalRelease();
  KVET::CComPtr<IUnknown> handler;
  // The channel is fetched just to learn whether one is registered; the manager is notified only
  // then.
  if (manager && SUCCEEDED(manager->GetChannel(kSipChannel, IID_IUnknown,
                                               reinterpret_cast<void**>(&handler))))
    manager->OnChannelDestroyed(this);
}

// --- Manager and channel ----------------------------------------------------------

HRESULT TRtavAgent::Init(ISession* session, ITolvManagerInternal* manager,
                         IRendezvousChannel* channel) {
  // The helper comes first: the calls and queries below take session, manager and channel from it.
  HRESULT hr = m_agentHelper.Init(session, manager, channel);
  if (FAILED(hr)) return hr;
  // Compared with S_OK because S_FALSE would pass SUCCEEDED. With no tunnel or no manager the
  // agent still works, just without the SIP channel.
  if (m_engine->IsSipTunnelSupported() != S_OK || !manager) return S_OK;
  hr = manager->RegisterChannel(kSipChannel, this);
  return FAILED(hr) ? hr : S_OK;
}

HRESULT TRtavAgent::OnManagerStateChange(ITolvManagerInternal*, ConnectionState state, IError*) {
  // Going offline stops the engine but keeps the object, so m_engine stays valid for later calls.
  if (state == ConnectionState_Offline && m_engine) m_engine->Shutdown();
  return S_OK;
}

// Nothing to do: session and manager reach the agent through the three-argument Init.
HRESULT TRtavAgent::Init(ISession*, ITolvManagerInternal*) { return S_OK; }

// Hands a tunnelled SIP message to the engine under the sender's screen name. Incomplete messages
// are dropped, and S_OK is returned whatever happens; the cookie and the TLV block are not used.
HRESULT TRtavAgent::HandleTolv(IUser* sender, const tagKemoCookie&, IBuffer* channelData,
                               ITlvBlock*) {
  if (!sender || !channelData || !m_engine) return S_OK;
  QUIB::TBstr name;
  if (FAILED(sender->GetScreenName(name.GetBstrPtr()))) return S_OK;
  m_engine->HandleSipMessage(name.GetString(), channelData);
  return S_OK;
}

HRESULT TRtavAgent::SendSipMessage(const char16_t* name, IBuffer* message) {
  ITolvManagerInternal* manager = m_agentHelper.Manager();
  // Without a manager there is no tunnel to send through.
  if (!manager) return E_UNEXPECTED;
  tagKemoCookie cookie{};
  // Each message gets a newly generated cookie, and nothing is sent if that fails.
  const HRESULT hr = manager->GenerateCookie(&cookie);
  if (FAILED(hr)) return hr;
  return manager->SendTolv(kSipChannel, name, cookie, message, nullptr, nullptr);
}

// --- Calls ------------------------------------------------------------------------

HRESULT TRtavAgent::NewCall(IRtavSessionInternal** out) {
  KVET::CComObject<TRtavSession>* made = nullptr;
  // A new CComObject starts with no references; the AddRef below gives the caller the first one.
  // The callers pass a valid out.
  if (FAILED(KVET::CComObject<TRtavSession>::CreateInstance(&made)) || !made) return E_FAIL;
  *out = static_cast<IRtavSessionInternal*>(made);
  (*out)->AddRef();
  return S_OK;
}

// Builds the call and its proposal, starts it with InitSend and then lists it. Until the final
// Detach the smart pointers own everything, so an early return releases both and leaves out null.
HRESULT TRtavAgent::PlaceCall(const char16_t* name, bool video, IUnknown* context,
                              IRtavSession** out, int32_t timeout) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComPtr<IRtavSessionInternal> call;
  HRESULT hr = NewCall(&call);
  if (FAILED(hr)) return hr;
  KVET::CComPtr<IProposal> proposal;
  hr = CreateProposal(video ? RVID_RtcVideo : RVID_RtcAudio, &proposal);
  if (FAILED(hr)) return hr;
  proposal->SetContext(context);
  hr = call->InitSend(this, proposal, name, timeout);
  if (FAILED(hr)) return hr;
  // Listed after InitSend succeeded, so a call that could not start never enters the list.
  // OnSessionDestroyed takes it out again.
  if (!m_sessions.AddTail(call.Get())) return E_OUTOFMEMORY;
  *out = call.Detach();
  return S_OK;
}

HRESULT TRtavAgent::ReceiveProposal(IProposal* proposal, IRtavSession** out) {
  if (!proposal || !out) return E_POINTER;
  *out = nullptr;
  GUID service{};
  // The service is checked before a call object is made, so a proposal for something else costs
  // nothing and yields E_FAIL.
  if (FAILED(proposal->GetServiceUuid(&service)) || !IsCallService(service)) return E_FAIL;
  KVET::CComPtr<IRtavSessionInternal> call;
  HRESULT hr = NewCall(&call);
  if (FAILED(hr)) return hr;
  hr = call->InitRecv(this, proposal);
  if (FAILED(hr)) return hr;
  if (!m_sessions.AddTail(call.Get())) return E_OUTOFMEMORY;
  *out = call.Detach();
  return S_OK;
}

// Not supported. Out is not even cleared, so a caller must not read it after this call.
HRESULT TRtavAgent::SecurePlaceCall(const char16_t*, bool, IX509Certificate*, IX509Certificate*,
                                    IUnknown*, IRtavSession**, int32_t) {
  return E_NOTIMPL;
}

namespace {
// Shared by the two ways to get a conference: init is the step that differs, receiving a proposal
// or starting anew. The session reaches out only if init succeeds. Unlike two-party calls, it is
// not put into m_sessions.
template <class F>
HRESULT MakeMpSession(IRtavMpSession** out, F&& init) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComObject<TRtavMpSession>* made = nullptr;
  if (FAILED(KVET::CComObject<TRtavMpSession>::CreateInstance(&made)) || !made) return E_FAIL;
  // Takes the first reference before init runs, so a failing init releases the object.
  KVET::CComPtr<IRtavMpSessionInternal> session(static_cast<IRtavMpSessionInternal*>(made));
  const HRESULT hr = init(session.Get());
  if (FAILED(hr)) return hr;
  *out = session.Detach();
  return S_OK;
}
}  // namespace

HRESULT TRtavAgent::ReceiveMultipartyProposal(IProposal* proposal, IRtavMpSession** out) {
  // MakeMpSession checks out but knows nothing of the proposal, so it is checked here.
  if (!proposal) return E_POINTER;
  return MakeMpSession(out, [&](IRtavMpSessionInternal* s) { return s->InitRecv(this, proposal); });
}

HRESULT TRtavAgent::StartMultipartySession(const char16_t* name, bool video, IRtavMpSession** out) {
  return MakeMpSession(out, [&](IRtavMpSessionInternal* s) { return s->Init(this, name, video); });
}

// Follows the same steps as MakeMpSession: create, hold, initialize, then hand over.
HRESULT TRtavAgent::StartVmailSession(const char16_t* name, bool video, IRtavVmSession** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComObject<TRtavVmSession>* made = nullptr;
  if (FAILED(KVET::CComObject<TRtavVmSession>::CreateInstance(&made)) || !made) return E_FAIL;
  KVET::CComPtr<IRtavVmSessionInternal> session(static_cast<IRtavVmSessionInternal*>(made));
  const HRESULT hr = session->Init(this, name, video);
  if (FAILED(hr)) return hr;
  *out = session.Detach();
  return S_OK;
}

HRESULT TRtavAgent::OnSessionDestroyed(IRtavSessionInternal* session) {
  // A session that is not found is ignored, since a call can fail before it is ever listed.
  QUIB::POSITION pos = m_sessions.Find(session);
  if (pos) m_sessions.RemoveAt(pos);
  return S_OK;
}

HRESULT TRtavAgent::CreateProposal(const GUID& service, const char16_t* invitation,
                                   const char16_t* language, IProposal** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  IRendezvousChannel* channel = m_agentHelper.Channel();
  KVET::CComPtr<IProposal> proposal;
  // A missing channel, a failed request and an empty result all come back as E_FAIL.
  if (!channel || FAILED(channel->CreateProposal(service, &proposal)) || !proposal) return E_FAIL;
  // The results of the two setters are ignored: the proposal is returned even if a text was not
  // taken.
  proposal->SetInvitation(invitation);
  proposal->SetLanguage(language);
  *out = proposal.Detach();
  return S_OK;
}

// The interface id is ignored: out receives a TRtavConfImpl pointer as void*, and the caller must
// cast it back to exactly that type.
HRESULT TRtavAgent::CreateConfImpl(bool video, const IID&, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TRtavConfImpl* conference = nullptr;
  const HRESULT hr = m_engine->CreateConf(video, &conference);
  *out = conference;
  return hr;
}

// The void* result is a TRtavSessionImpl pointer whatever interface id is given. The conference
// must be null or come from CreateConfImpl, as the static_cast below does not check the type.
HRESULT TRtavAgent::CreateSessionImpl(IUnknown* conference, bool video, const IID&, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TRtavSessionImpl* call = nullptr;
  // The calls hand their engine conference over as its IUnknown base.
  const HRESULT hr =
      m_engine->CreateSession(static_cast<TRtavConfImpl*>(conference), video, &call);
  *out = call;
  return hr;
}

// --- What the sign-on session knows -----------------------------------------------

HRESULT TRtavAgent::GetNetworkInterface(bool publicAddress, char16_t** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  ISession* session = m_agentHelper.Session();
  if (!session) return E_FAIL;
  // The local address comes from the session itself, the public one from its instance 0. Failure
  // codes are folded into E_FAIL on both paths.
  if (!publicAddress) return SUCCEEDED(session->GetActualNetworkInterface(out)) ? S_OK : E_FAIL;
  KVET::CComPtr<IUser> instance;
  if (FAILED(session->GetInstanceInfo(0, &instance)) || !instance ||
      FAILED(instance->GetRealIpAddress(out, nullptr)))
    return E_FAIL;
  return S_OK;
}

HRESULT TRtavAgent::GetKuvHostAndPort(char16_t** host, int32_t* port) {
  // The host is a copy that passes to the caller; the helper keeps its own.
  if (!host || !port) return E_POINTER;
  *host = m_agentHelper.RelayHost().Copy();
  *port = m_agentHelper.RelayPort();
  return S_OK;
}

HRESULT TRtavAgent::GetTurnHostAndPort(char16_t** host, int32_t* port) {
  if (!host || !port) return E_POINTER;
  *host = m_agentHelper.TurnHost().Copy();
  *port = m_agentHelper.TurnPort();
  return S_OK;
}

HRESULT TRtavAgent::GetScreenName(char16_t** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  ISession* session = m_agentHelper.Session();
  return session ? session->GetScreenName(out) : E_UNEXPECTED;
}

HRESULT TRtavAgent::GetHostTime(int32_t* out) {
  // Without a session out keeps its old value, as nothing is written before E_UNEXPECTED.
  if (!out) return E_POINTER;
  ISession* session = m_agentHelper.Session();
  return session ? session->GetHostTime(out) : E_UNEXPECTED;
}

// Finds the location item, on the signed-on instance or else on the user, and parses its data into
// a TLV block. Out is written on success only.
HRESULT TRtavAgent::ReadLocationBlock(ITlvBlock** out) {
  ISession* session = m_agentHelper.Session();
  if (!session) return E_UNEXPECTED;
  KVET::CComPtr<IUser> instance, user;
  HRESULT hr = session->GetInstanceInfo(0, &instance);
  // Both lookups must succeed, even when the instance alone would supply the item.
  if (SUCCEEDED(hr)) hr = session->GetUserInfo(&user);
  if (FAILED(hr)) return hr;
  KVET::CComPtr<IPixoItem> item;
  hr = instance ? instance->GetPixoItem(kLocationItem, &item) : E_FAIL;
  // Falls back to the user when the instance has no such item, whether it reports that by a
  // failure or by a null item.
  if (FAILED(hr) || !item) hr = user ? user->GetPixoItem(kLocationItem, &item) : E_FAIL;
  if (FAILED(hr)) return hr;
  if (!item) return E_FAIL;
  KVET::CComPtr<IBuffer> data;
  hr = item->GetDataAsBuffer(&data);
  if (FAILED(hr) || !data) return FAILED(hr) ? hr : E_FAIL;
  // Rewinds so that parsing starts at the first byte, wherever an earlier reader left the buffer.
  data->SetPosition(0);
  KVET::CComPtr<ITlvBlock> block;
  hr = DwemCreateSimpleInstance(CLSID_TlvBlock, IID_ITlvBlock, reinterpret_cast<void**>(&block));
  if (SUCCEEDED(hr)) hr = block->Init(data, kUnbounded, kUnbounded);
  if (FAILED(hr)) return hr;
  *out = block.Detach();
  return S_OK;
}

// Builds the location text: for URI u, number n and carrier c it is u;x-zuk-tn=n;x-zuk-carrier=c
// within angle brackets.
HRESULT TRtavAgent::GetLocation(char16_t** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComPtr<ITlvBlock> block;
  HRESULT hr = ReadLocationBlock(&block);
  if (FAILED(hr)) return hr;
  QUIB::TBstr uri, number, carrier;
  hr = block->GetValueAsString(kLocationUriTlv, uri.GetBstrPtr());
  if (FAILED(hr)) return hr;
  // These two results are ignored on purpose of the format: a missing value leaves its text empty,
  // and its parameter is then left out.
  block->GetValueAsString(kPhoneNumberTlv, number.GetBstrPtr());
  block->GetValueAsString(kCarrierTlv, carrier.GetBstrPtr());
  QUIB::TBstr text(u"<");
  if (!text.TryAppend(uri)) return E_OUTOFMEMORY;
  if (!number.IsEmpty() && (!text.TryAppend(u";x-zuk-tn=") || !text.TryAppend(number)))
    return E_OUTOFMEMORY;
  if (!carrier.IsEmpty() && (!text.TryAppend(u";x-zuk-carrier=") || !text.TryAppend(carrier)))
    return E_OUTOFMEMORY;
  if (!text.TryAppend(u">")) return E_OUTOFMEMORY;
  *out = text.Detach();
  return S_OK;
}

HRESULT TRtavAgent::RequestNamedService(const char16_t* name, ITlvBlock* data,
                                        ITicketRequestor* requestor, IUnknown* context) {
  ISession* session = m_agentHelper.Session();
  return session ? session->RequestNamedService(name, data, requestor, context) : E_UNEXPECTED;
}

// The helper sends the report; this adds the type that marks it as call statistics.
HRESULT TRtavAgent::SendStats(IBuffer* report, bool immediate) {
  return m_agentHelper.SendStats(kCallStatsReport, report, immediate);
}

HRESULT TRtavAgent::GetProxyDescriptor(IProxyDescriptor** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  ISession* session = m_agentHelper.Session();
  return session ? session->GetProxy(out) : E_UNEXPECTED;
}

// --- Telephone numbers ------------------------------------------------------------

namespace {

// The keypad digit of an ASCII letter (either case).
char16_t KeypadDigit(char16_t letter) {
  // Indexed from "a", one digit per letter: "S" becomes "s", index 18, which is "7". The index is
  // not checked, so the argument must be an ASCII letter.
  static const char kKeys[] = "22233344455566677778889999";
  if (letter >= u'A' && letter <= u'Z') letter = static_cast<char16_t>(letter - u'A' + u'a');
  return static_cast<char16_t>(kKeys[letter - u'a']);
}

// A letter outside a-z (accented Latin, Greek, Cyrillic), which the runtime's ASCII
// classification does not know: the keypad has no digit for it.
bool IsForeignLetter(char16_t unit) {
  // 0x00D7 and 0x00F7 are the multiplication and division signs, which sit among the Latin
  // letters. Being no letters, they are dropped like punctuation instead of making the number
  // invalid.
  const bool latin = unit >= 0x00C0 && unit <= 0x024F && unit != 0x00D7 && unit != 0x00F7;
  return latin || (unit >= 0x0370 && unit <= 0x052F);
}

// Drops what is neither alphanumeric nor a leading "+", letters to keypad digits. False
// for a letter the keypad has no digit for.
bool CleanNumber(QUIB::TBstr& text) {
  // The loop header does not advance: after a Delete the next character has moved to i and must be
  // looked at too. For example, "+1 (212) 555-CALL" becomes "+12125552255".
  for (int i = 0; i < text.GetLength();) {
    const char16_t unit = text.GetAt(i);
    // Tested before the ASCII check, which would silently drop the letter and leave a different
    // number. The text may already be partly changed here.
    if (IsForeignLetter(unit)) return false;
    if (!quib_isualnum(unit)) {
      // The index counts after deletions, so "(+44" keeps its plus while the one in "44+" is
      // removed.
      if (unit == u'+' && i == 0) {
        ++i;
      } else {
        text.Delete(i, 1);
      }
      continue;
    }
    if (quib_isualpha(unit)) text.SetAt(i, KeypadDigit(unit));
    ++i;
  }
  return true;
}

// Accepts three characters ending in "11", such as "411", and the short numbers "0", "00" and
// "01".
bool IsServiceNumber(const QUIB::TBstr& text) {
  if (text.GetLength() == 3 && text.GetAt(1) == u'1' && text.GetAt(2) == u'1') return true;
  return text.Compare(u"0") == 0 || text.Compare(u"00") == 0 || text.Compare(u"01") == 0;
}

}  // namespace

// Brings a typed number into the form "+" and digits. The tests run from the most explicit form to
// the least, and their order matters: "0114420712" has ten digits but must be taken as an
// international call, giving "+4420712". What fits no form is E_INVALIDARG, with out left unset.
HRESULT TRtavAgent::NormalizePhoneNumber(const char16_t* number, char16_t** out) {
  if (!number || !out) return E_POINTER;
  QUIB::TBstr own;
  KVET::CComPtr<ITlvBlock> block;
  // Failure is acceptable: the user's own number is needed only to complete a seven-digit one.
  if (SUCCEEDED(ReadLocationBlock(&block))) block->GetValueAsString(kPhoneNumberTlv, own.GetBstrPtr());
  // "+1" and ten more characters make 12, the length of a full North American number.
  const bool northAmerican = own.GetLength() == 12 && own.Find(u"+1") == 0;
  QUIB::TBstr text(number);
  if (!CleanNumber(text)) return E_INVALIDARG;
  const int length = text.GetLength();
  QUIB::TBstr result;
  // The minimum of two rejects a lone "+", which matches none of the later forms either.
  if (length >= 2 && text.GetAt(0) == u'+') {
    result = text;
  } else if (length >= 4 && text.Find(u"011") == 0) {
    // Drops the "011" prefix: "011442071234567" becomes "+442071234567".
    result = QUIB::TBstr(u"+").Append(text.Mid(3));
  } else if (length == 11 && text.GetAt(0) == u'1') {
    // The country code is already there: "12125551234" becomes "+12125551234".
    result = QUIB::TBstr(u"+").Append(text);
  } else if (length == 10) {
    // Area code and number, so only the country code is missing.
    result = QUIB::TBstr(u"+1").Append(text);
  } else if (length == 7 && northAmerican) {
    // Borrows the area code from the user's own number: with "+12125550000", "5551234" becomes
    // "+12125551234".
    result = QUIB::TBstr(u"+1").Append(own.Mid(2, 3)).Append(text);
  } else if (IsServiceNumber(text)) {
    // Service numbers get the prefix too: "411" becomes "+1411".
    result = QUIB::TBstr(u"+1").Append(text);
  } else {
    return E_INVALIDARG;
  }
  *out = result.Detach();
  // A null text here means that building the result ran out of memory.
  return *out ? S_OK : E_OUTOFMEMORY;
}

// --- Engine pass-through ----------------------------------------------------------

HRESULT TRtavAgent::GetLibraryVersion(char16_t** name, int32_t* major, int32_t* minor) {
  // The methods here use m_engine unchecked, apart from IsCapabilitySupported, and so rely on a
  // successful FinalConstruct. The two nulls are version details not asked for.
  return m_engine->GetLibraryVersion(name, major, minor, nullptr, nullptr);
}
HRESULT TRtavAgent::IsCapabilitySupported(const GUID& capability) {
  // Without an engine the answer is S_FALSE, "not supported", which is not an error code.
  return m_engine ? m_engine->IsCapabilitySupported(capability) : S_FALSE;
}
// Starts the engine ahead of the first call.
HRESULT TRtavAgent::Preload() { return m_engine->Startup(); }
HRESULT TRtavAgent::SetIntConfigParam(RtavIntConfigParam id, int32_t value) {
  return m_engine->SetIntConfigParam(id, value);
}
HRESULT TRtavAgent::SetStringConfigParam(RtavStringConfigParam id, const char16_t* text) {
  return m_engine->SetStringConfigParam(id, text);
}
HRESULT TRtavAgent::GetPreviewWindow(const IID& iid, void** out) {
  return out ? m_engine->GetPreviewWindow(iid, out) : E_POINTER;
}
HRESULT TRtavAgent::Mute(bool on) { return m_engine->Mute(on); }
HRESULT TRtavAgent::IsMuted() { return m_engine->IsMuted(); }
HRESULT TRtavAgent::GetVolume(RtavAudioDevice device, int32_t* out) {
  // The flag selects the current volume (false) or the preferred one (true), so four agent methods
  // share two engine methods.
  return out ? m_engine->GetVolume(device, false, out) : E_POINTER;
}
HRESULT TRtavAgent::SetVolume(RtavAudioDevice device, int32_t level) {
  return m_engine->SetVolume(device, false, level);
}
HRESULT TRtavAgent::GetPreferredVolume(RtavAudioDevice device, int32_t* out) {
  return out ? m_engine->GetVolume(device, true, out) : E_POINTER;
}
HRESULT TRtavAgent::SetPreferredVolume(RtavAudioDevice device, int32_t level) {
  return m_engine->SetVolume(device, true, level);
}
HRESULT TRtavAgent::GetPreferredAudioDevice(RtavAudioDevice device, char16_t** out) {
  // The agent offers the preferred device only, so the flag is fixed to true here and in the
  // setter.
  return out ? m_engine->GetAudioDevice(device, true, out) : E_POINTER;
}
HRESULT TRtavAgent::SetPreferredAudioDevice(RtavAudioDevice device, const char16_t* name) {
  return m_engine->SetAudioDevice(device, true, name);
}
HRESULT TRtavAgent::GetVideoCaptureDevice(char16_t** out) {
  return out ? m_engine->GetVideoCaptureDevice(true, out) : E_POINTER;
}
HRESULT TRtavAgent::SetVideoCaptureDevice(const char16_t* name) {
  return m_engine->SetVideoCaptureDevice(true, name);
}
HRESULT TRtavAgent::GetTemporalSpatialTradeOff(int32_t* out) {
  return out ? m_engine->GetTemporalSpatialTradeOff(out) : E_POINTER;
}
HRESULT TRtavAgent::SetTemporalSpatialTradeOff(int32_t value) {
  return m_engine->SetTemporalSpatialTradeOff(value);
}
HRESULT TRtavAgent::GetMaxBitrate(int32_t* out) {
  return out ? m_engine->GetMaxBitrate(out) : E_POINTER;
}
HRESULT TRtavAgent::SetMaxBitrate(int32_t bitsPerSecond) {
  return m_engine->SetMaxBitrate(bitsPerSecond);
}
HRESULT TRtavAgent::GetEchoCancellation(bool* out) {
  return out ? m_engine->GetEchoCancellation(out) : E_POINTER;
}
HRESULT TRtavAgent::SetEchoCancellation(bool on) { return m_engine->SetEchoCancellation(on); }
HRESULT TRtavAgent::InvokeTuningWizard() { return m_engine->InvokeTuningWizard(); }
HRESULT TRtavAgent::SetSipIdentity(const char16_t* url, const char16_t* user,
                                   const char16_t* password, const char16_t* realm,
                                   const char16_t* proxy, int32_t period) {
  return m_engine->SetSipIdentity(url, user, password, realm, proxy, period);
}

}  // namespace ZOLT
