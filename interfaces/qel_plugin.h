/* Host plug-ins: the session's plug-in manager (IQelPluginManager), the host's view of
 * one plug-in (IQelPluginInfo) and of its commands (IQelCommand), and what a plug-in
 * library implements: the entry points below and the plug-in object (IQelPlugin,
 * optionally IQelCommandTarget and IQelPreferencesHook). Usable from C and C++.
 *
 * A plug-in is a shared library in $HOME/qelos/plugins/, a regular file owned by the
 * user (or root) that group and others cannot write, in folders of the same kind. At
 * each sign-on the library is loaded (its initialisers run) and asked to describe
 * itself; its object is created only once the service's verdict, the plug-in's switch
 * "qelos.plugin.{UUID}.enabled" and "qelos.plugins.safeMode" allow it (no library is
 * loaded at all in safe mode).
 *
 * Rules for plug-in authors:
 * - Report the UUID in the braced upper-case form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX};
 *   another form is not taken.
 * - No C++ exception may leave an entry point or an interface call. One that does is
 *   answered as E_FAIL, and the plug-in is released and stays stopped until the
 *   next sign-on.
 * - A reference taken on the session or the information object in Startup must be
 *   released in Shutdown (or when the object goes): the session cannot end while a
 *   plug-in holds it.
 * - The library stays mapped until the process ends, so code it leaves behind (threads,
 *   callbacks) never runs from unmapped memory; it should still stop such work in
 *   Shutdown.
 *
 * Threads: the session's thread only; every call into a plug-in is made there.
 * Ownership: out-pointers receive a new reference or a new string (freed with
 * QelStringFree) or VARIANT (cleared with QelVarClear) owned by the caller; inputs stay
 * the caller's. */
#ifndef INTERFACES_QEL_PLUGIN_H
#define INTERFACES_QEL_PLUGIN_H

#include "interfaces/dispatch.h"
#include "interfaces/qel_session.h"
#include "interfaces/qel_types.h"
#include "interfaces/variant.h"

QEL_DEFINE_GUID(IID_IQelPluginManager, 0x48E17DED, 0x2FD6, 0x4AB8, 0xB9, 0x0D, 0xE2, 0xAA, 0xB3,
                0x27, 0x52, 0x82)
QEL_DEFINE_GUID(IID_IQelPluginInfo, 0x64AEC1B1, 0xE872, 0x4D44, 0xBC, 0xEB, 0x68, 0xAD, 0x77, 0x9A,
                0x0A, 0x5B)
QEL_DEFINE_GUID(IID_IQelCommand, 0xB73F3D5D, 0x96B9, 0x47F0, 0xA9, 0xA2, 0x16, 0x22, 0x73, 0xD3,
                0x80, 0x9A)
QEL_DEFINE_GUID(IID_IQelPlugin, 0x26A324D1, 0x53D9, 0x4249, 0x97, 0xE5, 0xF0, 0x1F, 0xA3, 0xBC,
                0x9A, 0x5F)
QEL_DEFINE_GUID(IID_IQelCommandTarget, 0xC4FC65C8, 0xBB34, 0x42D8, 0x80, 0x72, 0x75, 0x96, 0x42,
                0xC5, 0x56, 0xA9)
QEL_DEFINE_GUID(IID_IQelCommandTargetProxy, 0x1D714CAB, 0x0368, 0x4272, 0x89, 0x49, 0x4C, 0x53,
                0x94, 0xEC, 0xD8, 0x59)
/* The internal identity of the library's information objects (answered by no other). */
QEL_DEFINE_GUID(IID_TQelPluginInfo, 0xF838A503, 0x6454, 0x479C, 0x8B, 0xAA, 0x5E, 0x80, 0x52, 0xD2,
                0x7C, 0x9E)

#ifdef __cplusplus
struct IQelPluginInfo;
struct IQelCommand;
struct IQelCommandTargetProxy;
#else
typedef struct IQelPluginInfo IQelPluginInfo;
typedef struct IQelCommand IQelCommand;
typedef struct IQelCommandTargetProxy IQelCommandTargetProxy;
#endif

