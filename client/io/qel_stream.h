// TQelStream: the base of the byte streams the client API hands to hosts (IQelStream
// with its IStream face). It keeps the stream's total and remaining byte counts, the
// three event latches (data available, ready for data, closed), the host's listener and
// the clones made from it; the variants supply the source or sink through the Internal*
// hooks.
//
// Events reach the listener (IQelStreamListener, else IDispatch by name or by the ids
// 2000-2002) at once when a core stream caused them, or through a message posted to the
// calling thread's queue when they arise inside the host's own call. A stream reports
// its closing at most once.
//
// Ownership: made by a variant's factory with one reference (the caller's). The
// listener is held raw (the host clears it before releasing it); a posted event holds
// a reference until it is dispatched; a clone holds its parent, which lists its clones
// raw. Stat's name is the caller's (DwemTaskMemFree).
//
// Threads: the thread that made the stream, for every call, event and clone.
#ifndef CLIENT_SECONDARY_QEL_STREAM_H
#define CLIENT_SECONDARY_QEL_STREAM_H

#include <stdint.h>

#include "client/session/qel_object.h"
#include "interfaces/qel_stream.h"
#include "runtime/bstr.h"

namespace QELOS {

// The internal id that reaches the class behind a stream's interface pointer.
extern const GUID& IID_TQelStream;

class TQelStream : public TQelNoDispatch<IQelStream>, public IStream, public TQelRefCounted {
 public:
  enum Event { Event_DataAvailable = 0, Event_ReadyForData = 1, Event_Closed = 2 };
  // The stored length of a stream whose length is unknown (Init with -1).
  static constexpr int64_t kUnknownLength = INT64_MAX;

  // IUnknown of both faces.
  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }

  // IQelStream
  HRESULT SetAsyncListener(IUnknown* listener) override;

  // IStream (see interfaces/qel_stream.h); E_UNEXPECTED before Init.
  HRESULT Read(void* buffer, uint32_t count, uint32_t* read) override;
  HRESULT Write(const void* data, uint32_t count, uint32_t* written) override;
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* position) override;
  HRESULT SetSize(uint64_t size) override;
  HRESULT CopyTo(IStream* to, uint64_t count, uint64_t* read, uint64_t* written) override;
  HRESULT Commit(uint32_t flags) override;
  HRESULT Revert() override;
  HRESULT LockRegion(uint64_t offset, uint64_t count, uint32_t type) override;
  HRESULT UnlockRegion(uint64_t offset, uint64_t count, uint32_t type) override;
  HRESULT Stat(STATSTG* stat, uint32_t flags) override;
  HRESULT Clone(IStream** clone) override;

  // length -1: unknown; another negative length E_INVALIDARG. 1 and no change when
  // already initialised.
  HRESULT Init(int64_t length, const char16_t* name, bool dataAvailable, bool readyForData);
  // Fixes the length of a stream made with length 0 (and of its clones): 0; 1 when it
  // is the current length; E_FAIL when another length is set.
  HRESULT SetTotalBytes(int64_t length);
  // Sets the event's latch and tells the listener, posted when deferred.
  void SetEvent(Event event, int32_t value, bool deferred);

  IQelStream* AsQelStream() { return this; }
  IStream* AsIStream() { return this; }
  int64_t TotalBytes() const { return m_totalBytes; }
  int64_t RemainingBytes() const { return m_remainingBytes; }
  bool IsLengthKnown() const { return m_remainingBytes != kUnknownLength; }
  bool DataAvailable() const { return m_dataAvailable; }
  bool ReadyForData() const { return m_readyForData; }
  const QUIB::TBstr& Name() const { return m_name; }
  // The result a core stream's close is reported with: 0 when the whole announced
  // length passed or none was announced, else E_FAIL.
  int32_t CloseResult() const { return m_remainingBytes == 0 || !IsLengthKnown() ? S_OK : E_FAIL; }

  // Delivers a posted event (the deferred-event message calls it).
  void FireEvent(Event event, int32_t value);

 protected:
  TQelStream() = default;
  ~TQelStream() override;

  // The variant's source and sink; the base answers E_NOTIMPL (Commit: 0).
  virtual HRESULT InternalRead(void* buffer, uint32_t count, uint32_t* read);
  virtual HRESULT InternalWrite(const void* data, uint32_t count, uint32_t* written);
  virtual HRESULT InternalSeek(int64_t offset, uint32_t origin, int64_t* position);
  virtual HRESULT InternalCommit() { return S_OK; }
  // A new stream over the same data from its start, with one reference.
  virtual HRESULT InternalClone(TQelStream** out);

  void FinalRelease() override;

 private:
  // count, cut to the remaining bytes when the length is known (called with
  // remainingBytes > 0).
  uint32_t Limit(uint32_t count) const;
  HRESULT PostEvent(Event event, int32_t value);
  void FireToDispatch(IDispatch* sink, Event event, int32_t value);
  void TellClones(Event event);
  void AddClone(TQelStream* clone);
  void RemoveClone(TQelStream* clone);

  QUIB::TBstr m_name;
  int64_t m_totalBytes = 0;
  int64_t m_remainingBytes = 0;
  bool m_initialised = false;
  bool m_dataAvailable = false;
  bool m_readyForData = false;
  bool m_closed = false;
  // Clones as an intrusive list: the parent's first clone, each clone's neighbours.
  TQelStream* m_firstClone = nullptr;
  TQelStream* m_nextClone = nullptr;
  TQelStream* m_prevClone = nullptr;
  TQelPtr<TQelStream> m_parent;
  IUnknown* m_asyncListener = nullptr;
};

}  // namespace QELOS

#endif  // CLIENT_SECONDARY_QEL_STREAM_H
