/*
 * Keeps the host, port, cookie and error of a connection ticket, filled either directly by Init or
 * by Load from a reply's TLV block. Load takes one of two paths: a DSP value is unpacked by
 * LoadDsp, while other replies go through MakeReplyError when they carry error tags and then
 * LoadServer. The getters read what these left behind, so GetCertName, GetTlvBlock and
 * GetConnectionMethod fail on a ticket that has no block yet. Dump writes the cookie alone, not
 * the host or port.
 */
#include "core/signon/ticket.h"

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/net/error.h"
#include "core/net/kemo.h"
#include "runtime/inet.h"

using KVET::CComPtr;

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TTicket)

namespace {

// Login error codes whose subcode has a TLV of its own.
constexpr int32_t kCodeMcError = 33;
constexpr int32_t kCodeOpenAuthError = 50;
// Inner tags of a DSP ticket.
constexpr int32_t kDspAddress = 0x0000;
constexpr int32_t kDspPort = 0x0001;
constexpr int32_t kDspHost = 0x0002;
constexpr int32_t kDspCookie = 0x0008;

bool Present(ITlvBlock* block, int32_t tag) { return block->IsTagPresent(tag) == ZOLT_YES; }

// A new error object; KemoMakeError answers 1 for code and subcode 0, which is still
// an error object made.
HRESULT MakeError(ErrorCategory category, int32_t code, int32_t subcode, const QUIB::TBstr& url,
                  IError** out) {
  HRESULT hr = KemoMakeError(category, code, subcode, url.IsEmpty() ? nullptr : url.GetString(), out);
  return SUCCEEDED(hr) ? S_OK : hr;
}

}  // namespace

// The copy and the host assignment, which can fail, come before the port and cookie are replaced.
// A length of 0 with a null pointer is accepted and still creates a buffer, so the ticket counts
// as having a cookie, though an empty one.
HRESULT TTicketBase::Init(const char16_t* host, int32_t port, int32_t cookieLength,
                          const uint8_t* cookie) {
  if (!host || !*host) return E_INVALIDARG;
  if (cookieLength < 0 || (cookieLength > 0 && !cookie)) return E_INVALIDARG;
  CComPtr<IBuffer> copy;
  if (CreateBuffer(cookieLength, cookie, &copy) != S_OK) return E_FAIL;
  if (!m_host.TryAssign(host)) return E_OUTOFMEMORY;
  m_port = port;
  m_cookie = copy;
  return S_OK;
}

HRESULT TTicketBase::GetHost(char16_t** out) {
  // A ticket without a host gives an allocated empty string, so on S_OK the caller has a string to
  // free in either case.
  if (!out) return E_POINTER;
  *out = QuibAllocString(m_host.GetString() ? m_host.GetString() : u"");
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT TTicketBase::GetPort(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_port;
  return S_OK;
}

HRESULT TTicketBase::GetCookieSize(int32_t* out) {
  if (!out) return E_POINTER;
  if (!m_cookie) return E_FAIL;
  return m_cookie->GetTotalBytes(out) == S_OK ? S_OK : E_FAIL;
}

// No buffer size is passed in: the caller must provide at least the bytes GetCookieSize reports.
// The cookie is rewound first because its cursor is shared by all its readers.
HRESULT TTicketBase::GetCookieData(uint8_t* out) {
  if (!out) return E_POINTER;
  if (!m_cookie) return E_FAIL;
  int32_t size = 0;
  m_cookie->GetTotalBytes(&size);
  if (m_cookie->SetPosition(0) != S_OK) return E_FAIL;
  return size == 0 || m_cookie->GetBlock(size, out) == S_OK ? S_OK : E_FAIL;
}

HRESULT TTicketBase::GetCookie(IBuffer** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_cookie) return E_FAIL;
  return m_cookie->Clone(out) == S_OK ? S_OK : E_FAIL;
}

HRESULT TTicketBase::GetCertName(char16_t** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_block) return E_FAIL;
  return m_block->GetValueAsString(TICKET_TLV_CERT_NAME, out);
}

HRESULT TTicketBase::GetTlvBlock(ITlvBlock** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_block) return E_FAIL;
  return m_block.CopyTo(out);
}

HRESULT TTicketBase::GetConnectionMethod(int32_t* out) {
  if (!out) return E_POINTER;
  *out = 0;
  if (!m_block) return E_UNEXPECTED;
  HRESULT hr = m_block->GetValueAsInteger(TICKET_TLV_CONNECTION_METHOD, out);
  if (hr != S_OK) *out = 0;
  return hr;
}

HRESULT TTicketBase::GetError(IError** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Having no error is not a failure: S_FALSE with a null pointer tells it apart from S_OK with an
  // error.
  if (!m_error) return S_FALSE;
  return m_error.CopyTo(out);
}

HRESULT TTicketBase::Dump(IBuffer* out) {
  if (!out) return E_INVALIDARG;
  if (!m_cookie) return E_FAIL;
  return KemoPutBufferTlv(out, TICKET_TLV_COOKIE, m_cookie) == S_OK ? S_OK : E_FAIL;
}

void TTicketBase::SetCookieFrom(ITlvBlock* block, int32_t tag) {
  m_cookie.Release();
  if (Present(block, tag)) block->GetValueAsBuffer(tag, &m_cookie);
}

