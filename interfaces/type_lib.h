/* Type information read from binary type-library files (DwemLoadTypeLib in
 * core/component/dwem_api.h): ITypeLib describes a library and hands out ITypeInfo
 * objects for its types, which describe their attributes, functions, variables and
 * documentation. Usable from C.
 *
 * Threads: the objects count plainly; use a library and its type-information objects
 * on one thread.
 *
 * Ownership: objects handed out through an ITypeInfo** carry one reference for the
 * caller. Strings handed out through char16_t** are new allocated strings the caller
 * frees (QuibFreeString). The attribute and description records (TLIBATTR, TYPEATTR,
 * FUNCDESC, VARDESC) are lent: each Get call adds one use of a copy the object keeps,
 * and the caller gives each use back with the matching Release call; what a record
 * points to (parameter descriptions, default values, type descriptions) belongs to the
 * library and lives as long as it does. A type-information object keeps its library
 * alive. */
#ifndef INTERFACES_TYPE_LIB_H
#define INTERFACES_TYPE_LIB_H

#include "interfaces/dispatch.h"
#include "interfaces/unknown.h"
#include "interfaces/variant.h"

ZOLT_DEFINE_GUID(IID_ITypeInfo, 0x00020401, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00,
                 0x00, 0x46)
ZOLT_DEFINE_GUID(IID_ITypeLib, 0x00020402, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00,
                 0x00, 0x46)
ZOLT_DEFINE_GUID(IID_ITypeComp, 0x00020403, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00,
                 0x00, 0x46)
/* The standard automation library ("stdole2.tlb") that dispatch interfaces derive from. */
ZOLT_DEFINE_GUID(IID_StdOle, 0x00020430, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00,
                 0x00, 0x46)

#ifdef __cplusplus
struct ITypeComp;
struct ITypeLib;
#else
typedef struct ITypeComp ITypeComp;
typedef struct ITypeLib ITypeLib;
#endif

#ifndef TYPE_E_ELEMENTNOTFOUND
#define TYPE_E_ELEMENTNOTFOUND QUIB_HR(0x8002802Bu)
#endif
#ifndef DISP_E_UNKNOWNNAME
#define DISP_E_UNKNOWNNAME QUIB_HR(0x80020006u)
#endif

/* The kinds below are plain 32-bit values: a file may hold any value in their bits. */
typedef int32_t MEMBERID;
typedef uint32_t HREFTYPE;
typedef uint32_t LCID;
typedef int32_t SCODE;

#define MEMBERID_NIL ((MEMBERID)-1)

enum tagSYSKIND { SYS_WIN16 = 0, SYS_WIN32 = 1, SYS_MAC = 2, SYS_WIN64 = 3 };
typedef int32_t SYSKIND;

enum tagTYPEKIND {
  TKIND_ENUM = 0,
  TKIND_RECORD = 1,
  TKIND_MODULE = 2,
  TKIND_INTERFACE = 3,
  TKIND_DISPATCH = 4,
  TKIND_COCLASS = 5,
  TKIND_ALIAS = 6,
  TKIND_UNION = 7
};
typedef int32_t TYPEKIND;

enum tagFUNCKIND {
  FUNC_VIRTUAL = 0,
  FUNC_PUREVIRTUAL = 1,
  FUNC_NONVIRTUAL = 2,
  FUNC_STATIC = 3,
  FUNC_DISPATCH = 4
};
typedef int32_t FUNCKIND;

enum tagINVOKEKIND {
  INVOKE_FUNC = 1,
  INVOKE_PROPERTYGET = 2,
  INVOKE_PROPERTYPUT = 4,
  INVOKE_PROPERTYPUTREF = 8
};
typedef int32_t INVOKEKIND;

enum tagCALLCONV { CC_CDECL = 1, CC_PASCAL = 2, CC_STDCALL = 4 };
typedef int32_t CALLCONV;

