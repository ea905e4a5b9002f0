// One stored proxy setting (SProxySettings), the descriptor chain it stands for
// (KemoGetProxyDescriptor), and the multi-connection level sent at sign-on
// (ComputeMultiConnLevel). All three are global and exported for the client library.
//
// Threads: any thread; a descriptor chain is then used on one thread.
// Ownership: a descriptor returned through IProxyDescriptor** carries one reference
// the caller releases. The password is kept as given and never logged.
#ifndef CORE_NET_PROXY_SETTINGS_H
#define CORE_NET_PROXY_SETTINGS_H

#include "interfaces/net_proxy.h"
#include "runtime/bstr.h"

struct ZOLT_API SProxySettings {
  int32_t type = ProxyType_None;  // a ProxyType
  int32_t present = 0;            // non-zero only for settings read from the system
  QUIB::TBstr host;
  int32_t port = 0;
  QUIB::TBstr user;
  QUIB::TBstr password;

  // Copies the four values; type and present flag stay.
  void SetConfiguration(const char16_t* newHost, int32_t newPort, const char16_t* newUser,
                        const char16_t* newPassword);
};

// Flags of KemoGetProxyDescriptor.
enum : int32_t {
  // For an HTTP tunnel setting: only the HTTP proxy in front of the tunnel (for plain
  // HTTP traffic), none when the setting names no proxy.
  kProxyDescriptorHttpProxyOnly = 4
};

// The descriptor chain for settings: SOCKS4, SOCKS5 or HTTPS CONNECT descriptors made
// from the setting, or for an HTTP tunnel the tunnel at tunnelHost:tunnelPort, reached
// through the setting's HTTP proxy when it names one. 0 with *out set; 1 with *out null
// when the setting asks for no descriptor; negative when an object cannot be made or
// initialised (nothing returned); E_POINTER for a null out.
ZOLT_API HRESULT KemoGetProxyDescriptor(const SProxySettings& settings,
                                        const QUIB::TBstr& tunnelHost, int32_t tunnelPort,
                                        int32_t flags, IProxyDescriptor** out);

// 1 for session flag 0x8, else 2 for flag 0x800, else 0; 0x80 added for flag 0x20.
ZOLT_API uint8_t ComputeMultiConnLevel(uint32_t sessionFlags);

#endif  // CORE_NET_PROXY_SETTINGS_H
