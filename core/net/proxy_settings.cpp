/*
 * Turns a stored proxy setting into a descriptor by creating the matching component object,
 * initialising it from the setting's fields and handing it out with one added reference. A tunnel
 * setting can give two linked hops, with the tunnel pointing at the HTTP proxy. Local smart
 * pointers hold each object until the end, so a failure at any step releases what was made and
 * leaves the caller's pointer null.
 */
#include "core/net/proxy_settings.h"

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"

void SProxySettings::SetConfiguration(const char16_t* newHost, int32_t newPort,
                                      const char16_t* newUser, const char16_t* newPassword) {
  host = newHost;
  port = newPort;
  user = newUser;
  password = newPassword;
}

namespace {

template <class T>
HRESULT Make(const CLSID& clsid, const GUID& iid, T** out) {
  return DwemCreateSimpleInstance(clsid, iid, reinterpret_cast<void**>(out));
}

HRESULT Give(IProxyDescriptor* descriptor, IProxyDescriptor** out) {
  // The calling function's smart pointer drops its own reference on return, so this one keeps the
  // object alive for the receiver.
  descriptor->AddRef();
  *out = descriptor;
  return S_OK;
}

HRESULT TunnelChain(const SProxySettings& settings, const QUIB::TBstr& tunnelHost,
                    int32_t tunnelPort, int32_t flags, IProxyDescriptor** out) {
  KVET::CComPtr<IGenericProxy> proxy;
  if (!settings.host.IsEmpty()) {
    HRESULT hr = Make(CLSID_GenericProxy, IID_IGenericProxy, &proxy);
    if (SUCCEEDED(hr)) hr = proxy->Init(settings.host.GetString(), settings.port);
    if (SUCCEEDED(hr)) hr = proxy->SetUsername(settings.user.GetString());
    if (SUCCEEDED(hr)) hr = proxy->SetPassword(settings.password.GetString());
    if (FAILED(hr)) return hr;
  }
  // Decided before any tunnel is made. With this flag and an empty host, proxy is still null and
  // the result is S_FALSE, which SUCCEEDED accepts, so a caller must also look at *out.
  if (flags & kProxyDescriptorHttpProxyOnly) return proxy ? Give(proxy, out) : S_FALSE;
  KVET::CComPtr<IHttpTunnel> tunnel;
  HRESULT hr = Make(CLSID_HttpTunnel, IID_IHttpTunnel, &tunnel);
  if (SUCCEEDED(hr))
    hr = tunnel->Init(tunnelHost.GetString(), tunnelPort, nullptr, nullptr, nullptr, 0);
  if (SUCCEEDED(hr) && proxy) hr = tunnel->SetProxy(proxy);
  if (FAILED(hr)) return hr;
  return Give(tunnel, out);
}

}  // namespace

HRESULT KemoGetProxyDescriptor(const SProxySettings& settings, const QUIB::TBstr& tunnelHost,
                               int32_t tunnelPort, int32_t flags, IProxyDescriptor** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  const char16_t* host = settings.host.GetString();
  const char16_t* user = settings.user.GetString();
  const char16_t* password = settings.password.GetString();
  HRESULT hr = S_OK;
  switch (settings.type) {
    case ProxyType_Socks4: {
      KVET::CComPtr<ISocks4Descriptor> d;
      hr = Make(CLSID_Socks4Descriptor, IID_ISocks4Descriptor, &d);
      if (SUCCEEDED(hr)) hr = d->Init(host, settings.port, user);
      return FAILED(hr) ? hr : Give(d, out);
    }
    case ProxyType_Socks5: {
      KVET::CComPtr<ISocks5Descriptor> d;
      hr = Make(CLSID_Socks5Descriptor, IID_ISocks5Descriptor, &d);
      if (SUCCEEDED(hr)) hr = d->Init(host, settings.port, user, password);
      return FAILED(hr) ? hr : Give(d, out);
    }
    case ProxyType_HttpsConnect: {
      KVET::CComPtr<IHttpsDescriptor> d;
      hr = Make(CLSID_HttpsDescriptor, IID_IHttpsDescriptor, &d);
      if (SUCCEEDED(hr)) hr = d->Init(host, settings.port, user, password, nullptr);
      return FAILED(hr) ? hr : Give(d, out);
    }
    case ProxyType_HttpTunnel:
      return TunnelChain(settings, tunnelHost, tunnelPort, flags, out);
    // Types without a case, ProxyType_None among them, are not an error: *out stays null.
    default:
      return S_FALSE;
  }
}

uint8_t ComputeMultiConnLevel(uint32_t sessionFlags) {
  // Flag 0x8 wins over 0x800, so 0x808 gives 1; 0x820 gives 2 with the top bit, 0x82.
  uint8_t level = (sessionFlags & 0x8) ? 1 : (sessionFlags & 0x800) ? 2 : 0;
  if (sessionFlags & 0x20) level |= 0x80;
  return level;
}
