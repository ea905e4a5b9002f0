/*
 * Runs the relay server's opening handshake once the proxied socket has reached that server.
 * EstablishConnection sends a single request built from the socket's name, cookie and service, and
 * ProcessResponse is then fed the reply stream through ParseReply, which keeps its place between
 * calls in m_expectBody and m_length. A listening socket first gets an acknowledge with its
 * relayed address and goes on waiting; a ready ends the handshake on either side. Bind and
 * SetOwner must come before EstablishConnection.
 */
#include "core/peer/kuv_initiator.h"

#include "core/net/kemo.h"
#include "core/net/kemo_header.h"
#include "core/peer/kuv_descriptor.h"
#include "core/peer/peer_address.h"
#include "core/peer/proxied_rendezvous_socket.h"

namespace ZOLT {

namespace {

constexpr uint16_t kServiceTlv = 1;
constexpr uint16_t kErrorDetailTlv = 8;
constexpr uint16_t kRetryRequested = 0xFF00;
constexpr uint16_t kErrorRetry = 13;

// The error reply: U16 code, and for code 13 a TLV block whose TLV 8 may ask for a new
// relayed proposal.
void ReadError(IBuffer* body, SocketStatus* status) {
  // Status changes only for code 13 with the retry detail; otherwise the caller's value stays.
  // ParseReply returns E_FAIL in both cases.
  uint16_t code = 0;
  if (FAILED(body->GetU16(&code)) || code != kErrorRetry) return;
  KVET::CComPtr<ITlvBlock> block;
  uint32_t detail = 0;
  if (SUCCEEDED(body->GetTlvBlock(&block)) &&
      SUCCEEDED(block->GetValueAsUnsignedInteger(kErrorDetailTlv, &detail)) &&
      detail == kRetryRequested && status)
    *status = SocketStatus_RelayRetry;
}

}  // namespace

void TKuvInitiator::Bind(TKuvDescriptor* descriptor) {
  // Both members point to the same object: m_descriptor owns a reference, while m_kuv is the typed
  // view needed for Socket().
  m_kuv = descriptor;
  m_descriptor = descriptor;
}

HRESULT TKuvInitiator::SetOwner(IProxyInitiatorOwner* owner) {
  m_owner = owner;
  return S_OK;
}

HRESULT TKuvInitiator::EstablishConnection(const char16_t* /*host*/, int32_t port) {
  if (!m_owner) return E_UNEXPECTED;
  TProxiedRendezvousSocket* socket = m_kuv ? m_kuv->Socket() : nullptr;
  if (!socket) return E_FAIL;
  const bool listen = socket->Listening();
  KVET::CComPtr<IBuffer> request;
  if (FAILED(CreateBuffer(&request))) return E_FAIL;
  // Placeholder for the length, which is known only after the variable-sized name and the TLV are
  // written.
  HRESULT hr = request->PutU16(0);
  if (SUCCEEDED(hr)) hr = request->PutU16(kFamily);
  if (SUCCEEDED(hr)) hr = request->PutU16(listen ? kListen : kConnect);
  if (SUCCEEDED(hr)) hr = request->PutU16(0);
  if (SUCCEEDED(hr)) hr = request->PutU32(0);
  if (SUCCEEDED(hr)) hr = request->PutUtf8Name(socket->UserName().GetString());
  if (SUCCEEDED(hr) && !listen) hr = request->PutU16(static_cast<uint16_t>(port));
  if (SUCCEEDED(hr))
    hr = request->PutBlock(sizeof(tagKemoCookie), socket->Cookie().bytes);
  if (SUCCEEDED(hr)) hr = KemoPutUuidTlv(request, kServiceTlv, socket->Service());
  int32_t total = 0;
  if (SUCCEEDED(hr)) hr = request->GetTotalBytes(&total);
  // The length does not count its own two bytes: a request of 60 bytes stores 58 at position 0.
  if (SUCCEEDED(hr)) hr = request->PutU16AtPosition(0, static_cast<uint16_t>(total - 2));
  if (FAILED(hr)) return E_FAIL;
  // The parser starts each connection by expecting a length.
  m_expectBody = false;
  m_length = 0;
  return m_owner->SendRequest(request);
}

HRESULT TKuvInitiator::ParseReply(IBuffer* reply, bool* expectBody, uint16_t* length,
                                  SKuvReply* out, SocketStatus* status) {
  if (!reply) return S_FALSE;
  int32_t remaining = 0;
  if (FAILED(reply->GetRemainingBytes(&remaining))) return E_FAIL;
  if (!*expectBody) {
    if (remaining < 2 || FAILED(reply->GetU16(length))) return S_FALSE;
    *expectBody = true;
    // Reading the length ends this call even if the body has already arrived; the body is taken by
    // the next one.
    return S_FALSE;
  }
  // Nothing is consumed here, so with a length of 20 and 12 bytes present the next call finds the
  // same bytes again.
  if (remaining < *length) return S_FALSE;
  KVET::CComPtr<IBuffer> body;
  if (FAILED(reply->GetBuffer(*length, &body))) return E_FAIL;
  *expectBody = false;
  TKemoHeader header;
  if (FAILED(header.Load(body)) || header.group != kFamily) return E_FAIL;
  out->command = header.type;
  switch (header.type) {
    case kError:
      ReadError(body, status);
      return E_FAIL;
    case kAcknowledge: {
      uint32_t address = 0;
      if (FAILED(body->GetU16(&out->port)) || FAILED(body->GetU32(&address))) return E_FAIL;
      out->host = PeerFormatDotted(address);
      return S_OK;
    }
    case kReady:
      return S_OK;
    default:
      return E_FAIL;
  }
}

// An acknowledge on the listening side names the relayed address; ready opens the leg.
HRESULT TKuvInitiator::ProcessResponse(IBuffer* reply, SocketStatus* status) {
  SKuvReply parsed;
  HRESULT hr = ParseReply(reply, &m_expectBody, &m_length, &parsed, status);
  if (hr != S_OK) return hr;
  if (parsed.command == kReady) return S_OK;
  TProxiedRendezvousSocket* socket = m_kuv ? m_kuv->Socket() : nullptr;
  // Only a listening socket may be given an address; an acknowledge on the connecting side fails
  // the handshake.
  if (!socket || !socket->Listening()) return E_FAIL;
  // ReportListening can run code that lets go of the socket, so a reference is held across it. The
  // address is set first so that it is already there when the report goes out.
  KVET::CComPtr<IProxiedRendezvousSocket> hold(socket);
  socket->SetRelayedAddress(parsed.host.GetString(), parsed.port);
  socket->ReportListening();
  return S_FALSE;
}

}  // namespace ZOLT
