// TQelNatDetect: the session's NAT probe. Once per sign-on it classifies the network
// path with up to four address-mapping requests to the relay's NAT-mapping server
// (a plain request, then with a changed address, through the alternate server, with a
// changed port) and reports the verdict as a "natType" statistics record (type 4)
// through the session's statistics path. A session subscriber: once the session has
// gone, answers are ignored and nothing is reported.
//
// Threads: the session's thread; the mapper answers on the same thread.
#ifndef CLIENT_SESSION_QEL_NAT_DETECT_H
#define CLIENT_SESSION_QEL_NAT_DETECT_H

#include "client/session/qel_object.h"
#include "client/session/qel_session_subscriber.h"
#include "interfaces/peer_nat.h"
#include "runtime/bstr.h"

namespace QELOS {

class TQelNatDetect : public INatMappingRequestor,
                      public TQelSessionSubscriber,
                      public TQelRefCounted {
 public:
  // A probe bound to session, with one reference in *out: E_POINTER for a null session
  // or out, E_OUTOFMEMORY, the binding's failure.
  static HRESULT Create(TQelSession* session, TQelNatDetect** out);

  // Creates the mapper (CLSID_DatagramNatMapper), configures it and sends the first
  // request. server: empty for the relay host of "qelos.connect.kuv.address" with the
  // mapper's default port; else "host[:port]" or a scheme-prefixed
  // "scheme:host[:port]". E_FAIL when the mapper cannot be made; 1 when the probe has
  // started before (it runs once).
  HRESULT Start(const char16_t* server, const char16_t* ownAddress);
  // Drops the mapper (and with it any request still running).
  void Stop();
  // The verdict text once the probe has ended (null before).
  const char16_t* Verdict() const { return m_verdict.IsEmpty() ? nullptr : m_verdict.GetString(); }

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }
  // INatMappingRequestor: both answer 0.
  HRESULT OnMappingComplete(uint16_t localPort, IUnknown* context, const char16_t* publicHost,
                            uint16_t publicPort) override;
  HRESULT OnMappingError(uint16_t localPort, IUnknown* context) override;

 private:
  TQelNatDetect() = default;
  void FinalRelease() override { Stop(); }
  // False when the host could not be copied.
  bool ChooseServer(const char16_t* server, QUIB::TBstr& host, uint16_t& port);
  // Sends the request of test n; a request that cannot start counts as no answer.
  void SendTest(int32_t test);
  // Evaluates the answer of the awaited test (port 0: no answer).
  void Evaluate(uint16_t port);
  void Conclude(const char16_t* verdict);
  void Report();

  TQelPtr<IDatagramNatMapper> m_mapper;
  int32_t m_test = 0;  // 0 idle, 1..4 the test whose answer is awaited
  bool m_started = false;
  QUIB::TBstr m_ownAddress;
  uint16_t m_localPort = 0;
  bool m_addressDiffers = false;
  QUIB::TBstr m_firstAddress;
  uint16_t m_firstPort = 0;
  QUIB::TBstr m_verdict;
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_NAT_DETECT_H
