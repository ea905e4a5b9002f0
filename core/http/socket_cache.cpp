/*
 * Pools sockets in one owning table, with a second list pointing at the entries that are free for
 * reuse. RequestSocket serves a request at once while fewer than the maximum are busy and queues
 * it otherwise; ProcessRequest then picks a matching pooled socket or starts a connection. A
 * pooled socket is answered through the message queue, a new one from OnConnectionEstablished.
 * ReleaseSocket pools or closes the socket and then serves one queued request. An entry must leave
 * the idle list before the table deletes it, which Unpool sees to.
 */
#include "core/http/socket_cache.h"

#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "runtime/alloc_string.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TSocketCache)

namespace {

// 75 seconds, so 75000 milliseconds; the same limit is used for pooled and for connecting sockets.
constexpr int32_t kIdleMilliseconds = kDefaultSocketCacheKeepAliveSeconds * 1000;

// Adds a reference for the caller. A setting that is not set gives S_OK with a null result.
template <class I>
HRESULT GiveOut(I* held, I** out) {
  if (!out) return E_POINTER;
  *out = held;
  if (held) held->AddRef();
  return S_OK;
}

}  // namespace

HRESULT TSocketCache::TSocketReplyMessage::Dispatch() {
  if (m_requestor) m_requestor->OnSocketReply(m_context, m_socket);
  return S_OK;
}

HRESULT TSocketCache::FinalConstruct() {
  if (FAILED(DwemCreateSimpleInstance(CLSID_MessageQueue, IID_IMessageQueue,
                                      reinterpret_cast<void**>(&m_messages))) ||
      FAILED(DwemCreateSimpleInstance(CLSID_ActivityMonitor, IID_IActivityMonitor,
                                      reinterpret_cast<void**>(&m_monitor))) ||
      FAILED(m_monitor->SetConfiguration(kIdleMilliseconds))) {
    // Both are dropped together, so a failed construction does not leave one without the other.
    m_messages.Release();
    m_monitor.Release();
    return E_FAIL;
  }
  m_messages->SetOwner(this);
  m_monitor->SetOwner(this);
  return S_OK;
}

void TSocketCache::FinalRelease() {
  // Owners are cleared first, so that the monitor, the queue and the sockets stop calling an
  // object that is going away. The idle list is emptied before the table because it points at
  // entries the table owns.
  if (m_monitor) m_monitor->SetOwner(nullptr);
  if (m_messages) m_messages->SetOwner(nullptr);
  for (int i = 0; i < m_table.GetCount(); ++i) {
    m_table[i]->socket->SetOwner(static_cast<ISocketOwner*>(nullptr));
  }
  m_idle.RemoveAll();
  m_table.RemoveAll();
  m_queue.RemoveAll();
  m_monitor.Release();
  m_messages.Release();
}

// ---------------------------------------------------------------------------------------
// Settings

HRESULT TSocketCache::SetProxy(IProxyDescriptor* proxy) {
  // Only sockets made later use the new proxy. Pooled ones still match by host, port and kind, so
  // Clear is needed to stop their reuse.
  m_proxy = proxy;
  return S_OK;
}

HRESULT TSocketCache::GetProxy(IProxyDescriptor** out) { return GiveOut(m_proxy.Get(), out); }

HRESULT TSocketCache::SetSslProxy(IProxyDescriptor* proxy) {
  m_sslProxy = proxy;
  return S_OK;
}

HRESULT TSocketCache::GetSslProxy(IProxyDescriptor** out) {
  return GiveOut(m_sslProxy.Get(), out);
}

HRESULT TSocketCache::SetSslControl(ISslControl* control) {
  // Kept as a plain pointer without a reference, so the control must outlive its use by this
  // cache.
  m_sslControl = control;
  return S_OK;
}

HRESULT TSocketCache::GetSslControl(ISslControl** out) { return GiveOut(m_sslControl, out); }

HRESULT TSocketCache::SetNetworkInterface(const char16_t* address) {
  m_networkInterface = address;
  return S_OK;
}

