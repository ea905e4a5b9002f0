/*
 * Keeps an icon's image bytes with two checksums, one declared and one computed, and moves them
 * between a disk file, the form sent to peers and the getters. Init and InitFromFile compute the
 * checksum themselves, so both values agree; Load takes the declared one from the wire and
 * succeeds only when it equals the computed one. Dump writes the layout that Load reads, so the
 * two must change together.
 */
#include "core/messaging/buddy_icon.h"

#include <cstring>

#include "core/component/object_map.h"
#include "core/net/kemo.h"
#include "runtime/alloc_string.h"
#include "runtime/checksum.h"
#include "runtime/file.h"
#include "runtime/file_info.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TBuddyIcon)

namespace {
constexpr uint8_t kNameMark[4] = {'A', 'V', 'T', '1'};
}  // namespace

// For example 0x1234 gives the complement 0xEDCB and, swapped, 0xCBED; the same steps turn 0xCBED
// back into 0x1234, so Load and Dump share this one method.
uint16_t TBuddyIcon::WireChecksum(uint16_t checksum) {
  const uint16_t complement = static_cast<uint16_t>(~checksum);
  return static_cast<uint16_t>((complement << 8) | (complement >> 8));
}

uint16_t TBuddyIcon::ChecksumOf(IBuffer* data) {
  if (!data) return QuibComputeChecksum(nullptr, 0);
  int32_t position = 0, total = 0;
  data->GetPosition(&position);
  data->GetTotalBytes(&total);
  data->SetPosition(0);
  uint8_t* bytes = nullptr;
  const uint16_t sum = SUCCEEDED(data->GetPointer(total, &bytes))
                           ? QuibComputeChecksum(bytes, total)
                           : QuibComputeChecksum(nullptr, 0);
  // Other code may be part way through the buffer, so the cursor goes back to where it was found.
  data->SetPosition(position);
  return sum;
}

HRESULT TBuddyIcon::Init(IBuffer* data, int32_t timestamp, const char16_t* name) {
  m_data = data;
  m_checksum = m_verifiedChecksum = ChecksumOf(data);
  m_timestamp = timestamp;
  m_name = name;
  return S_OK;
}

HRESULT TBuddyIcon::InitFromFile(const char16_t* path) {
  if (!path) return E_POINTER;
  QUIB::TFileInfo info;
  if (!QUIB::TFile::GetInfo(path, info)) return E_ACCESSDENIED;
  KVET::CComPtr<IBuffer> content;
  if (FAILED(KemoLoadBuffer(path, &content))) return E_ACCESSDENIED;
  // The file's modification time becomes the time stamp and its name the icon's name;
  // PersistToFile writes that time back to the file.
  return Init(content, static_cast<int32_t>(info.modified.GetTime64()), info.name.GetString());
}

HRESULT TBuddyIcon::GetSize(int32_t* out) {
  if (!out) return E_POINTER;
  *out = 0;
  if (m_data) m_data->GetTotalBytes(out);
  return S_OK;
}

HRESULT TBuddyIcon::GetData(IBuffer** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_data) return S_OK;
  // The caller receives the icon's own buffer, not a copy of its bytes, rewound for reading.
  m_data->SetPosition(0);
  return m_data.CopyTo(out);
}

HRESULT TBuddyIcon::GetChecksum(uint16_t* out) {
  if (!out) return E_POINTER;
  *out = m_checksum;
  return S_OK;
}

HRESULT TBuddyIcon::GetVerifiedChecksum(uint16_t* out) {
  if (!out) return E_POINTER;
  *out = m_verifiedChecksum;
  return S_OK;
}

HRESULT TBuddyIcon::GetTimestamp(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_timestamp;
  return S_OK;
}

