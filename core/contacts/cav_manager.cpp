/*
 * Keeps the account's blocking rules: a mode, a permit mask and three name maps (deny, permit,
 * temporary permit) keyed by normal form. Start-up sends a rights query; the reply sets the
 * maximums and completes start-up, and the final step sends the state held locally. Until m_final
 * is set changes stay local. After it they are sent as they are made, except that a deny or permit
 * list the mode does not use waits for a mode switch, which sends it whole. Changes reported by
 * the stored list update the maps without sending. Going offline restores the defaults.
 */
#include "core/contacts/cav_manager.h"

#include "core/component/object_map.h"
#include "interfaces/session_session.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TCavManager)

namespace {

enum : uint16_t { kRightsQuery = 0x02, kRightsReply = 0x03, kPermitMask = 0x04 };

// Add and remove subtypes by list (deny, permit, temporary permit).
constexpr uint16_t kAddSubtype[3] = {0x07, 0x05, 0x0A};
// Operate indexes both tables with an ECavEntry, so their order must match that enum's values.
// SendModeChange and OnFinalStartup write the same subtypes as plain numbers and must be changed
// along with them.
constexpr uint16_t kRemoveSubtype[3] = {0x08, 0x06, 0x0B};

constexpr uint16_t kTlvMaxPermits = 0x01;
constexpr uint16_t kTlvMaxDenies = 0x02;

// Bytes 01 2C give 1, then 1 * 256 + 44 = 300. An empty value reads as 0, and more than 4 bytes
// are refused because the top ones would be shifted out.
bool ReadInteger(const uint8_t* value, uint16_t length, uint32_t& out) {
  if (length > 4) return false;
  out = 0;
  for (uint16_t i = 0; i < length; ++i) out = (out << 8) | value[i];
  return true;
}

// Lists are keyed by normal form, so the name is normalized before the lookup. A null or empty
// name is on no list.
bool OnList(TKemoNameMap& list, const char16_t* name) {
  QUIB::TBstr normal(name ? name : u"");
  normal.Normalize();
  return !normal.IsEmpty() && list.Lookup(normal.GetString()) != nullptr;
}

}  // namespace

// A null service still replaces both stored pointers before E_POINTER is returned.
HRESULT TCavManager::Init(ISession* session, IService* service) {
  m_session = session;
  m_service = service;
  if (!service) return E_POINTER;
  return service->SetOwner(static_cast<IServiceOwner*>(this));
}

TKemoNameMap& TCavManager::List(ECavEntry list) {
  if (list == kDeny) return m_deny;
  return list == kPermit ? m_permit : m_tempPermit;
}

// Permits and temporary permits share one maximum, but AddEntry tests it against each list's own
// count.
int32_t TCavManager::MaxOf(ECavEntry list) const {
  return list == kDeny ? m_maxDenies : m_maxPermits;
}

HRESULT TCavManager::GetCavMode(CavMode* out) {
  if (!out) return E_POINTER;
  *out = m_mode;
  return S_OK;
}

HRESULT TCavManager::GetPermitMask(uint32_t* out) {
  if (!out) return E_POINTER;
  *out = m_mask;
  return S_OK;
}

HRESULT TCavManager::SetCavMode(CavMode mode) {
  if (!Writable()) return E_UNEXPECTED;
  if (mode < CavMode_PermitAll || mode > CavMode_PermitOnList) return E_INVALIDARG;
  // Tested before the PermitOnList refusal, so asking for that mode while it is already in force
  // gives S_FALSE, not E_FAIL.
  if (mode == m_mode) return S_FALSE;
  if (mode == CavMode_PermitOnList) return E_FAIL;  // only the stored list sets it
  const CavMode old = m_mode;
  // The mode is stored before sending and stays changed if the send fails. Before m_final nothing
  // is sent; OnFinalStartup delivers the mode.
  m_mode = mode;
  return m_final ? SendModeChange(old, mode) : S_OK;
}

// One command takes the server from the old mode to the new one; the lists stay.
HRESULT TCavManager::SendModeChange(CavMode from, CavMode to) {
  switch (to) {
    // Leaving DenySome removes the names the server was denying. From another mode an add-deny
    // command without names is sent instead.
    case CavMode_PermitAll:
      return from == CavMode_DenySome ? SendList(0x08, &m_deny, false)
                                      : SendList(0x07, nullptr, false);
    // The mirror of the case above: leaving PermitSome removes its permits, and otherwise an
    // add-permit command without names is sent.
    case CavMode_DenyAll:
      return from == CavMode_PermitSome ? SendList(0x06, &m_permit, false)
                                        : SendList(0x05, nullptr, false);
    case CavMode_PermitSome:
      return SendList(0x05, &m_permit, false);
    default:
      return SendList(0x07, &m_deny, false);
  }
}

