// The plug-in entry-point binding table: one process-wide library slot and the
// addresses of the nine entry points (interfaces/qel_plugin.h) bound from the library
// in the slot on first call. A user attaches a loaded library, calls entry points and
// detaches, which resets every binding, so no entry point of one plug-in is ever
// called for another. Calls into plug-in code are guarded: an exception is answered
// as E_FAIL, a missing entry point as E_NOTIMPL (nothing is called).
//
// QelOpenPluginLibrary loads one plug-in file safely: opened once without following a
// link or blocking, kept only as a regular file of the user's (or root's) that group
// and others cannot write, hashed (SHA-256) from that descriptor and loaded from the
// same one, kept mapped for the life of the process.
//
// Threads: the table is guarded by a process-wide recursive mutex; the plug-in manager
// uses it from its session's thread, one attach at a time.
#ifndef CLIENT_SESSION_QEL_PLUGIN_BINDING_H
#define CLIENT_SESSION_QEL_PLUGIN_BINDING_H

#include <stdint.h>

#include "interfaces/qel_plugin.h"
#include "runtime/bstr.h"
#include "runtime/library.h"

namespace QELOS {

enum EQelPluginEntry : int32_t {
  kPluginEntryUuid,
  kPluginEntryName,
  kPluginEntryVersion,
  kPluginEntryDesc,
  kPluginEntryUrl,
  kPluginEntryVendor,
  kPluginEntryVendorUrl,
  kPluginEntryCreateInstance,
  kPluginEntryQelVersion,
  kPluginEntryCount
};

// The SHA-256 digest size.
constexpr int32_t kPluginDigestSize = 32;

class TQelPluginBinding {
 public:
  // Puts library (borrowed, loaded) into the slot with the bindings reset; false when
  // the slot is in use.
  static bool Attach(QUIB::TLibrary* library);
  // Resets the bindings and clears the slot.
  static void Detach();
  // Calls a string entry point of the slot's library into out (emptied first).
  static HRESULT GetString(EQelPluginEntry entry, QUIB::TBstr& out);
  // Calls CreateInstance(iid, out); a success without an object is E_FAIL (and what a
  // failing call hands back is released).
  static HRESULT CreateInstance(const GUID& iid, void** out);
};

// Releases an object of plug-in code; an exception from it is swallowed.
void QelReleasePluginObject(IUnknown* object);

// Attaches a library for a scope.
class TQelPluginAttach {
 public:
  explicit TQelPluginAttach(QUIB::TLibrary* library) : m_attached(TQelPluginBinding::Attach(library)) {}
  ~TQelPluginAttach() {
    if (m_attached) TQelPluginBinding::Detach();
  }
  TQelPluginAttach(const TQelPluginAttach&) = delete;
  TQelPluginAttach& operator=(const TQelPluginAttach&) = delete;
  bool Attached() const { return m_attached; }

 private:
  bool m_attached;
};

// Loads the plug-in file at path (absolute, UTF-8 on disk) into a new library object
// (*library, the caller's) and writes its SHA-256 digest. E_INVALIDARG for a relative
// path; E_ACCESSDENIED for a file that is not a regular file or is owned by another
// user or writable by group or others; E_FAIL when it cannot be read or loaded.
HRESULT QelOpenPluginLibrary(const char16_t* path, QUIB::TLibrary** library,
                             uint8_t digest[kPluginDigestSize]);
// 0 when folder is a real folder (not a link) owned by the user that group and others
// cannot write; 1 when it does not exist; E_ACCESSDENIED otherwise.
HRESULT QelCheckPluginFolder(const char16_t* folder);

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_PLUGIN_BINDING_H
