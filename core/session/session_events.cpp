// TSession: the events it gives its listeners and the own user information the server
// sends. State, user-information, warning and token-key changes are posted through the
// session's message queue (delivered one dispatch later, in posting order); connection
// events, sign-on start, online, offline and buddy-art news are given at once.
#include "core/component/dwem_api.h"
#include "core/component/event_message.h"
#include "core/net/error.h"
#include "core/session/session.h"
#include "runtime/alloc_string.h"
#include "runtime/thread.h"

namespace ZOLT {

// Turns what the session learns into listener calls by two routes. Posted notices are small
// message objects that capture their arguments, go through Post to the session's queue and come
// back through OnMessage, which runs their Dispatch; connection and pixo events walk the listener
// list directly. The own-user code reads server blocks into one aggregate record and per-instance
// records, clones the old values before changing them, and posts old and new as a pair. State
// notices are numbered, so an end told at once silences the ones still queued before it.
class TSession::TStateChangeMessage : public KVET::TEventMessage<TSession> {
 public:
  TStateChangeMessage(TSession* session, ConnectionState state, IError* error, uint32_t change)
      : TEventMessage(session), m_state(state), m_error(error), m_change(change) {}
  HRESULT Dispatch() override {
    // With changes 1 and 2 still queued, an end whose post fails becomes change 3 and sets
    // m_toldAtOnce to 3. Notices 1 and 2 are then dropped here, while the next change, number 4,
    // passes.
    if (m_change > m_target->m_toldAtOnce) m_target->TellState(m_state, m_error);
    return S_OK;
  }

 private:
  ConnectionState m_state;
  KVET::CComPtr<IError> m_error;
  uint32_t m_change;
};

// The two records are compared on delivery, not when posted, and an empty mask suppresses the
// notice. Callers can therefore post a pair without first checking that anything differs.
class TSession::TUserInfoChangeMessage : public KVET::TEventMessage<TSession> {
 public:
  TUserInfoChangeMessage(TSession* session, IUser* oldInfo, IUser* newInfo, bool instance)
      : TEventMessage(session), m_old(oldInfo), m_new(newInfo), m_instance(instance) {}
  HRESULT Dispatch() override {
    UserChangeMask mask = {};
    if (FAILED(m_new->Compare(m_old, &mask))) return S_OK;
    if (!mask.added && !mask.changed && !mask.removed) return S_OK;
    ISession* self = m_target->Self();
    m_target->m_listeners.ForEach([&](ISessionListener* listener) {
      if (m_instance)
        listener->OnInstanceInfoChange(self, m_old, m_new, &mask);
      else
        listener->OnUserInfoChange(self, m_old, m_new, &mask);
    });
    return S_OK;
  }

 private:
  KVET::CComPtr<IUser> m_old;
  KVET::CComPtr<IUser> m_new;
  bool m_instance;
};

// Carries the old percentage as a value because the aggregate record already holds the new one by
// the time this is delivered.
class TSession::TWarningPercentChangeMessage : public KVET::TEventMessage<TSession> {
 public:
  TWarningPercentChangeMessage(TSession* session, int32_t oldPercent, int32_t newPercent,
                               IUser* warner)
      : TEventMessage(session), m_old(oldPercent), m_new(newPercent), m_warner(warner) {}
  HRESULT Dispatch() override {
    ISession* self = m_target->Self();
    m_target->m_listeners.ForEach([&](ISessionListener* listener) {
      listener->OnWarningPercentChange(self, m_old, m_new, m_warner);
    });
    return S_OK;
  }

