/*
 * Moves bytes between a host and a variant's Internal hooks, and turns a countdown of the bytes
 * left into results: S_OK, S_FALSE at the end, E_PENDING when nothing moved yet. Init has to
 * succeed first, since the data calls answer E_UNEXPECTED until then. Each event ends in
 * FireEvent, either at once or through a message that PostEvent queues, and goes to the typed
 * listener or else through IDispatch. Write and Commit also raise a data event on the clones,
 * which Clone links in and FinalRelease takes out.
 */
#include "client/io/qel_stream.h"

#include <string.h>

#include <string>

#include "client/session/qel_posted_message.h"
#include "interfaces/dwem_api.h"
#include "runtime/message_queue.h"

namespace QELOS {

const GUID& IID_TQelStream = GUID_NULL;

namespace {

struct SEventName {
  const char16_t* name;
  DISPID fallbackId;
};
// Indexed by the Event value, so the rows must stay in the enum's order.
constexpr SEventName kEventNames[] = {
    {u"onDataAvailable", 2000}, {u"onReadyForData", 2001}, {u"onClosed", 2002}};

// An event posted to the stream's thread: holds the stream until it is dispatched.
class TDeferredEvent final : public TQelPostedMessage {
 public:
  TDeferredEvent(TQelStream* stream, TQelStream::Event event, int32_t value)
      : m_stream(stream), m_event(event), m_value(value) {
    m_stream->AddRef();
  }
  HRESULT Dispatch() override {
    m_stream->FireEvent(m_event, m_value);
    return S_OK;
  }

 private:
  ~TDeferredEvent() { m_stream->Release(); }

