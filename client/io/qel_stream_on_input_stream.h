// TQelStreamOnInputStream: a stream object that reads from a core input stream
// (IInputStream) and is its owner: the core's notices become the host's
// onDataAvailable and onClosed at once (they already arrive as queued callbacks). A
// close before the announced length has passed is reported with E_FAIL.
//
// Ownership: holds the core stream strongly and clears itself as its owner before it
// releases it. Threads: the stream's thread (the core stream's).
#ifndef CLIENT_SECONDARY_QEL_STREAM_ON_INPUT_STREAM_H
#define CLIENT_SECONDARY_QEL_STREAM_ON_INPUT_STREAM_H

#include "client/io/qel_stream.h"
#include "interfaces/net_stream.h"

namespace QELOS {

// The IUnknown of a stream variant's extra owner face, answered by the one object.
#define QEL_STREAM_FORWARD_UNKNOWN                                                   \
  HRESULT QueryInterface(const GUID& iid, void** out) override {                     \
    return TQelStream::QueryInterface(iid, out);                                     \
  }                                                                                  \
  uint32_t AddRef() override { return TQelStream::AddRef(); }                        \
  uint32_t Release() override { return TQelStream::Release(); }

class TQelStreamOnInputStream : public virtual TQelStream, public IInputStreamOwner {
 public:
  // A stream over input with one reference in *out: 0; E_POINTER; E_INVALIDARG for a
  // length below -1; E_FAIL when the object cannot be made.
  static HRESULT Create(IInputStream* input, int64_t length, const char16_t* name,
                        TQelStream** out);

  QEL_STREAM_FORWARD_UNKNOWN

  // IInputStreamOwner: 0.
  HRESULT OnDataAvailable(IInputStream* stream, IUnknown* cookie) override;
  HRESULT OnClosed(IInputStream* stream, IUnknown* cookie) override;

 protected:
  TQelStreamOnInputStream() = default;
  ~TQelStreamOnInputStream() override;
  HRESULT InitInput(IInputStream* input, int64_t length, const char16_t* name);
  HRESULT InternalRead(void* buffer, uint32_t count, uint32_t* read) override;

 private:
  TQelPtr<IInputStream> m_input;
};

}  // namespace QELOS

#endif  // CLIENT_SECONDARY_QEL_STREAM_ON_INPUT_STREAM_H
