// libre's and librem's headers, which need their system headers first and are C.
#ifndef SIPXCALL_MEDIA_MEDIA_REM_H
#define SIPXCALL_MEDIA_MEDIA_REM_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

extern "C" {
#include <re.h>
#include <rem.h>
}

#endif  // SIPXCALL_MEDIA_MEDIA_REM_H
