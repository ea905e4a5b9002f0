/*
 * Runs the audio and video side of a session on top of two optional agents, m_rtavAgent and
 * m_talkAgent; many methods choose their path by which of them exists. An outgoing call goes from
 * CreateSession through ChooseCall, which weighs local support against the peer's capabilities, to
 * a method that places the call and wraps it in an adapter for a new TQelAvSession. An incoming
 * proposal goes from Receive through CanTake and ReceiveAdapter to a new session or into a running
 * one. Settings arrive as VARIANT properties or stored preferences and end in the same typed
 * setters.
 */
#include "client/media/qel_av_manager.h"

#include <string.h>

#include <utility>

#include "client/conversations/qel_user.h"
#include "client/media/qel_av_session.h"
#include "client/media/qel_rtav_adapter.h"
#include "client/media/qel_rtav_mp_adapter.h"
#include "client/media/qel_talk_adapter.h"
#include "client/session/qel_capabilities_manager.h"
#include "client/session/qel_event_args.h"
#include "client/session/qel_secondary_sessions.h"
#include "client/session/qel_session_handle.h"
#include "interfaces/dwem_api.h"
#include "interfaces/media_rtav_mp.h"
#include "interfaces/media_rtav_session.h"
#include "interfaces/qel_events.h"
#include "interfaces/session_capabilities.h"
#include "runtime/alloc_string.h"

namespace QELOS {

namespace {

// The device preferences, in the order they are applied at start.
struct SDevicePreference {
  const char16_t* key;
  QelMediaDevice kind;
};
// One table serves two readers: Init applies each row in turn, and OnPreferenceChange applies the
// row whose key has changed. A row added here is picked up by both.
constexpr SDevicePreference kDevicePreferences[] = {
    {u"qelos.av.audio.inputDevice", QelMediaDevice_AudioInput},
    {u"qelos.av.audio.outputDevice", QelMediaDevice_AudioOutput},
    {u"qelos.av.video.inputDevice", QelMediaDevice_Video},
};
constexpr char16_t kAudioService[] = u"qelos.av.audio";
constexpr char16_t kVideoService[] = u"qelos.av.video";
// Parental-control bits that withhold audio (0x8), video (0x10) and both (0x400).
constexpr uint32_t kParentalAudio = 0x8;
constexpr uint32_t kParentalVideo = 0x10;
constexpr uint32_t kParentalAudioVideo = 0x400;
// What the talk agent is told once at start.
constexpr int32_t kTalkStartValue = 2;
constexpr uint32_t kRolloverInviteFlag = RtavMpInviteFlag_One;
// Both low bits together. CreateSession refuses flags only when the two are set at once: 0x1 or
// 0x2 alone passes, 0x3 does not.
constexpr int32_t kExclusiveFlags = 0x3;

RtavAudioDevice AgentDevice(QelMediaDevice kind) {
  // Whatever is not AudioInput maps to the output device, video included, so callers have to
  // branch off video before they get here.
  return kind == QelMediaDevice_AudioInput ? RtavAudioDevice_Input : RtavAudioDevice_Output;
}

// The length of a one-dimensional array VARIANT (0 for anything else).
uint32_t ListLength(const VARIANT& list) {
  // parray is a union member that means something only when VT_ARRAY is set, so the type is tested
  // first.
  if (!(list.vt & VT_ARRAY) || !list.parray || list.parray->cDims != 1) return 0;
  return list.parray->rgsabound[0].cElements;
}

// What the peer's record tells of the peer; an unknown peer, or one whose capabilities
// cannot be read, counts as able to take every kind of call.
struct SPeerSupport {
  // These defaults are the answer for an unknown peer: the early returns of ReadPeerSupport hand
  // them back untouched.
  bool video = true;
  bool rtpAudio = true;
  bool talk = true;
};

SPeerSupport ReadPeerSupport(TQelSessionHandle* session, const char16_t* name) {
  SPeerSupport peer;
  TQelPtr<TQelUser> user;
  if (FAILED(session->GetUser(name, user.Out())) || !user || !user->Record()) return peer;
  TQelPtr<IUuidSet> caps;
  if (FAILED(user->Record()->GetCapabilities(caps.Out())) || !caps) return peer;
  // ContainsUuid is compared with S_OK because a "no" may be a success code such as S_FALSE, which
  // SUCCEEDED would let through.
  peer.video = caps->ContainsUuid(RVID_RtcVideo) == S_OK;
  // A name beginning with '+' counts as able to take RTP audio even when its record lacks the
  // capability. The name is read unchecked, so it must not be null; CreateSession has refused null
  // and empty names by then.
  peer.rtpAudio = caps->ContainsUuid(RVID_RtcAudio) == S_OK || name[0] == u'+';
  peer.talk = caps->ContainsUuid(RVID_Talk) == S_OK;
  return peer;
}

}  // namespace

// --- Life ----------------------------------------------------------------------------

HRESULT TQelAvManager::Create(TQelSession* session, TQelAvManager** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  auto made = TQelPtr<TQelAvManager>::Adopt(new TQelAvManager());
  if (!made) return E_OUTOFMEMORY;
  const HRESULT hr = QelGuard([&] { return made->Init(session); });
  if (FAILED(hr)) return hr;
  *out = made.Detach();
  return S_OK;
}

HRESULT TQelAvManager::Init(TQelSession* session) {
  // Has to come first, as the lines after it use Handle() without a check.
  HRESULT hr = TQelSessionSubscriber::Init(session);
  if (FAILED(hr)) return hr;
  // The results are ignored on purpose of use: a missing agent is no failure of Init, and the
  // other methods test each pointer before they use it.
  Handle()->Secondary().GetRtavAgent(m_rtavAgent.Out());
  Handle()->Secondary().GetTalkAgent(m_talkAgent.Out());
  if (m_talkAgent) m_talkAgent->SetIntConfigParam(TalkIntConfigParam_Four, kTalkStartValue);
  hr = Handle()->GetDeviceManager(m_deviceManager.Out());
  if (FAILED(hr)) return hr;
  hr = m_deviceManager->AddListener(this);
  if (FAILED(hr)) return hr;
  for (const SDevicePreference& preference : kDevicePreferences)
    ApplyDevicePreference(preference.key, preference.kind);
  // Listening for preferences starts last, after the stored values have been applied by the loop
  // above. Later changes arrive through OnPreferenceChange.
  return TQelPreferencesListener::Init(session);
}

void TQelAvManager::FinalRelease() {
  // Undoes the AddListener of Init. The pointer is null when Init failed before it had a device
  // manager.
  if (m_deviceManager) m_deviceManager->RemoveListener(this);
  m_deviceManager.Reset();
}

TQelAvManager::~TQelAvManager() {
  m_talkAgent.Reset();
  m_rtavAgent.Reset();
}

HRESULT TQelAvManager::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // The three accepted identifiers give the same pointer, so comparing IUnknown pointers for
  // identity works. The listener interfaces are not answered here.
  if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IQelAvManager)
    return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IQelAvManager*>(this);
  return S_OK;
}

