/*
 * Reads one upgrade offer out of a login reply's TLV block and hands out its parts. Init empties
 * the object, picks a row of tags by upgrade type and reads the build number, whose absence means
 * no offer under those tags; a required upgrade may then still come from the login error fields.
 * The getters only copy what Init stored.
 */
#include "core/session/upgrade_info.h"

#include "core/component/object_map.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TUpgradeInfo)

namespace {

// Tags of one upgrade type.
struct SUpgradeTags {
  int32_t build, download, info, version, serial;
};
// Row 0 holds the tags of a recommended upgrade, row 1 those of a required one.
constexpr SUpgradeTags kTags[2] = {{0x40, 0x41, 0x42, 0x43, 0x48}, {0x44, 0x45, 0x46, 0x47, 0x49}};

// Login error codes that carry an upgrade URL.
constexpr int32_t kMandatoryUpgrade = 27;
constexpr int32_t kAdvisoryUpgrade = 28;
constexpr int32_t kTagErrorCode = 0x08;
constexpr int32_t kTagErrorUrl = 0x04;
constexpr int32_t kTagErrorUrl2 = 0x0B;

// The string of tag into text; an absent tag leaves text empty.
bool ReadString(ITlvBlock* block, int32_t tag, QUIB::TBstr& text) {
  text.Empty();
  return block->GetValueAsString(tag, text.GetBstrPtr()) == S_OK;
}

HRESULT CopyOut(const QUIB::TBstr& text, char16_t** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Empty text gives S_FALSE and a null pointer; otherwise the caller gets its own copy.
  if (text.IsEmpty()) return S_FALSE;
  *out = text.Copy();
  return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

void TUpgradeInfo::Clear() {
  m_buildNumber = 0;
  m_infoUrl.Empty();
  m_downloadUrl.Empty();
  m_version.Empty();
  m_serial.Empty();
}

HRESULT TUpgradeInfo::ReadUpgradeError(ITlvBlock* block) {
  int32_t code = 0;
  if (block->GetValueAsInteger(kTagErrorCode, &code) != S_OK ||
      (code != kMandatoryUpgrade && code != kAdvisoryUpgrade)) {
    return S_FALSE;
  }
  // ReadString empties the text first, so a failed read leaves nothing behind.
  if (ReadString(block, kTagErrorUrl, m_downloadUrl)) return S_OK;
  return ReadString(block, kTagErrorUrl2, m_downloadUrl) ? S_OK : S_FALSE;
}

HRESULT TUpgradeInfo::Init(ITlvBlock* block, UpgradeType type) {
  // Done before the type check, so a rejected call also drops the previous offer.
  Clear();
  if (type == UpgradeType_None) return S_FALSE;
  if (type != UpgradeType_Recommended && type != UpgradeType_Required) return E_INVALIDARG;
  if (!block) return S_FALSE;
  const SUpgradeTags& tags = kTags[type == UpgradeType_Required ? 1 : 0];
  if (block->GetValueAsInteger(tags.build, &m_buildNumber) != S_OK) {
    m_buildNumber = 0;
    return type == UpgradeType_Required ? ReadUpgradeError(block) : S_FALSE;
  }
  // The strings are optional: an absent one stays empty and Init still succeeds.
  ReadString(block, tags.download, m_downloadUrl);
  ReadString(block, tags.info, m_infoUrl);
  ReadString(block, tags.version, m_version);
  ReadString(block, tags.serial, m_serial);
  return S_OK;
}

HRESULT TUpgradeInfo::GetBuildNumber(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_buildNumber;
  return S_OK;
}

HRESULT TUpgradeInfo::GetVersionString(char16_t** out) { return CopyOut(m_version, out); }
HRESULT TUpgradeInfo::GetInfoUrl(char16_t** out) { return CopyOut(m_infoUrl, out); }
HRESULT TUpgradeInfo::GetDownloadUrl(char16_t** out) { return CopyOut(m_downloadUrl, out); }
HRESULT TUpgradeInfo::GetSerialNumber(char16_t** out) { return CopyOut(m_serial, out); }

}  // namespace ZOLT
