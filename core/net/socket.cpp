#include "core/net/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "runtime/inet.h"
#include "runtime/message_queue.h"
#include "runtime/ptr_map.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TSocket)

// The open sockets by socket id. Guarded by the map lock, which outlives the map.
class TSocketMap : public QUIB::TQuibAllocated {
 public:
  QUIB::TPtrFromIntMap<int32_t> sockets;
};

namespace {

// The map lock guards the map, every socket's pending bits, state, descriptor and
// epoll entry as the socket thread sees them, and the wake-up socket. The lifecycle
// lock serialises the start and end of the socket thread (map, epoll set and thread
// made or destroyed) between owner threads; the socket thread never takes it.
pthread_mutex_t g_mapLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
pthread_mutex_t g_lifecycleLock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_initLock = PTHREAD_MUTEX_INITIALIZER;

class TLock {
 public:
  explicit TLock(pthread_mutex_t* mutex) : m_mutex(mutex) { pthread_mutex_lock(m_mutex); }
  ~TLock() { pthread_mutex_unlock(m_mutex); }
  TLock(const TLock&) = delete;
  TLock& operator=(const TLock&) = delete;

 private:
  pthread_mutex_t* m_mutex;
};

// The socket thread's epoll set; the wake-up socket is entered with this id.
int g_epoll = -1;
constexpr int32_t kWakeupId = -1;
// Set (under the map lock) when the last socket has left the map: the thread ends.
bool g_stopThread = false;

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

bool ParseAddress(const char16_t* host, int32_t port, sockaddr_in* to) {
  uint32_t address = 0;
  if (!host || !QuibInetAtoN(host, &address, nullptr)) return false;
  memset(to, 0, sizeof *to);
  to->sin_family = AF_INET;
  to->sin_addr.s_addr = htonl(address);
  to->sin_port = htons(static_cast<uint16_t>(port));
  return true;
}

void AddressText(const sockaddr_in& from, char16_t** host, int32_t* port) {
  if (host) {
    QUIB::TBstr text;
    QuibInetNtoA(ntohl(from.sin_addr.s_addr), text);
    *host = text.Copy();
  }
  if (port) *port = ntohs(from.sin_port);
}

}  // namespace

uint32_t TSocket::s_socketMessageId = 0;
bool TSocket::s_inited = false;
TSocketMap* TSocket::s_pSocketMap = nullptr;
QUIB::TThread* TSocket::s_pSocketThread = nullptr;
int TSocket::s_wakeupSock = -1;
int32_t TSocket::s_nextSocketId = 0;

// ---- ISocket ----

HRESULT TSocket::SetOwner(ISocketOwner* owner) {
  m_socketOwner = owner;
  return S_OK;
}

HRESULT TSocket::Connect(const char16_t* host, int32_t port, const char16_t* localInterface,
                         uint32_t /*flags*/) {
  if (m_descriptor >= 0) return E_UNEXPECTED;
  if (!host || !*host || port < 0 || port > 0xFFFF) return E_INVALIDARG;
  HRESULT hr = OpenDescriptor(SOCK_STREAM, kKindStream);
  if (SUCCEEDED(hr)) {
    m_host = host;
    m_port = port;
    hr = Bind(localInterface, 0);
  }
  if (SUCCEEDED(hr)) {
    if (QuibInetAtoN(host, nullptr, nullptr)) {
      SocketStatus status = SocketStatus_OK;
      hr = InternalConnect(&status);
    } else {
      hr = DwemCreateSimpleInstance(CLSID_DnsResolver, IID_IDnsResolver,
                                    reinterpret_cast<void**>(&m_resolver));
      if (SUCCEEDED(hr)) hr = m_resolver->RequestAddress(this, host, DnsResolverFlags_OneAddress);
    }
  }
  if (FAILED(hr)) Close();
  return hr;
}

