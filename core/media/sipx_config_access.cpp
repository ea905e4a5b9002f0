/*
 * Reads settings from the process environment: Lookup builds the variable's name and fetches its
 * text, which the two GetConfigValue overloads return as a string or a number.
 */
#include "core/media/sipx_config_access.h"

#include <stdlib.h>

#include "runtime/encoding.h"

namespace ZOLT {

namespace {

constexpr char16_t kPrefix[] = u"SIPX_CONFIG_";

}  // namespace

const char* TSipXConfigAccess::Lookup(const char16_t* name) {
  QUIB::TBstr variable(kPrefix);
  // Running out of memory here looks to the caller like a variable that is not set.
  if (!variable.TryAppend(name)) return nullptr;
  return getenv(variable.GetEncodedString(QUIB::kSystemEncoding));
}

HRESULT TSipXConfigAccess::GetConfigValue(const char16_t* name, QUIB::TBstr* out) const {
  if (!name || !out) return E_POINTER;
  const char* value = Lookup(name);
  if (!value) return E_FAIL;
  if (!out->TryAssign(value, QUIB::kSystemEncoding)) return E_OUTOFMEMORY;
  return S_OK;
}

HRESULT TSipXConfigAccess::GetConfigValue(const char16_t* name, int32_t* out) const {
  if (!name || !out) return E_POINTER;
  const char* value = Lookup(name);
  // atoi stops at the first non-digit: "12ab" gives 12, and "abc" gives 0 with S_OK.
  if (!value) return E_FAIL;
  *out = atoi(value);
  return S_OK;
}

}  // namespace ZOLT
