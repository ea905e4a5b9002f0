// Proxy hops for tests: TStubHop answers every descriptor operation with E_NOTIMPL but
// CreateSocket, which each hop makes its own; TPlainSocketHop's sockets are plain ones
// going straight to the destination, counted in `made`.
#ifndef TESTS_SUPPORT_STUB_HOPS_H
#define TESTS_SUPPORT_STUB_HOPS_H

#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_proxy.h"
#include "interfaces/net_socket.h"
#include "tests/support/fake_object.h"

namespace ZoltTest {

class TStubHop : public IProxyDescriptor {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IProxyDescriptor, static_cast<IProxyDescriptor*>(this)})
 public:
  virtual ~TStubHop() = default;
  HRESULT SetHostAndPort(const char16_t*, int32_t) override { return E_NOTIMPL; }
  HRESULT GetHostAndPort(char16_t**, int32_t*) override { return E_NOTIMPL; }
  HRESULT SetFlags(uint32_t) override { return E_NOTIMPL; }
  HRESULT GetFlags(uint32_t*) override { return E_NOTIMPL; }
  HRESULT SetUsername(const char16_t*) override { return E_NOTIMPL; }
  HRESULT GetUsername(char16_t**) override { return E_NOTIMPL; }
  HRESULT SetPassword(const char16_t*) override { return E_NOTIMPL; }
  HRESULT GetPassword(char16_t**) override { return E_NOTIMPL; }
  HRESULT SetProxy(IProxyDescriptor*) override { return E_NOTIMPL; }
  HRESULT GetProxy(IProxyDescriptor**) override { return E_NOTIMPL; }
  HRESULT CreateInitiator(IProxyInitiator**) override { return E_NOTIMPL; }
};

class TPlainSocketHop : public TStubHop {
 public:
  HRESULT CreateSocket(ISocket** socket) override {
    ++made;
    return DwemCreateSimpleInstance(CLSID_Socket, IID_ISocket, reinterpret_cast<void**>(socket));
  }
  int made = 0;
};

}  // namespace ZoltTest

#endif  // TESTS_SUPPORT_STUB_HOPS_H
