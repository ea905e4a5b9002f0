// Settings of the web login authorizer (ZOLT::TOpenAuthorizer) that only the deployed
// service knows: the single-sign-on page and the XML namespaces of the two replies.
// Placeholders until the deployment sets its values; the client API supplies the login
// and reservation hosts. Constant data, any thread.
#ifndef CORE_SIGNON_OPEN_SETTINGS_H
#define CORE_SIGNON_OPEN_SETTINGS_H

namespace ZOLT {

// Namespace of the login reply (the web login service's own).
inline constexpr char kOpenLoginNamespace[] = "https://login.zolt.example/";
// Namespace of the reservation reply (the reservation schema).
inline constexpr char kOpenReservationNamespace[] = "http://dev.zolt.example/xsd/yod.xsd";
// The identity service's single-sign-on page, over https.
inline constexpr char16_t kOpenSsoBaseUrl[] = u"https://my.zolt.example/_cqr/login/login.psp";
// Paths of the two requests.
inline constexpr char16_t kOpenLoginPath[] = u"/auth/clientLogin";
inline constexpr char16_t kOpenReservationPath[] = u"/yod/startPELANSession";

}  // namespace ZOLT

#endif  // CORE_SIGNON_OPEN_SETTINGS_H
