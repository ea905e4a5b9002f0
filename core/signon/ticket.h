// ZOLT::TTicketBase and ZOLT::TTicket (CLSID_Ticket): the connection ticket an
// authorizer obtains or a redirect reply carries: server host and port, the opaque
// sign-on cookie (a secret: never logged or put into an error), the TLV block it was
// loaded from and the error the reply carried. TTicket answers ITicket only; other
// ticket classes derive from TTicketBase and keep its operations. The contract is in
// interfaces/signon_ticket.h. Used on the owner's thread.
#ifndef CORE_SIGNON_TICKET_H
#define CORE_SIGNON_TICKET_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/signon_ticket.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TTicketBase : public ITicket {
 public:
  HRESULT Init(const char16_t* host, int32_t port, int32_t cookieLength,
               const uint8_t* cookie) override;
  HRESULT GetHost(char16_t** out) override;
  HRESULT GetPort(int32_t* out) override;
  HRESULT GetCookieSize(int32_t* out) override;
  HRESULT GetCookieData(uint8_t* out) override;
  HRESULT GetCookie(IBuffer** out) override;
  HRESULT GetCertName(char16_t** out) override;
  HRESULT GetTlvBlock(ITlvBlock** out) override;
  HRESULT Load(IBuffer* reply, int32_t defaultPort, IError** error) override;
  HRESULT Dump(IBuffer* out) override;
  HRESULT GetConnectionMethod(int32_t* out) override;
  HRESULT GetError(IError** out) override;

 protected:
  TTicketBase() = default;
  // The kept TLV block, made empty when there is none; null when it cannot be made.
  ITlvBlock* EnsureTlvBlock();

 private:
  // The error of a reply's TLVs 0x0004/0x000B, 0x0009, 0x0008 and the subcodes.
  HRESULT MakeReplyError(ITlvBlock* block);
  // The DSP ticket in TLV 0x0085.
  HRESULT LoadDsp(ITlvBlock* block, int32_t defaultPort);
  // Host, port and cookie of a login or redirect reply.
  HRESULT LoadServer(ITlvBlock* block, int32_t defaultPort);
  void SetCookieFrom(ITlvBlock* block, int32_t tag);

  QUIB::TBstr m_host;
  int32_t m_port = 0;
  KVET::CComPtr<IBuffer> m_cookie;
  KVET::CComPtr<ITlvBlock> m_block;
  KVET::CComPtr<IError> m_error;
};

class TTicket : public TTicketBase,
                public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                public KVET::CComCoClass<TTicket, &CLSID_Ticket> {
 public:
  KVET_BEGIN_COM_MAP(TTicket)
  KVET_COM_INTERFACE_ENTRY(ITicket)
  KVET_END_COM_MAP()
};

}  // namespace ZOLT

#endif  // CORE_SIGNON_TICKET_H
