/*
 * Runs TLS 1.2 and 1.3 through NSS over a pair of lower streams and gives the user a plaintext
 * input and output stream. AttachStreams builds an NSS socket on a descriptor that points back to
 * the box; notices from the lower streams then drive the handshake, after which data passes
 * through PR_Recv and PR_Send. Init must come before AttachStreams, a client's StartHandshake
 * after it, and Close before streams are attached again. Flags shared by the read path, the
 * message queue and the stream notices hold back the input's close while data is unread.
 */
#include "core/security/ssl_box_nss.h"

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/security/sec_nss_helper.h"
#include "runtime/bstr.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TSslBoxNss)

namespace {

constexpr unsigned kServerTrust = CERTDB_VALID_CA | CERTDB_TRUSTED_CA | CERTDB_TRUSTED_CLIENT_CA;

// The text as UTF-8 for NSS.
QUIB::TBstr Text(const char16_t* text) { return QUIB::TBstr(text ? text : u""); }

}  // namespace

// The box cannot be created unless NSS is already initialised.
HRESULT TSslBoxNss::FinalConstruct() { return TSecNssHelper::IsInited() == S_OK ? S_OK : E_FAIL; }

void TSslBoxNss::FinalRelease() {
  Close();
  // The queue can outlive this reference, so it must forget the box before the box goes away.
  if (m_queue) m_queue->SetOwner(nullptr);
  m_queue.Release();
  m_certificate.Release();
}

TSslBoxNss::~TSslBoxNss() = default;

SessionCloseReason TSslBoxNss::ReasonOfError(PRErrorCode error) {
  switch (error) {
    case SEC_ERROR_INVALID_TIME:
    case SEC_ERROR_EXPIRED_CERTIFICATE: return SessionCloseReason_CertificateExpired;
    case SEC_ERROR_BAD_SIGNATURE:
    case SEC_ERROR_CERT_NOT_VALID:
    case SEC_ERROR_CERT_USAGES_INVALID: return SessionCloseReason_CertificateInvalid;
    case SEC_ERROR_REVOKED_CERTIFICATE: return SessionCloseReason_CertificateRevoked;
    case SEC_ERROR_UNKNOWN_ISSUER:
    case SEC_ERROR_UNTRUSTED_ISSUER:
    case SEC_ERROR_UNTRUSTED_CERT: return SessionCloseReason_CertificateUnknown;
    // SSL_ERROR_BAD_CERTIFICATE, set when only the control refuses a certificate, is not listed
    // and so ends up here.
    default: return SessionCloseReason_Error;
  }
}

// ---------------------------------------------------------------------------------------
// ISslBox

HRESULT TSslBoxNss::Init(SslBoxMode mode, IX509Certificate* certificate, uint32_t options,
                         ISslControl* control) {
  // Only stores the settings. AttachStreams reads the mode, and on a server the options and
  // certificate too, so later changes do not reconfigure an existing socket.
  m_mode = mode;
  m_certificate = certificate;
  m_options = options;
  m_control = control;
  return S_OK;
}

HRESULT TSslBoxNss::SetOwner(ISslBoxOwner* owner) {
  m_owner = owner;
  return S_OK;
}

HRESULT TSslBoxNss::GetMode(SslBoxMode* mode) {
  if (!mode) return E_POINTER;
  *mode = m_mode;
  return S_OK;
}

