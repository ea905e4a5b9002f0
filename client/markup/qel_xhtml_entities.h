// Named character references of XHTML 1.0.
// Threads: any; the table is constant.
#ifndef CLIENT_MARKUP_QEL_XHTML_ENTITIES_H
#define CLIENT_MARKUP_QEL_XHTML_ENTITIES_H

#include <stdint.h>

namespace QELOS {

// The code point of the named reference name[0..length) (case-sensitive, without '&'
// and ';'), or -1 when XHTML 1.0 defines no such name.
int32_t QelXhtmlEntityCode(const char16_t* name, int length);

}  // namespace QELOS

#endif  // CLIENT_MARKUP_QEL_XHTML_ENTITIES_H
