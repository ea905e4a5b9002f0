// TQelCsMessageAdapter: the mode-2 transport of a custom session, a peer-hosted
// multi-party message session of the generic agent; each data item is one of its
// messages. It keeps the proposer's name and invitation text of an incoming session.
//
// Threads: the session's thread.
#ifndef CLIENT_PEER_QEL_CS_MESSAGE_ADAPTER_H
#define CLIENT_PEER_QEL_CS_MESSAGE_ADAPTER_H

#include "client/peer/qel_cs_adapter.h"
#include "client/session/qel_object.h"
#include "interfaces/peer_message_session.h"
#include "runtime/bstr.h"

namespace QELOS {

class TQelCsMessageAdapter final : public IMessageSessionOwner,
                                   public TQelCsAdapter,
                                   public TQelRefCounted {
 public:
  // Becomes the owner of session; remote and invitation may be null (outgoing).
  static HRESULT Create(IMessageSession* session, const char16_t* remote,
                        const char16_t* invitation, TQelCsMessageAdapter** out);

  // IUnknown (IMessageSessionOwner only)
  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }
  // TQelCsAdapter
  int32_t Mode() const override { return QelCustomSessionMode_Message; }
  HRESULT InitParticipants(TQelParticipantList& list) override;
  HRESULT GetRemoteUserName(char16_t** out) override;
  HRESULT GetInvitation(char16_t** out) override;
  HRESULT GetSessionName(char16_t** out) override;
  HRESULT GetMaxAttendees(int32_t* out) override;
  HRESULT GetStream(const char16_t* name, int32_t index, IQelStream** out) override;
  HRESULT SendData(const char16_t* name, int32_t flags, IIm* im, IUnknown* context) override;
  HRESULT Accept() override;
  HRESULT Reject(int32_t reason) override;
  HRESULT Invite(const char16_t* name, const char16_t* invitation, IBuffer* serviceData,
                 TQelContext* context) override;
  HRESULT CancelProposal(const char16_t* name) override;
  HRESULT Eject(const char16_t* name, TQelContext* context) override;
  HRESULT EndSession() override;
  // IMessageSessionOwner
  HRESULT OnStateChange(IMessageSession* session, RendezvousState state, IError* error) override;
  HRESULT OnSessionChange(IMessageSession* session) override;
  HRESULT OnUserJoined(IMessageSession* session, IParticipant* participant) override;
  HRESULT OnUserLeft(IMessageSession* session, IParticipant* participant) override;
  HRESULT OnSendMessageReply(IMessageSession* session, const char16_t* name, IUnknown* context,
                             IError* error) override;
  HRESULT OnInviteReply(IMessageSession* session, const char16_t* name, IUnknown* context,
                        IError* error) override;
  HRESULT OnEjectReply(IMessageSession* session, const char16_t* name, IUnknown* context,
                       IError* error) override;
  HRESULT OnMessageReceived(IMessageSession* session, IParticipant* sender, IIm* im) override;

 private:
  TQelCsMessageAdapter() = default;
  ~TQelCsMessageAdapter() override = default;
  void FinalRelease() override;

  TQelPtr<IMessageSession> m_session;
  QUIB::TBstr m_remote;
  QUIB::TBstr m_invitation;
};

}  // namespace QELOS

#endif  // CLIENT_PEER_QEL_CS_MESSAGE_ADAPTER_H
