// ZOLT::IServiceOwnerImpl: the default handlers of IServiceOwner for managers that need
// no more. Every notice answers 0 (so start-up and shut-down complete at once), the
// protocol range is 1..1, the chosen version is kept (ProtocolVersion()), and the
// implementation info is tool 16, version 5982. A manager derives from it, overrides
// what it handles, and answers IServiceOwner in its interface map.
//
// Threads: the manager's (the session's) thread, like the service that calls it.
#ifndef CORE_SESSION_SERVICE_OWNER_IMPL_H
#define CORE_SESSION_SERVICE_OWNER_IMPL_H

#include "interfaces/session_service.h"

namespace ZOLT {

class IServiceOwnerImpl : public IServiceOwner {
 public:
  HRESULT OnStartup(IService*, bool) override { return S_OK; }
  HRESULT OnFinalStartup(IService*, bool) override { return S_OK; }
  HRESULT OnShutdown(IService*) override { return S_OK; }
  HRESULT OnKemoArrival(IService*, uint16_t, IBuffer*, uint16_t, IUnknown*, bool) override {
    return S_OK;
  }
  HRESULT OnTimeout(IService*, uint16_t, IUnknown*) override { return S_OK; }
  HRESULT OnStateChange(IService*, ConnectionState, IError*) override { return S_OK; }
  HRESULT GetSupportedProtocolVersions(int32_t* lowest, int32_t* highest) override {
    if (!lowest || !highest) return E_POINTER;
    *lowest = 1;
    *highest = 1;
    return S_OK;
  }
  HRESULT UseProtocolVersion(int32_t version) override {
    m_protocolVersion = version;
    return S_OK;
  }
  HRESULT GetImplementationInfo(int32_t* toolId, int32_t* toolVersion) override {
    if (!toolId || !toolVersion) return E_POINTER;
    *toolId = 16;
    *toolVersion = 5982;
    return S_OK;
  }
  HRESULT OnConnect() override { return S_OK; }

  int32_t ProtocolVersion() const { return m_protocolVersion; }

 private:
  int32_t m_protocolVersion = 0;
};

}  // namespace ZOLT

#endif  // CORE_SESSION_SERVICE_OWNER_IMPL_H
