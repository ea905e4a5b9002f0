/*
 * Sends directory searches and keyword requests, and turns the answers, errors and timeouts into
 * calls on the requestor that asked. Each request travels with a context object holding the
 * requestor and the caller's own context. OnKemoArrival and OnTimeout get that object back and use
 * its type to find the matching handler. The manager itself holds only the session and service, so
 * several requests can be open without sharing state. Init must come first, since both request
 * methods refuse to work without a service.
 */
#include "core/messaging/rilk_manager.h"

#include "core/component/object_map.h"
#include "core/component/request_context.h"
#include "core/net/error.h"
#include "core/net/kemo.h"
#include "interfaces/dwem_api.h"
#include "runtime/bstr.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TRilkManager)

namespace {

constexpr uint16_t kError = 0x01;
constexpr uint16_t kSearch = 0x02;
constexpr uint16_t kSearchAnswer = 0x03;
constexpr uint16_t kKeywords = 0x04;
constexpr uint16_t kKeywordAnswer = 0x05;

constexpr uint16_t kStatusFinal = 5;
constexpr uint16_t kStatusPartial = 6;
constexpr uint16_t kStatusKeywords = 1;
constexpr uint8_t kKindCategory = 1;
constexpr uint8_t kKindKeyword = 2;

// {3B7E5F10-92C4-4D6A-8E1B-47A0D3C96E21}, {3B7E5F11-...}
constexpr GUID IID_TRilkSearchContext = {
    0x3B7E5F10, 0x92C4, 0x4D6A, {0x8E, 0x1B, 0x47, 0xA0, 0xD3, 0xC9, 0x6E, 0x21}};
constexpr GUID IID_TRilkKeywordsContext = {
    0x3B7E5F11, 0x92C4, 0x4D6A, {0x8E, 0x1B, 0x47, 0xA0, 0xD3, 0xC9, 0x6E, 0x21}};

int32_t Remaining(IBuffer* buffer) {
  // Starts at 0, so if the call fails without writing, the buffer counts as used up and the
  // reading loop ends.
  int32_t left = 0;
  buffer->GetRemainingBytes(&left);
  return left;
}

}  // namespace

// A search: its requestor, the caller's context and the entries of the answers so far.
struct TRilkSearchContext : public TRequestContext<TRilkSearchContext, &IID_TRilkSearchContext> {
  KVET::CComPtr<IRilkSearchRequestor> requestor;
  KVET::CComPtr<IUnknown> context;
  // Created by the first answer part and kept here between parts, since each part arrives in its
  // own OnKemoArrival call.
  KVET::CComPtr<IObjectList> entries;
};

// A keyword request: its requestor and the caller's context.
struct TRilkKeywordsContext
    : public TRequestContext<TRilkKeywordsContext, &IID_TRilkKeywordsContext> {
  KVET::CComPtr<IRilkKeywordsRequestor> requestor;
  KVET::CComPtr<IUnknown> context;
};

HRESULT TRilkManager::Init(ISession* session, IService* service) {
  if (!service) return E_POINTER;
  m_session = session;
  m_service = service;
  return service->SetOwner(static_cast<IServiceOwner*>(this));
}

HRESULT TRilkManager::RequestAvailableKeywords(IRilkKeywordsRequestor* requestor,
                                               IUnknown* context) {
  if (!m_service) return E_UNEXPECTED;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(CreateKemoPayload(&payload))) return E_FAIL;
  KVET::CComPtr<TRilkKeywordsContext> request(new TRilkKeywordsContext);
  if (!request) return E_OUTOFMEMORY;
  request->requestor = requestor;
  request->context = context;
  return m_service->SendKemo(kKeywords, payload, static_cast<IUnknown*>(request.Get()));
}

// Texts go in "us-ascii" for a session in the US, else in "unicode-2-0".
const char16_t* TRilkManager::Charset() {
  QUIB::TBstr country;
  // Without a session the country stays empty, which does not match and so selects "unicode-2-0".
  // The comparison ignores case, so "US" and "us" are the same.
  if (m_session) m_session->GetLocale(nullptr, country.GetBstrPtr(), nullptr);
  return country.CompareNoCase(u"us") == 0 ? u"us-ascii" : u"unicode-2-0";
}

