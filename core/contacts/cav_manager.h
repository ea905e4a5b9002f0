// ZOLT::TCavManager (CLSID_CavManager): the manager of protocol group 9, privacy: who
// may see the own account's presence. It keeps the mode, the permit mask and the deny,
// permit and temporary permit lists (each by normal form, with the name as first
// given) and tells the server of every change after the final start-up; before it,
// the state goes out at the final start-up. Once the stored list is in use the mode,
// mask, deny and permit lists come from the client copy and only the temporary permit
// list is sent from here.
//
// Threads: the session's message-queue thread only; no locks.
#ifndef CORE_CONTACTS_CAV_MANAGER_H
#define CORE_CONTACTS_CAV_MANAGER_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/net/kemo.h"
#include "core/session/service_owner_impl.h"
#include "interfaces/class_ids.h"
#include "interfaces/contacts_privacy.h"

namespace ZOLT {

class TCavManager : public ICavManagerInternal,
                    public IServiceOwnerImpl,
                    public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                    public KVET::CComCoClass<TCavManager, &CLSID_CavManager> {
 public:
  KVET_BEGIN_COM_MAP(TCavManager)
  KVET_COM_INTERFACE_ENTRY2(IManager, ICavManagerInternal)
  KVET_COM_INTERFACE_ENTRY(ICavManager)
  KVET_COM_INTERFACE_ENTRY(ICavManagerInternal)
  KVET_COM_INTERFACE_ENTRY(IServiceOwner)
  KVET_END_COM_MAP()

  // The lists, and what an operation does to one.
  enum ECavEntry { kDeny = 0, kPermit = 1, kTempPermit = 2 };
  enum ECavOperation { kAdd = 0, kRemove = 1, kSet = 2 };
  static constexpr uint32_t kAllowAllMask = 0xFFFFFFFF;

  TCavManager() = default;
  TCavManager(const TCavManager&) = delete;
  TCavManager& operator=(const TCavManager&) = delete;

  // IManager.
  HRESULT Init(ISession* session, IService* service) override;
  // ICavManager.
  HRESULT GetCavMode(CavMode* out) override;
  HRESULT SetCavMode(CavMode mode) override;
  HRESULT GetPermitMask(uint32_t* out) override;
  HRESULT SetPermitMask(uint32_t mask) override;
  HRESULT BlockUser(const char16_t* name) override;
  HRESULT UnblockUser(const char16_t* name) override;
  HRESULT BlockUsers(IStringList* names) override;
  HRESULT UnblockUsers(IStringList* names) override;
  HRESULT GetNumDenies(int32_t* out) override;
  HRESULT GetNumPermits(int32_t* out) override;
  HRESULT GetMaxDenies(int32_t* out) override;
  HRESULT GetMaxPermits(int32_t* out) override;
  HRESULT GetDenyList(IStringList** out) override;
  HRESULT GetPermitList(IStringList** out) override;
  HRESULT GetTempPermitList(IStringList** out) override;
  HRESULT SetDenyList(IStringList* names) override;
  HRESULT SetPermitList(IStringList* names) override;
  HRESULT SetTempPermitList(IStringList* names) override;
  HRESULT IsUserBlocked(const char16_t* name) override;
  HRESULT Reset() override;
  // ICavManagerInternal.
  HRESULT StowbinInit(IStowbin* stowbin) override;
  HRESULT StowbinChange(IStowbin* stowbin, StowbinChangeKind kind, const GUID& classId,
                        const char16_t* name, IStowerItem* item) override;
  // IServiceOwner.
  HRESULT OnStartup(IService* service, bool migrating) override;
  HRESULT OnFinalStartup(IService* service, bool migrating) override;
  HRESULT OnKemoArrival(IService* service, uint16_t subtype, IBuffer* command,
                        uint16_t requestId, IUnknown* context, bool more) override;
  HRESULT OnTimeout(IService* service, uint16_t requestId, IUnknown* context) override;
  HRESULT OnStateChange(IService* service, ConnectionState state, IError* error) override;

 private:
  bool Writable() const { return m_service && m_rights && !m_stowbinMode; }
  TKemoNameMap& List(ECavEntry list);
  int32_t MaxOf(ECavEntry list) const;
  HRESULT Operate(ECavOperation operation, ECavEntry list, IStringList* names, bool send);
  HRESULT OperateOne(bool block, const char16_t* name);
  HRESULT ChangeUsers(bool block, IStringList* names);
  HRESULT AddEntry(ECavEntry list, const char16_t* name);
  HRESULT RemoveEntry(ECavEntry list, const char16_t* normal);
  HRESULT SendList(uint16_t subtype, TKemoNameMap* names, bool bypass);
  HRESULT SendModeChange(CavMode from, CavMode to);
  HRESULT HandleRights(IBuffer* payload);
  void ReadSettings(IStowbin* stowbin);

  KVET::CComPtr<IService> m_service;
  KVET::CComPtr<ISession> m_session;
  bool m_rights = false;
  bool m_final = false;
  bool m_stowbinMode = false;
  int32_t m_maxDenies = 0;
  int32_t m_maxPermits = 0;
  CavMode m_mode = CavMode_PermitAll;
  uint32_t m_mask = kAllowAllMask;
  TKemoNameMap m_deny;
  TKemoNameMap m_permit;
  TKemoNameMap m_tempPermit;
};

}  // namespace ZOLT

#endif  // CORE_CONTACTS_CAV_MANAGER_H
