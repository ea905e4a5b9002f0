// Files as streams over the C library's buffered files, and the path helpers of the
// runtime. Paths are UTF-16 with '/' as separator; they are converted to the system
// encoding only when handed to the operating system. Offsets and sizes are 64-bit.
//
// A TFile object is used by one thread at a time. The static helpers keep no state
// and may be called from any thread; their TBstr results belong to the caller.
#ifndef RUNTIME_FILE_H
#define RUNTIME_FILE_H

#include <stdio.h>

#include "runtime/bstr.h"
#include "runtime/stream.h"

namespace QUIB {

struct TFileInfo;
class TTime;

class QUIB_API TFile : public TStream {
 public:
  enum EAccessFlags : unsigned int {
    kAccessRead = 1,
    kAccessWrite = 2,
    kAccessShare = 0x10,  // passed by callers that only read; no effect here
    // Refuses a symbolic link as the last step of the path and anything but a regular
    // file (a device, FIFO or socket is never opened for use).
    kAccessNoFollow = 0x20,
  };
  enum ESpecialDir { kSpecialDirDesktop = 0, kSpecialDirHome = 1 };

  static constexpr char16_t kDirectorySeparator = u'/';
  // Look-alikes of '/' and '.' that could change a path's meaning after conversion.
  static const char16_t kUnsafeConversions[];

  TFile();
  ~TFile() override;  // closes an open file
  TFile(const TFile&) = delete;
  TFile& operator=(const TFile&) = delete;

  bool IsOpen() const { return m_handle != nullptr; }
  // flags: kAccessRead and/or kAccessWrite. Read only opens an existing file; write
  // without create opens an existing file for reading and writing; create (needs
  // write) creates the file (mode 0600) or truncates an existing one. False when
  // already open, for an empty path, or when the system refuses.
  bool Open(const char16_t* path, unsigned int flags, bool create);
  bool Close() override;
  int Read(void* buffer, int count) override;
  int Write(const void* data, int count) override;
  bool Flush() override;
  long long GetPosition() const override;  // 0 when closed
  bool SetPosition(long long offset, int whence) override;
  long long GetLength() const override;  // 0 when closed
  bool SetLength(long long length) override;
  // The path given to Open; empty while closed.
  const TBstr& GetFileSpec() const { return m_path; }

  // Information on whatever exists at the path (a symbolic link is not followed);
  // false and info unchanged when nothing does.
  static bool GetInfo(const char16_t* path, TFileInfo& info);
  // True when the path exists and, for kAccessRead or kAccessWrite, opens that way.
  static bool TestAccess(const char16_t* path, unsigned int flags);

  // Each path helper has a checked form that puts the result in out and gives S_OK,
  // or E_OUTOFMEMORY (out empty) when it could not be made; the forms that return the
  // path give an empty one then, which callers cannot tell from an empty result.
  [[nodiscard]] static TBstr AddTrailingSeparator(const char16_t* path);     // "" stays ""
  [[nodiscard]] static TBstr RemoveTrailingSeparator(const char16_t* path);  // "///" gives ""
  [[nodiscard]] static TBstr AppendFileNameToSpec(const char16_t* dir, const char16_t* name);
  [[nodiscard]] static TBstr DirSpecFromFullSpec(const char16_t* path);   // before the last '/'
  [[nodiscard]] static TBstr FileNameFromFullSpec(const char16_t* path);  // after the last '/'
  [[nodiscard]] static HRESULT AddTrailingSeparator(const char16_t* path, TBstr& out);
  [[nodiscard]] static HRESULT RemoveTrailingSeparator(const char16_t* path, TBstr& out);
  [[nodiscard]] static HRESULT AppendFileNameToSpec(const char16_t* dir, const char16_t* name,
                                                    TBstr& out);
  [[nodiscard]] static HRESULT DirSpecFromFullSpec(const char16_t* path, TBstr& out);
  [[nodiscard]] static HRESULT FileNameFromFullSpec(const char16_t* path, TBstr& out);
  // Collapses "//", drops "." steps and folds "name/.." steps; a ".." that would
  // climb above the start gives an empty path.
  static TBstr CanonicalizeSpec(const char16_t* path);
  static TBstr MakeValidSpec(const char16_t* path, bool flag);  // unchanged here
  static bool SafeToConvert(const char16_t* path);

