/*
 * Holds the head of an HTTP request or response as separate parts and converts it from and to its
 * wire text. Load reads the first line as a request or a response, then the field lines, and lets
 * a Host field settle the host and port. Dump goes the other way, composing and checking the whole
 * head before it writes. Both can choose the kind themselves: Load from the shape of the first
 * line, Dump from the status code, where -1 stands for no status. The query is stored with its
 * leading question mark and the fragment without its hash sign, which the URL methods rely on.
 */
#include "core/http/http_header.h"

#include <string.h>

#include "core/component/object_map.h"
#include "runtime/inet.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(THttpHeader)

namespace {

// Heads up to this size are parsed from a local block, longer ones from the heap.
constexpr int kLocalHeadBytes = 256;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A run of decimal digits at text[*pos]; false without one (or on overflow).
bool ReadDecimal(const char* text, int length, int* pos, int32_t* value) {
  // The 64-bit sum lets the limit be tested after each digit without overflowing: 2147483647 is
  // accepted, 2147483648 returns false and leaves *value unset.
  int64_t n = 0;
  int start = *pos;
  while (*pos < length && IsDigit(text[*pos])) {
    n = n * 10 + (text[*pos] - '0');
    if (n > 0x7FFFFFFF) return false;
    ++*pos;
  }
  *value = static_cast<int32_t>(n);
  return *pos > start;
}

// "HTTP/" major "." minor, the whole word.
bool ParseProtocol(const char* word, int length, int32_t* major, int32_t* minor) {
  if (length < 5 || memcmp(word, "HTTP/", 5) != 0) return false;
  int pos = 5;
  if (!ReadDecimal(word, length, &pos, major) || pos >= length || word[pos] != '.') return false;
  ++pos;
  // The minor number must end the word, so "HTTP/1.1" passes and "HTTP/1.1x" does not.
  return ReadDecimal(word, length, &pos, minor) && pos == length;
}

QUIB::TBstr Ascii(const char* bytes, int n) { return QUIB::TBstr(bytes, n, u"us-ascii"); }

void SkipSpaces(const char* text, int length, int* pos) {
  while (*pos < length && text[*pos] == ' ') ++*pos;
}

int WordEnd(const char* text, int length, int pos) {
  while (pos < length && text[pos] != ' ') ++pos;
  return pos;
}

// Offset of the first CR LF at or after pos, or -1.
int FindLineEnd(const char* text, int length, int pos) {
  // The bound keeps the look at the next byte inside the text. A lone CR or a lone LF does not end
  // a line.
  for (int i = pos; i + 1 < length; ++i) {
    if (text[i] == '\r' && text[i + 1] == '\n') return i;
  }
  return -1;
}

// Text that Dump may write as one byte per unit without adding a line.
bool IsWritable(const QUIB::TBstr& text) {
  for (int i = 0; i < text.GetLength(); ++i) {
    char16_t unit = text.GetAt(i);
    if (unit >= 0x100 || unit == u'\r' || unit == u'\n') return false;
  }
  return true;
}

// Stops at the terminator when no stop character is found, so callers may test text[pos] straight
// away. With the stops ":/?#", "/a?b" gives 0 and "ab" gives 2.
int ScanTo(const char16_t* text, int pos, const char16_t* stops) {
  while (text[pos] != 0) {
    for (const char16_t* s = stops; *s; ++s) {
      if (text[pos] == *s) return pos;
    }
    ++pos;
  }
  return pos;
}

}  // namespace

void THttpHeader::FinalRelease() { Clear(); }

// Fields are kept in a plain array and searched from the front. SetField looks here before adding,
// which keeps one entry per name.
int THttpHeader::FindField(const char16_t* name) const {
  for (int i = 0; i < m_fields.GetCount(); ++i) {
    if (m_fields[i]->name.CompareNormal(name) == 0) return i;
  }
  return -1;
}

// ---------------------------------------------------------------------------------------
// Method, version, status

HRESULT THttpHeader::Clear() {
  // Drops the fields alone; the method, URL parts, version and status keep their values.
  m_fields.RemoveAll();
  return S_OK;
}

HRESULT THttpHeader::SetMethod(const char16_t* method) {
  m_method = method;
  return S_OK;
}

HRESULT THttpHeader::GetMethod(char16_t** out) { return m_method.CopyOut(out); }

