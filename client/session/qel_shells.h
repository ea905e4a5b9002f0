// Stand-ins for the client classes that the session and QelCreateObject make and that
// are not built yet. Each is replaced by its own class when that is built (and leaves
// this file then).
// - Made and held by the session (security manager, idle monitor, the
//   client managers): creation succeeds with an object that does nothing.
// - Handed to hosts (statistics, image references,
//   custom sessions, NAT detector, icon cache): creation answers 0x80040111 (class not
//   available).
//
// Threads: the session's thread.
#ifndef CLIENT_SESSION_QEL_SHELLS_H
#define CLIENT_SESSION_QEL_SHELLS_H

#include "client/session/qel_object.h"

namespace QELOS {

class TQelSession;

// An object with IUnknown only.
class TQelShellObject : public IUnknown, public TQelRefCounted {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }
};

// Makes a T for session (E_POINTER for null arguments, E_OUTOFMEMORY).
template <class T>
HRESULT QelMakeShell(TQelSession* session, T** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!session) return E_POINTER;
  *out = new T();
  return *out ? S_OK : E_OUTOFMEMORY;
}

class TQelSecurityManager : public TQelShellObject {
 public:
  static HRESULT Create(TQelSession* session, TQelSecurityManager** out) {
    return QelMakeShell(session, out);
  }
  HRESULT Startup() { return S_OK; }
  void Shutdown() {}
};

#define QEL_SESSION_SHELL(Name)                                        \
  class Name : public TQelShellObject {                                \
   public:                                                             \
    static HRESULT Create(TQelSession* session, Name** out) {          \
      return QelMakeShell(session, out);                               \
    }                                                                  \
  };
QEL_SESSION_SHELL(TQelIdleMonitor)
QEL_SESSION_SHELL(TQelCapabilitiesManager)
QEL_SESSION_SHELL(TQelPluginManager)
QEL_SESSION_SHELL(TQelPixoManager)
QEL_SESSION_SHELL(TQelFileSharingManager)
QEL_SESSION_SHELL(TQelFileXferManager)
QEL_SESSION_SHELL(TQelShareBuddiesManager)
QEL_SESSION_SHELL(TQelAvManager)
#undef QEL_SESSION_SHELL

// Host-visible classes not built yet: each Create answers 0x80040111 and a null out.
HRESULT QelShellUnavailable(void** out);
struct TQelBuddyIconCache {
  static HRESULT Create(TQelSession*, const char16_t*, IUnknown** out) {
    return QelShellUnavailable((void**)out);
  }
};
struct TQelStats {
  static HRESULT Create(const GUID&, void** out) { return QelShellUnavailable(out); }
};
struct TQelImageReference {
  static HRESULT Create(const GUID&, void** out) { return QelShellUnavailable(out); }
};
struct TQelCustomSession {
  static HRESULT Create(TQelSession*, const char16_t*, IUnknown*, IUnknown** out) {
    return QelShellUnavailable((void**)out);
  }
};
struct TQelNatDetect {
  static HRESULT Create(TQelSession*, IUnknown** out) { return QelShellUnavailable((void**)out); }
};
// The buddy-art text limits are not known yet: nothing is reported as too long.
struct TQelPixoUtils {
  static int32_t StringWillTruncateForPixoItem(const char16_t*, int32_t) { return 0; }
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_SHELLS_H
