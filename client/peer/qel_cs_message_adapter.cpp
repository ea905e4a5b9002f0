/*
 * Carries a custom session over a message session: operations go to m_session, and its callbacks
 * go to the owning TQelCustomSession with errors turned into HRESULTs. The remote name and
 * invitation text are copies taken in Create, while the session name and attendee limit are asked
 * of m_session at each call. Events that arrive while there is no owner are acknowledged with S_OK
 * and dropped. Create makes the adapter the session's owner, and FinalRelease takes that back.
 */
#include "client/peer/qel_cs_message_adapter.h"

#include "client/conversations/qel_participant_list.h"
#include "client/peer/qel_custom_session.h"
#include "client/session/qel_error_map.h"
#include "interfaces/qel_types.h"
#include "runtime/alloc_string.h"

namespace QELOS {

namespace {

// Gives the caller its own copy to free. Empty text is an error, E_FAIL, so a caller can't mistake
// a missing name for a real one.
HRESULT CopyText(const QUIB::TBstr& text, char16_t** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (text.IsEmpty()) return E_FAIL;
  *out = QuibAllocString(text.GetString());
  return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

HRESULT TQelCsMessageAdapter::Create(IMessageSession* session, const char16_t* remote,
                                     const char16_t* invitation, TQelCsMessageAdapter** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!session) return E_POINTER;
  // Held by a plain pointer, so each failure path below has to call Release itself.
  auto* made = new TQelCsMessageAdapter();
  if (!made) return E_OUTOFMEMORY;
  made->m_session.Assign(session);
  // The texts are stored before SetOwner, so they are ready when the session's first callback
  // comes. A null argument is accepted.
  if (!made->m_remote.TryAssign(remote ? remote : u"") ||
      !made->m_invitation.TryAssign(invitation ? invitation : u"")) {
    made->Release();
    return E_OUTOFMEMORY;
  }
  HRESULT hr = session->SetOwner(made);
  if (FAILED(hr)) {
    made->Release();
    return hr;
  }
  *out = made;
  return S_OK;
}

void TQelCsMessageAdapter::FinalRelease() {
  // Cut the link first, so the session can't call back into an adapter that is going away.
  if (m_session) m_session->SetOwner(nullptr);
  m_session.Reset();
}

HRESULT TQelCsMessageAdapter::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_IMessageSessionOwner) return E_NOINTERFACE;
  *out = static_cast<IMessageSessionOwner*>(this);
  AddRef();
  return S_OK;
}

HRESULT TQelCsMessageAdapter::InitParticipants(TQelParticipantList& list) {
  // A session created without a remote name gets E_FAIL here, with the own user already listed.
  return AddSelfAndPeer(list, m_remote.GetString());
}

HRESULT TQelCsMessageAdapter::GetRemoteUserName(char16_t** out) { return CopyText(m_remote, out); }
HRESULT TQelCsMessageAdapter::GetInvitation(char16_t** out) { return CopyText(m_invitation, out); }
HRESULT TQelCsMessageAdapter::GetSessionName(char16_t** out) { return m_session->GetName(out); }
HRESULT TQelCsMessageAdapter::GetMaxAttendees(int32_t* out) {
  return m_session->GetMaxOccupants(out);
}
// Data travels as messages in this mode, so there are no streams to hand out.
HRESULT TQelCsMessageAdapter::GetStream(const char16_t*, int32_t, IQelStream**) {
  return E_NOTIMPL;
}

HRESULT TQelCsMessageAdapter::SendData(const char16_t* name, int32_t flags, IIm* im,
                                       IUnknown* context) {
  // No send flags are supported; any non-zero value is refused before the session sees the
  // message.
  if (flags != 0) return E_FAIL;
  // The outcome comes later through OnSendMessageReply, which hands name and context to the
  // owner's OnSendDataResult.
  return m_session->SendMessage(name, im, context);
}

HRESULT TQelCsMessageAdapter::Accept() { return m_session->Accept(); }
HRESULT TQelCsMessageAdapter::Reject(int32_t reason) {
  return m_session->Reject(QelToZoltRejectReason(reason));
}
HRESULT TQelCsMessageAdapter::Invite(const char16_t* name, const char16_t* invitation,
                                     IBuffer* serviceData, TQelContext* context) {
  return m_session->Invite(name, invitation, nullptr, serviceData, context);
}
HRESULT TQelCsMessageAdapter::CancelProposal(const char16_t* name) {
  return m_session->CancelProposal(name);
}
HRESULT TQelCsMessageAdapter::Eject(const char16_t* name, TQelContext* context) {
  return m_session->Eject(name, context);
}
// The adapter stays the session's owner after this, so a state change caused by the close can
// still be reported.
HRESULT TQelCsMessageAdapter::EndSession() { return m_session->Close(); }

HRESULT TQelCsMessageAdapter::OnStateChange(IMessageSession*, RendezvousState state,
                                            IError* error) {
  TQelPtr<TQelCsMessageAdapter> alive;
  // The owner may let go of the adapter when it hears of a state change; this reference keeps the
  // object valid until the report returns.
  alive.Assign(this);
  ChangeState(state, ZoltToQelError(error, 0, 0));
  return S_OK;
}

HRESULT TQelCsMessageAdapter::OnSessionChange(IMessageSession*) {
  if (TQelCustomSession* owner = Owner()) owner->OnSessionChange(this);
  return S_OK;
}

HRESULT TQelCsMessageAdapter::OnUserJoined(IMessageSession*, IParticipant* participant) {
  if (TQelCustomSession* owner = Owner()) owner->OnUserJoined(this, participant);
  return S_OK;
}

HRESULT TQelCsMessageAdapter::OnUserLeft(IMessageSession*, IParticipant* participant) {
  if (TQelCustomSession* owner = Owner()) owner->OnUserLeft(this, participant);
  return S_OK;
}

HRESULT TQelCsMessageAdapter::OnSendMessageReply(IMessageSession*, const char16_t* name,
                                                 IUnknown* context, IError* error) {
  // The context goes back untouched, which lets the owner match the result to its SendData call.
  if (TQelCustomSession* owner = Owner())
    owner->OnSendDataResult(this, name, context, ZoltToQelError(error, 0, 0));
  return S_OK;
}

HRESULT TQelCsMessageAdapter::OnInviteReply(IMessageSession*, const char16_t* name,
                                            IUnknown* context, IError* error) {
  if (TQelCustomSession* owner = Owner())
    owner->OnInviteResult(this, name, context, ZoltToQelError(error, 0, 0));
  return S_OK;
}

HRESULT TQelCsMessageAdapter::OnEjectReply(IMessageSession*, const char16_t* name,
                                           IUnknown* context, IError* error) {
  if (TQelCustomSession* owner = Owner())
    owner->OnEjectResult(this, name, context, ZoltToQelError(error, 0, 0));
  return S_OK;
}

HRESULT TQelCsMessageAdapter::OnMessageReceived(IMessageSession*, IParticipant* sender, IIm* im) {
  TQelCustomSession* owner = Owner();
  // Without an owner there is nobody to deliver to, and without a sender there is no name to give;
  // the message is dropped.
  if (!owner || !sender) return S_OK;
  QUIB::TBstr name;
  char16_t* raw = nullptr;
  // An unreadable name also drops the message rather than delivering it unattributed.
  if (FAILED(sender->GetScreenName(&raw))) return S_OK;
  // Attach takes over the allocated string, so it is freed when name goes out of scope.
  name.Attach(raw);
  owner->OnDataReceived(this, name.GetString(), im);
  return S_OK;
}

}  // namespace QELOS
