// Settings of the YUT authentication service that only the deployed service knows:
// the identity service's login page the single-sign-on addresses lead to, the two
// service domains whose sites have fixed hosts, and the 16-byte table the password
// item of a YUT answer is combined with (the service undoes it with its own copy).
// Placeholders until the deployment sets its values. Constant data, any thread.
#ifndef CORE_SIGNON_YUT_SETTINGS_H
#define CORE_SIGNON_YUT_SETTINGS_H

#include <cstdint>

namespace ZOLT {

inline constexpr char16_t kYutLoginPage[] = u"https://login.zolt.example/_cqr/login/login.psp";

struct SYutSiteRow {
  const char16_t* domain;
  const char16_t* siteHost;
};
inline constexpr SYutSiteRow kYutSiteTable[2] = {
    {u"zolt.example", u"my.zolt.example"},
    {u"zoltmail.example", u"mail.zolt.example"},
};

inline constexpr uint8_t kYutPasswordTable[16] = {0x5A, 0x1C, 0xE3, 0x47, 0x90, 0x2B, 0xD6, 0x71,
                                                  0x08, 0xBF, 0x64, 0xC2, 0x3D, 0x8E, 0xF5, 0x19};

}  // namespace ZOLT

#endif  // CORE_SIGNON_YUT_SETTINGS_H
