// TQelImSession: sending an IM (events 600 and 601 around the hand-off to the
// transport, the personality's items and the buddy-icon request on the way), the host
// user's typing state and segment counting.
#include "client/conversations/qel_im_session.h"
#include "client/conversations/qel_pixo_utils.h"
#include "client/conversations/qel_user.h"
#include "client/session/qel_security_manager.h"
#include "client/session/qel_session.h"
#include "interfaces/dwem_api.h"
#include "interfaces/qel_types.h"

namespace QELOS {

namespace {

// Content that only a direct connection can carry: anything but images by
// reference and plain formatting.
constexpr unsigned kStandardContentMask = 0xDFFFFFFEu;

// The buddy-art item types a personality puts on an outgoing IM, in order.
constexpr PixoItemType kPersonalityTypes[] = {1, 12, 131, 129, 136, 5, 7};
// The first of the session's properties that hand out the own buddy-art items.
constexpr int32_t kOwnPixoPropertyBase = 10000;

// True when the IM has no text and needs one (its flags lack "not on the channel").
bool MissingText(TQelIm* im) {
  unsigned flags = 0;
  if (FAILED(im->GetFlags(&flags))) flags = 0;
  return im->IsEmpty() == S_OK && !(flags & QelImFlag_NotOnChannel);
}

}  // namespace

HRESULT TQelImSession::SendIm(IQelIm* im) {
  return QelGuard([&]() -> HRESULT {
    if (!im) return E_POINTER;
    TQelIm* own = nullptr;
    HRESULT hr = TQelIm::FromUnknown(im, &own);
    if (FAILED(hr)) return hr;
    auto held = TQelPtr<TQelIm>::Adopt(own);
    return SendIm(own, false);
  });
}

HRESULT TQelImSession::SendIm(TQelIm* im, bool autoResponse) {
  if (!GetSession()) return E_UNEXPECTED;
  if (MissingText(im)) return E_INVALIDARG;
  TQelIm* cloneA = nullptr;
  HRESULT hr = im->Clone(&cloneA);
  if (FAILED(hr)) return hr;
  auto first = TQelPtr<TQelIm>::Adopt(cloneA);
  TKeepAlive alive(this);
  if (cloneA->DoNotSend()) {
    FireNotSent(cloneA);
    return S_OK;
  }
  bool handled = false;
  hr = PrepareToSend(cloneA, autoResponse, handled);
  if (FAILED(hr) || handled) return hr;
  TQelIm* cloneB = nullptr;
  hr = cloneA->Clone(&cloneB);
  if (FAILED(hr)) return hr;
  auto second = TQelPtr<TQelIm>::Adopt(cloneB);
  hr = SendOnTransport(cloneA);
  if (FAILED(hr)) return hr;
  FireIm(QelEvent_OnImSent, m_peer.Get(), cloneB);
  m_sent = true;
  return S_OK;
}

// Steps before the transport: the away message's macros, event 600 and the host's
// disposition, the rich-text form. handled: the host took the IM over (601 fired).
HRESULT TQelImSession::PrepareToSend(TQelIm* clone, bool autoResponse, bool& handled) {
  if (autoResponse) {
    QUIB::TBstr name = m_peer ? m_peer->Name() : QUIB::TBstr();
    HRESULT hr = ExpandAutoresponseMacros(clone, name);
    if (FAILED(hr)) return hr;
    hr = clone->SetFlags(QelImFlag_AutoResponse);
    if (FAILED(hr)) return hr;
  }
  if (clone->IsSegmented() == S_OK) clone->LockText();
  FireIm(QelEvent_OnImSending, m_peer.Get(), clone);
  clone->UnlockText();
  const HRESULT disposition = clone->Disposition();
  if (disposition == QEL_E_IM_HANDLED) {
    FireIm(QelEvent_OnImSent, m_peer.Get(), clone);
    handled = true;
    return S_OK;
  }
  if (disposition != S_OK) return disposition;
  if (MissingText(clone)) return QEL_E_IM_DISCARDED;
  if (clone->IsText() == S_OK && FAILED(clone->ConvertToMimeType(kTextZukRtfMimeType)))
    return E_INVALIDARG;
  return S_OK;
}

HRESULT TQelImSession::SendOnTransport(TQelIm* im) {
  unsigned content = 0;
  if (m_state != kDimOnline && SUCCEEDED(im->GetContentFlags(&content)) &&
      (content & kStandardContentMask))
    return QEL_E_BAD_INPUT;
  switch (m_state) {
    case kImOnline:
    case kImDimProposalSent:
    case kImDimProposalReceived:
    case kImDimConnecting:
      return SendImStandard(im);
    case kDimOnline:
      return SendImDirectIm(im);
    case kChatOnline:
      return SendImChat(im);
    default:
      return QEL_E_INVALID_SESSION_STATE;
  }
}

HRESULT TQelImSession::SendImStandard(TQelIm* im) {
  if (!GetSession() || !m_channel) return E_UNEXPECTED;
  IIm* core = im->CoreIm();
  if (!core) return E_POINTER;
  // The personality's items are decoration: a message goes out without them.
  ApplyPersonalityToIm(core);
  HRESULT hr = ApplyBuddyIconStateToIm(core);
  if (FAILED(hr)) return hr;
  if (m_secure && FAILED(hr = EncryptIm(core))) return hr;
  hr = m_channel->SendMessageEx(m_peerName.GetString(), core, static_cast<IQelIm*>(im));
  if (FAILED(hr)) return hr;
  if (m_peer && m_participants.Find(m_peerName.GetString()) < 0) {
    m_participants.Add(m_peer.Get());
    FireParticipant(QelEvent_OnParticipantJoined, m_peer.Get(), true);
  }
  return S_OK;
}

// Signed with the own signing certificate and enveloped for the peer's encryption
// certificate, the peer's gateway certificate and the own gateway certificate (when
// there are such).
HRESULT TQelImSession::EncryptIm(IIm* im) {
  TQelSession* session = GetSession();
  TQelSecurityManager* security = session ? session->SecurityManager() : nullptr;
  if (!m_secure || !m_peer || !m_channel || !security || !m_peerUser) return E_UNEXPECTED;
  TQelPtr<IX509Certificate> signing;
  TQelPtr<IX509Certificate> gateway;
  HRESULT hr = security->GetCerts(nullptr, signing.Out(), gateway.Out());
  if (FAILED(hr)) return hr;
  TQelPtr<IX509Certificate> peerEncryption;
  TQelPtr<IX509Certificate> peerGateway;
  hr = m_peerUser->GetCerts(peerEncryption.Out(), nullptr, nullptr);
  if (FAILED(hr)) return hr;
  // The gateway certificate is optional in a published set.
  if (FAILED(m_peerUser->GetCerts(nullptr, nullptr, peerGateway.Out()))) peerGateway.Reset();
  return m_channel->EncryptMessage(im, signing.Get(), peerEncryption.Get(), peerGateway.Get(),
                                   gateway.Get());
}

// The items of the conversation's personality, or the user's own items when none was
// set, go on the IM. An item the IM already carries (the host's choice during event
// 600) ends the application, so the host's items are not mixed with the personality's.
HRESULT TQelImSession::ApplyPersonalityToIm(IIm* im) {
  if (!GetSession()) return E_UNEXPECTED;
  for (PixoItemType type : kPersonalityTypes) {
    TQelPtr<IPixoItem> carried;
    if (SUCCEEDED(im->GetPixoItem(type, carried.Out())) && carried) return S_OK;
    VARIANT value;
    DwemVarInit(&value);
    if (SUCCEEDED(PersonalityItem(type, &value)) && value.vt == VT_DISPATCH && value.pdispVal)
      TQelPixoUtils::ApplyQelPixoItemToIm(type, value.pdispVal, im);
    DwemVarClear(&value);
  }
  return S_OK;
}

// The item of the type: from the named personality when one was set, else the own one.
HRESULT TQelImSession::PersonalityItem(PixoItemType type, VARIANT* out) {
  TQelSession* session = GetSession();
  if (!m_personalitySet) return session->get_Property(kOwnPixoPropertyBase + type, out);
  QUIB::TBstr key;
  if (!key.Format(u"qelos.personalities.%s.%d", m_personality.GetString(), type))
    return E_OUTOFMEMORY;
  return session->GetPref(key.GetString(), out);
}

HRESULT TQelImSession::ApplyBuddyIconStateToIm(IIm* im) {
  if (!m_iconRequest) return S_OK;
  ImFlags flags = 0;
  HRESULT hr = im->GetFlags(&flags);
  if (SUCCEEDED(hr)) hr = im->SetFlags(flags | ImFlags_RequestIcon);
  if (FAILED(hr)) return hr;
  m_iconRequest = false;
  return S_OK;
}

HRESULT TQelImSession::SegmentIm(IQelIm* im) {
  return QelGuard([&]() -> HRESULT {
    if (!im) return E_POINTER;
    TQelIm* own = nullptr;
    HRESULT hr = TQelIm::FromUnknown(im, &own);
    if (FAILED(hr)) return hr;
    auto held = TQelPtr<TQelIm>::Adopt(own);
    if (m_type == QelImSessionType_Standard && !m_peerUser) return E_UNEXPECTED;
    hr = own->Segment(m_type == QelImSessionType_Standard ? m_peerUser.Get() : nullptr);
    if (FAILED(hr)) return hr;
    VARIANT count;
    DwemVarInit(&count);
    hr = own->get_Property(QelImProp_SegmentCount, &count);
    const bool counted = SUCCEEDED(hr) && count.vt == VT_I4 && count.lVal >= 1;
    DwemVarClear(&count);
    return counted ? S_OK : E_FAIL;
  });
}

HRESULT TQelImSession::put_InputState(QelImInputState state) {
  return QelGuard([&]() -> HRESULT {
    TQelSession* session = GetSession();
    if (!session) return E_UNEXPECTED;
    VARIANT disclose;
    DwemVarInit(&disclose);
    HRESULT hr = session->GetPref(u"qelos.privacy.discloseTypingStatus", &disclose);
    if (FAILED(hr)) return hr;
    hr = disclose.vt == VT_EMPTY ? S_OK : DwemVarChangeType(&disclose, &disclose, VT_BOOL);
    const bool on = SUCCEEDED(hr) && disclose.vt == VT_BOOL && disclose.boolVal != VARIANT_FALSE;
    DwemVarClear(&disclose);
    if (FAILED(hr)) return hr;
    if (!on) return S_OK;
    if (m_state == kImOnline) {
      if (!m_channel) return E_UNEXPECTED;
      hr = m_channel->SetInputState(m_peerName.GetString(), state);
      return FAILED(hr) ? hr : S_OK;
    }
    if (m_state == kDimOnline) {
      if (!m_dimSession) return E_UNEXPECTED;
      hr = m_dimSession->SetInputState(state);
      return FAILED(hr) ? hr : S_OK;
    }
    if (m_state == kChatOnline) {
      if (!m_room) return E_UNEXPECTED;
      hr = m_room->SetInputState(state);
      return FAILED(hr) ? hr : S_OK;
    }
    return E_FAIL;
  });
}

}  // namespace QELOS