HRESULT TRilkManager::DumpSearch(DirectoryInfoType type, IUnknown* object, IBuffer* payload,
                                 const char16_t* charset) {
  // The type says which interface the object must answer. An object that does not fit its type
  // gives E_INVALIDARG, and SearchDirectory then sends nothing.
  if (!object) return E_INVALIDARG;
  if (type == DirectoryInfoType_Entry) {
    KVET::CComQIPtr<IRilkEntry, &IID_IRilkEntry> entry(object);
    return entry ? entry->Dump(payload, charset) : E_INVALIDARG;
  }
  if (type == DirectoryInfoType_Keywords) {
    KVET::CComQIPtr<IRilkKeywords, &IID_IRilkKeywords> keywords(object);
    return keywords ? keywords->Dump(payload, charset) : E_INVALIDARG;
  }
  return E_INVALIDARG;
}

HRESULT TRilkManager::SearchDirectory(IRilkSearchRequestor* requestor, DirectoryInfoType type,
                                      IUnknown* object, IUnknown* context) {
  if (!m_service) return E_UNEXPECTED;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(CreateKemoPayload(&payload))) return E_FAIL;
  // The payload is filled before the context is made, so a refused search object ends the call
  // with its own error code.
  const HRESULT dumped = DumpSearch(type, object, payload, Charset());
  if (FAILED(dumped)) return dumped;
  KVET::CComPtr<TRilkSearchContext> search(new TRilkSearchContext);
  if (!search) return E_OUTOFMEMORY;
  search->requestor = requestor;
  search->context = context;
  return m_service->SendKemo(kSearch, payload, static_cast<IUnknown*>(search.Get()));
}

HRESULT TRilkManager::OnKemoArrival(IService*, uint16_t subtype, IBuffer* command, uint16_t,
                                    IUnknown* context, bool) {
  // This comes before the subtype is looked at, so an error or an unknown subtype without a
  // payload also gives E_POINTER.
  if (!command) return E_POINTER;
  if (subtype == kError) {
    KVET::CComPtr<IError> error;
    if (FAILED(KemoMakeError(command, &error))) return E_FAIL;
    // An error answer does not say which kind of request failed; HandleFailure learns that from
    // the context.
    HandleFailure(context, error);
    return S_OK;
  }
  if (subtype == kSearchAnswer) {
    // From gives null for a context of another type, so a search answer tied to a keyword request
    // is refused instead of misread.
    TRilkSearchContext* search = TRilkSearchContext::From(context);
    return search ? HandleSearchAnswer(command, *search) : E_POINTER;
  }
  if (subtype == kKeywordAnswer) {
    TRilkKeywordsContext* request = TRilkKeywordsContext::From(context);
    return request ? HandleKeywordAnswer(command, *request) : E_POINTER;
  }
  return S_OK;
}

HRESULT TRilkManager::OnTimeout(IService*, uint16_t, IUnknown* context) {
  KVET::CComPtr<IError> error;
  // No answer came, so the error is made locally and then takes the same path as one sent by the
  // service.
  if (FAILED(KemoMakeError(ErrorCategory_Service, kServiceRequestTimeout, &error))) return E_FAIL;
  HandleFailure(context, error);
  return S_OK;
}

