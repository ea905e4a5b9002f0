/*
 * Keeps the client's alert settings, sends them to the alert service and passes incoming alerts on
 * to the listeners. Capabilities, display settings and subscriptions are stored in any state but
 * sent at once only while m_started is true; otherwise OnFinalStartup sends what has been stored.
 * OnStartup and going offline clear that flag. Acknowledgements and interactive alerts aren't
 * stored and go straight to the service. Incoming commands are split by subtype:
 * HandleNotification leaves the parsing to TAlertNotification, while HandleInteractive reads its
 * block itself.
 */
#include "core/messaging/alert_manager.h"

#include "core/component/object_map.h"
#include "core/messaging/alert_notification.h"
#include "core/net/kemo.h"
#include "interfaces/dwem_api.h"
#include "runtime/bstr.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TAlertManager)

namespace {

constexpr uint16_t kCapabilities = 0x06;
constexpr uint16_t kNotification = 0x07;
constexpr uint16_t kSubscriptions = 0x12;
constexpr uint16_t kAcknowledge = 0x15;
constexpr uint16_t kDisplay = 0x16;
constexpr uint16_t kInteractive = 0x23;

constexpr uint16_t kTagSubscription = 0x0080;
// Items of the interactive alert's block. The first three are read back on arrival; 2011 is only
// written here, and listeners can look for it in the block they are given.
constexpr int32_t kTagData = 2001;
constexpr int32_t kTagValue32 = 2002;
constexpr int32_t kTagValue16 = 2003;
constexpr int32_t kTagValue16c = 2011;

HRESULT NewPayload(KVET::CComPtr<IBuffer>& payload) {
  return FAILED(CreateKemoPayload(&payload)) ? E_FAIL : S_OK;
}

// A block of its own holding the TLVs of attributes (none when null).
HRESULT CopyBlock(ITlvBlock* attributes, KVET::CComPtr<ITlvBlock>& out) {
  KVET::CComPtr<IBuffer> bytes;
  if (FAILED(CreateBuffer(&bytes))) return E_FAIL;
  if (attributes && FAILED(KemoDumpObject(attributes, bytes, 0))) return E_FAIL;
  // Writing has moved the position forward; the load has to start at the first TLV.
  bytes->SetPosition(0);
  if (FAILED(DwemCreateSimpleInstance(CLSID_TlvBlock, IID_ITlvBlock,
                                      reinterpret_cast<void**>(&out))))
    return E_FAIL;
  KVET::CComQIPtr<IBufferable, &IID_IBufferable> load(out);
  return load && SUCCEEDED(load->Load(bytes, 0)) ? S_OK : E_FAIL;
}

}  // namespace

HRESULT TAlertManager::Init(ISession* session, IService* service) {
  if (!session || !service) return E_UNEXPECTED;
  m_session = session;
  m_service = service;
  service->SetReconnect(true);
  return service->SetOwner(static_cast<IServiceOwner*>(this));
}

HRESULT TAlertManager::Connect() {
  if (!m_service) return E_UNEXPECTED;
  return m_service->Connect();
}

// The set is stored even when it can't be sent yet. Going offline releases it, so it has to be
// given again before the next final start-up.
HRESULT TAlertManager::SetNotificationCapabilities(IUuidSet* capabilities) {
  m_capabilities = capabilities;
  return m_started ? SendCapabilities(false) : S_OK;
}

// Kind 0 counts as not set: OnFinalStartup then sends no display command.
HRESULT TAlertManager::SetDisplayCapabilities(AlertDisplayCapabilities kind, uint16_t value16,
                                              uint32_t value32a, uint32_t value32b,
                                              uint32_t value32c) {
  m_displayKind = kind;
  m_display16 = value16;
  m_display32[0] = value32a;
  m_display32[1] = value32b;
  m_display32[2] = value32c;
  return m_started ? SendDisplay(false) : S_OK;
}

// The subscription is kept even if sending it fails, so a second call with the same pair returns
// S_FALSE and sends nothing; the next final start-up sends it again. Null text is the same
// subscription as empty text.
HRESULT TAlertManager::SubscribeAlert(const GUID& alertId, const char16_t* text) {
  const std::u16string value = text ? text : u"";
  for (const TSubscription& kept : m_subscriptions) {
    if (IsEqualGUID(kept.first, alertId) && kept.second == value) return S_FALSE;
  }
  m_subscriptions.emplace_back(alertId, value);
  if (!m_started) return S_OK;
  // Sends only the new pair. The pointer into the vector is good until the vector next grows,
  // which is after this call.
  return SendSubscriptions({&m_subscriptions.back()});
}

