/*
 * Runs the client's side of the stored list over one service: it asks for the list at start-up,
 * keeps the copy and its cached body, and turns arriving commands into calls on the copy and on
 * listeners. Init comes first, then the capability setters and InitStowbin, which are refused once
 * the service is no longer offline. OnStartup loads the cached body and asks for a newer one; the
 * reply reaches HandleListPart or HandleNotModified, which on success attach the copy and complete
 * start-up. m_inUse tells whether a list is wanted, and a request's context tells how its error is
 * handled.
 */
#include "core/contacts/stowbin_manager.h"

#include <cmath>

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/contacts/stowbin_cache.h"
#include "core/contacts/stowbin_manager_contexts.h"
#include "core/net/error.h"
#include "core/net/kemo.h"
#include "interfaces/session_session.h"
#include "runtime/alloc_string.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TStowbinManager)

namespace {

constexpr char kCacheHeader[16] = "ZUK Stowbin 1.1";  // 15 characters and a 0 byte
constexpr int32_t kCacheHeaderLen = 16;

// An allocated string read from a buffer, freed on scope exit.
struct SText {
  char16_t* p = nullptr;
  SText() = default;
  SText(const SText&) = delete;
  SText& operator=(const SText&) = delete;
  ~SText() { QuibFreeString(p); }
  const char16_t* Get() const { return p ? p : u""; }
};

// Where the sections of a list body lie: U8 class count, class records, U16 item
// count, item records, U32 timestamp.
struct SBodyLayout {
  // Offsets count from the first byte of the body, and each end is one past the section's last
  // byte. classBegin is 1 because the U8 class count comes first.
  uint8_t classes = 0;
  int32_t classBegin = 1;
  int32_t classEnd = 0;
  uint16_t items = 0;
  int32_t itemBegin = 0;
  int32_t itemEnd = 0;
};

bool Skip(int32_t n, int32_t& at, int32_t bytes) {
  // at never exceeds n, so n - at cannot be negative, and comparing it with bytes avoids a sum
  // that could overflow. On failure at is left alone.
  if (bytes < 0 || n - at < bytes) return false;
  at += bytes;
  return true;
}

bool SkipText(const uint8_t* p, int32_t n, int32_t& at) {
  if (n - at < 2) return false;
  // The length is big-endian and leaves out its own two bytes: 00 03 followed by three bytes moves
  // at by 5.
  const int32_t len = (p[at] << 8) | p[at + 1];
  return Skip(n, at, 2 + len);
}

// Class record: U16 number, name, GUID, URL, attribute list.
bool SkipClassRecord(const uint8_t* p, int32_t n, int32_t& at) {
  return Skip(n, at, 2) && SkipText(p, n, at) && Skip(n, at, 16) &&
         SkipText(p, n, at) && SkipText(p, n, at);
}

// Item record: name, U16 group id, U16 item id, U16 class number, attribute list.
bool SkipItemRecord(const uint8_t* p, int32_t n, int32_t& at) {
  return SkipText(p, n, at) && Skip(n, at, 6) && SkipText(p, n, at);
}

bool ScanBody(const uint8_t* p, int32_t n, SBodyLayout& layout) {
  // Walks the whole body without copying and fails if a record runs past the end or fewer than 4
  // bytes are left for the timestamp. The shortest body is 7 bytes: a zero class count, a zero
  // item count and the timestamp.
  if (n < 1) return false;
  layout.classes = p[0];
  int32_t at = 1;
  for (int32_t i = 0; i < layout.classes; ++i) {
    if (!SkipClassRecord(p, n, at)) return false;
  }
  layout.classEnd = at;
  if (n - at < 2) return false;
  layout.items = static_cast<uint16_t>((p[at] << 8) | p[at + 1]);
  at += 2;
  layout.itemBegin = at;
  for (int32_t i = 0; i < layout.items; ++i) {
    if (!SkipItemRecord(p, n, at)) return false;
  }
  layout.itemEnd = at;
  return n - at >= 4;
}

// The bytes of buffer from its cursor to its end, lent; the cursor moves to the end.
bool Remaining(IBuffer* buffer, const uint8_t*& p, int32_t& n) {
  uint8_t* bytes = nullptr;
  if (buffer->GetRemainingBytes(&n) != S_OK) return false;
  if (n == 0) return false;
  if (buffer->GetPointer(n, &bytes) != S_OK) return false;
  p = bytes;
  return true;
}

// a := a's body merged with b's: both counts summed, a's classes then b's, a's items
// then b's, b's timestamp. Both are read from their cursors; the result's cursor is 0.
HRESULT MergeBodies(IBuffer* a, IBuffer* b, KVET::CComPtr<IBuffer>& out) {
  const uint8_t* pa = nullptr;
  const uint8_t* pb = nullptr;
  int32_t na = 0;
  int32_t nb = 0;
  SBodyLayout la;
  SBodyLayout lb;
  if (!Remaining(a, pa, na) || !Remaining(b, pb, nb) || !ScanBody(pa, na, la) ||
      !ScanBody(pb, nb, lb)) {
    return E_FAIL;
  }
  // The sums must fit the U8 and U16 counts they are written to; 200 and 100 classes would give
  // 300, and the merge fails before anything is built.
  if (la.classes + lb.classes > 255 || la.items + lb.items > 65535) return E_FAIL;
  KVET::CComPtr<IBuffer> merged;
  HRESULT hr = CreateBuffer(&merged);
  if (FAILED(hr)) return hr;
  // The class blocks leave out each body's count byte. The item block from a stops at itemEnd,
  // before its timestamp, while the one from b runs to nb and so brings b's timestamp along.
  const bool ok =
      merged->PutU08(static_cast<uint8_t>(la.classes + lb.classes)) == S_OK &&
      merged->PutBlock(la.classEnd - 1, pa + 1) == S_OK &&
      merged->PutBlock(lb.classEnd - 1, pb + 1) == S_OK &&
      merged->PutU16(static_cast<uint16_t>(la.items + lb.items)) == S_OK &&
      merged->PutBlock(la.itemEnd - la.itemBegin, pa + la.itemBegin) == S_OK &&
      merged->PutBlock(nb - lb.itemBegin, pb + lb.itemBegin) == S_OK &&
      merged->SetPosition(0) == S_OK;
  if (!ok) return E_OUTOFMEMORY;
  out = merged;
  return S_OK;
}

// The first part is copied (the command is lent for the call); later ones are merged in.
HRESULT AddPart(KVET::CComPtr<IBuffer>& body, IBuffer* part) {
  if (body) {
    KVET::CComPtr<IBuffer> merged;
    HRESULT hr = MergeBodies(body, part, merged);
    if (SUCCEEDED(hr)) body = merged;
    return hr;
  }
  const uint8_t* bytes = nullptr;
  int32_t n = 0;
  if (!Remaining(part, bytes, n)) return E_FAIL;
  HRESULT hr = CreateBuffer(n, bytes, &body);
  // The merge and the final load read from the cursor, so it must stand at the first byte.
  if (SUCCEEDED(hr)) hr = body->SetPosition(0);
  return hr;
}

}  // namespace

