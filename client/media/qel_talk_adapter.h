// TQelTalkAdapter: the transport of an A/V session over a call of the talk agent
// (ITalkSession). It is the call's listener and answers ITalkSessionListener only. A
// talk call has no invitations, ejections, tones, effects or recordings; its hold is
// the call's SetActive with the opposite flag, and it reports both audio streams with
// each state it reaches.
//
// Threads: the session's thread; the call reports there.
#ifndef CLIENT_MEDIA_QEL_TALK_ADAPTER_H
#define CLIENT_MEDIA_QEL_TALK_ADAPTER_H

#include "client/media/qel_av_adapter.h"
#include "client/session/qel_object.h"
#include "interfaces/qel_talk.h"

namespace QELOS {

class TQelTalkAdapter final : public ITalkSessionListener,
                              public TQelAvAdapter,
                              public TQelRefCounted {
 public:
  // Listens to core (E_POINTER for null; the registration's failure).
  static HRESULT Create(ITalkSession* core, bool originator, const char16_t* name,
                        TQelTalkAdapter** out);

  // IUnknown (ITalkSessionListener only)
  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }
  // TQelAvAdapter
  QelAvSessionType Type() const override { return QelAvSessionType_Talk; }
  HRESULT GetNetworkQuality(int32_t* out) override;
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
  HRESULT EndSession() override;
  // ITalkSessionListener
  HRESULT OnStateChange(ITalkSession* session, RendezvousState state, IError* error) override;
  HRESULT OnTalkMessage(ITalkSession* session, TalkMessageType type, uint32_t value,
                        uint32_t secondValue) override;

 private:
  TQelTalkAdapter() = default;
  ~TQelTalkAdapter() override = default;
  void FinalRelease() override;
  // 600 (hold) or 500, with both audio streams stopped or running.
  void TransitionToHoldState(bool hold, HRESULT result);
  void ChangeAudioStreams(int32_t state, HRESULT result);

  TQelPtr<ITalkSession> m_core;
  bool m_listening = false;
};

}  // namespace QELOS

#endif  // CLIENT_MEDIA_QEL_TALK_ADAPTER_H
