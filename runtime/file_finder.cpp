// Directory search over glob(3) and lstat(2).
#define _FILE_OFFSET_BITS 64

#include "runtime/file_finder.h"

#include <glob.h>
#include <string.h>
#include <sys/stat.h>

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

bool FillInfo(const char* systemPath, TFileInfo& info) {
  struct stat status;
  if (lstat(systemPath, &status) != 0) return false;
  const char* slash = strrchr(systemPath, '/');
  const TBstr name(slash ? slash + 1 : systemPath, kSystemEncoding);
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
  return true;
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

TFileFinder::SSearchHandle* TFileFinder::FileFinderFind(const char16_t* pattern,
                                                        TFileInfo& info, bool wildcard) {
  auto* handle = new SSearchHandle;
  if (!handle) return nullptr;
  if (wildcard) {
    const TConvertFromUcs2 systemPattern(pattern, kSystemEncoding);
    handle->status = glob(systemPattern.m_bytes, GLOB_NOSORT, nullptr, &handle->result);
  } else {
    handle->exactPath.Assign(pattern);
  }
  if (!FileFinderFindNext(handle, info)) {
    FileFinderClose(handle);
    return nullptr;
  }
  return handle;
}

bool TFileFinder::FileFinderFindNext(SSearchHandle* handle, TFileInfo& info) {
  if (!handle->exactPath.IsEmpty()) {
    if (handle->next++ > 0) return false;
    const TConvertFromUcs2 systemPath(handle->exactPath.GetString(), kSystemEncoding);
    return FillInfo(systemPath.m_bytes, info);
  }
  if (handle->status != 0) return false;
  while (handle->next < handle->result.gl_pathc) {
    if (FillInfo(handle->result.gl_pathv[handle->next++], info)) return true;
  }
  return false;
}

void TFileFinder::FileFinderClose(SSearchHandle* handle) {
  if (handle->status != -1) globfree(&handle->result);
  delete handle;
}

TFileFinder::TFileFinder() : m_innermost(nullptr), m_recursive(false) {}

TFileFinder::~TFileFinder() {
  if (m_innermost) Close();
}

bool TFileFinder::Find(const char16_t* pattern, unsigned int flags) {
  if (m_innermost) Close();
  const bool wildcard = (flags & kSearchExactPath) == 0;
  TBstr spec(pattern);
  if (spec.IsEmpty()) {
    if (!wildcard) return false;
    spec.Assign(u"*");
  }
  SSearchHandle* handle = FileFinderFind(spec.GetString(), m_entry, wildcard);
  if (!handle) return false;
  m_innermost = handle;
  m_directory = TFile::DirSpecFromFullSpec(spec.GetString());
  m_namePattern = TFile::FileNameFromFullSpec(spec.GetString());
  m_recursive = wildcard && (flags & kSearchRecursive) != 0;
  return true;
}

// Opens a search of the current entry (a directory) for the file-name pattern; true
// with its first match as the current entry. The directory's own name is taken
// literally, whatever characters it holds.
bool TFileFinder::EnterDirectory() {
  const TBstr subdirectory = GetFileSpec();
  const TBstr pattern = TFile::AppendFileNameToSpec(LiteralPattern(subdirectory).GetString(),
                                                    m_namePattern.GetString());
  TFileInfo first;
  SSearchHandle* handle = FileFinderFind(pattern.GetString(), first, true);
  if (!handle) return false;
  handle->outer = m_innermost;
  m_innermost = handle;
  m_directory = subdirectory;
  m_entry = first;
  return true;
}

bool TFileFinder::FindNext(unsigned int flags) {
  if (!m_innermost) return false;
  if (m_recursive && (flags & kSearchRecursive) != 0 &&
      (m_entry.attributes & TFileInfo::kAttrDirectory) != 0 &&
      m_entry.name.Compare(u".") != 0 && m_entry.name.Compare(u"..") != 0 &&
      EnterDirectory()) {
    return true;
  }
  while (!FileFinderFindNext(m_innermost, m_entry)) {
    SSearchHandle* done = m_innermost;
    if (!done->outer) return false;  // the outermost search stays open until Close
    m_directory = TFile::DirSpecFromFullSpec(
        TFile::RemoveTrailingSeparator(m_directory.GetString()).GetString());
    m_innermost = done->outer;
    FileFinderClose(done);
  }
  return true;
}

TBstr TFileFinder::GetFileSpec() const {
  return TFile::AppendFileNameToSpec(m_directory.GetString(), m_entry.name.GetString());
}

void TFileFinder::Close() {
  while (m_innermost) {
    SSearchHandle* done = m_innermost;
    m_innermost = done->outer;
    FileFinderClose(done);
  }
  m_entry = TFileInfo();
}

}  // namespace QUIB