enum tagVARKIND {
  VAR_PERINSTANCE = 0,
  VAR_STATIC = 1,
  VAR_CONST = 2,
  VAR_DISPATCH = 3
};
typedef int32_t VARKIND;

/* Parameter flags. */
#define PARAMFLAG_NONE 0x00
#define PARAMFLAG_FIN 0x01
#define PARAMFLAG_FOUT 0x02
#define PARAMFLAG_FLCID 0x04
#define PARAMFLAG_FRETVAL 0x08
#define PARAMFLAG_FOPT 0x10
#define PARAMFLAG_FHASDEFAULT 0x20

/* A type: vt alone, or with the pointed-to description (VT_PTR, VT_SAFEARRAY) or a
 * type reference (VT_USERDEFINED). */
typedef struct tagTYPEDESC {
  union {
    struct tagTYPEDESC* lptdesc;
    HREFTYPE hreftype;
  };
  VARTYPE vt;
} TYPEDESC;

typedef struct tagIDLDESC {
  uintptr_t dwReserved;
  uint16_t wIDLFlags;
} IDLDESC;

/* A parameter's default value; cBytes is the size of this record. */
typedef struct tagPARAMDESCEX {
  uint32_t cBytes;
  VARIANT varDefaultValue;
} PARAMDESCEX;

typedef struct tagPARAMDESC {
  PARAMDESCEX* pparamdescex; /* null without a default */
  uint16_t wParamFlags;
} PARAMDESC;

typedef struct tagELEMDESC {
  TYPEDESC tdesc;
  union {
    IDLDESC idldesc;
    PARAMDESC paramdesc;
  };
} ELEMDESC;

typedef struct tagTLIBATTR {
  GUID guid;
  LCID lcid;
  SYSKIND syskind;
  uint16_t wMajorVerNum;
  uint16_t wMinorVerNum;
  uint16_t wLibFlags;
} TLIBATTR;

/* Library flags. */
#define LIBFLAG_FHASDISKIMAGE 0x08

typedef struct tagTYPEATTR {
  GUID guid;
  LCID lcid;
  uint32_t dwReserved;
  MEMBERID memidConstructor;
  MEMBERID memidDestructor;
  char16_t* lpstrSchema;
  uint32_t cbSizeInstance;
  TYPEKIND typekind;
  uint16_t cFuncs;
  uint16_t cVars;
  uint16_t cImplTypes;
  uint16_t cbSizeVft;
  uint16_t cbAlignment;
  uint16_t wTypeFlags;
  uint16_t wMajorVerNum;
  uint16_t wMinorVerNum;
  TYPEDESC tdescAlias; /* for TKIND_ALIAS */
  IDLDESC idldescType;
} TYPEATTR;

typedef struct tagFUNCDESC {
  MEMBERID memid;
  SCODE* lprgscode;
  ELEMDESC* lprgelemdescParam; /* cParams entries */
  FUNCKIND funckind;
  INVOKEKIND invkind;
  CALLCONV callconv;
  int16_t cParams;
  int16_t cParamsOpt;
  int16_t oVft;
  int16_t cScodes;
  ELEMDESC elemdescFunc;
  uint16_t wFuncFlags;
} FUNCDESC;

typedef struct tagVARDESC {
  MEMBERID memid;
  char16_t* lpstrSchema;
  union {
    uint32_t oInst;       /* VAR_PERINSTANCE, VAR_DISPATCH */
    VARIANT* lpvarValue;  /* VAR_CONST */
  };
  ELEMDESC elemdescVar;
  uint16_t wVarFlags;
  VARKIND varkind;
} VARDESC;