// The login error is read after the disconnect code into the same variable, so it wins when both
// are present. A login error of 33 gives category Authorizer, code 33 and the subcode from
// TICKET_TLV_MC_SUBCODE. A reply with just a URL gives category None and code 0, which MakeError
// still reports as S_OK.
HRESULT TTicketBase::MakeReplyError(ITlvBlock* block) {
  QUIB::TBstr url;
  if (block->GetValueAsString(TICKET_TLV_ERROR_URL, url.GetBstrPtr()) != S_OK) {
    block->GetValueAsString(TICKET_TLV_ERROR_URL2, url.GetBstrPtr());
  }
  ErrorCategory category = ErrorCategory_None;
  int32_t code = 0, subcode = 0;
  if (block->GetValueAsInteger(TICKET_TLV_DISCONNECT_CODE, &code) == S_OK) {
    category = ErrorCategory_Disconnect;
  }
  if (block->GetValueAsInteger(TICKET_TLV_LOGIN_ERROR, &code) == S_OK) {
    category = ErrorCategory_Authorizer;
    if (code == kCodeMcError) block->GetValueAsInteger(TICKET_TLV_MC_SUBCODE, &subcode);
    if (code == kCodeOpenAuthError) block->GetValueAsInteger(TICKET_TLV_OPEN_AUTH_SUBCODE, &subcode);
  }
  m_error.Release();
  return MakeError(category, code, subcode, url, &m_error);
}

// The value is a U16 text length, that many bytes of text, which are skipped, a U16 status and,
// for status 0, a count-prefixed TLV block. Another status becomes an error of category DSP and
// S_FALSE, with host, port and cookie left as they were.
HRESULT TTicketBase::LoadDsp(ITlvBlock* block, int32_t defaultPort) {
  CComPtr<IBuffer> value;
  uint16_t textLength = 0, status = 0;
  if (block->GetValueAsBuffer(TICKET_TLV_DSP, &value) != S_OK ||
      value->GetU16(&textLength) != S_OK || value->SkipBytes(textLength) != S_OK ||
      value->GetU16(&status) != S_OK) {
    return E_FAIL;
  }
  if (status != 0) {
    m_error.Release();
    if (MakeError(ErrorCategory_DSP, status, 0, QUIB::TBstr(), &m_error) != S_OK) return E_FAIL;
    return S_FALSE;
  }
  CComPtr<ITlvBlock> inner;
  if (value->GetCountPrefixedTlvBlock(&inner) != S_OK) return E_FAIL;
  SetCookieFrom(inner, kDspCookie);
  int32_t port = defaultPort;
  // An absent port means the default; one that is present but unreadable fails the load.
  if (Present(inner, kDspPort) && inner->GetValueAsInteger(kDspPort, &port) != S_OK) return E_FAIL;
  m_port = port;
  uint32_t address = 0;
  // A numeric address takes precedence, and the host name is tried only when no address can be
  // read.
  if (inner->GetValueAsUnsignedInteger(kDspAddress, &address) == S_OK) {
    QuibInetNtoA(address, m_host);
  } else if (Present(inner, kDspHost)) {
    QUIB::TBstr host;
    if (inner->GetValueAsString(kDspHost, host.GetBstrPtr()) == S_OK) m_host = host;
  }
  // Replaces the outer block that Load stored, so the getters that read TLVs now search the DSP
  // ticket's own tags.
  m_block = inner;
  return S_OK;
}

HRESULT TTicketBase::LoadServer(ITlvBlock* block, int32_t defaultPort) {
  QUIB::TBstr server;
  if (block->GetValueAsString(TICKET_TLV_HOST, server.GetBstrPtr()) == S_OK) {
    QUIB::TBstr host;
    m_port = QuibInetParse(server.GetString(), defaultPort, host, nullptr);
    m_host = host;
  }
  SetCookieFrom(block, TICKET_TLV_COOKIE);
  if (m_host.IsEmpty() && m_cookie) {
    // A reply without a server names it in the cookie.
    int32_t size = 0;
    m_cookie->GetTotalBytes(&size);
    m_cookie->SetPosition(0);
    m_cookie->GetUtf8StringData(size, m_host.GetBstrPtr());
    m_cookie->SetPosition(0);
    // A host TLV that was present has already set the port, even if its host part came out empty,
    // so the default applies only without one.
    if (!Present(block, TICKET_TLV_HOST)) m_port = defaultPort;
  }
  return S_OK;
}

// S_OK means connection data was loaded, possibly along with an error; S_FALSE means the reply
// brought an error in place of a ticket. Callers therefore have to look at the error as well as
// the result.
HRESULT TTicketBase::Load(IBuffer* reply, int32_t defaultPort, IError** error) {
  if (error) *error = nullptr;
  if (!reply) return E_POINTER;
  m_error.Release();
  CComPtr<ITlvBlock> block;
  if (reply->GetTlvBlock(&block) != S_OK) return E_FAIL;
  m_block = block;
  HRESULT hr = S_OK;
  if (Present(block, TICKET_TLV_DSP)) {
    hr = LoadDsp(block, defaultPort);
  } else {
    if (Present(block, TICKET_TLV_ERROR_URL) || Present(block, TICKET_TLV_DISCONNECT_CODE) ||
        Present(block, TICKET_TLV_LOGIN_ERROR)) {
      if (MakeReplyError(block) != S_OK) return E_FAIL;
      // An error that comes with both a host and a cookie does not stop the load: the server data
      // is read and the error is kept beside it.
      if (!Present(block, TICKET_TLV_HOST) || !Present(block, TICKET_TLV_COOKIE)) hr = S_FALSE;
    }
    if (hr == S_OK) hr = LoadServer(block, defaultPort);
  }
  if (error && m_error) m_error.CopyTo(error);
  return hr;
}

// The pointer is borrowed: no reference is added for the caller, and it lasts as long as the
// ticket keeps this block.
ITlvBlock* TTicketBase::EnsureTlvBlock() {
  if (!m_block) {
    DwemCreateSimpleInstance(CLSID_TlvBlock, IID_ITlvBlock, reinterpret_cast<void**>(&m_block));
  }
  return m_block;
}

}  // namespace ZOLT
