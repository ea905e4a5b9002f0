// The exported table of C-library entries, constant-initialised at load time.
#include "runtime/crt_table.h"

#include <ctype.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "runtime/ucs.h"

namespace {

// C++ declares these four as const/non-const overload pairs; the table keeps the C
// signatures.
char* CrtStrStr(const char* s, const char* sub) { return const_cast<char*>(strstr(s, sub)); }
// A search for 0 finds the terminator, so the result is then the end of s, not null.
char* CrtStrRChr(const char* s, int c) { return const_cast<char*>(strrchr(s, c)); }
char* CrtStrChr(const char* s, int c) { return const_cast<char*>(strchr(s, c)); }
void* CrtMemChr(const void* block, int c, size_t n) {
  return const_cast<void*>(memchr(block, c, n));
}

}  // namespace

// constinit makes the build fail if an initialiser would need code at start-up, so a static
// constructor in another source file cannot find an entry still null.
constinit const quib_time_fn quib_time = &::time;
// Shares its sequence with direct calls to rand, and srand affects both.
constinit const quib_rand_fn quib_rand = &::rand;
// In C++ the maths header also declares float and long double overloads; the cast names the double
// one that matches the entry's type.
constinit const quib_pow_fn quib_pow = static_cast<double (*)(double, double)>(&::pow);
constinit const quib_log_fn quib_log = static_cast<double (*)(double)>(&::log);
constinit const quib_exp_fn quib_exp = static_cast<double (*)(double)>(&::exp);
// The cast picks the int overload from those C++ adds for wider types.
constinit const quib_abs_fn quib_abs = static_cast<int (*)(int)>(&::abs);

// These entries point into the QUIB namespace. No cast is used, so a change to a function's
// parameters or result stops the build here instead of breaking callers.
constinit const quib_touupper_fn quib_touupper = &QUIB::touupper;
constinit const quib_toulower_fn quib_toulower = &QUIB::toulower;
constinit const quib_snuprintf_fn quib_snuprintf = &QUIB::snuprintf;
constinit const quib_ucslcat_fn quib_ucslcat = &QUIB::ucslcat;
constinit const quib_ucslcpy_fn quib_ucslcpy = &QUIB::ucslcpy;
constinit const quib_ucsftime_fn quib_ucsftime = &QUIB::ucsftime;
constinit const quib_ucstod_fn quib_ucstod = &QUIB::ucstod;
constinit const quib_ucstoul_fn quib_ucstoul = &QUIB::ucstoul;
constinit const quib_ucstol_fn quib_ucstol = &QUIB::ucstol;
constinit const quib_ucsstr_fn quib_ucsstr = &QUIB::ucsstr;
constinit const quib_ucsrchr_fn quib_ucsrchr = &QUIB::ucsrchr;
constinit const quib_ucschr_fn quib_ucschr = &QUIB::ucschr;
constinit const quib_ucsnicmp_fn quib_ucsnicmp = &QUIB::ucsnicmp;
constinit const quib_ucsicmp_fn quib_ucsicmp = &QUIB::ucsicmp;
constinit const quib_ucsncmp_fn quib_ucsncmp = &QUIB::ucsncmp;
constinit const quib_ucscmp_fn quib_ucscmp = &QUIB::ucscmp;
constinit const quib_ucslen_fn quib_ucslen = &QUIB::ucslen;
// These two are narrow-character functions of the runtime, not C library functions of the same
// name.
constinit const quib_strlcat_fn quib_strlcat = &QUIB::strlcat;
constinit const quib_strlcpy_fn quib_strlcpy = &QUIB::strlcpy;

constinit const quib_toupper_fn quib_toupper = &::toupper;
constinit const quib_tolower_fn quib_tolower = &::tolower;
constinit const quib_strftime_fn quib_strftime = &::strftime;
constinit const quib_strtoul_fn quib_strtoul = &::strtoul;
// This is the C library's own strtok, so calls through the entry and direct calls share one saved
// position.
constinit const quib_strtok_fn quib_strtok = &::strtok;
constinit const quib_strtol_fn quib_strtol = &::strtol;
constinit const quib_strstr_fn quib_strstr = &CrtStrStr;
constinit const quib_strrchr_fn quib_strrchr = &CrtStrRChr;
constinit const quib_strchr_fn quib_strchr = &CrtStrChr;
// The functions behind this entry and the next are POSIX, not standard C, and come from strings.h.
constinit const quib_strnicmp_fn quib_strnicmp = &::strncasecmp;
constinit const quib_stricmp_fn quib_stricmp = &::strcasecmp;
constinit const quib_strncmp_fn quib_strncmp = &::strncmp;
constinit const quib_strcmp_fn quib_strcmp = &::strcmp;
constinit const quib_strlen_fn quib_strlen = &::strlen;
constinit const quib_sscanf_fn quib_sscanf = &::sscanf;
constinit const quib_snprintf_fn quib_snprintf = &::snprintf;
constinit const quib_memchr_fn quib_memchr = &CrtMemChr;
constinit const quib_memcmp_fn quib_memcmp = &::memcmp;
constinit const quib_memmove_fn quib_memmove = &::memmove;
constinit const quib_memcpy_fn quib_memcpy = &::memcpy;
constinit const quib_memset_fn quib_memset = &::memset;
