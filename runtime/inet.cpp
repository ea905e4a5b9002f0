/*
 * Converts IPv4 addresses, host-and-port texts and URL-encoded text to and from their plain forms,
 * and reduces screen names to a canonical form. QuibInetIsNonroutable relies on QuibInetAtoN,
 * which passes the text after a ':' to ReadPort. URL encoding goes from UTF-16 through UTF-8 bytes
 * to escapes, and decoding goes back the same way through DecodeUrlBytes. The screen-name
 * functions share g_domains, which is filled with the defaults only if no list exists when a name
 * with '@' arrives, and which InetTerm deletes.
 */
#include "runtime/inet.h"

#include <string.h>

#include <utility>

#include "runtime/encoding.h"
#include "runtime/sn_domains.h"
#include "runtime/typed_containers.h"
#include "runtime/ucs.h"

namespace QUIB {

namespace {

constexpr int32_t kMaxPort = 65535;
constexpr char kHexDigits[] = "0123456789ABCDEF";

// The screen-name domain list: made on first use, destroyed by InetTerm.
TBstrArray* g_domains;

bool CreateDomainList() {
  if (g_domains == nullptr) g_domains = new TBstrArray;
  return g_domains != nullptr;
}

bool EnsureDomainList() {
  if (g_domains != nullptr) return true;
  if (!CreateDomainList()) return false;
  for (const char16_t* domain : kDefaultSnDomains) g_domains->Add(domain);
  return true;
}

// The port after a ':' of an address: 0 when no digits follow.
bool ReadPort(const char16_t* text, int32_t* port) {
  // Parsed in 64 bits so that 4294967376 (2^32 + 80) fails the range check instead of wrapping to
  // port 80.
  const int64_t value = quib_ucstoi64(text, nullptr, 10);
  if (value < 0 || value > kMaxPort) return false;
  *port = static_cast<int32_t>(value);
  return true;
}

bool IsAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int HexValue(char16_t unit) {
  if (unit >= u'0' && unit <= u'9') return unit - u'0';
  if (unit >= u'a' && unit <= u'f') return unit - u'a' + 10;
  if (unit >= u'A' && unit <= u'F') return unit - u'A' + 10;
  return -1;
}

// The bytes a URL-encoded text stands for; false for a malformed text.
bool DecodeUrlBytes(const char16_t* text, size_t length, char* bytes, size_t* count) {
  // Each pass consumes at least one unit and writes one byte, so bytes needs room for at most
  // length bytes.
  size_t n = 0;
  for (size_t i = 0; i < length; ++i) {
    const char16_t unit = text[i];
    if (unit > 0xFF) return false;
    if (unit == u'%') {
      // For "%41", i is 0 and length 3, so both digits are there and give 4 * 16 + 1 = 65, 'A';
      // "%4" has length 2 and is refused.
      if (i + 2 >= length) return false;  // fewer than two characters follow
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) return false;
      bytes[n++] = static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      bytes[n++] = (unit == u'+') ? ' ' : static_cast<char>(unit);
    }
  }
  *count = n;
  return true;
}

}  // namespace

void InetTerm() {
  delete g_domains;
  // Nulled so that a later canonicalisation builds a new default list.
  g_domains = nullptr;
}

}  // namespace QUIB

using namespace QUIB;

bool QuibInetAtoN(const char16_t* text, uint32_t* address, int32_t* port) {
  if (text == nullptr) return false;
  uint32_t value = 0;
  int32_t portValue = 0;
  const char16_t* cursor = text;
  for (int part = 0;; ++part) {
    char16_t* end = nullptr;
    const int64_t number = quib_ucstoi64(cursor, &end, 10);
    if (number < 0) return false;
    // At part 3 another '.' fails this test and is then refused as a bad ending.
    if (*end == u'.' && part < 3) {
      if (number > 255) return false;
      value |= static_cast<uint32_t>(number) << (24 - 8 * part);
      cursor = end + 1;
      continue;
    }
    // The last part fills the bytes that are left.
    if (*end != u':' && *end != 0) return false;
    // The limit loses 8 bits for each part already read: after "10." it is 0xFFFFFF, after three
    // parts 0xFF. So "10.1" becomes 0x0A000001 and "10.256" becomes 0x0A000100.
    if (static_cast<uint64_t>(number) > (0xFFFFFFFFull >> (8 * part))) return false;
    value |= static_cast<uint32_t>(number);
    if (*end == u':' && !ReadPort(end + 1, &portValue)) return false;
    break;
  }
  // Stored only once the whole text, port included, has passed, so a refused text leaves both
  // outputs alone.
  if (address != nullptr) *address = value;
  if (port != nullptr) *port = portValue;
  return true;
}

void QuibInetNtoA(uint32_t address, TBstr& out) {
  // A failed format leaves out empty, the report this form gives.
  (void)out.Format(u"%d.%d.%d.%d", static_cast<int>(address >> 24),
                  static_cast<int>((address >> 16) & 0xFF), static_cast<int>((address >> 8) & 0xFF),
                  static_cast<int>(address & 0xFF));
}

