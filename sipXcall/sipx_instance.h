// One instance of the library: its SIP stack on UDP (the bind address, the first free
// port from the one asked for), its optional "tunnel" transport, its event listeners
// and its local contacts; and the process-wide tables of instances, lines and settings.
//
// A stack is a libre SIP stack on one UDP socket. Every datagram passes the message
// checks (sipx_message_check.h) before libre parses it. The tunnel is a second stack
// on a loopback socket: what it sends goes to the transport's write procedure with the
// peer's routing id instead of the network, and what the service hands in is sent to it
// from a loopback socket of the instance, the only source that stack takes.
//
// Threads: everything here on the loop thread, except the settings (any thread).
#ifndef SIPXCALL_SIPX_INSTANCE_H
#define SIPXCALL_SIPX_INSTANCE_H

#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "interfaces/media_sipx.h"
#include "sipXcall/sipx_re.h"

namespace SipX {

struct TInstance;

struct TStack {
  TInstance* owner = nullptr;
  bool tunnel = false;
  struct dnsc* dns = nullptr;
  struct sip* sip = nullptr;
  struct sipsess_sock* sessions = nullptr;
  struct sip_lsnr* probeListener = nullptr;
  struct udp_sock* socket = nullptr;  // libre's, learnt from the probe
  struct udp_helper* helper = nullptr;
  struct sa local;
  std::string probeCallId;
  std::promise<bool> probed;
};

struct TTunnel {
  SIPX_TRANSPORT handle = 0;
  SIPX_TRANSPORT_WRITE_PROC write = nullptr;
  void* userData = nullptr;
  std::string name;
  std::string localAddress;
  std::string routingId;
  TStack stack;
  struct udp_sock* injector = nullptr;
  struct sa injectorAddress;
  std::map<std::string, std::string> callPeers;  // Call-ID -> routing id
  std::deque<std::string> callOrder;             // Call-IDs, oldest first
  std::vector<std::string> peers;                // virtual destination port - 1
};

struct TListener {
  SIPX_EVENT_CALLBACK_PROC procedure;
  void* userData;
};

struct TInstance {
  SIPX_INST handle = 0;
  std::string identity;
  std::string user;  // of the identity: the contact user
  struct sa address;
  int32_t rtpBase = 16384;
  int32_t maxCalls = 0;
  TStack udp;
  std::unique_ptr<TTunnel> tunnel;
  std::vector<TListener> listeners;
};

struct TLine {
  SIPX_INST instance = 0;
  std::string url;
  std::string user, password, realm;
  struct sipreg* registration = nullptr;
};

// The process-wide settings of the SIP entries.
struct TSettings {
  std::string userAgent = "sipXcall";
  int32_t registerSeconds = 3600;
  std::string outboundProxy;
};
TSettings Settings();
void ChangeSettings(const std::function<void(TSettings&)>& change);

uintptr_t NewHandle();

// Starts the UDP stack on address from port up (sequential: up to 100 ports on); on
// the loop thread. 0 or an errno value.
int StartUdpStack(TInstance& instance, int32_t port, bool sequential);
// Starts the instance's tunnel; 0 or an errno value.
int StartTunnel(TInstance& instance, std::unique_ptr<TTunnel> tunnel);
// Waits (off the loop thread) until the stack's probe came back; false on time-out.
bool AwaitProbe(TStack& stack);
void StopStack(TStack& stack);
// One message from the service for the tunnel: checked, bound to its sender, sent in.
SIPX_RESULT TunnelInput(TTunnel& tunnel, const std::string& source, const char* data,
                        size_t length);
// The virtual destination "address:port" of the tunnel peer (a loopback address that
// the tunnel's sends never leave for); empty when the table of peers is full.
std::string TunnelRoute(TTunnel& tunnel, const std::string& peer);
// The routing id the tunnel call with that Call-ID belongs to; empty when none.
std::string TunnelPeerOf(const TTunnel& tunnel, const std::string& callId);

// Calls every listener of the instance with the record.
void Deliver(TInstance& instance, SIPX_EVENT_CATEGORY category, void* record);

// Tables (loop thread).
std::map<SIPX_INST, std::unique_ptr<TInstance>>& Instances();
std::map<SIPX_LINE, TLine>& Lines();
TInstance* FindInstance(SIPX_INST handle);
TTunnel* FindTransport(SIPX_TRANSPORT handle);

}  // namespace SipX

#endif  // SIPXCALL_SIPX_INSTANCE_H