HRESULT TSocketCache::GetNetworkInterface(char16_t** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_networkInterface.IsEmpty()) {
    *out = m_networkInterface.Copy();
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  // With no address configured, the first socket in the table supplies its local address; without
  // any socket there is nothing to report.
  if (m_table.GetCount() == 0) return E_UNEXPECTED;
  int32_t port = 0;
  return m_table[0]->socket->GetLocalAddress(out, &port);
}

HRESULT TSocketCache::SetMaxSockets(int32_t count) {
  // Closes no socket and serves no queued request; the new limit counts from the next request or
  // release.
  m_maxSockets = count;
  return S_OK;
}

HRESULT TSocketCache::GetMaxSockets(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_maxSockets;
  return S_OK;
}

// ---------------------------------------------------------------------------------------
// Requests

HRESULT TSocketCache::Clear() {
  // Runs backwards because CloseAt removes entries from the table.
  for (int i = m_table.GetCount() - 1; i >= 0; --i) {
    if (m_table[i]->pooled) CloseAt(i);
  }
  m_idle.RemoveAll();
  m_monitor->RemoveAllTasks();
  // Sockets in use cannot be closed here, so they are outdated instead: one opened at generation 0
  // and given back after this step compares 0 < 1 in ReleaseSocket and is closed even if
  // keep-alive was asked for.
  ++m_generation;
  return S_OK;
}

