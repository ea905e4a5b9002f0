/* Every slot of every interface of the public qel_*.h headers after the IUnknown or
 * IDispatch ones, in table order, with the number of arguments (after the object) that
 * the host documentation gives each operation:
 *   IFACE(interface, slots of its IUnknown or IDispatch root)
 *   SLOT(interface, name, arguments)
 *   SLOT_AS(interface, name in C, name in C++, C++ parameter list, arguments): an
 *     operation C++ overloads, told apart by its parameters.
 * Read by slot_table_view_test.c (the C view's offsets) and slot_table_test.cpp (the
 * C++ view's slots and arities), which compares the two. */
#ifndef TESTS_CLIENT_SESSION_SLOT_TABLE_H
#define TESTS_CLIENT_SESSION_SLOT_TABLE_H

#include "interfaces/qel_alerts.h"
#include "interfaces/qel_buddy_feed.h"
#include "interfaces/qel_client_info.h"
#include "interfaces/qel_contacts.h"
#include "interfaces/qel_conversation.h"
#include "interfaces/qel_im.h"
#include "interfaces/qel_location.h"
#include "interfaces/qel_pixo.h"
#include "interfaces/qel_plugin.h"
#include "interfaces/qel_prefs.h"
#include "interfaces/qel_records.h"
#include "interfaces/qel_security.h"
#include "interfaces/qel_session.h"
#include "interfaces/qel_stats.h"
#include "interfaces/qel_stored_ims.h"
#include "interfaces/qel_stream.h"

/* One row of the C view: the slot's index in its table (an interface row gives the
 * table's length under the slot name ""). */
typedef struct SQelSlotRow {
  /* Interface name exactly as the table spells it. The C++ test joins it to the slot name as
     "iface::slot" and asserts that string equal to its own row's before it looks at an index, so
     the rows must come in the table's order, one for each table entry. A missing, extra or
     reordered row stops the test there, since every later index would be compared with the wrong
     slot. It must be a valid C string, never null, because the test builds a std::string from it. */
  const char* iface;
  /* Operation name as C sees it. For an overloaded operation this is the distinct C name: the
     IQelCallAlert row reads get_CallProperty although the C++ member is another get_Property. The
     C++ side puts the same C name in its own row, so the two strings still match. An interface row
     holds an empty string here, not null; the test reads the first character of its own matching
     row's name to tell an interface row from a slot row. */
  const char* slot;
  /* Zero-based and counted from the start of the table, root slots included, in slots and not
     bytes. For IQelAlert the root fills 0 to 6, so get_Type must be 7, get_Property 8, and the
     interface row must hold the full length, 9. The C++ interface row differs: its index holds
     only the root's length, 7, from which the test starts counting. The length can therefore be
     checked only after the interface's last slot has been counted, when the next IFACE row or the
     end of the table is reached. */
  size_t index;
} SQelSlotRow;

/* Each includer passes three macros, and every row expands through one of them, so both views get
   the same rows in the same order. Rows have no separators: the macros passed in supply their own,
   such as a trailing comma for an initializer list. Row order is the check itself, since a slot's
   expected index is the root length plus the rows before it: IQelImSession repeats the nine
   IQelSecondarySession rows, which puts get_Property_ at 7 + 9 = 16. SLOT_AS parameter lists stay
   parenthesized so their commas don't split the argument. Comments inside must be block comments,
   as a line comment would swallow every continued row after it. */
