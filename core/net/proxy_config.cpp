/*
 * Keeps one set of proxy settings and turns it into a descriptor on request. DetectConfiguration
 * fills it: without a host it picks from the system's settings at once, with one it starts a list
 * of trial streams. Each trial that ends passes through HandleResult, which ranks it by its index
 * and removes it; the call that empties the list clears m_detecting and informs the requestor.
 * While m_detecting is set, the settings can be neither read nor replaced.
 */
#include "core/net/proxy_config.h"

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/net/proxy_descriptor.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TProxyConfig)

HRESULT ReadSystemProxySettings(SProxySettings* /*http*/, SProxySettings* /*https*/,
                                SProxySettings* /*socks*/) {
  return S_FALSE;
}

namespace {

TProxyConfig::TSystemReader g_systemReader = ReadSystemProxySettings;

SProxySettings NotPresent(int32_t type) {
  SProxySettings settings;
  settings.type = type;
  settings.present = 0;
  return settings;
}

}  // namespace

void TProxyConfig::SetSystemReader(TSystemReader reader) {
  g_systemReader = reader ? reader : ReadSystemProxySettings;
}

TProxyConfig::~TProxyConfig() { DropTrials(); }

void TProxyConfig::FinalRelease() {
  DropTrials();
  m_requestor.Release();
  m_context.Release();
}

// Ends every trial without a report: the owner is cleared before the stream is
// disconnected.
void TProxyConfig::DropTrials() {
  while (!m_trials.IsEmpty()) {
    STrial* trial = m_trials.RemoveHead();
    trial->stream->SetOwner(nullptr);
    trial->stream->Disconnect(nullptr);
    delete trial;
  }
}

// ---- Configuration ----

HRESULT TProxyConfig::GetConfiguration(ProxyType* type, char16_t** host, int32_t* port,
                                       char16_t** user, char16_t** password,
                                       int32_t* serverPort) {
  if (m_detecting || !m_configured) return E_UNEXPECTED;
  if (host && FAILED(CopyText(m_settings.host, host))) return E_OUTOFMEMORY;
  if (user && FAILED(CopyText(m_settings.user, user))) return E_OUTOFMEMORY;
  if (password && FAILED(CopyText(m_settings.password, password))) return E_OUTOFMEMORY;
  if (type) *type = static_cast<ProxyType>(m_settings.type);
  if (port) *port = m_settings.port;
  if (serverPort) *serverPort = m_serverPort;
  return S_OK;
}

HRESULT TProxyConfig::SetConfiguration(ProxyType type, const char16_t* host, int32_t port,
                                       const char16_t* user, const char16_t* password,
                                       int32_t serverPort) {
  // Trials write to the same fields when they end and would overwrite the caller's values.
  if (m_detecting) return E_UNEXPECTED;
  m_settings.type = type;
  m_settings.SetConfiguration(host, port, user, password);
  m_serverPort = serverPort;
  m_configured = true;
  return S_OK;
}

HRESULT TProxyConfig::GetUvtHostAndPort(char16_t** host, int32_t* port) {
  if (host && FAILED(CopyText(m_tunnelHost, host))) return E_OUTOFMEMORY;
  if (port) *port = m_tunnelPort;
  return S_OK;
}

HRESULT TProxyConfig::SetUvtHostAndPort(const char16_t* host, int32_t port) {
  m_tunnelHost = host;
  m_tunnelPort = port == 0 ? 80 : port;
  return S_OK;
}

HRESULT TProxyConfig::GetProxyDescriptor(IProxyDescriptor** descriptor, int32_t* serverPort) {
  if (m_detecting || !m_configured) return E_UNEXPECTED;
  if (descriptor) {
    // m_flags comes from the latest DetectConfiguration, or is 0 if there was none, so the
    // descriptor is built under the same flags as the trials.
    HRESULT hr = KemoGetProxyDescriptor(m_settings, m_tunnelHost, m_tunnelPort, m_flags, descriptor);
    if (FAILED(hr)) return hr;
  }
  if (serverPort) *serverPort = m_serverPort;
  return S_OK;
}

// ---- Detection ----

