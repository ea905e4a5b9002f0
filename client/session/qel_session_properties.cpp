// TQelSession's numbered properties (get_Property / put_Property): one table row per
// id, in id order, naming what a get reads and what a put does; the idle monitor's
// range (12 to 16), the own buddy-art items (10000 + t) and the private ids
// (0x70000000 on) follow the table. Also SetCredentials (id 41).
#include <string.h>

#include "client/conversations/qel_stored_im_manager.h"
#include "client/conversations/qel_user.h"
#include "client/session/qel_helpers.h"
#include "client/session/qel_idle_monitor.h"
#include "client/session/qel_instance.h"
#include "client/session/qel_plugin_manager.h"
#include "client/session/qel_session.h"
#include "client/session/qel_string_lists.h"
#include "client/session/qel_upgrade_info.h"
#include "interfaces/class_ids.h"
#include "interfaces/contacts_locate_manager.h"
#include "interfaces/contacts_stowbin.h"
#include "interfaces/dwem_api.h"
#include "interfaces/messaging_services.h"
#include "interfaces/qel_alerts.h"
#include "interfaces/net_buffer.h"
#include "interfaces/signon_authorizers.h"
#include "runtime/alloc_string.h"

namespace QELOS {

namespace {

// Own-item ids run from 10000 to 14095; the item type is the id less 10000, so 10010 means type
// 10.
constexpr int32_t kPixoPropertyBase = 10000;
constexpr int32_t kPixoTypes = 4096;
constexpr int32_t kPrivateFirst = 0x70000000;
// The authorizer that SetCredentials picks when none has been chosen.
constexpr int32_t kTicketAuthorizerIndex = 4;
// The type of the VARIANT that hands out the kept private value.
constexpr VARTYPE kPrivateValueType = 29;

// This and the setters below overwrite the VARIANT without releasing what it holds, so they need
// one that is already cleared, as get_Property provides.
HRESULT SetI4(VARIANT* out, int32_t value) {
  out->vt = VT_I4;
  out->lVal = value;
  return S_OK;
}
HRESULT SetUI4(VARIANT* out, uint32_t value) {
  out->vt = VT_UI4;
  out->ulVal = value;
  return S_OK;
}
HRESULT SetBool(VARIANT* out, bool value) {
  out->vt = VT_BOOL;
  // VARIANT_TRUE has all bits set (-1), so a plain C++ true, which is 1, must not be stored.
  out->boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}
// Takes an allocated string (null: E_OUTOFMEMORY after a success).
HRESULT SetText(VARIANT* out, HRESULT hr, char16_t* text) {
  // text changes hands here: freed on failure, moved into the VARIANT on success. A null text
  // after a success becomes an allocated empty string, and E_OUTOFMEMORY follows if that
  // allocation gives null as well.
  if (FAILED(hr)) {
    QuibFreeString(text);
    return hr;
  }
  out->vt = VT_BSTR;
  out->bstrVal = text ? text : QuibAllocString(u"");
  return out->bstrVal ? S_OK : E_OUTOFMEMORY;
}
// object is borrowed, so a reference is added for the VARIANT. A null pointer answers
// QEL_E_NOT_FOUND, which lets the rows pass their slot without a check of their own.
HRESULT SetDispatch(VARIANT* out, IDispatch* object) {
  if (!object) return QEL_E_NOT_FOUND;
  object->AddRef();
  out->vt = VT_DISPATCH;
  out->pdispVal = object;
  return S_OK;
}
// out is written on success alone and keeps its value otherwise.
HRESULT ToBool(const VARIANT& value, bool& out) {
  VARIANT converted;
  DwemVarInit(&converted);
  HRESULT hr = DwemVarChangeType(&converted, &value, VT_BOOL);
  if (SUCCEEDED(hr)) out = converted.boolVal != VARIANT_FALSE;
  DwemVarClear(&converted);
  return FAILED(hr) ? E_INVALIDARG : S_OK;
}

}  // namespace

// The rows' operations. Each get receives a cleared VARIANT and a session that has its
// core session.
struct TQelSessionProps {
  typedef HRESULT (*TGet)(TQelSession& s, VARIANT* out);
  typedef HRESULT (*TPut)(TQelSession& s, const VARIANT& value);
  // A null get or put marks a direction that the id does not offer; get_Property and put_Property
  // test for it before the call.
  struct SRow {
    int32_t id;
    TGet get;
    TPut put;
  };
  static const SRow kRows[];
  static const SRow* Find(int32_t id);