// --- Preferences and devices -----------------------------------------------------------

// A preference that cannot be read leaves the setting as it was.
void TQelAvManager::ApplyDevicePreference(const char16_t* key, QelMediaDevice kind) {
  TQelSessionHandle* session = Handle();
  if (!session) return;
  VARIANT value;
  DwemVarInit(&value);
  // The value is converted in place, so a preference stored as another type is used as text when
  // it can be converted.
  if (SUCCEEDED(session->GetPref(key, &value)) &&
      SUCCEEDED(DwemVarChangeType(&value, &value, VT_BSTR))) {
    // A null BSTR stands for an empty string, so it is passed on as one.
    const char16_t* name = value.bstrVal ? value.bstrVal : u"";
    if (kind == QelMediaDevice_Video)
      SetVideoDevice(name);
    else
      SetDevice(kind, name);
  }
  DwemVarClear(&value);
}

HRESULT TQelAvManager::OnPreferenceChange(IQelSession*, const char16_t* key, int32_t result) {
  // Only a change reported with S_OK is applied. Other results are passed over and still answered
  // with S_OK.
  if (result != S_OK || !key) return S_OK;
  const QUIB::TBstr changed(key);
  for (const SDevicePreference& preference : kDevicePreferences)
    if (changed.CompareNoCase(preference.key) == 0)
      ApplyDevicePreference(preference.key, preference.kind);
  return S_OK;
}

bool TQelAvManager::IsOnline() const {
  TQelSessionHandle* session = Handle();
  QelSessionState state = QelSessionState_Offline;
  // Without a session handle, or with a state that cannot be read, the client counts as offline.
  return session && session->GetState(&state) == S_OK && state == QelSessionState_Online;
}

HRESULT TQelAvManager::OnDeviceChange(IQelSession*, QelMediaDevice kind) {
  // Changes are announced only while online. This test also covers the unchecked Handle() below,
  // because IsOnline is false when there is no handle.
  if (!IsOnline()) return S_OK;
  // The event names the property that changed, so a listener can read it back with get_Property: a
  // change of AudioInput is announced as QelAvManagerProp_AudioInputDevice.
  const int32_t property = kind == QelMediaDevice_AudioInput    ? QelAvManagerProp_AudioInputDevice
                           : kind == QelMediaDevice_AudioOutput ? QelAvManagerProp_AudioOutputDevice
                                                                : QelAvManagerProp_VideoDevice;
  TQelEventArgs args;
  args.AddDispatch(this);
  args.AddI4(property);
  args.AddI4(0);
  Handle()->Events().FireEvent(QelEvent_OnAvManagerChange, args);
  return S_OK;
}

// --- Predicates ------------------------------------------------------------------------

HRESULT TQelAvManager::IsRtpAudioSupported() {
  // "No" is S_FALSE, which is a success code. Callers must compare with S_OK; a FAILED test would
  // take it for "yes".
  return m_rtavAgent && m_rtavAgent->IsCapabilitySupported(RVID_RtcAudio) == S_OK ? S_OK
                                                                                   : S_FALSE;
}
HRESULT TQelAvManager::IsRtpVideoSupported() {
  return m_rtavAgent && m_rtavAgent->IsCapabilitySupported(RVID_RtcVideo) == S_OK ? S_OK
                                                                                   : S_FALSE;
}
// The presence of the talk agent is enough; it is not asked for a capability.
HRESULT TQelAvManager::IsTalkSupported() { return m_talkAgent ? S_OK : S_FALSE; }

