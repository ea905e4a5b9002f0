// The requests of the user-information manager: user information (with the item
// cache), group information, directory records and location queries, with their
// replies.
#include <map>
#include <string>

#include "core/component/dwem_api.h"
#include "core/contacts/locate_contexts.h"
#include "core/contacts/locate_manager.h"
#include "core/contacts/locate_manager_wire.h"
#include "core/net/error.h"
#include "core/net/kemo.h"
#include "interfaces/contacts_mime_blob.h"
#include "interfaces/contacts_rilk.h"
#include "runtime/alloc_string.h"

namespace ZOLT {

using namespace LocateWire;

namespace {

constexpr uint16_t kDirectoryOk = 1;
constexpr uint16_t kLocationTimeout = 65;
// These two are codes given to KemoMakeError, while the two above are compared with numbers read
// from replies.
constexpr int32_t kKemoTimeout = 26;
constexpr int32_t kKemoGeneralFailure = 28;

// Gives null when the object cannot be created; both callers test for that.
KVET::CComPtr<IUser> NewUser() {
  KVET::CComPtr<IUser> user;
  DwemCreateSimpleInstance(CLSID_User, IID_IUser, reinterpret_cast<void**>(&user));
  return user;
}

// A reply profile or away message in text/plain whose text starts with "<html>" is
// really the service's rich text: its type becomes text/x-zukrtf, parameters kept.
void RelabelRichText(IMimeBlob* blob) {
  char16_t* text = nullptr;
  char16_t* bare = nullptr;
  // The two strings are taken over and freed at once, so the early return below has nothing left
  // to release.
  const bool read = blob->GetDataAsString(&text, &bare) == S_OK;
  const QUIB::TBstr body(text);
  const QUIB::TBstr type(bare);
  QuibFreeString(text);
  QuibFreeString(bare);
  if (!read || type.CompareNoCase(u"text/plain") != 0 ||
      body.Left(6).CompareNoCase(u"<html>") != 0) {
    return;
  }
  KVET::CComPtr<IBuffer> data;
  char16_t* full = nullptr;
  if (blob->GetDataAsBuffer(&data, &full) != S_OK) {
    QuibFreeString(full);
    return;
  }
  QUIB::TBstr relabelled(full);
  QuibFreeString(full);
  // Lower case first, so that Replace finds the word however the server wrote it: "Text/Plain;
  // charset=X" becomes "text/x-zukrtf; charset=x". The parameters are lowered with it.
  relabelled.MakeLower();
  relabelled.Replace(u"plain", u"x-zukrtf");
  blob->SetDataAsBuffer(data, relabelled.GetString());
}

// A MIME item of a reply: only with its type TLV, and only with data.
KVET::CComPtr<IUnknown> MakeMimeItem(ITlvBlock* block, const TMimeTags& tags) {
  char16_t* type = nullptr;
  KVET::CComPtr<IBuffer> data;
  // The type may already have been read when the data proves absent, so this branch has to free
  // it.
  if (block->GetValueAsString(tags.type, &type) != S_OK ||
      block->GetValueAsBuffer(tags.data, &data) != S_OK) {
    QuibFreeString(type);
    return {};
  }
  KVET::CComPtr<IMimeBlob> blob;
  if (FAILED(DwemCreateSimpleInstance(CLSID_MimeBlob, IID_IMimeBlob,
                                      reinterpret_cast<void**>(&blob)))) {
    QuibFreeString(type);
    return {};
  }
  blob->SetDataAsBuffer(data, type);
  QuibFreeString(type);
  RelabelRichText(blob);
  KVET::CComPtr<IUnknown> item;
  blob->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&item));
  return item;
}

