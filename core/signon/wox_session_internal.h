// Shared by the files of ZOLT::TWoxSession (wox_session.cpp, the sign-on;
// wox_session_tunnel.cpp, the tunnelled services; wox_session_receive.cpp, the received
// packets): tokens, groups, limits, request records and small helpers. Internal to them.
#ifndef CORE_SIGNON_WOX_SESSION_INTERNAL_H
#define CORE_SIGNON_WOX_SESSION_INTERNAL_H

#include "core/signon/wox_session.h"
#include <string.h>
#include "core/component/dwem_api.h"
#include "core/net/auto_retry.h"
#include "core/net/error.h"
#include "core/net/kemo.h"
#include "core/net/timer.h"
#include "core/net/wipe.h"
#include "core/signon/kemo_stream.h"
#include "interfaces/signon_service_ticket.h"
#include "interfaces/signon_ticket.h"
#include "runtime/alloc_string.h"
#include "runtime/digest.h"
#include "runtime/inet.h"

namespace ZOLT {

namespace wox_detail {

using KVET::CComPtr;


// DispatchPacket switches on these two-character codes. Letter case matters: XS and Xs both
// announce a host logoff, but Xs puts a length byte and an encoding word ahead of the text.
constexpr unsigned short kTokenInit0 = WOX_TOKEN('0', '0');
constexpr unsigned short kTokenInit1 = WOX_TOKEN('0', '1');
constexpr unsigned short kTokenKemo = WOX_TOKEN('S', 'X');
constexpr unsigned short kTokenTicketKemo = WOX_TOKEN('D', 'V');
constexpr unsigned short kTokenComplete = WOX_TOKEN('S', 'C');
constexpr unsigned short kTokenLogoff = WOX_TOKEN('L', 'O');
constexpr unsigned short kTokenHostLogoff = WOX_TOKEN('X', 'S');
constexpr unsigned short kTokenHostLogoffEncoded = WOX_TOKEN('X', 's');
constexpr unsigned short kTokenSwitch = WOX_TOKEN('U', 'S');
constexpr unsigned short kTokenHeartbeat = WOX_TOKEN('f', 'P');
constexpr unsigned short kTokenTicket = WOX_TOKEN('t', 'm');
constexpr unsigned short kTokenExternal = WOX_TOKEN('y', 'O');
constexpr unsigned short kTokenLoginFirst = WOX_TOKEN('W', 'd');
constexpr unsigned short kTokenLoginNext = WOX_TOKEN('W', 'e');
constexpr unsigned short kTokenOther = WOX_TOKEN('W', 'u');

// A type number means something only together with its group, so HandleSessionKemo tests both. In
// the SecurId group, each answer type is its request type plus one, as in 0xD3 and 0xD4.
constexpr uint16_t kGroupLogin = 0x0403;
constexpr uint16_t kTypeAuthRequest = 4;
constexpr uint16_t kTypeAuthResponse = 5;
constexpr uint16_t kTypeLoginRequest = 6;
constexpr uint16_t kTypeManualPassword = 7;
constexpr uint16_t kTypeLoginResponse = 8;
constexpr uint16_t kGroupSecurId = 0x0421;
constexpr uint16_t kTypeSecurIdAuth = 0xD3;
constexpr uint16_t kTypeSecurIdAuthAnswer = 0xD4;
constexpr uint16_t kTypeSecurIdNext = 0x11;
constexpr uint16_t kTypeSecurIdNextAnswer = 0x12;
constexpr uint16_t kTypeSecurIdRetry = 0x13;
constexpr uint16_t kTypeSecurIdRetryAnswer = 0x14;
constexpr uint16_t kGroupHostEvent = 0x0484;
constexpr uint16_t kTypeHostEvent = 9;
constexpr uint16_t kGroupServiceTicket = 0x23;
// RouteKemo exempts this group from the pending-request lookup, so its packets are delivered
// without a context even when the upper half of the request id is set.
constexpr uint16_t kGroupReservation = 0x62;
constexpr uint16_t kTlvVersion = 1;
constexpr uint16_t kTlvScreenName = 4;

constexpr uint32_t kSecureFlags = WoxSessionFlags_SecureChannel | WoxSessionFlags_Ssl;
constexpr uint32_t kNotWithNoYir =
    WoxSessionFlags_SecureChannel | WoxSessionFlags_TicketLogin | WoxSessionFlags_Ssl;
// How long SignOff lets the host answer the logoff packet before OnTimer disconnects anyway.
constexpr int32_t kSignOffWaitMs = 5000;
// How long PrepareSwitchScreenName waits for the host's answer; after that OnTimer ends the
// session with an SSNFailure error.
constexpr int32_t kSwitchWaitMs = 10000;
// Three sends, 15 s apart: the retry counts its start as an attempt of its own, so it
// makes one send fewer than its attempts.
constexpr int32_t kTicketAttempts = 4;
constexpr int32_t kTicketDelayMs = 15000;
constexpr uint32_t kDefaultNetmask = 0xFFFFFF00u;
constexpr int32_t kDefaultGatewayPort = 7425;
constexpr uint16_t kGroupGateway = 0x040B;
constexpr uint16_t kTypeGatewayRequest = 0x000E;
constexpr uint16_t kTypeGatewayReply = 0x000F;
constexpr uint16_t kTlvLocalAddress = 5;
constexpr uint16_t kTlvHostAddress = 15;
constexpr uint16_t kTlvHostPort = 18;
constexpr int32_t kDatagramRoom = 2048;
constexpr HRESULT kNoClientInfo = QUIB_HR(0x80040212u);
constexpr HRESULT kStreamExists = QUIB_HR(0x80040202u);
constexpr const char16_t* kLoginService = u"login/wox";
// Stages of a tunnelled-service request.
constexpr int kStageNew = 0;
constexpr int kStageReady = 10;
constexpr int kStageAsked = 20;
// OnHandshakeComplete passes this stage to AdvanceTunSvcReqs when the secure channel is ready.
constexpr int kStageGranted = 30;
constexpr int kStagePresented = 40;

// A pending request: the group it was sent for and the caller's context.
class TRequestRecord final : public IUnknown {
 public:
  // The reference count starts at zero, so the first smart pointer or AddRef takes ownership.
  // RouteKemo and OnTimeout cast the mapper's contexts straight to this class without a
  // QueryInterface, so nothing else may be registered there as a context.
  TRequestRecord(uint16_t group, IUnknown* context) : group(group), context(context) {}
  virtual ~TRequestRecord() = default;
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown)) return E_NOINTERFACE;
    *out = static_cast<IUnknown*>(this);
    AddRef();
    return S_OK;
  }
  // The count is a plain integer, not an atomic one, so references must not be taken and dropped
  // on several threads at once.
  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override {
    // Copied to a local because m_refs no longer exists once the object has deleted itself.
    uint32_t left = --m_refs;
    if (left == 0) delete this;
    return left;
  }
  // The request id carries the type but not the group, so OnTimeout takes the group from here to
  // find the stream.
  const uint16_t group;
  // May be null. The reference keeps the caller's context alive for as long as the record lives.
  const KVET::CComPtr<IUnknown> context;

 private:
  uint32_t m_refs = 0;
};