// A command with the normal forms of names (none for null).
HRESULT TCavManager::SendList(uint16_t subtype, TKemoNameMap* names, bool bypass) {
  if (!m_service) return E_UNEXPECTED;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(CreateKemoPayload(&payload))) return E_FAIL;
  if (names) {
    for (QUIB::POSITION pos = names->GetStartPosition(); pos;) {
      const char16_t* normal = TKemoNameMap::GetKeyAt(names->GetNext(pos));
      if (payload->PutUtf8Name(normal) != S_OK) return E_FAIL;
    }
  }
  return m_service->SendKemoEx(subtype, payload, nullptr, false, bypass);
}

HRESULT TCavManager::SetPermitMask(uint32_t mask) {
  if (!Writable()) return E_UNEXPECTED;
  if (mask == m_mask) return S_FALSE;
  HRESULT hr = S_OK;
  if (m_final) {
    KVET::CComPtr<IBuffer> payload;
    if (FAILED(CreateKemoPayload(&payload)) || payload->PutU32(mask) != S_OK) return E_FAIL;
    hr = m_service->SendKemo(kPermitMask, payload, nullptr);
    if (FAILED(hr)) return hr;
  }
  // Stored only once the send has succeeded. Stored earlier, a failed mask would count as
  // unchanged on the next call and never be sent.
  m_mask = mask;
  return hr;
}

HRESULT TCavManager::AddEntry(ECavEntry list, const char16_t* name) {
  QUIB::TBstr normal(name ? name : u"");
  normal.Normalize();
  TKemoNameMap& names = List(list);
  // The duplicate test comes before the limit, so a name already on a full list gives S_FALSE
  // rather than the limit error. A null name ends here too and never reaches SetAt.
  if (normal.IsEmpty() || names.Lookup(normal.GetString())) return S_FALSE;
  if (names.GetCount() >= MaxOf(list)) return ZOLT_E_LIMIT_REACHED;
  // The key is the normal form, while the value keeps the name as it was given, for the lists
  // handed back to callers.
  return names.SetAt(normal.GetString(), name) ? S_OK : E_OUTOFMEMORY;
}

// normal must already be in normal form; it is looked up as it stands. A null or absent name gives
// S_FALSE.
HRESULT TCavManager::RemoveEntry(ECavEntry list, const char16_t* normal) {
  return normal && List(list).RemoveKey(normal) ? S_OK : S_FALSE;
}

// Turns the request into removals and additions, applies them to the local list and sends only the
// names that really changed. Set replaces the whole list by computing the difference. The maps are
// local to the call, so the caller's list is not altered.
HRESULT TCavManager::Operate(ECavOperation operation, ECavEntry list, IStringList* names,
                             bool send) {
  if (!m_service || !m_rights) return E_UNEXPECTED;
  TKemoNameMap additions;
  TKemoNameMap removals;
  KemoNameListToMap(names, operation == kRemove ? removals : additions);
  if (operation == kSet) {
    // With a and b on the list and b and c requested, a goes to removals, b drops out of additions
    // because it stays, and c is left to add.
    TKemoNameMap& current = List(list);
    for (QUIB::POSITION pos = current.GetStartPosition(); pos;) {
      QUIB::POSITION at = current.GetNext(pos);
      const char16_t* normal = TKemoNameMap::GetKeyAt(at);
      if (!additions.RemoveKey(normal) &&
          !removals.SetAt(normal, TKemoNameMap::GetValueAt(at))) {
        return E_OUTOFMEMORY;
      }
    }
  }
  KVET::CComPtr<IBuffer> removed;
  KVET::CComPtr<IBuffer> added;
  // The payloads are created before the list is touched, so failing to get one leaves the list as
  // it was. When send is false they stay null and the loops below work locally.
  if (send && removals.GetCount() > 0 && FAILED(CreateKemoPayload(&removed))) return E_FAIL;
  if (send && additions.GetCount() > 0 && FAILED(CreateKemoPayload(&added))) return E_FAIL;
  HRESULT last = S_OK;
  int32_t removedCount = 0;
  int32_t addedCount = 0;
  // Removals go first to make room: with a maximum of 2, replacing a and b by b and c would hit
  // the limit if c were added before a left.
  for (QUIB::POSITION pos = removals.GetStartPosition(); pos;) {
    // This key belongs to the removals map, so it stays valid after RemoveEntry deletes the list's
    // own entry.
    const char16_t* normal = TKemoNameMap::GetKeyAt(removals.GetNext(pos));
    last = RemoveEntry(list, normal);
    if (last != S_OK) continue;
    ++removedCount;
    if (removed) removed->PutUtf8Name(normal);
  }
  // The first failure, such as a full list, ends the additions. Names added before it stay on the
  // list and are still sent.
  for (QUIB::POSITION pos = additions.GetStartPosition(); pos && !FAILED(last);) {
    QUIB::POSITION at = additions.GetNext(pos);
    last = AddEntry(list, TKemoNameMap::GetValueAt(at));
    if (last != S_OK) continue;
    ++addedCount;
    if (added) added->PutUtf8Name(TKemoNameMap::GetKeyAt(at));
  }
  if (removedCount > 0 && removed) m_service->SendKemo(kRemoveSubtype[list], removed, nullptr);
  if (addedCount > 0 && added) m_service->SendKemo(kAddSubtype[list], added, nullptr);
  // A failure is returned only when nothing changed. With room for one name and two new ones
  // given, one is added and sent and the result is S_FALSE.
  if (removedCount + addedCount == 0) return FAILED(last) ? last : S_FALSE;
  return FAILED(last) ? S_FALSE : S_OK;
}

