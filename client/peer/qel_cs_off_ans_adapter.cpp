/*
 * Runs a two-person custom session over a chain of proposals: the invitation is the first, and
 * each data item or close notice is sent as a counter to the current one. m_proposal is the newest
 * link and m_state the stage. An originator goes from Offline through Sent to Online, an invited
 * side from Received to Online, and both end in Offline. Operations check the stage before acting,
 * and stage changes after creation go through SetState, which also tells the owner. When data is
 * sent or a counter arrives, SetProposal moves to the new link, so later events come from that
 * one.
 */
#include "client/peer/qel_cs_off_ans_adapter.h"

#include "client/conversations/qel_participant_list.h"
#include "client/peer/qel_custom_session.h"
#include "client/session/qel_error_map.h"
#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "interfaces/qel_conversation.h"
#include "interfaces/qel_types.h"
#include "runtime/alloc_string.h"
#include "runtime/bstr.h"

namespace QELOS {

namespace {

// Marks a counter that carries a data item. OnProposalCountered looks for it first, so a block
// with both tags is treated as data.
constexpr int32_t kDataTag = 0x2712;
constexpr int32_t kCloseTag = 0x2714;
// The one close value acted on; OnProposalCountered ignores others.
constexpr uint16_t kCloseEvent = 1;
// Reply times of Send: the default one, and none (no timer).
constexpr int32_t kDefaultReplyTime = 0;
// Used for the close notice, whose answer nobody waits for.
constexpr int32_t kNoReplyTime = -1;

constexpr int32_t kOffline = QelSecondarySessionState_Offline;
constexpr int32_t kReceived = QelSecondarySessionState_ReceivedProposal;
constexpr int32_t kSent = QelSecondarySessionState_SentProposal;
constexpr int32_t kOnline = QelSecondarySessionState_Online;

// Builds a single tag-length-value entry from three 16-bit numbers: tag 0x2714, length 2, value 1,
// six bytes in all.
HRESULT CloseEventData(IBuffer** out) {
  *out = nullptr;
  HRESULT hr = DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(out));
  if (FAILED(hr) || !*out) return FAILED(hr) ? hr : E_FAIL;
  IBuffer* buffer = *out;
  // If a write fails, the buffer stays in *out and the caller's smart pointer releases it.
  if (FAILED(hr = buffer->PutU16(kCloseTag)) || FAILED(hr = buffer->PutU16(2)) ||
      FAILED(hr = buffer->PutU16(kCloseEvent)))
    return hr;
  return S_OK;
}

// Hides a failed lookup by returning empty text. InitParticipants still notices, because
// AddSelfAndPeer refuses an empty peer with E_FAIL.
QUIB::TBstr RemoteName(TQelCsAdapter& adapter) {
  QUIB::TBstr name;
  char16_t* raw = nullptr;
  if (SUCCEEDED(adapter.GetRemoteUserName(&raw)) && raw) name.Attach(raw);
  return name;
}

}  // namespace

HRESULT TQelCsOffAnsAdapter::Create(IProposal* proposal, bool originator,
                                    TQelCsOffAnsAdapter** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!proposal) return E_POINTER;
  auto* made = new TQelCsOffAnsAdapter();
  if (!made) return E_OUTOFMEMORY;
  // Written directly, not through SetState, as there is no owner to tell yet. It comes before
  // SetProposal, so an event finds the right stage.
  made->m_state = originator ? kOffline : kReceived;
  made->SetProposal(proposal);
  *out = made;
  return S_OK;
}

void TQelCsOffAnsAdapter::FinalRelease() {
  if (m_proposal) m_proposal->SetOwner(nullptr);
  m_proposal.Reset();
}

HRESULT TQelCsOffAnsAdapter::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_IProposalOwner) return E_NOINTERFACE;
  *out = static_cast<IProposalOwner*>(this);
  AddRef();
  return S_OK;
}

void TQelCsOffAnsAdapter::SetProposal(IProposal* proposal) {
  // The old proposal is detached before its reference is dropped, so a replaced link can no longer
  // report here.
  if (m_proposal) m_proposal->SetOwner(nullptr);
  m_proposal.Assign(proposal);
  if (m_proposal) m_proposal->SetOwner(this);
}

