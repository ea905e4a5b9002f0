/*
 * Collects requests for user information per user name, sends them to the core in batches and
 * hands each answer back to those who asked. RequestLocate files a request in m_pending and posts
 * one message; FlushLocateRequests then moves each batch to m_inFlight as it goes to the core, and
 * HandleLocateData takes it out again when the answer comes. Deliver answers each request in the
 * batch, through its requestor if it has one and otherwise through session events. A name has at
 * most one batch in flight, and later requests for it wait in m_pending.
 */
#include "client/conversations/qel_locate_manager.h"

#include <vector>

#include "client/conversations/qel_im.h"
#include "client/conversations/qel_user.h"
#include "client/session/qel_certificate.h"
#include "client/session/qel_context.h"
#include "client/session/qel_event_args.h"
#include "client/session/qel_helpers.h"
#include "client/session/qel_session.h"
#include "interfaces/class_ids.h"
#include "interfaces/contacts_locate_manager.h"
#include "interfaces/contacts_mime_blob.h"
#include "interfaces/dwem_api.h"
#include "interfaces/security_services.h"
#include "runtime/alloc_string.h"

namespace QELOS {

namespace {

// Types whose items are copied onto the user's record before a requestor is called;
// LocateInfoType_Text1024 is not among them.
constexpr uint32_t kAnsweredByItem[] = {LocateInfoType_Profile, LocateInfoType_AwayMessage,
                                        LocateInfoType_Capabilities, LocateInfoType_Certificate};
// Types answered as text, with one event each, when a request has no requestor.
constexpr uint32_t kAnsweredByText[] = {LocateInfoType_Profile, LocateInfoType_AwayMessage,
                                        LocateInfoType_Text1024};

// Gives the key used by both maps, so names that normalise alike share a batch. When get_Name
// fails the result is an empty string, so callers must check hr before using it.
std::u16string NormalName(TQelUser& user, HRESULT* hr) {
  BSTR name = nullptr;
  *hr = user.get_Name(&name);
  QUIB::TBstr normal;
  if (SUCCEEDED(*hr)) normal.Attach(name);
  normal.Normalize();
  return std::u16string(normal.GetString() ? normal.GetString() : u"");
}

}  // namespace

// One request waiting for an answer; user and requestor carry a reference unless the
// requestor is the owning session.
struct SLocateRequest {
  int32_t transactionId;
  // A mask of LocateInfoType bits; one request can ask for several types.
  uint32_t types;
  TQelUser* user;
  IQelLocateRequestor* requestor;
  bool heldRequestor;
};

// The requests for one user that travel as one core request (its context).
class TLocateBatch : public TQelPlainUnknown {
 public:
  TLocateBatch() { m_requests.reserve(10); }
  ~TLocateBatch() override {
    for (SLocateRequest& request : m_requests) {
      request.user->Release();
      if (request.heldRequestor) request.requestor->Release();
    }
  }
  HRESULT Add(const SLocateRequest& request) {
    try {
      // The entry is stored before any reference is taken, so a failed push_back leaves no count
      // that the destructor would not release.
      m_requests.push_back(request);
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    request.user->AddRef();
    if (request.heldRequestor) request.requestor->AddRef();
    return S_OK;
  }
  // The union of the masks, so the core is asked once for everything: requests with masks 0x1 and
  // 0x6 travel as 0x7. Each request is still answered by its own mask.
  uint32_t AllTypes() const {
    uint32_t types = 0;
    for (const SLocateRequest& request : m_requests) types |= request.types;
    return types;
  }
  const std::vector<SLocateRequest>& Requests() const { return m_requests; }

 private:
  std::vector<SLocateRequest> m_requests;
};

TQelLocateManager::TQelLocateManager(TQelSession* session) : m_session(session) {}

TQelLocateManager::~TQelLocateManager() { Shutdown(); }

// Maps only the text types; -2 means no such property. Capabilities and certificates name their
// property in their own handlers.
int32_t TQelLocateManager::UserPropFromLocateType(uint32_t type) {
  switch (type) {
    case LocateInfoType_Profile:
      return QelUserProp_Profile;
    case LocateInfoType_AwayMessage:
      return QelUserProp_AwayMessage;
    case LocateInfoType_Text1024:
      return QelUserProp_LocateInfo1024;
    default:
      return -2;
  }
}

// Queues the request and returns before anything is sent; only an online session accepts one. The
// id stored in transactionId comes back with the answer. A null requestor asks for the answer as
// session events.
HRESULT TQelLocateManager::RequestLocate(TQelUser* user, uint32_t types, int32_t* transactionId,
                                         IQelLocateRequestor* requestor) {
  if (transactionId) *transactionId = 0;
  if (!user) return E_POINTER;
  if (!m_session) return E_UNEXPECTED;
  QelSessionState state = 0;
  if (FAILED(m_session->get_State(&state)) || state != QelSessionState_Online)
    return QEL_E_NOT_ONLINE;
  HRESULT hr = S_OK;
  const std::u16string name = NormalName(*user, &hr);
  if (FAILED(hr)) return hr;
  try {
    TQelPtr<TLocateBatch>& batch = m_pending[name];
    if (!batch) batch = TQelPtr<TLocateBatch>::Adopt(new TLocateBatch());
    // The session as requestor is not counted, since a waiting request would otherwise keep its
    // own session alive.
    const bool own = requestor == static_cast<IQelLocateRequestor*>(m_session);
    const int32_t id = TQelContext::GetNextTransId();
    hr = batch->Add({id, types, user, requestor, requestor && !own});
    if (FAILED(hr)) return hr;
    if (transactionId) *transactionId = id;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  // One posted message serves all requests made before it is handled: three requests for one user
  // become one core call and three answers.
  return m_flushPending ? S_OK : RequestFlush();
}

HRESULT TQelLocateManager::RequestFlush() {
  if (!m_queue) {
    HRESULT hr = DwemCreateSimpleInstance(CLSID_MessageQueue, IID_IMessageQueue, m_queue.OutVoid());
    if (SUCCEEDED(hr) && !m_queue) hr = E_OUTOFMEMORY;
    if (FAILED(hr)) return hr;
    // The session owns the queue and so gets the message; IsLocateRequestQueue lets it recognise
    // this queue among others.
    m_queue->SetOwner(static_cast<IMessageQueueOwner*>(m_session));
  }
  HRESULT hr = m_queue->Post(nullptr);
  // Set only after a successful post. If posting fails, the batch stays in m_pending and the next
  // RequestLocate tries again.
  if (SUCCEEDED(hr)) m_flushPending = true;
  return hr;
}

bool TQelLocateManager::IsLocateRequestQueue(IMessageQueue* queue) const {
  // The null test matters before the first request, when m_queue is null too and would otherwise
  // match.
  return queue && queue == m_queue.Get();
}

size_t TQelLocateManager::PendingCount() const { return m_pending.size(); }

HRESULT TQelLocateManager::FlushLocateRequests() {
  // Cleared before any delivery, so a request made from within a callback posts a new message
  // instead of relying on this one.
  m_flushPending = false;
  if (!m_session) return E_UNEXPECTED;
  TQelPtr<ILocateManager> core;
  // A failure here does not end the flush: each batch that is not held back is answered with it
  // below.
  const HRESULT found = m_session->GetLocateManager(core.Out());
  HRESULT result = S_OK;
  for (auto entry = m_pending.begin(); entry != m_pending.end();) {
    if (m_inFlight.count(entry->first)) {
      ++entry;  // waits for the answer in flight
      continue;
    }
    auto batch = TQelPtr<TLocateBatch>::Adopt(entry->second.Detach());
    // Copied because erase destroys the key, while the name is still needed for the core call and
    // for m_inFlight.
    const std::u16string name = entry->first;
    entry = m_pending.erase(entry);
    // A slot can be empty when creating its batch threw after the map had already added the entry.
    if (!batch) continue;
    HRESULT hr = FAILED(found) ? found : S_OK;
    if (SUCCEEDED(hr)) {
      // The batch itself travels as the context, by which HandleLocateData later matches the
      // answer.
      hr = core->RequestUserInfo(static_cast<ILocateInfoRequestor*>(m_session), name.c_str(),
                                 batch->AllTypes(), static_cast<IUnknown*>(batch.Get()));
    }
    if (SUCCEEDED(hr)) {
      m_inFlight[name].Assign(batch.Get());
      continue;
    }
    // A request the core refuses is answered with the refusal, so that no caller waits
    // for ever.
    result = hr;
    Deliver(*batch.Get(), nullptr, hr);
  }
  return result;
}

// Accepts an answer only if its context is the very batch in flight under that name; anything else
// gets E_INVALIDARG and leaves the waiting batch alone. A record is required only when result is a
// success.
HRESULT TQelLocateManager::HandleLocateData(const char16_t* name, uint32_t, IUnknown* batch,
                                            IUser* record, HRESULT result) {
  if (!name || !batch || (SUCCEEDED(result) && !record)) return E_POINTER;
  auto entry = m_inFlight.find(name);
  if (entry == m_inFlight.end() || static_cast<IUnknown*>(entry->second.Get()) != batch)
    return E_INVALIDARG;
  // Taken out of the map before delivery, so a callback that asks for the same user again is not
  // held back by this finished batch.
  auto answered = TQelPtr<TLocateBatch>::Adopt(entry->second.Detach());
  m_inFlight.erase(entry);
  HRESULT hr = Deliver(*answered.Get(), record, result);
  // Held-back batches get their flush once the last answer is in, not after each one; a new
  // RequestLocate can trigger it sooner.
  if (m_inFlight.empty() && !m_pending.empty()) RequestFlush();
  return hr;
}

// A failure does not stop the loop: the remaining requests are still answered, and the first
// failure is returned.
HRESULT TQelLocateManager::Deliver(TLocateBatch& batch, IUser* record, HRESULT result) {
  HRESULT first = S_OK;
  for (const SLocateRequest& request : batch.Requests()) {
    HRESULT hr = S_OK;
    if (request.requestor) {
      hr = DeliverToRequestor(request.user, request.types, request.transactionId,
                              request.requestor, record, result);
    } else {
      // Without a requestor, each type asked for gets its own event under the same id: a request
      // for profile and capabilities fires two.
      for (uint32_t type : kAnsweredByText)
        if (request.types & type)
          hr = HandleLocateString(request.user, record, type, request.transactionId, result);
      if (request.types & LocateInfoType_Capabilities)
        hr = HandleLocateUuids(request.user, record, request.transactionId, result);
      if (request.types & LocateInfoType_Certificate)
        hr = HandleLocateCerts(request.user, record, request.transactionId, result);
    }
    if (FAILED(hr) && SUCCEEDED(first)) first = hr;
  }
  return first;
}

// Copies the fetched items to the user's record first, so the requestor can read them from user
// during the call. Missing items are skipped; another failure ends the copying, but items already
// copied stay.
HRESULT TQelLocateManager::DeliverToRequestor(TQelUser* user, uint32_t types, int32_t id,
                                              IQelLocateRequestor* to, IUser* record,
                                              HRESULT result) {
  if (SUCCEEDED(result)) {
    IUser* current = user->Record();
    if (!current) return E_UNEXPECTED;
    for (uint32_t type : kAnsweredByItem) {
      if (!(types & type)) continue;
      TQelPtr<IUnknown> item;
      HRESULT hr = record->GetLocateInfo(static_cast<LocateInfoType>(type), item.Out());
      if (hr == QEL_E_NOT_FOUND) continue;
      if (FAILED(hr)) {
        // The requestor still hears, with the failure: it must not wait for ever.
        result = hr;
        break;
      }
      // Later synchronous reads of the user see the fetched item.
      current->SetLocateInfo(static_cast<LocateInfoType>(type), item.Get());
    }
  }
  return to->OnRequestLocateResult(user, static_cast<int32_t>(types), id, result);
}

// Wraps the text in an IM object, which keeps its MIME type with it. Once the arguments pass,
// every failure is reported as QEL_E_NOT_FOUND and out stays empty.
HRESULT TQelLocateManager::LocateStringToVariant(IUser* record, uint32_t type, bool expand,
                                                 VARIANT* out) {
  if (!out) return E_POINTER;
  DwemVarClear(out);
  if (!record || !m_session) return E_POINTER;
  TQelPtr<IUnknown> item;
  TQelPtr<IMimeBlob> blob;
  if (FAILED(record->GetLocateInfo(static_cast<LocateInfoType>(type), item.Out())) || !item ||
      FAILED(item->QueryInterface(IID_IMimeBlob, blob.OutVoid())) || !blob)
    return QEL_E_NOT_FOUND;
  char16_t* text = nullptr;
  char16_t* mimeType = nullptr;
  HRESULT hr = blob->GetDataAsString(&text, &mimeType);
  QUIB::TBstr held;
  QUIB::TBstr heldType;
  // Attached before hr is checked, so both strings are freed on every path.
  held.Attach(text);
  heldType.Attach(mimeType);
  if (FAILED(hr) || held.IsEmpty()) return QEL_E_NOT_FOUND;
  IQelIm* im = nullptr;
  hr = m_session->CreateIm(held.GetString(), heldType.GetString(), &im);
  if (FAILED(hr)) return QEL_E_NOT_FOUND;
  auto made = TQelPtr<IQelIm>::Adopt(im);
  if (expand) {
    BSTR identity = nullptr;
    // Macros are expanded with the session's own identity; if that cannot be read, the text goes
    // out unexpanded.
    if (SUCCEEDED(m_session->get_Identity(&identity))) {
      QUIB::TBstr name;
      name.Attach(identity);
      hr = ExpandAutoresponseMacros(made.Get(), name);
      if (FAILED(hr)) return QEL_E_NOT_FOUND;
    }
  }
  out->vt = VT_DISPATCH;
  out->pdispVal = made.Detach();
  return S_OK;
}

HRESULT TQelLocateManager::HandleLocateString(TQelUser* user, IUser* record, uint32_t type,
                                              int32_t id, HRESULT result) {
  if (!user) return E_POINTER;
  VARIANT value;
  DwemVarInit(&value);
  // Only LocateInfoType_Text1024 is passed on without macro expansion. A failed conversion
  // replaces result, so the event reports it with an empty value.
  if (SUCCEEDED(result))
    result = LocateStringToVariant(record, type, type != LocateInfoType_Text1024, &value);
  FireResult(user, UserPropFromLocateType(type), id, result, value);
  DwemVarClear(&value);
  return S_OK;
}

// Unlike the text handler, an absent or unreadable set does not change result: the event then
// carries success with an empty value.
HRESULT TQelLocateManager::HandleLocateUuids(TQelUser* user, IUser* record, int32_t id,
                                             HRESULT result) {
  if (!user || (SUCCEEDED(result) && !record)) return E_POINTER;
  VARIANT value;
  DwemVarInit(&value);
  TQelPtr<IUuidSet> set;
  SAFEARRAY* array = nullptr;
  if (SUCCEEDED(result) && SUCCEEDED(record->GetCapabilities(set.Out())) && set &&
      SUCCEEDED(UuidSetToSafeArray(*set.Get(), &array))) {
    value.vt = VT_ARRAY | VT_VARIANT;
    value.parray = array;
  }
  FireResult(user, QelUserProp_Capabilities, id, result, value);
  DwemVarClear(&value);
  return S_OK;
}

HRESULT TQelLocateManager::HandleLocateCerts(TQelUser* user, IUser* record, int32_t id,
                                             HRESULT result) {
  if (!user || (SUCCEEDED(result) && !record)) return E_POINTER;
  VARIANT value;
  DwemVarInit(&value);
  TQelPtr<IUnknown> item;
  TQelPtr<ICertificateBlob> blob;
  TQelPtr<IX509Certificate> signing;
  TQelCertificate* certificate = nullptr;
  // Each step needs the one before it; if any fails, value stays empty and result is passed on
  // unchanged.
  if (SUCCEEDED(result) &&
      SUCCEEDED(record->GetLocateInfo(LocateInfoType_Certificate, item.Out())) && item &&
      SUCCEEDED(item->QueryInterface(IID_ICertificateBlob, blob.OutVoid())) && blob &&
      SUCCEEDED(blob->GetSigningCertificate(signing.Out(), nullptr)) && signing &&
      SUCCEEDED(TQelCertificate::Create(m_session, signing.Get(), &certificate))) {
    value.vt = VT_DISPATCH;
    // The new certificate's reference moves into value, and DwemVarClear gives it back after the
    // event.
    value.pdispVal = certificate;
  }
  FireResult(user, QelUserProp_Certificate, id, result, value);
  DwemVarClear(&value);
  return S_OK;
}

// Arguments go in a fixed order: user, property, id, result, value. If one cannot be added, no
// event fires.
void TQelLocateManager::FireResult(TQelUser* user, int32_t property, int32_t id, HRESULT result,
                                   const VARIANT& value) {
  if (!m_session) return;
  TQelEventArgs args;
  if (args.AddDispatch(user) && args.AddI4(property) && args.AddI4(id) && args.AddI4(result) &&
      args.AddVariant(value))
    m_session->Events().FireEvent(QelEvent_OnUserRequestPropertyResult, args);
}

// Drops waiting requests without answering them; clearing the maps releases the batches and the
// users and requestors they hold. The owner is unset first, so a queue that someone else still
// references no longer points to the session. A second call finds nothing left to do.
void TQelLocateManager::Shutdown() {
  if (m_queue) m_queue->SetOwner(nullptr);
  m_queue.Reset();
  m_flushPending = false;
  m_pending.clear();
  m_inFlight.clear();
}

}  // namespace QELOS
