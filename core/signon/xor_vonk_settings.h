// Settings of the XOR-obscured sign-on authorizer (ZOLT::TXorVonkAuthorizer) that the
// deployment decides. The obscuring table is a constant of the login server (placeholder
// until the deployment sets its value): the server undoes it with its own copy. The
// table only hides the password from a casual look; it is no protection, so the
// authorizer signs on over SSL only, unless the deployment allows a plain login here.
#ifndef CORE_SIGNON_XOR_VONK_SETTINGS_H
#define CORE_SIGNON_XOR_VONK_SETTINGS_H

#include <stdint.h>

#include <atomic>

namespace ZOLT {

inline constexpr uint8_t kXorVonkTable[16] = {0x5A, 0x3C, 0x91, 0x07, 0xE4, 0x2B, 0x68, 0xD3,
                                              0x1F, 0xA6, 0x75, 0xC8, 0x0E, 0xB9, 0x42, 0x9D};

// True lets a request without session flag 0x400 or 0x40 sign on over plain TCP. Off by
// default; set before sign-ons start (any thread).
inline std::atomic<bool> g_xorVonkPlainLogin{false};

}  // namespace ZOLT

#endif  // CORE_SIGNON_XOR_VONK_SETTINGS_H