// Blocking and unblocking by mode: mode 1 becomes 4 to block, mode 2 becomes 3 to
// unblock; mode 3 works on the permit list and mode 4 on the deny list.
HRESULT TCavManager::ChangeUsers(bool block, IStringList* names) {
  if (!Writable()) return E_UNEXPECTED;
  if (m_mode == CavMode_PermitOnList) return E_UNEXPECTED;
  CavMode mode = m_mode;
  // Everyone is blocked already, or in the next test nobody is, so there is nothing to change and
  // the lists are left alone.
  if (block && mode == CavMode_DenyAll) return S_FALSE;
  if (!block && mode == CavMode_PermitAll) return S_FALSE;
  if (block && mode == CavMode_PermitAll) mode = CavMode_DenySome;
  if (!block && mode == CavMode_DenyAll) mode = CavMode_PermitSome;
  // When the mode switches, the server hears the new mode with its whole list (names
  // set locally in the old mode included), not only the names added now.
  const CavMode old = m_mode;
  // In mode 1, blocking a name gives mode 4, so Operate changes the deny list silently and
  // SendModeChange then sends all of it. In mode 4 the mode stays and Operate sends just the new
  // name.
  const bool send = m_final && mode == old;
  HRESULT hr = S_FALSE;
  if (mode == CavMode_PermitSome) {
    hr = Operate(block ? kRemove : kAdd, kPermit, names, send);
  } else if (mode == CavMode_DenySome) {
    hr = Operate(block ? kAdd : kRemove, kDeny, names, send);
  }
  // Operate fails only when it changed nothing, so returning here keeps the old mode with the old
  // lists. S_FALSE passes on: blocking a name already on the deny list in mode 1 still switches to
  // mode 4.
  if (FAILED(hr)) return hr;
  m_mode = mode;
  if (m_final && mode != old) SendModeChange(old, mode);
  return hr;
}

// Wraps the name in a list of one so that single and bulk calls follow the same mode rules. Null
// is passed on as an empty string.
HRESULT TCavManager::OperateOne(bool block, const char16_t* name) {
  KVET::CComPtr<IStringList> names;
  if (FAILED(CreateStringList(&names)) || names->AddString(name ? name : u"") != S_OK) {
    return E_FAIL;
  }
  return ChangeUsers(block, names);
}

HRESULT TCavManager::BlockUser(const char16_t* name) { return OperateOne(true, name); }
HRESULT TCavManager::UnblockUser(const char16_t* name) { return OperateOne(false, name); }
HRESULT TCavManager::BlockUsers(IStringList* names) { return ChangeUsers(true, names); }
HRESULT TCavManager::UnblockUsers(IStringList* names) { return ChangeUsers(false, names); }

HRESULT TCavManager::GetNumDenies(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_deny.GetCount();
  return S_OK;
}

HRESULT TCavManager::GetNumPermits(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_permit.GetCount();
  return S_OK;
}

// Unlike the counts, the maximums mean nothing before the rights reply, so until then the call
// fails, whatever out is.
HRESULT TCavManager::GetMaxDenies(int32_t* out) {
  if (!m_rights) return E_UNEXPECTED;
  if (!out) return E_POINTER;
  *out = m_maxDenies;
  return S_OK;
}