TStowbinManager::TStowbinManager() = default;

TStowbinManager::~TStowbinManager() {
  DropCopy();
  if (m_cluster) m_cluster->Release();
  if (m_reflection) m_reflection->Release();
}

void TStowbinManager::FinalRelease() {
  // Init registered this object with the session, so the registration must end before the object
  // does. m_listening is true only after RegisterListener succeeded, so an Init that stopped
  // earlier has nothing to undo here.
  if (!m_session || !m_listening) return;
  KVET::CComPtr<IListenable> listenable;
  if (m_session->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable)) == S_OK) {
    listenable->UnregisterListener(GUID_NULL, static_cast<ISessionListener*>(this));
  }
  m_listening = false;
}

HRESULT TStowbinManager::Init(ISession* session, IService* service) {
  m_service = service;
  if (!service) return E_POINTER;
  HRESULT hr = service->SetOwner(static_cast<IServiceOwner*>(this));
  if (FAILED(hr)) return hr;
  if (!session) return E_POINTER;
  m_session = session;
  KVET::CComPtr<IListenable> listenable;
  hr = session->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable));
  if (FAILED(hr)) return hr;
  hr = listenable->RegisterListener(GUID_NULL, static_cast<ISessionListener*>(this));
  if (FAILED(hr)) return hr;
  m_listening = true;
  hr = service->SetRequestTimeoutPeriod(45);
  if (FAILED(hr)) return hr;
  // The presence and privacy managers take their lists from the copy; this creates
  // their groups' services and managers when they do not exist yet. Without them the
  // list simply has nobody else to tell.
  session->GetManager(3, nullptr, IID_IBuddyManagerInternal,
                      reinterpret_cast<void**>(&m_presence));
  session->GetManager(9, nullptr, IID_ICavManagerInternal, reinterpret_cast<void**>(&m_privacy));
  return S_OK;
}

