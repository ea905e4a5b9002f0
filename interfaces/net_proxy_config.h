/* A proxy configuration for connections to the service (CLSID_ProxyConfig,
 * interfaces/class_ids.h): a proxy setting, the HTTP tunnel server's address and the
 * service port to use with them. IProxyConfig either takes a configuration, chooses one
 * at once from the system's proxy settings, or finds one by trial connections in
 * parallel (the direct ways, every known proxy, the tunnel), keeping the most preferred
 * way that reached the service once every trial has ended. The caller of a detection
 * implements IProxyConfigRequestor. Usable from C.
 *
 * Threads: one thread, which runs a message loop; the trials and the requestor's answer
 * run there.
 *
 * Ownership: strings handed in stay the caller's; strings returned through char16_t**
 * are allocated strings the caller frees with QuibFreeString (every out-parameter may
 * be null and is then skipped); a descriptor returned carries one reference. During a
 * detection the requestor and the context are held with a reference until the answer
 * has been given. Passwords are kept as given and never logged. */
#ifndef INTERFACES_NET_PROXY_CONFIG_H
#define INTERFACES_NET_PROXY_CONFIG_H

#include "interfaces/net_error.h"
#include "interfaces/net_proxy.h"

ZOLT_DEFINE_GUID(IID_IProxyConfig, 0x02D8680D, 0x5E25, 0x4FE2, 0xAA, 0x3C, 0x9D, 0x2B, 0x3F,
                 0x92, 0x4D, 0x95)
ZOLT_DEFINE_GUID(IID_IProxyConfigRequestor, 0xF5491358, 0xD1F0, 0x420C, 0x98, 0x30, 0x76, 0x02,
                 0xF7, 0x4F, 0x90, 0x86)

/* Flags of a detection, kept for every descriptor the configuration builds. */
typedef enum ProxyConfigFlags {
  /* Each trial's framing stream waits for the server's sign-on before sending its own. */
  ProxyConfigFlags_WaitForPeer = 2,
  /* Plain HTTP proxy: a tunnel setting gives the HTTP proxy alone, and the choice
   * without trials takes the system's HTTP proxy instead of its HTTPS proxy. */
  ProxyConfigFlags_HttpProxy = 4
} ProxyConfigFlags;

#ifdef __cplusplus
struct IProxyConfig;
#else
typedef struct IProxyConfig IProxyConfig;
#endif

/* IProxyConfigRequestor: the one answer to a detection with trials, from a dispatch
 * after every trial has ended. The configuration and the context are lent. */
#define ZOLT_SELF IProxyConfigRequestor
ZOLT_INTERFACE_(IProxyConfigRequestor, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnDetectionSucceeded)(ZOLT_THIS_ IProxyConfig* config, IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(OnDetectionFailed)(ZOLT_THIS_ IProxyConfig* config, IUnknown* context,
                                 IError* error) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IProxyConfig.
 * - GetConfiguration(type, host, port, user, password, server port): the configuration.
 *   0; E_UNEXPECTED while detecting or before any configuration.
 * - SetConfiguration(type, host, port, user, password, server port): 0; E_UNEXPECTED
 *   while detecting.
 * - GetUvtHostAndPort(host, port), SetUvtHostAndPort(host, port): the tunnel server
 *   (a port of 0 is stored as 80). 0.
 * - DetectConfiguration(requestor, host, port, flags, context): with no host, chooses
 *   from the system's proxies at once and returns 1 (no answer follows); with a host,
 *   starts the trials to it (port 0 is 5190) and returns 0: one answer follows.
 *   E_INVALIDARG for a requestor with an empty host; E_UNEXPECTED while a detection runs;
 *   E_FAIL when no trial could be started. Without a requestor the result is kept
 *   and nobody is told.
 * - GetProxyDescriptor(descriptor, server port): the descriptor chain for the
 *   configuration (null for no proxy) and the service port. 0; E_UNEXPECTED while
 *   detecting or before any configuration; a failure to build the chain as it came. */
#define ZOLT_SELF IProxyConfig
ZOLT_INTERFACE_(IProxyConfig, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(GetConfiguration)(ZOLT_THIS_ ProxyType* type, char16_t** host, int32_t* port,
                                char16_t** user, char16_t** password, int32_t* serverPort)
      ZOLT_PURE;
  ZOLT_METHOD(SetConfiguration)(ZOLT_THIS_ ProxyType type, const char16_t* host, int32_t port,
                                const char16_t* user, const char16_t* password,
                                int32_t serverPort) ZOLT_PURE;
  ZOLT_METHOD(GetUvtHostAndPort)(ZOLT_THIS_ char16_t** host, int32_t* port) ZOLT_PURE;
  ZOLT_METHOD(SetUvtHostAndPort)(ZOLT_THIS_ const char16_t* host, int32_t port) ZOLT_PURE;
  ZOLT_METHOD(DetectConfiguration)(ZOLT_THIS_ IProxyConfigRequestor* requestor,
                                   const char16_t* host, int32_t port, ProxyConfigFlags flags,
                                   IUnknown* context) ZOLT_PURE;
  ZOLT_METHOD(GetProxyDescriptor)(ZOLT_THIS_ IProxyDescriptor** descriptor, int32_t* serverPort)
      ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_NET_PROXY_CONFIG_H */
