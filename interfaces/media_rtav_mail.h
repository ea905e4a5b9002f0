/* Voice and video mail: IRtavVmSession, one SIP call of the local user to the
 * service's mail server for a named user's mailbox, that the audio/video agent makes
 * (StartVmailSession); IRtavVmSessionInternal, what the agent needs to start it; and
 * the listener IRtavVmSessionListener, registered through the session's IListenable
 * with the null GUID. Usable from C.
 *
 * Threads: the sign-on session's thread only; listeners are called there.
 * Ownership: arguments are borrowed for the call; the session holds its listeners raw:
 * a listener unregisters before it goes. */
#ifndef INTERFACES_MEDIA_RTAV_MAIL_H
#define INTERFACES_MEDIA_RTAV_MAIL_H

#include "interfaces/media_rtav.h"
#include "interfaces/media_rtav_session.h"

ZOLT_DEFINE_GUID(IID_IRtavVmSession, 0x6E2CED88, 0xFBCB, 0x430D, 0x92, 0x83, 0x16, 0xE6, 0xDB,
                 0xB4, 0x2D, 0x7E)
ZOLT_DEFINE_GUID(IID_IRtavVmSessionInternal, 0xA1EEF95A, 0x06C9, 0x4C72, 0xAA, 0x7E, 0xE8, 0x64,
                 0x24, 0xCA, 0x75, 0x57)
ZOLT_DEFINE_GUID(IID_IRtavVmSessionListener, 0xCA854CA2, 0x685E, 0x4069, 0x99, 0xCD, 0x09, 0x20,
                 0x15, 0xD5, 0x27, 0x6D)

/* IRtavVmSession: 1 Close(): ends the call; 0. */
#define ZOLT_IRTAVVMSESSION_METHODS ZOLT_METHOD(Close)(ZOLT_THIS) ZOLT_PURE;
#define ZOLT_SELF IRtavVmSession
ZOLT_INTERFACE_(IRtavVmSession, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_IRTAVVMSESSION_METHODS
};
#undef ZOLT_SELF

/* IRtavVmSessionInternal = IRtavVmSession plus 1 Init(agent, name, video): asks the
 * service for the mail server's ticket; a failure is returned. */
#define ZOLT_SELF IRtavVmSessionInternal
ZOLT_INTERFACE_(IRtavVmSessionInternal, IRtavVmSession) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IRTAVVMSESSION_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ IRtavAgentInternal* agent, const char16_t* name, bool video)
      ZOLT_PURE;
};
#undef ZOLT_SELF

/* IRtavVmSessionListener, in slot order; results are ignored.
 *  1 OnStateChange(session, state, error): 100 the ticket is asked for, then the call's
 *    states (500 connected, 600 held), 0 ended (error: why).
 *  2 OnStreamStateChange(session, stream, state, reason). */
#define ZOLT_SELF IRtavVmSessionListener
ZOLT_INTERFACE_(IRtavVmSessionListener, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnStateChange)(ZOLT_THIS_ IRtavVmSession* session, RendezvousState state,
                             IError* error) ZOLT_PURE;
  ZOLT_METHOD(OnStreamStateChange)(ZOLT_THIS_ IRtavVmSession* session,
                                   RtavStreamKindValue stream, RendezvousState state,
                                   RtavStreamReasonValue reason) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_MEDIA_RTAV_MAIL_H */
