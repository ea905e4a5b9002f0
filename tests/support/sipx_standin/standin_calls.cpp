// The call, conference and publishing entries of the stand-in and the messages between
// instances (standin_calls.h).
#include "tests/support/sipx_standin/standin_calls.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "tests/support/sipx_standin/standin_media.h"
#include "tests/support/sipx_standin/standin_recorder.h"
#include "tests/support/sipx_standin/standin_registry.h"

#define ZOLT_SIPX_STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace SipxStandin {

namespace {

// First word of each message; Parse drops bytes that do not begin with it.
constexpr char kMagic[] = "ZSIP/1";
// Limit for a message body, checked by the sending entries and again in Parse. It is 61440 bytes,
// which leaves about 4000 bytes for the header lines within the 65507 bytes that one UDP datagram
// over IPv4 can carry.
constexpr size_t kMaxBody = 60 * 1024;

// An outgoing call goes kIdle, kCalling, kConnected; an incoming one starts at kOffered and goes
// through kAccepted to kConnected. REJECT, BYE or CANCEL from the other side leads to kEnded,
// where the call stays in g_calls until this side destroys it.
enum class ECallState { kIdle, kCalling, kOffered, kAccepted, kConnected, kEnded };

// One side's view of a call. When both instances live in this process, g_calls holds two of these
// for one conversation, with the same callId but different handles and instances.
struct TCall {
  SIPX_INST instance = 0;
  // Stays 0 for incoming calls, which are made from an INVITE and not from a line.
  SIPX_LINE line = 0;
  // Shared by both sides and carried in each message of the call. It is empty until
  // sipxCallConnect sets it; a parsed message has at least one character here, so an idle call
  // matches none.
  std::string callId;
  // Where messages to the other side go: worked out from the dialled URL for an outgoing call,
  // taken from the INVITE's sender for an incoming one.
  TRoute route;
  ECallState state = ECallState::kIdle;
  // Kept apart from remoteHeld because media may run again only when neither side holds.
  bool held = false;        // by this side
  bool remoteHeld = false;  // by the other side
  std::string localId;
  std::string remoteId;
  std::string remoteUserAgent;
  // Counts the stops, and the count is what sipxCallStopTone records. A recorder that keeps just
  // the last values would otherwise show the same text after one stop and after two.
  int32_t toneStops = 0;
};

// Keyed in g_subscriptions by the handle that also travels as the "Sub" header, so a NOTIFY can be
// matched to it.
struct TSubscription {  // ours, in a call
  SIPX_CALL call = 0;
  std::string event;
};

// Holds its own copy of the route and call id, so a document can be sent without looking up the
// call. The subscription text is the other side's handle, sent back unchanged in each NOTIFY.
struct TSubscriber {  // the other side's, to this instance
  SIPX_INST instance = 0;
  TRoute route;
  std::string callId;
  std::string subscription;
  std::string event;
};

// Keeps the latest document, because a subscriber that arrives after publication is sent it at
// once.
struct TPublisher {
  SIPX_INST instance = 0;
  std::string event;
  std::string contentType;
  std::string content;
};

// Lists handles only; the calls themselves are owned by g_calls. Code that ends a call has to take
// its handle out of here too, as HangUpLocked does not.
struct TConference {
  SIPX_INST instance = 0;
  std::vector<SIPX_CALL> calls;
};

// Guards the maps, lists and user agent below. It is not recursive: functions named Locked, the
// message handlers and the changes run by WithCall already hold it and must not call an exported
// entry that locks it again.
std::mutex g_mutex;
std::map<SIPX_CALL, TCall> g_calls;
std::map<SIPX_SUB, TSubscription> g_subscriptions;
// A list and not a map, since the subscription handles come from the other side and this side has
// no key of its own for them.
std::vector<TSubscriber> g_subscribers;
std::map<SIPX_PUB, TPublisher> g_publishers;
// Every document published, in order.
std::vector<std::string> g_publications;
std::map<SIPX_CONF, TConference> g_conferences;
// Cause with which new calls to an instance are refused. A missing entry and a stored 0 both mean
// that calls are taken.
std::map<SIPX_INST, int32_t> g_refusals;
std::string g_userAgent = "ZoltSipStandin";

// One message.
struct TMessage {
  // A message is a first line with magic, verb and call id, then "Name: value" lines, an empty
  // line and the body.
  std::string verb;
  std::string callId;
  std::map<std::string, std::string> headers;
  std::string body;

