/*
 * Creates an account over a stream of its own, one exchange at a time. CreateAccount connects and
 * stores the request; once connected, either a challenge request or the account data goes out, and
 * ProcessData routes the answers by type. A valid challenge leaves the stream open for
 * SendChallengeResponse, while a creation reply or an error closes it. m_stream marks the exchange
 * in progress, and callbacks from any other stream are ignored. Init must supply the host and port
 * beforehand.
 */
#include "core/messaging/vyx_registrar.h"

#include "core/component/object_map.h"
#include "core/net/error.h"
#include "core/net/kemo.h"
#include "core/net/kemo_header.h"
#include "interfaces/dwem_api.h"
#include "interfaces/net_socket.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TVyxRegistrar)

namespace {

constexpr uint16_t kFamily = 0x17;
constexpr uint16_t kError = 0x01;
constexpr uint16_t kCreateAccount = 0x04;
constexpr uint16_t kCreated = 0x05;
constexpr uint16_t kChallengeRequest = 0x0C;
constexpr uint16_t kChallenge = 0x0D;

constexpr uint16_t kTagData = 1;
constexpr uint16_t kTagImage = 2;
constexpr uint16_t kTagAnswer = 9;
constexpr int32_t kMaxTlvValue = 0xFFFF;

// The answer one byte per character; false for a character above 255 or an answer
// too long for its TLV.
bool AnswerBytes(const char16_t* answer, std::basic_string<uint8_t>& out) {
  for (const char16_t* p = answer; p && *p; ++p) {
    // U+00E9 becomes the single byte 0xE9, while U+20AC does not fit a byte and makes the whole
    // answer fail.
    if (*p > 0xFF) return false;
    out.push_back(static_cast<uint8_t>(*p));
  }
  // A TLV length has 16 bits, so 65535 bytes still pass and 65536 do not. A null answer yields no
  // bytes and succeeds.
  return out.size() <= static_cast<size_t>(kMaxTlvValue);
}

}  // namespace

void TVyxRegistrar::FinalRelease() { Close(); }

HRESULT TVyxRegistrar::Init(const char16_t* host, int32_t port, IProxyDescriptor* proxy) {
  m_host = host;
  m_port = port;
  m_proxy = proxy;
  return S_OK;
}

HRESULT TVyxRegistrar::CreateAccount(IVyxCreateAccountRequestor* requestor, IBuffer* accountData,
                                     bool challengeRequired, IUnknown* context) {
  if (!requestor || !accountData) return E_INVALIDARG;
  // m_stream is set from a successful Connect until Close or OnDisconnect, so a second request
  // during an exchange is refused and leaves the first untouched.
  if (m_stream) return E_UNEXPECTED;
  KVET::CComPtr<IGirtStream> stream;
  if (FAILED(DwemCreateSimpleInstance(CLSID_GirtStream, IID_IGirtStream,
                                      reinterpret_cast<void**>(&stream))))
    return E_FAIL;
  stream->SetOwner(this);
  if (FAILED(stream->Connect(m_host.GetString(), m_port, m_proxy, nullptr, 0, nullptr))) {
    stream->SetOwner(nullptr);
    return E_FAIL;
  }
  // The members are set only after Connect has succeeded. A failed call therefore leaves the
  // registrar ready for another attempt, and the requestor hears of the failure only through the
  // return value.
  m_requestor = requestor;
  m_context = context;
  m_accountData = accountData;
  m_challengeRequired = challengeRequired;
  m_stream = stream;
  m_dataReceived = false;
  return S_OK;
}

HRESULT TVyxRegistrar::SendChallengeResponse(const char16_t* answer) {
  if (!m_stream || m_stream->IsConnected() != S_OK) return E_UNEXPECTED;
  // Null is replaced because SendCreateAccount takes a null answer to mean that there was no
  // challenge and leaves out TLV 9.
  return SendCreateAccount(answer ? answer : u"");
}

// The account data in TLV 1 and, after a challenge, the answer in TLV 9.
HRESULT TVyxRegistrar::SendCreateAccount(const char16_t* answer) {
  std::basic_string<uint8_t> answerBytes;
  // An answer that cannot be encoded is refused before anything is sent. The exchange stays open,
  // so the caller can try again with another answer.
  if (answer && !AnswerBytes(answer, answerBytes)) return E_INVALIDARG;
  KVET::CComPtr<IBuffer> body;
  if (FAILED(CreateBuffer(&body))) return E_FAIL;
  // m_accountData is kept after sending, since every further challenge answer has to carry the
  // account data again.
  const HRESULT put = KemoPutBufferTlv(body, kTagData, m_accountData);
  if (FAILED(put)) return put;
  if (answer && FAILED(KemoPutTlv(body, kTagAnswer, static_cast<int32_t>(answerBytes.size()),
                                  answerBytes.data())))
    return E_FAIL;
  return SendCommand(kCreateAccount, body);
}

HRESULT TVyxRegistrar::SendCommand(uint16_t type, IBuffer* body) {
  KVET::CComPtr<IBuffer> payload;
  if (FAILED(CreateBuffer(&payload))) return E_FAIL;
  const TKemoHeader header(kFamily, type);
  // The header must come before the body, which may be null: a challenge request consists of the
  // header alone.
  if (FAILED(header.Dump(payload)) || (body && FAILED(payload->AppendBuffer(body))))
    return E_FAIL;
  const HRESULT sent = m_stream->SendData(payload);
  return FAILED(sent) ? sent : S_OK;
}

