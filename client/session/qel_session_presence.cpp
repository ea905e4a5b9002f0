// TQelSession's own presence: the away message and the profile kept as IM objects and
// published through the locate manager, the idle time and the automatic idle away
// message, appear offline and IM forwarding written into the own instance record.
#include "client/conversations/qel_im.h"
#include "client/session/qel_event_args.h"
#include "client/session/qel_instance.h"
#include "client/session/qel_session.h"
#include "interfaces/class_ids.h"
#include "interfaces/contacts_locate_manager.h"
#include "interfaces/contacts_mime_blob.h"
#include "interfaces/dwem_api.h"
#include "interfaces/session_user.h"
#include "runtime/alloc_string.h"

namespace QELOS {

namespace {

constexpr const char16_t kAwayMessagesFormat[] = u"qelos.away.messages.%d";
constexpr const char16_t kProfileKey[] = u"qelos.general.profile";
// Status values of the own instance record.
constexpr int32_t kStatusAppearOffline = 0x100;
constexpr int32_t kStatusAway = 1;
// User flags of the own instance record: forwarding allowed, forwarding on.
constexpr uint32_t kFlagImfAllowed = 0x200;
constexpr uint32_t kFlagImfActive = 0x80000;

HRESULT NewUserRecord(TQelPtr<IUser>& record) {
  HRESULT hr = DwemCreateSimpleInstance(CLSID_User, IID_IUser, record.OutVoid());
  return FAILED(hr) || !record ? E_UNEXPECTED : S_OK;
}

// The key of a numbered stored IM (the format takes one integer).
QUIB::TBstr NumberedKey(const char16_t* format, int32_t number) {
  QUIB::TBstr key;
  if (!key.Format(format, static_cast<int>(number))) key.Empty();
  return key;
}

bool SameIm(TQelIm* a, TQelIm* b) {
  if (!a || !b) return a == b;
  return a->Compare(b) == 0;
}

}  // namespace

HRESULT TQelSession::VariantToIm(const VARIANT& value, TQelIm** out, const char16_t* keyFormat) {
  if (!out) return E_POINTER;
  *out = nullptr;
  switch (value.vt) {
    case VT_EMPTY:
      return S_OK;
    case VT_BSTR: {
      if (!value.bstrVal || !*value.bstrVal) return S_OK;
      IQelIm* made = nullptr;
      HRESULT hr = CreateIm(value.bstrVal, nullptr, &made);
      if (FAILED(hr)) return hr;
      *out = static_cast<TQelIm*>(made);
      return S_OK;
    }
    case VT_DISPATCH: {
      if (!value.pdispVal) return E_POINTER;
      TQelIm* im = nullptr;
      HRESULT hr = TQelIm::FromUnknown(value.pdispVal, &im);
      if (FAILED(hr)) return E_UNEXPECTED;
      TQelPtr<TQelIm> held(im);
      BSTR text = nullptr;
      const bool empty = FAILED(im->get_Text(&text)) || !text || !*text;
      QuibFreeString(text);
      if (!empty) *out = held.Detach();
      return S_OK;
    }
    case VT_I4: {
      if (!keyFormat) return E_UNEXPECTED;
      VARIANT stored;
      DwemVarInit(&stored);
      HRESULT hr = GetPref(NumberedKey(keyFormat, value.lVal).GetString(), &stored);
      if (SUCCEEDED(hr))
        hr = stored.vt == VT_DISPATCH && stored.pdispVal ? VariantToIm(stored, out, nullptr)
                                                          : E_UNEXPECTED;
      DwemVarClear(&stored);
      return hr;
    }
    default:
      return E_UNEXPECTED;
  }
}

HRESULT TQelSession::SetLocateMessage(int32_t type, TQelIm* im) {
  TQelPtr<ILocateManager> locate;
  IManager* manager = m_coreManagers[kLocateManager];
  if (!manager || FAILED(manager->QueryInterface(IID_ILocateManager, locate.OutVoid())) || !locate)
    return E_UNEXPECTED;
  TQelPtr<IMimeBlob> blob;
  if (im) {
    BSTR text = nullptr;
    if (FAILED(im->GetConvertedText(kTextZukRtfMimeType, &text))) return E_INVALIDARG;
    HRESULT hr = DwemCreateSimpleInstance(CLSID_MimeBlob, IID_IMimeBlob, blob.OutVoid());
    if (SUCCEEDED(hr) && !blob) hr = E_OUTOFMEMORY;
    if (SUCCEEDED(hr)) hr = blob->SetDataAsString(text ? text : u"", kTextZukRtfMimeType);
    QuibFreeString(text);
    if (FAILED(hr)) return hr;
  }
  const LocateInfoFlags flags =
      type == LocateInfoType_Profile && IsHostBasedProfile() == S_OK ? LocateInfoFlag_HostBased : 0;
  return locate->SetUserInfo(static_cast<LocateInfoType>(type), blob.Get(), flags);
}

HRESULT TQelSession::SetAwayMessage(const VARIANT& value, bool idleAway, bool keepOnly,
                                    bool noPublish) {
  TQelIm* made = nullptr;
  HRESULT hr = VariantToIm(value, &made, kAwayMessagesFormat);
  if (FAILED(hr)) return hr;
  TQelPtr<TQelIm> im(made);
  if (!keepOnly) {
    if (idleAway == m_idleAway && SameIm(im.Get(), m_awayMessage.Get())) return S_OK;
    // An idle away message never replaces one the host set.
    if (idleAway && m_awayMessage) return S_OK;
  }
  if (!noPublish && !(idleAway && im && ReadBoolOr(u"qelos.idle.hideAwayStatus", false))) {
    ConnectionState state = ConnectionState_Offline;
    hr = m_coreSession ? m_coreSession->GetState(&state) : E_UNEXPECTED;
    if (FAILED(hr)) return hr;
    if (state == ConnectionState_RatesReceived || state == ConnectionState_Online) {
      hr = SetLocateMessage(LocateInfoType_AwayMessage, im.Get());
      if (FAILED(hr)) return hr;
    }
  }
  if (keepOnly) return S_OK;
  m_awayMessage.Reset(im.Detach());
  m_idleAway = idleAway;
  TQelEventArgs args;
  if (args.AddI4(QelSessionProp_AwayMessage)) m_events.FireEvent(QelEvent_OnPropertyChange, args);
  return S_OK;
}

namespace {

// A copy of a kept IM as VT_DISPATCH.
HRESULT CopyIm(TQelIm* im, VARIANT* out) {
  if (!out) return E_POINTER;
  DwemVarClear(out);
  if (!im) return QEL_E_NOT_FOUND;
  TQelIm* copy = nullptr;
  HRESULT hr = im->Clone(&copy);
  if (FAILED(hr)) return hr;
  out->vt = VT_DISPATCH;
  out->pdispVal = static_cast<IQelIm*>(copy);
  return S_OK;
}

}  // namespace

HRESULT TQelSession::GetAwayMessage(VARIANT* out) {
  if (!out) return E_POINTER;
  if (m_pendingAway > 0) return E_PENDING;
  return CopyIm(m_awayMessage.Get(), out);
}

HRESULT TQelSession::IsHostBasedProfile() {
  return ReadBoolOr(u"qelos.general.localProfileStorage", false) ? S_FALSE : S_OK;
}

HRESULT TQelSession::SetProfile(const VARIANT& value, bool noPublish, bool noPrefEvent) {
  TQelIm* made = nullptr;
  HRESULT hr = VariantToIm(value, &made, nullptr);
  if (FAILED(hr)) return hr;
  TQelPtr<TQelIm> im(made);
  if (!noPublish) {
    hr = SetLocateMessage(LocateInfoType_Profile, im.Get());
    if (FAILED(hr)) return hr;
  }
  m_profile.Reset(im.Detach());
  TQelEventArgs args;
  if (args.AddI4(QelSessionProp_Profile)) m_events.FireEvent(QelEvent_OnPropertyChange, args);
  if (!noPrefEvent) {
    TQelEventArgs pref;
    if (pref.AddBstr(kProfileKey) && pref.AddI4(S_OK))
      m_events.FireEvent(QelEvent_OnPreferenceChange, pref);
  }
  return S_OK;
}

HRESULT TQelSession::GetProfile(VARIANT* out) {
  if (!out) return E_POINTER;
  if (m_pendingProfile > 0) return E_PENDING;
  if (IsHostBasedProfile() == S_OK) {
    ConnectionState state = ConnectionState_Offline;
    if (!m_coreSession || FAILED(m_coreSession->GetState(&state)) ||
        state != ConnectionState_Online)
      return QEL_E_NOT_ONLINE;
  }
  return CopyIm(m_profile.Get(), out);
}

HRESULT TQelSession::SetProfileFromPrefs() {
  VARIANT value;
  DwemVarInit(&value);
  HRESULT hr = GetPref(kProfileKey, &value);
  if (FAILED(hr)) return hr;
  if (IsHostBasedProfile() == S_OK && value.vt == VT_EMPTY) return S_FALSE;
  hr = SetProfile(value, false, true);
  DwemVarClear(&value);
  if (FAILED(hr)) {
    TQelEventArgs args;
    if (args.AddBstr(kProfileKey) && args.AddI4(hr))
      m_events.FireEventDeferred(QelEvent_OnPreferenceError, args);
  }
  return hr;
}

// Idle.

void TQelSession::OnIdleStateChanged(int32_t seconds) {
  if (!m_coreSession) return;
  TKeepAlive alive(this);
  const bool disclose = ReadBoolOr(u"qelos.privacy.discloseIdleTime", false);
  if (disclose || seconds == 0) {
    TQelPtr<IUser> record;
    if (FAILED(NewUserRecord(record))) return;
    record->SetIdleTime(seconds);
    if (m_ownInstance && m_ownInstance->Record()) m_ownInstance->Record()->SetIdleTime(seconds);
    m_coreSession->UpdateInstanceInfo(record.Get());
  }
  if (seconds == 0) {
    VARIANT none;
    DwemVarInit(&none);
    if (m_idleAway && ReadBoolOr(u"qelos.idle.autoExitAway", true))
      SetAwayMessage(none, false, false, false);
    return;
  }
  if (!disclose) return;
  bool enterAway = true;
  if (FAILED(ReadBool(u"qelos.idle.enterAway", enterAway)) || !enterAway) return;
  VARIANT message;
  DwemVarInit(&message);
  if (SUCCEEDED(GetPref(u"qelos.idle.message", &message))) SetAwayMessage(message, true, false, false);
  DwemVarClear(&message);
}

// At the start-up of the locate connection: the appear-offline status asserted again and
// a kept away message published again.
HRESULT TQelSession::RepublishOwnPresence() {
  if (m_appearOffline) AssertAppearOffline(true);
  if (!m_awayMessage) return S_OK;
  return SetLocateMessage(LocateInfoType_AwayMessage, m_awayMessage.Get());
}

// Appear offline and IM forwarding.

namespace {

HRESULT SendOwnRecord(ISession* core, IUser* record) {
  return FAILED(core->UpdateInstanceInfo(record)) ? E_FAIL : S_OK;
}

}  // namespace

HRESULT TQelSession::SetAppearOffline(bool on) {
  if (on == m_appearOffline) return S_FALSE;
  m_appearOffline = on;
  if (m_ownInstance) {
    HRESULT hr = AssertAppearOffline(on);
    if (FAILED(hr)) return hr;
  }
  TQelEventArgs args;
  if (args.AddI4(QelSessionProp_AppearOffline)) m_events.FireEvent(QelEvent_OnPropertyChange, args);
  return S_OK;
}

HRESULT TQelSession::AssertAppearOffline(bool on) {
  if (!m_coreSession) return E_UNEXPECTED;
  TQelPtr<IUser> record;
  if (FAILED(NewUserRecord(record))) return E_UNEXPECTED;
  const int32_t status = on ? kStatusAppearOffline : (m_awayMessage ? kStatusAway : 0);
  record->SetStatus(status);
  if (m_ownInstance && m_ownInstance->Record()) m_ownInstance->Record()->SetStatus(status);
  return SendOwnRecord(m_coreSession.Get(), record.Get());
}

HRESULT TQelSession::SetImfActive(bool on) {
  IUser* own = m_ownInstance ? m_ownInstance->Record() : nullptr;
  uint32_t flags = 0;
  if (!own || !m_coreSession || FAILED(own->GetFlags(&flags)) || !(flags & kFlagImfAllowed))
    return E_UNEXPECTED;
  const uint32_t changed = on ? flags | kFlagImfActive : flags & ~kFlagImfActive;
  if (changed == flags) return S_FALSE;
  TQelPtr<IUser> record;
  if (FAILED(NewUserRecord(record))) return E_UNEXPECTED;
  record->SetFlags(changed);
  own->SetFlags(changed);
  HRESULT hr = SendOwnRecord(m_coreSession.Get(), record.Get());
  if (FAILED(hr)) return hr;
  TQelEventArgs args;
  if (args.AddI4(QelSessionProp_ImfActive)) m_events.FireEvent(QelEvent_OnPropertyChange, args);
  return S_OK;
}

// Serialised IMs.

HRESULT TQelSession::SerializeIm(const VARIANT& value, VARIANT* out) {
  if (!out) return E_POINTER;
  DwemVarClear(out);
  TQelIm* made = nullptr;
  HRESULT hr = VariantToIm(value, &made, nullptr);
  TQelPtr<TQelIm> im(made);
  if (FAILED(hr) || !im) return E_INVALIDARG;
  BSTR text = nullptr;
  hr = im->Dump(&text);
  if (FAILED(hr)) return hr;
  out->vt = VT_BSTR;
  out->bstrVal = text;
  return S_OK;
}

HRESULT TQelSession::DeserializeIm(const VARIANT& value, VARIANT* out) {
  if (!out) return E_POINTER;
  DwemVarClear(out);
  VARIANT text;
  DwemVarInit(&text);
  HRESULT hr = DwemVarChangeType(&text, &value, VT_BSTR);
  IQelIm* made = nullptr;
  if (SUCCEEDED(hr)) hr = CreateIm(nullptr, nullptr, &made);
  TQelPtr<IQelIm> im(made);
  if (SUCCEEDED(hr)) hr = static_cast<TQelIm*>(made)->Load(text.bstrVal ? text.bstrVal : u"");
  DwemVarClear(&text);
  if (FAILED(hr)) return hr;
  out->vt = VT_DISPATCH;
  out->pdispVal = im.Detach();
  return S_OK;
}

}  // namespace QELOS