  // Gives "" for a missing header, so callers that convert it to a number get 0.
  std::string Header(const char* name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
};

// The body's size goes into a Length header, which lets the body hold any bytes, including line
// breaks and zeros. BYE for call "3-7" becomes "ZSIP/1 BYE 3-7", then "Length: 0", then the empty
// line. Names and values are written as they are, so they must not contain line breaks.
std::string Build(const std::string& verb, const std::string& callId,
                  const std::map<std::string, std::string>& headers, const std::string& body) {
  std::string text = std::string(kMagic) + " " + verb + " " + callId + "\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  text += "Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return text + body;
}

// Reverses Build. Returns false for a missing empty line, a wrong first line or a body shorter
// than its Length; the message may then be partly filled and must not be used.
bool Parse(const std::string& bytes, TMessage* message) {
  const size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  size_t at = 0;
  bool first = true;
  while (at < end) {
    size_t line = bytes.find("\r\n", at);
    // Keeps a header line from running past the end of the headers into the body.
    if (line == std::string::npos || line > end) line = end;
    const std::string text = bytes.substr(at, line - at);
    at = line + 2;
    if (first) {
      char verb[32] = {}, callId[128] = {};
      // The magic is compared first, so the scan starts inside the text. The widths 31 and 127
      // leave room for the terminator in the two buffers.
      if (text.compare(0, sizeof kMagic - 1, kMagic) != 0 ||
          std::sscanf(text.c_str() + sizeof kMagic - 1, " %31s %127s", verb, callId) != 2)
        return false;
      message->verb = verb;
      message->callId = callId;
      first = false;
      continue;
    }
    // A line without ": " is skipped, and a repeated name keeps its last value.
    const size_t colon = text.find(": ");
    if (colon != std::string::npos) message->headers[text.substr(0, colon)] = text.substr(colon + 2);
  }
  const size_t length = std::strtoul(message->Header("Length").c_str(), nullptr, 10);
  // The subtraction cannot wrap, because the four bytes of the empty line were found at end. Bytes
  // beyond Length are ignored: with Length 5 and 8 bytes left, the body is the first 5.
  if (length > kMaxBody || bytes.size() - (end + 4) < length) return false;
  message->body = bytes.substr(end + 4, length);
  // Still true when the text began with the empty line, so that a message without a first line is
  // refused.
  return !first;
}

// Where a destination URL leads: "<sip:user@a.b.c.d:port...>" over UDP; any other
// form through the instance's tunnel, to the URL's user.
bool RouteOf(SIPX_INST instance, const std::string& url, TRoute* route) {
  // Brackets and the "sip:" prefix are both optional. Without a closing bracket find gives npos,
  // and substr then keeps the whole rest.
  std::string uri = url;
  const size_t open = uri.find('<');
  if (open != std::string::npos) uri = uri.substr(open + 1);
  uri = uri.substr(0, uri.find('>'));
  if (uri.compare(0, 4, "sip:") == 0) uri = uri.substr(4);
  const size_t at = uri.find('@');
  const std::string user = uri.substr(0, at);
  if (at != std::string::npos) {
    // Stays 5060 when the host has no port, because sscanf then stops after the four numbers and
    // leaves it untouched.
    unsigned a, b, c, d, port = 5060;
    char rest = 0;
    const std::string host = uri.substr(at + 1);
    const int read = std::sscanf(host.c_str(), "%u.%u.%u.%u:%u%c", &a, &b, &c, &d, &port, &rest);
    // Four numbers are enough; the port and whatever follows it may be missing or present. A host
    // such as "tunnel" reads none, so the id that OnInvite builds for a tunnel caller leads back
    // through the tunnel to the same user.
    if (read >= 4) {
      route->tunnel = false;
      route->address = std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) +
                       "." + std::to_string(d);
      route->port = static_cast<int32_t>(port);
      return true;
    }
  }
  route->tunnel = true;
  route->routingId = user;
  route->transport = FirstTransportOf(instance);
  // Fails when the instance has no transport to tunnel through or the URL names no user. Without
  // "@", the whole remaining text counts as the user.
  return route->transport != 0 && !user.empty();
}

// Drops the message silently if the instance or its transport is gone; callers get no result and
// go on as if it had been sent. A tunnel message is queued through PostWrite, with the user as
// routing id, and not written here.
void Send(SIPX_INST instance, const TRoute& route, const std::string& text) {
  const auto found = FindInstance(instance);
  if (!found) return;
  if (!route.tunnel) {
    found->SendTo(route.address, route.port, text);
    return;
  }
  TTransport transport;
  if (!FindTransport(route.transport, &transport)) return;
  found->PostWrite(transport.write, route.transport, route.routingId, transport.localAddress,
                   text, transport.userData);
}

// Queues the record for the instance's listeners (none once the instance is gone).
void PostEvent(SIPX_INST instance, SIPX_EVENT_CATEGORY category, const void* record) {
  // The records built in this file point into local strings and call fields that are valid just
  // for this call, so Post has to copy what it needs before it returns.
  if (const auto found = FindInstance(instance)) found->Post(category, record);
}

// Queues the event; callers hold g_mutex, so listeners must not be run from here directly, or an
// entry they call would wait for that lock forever.
void PostCallState(SIPX_INST instance, SIPX_CALL call, SIPX_LINE line, SIPX_CALLSTATE_EVENT event,
                   SIPX_CALLSTATE_CAUSE cause) {
  SIPX_CALLSTATE_INFO info = {sizeof info, call, line, event, cause, 0};
  PostEvent(instance, EVENT_CATEGORY_CALLSTATE, &info);
}

// The record is zeroed first, so the fields not set here are 0 for the listener.
void PostMedia(SIPX_INST instance, SIPX_CALL call, SIPX_MEDIA_EVENT event) {
  SIPX_MEDIA_INFO info = {};
  info.size = sizeof info;
  info.event = event;
  info.mediaType = MEDIA_TYPE_AUDIO;
  info.call = call;
  PostEvent(instance, EVENT_CATEGORY_MEDIA, &info);
}

// The call of the instance with that id, under the lock.
SIPX_CALL FindCallLocked(SIPX_INST instance, const std::string& callId) {
  // The instance has to match too: with both ends in this process, the call id alone would find
  // whichever side has the lower handle.
  for (const auto& [handle, call] : g_calls) {
    if (call.instance == instance && call.callId == callId) return handle;
  }
  return 0;
}

// Uses the call's route and callId, so both must be set before the first message.
void SendInCall(const TCall& call, const std::string& verb,
                const std::map<std::string, std::string>& headers = {},
                const std::string& body = {}) {
  Send(call.instance, call.route, Build(verb, call.callId, headers, body));
}

// The publisher's document to one subscriber of its event.
void SendNotify(const TSubscriber& subscriber, const TPublisher& publisher) {
  Send(subscriber.instance, subscriber.route,
       Build("NOTIFY", subscriber.callId,
             {{"Sub", subscriber.subscription}, {"Content-Type", publisher.contentType}},
             publisher.content));
}

// Sends the document to subscribers of the same instance with exactly the same event name. Needs
// g_mutex, as it walks g_subscribers.
void NotifySubscribersLocked(const TPublisher& publisher) {
  for (const TSubscriber& subscriber : g_subscribers) {
    if (subscriber.instance == publisher.instance && subscriber.event == publisher.event)
      SendNotify(subscriber, publisher);
  }
}

// Makes the incoming side of a call, or refuses it. Runs under g_mutex, taken by HandleMessage.
void OnInvite(SIPX_INST instance, const TRoute& from, const TMessage& message) {
  const auto refusal = g_refusals.find(instance);
  // A refused call gets no entry in g_calls and no event, so it never shows in CallCountOf; the
  // caller hears the cause from the REJECT.
  if (refusal != g_refusals.end() && refusal->second != 0) {
    Send(instance, from,
         Build("REJECT", message.callId, {{"Cause", std::to_string(refusal->second)}}, ""));
    return;
  }
  if (FindCallLocked(instance, message.callId)) return;  // a repeated INVITE
  TCall call;
  call.instance = instance;
  call.callId = message.callId;
  call.route = from;
  call.state = ECallState::kOffered;
  // What the caller dialled, in the caller's own spelling.
  call.localId = message.Header("To");
  // Through the tunnel, the caller is who the service says sent the message.
  call.remoteId = from.tunnel ? "<sip:" + from.routingId + "@tunnel>" : message.Header("From");
  call.remoteUserAgent = message.Header("User-Agent");
  const SIPX_CALL handle = NewHandle();
  g_calls[handle] = call;
  // The INVITE carries the caller's media address, so the peer is known from the start here; the
  // calling side learns its peer later, from OK.
  StartMedia(handle, instance, message.Header("Media"));
  // NEWCALL goes out before OFFERING, so listeners learn the handle before they are asked about
  // the call. The line is 0 in both.
  PostCallState(instance, handle, 0, CALLSTATE_NEWCALL, CALLSTATE_CAUSE_NORMAL);
  PostCallState(instance, handle, 0, CALLSTATE_OFFERING, CALLSTATE_CAUSE_NORMAL);
}

// Applies one message to a call that HandleMessage has just found under the same lock, so the
// lookup below adds no new entry. Verbs without a branch, ACK among them, change nothing.
void OnCallMessage(SIPX_INST instance, SIPX_CALL handle, const TMessage& message) {
  TCall& call = g_calls[handle];
  const std::string& verb = message.verb;
  if (verb == "RINGING") {
    PostCallState(instance, handle, call.line, CALLSTATE_REMOTE_ALERTING, CALLSTATE_CAUSE_NORMAL);
  } else if (verb == "OK" && call.state == ECallState::kCalling) {
    // Reached only from kCalling, so a repeated OK, or one that arrives after the call ended, does
    // not connect it again.
    call.state = ECallState::kConnected;
    call.remoteUserAgent = message.Header("User-Agent");
    SetMediaPeer(handle, message.Header("Media"));
    SendInCall(call, "ACK");
    PostCallState(instance, handle, call.line, CALLSTATE_CONNECTED, CALLSTATE_CAUSE_NORMAL);
    PostMedia(instance, handle, MEDIA_REMOTE_ACTIVE);
  } else if (verb == "REJECT" || verb == "BYE" || verb == "CANCEL") {
    // Only REJECT brings its own cause, for example 8 for busy as set by SetRefusal. CANCEL also
    // carries a Cause header when HangUpLocked sends it, but the fixed cause is used here.
    const int32_t cause = verb == "REJECT"  ? std::atoi(message.Header("Cause").c_str())
                          : verb == "BYE"   ? CALLSTATE_CAUSE_NORMAL
                                            : CALLSTATE_CAUSE_CANCELLED;
    // The entry stays, so the application can still read the call's state and ids and stop its
    // media; sipxCallDestroy removes it later without sending anything more.
    call.state = ECallState::kEnded;
    SetMediaFlowing(handle, false);  // a busy tone may still play locally
    PostCallState(instance, handle, call.line, CALLSTATE_DISCONNECTED, cause);
  } else if (verb == "HOLD" || verb == "UNHOLD") {
    call.remoteHeld = verb == "HOLD";
    // Media stays held while either side holds. If both held and the other side sends UNHOLD, held
    // is still true and no sound flows yet.
    SetMediaHeld(handle, call.held || call.remoteHeld);
    PostCallState(instance, handle, call.line,
                  call.remoteHeld ? CALLSTATE_REMOTE_HELD : CALLSTATE_CONNECTED,
                  CALLSTATE_CAUSE_NORMAL);
  } else if (verb == "INFO") {
    const std::string type = message.Header("Content-Type");
    // The pointers lead into the call, the message and the local type, which is why type is a
    // named variable and not a temporary.
    SIPX_INFO_INFO info = {sizeof info,       handle,       call.line,         call.remoteId.c_str(),
                           call.remoteUserAgent.c_str(), type.c_str(), message.body.data(),
                           message.body.size()};
    PostEvent(instance, EVENT_CATEGORY_INFO, &info);
  } else if (verb == "SUBSCRIBE") {
    TSubscriber subscriber{instance, call.route, call.callId, message.Header("Sub"),
                           message.Header("Event")};
    // Stored first, then served the current document of each matching publisher; later ones reach
    // it through NotifySubscribersLocked. Both happen under one lock, so no publication can slip
    // in between and be missed.
    g_subscribers.push_back(subscriber);
    for (const auto& [pub, publisher] : g_publishers) {
      if (publisher.instance == instance && publisher.event == subscriber.event)
        SendNotify(subscriber, publisher);
    }
  } else if (verb == "UNSUBSCRIBE") {
    const std::string sub = message.Header("Sub");
    // The handle alone is not enough, since it was given out by the other side; instance and call
    // id narrow it to this conversation.
    std::erase_if(g_subscribers, [&](const TSubscriber& one) {
      return one.instance == instance && one.callId == call.callId && one.subscription == sub;
    });
  } else if (verb == "NOTIFY") {
    const SIPX_SUB sub = std::strtoull(message.Header("Sub").c_str(), nullptr, 10);
    // Drops a document that was still on its way when the subscription ended. A missing or
    // unreadable Sub header reads as 0 and is looked up in the same way.
    if (!g_subscriptions.count(sub)) return;
    const std::string type = message.Header("Content-Type");
    SIPX_NOTIFY_INFO info = {sizeof info, sub, call.remoteUserAgent.c_str(), type.c_str(),
                             message.body.data(), message.body.size()};
    PostEvent(instance, EVENT_CATEGORY_NOTIFY, &info);
  }
}

// Ends the call on this side: the other side hears BYE (or CANCEL before it answered).
void HangUpLocked(SIPX_CALL handle) {
  // An unknown handle is ignored, so conference code may pass calls without checking them first.
  const auto found = g_calls.find(handle);
  if (found == g_calls.end()) return;
  const TCall& call = found->second;
  // The state chooses the message: BYE when connected, CANCEL while calling, REJECT while offered
  // or accepted. An idle call has no other side yet and an ended one was closed by it, so neither
  // sends anything.
  if (call.state == ECallState::kConnected) SendInCall(call, "BYE");
  if (call.state == ECallState::kCalling || call.state == ECallState::kOffered ||
      call.state == ECallState::kAccepted)
    SendInCall(call, call.state == ECallState::kCalling ? "CANCEL" : "REJECT",
               {{"Cause", std::to_string(CALLSTATE_CAUSE_CANCELLED)}});
  // Erasing a map entry invalidates its iterator, so the loop goes on from the one erase returns.
  // Once these are gone, a late NOTIFY for the call is dropped.
  for (auto it = g_subscriptions.begin(); it != g_subscriptions.end();) {
    it = it->second.call == handle ? g_subscriptions.erase(it) : std::next(it);
  }
  StopMedia(handle);
  // Comes last, because call refers into this entry and the sends above need its route and id.
  g_calls.erase(found);
}

// Runs change on the call under the lock; SIPX_RESULT_INVALID_ARGS for an unknown call.
template <class TChange>
SIPX_RESULT WithCall(SIPX_CALL handle, TChange change) {
  // Held while change runs, so the call cannot vanish meanwhile and replies from the other side
  // wait until it is finished. The change must not call an entry that locks again.
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto found = g_calls.find(handle);
  if (found == g_calls.end()) return SIPX_RESULT_INVALID_ARGS;
  return change(found->second);
}

// Ends the successful path of an entry. Failed calls return before it and leave the recorded
// values as they were. Inside a lambda __func__ names the lambda's operator, so callers there
// write the entry's name out.
SIPX_RESULT Done(uintptr_t handle, const char* entry, const std::vector<TArg>& args) {
  Record(handle, entry, args);
  return SIPX_RESULT_SUCCESS;
}

// Two fixed decimals give tests a stable text: 0.5 becomes "0.50".
std::string Volume(float volume) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(volume));
  return text;
}

}  // namespace

