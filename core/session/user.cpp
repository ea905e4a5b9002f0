/*
 * Keeps one user's presence record as plain members plus a mask, m_valid, that says which of them
 * hold a current value. Load fills the record from a user-information block, Dump writes part of
 * it back as TLVs, and the typed getters and setters mostly go through GetField and SetField,
 * which test and set the bits. Merge copies another record's valid fields over this one, and
 * Compare reports what was added, removed or changed. Times are kept on the server's clock,
 * reached through m_clockOffset, which LoadTimeFields works out. Load also drops cached locate
 * information when the time or digest it belongs to changes.
 */
#include "core/session/user.h"

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/net/kemo.h"
#include "interfaces/session_session.h"
#include "runtime/alloc_string.h"
#include "runtime/crt_table.h"
#include "runtime/inet.h"

using KVET::CComPtr;

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TUser)

namespace {

constexpr uint32_t kAllFields = 0xFFFFFFFFu;
// Kept across a load that does not change the online state.
constexpr uint32_t kKeptOnReload =
    UserField_Capabilities | UserField_CertificateDigest | UserField_PixoItems;
constexpr HRESULT kNoSuchInformation = ZOLT_E_NOT_FOUND;

// Block tags.
enum : int32_t {
  kTagClassFlags = 0x01,
  kTagOnlineSince = 0x03,
  kTagIdleMinutes = 0x04,
  kTagStatus = 0x06,
  kTagClientType = 0x08,
  kTagRealIp = 0x0A,
  kTagVyxInfo = 0x0C,
  kTagCaps = 0x0D,
  kTagCaps2 = 0x0E,
  kTagLoginOffset = 0x0F,
  kTagSignonOffset = 0x10,
  kTagVyxBroadcast = 0x11,
  kTagVyxBroadcastFlags = 0x12,
  kTagInstance = 0x14,
  kTagParental = 0x15,
  kTagAlias = 0x18,
  kTagShortCaps = 0x19,
  kTagShortCaps2 = 0x1A,
  kTagCertDigest = 0x1B,
  kTagPixoItems = 0x1D,
  kTagSubscriptions = 0x1E,
  // Carries the flags from bit 16 upwards; kTagClassFlags supplies the low part, and Load joins
  // the two.
  kTagUpperFlags = 0x1F,
  kTagSegmentor = 0x21,
  kTagRealPort = 0x22,
  kTagBuddyFeedTime = 0x23,
  kTagProfileTime = 0x26,
  kTagAwayTime = 0x27,
  kTagCurrentInstance = 0x28,
  kTagLocate1024Time = 0x29,
};

int32_t Now() { return static_cast<int32_t>(quib_time(nullptr)); }

// Differences of server times wrap like the 32-bit fields that hold them.
int32_t Wrap(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

bool Present(ITlvBlock* block, int32_t tag) { return block->IsTagPresent(tag) == ZOLT_YES; }

// Comparisons: 0 when equal.
bool Equal(int32_t a, int32_t b) { return a == b; }
bool Equal(uint32_t a, uint32_t b) { return a == b; }
bool Equal(const QUIB::TBstr& a, const char16_t* b) { return QuibCompareString(a.GetString(), b) == 0; }
bool Equal(IBuffer* a, IBuffer* b) { return KemoAreBuffersEqual(a, b) == S_OK; }
// With a null left side the other set decides, through IsEqual(nullptr), whether it counts as
// equal to none. Two null sets are equal.
bool Equal(IUuidSet* a, IUuidSet* b) {
  if (a) return a->IsEqual(b) == S_OK;
  if (b) return b->IsEqual(nullptr) == S_OK;
  return true;
}
// Compares identity, not content: a different segmentor object counts as a change even if it was
// built from the same data.
bool Equal(IImSegmentor* a, IImSegmentor* b) { return a == b; }

// Values handed out.
HRESULT AssignValue(int32_t value, int32_t* out) { *out = value; return S_OK; }
HRESULT AssignValue(uint32_t value, uint32_t* out) { *out = value; return S_OK; }
// A null string is handed out as an allocated empty one, so S_OK comes with a non-null text that
// belongs to the caller.
HRESULT AssignValue(const QUIB::TBstr& value, char16_t** out) {
  *out = QuibAllocString(value.GetString() ? value.GetString() : u"");
  return *out ? S_OK : E_OUTOFMEMORY;
}
template <class I>
HRESULT AssignValue(const CComPtr<I>& value, I** out) { return value.CopyTo(out); }

// Values stored.
// False when a text could not be copied.
bool StoreValue(int32_t& field, int32_t value) { return field = value, true; }
bool StoreValue(uint32_t& field, uint32_t value) { return field = value, true; }
// Null is stored as an empty string, so setting a text field to null still leaves it valid.
bool StoreValue(QUIB::TBstr& field, const char16_t* value) {
  return field.TryAssign(value ? value : u"");
}
template <class I>
bool StoreValue(CComPtr<I>& field, I* value) {
  field = value;
  return true;
}

// The mask decides whether a field can be read, because the member may still hold an old value
// after InvalidateFields. On E_POINTER and E_UNEXPECTED nothing is written to out, so callers that
// use the value regardless must preset it.
template <class F, class T>
HRESULT GetField(uint32_t bit, uint32_t mask, const F& field, T* out) {
  if (!out) return E_POINTER;
  if (!(mask & bit)) return E_UNEXPECTED;
  return AssignValue(field, out);
}

// S_FALSE means the field was valid and already had this value. If its bit is clear, the value is
// stored even when the leftover contents match, since the field has to become valid again. The bit
// is set after the store, so a failed text copy does not mark a field valid.
template <class F, class V>
HRESULT SetField(uint32_t bit, uint32_t& mask, F& field, V value) {
  if ((mask & bit) && Equal(field, value)) return S_FALSE;
  if (!StoreValue(field, value)) return E_OUTOFMEMORY;
  mask |= bit;
  return S_OK;
}

// Only fields valid on both sides can count as changed; a field valid on one side is reported as
// added or removed by InternalCompare.
template <class F, class V>
void CompareField(uint32_t bit, uint32_t both, const F& field, V other, uint32_t& changed) {
  if ((both & bit) && !Equal(field, other)) changed |= bit;
}

// Typed TLV reads: 1 when the tag is absent.
HRESULT LoadValue(ITlvBlock* block, int32_t tag, int32_t& out) {
  return Present(block, tag) ? block->GetValueAsInteger(tag, &out) : S_FALSE;
}
HRESULT LoadValue(ITlvBlock* block, int32_t tag, uint32_t& out) {
  return Present(block, tag) ? block->GetValueAsUnsignedInteger(tag, &out) : S_FALSE;
}
HRESULT LoadValue(ITlvBlock* block, int32_t tag, QUIB::TBstr& out) {
  if (!Present(block, tag)) return S_FALSE;
  // Read into a local first, so that a failed read leaves the caller's text as it was.
  QUIB::TBstr text;
  HRESULT hr = block->GetValueAsString(tag, text.GetBstrPtr());
  if (hr == S_OK) out = text;
  return hr;
}
HRESULT LoadValue(ITlvBlock* block, int32_t tag, CComPtr<IBuffer>& out) {
  if (!Present(block, tag)) return S_FALSE;
  CComPtr<IBuffer> value;
  HRESULT hr = block->GetValueAsBuffer(tag, &value);
  if (hr == S_OK) out = value;
  return hr;
}

// The member and its bit change together, and only on S_OK. An absent tag gives S_FALSE, which
// FAILED does not catch, so LoadFields carries on past it and stops only at real errors.
template <class F>
HRESULT LoadField(ITlvBlock* block, int32_t tag, uint32_t bit, uint32_t& mask, F& field) {
  F value{};
  HRESULT hr = LoadValue(block, tag, value);
  if (hr != S_OK) return hr;
  field = value;
  mask |= bit;
  return S_OK;
}

}  // namespace

// Turns a single-bit type into an array index by counting shifts: 8 becomes 4, 2, 1 and gives 3.
// Zero and combined bits give -1; for 6, 6 & 5 is 4, so it is refused.
int32_t IndexForLocateInfoType(int32_t type) {
  uint32_t bits = static_cast<uint32_t>(type);
  if (bits == 0 || (bits & (bits - 1)) != 0) return -1;
  int32_t index = 0;
  while (bits >>= 1) ++index;
  return index;
}

// A type without a field of its own gives 0. GetField then finds no bit set and answers
// E_UNEXPECTED, which GetLocateTime turns into S_FALSE.
uint32_t UserFieldForLocateInfoType(int32_t type) {
  switch (type) {
    case LocateInfoType_Profile: return UserField_ProfileTime;
    case LocateInfoType_AwayMessage: return UserField_AwayMessageTime;
    case LocateInfoType_Capabilities: return UserField_Capabilities;
    case LocateInfoType_Certificate: return UserField_CertificateDigest;
    case LocateInfoType_Text1024: return UserField_LocateInfo1024Time;
    default: return 0;
  }
}

TUser::TUser() = default;

int32_t& TUser::LocateTime(int32_t type) {
  // Slot 0 is the fallback that keeps a -1 out of the array. GetLocateTime refuses such types
  // before it gets here; code that takes a type from a caller has to do the same.
  int32_t index = IndexForLocateInfoType(type);
  return m_locateTimes[index < 0 ? 0 : index];
}

// The offset is local time minus server time. With a local clock of 1500 and an offset of 290, the
// server's time is 1210.
int32_t TUser::ServerNow() const { return Wrap(int64_t{Now()} - m_clockOffset); }

// --- Record as a whole -------------------------------------------------------------

HRESULT TUser::Clone(IUser** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComObject<TUser>* clone = nullptr;
  if (KVET::CComObject<TUser>::CreateInstance(&clone) != S_OK) return E_OUTOFMEMORY;
  // Holds a reference while the fields are copied, so that the early return below releases the
  // clone. Detach passes this reference to the caller.
  CComPtr<IUser> hold(static_cast<IUser*>(clone));
  TUser& c = *clone;
  c.m_valid = m_valid;
  c.m_screenName = m_screenName;
  c.m_alias = m_alias;
  c.m_warningPercent = m_warningPercent;
  c.m_flags = m_flags;
  c.m_status = m_status;
  c.m_clockOffset = m_clockOffset;
  c.m_onlineSince = m_onlineSince;
  c.m_idleSince = m_idleSince;
  c.m_buddyFeedTime = m_buddyFeedTime;
  c.m_clientType = m_clientType;
  // Buffers, the capability set and the segmentor are copied as pointers, so both records share
  // the same objects afterwards.
  c.m_vyxInfo = m_vyxInfo;
  c.m_vyxBroadcastInfo = m_vyxBroadcastInfo;
  c.m_realIpAddress = m_realIpAddress;
  c.m_realPort = m_realPort;
  c.m_parentalControls = m_parentalControls;
  c.m_subscriptions = m_subscriptions;
  c.m_capabilities = m_capabilities;
  c.m_certificateDigest = m_certificateDigest;
  c.m_instanceNum = m_instanceNum;
  for (int32_t i = 0; i < kLocateSlots; ++i) c.m_locateTimes[i] = m_locateTimes[i];
  // Only E_FAIL counts as a failure here; other results of the copy are let through.
  if (c.m_pixoItems.Copy(m_pixoItems) == E_FAIL) return E_OUTOFMEMORY;
  c.m_newUnreadMailCount = m_newUnreadMailCount;
  c.m_imSegmentor = m_imSegmentor;
  *out = hold.Detach();
  return S_OK;
}

void TUser::MergeCertificateDigest(IUser* other) {
  // The digest travels with its bit, so cached certificate information that no longer
  // belongs to it is dropped.
  CComPtr<IBuffer> digest;
  // If the digest can't be read, the digest and the cached certificate information both stay as
  // they are.
  if (other->GetLocateDigest(LocateInfoType_Certificate, &digest) != S_OK) return;
  // Must run before the new digest is stored, because the old one is needed for the comparison. A
  // null digest drops the cached information as well.
  if (!digest || !Equal(m_certificateDigest.Get(), digest.Get())) {
    SetLocateInfo(LocateInfoType_Certificate, nullptr);
  }
  m_certificateDigest = digest;
}

// Overwrites the fields that are valid in the other record and keeps the rest. The results of the
// single getters are not checked; the other record's mask, read once at the start, decides what is
// taken.
HRESULT TUser::Merge(IUser* other) {
  if (!other) return E_POINTER;
  uint32_t theirs = 0;
  if (other->GetValidFields(&theirs) != S_OK) return E_FAIL;
  auto has = [theirs](uint32_t bit) { return (theirs & bit) != 0; };
  if (has(UserField_ScreenName)) other->GetScreenName(m_screenName.GetBstrPtr());
  if (has(UserField_Alias)) other->GetAlias(m_alias.GetBstrPtr());
  if (has(UserField_WarningPercent)) other->GetWarningPercent(&m_warningPercent);
  if (has(UserField_Flags)) other->GetFlags(&m_flags);
  if (has(UserField_Status)) other->GetStatus(&m_status);
  if (has(UserField_OnlineSinceTime)) other->GetOnlineSinceTime(&m_onlineSince);
  // TUser's own getter answers S_FALSE for an idle time of 0 but still writes the 0, so "not idle"
  // is merged too.
  if (has(UserField_IdleSinceTime)) other->GetIdleSinceTime(&m_idleSince);
  if (has(UserField_BuddyFeedUpdateTime)) other->GetBuddyFeedUpdateTime(&m_buddyFeedTime);
  if (has(UserField_ClientType)) other->GetClientType(&m_clientType);
  if (has(UserField_RealIpAddress)) other->GetRealIpAddress(m_realIpAddress.GetBstrPtr(), &m_realPort);
  if (has(UserField_ParentalControls)) other->GetParentalControls(&m_parentalControls);
  if (has(UserField_Subscriptions)) other->GetSubscriptions(&m_subscriptions);
  if (has(UserField_VyxInfo)) {
    // Released before the getter writes a new pointer through the address; otherwise the reference
    // held so far would be lost. The same goes for the other interface members below.
    m_vyxInfo.Release();
    other->GetVyxInfo(&m_vyxInfo);
  }
  if (has(UserField_VyxBroadcastInfo)) {
    m_vyxBroadcastInfo.Release();
    other->GetVyxBroadcastInfo(&m_vyxBroadcastInfo);
    // The flags have no bit of their own and share that of the broadcast information, so they are
    // taken together with it.
    other->GetVyxBroadcastFlags(&m_vyxBroadcastFlags);
  }
  if (has(UserField_Capabilities)) {
    m_capabilities.Release();
    other->GetCapabilities(&m_capabilities);
  }
  if (has(UserField_PixoItems)) {
    CComPtr<IObjectList> items;
    other->GetAllPixoItems(&items);
    m_pixoItems.SetList(items);
  }
  if (has(UserField_NewUnreadMailCount)) other->GetNewUnreadMailCount(&m_newUnreadMailCount);
  if (has(UserField_ImSegmentor)) {
    m_imSegmentor.Release();
    other->GetImSegmentor(&m_imSegmentor);
  }
  if (has(UserField_InstanceNum)) other->GetInstanceNum(&m_instanceNum);
  const int32_t locateTypes[3] = {LocateInfoType_AwayMessage, LocateInfoType_Profile,
                                  LocateInfoType_Text1024};
  for (int32_t type : locateTypes) {
    if (has(UserFieldForLocateInfoType(type))) {
      // LocateTime returns a reference to the slot, so the getter writes straight into the array.
      other->GetLocateTime(static_cast<LocateInfoType>(type), &LocateTime(type));
    }
  }
  if (has(UserField_CertificateDigest)) MergeCertificateDigest(other);
  // The masks are joined, not replaced: 0x5 here and 0x3 there give 0x7.
  m_valid |= theirs;
  return S_OK;
}

// Fills the snapshot with borrowed pointers into this record, without copying texts or objects. It
// can be used only while these members stay unchanged, which holds for the single call Compare
// makes.
void TUser::TakeSnapshot(UserFieldSnapshot& s) {
  s.validFields = m_valid;
  s.screenName = m_screenName.GetString();
  s.alias = m_alias.GetString();
  s.warningPercent = m_warningPercent;
  s.flags = m_flags;
  s.status = m_status;
  s.onlineSinceTime = m_onlineSince;
  s.idleSinceTime = m_idleSince;
  // The snapshot has its own order of slots: profile, away message, 1024 text. ChangedFields reads
  // them by the same numbers, so both places must change together.
  s.locateTimes[0] = LocateTime(LocateInfoType_Profile);
  s.locateTimes[1] = LocateTime(LocateInfoType_AwayMessage);
  s.locateTimes[2] = LocateTime(LocateInfoType_Text1024);
  s.buddyFeedUpdateTime = m_buddyFeedTime;
  s.clientType = m_clientType;
  s.realIpAddress = m_realIpAddress.GetString();
  s.parentalControls = m_parentalControls;
  s.subscriptions = m_subscriptions;
  s.vyxInfo = m_vyxInfo;
  s.vyxBroadcastInfo = m_vyxBroadcastInfo;
  s.capabilities = m_capabilities;
  s.certificateDigest = m_certificateDigest;
  s.pixoItems = nullptr;
  m_pixoItems.GetList(&s.pixoItems);
  if (s.pixoItems) s.pixoItems->Release();  // borrowed: the wrapper keeps it
  s.newUnreadMailCount = m_newUnreadMailCount;
  s.imSegmentor = m_imSegmentor;
}

HRESULT TUser::Compare(IUser* other, UserChangeMask* out) {
  if (!other || !out) return E_POINTER;
  CComPtr<IUserInternal> internal;
  // The other record must offer IUserInternal; if it doesn't, its QueryInterface error is
  // returned.
  HRESULT hr = other->QueryInterface(IID_IUserInternal, reinterpret_cast<void**>(&internal));
  if (hr != S_OK) return hr;
  UserFieldSnapshot snapshot;
  TakeSnapshot(snapshot);
  // The comparison runs inside the other record, with this one as the snapshot. This record
  // therefore plays the newer state and the other the older.
  return internal->InternalCompare(&snapshot, out);
}

// The both mask holds the bits valid in this record and in the snapshot. Leftover values of
// invalid fields are thus never compared.
uint32_t TUser::ChangedFields(const UserFieldSnapshot& s, uint32_t both) {
  uint32_t changed = 0;
  CompareField(UserField_ScreenName, both, m_screenName, s.screenName, changed);
  CompareField(UserField_Alias, both, m_alias, s.alias, changed);
  CompareField(UserField_WarningPercent, both, m_warningPercent, s.warningPercent, changed);
  CompareField(UserField_Flags, both, m_flags, s.flags, changed);
  CompareField(UserField_Status, both, m_status, s.status, changed);
  CompareField(UserField_OnlineSinceTime, both, m_onlineSince, s.onlineSinceTime, changed);
  CompareField(UserField_IdleSinceTime, both, m_idleSince, s.idleSinceTime, changed);
  CompareField(UserField_ProfileTime, both, LocateTime(LocateInfoType_Profile), s.locateTimes[0],
               changed);
  CompareField(UserField_AwayMessageTime, both, LocateTime(LocateInfoType_AwayMessage),
               s.locateTimes[1], changed);
  CompareField(UserField_LocateInfo1024Time, both, LocateTime(LocateInfoType_Text1024),
               s.locateTimes[2], changed);
  CompareField(UserField_BuddyFeedUpdateTime, both, m_buddyFeedTime, s.buddyFeedUpdateTime,
               changed);
  CompareField(UserField_ClientType, both, m_clientType, s.clientType, changed);
  CompareField(UserField_RealIpAddress, both, m_realIpAddress, s.realIpAddress, changed);
  CompareField(UserField_ParentalControls, both, m_parentalControls, s.parentalControls, changed);
  CompareField(UserField_Subscriptions, both, m_subscriptions, s.subscriptions, changed);
  CompareField(UserField_VyxInfo, both, m_vyxInfo.Get(), s.vyxInfo, changed);
  CompareField(UserField_VyxBroadcastInfo, both, m_vyxBroadcastInfo.Get(), s.vyxBroadcastInfo,
               changed);
  CompareField(UserField_Capabilities, both, m_capabilities.Get(), s.capabilities, changed);
  CompareField(UserField_CertificateDigest, both, m_certificateDigest.Get(), s.certificateDigest,
               changed);
  // The items sit in a wrapper with its own IsEqual, so they can't go through CompareField. Any
  // answer but S_OK counts as a change.
  if ((both & UserField_PixoItems) && m_pixoItems.IsEqual(s.pixoItems) != S_OK) {
    changed |= UserField_PixoItems;
  }
  CompareField(UserField_NewUnreadMailCount, both, m_newUnreadMailCount, s.newUnreadMailCount,
               changed);
  CompareField(UserField_ImSegmentor, both, m_imSegmentor.Get(), s.imSegmentor, changed);
  return changed;
}

HRESULT TUser::InternalCompare(const UserFieldSnapshot* snapshot, UserChangeMask* out) {
  if (!snapshot || !out) return E_POINTER;
  // The snapshot is the newer side. With snapshot bits 0110 and own bits 0011, added is 0100,
  // removed is 0001, and only 0010 is checked for a changed value.
  out->added = snapshot->validFields & ~m_valid;
  out->removed = m_valid & ~snapshot->validFields;
  out->changed = ChangedFields(*snapshot, snapshot->validFields & m_valid);
  return S_OK;
}

HRESULT TUser::GetCurrentInstanceNum(int32_t* out) {
  if (!out) return E_POINTER;
  // This number has no bit in m_valid; the sentinel kInvalidInstanceNumber marks it as unknown.
  // Clear and InvalidateFields therefore leave it alone.
  if (m_currentInstanceNum == kInvalidInstanceNumber) return E_UNEXPECTED;
  *out = m_currentInstanceNum;
  return S_OK;
}

HRESULT TUser::Clear() { return InvalidateFields(kAllFields); }

HRESULT TUser::GetValidFields(uint32_t* out) {
  if (!out) return E_POINTER;
  *out = m_valid;
  return S_OK;
}

// Every bit of the mask must be valid for S_OK; an empty mask passes.
HRESULT TUser::AreFieldsValid(uint32_t mask) { return (m_valid & mask) == mask ? S_OK : S_FALSE; }

HRESULT TUser::InvalidateFields(uint32_t mask) {
  // Clearing bits leaves most members in place. Load relies on this when it keeps an earlier
  // screen name and when it compares locate times and digests with the old ones.
  m_valid &= ~mask;
  // The item list goes together with its bit, because SetPixoItem searches the list without
  // testing the bit and would otherwise find stale items.
  if (!(m_valid & UserField_PixoItems)) m_pixoItems.SetList(nullptr);
  return S_OK;
}

HRESULT TUser::IsOnline() {
  // A record whose flags are not valid counts as offline, whatever m_flags still holds.
  return (m_valid & UserField_Flags) && (m_flags & USER_FLAGS_ONLINE_MASK) ? S_OK : S_FALSE;
}

HRESULT TUser::IsIdle() {
  // An idle time of 0 is a valid value that means "not idle", so the bit alone is not enough.
  return (m_valid & UserField_IdleSinceTime) && m_idleSince > 0 ? S_OK : S_FALSE;
}

HRESULT TUser::IsAway() {
  return (m_valid & UserField_Flags) && (m_flags & USER_FLAGS_AWAY) ? S_OK : S_FALSE;
}

// --- Typed fields --------------------------------------------------------------------

HRESULT TUser::GetScreenName(char16_t** out) {
  return GetField(UserField_ScreenName, m_valid, m_screenName, out);
}
HRESULT TUser::SetScreenName(const char16_t* name) {
  return SetField(UserField_ScreenName, m_valid, m_screenName, name);
}
HRESULT TUser::GetAlias(char16_t** out) { return GetField(UserField_Alias, m_valid, m_alias, out); }
HRESULT TUser::SetAlias(const char16_t* alias) {
  return SetField(UserField_Alias, m_valid, m_alias, alias);
}

HRESULT TUser::GetInstanceNum(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_instanceNum;
  // The number is handed out without a look at its bit; callers that need to know whether it was
  // set must ask for UserField_InstanceNum, as Merge does.
  return S_OK;
}

HRESULT TUser::GetWarningPercent(int32_t* out) {
  return GetField(UserField_WarningPercent, m_valid, m_warningPercent, out);
}
HRESULT TUser::SetWarningPercent(int32_t percent) {
  // The limits apply to values set by callers, with 0 and 100 both allowed; a refused value
  // changes nothing.
  if (percent < 0 || percent > 100) return E_INVALIDARG;
  return SetField(UserField_WarningPercent, m_valid, m_warningPercent, percent);
}
HRESULT TUser::GetFlags(uint32_t* out) { return GetField(UserField_Flags, m_valid, m_flags, out); }
HRESULT TUser::SetFlags(uint32_t flags) { return SetField(UserField_Flags, m_valid, m_flags, flags); }
HRESULT TUser::GetStatus(int32_t* out) { return GetField(UserField_Status, m_valid, m_status, out); }
HRESULT TUser::SetStatus(int32_t status) {
  return SetField(UserField_Status, m_valid, m_status, status);
}

HRESULT TUser::GetOnlineSinceTime(int32_t* out) {
  HRESULT hr = GetField(UserField_OnlineSinceTime, m_valid, m_onlineSince, out);
  // An unknown time is an ordinary answer here, so the E_UNEXPECTED of GetField becomes S_FALSE.
  return hr == E_UNEXPECTED ? S_FALSE : hr;
}
HRESULT TUser::SetOnlineSinceTime(int32_t time) {
  return SetField(UserField_OnlineSinceTime, m_valid, m_onlineSince, time);
}
HRESULT TUser::GetIdleSinceTime(int32_t* out) {
  HRESULT hr = GetField(UserField_IdleSinceTime, m_valid, m_idleSince, out);
  // Unlike the online time, an invalid field stays E_UNEXPECTED. S_FALSE means the field is valid
  // but the user is not idle, and out then holds 0.
  return hr == S_OK && m_idleSince == 0 ? S_FALSE : hr;
}
HRESULT TUser::SetIdleSinceTime(int32_t time) {
  return SetField(UserField_IdleSinceTime, m_valid, m_idleSince, time);
}

HRESULT TUser::GetOnlineTime(int32_t* out) {
  if (!out) return E_POINTER;
  int32_t since = 0;
  HRESULT hr = GetOnlineSinceTime(&since);
  *out = hr == S_OK ? Wrap(int64_t{ServerNow()} - since) : 0;
  return hr;
}
HRESULT TUser::SetOnlineTime(int32_t seconds) {
  // Turns a duration back into a start time: 210 seconds at server time 1210 are stored as 1000,
  // and GetOnlineTime then returns 210 again at that moment.
  return SetOnlineSinceTime(Wrap(int64_t{ServerNow()} - seconds));
}
HRESULT TUser::GetIdleTime(int32_t* out) {
  if (!out) return E_POINTER;
  int32_t since = 0;
  HRESULT hr = GetIdleSinceTime(&since);
  *out = hr == S_OK ? Wrap(int64_t{ServerNow()} - since) : 0;
  return hr;
}
HRESULT TUser::SetIdleTime(int32_t seconds) {
  // Zero seconds must be stored as 0, the mark for "not idle"; subtracting would give the current
  // time and make IsIdle answer yes.
  return SetIdleSinceTime(seconds ? Wrap(int64_t{ServerNow()} - seconds) : 0);
}

HRESULT TUser::GetBuddyFeedUpdateTime(int32_t* out) {
  HRESULT hr = GetField(UserField_BuddyFeedUpdateTime, m_valid, m_buddyFeedTime, out);
  return hr == E_UNEXPECTED ? S_FALSE : hr;
}

HRESULT TUser::GetLocateTime(LocateInfoType type, int32_t* out) {
  // The check has to come first, since LocateTime would quietly use slot 0 for a type that isn't a
  // single bit.
  if (IndexForLocateInfoType(type) < 0) return E_INVALIDARG;
  HRESULT hr = GetField(UserFieldForLocateInfoType(type), m_valid, LocateTime(type), out);
  return hr == E_UNEXPECTED ? S_FALSE : hr;
}
HRESULT TUser::GetAwayTime(int32_t* out) { return GetLocateTime(LocateInfoType_AwayMessage, out); }
HRESULT TUser::GetProfileTime(int32_t* out) { return GetLocateTime(LocateInfoType_Profile, out); }

HRESULT TUser::GetRealIpAddress(char16_t** address, int32_t* port) {
  HRESULT hr = GetField(UserField_RealIpAddress, m_valid, m_realIpAddress, address);
  if (hr == S_OK && port) *port = m_realPort;
  return hr;
}
HRESULT TUser::SetRealIpAddress(const char16_t* address, int32_t port) {
  HRESULT hr = SetField(UserField_RealIpAddress, m_valid, m_realIpAddress, address);
  // S_FALSE passes SUCCEEDED too, so a new port is stored even when the address stays the same.
  if (SUCCEEDED(hr)) m_realPort = port;
  return hr;
}

HRESULT TUser::GetParentalControls(uint32_t* out) {
  return GetField(UserField_ParentalControls, m_valid, m_parentalControls, out);
}
HRESULT TUser::SetParentalControls(uint32_t value) {
  return SetField(UserField_ParentalControls, m_valid, m_parentalControls, value);
}
HRESULT TUser::GetSubscriptions(uint32_t* out) {
  return GetField(UserField_Subscriptions, m_valid, m_subscriptions, out);
}
HRESULT TUser::SetSubscriptions(uint32_t value) {
  return SetField(UserField_Subscriptions, m_valid, m_subscriptions, value);
}

HRESULT TUser::GetCapabilities(IUuidSet** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // The pointer is tested besides the bit, because LoadCapsField can release the set without
  // touching the bit.
  if ((m_valid & UserField_Capabilities) && m_capabilities) return m_capabilities.CopyTo(out);
  // An online user whose capabilities are not known gets a new, empty set, so the caller has an
  // object to work with. For an offline user the answer is an error.
  if (IsOnline() != S_OK) return E_UNEXPECTED;
  return DwemCreateSimpleInstance(CLSID_UuidSet, IID_IUuidSet, reinterpret_cast<void**>(out));
}

HRESULT TUser::SetCapabilities(IUuidSet* caps) {
  // Null clears the field together with its bit. There is no comparison with the old set, so the
  // answer is S_OK even for the same one.
  m_capabilities = caps;
  if (caps) m_valid |= UserField_Capabilities;
  else m_valid &= ~static_cast<uint32_t>(UserField_Capabilities);
  return S_OK;
}

HRESULT TUser::GetLocateDigest(LocateInfoType type, IBuffer** out) {
  if (type != LocateInfoType_Certificate) return E_INVALIDARG;
  return GetField(UserField_CertificateDigest, m_valid, m_certificateDigest, out);
}

HRESULT TUser::GetLocateInfo(LocateInfoType type, IUnknown** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  int32_t index = IndexForLocateInfoType(type);
  if (index < 0) return E_INVALIDARG;
  // Capabilities are not kept in m_locateInfo. Both this method and SetLocateInfo send them to the
  // capability field, so there is just one copy to keep current.
  if (type == LocateInfoType_Capabilities) {
    CComPtr<IUuidSet> caps;
    HRESULT hr = GetCapabilities(&caps);
    if (hr != S_OK) return hr;
    return caps->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(out));
  }
  if (m_locateInfo[index]) return m_locateInfo[index].CopyTo(out);
  bool exists;
  // Nothing is cached, so the error tells the caller why. A digest or a time other than 0 shows
  // that the information exists, which gives E_UNEXPECTED; without one the answer is
  // kNoSuchInformation.
  switch (type) {
    case LocateInfoType_Certificate: exists = m_certificateDigest != nullptr; break;
    case LocateInfoType_Profile:
    case LocateInfoType_AwayMessage:
    case LocateInfoType_Text1024: exists = LocateTime(type) != 0; break;
    default: exists = true; break;
  }
  return exists ? E_UNEXPECTED : kNoSuchInformation;
}