  TQelStream* m_stream;
  TQelStream::Event m_event;
  int32_t m_value;
};

}  // namespace

TQelStream::~TQelStream() = default;

HRESULT TQelStream::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Each face has its own address, so the casts matter. IUnknown is answered with the IQelStream
  // face whichever face was asked, which keeps identity comparisons valid.
  if (iid == IID_IUnknown || iid == IID_IQelStream || iid == IID_IDispatch) {
    *out = static_cast<IQelStream*>(this);
  } else if (iid == IID_IStream || iid == IID_ISequentialStream) {
    *out = static_cast<IStream*>(this);
  } else if (iid == IID_TQelStream) {
    *out = this;
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

HRESULT TQelStream::Init(int64_t length, const char16_t* name, bool dataAvailable,
                         bool readyForData) {
  if (m_initialised) return S_FALSE;
  if (length < -1) return E_INVALIDARG;
  m_totalBytes = length == -1 ? kUnknownLength : length;
  m_remainingBytes = m_totalBytes;
  // A failed copy leaves m_initialised false, so Init can be called again.
  if (!m_name.TryAssign(name ? name : u"")) return E_OUTOFMEMORY;
  m_dataAvailable = dataAvailable;
  m_readyForData = readyForData;
  m_initialised = true;
  return S_OK;
}

HRESULT TQelStream::SetAsyncListener(IUnknown* listener) {
  m_asyncListener = listener;
  if (!listener) return S_OK;
  // Latches set before a listener was there are replayed to it. They are posted, so the host is
  // not called back inside its own call.
  if (m_dataAvailable) PostEvent(Event_DataAvailable, 0);
  if (m_readyForData) PostEvent(Event_ReadyForData, 0);
  return S_OK;
}

// With 4 bytes left, a Read of 8 is cut to 4, leaves 0 and returns S_FALSE. Later reads skip the
// source and return S_FALSE with 0 bytes. With an unknown length the countdown never moves, so an
// empty source gives E_PENDING and not an end.
HRESULT TQelStream::Read(void* buffer, uint32_t count, uint32_t* read) {
  if (!m_initialised) return E_UNEXPECTED;
  if (!buffer) return E_POINTER;
  uint32_t n = 0;
  if (count != 0 && m_remainingBytes > 0) {
    HRESULT hr = InternalRead(buffer, Limit(count), &n);
    if (FAILED(hr)) return hr;
  }
  if (IsLengthKnown()) m_remainingBytes -= n;
  if (read) *read = n;
  if (n == 0) {
    m_dataAvailable = false;
    if (count != 0 && m_remainingBytes > 0) return E_PENDING;
  }
  return m_remainingBytes == 0 ? S_FALSE : S_OK;
}

HRESULT TQelStream::Write(const void* data, uint32_t count, uint32_t* written) {
  if (!m_initialised) return E_UNEXPECTED;
  if (!data) return E_POINTER;
  uint32_t n = 0;
  if (count != 0 && m_remainingBytes > 0) {
    HRESULT hr = InternalWrite(data, Limit(count), &n);
    if (FAILED(hr)) return hr;
  }
  if (IsLengthKnown()) m_remainingBytes -= n;
  if (written) *written = n;
  if (n != 0) {
    TellClones(Event_DataAvailable);
  } else {
    // Clearing the latch re-arms the event: SetEvent drops a ready event while the latch is still
    // set.
    m_readyForData = false;
    if (count != 0 && m_remainingBytes > 0) return E_PENDING;
  }
  return m_remainingBytes == 0 ? S_FALSE : S_OK;
}

// A source may hold more than the announced length (a peer that sends too much): no
// call moves bytes beyond it, so the count never passes 0 and the end is reported.
uint32_t TQelStream::Limit(uint32_t count) const {
  if (IsLengthKnown() && m_remainingBytes < static_cast<int64_t>(count))
    return static_cast<uint32_t>(m_remainingBytes);
  return count;
}

HRESULT TQelStream::Seek(int64_t offset, uint32_t origin, uint64_t* position) {
  if (!m_initialised) return E_UNEXPECTED;
  int64_t newPosition = 0;
  // The hook resolves the origin and returns an absolute position. With a total of 100, position
  // 30 leaves 70 bytes and position 120 leaves 0.
  HRESULT hr = InternalSeek(offset, origin, &newPosition);
  if (FAILED(hr)) return hr;
  // What is left to read is what lies after the new position, whatever the origin.
  if (IsLengthKnown())
    m_remainingBytes = newPosition < m_totalBytes ? m_totalBytes - newPosition : 0;
  if (position) *position = static_cast<uint64_t>(newPosition);
  return S_OK;
}

HRESULT TQelStream::SetSize(uint64_t) { return E_NOTIMPL; }
HRESULT TQelStream::CopyTo(IStream*, uint64_t, uint64_t*, uint64_t*) { return E_NOTIMPL; }
HRESULT TQelStream::Revert() { return E_NOTIMPL; }
HRESULT TQelStream::LockRegion(uint64_t, uint64_t, uint32_t) { return E_NOTIMPL; }
HRESULT TQelStream::UnlockRegion(uint64_t, uint64_t, uint32_t) { return E_NOTIMPL; }

HRESULT TQelStream::Commit(uint32_t flags) {
  if (!m_initialised) return E_UNEXPECTED;
  if (flags != 0) return E_INVALIDARG;
  HRESULT hr = InternalCommit();
  if (FAILED(hr)) return hr;
  TellClones(Event_DataAvailable);
  return S_OK;
}

HRESULT TQelStream::Stat(STATSTG* stat, uint32_t flags) {
  if (!m_initialised) return E_UNEXPECTED;
  if (!stat) return E_POINTER;
  *stat = STATSTG{};
  // An unknown length is reported as INT64_MAX.
  stat->cbSize = static_cast<uint64_t>(m_totalBytes);
  if (m_name.IsEmpty() || (flags & STATFLAG_NONAME) != 0) return S_OK;
  // The 1 is for the terminating null: a three-letter name takes (3 + 1) * 2 = 8 bytes.
  const size_t bytes = (static_cast<size_t>(m_name.GetLength()) + 1) * sizeof(char16_t);
  auto* name = static_cast<char16_t*>(DwemTaskMemAlloc(bytes));
  if (!name) return E_OUTOFMEMORY;
  memcpy(name, m_name.GetString(), bytes);
  stat->pwcsName = name;
  return S_OK;
}

HRESULT TQelStream::Clone(IStream** clone) {
  if (!m_initialised) return E_UNEXPECTED;
  if (!clone) return E_POINTER;
  *clone = nullptr;
  TQelStream* made = nullptr;
  HRESULT hr = InternalClone(&made);
  if (FAILED(hr)) return hr;
  // The clone's reference keeps the parent alive as long as the clone, so the clone can still
  // unlink itself at its end. The one reference from InternalClone passes to the caller.
  made->m_parent.Assign(this);
  AddClone(made);
  *clone = made->AsIStream();
  return S_OK;
}

HRESULT TQelStream::SetTotalBytes(int64_t length) {
  if (length == m_totalBytes) return S_FALSE;
  // A total of 0 means not yet set; an unknown length is stored as INT64_MAX and is refused here
  // too.
  if (m_totalBytes != 0) return E_FAIL;
  m_totalBytes = length;
  m_remainingBytes = length;
  for (TQelStream* clone = m_firstClone; clone; clone = clone->m_nextClone) {
    // The call recurses into clones of clones. S_FALSE from a clone that already has this length
    // does not stop the loop.
    if (FAILED(clone->SetTotalBytes(length))) break;
  }
  return S_OK;
}

// The latch is set before the listener runs, so a listener that queries the stream sees the new
// state. Data events fire every time; ready and closed fire only when their latch was clear.
void TQelStream::SetEvent(Event event, int32_t value, bool deferred) {
  switch (event) {
    case Event_DataAvailable:
      m_dataAvailable = true;
      break;
    case Event_ReadyForData:
      if (m_readyForData) return;
      m_readyForData = true;
      break;
    case Event_Closed:
      if (m_closed) return;
      m_closed = true;
      break;
    default:
      return;
  }
  if (deferred) {
    PostEvent(event, value);
  } else {
    FireEvent(event, value);
  }
}

// Only the event is queued, not the listener. FireEvent reads m_asyncListener at dispatch, so a
// listener cleared in the meantime is not called.
HRESULT TQelStream::PostEvent(Event event, int32_t value) {
  if (!m_asyncListener) return S_FALSE;
  auto* message = new TDeferredEvent(this, event, value);
  if (!message) return E_OUTOFMEMORY;
  HRESULT hr = DwemPostMessage2(QuibGetMessageQueue(), message);
  message->Release();
  return hr;
}

void TQelStream::FireEvent(Event event, int32_t value) {
  // The range check also guards the index into kEventNames.
  if (!m_asyncListener || event < Event_DataAvailable || event > Event_Closed) return;
  IQelStreamListener* listener = nullptr;
  if (SUCCEEDED(m_asyncListener->QueryInterface(IID_IQelStreamListener,
                                                reinterpret_cast<void**>(&listener))) &&
      listener) {
    if (event == Event_DataAvailable) {
      listener->OnDataAvailable(AsQelStream());
    } else if (event == Event_ReadyForData) {
      listener->OnReadyForData(AsQelStream());
    } else {
      listener->OnClosed(AsQelStream(), value);
    }
    listener->Release();
    return;
  }
  IDispatch* sink = nullptr;
  if (SUCCEEDED(m_asyncListener->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&sink))) &&
      sink) {
    FireToDispatch(sink, event, value);
    sink->Release();
  }
}