HRESULT TBuddyIcon::GetName(char16_t** out) {
  if (!out) return E_POINTER;
  *out = QuibAllocString(m_name.GetString());
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT TBuddyIcon::PersistToFile(const char16_t* path) {
  if (!path) return E_POINTER;
  KVET::CComPtr<IBuffer> data = m_data;
  // An icon without data is saved from an empty buffer, not refused.
  if (!data && FAILED(CreateBuffer(&data))) return E_OUTOFMEMORY;
  HRESULT hr = KemoSaveBuffer(path, data);
  if (FAILED(hr)) return hr;
  return QUIB::TFile::SetLastWriteTime(path, QUIB::TTime(m_timestamp)) ? S_OK : E_ACCESSDENIED;
}

HRESULT TBuddyIcon::Load(IBuffer* buffer) {
  if (!buffer) return E_POINTER;
  uint16_t magic = 0, length = 0, reserved = 0, wire = 0;
  uint32_t size = 0, timestamp = 0;
  if (FAILED(buffer->GetU16(&magic)) || magic != kMagic) return E_FAIL;
  if (FAILED(buffer->GetU16(&length)) || FAILED(buffer->GetU16(&reserved)) ||
      FAILED(buffer->GetU16(&wire)) || FAILED(buffer->GetU32(&size)) ||
      FAILED(buffer->GetU32(&timestamp))) {
    return E_FAIL;
  }
  int32_t remaining = 0;
  buffer->GetRemainingBytes(&remaining);
  // A length that does not cover the data and header would give a negative name length.
  if (size > static_cast<uint32_t>(remaining) || length < size + kHeaderBytes) return E_FAIL;
  KVET::CComPtr<IBuffer> data;
  uint8_t* bytes = nullptr;
  if (FAILED(buffer->GetPointer(static_cast<int32_t>(size), &bytes)) ||
      FAILED(CreateBuffer(static_cast<int32_t>(size), bytes, &data))) {
    return E_FAIL;
  }
  data->SetPosition(0);
  bool named = false;
  QUIB::TBstr name;
  uint8_t mark[4] = {};
  if (buffer->GetBlock(4, mark) == S_OK && memcmp(mark, kNameMark, 4) == 0) {
    char16_t* text = nullptr;
    // The declared length covers header, data and name but not the four-byte mark: length 121 with
    // size 100 leaves 121 - 100 - 16 = 5 bytes of name.
    if (FAILED(buffer->GetStringData(static_cast<int32_t>(length - size - kHeaderBytes), &text))) {
      return E_FAIL;
    }
    name.Attach(text);
    named = true;
  }
  m_data = data;
  m_checksum = WireChecksum(wire);
  m_verifiedChecksum = ChecksumOf(data);
  if (m_checksum != m_verifiedChecksum) return E_FAIL;
  m_timestamp = static_cast<int32_t>(timestamp);
  // Without the mark, the name set earlier stays.
  if (named) m_name = name;
  return S_OK;
}

HRESULT TBuddyIcon::Dump(IBuffer* buffer) {
  if (!buffer) return E_POINTER;
  const int32_t nameLength = m_name.GetLength();
  for (int32_t i = 0; i < nameLength; ++i) {
    // Each character must fit in one byte, since nameLength is added as a byte count to the length
    // field.
    if (m_name.GetAt(i) > 0xFF) return E_FAIL;
  }
  int32_t size = 0;
  GetSize(&size);
  const int32_t length = nameLength + size + kHeaderBytes;
  // The 16 header bytes leave 65535 - 16 = 65519 bytes for data and name together.
  if (length > 0xFFFF) return E_FAIL;
  buffer->PutU16(kMagic);
  buffer->PutU16(static_cast<uint16_t>(length));
  buffer->PutU16(0);
  // The computed checksum goes out, so the form matches the data it carries.
  buffer->PutU16(WireChecksum(m_verifiedChecksum));
  buffer->PutU32(static_cast<uint32_t>(size));
  buffer->PutU32(static_cast<uint32_t>(m_timestamp));
  if (m_data) buffer->PutBuffer(m_data);
  buffer->PutBlock(4, kNameMark);
  if (nameLength > 0) buffer->PutStringData(m_name.GetString(), nullptr);
  return S_OK;
}

}  // namespace ZOLT
