// ZOLT::TBufferSpool (CLSID_BufferSpool): queues whole buffers and writes them into one
// output stream as fast as it takes them. While the stream takes data the spool writes
// straight through; bytes the stream refuses wait in the queue (a caller's block is
// copied into a buffer only then) until the stream's next ready notice. The owner hears
// OnEmpty each time such a notice drains the queue.
//
// Threads: the thread that owns the spool and its stream only.
#ifndef CORE_NET_BUFFER_SPOOL_H
#define CORE_NET_BUFFER_SPOOL_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_spool.h"
#include "runtime/typed_containers.h"

namespace ZOLT {

class TBufferSpool : public IBufferSpool,
                     public IOutputStreamOwner,
                     public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                     public KVET::CComCoClass<TBufferSpool, &CLSID_BufferSpool> {
 public:
  KVET_BEGIN_COM_MAP(TBufferSpool)
  KVET_COM_INTERFACE_ENTRY(IBufferSpool)
  KVET_COM_INTERFACE_ENTRY(IOutputStreamOwner)
  KVET_END_COM_MAP()

  void FinalRelease();

  HRESULT Init(IOutputStream* stream) override;
  HRESULT SetOwner(IBufferSpoolOwner* owner) override;
  HRESULT IsEmpty() override;
  HRESULT Send(IBuffer* buffer) override;
  HRESULT SendBlock(int32_t size, const uint8_t* data) override;

  HRESULT OnReadyForData(IOutputStream* stream, IUnknown* cookie) override;
  HRESULT OnClosed(IOutputStream* stream, IUnknown* cookie) override;

 private:
  // Writes queued buffers while the stream takes them; 1 when buffers remain, else 0.
  HRESULT TransferData(bool notify);
  // Writes the rest of buffer; false when the stream stopped taking bytes.
  bool WriteBuffer(IBuffer* buffer, bool* drop);
  // One write; the count taken (0 when it failed), clearing the ready flag at 0.
  int32_t WriteOnce(int32_t size, const uint8_t* data);
  HRESULT QueueCopy(int32_t size, const uint8_t* data);

  IBufferSpoolOwner* m_owner = nullptr;
  KVET::CComPtr<IOutputStream> m_stream;
  bool m_ready = false;
  QUIB::TTypedComPtrList<IBuffer*> m_queue;
};

}  // namespace ZOLT

#endif  // CORE_NET_BUFFER_SPOOL_H