/* Properties of IQelPluginInfo (get_Property / put_Property; E_INVALIDARG for others). */
typedef enum QelPluginInfoProp {
  QelPluginInfoProp_Uuid = 0,
  QelPluginInfoProp_Name = 1,
  QelPluginInfoProp_Version = 2,
  QelPluginInfoProp_Description = 3,
  QelPluginInfoProp_Url = 4,
  QelPluginInfoProp_Vendor = 5,
  QelPluginInfoProp_VendorUrl = 6,
  QelPluginInfoProp_Reserved7 = 7, /* empty on this platform */
  QelPluginInfoProp_Reserved8 = 8, /* empty on this platform */
  QelPluginInfoProp_Kind = 9,      /* I4: 0 on this platform */
  QelPluginInfoProp_Enabled = 100, /* VT_BOOL; put writes the plug-in's switch */
  QelPluginInfoProp_Verdict = 101, /* I4: the service's verdict, E_FAIL until one */
  QelPluginInfoProp_ServerFlags = 102,
  QelPluginInfoProp_Started = 103,      /* VT_BOOL */
  QelPluginInfoProp_PluginObject = 104, /* VT_UNKNOWN; E_FAIL when not started */
  QelPluginInfoProp_ServerText1 = 105,
  QelPluginInfoProp_ServerText2 = 106,
  QelPluginInfoProp_ContentUrl = 107,
  QelPluginInfoProp_PluginUrl = 108,
  QelPluginInfoProp_SettingsUrl = 109,
  QelPluginInfoProp_AboutUrl = 110,
  QelPluginInfoProp_Commands = 200, /* VT_ARRAY of VT_DISPATCH IQelCommand */
  QelPluginInfoProp_HostData = 300  /* VT_ARRAY|VT_VARIANT kept for the host */
} QelPluginInfoProp;

/* Properties of IQelCommand. */
typedef enum QelCommandProp {
  QelCommandProp_Id = 0, /* I4, read only */
  QelCommandProp_Text1 = 1,
  QelCommandProp_Text2 = 2,
  QelCommandProp_Flags = 3, /* VT_UI4 */
  QelCommandProp_Value = 4  /* I4 */
} QelCommandProp;

/* IQelPluginManager: the session's plug-ins. Dual: the IDispatch operations answer
 * E_NOTIMPL. Unknown UUIDs (compared exactly) answer E_FAIL.
 * - GetInstalledPlugins(out): VT_ARRAY|VT_VARIANT of VT_DISPATCH IQelPluginInfo.
 * - GetPluginByUuid(uuid, out), GetEnabledPlugins(out): the same array with VT_EMPTY
 *   in the places of disabled plug-ins.
 * - EnablePlugin(uuid), DisablePlugin(uuid): write the plug-in's switch; the plug-in
 *   starts or stops with the change.
 * - QueryCommandStatus(uuid, command, argument): 1 when the command is not available
 *   (status 0), else the query's result. ExecCommand(uuid, command, argument).
 * - put_CommandTargetProxy(proxy): kept. */
