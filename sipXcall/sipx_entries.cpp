// The exported entries. Each one checks its arguments, then does its work on the loop
// thread (sipx_loop.h) and returns the result from there.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "sipXcall/sipx_call.h"
#include "sipXcall/sipx_contacts.h"
#include "sipXcall/sipx_instance.h"
#include "sipXcall/sipx_loop.h"

#define SIPXCALL_EXPORT extern "C" __attribute__((visibility("default")))
#define SIPXCALL_DECLARE_0(name, parameters) SIPXCALL_EXPORT SIPX_RESULT name parameters;
#define SIPXCALL_DECLARE_1(name, parameters)
// boundOnly is pasted into the macro name: 0 yields an exported declaration, 1 yields nothing. The
// definitions below carry no export mark of their own; they take C linkage and visibility from
// these earlier declarations. A definition whose parameter types differ from the list would become
// a separate C++ overload and miss the export.
#define SIPXCALL_DECLARE(name, parameters, arguments, boundOnly) \
  SIPXCALL_DECLARE_##boundOnly(name, parameters)
ZOLT_SIPX_ENTRIES(SIPXCALL_DECLARE)

using namespace SipX;

namespace {

constexpr char kVersion[] = "sipXcall 2.0.0.88";
// The largest INFO body taken: 61440 bytes pass, 61441 are refused.
constexpr size_t kMaxInfo = 60 * 1024;

// Runs work on the loop; SIPX_RESULT_FAILURE when the loop is not running.
SIPX_RESULT OnLoop(const std::function<SIPX_RESULT()>& work) {
  // Both result and work are captured by reference, so this relies on LoopRun returning only once
  // the work has finished.
  SIPX_RESULT result = SIPX_RESULT_FAILURE;
  if (!LoopRun([&] { result = work(); })) return SIPX_RESULT_INVALID_ARGS;
  return result;
}

// Runs work on the call; SIPX_RESULT_INVALID_ARGS for an unknown call.
SIPX_RESULT WithCall(SIPX_CALL handle, const std::function<SIPX_RESULT(TCall&)>& work) {
  // The look-up and the work share one loop step, so the call cannot be destroyed between them by
  // other work on the loop.
  return OnLoop([&] {
    TCall* call = FindCall(handle);
    return call ? work(*call) : SIPX_RESULT_INVALID_ARGS;
  });
}

// Copies text with its terminator. A buffer that is too short still gets a terminated, cut text
// along with SIPX_RESULT_INSUFFICIENT_BUFFER. The length must exceed the text size: the 17
// characters of kVersion need 18 bytes, and with 17 the last digit is lost.
SIPX_RESULT CopyOut(const std::string& text, char* buffer, size_t length) {
  if (!buffer || length == 0) return SIPX_RESULT_INVALID_ARGS;
  std::snprintf(buffer, length, "%s", text.c_str());
  return text.size() < length ? SIPX_RESULT_SUCCESS : SIPX_RESULT_INSUFFICIENT_BUFFER;
}

std::string UserOf(const std::string& identity) {
  std::string text = identity;
  const size_t open = text.find('<');
  if (open != std::string::npos) text = text.substr(open + 1);
  if (text.compare(0, 4, "sip:") == 0) text = text.substr(4);
  const size_t end = text.find_first_of("@:;>");
  text = text.substr(0, end);
  return text.empty() ? "user" : text;
}

// Must run on the loop thread while the instance is still in the table. Calls go first because
// each TCall holds a plain pointer to a stack; only after that are the tunnel's stack and the UDP
// stack stopped.
void StopInstance(TInstance& instance) {
  ForgetCallsOf(instance.handle);
  // Lines() holds the lines of every instance, so others are skipped. erase returns the next
  // iterator, which is why the loop header does not advance.
  for (auto it = Lines().begin(); it != Lines().end();) {
    if (it->second.instance != instance.handle) {
      ++it;
      continue;
    }
    // Erasing the entry would not release the libre object, so its reference is dropped first.
    // mem_deref accepts null, so a line without a registration needs no test.
    mem_deref(it->second.registration);
    it = Lines().erase(it);
  }
  if (instance.tunnel) {
    StopStack(instance.tunnel->stack);
    mem_deref(instance.tunnel->injector);
  }
  StopStack(instance.udp);
  ForgetContactsOf(instance.handle);
}

}  // namespace

// Instance, events and lines