HRESULT TSslBoxNss::AttachStreams(IInputStream* input, IOutputStream* output) {
  if (!input || !output) return E_POINTER;
  if (m_socket || m_input) return E_UNEXPECTED;
  // A new connection (the box may be attached again after Close).
  m_established = m_lowerMayHaveData = m_dataPosted = m_closePending = false;
  m_closeReported = m_inputCloseTold = false;
  m_layer = PRFileDesc{};
  m_layer.methods = &kIoMethods;
  // Lets the I/O methods find their box from the descriptor NSS hands them.
  m_layer.secret = reinterpret_cast<PRFilePrivate*>(this);
  m_layer.identity = PR_NSPR_IO_LAYER;
  // The descriptor is a member of the box, not a heap object, so its destructor must free nothing.
  m_layer.dtor = [](PRFileDesc*) {};
  m_socket = SSL_ImportFD(nullptr, &m_layer);
  if (!m_socket) return E_FAIL;
  SSL_AuthCertificateHook(m_socket, &TSslBoxNss::OnAuthCertificate, this);
  SSL_OptionSet(m_socket, SSL_ENABLE_TLS, PR_TRUE);
  SSL_OptionSet(m_socket, SSL_ENABLE_SSL2, PR_FALSE);  // obsolete in current NSS: result ignored
  // The TLS option alone can widen the range down to TLS 1.0.
  const SSLVersionRange range = {SSL_LIBRARY_VERSION_TLS_1_2, SSL_LIBRARY_VERSION_TLS_1_3};
  HRESULT hr = SSL_VersionRangeSet(m_socket, &range) == SECSuccess ? S_OK : E_FAIL;
  if (SUCCEEDED(hr)) hr = (m_mode == SslBoxMode_Client) ? ConfigureClient() : ConfigureServer();
  if (FAILED(hr)) {
    // The streams are taken over only below, so after a failure the box is still unattached and
    // AttachStreams can be called again.
    PR_Close(m_socket);
    m_socket = nullptr;
    return hr;
  }
  m_input = input;
  m_output = output;
  m_input->SetOwner(this, nullptr);
  m_output->SetOwner(this, nullptr);
  return S_OK;
}

HRESULT TSslBoxNss::ConfigureClient() {
  // The hook supplies the client's certificate only if the server asks for one.
  return SSL_GetClientAuthDataHook(m_socket, &TSslBoxNss::OnGetClientAuthData, this) == SECSuccess ? S_OK : E_FAIL;
}

HRESULT TSslBoxNss::ConfigureServer() {
  if (m_options & kRequireClientCertificate) {
    SSL_OptionSet(m_socket, SSL_REQUEST_CERTIFICATE, PR_TRUE);
    SSL_OptionSet(m_socket, SSL_REQUIRE_CERTIFICATE, PR_TRUE);
  }
  CERTCertificate* rawCertificate = nullptr;
  SECKEYPrivateKey* rawKey = nullptr;
  if (FAILED(GetCertAndPrivateKey(&rawCertificate, &rawKey))) return E_FAIL;
  QUIB::TCustomPtr<CERTCertificate> certificate(rawCertificate);
  QUIB::TCustomPtr<SECKEYPrivateKey> key(rawKey);
  // The own certificate is trusted in memory, as peer sessions present their own.
  if (!certificate->trust) {
    // Taken from the certificate's own arena, so it is released with the certificate and must not
    // be freed by itself. It starts zeroed, so only the flags set below are on.
    certificate->trust =
        static_cast<CERTCertTrust*>(PORT_ArenaZAlloc(certificate->arena, sizeof(CERTCertTrust)));
    if (!certificate->trust) return E_FAIL;
  }
  certificate->trust->sslFlags |= kServerTrust;
  if (SSL_ConfigSecureServer(m_socket, certificate.Get(), key.Get(), NSS_FindCertKEAType(certificate.Get())) !=
          SECSuccess ||
      SSL_ResetHandshake(m_socket, PR_TRUE) != SECSuccess)
    return E_FAIL;
  return S_OK;
}

HRESULT TSslBoxNss::GetCertAndPrivateKey(CERTCertificate** certificate, SECKEYPrivateKey** key) {
  *certificate = nullptr;
  *key = nullptr;
  CERTCertificate* raw = nullptr;
  if (!m_certificate || FAILED(TSecNssHelper::CertToNssCert(m_certificate, &raw))) return E_FAIL;
  // Owns the certificate until both parts are found. If the key is missing it is released here and
  // both outputs stay null; on success the caller owns the certificate and the key.
  QUIB::TCustomPtr<CERTCertificate> own(raw);
  *key = PK11_FindKeyByAnyCert(own.Get(), nullptr);
  if (!*key) return E_FAIL;
  *certificate = own.Detach();
  return S_OK;
}

