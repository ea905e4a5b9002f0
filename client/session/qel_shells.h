// Stand-ins for the client classes that the session and QelCreateObject make and that
// are not built yet. Each is replaced by its own class when that is built (and leaves
// this file then).
// - Made and held by the session (the client managers): creation succeeds with an
//   object that does nothing.
// - Handed to hosts (statistics, custom sessions, NAT detector, icon cache): creation
//   answers 0x80040111 (class not available).
//
// Threads: the session's thread.
#ifndef CLIENT_SESSION_QEL_SHELLS_H
#define CLIENT_SESSION_QEL_SHELLS_H

#include "client/session/qel_object.h"
#include "interfaces/messaging_services.h"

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

#define QEL_SESSION_SHELL(Name)                                        \
  class Name : public TQelShellObject {                                \
   public:                                                             \
    static HRESULT Create(TQelSession* session, Name** out) {          \
      return QelMakeShell(session, out);                               \
    }                                                                  \
  };
QEL_SESSION_SHELL(TQelPixoManager)
QEL_SESSION_SHELL(TQelFileXferManager)
QEL_SESSION_SHELL(TQelShareBuddiesManager)
QEL_SESSION_SHELL(TQelAvManager)

// Managers with the start-up and shut-down steps the session runs: each step succeeds
// and does nothing.
class TQelCapabilitiesManager : public TQelShellObject {
 public:
  static HRESULT Create(TQelSession* session, TQelCapabilitiesManager** out) {
    return QelMakeShell(session, out);
  }
  HRESULT RefreshCapabilities() { return S_OK; }
  // The host's own capabilities cannot be published yet (0x80000001).
  HRESULT AddCustomCapabilities(const VARIANT&) { return E_NOTIMPL; }
  HRESULT RemoveCustomCapabilities(const VARIANT&) { return E_NOTIMPL; }
};
class TQelFileSharingManager : public TQelShellObject {
 public:
  static HRESULT Create(TQelSession* session, TQelFileSharingManager** out) {
    return QelMakeShell(session, out);
  }
  HRESULT Startup() { return S_OK; }
};

// Connection start-up steps of session features not built yet (NAT detector): each
// succeeds and does nothing.
struct TQelStartupShells {
  static HRESULT StartNatDetector(TQelSession*, const char16_t* /*interface*/) { return S_OK; }
};

// The locate manager's user-information requests (user properties 100 to 199): not
// available yet, so a request answers 0x80000001 and nothing is sent.
struct TQelLocateShells {
  static HRESULT RequestLocate(TQelSession*, IUnknown* /*user*/, int32_t /*property*/,
                               int32_t* transactionId) {
    if (transactionId) *transactionId = 0;
    return E_NOTIMPL;
  }
};

// A user's buddy-art item of a type (user properties 10000 + t): no item objects and
// no icon cache yet, so every type reads as "no item": empty, with 0 once the user's
// record has been updated and 0x80040203 before.
struct TQelPixoShells {
  static HRESULT UserItem(bool infoReceived, VARIANT* out) {
    if (out) out->vt = VT_EMPTY;
    return infoReceived ? S_OK : QUIB_HR(0x80040203u);
  }
  // Session property 39: the phone number lives in the own buddy-art item of type 10,
  // so there is none (0x80040203).
  static HRESULT PhoneNumber(TQelSession*, VARIANT* out) {
    return out ? QUIB_HR(0x80040203u) : E_POINTER;
  }
  // Session property 42 (the buddy-art cache manager) and puts of 10000 + t (the own
  // items): not available (0x80000001).
  static HRESULT CacheManager(TQelSession*, VARIANT*) { return E_NOTIMPL; }
  static HRESULT SetOwnItem(TQelSession*, int32_t /*type*/, const VARIANT&) { return E_NOTIMPL; }
};

// Session property 43, the buddy-feed manager: not available (0x80000001).
struct TQelFeedShells {
  static HRESULT FeedManager(TQelSession*, VARIANT*) { return E_NOTIMPL; }
};

// Private session property 0x70000009: a statistics object is recognised (other values
// 0x80000003), but reports cannot be sent yet (0x80000001).
struct TQelStatsShells {
  static HRESULT Send(TQelSession*, const VARIANT& value);
};

// Alerts: private session property 0x7000000A, the call-alert control hook (VT_EMPTY
// clears (0); an object cannot be installed yet (0x80000001); other types 0x80000003),
// and the host objects of alert notifications (not built: 0x80000001, so no event 110).
struct TQelAlertShells {
  static HRESULT SetCallAlertControlHook(TQelSession*, const VARIANT& value) {
    if (value.vt == VT_EMPTY) return S_OK;
    return value.vt == VT_UNKNOWN || value.vt == VT_DISPATCH ? E_NOTIMPL : E_INVALIDARG;
  }
  // The host objects of an alert notification and of an interactive (call) alert.
  static HRESULT MakeAlert(TQelSession*, const GUID&, const SAlertNotification*, IDispatch** out) {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  static HRESULT MakeCallAlert(TQelSession*, IBuffer*, uint16_t, uint32_t, ITlvBlock*, IBuffer*,
                               IDispatch** out) {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
};

// Directory searches by location object (SearchDirectory with an object): not built.
struct TQelLocationShells {
  static HRESULT SearchLocations(TQelSession*, const VARIANT& /*query*/) { return E_NOTIMPL; }
};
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
struct TQelCustomSession {
  static HRESULT Create(TQelSession*, const char16_t*, IUnknown*, IUnknown** out) {
    return QelShellUnavailable((void**)out);
  }
};
struct TQelNatDetect {
  static HRESULT Create(TQelSession*, IUnknown** out) { return QelShellUnavailable((void**)out); }
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_SHELLS_H