HRESULT TQelAvManager::IsRtpInitialized() {
  if (!m_rtavAgent) return E_FAIL;
  int32_t volume = 0;
  // Reading the output volume serves as a probe. The volume is thrown away and only the result
  // counts.
  return m_rtavAgent->GetVolume(RtavAudioDevice_Output, &volume);
}

// --- Settings --------------------------------------------------------------------------

HRESULT TQelAvManager::SetMute(bool on) {
  // Both agents are told when both can be. The talk agent's result then replaces the other one,
  // and m_mute changes only when the final result is a success. With neither agent E_FAIL remains.
  HRESULT hr = E_FAIL;
  if (m_rtavAgent && IsRtpInitialized() == S_OK) hr = m_rtavAgent->Mute(on);
  if (m_talkAgent) hr = m_talkAgent->Mute(on);
  if (SUCCEEDED(hr)) m_mute = on;
  return hr;
}

HRESULT TQelAvManager::GetMute(VARIANT_BOOL* out) {
  if (!out) return E_POINTER;
  *out = m_mute ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT TQelAvManager::SetVolume(QelMediaDevice kind, int32_t level) {
  // The A/V agent takes the volume only once it is initialised; until then the call falls through
  // to the talk agent. GetVolume makes the same choice, so both speak to the same agent as long as
  // that state holds.
  if (m_rtavAgent && IsRtpInitialized() == S_OK)
    return m_rtavAgent->SetVolume(AgentDevice(kind), level);
  if (!m_talkAgent) return E_FAIL;
  return kind == QelMediaDevice_AudioInput ? m_talkAgent->SetInputVolume(level)
                                           : m_talkAgent->SetOutputVolume(level);
}

HRESULT TQelAvManager::GetVolume(QelMediaDevice kind, int32_t* out) {
  if (!out) return E_POINTER;
  if (m_rtavAgent && IsRtpInitialized() == S_OK)
    return m_rtavAgent->GetVolume(AgentDevice(kind), out);
  if (!m_talkAgent) return E_FAIL;
  return kind == QelMediaDevice_AudioInput ? m_talkAgent->GetInputVolume(out)
                                           : m_talkAgent->GetOutputVolume(out);
}

HRESULT TQelAvManager::SetDevice(QelMediaDevice kind, const char16_t* name) {
  // Both agents get the name, and the talk agent's result decides when there is one. Its call
  // takes no kind, so m_talkDevice is a single name for input and output.
  HRESULT hr = m_rtavAgent ? m_rtavAgent->SetPreferredAudioDevice(AgentDevice(kind), name) : E_FAIL;
  if (m_talkAgent) {
    hr = m_talkAgent->SetAudioDevice(name);
    if (SUCCEEDED(hr) && !m_talkDevice.TryAssign(name ? name : u"")) return E_OUTOFMEMORY;
  }
  return hr;
}

HRESULT TQelAvManager::GetDevice(QelMediaDevice kind, char16_t** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // The A/V agent is asked first. With the talk agent alone the kind makes no difference, and the
  // caller gets a copy of the name SetDevice stored last.
  if (m_rtavAgent) return m_rtavAgent->GetPreferredAudioDevice(AgentDevice(kind), out);
  if (!m_talkAgent) return E_FAIL;
  *out = QuibAllocString(m_talkDevice.GetString());
  return *out ? S_OK : E_OUTOFMEMORY;
}

// The talk agent has no video: with one the setting counts as taken.
HRESULT TQelAvManager::SetVideoDevice(const char16_t* name) {
  const HRESULT hr = m_rtavAgent ? m_rtavAgent->SetVideoCaptureDevice(name) : E_FAIL;
  return m_talkAgent ? S_OK : hr;
}

HRESULT TQelAvManager::GetVideoDevice(char16_t** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  return m_rtavAgent ? m_rtavAgent->GetVideoCaptureDevice(out) : E_FAIL;
}

HRESULT TQelAvManager::GetDeviceList(QelMediaDevice kind, VARIANT* out) {
  TQelSessionHandle* session = Handle();
  if (!session) return E_UNEXPECTED;
  TQelPtr<TQelDeviceManager> devices;
  const HRESULT hr = session->GetDeviceManager(devices.Out());
  if (FAILED(hr)) return hr;
  return kind == QelMediaDevice_Video ? devices->GetVideoDevices(out)
                                      : devices->GetAudioDevices(kind, out);
}

HRESULT TQelAvManager::SetEchoCancellation(int16_t on) {
  // With no agent there is nothing to set. With both, the A/V agent goes first, and its failure
  // returns before the talk agent is touched.
  if (!m_rtavAgent && !m_talkAgent) return E_FAIL;
  HRESULT hr = S_OK;
  if (m_rtavAgent) {
    hr = m_rtavAgent->SetEchoCancellation(on != 0);
    if (FAILED(hr)) return hr;
  }
  if (m_talkAgent) hr = m_talkAgent->SetIntConfigParam(TalkIntConfigParam_EchoCancellation, on);
  return hr;
}

// A value the A/V agent cannot read counts as off.
HRESULT TQelAvManager::GetEchoCancellation(int16_t* out) {
  if (!out) return E_POINTER;
  *out = 0;
  // E_NOTIMPL tells that a talk agent exists but the value cannot be read from it; E_FAIL tells
  // that there is no agent at all.
  if (!m_rtavAgent) return m_talkAgent ? E_NOTIMPL : E_FAIL;
  bool on = false;
  if (FAILED(m_rtavAgent->GetEchoCancellation(&on))) on = false;
  *out = on ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT TQelAvManager::SetMaxBitrate(int32_t value) {
  HRESULT hr = E_FAIL;
  if (m_rtavAgent) {
    hr = m_rtavAgent->SetMaxBitrate(value);
    if (FAILED(hr)) return hr;
  }
  // A failure of the A/V agent has already returned above. A client with only the talk agent gets
  // S_OK though nothing is set, and one with neither gets E_FAIL.
  return m_talkAgent ? S_OK : hr;
}

HRESULT TQelAvManager::GetMaxBitrate(int32_t* out) {
  if (!out) return E_POINTER;
  if (m_rtavAgent) return m_rtavAgent->GetMaxBitrate(out);
  return m_talkAgent ? E_NOTIMPL : E_FAIL;
}

HRESULT TQelAvManager::SetTemporalSpatialTradeOff(int32_t value) {
  return m_rtavAgent ? m_rtavAgent->SetTemporalSpatialTradeOff(value) : E_FAIL;
}

HRESULT TQelAvManager::GetTemporalSpatialTradeOff(int32_t* out) {
  if (!out) return E_POINTER;
  return m_rtavAgent ? m_rtavAgent->GetTemporalSpatialTradeOff(out) : E_FAIL;
}

HRESULT TQelAvManager::GetLibraryVersion(char16_t** name, uint32_t* number) {
  if (!name || !number) return E_POINTER;
  *name = nullptr;
  *number = 0;
  if (!m_rtavAgent) return E_FAIL;
  // The two parts are packed into one number, major in the high 16 bits and minor in the low 16: 5
  // and 9 give 0x00050009, or 327689. The masks keep a large or negative minor from spilling into
  // the major half.
  int32_t major = 0;
  int32_t minor = 0;
  const HRESULT hr = m_rtavAgent->GetLibraryVersion(name, &major, &minor);
  if (FAILED(hr)) return hr;
  *number = (static_cast<uint32_t>(major) & 0xFFFFu) << 16 | (static_cast<uint32_t>(minor) & 0xFFFFu);
  return hr;
}

HRESULT TQelAvManager::NormalizePhoneNumber(const char16_t* number, char16_t** normalized) {
  if (!normalized) return E_POINTER;
  *normalized = nullptr;
  return m_rtavAgent ? m_rtavAgent->NormalizePhoneNumber(number, normalized) : E_FAIL;
}

// --- Properties --------------------------------------------------------------------------

namespace {

HRESULT TextOut(HRESULT hr, char16_t* raw, VARIANT* out) {
  // Takes over raw and frees it on each path, so callers must not free it again. A null raw gives
  // an empty string. The type is set only after the copy has succeeded, so on failure the VARIANT
  // stays VT_EMPTY as get_Property left it.
  if (FAILED(hr)) {
    QuibFreeString(raw);
    return hr;
  }
  out->bstrVal = QuibAllocString(raw ? raw : u"");
  QuibFreeString(raw);
  if (!out->bstrVal) return E_OUTOFMEMORY;
  out->vt = VT_BSTR;
  return hr;
}

HRESULT I4Out(HRESULT hr, int32_t value, VARIANT* out) {
  // On failure the VARIANT is left empty. On success hr itself is returned, so a success code
  // other than S_OK reaches the caller.
  if (FAILED(hr)) return hr;
  out->vt = VT_I4;
  out->lVal = value;
  return hr;
}

HRESULT BoolOut(HRESULT hr, int16_t value, VARIANT* out) {
  if (FAILED(hr)) return hr;
  out->vt = VT_BOOL;
  // Any nonzero value becomes VARIANT_TRUE, which is -1 and not 1.
  out->boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  return hr;
}

}  // namespace

HRESULT TQelAvManager::get_Property(QelAvManagerProp id, VARIANT* out) {
  if (!out) return E_POINTER;
  // The caller's VARIANT may be uninitialised, so it is zeroed to VT_EMPTY and not cleared. A
  // value it already held is not freed here.
  memset(out, 0, sizeof(*out));
  return QelGuard([&]() -> HRESULT {
    switch (id) {
      case QelAvManagerProp_AudioInputDevices:
        return GetDeviceList(QelMediaDevice_AudioInput, out);
      case QelAvManagerProp_AudioOutputDevices:
        return GetDeviceList(QelMediaDevice_AudioOutput, out);
      case QelAvManagerProp_VideoDevices:
        return GetDeviceList(QelMediaDevice_Video, out);
      case QelAvManagerProp_VoiceInputDevice:
      case QelAvManagerProp_VoiceOutputDevice:
      case QelAvManagerProp_AudioVoiceInputDevice:
      case QelAvManagerProp_AudioVoiceOutputDevice:
        // These known identifiers answer E_NOTIMPL, while one that no switch lists ends in
        // GetSettingProperty with E_INVALIDARG.
        return E_NOTIMPL;
      case QelAvManagerProp_LibraryVersion:
      case QelAvManagerProp_LibraryVersionNumber:
        return GetVersionProperty(id, out);
      default:
        return GetSettingProperty(id, out);
    }
  });
}

HRESULT TQelAvManager::GetVersionProperty(QelAvManagerProp id, VARIANT* out) {
  char16_t* name = nullptr;
  uint32_t number = 0;
  const HRESULT hr = GetLibraryVersion(&name, &number);
  // Both version properties come from one call that yields a name and a number. TextOut frees the
  // name on this path; the numeric path frees it itself, before looking at hr, so a failure leaks
  // nothing.
  if (id == QelAvManagerProp_LibraryVersion) return TextOut(hr, name, out);
  QuibFreeString(name);
  if (FAILED(hr)) return hr;
  out->vt = VT_UI4;
  out->ulVal = number;
  return hr;
}

HRESULT TQelAvManager::GetSettingProperty(QelAvManagerProp id, VARIANT* out) {
  char16_t* text = nullptr;
  int32_t value = 0;
  int16_t flag = 0;
  // Stays in place for an identifier without a case below and is then the answer.
  HRESULT hr = E_INVALIDARG;
  switch (id) {
    case QelAvManagerProp_Mute: {
      VARIANT_BOOL mute = VARIANT_FALSE;
      hr = GetMute(&mute);
      return BoolOut(hr, mute, out);
    }
    case QelAvManagerProp_InputVolume:
      hr = GetVolume(QelMediaDevice_AudioInput, &value);
      return I4Out(hr, value, out);
    case QelAvManagerProp_OutputVolume:
      hr = GetVolume(QelMediaDevice_AudioOutput, &value);
      return I4Out(hr, value, out);
    case QelAvManagerProp_AudioInputDevice:
      hr = GetDevice(QelMediaDevice_AudioInput, &text);
      return TextOut(hr, text, out);
    case QelAvManagerProp_AudioOutputDevice:
      hr = GetDevice(QelMediaDevice_AudioOutput, &text);
      return TextOut(hr, text, out);
    case QelAvManagerProp_TemporalSpatialTradeOff:
      hr = GetTemporalSpatialTradeOff(&value);
      return I4Out(hr, value, out);
    case QelAvManagerProp_MaxBitrate:
      hr = GetMaxBitrate(&value);
      return I4Out(hr, value, out);
    case QelAvManagerProp_EchoCancellation:
      hr = GetEchoCancellation(&flag);
      return BoolOut(hr, flag, out);
    case QelAvManagerProp_VideoDevice:
      hr = GetVideoDevice(&text);
      return TextOut(hr, text, out);
    default:
      return hr;
  }
}

namespace {

// The type each settable property takes; VT_EMPTY for the others.
VARTYPE PutType(QelAvManagerProp id) {
  // Doubles as the list of what may be set: put_Property refuses an identifier that gives
  // VT_EMPTY. A new setting needs a case here as well as in PutSetting.
  switch (id) {
    case QelAvManagerProp_Mute:
    case QelAvManagerProp_EchoCancellation:
      return VT_BOOL;
    case QelAvManagerProp_InputVolume:
    case QelAvManagerProp_OutputVolume:
    case QelAvManagerProp_TemporalSpatialTradeOff:
    case QelAvManagerProp_MaxBitrate:
      return VT_I4;
    case QelAvManagerProp_AudioInputDevice:
    case QelAvManagerProp_AudioOutputDevice:
    case QelAvManagerProp_VideoDevice:
      return VT_BSTR;
    default:
      return VT_EMPTY;
  }
}

}  // namespace

HRESULT TQelAvManager::put_Property(QelAvManagerProp id, VARIANT value) {
  const VARTYPE type = PutType(id);
  if (type == VT_EMPTY) return E_INVALIDARG;
  VARIANT converted;
  DwemVarInit(&converted);
  // Converted into a separate VARIANT, so the setters see one fixed type: the text "40" for a
  // volume arrives as the VT_I4 value 40. The caller's value is left alone.
  HRESULT hr = DwemVarChangeType(&converted, &value, type);
  if (FAILED(hr)) return hr;
  hr = QelGuard([&] { return PutSetting(id, converted); });
  DwemVarClear(&converted);
  return hr;
}

HRESULT TQelAvManager::PutSetting(QelAvManagerProp id, const VARIANT& value) {
  // Points into the converted VARIANT, which put_Property clears only after this method has
  // returned. For properties of another type it is an empty string that goes unused.
  const char16_t* text = value.vt == VT_BSTR && value.bstrVal ? value.bstrVal : u"";
  switch (id) {
    case QelAvManagerProp_Mute:
      return SetMute(value.boolVal != VARIANT_FALSE);
    case QelAvManagerProp_InputVolume:
      return SetVolume(QelMediaDevice_AudioInput, value.lVal);
    case QelAvManagerProp_OutputVolume:
      return SetVolume(QelMediaDevice_AudioOutput, value.lVal);
    case QelAvManagerProp_AudioInputDevice:
      return SetDevice(QelMediaDevice_AudioInput, text);
    case QelAvManagerProp_AudioOutputDevice:
      return SetDevice(QelMediaDevice_AudioOutput, text);
    case QelAvManagerProp_TemporalSpatialTradeOff:
      return SetTemporalSpatialTradeOff(value.lVal);
    case QelAvManagerProp_MaxBitrate:
      return SetMaxBitrate(value.lVal);
    case QelAvManagerProp_EchoCancellation:
      return SetEchoCancellation(value.boolVal);
    case QelAvManagerProp_VideoDevice:
      return SetVideoDevice(text);
    default:
      return E_INVALIDARG;
  }
}

// --- Outgoing sessions -----------------------------------------------------------------

// 0 when both audio device lists hold an entry; QEL_E_NO_AUDIO_DEVICE when one is empty.
HRESULT TQelAvManager::CheckAudioDevices() {
  // Input is checked before output, and the first problem ends the loop.
  for (QelMediaDevice kind : {QelMediaDevice_AudioInput, QelMediaDevice_AudioOutput}) {
    VARIANT list;
    DwemVarInit(&list);
    const HRESULT hr = GetDeviceList(kind, &list);
    const uint32_t length = ListLength(list);
    // The length is taken first and the list cleared before either return. A list that could not
    // be read gives its own error, not the one for a missing device.
    DwemVarClear(&list);
    if (FAILED(hr)) return hr;
    if (length == 0) return QEL_E_NO_AUDIO_DEVICE;
  }
  return S_OK;
}

HRESULT TQelAvManager::ChooseCall(const char16_t* name, bool video, TQelAvAdapter** out) {
  const bool localVideo = IsRtpVideoSupported() == S_OK;
  const bool localRtp = IsRtpAudioSupported() == S_OK;
  const bool localTalk = IsTalkSupported() == S_OK;
  const SPeerSupport peer = ReadPeerSupport(Handle(), name);
  if (video) {
    // A video call has no fallback to audio: missing support here is E_FAIL, and missing support
    // at the peer has its own code.
    if (!localVideo) return E_FAIL;
    if (!peer.video) return QEL_E_NOT_SUPPORTED_BY_PEER;
    return CreateRtav(name, true, out);
  }
  if (!localRtp && !localTalk) return E_FAIL;
  // RTP audio is tried before talk. When this client has both and the peer has only talk, this
  // test fails and the next one places a talk call.
  if (localRtp && peer.rtpAudio) return CreateRtav(name, false, out);
  if (localTalk && peer.talk) return CreateTalk(name, out);
  // No transport is shared at this point. A peer with neither kind is reported as the cause; when
  // each side has one but they differ, say talk here and RTP audio there, the result is E_FAIL.
  if (!peer.rtpAudio && !peer.talk) return QEL_E_NOT_SUPPORTED_BY_PEER;
  return E_FAIL;
}

HRESULT TQelAvManager::CreateSession(const char16_t* name, QelAvFlags flags, IQelAvSession** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if ((flags & kExclusiveFlags) == kExclusiveFlags) return E_NOTIMPL;
  if (!name || !*name) return E_INVALIDARG;
  TQelSessionHandle* session = Handle();
  if (!session) return E_UNEXPECTED;
  return QelGuard([&]() -> HRESULT {
    const bool video = (flags & QelAvFlags_Video) != 0;
    // The device check applies to audio calls only; a video call goes ahead without looking at the
    // audio lists.
    HRESULT hr = video ? S_OK : CheckAudioDevices();
    if (FAILED(hr)) return hr;
    TQelPtr<TQelAvAdapter> adapter;
    hr = ChooseCall(name, video, adapter.Out());
    if (FAILED(hr)) return hr;
    TQelAvSession* made = nullptr;
    // An outgoing session has no proposer, hence the null; Receive passes one. The session is
    // built round an adapter whose call has already been placed.
    hr = TQelAvSession::Create(session->Session(), adapter.Get(), nullptr, &made);
    if (FAILED(hr)) return hr;
    *out = made;
    return S_OK;
  });
}

HRESULT TQelAvManager::CreateMultipartySession(const char16_t* name, QelAvFlags flags,
                                               IQelAvSession** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (flags & QelAvFlags_Video) return E_NOTIMPL;
  TQelSessionHandle* session = Handle();
  if (!session) return E_UNEXPECTED;
  return QelGuard([&]() -> HRESULT {
    HRESULT hr = CheckAudioDevices();
    if (FAILED(hr)) return hr;
    // Conferences run on the A/V agent alone, so there is no talk fallback as in ChooseCall.
    if (IsRtpAudioSupported() != S_OK) return E_FAIL;
    TQelPtr<TQelAvAdapter> adapter;
    hr = CreateRtavMp(name, false, adapter.Out());
    if (FAILED(hr)) return hr;
    TQelAvSession* made = nullptr;
    hr = TQelAvSession::Create(session->Session(), adapter.Get(), nullptr, &made);
    if (FAILED(hr)) return hr;
    *out = made;
    return S_OK;
  });
}

HRESULT TQelAvManager::CreateRtav(const char16_t* name, bool video, TQelAvAdapter** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_rtavAgent) return E_UNEXPECTED;
  // PlaceCall takes an invitation context, so it is made first, while a failure still means that
  // no call has been placed. Whatever the failure was, it is reported as E_OUTOFMEMORY.
  TQelPtr<TQelAvSession::TInviteContext> context;
  HRESULT hr = TQelAvSession::TInviteContext::Create(name, u"", context.Out());
  if (FAILED(hr)) return E_OUTOFMEMORY;
  TQelPtr<IRtavSession> call;
  hr = m_rtavAgent->PlaceCall(name, video, context.Get(), call.Out(), 0);
  if (FAILED(hr)) return hr;
  TQelRtavAdapter* made = nullptr;
  // The true marks this side as the originator. ReceiveAdapter passes false, which starts the
  // adapter in the received-proposal state.
  hr = TQelRtavAdapter::Create(call.Get(), true, name, video, &made);
  *out = made;
  return hr;
}

HRESULT TQelAvManager::CreateRtavMp(const char16_t* name, bool video, TQelAvAdapter** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_rtavAgent) return E_UNEXPECTED;
  TQelPtr<IRtavMpSession> conference;
  HRESULT hr = m_rtavAgent->StartMultipartySession(name, video, conference.Out());
  if (FAILED(hr)) return hr;
  TQelRtavMpAdapter* made = nullptr;
  hr = TQelRtavMpAdapter::Create(conference.Get(), true, name, video, &made);
  *out = made;
  return hr;
}

