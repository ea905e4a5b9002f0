/*
 * Asks an HTTP proxy to open a connection to a destination and judges its answer. SetOwner and
 * Init come before EstablishConnection, which builds the whole request in one buffer and hands it
 * to the owner's SendRequest. Reply bytes then go through ProcessResponse, as often as needed:
 * S_FALSE asks for more, and the final result comes from the status line. The count of matched
 * header-end characters is the only parsing state carried between those calls.
 */
#include "core/net/https_initiator.h"

#include <string.h>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/net/proxy_text.h"
#include "runtime/base64.h"
#include "runtime/encoding.h"
#include "runtime/memory.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(THttpsInitiator)

namespace {

constexpr uint16_t kHeaderEnd = 4;  // CR LF CR LF

HRESULT PutLine(IBuffer* request, const QUIB::TBstr& line) {
  return request->PutStringData(line.GetString(), nullptr);
}

// Memory that held a secret is cleared before it goes back.
void Wipe(void* block, size_t size) {
  // Writing through a volatile pointer keeps the compiler from dropping stores to memory that is
  // freed right afterwards.
  volatile uint8_t* p = static_cast<volatile uint8_t*>(block);
  for (size_t i = 0; i < size; ++i) p[i] = 0;
}

void FreeSecret(void* block, size_t size) {
  // Null is accepted so that a failed allocation can take the same cleanup path as a good one.
  if (!block) return;
  Wipe(block, size);
  QuibMemFree(block);
}

}  // namespace

HRESULT THttpsInitiator::SetOwner(IProxyInitiatorOwner* owner) {
  // A raw pointer without a reference: the owner has to outlive its use here or set null first.
  m_owner = owner;
  return S_OK;
}

HRESULT THttpsInitiator::Init(const char16_t* user, const char16_t* password,
                              const char16_t* userAgent) {
  m_user = user;
  m_password = password;
  m_userAgent = userAgent;
  return S_OK;
}

HRESULT THttpsInitiator::EstablishConnection(const char16_t* host, int32_t port) {
  if (!m_owner) return E_UNEXPECTED;
  if (!host || !*host || !IsWirePort(port) || !IsHeaderText(host, true) ||
      !IsHeaderText(m_userAgent.GetString(), true) || !IsHeaderText(m_user.GetString(), false) ||
      !IsHeaderText(m_password.GetString(), false))
    return E_INVALIDARG;
  KVET::CComPtr<IBuffer> request;
  HRESULT hr =
      DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(&request));
  QUIB::TBstr line;
  if (SUCCEEDED(hr) && !line.Format(u"CONNECT %s:%d HTTP/1.0\r\n", host, port)) hr = E_OUTOFMEMORY;
  if (SUCCEEDED(hr)) hr = PutLine(request, line);
  if (SUCCEEDED(hr) && !m_userAgent.IsEmpty()) {
    if (!line.Format(u"User-agent: %s\r\n", m_userAgent.GetString())) hr = E_OUTOFMEMORY;
    if (SUCCEEDED(hr)) hr = PutLine(request, line);
  }
  if (SUCCEEDED(hr) && !m_user.IsEmpty()) hr = PutCredentials(request);
  if (SUCCEEDED(hr)) hr = request->PutStringData(u"\r\n", nullptr);
  // Out of memory is reported as such; other failures, a refused SendRequest included, become
  // E_FAIL.
  if (hr == E_OUTOFMEMORY) return hr;
  if (FAILED(hr) || FAILED(m_owner->SendRequest(request))) return E_FAIL;
  m_matched = 0;
  return S_OK;
}