HRESULT TUser::SetLocateInfo(LocateInfoType type, IUnknown* info) {
  int32_t index = IndexForLocateInfoType(type);
  if (index < 0) return E_INVALIDARG;
  if (type == LocateInfoType_Capabilities) {
    CComPtr<IUuidSet> caps;
    // A null pointer, or an object that yields no IUuidSet, leaves caps null, and SetCapabilities
    // then clears the field.
    if (info) info->QueryInterface(IID_IUuidSet, reinterpret_cast<void**>(&caps));
    return SetCapabilities(caps);
  }
  m_locateInfo[index] = info;
  return S_OK;
}

HRESULT TUser::GetPixoItem(PixoItemType type, IPixoItem** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!(m_valid & UserField_PixoItems)) return E_UNEXPECTED;
  return m_pixoItems.GetItem(type, out);
}

HRESULT TUser::SetPixoItem(PixoItemType type, IPixoItem* item) {
  if (!item) return E_UNEXPECTED;
  // The type is set before the comparison, so the item carries it even when the call ends with
  // S_FALSE because an equal item is already held.
  item->SetType(type);
  CComPtr<IPixoItem> held;
  if (m_pixoItems.Find(type, &held) >= 0 && held->IsEqual(item) == S_OK) return S_FALSE;
  HRESULT hr = m_pixoItems.SetItem(type, item);
  if (hr != S_OK) return hr;
  // Reached only once the list has taken the item, so a failed SetItem doesn't make the field
  // valid.
  m_valid |= UserField_PixoItems;
  return S_OK;
}

