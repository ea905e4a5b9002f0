/*
 * Wraps one core buddy-sharing session as an object the host can use, converting groups between
 * host objects and core records. An outgoing session goes through Create, AddGroups and Send; an
 * incoming one is read through GetGroups, which builds the group objects from the core records and
 * caches them in m_groups. State changes from the core arrive in OnStateChange, which updates
 * m_externalState and fires a host event. m_coreSession marks the live phase: Init sets it last,
 * EndSession empties it, and the methods that need the core return E_UNEXPECTED without it.
 */
#include "client/peer/qel_share_buddies_session.h"

#include <utility>

#include "client/conversations/qel_contact_arrays.h"
#include "client/conversations/qel_user.h"
#include "client/session/qel_error_map.h"
#include "client/session/qel_event_args.h"
#include "client/session/qel_helpers.h"
#include "client/session/qel_secondary_sessions.h"
#include "client/session/qel_session_handle.h"
#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "interfaces/net_lists.h"
#include "interfaces/qel_contacts.h"
#include "interfaces/qel_prefs.h"

namespace QELOS {

namespace {

// Matched exactly in AddGroups, so an array passed by reference or one typed VT_ARRAY |
// VT_DISPATCH is refused with E_INVALIDARG.
constexpr VARTYPE kGroupArrayType = VT_ARRAY | VT_VARIANT;

// The friendly name of a buddy, empty when it cannot be read as text.
QUIB::TBstr FriendlyName(IQelUser* user) {
  QUIB::TBstr name;
  VARIANT value;
  DwemVarInit(&value);
  // The conversion is done in place, so the single clear below frees whatever the variant holds at
  // the end, converted or not.
  if (SUCCEEDED(user->get_Property(QelUserProp_FriendlyName, &value)) &&
      SUCCEEDED(DwemVarChangeType(&value, &value, VT_BSTR)))
    (void)name.TryAssign(value.bstrVal);  // empty when it cannot be copied
  DwemVarClear(&value);
  return name;
}

// One buddy as a core share record.
HRESULT MakeRecord(IQelUser* user, IObjectList* list) {
  BSTR raw = nullptr;
  HRESULT hr = user->get_Name(&raw);
  // The text is taken over before hr is checked, so the early return leaves no string behind.
  const QUIB::TBstr name = QelTakeText(raw);
  if (FAILED(hr)) return hr;
  TQelPtr<IBuddyShareInfo> record;
  hr = DwemCreateSimpleInstance(CLSID_BuddyShareInfo, IID_IBuddyShareInfo, record.OutVoid());
  if (FAILED(hr)) return hr;
  if (!record) return E_FAIL;
  hr = record->SetUserName(name.GetString());
  if (SUCCEEDED(hr)) hr = record->SetFriendlyName(FriendlyName(user).GetString());
  if (SUCCEEDED(hr)) hr = list->AddObject(record.Get());
  return hr;
}

HRESULT SetFriendlyName(IQelUser* user, const QUIB::TBstr& name) {
  VARIANT value;
  DwemVarInit(&value);
  value.vt = VT_BSTR;
  // A null text is stored as an empty string, so a null bstrVal afterwards can only mean that the
  // allocation failed.
  value.bstrVal = QuibAllocString(name.GetString() ? name.GetString() : u"");
  if (!value.bstrVal) return E_OUTOFMEMORY;
  HRESULT hr = user->put_Property(QelUserProp_FriendlyName, value);
  DwemVarClear(&value);
  return hr;
}

}  // namespace

HRESULT TQelShareBuddiesSession::Create(TQelSession* session, IBuddySharingSession* core,
                                        const char16_t* remoteUserName, bool outgoing,
                                        IUser* proposer, TQelShareBuddiesSession** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  auto made = TQelPtr<TQelShareBuddiesSession>::Adopt(new TQelShareBuddiesSession());
  if (!made) return E_OUTOFMEMORY;
  // When Init fails, made drops the only reference and FinalRelease runs EndSession. That does
  // nothing, because m_coreSession is still empty, so the core session is not closed here and
  // stays with the caller.
  HRESULT hr = made->Init(session, core, remoteUserName, outgoing, proposer);
  if (FAILED(hr)) return hr;
  *out = made.Detach();
  return S_OK;
}

HRESULT TQelShareBuddiesSession::Init(TQelSession* session, IBuddySharingSession* core,
                                      const char16_t* remoteUserName, bool outgoing,
                                      IUser* proposer) {
  if (!core || !session) return E_UNEXPECTED;
  HRESULT hr = TQelSessionSubscriber::Init(session);
  if (FAILED(hr)) return hr;
  if (!m_remoteUserName.TryAssign(remoteUserName)) return E_OUTOFMEMORY;
  // Set before the listener is registered and without an event: the host reads the starting state
  // through the State property.
  m_externalState = outgoing ? QelSecondarySessionState_SentProposal
                             : QelSecondarySessionState_ReceivedProposal;
  if (proposer) {
    hr = Handle()->CreateUser(proposer, false, m_user.Out());
    if (FAILED(hr)) return hr;
  }
  hr = Handle()->Secondary().GetBuddySharingAgent(m_agent.Out());
  if (FAILED(hr)) return hr;
  hr = QelListen(core, static_cast<IBuddySharingSessionListener*>(this), true);
  if (FAILED(hr)) return hr;
  // Stored only after listening has succeeded. From here on the last release also stops the
  // listening and closes the core session.
  m_coreSession.Assign(core);
  return S_OK;
}

// VARIANT is a plain struct with no destructor, so the cached array and its references to the
// groups must be freed by hand.
TQelShareBuddiesSession::~TQelShareBuddiesSession() { DwemVarClear(&m_groups); }

// Closes the core session for a host that never called EndSession. After an explicit EndSession
// this does nothing, since m_coreSession is empty by then.
void TQelShareBuddiesSession::FinalRelease() { EndSession(); }

HRESULT TQelShareBuddiesSession::GetPermissions(TQelSessionHandle* session, bool buddy,
                                                QelPermissions* out) {
  if (!out) return E_POINTER;
  return session ? session->Secondary().ReadPermissions(u"qelos.shareBuddies", buddy, out)
                 : E_UNEXPECTED;
}

HRESULT TQelShareBuddiesSession::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  IUnknown* face = nullptr;
  // Both interface bases derive from IUnknown, so a plain cast would be ambiguous. IID_IUnknown
  // must give the same pointer on every call, because COM compares these pointers to tell whether
  // two interfaces belong to one object.
  if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IQelSecondarySession ||
      iid == IID_IQelShareBuddiesSession)
    face = static_cast<IQelShareBuddiesSession*>(this);
  else if (iid == IID_IBuddySharingSessionListener)
    face = static_cast<IBuddySharingSessionListener*>(this);
  if (!face) return E_NOINTERFACE;
  face->AddRef();
  *out = face;
  return S_OK;
}

