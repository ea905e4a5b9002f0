// TBuddyManager: the watch map and the operations on it. Start-up, the wire and the
// presence notices are in buddy_manager_wire.cpp.
#include "core/contacts/buddy_manager.h"

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/contacts/buddy_manager_parts.h"
#include "core/net/kemo.h"
#include "interfaces/session_session.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TBuddyManager)

TBuddyManager::TBuddyManager() = default;
TBuddyManager::~TBuddyManager() = default;

void TBuddyManager::FinalRelease() {
  if (m_session && m_listening) {
    KVET::CComPtr<IListenable> listenable;
    if (m_session->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable)) ==
        S_OK) {
      listenable->UnregisterListener(GUID_NULL, static_cast<ISessionListener*>(this));
    }
    m_listening = false;
  }
  ClearAll();
  m_feeds.RemoveAll();
}

HRESULT TBuddyManager::Init(ISession* session, IService* service) {
  if (!session || !service) return E_UNEXPECTED;
  m_session = session;
  KVET::CComPtr<IListenable> listenable;
  HRESULT hr = session->QueryInterface(IID_IListenable, reinterpret_cast<void**>(&listenable));
  if (FAILED(hr)) return hr;
  hr = listenable->RegisterListener(GUID_NULL, static_cast<ISessionListener*>(this));
  if (FAILED(hr)) return hr;
  // Set before SetOwner, whose failure is returned to the caller: FinalRelease then still
  // unregisters the listener.
  m_listening = true;
  m_service = service;
  return service->SetOwner(static_cast<IServiceOwner*>(this));
}

bool TBuddyManager::Started() {
  if (!m_service) return false;
  ConnectionState state = ConnectionState_Offline;
  return m_service->GetState(&state) == S_OK && state != ConnectionState_Offline;
}

HRESULT TBuddyManager::SetCapsFlags(uint32_t flags) {
  if (Started()) return E_UNEXPECTED;
  m_caps = flags;
  return S_OK;
}

// Returns a borrowed pointer to the map's entry: it must not be used after the name is removed.
// Null when the name is null or unwatched.
TBuddyInfo* TBuddyManager::Find(const char16_t* name) {
  if (!name) return nullptr;
  QUIB::POSITION pos = m_watched.Lookup(name);
  return pos ? TWatchMap::GetValueAt(pos) : nullptr;
}

int32_t& TBuddyManager::CountOf(uint32_t type) {
  return type == kStored ? m_numBuddies : m_numTempBuddies;
}

uint16_t TBuddyManager::MaxOf(uint32_t type) const {
  return type == kStored ? m_maxBuddies : m_maxTempBuddies;
}

// One entry serves both types. A name watched as temporary and then added as stored keeps its
// entry, counts once in each total and once in m_numBoth. S_FALSE means that nothing changed: an
// empty name, or one that already has the type.
HRESULT TBuddyManager::AddBuddy(uint32_t type, const char16_t* name) {
  if (type != kStored && type != kTemporary) return E_UNEXPECTED;
  if (!name || !*name) return S_FALSE;
  TBuddyInfo* info = Find(name);
  if (info && info->Has(type)) return S_FALSE;
  // Each type has its own limit, checked before an entry is made, so a refused name leaves no
  // trace in the map.
  if (CountOf(type) >= MaxOf(type)) return ZOLT_E_LIMIT_REACHED;
  if (!info) {
    KVET::CComPtr<TBuddyInfo> made;
    HRESULT hr = TBuddyInfo::Create(name, made);
    if (FAILED(hr)) return hr;
    if (!m_watched.SetAt(name, made.Get())) return E_OUTOFMEMORY;
    info = made.Get();
  }
  if (info->SetBuddyType(type)) ++m_numBoth;
  ++CountOf(type);
  if (type == kStored && !info->HasFlags()) ++m_withoutFlags;
  return S_OK;
}

HRESULT TBuddyManager::RemoveBuddy(uint32_t type, const char16_t* name) {
  TBuddyInfo* info = Find(name);
  if (!info || !info->Has(type)) return S_FALSE;
  // Done while info is still valid, as removing the key below may destroy it; it mirrors the count
  // taken in AddBuddy.
  if (type == kStored && !info->HasFlags()) --m_withoutFlags;
  // True means that the other type remains, so the entry stays and is merely no longer both.
  // Otherwise no type needs the entry and it goes.
  if (info->UnsetBuddyType(type)) {
    --m_numBoth;
  } else {
    m_watched.RemoveKey(name);
  }
  --CountOf(type);
  return S_OK;
}

void TBuddyManager::ClearAll() {
  m_watched.RemoveAll();
  m_numBuddies = m_numTempBuddies = m_numBoth = m_withoutFlags = 0;
}

