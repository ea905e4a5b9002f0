// ZOLT::TChatExchange (CLSID_ChatExchange): the descriptor of one chat exchange (a
// server's category of rooms) as the navigation service describes it: id, name,
// description, its URL, language and the longest room name. It knows its navigation
// manager raw (the manager holds the exchange).
//
// Threads: the session's thread only.
#ifndef CORE_MESSAGING_CHAT_EXCHANGE_H
#define CORE_MESSAGING_CHAT_EXCHANGE_H

#include "core/component/class_factory.h"
#include "interfaces/class_ids.h"
#include "interfaces/messaging_chat.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TChatExchange : public IChatExchange,
                      public IChatExchange_Manager,
                      public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                      public KVET::CComCoClass<TChatExchange, &CLSID_ChatExchange> {
 public:
  KVET_BEGIN_COM_MAP(TChatExchange)
  KVET_COM_INTERFACE_ENTRY(IChatExchange)
  KVET_COM_INTERFACE_ENTRY(IChatExchange_Manager)
  KVET_END_COM_MAP()

  TChatExchange() = default;
  TChatExchange(const TChatExchange&) = delete;
  TChatExchange& operator=(const TChatExchange&) = delete;

  // IChatExchange.
  HRESULT GetExchangeId(int32_t* out) override;
  HRESULT GetName(char16_t** out) override;
  HRESULT GetDescription(char16_t** out) override;
  HRESULT GetDescriptionUrl(char16_t** out) override;
  HRESULT GetLanguage(char16_t** out) override;
  HRESULT GetMaxRoomNameLength(int32_t* out) override;
  HRESULT RequestChildRooms(IChatInfoRequestor* requestor, IUnknown* context) override;
  HRESULT DumpId(IBuffer* buffer) override;

  // IChatExchange_Manager.
  HRESULT Init(IChatManagerInternal* manager) override;
  HRESULT GetId(int32_t* out) override { return GetExchangeId(out); }
  HRESULT SetId(int32_t id) override;
  // U16 id (read, not used), then a U16-count TLV block; absent items keep their value.
  HRESULT LoadDescription(IBuffer* buffer) override;
  HRESULT Redirect(IBuffer* buffer, IUnknown* context) override;

 private:
  IChatManagerInternal* m_manager = nullptr;  // raw: the manager holds the exchange
  uint16_t m_id = 0;
  QUIB::TBstr m_name;
  QUIB::TBstr m_description;
  QUIB::TBstr m_descriptionUrl;
  QUIB::TBstr m_language;
  int32_t m_maxRoomNameLength = 0;
};

}  // namespace ZOLT

#endif  // CORE_MESSAGING_CHAT_EXCHANGE_H
