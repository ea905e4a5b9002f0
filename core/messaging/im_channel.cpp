/*
 * Sends and receives instant messages on one channel of a message manager, with a record per peer
 * in m_peers deciding what travels along with a message. Sending runs from SendMessage through
 * SendMessageEx and BuildExtraTlvs to the manager's SendTolv. In the other direction the manager
 * calls HandleTolv and the other Handle methods, which update the peer's record where needed and
 * then tell the listeners. A message to a peer without a record asks for a host acknowledgement,
 * and HandleHostAck then creates the record. Init must supply the manager before messages can be
 * sent or received, and going offline or shutting down ends all sessions.
 */
#include "core/messaging/im_channel.h"

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/messaging/secure_im.h"
#include "core/net/kemo.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TImChannel)

namespace {

constexpr uint16_t kTlvHostAck = 3;
constexpr uint16_t kTlvAutoResponse = 4;
constexpr uint16_t kTlvOffline = 6;
constexpr uint16_t kTlvBuddyIcon = 8;
constexpr uint16_t kTlvRequestIcon = 9;
constexpr uint16_t kTlvExtra = 10;
constexpr uint16_t kTlvEvents = 11;
constexpr uint16_t kTlvTargetInstance = 18;
constexpr uint16_t kTlvInstance = 19;
constexpr uint16_t kTlvTargetMarker = 21;
// Passed both when an IM is dumped for sending and when one is loaded on receipt, so the two
// directions must keep using the same value.
constexpr int32_t kImForm = 0;

// Flag bits and the empty TLVs they become, in the order they are written.
constexpr struct {
  ImFlags flag;
  uint16_t tag;
} kFlagTlvs[] = {{ImFlags_HostAck, kTlvHostAck},
                 {ImFlags_AutoResponse, kTlvAutoResponse},
                 {ImFlags_Offline, kTlvOffline},
                 {ImFlags_RequestIcon, kTlvRequestIcon},
                 {ImFlags_Extra, kTlvExtra}};

// Peers are looked up by this normalized key, so spellings of a name that normalize alike share
// one record. The spelling first given is kept separately in the record's name.
QUIB::TBstr KeyOf(const char16_t* name) {
  QUIB::TBstr key(name);
  key.Normalize();
  return key;
}

// Accepts a null block and reports the tag as absent, so callers need no check of their own.
bool Present(ITlvBlock* tlvs, int32_t tag) { return tlvs && tlvs->IsTagPresent(tag) == ZOLT_YES; }

const tagKemoCookie kZeroCookie{};

}  // namespace

// Creation fails unless the activity monitor exists and takes the timeout of 120000 ms, which is
// two minutes. HandleTolv and HandleClientEvent rely on this and use m_monitor without testing it.
HRESULT TImChannel::FinalConstruct() {
  if (FAILED(DwemCreateSimpleInstance(CLSID_ActivityMonitor, IID_IActivityMonitor,
                                      reinterpret_cast<void**>(&m_monitor))) ||
      !m_monitor || FAILED(m_monitor->SetConfiguration(kTypingTimeoutMs))) {
    return E_FAIL;
  }
  m_monitor->SetOwner(this);
  return S_OK;
}

void TImChannel::FinalRelease() {
  // The monitor loses its owner first, so OnIdle is not left as its target while the records are
  // being released.
  if (m_monitor) m_monitor->SetOwner(nullptr);
  // Gives back the one reference the list holds on each record; the array stores raw pointers and
  // does not do this itself.
  for (int32_t i = 0; i < m_peers.GetCount(); ++i) m_peers[i]->Release();
  m_peers.RemoveAll();
  if (m_manager) m_manager->OnChannelDestroyed(this);
  m_manager.Release();
  m_session.Release();
}

// --- Peer records ------------------------------------------------------------------

int32_t TImChannel::IndexOf(const QUIB::TBstr& key) const {
  for (int32_t i = 0; i < m_peers.GetCount(); ++i) {
    if (m_peers[i]->key.Compare(key.GetString()) == 0) return i;
  }
  return -1;
}

