// A stand-in for the SSL socket class: registered as the class object of
// CLSID_SslSocket, it makes sockets that answer ISslSocket but pass the bytes through a
// plain socket (CLSID_Socket), so tests can drive code that insists on SSL against plain
// loopback peers. The owner hears the events with the stand-in as the socket. The
// factory records, per socket made, the remote id asked for and the control and proxy
// given to Init.
//
// Used on the test's thread only; reference counted (the creator holds the first one).
#ifndef TESTS_SUPPORT_PLAIN_SSL_SOCKET_H
#define TESTS_SUPPORT_PLAIN_SSL_SOCKET_H

#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_socket.h"
#include "interfaces/security_ssl.h"
#include "runtime/bstr.h"

namespace ZoltTest {

// What the factory saw for one socket.
struct SPlainSslRecord {
  ISslControl* control = nullptr;
  IProxyDescriptor* proxy = nullptr;
  bool initialised = false;
};

class TPlainSslSocket : public ISslSocket, public ISocketOwner {
 public:
  TPlainSslSocket(ISocket* inner, std::vector<std::string>* remoteIds,
                  std::vector<SPlainSslRecord>* records)
      : m_inner(inner), m_remoteIds(remoteIds), m_records(records), m_index(records->size()) {
    m_records->emplace_back();
  }
  TPlainSslSocket(const TPlainSslSocket&) = delete;
  TPlainSslSocket& operator=(const TPlainSslSocket&) = delete;

  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IInputStream || iid == IID_IOutputStream) return m_inner->QueryInterface(iid, out);
    if (iid == IID_IUnknown || iid == IID_ISocket || iid == IID_ISslSocket) {
      *out = static_cast<ISslSocket*>(this);
    } else if (iid == IID_ISocketOwner) {
      *out = static_cast<ISocketOwner*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override {
    const uint32_t left = --m_refs;
    if (left == 0) delete this;
    return left;
  }

  HRESULT SetOwner(ISocketOwner* owner) override {
    m_owner = owner;
    return m_inner->SetOwner(owner ? static_cast<ISocketOwner*>(this) : nullptr);
  }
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
  HRESULT Init(ISslControl* control, IProxyDescriptor* proxy) override {
    SPlainSslRecord& record = (*m_records)[m_index];
    record.control = control;
    record.proxy = proxy;
    record.initialised = true;
    return S_OK;
  }
  HRESULT SetRemoteId(const char16_t* name, const char16_t*) override {
    QUIB::TBstr text(name ? name : u"");
    const char* utf8 = text.GetEncodedString(u"utf-8");
    m_remoteIds->push_back(utf8 ? utf8 : "");
    return S_OK;
  }

  // The inner socket's events, relayed with this socket named.
  HRESULT OnConnectionEstablished(ISocket*) override {
    KVET::CComPtr<ISslSocket> self(this);
    return m_owner ? m_owner->OnConnectionEstablished(this) : S_OK;
  }
  HRESULT OnConnectionClosed(ISocket*, SocketStatus status) override {
    KVET::CComPtr<ISslSocket> self(this);
    return m_owner ? m_owner->OnConnectionClosed(this, status) : S_OK;
  }

 private:
  virtual ~TPlainSslSocket() { m_inner->SetOwner(nullptr); }

  KVET::CComPtr<ISocket> m_inner;
  ISocketOwner* m_owner = nullptr;
  std::vector<std::string>* m_remoteIds;
  std::vector<SPlainSslRecord>* m_records;
  size_t m_index;
  uint32_t m_refs = 1;
};

class TPlainSslSocketFactory : public IClassFactory {
 public:
  std::vector<std::string> remoteIds;    // one per SetRemoteId
  std::vector<SPlainSslRecord> records;  // one per socket made

  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
    *out = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override {
    const uint32_t left = --m_refs;
    if (left == 0) delete this;
    return left;
  }
  HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return E_INVALIDARG;
    KVET::CComPtr<ISocket> inner;
    HRESULT hr = DwemCreateSimpleInstance(CLSID_Socket, IID_ISocket, reinterpret_cast<void**>(&inner));
    if (FAILED(hr)) return hr;
    auto* socket = new TPlainSslSocket(inner, &remoteIds, &records);
    hr = socket->QueryInterface(iid, out);
    socket->Release();
    return hr;
  }
  HRESULT LockServer(int) override { return S_OK; }

 private:
  virtual ~TPlainSslSocketFactory() = default;
  uint32_t m_refs = 1;
};

}  // namespace ZoltTest

#endif  // TESTS_SUPPORT_PLAIN_SSL_SOCKET_H
