/*
 * Collects the fields of a web login request as ready "name=value" texts, signs them, and gives
 * them out as a GET address or a POST body. Sign has to come after the last Add, because an added
 * entry empties the signature. Sign leaves the entries sorted, and Query reads that same list both
 * for the signed text and for what is sent, so the two agree.
 */
#include "core/signon/open_form.h"

#include <string.h>

#include "core/net/kemo.h"
#include "core/net/wipe.h"
#include "runtime/base64.h"
#include "runtime/digest.h"
#include "runtime/hmac.h"
#include "runtime/alloc_string.h"
#include "runtime/inet.h"
#include "runtime/memory.h"

namespace ZOLT {

namespace {

constexpr int kSha256Bytes = 32;
// Base64 turns 3 bytes into 4 characters, rounded up: 32 bytes give 4 * ((32 + 2) / 3) = 44
// characters, and one more unit holds the terminator.
constexpr int kBase64Units = 4 * ((kSha256Bytes + 2) / 3) + 1;

// Base64 of HMAC-SHA256 keyed by the UTF-8 of key over the UTF-8 of message.
bool HmacBase64(const QUIB::TBstr& key, const QUIB::TBstr& message, QUIB::TBstr& out) {
  const char* keyBytes = key.GetEncodedString(u"utf-8");
  const char* messageBytes = message.GetEncodedString(u"utf-8");
  if (!keyBytes || !messageBytes) return false;
  QUIB::TSha256Digest digest;
  QUIB::THmac hmac(digest, reinterpret_cast<const unsigned char*>(keyBytes),
                   static_cast<int>(strlen(keyBytes)));
  hmac.Update(reinterpret_cast<const unsigned char*>(messageBytes),
              static_cast<int>(strlen(messageBytes)));
  unsigned char mac[kSha256Bytes];
  hmac.Finish(mac, sizeof mac);
  ZoltWipeEncoded(key, keyBytes);
  ZoltWipeEncoded(message, messageBytes);
  char16_t text[kBase64Units];
  const bool ok = QuibBinToBase64(mac, sizeof mac, text, kBase64Units) > 0;
  if (ok) out = text;
  ZoltWipe(mac, sizeof mac);
  ZoltWipe(text, sizeof text);
  return ok;
}

}  // namespace

bool OpenUrlEncode(const QUIB::TBstr& text, QUIB::TBstr& out) {
  return QuibUrlEncodeEx(text.GetString() ? text.GetString() : u"", "-._~", out);
}

SPostData::~SPostData() {
  for (int i = 0; i < entries.GetCount(); ++i) {
    const char16_t* entry = entries[i];
    if (entry) ZoltWipe(const_cast<char16_t*>(entry), QuibStringLen(entry) * sizeof(char16_t));
  }
  ZoltWipeText(m_base);
}

// "name=value" with the encoded value's '+' (a space) written as "%20", built at its
// final length in one block (wiped after the copy): the value may be the password.
bool SPostData::Add(const char16_t* name, const QUIB::TBstr& value) {
  QUIB::TBstr encoded;
  if (!OpenUrlEncode(value, encoded)) return false;
  const int nameLength = QuibStringLen(name);
  int length = nameLength + 1;
  // Finds the final length before allocating, with three units for a "+" and one for any other
  // unit. Name "x" with the encoded value "a+b" needs 2 + 1 + 3 + 1 = 7 units, the length of
  // "x=a%20b".
  for (int i = 0; i < encoded.GetLength(); ++i) length += encoded.GetAt(i) == u'+' ? 3 : 1;
  auto* units = static_cast<char16_t*>(QuibMemAlloc((static_cast<size_t>(length) + 1) *
                                                    sizeof(char16_t)));
  bool ok = units != nullptr;
  if (ok) {
    memcpy(units, name, static_cast<size_t>(nameLength) * sizeof(char16_t));
    int at = nameLength;
    units[at++] = u'=';
    for (int i = 0; i < encoded.GetLength(); ++i) {
      const char16_t unit = encoded.GetAt(i);
      if (unit != u'+') {
        units[at++] = unit;
        continue;
      }
      units[at++] = u'%';
      units[at++] = u'2';
      units[at++] = u'0';
    }
    units[at] = 0;
    // A signature covers a fixed set of entries, so it is dropped before the set changes; until
    // the next Sign, BuildGetUrl and GetPayload leave the signature field out.
    signature.Empty();
    ok = entries.Add(units) >= 0;
    ZoltWipe(units, static_cast<size_t>(length) * sizeof(char16_t));
    QuibMemFree(units);
  }
  ZoltWipeText(encoded);
  return ok;
}

// A decimal number has only digits and perhaps a minus sign, which the encoding keeps as they are,
// so the value skips OpenUrlEncode.
bool SPostData::Add(const char16_t* name, int32_t value) {
  QUIB::TBstr entry;
  if (!entry.Format(u"%s=%d", name, value)) return false;
  signature.Empty();
  return entries.Add(entry.GetString()) >= 0;
}

// Built at its final length in one block (wiped after the copy), so that no growing
// string leaves partial copies of the entries behind.
QUIB::TBstr SPostData::Query() const {
  int length = 0;
  for (int i = 0; i < entries.GetCount(); ++i) length += (i > 0) + QuibStringLen(entries[i]);
  auto* units = static_cast<char16_t*>(QuibMemAlloc((static_cast<size_t>(length) + 1) *
                                                    sizeof(char16_t)));
  if (!units) return QUIB::TBstr();
  int at = 0;
  for (int i = 0; i < entries.GetCount(); ++i) {
    if (i > 0) units[at++] = u'&';
    const int n = QuibStringLen(entries[i]);
    memcpy(units + at, entries[i], static_cast<size_t>(n) * sizeof(char16_t));
    at += n;
  }
  // No terminator is written to the block, so the string is built from an explicit length.
  QUIB::TBstr query(units, length);
  ZoltWipe(units, static_cast<size_t>(length) * sizeof(char16_t));
  QuibMemFree(units);
  return query;
}

// Works in two HMAC rounds: key over data gives a derived key, and that key over the base string
// gives the signature. The derived key is used as its Base64 text, not as the 32 raw bytes. The
// result is percent-encoded here because BuildGetUrl and GetPayload append it unchanged.
bool SPostData::Sign(const QUIB::TBstr& url, const QUIB::TBstr& data, const QUIB::TBstr& key,
                     bool isPost) {
  entries.Sort();
  QUIB::TBstr query = Query();
  QUIB::TBstr encodedUrl;
  QUIB::TBstr encodedQuery;
  QUIB::TBstr derived;
  QUIB::TBstr mac;
  // The query is encoded a second time for the base string: "a=x%20y" becomes "a%3Dx%2520y". The
  // chain stops at the first step that fails.
  bool ok = OpenUrlEncode(url, encodedUrl) && OpenUrlEncode(query, encodedQuery) &&
            m_base.Format(u"%s&%s&%s", isPost ? u"POST" : u"GET", encodedUrl.GetString(),
                          encodedQuery.GetString()) &&
            HmacBase64(key, data, derived) && HmacBase64(derived, m_base, mac) &&
            OpenUrlEncode(mac, signature);
  ZoltWipeText(derived);
  ZoltWipeText(query);
  ZoltWipeText(encodedQuery);
  // A failed signing must not leave a signature that would be sent with the request.
  if (!ok) signature.Empty();
  return ok;
}

QUIB::TBstr SPostData::BuildGetUrl(const QUIB::TBstr& url) const {
  QUIB::TBstr out = url;
  if (!out.TryAppend(u'?')) return QUIB::TBstr();
  if (!out.TryAppend(Query())) return QUIB::TBstr();
  if (!signature.IsEmpty()) {
    if (!out.TryAppend(u"&sig_sha256=")) return QUIB::TBstr();
    if (!out.TryAppend(signature)) return QUIB::TBstr();
  }
  return out;
}

HRESULT SPostData::GetPayload(IBuffer** out) const {
  QUIB::TBstr text = Query();
  if (!signature.IsEmpty()) {
    if (!text.TryAppend(u"&sig_sha256=")) return E_OUTOFMEMORY;
    if (!text.TryAppend(signature)) return E_OUTOFMEMORY;
  }
  const char* bytes = text.GetEncodedString(u"utf-8");
  // The size is the count of UTF-8 bytes without the terminator; the cursor is then set to 0 so
  // that a reader starts at the first byte.
  HRESULT hr = bytes ? CreateBuffer(static_cast<int32_t>(strlen(bytes)),
                                    reinterpret_cast<const uint8_t*>(bytes), out)
                     : E_OUTOFMEMORY;
  if (SUCCEEDED(hr)) (*out)->SetPosition(0);
  if (bytes) ZoltWipeEncoded(text, bytes);
  ZoltWipeText(text);
  return hr;
}

}  // namespace ZOLT
