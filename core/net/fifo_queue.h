// ZOLT::TFifoQueue (CLSID_FifoQueue): an unbounded in-memory pipe. Its writing side is an
// IOutputStream that takes every byte, its reading side an IInputStream. Bytes are kept
// in a list of fixed-size chunks, each freed as soon as it has been read.
//
// Notifications are posted to the calling thread's queue under one runtime message id
// shared by all pipes (taken at module start, given back at module end) and made at
// delivery to the reader or writer set then: the reader hears of data when a write
// finds the pipe empty and after every read that leaves bytes behind, and hears of the
// writer's departure once it has drained the pipe; a writer hears ready-for-data once,
// when it is set, and of the reader's departure.
//
// Threads: the thread that owns the pipe only.
#ifndef CORE_NET_FIFO_QUEUE_H
#define CORE_NET_FIFO_QUEUE_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_stream.h"
#include "runtime/typed_containers.h"

namespace ZOLT {

class TFifoQueue : public IInputStream,
                   public IOutputStream,
                   public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                   public KVET::CComCoClass<TFifoQueue, &CLSID_FifoQueue> {
 public:
  KVET_BEGIN_COM_MAP(TFifoQueue)
  KVET_COM_INTERFACE_ENTRY(IInputStream)
  KVET_COM_INTERFACE_ENTRY(IOutputStream)
  KVET_END_COM_MAP()

  // Bytes per chunk: large enough that bulk transfers are not dominated by one
  // allocation per chunk, small enough for the short replies most pipes carry.
  static constexpr int32_t kChunkSize = 4096;

  // The stream notices the pipe posts to itself.
  enum EMessageType : uintptr_t {
    kDataAvailable = 0,
    kReadyForData = 1,
    kInputClosed = 2,
    kOutputClosed = 3
  };

  ~TFifoQueue();

  HRESULT SetOwner(IInputStreamOwner* reader, IUnknown* cookie) override;
  HRESULT Read(int32_t size, uint8_t* data, int32_t* read) override;
  HRESULT SetOwner(IOutputStreamOwner* writer, IUnknown* cookie) override;
  HRESULT Write(int32_t size, const uint8_t* data, int32_t* written) override;

  // Module start takes the message id and binds MessageProc; module end gives it back.
  static void ObjectMain(bool starting);

 private:
  bool HasBytes() const;
  bool AppendChunk();
  void FreeFirstChunk();
  void PostNotice(EMessageType type);
  static void MessageProc(uint32_t id, void* p1, void* p2);
  void Deliver(EMessageType type);

  QUIB::TTypedPtrList<uint8_t*> m_chunks;
  int32_t m_readPos = 0;   // in the first chunk
  int32_t m_writePos = 0;  // in the last chunk
  IInputStreamOwner* m_reader = nullptr;
  KVET::CComPtr<IUnknown> m_readerCookie;
  IOutputStreamOwner* m_writer = nullptr;
  KVET::CComPtr<IUnknown> m_writerCookie;

  static uint32_t s_messageId;
};

}  // namespace ZOLT

#endif  // CORE_NET_FIFO_QUEUE_H