SIPX_RESULT sipxInitialize(SIPX_INST* instance, int32_t udpPort, int32_t, int32_t,
                           int32_t rtpPortStart, int32_t maxCalls, const char* identity,
                           const char* bindAddress, bool sequentialPorts, const char*,
                           const char*, const char*) {
  if (!instance) return SIPX_RESULT_INVALID_ARGS;
  *instance = 0;
  // Port 0 passes the range check. The loop thread is refused because the probe further down is
  // awaited on the calling thread, while the loop has to keep running.
  if (!identity || udpPort < 0 || udpPort > 65535 || OnLoopThread())
    return SIPX_RESULT_INVALID_ARGS;
  auto made = std::make_unique<TInstance>();
  // A null or empty bind address means all interfaces. An address that parses but is not IPv4 is
  // refused like one that does not parse.
  if (sa_set_str(&made->address, bindAddress && *bindAddress ? bindAddress : "0.0.0.0", 0) != 0 ||
      made->address.u.sa.sa_family != AF_INET)
    return SIPX_RESULT_BAD_ADDRESS;
  made->handle = NewHandle();
  made->identity = identity;
  made->user = UserOf(identity);
  made->rtpBase = rtpPortStart;
  made->maxCalls = maxCalls;
  // Each successful LoopAcquire needs one LoopRelease: on failure it happens below, otherwise in
  // sipxUnInitialize. The argument checks come before it so that their early returns have nothing
  // to undo.
  if (!LoopAcquire()) return SIPX_RESULT_FAILURE;
  // The instance stays owned by this function until its stack has started and passed the probe.
  // Until then it is not in Instances(), so no entry can find it by handle.
  TInstance* started = made.get();
  int err = 0;
  LoopRun([&] { err = StartUdpStack(*started, udpPort, sequentialPorts); });
  if (!err && !AwaitProbe(started->udp)) err = ETIMEDOUT;
  // Undoes the start in reverse: the stack is stopped on the loop before the loop is released.
  // Only a port already in use is reported as a bad address; a probe timeout and other errors give
  // SIPX_RESULT_FAILURE.
  if (err) {
    LoopRun([&] { StopStack(started->udp); });
    LoopRelease();
    return err == EADDRINUSE ? SIPX_RESULT_BAD_ADDRESS : SIPX_RESULT_FAILURE;
  }
  // Copied out because made is moved into the table in the next step and is null afterwards.
  const SIPX_INST handle = made->handle;
  LoopRun([&] {
    AddLocalContact(handle, CONTACT_LOCAL, TRANSPORT_UDP, started->udp.local, "", "");
    Instances()[handle] = std::move(made);
  });
  *instance = handle;
  return SIPX_RESULT_SUCCESS;
}

SIPX_RESULT sipxUnInitialize(SIPX_INST instance, bool) {
  if (OnLoopThread()) return SIPX_RESULT_FAILURE;  // not from inside an event
  // Takes ownership out of the table, so that the handle is already unknown to later loop work
  // while the object itself is freed in a step of its own.
  std::unique_ptr<TInstance> taken;
  const SIPX_RESULT result = OnLoop([&] {
    const auto found = Instances().find(instance);
    if (found == Instances().end()) return SIPX_RESULT_INVALID_ARGS;
    StopInstance(*found->second);
    taken = std::move(found->second);
    Instances().erase(found);
    return SIPX_RESULT_SUCCESS;
  });
  // An unknown handle returns here, before LoopRelease, since it has no LoopAcquire to pair with.
  if (result != SIPX_RESULT_SUCCESS) return result;
  // libre objects of the instance are gone; what it held of its own goes on the loop.
  LoopRun([&] { taken.reset(); });
  LoopRelease();
  return SIPX_RESULT_SUCCESS;
}

SIPX_RESULT sipxEventListenerAdd(SIPX_INST instance, SIPX_EVENT_CALLBACK_PROC procedure,
                                 void* userData) {
  if (!procedure) return SIPX_RESULT_INVALID_ARGS;
  return OnLoop([&] {
    TInstance* found = FindInstance(instance);
    if (!found) return SIPX_RESULT_INVALID_ARGS;
    // Duplicates are not filtered: adding the same procedure and userData twice stores two
    // entries.
    found->listeners.push_back({procedure, userData});
    return SIPX_RESULT_SUCCESS;
  });
}