// Entry point for bytes that reached an instance. Bytes that do not parse are dropped before the
// lock is taken. INVITE is handled apart because it is the one verb that needs no existing call;
// others for an unknown call are ignored without an answer.
void HandleMessage(SIPX_INST instance, const TRoute& from, const std::string& bytes) {
  TMessage message;
  if (!Parse(bytes, &message)) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (message.verb == "INVITE") {
    OnInvite(instance, from, message);
    return;
  }
  const SIPX_CALL handle = FindCallLocked(instance, message.callId);
  if (handle) OnCallMessage(instance, handle, message);
}

// Applies to later INVITE and OK messages of every instance; calls already connected keep the name
// they received. Null counts as empty.
void SetUserAgent(const char* name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_userAgent = name ? name : "";
}

// Affects new INVITEs only; calls already offered go on. A cause of 0 makes the instance take
// calls again.
void SetRefusal(SIPX_INST instance, int32_t cause) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_refusals[instance] = cause;
}

bool PublicationAt(size_t index, std::string* text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // False past the last document is what lets a test read index 0, 1, 2 and so on until it fails.
  if (index >= g_publications.size()) return false;
  *text = g_publications[index];
  return true;
}

int32_t CallCountOf(SIPX_INST instance) {
  std::lock_guard<std::mutex> lock(g_mutex);
  int32_t count = 0;
  // The comparison adds 1 or 0. Ended calls count until they are destroyed, and idle ones count
  // from their creation.
  for (const auto& entry : g_calls) count += entry.second.instance == instance;
  return count;
}