/* ITypeInfo: one type of a library. Every operation gives E_UNEXPECTED when the object
 * describes no type; those that are not offered give E_NOTIMPL.
 * - GetTypeAttr(out): the type's attributes (a lent copy, see above); E_POINTER for a
 *   null out; E_OUTOFMEMORY.
 * - GetTypeComp: not offered.
 * - GetFuncDesc(index, out), GetVarDesc(index, out): a function's or variable's
 *   description (lent copies); E_INVALIDARG for an index beyond the count.
 * - GetNames, GetRefTypeOfImplType: not offered.
 * - GetImplTypeFlags(index, out): the flags of an implemented type; E_INVALIDARG.
 * - GetIDsOfNames(names, count, ids): ids[0] the member id of the function named
 *   names[0], ids[k] the position of its parameter names[k]; DISP_E_UNKNOWNNAME for a name
 *   that is not found, E_INVALIDARG for a count of 0. Variables are not searched.
 * - Invoke: not offered.
 * - GetDocumentation(id, name, doc, helpContext, helpFile): for MEMBERID_NIL the
 *   type's own; else the name of the function (first) or variable with that id, with
 *   no documentation; E_FAIL when none has it. Every out-pointer may be null.
 * - GetDllEntry, GetRefTypeInfo, AddressOfMember, CreateInstance, GetMops,
 *   GetContainingTypeLib: not offered.
 * - ReleaseTypeAttr, ReleaseFuncDesc, ReleaseVarDesc: give back one use of a lent
 *   record; a record that was not lent by this object is ignored. */
#define ZOLT_ITYPEINFO_OWN_METHODS                                                          \
  ZOLT_METHOD(GetTypeAttr)(ZOLT_THIS_ TYPEATTR * *out) ZOLT_PURE;                           \
  ZOLT_METHOD(GetTypeComp)(ZOLT_THIS_ ITypeComp * *out) ZOLT_PURE;                          \
  ZOLT_METHOD(GetFuncDesc)(ZOLT_THIS_ uint32_t index, FUNCDESC * *out) ZOLT_PURE;           \
  ZOLT_METHOD(GetVarDesc)(ZOLT_THIS_ uint32_t index, VARDESC * *out) ZOLT_PURE;             \
  ZOLT_METHOD(GetNames)(ZOLT_THIS_ MEMBERID id, BSTR * names, uint32_t maxNames,            \
                        uint32_t * count) ZOLT_PURE;                                        \
  ZOLT_METHOD(GetRefTypeOfImplType)(ZOLT_THIS_ uint32_t index, HREFTYPE * out) ZOLT_PURE;   \
  ZOLT_METHOD(GetImplTypeFlags)(ZOLT_THIS_ uint32_t index, int32_t * out) ZOLT_PURE;        \
  ZOLT_METHOD(GetIDsOfNames)(ZOLT_THIS_ char16_t * *names, uint32_t count, MEMBERID * ids)  \
      ZOLT_PURE;                                                                            \
  ZOLT_METHOD(Invoke)(ZOLT_THIS_ void* instance, MEMBERID id, uint16_t flags,               \
                      DISPPARAMS * params, VARIANT * result, EXCEPINFO * exception,         \
                      uint32_t * argumentError) ZOLT_PURE;                                  \
  ZOLT_METHOD(GetDocumentation)(ZOLT_THIS_ MEMBERID id, BSTR * name, BSTR * doc,            \
                                uint32_t * helpContext, BSTR * helpFile) ZOLT_PURE;         \
  ZOLT_METHOD(GetDllEntry)(ZOLT_THIS_ MEMBERID id, INVOKEKIND kind, BSTR * dll,             \
                           BSTR * name, uint16_t * ordinal) ZOLT_PURE;                      \
  ZOLT_METHOD(GetRefTypeInfo)(ZOLT_THIS_ HREFTYPE reference, ITypeInfo * *out) ZOLT_PURE;   \
  ZOLT_METHOD(AddressOfMember)(ZOLT_THIS_ MEMBERID id, INVOKEKIND kind, void** out)         \
      ZOLT_PURE;                                                                            \
  ZOLT_METHOD(CreateInstance)(ZOLT_THIS_ IUnknown * outer, ZOLT_REF(GUID) iid, void** out)  \
      ZOLT_PURE;                                                                            \
  ZOLT_METHOD(GetMops)(ZOLT_THIS_ MEMBERID id, BSTR * mops) ZOLT_PURE;                      \
  ZOLT_METHOD(GetContainingTypeLib)(ZOLT_THIS_ ITypeLib * *out, uint32_t * index) ZOLT_PURE; \
  ZOLT_METHOD_(void, ReleaseTypeAttr)(ZOLT_THIS_ TYPEATTR * attr) ZOLT_PURE;                \
  ZOLT_METHOD_(void, ReleaseFuncDesc)(ZOLT_THIS_ FUNCDESC * desc) ZOLT_PURE;                \
  ZOLT_METHOD_(void, ReleaseVarDesc)(ZOLT_THIS_ VARDESC * desc) ZOLT_PURE;