// Adds 30 bytes to the payload in a fixed order: the 16-byte id, the 32-bit value, the 8-byte
// cookie and a 16-bit zero. No context is passed, so no answer is matched to it.
HRESULT TAlertManager::AckNotification(const GUID& alertId, const tagKemoCookie& cookie,
                                       uint32_t value) {
  if (!m_service) return E_UNEXPECTED;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(NewPayload(payload)) || FAILED(payload->PutUuid(alertId)) ||
      FAILED(payload->PutU32(value)) || FAILED(payload->PutBlock(8, cookie.bytes)) ||
      FAILED(payload->PutU16(0)))
    return E_FAIL;
  return m_service->SendKemo(kAcknowledge, payload, nullptr);
}

HRESULT TAlertManager::GetNotificationCapabilities(IUuidSet** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Hands out a clone, so the caller can't change the stored set through it. With nothing stored
  // the caller gets a new set instead of null.
  if (m_capabilities) return m_capabilities->Clone(out);
  return DwemCreateSimpleInstance(CLSID_UuidSet, IID_IUuidSet, reinterpret_cast<void**>(out));
}

HRESULT TAlertManager::GetAlertSubscriptions(const GUID& alertId, IStringList** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // The list is made at the first match. With no match the result is S_FALSE and out stays null,
  // so callers have to test for more than failure.
  KVET::CComPtr<IStringList> list;
  for (const TSubscription& kept : m_subscriptions) {
    if (!IsEqualGUID(kept.first, alertId)) continue;
    if (!list && FAILED(CreateStringList(&list))) return E_OUTOFMEMORY;
    if (FAILED(list->AddString(kept.second.c_str()))) return E_OUTOFMEMORY;
  }
  if (!list) return S_FALSE;
  *out = list.Detach();
  return S_OK;
}

// The values are set on a copy of attributes: data as 2001, b as 2002, a as 2003 and c as 2011.
// The block is followed by the tail, or by a 16-bit zero when there is none.
HRESULT TAlertManager::SendInteractiveAlertNotification(IBuffer* data, uint16_t a, uint32_t b,
                                                        uint16_t c, ITlvBlock* attributes,
                                                        IBuffer* tail) {
  if (!m_service) return E_UNEXPECTED;
  KVET::CComPtr<ITlvBlock> block;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(CopyBlock(attributes, block)) || FAILED(NewPayload(payload))) return E_FAIL;
  KVET::CComPtr<IBuffer> empty;
  // The data item is written even for null data, as an empty buffer, because HandleInteractive
  // drops an alert that lacks it.
  if (!data && FAILED(CreateBuffer(&empty))) return E_FAIL;
  if (FAILED(block->SetValueAsBuffer(kTagData, data ? data : empty.Get())) ||
      FAILED(block->SetValueAsUnsignedInteger(kTagValue32, b, 4)) ||
      FAILED(block->SetValueAsUnsignedInteger(kTagValue16, a, 2)) ||
      FAILED(block->SetValueAsUnsignedInteger(kTagValue16c, c, 2)) ||
      FAILED(KemoDumpObject(block, payload, 1)))
    return E_FAIL;
  if (tail) {
    // The whole tail is sent, wherever the caller had left its position. The position is put back
    // before the result is tested, so a failed put restores it too.
    int32_t at = 0;
    tail->GetPosition(&at);
    tail->SetPosition(0);
    const HRESULT put = payload->PutBuffer(tail);
    tail->SetPosition(at);
    if (FAILED(put)) return E_FAIL;
  } else if (FAILED(payload->PutU16(0))) {
    return E_FAIL;
  }
  return m_service->SendKemo(kInteractive, payload, nullptr);
}

HRESULT TAlertManager::OnStartup(IService*, bool) {
  // Until the final start-up the setters only store; what they store is then sent from there.
  m_started = false;
  return S_OK;
}

// Sends the stored settings in the order capabilities, display, subscriptions, and stops at the
// first failure. The flag is set first, so later changes are sent at once even if one of these
// sends fails. With no subscriptions the result is S_FALSE, also when the other two were sent.
HRESULT TAlertManager::OnFinalStartup(IService*, bool) {
  m_started = true;
  int32_t capabilities = 0;
  if (m_capabilities) m_capabilities->GetCount(&capabilities);
  // Bypass is true only for the capabilities and display commands sent from here; the setters pass
  // false.
  HRESULT hr = capabilities > 0 ? SendCapabilities(true) : S_FALSE;
  if (FAILED(hr)) return hr;
  hr = m_displayKind != 0 ? SendDisplay(true) : S_FALSE;
  if (FAILED(hr)) return hr;
  if (m_subscriptions.empty()) return S_FALSE;
  std::vector<const TSubscription*> all;
  for (const TSubscription& kept : m_subscriptions) all.push_back(&kept);
  return SendSubscriptions(all);
}

HRESULT TAlertManager::SendCapabilities(bool bypass) {
  if (!m_service) return E_UNEXPECTED;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(NewPayload(payload))) return E_FAIL;
  int32_t count = 0;
  if (m_capabilities) m_capabilities->GetCount(&count);
  if (FAILED(payload->PutU16(static_cast<uint16_t>(count))) ||
      FAILED(KemoDumpObject(m_capabilities, payload, 0)))
    return E_FAIL;
  return m_service->SendKemoEx(kCapabilities, payload, nullptr, false, bypass);
}

