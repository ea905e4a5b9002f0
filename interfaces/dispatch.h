/* IDispatch, through which host event sinks receive events, and the class-information
 * interfaces of the client API's session. Usable from C. Objects are used on their
 * owner's thread. */
#ifndef INTERFACES_DISPATCH_H
#define INTERFACES_DISPATCH_H

#include "interfaces/unknown.h"
#include "interfaces/variant.h"

ZOLT_DEFINE_GUID(IID_IDispatch, 0x00020400, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00,
                 0x00, 0x46)
ZOLT_DEFINE_GUID(IID_IProvideClassInfo, 0xB196B283, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00,
                 0x34, 0x1D, 0x07)
ZOLT_DEFINE_GUID(IID_IProvideClassInfo2, 0xA6BC3AC0, 0xDBAA, 0x11CE, 0x9D, 0xE3, 0x00, 0xAA,
                 0x00, 0x4B, 0xB8, 0x51)

#ifdef __cplusplus
struct ITypeInfo;
#else
typedef struct ITypeInfo ITypeInfo;
#endif

typedef int32_t DISPID;

/* Invoke's flags. */
#define DISPATCH_METHOD 0x1
#define DISPATCH_PROPERTYGET 0x2
#define DISPATCH_PROPERTYPUT 0x4

/* Arguments of Invoke, the last argument first in rgvarg; the caller owns them. */
typedef struct tagDISPPARAMS {
  VARIANT* rgvarg;
  DISPID* rgdispidNamedArgs;
  uint32_t cArgs;
  uint32_t cNamedArgs;
} DISPPARAMS;

/* Exception information a sink may fill in; the strings are allocated strings that
 * the caller frees. */
typedef struct tagEXCEPINFO {
  uint16_t wCode;
  uint16_t wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  uint32_t dwHelpContext;
  void* pvReserved;
  HRESULT (*pfnDeferredFillIn)(struct tagEXCEPINFO* info);
  HRESULT scode;
} EXCEPINFO;

/* IDispatch. The system's own objects offer no type information and answer all four
 * operations with E_NOTIMPL; hosts call them through their tables and receive events
 * through Invoke on their own sinks.
 * - GetTypeInfoCount(count), GetTypeInfo(index, locale, out: one reference, the
 *   caller's), GetIDsOfNames(iid, names, count, locale, ids out),
 * - Invoke(id, iid, locale, flags, params, result, exception, argument error): result,
 *   exception and argument error may be null; the caller keeps the arguments. */
#define ZOLT_IDISPATCH_OWN_METHODS                                                         \
  ZOLT_METHOD(GetTypeInfoCount)(ZOLT_THIS_ uint32_t * count) ZOLT_PURE;                    \
  ZOLT_METHOD(GetTypeInfo)(ZOLT_THIS_ uint32_t index, uint32_t locale, ITypeInfo * *out)   \
      ZOLT_PURE;                                                                           \
  ZOLT_METHOD(GetIDsOfNames)(ZOLT_THIS_ ZOLT_REF(GUID) iid, char16_t * *names,             \
                             uint32_t count, uint32_t locale, DISPID * ids) ZOLT_PURE;     \
  ZOLT_METHOD(Invoke)(ZOLT_THIS_ DISPID id, ZOLT_REF(GUID) iid, uint32_t locale,           \
                      uint16_t flags, DISPPARAMS * params, VARIANT * result,               \
                      EXCEPINFO * exception, uint32_t * argumentError) ZOLT_PURE;

/* Every slot of IDispatch, for the C view of dual interfaces derived from it. */
#define ZOLT_IDISPATCH_METHODS ZOLT_IUNKNOWN_METHODS ZOLT_IDISPATCH_OWN_METHODS

#define ZOLT_SELF IDispatch
ZOLT_INTERFACE_(IDispatch, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_IDISPATCH_OWN_METHODS
};
#undef ZOLT_SELF

/* Kind of GUID asked of IProvideClassInfo2::GetGUID: the default outgoing interface. */
#define GUIDKIND_DEFAULT_SOURCE_DISP_IID 1

/* IProvideClassInfo: GetClassInfo(out) gives the class's type information (one
 * reference, the caller's); this system has none to give (E_NOTIMPL).
 * IProvideClassInfo2 adds GetGUID(kind, out): the default event interface's id for
 * GUIDKIND_DEFAULT_SOURCE_DISP_IID, E_INVALIDARG for any other kind. */
#define ZOLT_IPROVIDECLASSINFO_OWN_METHODS \
  ZOLT_METHOD(GetClassInfo)(ZOLT_THIS_ ITypeInfo * *out) ZOLT_PURE;
#define ZOLT_IPROVIDECLASSINFO_METHODS ZOLT_IUNKNOWN_METHODS ZOLT_IPROVIDECLASSINFO_OWN_METHODS

#define ZOLT_SELF IProvideClassInfo
ZOLT_INTERFACE_(IProvideClassInfo, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_IPROVIDECLASSINFO_OWN_METHODS
};
#undef ZOLT_SELF

#define ZOLT_SELF IProvideClassInfo2
ZOLT_INTERFACE_(IProvideClassInfo2, IProvideClassInfo) {
  ZOLT_INHERIT(ZOLT_IPROVIDECLASSINFO_METHODS)
  ZOLT_METHOD(GetGUID)(ZOLT_THIS_ uint32_t kind, GUID* out) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_DISPATCH_H */
