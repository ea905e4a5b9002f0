#include "runtime/message_queue.h"

#include <atomic>

#include "runtime/message_pipe.h"
#include "runtime/ptr_map.h"
#include "runtime/timer.h"
#include "runtime/typed_containers.h"

namespace QUIB {
namespace {

struct SMessageNode : public TQuibAllocated {
  SMessage message;
  SMessageNode* next;
};

// Spare records a queue keeps for reuse, so steady traffic allocates nothing.
constexpr int kMaxSpareNodes = 1024;

// Plain pthread mutex usable before the module starts and after it ends.
class TStaticLock {
 public:
  void Lock() { pthread_mutex_lock(&m_mutex); }
  void Unlock() { pthread_mutex_unlock(&m_mutex); }

 private:
  pthread_mutex_t m_mutex = PTHREAD_MUTEX_INITIALIZER;
};

}  // namespace

// One thread's queue. The condition variable's mutex guards the list, the spare
// records, the notification and the closed mark. Counted: the owner thread holds one
// reference, and so does every poster for the span of its post.
class TMessageQueue : public TQuibAllocated {
 public:
  static TMessageQueue* Create();

  void* Handle() const { return m_handle; }
  void SetHandle(void* handle) { m_handle = handle; }
  bool Post(uint32_t id, void* p1, void* p2);
  bool Take(SMessage* out, bool wait);
  void SetNotification(QuibMessageAvailableCallback fn, void* user);
  void Close();
  void AddRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
  void Release();

 private:
  TMessageQueue() { m_cond.Init(); }
  ~TMessageQueue();
  SMessageNode* NewNode();
  void RecycleNode(SMessageNode* node);