HRESULT TCavManager::GetMaxPermits(int32_t* out) {
  if (!m_rights) return E_UNEXPECTED;
  if (!out) return E_POINTER;
  *out = m_maxPermits;
  return S_OK;
}

HRESULT TCavManager::GetDenyList(IStringList** out) { return KemoNameMapToList(m_deny, out); }
HRESULT TCavManager::GetPermitList(IStringList** out) {
  return KemoNameMapToList(m_permit, out);
}
HRESULT TCavManager::GetTempPermitList(IStringList** out) {
  return KemoNameMapToList(m_tempPermit, out);
}

// The local list changes in any mode, but the server hears of it only while DenySome is in force.
// A later switch to that mode sends the whole list.
HRESULT TCavManager::SetDenyList(IStringList* names) {
  if (!Writable()) return E_UNEXPECTED;
  return Operate(kSet, kDeny, names, m_final && m_mode == CavMode_DenySome);
}

HRESULT TCavManager::SetPermitList(IStringList* names) {
  if (!Writable()) return E_UNEXPECTED;
  return Operate(kSet, kPermit, names, m_final && m_mode == CavMode_PermitSome);
}

// Needs a loaded stored list and, unlike the other two setters, sends whatever the mode, because
// temporary permits count in each mode that blocks.
HRESULT TCavManager::SetTempPermitList(IStringList* names) {
  if (!m_service || !m_rights || !m_stowbinMode) return E_UNEXPECTED;
  return Operate(kSet, kTempPermit, names, m_final);
}

// 0 when the mode keeps the name from seeing the account; a temporary permit counts as
// a permit.
HRESULT TCavManager::IsUserBlocked(const char16_t* name) {
  const bool temporary = OnList(m_tempPermit, name);
  switch (m_mode) {
    case CavMode_DenyAll:
      return temporary ? S_FALSE : S_OK;
    case CavMode_PermitSome:
      return temporary || OnList(m_permit, name) ? S_FALSE : S_OK;
    case CavMode_DenySome:
      // A temporary permit outweighs the deny list: a name on both is not blocked.
      return !temporary && OnList(m_deny, name) ? S_OK : S_FALSE;
    default:
      return S_FALSE;
  }
}

HRESULT TCavManager::Reset() {
  if (m_stowbinMode) return E_UNEXPECTED;
  if (!m_rights) return S_FALSE;
  // The mask and mode are reset while the lists are still filled. Leaving DenySome sends the deny
  // names for removal, so emptying the maps first would send that command without them.
  SetPermitMask(kAllowAllMask);
  SetCavMode(CavMode_PermitAll);
  m_deny.RemoveAll();
  m_permit.RemoveAll();
  m_tempPermit.RemoveAll();
  return S_OK;
}

// ---------------------------------------------------------------------------------
// The stored list.

void TCavManager::ReadSettings(IStowbin* stowbin) {
  CavMode mode = m_mode;
  if (SUCCEEDED(stowbin->GetCavMode(&mode))) m_mode = mode;
  uint32_t mask = m_mask;
  if (SUCCEEDED(stowbin->GetPermitMask(&mask))) m_mask = mask;
}

// Replaces the permit and deny lists with the stored ones and leaves temporary permits alone, as
// they are not part of the stored list. Names are loaded without AddEntry's limit test.
HRESULT TCavManager::StowbinInit(IStowbin* stowbin) {
  if (!stowbin) return E_POINTER;
  m_stowbinMode = true;
  ReadSettings(stowbin);
  KVET::CComPtr<IStringList> permits;
  KVET::CComPtr<IStringList> denies;
  m_permit.RemoveAll();
  m_deny.RemoveAll();
  if (SUCCEEDED(stowbin->GetPermitList(&permits))) KemoNameListToMap(permits, m_permit);
  if (SUCCEEDED(stowbin->GetDenyList(&denies))) KemoNameListToMap(denies, m_deny);
  return S_OK;
}

HRESULT TCavManager::StowbinChange(IStowbin* stowbin, StowbinChangeKind kind,
                                   const GUID& classId, const char16_t* name, IStowerItem*) {
  // A settings change rereads both mode and mask, whatever the kind of change.
  if (IsEqualGUID(classId, SBID_PdInfo)) {
    if (stowbin) ReadSettings(stowbin);
    return S_OK;
  }
  ECavEntry list;
  if (IsEqualGUID(classId, SBID_Permit)) {
    list = kPermit;
  } else if (IsEqualGUID(classId, SBID_Deny)) {
    list = kDeny;
  } else {
    return S_OK;
  }
  // Only the local map follows the change; nothing is sent. Kinds other than insert and delete
  // leave the lists untouched, and the results of AddEntry and RemoveEntry are dropped.
  if (kind == StowbinChangeKind_Insert) {
    AddEntry(list, name);
  } else if (kind == StowbinChangeKind_Delete) {
    QUIB::TBstr normal(name ? name : u"");
    // RemoveEntry does not normalize, unlike AddEntry, so it must be done here.
    normal.Normalize();
    RemoveEntry(list, normal.GetString());
  }
  return S_OK;
}