HRESULT TUser::GetAllPixoItems(IObjectList** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!(m_valid & UserField_PixoItems)) return E_UNEXPECTED;
  return m_pixoItems.GetList(out);
}

HRESULT TUser::GetNewUnreadMailCount(int32_t* out) {
  return GetField(UserField_NewUnreadMailCount, m_valid, m_newUnreadMailCount, out);
}
HRESULT TUser::SetNewUnreadMailCount(int32_t count) {
  return SetField(UserField_NewUnreadMailCount, m_valid, m_newUnreadMailCount, count);
}
HRESULT TUser::GetImSegmentor(IImSegmentor** out) {
  return GetField(UserField_ImSegmentor, m_valid, m_imSegmentor, out);
}
HRESULT TUser::SetImSegmentor(IImSegmentor* segmentor) {
  return SetField(UserField_ImSegmentor, m_valid, m_imSegmentor, segmentor);
}
HRESULT TUser::GetClientType(int32_t* out) {
  return GetField(UserField_ClientType, m_valid, m_clientType, out);
}
HRESULT TUser::SetClientType(int32_t type) {
  return SetField(UserField_ClientType, m_valid, m_clientType, type);
}
HRESULT TUser::GetVyxInfo(IBuffer** out) { return GetField(UserField_VyxInfo, m_valid, m_vyxInfo, out); }
HRESULT TUser::SetVyxInfo(IBuffer* info) {
  return SetField(UserField_VyxInfo, m_valid, m_vyxInfo, info);
}
HRESULT TUser::GetVyxBroadcastInfo(IBuffer** out) {
  return GetField(UserField_VyxBroadcastInfo, m_valid, m_vyxBroadcastInfo, out);
}
HRESULT TUser::SetVyxBroadcastInfo(IBuffer* info, uint32_t flags) {
  HRESULT hr = SetField(UserField_VyxBroadcastInfo, m_valid, m_vyxBroadcastInfo, info);
  // The flags are stored on S_FALSE as well, so they can change while the broadcast information
  // stays the same.
  if (SUCCEEDED(hr)) m_vyxBroadcastFlags = flags;
  return hr;
}
HRESULT TUser::GetVyxBroadcastFlags(uint32_t* out) {
  return GetField(UserField_VyxBroadcastInfo, m_valid, m_vyxBroadcastFlags, out);
}