#define ZOLT_SELF IQelPluginManager
ZOLT_INTERFACE_(IQelPluginManager, IDispatch) {
  ZOLT_INHERIT(ZOLT_IDISPATCH_METHODS)
  ZOLT_METHOD(GetInstalledPlugins)(ZOLT_THIS_ VARIANT* plugins) ZOLT_PURE;
  ZOLT_METHOD(GetPluginByUuid)(ZOLT_THIS_ const char16_t* uuid, IQelPluginInfo** out) ZOLT_PURE;
  ZOLT_METHOD(GetEnabledPlugins)(ZOLT_THIS_ VARIANT* plugins) ZOLT_PURE;
  ZOLT_METHOD(EnablePlugin)(ZOLT_THIS_ const char16_t* uuid) ZOLT_PURE;
  ZOLT_METHOD(DisablePlugin)(ZOLT_THIS_ const char16_t* uuid) ZOLT_PURE;
  ZOLT_METHOD(QueryCommandStatus)(ZOLT_THIS_ const char16_t* uuid, int32_t command,
                                  VARIANT argument) ZOLT_PURE;
  ZOLT_METHOD(ExecCommand)(ZOLT_THIS_ const char16_t* uuid, int32_t command, VARIANT argument)
      ZOLT_PURE;
  ZOLT_METHOD(put_CommandTargetProxy)(ZOLT_THIS_ IQelCommandTargetProxy* proxy) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IQelPluginInfo: one installed plug-in. Dual.
 * - get_Uuid(out), get_Property(id, out), put_Property(id, value) (100 VT_BOOL, 300
 *   VT_ARRAY|VT_VARIANT; others E_INVALIDARG); a successful put fires event 400.
 * - GetCommandById(id, out): E_INVALIDARG for an unknown id.
 * - AddCommand(id, out optional): QEL_E_ALREADY_EXISTS when the id exists.
 * - RemoveCommand(id): 0, or 1 for an unknown id.
 * - GetParameter(name, out): QEL_E_NOT_FOUND when the plug-in has none of that name. */
#define ZOLT_SELF IQelPluginInfo
ZOLT_INTERFACE_(IQelPluginInfo, IDispatch) {
  ZOLT_INHERIT(ZOLT_IDISPATCH_METHODS)
  ZOLT_METHOD(get_Uuid)(ZOLT_THIS_ BSTR* out) ZOLT_PURE;
  ZOLT_METHOD(get_Property)(ZOLT_THIS_ QelPluginInfoProp id, VARIANT* out) ZOLT_PURE;
  ZOLT_METHOD(put_Property)(ZOLT_THIS_ QelPluginInfoProp id, VARIANT value) ZOLT_PURE;
  ZOLT_METHOD(GetCommandById)(ZOLT_THIS_ int32_t id, IQelCommand** out) ZOLT_PURE;
  ZOLT_METHOD(AddCommand)(ZOLT_THIS_ int32_t id, IQelCommand** out) ZOLT_PURE;
  ZOLT_METHOD(RemoveCommand)(ZOLT_THIS_ int32_t id) ZOLT_PURE;
  ZOLT_METHOD(GetParameter)(ZOLT_THIS_ const char16_t* name, VARIANT* out) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IQelCommand: one command of a plug-in. Dual. QueryStatus and Exec go to the plug-in's
 * command target with the command's id: an argument may be VT_EMPTY, VT_ARRAY|VT_VARIANT,
 * a BSTR (split at commas into an array of trimmed names) or a null VT_DISPATCH;
 * Exec also passes VT_NULL. E_UNEXPECTED once the plug-in has gone or is not started. */
#define ZOLT_SELF IQelCommand
ZOLT_INTERFACE_(IQelCommand, IDispatch) {
  ZOLT_INHERIT(ZOLT_IDISPATCH_METHODS)
  ZOLT_METHOD(get_Id)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(get_Property)(ZOLT_THIS_ QelCommandProp id, VARIANT* out) ZOLT_PURE;
  ZOLT_METHOD(put_Property)(ZOLT_THIS_ QelCommandProp id, VARIANT value) ZOLT_PURE;
  ZOLT_METHOD(QueryStatus)(ZOLT_THIS_ VARIANT argument, int16_t* status) ZOLT_PURE;
  ZOLT_METHOD(Exec)(ZOLT_THIS_ VARIANT argument) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IQelPlugin: implemented by the plug-in. Startup(session, information) is called once
 * when the plug-in may run (add commands there); Shutdown() when it stops: release
 * what Startup took. A failure of Startup leaves the plug-in stopped (its object is
 * released without Shutdown). */
#define ZOLT_SELF IQelPlugin
ZOLT_INTERFACE_(IQelPlugin, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Startup)(ZOLT_THIS_ IQelSession* session, IQelPluginInfo* info) ZOLT_PURE;
  ZOLT_METHOD(Shutdown)(ZOLT_THIS) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IQelCommandTarget: optional on the plug-in object. QueryStatus(command, argument,
 * out status: 0 not available); Exec(command, argument). Arguments are lent. */
#define ZOLT_SELF IQelCommandTarget
ZOLT_INTERFACE_(IQelCommandTarget, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(QueryStatus)(ZOLT_THIS_ int32_t command, VARIANT argument, int16_t* status)
      ZOLT_PURE;
  ZOLT_METHOD(Exec)(ZOLT_THIS_ int32_t command, VARIANT argument) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IQelCommandTargetProxy: given by the host and kept by the plug-in manager; this
 * release calls no operation of it. */
#define ZOLT_SELF IQelCommandTargetProxy
ZOLT_INTERFACE_(IQelCommandTargetProxy, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
};
#undef ZOLT_SELF

/* The entry points a plug-in library exports with C linkage, by these names. The string
 * ones fill a runtime string object (QUIB::TBstr of runtime/bstr.h, which a plug-in
 * links from libquib6) and answer a result; a failing one is not taken. GetPluginUuid is
 * required. CreateInstance(IID_IQelPlugin, out) makes the plug-in object. GetQelVersion
 * gives the client version the plug-in was built for; the library does not call it. */
#ifdef __cplusplus
namespace QUIB {
class TBstr;
}
typedef QUIB::TBstr QelPluginString;
#else
typedef struct QelPluginString QelPluginString; /* opaque to C */
#endif
typedef QelResult (*QelPluginStringEntry)(QelPluginString* out);
typedef QelResult (*QelPluginCreateInstanceEntry)(ZOLT_REF(GUID) iid, void** object);

/* The prototypes, for plug-in sources (the client library looks the names up). */
#define QEL_PLUGIN_EXPORT __attribute__((visibility("default")))
#ifndef QEL_BUILDING
#ifdef __cplusplus
extern "C" {
#endif
QEL_PLUGIN_EXPORT QelResult GetPluginUuid(QelPluginString* out);
QEL_PLUGIN_EXPORT QelResult GetPluginName(QelPluginString* out);
QEL_PLUGIN_EXPORT QelResult GetPluginVersion(QelPluginString* out);
QEL_PLUGIN_EXPORT QelResult GetPluginDesc(QelPluginString* out);
QEL_PLUGIN_EXPORT QelResult GetPluginUrl(QelPluginString* out);
QEL_PLUGIN_EXPORT QelResult GetPluginVendor(QelPluginString* out);
QEL_PLUGIN_EXPORT QelResult GetPluginVendorUrl(QelPluginString* out);
QEL_PLUGIN_EXPORT QelResult CreateInstance(ZOLT_REF(GUID) iid, void** object);
QEL_PLUGIN_EXPORT QelResult GetQelVersion(QelPluginString* out);
#ifdef __cplusplus
}
#endif
#endif /* QEL_BUILDING */

#endif /* INTERFACES_QEL_PLUGIN_H */
