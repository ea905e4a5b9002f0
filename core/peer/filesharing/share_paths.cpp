/*
 * Decides whether a logical path may be served by looking at the disk, not just at the text.
 * MapSharedPath has the agent map the whole path and then the share alone, and compares the two:
 * the resolved path must lie within the resolved folder, and no step between them may be a link.
 * Where a path cannot be resolved, the containment test answers no.
 */
#include "core/peer/filesharing/share_paths.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "runtime/encoding.h"
#include "runtime/file.h"

namespace ZOLT {

namespace {

constexpr char16_t kLogicalSeparator = u'/';

// True when a step of path below folder (path itself included) is a symbolic link:
// links in a share are not served, even when they point inside it.
bool HasLinkBelow(const QUIB::TBstr& folder, const QUIB::TBstr& path) {
  QUIB::TBstr root;
  // A root that cannot be copied counts as a link: the path is refused.
  if (FAILED(QUIB::TFile::AddTrailingSeparator(folder.GetString(), root))) return true;
  // The share's own folder is not tested, so a share may itself be a link. For folder "/srv/music"
  // the loop starts at 11, and "/srv/music/live/a.mp3" is tested as "/srv/music/live" (15) and
  // then whole (21).
  if (path.Left(root.GetLength()).Compare(root.GetString()) != 0) return false;
  for (int at = root.GetLength(); at <= path.GetLength(); ++at) {
    if (at < path.GetLength() && path.GetAt(at) != QUIB::TFile::kDirectorySeparator) continue;
    if (IsSymbolicLink(path.Left(at))) return true;
  }
  return false;
}

}  // namespace

QUIB::TBstr RealPathOf(const QUIB::TBstr& path) {
  if (path.IsEmpty()) return QUIB::TBstr();
  char resolved[PATH_MAX];
  if (!realpath(path.GetEncodedString(QUIB::kSystemEncoding), resolved)) return QUIB::TBstr();
  return QUIB::TBstr(resolved, QUIB::kSystemEncoding);
}

bool IsSymbolicLink(const QUIB::TBstr& path) {
  struct stat status;
  // lstat describes the link itself, where stat would follow it and report the target.
  return !path.IsEmpty() && lstat(path.GetEncodedString(QUIB::kSystemEncoding), &status) == 0 &&
         S_ISLNK(status.st_mode);
}

bool IsInsideRealPath(const QUIB::TBstr& root, const QUIB::TBstr& path) {
  const QUIB::TBstr realRoot = RealPathOf(root);
  const QUIB::TBstr realPath = RealPathOf(path);
  if (realRoot.IsEmpty() || realPath.IsEmpty()) return false;
  if (realPath.Compare(realRoot.GetString()) == 0) return true;
  QUIB::TBstr prefix;
  // The separator keeps neighbours apart: without it "/srv/music2" would count as lying inside
  // "/srv/music".
  if (FAILED(QUIB::TFile::AddTrailingSeparator(realRoot.GetString(), prefix))) return false;
  return realPath.Left(prefix.GetLength()).Compare(prefix.GetString()) == 0;
}

HRESULT MapSharedPath(IFileSharingAgent* agent, const QUIB::TBstr& logical,
                      QUIB::TBstr& local) {
  if (!agent) return E_POINTER;
  // Emptied first and set after the last test, so a refused path does not leave a usable local
  // path behind.
  local.Empty();
  QUIB::TBstr mapped;
  if (FAILED(agent->MapShareSpec(logical.GetString(), mapped.GetBstrPtr()))) return E_FAIL;
  if (mapped.IsEmpty()) return logical.IsEmpty() ? S_OK : E_FAIL;
  int cut = logical.Find(kLogicalSeparator);
  const QUIB::TBstr share = cut < 0 ? logical : logical.Left(cut);
  QUIB::TBstr folder;
  // The two tests cover different cases: the first refuses paths that lead out of the share, by
  // ".." for instance, the second refuses links even when their target lies within it.
  if (FAILED(agent->MapShareSpec(share.GetString(), folder.GetBstrPtr())) ||
      !IsInsideRealPath(folder, mapped) || HasLinkBelow(folder, mapped)) {
    return E_FAIL;
  }
  local = mapped;
  return S_OK;
}

}  // namespace ZOLT