HRESULT TUser::GetIntegerField(UserField, int32_t*) { return E_NOTIMPL; }
HRESULT TUser::SetIntegerField(UserField, int32_t) { return E_NOTIMPL; }
HRESULT TUser::GetUnsignedIntegerField(UserField, uint32_t*) { return E_NOTIMPL; }
HRESULT TUser::SetUnsignedIntegerField(UserField, uint32_t) { return E_NOTIMPL; }
HRESULT TUser::GetStringField(UserField, char16_t**) { return E_NOTIMPL; }
HRESULT TUser::SetStringField(UserField, const char16_t*) { return E_NOTIMPL; }
HRESULT TUser::GetBufferField(UserField, IBuffer**) { return E_NOTIMPL; }
HRESULT TUser::SetBufferField(UserField, IBuffer*) { return E_NOTIMPL; }

// --- The user-information block ------------------------------------------------------

HRESULT TUser::Load(IBuffer* buffer, int32_t /*kind*/) {
  if (!buffer) return E_INVALIDARG;
  QUIB::TBstr name;
  uint16_t warningLevel = 0;
  CComPtr<ITlvBlock> block;
  // Name, warning level and TLV block stand in this order in the buffer. All three are read into
  // locals first, so a buffer that fails here leaves the record untouched.
  if (buffer->GetName(name.GetBstrPtr()) != S_OK || buffer->GetU16(&warningLevel) != S_OK ||
      buffer->GetCountPrefixedTlvBlock(&block) != S_OK) {
    return E_FAIL;
  }
  uint32_t current = 0;
  // Read apart from the masked fields; without the tag the last known number stays.
  if (LoadValue(block, kTagCurrentInstance, current) == S_OK) {
    m_currentInstanceNum = static_cast<int32_t>(current);
  }
  uint32_t flags = 0, upper = 0;
  if (LoadValue(block, kTagClassFlags, flags) == S_OK &&
      LoadValue(block, kTagUpperFlags, upper) == S_OK) {
    // Joins the two halves: a low part of 0x0010 and an upper part of 0x0002 give 0x00020010.
    // Without the class flags the upper part isn't read, and the user counts as offline.
    flags |= upper << 16;
  }
  // Taken before the mask and m_flags change, since IsOnline reads both.
  const bool wasOnline = IsOnline() == S_OK;
  const bool online = (flags & USER_FLAGS_ONLINE_MASK) != 0;
  // If the online state is unchanged, capabilities and pixo items survive a block that doesn't
  // repeat them. When the user comes online or goes offline, every bit is cleared.
  if (wasOnline == online) InvalidateFields(~kKeptOnReload);
  else Clear();
  // An offline block doesn't replace a name already held. The earlier text is still there to be
  // tested, because invalidating clears only its bit.
  if (online || m_screenName.IsEmpty()) m_screenName = name;
  // Scales the level down by ten and rounds to the nearest whole: 124 gives 12 and 125 gives 13.
  m_warningPercent = (warningLevel + 5) / 10;
  m_flags = flags;
  m_valid |= UserField_ScreenName | UserField_WarningPercent | UserField_Flags;
  return LoadFields(block, online);
}

