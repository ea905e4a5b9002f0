// Posted message objects: KVET::TEventMessageBase implements IDwemMessage (Dispatch is
// the subclass's), KVET::TEventMessage<T> holds its target with a reference.
//
// A concrete message derives from KVET::TEventMessage<T>, adds its data and implements
// Dispatch, which calls the target. It is made with new (null when memory runs out),
// with count 0: the maker takes a reference, posts it (the post takes its own), then
// releases its reference. The thread that owns the queue dispatches it and drops the
// post's reference; the last Release destroys it and releases the target. Counts are
// atomic because making and releasing happen on different threads.
#ifndef CORE_COMPONENT_EVENT_MESSAGE_H
#define CORE_COMPONENT_EVENT_MESSAGE_H

#include "core/component/com_object.h"

namespace KVET {

class TEventMessageBase : public IDwemMessage, public CComObjectRootEx<CComMultiThreadModel> {
 public:
  KVET_BEGIN_COM_MAP(TEventMessageBase)
  KVET_COM_INTERFACE_ENTRY_IID(IID_IUnknown, IDwemMessage)
  KVET_END_COM_MAP()
};

template <class T>
class TEventMessage : public CComObject<TEventMessageBase> {
 public:
  explicit TEventMessage(T* target) : m_target(target) {
    if (m_target) UnknownOf(m_target)->AddRef();
  }
  ~TEventMessage() override {
    if (m_target) UnknownOf(m_target)->Release();
  }

 protected:
  T* m_target;
};

}  // namespace KVET

#endif  // CORE_COMPONENT_EVENT_MESSAGE_H
