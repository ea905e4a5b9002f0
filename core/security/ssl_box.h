// ZOLT::TSslBox (CLSID_SslBox, the built-in engine behind the "ZoltSec" switch): an SSL
// 3.0 client between a lower stream pair (usually a socket's) and its user. The user
// writes plaintext into the box's IOutputStream and reads plaintext from its
// IInputStream; the box frames, protects and parses records on the lower streams and
// runs the client handshake (RSA key exchange, full or resumed from the process-wide
// session cache). Contract: ISslBox in interfaces/security_ssl.h.
//
// Records: at most 16384 plaintext bytes are sent per record; a received record whose
// fragment is longer than 2^14 + 2048 bytes, a MAC that does not match, an unknown
// content type, a short alert, application data before the handshake has completed or
// a fatal alert end the session with reason 1 (Error), without an alert. A handshake
// failure sends one fatal alert (10 for a message in the wrong state, 40 otherwise) and
// ends with the reason of its code. A ServerKeyExchange is refused (reason 4): only RSA
// suites with the certificate's key are offered. Secrets are wiped at every reset.
//
// A box without a session (idle, or after the session ended) drops what the peer
// still sends and reports nothing more until a new handshake starts.
//
// Threads: the thread whose queue delivers the lower streams' events; the user's
// notifications come from those events, from the box's own message queue, or at once
// when the box's own event makes them. The session cache is shared by the process.
#ifndef CORE_SECURITY_SSL_BOX_H
#define CORE_SECURITY_SSL_BOX_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/net/stream_impl.h"
#include "core/security/rsa_public_cipher.h"
#include "core/security/ssl_cipher_suites.h"
#include "core/security/ssl_mac.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_spool.h"
#include "interfaces/net_timer.h"
#include "interfaces/security_ssl.h"
#include "interfaces/security_x509.h"
#include "runtime/bstr.h"
#include "runtime/digest.h"

