// TQelSessionList: the process-wide list of client sessions, made at the library's
// first start and destroyed at its last stop. Sessions are held raw (each enters during
// its initialisation and leaves when it is released) and are bound to the thread that
// created them: look-ups hand out only the calling thread's sessions.
//
// Threads: every operation may run on any thread; all run under the list's recursive
// mutex.
#ifndef CLIENT_SESSION_QEL_SESSION_LIST_H
#define CLIENT_SESSION_QEL_SESSION_LIST_H

#include "interfaces/qel_types.h"
#include "interfaces/variant.h"
#include "runtime/memory.h"
#include "runtime/thread.h"

namespace QELOS {

class TQelSession;

class TQelSessionList : public QUIB::TQuibAllocated {
 public:
  typedef int (*EnumProc)(TQelSession* session, void* data);

  // Make and free the single list (0; E_OUTOFMEMORY).
  static HRESULT Create();
  static void Destroy();
  // The list while the library is started, else null.
  static TQelSessionList* Get();

  // E_POINTER for null.
  HRESULT Add(TQelSession* session);
  // 0; 1 when it was not listed; E_POINTER for null.
  HRESULT Remove(TQelSession* session);
  // The first session of the calling thread whose identity equals name in screen-name
  // normal form, with a reference; QEL_E_NOT_FOUND; an identity read's failure.
  HRESULT Find(const char16_t* name, TQelSession** out);
  // The session at index with a reference; E_INVALIDARG past the end; E_FAIL for a
  // session of another thread.
  HRESULT Get(int32_t index, TQelSession** out);
  // callback per session in order: E_FAIL at another thread's session, 1 when the
  // callback returns non-zero, else 0.
  HRESULT Enum(EnumProc callback, void* data);
  // VT_VARIANT array of VT_DISPATCH sessions, the caller's; E_FAIL (no array) when a
  // session belongs to another thread; E_OUTOFMEMORY.
  HRESULT GetAll(SAFEARRAY** out);

 private:
  TQelSessionList();
  ~TQelSessionList();
  bool Grow();
  bool Mine(TQelSession* session) const;
  HRESULT FindLocked(const char16_t* name, TQelSession** out);
  HRESULT FillArray(SAFEARRAY* array);

  static TQelSessionList* s_pList;
  QUIB::TCritSec m_lock;
  TQelSession** m_items = nullptr;
  int32_t m_count = 0;
  int32_t m_capacity = 0;
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_SESSION_LIST_H