// ---------------------------------------------------------------------------------
// Start-up and the group's commands.

HRESULT TCavManager::OnStartup(IService*, bool) {
  m_final = false;
  if (!m_service) return E_FAIL;
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(CreateKemoPayload(&payload))) return E_FAIL;
  HRESULT hr = m_service->SendKemoEx(kRightsQuery, payload, nullptr, false, true);
  return FAILED(hr) ? E_FAIL : S_FALSE;
}

HRESULT TCavManager::HandleRights(IBuffer* payload) {
  // A maximum missing from the reply stays 0, which makes AddEntry refuse every new name.
  m_maxDenies = m_maxPermits = 0;
  while (payload->AtEndOfBuffer() != S_OK) {
    uint16_t tag = 0;
    uint16_t length = 0;
    uint8_t* value = nullptr;
    if (payload->GetU16(&tag) != S_OK || payload->GetU16(&length) != S_OK ||
        payload->GetPointer(length, &value) != S_OK) {
      return E_FAIL;
    }
    // The value has already been taken from the buffer, so continuing lands on the next tag.
    if (tag != kTlvMaxPermits && tag != kTlvMaxDenies) continue;
    uint32_t number = 0;
    if (!ReadInteger(value, length, number)) return E_FAIL;
    (tag == kTlvMaxPermits ? m_maxPermits : m_maxDenies) = static_cast<int32_t>(number & 0xFFFF);
  }
  // Reached only when the whole reply was readable; a malformed one leaves start-up uncompleted.
  m_rights = true;
  return m_service ? m_service->StartupComplete() : S_OK;
}

HRESULT TCavManager::OnFinalStartup(IService*, bool) {
  HRESULT hr = S_OK;
  // With a stored list loaded, mode, mask, permits and denies are not sent from here; only the
  // temporary permits are.
  if (m_stowbinMode) {
    if (m_tempPermit.GetCount() > 0) hr = SendList(0x0A, &m_tempPermit, true);
  } else {
    // The default mask is not sent, and neither is PermitAll below, for which no command is
    // chosen.
    if (m_mask != kAllowAllMask) {
      KVET::CComPtr<IBuffer> payload;
      hr = FAILED(CreateKemoPayload(&payload)) || payload->PutU32(m_mask) != S_OK
               ? E_FAIL
               : m_service->SendKemoEx(kPermitMask, payload, nullptr, false, true);
    }
    // A mask that could not be sent stops the mode command as well, and its error is returned.
    if (!FAILED(hr)) {
      if (m_mode == CavMode_PermitSome) hr = SendList(0x05, &m_permit, true);
      if (m_mode == CavMode_DenyAll) hr = SendList(0x05, nullptr, true);
      if (m_mode == CavMode_DenySome) hr = SendList(0x07, &m_deny, true);
    }
  }
  // Set after the sends and even when one failed; from here on the setters send their changes
  // themselves.
  m_final = true;
  return hr;
}

HRESULT TCavManager::OnKemoArrival(IService*, uint16_t subtype, IBuffer* command, uint16_t,
                                   IUnknown*, bool) {
  if (!command) return E_POINTER;
  return subtype == kRightsReply ? HandleRights(command) : S_OK;
}

HRESULT TCavManager::OnTimeout(IService*, uint16_t, IUnknown*) { return S_OK; }

// Other states change nothing. After going offline the maximums are unknown again, and StowbinInit
// has to run anew before stored-list mode applies.
HRESULT TCavManager::OnStateChange(IService*, ConnectionState state, IError*) {
  if (state != ConnectionState_Offline) return S_OK;
  // Reset's local part (nothing is sent: the final flag is clear).
  m_stowbinMode = false;
  m_final = false;
  m_mask = kAllowAllMask;
  m_mode = CavMode_PermitAll;
  m_deny.RemoveAll();
  m_permit.RemoveAll();
  m_tempPermit.RemoveAll();
  m_maxDenies = m_maxPermits = 0;
  m_rights = false;
  return S_OK;
}

}  // namespace ZOLT
