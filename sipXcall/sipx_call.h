// Calls: one libre SIP session each, with its media session (SDP offer and answer).
// Outgoing calls go over UDP to "sip:user@a.b.c.d[:port]" or, for any other address,
// through the instance's tunnel to the address's user. An incoming INVITE becomes a call
// that the engine claims with sipxCallAccept; one nobody claims within kClaimSeconds,
// or that arrives with no listener, is answered 480 and dropped.
//
// Threads: the loop thread only.
#ifndef SIPXCALL_SIPX_CALL_H
#define SIPXCALL_SIPX_CALL_H

#include <map>
#include <memory>
#include <string>

#include "interfaces/media_sipx.h"
#include "sipXcall/sipx_instance.h"
#include "sipXcall/sipx_media_session.h"

namespace SipX {

constexpr uint32_t kClaimSeconds = 5;

enum class ECallState { kIdle, kCalling, kOffered, kAccepted, kConnected, kEnded };

struct TCall {
  SIPX_CALL handle = 0;
  SIPX_INST instance = 0;
  SIPX_LINE line = 0;
  TStack* stack = nullptr;
  ECallState state = ECallState::kIdle;
  bool incoming = false;
  bool remoteOffered = false;  // the INVITE held an offer
  bool held = false;
  int pendingHold = -1;  // the hold (1) or unhold (0) whose re-INVITE awaits its answer
  bool remoteHeld = false;
  struct sipsess* session = nullptr;
  TMediaSession media;
  std::string localId, remoteId, remoteUserAgent, callId;
  struct tmr claimTimer;
};

std::map<SIPX_CALL, std::unique_ptr<TCall>>& Calls();
TCall* FindCall(SIPX_CALL handle);

// The sipsess connection handler of a stack (arg: the TStack).
void OnIncomingCall(const struct sip_msg* msg, void* arg);

SIPX_RESULT CreateCall(SIPX_INST instance, SIPX_LINE line, SIPX_CALL* call);
SIPX_RESULT ConnectCall(TCall& call, const std::string& address);
SIPX_RESULT AcceptCall(TCall& call);
SIPX_RESULT AnswerCall(TCall& call);
SIPX_RESULT HoldCall(TCall& call, bool hold);
SIPX_RESULT SendInfo(TCall& call, const char* contentType, const char* content, size_t length);
SIPX_CALLSTATE_EVENT StateOf(const TCall& call);
// Ends the call on this side (BYE, CANCEL or a refusal, as its state asks) and frees it.
void DestroyCall(SIPX_CALL handle);
// Frees every call of the instance without a word to the peers (the instance stops).
void ForgetCallsOf(SIPX_INST instance);

// REGISTER of a line with its credentials; unregistering ends it.
SIPX_RESULT RegisterLine(SIPX_LINE line, bool registerLine);

}  // namespace SipX

#endif  // SIPXCALL_SIPX_CALL_H
