// TQelStreamOnInOutStreams: one stream object over a core input and output stream
// pair: reads come from the input, writes go to the output, and the notices of both
// act on the one stream (one onClosed in its life).
//
// Ownership and threads as for the input and output streams.
#ifndef CLIENT_SECONDARY_QEL_STREAM_ON_IN_OUT_STREAMS_H
#define CLIENT_SECONDARY_QEL_STREAM_ON_IN_OUT_STREAMS_H

#include "client/io/qel_stream_on_output_stream.h"

namespace QELOS {

class TQelStreamOnInOutStreams : public TQelStreamOnInputStream, public TQelStreamOnOutputStream {
 public:
  // A stream over both with one reference in *out: 0; E_POINTER; E_INVALIDARG for a
  // length below -1; E_FAIL when the object cannot be made. The input half is set up
  // first; its failure stops the second.
  static HRESULT Create(IInputStream* input, IOutputStream* output, int64_t length,
                        const char16_t* name, TQelStream** out);

  QEL_STREAM_FORWARD_UNKNOWN

 private:
  TQelStreamOnInOutStreams() = default;
  ~TQelStreamOnInOutStreams() override = default;
};

}  // namespace QELOS

#endif  // CLIENT_SECONDARY_QEL_STREAM_ON_IN_OUT_STREAMS_H
