// The static path helpers of TFile: separators, canonical paths, temporary and special
// folders, folder creation and removal.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "runtime/encoding.h"
#include "runtime/file.h"
#include "runtime/file_finder.h"
#include "runtime/random.h"
#include "runtime/time_value.h"
#include "runtime/ucs.h"

namespace QUIB {
namespace {

constexpr int kTempNameBytes = 8;
constexpr int kTempNameAttempts = 100;

bool RuntimeRandom(unsigned char* out, int count) {
  QuibGenerateRandom(out, count);
  return true;
}

// Null selects RuntimeRandom; atomic, so that SetTempNameSource may run while another thread is
// making a name.
std::atomic<TFile::TRandomSource> g_tempNameSource{nullptr};

// "quib" + 16 random hex digits + ".tmp"; false when no random bytes could be had.
bool TempFileName(TBstr& name) {
  unsigned char bytes[kTempNameBytes];
  const TFile::TRandomSource source = g_tempNameSource.load();
  if (!(source ? source : RuntimeRandom)(bytes, kTempNameBytes)) return false;
  static const char16_t kHex[] = u"0123456789abcdef";
  static const char16_t kPrefix[] = u"quib", kSuffix[] = u".tmp";
  char16_t text[4 + 2 * kTempNameBytes + 4 + 1];
  char16_t* out = std::copy(kPrefix, kPrefix + 4, text);
  for (unsigned char byte : bytes) {
    *out++ = kHex[byte >> 4];
    *out++ = kHex[byte & 0x0F];
  }
  *std::copy(kSuffix, kSuffix + 4, out) = 0;
  if (!name.TryAssign(text)) return false;
  return true;
}

// 0 when the file was made, else the errno of the attempt.
int CreateExclusiveFile(const TBstr& path) {
  const TConvertFromUcs2 systemPath(path.GetString(), kSystemEncoding);
  // O_EXCL makes open fail with EEXIST when the name is taken, even by a symbolic link, so an
  // existing file is never opened or truncated; 0600 keeps the new one to its owner.
  const int fd =
      open(systemPath.m_bytes, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

bool IsDirectory(const char* systemPath) {
  struct stat status;
  return stat(systemPath, &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

const char16_t TFile::kUnsafeConversions[] = {0x2044, 0x2215, 0xFF0F, 0xFF0E, 0};

// Goes through an exact-path search, which uses lstat, so a link describes itself; info stays
// untouched on failure.
bool TFile::GetInfo(const char16_t* path, TFileInfo& info) {
  TFileFinder finder;
  if (!finder.Find(path, TFileFinder::kSearchExactPath)) return false;
  info = finder.GetFileInfo();
  return true;
}

bool TFile::TestAccess(const char16_t* path, unsigned int flags) {
  TFileInfo info;
  if (!GetInfo(path, info)) return false;
  const unsigned int access = flags & (kAccessRead | kAccessWrite);
  // With neither access bit set, existence is enough: even a link whose target is gone passes.
  if (access == 0) return true;
  TFile file;
  return file.Open(path, access, false);
}

namespace {

// The checked forms' result: S_OK, or E_OUTOFMEMORY with out emptied.
HRESULT Built(bool ok, TBstr& out) {
  if (ok) return S_OK;
  out.Empty();
  return E_OUTOFMEMORY;
}

int LastSeparator(const char16_t* path) {
  const char16_t* last = path ? ucsrchr(path, TFile::kDirectorySeparator) : nullptr;
  return last ? int(last - path) : -1;
}

}  // namespace

// Empty stays empty rather than becoming "/", so joining an empty folder and a name yields a bare
// relative name.
HRESULT TFile::AddTrailingSeparator(const char16_t* path, TBstr& out) {
  const int length = path ? int(ucslen(path)) : 0;
  const bool missing = length > 0 && path[length - 1] != kDirectorySeparator;
  bool ok = out.TryAssign(path, length);  // path may lie in out
  if (ok && missing) ok = out.TryAppend(kDirectorySeparator);
  return Built(ok, out);
}

// Removes the whole trailing run: "/a//" gives "/a", and "/" gives an empty string, which callers
// must expect for the root.
HRESULT TFile::RemoveTrailingSeparator(const char16_t* path, TBstr& out) {
  int length = path ? int(ucslen(path)) : 0;
  while (length > 0 && path[length - 1] == kDirectorySeparator) --length;
  return Built(out.TryAssign(path, length), out);
}

HRESULT TFile::AppendFileNameToSpec(const char16_t* dir, const char16_t* name, TBstr& out) {
  // Built in a local, so dir and name may lie in out; out is replaced only once both have been
  // read.
  TBstr spec;
  HRESULT hr = AddTrailingSeparator(dir, spec);
  if (SUCCEEDED(hr)) hr = Built(spec.TryAppend(name), spec);
  out = std::move(spec);
  return hr;
}

// Both "/b" and "b" give an empty folder, since the separator itself is dropped; "/a/b" gives
// "/a".
HRESULT TFile::DirSpecFromFullSpec(const char16_t* path, TBstr& out) {
  const int last = LastSeparator(path);
  return Built(out.TryAssign(path, last < 0 ? 0 : last), out);
}

HRESULT TFile::FileNameFromFullSpec(const char16_t* path, TBstr& out) {
  // For "/a/b" the last separator is at 2, so the copy starts at 3: "b". A path ending in a
  // separator gives an empty name.
  return Built(out.TryAssign(path ? path + LastSeparator(path) + 1 : nullptr), out);
}

TBstr TFile::AddTrailingSeparator(const char16_t* path) {
  TBstr result;
  (void)AddTrailingSeparator(path, result);
  return result;
}

TBstr TFile::RemoveTrailingSeparator(const char16_t* path) {
  TBstr result;
  (void)RemoveTrailingSeparator(path, result);
  return result;
}

TBstr TFile::AppendFileNameToSpec(const char16_t* dir, const char16_t* name) {
  TBstr spec;
  (void)AppendFileNameToSpec(dir, name, spec);
  return spec;
}

TBstr TFile::DirSpecFromFullSpec(const char16_t* path) {
  TBstr result;
  (void)DirSpecFromFullSpec(path, result);
  return result;
}

TBstr TFile::FileNameFromFullSpec(const char16_t* path) {
  TBstr result;
  (void)FileNameFromFullSpec(path, result);
  return result;
}

// Works on the text alone: it never asks the file system, so ".." removes the step before it even
// where that step is a link. Everything left of i is already free of "." and ".." steps.
TBstr TFile::CanonicalizeSpec(const char16_t* path) {
  TBstr spec(path);
  while (spec.Replace(u"//", u"/") > 0) {
  }
  int i = 0;
  while (i < spec.GetLength()) {
    if (spec.GetAt(i) != u'.' || (i > 0 && spec.GetAt(i - 1) != kDirectorySeparator)) {
      ++i;
      continue;
    }
    const char16_t next = spec.GetAt(i + 1);  // 0 at the end
    if (next == 0 || next == kDirectorySeparator) {  // "." step
      spec.Delete(i, next ? 2 : 1);
      continue;
    }
    const char16_t after = spec.GetAt(i + 2);
    if (next != u'.' || (after != 0 && after != kDirectorySeparator)) {  // ".name"
      ++i;
      continue;
    }
    // At 0 the path starts with "..", at 1 with "/.."; neither has a step to remove, so the whole
    // result is empty.
    if (i <= 1) return TBstr();  // ".." above the start
    int step = i - 2;            // the last unit of the preceding step
    while (step > 0 && spec.GetAt(step - 1) != kDirectorySeparator) --step;
    // In "/a/b/../c", i is 5 and step 3; 5 + 3 - 3 = 5 units, "b/../", go and "/a/c" remains. With
    // nothing behind "..", one unit fewer goes: "/a/b/.." gives "/a/".
    spec.Delete(step, i + (after ? 3 : 2) - step);
    i = step;
  }
  return spec;
}

TBstr TFile::MakeValidSpec(const char16_t* path, bool) { return TBstr(path); }

bool TFile::SafeToConvert(const char16_t* path) {
  return !path || !ucspbrk(path, kUnsafeConversions);
}

TBstr TFile::CreateTempFileSpec() {
  TBstr name;
  for (int attempt = 0; attempt < kTempNameAttempts && TempFileName(name); ++attempt) {
    TBstr path = AppendFileNameToSpec(GetTempDirectory().GetString(), name.GetString());
    const int error = CreateExclusiveFile(path);
    if (error == 0) return path;
    // Only a taken name is worth another try; other errors, such as a missing folder, would meet
    // the next name too.
    if (error != EEXIST) break;
  }
  return TBstr();
}

void TFile::SetTempNameSource(TRandomSource source) { g_tempNameSource = source; }

TBstr TFile::GetTempDirectory() { return TBstr(u"/tmp/"); }

namespace {

constexpr char16_t kPrivateFolderName[] = u".quibprivate";

// Opens the private folder (made when missing) as a descriptor: a real folder of the
// user's, mode 0700; -1 otherwise.
int OpenPrivateFolder(const TBstr& folder) {
  const TConvertFromUcs2 systemPath(folder.GetString(), kSystemEncoding);
  if (systemPath.m_length == 0) return -1;
  if (mkdir(systemPath.m_bytes, 0700) != 0 && errno != EEXIST) return -1;
  const int fd = open(systemPath.m_bytes, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info;
  // Checked on the descriptor, not the path, so the folder tested is the one later used even if
  // the path is replaced meanwhile.
  const bool ours = fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid();
  // Mode 0755 & 077 leaves 055, so group and others still have access and the folder is set to
  // 0700; 0700 leaves 0 and needs no change.
  if (!ours || ((info.st_mode & 077) != 0 && fchmod(fd, 0700) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

TBstr PrivateFolderPath() {
  const char* home = getenv("HOME");
  if (!home || home[0] != '/') return TBstr();
  // A copy that cannot be made gives no folder rather than a relative one.
  const TBstr homeFolder = TFile::RemoveTrailingSeparator(TBstr(home, kSystemEncoding).GetString());
  if (homeFolder.IsEmpty()) return TBstr();
  return TFile::AppendFileNameToSpec(homeFolder.GetString(), kPrivateFolderName);
}

// Accepts one path component: a separator, "." or ".." would let openat reach outside the private
// folder.
bool IsPlainStep(const char16_t* name) {
  if (!name || !*name || ucschr(name, TFile::kDirectorySeparator)) return false;
  const TBstr step(name);
  return step.Compare(u".") != 0 && step.Compare(u"..") != 0;
}

}  // namespace

TBstr TFile::GetPrivateDirectory() {
  const TBstr folder = PrivateFolderPath();
  const int fd = folder.IsEmpty() ? -1 : OpenPrivateFolder(folder);
  if (fd < 0) return TBstr();
  close(fd);
  return AddTrailingSeparator(folder.GetString());
}

// The caller owns the returned descriptor; -1 means failure, and path is then left as it was.
// Without replace, an existing file of that name makes the call fail.
int TFile::CreatePrivateFile(const char16_t* name, unsigned int mode, bool replace,
                             TBstr* path) {
  if (!IsPlainStep(name) || !SafeToConvert(name)) return -1;
  const TBstr folder = PrivateFolderPath();
  const int folderFd = folder.IsEmpty() ? -1 : OpenPrivateFolder(folder);
  if (folderFd < 0) return -1;
  const TConvertFromUcs2 systemName(name, kSystemEncoding);
  int fd = -1;
  // O_EXCL refuses an existing name, so replacing means unlinking first; ENOENT just means nothing
  // was there. Both calls work relative to folderFd, the folder that was checked.
  if (!replace || unlinkat(folderFd, systemName.m_bytes, 0) == 0 || errno == ENOENT) {
    fd = openat(folderFd, systemName.m_bytes, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                static_cast<mode_t>(mode & 0777));
  }
  close(folderFd);
  // The mode holds from creation whatever the process's umask.
  if (fd >= 0 && fchmod(fd, static_cast<mode_t>(mode & 0777)) != 0) {
    close(fd);
    fd = -1;
  }
  if (fd >= 0 && path) *path = AppendFileNameToSpec(folder.GetString(), name);
  return fd;
}

TBstr TFile::GetSpecialDirectory(int kind) {
  const char* home = getenv("HOME");
  const TBstr homeDir = home ? TBstr(home, kSystemEncoding) : TBstr();
  TBstr dir;
  // Without a home folder the desktop is unknown too (never a path relative to the
  // working directory).
  if (kind == kSpecialDirDesktop && !homeDir.IsEmpty()) {
    dir = AppendFileNameToSpec(homeDir.GetString(), u"Desktop");
  } else if (kind == kSpecialDirHome) {
    dir = homeDir;
  }
  // An unknown kind or a missing home leaves dir empty, which comes out as "/".
  return RemoveTrailingSeparator(dir.GetString()).Append(kDirectorySeparator);
}

// Tries the full path first and climbs only on failure. With just "/a" present, "/a/b/c" fails,
// the recursion makes "/a/b", and the retry makes "/a/b/c". An empty parent ends the climb.
bool TFile::CreatePath(const char16_t* path) {
  if (CreateDirectory(path)) return true;
  const TBstr parent = DirSpecFromFullSpec(RemoveTrailingSeparator(path).GetString());
  if (parent.IsEmpty() || !CreatePath(parent.GetString())) return false;
  return CreateDirectory(path);
}

bool TFile::CreateDirectory(const char16_t* path) {
  const TBstr dir = RemoveTrailingSeparator(path);
  // The root is empty once stripped; it exists, so there is nothing to make.
  if (dir.IsEmpty()) return true;
  const TConvertFromUcs2 systemPath(dir.GetString(), kSystemEncoding);
  if (mkdir(systemPath.m_bytes, 0700) == 0) return true;
  // A plain file of that name gives EEXIST as well, so the type decides; errno is read before stat
  // can change it.
  return errno == EEXIST && IsDirectory(systemPath.m_bytes);
}

bool TFile::RemoveDirectory(const char16_t* path) {
  const TConvertFromUcs2 systemPath(path, kSystemEncoding);
  return systemPath.m_length > 0 && rmdir(systemPath.m_bytes) == 0;
}

// The library's remove takes files and empty folders alike; a link goes, not its target.
bool TFile::Remove(const char16_t* path) {
  const TConvertFromUcs2 systemPath(path, kSystemEncoding);
  return systemPath.m_length > 0 && remove(systemPath.m_bytes) == 0;
}

bool TFile::Rename(const char16_t* from, const char16_t* to) {
  const TConvertFromUcs2 systemFrom(from, kSystemEncoding);
  const TConvertFromUcs2 systemTo(to, kSystemEncoding);
  return systemFrom.m_length > 0 && systemTo.m_length > 0 &&
         rename(systemFrom.m_bytes, systemTo.m_bytes) == 0;
}

bool TFile::SetAttributes(const char16_t*, uint32_t) { return false; }

bool TFile::SetLastWriteTime(const char16_t* path, const TTime& time) {
  if (!time.IsValid()) return false;
  const TConvertFromUcs2 systemPath(path, kSystemEncoding);
  if (systemPath.m_length == 0) return false;
  struct timespec times[2];
  times[0].tv_sec = 0;
  // Entry 0 is the access time, set to the present moment; entry 1 is the modification time, in
  // whole seconds.
  times[0].tv_nsec = UTIME_NOW;
  times[1].tv_sec = static_cast<time_t>(time.GetTime64());
  times[1].tv_nsec = 0;
  return utimensat(AT_FDCWD, systemPath.m_bytes, times, 0) == 0;
}

}  // namespace QUIB
