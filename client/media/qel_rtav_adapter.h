// TQelRtavAdapter: the transport of an A/V session over a SIP call of the A/V agent
// (IRtavSession). It is the call's listener and answers IRtavSessionListener only.
//
// Threads: the session's thread; the call reports there.
#ifndef CLIENT_MEDIA_QEL_RTAV_ADAPTER_H
#define CLIENT_MEDIA_QEL_RTAV_ADAPTER_H

#include "client/media/qel_av_adapter.h"
#include "client/session/qel_object.h"
#include "interfaces/media_rtav_session.h"

namespace QELOS {

// Joins two unrelated bases: the listener interface the call reports to and the adapter the
// session drives. The listener base supplies IUnknown, so pointers given to the call must be cast
// to IRtavSessionListener; a pointer to the adapter base may have a different address.
class TQelRtavAdapter final : public IRtavSessionListener,
                              public TQelAvAdapter,
                              public TQelRefCounted {
 public:
  // Listens to core (E_POINTER for null; the registration's failure).
  static HRESULT Create(IRtavSession* core, bool originator, const char16_t* name, bool video,
                        TQelRtavAdapter** out);

  // IUnknown (IRtavSessionListener only)
  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  // Dropping the last reference leads to FinalRelease, which ends the registration.
  uint32_t Release() override { return ReleaseCount(); }
  // TQelAvAdapter
  QelAvSessionType Type() const override { return QelAvSessionType_Rtav; }
  HRESULT GetNetworkQuality(int32_t* out) override;
  HRESULT GetInviteFlags(uint32_t* out) override;
  HRESULT GetVideoWindow(const char16_t* name, IDispatch** out) override;
  HRESULT Accept() override;
  HRESULT Reject(int32_t reason) override;
  HRESULT Invite(const char16_t* name, const char16_t* invitation, bool rollover,
                 TQelContext* context) override;
  HRESULT CancelProposal(const char16_t* name) override;
  HRESULT Eject(const char16_t* name, TQelContext* context) override;
  HRESULT Hold(bool on) override;
  HRESULT SendDtmf(const char16_t* digits) override;
  HRESULT SendSoundEffect(const char16_t* effect) override;
  HRESULT StartRecording(const char16_t* file) override;
  HRESULT StopRecording() override;
  // Closes the call but keeps the object usable as a listener, so reports that still arrive are
  // passed on.
  HRESULT EndSession() override;
  // IRtavSessionListener
  HRESULT OnStateChange(IRtavSession* session, RendezvousState state, IError* error) override;
  HRESULT OnStreamStateChange(IRtavSession* session, RtavStreamKindValue stream,
                              RendezvousState state, RtavStreamReasonValue reason) override;
  HRESULT OnAudioLevelChange(IRtavSession* session, const char16_t* name,
                             int32_t level) override;
  // Accepted and ignored: property changes of the call are not passed to the session.
  HRESULT OnPropertyChange(IRtavSession* session, int32_t property) override;
  HRESULT OnUserJoined(IRtavSession* session, IParticipant* participant) override;
  HRESULT OnUserLeft(IRtavSession* session, IParticipant* participant) override;
  HRESULT OnInviteReply(IRtavSession* session, const char16_t* name, IUnknown* context,
                        IError* error) override;
  HRESULT OnEjectReply(IRtavSession* session, const char16_t* name, IUnknown* context,
                       IError* error) override;
  HRESULT OnSoundEffectReceived(IRtavSession* session, const char16_t* name,
                                const char16_t* url) override;

 private:
  // Private so that instances come from Create, which hands one out only when it has a core and is
  // registered.
  TQelRtavAdapter() = default;
  ~TQelRtavAdapter() override = default;
  void FinalRelease() override;

  // Not null from a successful Create until FinalRelease; the forwarding methods rely on this and
  // do not check it.
  TQelPtr<IRtavSession> m_core;
  // True exactly while a successful registration with m_core is outstanding; it decides whether
  // FinalRelease has to unregister.
  bool m_listening = false;
};

}  // namespace QELOS

#endif  // CLIENT_MEDIA_QEL_RTAV_ADAPTER_H