// --- Groups -----------------------------------------------------------------------------

HRESULT TQelShareBuddiesSession::AddGroups(const VARIANT& groups) {
  if (!m_coreSession) return E_UNEXPECTED;
  if (groups.vt != kGroupArrayType) return E_INVALIDARG;
  if (!groups.parray) return E_POINTER;
  SAFEARRAY* copy = nullptr;
  // The loop runs over a copy because AddGroup calls into host objects, and a change they make to
  // the host's own array must not shift the elements or bounds being walked.
  HRESULT hr = DwemSafeArrayCopy(groups.parray, &copy);
  if (FAILED(hr)) return hr;
  if (!copy) return E_POINTER;
  hr = DwemSafeArrayLock(copy);
  if (FAILED(hr)) {
    DwemSafeArrayDestroy(copy);
    return hr;
  }
  // The bounds come from the array, which need not start at 0: bounds 1 to 3 visit 1, 2 and 3. An
  // empty array has an upper bound one below its lower, so the loop is skipped and the call
  // succeeds with no group added.
  int32_t lower = 0;
  int32_t upper = -1;
  hr = DwemSafeArrayGetLBound(copy, 1, &lower);
  if (SUCCEEDED(hr)) hr = DwemSafeArrayGetUBound(copy, 1, &upper);
  for (int32_t index = lower; SUCCEEDED(hr) && index <= upper; ++index) {
    VARIANT element;
    DwemVarInit(&element);
    hr = DwemSafeArrayGetElement(copy, &index, &element);
    // Only VT_DISPATCH elements are accepted, not VT_UNKNOWN. The element holds its own reference,
    // which the clear below releases even when AddGroup fails.
    if (SUCCEEDED(hr)) hr = element.vt == VT_DISPATCH ? AddGroup(element.pdispVal) : E_INVALIDARG;
    DwemVarClear(&element);
  }
  // The lock has to go first: a SAFEARRAY that is still locked cannot be destroyed.
  DwemSafeArrayUnlock(copy);
  DwemSafeArrayDestroy(copy);
  return hr;
}

