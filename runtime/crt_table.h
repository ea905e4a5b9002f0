/* The exported table of C-library entries through which the other libraries reach the
 * runtime's 16-bit string functions and the C library's string, memory and maths
 * functions. Each entry is a constant pointer, set when the library loads and never
 * changed; any thread may call through it. Ownership and threading are those of the
 * function it points to. */
#ifndef RUNTIME_CRT_TABLE_H
#define RUNTIME_CRT_TABLE_H

#include <stddef.h>
#include <time.h>

#include "interfaces/quib_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* C library maths and time. */
typedef time_t (*quib_time_fn)(time_t* result);
typedef int (*quib_rand_fn)(void);
typedef double (*quib_pow_fn)(double base, double exponent);
typedef double (*quib_log_fn)(double x);
typedef double (*quib_exp_fn)(double x);
typedef int (*quib_abs_fn)(int x);

/* The runtime's 16-bit string functions (QUIB::touupper, QUIB::snuprintf, ...). */
typedef char16_t (*quib_touupper_fn)(char16_t u);
typedef char16_t (*quib_toulower_fn)(char16_t u);
/* The pointer type carries no format attribute, so the compiler need not check the arguments
   against the format; the caller must make them match. */
typedef int (*quib_snuprintf_fn)(char16_t* buffer, size_t size, const char16_t* format, ...);
typedef size_t (*quib_ucslcat_fn)(char16_t* dst, const char16_t* src, size_t n);
typedef size_t (*quib_ucslcpy_fn)(char16_t* dst, const char16_t* src, size_t n);
typedef size_t (*quib_ucsftime_fn)(char16_t* buf, size_t n, const char16_t* format,
                                   const struct tm* tm);
typedef double (*quib_ucstod_fn)(const char16_t* s, char16_t** end);
/* The result is 32 bits on every platform, unlike that of quib_strtoul, whose unsigned long is 64
   bits on 64-bit Linux. */
typedef uint32_t (*quib_ucstoul_fn)(const char16_t* s, char16_t** end, int radix);
typedef int32_t (*quib_ucstol_fn)(const char16_t* s, char16_t** end, int radix);
typedef char16_t* (*quib_ucsstr_fn)(const char16_t* s, const char16_t* sub);
/* The character is a single 16-bit unit, so one outside the Basic Multilingual Plane, which takes
   two units in UTF-16, cannot be passed. */
typedef char16_t* (*quib_ucsrchr_fn)(const char16_t* s, char16_t u);
typedef char16_t* (*quib_ucschr_fn)(const char16_t* s, char16_t u);
typedef int (*quib_ucsnicmp_fn)(const char16_t* a, const char16_t* b, size_t n);
typedef int (*quib_ucsicmp_fn)(const char16_t* a, const char16_t* b);
typedef int (*quib_ucsncmp_fn)(const char16_t* a, const char16_t* b, size_t n);
typedef int (*quib_ucscmp_fn)(const char16_t* a, const char16_t* b);
typedef size_t (*quib_ucslen_fn)(const char16_t* s);
typedef size_t (*quib_strlcat_fn)(char* dst, const char* src, size_t n);
typedef size_t (*quib_strlcpy_fn)(char* dst, const char* src, size_t n);

/* C library string and memory functions. */
typedef int (*quib_toupper_fn)(int c);
/* Here and in quib_toupper, c must be EOF or an unsigned char value; a plain char above 0x7F may
   be negative and has to be cast first. */
typedef int (*quib_tolower_fn)(int c);
typedef size_t (*quib_strftime_fn)(char* buf, size_t n, const char* format, const struct tm* tm);
/* Radix 0 goes by the prefix: "0x1F" gives 31, "017" gives 15 and "17" gives 17. end receives the
   first character not used, and equals s when there were no digits. */
typedef unsigned long (*quib_strtoul_fn)(const char* s, char** end, int radix);
/* Cuts s up in place by writing terminators, so s must be writable. The first call passes the text
   and later ones null: "a,b" with "," gives "a", then "b", then null. The position is kept between
   calls, so two texts cannot be split in turns. */
typedef char* (*quib_strtok_fn)(char* s, const char* delimiters);
typedef long (*quib_strtol_fn)(const char* s, char** end, int radix);
/* The result points into s although s is const; write through it only when the text itself is
   writable. */