  // Finds a core manager by its slot. iid must be the interface id of I, because OutVoid hands
  // QueryInterface an untyped pointer and the compiler cannot check the match.
  template <class I>
  static HRESULT Manager(TQelSession& s, EQelManagerSlot slot, const GUID& iid, TQelPtr<I>& out) {
    IManager* manager = s.m_coreManagers[slot];
    if (!manager || FAILED(manager->QueryInterface(iid, out.OutVoid())) || !out) return E_UNEXPECTED;
    return S_OK;
  }
  // Uses m_coreSession without a null check, which is why both property methods test it before
  // running a row. A failed state read counts as offline.
  static bool Online(TQelSession& s) {
    ConnectionState state = ConnectionState_Offline;
    return SUCCEEDED(s.m_coreSession->GetState(&state)) && state == ConnectionState_Online;
  }
  // The own instance's property; E_FAIL without one or while not online.
  static HRESULT Instance(TQelSession& s, QelInstanceProp id, VARIANT* out) {
    if (!s.m_ownInstance || !Online(s)) return E_FAIL;
    return s.m_ownInstance->get_Property(id, out);
  }
  // Reads the flags from the own instance's record and, like Instance, gives E_FAIL while not
  // online.
  static HRESULT InstanceFlag(TQelSession& s, uint32_t bit, VARIANT* out) {
    IUser* own = s.m_ownInstance ? s.m_ownInstance->Record() : nullptr;
    uint32_t flags = 0;
    if (!own || !Online(s)) return E_FAIL;
    HRESULT hr = own->GetFlags(&flags);
    return FAILED(hr) ? hr : SetBool(out, (flags & bit) != 0);
  }
  // Asks the core for the user's record instead of using the kept one; the own user is tested just
  // for being there. read picks the IUser getter, so a row for another uint32_t value has only to
  // pass its getter.
  static HRESULT OwnRecord(TQelSession& s, HRESULT (IUser::*read)(uint32_t*), VARIANT* out) {
    TQelPtr<IUser> own;
    if (!s.m_users.OwnUser() || FAILED(s.m_coreSession->GetUserInfo(own.Out())) || !own) return E_FAIL;
    uint32_t value = 0;
    HRESULT hr = (own.Get()->*read)(&value);
    return FAILED(hr) ? hr : SetUI4(out, value);
  }
  static HRESULT MaxInfo(TQelSession& s, LocateInfoType type, VARIANT* out) {
    TQelPtr<ILocateManager> locate;
    int32_t value = 0;
    HRESULT hr = Manager(s, kLocateManager, IID_ILocateManager, locate);
    if (SUCCEEDED(hr)) hr = locate->GetMaxInfoSize(type, &value);
    return FAILED(hr) ? hr : SetI4(out, value);
  }
  static HRESULT MaxOfClass(TQelSession& s, const GUID& uuid, VARIANT* out) {
    TQelPtr<IStowbinManager> stowbin;
    int32_t value = 0;
    // The limits come from the stowbin manager, so they are E_FAIL until the stowbin is in use.
    if (s.m_stowbinMode != EStowbinMode::InUse || FAILED(s.GetStowbinManager(stowbin.Out()))) return E_FAIL;
    HRESULT hr = stowbin->GetMaxItemsOfClass(uuid, &value);
    return FAILED(hr) ? hr : SetI4(out, value);
  }
  static HRESULT Upgrade(TQelSession& s, UpgradeType type, VARIANT* out) {
    TQelPtr<IUpgradeInfo> notice;
    HRESULT hr = s.m_coreSession->GetUpgradeInfo(type, notice.Out());
    if (FAILED(hr)) return hr;
    // S_FALSE is a success code, so it gets past FAILED and needs its own test; it is answered
    // like a missing notice.
    if (hr == S_FALSE || !notice) return QEL_E_NOT_FOUND;
    TQelUpgradeInfo* object = nullptr;
    hr = TQelUpgradeInfo::Create(notice.Get(), &object);
    if (FAILED(hr)) return hr;
    out->vt = VT_DISPATCH;
    out->pdispVal = object;
    return S_OK;
  }
  // Host objects kept by private ids: VT_EMPTY, a null object or 0 clear.
  static HRESULT KeepObject(TQelPtr<IDispatch>& slot, const VARIANT& value) {
    // VT_I4 with 0 clears, VT_I4 with 5 is E_INVALIDARG. A VT_DISPATCH holding null takes the last
    // path, where Assign empties the slot.
    if (value.vt == VT_EMPTY || (value.vt == VT_I4 && value.lVal == 0)) {
      slot.Reset();
      return S_OK;
    }
    if (value.vt != VT_DISPATCH) return E_INVALIDARG;
    slot.Assign(value.pdispVal);
    return S_OK;
  }
  static HRESULT ReportNames(TQelSession& s, InteractionType kind, const VARIANT& value) {
    // While the stowbin is not in use nothing is reported, so the put succeeds and value is not
    // even checked for its type.
    if (s.m_stowbinMode != EStowbinMode::InUse) return S_OK;
    TQelPtr<IStringList> names;
    HRESULT hr = S_OK;
    // VT_ARRAY is a bit combined with the element type, hence the mask test: VT_ARRAY | VT_VARIANT
    // passes it, while a plain BSTR becomes a list of one name.
    if (value.vt & VT_ARRAY) {
      hr = SafeArrayToStringList(value.parray, names.Out());
    } else if (value.vt == VT_BSTR) {
      hr = AddToStringList(value.bstrVal ? value.bstrVal : u"", names.Out());
    } else {
      return E_INVALIDARG;
    }
    TQelPtr<IStowbinManager> stowbin;
    if (SUCCEEDED(hr)) hr = s.GetStowbinManager(stowbin.Out());
    return FAILED(hr) ? hr : stowbin->ReportInteraction(kind, names.Get());
  }