  TCondVar m_cond;
  SMessageNode* m_head = nullptr;
  SMessageNode* m_tail = nullptr;
  SMessageNode* m_spare = nullptr;
  int m_spareCount = 0;
  QuibMessageAvailableCallback m_notify = nullptr;
  void* m_notifyUser = nullptr;
  bool m_closed = false;
  std::atomic<int> m_refs{1};
  void* m_handle = nullptr;
};

TMessageQueue* TMessageQueue::Create() { return new TMessageQueue; }

TMessageQueue::~TMessageQueue() {
  while (m_spare) {
    SMessageNode* next = m_spare->next;
    delete m_spare;
    m_spare = next;
  }
  m_cond.Term();
}

void TMessageQueue::Release() {
  if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

SMessageNode* TMessageQueue::NewNode() {
  if (!m_spare) return new SMessageNode;
  SMessageNode* node = m_spare;
  m_spare = node->next;
  --m_spareCount;
  return node;
}

void TMessageQueue::RecycleNode(SMessageNode* node) {
  if (m_spareCount >= kMaxSpareNodes) {
    delete node;
    return;
  }
  node->next = m_spare;
  m_spare = node;
  ++m_spareCount;
}

bool TMessageQueue::Post(uint32_t id, void* p1, void* p2) {
  m_cond.Lock();
  SMessageNode* node = m_closed ? nullptr : NewNode();
  if (!node) {
    m_cond.Unlock();
    return false;
  }
  node->message = {id, p1, p2};
  node->next = nullptr;
  const bool wasEmpty = !m_head;
  if (m_tail)
    m_tail->next = node;
  else
    m_head = node;
  m_tail = node;
  const bool signal = wasEmpty && !m_notify;
  if (wasEmpty && m_notify) m_notify(m_notifyUser);
  m_cond.Unlock();
  // Signalled after the unlock, so that the woken owner does not wait for the mutex
  // this thread still holds. The poster's reference keeps the queue alive.
  if (signal) m_cond.Signal();
  return true;
}

bool TMessageQueue::Take(SMessage* out, bool wait) {
  m_cond.Lock();
  while (wait && !m_head && !m_closed) m_cond.Wait(-1);
  SMessageNode* node = m_closed ? nullptr : m_head;
  if (node) {
    m_head = node->next;
    if (!m_head) m_tail = nullptr;
    *out = node->message;
    RecycleNode(node);
  }
  m_cond.Unlock();
  return node != nullptr;
}

void TMessageQueue::SetNotification(QuibMessageAvailableCallback fn, void* user) {
  m_cond.Lock();
  m_notify = fn;
  m_notifyUser = fn ? user : nullptr;
  m_cond.Unlock();
}

// Ends the queue: later posts fail, a waiting loop returns, queued messages are deleted
// undispatched (what their parameters point to is not touched).
void TMessageQueue::Close() {
  m_cond.Lock();
  m_closed = true;
  while (m_head) {
    SMessageNode* next = m_head->next;
    delete m_head;
    m_head = next;
  }
  m_tail = nullptr;
  m_notify = nullptr;
  m_cond.Signal();
  m_cond.Unlock();
}

namespace {

// Live queues by handle. Handles are serial numbers, never addresses, so a stale handle
// can neither reach freed memory nor a later queue that happens to share an address.
class TQueueRegistry {
 public:
  void* Add(TMessageQueue* queue);
  void Remove(void* handle);
  TMessageQueue* Acquire(void* handle);  // with a reference, or null

 private:
  struct SEntry {
    void* handle;
    TMessageQueue* queue;
  };
  TStaticLock m_lock;
  SEntry* m_entries = nullptr;
  size_t m_count = 0;
  size_t m_capacity = 0;
  uintptr_t m_lastHandle = 0;
};

void* TQueueRegistry::Add(TMessageQueue* queue) {
  m_lock.Lock();
  if (m_count == m_capacity) {
    const size_t capacity = m_capacity ? m_capacity * 2 : 8;
    auto* grown =
        static_cast<SEntry*>(QuibMemRealloc(m_entries, capacity * sizeof(SEntry)));
    if (!grown) {
      m_lock.Unlock();
      return nullptr;
    }
    m_entries = grown;
    m_capacity = capacity;
  }
  void* handle = reinterpret_cast<void*>(++m_lastHandle);
  m_entries[m_count++] = {handle, queue};
  m_lock.Unlock();
  return handle;
}

void TQueueRegistry::Remove(void* handle) {
  m_lock.Lock();
  for (size_t i = 0; i < m_count; ++i) {
    if (m_entries[i].handle == handle) {
      m_entries[i] = m_entries[--m_count];
      break;
    }
  }
  if (m_count == 0) {
    QuibMemFree(m_entries);
    m_entries = nullptr;
    m_capacity = 0;
  }
  m_lock.Unlock();
}

TMessageQueue* TQueueRegistry::Acquire(void* handle) {
  TMessageQueue* queue = nullptr;
  m_lock.Lock();
  for (size_t i = 0; i < m_count; ++i) {
    if (m_entries[i].handle == handle) {
      queue = m_entries[i].queue;
      queue->AddRef();
      break;
    }
  }
  m_lock.Unlock();
  return queue;
}

// Id -> callback. The lock is held only for look-up, binding and removal, never while
// a callback runs, so callbacks may change bindings.
class TCallbackMap : public TQuibAllocated {
 public:
  TCallbackMap() : m_map(10) { m_lock.Init(); }
  ~TCallbackMap() { m_lock.Term(); }

  bool Add(uint32_t id, QuibMessageCallback fn);
  void Remove(uint32_t id);
  QuibMessageCallback Find(uint32_t id);
  // Counts removals, so that a remembered look-up can tell it still holds.
  uint32_t Removals() const { return m_removals.load(std::memory_order_acquire); }

 private:
  std::atomic<uint32_t> m_removals{0};
  TCritSec m_lock;
  TTypedPtrMap<TPtrFromIntMap<unsigned>, unsigned, QuibMessageCallback> m_map;
};

bool TCallbackMap::Add(uint32_t id, QuibMessageCallback fn) {
  m_lock.Lock();
  QuibMessageCallback bound;
  const bool added = !m_map.Lookup(id, bound) && m_map.SetAt(id, fn) != nullptr;
  m_lock.Unlock();
  return added;
}

void TCallbackMap::Remove(uint32_t id) {
  m_lock.Lock();
  if (m_map.RemoveKey(id)) m_removals.fetch_add(1, std::memory_order_release);
  m_lock.Unlock();
}

QuibMessageCallback TCallbackMap::Find(uint32_t id) {
  m_lock.Lock();
  QuibMessageCallback fn;
  if (!m_map.Lookup(id, fn)) fn = nullptr;
  m_lock.Unlock();
  return fn;
}

std::atomic<bool> g_started{false};
std::atomic<uint32_t> g_nextId{kFirstMessageId};
int32_t g_queueKey = -1;
TCallbackMap* g_callbacks = nullptr;
TQueueRegistry g_registry;

// One dispatch loop's last look-up: most messages in a row carry the same id, and the
// answer holds until a binding is removed.
class TCallbackCache {
 public:
  QuibMessageCallback Find(uint32_t id) {
    const uint32_t removals = g_callbacks ? g_callbacks->Removals() : 0;
    if (m_fn && id == m_id && removals == m_removals) return m_fn;
    m_fn = QuibLookupMessageCallback(id);
    m_id = id;
    m_removals = removals;
    return m_fn;
  }
  void Deliver(const SMessage& message) {
    QuibMessageCallback fn = Find(message.id);
    if (fn) fn(message.id, message.p1, message.p2);
  }

 private:
  QuibMessageCallback m_fn = nullptr;
  uint32_t m_id = 0;
  uint32_t m_removals = 0;
};

TMessageQueue* CurrentQueue() {
  return g_queueKey < 0 ? nullptr : static_cast<TMessageQueue*>(QuibTlsGetValue(g_queueKey));
}

void InternalDestroyMessageQueue(TMessageQueue* queue) {
  void* handle = queue->Handle();
  StopMsgFifoFor(handle);
  TTimer::StopTimersOf(handle);
  g_registry.Remove(handle);
  QuibTlsSetValue(g_queueKey, nullptr);
  queue->Close();
  queue->Release();
}

// The calling thread's queue with a reference, so that a callback that ends the
// thread's runtime in the middle of a dispatch cannot free it under the loop.
TMessageQueue* AcquireCurrentQueue() {
  TMessageQueue* queue = CurrentQueue();
  if (queue) queue->AddRef();
  return queue;
}

}  // namespace

bool MessageModuleStarted() { return g_started.load(std::memory_order_acquire); }

bool MessageInit() {
  g_queueKey = QuibTlsRequestKey();
  if (g_queueKey < 0) return false;
  g_callbacks = new TCallbackMap;
  if (!g_callbacks) {
    QuibTlsReleaseKey(g_queueKey);
    g_queueKey = -1;
    return false;
  }
  g_nextId.store(kFirstMessageId);
  g_started.store(true, std::memory_order_release);
  return true;
}

void MessageTerm() {
  g_started.store(false, std::memory_order_release);
  CleanupMonitor();
  delete g_callbacks;
  g_callbacks = nullptr;
  QuibTlsReleaseKey(g_queueKey);
  g_queueKey = -1;
}

bool MessageThreadInit() {
  if (!MessageModuleStarted()) return false;
  if (CurrentQueue()) return true;
  TMessageQueue* queue = TMessageQueue::Create();
  if (!queue) return false;
  void* handle = g_registry.Add(queue);
  if (!handle || !QuibTlsSetValue(g_queueKey, queue)) {
    if (handle) g_registry.Remove(handle);
    queue->Release();
    return false;
  }
  queue->SetHandle(handle);
  MakeMsgFifo(handle);
  return true;
}

void MessageThreadTerm() {
  TMessageQueue* queue = CurrentQueue();
  if (queue) InternalDestroyMessageQueue(queue);
}

}  // namespace QUIB

using QUIB::g_callbacks;
using QUIB::TMessageQueue;

extern "C" {

uint32_t QuibRequestMessageId(void) {
  if (!QUIB::MessageModuleStarted()) return 0;
  uint32_t id = QUIB::g_nextId.load(std::memory_order_relaxed);
  do {
    if (id >= QUIB::kFirstExternalMessageId) return 0;
  } while (!QUIB::g_nextId.compare_exchange_weak(id, id + 1, std::memory_order_relaxed));
  return id;
}

void QuibReleaseMessageId(uint32_t) {}

int QuibRegisterMessageCallback(uint32_t id, QuibMessageCallback fn) {
  if (!QUIB::MessageModuleStarted() || id == 0 || id == QUIB::kQuitMessageId || !fn) return 0;
  return g_callbacks->Add(id, fn);
}

void QuibUnregisterMessageCallback(uint32_t id) {
  if (QUIB::MessageModuleStarted() && id != 0) g_callbacks->Remove(id);
}

QuibMessageCallback QuibLookupMessageCallback(uint32_t id) {
  if (!QUIB::MessageModuleStarted() || id == 0) return nullptr;
  return g_callbacks->Find(id);
}

int QuibGiveMessage(uint32_t id, void* p1, void* p2) {
  QuibMessageCallback fn = QuibLookupMessageCallback(id);
  if (!fn) return 0;
  fn(id, p1, p2);
  return 1;
}

void* QuibGetMessageQueue(void) {
  TMessageQueue* queue = QUIB::CurrentQueue();
  return queue ? queue->Handle() : nullptr;
}

int QuibPostMessage(void* queue, uint32_t id, void* p1, void* p2) {
  TMessageQueue* own = QUIB::CurrentQueue();
  if (!queue || (own && own->Handle() == queue)) return own && own->Post(id, p1, p2);
  TMessageQueue* target = QUIB::g_registry.Acquire(queue);
  if (!target) return 0;
  const bool posted = target->Post(id, p1, p2);
  target->Release();
  return posted;
}

int QuibPostQuitMessage(void* queue, int32_t exitCode) {
  return QuibPostMessage(queue, QUIB::kQuitMessageId,
                         reinterpret_cast<void*>(static_cast<intptr_t>(exitCode)), nullptr);
}

int QuibGetMessage(uint32_t* id, void** p1, void** p2) {
  TMessageQueue* queue = QUIB::CurrentQueue();
  QUIB::SMessage message;
  if (!queue || !queue->Take(&message, false)) return 0;
  if (id) *id = message.id;
  if (p1) *p1 = message.p1;
  if (p2) *p2 = message.p2;
  return 1;
}

void* QuibMessageLoop(void) {
  TMessageQueue* queue = QUIB::AcquireCurrentQueue();
  if (!queue) return nullptr;
  QUIB::SMessage message;
  QUIB::TCallbackCache callbacks;
  void* exitCode = nullptr;
  while (queue->Take(&message, true)) {
    if (message.id == QUIB::kQuitMessageId) {
      exitCode = message.p1;
      break;
    }
    callbacks.Deliver(message);
  }
  queue->Release();
  return exitCode;
}

void QuibDispatchMessages(int32_t limit) {
  TMessageQueue* queue = QUIB::AcquireCurrentQueue();
  if (!queue) return;
  const uint32_t start = limit > 0 ? QuibGetMilliseconds() : 0;
  QUIB::SMessage message;
  QUIB::TCallbackCache callbacks;
  while (queue->Take(&message, false) && message.id != QUIB::kQuitMessageId) {
    callbacks.Deliver(message);
    if (limit > 0 && QuibGetMilliseconds() - start >= static_cast<uint32_t>(limit)) break;
    if (limit != -1 && limit <= 0) break;
  }
  queue->Release();
}

void* QuibSetMessageAvailableCallback(QuibMessageAvailableCallback fn, void* user) {
  TMessageQueue* queue = QUIB::CurrentQueue();
  if (!queue) return nullptr;
  queue->SetNotification(fn, user);
  return queue->Handle();
}

}  // extern "C"