// Drops what belongs to the instance without telling the other sides: no BYE or CANCEL is sent.
// The published documents stay, as their list spans instances.
void ForgetCallsOf(SIPX_INST instance) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (auto it = g_calls.begin(); it != g_calls.end();) {
    if (it->second.instance != instance) {
      ++it;
      continue;
    }
    StopMedia(it->first);
    // Must run before the erase below, since the condition reads the handle through it.
    std::erase_if(g_subscriptions,
                  [&](const auto& entry) { return entry.second.call == it->first; });
    it = g_calls.erase(it);
  }
  std::erase_if(g_subscribers, [&](const TSubscriber& one) { return one.instance == instance; });
  std::erase_if(g_publishers, [&](const auto& entry) { return entry.second.instance == instance; });
  std::erase_if(g_conferences, [&](const auto& entry) { return entry.second.instance == instance; });
  g_refusals.erase(instance);
}

// Also empties the list of published documents, so indexes start at 0 again. The user agent is
// kept.
void ForgetAllCalls() {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (const auto& entry : g_calls) StopMedia(entry.first);
  g_calls.clear();
  g_subscriptions.clear();
  g_subscribers.clear();
  g_publishers.clear();
  g_publications.clear();
  g_conferences.clear();
  g_refusals.clear();
}

}  // namespace SipxStandin

using namespace SipxStandin;

// Calls

ZOLT_SIPX_STANDIN_EXPORT SIPX_RESULT sipxCallCreate(SIPX_INST instance, SIPX_LINE line,
                                                    SIPX_CALL* call) {
  // The out handle is set to 0 before the other checks, so a caller that ignores the result does
  // not go on with an old one.
  if (!call) return SIPX_RESULT_INVALID_ARGS;
  *call = 0;
  // Taken after the pointer check, so a call without an out pointer does not use up a scripted
  // fault.
  if (TakeFault(__func__)) return SIPX_RESULT_FAILURE;
  TLine found;
  // The line has to belong to this very instance; a valid line of another one is refused. These
  // lookups are finished before g_mutex is taken.
  if (!FindInstance(instance) || !FindLine(line, &found) || found.instance != instance)
    return SIPX_RESULT_INVALID_ARGS;
  TCall made;
  made.instance = instance;
  made.line = line;
  made.localId = found.url;
  std::lock_guard<std::mutex> lock(g_mutex);
  *call = NewHandle();
  g_calls[*call] = made;
  return Done(*call, __func__, {instance, line});
}