HRESULT TQelAvManager::CreateTalk(const char16_t* name, TQelAvAdapter** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // ChooseCall gets here only after IsTalkSupported, but the agent is checked again so that the
  // method stands on its own.
  if (!m_talkAgent) return E_UNEXPECTED;
  TQelPtr<ITalkSession> call;
  HRESULT hr = m_talkAgent->PlaceCall(name, call.Out(), 0);
  if (FAILED(hr)) return hr;
  TQelTalkAdapter* made = nullptr;
  hr = TQelTalkAdapter::Create(call.Get(), true, name, &made);
  *out = made;
  return hr;
}

// --- Incoming proposals ----------------------------------------------------------------

// 0 when the client can take a proposal of service.
HRESULT TQelAvManager::CanTake(const GUID& service) {
  // Conferences with video are refused whatever the agents can do. A service not named here, which
  // includes both single and conference RTP audio, is judged by RTP audio support.
  if (service == RVID_MultiVideo) return S_FALSE;
  if (service == RVID_RtcVideo) return IsRtpVideoSupported();
  if (service == RVID_Talk) return IsTalkSupported();
  return IsRtpAudioSupported();
}

HRESULT TQelAvManager::ReceiveAdapter(IProposal* proposal, const GUID& service,
                                      const char16_t* name, TQelAvAdapter** out,
                                      bool* rollover) {
  // The agents are used below without a null check. That holds because Receive calls CanTake
  // first, and it answers S_OK only when the agent for the service exists.
  const bool video = service == RVID_RtcVideo || service == RVID_MultiVideo;
  HRESULT hr = S_OK;
  if (service == RVID_MultiAudio || service == RVID_MultiVideo) {
    TQelPtr<IRtavMpSession> conference;
    hr = m_rtavAgent->ReceiveMultipartyProposal(proposal, conference.Out());
    if (FAILED(hr)) return hr;
    TQelRtavMpAdapter* made = nullptr;
    hr = TQelRtavMpAdapter::Create(conference.Get(), false, name, video, &made);
    *out = made;
    if (FAILED(hr)) return hr;
    // The invitation's flags tell a fresh conference from one that replaces a running call. Only
    // this branch writes *rollover, so the caller has to set it to false beforehand, as Receive
    // does.
    uint32_t flags = 0;
    hr = conference->GetInviteFlags(&flags);
    *rollover = (flags & kRolloverInviteFlag) != 0;
    return hr;
  }
  if (service == RVID_Talk) {
    TQelPtr<ITalkSession> call;
    hr = m_talkAgent->ReceiveProposal(proposal, call.Out());
    if (FAILED(hr)) return hr;
    TQelTalkAdapter* made = nullptr;
    hr = TQelTalkAdapter::Create(call.Get(), false, name, &made);
    *out = made;
    return hr;
  }
  // What remains are the two-party RTP calls, audio or video as worked out at the top.
  TQelPtr<IRtavSession> call;
  hr = m_rtavAgent->ReceiveProposal(proposal, call.Out());
  if (FAILED(hr)) return hr;
  TQelRtavAdapter* made = nullptr;
  hr = TQelRtavAdapter::Create(call.Get(), false, name, video, &made);
  *out = made;
  return hr;
}