void QuibInetNtoAEx(uint32_t address, int32_t port, TBstr& out) {
  // A failed format leaves out empty, the report this form gives.
  (void)out.Format(u"%d.%d.%d.%d:%d", static_cast<int>(address >> 24),
                  static_cast<int>((address >> 16) & 0xFF), static_cast<int>((address >> 8) & 0xFF),
                  static_cast<int>(address & 0xFF), static_cast<int>(port));
}

int32_t QuibInetParse(const char16_t* text, int32_t defaultPort, TBstr& host, int32_t* port) {
  const TBstr whole(text);  // text may point into host
  const int colon = whole.Find(u':');
  int32_t value = defaultPort;
  if (colon < 0) {
    host = whole;
  } else {
    host = whole.Left(colon);
    // Read from whole, since assigning host may have changed what text points to.
    value = ucstol(whole.GetString() + colon + 1, nullptr, 10);
  }
  if (port != nullptr) *port = value;
  return value;
}

bool QuibInetIsValid(const char16_t* text) {
  return text != nullptr && *text != 0 && ucscmp(text, u"0.0.0.0") != 0;
}

bool QuibInetIsNonroutable(const char16_t* text) {
  uint32_t address = 0;
  if (!QuibInetAtoN(text, &address, nullptr)) return false;
  return (address >> 24) == 10 || (address & 0xFFF00000u) == 0xAC100000u ||
         (address & 0xFFFF0000u) == 0xC0A80000u;
}

// The text may be a secret (a login form's password): the working copies are wiped.
bool QuibUrlEncodeEx(const char16_t* text, const char* keep, TBstr& out) {
  TConvertFromUcs2 utf8(text, kUtf8Encoding);
  // No bytes from a non-empty text means the conversion failed; a null or empty text is a valid
  // empty result.
  if (text != nullptr && *text != 0 && utf8.m_length == 0) return false;
  const size_t length = static_cast<size_t>(utf8.m_length);
  char16_t* encoded = static_cast<char16_t*>(QuibMemAlloc((3 * length + 1) * sizeof(char16_t)));
  if (encoded == nullptr) return false;
  int n = 0;
  for (size_t i = 0; i < length; ++i) {
    // Unsigned, so that bytes from 0x80 up give a table index of 8 to 15 below, not a negative
    // one.
    const unsigned char byte = static_cast<unsigned char>(utf8.m_bytes[i]);
    // Tested before keep, so a space becomes '+' even if keep lists it. The zero test in the next
    // branch is needed because strchr also finds the terminator of keep.
    if (byte == ' ') {
      encoded[n++] = u'+';
    } else if (IsAsciiAlnum(byte) || (keep != nullptr && byte != 0 && strchr(keep, byte))) {
      encoded[n++] = byte;
    } else {
      encoded[n++] = u'%';
      encoded[n++] = static_cast<char16_t>(kHexDigits[byte >> 4]);
      encoded[n++] = static_cast<char16_t>(kHexDigits[byte & 0x0F]);
    }
  }
  if (!out.TryAssign(encoded, n)) return false;
  explicit_bzero(encoded, (3 * length + 1) * sizeof(char16_t));
  QuibMemFree(encoded);
  explicit_bzero(utf8.m_bytes, static_cast<size_t>(utf8.m_length));
  return n == 0 || out.GetLength() == n;
}

bool QuibUrlEncode(const char16_t* text, TBstr& out) {
  return QuibUrlEncodeEx(text, "!'()*-._", out);
}

bool QuibUrlDecode(const char16_t* text, TBstr& out) {
  const size_t length = (text == nullptr) ? 0 : ucslen(text);
  char* bytes = static_cast<char*>(QuibMemAlloc(length + 1));
  if (bytes == nullptr) return false;
  size_t count = 0;
  const bool decoded = DecodeUrlBytes(text, length, bytes, &count);
  if (decoded && !out.TryAssign(bytes, static_cast<int>(count), kUtf8Encoding)) return false;
  QuibMemFree(bytes);
  return decoded;
}

void QuibSetScreenNameDomains(const char16_t* const* domains, int32_t count) {
  if (domains == nullptr || count <= 0 || !CreateDomainList()) return;
  // If the first entry is null the list stays empty but exists, so the defaults do not return.
  g_domains->RemoveAll();
  for (int32_t i = 0; i < count && domains[i] != nullptr; ++i) g_domains->Add(domains[i]);
}

void QuibCanonicalizeScreenName(const char16_t* name, TBstr& out) {
  TBstr canonical(name);  // name may point into out
  canonical.Normalize();
  const int at = canonical.Find(u'@');
  if (at >= 0 && EnsureDomainList()) {
    const char16_t* domain = canonical.GetString() + at + 1;
    for (int i = 0; i < g_domains->GetCount(); ++i) {
      // Only the name has been normalised; list entries are compared as stored, so they must
      // already be in that form to match.
      if (ucscmp(domain, g_domains->GetAt(i)) == 0) {
        // domain points into this string and may be stale after the Delete, so the loop has to end
        // here.
        canonical.Delete(at, canonical.GetLength() - at);
        break;
      }
    }
  }
  out = std::move(canonical);
}
