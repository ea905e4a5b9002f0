/*
 * Keeps a client's identification values directly inside a byte buffer, so getters and setters are
 * reads and writes at fixed offsets. Construction lays down a complete default record, after which
 * setters patch single fields and Load can replace the whole buffer. Changes to the language byte
 * or the session flags end in a step that makes one flag bit agree with that byte. A second,
 * optional buffer holds an extra block in serialized form. Dump first brings the dependent fields
 * up to date, then writes out the record, the extra block, or another format built from the
 * getters' values.
 */
#include "core/signon/zuk_client_info.h"

#include <string.h>

#include "core/component/object_map.h"
#include "core/net/kemo.h"
#include "core/signon/client_info_settings.h"
#include "runtime/alloc_string.h"
#include "runtime/bstr.h"
#include "runtime/encoding.h"

using KVET::CComPtr;

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TZukClientInfo)

namespace {

// Field offsets of the record.
constexpr int32_t kFormat = 0;
// Tells whether an extra block goes with the record. Setting or loading a block does not touch
// this field; Dump fills it in.
constexpr int32_t kBlockPresent = 2;
constexpr int32_t kBuildOs = 4;
constexpr int32_t kVersionMajor = 6;
constexpr int32_t kVersionMinor = 8;
constexpr int32_t kServiceType = 10;
constexpr int32_t kDistribution = 16;
constexpr int32_t kBuildCpu = 18;
// Two bytes, one per letter, at 24 and 25.
constexpr int32_t kCountry = 24;
constexpr int32_t kSessionFlags = 28;
// The first of the eight option bytes is the language code, so SetLanguage and SetLanguageOptions
// write the same byte.
constexpr int32_t kLanguageOptions = 40;
constexpr int32_t kBuildOsVersion = 56;
constexpr int32_t kNotice = 84;
constexpr int32_t kNoticeSize = 32;
constexpr int32_t kOptionsSize = 8;
constexpr uint32_t kLanguageFlag = 0x400;

// sizeof counts the literal's closing zero, so the text itself may have at most 31 characters in
// its 32 bytes.
static_assert(sizeof kClientInfoNoticeText <= kNoticeSize, "notice text leaves no zero byte");
// The notice is the last field: 84 + 32 = 116, the full record size.
static_assert(kNotice + kNoticeSize == ZUK_CLIENT_INFO_SIZE, "record layout");

// Folds each result other than S_OK, other success codes included, into E_FAIL.
HRESULT Checked(HRESULT hr) { return hr == S_OK ? S_OK : E_FAIL; }

// Gives -1 when the size cannot be read; the size checks in Load and Set01InitPacket then reject
// the buffer.
int32_t TotalOf(IBuffer* buffer) {
  int32_t total = -1;
  return buffer->GetTotalBytes(&total) == S_OK ? total : -1;
}

}  // namespace

// The other methods use m_record without a null check, so this must succeed before any of them is
// called.
HRESULT TZukClientInfo::FinalConstruct() {
  if (CreateBuffer(&m_record) != S_OK) return E_FAIL;
  return Init00PacketWithDefaultValue();
}

// Fields not named here, such as the version, the distribution channel and the session flags, stay
// 0 until a setter writes them.
HRESULT TZukClientInfo::Init00PacketWithDefaultValue() {
  uint8_t zeros[ZUK_CLIENT_INFO_SIZE] = {};
  // The buffer is emptied and then filled to its full length, so that the writes by position below
  // land on bytes that exist.
  if (m_record->SetTotalBytes(0, 0) != S_OK || m_record->PutBlock(sizeof zeros, zeros) != S_OK) {
    return E_FAIL;
  }
  uint8_t notice[kNoticeSize] = {};
  memcpy(notice, kClientInfoNoticeText, sizeof kClientInfoNoticeText - 1);
  // The leading 0 means no language, which agrees with the session flags starting at 0, without
  // bit 0x400.
  const uint8_t options[kOptionsSize] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  IBuffer* r = m_record;
  // The chain stops at the first failed write. Its last step returns the position to the start
  // after the block writes have moved it.
  bool ok = r->PutU16AtPosition(kFormat, 1) == S_OK &&
            r->PutU16AtPosition(kBlockPresent, 0) == S_OK &&
            r->PutU16AtPosition(kBuildOs, static_cast<uint16_t>(KemoGetInitOsFamId())) == S_OK &&
            r->PutU16AtPosition(kServiceType, 1) == S_OK &&
            r->PutU16AtPosition(kBuildCpu, static_cast<uint16_t>(KemoGetInitCpuId())) == S_OK &&
            r->PutU08AtPosition(kCountry, 'U') == S_OK &&
            r->PutU08AtPosition(kCountry + 1, 'S') == S_OK &&
            r->PutU16AtPosition(kBuildOsVersion, static_cast<uint16_t>(KemoGetInitOsVerId())) ==
                S_OK &&
            r->SetPosition(kLanguageOptions) == S_OK &&
            r->PutBlock(kOptionsSize, options) == S_OK && r->SetPosition(kNotice) == S_OK &&
            r->PutBlock(kNoticeSize, notice) == S_OK && r->SetPosition(0) == S_OK;
  return ok ? S_OK : E_FAIL;
}

