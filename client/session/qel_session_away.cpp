// The session's away message: kept as an IM, published through the locate service
// while online, and used by the conversations as their automatic answer (once per
// conversation and away text). Session property 7.
#include "client/conversations/qel_im.h"
#include "client/conversations/qel_im_session.h"
#include "client/session/qel_conversations.h"
#include "client/session/qel_event_args.h"
#include "client/session/qel_session.h"
#include "interfaces/contacts_locate_manager.h"
#include "interfaces/class_ids.h"
#include "interfaces/contacts_mime_blob.h"
#include "interfaces/dwem_api.h"
#include "interfaces/session_user.h"

namespace QELOS {

namespace {

constexpr char16_t kAwayKeyFormat[] = u"qelos.away.messages.%d";
constexpr int32_t kLocateAway = 2;
constexpr int32_t kLocateProfile = 1;

// Whether two optional IMs are the same message.
bool SameIm(TQelIm* a, TQelIm* b) {
  // With a null on either side only two nulls are equal: null against null gives true, null
  // against an IM gives false.
  if (!a || !b) return a == b;
  return a->Compare(b) == 0;
}

}  // namespace

TQelConversations::~TQelConversations() {
  // The pointer is raw but counted: SetAwayMessage stores it with Detach, so the reference has to
  // be given back here.
  if (away) away->Release();
}

// Turns a host value into an IM the caller must release. S_OK with a null *out means "no message":
// an empty variant, an empty string or an empty IM.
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
      auto held = TQelPtr<IQelIm>::Adopt(made);
      return TQelIm::FromUnknown(made, out);
    }
    case VT_DISPATCH: {
      if (!value.pdispVal) return E_POINTER;
      TQelIm* im = nullptr;
      HRESULT hr = TQelIm::FromUnknown(value.pdispVal, &im);
      if (FAILED(hr)) return hr;
      if (im->IsEmpty() == S_OK) {
        im->Release();
        return S_OK;
      }
      *out = im;
      return S_OK;
    }
    case VT_I4: {
      // A number picks a stored message: 3 with kAwayKeyFormat reads "qelos.away.messages.3".
      // Without a format numbers are refused.
      if (!keyFormat) return E_UNEXPECTED;
      QUIB::TBstr key;
      if (!key.Format(keyFormat, value.lVal)) return E_OUTOFMEMORY;
      VARIANT stored;
      DwemVarInit(&stored);
      HRESULT hr = GetPref(key.GetString(), &stored);
      if (FAILED(hr)) return hr;
      if (stored.vt != VT_DISPATCH || !stored.pdispVal) {
        DwemVarClear(&stored);
        return E_UNEXPECTED;
      }
      // The stored value is an object by now and the format is null, so the recursion goes one
      // level deep at most.
      hr = VariantToIm(stored, out, nullptr);
      DwemVarClear(&stored);
      return hr;
    }
    default:
      return E_UNEXPECTED;
  }
}

bool TQelSession::HasAwayMessage() const { return m_conversations && m_conversations->away; }

// Converts the value, publishes it if online, then stores it and tells the host. keepOnly stops
// after publishing; noPublish skips the publishing.
HRESULT TQelSession::SetAwayMessage(const VARIANT& value, bool idleAway, bool keepOnly,
                                    bool noPublish) {
  TQelConversations* registry = Conversations();
  if (!registry) return E_OUTOFMEMORY;
  TQelIm* made = nullptr;
  HRESULT hr = VariantToIm(value, &made, kAwayKeyFormat);
  if (FAILED(hr)) return hr;
  auto im = TQelPtr<TQelIm>::Adopt(made);
  if (!keepOnly) {
    // The same message with the same idle flag changes nothing, and an idle message never replaces
    // one already set. RepublishAwayMessage passes keepOnly to get past both tests, since it sends
    // the message already held.
    if (registry->idleAway == idleAway && SameIm(made, registry->away)) return S_OK;
    if (idleAway && registry->away) return S_OK;
  }
  if (!noPublish) {
    // Only setting an idle message can be hidden; clearing one has a null made and is still
    // published.
    const bool hidden = idleAway && made && ReadBoolOr(u"qelos.idle.hideAwayStatus", false);
    ConnectionState state = ConnectionState_Offline;
    if (!hidden && m_coreSession) {
      hr = m_coreSession->GetState(&state);
      if (FAILED(hr)) return hr;
      if (state == ConnectionState_RatesReceived || state == ConnectionState_Online) {
        // Publishing comes before storing, so a failure here leaves the previous message and idle
        // flag in place.
        hr = SetLocateMessage(kLocateAway, made);
        if (FAILED(hr)) return hr;
      }
    }
  }
  if (keepOnly) return S_OK;
  if (registry->away) registry->away->Release();
  // Detach moves the reference into the registry, so im no longer releases it on return.
  registry->away = im.Detach();
  registry->idleAway = idleAway;
  ClearAutoResponses();
  TQelEventArgs args;
  args.AddI4(QelSessionProp_AwayMessage);
  // Fired last, so a handler that reads the property back finds the new message and flag.
  m_events.FireEvent(QelEvent_OnPropertyChange, args);
  return S_OK;
}

