// ZOLT::TMessageQueue (CLSID_MessageQueue): posts any item to the calling thread's
// queue and hands it to the owner's IMessageQueueOwner::OnMessage one dispatch later.
// All components share one runtime message id, taken on the first Post and given back
// when the core module ends (ObjectMain(false)).
//
// Threads: a component posts to, and is delivered on, the thread that calls Post;
// the shared id may be set up from any thread.
#ifndef CORE_NET_MESSAGE_QUEUE_H
#define CORE_NET_MESSAGE_QUEUE_H

#include "core/component/class_factory.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_timer.h"

namespace ZOLT {

class TMessageQueue : public IMessageQueue,
                      public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                      public KVET::CComCoClass<TMessageQueue, &CLSID_MessageQueue> {
 public:
  KVET_BEGIN_COM_MAP(TMessageQueue)
  KVET_COM_INTERFACE_ENTRY(IMessageQueue)
  KVET_END_COM_MAP()

  HRESULT SetOwner(IMessageQueueOwner* owner) override;
  HRESULT Post(IUnknown* item) override;

  // Module start and end: at the end the message id is given back.
  static void ObjectMain(bool starting);

 private:
  // Takes the shared id and binds MessageProc to it once; false when that fails.
  static bool Init();
  static void Term();
  // Delivery: p1 the component, p2 the item; releases both.
  static void MessageProc(uint32_t id, void* p1, void* p2);

  IMessageQueueOwner* m_owner = nullptr;

  static uint32_t s_messageId;
  static bool s_inited;
};

}  // namespace ZOLT

#endif  // CORE_NET_MESSAGE_QUEUE_H
