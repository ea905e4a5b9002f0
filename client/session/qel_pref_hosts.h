// The service hosts behind the built-in connection defaults. They are settings of the
// build: the values below are neutral placeholders that a distribution replaces; hosts
// override them at run time through the preference hook.
#ifndef CLIENT_SESSION_QEL_PREF_HOSTS_H
#define CLIENT_SESSION_QEL_PREF_HOSTS_H

namespace QELOS {

// The web-login API host, the default login host ("qelos.connect.host.address").
inline constexpr const char16_t* kQelLoginHost = u"login.qelos.example";
// The relay and NAT-mapping service ("qelos.connect.kuv.address").
inline constexpr const char16_t* kQelRelayHost = u"relay.qelos.example";
// The enterprise connection-settings host and its URL ("qelos.connect.zeqHost.*").
inline constexpr const char16_t* kQelEnterpriseHost = u"enterprise.qelos.example";
inline constexpr const char16_t* kQelEnterpriseUrl = u"https://enterprise.qelos.example/zeq/";
// The STUN and TURN host ("qelos.connect.stun.address").
inline constexpr const char16_t* kQelStunHost = u"stun.qelos.example";
// The basic service's redirect host ("qelos.connect.cavoxRedirect.address").
inline constexpr const char16_t* kQelRedirectHost = u"redirect.qelos.example";
// The web host of users' buddy-feed pages.
inline constexpr const char16_t* kQelBuddyFeedHost = u"feeds.qelos.example";
// The HTTP-tunnel host ("qelos.connect.tunnel.address").
inline constexpr const char16_t* kQelTunnelHost = u"tunnel.qelos.example";

// Login hosts a sign-on recognises in "qelos.connect.host.address": the challenge
// login host, the second service's login host, the secure login host, the main
// online service's host and the Kerberos-style login host.
inline constexpr const char16_t* kQelVonkLoginHost = u"vonk.qelos.example";
inline constexpr const char16_t* kQelSecondLoginHost = u"vonk2.qelos.example";
inline constexpr const char16_t* kQelSecureLoginHost = u"secure.qelos.example";
inline constexpr const char16_t* kQelMainServiceHost = u"service.qelos.example";
inline constexpr const char16_t* kQelYutHost = u"yut.qelos.example";

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_PREF_HOSTS_H