// A copy the host still holds must not call a manager that is gone.
void TStowbinManager::DropCopy() {
  if (m_stowbin) m_stowbin->SetManager(nullptr);
  m_stowbin.Release();
}

bool TStowbinManager::Started() {
  // The capability flags go out in OnStartup, so the setters ask this and refuse once the service
  // is no longer offline. A missing service or a failed GetState counts as not started.
  if (!m_service) return false;
  ConnectionState state = ConnectionState_Offline;
  return m_service->GetState(&state) == S_OK && state != ConnectionState_Offline;
}

HRESULT TStowbinManager::SetCapsFlags(uint32_t flags) {
  if (Started()) return E_UNEXPECTED;
  // Replaces all flags, so EnableAuthorization and EnableInteropNames must come after this call or
  // their bits can be lost; 0x80 is added whatever the caller passes.
  m_caps = flags | 0x80;
  return S_OK;
}

HRESULT TStowbinManager::EnableAuthorization() {
  if (Started()) return E_UNEXPECTED;
  m_caps |= 0x2;
  return S_OK;
}

HRESULT TStowbinManager::EnableInteropNames() {
  if (Started()) return E_UNEXPECTED;
  m_caps |= 0x4;
  return S_OK;
}

HRESULT TStowbinManager::InitStowbin(IStowbinCache* cache, const char16_t* path) {
  if (Started()) return E_UNEXPECTED;
  // Without a cache from the host the file cache is used. The members change only after Init
  // succeeds, so a failure leaves the earlier setup in place.
  KVET::CComPtr<IStowbinCache> chosen = cache;
  if (!chosen && FAILED(TStowbinCache::Create(&chosen))) return E_OUTOFMEMORY;
  HRESULT hr = chosen->Init(path);
  if (FAILED(hr)) return hr;
  m_cache = chosen;
  m_inUse = true;
  return S_OK;
}

HRESULT TStowbinManager::GetStowbin(IStowbin** out) {
  if (!m_inUse) return E_UNEXPECTED;
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_stowbin) return ZOLT_E_NOT_FOUND;
  return m_stowbin->QueryInterface(IID_IStowbin, reinterpret_cast<void**>(out));
}

HRESULT TStowbinManager::Send(uint16_t subtype, IBuffer* payload, IUnknown* context,
                              bool bypass) {
  if (!m_service) return E_UNEXPECTED;
  KVET::CComPtr<IBuffer> owned = payload;
  if (!owned && FAILED(CreateKemoPayload(&owned))) return E_FAIL;
  HRESULT hr = m_service->SendKemoEx(subtype, owned, context, false, bypass);
  return FAILED(hr) ? E_FAIL : S_OK;
}

HRESULT TStowbinManager::UseStowbin() {
  if (!m_service || !m_inUse) return E_UNEXPECTED;
  if (FAILED(Send(0x07, nullptr, nullptr, true))) return E_FAIL;
  RefreshOtherManagers();
  return S_OK;
}

void TStowbinManager::RefreshOtherManagers() {
  if (!m_stowbin) return;
  if (m_presence) m_presence->StowbinInit(m_stowbin);
  if (m_privacy) m_privacy->StowbinInit(m_stowbin);
}

HRESULT TStowbinManager::SendAuthorization(uint16_t subtype, const char16_t* name,
                                           int32_t accept, const char16_t* reason,
                                           const char16_t* language) {
  if (!m_service) return E_UNEXPECTED;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(CreateKemoPayload(&payload))) return E_FAIL;
  // The payload is shaped by leaving parts out: a negative accept writes no byte and a null reason
  // writes no reason, while an empty reason is written. That is why the callers turn a null reason
  // into an empty one, and RemoveSelfFromStowbin, which sends the name alone, passes null.
  bool ok = payload->PutUtf8Name(name ? name : u"") == S_OK;
  if (ok && accept >= 0) ok = payload->PutU08(static_cast<uint8_t>(accept)) == S_OK;
  if (ok && reason) ok = payload->PutStringWithInfo(reason, language ? language : u"") == S_OK;
  if (!ok) return E_FAIL;
  return m_service->SendKemo(subtype, payload, nullptr);
}

