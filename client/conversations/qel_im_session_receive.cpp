// TQelImSession: incoming IMs (the receive queue, delivery in events 603 and 604, the
// away response), acknowledgements and errors of sent IMs, the peer's typing state and
// the end of the peer's side.
#include "client/conversations/qel_im_session.h"
#include "client/conversations/qel_pixo_utils.h"
#include "client/conversations/qel_user.h"
#include "client/session/qel_error_map.h"
#include "client/session/qel_session.h"
#include "interfaces/dwem_api.h"
#include "interfaces/qel_types.h"

namespace QELOS {

HRESULT TQelImSession::ImReceived(const char16_t* sender, IIm* im) {
  if (!GetSession()) return E_UNEXPECTED;
  if (!im) return E_POINTER;
  switch (m_state) {
    case kImOnline:
    case kImDimProposalSent:
    case kImDimProposalReceived:
    case kImDimConnecting:
    case kDimOnline:
    case kChatOnline:
      return DispatchIm(sender, im);
    case kImIncoming:
    case kImAwaitingCerts:
    case kDimProposalReceived:
    case kDimAwaitingCerts:
    case kChatAwaitingCerts:
      return QueueIm(sender, im);
    default:
      return E_FAIL;  // no receive path in this state: dropped
  }
}

HRESULT TQelImSession::QueueIm(const char16_t* sender, IIm* im) {
  im->AddRef();
  m_queue.emplace_back(QUIB::TBstr(sender ? sender : u""), im);
  FireChange(QelImSessionProp_QueuedImCount);
  return S_OK;
}

// Every queued IM is delivered on its own, so one the host refuses or discards does
// not take those behind it with it; the first failure is the result.
HRESULT TQelImSession::DispatchQueue() {
  if (m_queue.empty()) return S_OK;
  std::vector<std::pair<QUIB::TBstr, IIm*>> queued;
  queued.swap(m_queue);
  HRESULT first = S_OK;
  for (auto& [sender, im] : queued) {
    HRESULT hr = DispatchIm(sender.GetString(), im);
    if (first == S_OK && hr != S_OK) first = hr;
    im->Release();
    im = nullptr;
  }
  FireChange(QelImSessionProp_QueuedImCount);
  return first;
}

void TQelImSession::ClearQueue() {
  for (auto& entry : m_queue) entry.second->Release();
  m_queue.clear();
}

HRESULT TQelImSession::DispatchIm(const char16_t* sender, IIm* im) {
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  if (session->IsUserIgnored(sender) == S_OK) return S_FALSE;
  TKeepAlive alive(this);
  // The room echoes our own messages: reported as sent, not delivered.
  if (m_type == QelImSessionType_Chat && IsSelf(sender)) {
    TQelIm* echo = nullptr;
    HRESULT hr = TQelIm::Create(session, im, &echo);
    if (FAILED(hr)) return hr;
    auto held = TQelPtr<TQelIm>::Adopt(echo);
    ImAck(nullptr, static_cast<IQelIm*>(echo));
    return S_FALSE;
  }
  TQelParticipant* found = nullptr;
  HRESULT hr = GetParticipant(sender, &found);
  if (FAILED(hr)) return hr;
  if (!found) {
    hr = TQelParticipant::Create(session, sender, &found);
    if (FAILED(hr)) return hr;
  }
  auto participant = TQelPtr<TQelParticipant>::Adopt(found);
  bool verified = false;
  if (m_secure) {
    hr = m_type == QelImSessionType_Chat ? DecryptRoomIm(sender, im, &verified)
                                         : DecryptIm(im, &verified);
    if (FAILED(hr)) return hr;
  }
  TQelIm* made = nullptr;
  hr = TQelIm::Create(session, im, &made);
  if (FAILED(hr)) return hr;
  auto apiIm = TQelPtr<TQelIm>::Adopt(made);
  if (verified) made->SetVerified(true);
  return DeliverIm(sender, participant.Get(), made);
}

namespace {

// The signature held (status) and was made with the sender's published signing
// certificate, which itself verifies for signing.
bool SignedByPublished(HRESULT status, IX509Certificate* signer, IX509Certificate* expected) {
  return status >= 0 && signer && expected && signer->IsEqual(expected) == S_OK &&
         SUCCEEDED(expected->Verify(CertificateUsage_EmailSigner));
}

}  // namespace

// Opens a secure IM in place. It counts as verified when its signature holds and was
// made with the sender's published signing certificate, which must itself verify for
// signing. No event fires on failure: a missing sender certificate is returned, an IM
// that cannot be opened is dropped with E_FAIL.
HRESULT TQelImSession::DecryptIm(IIm* im, bool* verified) {
  *verified = false;
  // The sender of a standard conversation is its peer.
  if (!m_channel || !m_peerUser) return E_UNEXPECTED;
  TQelPtr<IX509Certificate> expected;
  HRESULT hr = m_peerUser->GetCerts(nullptr, expected.Out(), nullptr);
  if (FAILED(hr)) return hr;
  TQelPtr<IX509Certificate> signer;
  int32_t status = E_FAIL;
  if (FAILED(m_channel->DecryptMessage(im, signer.Out(), &status))) return E_FAIL;
  *verified = SignedByPublished(status, signer.Get(), expected.Get());
  return S_OK;
}

// Opens a secure room's IM in place with the room key. It counts as verified when its
// signature holds and was made with the sender's published signing certificate, which
// must itself verify for signing. A sender whose certificates are not known (yet) still
// has the IM delivered, unverified; one that cannot be opened is dropped with E_FAIL.
HRESULT TQelImSession::DecryptRoomIm(const char16_t* sender, IIm* im, bool* verified) {
  *verified = false;
  TQelSession* session = GetSession();
  if (!session || !m_room) return E_UNEXPECTED;
  TQelPtr<TQelUser> user;
  TQelPtr<IX509Certificate> expected;
  if (FAILED(session->CreateUser(sender, false, user.Out())) || !user ||
      FAILED(user->GetCerts(nullptr, expected.Out(), nullptr)))
    expected.Reset();
  TQelPtr<IX509Certificate> signer;
  HRESULT status = E_FAIL;
  if (FAILED(m_room->DecryptMessage(im, signer.Out(), &status))) return E_FAIL;
  *verified = SignedByPublished(status, signer.Get(), expected.Get());
  return S_OK;
}

HRESULT TQelImSession::DeliverIm(const char16_t* sender, TQelParticipant* participant, TQelIm* im) {
  HRESULT started = StartInputServer(im);
  if (FAILED(started)) return started;
  FireIm(QelEvent_OnImReceiving, participant, im);
  if (im->Disposition() != S_OK) return im->Disposition();
  unsigned flags = 0;
  if (FAILED(im->GetFlags(&flags))) flags = 0;
  const bool needsNoText = (flags & QelImFlag_NotOnChannel) != 0;
  if (im->IsEmpty() == S_OK && !needsNoText) return QEL_E_IM_DISCARDED;
  FireIm(QelEvent_OnImReceived, participant, im);
  if (m_peerInputState != QelImInputState_None && !needsNoText) {
    HRESULT hr = InputStateChange(sender, QelImInputState_None);
    if (FAILED(hr)) return hr;
  }
  if (m_state != kImOnline && m_state != kDimOnline) return S_OK;
  // A peer announcing an icon we do not have is asked for it on our next IM.
  if (!m_iconRequest)
    m_iconRequest = TQelPixoUtils::IsBuddyIconProposalWanted(GetSession(), sender, im->CoreIm());
  if (flags & QelImFlag_AutoResponse) return S_OK;
  return SendAutoResponse();
}

// The away message answers a buddy's IM, once per conversation and away text.
HRESULT TQelImSession::SendAutoResponse() {
  TQelSession* session = GetSession();
  if (!session || session->IsUserTrustedAsBuddy(m_peerName.GetString()) != S_OK) return S_OK;
  TQelIm* away = nullptr;
  HRESULT hr = session->GetAutoResponse(&away);
  auto held = TQelPtr<TQelIm>::Adopt(away);
  if (hr != S_OK || !away) return S_OK;
  BSTR raw = nullptr;
  hr = away->get_Text(&raw);
  QUIB::TBstr text;
  text.Attach(raw);
  if (FAILED(hr) || text.IsEmpty() || text.Compare(m_lastAutoResponse.GetString()) == 0)
    return S_OK;
  VARIANT type;
  DwemVarInit(&type);
  hr = away->get_Property(QelImProp_MimeType, &type);
  if (FAILED(hr)) return hr;
  IQelIm* reply = nullptr;
  hr = session->CreateIm(text.GetString(), type.vt == VT_BSTR ? type.bstrVal : nullptr, &reply);
  DwemVarClear(&type);
  if (FAILED(hr)) return hr;
  auto replyHeld = TQelPtr<IQelIm>::Adopt(reply);
  TQelIm* own = nullptr;
  hr = TQelIm::FromUnknown(reply, &own);
  if (FAILED(hr)) return hr;
  auto ownHeld = TQelPtr<TQelIm>::Adopt(own);
  m_lastAutoResponse = text;
  return SendIm(own, true);
}

HRESULT TQelImSession::ImAck(const char16_t* sender, IUnknown* context) {
  TQelPtr<TQelParticipant> participant;
  if (sender) {
    HRESULT hr = GetParticipant(sender, participant.Out());
    if (FAILED(hr)) return hr;
  }
  TQelIm* im = nullptr;
  if (context) TQelIm::FromUnknown(context, &im);
  auto held = TQelPtr<TQelIm>::Adopt(im);
  FireSendResult(participant.Get(), im, S_OK);
  return S_OK;
}

HRESULT TQelImSession::ImError(const char16_t* sender, IUnknown* context, IError* error,
                               int32_t category) {
  TQelPtr<TQelParticipant> participant;
  if (sender) {
    HRESULT hr = GetParticipant(sender, participant.Out());
    if (FAILED(hr)) return hr;
  }
  if (!context) return E_POINTER;
  TQelIm* im = nullptr;
  HRESULT hr = TQelIm::FromUnknown(context, &im);
  if (FAILED(hr)) return hr;
  auto held = TQelPtr<TQelIm>::Adopt(im);
  FireSendResult(participant.Get(), im, ZoltToQelError(error, category, 0));
  return S_OK;
}

HRESULT TQelImSession::InputStateChange(const char16_t* name, int32_t state) {
  if (!GetSession()) return E_UNEXPECTED;
  if (m_type == QelImSessionType_Chat && IsSelf(name)) return S_FALSE;
  m_peerInputState = state;
  FireInputState(name, state);
  return S_OK;
}

HRESULT TQelImSession::SessionEnded(const char16_t* name) {
  if (m_type == QelImSessionType_Chat || m_state == kImChatInviteSent ||
      m_state == kDimChatInviteSent)
    return S_OK;
  TQelParticipant* found = nullptr;
  HRESULT hr = GetParticipant(name, &found);
  if (FAILED(hr) || !found) return hr;
  auto participant = TQelPtr<TQelParticipant>::Adopt(found);
  m_participants.Remove(participant->Name().GetString(), nullptr);
  participant->SetState(TQelParticipantList::kLeft);
  FireParticipant(QelEvent_OnParticipantLeft, participant.Get(), true);
  return S_OK;
}

}  // namespace QELOS
