// Directory search by pattern ("/dir/*.txt"), optionally descending into the
// sub-directories that match the pattern, or by exact path. Wildcards follow glob:
// names beginning with '.' are not matched by them. Symbolic links are reported as
// themselves and never followed. One thread at a time per finder.
#ifndef RUNTIME_FILE_FINDER_H
#define RUNTIME_FILE_FINDER_H

#include "runtime/file_info.h"

namespace QUIB {

class QUIB_API TFileFinder : public TQuibAllocated {
 public:
  enum ESearchFlags : unsigned int { kSearchRecursive = 1, kSearchExactPath = 2 };

  TFileFinder();
  virtual ~TFileFinder();  // closes an open search
  TFileFinder(const TFileFinder&) = delete;
  TFileFinder& operator=(const TFileFinder&) = delete;

  // Starts a search and makes its first match the current entry; false when nothing
  // matches or on failure (Failed tells). An empty pattern means "*" (fails for an
  // exact search). A search that is still open is closed first.
  bool Find(const char16_t* pattern, unsigned int flags);
  // The next entry; with kSearchRecursive in flags (and in Find's) a current entry
  // that is a directory is entered first. False at the end of the search or on failure.
  bool FindNext(unsigned int flags);
  // True when the last Find or FindNext gave false because memory ran out, not
  // because nothing (more) matched: entries may be missing. The search is then over.
  bool Failed() const;
  // The full path of the current entry; the caller owns the result (empty when it
  // could not be made; the checked form gives E_OUTOFMEMORY then).
  TBstr GetFileSpec() const;
  [[nodiscard]] HRESULT GetFileSpec(TBstr& out) const;
  // The current entry, valid until the next Find, FindNext or Close.
  const TFileInfo& GetFileInfo() const { return m_entry; }
  void Close();

 private:
  struct SSearchHandle;

  // FileFinderFind and FileFinderFindNext: S_OK with a match, S_FALSE without one,
  // E_OUTOFMEMORY on failure (no handle is left open then).
  static HRESULT FileFinderFind(const char16_t* pattern, TFileInfo& info, bool wildcard,
                                SSearchHandle** out);
  static HRESULT FileFinderFindNext(SSearchHandle* handle, TFileInfo& info);
  static void FileFinderClose(SSearchHandle* handle);
  HRESULT EnterDirectory();
  // Ends the search as failed (m_innermost holds FailedSearch()); gives false.
  bool Fail();
  static SSearchHandle* FailedSearch();

  TFileInfo m_entry;
  SSearchHandle* m_innermost;  // the stack of open searches, innermost first
  TBstr m_directory;
  TBstr m_namePattern;
  bool m_recursive;
};

}  // namespace QUIB

#endif  // RUNTIME_FILE_FINDER_H
