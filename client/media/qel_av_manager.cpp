#include "client/media/qel_av_manager.h"

#include "client/session/qel_session.h"

namespace QELOS {

HRESULT TQelAvManager::Create(TQelSession* session, TQelAvManager** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  auto made = TQelPtr<TQelAvManager>::Adopt(new TQelAvManager());
  if (!made) return E_OUTOFMEMORY;
  const HRESULT hr = made->Init(session);
  if (FAILED(hr)) return hr;
  *out = made.Detach();
  return S_OK;
}

TQelAvManager::~TQelAvManager() = default;
void TQelAvManager::FinalRelease() {}
HRESULT TQelAvManager::Init(TQelSession* session) { return TQelSessionSubscriber::Init(session); }

HRESULT TQelAvManager::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IQelAvManager)
    return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IQelAvManager*>(this);
  return S_OK;
}

HRESULT TQelAvManager::Receive(IProposal*, IUser*) { return E_NOTIMPL; }
HRESULT TQelAvManager::AddCapabilities(IUuidSet*) { return S_OK; }
HRESULT TQelAvManager::CreateRtav(const char16_t*, bool, TQelAvAdapter**) { return E_NOTIMPL; }
HRESULT TQelAvManager::CreateRtavMp(const char16_t*, bool, TQelAvAdapter**) { return E_NOTIMPL; }
HRESULT TQelAvManager::CreateTalk(const char16_t*, TQelAvAdapter**) { return E_NOTIMPL; }
HRESULT TQelAvManager::IsRtpAudioSupported() { return S_FALSE; }
HRESULT TQelAvManager::IsRtpVideoSupported() { return S_FALSE; }
HRESULT TQelAvManager::IsTalkSupported() { return S_FALSE; }
HRESULT TQelAvManager::IsRtpInitialized() { return E_NOTIMPL; }
HRESULT TQelAvManager::SetMute(bool) { return E_NOTIMPL; }
HRESULT TQelAvManager::GetMute(VARIANT_BOOL*) { return E_NOTIMPL; }
HRESULT TQelAvManager::SetVolume(QelMediaDevice, int32_t) { return E_NOTIMPL; }
HRESULT TQelAvManager::GetVolume(QelMediaDevice, int32_t*) { return E_NOTIMPL; }
HRESULT TQelAvManager::SetDevice(QelMediaDevice, const char16_t*) { return E_NOTIMPL; }
HRESULT TQelAvManager::GetDevice(QelMediaDevice, char16_t**) { return E_NOTIMPL; }
HRESULT TQelAvManager::SetVideoDevice(const char16_t*) { return E_NOTIMPL; }
HRESULT TQelAvManager::GetVideoDevice(char16_t**) { return E_NOTIMPL; }
HRESULT TQelAvManager::GetDeviceList(QelMediaDevice, VARIANT*) { return E_NOTIMPL; }
HRESULT TQelAvManager::GetVideoDeviceList(VARIANT*) { return E_NOTIMPL; }
HRESULT TQelAvManager::SetEchoCancellation(int16_t) { return E_NOTIMPL; }
HRESULT TQelAvManager::GetEchoCancellation(int16_t*) { return E_NOTIMPL; }
HRESULT TQelAvManager::SetMaxBitrate(int32_t) { return E_NOTIMPL; }
HRESULT TQelAvManager::GetMaxBitrate(int32_t*) { return E_NOTIMPL; }
HRESULT TQelAvManager::SetTemporalSpatialTradeOff(int32_t) { return E_NOTIMPL; }
HRESULT TQelAvManager::GetTemporalSpatialTradeOff(int32_t*) { return E_NOTIMPL; }
HRESULT TQelAvManager::GetLibraryVersion(char16_t**, uint32_t*) { return E_NOTIMPL; }
HRESULT TQelAvManager::get_Property(QelAvManagerProp, VARIANT*) { return E_NOTIMPL; }
HRESULT TQelAvManager::put_Property(QelAvManagerProp, VARIANT) { return E_NOTIMPL; }
HRESULT TQelAvManager::CreateSession(const char16_t*, QelAvFlags, IQelAvSession**) {
  return E_NOTIMPL;
}
HRESULT TQelAvManager::CreateMultipartySession(const char16_t*, QelAvFlags, IQelAvSession**) {
  return E_NOTIMPL;
}
HRESULT TQelAvManager::NormalizePhoneNumber(const char16_t*, char16_t**) { return E_NOTIMPL; }
HRESULT TQelAvManager::OnPreferenceChange(IQelSession*, const char16_t*, int32_t) { return S_OK; }
HRESULT TQelAvManager::OnDeviceChange(IQelSession*, QelMediaDevice) { return S_OK; }

}  // namespace QELOS