// The class that makes an item of a type from its bytes; null for none.
const GUID* ItemClass(uint32_t type) {
  switch (type) {
    case LocateInfoType_Profile:
    case LocateInfoType_AwayMessage:
    case LocateInfoType_Text1024:
      return &CLSID_MimeBlob;
    case LocateInfoType_Capabilities:
      return &CLSID_UuidSet;
    case LocateInfoType_Certificate:
      return &CLSID_CertificateBlob;
    default:
      return nullptr;
  }
}

// An item made from cached bytes (MIME items get the bytes as their data).
KVET::CComPtr<IUnknown> MakeCachedItem(uint32_t type, IBuffer* bytes) {
  const GUID* clsid = ItemClass(type);
  KVET::CComPtr<IUnknown> item;
  if (!clsid) return item;
  // Compares addresses, not GUID values, which works because ItemClass returns the address of this
  // same constant.
  if (clsid == &CLSID_MimeBlob) {
    KVET::CComPtr<IMimeBlob> blob;
    if (SUCCEEDED(DwemCreateSimpleInstance(CLSID_MimeBlob, IID_IMimeBlob,
                                           reinterpret_cast<void**>(&blob)))) {
      // The cache keeps bytes without a MIME type, so the blob gets none.
      blob->SetDataAsBuffer(bytes, nullptr);
      blob->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&item));
    }
    return item;
  }
  // The object is read from the cursor on, and AddData may just have hashed and saved this same
  // buffer, so go back to the start.
  bytes->SetPosition(0);
  if (FAILED(KemoMakeObject(*clsid, bytes, 0, IID_IUnknown, reinterpret_cast<void**>(&item)))) {
    item.Release();
  }
  return item;
}

HRESULT MakeDirectoryError(uint16_t result, IError** out) {
  // The reply's own result number goes into the error beside a code of 0.
  return FAILED(KemoMakeError(ErrorCategory_Kemo, 0, result, nullptr, out)) ? E_FAIL : S_OK;
}

}  // namespace

// ---------------------------------------------------------------------------------
// User information.

HRESULT TLocateManager::RequestUserInfo(ILocateInfoRequestor* requestor, const char16_t* name,
                                        uint32_t types, IUnknown* context) {
  // Works in three steps: choose the record to fill, take into it what the cache has, then either
  // post the request to the manager's own queue or ask the server for what is left. The request
  // object travels along as context both ways, and Complete answers the requestor at the end.
  if (!Ready()) return E_UNEXPECTED;
  if (!requestor) return E_POINTER;
  KVET::CComPtr<TLocateInfoContext> request(new TLocateInfoContext);
  request->requestor = requestor;
  request->name = name;
  request->requested = types;
  request->remaining = types;
  request->context = context;
  KVET::CComPtr<IUser> snapshot;
  // The digests that name cache files come with a buddy's presence, so only the snapshot of an
  // online buddy is of use. For anyone else a new record is made and the full mask goes to the
  // server.
  const bool usable = m_buddies && m_buddies->GetBuddySnapshot(name, &snapshot) == S_OK &&
                      snapshot && snapshot->IsOnline() == S_OK;
  if (usable) {
    TakeFromCache(request, snapshot);
  } else {
    request->record = NewUser();
  }
  if (!request->record) return E_OUTOFMEMORY;
  // Types asked for but no longer remaining came from cache files. With bits 0 to 2 asked, none of
  // them Capabilities, and bit 2 remaining, bits 0 and 1 are loaded here. Capabilities are left
  // out because they came with presence, not from a file.
  const uint32_t fromCache = types & ~request->remaining & ~uint32_t{LocateInfoType_Capabilities};
  if (FAILED(PostLoadItems(request, fromCache))) {
    // The caller learns of the failure from the return value. Items that have already started may
    // still call NotifyComplete, and this flag makes Complete ignore them.
    request->answered = true;
    return E_FAIL;
  }
  // Nothing is left to ask. Posting instead of calling Complete here keeps the requestor from
  // being answered before this method has returned.
  if (usable && request->remaining == 0)
    return m_queue->Post(static_cast<IUnknown*>(request.Get()));
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(CreateKemoPayload(&payload)) || FAILED(payload->PutU32(request->remaining)) ||
      FAILED(payload->PutUtf8Name(name ? name : u""))) {
    request->answered = true;
    return E_FAIL;
  }
  return m_service->SendKemo(kUserInfo, payload, static_cast<IUnknown*>(request.Get()));
}

