/*
 * Runs the manager's life on one service: it asks for the limits at start-up, keeps the user's own
 * items and sends each incoming command to the handler for its subtype. The rights reply fills the
 * limits and sets m_rights, which SetUserInfo and the limit getters need. Final start-up sends the
 * items kept so far, and from then on SetUserInfo sends each change at once. Going offline clears
 * items, limits, m_started and m_rights, so the next connection begins again at OnStartup.
 */
#include "core/contacts/locate_manager.h"

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/contacts/locate_contexts.h"
#include "core/contacts/locate_manager_wire.h"
#include "core/net/error.h"
#include "core/net/kemo.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TLocateManager)

using namespace LocateWire;

TLocateManager::TLocateManager() = default;
TLocateManager::~TLocateManager() = default;

HRESULT TLocateManager::FinalConstruct() {
  HRESULT hr = DwemCreateSimpleInstance(CLSID_MessageQueue, IID_IMessageQueue,
                                        reinterpret_cast<void**>(&m_queue));
  if (FAILED(hr) || !m_queue) return E_FAIL;
  return m_queue->SetOwner(static_cast<IMessageQueueOwner*>(this));
}

void TLocateManager::FinalRelease() {
  // The queue holds this object as its owner and calls OnMessage on it, so the link is cut before
  // the object goes.
  if (m_queue) m_queue->SetOwner(nullptr);
}

HRESULT TLocateManager::Init(ISession* session, IService* service) {
  if (!service) return E_POINTER;
  m_session = session;
  m_service = service;
  if (FAILED(service->SetOwner(static_cast<IServiceOwner*>(this)))) return E_FAIL;
  // Without a presence manager every request goes to the server.
  if (session) {
    session->GetManager(3, nullptr, IID_IBuddyManagerInternal,
                        reinterpret_cast<void**>(&m_buddies));
  }
  return S_OK;
}

HRESULT TLocateManager::InitCache(IUnknown*, const char16_t* folder) {
  // Until this runs m_cache is null: TakeFromCache then counts each digest it finds as missed, and
  // HandleUserInfo stores nothing.
  m_cache = std::make_unique<TLocateCache>();
  return m_cache->Init(folder);
}

HRESULT TLocateManager::GetSession(ISession** out) {
  if (!out) return E_POINTER;
  *out = m_session;
  if (!*out) return E_UNEXPECTED;
  (*out)->AddRef();
  return S_OK;
}

// ---------------------------------------------------------------------------------
// Own items and limits.

HRESULT TLocateManager::GetUserInfo(LocateInfoType type, IUnknown** item) {
  if (!item) return E_POINTER;
  *item = nullptr;
  const int index = ItemIndex(type);
  if (index >= 0 && m_items[index]) m_items[index].CopyTo(item);
  // A type without a slot and an empty slot both give S_OK with a null item, so callers must test
  // the item and not only the result.
  return S_OK;
}

// Checks the item, sends it if the final start-up has passed, and keeps it only when both worked,
// so a refused or unsent item leaves the earlier one in its slot. Before m_started is set the item
// is only kept, and SendStoredItems sends it later. A null item passes the check, empties the slot
// and, once started, is written as an empty value.
HRESULT TLocateManager::SetUserInfo(LocateInfoType type, IUnknown* item, LocateInfoFlags flags) {
  if (!Ready()) return E_UNEXPECTED;
  const int index = ItemIndex(type);
  if (index < 0) return E_INVALIDARG;
  KVET::CComPtr<IBuffer> payload;
  if (m_started && FAILED(CreateKemoPayload(&payload))) return E_FAIL;
  HRESULT hr = CheckItem(type, item);
  if (FAILED(hr)) return hr;
  if (m_started) {
    hr = WriteItem(payload, type, item, flags);
    if (FAILED(hr)) return hr;
    hr = m_service->SendKemo(kSetInfo, payload, nullptr);
    if (FAILED(hr)) return hr;
  }
  m_items[index] = item;
  if (item) m_everKept = true;
  return S_OK;
}