// Finds the peer's record by normalized key and, if asked, adds one with default flags. The
// pointer handed out is borrowed from m_peers, so a caller that goes on to notify listeners or
// send must hold its own reference, because the session can end meanwhile.
HRESULT TImChannel::GetSessionInfo(const char16_t* name, bool create, SImSessionInfo** out) {
  *out = nullptr;
  const QUIB::TBstr key = KeyOf(name);
  const int32_t index = IndexOf(key);
  if (index >= 0) {
    *out = m_peers[index];
    return S_OK;
  }
  if (!create) return E_FAIL;
  SImSessionInfo* info = new SImSessionInfo();
  if (!info) return E_OUTOFMEMORY;
  // This is the reference that belongs to m_peers. If Add fails, the Release below gives it back
  // and the record goes away.
  info->AddRef();
  info->key = key;
  info->name = name;
  if (m_peers.Add(info) < 0) {
    info->Release();
    return E_OUTOFMEMORY;
  }
  *out = info;
  return S_OK;
}

// The record leaves the list first and is released last, because the monitor still needs the
// pointer to find the typing task. The index must be current, as any removal shifts the ones after
// it.
void TImChannel::RemoveSession(int32_t index) {
  SImSessionInfo* info = m_peers[index];
  m_peers.RemoveAt(index);
  if (m_monitor) m_monitor->RemoveTask(info);
  info->Release();
}

HRESULT TImChannel::CreateSession(const char16_t* name) {
  SImSessionInfo* info = nullptr;
  return GetSessionInfo(name, true, &info);
}

// Creates the record when the peer has none, unlike the icon setters, which fail for an unknown
// peer.
HRESULT TImChannel::SetEventsFlag(const char16_t* name, bool supported) {
  SImSessionInfo* info = nullptr;
  HRESULT hr = GetSessionInfo(name, true, &info);
  if (FAILED(hr)) return hr;
  info->eventsSupported = supported;
  return S_OK;
}

HRESULT TImChannel::ResetReturnIconFlag(const char16_t* name) {
  SImSessionInfo* info = nullptr;
  if (FAILED(GetSessionInfo(name, false, &info))) return E_FAIL;
  info->requestReturn = true;
  return S_OK;
}

HRESULT TImChannel::IsBuddyIconNeeded(const char16_t* name, uint16_t* returnFlag) {
  SImSessionInfo* info = nullptr;
  // The result is ignored on purpose: an unknown peer leaves info null, which counts as needing
  // the icon descriptor and asking for the peer's in return.
  GetSessionInfo(name, false, &info);
  const bool requestReturn = !info || info->requestReturn;
  if (returnFlag) *returnFlag = requestReturn ? 1 : 0;
  // S_OK means a descriptor is due and S_FALSE means it is not, so callers must compare with S_OK;
  // SUCCEEDED would accept both.
  return !info || info->sendIcon || info->requestReturn ? S_OK : S_FALSE;
}

HRESULT TImChannel::SetBuddyIconFlags(const char16_t* name, bool sendIcon, bool requestReturn) {
  SImSessionInfo* info = nullptr;
  if (FAILED(GetSessionInfo(name, false, &info))) return E_FAIL;
  info->sendIcon = sendIcon;
  info->requestReturn = requestReturn;
  return S_OK;
}

HRESULT TImChannel::OnBuddyIconChange() {
  // Marks the descriptor as due again for known peers, so it goes out with the next message to
  // each. New records start with sendIcon already true.
  for (int32_t i = 0; i < m_peers.GetCount(); ++i) m_peers[i]->sendIcon = true;
  return S_OK;
}

// --- Parameters and preferences ----------------------------------------------------

HRESULT TImChannel::GetParams(TolvChannelParams* out) {
  if (!m_manager) return E_UNEXPECTED;
  return m_manager->GetChannelParams(kChannel, out);
}

HRESULT TImChannel::SetParams(const TolvChannelParams* params) {
  if (!m_manager) return E_UNEXPECTED;
  return m_manager->SetChannelParams(kChannel, params);
}

