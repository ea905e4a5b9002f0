// Settings of the client information record (ZOLT::TZukClientInfo) that only the login
// host knows. Every record carries the notice text; the host may compare it with its
// own copy. Constant data, any thread.
#ifndef CORE_SIGNON_CLIENT_INFO_SETTINGS_H
#define CORE_SIGNON_CLIENT_INFO_SETTINGS_H

namespace ZOLT {

// ASCII, at most 31 characters, stored zero-padded in a 32-byte field. Placeholder
// until the deployment sets its value.
inline constexpr char kClientInfoNoticeText[] = "Zolt Client Software";

}  // namespace ZOLT

#endif  // CORE_SIGNON_CLIENT_INFO_SETTINGS_H
