// ZOLT::TUser (CLSID_User): the user-information record, with a mask of valid fields.
// Answers IUser, IUserInternal and IBufferable: Load reads the protocol's
// user-information block (name, U16 warning level in tenths of a percent, U16-counted
// TLVs), Dump writes the TLVs a client asserts about itself. The contract is in
// interfaces/session_user.h. A record is used on one thread and has no locks.
#ifndef CORE_SESSION_USER_H
#define CORE_SESSION_USER_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/net/pixo_list_wrapper.h"
#include "interfaces/class_ids.h"
#include "interfaces/session_user.h"
#include "runtime/bstr.h"

namespace ZOLT {

// The bit number of a one-bit locate type (1 gives 0, 1024 gives 10); -1 for a value
// that is not exactly one bit.
int32_t IndexForLocateInfoType(int32_t type);
// The valid-field bit of a locate type: 1 0x1000, 2 0x2000, 4 0x800, 8 0x4000,
// 1024 0x400000, every other type 0.
uint32_t UserFieldForLocateInfoType(int32_t type);

// Clone, Merge and Compare meet other records as plain IUser, so what they need from a peer has to
// come through an interface, not through its private members. A record may be partly filled: a
// member's value means something only while its bit in m_valid is set.
class TUser : public IUserInternal,
              public IBufferable,
              public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
              public KVET::CComCoClass<TUser, &CLSID_User> {
 public:
  // IUser is not a direct base of the class, so its entry names IUserInternal as the path the cast
  // takes.
  KVET_BEGIN_COM_MAP(TUser)
  KVET_COM_INTERFACE_ENTRY2(IUser, IUserInternal)
  KVET_COM_INTERFACE_ENTRY(IUserInternal)
  KVET_COM_INTERFACE_ENTRY(IBufferable)
  KVET_END_COM_MAP()

  static constexpr int32_t kLocateSlots = 32;

  TUser();
  // A member-wise copy would duplicate the reference count of a live object; Clone is the way to a
  // second record.
  TUser(const TUser&) = delete;
  TUser& operator=(const TUser&) = delete;

  // IUser.
  HRESULT Clone(IUser** out) override;
  HRESULT Merge(IUser* other) override;
  HRESULT Compare(IUser* other, UserChangeMask* out) override;
  HRESULT Clear() override;
  HRESULT GetValidFields(uint32_t* out) override;
  HRESULT AreFieldsValid(uint32_t mask) override;
  HRESULT InvalidateFields(uint32_t mask) override;
  // The answer is an HRESULT, in which S_OK is 0, so it has to be compared with a code and not
  // tested like a bool.
  HRESULT IsOnline() override;
  HRESULT IsIdle() override;
  HRESULT IsAway() override;
  HRESULT GetScreenName(char16_t** out) override;
  HRESULT SetScreenName(const char16_t* name) override;
  HRESULT GetAlias(char16_t** out) override;
  HRESULT SetAlias(const char16_t* alias) override;
  HRESULT GetInstanceNum(int32_t* out) override;
  HRESULT GetWarningPercent(int32_t* out) override;
  HRESULT SetWarningPercent(int32_t percent) override;
  HRESULT GetFlags(uint32_t* out) override;
  HRESULT SetFlags(uint32_t flags) override;
  HRESULT GetStatus(int32_t* out) override;
  HRESULT SetStatus(int32_t status) override;
  HRESULT GetOnlineSinceTime(int32_t* out) override;
  HRESULT SetOnlineSinceTime(int32_t time) override;
  HRESULT GetIdleSinceTime(int32_t* out) override;
  HRESULT SetIdleSinceTime(int32_t time) override;
  HRESULT GetOnlineTime(int32_t* out) override;
  // Takes a duration, where SetOnlineSinceTime takes a point in time. The record has a member for
  // the point only, so the two are tied by the server's clock: 60 seconds online at server time
  // 960 means online since 900.
  HRESULT SetOnlineTime(int32_t seconds) override;
  HRESULT GetIdleTime(int32_t* out) override;
  HRESULT SetIdleTime(int32_t seconds) override;
  HRESULT GetBuddyFeedUpdateTime(int32_t* out) override;
  HRESULT GetLocateTime(LocateInfoType type, int32_t* out) override;
  HRESULT GetAwayTime(int32_t* out) override;
  HRESULT GetProfileTime(int32_t* out) override;
  HRESULT GetRealIpAddress(char16_t** address, int32_t* port) override;
  // Address and port are set in one call, so the port cannot be changed without giving the address
  // again.
  HRESULT SetRealIpAddress(const char16_t* address, int32_t port) override;
  HRESULT GetParentalControls(uint32_t* out) override;
  HRESULT SetParentalControls(uint32_t value) override;
  HRESULT GetSubscriptions(uint32_t* out) override;
  HRESULT SetSubscriptions(uint32_t value) override;
  HRESULT GetCapabilities(IUuidSet** out) override;
  HRESULT SetCapabilities(IUuidSet* caps) override;
  HRESULT GetLocateDigest(LocateInfoType type, IBuffer** out) override;
  HRESULT GetLocateInfo(LocateInfoType type, IUnknown** out) override;
  HRESULT SetLocateInfo(LocateInfoType type, IUnknown* info) override;
  HRESULT GetPixoItem(PixoItemType type, IPixoItem** out) override;
  HRESULT SetPixoItem(PixoItemType type, IPixoItem* item) override;
  HRESULT GetAllPixoItems(IObjectList** out) override;
  HRESULT GetNewUnreadMailCount(int32_t* out) override;
  HRESULT SetNewUnreadMailCount(int32_t count) override;
  HRESULT GetImSegmentor(IImSegmentor** out) override;
  HRESULT SetImSegmentor(IImSegmentor* segmentor) override;
  HRESULT GetClientType(int32_t* out) override;
  HRESULT SetClientType(int32_t type) override;
  HRESULT GetVyxInfo(IBuffer** out) override;
  HRESULT SetVyxInfo(IBuffer* info) override;
  HRESULT GetVyxBroadcastInfo(IBuffer** out) override;
  // The flags have a getter of their own but no setter: changing them means passing the buffer
  // again with them.
  HRESULT SetVyxBroadcastInfo(IBuffer* info, uint32_t flags) override;
  HRESULT GetVyxBroadcastFlags(uint32_t* out) override;
  // From here on a field is picked by its UserField value, with one pair of accessors per storage
  // type: signed, unsigned, string and buffer. Members of other interface types, such as the
  // capabilities and the segmentor, have no pair for their type here.
  HRESULT GetIntegerField(UserField field, int32_t* out) override;
  HRESULT SetIntegerField(UserField field, int32_t value) override;
  HRESULT GetUnsignedIntegerField(UserField field, uint32_t* out) override;
  HRESULT SetUnsignedIntegerField(UserField field, uint32_t value) override;
  HRESULT GetStringField(UserField field, char16_t** out) override;
  HRESULT SetStringField(UserField field, const char16_t* value) override;
  HRESULT GetBufferField(UserField field, IBuffer** out) override;
  HRESULT SetBufferField(UserField field, IBuffer* value) override;

  // IUserInternal.
  HRESULT InternalCompare(const UserFieldSnapshot* snapshot, UserChangeMask* out) override;
  // A second number beside the one GetInstanceNum gives, offered to holders of IUserInternal only.
  // Neither number has a setter.
  HRESULT GetCurrentInstanceNum(int32_t* out) override;

  // IBufferable (the kind is ignored).
  HRESULT Load(IBuffer* buffer, int32_t kind) override;
  // Not the mirror of Load, as it writes only what a client asserts about itself; copy a record
  // with Clone, not with Dump and Load.
  HRESULT Dump(IBuffer* buffer, int32_t kind) override;

 private:
  // Load steps over the block's TLVs.
  HRESULT LoadFields(ITlvBlock* block, bool online);
  HRESULT LoadTimeFields(ITlvBlock* block);
  HRESULT LoadRealAddress(ITlvBlock* block);
  HRESULT LoadSegmentor(ITlvBlock* block);
  HRESULT LoadCapsField(ITlvBlock* block);
  // Tag names the TLV to look for and type the locate time it belongs to, so one step can serve
  // several TLVs.
  HRESULT LoadLocateTimeField(ITlvBlock* block, int32_t tag, int32_t type);
  HRESULT LoadCertificateDigest(ITlvBlock* block);
  HRESULT LoadPixoItems(ITlvBlock* block);
  HRESULT DumpPixoItems(IBuffer* buffer);
  // Returns nothing, so a digest that cannot be taken over does not make Merge fail.
  void MergeCertificateDigest(IUser* other);
  // The snapshot has the type that InternalCompare receives, which lets two records be compared
  // without either reaching into the other.
  void TakeSnapshot(UserFieldSnapshot& snapshot);
  uint32_t ChangedFields(const UserFieldSnapshot& snapshot, uint32_t both);
  // Gives a reference, so the same call serves for reading and for storing a time.
  int32_t& LocateTime(int32_t type);
  // Local seconds minus the clock offset: the server's now.
  int32_t ServerNow() const;

  // Starts at 0, so a new record claims no field and the zeros below are not data. Locate types
  // have bits here too: types 1 and 2 both valid give 0x1000 | 0x2000 = 0x3000.
  uint32_t m_valid = 0;
  QUIB::TBstr m_screenName;
  QUIB::TBstr m_alias;
  // The protocol's block counts in tenths of a percent, so 250 there stands for 25 percent.
  int32_t m_warningPercent = 0;
  uint32_t m_flags = 0;
  int32_t m_status = 0;
  // Local time minus server time, in seconds: with a local clock of 1000 and an offset of 40, the
  // server's now is 960.
  int32_t m_clockOffset = 0;
  int32_t m_onlineSince = 0;
  int32_t m_idleSince = 0;
  KVET::CComPtr<IBuffer> m_certificateDigest;
  int32_t m_buddyFeedTime = 0;
  QUIB::TBstr m_realIpAddress;
  int32_t m_realPort = 0;
  uint32_t m_parentalControls = 0;
  uint32_t m_subscriptions = 0;
  int32_t m_clientType = 0;
  KVET::CComPtr<IBuffer> m_vyxInfo;
  KVET::CComPtr<IBuffer> m_vyxBroadcastInfo;
  uint32_t m_vyxBroadcastFlags = 0;
  KVET::CComPtr<IUuidSet> m_capabilities;
  // One slot for each bit of a 32-bit locate type, so type 1024 belongs in slot 10.
  // IndexForLocateInfoType gives -1 for a type with no bit or several, which must be turned away
  // before indexing.
  KVET::CComPtr<IUnknown> m_locateInfo[kLocateSlots];
  int32_t m_locateTimes[kLocateSlots] = {};
  TPixoListWrapper m_pixoItems;
  int32_t m_newUnreadMailCount = 0;
  KVET::CComPtr<IImSegmentor> m_imSegmentor;
  // Both instance numbers start as invalid instead of 0, so a record that was never loaded names
  // no instance.
  int32_t m_instanceNum = kInvalidInstanceNumber;
  int32_t m_currentInstanceNum = kInvalidInstanceNumber;
};

}  // namespace ZOLT

#endif  // CORE_SESSION_USER_H