// Entries are read while the payload has bytes: the announced count only caps them.
HRESULT TRilkManager::HandleSearchAnswer(IBuffer* command, TRilkSearchContext& search) {
  uint16_t status = 0;
  uint32_t count = 0;
  if (FAILED(command->GetU16(&status)) || FAILED(command->GetU32(&count))) return E_FAIL;
  // Any other status is a failure: the requestor gets OnSearchError, and entries gathered from
  // earlier parts are not delivered.
  if (status != kStatusFinal && status != kStatusPartial) {
    KVET::CComPtr<ITlvBlock> block;
    command->GetCountPrefixedTlvBlock(&block);  // without it the error has no URL
    KVET::CComPtr<IError> error;
    if (FAILED(KemoMakeError(0, status, block, &error))) return E_FAIL;
    return search.requestor ? search.requestor->OnSearchError(search.context, error) : S_OK;
  }
  // Later parts add to the same list. A part with status 6 and 3 entries, then one with status 5
  // and 2 entries, gives a single OnSearchComplete with 5.
  if (!search.entries && FAILED(CreateObjectList(&search.entries))) return E_OUTOFMEMORY;
  // With a count of 10 but bytes for only 2 entries, the loop ends after the second and the search
  // still succeeds.
  for (uint32_t i = 0; i < count && Remaining(command) > 0; ++i) {
    KVET::CComPtr<IRilkEntry> entry;
    if (FAILED(DwemCreateSimpleInstance(CLSID_RilkEntry, IID_IRilkEntry,
                                        reinterpret_cast<void**>(&entry))))
      return E_OUTOFMEMORY;
    int32_t before = 0;
    int32_t after = 0;
    // The position before and after Load shows whether a failed entry used any bytes. If it did,
    // the entry is left out and reading goes on from the new position; if not, another try would
    // fail at the same place.
    command->GetPosition(&before);
    const HRESULT loaded = entry->Load(command);
    command->GetPosition(&after);
    if (SUCCEEDED(loaded)) {
      search.entries->AddObject(entry);
    } else if (after <= before) {
      break;  // nothing could be read: the rest has no entry framing
    }
  }
  // A partial answer stays silent and leaves its entries in the context. A final one is reported
  // even when the list is empty.
  if (status == kStatusPartial || !search.requestor) return S_OK;
  return search.requestor->OnSearchComplete(search.context, search.entries);
}

HRESULT TRilkManager::HandleKeywordAnswer(IBuffer* command, TRilkKeywordsContext& request) {
  uint16_t status = 0;
  if (FAILED(command->GetU16(&status))) return E_FAIL;
  // Keyword answers use their own status codes: 1 is success here, while a search succeeds with 5
  // or 6.
  if (status != kStatusKeywords) {
    KVET::CComPtr<IError> error;
    if (FAILED(KemoMakeError(ErrorCategory_Kemo, 0, status, nullptr, &error))) return E_FAIL;
    return request.requestor ? request.requestor->OnKeywordsError(request.context, error) : S_OK;
  }
  KVET::CComPtr<IStringList> list;
  if (FAILED(CreateStringList(&list))) return E_OUTOFMEMORY;
  if (FAILED(ReadKeywords(command, list))) return E_FAIL;
  return request.requestor ? request.requestor->OnKeywordsComplete(request.context, list) : S_OK;
}

// Items: U8 kind, U8 flag, U8-length name. A keyword with its flag set is filed under the
// last category seen ("category:keyword"). A cut item ends the list.
HRESULT TRilkManager::ReadKeywords(IBuffer* command, IStringList* list) {
  uint16_t count = 0;
  if (FAILED(command->GetU16(&count))) return E_FAIL;
  QUIB::TBstr category;
  for (uint16_t i = 0; i < count; ++i) {
    uint8_t kind = 0;
    uint8_t flag = 0;
    QUIB::TBstr name;
    // All three fields are read whatever the kind, so an item of an unknown kind is skipped and
    // the next one starts in the right place. Items read before a cut one stay in the list.
    if (FAILED(command->GetU08(&kind)) || FAILED(command->GetU08(&flag)) ||
        FAILED(command->GetName(name.GetBstrPtr())))
      break;
    if (kind == kKindCategory) {
      // A category is only remembered, not listed, and holds until the next one replaces it.
      category = name;
    } else if (kind == kKindKeyword) {
      QUIB::TBstr text = name;
      // After the category "Music", the keyword "Jazz" is listed as "Music:Jazz" with its flag set
      // and as "Jazz" with flag 0.
      if (flag != 0) {
        text = category;
        if (!text.AppendFormat(u":%s", name.GetString())) return E_OUTOFMEMORY;
      }
      if (FAILED(list->AddString(text.GetString()))) return E_OUTOFMEMORY;
    }
  }
  return S_OK;
}

void TRilkManager::HandleFailure(IUnknown* context, IError* error) {
  // The two context types are tried in turn, and at most one requestor is called. A context of
  // neither type, or a request without a requestor, drops the error silently.
  if (TRilkSearchContext* search = TRilkSearchContext::From(context)) {
    if (search->requestor) search->requestor->OnSearchError(search->context, error);
  } else if (TRilkKeywordsContext* request = TRilkKeywordsContext::From(context)) {
    if (request->requestor) request->requestor->OnKeywordsError(request->context, error);
  }
}

}  // namespace ZOLT