  // Creates a new empty file (mode 0600, exclusively, never through a symbolic link)
  // under an unpredictable name in the temporary directory and returns its path;
  // empty when no file could be created. The caller removes the file.
  static TBstr CreateTempFileSpec();
  static TBstr GetTempDirectory();  // "/tmp/"
  // The user's private folder, HOME/.quibprivate/ (ending in '/'), for files that
  // must not sit in a shared folder: made 0700 when missing, an existing one of the
  // user's narrowed to 0700. Empty when HOME is unset or relative, or when what stands
  // there is a link, no folder, or not the user's.
  static TBstr GetPrivateDirectory();
  // Creates name (one plain path step) in the private folder exclusively, never
  // through a link, with mode (0600 for data, 0700 for a script) from creation. With
  // replace, what stands at the name first is removed (a link itself, not its target).
  // Returns the descriptor, open for reading and writing (the caller closes it), and
  // the file's path in *path when given; -1 on failure.
  static int CreatePrivateFile(const char16_t* name, unsigned int mode, bool replace,
                               TBstr* path);
  // From the environment variable HOME, always ending in '/': the desktop folder
  // (HOME/Desktop/), the home folder, or "/" for any other kind.
  static TBstr GetSpecialDirectory(int kind);

  // Folders are created with mode 0700; an existing folder counts as success.
  static bool CreatePath(const char16_t* path);  // with missing parents
  static bool CreateDirectory(const char16_t* path);
  static bool RemoveDirectory(const char16_t* path);
  static bool Remove(const char16_t* path);
  static bool Rename(const char16_t* from, const char16_t* to);
  static bool SetAttributes(const char16_t* path, uint32_t attributes);  // always false
  // Modification time to the whole seconds of time, access time to now.
  static bool SetLastWriteTime(const char16_t* path, const TTime& time);

  // "file:///home/u/a.txt" <-> "/home/u/a.txt"; SpecFromUrl is empty for other URLs.
  static TBstr SpecFromUrl(const char16_t* url);
  static TBstr UrlFromSpec(const char16_t* path);
  // The same through percent-encoding of the whole URL ("file%3A%2F%2F%2Ftmp%2Fa+b");
  // empty when the URL cannot be decoded.
  static TBstr SpecFromEncodedUrl(const char16_t* url);
  static TBstr EncodedUrlFromSpec(const char16_t* path);

  // Test seam: the source of the random bytes of temporary names, true when it filled
  // out (null restores the runtime's generator, QuibGenerateRandom).
  typedef bool (*TRandomSource)(unsigned char* out, int count);
  static void SetTempNameSource(TRandomSource source);

 private:
  // Platform layer.
  static FILE* FileOpen(const char16_t* path, unsigned int flags, bool create);
  static bool FileClose(FILE* handle);
  static int FileRead(FILE* handle, void* buffer, int count);
  static int FileWrite(FILE* handle, const void* data, int count);
  static bool FileFlush(FILE* handle);
  static long long FileGetPosition(FILE* handle);
  static bool FileSetPosition(FILE* handle, long long offset, int whence);
  static long long FileGetLength(FILE* handle);
  static bool FileSetLength(FILE* handle, long long length);

  // The C library needs a flush or a seek between writing and reading.
  enum ELastOp { kOpNone, kOpRead, kOpWrite };
  bool SwitchTo(ELastOp op);

  FILE* m_handle;
  TBstr m_path;
  ELastOp m_lastOp;
};

// Module hooks run by the runtime's start-up and shut-down.
bool FileOpInit();
void FileOpTerm();

}  // namespace QUIB

#endif  // RUNTIME_FILE_H