// Adds 17 bytes: the kind in one, the 16-bit value, three 32-bit values and a 16-bit zero.
HRESULT TAlertManager::SendDisplay(bool bypass) {
  if (!m_service) return E_UNEXPECTED;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(NewPayload(payload)) ||
      FAILED(payload->PutU08(static_cast<uint8_t>(m_displayKind))) ||
      FAILED(payload->PutU16(m_display16)) || FAILED(payload->PutU32(m_display32[0])) ||
      FAILED(payload->PutU32(m_display32[1])) || FAILED(payload->PutU32(m_display32[2])) ||
      FAILED(payload->PutU16(0)))
    return E_FAIL;
  return m_service->SendKemoEx(kDisplay, payload, nullptr, false, bypass);
}

// Writes the number of entries, then the entries in the given order. Two subscriptions give a
// count of 2 and two groups, each with its own id and text item.
HRESULT TAlertManager::SendSubscriptions(const std::vector<const TSubscription*>& which) {
  if (!m_service) return E_UNEXPECTED;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(NewPayload(payload)) || FAILED(payload->PutU16(static_cast<uint16_t>(which.size()))))
    return E_FAIL;
  for (const TSubscription* kept : which) {
    if (FAILED(payload->PutU16(1)) || FAILED(payload->PutUuid(kept->first)) ||
        FAILED(payload->PutU16(1)) ||
        FAILED(KemoPutStringTlv(payload, kTagSubscription, kept->second.c_str())))
      return E_FAIL;
  }
  return m_service->SendKemo(kSubscriptions, payload, nullptr);
}

HRESULT TAlertManager::OnKemoArrival(IService*, uint16_t subtype, IBuffer* command, uint16_t,
                                     IUnknown*, bool) {
  if (!command) return E_POINTER;
  if (subtype == kNotification) return HandleNotification(command);
  if (subtype == kInteractive) return HandleInteractive(command);
  return S_OK;  // errors are dropped, subscription answers ignored
}

HRESULT TAlertManager::HandleNotification(IBuffer* command) {
  TAlertNotification notification;
  const HRESULT hr = notification.Read(command);
  // S_FALSE means the alert was read but isn't to be shown to listeners; for the service that is a
  // handled command, hence S_OK.
  if (hr != S_OK) return FAILED(hr) ? hr : S_OK;
  // A listener may drop the last outside reference to the manager; this one keeps it and its
  // listener list alive until the loop ends. The record points into the local notification, so a
  // listener has to copy what it wants to keep.
  KVET::CComPtr<IAlertManager> alive(this);
  m_listeners.ForEach([&](IAlertManagerListener* listener) {
    listener->OnNotificationReceived(notification.AlertId(), &notification.Record());
  });
  return S_OK;
}

HRESULT TAlertManager::HandleInteractive(IBuffer* command) {
  KVET::CComPtr<ITlvBlock> block;
  if (FAILED(command->GetCountPrefixedTlvBlock(&block))) return E_FAIL;
  // Whatever follows the block is the tail: with 120 bytes in total and the position at 100 it
  // gets 20, and with nothing left it is empty.
  int32_t position = 0;
  int32_t total = 0;
  command->GetPosition(&position);
  command->GetTotalBytes(&total);
  KVET::CComPtr<IBuffer> tail;
  KVET::CComPtr<IBuffer> data;
  if (FAILED(command->GetBuffer(total - position, &tail))) return E_FAIL;
  if (FAILED(block->GetValueAsBuffer(kTagData, &data))) return S_OK;  // required
  // Both numbers are optional and stay 0 when their item is missing.
  uint32_t value16 = 0;
  uint32_t value32 = 0;
  block->GetValueAsUnsignedInteger(kTagValue16, &value16);
  block->GetValueAsUnsignedInteger(kTagValue32, &value32);
  KVET::CComPtr<IAlertManager> alive(this);
  m_listeners.ForEach([&](IAlertManagerListener* listener) {
    listener->OnInteractiveAlertNotificationReceived(data, static_cast<uint16_t>(value16 & 0xFFFF),
                                                     value32, block, tail);
  });
  return S_OK;
}

// Listeners hear of every state, but only the offline one changes anything here. The display
// settings are kept along with the subscriptions.
HRESULT TAlertManager::OnStateChange(IService*, ConnectionState state, IError* error) {
  if (state == ConnectionState_Offline) {
    // The subscriptions stay: they are sent again at the next final start-up.
    m_capabilities.Release();
    m_started = false;
  }
  KVET::CComPtr<IAlertManager> alive(this);
  m_listeners.ForEach(
      [&](IAlertManagerListener* listener) { listener->OnStateChange(state, error); });
  return S_OK;
}

}  // namespace ZOLT