HRESULT TSocket::Close() {
  if (m_descriptor < 0) return S_FALSE;
  if (m_resolver) {
    m_resolver->CancelRequestAddress();
    m_resolver.Release();
  }
  m_host.Empty();
  m_port = 0;
  AsyncSelect(0);
  DetachHandle();
  {
    TLock lock(&g_mapLock);
    close(m_descriptor);
    m_descriptor = -1;
    m_state = kNotConnected;
    m_pending = 0;
  }
  m_kind = kKindStream;
  m_preReadOffset = m_preReadCount = 0;
  m_preReadShort = false;
  IInputStreamImpl::MarkReady(false);
  IOutputStreamImpl::MarkReady(false);
  return S_OK;
}

HRESULT TSocket::GetLocalAddress(char16_t** host, int32_t* port) {
  return AddressOf(false, host, port);
}

HRESULT TSocket::GetRemoteAddress(char16_t** host, int32_t* port) {
  return AddressOf(true, host, port);
}

HRESULT TSocket::SetNoDelay(bool on) {
  int value = on ? 1 : 0;
  if (m_descriptor < 0 ||
      setsockopt(m_descriptor, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0)
    return E_FAIL;
  return S_OK;
}

// ---- IDatagramSocket ----

HRESULT TSocket::SetOwner(IDatagramSocketOwner* owner) {
  m_datagramOwner = owner;
  return S_OK;
}

HRESULT TSocket::Create(int32_t port, const char16_t* localInterface, bool reuseAddress) {
  if (m_descriptor >= 0) return E_UNEXPECTED;
  HRESULT hr = OpenDescriptor(SOCK_DGRAM, kKindDatagram);
  if (SUCCEEDED(hr)) {
    int one = 1;
    if (reuseAddress) setsockopt(m_descriptor, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    AsyncSelect(kEventData | kEventReady);
    hr = Bind(localInterface, port);
  }
  if (SUCCEEDED(hr)) hr = AttachHandle();
  if (FAILED(hr)) Close();
  return hr;
}

HRESULT TSocket::SetRemoteAddress(const char16_t* host, int32_t port) {
  if (m_descriptor < 0) return E_UNEXPECTED;
  sockaddr_in to;
  if (!ParseAddress(host, port, &to) ||
      connect(m_descriptor, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    return E_FAIL;
  return S_OK;
}

HRESULT TSocket::RecvFrom(int32_t size, uint8_t* data, char16_t** host, int32_t* port,
                          int32_t* received) {
  if (m_descriptor < 0) return E_UNEXPECTED;
  if (!data || !received) return E_POINTER;
  *received = 0;
  if (size < 0) return E_INVALIDARG;
  sockaddr_in from;
  memset(&from, 0, sizeof from);
  socklen_t length = sizeof from;
  ssize_t n = recvfrom(m_descriptor, data, static_cast<size_t>(size), 0,
                       reinterpret_cast<sockaddr*>(&from), &length);
  int error = errno;
  ClearPendingEvent(kEventData);
  if (n < 0) {
    if (!WouldBlock(error)) return E_FAIL;
    memset(&from, 0, sizeof from);
    n = 0;
  }
  *received = static_cast<int32_t>(n);
  AddressText(from, host, port);
  return S_OK;
}

HRESULT TSocket::SendTo(int32_t size, const uint8_t* data, const char16_t* host, int32_t port,
                        int32_t* sent) {
  if (m_descriptor < 0) return E_UNEXPECTED;
  if (!data || !sent) return E_POINTER;
  *sent = 0;
  sockaddr_in to;
  if (size < 0 || !ParseAddress(host, port, &to)) return E_FAIL;
  ssize_t n = sendto(m_descriptor, data, static_cast<size_t>(size), MSG_NOSIGNAL,
                     reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (n < 0) {
    if (!WouldBlock(errno)) return E_FAIL;
    ClearPendingEvent(kEventReady);
    return S_OK;
  }
  *sent = static_cast<int32_t>(n);
  return S_OK;
}

HRESULT TSocket::JoinMulticastGroup(const char16_t* /*group*/, int32_t /*port*/) {
  return E_NOTIMPL;
}

// ---- IServerSocket ----

HRESULT TSocket::SetOwner(IServerSocketOwner* owner) {
  m_serverOwner = owner;
  return S_OK;
}

HRESULT TSocket::Listen(int32_t port, const char16_t* localInterface) {
  if (m_descriptor >= 0) return E_UNEXPECTED;
  HRESULT hr = OpenDescriptor(SOCK_STREAM, kKindListen);
  if (SUCCEEDED(hr)) {
    int one = 1;
    if (!(static_cast<uint32_t>(port) & SocketFlags_NoReuseAddress))
      setsockopt(m_descriptor, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    AsyncSelect(kEventIncoming);
    hr = Bind(localInterface, port & 0xFFFF);
  }
  if (SUCCEEDED(hr) && listen(m_descriptor, 5) != 0) hr = E_FAIL;
  if (SUCCEEDED(hr)) hr = AttachHandle();
  if (FAILED(hr)) Close();
  return hr;
}

HRESULT TSocket::Accept(ISocket** socket, char16_t** host, int32_t* port) {
  if (m_descriptor < 0) return E_UNEXPECTED;
  if (!socket) return E_POINTER;
  *socket = nullptr;
  KVET::CComObject<TSocket>* made = nullptr;
  HRESULT hr = KVET::CComObject<TSocket>::CreateInstance(&made);
  if (FAILED(hr) || !made) return E_OUTOFMEMORY;
  KVET::CComPtr<ISocket> hold(static_cast<ISocket*>(made));
  sockaddr_in from;
  memset(&from, 0, sizeof from);
  socklen_t length = sizeof from;
  int descriptor = accept4(m_descriptor, reinterpret_cast<sockaddr*>(&from), &length,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
  ClearPendingEvent(kEventIncoming);
  if (descriptor < 0) return E_FAIL;
  made->CompleteAccept(descriptor);
  if (made->m_descriptor < 0) return E_FAIL;
  AddressText(from, host, port);
  *socket = hold.Detach();
  return S_OK;
}

// ---- Connection set-up ----

HRESULT TSocket::OnRequestAddressReply(IDnsResolver* /*resolver*/, const char16_t* address,
                                       SocketStatus status) {
  KVET::CComPtr<ISocket> hold(static_cast<ISocket*>(this));
  m_resolver.Release();
  if (status == SocketStatus_OK && (!address || !*address)) status = SocketStatus_HostNotFound;
  if (status == SocketStatus_OK) {
    m_host = address;
    if (FAILED(InternalConnect(&status)) && status == SocketStatus_OK)
      status = SocketStatus_Error;
  }
  if (status != SocketStatus_OK) {
    Close();
    FireConnectionClosed(status);
  }
  return S_OK;
}

HRESULT TSocket::OpenDescriptor(int type, int kind) {
  if (!Init()) return E_FAIL;
  int descriptor = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (descriptor < 0) return E_FAIL;
  TakeDescriptor(descriptor, kind, kNotConnected);
  return S_OK;
}

// A new descriptor with the next socket id; nothing pending, nothing pre-read.
void TSocket::TakeDescriptor(int descriptor, int kind, int state) {
  TLock lock(&g_mapLock);
  m_descriptor = descriptor;
  m_socketId = s_nextSocketId++;
  m_kind = kind;
  m_state = state;
  m_pending = 0;
  m_preReadOffset = m_preReadCount = 0;
  m_preReadShort = false;
}

void TSocket::AsyncSelect(uint32_t mask) {
  if (mask && m_descriptor >= 0) {
    int flags = fcntl(m_descriptor, F_GETFL, 0);
    if (flags >= 0) fcntl(m_descriptor, F_SETFL, flags | O_NONBLOCK);
  }
  TLock lock(&g_mapLock);
  m_ownerQueue = mask ? QuibGetMessageQueue() : nullptr;
  m_wanted = mask;
  m_pending &= mask;
  UpdateWatch();
}

HRESULT TSocket::Bind(const char16_t* localInterface, int32_t port) {
  sockaddr_in local;
  memset(&local, 0, sizeof local);
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  if (localInterface && *localInterface) {
    uint32_t address = 0;
    if (!QuibInetAtoN(localInterface, &address, nullptr)) return E_FAIL;
    local.sin_addr.s_addr = htonl(address);
  }
  if (bind(m_descriptor, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return E_FAIL;
  return S_OK;
}

HRESULT TSocket::InternalConnect(SocketStatus* status) {
  SetState(kConnecting);
  AsyncSelect(kEventData | kEventReady | kEventConnect | kEventClosed);
  sockaddr_in to;
  if (!ParseAddress(m_host.GetString(), m_port, &to)) {
    *status = SocketStatus_HostNotFound;
    return E_FAIL;
  }
  if (connect(m_descriptor, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 &&
      errno != EINPROGRESS && !WouldBlock(errno)) {
    *status = SocketErrorFromErrorCode(errno);
    return E_FAIL;
  }
  return AttachHandle();
}

void TSocket::CompleteAccept(int descriptor) {
  TakeDescriptor(descriptor, kKindStream, kConnected);
  AsyncSelect(kEventData | kEventReady | kEventClosed);
  if (FAILED(AttachHandle())) Close();
}

void TSocket::SetState(int state) {
  TLock lock(&g_mapLock);
  m_state = state;
  UpdateWatch();
}

// ---- The socket map and the socket thread's lifetime ----

HRESULT TSocket::AttachHandle() {
  TLock lifecycle(&g_lifecycleLock);
  bool first = !s_pSocketMap;
  if (first && !StartSocketThread()) return E_FAIL;
  bool inserted = false;
  {
    TLock lock(&g_mapLock);
    inserted = s_pSocketMap->sockets.SetAt(m_socketId, this) != nullptr;
    if (inserted) UpdateWatch();
  }
  if (inserted) return S_OK;
  if (first) StopSocketThread();
  return E_OUTOFMEMORY;
}

void TSocket::DetachHandle() {
  TLock lifecycle(&g_lifecycleLock);
  {
    TLock lock(&g_mapLock);
    if (!s_pSocketMap || !s_pSocketMap->sockets.RemoveKey(m_socketId)) return;
    Unwatch();
    if (!s_pSocketMap->sockets.IsEmpty()) return;
  }
  StopSocketThread();
}

// With the lifecycle lock held: the map, the epoll set, the wake-up socket, the
// message procedure and the thread, which runs until StopSocketThread.
bool TSocket::StartSocketThread() {
  TLock lock(&g_mapLock);
  g_stopThread = false;
  s_pSocketMap = new TSocketMap;
  g_epoll = epoll_create1(EPOLL_CLOEXEC);
  if (!s_pSocketMap || g_epoll < 0 ||
      !QuibRegisterMessageCallback(s_socketMessageId, &SocketMessageProc)) {
    if (g_epoll >= 0) close(g_epoll);
    g_epoll = -1;
    delete s_pSocketMap;
    s_pSocketMap = nullptr;
    return false;
  }
  if (MakeWakeupSocket()) {
    struct epoll_event wake = {};
    wake.events = EPOLLIN;
    wake.data.u64 = static_cast<uint64_t>(static_cast<uint32_t>(kWakeupId));
    epoll_ctl(g_epoll, EPOLL_CTL_ADD, s_wakeupSock, &wake);
  }
  s_pSocketThread = QuibCreateThread(&SocketThreadProc, nullptr);
  if (s_pSocketThread) return true;
  TearDownSocketThread();
  return false;
}

// With the lifecycle lock held and the map empty: ends the thread and what it used.
void TSocket::StopSocketThread() {
  {
    TLock lock(&g_mapLock);
    g_stopThread = true;
  }
  SendWakeup();
  QuibDestroyThread(s_pSocketThread, 1);
  s_pSocketThread = nullptr;
  TLock lock(&g_mapLock);
  TearDownSocketThread();
}

void TSocket::TearDownSocketThread() {
  QuibUnregisterMessageCallback(s_socketMessageId);
  if (s_wakeupSock >= 0) close(s_wakeupSock);
  s_wakeupSock = -1;
  if (g_epoll >= 0) close(g_epoll);
  g_epoll = -1;
  delete s_pSocketMap;
  s_pSocketMap = nullptr;
}

bool TSocket::MakeWakeupSocket() {
  int descriptor = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (descriptor < 0) return false;
  sockaddr_in self;
  memset(&self, 0, sizeof self);
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof self;
  if (bind(descriptor, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      getsockname(descriptor, reinterpret_cast<sockaddr*>(&self), &length) != 0 ||
      connect(descriptor, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    close(descriptor);
    return false;
  }
  TLock lock(&g_mapLock);
  s_wakeupSock = descriptor;
  return true;
}

void TSocket::SendWakeup() {
  TLock lock(&g_mapLock);
  if (s_wakeupSock < 0) return;
  const uint8_t zero = 0;
  send(s_wakeupSock, &zero, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

bool TSocket::SocketThreadRunning() {
  TLock lifecycle(&g_lifecycleLock);
  return s_pSocketThread != nullptr;
}

// ---- The socket thread ----

int TSocket::SocketThreadProc(void* /*arg*/) {
  struct epoll_event events[kMaxEvents];
  for (;;) {
    int timeout = -1;
    {
      TLock lock(&g_mapLock);
      if (g_stopThread) break;
      if (s_wakeupSock < 0) timeout = 100;  // nothing could wake the wait to end it
    }
    int count = epoll_wait(g_epoll, events, kMaxEvents, timeout);
    if (count < 0) {
      if (errno != EINTR) QUIB::TThread::Sleep(100);
      continue;
    }
    HandleReadiness(events, count);
  }
  return 0;
}

// The events a socket is watched for: none while an event of that kind is pending,
// and none for a stream socket that is neither connecting nor connected.
uint32_t TSocket::WatchedEvents() const {
  if (m_descriptor < 0) return 0;
  if (m_kind == kKindListen) return (m_pending & kEventIncoming) ? 0u : uint32_t{EPOLLIN};
  if (m_kind == kKindStream && m_state == kConnecting) return EPOLLIN | EPOLLOUT;
  if (m_kind != kKindDatagram && m_state != kConnected) return 0;
  uint32_t events = 0;
  if (!(m_pending & kEventData)) events |= EPOLLIN;
  if (!(m_pending & kEventReady)) events |= EPOLLOUT;
  return events;
}

// With the map lock held, for a socket in the map: brings its epoll entry in line
// with WatchedEvents. Entries are one-shot: a reported entry is disarmed by the kernel
// and stays in the set, so the socket thread need not change it before telling the
// owner, and a hang-up is reported once. A socket watched for nothing leaves the set.
void TSocket::UpdateWatch() {
  if (g_epoll < 0 || !s_pSocketMap || !s_pSocketMap->sockets.Lookup(m_socketId)) return;
  uint32_t wanted = WatchedEvents();
  if (wanted == m_watchedEvents) return;
  if (wanted == 0) {
    Unwatch();
    return;
  }
  struct epoll_event entry = {};
  entry.events = wanted | EPOLLONESHOT;
  entry.data.u64 = static_cast<uint64_t>(static_cast<uint32_t>(m_socketId));
  int op = m_inEpollSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (epoll_ctl(g_epoll, op, m_descriptor, &entry) == 0) {
    m_watchedEvents = wanted;
    m_inEpollSet = true;
  }
}

void TSocket::Unwatch() {
  if (m_inEpollSet && g_epoll >= 0) epoll_ctl(g_epoll, EPOLL_CTL_DEL, m_descriptor, nullptr);
  m_inEpollSet = false;
  m_watchedEvents = 0;
}

// Under the map lock, for each ready socket that is still in the map: writable first,
// so that an owner can answer the data it hears of next at once; but a socket that
// failed or hung up is read first, so that its end is found before a write is tried.
// Then its watch is brought up to date. The notices go to the owner
// threads once the lock is released, so that an owner woken by one never waits for the
// lock this thread still holds. A notice names the socket by id and its queue by
// handle: one for a socket closed meanwhile, or for a queue gone, is dropped on arrival.
void TSocket::HandleReadiness(const struct epoll_event* events, int count) {
  TNotices notices;
  {
    TLock lock(&g_mapLock);
    for (int i = 0; i < count; ++i) {
      auto id = static_cast<int32_t>(static_cast<uint32_t>(events[i].data.u64));
      if (id == kWakeupId) {
        uint8_t drain[64];
        while (recv(s_wakeupSock, drain, sizeof drain, MSG_DONTWAIT) > 0) {
        }
        continue;
      }
      void* value = nullptr;
      if (!s_pSocketMap->sockets.Lookup(id, value)) continue;
      auto* socket = static_cast<TSocket*>(value);
      const uint32_t watched = socket->m_watchedEvents;
      socket->m_watchedEvents = 0;  // reported, so disarmed
      const uint32_t ready = events[i].events;
      const uint32_t any = EPOLLERR | EPOLLHUP;
      const bool readable = (watched & EPOLLIN) && (ready & (EPOLLIN | any));
      const bool writable = (watched & EPOLLOUT) && (ready & (EPOLLOUT | any));
      const bool ended = (ready & any) != 0;
      if (readable && ended) socket->OnReadable(&notices);
      if (writable) socket->OnWritable(&notices);
      if (readable && !ended) socket->OnReadable(&notices);
      socket->UpdateWatch();
    }
  }
  for (int i = 0; i < notices.count; ++i) PostNotice(notices.items[i]);
}

void TSocket::OnReadable(TNotices* notices) {
  if (m_kind == kKindListen) {
    m_pending |= kEventIncoming;
    AddNotice(notices, kEventIncoming, 0);
  } else if (m_kind == kKindDatagram || m_state == kConnected) {
    m_pending |= kEventData;
    AddNotice(notices, kEventData, 0);
  }
}

void TSocket::OnWritable(TNotices* notices) {
  if (m_kind == kKindStream && m_state == kConnecting) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(m_descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error == 0) {
      m_state = kConnected;
      AddNotice(notices, kEventConnect, 0);
      // The socket is writable now: the owner hears so before any data that arrives
      // later, so frames written in answer to that data need not wait in a queue.
      ReportReady(notices);
    } else {
      m_state = kNotConnected;
      uint32_t code = static_cast<uint32_t>(error) & 0xFFFFu;
      AddNotice(notices, kEventConnect, code < 1 ? 1 : code);
    }
  } else if (m_kind == kKindDatagram || m_state == kConnected) {
    ReportReady(notices);
  }
}

// Writability stays pending (unwatched) until a write would block, told or not.
void TSocket::ReportReady(TNotices* notices) {
  m_pending |= kEventReady;
  AddNotice(notices, kEventReady, 0);
}

void TSocket::AddNotice(TNotices* notices, uint32_t bit, uint32_t error) const {
  constexpr int kRoom = static_cast<int>(sizeof notices->items / sizeof notices->items[0]);
  if (notices->count < kRoom && MakeNotice(bit, error, &notices->items[notices->count]))
    ++notices->count;
}

// The notice for an event the owner asked for; false when it asked for none of it.
bool TSocket::MakeNotice(uint32_t bit, uint32_t error, TNotice* out) const {
  if (!(m_wanted & bit) || !m_ownerQueue) return false;
  *out = {m_ownerQueue, m_socketId, (error << 16) | bit};
  return true;
}

void TSocket::PostNotice(const TNotice& notice) {
  QuibPostMessage(notice.queue, s_socketMessageId,
                  reinterpret_cast<void*>(static_cast<intptr_t>(notice.socketId)),
                  reinterpret_cast<void*>(static_cast<uintptr_t>(notice.word)));
}

// The owner thread's own notices (a read that left bytes behind).
void TSocket::PostSocketMessage(uint32_t bit, uint32_t error) {
  TNotice notice;
  if (MakeNotice(bit, error, &notice)) PostNotice(notice);
}

void TSocket::ClearPendingEvent(uint32_t bit) {
  TLock lock(&g_mapLock);
  if (!(m_pending & bit)) return;
  m_pending &= ~bit;
  UpdateWatch();
}

// ---- Delivery on the owner thread ----

void TSocket::SocketMessageProc(uint32_t id, void* p1, void* p2) {
  if (id != s_socketMessageId) return;
  auto socketId = static_cast<int32_t>(reinterpret_cast<intptr_t>(p1));
  KVET::CComPtr<ISocket> hold;
  TSocket* socket = nullptr;
  {
    TLock lock(&g_mapLock);
    void* value = nullptr;
    if (!s_pSocketMap || !s_pSocketMap->sockets.Lookup(socketId, value)) return;
    socket = static_cast<TSocket*>(value);
    hold = static_cast<ISocket*>(socket);
  }
  auto word = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p2));
  socket->DispatchEvent(word & 0xFFFFu, word >> 16);
}

void TSocket::DispatchEvent(uint32_t bit, uint32_t error) {
  if (error) {
    FireConnectionClosed(SocketErrorFromErrorCode(static_cast<int>(error)));
    return;
  }
  if (m_kind == kKindStream && (bit == kEventData || bit == kEventReady)) {
    if (bit == kEventReady && m_state != kConnected) return;
    if (bit == kEventData && m_preReadCount == 0) {
      if (m_state != kConnected) return;
      SocketStatus status = SocketStatus_OK;
      EPreRead got = PreRead(&status);
      if (got == kPreReadBlocked) {
        ClearPendingEvent(kEventData);
        return;
      }
      if (got == kPreReadEnded) {
        SetState(kNotConnected);
        FireConnectionClosed(status);
        return;
      }
    }
  }
  switch (bit) {
    case kEventData: FireDataAvailable(); break;
    case kEventReady: FireReadyForData(); break;
    case kEventConnect: FireConnectionEstablished(); break;
    case kEventClosed: FireConnectionClosed(SocketStatus_OK); break;
    case kEventIncoming: FireConnectionReceived(); break;
    default: break;
  }
}

// Fills the empty pre-read buffer. An end of stream is an orderly close (status 0); a
// failed read reports what failed (a reset is HostClosed).
TSocket::EPreRead TSocket::PreRead(SocketStatus* status) {
  ssize_t n = recv(m_descriptor, m_preRead, sizeof m_preRead, 0);
  if (n > 0) {
    m_preReadOffset = 0;
    m_preReadCount = static_cast<int>(n);
    m_preReadShort = static_cast<size_t>(n) < sizeof m_preRead;
    return kPreReadData;
  }
  if (n < 0 && WouldBlock(errno)) return kPreReadBlocked;
  *status = n == 0 ? SocketStatus_OK : SocketErrorFromErrorCode(errno);
  return kPreReadEnded;
}

void TSocket::FireDataAvailable() {
  IInputStreamImpl::HandleMessage(IInputStreamImpl::kDataAvailable);
  if (m_datagramOwner) m_datagramOwner->OnDataAvailable(this);
}

void TSocket::FireReadyForData() {
  IOutputStreamImpl::HandleMessage(IOutputStreamImpl::kReadyForData);
  if (m_datagramOwner) m_datagramOwner->OnReadyForData(this);
}

void TSocket::FireConnectionEstablished() {
  if (m_socketOwner) m_socketOwner->OnConnectionEstablished(this);
}

void TSocket::FireConnectionClosed(SocketStatus status) {
  IInputStreamImpl::HandleMessage(IInputStreamImpl::kInputClosed);
  IOutputStreamImpl::HandleMessage(IOutputStreamImpl::kOutputClosed);
  if (m_socketOwner) m_socketOwner->OnConnectionClosed(this, status);
}

void TSocket::FireConnectionReceived() {
  if (m_serverOwner) m_serverOwner->OnConnectionReceived(this);
}

// ---- Bytes ----

HRESULT TSocket::InternalRead(int32_t size, uint8_t* data, int32_t* read) {
  return Recv(size, data, read);
}

HRESULT TSocket::InternalWrite(int32_t size, const uint8_t* data, int32_t* written) {
  return Send(size, data, written);
}

HRESULT TSocket::Recv(int32_t size, uint8_t* data, int32_t* read) {
  if (m_descriptor < 0) return E_UNEXPECTED;
  if (!data || !read) return E_POINTER;
  *read = 0;
  if (size < 0) return E_INVALIDARG;
  if (m_kind == kKindDatagram) return RecvDatagram(size, data, read);
  int32_t copied = size < m_preReadCount ? size : m_preReadCount;
  memcpy(data, m_preRead + m_preReadOffset, static_cast<size_t>(copied));
  m_preReadOffset += copied;
  m_preReadCount -= copied;
  HRESULT hr = S_OK;
  // A read that got less than it asked for (or would block) left the socket drained, so
  // only a full read needs to ask whether more is waiting. So did a short pre-read whose
  // last bytes this read takes: bytes that came since are readable again once the
  // pending notice is cleared, and the socket thread tells of them.
  const bool preReadEmptied = copied > 0 && m_preReadCount == 0;
  bool drained = preReadEmptied && m_preReadShort;
  if (preReadEmptied) m_preReadShort = false;
  if (copied < size) {
    const size_t asked = static_cast<size_t>(size - copied);
    ssize_t n = recv(m_descriptor, data + copied, asked, 0);
    if (n > 0) {
      copied += static_cast<int32_t>(n);
      drained = static_cast<size_t>(n) < asked;
    } else if (n < 0 && !WouldBlock(errno)) {
      hr = E_FAIL;
    } else {
      drained = true;
    }
  }
  *read = copied;
  int waiting = 0;
  if (!drained && ioctl(m_descriptor, FIONREAD, &waiting) != 0) waiting = 0;
  if (m_preReadCount == 0 && waiting <= 0) {
    ClearPendingEvent(kEventData);
  } else {
    PostSocketMessage(kEventData, 0);
  }
  return hr;
}

HRESULT TSocket::RecvDatagram(int32_t size, uint8_t* data, int32_t* read) {
  ssize_t n = recv(m_descriptor, data, static_cast<size_t>(size), 0);
  int error = errno;
  ClearPendingEvent(kEventData);
  if (n < 0) return WouldBlock(error) ? S_OK : E_FAIL;
  *read = static_cast<int32_t>(n);
  return S_OK;
}

HRESULT TSocket::Send(int32_t size, const uint8_t* data, int32_t* sent) {
  if (m_descriptor < 0) return E_UNEXPECTED;
  if (!data || !sent) return E_POINTER;
  *sent = 0;
  if (size < 0) return E_INVALIDARG;
  ssize_t n = send(m_descriptor, data, static_cast<size_t>(size), MSG_NOSIGNAL);
  if (n < 0) {
    if (!WouldBlock(errno)) return E_FAIL;
    ClearPendingEvent(kEventReady);
    return S_OK;
  }
  *sent = static_cast<int32_t>(n);
  return S_OK;
}

HRESULT TSocket::AddressOf(bool remote, char16_t** host, int32_t* port) {
  if (m_descriptor < 0) return E_UNEXPECTED;
  sockaddr_in address;
  memset(&address, 0, sizeof address);
  socklen_t length = sizeof address;
  int rc = remote ? getpeername(m_descriptor, reinterpret_cast<sockaddr*>(&address), &length)
                  : getsockname(m_descriptor, reinterpret_cast<sockaddr*>(&address), &length);
  if (rc != 0) return E_FAIL;
  AddressText(address, host, port);
  return S_OK;
}

// ---- Module ----

void TSocket::ObjectMain(bool starting) {
  if (!starting) Term();
}

bool TSocket::Init() {
  TLock lock(&g_initLock);
  if (!s_inited) {
    s_socketMessageId = QuibRequestMessageId();
    s_inited = s_socketMessageId != 0;
  }
  return s_inited;
}

void TSocket::Term() {
  TLock lock(&g_initLock);
  if (!s_inited) return;
  QuibReleaseMessageId(s_socketMessageId);
  s_socketMessageId = 0;
  s_inited = false;
}

SocketStatus TSocket::SocketErrorFromErrorCode(int error) {
  switch (error) {
    case 0: return SocketStatus_OK;
    case ENETUNREACH:
    case EHOSTUNREACH: return SocketStatus_HostUnreachable;
    case ECONNABORTED:
    case ECONNRESET: return SocketStatus_HostClosed;
    case ETIMEDOUT: return SocketStatus_HostTimeout;
    case ECONNREFUSED: return SocketStatus_HostRefused;
    default: return SocketStatus_Error;
  }
}

}  // namespace ZOLT
