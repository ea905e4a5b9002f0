// The stand-in's calls, conferences, subscriptions and publishers, and the SIP-shaped
// text they exchange between instances: over UDP on the instances' loopback addresses,
// or through an instance's external "tunnel" transport. Every message is handled on the
// receiving instance's event thread, which also delivers the events it causes, so a
// call's events reach the listeners in the order they happened.
//
// A message is one text: "ZSIP/1 <verb> <call id>", header lines "<name>: <value>", an
// empty line and the body of the "Length" header's size. A tunnel call's remote identity
// comes from the tunnel source (which the service verified), never from a header.
//
// Threads: entries on any thread, messages on event threads; one lock guards the tables.
#ifndef STANDINS_SIPX_STANDIN_CALLS_H
#define STANDINS_SIPX_STANDIN_CALLS_H

#include <string>

#include "interfaces/media_sipx.h"

namespace SipxStandin {

// Where a message goes to or came from.
struct TRoute {
  bool tunnel = false;
  std::string address;  // UDP
  int32_t port = 0;
  SIPX_TRANSPORT transport = 0;  // tunnel
  std::string routingId;
};

// One received message for the instance (on its event thread).
void HandleMessage(SIPX_INST instance, const TRoute& from, const std::string& bytes);
// The user agent name sent with calls (sipxConfigSetUserAgentName).
void SetUserAgent(const char* name);
// Incoming calls to the instance are refused with this cause from now on (0 answers).
void SetRefusal(SIPX_INST instance, int32_t cause);
// The number of calls the instance has.
int32_t CallCountOf(SIPX_INST instance);
// The index-th document published; false past the last one.
bool PublicationAt(size_t index, std::string* text);
// Drops every call, conference, subscription and publisher of the instance, silently
// (the instance is stopping).
void ForgetCallsOf(SIPX_INST instance);
// Drops everything (the library is being unloaded).
void ForgetAllCalls();

}  // namespace SipxStandin

#endif  // STANDINS_SIPX_STANDIN_CALLS_H
