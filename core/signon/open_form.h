// ZOLT::SPostData: the form entries of one web login request, in the order added, with
// the request signature. Values are percent-encoded (letters, digits and "-._~" kept, a
// space as "%20"); a signed request sorts its entries and carries "sig_sha256", an
// HMAC-SHA256 over the method, the encoded base URL and the encoded query, keyed by a
// key derived from the password and the session secret. Any thread, one at a time.
#ifndef CORE_SIGNON_OPEN_FORM_H
#define CORE_SIGNON_OPEN_FORM_H

#include "interfaces/net_buffer.h"
#include "runtime/bstr.h"
#include "runtime/typed_containers.h"

namespace ZOLT {

// The web login's percent-encoding (kept "-._~", a space as "+"); false when memory fails.
bool OpenUrlEncode(const QUIB::TBstr& text, QUIB::TBstr& out);

struct SPostData {
  SPostData() = default;
  SPostData(const SPostData&) = delete;
  SPostData& operator=(const SPostData&) = delete;
  ~SPostData();

  // name=encoded value ("+" of the encoding as "%20"); empties the signature.
  bool Add(const char16_t* name, const QUIB::TBstr& value);
  // name=decimal value; empties the signature.
  bool Add(const char16_t* name, int32_t value);
  // The entries joined with "&".
  QUIB::TBstr Query() const;
  // Sorts the entries and signs them for the method ("GET" or "POST") and base URL with
  // the key derived from key over data; false when a step fails.
  bool Sign(const QUIB::TBstr& url, const QUIB::TBstr& data, const QUIB::TBstr& key,
            bool isPost);
  // url?query[&sig_sha256=signature].
  QUIB::TBstr BuildGetUrl(const QUIB::TBstr& url) const;
  // The query [&sig_sha256=signature] as UTF-8 bytes in a new buffer.
  HRESULT GetPayload(IBuffer** out) const;
  // The text signed by the last Sign (kept for inspection).
  const QUIB::TBstr& BaseString() const { return m_base; }

  QUIB::TBstrArrayT<> entries;
  QUIB::TBstr signature;

 private:
  QUIB::TBstr m_base;
};

}  // namespace ZOLT

#endif  // CORE_SIGNON_OPEN_FORM_H