HRESULT TStowbinManager::SendAuthorizationRequest(const char16_t* name, const char16_t* reason,
                                                  const char16_t* language) {
  return SendAuthorization(0x18, name, -1, reason ? reason : u"", language);
}

HRESULT TStowbinManager::AcceptAuthorizationRequest(const char16_t* name) {
  return SendAuthorization(0x1A, name, 1, u"", u"");
}

HRESULT TStowbinManager::RejectAuthorizationRequest(const char16_t* name, const char16_t* reason,
                                                    const char16_t* language) {
  return SendAuthorization(0x1A, name, 0, reason ? reason : u"", language);
}

HRESULT TStowbinManager::PreauthorizeUser(const char16_t* name, const char16_t* reason,
                                          const char16_t* language) {
  return SendAuthorization(0x14, name, -1, reason ? reason : u"", language);
}

HRESULT TStowbinManager::RemoveSelfFromStowbin(const char16_t* name) {
  return SendAuthorization(0x16, name, -1, nullptr, nullptr);
}

HRESULT TStowbinManager::GetMaxItemsOfClass(const GUID& uuid, int32_t* out) {
  if (!out) return E_POINTER;
  *out = 0;
  if (StowbinIsKnownUuid(uuid) != S_OK) return S_FALSE;
  // The class number is the low 16 bits of the GUID's first field and indexes the table from
  // HandleRights; a number past its end gives 0.
  const uint16_t id = static_cast<uint16_t>(uuid.Data1 & 0xFFFF);
  int32_t limit = id < m_classLimits.GetCount() ? m_classLimits[id] : 0;
  if (id == 1 && limit > 0) --limit;  // the root group takes one place
  *out = limit;
  return S_OK;
}

HRESULT TStowbinManager::GetMaxItemNameLen(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_maxItemNameLen;
  return S_OK;
}

HRESULT TStowbinManager::GetMaxClassAttributesLen(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_maxClassAttributesLen;
  return S_OK;
}

HRESULT TStowbinManager::GetMaxItemAttributesLen(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_maxItemAttributesLen;
  return S_OK;
}

HRESULT TStowbinManager::GetMaxItemsPerGroup(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_maxItemsPerGroup;
  return S_OK;
}

HRESULT TStowbinManager::ReportInteraction(InteractionType kind, IStringList* names) {
  if (!m_service || !names) return E_UNEXPECTED;
  int32_t count = 0;
  HRESULT hr = names->GetCount(&count);
  if (FAILED(hr)) return hr;
  if (count == 0) return S_FALSE;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(CreateKemoPayload(&payload))) return E_FAIL;
  if (payload->PutU08(static_cast<uint8_t>(kind)) != S_OK ||
      payload->PutU08(static_cast<uint8_t>(count)) != S_OK) {
    return E_FAIL;
  }
  for (int32_t i = 0; i < count; ++i) {
    SText name;
    hr = names->GetString(i, &name.p);
    if (FAILED(hr)) return hr;
    hr = payload->PutString(name.Get());
    if (FAILED(hr)) return hr;
  }
  if (payload->PutU16(0) != S_OK) return E_FAIL;
  return m_service->SendKemo(0x37, payload, nullptr);
}

HRESULT TStowbinManager::ComputeFrequencyScore(double score, int32_t time, double* out) {
  if (!out) return E_POINTER;
  if (!m_session) return E_UNEXPECTED;
  int32_t now = 0;
  if (FAILED(m_session->GetHostTime(&now))) return E_FAIL;
  // Both times are widened first so that the difference cannot overflow. The score halves once per
  // m_halfLife: 8 after two half-lives is 2, and a time in the future leaves it unchanged.
  const double elapsed = static_cast<double>(now) - static_cast<double>(time);
  *out = elapsed <= 0 ? score : score * std::exp2(-elapsed / m_halfLife);
  return S_OK;
}

HRESULT TStowbinManager::GetSupportedProtocolVersions(int32_t* lowest, int32_t* highest) {
  if (!lowest || !highest) return E_POINTER;
  *lowest = 1;
  *highest = (m_caps & 0x2) ? 2 : 1;
  // The two flags give four cases: neither 1, 0x2 alone 2, 0x4 alone 3, both 4.
  if (m_caps & 0x4) *highest += 2;
  return S_OK;
}

// Start-up.