HRESULT TQelShareBuddiesSession::AddGroup(IDispatch* object) {
  TQelPtr<IQelGroup> group;
  if (!object || FAILED(object->QueryInterface(IID_IQelGroup, group.OutVoid())) || !group)
    return E_INVALIDARG;
  BSTR raw = nullptr;
  HRESULT hr = group->get_Name(&raw);
  const QUIB::TBstr name = QelTakeText(raw);
  if (FAILED(hr)) return hr;
  TQelPtr<IObjectList> list;
  hr = DwemCreateSimpleInstance(CLSID_ObjectList, IID_IObjectList, list.OutVoid());
  if (FAILED(hr)) return hr;
  if (!list) return E_FAIL;
  int32_t count = 0;
  hr = group->get_BuddyCount(&count);
  for (int32_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
    TQelPtr<IQelUser> buddy;
    hr = group->GetBuddyByIndex(i, buddy.Out());
    if (SUCCEEDED(hr)) hr = buddy ? MakeRecord(buddy.Get(), list.Get()) : E_FAIL;
  }
  if (FAILED(hr)) return hr;
  // The core session sees the group only after every buddy has been recorded, so a failure on the
  // third of five buddies adds nothing of this group.
  return m_coreSession->AddGroupWithInfo(name.GetString(), list.Get());
}

HRESULT TQelShareBuddiesSession::Send() {
  if (!m_agent || !m_coreSession) return E_UNEXPECTED;
  return m_agent->SendGroups(m_coreSession.Get(), m_remoteUserName.GetString());
}

HRESULT TQelShareBuddiesSession::GetGroups(VARIANT* out) {
  if (!out) return E_POINTER;
  // Frees what the caller's variant held, so it must come in initialised; clearing one with random
  // contents would free a random pointer.
  DwemVarClear(out);
  // VT_EMPTY means not built yet. BuildGroups clears m_groups again on failure, so a later call
  // makes a new attempt. Once built, the groups can still be read after EndSession.
  if (m_groups.vt == VT_EMPTY) {
    HRESULT hr = BuildGroups();
    if (FAILED(hr)) return hr;
  }
  // Copying a variant array duplicates the array and adds a reference to each element. Callers get
  // separate arrays that share the same group objects.
  return DwemVarCopy(out, &m_groups);
}

HRESULT TQelShareBuddiesSession::BuildGroups() {
  if (!GetSession() || !m_coreSession) return E_UNEXPECTED;
  int32_t count = 0;
  HRESULT hr = m_coreSession->GetGroupCount(&count);
  std::vector<IDispatch*> groups;
  for (int32_t i = 0; SUCCEEDED(hr) && i < count; ++i) hr = BuildGroup(i, groups);
  if (SUCCEEDED(hr)) hr = QelDispatchArray(groups, &m_groups);
  // These are the references BuildGroup detached into the vector. They are released whether or not
  // the array was made, as the array has to hold its own.
  for (IDispatch* group : groups) group->Release();
  if (FAILED(hr)) DwemVarClear(&m_groups);
  return hr;
}

