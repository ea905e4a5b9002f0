// TQelCapabilitiesManager: computes the capability set one session publishes (its
// permission preferences, shared files, security state, media devices, the
// audio/video manager and the ids the host adds) and hands it to the session when it
// changed. It recomputes when the connection starts up, and while online when a
// relevant preference changes, a media device comes or goes, or the host adds or
// removes capabilities.
//
// Ownership: made and held by the session with its managers; holds the session raw
// (cleared when the session goes), the process's device manager with a reference (it
// is that manager's listener until it goes) and its two sets. Every operation answers
// here; nothing it returns is handed over except where a comment says so.
// Threads: the session's thread only.
#ifndef CLIENT_SESSION_QEL_CAPABILITIES_MANAGER_H
#define CLIENT_SESSION_QEL_CAPABILITIES_MANAGER_H

#include "client/io/qel_device_manager.h"
#include "client/session/qel_object.h"
#include "client/session/qel_preferences.h"
#include "client/session/qel_session_subscriber.h"
#include "interfaces/qel_conversation.h"
#include "interfaces/session_values.h"
#include "interfaces/variant.h"

namespace QELOS {

// Reads the permission of one kind of incoming session for buddies or non-buddies.
using TQelPermissionReader = HRESULT (*)(TQelSession* session, bool buddies, QelPermissions& out);
// Reads the account's parental-control bits (a test's stand-in for the session's).
using TQelParentalReader = HRESULT (*)(TQelSession* session, uint32_t* out);

class TQelCapabilitiesManager final : public IUnknown,
                                      public TQelSessionSubscriber,
                                      public TQelPreferencesListener,
                                      public IQelDeviceManagerListener,
                                      public TQelRefCounted {
 public:
  // Parental-control bits that withhold a capability.
  static constexpr uint32_t kParentalChat = 0x2;
  static constexpr uint32_t kParentalDirectIm = 0x20;
  static constexpr uint32_t kParentalFiles = 0x200;
  static constexpr int32_t kBuiltInCount = 30;

  // A new manager bound to session (Init's failure is returned, out stays null).
  static HRESULT Create(TQelSession* session, TQelCapabilitiesManager** out);
  // Test seam: replaces the parental-control reader (null restores the session's
  // HasParentalControl).
  static void SetParentalReader(TQelParentalReader reader);
  // Whether every bit of bits is set in the session's parental controls (through the
  // reader when one is set); a failing read counts as no bits set.
  static bool IsParentalControlSet(TQelSession* session, uint32_t bits);

  // E_POINTER for null; keeps the session, listens to its device manager and its
  // preferences; the first failure.
  HRESULT Init(TQelSession* session);
  // Recomputes the set; the session hears of it only when it changed. E_UNEXPECTED
  // without a session; the first failure leaves the published set as it was.
  HRESULT RefreshCapabilities();
  // The host's ids: one GUID string (VT_BSTR) or a one-dimensional VT_ARRAY|VT_VARIANT
  // of values converted to strings; E_INVALIDARG for other types. Built-in ids are
  // refused with E_FAIL; an array walk stops at the first failure and keeps what was
  // done. Online, a success refreshes the set and answers that.
  HRESULT AddCustomCapabilities(const VARIANT& ids);
  // The same for removals: E_UNEXPECTED before any addition; E_FAIL for an id not held.
  HRESULT RemoveCustomCapabilities(const VARIANT& ids);
  // E_FAIL for one of the built-in ids (the null GUID among them), else 0.
  static HRESULT ValidateCustomCapability(const GUID& id);
  // The published set (borrowed; null before the first refresh).
  IUuidSet* CurrentSet() const { return m_current.Get(); }

  // Predicates: 0 yes, 1 no, negative on a failure.
  HRESULT IsIncomingSessionPermitted(TQelPermissionReader reader);
  HRESULT IsAnythingShared();
  HRESULT IsSecurityEnabled();

  // IUnknown
  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }
  // Preference and device changes refresh while online; both answer 0.
  HRESULT OnPreferenceChange(IQelSession* session, const char16_t* key, int32_t result) override;
  HRESULT OnDeviceChange(IQelSession* session, QelMediaDevice kind) override;

 private:
  enum EOperation { kAdd, kRemove };
  TQelCapabilitiesManager() = default;
  ~TQelCapabilitiesManager() override = default;
  void FinalRelease() override;
  bool IsOnline() const;
  bool HasParentalControl(uint32_t bits) const;
  HRESULT BuildSet(IUuidSet* set);
  HRESULT AddPermitted(IUuidSet* set);
  HRESULT AddDevices(IUuidSet* set);
  HRESULT AddCustom(IUuidSet* set);
  HRESULT ActOnCustomCapabilities(const VARIANT& ids, EOperation operation);
  HRESULT ActOnCustomCapabilities(SAFEARRAY* ids, EOperation operation);
  HRESULT ActOnCustomCapability(const char16_t* text, EOperation operation);
  HRESULT AddCustomCapability(const GUID& id);
  HRESULT RemoveCustomCapability(const GUID& id);
  HRESULT AfterCustomChange(HRESULT result);

  TQelPtr<TQelDeviceManager> m_devices;
  TQelPtr<IUuidSet> m_current;
  TQelPtr<IUuidSet> m_custom;
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_CAPABILITIES_MANAGER_H
