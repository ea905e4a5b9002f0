/* Audio and video for hosts: IQelAvManager (IQelSession::GetSecondaryManager(2)) holds
 * the media settings as numbered properties and starts calls and server conferences;
 * each call or conference is an IQelAvSession, a secondary session of service 2.
 * Usable from C and C++.
 *
 * Threads: the session's thread only. Ownership: interface outputs carry a reference
 * for the caller; VARIANT outputs are the caller's to clear (QelVarClear) and are
 * zero-filled first (what they held is not freed); string outputs are allocated
 * strings the caller frees (QelStringFree); inputs stay the caller's. The four
 * IDispatch operations answer E_NOTIMPL.
 *
 * Events: 500/501 (new session, state), 503/504/505 (participants), 506 (invitation
 * result), 507 (eject result), 900 (stream state, empty name), 901 (audio level), 902
 * (sound effect received), 903 (a device list changed; fired only while online). */
#ifndef INTERFACES_QEL_AV_H
#define INTERFACES_QEL_AV_H

#include "interfaces/dispatch.h"
#include "interfaces/qel_conversation.h"
#include "interfaces/qel_types.h"
#include "interfaces/variant.h"

QEL_DEFINE_GUID(IID_IQelAvManager, 0xA947D235, 0x6D8E, 0x4D0F, 0x88, 0x67, 0xF7, 0x4F, 0x49, 0xD8,
                0x11, 0xD9)
QEL_DEFINE_GUID(IID_IQelAvSession, 0xE65FED86, 0xC6F2, 0x4E4C, 0x8D, 0xA2, 0xB6, 0x88, 0xEB, 0x3F,
                0x0A, 0x5B)

#define QelSecondarySessionServiceId_Av 2
/* Property 11 of every secondary session that has a time limit. */
#define QelSecondarySessionProp_TimeRemaining 11

/* Results of the audio/video API besides the shared ones of qel_types.h:
 * QEL_E_NO_AUDIO_DEVICE (0x80040323) an audio call without an input or output device;
 * QEL_E_NOT_SUPPORTED_BY_PEER (0x80040261) the peer cannot take the call;
 * E_FAIL (0x80000008) the client cannot; QEL_E_ALREADY_EXISTS (0x80040202) the invitee
 * is present or invited already; QEL_E_DECLINED (0x80040270) and QEL_E_DECLINED_AWAY
 * (0x80040271) an incoming call refused by the permissions; E_INVALIDARG (0x80000003)
 * a property that is unknown or cannot be put; E_POINTER (0x80000005) a null output;
 * E_NOTIMPL (0x80000001) flags 0x1 with 0x2, or what is not offered; E_UNEXPECTED
 * (0x8000FFFF) no transport, or not yet connected. */

/* Flags of CreateSession and CreateMultipartySession; 0x1 together with 0x2 is
 * refused. */
typedef int32_t QelAvFlags;
#define QelAvFlags_Video 0x4

/* The transport of a session (property 1002). */
typedef enum QelAvSessionType {
  QelAvSessionType_Talk = 0,
  QelAvSessionType_Rtav = 1,
  QelAvSessionType_RtavMp = 2
} QelAvSessionType;

/* The stream of event 900. */
typedef enum QelAvStreamType {
  QelAvStreamType_LocalAudio = 0,
  QelAvStreamType_RemoteAudio = 1,
  QelAvStreamType_LocalVideo = 2,
  QelAvStreamType_RemoteVideo = 3
} QelAvStreamType;

/* The local video mode (property 1005; preference "qelos.av.video.localVideoMode",
 * default 1). */
typedef int32_t QelAvLocalVideoMode;
#define QelAvLocalVideoMode_Default 1

/* Manager properties. Puts are refused (E_INVALIDARG) for 5, 6, 10, 11, 13 and 14-17;
 * 14-17 read E_NOTIMPL. */
typedef enum QelAvManagerProp {
  QelAvManagerProp_Mute = 0,                    /* VT_BOOL */
  QelAvManagerProp_InputVolume = 1,             /* VT_I4 */
  QelAvManagerProp_OutputVolume = 2,            /* VT_I4 */
  QelAvManagerProp_AudioInputDevice = 3,        /* VT_BSTR */
  QelAvManagerProp_AudioOutputDevice = 4,       /* VT_BSTR */
  QelAvManagerProp_AudioInputDevices = 5,       /* VT_ARRAY|VT_VARIANT of VT_BSTR */
  QelAvManagerProp_AudioOutputDevices = 6,      /* VT_ARRAY|VT_VARIANT of VT_BSTR */
  QelAvManagerProp_TemporalSpatialTradeOff = 7, /* VT_I4 */
  QelAvManagerProp_MaxBitrate = 8,              /* VT_I4 */
  QelAvManagerProp_EchoCancellation = 9,        /* VT_BOOL */
  QelAvManagerProp_LibraryVersion = 10,         /* VT_BSTR: the media library's name */
  QelAvManagerProp_LibraryVersionNumber = 11,   /* VT_UI4: major << 16 | minor */
  QelAvManagerProp_VideoDevice = 12,            /* VT_BSTR */
  QelAvManagerProp_VideoDevices = 13,           /* VT_ARRAY|VT_VARIANT of VT_BSTR */
  QelAvManagerProp_VoiceInputDevice = 14,
  QelAvManagerProp_VoiceOutputDevice = 15,
  QelAvManagerProp_AudioVoiceInputDevice = 16,
  QelAvManagerProp_AudioVoiceOutputDevice = 17
} QelAvManagerProp;