// The output is left untouched when the read fails.
HRESULT TZukClientInfo::GetU16Field(int32_t offset, int32_t* out) {
  if (!out) return E_POINTER;
  uint16_t value = 0;
  if (m_record->GetU16AtPosition(offset, &value) != S_OK) return E_FAIL;
  *out = value;
  return S_OK;
}

// Just the low 16 bits are stored: 65537 would be kept as 1.
HRESULT TZukClientInfo::SetU16Field(int32_t offset, int32_t value) {
  return Checked(m_record->PutU16AtPosition(offset, static_cast<uint16_t>(value)));
}

HRESULT TZukClientInfo::GetServiceType(int32_t* out) { return GetU16Field(kServiceType, out); }
HRESULT TZukClientInfo::SetServiceType(int32_t value) { return SetU16Field(kServiceType, value); }

HRESULT TZukClientInfo::GetVersionNumber(int32_t* major, int32_t* minor) {
  if (!major || !minor) return E_POINTER;
  HRESULT hr = GetU16Field(kVersionMajor, major);
  return hr == S_OK ? GetU16Field(kVersionMinor, minor) : hr;
}

// The major number is written first and stays changed if writing the minor one fails.
HRESULT TZukClientInfo::SetVersionNumber(int32_t major, int32_t minor) {
  HRESULT hr = SetU16Field(kVersionMajor, major);
  return hr == S_OK ? SetU16Field(kVersionMinor, minor) : hr;
}

HRESULT TZukClientInfo::GetDistributionChannel(int32_t* out) {
  if (!out) return E_POINTER;
  uint8_t value = 0;
  if (m_record->GetU08AtPosition(kDistribution, &value) != S_OK) return E_FAIL;
  *out = value;
  return S_OK;
}

// The field is one byte, so 300 would be stored as 44.
HRESULT TZukClientInfo::SetDistributionChannel(int32_t value) {
  return Checked(m_record->PutU08AtPosition(kDistribution, static_cast<uint8_t>(value)));
}

HRESULT TZukClientInfo::GetBuildOs(int32_t* out) { return GetU16Field(kBuildOs, out); }
HRESULT TZukClientInfo::SetBuildOs(int32_t value) { return SetU16Field(kBuildOs, value); }
HRESULT TZukClientInfo::GetBuildOsVersion(int32_t* out) {
  return GetU16Field(kBuildOsVersion, out);
}
HRESULT TZukClientInfo::SetBuildOsVersion(int32_t value) {
  return SetU16Field(kBuildOsVersion, value);
}
HRESULT TZukClientInfo::GetBuildCpu(int32_t* out) { return GetU16Field(kBuildCpu, out); }
HRESULT TZukClientInfo::SetBuildCpu(int32_t value) { return SetU16Field(kBuildCpu, value); }

HRESULT TZukClientInfo::GetLanguage(char16_t** tag) {
  if (!tag) return E_POINTER;
  *tag = nullptr;
  uint8_t code = 0;
  if (m_record->GetU08AtPosition(kLanguageOptions, &code) != S_OK) return E_FAIL;
  QUIB::TBstr text;
  // A code that maps to an empty tag counts as a failure, as does an unknown one.
  if (!QuibZukToIsoLang(code, &text) || text.IsEmpty()) return E_FAIL;
  *tag = QuibAllocString(text.GetString());
  return *tag ? S_OK : E_OUTOFMEMORY;
}