HRESULT TQelShareBuddiesSession::BuildGroup(int32_t index, std::vector<IDispatch*>& groups) {
  char16_t* raw = nullptr;
  TQelPtr<IObjectList> records;
  HRESULT hr = m_coreSession->GetGroupWithInfo(index, &raw, records.Out());
  const QUIB::TBstr name = QelTakeText(raw);
  if (FAILED(hr)) return hr;
  if (!records) return E_FAIL;
  TQelPtr<IQelGroup> group;
  hr = Handle()->CreateGroup(name.GetString(), group.Out());
  if (FAILED(hr)) return hr;
  int32_t count = 0;
  hr = records->GetCount(&count);
  for (int32_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
    TQelPtr<IBuddyShareInfo> record;
    hr = records->GetObjectWithInterface(i, IID_IBuddyShareInfo, record.OutVoid());
    if (FAILED(hr) || !record) return FAILED(hr) ? hr : E_FAIL;
    raw = nullptr;
    hr = record->GetUserName(&raw);
    const QUIB::TBstr user = QelTakeText(raw);
    // Reset because the previous string already belongs to user. If GetUserName failed, the next
    // getter is skipped, and a stale pointer would then be taken over a second time.
    raw = nullptr;
    if (SUCCEEDED(hr)) hr = record->GetFriendlyName(&raw);
    const QUIB::TBstr friendly = QelTakeText(raw);
    if (FAILED(hr)) return hr;
    VARIANT buddyName;
    DwemVarInit(&buddyName);
    buddyName.vt = VT_BSTR;
    buddyName.bstrVal = QuibAllocString(user.GetString() ? user.GetString() : u"");
    TQelPtr<IQelUser> buddy;
    // Inserting at i keeps the order of the core records.
    hr = group->InsertBuddy(buddyName, i, buddy.Out());
    DwemVarClear(&buddyName);
    if (SUCCEEDED(hr) && buddy) hr = SetFriendlyName(buddy.Get(), friendly);
    // Must stay last, since the move empties buddy. The list keeps the user objects alive as long
    // as this session, even if the host lets go of the group.
    if (SUCCEEDED(hr) && buddy) m_receivedUsers.push_back(std::move(buddy));
  }
  if (FAILED(hr)) return hr;
  // The reference passes to the vector only when the group is complete; on the earlier returns the
  // smart pointer releases the unfinished group.
  groups.push_back(group.Detach());
  return S_OK;
}

// --- Host operations --------------------------------------------------------------------

HRESULT TQelShareBuddiesSession::get_ServiceId(QelSecondarySessionServiceId* out) {
  if (!out) return E_POINTER;
  *out = QelSecondarySessionServiceId_ShareBuddies;
  return S_OK;
}

HRESULT TQelShareBuddiesSession::get_Property(int32_t id, VARIANT* out) {
  if (!out) return E_POINTER;
  DwemVarClear(out);
  return QelGuard([&]() -> HRESULT {
    switch (id) {
      case QelSecondarySessionProp_Session:
        return GetSessionDispatch(out);
      case QelSecondarySessionProp_ServiceId:
        out->vt = VT_I4;
        out->lVal = QelSecondarySessionServiceId_ShareBuddies;
        return S_OK;
      case QelSecondarySessionProp_State:
        out->vt = VT_I4;
        out->lVal = m_externalState;
        return S_OK;
      case QelSecondarySessionProp_Invitation:
      case QelSecondarySessionProp_RemoteUserName: {
        const bool invitation = id == QelSecondarySessionProp_Invitation;
        // An unnamed peer gives E_FAIL, while the invitation text is always an empty string.
        if (!invitation && m_remoteUserName.IsEmpty()) return E_FAIL;
        out->bstrVal = QuibAllocString(invitation ? u"" : m_remoteUserName.GetString());
        if (!out->bstrVal) return E_OUTOFMEMORY;
        // The type is set after the allocation check, so on failure the caller is left with an
        // empty variant, not a VT_BSTR with a null string.
        out->vt = VT_BSTR;
        return S_OK;
      }
      case QelShareBuddiesSessionProp_Groups:
        return GetGroups(out);
    }
    return E_INVALIDARG;
  });
}