// Applies one operation to a list of names: the watch map changes first, then the server is told
// of the temporary names that really changed, in a single message.
HRESULT TBuddyManager::Operate(uint32_t type, EBuddyOperation operation, IStringList* names,
                               bool send) {
  if (!m_service || !m_rights) return E_UNEXPECTED;
  TKemoNameMap map;
  KemoNameListToMap(names, map);
  KVET::CComPtr<IBuffer> payload;
  KVET::CComPtr<IStringList> sent;  // the names that changed: an error reply undoes them
  if (send && map.GetCount() > 0) {
    if (FAILED(CreateKemoPayload(&payload))) return E_FAIL;
    if (type == kTemporary && FAILED(CreateStringList(&sent))) return E_OUTOFMEMORY;
  }
  HRESULT last = S_OK;
  int32_t changed = 0;
  for (QUIB::POSITION pos = map.GetStartPosition(); pos;) {
    QUIB::POSITION at = map.GetNext(pos);
    const char16_t* normal = TKemoNameMap::GetKeyAt(at);
    if (operation == kRemove) {
      last = RemoveBuddy(type, normal);
    } else {
      // An addition that fails, such as at the limit, stops the loop, while S_FALSE for a name
      // already watched does not. Removals go on through the whole list.
      if (FAILED(last)) break;
      last = AddBuddy(type, TKemoNameMap::GetValueAt(at));
    }
    // Names that did not change stay out of the message and out of sent, so undoing a refused
    // request does not touch names watched before it.
    if (last != S_OK) continue;
    ++changed;
    if (payload) payload->PutUtf8Name(normal);
    if (sent) sent->AddString(TKemoNameMap::GetValueAt(at));
  }
  if (changed > 0 && payload) {
    if (type == kTemporary) {
      KVET::CComPtr<IUnknown> context;
      if (SUCCEEDED(TTempBuddyRequestContext::Create(sent, operation, context))) {
        m_service->SendKemo(operation == kAdd ? 0x0F : 0x10, payload, context);
      }
    } else {
      last = E_FAIL;  // the server takes the stored buddies from the stored list
    }
  }
  // With three new names and room for two, the result is S_FALSE, because some changed before the
  // error; with room for none it is the error itself. Names skipped as already watched do not
  // lower S_OK as long as another changed.
  if (changed == 0) return FAILED(last) ? last : S_FALSE;
  return FAILED(last) ? S_FALSE : S_OK;
}

HRESULT TBuddyManager::OperateOne(uint32_t type, EBuddyOperation operation,
                                  const char16_t* name) {
  KVET::CComPtr<IStringList> names;
  if (FAILED(CreateStringList(&names)) || FAILED(names->AddString(name ? name : u""))) {
    return E_FAIL;
  }
  return Operate(type, operation, names, true);
}

HRESULT TBuddyManager::WatchTempBuddy(const char16_t* name) {
  // Operate itself asks only for m_rights; the additional m_final is demanded by the four
  // temporary-buddy calls, while Reset goes ahead without it and sends nothing.
  if (!m_rights || !m_final) return E_UNEXPECTED;
  return OperateOne(kTemporary, kAdd, name);
}

HRESULT TBuddyManager::UnwatchTempBuddy(const char16_t* name) {
  if (!m_rights || !m_final) return E_UNEXPECTED;
  return OperateOne(kTemporary, kRemove, name);
}

HRESULT TBuddyManager::WatchTempBuddies(IStringList* names) {
  if (!m_rights || !m_final) return E_UNEXPECTED;
  return Operate(kTemporary, kAdd, names, true);
}

HRESULT TBuddyManager::UnwatchTempBuddies(IStringList* names) {
  if (!m_rights || !m_final) return E_UNEXPECTED;
  return Operate(kTemporary, kRemove, names, true);
}

HRESULT TBuddyManager::IsUserWatched(const char16_t* name) {
  TBuddyInfo* info = Find(name);
  return info && info->Has(kStored) ? S_OK : S_FALSE;
}

HRESULT TBuddyManager::Reset() {
  // In this mode the stored list decides which buddies are watched, so a reset is refused.
  if (m_stowbinMode) return E_UNEXPECTED;
  if (!m_rights) return S_FALSE;
  KVET::CComPtr<IStringList> temporary;
  // The names are copied out first because Operate removes entries from m_watched, which must not
  // happen during a walk over it.
  if (FAILED(NamesOfType(kTemporary, &temporary))) return E_FAIL;
  Operate(kTemporary, kRemove, temporary, m_final);
  KVET::CComPtr<IStringList> buddies;
  if (FAILED(NamesOfType(kStored, &buddies))) return E_FAIL;
  return Operate(kStored, kRemove, buddies, m_final);
}

HRESULT TBuddyManager::GetMaxBuddies(int32_t* out) {
  if (!out) return E_POINTER;
  if (!m_rights) return E_UNEXPECTED;
  *out = m_maxBuddies;
  return S_OK;
}

HRESULT TBuddyManager::GetMaxTempBuddies(int32_t* out) {
  if (!out) return E_POINTER;
  if (!m_rights) return E_UNEXPECTED;
  *out = m_maxTempBuddies;
  return S_OK;
}

