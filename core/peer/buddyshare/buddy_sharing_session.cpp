/*
 * Keeps named groups of buddy records, turns them into the service data of a proposal and back,
 * and follows that proposal to its end. For sending, AddGroup calls come first, then InitSend
 * builds the data, takes the proposal and sends it. For receiving, InitRecv takes the proposal
 * first and rebuilds the groups through the same AddGroupWithInfo that callers use, so the same
 * name rules apply. Answers and proposal events all end in FinishWithError, where m_finished lets
 * a single closing report through.
 */
#include "core/peer/buddyshare/buddy_sharing_session.h"

#include "core/component/dwem_api.h"
#include "core/net/error.h"
#include "core/net/kemo.h"
#include "interfaces/class_ids.h"
#include "interfaces/peer_session.h"
#include "interfaces/session_session.h"
#include "runtime/alloc_string.h"

namespace ZOLT {

namespace {

constexpr int32_t kTlvHeaderBytes = 4;
constexpr CancelReason kCancelOnTimeout = 2;
constexpr RejectReason kRejectCounter = 0;

// A new buddy record with that user name.
HRESULT MakeBuddy(const char16_t* userName, IBuddyShareInfo** out) {
  KVET::CComPtr<IBuddyShareInfo> buddy;
  if (FAILED(DwemCreateSimpleInstance(CLSID_BuddyShareInfo, IID_IBuddyShareInfo,
                                      reinterpret_cast<void**>(&buddy))) ||
      FAILED(buddy->SetUserName(userName))) {
    return E_FAIL;
  }
  *out = buddy.Detach();
  return S_OK;
}

// An object list of buddy records, one per string, in order.
HRESULT BuddiesFromNames(IStringList* names, IObjectList** out) {
  // The list is built in a local pointer and handed over at the end, so a failure halfway releases
  // the partial list and leaves out untouched.
  KVET::CComPtr<IObjectList> buddies;
  int32_t count = 0;
  if (FAILED(CreateObjectList(&buddies)) || FAILED(names->GetCount(&count))) return E_FAIL;
  for (int32_t i = 0; i < count; ++i) {
    QUIB::TBstr name;
    KVET::CComPtr<IBuddyShareInfo> buddy;
    if (FAILED(names->GetString(i, name.GetBstrPtr())) ||
        FAILED(MakeBuddy(name.GetString(), &buddy)) || FAILED(buddies->AddObject(buddy))) {
      return E_FAIL;
    }
  }
  *out = buddies.Detach();
  return S_OK;
}

// Writes one buddy into both buffers: its user name into the first; into the second
// a U16 length and its friendly-name form. Sets extra when it has a friendly name.
HRESULT DumpBuddy(IObjectList* buddies, int32_t index, IBuffer* userNames, IBuffer* friendlyNames,
                  bool* extra) {
  KVET::CComPtr<IBuddyShareInfoInternal> buddy;
  int32_t at = 0;
  int32_t written = 0;
  HRESULT hr = buddies->GetObjectWithInterface(index, IID_IBuddyShareInfoInternal,
                                               reinterpret_cast<void**>(&buddy));
  if (FAILED(hr)) return hr;
  if (FAILED(hr = KemoDumpObject(buddy, userNames, BuddyShareInfoKind_UserName))) return hr;
  if (buddy->HasAdditionalInfo() == ZOLT_YES) *extra = true;
  // The entry's length is not known yet, so its position is remembered and a zero holds the place
  // until the patch below. For the friendly name "Bob" the TLV takes 4 + 3 bytes and the zero
  // becomes 7; without a friendly name the entry is still written, because the reader matches
  // entries to buddies by position.
  if (FAILED(friendlyNames->GetPosition(&at)) || FAILED(friendlyNames->PutU16(0))) return E_FAIL;
  hr = KemoDumpObject(buddy, friendlyNames, BuddyShareInfoKind_FriendlyName, &written);
  if (FAILED(hr)) return hr;
  // The cast cannot let a shortened length out: an entry above 65535 bytes has a friendly name, so
  // extra is set and BuildServiceData counts this buffer against kMaxServiceData and refuses it.
  return SUCCEEDED(friendlyNames->PutU16AtPosition(at, static_cast<uint16_t>(written))) ? S_OK
                                                                                        : E_FAIL;
}

// The group's name and buddy count, as both TLVs begin each group.
HRESULT DumpGroupHead(IBuffer* buffer, const QUIB::TBstr& name, int32_t count) {
  // The count travels as a U16: 65535 buddies still fit the field, 65536 would wrap to 0.
  if (count > 0xFFFF) return ZOLT_E_TOO_LARGE;
  return SUCCEEDED(buffer->PutUtf8String(name.GetString())) &&
                 SUCCEEDED(buffer->PutU16(static_cast<uint16_t>(count)))
             ? S_OK
             : E_FAIL;
}

// Mirrors DumpGroupHead and must read the same fields in the same order.
HRESULT ReadGroupHead(IBuffer* value, QUIB::TBstr* name, uint16_t* count) {
  return SUCCEEDED(value->GetUtf8String(name->GetBstrPtr())) && SUCCEEDED(value->GetU16(count))
             ? S_OK
             : E_FAIL;
}

int32_t SizeOf(IBuffer* buffer) {
  int32_t size = 0;
  buffer->GetTotalBytes(&size);
  return size;
}

}  // namespace

// --- Groups --------------------------------------------------------------------

HRESULT TBuddySharingSession::AddGroup(const char16_t* name, IStringList* userNames) {
  return AddGroupFrom(name, userNames);
}

HRESULT TBuddySharingSession::AddGroupWithInfo(const char16_t* name, IObjectList* buddies) {
  return AddGroupFrom(name, buddies);
}

// Shared by both public forms; the list's own interfaces decide how it is read, with IObjectList
// tried first. Either way the group gets a list of its own, so entries the caller later adds to or
// removes from the list passed in do not change the group. The name is checked before any of this
// work, and nothing is added on failure.
HRESULT TBuddySharingSession::AddGroupFrom(const char16_t* name, IUnknown* list) {
  if (!list) return E_POINTER;
  HRESULT hr = CheckNewName(name);
  if (FAILED(hr)) return hr;
  KVET::CComPtr<IObjectList> given;
  KVET::CComPtr<IStringList> names;
  KVET::CComPtr<IObjectList> copy;
  if (SUCCEEDED(list->QueryInterface(IID_IObjectList, reinterpret_cast<void**>(&given)))) {
    hr = given->Clone(&copy);
  } else if (SUCCEEDED(list->QueryInterface(IID_IStringList, reinterpret_cast<void**>(&names)))) {
    hr = BuddiesFromNames(names, &copy);
  } else {
    return E_UNEXPECTED;
  }
  if (FAILED(hr) || !copy) return E_FAIL;
  TGroup* group = new TGroup;
  if (!group) return E_OUTOFMEMORY;
  group->name = name;
  group->buddies = copy;
  // The array holds plain pointers that Close deletes; a group that did not get in has no other
  // owner and is deleted here.
  if (m_groups.Add(group) < 0) {
    delete group;
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT TBuddySharingSession::CheckNewName(const char16_t* name) const {
  // Null and empty names are refused before FindGroup compares them. This also stops a received
  // group with an empty name, since ReadUserNames adds its groups through here.
  if (!name || !*name) return E_FAIL;
  return FindGroup(name) ? ZOLT_E_ALREADY_EXISTS : S_OK;
}

// The comparison ignores case, so "Work" and "WORK" are the same group. Unique names are what let
// ReadFriendlyNames find a group by name alone. The result is borrowed from m_groups and ends with
// Close.
const TBuddySharingSession::TGroup* TBuddySharingSession::FindGroup(const char16_t* name) const {
  for (int i = 0; i < m_groups.GetCount(); ++i) {
    if (m_groups[i]->name.CompareNoCase(name) == 0) return m_groups[i];
  }
  return nullptr;
}

HRESULT TBuddySharingSession::GetGroupCount(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_groups.GetCount();
  return S_OK;
}

// On success the caller owns the allocated name, while group stays owned by the session. A bad
// index returns before either output is written, so callers clear the name beforehand.
HRESULT TBuddySharingSession::GroupAt(int32_t index, char16_t** name, const TGroup** group) const {
  if (index < 0 || index >= m_groups.GetCount()) return E_INVALIDARG;
  *group = m_groups[index];
  *name = QuibAllocString((*group)->name.GetString());
  return *name ? S_OK : E_OUTOFMEMORY;
}

HRESULT TBuddySharingSession::GetGroup(int32_t index, char16_t** name, IStringList** userNames) {
  if (!name || !userNames) return E_POINTER;
  *name = nullptr;
  *userNames = nullptr;
  const TGroup* group = nullptr;
  KVET::CComPtr<IStringList> list;
  int32_t count = 0;
  HRESULT hr = GroupAt(index, name, &group);
  // From here on failures are collected in hr instead of returning, so that the name allocated by
  // GroupAt is freed in one place below.
  if (SUCCEEDED(hr) &&
      (FAILED(CreateStringList(&list)) || FAILED(group->buddies->GetCount(&count)))) {
    hr = E_FAIL;
  }
  for (int32_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
    KVET::CComPtr<IBuddyShareInfo> buddy;
    QUIB::TBstr userName;
    if (FAILED(group->buddies->GetObjectWithInterface(i, IID_IBuddyShareInfo,
                                                      reinterpret_cast<void**>(&buddy))) ||
        FAILED(buddy->GetUserName(userName.GetBstrPtr())) ||
        FAILED(list->AddString(userName.GetString()))) {
      hr = E_FAIL;
    }
  }
  if (FAILED(hr)) {
    QuibFreeString(*name);
    *name = nullptr;
    return hr;
  }
  *userNames = list.Detach();
  return S_OK;
}

HRESULT TBuddySharingSession::GetGroupWithInfo(int32_t index, char16_t** name,
                                               IObjectList** buddies) {
  if (!name || !buddies) return E_POINTER;
  *name = nullptr;
  *buddies = nullptr;
  const TGroup* group = nullptr;
  HRESULT hr = GroupAt(index, name, &group);
  // The caller gets a clone, so adding to or removing from it leaves the group's own list as it
  // was.
  if (SUCCEEDED(hr) && FAILED(group->buddies->Clone(buddies))) hr = E_FAIL;
  if (FAILED(hr)) {
    QuibFreeString(*name);
    *name = nullptr;
  }
  return hr;
}

// Listeners hear nothing from this, and m_finished keeps its value. Without a proposal, Accept and
// Reject answer E_UNEXPECTED afterwards. A second call finds no groups and no proposal and does
// nothing, so an explicit Close followed by the one in FinalRelease is fine.
HRESULT TBuddySharingSession::Close() {
  for (int i = 0; i < m_groups.GetCount(); ++i) delete m_groups[i];
  m_groups.RemoveAll();
  DropProposal();
  return S_OK;
}

// --- Sending -------------------------------------------------------------------

HRESULT TBuddySharingSession::InitSend(IProposal* proposal, const char16_t* peer) {
  if (!proposal) return E_POINTER;
  if (m_proposal) return E_UNEXPECTED;
  KVET::CComPtr<IBuffer> data;
  // The data is built before the proposal is taken, so a refusal for size leaves the session
  // without a proposal and InitSend can be called again.
  HRESULT hr = BuildServiceData(&data);
  if (FAILED(hr)) return hr;
  TakeProposal(proposal);
  if (FAILED(hr = m_proposal->SetServiceData(data)) || FAILED(hr = m_proposal->Send(peer, -1))) {
    // Giving the proposal up clears m_proposal, which would otherwise make a further InitSend fail
    // with E_UNEXPECTED.
    DropProposal();
  }
  return hr;
}

// Both TLVs are built in full and measured before either is written, so data beyond
// the limit (or beyond a TLV's U16 length) is refused whole.
HRESULT TBuddySharingSession::BuildServiceData(IBuffer** out) const {
  KVET::CComPtr<IBuffer> userNames;
  KVET::CComPtr<IBuffer> friendlyNames;
  KVET::CComPtr<IBuffer> data;
  if (FAILED(CreateBuffer(&userNames)) || FAILED(CreateBuffer(&friendlyNames)) ||
      FAILED(CreateBuffer(&data))) {
    return E_FAIL;
  }
  // Friendly names are written for all groups as they come, because whether any buddy has one is
  // known only after the last; if none does, the second buffer is dropped unused.
  bool extra = false;
  for (int g = 0; g < m_groups.GetCount(); ++g) {
    const TGroup* group = m_groups[g];
    int32_t count = 0;
    HRESULT hr = group->buddies->GetCount(&count);
    if (SUCCEEDED(hr)) hr = DumpGroupHead(userNames, group->name, count);
    if (SUCCEEDED(hr)) hr = DumpGroupHead(friendlyNames, group->name, count);
    for (int32_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
      hr = DumpBuddy(group->buddies, i, userNames, friendlyNames, &extra);
    }
    if (FAILED(hr)) return hr;
  }
  // Example: group "Work" with buddy "ann" takes 2 + 4 for the group name, 2 for the count and 2 +
  // 3 for the user name, 13 bytes, or 17 with the TLV header. If her friendly name is "Ann", the
  // second value is 8 + 2 + 7 = 17 bytes, 21 with its header, and the total is 38. Exactly 7168
  // bytes still pass.
  int64_t total = kTlvHeaderBytes + static_cast<int64_t>(SizeOf(userNames));
  if (extra) total += kTlvHeaderBytes + SizeOf(friendlyNames);
  if (total > kMaxServiceData) return ZOLT_E_TOO_LARGE;
  if (FAILED(KemoPutBufferTlv(data, kTlvUserNames, userNames)) ||
      (extra && FAILED(KemoPutBufferTlv(data, kTlvFriendlyNames, friendlyNames)))) {
    return E_FAIL;
  }
  *out = data.Detach();
  return S_OK;
}

// --- Receiving -----------------------------------------------------------------

HRESULT TBuddySharingSession::InitRecv(IProposal* proposal) {
  if (!proposal) return E_POINTER;
  if (m_proposal) return E_UNEXPECTED;
  // The proposal is taken before its data is read. A failure below keeps it, along with the groups
  // read so far, until Close or the final release; the agent's ReceiveProposal releases the whole
  // session in that case.
  TakeProposal(proposal);
  KVET::CComPtr<ITlvBlock> tlvs;
  KVET::CComPtr<IBuffer> userNames;
  KVET::CComPtr<IBuffer> friendlyNames;
  HRESULT hr = m_proposal->GetServiceTlvBlock(&tlvs);
  if (SUCCEEDED(hr)) hr = tlvs->GetValueAsBuffer(kTlvUserNames, &userNames);
  // User names have to be read first: they create the records that the friendly names are then
  // loaded into.
  if (SUCCEEDED(hr)) hr = ReadUserNames(userNames);
  if (SUCCEEDED(hr) && tlvs->IsTagPresent(kTlvFriendlyNames) == ZOLT_YES) {
    hr = tlvs->GetValueAsBuffer(kTlvFriendlyNames, &friendlyNames);
    if (SUCCEEDED(hr)) hr = ReadFriendlyNames(friendlyNames);
  }
  return hr;
}

// Reads groups until the value is used up. A group is added once all its buddies are read, so a
// count larger than the data provides fails at the first missing name and that group never
// appears; groups before it stay in the session.
HRESULT TBuddySharingSession::ReadUserNames(IBuffer* value) {
  while (value->AtEndOfBuffer() == ZOLT_NO) {
    QUIB::TBstr name;
    uint16_t count = 0;
    KVET::CComPtr<IObjectList> buddies;
    HRESULT hr = ReadGroupHead(value, &name, &count);
    if (SUCCEEDED(hr)) hr = CreateObjectList(&buddies);
    for (uint16_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
      KVET::CComPtr<IBuddyShareInfo> buddy;
      hr = KemoMakeObject(CLSID_BuddyShareInfo, value, BuddyShareInfoKind_UserName,
                          IID_IBuddyShareInfo, reinterpret_cast<void**>(&buddy));
      if (SUCCEEDED(hr)) hr = buddies->AddObject(buddy);
    }
    if (SUCCEEDED(hr)) hr = AddGroupWithInfo(name.GetString(), buddies);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// Loads each friendly name into the record at the same position in the group of that name, so the
// objects already in the list change in place. A count below the group's size is accepted: with
// three buddies and a count of 2, the third stays without a friendly name.
HRESULT TBuddySharingSession::ReadFriendlyNames(IBuffer* value) {
  while (value->AtEndOfBuffer() == ZOLT_NO) {
    QUIB::TBstr name;
    uint16_t count = 0;
    HRESULT hr = ReadGroupHead(value, &name, &count);
    if (FAILED(hr)) return hr;
    const TGroup* group = FindGroup(name.GetString());
    if (!group) return E_UNEXPECTED;
    // A name beyond the group's buddies finds no record there and fails.
    for (uint16_t i = 0; i < count; ++i) {
      KVET::CComPtr<IUnknown> buddy;
      if (FAILED(group->buddies->GetObjectWithInterface(i, IID_IUnknown,
                                                        reinterpret_cast<void**>(&buddy))) ||
          FAILED(KemoLoadObject(buddy, value, BuddyShareInfoKind_FriendlyName))) {
        return E_FAIL;
      }
    }
  }
  return S_OK;
}

// --- Answers and proposal events -------------------------------------------------

HRESULT TBuddySharingSession::Accept() {
  if (!m_proposal || m_finished) return E_UNEXPECTED;
  // The peer's proposal is answered before anything is reported. If that fails, the session stays
  // open and can still be accepted or rejected.
  const HRESULT hr = m_proposal->Accept(nullptr);
  if (FAILED(hr)) return hr;
  // A listener may drop the last outside reference while it hears Connected, and FinishSession
  // still uses this object afterwards.
  KVET::CComPtr<IBuddySharingSession> self(this);
  ReportState(RendezvousState_Connected, nullptr);
  FinishSession(0, 0);
  return hr;
}

HRESULT TBuddySharingSession::Reject(RejectReason reason) {
  if (!m_proposal || m_finished) return E_UNEXPECTED;
  const HRESULT hr = m_proposal->Reject(reason, nullptr);
  // Result 0 closes without an error: rejecting is a normal end on this side, and Connected is not
  // reported.
  if (SUCCEEDED(hr)) FinishSession(0, 0);
  return hr;
}

// Changes nothing: the exchange stays open until the proposal is answered or fails.
HRESULT TBuddySharingSession::OnProposalAcked(IProposal*) { return S_FALSE; }

HRESULT TBuddySharingSession::OnProposalError(IProposal*, IError* error) {
  FinishWithError(error);
  return S_OK;
}

HRESULT TBuddySharingSession::OnProposalAccepted(IProposal*) {
  // ReportState does not look at m_finished, so without this test a late event would report
  // Connected after Closed.
  if (m_finished) return S_OK;
  KVET::CComPtr<IBuddySharingSession> self(this);
  ReportState(RendezvousState_Connected, nullptr);
  FinishSession(0, 0);
  return S_OK;
}

HRESULT TBuddySharingSession::OnProposalRejected(IProposal*, RejectReason reason, IBuffer*) {
  // The peer's reason becomes the error's detail, so listeners can tell rejections apart.
  FinishSession(RendezvousError_Rejected, reason);
  return S_OK;
}

HRESULT TBuddySharingSession::OnProposalCountered(IProposal*, IProposal* counter) {
  // Counterproposals are not negotiated: the counter is turned down and the exchange ends with the
  // general error.
  if (counter) counter->Reject(kRejectCounter, nullptr);
  FinishSession(RendezvousError_Error, 0);
  return S_OK;
}

HRESULT TBuddySharingSession::OnProposalTimeout(IProposal* proposal) {
  if (proposal) proposal->Cancel(kCancelOnTimeout);
  FinishSession(RendezvousError_Timeout, 0);
  return S_OK;
}

HRESULT TBuddySharingSession::OnProposalCancelled(IProposal*, CancelReason reason) {
  FinishSession(RendezvousError_Cancelled, reason);
  return S_OK;
}

// --- Helpers -------------------------------------------------------------------

void TBuddySharingSession::TakeProposal(IProposal* proposal) {
  m_proposal = proposal;
  // Makes this session the receiver of the proposal's events.
  m_proposal->SetOwner(this);
}

void TBuddySharingSession::DropProposal() {
  if (!m_proposal) return;
  // The owner is cleared before the release because the proposal may live on through other
  // references and must not call a session that is gone.
  m_proposal->SetOwner(nullptr);
  m_proposal.Release();
}

void TBuddySharingSession::ReportState(RendezvousState state, IError* error) {
  // Keeps the session alive until the whole listener loop is done, even if one of them releases
  // it.
  KVET::CComPtr<IBuddySharingSession> self(this);
  m_listeners.ForEach(
      [&](IBuddySharingSessionListener* listener) { listener->OnStateChange(this, state, error); });
}

void TBuddySharingSession::FinishSession(BuddySharingResult result, int32_t detail) {
  KVET::CComPtr<IError> error;
  // Result 0 means a normal end and leaves the error null, which is how listeners tell it from a
  // failure.
  if (result != 0) {
    KemoMakeError(ErrorCategory_Rendezvous, result, detail, nullptr, &error);
  }
  FinishWithError(error);
}

// The one state 0 of the exchange; later events of the proposal are not reported.
void TBuddySharingSession::FinishWithError(IError* error) {
  if (m_finished) return;
  // Set before the report, so a listener that calls back into Accept or Reject gets E_UNEXPECTED
  // and no second Closed follows.
  m_finished = true;
  ReportState(RendezvousState_Closed, error);
}

}  // namespace ZOLT
