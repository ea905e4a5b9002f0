// ZOLT::TProxyConfig (CLSID_ProxyConfig): one proxy configuration for connections to the
// service (a proxy setting, the tunnel server, the service port), set by the caller,
// chosen at once from the system's proxies, or found by trial connections: framing
// streams to the service, direct and through every known proxy and the tunnel, all at
// once; once every trial has ended the most preferred one that reached the service (the
// one started first) is kept. Only a trial that reached the server's sign-on counts.
//
// A released object disconnects its trials first (none reports later), and a trial's
// stream stays alive while its own notice runs.
//
// Threads: the thread that uses it; the trials report there. Contract:
// interfaces/net_proxy_config.h.
#ifndef CORE_NET_PROXY_CONFIG_H
#define CORE_NET_PROXY_CONFIG_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/net/proxy_settings.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_proxy_config.h"
#include "interfaces/session_girt.h"
#include "runtime/typed_containers.h"

namespace ZOLT {

// Fills the system's HTTP, HTTPS and SOCKS proxy settings, marking each present that
// the system has. This platform keeps none: 1, all three left not present.
HRESULT ReadSystemProxySettings(SProxySettings* http, SProxySettings* https,
                                SProxySettings* socks);

class TProxyConfig : public IProxyConfig,
                     public IGirtStreamOwner,
                     public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                     public KVET::CComCoClass<TProxyConfig, &CLSID_ProxyConfig> {
 public:
  KVET_BEGIN_COM_MAP(TProxyConfig)
  KVET_COM_INTERFACE_ENTRY(IProxyConfig)
  KVET_END_COM_MAP()

  static constexpr int32_t kDefaultPort = 5190;
  static constexpr int32_t kNoTrial = 0x7FFFFFFF;

  // Where the system's proxy settings come from (white-box tests put their own).
  using TSystemReader = HRESULT (*)(SProxySettings* http, SProxySettings* https,
                                    SProxySettings* socks);
  static void SetSystemReader(TSystemReader reader);

  virtual ~TProxyConfig();
  void FinalRelease();

  // IProxyConfig.
  HRESULT GetConfiguration(ProxyType* type, char16_t** host, int32_t* port, char16_t** user,
                           char16_t** password, int32_t* serverPort) override;
  HRESULT SetConfiguration(ProxyType type, const char16_t* host, int32_t port,
                           const char16_t* user, const char16_t* password,
                           int32_t serverPort) override;
  HRESULT GetUvtHostAndPort(char16_t** host, int32_t* port) override;
  HRESULT SetUvtHostAndPort(const char16_t* host, int32_t port) override;
  HRESULT DetectConfiguration(IProxyConfigRequestor* requestor, const char16_t* host,
                              int32_t port, ProxyConfigFlags flags, IUnknown* context) override;
  HRESULT GetProxyDescriptor(IProxyDescriptor** descriptor, int32_t* serverPort) override;

  // IGirtStreamOwner: the trials.
  HRESULT OnConnect(IGirtStream* stream, IBuffer* signOn) override;
  HRESULT OnDisconnect(IGirtStream* stream, IBuffer* reason, IError* error) override;
  HRESULT ProcessData(IGirtStream* stream, IBuffer* payload) override;

 private:
  // One trial connection.
  struct STrial : public QUIB::TQuibAllocated {
    KVET::CComPtr<IGirtStream> stream;
    int32_t serverPort = 0;
    SProxySettings settings;
    int32_t index = 0;
    bool reached = false;
  };

  void ChooseWithoutTrials(const SProxySettings& http, const SProxySettings& https,
                           const SProxySettings& socks, int32_t port);
  HRESULT StartTrials(const char16_t* host, int32_t port, const SProxySettings& http,
                      const SProxySettings& https, const SProxySettings& socks);
  void AttemptConnect(const char16_t* host, int32_t port, const SProxySettings& settings);
  STrial* FindTrial(IGirtStream* stream, QUIB::POSITION* at);
  HRESULT HandleResult(IGirtStream* stream, IError* error);
  void DropTrials();

  bool m_detecting = false;
  bool m_configured = false;
  QUIB::TBstr m_tunnelHost;
  int32_t m_tunnelPort = 0;
  SProxySettings m_settings;
  int32_t m_serverPort = 0;
  KVET::CComPtr<IProxyConfigRequestor> m_requestor;
  KVET::CComPtr<IUnknown> m_context;
  QUIB::TTypedPtrList<STrial*> m_trials;
  int32_t m_bestIndex = -1;
  int32_t m_flags = 0;
};

}  // namespace ZOLT

#endif  // CORE_NET_PROXY_CONFIG_H