#define QEL_SLOT_TABLE(IFACE, SLOT, SLOT_AS) \
  /* qel_alerts.h */                                                                      \
  IFACE(IQelAlert, 7)                                                                     \
  SLOT(IQelAlert, get_Type, 1)                                                            \
  SLOT(IQelAlert, get_Property, 2)                                                        \
  IFACE(IQelCallAlert, 7)                                                                 \
  SLOT(IQelCallAlert, get_Type, 1)                                                        \
  SLOT_AS(IQelCallAlert, get_Property, get_Property, (int32_t, VARIANT*), 2)              \
  SLOT_AS(IQelCallAlert, get_CallProperty, get_Property, (QelCallAlertProp, VARIANT*), 2) \
  SLOT(IQelCallAlert, SendReply, 4)                                                       \
  /* qel_buddy_feed.h */                                                                  \
  IFACE(IQelBuddyFeed, 7)                                                                 \
  SLOT(IQelBuddyFeed, get_Property, 2)                                                    \
  SLOT(IQelBuddyFeed, put_Property, 2)                                                    \
  IFACE(IQelBuddyFeedManager, 7)                                                          \
  SLOT(IQelBuddyFeedManager, CreateBuddyFeed, 1)                                          \
  SLOT(IQelBuddyFeedManager, Push, 2)                                                     \
  /* qel_client_info.h */                                                                 \
  IFACE(IQelClientInfo, 7)                                                                \
  SLOT(IQelClientInfo, get_Property, 2)                                                   \
  SLOT(IQelClientInfo, put_Property, 2)                                                   \
  /* qel_contacts.h */                                                                    \
  IFACE(IQelUser, 7)                                                                      \
  SLOT(IQelUser, get_Name, 1)                                                             \
  SLOT(IQelUser, get_Groups, 1)                                                           \
  SLOT(IQelUser, get_Property, 2)                                                         \
  SLOT(IQelUser, put_Property, 2)                                                         \
  SLOT(IQelUser, RequestProperty, 2)                                                      \
  SLOT(IQelUser, Report, 3)                                                               \
  IFACE(IQelGroup, 7)                                                                     \
  SLOT(IQelGroup, get_Name, 1)                                                            \
  SLOT(IQelGroup, put_Name, 1)                                                            \
  SLOT(IQelGroup, get_Property, 2)                                                        \
  SLOT(IQelGroup, put_Property, 2)                                                        \
  SLOT(IQelGroup, get_BuddyCount, 1)                                                      \
  SLOT(IQelGroup, GetBuddyByIndex, 2)                                                     \
  SLOT(IQelGroup, GetBuddyPosition, 2)                                                    \
  SLOT(IQelGroup, InsertBuddy, 3)                                                         \
  SLOT(IQelGroup, RemoveBuddy, 1)                                                         \
  SLOT(IQelGroup, MoveBuddy, 2)                                                           \
  SLOT(IQelGroup, GetBuddyByName, 2)                                                      \
  IFACE(IQelBuddyList, 7)                                                                 \
  SLOT(IQelBuddyList, get_GroupCount, 1)                                                  \
  SLOT(IQelBuddyList, GetGroupByIndex, 2)                                                 \
  SLOT(IQelBuddyList, GetGroupPosition, 2)                                                \
  SLOT(IQelBuddyList, get_Property, 2)                                                    \
  SLOT(IQelBuddyList, put_Property, 2)                                                    \
  SLOT(IQelBuddyList, InsertGroup, 3)                                                     \
  SLOT(IQelBuddyList, RemoveGroup, 1)                                                     \
  SLOT(IQelBuddyList, MoveGroup, 2)                                                       \
  SLOT(IQelBuddyList, MoveBuddy, 4)                                                       \
  SLOT(IQelBuddyList, GetGroupByName, 2)                                                  \
  SLOT(IQelBuddyList, GetBuddyByName, 2)                                                  \
  SLOT(IQelBuddyList, GetFrequentBuddies, 2)                                              \
  /* qel_conversation.h */                                                                \
  IFACE(IQelParticipant, 7)                                                               \
  SLOT(IQelParticipant, get_Name, 1)                                                      \
  SLOT(IQelParticipant, get_User, 1)                                                      \
  SLOT(IQelParticipant, get_Property, 2)                                                  \
  SLOT(IQelParticipant, put_Property, 2)                                                  \
  IFACE(IQelSecondarySession, 7)                                                          \
  SLOT(IQelSecondarySession, get_ServiceId, 1)                                            \
  SLOT(IQelSecondarySession, get_Property, 2)                                             \
  SLOT(IQelSecondarySession, put_Property, 2)                                             \
  SLOT(IQelSecondarySession, Accept, 0)                                                   \
  SLOT(IQelSecondarySession, Reject, 1)                                                   \
  SLOT(IQelSecondarySession, Invite, 3)                                                   \
  SLOT(IQelSecondarySession, CancelProposal, 1)                                           \
  SLOT(IQelSecondarySession, Eject, 3)                                                    \
  SLOT(IQelSecondarySession, EndSession, 0)                                               \
  IFACE(IQelImSession, 7)                                                                 \
  SLOT(IQelImSession, get_ServiceId, 1)                                                   \
  SLOT(IQelImSession, get_Property, 2)                                                    \
  SLOT(IQelImSession, put_Property, 2)                                                    \
  SLOT(IQelImSession, Accept, 0)                                                          \
  SLOT(IQelImSession, Reject, 1)                                                          \
  SLOT(IQelImSession, Invite, 3)                                                          \
  SLOT(IQelImSession, CancelProposal, 1)                                                  \
  SLOT(IQelImSession, Eject, 3)                                                           \
  SLOT(IQelImSession, EndSession, 0)                                                      \
  SLOT(IQelImSession, get_Property_, 2)                                                   \
  SLOT(IQelImSession, put_Property_, 2)                                                   \
  SLOT(IQelImSession, put_InputState, 1)                                                  \
  SLOT(IQelImSession, SendIm, 1)                                                          \
  SLOT(IQelImSession, SegmentIm, 1)                                                       \
  SLOT(IQelImSession, ProposeChange, 1)                                                   \
  SLOT(IQelImSession, StopRecv, 0)                                                        \
  SLOT(IQelImSession, StopSend, 0)                                                        \
  IFACE(IQelCustomSession, 7)                                                           \
  SLOT(IQelCustomSession, get_ServiceId, 1)                                             \
  SLOT(IQelCustomSession, get_Property, 2)                                              \
  SLOT(IQelCustomSession, put_Property, 2)                                              \
  SLOT(IQelCustomSession, Accept, 0)                                                    \
  SLOT(IQelCustomSession, Reject, 1)                                                    \
  SLOT(IQelCustomSession, Invite, 3)                                                    \
  SLOT(IQelCustomSession, CancelProposal, 1)                                            \
  SLOT(IQelCustomSession, Eject, 3)                                                     \
  SLOT(IQelCustomSession, EndSession, 0)                                                \
  SLOT(IQelCustomSession, SendData, 3)                                                  \
  SLOT(IQelCustomSession, GetStream, 3)                                                 \
  /* qel_im.h */                                                                          \
  IFACE(IQelIm, 7)                                                                        \
  SLOT(IQelIm, get_Text, 1)                                                               \
  SLOT(IQelIm, put_Text, 1)                                                               \
  SLOT(IQelIm, get_Property, 2)                                                           \
  SLOT(IQelIm, put_Property, 2)                                                           \
  SLOT(IQelIm, GetConvertedText, 2)                                                       \
  SLOT(IQelIm, ConvertToMimeType, 1)                                                      \
  SLOT(IQelIm, GetStream, 2)                                                              \
  SLOT(IQelIm, SetStream, 2)                                                              \
  /* qel_location.h */                                                                    \
  IFACE(IQelLocation, 7)                                                                  \
  SLOT(IQelLocation, get_Property, 2)                                                     \
  SLOT(IQelLocation, put_Property, 2)                                                     \
  /* qel_pixo.h */                                                                        \
  IFACE(IQelEmoticon, 7)                                                                  \
  SLOT(IQelEmoticon, get_Data, 1)                                                         \
  SLOT(IQelEmoticon, get_Text, 1)                                                         \
  SLOT(IQelEmoticon, get_Property, 2)                                                     \
  IFACE(IQelEmoticonSet, 7)                                                               \
  SLOT(IQelEmoticonSet, get_Property, 2)                                                  \
  SLOT(IQelEmoticonSet, get_Count, 1)                                                     \
  SLOT(IQelEmoticonSet, GetEmoticonByIndex, 2)                                            \
  SLOT(IQelEmoticonSet, GetEmoticonByText, 2)                                             \
  IFACE(IQelImageReference, 7)                                                            \
  SLOT(IQelImageReference, get_Property, 2)                                               \
  SLOT(IQelImageReference, put_Property, 2)                                               \
  IFACE(IQelAvTrack, 7)                                                                   \
  SLOT(IQelAvTrack, get_Property, 2)                                                      \
  SLOT(IQelAvTrack, put_Property, 2)                                                      \
  IFACE(IQelPixoItem, 7)                                                                  \
  SLOT(IQelPixoItem, get_Property, 2)                                                     \
  SLOT(IQelPixoItem, put_Property, 2)                                                     \
  SLOT(IQelPixoItem, RequestProperty, 2)                                                  \
  IFACE(IQelPixoCacheManager, 7)                                                          \
  SLOT(IQelPixoCacheManager, GetItemByUserName, 3)                                        \
  /* qel_plugin.h */                                                                      \
  IFACE(IQelPluginManager, 7)                                                             \
  SLOT(IQelPluginManager, GetInstalledPlugins, 1)                                         \
  SLOT(IQelPluginManager, GetPluginByUuid, 2)                                             \
  SLOT(IQelPluginManager, GetEnabledPlugins, 1)                                           \
  SLOT(IQelPluginManager, EnablePlugin, 1)                                                \
  SLOT(IQelPluginManager, DisablePlugin, 1)                                               \
  SLOT(IQelPluginManager, QueryCommandStatus, 3)                                          \
  SLOT(IQelPluginManager, ExecCommand, 3)                                                 \
  SLOT(IQelPluginManager, put_CommandTargetProxy, 1)                                      \
  IFACE(IQelPluginInfo, 7)                                                                \
  SLOT(IQelPluginInfo, get_Uuid, 1)                                                       \
  SLOT(IQelPluginInfo, get_Property, 2)                                                   \
  SLOT(IQelPluginInfo, put_Property, 2)                                                   \
  SLOT(IQelPluginInfo, GetCommandById, 2)                                                 \
  SLOT(IQelPluginInfo, AddCommand, 2)                                                     \
  SLOT(IQelPluginInfo, RemoveCommand, 1)                                                  \
  SLOT(IQelPluginInfo, GetParameter, 2)                                                   \
  IFACE(IQelCommand, 7)                                                                   \
  SLOT(IQelCommand, get_Id, 1)                                                            \
  SLOT(IQelCommand, get_Property, 2)                                                      \
  SLOT(IQelCommand, put_Property, 2)                                                      \
  SLOT(IQelCommand, QueryStatus, 2)                                                       \
  SLOT(IQelCommand, Exec, 1)                                                              \
  IFACE(IQelPlugin, 3)                                                                    \
  SLOT(IQelPlugin, Startup, 2)                                                            \
  SLOT(IQelPlugin, Shutdown, 0)                                                           \
  IFACE(IQelCommandTarget, 3)                                                             \
  SLOT(IQelCommandTarget, QueryStatus, 3)                                                 \
  SLOT(IQelCommandTarget, Exec, 2)                                                        \
  IFACE(IQelCommandTargetProxy, 3)                                                        \
  /* qel_prefs.h */                                                                       \
  IFACE(IQelPreferences, 7)                                                               \
  SLOT(IQelPreferences, GetValue, 2)                                                      \
  SLOT(IQelPreferences, RequestValue, 2)                                                  \
  SLOT(IQelPreferences, GetDefaultValue, 2)                                               \
  SLOT(IQelPreferences, SetValue, 2)                                                      \
  SLOT(IQelPreferences, Reset, 1)                                                         \
  SLOT(IQelPreferences, GetChildSpecifiers, 2)                                            \
  IFACE(IQelPreferencesHook, 3)                                                           \
  SLOT(IQelPreferencesHook, GetValue, 2)                                                  \
  SLOT(IQelPreferencesHook, GetDefaultValue, 2)                                           \
  SLOT(IQelPreferencesHook, SetValue, 2)                                                  \
  SLOT(IQelPreferencesHook, Reset, 1)                                                     \
  SLOT(IQelPreferencesHook, GetChildSpecifiers, 2)                                        \
  IFACE(IQelPreferencesHook2, 3)                                                          \
  SLOT(IQelPreferencesHook2, GetValue, 2)                                                 \
  SLOT(IQelPreferencesHook2, GetDefaultValue, 2)                                          \
  SLOT(IQelPreferencesHook2, SetValue, 2)                                                 \
  SLOT(IQelPreferencesHook2, Reset, 1)                                                    \
  SLOT(IQelPreferencesHook2, GetChildSpecifiers, 2)                                       \
  SLOT(IQelPreferencesHook2, GetSecureValue, 2)                                           \
  SLOT(IQelPreferencesHook2, SetSecureValue, 2)                                           \
  SLOT(IQelPreferencesHook2, ResetSecureValue, 1)                                         \
  /* qel_records.h */                                                                     \
  IFACE(IQelInstance, 7)                                                                  \
  SLOT(IQelInstance, get_Id, 1)                                                           \
  SLOT(IQelInstance, get_Property, 2)                                                     \
  IFACE(IQelServiceTicket, 7)                                                             \
  SLOT(IQelServiceTicket, get_Property, 2)                                                \
  SLOT(IQelServiceTicket, put_Property, 2)                                                \
  IFACE(IQelUpgradeInfo, 7)                                                               \
  SLOT(IQelUpgradeInfo, get_Property, 2)                                                  \
  SLOT(IQelUpgradeInfo, put_Property, 2)                                                  \
  /* qel_security.h */                                                                    \
  IFACE(IQelSecurityManager, 7)                                                           \
  SLOT(IQelSecurityManager, get_Property, 2)                                              \
  SLOT(IQelSecurityManager, InitPassword, 1)                                              \
  SLOT(IQelSecurityManager, Authenticate, 1)                                              \
  SLOT(IQelSecurityManager, GetCertificates, 2)                                           \
  SLOT(IQelSecurityManager, ImportCertificates, 3)                                        \
  SLOT(IQelSecurityManager, ExportCertificates, 4)                                        \
  SLOT(IQelSecurityManager, ResetStore, 0)                                                \
  IFACE(IQelCertificate, 7)                                                               \
  SLOT(IQelCertificate, get_Property, 2)                                                  \
  SLOT(IQelCertificate, GetChain, 2)                                                      \
  SLOT(IQelCertificate, Verify, 1)                                                        \
  SLOT(IQelCertificate, Trust, 2)                                                         \
  /* qel_session.h */                                                                     \
  IFACE(IQelSession, 7)                                                                   \
  SLOT(IQelSession, get_ClientInfo, 1)                                                    \
  SLOT(IQelSession, put_PrefsHook, 1)                                                     \
  SLOT(IQelSession, put_Identity, 1)                                                      \
  SLOT(IQelSession, SignOn, 1)                                                            \
  SLOT(IQelSession, SetSecurIdKey, 1)                                                     \
  SLOT(IQelSession, SignOff, 0)                                                           \
  SLOT(IQelSession, get_State, 1)                                                         \
  SLOT(IQelSession, get_Identity, 1)                                                      \
  SLOT(IQelSession, get_OtherInstances, 1)                                                \
  SLOT(IQelSession, get_BuddyList, 1)                                                     \
  SLOT(IQelSession, get_SecurityManager, 1)                                               \
  SLOT(IQelSession, get_PluginManager, 1)                                                 \
  SLOT(IQelSession, get_Prefs, 1)                                                         \
  SLOT(IQelSession, get_Property, 2)                                                      \
  SLOT(IQelSession, put_Property, 2)                                                      \
  SLOT(IQelSession, GetSecondaryManager, 2)                                               \
  SLOT(IQelSession, GetSecondarySessions, 2)                                              \
  SLOT(IQelSession, CreateGroup, 2)                                                       \
  SLOT(IQelSession, CreateUser, 2)                                                        \
  SLOT(IQelSession, CreateImSession, 3)                                                   \
  SLOT(IQelSession, CreateChatSession, 4)                                                 \
  SLOT(IQelSession, CreateCustomSession, 2)                                               \
  SLOT(IQelSession, CreateIm, 3)                                                          \
  SLOT(IQelSession, CreatePixoItem, 3)                                                    \
  SLOT(IQelSession, CreateDirEntry, 1)                                                    \
  SLOT(IQelSession, CreateStream, 2)                                                      \
  SLOT(IQelSession, LookupUsers, 2)                                                       \
  SLOT(IQelSession, SearchDirectory, 2)                                                   \
  SLOT(IQelSession, SendInviteMail, 3)                                                    \
  SLOT(IQelSession, RequestService, 3)                                                    \
  SLOT(IQelSession, ConfirmAccount, 1)                                                    \
  SLOT(IQelSession, CancelEvent, 0)                                                       \
  SLOT(IQelSession, AddCapabilities, 1)                                                   \
  SLOT(IQelSession, RemoveCapabilities, 1)                                                \
  SLOT(IQelSession, VerifyPassword, 2)                                                    \
  IFACE(IQelConfidante, 3)                                                                \
  SLOT(IQelConfidante, OnSessionReleased, 1)                                              \
  SLOT(IQelConfidante, Reserved2, 0)                                                      \
  SLOT(IQelConfidante, OnSignOnPassword, 2)                                               \
  SLOT(IQelConfidante, Reserved4, 0)                                                      \
  SLOT(IQelConfidante, Reserved5, 0)                                                      \
  SLOT(IQelConfidante, OnSignOn, 1)                                                       \
  IFACE(IQelMessage, 3)                                                                   \
  SLOT(IQelMessage, Execute, 0)                                                           \
  /* qel_stats.h */                                                                       \
  IFACE(IQelStats, 7)                                                                     \
  SLOT(IQelStats, get_Property, 2)                                                        \
  SLOT(IQelStats, put_Property, 2)                                                        \
  /* qel_stored_ims.h */                                                                  \
  IFACE(IQelStoredImManager, 7)                                                           \
  SLOT(IQelStoredImManager, RequestSummaries, 1)                                          \
  SLOT(IQelStoredImManager, DeliverIms, 2)                                                \
  SLOT(IQelStoredImManager, DeleteIms, 2)                                                 \
  IFACE(IQelImSummary, 7)                                                                 \
  SLOT(IQelImSummary, get_Property, 2)                                                    \
  SLOT(IQelImSummary, put_Property, 2)                                                    \
  /* qel_stream.h */                                                                      \
  IFACE(ISequentialStream, 3)                                                             \
  SLOT(ISequentialStream, Read, 3)                                                        \
  SLOT(ISequentialStream, Write, 3)                                                       \
  IFACE(IStream, 3)                                                                       \
  SLOT(IStream, Read, 3)                                                                  \
  SLOT(IStream, Write, 3)                                                                 \
  SLOT(IStream, Seek, 3)                                                                  \
  SLOT(IStream, SetSize, 1)                                                               \
  SLOT(IStream, CopyTo, 4)                                                                \
  SLOT(IStream, Commit, 1)                                                                \
  SLOT(IStream, Revert, 0)                                                                \
  SLOT(IStream, LockRegion, 3)                                                            \
  SLOT(IStream, UnlockRegion, 3)                                                          \
  SLOT(IStream, Stat, 2)                                                                  \
  SLOT(IStream, Clone, 1)                                                                 \
  IFACE(IQelStream, 7)                                                                    \
  SLOT(IQelStream, SetAsyncListener, 1)                                                   \
  IFACE(IQelStreamListener, 3)                                                            \
  SLOT(IQelStreamListener, OnDataAvailable, 1)                                            \
  SLOT(IQelStreamListener, OnReadyForData, 1)                                             \
  SLOT(IQelStreamListener, OnClosed, 2)

#endif /* TESTS_CLIENT_SESSION_SLOT_TABLE_H */
