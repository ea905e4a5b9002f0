// TQelEventArgs: the arguments of one host event after the session, in the order of the
// event table. Each Add stores its own copy (a new string, an added reference); the
// destructor clears them. The event source puts the session first and passes them in
// automation order (the last argument at index 0).
//
// Threads: the firing thread.
#ifndef CLIENT_SESSION_QEL_EVENT_ARGS_H
#define CLIENT_SESSION_QEL_EVENT_ARGS_H

#include "interfaces/dispatch.h"
#include "interfaces/qel_events.h"

namespace QELOS {

class TQelEventArgs {
 public:
  // The session takes one slot of QEL_EVENT_MAX_ARGS.
  static constexpr int32_t kMaxArgs = QEL_EVENT_MAX_ARGS - 1;

  TQelEventArgs();
  ~TQelEventArgs();
  TQelEventArgs(const TQelEventArgs&) = delete;
  TQelEventArgs& operator=(const TQelEventArgs&) = delete;

  // Each answers false (and adds nothing) when the arguments are full or the copy
  // cannot be made.
  bool AddI4(int32_t value);
  bool AddBstr(const char16_t* text);
  bool AddDispatch(IDispatch* object);
  bool AddVariant(const VARIANT& value);

  int32_t Count() const { return m_count; }
  const VARIANT& At(int32_t index) const { return m_args[index]; }

 private:
  VARIANT* Next();

  VARIANT m_args[kMaxArgs];
  int32_t m_count = 0;
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_EVENT_ARGS_H
