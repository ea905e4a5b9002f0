/*
 * Keeps an array of plain session pointers behind one process-wide object and gives sessions back
 * only to the thread whose message queue owns them. Create must run before Get() returns anything
 * but null, and Destroy frees the array without touching the sessions in it. Add, Remove and the
 * look-ups each take the mutex for their whole run, while the helpers Grow, FindLocked and
 * FillArray expect it to be held already. Find skips sessions of other threads, whereas the
 * indexed, enumerating and array forms fail with E_FAIL on meeting one.
 */
#include "client/session/qel_session_list.h"

#include <string.h>

#include "client/session/qel_session.h"
#include "interfaces/dwem_api.h"
#include "runtime/alloc_string.h"
#include "runtime/message_queue.h"

namespace QELOS {

TQelSessionList* TQelSessionList::s_pList = nullptr;

namespace {
// List blocks grow by this many entries.
constexpr int32_t kListBlock = 10;

// Holds the list's mutex for a scope.
class TListLock {
 public:
  explicit TListLock(QUIB::TCritSec& lock) : m_lock(lock) { m_lock.Lock(); }
  ~TListLock() { m_lock.Unlock(); }
  TListLock(const TListLock&) = delete;
  TListLock& operator=(const TListLock&) = delete;

 private:
  QUIB::TCritSec& m_lock;
};
}  // namespace

TQelSessionList::TQelSessionList() { m_lock.Init(); }

TQelSessionList::~TQelSessionList() {
  QuibMemFree(m_items);
  m_lock.Term();
}

HRESULT TQelSessionList::Create() {
  if (s_pList) return S_OK;
  s_pList = new TQelSessionList();
  return s_pList ? S_OK : E_OUTOFMEMORY;
}

void TQelSessionList::Destroy() {
  delete s_pList;
  s_pList = nullptr;
}

TQelSessionList* TQelSessionList::Get() { return s_pList; }

// The first Add finds a count of 0 and a capacity of 0 and grows to 10, the eleventh to 20.
// m_items and m_capacity change after the reallocation has succeeded, so a failure leaves the old
// array in use.
bool TQelSessionList::Grow() {
  if (m_count < m_capacity) return true;
  int32_t capacity = m_capacity + kListBlock;
  void* grown = QuibMemRealloc(m_items, sizeof(TQelSession*) * static_cast<size_t>(capacity));
  if (!grown) return false;
  m_items = static_cast<TQelSession**>(grown);
  m_capacity = capacity;
  return true;
}

bool TQelSessionList::Mine(TQelSession* session) const {
  return session->OwnerQueue() == QuibGetMessageQueue();
}

HRESULT TQelSessionList::Add(TQelSession* session) {
  if (!session) return E_POINTER;
  TListLock hold(m_lock);
  if (!Grow()) return E_OUTOFMEMORY;
  m_items[m_count++] = session;
  return S_OK;
}

HRESULT TQelSessionList::Remove(TQelSession* session) {
  if (!session) return E_POINTER;
  TListLock hold(m_lock);
  for (int32_t i = 0; i < m_count; ++i) {
    if (m_items[i] != session) continue;
    // Closes the gap and keeps the order: with 5 entries and i = 1, the 5 - 1 - 1 = 3 pointers
    // behind it move down. For the last entry the length is 0.
    memmove(&m_items[i], &m_items[i + 1], sizeof(TQelSession*) * static_cast<size_t>(m_count - i - 1));
    --m_count;
    return S_OK;
  }
  return S_FALSE;
}

// The caller holds the mutex and has set *out to null. A null name compares as an empty string,
// and an identity read that fails with a code other than QEL_E_INVALID_ACCOUNT ends the search,
// even if a later session would match.
HRESULT TQelSessionList::FindLocked(const char16_t* name, TQelSession** out) {
  for (int32_t i = 0; i < m_count; ++i) {
    TQelSession* session = m_items[i];
    if (!Mine(session)) continue;
    char16_t* identity = nullptr;
    HRESULT hr = session->get_Identity(&identity);
    if (hr == QEL_E_INVALID_ACCOUNT) continue;  // no identity yet: it cannot match
    if (FAILED(hr)) return hr;
    bool same = QuibCompareNormal(identity ? identity : u"", name ? name : u"") == 0;
    QuibFreeString(identity);
    if (!same) continue;
    session->AddRef();
    *out = session;
    return S_OK;
  }
  return QEL_E_NOT_FOUND;
}

HRESULT TQelSessionList::Find(const char16_t* name, TQelSession** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TListLock hold(m_lock);
  return FindLocked(name, out);
}

HRESULT TQelSessionList::Get(int32_t index, TQelSession** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TListLock hold(m_lock);
  if (index < 0 || index >= m_count) return E_INVALIDARG;
  if (!Mine(m_items[index])) return E_FAIL;
  m_items[index]->AddRef();
  *out = m_items[index];
  return S_OK;
}

// The callback runs with the mutex held. Sessions ahead of a foreign one have already been passed
// to it when E_FAIL comes back.
HRESULT TQelSessionList::Enum(EnumProc callback, void* data) {
  if (!callback) return E_POINTER;
  TListLock hold(m_lock);
  for (int32_t i = 0; i < m_count; ++i) {
    if (!Mine(m_items[i])) return E_FAIL;
    if (callback(m_items[i], data) != 0) return S_FALSE;
  }
  return S_OK;
}

HRESULT TQelSessionList::FillArray(SAFEARRAY* array) {
  for (int32_t i = 0; i < m_count; ++i) {
    VARIANT item;
    item.vt = VT_DISPATCH;
    item.pdispVal = m_items[i]->AsDispatch();
    // The array's lower bound is 0, so the list index serves as the element index too.
    HRESULT hr = DwemSafeArrayPutElement(array, &i, &item);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT TQelSessionList::GetAll(SAFEARRAY** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TListLock hold(m_lock);
  // Ownership is checked for the whole list before the array is made, so FillArray need not check
  // it.
  for (int32_t i = 0; i < m_count; ++i) {
    if (!Mine(m_items[i])) return E_FAIL;
  }
  SAFEARRAYBOUND bound = {static_cast<uint32_t>(m_count), 0};
  SAFEARRAY* array = DwemSafeArrayCreate(VT_VARIANT, 1, &bound);
  if (!array) return E_OUTOFMEMORY;
  HRESULT hr = FillArray(array);
  if (FAILED(hr)) {
    DwemSafeArrayDestroy(array);
    return hr;
  }
  *out = array;
  return S_OK;
}

}  // namespace QELOS
