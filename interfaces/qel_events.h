/* The numbered events of the event interface DQelEvents (DIID_DQelEvents), which every
 * client object reports through its session's connection point. A host sink receives
 * each as IDispatch::Invoke(number, GUID_NULL, 0, DISPATCH_METHOD, params, ...), the
 * arguments in automation order (the last argument at index 0): the first argument,
 * the session as VT_DISPATCH, is the highest index. Integers are VT_I4, strings VT_BSTR,
 * objects VT_DISPATCH. The arguments belong to the caller and are valid during the
 * call only. Events arrive on the session's thread only.
 *
 * QEL_EVENT_TABLE lists every event once: X(number, name, argument count, delivery),
 * delivery being QelDelivery_Now (inside the call that caused it), _Posted (always
 * deferred to the session's queue) or _Both (as the firing object decides). No other
 * number is fired on DQelEvents. */
#ifndef INTERFACES_QEL_EVENTS_H
#define INTERFACES_QEL_EVENTS_H

#include "interfaces/qel_types.h"

QEL_DEFINE_GUID(DIID_DQelEvents, 0x10EEBD66, 0x7C16, 0x4896, 0xBB, 0x11, 0xA8, 0xA7, 0x1D, 0x2C,
                0x00, 0x80)

typedef enum QelDelivery { QelDelivery_Now = 0, QelDelivery_Posted = 1, QelDelivery_Both = 2 } QelDelivery;

/* The most arguments an event carries (the session included). */
#define QEL_EVENT_MAX_ARGS 8

#define QEL_EVENT_TABLE(X)                                  \
  X(100, OnStateChange, 3, QelDelivery_Now)                 \
  X(101, OnPropertyChange, 2, QelDelivery_Now)              \
  X(102, OnIdleStateChange, 2, QelDelivery_Now)             \
  X(103, OnInstanceChange, 4, QelDelivery_Now)              \
  X(104, OnReportUserResult, 6, QelDelivery_Now)            \
  X(105, OnRequestGroupInfoResult, 5, QelDelivery_Now)      \
  X(106, OnLookupUsersResult, 4, QelDelivery_Now)           \
  X(107, OnSendInviteResult, 3, QelDelivery_Now)            \
  X(108, OnRequestServiceResult, 6, QelDelivery_Now)        \
  X(109, OnConfirmAccountResult, 3, QelDelivery_Now)        \
  X(110, OnAlertReceived, 2, QelDelivery_Now)               \
  X(120, OnPixoItemRequestPropertyResult, 6, QelDelivery_Both) \
  X(121, OnUserRequestPropertyResult, 6, QelDelivery_Both)  \
  X(122, OnBuddyFeedPushResult, 4, QelDelivery_Now)         \
  X(201, OnGroupAdded, 4, QelDelivery_Posted)               \
  X(202, OnGroupRemoved, 3, QelDelivery_Posted)             \
  X(203, OnGroupMoved, 5, QelDelivery_Posted)               \
  X(204, OnBuddyAdded, 5, QelDelivery_Both)                 \
  X(205, OnBuddyRemoved, 4, QelDelivery_Now)                \
  X(206, OnBuddyMoved, 7, QelDelivery_Posted)               \
  X(207, OnBuddyListChange, 3, QelDelivery_Now)             \
  X(208, OnGroupChange, 3, QelDelivery_Posted)              \
  X(209, OnUserChange, 5, QelDelivery_Now)                  \
  X(210, OnChangeBatchBegin, 1, QelDelivery_Now)            \
  X(211, OnChangeBatchEnd, 1, QelDelivery_Both)             \
  X(300, OnPreferenceChange, 3, QelDelivery_Now)            \
  X(301, OnPreferenceRequestResult, 5, QelDelivery_Both)    \
  X(302, OnPreferenceError, 3, QelDelivery_Both)            \
  X(400, OnPluginChange, 3, QelDelivery_Now)                \
  X(401, OnPluginRemoved, 2, QelDelivery_Now)               \
  X(500, OnNewSecondarySession, 3, QelDelivery_Now)         \
  X(501, OnSecondarySessionStateChange, 4, QelDelivery_Both) \
  X(502, OnSecondarySessionChange, 3, QelDelivery_Both)     \
  X(503, OnParticipantJoined, 3, QelDelivery_Both)          \
  X(504, OnParticipantLeft, 6, QelDelivery_Now)             \
  X(505, OnParticipantChange, 5, QelDelivery_Now)           \
  X(506, OnInviteResult, 5, QelDelivery_Both)               \
  X(507, OnEjectResult, 5, QelDelivery_Now)                 \
  X(600, OnImSending, 4, QelDelivery_Now)                   \
  X(601, OnImSent, 4, QelDelivery_Now)                      \
  X(602, OnImSendResult, 5, QelDelivery_Now)                \
  X(603, OnImReceiving, 4, QelDelivery_Now)                 \
  X(604, OnImReceived, 4, QelDelivery_Now)                  \
  X(605, OnInputStateChange, 4, QelDelivery_Now)            \
  X(606, OnImEmbedReceiveProgress, 5, QelDelivery_Now)      \
  X(607, OnImEmbedSendProgress, 5, QelDelivery_Now)         \
  X(608, OnImNotSent, 3, QelDelivery_Now)                   \
  X(611, OnImRateStateChange, 3, QelDelivery_Now)           \
  X(612, OnImEmbedsReceiveComplete, 3, QelDelivery_Posted)  \
  X(613, OnImEmbedsSendComplete, 3, QelDelivery_Posted)     \
  X(700, OnFileXferStart, 3, QelDelivery_Now)               \
  X(701, OnFileXferProgress, 3, QelDelivery_Now)            \
  X(702, OnFileXferCollision, 3, QelDelivery_Now)           \
  X(703, OnFileXferComplete, 4, QelDelivery_Now)            \
  X(704, OnFileXferSessionComplete, 3, QelDelivery_Now)     \
  X(800, OnFileSharingRequestComplete, 5, QelDelivery_Now)  \
  X(801, OnFileSharingXferStart, 5, QelDelivery_Now)        \
  X(900, OnAvStreamStateChange, 6, QelDelivery_Now)         \
  X(901, OnAudioLevelChange, 4, QelDelivery_Now)            \
  X(902, OnSoundEffectReceived, 4, QelDelivery_Now)         \
  X(903, OnAvManagerChange, 4, QelDelivery_Now)             \
  X(1002, OnCustomSendDataResult, 5, QelDelivery_Now)       \
  X(1004, OnCustomDataReceived, 4, QelDelivery_Now)         \
  X(1101, OnDeliverStoredImsResult, 3, QelDelivery_Now)

/* The event numbers as QelEvent_<name>. */
#define QEL_EVENT_ENUM_ENTRY(number, name, count, delivery) QelEvent_##name = number,
typedef enum QelEvent { QEL_EVENT_TABLE(QEL_EVENT_ENUM_ENTRY) QelEvent_None = 0 } QelEvent;
#undef QEL_EVENT_ENUM_ENTRY

#endif /* INTERFACES_QEL_EVENTS_H */