HRESULT TImChannel::GetRateMonitor(IRateMonitor** out) {
  if (!m_manager) return E_UNEXPECTED;
  return m_manager->GetTolvRateMonitor(out);
}

HRESULT TImChannel::SetQuilletCapabilities(IBuffer* capabilities) {
  m_capabilities = capabilities;
  return S_OK;
}

HRESULT TImChannel::GetPreference(ImChannelPreference id, int32_t* out) {
  // The id is used directly as an index into the two-element m_preferences, so this check also
  // keeps the access in range. A new preference needs a larger array as well as an entry here and
  // in SetPreference.
  if (id != ImChannelPreference_SendSessionEnd && id != ImChannelPreference_TargetInstance) {
    return E_INVALIDARG;
  }
  if (!out) return E_POINTER;
  *out = m_preferences[id];
  return S_OK;
}

HRESULT TImChannel::SetPreference(ImChannelPreference id, int32_t value) {
  if (id != ImChannelPreference_SendSessionEnd && id != ImChannelPreference_TargetInstance) {
    return E_INVALIDARG;
  }
  m_preferences[id] = value;
  return S_OK;
}

// --- Sending -----------------------------------------------------------------------

HRESULT TImChannel::CreateMessage(const char16_t* text, const char16_t* language, ImFlags flags,
                                  IIm** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComPtr<IImInternal> im;
  // The cookie generated here is stored in the message. SendMessageEx and SendClientError read it
  // back, which ties the transmission and any later error to this message.
  tagKemoCookie cookie{};
  if (!m_manager ||
      FAILED(DwemCreateSimpleInstance(CLSID_Im, IID_IImInternal, reinterpret_cast<void**>(&im))) ||
      !im || FAILED(im->Init(text, language, flags)) || FAILED(m_manager->GenerateCookie(&cookie)) ||
      FAILED(im->SetTolvCookie(cookie)) || FAILED(im->SetQuilletCapabilities(m_capabilities))) {
    return E_FAIL;
  }
  *out = im.Detach();
  return S_OK;
}

HRESULT TImChannel::SendMessage(const char16_t* name, const char16_t* text,
                                const char16_t* language, ImFlags flags, IUnknown* context) {
  KVET::CComPtr<IIm> im;
  if (FAILED(CreateMessage(text, language, flags, &im))) return E_FAIL;
  return SendMessageEx(name, im, context);
}