namespace ZOLT {

class TSslBox : public ISslBox,
                public IInputStreamOwner,
                public IOutputStreamOwner,
                public IMessageQueueOwner,
                public IInputStreamImpl,
                public IOutputStreamImpl,
                public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                public KVET::CComCoClass<TSslBox, &CLSID_SslBox> {
 public:
  KVET_BEGIN_COM_MAP(TSslBox)
  KVET_COM_INTERFACE_ENTRY(ISslBox)
  KVET_COM_INTERFACE_ENTRY(IInputStream)
  KVET_COM_INTERFACE_ENTRY(IOutputStream)
  KVET_COM_INTERFACE_ENTRY(IInputStreamOwner)
  KVET_COM_INTERFACE_ENTRY(IOutputStreamOwner)
  KVET_COM_INTERFACE_ENTRY(IMessageQueueOwner)
  KVET_END_COM_MAP()

  enum EState { kIdle = 0, kHelloSent = 1, kNewSession = 2, kCertified = 3, kKeysReady = 4, kEstablished = 5 };
  enum EContent : uint8_t { kChangeCipherSpec = 20, kAlert = 21, kHandshake = 22, kApplicationData = 23 };
  enum EHandshake : uint8_t {
    kHelloRequest = 0,
    kClientHello = 1,
    kServerHello = 2,
    kCertificate = 11,
    kServerKeyExchange = 12,
    kCertificateRequest = 13,
    kServerHelloDone = 14,
    kClientKeyExchange = 16,
    kFinished = 20
  };
  static constexpr int kMaxPlainRecord = 16384;
  static constexpr int kMaxFragment = 16384 + 2048;
  static constexpr int kReadPiece = 512;

  TSslBox() = default;
  ~TSslBox();
  TSslBox(const TSslBox&) = delete;
  TSslBox& operator=(const TSslBox&) = delete;
  void FinalRelease();
  // Module end empties the session cache.
  static void ObjectMain(bool starting);

  // ISslBox.
  HRESULT Init(SslBoxMode mode, IX509Certificate* certificate, uint32_t options,
               ISslControl* control) override;
  HRESULT SetOwner(ISslBoxOwner* owner) override;
  HRESULT GetMode(SslBoxMode* mode) override;
  HRESULT AttachStreams(IInputStream* input, IOutputStream* output) override;
  HRESULT StartHandshake(const char16_t* peerName, const char16_t* sessionKey,
                         const char16_t* alternativeName) override;
  HRESULT Close() override;

  // The user side.
  using IInputStreamImpl::SetOwner;
  using IOutputStreamImpl::SetOwner;
  HRESULT InternalRead(int32_t size, uint8_t* data, int32_t* read) override;
  HRESULT InternalWrite(int32_t size, const uint8_t* data, int32_t* written) override;

  // The lower streams and the own queue.
  HRESULT OnDataAvailable(IInputStream* stream, IUnknown* cookie) override;
  HRESULT OnClosed(IInputStream* stream, IUnknown* cookie) override;
  HRESULT OnReadyForData(IOutputStream* stream, IUnknown* cookie) override;
  HRESULT OnClosed(IOutputStream* stream, IUnknown* cookie) override;
  HRESULT OnMessage(IMessageQueue* queue, IUnknown* item) override;

  // The close reason of a handshake failure code, and the alert it sends.
  static SessionCloseReason ReasonOfFailure(HRESULT code);

 private:
  // A growable byte array (runtime allocator), its bytes wiped when freed.
  struct TBytes {
    uint8_t* data = nullptr;
    int32_t size = 0;
    int32_t capacity = 0;
    int32_t cursor = 0;
    ~TBytes() { Free(); }
    bool Reserve(int32_t n);
    bool Append(const uint8_t* bytes, int32_t n);
    void Consume(int32_t n);  // drops n bytes from the front
    void Free();
  };

  // Record layer (ssl_box.cpp).
  HRESULT SendRecord(EContent type, const uint8_t* fragment, int32_t size);
  HRESULT SendAlert(uint8_t level, uint8_t description);
  HRESULT SendApplicationData(const uint8_t* data, int32_t size);
  HRESULT SendChangeCipherSpec();
  bool ReceiveRecords();
  void DropIdleInput();
  HRESULT HandleRecord(uint8_t type, uint8_t* fragment, int32_t size);
  HRESULT Unprotect(uint8_t type, uint8_t* fragment, int32_t* size);
  HRESULT HandleChangeCipherSpecRecord(const uint8_t* fragment, int32_t size);
  HRESULT HandleAlertRecord(const uint8_t* fragment, int32_t size);
  HRESULT HandleApplicationDataRecord(const uint8_t* fragment, int32_t size);
  void Reset();
  void ResetAndNotify(SessionCloseReason reason);
  void PostMessage(IUnknown* item);
  void FireDataAvailable();

  // Handshake (ssl_box_handshake.cpp).
  HRESULT SendClientHello();
  HRESULT SendHandshakeMessage(EHandshake type, const uint8_t* body, int32_t size);
  HRESULT HandleHandshakeRecord(const uint8_t* fragment, int32_t size);
  HRESULT HandleHandshakeMessage(uint8_t type, const uint8_t* message, int32_t size);
  HRESULT HandleServerHello(const uint8_t* body, int32_t size);
  HRESULT HandleServerCertificate(const uint8_t* body, int32_t size);
  HRESULT JudgeCertificate(IX509Certificate* certificate);
  HRESULT HandleServerKeyExchange();
  HRESULT HandleServerCertificateRequest(const uint8_t* body, int32_t size);
  HRESULT HandleServerHelloDone();
  HRESULT HandleServerFinished(const uint8_t* body, int32_t size);
  HRESULT SendClientKeyExchange();
  HRESULT SendClientFinished();
  void GenerateData(const uint8_t* secret, int secretSize, const uint8_t* a, const uint8_t* b,
                    uint8_t* out, int n);
  HRESULT GenerateSessionKeys();
  void GetHandshakeMacs(const char* sender, uint8_t* md5, uint8_t* sha);
  void AddToHandshakeHashes(const uint8_t* message, int32_t size);
  void HandshakeComplete();
  void DropKeys();

  int m_state = kIdle;
  QUIB::TBstr m_peerName;
  QUIB::TBstr m_sessionKey;
  bool m_resumed = false;
  int m_sessionIdLength = 0;
  uint8_t m_sessionId[32] = {};
  uint8_t m_clientRandom[32] = {};
  uint8_t m_serverRandom[32] = {};
  uint8_t m_masterSecret[48] = {};
  const SSslCipherSuite* m_suite = nullptr;
  TRsaPublicCipher* m_serverKey = nullptr;
  TSslMac* m_pendingWriteMac = nullptr;
  TSslMac* m_pendingReadMac = nullptr;
  QUIB::TCipher* m_pendingWriteCipher = nullptr;
  QUIB::TCipher* m_pendingReadCipher = nullptr;
  TSslMac* m_writeMac = nullptr;
  TSslMac* m_readMac = nullptr;
  QUIB::TCipher* m_writeCipher = nullptr;
  QUIB::TCipher* m_readCipher = nullptr;
  uint32_t m_writeSequence = 0;
  uint32_t m_readSequence = 0;
  bool m_closeNotifyReceived = false;
  // Running hashes of the handshake messages (the Finished hashes continue copies).
  QUIB::TMd5Digest m_handshakeMd5;
  QUIB::TShaDigest m_handshakeSha;
  TBytes m_received;  // lower-stream bytes not yet handled as records
  TBytes m_pending;   // decrypted application data; cursor at the next unread byte
  TBytes m_scratch;   // the record being built for sending
  ISslControl* m_control = nullptr;
  ISslBoxOwner* m_owner = nullptr;
  KVET::CComPtr<IInputStream> m_input;
  KVET::CComPtr<IBufferSpool> m_spool;
  bool m_dataPosted = false;
  bool m_closePending = false;
  uint32_t m_generation = 0;  // counts resets, so a loop notices one made under it
  KVET::CComPtr<IMessageQueue> m_queue;
};

}  // namespace ZOLT

#endif  // CORE_SECURITY_SSL_BOX_H