SIPX_RESULT sipxEventListenerRemove(SIPX_INST instance, SIPX_EVENT_CALLBACK_PROC procedure,
                                    void* userData) {
  return OnLoop([&] {
    TInstance* found = FindInstance(instance);
    if (!found) return SIPX_RESULT_INVALID_ARGS;
    // A listener is identified by procedure and userData together. All matching entries go at
    // once, so a pair added twice needs one removal, and a second removal returns
    // SIPX_RESULT_INVALID_ARGS.
    const size_t removed = std::erase_if(found->listeners, [&](const TListener& one) {
      return one.procedure == procedure && one.userData == userData;
    });
    return removed ? SIPX_RESULT_SUCCESS : SIPX_RESULT_INVALID_ARGS;
  });
}

SIPX_RESULT sipxLineAdd(SIPX_INST instance, const char* lineUrl, SIPX_LINE* line,
                        SIPX_CONTACT_ID) {
  if (!line) return SIPX_RESULT_INVALID_ARGS;
  *line = 0;
  if (!lineUrl || !*lineUrl) return SIPX_RESULT_INVALID_ARGS;
  return OnLoop([&] {
    // The instance is checked before a handle is made, so on failure the caller's line stays 0 and
    // no entry is left in Lines().
    if (!FindInstance(instance)) return SIPX_RESULT_INVALID_ARGS;
    *line = NewHandle();
    TLine& made = Lines()[*line];
    made.instance = instance;
    made.url = lineUrl;
    return SIPX_RESULT_SUCCESS;
  });
}

SIPX_RESULT sipxLineRemove(SIPX_LINE line) {
  return OnLoop([&] {
    const auto found = Lines().find(line);
    if (found == Lines().end()) return SIPX_RESULT_INVALID_ARGS;
    mem_deref(found->second.registration);
    Lines().erase(found);
    return SIPX_RESULT_SUCCESS;
  });
}

SIPX_RESULT sipxLineRegister(SIPX_LINE line, bool registerLine) {
  return OnLoop([&] { return RegisterLine(line, registerLine); });
}

// A line holds one set of credentials, and a later call replaces all three values. A null realm is
// stored as an empty one. Nothing is sent from here; sipxLineRegister starts the registration.
SIPX_RESULT sipxLineAddCredential(SIPX_LINE line, const char* user, const char* password,
                                  const char* realm) {
  if (!user || !password) return SIPX_RESULT_INVALID_ARGS;
  return OnLoop([&] {
    const auto found = Lines().find(line);
    if (found == Lines().end()) return SIPX_RESULT_INVALID_ARGS;
    found->second.user = user;
    found->second.password = password;
    found->second.realm = realm ? realm : "";
    return SIPX_RESULT_SUCCESS;
  });
}

// SIP settings

SIPX_RESULT sipxConfigSetRegisterExpiration(int32_t seconds) {
  if (seconds <= 0) return SIPX_RESULT_INVALID_ARGS;
  // Settings take no instance handle: they are shared by all instances, and changing them does not
  // go through OnLoop.
  ChangeSettings([&](TSettings& settings) { settings.registerSeconds = seconds; });
  return SIPX_RESULT_SUCCESS;
}

SIPX_RESULT sipxConfigSetOutboundProxy(const char* proxy) {
  // Null clears the proxy.
  ChangeSettings([&](TSettings& settings) { settings.outboundProxy = proxy ? proxy : ""; });
  return SIPX_RESULT_SUCCESS;
}

// libre always sends rport and neither Allow nor Date by itself; SRV look-ups are not
// used for the numeric addresses calls go to.
SIPX_RESULT sipxConfigEnableDnsSrv(bool) { return SIPX_RESULT_SUCCESS; }
SIPX_RESULT sipxConfigEnableRport(bool) { return SIPX_RESULT_SUCCESS; }
SIPX_RESULT sipxConfigEnableSipAllowHeader(bool) { return SIPX_RESULT_SUCCESS; }
SIPX_RESULT sipxConfigEnableSipDateHeader(bool) { return SIPX_RESULT_SUCCESS; }

// Line breaks are removed, not refused, so "Phone\r\nX" is stored as "PhoneX" and the call still
// succeeds.
SIPX_RESULT sipxConfigSetUserAgentName(const char* name, bool) {
  if (!name) return SIPX_RESULT_INVALID_ARGS;
  std::string text = name;
  // One header line: no line breaks from the caller.
  std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
  ChangeSettings([&](TSettings& settings) { settings.userAgent = text; });
  return SIPX_RESULT_SUCCESS;
}