HRESULT TZukClientInfo::SetLanguage(const char16_t* tag) {
  int32_t code = 0;
  if (!tag || !QuibIsoToZukLang(tag, &code)) return E_FAIL;
  if (m_record->PutU08AtPosition(kLanguageOptions, static_cast<uint8_t>(code)) != S_OK) {
    return E_FAIL;
  }
  // The language byte has just changed, so the flag bit must follow it.
  return RegulateLanguageToolBit();
}

HRESULT TZukClientInfo::GetLanguageOptions(IBuffer** options) {
  if (!options) return E_POINTER;
  *options = nullptr;
  uint8_t bytes[kOptionsSize];
  for (int32_t i = 0; i < kOptionsSize; ++i) {
    if (m_record->GetU08AtPosition(kLanguageOptions + i, &bytes[i]) != S_OK) return E_FAIL;
  }
  CComPtr<IBuffer> copy;
  if (CreateBuffer(kOptionsSize, bytes, &copy) != S_OK || copy->SetPosition(0) != S_OK) {
    return E_FAIL;
  }
  *options = copy.Detach();
  return S_OK;
}

// Missing bytes are filled with 0xFF and bytes after the eighth are ignored. A null buffer
// therefore stores 0xFF as the language byte too, which sets bit 0x400.
HRESULT TZukClientInfo::SetLanguageOptions(IBuffer* options) {
  uint8_t bytes[kOptionsSize];
  memset(bytes, 0xFF, sizeof bytes);
  int32_t given = options ? TotalOf(options) : 0;
  for (int32_t i = 0; i < given && i < kOptionsSize; ++i) {
    if (options->GetU08AtPosition(i, &bytes[i]) != S_OK) return E_FAIL;
  }
  for (int32_t i = 0; i < kOptionsSize; ++i) {
    if (m_record->PutU08AtPosition(kLanguageOptions + i, bytes[i]) != S_OK) return E_FAIL;
  }
  return RegulateLanguageToolBit();
}

HRESULT TZukClientInfo::GetCountry(char16_t** country) {
  if (!country) return E_POINTER;
  *country = nullptr;
  uint8_t first = 0, second = 0;
  if (m_record->GetU08AtPosition(kCountry, &first) != S_OK ||
      m_record->GetU08AtPosition(kCountry + 1, &second) != S_OK) {
    return E_FAIL;
  }
  const char16_t text[] = {first, second, 0};
  *country = QuibAllocString(text);
  return *country ? S_OK : E_OUTOFMEMORY;
}

HRESULT TZukClientInfo::SetCountry(const char16_t* country) {
  // Exactly two characters are accepted. The tests run left to right, so none reads past the
  // closing zero of a shorter string.
  if (!country || !country[0] || !country[1] || country[2]) return E_INVALIDARG;
  for (int32_t i = 0; i < 2; ++i) {
    char16_t unit = country[i];
    // Lower-case ASCII is raised, so "us" is stored as "US"; other characters keep their value.
    if (unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - u'a' + u'A');
    // One byte per character: a unit beyond one byte cannot be stored.
    if (unit > 0xFF) return E_INVALIDARG;
    if (m_record->PutU08AtPosition(kCountry + i, static_cast<uint8_t>(unit)) != S_OK) {
      return E_FAIL;
    }
  }
  return S_OK;
}

HRESULT TZukClientInfo::GetSessionFlags(uint32_t* out) {
  if (!out) return E_POINTER;
  return m_record->GetU32AtPosition(kSessionFlags, out) == S_OK ? S_OK : E_FAIL;
}

// A caller's choice of bit 0x400 does not last, since the language byte decides it.
HRESULT TZukClientInfo::SetSessionFlags(uint32_t flags) {
  if (m_record->PutU32AtPosition(kSessionFlags, flags) != S_OK) return E_FAIL;
  return RegulateLanguageToolBit();
}

