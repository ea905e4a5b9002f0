/* The automation value (VARIANT) and array (SAFEARRAY) types exchanged with hosts, in
 * the OLE Automation layout. Usable from C. The operations on them are declared in
 * core/component/variant.h and core/component/safe_array.h. */
#ifndef INTERFACES_VARIANT_H
#define INTERFACES_VARIANT_H

#include "interfaces/quib_types.h"

#ifdef __cplusplus
struct IUnknown;
struct IDispatch;
#else
typedef struct IUnknown IUnknown;
typedef struct IDispatch IDispatch;
#endif

typedef uint16_t VARTYPE;
typedef int16_t VARIANT_BOOL; /* -1 true, 0 false */
typedef double DATE;          /* days since 30 December 1899, local time */
typedef char16_t* BSTR;       /* an allocated string (QuibAllocString) */

#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

/* Currency: a 64-bit integer scaled by 10,000. */
typedef union tagCY {
  struct {
    uint32_t Lo;
    int32_t Hi;
  } parts;
  int64_t int64;
} CY;

enum VARENUM {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_VOID = 24,
  VT_HRESULT = 25,
  VT_PTR = 26,          /* type descriptions only */
  VT_SAFEARRAY = 27,    /* type descriptions only */
  VT_CARRAY = 28,       /* type descriptions only */
  VT_USERDEFINED = 29,  /* type descriptions only */
  VT_LPSTR = 30,
  VT_LPWSTR = 31,
  VT_FILETIME = 64,
  VT_TYPEMASK = 0xFFF,
  VT_ARRAY = 0x2000
};

typedef struct tagSAFEARRAYBOUND {
  uint32_t cElements;
  int32_t lLbound;
} SAFEARRAYBOUND;

/* One-dimensional here; the array pointer points at this descriptor, which follows a
 * 16-byte prefix (interface id, or the element type in its last 4 bytes). */
typedef struct tagSAFEARRAY {
  uint16_t cDims;
  uint16_t fFeatures;
  uint32_t cbElements;
  uint32_t cLocks;
  void* pvData;
  SAFEARRAYBOUND rgsabound[1];
} SAFEARRAY;

/* Feature flags of a SAFEARRAY. */
#define FADF_HAVEIID 0x0040
#define FADF_HAVEVARTYPE 0x0080
#define FADF_BSTR 0x0100
#define FADF_UNKNOWN 0x0200
#define FADF_DISPATCH 0x0400
#define FADF_VARIANT 0x0800

/* 16 bytes: type code, three reserved words, an 8-byte value. A VARIANT owns its
 * string, its array and one reference of its interface pointer. */
typedef struct tagVARIANT {
  VARTYPE vt;
  uint16_t wReserved1;
  uint16_t wReserved2;
  uint16_t wReserved3;
  union {
    int64_t llVal;
    uint64_t ullVal;
    int32_t lVal;
    uint32_t ulVal;
    int16_t iVal;
    uint16_t uiVal;
    int8_t cVal;
    uint8_t bVal;
    float fltVal;
    double dblVal;
    VARIANT_BOOL boolVal;
    HRESULT scode;
    CY cyVal;
    DATE date;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    SAFEARRAY* parray;
  };
} VARIANT;

#ifdef __cplusplus
static_assert(sizeof(VARIANT) == 16, "VARIANT is 16 bytes");
#else
_Static_assert(sizeof(VARIANT) == 16, "VARIANT is 16 bytes");
#endif

#endif /* INTERFACES_VARIANT_H */
