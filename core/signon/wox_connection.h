// ZOLT::TWoxConnection (CLSID_WoxConnection): the transport of the login-host session.
// Packets travel as GIRT data frames; in YIR mode the connection also answers the
// host's session control (identify, configure, session token, pause/resume, redirect)
// and, after a broken TCP connection with a ticket held, reconnects through its
// auto-retry, presents token and ticket and retransmits what the host missed from the
// broken stream. Packets sent while paused or reconnecting are queued. The contract is
// in interfaces/signon_wox.h. Everything runs on the owner's thread.
#ifndef CORE_SIGNON_WOX_CONNECTION_H
#define CORE_SIGNON_WOX_CONNECTION_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_retry.h"
#include "interfaces/session_girt.h"
#include "interfaces/signon_wox.h"
#include "runtime/bstr.h"
#include "runtime/ptr_array.h"

namespace ZOLT {

class TWoxConnection : public IWoxConnection,
                       public IGirtStreamOwner,
                       public IAutoRetryOwner,
                       public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                       public KVET::CComCoClass<TWoxConnection, &CLSID_WoxConnection> {
 public:
  KVET_BEGIN_COM_MAP(TWoxConnection)
  KVET_COM_INTERFACE_ENTRY(IWoxConnection)
  KVET_COM_INTERFACE_ENTRY(IGirtStreamOwner)
  KVET_COM_INTERFACE_ENTRY(IAutoRetryOwner)
  KVET_END_COM_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

  // IWoxConnection
  HRESULT SetOwner(IWoxConnectionOwner* owner) override;
  HRESULT Connect(const char16_t* host, int32_t port, IProxyDescriptor* proxy,
                  uint32_t flags) override;
  HRESULT Disconnect() override;
  HRESULT SendPacket(unsigned short token, IBuffer* payload) override;
  HRESULT GetLocalAddress(char16_t** host, int32_t* port) override;
  HRESULT GetRemoteAddress(char16_t** host, int32_t* port) override;
  HRESULT IsYIR() override;
  HRESULT SetTicket(IBuffer* ticket) override;
  HRESULT SetRetryTimeout(int32_t seconds) override;

  // IGirtStreamOwner
  HRESULT OnConnect(IGirtStream* stream, IBuffer* signOn) override;
  HRESULT OnDisconnect(IGirtStream* stream, IBuffer* reason, IError* error) override;
  HRESULT ProcessData(IGirtStream* stream, IBuffer* payload) override;

  // IAutoRetryOwner
  HRESULT OnRetry(IAutoRetry* retry, IUnknown* context) override;
  HRESULT OnTimeout(IAutoRetry* retry, IUnknown* context) override;

 private:
  HRESULT EstablishNewConnection();
  void DropStream(bool disconnect);
  // Connection commands (KEMO group 0x04F4 inside an "SX" packet).
  HRESULT ProcessYIRKemo(uint16_t type, IBuffer* data);
  HRESULT OnConfigureKemo(IBuffer* data);
  HRESULT ApplyConfigurationItem(IBuffer* item);
  HRESULT OnSessionKemo(IBuffer* data);
  HRESULT OnSessionToken(IBuffer* token);
  HRESULT OnRedirectKemo(const char16_t* target);
  HRESULT RetransmitData(uint16_t hostReceived);
  HRESULT Pause();
  HRESULT Resume();
  HRESULT SendIdentifyKemo();
  HRESULT SendTicketOnReconnect();
  HRESULT SendCommand(uint16_t type, IBuffer* data);
  void HandleAbnormalDisconnect();
  void ClearQueue();
  void Reset();
  void ResetAndNotify(IError* error);
  void ResetWithResult(HRESULT hr);
  void SetState(WoxState state, IError* error = nullptr);
  bool StateIs(WoxState a, WoxState b) const { return m_state == a || m_state == b; }

  WoxState m_state = WoxState_Offline;
  bool m_yir = false;
  bool m_retransmit = true;
  uint32_t m_flags = 0;
  QUIB::TBstr m_host;
  int32_t m_port = 0;
  // The name the SSL socket checks the certificate against: the host given to Connect
  // or named by a redirect, never the numeric address reconnects go to.
  QUIB::TBstr m_certificateName;
  KVET::CComPtr<IBuffer> m_ticket;
  bool m_hostClosing = false;
  KVET::CComPtr<IError> m_lastError;
  KVET::CComPtr<IGirtStream> m_stream;
  KVET::CComPtr<IProxyDescriptor> m_proxy;
  KVET::CComPtr<IBuffer> m_sessionToken;
  // Packets (token included) held while paused or reconnecting; each holds a reference.
  QUIB::TPtrArray m_queue;
  KVET::CComPtr<IAutoRetry> m_retry;
  KVET::CComPtr<IBuffer> m_signOnData;
  KVET::CComPtr<IGirtStream> m_previousStream;
  IWoxConnectionOwner* m_owner = nullptr;
};

}  // namespace ZOLT

#endif  // CORE_SIGNON_WOX_CONNECTION_H