// The conference invitation of the user this client is in a call with.
HRESULT TQelAvManager::ReceiveRollover(const char16_t* name, TQelAvAdapter* adapter) {
  TQelPtr<IQelSecondarySession> found;
  // The running call is looked up by the inviting user's name. Without one the invitation fails
  // with the lookup's error and no new session is made.
  HRESULT hr = Handle()->Secondary().FindSecondarySession(QelSecondarySessionServiceId_Av, name,
                                                          found.Out());
  if (FAILED(hr)) return hr;
  TQelPtr<IQelAvSession> av;
  hr = found->QueryInterface(IID_IQelAvSession, av.OutVoid());
  // A query that succeeds but gives no pointer is turned into E_FAIL, so that a success code is
  // not returned for a rollover that did not happen.
  if (FAILED(hr) || !av) return FAILED(hr) ? hr : E_FAIL;
  // The cast holds only as long as the sessions found under the Av service are TQelAvSession
  // objects. Another class offering IQelAvSession there would break it.
  return static_cast<TQelAvSession*>(av.Get())->ReceiveRollover(adapter);
}

HRESULT TQelAvManager::Receive(IProposal* proposal, IUser* proposer) {
  if (!proposal) return E_POINTER;
  TQelSessionHandle* session = Handle();
  if (!session) return E_UNEXPECTED;
  return QelGuard([&]() -> HRESULT {
    GUID service{};
    HRESULT hr = proposal->GetServiceUuid(&service);
    if (FAILED(hr)) return hr;
    // Decided before the name is read or an adapter is made. A proposal turned away here ends with
    // the result of Reject, so a refusal that went through is not an error to the caller.
    if (CanTake(service) != S_OK) return proposal->Reject(0, nullptr);
    QUIB::TBstr name;
    hr = proposal->GetProposerName(name.GetBstrPtr());
    if (FAILED(hr)) return hr;
    TQelPtr<TQelAvAdapter> adapter;
    bool rollover = false;
    hr = ReceiveAdapter(proposal, service, name.GetString(), adapter.Out(), &rollover);
    if (FAILED(hr)) return hr;
    // The conference takes the place of a call that is already running, so no second session is
    // made and the peer permissions are not applied again.
    if (rollover) return ReceiveRollover(name.GetString(), adapter.Get());
    TQelAvSession* made = nullptr;
    hr = TQelAvSession::Create(session->Session(), adapter.Get(), proposer, &made);
    if (FAILED(hr)) return hr;
    // Holds the new session while the permissions are applied and lets this reference go when the
    // lambda returns.
    auto call = TQelPtr<TQelAvSession>::Adopt(made);
    const bool video = service == RVID_RtcVideo || service == RVID_MultiVideo;
    // A name beginning with '+' is a telephone number, let through while away.
    hr =
        session->Secondary().ApplyPeerPermissions(call.Get(), video ? kVideoService : kAudioService,
                                                  name.GetString(), name.GetString()[0] == u'+');
    // Other success codes are flattened to S_OK.
    return FAILED(hr) ? hr : S_OK;
  });
}

