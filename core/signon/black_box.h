// ZOLT::TBlackBox (CLSID_BlackBox): the login-host secure channel. A client handshake
// with RSA key exchange over "Wh"/"Wk" packets (hello, the server's certificate checked
// against the configured root, key exchange, keyless Finished MACs both ways), then
// packets wrapped by TBlackBoxKeys and sent and received as "Wc"-style fragments of at
// most 1019 bytes. The contract is in interfaces/signon_black_box.h. Everything runs on
// the owner's thread.
#ifndef CORE_SIGNON_BLACK_BOX_H
#define CORE_SIGNON_BLACK_BOX_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/signon/black_box_der.h"
#include "core/signon/black_box_keys.h"
#include "interfaces/class_ids.h"
#include "interfaces/security_x509.h"
#include "interfaces/signon_black_box.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TBlackBox : public IBlackBox,
                  public IBlackBoxInternal,
                  public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                  public KVET::CComCoClass<TBlackBox, &CLSID_BlackBox> {
 public:
  KVET_BEGIN_COM_MAP(TBlackBox)
  KVET_COM_INTERFACE_ENTRY(IBlackBox)
  KVET_COM_INTERFACE_ENTRY(IBlackBoxInternal)
  KVET_END_COM_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

  // IBlackBox
  HRESULT SetOwner(IBlackBoxOwner* owner) override;
  HRESULT StartHandshake() override;
  HRESULT SendSecurePacket(unsigned short firstToken, unsigned short nextToken, unsigned short token,
                           IBuffer* data) override;
  HRESULT ProcessPacket(unsigned short token, IBuffer* packet) override;

  // IBlackBoxInternal
  HRESULT Restart(IBlackBoxOwner* owner) override;

 private:
  enum EState { kIdle = 0, kHelloSent, kHelloReceived, kCertificateAccepted, kFinishedSent, kEstablished };

  HRESULT InstallRoot();
  void Reset(IBlackBoxOwner* owner);

  // Handshake.
  HRESULT SendHandshakeMessage(uint8_t type, const uint8_t* body, int32_t size, bool flush);
  HRESULT FlushHandshake();
  HRESULT SendClientHello();
  HRESULT HandleHandshakeData(IBuffer* packet);
  HRESULT HandleHandshakeMessage(uint8_t type, const uint8_t* body, int32_t size);
  HRESULT HandleServerHello(const uint8_t* body, int32_t size);
  HRESULT HandleCertificate(const uint8_t* body, int32_t size);
  HRESULT AcceptServerCertificate(IX509Certificate* certificate, const uint8_t* der, int32_t size);
  HRESULT HandleServerHelloDone();
  HRESULT SendClientKeyExchange();
  HRESULT SendClientFinished();
  HRESULT HandleServerFinished(const uint8_t* body, int32_t size);
  // Level 2 from the server: reported; true when it was reported.
  HRESULT HandleServerAlert(const uint8_t* body, int32_t size, bool* reported);
  void FailHandshake(HRESULT failure);
  void ReportHandshakeError(uint8_t description);

  // Wrapped packets.
  HRESULT HandleWrappedData(IBuffer* packet);
  HRESULT DeliverReassembled();
  bool SequenceAccepted(uint32_t sequence) const;
  HRESULT SendWrappedData(unsigned short token, const uint8_t* fragment, int32_t size, bool more);

  // The trusted root: its subject name, certificate and DER bytes (none when unset).
  QUIB::TBstr m_rootName;
  KVET::CComPtr<IX509Certificate> m_root;
  KVET::CComPtr<IBuffer> m_rootDer;

  EState m_state = kIdle;
  TByteSink m_pending;   // handshake output not yet sent
  TByteSink m_messages;  // every handshake message so far, whole, for the Finished MACs
  const SBlackBoxSuite* m_suite = nullptr;
  KVET::CComPtr<IBuffer> m_serverKey;  // the server certificate's SubjectPublicKeyInfo
  uint8_t m_clientRandom[kBlackBoxRandomSize] = {};
  uint8_t m_serverRandom[kBlackBoxRandomSize] = {};
  uint8_t m_masterSecret[kBlackBoxSecretSize] = {};
  TBlackBoxKeys m_keys;
  uint16_t m_counter = 0;  // fragments' packet counter, 0 to 0x7FFF
  uint32_t m_lastSequence = 0;  // of the last record received
  IBlackBoxOwner* m_owner = nullptr;
  TByteSink m_reassembly;
  TByteSink m_wrapped;  // the outgoing wrapped packet
};

}  // namespace ZOLT

#endif  // CORE_SIGNON_BLACK_BOX_H