HRESULT THttpHeader::SetHttpVersion(int32_t major, int32_t minor) {
  m_major = major;
  m_minor = minor;
  return S_OK;
}

HRESULT THttpHeader::GetHttpVersion(int32_t* major, int32_t* minor) {
  if (major) *major = m_major;
  if (minor) *minor = m_minor;
  return S_OK;
}

HRESULT THttpHeader::SetStatusCode(int32_t code) {
  // Negative codes are kept out because -1 marks a header without a status, which GetStatusCode
  // reports as E_FAIL.
  if (code < 0) return E_INVALIDARG;
  m_statusCode = code;
  return S_OK;
}

HRESULT THttpHeader::GetStatusCode(int32_t* out) {
  if (!out) return E_POINTER;
  if (m_statusCode < 0) return E_FAIL;
  *out = m_statusCode;
  return S_OK;
}

HRESULT THttpHeader::SetStatusText(const char16_t* text) {
  m_statusText = text;
  return S_OK;
}

HRESULT THttpHeader::GetStatusText(char16_t** out) { return m_statusText.CopyOut(out); }

// ---------------------------------------------------------------------------------------
// URL

HRESULT THttpHeader::SetUrl(const char16_t* url) {
  const char16_t* text = url ? url : u"";
  // A colon counts as the end of a scheme only when it comes before any slash, question mark or
  // hash sign. "/a?t=1:2" stops at its slash and is read as a relative target, while "h:80" is
  // taken for a scheme and refused below.
  int pos = ScanTo(text, 0, u":/?#");
  if (text[pos] == u':') {
    if (!m_scheme.TryAssign(text, pos)) return E_OUTOFMEMORY;
    // The second slash is looked at only if the first is there, so the test does not read past the
    // end of a text that stops after the colon.
    if (text[pos + 1] != u'/' || text[pos + 2] != u'/') return E_FAIL;
    int start = pos + 3;
    pos = ScanTo(text, start, u"/?#");
    QUIB::TBstr authority(text + start, pos - start);
    QUIB::TBstr hostPart = authority;
    // The authority is split at "@" first, then at ":". From "u@h:8443" come the user info "u",
    // the host "h" and the port 8443; without a colon the port follows from the scheme.
    int at = authority.Find(u'@');
    if (at >= 1) {
      m_userInfo = authority.Left(at);
      hostPart = authority.Mid(at + 1);
    } else {
      m_userInfo.Empty();
    }
    int colon = hostPart.Find(u':');
    if (colon >= 1) {
      m_host = hostPart.Left(colon);
      m_port = hostPart.Mid(colon + 1).ToInt();
    } else {
      m_host = hostPart;
      m_port = m_scheme.Compare(u"https") == 0 ? 443 : 80;
    }
  } else {
    // A relative target names no host, so the host and port are cleared; after a Load,
    // TakeHostField can fill them in. Setting pos back to 0 makes the whole text count as path,
    // query and fragment.
    m_scheme = u"http";
    m_userInfo.Empty();
    m_host.Empty();
    m_port = 0;
    pos = 0;
  }
  int pathEnd = ScanTo(text, pos, u"?#");
  if (pathEnd == pos) {
    // The path is not left empty, as ComposeFirstLine refuses a request without one.
    m_path = u"/";
  } else {
    if (!m_path.TryAssign(text + pos, pathEnd - pos)) return E_OUTOFMEMORY;
  }
  pos = pathEnd;
  if (text[pos] == u'?') {
    int queryEnd = ScanTo(text, pos, u"#");
    // The question mark is stored with the query, since GetUrl and ComposeFirstLine join path and
    // query with nothing between them.
    if (!m_query.TryAssign(text + pos, queryEnd - pos)) return E_OUTOFMEMORY;
    pos = queryEnd;
  } else {
    m_query.Empty();
  }
  if (text[pos] == u'#') {
    // The text after the hash sign is kept for GetUrlFragment; GetUrl does not put it back.
    m_fragment = text + pos + 1;
  } else {
    m_fragment.Empty();
  }
  return S_OK;
}