void TQelCsOffAnsAdapter::SetState(int32_t state, HRESULT result) {
  // Stored before the report, so an owner calling back from inside it meets the new stage.
  // EndSession called during an Offline report, for example, returns S_FALSE.
  m_state = state;
  ChangeState(state, result);
}

// --- Reading ------------------------------------------------------------------------

HRESULT TQelCsOffAnsAdapter::GetRemoteUserName(char16_t** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_proposal) return E_UNEXPECTED;
  TQelPtr<IUser> proposer;
  // A proposer object means the current proposal came from the peer, otherwise the peer is the
  // proposee. The direction can change with each counter, so the name is looked up anew and not
  // stored.
  if (SUCCEEDED(m_proposal->GetProposer(proposer.Out())) && proposer)
    return m_proposal->GetProposerName(out);
  return m_proposal->GetProposeeName(out);
}

HRESULT TQelCsOffAnsAdapter::GetInvitation(char16_t**) { return QEL_E_NOT_FOUND; }
HRESULT TQelCsOffAnsAdapter::GetSessionName(char16_t**) { return QEL_E_NOT_FOUND; }

HRESULT TQelCsOffAnsAdapter::GetMaxAttendees(int32_t* out) {
  // The own user and the peer.
  if (!out) return E_POINTER;
  *out = 2;
  return S_OK;
}

HRESULT TQelCsOffAnsAdapter::GetStream(const char16_t*, int32_t, IQelStream**) {
  return E_UNEXPECTED;
}

HRESULT TQelCsOffAnsAdapter::Eject(const char16_t*, TQelContext*) { return E_NOTIMPL; }

HRESULT TQelCsOffAnsAdapter::InitParticipants(TQelParticipantList& list) {
  QUIB::TBstr remote = RemoteName(*this);
  return AddSelfAndPeer(list, remote.GetString());
}

// --- The host's operations -----------------------------------------------------------

HRESULT TQelCsOffAnsAdapter::Invite(const char16_t* name, const char16_t*, IBuffer* serviceData,
                                    TQelContext* context) {
  // One invitation at a time: while one is out or the session is on, another is refused.
  if (m_state != kOffline) return QEL_E_NOT_SUPPORTED;
  HRESULT hr;
  // Data and context must be on the proposal before Send. A failure in any step leaves the stage
  // at Offline, so Invite may be tried again.
  if (FAILED(hr = m_proposal->SetServiceData(serviceData)) ||
      FAILED(hr = m_proposal->SetContext(context)) ||
      FAILED(hr = m_proposal->Send(name, kDefaultReplyTime)))
    return hr;
  SetState(kSent, S_OK);
  return S_OK;
}

HRESULT TQelCsOffAnsAdapter::Accept() {
  // Accept and Reject answer a received invitation and nothing else; a second Accept finds Online
  // and gets E_UNEXPECTED.
  if (m_state != kReceived) return E_UNEXPECTED;
  HRESULT hr = m_proposal->Accept(nullptr);
  // On failure the stage stays at Received, so the invitation can still be answered.
  if (FAILED(hr)) return hr;
  SetState(kOnline, S_OK);
  return S_OK;
}

HRESULT TQelCsOffAnsAdapter::Reject(int32_t reason) {
  if (m_state != kReceived) return E_UNEXPECTED;
  HRESULT hr = m_proposal->Reject(QelToZoltRejectReason(reason), nullptr);
  if (FAILED(hr)) return hr;
  SetState(kOffline, S_OK);
  return S_OK;
}

HRESULT TQelCsOffAnsAdapter::CancelProposal(const char16_t*) {
  if (m_state != kSent) return E_UNEXPECTED;
  HRESULT hr = m_proposal->Cancel(CancelReason_Cancelled);
  if (FAILED(hr)) return hr;
  SetState(kOffline, S_OK);
  return S_OK;
}

