/*
 * Keeps the parts of a service ticket and writes them out as one block of bytes. Buffers are
 * copied on the way in and out, so callers do not share them with the ticket. Dump needs a ticket
 * and a service name first; it has DumpInto write the main fields and PutServerTlvs the optional
 * ones. The first server data buffer has two views: SetServerData and GetServerData treat it as
 * raw bytes, while SetEmbeddedData and GetEmbeddedData add and strip an 8-byte header.
 */
#include "core/signon/service_ticket.h"

#include "core/component/object_map.h"
#include "core/net/kemo.h"
#include "runtime/alloc_string.h"

using KVET::CComPtr;

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TServiceTicket)

namespace {

// Realm written (and kept) when none was set.
constexpr char16_t kDefaultRealm[] = u"ZUK";
// Server data 1 made by SetEmbeddedData starts with U32 0 and S32 0.
constexpr int32_t kEmbeddedHeader = 8;
constexpr uint16_t kTlvServerData = 1;
constexpr uint16_t kTlvNonce = 2;

// A copy of source in slot (copy on write: the caller's later changes do not reach it).
HRESULT CopyIn(IBuffer* source, CComPtr<IBuffer>& slot) {
  CComPtr<IBuffer> copy;
  // A null source is valid and clears the slot. When the clone fails, the slot keeps its old
  // buffer.
  if (source && source->Clone(&copy) != S_OK) return E_FAIL;
  slot = copy;
  return S_OK;
}

// A copy of what slot holds, for the caller; E_UNEXPECTED when it holds nothing.
HRESULT CopyOut(IBuffer* slot, IBuffer** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!slot) return E_UNEXPECTED;
  return slot->Clone(out) == S_OK ? S_OK : E_FAIL;
}

// The same for an optional out: nothing held leaves it null.
HRESULT CopyOptional(IBuffer* slot, IBuffer** out) {
  if (!out) return S_OK;
  *out = nullptr;
  return slot ? CopyOut(slot, out) : S_OK;
}

HRESULT NewString(const QUIB::TBstr& text, char16_t** out) {
  if (!out) return E_POINTER;
  *out = QuibAllocString(text.GetString());
  return *out ? S_OK : E_OUTOFMEMORY;
}

int32_t TotalOf(IBuffer* buffer) {
  int32_t total = 0;
  return buffer && buffer->GetTotalBytes(&total) == S_OK ? total : 0;
}

}  // namespace

HRESULT TServiceTicket::Init(const char16_t* serviceName, const char16_t* screenName) {
  if (!serviceName || !*serviceName) return E_INVALIDARG;
  if (!m_serviceName.TryAssign(serviceName)) return E_OUTOFMEMORY;
  if (!m_screenName.TryAssign(screenName)) return E_OUTOFMEMORY;
  return S_OK;
}

HRESULT TServiceTicket::SetTicket(IBuffer* ticket) { return CopyIn(ticket, m_ticket); }

HRESULT TServiceTicket::GetTicket(IBuffer** out) { return CopyOut(m_ticket, out); }

HRESULT TServiceTicket::SetClientAuthenticator(IBuffer* authenticator) {
  return CopyIn(authenticator, m_clientAuthenticator);
}

HRESULT TServiceTicket::GetClientAuthenticator(IBuffer** out) {
  return CopyOut(m_clientAuthenticator, out);
}

HRESULT TServiceTicket::GetServiceName(char16_t** out) { return NewString(m_serviceName, out); }

HRESULT TServiceTicket::GetScreenName(char16_t** out) { return NewString(m_screenName, out); }

HRESULT TServiceTicket::SetRealm(const char16_t* realm) {
  if (!m_realm.TryAssign(realm)) return E_OUTOFMEMORY;
  return S_OK;
}

HRESULT TServiceTicket::GetRealm(char16_t** out) { return NewString(m_realm, out); }

