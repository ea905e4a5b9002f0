// TQelStreamOnSafeArray: a stream object over the bytes of a byte SAFEARRAY taken from
// a VARIANT (VT_ARRAY | VT_UI1), read in place. The stream takes the array and keeps it
// locked while it holds it, so that the caller's clearing of its own VARIANT leaves the
// array alone (a locked array is not destroyed); the stream unlocks and destroys it
// when it goes. The caller's VARIANT must not be used again except to be cleared.
//
// Threads: the stream's thread.
#ifndef CLIENT_SECONDARY_QEL_STREAM_ON_SAFE_ARRAY_H
#define CLIENT_SECONDARY_QEL_STREAM_ON_SAFE_ARRAY_H

#include "client/io/qel_stream_on_quib_stream.h"
#include "interfaces/variant.h"

namespace QELOS {

class TQelStreamOnSafeArray : public TQelStreamOnQuibStream {
 public:
  // A stream with one reference in *out: 0; E_INVALIDARG for a VARIANT that is not a
  // byte array (or holds none); E_POINTER for a null out; E_OUTOFMEMORY; E_FAIL.
  static HRESULT Create(VARIANT& bytes, TQelStream** out);
  // Creates the stream and puts it into out as VT_DISPATCH (the reference moves
  // there; out's former content is not released). The caller clears bytes afterwards.
  static HRESULT CreateAndTransfer(VARIANT& bytes, VARIANT* out);

 private:
  TQelStreamOnSafeArray() = default;
  ~TQelStreamOnSafeArray() override;
  HRESULT Init(VARIANT& bytes);
  void DropArray();

  SAFEARRAY* m_array = nullptr;
};

}  // namespace QELOS

#endif  // CLIENT_SECONDARY_QEL_STREAM_ON_SAFE_ARRAY_H