/* Session properties (from 1000; below 1000 QelSecondarySessionProp, with -1 the owning
 * session as VT_DISPATCH and 11 the time remaining). */
typedef enum QelAvSessionProp {
  QelAvSessionProp_Video = 1000,            /* VT_BOOL */
  QelAvSessionProp_NetworkQuality = 1001,   /* VT_I4 */
  QelAvSessionProp_SessionType = 1002,      /* VT_I4: QelAvSessionType */
  QelAvSessionProp_RolloverEnabled = 1004,  /* VT_BOOL, put while at most 2 take part */
  QelAvSessionProp_LocalVideoMode = 1005,   /* VT_I4, put */
  QelAvSessionProp_InviteFlags = 0x70000001 /* VT_UI4 */
} QelAvSessionProp;

/* IQelAvSession = IQelSecondarySession (service id 2) plus, in slot order:
 * - get_Property_(id, out), put_Property_(id, value): the same as get/put_Property.
 * - GetVideoWindow(name, out): the remote video window of name; a null or empty name
 *   gives the local preview.
 * - SendDtmf(digits): the first digit; SendSoundEffect(effect); Hold(on);
 *   StartRecording(file), StopRecording().
 * Without a transport every operation answers E_UNEXPECTED. Invite before the session
 * is connected (500) answers E_UNEXPECTED; its outcome arrives as event 506. Inviting
 * a third user into a two-party call turns the call into a server conference unless
 * property 1004 is false. */
#define ZOLT_SELF IQelAvSession
ZOLT_INTERFACE_(IQelAvSession, IQelSecondarySession) {
  ZOLT_INHERIT(ZOLT_IDISPATCH_METHODS ZOLT_IQELSECONDARYSESSION_METHODS)
  ZOLT_METHOD(get_Property_)(ZOLT_THIS_ QelAvSessionProp id, VARIANT* out) ZOLT_PURE;
  ZOLT_METHOD(put_Property_)(ZOLT_THIS_ QelAvSessionProp id, VARIANT value) ZOLT_PURE;
  ZOLT_METHOD(GetVideoWindow)(ZOLT_THIS_ const char16_t* name, IDispatch** out) ZOLT_PURE;
  ZOLT_METHOD(SendDtmf)(ZOLT_THIS_ const char16_t* digits) ZOLT_PURE;
  ZOLT_METHOD(SendSoundEffect)(ZOLT_THIS_ const char16_t* effect) ZOLT_PURE;
  ZOLT_METHOD(Hold)(ZOLT_THIS_ VARIANT_BOOL on) ZOLT_PURE;
  ZOLT_METHOD(StartRecording)(ZOLT_THIS_ const char16_t* file) ZOLT_PURE;
  ZOLT_METHOD(StopRecording)(ZOLT_THIS) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IQelAvManager, in slot order after IDispatch:
 * - get_Property(id, out), put_Property(id, value): the QelAvManagerProp table; a put
 *   converts the value to the property's type first (a failed conversion's code).
 *   Settings need the media engine or the talk agent: E_FAIL without either.
 * - CreateSession(name, flags, out): a call to name (QelAvFlags_Video for video); it
 *   reports state 75 before it returns.
 * - CreateMultipartySession(name, flags, out): a server conference (audio only; a null
 *   name lets the server name it).
 * - NormalizePhoneNumber(number, out): the number in the form calls use. */
#define ZOLT_SELF IQelAvManager
ZOLT_INTERFACE_(IQelAvManager, IDispatch) {
  ZOLT_INHERIT(ZOLT_IDISPATCH_METHODS)
  ZOLT_METHOD(get_Property)(ZOLT_THIS_ QelAvManagerProp id, VARIANT* out) ZOLT_PURE;
  ZOLT_METHOD(put_Property)(ZOLT_THIS_ QelAvManagerProp id, VARIANT value) ZOLT_PURE;
  ZOLT_METHOD(CreateSession)(ZOLT_THIS_ const char16_t* name, QelAvFlags flags,
                             IQelAvSession** out) ZOLT_PURE;
  ZOLT_METHOD(CreateMultipartySession)(ZOLT_THIS_ const char16_t* name, QelAvFlags flags,
                                       IQelAvSession** out) ZOLT_PURE;
  ZOLT_METHOD(NormalizePhoneNumber)(ZOLT_THIS_ const char16_t* number, char16_t** normalized)
      ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_QEL_AV_H */