// Capabilities come with presence and are never asked; items whose digest names a
// cache file are taken from it; a digest without a file marks the type as missed.
void TLocateManager::TakeFromCache(TLocateInfoContext* request, IUser* snapshot) {
  // The snapshot itself becomes the record, so items taken here and those the server sends later
  // end up in one object.
  request->record = snapshot;
  // Cleared before the loop, so that Capabilities are neither looked up nor sent to the server.
  request->remaining &= ~uint32_t{LocateInfoType_Capabilities};
  for (int index = 0; index < kItemSlots; ++index) {
    const LocateInfoType type = TypeOfIndex(index);
    if ((request->remaining & type) == 0) continue;
    KVET::CComPtr<IBuffer> digest;
    // Without a digest the type stays in remaining but is not marked as missed, so HandleUserInfo
    // will not store its bytes.
    if (snapshot->GetLocateDigest(type, &digest) != S_OK || !digest) continue;
    KVET::CComPtr<IBuffer> bytes;
    if (!m_cache || m_cache->GetData(type, digest, &bytes) != S_OK) {
      // The type also stays in remaining, so the server is asked. For a certificate, this mark
      // makes HandleUserInfo store the bytes that arrive.
      request->missed |= type;
      continue;
    }
    KVET::CComPtr<IUnknown> item = MakeCachedItem(type, bytes);
    // A type is struck off only when its item is in the record. A file that yields no usable item
    // leaves the type for the server.
    if (item && SUCCEEDED(snapshot->SetLocateInfo(type, item)))
      request->remaining &= ~uint32_t(type);
  }
}

// Lets each item of the given types finish its own loading. S_FALSE means that the item will
// report through NotifyComplete later, so it adds one to pending; other success codes add nothing.
// Types absent from the record and items without ILocateInfo are passed over, and the first
// failure ends the walk.
HRESULT TLocateManager::PostLoadItems(TLocateInfoContext* request, uint32_t types) {
  for (int index = 0; index < kItemSlots; ++index) {
    const LocateInfoType type = TypeOfIndex(index);
    if ((types & type) == 0) continue;
    KVET::CComPtr<IUnknown> item;
    KVET::CComPtr<ILocateInfo> info;
    if (request->record->GetLocateInfo(type, &item) != S_OK || !item ||
        FAILED(item->QueryInterface(IID_ILocateInfo, reinterpret_cast<void**>(&info)))) {
      continue;
    }
    const HRESULT hr =
        info->PostLoad(this, request->name.GetString(), static_cast<IUnknown*>(request));
    if (FAILED(hr)) return E_FAIL;
    if (hr == S_FALSE) ++request->pending;
  }
  return S_OK;
}