HRESULT TStowbinManager::OnStartup(IService*, bool migrating) {
  if (migrating) return S_OK;
  KVET::CComPtr<IBuffer> query;
  if (FAILED(CreateKemoPayload(&query)) || query->PutU16(0x0B) != S_OK ||
      query->PutU16(2) != S_OK || query->PutU16(static_cast<uint16_t>(m_caps)) != S_OK ||
      FAILED(Send(0x02, query, nullptr, true))) {
    return E_FAIL;
  }
  DropCopy();
  // Without a list, start-up only waits for the rights reply, where HandleRights calls
  // StartupComplete.
  if (!m_inUse) return S_FALSE;
  KVET::CComPtr<IBuffer> cached;
  ReadFromCache(&cached);
  KVET::CComPtr<IStowbinInternal> copy;
  int32_t timestamp = 0;
  int32_t classes = 0;
  int32_t items = 0;
  // No cached body gives an empty copy with timestamp 0, and one that does not load gives no copy;
  // either way timestamp stays 0 and the whole list is asked for. The copy gets no manager until
  // the server has answered.
  if (SUCCEEDED(CreateCopy(cached, false, &copy))) {
    m_stowbin = copy;
    copy->GetTimestamp(&timestamp);
    copy->GetNumClasses(&classes);
    copy->GetTotalNumItems(&items);
  }
  HRESULT hr = RequestStowbinIfModified(timestamp, classes + items);
  return FAILED(hr) ? hr : S_FALSE;
}

HRESULT TStowbinManager::ReadFromCache(IBuffer** out) {
  *out = nullptr;
  if (!m_cache) return S_FALSE;
  KVET::CComPtr<IBuffer> data;
  if (FAILED(m_cache->GetData(&data)) || !data) return S_FALSE;
  uint8_t header[kCacheHeaderLen] = {};
  // The header must match in all 16 bytes, the closing 0 included. GetBlock leaves the cursor
  // behind it, which is where the copy starts to read.
  if (data->GetBlock(kCacheHeaderLen, header) != S_OK) return S_FALSE;
  for (int32_t i = 0; i < kCacheHeaderLen; ++i) {
    if (header[i] != static_cast<uint8_t>(kCacheHeader[i])) return S_FALSE;
  }
  *out = data.Detach();
  return S_OK;
}

HRESULT TStowbinManager::WriteToCache(IBuffer* body) {
  if (!m_cache) return S_FALSE;
  KVET::CComPtr<IBuffer> file;
  HRESULT hr = CreateBuffer(kCacheHeaderLen, reinterpret_cast<const uint8_t*>(kCacheHeader),
                            &file);
  if (FAILED(hr)) return hr;
  hr = KemoConcatBuffers(file, body);
  if (FAILED(hr)) return hr;
  file->SetPosition(0);
  return m_cache->SetData(file);
}

HRESULT TStowbinManager::CreateCopy(IBuffer* body, bool load, IStowbinInternal** out) {
  *out = nullptr;
  KVET::CComPtr<IStowbinInternal> copy;
  HRESULT hr = DwemCreateSimpleInstance(CLSID_Stowbin, IID_IStowbinInternal,
                                        reinterpret_cast<void**>(&copy));
  if (FAILED(hr)) return hr;
  // Init accepts a null body and makes an empty list, while Load refuses null.
  hr = load ? copy->Load(body) : copy->Init(body);
  if (FAILED(hr)) return hr;
  *out = copy.Detach();
  return S_OK;
}

HRESULT TStowbinManager::RequestStowbinIfModified(int32_t timestamp, int32_t count) {
  KVET::CComPtr<SStowbinContext> context;
  // The context marks the replies as belonging to a list request; HandleListPart gathers the parts
  // in it and HandleError recognises it.
  context = new SStowbinContext;
  if (!context) return E_OUTOFMEMORY;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(CreateKemoPayload(&payload))) return E_FAIL;
  uint16_t subtype = 0x04;
  // With no timestamp there is nothing to compare, so 0x04 asks for the whole list; 0x05 carries
  // timestamp and count, and the server can answer that nothing changed.
  if (timestamp > 0) {
    subtype = 0x05;
    if (payload->PutU32(static_cast<uint32_t>(timestamp)) != S_OK) return E_FAIL;
    if (count > 0 && payload->PutU16(static_cast<uint16_t>(count)) != S_OK) return E_FAIL;
  }
  return Send(subtype, payload, context, true);
}

// Arrivals.

