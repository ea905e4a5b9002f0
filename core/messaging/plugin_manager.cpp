/*
 * Keeps a record per registered plug-in, sends the digests for verification and writes the
 * verdicts back into the records. OnStartup sends the records present in one request, while
 * AddPlugin sends its own once m_started is set. SendRequest attaches the ids to the request as
 * its context, and OnKemoArrival hands that context to ReadAnswer, which pairs ids with answer
 * entries by position. Listeners hear of verdicts only while m_started is true. Init must come
 * before any sending, which needs the service.
 */
#include "core/messaging/plugin_manager.h"

#include <stddef.h>
#include <string.h>

#include "core/component/com_object.h"
#include "core/component/object_map.h"
#include "core/net/kemo.h"
#include "runtime/alloc_string.h"
#include "runtime/memory.h"
#include "runtime/ucs.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TPluginManager)

static_assert(offsetof(SPluginInfo, text1) == ZOLT_PLUGIN_INFO_SHORT_SIZE, "short form size");
// GetPluginInfo copies records byte for byte up to these sizes, so a moved field or added padding
// must fail the build.
static_assert(sizeof(SPluginInfo) == ZOLT_PLUGIN_INFO_FULL_SIZE, "full form size");

namespace {

constexpr uint16_t kVerify = 0x0002;
constexpr uint16_t kVerdicts = 0x0003;
constexpr int32_t kTagText1 = 1;
constexpr int32_t kTagText2 = 2;

// {6E2B5A10-93C4-4F0B-8D27-1A5C3E9F0B44}
constexpr GUID IID_SPluginRequest = {
    0x6E2B5A10, 0x93C4, 0x4F0B, {0x8D, 0x27, 0x1A, 0x5C, 0x3E, 0x9F, 0x0B, 0x44}};

// The plug-in ids of one verification request, in the order sent.
struct SPluginRequest : public KVET::TUnknown {
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    // The private IID doubles as a type check: an object that answers it is taken to be an
    // SPluginRequest, which makes the cast in From valid.
    if (out && IsEqualGUID(iid, IID_SPluginRequest)) {
      *out = this;
      AddRef();
      return S_OK;
    }
    return KVET::TUnknown::QueryInterface(iid, out);
  }
  static SPluginRequest* From(IUnknown* context) {
    void* self = nullptr;
    if (!context || FAILED(context->QueryInterface(IID_SPluginRequest, &self))) return nullptr;
    // The reference is given back at once, so the result is borrowed and lives only as long as the
    // context does.
    static_cast<SPluginRequest*>(self)->Release();
    return static_cast<SPluginRequest*>(self);
  }
  std::vector<GUID> ids;
};

// Copies a TLV's text into a record field of units units (cut to fit, terminated).
void TakeText(ITlvBlock* block, int32_t tag, char16_t* field, size_t units) {
  // An absent tag leaves the field as it was, so text from an earlier verdict stays; a tag with
  // null text empties it.
  if (block->IsTagPresent(tag) != ZOLT_YES) return;
  char16_t* text = nullptr;
  if (FAILED(block->GetValueAsString(tag, &text))) return;
  QUIB::ucslcpy(field, text ? text : u"", units);
  QuibFreeString(text);
}

}  // namespace

TPluginManager::~TPluginManager() { ForgetAll(); }

HRESULT TPluginManager::DigestSize(int32_t algorithm, int32_t* size) {
  static constexpr int32_t kSizes[] = {16, 20, 32};
  if (!size) return E_POINTER;
  *size = 0;
  if (algorithm < 0 || algorithm > 2) return E_FAIL;
  *size = kSizes[algorithm];
  return S_OK;
}

HRESULT TPluginManager::Init(ISession* session, IService* service) {
  if (!service) return E_POINTER;
  m_session = session;
  m_service = service;
  return service->SetOwner(static_cast<IServiceOwner*>(this));
}

int32_t TPluginManager::Find(const GUID& id) const {
  for (size_t i = 0; i < m_records.size(); ++i)
    if (IsEqualGUID(m_records[i]->id, id)) return static_cast<int32_t>(i);
  return -1;
}