// Sends the INVITE for an idle call and returns without waiting; the answer arrives later as an OK
// or REJECT message.
ZOLT_SIPX_STANDIN_EXPORT SIPX_RESULT sipxCallConnect(SIPX_CALL handle, const char* address,
                                                     SIPX_CONTACT_ID contactId,
                                                     SIPX_VIDEO_DISPLAY*,
                                                     SIPX_SECURITY_ATTRIBUTES*, bool,
                                                     SIPX_CALL_OPTIONS* options, const char*) {
  // The size must match exactly, which catches a caller built with a different layout of the
  // options.
  if (!address || !options || options->size != sizeof *options) return SIPX_RESULT_INVALID_ARGS;
  // A scripted fault leaves the call idle, so the same handle can be connected on the next try.
  if (TakeFault(__func__)) return SIPX_RESULT_FAILURE;
  return WithCall(handle, [&](TCall& call) {
    // A call can be dialled once. If the address gives no route, the state stays kIdle and nothing
    // is sent.
    if (call.state != ECallState::kIdle || !RouteOf(call.instance, address, &call.route))
      return SIPX_RESULT_FAILURE;
    call.state = ECallState::kCalling;
    // The handle makes it distinct among the calls of this process: handle 7 of instance 3 gives
    // "3-7". It has to be set before SendInCall, which writes it into the INVITE.
    call.callId = std::to_string(call.instance) + "-" + std::to_string(handle);
    // The peer is empty because the other side's media address is not known yet; OnCallMessage
    // fills it in from OK.
    const std::string media = StartMedia(handle, call.instance, "");
    SendInCall(call, "INVITE",
               {{"From", call.localId}, {"To", address}, {"User-Agent", g_userAgent},
                {"Media", media}});
    PostCallState(call.instance, handle, call.line, CALLSTATE_REMOTE_OFFERING,
                  CALLSTATE_CAUSE_NORMAL);
    Record(handle, "sipxCallConnect",
           {address, contactId, static_cast<int32_t>(options->dialsNumber),
            static_cast<int32_t>(options->contactId), static_cast<int32_t>(options->noRelayOnTunnel),
            static_cast<int32_t>(options->noIceOnTunnel), static_cast<int32_t>(options->noNatMapping),
            static_cast<int32_t>(options->noMediaOnTunnel)});
    return SIPX_RESULT_SUCCESS;
  });
}

// Only rings: the other side hears RINGING, and the call connects with sipxCallAnswer, which
// requires this step first.
ZOLT_SIPX_STANDIN_EXPORT SIPX_RESULT sipxCallAccept(SIPX_CALL handle, SIPX_VIDEO_DISPLAY*,
                                                    SIPX_SECURITY_ATTRIBUTES*,
                                                    SIPX_CALL_OPTIONS* options) {
  if (options && options->size != sizeof *options) return SIPX_RESULT_INVALID_ARGS;
  if (TakeFault(__func__)) return SIPX_RESULT_FAILURE;
  return WithCall(handle, [&](TCall& call) {
    if (call.state != ECallState::kOffered) return SIPX_RESULT_FAILURE;
    call.state = ECallState::kAccepted;
    SendInCall(call, "RINGING");
    PostCallState(call.instance, handle, call.line, CALLSTATE_ALERTING, CALLSTATE_CAUSE_NORMAL);
    // Without options, -1 is recorded in place of the contact id.
    return Done(handle, "sipxCallAccept", {options ? options->contactId : -1});
  });
}

ZOLT_SIPX_STANDIN_EXPORT SIPX_RESULT sipxCallAnswer(SIPX_CALL handle, bool) {
  if (TakeFault(__func__)) return SIPX_RESULT_FAILURE;
  return WithCall(handle, [&](TCall& call) {
    if (call.state != ECallState::kAccepted) return SIPX_RESULT_FAILURE;
    call.state = ECallState::kConnected;
    // Gives the caller the address to send its media to; the caller's own address came with the
    // INVITE.
    SendInCall(call, "OK", {{"User-Agent", g_userAgent}, {"Media", MediaAddressOf(handle)}});
    SetMediaFlowing(handle, true);
    PostCallState(call.instance, handle, call.line, CALLSTATE_CONNECTED, CALLSTATE_CAUSE_NORMAL);
    PostMedia(call.instance, handle, MEDIA_REMOTE_ACTIVE);
    return SIPX_RESULT_SUCCESS;
  });
}

ZOLT_SIPX_STANDIN_EXPORT SIPX_RESULT sipxCallDestroy(SIPX_CALL handle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_calls.count(handle)) return SIPX_RESULT_INVALID_ARGS;
  // HangUpLocked leaves conferences alone, so the handle is taken out of their lists first;
  // otherwise sipxConferenceGetCalls would still report it.
  for (auto& [conf, conference] : g_conferences) std::erase(conference.calls, handle);
  HangUpLocked(handle);
  return Done(handle, "sipxCallDestroy", {handle});
}

// Translates the stored state for polling. Hold matters only while connected, and this side's own
// hold is reported first when both sides hold.
ZOLT_SIPX_STANDIN_EXPORT SIPX_RESULT sipxCallGetState(SIPX_CALL handle,
                                                      SIPX_CALLSTATE_EVENT* state) {
  if (!state) return SIPX_RESULT_INVALID_ARGS;
  return WithCall(handle, [&](TCall& call) {
    switch (call.state) {
      case ECallState::kConnected:
        *state = call.held ? CALLSTATE_HELD
                           : (call.remoteHeld ? CALLSTATE_REMOTE_HELD : CALLSTATE_CONNECTED);
        break;
      case ECallState::kCalling: *state = CALLSTATE_REMOTE_OFFERING; break;
      case ECallState::kOffered: *state = CALLSTATE_OFFERING; break;
      case ECallState::kAccepted: *state = CALLSTATE_ALERTING; break;
      case ECallState::kEnded: *state = CALLSTATE_DISCONNECTED; break;
      default: *state = CALLSTATE_UNKNOWN; break;
    }
    return SIPX_RESULT_SUCCESS;
  });
}

