// ZOLT::TMSServer: the hub of a message session on the client that hosts it. It keeps
// one host-side connection per participant or pending invitee (the host's own user
// linked in-process), sends the invitations, tells everyone who joins and leaves,
// relays messages with the sender's record put in by itself, carries out invites and
// ejects only for the host's own user, and answers every request once.
//
// Threads: the session's thread only.
#ifndef CORE_PEER_GENERIC_MS_SERVER_H
#define CORE_PEER_GENERIC_MS_SERVER_H

#include <map>
#include <string>

#include "core/component/com_object.h"
#include "core/component/com_ptr.h"
#include "core/peer/generic/ms_connection.h"
#include "interfaces/net_buffer.h"

namespace ZOLT {

class TMessageSession;

class TMSServer : public IUnknown,
                  public TMSConnectionOwner,
                  public KVET::CComObjectRootEx<KVET::CComSingleThreadModel> {
 public:
  KVET_BEGIN_COM_MAP(TMSServer)
  KVET_COM_INTERFACE_ENTRY_IID(IID_IUnknown, IUnknown)
  KVET_END_COM_MAP()

  // A host whose first participant is the own connection, linked in-process at once.
  // The caller gets one reference.
  static HRESULT Create(TMSConnection* own, TMSServer** out);

  TMSServer() = default;
  virtual ~TMSServer() = default;
  TMSServer(const TMSServer&) = delete;
  TMSServer& operator=(const TMSServer&) = delete;
  void FinalRelease() { Shutdown(); }

  void SetOwner(TMessageSession* owner) { m_owner = owner; }
  // E_FAIL for a name that has an entry already; the invitation's failure as it came.
  HRESULT Invite(const char16_t* invitee, const char16_t* invitation, const char16_t* language,
                 IBuffer* serviceData, IUnknown* inviteContext);
  // One entry's invitation (E_FAIL when absent), or with an empty name every entry's.
  HRESULT CancelProposal(const char16_t* name);
  // Signs the participant off as ejected and tells the others; E_FAIL when absent.
  HRESULT Eject(const char16_t* name);
  // Signs everyone off (the host shut down) without listening further; 1 when a shutdown
  // ran already.
  HRESULT Shutdown();

  // TMSConnectionOwner.
  void OnStateChange(TMSConnection* connection, RendezvousState state, IError* error) override;
  void OnKemoArrival(TMSConnection* connection, const TKemoHeader& header, IBuffer* payload,
                     uint16_t requestType, IUnknown* context) override;

 private:
  using TMap = std::map<std::u16string, KVET::CComPtr<TMSConnection>>;

  HRESULT Init(TMSConnection* own);
  static std::u16string Key(const char16_t* name);
  TMSConnection* Find(const char16_t* name) const;
  void Erase(TMSConnection* connection);
  HRESULT CancelOne(TMSConnection* connection);

  // Requests.
  HRESULT HandleRelay(TMSConnection* from, IBuffer* payload, IUnknown* context);
  HRESULT HandleInvite(IBuffer* payload, IUnknown* context);
  HRESULT HandleEject(IBuffer* payload);
  void HandleOnline(TMSConnection* connection);
  void HandleClosed(TMSConnection* connection, IError* error);

  // Commands.
  HRESULT SendError(TMSConnection* to, uint16_t code, IUnknown* context);
  HRESULT SendSuccess(TMSConnection* to, IUnknown* context) { return SendError(to, 0, context); }
  HRESULT SendUsersJoined(TMSConnection* to, TMSConnection* who);
  HRESULT SendUsersLeft(TMSConnection* to, TMSConnection* who);
  HRESULT SendInfoUpdate(TMSConnection* to);
  HRESULT SendChannelMsgToClient(TMSConnection* to, const tagKemoCookie& cookie,
                                 uint16_t channel, ITlvBlock* block);
  static HRESULT DumpUser(TMSConnection* connection, bool joined, IBuffer* buffer);

  TMap m_connections;
  TMSConnection* m_hostEnd = nullptr;  // the in-process end of the own participant
  TMessageSession* m_owner = nullptr;
  bool m_shuttingDown = false;
};

}  // namespace ZOLT

#endif  // CORE_PEER_GENERIC_MS_SERVER_H
