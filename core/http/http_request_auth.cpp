// THttpRequest's answers to a proxy's 407: Basic, or the NTLM exchange on one connection.
#include <string.h>

#include "core/http/http_request.h"
#include "core/http/ntlm.h"
#include "core/net/kemo.h"
#include "core/net/wipe.h"
#include "runtime/alloc_string.h"

namespace ZOLT {

namespace {

// Domain the type 1 message names; the workstation is empty.
const char16_t kNtlmDomain[] = u"WORKGROUP";

// The proxy's user name and password (empty when it has none).
void GetCredentials(IProxyDescriptor* proxy, QUIB::TBstr& user, QUIB::TBstr& password) {
  char16_t* rawUser = nullptr;
  char16_t* rawPassword = nullptr;
  if (SUCCEEDED(proxy->GetUsername(&rawUser))) user.Attach(rawUser);
  if (SUCCEEDED(proxy->GetPassword(&rawPassword))) password.Attach(rawPassword);
}

}  // namespace

HRESULT THttpRequest::DoBasicAuthorization(const QUIB::TBstr& /*parameter*/) {
  if (m_authStep != 0) {
    Fail(ErrorCategory_Socket, SocketStatus_ProxyAuthError);
    return S_FALSE;
  }
  QUIB::TBstr user;
  QUIB::TBstr password;
  GetCredentials(m_proxy, user, password);
  if (user.IsEmpty()) {
    // Nothing to answer with: the host hears the proxy's demand and may ask its user.
    ZoltWipeText(password);
    Fail(ErrorCategory_Socket, SocketStatus_ProxyAuthError);
    return S_FALSE;
  }
  ReturnSocket(!m_keepAlive);
  QUIB::TBstr pair;
  const bool paired = pair.Format(u"%s:%s", user.GetString(), password.GetString());
  ZoltWipeText(password);
  if (!paired) return E_OUTOFMEMORY;
  const char* bytes = pair.GetEncodedString(u"x-system");
  KVET::CComPtr<IBuffer> buffer;
  char16_t* encoded = nullptr;
  const int32_t n = bytes ? static_cast<int32_t>(strlen(bytes)) : 0;
  HRESULT hr = CreateBuffer(n, reinterpret_cast<const uint8_t*>(bytes), &buffer);
  if (SUCCEEDED(hr)) {
    buffer->SetPosition(0);
    hr = buffer->GetBase64(n, &encoded);
  }
  ZoltWipeText(pair);
  ZoltWipeBuffer(buffer);
  QUIB::TBstr field;
  const bool made = SUCCEEDED(hr) && encoded && field.Format(u"Basic %s", encoded);
  if (encoded) ZoltWipe(encoded, QuibStringLen(encoded) * sizeof(char16_t));
  QuibFreeString(encoded);
  if (!made ||
      FAILED(m_header->SetField(u"proxy-authorization", field.GetString(), false)) ||
      FAILED(OpenConnection())) {
    ZoltWipeText(field);
    Fail(ErrorCategory_Socket, SocketStatus_ProxyAuthError);
    return S_FALSE;
  }
  ZoltWipeText(field);
  m_state = kWaitingForSocket;
  m_authStep = 1;
  return S_OK;
}

HRESULT THttpRequest::DoNtlmAuthorization(const QUIB::TBstr& parameter) {
  if (m_authStep == 0) {
    ReturnSocket(!m_keepAlive);
    QUIB::TBstr type1;
    QUIB::TBstr field;
    if (FAILED(EncodeType1Message(kNtlmDomain, QUIB::TBstr(), type1)) ||
        !field.Format(u"NTLM %s", type1.GetString()) ||
        FAILED(m_header->SetField(u"proxy-authorization", field.GetString(), false)) ||
        FAILED(m_header->SetField(u"Proxy-Connection", u"Keep-Alive", false)) ||
        FAILED(OpenConnection())) {
      Fail(ErrorCategory_Socket, SocketStatus_ProxyAuthError);
      return S_FALSE;
    }
    m_state = kWaitingForSocket;
    m_authStep = 1;
    return S_OK;
  }
  unsigned char challenge[kNtlmChallengeBytes];
  // A challenge that cannot be read ends the exchange rather than answering blind.
  if (m_authStep != 1 || !m_socket || FAILED(DecodeType2Message(parameter, challenge))) {
    Fail(ErrorCategory_Socket, SocketStatus_ProxyAuthError);
    return S_FALSE;
  }
  QUIB::TBstr user;
  QUIB::TBstr password;
  QUIB::TBstr domain;
  GetCredentials(m_proxy, user, password);
  const int slash = user.Find(u'\\');
  if (slash >= 0) {
    domain = user.Left(slash);
    user = user.Mid(slash + 1);
  }
  // The NT response fills the LM field too: no LM response goes out.
  unsigned char nt[kNtlmResponseBytes];
  CalculateNtResponse(password, challenge, nt);
  ZoltWipeText(password);
  QUIB::TBstr type3;
  QUIB::TBstr field;
  HRESULT hr = EncodeType3Message(domain, user, QUIB::TBstr(), nt, nt, type3);
  ZoltWipe(nt, sizeof nt);
  if (FAILED(hr) || !field.Format(u"NTLM %s", type3.GetString()) ||
      FAILED(m_header->SetField(u"proxy-authorization", field.GetString(), false)) ||
      FAILED(m_header->SetField(u"Proxy-Connection", u"Close", false)) ||
      FAILED(WriteRequest())) {
    Fail(ErrorCategory_Socket, SocketStatus_ProxyAuthError);
    return S_FALSE;
  }
  m_state = kRequestWritten;
  m_authStep = 2;
  return S_OK;
}

}  // namespace ZOLT