HRESULT TLocateManager::SendStoredItems() {
  // The first non-null item sets m_everKept and nothing clears it. After that the command goes out
  // even when the slots are all empty, with an empty payload.
  if (!m_everKept) return S_FALSE;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(CreateKemoPayload(&payload))) return E_FAIL;
  for (int index = 0; index < kItemSlots; ++index) {
    if (!m_items[index]) continue;
    const HRESULT hr = WriteItem(payload, TypeOfIndex(index), m_items[index], 0);
    if (FAILED(hr)) return hr;
  }
  return m_service->SendKemoEx(kSetInfo, payload, nullptr, false, true);
}

HRESULT TLocateManager::Reset() {
  for (int index = 0; index < kItemSlots; ++index) {
    if (!m_items[index]) continue;
    // With rights, clearing goes through SetUserInfo, which also tells the server if m_started is
    // set. The Release after it empties the slot even if that call failed.
    if (Ready()) SetUserInfo(TypeOfIndex(index), nullptr, 0);
    m_items[index].Release();
  }
  return m_rights ? S_OK : S_FALSE;
}

HRESULT TLocateManager::GetMaxInfoSize(LocateInfoType type, int32_t* out) {
  // Limits are known only after the rights reply. A type without a slot then gives 0, and so does
  // one for which the reply named no limit.
  if (!out || !m_rights) return E_UNEXPECTED;
  const int index = ItemIndex(type);
  *out = index >= 0 ? m_maxSizes[index] : 0;
  return S_OK;
}

HRESULT TLocateManager::GetMaxGroupInfos(int32_t* out) {
  if (!out || !m_rights) return E_UNEXPECTED;
  *out = m_maxGroupInfos;
  return S_OK;
}

void TLocateManager::ClearLimits() {
  for (int32_t& max : m_maxSizes) max = 0;
  m_maxShortCaps = 0;
  m_maxGroupInfos = 0;
}

// ---------------------------------------------------------------------------------
// Start-up, state and the group's commands.

HRESULT TLocateManager::OnStartup(IService*, bool) {
  m_started = false;
  KVET::CComPtr<IBuffer> payload;
  if (!m_service || FAILED(CreateKemoPayload(&payload))) return E_FAIL;
  const HRESULT hr = m_service->SendKemoEx(kRightsQuery, payload, nullptr, false, true);
  // S_FALSE, because start-up ends later, when HandleRights calls StartupComplete.
  return FAILED(hr) ? E_FAIL : S_FALSE;
}

HRESULT TLocateManager::HandleRights(IBuffer* payload) {
  // Old limits go first, so that one absent from this reply counts as 0 and not as its earlier
  // value.
  ClearLimits();
  KVET::CComPtr<ITlvBlock> block;
  if (FAILED(payload->GetTlvBlock(&block))) return E_FAIL;
  uint32_t value = 0;
  if (block->GetValueAsUnsignedInteger(kRightsMaxText, &value) == S_OK) {
    m_maxSizes[ItemIndex(LocateInfoType_Profile)] = static_cast<int32_t>(value);
    m_maxSizes[ItemIndex(LocateInfoType_AwayMessage)] = static_cast<int32_t>(value);
  }
  if (block->GetValueAsUnsignedInteger(kRightsMaxCaps, &value) == S_OK) {
    // The reply counts capabilities, while CheckCapabilities compares bytes at 16 for each UUID: a
    // count of 18 becomes a limit of 288.
    m_maxSizes[ItemIndex(LocateInfoType_Capabilities)] = static_cast<int32_t>(value * 16);
  }
  if (block->GetValueAsUnsignedInteger(kRightsMaxGroupNames, &value) == S_OK) {
    m_maxGroupInfos = static_cast<int32_t>(value);
  }
  if (block->GetValueAsUnsignedInteger(kRightsMaxCertificate, &value) == S_OK) {
    m_maxSizes[ItemIndex(LocateInfoType_Certificate)] = static_cast<int32_t>(value);
  }
  if (block->GetValueAsUnsignedInteger(kRightsMaxShortCaps, &value) == S_OK) {
    m_maxShortCaps = static_cast<int32_t>(value);
  }
  // Set before StartupComplete, so that whatever that call leads to already finds Ready() true.
  m_rights = true;
  return m_service ? m_service->StartupComplete() : S_OK;
}

