/*
 * Defers items to the owner through the runtime's message queue. Post sends the component and the
 * item as the message's two pointers with a reference on each, and MessageProc delivers the item
 * and drops both. Init and Term guard the shared message id with one lock.
 */
#include "core/net/message_queue.h"

#include <pthread.h>

#include "core/component/object_map.h"
#include "runtime/message_queue.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TMessageQueue)

uint32_t TMessageQueue::s_messageId = 0;
bool TMessageQueue::s_inited = false;

namespace {
// Components on several threads may post for the first time at once.
pthread_mutex_t g_initLock = PTHREAD_MUTEX_INITIALIZER;
}  // namespace

HRESULT TMessageQueue::SetOwner(IMessageQueueOwner* owner) {
  // No reference is taken, so the owner must clear itself here before it goes away.
  m_owner = owner;
  return S_OK;
}

HRESULT TMessageQueue::Post(IUnknown* item) {
  if (!Init()) return E_FAIL;
  // MessageProc casts back through IMessageQueue, so the pointer must have that type before it
  // becomes a void pointer.
  IMessageQueue* self = this;
  if (!QuibPostMessage(nullptr, s_messageId, self, item)) return E_FAIL;
  // Delivery happens later on this same thread, so taking the references after a successful post
  // is early enough, and a failed post has nothing to undo.
  AddRef();
  if (item) item->AddRef();
  return S_OK;
}

void TMessageQueue::ObjectMain(bool starting) {
  if (!starting) Term();
}

bool TMessageQueue::Init() {
  pthread_mutex_lock(&g_initLock);
  if (!s_inited) {
    uint32_t id = QuibRequestMessageId();
    if (id && QuibRegisterMessageCallback(id, MessageProc)) {
      s_messageId = id;
      s_inited = true;
    } else if (id) {
      // s_inited stays false, so the next Post tries again.
      QuibReleaseMessageId(id);
    }
  }
  bool inited = s_inited;
  pthread_mutex_unlock(&g_initLock);
  return inited;
}

void TMessageQueue::Term() {
  pthread_mutex_lock(&g_initLock);
  if (s_inited) {
    QuibUnregisterMessageCallback(s_messageId);
    QuibReleaseMessageId(s_messageId);
    s_messageId = 0;
    s_inited = false;
  }
  pthread_mutex_unlock(&g_initLock);
}

void TMessageQueue::MessageProc(uint32_t /*id*/, void* p1, void* p2) {
  auto* queue = static_cast<TMessageQueue*>(static_cast<IMessageQueue*>(p1));
  auto* item = static_cast<IUnknown*>(p2);
  // The owner is read at delivery, not at posting; without one the item is dropped, but both
  // references are still released.
  if (queue->m_owner) queue->m_owner->OnMessage(queue, item);
  if (item) item->Release();
  queue->Release();
}

}  // namespace ZOLT