void TPluginManager::ForgetAll() {
  for (SPluginInfo* record : m_records) QuibMemFree(record);
  m_records.clear();
}

HRESULT TPluginManager::AddPlugin(const GUID& id, const char16_t* name, int32_t digestLength,
                                  const uint8_t* digest) {
  if (!digest) return E_POINTER;
  int32_t size = 0;
  if (FAILED(DigestSize(kDigestAlgorithm, &size)) || digestLength != size) return E_INVALIDARG;
  // An id can be registered once; to change its name or digest, remove it first.
  if (Find(id) >= 0) return E_UNEXPECTED;
  SPluginInfo* record = static_cast<SPluginInfo*>(QuibMemAlloc(sizeof(SPluginInfo)));
  if (!record) return E_OUTOFMEMORY;
  memset(record, 0, sizeof *record);
  record->id = id;
  QUIB::ucslcpy(record->name, name ? name : u"", ZOLT_PLUGIN_NAME_UNITS);
  memcpy(record->digest, digest, static_cast<size_t>(size));
  // Marks a record without a verdict. ReadEntry stores an unsigned byte, 0 to 255, so no verdict
  // can look like -1.
  record->result = -1;
  try {
    m_records.push_back(record);
  } catch (...) {
    QuibMemFree(record);
    return E_OUTOFMEMORY;
  }
  // A record added before OnStartup needs no request here, as OnStartup collects the whole list.
  if (!m_started) return S_OK;
  HRESULT hr = SendRequest({id});
  if (FAILED(hr)) {
    // A failed send undoes the registration, so the same id can be added again without meeting the
    // duplicate check.
    m_records.pop_back();
    QuibMemFree(record);
  }
  return hr;
}

HRESULT TPluginManager::RemovePlugin(const GUID& id) {
  int32_t index = Find(id);
  if (index < 0) return S_FALSE;
  // This is allowed while a request for the id is under way: ReadAnswer looks ids up afresh and
  // discards the entry of one that is gone.
  QuibMemFree(m_records[static_cast<size_t>(index)]);
  m_records.erase(m_records.begin() + index);
  return S_OK;
}

HRESULT TPluginManager::GetPluginInfo(const GUID& id, SPluginInfo* record) {
  if (!record) return E_POINTER;
  int32_t index = Find(id);
  if (index < 0) return E_INVALIDARG;
  size_t size = ZOLT_PLUGIN_INFO_SHORT_SIZE;
  // The record is also an input: with this id in it, its result field gives the number of bytes to
  // copy. Any other id gets the short form, without the texts. The copy overwrites both fields, so
  // they must be set again before another such call.
  if (IsEqualGUID(record->id, CLSID_PluginManagerMagic)) {
    // The caller's size is outside input: only what its record can hold is copied.
    if (record->result < 0 || record->result > ZOLT_PLUGIN_INFO_FULL_SIZE) return E_INVALIDARG;
    size = static_cast<size_t>(record->result);
  }
  memcpy(record, m_records[static_cast<size_t>(index)], size);
  return S_OK;
}

// Every id must already be registered, because the result of Find is used as an index unchecked.
// Both callers see to this.
HRESULT TPluginManager::SendRequest(const std::vector<GUID>& ids) {
  if (!m_service) return E_UNEXPECTED;
  KVET::CComPtr<SPluginRequest> request(new SPluginRequest);
  KVET::CComPtr<IBuffer> payload;
  if (!request || FAILED(CreateKemoPayload(&payload))) return E_FAIL;
  try {
    // The answer entries carry no ids, so this copy, in the order sent, is what tells ReadAnswer
    // which plug-in each entry is about.
    request->ids = ids;
  } catch (...) {
    return E_FAIL;
  }
  bool built = SUCCEEDED(payload->PutU08(kDigestAlgorithm)) &&
               SUCCEEDED(payload->PutU16(static_cast<uint16_t>(ids.size())));
  for (const GUID& id : ids) {
    const SPluginInfo* record = m_records[static_cast<size_t>(Find(id))];
    // After one failed write the && chain skips the later ones, and the incomplete payload is
    // dropped below. The length byte, 32, must match the digest bytes that follow it.
    built = built && SUCCEEDED(payload->PutUuid(id)) &&
            SUCCEEDED(payload->PutUtf8String(record->name)) &&
            SUCCEEDED(payload->PutU08(static_cast<uint8_t>(kDigestSize))) &&
            SUCCEEDED(payload->PutBlock(kDigestSize, record->digest)) &&
            SUCCEEDED(payload->PutU16(0));
  }
  if (!built) return E_FAIL;
  HRESULT hr = m_service->SendKemoEx(kVerify, payload, static_cast<IUnknown*>(request.Get()), false,
                                     !m_started);
  return FAILED(hr) ? hr : S_OK;
}