typedef char* (*quib_strstr_fn)(const char* s, const char* sub);
typedef char* (*quib_strrchr_fn)(const char* s, int c);
typedef char* (*quib_strchr_fn)(const char* s, int c);
typedef int (*quib_strnicmp_fn)(const char* a, const char* b, size_t n);
typedef int (*quib_stricmp_fn)(const char* a, const char* b);
typedef int (*quib_strncmp_fn)(const char* a, const char* b, size_t n);
/* Only the sign of the result has a meaning; do not test for 1 or -1. */
typedef int (*quib_strcmp_fn)(const char* a, const char* b);
typedef size_t (*quib_strlen_fn)(const char* s);
typedef int (*quib_sscanf_fn)(const char* s, const char* format, ...);
/* Returns the length the whole text needs: with size 4, "hello" stores "hel" and returns 5, so a
   result of size or more means truncation. */
typedef int (*quib_snprintf_fn)(char* buffer, size_t size, const char* format, ...);
typedef void* (*quib_memchr_fn)(const void* block, int c, size_t n);
typedef int (*quib_memcmp_fn)(const void* a, const void* b, size_t n);
/* Works when the two blocks overlap; quib_memcpy does not allow that. */
typedef void* (*quib_memmove_fn)(void* dst, const void* src, size_t n);
typedef void* (*quib_memcpy_fn)(void* dst, const void* src, size_t n);
typedef void* (*quib_memset_fn)(void* block, int c, size_t n);

/* A const object has internal linkage in C++ unless declared extern first, so crt_table.cpp must
   see these declarations for its definitions to be exported. */
QUIB_API extern const quib_time_fn quib_time;
QUIB_API extern const quib_rand_fn quib_rand;
QUIB_API extern const quib_pow_fn quib_pow;
QUIB_API extern const quib_log_fn quib_log;
QUIB_API extern const quib_exp_fn quib_exp;
QUIB_API extern const quib_abs_fn quib_abs;

QUIB_API extern const quib_touupper_fn quib_touupper;
QUIB_API extern const quib_toulower_fn quib_toulower;
QUIB_API extern const quib_snuprintf_fn quib_snuprintf;
QUIB_API extern const quib_ucslcat_fn quib_ucslcat;
QUIB_API extern const quib_ucslcpy_fn quib_ucslcpy;
QUIB_API extern const quib_ucsftime_fn quib_ucsftime;
QUIB_API extern const quib_ucstod_fn quib_ucstod;
QUIB_API extern const quib_ucstoul_fn quib_ucstoul;
QUIB_API extern const quib_ucstol_fn quib_ucstol;
QUIB_API extern const quib_ucsstr_fn quib_ucsstr;
QUIB_API extern const quib_ucsrchr_fn quib_ucsrchr;
QUIB_API extern const quib_ucschr_fn quib_ucschr;
QUIB_API extern const quib_ucsnicmp_fn quib_ucsnicmp;
QUIB_API extern const quib_ucsicmp_fn quib_ucsicmp;
QUIB_API extern const quib_ucsncmp_fn quib_ucsncmp;
QUIB_API extern const quib_ucscmp_fn quib_ucscmp;
QUIB_API extern const quib_ucslen_fn quib_ucslen;
QUIB_API extern const quib_strlcat_fn quib_strlcat;
QUIB_API extern const quib_strlcpy_fn quib_strlcpy;

/* An entry needs three matching parts: its pointer type, this declaration and its definition in
   crt_table.cpp. */
QUIB_API extern const quib_toupper_fn quib_toupper;
QUIB_API extern const quib_tolower_fn quib_tolower;
QUIB_API extern const quib_strftime_fn quib_strftime;
QUIB_API extern const quib_strtoul_fn quib_strtoul;
QUIB_API extern const quib_strtok_fn quib_strtok;
QUIB_API extern const quib_strtol_fn quib_strtol;
QUIB_API extern const quib_strstr_fn quib_strstr;
QUIB_API extern const quib_strrchr_fn quib_strrchr;
QUIB_API extern const quib_strchr_fn quib_strchr;
QUIB_API extern const quib_strnicmp_fn quib_strnicmp;
QUIB_API extern const quib_stricmp_fn quib_stricmp;
QUIB_API extern const quib_strncmp_fn quib_strncmp;
QUIB_API extern const quib_strcmp_fn quib_strcmp;
QUIB_API extern const quib_strlen_fn quib_strlen;
QUIB_API extern const quib_sscanf_fn quib_sscanf;
QUIB_API extern const quib_snprintf_fn quib_snprintf;
QUIB_API extern const quib_memchr_fn quib_memchr;
QUIB_API extern const quib_memcmp_fn quib_memcmp;
QUIB_API extern const quib_memmove_fn quib_memmove;
QUIB_API extern const quib_memcpy_fn quib_memcpy;
QUIB_API extern const quib_memset_fn quib_memset;

#ifdef __cplusplus
}
#endif

#endif /* RUNTIME_CRT_TABLE_H */
