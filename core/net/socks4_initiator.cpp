/*
 * Opens a SOCKS4 tunnel with a single request and a single fixed-size answer. EstablishConnection
 * checks the destination and user id, builds the whole request in a fresh buffer and passes it to
 * the owner. ProcessResponse then looks at the bytes received and gives a verdict once the whole
 * answer is in. SetOwner has to come before EstablishConnection, and the user id from Init is read
 * when the request is built.
 */
#include "core/net/socks4_initiator.h"

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/net/proxy_text.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TSocks4Initiator)

namespace {
constexpr uint32_t kSocks4aAddress = 1;  // 0.0.0.1: the name follows the user id
constexpr int32_t kReplyBytes = 8;
}  // namespace

HRESULT TSocks4Initiator::SetOwner(IProxyInitiatorOwner* owner) {
  // Kept raw, without a reference, so the owner must outlive its use here.
  m_owner = owner;
  return S_OK;
}

HRESULT TSocks4Initiator::Init(const char16_t* user) {
  m_user = user;
  return S_OK;
}

HRESULT TSocks4Initiator::EstablishConnection(const char16_t* host, int32_t port) {
  if (!m_owner) return E_UNEXPECTED;
  if (!host || !*host || !IsWirePort(port) || !FitsSocksField(host) ||
      !FitsSocksField(m_user.GetString()))
    return E_INVALIDARG;
  uint32_t address = 0;
  const bool byName = !ParseDottedAddress(host, &address);
  KVET::CComPtr<IBuffer> request;
  HRESULT hr =
      DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(&request));
  if (SUCCEEDED(hr)) hr = request->PutU08(4);
  if (SUCCEEDED(hr)) hr = request->PutU08(1);  // CONNECT
  if (SUCCEEDED(hr)) hr = request->PutU16(static_cast<uint16_t>(port));
  if (SUCCEEDED(hr)) hr = request->PutU32(byName ? kSocks4aAddress : address);
  if (SUCCEEDED(hr)) hr = request->PutStringData(m_user.GetString(), nullptr);
  if (SUCCEEDED(hr)) hr = request->PutU08(0);
  if (SUCCEEDED(hr) && byName) hr = request->PutStringData(host, nullptr);
  if (SUCCEEDED(hr) && byName) hr = request->PutU08(0);
  if (FAILED(hr) || FAILED(m_owner->SendRequest(request))) return E_FAIL;
  return S_OK;
}

HRESULT TSocks4Initiator::ProcessResponse(IBuffer* reply, SocketStatus* /*status*/) {
  int32_t remaining = 0;
  if (!reply || FAILED(reply->GetRemainingBytes(&remaining))) return E_UNEXPECTED;
  // Nothing is consumed yet: with 5 of the 8 bytes in, the next call still starts at the first
  // one.
  if (remaining < kReplyBytes) return S_FALSE;
  uint8_t version = 0, code = 0;
  uint16_t boundPort = 0;
  uint32_t boundAddress = 0;
  reply->GetU08(&version);
  reply->GetU08(&code);
  reply->GetU16(&boundPort);
  reply->GetU32(&boundAddress);
  // The other fields are read only to move the cursor past the reply (1 + 1 + 2 + 4 bytes).
  return code == kGranted ? S_OK : E_FAIL;
}

}  // namespace ZOLT
