// ZOLT::TMSConnection: one participant's link to the host of a message session, at
// either end. Between two clients it runs GIRT framing over the primary stream of a
// rendezvous session: the side that did not listen signs on with the rendezvous cookie
// (TLV 6), which the listening side checks; then the host says which families it
// serves and the participant answers, and the connection is online. The host's own
// participant is linked to the host in-process instead, its commands delivered as
// posted messages. Family-0x000E commands go to the owner; requests that the
// participant side sends with a context get request ids (low 16 bits: the type) under
// which the reply finds its context again; the host side answers under the request's
// id, and tags what it sends unasked with random ids that have the top bit set.
//
// Threads: the owner's thread only.
#ifndef CORE_PEER_GENERIC_MS_CONNECTION_H
#define CORE_PEER_GENERIC_MS_CONNECTION_H

#include <cstdint>

#include "core/component/com_object.h"
#include "core/component/com_ptr.h"
#include "core/net/kemo_header.h"
#include "interfaces/net_request_mapper.h"
#include "interfaces/peer_session.h"
#include "interfaces/session_girt.h"
#include "runtime/bstr.h"

namespace ZOLT {

// Project-chosen: how a connection recognises the request contexts it made.
inline constexpr GUID kMSConnectionContextIid = {
    0x6F0B7C2A, 0x41D3, 0x4E9B, {0x8A, 0x27, 0x3C, 0x51, 0x9E, 0x0D, 0x64, 0xB2}};

class TMSConnection;

// The callbacks of a connection (its owner holds it; the connection holds the owner
// raw). OnKemoArrival gets a family-0x000E command with its payload (cursor after the
// header), the type of the request it answers (participant side; 0 on the host side)
// and the request's context when one was found.
class TMSConnectionOwner {
 public:
  virtual void OnStateChange(TMSConnection* connection, RendezvousState state,
                             IError* error) = 0;
  virtual void OnKemoArrival(TMSConnection* connection, const TKemoHeader& header,
                             IBuffer* payload, uint16_t requestType, IUnknown* context) = 0;

