// TQelLocateManager: the session's collector of user-information requests that must be
// fetched from the service (profile, away message, capability ids, certificates, the
// text of locate type 1024). Requests for one user made during one dispatch go to the
// core's locate manager together, on the next dispatch, as one request carrying the
// union of their types; while a request for a user is in flight, later ones for that
// user wait for its answer. Each answer reaches every waiting request: an internal
// requestor (IQelLocateRequestor) after the found items were stored in the user's
// record, or the host as OnUserRequestPropertyResult (121), fired at once.
//
// It is a member of the session (not a component): the session routes its private
// queue's flush message to FlushLocateRequests and the core's answers to
// HandleLocateData, and calls Shutdown as it goes.
//
// Ownership: requests hold their user and requestor strongly (the owning session
// itself, as requestor, is held raw: it owns the manager). Threads: the session's
// thread only.
#ifndef CLIENT_CONVERSATIONS_QEL_LOCATE_MANAGER_H
#define CLIENT_CONVERSATIONS_QEL_LOCATE_MANAGER_H

#include <map>
#include <string>

#include "client/session/qel_object.h"
#include "interfaces/net_timer.h"
#include "interfaces/qel_contacts.h"
#include "interfaces/session_user.h"

namespace QELOS {

class TQelSession;
class TQelUser;
class TLocateBatch;

// The callback of internal requestors (the session for its own user, conversations for
// certificates). Called on the session's thread, once per request, from within the
// delivery of the answer; result is 0 or the mapped failure.
struct IQelLocateRequestor : public IUnknown {
  virtual HRESULT OnRequestLocateResult(IQelUser* user, int32_t types, int32_t transactionId,
                                        HRESULT result) = 0;
};

class TQelLocateManager {
 public:
  explicit TQelLocateManager(TQelSession* session);
  ~TQelLocateManager();
  TQelLocateManager(const TQelLocateManager&) = delete;
  TQelLocateManager& operator=(const TQelLocateManager&) = delete;

  // User properties 100, 101 and 110 of locate types 1, 2 and 1024; -2 for others.
  static int32_t UserPropFromLocateType(uint32_t type);

  // Queues a request of the types (a bit set of LocateInfoType) for user; the new
  // transaction id goes to *transactionId when given. requestor may be null (the host
  // hears through event 121). E_POINTER for a null user, E_UNEXPECTED without a
  // session, QEL_E_NOT_ONLINE while the session is not online (no id then); else the
  // result of requesting the flush.
  HRESULT RequestLocate(TQelUser* user, uint32_t types, int32_t* transactionId,
                        IQelLocateRequestor* requestor);
  // Whether queue is the manager's private queue (its flush message).
  bool IsLocateRequestQueue(IMessageQueue* queue) const;
  // Sends the pending batches whose user has none in flight: the last failure, else 0.
  // A batch the core refuses is answered with that failure.
  HRESULT FlushLocateRequests();
  // The core's answer for name (normal form) to batch: record and result 0, or no record
  // and the mapped failure. E_POINTER for a missing name, batch or record of a success;
  // an answer for a batch that is not in flight under name is ignored (E_INVALIDARG).
  HRESULT HandleLocateData(const char16_t* name, uint32_t types, IUnknown* batch, IUser* record,
                           HRESULT result);
  // The item of the type in record as an IM (VT_DISPATCH) made with the session's
  // CreateIm, its macros expanded for the session's identity when expand is set.
  // QEL_E_NOT_FOUND for no item, an item that is no MIME text or an empty text.
  HRESULT LocateStringToVariant(IUser* record, uint32_t type, bool expand, VARIANT* out);
  // Drops every request unanswered and detaches the private queue (the session goes).
  void Shutdown();

  // Counts for tests and benchmarks: names with a pending batch, names in flight.
  size_t PendingCount() const;
  size_t InFlightCount() const { return m_inFlight.size(); }

 private:
  HRESULT RequestFlush();
  HRESULT Deliver(TLocateBatch& batch, IUser* record, HRESULT result);
  HRESULT DeliverToRequestor(TQelUser* user, uint32_t types, int32_t id, IQelLocateRequestor* to,
                             IUser* record, HRESULT result);
  HRESULT HandleLocateString(TQelUser* user, IUser* record, uint32_t type, int32_t id,
                             HRESULT result);
  HRESULT HandleLocateUuids(TQelUser* user, IUser* record, int32_t id, HRESULT result);
  HRESULT HandleLocateCerts(TQelUser* user, IUser* record, int32_t id, HRESULT result);
  void FireResult(TQelUser* user, int32_t property, int32_t id, HRESULT result,
                  const VARIANT& value);

  TQelSession* m_session;
  std::map<std::u16string, TQelPtr<TLocateBatch>> m_pending;
  std::map<std::u16string, TQelPtr<TLocateBatch>> m_inFlight;
  TQelPtr<IMessageQueue> m_queue;
  bool m_flushPending = false;
};

}  // namespace QELOS

#endif  // CLIENT_CONVERSATIONS_QEL_LOCATE_MANAGER_H
