// The pieces of the presence manager: the entry of one watched name (TBuddyInfo), the
// context of a temporary-buddy command (TTempBuddyRequestContext, so that an error
// reply can undo it), and the reading of the stored list's buddies.
//
// Threads: the session's message-queue thread.
#ifndef CORE_CONTACTS_BUDDY_MANAGER_PARTS_H
#define CORE_CONTACTS_BUDDY_MANAGER_PARTS_H

#include "core/component/com_object.h"
#include "core/component/com_ptr.h"
#include "core/contacts/stowbin_manager_contexts.h"
#include "core/net/kemo.h"
#include "interfaces/contacts_presence.h"

namespace ZOLT {

// One watched name: its user record and which kinds of watching apply.
class TBuddyInfo : public KVET::TUnknown {
 public:
  // A new entry with a new user record named name, held by out.
  static HRESULT Create(const char16_t* name, KVET::CComPtr<TBuddyInfo>& out);

  IUser* User() const { return m_user.Get(); }
  bool Has(uint32_t type) const { return (m_types & type) != 0; }
  bool HasFlags() const { return m_user->AreFieldsValid(UserField_Flags) == S_OK; }
  // Adds the bit; true when another bit was set already.
  bool SetBuddyType(uint32_t type);
  // Removes the bit; true when another bit remains.
  bool UnsetBuddyType(uint32_t type);

 private:
  KVET::CComPtr<IUser> m_user;
  uint32_t m_types = 0;
};

// {5D2E8A41-7C3B-4F09-A6E1-2B9D4C7F0E13}
inline constexpr GUID IID_TTempBuddyRequestContext = {
    0x5D2E8A41, 0x7C3B, 0x4F09, {0xA6, 0xE1, 0x2B, 0x9D, 0x4C, 0x7F, 0x0E, 0x13}};

// The names one temporary-buddy command changed and whether it added or removed them.
struct TTempBuddyRequestContext
    : public TRequestContext<TTempBuddyRequestContext, &IID_TTempBuddyRequestContext> {
  // A context holding names (kept, not copied).
  static HRESULT Create(IStringList* names, int32_t operation, KVET::CComPtr<IUnknown>& out);

  KVET::CComPtr<IStringList> names;
  int32_t operation = 0;
};

// Items carrying attribute 329 or 330 are kept on the list but not watched.
bool IsSpecialBuddyItem(IStowerItem* item);

// The buddies of the stored list to watch: normal form to the item's name.
HRESULT WatchedItemsOf(IStowbin* stowbin, TKemoNameMap& out);

}  // namespace ZOLT

#endif  // CORE_CONTACTS_BUDDY_MANAGER_PARTS_H
