// ZOLT::TNatMapper (CLSID_DatagramNatMapper): learns the public address of local UDP
// ports from a mapping server, with one of three request forms chosen by the server
// text (Init): "kuvnatmap" (default port 5190), "snatmap" (5678), else the
// address-discovery protocol (3478); a "scheme:" prefix is removed. A server name is
// resolved once for every request made meanwhile; the resolved address (port + 1) and
// the changed address a reply names become the alternate server. Each request is a
// TNatMappingRequest (nat_mapping_request.h), kept until ReleaseMapping or the
// mapper's end. Contract: interfaces/peer_nat.h. Threads: the thread that made it.
#ifndef CORE_PEER_NAT_MAPPER_H
#define CORE_PEER_NAT_MAPPER_H

#include <string>
#include <vector>

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/peer/nat_mapping_request.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_resolver.h"
#include "interfaces/peer_nat.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TNatMapper : public IDatagramNatMapper,
                   public IAddressRequestor,
                   public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                   public KVET::CComCoClass<TNatMapper, &CLSID_DatagramNatMapper> {
 public:
  KVET_BEGIN_COM_MAP(TNatMapper)
  KVET_COM_INTERFACE_ENTRY(IDatagramNatMapper)
  KVET_COM_INTERFACE_ENTRY2(INatMapper, IDatagramNatMapper)
  KVET_COM_INTERFACE_ENTRY(IAddressRequestor)
  KVET_END_COM_MAP()

  enum EKind { kStun = 0, kSnatmap = 1, kKuvNatmap = 2 };

  virtual ~TNatMapper() = default;
  void FinalRelease();

  // INatMapper / IDatagramNatMapper.
  HRESULT RequestMapping(INatMappingRequestor* requestor, uint16_t localPort,
                         const char16_t* remoteHost, uint16_t remotePort, NatMappingFlags flags,
                         IUnknown* context) override;
  HRESULT UpdateRemoteAddress(uint16_t localPort, const char16_t* host, uint16_t port) override;
  HRESULT ReleaseMapping(uint16_t localPort) override;
  HRESULT Init(const char16_t* server, uint16_t port, const char16_t* localInterface) override;
  // IAddressRequestor: the server name's address.
  HRESULT OnRequestAddressReply(IDnsResolver* resolver, const char16_t* address,
                                SocketStatus status) override;

  // For the requests.
  const QUIB::TBstr& Server() const { return m_server; }
  uint16_t ServerPort() const { return m_port; }
  const QUIB::TBstr& Alternate() const { return m_alternate; }
  uint16_t AlternatePort() const { return m_alternatePort; }
  void SetAlternate(const char16_t* host, uint16_t port);
  // True when address is one of those the server's name resolved to.
  bool IsServerAddress(const char16_t* address) const;
  void Remove(TNatMappingRequest* request);

  EKind Kind() const { return m_kind; }

 private:
  HRESULT MakeRequest(KVET::CComPtr<TNatMappingRequest>& out);
  HRESULT StartRequest(TNatMappingRequest* request);
  TNatMappingRequest* Find(uint16_t localPort) const;

  QUIB::TBstr m_server;
  uint16_t m_port = 0;
  QUIB::TBstr m_interface;
  QUIB::TBstr m_alternate;
  uint16_t m_alternatePort = 0;
  // Every address of the server's name ("," between them), once resolved.
  QUIB::TBstr m_serverAddresses;
  EKind m_kind = kKuvNatmap;
  std::vector<KVET::CComPtr<TNatMappingRequest>> m_requests;
  KVET::CComPtr<IDnsResolver> m_resolver;
};

}  // namespace ZOLT

#endif  // CORE_PEER_NAT_MAPPER_H