HRESULT TSslBoxNss::StartHandshake(const char16_t* peerName, const char16_t* sessionKey,
                                   const char16_t* /*alternativeName*/) {
  // Only a client starts a handshake here, after AttachStreams and before the session is
  // established. A server's is set up in ConfigureServer.
  if (m_mode != SslBoxMode_Client || m_established || !m_socket) return E_UNEXPECTED;
  const QUIB::TBstr name = Text(peerName);
  const QUIB::TBstr key = Text(sessionKey);
  // NSS uses this name for the server name it sends and for checking the certificate.
  if (SSL_SetURL(m_socket, name.GetEncodedString(u"utf-8")) != SECSuccess) return E_FAIL;
  // The key separates entries in NSS's session cache, so sessions stored under different keys are
  // not resumed for one another.
  if (!key.IsEmpty() && SSL_SetSockPeerID(m_socket, key.GetEncodedString(u"utf-8")) != SECSuccess) return E_FAIL;
  // This only prepares the client handshake; DriveHandshake, called from the lower streams'
  // notices, carries it out.
  return SSL_ResetHandshake(m_socket, PR_FALSE) == SECSuccess ? S_OK : E_FAIL;
}

HRESULT TSslBoxNss::Close() {
  if (m_socket) {
    // Closing can make NSS write a last alert, so Reset, which lets go of the streams, must come
    // after it.
    PR_Close(m_socket);  // with the lower streams still attached
    m_socket = nullptr;
  }
  Reset();
  return S_OK;
}

void TSslBoxNss::Reset() {
  m_established = false;
  // The owner is cleared before the release because the stream may live on and must not call the
  // box any more.
  if (m_output) m_output->SetOwner(nullptr, nullptr);
  m_output.Release();
  if (m_input) m_input->SetOwner(nullptr, nullptr);
  m_input.Release();
}

// ---------------------------------------------------------------------------------------
// NSS's hooks

SECStatus TSslBoxNss::OnGetClientAuthData(void* arg, PRFileDesc* /*socket*/, CERTDistNames* /*caNames*/,
                                          CERTCertificate** certificate, SECKEYPrivateKey** key) {
  auto* box = static_cast<TSslBoxNss*>(arg);
  if (!box || !certificate || !key) return SECFailure;
  return SUCCEEDED(box->GetCertAndPrivateKey(certificate, key)) ? SECSuccess : SECFailure;
}

SECStatus TSslBoxNss::OnAuthCertificate(void* arg, PRFileDesc* socket, PRBool checkSignature, PRBool isServer) {
  auto* box = static_cast<TSslBoxNss*>(arg);
  SECStatus verdict = SSL_AuthCertificate(CERT_GetDefaultCertDB(), socket, checkSignature, isServer);
  // Without a control NSS's verdict stands.
  if (!box || !box->m_control) return verdict;
  QUIB::TCustomPtr<CERTCertificate> peer(SSL_RevealCert(socket));
  KVET::CComPtr<IX509Certificate> certificate;
  if (!peer || FAILED(TSecNssHelper::NssCertToCert(peer.Get(), &certificate))) return verdict;
  const bool accepted = verdict == SECSuccess;
  const PRErrorCode error = accepted ? 0 : PR_GetError();
  const int32_t answer = box->m_control->OnCertificateVerify(box, certificate, accepted ? S_OK : E_FAIL);
  // The control has the last word: an answer of 0 or more accepts the certificate even where NSS
  // refused it.
  if (answer >= 0) return SECSuccess;
  // Refused: keep NSS's reason, or give one when only the control refused.
  PR_SetError(accepted ? SSL_ERROR_BAD_CERTIFICATE : error, 0);
  return SECFailure;
}

// ---------------------------------------------------------------------------------------
// The user side

