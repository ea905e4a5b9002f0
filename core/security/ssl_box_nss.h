// ZOLT::TSslBoxNss (CLSID_SslBox, the default class): a TLS engine, client or server,
// that runs NSS's SSL layer over a lower stream pair (usually a socket's). NSS does the
// protocol; the box gives it a bottom I/O layer whose receive and send go to the lower
// streams, and drives the handshake whenever they report data or room. The user
// writes plaintext into the box's IOutputStream and reads it from its IInputStream.
// Contract: ISslBox in interfaces/security_ssl.h.
//
// Versions: TLS 1.2 and 1.3 only. A client checks the server's certificate and name
// (the control, when given, has the last word); a server presents its certificate and,
// with option bit 0, requires one from the client. Handshake failures end in one
// OnSessionClosed with the reason NSS's error maps to. A box is attached to one
// connection at a time: again only after Close.
//
// Creation fails with E_FAIL until the NSS engine is initialised (nss_impl.h).
// Threads: the thread whose queue delivers the lower streams' events; NSS calls the
// I/O layer and the hooks from inside the box's own calls. User notifications come
// from those events or one dispatch later from the box's own message queue.
#ifndef CORE_SECURITY_SSL_BOX_NSS_H
#define CORE_SECURITY_SSL_BOX_NSS_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/net/stream_impl.h"
#include "core/security/nss_binding.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_timer.h"
#include "interfaces/security_ssl.h"
#include "interfaces/security_x509.h"

namespace ZOLT {

class TSslBoxNss : public ISslBox,
                   public IInputStreamOwner,
                   public IOutputStreamOwner,
                   public IMessageQueueOwner,
                   public IInputStreamImpl,
                   public IOutputStreamImpl,
                   public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                   public KVET::CComCoClass<TSslBoxNss, &CLSID_SslBox> {
 public:
  KVET_BEGIN_COM_MAP(TSslBoxNss)
  KVET_COM_INTERFACE_ENTRY(ISslBox)
  KVET_COM_INTERFACE_ENTRY(IInputStream)
  KVET_COM_INTERFACE_ENTRY(IOutputStream)
  KVET_COM_INTERFACE_ENTRY(IInputStreamOwner)
  KVET_COM_INTERFACE_ENTRY(IOutputStreamOwner)
  KVET_COM_INTERFACE_ENTRY(IMessageQueueOwner)
  KVET_END_COM_MAP()

  // Option bit 0 of Init: a server requires a client certificate.
  static constexpr uint32_t kRequireClientCertificate = 1;

  TSslBoxNss() = default;
  ~TSslBoxNss();
  TSslBoxNss(const TSslBoxNss&) = delete;
  TSslBoxNss& operator=(const TSslBoxNss&) = delete;
  HRESULT FinalConstruct();
  void FinalRelease();

  // ISslBox. Init keeps the certificate (held: the server's, or the client's offered
  // when a server asks) and the control (raw); 0 for every mode. AttachStreams:
  // E_POINTER for a null stream, E_UNEXPECTED while attached (Close first), E_FAIL
  // when NSS refuses the socket or a server has no certificate with its private key in
  // the store. StartHandshake: client only, after AttachStreams and before the session
  // is established (else E_UNEXPECTED); E_FAIL when NSS refuses.
  HRESULT Init(SslBoxMode mode, IX509Certificate* certificate, uint32_t options,
               ISslControl* control) override;
  HRESULT SetOwner(ISslBoxOwner* owner) override;
  HRESULT GetMode(SslBoxMode* mode) override;
  HRESULT AttachStreams(IInputStream* input, IOutputStream* output) override;
  HRESULT StartHandshake(const char16_t* peerName, const char16_t* sessionKey,
                         const char16_t* alternativeName) override;
  HRESULT Close() override;

  // The user side. A read that leaves more plaintext posts a data-available notice; the
  // peer's close reaches the input owner after the last byte has been read.
  using IInputStreamImpl::SetOwner;
  using IOutputStreamImpl::SetOwner;
  HRESULT Read(int32_t size, uint8_t* data, int32_t* read) override;
  HRESULT InternalRead(int32_t size, uint8_t* data, int32_t* read) override;
  HRESULT InternalWrite(int32_t size, const uint8_t* data, int32_t* written) override;

  // The lower streams and the own queue.
  HRESULT OnDataAvailable(IInputStream* stream, IUnknown* cookie) override;
  HRESULT OnClosed(IInputStream* stream, IUnknown* cookie) override;
  HRESULT OnReadyForData(IOutputStream* stream, IUnknown* cookie) override;
  HRESULT OnClosed(IOutputStream* stream, IUnknown* cookie) override;
  HRESULT OnMessage(IMessageQueue* queue, IUnknown* item) override;

  // The close reason of an NSS handshake error.
  static SessionCloseReason ReasonOfError(PRErrorCode error);

  // The I/O layer under NSS (ssl_box_nss_io.cpp): receive and send through the lower
  // streams; the table's other entries fail with NSPR's invalid-method error.
  static const PRIOMethods kIoMethods;
  PRInt32 OnRecv(void* buffer, PRInt32 amount);
  PRInt32 OnSend(const void* buffer, PRInt32 amount);

 private:
  HRESULT ConfigureClient();
  HRESULT ConfigureServer();
  HRESULT GetCertAndPrivateKey(CERTCertificate** certificate, SECKEYPrivateKey** key);
  static SECStatus OnGetClientAuthData(void* box, PRFileDesc* socket, CERTDistNames* caNames,
                                       CERTCertificate** certificate, SECKEYPrivateKey** key);
  static SECStatus OnAuthCertificate(void* box, PRFileDesc* socket, PRBool checkSignature, PRBool isServer);
  HRESULT InternalDataAvailable();
  // Runs the handshake on; true once the session is established (now or before).
  bool DriveHandshake();
  void FireEstablished();
  void FireSessionClosed(SessionCloseReason reason);
  // The input owner's OnClosed, once.
  void TellInputClosed();
  void SetInputClosed() { FireSessionClosed(SessionCloseReason_OK); }
  void Reset();
  void Post(IUnknown* item);

  PRFileDesc m_layer{};            // the bottom I/O layer NSS's socket is stacked on
  PRFileDesc* m_socket = nullptr;  // the NSS socket (the top of m_layer's stack)
  SslBoxMode m_mode = SslBoxMode_Client;
  KVET::CComPtr<IX509Certificate> m_certificate;
  uint32_t m_options = 0;
  KVET::CComPtr<IInputStream> m_input;
  KVET::CComPtr<IOutputStream> m_output;
  ISslControl* m_control = nullptr;
  ISslBoxOwner* m_owner = nullptr;
  bool m_established = false;
  bool m_lowerMayHaveData = false;  // the lower input has not been read empty since it last reported data
  bool m_dataPosted = false;        // a data-available notice is outstanding
  bool m_closePending = false;      // the lower input closed before the user read everything
  bool m_closeReported = false;     // the session's end has been reported
  bool m_inputCloseTold = false;    // the input owner has been told of the end
  KVET::CComPtr<IMessageQueue> m_queue;
};

}  // namespace ZOLT

#endif  // CORE_SECURITY_SSL_BOX_NSS_H
