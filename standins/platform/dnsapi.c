/* Stand-in of the DNS library: the configuration query the enterprise agent looks up.
 * It is never called; were it called, it would report that it does not serve. */
#include <stdint.h>

#define STANDIN_EXPORT __attribute__((visibility("default")))

STANDIN_EXPORT int32_t DnsQueryConfig(int32_t type, uint32_t flags, const void* adapter,
                                      void* reserved, void* buffer, uint32_t* length) {
  (void)type;
  (void)flags;
  (void)adapter;
  (void)reserved;
  (void)buffer;
  (void)length;
  return 50; /* not supported */
}
