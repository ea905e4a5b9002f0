/* Stand-in of the IP-helper library: the adapter listing the enterprise agent looks up.
 * It is never called; were it called, it would report that it does not serve. */
#include <stdint.h>

#define STANDIN_EXPORT __attribute__((visibility("default")))

STANDIN_EXPORT uint32_t GetAdaptersAddresses(uint32_t family, uint32_t flags, void* reserved,
                                             void* addresses, uint32_t* size) {
  (void)family;
  (void)flags;
  (void)reserved;
  (void)addresses;
  (void)size;
  return 50; /* not supported */
}
