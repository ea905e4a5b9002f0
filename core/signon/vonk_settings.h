// Settings of the challenge authorizer (ZOLT::TVonkAuthorizer) that only the login
// server knows. The product text is mixed into every challenge response; the login
// server computes the same digest with its own copy, so the value here must be the one
// the deployed server uses. Constant data, any thread.
#ifndef CORE_SIGNON_VONK_SETTINGS_H
#define CORE_SIGNON_VONK_SETTINGS_H

namespace ZOLT {

// ASCII, hashed without a terminator. Placeholder until the deployment sets its value.
inline constexpr char kVonkProductText[] = "Zolt Client Product";

}  // namespace ZOLT

#endif  // CORE_SIGNON_VONK_SETTINGS_H
