// TQelContext: the request context of an asynchronous client request. It carries the
// transaction id that the host receives at once and again in the event of the answer.
// Ids come from one process-wide counter whose first value is 1.
//
// Threads: a context is used on its session's thread (plain count); the id counter is
// atomic, so sessions on several threads draw distinct ids.
#ifndef CLIENT_SESSION_QEL_CONTEXT_H
#define CLIENT_SESSION_QEL_CONTEXT_H

#include "client/session/qel_object.h"
#include "interfaces/unknown.h"

namespace QELOS {

class TQelContext : public IUnknown, public TQelRefCounted {
 public:
  // A new context with the next id, also stored in *id when id is set.
  static HRESULT Create(int32_t* id, TQelContext** out);
  // A new context with the given id, or the next one for 0.
  static HRESULT Create(int32_t id, TQelContext** out);
  // Takes the next transaction id.
  static int32_t GetNextTransId();

  int32_t GetTransId() const { return m_transId; }
  // The transaction id carried by a context handed back by the core: 0 for null or for
  // an object that is no context of this library.
  static int32_t TransIdOf(IUnknown* context);

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }

 protected:
  explicit TQelContext(int32_t id) : m_transId(id) {}

 private:
  int32_t m_transId;
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_CONTEXT_H