 protected:
  ~TMSConnectionOwner() = default;
};

class TMSConnection : public IRendezvousSessionOwner,
                      public IGirtStreamOwner,
                      public KVET::CComObjectRootEx<KVET::CComSingleThreadModel> {
 public:
  KVET_BEGIN_COM_MAP(TMSConnection)
  KVET_COM_INTERFACE_ENTRY(IRendezvousSessionOwner)
  KVET_COM_INTERFACE_ENTRY(IGirtStreamOwner)
  KVET_END_COM_MAP()

  enum State : int32_t {
    kClosed = 0,
    kConnecting = 1,
    kParticipantWaiting = 2,
    kHostWaiting = 3,
    kAttached = 4,
    kOnline = 5
  };

  static constexpr uint16_t kServiceFamily = 0x0001;
  static constexpr uint16_t kSessionFamily = 0x000E;
  static constexpr uint16_t kHostOnline = 0x0003;
  static constexpr uint16_t kClientOnline = 0x0002;
  static constexpr uint16_t kCookieTlv = 6;
  static constexpr uint16_t kSignOffReasonTlv = 9;
  static constexpr int32_t kRequestTimeoutSeconds = 301;
  static constexpr int32_t kPurgeSeconds = 10;
  static constexpr int32_t kProposalTimeoutSeconds = 300;
  static constexpr uint32_t kUnaskedIdBit = 0x80000000u;

  // One IUnknown for both owner interfaces (the object class supplies it), so that
  // smart pointers to the class itself work.
  HRESULT QueryInterface(const GUID& iid, void** out) override = 0;
  uint32_t AddRef() override = 0;
  uint32_t Release() override = 0;

  class TContext;
  class TMessage;

  // A new connection; the caller gets one reference. E_INVALIDARG for a participant
  // side with an invite context; E_POINTER for a null out; the mapper's creation
  // failure as it came.
  static HRESULT Create(bool hostSide, IRendezvousSession* session, IUnknown* inviteContext,
                        IProposal* proposal, TMSConnection** out);

  TMSConnection() = default;
  virtual ~TMSConnection() = default;
  TMSConnection(const TMSConnection&) = delete;
  TMSConnection& operator=(const TMSConnection&) = delete;
  void FinalRelease();

  void SetOwner(TMSConnectionOwner* owner) { m_owner = owner; }
  // The owner's view: 0 closed, 500 online, 100 anything between.
  RendezvousState GetState() const;
  // A copy of the participant's name (from the rendezvous session when none is set).
  // E_POINTER for a null out; E_OUTOFMEMORY when the copy fails.
  HRESULT GetScreenName(char16_t** out);
  QUIB::TBstr ScreenName();
  // Only without a rendezvous session and while no name is set; else E_FAIL.
  HRESULT SetScreenName(const char16_t* name);
  // Participant side with a rendezvous session only (else E_UNEXPECTED).
  HRESULT Accept();
  HRESULT Reject(RejectReason reason);
  // Host side with a rendezvous session only (else E_UNEXPECTED): sends the
  // invitation with a 300-second reply time-out.
  HRESULT Connect(IBuffer* serviceData);
  // Host side only (else E_UNEXPECTED): cancels the invitation's proposal (reason 1)
  // while the connection is not online.
  HRESULT CancelProposal();
  // Hands over the invite context and its requester's name; E_UNEXPECTED without one.
  HRESULT TransferInviteContext(QUIB::TBstr* requester, TContext** context);
  // Links the other end in this process (the link comes up from the message loop), or
  // with null unlinks it, which closes this end.
  void SetRemoteConnection(TMSConnection* peer);
  // Host side: a sign-off with the reason; participant side: one without. Without a
  // stream an in-process link is broken (the other end closes). 0; 1 with neither.
  HRESULT Disconnect(uint16_t reason);
  // Sends one command; the payload begins with the header placeholder. E_UNEXPECTED
  // with no way to send; the request mapper's or the stream's failure as it came.
  HRESULT SendKemo(uint16_t family, uint16_t type, IBuffer* payload, IUnknown* context);

  // IRendezvousSessionOwner.
  HRESULT OnStateChange(IRendezvousSession* session, RendezvousState state,
                        IError* error) override;
  HRESULT OnStreamStateChange(IRendezvousSession* session, int32_t id, RendezvousState state,
                              IError* error) override;
  HRESULT OnDataProposal(IRendezvousSession* session, IBuffer* serviceData) override;

  // IGirtStreamOwner (an in-process delivery comes with no stream).
  HRESULT OnConnect(IGirtStream* stream, IBuffer* signOn) override;
  HRESULT OnDisconnect(IGirtStream* stream, IBuffer* reason, IError* error) override;
  HRESULT ProcessData(IGirtStream* stream, IBuffer* payload) override;

 private:
  HRESULT Init(bool hostSide, IRendezvousSession* session, IUnknown* inviteContext,
               IProposal* proposal);
  HRESULT CreateGirtStream();
  HRESULT CheckCookie(IBuffer* signOn);
  void HandleServiceKemo(uint16_t type);
  HRESULT SendService(uint16_t type, const uint16_t* words, int32_t count);
  HRESULT RequestIdFor(uint16_t type, IUnknown* context, uint32_t* id);
  void Deliver(IBuffer* payload);
  // Posts a command to the linked end, or without one the start of this end's link.
  HRESULT Post(IBuffer* payload);
  void LinkUp();
  void SetState(State state, IError* error);
  void DropStream();

  State m_state = kClosed;
  bool m_hostSide = false;
  QUIB::TBstr m_screenName;
  KVET::CComPtr<IRendezvousSession> m_session;
  KVET::CComPtr<IProposal> m_proposal;
  KVET::CComPtr<IGirtStream> m_girt;
  KVET::CComPtr<IRequestMapper> m_mapper;
  TMSConnection* m_peer = nullptr;
  KVET::CComPtr<IUnknown> m_inviteContext;
  TMSConnectionOwner* m_owner = nullptr;
};

// The host side's record of one request: who sent it and under which id; a reply sent
// with it reuses the id.
class TMSConnection::TContext : public IUnknown,
                                public KVET::CComObjectRootEx<KVET::CComSingleThreadModel> {
 public:
  KVET_BEGIN_COM_MAP(TContext)
  KVET_COM_INTERFACE_ENTRY_IID(kMSConnectionContextIid, IUnknown)
  KVET_END_COM_MAP()

  // A new context; the caller gets one reference (null when memory runs out).
  static TContext* Make(const QUIB::TBstr& requester, uint32_t requestId);
  // The context behind an IUnknown that a connection handed out (null for others).
  static TContext* From(IUnknown* unknown);

  virtual ~TContext() = default;
  QUIB::TBstr requester;
  uint32_t requestId = 0;
};

}  // namespace ZOLT

#endif  // CORE_PEER_GENERIC_MS_CONNECTION_H
