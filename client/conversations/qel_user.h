// TQelUser: the host's object for one user (IQelUser): a buddy of the stored list, a
// user whose presence is watched without being on the list, or any user the host
// names. It joins the core's user record (presence, times, flags) with the user's
// stored item (friendly name, e-mail address, note, score, date) and turns changes of
// either into OnUserChange events (209), fired at once.
//
// The session indexes users by normalised name (raw; a user registers itself when made
// with the register flag and leaves in FinalRelease) and holds its buddies strongly,
// counting per user the stored items that name it.
//
// Ownership: records and items are held strongly; outputs carry a reference or a new
// string for the caller. Threads: the session's thread only.
#ifndef CLIENT_CONVERSATIONS_QEL_USER_H
#define CLIENT_CONVERSATIONS_QEL_USER_H

#include "client/session/qel_object.h"
#include "client/session/qel_session_subscriber.h"
#include "interfaces/contacts_stowbin.h"
#include "interfaces/contacts_pixo.h"
#include "interfaces/qel_contacts.h"
#include "interfaces/security_x509.h"
#include "interfaces/session_user.h"
#include "runtime/bstr.h"

namespace QELOS {

class TQelPixoItem;

class TQelUser : public TQelNoDispatch<IQelUser>,
                 public TQelSessionSubscriber,
                 public TQelRefCounted {
 public:
  // A user over record (kept, may be null) and item (may be null); watch starts
  // temporary watching when there is no item; reg enters the session's user map.
  static HRESULT Create(TQelSession* session, IUser* record, IStowerItem* item, bool watch,
                        bool reg, TQelUser** out);
  // A copy over the same record and item, neither watched nor registered.
  HRESULT Clone(TQelUser** out);
  // -1 without a record or valid presence fields, 3 away, 2 idle, 1 online, 0 offline.
  static QelUserState GetUserState(IUser* record);

  // Borrowed views.
  IUser* Record() const { return m_record.Get(); }
  // The certificates of the fetched certificate item (each out optional, a new
  // reference): E_UNEXPECTED without a record, the record's answer without an item
  // (E_UNEXPECTED when announced but not fetched, QEL_E_NOT_FOUND when none), QEL_E_NOT_FOUND
  // for an item that holds no certificates, else the item's error.
  HRESULT GetCerts(IX509Certificate** encryption, IX509Certificate** signing,
                   IX509Certificate** gateway);
  IStowerItem* Item() const { return m_item.Get(); }
  // The normalised name (empty without a record).
  QUIB::TBstr NormalName() const;
  void SetRegistered(bool on) { m_registered = on; }
  // The session's count of stored items naming this user.
  int32_t& BuddyRegistrations() { return m_buddyRegistrations; }
  bool IsTempWatched() const { return m_tempWatched; }

  // Keeps a new core record (the information-received flag is set); a certificate item
  // the current record holds goes on to the new one when both announce the same digest.
  HRESULT Update(IUser* record);
  // Keeps the stored item (null unbinds); a friendly name kept locally is written into
  // a new item and committed.
  HRESULT Update(IStowerItem* item);
  // A change of the core record: presence and field events, offline-group upkeep.
  HRESULT HandleUserInfoChange(IUser* before, IUser* after, const UserChangeMask* mask);
  // A change of the user's stored item from the stored list: 1 when it is not this
  // user's item; otherwise one event per changed attribute.
  HRESULT HandleStowbinChange(IStowerItem* before, IStowerItem* after, HRESULT result);
  // Forgets presence (fires a state change); 1 when it was unknown already.
  HRESULT Reset();
  // After the buddy-removed notice: watches the user when it has no item any more.
  HRESULT HandleBuddyRemoved();
  // 0 yes, 1 no (E_UNEXPECTED without a session).
  HRESULT IsSelf();
  // 0 yes, -1 no.
  HRESULT InBuddyList();
  // 0 when a group holding the user lacks attribute 106, else IsSelf().
  HRESULT TrustedAsBuddy();
  HRESULT WatchTempBuddy(bool on);
  // The user's buddy-feed page on the service's web host (a new string for the caller).
  HRESULT GetBuddyFeedUrl(BSTR* out);
  // Writes attribute into every stored item of the user (VT_EMPTY removes it), commits.
  HRESULT SetStowerItemAttr(int32_t attribute, VARTYPE type, const VARIANT* value);
  HRESULT Block(bool block);
  // Writes the friendly name (2), e-mail address (11) or note (12) into the stored
  // items and fires OnUserChange; the preference change is the caller's.
  HRESULT SetStowerItemProperty(QelUserProp id, const VARIANT& value);
  // The user's buddy-art item of a type as an item object in out (VT_DISPATCH), taken
  // from the record or else the icon cache; out stays empty when there is none (0 once
  // the record was updated, QEL_E_NOT_FOUND before). With expand, a status text (type 2)
  // comes as a copy with its macros expanded.
  HRESULT GetQelPixoItem(PixoItemType type, bool expand, VARIANT* out);
  // OnUserChange(before or this, property, result) at once.
  void FireChange(TQelUser* before, int32_t property, HRESULT result);
  // OnPreferenceChange for the user's buddy key of property 2, 11 or 12.
  HRESULT FirePreferenceChange(int32_t property);
  // The user's name escaped for a preference key ("%" as "%25", "." as "%2E").
  static QUIB::TBstr EscapeKeyName(const char16_t* name);

  // IUnknown
  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }
  // IQelUser
  HRESULT get_Name(BSTR* out) override;
  HRESULT get_Groups(VARIANT* out) override;
  HRESULT get_Property(QelUserProp id, VARIANT* out) override;
  HRESULT put_Property(QelUserProp id, VARIANT value) override;
  HRESULT RequestProperty(QelUserProp id, int32_t* transactionId) override;
  HRESULT Report(VARIANT_BOOL anonymous, const char16_t* text, int32_t* transactionId) override;

