// TBuddyManager: start-up (rights, final start-up), the commands of group 3 and the
// presence notices with the ready notice.
#include "core/component/dwem_api.h"
#include "core/component/event_message.h"
#include "core/contacts/buddy_manager.h"
#include "core/contacts/buddy_manager_parts.h"
#include "core/net/kemo.h"
#include "runtime/message_queue.h"

namespace ZOLT {

namespace {

enum : uint16_t {
  kError = 0x01,
  kRightsQuery = 0x02,
  kRightsReply = 0x03,
  kRejected = 0x0A,
  kArrived = 0x0B,
  kDeparted = 0x0C,
  kSubscriptions = 0x0D,
  kAddTemporary = 0x0F,
};

constexpr uint16_t kTlvCaps = 0x05;
constexpr uint16_t kTlvMaxBuddies = 0x01;
constexpr uint16_t kTlvMaxVyxBroadcastInfo = 0x03;
constexpr uint16_t kTlvMaxTempBuddies = 0x04;
// Bit of m_caps without which CheckIfReady never posts the ready message.
constexpr uint32_t kCapsReadyCheck = 0x2;

// A big-endian value of 0 to 4 bytes.
bool ReadInteger(const uint8_t* value, uint16_t length, uint32_t& out) {
  // A longer value would lose its top bytes in the 32-bit shifts, so it is refused.
  if (length > 4) return false;
  out = 0;
  // Bytes 02 58 give 2, then 2 * 256 + 88 = 600. A length of 0 leaves out at 0.
  for (uint16_t i = 0; i < length; ++i) out = (out << 8) | value[i];
  return true;
}

// Appends data's whole content at payload's cursor.
HRESULT AppendWhole(IBuffer* payload, IBuffer* data) {
  int32_t total = 0;
  uint8_t* bytes = nullptr;
  // The rewind makes the copy start at the first byte wherever data's cursor stood; the cursor is
  // not restored.
  if (data->GetTotalBytes(&total) != S_OK || data->SetPosition(0) != S_OK) return E_FAIL;
  if (total > 0 && data->GetPointer(total, &bytes) != S_OK) return E_FAIL;
  return total > 0 ? payload->PutBlock(total, bytes) : S_OK;
}

}  // namespace

// Going through the queue lets the handler that found the list ready finish before listeners run.
class TBuddyManager::TReadyMessage : public KVET::TEventMessage<TBuddyManager> {
 public:
  explicit TReadyMessage(TBuddyManager* manager) : TEventMessage(manager) {}
  HRESULT Dispatch() override {
    m_target->TellReady();
    return S_OK;
  }
};

void TBuddyManager::TellReady() {
  IBuddyManager* self = static_cast<IBuddyManager*>(this);
  m_listeners.ForEach([&](IBuddyManagerListener* listener) { listener->OnBuddyListReady(self); });
}

// Success is S_FALSE: StartupComplete is called only when HandleRights has read the reply.
HRESULT TBuddyManager::OnStartup(IService*, bool) {
  m_final = false;
  return FAILED(SendRightsQuery()) ? E_FAIL : S_FALSE;
}

HRESULT TBuddyManager::SendRightsQuery() {
  if (!m_service) return E_UNEXPECTED;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(CreateKemoPayload(&payload)) ||
      FAILED(KemoPutU16Tlv(payload, kTlvCaps, static_cast<uint16_t>(m_caps & 0xFFFF)))) {
    return E_FAIL;
  }
  return m_service->SendKemoEx(kRightsQuery, payload, nullptr, false, true);
}

// The maximums are cleared first, so a limit the reply leaves out reads as 0. A malformed reply
// returns before m_rights is set and before start-up is completed.
HRESULT TBuddyManager::HandleRights(IBuffer* payload) {
  if (!payload) return E_POINTER;
  m_maxBuddies = m_maxTempBuddies = m_maxVyxBroadcastInfo = 0;
  while (payload->AtEndOfBuffer() != S_OK) {
    uint16_t tag = 0;
    uint16_t length = 0;
    uint8_t* value = nullptr;
    if (payload->GetU16(&tag) != S_OK || payload->GetU16(&length) != S_OK ||
        payload->GetPointer(length, &value) != S_OK) {
      return E_FAIL;
    }
    uint32_t number = 0;
    // GetPointer has already taken the value, so skipping another tag continues at the next one.
    if (tag != kTlvMaxBuddies && tag != kTlvMaxTempBuddies && tag != kTlvMaxVyxBroadcastInfo) {
      continue;
    }
    if (!ReadInteger(value, length, number)) return E_FAIL;
    const uint16_t limit = static_cast<uint16_t>(number);
    if (tag == kTlvMaxBuddies) m_maxBuddies = limit;
    if (tag == kTlvMaxTempBuddies) m_maxTempBuddies = limit;
    if (tag == kTlvMaxVyxBroadcastInfo) m_maxVyxBroadcastInfo = limit;
  }
  m_rights = true;
  return m_service ? m_service->StartupComplete() : S_OK;
}

