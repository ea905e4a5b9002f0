/* A place the user signs on from (IQelLocation): a name, coordinates, address texts and
 * the network addresses that identify the place. Kept as favourites in the stored
 * buddy list ("qelos.location.favorites") and carried as buddy-art data. Usable from C
 * and C++.
 *
 * Threads: the session's thread only. Ownership: VARIANT outputs are the caller's to
 * clear (QelVarClear), cleared first; inputs stay the caller's. The four IDispatch
 * operations answer E_NOTIMPL. */
#ifndef INTERFACES_QEL_LOCATION_H
#define INTERFACES_QEL_LOCATION_H

#include "interfaces/dispatch.h"
#include "interfaces/qel_types.h"
#include "interfaces/variant.h"

QEL_DEFINE_GUID(IID_IQelLocation, 0x6B0D2E51, 0x93A4, 0x4C1F, 0x8E, 0x27, 0x5D, 0x41, 0xC9,
                0x0A, 0x73, 0xB6)
/* Only the client library's own location objects answer this identity. */
QEL_DEFINE_GUID(IID_TQelLocation, 0xC47A19E3, 0x2F58, 0x4D60, 0xA1, 0x9B, 0x04, 0xE6, 0x3D,
                0x82, 0x5C, 0x17)

/* Properties. 0, 4, 5, 6, 10, 12, 13 and 14 are address texts (VT_BSTR); 1, 2 and 3
 * the coordinates (VT_R8, kept as text). A property never set reads QEL_E_NOT_FOUND. */
typedef enum QelLocationProp {
  QelLocationProp_Coordinate1 = 1,
  QelLocationProp_Coordinate2 = 2,
  QelLocationProp_Coordinate3 = 3,
  /* "xx-xx-xx-xx-xx-xx", hexadecimal: the own and the gateway's hardware address. */
  QelLocationProp_HardwareAddress = 16,
  QelLocationProp_GatewayHardwareAddress = 17,
  /* Dotted IPv4 text: the own and the gateway's address. */
  QelLocationProp_Address = 18,
  QelLocationProp_GatewayAddress = 19,
  QelLocationProp_Name = 20,
  QelLocationProp_Flags = 21,             /* VT_UI4, read only, 0 when never set */
  QelLocationProp_PhoneNumber = 0x70000001 /* VT_BSTR, read only */
} QelLocationProp;

/* IQelLocation: dual.
 * - get_Property(id, out): E_POINTER for a null out; E_NOTIMPL for ids 7, 8, 9, 11
 *   and 15; E_INVALIDARG for an unknown id.
 * - put_Property(id, value): the value converted to text (VT_EMPTY: empty). For 16 to
 *   19 an empty text removes the property and "auto" asks for the addresses of the
 *   connection in use (E_NOTIMPL on this platform, nothing changed); an address text
 *   that does not parse gives E_INVALIDARG and leaves the property as it was. Ids above
 *   20 give E_INVALIDARG; 7, 8, 9, 11 and 15 E_NOTIMPL. */
#define ZOLT_SELF IQelLocation
ZOLT_INTERFACE_(IQelLocation, IDispatch) {
  ZOLT_INHERIT(ZOLT_IDISPATCH_METHODS)
  ZOLT_METHOD(get_Property)(ZOLT_THIS_ int32_t id, VARIANT* out) ZOLT_PURE;
  ZOLT_METHOD(put_Property)(ZOLT_THIS_ int32_t id, VARIANT value) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_QEL_LOCATION_H */
