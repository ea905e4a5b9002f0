// ZOLT::TVyxRegistrar (CLSID_VyxRegistrar): creates a VYX account over a framed
// connection of its own (a GIRT stream to the registration host, family 0x17): the
// account data, optionally after an image challenge a person answers, and the outcome
// to the requestor. Answers IVyxRegistrar and IGirtStreamOwner; the stream is held
// while the exchange is open and holds the registrar raw.
//
// Threads: the thread that made it (the stream's owner thread) only; no locks.
#ifndef CORE_MESSAGING_VYX_REGISTRAR_H
#define CORE_MESSAGING_VYX_REGISTRAR_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/messaging_vyx.h"
#include "interfaces/session_girt.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TVyxRegistrar : public IVyxRegistrar,
                      public IGirtStreamOwner,
                      public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                      public KVET::CComCoClass<TVyxRegistrar, &CLSID_VyxRegistrar> {
 public:
  KVET_BEGIN_COM_MAP(TVyxRegistrar)
  KVET_COM_INTERFACE_ENTRY(IVyxRegistrar)
  KVET_COM_INTERFACE_ENTRY(IGirtStreamOwner)
  KVET_END_COM_MAP()

  TVyxRegistrar() = default;
  TVyxRegistrar(const TVyxRegistrar&) = delete;
  TVyxRegistrar& operator=(const TVyxRegistrar&) = delete;

  // Lets the stream go.
  void FinalRelease();

  // IVyxRegistrar (contract in interfaces/messaging_vyx.h). CreateAccount also gives
  // E_UNEXPECTED while an exchange is open.
  HRESULT Init(const char16_t* host, int32_t port, IProxyDescriptor* proxy) override;
  HRESULT CreateAccount(IVyxCreateAccountRequestor* requestor, IBuffer* accountData,
                        bool challengeRequired, IUnknown* context) override;
  HRESULT SendChallengeResponse(const char16_t* answer) override;

  // IGirtStreamOwner.
  HRESULT OnConnect(IGirtStream* stream, IBuffer* signOn) override;
  HRESULT OnDisconnect(IGirtStream* stream, IBuffer* reason, IError* error) override;
  HRESULT ProcessData(IGirtStream* stream, IBuffer* payload) override;

 private:
  HRESULT SendCreateAccount(const char16_t* answer);
  HRESULT SendCommand(uint16_t type, IBuffer* body);
  void HandleChallenge(IBuffer* payload);
  void HandleCreated(IBuffer* payload);
  void HandleError(IBuffer* payload);
  void Fail(ErrorCategory category, int32_t code);
  void Close();

  KVET::CComPtr<IVyxCreateAccountRequestor> m_requestor;
  KVET::CComPtr<IUnknown> m_context;
  KVET::CComPtr<IBuffer> m_accountData;
  bool m_challengeRequired = false;
  QUIB::TBstr m_host;
  int32_t m_port = 0;
  KVET::CComPtr<IProxyDescriptor> m_proxy;
  KVET::CComPtr<IGirtStream> m_stream;
  bool m_dataReceived = false;
};

}  // namespace ZOLT

#endif  // CORE_MESSAGING_VYX_REGISTRAR_H
