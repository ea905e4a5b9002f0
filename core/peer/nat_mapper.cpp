/*
 * Hands out mapping requests for local UDP ports and supplies them with a server address. Init
 * picks the request form from the server text; RequestMapping starts a request at once for a
 * dotted address, or leaves it waiting in m_requests while the name is looked up.
 * OnRequestAddressReply then replaces the name with its first address and starts or fails the
 * waiting requests, so later ones go straight out. Init must come first, since an empty server
 * refuses every request.
 */
#include "core/peer/nat_mapper.h"

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "core/peer/peer_address.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TNatMapper)

namespace {

struct SScheme {
  // Searched for in the server text; defaultPort applies when Init is given port 0. The table is
  // indexed by EKind, so both must keep the same order.
  const char16_t* text;
  uint16_t defaultPort;
};
// By kind; the kinds are searched from the last to the first.
const SScheme kSchemes[] = {{u"", 3478}, {u"snatmap", 5678}, {u"kuvnatmap", 5190}};

}  // namespace

void TNatMapper::FinalRelease() {
  // The list is emptied before the requests are dropped, and Drop(true) clears their raw mapper
  // pointer, because a request held elsewhere can outlive the mapper.
  std::vector<KVET::CComPtr<TNatMappingRequest>> requests;
  requests.swap(m_requests);
  for (auto& request : requests) request->Drop(true);
  if (m_resolver) m_resolver->CancelRequestAddress();
}

HRESULT TNatMapper::Init(const char16_t* server, uint16_t port, const char16_t* localInterface) {
  if (!m_server.TryAssign(server)) return E_OUTOFMEMORY;
  if (!m_interface.TryAssign(localInterface)) return E_OUTOFMEMORY;
  m_kind = kStun;
  for (int kind = kKuvNatmap; kind > kStun; --kind) {
    if (m_server.Find(kSchemes[kind].text) >= 0) {
      m_kind = static_cast<EKind>(kind);
      break;
    }
  }
  const int length = std::char_traits<char16_t>::length(kSchemes[m_kind].text);
  // The scheme is cut only when a colon follows directly at its length: "snatmap:host" has it at
  // index 7, so Mid(8) leaves "host", and port 0 becomes 5678.
  if (m_server.GetAt(length) == u':') m_server = m_server.Mid(length + 1);
  m_port = port ? port : kSchemes[m_kind].defaultPort;
  return S_OK;
}

HRESULT TNatMapper::MakeRequest(KVET::CComPtr<TNatMappingRequest>& out) {
  HRESULT hr = E_OUTOFMEMORY;
  switch (m_kind) {
    case kStun: {
      KVET::CComObject<TStunRequest>* made = nullptr;
      hr = KVET::CComObject<TStunRequest>::CreateInstance(&made);
      out = made;
      break;
    }
    case kSnatmap: {
      KVET::CComObject<TSnatmapRequest>* made = nullptr;
      hr = KVET::CComObject<TSnatmapRequest>::CreateInstance(&made);
      out = made;
      break;
    }
    case kKuvNatmap: {
      KVET::CComObject<TKuvNatmapRequest>* made = nullptr;
      hr = KVET::CComObject<TKuvNatmapRequest>::CreateInstance(&made);
      out = made;
      break;
    }
  }
  // A failed creation of any kind is reported as E_OUTOFMEMORY, so on S_OK the caller has a
  // request to use.
  return FAILED(hr) || !out ? E_OUTOFMEMORY : S_OK;
}

// A server name that failed to resolve leaves no server: later requests fail at once.
HRESULT TNatMapper::RequestMapping(INatMappingRequestor* requestor, uint16_t localPort,
                                   const char16_t* remoteHost, uint16_t remotePort,
                                   NatMappingFlags flags, IUnknown* context) {
  if (m_server.IsEmpty()) return E_FAIL;
  KVET::CComPtr<TNatMappingRequest> request;
  HRESULT hr = MakeRequest(request);
  if (FAILED(hr)) return hr;
  // This binds the request's socket now, even if the server's name still has to be resolved.
  if (FAILED(request->Init(this, requestor, localPort, remoteHost, remotePort, flags, context,
                           m_interface.GetString())))
    return E_FAIL;
  if (PeerIsDotted(m_server.GetString())) {
    // Listed before the start so that Remove can find it if the request fails. A failed start is
    // told by the return value alone: Drop reports nothing to the requestor.
    m_requests.push_back(request);
    hr = StartRequest(request);
    if (FAILED(hr)) {
      Remove(request);
      request->Drop(true);
    }
    return hr;
  }
  // One lookup serves all requests made while it runs; later ones just join the list.
  if (!m_resolver) {
    if (FAILED(DwemCreateSimpleInstance(CLSID_DnsResolver, IID_IDnsResolver,
                                        reinterpret_cast<void**>(&m_resolver))) ||
        FAILED(m_resolver->RequestAddress(this, m_server.GetString(),
                                           DnsResolverFlags_AllAddresses))) {
      // Released so that the next request can try a new lookup.
      m_resolver.Release();
      request->Drop(true);
      return E_FAIL;
    }
  }
  m_requests.push_back(request);
  return S_OK;
}