// Fills the request's record from the reply: first the user data, then an item for each TLV found,
// then PostLoad for the types the server was asked for. Complete comes last, when the items still
// loading have been counted.
HRESULT TLocateManager::HandleUserInfo(IBuffer* payload, IUnknown* context) {
  TLocateInfoContext* request = TLocateInfoContext::From(context);
  if (!request) return E_POINTER;
  if (request->answered) return S_OK;  // failed or timed out meanwhile
  KVET::CComPtr<ITlvBlock> block;
  // The user data stands ahead of the TLV block in the payload, so these two reads cannot change
  // places.
  if (FAILED(KemoLoadObject(request->record, payload, 0)) || FAILED(payload->GetTlvBlock(&block))) {
    FailUnreadable(request);
    return E_FAIL;
  }
  // Walks every slot and not just the requested types, so whatever the reply carries reaches the
  // record.
  for (int index = 0; index < kItemSlots; ++index) {
    const LocateInfoType type = TypeOfIndex(index);
    TMimeTags tags{};
    KVET::CComPtr<IUnknown> item;
    if (MimeTags(type, &tags)) {
      item = MakeMimeItem(block, tags);
    } else if (type == LocateInfoType_Places) {
      KVET::CComPtr<IObjectList> places;
      // Testing the tag first leaves item null for a reply without places, instead of setting an
      // empty list.
      if (block->IsTagPresent(kTagPlaces) == S_OK &&
          SUCCEEDED(KemoMakeObjectList(CLSID_PublicPlace, block, kTagPlaces, 0, &places))) {
        places->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&item));
      }
    } else if (type == LocateInfoType_Capabilities || type == LocateInfoType_Certificate) {
      const uint16_t tag = type == LocateInfoType_Capabilities ? kTagCapabilities : kTagCertificate;
      KVET::CComPtr<IBuffer> bytes;
      if (block->GetValueAsBuffer(tag, &bytes) != S_OK) continue;
      // Stores only where a digest was known but no file was found. The result is ignored because
      // the item is made from the bytes in hand either way.
      if ((request->missed & type) && m_cache) m_cache->AddData(type, bytes);
      item = MakeCachedItem(type, bytes);
    }
    if (item) request->record->SetLocateInfo(type, item);
  }
  // Items from the cache had their PostLoad in RequestUserInfo. Only the remaining types are
  // passed here, so no item is loaded twice.
  if (FAILED(PostLoadItems(request, request->remaining))) {
    FailUnreadable(request);
    return E_FAIL;
  }
  // Counts off the reply itself; the requestor hears now only if no item is still loading.
  Complete(request);
  return S_OK;
}

// A reply that cannot be read still ends the request, with an error, so that its
// requestor does not wait for the user for ever.
void TLocateManager::FailUnreadable(TLocateInfoContext* request) {
  KVET::CComPtr<IError> error;
  KemoMakeError(ErrorCategory_Kemo, kKemoGeneralFailure, &error);
  // Going through HandleFailure also sets answered, so items that finish later cannot bring a
  // second answer.
  HandleFailure(static_cast<IUnknown*>(request), error);
}

void TLocateManager::Complete(TLocateInfoContext* request) {
  // pending starts at 1 for the reply or the dispatch, and each PostLoad that gave S_FALSE adds
  // one. With two such items it is 3, and three calls, in whatever order, bring it to 2, 1 and 0;
  // the last one answers. Once a request has been answered, the first test returns and leaves the
  // count alone.
  if (request->answered || --request->pending > 0) return;
  request->answered = true;
  request->requestor->OnRequestUserInfoComplete(request->name.GetString(), request->requested,
                                                request->context, request->record, nullptr);
}

// The success flag is not looked at: an item that failed counts as finished too, so the request
// still completes with what its record holds.
HRESULT TLocateManager::NotifyComplete(ILocateInfo*, IUnknown* context, bool) {
  TLocateInfoContext* request = TLocateInfoContext::From(context);
  if (!request) return E_POINTER;
  Complete(request);
  return S_OK;
}

// Takes the place of the server's reply for a request that was posted to the queue, and counts off
// the 1 that pending starts with.
HRESULT TLocateManager::OnMessage(IMessageQueue*, IUnknown* message) {
  TLocateInfoContext* request = TLocateInfoContext::From(message);
  if (!request) return E_POINTER;
  Complete(request);
  return S_OK;
}

// ---------------------------------------------------------------------------------
// Group information.

