/*
 * Connects preference keys with the handlers that serve them and with their built-in defaults. Two
 * constant tables drive it: kPrefMap pairs a key pattern with a handler kind and two parameters,
 * kPrefDefaults pairs an exact key with a text. A key is compared with the patterns, the parts
 * under "*" become tokens, and the row's kind selects the function that creates a handler from
 * those tokens. Listing children uses the same rows, with fixed names cut from the patterns and
 * dynamic ones supplied by handlers. Defaults are found separately: folder paths are computed, and
 * plug-in settings come from the plug-in manager.
 */
#include "client/session/qel_pref_map.h"

#include "client/session/qel_helpers.h"
#include "client/session/qel_pref_handler_admin.h"
#include "client/session/qel_pref_handler_away.h"
#include "client/session/qel_pref_handler_idle.h"
#include "client/session/qel_pref_handler_profile.h"
#include "client/session/qel_pref_handler_session.h"
#include "client/session/qel_pref_handler_stowbin_cav_pref.h"
#include "client/session/qel_pref_handler_stowbin_location.h"
#include "client/session/qel_pref_handler_stowbin_misc.h"
#include "client/session/qel_pref_handler_stowbin_pixo.h"
#include "client/session/qel_pref_handler_stowbin_pixo_pd.h"
#include "client/session/qel_pref_handler_stowbin_permit_deny.h"
#include "client/session/qel_pref_handler_stowbin_pref.h"
#include "client/session/qel_pref_handler_stower_item.h"
#include "client/session/qel_pref_handler_user.h"
#include "client/session/qel_pref_hosts.h"
#include "client/session/qel_session.h"
#include "interfaces/dwem_api.h"
#include "interfaces/qel_types.h"
#include "runtime/alloc_string.h"
#include "runtime/file.h"

