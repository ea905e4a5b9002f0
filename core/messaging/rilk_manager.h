// ZOLT::TRilkManager (CLSID_RilkManager): the manager of protocol group 0x0F, the member
// directory. It searches the directory by the fields of an entry or by keywords and
// fetches the keywords the directory offers. Answers IManager, IServiceOwner and
// IRilkManager (interfaces/messaging_rilk.h). A search answered in parts (status 6,
// then 5) reaches its requestor once, with every part's entries in one list.
//
// Threads: the session's thread only; no locks.
#ifndef CORE_MESSAGING_RILK_MANAGER_H
#define CORE_MESSAGING_RILK_MANAGER_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/session/service_owner_impl.h"
#include "interfaces/class_ids.h"
#include "interfaces/messaging_rilk.h"

namespace ZOLT {

struct TRilkSearchContext;
struct TRilkKeywordsContext;

class TRilkManager : public IRilkManager,
                     public IServiceOwnerImpl,
                     public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                     public KVET::CComCoClass<TRilkManager, &CLSID_RilkManager> {
 public:
  KVET_BEGIN_COM_MAP(TRilkManager)
  KVET_COM_INTERFACE_ENTRY2(IManager, IRilkManager)
  KVET_COM_INTERFACE_ENTRY(IServiceOwner)
  KVET_COM_INTERFACE_ENTRY(IRilkManager)
  KVET_END_COM_MAP()

  TRilkManager() = default;
  TRilkManager(const TRilkManager&) = delete;
  TRilkManager& operator=(const TRilkManager&) = delete;

  // IManager: keeps both and becomes the service's owner (that call's result).
  HRESULT Init(ISession* session, IService* service) override;
  // IRilkManager (contract in interfaces/messaging_rilk.h).
  HRESULT RequestAvailableKeywords(IRilkKeywordsRequestor* requestor, IUnknown* context) override;
  HRESULT SearchDirectory(IRilkSearchRequestor* requestor, DirectoryInfoType type,
                          IUnknown* object, IUnknown* context) override;

  // IServiceOwner: answers 3 and 5 without a payload or a request give E_POINTER.
  HRESULT OnKemoArrival(IService* service, uint16_t subtype, IBuffer* command, uint16_t requestId,
                        IUnknown* context, bool more) override;
  HRESULT OnTimeout(IService* service, uint16_t requestId, IUnknown* context) override;

 private:
  const char16_t* Charset();
  static HRESULT DumpSearch(DirectoryInfoType type, IUnknown* object, IBuffer* payload,
                            const char16_t* charset);
  static HRESULT HandleSearchAnswer(IBuffer* command, TRilkSearchContext& search);
  static HRESULT HandleKeywordAnswer(IBuffer* command, TRilkKeywordsContext& request);
  static HRESULT ReadKeywords(IBuffer* command, IStringList* list);
  static void HandleFailure(IUnknown* context, IError* error);

  KVET::CComPtr<ISession> m_session;
  KVET::CComPtr<IService> m_service;
};

}  // namespace ZOLT

#endif  // CORE_MESSAGING_RILK_MANAGER_H
