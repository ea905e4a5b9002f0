/* Host-name lookup without blocking the caller: IDnsResolver (made by class id,
 * CLSID_DnsResolver in interfaces/class_ids.h) runs each lookup on a thread of its
 * own and hands the answer to the requestor's IAddressRequestor on the asking thread.
 * One resolver serves one request at a time. Usable from C.
 *
 * Threads: a resolver is used on one thread, which must run a message loop; the
 * answer arrives there one dispatch (or more) after RequestAddress.
 *
 * Ownership: the requestor is held raw and must cancel (CancelRequestAddress) before
 * it goes. Strings handed in stay the caller's; the address text handed to the
 * requestor is lent for the call; a list returned through IStringList** carries one
 * reference the caller releases. */
#ifndef INTERFACES_NET_RESOLVER_H
#define INTERFACES_NET_RESOLVER_H

#include "interfaces/net_lists.h"
#include "interfaces/net_socket.h"

ZOLT_DEFINE_GUID(IID_IDnsResolver, 0xB2F17F21, 0xD8D3, 0x11D2, 0x90, 0x80, 0x00, 0x60, 0xB0,
                 0x88, 0xCB, 0x02)
ZOLT_DEFINE_GUID(IID_IAddressRequestor, 0xB2F17F20, 0xD8D3, 0x11D2, 0x90, 0x80, 0x00, 0x60,
                 0xB0, 0x88, 0xCB, 0x02)

/* Flags of IDnsResolver::RequestAddress. */
typedef enum DnsResolverFlags {
  DnsResolverFlags_OneAddress = 0,
  DnsResolverFlags_AllAddresses = 1
} DnsResolverFlags;

#ifdef __cplusplus
struct IDnsResolver;
#else
typedef struct IDnsResolver IDnsResolver;
#endif

/* IAddressRequestor: OnRequestAddressReply(resolver, address, status): status 0 with
 * the dotted address (several joined by "," when all were asked for; empty when the
 * answer held none), or 3 (HostNotFound) with empty text for any failure. The
 * requestor may start a new request on the same resolver from inside the call. */
#define ZOLT_SELF IAddressRequestor
ZOLT_INTERFACE_(IAddressRequestor, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnRequestAddressReply)(ZOLT_THIS_ IDnsResolver* resolver, const char16_t* address,
                                     SocketStatus status) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IDnsResolver.
 * - RequestAddress(requestor, host, flags): starts a lookup of host (IPv4 only);
 *   flags 1 asks for all addresses, anything else for one picked at random. 0 when
 *   started; E_INVALIDARG for a null or empty host; E_UNEXPECTED when
 *   a request is under way (it goes on unchanged); E_FAIL when the lookup thread
 *   cannot be started (the requestor is not called).
 * - GetLocalAddresses(list): a new string list of the dotted addresses of this
 *   machine's host name, looked up on the calling thread (it blocks). E_UNEXPECTED for a
 *   null out; E_FAIL when the list cannot be made or a lookup fails.
 * - CancelRequestAddress(): the requestor is not called for the request under way.
 *   Blocks until its lookup thread has ended (a system lookup cannot be interrupted).
 *   Always 0. Releasing a busy resolver does the same. */
#define ZOLT_SELF IDnsResolver
ZOLT_INTERFACE_(IDnsResolver, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(RequestAddress)(ZOLT_THIS_ IAddressRequestor* requestor, const char16_t* host,
                              uint32_t flags) ZOLT_PURE;
  ZOLT_METHOD(GetLocalAddresses)(ZOLT_THIS_ IStringList** list) ZOLT_PURE;
  ZOLT_METHOD(CancelRequestAddress)(ZOLT_THIS) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_NET_RESOLVER_H */