HRESULT TLocateManager::OnFinalStartup(IService*, bool) {
  if (!m_service) return E_FAIL;
  const HRESULT hr = SendStoredItems();
  // Set even when sending the stored items failed, so that later SetUserInfo calls send their
  // items themselves.
  m_started = true;
  return hr;
}

HRESULT TLocateManager::OnStateChange(IService*, ConnectionState state, IError*) {
  if (state != ConnectionState_Offline) return S_OK;
  // The order matters: with m_started false, the SetUserInfo calls inside Reset only empty the
  // slots and send nothing. m_rights is cleared last because Reset still reads it.
  m_started = false;
  Reset();
  ClearLimits();
  m_rights = false;
  return S_OK;
}

HRESULT TLocateManager::OnKemoArrival(IService*, uint16_t subtype, IBuffer* command, uint16_t,
                                      IUnknown* context, bool) {
  if (!command) return E_POINTER;
  switch (subtype) {
    case kError: {
      KVET::CComPtr<IError> error;
      if (FAILED(KemoMakeError(command, &error))) return E_FAIL;
      return HandleFailure(context, error);
    }
    case kRightsReply:
      return HandleRights(command);
    case kUserInfoReply:
      return HandleUserInfo(command, context);
    case kSetEntryReply:
    case kSetKeywordsReply:
      return HandleDirectorySet(command, context);
    case kGetEntryReply:
    case kGetKeywordsReply:
      return HandleDirectoryGet(command, context);
    case kGroupInfoReply:
      return HandleGroupInfo(command, context);
    case kLocationReply:
      return HandleLocation(command, context);
    default:
      return S_OK;
  }
}

HRESULT TLocateManager::OnTimeout(IService*, uint16_t, IUnknown* context) {
  KVET::CComPtr<IError> error;
  if (FAILED(KemoMakeError(ErrorCategory_Service, kServiceRequestTimeout, &error))) return E_FAIL;
  return HandleFailure(context, error);
}

// Errors and time-outs reach the requestor of the failed request; failures of the
// rights query and of set-information commands (no context) reach nobody.
HRESULT TLocateManager::HandleFailure(IUnknown* context, IError* error) {
  // The context's own type picks the callback. A context that matches none of the four falls
  // through to S_OK.
  if (TLocateInfoContext* info = TLocateInfoContext::From(context)) {
    if (info->answered) return S_OK;
    // Set before the callback, so that a requestor calling back into the manager, or an item
    // finishing later, cannot cause a second answer.
    info->answered = true;
    info->requestor->OnRequestUserInfoError(info->name.GetString(), info->requested, info->context,
                                            error);
  } else if (TLocateDirectoryContext* directory = TLocateDirectoryContext::From(context)) {
    if (directory->isSet) {
      directory->requestor->OnSetDirectoryInfoError(directory->kind, directory->item,
                                                    directory->context, error);
    } else {
      directory->requestor->OnRequestDirectoryInfoError(directory->name.GetString(),
                                                        directory->kind, directory->context, error);
    }
  } else if (TLocateGroupContext* group = TLocateGroupContext::From(context)) {
    group->requestor->OnRequestGroupInfoError(group->names, group->context, error);
  } else if (TLocateLocationContext* location = TLocateLocationContext::From(context)) {
    location->requestor->OnRequestLocationInfoError(location->context, error);
  }
  return S_OK;
}

}  // namespace ZOLT