HRESULT TStowbinManager::OnKemoArrival(IService*, uint16_t subtype, IBuffer* command,
                                       uint16_t, IUnknown* context, bool more) {
  if (!m_service) return E_UNEXPECTED;
  // The handler's result is dropped, so one malformed command is not reported to the service as a
  // failure.
  DispatchArrival(subtype, command, context, more);
  return S_OK;
}

HRESULT TStowbinManager::DispatchArrival(uint16_t subtype, IBuffer* command, IUnknown* context,
                                         bool more) {
  switch (subtype) {
    case 0x01: {
      if (!command) return E_POINTER;
      KVET::CComPtr<IError> error;
      if (FAILED(KemoMakeError(command, &error))) return E_FAIL;
      return HandleError(context, error, more);
    }
    case 0x03:
      return HandleRights(command);
    case 0x06:
      return HandleListPart(command, context, more);
    case 0x0E:
      return HandleStatus(command, context);
    case 0x0F:
      return HandleNotModified(command);
    case 0x08: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x11: case 0x12:
      return HandleReflected(subtype, command);
    case 0x15: case 0x19: case 0x1B: case 0x1C:
      return HandleAuthorization(subtype, command);
    default:
      return S_OK;
  }
}

HRESULT TStowbinManager::OnTimeout(IService*, uint16_t, IUnknown* context) {
  KVET::CComPtr<IError> error;
  // A timeout is handled as an error reply with no more parts to come, so the waiting request ends
  // the same way in both cases.
  if (FAILED(KemoMakeError(ErrorCategory_Service, kServiceRequestTimeout, &error))) return E_FAIL;
  HandleError(context, error, false);
  return S_OK;
}

HRESULT TStowbinManager::HandleError(IUnknown* context, IError* error, bool more) {
  if (SStowbinCommand::From(context)) {
    FailCommand(context, error, more);
    return S_OK;
  }
  if (!SStowbinContext::From(context)) return S_OK;  // the rights query and the rest
  // The list request failed, so start-up ends without a copy. Started is asked first because the
  // service may be offline by the time the error is handled.
  DropCopy();
  if (Started()) m_service->StartupComplete();
  return S_OK;
}

HRESULT TStowbinManager::HandleRights(IBuffer* payload) {
  if (!payload) return E_POINTER;
  // The limits are cleared first so that one the reply leaves out does not keep an old value; the
  // half-life is the exception and stays.
  m_classLimits.RemoveAll();
  m_maxItemsPerGroup = m_maxItemAttributesLen = m_maxClassAttributesLen = 0;
  m_maxItemNameLen = kDefaultMaxNameLen;
  while (payload->AtEndOfBuffer() != S_OK) {
    uint16_t tag = 0;
    uint16_t length = 0;
    uint8_t* value = nullptr;
    if (payload->GetU16(&tag) != S_OK || payload->GetU16(&length) != S_OK ||
        payload->GetPointer(length, &value) != S_OK) {
      return E_FAIL;
    }
    if (tag == 0x04) {
      if (!m_classLimits.SetCount(length / 2)) return E_OUTOFMEMORY;
      for (int32_t i = 0; i < length / 2; ++i) {
        m_classLimits[i] = static_cast<uint16_t>((value[2 * i] << 8) | value[2 * i + 1]);
      }
      continue;
    }
    uint32_t number = 0;
    // Big-endian, at most the first 4 bytes: tag 0x06 with length 2 and value 00 30 sets the name
    // limit to 48.
    for (int32_t i = 0; i < length && i < 4; ++i) number = (number << 8) | value[i];
    const int32_t n = static_cast<int32_t>(number);
    if (tag == 0x02) m_maxClassAttributesLen = n;
    if (tag == 0x03) m_maxItemAttributesLen = n;
    if (tag == 0x06) m_maxItemNameLen = n;
    // ComputeFrequencyScore divides by this, so zero and negative values are refused.
    if (tag == 0x09 && n > 0) m_halfLife = n;
    if (tag == 0x0C) m_maxItemsPerGroup = n;
  }
  // With a list in use, start-up ends when the list reply is handled.
  if (!m_inUse) m_service->StartupComplete();
  return S_OK;
}

