// Stand-ins for the client classes that the session and QelCreateObject make and that
// are not built yet. Each is replaced by its own class when that is built (and leaves
// this file then).
// - Made and held by the session (the client managers): creation succeeds with an
//   object that does nothing.
//
// Threads: the session's thread.
#ifndef CLIENT_SESSION_QEL_SHELLS_H
#define CLIENT_SESSION_QEL_SHELLS_H

#include "client/session/qel_object.h"
#include "interfaces/session_values.h"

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

// The audio/video manager: adds no capability ids yet.
class TQelAvManager : public TQelShellObject {
 public:
  static HRESULT Create(TQelSession* session, TQelAvManager** out) {
    return QelMakeShell(session, out);
  }
  HRESULT AddCapabilities(IUuidSet*) { return S_OK; }
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_SHELLS_H