// Creates and sends a counter but doesn't make it current. That is left to the caller: SendData
// adopts it, EndSession lets it go.
HRESULT TQelCsOffAnsAdapter::SendCounter(IBuffer* serviceData, IUnknown* context,
                                         int32_t timeoutSeconds, IProposal** sent) {
  QUIB::TBstr remote = RemoteName(*this);
  TQelPtr<IProposal> counter;
  HRESULT hr = m_proposal->CreateCounter(counter.Out());
  if (FAILED(hr) || !counter) return FAILED(hr) ? hr : E_FAIL;
  if (FAILED(hr = counter->SetServiceData(serviceData)) ||
      FAILED(hr = counter->SetContext(context)) ||
      FAILED(hr = counter->Send(remote.GetString(), timeoutSeconds)))
    return hr;
  *sent = counter.Detach();
  return S_OK;
}

HRESULT TQelCsOffAnsAdapter::SendData(const char16_t* name, int32_t flags, IIm* im,
                                      IUnknown* context) {
  // With a single peer there is no one to address by name. Received is allowed because an invited
  // side may answer with data at once; in Sent the call fails.
  if ((name && *name) || flags != 0 || (m_state != kOnline && m_state != kReceived))
    return E_FAIL;
  if (!Owner()) return E_FAIL;
  TQelPtr<IBuffer> data;
  HRESULT hr = TQelCustomSession::SerializeData(im, data.Out());
  if (FAILED(hr)) return hr;
  TQelPtr<IProposal> counter;
  hr = SendCounter(data.Get(), context, kDefaultReplyTime, counter.Out());
  if (FAILED(hr)) return hr;
  // Done after a successful send. The acknowledgement or error of this item then arrives here, and
  // the next item counters this one.
  SetProposal(counter.Get());
  // Answering with data accepts the invitation.
  if (m_state == kReceived) SetState(kOnline, S_OK);
  return S_OK;
}

void TQelCsOffAnsAdapter::Close() {
  QUIB::TBstr remote = RemoteName(*this);
  // The owner hears that the peer has left before it hears Offline, the same order as for a close
  // notice from the peer.
  if (TQelCustomSession* owner = Owner()) owner->OnUserLeft(this, remote.GetString());
  SetState(kOffline, S_OK);
}

HRESULT TQelCsOffAnsAdapter::EndSession() {
  // Already ended: no second notice or report, and S_FALSE still counts as success.
  if (m_state == kOffline) return S_FALSE;
  TQelPtr<TQelCsOffAnsAdapter> alive;
  alive.Assign(this);
  TQelPtr<IBuffer> data;
  TQelPtr<IProposal> sent;
  // Best effort: if the notice can't be built or sent, the session ends locally all the same. The
  // sent counter gets no owner, so its events don't come back here.
  if (SUCCEEDED(CloseEventData(data.Out())))
    SendCounter(data.Get(), nullptr, kNoReplyTime, sent.Out());
  Close();
  // Silences the last proposal, so a late reply can't bring the ended session back Online. The
  // reference is kept until FinalRelease.
  if (m_proposal) m_proposal->SetOwner(nullptr);
  return S_OK;
}

// --- Proposal events -----------------------------------------------------------------

void TQelCsOffAnsAdapter::HandleInviteReply(HRESULT result) {
  TQelPtr<IUnknown> context;
  m_proposal->GetContext(context.Out());
  TQelCustomSession* owner = Owner();
  // The context is the one Invite attached; without one there is no invite result to report, but
  // the stage still changes.
  if (owner && context) {
    owner->OnInviteResult(this, nullptr, context.Get(), result);
  }
  // S_OK leads to Online, and a failure such as QEL_E_TIMEOUT leads to Offline with that code as
  // the reason.
  SetState(FAILED(result) ? kOffline : kOnline, result);
}

// Reports the outcome of one data item and leaves the stage alone, so a failed item doesn't end
// the session.
void TQelCsOffAnsAdapter::HandleDataResult(HRESULT result) {
  QUIB::TBstr remote = RemoteName(*this);
  TQelPtr<IUnknown> context;
  m_proposal->GetContext(context.Out());
  if (TQelCustomSession* owner = Owner())
    owner->OnSendDataResult(this, remote.GetString(), context.Get(), result);
}