  // Table rows.
  static HRESULT GetIdentity(TQelSession& s, VARIANT* out) {
    // SetText frees or passes on the string, so it is not freed here.
    BSTR text = nullptr;
    HRESULT hr = s.get_Identity(&text);
    return SetText(out, hr, text);
  }
  static HRESULT GetLinkedAccounts(TQelSession& s, VARIANT* out) {
    TQelPtr<IStowbinManager> stowbin;
    TQelPtr<IStowbin> list;
    TQelPtr<IObjectList> items;
    TQelPtr<IStringList> names;
    if (s.m_stowbinMode != EStowbinMode::InUse || FAILED(s.GetStowbinManager(stowbin.Out())) ||
        FAILED(stowbin->GetStowbin(list.Out())) || !list)
      return E_FAIL;
    // One hr is threaded through the steps, and a step runs if hr still holds a success. A null
    // items leaves count at 0 and so gives an empty list.
    HRESULT hr = list->GetItemsOfClass(SBID_AccountLinking, items.Out());
    if (SUCCEEDED(hr)) hr = DwemCreateSimpleInstance(CLSID_StringList, IID_IStringList, names.OutVoid());
    int32_t count = 0;
    if (SUCCEEDED(hr) && items) hr = items->GetCount(&count);
    // The first failure ends the loop, and the array is then not built: the caller gets all the
    // names or none. name starts as null in each round, so a failed GetName cannot free the string
    // of the round before again.
    for (int32_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
      TQelPtr<IStowerItem> item;
      char16_t* name = nullptr;
      hr = items->GetObjectWithInterface(i, IID_IStowerItem, item.OutVoid());
      if (SUCCEEDED(hr)) hr = item->GetName(&name);
      if (SUCCEEDED(hr)) hr = names->AddString(name ? name : u"");
      QuibFreeString(name);
    }
    SAFEARRAY* array = nullptr;
    if (SUCCEEDED(hr)) hr = StringListToSafeArray(*names.Get(), &array);
    if (FAILED(hr)) return hr;
    out->vt = VT_ARRAY | VT_VARIANT;
    out->parray = array;
    return S_OK;
  }
  // This row and the next three read the own instance, so they answer E_FAIL while the session is
  // not online.
  static HRESULT GetInstanceId(TQelSession& s, VARIANT* out) { return Instance(s, QelInstanceProp_Id, out); }
  static HRESULT GetOnlineTime(TQelSession& s, VARIANT* out) { return Instance(s, QelInstanceProp_OnlineTime, out); }
  static HRESULT GetRealIp(TQelSession& s, VARIANT* out) { return Instance(s, QelInstanceProp_RealIpAddress, out); }
  static HRESULT GetRealIpValue(TQelSession& s, VARIANT* out) { return Instance(s, QelInstanceProp_RealIpAddressValue, out); }
  static HRESULT GetProfile(TQelSession& s, VARIANT* out) { return s.GetProfile(out); }
  // A put by the host publishes the text and fires both the property and the preference event; the
  // locate answers use SetProfile with noPublish instead.
  static HRESULT PutProfile(TQelSession& s, const VARIANT& v) { return s.SetProfile(v, false, false); }
  static HRESULT GetAway(TQelSession& s, VARIANT* out) { return s.GetAwayMessage(out); }
  static HRESULT PutAway(TQelSession& s, const VARIANT& v) { return s.SetAwayMessage(v, false, false, false); }
  static HRESULT GetCapabilities(TQelSession& s, VARIANT* out) {
    TQelPtr<ILocateManager> locate;
    TQelPtr<IUnknown> info;
    TQelPtr<IUuidSet> set;
    if (FAILED(Manager(s, kLocateManager, IID_ILocateManager, locate))) return E_FAIL;
    // The information comes as a bare IUnknown, so it is queried for IUuidSet before use; an
    // object that is not such a set gives E_POINTER.
    HRESULT hr = locate->GetUserInfo(LocateInfoType_Capabilities, info.Out());
    if (FAILED(hr)) return hr;
    if (!info || FAILED(info->QueryInterface(IID_IUuidSet, set.OutVoid())) || !set) return E_POINTER;
    SAFEARRAY* array = nullptr;
    hr = UuidSetToSafeArray(*set.Get(), &array);
    if (FAILED(hr)) return hr;
    out->vt = VT_ARRAY | VT_VARIANT;
    out->parray = array;
    return S_OK;
  }
  static HRESULT GetAppearOffline(TQelSession& s, VARIANT* out) { return SetBool(out, s.m_appearOffline); }
  static HRESULT PutAppearOffline(TQelSession& s, const VARIANT& v) {
    bool on = false;
    HRESULT hr = ToBool(v, on);
    return FAILED(hr) ? hr : s.SetAppearOffline(on);
  }
  // The bits 0x200 and 0x80000, here and in the next row, are the ones SetImfActive tests and sets
  // through kFlagImfAllowed and kFlagImfActive; they have to be changed together.
  static HRESULT GetImfAllowed(TQelSession& s, VARIANT* out) { return InstanceFlag(s, 0x200, out); }
  static HRESULT GetImfActive(TQelSession& s, VARIANT* out) { return InstanceFlag(s, 0x80000, out); }
  static HRESULT PutImfActive(TQelSession& s, const VARIANT& v) {
    bool on = false;
    HRESULT hr = ToBool(v, on);
    return FAILED(hr) ? hr : s.SetImfActive(on);
  }
  static HRESULT GetUpgrade2(TQelSession& s, VARIANT* out) { return Upgrade(s, UpgradeType_Recommended, out); }
  static HRESULT GetUpgrade3(TQelSession& s, VARIANT* out) { return Upgrade(s, UpgradeType_Required, out); }
  static HRESULT GetUpgradeRecommended(TQelSession& s, VARIANT* out) {
    HRESULT hr = s.m_coreSession->IsUpgradeRecommended();
    // S_OK reads as true and another success code such as S_FALSE as false.
    return FAILED(hr) ? hr : SetBool(out, hr == S_OK);
  }
  static HRESULT GetHostTime(TQelSession& s, VARIANT* out) {
    int32_t seconds = 0;
    DATE date = 0;
    HRESULT hr = s.m_coreSession->GetHostTime(&seconds);
    // A VARIANT date is a double that counts days, so the host's seconds need converting. The date
    // is stored only when both calls succeeded.
    if (SUCCEEDED(hr)) hr = DwemUnixTimeToVarTime(seconds, &date);
    if (FAILED(hr)) return hr;
    out->vt = VT_DATE;
    out->date = date;
    return S_OK;
  }
  static HRESULT GetPasswordChangeUrl(TQelSession& s, VARIANT* out) {
    char16_t* url = nullptr;
    HRESULT hr = s.m_coreSession->GetPasswordChangeUrl(&url);
    return SetText(out, hr, url);
  }
  static HRESULT GetAccountFlags(TQelSession& s, VARIANT* out) {
    uint32_t flags = 0;
    HRESULT hr = s.m_coreSession->GetAccountFlags(&flags);
    return FAILED(hr) ? hr : SetUI4(out, flags);
  }
  static HRESULT GetInstanceFlags(TQelSession& s, VARIANT* out) { return Instance(s, QelInstanceProp_Flags, out); }
  static HRESULT GetParental(TQelSession& s, VARIANT* out) { return s.GetParentalControls(out); }
  static HRESULT GetSubscriptions(TQelSession& s, VARIANT* out) { return OwnRecord(s, &IUser::GetSubscriptions, out); }
  static HRESULT GetMaxProfile(TQelSession& s, VARIANT* out) { return MaxInfo(s, LocateInfoType_Profile, out); }
  static HRESULT GetMaxAway(TQelSession& s, VARIANT* out) { return MaxInfo(s, LocateInfoType_AwayMessage, out); }
  static HRESULT Get30(TQelSession&, VARIANT* out) { return SetI4(out, 30); }
  static HRESULT Get800(TQelSession&, VARIANT* out) { return SetI4(out, 800); }
  static HRESULT GetMaxGroupInfos(TQelSession& s, VARIANT* out) {
    TQelPtr<ILocateManager> locate;
    int32_t value = 0;
    HRESULT hr = Manager(s, kLocateManager, IID_ILocateManager, locate);
    if (SUCCEEDED(hr)) hr = locate->GetMaxGroupInfos(&value);
    return FAILED(hr) ? hr : SetI4(out, value);
  }
  static HRESULT GetParent(TQelSession& s, VARIANT* out) {
    return SetDispatch(out, s.m_parentSession.Get());
  }
  static HRESULT PutParent(TQelSession& s, const VARIANT& v) {
    TQelPtr<IQelSession> parent;
    // Null is refused, so this put can replace the parent but not remove it. A refused value
    // leaves the earlier parent in place, as the slot is written after the checks.
    if (v.vt != VT_DISPATCH || !v.pdispVal ||
        FAILED(v.pdispVal->QueryInterface(IID_IQelSession, parent.OutVoid())) || !parent)
      return E_INVALIDARG;
    s.m_parentSession = std::move(parent);
    return S_OK;
  }
  static HRESULT GetMaxChatRooms(TQelSession& s, VARIANT* out) {
    TQelPtr<IChatManager> chat;
    int32_t value = 0;
    // A limit of 0 or less is not handed out as a number: the answer is QEL_E_NOT_FOUND, the same
    // as without a chat manager.
    if (FAILED(Manager(s, kChatManager, IID_IChatManager, chat)) ||
        FAILED(chat->GetMaxConcurrentRooms(&value)) || value <= 0)
      return QEL_E_NOT_FOUND;
    return SetI4(out, value);
  }
  static HRESULT GetMaxPermit(TQelSession& s, VARIANT* out) { return MaxOfClass(s, SBID_Permit, out); }
  static HRESULT GetMaxDeny(TQelSession& s, VARIANT* out) { return MaxOfClass(s, SBID_Deny, out); }
  static HRESULT GetNetworkInterface(TQelSession& s, VARIANT* out) {
    char16_t* address = nullptr;
    HRESULT hr = s.m_coreSession->GetActualNetworkInterface(&address);
    return SetText(out, hr, address);
  }
  static HRESULT GetMaxLocations(TQelSession& s, VARIANT* out) { return MaxOfClass(s, SBID_Location, out); }
  static HRESULT GetPlugins(TQelSession& s, VARIANT* out) {
    return s.m_pluginManager ? s.m_pluginManager->GetInstalledPlugins(out) : E_UNEXPECTED;
  }
  static HRESULT PutPlugins(TQelSession& s, const VARIANT& v) {
    return s.m_pluginManager ? s.m_pluginManager->SetInstalledPlugins(v) : E_UNEXPECTED;
  }
  static HRESULT GetStoredImManager(TQelSession& s, VARIANT* out) {
    // Made on the first read and kept in the session; SetDispatch then adds the caller's
    // reference.
    if (!s.m_storedImManager) {
      HRESULT hr = TQelStoredImManager::Create(&s, s.m_storedImManager.Out());
      if (FAILED(hr)) return hr;
    }
    return SetDispatch(out, static_cast<IQelStoredImManager*>(s.m_storedImManager.Get()));
  }
  static HRESULT GetPhoneNumber(TQelSession& s, VARIANT* out) { return s.GetPhoneNumber(out); }
  // A put used as a command: the value is ignored and the session signs off.
  static HRESULT PutSignOffForResume(TQelSession& s, const VARIANT&) {
    return s.SignOffInternal(SignOffFlags_KeepForResume);
  }
  static HRESULT PutCredentials(TQelSession& s, const VARIANT& v) { return s.SetCredentials(v); }
  static HRESULT GetPixoCacheManager(TQelSession& s, VARIANT* out) { return s.GetPixoCacheManager(out); }
  static HRESULT GetBuddyFeedManager(TQelSession& s, VARIANT* out) { return s.GetBuddyFeedManager(out); }
  static HRESULT GetMaxTempBuddies(TQelSession& s, VARIANT* out) {
    TQelPtr<IBuddyManager> buddies;
    int32_t value = 0;
    if (FAILED(s.GetBuddyManager(buddies.Out()))) return E_FAIL;
    HRESULT hr = buddies->GetMaxTempBuddies(&value);
    return FAILED(hr) ? hr : SetI4(out, value);
  }

