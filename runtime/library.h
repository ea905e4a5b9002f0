// Libraries loaded by name: QUIB::TLibrary loads a shared library, runs its load and
// unload hooks and finds its exported symbols; next to it the delay-load root (the
// folder under which libraries are looked for), the comparison of dotted version texts
// and the runtime's debugging hooks (inert in this build).
//
// A library of this system may export, with C linkage:
//   int SharedLibInit(const char* path)  run when the process's first TLibrary loads
//                                        it, with the full path it was loaded from; a
//                                        result of 0 (in its low byte) refuses the load;
//   void SharedLibTerm(void)             run before the last TLibrary unloads it.
// Loads are counted per library across all TLibrary objects, so several holders of one
// library share a single start and stop. A hook or symbol is taken only from the
// library itself, never from one of its dependencies.
//
// A path with a '/' is loaded from its folder (resolved to a full path). A bare file
// name is looked for under the delay-load root, when one is set, and then in the
// system's library search path; never in the working directory.
#ifndef RUNTIME_LIBRARY_H
#define RUNTIME_LIBRARY_H

#include "runtime/bstr.h"

namespace QUIB {

// Threads: a TLibrary object has no lock and is used by one thread at a time; the
// load counts shared by all objects are locked.
class QUIB_API TLibrary : public TQuibAllocated {
 public:
  // The file extension of shared libraries on this platform.
  static constexpr char16_t kLibraryExtension[] = u"so";

  TLibrary();
  virtual ~TLibrary();  // frees a loaded library
  TLibrary(const TLibrary&) = delete;
  TLibrary& operator=(const TLibrary&) = delete;

  bool IsLoaded() const { return m_handle != nullptr; }
  // False when a library is already loaded, for an empty path, when no library is
  // found, or when its SharedLibInit refuses (it is unloaded again then, after its
  // SharedLibTerm ran). On success the path is kept as given.
  bool Load(const char16_t* path);
  // False when nothing is loaded or the system reports an error on unloading.
  bool Free();
  // The address of the library's own exported symbol; null when nothing is loaded or
  // the library does not define it.
  void* GetProcAddress(const char* name) const;
  // The path given to Load; empty while nothing is loaded.
  const TBstr& GetFileSpec() const { return m_path; }

 private:
  static void* LibraryLoad(const char16_t* path);
  static void* LibraryGetProcAddress(void* handle, const char* name);
  static bool LibraryFree(void* handle);

  void* m_handle = nullptr;
  TBstr m_path;
};

}  // namespace QUIB

extern "C" {

// Sets the delay-load root to dir (null: none) and returns the length of dir. A dir
// longer than 255 units is refused and the root stays as it was. The host sets it
// before libraries are loaded; it is read without a lock.
QUIB_API int32_t QuibSetDelayLoadRoot(const char16_t* dir);
// The delay-load root, "" when none; owned by the runtime.
QUIB_API const char16_t* QuibGetDelayLoadRoot(void);
// 1 when version a is greater than b, -1 when smaller, 0 when equal. Up to four
// decimal fields separated by any one character; 1.2 equals 1.2.0.0, 1.10 is greater
// than 1.9. Any thread.
QUIB_API int QuibCompareVersionsA(const char* a, const char* b);

// Debugging hooks: they accept their arguments and do nothing in this build.
typedef void (*QuibAssertProc)(const char* expression, const char* file, int line);
typedef void (*QuibDebugStringProc)(const char* text);
QUIB_API void QuibSetAssertProc(QuibAssertProc proc);
QUIB_API void QuibSetDebugStringProc(QuibDebugStringProc proc);
QUIB_API void QuibAssert(const char* expression, const char* file, int line);
QUIB_API void QuibTrace(const char* format, ...);
QUIB_API void QuibTrace1(uint32_t category, const char* format, ...);
QUIB_API void QuibTrace2(uint32_t category, uint32_t level, const char* format, ...);
QUIB_API void QuibDumpMem(const void* data, size_t length);
QUIB_API void QuibDumpText(const char* text);

}  // extern "C"

#endif  // RUNTIME_LIBRARY_H