HRESULT TLocateManager::RequestGroupInfo(ILocateGroupInfoRequestor* requestor, IStringList* names,
                                         IUnknown* context) {
  if (!Ready()) return E_UNEXPECTED;
  if (!requestor || !names) return E_POINTER;
  int32_t count = 0;
  names->GetCount(&count);
  // The upper bound comes from the rights reply and is itself allowed. If that reply named none it
  // is 0, and every count is refused.
  if (count < 1 || count > m_maxGroupInfos) return E_INVALIDARG;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(CreateKemoPayload(&payload))) return E_FAIL;
  // The names follow one another with no count ahead of them.
  for (int32_t i = 0; i < count; ++i) {
    char16_t* name = nullptr;
    const HRESULT hr = names->GetString(i, &name);
    const bool written = SUCCEEDED(hr) && SUCCEEDED(payload->PutUtf8String(name ? name : u""));
    // Freed before the test, so that the early return does not leak the name.
    QuibFreeString(name);
    if (!written) return E_FAIL;
  }
  KVET::CComPtr<TLocateGroupContext> request(new TLocateGroupContext);
  request->requestor = requestor;
  // A copy, because HandleGroupInfo depends on the names and their order, and the caller could
  // change its own list before the reply comes.
  if (FAILED(names->Clone(&request->names))) return E_OUTOFMEMORY;
  request->context = context;
  return m_service->SendKemo(kGroupInfo, payload, static_cast<IUnknown*>(request.Get()));
}

// Turns the records of the reply, in whatever order they come, into a list with one user for each
// requested name, in the requested order. If a, b and c were asked and the reply has c and a, the
// list holds a, an empty user and c.
HRESULT TLocateManager::HandleGroupInfo(IBuffer* payload, IUnknown* context) {
  TLocateGroupContext* request = TLocateGroupContext::From(context);
  if (!request) return E_POINTER;
  std::map<std::u16string, KVET::CComPtr<IUser>> byName;
  while (payload->AtEndOfBuffer() != S_OK) {
    KVET::CComPtr<IUser> user;
    char16_t* name = nullptr;
    if (FAILED(KemoMakeUser(payload, &user)) || FAILED(payload->GetUtf8String(&name)))
      return E_FAIL;
    // Each record is followed by the name it belongs to. A second record for the same name
    // replaces the first.
    byName[name ? name : u""] = user;
    QuibFreeString(name);
  }
  KVET::CComPtr<IObjectList> users;
  if (FAILED(CreateObjectList(&users))) return E_FAIL;
  int32_t count = 0;
  request->names->GetCount(&count);
  for (int32_t i = 0; i < count; ++i) {
    char16_t* name = nullptr;
    request->names->GetString(i, &name);
    const auto found = byName.find(name ? name : u"");
    QuibFreeString(name);
    // Names are matched exactly, case included. A name without a record gets an empty user, so
    // that positions in the list still agree with the names.
    KVET::CComPtr<IUser> user = found != byName.end() ? found->second : NewUser();
    if (!user || FAILED(users->AddObject(user))) return E_FAIL;
  }
  request->requestor->OnRequestGroupInfoComplete(request->names, request->context, users);
  return S_OK;
}

// ---------------------------------------------------------------------------------
// Directory records.

