// TQelRtavMpAdapter: the transport of an A/V session over a server conference of the
// A/V agent (IRtavMpSession). It is the conference's listener and answers
// IRtavMpSessionListener only.
//
// Threads: the session's thread; the conference reports there.
#ifndef CLIENT_MEDIA_QEL_RTAV_MP_ADAPTER_H
#define CLIENT_MEDIA_QEL_RTAV_MP_ADAPTER_H

#include "client/media/qel_av_adapter.h"
#include "client/session/qel_object.h"
#include "interfaces/media_rtav_mp.h"

namespace QELOS {

// Combines the interface the conference calls, the interface the session calls and one reference
// count for both roles. QueryInterface doesn't lead to the TQelAvAdapter side; the session gets
// that through the typed pointer from Create.
class TQelRtavMpAdapter final : public IRtavMpSessionListener,
                              public TQelAvAdapter,
                              public TQelRefCounted {
 public:
  // Listens to core (E_POINTER for null; the registration's failure).
  static HRESULT Create(IRtavMpSession* core, bool originator, const char16_t* name, bool video,
                        TQelRtavMpAdapter** out);

  // IUnknown (IRtavMpSessionListener only)
  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }
  // TQelAvAdapter
  QelAvSessionType Type() const override { return QelAvSessionType_RtavMp; }
  // Copies the conference's occupant list rather than adding the own user and one peer. On failure
  // the list may be partly filled.
  HRESULT InitParticipants(TQelParticipantList& list) override;
  HRESULT GetSessionName(char16_t** out) override;
  HRESULT GetMaxAttendees(int32_t* out) override;
  HRESULT GetNetworkQuality(int32_t* out) override;
  HRESULT GetTimeRemaining(int32_t* out) override;
  // Answers E_NOTIMPL and leaves out untouched.
  HRESULT GetVideoWindow(const char16_t* name, IDispatch** out) override;
  HRESULT Accept() override;
  // Takes the reason in the session's numbering; it is translated before the conference sees it.
  HRESULT Reject(int32_t reason) override;
  HRESULT Invite(const char16_t* name, const char16_t* invitation, bool rollover,
                 TQelContext* context) override;
  HRESULT CancelProposal(const char16_t* name) override;
  HRESULT Eject(const char16_t* name, TQelContext* context) override;
  HRESULT Hold(bool on) override;
  // Sends digits[0] alone; null or empty text gives S_FALSE.
  HRESULT SendDtmf(const char16_t* digits) override;
  HRESULT SendSoundEffect(const char16_t* effect) override;
  HRESULT StartRecording(const char16_t* file) override;
  HRESULT StopRecording() override;
  // Closes the conference but keeps both m_core and the registration; FinalRelease gives those up.
  HRESULT EndSession() override;
  // IRtavMpSessionListener
  HRESULT OnStateChange(IRtavMpSession* session, RendezvousState state, IError* error) override;
  HRESULT OnStreamStateChange(IRtavMpSession* session, RtavStreamKindValue stream,
                              RendezvousState state, RtavStreamReasonValue reason) override;
  HRESULT OnAudioLevelChange(IRtavMpSession* session, const char16_t* name,
                             int32_t level) override;
  // Acknowledged with S_OK and otherwise ignored.
  HRESULT OnPropertyChange(IRtavMpSession* session, int32_t property) override;
  HRESULT OnSetPropertyReply(IRtavMpSession* session, int32_t property, IUnknown* context,
                             IError* error) override;
  HRESULT OnUserJoined(IRtavMpSession* session, IParticipant* participant) override;
  HRESULT OnUserLeft(IRtavMpSession* session, IParticipant* participant) override;
  // Passes name, context and error on unchanged to ReportInvite; OnEjectReply does the same with
  // ReportEject.
  HRESULT OnInviteReply(IRtavMpSession* session, const char16_t* name, IUnknown* context,
                        IError* error) override;
  HRESULT OnEjectReply(IRtavMpSession* session, const char16_t* name, IUnknown* context,
                       IError* error) override;
  HRESULT OnSoundEffectReceived(IRtavMpSession* session, const char16_t* name,
                                const char16_t* url) override;

 private:
  // Private like the destructor, so outside code gets an instance from Create and ends its use
  // with Release, not with delete.
  TQelRtavMpAdapter() = default;
  ~TQelRtavMpAdapter() override = default;
  // Takes the listener off the conference before dropping the reference to it.
  void FinalRelease() override;

  // Set by Create before the adapter is handed out and held until FinalRelease. The forwarding
  // methods depend on it being non-null in between.
  TQelPtr<IRtavMpSession> m_core;
  // True from a successful registration until FinalRelease. It keeps an adapter whose Create
  // failed from removing a listener that was not registered.
  bool m_listening = false;
};

}  // namespace QELOS

#endif  // CLIENT_MEDIA_QEL_RTAV_MP_ADAPTER_H
