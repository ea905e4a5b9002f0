#include "client/session/qel_host_message.h"

#include <atomic>

#include "interfaces/dwem_api.h"
#include "runtime/memory.h"

namespace QELOS {
namespace {

class TQelHostMessage final : public IDwemMessage, public QUIB::TQuibAllocated {
 public:
  explicit TQelHostMessage(IQelMessage* message) : m_message(message) { m_message->AddRef(); }
  TQelHostMessage(const TQelHostMessage&) = delete;
  TQelHostMessage& operator=(const TQelHostMessage&) = delete;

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
  HRESULT Dispatch() override {
    try {
      m_message->Execute();
    } catch (...) {
      // A host's exception stops here, on the library's side of the queue.
    }
    return S_OK;
  }

 private:
  ~TQelHostMessage() { m_message->Release(); }

  std::atomic<uint32_t> m_refs{1};
  IQelMessage* m_message;
};

}  // namespace

HRESULT QelPostHostMessage(void* queue, IQelMessage* message) {
  if (!message) return E_POINTER;
  auto* posted = new TQelHostMessage(message);
  if (!posted) return E_OUTOFMEMORY;
  HRESULT hr = DwemPostMessage2(queue, posted);
  posted->Release();
  return hr;
}

}  // namespace QELOS