HRESULT TLocateManager::SetDirectoryInfo(ILocateDirectoryRequestor* requestor,
                                         DirectoryInfoType kind, IUnknown* item,
                                         IUnknown* context) {
  if (!Ready()) return E_UNEXPECTED;
  if (!requestor || !item) return E_POINTER;
  QUIB::TBstr country;
  if (m_session) m_session->GetLocale(nullptr, country.GetBstrPtr(), nullptr);
  // Case does not matter for "us". Without a session the country stays empty, and the Unicode
  // encoding is used.
  const char16_t* encoding = country.CompareNoCase(u"us") == 0 ? u"us-ascii" : u"unicode-2-0";
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(CreateKemoPayload(&payload))) return E_FAIL;
  KVET::CComPtr<IRilkEntry> entry;
  KVET::CComPtr<IRilkKeywords> keywords;
  // This value survives when the kind is neither 1 nor 2, or when the item lacks the interface its
  // kind needs; other failures of Dump are reported as E_FAIL.
  HRESULT hr = E_INVALIDARG;
  if (kind == 1 &&
      SUCCEEDED(item->QueryInterface(IID_IRilkEntry, reinterpret_cast<void**>(&entry)))) {
    hr = entry->Dump(payload, encoding);
  } else if (kind == 2 && SUCCEEDED(item->QueryInterface(IID_IRilkKeywords,
                                                         reinterpret_cast<void**>(&keywords)))) {
    hr = keywords->Dump(payload, encoding);
  }
  if (hr == E_INVALIDARG) return hr;
  if (FAILED(hr)) return E_FAIL;
  KVET::CComPtr<TLocateDirectoryContext> request(new TLocateDirectoryContext);
  request->requestor = requestor;
  // Sets and gets share one context type. This flag lets each reply handler refuse the other's
  // requests and tells HandleFailure which callback to use.
  request->isSet = true;
  request->kind = kind;
  request->item = item;
  request->context = context;
  return m_service->SendKemo(kind == 1 ? kSetEntry : kSetKeywords, payload,
                             static_cast<IUnknown*>(request.Get()));
}

HRESULT TLocateManager::HandleDirectorySet(IBuffer* payload, IUnknown* context) {
  TLocateDirectoryContext* request = TLocateDirectoryContext::From(context);
  if (!request || !request->isSet) return E_POINTER;
  uint16_t result = 0;
  if (FAILED(payload->GetU16(&result))) return E_FAIL;
  // Only 1 is success; any other result, 0 included, goes to the requestor as an error.
  if (result == kDirectoryOk) {
    request->requestor->OnSetDirectoryInfoComplete(request->kind, request->context, request->item);
    return S_OK;
  }
  KVET::CComPtr<IError> error;
  if (FAILED(MakeDirectoryError(result, &error))) return E_FAIL;
  request->requestor->OnSetDirectoryInfoError(request->kind, request->item, request->context,
                                              error);
  return S_OK;
}

HRESULT TLocateManager::RequestDirectoryInfo(ILocateDirectoryRequestor* requestor,
                                             const char16_t* name, DirectoryInfoType kind,
                                             IUnknown* context) {
  if (!Ready()) return E_UNEXPECTED;
  // Later code tests only for kind 1 and takes everything else as 2, so other values must be
  // stopped here.
  if (kind != 1 && kind != 2) return E_INVALIDARG;
  if (!requestor) return E_POINTER;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(CreateKemoPayload(&payload)) || FAILED(payload->PutUtf8Name(name ? name : u""))) {
    return E_FAIL;
  }
  KVET::CComPtr<TLocateDirectoryContext> request(new TLocateDirectoryContext);
  request->requestor = requestor;
  request->name = name;
  request->kind = kind;
  request->context = context;
  return m_service->SendKemo(kind == 1 ? kGetEntry : kGetKeywords, payload,
                             static_cast<IUnknown*>(request.Get()));
}

HRESULT TLocateManager::HandleDirectoryGet(IBuffer* payload, IUnknown* context) {
  TLocateDirectoryContext* request = TLocateDirectoryContext::From(context);
  if (!request || request->isSet) return E_POINTER;
  uint16_t result = 0;
  if (FAILED(payload->GetU16(&result))) return E_FAIL;
  // A refusal by the server is still a handled reply: the requestor gets the error and the method
  // returns S_OK.
  if (result != kDirectoryOk) {
    KVET::CComPtr<IError> error;
    if (FAILED(MakeDirectoryError(result, &error))) return E_FAIL;
    request->requestor->OnRequestDirectoryInfoError(request->name.GetString(), request->kind,
                                                    request->context, error);
    return S_OK;
  }
  KVET::CComPtr<IUnknown> item;
  if (request->kind == 1) {
    KVET::CComPtr<IRilkEntry> entry;
    // Load goes on from the cursor, just after the result. Anything but S_OK, even another success
    // code, fails the reply.
    if (FAILED(DwemCreateSimpleInstance(CLSID_RilkEntry, IID_IRilkEntry,
                                        reinterpret_cast<void**>(&entry))) ||
        entry->Load(payload) != S_OK) {
      return E_FAIL;
    }
    entry->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&item));
  } else {
    KVET::CComPtr<IRilkKeywords> keywords;
    if (FAILED(DwemCreateSimpleInstance(CLSID_RilkKeywords, IID_IRilkKeywords,
                                        reinterpret_cast<void**>(&keywords))) ||
        keywords->Load(payload) != S_OK) {
      return E_FAIL;
    }
    keywords->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&item));
  }
  request->requestor->OnRequestDirectoryInfoComplete(request->name.GetString(), request->kind,
                                                     request->context, item);
  return S_OK;
}

