// TQelSessionSubscriber: base of client components that belong to one session. It
// holds the session raw; the session clears the link in every registered subscriber
// when it is released, so a subscriber that outlives its session sees no session (and
// its operations answer E_UNEXPECTED where they need one).
//
// Threads: the session's thread only.
#ifndef CLIENT_SESSION_QEL_SESSION_SUBSCRIBER_H
#define CLIENT_SESSION_QEL_SESSION_SUBSCRIBER_H

#include "interfaces/quib_types.h"
#include "interfaces/variant.h"

namespace QELOS {

class TQelSession;
class TQelSessionHandle;

class TQelSessionSubscriber {
 public:
  virtual ~TQelSessionSubscriber();
  // Keeps session and registers with it: its AddSubscriber result (E_POINTER for null).
  HRESULT Init(TQelSession* session);
  TQelSession* GetSession() const { return m_session; }
  // The session's narrow handle (borrowed), or null without a session.
  TQelSessionHandle* Handle() const;
  // The session as a VT_DISPATCH value with a reference (the caller's); E_UNEXPECTED
  // without a session.
  HRESULT GetSessionDispatch(VARIANT* out) const;
  // Called by the session as it goes.
  void ClearSession() { m_session = nullptr; }

 protected:
  TQelSessionSubscriber() = default;
  TQelSessionSubscriber(const TQelSessionSubscriber&) = delete;
  TQelSessionSubscriber& operator=(const TQelSessionSubscriber&) = delete;

 private:
  TQelSession* m_session = nullptr;
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_SESSION_SUBSCRIBER_H