// Runs after Load has set the name, warning and flags, because the status default and the
// capabilities depend on m_flags. An absent tag is passed over; the first real error ends the
// load, and fields read up to then keep their new values.
HRESULT TUser::LoadFields(ITlvBlock* block, bool online) {
  uint32_t instance = 0;
  // Read through an unsigned local, because LoadField chooses the TLV getter by the type of the
  // variable while the member is signed.
  HRESULT hr = LoadField(block, kTagInstance, UserField_InstanceNum, m_valid, instance);
  if (FAILED(hr)) return hr;
  if (hr == S_OK) m_instanceNum = static_cast<int32_t>(instance);
  hr = LoadField(block, kTagStatus, UserField_Status, m_valid, m_status);
  if (FAILED(hr)) return hr;
  // A block without a status still gives a valid one: 1 if the away flag is set, otherwise 0.
  if (hr == S_FALSE) {
    m_status = (m_flags & USER_FLAGS_AWAY) ? 1 : 0;
    m_valid |= UserField_Status;
  }
  // For an offline user these tags are ignored, and both times stay invalid since Load has cleared
  // their bits.
  if (online && FAILED(hr = LoadTimeFields(block))) return hr;
  if (FAILED(hr = LoadField(block, kTagBuddyFeedTime, UserField_BuddyFeedUpdateTime, m_valid,
                            m_buddyFeedTime))) {
    return hr;
  }
  if (FAILED(hr = LoadRealAddress(block))) return hr;
  if (FAILED(hr = LoadField(block, kTagParental, UserField_ParentalControls, m_valid,
                            m_parentalControls))) {
    return hr;
  }
  if (FAILED(hr = LoadField(block, kTagSubscriptions, UserField_Subscriptions, m_valid,
                            m_subscriptions))) {
    return hr;
  }
  if (FAILED(hr = LoadField(block, kTagClientType, UserField_ClientType, m_valid, m_clientType))) {
    return hr;
  }
  if (FAILED(hr = LoadField(block, kTagVyxInfo, UserField_VyxInfo, m_valid, m_vyxInfo))) return hr;
  if (FAILED(hr = LoadField(block, kTagVyxBroadcast, UserField_VyxBroadcastInfo, m_valid,
                            m_vyxBroadcastInfo))) {
    return hr;
  }
  if (FAILED(hr = LoadField(block, kTagAlias, UserField_Alias, m_valid, m_alias))) return hr;
  if (FAILED(hr = LoadSegmentor(block))) return hr;
  if (FAILED(hr = LoadCapsField(block))) return hr;
  if (FAILED(hr = LoadLocateTimeField(block, kTagProfileTime, LocateInfoType_Profile))) return hr;
  if (FAILED(hr = LoadLocateTimeField(block, kTagAwayTime, LocateInfoType_AwayMessage))) return hr;
  if (FAILED(hr = LoadLocateTimeField(block, kTagLocate1024Time, LocateInfoType_Text1024))) {
    return hr;
  }
  if (FAILED(hr = LoadCertificateDigest(block))) return hr;
  return LoadPixoItems(block);
}

