/*
 * Drives SIP calls and line registrations through libre and reports their progress to the
 * instance's listeners. An incoming call is built by OnIncomingCall and then needs AcceptCall
 * before AnswerCall; an outgoing one needs CreateCall before ConnectCall. From there libre's
 * callbacks move call.state, and PostState delivers the matching event. libre and the timer hold
 * the raw address of the TCall, so the timer is cancelled and the session released before a call
 * is erased. An ended call stays in Calls() until it is destroyed.
 */
#include "sipXcall/sipx_call.h"

#include <cstdio>
#include <cstring>

namespace SipX {

namespace {

constexpr uint32_t kSetupSeconds = 180;  // an outgoing call unanswered this long ends
constexpr char kSdp[] = "application/sdp";

// A pl is a pointer and a length without a terminating zero, so it must be copied by length; a
// null pointer gives an empty string.
std::string Text(const struct pl& pl) { return std::string(pl.p ? pl.p : "", pl.p ? pl.l : 0); }

std::string HeaderOf(const struct sip_msg* msg, enum sip_hdrid id) {
  const struct sip_hdr* header = sip_msg_hdr(msg, id);
  return header ? Text(header->val) : std::string();
}

void PostState(TCall& call, SIPX_CALLSTATE_EVENT event, SIPX_CALLSTATE_CAUSE cause) {
  // The instance is looked up by handle each time, so an event for one that is gone is dropped.
  TInstance* instance = FindInstance(call.instance);
  if (!instance) return;
  SIPX_CALLSTATE_INFO info = {sizeof info, call.handle, call.line, event, cause, 0};
  Deliver(*instance, EVENT_CATEGORY_CALLSTATE, &info);
}

void PostMediaActive(TCall& call) {
  TInstance* instance = FindInstance(call.instance);
  if (!instance) return;
  SIPX_MEDIA_INFO info = {};
  info.size = sizeof info;
  info.event = MEDIA_REMOTE_ACTIVE;
  info.mediaType = MEDIA_TYPE_AUDIO;
  info.call = call.handle;
  std::snprintf(info.audioCodec, sizeof info.audioCodec, "PCMU");
  Deliver(*instance, EVENT_CATEGORY_MEDIA, &info);
}

// The cause of an end the peer or the network brought.
SIPX_CALLSTATE_CAUSE CauseOf(int err, const struct sip_msg* msg) {
  if (msg && msg->req) return CALLSTATE_CAUSE_NORMAL;  // BYE or CANCEL
  // A message outranks the error code: 603 gives BUSY, while 404 falls through to UNREACHABLE.
  if (msg) {
    switch (msg->scode) {
      case 486: case 600: case 603: return CALLSTATE_CAUSE_BUSY;
      case 487: return CALLSTATE_CAUSE_CANCELLED;
      case 408: return CALLSTATE_CAUSE_TIMEOUT;
      default: return CALLSTATE_CAUSE_UNREACHABLE;
    }
  }
  if (err == ECONNRESET) return CALLSTATE_CAUSE_NORMAL;  // the peer's BYE
  return err == ETIMEDOUT ? CALLSTATE_CAUSE_TIMEOUT : CALLSTATE_CAUSE_UNREACHABLE;
}

// The body of the message, read without moving it.
struct mbuf* BodyOf(const struct sip_msg* msg) {
  return msg && mbuf_get_left(msg->mb) > 0 ? msg->mb : nullptr;
}

bool TakeDescription(TCall& call, const struct sip_msg* msg, bool offer) {
  struct mbuf* body = BodyOf(msg);
  if (!body) return false;
  // Parsing moves the read position of a buffer that belongs to the message, which is handed on to
  // libre afterwards, so the position is put back whether or not the description was taken.
  const size_t position = body->pos;
  const bool taken = call.media.TakeRemote(body, offer);
  body->pos = position;
  return taken;
}

void End(TCall& call, SIPX_CALLSTATE_CAUSE cause) {
  // The first end wins: a later close or timeout neither changes the cause nor posts a second
  // DISCONNECTED.
  if (call.state == ECallState::kEnded) return;
  tmr_cancel(&call.claimTimer);
  call.state = ECallState::kEnded;
  PostState(call, CALLSTATE_DISCONNECTED, cause);
}

// Called by libre for an offer within the session, such as the peer's hold; a nonzero return
// refuses it.
int OnOffer(struct mbuf** description, const struct sip_msg* msg, void* arg) {
  TCall& call = *static_cast<TCall*>(arg);
  if (!TakeDescription(call, msg, true)) return EPROTO;  // no audio line of ours: refused
  if (!call.media.Describe(description, false)) return ENOMEM;
  const bool remoteHeld = call.media.RemoteHolds();
  // Only a change of the peer's hold on a connected call is posted, so an offer that merely
  // refreshes the session stays silent.
  if (remoteHeld != call.remoteHeld && call.state == ECallState::kConnected) {
    call.remoteHeld = remoteHeld;
    PostState(call, remoteHeld ? CALLSTATE_REMOTE_HELD : CALLSTATE_CONNECTED,
              CALLSTATE_CAUSE_NORMAL);
  }
  return 0;
}

// The answer to our offer: the INVITE's, or a hold's or unhold's, which takes effect now.
int OnAnswer(const struct sip_msg* msg, void* arg) {
  TCall& call = *static_cast<TCall*>(arg);
  TakeDescription(call, msg, false);
  // pendingHold is -1 when no hold change is outstanding, 1 for a hold and 0 for an unhold.
  // HoldCall sets it, and call.held follows only here, once the peer has answered.
  if (call.pendingHold >= 0 && call.state == ECallState::kConnected) {
    call.held = call.pendingHold == 1;
    call.pendingHold = -1;
    PostState(call, call.held ? CALLSTATE_HELD : CALLSTATE_CONNECTED, CALLSTATE_CAUSE_NORMAL);
  }
  return 0;
}

void OnProgress(const struct sip_msg* msg, void* arg) {
  TCall& call = *static_cast<TCall*>(arg);
  // A provisional response may already carry a description, which lets media start before the
  // answer.
  if (BodyOf(msg)) TakeDescription(call, msg, false);
  // A 100 changes nothing. The first response from 180 up moves the call out of kCalling, so
  // repeated ringing responses post no further event.
  if (msg->scode >= 180 && call.state == ECallState::kCalling) {
    call.state = ECallState::kAccepted;
    PostState(call, CALLSTATE_REMOTE_ALERTING, CALLSTATE_CAUSE_NORMAL);
  }
}

void OnEstablished(const struct sip_msg* msg, void* arg) {
  TCall& call = *static_cast<TCall*>(arg);
  if (call.state == ECallState::kConnected) return;  // the ACK of our own answer
  tmr_cancel(&call.claimTimer);
  call.state = ECallState::kConnected;
  // A response normally names its software in Server; User-Agent is the fallback.
  std::string agent = HeaderOf(msg, SIP_HDR_SERVER);
  if (agent.empty()) agent = HeaderOf(msg, SIP_HDR_USER_AGENT);
  call.remoteUserAgent = agent;
  PostState(call, CALLSTATE_CONNECTED, CALLSTATE_CAUSE_NORMAL);
  PostMediaActive(call);
}

void OnInfo(struct sip* sip, const struct sip_msg* msg, void* arg) {
  TCall& call = *static_cast<TCall*>(arg);
  // Answered before the instance is looked up, so the peer gets its 200 whether or not anyone
  // receives the event.
  sip_reply(sip, msg, 200, "OK");
  TInstance* instance = FindInstance(call.instance);
  if (!instance) return;
  const std::string type = Text(msg->ctyp.type) + "/" + Text(msg->ctyp.subtype);
  const struct mbuf* body = BodyOf(msg);
  // The pointers lead into the message, the call and the local type string, so they hold only
  // during this callback. The content has no terminating zero; its length goes with it.
  SIPX_INFO_INFO info = {sizeof info,
                         call.handle,
                         call.line,
                         call.remoteId.c_str(),
                         call.remoteUserAgent.c_str(),
                         type.c_str(),
                         body ? reinterpret_cast<const char*>(mbuf_buf(body)) : "",
                         body ? mbuf_get_left(body) : 0};
  Deliver(*instance, EVENT_CATEGORY_INFO, &info);
}

void OnClose(int err, const struct sip_msg* msg, void* arg) {
  End(*static_cast<TCall*>(arg), CauseOf(err, msg));
}

// One timer serves two limits: kClaimSeconds for an incoming call to be accepted, and
// kSetupSeconds for an outgoing one to be answered.
void OnClaimExpired(void* arg) {
  TCall& call = *static_cast<TCall*>(arg);
  if (!call.incoming) {  // an outgoing call rang too long
    call.session = static_cast<struct sipsess*>(mem_deref(call.session));
    End(call, CALLSTATE_CAUSE_TIMEOUT);
    return;
  }
  if (call.state != ECallState::kOffered) return;
  // The refusal needs the session, so it is sent before the reference is dropped. Clearing the
  // pointer then keeps DestroyCall from releasing it a second time.
  sipsess_reject(call.session, 480, "Temporarily Unavailable", nullptr);
  call.session = static_cast<struct sipsess*>(mem_deref(call.session));
  End(call, CALLSTATE_CAUSE_TIMEOUT);
}

// "sip:user@a.b.c.d:port" (brackets, a display name and parameters allowed).
struct TTarget {
  std::string user;
  std::string host;  // empty: the tunnel
};

// Strips the brackets, the scheme and the parameters in that order, then splits at '@'.
// "<sip:12@tunnel;x=1>" gives user "12" and an empty host, because "tunnel" is not a numeric
// address.
TTarget ParseTarget(std::string text) {
  const size_t open = text.find('<');
  // Without a closing bracket the length becomes huge, and substr cuts it to the rest of the text.
  if (open != std::string::npos) text = text.substr(open + 1, text.find('>', open) - open - 1);
  if (text.compare(0, 4, "sip:") == 0) text = text.substr(4);
  text = text.substr(0, text.find_first_of(";?"));
  TTarget target;
  const size_t at = text.find('@');
  target.user = text.substr(0, at);
  if (at == std::string::npos) return target;
  const std::string host = text.substr(at + 1);
  unsigned a, b, c, d, port = 5060;
  char rest = 0;
  // Four items read mean no port, which leaves 5060 in place, and five mean an explicit port. Text
  // behind the port fills rest and makes six, which is refused.
  const int read = std::sscanf(host.c_str(), "%u.%u.%u.%u:%u%c", &a, &b, &c, &d, &port, &rest);
  if ((read == 4 || read == 5) && a < 256 && b < 256 && c < 256 && d < 256 && port > 0 &&
      port < 65536)
    target.host = std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." +
                  std::to_string(d) + ":" + std::to_string(port);
  return target;
}

std::string Unbracketed(const std::string& url) {
  const size_t open = url.find('<');
  if (open == std::string::npos) return url;
  return url.substr(open + 1, url.find('>', open) - open - 1);
}

// The remote identity as "name" <uri>.
std::string IdentityOf(const struct sip_taddr& address) {
  std::string text;
  if (address.dname.l) text = "\"" + Text(address.dname) + "\" ";
  return text + "<" + Text(address.auri) + ">";
}

// Counts ended calls too, until they are destroyed, so they still take up room under maxCalls.
size_t CallCountOf(SIPX_INST instance) {
  size_t count = 0;
  for (const auto& [handle, call] : Calls()) count += call->instance == instance;
  return count;
}

}  // namespace

// The map owns each call through a pointer, so the TCall address given to libre stays the same
// while calls come and go.
std::map<SIPX_CALL, std::unique_ptr<TCall>>& Calls() {
  static std::map<SIPX_CALL, std::unique_ptr<TCall>> calls;
  return calls;
}

TCall* FindCall(SIPX_CALL handle) {
  const auto found = Calls().find(handle);
  return found == Calls().end() ? nullptr : found->second.get();
}

void OnIncomingCall(const struct sip_msg* msg, void* arg) {
  TStack& stack = *static_cast<TStack*>(arg);
  TInstance& instance = *stack.owner;
  // With nobody to take the call it is refused at once. A maxCalls of 0 or less sets no limit.
  if (instance.listeners.empty() ||
      (instance.maxCalls > 0 && CallCountOf(instance.handle) >= size_t(instance.maxCalls))) {
    sip_treply(nullptr, stack.sip, msg, 480, "Temporarily Unavailable");
    return;
  }
  auto made = std::make_unique<TCall>();
  TCall& call = *made;
  call.handle = NewHandle();
  call.instance = instance.handle;
  call.stack = &stack;
  call.state = ECallState::kOffered;
  call.incoming = true;
  // Remembered for AnswerCall, which must make an offer of its own if the INVITE had none.
  call.remoteOffered = BodyOf(msg) != nullptr;
  call.callId = Text(msg->callid);
  tmr_init(&call.claimTimer);
  // Ports and description are settled before the session exists, so each failure needs just one
  // stateless reply, and the unregistered TCall goes away with made.
  if (!call.media.Open(instance.address, instance.rtpBase)) {
    sip_treply(nullptr, stack.sip, msg, 503, "Service Unavailable");
    return;
  }
  if (BodyOf(msg) && !TakeDescription(call, msg, true)) {
    sip_treply(nullptr, stack.sip, msg, 488, "Not Acceptable Here");
    return;
  }
  const std::string agent = Settings().userAgent;
  if (sipsess_accept(&call.session, stack.sessions, msg, 180, "Ringing", instance.user.c_str(),
                     kSdp, nullptr, nullptr, nullptr, false, OnOffer, OnAnswer, OnEstablished,
                     OnInfo, nullptr, OnClose, &call, "User-Agent: %s\r\n", agent.c_str()) != 0) {
    sip_treply(nullptr, stack.sip, msg, 500, "Server Internal Error");
    return;
  }
  call.localId = IdentityOf(msg->to);
  // Through the tunnel the caller is who the service says sent the INVITE.
  call.remoteId = stack.tunnel ? "<sip:" + TunnelPeerOf(*instance.tunnel, call.callId) + "@tunnel>"
                               : IdentityOf(msg->from);
  call.remoteUserAgent = HeaderOf(msg, SIP_HDR_USER_AGENT);
  // Ownership moves to the map, but the object itself stays put, so the reference call and the
  // address held by libre remain good.
  Calls()[call.handle] = std::move(made);
  tmr_start(&call.claimTimer, kClaimSeconds * 1000, OnClaimExpired, &call);
  PostState(call, CALLSTATE_NEWCALL, CALLSTATE_CAUSE_NORMAL);
  if (FindCall(call.handle)) PostState(call, CALLSTATE_OFFERING, CALLSTATE_CAUSE_NORMAL);
}

SIPX_RESULT CreateCall(SIPX_INST instance, SIPX_LINE line, SIPX_CALL* call) {
  const auto found = Lines().find(line);
  // The line must exist and belong to this very instance.
  if (!FindInstance(instance) || found == Lines().end() || found->second.instance != instance)
    return SIPX_RESULT_INVALID_ARGS;
  auto made = std::make_unique<TCall>();
  made->handle = NewHandle();
  made->instance = instance;
  made->line = line;
  made->localId = found->second.url;
  // Initialized even though no timer runs yet, because DestroyCall cancels it on a call that was
  // never connected as well.
  tmr_init(&made->claimTimer);
  *call = made->handle;
  Calls()[made->handle] = std::move(made);
  return SIPX_RESULT_SUCCESS;
}

SIPX_RESULT ConnectCall(TCall& call, const std::string& address) {
  TInstance* instance = FindInstance(call.instance);
  if (!instance || call.state != ECallState::kIdle) return SIPX_RESULT_FAILURE;
  const TTarget target = ParseTarget(address);
  if (target.user.empty()) return SIPX_RESULT_BAD_ADDRESS;
  std::string to;
  // A numeric host goes out over UDP; any other target is taken as a tunnel user and needs a route
  // from TunnelRoute.
  if (!target.host.empty()) {
    call.stack = &instance->udp;
    to = "sip:" + target.user + "@" + target.host;
  } else {
    if (!instance->tunnel) return SIPX_RESULT_BAD_ADDRESS;
    call.stack = &instance->tunnel->stack;
    const std::string host = TunnelRoute(*instance->tunnel, target.user);
    if (host.empty()) return SIPX_RESULT_OUT_OF_RESOURCES;
    to = "sip:" + target.user + "@" + host;
  }
  if (!call.media.Open(instance->address, instance->rtpBase)) return SIPX_RESULT_OUT_OF_RESOURCES;
  struct mbuf* offer = nullptr;
  if (!call.media.Describe(&offer, true)) return SIPX_RESULT_OUT_OF_MEMORY;
  const std::string from = Unbracketed(call.localId);
  const std::string agent = Settings().userAgent;
  const int err = sipsess_connect(
      &call.session, call.stack->sessions, to.c_str(), nullptr, from.c_str(),
      instance->user.c_str(), nullptr, 0, kSdp,
      offer, nullptr, nullptr, false, OnOffer, OnAnswer, OnProgress, OnEstablished, OnInfo,
      nullptr, OnClose, &call, "User-Agent: %s\r\n", agent.c_str());
  // The local reference is released on success and failure alike; the session keeps its own if it
  // needs the offer.
  mem_deref(offer);
  if (err) return SIPX_RESULT_FAILURE;
  call.remoteId = "<" + to + ">";
  call.callId = sip_dialog_callid(sipsess_dialog(call.session));
  // Set only after the INVITE was started, so a failed attempt leaves the state at kIdle.
  call.state = ECallState::kCalling;
  // Stopped by OnEstablished or End; otherwise the call ends with a timeout after 180 seconds.
  tmr_start(&call.claimTimer, kSetupSeconds * 1000, OnClaimExpired, &call);
  PostState(call, CALLSTATE_REMOTE_OFFERING, CALLSTATE_CAUSE_NORMAL);
  return SIPX_RESULT_SUCCESS;
}

// Sends nothing to the peer, who goes on hearing ringing. It stops the claim timer, and the 200
// follows with AnswerCall.
SIPX_RESULT AcceptCall(TCall& call) {
  if (call.state != ECallState::kOffered) return SIPX_RESULT_FAILURE;
  tmr_cancel(&call.claimTimer);
  call.state = ECallState::kAccepted;
  PostState(call, CALLSTATE_ALERTING, CALLSTATE_CAUSE_NORMAL);
  return SIPX_RESULT_SUCCESS;
}

SIPX_RESULT AnswerCall(TCall& call) {
  // An outgoing call that rings is in kAccepted too, so the direction has to be checked as well.
  if (call.state != ECallState::kAccepted || !call.incoming || !call.session)
    return SIPX_RESULT_FAILURE;
  struct mbuf* answer = nullptr;
  // Without an offer in the INVITE, the answer carries ours.
  if (!call.media.Describe(&answer, !call.remoteOffered)) return SIPX_RESULT_FAILURE;
  const std::string agent = Settings().userAgent;
  const int err = sipsess_answer(call.session, 200, "OK", answer, "User-Agent: %s\r\n",
                                 agent.c_str());
  mem_deref(answer);
  if (err) return SIPX_RESULT_FAILURE;
  // Connected as soon as the 200 is sent. The peer's ACK then reaches OnEstablished, which sees
  // this state and returns.
  call.state = ECallState::kConnected;
  PostState(call, CALLSTATE_CONNECTED, CALLSTATE_CAUSE_NORMAL);
  PostMediaActive(call);
  return SIPX_RESULT_SUCCESS;
}

// Only sends the new offer. Success means that it went out, and the hold is reported when OnAnswer
// runs.
SIPX_RESULT HoldCall(TCall& call, bool hold) {
  if (call.state != ECallState::kConnected || !call.session) return SIPX_RESULT_FAILURE;
  call.media.SetHeld(hold);
  struct mbuf* offer = nullptr;
  if (!call.media.Describe(&offer, true)) return SIPX_RESULT_OUT_OF_MEMORY;
  const int err = sipsess_modify(call.session, offer);
  mem_deref(offer);
  if (err) return SIPX_RESULT_FAILURE;
  call.pendingHold = hold ? 1 : 0;
  return SIPX_RESULT_SUCCESS;
}

SIPX_RESULT SendInfo(TCall& call, const char* contentType, const char* content, size_t length) {
  if (call.state != ECallState::kConnected || !call.session) return SIPX_RESULT_FAILURE;
  // Asks for at least one byte, so an empty body still has a buffer.
  struct mbuf* body = mbuf_alloc(length ? length : 1);
  if (!body) return SIPX_RESULT_OUT_OF_MEMORY;
  mbuf_write_mem(body, reinterpret_cast<const uint8_t*>(content), length);
  // Writing left the position at the end, and libre sends from the position onward.
  mbuf_set_pos(body, 0);
  const int err = sipsess_info(call.session, contentType, body, nullptr, nullptr);
  mem_deref(body);
  return err ? SIPX_RESULT_FAILURE : SIPX_RESULT_SUCCESS;
}

SIPX_CALLSTATE_EVENT StateOf(const TCall& call) {
  switch (call.state) {
    case ECallState::kConnected:
      // A hold from this side hides one from the peer while both are in force.
      return call.held ? CALLSTATE_HELD
                       : (call.remoteHeld ? CALLSTATE_REMOTE_HELD : CALLSTATE_CONNECTED);
    case ECallState::kCalling: return CALLSTATE_REMOTE_OFFERING;
    case ECallState::kOffered: return CALLSTATE_OFFERING;
    case ECallState::kAccepted:
      return call.incoming ? CALLSTATE_ALERTING : CALLSTATE_REMOTE_ALERTING;
    case ECallState::kEnded: return CALLSTATE_DISCONNECTED;
    // A call created but not yet connected, in kIdle, ends up here.
    default: return CALLSTATE_UNKNOWN;
  }
}

void DestroyCall(SIPX_CALL handle) {
  const auto found = Calls().find(handle);
  if (found == Calls().end()) return;
  TCall& call = *found->second;
  // The timer goes first and the session next, since both refer to the TCall that the erase frees.
  tmr_cancel(&call.claimTimer);
  // An incoming call refused before its answer hears 486; libre ends the others itself
  // (CANCEL before the answer, BYE after it).
  if (call.session && call.incoming &&
      (call.state == ECallState::kOffered || call.state == ECallState::kAccepted))
    sipsess_reject(call.session, 486, "Busy Here", nullptr);
  mem_deref(call.session);
  Calls().erase(found);
}

// Drops the instance's calls without the 486 that DestroyCall sends and without posting events
// itself.
void ForgetCallsOf(SIPX_INST instance) {
  for (auto it = Calls().begin(); it != Calls().end();) {
    if (it->second->instance != instance) {
      ++it;
      continue;
    }
    tmr_cancel(&it->second->claimTimer);
    mem_deref(it->second->session);
    it = Calls().erase(it);
  }
}

namespace {

int LineAuthentication(char** user, char** password, const char*, void* arg) {
  // The argument is the line's handle and not a pointer, so a callback that comes after the line
  // was removed finds nothing and stops.
  const SIPX_LINE handle = reinterpret_cast<uintptr_t>(arg);
  const auto found = Lines().find(handle);
  if (found == Lines().end() || found->second.user.empty()) return ENOENT;
  // Both strings are allocated copies that pass to libre.
  int err = str_dup(user, found->second.user.c_str());
  if (!err) err = str_dup(password, found->second.password.c_str());
  return err;
}

void OnRegistered(int err, const struct sip_msg* msg, void* arg) {
  const SIPX_LINE handle = reinterpret_cast<uintptr_t>(arg);
  const auto found = Lines().find(handle);
  if (found == Lines().end()) return;
  TInstance* instance = FindInstance(found->second.instance);
  if (!instance) return;
  const bool registered = !err && msg && msg->scode >= 200 && msg->scode < 300;
  // A provisional response decides nothing yet, so neither state is posted.
  if (!err && msg && msg->scode < 200) return;
  // 20000 registered, 40000 failed (the line-state events the engine reads).
  SIPX_LINESTATE_INFO info = {sizeof info, handle, registered ? 20000 : 40000,
                              err ? err : (msg ? msg->scode : 0)};
  Deliver(*instance, EVENT_CATEGORY_LINESTATE, &info);
}

}  // namespace

SIPX_RESULT RegisterLine(SIPX_LINE handle, bool registerLine) {
  const auto found = Lines().find(handle);
  if (found == Lines().end()) return SIPX_RESULT_INVALID_ARGS;
  TLine& line = found->second;
  TInstance* instance = FindInstance(line.instance);
  if (!instance) return SIPX_RESULT_INVALID_ARGS;
  // Any earlier registration is dropped first, for unregistering as well as for registering anew,
  // and it stays dropped if a later step fails.
  line.registration = static_cast<struct sipreg*>(mem_deref(line.registration));
  if (!registerLine) {
    SIPX_LINESTATE_INFO info = {sizeof info, handle, 60000, 0};
    Deliver(*instance, EVENT_CATEGORY_LINESTATE, &info);
    return SIPX_RESULT_SUCCESS;
  }
  const std::string aor = Unbracketed(line.url);
  const size_t at = aor.find('@');
  if (at == std::string::npos) return SIPX_RESULT_BAD_ADDRESS;
  // The registrar is the part behind the '@', so "sip:12@host" registers at "sip:host".
  const std::string registrar = "sip:" + aor.substr(at + 1);
  const TSettings settings = Settings();
  const std::string proxy = settings.outboundProxy.empty()
                                ? std::string()
                                : "<sip:" + settings.outboundProxy + ";lr>";
  const char* routes[] = {proxy.c_str()};
  const int err = sipreg_register(
      &line.registration, instance->udp.sip, registrar.c_str(), aor.c_str(), nullptr,
      aor.c_str(), static_cast<uint32_t>(settings.registerSeconds), instance->user.c_str(),
      proxy.empty() ? nullptr : routes, proxy.empty() ? 0 : 1, 0, LineAuthentication,
      reinterpret_cast<void*>(handle), false, OnRegistered, reinterpret_cast<void*>(handle),
      nullptr, "User-Agent: %s\r\n", settings.userAgent.c_str());
  return err ? SIPX_RESULT_FAILURE : SIPX_RESULT_SUCCESS;
}

}  // namespace SipX