HRESULT TServiceTicket::SetEmbeddedData(IBuffer* data, IBuffer* extra) {
  CComPtr<IBuffer> first;
  // Null data clears the first server data, unlike in SetServerData, where null keeps it.
  if (data) {
    // The header is 4 + 4 zero bytes, so 10 bytes of data are stored as 18. The cursor goes back
    // to 0 for later readers.
    if (CreateBuffer(&first) != S_OK || first->PutU32(0) != S_OK || first->PutS32(0) != S_OK ||
        first->PutBuffer(data) != S_OK || first->SetPosition(0) != S_OK) {
      return E_FAIL;
    }
  }
  CComPtr<IBuffer> second;
  if (CopyIn(extra, second) != S_OK) return E_FAIL;
  // The members change only once both new buffers are ready, so a failure leaves the old pair in
  // place.
  m_serverData1 = first;
  m_serverData2 = second;
  return S_OK;
}

HRESULT TServiceTicket::GetEmbeddedData(IBuffer** data, IBuffer** extra) {
  if (data) *data = nullptr;
  if (extra) *extra = nullptr;
  CComPtr<IBuffer> first;
  if (data && m_serverData1) {
    // Server data that came from the host may be shorter than the embedded header.
    const int32_t n = TotalOf(m_serverData1) - kEmbeddedHeader;
    // 18 stored bytes leave 10 and exactly 8 leave 0, but 5 give -3 and are refused before the
    // cursor is moved.
    if (n < 0) return E_FAIL;
    CComPtr<IBuffer> view;
    if (m_serverData1->SetPosition(kEmbeddedHeader) != S_OK ||
        m_serverData1->GetBuffer(n, &view) != S_OK || CreateBuffer(&first) != S_OK ||
        first->PutBuffer(view) != S_OK || first->SetPosition(0) != S_OK) {
      // The read works on the stored buffer itself, so its cursor is set back to 0 on failure as
      // well as on success.
      m_serverData1->SetPosition(0);
      return E_FAIL;
    }
    m_serverData1->SetPosition(0);
  }
  CComPtr<IBuffer> second;
  if (CopyOptional(m_serverData2, extra ? &second : nullptr) != S_OK) return E_FAIL;
  // Handed over only now that both copies have succeeded; after a failure the outs stay null.
  // Detach passes the reference to the caller.
  if (data) *data = first.Detach();
  if (extra) *extra = second.Detach();
  return S_OK;
}

HRESULT TServiceTicket::GetServerAuthenticator(IBuffer** out, int32_t* kind) {
  if (!out || !kind) return E_POINTER;
  // The kind is reported as 0 unless the copy succeeds.
  const HRESULT hr = CopyOut(m_serverAuthenticator, out);
  *kind = hr == S_OK ? m_serverAuthenticatorKind : 0;
  return hr;
}

HRESULT TServiceTicket::SetServerAddress(const char16_t* host, int32_t port) {
  if (!host || !*host) return E_UNEXPECTED;
  if (!m_serverHost.TryAssign(host)) return E_OUTOFMEMORY;
  m_serverPort = port;
  return S_OK;
}

HRESULT TServiceTicket::GetServerAddress(char16_t** host, int32_t* port) {
  if (!host || !port) return E_POINTER;
  *host = nullptr;
  *port = 0;
  // An empty host means that no address was set, since SetServerAddress refuses an empty one.
  if (m_serverHost.IsEmpty()) return E_UNEXPECTED;
  *port = m_serverPort;
  return NewString(m_serverHost, host);
}

// Session key, times and options are not held here: the six methods from here to GetOptions return
// E_NOTIMPL and leave their arguments untouched.
HRESULT TServiceTicket::SetSessionKey(uint8_t, IBuffer*) { return E_NOTIMPL; }

HRESULT TServiceTicket::GetSessionKey(uint8_t*, IBuffer**) { return E_NOTIMPL; }

HRESULT TServiceTicket::SetTimes(const ServiceTicketTimes*) { return E_NOTIMPL; }

HRESULT TServiceTicket::GetTimes(ServiceTicketTimes*) { return E_NOTIMPL; }

HRESULT TServiceTicket::SetOptions(ITlvBlock*) { return E_NOTIMPL; }

HRESULT TServiceTicket::GetOptions(ITlvBlock**) { return E_NOTIMPL; }

HRESULT TServiceTicket::SetNonce(IBuffer* nonce) { return CopyIn(nonce, m_nonce); }

HRESULT TServiceTicket::GetNonce(IBuffer** out) { return CopyOut(m_nonce, out); }