HRESULT TProxyConfig::DetectConfiguration(IProxyConfigRequestor* requestor,
                                          const char16_t* host, int32_t port,
                                          ProxyConfigFlags flags, IUnknown* context) {
  const bool noHost = !host || !*host;
  // A requestor waits for a later report, which needs trials and therefore a host. With neither,
  // the choice is made within this call, and S_FALSE says that no report will follow.
  if (requestor && noHost) return E_INVALIDARG;
  if (m_detecting) return E_UNEXPECTED;
  m_flags = flags;
  if (port == 0) port = kDefaultPort;
  SProxySettings http = NotPresent(ProxyType_HttpTunnel);
  SProxySettings https = NotPresent(ProxyType_HttpsConnect);
  SProxySettings socks = NotPresent(ProxyType_Socks5);
  HRESULT hr = g_systemReader(&http, &https, &socks);
  if (FAILED(hr)) return hr;
  if (noHost) {
    ChooseWithoutTrials(http, https, socks, port);
    return S_FALSE;
  }
  hr = StartTrials(host, port, http, https, socks);
  if (FAILED(hr)) return hr;
  // Reached only with a trial in the list, so a failed start leaves the object free for another
  // attempt. kNoTrial is the largest int32_t, so the first trial to succeed beats it.
  m_bestIndex = kNoTrial;
  m_detecting = true;
  m_requestor = requestor;
  m_context = context;
  return S_OK;
}

void TProxyConfig::ChooseWithoutTrials(const SProxySettings& http, const SProxySettings& https,
                                       const SProxySettings& socks, int32_t port) {
  // SOCKS wins whatever the flags say. The flag only decides between HTTP and HTTPS, and a present
  // proxy of the kind not asked for is passed over.
  const bool plainHttp = (m_flags & ProxyConfigFlags_HttpProxy) != 0;
  if (socks.present) {
    m_settings = socks;
  } else if (https.present && !plainHttp) {
    m_settings = https;
  } else if (http.present && plainHttp) {
    m_settings = http;
  } else {
    m_settings.type = ProxyType_None;
  }
  // Behind an HTTPS proxy the default port 5190 becomes 443, while 8080, for example, stays. The
  // other types keep the port as given.
  m_serverPort =
      m_settings.type == ProxyType_HttpsConnect && port == kDefaultPort ? 443 : port;
  m_configured = true;
}

// Every way, most preferred first: direct, the other direct ports, the system's SOCKS
// proxy as SOCKS5 and SOCKS4, its HTTPS proxy, the tunnel alone, the tunnel behind its
// HTTP proxy.
HRESULT TProxyConfig::StartTrials(const char16_t* host, int32_t port, const SProxySettings& http,
                                  const SProxySettings& https, const SProxySettings& socks) {
  const SProxySettings direct = NotPresent(ProxyType_None);
  AttemptConnect(host, port, direct);
  // Port 5190 gives four direct trials, with indexes 0 to 3 if all of them start; another port
  // gives one.
  if (port == kDefaultPort) {
    for (int32_t other : {443, 143, 80}) AttemptConnect(host, other, direct);
  }
  if (socks.present) {
    SProxySettings socks5 = socks;
    socks5.type = ProxyType_Socks5;
    AttemptConnect(host, port, socks5);
    SProxySettings socks4 = socks;
    socks4.type = ProxyType_Socks4;
    AttemptConnect(host, port, socks4);
  }
  if (https.present) AttemptConnect(host, 443, https);
  AttemptConnect(host, port, NotPresent(ProxyType_HttpTunnel));
  if (http.present) {
    SProxySettings behind = http;
    behind.type = ProxyType_HttpTunnel;
    AttemptConnect(host, port, behind);
  }
  return m_trials.IsEmpty() ? E_FAIL : S_OK;
}

