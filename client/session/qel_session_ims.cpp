// The session's IM objects (CreateIm over a message of the core IM channel) and the
// buddy trust that conversations ask about.
#include "client/conversations/qel_im.h"
#include "client/conversations/qel_user.h"
#include "client/session/qel_client_info.h"
#include "client/session/qel_session.h"
#include "interfaces/dwem_api.h"
#include "interfaces/messaging_im_channel.h"
#include "interfaces/messaging_tolv.h"

namespace QELOS {

// Queries the core manager in slot kTolvManager for ITolvManager. An empty slot, a failed query
// and a null result all end in E_UNEXPECTED; on success the reference from QueryInterface is the
// caller's.
HRESULT TQelSession::GetTolvManager(ITolvManager** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  IManager* manager = m_coreManagers[kTolvManager];
  if (!manager || FAILED(manager->QueryInterface(IID_ITolvManager, reinterpret_cast<void**>(out))) ||
      !*out)
    return E_UNEXPECTED;
  return S_OK;
}

QUIB::TBstr TQelSession::Language() {
  QUIB::TBstr code;
  VARIANT language;
  DwemVarInit(&language);
  if (m_clientInfo) m_clientInfo->get_Property(QelClientInfoProp_Language, &language);
  // A code that cannot be copied leaves the string empty, as if none were set.
  if (language.vt == VT_BSTR && language.bstrVal) (void)code.TryAssign(language.bstrVal);
  DwemVarClear(&language);
  return code;
}

HRESULT TQelSession::CreateIm(const char16_t* text, const char16_t* mimeType, IQelIm** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  IImChannel* raw = nullptr;
  HRESULT hr = GetImChannel(&raw);
  // Adopted before hr is checked, so each return below releases the channel.
  auto channel = TQelPtr<IImChannel>::Adopt(raw);
  if (FAILED(hr)) return hr;
  IIm* made = nullptr;
  // The temporary string from Language() lives until the end of this statement, so its pointer
  // holds for the length of the call and not beyond. A null text is sent as an empty one.
  hr = channel->CreateMessage(text ? text : u"", Language().GetString(), 0, &made);
  auto message = TQelPtr<IIm>::Adopt(made);
  if (FAILED(hr)) return hr;
  if (mimeType && *mimeType) {
    hr = message->SetType(mimeType);
    if (FAILED(hr)) return hr;
  }
  TQelIm* im = nullptr;
  hr = TQelIm::Create(this, message.Get(), &im);
  if (FAILED(hr)) return hr;
  *out = im;
  return S_OK;
}

// Answers S_OK or S_FALSE and no failure code: an empty name, or a user that cannot be made,
// counts as not trusted. The flag bit decides first; the TrustedAsBuddy property is read when the
// bit is not set or the flags cannot be read.
HRESULT TQelSession::IsUserTrustedAsBuddy(const char16_t* name) {
  if (!name || !*name) return S_FALSE;
  TQelUser* made = nullptr;
  if (FAILED(CreateUser(name, false, &made))) return S_FALSE;
  auto user = TQelPtr<TQelUser>::Adopt(made);
  VARIANT value;
  DwemVarInit(&value);
  if (SUCCEEDED(user->get_Property(QelUserProp_Flags, &value)) && value.vt == VT_UI4 &&
      (value.ulVal & kTrustedUserFlag)) {
    return S_OK;
  }
  // Emptied because the same VARIANT receives the second property.
  DwemVarClear(&value);
  const bool trusted = SUCCEEDED(user->get_Property(QelUserProp_TrustedAsBuddy, &value)) &&
                       value.vt == VT_BOOL && value.boolVal != VARIANT_FALSE;
  DwemVarClear(&value);
  return trusted ? S_OK : S_FALSE;
}

}  // namespace QELOS