// Shared by the call and conference entries. Fails unless the call is connected. Repeating the
// same change is allowed and sends the message and event again.
static SIPX_RESULT ChangeHold(SIPX_CALL handle, bool hold) {
  return WithCall(handle, [&](TCall& call) {
    if (call.state != ECallState::kConnected) return SIPX_RESULT_FAILURE;
    call.held = hold;
    // Ending our own hold does not by itself restart media: with held false and remoteHeld true it
    // stays held.
    SetMediaHeld(handle, call.held || call.remoteHeld);
    SendInCall(call, hold ? "HOLD" : "UNHOLD");
    PostCallState(call.instance, handle, call.line, hold ? CALLSTATE_HELD : CALLSTATE_CONNECTED,
                  CALLSTATE_CAUSE_NORMAL);
    return SIPX_RESULT_SUCCESS;
  });
}

ZOLT_SIPX_STANDIN_EXPORT SIPX_RESULT sipxCallHold(SIPX_CALL handle, bool) {
  return ChangeHold(handle, true);
}

ZOLT_SIPX_STANDIN_EXPORT SIPX_RESULT sipxCallUnhold(SIPX_CALL handle) {
  return ChangeHold(handle, false);
}

// Registers the interest and tells the other side, whose documents then arrive as NOTIFY messages
// with this handle.
ZOLT_SIPX_STANDIN_EXPORT SIPX_RESULT sipxCallSubscribe(SIPX_CALL handle, const char* event,
                                                       const char* acceptType,
                                                       SIPX_SUB* subscription, bool) {
  if (!subscription) return SIPX_RESULT_INVALID_ARGS;
  *subscription = 0;
  if (!event || !acceptType) return SIPX_RESULT_INVALID_ARGS;
  return WithCall(handle, [&](TCall& call) {
    if (call.state != ECallState::kConnected) return SIPX_RESULT_FAILURE;
    const SIPX_SUB made = NewHandle();
    g_subscriptions[made] = {handle, event};
    SendInCall(call, "SUBSCRIBE", {{"Sub", std::to_string(made)}, {"Event", event}});
    // Posted at once, without waiting for the other side; the protocol here has no reply to
    // SUBSCRIBE.
    SIPX_SUBSTATUS_INFO status = {sizeof status, made, 0, 0, call.remoteUserAgent.c_str()};
    PostEvent(call.instance, EVENT_CATEGORY_SUB_STATUS, &status);
    *subscription = made;
    return Done(handle, "sipxCallSubscribe", {event, acceptType});
  });
}

ZOLT_SIPX_STANDIN_EXPORT SIPX_RESULT sipxCallUnsubscribe(SIPX_SUB subscription) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto found = g_subscriptions.find(subscription);
  if (found == g_subscriptions.end()) return SIPX_RESULT_INVALID_ARGS;
  // Looked up while the subscription still exists, as its entry names the call. The map entry is
  // erased whether or not there is still a call to tell.
  const auto call = g_calls.find(found->second.call);
  if (call != g_calls.end())
    SendInCall(call->second, "UNSUBSCRIBE", {{"Sub", std::to_string(subscription)}});
  g_subscriptions.erase(found);
  return Done(subscription, "sipxCallUnsubscribe", {subscription});
}

// Sends content by length, so it may hold zero bytes. Only the type and the length are recorded;
// the content is seen on the other side, in its INFO event.
ZOLT_SIPX_STANDIN_EXPORT SIPX_RESULT sipxCallSendInfo(SIPX_INFO* info, SIPX_CALL handle,
                                                      const char* contentType,
                                                      const char* content, size_t length) {
  if (!info) return SIPX_RESULT_INVALID_ARGS;
  *info = 0;
  if (!contentType || (!content && length) || length > kMaxBody) return SIPX_RESULT_INVALID_ARGS;
  return WithCall(handle, [&](TCall& call) {
    if (call.state != ECallState::kConnected) return SIPX_RESULT_FAILURE;
    SendInCall(call, "INFO", {{"Content-Type", contentType}}, std::string(content, length));
    *info = NewHandle();
    return Done(handle, "sipxCallSendInfo", {contentType, static_cast<int32_t>(length)});
  });
}

// Plays nothing: it checks that the call exists and records the arguments.
ZOLT_SIPX_STANDIN_EXPORT SIPX_RESULT sipxCallStartTone(SIPX_CALL handle, int32_t tone, bool local,
                                                       bool remote) {
  return WithCall(handle, [&](TCall&) { return Done(handle, "sipxCallStartTone", {tone, local, remote}); });
}

ZOLT_SIPX_STANDIN_EXPORT SIPX_RESULT sipxCallStopTone(SIPX_CALL handle) {
  return WithCall(handle, [&](TCall& call) {
    // The first stop records "1", the second "2", so a test can tell how often it was called.
    return Done(handle, "sipxCallStopTone", {++call.toneStops});
  });
}

ZOLT_SIPX_STANDIN_EXPORT SIPX_RESULT sipxCallAudioPlayFileStart(SIPX_CALL handle, const char* file,
                                                                bool repeat, bool local,
                                                                bool remote, bool mix,
                                                                float volume) {
  if (!file) return SIPX_RESULT_INVALID_ARGS;
  return WithCall(handle, [&](TCall&) {
    // A file that cannot be played fails the entry, and nothing is recorded for it.
    if (!PlayMediaFile(handle, file, repeat, local, remote, mix, volume)) return SIPX_RESULT_FAILURE;
    return Done(handle, "sipxCallAudioPlayFileStart",
                {file, repeat, local, remote, mix, Volume(volume).c_str()});
  });
}

// Succeeds for any known call, whether or not a file is playing.
ZOLT_SIPX_STANDIN_EXPORT SIPX_RESULT sipxCallAudioPlayFileStop(SIPX_CALL handle) {
  return WithCall(handle, [&](TCall&) {
    StopMediaFile(handle);
    return Done(handle, "sipxCallAudioPlayFileStop", {handle});
  });
}