HRESULT TPluginManager::OnStartup(IService*, bool migrating) {
  m_started = false;
  // With nothing to verify, start-up is done at once. Otherwise S_FALSE is returned with m_started
  // still false; the answer then leads to StartupComplete, and OnFinalStartup sets the flag.
  if (m_records.empty() || migrating) {
    m_started = true;
    return S_OK;
  }
  std::vector<GUID> ids;
  try {
    for (const SPluginInfo* record : m_records) ids.push_back(record->id);
  } catch (...) {
    return E_FAIL;
  }
  return SUCCEEDED(SendRequest(ids)) ? S_FALSE : E_FAIL;
}

HRESULT TPluginManager::OnFinalStartup(IService*, bool) {
  m_started = true;
  return S_OK;
}

HRESULT TPluginManager::OnKemoArrival(IService*, uint16_t subtype, IBuffer* command, uint16_t,
                                      IUnknown* context, bool) {
  if (subtype != kVerdicts) return S_OK;
  HRESULT hr = command ? ReadAnswer(command, context) : E_POINTER;
  // Every answer, also one that is dropped, ends a start-up that waits for it.
  if (!m_started && m_service) m_service->StartupComplete();
  return hr;
}

HRESULT TPluginManager::ReadAnswer(IBuffer* command, IUnknown* context) {
  SPluginRequest* request = SPluginRequest::From(context);
  uint16_t count = 0;
  // A count that differs from the request would shift the pairing, so the answer is refused before
  // a record changes: two ids sent and a count of 1 gives E_FAIL.
  if (!request || FAILED(command->GetU16(&count)) || count != request->ids.size()) return E_FAIL;
  for (const GUID& id : request->ids) {
    int32_t index = Find(id);
    SPluginInfo* record = index >= 0 ? m_records[static_cast<size_t>(index)] : nullptr;
    // The entry is read even when its plug-in has been removed. If A and B were sent and A is
    // gone, A's entry must still be consumed for B to get the second one.
    if (!ReadEntry(command, record)) break;  // the rest cannot be found either
    if (!record || !m_started) continue;
    // A listener may remove plug-ins: look the record up again for each listener.
    m_listeners.ForEach([&](IPluginManagerListener* listener) {
      int32_t again = Find(id);
      if (again >= 0) listener->OnPluginInfoUpdate(this, m_records[static_cast<size_t>(again)]);
    });
  }
  return S_OK;
}

bool TPluginManager::ReadEntry(IBuffer* command, SPluginInfo* record) {
  uint8_t result = 0;
  uint8_t flags = 0;
  KVET::CComPtr<ITlvBlock> block;
  // The whole entry is read before the record is touched, so a cut entry leaves the old verdict in
  // place.
  if (FAILED(command->GetU08(&result)) || FAILED(command->GetU08(&flags)) ||
      FAILED(command->GetCountPrefixedTlvBlock(&block)) || !block)
    return false;
  if (!record) return true;
  record->result = result;
  record->flags = flags;
  TakeText(block, kTagText1, record->text1, ZOLT_PLUGIN_TEXT_UNITS);
  TakeText(block, kTagText2, record->text2, ZOLT_PLUGIN_TEXT_UNITS);
  return true;
}

HRESULT TPluginManager::OnStateChange(IService*, ConnectionState state, IError*) {
  if (state != ConnectionState_Offline) return S_OK;
  // The records go too, so plug-ins must be registered again before the next OnStartup to be part
  // of its request.
  m_started = false;
  ForgetAll();
  return S_OK;
}

}  // namespace ZOLT
