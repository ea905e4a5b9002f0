// Base of the client library's messages posted to a thread's queue (DwemPostMessage,
// DwemPostMessage2). A message is made with one reference, which the post hands to the
// queue; it answers IUnknown only and is destroyed at its last Release. The derived class
// says what Dispatch does, on the thread that runs the queue.
#ifndef CLIENT_SESSION_QEL_POSTED_MESSAGE_H
#define CLIENT_SESSION_QEL_POSTED_MESSAGE_H

#include <stdint.h>

#include <atomic>

#include "interfaces/dwem_api.h"
#include "runtime/memory.h"

namespace QELOS {

class TQelPostedMessage : public IDwemMessage, public QUIB::TQuibAllocated {
 public:
  TQelPostedMessage(const TQelPostedMessage&) = delete;
  TQelPostedMessage& operator=(const TQelPostedMessage&) = delete;

  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IUnknown*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override {
    uint32_t left = --m_refs;
    if (left == 0) delete this;
    return left;
  }

 protected:
  TQelPostedMessage() = default;
  virtual ~TQelPostedMessage() = default;

 private:
  std::atomic<uint32_t> m_refs{1};
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_POSTED_MESSAGE_H
