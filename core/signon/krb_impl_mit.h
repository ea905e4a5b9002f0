// ZOLT::TKrbImplMit: the Kerberos side of a YUT ticket over MIT Kerberos 5 (loaded by
// name, krb_binding.h): one Kerberos context per object; the library is loaded with
// the first object (only once the NSS engine runs, whose ASN.1 coder cuts the request
// down) and unloaded with the last. GetAuthenticator makes an AP-REQ for the ticket at
// the server's clock and gives the DER of its encrypted authenticator alone.
//
// Made directly (TKrbImplMit::Create), not by class id; answers IUnknown only. Threads:
// the owner's thread; the process-wide count and loading take the binding's lock.
#ifndef CORE_SIGNON_KRB_IMPL_MIT_H
#define CORE_SIGNON_KRB_IMPL_MIT_H

#include "core/signon/yut_ticket.h"

struct _krb5_context;

namespace ZOLT {

class TKrbImplMit : public TYutTicket::TKrbImpl {
 public:
  // A new object with its context; E_FAIL (and no object) when Kerberos cannot be
  // loaded, NSS is not initialised or the context cannot be made.
  static HRESULT Create(TYutTicket::TKrbImpl** out);
  ~TKrbImplMit() override;

  HRESULT GetAuthenticator(const TYutTicket::STicket* ticket, IBuffer** out) override;
  HRESULT GetVersion(uint16_t* out) override;

  // The clock a ticket's authenticator is made at: the server's clock at the reply
  // moved on by the microseconds elapsed since (a pure helper).
  static void ServerClock(uint32_t hostSeconds, uint32_t hostMicroseconds, uint64_t elapsed,
                          int32_t* seconds, int32_t* microseconds);
  // The number of objects alive (for tests).
  static int32_t ObjectCount();

 private:
  TKrbImplMit() = default;
  HRESULT FinalConstruct();

  _krb5_context* m_context = nullptr;
};

}  // namespace ZOLT

#endif  // CORE_SIGNON_KRB_IMPL_MIT_H