HRESULT TUser::LoadTimeFields(ITlvBlock* block) {
  HRESULT hr = LoadField(block, kTagOnlineSince, UserField_OnlineSinceTime, m_valid, m_onlineSince);
  if (FAILED(hr)) return hr;
  const int64_t now = Now();
  // Without usable server times the offset stays 0 and the local clock stands in for the server's.
  m_clockOffset = 0;
  if (hr == S_OK) {
    int32_t elapsed = 0;
    HRESULT hrElapsed = LoadValue(block, kTagLoginOffset, elapsed);
    // The second tag is tried only if the first is absent; a failed read of the first is returned
    // as an error.
    if (hrElapsed == S_FALSE) hrElapsed = LoadValue(block, kTagSignonOffset, elapsed);
    if (FAILED(hrElapsed)) return hrElapsed;
    // The online start plus the elapsed seconds is the server's present time. With a start of
    // 1000, 210 seconds elapsed and a local clock of 1500, the offset is 290.
    if (hrElapsed == S_OK) m_clockOffset = Wrap(now - m_onlineSince - elapsed);
  }
  int32_t minutes = 0;
  hr = LoadValue(block, kTagIdleMinutes, minutes);
  if (hr != S_OK) return hr;
  // Counts back from the server's time, so the offset must be known by now. At server time 1210,
  // three idle minutes give 1030. Zero minutes are stored as 0, which means not idle.
  int32_t since = minutes ? Wrap(now - m_clockOffset - int64_t{60} * minutes) : 0;
  // Rounds down to a full minute, 1030 to 1020. The block gives idle time in whole minutes, so
  // loads a few seconds apart would otherwise tend to differ, and Compare would report a change.
  m_idleSince = since - since % 60;
  m_valid |= UserField_IdleSinceTime;
  return S_OK;
}

