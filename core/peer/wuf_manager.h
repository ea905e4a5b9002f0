// ZOLT::TWufManager (CLSID_WufManager): records of audio and video rendezvous events for
// the service's "wuf" logging server. It asks the session for a ticket to that named
// service, connects a GIRT stream of its own to the ticket's host, and sends each record
// as one KEMO command (family 0x0595, type 2). Records made while the stream is not up
// wait in a queue, in order, and go out when it comes up; a lost stream is replaced by
// a new ticket request on the next record. Contract: interfaces/peer_wuf.h. Threads:
// the session's.
#ifndef CORE_PEER_WUF_MANAGER_H
#define CORE_PEER_WUF_MANAGER_H

#include <deque>

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/peer_wuf.h"
#include "interfaces/session_girt.h"
#include "interfaces/signon_ticket.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TWufManager : public IWufManager,
                    public ITicketRequestor,
                    public IGirtStreamOwner,
                    public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                    public KVET::CComCoClass<TWufManager, &CLSID_WufManager> {
 public:
  KVET_BEGIN_COM_MAP(TWufManager)
  KVET_COM_INTERFACE_ENTRY(IWufManager)
  KVET_COM_INTERFACE_ENTRY(ITicketRequestor)
  KVET_END_COM_MAP()

  virtual ~TWufManager() = default;
  void FinalRelease();

  // IWufManager.
  HRESULT Init(ISession* session) override;
  HRESULT SendRecord(IProposal* proposal, int32_t event) override;

  // ITicketRequestor: the ticket for the logging server.
  HRESULT OnTicketReply(IUnknown* context, ITicket* ticket) override;
  HRESULT OnTicketError(IUnknown* context, IError* error) override;
  HRESULT OnTicketProgress(IUnknown* context, TicketProgress progress) override;
  HRESULT OnTokenKeyRequired(IUnknown* context, const char16_t* prompt, uint32_t retry) override;
  HRESULT OnPasswordRequired(IUnknown* context) override;

  // IGirtStreamOwner (not answered by QueryInterface: only the own stream calls it).
  // Nothing the server sends is acted on; ProcessData answers 0 for frames of family
  // 0x0595 or of type 3, 1 for others.
  HRESULT OnConnect(IGirtStream* stream, IBuffer* signOn) override;
  HRESULT OnDisconnect(IGirtStream* stream, IBuffer* reason, IError* error) override;
  HRESULT ProcessData(IGirtStream* stream, IBuffer* payload) override;

 private:
  // The payload after the KEMO header; E_FAIL when it cannot be built.
  HRESULT BuildRecord(IProposal* proposal, int32_t event, IBuffer** out);
  // Whether the local user made the proposal, and the other party's name.
  HRESULT PeerOf(IProposal* proposal, bool* local, QUIB::TBstr* peer);
  HRESULT RequestTicket();
  HRESULT OpenStream(ITicket* ticket);
  HRESULT SignOnData(ITicket* ticket, const QUIB::TBstr& name, IBuffer** out);
  // 1 for an empty queue; stops after the first failed send (that record is dropped).
  HRESULT SendQueue();
  HRESULT SendOne(IBuffer* record);
  void DropStream();

  KVET::CComPtr<ISession> m_session;
  KVET::CComPtr<IGirtStream> m_stream;
  std::deque<KVET::CComPtr<IBuffer>> m_queue;
  // A ticket request is outstanding or the stream is connecting.
  bool m_ticketRequested = false;
};

}  // namespace ZOLT

#endif  // CORE_PEER_WUF_MANAGER_H