SIPX_RESULT sipxConfigSetLocationHeader(const char* location) {
  return location ? SIPX_RESULT_SUCCESS : SIPX_RESULT_INVALID_ARGS;
}
SIPX_RESULT sipxConfigSetVoiceQualityServer(const char* uri) {
  return uri ? SIPX_RESULT_SUCCESS : SIPX_RESULT_INVALID_ARGS;
}
SIPX_RESULT sipxConfigSetLogLevel(int32_t) { return SIPX_RESULT_SUCCESS; }
SIPX_RESULT sipxConfigSetLogFile(const char*) { return SIPX_RESULT_SUCCESS; }
SIPX_RESULT sipxConfigEnableGIPSTracing(bool) { return SIPX_RESULT_SUCCESS; }

SIPX_RESULT sipxConfigGetVersion(char* text, size_t length) {
  return CopyOut(kVersion, text, length);
}

// Reports the port in the UDP stack's local address, not the udpPort given to sipxInitialize.
SIPX_RESULT sipxConfigGetLocalSipUdpPort(SIPX_INST instance, int32_t* port) {
  if (!port) return SIPX_RESULT_INVALID_ARGS;
  return OnLoop([&] {
    TInstance* found = FindInstance(instance);
    if (!found) return SIPX_RESULT_INVALID_ARGS;
    *port = sa_port(&found->udp.local);
    return SIPX_RESULT_SUCCESS;
  });
}

// Transport

SIPX_RESULT sipxConfigExternalTransportAdd(SIPX_INST instance, SIPX_TRANSPORT* transport, bool,
                                           const char* name, const char* localAddress,
                                           int32_t, SIPX_TRANSPORT_WRITE_PROC write,
                                           const char* routingId, void* userData) {
  if (!transport) return SIPX_RESULT_INVALID_ARGS;
  *transport = 0;
  // As in sipxInitialize, the probe is awaited on the calling thread, so the loop thread is
  // refused.
  if (!name || !*name || !localAddress || !write || !routingId || OnLoopThread())
    return SIPX_RESULT_INVALID_ARGS;
  auto made = std::make_unique<TTunnel>();
  made->handle = NewHandle();
  made->write = write;
  made->userData = userData;
  made->name = name;
  made->localAddress = localAddress;
  made->routingId = routingId;
  // Ownership moves into StartTunnel, so a plain pointer is kept for the probe and for the
  // contact's names.
  TTunnel* tunnel = made.get();
  int err = 0;
  // Two results are kept apart: found says whether the instance exists and has no tunnel yet, err
  // whether the tunnel started. If found fails, StartTunnel was not called and made is freed on
  // return.
  const SIPX_RESULT found = OnLoop([&] {
    TInstance* owner = FindInstance(instance);
    if (!owner || owner->tunnel) return SIPX_RESULT_INVALID_ARGS;
    err = StartTunnel(*owner, std::move(made));
    return SIPX_RESULT_SUCCESS;
  });
  if (found != SIPX_RESULT_SUCCESS) return found;
  if (!err && !AwaitProbe(tunnel->stack)) err = ETIMEDOUT;
  return OnLoop([&] {
    // The instance is looked up again because the loop may have run other work during the wait for
    // the probe.
    TInstance* owner = FindInstance(instance);
    if (!owner) return SIPX_RESULT_INVALID_ARGS;
    if (err) {
      // A failed start or probe removes the tunnel from the instance, so a later call can add one
      // again; while a tunnel is set, the check above refuses another.
      StopStack(owner->tunnel->stack);
      mem_deref(owner->tunnel->injector);
      owner->tunnel.reset();
      return SIPX_RESULT_FAILURE;
    }
    // The tunnel's contact carries the UDP stack's address and is told apart by its transport
    // type, name and routing id. It is added only after the probe passed.
    AddLocalContact(instance, CONTACT_LOCAL, TRANSPORT_CUSTOM, owner->udp.local,
                    tunnel->name.c_str(), tunnel->routingId.c_str());
    *transport = tunnel->handle;
    return SIPX_RESULT_SUCCESS;
  });
}

SIPX_RESULT sipxConfigExternalTransportHandleMessage(SIPX_TRANSPORT transport, const char* source,
                                                     int32_t, const char*, int32_t,
                                                     const void* data, size_t length) {
  // Null data is accepted only with length 0.
  if (!source || !*source || (!data && length)) return SIPX_RESULT_INVALID_ARGS;
  return OnLoop([&] {
    TTunnel* tunnel = FindTransport(transport);
    if (!tunnel) return SIPX_RESULT_INVALID_ARGS;
    return TunnelInput(*tunnel, source, static_cast<const char*>(data), length);
  });
}

