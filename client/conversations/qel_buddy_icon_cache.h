// TQelBuddyIconCache: remembers, per screen name (normal form), the buddy-art item id of
// a user's icon when it did not come from the user's published buddy art (a peer's
// icon proposal, or the item of the user's record). The icon bytes live in the core
// buddy-art manager's cache under the item; this map survives sign-ons in the file
// "buddyicon" of the user's cache folder.
//
// The file is UTF-16 big-endian with a byte-order mark, an XML-like text whose closing
// tags begin with "<\" (kept so that existing files stay readable both ways); only this
// reader reads it. It is written private (0600) to a temporary file beside it and
// renamed into place, so a crash never leaves half a file.
//
// Ownership: the managers are held strongly; items handed out carry a reference.
// Threads: the session's thread only.
#ifndef CLIENT_CONVERSATIONS_QEL_BUDDY_ICON_CACHE_H
#define CLIENT_CONVERSATIONS_QEL_BUDDY_ICON_CACHE_H

#include <map>
#include <string>

#include "client/session/qel_object.h"
#include "interfaces/contacts_pixo.h"
#include "interfaces/contacts_presence.h"
#include "interfaces/messaging_im.h"
#include "interfaces/peer_proposal.h"
#include "interfaces/session_user.h"

namespace QELOS {

class TQelSession;

class TQelBuddyIconCache : public IUnknown, public TQelRefCounted {
 public:
  // What the cache keeps per user: the item id (Base64) and the override flag (kept in
  // the file; nothing acts on it).
  struct SNonPixoIconInfo {
    std::u16string id;
    bool overridePixo = false;
  };

  // A cache of session's managers over the file at path (empty: no file). Init's
  // failures; E_POINTER for a null out.
  static HRESULT Create(TQelSession* session, const char16_t* path, TQelBuddyIconCache** out);

  // E_POINTER for a null session; E_FAIL when the session lacks a buddy-art or
  // buddy manager. A file that cannot be read leaves the map empty.
  virtual HRESULT Init(TQelSession* session, const char16_t* path);
  // A new core item of type 1 with the id cached for name: 0, or E_FAIL when none;
  // E_NOTIMPL for another type; E_POINTER for null arguments.
  virtual HRESULT GetPixoItem(const char16_t* name, PixoItemType type, IPixoItem** out);
  // Keeps item's id for name: 0; 1 when the item carries data inline or has no id (not
  // kept); E_NOTIMPL for another type than 1; E_POINTER for null arguments.
  virtual HRESULT SetPixoItem(const char16_t* name, IPixoItem* item);
  // Whether the icon cached for name has the description's size and checksum (false
  // when anything is missing). E_POINTER for null arguments.
  virtual HRESULT IsSameBuddyIcon(const char16_t* name, const BuddyIconDescription* description,
                                  bool* same);
  // The icon of a buddy-icon proposal, kept for its proposer. E_FAIL when the
  // proposal carries no icon.
  virtual HRESULT SetIconFromProposal(IProposal* proposal);
  // The type-1 item of the user's record, kept for the user (0 when there is none).
  virtual HRESULT CachePixoItems(IUser* user);
  // Icon bytes (from the cursor on) put into the buddy-art cache under their digest id
  // and kept for name. E_FAIL when the buffer holds nothing.
  virtual HRESULT InsertBuddyIcon(const char16_t* name, IBuffer* data);
  // The map into the file at path (0 even when the file cannot be written).
  virtual HRESULT SaveToFile(const char16_t* path);
  // The file at path into the map (records already there are kept).
  virtual HRESULT LoadFromFile(const char16_t* path);
  // The file form written from position 0 of buffer.
  virtual HRESULT Flatten(IBuffer* buffer);
  // The file form read from the buffer's cursor on: 0 once the root element was found;
  // E_FAIL without it. An odd last byte is dropped; a file cut short keeps the
  // entries that are whole.
  virtual HRESULT Unflatten(IBuffer* buffer);

  // IUnknown
  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }

 protected:
  TQelBuddyIconCache() = default;
  void FinalRelease() override;

 private:
  TQelPtr<IPixoManager> m_pixoManager;
  TQelPtr<IBuddyManager> m_buddyManager;
  std::u16string m_path;
  std::map<std::u16string, SNonPixoIconInfo> m_map;
};

}  // namespace QELOS

#endif  // CLIENT_CONVERSATIONS_QEL_BUDDY_ICON_CACHE_H