HRESULT TUser::LoadRealAddress(ITlvBlock* block) {
  uint32_t address = 0;
  HRESULT hr = LoadValue(block, kTagRealIp, address);
  if (hr != S_OK) return hr;
  QuibInetNtoA(address, m_realIpAddress);
  // The address becomes valid on its own; the port is optional and has no bit.
  m_valid |= UserField_RealIpAddress;
  uint32_t port = 0;
  hr = LoadValue(block, kTagRealPort, port);
  if (hr == S_OK) m_realPort = static_cast<int32_t>(port);
  return hr;
}

HRESULT TUser::LoadSegmentor(ITlvBlock* block) {
  if (!Present(block, kTagSegmentor)) return S_FALSE;
  CComPtr<IImSegmentor> segmentor;
  // Built into a local, so that on failure the previous segmentor stays in place.
  HRESULT hr = KemoMakeObject(CLSID_ImSegmentor, block, kTagSegmentor, 0, IID_IImSegmentor,
                              reinterpret_cast<void**>(&segmentor));
  if (FAILED(hr)) return hr;
  m_imSegmentor = segmentor;
  m_valid |= UserField_ImSegmentor;
  return S_OK;
}

HRESULT TUser::LoadCapsField(ITlvBlock* block) {
  // The capabilities of an offline user are released and the block's tags are not looked at.
  if (IsOnline() != S_OK) {
    m_capabilities.Release();
    return S_OK;
  }
  const int32_t tags[4] = {kTagCaps, kTagShortCaps, kTagCaps2, kTagShortCaps2};
  bool any = false;
  for (int32_t tag : tags) any = any || Present(block, tag);
  // With none of the four tags present the set from an earlier load stays in use; this is what
  // keeping its bit in Load is for.
  if (!any) return S_FALSE;
  CComPtr<IUuidSet> caps;
  // The tags are loaded into a new set that replaces the old one only at the end, so a failure
  // halfway keeps the old set whole.
  HRESULT hr = DwemCreateSimpleInstance(CLSID_UuidSet, IID_IUuidSet, reinterpret_cast<void**>(&caps));
  if (hr != S_OK) return hr;
  for (int32_t tag : tags) {
    // The short forms have tags 25 and 26 and pass 1 as the last argument; the other two, 13 and
    // 14, pass 0.
    if (Present(block, tag) && FAILED(KemoLoadObject(caps, block, tag, tag > 24 ? 1 : 0))) {
      return E_FAIL;
    }
  }
  return SetCapabilities(caps);
}