 private:
  int32_t m_old;
  int32_t m_new;
  KVET::CComPtr<IUser> m_warner;
};

class TSession::TSignOffMessage : public KVET::TEventMessage<TSession> {
 public:
  explicit TSignOffMessage(TSession* session) : TEventMessage(session) {}
  HRESULT Dispatch() override {
    m_target->DoSignOff();
    return S_OK;
  }
};

class TSession::TTokenKeyRequiredMessage : public KVET::TEventMessage<TSession> {
 public:
  TTokenKeyRequiredMessage(TSession* session, const char16_t* prompt, uint32_t flags)
      : TEventMessage(session), m_prompt(prompt), m_flags(flags) {}
  HRESULT Dispatch() override {
    ISession* self = m_target->Self();
    // An empty prompt is handed on as null, so listeners have a single case for "no prompt".
    const char16_t* prompt = m_prompt.IsEmpty() ? nullptr : m_prompt.GetString();
    m_target->m_listeners.ForEach(
        [&](ISessionListener* listener) { listener->OnTokenKeyRequired(self, prompt, m_flags); });
    return S_OK;
  }

 private:
  QUIB::TBstr m_prompt;
  uint32_t m_flags;
};

namespace {

// Success with a null object also counts as failure, so after S_OK callers may use out unchecked.
// Every failure is reported as E_FAIL, whatever the creation call returned.
HRESULT MakeUser(KVET::CComPtr<IUser>& out) {
  out.Release();
  HRESULT hr = DwemCreateSimpleInstance(CLSID_User, IID_IUser, reinterpret_cast<void**>(&out));
  return SUCCEEDED(hr) && out ? S_OK : E_FAIL;
}

// The next user-information block of data as a new record; null at the end or when the
// block cannot be read.
KVET::CComPtr<IUser> ReadUserBlock(IBuffer* data) {
  KVET::CComPtr<IUser> user;
  if (data->AtEndOfBuffer() == S_OK || FAILED(MakeUser(user))) return nullptr;
  KVET::CComQIPtr<IBufferable, &IID_IBufferable> loader(static_cast<IUnknown*>(user.Get()));
  if (!loader || FAILED(loader->Load(data, 0))) return nullptr;
  return user;
}

// A record without a readable number yields kInvalidInstanceNumber, which is how UpdateUserInfo
// tells the aggregate record from instance records.
int32_t InstanceNumberOf(IUser* user) {
  int32_t number = kInvalidInstanceNumber;
  if (FAILED(user->GetInstanceNum(&number))) return kInvalidInstanceNumber;
  return number;
}

// A record holding only the screen name of user and class flags 0.
HRESULT NameOnlyRecord(IUser* user, KVET::CComPtr<IUser>& out) {
  HRESULT hr = MakeUser(out);
  if (FAILED(hr)) return hr;
  char16_t* name = nullptr;
  // A missing name is not an error; the record is then returned without one. The string belongs to
  // this function once returned and must be freed here.
  if (SUCCEEDED(user->GetScreenName(&name)) && name) {
    out->SetScreenName(name);
    QuibFreeString(name);
  }
  out->SetFlags(0);
  return S_OK;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Posting

HRESULT TSession::Post(IDwemMessage* message) {
  // A null message becomes E_OUTOFMEMORY, which lets callers pass the result of new straight in.
  // m_queue must be set before anything is posted.
  KVET::CComPtr<IDwemMessage> held(message);
  if (!held) return E_OUTOFMEMORY;
  return m_queue->Post(held);
}

// A state and its notice change together: when the notice cannot be posted the state is
// left as listeners know it, except for the ends (0, 700), which are told at once.
HRESULT TSession::ChangeState2(ConnectionState state, IError* error) {
  // Compared with the last state told, not with m_state: OnConnectionOnline sets m_state by
  // itself, and a later change to Online must still produce its notice.
  if (state == m_lastPostedState) return S_OK;
  const HRESULT hr = Post(new TStateChangeMessage(this, state, error, m_stateChanges + 1));
  const bool end = state == ConnectionState_Offline || state == ConnectionState_Paused;
  if (FAILED(hr) && !end) return hr;
  // The number is used up only once the change stands, so a refused change leaves no gap and the
  // next attempt gets the same number.
  ++m_stateChanges;
  m_state = state;
  m_lastPostedState = state;
  if (FAILED(hr)) {
    // The cutoff and both state fields are set before TellState, so a listener calling back into
    // the session finds the change complete.
    m_toldAtOnce = m_stateChanges;
    TellState(state, error);
  }
  return S_OK;
}

void TSession::TellState(ConnectionState state, IError* error) {
  ISession* self = Self();
  m_listeners.ForEach(
      [&](ISessionListener* listener) { listener->OnStateChange(self, state, error); });
}

KVET::CComPtr<IError> TSession::MakeError(ErrorCategory category, int32_t code) {
  KVET::CComPtr<IError> error;
  if (FAILED(KemoMakeError(category, code, &error))) error = m_spareError;
  return error;
}

HRESULT TSession::ChangeState(ConnectionState state, int32_t reason) {
  // Repeats the test in ChangeState2 so that no error object is made for a change that would be
  // ignored.
  if (state == m_lastPostedState) return S_OK;
  KVET::CComPtr<IError> error;
  if (reason != 0) error = MakeError(ErrorCategory_Session, reason);
  return ChangeState2(state, error);
}

HRESULT TSession::PostUserInfoChange(IUser* oldInfo, IUser* newInfo, bool instance) {
  return Post(new TUserInfoChangeMessage(this, oldInfo, newInfo, instance));
}

HRESULT TSession::PostSignOff() { return Post(new TSignOffMessage(this)); }

HRESULT TSession::PostTokenKeyRequired(const char16_t* prompt, uint32_t flags) {
  return Post(new TTokenKeyRequiredMessage(this, prompt, flags));
}

HRESULT TSession::OnMessage(IMessageQueue*, IUnknown* item) {
  // The cast is unchecked, so only IDwemMessage objects may enter this queue; Post is the way in.
  // The result of Dispatch is not passed on.
  if (item) static_cast<IDwemMessage*>(item)->Dispatch();
  return S_OK;
}

// ---------------------------------------------------------------------------------
// Connection events

template <class F>
HRESULT TSession::NotifyConnection(IConnectionInternal* connection, F&& notify) {
  // Keeps the connection alive through the whole listener walk, even if a listener makes the
  // session drop its own reference.
  KVET::CComPtr<IConnectionInternal> hold(connection);
  // Events of a migrating connection are withheld from listeners, and the caller still gets S_OK.
  if (!connection || connection->IsMigrating() == S_OK) return S_OK;
  ISession* self = Self();
  m_listeners.ForEach([&](ISessionListener* listener) { notify(listener, self, connection); });
  return S_OK;
}

HRESULT TSession::OnConnectionStartup1(IConnectionInternal* connection) {
  return NotifyConnection(connection, [](ISessionListener* l, ISession* s, IConnection* c) {
    l->OnConnectionStartup(s, c);
  });
}

HRESULT TSession::OnConnectionOnline(IConnectionInternal* connection) {
  // Set before listeners run. From here on UpdateUserInfo also posts instance notices, which it
  // withholds in other states.
  m_state = ConnectionState_Online;
  return NotifyConnection(connection, [](ISessionListener* l, ISession* s, IConnection* c) {
    l->OnConnectionOnline(s, c);
  });
}

HRESULT TSession::OnConnectionShutdown(IConnectionInternal* connection) {
  return NotifyConnection(connection, [](ISessionListener* l, ISession* s, IConnection* c) {
    l->OnConnectionShutdown(s, c);
  });
}

HRESULT TSession::OnConnectionOffline(IConnectionInternal* connection) {
  return NotifyConnection(connection, [](ISessionListener* l, ISession* s, IConnection* c) {
    l->OnConnectionOffline(s, c);
  });
}

HRESULT TSession::OnConnectionStartup2(IConnectionInternal* connection) {
  // Only the primary connection asserts the user record; on others this step does nothing.
  if (!connection || connection != m_primaryConnection.Get()) return S_OK;
  KVET::CComPtr<IConnectionInternal> hold(connection);
  // The field must be invalidated before the call below, which passes the record as it then
  // stands.
  if (connection->IsMigrating() == S_OK) {
    m_assertedInstanceRecord->InvalidateFields(UserField_PixoItems);
  }
  connection->AssertUserInfo(m_assertedInstanceRecord);
  return S_OK;
}

// ---------------------------------------------------------------------------------
// Own user information

IUser* TSession::FindOtherInstance(int32_t number, QUIB::POSITION* where) {
  QUIB::POSITION pos = m_otherInstances.GetHeadPosition();
  while (pos) {
    // GetNext moves pos on, so the position of the current entry is saved first for the caller's
    // RemoveAt.
    QUIB::POSITION at = pos;
    IUser* user = m_otherInstances.GetNext(pos);
    if (user && InstanceNumberOf(user) == number) {
      *where = at;
      return user;
    }
  }
  return nullptr;
}

// A known instance is updated in place, an unknown online one is added, and an unknown offline one
// is ignored. olds and news grow together, entry by entry, because UpdateUserInfo walks them as
// pairs.
HRESULT TSession::ApplyInstanceRecord(IUser* record, QUIB::TTypedComPtrList<IUser*>& olds,
                                      QUIB::TTypedComPtrList<IUser*>& news) {
  const int32_t number = InstanceNumberOf(record);
  KVET::CComPtr<IUser> oldInfo;
  IUser* current = nullptr;
  QUIB::POSITION where = nullptr;
  // where stays null for the own instance, so the removal below can never apply to it.
  if (number == m_ownInstanceNumber) {
    current = m_ownInstanceRecord;
  } else {
    current = FindOtherInstance(number, &where);
  }
  HRESULT hr = S_OK;
  if (current) {
    // Removing the list entry may drop a reference, so this one keeps current valid until news has
    // taken it.
    KVET::CComPtr<IUser> hold(current);
    hr = current->Clone(&oldInfo);
    if (FAILED(hr)) return hr;
    // Clearing first keeps values that the new record lacks from surviving the merge.
    current->Clear();
    current->Merge(record);
    if (where && record->IsOnline() == S_FALSE) m_otherInstances.RemoveAt(where);
    if (!olds.AddTail(oldInfo) || !news.AddTail(current)) return E_OUTOFMEMORY;
    return S_OK;
  }
  if (record->IsOnline() != S_OK) return S_OK;  // an offline record of an unknown instance
  // A new instance has no earlier record, so a name-only one serves as the old side of the
  // comparison.
  hr = NameOnlyRecord(record, oldInfo);
  if (FAILED(hr)) return hr;
  if (!m_otherInstances.AddTail(record)) return E_OUTOFMEMORY;
  if (!olds.AddTail(oldInfo) || !news.AddTail(record)) return E_OUTOFMEMORY;
  return S_OK;
}

// Works in two passes: the first reads all blocks and settles the aggregate record and own
// instance number, the second applies the instance records. A block that cannot be read ends the
// first pass like the end of the data, and the records before it are still applied.
HRESULT TSession::UpdateUserInfo(IConnectionInternal*, IBuffer* data, bool) {
  if (!data) return E_INVALIDARG;
  KVET::CComPtr<IUser> oldAggregate;
  KVET::CComPtr<IUser> newAggregate;
  QUIB::TTypedComPtrList<IUser*> instances(10);
  for (KVET::CComPtr<IUser> record = ReadUserBlock(data); record; record = ReadUserBlock(data)) {
    // Held back until the loop ends, since a later aggregate block may change m_ownInstanceNumber,
    // which decides where each instance record goes.
    if (InstanceNumberOf(record) != kInvalidInstanceNumber) {
      if (!instances.AddTail(record)) return E_OUTOFMEMORY;
      continue;
    }
    oldAggregate.Release();
    newAggregate.Release();
    HRESULT hr = m_aggregateRecord->Clone(&oldAggregate);
    if (FAILED(hr)) return hr;
    m_aggregateRecord = record;
    hr = record->Clone(&newAggregate);
    if (FAILED(hr)) return hr;
    KVET::CComQIPtr<IUserInternal, &IID_IUserInternal> internal(
        static_cast<IUnknown*>(record.Get()));
    int32_t number = kInvalidInstanceNumber;
    if (!internal || FAILED(internal->GetCurrentInstanceNum(&number))) {
      // With no valid own number, no queued instance can match it, so all are treated as other
      // instances.
      number = kInvalidInstanceNumber;
    }
    m_ownInstanceNumber = number;
  }
  QUIB::TTypedComPtrList<IUser*> olds(10);
  QUIB::TTypedComPtrList<IUser*> news(10);
  for (QUIB::POSITION pos = instances.GetHeadPosition(); pos;) {
    HRESULT hr = ApplyInstanceRecord(instances.GetNext(pos), olds, news);
    if (FAILED(hr)) return hr;
  }
  if (newAggregate) {
    int32_t since = 0;
    if (newAggregate->GetOnlineSinceTime(&since) == S_OK) m_hostTimeBase = since;
    int32_t online = 0;
    if (newAggregate->GetOnlineTime(&online) != S_OK) online = 0;
    // The local millisecond count at which the online time began. With the counter at 500000 and
    // 120 seconds online, the base is 380000. Unsigned arithmetic lets the base wrap when the
    // counter is smaller than the online time, and a later unsigned difference still comes out
    // right.
    m_localTimeBase = QuibGetMilliseconds() - 1000u * static_cast<uint32_t>(online);
    PostUserInfoChange(oldAggregate, newAggregate, false);
  }
  // Only the instance notices depend on being online; the records are already stored and the
  // aggregate notice already posted.
  if (m_state != ConnectionState_Online) return S_OK;
  QUIB::POSITION newPos = news.GetHeadPosition();
  for (QUIB::POSITION oldPos = olds.GetHeadPosition(); oldPos && newPos;) {
    IUser* oldInfo = olds.GetNext(oldPos);
    PostUserInfoChange(oldInfo, news.GetNext(newPos), true);
  }
  return S_OK;
}

HRESULT TSession::OnWarning(int32_t percent, IUser* warner) {
  KVET::CComPtr<IUser> oldInfo;
  KVET::CComPtr<IUser> newInfo;
  // Both sides are clones because the comparison happens on delivery, when the live record may
  // have changed again.
  HRESULT hr = m_aggregateRecord->Clone(&oldInfo);
  if (FAILED(hr)) return hr;
  m_aggregateRecord->SetWarningPercent(percent);
  hr = m_aggregateRecord->Clone(&newInfo);
  if (FAILED(hr)) return hr;
  PostUserInfoChange(oldInfo, newInfo, false);
  int32_t oldPercent = 0;  // no valid level yet: reported as 0
  if (oldInfo->GetWarningPercent(&oldPercent) != S_OK) oldPercent = 0;
  Post(new TWarningPercentChangeMessage(this, oldPercent, percent, warner));
  return S_OK;
}

HRESULT TSession::OnPixoUpdate(int32_t count, const SPixoUpdate* records, IUnknown* context) {
  KVET::CComQIPtr<IPixoQueryRequestor, &IID_IPixoQueryRequestor> requestor(context);
  // A context that is a query requestor marks an answer to that query: it goes to the requestor
  // alone, with null records meaning the query failed. Anything else is news for all listeners.
  if (requestor) {
    if (records)
      requestor->OnQueryComplete(nullptr, count, records);
    else
      requestor->OnQueryError(nullptr, nullptr);
    return S_OK;
  }
  ISession* self = Self();
  m_listeners.ForEach(
      [&](ISessionListener* listener) { listener->OnPixoUpdate(self, count, records); });
  return S_OK;
}

}  // namespace ZOLT