ZOLT_SIPX_STANDIN_EXPORT SIPX_RESULT sipxCallAudioRecordFileStart(SIPX_CALL handle,
                                                                  const char* file) {
  if (!file) return SIPX_RESULT_INVALID_ARGS;
  return WithCall(handle, [&](TCall&) {
    // As with playing, a failed start leaves no record.
    if (!RecordMedia(handle, file)) return SIPX_RESULT_FAILURE;
    return Done(handle, "sipxCallAudioRecordFileStart", {file});
  });
}

ZOLT_SIPX_STANDIN_EXPORT SIPX_RESULT sipxCallAudioRecordFileStop(SIPX_CALL handle) {
  return WithCall(handle, [&](TCall&) {
    StopRecordingMedia(handle);
    return Done(handle, "sipxCallAudioRecordFileStop", {handle});
  });
}

ZOLT_SIPX_STANDIN_EXPORT SIPX_RESULT sipxCallGetEnergyLevels(SIPX_CALL handle, int32_t* input,
                                                             int32_t* output, size_t,
                                                             uint32_t*, int32_t*,
                                                             size_t* actual) {
  if (!input || !output) return SIPX_RESULT_INVALID_ARGS;
  // The unnamed array parameters are left untouched, and the count of 0 tells the caller there is
  // nothing to read in them.
  if (actual) *actual = 0;
  return WithCall(handle, [&](TCall&) {
    MediaLevels(handle, input, output);
    return SIPX_RESULT_SUCCESS;
  });
}

// Cuts the text to fit and still succeeds: "Zolt" in a buffer of 4 becomes "Zol" with its
// terminator.
static SIPX_RESULT CopyId(const std::string& text, char* buffer, size_t length) {
  if (!buffer || length == 0) return SIPX_RESULT_INVALID_ARGS;
  std::snprintf(buffer, length, "%s", text.c_str());
  return SIPX_RESULT_SUCCESS;
}

ZOLT_SIPX_STANDIN_EXPORT SIPX_RESULT sipxCallGetRemoteUserAgent(SIPX_CALL handle, char* text,
                                                                size_t length) {
  return WithCall(handle, [&](TCall& call) { return CopyId(call.remoteUserAgent, text, length); });
}

ZOLT_SIPX_STANDIN_EXPORT SIPX_RESULT sipxCallGetRemoteID(SIPX_CALL handle, char* id, size_t length) {
  return WithCall(handle, [&](TCall& call) { return CopyId(call.remoteId, id, length); });
}

ZOLT_SIPX_STANDIN_EXPORT SIPX_RESULT sipxCallGetLocalID(SIPX_CALL handle, char* id, size_t length) {
  return WithCall(handle, [&](TCall& call) { return CopyId(call.localId, id, length); });
}

// Conferences: bookkeeping of their calls, with no mixing.

ZOLT_SIPX_STANDIN_EXPORT SIPX_RESULT sipxConferenceCreate(SIPX_INST instance, SIPX_CONF* conference) {
  if (!conference) return SIPX_RESULT_INVALID_ARGS;
  *conference = 0;
  if (!FindInstance(instance)) return SIPX_RESULT_INVALID_ARGS;
  std::lock_guard<std::mutex> lock(g_mutex);
  *conference = NewHandle();
  g_conferences[*conference] = {instance, {}};
  return Done(*conference, "sipxConferenceCreate", {instance});
}

// Ends the member calls along with the conference.
ZOLT_SIPX_STANDIN_EXPORT SIPX_RESULT sipxConferenceDestroy(SIPX_CONF conference) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto found = g_conferences.find(conference);
  if (found == g_conferences.end()) return SIPX_RESULT_INVALID_ARGS;
  // The loop walks the conference's own list, which HangUpLocked does not change, so the iteration
  // stays valid.
  for (SIPX_CALL call : found->second.calls) HangUpLocked(call);
  g_conferences.erase(found);
  return Done(conference, "sipxConferenceDestroy", {conference});
}

// Makes a call, dials it and lists it as a member once both steps worked. The entry itself records
// nothing; the two it calls record under the new call's handle.
ZOLT_SIPX_STANDIN_EXPORT SIPX_RESULT sipxConferenceAdd(SIPX_CONF conference, SIPX_LINE line,
                                                       const char* url, SIPX_CALL* call,
                                                       SIPX_CONTACT_ID contactId,
                                                       SIPX_VIDEO_DISPLAY* display,
                                                       SIPX_SECURITY_ATTRIBUTES* security,
                                                       bool focus, SIPX_CALL_OPTIONS* options) {
  if (!call) return SIPX_RESULT_INVALID_ARGS;
  *call = 0;
  SIPX_INST instance = 0;
  {
    // The lock covers just this lookup, because sipxCallCreate and sipxCallConnect below take the
    // same mutex and would block on it.
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto found = g_conferences.find(conference);
    if (found == g_conferences.end()) return SIPX_RESULT_INVALID_ARGS;
    instance = found->second.instance;
  }
  SIPX_CALL made = 0;
  SIPX_RESULT result = sipxCallCreate(instance, line, &made);
  if (result == SIPX_RESULT_SUCCESS)
    result = sipxCallConnect(made, url, contactId, display, security, focus, options, nullptr);
  if (result != SIPX_RESULT_SUCCESS) {
    // Removes the half-made call. It is still idle at this point, so the other side hears nothing.
    if (made) sipxCallDestroy(made);
    return result;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  g_conferences[conference].calls.push_back(made);
  *call = made;
  return SIPX_RESULT_SUCCESS;
}

ZOLT_SIPX_STANDIN_EXPORT SIPX_RESULT sipxConferenceJoin(SIPX_CONF conference, SIPX_CALL call) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto found = g_conferences.find(conference);
  if (found == g_conferences.end() || !g_calls.count(call)) return SIPX_RESULT_INVALID_ARGS;
  // A call is listed at most once, so joining again succeeds without adding it, and
  // sipxConferenceRemove has a single entry to take out.
  if (std::find(found->second.calls.begin(), found->second.calls.end(), call) ==
      found->second.calls.end())
    found->second.calls.push_back(call);
  return Done(conference, "sipxConferenceJoin", {call});
}

