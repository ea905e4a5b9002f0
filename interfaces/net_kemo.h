/* The protocol's 8-byte message and proposal cookie. Usable from C.
 *
 * The cookie is a plain value: copied freely, used on any thread. The all-zero cookie
 * means "none" (see KemoNullCookie and KemoIsNullCookie in core/net/kemo.h). */
#ifndef INTERFACES_NET_KEMO_H
#define INTERFACES_NET_KEMO_H

#include "interfaces/quib_types.h"

typedef struct tagKemoCookie {
  uint8_t bytes[8];
} tagKemoCookie;

#ifdef __cplusplus
static_assert(sizeof(tagKemoCookie) == 8, "the cookie is 8 bytes");
#else
_Static_assert(sizeof(tagKemoCookie) == 8, "the cookie is 8 bytes");
#endif

#endif /* INTERFACES_NET_KEMO_H */
