// ZOLT::TDnsResolver (CLSID_DnsResolver): host-name lookups on a thread per request,
// answered on the requesting thread through a posted message. One runtime message id
// serves all resolvers; it is taken on first use and given back at module end
// (ObjectMain(false)).
//
// The lookup itself goes through a replaceable function (SetLookupFunction), which
// tests use so that no test depends on outside name service.
//
// Threads: a resolver is used on the thread that makes its requests; only its lookup
// thread runs elsewhere, and it touches nothing but its own request context.
#ifndef CORE_NET_DNS_RESOLVER_H
#define CORE_NET_DNS_RESOLVER_H

#include "core/component/class_factory.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_resolver.h"
#include "runtime/bstr.h"
#include "runtime/thread.h"

namespace ZOLT {

// A host lookup: the IPv4 addresses of name (network byte order) into addresses, at
// most capacity of them, and in *count how many the answer holds (possibly more than
// capacity). 0 on success, else a non-zero error code. Runs on a lookup thread.
typedef int (*ZoltHostLookup)(const char* name, uint32_t* addresses, int capacity, int* count);

struct SResolveContext;

class TDnsResolver : public IDnsResolver,
                     public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                     public KVET::CComCoClass<TDnsResolver, &CLSID_DnsResolver> {
 public:
  KVET_BEGIN_COM_MAP(TDnsResolver)
  KVET_COM_INTERFACE_ENTRY(IDnsResolver)
  KVET_END_COM_MAP()

  ~TDnsResolver();

  HRESULT RequestAddress(IAddressRequestor* requestor, const char16_t* host,
                         uint32_t flags) override;
  HRESULT GetLocalAddresses(IStringList** list) override;
  HRESULT CancelRequestAddress() override;

  // Module start sets up the process-wide lock; module end gives back the message id.
  static void ObjectMain(bool starting);

  // Replaces the lookup (null restores getaddrinfo restricted to IPv4); returns the
  // former one. Set it while no lookup is under way.
  static ZoltHostLookup SetLookupFunction(ZoltHostLookup lookup);
  // The system lookup: getaddrinfo with AF_INET; the error is an EAI_ code.
  static int SystemLookup(const char* name, uint32_t* addresses, int capacity, int* count);

 private:
  static bool Init();
  static void Term();
  HRESULT AsyncGetHostByName(const char* name);
  void CancelGetHostByName();
  bool AttachHandle();
  static void DropEmptyMapLocked();
  void Close();
  void OnResolveComplete(int error);
  bool AnswerText(QUIB::TBstr& text) const;
  static int ResolverThreadProc(void* context);
  static void ResolverMessageProc(uint32_t id, void* p1, void* p2);

  SResolveContext* m_context = nullptr;
  uint8_t* m_result = nullptr;
  IAddressRequestor* m_requestor = nullptr;
  uint32_t m_flags = 0;

  static QUIB::TCritSec s_cs;
  static void* s_pResolverMap;
  static uint32_t s_resolverMessageId;
  static bool s_inited;
};

}  // namespace ZOLT

#endif  // CORE_NET_DNS_RESOLVER_H