// "user:password" in the system encoding, as Base64, in both credential lines.
HRESULT THttpsInitiator::PutCredentials(IBuffer* request) {
  const QUIB::TConvertFromUcs2 user(m_user.GetString(), QUIB::kSystemEncoding);
  const QUIB::TConvertFromUcs2 password(m_password.GetString(), QUIB::kSystemEncoding);
  const size_t plainSize = static_cast<size_t>(user.m_length) + 1 + password.m_length;
  // Four characters for each started group of three bytes, plus the terminator. User "ab" and
  // password "cd" make 5 plain bytes with the colon, so 4 * (7 / 3) + 1 = 9 units.
  const size_t textUnits = 4 * ((plainSize + 2) / 3) + 1;
  auto* plain = static_cast<unsigned char*>(QuibMemAlloc(plainSize));
  auto* text = static_cast<char16_t*>(QuibMemAlloc(textUnits * sizeof(char16_t)));
  HRESULT hr = plain && text ? S_OK : E_OUTOFMEMORY;
  if (SUCCEEDED(hr)) {
    memcpy(plain, user.m_bytes, static_cast<size_t>(user.m_length));
    plain[user.m_length] = ':';
    memcpy(plain + user.m_length + 1, password.m_bytes, static_cast<size_t>(password.m_length));
    if (QuibBinToBase64(plain, static_cast<int>(plainSize), text, static_cast<int>(textUnits)) == 0)
      hr = E_OUTOFMEMORY;
  }
  FreeSecret(plain, plainSize);
  // The converter holds its own plain copy of the password, which has to be cleared while the
  // converter still exists.
  Wipe(password.m_bytes, static_cast<size_t>(password.m_length));
  QUIB::TBstr line;
  for (const char16_t* name : {u"Authorization", u"Proxy-authorization"}) {
    if (SUCCEEDED(hr) && !line.Format(u"%s: Basic %s\r\n", name, text)) hr = E_OUTOFMEMORY;
    if (SUCCEEDED(hr)) hr = PutLine(request, line);
  }
  // The encoded text gives the password away as easily as the plain one, so it is wiped too, on
  // failure as well.
  FreeSecret(text, textUnits * sizeof(char16_t));
  return hr;
}

HRESULT THttpsInitiator::ProcessResponse(IBuffer* reply, SocketStatus* /*status*/) {
  if (!reply) return E_UNEXPECTED;
  while (m_matched < kHeaderEnd && reply->AtEndOfBuffer() == S_FALSE) {
    uint8_t byte = 0;
    if (FAILED(reply->GetU08(&byte))) return E_UNEXPECTED;
    // An even count waits for CR, an odd one for LF. After "CR LF" the count is 2; a letter then
    // sets it back to 0, because the line break only ended a header line.
    const uint8_t expected = (m_matched % 2 == 0) ? '\r' : '\n';
    m_matched = byte == expected ? static_cast<uint16_t>(m_matched + 1) : 0;
  }
  // The count stays in the member, so a header end split between two reads is still found.
  if (m_matched < kHeaderEnd) return S_FALSE;
  int32_t headerEnd = 0;
  if (FAILED(reply->GetPosition(&headerEnd))) return E_UNEXPECTED;
  // The status is read by absolute position from 0, so the reply has to keep the bytes of earlier
  // calls until the header is complete.
  HRESULT hr = ReadStatus(reply, headerEnd);
  reply->SetPosition(headerEnd);
  return hr;
}

// The status line: up to the first space, further spaces, then three digits.
HRESULT THttpsInitiator::ReadStatus(IBuffer* reply, int32_t headerEnd) {
  int32_t position = 0;
  uint8_t byte = 0;
  while (position < headerEnd && SUCCEEDED(reply->GetU08AtPosition(position, &byte)) && byte != ' ')
    ++position;
  while (position < headerEnd && SUCCEEDED(reply->GetU08AtPosition(position, &byte)) && byte == ' ')
    ++position;
  // For "HTTP/1.0 200 OK" the first loop stops at position 8, the second at 9, and the digits
  // build 2, 20, 200. A header that ends too early or has another character here gives E_FAIL.
  int status = 0;
  for (int i = 0; i < 3; ++i, ++position) {
    if (position >= headerEnd || FAILED(reply->GetU08AtPosition(position, &byte)) || byte < '0' ||
        byte > '9')
      return E_FAIL;
    status = status * 10 + (byte - '0');
  }
  if (status == 200) return S_OK;
  return status == 401 || status == 407 ? E_ACCESSDENIED : E_FAIL;
}

}  // namespace ZOLT