// A trial that cannot be started is skipped.
void TProxyConfig::AttemptConnect(const char16_t* host, int32_t port,
                                  const SProxySettings& settings) {
  KVET::CComPtr<IProxyDescriptor> descriptor;
  if (FAILED(KemoGetProxyDescriptor(settings, m_tunnelHost, m_tunnelPort, m_flags, &descriptor)))
    return;
  KVET::CComPtr<IGirtStream> stream;
  if (FAILED(DwemCreateSimpleInstance(CLSID_GirtStream, IID_IGirtStream,
                                      reinterpret_cast<void**>(&stream))))
    return;
  auto* trial = new STrial;
  if (!trial) return;
  trial->stream = stream;
  trial->serverPort = port;
  trial->settings = settings;
  // The list length serves as the rank: trials are added in order of preference and a skipped one
  // takes no number, so a lower index is the preferred way.
  trial->index = m_trials.GetCount();
  stream->SetOwner(this);
  const uint32_t connectFlags = static_cast<uint32_t>(m_flags) & ProxyConfigFlags_WaitForPeer;
  if (FAILED(stream->Connect(host, port, descriptor, nullptr, connectFlags, nullptr)) ||
      !m_trials.AddTail(trial)) {
    stream->SetOwner(nullptr);
    delete trial;
  }
}

TProxyConfig::STrial* TProxyConfig::FindTrial(IGirtStream* stream, QUIB::POSITION* at) {
  for (QUIB::POSITION pos = m_trials.GetHeadPosition(); pos;) {
    QUIB::POSITION here = pos;
    STrial* trial = m_trials.GetNext(pos);
    if (trial->stream.Get() == stream) {
      if (at) *at = here;
      return trial;
    }
  }
  return nullptr;
}

// The trial reached the server: it has done its work and signs off at once (which
// reports its end from inside Disconnect).
HRESULT TProxyConfig::OnConnect(IGirtStream* stream, IBuffer* /*signOn*/) {
  STrial* trial = FindTrial(stream, nullptr);
  if (!trial) return S_OK;
  // Must be set before Disconnect, whose nested OnDisconnect reads it and deletes the trial; trial
  // must not be used after that call. The two references keep the stream and this object alive
  // through it.
  trial->reached = true;
  KVET::CComPtr<IGirtStream> keep(stream);
  KVET::CComPtr<IProxyConfig> hold(this);
  stream->Disconnect(nullptr);
  return S_OK;
}

HRESULT TProxyConfig::OnDisconnect(IGirtStream* stream, IBuffer* /*reason*/, IError* error) {
  // HandleResult deletes the trial, and with it a reference to the stream that is calling, and the
  // requestor may release this object; both are held until the return.
  KVET::CComPtr<IGirtStream> keep(stream);
  KVET::CComPtr<IProxyConfig> hold(this);
  return HandleResult(stream, error);
}

HRESULT TProxyConfig::ProcessData(IGirtStream* /*stream*/, IBuffer* /*payload*/) { return S_OK; }

HRESULT TProxyConfig::HandleResult(IGirtStream* stream, IError* error) {
  QUIB::POSITION at = nullptr;
  STrial* trial = FindTrial(stream, &at);
  if (!trial) return E_UNEXPECTED;
  // Trials end in any order. If index 4 succeeds first it is kept; index 1 then replaces it, and
  // index 2 after that changes nothing. A trial that ended with an error or without reaching the
  // server does not count.
  if (!error && trial->reached && trial->index < m_bestIndex) {
    m_settings = trial->settings;
    m_serverPort = trial->serverPort;
    m_bestIndex = trial->index;
  }
  m_trials.RemoveAt(at);
  trial->stream->SetOwner(nullptr);
  delete trial;
  if (!m_trials.IsEmpty()) return S_OK;
  m_configured = true;
  // The state is settled before the callback, and requestor and context are moved into locals, so
  // the requestor can start a new detection from inside its report.
  m_detecting = false;
  KVET::CComPtr<IProxyConfigRequestor> requestor;
  KVET::CComPtr<IUnknown> context;
  requestor.Attach(m_requestor.Detach());
  context.Attach(m_context.Detach());
  if (!requestor) return S_OK;
  if (m_bestIndex != kNoTrial) {
    requestor->OnDetectionSucceeded(this, context);
  } else {
    // The error passed on is that of the trial that ended last; those of earlier trials are not
    // kept.
    requestor->OnDetectionFailed(this, context, error);
  }
  return S_OK;
}

}  // namespace ZOLT