namespace QELOS {
namespace {

// One key pattern and what serves it. In the specifier "*" stands for a run of characters and "?"
// for a single one. The parameters go to the handler unchanged, and their meaning depends on the
// kind: a preference number and an opposite-sense bit for kPrefKindStowbinPref, an attribute and a
// flag mask for kPrefKindStowerItem.
struct SPrefMapRow {
  const char16_t* specifier;
  // A kPrefKindNone row has no handler: accessor look-up passes over it, but its name still
  // appears when children are listed.
  EQelPrefKind kind;
  int32_t param1;
  int32_t param2;
};

// Order matters: look-up takes the first matching row.
constexpr SPrefMapRow kPrefMap[] = {
    {u"qelos.alerts.callAlertCapable", kPrefKindNone, 0, 0},
    {u"qelos.av.audio.permissions.buddies", kPrefKindNone, 0, 0},
    {u"qelos.av.audio.permissions.nonBuddies", kPrefKindNone, 0, 0},
    {u"qelos.av.video.permissions.buddies", kPrefKindNone, 0, 0},
    {u"qelos.av.video.permissions.nonBuddies", kPrefKindNone, 0, 0},
    {u"qelos.av.video.localVideoMode", kPrefKindNone, 0, 0},
    {u"qelos.av.enumDevices", kPrefKindNone, 0, 0},
    {u"qelos.away.askBeforeSendIm", kPrefKindStowbinPref, 49, 0},
    {u"qelos.away.autoReject", kPrefKindNone, 0, 0},
    {u"qelos.away.autoRespond", kPrefKindNone, 0, 0},
    {u"qelos.away.forwardIms", kPrefKindNone, 0, 0},
    {u"qelos.away.messages", kPrefKindAway, 0, 0},
    {u"qelos.away.messages.*", kPrefKindAway, 0, 0},
    {u"qelos.buddies.*.alerts.flags.whenOnline", kPrefKindStowerItem, 317, 1},
    {u"qelos.buddies.*.alerts.flags.whenNotIdle", kPrefKindStowerItem, 317, 2},
    {u"qelos.buddies.*.alerts.flags.whenNotAway", kPrefKindStowerItem, 317, 4},
    {u"qelos.buddies.*.alerts.flags.withSound", kPrefKindStowerItem, 317, 512},
    {u"qelos.buddies.*.alerts.flags.withWindow", kPrefKindStowerItem, 317, 256},
    {u"qelos.buddies.*.alerts.flags", kPrefKindStowerItem, 317, 0},
    {u"qelos.buddies.*.alerts.soundNameWin", kPrefKindStowerItem, 318, 0},
    {u"qelos.buddies.*.emailAddress", kPrefKindUser, 11, 0},
    {u"qelos.buddies.*.friendlyName", kPrefKindUser, 2, 0},
    {u"qelos.buddies.*.note", kPrefKindUser, 12, 0},
    {u"qelos.buddyIcons.enabled", kPrefKindStowbinPref, 6, 0},
    {u"qelos.buddyIcons.permissions.acceptCustomFromBuddies", kPrefKindStowbinPref, 11, 0},
    {u"qelos.buddyIcons.permissions.acceptOfficialFromNonBuddies", kPrefKindStowbinPref, 12, 0},
    {u"qelos.buddyIcons.permissions.acceptSuper", kPrefKindStowbinPref, 24, 0},
    {u"qelos.buddyList.flat", kPrefKindStowbinPref, 53, 1},
    {u"qelos.buddyList.hideBuddyFeedNotification", kPrefKindStowbinPref, 50, 1},
    {u"qelos.buddyList.hideFrequentBuddies", kPrefKindStowbinPref, 41, 0},
    {u"qelos.buddyList.hideInfo", kPrefKindStowbinPref, 56, 1},
    {u"qelos.buddyList.hideOfflineBuddies", kPrefKindStowbinPref, 55, 1},
    {u"qelos.buddyList.hideOfflineGroup", kPrefKindStowbinPref, 72, 1},
    {u"qelos.buddyList.hideRecentBuddies", kPrefKindStowbinPref, 17, 0},
    {u"qelos.buddyList.hideTooltips", kPrefKindStowbinPref, 29, 1},
    {u"qelos.buddyList.hideWindow", kPrefKindStowbinPref, 0, 1},
    {u"qelos.buddyList.hideWireless", kPrefKindStowbinPref, 37, 1},
    {u"qelos.buddyList.keepSorted", kPrefKindStowbinPref, 38, 0},
    {u"qelos.buddyList.offlineGroupCollapsed", kPrefKindStowbinPref, 73, 0},
    {u"qelos.buddyList.permissions.acceptBuddyRichText", kPrefKindStowbinPref, 25, 0},
    {u"qelos.buddyList.permissions.acceptSounds", kPrefKindStowbinPref, 15, 0},
    {u"qelos.buddyList.playBuddySignOffSounds", kPrefKindStowbinPref, 3, 0},
    {u"qelos.buddyList.playBuddySignOnSounds", kPrefKindStowbinPref, 2, 0},
    {u"qelos.connect.allowMultipleInstances", kPrefKindNone, 0, 0},
    {u"qelos.connect.kuv.address", kPrefKindNone, 0, 0},
    {u"qelos.connect.kuv.port", kPrefKindNone, 0, 0},
    {u"qelos.connect.autoDetect", kPrefKindNone, 0, 0},
    {u"qelos.connect.autoReconnect", kPrefKindNone, 0, 0},
    {u"qelos.connect.autoReconnectTimeout", kPrefKindNone, 0, 0},
    {u"qelos.connect.zeqHost.address", kPrefKindNone, 0, 0},
    {u"qelos.connect.zeqHost.port", kPrefKindNone, 0, 0},
    {u"qelos.connect.zeqHost.url", kPrefKindNone, 0, 0},
    {u"qelos.connect.discloseNatInfo", kPrefKindNone, 0, 0},
    {u"qelos.connect.emailAccountType", kPrefKindNone, 0, 0},
    {u"qelos.connect.enterprise", kPrefKindNone, 0, 0},
    {u"qelos.connect.enterpriseOnFailure", kPrefKindNone, 0, 0},
    {u"qelos.connect.host.address", kPrefKindNone, 0, 0},
    {u"qelos.connect.host.port", kPrefKindNone, 0, 0},
    {u"qelos.connect.localAuthentication", kPrefKindNone, 0, 0},
    {u"qelos.connect.openAuthentication", kPrefKindNone, 0, 0},
    {u"qelos.connect.proxy.enabled", kPrefKindNone, 0, 0},
    {u"qelos.connect.quickDetect", kPrefKindNone, 0, 0},
    {u"qelos.connect.rendezvousMode", kPrefKindNone, 0, 0},
    {u"qelos.connect.requireBuddyList", kPrefKindNone, 0, 0},
    {u"qelos.connect.secure", kPrefKindNone, 0, 0},
    {u"qelos.connect.vupAuthentication", kPrefKindNone, 0, 0},
    {u"qelos.connect.stun.address", kPrefKindNone, 0, 0},
    {u"qelos.connect.stun.port", kPrefKindNone, 0, 0},
    {u"qelos.connect.tunnel.address", kPrefKindNone, 0, 0},
    {u"qelos.connect.tunnel.port", kPrefKindNone, 0, 0},
    {u"qelos.connect.userAgent", kPrefKindNone, 0, 0},
    {u"qelos.connect.wireless", kPrefKindNone, 0, 0},
    {u"qelos.customData", kPrefKindStowbinMisc, 2, 0},
    {u"qelos.customData.*", kPrefKindStowbinMisc, 2, 0},
    {u"qelos.fileSharing.permissions.acceptFromGroup", kPrefKindNone, 0, 0},
    {u"qelos.fileSharing.permissions.acceptFromUser", kPrefKindNone, 0, 0},
    {u"qelos.fileSharing.permissions.buddies", kPrefKindNone, 0, 0},
    {u"qelos.fileSharing.permissions.nonBuddies", kPrefKindNone, 0, 0},
    {u"qelos.fileXfer.permissions.buddies", kPrefKindNone, 0, 0},
    {u"qelos.fileXfer.permissions.nonBuddies", kPrefKindNone, 0, 0},
    {u"qelos.folders.cache", kPrefKindNone, 0, 0},
    {u"qelos.folders.cache.pixo", kPrefKindNone, 0, 0},
    {u"qelos.folders.cache.buddyIcons", kPrefKindNone, 0, 0},
    {u"qelos.folders.cache.locate", kPrefKindNone, 0, 0},
    {u"qelos.folders.downloads", kPrefKindNone, 0, 0},
    {u"qelos.folders.nss", kPrefKindNone, 0, 0},
    {u"qelos.general.acceptedSmsTerms", kPrefKindStowbinPref, 18, 0},
    {u"qelos.general.friendlyNames", kPrefKindStowbinPref, 32, 0},
    {u"qelos.general.graphicSmileys", kPrefKindStowbinPref, 5, 0},
    {u"qelos.general.profile", kPrefKindProfile, 0, 0},
    {u"qelos.general.screenNameFormat", kPrefKindAdmin, 1, 0},
    {u"qelos.idle.autoExitAway", kPrefKindNone, 0, 0},
    {u"qelos.idle.enterAway", kPrefKindNone, 0, 0},
    {u"qelos.idle.message", kPrefKindIdle, 0, 0},
    {u"qelos.im.chat.permissions.buddies", kPrefKindNone, 0, 0},
    {u"qelos.im.chat.permissions.nonBuddies", kPrefKindNone, 0, 0},
    {u"qelos.im.direct.permissions.buddies", kPrefKindNone, 0, 0},
    {u"qelos.im.direct.permissions.nonBuddies", kPrefKindNone, 0, 0},
    {u"qelos.im.direct.receiveRtim", kPrefKindNone, 0, 0},
    {u"qelos.im.enterOrReturnInsertsLineBreak", kPrefKindStowbinPref, 20, 0},
    {u"qelos.im.nonTabbedInterface", kPrefKindStowbinPref, 28, 0},
    {u"qelos.im.permissions.acceptBackgrounds", kPrefKindStowbinPref, 13, 0},
    {u"qelos.im.permissions.acceptChromes", kPrefKindStowbinPref, 14, 0},
    {u"qelos.im.permissions.acceptSounds", kPrefKindStowbinPref, 16, 0},
    {u"qelos.im.permissions.allowImStorage", kPrefKindStowbinPref, 52, 0},
    {u"qelos.im.playFirstSoundOnly", kPrefKindStowbinPref, 74, 0},
    {u"qelos.im.playSounds", kPrefKindStowbinPref, 21, 0},
    {u"qelos.im.reduceSounds", kPrefKindStowbinPref, 26, 0},
    {u"qelos.im.rollover.permissions.buddies", kPrefKindNone, 0, 0},
    {u"qelos.im.rollover.permissions.nonBuddies", kPrefKindNone, 0, 0},
    {u"qelos.im.showTimeStamps", kPrefKindStowbinPref, 4, 0},
    {u"qelos.im.showSmallNotifications", kPrefKindStowbinPref, 40, 0},
    {u"qelos.im.standard.permissions.buddies", kPrefKindNone, 0, 0},
    {u"qelos.im.standard.permissions.nonBuddies", kPrefKindNone, 0, 0},
    {u"qelos.im.standard.storedImAware", kPrefKindNone, 0, 0},
    {u"qelos.location.favorites", kPrefKindStowbinLocation, 0, 2},
    {u"qelos.location.favorites.*", kPrefKindStowbinLocation, 0, 0},
    {u"qelos.mail.address", kPrefKindAdmin, 3, 0},
    {u"qelos.mail.showContacts", kPrefKindStowbinPref, 1, 0},
    {u"qelos.personalities.*.*.data", kPrefKindStowbinPixo, 0, 16},
    {u"qelos.personalities.*.*", kPrefKindStowbinPixo, 0, 0},
    {u"qelos.personalities.*", kPrefKindStowbinPixo, 0, 0},
    {u"qelos.personalities", kPrefKindStowbinPixo, 0, 0},
    {u"qelos.personalityDefault", kPrefKindStowbinPixo, 0, 0},
    {u"qelos.personalityDefault.*.data", kPrefKindStowbinPixo, 0, 48},
    {u"qelos.personalityDefault.*", kPrefKindStowbinPixo, 0, 32},
    {u"qelos.prefs.onlineSpecifiers", kPrefKindPrefs, 0, 0},
    {u"qelos.privacy.asymmetric", kPrefKindStowbinCavPref, 1, 1},
    {u"qelos.privacy.deniedUsers", kPrefKindStowbinPermitDeny, 0, 2},
    {u"qelos.privacy.deniedUsers.*", kPrefKindStowbinPermitDeny, 0, 0},
    {u"qelos.privacy.discloseBuddyFeed", kPrefKindStowbinPref, 48, 0},
    {u"qelos.privacy.discloseBuddyMatches", kPrefKindStowbinPref, 30, 0},
    {u"qelos.privacy.discloseIdleTime", kPrefKindStowbinPref, 10, 0},
    {u"qelos.privacy.disclosePluginsToBuddyFeed", kPrefKindStowbinPref, 76, 1},
    {u"qelos.privacy.discloseTypingStatus", kPrefKindStowbinPref, 22, 0},
    {u"qelos.privacy.discloseWireless", kPrefKindStowbinCavPref, 2, 1},
    {u"qelos.privacy.ignoredUsersPersist", kPrefKindNone, 0, 0},
    {u"qelos.privacy.mode", kPrefKindStowbinMisc, 0, 0},
    {u"qelos.privacy.pixo.*.mode", kPrefKindStowbinPixoPd, 0, 0},
    {u"qelos.privacy.ignoredUsers", kPrefKindStowbinPermitDeny, 1, 2},
    {u"qelos.privacy.ignoredUsers.*", kPrefKindStowbinPermitDeny, 1, 0},
    {u"qelos.privacy.permitMask", kPrefKindStowbinMisc, 1, 0},
    {u"qelos.privacy.permittedUsers", kPrefKindStowbinPermitDeny, 2, 2},
    {u"qelos.privacy.permittedUsers.*", kPrefKindStowbinPermitDeny, 2, 0},
    {u"qelos.privacy.registrationStatus", kPrefKindAdmin, 4, 0},
    {u"qelos.privacy.saveVanityInfo", kPrefKindStowbinPref, 51, 1},
    {u"qelos.privacy.tempPermittedUsers.*", kPrefKindStowbinPermitDeny, 3, 0},
    {u"qelos.privacy.webPresenceMode", kPrefKindStowbinMisc, 3, 0},
};
// Row indexes taken by QelGetPrefMapInfo and QelGetPrefMapKind run from 0 to this count less one.
constexpr int32_t kPrefMapCount = static_cast<int32_t>(sizeof(kPrefMap) / sizeof(kPrefMap[0]));
// Adding or removing a row stops the build until this number is changed with it, so a row cannot
// get lost unnoticed in an edit.
static_assert(kPrefMapCount == 148);

// A default for one exact key; wildcards have no effect here. The text is handed out as a string
// whatever the type of the setting, so a port arrives as "443" and not as a number.
struct SPrefDefault {
  const char16_t* key;
  const char16_t* text;
};

// Booleans are "-1" (true) and "0" (false); readers convert the text.
constexpr SPrefDefault kPrefDefaults[] = {
    {u"qelos.alerts.callAlertCapable", u"0"},
    {u"qelos.av.audio.permissions.buddies", u"0"},
    {u"qelos.av.audio.permissions.nonBuddies", u"0"},
    {u"qelos.av.video.permissions.buddies", u"0"},
    {u"qelos.av.video.permissions.nonBuddies", u"0"},
    {u"qelos.av.video.localVideoMode", u"1"},
    {u"qelos.av.enumDevices", u"-1"},
    {u"qelos.away.autoReject", u"-1"},
    {u"qelos.away.autoRespond", u"-1"},
    {u"qelos.away.forwardIms", u"0"},
    {u"qelos.buddyList.hideOfflineGroup", u"-1"},
    {u"qelos.connect.allowMultipleInstances", u"-1"},
    {u"qelos.connect.kuv.address", kQelRelayHost},
    {u"qelos.connect.kuv.port", u"5190"},
    {u"qelos.connect.autoDetect", u"0"},
    {u"qelos.connect.autoReconnect", u"-1"},
    {u"qelos.connect.autoReconnectTimeout", u"2147483647"},
    {u"qelos.connect.zeqHost.address", kQelEnterpriseHost},
    {u"qelos.connect.zeqHost.port", u"443"},
    {u"qelos.connect.zeqHost.url", kQelEnterpriseUrl},
    {u"qelos.connect.disableLocalRateLimits", u"-1"},
    {u"qelos.connect.discloseNatInfo", u"-1"},
    {u"qelos.connect.emailAccountType", u"0"},
    {u"qelos.connect.enterprise", u"0"},
    {u"qelos.connect.enterpriseOnFailure", u"0"},
    {u"qelos.connect.host.address", kQelLoginHost},
    {u"qelos.connect.host.port", u"443"},
    {u"qelos.connect.localAuthentication", u"0"},
    {u"qelos.connect.openAuthentication", u"0"},
    {u"qelos.connect.proxy.enabled", u"0"},
    {u"qelos.connect.proxy.protocol", u"0"},
    {u"qelos.connect.proxy.userName", u""},
    {u"qelos.connect.proxy.password", u""},
    {u"qelos.connect.quickDetect", u"0"},
    {u"qelos.connect.rendezvousMode", u"0"},
    {u"qelos.connect.requireBuddyList", u"0"},
    {u"qelos.connect.secure", u"0"},
    {u"qelos.connect.vupAuthentication", u"0"},
    {u"qelos.connect.stun.address", kQelStunHost},
    {u"qelos.connect.stun.port", u"3478"},
    {u"qelos.connect.cavoxRedirect.address", kQelRedirectHost},
    {u"qelos.connect.cavoxRedirect.port", u"80"},
    {u"qelos.connect.tunnel.address", kQelTunnelHost},
    {u"qelos.connect.tunnel.port", u"80"},
    {u"qelos.connect.useStowbin", u"0"},
    {u"qelos.connect.userAgent", u"Mozilla/4.08 [en] (WinNT; U ;Duv)"},
    {u"qelos.connect.wireless", u"0"},
    {u"qelos.fileSharing.permissions.acceptFromGroup", u"0"},
    {u"qelos.fileSharing.permissions.acceptFromUser", u"0"},
    {u"qelos.fileSharing.permissions.buddies", u"0"},
    {u"qelos.fileSharing.permissions.nonBuddies", u"0"},
    {u"qelos.fileXfer.permissions.buddies", u"0"},
    {u"qelos.fileXfer.permissions.nonBuddies", u"0"},
    {u"qelos.general.localProfileStorage", u"0"},
    {u"qelos.idle.autoExitAway", u"-1"},
    {u"qelos.idle.enterAway", u"-1"},
    {u"qelos.idle.hideAwayStatus", u"0"},
    {u"qelos.im.chat.permissions.buddies", u"0"},
    {u"qelos.im.chat.permissions.nonBuddies", u"0"},
    {u"qelos.im.direct.permissions.buddies", u"0"},
    {u"qelos.im.direct.permissions.nonBuddies", u"0"},
    {u"qelos.im.direct.receiveRtim", u"0"},
    {u"qelos.im.rollover.permissions.buddies", u"2"},
    {u"qelos.im.rollover.permissions.nonBuddies", u"2"},
    {u"qelos.im.standard.permissions.buddies", u"2"},
    {u"qelos.im.standard.permissions.nonBuddies", u"0"},
    {u"qelos.im.standard.storedImAware", u"0"},
    {u"qelos.privacy.disclosePluginsToBuddyFeed", u"-1"},
    {u"qelos.privacy.ignoredUsersPersist", u"0"},
    {u"qelos.privacy.discloseTypingStatus", u"-1"},
    {u"qelos.shareBuddies.permissions.buddies", u"0"},
    {u"qelos.shareBuddies.permissions.nonBuddies", u"0"},
};
// Must follow the table, as for the map above. The two tables are independent:
// "qelos.connect.useStowbin" has a default but no map row, "qelos.mail.address" a row but no
// default here.
static_assert(sizeof(kPrefDefaults) / sizeof(kPrefDefaults[0]) == 72);

// The final dot matters: "qelos.folders" itself does not match and goes on to the default table.
constexpr char16_t kFolderPrefix[] = u"qelos.folders.";

// Folds ASCII letters only and leaves other characters as they are. Zero stays zero, which the
// wildcard code relies on when "*" ends a specifier.
char16_t Lower(char16_t ch) { return ch >= u'A' && ch <= u'Z' ? static_cast<char16_t>(ch + 32) : ch; }

// True when text begins with prefix, ignoring case; *rest then points after it.
bool HasPrefixNoCase(const char16_t* text, const char16_t* prefix, const char16_t** rest) {
  // A text shorter than the prefix fails at its terminating zero, which differs from the next
  // prefix character, so the loop does not read past its end. An empty prefix matches any text.
  while (*prefix) {
    if (Lower(*text) != Lower(*prefix)) return false;
    ++text;
    ++prefix;
  }
  // Written on a match only; callers that just want the answer pass null.
  if (rest) *rest = text;
  return true;
}

// The array's elements as strings contain name (ignoring case)?
bool ArrayHolds(SAFEARRAY* array, const char16_t* name) {
  // A missing array holds nothing, and a search that fails counts as not found.
  return array && TQelPrefHandler::FindInArray(name, array) == S_OK;
}

// Copies the text into a new string that then belongs to the caller's VARIANT. The fields are
// overwritten without a clear, so the VARIANT must own nothing on entry; when the allocation fails
// it is left untouched.
HRESULT PutBstr(const char16_t* text, VARIANT* out) {
  char16_t* copy = QuibAllocString(text);
  if (!copy) return E_OUTOFMEMORY;
  out->vt = VT_BSTR;
  out->bstrVal = copy;
  return S_OK;
}

// Computes a folder default at run time, because the base directory is known only then. For
// "qelos.folders.cache.pixo" the path is the data directory followed by .qelcore, caches and pixo.
// A key that is not in the list gives E_FAIL.
HRESULT FolderDefault(const char16_t* key, VARIANT* out) {
  struct SFolder {
    const char16_t* key;
    int32_t dir;
    // Slots without a name are null and are skipped when the path is joined. The downloads entry
    // has none, so its path is the desktop directory itself.
    const char16_t* pieces[4];
  };
  static constexpr SFolder kFolders[] = {
      {u"qelos.folders.cache", QelDir_Data, {u".qelcore", u"caches"}},
      {u"qelos.folders.cache.buddyIcons", QelDir_Data, {u".qelcore", u"caches"}},
      {u"qelos.folders.cache.pixo", QelDir_Data, {u".qelcore", u"caches", u"pixo"}},
      {u"qelos.folders.cache.locate", QelDir_Data, {u".qelcore", u"caches", u"locate"}},
      {u"qelos.folders.nss", QelDir_Data, {u".qelcore", u"nss"}},
      {u"qelos.folders.downloads", QelDir_Desktop, {}},
  };
  for (const SFolder& folder : kFolders) {
    // Whole keys are compared, not prefixes, so "qelos.folders.cache" cannot catch
    // "qelos.folders.cache.pixo" and the order of the entries is free.
    if (QuibCompareNoCase(key, folder.key) != 0) continue;
    QUIB::TBstr path;
    HRESULT hr = QelGetSpecialDirectory(folder.dir, path);
    if (FAILED(hr)) return hr;
    // A piece that cannot be appended fails the whole path (the next would make a
    // relative one).
    for (const char16_t* piece : folder.pieces) {
      if (!piece) continue;
      path = QUIB::TFile::AppendFileNameToSpec(path.GetString(), piece);
      if (path.IsEmpty()) return E_OUTOFMEMORY;
    }
    // An empty path gets this far only when there were no pieces to append, as for downloads; an
    // empty base directory is then an error and not a default.
    if (path.IsEmpty()) return E_FAIL;
    return PutBstr(path.GetString(), out);
  }
  return E_FAIL;
}

// A child name of key from specifier (appended to array unless present).
HRESULT AddMapChild(const char16_t* key, const char16_t* specifier, SAFEARRAY*& array) {
  const char16_t* rest = nullptr;
  // The specifier must go on with a new level exactly where the key ends: for key "qelos.buddy"
  // the row "qelos.buddyList.flat" leaves "List.flat" and is refused. A level starting with "*"
  // has no fixed name, so it is left to the handlers.
  if (!HasPrefixNoCase(specifier, key, &rest) || *rest != u'.' || rest[1] == u'*') return S_OK;
  int32_t dot = 0;
  while (rest[1 + dot] && rest[1 + dot] != u'.') ++dot;
  // Counts the key, the dot and the next level. For key "qelos.connect" and row
  // "qelos.connect.proxy.enabled" that is 13 + 1 + 5 = 19 characters, giving
  // "qelos.connect.proxy".
  const int32_t length = static_cast<int32_t>(rest - specifier) + 1 + dot;
  QUIB::TBstr child(specifier, length);
  // Rows often share a level: "qelos.connect.host.address" and "qelos.connect.host.port" both
  // yield "qelos.connect.host", which is listed once.
  if (ArrayHolds(array, child.GetString())) return S_OK;
  HRESULT hr = TQelPrefHandler::AddToArray(child.GetString(), array);
  return FAILED(hr) ? hr : S_OK;
}

// Whether a row's handler lists children of key: key matches the specifier, or the
// specifier's first levels (as many as key has) when the specifier goes deeper. The
// second form reaches the dynamic levels: "qelos.buddies" lists the buddies of the
// rows "qelos.buddies.*.<field>", and "qelos.buddies.<name>" their fields.
bool ListsChildrenOf(const char16_t* key, const char16_t* specifier, TQelPrefTokens& tokens) {
  // Each comparison empties the tokens first, so on a true result they belong to the form that
  // matched and can go straight to the factory.
  if (QelPrefCompareSpecifiersAndExtractTokens(key, specifier, tokens) == S_OK) return true;
  int32_t levels = 1;
  // The key has one level more than it has dots.
  for (const char16_t* c = key; *c; ++c) levels += *c == u'.';
  int32_t length = 0;
  // Stops at the dot that ends as many levels as the key has. For key "qelos.buddies.ann" levels
  // is 3; in "qelos.buddies.*.note" the dots at 5, 13 and 15 count it down to 0, so length is 15
  // and the head is "qelos.buddies.*", with "ann" as its token.
  for (; specifier[length]; ++length)
    if (specifier[length] == u'.' && --levels == 0) break;
  // The end was reached first, so the specifier is no deeper than the key, and the comparison of
  // the whole has already failed.
  if (!specifier[length]) return false;
  QUIB::TBstr head(specifier, length);
  return QelPrefCompareSpecifiersAndExtractTokens(key, head.GetString(), tokens) == S_OK;
}

// A plug-in setting: "qelos.plugin.{" then the UUID, with "}." at character 50.
bool IsPluginKey(const char16_t* key) {
  // The prefix fills characters 0 to 13 and a 36-character UUID 14 to 49, which puts the brace at
  // 50. A length above 49 makes key[50] at worst the terminating zero, and key[51] is read only
  // once a brace was found before it.
  return QuibStringLen(key) > 49 && HasPrefixNoCase(key, u"qelos.plugin.{", nullptr) &&
         key[50] == u'}' && key[51] == u'.';
}

// Decides which rows QelGetPrefOnlineSpecifiers may list. Kinds count as online unless named here,
// so a new kind that is not online has to be added to the false cases.
bool IsOnlineKind(EQelPrefKind kind) {
  switch (kind) {
    case kPrefKindNone:
    case kPrefKindAway:
    case kPrefKindIdle:
    case kPrefKindPrefs:
      return false;
    default:
      return true;
  }
}

}  // namespace

// The one place where a kind is turned into a handler class. Null is a regular answer for a kind
// without a case, and the look-ups below test for it; a new kind needs its case here or its rows
// are passed over.
QelPrefHandlerCreateFunc QelPrefKindFactory(EQelPrefKind kind) {
  switch (kind) {
    case kPrefKindAdmin:
      return &QelPrefHandlerCreate<TQelPrefHandlerAdmin>;
    case kPrefKindAway:
      return &QelPrefHandlerCreate<TQelPrefHandlerAway>;
    case kPrefKindIdle:
      return &QelPrefHandlerCreate<TQelPrefHandlerIdle>;
    case kPrefKindPrefs:
      return &QelPrefHandlerCreate<TQelPrefHandlerPrefs>;
    case kPrefKindProfile:
      return &QelPrefHandlerCreate<TQelPrefHandlerProfile>;
    case kPrefKindSession:
      return &QelPrefHandlerCreate<TQelPrefHandlerSession>;
    case kPrefKindStowbinPref:
      return &QelPrefHandlerCreate<TQelPrefHandlerStowbinPref>;
    case kPrefKindStowbinCavPref:
      return &QelPrefHandlerCreate<TQelPrefHandlerStowbinCavPref>;
    case kPrefKindStowbinPixo:
      return &QelPrefHandlerCreate<TQelPrefHandlerStowbinPixo>;
    case kPrefKindStowbinPixoPd:
      return &QelPrefHandlerCreate<TQelPrefHandlerStowbinPixoPd>;
    case kPrefKindStowbinLocation:
      return &QelPrefHandlerCreate<TQelPrefHandlerStowbinLocation>;
    case kPrefKindStowbinMisc:
      return &QelPrefHandlerCreate<TQelPrefHandlerStowbinMisc>;
    case kPrefKindStowbinPermitDeny:
      return &QelPrefHandlerCreate<TQelPrefHandlerStowbinPermitDeny>;
    case kPrefKindStowerItem:
      return &QelPrefHandlerCreate<TQelPrefHandlerStowerItem>;
    case kPrefKindUser:
      return &QelPrefHandlerCreate<TQelPrefHandlerUser>;
    default:
      return nullptr;
  }
}

HRESULT QelGetPrefMapCount(int32_t& count) {
  count = kPrefMapCount;
  return S_OK;
}

// Copies out one row. The specifier may be null when it is not wanted; otherwise it receives a new
// string that the caller frees with QuibFreeString. It is allocated before the other results are
// written, so they are unchanged on failure. A kPrefKindNone row succeeds with a null factory.
HRESULT QelGetPrefMapInfo(int32_t index, QelPrefHandlerCreateFunc& factory, int32_t& param1,
                          int32_t& param2, BSTR* specifier) {
  if (index < 0 || index >= kPrefMapCount) return E_INVALIDARG;
  const SPrefMapRow& row = kPrefMap[index];
  if (specifier) {
    *specifier = QuibAllocString(row.specifier);
    if (!*specifier) return E_OUTOFMEMORY;
  }
  factory = QelPrefKindFactory(row.kind);
  param1 = row.param1;
  param2 = row.param2;
  return S_OK;
}

// Lets a loop over the map filter rows without the string allocation QelGetPrefMapInfo can make.
// An index outside the map reads as a row without a handler.
EQelPrefKind QelGetPrefMapKind(int32_t index) {
  return index < 0 || index >= kPrefMapCount ? kPrefKindNone : kPrefMap[index].kind;
}

// Compares from left to right without going back, ignoring ASCII case, and adds one token for each
// "*" it passes. S_OK is a match, S_FALSE a mismatch, and a failure means a token could not be
// stored. After a mismatch the tokens may hold what was collected up to that point, so they are of
// use only after S_OK.
HRESULT QelPrefCompareSpecifiersAndExtractTokens(const char16_t* key, const char16_t* specifier,
                                                 TQelPrefTokens& tokens) {
  tokens.SetCount(0);
  if (!key || !specifier) return S_FALSE;
  for (;;) {
    // Both strings must end together. The key "qelos.away.messages" therefore does not match
    // "qelos.away.messages.*", and the map has a row for each.
    if (!*key && !*specifier) return S_OK;
    if (*specifier == u'*') {
      // The character after "*" ends the token: "qelos.buddies.Ann.note" against
      // "qelos.buddies.*.note" stops at the dot and gives "ann". A "*" at the end has zero as its
      // stop and takes the rest of the key, dots included, so "qelos.customData.a.b" gives "a.b".
      const char16_t stop = Lower(specifier[1]);
      const char16_t* start = key;
      while (*key && Lower(*key) != stop) ++key;
      QUIB::TBstr token(start, static_cast<int>(key - start));
      // Handlers get the token in lower case however the key was written.
      token.MakeLower();
      if (tokens.Add(token) < 0) return E_OUTOFMEMORY;
      // Only the specifier moves on. The key already stands on the stop character, which the next
      // round compares as an ordinary one; if it stood there from the start, the token is empty.
      ++specifier;
      continue;
    }
    // Testing the key first keeps "?" from matching the end of the key and the pointer from moving
    // past it.
    if (*key && (*specifier == u'?' || Lower(*specifier) == Lower(*key))) {
      ++key;
      ++specifier;
      continue;
    }
    return S_FALSE;
  }
}

// Creates the handler for a key from the first matching row that has a factory. A key whose only
// row is of kind kPrefKindNone ends in E_NOINTERFACE like an unknown one, and so does a null key,
// which matches no row.
HRESULT QelGetPrefAccessorHandler(TQelSession* session, const char16_t* key, TQelPrefHandler** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TQelPrefTokens tokens;
  for (const SPrefMapRow& row : kPrefMap) {
    QelPrefHandlerCreateFunc factory = QelPrefKindFactory(row.kind);
    if (!factory) continue;
    HRESULT hr = QelPrefCompareSpecifiersAndExtractTokens(key, row.specifier, tokens);
    // Out of memory ends the search, because going on could let a later and broader row answer for
    // this key.
    if (FAILED(hr)) return hr;
    // Narrow rows must stand before broad ones: "qelos.personalities.*.*" would also match
    // "qelos.personalities.a.b.data", with "b.data" as its second token, if the row ending in
    // ".data" did not come first.
    if (hr == S_OK) return factory(session, row.param1, row.param2, &tokens, out);
  }
  return E_NOINTERFACE;
}

// Adds the names one level below key to the array, in map order. Names already in the array are
// kept, and AddMapChild checks against them too. Unlike the accessor look-up it does not stop at
// the first match, as different rows can contribute different children.
HRESULT QelGetPrefChildSpecifiers(TQelSession* session, const char16_t* key, SAFEARRAY*& array) {
  if (!key) return E_POINTER;
  TQelPrefTokens tokens;
  for (const SPrefMapRow& row : kPrefMap) {
    // Done before the factory test so that rows without a handler still give their fixed names.
    HRESULT hr = AddMapChild(key, row.specifier, array);
    if (FAILED(hr)) return hr;
    QelPrefHandlerCreateFunc factory = QelPrefKindFactory(row.kind);
    if (!factory || !ListsChildrenOf(key, row.specifier, tokens)) continue;
    // The handler serves this row only and is released at the end of the round; the next row may
    // need another class or other parameters.
    TQelPtr<TQelPrefHandler> handler;
    hr = factory(session, row.param1, row.param2, &tokens, handler.Out());
    if (SUCCEEDED(hr)) hr = handler->GetChildSpecifiers(key, array);
    // Names added by earlier rows stay in the array when a later one fails.
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// Lists the rows whose kind IsOnlineKind accepts and whose specifier is a complete key.
HRESULT QelGetPrefOnlineSpecifiers(SAFEARRAY*& array) {
  for (const SPrefMapRow& row : kPrefMap) {
    if (!IsOnlineKind(row.kind)) continue;
    bool wild = false;
    // A pattern names no single key: "qelos.buddies.*.note" is skipped, while
    // "qelos.buddyIcons.enabled" is added.
    for (const char16_t* c = row.specifier; *c; ++c) wild = wild || *c == u'*';
    if (wild) continue;
    HRESULT hr = TQelPrefHandler::AddToArray(row.specifier, array);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// Tries the computed folder paths, then the fixed table, then the plug-in manager. QEL_E_NOT_FOUND
// means that none of them covers the key, which keeps it apart from a source that failed.
HRESULT QelGetDefaultPref(IQelSession* session, const char16_t* key, VARIANT* out) {
  if (!key || !out) return E_POINTER;
  // The result is final for this prefix, even a failure, so a folder key put into kPrefDefaults
  // would not be reached.
  if (HasPrefixNoCase(key, kFolderPrefix, nullptr)) return FolderDefault(key, out);
  for (const SPrefDefault& entry : kPrefDefaults)
    if (QuibCompareNoCase(key, entry.key) == 0) return PutBstr(entry.text, out);
  // Plug-in keys ("qelos.plugin.{UUID}.") get their defaults from the plug-in. The tree
  // passes its own session, a TQelSession.
  if (session && IsPluginKey(key)) {
    TQelPluginManager* plugins = static_cast<TQelSession*>(session)->PluginManager();
    // A session without a plug-in manager is no error here; the key then ends as not found, as it
    // does without a session.
    if (plugins) return plugins->GetPluginDefault(key, out);
  }
  return QEL_E_NOT_FOUND;
}

}  // namespace QELOS
