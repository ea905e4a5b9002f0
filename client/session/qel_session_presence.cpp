// TQelSession's own presence: the profile kept as an IM object and published through the
// locate manager (the away message is in qel_session_away.cpp), the idle time and the
// automatic idle away message, appear offline and IM forwarding written into the own
// instance record.
#include "client/conversations/qel_im.h"
#include "client/session/qel_conversations.h"
#include "client/session/qel_event_args.h"
#include "client/session/qel_instance.h"
#include "client/session/qel_session.h"
#include "interfaces/class_ids.h"
#include "interfaces/contacts_locate_manager.h"
#include "interfaces/dwem_api.h"
#include "interfaces/session_user.h"
#include "runtime/alloc_string.h"

namespace QELOS {

namespace {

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

// A copy of a kept IM as VT_DISPATCH.
HRESULT CopyIm(TQelIm* im, VARIANT* out) {
  if (!out) return E_POINTER;
  DwemVarClear(out);
  if (!im) return QEL_E_NOT_FOUND;
  // Hands out a clone, so that changes made to it do not reach the IM the session keeps. The
  // clone's reference passes to the VARIANT.
  TQelIm* copy = nullptr;
  HRESULT hr = im->Clone(&copy);
  if (FAILED(hr)) return hr;
  out->vt = VT_DISPATCH;
  out->pdispVal = static_cast<IQelIm*>(copy);
  return S_OK;
}

}  // namespace

// An unset preference counts as host based. The answer is S_OK or S_FALSE, so it has to be
// compared with S_OK: SUCCEEDED would be true for both.
HRESULT TQelSession::IsHostBasedProfile() {
  return ReadBoolOr(u"qelos.general.localProfileStorage", false) ? S_FALSE : S_OK;
}

// The order matters: the value is converted and, unless noPublish is set, published before
// m_profile is replaced. A failure in either step leaves the old profile in place and fires no
// event. The locate answers pass noPublish because their text came from the host;
// SetProfileFromPrefs passes noPrefEvent because its value came from the preference.
HRESULT TQelSession::SetProfile(const VARIANT& value, bool noPublish, bool noPrefEvent) {
  TQelIm* made = nullptr;
  HRESULT hr = VariantToIm(value, &made, nullptr);
  if (FAILED(hr)) return hr;
  auto im = TQelPtr<TQelIm>::Adopt(made);
  if (!noPublish) {
    hr = SetLocateMessage(LocateInfoType_Profile, im.Get());
    if (FAILED(hr)) return hr;
  }
  m_profile = std::move(im);
  TQelEventArgs args;
  // If the argument cannot be added, the event is left out but the profile stays changed.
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
  // A profile being fetched is reported as pending before the connection is looked at. The online
  // check applies to a host-based profile; a locally stored one can be read offline.
  if (PendingOwnLocates(LocateInfoType_Profile) > 0) return E_PENDING;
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
  // An empty preference is not published over the profile the host keeps.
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
  // A 0 is sent even when idle time is not disclosed, so that an idle time sent earlier ends. Both
  // a new record for the core and the own instance's record take the value.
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
    // The away message is ended here just when idleAway is set, and the empty VARIANT stands for
    // no message.
    if (m_conversations && m_conversations->idleAway &&
        ReadBoolOr(u"qelos.idle.autoExitAway", true))
      SetAwayMessage(none, false, false, false);
    return;
  }
  // The automatic away message depends on disclosure too: without it the method ends here.
  if (!disclose) return;
  bool enterAway = true;
  // A preference that cannot be read counts as off, although enterAway starts as true.
  if (FAILED(ReadBool(u"qelos.idle.enterAway", enterAway)) || !enterAway) return;
  VARIANT message;
  DwemVarInit(&message);
  if (SUCCEEDED(GetPref(u"qelos.idle.message", &message))) SetAwayMessage(message, true, false, false);
  DwemVarClear(&message);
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
  // Without an own instance the choice is kept in m_appearOffline and no record is sent.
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
  // Turning it on gives 0x100. Turning it off gives 1 if an away message is still set and 0 if
  // not, so the away state is not lost.
  const int32_t status = on ? kStatusAppearOffline : (HasAwayMessage() ? kStatusAway : 0);
  record->SetStatus(status);
  if (m_ownInstance && m_ownInstance->Record()) m_ownInstance->Record()->SetStatus(status);
  return SendOwnRecord(m_coreSession.Get(), record.Get());
}

HRESULT TQelSession::SetImfActive(bool on) {
  IUser* own = m_ownInstance ? m_ownInstance->Record() : nullptr;
  uint32_t flags = 0;
  if (!own || !m_coreSession || FAILED(own->GetFlags(&flags)) || !(flags & kFlagImfAllowed))
    return E_UNEXPECTED;
  // The whole flag word is written, so the other bits are carried over: 0x200 becomes 0x80200 when
  // turned on and 0x200 again when turned off. A request that changes nothing returns S_FALSE
  // before anything is sent.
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
  // out is emptied before value is read, so the two must not be the same VARIANT.
  DwemVarClear(out);
  TQelIm* made = nullptr;
  HRESULT hr = VariantToIm(value, &made, nullptr);
  auto im = TQelPtr<TQelIm>::Adopt(made);
  if (FAILED(hr) || !im) return E_INVALIDARG;
  BSTR text = nullptr;
  hr = im->Dump(&text);
  if (FAILED(hr)) return hr;
  out->vt = VT_BSTR;
  // The string from Dump is handed over, not copied.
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
  // With a failed conversion made stays null and im adopts nothing; the later steps look at hr
  // before using made.
  if (SUCCEEDED(hr)) hr = CreateIm(nullptr, nullptr, &made);
  auto im = TQelPtr<IQelIm>::Adopt(made);
  // The cast down holds because CreateIm makes a TQelIm.
  if (SUCCEEDED(hr)) hr = static_cast<TQelIm*>(made)->Load(text.bstrVal ? text.bstrVal : u"");
  DwemVarClear(&text);
  if (FAILED(hr)) return hr;
  out->vt = VT_DISPATCH;
  // Detach passes the reference on, so im does not release it at the end.
  out->pdispVal = im.Detach();
  return S_OK;
}

}  // namespace QELOS
