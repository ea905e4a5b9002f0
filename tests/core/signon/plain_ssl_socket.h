// A stand-in for the SSL socket class in sign-on tests: registered as the class object
// of CLSID_SslSocket, it makes sockets that answer ISslSocket but pass the bytes through
// a plain socket (CLSID_Socket), so a test can drive the variants that insist on SSL
// against the plain scripted server. It records the remote id the caller asked for.
//
// Used on the test's thread only; reference counted.
#ifndef TESTS_CORE_SIGNON_PLAIN_SSL_SOCKET_H
#define TESTS_CORE_SIGNON_PLAIN_SSL_SOCKET_H

#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_socket.h"
#include "interfaces/security_ssl.h"
#include "runtime/bstr.h"
#include "tests/core/signon/signon_doubles.h"

namespace SignonTest {

class TPlainSslSocket : public TDouble<ISslSocket, &IID_ISslSocket, &IID_ISocket> {
 public:
  explicit TPlainSslSocket(ISocket* inner, std::vector<std::string>* remoteIds)
      : m_inner(inner), m_remoteIds(remoteIds) {}

  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (out && (iid == IID_IInputStream || iid == IID_IOutputStream))
      return m_inner->QueryInterface(iid, out);
    return TDouble::QueryInterface(iid, out);
  }
  HRESULT SetOwner(ISocketOwner* owner) override { return m_inner->SetOwner(owner); }
  HRESULT Connect(const char16_t* host, int32_t port, const char16_t* local, uint32_t flags) override {
    return m_inner->Connect(host, port, local, flags);
  }
  HRESULT Close() override { return m_inner->Close(); }
  HRESULT GetLocalAddress(char16_t** host, int32_t* port) override {
    return m_inner->GetLocalAddress(host, port);
  }
  HRESULT GetRemoteAddress(char16_t** host, int32_t* port) override {
    return m_inner->GetRemoteAddress(host, port);
  }
  HRESULT SetNoDelay(bool on) override { return m_inner->SetNoDelay(on); }
  HRESULT Init(ISslControl*, IProxyDescriptor*) override { return S_OK; }
  HRESULT SetRemoteId(const char16_t* name, const char16_t*) override {
    QUIB::TBstr text(name ? name : u"");
    const char* utf8 = text.GetEncodedString(u"utf-8");
    m_remoteIds->push_back(utf8 ? utf8 : "");
    return S_OK;
  }

 private:
  KVET::CComPtr<ISocket> m_inner;
  std::vector<std::string>* m_remoteIds;
};

class TPlainSslSocketFactory : public TDouble<IClassFactory, &IID_IClassFactory> {
 public:
  std::vector<std::string> remoteIds;  // one per socket made

  HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return E_INVALIDARG;
    KVET::CComPtr<ISocket> inner;
    HRESULT hr = DwemCreateSimpleInstance(CLSID_Socket, IID_ISocket, reinterpret_cast<void**>(&inner));
    if (FAILED(hr)) return hr;
    auto* socket = new TPlainSslSocket(inner, &remoteIds);
    hr = socket->QueryInterface(iid, out);
    socket->Release();
    return hr;
  }
  HRESULT LockServer(int) override { return S_OK; }
};

}  // namespace SignonTest

#endif  // TESTS_CORE_SIGNON_PLAIN_SSL_SOCKET_H