ZOLT_SIPX_STANDIN_EXPORT SIPX_RESULT sipxConferenceRemove(SIPX_CONF conference, SIPX_CALL call) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto found = g_conferences.find(conference);
  if (found == g_conferences.end()) return SIPX_RESULT_INVALID_ARGS;
  const auto at = std::find(found->second.calls.begin(), found->second.calls.end(), call);
  if (at == found->second.calls.end()) return SIPX_RESULT_INVALID_ARGS;
  found->second.calls.erase(at);
  HangUpLocked(call);  // a call leaves its conference by ending
  return Done(conference, "sipxConferenceRemove", {call});
}

// Gives at most maxCalls handles, in the order they were added: with 3 calls and room for 2, the
// first two are returned and actual is 2. The total is not reported.
ZOLT_SIPX_STANDIN_EXPORT SIPX_RESULT sipxConferenceGetCalls(SIPX_CONF conference, SIPX_CALL* calls,
                                                            size_t maxCalls, size_t* actual) {
  if (!actual || (!calls && maxCalls)) return SIPX_RESULT_INVALID_ARGS;
  *actual = 0;
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto found = g_conferences.find(conference);
  if (found == g_conferences.end()) return SIPX_RESULT_INVALID_ARGS;
  for (SIPX_CALL call : found->second.calls) {
    // Checked before writing, so calls may be null when maxCalls is 0.
    if (*actual == maxCalls) break;
    calls[(*actual)++] = call;
  }
  return SIPX_RESULT_SUCCESS;
}

static SIPX_RESULT HoldConference(SIPX_CONF conference, bool hold) {
  // The handles are copied out so the lock can be released first; ChangeHold locks for each call
  // itself.
  std::vector<SIPX_CALL> calls;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto found = g_conferences.find(conference);
    if (found == g_conferences.end()) return SIPX_RESULT_INVALID_ARGS;
    calls = found->second.calls;
  }
  // Results are ignored, so calls that are not connected, or were destroyed meanwhile, do not stop
  // the others from changing.
  for (SIPX_CALL call : calls) ChangeHold(call, hold);
  // Hold and unhold share this one recorded name; the value tells them apart, 1 for hold and 0 for
  // unhold.
  return Done(conference, "sipxConferenceHold", {hold});
}

ZOLT_SIPX_STANDIN_EXPORT SIPX_RESULT sipxConferenceHold(SIPX_CONF conference, bool) {
  return HoldConference(conference, true);
}

ZOLT_SIPX_STANDIN_EXPORT SIPX_RESULT sipxConferenceUnhold(SIPX_CONF conference) {
  return HoldConference(conference, false);
}

// Records the arguments for a known conference; no file is opened and the member calls hear
// nothing.
ZOLT_SIPX_STANDIN_EXPORT SIPX_RESULT sipxConferencePlayAudioFileStart(SIPX_CONF conference,
                                                                      const char* file,
                                                                      bool repeat, bool local,
                                                                      bool remote, bool mix,
                                                                      float volume) {
  if (!file) return SIPX_RESULT_INVALID_ARGS;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_conferences.count(conference)) return SIPX_RESULT_INVALID_ARGS;
  return Done(conference, "sipxConferencePlayAudioFileStart",
              {file, repeat, local, remote, mix, Volume(volume).c_str()});
}

ZOLT_SIPX_STANDIN_EXPORT SIPX_RESULT sipxConferencePlayAudioFileStop(SIPX_CONF conference) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_conferences.count(conference)) return SIPX_RESULT_INVALID_ARGS;
  return Done(conference, "sipxConferencePlayAudioFileStop", {conference});
}

// Publishers: their document goes to every subscriber of its event, now and on update.

ZOLT_SIPX_STANDIN_EXPORT SIPX_RESULT sipxPublisherCreate(SIPX_INST instance, SIPX_PUB* publisher,
                                                         const char* resourceId,
                                                         const char* eventType,
                                                         const char* contentType,
                                                         const char* content, size_t length) {
  if (!publisher) return SIPX_RESULT_INVALID_ARGS;
  *publisher = 0;
  // Null content is accepted when length is 0 and then publishes an empty document.
  if (!FindInstance(instance) || !resourceId || !eventType || !contentType ||
      (!content && length) || length > kMaxBody)
    return SIPX_RESULT_INVALID_ARGS;
  std::lock_guard<std::mutex> lock(g_mutex);
  *publisher = NewHandle();
  // A reference into the map: the stored publisher is what gets sent and what later subscribers
  // are given.
  TPublisher& made = g_publishers[*publisher];
  made = {instance, eventType, contentType, std::string(content ? content : "", length)};
  // Added under the same lock as the sending, so the list has the order in which documents went
  // out, across publishers.
  g_publications.push_back(made.content);
  NotifySubscribersLocked(made);
  return Done(*publisher, "sipxPublisherCreate", {resourceId, eventType, contentType});
}

ZOLT_SIPX_STANDIN_EXPORT SIPX_RESULT sipxPublisherUpdate(SIPX_PUB publisher, const char* contentType,
                                                         const char* content, size_t length) {
  if (!contentType || (!content && length) || length > kMaxBody) return SIPX_RESULT_INVALID_ARGS;
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto found = g_publishers.find(publisher);
  if (found == g_publishers.end()) return SIPX_RESULT_INVALID_ARGS;
  // The event stays as created, so the same subscribers are served; type and content are both
  // replaced before they are notified. An update with unchanged content is published and listed
  // again.
  found->second.contentType = contentType;
  found->second.content.assign(content ? content : "", length);
  g_publications.push_back(found->second.content);
  NotifySubscribersLocked(found->second);
  return Done(publisher, "sipxPublisherUpdate", {contentType});
}

// Later subscribers no longer get its document. Existing ones are not told, the closing content
// passed here is ignored, and the documents already published stay in the list.
ZOLT_SIPX_STANDIN_EXPORT SIPX_RESULT sipxPublisherDestroy(SIPX_PUB publisher, const char*,
                                                          const char*, size_t) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_publishers.erase(publisher) != 1) return SIPX_RESULT_INVALID_ARGS;
  return Done(publisher, "sipxPublisherDestroy", {publisher});
}
