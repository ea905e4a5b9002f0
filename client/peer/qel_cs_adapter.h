// TQelCsAdapter: the transport of a custom session, one per mode (proposals, a byte
// stream, a message session). The custom session drives it through the operations
// below and hears back through its owner calls; an adapter reports only while it has
// an owner, which it holds raw (cleared when the session ends or replaces it).
//
// Threads: the session's thread. Ownership: strings handed out are allocated strings
// the caller frees (QuibFreeString); interfaces handed out carry one reference.
#ifndef CLIENT_PEER_QEL_CS_ADAPTER_H
#define CLIENT_PEER_QEL_CS_ADAPTER_H

#include "client/session/qel_context.h"
#include "interfaces/messaging_im.h"
#include "interfaces/net_buffer.h"
#include "interfaces/qel_conversation.h"
#include "interfaces/qel_stream.h"

namespace QELOS {

class TQelCustomSession;
class TQelParticipantList;

class TQelCsAdapter {
 public:
  // Supplied once by each adapter, for its owner interface as well.
  virtual HRESULT QueryInterface(const GUID& iid, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

  virtual int32_t Mode() const = 0;
  virtual HRESULT InitParticipants(TQelParticipantList& list) = 0;
  virtual HRESULT GetRemoteUserName(char16_t** out) = 0;
  virtual HRESULT GetInvitation(char16_t** out) = 0;
  virtual HRESULT GetSessionName(char16_t** out) = 0;
  virtual HRESULT GetMaxAttendees(int32_t* out) = 0;
  virtual HRESULT GetStream(const char16_t* name, int32_t index, IQelStream** out) = 0;
  // context comes back in the owner's OnSendDataResult.
  virtual HRESULT SendData(const char16_t* name, int32_t flags, IIm* im, IUnknown* context) = 0;
  virtual HRESULT Accept() = 0;
  virtual HRESULT Reject(int32_t reason) = 0;
  virtual HRESULT Invite(const char16_t* name, const char16_t* invitation, IBuffer* serviceData,
                         TQelContext* context) = 0;
  virtual HRESULT CancelProposal(const char16_t* name) = 0;
  virtual HRESULT Eject(const char16_t* name, TQelContext* context) = 0;
  virtual HRESULT EndSession() = 0;

  void SetOwner(TQelCustomSession* owner) { m_owner = owner; }
  TQelCustomSession* Owner() const { return m_owner; }

 protected:
  TQelCsAdapter() = default;
  virtual ~TQelCsAdapter() = default;
  TQelCsAdapter(const TQelCsAdapter&) = delete;
  TQelCsAdapter& operator=(const TQelCsAdapter&) = delete;

  // Lists the own user, then the peer; the peer's failure comes after the own entry.
  static HRESULT AddSelfAndPeer(TQelParticipantList& list, const char16_t* peer);
  // Report to the owner, when there is one.
  void ChangeState(int32_t state, HRESULT result);
  void ChangeStreamState(const char16_t* name, IQelStream* stream, int32_t state,
                         HRESULT result);

 private:
  TQelCustomSession* m_owner = nullptr;
};

}  // namespace QELOS

#endif  // CLIENT_PEER_QEL_CS_ADAPTER_H