// Fills the extra block in a fixed order: the message's own TLVs, the empty flag TLVs, the icon
// descriptor if due, and last the target instance. For example, an auto-response sent to an
// offline peer arrives here with HostAck also set, so the loop writes tags 3, 4 and 6.
HRESULT TImChannel::BuildExtraTlvs(IIm* im, SImSessionInfo* info, ImFlags flags, bool iconDue,
                                   uint16_t returnFlag, IBuffer* extra) {
  KVET::CComPtr<IImInternal> internal;
  if (FAILED(im->QueryInterface(IID_IImInternal, reinterpret_cast<void**>(&internal))) ||
      FAILED(internal->DumpTolvTlvs(extra))) {
    return E_FAIL;
  }
  for (const auto& mapping : kFlagTlvs) {
    if ((flags & mapping.flag) && FAILED(KemoPutEmptyTlv(extra, mapping.tag))) return E_FAIL;
  }
  if (iconDue && FAILED(m_manager->DumpBuddyIconDesc(extra, returnFlag))) return E_FAIL;
  // The instance is known only after HandleTolv has read one from a received message; until then
  // it is -1 and nothing is written. With instance 3 this adds tag 18 holding 3, followed by an
  // empty tag 21.
  if (m_preferences[ImChannelPreference_TargetInstance] != 0 && info && info->instance != -1) {
    HRESULT hr = KemoPutU08Tlv(extra, kTlvTargetInstance, static_cast<uint8_t>(info->instance & 0xFF));
    if (SUCCEEDED(hr)) hr = KemoPutEmptyTlv(extra, kTlvTargetMarker);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT TImChannel::SendMessageEx(const char16_t* name, IIm* im, IUnknown* context) {
  if (!im) return E_POINTER;
  if (!m_manager) return E_UNEXPECTED;
  tagKemoCookie cookie{};
  ImFlags flags = 0;
  im->GetTolvCookie(&cookie);
  im->GetFlags(&flags);
  if (flags & ImFlags_NotSendable) return E_INVALIDARG;
  KVET::CComPtr<IBuffer> data;
  KVET::CComPtr<IBuffer> extra;
  if (FAILED(CreateBuffer(&data)) || FAILED(CreateBuffer(&extra)) ||
      FAILED(KemoDumpObject(im, data, kImForm))) {
    return E_FAIL;
  }
  SImSessionInfo* info = nullptr;
  GetSessionInfo(name, false, &info);
  // Without a record, or for an offline message, the bookkeeping waits for the host's
  // acknowledgement. The change is made to the local flags only; the IM keeps its own.
  if (!info || (flags & ImFlags_Offline)) flags |= ImFlags_HostAck;
  uint16_t returnFlag = 0;
  const bool iconDue = IsBuddyIconNeeded(name, &returnFlag) == S_OK;
  HRESULT hr = BuildExtraTlvs(im, info, flags, iconDue, returnFlag, extra);
  if (FAILED(hr)) return hr;
  KVET::CComPtr<SImSessionInfo> hold(info);  // a listener may end the session meanwhile
  hr = m_manager->SendTolv(kChannel, name, cookie, data, extra, context);
  // Acknowledged messages are skipped here because HandleHostAck does the same updates, and doing
  // both would count a message twice. A first message to a new peer is thus counted by the
  // acknowledgement, taking messagesSent from 0 to 1, while a later plain one is counted here.
  if (SUCCEEDED(hr) && !(flags & ImFlags_HostAck) && info) {
    ++info->messagesSent;
    info->lastInputState = InputState_None;
    // Cleared only after a successful send, so a failed message leaves the descriptor due for the
    // next one.
    if (iconDue) info->sendIcon = info->requestReturn = false;
  }
  return hr;
}

HRESULT TImChannel::SendClientError(const char16_t* name, IIm* im, ClientErrorCode code) {
  if (!im) return E_POINTER;
  if (!m_manager) return E_UNEXPECTED;
  tagKemoCookie cookie{};
  im->GetTolvCookie(&cookie);
  return m_manager->SendClientError(kChannel, name, cookie, code, nullptr);
}

// Sends a typing event only if the peer supports events and the state differs from the last one
// sent; otherwise it returns S_FALSE, which is not a failure. A sent message resets the stored
// state to none, so typing again afterwards produces a new event.
HRESULT TImChannel::SetInputState(const char16_t* name, InputState state) {
  SImSessionInfo* info = nullptr;
  if (FAILED(GetSessionInfo(name, false, &info))) return E_FAIL;
  if (!info->eventsSupported || info->lastInputState == state) return S_FALSE;
  if (!m_manager) return E_UNEXPECTED;
  HRESULT hr = m_manager->SendClientEvent(kChannel, info->name.GetString(), kZeroCookie,
                                          static_cast<uint16_t>(state));
  // Stored only on success, so the same state can be tried again after a failed send.
  if (SUCCEEDED(hr)) info->lastInputState = state;
  return hr;
}

// --- Ending sessions ----------------------------------------------------------------

HRESULT TImChannel::SendSessionEnd(SImSessionInfo* info) {
  if (!info->eventsSupported) return S_FALSE;
  HRESULT hr = SetInputState(info->name.GetString(), InputState_None);
  if (FAILED(hr)) return hr;
  if (m_preferences[ImChannelPreference_SendSessionEnd] != 0 && info->messagesSent > 0 &&
      m_manager) {
    return m_manager->SendClientEvent(kChannel, info->name.GetString(), kZeroCookie,
                                      kImSessionEndedEvent);
  }
  return S_OK;
}

// A name ends that peer's session, and a null or empty name ends them all. Ending an unknown
// session succeeds. The end events are best effort: their results are ignored and the records are
// removed regardless. Listeners are not told from here.
HRESULT TImChannel::EndSession(const char16_t* name) {
  if (name && *name) {
    const int32_t index = IndexOf(KeyOf(name));
    if (index < 0) return S_OK;
    KVET::CComPtr<SImSessionInfo> hold(m_peers[index]);
    SendSessionEnd(hold);
    // The index is looked up again because sending may have changed the list; the held reference
    // keeps the key readable even if the record is already gone from it.
    const int32_t now = IndexOf(hold->key);
    if (now >= 0) RemoveSession(now);
    return S_OK;
  }
  for (int32_t i = 0; i < m_peers.GetCount(); ++i) {
    KVET::CComPtr<SImSessionInfo> hold(m_peers[i]);
    SendSessionEnd(hold);
  }
  if (m_monitor) m_monitor->RemoveAllTasks();
  while (!m_peers.IsEmpty()) RemoveSession(m_peers.GetCount() - 1);
  return S_OK;
}

// --- Receiving ----------------------------------------------------------------------

HRESULT TImChannel::Init(ISession* session, ITolvManagerInternal* manager) {
  m_session = session;
  m_manager = manager;
  return S_OK;
}

// Translates the received TLVs into IM flags and updates the icon exchange in the record. It uses
// m_manager unchecked, relying on the test at the top of HandleTolv.
void TImChannel::ApplyReceivedTlvs(ITlvBlock* tlvs, IImInternal* im, SImSessionInfo* info) {
  ImFlags flags = 0;
  if (Present(tlvs, kTlvAutoResponse)) flags |= ImFlags_AutoResponse;
  if (Present(tlvs, kTlvOffline)) flags |= ImFlags_Offline;
  if (Present(tlvs, kTlvExtra)) flags |= ImFlags_Extra;
  BuddyIconDescription descriptor{};
  uint16_t returnFlag = 0;
  if (Present(tlvs, kTlvBuddyIcon) &&
      m_manager->ParseBuddyIconDesc(tlvs, &descriptor, &returnFlag) == S_OK) {
    flags |= ImFlags_BuddyIcon;
    im->SetBuddyIconDescription(&descriptor);
    // The peer's return flag says whether it wants our descriptor back. Having just received its
    // descriptor, we no longer need to ask for it.
    info->sendIcon = returnFlag != 0;
    info->requestReturn = false;
  }
  im->SetFlags(flags);
}

// Builds the IM, updates the sender's record and then notifies the listeners. The message is fully
// loaded and its time adjusted before the record is looked up, so one that cannot be read creates
// no session.
HRESULT TImChannel::HandleTolv(IUser* sender, const tagKemoCookie& cookie, IBuffer* channelData,
                               ITlvBlock* tlvs) {
  if (!sender || !channelData || !m_manager) return E_POINTER;
  KVET::CComPtr<IImInternal> im;
  if (FAILED(DwemCreateSimpleInstance(CLSID_Im, IID_IImInternal, reinterpret_cast<void**>(&im))) ||
      !im || FAILED(im->SetTolvCookie(cookie)) || FAILED(KemoLoadObject(im, channelData, kImForm)) ||
      FAILED(im->LoadTolvTlvs(tlvs))) {
    return E_FAIL;
  }
  if (m_session) {
    int32_t hostTime = 0;
    if (FAILED(m_session->GetHostTime(&hostTime)) || FAILED(im->AdjustTimestamp(hostTime))) {
      return E_FAIL;
    }
  }
  QUIB::TBstr name;
  SImSessionInfo* info = nullptr;
  if (FAILED(sender->GetScreenName(name.GetBstrPtr())) ||
      FAILED(GetSessionInfo(name.GetString(), true, &info))) {
    return E_FAIL;
  }
  // Keeps the record alive if the session is ended during the calls below.
  KVET::CComPtr<SImSessionInfo> hold(info);
  int32_t instance = 0;
  if (tlvs && tlvs->GetValueAsInteger(kTlvInstance, &instance) == S_OK) info->instance = instance;
  // An arriving message ends the sender's typing period, so the pending timeout is dropped and
  // OnIdle will not report it later.
  m_monitor->RemoveTask(info);
  ApplyReceivedTlvs(tlvs, im, info);
  ++info->messagesReceived;
  // An icon request is answered only for a peer we have already sent a message to.
  if (Present(tlvs, kTlvRequestIcon) && info->messagesSent > 0) {
    m_manager->SendBuddyIcon(name.GetString());
  }
  if (Present(tlvs, kTlvEvents)) info->eventsSupported = true;
  KVET::CComPtr<IImChannel> self(this);
  m_listeners.ForEach([&](IImChannelListener* listener) {
    listener->OnMessageReceived(self, sender, im);
  });
  return S_OK;
}

// Handles the session-end event and the typing states; higher event values are ignored with S_OK.
// A session end is only reported, and the record stays until EndSession removes it. Typing by a
// peer without a record still reaches the listeners, but no timeout is started for it.
HRESULT TImChannel::HandleClientEvent(const char16_t* name, const tagKemoCookie&, uint16_t event) {
  KVET::CComPtr<IImChannel> self(this);
  if (event == kImSessionEndedEvent) {
    m_listeners.ForEach([&](IImChannelListener* listener) { listener->OnSessionEnded(self, name); });
    return S_OK;
  }
  if (event > InputState_Typed) return S_OK;
  SImSessionInfo* info = nullptr;
  if (SUCCEEDED(GetSessionInfo(name, false, &info))) {
    if (event == InputState_None) {
      m_monitor->RemoveTask(info);
    } else if (m_monitor->AddTask(info, 0) == S_FALSE) {
      m_monitor->ReportActivity(info);
    }
  }
  const InputState state = event;
  m_listeners.ForEach(
      [&](IImChannelListener* listener) { listener->OnInputStateChange(self, name, state); });
  return S_OK;
}

HRESULT TImChannel::HandleClientError(const char16_t* name, const tagKemoCookie& cookie,
                                      uint16_t code, IBuffer* rest) {
  // Holds a reference to the channel across the notification, since a listener may release its
  // own.
  KVET::CComPtr<IImChannel> self(this);
  m_listeners.ForEach([&](IImChannelListener* listener) {
    listener->OnClientError(self, name, cookie, code, rest);
  });
  return S_OK;
}

HRESULT TImChannel::HandleHostError(const char16_t* name, const tagKemoCookie&, IUnknown* context,
                                    IError* error) {
  KVET::CComPtr<IImChannel> self(this);
  m_listeners.ForEach(
      [&](IImChannelListener* listener) { listener->OnHostError(self, name, context, error); });
  return S_OK;
}

HRESULT TImChannel::HandleHostAck(const char16_t* name, const tagKemoCookie&, IUnknown* context) {
  SImSessionInfo* info = nullptr;
  // The record is created here when the message was the first to this peer, because SendMessageEx
  // does not create one.
  if (FAILED(GetSessionInfo(name, true, &info))) return E_FAIL;
  ++info->messagesSent;
  info->lastInputState = InputState_None;
  info->sendIcon = info->requestReturn = false;
  KVET::CComPtr<IImChannel> self(this);
  m_listeners.ForEach(
      [&](IImChannelListener* listener) { listener->OnHostAck(self, name, context); });
  return S_OK;
}

HRESULT TImChannel::OnManagerStateChange(ITolvManagerInternal*, ConnectionState state, IError*) {
  // Ends the sessions only on going offline; other state changes leave the records alone.
  if (state == ConnectionState_Offline) EndSession(nullptr);
  return S_OK;
}

HRESULT TImChannel::OnManagerShutdown(ITolvManagerInternal*) {
  EndSession(nullptr);
  return S_OK;
}

// Called when a peer's typing has timed out; it reports the state as none, as if the peer had sent
// that event.
HRESULT TImChannel::OnIdle(IActivityMonitor* monitor, IUnknown* task) {
  KVET::CComPtr<IImChannel> self(this);
  for (int32_t i = 0; i < m_peers.GetCount(); ++i) {
    // The record itself is the task, so it is recognized by comparing interface pointers.
    if (static_cast<IUnknown*>(m_peers[i]) != task) continue;
    // The name is copied because a listener may end the session and free the record while it is
    // being notified. For the same reason the loop stops afterwards instead of reading the list
    // again.
    const QUIB::TBstr name = m_peers[i]->name;
    m_listeners.ForEach([&](IImChannelListener* listener) {
      listener->OnInputStateChange(self, name.GetString(), InputState_None);
    });
    break;
  }
  if (monitor) monitor->RemoveTask(task);
  return S_OK;
}

// --- Secure IMs ---------------------------------------------------------------------

HRESULT TImChannel::CmsServices(ICmsServices** out) {
  return DwemCreateSimpleInstance(CLSID_SecurityServices, IID_ICmsServices,
                                  reinterpret_cast<void**>(out));
}

// Signs first and encrypts second, so the signature travels inside the envelope. The IM is
// rewritten in place: its content becomes the signed bytes, that form is dumped to MIME again, and
// the encrypted result replaces it.
HRESULT TImChannel::EncryptMessage(IIm* im, IX509Certificate* signer, IX509Certificate* recipient,
                                   IX509Certificate* extra1, IX509Certificate* extra2) {
  if (!im || !signer || !recipient) return E_POINTER;
  KVET::CComPtr<ICmsServices> cms;
  HRESULT hr = CmsServices(&cms);
  if (FAILED(hr)) return hr;
  KVET::CComPtr<IBuffer> plain, signedBytes, inner, enveloped;
  if (FAILED(hr = DumpImToMime(im, &plain))) return hr;
  if (FAILED(hr = cms->SignMessage(plain, signer, &signedBytes))) return hr;
  if (FAILED(hr = SetSecureImContent(im, signedBytes))) return hr;
  if (FAILED(hr = DumpImToMime(im, &inner))) return hr;
  IX509Certificate* recipients[3] = {recipient, nullptr, nullptr};
  int32_t count = 1;
  // The optional certificates are packed without gaps. With only extra2 given, count is 2 and the
  // array holds recipient and extra2.
  if (extra1) recipients[count++] = extra1;
  if (extra2) recipients[count++] = extra2;
  if (FAILED(hr = cms->EncryptMessage(inner, count, recipients, &enveloped))) return hr;
  return SetSecureImContent(im, enveloped);
}

// Undoes EncryptMessage in reverse: decrypts, loads the inner MIME form into the IM, verifies the
// signed bytes found there, and loads the verified content. The IM is changed along the way.
HRESULT TImChannel::DecryptMessage(IIm* im, IX509Certificate** signer, int32_t* verifyStatus) {
  if (!im) return E_POINTER;
  if (signer) *signer = nullptr;
  KVET::CComPtr<ICmsServices> cms;
  HRESULT hr = CmsServices(&cms);
  if (FAILED(hr)) return hr;
  KVET::CComPtr<IBuffer> enveloped, opened, signedBytes, content;
  if (FAILED(hr = GetSecureImContent(im, &enveloped))) return hr;
  if (FAILED(hr = cms->DecryptMessage(enveloped, &opened))) return hr;
  if (FAILED(hr = LoadImFromMime(im, opened))) return hr;
  if (FAILED(hr = GetSecureImContent(im, &signedBytes))) return hr;
  KVET::CComPtr<IX509Certificate> who;
  const HRESULT verified = cms->VerifyMessage(signedBytes, &content, &who);
  // Written only once verification has been tried; earlier failures return without touching it.
  if (verifyStatus) *verifyStatus = verified;
  // A failed verification is tolerated as long as it yields the content. Without content there is
  // nothing to load, so the call fails even if verification reported success.
  if (!content) return FAILED(verified) ? verified : E_FAIL;
  hr = LoadImFromMime(im, content);
  if (FAILED(hr)) return hr;
  if (signer) *signer = who.Detach();
  // S_FALSE means the message was opened but its signature did not verify. Callers that need a
  // valid signature must test for S_OK or look at verifyStatus.
  return FAILED(verified) ? S_FALSE : S_OK;
}

}  // namespace ZOLT