  // Private rows.
  static HRESULT GetPrivateObject(TQelSession& s, VARIANT* out) { return SetDispatch(out, s.m_privateObject.Get()); }
  static HRESULT PutPrivateObject(TQelSession& s, const VARIANT& v) {
    // Stricter than KeepObject: VT_EMPTY and a VT_I4 of 0 are refused, and the slot is emptied by
    // a VT_DISPATCH that holds null. A get then answers QEL_E_NOT_FOUND.
    if (v.vt != VT_DISPATCH) return E_INVALIDARG;
    s.m_privateObject.Assign(v.pdispVal);
    return S_OK;
  }
  static HRESULT PutAuthorizer(TQelSession& s, const VARIANT& v) { return s.SetAuthorizer(v); }
  // The value field is kept whole (it may hold a pointer).
  static HRESULT GetPrivateValue(TQelSession& s, VARIANT* out) {
    // The bits go out as they came in, under a fixed type and not the type they were put with. No
    // reference is counted, so if they are a pointer, the host has to keep its object alive.
    out->vt = kPrivateValueType;
    memcpy(&out->llVal, &s.m_privateValue, sizeof s.m_privateValue);
    return S_OK;
  }
  static HRESULT PutPrivateValue(TQelSession& s, const VARIANT& v) {
    // v.vt is not looked at; the bytes of the value field are copied, as many as m_privateValue
    // holds.
    memcpy(&s.m_privateValue, &v.llVal, sizeof s.m_privateValue);
    return S_OK;
  }
  static HRESULT PutConfidante(TQelSession& s, const VARIANT& v) { return s.SetConfidante(v); }
  static HRESULT PutAlert(TQelSession& s, const VARIANT& v) { return s.HandleAlert(v); }
  static HRESULT PutNoAlert(TQelSession& s, const VARIANT&) {
    // The value plays no part: putting even VARIANT_FALSE sets the flag.
    s.m_noAlert = true;
    return S_OK;
  }
  static HRESULT GetHostObject1(TQelSession& s, VARIANT* out) { return SetDispatch(out, s.m_hostObjects[0].Get()); }
  static HRESULT PutHostObject1(TQelSession& s, const VARIANT& v) { return KeepObject(s.m_hostObjects[0], v); }
  static HRESULT GetHostObject2(TQelSession& s, VARIANT* out) { return SetDispatch(out, s.m_hostObjects[1].Get()); }
  static HRESULT PutHostObject2(TQelSession& s, const VARIANT& v) { return KeepObject(s.m_hostObjects[1], v); }
  static HRESULT PutOverrideIp(TQelSession& s, const VARIANT& v) {
    VARIANT text;
    DwemVarInit(&text);
    HRESULT hr = DwemVarChangeType(&text, &v, VT_BSTR);
    // An empty or null text skips the call and still succeeds, so it does not undo an address set
    // earlier.
    if (SUCCEEDED(hr) && text.bstrVal && *text.bstrVal) hr = s.m_coreSession->SetOverrideIpAddress(text.bstrVal);
    DwemVarClear(&text);
    return FAILED(hr) ? E_INVALIDARG : S_OK;
  }
  static HRESULT PutStats(TQelSession& s, const VARIANT& v) { return s.SendStatsObject(v); }
  static HRESULT GetCallAlertHook(TQelSession&, VARIANT*) { return S_OK; }
  // Kept for the session's life (VT_EMPTY clears it); a get hands back nothing.
  static HRESULT PutCallAlertHook(TQelSession& s, const VARIANT& v) {
    if (v.vt == VT_EMPTY) {
      s.m_callAlertHook.Reset();
      return S_OK;
    }
    if (v.vt != VT_UNKNOWN && v.vt != VT_DISPATCH) return E_INVALIDARG;
    IUnknown* object = v.vt == VT_UNKNOWN ? v.punkVal : v.pdispVal;
    // Typed as IUnknown, but it holds the pointer that QueryInterface returned for
    // IID_IQelCallAlertControlHook. The kept hook is replaced at the end, so a refused value
    // leaves the earlier one in place.
    TQelPtr<IUnknown> hook;
    if (!object || FAILED(object->QueryInterface(IID_IQelCallAlertControlHook, hook.OutVoid())) ||
        !hook)
      return E_INVALIDARG;
    s.m_callAlertHook = std::move(hook);
    return S_OK;
  }
  // This row and the next differ in the kind they report; the names come as an array or a single
  // string.
  static HRESULT PutInteractions1(TQelSession& s, const VARIANT& v) { return ReportNames(s, InteractionType(1), v); }
  static HRESULT PutInteractions2(TQelSession& s, const VARIANT& v) { return ReportNames(s, InteractionType(2), v); }
};

// One row per id, in id order. Ids without a get or put answer E_INVALIDARG for it.
const TQelSessionProps::SRow TQelSessionProps::kRows[] = {
    {QelSessionProp_Identity, &GetIdentity, nullptr},
    {QelSessionProp_LinkedAccounts, &GetLinkedAccounts, nullptr},
    {QelSessionProp_InstanceId, &GetInstanceId, nullptr},
    {QelSessionProp_OnlineTime, &GetOnlineTime, nullptr},
    {QelSessionProp_RealIpAddress, &GetRealIp, nullptr},
    {QelSessionProp_RealIpAddressValue, &GetRealIpValue, nullptr},
    {QelSessionProp_Profile, &GetProfile, &PutProfile},
    {QelSessionProp_AwayMessage, &GetAway, &PutAway},
    {QelSessionProp_Capabilities, &GetCapabilities, nullptr},
    {QelSessionProp_AppearOffline, &GetAppearOffline, &PutAppearOffline},
    {QelSessionProp_ImfAllowed, &GetImfAllowed, nullptr},
    {QelSessionProp_ImfActive, &GetImfActive, &PutImfActive},
    {QelSessionProp_UpgradeInfoType2, &GetUpgrade2, nullptr},
    {QelSessionProp_UpgradeInfoType3, &GetUpgrade3, nullptr},
    {QelSessionProp_UpgradeRecommended, &GetUpgradeRecommended, nullptr},
    {QelSessionProp_HostTime, &GetHostTime, nullptr},
    {QelSessionProp_PasswordChangeUrl, &GetPasswordChangeUrl, nullptr},
    {QelSessionProp_AccountFlags, &GetAccountFlags, nullptr},
    {QelSessionProp_InstanceFlags, &GetInstanceFlags, nullptr},
    {QelSessionProp_ParentalControls, &GetParental, nullptr},
    {QelSessionProp_Subscriptions, &GetSubscriptions, nullptr},
    {QelSessionProp_MaxProfileLength, &GetMaxProfile, nullptr},
    {QelSessionProp_MaxAwayMessageLength, &GetMaxAway, nullptr},
    {QelSessionProp_Reserved28, &Get30, nullptr},
    {QelSessionProp_Reserved29, &Get800, nullptr},
    {QelSessionProp_MaxGroupInfoRequests, &GetMaxGroupInfos, nullptr},
    {QelSessionProp_ParentSession, &GetParent, &PutParent},
    {QelSessionProp_MaxChatRooms, &GetMaxChatRooms, nullptr},
    {QelSessionProp_MaxPermitEntries, &GetMaxPermit, nullptr},
    {QelSessionProp_MaxDenyEntries, &GetMaxDeny, nullptr},
    {QelSessionProp_NetworkInterface, &GetNetworkInterface, nullptr},
    {QelSessionProp_MaxLocations, &GetMaxLocations, nullptr},
    {QelSessionProp_InstalledPlugins, &GetPlugins, &PutPlugins},
    {QelSessionProp_StoredImManager, &GetStoredImManager, nullptr},
    {QelSessionProp_PhoneNumber, &GetPhoneNumber, nullptr},
    {QelSessionProp_SignOffForResume, nullptr, &PutSignOffForResume},
    {QelSessionProp_Credentials, nullptr, &PutCredentials},
    {QelSessionProp_PixoCacheManager, &GetPixoCacheManager, nullptr},
    {QelSessionProp_BuddyFeedManager, &GetBuddyFeedManager, nullptr},
    {QelSessionProp_MaxTempBuddies, &GetMaxTempBuddies, nullptr},
    {QelSessionProp_PrivateObject, &GetPrivateObject, &PutPrivateObject},
    {QelSessionProp_PrivateAuthorizer, nullptr, &PutAuthorizer},
    {QelSessionProp_PrivateValue, &GetPrivateValue, &PutPrivateValue},
    {QelSessionProp_PrivateConfidante, nullptr, &PutConfidante},
    {QelSessionProp_PrivateAlert, nullptr, &PutAlert},
    {QelSessionProp_PrivateNoAlertService, nullptr, &PutNoAlert},
    {QelSessionProp_PrivateHostObject1, &GetHostObject1, &PutHostObject1},
    {QelSessionProp_PrivateHostObject2, &GetHostObject2, &PutHostObject2},
    {QelSessionProp_PrivateOverrideIpAddress, nullptr, &PutOverrideIp},
    {QelSessionProp_PrivateStats, nullptr, &PutStats},
    {QelSessionProp_PrivateCallAlertHook, &GetCallAlertHook, &PutCallAlertHook},
    {QelSessionProp_PrivateInteractions1, nullptr, &PutInteractions1},
    {QelSessionProp_PrivateInteractions2, nullptr, &PutInteractions2},
};

// A linear search by id, so a row's place in the table does not affect the result. If two rows had
// the same id, the first would win.
const TQelSessionProps::SRow* TQelSessionProps::Find(int32_t id) {
  for (const SRow& row : kRows)
    if (row.id == id) return &row;
  return nullptr;
}

// Answers an id in three stages: the idle monitor's range, the own-item range, then the table. out
// must be an initialised VARIANT, because DwemVarClear releases what it holds; after that the rows
// can write without clearing.
HRESULT TQelSession::get_Property(int32_t property, VARIANT* out) {
  if (!out) return E_POINTER;
  DwemVarClear(out);
  if (!m_coreSession) return E_UNEXPECTED;
  if (property >= QelSessionProp_IdleThreshold && property <= QelSessionProp_Idle) {
    if (!m_idleMonitor) return E_UNEXPECTED;
    // The monitor numbers its properties from 0, so ids 12 to 16 arrive there as 0 to 4.
    return m_idleMonitor->get_Property(property - QelSessionProp_IdleThreshold, out);
  }
  // Id 10010 asks for type 10, while 14096 is past the range and goes to the table.
  if (property >= kPixoPropertyBase && property < kPixoPropertyBase + kPixoTypes)
    return GetOwnPixoItem(property - kPixoPropertyBase, out);
  const TQelSessionProps::SRow* row = TQelSessionProps::Find(property);
  if (!row || !row->get) return E_INVALIDARG;
  TKeepAlive alive(this);
  return row->get(*this, out);
}

HRESULT TQelSession::put_Property(int32_t property, VARIANT value) {
  // The idle ids need the monitor but no core session, unlike in get_Property.
  if (property >= QelSessionProp_IdleThreshold && property <= QelSessionProp_Idle) {
    if (!m_idleMonitor) return E_UNEXPECTED;
    return m_idleMonitor->put_Property(property - QelSessionProp_IdleThreshold, value);
  }
  if (property >= kPixoPropertyBase && property < kPixoPropertyBase + kPixoTypes)
    return PutOwnPixoItem(property - kPixoPropertyBase, value);
  const TQelSessionProps::SRow* row = TQelSessionProps::Find(property);
  // Tested before the core session, so an id without a put gives E_INVALIDARG even when there is
  // no core session. get_Property tests in the other order and gives E_UNEXPECTED there.
  if (!row || !row->put) return E_INVALIDARG;
  if (!m_coreSession) return E_UNEXPECTED;
  // A put can fire events to the host or sign the session off, so the session is kept alive until
  // the row has returned.
  TKeepAlive alive(this);
  return row->put(*this, value);
}

HRESULT TQelSession::SetCredentials(const VARIANT& value) {
  // The type is compared whole, so nothing but a plain byte array passes; VT_ARRAY | VT_VARIANT is
  // refused.
  if (value.vt != (VT_ARRAY | VT_UI1)) return E_INVALIDARG;
  TQelPtr<IBuffer> buffer;
  HRESULT hr = SafeArrayToBuffer(value.parray, buffer.Out());
  if (FAILED(hr)) return hr;
  // Rewound so that the authorizer reads from the first byte.
  buffer->SetPosition(0);
  // A host's authorizer or an index chosen earlier wins; a negative index means none was chosen.
  // This is settled before AcquireAuthorizer is called.
  if (!m_hostAuthorizer && m_authorizerIndex < 0) m_authorizerIndex = kTicketAuthorizerIndex;
  TQelPtr<IAuthorizer> authorizer;
  hr = AcquireAuthorizer(authorizer);
  if (FAILED(hr)) return hr;
  // The two kinds take the buffer through different calls, with IYutAuthorizer tried first. An
  // authorizer with neither interface gives E_UNEXPECTED, and SetAuthorizer below is reached once
  // the buffer has been accepted.
  TQelPtr<IYutAuthorizer> yut;
  TQelPtr<ITicketAuthorizer> ticket;
  if (SUCCEEDED(authorizer->QueryInterface(IID_IYutAuthorizer, yut.OutVoid())) && yut)
    hr = yut->SetTgt(buffer.Get());
  else if (SUCCEEDED(authorizer->QueryInterface(IID_ITicketAuthorizer, ticket.OutVoid())) && ticket)
    hr = ticket->Init(buffer.Get());
  else
    return E_UNEXPECTED;
  if (FAILED(hr)) return hr;
  return SetAuthorizer(authorizer.Get(), -1);
}

}  // namespace QELOS
