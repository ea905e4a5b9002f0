// ZOLT::TProxyDescriptorImpl<I>: the accessors that every kind of hop shares (host and
// port, flags, user name, password, the next hop) and the socket it makes, a proxied
// socket over the hop. I is the kind's own interface (ISocks4Descriptor, ...), which
// begins with IProxyDescriptor's operations; the kind adds its Init and its initiator.
//
// Threads: the thread that uses the descriptor. Passwords are kept as given and never
// logged. Contract: interfaces/net_proxy.h.
#ifndef CORE_NET_PROXY_DESCRIPTOR_H
#define CORE_NET_PROXY_DESCRIPTOR_H

#include "core/component/com_ptr.h"
#include "interfaces/net_proxy.h"
#include "runtime/bstr.h"

namespace ZOLT {

// A new proxied socket over hop, as ISocket; creation and Init failures as they came.
HRESULT CreateProxiedSocket(IProxyDescriptor* hop, ISocket** out);
// *out = a copy of text (null for an empty text); E_POINTER for a null out.
HRESULT CopyText(const QUIB::TBstr& text, char16_t** out);

template <class I>
class TProxyDescriptorImpl : public I {
 public:
  HRESULT SetHostAndPort(const char16_t* host, int32_t port) override {
    if (!host || !*host || port == 0) return E_INVALIDARG;
    m_host = host;
    m_port = port;
    return S_OK;
  }
  HRESULT GetHostAndPort(char16_t** host, int32_t* port) override {
    if (!host || !port) return E_POINTER;
    *port = m_port;
    return CopyText(m_host, host);
  }
  HRESULT SetFlags(uint32_t flags) override {
    m_flags = flags;
    return S_OK;
  }
  HRESULT GetFlags(uint32_t* flags) override {
    if (!flags) return E_POINTER;
    *flags = m_flags;
    return S_OK;
  }
  HRESULT SetUsername(const char16_t* user) override {
    m_user = user;
    return S_OK;
  }
  HRESULT GetUsername(char16_t** user) override { return CopyText(m_user, user); }
  HRESULT SetPassword(const char16_t* password) override {
    m_password = password;
    return S_OK;
  }
  HRESULT GetPassword(char16_t** password) override { return CopyText(m_password, password); }
  HRESULT SetProxy(IProxyDescriptor* next) override {
    m_next = next;
    return S_OK;
  }
  HRESULT GetProxy(IProxyDescriptor** next) override {
    if (!next) return E_POINTER;
    *next = m_next;
    if (*next) (*next)->AddRef();
    return S_OK;
  }
  HRESULT CreateSocket(ISocket** out) override { return CreateProxiedSocket(this, out); }

 protected:
  // What every kind's Init stores: the flags are set to flags.
  void Store(const char16_t* host, int32_t port, uint32_t flags) {
    m_host = host;
    m_port = port;
    m_flags = flags;
  }

  QUIB::TBstr m_host;
  int32_t m_port = 0;
  uint32_t m_flags = 0;
  KVET::CComPtr<IProxyDescriptor> m_next;
  QUIB::TBstr m_user;
  QUIB::TBstr m_password;
};

}  // namespace ZOLT

#endif  // CORE_NET_PROXY_DESCRIPTOR_H