// Calls

SIPX_RESULT sipxCallCreate(SIPX_INST instance, SIPX_LINE line, SIPX_CALL* call) {
  if (!call) return SIPX_RESULT_INVALID_ARGS;
  *call = 0;
  return OnLoop([&] { return CreateCall(instance, line, call); });
}

SIPX_RESULT sipxCallConnect(SIPX_CALL handle, const char* address, SIPX_CONTACT_ID,
                            SIPX_VIDEO_DISPLAY*, SIPX_SECURITY_ATTRIBUTES*, bool,
                            SIPX_CALL_OPTIONS* options, const char*) {
  // Options may be null, but when given their size field must equal this build's structure size,
  // which refuses callers built with another layout.
  if (!address || (options && options->size != sizeof *options)) return SIPX_RESULT_INVALID_ARGS;
  return WithCall(handle, [&](TCall& call) { return ConnectCall(call, address); });
}

SIPX_RESULT sipxCallAccept(SIPX_CALL handle, SIPX_VIDEO_DISPLAY*, SIPX_SECURITY_ATTRIBUTES*,
                           SIPX_CALL_OPTIONS* options) {
  if (options && options->size != sizeof *options) return SIPX_RESULT_INVALID_ARGS;
  return WithCall(handle, [](TCall& call) { return AcceptCall(call); });
}

SIPX_RESULT sipxCallAnswer(SIPX_CALL handle, bool) {
  return WithCall(handle, [](TCall& call) { return AnswerCall(call); });
}

SIPX_RESULT sipxCallDestroy(SIPX_CALL handle) {
  return OnLoop([&] {
    // DestroyCall returns nothing, so an unknown handle has to be detected here.
    if (!FindCall(handle)) return SIPX_RESULT_INVALID_ARGS;
    DestroyCall(handle);
    return SIPX_RESULT_SUCCESS;
  });
}

SIPX_RESULT sipxCallGetState(SIPX_CALL handle, SIPX_CALLSTATE_EVENT* state) {
  if (!state) return SIPX_RESULT_INVALID_ARGS;
  return WithCall(handle, [&](TCall& call) {
    *state = StateOf(call);
    return SIPX_RESULT_SUCCESS;
  });
}

SIPX_RESULT sipxCallHold(SIPX_CALL handle, bool) {
  return WithCall(handle, [](TCall& call) { return HoldCall(call, true); });
}

SIPX_RESULT sipxCallUnhold(SIPX_CALL handle) {
  return WithCall(handle, [](TCall& call) { return HoldCall(call, false); });
}

SIPX_RESULT sipxCallSendInfo(SIPX_INFO* info, SIPX_CALL handle, const char* contentType,
                             const char* content, size_t length) {
  if (!info) return SIPX_RESULT_INVALID_ARGS;
  *info = 0;
  // A line break in the content type would end its header line and let the rest pass as further
  // headers, so it is refused here. Null content is accepted only with length 0.
  if (!contentType || !*contentType || std::strpbrk(contentType, "\r\n") ||
      (!content && length) || length > kMaxInfo)
    return SIPX_RESULT_INVALID_ARGS;
  return WithCall(handle, [&](TCall& call) {
    const SIPX_RESULT result = SendInfo(call, contentType, content, length);
    // A handle is made only for an INFO that SendInfo accepted; on failure info stays 0.
    if (result == SIPX_RESULT_SUCCESS) *info = NewHandle();
    return result;
  });
}

SIPX_RESULT sipxCallGetRemoteUserAgent(SIPX_CALL handle, char* text, size_t length) {
  // The string is read on the loop thread, where calls are changed. A null or empty buffer is
  // refused by CopyOut, after the call has been found.
  return WithCall(handle, [&](TCall& call) { return CopyOut(call.remoteUserAgent, text, length); });
}

SIPX_RESULT sipxCallGetRemoteID(SIPX_CALL handle, char* id, size_t length) {
  return WithCall(handle, [&](TCall& call) { return CopyOut(call.remoteId, id, length); });
}

SIPX_RESULT sipxCallGetLocalID(SIPX_CALL handle, char* id, size_t length) {
  return WithCall(handle, [&](TCall& call) { return CopyOut(call.localId, id, length); });
}