HRESULT TQelShareBuddiesSession::put_Property(int32_t, VARIANT) { return E_INVALIDARG; }

// Both property enums go through the one switch in get_Property, so a new id in either must not
// reuse a number from the other.
HRESULT TQelShareBuddiesSession::get_Property_(QelShareBuddiesSessionProp id, VARIANT* out) {
  return get_Property(id, out);
}

HRESULT TQelShareBuddiesSession::put_Property_(QelShareBuddiesSessionProp id, VARIANT value) {
  return put_Property(id, value);
}

HRESULT TQelShareBuddiesSession::Accept() {
  if (!m_coreSession) return E_UNEXPECTED;
  return m_coreSession->Accept();
}

HRESULT TQelShareBuddiesSession::Reject(int32_t reason) {
  if (!m_coreSession) return E_UNEXPECTED;
  // The core's Reject may call back into OnStateChange, whose event lets host code release its
  // references. This one keeps the object alive until the call has returned.
  TQelPtr<TQelShareBuddiesSession> alive;
  alive.Assign(this);
  // Declined while away: the end that follows is not reported.
  if (reason == QEL_E_DECLINED_AWAY) m_externalState = QelSecondarySessionState_Offline;
  return m_coreSession->Reject(QelToZoltRejectReason(reason));
}

HRESULT TQelShareBuddiesSession::Invite(const char16_t*, const char16_t*, int32_t*) {
  return QEL_E_NOT_SUPPORTED;
}

HRESULT TQelShareBuddiesSession::CancelProposal(const char16_t*) { return E_FAIL; }

HRESULT TQelShareBuddiesSession::Eject(const char16_t*, const char16_t*, int32_t*) {
  return E_FAIL;
}

HRESULT TQelShareBuddiesSession::EndSession() {
  if (!m_coreSession) return S_OK;
  // The member is emptied first, so a nested EndSession returns at once. Listening stops before
  // Close, so the host gets no event for an end it asked for itself; the state is set to Offline
  // by hand instead.
  TQelPtr<IBuddySharingSession> core = std::move(m_coreSession);
  QelListen(core.Get(), static_cast<IBuddySharingSessionListener*>(this), false);
  m_externalState = QelSecondarySessionState_Offline;
  return core->Close();
}

HRESULT TQelShareBuddiesSession::OnStateChange(IBuddySharingSession*, RendezvousState state,
                                               IError* error) {
  TQelSessionHandle* session = Handle();
  if (!session) return E_UNEXPECTED;
  return QelGuard([&]() -> HRESULT {
    int32_t mapped = 0;
    HRESULT hr = RendezvousStateToSecondarySessionState(state, mapped);
    if (FAILED(hr)) return hr;
    // Only real changes reach the host. This test is also what silences the end after an away
    // decline: Reject has already stored Offline, so a core state that maps to Offline stops here.
    if (mapped == m_externalState) return S_OK;
    // Stored before the event fires, so a handler that reads the State property sees the same
    // value as the event's argument.
    m_externalState = mapped;
    TQelEventArgs args;
    args.AddDispatch(static_cast<IQelShareBuddiesSession*>(this));
    args.AddI4(mapped);
    args.AddI4(error ? ZoltToQelError(error, 0, 0) : S_OK);
    session->Events().FireEvent(QelEvent_OnSecondarySessionStateChange, args);
    return S_OK;
  });
}

}  // namespace QELOS