// Only the buddy step decides the result; a failure to send subscriptions is dropped. m_final is
// set in either case.
HRESULT TBuddyManager::OnFinalStartup(IService*, bool) {
  HRESULT hr = SendStoredBuddies();
  SendSubscriptions();
  m_final = true;
  return hr;
}

// Only names with the temporary bit are put on the wire, including those that are stored as well.
// An empty map gives S_FALSE; otherwise success needs m_stowbinMode.
HRESULT TBuddyManager::SendStoredBuddies() {
  if (!m_service) return E_UNEXPECTED;
  if (m_watched.IsEmpty()) return S_FALSE;
  // Without this test a map of stored names alone would send a command with no names.
  if (m_numTempBuddies > 0) {
    KVET::CComPtr<IBuffer> payload;
    if (FAILED(CreateKemoPayload(&payload))) return E_FAIL;
    for (QUIB::POSITION pos = m_watched.GetStartPosition(); pos;) {
      QUIB::POSITION at = m_watched.GetNext(pos);
      if (!TWatchMap::GetValueAt(at)->Has(kTemporary)) continue;
      // Normalize works in place, so it runs on a copy and leaves the map's key alone.
      QUIB::TBstr normal(TWatchMap::GetKeyAt(at));
      normal.Normalize();
      if (payload->PutUtf8Name(normal.GetString()) != S_OK) return E_FAIL;
    }
    HRESULT hr = m_service->SendKemoEx(kAddTemporary, payload, nullptr, false, true);
    if (FAILED(hr)) return hr;
  }
  return m_stowbinMode ? S_OK : E_FAIL;
}

// Each feed is written as its 16-bit key followed by its data; a feed without data gets a 16-bit 0
// in that place.
HRESULT TBuddyManager::SendSubscriptions() {
  if (!m_service) return E_POINTER;
  if (m_feeds.IsEmpty()) return S_FALSE;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(CreateKemoPayload(&payload))) return E_FAIL;
  for (QUIB::POSITION pos = m_feeds.GetStartPosition(); pos;) {
    QUIB::POSITION at = m_feeds.GetNext(pos);
    if (payload->PutU16(static_cast<uint16_t>(TFeedMap::GetKeyAt(at))) != S_OK) return E_FAIL;
    IBuffer* data = TFeedMap::GetValueAt(at);
    if (!data) {
      if (payload->PutU16(0) != S_OK) return E_FAIL;
      continue;
    }
    HRESULT hr = KemoDumpObject(data, payload, 0);
    // A plain buffer is its own wire form.
    if (hr == E_NOINTERFACE) hr = AppendWhole(payload, data);
    if (FAILED(hr)) return hr;
  }
  return m_service->SendKemoEx(kSubscriptions, payload, nullptr, false, false);
}

HRESULT TBuddyManager::OnKemoArrival(IService*, uint16_t subtype, IBuffer* command, uint16_t,
                                     IUnknown* context, bool) {
  switch (subtype) {
    case kError:
      return HandleError(context);
    case kRightsReply:
      return HandleRights(command);
    case kRejected:
    case kArrived:
    case kDeparted:
      return HandleNotices(subtype, command);
    default:
      return S_OK;
  }
}

// Reverses a refused command in the local map only, hence send is false. A refused add removes
// just the temporary bit's watch, and a refused remove puts it back. Errors without a
// temporary-buddy context are ignored.
HRESULT TBuddyManager::HandleError(IUnknown* context) {
  TTempBuddyRequestContext* request = TTempBuddyRequestContext::From(context);
  if (!request) return S_OK;
  const EBuddyOperation undo = request->operation == kAdd ? kRemove : kAdd;
  return Operate(kTemporary, undo, request->names, false);
}

HRESULT TBuddyManager::OnTimeout(IService*, uint16_t, IUnknown*) { return S_OK; }

HRESULT TBuddyManager::OnStateChange(IService*, ConnectionState state, IError*) {
  if (state != ConnectionState_Offline) return S_OK;
  // Clearing m_ready lets the next service start post its own ready message.
  m_stowbinMode = m_final = m_ready = false;
  ClearAll();
  m_maxBuddies = m_maxTempBuddies = m_maxVyxBroadcastInfo = 0;
  m_rights = false;
  return S_OK;
}

