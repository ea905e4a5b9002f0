// libre's headers, which need their system headers first and are C.
#ifndef SIPXCALL_SIPX_RE_H
#define SIPXCALL_SIPX_RE_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

extern "C" {
#include <re.h>
}

#endif  // SIPXCALL_SIPX_RE_H
