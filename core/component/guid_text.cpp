/*
 * Converts GUIDs to braced text and parses such text back. Formatting ends up in
 * DwemStringFromGUID2, which fills a caller's buffer; DwemStringFromCLSID allocates a buffer for
 * it, which the caller then owns, and DwemStringFromIID forwards to that. Parsing moves one
 * pointer through the text: ReadField takes the three leading fields, then ReadByte the eight
 * bytes of Data4, and either one stops the parse when the text runs out.
 */
#include "core/component/guid_text.h"

#include "runtime/memory.h"
#include "runtime/ucs.h"

namespace {

constexpr int32_t kTextLength = ZOLT_GUID_TEXT_UNITS - 1;

// Reads one hexadecimal field at *p and steps over the separator after it; false when
// the text ends there.
bool ReadField(const char16_t*& p, uint32_t* value) {
  char16_t* end = nullptr;
  *value = QUIB::ucstoul(p, &end, 16);
  if (*end == 0) return false;
  p = end + 1;
  return true;
}

// Reads the next two characters alone as one hexadecimal byte; false when the text
// ends within them.
bool ReadByte(const char16_t*& p, uint8_t* value) {
  if (p[0] == 0 || p[1] == 0) return false;
  // The pair is copied and terminated so that ucstoul stops after two digits instead of running on
  // through the rest of Data4.
  const char16_t pair[3] = {p[0], p[1], 0};
  *value = static_cast<uint8_t>(QUIB::ucstoul(pair, nullptr, 16));
  p += 2;
  return true;
}

}  // namespace

extern "C" {

// Returns the units written including the terminator, 0 when the buffer is too small, and
// E_POINTER, a negative number, for a null buffer.
int32_t DwemStringFromGUID2(const GUID& guid, char16_t* buffer, int32_t capacity) {
  if (!buffer) return E_POINTER;
  if (capacity < ZOLT_GUID_TEXT_UNITS) return 0;
  buffer[0] = 0;
  int written = QUIB::snuprintf(buffer, static_cast<size_t>(capacity),
                                u"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                                guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                                guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                                guid.Data4[6], guid.Data4[7]);
  return written == kTextLength ? ZOLT_GUID_TEXT_UNITS : 0;
}

HRESULT DwemStringFromCLSID(const GUID& guid, char16_t** out) {
  if (!out) return E_POINTER;
  *out = static_cast<char16_t*>(QuibMemAlloc(ZOLT_GUID_TEXT_UNITS * sizeof(char16_t)));
  if (!*out) return E_OUTOFMEMORY;
  if (DwemStringFromGUID2(guid, *out, ZOLT_GUID_TEXT_UNITS) != ZOLT_GUID_TEXT_UNITS) {
    QuibMemFree(*out);
    *out = nullptr;
    return E_FAIL;
  }
  return S_OK;
}

HRESULT DwemStringFromIID(const GUID& guid, char16_t** out) { return DwemStringFromCLSID(guid, out); }

HRESULT DwemCLSIDFromString(const char16_t* text, GUID* out) {
  if (!text || !out) return E_POINTER;
  *out = GUID{};
  if (text[0] == 0) return E_INVALIDARG;
  const char16_t* p = text + 1;
  uint32_t field = 0;
  if (!ReadField(p, &out->Data1)) return E_INVALIDARG;
  bool ok = ReadField(p, &field);
  out->Data2 = static_cast<uint16_t>(field);
  if (!ok) return E_INVALIDARG;
  ok = ReadField(p, &field);
  out->Data3 = static_cast<uint16_t>(field);
  if (!ok) return E_INVALIDARG;
  for (int i = 0; i < 8; ++i) {
    if (!ReadByte(p, &out->Data4[i])) return E_INVALIDARG;
    // Data4 is printed as a group of 4 digits and one of 12, so the separator between them follows
    // its second byte.
    if (i == 1) {
      if (*p == 0) return E_INVALIDARG;
      ++p;
    }
  }
  return S_OK;
}

}  // extern "C"
