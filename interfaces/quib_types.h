/* Base types shared by the three libraries and by hosts written in C or C++:
 * the 16-bit text unit, result codes, GUIDs and the export macros. */
#ifndef INTERFACES_QUIB_TYPES_H
#define INTERFACES_QUIB_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifndef __cplusplus
#include <uchar.h> /* char16_t for C hosts */
#endif

/* Text is UTF-16 throughout; one unit is a char16_t, not the platform's 32-bit wide character. */
typedef char16_t quchar;

#ifdef __cplusplus
static_assert(sizeof(char16_t) == 2, "the text unit is 16 bits");
#define QUIB_EXTERN_C extern "C"
#else
_Static_assert(sizeof(char16_t) == 2, "the text unit is 16 bits");
#define QUIB_EXTERN_C
#endif

/* Exported symbols of each library; everything else is hidden. */
#define QUIB_API __attribute__((visibility("default")))
#define ZOLT_API __attribute__((visibility("default")))
#define QEL_API __attribute__((visibility("default")))

/* Result codes: 0 success, 1 success meaning false, negative failure. */
typedef int32_t HRESULT;

#define QUIB_HR(x) ((HRESULT)(uint32_t)(x))

#define S_OK QUIB_HR(0x00000000u)
#define S_FALSE QUIB_HR(0x00000001u)
#define E_NOTIMPL QUIB_HR(0x80000001u)
#define E_OUTOFMEMORY QUIB_HR(0x80000002u)
#define E_INVALIDARG QUIB_HR(0x80000003u)
#define E_NOINTERFACE QUIB_HR(0x80000004u)
#define E_POINTER QUIB_HR(0x80000005u)
#define E_FAIL QUIB_HR(0x80000008u)
#define E_ACCESSDENIED QUIB_HR(0x80000009u)
#define E_PENDING QUIB_HR(0x8000000Au)
#define E_UNEXPECTED QUIB_HR(0x8000FFFFu)
#define CLASS_E_NOAGGREGATION QUIB_HR(0x80040110u)
#define CLASS_E_CLASSNOTAVAILABLE QUIB_HR(0x80040111u)
#define REGDB_E_CLASSNOTREG QUIB_HR(0x80040154u)
#define DISP_E_TYPEMISMATCH QUIB_HR(0x80020005u)
#define DISP_E_OVERFLOW QUIB_HR(0x8002000Au)

#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

/* 16-byte identifier in the usual layout. */
typedef struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID;

typedef GUID IID;
typedef GUID CLSID;

#ifdef __cplusplus
static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");
#else
_Static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");
#endif

#endif /* INTERFACES_QUIB_TYPES_H */
