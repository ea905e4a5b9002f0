// TQelStreamOnOutputStream: a stream object that writes to a core output stream
// (IOutputStream) and is its owner: the core's notices become the host's
// onReadyForData and onClosed at once. A close before the announced length has passed
// is reported with E_FAIL.
//
// Ownership: holds the core stream strongly and clears itself as its owner before it
// releases it. Threads: the stream's thread (the core stream's).
#ifndef CLIENT_SECONDARY_QEL_STREAM_ON_OUTPUT_STREAM_H
#define CLIENT_SECONDARY_QEL_STREAM_ON_OUTPUT_STREAM_H

#include "client/io/qel_stream_on_input_stream.h"

namespace QELOS {

class TQelStreamOnOutputStream : public virtual TQelStream, public IOutputStreamOwner {
 public:
  // A stream over output with one reference in *out: 0; E_POINTER; E_INVALIDARG for a
  // length below -1; E_FAIL when the object cannot be made.
  static HRESULT Create(IOutputStream* output, int64_t length, const char16_t* name,
                        TQelStream** out);

  QEL_STREAM_FORWARD_UNKNOWN

  // IOutputStreamOwner: 0.
  HRESULT OnReadyForData(IOutputStream* stream, IUnknown* cookie) override;
  HRESULT OnClosed(IOutputStream* stream, IUnknown* cookie) override;

 protected:
  TQelStreamOnOutputStream() = default;
  ~TQelStreamOnOutputStream() override;
  HRESULT InitOutput(IOutputStream* output, int64_t length, const char16_t* name);
  HRESULT InternalWrite(const void* data, uint32_t count, uint32_t* written) override;

 private:
  TQelPtr<IOutputStream> m_output;
};

}  // namespace QELOS

#endif  // CLIENT_SECONDARY_QEL_STREAM_ON_OUTPUT_STREAM_H
