/*
 * Wraps one library conference and one publisher, both made lazily and held as plain handles in
 * which 0 means not made. Join and Add pass through Create first, so the first call to enter
 * brings the conference into being, and Remove tears it down once no call is left. Publish works
 * on its own handle and needs no conference. Destroy sets both handles back to 0, so the same
 * object can start again with a later call or document.
 */
#include "core/media/rtav_conf_impl_sipx.h"

#include "runtime/encoding.h"

namespace ZOLT {

namespace {

// The publisher's resource: a fixed user at a placeholder address, as the library
// wants one and the conference has no address of its own.
constexpr char kPublisherResource[] = "conf@1.2.3.4";

}  // namespace

// Frees the library handles while m_agent is still held, also when calls never left through
// Remove.
void TRtavConfImplSipX::FinalRelease() { Destroy(); }

HRESULT TRtavConfImplSipX::Init(TRtavAgentImplSipX* agent, bool video) {
  if (!agent) return E_POINTER;
  m_agent = agent;
  // The agent is kept even when E_NOTIMPL is returned.
  return video ? E_NOTIMPL : S_OK;  // no video window on this platform
}

HRESULT TRtavConfImplSipX::GetVideoWindow(const IID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_videoWindow) return E_UNEXPECTED;
  return m_videoWindow->QueryInterface(iid, out);
}

HRESULT TRtavConfImplSipX::Publish(const char16_t* eventType, const char16_t* contentType,
                                   const char16_t* content) {
  const QUIB::TBstr type(eventType), kind(contentType), body(content);
  const char* bytes = body.GetEncodedString(u"utf-8");
  const size_t length = static_cast<size_t>(body.GetEncodedByteLength(u"utf-8"));
  // The event type is used only when the publisher is made; later calls replace just the content
  // type and the body.
  if (!m_publisher) {
    return FromLibrary(sipxPublisherCreate(m_agent->Instance(), &m_publisher, kPublisherResource,
                                           type.GetEncodedString(QUIB::kSystemEncoding),
                                           kind.GetEncodedString(QUIB::kSystemEncoding), bytes,
                                           length));
  }
  return FromLibrary(sipxPublisherUpdate(
      m_publisher, kind.GetEncodedString(QUIB::kSystemEncoding), bytes, length));
}

HRESULT TRtavConfImplSipX::Hold(bool on) {
  return FromLibrary(on ? sipxConferenceHold(m_conference, true)
                        : sipxConferenceUnhold(m_conference));
}

HRESULT TRtavConfImplSipX::Create() {
  // S_FALSE is not negative, so Join and Add, which test for hr < 0, go on with the existing
  // conference.
  if (m_conference) return S_FALSE;
  return FromLibrary(sipxConferenceCreate(m_agent->Instance(), &m_conference));
}

HRESULT TRtavConfImplSipX::Join(SIPX_CALL call) {
  HRESULT hr = Create();
  if (hr < 0) return hr;
  return FromLibrary(sipxConferenceJoin(m_conference, call));
}

HRESULT TRtavConfImplSipX::Add(const QUIB::TBstr& url, SIPX_LINE line,
                               SIPX_CONTACT_ID contactId, SIPX_VIDEO_DISPLAY* display,
                               SIPX_CALL_OPTIONS* options, SIPX_CALL* call) {
  HRESULT hr = Create();
  if (hr < 0) return hr;
  return FromLibrary(sipxConferenceAdd(m_conference, line,
                                       url.GetEncodedString(QUIB::kSystemEncoding), call,
                                       contactId, display, nullptr, true, options));
}

HRESULT TRtavConfImplSipX::Remove(SIPX_CALL call) {
  const HRESULT hr = FromLibrary(sipxConferenceRemove(m_conference, call));
  // Room for one call is enough, as only emptiness matters: with two calls, the first Remove
  // leaves a count of 1 and the second 0, which destroys the conference. A failed query counts as
  // empty. The caller still gets the removal's own result.
  SIPX_CALL left = 0;
  size_t count = 0;
  if (sipxConferenceGetCalls(m_conference, &left, 1, &count) != SIPX_RESULT_SUCCESS ||
      count == 0)
    Destroy();
  return hr;
}

HRESULT TRtavConfImplSipX::Destroy() {
  // The publisher goes first and before the early return, since it can exist without a conference.
  if (m_publisher) sipxPublisherDestroy(m_publisher, nullptr, nullptr, 0);
  m_publisher = 0;
  if (!m_conference) return S_FALSE;
  const HRESULT hr = FromLibrary(sipxConferenceDestroy(m_conference));
  // Cleared even when the library refuses, so a second Destroy gives S_FALSE.
  m_conference = 0;
  return hr;
}

HRESULT TRtavConfImplSipX::PlayFile(const QUIB::TBstr& path, bool repeat, bool local,
                                    bool remote, bool mix, float volume) {
  return FromLibrary(sipxConferencePlayAudioFileStart(
      m_conference, path.GetEncodedString(QUIB::kSystemEncoding), repeat, local, remote, mix,
      volume));
}

HRESULT TRtavConfImplSipX::StopFile() {
  return FromLibrary(sipxConferencePlayAudioFileStop(m_conference));
}

}  // namespace ZOLT