HRESULT TStowbinManager::HandleListPart(IBuffer* payload, IUnknown* context, bool more) {
  SStowbinContext* list = SStowbinContext::From(context);
  if (!list || !payload) return E_POINTER;
  // Once a part fails, the ones after it are no longer read; the failure is returned with the last
  // part.
  if (!list->bad) list->bad = FAILED(AddPart(list->body, payload));
  if (more) return S_OK;
  KVET::CComPtr<IBuffer> body = list->body;
  list->body.Release();  // the context goes with the request; the body goes now
  if (list->bad) return E_FAIL;
  HRESULT hr = HandleReply(body);
  if (FAILED(hr)) return hr;
  m_service->StartupComplete();
  return S_OK;
}

HRESULT TStowbinManager::HandleReply(IBuffer* body) {
  DropCopy();
  int32_t start = 0;
  // Load moves the cursor, so the start is kept to let the cache get the same bytes.
  body->GetPosition(&start);
  KVET::CComPtr<IStowbinInternal> copy;
  if (CreateCopy(body, true, &copy) != S_OK) return E_FAIL;
  // Only a reply that loaded whole replaces the cached list.
  body->SetPosition(start);
  WriteToCache(body);
  m_stowbin = copy;
  return AttachCopy();
}

HRESULT TStowbinManager::AttachCopy() {
  if (!m_stowbin) return S_FALSE;
  // The manager is set before the repairs, and Commit comes last so that it covers what
  // VerifyIntegrity changed. Their results are not passed on: the copy stays in use either way.
  m_stowbin->SetManager(this);
  m_stowbin->VerifyIntegrity();
  m_stowbin->Commit();
  return S_OK;
}

HRESULT TStowbinManager::HandleNotModified(IBuffer* payload) {
  if (!payload) return E_POINTER;
  uint32_t skipped = 0;
  // The value is read and not used; the copy OnStartup made from the cache is current and only
  // needs its manager.
  payload->GetU32(&skipped);
  AttachCopy();
  m_service->StartupComplete();
  return S_OK;
}

HRESULT TStowbinManager::HandleAuthorization(uint16_t subtype, IBuffer* payload) {
  if (!payload) return E_POINTER;
  SText name;
  SText reason;
  SText language;
  uint8_t accept = 0;
  if (payload->GetUtf8Name(&name.p) != S_OK) return E_FAIL;
  if (subtype == 0x1C) {
    if (payload->AtEndOfBuffer() != S_OK && payload->GetUtf8String(&reason.p) != S_OK) {
      return E_FAIL;
    }
    // The strings are freed on return, so a listener that wants them later must copy them.
    Tell([&](IStowbinManagerListener* l) { l->OnSelfAddedToStowbin(name.Get(), reason.Get()); });
    return S_OK;
  }
  // The accept byte lies between name and reason, in the same order SendAuthorization writes it.
  if (subtype == 0x1B && payload->GetU08(&accept) != S_OK) return E_FAIL;
  if (payload->GetStringWithInfo(&reason.p, &language.p) != S_OK) return E_FAIL;
  Tell([&](IStowbinManagerListener* l) {
    if (subtype == 0x15) l->OnPreauthorizationReceived(name.Get(), reason.Get(), language.Get());
    if (subtype == 0x19) {
      l->OnAuthorizationRequestReceived(name.Get(), reason.Get(), language.Get());
    }
    if (subtype == 0x1B && accept) l->OnAuthorizationRequestAccepted(name.Get());
    if (subtype == 0x1B && !accept) {
      l->OnAuthorizationRequestRejected(name.Get(), reason.Get(), language.Get());
    }
  });
  return S_OK;
}

// Shut-down and state.

HRESULT TStowbinManager::OnShutdown(IService*) {
  if (!m_cluster) return S_OK;
  m_shutdownPending = true;
  return S_FALSE;
}

HRESULT TStowbinManager::OnStateChange(IService*, ConnectionState state, IError*) {
  if (state != ConnectionState_Offline) return S_OK;
  if (m_reflection) m_reflection->Release();
  m_reflection = nullptr;
  // The copy is detached but not dropped: a host may go on reading it, and the next OnStartup
  // replaces it.
  if (m_stowbin) m_stowbin->SetManager(nullptr);
  m_shutdownPending = false;
  return S_OK;
}

HRESULT TStowbinManager::OnSessionOffline(ISession*, IError*) {
  m_cache.Release();
  // InitStowbin must be called again before the next start-up, or that one runs without a list;
  // until then GetStowbin answers E_UNEXPECTED even if a copy remains.
  m_inUse = false;
  return S_OK;
}

}  // namespace ZOLT
