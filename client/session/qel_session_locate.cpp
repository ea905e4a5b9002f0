// TQelSession's user information: the embedded locate manager and the core's answers
// to it, the own user's changes (the own profile and away message are fetched again
// when another instance changed them), and the own user's parental controls.
#include <new>

#include "client/conversations/qel_locate_manager.h"
#include "client/conversations/qel_user.h"
#include "client/session/qel_error_map.h"
#include "client/session/qel_instance.h"
#include "client/session/qel_session.h"
#include "interfaces/dwem_api.h"

namespace QELOS {

namespace {

constexpr uint32_t kMaskProfile = UserField_ProfileTime;
constexpr uint32_t kMaskAway = UserField_AwayMessageTime;

// An own-information change waiting for its dispatch: both records and the mask.
class TAggregateChange : public TQelPlainUnknown {
 public:
  TAggregateChange(IUser* before, IUser* after, uint32_t mask) : m_mask(mask) {
    m_before.Assign(before);
    m_after.Assign(after);
  }

  TQelPtr<IUser> m_before;
  TQelPtr<IUser> m_after;
  uint32_t m_mask;
};

// A locate time of a record; 0 when the record has none.
int32_t LocateTime(IUser* record, uint32_t type) {
  // Any result but S_OK, S_FALSE included, counts as no time. The 0 then sorts before a positive
  // time, so a record without one loses the comparison.
  int32_t time = 0;
  if (!record || record->GetLocateTime(static_cast<LocateInfoType>(type), &time) != S_OK) return 0;
  return time;
}

}  // namespace

// Made on first use. The allocation can return null, which HandleAggregateChange turns into
// E_OUTOFMEMORY.
TQelLocateManager* TQelSession::LocateManager() {
  if (!m_locateManager) m_locateManager = new (std::nothrow) TQelLocateManager(this);
  return m_locateManager;
}

void TQelSession::ReleaseLocateManager() {
  // Shutdown runs while the object is still whole, and the queue loses its owner before the
  // reference goes, so a queue still held elsewhere no longer names one.
  if (m_locateManager) m_locateManager->Shutdown();
  delete m_locateManager;
  m_locateManager = nullptr;
  if (m_aggregateQueue) m_aggregateQueue->SetOwner(nullptr);
  m_aggregateQueue.Reset();
}

HRESULT TQelSession::GetLocateManager(ILocateManager** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  IManager* manager = m_coreManagers[kLocateManager];
  if (!manager || FAILED(manager->QueryInterface(IID_ILocateManager, reinterpret_cast<void**>(out))) ||
      !*out)
    return E_UNEXPECTED;
  return S_OK;
}

bool TQelSession::IsLocateQueue(IMessageQueue* queue) const {
  // Null is refused first: m_aggregateQueue may itself be empty, and null would then equal it.
  return queue && ((m_locateManager && m_locateManager->IsLocateRequestQueue(queue)) ||
                   queue == m_aggregateQueue.Get());
}

HRESULT TQelSession::OnLocateMessage(IMessageQueue* queue, IUnknown* item) {
  // The queue tells what the item is. For the locate manager's queue the item is not looked at and
  // the requests are flushed; otherwise it is taken as a TAggregateChange, so the cast holds just
  // for queues that IsLocateQueue accepts.
  if (m_locateManager && m_locateManager->IsLocateRequestQueue(queue))
    return m_locateManager->FlushLocateRequests();
  TAggregateChange* change = static_cast<TAggregateChange*>(item);
  if (!change || !change->m_after) return E_POINTER;
  return HandleAggregateChange(change->m_after.Get(), change->m_mask);
}

// ILocateInfoRequestor: every answer goes to the locate manager, an error mapped.

HRESULT TQelSession::OnRequestUserInfoComplete(const char16_t* name, uint32_t types,
                                               IUnknown* context, IUser* record, IUnknown*) {
  TKeepAlive alive(this);
  if (!m_locateManager) return E_UNEXPECTED;
  return m_locateManager->HandleLocateData(name, types, context, record, S_OK);
}

HRESULT TQelSession::OnRequestUserInfoError(const char16_t* name, uint32_t types,
                                            IUnknown* context, IError* error) {
  TKeepAlive alive(this);
  if (!m_locateManager) return E_UNEXPECTED;
  HRESULT result = error ? ZoltToQelError(error, 0, 0) : E_POINTER;
  // An error answer stays a failure, so the waiting requests are told one.
  if (SUCCEEDED(result)) result = E_FAIL;
  return m_locateManager->HandleLocateData(name, types, context, nullptr, result);
}

// The own user's changes.

HRESULT TQelSession::HandleInstanceUserChange(IUser* before, IUser* after,
                                              const UserChangeMask* mask) {
  if (!after || !mask) return E_POINTER;
  // A locally stored profile is the host's; only a host-based one is followed here.
  if (ReadBoolOr(u"qelos.general.localProfileStorage", false)) return S_OK;
  // The three sets are joined: a profile time added and an away time changed both end up in the
  // one mask. The work is queued here and done later through OnLocateMessage.
  auto change = TQelPtr<TAggregateChange>::Adopt(
      new TAggregateChange(before, after, mask->added | mask->changed | mask->removed));
  if (!change) return E_OUTOFMEMORY;
  return PostTo(m_aggregateQueue, change.Get());
}

bool TQelSession::IsAggregateUserTimestampNewerThanInstanceUserTimestamp(uint32_t field) {
  const uint32_t type = field == kMaskAway ? LocateInfoType_AwayMessage : LocateInfoType_Profile;
  IUser* instance = m_ownInstance ? m_ownInstance->Record() : nullptr;
  // The instance's time must be strictly older. With 100 against 200 the answer is true, with 200
  // against 200 it is false and nothing is fetched again; a missing instance time reads as 0 and
  // loses to 200.
  return LocateTime(instance, type) < LocateTime(m_users.OwnUser() ? m_users.OwnUser()->Record() : nullptr, type);
}

// Brings the kept away message and profile in line with a change of the own user. Text that must
// be fetched is requested through the locate manager and arrives in OnRequestLocateResult; text
// that is gone is cleared with an empty VARIANT. The profile part passes noPublish, so the cleared
// profile is not sent back.
HRESULT TQelSession::HandleAggregateChange(IUser* after, uint32_t mask) {
  if (!m_users.OwnUser()) return E_UNEXPECTED;
  TQelLocateManager* locate = LocateManager();
  if (!locate) return E_OUTOFMEMORY;
  VARIANT empty;
  DwemVarInit(&empty);
  HRESULT hr = S_OK;
  if ((mask & kMaskAway) && IsAggregateUserTimestampNewerThanInstanceUserTimestamp(kMaskAway)) {
    if (after->IsAway() == S_OK) {
      hr = locate->RequestLocate(m_users.OwnUser(), LocateInfoType_AwayMessage, nullptr, this);
      // Counted once the request was accepted; OnRequestLocateResult counts it down again.
      if (SUCCEEDED(hr)) ++m_awayLocates;
    } else if (HasAwayMessage()) {
      hr = SetAwayMessage(empty, false, false, true);
    }
    if (FAILED(hr)) return hr;
  }
  if (!(mask & kMaskProfile)) return S_OK;
  TQelPtr<IUnknown> profile;
  const HRESULT has = after->GetLocateInfo(LocateInfoType_Profile, profile.Out());
  // E_UNEXPECTED from the record leads to a fetch if the aggregate time is newer, QEL_E_NOT_FOUND
  // clears the kept profile, and other results leave it alone.
  if (has == E_UNEXPECTED && IsAggregateUserTimestampNewerThanInstanceUserTimestamp(kMaskProfile)) {
    hr = locate->RequestLocate(m_users.OwnUser(), LocateInfoType_Profile, nullptr, this);
    if (SUCCEEDED(hr)) ++m_profileLocates;
  } else if (has == QEL_E_NOT_FOUND) {
    hr = SetProfile(empty, true, false);
  }
  return hr;
}

int32_t TQelSession::PendingOwnLocates(uint32_t type) const {
  if (type == LocateInfoType_Profile) return m_profileLocates;
  return type == LocateInfoType_AwayMessage ? m_awayLocates : 0;
}

HRESULT TQelSession::OnRequestLocateResult(IQelUser* user, int32_t types, int32_t,
                                           HRESULT result) {
  // types is compared as a whole, so a combination of the two kinds matches neither counter and
  // ends in E_UNEXPECTED.
  int32_t* counter = types == LocateInfoType_Profile       ? &m_profileLocates
                     : types == LocateInfoType_AwayMessage ? &m_awayLocates
                                                           : nullptr;
  if (!counter) return E_UNEXPECTED;
  // Lowered before the result is looked at, so a failed request no longer counts as pending
  // either. The kept text then stays as it was.
  if (*counter > 0) --*counter;
  if (FAILED(result)) return S_OK;
  TQelPtr<TQelUser> own;
  if (!user || FAILED(user->QueryInterface(IID_TQelUser, own.OutVoid())) || !own ||
      !m_locateManager)
    return E_UNEXPECTED;
  VARIANT value;
  DwemVarInit(&value);
  // Kept as it was written: its macros are expanded whenever it is sent.
  HRESULT hr = m_locateManager->LocateStringToVariant(own->Record(), static_cast<uint32_t>(types),
                                                      false, &value);
  // QEL_E_NOT_FOUND is let through, and the setter then runs with value as the call left it.
  if (FAILED(hr) && hr != QEL_E_NOT_FOUND) return hr;
  hr = types == LocateInfoType_Profile
           ? SetProfile(value, true, false)
           : SetAwayMessage(value, false, false, true);
  DwemVarClear(&value);
  return hr;
}

// Parental controls.

HRESULT TQelSession::GetParentalControls(VARIANT* out) {
  // out must not be null; get_Property calls this with a VARIANT it has cleared.
  IUser* record = m_users.OwnUser() ? m_users.OwnUser()->Record() : nullptr;
  if (!record) return E_FAIL;
  uint32_t value = 0;
  HRESULT hr = record->GetParentalControls(&value);
  if (FAILED(hr)) return hr;
  out->vt = VT_UI4;
  out->ulVal = value;
  return S_OK;
}

HRESULT TQelSession::HasParentalControl(uint32_t flags) {
  VARIANT value;
  DwemVarInit(&value);
  HRESULT hr = get_Property(QelSessionProp_ParentalControls, &value);
  if (FAILED(hr)) return hr;
  // All the bits asked for must be set: a value of 4 against flags of 6 gives S_FALSE, 6 against 6
  // gives S_OK, and flags of 0 give S_OK whenever the value can be read. ulVal fits because
  // GetParentalControls writes VT_UI4.
  return (value.ulVal & flags) == flags ? S_OK : S_FALSE;
}

}  // namespace QELOS
