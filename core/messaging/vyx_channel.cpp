/*
 * Passes opaque message bodies between callers and the message service manager on channel 4.
 * Outgoing calls check their pointers and go on to the manager with the channel number added; the
 * manager's callbacks are turned into listener calls. Init has to come first, since without a
 * manager the sending and parameter calls end in E_UNEXPECTED. The reference to the manager is
 * held until FinalRelease.
 */
#include "core/messaging/vyx_channel.h"

#include "core/component/object_map.h"
#include "core/net/kemo.h"
#include "runtime/time_value.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TVyxChannel)

namespace {

constexpr int32_t kTagHostAck = 3;
constexpr int32_t kTagFlag2 = 4;
constexpr int32_t kTagFlag4 = 6;
constexpr int32_t kTagTime = 22;

struct SFlagTag {
  uint32_t flag;
  uint16_t tag;
};
// Each flag travels as an empty TLV whose mere presence is its value. Sending
// VyxMessageFlags_HostAck | VyxMessageFlags_Flag4, for example, puts empty TLVs 3 and 6 into the
// extra block.
constexpr SFlagTag kFlagTags[] = {{VyxMessageFlags_HostAck, kTagHostAck},
                                  {VyxMessageFlags_Flag2, kTagFlag2},
                                  {VyxMessageFlags_Flag4, kTagFlag4}};

// Accepts a null block, and only S_OK counts as present: S_FALSE is a success code too, so a
// SUCCEEDED test would not do here.
bool Present(ITlvBlock* tlvs, int32_t tag) { return tlvs && tlvs->IsTagPresent(tag) == S_OK; }

}  // namespace

void TVyxChannel::FinalRelease() {
  // The manager's registry holds this channel weakly, so it must be told while m_manager is still
  // set; otherwise it would keep a pointer to a destroyed object.
  if (m_manager) m_manager->OnChannelDestroyed(this);
  m_manager.Release();
  m_session.Release();
}

HRESULT TVyxChannel::GetParams(TolvChannelParams* out) {
  if (!m_manager) return E_UNEXPECTED;
  return m_manager->GetChannelParams(kChannel, out);
}

HRESULT TVyxChannel::SetParams(const TolvChannelParams* params) {
  if (!m_manager) return E_UNEXPECTED;
  return m_manager->SetChannelParams(kChannel, params);
}

HRESULT TVyxChannel::GetRateMonitor(IRateMonitor** out) {
  if (!m_manager) return E_UNEXPECTED;
  return m_manager->GetTolvRateMonitor(out);
}

HRESULT TVyxChannel::SendMessage(const char16_t* name, IBuffer* body, uint32_t flags,
                                 IUnknown* context) {
  if (!body || !name) return E_POINTER;
  if (!m_manager) return E_UNEXPECTED;
  KVET::CComPtr<IBuffer> data;
  KVET::CComPtr<IBuffer> extra;
  // The manager is handed a clone, not the caller's own buffer object.
  if (FAILED(body->Clone(&data)) || FAILED(CreateBuffer(&extra))) return E_FAIL;
  for (const SFlagTag& mapping : kFlagTags) {
    if ((flags & mapping.flag) && FAILED(KemoPutEmptyTlv(extra, mapping.tag))) return E_FAIL;
  }
  const tagKemoCookie cookie{};
  return m_manager->SendTolv(kChannel, name, cookie, data, extra, context);
}

HRESULT TVyxChannel::SendClientError(const char16_t* name, const tagKemoCookie& cookie,
                                     ClientErrorCode code, IBuffer* data) {
  if (!name) return E_POINTER;
  if (!m_manager) return E_UNEXPECTED;
  return m_manager->SendClientError(kChannel, name, cookie, code, data);
}

HRESULT TVyxChannel::Init(ISession* session, ITolvManagerInternal* manager) {
  m_session = session;
  m_manager = manager;
  return S_OK;
}

// The message's own time (TLV 22) is passed on unchanged; without it, the time of
// arrival.
HRESULT TVyxChannel::HandleTolv(IUser* sender, const tagKemoCookie& cookie, IBuffer* data,
                                ITlvBlock* tlvs) {
  int32_t flags = 0;
  // Only tags 4 and 6 are turned back into flags; tag 3 matters on the way out and is not reported
  // to listeners.
  if (Present(tlvs, kTagFlag2)) flags |= VyxMessageFlags_Flag2;
  if (Present(tlvs, kTagFlag4)) flags |= VyxMessageFlags_Flag4;
  int32_t time = 0;
  if (!tlvs || FAILED(tlvs->GetValueAsInteger(kTagTime, &time)))
    time = static_cast<int32_t>(QUIB::TTime::GetCurrentTime().GetTime64());
  // A listener may drop the last outside reference to the channel from its callback. This one
  // keeps the object and its listener list valid until the loop has ended; the other handlers
  // below do the same.
  KVET::CComPtr<IVyxChannel> alive(this);
  m_listeners.ForEach([&](IVyxChannelListener* listener) {
    listener->OnMessageReceived(this, sender, cookie, data, flags, time);
  });
  return S_OK;
}

HRESULT TVyxChannel::HandleClientError(const char16_t* name, const tagKemoCookie& cookie,
                                       uint16_t code, IBuffer* data) {
  KVET::CComPtr<IVyxChannel> alive(this);
  m_listeners.ForEach([&](IVyxChannelListener* listener) {
    listener->OnClientError(this, name, cookie, code, data);
  });
  return S_OK;
}

HRESULT TVyxChannel::HandleHostError(const char16_t* name, const tagKemoCookie&,
                                     IUnknown* context, IError* error) {
  KVET::CComPtr<IVyxChannel> alive(this);
  m_listeners.ForEach([&](IVyxChannelListener* listener) {
    // The cookie is not passed on, so a listener has only the name and the context to tell which
    // message failed. Host acknowledgements work the same way.
    listener->OnHostError(this, name, context, error);
  });
  return S_OK;
}

HRESULT TVyxChannel::HandleHostAck(const char16_t* name, const tagKemoCookie&, IUnknown* context) {
  KVET::CComPtr<IVyxChannel> alive(this);
  m_listeners.ForEach(
      [&](IVyxChannelListener* listener) { listener->OnHostAck(this, name, context); });
  return S_OK;
}

}  // namespace ZOLT