HRESULT TSocketCache::RequestSocket(ISocketRequestor* requestor, const char16_t* host,
                                    int32_t port, bool ssl, IUnknown* context) {
  SRequestInfo* request = new SRequestInfo;
  if (!request) return E_OUTOFMEMORY;
  // The requestor is not reference counted here, so it must call CancelRequests before it goes
  // away.
  request->requestor = requestor;
  request->host = host;
  request->port = port;
  request->ssl = ssl;
  request->context = context;
  // Pooled sockets do not count as busy. With a maximum of 4, three in use and one pooled, the
  // request proceeds; with four in use it is queued.
  if (BusySockets() < m_maxSockets) return ProcessRequest(request);
  if (m_queue.Add(request) < 0) {
    delete request;
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// Owns the request from here on: it is deleted, put in the queue or stored as the pending request
// of a table entry, so callers must not touch it afterwards.
HRESULT TSocketCache::ProcessRequest(SRequestInfo* request) {
  if (SSocketInfo* pooled = TakePooled(*request)) {
    // The message takes its own references to requestor, context and socket, so the request can be
    // deleted before the reply is dispatched.
    KVET::CComPtr<IDwemMessage> reply =
        new TSocketReplyMessage(this, request->requestor, request->context, pooled->socket);
    delete request;
    // A reply that cannot be posted leaves the socket pooled for the next request.
    if (!reply || FAILED(m_messages->Post(reply))) {
      pooled->pooled = true;
      m_idle.Add(pooled);
      m_monitor->AddTask(pooled->socket, kIdleMilliseconds);
      return E_FAIL;
    }
    return S_OK;
  }
  const bool full = m_table.GetCount() >= m_maxSockets;
  if (full && m_idle.GetCount() == 0) {
    // Every socket is in use (the maximum was lowered): the request waits its turn.
    if (!m_queue.InsertAt(0, request)) {
      delete request;
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }
  // Made before any pooled socket is given up, so a failure here costs the pool nothing.
  KVET::CComPtr<ISocket> socket;
  if (FAILED(MakeSocket(request->ssl, &socket))) {
    delete request;
    return E_FAIL;
  }
  SSocketInfo* info = nullptr;
  if (full) {
    // The oldest pooled socket makes room; its record serves the new socket.
    info = m_idle[0];
    // Taking the entry off the idle list makes it count as busy again. The owner is cleared before
    // Close so that closing the old socket is not reported for an entry about to hold the new one.
    Unpool(info);
    info->socket->SetOwner(static_cast<ISocketOwner*>(nullptr));
    info->socket->Close();
  } else {
    info = new SSocketInfo;
    if (!info || m_table.Add(info) < 0) {
      delete info;
      delete request;
      return E_OUTOFMEMORY;
    }
  }
  info->socket = socket;
  info->host = request->host;
  info->port = request->port;
  info->ssl = request->ssl;
  // Records which Clear this socket came after; see ReleaseSocket.
  info->generation = m_generation;
  delete info->pending;
  info->pending = request;
  // The monitor also limits how long connecting may take; OnConnectionEstablished removes the
  // task.
  m_monitor->AddTask(socket, kIdleMilliseconds);
  socket->SetOwner(static_cast<ISocketOwner*>(this));
  HRESULT hr = socket->Connect(request->host.GetString(), request->port,
                               m_networkInterface.IsEmpty() ? nullptr
                                                            : m_networkInterface.GetString(),
                               0);
  if (FAILED(hr)) {
    // The entry owns the request by now, so closing it deletes both and no separate delete may
    // follow. The index is looked up afresh, and CloseAt ignores -1 should the entry already be
    // gone.
    CloseAt(FindSocket(socket));
    return E_FAIL;
  }
  return S_OK;
}

TSocketCache::SSocketInfo* TSocketCache::TakePooled(const SRequestInfo& request) {
  // Matched by destination even behind a proxy: a tunnelling proxy's socket leads to
  // the one host it was opened for.
  for (int i = 0; i < m_idle.GetCount(); ++i) {
    SSocketInfo* info = m_idle[i];
    if (info->ssl != request.ssl || info->port != request.port ||
        info->host.Compare(request.host.GetString()) != 0) {
      continue;
    }
    Unpool(info);
    return info;
  }
  return nullptr;
}

HRESULT TSocketCache::MakeSocket(bool ssl, ISocket** out) {
  if (ssl) {
    KVET::CComPtr<ISslSocket> socket;
    if (FAILED(DwemCreateSimpleInstance(CLSID_SslSocket, IID_ISslSocket,
                                        reinterpret_cast<void**>(&socket))) ||
        !socket || FAILED(socket->Init(m_sslControl, m_sslProxy))) {
      return E_FAIL;
    }
    *out = socket.Detach();
    return S_OK;
  }
  HRESULT hr = m_proxy ? m_proxy->CreateSocket(out)
                       : DwemCreateSimpleInstance(CLSID_Socket, IID_ISocket,
                                                  reinterpret_cast<void**>(out));
  // A success code without a socket counts as failure, so callers can rely on the pointer.
  return SUCCEEDED(hr) && *out ? S_OK : E_FAIL;
}

HRESULT TSocketCache::ReleaseSocket(ISocket* socket, bool close) {
  int index = FindSocket(socket);
  if (index < 0) return E_FAIL;
  SSocketInfo* info = m_table[index];
  // A socket from before the last Clear is closed whatever the caller asked for. One that is
  // already pooled falls through both branches, so a second release does not list it twice.
  if (close || info->generation < m_generation) {
    CloseAt(index);
  } else if (!info->pooled) {
    // The user of the socket may have made itself the owner; the cache takes the role back to hear
    // when the pooled connection closes.
    socket->SetOwner(static_cast<ISocketOwner*>(this));
    if (m_idle.Add(info) < 0) {
      CloseAt(index);
    } else {
      info->pooled = true;
      m_monitor->AddTask(socket, kIdleMilliseconds);
    }
  }
  ServeQueued();
  return S_OK;
}

void TSocketCache::ServeQueued() {
  if (m_queue.GetCount() == 0 || BusySockets() >= m_maxSockets) return;
  SRequestInfo* request = m_queue[0];
  m_queue[0] = nullptr;  // handed over: the removal must not delete it
  m_queue.RemoveAt(0);
  ProcessRequest(request);  // a failure drops the request without a callback
}

HRESULT TSocketCache::CancelRequests(ISocketRequestor* requestor) {
  // Removing a queue entry deletes it, and CloseAt deletes the pending request with its table
  // entry. Sockets already handed over have no pending request and are left alone.
  for (int i = m_queue.GetCount() - 1; i >= 0; --i) {
    if (m_queue[i]->requestor == requestor) m_queue.RemoveAt(i);
  }
  for (int i = m_table.GetCount() - 1; i >= 0; --i) {
    if (m_table[i]->pending && m_table[i]->pending->requestor == requestor) CloseAt(i);
  }
  return S_OK;
}

// ---------------------------------------------------------------------------------------
// Socket table

int TSocketCache::FindSocket(IUnknown* socket) const {
  for (int i = 0; i < m_table.GetCount(); ++i) {
    // Compares plain pointers without QueryInterface, so the argument must be the IUnknown reached
    // through the socket's ISocket, as it is for the tasks given to the monitor.
    if (static_cast<IUnknown*>(m_table[i]->socket.Get()) == socket) return i;
  }
  return -1;
}

void TSocketCache::Unpool(SSocketInfo* info) {
  if (info->pooled) {
    int at = m_idle.Find(info);
    if (at >= 0) m_idle.RemoveAt(at);
    info->pooled = false;
  }
  // Outside the pooled test because a connecting socket has a task too.
  if (info->socket) m_monitor->RemoveTask(info->socket);
}

void TSocketCache::CloseAt(int index) {
  if (index < 0) return;
  SSocketInfo* info = m_table[index];
  Unpool(info);
  // Removing the entry deletes it, so a reference is taken first. The owner is cleared before
  // Close to keep OnConnectionClosed from running for a forgotten socket.
  KVET::CComPtr<ISocket> socket = info->socket;
  m_table.RemoveAt(index);
  if (socket) {
    socket->SetOwner(static_cast<ISocketOwner*>(nullptr));
    socket->Close();
  }
}

// ---------------------------------------------------------------------------------------
// Events

HRESULT TSocketCache::OnConnectionEstablished(ISocket* socket) {
  int index = FindSocket(socket);
  if (index < 0) return E_FAIL;
  SSocketInfo* info = m_table[index];
  if (!info->pending) return S_OK;
  SRequestInfo* request = info->pending;
  // The request is detached and deleted before the callback, which may release the socket or
  // cancel requests and so delete this entry.
  info->pending = nullptr;
  m_monitor->RemoveTask(socket);
  KVET::CComPtr<ISocket> held(socket);
  KVET::CComPtr<IUnknown> context = request->context;
  ISocketRequestor* requestor = request->requestor;
  delete request;
  if (requestor) requestor->OnSocketReply(context, socket);
  return S_OK;
}

HRESULT TSocketCache::OnConnectionClosed(ISocket* socket, SocketStatus status) {
  int index = FindSocket(socket);
  if (index < 0) return E_FAIL;
  SSocketInfo* info = m_table[index];
  KVET::CComPtr<ISocket> held(socket);
  socket->SetOwner(static_cast<ISocketOwner*>(nullptr));
  SRequestInfo* request = info->pending;
  info->pending = nullptr;
  Unpool(info);
  // The entry is gone before the requestor hears of the error, so a new request made from that
  // callback sees the freed place. A pooled socket has no pending request and is simply forgotten.
  m_table.RemoveAt(index);
  if (request) {
    if (request->requestor) request->requestor->OnSocketError(request->context, status);
    delete request;
  }
  return S_OK;
}

HRESULT TSocketCache::OnMessage(IMessageQueue* /*queue*/, IUnknown* item) {
  // Only this cache's replies are posted through its queue.
  if (item) static_cast<IDwemMessage*>(item)->Dispatch();
  return S_OK;
}

HRESULT TSocketCache::OnIdle(IActivityMonitor* /*monitor*/, IUnknown* task) {
  // The task is the socket given to AddTask; if it has left the table, the index is -1 and nothing
  // happens.
  CloseAt(FindSocket(task));
  return S_OK;
}

}  // namespace ZOLT