// The context of a command the host started: answers carry its request id.
class TInternalContext final : public IWoxInternalContext {
 public:
  // RouteKemo creates one for each packet whose request id has the top bit set. Like the record
  // above, it starts with no references and lives from the first one taken.
  explicit TInternalContext(uint32_t id) : m_id(id) {}
  virtual ~TInternalContext() = default;
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Answering to its own interface lets a receiver tell a host-started command from an ordinary
    // caller's context.
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IWoxInternalContext)) {
      return E_NOINTERFACE;
    }
    *out = static_cast<IWoxInternalContext*>(this);
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override {
    uint32_t left = --m_refs;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetRequestId(uint32_t* id) override {
    if (!id) return E_POINTER;
    *id = m_id;
    return S_OK;
  }

 private:
  // The whole 32-bit id, top bit included. RouteKemo passes on zero as the low half for such
  // packets, so a receiver has to get the id from here.
  uint32_t m_id;
  uint32_t m_refs = 0;
};

// The result of KemoMakeError is dropped, so callers that depend on the error, such as
// BeginDisconnect and OnHostLogoff, test the returned pointer for null.
inline CComPtr<IError> MakeError(ErrorCategory category, int32_t code, int32_t subcode = 0) {
  CComPtr<IError> error;
  KemoMakeError(category, code, subcode, nullptr, &error);
  return error;
}

