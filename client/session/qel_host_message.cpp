/*
 * Wraps a host's message object in a reference-counted runtime message, so the queue can run it
 * later and the host object lives until the wrapper is destroyed.
 */
#include "client/session/qel_host_message.h"

#include "client/session/qel_posted_message.h"
#include "interfaces/dwem_api.h"

namespace QELOS {
namespace {

class TQelHostMessage final : public TQelPostedMessage {
 public:
  explicit TQelHostMessage(IQelMessage* message) : m_message(message) { m_message->AddRef(); }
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

  IQelMessage* m_message;
};

}  // namespace

HRESULT QelPostHostMessage(void* queue, IQelMessage* message) {
  if (!message) return E_POINTER;
  auto* posted = new TQelHostMessage(message);
  if (!posted) return E_OUTOFMEMORY;
  HRESULT hr = DwemPostMessage2(queue, posted);
  // Gives up this function's own reference, whether or not posting succeeded; posted must not be
  // used afterwards.
  posted->Release();
  return hr;
}

}  // namespace QELOS
