// Settings of the enterprise connection-settings agent (ZOLT::TEnterpriseConfigAgent)
// that the deployment decides. Placeholder until the deployment sets its value.
// Constant data, any thread.
#ifndef CORE_SIGNON_ENTERPRISE_SETTINGS_H
#define CORE_SIGNON_ENTERPRISE_SETTINGS_H

namespace ZOLT {

// The service's HTTP-tunnel server, reached through a route's "http" proxy on port 80.
inline constexpr char16_t kEnterpriseTunnelHost[] = u"tunnel.zolt.example";

}  // namespace ZOLT

#endif  // CORE_SIGNON_ENTERPRISE_SETTINGS_H