HRESULT TNatMapper::StartRequest(TNatMappingRequest* request) {
  if (request->Flags() & NatMappingFlags_AlternateServer)
    return request->Start(m_alternate.GetString(), m_alternatePort);
  return request->Start(m_server.GetString(), m_port);
}

HRESULT TNatMapper::OnRequestAddressReply(IDnsResolver* /*resolver*/, const char16_t* address,
                                          SocketStatus status) {
  // The requestors called through Fail may release the mapper, so it holds itself until the loop
  // is done.
  KVET::CComPtr<IDatagramNatMapper> hold(this);
  // The first address serves; a reply may come from any of them. An address that
  // cannot be kept fails the waiting requests like a failed lookup.
  bool kept = m_serverAddresses.TryAssign(address ? address : u"");
  // For a reply "A,B" the whole list is kept for IsServerAddress, while "A" becomes both the
  // server and the alternate.
  const int comma = m_serverAddresses.Find(u',');
  kept = kept &&
         m_alternate.TryAssign(m_serverAddresses.GetString(),
                               comma < 0 ? m_serverAddresses.GetLength() : comma) &&
         m_server.TryAssign(m_alternate);
  if (!kept) status = SocketStatus_Error;
  // Until a reply names a changed address, the alternate is the same host one port up: 3478 gives
  // 3479.
  m_alternatePort = static_cast<uint16_t>(m_port + 1);
  // Fail removes the request from m_requests, so the loop walks a copy. A request dropped
  // meanwhile by a callback may still count as waiting, but Start refuses it and Fail then has no
  // requestor to tell.
  std::vector<KVET::CComPtr<TNatMappingRequest>> requests(m_requests);
  for (auto& request : requests) {
    if (!request->Waiting()) continue;
    if (status != SocketStatus_OK || FAILED(StartRequest(request))) request->Fail();
  }
  return S_OK;
}

bool TNatMapper::IsServerAddress(const char16_t* address) const {
  if (!address || !*address) return false;
  for (QUIB::TBstr rest(m_serverAddresses); !rest.IsEmpty();) {
    const int comma = rest.Find(u',');
    // Whole entries are compared, so an address that is merely the beginning of a listed one does
    // not match.
    if ((comma < 0 ? rest : rest.Left(comma)).Compare(address) == 0) return true;
    if (comma < 0) break;
    rest = rest.Mid(comma + 1);
  }
  return false;
}

TNatMappingRequest* TNatMapper::Find(uint16_t localPort) const {
  // The port is the one actually bound: after a request for port 0, callers must use the port
  // passed to OnMappingComplete.
  for (const auto& request : m_requests)
    if (request->LocalPort() == localPort) return request;
  return nullptr;
}

HRESULT TNatMapper::UpdateRemoteAddress(uint16_t localPort, const char16_t* host, uint16_t port) {
  TNatMappingRequest* request = Find(localPort);
  if (!request) return E_FAIL;
  request->UpdateRemote(host, port);
  return S_OK;
}

HRESULT TNatMapper::ReleaseMapping(uint16_t localPort) {
  // This reference keeps the request alive once Remove has erased the list's own. An unknown port
  // gives S_FALSE, not an error.
  KVET::CComPtr<TNatMappingRequest> request(Find(localPort));
  if (!request) return S_FALSE;
  Remove(request);
  request->Drop(true);
  return S_OK;
}

void TNatMapper::SetAlternate(const char16_t* host, uint16_t port) {
  if (!m_alternate.TryAssign(host)) return;
  m_alternatePort = port;
}

void TNatMapper::Remove(TNatMappingRequest* request) {
  for (auto it = m_requests.begin(); it != m_requests.end(); ++it) {
    if (it->Get() == request) {
      // Erasing may release the last reference, so callers hold one of their own. A request that
      // is not listed is no error.
      m_requests.erase(it);
      return;
    }
  }
}

}  // namespace ZOLT