HRESULT TSslBoxNss::Read(int32_t size, uint8_t* data, int32_t* read) {
  const HRESULT hr = IInputStreamImpl::Read(size, data, read);
  // More may be there after a read that got bytes; a read that got none says so only
  // through NSS's own buffer (the lower stream reports its next data itself).
  const bool gotBytes = SUCCEEDED(hr) && read && *read > 0;
  const bool more = gotBytes ? InternalDataAvailable() == S_OK : (m_socket && SSL_DataPending(m_socket) > 0);
  if (more) {
    // One data notice at a time is enough; OnMessage clears the flag and the next read may post
    // another.
    if (!m_dataPosted) {
      m_dataPosted = true;
      Post(nullptr);
    }
  } else if (m_closePending) {
    // Everything has been read: now the peer's close.
    m_closePending = false;
    // A non-null item marks the close for OnMessage, a null one marks data. Posting lets this read
    // return its result before the user hears of the close.
    Post(static_cast<ISslBox*>(this));
  }
  return hr;
}

HRESULT TSslBoxNss::InternalRead(int32_t size, uint8_t* data, int32_t* read) {
  if (!data || !read) return E_POINTER;
  *read = 0;
  // A box without a socket reads as empty, not as failed.
  if (!m_socket || size <= 0) return S_OK;
  const PRInt32 got = PR_Recv(m_socket, data, size, 0, PR_INTERVAL_NO_TIMEOUT);
  if (got > 0) {
    *read = got;
    return S_OK;
  }
  if (got == 0) {
    // The peer ended the TLS stream: NSS reads no more, so the lower stream's own close
    // may never be seen. The user hears of the end once everything is read.
    m_lowerMayHaveData = false;
    // This read returns no bytes, so Read goes on to its closing branch and posts the close,
    // unless NSS still holds data.
    if (!m_inputCloseTold) m_closePending = true;
    return S_OK;
  }
  // No data yet is a success with zero bytes; other errors fail the read.
  return PR_GetError() == PR_WOULD_BLOCK_ERROR ? S_OK : E_FAIL;
}

HRESULT TSslBoxNss::InternalDataAvailable() {
  // The flag is only a hint that the lower stream may have more; SSL_DataPending counts what NSS
  // has already decrypted.
  return (m_lowerMayHaveData || (m_socket && SSL_DataPending(m_socket) > 0)) ? S_OK : S_FALSE;
}

HRESULT TSslBoxNss::InternalWrite(int32_t size, const uint8_t* data, int32_t* written) {
  if (!data || !written) return E_POINTER;
  *written = 0;
  // Before the handshake is done nothing is accepted: the user sees zero bytes written and gets
  // kReadyForData later.
  if (!m_established || !m_socket || size <= 0) return S_OK;
  const PRInt32 sent = PR_Send(m_socket, data, size, 0, PR_INTERVAL_NO_TIMEOUT);
  if (sent >= 0) {
    *written = sent;
    return S_OK;
  }
  return PR_GetError() == PR_WOULD_BLOCK_ERROR ? S_OK : E_FAIL;
}

void TSslBoxNss::Post(IUnknown* item) {
  if (!m_queue) {
    if (FAILED(DwemCreateSimpleInstance(CLSID_MessageQueue, IID_IMessageQueue,
                                        reinterpret_cast<void**>(&m_queue))) ||
        !m_queue)
      return;
    m_queue->SetOwner(this);
  }
  // If a data notice cannot be queued the flag is taken back, or later reads would wait for a
  // message that never comes.
  if (FAILED(m_queue->Post(item)) && !item) m_dataPosted = false;
}

HRESULT TSslBoxNss::OnMessage(IMessageQueue* /*queue*/, IUnknown* item) {
  // The user may drop its last reference during the notice; this one keeps the box alive until the
  // method returns.
  KVET::CComPtr<ISslBox> keep(this);
  if (item) {
    TellInputClosed();
  } else {
    // Cleared before the notice, because the user may read from inside it and that read must be
    // able to post again.
    m_dataPosted = false;
    IInputStreamImpl::HandleMessage(IInputStreamImpl::kDataAvailable);
  }
  return S_OK;
}

// ---------------------------------------------------------------------------------------
// Notifications

void TSslBoxNss::FireEstablished() {
  // Set first, so the owner can already write from its notice.
  m_established = true;
  if (m_owner) m_owner->OnSessionEstablished(this);
}