HRESULT TVyxRegistrar::OnConnect(IGirtStream* stream, IBuffer*) {
  if (stream != m_stream) return S_FALSE;
  KVET::CComPtr<IVyxRegistrar> alive(this);
  m_dataReceived = false;
  // When a challenge is required, the account data is held back here and goes out with the answer.
  const HRESULT hr =
      m_challengeRequired ? SendCommand(kChallengeRequest, nullptr) : SendCreateAccount(nullptr);
  // CreateAccount has already returned by now, so a failed send can be reported only through the
  // requestor.
  if (FAILED(hr)) Fail(ErrorCategory_Kemo, 0);
  return S_OK;
}

HRESULT TVyxRegistrar::OnDisconnect(IGirtStream* stream, IBuffer*, IError* error) {
  if (stream != m_stream) return S_OK;
  KVET::CComPtr<IVyxRegistrar> alive(this);
  // The stream is detached and released first, which marks the exchange as over before the
  // requestor is called.
  m_stream->SetOwner(nullptr);
  m_stream.Release();
  KVET::CComPtr<IError> closed;
  // A close without an error before any data has arrived would otherwise go unnoticed by the
  // requestor, so it is reported as SocketStatus_HostClosed.
  if (!error && !m_dataReceived &&
      SUCCEEDED(KemoMakeError(ErrorCategory_Socket, SocketStatus_HostClosed, &closed)))
    error = closed;
  // The locals keep both objects alive while the members are cleared, so the requestor may call
  // CreateAccount again from inside OnAccountError without its new request being wiped.
  KVET::CComPtr<IVyxCreateAccountRequestor> requestor = m_requestor;
  KVET::CComPtr<IUnknown> context = m_context;
  m_requestor.Release();
  m_context.Release();
  if (error && requestor) requestor->OnAccountError(this, context, error);
  return S_OK;
}

HRESULT TVyxRegistrar::ProcessData(IGirtStream* stream, IBuffer* payload) {
  if (stream != m_stream || !payload) return S_FALSE;
  KVET::CComPtr<IVyxRegistrar> alive(this);
  m_dataReceived = true;
  TKemoHeader header;
  if (FAILED(header.Load(payload)) || header.group != kFamily) {
    Close();
    return S_OK;
  }
  switch (header.type) {
    case kChallenge: HandleChallenge(payload); break;
    case kCreated: HandleCreated(payload); break;
    case kError: HandleError(payload); break;
    default: Close(); break;  // an answer of an unknown kind ends the exchange silently
  }
  return S_OK;
}

void TVyxRegistrar::HandleChallenge(IBuffer* payload) {
  KVET::CComPtr<ITlvBlock> block;
  QUIB::TBstr text;
  KVET::CComPtr<IBuffer> image;
  // Both the text in TLV 1 and the image in TLV 2 are needed; if either is missing, the exchange
  // fails.
  if (FAILED(payload->GetTlvBlock(&block)) ||
      FAILED(block->GetValueAsString(kTagData, text.GetBstrPtr())) ||
      FAILED(block->GetValueAsBuffer(kTagImage, &image))) {
    Fail(ErrorCategory_Kemo, 0);
    return;
  }
  // The exchange is still open during this call, so the requestor may answer with
  // SendChallengeResponse at once or later.
  if (m_requestor) m_requestor->OnChallenge(text.GetString(), m_context, image);
}

void TVyxRegistrar::HandleCreated(IBuffer* payload) {
  KVET::CComPtr<ITlvBlock> block;
  KVET::CComPtr<IBuffer> result;
  if (FAILED(payload->GetTlvBlock(&block)) || FAILED(block->GetValueAsBuffer(kTagData, &result))) {
    Fail(ErrorCategory_Kemo, 0);
    return;
  }
  // Close clears both members, so they are copied first. Closing before the callback lets the
  // requestor start a new account from within it.
  KVET::CComPtr<IVyxCreateAccountRequestor> requestor = m_requestor;
  KVET::CComPtr<IUnknown> context = m_context;
  Close();
  if (requestor) requestor->OnAccountCreated(this, context, result);
}

void TVyxRegistrar::HandleError(IBuffer* payload) {
  uint16_t code = 0;
  payload->GetU16(&code);  // a cut error is reported with code 0
  Fail(ErrorCategory_Kemo, code);
}

// Ends the exchange and tells the requestor.
void TVyxRegistrar::Fail(ErrorCategory category, int32_t code) {
  KVET::CComPtr<IVyxCreateAccountRequestor> requestor = m_requestor;
  KVET::CComPtr<IUnknown> context = m_context;
  Close();
  KVET::CComPtr<IError> error;
  if (FAILED(KemoMakeError(category, code, &error)) || !requestor) return;
  requestor->OnAccountError(this, context, error);
}

// The stream is let go before it is disconnected, so its end is not reported again.
void TVyxRegistrar::Close() {
  // This local reference keeps the stream alive for the calls below once m_stream is cleared. With
  // no stream, only the request members are cleared, so Close may be called repeatedly.
  KVET::CComPtr<IGirtStream> stream = m_stream;
  m_stream.Release();
  m_requestor.Release();
  m_context.Release();
  if (!stream) return;
  stream->SetOwner(nullptr);
  if (stream->IsConnected() == S_OK) stream->Disconnect(nullptr);
}

}  // namespace ZOLT
