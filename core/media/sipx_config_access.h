// TSipXConfigAccess: the media engine's overrides from the environment. A setting named
// key is read from the variable "SIPX_CONFIG_" + key (names and values in the system
// encoding).
// Threads: any; it only reads the environment.
#ifndef CORE_MEDIA_SIPX_CONFIG_ACCESS_H
#define CORE_MEDIA_SIPX_CONFIG_ACCESS_H

#include "runtime/bstr.h"

namespace ZOLT {

class TSipXConfigAccess {
 public:
  // The text of the variable; E_FAIL (out untouched) when it is not set, E_POINTER for
  // a null name or output.
  HRESULT GetConfigValue(const char16_t* name, QUIB::TBstr* out) const;
  // The variable read as a decimal number (atoi); the same results.
  HRESULT GetConfigValue(const char16_t* name, int32_t* out) const;

 private:
  // The variable's value, or null when it is not set.
  static const char* Lookup(const char16_t* name);
};

}  // namespace ZOLT

#endif  // CORE_MEDIA_SIPX_CONFIG_ACCESS_H