HRESULT TUser::LoadLocateTimeField(ITlvBlock* block, int32_t tag, int32_t type) {
  int32_t value = 0;
  HRESULT hr = LoadValue(block, tag, value);
  if (FAILED(hr)) return hr;
  // An absent tag counts as time 0, so information cached under an earlier time is dropped below.
  if (hr == S_FALSE) value = 0;
  // Has to come before the new time is stored. A different time means the cached text is out of
  // date, while an equal one lets it stay.
  if (value != LocateTime(type)) SetLocateInfo(static_cast<LocateInfoType>(type), nullptr);
  LocateTime(type) = value;
  // Only a time found in the block becomes valid; the 0 put in for an absent tag does not.
  if (hr == S_OK) m_valid |= UserFieldForLocateInfoType(type);
  return hr;
}

HRESULT TUser::LoadCertificateDigest(ITlvBlock* block) {
  CComPtr<IBuffer> digest;
  HRESULT hr = LoadValue(block, kTagCertDigest, digest);
  if (FAILED(hr)) return hr;
  // Cached certificate information stays only while the digest is the same. An absent tag leaves
  // digest null, which drops both the information and the stored digest.
  if (!digest || !Equal(m_certificateDigest.Get(), digest.Get())) {
    SetLocateInfo(LocateInfoType_Certificate, nullptr);
  }
  m_certificateDigest = digest;
  if (hr == S_OK) m_valid |= UserField_CertificateDigest;
  return hr;
}

HRESULT TUser::LoadPixoItems(ITlvBlock* block) {
  CComPtr<IBuffer> value;
  HRESULT hr = LoadValue(block, kTagPixoItems, value);
  if (hr != S_OK) return hr;
  // Parsed into a separate wrapper, so items that can't be read leave the present list alone.
  TPixoListWrapper items;
  // Unreadable items give S_FALSE instead of an error, so they don't make the whole load fail.
  if (items.Load(value) != S_OK) return S_FALSE;
  CComPtr<IObjectList> list;
  items.GetList(&list);
  m_pixoItems.SetList(list);
  m_valid |= UserField_PixoItems;
  return S_OK;
}

HRESULT TUser::DumpPixoItems(IBuffer* buffer) {
  CComPtr<IBuffer> items;
  // The items are first written to a buffer of their own, which then becomes the value of a single
  // TLV.
  if (CreateBuffer(&items) != S_OK || m_pixoItems.Dump(items) != S_OK) return E_FAIL;
  return KemoPutBufferTlv(buffer, kTagPixoItems, items);
}

HRESULT TUser::Dump(IBuffer* buffer, int32_t /*kind*/) {
  if (!buffer) return E_FAIL;
  // Values written in 16 bits must fit them: refused before anything is written.
  if (((m_valid & UserField_ClientType) && (m_clientType < 0 || m_clientType > 0xFFFF)) ||
      ((m_valid & UserField_VyxBroadcastInfo) && m_vyxBroadcastFlags > 0xFFFF)) {
    // The casts below would cut larger values short: 0x10000 would go out as 0. The largest value
    // accepted is 0xFFFF, and fields that aren't valid are not checked.
    return E_INVALIDARG;
  }
  bool wrote = false;
  HRESULT hr = S_OK;
  auto put = [&](uint32_t bit, auto write) {
    // Any result but S_OK stops the writes that follow, and Dump returns it. The buffer may by
    // then already hold the TLVs written before.
    if (hr != S_OK || !(m_valid & bit)) return;
    hr = write();
    wrote = true;
  };
  put(UserField_Status, [&] { return KemoPutU32Tlv(buffer, kTagStatus, static_cast<uint32_t>(m_status)); });
  put(UserField_ClientType, [&] {
    return KemoPutU16Tlv(buffer, kTagClientType, static_cast<uint16_t>(m_clientType));
  });
  put(UserField_VyxInfo, [&] { return KemoPutBufferTlv(buffer, kTagVyxInfo, m_vyxInfo); });
  put(UserField_VyxBroadcastInfo, [&] {
    HRESULT r = KemoPutBufferTlv(buffer, kTagVyxBroadcast, m_vyxBroadcastInfo);
    if (r == S_OK) {
      // The flags follow as a TLV of their own, and only if the information itself was written.
      r = KemoPutU16Tlv(buffer, kTagVyxBroadcastFlags, static_cast<uint16_t>(m_vyxBroadcastFlags));
    }
    // A broadcast is sent once.
    m_valid &= ~static_cast<uint32_t>(UserField_VyxBroadcastInfo);
    return r;
  });
  put(UserField_PixoItems, [&] { return DumpPixoItems(buffer); });
  put(UserField_Flags, [&] {
    // Only the upper half is written: flags of 0x00020010 go out as 0x0002. Load puts this half
    // back in place by shifting it up 16 bits.
    return KemoPutU16Tlv(buffer, kTagUpperFlags, static_cast<uint16_t>(m_flags >> 16));
  });
  if (hr != S_OK) return hr;
  // S_FALSE tells the caller that none of the fields written here was valid, so the buffer got
  // nothing.
  return wrote ? S_OK : S_FALSE;
}

}  // namespace ZOLT
