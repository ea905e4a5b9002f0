/*
 * Holds back the news that a stream is connected until a handshake over it has succeeded, then
 * lets its bytes through. Init and SetConfiguration save the cookie and names that the digest is
 * made from, so both must run before a stream connects. A connected event from the inner session
 * leads to CreateStream, which puts a wrapper in m_streams and starts it. Stream events then move
 * the wrapper's m_state along until Finish, which reports to the owner through HandleStreamResult.
 * m_state decides what an event, read or write does; m_streams decides whether a wrapper may still
 * report.
 */
#include "core/peer/auth_rendezvous_session.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/component/dwem_api.h"
#include "core/net/error.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_error.h"
#include "interfaces/session_user.h"
#include "runtime/digest.h"
#include "runtime/encoding.h"

namespace ZOLT {

namespace {

// Field values of the SOCKS5 messages. The two values of 1 belong to different fields, the command
// and the address type.
constexpr uint8_t kSocksVersion = 5;
constexpr uint8_t kCommandConnect = 1;
constexpr uint8_t kAddressName = 3;
constexpr uint8_t kAddressIpv4 = 1;
constexpr uint8_t kReplySucceeded = 0;

// Hashes the text without a terminator: the buffer has one byte more than the text, but only size
// bytes reach the digest. Empty text adds nothing.
void FeedUtf8(QUIB::TShaDigest& sha, const QUIB::TBstr& text) {
  const int32_t size = QuibStringUtf8ByteLen(text.GetString(), -1);
  if (size <= 0) return;
  std::string bytes(static_cast<size_t>(size) + 1, '\0');
  QuibStringToUtf8(text.GetString(), -1, bytes.data(), size + 1);
  sha.Update(reinterpret_cast<const unsigned char*>(bytes.data()), size);
}

// Both names go through here before they are stored, so spellings that normalize alike give the
// same digest at both ends.
QUIB::TBstr Normalized(const char16_t* name) {
  QUIB::TBstr text(name);
  text.Normalize();
  return text;
}

}  // namespace

// --- Creation and the digest --------------------------------------------------------

HRESULT TAuthRendezvousSession::Create(IRendezvousSession** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComObject<TAuthRendezvousSession>* made = nullptr;
  HRESULT hr = KVET::CComObject<TAuthRendezvousSession>::CreateInstance(&made);
  if (FAILED(hr)) return hr;
  if (!made) return E_OUTOFMEMORY;
  *out = static_cast<IRendezvousSession*>(made);
  (*out)->AddRef();
  return S_OK;
}

TAuthRendezvousSession::TDigest TAuthRendezvousSession::ComputeDigest(
    const tagKemoCookie& cookie, const QUIB::TBstr& originator, const QUIB::TBstr& other) {
  QUIB::TShaDigest sha;
  // The cookie is hashed as raw memory, so a change to the layout of tagKemoCookie changes the
  // digest and breaks the handshake with a peer that has the old layout.
  sha.Update(reinterpret_cast<const unsigned char*>(&cookie), sizeof cookie);
  FeedUtf8(sha, originator);
  FeedUtf8(sha, other);
  TDigest digest{};
  sha.Finish(digest.data(), kDigestSize);
  return digest;
}

HRESULT TAuthRendezvousSession::FinalConstruct() {
  HRESULT hr = DwemCreateSimpleInstance(CLSID_RendezvousSession, IID_IRendezvousSession,
                                        reinterpret_cast<void**>(&m_inner));
  if (FAILED(hr)) return hr;
  // The forwarding methods use m_inner without a null check and rely on this test.
  if (!m_inner) return E_FAIL;
  return m_inner->SetOwner(this);
}

void TAuthRendezvousSession::FinalRelease() {
  // Callers may still hold wrappers after the session is gone. Detach clears their raw pointer to
  // it, which would otherwise dangle.
  for (auto& stream : m_streams)
    if (stream) stream->Detach();
  m_streams.clear();
  if (m_inner) {
    // The inner session may outlive this object, so it must stop sending its events here before
    // the reference is dropped.
    m_inner->SetOwner(nullptr);
    m_inner.Release();
  }
}

// --- Calls handled here -------------------------------------------------------------

HRESULT TAuthRendezvousSession::Init(IProposal* proposal, const char16_t* peer) {
  QUIB::TBstr peerName(peer);
  if (proposal) {
    HRESULT hr = proposal->GetRendezvousCookie(&m_cookie);
    if (FAILED(hr)) return hr;
    KVET::CComPtr<IUser> proposer;
    proposal->GetProposer(&proposer);
    if (proposer) {
      QUIB::TBstr name;
      // The proposer's own screen name takes the place of the peer argument. If there is no
      // proposer or the name can't be read, the argument stays in use.
      if (SUCCEEDED(proposer->GetScreenName(name.GetBstrPtr()))) peerName = name;
    }
  }
  m_peerName = Normalized(peerName.GetString());
  // The inner session gets the peer argument as it came; the normalized name is only for the
  // digest.
  return m_inner->Init(proposal, peer);
}

HRESULT TAuthRendezvousSession::SetOwner(IRendezvousSessionOwner* owner) {
  // Kept as a raw pointer without a reference, so the owner must set null here before it goes
  // away.
  m_owner = owner;
  return S_OK;
}

HRESULT TAuthRendezvousSession::SetConfiguration(RendezvousMode mode,
                                                 const char16_t* publicAddress,
                                                 const char16_t* localAddress, int32_t port,
                                                 const char16_t* relayHost, int32_t relayPort,
                                                 const char16_t* ownScreenName,
                                                 IProxyDescriptor* proxy) {
  m_ownName = Normalized(ownScreenName);
  return m_inner->SetConfiguration(mode, publicAddress, localAddress, port, relayHost,
                                   relayPort, ownScreenName, proxy);
}

HRESULT TAuthRendezvousSession::GetPrimaryStreams(IInputStream** input, IOutputStream** output) {
  return GetStream(0, input, output);
}

HRESULT TAuthRendezvousSession::GetStream(int32_t id, IInputStream** input,
                                          IOutputStream** output) {
  if (!input || !output) return E_POINTER;
  *input = nullptr;
  *output = nullptr;
  // A slot can be empty inside the table's range, because a higher id may have connected first. An
  // inner stream that has no wrapper yet is refused here too.
  if (id < 0 || static_cast<size_t>(id) >= m_streams.size() || !m_streams[id])
    return E_INVALIDARG;
  TStream* stream = m_streams[id];
  *input = static_cast<IInputStream*>(stream);
  (*input)->AddRef();
  *output = static_cast<IOutputStream*>(stream);
  (*output)->AddRef();
  return S_OK;
}

// --- Calls passed on ----------------------------------------------------------------

HRESULT TAuthRendezvousSession::SetConnectTimeout(int32_t milliseconds) {
  const HRESULT hr = m_inner->SetConnectTimeout(milliseconds);
  // The limit is read when a wrapper is created, so a change doesn't affect handshakes already
  // running. Zero turns the limit off; a negative value goes to the inner session but leaves the
  // limit as it was.
  if (SUCCEEDED(hr) && milliseconds >= 0) m_handshakeLimitMs = milliseconds;
  return hr;
}
HRESULT TAuthRendezvousSession::SetSecurity(RendezvousSecurity security,
                                            IX509Certificate* acceptingSide,
                                            IX509Certificate* connectingSide) {
  return m_inner->SetSecurity(security, acceptingSide, connectingSide);
}
HRESULT TAuthRendezvousSession::SetSupportedVersions(int32_t highest, int32_t lowest) {
  return m_inner->SetSupportedVersions(highest, lowest);
}
HRESULT TAuthRendezvousSession::Start(IBuffer* serviceData, int32_t proposalTimeoutSeconds) {
  return m_inner->Start(serviceData, proposalTimeoutSeconds);
}
HRESULT TAuthRendezvousSession::Accept(IBuffer* serviceData) {
  return m_inner->Accept(serviceData);
}
HRESULT TAuthRendezvousSession::Reject(RejectReason reason) { return m_inner->Reject(reason); }
// This is the inner session's own state, which takes no account of the handshakes run here.
HRESULT TAuthRendezvousSession::GetState(RendezvousState* out) {
  return m_inner->GetState(out);
}
HRESULT TAuthRendezvousSession::GetScreenName(char16_t** out) {
  return m_inner->GetScreenName(out);
}
HRESULT TAuthRendezvousSession::IsOriginator() { return m_inner->IsOriginator(); }
HRESULT TAuthRendezvousSession::IsListener() { return m_inner->IsListener(); }
HRESULT TAuthRendezvousSession::IsSecure() { return m_inner->IsSecure(); }
HRESULT TAuthRendezvousSession::GetNegotiatedVersion(int32_t* out) {
  return m_inner->GetNegotiatedVersion(out);
}
HRESULT TAuthRendezvousSession::GetRendezvousMode(RendezvousMode* out) {
  return m_inner->GetRendezvousMode(out);
}
HRESULT TAuthRendezvousSession::GetStreamLocalAddress(int32_t id, char16_t** address,
                                                      int32_t* port) {
  return m_inner->GetStreamLocalAddress(id, address, port);
}
HRESULT TAuthRendezvousSession::AddStream(RendezvousStreamType type, int32_t* id) {
  return m_inner->AddStream(type, id);
}
HRESULT TAuthRendezvousSession::AcceptStream(RendezvousStreamType type, int32_t port,
                                             int32_t* id) {
  return m_inner->AcceptStream(type, port, id);
}
HRESULT TAuthRendezvousSession::CompleteStream(int32_t id, int32_t port) {
  return m_inner->CompleteStream(id, port);
}
HRESULT TAuthRendezvousSession::SetStreamNoDelay(int32_t id, bool on) {
  return m_inner->SetStreamNoDelay(id, on);
}
HRESULT TAuthRendezvousSession::RemoveStream(int32_t id) { return m_inner->RemoveStream(id); }
HRESULT TAuthRendezvousSession::DumpCookie(int32_t id, IBuffer* buffer) {
  return m_inner->DumpCookie(id, buffer);
}
HRESULT TAuthRendezvousSession::VerifyCookie(int32_t id, const tagKemoCookie& cookie) {
  return m_inner->VerifyCookie(id, cookie);
}
HRESULT TAuthRendezvousSession::SendDataProposal(IBuffer* serviceData, int32_t timeoutSeconds) {
  return m_inner->SendDataProposal(serviceData, timeoutSeconds);
}
HRESULT TAuthRendezvousSession::Close() { return m_inner->Close(); }
HRESULT TAuthRendezvousSession::DumpStats(IBuffer* buffer, bool* succeeded) {
  return m_inner->DumpStats(buffer, succeeded);
}

// --- Inner session events -----------------------------------------------------------

HRESULT TAuthRendezvousSession::OnStateChange(IRendezvousSession*, RendezvousState state,
                                              IError* error) {
  // The owner may drop its last reference to this session during the callback; this one keeps the
  // object alive until the method returns.
  KVET::CComPtr<IRendezvousSession> self(static_cast<IRendezvousSession*>(this));
  if (state == RendezvousState_Connected) {
    // The owner isn't told yet. HandleStreamResult reports the session once the handshake of
    // stream 0 has ended.
    CreateStream(0);
  } else if (m_owner) {
    m_owner->OnStateChange(this, state, error);
  }
  return S_OK;
}

HRESULT TAuthRendezvousSession::OnStreamStateChange(IRendezvousSession*, int32_t id,
                                                    RendezvousState state, IError* error) {
  KVET::CComPtr<IRendezvousSession> self(static_cast<IRendezvousSession*>(this));
  if (state == RendezvousState_Connected) {
    // OnStateChange starts stream 0. Starting it here as well would replace its wrapper in the
    // middle of a handshake.
    if (id != 0) CreateStream(id);
  } else if (m_owner) {
    m_owner->OnStreamStateChange(this, id, state, error);
  }
  return S_OK;
}

HRESULT TAuthRendezvousSession::OnDataProposal(IRendezvousSession*, IBuffer* serviceData) {
  if (m_owner) m_owner->OnDataProposal(this, serviceData);
  return S_OK;
}

void TAuthRendezvousSession::CreateStream(int32_t id) {
  if (id < 0) return;
  // Compared with S_OK because S_FALSE, the usual COM answer for no, also counts as a success
  // code.
  const bool originator = m_inner->IsOriginator() == S_OK;
  KVET::CComPtr<IInputStream> input;
  KVET::CComPtr<IOutputStream> output;
  if (FAILED(m_inner->GetStream(id, &input, &output)) || !input || !output) return;
  // The originator's name goes first at both ends: the originator puts its own name first, the
  // other side puts its peer's name first.
  const TDigest digest = originator ? ComputeDigest(m_cookie, m_ownName, m_peerName)
                                    : ComputeDigest(m_cookie, m_peerName, m_ownName);
  KVET::CComObject<TStream>* made = nullptr;
  if (FAILED(KVET::CComObject<TStream>::CreateInstance(&made)) || !made) return;
  KVET::CComPtr<KVET::CComObject<TStream>> stream(made);
  // Ids index the table directly. If id 3 connects when the table has one entry, it grows to four
  // and slots 1 and 2 stay empty.
  if (static_cast<size_t>(id) >= m_streams.size()) m_streams.resize(static_cast<size_t>(id) + 1);
  // A wrapper being replaced may still be held by a caller, so it is cut off first and can no
  // longer report under this id.
  if (m_streams[id]) m_streams[id]->Detach();
  // Must come before Init, which can finish the handshake at once; HandleStreamResult ignores a
  // wrapper it can't find in the table.
  m_streams[id] = stream;
  stream->Init(this, originator, input, output, digest, m_handshakeLimitMs);
}

int32_t TAuthRendezvousSession::IndexOf(const TStream* stream) const {
  for (size_t i = 0; i < m_streams.size(); ++i)
    if (m_streams[i] && static_cast<const TStream*>(m_streams[i]) == stream)
      return static_cast<int32_t>(i);
  return -1;
}

void TAuthRendezvousSession::HandleStreamResult(TStream* stream, bool success, int32_t code) {
  const int32_t id = IndexOf(stream);
  if (id < 0) return;
  KVET::CComPtr<IRendezvousSession> self(static_cast<IRendezvousSession*>(this));
  KVET::CComPtr<IError> error;
  const RendezvousState state = success ? RendezvousState_Connected : RendezvousState_Closed;
  if (!success) KemoMakeError(ErrorCategory_Rendezvous, code, 0, nullptr, &error);
  if (m_owner) m_owner->OnStreamStateChange(this, id, state, error);
  // Stream 0 stands for the whole session, so the session's state follows the stream's. m_owner is
  // tested again because the first callback may have cleared it.
  if (id == 0 && m_owner) m_owner->OnStateChange(this, state, error);
}

// --- The wrapper --------------------------------------------------------------------

using TStream = TAuthRendezvousSession::TStream;

void TStream::Init(TAuthRendezvousSession* session, bool waitForRequest, IInputStream* input,
                   IOutputStream* output, const TDigest& digest, int32_t limitMs) {
  // A raw pointer, since the session already holds a reference to the wrapper and a counted one
  // back would keep both alive for ever.
  m_session = session;
  m_input = input;
  m_output = output;
  m_digest = digest;
  m_input->SetOwner(this, nullptr);
  m_output->SetOwner(this, nullptr);
  // The timer starts before the first byte is sent, so the limit covers the whole handshake. The
  // tests stop at the first failure, so m_timer is used only after it was created.
  if (limitMs > 0 &&
      (FAILED(DwemCreateSimpleInstance(CLSID_Timer, IID_ITimer, reinterpret_cast<void**>(&m_timer))) ||
       FAILED(m_timer->SetOwner(this)) || FAILED(m_timer->Start(limitMs, false)))) {
    Finish(false);  // a handshake without its limit could wait for ever
    return;
  }
  if (waitForRequest) {
    m_state = kWaitingRequest;
  } else {
    SendConnect();
  }
}

// Safe to run twice, as happens when the session detaches the wrapper and FinalRelease follows:
// the pointers are null by then. The owners are cleared before the references are dropped, because
// the inner streams may live on.
void TStream::Detach() {
  DropTimer();
  if (m_input) m_input->SetOwner(nullptr, nullptr);
  if (m_output) m_output->SetOwner(nullptr, nullptr);
  m_input.Release();
  m_output.Release();
  m_session = nullptr;
  m_state = kFailed;
}

void TStream::SendConnect() {
  // The layout is 5 header bytes, 20 digest bytes and 2 bytes left at zero in the port's place, 27
  // in all.
  uint8_t request[kRequestSize] = {kSocksVersion, kCommandConnect, 0, kAddressName,
                                   kDigestSize};
  std::memcpy(request + 5, m_digest.data(), kDigestSize);
  m_state = kSendingRequest;
  SendMessage(request, kRequestSize);
  // The state is tested again because a failed write has already set kFailed through Finish. After
  // a partial write it stays kSendingRequest, and OnReadyForData sends the rest.
  if (m_state == kSendingRequest && m_sent == m_sendingSize) m_state = kWaitingReply;
}

void TStream::SendReply() {
  // Four header bytes are set; the IPv4 address (4) and port (2) stay zero, which makes 10.
  const uint8_t reply[kReplySize] = {kSocksVersion, kReplySucceeded, 0, kAddressIpv4};
  m_state = kSendingReply;
  SendMessage(reply, kReplySize);
  if (m_state == kSendingReply && m_sent == m_sendingSize) Finish(true);
}

void TStream::SendMessage(const uint8_t* bytes, int32_t size) {
  // Copied because the caller's array is on its stack, while the rest of a partial write may go
  // out in a later event. The size must not exceed kMaxMessage.
  std::memcpy(m_sending.data(), bytes, static_cast<size_t>(size));
  m_sendingSize = size;
  m_sent = 0;
  ContinueSending();
}

bool TStream::ContinueSending() {
  while (m_sent < m_sendingSize) {
    int32_t written = 0;
    if (!m_output ||
        FAILED(m_output->Write(m_sendingSize - m_sent, m_sending.data() + m_sent, &written))) {
      Finish(false);
      return false;
    }
    // The stream takes no more for now; m_sent keeps the place until OnReadyForData. False thus
    // means either unfinished or failed, and m_state tells which.
    if (written <= 0) return false;
    m_sent += std::min(written, m_sendingSize - m_sent);
  }
  return true;
}

// Asks only for the missing bytes, so data after the handshake stays in the inner stream for the
// caller. If 12 of 27 bytes arrive, the next read asks for 15, in this call or a later event.
bool TStream::ReadMessage(int32_t size) {
  while (m_receivedSize < size) {
    int32_t got = 0;
    if (!m_input ||
        FAILED(m_input->Read(size - m_receivedSize, m_received.data() + m_receivedSize, &got))) {
      Finish(false);
      return false;
    }
    if (got <= 0) return false;
    m_receivedSize += std::min(got, size - m_receivedSize);
  }
  return true;
}

void TStream::HandleConnect() {
  const uint8_t* r = m_received.data();
  // The digest must match the one computed here from the same cookie and names. On a mismatch no
  // reply is sent and the handshake fails.
  const bool good = r[0] == kSocksVersion && r[1] == kCommandConnect && r[3] == kAddressName &&
                    r[4] == kDigestSize &&
                    std::memcmp(r + 5, m_digest.data(), kDigestSize) == 0;
  m_receivedSize = 0;
  if (!good) {
    Finish(false);
    return;
  }
  SendReply();
}

void TStream::HandleReply() {
  // Two bytes decide the result, but all 10 were read first, so the rest can't reach the caller as
  // stream data.
  const bool good = m_received[0] == kSocksVersion && m_received[1] == kReplySucceeded;
  m_receivedSize = 0;
  Finish(good);
}

void TStream::DropTimer() {
  if (!m_timer) return;
  m_timer->Stop();
  m_timer->SetOwner(nullptr);
  m_timer.Release();
}

HRESULT TStream::OnTimer(ITimer*) {
  // A tick that comes after the handshake has ended must not turn an open stream into a failed
  // one.
  if (m_state != kOpen && m_state != kFailed) Finish(false, RendezvousError_Timeout);
  return S_OK;
}

void TStream::Finish(bool success, int32_t code) {
  // The callbacks below can make the session or a caller drop the last reference to this wrapper.
  KVET::CComPtr<IInputStream> self(static_cast<IInputStream*>(this));
  DropTimer();
  // Set before the callbacks, because an owner that reads or writes in reply would get 0 bytes in
  // any state but kOpen.
  m_state = success ? kOpen : kFailed;
  if (success) {
    IOutputStreamImpl::HandleMessage(IOutputStreamImpl::kReadyForData);
    // Bytes that followed the handshake may already wait in the inner stream, which
    // will not announce them again until it is read.
    IInputStreamImpl::HandleMessage(IInputStreamImpl::kDataAvailable);
  }
  // Read again at this point, since a callback above may have led to Detach, which clears it.
  if (m_session) m_session->HandleStreamResult(this, success, code);
}

HRESULT TStream::InternalRead(int32_t size, uint8_t* data, int32_t* read) {
  *read = 0;
  // Before the handshake ends and after a failure, the caller sees success with 0 bytes, not an
  // error. InternalWrite does the same.
  if (m_state != kOpen || !m_input) return S_OK;
  return m_input->Read(size, data, read);
}

HRESULT TStream::InternalWrite(int32_t size, const uint8_t* data, int32_t* written) {
  *written = 0;
  if (m_state != kOpen || !m_output) return S_OK;
  return m_output->Write(size, data, written);
}

HRESULT TStream::OnDataAvailable(IInputStream*, IUnknown*) {
  KVET::CComPtr<IInputStream> self(static_cast<IInputStream*>(this));
  // The same event either advances the handshake or, once open, is passed on to the caller. In the
  // other states it is ignored.
  switch (m_state) {
    case kWaitingRequest:
      if (ReadMessage(kRequestSize)) HandleConnect();
      break;
    case kWaitingReply:
      if (ReadMessage(kReplySize)) HandleReply();
      break;
    case kOpen:
      IInputStreamImpl::HandleMessage(IInputStreamImpl::kDataAvailable);
      break;
    default:
      break;
  }
  return S_OK;
}

HRESULT TStream::OnReadyForData(IOutputStream*, IUnknown*) {
  KVET::CComPtr<IInputStream> self(static_cast<IInputStream*>(this));
  switch (m_state) {
    case kSendingRequest:
      // The request is out, so the next data event is read as the reply.
      if (ContinueSending()) m_state = kWaitingReply;
      break;
    case kSendingReply:
      // The originator's handshake ends when the last byte of its reply is written; it waits for
      // nothing more.
      if (ContinueSending()) Finish(true);
      break;
    case kOpen:
      IOutputStreamImpl::HandleMessage(IOutputStreamImpl::kReadyForData);
      break;
    default:
      break;
  }
  return S_OK;
}

HRESULT TStream::OnClosed(IInputStream*, IUnknown*) {
  KVET::CComPtr<IInputStream> self(static_cast<IInputStream*>(this));
  // m_state is left alone, so bytes still waiting in an open inner stream can be read after this.
  IInputStreamImpl::HandleMessage(IInputStreamImpl::kInputClosed);
  return S_OK;
}

HRESULT TStream::OnClosed(IOutputStream*, IUnknown*) {
  KVET::CComPtr<IInputStream> self(static_cast<IInputStream*>(this));
  IOutputStreamImpl::HandleMessage(IOutputStreamImpl::kOutputClosed);
  return S_OK;
}

}  // namespace ZOLT
