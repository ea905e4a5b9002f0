// ZOLT::TDataPump (CLSID_DataPump): copies a queue of input streams, one after the
// other, into one output stream through a block buffer, and reports progress to its
// IDataPumpOwner. An input ends when it closes or when a read gives nothing (or fails);
// when the last one has ended the pump stops and reports completion. For hosts: no part
// of the system creates it.
//
// Threads: the thread that owns the pump and its streams only.
#ifndef CORE_NET_DATA_PUMP_H
#define CORE_NET_DATA_PUMP_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_spool.h"
#include "runtime/typed_containers.h"

namespace ZOLT {

class TDataPump : public IDataPump,
                  public IInputStreamOwner,
                  public IOutputStreamOwner,
                  public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                  public KVET::CComCoClass<TDataPump, &CLSID_DataPump> {
 public:
  KVET_BEGIN_COM_MAP(TDataPump)
  KVET_COM_INTERFACE_ENTRY(IDataPump)
  KVET_COM_INTERFACE_ENTRY(IInputStreamOwner)
  KVET_COM_INTERFACE_ENTRY(IOutputStreamOwner)
  KVET_END_COM_MAP()

  static constexpr int32_t kDefaultBlockSize = 4096;

  void FinalRelease();

  HRESULT SetOwner(IDataPumpOwner* owner) override;
  HRESULT AttachInput(IInputStream* stream) override;
  HRESULT AttachOutput(IOutputStream* stream) override;

  // The size of the next block allocated (a size below 1 is refused: E_INVALIDARG).
  HRESULT SetBlockSize(int32_t size);
  // Drops every stream and the block with the bytes in it; the total starts again at 0.
  HRESULT Stop();

  HRESULT OnDataAvailable(IInputStream* stream, IUnknown* cookie) override;
  HRESULT OnClosed(IInputStream* stream, IUnknown* cookie) override;
  HRESULT OnReadyForData(IOutputStream* stream, IUnknown* cookie) override;
  HRESULT OnClosed(IOutputStream* stream, IUnknown* cookie) override;

 private:
  bool AllocateBlock();
  void Cycle();
  // Leaves the current input (when it is being read).
  void DropCurrentInput();
  // Reads the next input, or finishes when none is left.
  void StartNextInput();
  void Finish();

  QUIB::TTypedComPtrList<IInputStream*> m_inputs;  // the head is the current input
  bool m_readingHead = false;                      // the pump is the head's reader
  KVET::CComPtr<IOutputStream> m_output;
  uint8_t* m_block = nullptr;
  int32_t m_blockSize = 0;
  int32_t m_nextBlockSize = kDefaultBlockSize;
  int32_t m_pending = 0;  // bytes in the block not yet written
  int32_t m_offset = 0;   // where they start
  int64_t m_total = 0;
  bool m_inCycle = false;
  IDataPumpOwner* m_owner = nullptr;
};

}  // namespace ZOLT

#endif  // CORE_NET_DATA_PUMP_H
