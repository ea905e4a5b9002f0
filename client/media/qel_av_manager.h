// TQelAvManager: the session's audio/video manager (IQelAvManager). It shows the media
// settings as numbered properties and sends them to the A/V agent and the talk agent,
// starts calls and server conferences as A/V sessions (TQelAvSession), turns incoming
// audio, video and talk proposals into sessions under the user's permissions, names
// the A/V capability ids the client may advertise, and passes device-list changes on
// to the host as event 903 while online.
//
// Life: one per session, made with the session's managers. It takes both agents from
// the session at start (either may be missing) and listens to the process's device
// manager and to the preferences until it goes.
// Threads: the session's thread only. Ownership: sessions and adapters handed out carry
// a reference; strings handed out are allocated strings the caller frees.
#ifndef CLIENT_MEDIA_QEL_AV_MANAGER_H
#define CLIENT_MEDIA_QEL_AV_MANAGER_H

#include "client/io/qel_device_manager.h"
#include "client/session/qel_object.h"
#include "client/session/qel_preferences.h"
#include "client/session/qel_session_subscriber.h"
#include "interfaces/media_rtav.h"
#include "interfaces/peer_proposal.h"
#include "interfaces/qel_av.h"
#include "interfaces/qel_talk.h"
#include "interfaces/session_user.h"
#include "interfaces/session_values.h"
#include "runtime/bstr.h"

namespace QELOS {

class TQelSession;
class TQelAvAdapter;

class TQelAvManager final : public TQelNoDispatch<IQelAvManager>,
                            public TQelPreferencesListener,
                            public TQelSessionSubscriber,
                            public IQelDeviceManagerListener,
                            public TQelRefCounted {
 public:
  // A started manager of session (Init's failure is returned, out stays null).
  static HRESULT Create(TQelSession* session, TQelAvManager** out);

  // An incoming audio, video or talk proposal of proposer: a new session under the
  // permissions, or the rollover of the existing one. A refused proposal is rejected
  // with reason 0 here; on any other failure the caller rejects it.
  HRESULT Receive(IProposal* proposal, IUser* proposer);
  // Adds the A/V capability ids the permissions, parental controls, devices and agents
  // allow. E_UNEXPECTED without a session, E_POINTER for null.
  HRESULT AddCapabilities(IUuidSet* set);

  // Outgoing transport adapters (one reference in *out): a SIP call, a server
  // conference (null name: the server names it) and a talk call. E_UNEXPECTED without
  // the agent.
  HRESULT CreateRtav(const char16_t* name, bool video, TQelAvAdapter** out);
  HRESULT CreateRtavMp(const char16_t* name, bool video, TQelAvAdapter** out);
  HRESULT CreateTalk(const char16_t* name, TQelAvAdapter** out);

  // Predicates: 0 yes, 1 no.
  HRESULT IsRtpAudioSupported();
  HRESULT IsRtpVideoSupported();
  HRESULT IsTalkSupported();
  // 0 when the A/V agent's volume can be read (its engine runs); else its failure.
  HRESULT IsRtpInitialized();

  // The settings behind the properties. E_FAIL without either agent unless noted.
  HRESULT SetMute(bool on);
  HRESULT GetMute(VARIANT_BOOL* out);
  HRESULT SetVolume(QelMediaDevice kind, int32_t level);
  HRESULT GetVolume(QelMediaDevice kind, int32_t* out);
  HRESULT SetDevice(QelMediaDevice kind, const char16_t* name);
  HRESULT GetDevice(QelMediaDevice kind, char16_t** out);
  HRESULT SetVideoDevice(const char16_t* name);
  HRESULT GetVideoDevice(char16_t** out);
  HRESULT GetDeviceList(QelMediaDevice kind, VARIANT* out);
  HRESULT SetEchoCancellation(int16_t on);
  HRESULT GetEchoCancellation(int16_t* out);
  HRESULT SetMaxBitrate(int32_t value);
  HRESULT GetMaxBitrate(int32_t* out);
  HRESULT SetTemporalSpatialTradeOff(int32_t value);
  HRESULT GetTemporalSpatialTradeOff(int32_t* out);
  HRESULT GetLibraryVersion(char16_t** name, uint32_t* number);

  // IUnknown
  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }
  // IQelAvManager
  HRESULT get_Property(QelAvManagerProp id, VARIANT* out) override;
  HRESULT put_Property(QelAvManagerProp id, VARIANT value) override;
  HRESULT CreateSession(const char16_t* name, QelAvFlags flags, IQelAvSession** out) override;
  HRESULT CreateMultipartySession(const char16_t* name, QelAvFlags flags,
                                  IQelAvSession** out) override;
  HRESULT NormalizePhoneNumber(const char16_t* number, char16_t** normalized) override;
  // IQelPreferencesListener: a device preference changed.
  HRESULT OnPreferenceChange(IQelSession* session, const char16_t* key, int32_t result) override;
  // IQelDeviceManagerListener: 903 while online.
  HRESULT OnDeviceChange(IQelSession* session, QelMediaDevice kind) override;

 private:
  TQelAvManager() = default;
  ~TQelAvManager() override;
  void FinalRelease() override;
  HRESULT Init(TQelSession* session);
  void ApplyDevicePreference(const char16_t* key, QelMediaDevice kind);
  bool IsOnline() const;
  bool IsParentalBitSet(uint32_t bit);
  HRESULT GetVersionProperty(QelAvManagerProp id, VARIANT* out);
  HRESULT GetSettingProperty(QelAvManagerProp id, VARIANT* out);
  HRESULT PutSetting(QelAvManagerProp id, const VARIANT& value);
  HRESULT CheckAudioDevices();
  // The adapter of an outgoing call by what both sides support.
  HRESULT ChooseCall(const char16_t* name, bool video, TQelAvAdapter** out);
  HRESULT CanTake(const GUID& service);
  HRESULT ReceiveAdapter(IProposal* proposal, const GUID& service, const char16_t* name,
                         TQelAvAdapter** out, bool* rollover);
  HRESULT ReceiveRollover(const char16_t* name, TQelAvAdapter* adapter);

  TQelPtr<IRtavAgent> m_rtavAgent;
  TQelPtr<ITalkAgent> m_talkAgent;
  TQelPtr<TQelDeviceManager> m_deviceManager;
  QUIB::TBstr m_talkDevice;
  bool m_mute = false;
};

}  // namespace QELOS

#endif  // CLIENT_MEDIA_QEL_AV_MANAGER_H