#define ZOLT_SELF ITypeInfo
ZOLT_INTERFACE_(ITypeInfo, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_ITYPEINFO_OWN_METHODS
};
#undef ZOLT_SELF

/* ITypeLib: a library read from a file. Every operation but the IUnknown ones gives
 * E_UNEXPECTED when the object holds no library; those not offered give E_NOTIMPL.
 * - GetTypeInfoCount(): the number of types.
 * - GetTypeInfo(index, out): a new type-information object (one reference, the
 *   caller's); E_POINTER for a null out, TYPE_E_ELEMENTNOTFOUND for an index beyond the count.
 * - GetTypeInfoType(index, out): the type's kind; E_FAIL for an index beyond it.
 * - GetTypeInfoOfGuid(guid, out): the first type with that GUID; TYPE_E_ELEMENTNOTFOUND.
 * - GetLibAttr(out): the library's attributes (a lent copy, see above).
 * - GetTypeComp: not offered.
 * - GetDocumentation(index, name, doc, helpContext, helpFile): index -1 the library's
 *   name, documentation, help context and help file; another index the type's name,
 *   documentation and help context with an empty help file; TYPE_E_ELEMENTNOTFOUND beyond the
 *   count. Every out-pointer may be null.
 * - IsName, FindName: not offered.
 * - ReleaseTLibAttr(attr): gives back one use of the lent attributes. */
#define ZOLT_SELF ITypeLib
ZOLT_INTERFACE_(ITypeLib, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD_(uint32_t, GetTypeInfoCount)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(GetTypeInfo)(ZOLT_THIS_ uint32_t index, ITypeInfo * *out) ZOLT_PURE;
  ZOLT_METHOD(GetTypeInfoType)(ZOLT_THIS_ uint32_t index, TYPEKIND * out) ZOLT_PURE;
  ZOLT_METHOD(GetTypeInfoOfGuid)(ZOLT_THIS_ ZOLT_REF(GUID) guid, ITypeInfo * *out) ZOLT_PURE;
  ZOLT_METHOD(GetLibAttr)(ZOLT_THIS_ TLIBATTR * *out) ZOLT_PURE;
  ZOLT_METHOD(GetTypeComp)(ZOLT_THIS_ ITypeComp * *out) ZOLT_PURE;
  ZOLT_METHOD(GetDocumentation)(ZOLT_THIS_ int32_t index, BSTR * name, BSTR * doc,
                                uint32_t * helpContext, BSTR * helpFile) ZOLT_PURE;
  ZOLT_METHOD(IsName)(ZOLT_THIS_ char16_t * name, uint32_t hash, int32_t * found) ZOLT_PURE;
  ZOLT_METHOD(FindName)(ZOLT_THIS_ char16_t * name, uint32_t hash, ITypeInfo * *infos,
                        MEMBERID * ids, uint16_t * found) ZOLT_PURE;
  ZOLT_METHOD_(void, ReleaseTLibAttr)(ZOLT_THIS_ TLIBATTR * attr) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_TYPE_LIB_H */
