/* Lists handed across interfaces: IStringList (ordered string copies) and IObjectList
 * (ordered objects, each held by its IUnknown identity with a reference). Usable from C.
 *
 * Threads: a list is used on one thread only.
 * Ownership: a list keeps its own copy of every string it is given; every string it
 * hands out is a new allocated string the caller frees with QuibFreeString. An object
 * list holds one reference per element; objects it hands out carry a reference the
 * caller releases. Indexes run from 0 to count - 1; an index outside gives E_INVALIDARG. */
#ifndef INTERFACES_NET_LISTS_H
#define INTERFACES_NET_LISTS_H

#include "interfaces/unknown.h"

ZOLT_DEFINE_GUID(IID_IStringList, 0xD1370691, 0xBC83, 0x11D2, 0x90, 0x5B, 0x00, 0x60, 0xB0,
                 0x88, 0xCB, 0x02)
ZOLT_DEFINE_GUID(IID_IObjectList, 0x435513C0, 0x24FD, 0x11D3, 0x90, 0xDC, 0x00, 0x60, 0xB0,
                 0x88, 0xCB, 0x02)

/* Comparisons of IStringList::Sort (runtime/alloc_string.h): exact, ASCII case ignored,
 * screen-name normal form. */
typedef enum StringListSortOrder {
  StringListSortOrder_Exact = 0,
  StringListSortOrder_NoCase = 1,
  StringListSortOrder_Normal = 2,
  StringListSortOrder_Max = 0x7FFFFFFF /* any 32-bit value may be passed */
} StringListSortOrder;

#ifdef __cplusplus
struct IStringList;
struct IObjectList;
#else
typedef struct IStringList IStringList;
typedef struct IObjectList IObjectList;
#endif

/* IStringList.
 * - GetCount, GetString (a copy), SetString, AddString, InsertString (index 0 to count),
 *   RemoveString, RemoveAll.
 * - FindString(text, start, index): the first string from start on equal to text
 *   (exact comparison): 0 and its index; E_FAIL and index 0 when none. A negative
 *   start counts as 0.
 * - Sort(order): ascending by the named comparison (any other value: exact); 0.
 * - Clone(out): a new list with copies of all strings in the same order. */
#define ZOLT_SELF IStringList
ZOLT_INTERFACE_(IStringList, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(GetCount)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetString)(ZOLT_THIS_ int32_t index, char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(SetString)(ZOLT_THIS_ int32_t index, const char16_t* text) ZOLT_PURE;
  ZOLT_METHOD(AddString)(ZOLT_THIS_ const char16_t* text) ZOLT_PURE;
  ZOLT_METHOD(InsertString)(ZOLT_THIS_ int32_t index, const char16_t* text) ZOLT_PURE;
  ZOLT_METHOD(RemoveString)(ZOLT_THIS_ int32_t index) ZOLT_PURE;
  ZOLT_METHOD(RemoveAll)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(FindString)(ZOLT_THIS_ const char16_t* text, int32_t start, int32_t* index)
      ZOLT_PURE;
  ZOLT_METHOD(Sort)(ZOLT_THIS_ StringListSortOrder order) ZOLT_PURE;
  ZOLT_METHOD(Clone)(ZOLT_THIS_ IStringList** out) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IObjectList.
 * - GetCount; GetObject (the element with a reference); GetObjectWithInterface (the
 *   element's QueryInterface result, E_NOINTERFACE when it lacks iid); SetObject,
 *   AddObject, InsertObject (index 0 to count; null objects E_POINTER); RemoveObject,
 *   RemoveAll (each element released).
 * - FindObject(object, start, index): identity comparison from start on (a negative
 *   start counts as 0): 0 and the index, or E_FAIL and index 0.
 * - Clone(out): a new list holding the same objects, each with its own reference. */
#define ZOLT_SELF IObjectList
ZOLT_INTERFACE_(IObjectList, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(GetCount)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetObject)(ZOLT_THIS_ int32_t index, IUnknown** out) ZOLT_PURE;
  ZOLT_METHOD(GetObjectWithInterface)(ZOLT_THIS_ int32_t index, ZOLT_REF(GUID) iid, void** out)
      ZOLT_PURE;
  ZOLT_METHOD(SetObject)(ZOLT_THIS_ int32_t index, IUnknown* object) ZOLT_PURE;
  ZOLT_METHOD(AddObject)(ZOLT_THIS_ IUnknown* object) ZOLT_PURE;
  ZOLT_METHOD(InsertObject)(ZOLT_THIS_ int32_t index, IUnknown* object) ZOLT_PURE;
  ZOLT_METHOD(RemoveObject)(ZOLT_THIS_ int32_t index) ZOLT_PURE;
  ZOLT_METHOD(RemoveAll)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(FindObject)(ZOLT_THIS_ IUnknown* object, int32_t start, int32_t* index) ZOLT_PURE;
  ZOLT_METHOD(Clone)(ZOLT_THIS_ IObjectList** out) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_NET_LISTS_H */
