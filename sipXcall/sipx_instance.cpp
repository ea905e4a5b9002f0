/*
 * Opens an instance's SIP stacks and puts hooks on their sockets. After libre's objects are made,
 * a probe request is sent to the new stack; its handler learns the socket libre opened and
 * installs the receive check, and for a tunnel also the send hook. Tunnel input is checked, bound
 * to its peer and sent to the stack from the injector socket, while output is mapped back to a
 * peer by Call-ID or virtual port and given to the write procedure. The tables and the listener
 * delivery have no lock of their own, unlike the settings.
 */
#include "sipXcall/sipx_instance.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "sipXcall/sipx_call.h"
#include "sipXcall/sipx_message_check.h"

namespace SipX {

namespace {

constexpr int32_t kSequentialPorts = 100;
constexpr size_t kMaxTunnelCalls = 1024;
constexpr size_t kMaxTunnelPeers = 1024;
constexpr auto kProbeWait = std::chrono::seconds(5);
// Tunnel peers are reached at this address, port = their index + 1; nothing is sent
// there: the tunnel's send helper takes every message first.
constexpr char kVirtualHost[] = "127.255.255.254";

std::mutex g_settingsMutex;
TSettings g_settings;
// Starts at 1, leaving 0 free for "no handle", the default of the handle fields.
std::atomic<uintptr_t> g_nextHandle{1};

// Binds the Call-ID to the peer; the oldest binding makes room when the table is full
// (its dialog has long ended or cannot be told from a stranger's any more).
void BindTunnelCall(TTunnel& tunnel, const std::string& callId, const std::string& peer) {
  // callPeers and callOrder must gain and lose a Call-ID together, so bind only one that is not in
  // the table yet, or it would stand twice in callOrder. With 1024 bound, the next call first
  // removes the front one from both.
  if (tunnel.callOrder.size() >= kMaxTunnelCalls) {
    tunnel.callPeers.erase(tunnel.callOrder.front());
    tunnel.callOrder.pop_front();
  }
  tunnel.callPeers[callId] = peer;
  tunnel.callOrder.push_back(callId);
}

std::string Text(const struct pl& pl) { return std::string(pl.p ? pl.p : "", pl.p ? pl.l : 0); }

// The Call-ID of a message the stack sends (its own, well formed).
std::string CallIdOf(const char* data, size_t length) {
  const TCheck check = CheckSipMessage(data, length);
  return check.verdict == ECheck::kAccept ? check.callId : std::string();
}

// libre gives the probe request here: it carries the stack's own socket.
bool OnProbe(const struct sip_msg* msg, void* arg);

bool ReceiveChecked(struct sa* source, struct mbuf* mb, void* arg) {
  TStack& stack = *static_cast<TStack*>(arg);
  if (stack.tunnel && !sa_cmp(source, &stack.owner->tunnel->injectorAddress, SA_ALL))
    return true;  // only what the service handed in reaches the tunnel
  const TCheck check =
      CheckSipMessage(reinterpret_cast<const char*>(mbuf_buf(mb)), mbuf_get_left(mb));
  if (check.verdict == ECheck::kAccept) {
    // Cuts off whatever follows the checked message, so libre parses just the bytes the check
    // covered. False passes the datagram on to libre; true ends it here.
    mb->end = mb->pos + check.length;
    return false;
  }
  if (check.verdict == ECheck::kBadRequest && stack.socket) {
    struct mbuf* reply = mbuf_alloc(check.reply.size());
    if (reply) {
      mbuf_write_mem(reply, reinterpret_cast<const uint8_t*>(check.reply.data()),
                     check.reply.size());
      mbuf_set_pos(reply, 0);
      udp_send(stack.socket, source, reply);
      mem_deref(reply);
    }
  }
  return true;
}

// Every message of the tunnel stack goes to the write procedure instead of the network.
bool SendThroughTunnel(int* err, struct sa* destination, struct mbuf* mb, void* arg) {
  TStack& stack = *static_cast<TStack*>(arg);
  TTunnel& tunnel = *stack.owner->tunnel;
  const char* data = reinterpret_cast<const char*>(mbuf_buf(mb));
  const size_t length = mbuf_get_left(mb);
  const std::string callId = CallIdOf(data, length);
  // A bound Call-ID decides the peer. Failing that, the virtual port from TunnelRoute names it:
  // port 3 is peers[2]. The binding made then lets later messages of the call find the peer
  // whatever their destination is.
  std::string peer = TunnelPeerOf(tunnel, callId);
  struct sa virtualHost;
  sa_set_str(&virtualHost, kVirtualHost, 0);
  const uint16_t port = sa_port(destination);
  if (peer.empty() && sa_cmp(destination, &virtualHost, SA_ADDR) && port >= 1 &&
      port <= tunnel.peers.size()) {
    peer = tunnel.peers[port - 1];
    if (!callId.empty()) BindTunnelCall(tunnel, callId, peer);
  }
  *err = 0;
  if (peer.empty()) return true;  // no peer of the tunnel: nowhere to go
  // The message counts as taken either way; libre learns of a failed write through err.
  if (!tunnel.write(tunnel.handle, peer.c_str(), 0, tunnel.localAddress.c_str(), 0, data,
                    length, tunnel.userData))
    *err = EPIPE;
  return true;
}

bool OnProbe(const struct sip_msg* msg, void* arg) {
  TStack& stack = *static_cast<TStack*>(arg);
  // False hands the request to the next listener, so once the socket is known ordinary requests,
  // OPTIONS included, pass by this handler.
  if (stack.socket || Text(msg->callid) != stack.probeCallId) return false;
  stack.socket = static_cast<struct udp_sock*>(msg->sock);
  const int err = udp_register_helper(&stack.helper, stack.socket, 0,
                                      stack.tunnel ? SendThroughTunnel : nullptr,
                                      ReceiveChecked, &stack);
  stack.probed.set_value(err == 0);
  return true;  // taken: no answer
}

// Sends the probe request to the stack from the socket (libre's own sockets are not
// reachable otherwise).
int SendProbe(TStack& stack, struct udp_sock* from) {
  struct sa source;
  udp_local_get(from, &source);
  stack.probeCallId = "probe-" + std::to_string(rand_u64());
  struct mbuf* mb = mbuf_alloc(512);
  if (!mb) return ENOMEM;
  mbuf_printf(mb,
              "OPTIONS sip:probe@%J SIP/2.0\r\nVia: SIP/2.0/UDP %J;branch=z9hG4bK%llx\r\n"
              "From: <sip:probe@%J>;tag=p\r\nTo: <sip:probe@%J>\r\nCall-ID: %s\r\n"
              "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n",
              &stack.local, &source, static_cast<unsigned long long>(rand_u64()), &source,
              &stack.local, stack.probeCallId.c_str());
  mbuf_set_pos(mb, 0);
  const int err = udp_send(from, &stack.local, mb);
  mem_deref(mb);
  return err;
}

void IgnoreDatagram(const struct sa*, struct mbuf*, void*) {}

int OpenDns(TStack& stack) {
  struct sa servers[4];
  uint32_t count = 4;
  char domain[64] = {};
  // Having no name servers is not an error: dns stays null and the stack opens without a DNS
  // client.
  if (dns_srv_get(domain, sizeof domain, servers, &count) != 0 || count == 0) return 0;
  return dnsc_alloc(&stack.dns, nullptr, servers, count);
}

// The stack on address:port, with its probe listener first in line.
int OpenStack(TStack& stack, const struct sa& address) {
  int err = OpenDns(stack);
  if (!err) err = sip_alloc(&stack.sip, stack.dns, 32, 32, 32, nullptr, nullptr, nullptr);
  if (!err) err = sip_listen(&stack.probeListener, stack.sip, true, OnProbe, &stack);
  if (!err) err = sip_transp_add(stack.sip, SIP_TRANSP_UDP, &address);
  // Asked after binding, because for port 0, which the tunnel uses, the system has only now picked
  // the port. SendProbe and TunnelInput send to this address.
  if (!err) err = sip_transp_laddr(stack.sip, &stack.local, SIP_TRANSP_UDP, nullptr);
  if (!err) err = sipsess_listen(&stack.sessions, stack.sip, 32, OnIncomingCall, &stack);
  return err;
}

}  // namespace

TSettings Settings() {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  return g_settings;
}

void ChangeSettings(const std::function<void(TSettings&)>& change) {
  // change runs with the mutex held, so it must not call Settings or ChangeSettings itself.
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  change(g_settings);
}

uintptr_t NewHandle() { return g_nextHandle++; }

// Works on a stack opened only in part, since mem_deref accepts null. It also returns null, which
// clears each pointer so that the stack can be opened again. Users go before what they use:
// sessions, helper and listener, then the SIP stack, then DNS. The socket is libre's own and is
// only forgotten.
void StopStack(TStack& stack) {
  if (stack.sessions) sipsess_close_all(stack.sessions);
  stack.sessions = static_cast<struct sipsess_sock*>(mem_deref(stack.sessions));
  stack.helper = static_cast<struct udp_helper*>(mem_deref(stack.helper));
  stack.probeListener = static_cast<struct sip_lsnr*>(mem_deref(stack.probeListener));
  if (stack.sip) sip_close(stack.sip, true);
  stack.sip = static_cast<struct sip*>(mem_deref(stack.sip));
  stack.dns = static_cast<struct dnsc*>(mem_deref(stack.dns));
  stack.socket = nullptr;
}

int StartUdpStack(TInstance& instance, int32_t port, bool sequential) {
  instance.udp.owner = &instance;
  // Sequential from 5060 tries 5060 to 5160; from 65500 it stops at 65535. Only EADDRINUSE moves
  // on to the next port, after StopStack has emptied the stack; another error ends the search at
  // once.
  const int32_t last = sequential ? port + kSequentialPorts : port;
  int err = EADDRINUSE;
  for (int32_t next = port; next <= last && next < 65536; ++next) {
    struct sa address = instance.address;
    sa_set_port(&address, static_cast<uint16_t>(next));
    err = OpenStack(instance.udp, address);
    if (!err || err != EADDRINUSE) break;
    StopStack(instance.udp);
  }
  if (err) return err;
  struct udp_sock* prober = nullptr;
  struct sa from = instance.address;
  sa_set_port(&from, 0);
  err = udp_listen(&prober, &from, IgnoreDatagram, nullptr);
  if (!err) err = SendProbe(instance.udp, prober);
  // The probe gets no answer, so its socket can go right after the send.
  mem_deref(prober);
  return err;
}

int StartTunnel(TInstance& instance, std::unique_ptr<TTunnel> tunnel) {
  TTunnel& made = *tunnel;
  // Stored in the instance first, because the hooks reach the tunnel through the stack's owner.
  instance.tunnel = std::move(tunnel);
  made.stack.owner = &instance;
  made.stack.tunnel = true;
  struct sa loopback;
  sa_set_str(&loopback, "127.0.0.1", 0);
  int err = OpenStack(made.stack, loopback);
  if (!err) err = udp_listen(&made.injector, &loopback, IgnoreDatagram, nullptr);
  // Must be known before the probe brings ReceiveChecked in, which compares each source with it.
  if (!err) err = udp_local_get(made.injector, &made.injectorAddress);
  if (!err) err = SendProbe(made.stack, made.injector);
  return err;
}

bool AwaitProbe(TStack& stack) {
  // A promise gives out its future once, so call this once per stack. On the loop thread it would
  // block the very OnProbe call that sets the value.
  std::future<bool> probed = stack.probed.get_future();
  return probed.wait_for(kProbeWait) == std::future_status::ready && probed.get();
}

SIPX_RESULT TunnelInput(TTunnel& tunnel, const std::string& source, const char* data,
                        size_t length) {
  const TCheck check = CheckSipMessage(data, length);
  if (check.verdict == ECheck::kBadRequest) {
    tunnel.write(tunnel.handle, source.c_str(), 0, tunnel.localAddress.c_str(), 0,
                 check.reply.data(), check.reply.size(), tunnel.userData);
    return SIPX_RESULT_SUCCESS;
  }
  // Dropped messages, and those of a foreign peer below, still report success: the service has
  // nothing to retry.
  if (check.verdict == ECheck::kDrop) return SIPX_RESULT_SUCCESS;
  // A dialog belongs to the peer that opened it: another peer cannot enter it.
  const auto bound = tunnel.callPeers.find(check.callId);
  if (bound != tunnel.callPeers.end() && bound->second != source) return SIPX_RESULT_SUCCESS;
  if (bound == tunnel.callPeers.end()) BindTunnelCall(tunnel, check.callId, source);
  struct mbuf* mb = mbuf_alloc(check.length);
  if (!mb) return SIPX_RESULT_OUT_OF_MEMORY;
  mbuf_write_mem(mb, reinterpret_cast<const uint8_t*>(data), check.length);
  mbuf_set_pos(mb, 0);
  const int err = udp_send(tunnel.injector, &tunnel.stack.local, mb);
  mem_deref(mb);
  return err ? SIPX_RESULT_FAILURE : SIPX_RESULT_SUCCESS;
}

std::string TunnelRoute(TTunnel& tunnel, const std::string& peer) {
  size_t index = 0;
  while (index < tunnel.peers.size() && tunnel.peers[index] != peer) ++index;
  if (index == tunnel.peers.size()) {
    if (tunnel.peers.size() >= kMaxTunnelPeers) return {};
    tunnel.peers.push_back(peer);
  }
  // Port 0 is no usable destination, hence index + 1: the third peer gets port 3. Entries keep
  // their place in peers, so a route given earlier stays valid.
  return std::string(kVirtualHost) + ":" + std::to_string(index + 1);
}

std::string TunnelPeerOf(const TTunnel& tunnel, const std::string& callId) {
  const auto found = tunnel.callPeers.find(callId);
  return found == tunnel.callPeers.end() ? std::string() : found->second;
}


void Deliver(TInstance& instance, SIPX_EVENT_CATEGORY category, void* record) {
  // A listener may add or remove listeners while it runs, so the walk uses a copy and looks each
  // entry up again before calling it. One removed by an earlier listener is skipped; one added
  // meanwhile waits for the next event.
  const std::vector<TListener> listeners = instance.listeners;
  for (const TListener& listener : listeners) {
    const auto& now = instance.listeners;
    bool still = false;
    for (const TListener& one : now)
      still = still || (one.procedure == listener.procedure && one.userData == listener.userData);
    if (still) listener.procedure(category, record, listener.userData);
  }
}

// The instances are held by pointer, so their addresses stay fixed, as the stacks' owner pointers
// and hook arguments need.
std::map<SIPX_INST, std::unique_ptr<TInstance>>& Instances() {
  static std::map<SIPX_INST, std::unique_ptr<TInstance>> instances;
  return instances;
}

std::map<SIPX_LINE, TLine>& Lines() {
  static std::map<SIPX_LINE, TLine> lines;
  return lines;
}

TInstance* FindInstance(SIPX_INST handle) {
  const auto found = Instances().find(handle);
  return found == Instances().end() ? nullptr : found->second.get();
}

TTunnel* FindTransport(SIPX_TRANSPORT handle) {
  for (auto& [key, instance] : Instances()) {
    if (instance->tunnel && instance->tunnel->handle == handle) return instance->tunnel.get();
  }
  return nullptr;
}

}  // namespace SipX