HRESULT TQelSession::GetAwayMessage(VARIANT* out) {
  if (!out) return E_POINTER;
  // While a locate of the user's own away message is outstanding the answer is E_PENDING, even if
  // a message is held.
  if (PendingOwnLocates(LocateInfoType_AwayMessage) > 0) return E_PENDING;
  if (!HasAwayMessage()) return QEL_E_NOT_FOUND;
  TQelIm* copy = nullptr;
  // The host gets a copy, so its edits don't reach the message the session keeps.
  HRESULT hr = m_conversations->away->Clone(&copy);
  if (FAILED(hr)) return hr;
  out->vt = VT_DISPATCH;
  out->pdispVal = static_cast<IQelIm*>(copy);
  return S_OK;
}

// S_FALSE means automatic answers are off, yet the message is handed out with a reference all the
// same; callers must release it in both cases. An empty preference counts as on.
HRESULT TQelSession::GetAutoResponse(TQelIm** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!HasAwayMessage()) return E_FAIL;
  VARIANT respond;
  DwemVarInit(&respond);
  HRESULT hr = GetPref(u"qelos.away.autoRespond", &respond);
  if (SUCCEEDED(hr) && respond.vt != VT_EMPTY) hr = DwemVarChangeType(&respond, &respond, VT_BOOL);
  if (FAILED(hr)) return hr;
  const bool on = respond.vt == VT_EMPTY || respond.boolVal != VARIANT_FALSE;
  DwemVarClear(&respond);
  m_conversations->away->AddRef();
  *out = m_conversations->away;
  return on ? S_OK : S_FALSE;
}

HRESULT TQelSession::RepublishAwayMessage() {
  if (!HasAwayMessage()) return S_OK;
  VARIANT kept;
  DwemVarInit(&kept);
  kept.vt = VT_DISPATCH;
  // Borrowed without a reference, so kept must not be cleared: that would release the registry's
  // own one.
  kept.pdispVal = static_cast<IQelIm*>(m_conversations->away);
  return SetAwayMessage(kept, m_conversations->idleAway, true, false);
}

void TQelSession::ClearAutoResponses() {
  if (!m_conversations) return;
  for (auto& entry : m_conversations->ims) entry.second->ClearAutoResponse();
}

// A null im sends a null blob, which is how SetAwayMessage passes on a cleared message.
HRESULT TQelSession::SetLocateMessage(int32_t type, TQelIm* im) {
  IManager* manager = m_coreManagers[kLocateManager];
  TQelPtr<ILocateManager> locate;
  if (!manager || FAILED(manager->QueryInterface(IID_ILocateManager, locate.OutVoid())) || !locate)
    return E_UNEXPECTED;
  TQelPtr<IMimeBlob> blob;
  if (im) {
    BSTR raw = nullptr;
    if (FAILED(im->GetConvertedText(kTextZukRtfMimeType, &raw))) return E_INVALIDARG;
    QUIB::TBstr text;
    text.Attach(raw);
    HRESULT hr = DwemCreateSimpleInstance(CLSID_MimeBlob, IID_IMimeBlob, blob.OutVoid());
    if (SUCCEEDED(hr)) hr = blob->SetDataAsString(text.GetString(), kTextZukRtfMimeType);
    if (FAILED(hr)) return hr;
  }
  // Only the profile can be host based: type 2 always gets flags 0, type 1 gets
  // LocateInfoFlag_HostBased unless local storage is preferred.
  const bool hostBased =
      type == kLocateProfile && !ReadBoolOr(u"qelos.general.localProfileStorage", false);
  const LocateInfoFlags flags = hostBased ? LocateInfoFlag_HostBased : 0;
  return locate->SetUserInfo(static_cast<LocateInfoType>(type), blob.Get(), flags);
}

}  // namespace QELOS