HRESULT THttpHeader::GetUrl(char16_t** out) {
  if (!out) return E_POINTER;
  QUIB::TBstr url;
  // The port is written only where it differs from the scheme's default: http with 8080 shows it,
  // http with 80 does not. User info is left out of the result.
  bool showPort = (m_scheme.Compare(u"http") == 0 && m_port != 80) ||
                  (m_scheme.Compare(u"https") == 0 && m_port != 443);
  bool ok = showPort ? url.Format(u"%s://%s:%d%s%s", m_scheme.GetString(), m_host.GetString(),
                                  m_port, m_path.GetString(), m_query.GetString())
                     : url.Format(u"%s://%s%s%s", m_scheme.GetString(), m_host.GetString(),
                                  m_path.GetString(), m_query.GetString());
  if (!ok) return E_OUTOFMEMORY;
  return url.CopyOut(out);
}

HRESULT THttpHeader::SetUrlScheme(const char16_t* scheme) {
  m_scheme = scheme;
  return S_OK;
}

HRESULT THttpHeader::GetUrlScheme(char16_t** out) { return m_scheme.CopyOut(out); }

HRESULT THttpHeader::SetUrlUserInfo(const char16_t* userInfo) {
  m_userInfo = userInfo;
  return S_OK;
}

HRESULT THttpHeader::GetUrlUserInfo(char16_t** out) { return m_userInfo.CopyOut(out); }

HRESULT THttpHeader::SetUrlHost(const char16_t* host) {
  m_host = host;
  return S_OK;
}

HRESULT THttpHeader::GetUrlHost(char16_t** out) { return m_host.CopyOut(out); }

HRESULT THttpHeader::SetUrlPort(int32_t port) {
  m_port = port;
  return S_OK;
}

HRESULT THttpHeader::GetUrlPort(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_port;
  return S_OK;
}

HRESULT THttpHeader::SetUrlPath(const char16_t* path) {
  m_path = path;
  return S_OK;
}

HRESULT THttpHeader::GetUrlPath(char16_t** out) { return m_path.CopyOut(out); }

HRESULT THttpHeader::SetUrlFragment(const char16_t* fragment) {
  m_fragment = fragment;
  return S_OK;
}

HRESULT THttpHeader::GetUrlFragment(char16_t** out) { return m_fragment.CopyOut(out); }

HRESULT THttpHeader::AddUrlQueryParam(const char16_t* name, const char16_t* value) {
  QUIB::TBstr encoded;
  // The value is encoded here but the name is not, so the name must already be fit for a URL.
  if (!QuibUrlEncode(value, encoded)) return E_FAIL;
  QUIB::TBstr query = m_query;
  // Works on a copy, so a failed append leaves m_query as it was. The first parameter opens the
  // query and later ones join it: "?a=1" becomes "?a=1&b=2".
  if (!query.AppendFormat(u"%c%s=%s", query.IsEmpty() ? u'?' : u'&', name ? name : u"",
                          encoded.GetString())) {
    return E_FAIL;
  }
  // The cast moves the finished copy into the member instead of copying it again.
  m_query = static_cast<QUIB::TBstr&&>(query);
  return S_OK;
}

HRESULT THttpHeader::AddUrlIntegerQueryParam(const char16_t* name, int32_t value) {
  QUIB::TBstr query = m_query;
  // A decimal number needs no URL encoding, so it is formatted directly.
  if (!query.AppendFormat(u"%c%s=%d", query.IsEmpty() ? u'?' : u'&', name ? name : u"", value)) {
    return E_OUTOFMEMORY;
  }
  m_query = static_cast<QUIB::TBstr&&>(query);
  return S_OK;
}

HRESULT THttpHeader::GetUrlQueryParam(const char16_t* name, char16_t** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (m_query.IsEmpty()) return E_FAIL;
  // Framing the query with "&" on both sides makes each parameter look alike. "?a=1&b=2" becomes
  // "&a=1&b=2&"; the key "&b=" is found at 4, the value starts at 7 and ends at 8, giving "2". The
  // leading "&" keeps "b" from matching inside "ab=", and the added last one gives the final value
  // an end. Of repeated names the first is returned.
  QUIB::TBstr framed = m_query;
  framed.SetAt(0, u'&');
  if (!framed.TryAppend(u'&')) return E_OUTOFMEMORY;
  QUIB::TBstr key;
  if (!key.Format(u"&%s=", name ? name : u"")) return E_OUTOFMEMORY;
  int at = framed.Find(key.GetString());
  if (at < 0) return E_FAIL;
  int start = at + key.GetLength();
  int end = framed.Find(u'&', start);
  QUIB::TBstr decoded;
  if (!QuibUrlDecode(framed.Mid(start, end - start).GetString(), decoded)) return E_FAIL;
  return decoded.CopyOut(out);
}

