// ZOLT::TChatManager (CLSID_ChatManager): the manager of protocol group 0x0D, chat
// navigation. It learns how many rooms the account may occupy (its service start-up
// stays open until then), describes exchanges, creates rooms (each a group-0x0E
// service and room component the session makes for the room's identity), finds the
// room of a chat invitation and makes unique room names. It lists its rooms without
// holding them (each room holds the manager and leaves the list when it goes), so a
// second request for the same room yields the same component.
//
// Threads: the session's thread only; no locks.
#ifndef CORE_MESSAGING_CHAT_MANAGER_H
#define CORE_MESSAGING_CHAT_MANAGER_H

#include <vector>

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/messaging/chat_room_id.h"
#include "core/session/service_owner_impl.h"
#include "interfaces/class_ids.h"
#include "interfaces/messaging_chat.h"
#include "interfaces/session_session.h"

namespace ZOLT {

class TChatManager : public IChatManagerInternal,
                     public IServiceOwnerImpl,
                     public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                     public KVET::CComCoClass<TChatManager, &CLSID_ChatManager> {
 public:
  KVET_BEGIN_COM_MAP(TChatManager)
  KVET_COM_INTERFACE_ENTRY2(IManager, IChatManagerInternal)
  KVET_COM_INTERFACE_ENTRY2(IChatManager, IChatManagerInternal)
  KVET_COM_INTERFACE_ENTRY(IChatManagerInternal)
  KVET_COM_INTERFACE_ENTRY(IServiceOwner)
  KVET_END_COM_MAP()

  class TChatContext;

  TChatManager() = default;
  TChatManager(const TChatManager&) = delete;
  TChatManager& operator=(const TChatManager&) = delete;
  ~TChatManager();

  // IChatManager.
  HRESULT Init(ISession* session, IService* service) override;
  HRESULT RequestAvailableExchanges(IChatInfoRequestor* requestor, IUnknown* context) override;
  HRESULT RequestRoom(IChatRoomRequestor* requestor, int32_t exchange, const char16_t* name,
                      const char16_t* language, int32_t instance, IUnknown* context) override;
  HRESULT RequestPrivateRoom(IChatRoomRequestor* requestor, const char16_t* name,
                             const char16_t* language, IUnknown* context) override;
  HRESULT RequestSecureRoom(IChatRoomRequestor* requestor, const char16_t* name,
                            const char16_t* language, IUnknown* context) override;
  HRESULT RequestProposedRoom(IChatRoomRequestor* requestor, IProposal* proposal,
                              IUnknown* context) override;
  HRESULT GenerateRoomName(const char16_t* prefix, char16_t** out) override;
  HRESULT GetMaxConcurrentRooms(int32_t* out) override;
  HRESULT GetNumConcurrentRooms(int32_t* out) override;

  // IChatManagerInternal.
  HRESULT RequestExchangeChildren(IChatInfoRequestor* requestor, IChatExchange_Manager* exchange,
                                  IUnknown* context) override;
  HRESULT RequestRoomChildren(IChatInfoRequestor* requestor, IChatRoom_Manager* room,
                              IUnknown* context) override;
  HRESULT OnRoomDestroyed(IChatRoom_Manager* room) override;
  HRESULT GetState(ConnectionState* out) override;

  // IServiceOwner.
  HRESULT OnStartup(IService* service, bool migrating) override;
  HRESULT OnKemoArrival(IService* service, uint16_t subtype, IBuffer* payload,
                        uint16_t requestSubtype, IUnknown* context, bool more) override;
  HRESULT OnTimeout(IService* service, uint16_t requestSubtype, IUnknown* context) override;
  HRESULT OnStateChange(IService* service, ConnectionState state, IError* error) override;

  // The room name GenerateRoomName makes from its inputs (exposed for the tests).
  static HRESULT MakeRoomName(const char16_t* prefix, const char16_t* screenName,
                              uint32_t microseconds, char16_t** out);

 private:
  HRESULT SendCreation(IChatRoomRequestor* requestor, int32_t exchange, const char16_t* name,
                       const char16_t* language, int32_t instance, IUnknown* context);
  HRESULT SendRoomInfo(IChatRoomRequestor* requestor, IChatRoom_Manager* room, IUnknown* context);
  HRESULT CreateRoom(const TChatRoomId& id, ChatInviteFlags flags, IBuffer* keyData,
                     IChatRoom_Manager** out);
  // The signer of a secure room's key blob must be the proposer (the subject's screen
  // name, normal form) with a certificate valid for signing mail; E_FAIL otherwise.
  HRESULT CheckKeySigner(IBuffer* keyData, IProposal* proposal);
  IChatRoom_Manager* FindRoom(const TChatRoomId& id);
  IChatExchange_Manager* FindExchange(int32_t id);
  HRESULT HandleNavigation(IBuffer* payload, IUnknown* context);
  HRESULT HandleExchangeItem(IBuffer* item, TChatContext* context);
  HRESULT HandleRoomItem(IBuffer* item, TChatContext* context, bool first);
  void HandleFailure(uint16_t requestSubtype, IUnknown* context, IError* error);

  KVET::CComPtr<IService> m_service;
  KVET::CComPtr<ISession> m_session;
  int32_t m_maxConcurrentRooms = 0;
  std::vector<KVET::CComPtr<IChatExchange_Manager>> m_exchanges;
  std::vector<IChatRoom_Manager*> m_rooms;  // not held: each room leaves on its own
};

}  // namespace ZOLT

#endif  // CORE_MESSAGING_CHAT_MANAGER_H
