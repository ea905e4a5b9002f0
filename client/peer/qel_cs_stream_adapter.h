// TQelCsStreamAdapter: the mode-1 transport of a custom session, a rendezvous session
// of the generic agent whose stream 0 carries bytes each way. The host reads and
// writes them through one stream object the adapter makes at the first GetStream.
//
// Threads: the session's thread.
#ifndef CLIENT_PEER_QEL_CS_STREAM_ADAPTER_H
#define CLIENT_PEER_QEL_CS_STREAM_ADAPTER_H

#include "client/peer/qel_cs_adapter.h"
#include "client/io/qel_stream.h"
#include "client/session/qel_object.h"
#include "interfaces/peer_session.h"

namespace QELOS {

class TQelCsStreamAdapter final : public IRendezvousSessionOwner,
                                  public TQelCsAdapter,
                                  public TQelRefCounted {
 public:
  // Becomes the owner of session.
  static HRESULT Create(IRendezvousSession* session, TQelCsStreamAdapter** out);

  // IUnknown (IRendezvousSessionOwner only)
  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }
  // TQelCsAdapter
  int32_t Mode() const override { return QelCustomSessionMode_Stream; }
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
  // IRendezvousSessionOwner
  HRESULT OnStateChange(IRendezvousSession* session, RendezvousState state,
                        IError* error) override;
  HRESULT OnStreamStateChange(IRendezvousSession* session, int32_t id, RendezvousState state,
                              IError* error) override;
  HRESULT OnDataProposal(IRendezvousSession* session, IBuffer* serviceData) override;

 private:
  TQelCsStreamAdapter() = default;
  ~TQelCsStreamAdapter() override = default;
  void FinalRelease() override;

  TQelPtr<IRendezvousSession> m_session;
  TQelPtr<TQelStream> m_stream;
  TQelPtr<TQelContext> m_invite;
};

}  // namespace QELOS

#endif  // CLIENT_PEER_QEL_CS_STREAM_ADAPTER_H