void TSslBoxNss::FireSessionClosed(SessionCloseReason reason) {
  if (m_closeReported) return;
  // Set before the notices, so a nested call does not report the end again. AttachStreams clears
  // it for the next connection.
  m_closeReported = true;
  TellInputClosed();
  IOutputStreamImpl::HandleMessage(IOutputStreamImpl::kOutputClosed);
  if (m_owner) m_owner->OnSessionClosed(this, reason);
}

void TSslBoxNss::TellInputClosed() {
  if (m_inputCloseTold) return;
  m_inputCloseTold = true;
  // The close is being told now, so a later Read must not post it a second time.
  m_closePending = false;
  IInputStreamImpl::HandleMessage(IInputStreamImpl::kInputClosed);
}

// Whichever notice drives it, a failed handshake ends with the reason of NSS's error:
// the certificate may be read while the output side is being served.
bool TSslBoxNss::DriveHandshake() {
  if (m_established) return true;
  if (!m_socket || m_closeReported) return false;
  // Moves the handshake as far as the available bytes allow. On success the owner is told at once
  // and may close the box, so callers check m_socket afterwards.
  if (SSL_ForceHandshake(m_socket) == SECSuccess) {
    FireEstablished();
    return true;
  }
  const PRErrorCode error = PR_GetError();
  // Would-block is no failure: the handshake waits for the next notice from a lower stream.
  if (error != PR_WOULD_BLOCK_ERROR) FireSessionClosed(ReasonOfError(error));
  return false;
}

// ---------------------------------------------------------------------------------------
// The lower streams

HRESULT TSslBoxNss::OnDataAvailable(IInputStream* /*stream*/, IUnknown* /*cookie*/) {
  KVET::CComPtr<ISslBox> keep(this);
  m_lowerMayHaveData = true;
  const bool wasEstablished = m_established;
  if (!DriveHandshake()) return S_OK;
  // Writes made during the handshake took no bytes, so the user is told once, when it completes,
  // to try again.
  if (!wasEstablished) IOutputStreamImpl::HandleMessage(IOutputStreamImpl::kReadyForData);
  if (!m_socket) return S_OK;  // closed by the owner meanwhile
  // Set again because a read during the calls above can have cleared it, and the user is about to
  // be told of data.
  m_lowerMayHaveData = true;
  IInputStreamImpl::HandleMessage(IInputStreamImpl::kDataAvailable);
  return S_OK;
}

HRESULT TSslBoxNss::OnReadyForData(IOutputStream* /*stream*/, IUnknown* /*cookie*/) {
  KVET::CComPtr<ISslBox> keep(this);
  if (!DriveHandshake() || !m_socket) return S_OK;
  // An empty send carries no user data but lets NSS push out what it still holds. The user is
  // asked for more only when that works.
  if (PR_Send(m_socket, nullptr, 0, 0, PR_INTERVAL_NO_TIMEOUT) == 0) {
    IOutputStreamImpl::HandleMessage(IOutputStreamImpl::kReadyForData);
  }
  return S_OK;
}

HRESULT TSslBoxNss::OnClosed(IInputStream* /*stream*/, IUnknown* /*cookie*/) {
  KVET::CComPtr<ISslBox> keep(this);
  if (!m_established) {
    // The peer went away during the handshake: whatever it sent last decides.
    if (DriveHandshake() || m_closeReported) return S_OK;
    // The handshake neither completed nor reported an end of its own, so the reason is the general
    // one.
    FireSessionClosed(SessionCloseReason_Error);
    return S_OK;
  }
  if (m_inputCloseTold || m_closePending) return S_OK;  // the TLS stream's end came first
  if (InternalDataAvailable() == S_OK) {
    // Unread data comes first; Read posts the close once nothing more is available.
    m_closePending = true;
  } else {
    SetInputClosed();
  }
  return S_OK;
}

HRESULT TSslBoxNss::OnClosed(IOutputStream* /*stream*/, IUnknown* /*cookie*/) { return S_OK; }

}  // namespace ZOLT