HRESULT TServiceTicket::SetServerAuthenticator(IBuffer* authenticator, int32_t kind) {
  if (kind != 1 && kind != 2) return E_INVALIDARG;
  if (CopyIn(authenticator, m_serverAuthenticator) != S_OK) return E_FAIL;
  // Set after the copy, so a failed copy leaves the old buffer together with its old kind.
  m_serverAuthenticatorKind = kind;
  return S_OK;
}

HRESULT TServiceTicket::SetServerData(IBuffer* first, IBuffer* second) {
  // Starting from the current buffers makes a null argument mean "keep", so one buffer can be
  // replaced without touching the other.
  CComPtr<IBuffer> one = m_serverData1;
  CComPtr<IBuffer> two = m_serverData2;
  if ((first && CopyIn(first, one) != S_OK) || (second && CopyIn(second, two) != S_OK)) {
    return E_FAIL;
  }
  m_serverData1 = one;
  m_serverData2 = two;
  return S_OK;
}

HRESULT TServiceTicket::GetServerData(IBuffer** first, IBuffer** second) {
  CComPtr<IBuffer> one;
  CComPtr<IBuffer> two;
  if (CopyOptional(m_serverData1, first ? &one : nullptr) != S_OK ||
      CopyOptional(m_serverData2, second ? &two : nullptr) != S_OK) {
    return E_FAIL;
  }
  if (first) *first = one.Detach();
  if (second) *second = two.Detach();
  return S_OK;
}

HRESULT TServiceTicket::Load(IBuffer*, int32_t) { return E_NOTIMPL; }

// Written whole or not at all: the body is built apart, then appended at the cursor.
HRESULT TServiceTicket::Dump(IBuffer* buffer, int32_t /*kind*/) {
  if (!buffer) return E_POINTER;
  if (!m_ticket || m_serviceName.IsEmpty()) return E_UNEXPECTED;
  CComPtr<IBuffer> body;
  if (CreateBuffer(&body) != S_OK) return E_FAIL;
  const HRESULT hr = DumpInto(body);
  if (FAILED(hr)) return hr;
  return buffer->PutBuffer(body) == S_OK ? S_OK : E_FAIL;
}

// The order of the writes is the layout of the block: ticket, client authenticator, realm, service
// name, screen name, mutual authentication byte, then the counted TLVs. Moving a write changes the
// format.
HRESULT TServiceTicket::DumpInto(IBuffer* body) {
  if (m_realm.IsEmpty() && !m_realm.TryAssign(kDefaultRealm)) return E_OUTOFMEMORY;
  bool ok = body->PutBuffer(m_ticket) == S_OK;
  if (ok && m_clientAuthenticator) {
    ok = body->PutBuffer(m_clientAuthenticator) == S_OK;
  } else if (ok) {
    // Four zero bytes take the place of a missing client authenticator.
    ok = body->PutU16(0) == S_OK && body->PutU16(0) == S_OK;
  }
  ok = ok && body->PutString(m_realm.GetString()) == S_OK &&
       body->PutString(m_serviceName.GetString()) == S_OK &&
       body->PutString(m_screenName.GetString()) == S_OK &&
       body->PutU08((m_flags & ServiceTicketAgentFlags_MutualAuth) ? 1 : 0) == S_OK;
  if (!ok) return E_FAIL;
  return PutServerTlvs(body);
}

HRESULT TServiceTicket::PutServerTlvs(IBuffer* body) {
  // The count goes out before the TLVs and must match what follows: a nonce without server data
  // gives 1 and a single TLV of type 2. Another optional TLV would have to be counted here too.
  const uint16_t count = (m_serverData1 ? 1 : 0) + (m_nonce ? 1 : 0);
  if (body->PutU16(count) != S_OK) return E_FAIL;
  HRESULT hr = S_OK;
  if (m_serverData1) hr = KemoPutBufferTlv(body, kTlvServerData, m_serverData1);
  if (SUCCEEDED(hr) && m_nonce) hr = KemoPutBufferTlv(body, kTlvNonce, m_nonce);
  return FAILED(hr) ? hr : S_OK;
}

}  // namespace ZOLT
