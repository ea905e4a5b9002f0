// The class-id helpers of the stored list (interfaces/contacts_stowbin.h).
#include <cstring>

#include "interfaces/contacts_stowbin.h"
#include "interfaces/unknown.h"

namespace {

constexpr uint32_t kFamilyMask = 0xFFFF0000u;
constexpr uint32_t kMaxFamilyNumber = 0x3FF;

// The class number of a GUID of the family form, or -1.
int32_t FamilyNumber(const GUID& uuid) {
  // Only the upper half of Data1 is compared, because the lower half carries the class number; the
  // rest of the GUID has to equal SBID_Buddy.
  if ((uuid.Data1 & kFamilyMask) != (SBID_Buddy.Data1 & kFamilyMask) ||
      uuid.Data2 != SBID_Buddy.Data2 || uuid.Data3 != SBID_Buddy.Data3 ||
      memcmp(uuid.Data4, SBID_Buddy.Data4, sizeof(uuid.Data4)) != 0) {
    return -1;
  }
  const uint32_t number = uuid.Data1 & 0xFFFFu;
  // A low half of 0x0005 gives 5, while 0x0400 is 1024, above the limit of 1023, and gives -1.
  return number <= kMaxFamilyNumber ? static_cast<int32_t>(number) : -1;
}

}  // namespace

HRESULT StowbinIsKnownUuid(const GUID& uuid) { return FamilyNumber(uuid) >= 0 ? S_OK : S_FALSE; }

HRESULT StowbinIsValidUuid(const GUID& uuid, uint64_t mask) {
  const int32_t number = FamilyNumber(uuid);
  // A GUID outside the family is accepted whatever the mask says.
  if (number < 0) return S_OK;
  // Testing against 64 first keeps the shift within the width of the mask.
  return number < 64 && (mask & (uint64_t{1} << number)) ? S_OK : S_FALSE;
}

GUID StowbinGetPixoListUuid(StowbinPixoListKind kind) {
  if (kind == StowbinPixoListKind_PixoList) return SBID_PixoList;
  if (kind == StowbinPixoListKind_CustomEmoticons) return SBID_CustomEmoticons;
  return GUID_NULL;
}