HRESULT TQelCsOffAnsAdapter::OnProposalAcked(IProposal*) {
  // Before Online an acknowledgement concerns the invitation, and having arrived is not the same
  // as being accepted, so it is ignored.
  if (m_state == kOnline) HandleDataResult(S_OK);
  return S_OK;
}

HRESULT TQelCsOffAnsAdapter::OnProposalAccepted(IProposal*) {
  TQelPtr<TQelCsOffAnsAdapter> alive;
  alive.Assign(this);
  HandleInviteReply(S_OK);
  return S_OK;
}

HRESULT TQelCsOffAnsAdapter::OnProposalRejected(IProposal*, RejectReason reason, IBuffer*) {
  TQelPtr<TQelCsOffAnsAdapter> alive;
  alive.Assign(this);
  HandleInviteReply(ZoltToQelRejectReason(reason));
  return S_OK;
}

HRESULT TQelCsOffAnsAdapter::OnProposalTimeout(IProposal*) {
  TQelPtr<TQelCsOffAnsAdapter> alive;
  alive.Assign(this);
  HandleInviteReply(QEL_E_TIMEOUT);
  return S_OK;
}

HRESULT TQelCsOffAnsAdapter::OnProposalError(IProposal*, IError* error) {
  TQelPtr<TQelCsOffAnsAdapter> alive;
  alive.Assign(this);
  const HRESULT result = ZoltToQelError(error, 0, 0);
  // Once Online, an error belongs to the last data item; before that it means the invitation
  // failed, which ends in Offline.
  if (m_state >= kOnline)
    HandleDataResult(result);
  else
    HandleInviteReply(result);
  return S_OK;
}

HRESULT TQelCsOffAnsAdapter::OnProposalCancelled(IProposal*, CancelReason reason) {
  TQelPtr<TQelCsOffAnsAdapter> alive;
  alive.Assign(this);
  SetState(kOffline, ZoltToQelCancelReason(reason));
  return S_OK;
}

HRESULT TQelCsOffAnsAdapter::OnProposalCountered(IProposal*, IProposal* counter) {
  if (!counter) return E_POINTER;
  TQelPtr<TQelCsOffAnsAdapter> alive;
  alive.Assign(this);
  // The peer answered the invitation with a counter, which counts as accepting it. This must come
  // before SetProposal, because the invite context is read from the proposal still in m_proposal.
  if (m_state == kSent) HandleInviteReply(S_OK);
  // Adopted even if its content turns out unusable, so the next item sent counters the newest
  // link.
  SetProposal(counter);
  TQelPtr<ITlvBlock> block;
  HRESULT hr = counter->GetServiceTlvBlock(block.Out());
  TQelCustomSession* owner = Owner();
  // A counter without readable service data is no error; it has just replaced the current
  // proposal.
  if (!owner || FAILED(hr) || !block) return S_OK;
  QUIB::TBstr remote;
  char16_t* raw = nullptr;
  hr = GetRemoteUserName(&raw);
  if (FAILED(hr)) return hr;
  remote.Attach(raw);
  // Compared with S_OK because S_FALSE would also pass a SUCCEEDED test.
  if (block->IsTagPresent(kDataTag) == S_OK) {
    TQelPtr<IIm> im;
    // An item that can't be decoded is dropped and the session goes on.
    if (SUCCEEDED(TQelCustomSession::DeserializeData(block.Get(), im.Out())))
      owner->OnDataReceived(this, remote.GetString(), im.Get());
    return S_OK;
  }
  uint32_t event = 0;
  // The notice built by CloseEventData yields event 1 and ends the session; a value of 2 would
  // fall through and change nothing.
  if (block->IsTagPresent(kCloseTag) == S_OK &&
      SUCCEEDED(block->GetValueAsUnsignedInteger(kCloseTag, &event)) && event == kCloseEvent) {
    owner->OnUserLeft(this, remote.GetString());
    SetState(kOffline, S_OK);
  }
  return S_OK;
}

}  // namespace QELOS