// With no stored buddy lacking flags, no notice need ever arrive to trigger the check, so coming
// online triggers it too.
HRESULT TBuddyManager::OnSessionOnline(ISession*) {
  CheckIfReady();
  return S_OK;
}

// ---------------------------------------------------------------------------------
// Presence notices.

HRESULT TBuddyManager::HandleNotices(uint16_t subtype, IBuffer* payload) {
  if (!payload) return E_POINTER;
  HRESULT hr = S_OK;
  // One command can hold several records, and HandleNotice must leave the cursor at the start of
  // the next. After a failure that position is unknown, so the loop stops.
  while (payload->AtEndOfBuffer() != S_OK) {
    hr = HandleNotice(subtype, payload);
    if (FAILED(hr)) break;
  }
  // Checked once per command, after all its records, and also when one of them failed.
  if (!m_ready) CheckIfReady();
  return hr;
}

HRESULT TBuddyManager::HandleNotice(uint16_t subtype, IBuffer* payload) {
  int32_t start = 0;
  // The name is read here for the lookup and again by KemoLoadObject, which needs the cursor back
  // at the start of the record.
  payload->GetPosition(&start);
  QUIB::TBstr name;
  if (payload->GetUtf8Name(name.GetBstrPtr()) != S_OK) return E_FAIL;
  TBuddyInfo* info = Find(name.GetString());
  if (!info) {
    // A rejection record is the name alone; the others carry a user block.
    if (subtype == kRejected) return S_OK;
    // The user block of an unwatched name is read and dropped so that the cursor reaches the next
    // record.
    uint16_t warning = 0;
    KVET::CComPtr<ITlvBlock> skipped;
    if (payload->GetU16(&warning) != S_OK ||
        payload->GetCountPrefixedTlvBlock(&skipped) != S_OK) {
      return E_FAIL;
    }
    return S_OK;
  }
  KVET::CComPtr<TBuddyInfo> held(info);  // a listener may change the watch map
  IUser* record = info->User();
  KVET::CComPtr<IUser> before;
  // The record is updated in place, so the old state must be cloned before anything changes.
  if (FAILED(record->Clone(&before)) || !before) return E_FAIL;
  const bool hadFlags = info->HasFlags();
  if (subtype == kRejected) {
    // The cursor is already past a rejection's name, so there is nothing further to load.
    record->SetFlags(0);
  } else if (payload->SetPosition(start) != S_OK || FAILED(KemoLoadObject(record, payload, 0))) {
    return E_FAIL;
  }
  // The count is brought up to date before listeners are told, since they may change the watch
  // map.
  NoteFlags(info, hadFlags);
  return ReportUserChanges(before, record);
}

// Temporary-only names are not counted. With 3 stored buddies lacking flags, one gaining them
// makes it 2; losing them again makes it 3.
void TBuddyManager::NoteFlags(TBuddyInfo* info, bool hadFlags) {
  if (!info->Has(kStored) || hadFlags == info->HasFlags()) return;
  m_withoutFlags += hadFlags ? 1 : -1;
}

HRESULT TBuddyManager::ReportUserChanges(IUser* before, IUser* record) {
  UserChangeMask mask = {};
  if (FAILED(record->Compare(before, &mask))) return E_FAIL;
  // A notice that repeats what the record already holds reaches no listener.
  if (!mask.added && !mask.changed && !mask.removed) return S_OK;
  IBuddyManager* self = static_cast<IBuddyManager*>(this);
  m_listeners.ForEach([&](IBuddyManagerListener* listener) {
    listener->OnBuddyInfoChange(self, before, record, &mask);
  });
  return S_OK;
}

// S_FALSE means nothing was posted: the caps bit is clear, the message was posted before, or a
// stored buddy still lacks flags.
HRESULT TBuddyManager::CheckIfReady() {
  if (!(m_caps & kCapsReadyCheck) || m_ready) return S_FALSE;
  if (m_withoutFlags > 0) return S_FALSE;
  KVET::CComPtr<IDwemMessage> message(new TReadyMessage(this));
  if (!message) return E_OUTOFMEMORY;
  HRESULT hr = DwemPostMessage2(QuibGetMessageQueue(), message);
  if (FAILED(hr)) return hr;
  // Set only after a successful post, so a failed one is tried again at the next check.
  m_ready = true;
  return S_OK;
}

}  // namespace ZOLT
