/*
 * Runs the configuration exchange of a service at start-up, keeps the certificate and disclaimer
 * it yields, and sends chat keys through the same service. OnStartup sends the request,
 * OnKemoArrival passes the answer to HandleConfiguration, and that reports StartupComplete to the
 * service. m_configured opens the two getters once an answer has been read; m_started, set by
 * OnFinalStartup, opens SendChatKey. Going offline closes both gates, so the exchange has to run
 * again on the next connection.
 */
#include "core/messaging/gateway_manager.h"

#include "core/component/object_map.h"
#include "core/net/error.h"
#include "core/net/kemo.h"
#include "core/security/cert_chain.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TGatewayManager)

namespace {

constexpr uint16_t kError = 0x01;
constexpr uint16_t kRequestConfiguration = 0x02;
constexpr uint16_t kConfiguration = 0x03;
constexpr uint16_t kChatKey = 0x04;

constexpr int32_t kTagCertificate = 1;
constexpr int32_t kTagDisclaimer = 2;
constexpr int32_t kTagChain = 3;
// Used inside the nested block of the disclaimer value, so its 1 does not clash with
// kTagCertificate in the outer block.
constexpr int32_t kTagDisclaimerMessage = 1;

}  // namespace

HRESULT TGatewayManager::Init(ISession* session, IService* service) {
  if (!service) return E_POINTER;
  m_session = session;
  m_service = service;
  return service->SetOwner(static_cast<IServiceOwner*>(this));
}

HRESULT TGatewayManager::GetCertificate(IX509Certificate** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // E_UNEXPECTED means no configuration has been read yet; E_FAIL below means one was read but
  // gave no usable certificate.
  if (!m_configured) return E_UNEXPECTED;
  if (!m_certificate) return E_FAIL;
  *out = m_certificate;
  (*out)->AddRef();
  return S_OK;
}

HRESULT TGatewayManager::GetDisclaimerMessage(IIm** out, int32_t* kind, int32_t* value) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_configured) return E_UNEXPECTED;
  if (!m_disclaimer) return E_FAIL;
  *out = m_disclaimer;
  (*out)->AddRef();
  // Both numbers are optional for the caller and are written only on success.
  if (kind) *kind = m_disclaimerKind;
  if (value) *value = m_disclaimerValue;
  return S_OK;
}

HRESULT TGatewayManager::SendChatKey(IChatRoom* room, IX509Certificate* signer) {
  if (!m_started || !m_service) return E_UNEXPECTED;
  if (!room || !m_certificate) return E_FAIL;
  KVET::CComPtr<IBuffer> payload;
  // The payload is the U16 1 followed by what the room writes for its id and key, so this order is
  // part of the format.
  if (FAILED(CreateKemoPayload(&payload)) || FAILED(payload->PutU16(1)) ||
      FAILED(room->DumpPrefixedIdAndKey(payload, signer, m_certificate))) {
    return E_FAIL;
  }
  return m_service->SendKemo(kChatKey, payload, nullptr);
}

HRESULT TGatewayManager::OnStartup(IService* service, bool) {
  // Cleared before the request goes out, so SendChatKey refuses until OnFinalStartup runs again.
  m_started = false;
  KVET::CComPtr<IBuffer> payload;
  if (!service || FAILED(CreateKemoPayload(&payload)) ||
      FAILED(service->SendKemoEx(kRequestConfiguration, payload, nullptr, false, true))) {
    return E_FAIL;
  }
  return S_FALSE;  // start-up ends with the configuration answer
}

HRESULT TGatewayManager::OnFinalStartup(IService*, bool) {
  m_started = true;
  return S_OK;
}

HRESULT TGatewayManager::OnStateChange(IService*, ConnectionState state, IError*) {
  if (state == ConnectionState_Offline) {
    m_started = false;
    m_configured = false;
    m_certificate.Release();
  }
  return S_OK;
}

HRESULT TGatewayManager::OnKemoArrival(IService*, uint16_t subtype, IBuffer* payload, uint16_t,
                                       IUnknown*, bool) {
  if (!payload) return E_POINTER;
  if (subtype == kError) {
    KVET::CComPtr<IError> error;
    KemoMakeError(payload, &error);
    return S_OK;
  }
  if (subtype == kConfiguration) return HandleConfiguration(payload);
  return S_OK;
}

HRESULT TGatewayManager::HandleConfiguration(IBuffer* payload) {
  // Dropped before parsing, so an unreadable answer cannot leave the previous certificate in use.
  m_certificate.Release();
  KVET::CComPtr<ITlvBlock> block;
  if (FAILED(payload->GetTlvBlock(&block)) || !block) return E_FAIL;
  KVET::CComPtr<IX509Certificate> certificate;
  // A missing or bad certificate does not stop start-up; m_certificate just stays null.
  if (SUCCEEDED(KemoMakeObject(CLSID_X509Certificate, block, kTagCertificate, 0,
                               IID_IX509Certificate, reinterpret_cast<void**>(&certificate)))) {
    m_certificate = certificate;
  }
  KVET::CComPtr<IObjectList> chain;
  // The chain is optional too. Its links are cached one by one and not kept here, and an entry
  // without the certificate interface is skipped.
  if (block->IsTagPresent(kTagChain) == S_OK && SUCCEEDED(MakeCertChain(block, kTagChain, &chain))) {
    int32_t count = 0;
    chain->GetCount(&count);
    for (int32_t i = 0; i < count; ++i) {
      KVET::CComPtr<IX509Certificate> link;
      if (SUCCEEDED(chain->GetObjectWithInterface(i, IID_IX509Certificate,
                                                  reinterpret_cast<void**>(&link))) &&
          link) {
        link->Cache();
      }
    }
  }
  ReadDisclaimer(block);
  // Set before StartupComplete, so code that runs inside that call can already use the getters.
  m_configured = true;
  if (m_service) m_service->StartupComplete();
  return S_OK;
}

void TGatewayManager::ReadDisclaimer(ITlvBlock* block) {
  KVET::CComPtr<IBuffer> value;
  if (FAILED(block->GetValueAsBuffer(kTagDisclaimer, &value)) || !value) return;
  // The value holds a U16 kind, a U32 number and a count-prefixed block with the message. All go
  // into locals first, so a malformed value changes none of the three members.
  uint16_t kind = 0;
  uint32_t number = 0;
  KVET::CComPtr<ITlvBlock> items;
  KVET::CComPtr<IIm> message;
  if (FAILED(value->GetU16(&kind)) || FAILED(value->GetU32(&number)) ||
      FAILED(value->GetCountPrefixedTlvBlock(&items)) || !items ||
      FAILED(KemoMakeObject(CLSID_Im, items, kTagDisclaimerMessage, 1, IID_IIm,
                            reinterpret_cast<void**>(&message))) ||
      !message) {
    return;
  }
  m_disclaimer = message;
  m_disclaimerKind = kind;
  m_disclaimerValue = static_cast<int32_t>(number);
}

}  // namespace ZOLT