// --- Capabilities ----------------------------------------------------------------------

// A bit counts as set only when the session answers 0 for it (the capabilities
// manager's reading, so that both agree).
bool TQelAvManager::IsParentalBitSet(uint32_t bit) {
  return TQelCapabilitiesManager::IsParentalControlSet(GetSession(), bit);
}

HRESULT TQelAvManager::AddCapabilities(IUuidSet* set) {
  TQelSessionHandle* session = Handle();
  if (!session) return E_UNEXPECTED;
  if (!set) return E_POINTER;
  bool added = false;
  QelPermissions permission = QelPermissions_Ask;
  HRESULT hr = session->Secondary().GetPermissions(kVideoService, nullptr, &permission);
  if (FAILED(hr)) return hr;
  // Ask is enough to announce a capability; only Deny withholds it. Video needs both its own
  // parental bit and the combined one to be unset.
  if (permission != QelPermissions_Deny && IsRtpVideoSupported() == S_OK &&
      !IsParentalBitSet(kParentalVideo) && !IsParentalBitSet(kParentalAudioVideo)) {
    hr = set->AddUuid(RVID_RtcVideo);
    if (FAILED(hr)) return hr;
    added = true;
  }
  hr = session->Secondary().GetPermissions(kAudioService, nullptr, &permission);
  if (FAILED(hr)) return hr;
  if (permission != QelPermissions_Deny && !IsParentalBitSet(kParentalAudio)) {
    VARIANT outputs;
    DwemVarInit(&outputs);
    // Only output devices are counted, so a client without a microphone still announces audio,
    // although CheckAudioDevices asks for both kinds before it places a call.
    hr = GetDeviceList(QelMediaDevice_AudioOutput, &outputs);
    const uint32_t count = ListLength(outputs);
    DwemVarClear(&outputs);
    if (FAILED(hr)) return hr;
    if (count > 0) {
      if (IsRtpAudioSupported() == S_OK) {
        // The combined bit withholds only two-party RTP audio here. With 0x400 alone set, the set
        // still gets RVID_MultiAudio, and RVID_Talk when there is a talk agent.
        if (!IsParentalBitSet(kParentalAudioVideo)) hr = set->AddUuid(RVID_RtcAudio);
        if (SUCCEEDED(hr)) hr = set->AddUuid(RVID_MultiAudio);
        if (FAILED(hr)) return hr;
        added = true;
      }
      if (IsTalkSupported() == S_OK) {
        hr = set->AddUuid(RVID_Talk);
        if (SUCCEEDED(hr)) hr = set->AddUuid(RVID_AvailableForCall);
        // This branch has added RVID_AvailableForCall itself, so it returns before the shared
        // addition below.
        return FAILED(hr) ? hr : S_OK;
      }
    }
  }
  // Reached when talk was not announced: video alone or RTP audio is enough to be available for
  // calls. When nothing was added, the set is left as it came and the answer is S_OK.
  if (added) hr = set->AddUuid(RVID_AvailableForCall);
  return FAILED(hr) ? hr : S_OK;
}

}  // namespace QELOS