HRESULT THttpHeader::GetUrlIntegerQueryParam(const char16_t* name, int32_t* out) {
  if (!out) return E_POINTER;
  QUIB::TBstr value;
  HRESULT hr = GetUrlQueryParam(name, value.GetBstrPtr());
  // Each failure, a missing parameter included, comes back as E_FAIL, with *out untouched.
  if (FAILED(hr)) return E_FAIL;
  *out = value.ToInt();
  return S_OK;
}

// ---------------------------------------------------------------------------------------
// Fields

HRESULT THttpHeader::ContainsField(const char16_t* name, int32_t* count) {
  int index = FindField(name);
  // *count is not written for a missing field; callers that read it must check for S_OK first.
  if (index < 0) return S_FALSE;
  if (count) *count = m_fields[index]->values.GetCount();
  return S_OK;
}

HRESULT THttpHeader::GetNumFields(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_fields.GetCount();
  return S_OK;
}

HRESULT THttpHeader::GetFieldName(int32_t index, char16_t** out) {
  if (!out) return E_POINTER;
  if (index < 0 || index >= m_fields.GetCount()) return E_INVALIDARG;
  return m_fields[index]->name.CopyOut(out);
}

HRESULT THttpHeader::SetField(const char16_t* name, const char16_t* value, bool append) {
  // With append the value is added next to the existing ones and becomes a line of its own in
  // Dump; without it the old values are dropped first. A null value is stored as an empty one.
  int index = FindField(name);
  SField* field = nullptr;
  if (index >= 0) {
    field = m_fields[index];
  } else {
    field = new SField;
    if (!field) return E_OUTOFMEMORY;
    field->name = name;
    // The array owns the field once Add succeeds; before that it must be deleted here.
    if (m_fields.Add(field) < 0) {
      delete field;
      return E_OUTOFMEMORY;
    }
  }
  if (!append) field->values.RemoveAll();
  return field->values.Add(value ? value : u"") < 0 ? E_OUTOFMEMORY : S_OK;
}