// Turns anything but S_OK into E_FAIL, other success codes included, so callers can compare with
// S_OK alone.
inline HRESULT NewBuffer(IBuffer** out) { return CreateBuffer(out) == S_OK ? S_OK : E_FAIL; }

// A U8 length capped at cap, then that many bytes.
inline bool ReadCapped(IBuffer* data, uint8_t cap, uint8_t* length, uint8_t* bytes) {
  uint8_t n = 0;
  if (data->GetU08(&n) != S_OK) return false;
  // The cap protects the destination, which must have room for cap bytes. With a cap of 16, a
  // length byte of 20 is stored and read as 16.
  if (n > cap) n = cap;
  *length = n;
  // A zero length succeeds without touching bytes.
  return n == 0 || data->GetBlock(n, bytes) == S_OK;
}

// Writes the layout that ReadCapped reads. With length zero just the length byte goes out, and
// bytes may be null.
inline bool PutLengthAndBytes(IBuffer* body, uint8_t length, const uint8_t* bytes) {
  return body->PutU08(length) == S_OK && (length == 0 || body->PutBlock(length, bytes) == S_OK);
}

}  // namespace wox_detail

// One tunnelled-service request: its service ticket, who hears the outcome, and the
// context the hook is given. The session's own request (the ticket login) has no
// requestor, so the request holds no reference to the session.
class TTunSvcRequest final : public IServiceTicketHookCtx {
 public:
  // Starts with no references, so a new request must go into a smart pointer before anything can
  // release it.
  TTunSvcRequest(IServiceTicketAgentRequestor* requestor, IUnknown* context,
                 IServiceTicket* ticket)
      : requestor(requestor), context(context), ticket(ticket) {}
  virtual ~TTunSvcRequest() = default;
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IServiceTicketHookCtx)) {
      return E_NOINTERFACE;
    }
    *out = static_cast<IServiceTicketHookCtx*>(this);
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override {
    uint32_t left = --m_refs;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetOriginatingContext(IUnknown** out) override {
    if (!out) return E_POINTER;
    *out = context;
    // A request made without a context is reported as E_UNEXPECTED with *out already null.
    // Otherwise the caller receives a reference of its own and must release it.
    if (!context) return E_UNEXPECTED;
    context->AddRef();
    return S_OK;
  }
  // The same pointer that QueryInterface gives for IUnknown, so it can be compared to recognise
  // the request. It adds no reference.
  IUnknown* Identity() { return static_cast<IServiceTicketHookCtx*>(this); }

  const KVET::CComPtr<IServiceTicketAgentRequestor> requestor;  // null: the session itself
  const KVET::CComPtr<IUnknown> context;
  const KVET::CComPtr<IServiceTicket> ticket;
  // The one public member that changes after construction; requestor, context and ticket stay
  // fixed for the life of the request.
  int stage = wox_detail::kStageNew;

 private:
  uint32_t m_refs = 0;
};

}  // namespace ZOLT

#endif  // CORE_SIGNON_WOX_SESSION_INTERNAL_H
