// ZOLT::TMessageSession: one client's place in a message session, hosted here (it then
// owns the host, whose in-process link joins its own user like any other) or joined by
// invitation over a raw rendezvous session. It keeps the participants in order of
// arrival, sends messages, invites and ejects to the host as requests whose replies
// come back with the caller's context, and reports membership, messages and its state
// to its owner. Made by the generic agent only. Contract:
// interfaces/peer_message_session.h.
//
// Threads: the session's thread only.
#ifndef CORE_PEER_GENERIC_MESSAGE_SESSION_H
#define CORE_PEER_GENERIC_MESSAGE_SESSION_H

#include "core/component/com_object.h"
#include "core/component/com_ptr.h"
#include "core/net/kemo_lists.h"
#include "core/peer/generic/ms_connection.h"
#include "interfaces/messaging_im_channel.h"
#include "interfaces/peer_message_session.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TMSServer;

class TMessageSession : public IMessageSession,
                        public TMSConnectionOwner,
                        public KVET::CComObjectRootEx<KVET::CComSingleThreadModel> {
 public:
  KVET_BEGIN_COM_MAP(TMessageSession)
  KVET_COM_INTERFACE_ENTRY(IMessageSession)
  KVET_END_COM_MAP()

  class TContext;

  // A new, uninitialised session; the caller gets one reference.
  static HRESULT Create(TMessageSession** out);

  TMessageSession() = default;
  virtual ~TMessageSession() = default;
  TMessageSession(const TMessageSession&) = delete;
  TMessageSession& operator=(const TMessageSession&) = delete;
  void FinalRelease();

  // Hosts a session of the service: E_NOTIMPL for a secure one; the agent's or the
  // connection's failure as it came.
  HRESULT InitSend(IGenericAgentInternal* agent, const GUID& service, const char16_t* name,
                   bool secure);
  // Joins by the invitation the proposal carries (state 50 until Accept or Reject).
  HRESULT InitRecv(IGenericAgentInternal* agent, IProposal* proposal);

  HRESULT GetState(RendezvousState* out);
  HRESULT SendClientError(const char16_t* peer, IIm* im, ClientErrorCode code);
  // For the host: a raw rendezvous session and its new proposal towards the peer.
  HRESULT CreateRendezvousSession(const char16_t* peer, const char16_t* invitation,
                                  const char16_t* language, IRendezvousSession** session,
                                  IProposal** proposal);

  // IMessageSession.
  HRESULT SetOwner(IMessageSessionOwner* owner) override;
  HRESULT GetName(char16_t** out) override;
  HRESULT GetCreationTime(uint32_t* out) override;
  HRESULT GetMaxOccupants(int32_t* out) override;
  HRESULT GetNumOccupants(int32_t* out) override;
  HRESULT GetOccupantList(IObjectList** out) override;
  HRESULT IsSecure() override { return S_FALSE; }
  HRESULT Accept() override;
  HRESULT Reject(RejectReason reason) override;
  HRESULT CreateMessage(const char16_t* text, const char16_t* language, IIm** out) override;
  HRESULT EncryptMessage(IIm*, IX509Certificate*) override { return E_NOTIMPL; }
  HRESULT DecryptMessage(IIm*, IX509Certificate**) override { return E_NOTIMPL; }
  HRESULT SendMessage(const char16_t* recipient, IIm* im, IUnknown* context) override;
  HRESULT Invite(const char16_t* invitee, const char16_t* invitation, const char16_t* language,
                 IBuffer* serviceData, IUnknown* context) override;
  HRESULT SecureInvite(const char16_t*, const char16_t*, const char16_t*, IBuffer*,
                       IUnknown*) override {
    return E_NOTIMPL;
  }
  HRESULT Eject(const char16_t* name, IUnknown* context) override;
  HRESULT CancelProposal(const char16_t* name) override;
  HRESULT Close() override;

  // TMSConnectionOwner: the own connection's events.
  void OnStateChange(TMSConnection* connection, RendezvousState state, IError* error) override;
  void OnKemoArrival(TMSConnection* connection, const TKemoHeader& header, IBuffer* payload,
                     uint16_t requestType, IUnknown* context) override;

 private:
  HRESULT SendRequest(uint16_t type, IBuffer* payload, const char16_t* name,
                      IUnknown* context);
  void ChangeState(RendezvousState state, IError* error);
  void HandleReply(IBuffer* payload, uint16_t requestType, IUnknown* context);
  void HandleSessionInfo();
  void HandleUsers(IBuffer* payload, bool joined);
  void HandleMessage(IBuffer* payload);
  void HandleSessionOwner(IBuffer* payload);
  void DropConnection();

  KVET::CComPtr<IGenericAgentInternal> m_agent;
  GUID m_service{};
  KVET::CComPtr<TMSServer> m_host;
  KVET::CComPtr<TMSConnection> m_connection;
  RendezvousState m_state = RendezvousState_Closed;
  TParticipantList m_participants;
  IMessageSessionOwner* m_owner = nullptr;
};

// One request sent to the host: the name it is about and the caller's context.
class TMessageSession::TContext : public IUnknown,
                                  public KVET::CComObjectRootEx<KVET::CComSingleThreadModel> {
 public:
  KVET_BEGIN_COM_MAP(TContext)
  KVET_COM_INTERFACE_ENTRY_IID(kMessageSessionContextIid, IUnknown)
  KVET_END_COM_MAP()

  // Project-chosen: how a session recognises its own request contexts.
  static constexpr GUID kMessageSessionContextIid = {
      0x2C8E5F41, 0x7A0B, 0x4D16, {0x93, 0x5E, 0x0B, 0x7D, 0x24, 0xC1, 0x8F, 0x6A}};

  static TContext* Make(const char16_t* name, IUnknown* context);
  static TContext* From(IUnknown* unknown);

  virtual ~TContext() = default;
  QUIB::TBstr name;
  KVET::CComPtr<IUnknown> context;
};

}  // namespace ZOLT

#endif  // CORE_PEER_GENERIC_MESSAGE_SESSION_H
