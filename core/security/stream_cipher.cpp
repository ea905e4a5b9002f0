/*
 * Runs data in place through a subclass's key stream, rewinding it after a final call.
 */
#include "core/security/stream_cipher.h"

namespace ZOLT {

int TStreamCipher::ProcessData(unsigned char* data, int size, bool final) {
  if (size < 0 || (size > 0 && !data)) return 0;
  ProcessStream(data, size);
  if (final) Reset();
  return size;
}

}  // namespace ZOLT