HRESULT THttpHeader::GetField(const char16_t* name, char16_t** out, int32_t index) {
  if (!out) return E_POINTER;
  *out = nullptr;
  int at = FindField(name);
  if (at < 0) return E_FAIL;
  const SField* field = m_fields[at];
  // A missing field gives E_FAIL, a bad index into an existing one E_INVALIDARG, so callers can
  // tell the two apart.
  if (index < 0 || index >= field->values.GetCount()) return E_INVALIDARG;
  *out = QuibAllocString(field->values[index]);
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT THttpHeader::SetIntegerField(const char16_t* name, int32_t value) {
  QUIB::TBstr text;
  if (!text.Format(u"%d", value)) return E_OUTOFMEMORY;
  return SetField(name, text.GetString(), false);
}

HRESULT THttpHeader::GetIntegerField(const char16_t* name, int32_t* out, int32_t index) {
  if (!out) return E_POINTER;
  QUIB::TBstr text;
  HRESULT hr = GetField(name, text.GetBstrPtr(), index);
  // *out keeps its old value on failure, which lets a caller preset a default.
  if (FAILED(hr)) return hr;
  *out = text.ToInt();
  return S_OK;
}

HRESULT THttpHeader::FieldContainsToken(const char16_t* name, const char16_t* token,
                                        int32_t index) {
  QUIB::TBstr value;
  HRESULT hr = GetField(name, value.GetBstrPtr(), index);
  if (FAILED(hr)) return hr;
  QUIB::TBstr wanted(token);
  // The token and the value both go through Normalize; changing one without the other would stop
  // them from matching.
  wanted.Normalize();
  // An empty token is answered here, before the search, as an empty text would match anything.
  if (wanted.IsEmpty()) return S_FALSE;
  value.Normalize();
  QUIB::TBstr framed;
  if (!framed.Format(u",%s,", value.GetString())) return E_OUTOFMEMORY;
  return framed.Find(wanted.GetString(), 1) > 0 ? S_OK : S_FALSE;
}

HRESULT THttpHeader::AddTokenToField(const char16_t* name, const char16_t* token) {
  // S_FALSE tells the caller that the token was there already and nothing changed.
  if (FieldContainsToken(name, token, 0) == S_OK) return S_FALSE;
  QUIB::TBstr value;
  if (SUCCEEDED(GetField(name, value.GetBstrPtr(), 0)) && !value.IsEmpty()) {
    // The token joins the first value's list: adding "b" to "a" gives "a, b". A missing or empty
    // value becomes the token alone.
    if (!value.AppendFormat(u", %s", token ? token : u"")) return E_OUTOFMEMORY;
  } else {
    value = token;
  }
  return SetField(name, value.GetString(), false);
}

HRESULT THttpHeader::RemoveField(const char16_t* name, int32_t index) {
  int at = FindField(name);
  if (at < 0) return S_FALSE;
  SField* field = m_fields[at];
  // An index of -1 removes the field with all its values; other indexes remove a single value.
  if (index == -1) {
    m_fields.RemoveAt(at);
    return S_OK;
  }
  if (index < 0 || index >= field->values.GetCount()) return S_FALSE;
  field->values.RemoveAt(index);
  // The field goes with its last value, so ContainsField does not report a name that has nothing
  // under it.
  if (field->values.GetCount() == 0) m_fields.RemoveAt(at);
  return S_OK;
}

HRESULT THttpHeader::SetContentLength(int32_t length) {
  return SetIntegerField(u"Content-Length", length);
}

HRESULT THttpHeader::GetContentLength(int32_t* out) {
  return GetIntegerField(u"Content-Length", out, 0);
}

HRESULT THttpHeader::SetContentType(const char16_t* type) {
  return SetField(u"Content-Type", type, false);
}

HRESULT THttpHeader::GetContentType(char16_t** out) { return GetField(u"Content-Type", out, 0); }

HRESULT THttpHeader::SetUserAgent(const char16_t* agent) {
  return SetField(u"User-Agent", agent, false);
}

HRESULT THttpHeader::GetUserAgent(char16_t** out) { return GetField(u"User-Agent", out, 0); }

HRESULT THttpHeader::KeepAliveRequested() {
  // Version 1.0 closes the connection unless Keep-Alive is asked for; other versions keep it open
  // unless Close is given. So a head without either field answers S_FALSE for 1.0 and S_OK for
  // 1.1.
  if (m_major == 1 && m_minor == 0) {
    return FieldContainsToken(u"Proxy-Connection", u"Keep-Alive", 0) == S_OK ||
                   FieldContainsToken(u"Connection", u"Keep-Alive", 0) == S_OK
               ? S_OK
               : S_FALSE;
  }
  return FieldContainsToken(u"Connection", u"Close", 0) == S_OK ||
                 FieldContainsToken(u"proxy-connection", u"close", 0) == S_OK
             ? S_FALSE
             : S_OK;
}

// ---------------------------------------------------------------------------------------
// Load

HRESULT THttpHeader::Load(IBuffer* buffer) { return Load(buffer, HttpHeaderKind_Auto); }

HRESULT THttpHeader::Load(IBuffer* buffer, int32_t kind) {
  if (!buffer) return E_POINTER;
  if (kind < HttpHeaderKind_Auto || kind > HttpHeaderKind_Response) return E_INVALIDARG;
  // Forgets the status of an earlier load; otherwise a request read into a used header would be
  // dumped as a response.
  m_statusCode = -1;
  int32_t size = 0;
  buffer->GetRemainingBytes(&size);
  char local[kLocalHeadBytes];
  char* text = local;
  // One byte is needed for the terminator: 255 bytes still fit the local block, 256 go to the
  // heap.
  if (size >= kLocalHeadBytes) {
    text = static_cast<char*>(QuibMemAlloc(static_cast<size_t>(size) + 1));
    if (!text) return E_OUTOFMEMORY;
  }
  HRESULT hr = buffer->GetBlock(size, reinterpret_cast<uint8_t*>(text));
  if (SUCCEEDED(hr)) {
    // The terminator is what strlen here and strspn in ParseFieldLines depend on. A zero byte
    // inside the head ends the text at that point.
    text[size] = 0;
    int length = static_cast<int>(strlen(text));
    int lineEnd = FindLineEnd(text, length, 0);
    if (lineEnd < 0) {
      hr = E_FAIL;
    } else {
      if (kind == HttpHeaderKind_Auto) {
        // Compares the first slash with the first space. In "HTTP/1.1 200 OK" the slash at 4
        // precedes the space at 8, so it is a response; in "GET /a HTTP/1.1" the space at 3 comes
        // first, so it is a request.
        const char* slash = static_cast<const char*>(memchr(text, '/', lineEnd));
        const char* space = static_cast<const char*>(memchr(text, ' ', lineEnd));
        kind = slash && space && space > slash ? HttpHeaderKind_Response : HttpHeaderKind_Request;
      }
      hr = kind == HttpHeaderKind_Response ? ParseResponseLine(text, lineEnd)
                                           : ParseRequestLine(text, lineEnd);
      // Field lines start two bytes on, after the CR LF of the first line.
      if (SUCCEEDED(hr)) hr = ParseFieldLines(text, length, lineEnd + 2);
    }
  }
  // The paths after the allocation all run through here, so a heap block is freed on failure too;
  // an early return above would leak it.
  if (text != local) QuibMemFree(text);
  return hr;
}

HRESULT THttpHeader::ParseRequestLine(const char* line, int length) {
  int pos = 0;
  SkipSpaces(line, length, &pos);
  int end = WordEnd(line, length, pos);
  m_method = Ascii(line + pos, end - pos);
  pos = end;
  SkipSpaces(line, length, &pos);
  // A target is required; a line holding just a method is refused.
  if (pos >= length) return E_FAIL;
  end = WordEnd(line, length, pos);
  SetUrl(Ascii(line + pos, end - pos).GetString());
  pos = end;
  SkipSpaces(line, length, &pos);
  if (pos < length) {
    end = WordEnd(line, length, pos);
    int32_t major = 0;
    int32_t minor = 0;
    // The protocol word is optional. When it is absent or does not parse, the version keeps its
    // current value and the line is still accepted.
    if (ParseProtocol(line + pos, end - pos, &major, &minor)) SetHttpVersion(major, minor);
  }
  return S_OK;
}

HRESULT THttpHeader::ParseResponseLine(const char* line, int length) {
  int pos = 0;
  SkipSpaces(line, length, &pos);
  int end = WordEnd(line, length, pos);
  int32_t major = 0;
  int32_t minor = 0;
  // Unlike in a request, the version is required here, and the members are set only after it has
  // parsed.
  if (!ParseProtocol(line + pos, end - pos, &major, &minor)) return E_FAIL;
  m_major = major;
  m_minor = minor;
  pos = end;
  SkipSpaces(line, length, &pos);
  int32_t code = 0;
  // Zero is refused because Dump takes only a code above 0 as the sign of a response.
  if (!ReadDecimal(line, length, &pos, &code) || code == 0) return E_FAIL;
  // The number must end at a space or at the end of the line: "200x" fails, while a bare "200"
  // passes with an empty status text.
  if (pos < length && line[pos] != ' ') return E_FAIL;
  m_statusCode = code;
  SkipSpaces(line, length, &pos);
  // The rest of the line is taken whole, so a text with spaces such as "Not Found" stays in one
  // piece.
  m_statusText = Ascii(line + pos, length - pos);
  return S_OK;
}

HRESULT THttpHeader::ParseFieldLines(const char* text, int length, int position) {
  Clear();
  for (;;) {
    int lineEnd = FindLineEnd(text, length, position);
    // An empty line ends the head. So does text without a further CR LF, and such a remainder is
    // ignored.
    if (lineEnd < 0 || lineEnd == position) break;
    const char* line = text + position;
    int n = lineEnd - position;
    position = lineEnd + 2;
    const char* colon = static_cast<const char*>(memchr(line, ':', n));
    // Refuses a line made of colons alone. The count cannot run past the line, as the CR that ends
    // it is not a colon.
    if (colon && strspn(line, ":") >= static_cast<size_t>(n)) return E_FAIL;
    // For "Accept: a" the colon is at 6, the name takes 6 characters and the value starts at 7,
    // moved to 8 by the space. A line without a colon becomes a name with an empty value.
    int nameLength = colon ? static_cast<int>(colon - line) : n;
    int valueStart = colon ? nameLength + 1 : n;
    while (valueStart < n && (line[valueStart] == ' ' || line[valueStart] == '\t')) ++valueStart;
    // Appending keeps repeated fields: two lines with the same name become two values of one
    // field, in the order read.
    HRESULT hr = SetField(Ascii(line, nameLength).GetString(),
                          Ascii(line + valueStart, n - valueStart).GetString(), true);
    if (FAILED(hr)) return hr;
  }
  // Runs after the loop because the Host field may stand on any line.
  TakeHostField();
  return S_OK;
}

void THttpHeader::TakeHostField() {
  QUIB::TBstr host;
  // Without a Host field, the host and port that SetUrl stored stay as they are.
  if (FAILED(GetField(u"host", host.GetBstrPtr(), 0))) return;
  int colon = host.Find(u':');
  if (colon >= 0) {
    // "h:8080" gives the host "h" and the port 8080, replacing those from the request line.
    m_host = host.Left(colon);
    m_port = host.Mid(colon + 1).ToInt();
  } else {
    m_host = host;
    m_port = 80;
  }
}

// ---------------------------------------------------------------------------------------
// Dump

HRESULT THttpHeader::ComposeFirstLine(int32_t kind, QUIB::TBstr& out) {
  if (kind == HttpHeaderKind_Response) {
    return out.Format(u"HTTP/%d.%d %d %s\r\n", m_major, m_minor, m_statusCode,
                      m_statusText.GetString())
               ? S_OK
               : E_OUTOFMEMORY;
  }
  // A request line cannot be formed without a method and a path; a header that never had a URL set
  // or loaded can fail here.
  if (m_method.IsEmpty() || m_path.IsEmpty()) return E_FAIL;
  QUIB::TBstr target;
  if (kind == HttpHeaderKind_ProxyRequest) {
    // A proxy needs the absolute URL to know where to connect; a server gets the path and query
    // alone.
    HRESULT hr = GetUrl(target.GetBstrPtr());
    if (FAILED(hr)) return hr;
  } else if (!target.Format(u"%s%s", m_path.GetString(), m_query.GetString())) {
    return E_OUTOFMEMORY;
  }
  // A CR or LF in the method or target would split the request line in two, so the head is
  // refused.
  if (!IsWritable(m_method) || !IsWritable(target)) return E_FAIL;
  return out.Format(u"%s %s HTTP/%d.%d\r\n", m_method.GetString(), target.GetString(), m_major,
                    m_minor)
             ? S_OK
             : E_OUTOFMEMORY;
}

HRESULT THttpHeader::Dump(IBuffer* buffer, bool absolute) {
  return Dump(buffer, absolute ? HttpHeaderKind_ProxyRequest : HttpHeaderKind_Auto);
}

HRESULT THttpHeader::Dump(IBuffer* buffer, int32_t kind) {
  if (!buffer) return E_POINTER;
  if (kind == HttpHeaderKind_Auto) {
    // SetStatusCode accepts 0, but a header with that code is still dumped as a request.
    kind = m_statusCode > 0 ? HttpHeaderKind_Response : HttpHeaderKind_Request;
  }
  // Tested after Auto has been resolved. The range relies on ProxyRequest being numbered between
  // Request and Response.
  if (kind < HttpHeaderKind_Request || kind > HttpHeaderKind_Response) return E_INVALIDARG;
  // ComposeFirstLine does not check the status text, so it has to be checked before that call.
  if (kind == HttpHeaderKind_Response && !IsWritable(m_statusText)) return E_FAIL;
  // The whole head is composed and checked first, so a refused text writes nothing.
  QUIB::TBstr head;
  HRESULT hr = ComposeFirstLine(kind, head);
  if (FAILED(hr)) return hr;
  for (int i = 0; i < m_fields.GetCount(); ++i) {
    const SField* field = m_fields[i];
    if (!IsWritable(field->name)) return E_FAIL;
    // Each value gets a line of its own under the field's name, which ParseFieldLines gathers into
    // one field again.
    for (int v = 0; v < field->values.GetCount(); ++v) {
      QUIB::TBstr value(field->values[v]);
      if (!IsWritable(value)) return E_FAIL;
      if (!head.AppendFormat(u"%s: %s\r\n", field->name.GetString(), value.GetString())) {
        return E_OUTOFMEMORY;
      }
    }
  }
  // The empty line that marks the end of the head, needed even when there are no fields.
  if (!head.AppendFormat(u"\r\n")) return E_OUTOFMEMORY;
  return FAILED(buffer->PutStringData(head.GetString(), nullptr)) ? E_OUTOFMEMORY : S_OK;
}

}  // namespace ZOLT