HRESULT TBuddyManager::GetMaxVyxBroadcastInfo(int32_t* out) {
  if (!out) return E_POINTER;
  if (!m_rights) return E_UNEXPECTED;
  *out = m_maxVyxBroadcastInfo;
  return S_OK;
}

HRESULT TBuddyManager::GetNumBuddies(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_numBuddies;
  return S_OK;
}

HRESULT TBuddyManager::NamesOfType(uint32_t type, IStringList** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComPtr<IStringList> list;
  if (FAILED(CreateStringList(&list))) return E_FAIL;
  for (QUIB::POSITION pos = m_watched.GetStartPosition(); pos;) {
    TBuddyInfo* info = TWatchMap::GetValueAt(m_watched.GetNext(pos));
    if (!info->Has(type)) continue;
    QUIB::TBstr name;
    if (info->User()->GetScreenName(name.GetBstrPtr()) != S_OK) return E_FAIL;
    if (list->AddString(name.GetString()) != S_OK) return E_FAIL;
  }
  *out = list.Detach();
  return S_OK;
}

HRESULT TBuddyManager::GetBuddyList(IStringList** out) { return NamesOfType(kStored, out); }

HRESULT TBuddyManager::GetTempBuddyList(IStringList** out) {
  return NamesOfType(kTemporary, out);
}

HRESULT TBuddyManager::IsReady() { return m_ready ? S_OK : S_FALSE; }

HRESULT TBuddyManager::GetBuddySnapshot(const char16_t* name, IUser** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TBuddyInfo* info = Find(name);
  if (!info || !info->Has(kStored)) return E_FAIL;
  return info->User()->Clone(out);
}

HRESULT TBuddyManager::SubscribeToFeed(BuddyFeedSubscription kind, IBuffer* data) {
  // The first subscription of a kind stands; a repeated one is ignored with S_FALSE and its data
  // is not stored.
  if (m_feeds.Lookup(kind)) return S_FALSE;
  return m_feeds.SetAt(kind, data) ? S_OK : E_OUTOFMEMORY;
}

// ---------------------------------------------------------------------------------
// The stored list.

HRESULT TBuddyManager::StowbinInit(IStowbin* stowbin) {
  if (!stowbin) return E_POINTER;
  // Set before the list is read, so Reset is refused from here on even if the reading fails.
  m_stowbinMode = true;
  TKemoNameMap wanted;
  HRESULT hr = WatchedItemsOf(stowbin, wanted);
  if (FAILED(hr)) return hr;
  KVET::CComPtr<IStringList> gone;
  if (FAILED(CreateStringList(&gone))) return E_FAIL;
  // Brings the stored buddies in line with the list. With A and B watched and B and C wanted, A is
  // collected and removed, C is added, and B is left alone as AddBuddy returns S_FALSE. Names
  // watched only as temporary are not touched.
  for (QUIB::POSITION pos = m_watched.GetStartPosition(); pos;) {
    QUIB::POSITION at = m_watched.GetNext(pos);
    const char16_t* name = TWatchMap::GetKeyAt(at);
    QUIB::TBstr normal(name);
    normal.Normalize();
    if (TWatchMap::GetValueAt(at)->Has(kStored) && !wanted.Lookup(normal.GetString())) {
      if (gone->AddString(name) != S_OK) return E_FAIL;
    }
  }
  // Removal waits until the walk is over, since it changes m_watched, and comes before the
  // additions so that it frees room under the limit.
  int32_t count = 0;
  gone->GetCount(&count);
  for (int32_t i = 0; i < count; ++i) {
    QUIB::TBstr name;
    if (gone->GetString(i, name.GetBstrPtr()) == S_OK) RemoveBuddy(kStored, name.GetString());
  }
  for (QUIB::POSITION pos = wanted.GetStartPosition(); pos;) {
    AddBuddy(kStored, TKemoNameMap::GetValueAt(wanted.GetNext(pos)));
  }
  return S_OK;
}

HRESULT TBuddyManager::StowbinChange(IStowbin* stowbin, StowbinChangeKind kind,
                                     const GUID& classId, const char16_t* name,
                                     IStowerItem* item) {
  if (!IsEqualGUID(classId, SBID_Buddy)) return S_OK;
  const bool special = item && IsSpecialBuddyItem(item);
  switch (kind) {
    case StowbinChangeKind_Insert:
      if (!special) AddBuddy(kStored, name);
      break;
    case StowbinChangeKind_Update:
      // An update can turn a buddy into a special item or back, so it may remove or add. Adding a
      // name already stored changes nothing.
      if (special) {
        RemoveBuddy(kStored, name);
      } else {
        AddBuddy(kStored, name);
      }
      break;
    case StowbinChangeKind_Delete:
      // Another item with the same name may remain in the stored list; the buddy goes only when
      // none is reported present or there is no list to ask.
      if (!stowbin || stowbin->IsItemPresent(name, SBID_Buddy) != S_OK) {
        RemoveBuddy(kStored, name);
      }
      break;
  }
  return S_OK;
}

}  // namespace ZOLT