HRESULT TZukClientInfo::RegulateLanguageToolBit() {
  uint32_t flags = 0;
  uint8_t language = 0;
  if (m_record->GetU32AtPosition(kSessionFlags, &flags) != S_OK ||
      m_record->GetU08AtPosition(kLanguageOptions, &language) != S_OK) {
    return E_FAIL;
  }
  // With flags 0x3, a language byte of 5 gives 0x403, and a language byte of 0 gives 0x3 again.
  flags = language ? (flags | kLanguageFlag) : (flags & ~kLanguageFlag);
  return Checked(m_record->PutU32AtPosition(kSessionFlags, flags));
}

// Stores the block's serialized bytes, not the block object. The member is replaced after every
// check has passed, so a failure keeps the earlier block.
HRESULT TZukClientInfo::Set01InitPacket(ITlvBlock* block) {
  if (!block) return E_FAIL;
  CComPtr<IBufferable> dumper;
  CComPtr<IBuffer> dump;
  if (block->QueryInterface(IID_IBufferable, reinterpret_cast<void**>(&dumper)) != S_OK ||
      CreateBuffer(&dump) != S_OK || dumper->Dump(dump, 0) != S_OK) {
    return E_FAIL;
  }
  int32_t size = TotalOf(dump);
  if (size < 1 || size > ZUK_CLIENT_INFO_MAX_01 || dump->SetPosition(0) != S_OK) return E_FAIL;
  m_block01 = dump;
  return S_OK;
}

HRESULT TZukClientInfo::Get01InitPacket(ITlvBlock** block) {
  if (!block) return E_POINTER;
  *block = nullptr;
  if (!m_block01) return E_FAIL;
  // Rewinding and parsing are done on a clone, not on the stored buffer object.
  CComPtr<IBuffer> view;
  if (m_block01->Clone(&view) != S_OK || view->SetPosition(0) != S_OK) return E_FAIL;
  return view->GetTlvBlock(block) == S_OK ? S_OK : E_FAIL;
}

HRESULT TZukClientInfo::Load(IBuffer* buffer, int32_t kind) {
  if (!buffer) return E_POINTER;
  int32_t size = TotalOf(buffer);
  // A record must have exactly the fixed size, because the getters and setters rely on fixed
  // offsets.
  if (kind == ZUK_CLIENT_INFO_RECORD && size == ZUK_CLIENT_INFO_SIZE) {
    // The caller's buffer is kept by reference, not copied, so later setters write into that same
    // buffer.
    m_record = buffer;
    return S_OK;
  }
  if (kind == ZUK_CLIENT_INFO_01_BLOCK && size >= 1 && size <= ZUK_CLIENT_INFO_MAX_01) {
    m_block01 = buffer;
    return S_OK;
  }
  return E_FAIL;
}

HRESULT TZukClientInfo::Dump(IBuffer* buffer, int32_t kind) {
  if (!buffer) return E_POINTER;
  switch (kind) {
    case ZUK_CLIENT_INFO_RECORD:
      // Writing the record also updates it. The flag bit is recomputed here because a loaded
      // record was taken as it came.
      if (m_record->PutU16AtPosition(kBlockPresent, m_block01 ? 1 : 0) != S_OK ||
          RegulateLanguageToolBit() != S_OK) {
        return E_FAIL;
      }
      return Checked(buffer->PutBuffer(m_record));
    case ZUK_CLIENT_INFO_01_BLOCK:
      if (!m_block01) return E_FAIL;
      return Checked(buffer->PutBuffer(m_block01));
    case ZUK_CLIENT_INFO_YUT:
      return DumpYut(buffer);
    default:
      return E_NOTIMPL;
  }
}

// Collects its values through the public getters. A country that cannot be read stops the dump,
// while a missing language does not.
HRESULT TZukClientInfo::DumpYut(IBuffer* buffer) {
  int32_t major = 0, minor = 0, distribution = 0;
  if (GetVersionNumber(&major, &minor) != S_OK || GetDistributionChannel(&distribution) != S_OK) {
    return E_FAIL;
  }
  QUIB::TBstr language, country;
  // A language code without a tag is sent as no language.
  GetLanguage(language.GetBstrPtr());
  if (GetCountry(country.GetBstrPtr()) != S_OK) return E_FAIL;
  return KemoDumpYutClientInfo(buffer, QUIB::TBstr(), 0, major, minor, 0, 0, distribution,
                               language, country);
}

}  // namespace ZOLT