 private:
  TQelUser() = default;
  void FinalRelease() override;
  HRESULT GetStoredProperty(QelUserProp id, VARIANT* out);
  HRESULT GetRecordProperty(QelUserProp id, VARIANT* out);
  HRESULT GetListProperty(QelUserProp id, VARIANT* out);
  // Record information (qel_user_info.cpp): properties 102, 103 and 16.
  HRESULT GetCapabilitiesProperty(VARIANT* out);
  HRESULT GetCertificateProperty(VARIANT* out);
  HRESULT GetBuddyFeedTimeProperty(VARIANT* out);
  void UpdateCertsDigest(IUser* record);
  HRESULT SetIgnored(const VARIANT& value);
  HRESULT SetDate(const VARIANT& value);
  void FireFieldChanges(TQelUser* before, uint32_t mask);
  void FireFlagsChange(TQelUser* before, IUser* old, IUser* now);
  HRESULT UpdateOfflineGroup(QelUserState state);
  HRESULT FindPixoItem(PixoItemType type, const QUIB::TBstr& name, IPixoItem** out);
  HRESULT ExpandPixoText(TQelPixoItem* item, TQelPixoItem** out);
  HRESULT FirePixoChanges(TQelUser* before, IUser* old, IUser* now);
  HRESULT FirePixoChange(TQelUser* before, IPixoItem* item, PixoItemType type);

  TQelPtr<IUser> m_record;
  TQelPtr<IStowerItem> m_item;
  bool m_registered = false;
  bool m_tempWatched = false;
  bool m_infoReceived = false;
  QelUserState m_cachedState = -1;
  int32_t m_buddyRegistrations = 0;
  QUIB::TBstr m_friendlyName;
};

}  // namespace QELOS

#endif  // CLIENT_CONVERSATIONS_QEL_USER_H
