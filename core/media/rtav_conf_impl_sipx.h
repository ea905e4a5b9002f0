// TRtavConfImplSipX: engine calls joined in one library conference, with the conference's
// publisher of state documents. The library conference is made on first use and
// destroyed, with the publisher, when its last call leaves.
// Threads: the owner thread only. Ownership: the engine agent is held strongly.
#ifndef CORE_MEDIA_RTAV_CONF_IMPL_SIPX_H
#define CORE_MEDIA_RTAV_CONF_IMPL_SIPX_H

#include "core/component/com_object.h"
#include "core/component/com_ptr.h"
#include "core/media/rtav_agent_impl_sipx.h"

namespace ZOLT {

class TRtavConfImplSipX : public TRtavConfImpl,
                          public KVET::CComObjectRootEx<KVET::CComSingleThreadModel> {
 public:
  KVET_BEGIN_COM_MAP(TRtavConfImplSipX)
  KVET_COM_INTERFACE_ENTRY_IID(IID_IUnknown, TRtavConfImpl)
  KVET_END_COM_MAP()

  void FinalRelease();

  // Keeps the agent. A video conference fails with E_NOTIMPL on this platform.
  HRESULT Init(TRtavAgentImplSipX* agent, bool video);

  // TRtavConfImpl
  HRESULT GetVideoWindow(const IID& iid, void** out) override;
  HRESULT Publish(const char16_t* eventType, const char16_t* contentType,
                  const char16_t* content) override;
  HRESULT Hold(bool on) override;

  // Used by the engine calls; library refusals give E_FAIL.
  HRESULT Create();
  HRESULT Join(SIPX_CALL call);
  HRESULT Add(const QUIB::TBstr& url, SIPX_LINE line, SIPX_CONTACT_ID contactId,
              SIPX_VIDEO_DISPLAY* display, SIPX_CALL_OPTIONS* options, SIPX_CALL* call);
  HRESULT Remove(SIPX_CALL call);
  HRESULT Destroy();
  HRESULT PlayFile(const QUIB::TBstr& path, bool repeat, bool local, bool remote, bool mix,
                   float volume);
  HRESULT StopFile();

  IUnknown* VideoWindow() const { return m_videoWindow; }
  SIPX_CONF Handle() const { return m_conference; }

 private:
  KVET::CComPtr<TRtavAgentImplSipX> m_agent;
  KVET::CComPtr<IUnknown> m_videoWindow;
  SIPX_CONF m_conference = 0;
  SIPX_PUB m_publisher = 0;
};

}  // namespace ZOLT

#endif  // CORE_MEDIA_RTAV_CONF_IMPL_SIPX_H
