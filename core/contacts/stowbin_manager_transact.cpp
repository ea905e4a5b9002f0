// TStowbinManager: a commit's change commands, their answers and completion, and the
// changes reflected from the account's other sessions.
#include "core/contacts/stowbin_changes.h"
#include "core/contacts/stowbin_manager.h"
#include "core/contacts/stowbin_manager_contexts.h"
#include "core/net/error.h"
#include "core/net/kemo.h"
#include "interfaces/session_session.h"

namespace ZOLT {

namespace {

// Progress error code: while more replies are due, FailCommand leaves a command that gets this
// error outstanding.
constexpr int32_t kKemoProgress = 29;
constexpr int32_t kServiceError = 1;  // a change that could not be sent
// The values are kind indexes, used for the three-element arrays and added to the base subtype of
// a command.
constexpr int32_t kSendOrder[3] = {2, 1, 0};  // deletes, updates, inserts

// The second parameter only selects the overload by record type, so SendChanges can pass a null
// pointer; it is never read.
SStowbinKindLists<IStowerClass>* ListsOf(SStowbinTransactionCluster* cluster, IStowerClass*) {
  return cluster->classes;
}
SStowbinKindLists<IStowerItem>* ListsOf(SStowbinTransactionCluster* cluster, IStowerItem*) {
  return cluster->items;
}

// A null error is stored as an empty reference, which keeps errors index-aligned with failed.
HRESULT AddRecord(QUIB::TArray2<TStowbinRef<IError>>& errors, IError* error) {
  TStowbinRef<IError> ref;
  ref.p = error;
  return errors.Add(ref) < 0 ? E_OUTOFMEMORY : S_OK;
}

template <class I>
HRESULT AddRecord(QUIB::TArray2<TStowbinRef<I>>& list, I* record) {
  TStowbinRef<I> ref;
  ref.p = record;
  return list.Add(ref) < 0 ? E_OUTOFMEMORY : S_OK;
}

// The first `records` in flight get their answers: code 0 done, another code (or no
// code at all) failed with a Kemo error whose subcode is the code.
template <class I>
void AnswerRecords(SStowbinKindLists<I>& lists, int32_t records, const uint16_t* codes,
                   int32_t codeCount) {
  // The front of inFlight belongs to the oldest unanswered command of this kind, so answers must
  // come in the order of sending. With three records and the codes 0 and 14, the first is done,
  // the second fails with subcode 14 and the third, having no code, fails with subcode 0.
  const int32_t n = records < lists.inFlight.GetCount() ? records : lists.inFlight.GetCount();
  for (int32_t i = 0; i < n; ++i) {
    I* record = lists.inFlight[i].p.Get();
    if (i < codeCount && codes[i] == 0) {
      AddRecord(lists.done, record);
      continue;
    }
    KVET::CComPtr<IError> error;
    KemoMakeError(ErrorCategory_Kemo, 0, i < codeCount ? codes[i] : 0, nullptr, &error);
    AddRecord(lists.failed, record);
    AddRecord(lists.errors, error.Get());
  }
  // Removed only now, because until then inFlight holds the references behind the raw record
  // pointers.
  lists.inFlight.RemoveAt(0, n);
}

// Fails the oldest records of the kind with one shared error, for a command refused as a whole;
// error may be null.
template <class I>
void FailRecords(SStowbinKindLists<I>& lists, int32_t records, IError* error) {
  const int32_t n = records < lists.inFlight.GetCount() ? records : lists.inFlight.GetCount();
  for (int32_t i = 0; i < n; ++i) {
    AddRecord(lists.failed, lists.inFlight[i].p.Get());
    AddRecord(lists.errors, error);
  }
  lists.inFlight.RemoveAt(0, n);
}

// Raw pointer views of the failed records and their errors, per kind.
template <class I>
struct SFailedView {
  // The pointers are borrowed from the cluster's lists, so they may be used only until those lists
  // are cleared.
  QUIB::TArray2<I*> records[3];
  QUIB::TArray2<IError*> errors[3];
  int32_t counts[3] = {};
  I** recordPtrs[3] = {};
  IError** errorPtrs[3] = {};
  bool any = false;
  explicit SFailedView(SStowbinKindLists<I>* lists) {
    for (int32_t k = 0; k < 3; ++k) {
      for (int32_t i = 0; i < lists[k].failed.GetCount(); ++i) {
        records[k].Add(lists[k].failed[i].p.Get());
        errors[k].Add(lists[k].errors[i].p.Get());
      }
      // Taken after the last Add, since a growing array may move its storage.
      counts[k] = records[k].GetCount();
      recordPtrs[k] = records[k].GetData();
      errorPtrs[k] = errors[k].GetData();
      any = any || counts[k] > 0;
    }
  }
};

}  // namespace

// Sends one batch of a commit; more keeps the cluster open for another. S_OK means that results
// follow at completion, S_FALSE that nothing is left to wait for, and a failure code that the
// caller still owns its changes. Answers come back through HandleStatus or FailCommand, and the
// last one outstanding runs HandleTransactionReplies.
HRESULT TStowbinManager::Transact(int32_t classCounts[3], IStowerClass** classes[3],
                                  int32_t itemCounts[3], IStowerItem** items[3], bool more,
                                  bool import) {
  if (!classCounts || !classes || !itemCounts || !items) return E_POINTER;
  if (!m_service) return E_UNEXPECTED;
  // One commit at a time: a further batch may join only while the cluster is open and has no
  // command outstanding, which is the state in which OnTransactComplete is called.
  if (m_cluster && (m_cluster->outstanding > 0 || m_cluster->closed)) return E_UNEXPECTED;
  int32_t total = 0;
  int32_t lists = 0;
  for (int32_t k = 0; k < 3; ++k) {
    total += classCounts[k] + itemCounts[k];
    lists += (classCounts[k] > 0) + (itemCounts[k] > 0);
  }
  if (m_cluster) {
    // A joining batch may be empty, unlike a first one: it can still close the cluster and so
    // finish the commit.
    ++m_cluster->nesting;
  } else {
    if (total == 0) return S_FALSE;
    const bool clustered = total > 1 || more;
    // One message per non-empty list, two for the cluster frame and four in reserve for later
    // batches. Two item inserts and one class update make 2 + 2 = 4, or 8 with more set; a single
    // record goes unframed and counts 1. Joining batches are not checked again.
    const int32_t messages = lists + (clustered ? 2 : 0) + (more ? 4 : 0);
    int32_t delay = 0;
    if (m_service->IsPossibleToSend(messages, 0x08, &delay) != S_OK) return ZOLT_E_RATE_LIMITED;
    KVET::CComPtr<TCluster> made = new TCluster;
    if (!made || FAILED(CreateStowbinChanges(&made->changes))) return E_OUTOFMEMORY;
    made->clustered = clustered;
    made->copy = m_stowbin;
    // m_cluster is a raw pointer that owns this reference; whoever clears it must call Release.
    m_cluster = made.Detach();
  }
  // A reference of its own, because m_cluster can be released before this call returns.
  KVET::CComPtr<TCluster> cluster = m_cluster;
  const bool joined = cluster->nesting > 0;
  HRESULT hr = S_OK;
  if (cluster->clustered && cluster->nesting == 0) {
    KVET::CComPtr<IBuffer> start;
    if (FAILED(CreateKemoPayload(&start)) ||
        (import && (start->PutU16(0x0001) != S_OK || start->PutU16(0) != S_OK))) {
      hr = E_FAIL;
    } else {
      hr = Send(0x11, start, nullptr, false);
    }
  }
  // How many records of each kind, counted from the front, have gone out; FailUnsent starts from
  // there.
  int32_t classesSent[3] = {};
  int32_t itemsSent[3] = {};
  if (SUCCEEDED(hr)) hr = SendChanges(cluster.Get(), true, classCounts, classes, classesSent);
  if (SUCCEEDED(hr)) hr = SendChanges(cluster.Get(), false, itemCounts, items, itemsSent);
  // Set on failure too, so that no later batch can join a commit that was broken off.
  cluster->closed = !more || FAILED(hr);
  if (SUCCEEDED(hr) && cluster->clustered && cluster->closed) {
    hr = Send(0x12, nullptr, nullptr, false);
  }
  if (FAILED(hr)) {
    if (!joined && cluster->outstanding == 0) {
      // Nothing of the commit went out: the caller keeps its changes.
      if (m_cluster == cluster.Get()) {
        m_cluster->Release();
        m_cluster = nullptr;
      }
      return E_FAIL;
    }
    // The commit is on the wire: the records that could not follow it are failed
    // records of the commit, undone and reported at its completion. A later batch is
    // sent from inside the completion of the one before, which completes this one
    // when nothing of it is outstanding.
    FailUnsent(cluster.Get(), classCounts, classes, classesSent, itemCounts, items, itemsSent);
    return S_OK;
  }
  if (cluster->outstanding > 0) return S_OK;
  // Reached when a joining batch had no records: no answer will arrive to trigger completion, so
  // it runs here.
  HandleTransactionReplies();
  return S_FALSE;
}

void TStowbinManager::FailUnsent(TCluster* cluster, int32_t classCounts[3],
                                 IStowerClass** classes[3], const int32_t classesSent[3],
                                 int32_t itemCounts[3], IStowerItem** items[3],
                                 const int32_t itemsSent[3]) {
  KVET::CComPtr<IError> error;
  KemoMakeError(ErrorCategory_Service, kServiceError, &error);
  // With five items of a kind and three sent, the items at index 3 and 4 become failed records
  // sharing one service error.
  for (int32_t k = 0; k < 3; ++k) {
    for (int32_t i = classesSent[k]; i < classCounts[k]; ++i) {
      AddRecord(cluster->classes[k].failed, classes[k][i]);
      AddRecord(cluster->classes[k].errors, error.Get());
    }
    for (int32_t i = itemsSent[k]; i < itemCounts[k]; ++i) {
      AddRecord(cluster->items[k].failed, items[k][i]);
      AddRecord(cluster->items[k].errors, error.Get());
    }
  }
}

// Packs the records into as few commands as the size limit allows, one kind per command, and notes
// each in inFlight in sending order, which is how AnswerRecords later pairs them with codes.
template <class I>
HRESULT TStowbinManager::SendChanges(TCluster* cluster, bool isClass, int32_t counts[3],
                                     I** records[3], int32_t sent[3]) {
  SStowbinKindLists<I>* lists = ListsOf(cluster, static_cast<I*>(nullptr));
  const int32_t limit = isClass ? kClassCommandLimit : kItemCommandLimit;
  for (int32_t kind : kSendOrder) {
    KVET::CComPtr<IBuffer> payload;
    int32_t inPayload = 0;
    for (int32_t i = 0; i < counts[kind]; ++i) {
      if (!payload && FAILED(CreateKemoPayload(&payload))) return E_FAIL;
      if (FAILED(AddRecord(lists[kind].inFlight, records[kind][i]))) return E_OUTOFMEMORY;
      ++inPayload;
      if (FAILED(records[kind][i]->Dump(payload))) {
        // The records of the unsent command are the newest, so they are cut from the tail; those
        // before them still await answers.
        lists[kind].inFlight.SetCount(lists[kind].inFlight.GetCount() - inPayload);
        return E_FAIL;
      }
      int32_t size = 0;
      payload->GetTotalBytes(&size);
      // The size is tested after a record is written. For items the limit is 7577: at 7577 bytes
      // another record is added, at 7578 the command is sent. The last record of a kind sends
      // whatever has been gathered.
      if (i + 1 < counts[kind] && size <= limit) continue;
      HRESULT hr = SendChangeCommand(cluster, isClass, kind, payload, inPayload);
      if (FAILED(hr)) {
        lists[kind].inFlight.SetCount(lists[kind].inFlight.GetCount() - inPayload);
        return hr;
      }
      // Advanced only after a successful send, so a failed command's records count as unsent.
      sent[kind] = i + 1;
      payload.Release();
      inPayload = 0;
    }
  }
  return S_OK;
}

HRESULT TStowbinManager::SendChangeCommand(TCluster* cluster, bool isClass, int32_t kind,
                                           IBuffer* payload, int32_t records) {
  KVET::CComPtr<SStowbinCommand> command = new SStowbinCommand;
  if (!command) return E_OUTOFMEMORY;
  // The request context holds a reference to the cluster, so an answer can still find it after
  // m_cluster has been cleared.
  command->cluster = static_cast<IUnknown*>(cluster);
  command->isClass = isClass;
  command->kind = kind;
  command->records = records;
  // Items use 0x08 to 0x0A and classes 0x0B to 0x0D: a class delete is 0x0B + 2 = 0x0D.
  // HandleReflected reverses this mapping.
  const uint16_t subtype = static_cast<uint16_t>((isClass ? 0x0B : 0x08) + kind);
  if (FAILED(m_service->SendKemo(subtype, payload, command))) return E_FAIL;
  // Counted only once sent; each counted command must be matched by one CommandAnswered, or the
  // commit never completes.
  ++cluster->outstanding;
  return S_OK;
}

HRESULT TStowbinManager::HandleStatus(IBuffer* payload, IUnknown* context) {
  if (!m_stowbin) return E_UNEXPECTED;
  SStowbinCommand* command = SStowbinCommand::From(context);
  if (!payload || !command) return E_POINTER;
  TCluster* cluster = TCluster::From(command->cluster);
  if (!cluster || command->records == 0) return S_FALSE;  // already answered
  QUIB::TArray2<uint16_t> codes;
  // Codes beyond the command's record count are left unread; records without a code are failed by
  // AnswerRecords.
  while (payload->AtEndOfBuffer() != S_OK && codes.GetCount() < command->records) {
    uint16_t code = 0;
    HRESULT hr = payload->GetU16(&code);
    if (FAILED(hr)) return hr;
    if (codes.Add(code) < 0) return E_OUTOFMEMORY;
  }
  if (command->isClass) {
    AnswerRecords(cluster->classes[command->kind], command->records, codes.GetData(),
                  codes.GetCount());
  } else {
    // Marks where this reply's successes begin, so items done by earlier replies are not announced
    // twice.
    const int32_t before = cluster->items[command->kind].done.GetCount();
    AnswerRecords(cluster->items[command->kind], command->records, codes.GetData(),
                  codes.GetCount());
    TellItemsDone(cluster, command->kind, before);
  }
  // Zero marks the command as answered. It is set before CommandAnswered, which may run the whole
  // completion, and makes a repeated reply a no-op.
  command->records = 0;
  CommandAnswered(cluster);
  return S_OK;
}

// The items of kind that this reply made done (from index from on) go to the presence
// and the privacy manager, each item to both in turn; not when the commit's copy was
// replaced meanwhile (the new list is handed over whole when it is put to use).
void TStowbinManager::TellItemsDone(TCluster* cluster, int32_t kind, int32_t from) {
  if (!m_presence && !m_privacy) return;
  if (!cluster->copy || cluster->copy.Get() != m_stowbin.Get()) return;
  QUIB::TArray2<TStowbinRef<IStowerItem>>& done = cluster->items[kind].done;
  // The kind index is cast directly, so StowbinChangeKind has to keep the order inserts, updates,
  // deletes.
  const auto change = static_cast<StowbinChangeKind>(kind);
  for (int32_t i = from; i < done.GetCount(); ++i) {
    KVET::CComPtr<IStowerItem> item = done[i].p;
    GUID classId = GUID_NULL;
    QUIB::TBstr name;
    if (!item || item->GetClassUuid(&classId) != S_OK ||
        item->GetName(name.GetBstrPtr()) != S_OK) {
      continue;
    }
    if (m_presence) m_presence->StowbinChange(m_stowbin, change, classId, name.GetString(), item);
    if (m_privacy) m_privacy->StowbinChange(m_stowbin, change, classId, name.GetString(), item);
  }
}

void TStowbinManager::FailCommand(IUnknown* context, IError* error, bool more) {
  SStowbinCommand* command = SStowbinCommand::From(context);
  TCluster* cluster = command ? TCluster::From(command->cluster) : nullptr;
  if (!cluster || command->records == 0) return;
  ErrorCategory category = ErrorCategory_Kemo;
  int32_t code = 0;
  // Any other error is final even if more is set; replies after it are ignored because records is
  // then zero.
  if (more && error && error->GetCategory(&category) == S_OK && error->GetCode(&code) == S_OK &&
      category == ErrorCategory_Kemo && code == kKemoProgress) {
    return;  // the final answer follows
  }
  if (command->isClass) {
    FailRecords(cluster->classes[command->kind], command->records, error);
  } else {
    FailRecords(cluster->items[command->kind], command->records, error);
  }
  command->records = 0;
  CommandAnswered(cluster);
}

void TStowbinManager::CommandAnswered(TCluster* cluster) {
  // Late answers to a cluster that is no longer current are only counted down; they must not
  // complete the commit that took its place.
  if (--cluster->outstanding > 0 || cluster != m_cluster) return;
  HandleTransactionReplies();
}

// Runs when a batch has nothing outstanding: hands refusals to the copy, lets it send the next
// batch, and ends the commit once the cluster is closed. It can be re-entered, since
// OnTransactComplete may call Transact, which may complete the commit itself.
void TStowbinManager::HandleTransactionReplies() {
  KVET::CComPtr<TCluster> cluster = m_cluster;
  // Only the copy that made the commit takes its results and sends its next batch.
  KVET::CComPtr<IStowbinInternal> copy;
  if (cluster->copy && cluster->copy.Get() == m_stowbin.Get()) copy = m_stowbin;
  SFailedView<IStowerClass> classes(cluster->classes);
  SFailedView<IStowerItem> items(cluster->items);
  const bool refused = classes.any || items.any;
  if (copy && refused) {
    copy->HandleFailedTransactions(classes.counts, classes.recordPtrs, classes.errorPtrs,
                                   items.counts, items.recordPtrs, items.errorPtrs,
                                   cluster->changes);
    copy->VerifyIntegrity();
  }
  // Cleared before OnTransactComplete, because the next batch fills the same lists. The pointers
  // in both views are stale from here on; only refused is still used.
  for (int32_t k = 0; k < 3; ++k) {
    cluster->classes[k].Clear();
    cluster->items[k].Clear();
  }
  // Read before the callback, which can close the cluster by sending the last batch.
  const bool stillOpen = !cluster->closed;
  if (copy) copy->OnTransactComplete(stillOpen);
  if (m_cluster != cluster.Get()) return;  // the commit's next batch completed it
  if (stillOpen) {
    if (copy && cluster->closed && cluster->outstanding == 0) {
      HandleTransactionReplies();  // the next batch ended the commit without going out
      return;
    }
    if (copy) return;  // the copy's next batch joins the cluster
    // The copy was replaced (or dropped): nobody sends the rest of this commit.
    cluster->closed = true;
    if (cluster->clustered) Send(0x12, nullptr, nullptr, false);
  }
  // Dropped before the listeners are told, since Transact rejects a new commit while a closed
  // cluster is still set.
  m_cluster->Release();
  m_cluster = nullptr;
  int32_t classChanges = 0;
  int32_t itemChanges = 0;
  // The changes object lives as long as the cluster, so it covers the rollbacks of all batches,
  // not just the last.
  cluster->changes->GetNumClassChanges(&classChanges);
  cluster->changes->GetNumItemChanges(&itemChanges);
  IStowbin* stowbin = m_stowbin.Get();
  IStowbinChanges* changes = cluster->changes;
  // Refused records of a replaced copy were rolled back nowhere; still a failure.
  if (classChanges > 0 || itemChanges > 0 || (refused && !copy)) {
    Tell([&](IStowbinManagerListener* l) { l->OnStowbinCommitError(stowbin, changes); });
  } else {
    Tell([&](IStowbinManagerListener* l) { l->OnStowbinCommitComplete(stowbin); });
  }
  // A shutdown that waited for this commit is finished last, after the listeners have heard the
  // outcome.
  if (m_shutdownPending) {
    m_shutdownPending = false;
    m_service->ShutdownComplete();
  }
}

// Reflected changes.

HRESULT TStowbinManager::HandleReflected(uint16_t subtype, IBuffer* payload) {
  if (!m_stowbin) return E_UNEXPECTED;
  if (subtype == 0x11) {
    // A second start command discards the changes gathered since the first, without applying them.
    if (m_reflection) m_reflection->Release();
    m_reflection = new SStowbinReflectionCluster;
    if (!m_reflection) return E_OUTOFMEMORY;
    m_reflection->AddRef();
    return S_OK;
  }
  if (subtype == 0x12) {
    if (!m_reflection) return E_UNEXPECTED;
    KVET::CComPtr<SStowbinReflectionCluster> open;
    // Attach takes over the reference held by m_reflection, which is cleared before the changes
    // are applied.
    open.Attach(m_reflection);
    m_reflection = nullptr;
    ApplyReflection(open);
    return S_OK;
  }
  if (!payload) return E_POINTER;
  // The command is lent for the call: keep a copy of its records.
  int32_t n = 0;
  uint8_t* bytes = nullptr;
  payload->GetRemainingBytes(&n);
  if (n > 0 && payload->GetPointer(n, &bytes) != S_OK) return E_FAIL;
  TStowbinRef<IBuffer> records;
  HRESULT hr = CreateBuffer(n, bytes, &records.p);
  if (FAILED(hr)) return hr;
  records.p->SetPosition(0);
  KVET::CComPtr<SStowbinReflectionCluster> cluster = m_reflection;
  // Outside a cluster, the command gets a temporary one of its own and is applied at once below.
  if (!cluster) cluster = new SStowbinReflectionCluster;
  if (!cluster) return E_OUTOFMEMORY;
  // Expects only 0x08 to 0x0D here: 0x0C gives class kind 1, an update, and 0x0A gives item kind
  // 2, a delete.
  const bool isClass = subtype >= 0x0B;
  const int32_t kind = subtype - (isClass ? 0x0B : 0x08);
  auto& kinds = isClass ? cluster->classKinds : cluster->itemKinds;
  auto& bodies = isClass ? cluster->classBodies : cluster->itemBodies;
  if (kinds.Add(kind) < 0 || bodies.Add(records) < 0) return E_OUTOFMEMORY;
  if (cluster.Get() != m_reflection) ApplyReflection(cluster);
  return S_OK;
}

// Applies the gathered commands in one call, so listeners get a single OnStowbinChange for a whole
// cluster. Needs m_stowbin to be set, which HandleReflected checks; if a pointer list cannot be
// built, nothing is applied.
void TStowbinManager::ApplyReflection(SStowbinReflectionCluster* cluster) {
  KVET::CComPtr<IStowbinChanges> changes;
  if (FAILED(CreateStowbinChanges(&changes))) return;
  QUIB::TArray2<IBuffer*> classBodies;
  QUIB::TArray2<IBuffer*> itemBodies;
  for (int32_t i = 0; i < cluster->classBodies.GetCount(); ++i) {
    if (classBodies.Add(cluster->classBodies[i].p.Get()) < 0) return;
  }
  for (int32_t i = 0; i < cluster->itemBodies.GetCount(); ++i) {
    if (itemBodies.Add(cluster->itemBodies[i].p.Get()) < 0) return;
  }
  // Holds the copy through the callbacks, so the pointer given to listeners stays valid even if
  // m_stowbin is replaced meanwhile.
  KVET::CComPtr<IStowbinInternal> copy = m_stowbin;
  copy->HandleReflectedTransactions(classBodies.GetCount(), cluster->classKinds.GetData(),
                                    classBodies.GetData(), itemBodies.GetCount(),
                                    cluster->itemKinds.GetData(), itemBodies.GetData(), changes);
  copy->VerifyIntegrity();
  RefreshOtherManagers();
  IStowbin* stowbin = copy.Get();
  Tell([&](IStowbinManagerListener* l) { l->OnStowbinChange(stowbin, changes); });
}

}  // namespace ZOLT
