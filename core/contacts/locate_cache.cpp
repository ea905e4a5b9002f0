/*
 * Keeps item bytes in files named after the MD5 of those bytes, so that a lookup needs only a type
 * and a digest. Storing hashes the buffer, makes the type's folder and writes the file; reading
 * builds the same path from the digest and loads it. Both start from the folder that Init keeps,
 * so Init has to come first.
 */
#include "core/contacts/locate_cache.h"

#include "core/net/kemo.h"
#include "runtime/file.h"

namespace ZOLT {

namespace {

constexpr int kDigestBytes = 16;

QUIB::TBstr HexName(const uint8_t* digest) {
  QUIB::TBstr name;
  for (int i = 0; i < kDigestBytes; ++i)
    if (!name.AppendFormat(u"%02X", digest[i])) return QUIB::TBstr();
  return name;
}

// Creates the folder and any missing folders above it (private, 0700).
bool CreateFolders(const QUIB::TBstr& folder) {
  // Starting at 1 skips the root slash: for /a/b/5 the loop creates /a and /a/b, and the last line
  // the whole path.
  for (int at = folder.Find(u'/', 1); at > 0; at = folder.Find(u'/', at + 1)) {
    if (!QUIB::TFile::CreateDirectory(folder.Left(at).GetString())) return false;
  }
  return QUIB::TFile::CreateDirectory(folder.GetString());
}

}  // namespace

HRESULT TLocateCache::Init(const char16_t* folder) {
  m_folder = folder;
  // FolderOf adds its own slash, so trailing ones go, but a lone "/" stays.
  while (m_folder.GetLength() > 1 && m_folder.GetAt(m_folder.GetLength() - 1) == u'/') {
    m_folder = m_folder.Left(m_folder.GetLength() - 1);
  }
  return S_OK;
}

QUIB::TBstr TLocateCache::FolderOf(uint32_t type) const {
  QUIB::TBstr folder;
  if (!folder.Format(u"%s/%d", m_folder.GetString(), static_cast<int>(type))) return QUIB::TBstr();
  return folder;
}

HRESULT TLocateCache::AddData(uint32_t type, IBuffer* bytes) {
  if (m_folder.IsEmpty()) return E_UNEXPECTED;
  if (!bytes) return E_FAIL;
  uint8_t digest[kDigestBytes] = {};
  int32_t position = 0;
  bytes->GetPosition(&position);
  // The digest must cover the whole buffer, so hashing starts at 0; the caller's cursor is put
  // back even when hashing failed.
  bytes->SetPosition(0);
  const HRESULT hr = KemoMd5Buffer(bytes, digest, kDigestBytes);
  bytes->SetPosition(position);
  if (FAILED(hr)) return E_FAIL;
  const QUIB::TBstr folder = FolderOf(type);
  if (!CreateFolders(folder)) return E_FAIL;
  QUIB::TBstr path;
  if (!path.Format(u"%s/%s", folder.GetString(), HexName(digest).GetString())) return E_OUTOFMEMORY;
  return SUCCEEDED(KemoSaveBuffer(path.GetString(), bytes)) ? S_OK : E_FAIL;
}

HRESULT TLocateCache::GetData(uint32_t type, IBuffer* digest, IBuffer** bytes) {
  if (!bytes) return E_POINTER;
  *bytes = nullptr;
  if (m_folder.IsEmpty()) return E_UNEXPECTED;
  uint8_t key[kDigestBytes] = {};
  // Reading the last byte first shows that the digest has 16 bytes, so the loop below need not
  // check each read.
  if (!digest || FAILED(digest->GetU08AtPosition(kDigestBytes - 1, &key[kDigestBytes - 1]))) {
    return E_FAIL;
  }
  for (int i = 0; i < kDigestBytes; ++i) digest->GetU08AtPosition(i, &key[i]);
  QUIB::TBstr path;
  if (!path.Format(u"%s/%s", FolderOf(type).GetString(), HexName(key).GetString()))
    return E_OUTOFMEMORY;
  return SUCCEEDED(KemoLoadBuffer(path.GetString(), bytes)) ? S_OK : E_FAIL;
}

HRESULT TLocateCache::Purge(int32_t) { return E_NOTIMPL; }

}  // namespace ZOLT