// ---------------------------------------------------------------------------------
// Location queries.

HRESULT TLocateManager::RequestLocationInfo(ILocateLocationRequestor* requestor, IUnknown* query,
                                            uint32_t, IUnknown* context) {
  if (!requestor || !query) return E_POINTER;
  // Only the service is needed here, not the rights, so a query can be sent before the rights
  // reply has come.
  if (!m_service) return E_UNEXPECTED;
  KVET::CComPtr<IBuffer> dumped;
  KVET::CComPtr<IBuffer> payload;
  int32_t size = 0;
  // The query is dumped into a buffer of its own because its length goes ahead of its bytes. The
  // payload is a 16-bit length, the bytes and a 16-bit 0, so 0xFFFF is the largest size that fits;
  // 65536 would be cut to 0.
  if (FAILED(KemoDumpObject(query, 0, &dumped)) || FAILED(dumped->GetTotalBytes(&size)) ||
      size > 0xFFFF || FAILED(CreateKemoPayload(&payload)) ||
      FAILED(payload->PutU16(static_cast<uint16_t>(size))) || FAILED(payload->PutBuffer(dumped)) ||
      FAILED(payload->PutU16(0))) {
    return E_FAIL;
  }
  KVET::CComPtr<TLocateLocationContext> request(new TLocateLocationContext);
  request->requestor = requestor;
  request->context = context;
  return m_service->SendKemo(kLocation, payload, static_cast<IUnknown*>(request.Get()));
}

HRESULT TLocateManager::HandleLocation(IBuffer* payload, IUnknown* context) {
  TLocateLocationContext* request = TLocateLocationContext::From(context);
  if (!request) return E_POINTER;
  uint16_t status = 0;
  if (FAILED(payload->GetU16(&status))) return E_FAIL;
  if (status != 0) {
    KVET::CComPtr<IError> error;
    // Status 65 becomes code 26 and every other non-zero status code 28, so requestors can tell
    // only a time-out apart.
    const int32_t code = status == kLocationTimeout ? kKemoTimeout : kKemoGeneralFailure;
    if (FAILED(KemoMakeError(ErrorCategory_Kemo, code, &error))) {
      return E_FAIL;
    }
    request->requestor->OnRequestLocationInfoError(request->context, error);
    return S_OK;
  }
  uint16_t count = 0;
  KVET::CComPtr<IObjectList> blocks;
  if (FAILED(payload->GetU16(&count)) || FAILED(CreateObjectList(&blocks))) return E_FAIL;
  // A count of 0 completes with an empty list. One unreadable block fails the whole reply, so a
  // partial list is not delivered.
  for (uint16_t i = 0; i < count; ++i) {
    KVET::CComPtr<ITlvBlock> block;
    if (FAILED(payload->GetLengthPrefixedTlvBlock(&block)) || FAILED(blocks->AddObject(block))) {
      return E_FAIL;
    }
  }
  request->requestor->OnRequestLocationInfoComplete(request->context, blocks);
  return S_OK;
}

}  // namespace ZOLT