void TQelStream::FireToDispatch(IDispatch* sink, Event event, int32_t value) {
  const SEventName& entry = kEventNames[event];
  // GetIDsOfNames takes a writable string, hence the copy. The longest name, onDataAvailable,
  // needs 16 units with its null.
  char16_t name[24];
  std::char_traits<char16_t>::copy(name, entry.name,
                                   std::char_traits<char16_t>::length(entry.name) + 1);
  char16_t* names[1] = {name};
  DISPID id = 0;
  HRESULT hr = sink->GetIDsOfNames(GUID_NULL, names, 1, 0, &id);
  // A sink without name lookup gets the fixed id, such as 2002 for onClosed. Any other failure
  // means it does not know the event, which is then dropped.
  if (hr == E_NOTIMPL) {
    id = entry.fallbackId;
  } else if (FAILED(hr)) {
    return;
  }
  VARIANT args[2];
  uint32_t count = 0;
  // DISPPARAMS lists arguments last to first, so onClosed(stream, value) puts the value in args[0]
  // and the stream in args[1].
  if (event == Event_Closed) {
    args[count].vt = VT_I4;
    args[count++].lVal = value;
  }
  // This reference belongs to the VT_DISPATCH argument, and DwemVarClear gives it back after the
  // call.
  AddRef();
  args[count].vt = VT_DISPATCH;
  args[count++].pdispVal = AsQelStream();
  DISPPARAMS params = {args, nullptr, count, 0};
  sink->Invoke(id, GUID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
  for (uint32_t i = 0; i < count; ++i) DwemVarClear(&args[i]);
}

void TQelStream::TellClones(Event event) {
  TQelStream* clone = m_firstClone;
  while (clone) {
    TQelStream* next = clone->m_nextClone;  // a clone's listener may release it
    clone->SetEvent(event, 0, false);
    clone = next;
  }
}

// Appends at the tail. In an empty list link still points at m_firstClone and last stays null, so
// no special case is needed.
void TQelStream::AddClone(TQelStream* clone) {
  TQelStream** link = &m_firstClone;
  TQelStream* last = nullptr;
  while (*link) {
    last = *link;
    link = &last->m_nextClone;
  }
  *link = clone;
  clone->m_prevClone = last;
}

void TQelStream::RemoveClone(TQelStream* clone) {
  if (clone->m_prevClone) {
    clone->m_prevClone->m_nextClone = clone->m_nextClone;
  } else if (m_firstClone == clone) {
    m_firstClone = clone->m_nextClone;
  }
  if (clone->m_nextClone) clone->m_nextClone->m_prevClone = clone->m_prevClone;
  clone->m_nextClone = clone->m_prevClone = nullptr;
}

// The parent lists its clones raw, so this clone must leave the list before it is destroyed.
void TQelStream::FinalRelease() {
  if (m_parent) m_parent->RemoveClone(this);
}

// E_NOTIMPL from these defaults goes straight back to the caller, before any byte count or latch
// changes.
HRESULT TQelStream::InternalRead(void*, uint32_t, uint32_t*) { return E_NOTIMPL; }
HRESULT TQelStream::InternalWrite(const void*, uint32_t, uint32_t*) { return E_NOTIMPL; }
HRESULT TQelStream::InternalSeek(int64_t, uint32_t, int64_t*) { return E_NOTIMPL; }
HRESULT TQelStream::InternalClone(TQelStream**) { return E_NOTIMPL; }

}  // namespace QELOS
