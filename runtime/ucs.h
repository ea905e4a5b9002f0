// The runtime's C library for 16-bit UTF-16 strings, its character classes and the
// printf-style formatter that writes 16-bit text. Stateless: any thread, any time.
// Pointers returned point into the caller's strings; nothing is allocated for the caller.
#ifndef RUNTIME_UCS_H
#define RUNTIME_UCS_H

#include <stdarg.h>
#include <time.h>

#include "interfaces/quib_types.h"

#ifdef __cplusplus
namespace QUIB {

QUIB_API size_t ucslen(const char16_t* s);
QUIB_API int ucscmp(const char16_t* a, const char16_t* b);
QUIB_API int ucsncmp(const char16_t* a, const char16_t* b, size_t n);
QUIB_API int ucsicmp(const char16_t* a, const char16_t* b);
QUIB_API int ucsnicmp(const char16_t* a, const char16_t* b, size_t n);
QUIB_API char16_t touupper(char16_t u);
QUIB_API char16_t toulower(char16_t u);
QUIB_API char16_t* ucsupr(char16_t* s);
QUIB_API char16_t* ucslwr(char16_t* s);
QUIB_API char16_t* ucschr(const char16_t* s, char16_t u);
QUIB_API char16_t* ucsrchr(const char16_t* s, char16_t u);
QUIB_API char16_t* ucspbrk(const char16_t* s, const char16_t* set);
QUIB_API char16_t* ucsstr(const char16_t* s, const char16_t* sub);
QUIB_API char16_t* ucsrev(char16_t* s);
QUIB_API size_t ucslcpy(char16_t* dst, const char16_t* src, size_t n);
QUIB_API size_t ucslcat(char16_t* dst, const char16_t* src, size_t n);
QUIB_API size_t strlcpy(char* dst, const char* src, size_t n);
QUIB_API size_t strlcat(char* dst, const char* src, size_t n);
QUIB_API size_t s2ulcpy(char16_t* dst, const char* bytes, size_t n);
QUIB_API int32_t ucstol(const char16_t* s, char16_t** end, int radix);
QUIB_API uint32_t ucstoul(const char16_t* s, char16_t** end, int radix);
QUIB_API double ucstod(const char16_t* s, char16_t** end);
QUIB_API size_t ucsftime(char16_t* buf, size_t n, const char16_t* format,
                         const struct tm* tm);
QUIB_API int isuctype(char16_t unit, int mask);

// Write at most size - 1 units and a terminator (when size > 0); return the length of
// the complete output. %s and %p take pointer-sized arguments; %n stores nothing.
QUIB_API int vsnuprintf(char16_t* buffer, size_t size, const char16_t* format, va_list args);
QUIB_API int snuprintf(char16_t* buffer, size_t size, const char16_t* format, ...);

}  // namespace QUIB

extern "C" {
#endif

QUIB_API int64_t quib_ucstoi64(const char16_t* s, char16_t** end, int radix);
QUIB_API int quib_isualnum(char16_t unit);
QUIB_API int quib_isualpha(char16_t unit);
QUIB_API int quib_isudigit(char16_t unit);
QUIB_API int quib_isalnum(int c);
QUIB_API int quib_isalpha(int c);
QUIB_API int quib_isdigit(int c);
QUIB_API int quib_isspace(int c);
QUIB_API int quib_uintlen(uint32_t value);
QUIB_API int quib_intlen(int32_t value);

#ifdef __cplusplus
}
#endif

#endif /* RUNTIME_UCS_H */
