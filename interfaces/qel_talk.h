/* The voice-talk agent: ITalkAgent places and receives talk calls (ITalkSession) and
 * holds their audio settings; ITalkSessionListener, registered through the call's
 * IListenable with the null GUID, receives a call's states and messages. The library
 * holds no talk agent of its own: a talk agent is supplied from outside the session
 * (never by the session itself), and without one the talk paths of the audio/video
 * manager are never taken. Usable from C.
 *
 * Threads: the session's thread only; listeners are called there.
 * Ownership: interfaces handed out carry one reference for the caller; arguments are
 * borrowed for the call. A call holds its listeners raw: a listener unregisters before
 * it goes. */
#ifndef INTERFACES_QEL_TALK_H
#define INTERFACES_QEL_TALK_H

#include "interfaces/net_error.h"
#include "interfaces/peer_agents.h"
#include "interfaces/peer_direct_im.h"
#include "interfaces/peer_proposal.h"

ZOLT_DEFINE_GUID(IID_ITalkAgent, 0x741F7A43, 0x0011, 0x4377, 0x92, 0x76, 0xFD, 0x79, 0x44, 0xF7,
                 0x67, 0x0D)
ZOLT_DEFINE_GUID(IID_ITalkSession, 0x17615367, 0x5BAD, 0x4787, 0x86, 0xD5, 0xB7, 0x7F, 0x89, 0x0F,
                 0x2B, 0xFE)
ZOLT_DEFINE_GUID(IID_ITalkSessionListener, 0x50DE3C62, 0x3663, 0x4E2E, 0xBE, 0xC5, 0x4E, 0xE8,
                 0x63, 0xB3, 0x6E, 0x40)

/* Integer settings of the talk agent that the audio/video manager sets. */
#define TalkIntConfigParam_Four 4           /* set to 2 once when the manager starts */
#define TalkIntConfigParam_EchoCancellation 5

/* Messages of a talk call (OnTalkMessage); other types may arrive and are ignored. */
typedef int32_t TalkMessageType;
#define TalkMessageType_LocalLevel 0  /* value: the microphone's level */
#define TalkMessageType_Hold 5        /* the call went on hold */
#define TalkMessageType_RemoteLevel 9 /* value: the remote user's level */
#define TalkMessageType_HoldState 13  /* value: non-zero on hold, 0 resumed */

#ifdef __cplusplus
struct ITalkSession;
#else
typedef struct ITalkSession ITalkSession;
#endif

/* ITalkAgent = IAgent plus, in slot order:
 *  1 ReceiveProposal(proposal, out call): a call for an incoming talk proposal.
 *  2 PlaceCall(name, out call, zero): an outgoing call; the last argument is 0.
 *  3 GetOutputVolume(out), 4 SetOutputVolume(level), 5 GetInputVolume(out),
 *  6 SetInputVolume(level): volumes on the agent's own scale.
 *  7 Mute(on); 8 SetAudioDevice(name); 9 SetIntConfigParam(id, value). */
#define ZOLT_ITALKAGENT_METHODS                                                              \
  ZOLT_METHOD(ReceiveProposal)(ZOLT_THIS_ IProposal* proposal, ITalkSession** out) ZOLT_PURE; \
  ZOLT_METHOD(PlaceCall)(ZOLT_THIS_ const char16_t* name, ITalkSession** out, int32_t zero)  \
      ZOLT_PURE;                                                                             \
  ZOLT_METHOD(GetOutputVolume)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                           \
  ZOLT_METHOD(SetOutputVolume)(ZOLT_THIS_ int32_t level) ZOLT_PURE;                          \
  ZOLT_METHOD(GetInputVolume)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                            \
  ZOLT_METHOD(SetInputVolume)(ZOLT_THIS_ int32_t level) ZOLT_PURE;                           \
  ZOLT_METHOD(Mute)(ZOLT_THIS_ bool on) ZOLT_PURE;                                           \
  ZOLT_METHOD(SetAudioDevice)(ZOLT_THIS_ const char16_t* name) ZOLT_PURE;                    \
  ZOLT_METHOD(SetIntConfigParam)(ZOLT_THIS_ int32_t id, int32_t value) ZOLT_PURE;

#define ZOLT_SELF ITalkAgent
ZOLT_INTERFACE_(ITalkAgent, IAgent) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IAGENT_METHODS)
  ZOLT_ITALKAGENT_METHODS
};
#undef ZOLT_SELF

/* ITalkSession, in slot order: 1 Accept(), 2 Reject(reason): a received call;
 * 3 SetActive(active): false puts the call on hold, true resumes it; 4 Close(). The
 * call answers IListenable for its ITalkSessionListener. */
#define ZOLT_SELF ITalkSession
ZOLT_INTERFACE_(ITalkSession, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Accept)(ZOLT_THIS) ZOLT_PURE;
  ZOLT_METHOD(Reject)(ZOLT_THIS_ RejectReason reason) ZOLT_PURE;
  ZOLT_METHOD(SetActive)(ZOLT_THIS_ bool active) ZOLT_PURE;
  ZOLT_METHOD(Close)(ZOLT_THIS) ZOLT_PURE;
};
#undef ZOLT_SELF

/* ITalkSessionListener, in slot order; results are ignored.
 *  1 OnStateChange(call, state, error): the states of a secondary session (0 ended,
 *    with error telling why; 500 connected; ...).
 *  2 OnTalkMessage(call, type, value, second value): see TalkMessageType. */
#define ZOLT_SELF ITalkSessionListener
ZOLT_INTERFACE_(ITalkSessionListener, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnStateChange)(ZOLT_THIS_ ITalkSession* session, RendezvousState state,
                             IError* error) ZOLT_PURE;
  ZOLT_METHOD(OnTalkMessage)(ZOLT_THIS_ ITalkSession* session, TalkMessageType type,
                             uint32_t value, uint32_t secondValue) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_QEL_TALK_H */
