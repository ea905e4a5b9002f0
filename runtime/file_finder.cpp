// Directory search over glob(3) and lstat(2).
#define _FILE_OFFSET_BITS 64

#include "runtime/file_finder.h"

#include <glob.h>
#include <string.h>
#include <sys/stat.h>

#include <utility>

#include "runtime/encoding.h"
#include "runtime/file.h"

namespace QUIB {

// One open search: the results of one glob call, or one exact path.
struct TFileFinder::SSearchHandle : public TQuibAllocated {
  glob_t result;
  int status = -1;  // glob's result; -1 until it ran
  size_t next = 0;  // index of the next result
  TBstr exactPath;  // empty for a pattern search
  SSearchHandle* outer = nullptr;
};

namespace {

// S_OK with the entry's information, S_FALSE when it is gone, E_OUTOFMEMORY when its
// name could not be copied.
HRESULT FillInfo(const char* systemPath, TFileInfo& info) {
  struct stat status;
  if (lstat(systemPath, &status) != 0) return S_FALSE;
  const char* slash = strrchr(systemPath, '/');
  TBstr name;
  if (!name.TryAssign(slash ? slash + 1 : systemPath, kSystemEncoding)) return E_OUTOFMEMORY;
  uint32_t attributes = 0;
  if (S_ISDIR(status.st_mode)) attributes |= TFileInfo::kAttrDirectory;
  if (S_ISLNK(status.st_mode)) attributes |= TFileInfo::kAttrLink;
  if (!S_ISDIR(status.st_mode) && !S_ISLNK(status.st_mode) && !S_ISREG(status.st_mode))
    attributes |= TFileInfo::kAttrSpecial;
  if (!(status.st_mode & S_IWUSR)) attributes |= TFileInfo::kAttrReadOnly;
  if (name.GetAt(0) == u'.') attributes |= TFileInfo::kAttrHidden;
  TTime created, modified, accessed;
  created.SetTime64(status.st_ctime);
  modified.SetTime64(status.st_mtime);
  accessed.SetTime64(status.st_atime);
  info.Init(name, attributes, static_cast<int64_t>(status.st_size), created, modified,
            accessed);
  return info.name.GetLength() == name.GetLength() ? S_OK : E_OUTOFMEMORY;
}

bool IsGlobSpecial(char16_t unit) {
  return unit == u'\\' || unit == u'*' || unit == u'?' || unit == u'[';
}

// The path with glob's special characters escaped, so that it matches only itself
// (0 units are left out). The result's block is made once, at its final length.
TBstr LiteralPattern(const TBstr& path) {
  const char16_t* text = path.GetString();
  const int length = path.GetLength();
  int size = 0;
  for (int i = 0; i < length; ++i) {
    if (text[i]) size += IsGlobSpecial(text[i]) ? 2 : 1;
  }
  TBstr literal(u'\\', size);  // every escape is already in place
  char16_t* out = *literal.GetRawBstrPtr();
  if (!out) return literal;
  for (int i = 0; i < length; ++i) {
    if (!text[i]) continue;
    if (IsGlobSpecial(text[i])) ++out;
    *out++ = text[i];
  }
  return literal;
}

}  // namespace

HRESULT TFileFinder::FileFinderFind(const char16_t* pattern, TFileInfo& info, bool wildcard,
                                    SSearchHandle** out) {
  *out = nullptr;
  auto* handle = new SSearchHandle;
  if (!handle) return E_OUTOFMEMORY;
  HRESULT hr = S_OK;
  if (wildcard) {
    const TConvertFromUcs2 systemPattern(pattern, kSystemEncoding);
    if (systemPattern.m_length == 0) hr = E_OUTOFMEMORY;  // patterns are never empty here
    else handle->status = glob(systemPattern.m_bytes, GLOB_NOSORT, nullptr, &handle->result);
    if (handle->status == GLOB_NOSPACE) hr = E_OUTOFMEMORY;
  } else if (!handle->exactPath.TryAssign(pattern)) {
    hr = E_OUTOFMEMORY;
  }
  if (hr == S_OK) hr = FileFinderFindNext(handle, info);
  if (hr != S_OK) {
    FileFinderClose(handle);
    return hr;
  }
  *out = handle;
  return S_OK;
}

HRESULT TFileFinder::FileFinderFindNext(SSearchHandle* handle, TFileInfo& info) {
  if (!handle->exactPath.IsEmpty()) {
    if (handle->next++ > 0) return S_FALSE;
    const TConvertFromUcs2 systemPath(handle->exactPath.GetString(), kSystemEncoding);
    if (systemPath.m_length == 0) return E_OUTOFMEMORY;
    return FillInfo(systemPath.m_bytes, info);
  }
  if (handle->status != 0) return S_FALSE;
  while (handle->next < handle->result.gl_pathc) {
    const HRESULT hr = FillInfo(handle->result.gl_pathv[handle->next++], info);
    if (hr != S_FALSE) return hr;
  }
  return S_FALSE;
}

void TFileFinder::FileFinderClose(SSearchHandle* handle) {
  if (handle->status != -1) globfree(&handle->result);
  delete handle;
}

TFileFinder::TFileFinder() : m_innermost(nullptr), m_recursive(false) {}

TFileFinder::~TFileFinder() {
  if (m_innermost) Close();
}

TFileFinder::SSearchHandle* TFileFinder::FailedSearch() {
  static SSearchHandle failed;  // never opened, never freed
  return &failed;
}

bool TFileFinder::Fail() {
  Close();
  m_innermost = FailedSearch();
  return false;
}

bool TFileFinder::Failed() const { return m_innermost == FailedSearch(); }

bool TFileFinder::Find(const char16_t* pattern, unsigned int flags) {
  if (m_innermost) Close();
  const bool wildcard = (flags & kSearchExactPath) == 0;
  TBstr spec;
  // A pattern that cannot be copied must not become "*", the working folder.
  if (!spec.TryAssign(pattern)) return Fail();
  if (spec.IsEmpty()) {
    if (!wildcard) return false;
    if (!spec.TryAssign(u"*")) return Fail();
  }
  if (FAILED(TFile::DirSpecFromFullSpec(spec.GetString(), m_directory)) ||
      FAILED(TFile::FileNameFromFullSpec(spec.GetString(), m_namePattern)))
    return Fail();
  SSearchHandle* handle = nullptr;
  const HRESULT hr = FileFinderFind(spec.GetString(), m_entry, wildcard, &handle);
  if (FAILED(hr)) return Fail();
  if (hr != S_OK) return false;
  m_innermost = handle;
  m_recursive = wildcard && (flags & kSearchRecursive) != 0;
  return true;
}

// Opens a search of the current entry (a directory) for the file-name pattern; S_OK
// with its first match as the current entry, S_FALSE when nothing in it matches. The
// directory's own name is taken literally, whatever characters it holds.
HRESULT TFileFinder::EnterDirectory() {
  TBstr subdirectory, pattern;
  HRESULT hr = GetFileSpec(subdirectory);
  if (SUCCEEDED(hr)) {
    const TBstr literal = LiteralPattern(subdirectory);
    if (literal.GetLength() < subdirectory.GetLength()) return E_OUTOFMEMORY;
    hr = TFile::AppendFileNameToSpec(literal.GetString(), m_namePattern.GetString(), pattern);
  }
  TFileInfo first;
  SSearchHandle* handle = nullptr;
  if (SUCCEEDED(hr)) hr = FileFinderFind(pattern.GetString(), first, true, &handle);
  if (hr != S_OK) return hr;
  handle->outer = m_innermost;
  m_innermost = handle;
  m_directory = std::move(subdirectory);
  m_entry = first;
  return m_entry.name.GetLength() == first.name.GetLength() ? S_OK : E_OUTOFMEMORY;
}

bool TFileFinder::FindNext(unsigned int flags) {
  if (!m_innermost || Failed()) return false;
  if (m_recursive && (flags & kSearchRecursive) != 0 &&
      (m_entry.attributes & TFileInfo::kAttrDirectory) != 0 &&
      m_entry.name.Compare(u".") != 0 && m_entry.name.Compare(u"..") != 0) {
    const HRESULT entered = EnterDirectory();
    if (FAILED(entered)) return Fail();
    if (entered == S_OK) return true;
  }
  for (;;) {
    const HRESULT hr = FileFinderFindNext(m_innermost, m_entry);
    if (FAILED(hr)) return Fail();
    if (hr == S_OK) return true;
    SSearchHandle* done = m_innermost;
    if (!done->outer) return false;  // the outermost search stays open until Close
    TBstr inner;
    if (FAILED(TFile::RemoveTrailingSeparator(m_directory.GetString(), inner)) ||
        FAILED(TFile::DirSpecFromFullSpec(inner.GetString(), m_directory)))
      return Fail();
    m_innermost = done->outer;
    FileFinderClose(done);
  }
}

HRESULT TFileFinder::GetFileSpec(TBstr& out) const {
  return TFile::AppendFileNameToSpec(m_directory.GetString(), m_entry.name.GetString(), out);
}

TBstr TFileFinder::GetFileSpec() const {
  return TFile::AppendFileNameToSpec(m_directory.GetString(), m_entry.name.GetString());
}

void TFileFinder::Close() {
  if (Failed()) m_innermost = nullptr;
  while (m_innermost) {
    SSearchHandle* done = m_innermost;
    m_innermost = done->outer;
    FileFinderClose(done);
  }
  m_entry = TFileInfo();
}

}  // namespace QUIB
